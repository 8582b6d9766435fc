// Connections the endpoint ping keeps, continued by the endpoint upstreams through the
// single connector: the TLS socket parked at the server's first bytes goes on with the
// HTTP/2 upstream's certificate check (a wrong-host certificate fails the session), the
// QUIC connection with the HTTP/3 upstream's; neither opens a second connection to
// the endpoint.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h3_upstream_rig.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/endpoint_connector.h"
#include "keelway/vpn/http2_upstream.h"
#include "keelway/vpn/http3_upstream.h"
#include "keelway/vpn/ping.h"
#include "keelway/vpn/quic_connector.h"
#include "net_test_support.h"
#include "ping_test_peers.h"

namespace hc::test {
namespace {

using namespace std::chrono_literals;

// Takes a connection from a finished ping to an open upstream session and checks that it is the
// same connection. HandoffRig does both halves on one loop thread: ping_and_keep pings an address
// and moves the kept connection into the client's slot for its protocol, then open gives an
// upstream built on that client to a connector and returns the first Outcome. They must be called
// in that order, or the upstream finds the slot empty. Callbacks store their result in the rig
// before adding to a Journal, which is what the test thread waits on.
struct Outcome {
    bool opened = false;
    VpnError error{};
};

// Good for one ping and one open: the journals are not cleared, so a second wait would return at
// once with the first run's entry.
struct HandoffRig {
    explicit HandoffRig(const TestEndpoint& endpoint) {
        verify.ca = endpoint.ca_cert();
        loop.run([&] {
            network = vpn_network_manager_create();
            client.ev_loop = loop.get();
            client.network_manager = network;
            // The client keeps the address of the verify member, so the rig must stay where it was
            // built.
            client.cert_verify_handler = {&verify_with_ca, &verify};
            client.upstream_config.username = endpoint.options().username;
            client.upstream_config.password = endpoint.options().password;
        });
    }
    // Tears down on the loop, users before what they use. The connector goes first, as it may
    // still own an upstream that is connecting; an open session is closed before its upstream is
    // destroyed; the network manager, which the client points to, goes last.
    ~HandoffRig() {
        loop.run([&] {
            connector.reset();
            if (upstream != nullptr) {
                upstream->close_session();
                upstream.reset();
            }
            // Still set only if the ping kept a connection that ping_and_keep did not move into
            // the client, for instance one of the other protocol.
            ping_connection_release(std::exchange(kept, nullptr), kept_quic);
            client.endpoint_tcp_socket.reset();
            client.endpoint_quic_result.reset();
            vpn_network_manager_destroy(network);
        });
    }

    static void on_ping(void* arg, PingResult* result) {
        auto* self = static_cast<HandoffRig*>(arg);
        if (result->status == PING_FINISHED) {
            // The ping is destroyed inside its own callback, so the function returns without
            // touching the result again.
            ping_destroy(std::exchange(self->ping, nullptr));
            self->ping_done.add(true);
            return;
        }
        // A successful ping may carry no connection; kept then stays null and ping_and_keep
        // returns false.
        if (result->status == PING_OK && result->connection != nullptr) {
            self->kept = result->connection;
            self->kept_quic = result->quic;
        }
    }
    static void on_result(void* arg, EndpointConnectResult* result) {
        auto* self = static_cast<HandoffRig*>(arg);
        Outcome o;
        if (auto* up = std::get_if<std::unique_ptr<ServerUpstream>>(result)) {
            o.opened = true;
            // Moved out of the result, since the session has to live on after this callback
            // returns.
            self->upstream = std::move(*up);
        } else {
            o.error = std::get<VpnError>(*result);
        }
        self->outcomes.add(o);
    }
    static void on_upstream_event(void*, ServerEvent, void*) {}

    // Pings the address once and keeps the connection; false when nothing was kept.
    bool ping_and_keep(const SocketAddress& address, bool quic) {
        VpnEndpoint e = make_endpoint("endpoint.test", address, quic ? 1 : 0);
        loop.run([&] {
            // The session's endpoint is set to the pinged address, so the kept connection and the
            // upstream agree on where they lead. It is cloned because e is gone when this function
            // returns.
            vpn_endpoint_clone(client.upstream_config.endpoint.get(), &e);
            PingSettings s;
            s.event_loop = loop.get();
            s.network_manager = network;
            s.endpoints = &e;
            s.endpoint_count = 1;
            s.rounds = 1;
            s.timeout_ms = 3000;
            s.protocol = quic ? PING_PROTOCOL_QUIC : PING_PROTOCOL_TCP;
            s.keep_connections = true;
            ping = ping_start(&s, &HandoffRig::on_ping, this);
        });
        // The limit leaves ample room for the single round of 3 s.
        EXPECT_TRUE(ping_done.wait([](const std::vector<bool>& v) { return !v.empty(); }, 10s));
        bool have = false;
        loop.run([&] {
            // The protocol has to match, because the casts below rely on it. A mismatch stays in
            // kept for the destructor to release.
            have = kept != nullptr && kept_quic == quic;
            if (!have) {
                return;
            }
            if (quic) {
                // Swapping kept for null passes ownership to the client, so the destructor can't
                // release the connection a second time.
                client.endpoint_quic_result.reset(static_cast<QuicConnectorResult*>(std::exchange(kept, nullptr)));
            } else {
                client.endpoint_tcp_socket.reset(static_cast<TcpSocket*>(std::exchange(kept, nullptr)));
            }
        });
        return have;
    }

    // Opens the session through a single connector; the outcome.
    Outcome open(std::unique_ptr<ServerUpstream> up) {
        loop.run([&] {
            EndpointConnectorParameters p;
            p.ev_loop = loop.get();
            p.vpn = &client;
            p.upstream_handler = {&HandoffRig::on_upstream_event, this};
            p.result = {&HandoffRig::on_result, this};
            // Kept in a member because connect only starts the attempt; the connector must live
            // until on_result is called, after this lambda has returned.
            connector = std::make_unique<SingleUpstreamConnector>(p, std::move(up));
            VpnError e = connector->connect(5000ms);
            EXPECT_EQ(e.code, VPN_EC_NOERROR);
        });
        EXPECT_TRUE(outcomes.wait([](const std::vector<Outcome>& v) { return !v.empty(); }, 15s));
        std::vector<Outcome> v = outcomes.events();
        // After a timeout the result is a default Outcome, not opened and with a default error,
        // beside the failure already recorded by the wait.
        return v.empty() ? Outcome{} : v.front();
    }

    // Declared first and so destroyed last: the loop outlives the client and all the other
    // members.
    LoopThread loop;
    VpnNetworkManager* network = nullptr;
    VpnClient client;
    VerifyContext verify;
    Ping* ping = nullptr;
    void* kept = nullptr;
    bool kept_quic = false;
    std::unique_ptr<SingleUpstreamConnector> connector;
    std::unique_ptr<ServerUpstream> upstream;
    Journal<bool> ping_done;
    Journal<Outcome> outcomes;
};

// The accepted connections of a socat relay in front of the endpoint, from its log.
size_t accepted(const testsupport::Child& relay) {
    std::string err = relay.err();
    size_t n = 0;
    // Searching from at + 1 steps past the match just counted. The count depends on the relay
    // running with -d -d, which makes socat log each accepted connection.
    for (size_t at = err.find("accepting connection"); at != std::string::npos;
         at = err.find("accepting connection", at + 1)) {
        n++;
    }
    return n;
}

// The ping has to succeed with both certificates, since it parks the socket before the certificate
// is judged. Only the upstream's session tells them apart.
TEST(PingHandoff, ParkedTlsSocketIsCheckedByTheHttp2Upstream) {
    VARDA_REQUIRE_PROGRAM("socat");
    for (EndpointCert cert : {EndpointCert::VALID, EndpointCert::WRONG_HOST}) {
        SCOPED_TRACE(cert == EndpointCert::VALID ? "valid" : "wrong host");
        TestEndpointOptions o = endpoint_options();
        // Without HTTP/3 the endpoint is reached over TCP alone, which is what the relay can
        // count.
        o.http3 = false;
        o.cert = cert;
        TestEndpoint endpoint(o);
        ASSERT_TRUE(endpoint.start());
        // The relay counts the TCP connections that reach the endpoint.
        uint16_t port = testsupport::free_port();
        testsupport::Child relay({"socat", "-d", "-d",
                                  "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                  "TCP:127.0.0.1:" + std::to_string(endpoint.port())});
        ASSERT_TRUE(testsupport::wait_for_port(port));
        // The wait's own connection.
        ASSERT_TRUE(testsupport::eventually([&] { return accepted(relay) == 1; }));
        HandoffRig rig(endpoint);
        // Pings the relay's port, not the endpoint's own, so that the kept connection is among
        // those counted.
        ASSERT_TRUE(rig.ping_and_keep(SocketAddress("127.0.0.1", port), false));
        Outcome outcome =
            rig.open(std::make_unique<Http2Upstream>(VpnUpstreamProtocolConfig{}, 1, &rig.client, ServerHandler{}));
        if (cert == EndpointCert::VALID) {
            EXPECT_TRUE(outcome.opened);
        } else {
            EXPECT_FALSE(outcome.opened);
            EXPECT_EQ(outcome.error.code, VPN_EC_CERTIFICATE_VERIFICATION_FAILED);
        }
        // An empty slot means the upstream took the socket over, and that holds for the rejected
        // certificate too. It is read on the loop, where the client is used.
        rig.loop.run([&] { EXPECT_EQ(rig.client.endpoint_tcp_socket, nullptr); });
        if (cert == EndpointCert::VALID) {
            // The probe and the ping's connection: the session went on over the latter.
            std::this_thread::sleep_for(200ms);  // a second connection would be logged by now
            // One for the probe and one for the ping; a session that had dialled again would make
            // it three.
            EXPECT_EQ(accepted(relay), 2u) << relay.err();
        }
    }
}

TEST(PingHandoff, KeptQuicConnectionIsContinuedByTheHttp3Upstream) {
    TestEndpoint endpoint(endpoint_options());
    ASSERT_TRUE(endpoint.start());
    HandoffRig rig(endpoint);
    ASSERT_TRUE(rig.ping_and_keep(endpoint.http3_address(), true));
    Outcome outcome =
        rig.open(std::make_unique<Http3Upstream>(VpnUpstreamProtocolConfig{1, 0}, 1, &rig.client, ServerHandler{}));
    // Fatal, because the next step uses rig.upstream, which is null when the session did not open.
    ASSERT_TRUE(outcome.opened);
    // The endpoint counts a connection at its first request: a health check makes one.
    rig.loop.run([&] { rig.upstream->do_health_check(); });
    EXPECT_TRUE(testsupport::eventually([&] { return endpoint.http3_record().connections >= 1; }));
    std::this_thread::sleep_for(100ms);
    // The wait above ends at the first connection counted; the pause gives a second one time to
    // show up, which would make this 2.
    EXPECT_EQ(endpoint.http3_record().connections, 1u);
}

}  // namespace
}  // namespace hc::test
