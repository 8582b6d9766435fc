// The endpoint ping's hand-off against a fresh connect, side by side in one run against
// the test endpoint on loopback: the time from the connector's connect to the opened
// session when the session goes on over the ping's kept connection vs when it opens
// its own (goal: kept / fresh <= 0.7, HTTP/2 and HTTP/3), and the ping's reported
// value against the fresh session's open time (reported only). The same comparison is
// made a level up, from the client session's connect to its connected report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "keelway/common/logger.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/endpoint_connector.h"
#include "keelway/vpn/http2_upstream.h"
#include "keelway/vpn/http3_upstream.h"
#include "keelway/vpn/ping.h"
#include "keelway/vpn/quic_connector.h"
#include "keelway/vpn/vpn_client_session.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"

namespace {

using namespace hc;
using Clock = std::chrono::steady_clock;

int accept_all(const char*, const sockaddr*, VpnCertVerifyRequest&, void*) {
    return 1;  // loopback endpoint of the bench; verification is measured by the tests
}

// The test endpoint's HTTP/2 (or, with quic, HTTP/3) side as an endpoint record, cloned into *out.
void clone_endpoint(VpnEndpoint* out, const vpn::test::TestEndpoint& endpoint, bool quic) {
    SocketAddress a = quic ? endpoint.http3_address() : endpoint.address();
    VpnEndpoint e{};
    e.name = endpoint.options().host.c_str();
    std::memcpy(&e.address, a.c_sockaddr(), a.c_socklen());
    e.protocol = quic ? 1 : 0;
    vpn_endpoint_clone(out, &e);
}

// One ping round to the endpoint (run on the loop's thread); with keep, the ping hands its
// connection over in the result.
Ping* start_ping(test::LoopThread& loop, VpnNetworkManager* network, VpnEndpoint* record, bool quic, bool keep,
                 PingHandler handler, void* arg) {
    PingSettings s;
    s.event_loop = loop.get();
    s.network_manager = network;
    s.endpoints = record;
    s.endpoint_count = 1;
    s.rounds = 1;
    s.timeout_ms = 3000;
    s.protocol = quic ? PING_PROTOCOL_QUIC : PING_PROTOCOL_TCP;
    s.keep_connections = keep;
    return ping_start(&s, handler, arg);
}

// The connection a ping handed over, left in the client record for its next connect.
void keep_connection(VpnClient& client, const PingResult& r) {
    if (r.connection == nullptr) {
        return;
    }
    if (r.quic) {
        client.endpoint_quic_result.reset(static_cast<QuicConnectorResult*>(r.connection));
    } else {
        client.endpoint_tcp_socket.reset(static_cast<TcpSocket*>(r.connection));
    }
}

struct Bench {
    explicit Bench(const vpn::test::TestEndpoint& endpoint, bool quic) : endpoint_(endpoint), quic_(quic) {
        loop.run([&] {
            network = vpn_network_manager_create();
            client.ev_loop = loop.get();
            client.network_manager = network;
            client.cert_verify_handler = {&accept_all, nullptr};
            client.upstream_config.username = endpoint.options().username;
            client.upstream_config.password = endpoint.options().password;
            clone_endpoint(&record, endpoint, quic);
            clone_endpoint(client.upstream_config.endpoint.get(), endpoint, quic);
        });
    }
    ~Bench() {
        loop.run([&] {
            vpn_endpoint_destroy(&record);
            vpn_network_manager_destroy(network);
        });
    }

    // The ping's reported value; with keep, its connection goes to the client record.
    int32_t ping(bool keep) {
        done = false;
        reported = -1;
        loop.run([&] { ping_handle = start_ping(loop, network, &record, quic_, keep, &Bench::on_ping, this); });
        testsupport::wait_until([&] { return done.load(); });
        return reported;
    }
    static void on_ping(void* arg, PingResult* r) {
        auto* self = static_cast<Bench*>(arg);
        if (r->status == PING_FINISHED) {
            ping_destroy(std::exchange(self->ping_handle, nullptr));
            self->done = true;
            return;
        }
        self->reported = r->ms;
        keep_connection(self->client, *r);
    }

    // Microseconds from connect to the opened session (0 when it failed).
    double open_session() {
        opened = false;
        failed = false;
        Clock::time_point start;
        loop.run([&] {
            EndpointConnectorParameters p;
            p.ev_loop = loop.get();
            p.vpn = &client;
            p.upstream_handler = {&Bench::on_event, this};
            p.result = {&Bench::on_result, this};
            std::unique_ptr<ServerUpstream> up;
            if (quic_) {
                up = std::make_unique<Http3Upstream>(VpnUpstreamProtocolConfig{1, 0}, 1, &client, ServerHandler{});
            } else {
                up = std::make_unique<Http2Upstream>(VpnUpstreamProtocolConfig{}, 1, &client, ServerHandler{});
            }
            connector = std::make_unique<SingleUpstreamConnector>(p, std::move(up));
            start = Clock::now();
            (void)connector->connect(std::chrono::milliseconds(5000));
        });
        testsupport::wait_until([&] { return opened.load() || failed.load(); });
        double us = std::chrono::duration<double, std::micro>(end_time - start).count();
        loop.run([&] {
            connector.reset();
            if (upstream != nullptr) {
                upstream->close_session();
                upstream.reset();
            }
            client.endpoint_tcp_socket.reset();
            client.endpoint_quic_result.reset();
        });
        return opened ? us : 0;
    }
    static void on_event(void*, ServerEvent, void*) {}
    static void on_result(void* arg, EndpointConnectResult* result) {
        auto* self = static_cast<Bench*>(arg);
        self->end_time = Clock::now();
        if (auto* up = std::get_if<std::unique_ptr<ServerUpstream>>(result)) {
            self->upstream = std::move(*up);
            self->opened = true;
        } else {
            self->failed = true;
        }
    }

    const vpn::test::TestEndpoint& endpoint_;
    bool quic_;
    test::LoopThread loop;
    VpnNetworkManager* network = nullptr;
    VpnClient client;
    VpnEndpoint record{};
    Ping* ping_handle = nullptr;
    std::atomic<bool> done{false};
    int32_t reported = -1;
    std::unique_ptr<SingleUpstreamConnector> connector;
    std::unique_ptr<ServerUpstream> upstream;
    std::atomic<bool> opened{false};
    std::atomic<bool> failed{false};
    Clock::time_point end_time;
};

// The client session over the same endpoint: the ping's kept connection is left in the
// session's record before connect.
struct SessionBench {
    SessionBench(const vpn::test::TestEndpoint& endpoint, bool quic) : endpoint_(endpoint), quic_(quic) {
        loop.run([&] {
            network = vpn_network_manager_create();
            VpnClient::Parameters p;
            p.ev_loop = loop.get();
            p.network_manager = network;
            p.handler = {&SessionBench::on_event, this};
            p.cert_verify_handler = {&accept_all, nullptr};
            session = std::make_unique<VpnClientSession>(p);
            (void)session->init(VpnSettings{});
            clone_endpoint(&record, endpoint, quic);
        });
    }
    ~SessionBench() {
        loop.run([&] {
            session->finalize_disconnect();
            session->deinit();
            session.reset();
            vpn_endpoint_destroy(&record);
            vpn_network_manager_destroy(network);
        });
    }

    void ping_and_keep() {
        done = false;
        loop.run([&] { ping_handle = start_ping(loop, network, &record, quic_, true, &SessionBench::on_ping, this); });
        testsupport::wait_until([&] { return done.load(); });
    }
    static void on_ping(void* arg, PingResult* r) {
        auto* self = static_cast<SessionBench*>(arg);
        if (r->status == PING_FINISHED) {
            ping_destroy(std::exchange(self->ping_handle, nullptr));
            self->done = true;
            return;
        }
        keep_connection(self->session->client(), *r);
    }

    // Microseconds from the session's connect to VCE_CONNECTED (0 when it failed).
    double connect() {
        connected = false;
        failed = false;
        Clock::time_point start;
        loop.run([&] {
            VpnClientUpstreamConfig c;
            c.main_protocol = VpnUpstreamProtocolConfig{quic_ ? 1u : 0u, 1};
            vpn_endpoint_clone(c.endpoint.get(), &record);
            c.username = endpoint_.options().username;
            c.password = endpoint_.options().password;
            start = Clock::now();
            if (session->connect(std::move(c), std::chrono::milliseconds(5000)).code != VPN_EC_NOERROR) {
                failed = true;
            }
        });
        testsupport::wait_until([&] { return connected.load() || failed.load(); });
        double us = std::chrono::duration<double, std::micro>(end_time - start).count();
        loop.run([&] {
            session->disconnect();
            session->client().endpoint_tcp_socket.reset();
            session->client().endpoint_quic_result.reset();
        });
        return connected ? us : 0;
    }
    static void on_event(void* arg, int what, void* data) {
        auto* self = static_cast<SessionBench*>(arg);
        if (what == VCE_PROTECT_SOCKET) {
            static_cast<VpnProtectSocketEvent*>(data)->result = 0;
        } else if (what == VCE_CONNECTED) {
            self->end_time = Clock::now();
            self->connected = true;
        } else if (what == VCE_ERROR) {
            self->failed = true;
        }
    }

    const vpn::test::TestEndpoint& endpoint_;
    bool quic_;
    test::LoopThread loop;
    VpnNetworkManager* network = nullptr;
    std::unique_ptr<VpnClientSession> session;
    VpnEndpoint record{};
    Ping* ping_handle = nullptr;
    std::atomic<bool> done{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    Clock::time_point end_time;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The medians of the kept and the fresh connects of `rounds` and their ratio.
void print_kept_fresh(bool quic, const char* what, int rounds, const std::vector<double>& kept,
                      const std::vector<double>& fresh) {
    double k = median(kept);
    double f = median(fresh);
    std::printf("%s: %s, median of %d: kept %.0f us, fresh %.0f us, kept/fresh %.2f (goal <= 0.70)\n",
                quic ? "HTTP/3" : "HTTP/2", what, rounds, k, f, f > 0 ? k / f : 0.0);
}

}  // namespace

int main() {
    Logger::set_default_level(LOG_LEVEL_ERROR);
    constexpr int ROUNDS = 31;
    for (bool quic : {false, true}) {
        vpn::test::TestEndpointOptions o;
        o.username = "bench";
        o.password = "bench-password";
        o.http3 = true;
        vpn::test::TestEndpoint endpoint(o);
        if (!endpoint.start()) {
            std::printf("test endpoint did not start\n");
            return 1;
        }
        Bench b(endpoint, quic);
        std::vector<double> kept;
        std::vector<double> fresh;
        std::vector<double> reported;
        for (int i = 0; i < ROUNDS; ++i) {
            // Interleaved, so both sides see the same machine load.
            b.ping(true);
            kept.push_back(b.open_session());
            reported.push_back(b.ping(false));
            fresh.push_back(b.open_session());
        }
        print_kept_fresh(quic, "connect to SESSION_OPENED", ROUNDS, kept, fresh);
        double f = median(fresh);
        std::printf("%s: ping reported %.0f ms against the fresh open of %.2f ms (ratio %.2f)\n",
                    quic ? "HTTP/3" : "HTTP/2", median(reported), f / 1000, f > 0 ? median(reported) / (f / 1000) : 0);

        SessionBench sb(endpoint, quic);
        std::vector<double> session_kept;
        std::vector<double> session_fresh;
        for (int i = 0; i < ROUNDS; ++i) {
            sb.ping_and_keep();
            session_kept.push_back(sb.connect());
            session_fresh.push_back(sb.connect());
        }
        print_kept_fresh(quic, "session connect to VCE_CONNECTED", ROUNDS, session_kept, session_fresh);
    }
    return 0;
}
