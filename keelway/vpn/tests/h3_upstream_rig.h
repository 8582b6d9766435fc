// The HTTP/3 upstream tests' rig: a test endpoint with its HTTP/3 side and an upstream
// on its own loop thread set up for it, with the helpers the tests share.
#pragma once

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "keelway/common/logger.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/http3_upstream.h"
#include "keelway/vpn/vpn_records.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "upstream_harness.h"

namespace hc::test {

using vpn::test::EndpointCert;
using vpn::test::EndpointIcmpAnswer;
using vpn::test::Http3Record;
using vpn::test::TestEndpoint;
using vpn::test::TestEndpointOptions;

inline constexpr uint32_t H3_NO_ERROR = 0x100;
inline constexpr uint32_t H3_REQUEST_CANCELLED = 0x10c;

inline const bool g_verbose = [] {
    if (std::getenv("KEELWAY_TEST_TRACE") != nullptr) {
        Logger::set_default_level(LOG_LEVEL_TRACE);
    }
    return true;
}();

inline std::string random_text() {
    uint8_t bytes[12];
    RAND_bytes(bytes, sizeof(bytes));
    std::string out;
    for (uint8_t b : bytes) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out;
}

inline TestEndpointOptions endpoint_options() {
    TestEndpointOptions o;
    o.username = "user-" + random_text();
    o.password = random_text();
    o.http3 = true;
    return o;
}

struct VerifyContext {
    X509* ca = nullptr;
};

// The chain up to the test CA and the host name; a certificate not valid yet leaves 101.
inline int verify_with_ca(const char* host, const sockaddr* /*peer*/, VpnCertVerifyRequest& request, void* arg) {
    auto* context = static_cast<VerifyContext*>(arg);
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), context->ca);
    bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), request.cert, request.chain);
    if (X509_verify_cert(ctx.get()) != 1) {
        int error = X509_STORE_CTX_get_error(ctx.get());
        request.result = error == X509_V_ERR_CERT_NOT_YET_VALID ? 101 : 1;
        return 0;
    }
    if (host == nullptr || X509_check_host(request.cert, host, std::strlen(host), 0, nullptr) != 1) {
        request.result = 1;
        return 0;
    }
    return 1;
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
struct Rig {
    explicit Rig(TestEndpointOptions options = endpoint_options(), std::string password = {})
        : endpoint(std::move(options)), h(VpnUpstreamProtocolConfig{1, 0}, 1, nullptr, ServerHandler{}) {
        EXPECT_TRUE(endpoint.start());
        verify.ca = endpoint.ca_cert();
        h.run([&](Http3Upstream& up) {
            VpnClient& c = h.client();
            VpnEndpoint e{};
            e.name = endpoint.options().host.c_str();
            SocketAddress a = endpoint.http3_address();
            std::memcpy(&e.address, a.c_sockaddr(), a.c_socklen());
            vpn_endpoint_clone(c.upstream_config.endpoint.get(), &e);
            c.upstream_config.username = endpoint.options().username;
            c.upstream_config.password = password.empty() ? endpoint.options().password : password;
            c.cert_verify_handler = {&verify_with_ca, &verify};
            up.init(&c, up.handler());
        });
    }

    bool open() {
        bool ok = false;
        size_t opened = h.count(SERVER_EVENT_SESSION_OPENED, NON_ID);
        h.run([&](Http3Upstream& up) { ok = up.open_session(); });
        return ok && testsupport::wait_until([&] { return h.count(SERVER_EVENT_SESSION_OPENED, NON_ID) > opened; });
    }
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
    void send(uint64_t id, std::string_view data) {
        h.run([&](Http3Upstream& up) {
            EXPECT_EQ(up.send(id, reinterpret_cast<const uint8_t*>(data.data()), data.size()), ssize_t(data.size()));
        });
    }
    bool wait_session_events(size_t n) {
        return testsupport::wait_until([&] { return session_events().size() >= n; });
    }
    std::vector<UpstreamEvent> session_events() {
        std::vector<UpstreamEvent> out;
        for (auto& e : h.events().events()) {
            if (e.id == NON_ID && e.what != SERVER_EVENT_HEALTH_CHECK_ERROR) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Waits until the endpoint recorded that stream event.
    bool wait_stream_event(const std::string& event) {
        return testsupport::wait_until([&] {
            auto events = endpoint.http3_record().stream_events;
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    uint64_t last_stream() { return endpoint.http3_record().requests.back().stream_id; }

    TestEndpoint endpoint;
    VerifyContext verify;
    UpstreamHarness<Http3Upstream> h;
};

}  // namespace hc::test
