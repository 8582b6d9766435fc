// What the HTTP/2 and HTTP/3 upstream tests share: fresh endpoint credentials, the
// certificate check against the test CA, a socat echo target, and a test endpoint with an
// upstream on its own loop thread set up for it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "keelway/common/logger.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/vpn_records.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "upstream_harness.h"

namespace hc::test {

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

// Endpoint options with credentials of their own, so parallel runs never share a user.
inline vpn::test::TestEndpointOptions endpoint_options_with_credentials() {
    vpn::test::TestEndpointOptions o;
    o.username = "user-" + random_text();
    o.password = random_text();
    return o;
}

// The check the engine's own verification will do: the chain up to the test CA and
// the host name; a certificate that is not valid yet leaves 101.
struct VerifyContext {
    X509* ca = nullptr;
    std::atomic<int> calls{0};
};

inline int verify_with_ca(const char* host, const sockaddr* /*peer*/, VpnCertVerifyRequest& request, void* arg) {
    auto* context = static_cast<VerifyContext*>(arg);
    ++context->calls;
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

// A socat TCP echo on a free loopback port; returns the port once it listens.
inline uint16_t start_echo(std::unique_ptr<testsupport::Child>& child) {
    uint16_t port = testsupport::free_port();
    child = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    EXPECT_TRUE(testsupport::wait_for_port(port));
    return port;
}

// An endpoint and an upstream set up for it: its HTTP/3 side or its TCP one.
template <class Upstream>
struct EndpointUpstreamRig {
    struct Setup {
        VpnUpstreamProtocolConfig protocol;
        bool http3 = false;
        // Whether health check errors count among the session-level events.
        bool health_errors_are_session_events = true;
    };

    EndpointUpstreamRig(vpn::test::TestEndpointOptions options, std::string password, Setup setup)
        : endpoint(std::move(options)),
          h(setup.protocol, 1, nullptr, ServerHandler{}),
          health_errors_are_session_events(setup.health_errors_are_session_events) {
        EXPECT_TRUE(endpoint.start());
        verify.ca = endpoint.ca_cert();
        h.run([&](Upstream& up) {
            VpnClient& c = h.client();
            VpnEndpoint e{};
            e.name = endpoint.options().host.c_str();
            SocketAddress a = setup.http3 ? endpoint.http3_address() : endpoint.address();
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
        h.run([&](Upstream& up) { ok = up.open_session(); });
        return ok && testsupport::wait_until([&] { return h.count(SERVER_EVENT_SESSION_OPENED, NON_ID) > opened; });
    }
    void send(uint64_t id, std::string_view data) {
        h.run([&](Upstream& up) {
            EXPECT_EQ(up.send(id, reinterpret_cast<const uint8_t*>(data.data()), data.size()), ssize_t(data.size()));
        });
    }
    // Waits for the nth session-level event.
    bool wait_session_events(size_t n) {
        return testsupport::wait_until([&] { return session_events().size() >= n; });
    }
    std::vector<UpstreamEvent> session_events() {
        std::vector<UpstreamEvent> out;
        for (auto& e : h.events().events()) {
            if (e.id == NON_ID && (health_errors_are_session_events || e.what != SERVER_EVENT_HEALTH_CHECK_ERROR)) {
                out.push_back(e);
            }
        }
        return out;
    }

    vpn::test::TestEndpoint endpoint;
    VerifyContext verify;
    UpstreamHarness<Upstream> h;
    bool health_errors_are_session_events;
};

}  // namespace hc::test
