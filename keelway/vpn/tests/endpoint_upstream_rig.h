// What the HTTP/2 and HTTP/3 upstream tests share: fresh endpoint credentials, the
// certificate check against the test CA, socat echo targets, a target answering after the
// request's end, the refusal and ICMP rows, and a test endpoint with an upstream on its
// own loop thread set up for it, with the checks both run.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "keelway/common/logger.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/vpn_records.h"
#include "net_test_support.h"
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

// A socat UDP echo on a free loopback port, given a moment to bind.
inline uint16_t start_udp_echo(std::unique_ptr<testsupport::Child>& child) {
    uint16_t port = testsupport::free_port(true);
    child = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "socat", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(200));
    return port;
}

// A target that answers only after it read the end of the request, then ends.
struct AnswerAfterEndTarget {
    AnswerAfterEndTarget()
        : peer([this] {
              int fd = listener.accept();
              std::string question = read_to_end(fd);
              std::string answer = "answer to " + question;
              (void)::write(fd, answer.data(), answer.size());
              ::close(fd);
          }) {}
    ~AnswerAfterEndTarget() { join(); }
    void join() {
        if (peer.joinable()) {
            peer.join();
        }
    }
    uint16_t port() const { return listener.port(); }

    RawListener listener;
    std::thread peer;
};

// A CONNECT the endpoint refuses or resets, and what the client side must learn of it.
struct RefusalCase {
    std::string host;
    int error;
    std::string text;
};

// One row of the endpoint's ICMP answers and the reply the client side must see.
struct IcmpAnswerCase {
    vpn::test::EndpointIcmpAnswer answer;
    uint8_t type;
    uint8_t code;
};
inline const IcmpAnswerCase ICMP_ANSWER_CASES[] = {
    {vpn::test::EndpointIcmpAnswer::ECHO_REPLY, 0, 0},
    {vpn::test::EndpointIcmpAnswer::TIME_EXCEEDED, 11, 0},
    {vpn::test::EndpointIcmpAnswer::UNREACHABLE, 3, 1},
};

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
    // Starts a health check that gives up after `timeout`.
    void start_health_check(std::chrono::milliseconds timeout) {
        h.run([&](Upstream& up) {
            h.client().upstream_config.health_check_timeout = timeout;
            up.do_health_check();
        });
    }
    // Every error the client side got for the stream carries the refusal's code and text.
    void expect_refused(uint64_t id, const RefusalCase& c) {
        ASSERT_TRUE(h.wait_for(SERVER_EVENT_ERROR, id));
        for (auto& e : h.events().events()) {
            if (e.what == SERVER_EVENT_ERROR && e.id == id) {
                EXPECT_EQ(e.error, c.error);
                EXPECT_EQ(e.text, c.text);
            }
        }
    }
    // The 407 that ends the session, reported once as its second event.
    void expect_session_ended_by_auth() {
        ASSERT_TRUE(wait_session_events(2));
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(200));
        auto events = session_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], (UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, VPN_EC_AUTH_REQUIRED}));
        EXPECT_EQ(events[1].text, "Authorization Required");
    }
    // A client random chosen by the caller: only the endpoint ping's TLS may carry one.
    // Runs on the rig's loop.
    void choose_client_random() {
        static const uint8_t RANDOM[32] = {1, 2, 3};
        VpnEndpoint* e = h.client().upstream_config.endpoint.get();
        auto* copy = static_cast<uint8_t*>(std::malloc(sizeof(RANDOM)));
        std::memcpy(copy, RANDOM, sizeof(RANDOM));
        e->client_random = {copy, sizeof(RANDOM)};
    }
    // Sends datagrams on an open UDP stream until the echo of one comes back.
    bool datagram_echoes(uint64_t id, const std::string& datagram) {
        return testsupport::wait_until([&] {
            h.run([&](Upstream& up) {
                (void)up.send(id, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
            });
            return h.received(id).starts_with(datagram);
        });
    }
    // One echo request on the ICMP stream: every reply carries its id and the answer's
    // type and code.
    void expect_icmp_answer(const IcmpAnswerCase& c) {
        h.run([&](Upstream& up) {
            IcmpEchoRequestEvent event;
            event.request.peer = SocketAddress("127.0.0.1", 0);
            event.request.id = 77;
            event.request.seqno = 5;
            event.request.ttl = 64;
            up.on_icmp_request(event);
            EXPECT_EQ(event.result, 0);
        });
        ASSERT_TRUE(h.wait_for(SERVER_EVENT_ECHO_REPLY, 5));
        for (auto& e : h.events().events()) {
            if (e.what == SERVER_EVENT_ECHO_REPLY) {
                EXPECT_EQ(e.reply.id, 77);
                EXPECT_EQ(e.reply.type, c.type);
                EXPECT_EQ(e.reply.code, c.code);
            }
        }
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
