// The HTTP/3 upstream tests' rig: a test endpoint with its HTTP/3 side and an upstream
// on its own loop thread set up for it, with the helpers the tests share.
#pragma once

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "endpoint_upstream_rig.h"
#include "keelway/vpn/http3_upstream.h"
#include "test_endpoint.h"
#include "test_support.h"

namespace hc::test {

using vpn::test::EndpointCert;
using vpn::test::EndpointIcmpAnswer;
using vpn::test::Http3Record;
using vpn::test::TestEndpoint;
using vpn::test::TestEndpointOptions;

inline constexpr uint32_t H3_NO_ERROR = 0x100;
inline constexpr uint32_t H3_REQUEST_CANCELLED = 0x10c;

inline TestEndpointOptions endpoint_options() {
    TestEndpointOptions o = endpoint_options_with_credentials();
    o.http3 = true;
    return o;
}

inline std::string text(const std::vector<UpstreamEvent>& events, ServerEvent what, uint64_t id) {
    for (const auto& e : events) {
        if (e.what == what && e.id == id) {
            return e.text;
        }
    }
    return "<none>";
}

inline int error_of(const std::vector<UpstreamEvent>& events, uint64_t id) {
    for (const auto& e : events) {
        if (e.what == SERVER_EVENT_ERROR && e.id == id) {
            return e.error;
        }
    }
    return -12345;
}

// An endpoint and an upstream set up for its HTTP/3 side.
struct Rig : EndpointUpstreamRig<Http3Upstream> {
    explicit Rig(TestEndpointOptions options = endpoint_options(), std::string password = {})
        : EndpointUpstreamRig(std::move(options), std::move(password),
                              {VpnUpstreamProtocolConfig{1, 0}, /*http3=*/true,
                               /*health_errors_are_session_events=*/false}) {}

    uint64_t connect(const TunnelAddress& dst, bool read = true, int proto = IPPROTO_TCP) {
        uint64_t id = NON_ID;
        h.run([&](Http3Upstream& up) {
            id = up.open_connection({SocketAddress("127.0.0.1", 5000), dst}, proto, "test");
            if (id != NON_ID && read) {
                up.update_flow_control(id, {65536, 65536});
            }
        });
        return id;
    }
    // Waits until the endpoint recorded that stream event.
    bool wait_stream_event(const std::string& event) {
        return testsupport::wait_until([&] {
            auto events = endpoint.http3_record().stream_events;
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    uint64_t last_stream() { return endpoint.http3_record().requests.back().stream_id; }
};

}  // namespace hc::test
