// The Tunnel against recording listeners, upstreams and resolver: the answer table,
// the records' life in the two tables, routing decisions, the credit loop, held
// packets, health checks, the statistics monitor and the shared lookup cache.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/net/socks_listener.h"
#include "test_support.h"
#include "tls_test_peers.h"
#include "tunnel_harness.h"

namespace hc::test {
namespace {

// Evaluated during static initialisation, so even the first rig of this file logs at trace level
// when the variable is set.
const bool g_verbose = [] {
    if (std::getenv("KEELWAY_TEST_TRACE") != nullptr) {
        Logger::set_default_level(LOG_LEVEL_TRACE);
    }
    return true;
}();

// Two errors mean unreachable and a timeout means a silent drop; the rest fall to a rejection.
// Zero is among them: it is no success here but a failure without a number.
TEST(TunnelAnswers, ErrorNumbersMapToListenerAnswers) {
    struct Case {
        int error;
        ClientConnectResult expected;
    } cases[] = {
        {ENETUNREACH, CCR_UNREACH}, {EHOSTUNREACH, CCR_UNREACH}, {ETIMEDOUT, CCR_DROP},
        {ECONNREFUSED, CCR_REJECT}, {ECONNRESET, CCR_REJECT},    {0, CCR_REJECT},
        {-1, CCR_REJECT},           {EACCES, CCR_REJECT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connect_result_for_error(c.error), c.expected) << c.error;
    }
}

// The protocol picks the type of the record. A new record waits for the application's action and
// has no server side, no migration and no decision yet.
TEST(TunnelRecords, MadeByProtocolWithTheDnsPortMark) {
    TunnelAddressPair dns{SocketAddress("10.0.0.2", 1000), SocketAddress("192.0.2.1", 53)};
    TunnelAddressPair name{SocketAddress("10.0.0.2", 1000), NamePort{"example.org", 53}};
    auto udp = make_vpn_connection(7, dns, IPPROTO_UDP);
    auto tcp = make_vpn_connection(8, name, IPPROTO_TCP);
    EXPECT_NE(dynamic_cast<UdpVpnConnection*>(udp.get()), nullptr);
    EXPECT_NE(dynamic_cast<TcpVpnConnection*>(tcp.get()), nullptr);
    EXPECT_TRUE(udp->has(VCF_DNS_PORT));
    EXPECT_FALSE(tcp->has(VCF_DNS_PORT));  // a host name never carries the mark
    EXPECT_EQ(udp->state, CONNS_WAITING_ACTION);
    EXPECT_EQ(udp->server_id, NON_ID);
    EXPECT_EQ(udp->migrating_client_id, NON_ID);
    EXPECT_FALSE(udp->final_action.has_value());
}

// Drives the monitor with a clock moved by hand, so the interval is tested without sleeping.
TEST(TunnelStatistics, ThresholdIntervalAndFinalReport) {
    timeval now{1000, 0};
    std::vector<ConnectionStatistics> reports;
    ConnectionStatisticsMonitor monitor(
        100, 102'400, [&](const ConnectionStatistics& s) { reports.push_back(s); }, [&] { return now; });
    monitor.add(1);
    monitor.add(2);
    monitor.add(3);
    // A second passes before the first bytes, so it is the threshold and not the interval that
    // holds the report back.
    now.tv_sec += 1;
    // The threshold applies to each direction by itself: 102,399 up and 102,399 down are more than
    // 102,400 together, yet nothing is reported. One more byte up makes 102,400 and sets the
    // report off.
    monitor.add_upload(1, 102'399);
    monitor.add_download(1, 102'399);
    EXPECT_TRUE(reports.empty()) << "both counts under the threshold";
    monitor.add_upload(1, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, 1u);
    EXPECT_EQ(reports[0].upload, 102'400u);
    EXPECT_EQ(reports[0].download, 102'399u);
    // These bytes are kept, not lost. Once the clock has moved on by 200 ms, a single downloaded
    // byte brings the second report, whose upload is exactly 200,000, so each report starts the
    // counts again.
    monitor.add_upload(1, 200'000);
    EXPECT_EQ(reports.size(), 1u) << "not again within the interval";
    now.tv_usec += 200'000;
    monitor.add_download(1, 1);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].upload, 200'000u);

    monitor.add_upload(2, 10);  // one count only: no final report
    monitor.remove(2, true);
    EXPECT_EQ(reports.size(), 2u);
    // Far below the threshold, but with bytes in both directions, so the removal itself reports
    // what has gathered.
    monitor.add_upload(3, 10);
    monitor.add_download(3, 20);
    monitor.remove(3, true);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].id, 3u);
    EXPECT_EQ(reports[2].upload, 10u);
    EXPECT_EQ(reports[2].download, 20u);
    monitor.add_upload(99, 1'000'000);  // unknown id: nothing
    EXPECT_EQ(reports.size(), 3u);
}

// A rig with recording endpoint and bypass upstreams and a recording client listener.
struct Recorded {
    // Everything is set up on the loop, where the Tunnel runs. Both sessions are open at the end,
    // so a test may announce connections at once.
    Recorded() {
        rig.loop.run([&] {
            EXPECT_TRUE(rig.init());
            endpoint = rig.attach_endpoint(std::make_shared<RecordingUpstream>(100));
            bypass = rig.attach_bypass(std::make_shared<RecordingBypass>(101));
            listener = std::make_shared<RecordingListener>();
            rig.attach_listener(listener);
            endpoint->open_session();
            bypass->open_session();
        });
    }
    // The listener announces, the engine answers, the upstream opens; the listener accepts.
    void connect(uint64_t id, TunnelAddress dst, int proto = IPPROTO_TCP) {
        // The answer and the upstream's opening come through later loop tasks, so acceptance needs
        // a second run, which looks at the state only after the first has settled.
        rig.run([&] { listener->announce(id, dst, proto); });
        rig.run([&] {
            // A connection that was refused, or whose upstream has not answered, is not accepted;
            // it keeps its state for the test to examine.
            if (rig.tunnel.find_client(id) != nullptr && rig.tunnel.find_client(id)->state == CONNS_WAITING_ACCEPT) {
                listener->emit(CLIENT_EVENT_CONNECTION_ACCEPTED, &id);
            }
        });
    }
    // To be called on the loop. The pointer is borrowed and is null for an unknown id; closing may
    // destroy the record, so tests look it up again after each step.
    VpnConnection* conn(uint64_t id) { return rig.tunnel.find_client(id); }

    // Declared first and so destroyed last: the test's references to the upstreams and the
    // listener go before the rig does.
    TunnelRig rig;
    std::shared_ptr<RecordingUpstream> endpoint;
    std::shared_ptr<RecordingBypass> bypass;
    std::shared_ptr<RecordingListener> listener;
};

// Covers both ways of closing a client that still waits for its answer. With true the answer is
// posted as a task, with false it is given inside the call.
TEST(TunnelTable, AnswerTaskIsPostedOnceAndRejectedRecordsWaitForTheListener) {
    Recorded r;
    r.rig.rule = [](uint64_t) { return std::nullopt; };  // the test answers
    r.rig.run([&] { r.listener->announce(1, SocketAddress("192.0.2.1", 443)); });
    // Both closes run in a single loop task, so the posted answer cannot have run when the second
    // close is made.
    r.rig.loop.run([&] {
        VpnConnection* c = r.conn(1);
        ASSERT_NE(c, nullptr);
        // The first error wins. ETIMEDOUT gives CCR_DROP, while a second task for ENETUNREACH
        // would have added CCR_UNREACH.
        r.rig.tunnel.close_client_side_connection(c, ETIMEDOUT, true);
        r.rig.tunnel.close_client_side_connection(c, ENETUNREACH, true);
    });
    r.rig.settle();
    r.rig.loop.run([&] {
        auto answers = r.listener->of("answer");
        ASSERT_EQ(answers.size(), 1u) << "a second async close in a waiting state posts nothing";
        EXPECT_EQ(answers[0].value, CCR_DROP);
        ASSERT_NE(r.conn(1), nullptr);
        EXPECT_EQ(r.conn(1)->state, CONNS_REJECTED);
    });

    // Refused at once: stays until the listener reports the client side closed.
    r.rig.run([&] { r.listener->announce(2, SocketAddress("192.0.2.1", 443)); });
    r.rig.run([&] {
        r.rig.tunnel.close_client_side_connection(r.conn(2), EHOSTUNREACH, false);
        // No settling in between: the answer is already recorded when the call returns.
        EXPECT_EQ(r.listener->of("answer").back().value, CCR_UNREACH);
        EXPECT_EQ(r.conn(2)->state, CONNS_REJECTED);
    });
    r.rig.run([&] {
        EXPECT_NE(r.conn(2), nullptr);
        // The listener's own report is what destroys the record and tells the application. Record
        // 1 was rejected but never reported closed, so only 2 is in the list.
        ClientConnectionClosedEvent closed{2, 0, nullptr};
        r.listener->emit(CLIENT_EVENT_CONNECTION_CLOSED, &closed);
        EXPECT_EQ(r.conn(2), nullptr);
        EXPECT_EQ(r.rig.events.closed, std::vector<uint64_t>{2});
        r.rig.tunnel.destroy_connection(NON_ID, NON_ID);  // only logs
    });
}

TEST(TunnelTable, ServerErrorsBecomeListenerAnswers) {
    Recorded r;
    struct Case {
        int code;
        ClientConnectResult expected;
    } cases[] = {{ETIMEDOUT, CCR_DROP}, {EHOSTUNREACH, CCR_UNREACH}, {0, CCR_REJECT}};
    // Rejected records stay in the table, as no close is reported here, so each case needs a new
    // id.
    uint64_t id = 10;
    for (const Case& c : cases) {
        // The upstream leaves the open unanswered, which holds the record in
        // CONNS_WAITING_RESPONSE until the test sends an error.
        r.rig.loop.run([&] { r.endpoint->answer_open = false; });
        r.rig.run([&] { r.listener->announce(id, SocketAddress("192.0.2.7", 443)); });
        r.rig.run([&] {
            VpnConnection* conn = r.conn(id);
            ASSERT_NE(conn, nullptr);
            ASSERT_EQ(conn->state, CONNS_WAITING_RESPONSE);
            // The upstream knows the connection only by its server id; the answer to the listener
            // must carry the client id.
            ServerError error{conn->server_id, {c.code, "test"}};
            r.endpoint->emit(SERVER_EVENT_ERROR, &error);
            EXPECT_EQ(r.listener->of("answer").back(), (Call{"answer", id, c.expected})) << c.code;
        });
        ++id;
    }
}

// One connection runs on each upstream. When the endpoint's session ends, both clients are closed,
// though the bypass itself still works.
TEST(TunnelTable, LosingTheEndpointSessionClosesBypassedConnectionsToo) {
    Recorded r;
    r.connect(1, SocketAddress("192.0.2.1", 80));
    r.connect(2, SocketAddress("127.0.0.1", 80));  // loopback: bypassed
    r.rig.run([&] {
        ASSERT_EQ(r.conn(1)->state, CONNS_CONNECTED);
        ASSERT_EQ(r.conn(2)->state, CONNS_CONNECTED);
        EXPECT_EQ(r.conn(2)->upstream.lock(), r.bypass);
        // The call acts only when the upstream it is given is the current endpoint, so the bypass
        // changes nothing.
        r.rig.tunnel.on_endpoint_session_closed(r.bypass.get());  // not the endpoint: nothing
        EXPECT_TRUE(r.listener->of("close").empty());
        r.rig.tunnel.on_endpoint_session_closed(r.endpoint.get());
        auto closes = r.listener->of("close");
        ASSERT_EQ(closes.size(), 2u);
        EXPECT_EQ(closes[0].value, 0);  // not graceful
        EXPECT_FALSE(r.rig.tunnel.endpoint_session_open());
    });
}

TEST(TunnelTable, UdpRecordsLeaveTheirDomainInTheSharedCacheTcpRecordsNever) {
    // Declared before the rig, so the cache outlives the Tunnel that holds a pointer to it.
    DomainLookupCache<> cache{16, std::chrono::seconds(60)};
    Recorded r;
    r.rig.loop.run([&] { r.rig.tunnel.set_domain_lookup_cache(&cache); });
    r.connect(1, SocketAddress("192.0.2.1", 8443), IPPROTO_UDP);
    r.connect(2, SocketAddress("192.0.2.1", 8443), IPPROTO_TCP);
    // The addresses are copied out, because destroying a record ends the life of its fields.
    TunnelAddressPair udp_pair, tcp_pair;
    r.rig.run([&] {
        for (uint64_t id : {1, 2}) {
            // The result is planted by hand, so both records hold the same finding and differ in
            // protocol alone.
            r.conn(id)->lookup_result = {DES_FOUND, "found.test"};
        }
        udp_pair = r.conn(1)->addr;
        tcp_pair = r.conn(2)->addr;
        r.rig.tunnel.destroy_connection(1, NON_ID);
        r.rig.tunnel.destroy_connection(2, NON_ID);
    });
    // The cache is meant to be shared, so its mutex is taken even for this look from the test
    // thread.
    std::scoped_lock lock(cache.mtx);
    auto* entry = cache.value.get(udp_pair);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->second, (DomainExtractorResult{DES_FOUND, "found.test"}));
    EXPECT_EQ(cache.value.size(), 1u) << "the TCP record left nothing";
}

// One SOCKS5 CONNECT from a blocking client: the reply's REP byte, or -1. The connection
// stays open in *fd.
int socks_connect(const SocketAddress& proxy, const TunnelAddress& dst, int* fd) {
    *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A proxy that never answers makes the read fail after ten seconds, and the caller gets -1.
    timeval tv{10, 0};
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(*fd, proxy.c_sockaddr(), proxy.c_socklen()) != 0) {
        return -1;
    }
    // The greeting (version 5, one method, no authentication) and the start of the CONNECT request
    // go out in one write, without waiting for the reply to the greeting.
    std::vector<uint8_t> out{5, 1, 0, 5, 1, 0};
    uint16_t port = 0;
    if (const auto* address = std::get_if<SocketAddress>(&dst)) {
        // The address type is 1 for IPv4, 4 for IPv6 and 3 for a name. A name follows its length
        // in a single byte, so it may have at most 255 characters.
        out.push_back(address->is_ipv6() ? 4 : 1);
        auto bytes = address->addr();
        out.insert(out.end(), bytes.begin(), bytes.end());
        port = address->port();
    } else {
        const auto& [name, p] = std::get<NamePort>(dst);
        out.push_back(3);
        out.push_back(uint8_t(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        port = p;
    }
    // The port goes high byte first: 8080 is sent as 0x1F, 0x90.
    out.push_back(uint8_t(port >> 8));
    out.push_back(uint8_t(port));
    if (::write(*fd, out.data(), out.size()) != ssize_t(out.size())) {
        return -1;
    }
    // Two bytes answer the greeting, then come the version and the REP byte of the reply, so REP
    // is at index 3. For 5, 0, 5, 4 the result is 4. The rest of the reply stays unread.
    uint8_t in[6];
    size_t got = 0;
    // The replies may arrive in pieces. An end of stream or a timeout before six bytes counts as
    // failure.
    while (got < sizeof(in)) {
        ssize_t n = ::read(*fd, in + got, sizeof(in) - got);
        if (n <= 0) {
            return -1;
        }
        got += size_t(n);
    }
    return in[3];
}

// Routing decisions: destination kind x exclusion result x mode -> upstream, with the
// recording listener and with the SOCKS listener and a real client.
TEST(TunnelRouting, DecisionTable) {
    // FAKE means that the client is accepted while neither real upstream has been opened; REFUSED
    // means that the client gets the answer in the refusal field.
    enum Route { ENDPOINT, BYPASS, FAKE, REFUSED };
    struct Case {
        const char* name;
        VpnMode mode;
        const char* exclusions;
        TunnelAddress dst;
        // Whether the application is sent a connect request. Plain loopback addresses are bypassed
        // before that step.
        bool asks_application;
        Route route;
        // The fields from here on have defaults, so most rows leave them out. They are filled by
        // position: "true, false, true, true, CCR_UNREACH" is a suspect, no early acknowledgement,
        // no IPv6 on the bypass, an open endpoint session and the refusal.
        bool suspect_mark = false;
        bool early_ack = false;
        bool no_ipv6_bypass = false;
        bool endpoint_open = true;
        ClientConnectResult refusal = CCR_PASS;
    };
    Case cases[] = {
        {"loopback address, bypassed without asking", VPN_MODE_GENERAL, "", SocketAddress("127.0.0.1", 8080), false,
         BYPASS},
        {"IPv6 loopback address", VPN_MODE_GENERAL, "", SocketAddress("::1", 8080), false, BYPASS},
        {"host name 127.0.0.1: an address, still asked", VPN_MODE_GENERAL, "", NamePort{"127.0.0.1", 8080}, true,
         ENDPOINT},
        {"port 53 without a DNS handler takes the mode's route", VPN_MODE_GENERAL, "192.0.2.53",
         SocketAddress("192.0.2.53", 53), true, ENDPOINT},
        {"port 53 in selective mode", VPN_MODE_SELECTIVE, "", SocketAddress("192.0.2.53", 53), true, BYPASS},
        {"matched address, general", VPN_MODE_GENERAL, "192.0.2.10", SocketAddress("192.0.2.10", 443), true, BYPASS},
        {"matched address, selective: through the endpoint", VPN_MODE_SELECTIVE, "192.0.2.10",
         SocketAddress("192.0.2.10", 443), true, ENDPOINT},
        {"unmatched address, general", VPN_MODE_GENERAL, "192.0.2.10", SocketAddress("192.0.2.11", 443), true,
         ENDPOINT},
        {"unmatched address, selective", VPN_MODE_SELECTIVE, "192.0.2.10", SocketAddress("192.0.2.11", 443), true,
         BYPASS},
        {"suspect on 443 waits on the fake upstream", VPN_MODE_GENERAL, "", SocketAddress("192.0.2.20", 443), true,
         FAKE, true},
        {"suspect on port 22 is not marked", VPN_MODE_GENERAL, "", SocketAddress("192.0.2.20", 22), true, ENDPOINT,
         true},
        {"early acknowledgement on a scannable port", VPN_MODE_GENERAL, "", SocketAddress("192.0.2.30", 80), true, FAKE,
         false, true},
        {"early acknowledgement, port not scannable", VPN_MODE_GENERAL, "", SocketAddress("192.0.2.30", 81), true,
         ENDPOINT, false, true},
        {"listed host name, general: no resolver, refused", VPN_MODE_GENERAL, "listed.test",
         NamePort{"listed.test", 443}, true, REFUSED, false, false, false, true, CCR_REJECT},
        {"unlisted host name, general: the endpoint resolves", VPN_MODE_GENERAL, "listed.test",
         NamePort{"other.test", 443}, true, ENDPOINT},
        {"listed host name, selective: the endpoint", VPN_MODE_SELECTIVE, "listed.test", NamePort{"listed.test", 443},
         true, ENDPOINT},
        {"endpoint not connected: refused with 0", VPN_MODE_GENERAL, "", SocketAddress("192.0.2.40", 443), true,
         REFUSED, false, false, false, false, CCR_REJECT},
        {"IPv6 bypassed without IPv6: unreachable", VPN_MODE_SELECTIVE, "", SocketAddress("2001:db8::1", 443), true,
         REFUSED, false, false, true, true, CCR_UNREACH},
        {"IPv6 suspect without bypass IPv6: unreachable whatever the route", VPN_MODE_GENERAL, "",
         SocketAddress("2001:db8::2", 443), true, REFUSED, true, false, true, true, CCR_UNREACH},
        {"IPv6 through the endpoint without bypass IPv6", VPN_MODE_GENERAL, "", SocketAddress("2001:db8::3", 443), true,
         ENDPOINT, false, false, true},
    };
    // Each case runs twice in a fresh rig, so neither suspects nor remembered names pass from one
    // row to the next.
    for (bool socks : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (socks ? " (SOCKS listener)" : " (recording listener)"));
            TunnelRig rig;
            std::shared_ptr<RecordingUpstream> endpoint;
            std::shared_ptr<RecordingBypass> bypass;
            // Both listeners are built, but only the one under test is attached below.
            auto listener = std::make_shared<RecordingListener>();
            auto socks_listener = std::make_shared<SocksListener>(VpnSocksListenerConfig{});
            SocketAddress proxy;
            rig.loop.run([&] {
                rig.client.mode = c.mode;
                rig.client.domain_filter.update_exclusions(c.mode, c.exclusions);
                rig.client.exclusions_tcp_early_ack_enabled = c.early_ack;
                // Rows with this mark must name an address, as std::get throws on a host name. The
                // 60 seconds keep the mark alive for the whole case.
                if (c.suspect_mark) {
                    rig.client.domain_filter.add_exclusion_suspect(std::get<SocketAddress>(c.dst),
                                                                   std::chrono::seconds(60));
                }
                // ASSERT leaves only the lambda; the code after loop.run still runs.
                ASSERT_TRUE(rig.init());
                endpoint = rig.attach_endpoint(std::make_shared<RecordingUpstream>(1));
                bypass = rig.attach_bypass(std::make_shared<RecordingBypass>(2));
                if (c.no_ipv6_bypass) {
                    bypass->set_ip_availability(IPV4_AVAILABLE);
                }
                if (socks) {
                    ASSERT_EQ(rig.attach_listener(socks_listener), ClientListener::InitResult_SUCCESS);
                    // The configuration names no address, so the one in use is asked for after the
                    // listener has been attached.
                    proxy = socks_listener->get_listen_address();
                } else {
                    rig.attach_listener(listener);
                }
                // Skipped in the row that expects a refusal because the endpoint is not connected;
                // the bypass session opens in every row.
                if (c.endpoint_open) {
                    endpoint->open_session();
                }
                bypass->open_session();
            });
            uint64_t id = 5;
            int fd = -1;
            if (socks) {
                id = 1;  // the first id of the session's counter
                // Called on the test's own thread. The call blocks, and inside loop.run it would
                // stop the loop that has to answer it.
                int rep = socks_connect(proxy, c.dst, &fd);
                // REP of the answers: success, host unreachable, connection refused.
                int expected = c.route != REFUSED ? 0 : c.refusal == CCR_UNREACH ? 4 : 5;
                // A connection waiting on the fake upstream expects 0 as well: the client is told
                // of success before its real route is known.
                EXPECT_EQ(rep, expected);
            } else {
                rig.run([&] { listener->announce(id, c.dst); });
            }
            rig.settle();
            rig.loop.run([&] {
                EXPECT_EQ(rig.events.requests.size(), c.asks_application ? 1u : 0u);
                size_t on_endpoint = endpoint->count("open");
                size_t on_bypass = bypass->count("open");
                VpnConnection* conn = rig.tunnel.find_client(id);
                if (socks) {
                    if (c.route == REFUSED) {
                        EXPECT_EQ(on_endpoint + on_bypass, 0u);
                        return;  // the listener has closed the refused client and its record
                    }
                    ASSERT_NE(conn, nullptr);
                    // Holds for the fake upstream too, since the client side is complete there.
                    EXPECT_EQ(conn->state, CONNS_CONNECTED);
                }
                ASSERT_NE(conn, nullptr);
                switch (c.route) {
                    case ENDPOINT:
                        EXPECT_EQ(on_endpoint, 1u);
                        EXPECT_EQ(on_bypass, 0u);
                        break;
                    case BYPASS:
                        EXPECT_EQ(on_bypass, 1u);
                        EXPECT_EQ(on_endpoint, 0u);
                        break;
                    // The absence of opens shows that nothing has left for the network yet; the
                    // record must point at the Tunnel's own fake upstream.
                    case FAKE:
                        EXPECT_EQ(on_endpoint + on_bypass, 0u);
                        EXPECT_TRUE(conn->has(VCF_ON_FAKE));
                        EXPECT_EQ(conn->upstream.lock(), rig.tunnel.fake_upstream());
                        break;
                    // Reached with the recording listener only. That one reports no close, so the
                    // rejected record is still there to look at.
                    case REFUSED:
                        EXPECT_EQ(on_endpoint + on_bypass, 0u);
                        ASSERT_FALSE(listener->of("answer").empty());
                        EXPECT_EQ(listener->of("answer").back().value, c.refusal);
                        EXPECT_EQ(conn->state, CONNS_REJECTED);
                        break;
                }
                if (c.route != REFUSED && !socks) {
                    EXPECT_EQ(listener->of("answer").back().value, CCR_PASS);
                }
                // Port 22 is not scannable, so the address being a suspect must neither mark the
                // connection nor make it wait.
                if (std::holds_alternative<SocketAddress>(c.dst) && std::get<SocketAddress>(c.dst).port() == 22) {
                    EXPECT_FALSE(conn->has(VCF_SUSPECT));
                    EXPECT_TRUE(conn->has(VCF_DOMAIN_LOOKUP)) << "its first data is still looked at";
                }
                if (std::holds_alternative<SocketAddress>(c.dst) && std::get<SocketAddress>(c.dst).port() == 53) {
                    EXPECT_TRUE(rig.events.infos.empty()) << "no connection info for port 53";
                    EXPECT_FALSE(conn->has(VCF_DOMAIN_LOOKUP));
                }
                // The name went in as text and comes out as an address, so routing saw a numeric
                // destination. Unlike the plain loopback row, the application was asked first.
                if (const auto* name = std::get_if<NamePort>(&c.dst); name != nullptr && name->first == "127.0.0.1") {
                    EXPECT_TRUE(std::holds_alternative<SocketAddress>(conn->addr.dst));
                }
            });
            // Closed only after the checks, because an earlier close could take away the record
            // they examine.
            if (fd >= 0) {
                ::close(fd);
            }
            rig.loop.run([&] {
                if (socks) {
                    // The listener is shut down on the loop before the client drops it; the test's
                    // own reference, which goes at the end of the case, then frees a stopped
                    // object.
                    socks_listener->deinit();
                    rig.client.client_listener.reset();
                }
            });
        }
}

// Echo requests take their route from the same exclusions as connections, and stay on record until
// their reply has come.
TEST(TunnelRouting, IcmpEchoRequestsAndReplies) {
    Recorded r;
    r.rig.loop.run([&] { r.rig.client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "192.0.2.99"); });
    // The Tunnel writes its verdict into the event, so the result is read after emit returns: 0
    // for accepted, -1 for refused.
    auto request = [&](const char* peer, uint16_t seqno) {
        IcmpEchoRequestEvent event{{SocketAddress(peer, 0), 7, seqno, 64, 56}, 0};
        r.listener->emit(CLIENT_EVENT_ICMP_ECHO_REQUEST, &event);
        return event.result;
    };
    r.rig.run([&] {
        r.rig.client.connected = false;
        EXPECT_EQ(request("192.0.2.1", 1), -1) << "not connected";
        r.rig.client.connected = true;
        EXPECT_EQ(request("192.0.2.1", 2), 0);
        EXPECT_EQ(request("192.0.2.1", 2), -1) << "the same request is in progress";
        EXPECT_EQ(request("192.0.2.99", 3), 0);
        EXPECT_EQ(r.endpoint->count("icmp"), 1u) << "the default route in general mode";
        EXPECT_EQ(r.bypass->count("icmp"), 1u) << "a matched address bypasses";
        // The reply carries the peer, the 7 and the sequence number of the accepted request, which
        // is how it is matched. The first match uses the request up, so the same reply sent again
        // finds nothing.
        IcmpEchoReply reply{SocketAddress("192.0.2.1", 0), 7, 2, 0, 0};
        r.endpoint->emit(SERVER_EVENT_ECHO_REPLY, &reply);
        ASSERT_EQ(r.listener->replies.size(), 1u);
        EXPECT_EQ(r.listener->replies[0].seqno, 2);
        r.endpoint->emit(SERVER_EVENT_ECHO_REPLY, &reply);
        EXPECT_EQ(r.listener->replies.size(), 1u) << "a reply matching nothing is dropped";
    });
}

// Shows the three ways to reset in turn, each acting on what the one before has left.
TEST(TunnelTable, ResetsByUidListenerAndId) {
    Recorded r;
    r.rig.rule = [](uint64_t) { return std::nullopt; };  // the test answers
    r.rig.run([&] {
        for (uint64_t id : {1, 2, 3}) {
            r.listener->announce(id, SocketAddress("192.0.2.1", 443));
        }
    });
    r.rig.run([&] {
        for (uint64_t id : {1, 2, 3}) {
            // Connection 3 belongs to uid 42, and 1 and 2 to uid 7. Finalising has not answered
            // any of them yet, so the first answer seen below comes from the reset.
            VpnConnectRequestResult answer{id, VPN_CA_DEFAULT, "app", id == 3 ? 42 : 7};
            r.rig.tunnel.finalize_connect_action(answer);
        }
        r.rig.tunnel.reset_connections(42);
        EXPECT_EQ(r.listener->of("answer"), (std::vector<Call>{{"answer", 3, CCR_REJECT}}));
        r.rig.tunnel.reset_connection(1);
        EXPECT_EQ(r.listener->of("answer").back(), (Call{"answer", 1, CCR_REJECT}));
        r.rig.tunnel.reset_connection(99);  // unknown: only logged
        // This overload takes a listener, not a uid. At this point 3 and 1 are already rejected
        // and only 2 waits, which makes one more answer (three in all) and two closes.
        r.rig.tunnel.reset_connections(r.listener.get());
        // Every record of the listener: the waiting one is answered, the refused ones closed.
        EXPECT_EQ(r.listener->of("answer").size(), 3u);
        EXPECT_EQ(r.listener->of("answer").back(), (Call{"answer", 2, CCR_REJECT}));
        EXPECT_EQ(r.listener->of("close").size(), 2u);
        EXPECT_EQ(r.conn(2)->state, CONNS_REJECTED);
    });
}

TEST(TunnelRouting, ExclusionPreResolutionStartsAtMostFiftyQueries) {
    TunnelRig rig;
    auto resolver = std::make_shared<RecordingResolver>();
    std::string exclusions;
    // 120 names, well over the 50 queries expected.
    for (int i = 0; i < 120; ++i) {
        exclusions += "name" + std::to_string(i) + ".test\n";
    }
    rig.loop.run([&] {
        rig.client.domain_filter.update_exclusions(VPN_MODE_GENERAL, exclusions);
        rig.client.exclusions_preresolve_enabled = true;
        // Zero does not switch the queries off here: 50 are still asked.
        rig.client.exclusions_preresolve_max_queries = 0;
        TunnelDnsMakers makers;
        // The maker gets its state through arg, which points at the local shared pointer. The cast
        // must name exactly that type, and the variable must still exist when init runs.
        makers.make_resolver = [](void* arg) -> std::shared_ptr<VpnDnsResolver> {
            return *static_cast<std::shared_ptr<RecordingResolver>*>(arg);
        };
        makers.arg = &resolver;
        ASSERT_TRUE(rig.init(makers));
        rig.tunnel.on_exclusions_updated();
        EXPECT_TRUE(resolver->asked.empty()) << "no endpoint upstream yet";
        rig.attach_endpoint(std::make_shared<RecordingUpstream>(1));
        rig.tunnel.on_exclusions_updated();
        ASSERT_EQ(resolver->asked.size(), 50u);
        for (const auto& a : resolver->asked) {
            // Background queries have no handler, so nobody waits for their results. Both address
            // types are asked for each name.
            EXPECT_EQ(a.queue, VDRQ_BACKGROUND);
            EXPECT_EQ(a.types, VDR_RECORD_A | VDR_RECORD_AAAA);
            EXPECT_EQ(a.handler.func, nullptr);
        }
        ASSERT_EQ(resolver->cancelled_queues.size(), 2u);
        // The set names the background queue alone, so foreground lookups, which connections wait
        // for, are left running.
        EXPECT_EQ(resolver->cancelled_queues[1], std::set<VpnDnsResolverQueue>{VDRQ_BACKGROUND});
    });
}

// The bypass needs an address, so a name forced onto it is resolved first while the record waits
// in CONNS_WAITING_RESOLVE.
TEST(TunnelRouting, HostNameResolvedFirstForAForcedBypass) {
    TunnelRig rig;
    auto resolver = std::make_shared<RecordingResolver>();
    auto listener = std::make_shared<RecordingListener>();
    std::shared_ptr<RecordingBypass> bypass;
    rig.rule = [](uint64_t) { return std::optional<VpnConnectAction>{VPN_CA_FORCE_BYPASS}; };
    rig.loop.run([&] {
        TunnelDnsMakers makers;
        makers.make_resolver = [](void* arg) -> std::shared_ptr<VpnDnsResolver> {
            return *static_cast<std::shared_ptr<RecordingResolver>*>(arg);
        };
        makers.arg = &resolver;
        ASSERT_TRUE(rig.init(makers));
        rig.attach_endpoint(std::make_shared<RecordingUpstream>(1))->open_session();
        bypass = rig.attach_bypass(std::make_shared<RecordingBypass>(2));
        // Only IPv4 is available on either upstream, which rules out the first address of the
        // answer below.
        bypass->set_ip_availability(IPV4_AVAILABLE);
        rig.client.endpoint_upstream->set_ip_availability(IPV4_AVAILABLE);
        bypass->open_session();
        rig.attach_listener(listener);
    });
    rig.run([&] { listener->announce(3, NamePort{"some.test", 8080}); });
    rig.run([&] {
        ASSERT_EQ(resolver->asked.size(), 1u);
        EXPECT_EQ(resolver->asked[0].queue, VDRQ_FOREGROUND);
        EXPECT_EQ(rig.tunnel.find_client(3)->state, CONNS_WAITING_RESOLVE);
        VpnDnsResolveResult result =
            std::vector<SocketAddress>{SocketAddress("2001:db8::5", 0), SocketAddress("198.51.100.5", 0)};
        // The test plays the resolver and calls the stored handler itself, on the loop and with
        // the id of the query.
        resolver->asked[0].handler.func(resolver->asked[0].handler.arg, resolver->asked[0].id, result);
        ASSERT_EQ(bypass->opened.size(), 1u);
        EXPECT_EQ(std::get<SocketAddress>(bypass->opened[0].dst), SocketAddress("198.51.100.5", 8080));
    });
}

// A ClientHello naming the server, as BoringSSL sends it.
std::string client_hello(const char* name) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    // The object must know that it is a client before it can produce a hello; no socket is
    // attached to it here.
    SSL_set_connect_state(ssl.get());
    SSL_set_tlsext_host_name(ssl.get(), name);
    Bytes hello = client_hello_of(ssl.get());
    return std::string(hello.begin(), hello.end());
}

// Three flows show the outcomes for a datagram without a QUIC Initial: refused on 443, passed on
// to another port, and dropped while the flow lives on.
TEST(TunnelLookup, UdpDatagramsWithoutQuicInitial) {
    DomainLookupCache<> cache{16, std::chrono::seconds(60)};
    Recorded r;
    r.rig.loop.run([&] { r.rig.tunnel.set_domain_lookup_cache(&cache); });
    r.connect(1, SocketAddress("192.0.2.1", 443), IPPROTO_UDP);
    r.connect(2, SocketAddress("192.0.2.1", 8443), IPPROTO_UDP);
    r.connect(3, SocketAddress("192.0.2.1", 443), IPPROTO_UDP);
    // A long header of type 0-RTT, version 1, an 8-byte destination id.
    std::string zero_rtt{"\xd0\x00\x00\x00\x01\x08", 6};
    // After the destination id come an empty source id, a two-byte length field of 32 and 32 bytes
    // of payload, which makes 49 bytes with the header.
    zero_rtt += std::string(8, '\x11') + std::string(1, '\0') + std::string("\x40\x20", 2) + std::string(32, 'z');
    r.rig.run([&] {
        // The datagram counts as taken even though the flow is refused, so the listener does not
        // offer it again.
        EXPECT_EQ(r.listener->read(1, "not quic"), 8);
        EXPECT_EQ(r.listener->of("unreachable"), (std::vector<Call>{{"unreachable", 1, 0}}))
            << "port 443 without a cached result: refused as unreachable";
        EXPECT_EQ(r.conn(1), nullptr);

        uint64_t sid = r.conn(2)->server_id;
        EXPECT_EQ(r.listener->read(2, "not quic"), 8);
        EXPECT_EQ(r.endpoint->sent[sid], "not quic") << "port 8443: passed on";
        // The lookup is over for this flow, so its later datagrams go on without being examined.
        EXPECT_FALSE(r.conn(2)->has(VCF_DOMAIN_LOOKUP));

        uint64_t sid3 = r.conn(3)->server_id;
        // Dropped, yet reported as taken in full. The flow keeps its lookup mark, because an
        // Initial with the name may still follow.
        EXPECT_EQ(r.listener->read(3, zero_rtt), int(zero_rtt.size()));
        EXPECT_TRUE(r.endpoint->sent[sid3].empty()) << "0-RTT dropped";
        ASSERT_NE(r.conn(3), nullptr) << "the flow stays";
        EXPECT_TRUE(r.conn(3)->has(VCF_DOMAIN_LOOKUP));
        // A cached result for the pair settles the lookup.
        {
            // The lock lives in a block of its own. The read below makes the Tunnel consult the
            // same cache, and holding the mutex until then could block the loop on itself.
            std::scoped_lock lock(cache.mtx);
            cache.value.put(r.conn(3)->addr, {DES_FOUND, "cached.test"});
        }
        // Flow 1 was refused for such a datagram on the same port; the cached result is what makes
        // the difference.
        EXPECT_EQ(r.listener->read(3, "short header"), 12);
        EXPECT_EQ(r.endpoint->sent[sid3], "short header");
        EXPECT_EQ(r.conn(3)->lookup_result.domain, "cached.test");
    });
}

// Early acknowledgement: a connection to an address waits on the fake upstream until
// its ClientHello tells where it goes.
struct Migrating : Recorded {
    // The exclusions and the flag are set before the connection is announced, because the route is
    // chosen at that moment.
    explicit Migrating(const char* exclusions) {
        rig.loop.run([&] {
            rig.client.domain_filter.update_exclusions(VPN_MODE_GENERAL, exclusions);
            rig.client.exclusions_tcp_early_ack_enabled = true;
        });
        connect(1, SocketAddress("192.0.2.9", 443));
        // The client is already connected here although no real upstream has been asked for
        // anything.
        rig.loop.run([&] {
            EXPECT_TRUE(conn(1)->has(VCF_ON_FAKE));
            EXPECT_EQ(conn(1)->state, CONNS_CONNECTED);
        });
    }
};

// Sends the hello in two reads. The first is held, and the second completes the name and starts
// the move to the upstream that the name calls for.
TEST(TunnelLookup, ClientHelloMigratesFromTheFakeUpstream) {
    struct Case {
        const char* sni;
        bool to_bypass;
    } cases[] = {{"excluded.test", true}, {"www.other.test", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sni);
        Migrating m("excluded.test");
        std::string hello = client_hello(c.sni);
        // Forty bytes end inside the hello, so the name cannot be decided from the first read
        // alone.
        std::string first = hello.substr(0, 40);
        std::string rest = hello.substr(40);
        m.rig.run([&] {
            EXPECT_EQ(m.listener->read(1, first), int(first.size())) << "held while the hello is incomplete";
            // Zero means that the listener keeps the packet, and reads are turned off. The
            // listener must offer the same bytes again once the connection has moved.
            EXPECT_EQ(m.listener->read(1, rest), 0) << "a TCP migration leaves the packet with the listener";
            EXPECT_EQ(m.listener->of("read").back(), (Call{"read", 1, 0}));
            EXPECT_EQ(m.conn(1)->state, CONNS_CONNECTED_MIGRATING);
        });
        m.rig.settle();
        auto& opened = c.to_bypass ? m.bypass->opened : m.endpoint->opened;
        auto& sent = c.to_bypass ? m.bypass->sent : m.endpoint->sent;
        m.rig.run([&] {
            // Looked up again after the move: the record is now tied to another server id, under
            // which the new upstream files its data.
            VpnConnection* now = m.conn(1);
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(now->state, CONNS_CONNECTED);
            EXPECT_FALSE(now->has(VCF_ON_FAKE));
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(sent[now->server_id], first) << "the held part went there first";
            // The second part is offered again, as a real listener would do. Had the Tunnel kept a
            // copy of it, the total below would hold those bytes twice.
            EXPECT_EQ(m.listener->read(1, rest), int(rest.size()));
            EXPECT_EQ(sent[now->server_id], hello);
            EXPECT_EQ(m.rig.tunnel.server_side_count(), 1u) << "the fake side is gone";
            EXPECT_EQ(m.rig.tunnel.client_side_count(), 1u);
        });
    }
}

// The new side fails before it has taken over, so both the old record and the half-made new one
// have to go.
TEST(TunnelLookup, FailedMigrationLeavesNoRecord) {
    Migrating m("excluded.test");
    // The bypass leaves the open unanswered, which gives the test time to fail it.
    m.rig.loop.run([&] { m.bypass->answer_open = false; });
    std::string hello = client_hello("excluded.test");
    m.rig.run([&] {
        EXPECT_EQ(m.listener->read(1, hello), 0);
        ASSERT_EQ(m.bypass->opened.size(), 1u);
        // The new side's id is taken from the bypass's own log of calls, as the migration opened
        // it there.
        uint64_t new_sid = m.bypass->calls.back().id;
        ServerError error{new_sid, {ECONNREFUSED, "refused"}};
        m.bypass->emit(SERVER_EVENT_ERROR, &error);
    });
    m.rig.settle();
    m.rig.run([&] {
        // The old side's close closed the client; the listener reports it gone.
        ASSERT_FALSE(m.listener->of("close").empty());
        ClientConnectionClosedEvent closed{1, 0, nullptr};
        m.listener->emit(CLIENT_EVENT_CONNECTION_CLOSED, &closed);
    });
    m.rig.settle();
    m.rig.loop.run([&] {
        EXPECT_EQ(m.rig.tunnel.client_side_count(), 0u);
        EXPECT_EQ(m.rig.tunnel.server_side_count(), 0u);
    });
}

// A ClientHello without a name and the first flight a TLS 1.2 server answers it with.
std::pair<std::string, Bytes> tls12_flight(const std::string& cn) {
    testsupport::TempDir dir("tunnel-flight");
    write_pem(make_cert(cn), dir.path());
    OpensslServer server(dir.path(), {"-tls1_2"});
    EXPECT_TRUE(server.ready()) << server.err();
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    // The server accepts TLS 1.2 only; with the same limit on the client, the certificate comes
    // back readable.
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_connect_state(ssl.get());
    Bytes hello = client_hello_of(ssl.get());
    int fd = connect_loopback(server.port());
    // The first object has already produced its hello, so a second one from the same context makes
    // the real handshake. Their random bytes differ, but neither hello names a server, which is
    // all the caller needs.
    bssl::UniquePtr<SSL> again(SSL_new(ctx.get()));
    SSL_set_connect_state(again.get());
    Bytes flight;
    handshake_over_socket(again.get(), fd, &flight);
    ::close(fd);
    return {std::string(hello.begin(), hello.end()), flight};
}

// The hello has no name and the address matches nothing, so the connection opens on the endpoint.
// Only the certificate in the server's answer shows that it should have been bypassed.
TEST(TunnelLookup, MatchedDomainInServerDataClosesTheClientGracefully) {
    VARDA_REQUIRE_PROGRAM("openssl");
    const auto handshake = tls12_flight("cert.test");
    const std::string& hello = handshake.first;
    const Bytes& flight = handshake.second;
    // Guards the test itself: an empty or cut-off flight would hold no certificate to find.
    ASSERT_GT(flight.size(), 100u);
    Recorded r;
    r.rig.loop.run([&] { r.rig.client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "cert.test"); });
    r.connect(1, SocketAddress("192.0.2.3", 8443));
    r.rig.run([&] {
        EXPECT_EQ(r.listener->read(1, hello), int(hello.size()));
        uint64_t sid = r.conn(1)->server_id;
        ServerReadEvent read{sid, flight.data(), flight.size(), 0};
        r.endpoint->emit(SERVER_EVENT_READ, &read);
        EXPECT_TRUE(r.listener->received[1].empty()) << "nothing delivered";
        // The client gets an orderly close and none of the server's bytes.
        EXPECT_EQ(r.listener->of("close").back(), (Call{"close", 1, 1})) << "graceful";
    });
}

// A send that takes nothing stops the reads, and the upstream's notice of room starts them again.
// Held packets must leave before anything newer.
TEST(TunnelFlow, CreditLoopAndHeldPacketsFirst) {
    Recorded r;
    r.connect(1, SocketAddress("192.0.2.1", 22));  // port not scannable: no fake, lookup in passing
    r.rig.run([&] {
        ASSERT_EQ(r.conn(1)->state, CONNS_CONNECTED);
        uint64_t sid = r.conn(1)->server_id;
        r.endpoint->send_room = 0;
        // Nothing is taken, so the bytes stay with the listener. It does not offer them again
        // here, which is why they are missing from what the endpoint has received at the end.
        EXPECT_EQ(r.listener->read(1, "SSH-2.0-x\r\n"), 0);
        EXPECT_EQ(r.listener->of("read").back(), (Call{"read", 1, 0})) << "a send that takes 0 turns reads off";
        r.endpoint->send_room = 1000;
        // The event reports 0 bytes sent, yet it still counts as a sign that there is room.
        ServerDataSentEvent sent{sid, 0};
        r.endpoint->emit(SERVER_EVENT_DATA_SENT, &sent);
        EXPECT_EQ(r.listener->of("read").back(), (Call{"read", 1, 1})) << "room again: reads on";
        // Held data goes first; new data waits while any is held.
        r.conn(1)->pending_packets.push_back({'a', 'b'});
        r.endpoint->send_room = 0;
        // With no room "ab" cannot leave, so "cd" is refused as a whole. Once there is room, the
        // next read first sends "ab" and then takes "cd".
        EXPECT_EQ(r.listener->read(1, "cd"), 0);
        r.endpoint->send_room = 1000;
        EXPECT_EQ(r.listener->read(1, "cd"), 2);
        EXPECT_EQ(r.endpoint->sent[sid], "abcd") << "nothing of the refused read was taken";
    });
}

// The client side's send may close the server side or the whole record: the bytes are then
// counted only on a record still found under the server id (ASan sees a destroyed one).
TEST(TunnelFlow, ServerDataCountedOnlyOnTheRecordLeftAfterTheSend) {
    struct Case {
        const char* name;
        bool close_server;
        bool close_client;
        // The record's count after the send: the 4 bytes of "data", or 0 when the server id no
        // longer leads to the record.
        uint64_t download;
    } cases[] = {
        {"nothing happens", false, false, 4},
        {"the server side closes", true, false, 0},
        {"the server side closes, then the client side", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r;
        r.connect(1, SocketAddress("192.0.2.1", 22));
        r.rig.run([&] {
            ASSERT_EQ(r.conn(1)->state, CONNS_CONNECTED);
            uint64_t sid = r.conn(1)->server_id;
            // Called from inside the listener's send, so the closes happen while the Tunnel is
            // still handling the server's read event.
            r.listener->during_send = [&](uint64_t id) {
                if (c.close_server) {
                    r.endpoint->emit(SERVER_EVENT_CONNECTION_CLOSED, &sid);
                }
                if (c.close_client) {
                    r.listener->emit(CLIENT_EVENT_CONNECTION_CLOSED, &id);
                }
            };
            std::string data = "data";
            ServerReadEvent read{sid, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0};
            r.endpoint->emit(SERVER_EVENT_READ, &read);
            // The client has taken the bytes in every case, so the full size is reported even
            // where the record is gone.
            EXPECT_EQ(read.result, int(data.size()));
            EXPECT_EQ(r.listener->received[1], data);
            if (c.close_client) {
                EXPECT_EQ(r.conn(1), nullptr);
            } else {
                ASSERT_NE(r.conn(1), nullptr);
                EXPECT_EQ(r.conn(1)->download, c.download);
            }
            // The hook refers to sid, which ends with this lambda, so it must not stay installed.
            r.listener->during_send = nullptr;
        });
    }
}

// A lookup may hold three packets. The fourth ends the wait, and all of them go out although no
// name was found.
TEST(TunnelFlow, FourWaitingPacketsThreeHeldThenAllSentInOrder) {
    Recorded r;
    r.connect(1, SocketAddress("192.0.2.1", 8443));
    // A TLS record header announcing more than is sent keeps the extractor waiting.
    std::string header{"\x16\x03\x01\x10\x00", 5};
    // The pieces have 8, 7, 5 and 9 bytes, 29 in all, far short of the 0x1000 (4096) that the
    // record header announces.
    std::string pieces[] = {header + std::string(3, '\x01'), std::string(7, '\x02'), std::string(5, '\x03'),
                            std::string(9, '\x04')};
    r.rig.run([&] {
        uint64_t sid = r.conn(1)->server_id;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(r.listener->read(1, pieces[i]), int(pieces[i].size()));
            EXPECT_TRUE(r.endpoint->sent[sid].empty());
        }
        EXPECT_EQ(r.conn(1)->pending_packets.size(), 3u);
        EXPECT_EQ(r.listener->read(1, pieces[3]), int(pieces[3].size()));
        // Compares the list of sends, not the joined bytes, so the packets must keep their borders
        // as well as their order.
        std::vector<std::string> expected(std::begin(pieces), std::end(pieces));
        EXPECT_EQ(r.endpoint->packets[sid], expected);
    });
}

TEST(TunnelFlow, HealthCheckOncePerIoTimeoutOfTrafficAndAtOnceAfterWake) {
    Recorded r;
    // With a timeout of an hour no second check can fall due during the test. It is set before the
    // connection brings the first traffic.
    r.rig.loop.run([&] { r.rig.client.upstream_config.timeout = std::chrono::hours(1); });
    r.connect(1, SocketAddress("192.0.2.1", 22));
    r.rig.run([&] {
        int before = r.endpoint->health_checks;
        EXPECT_GE(before, 1) << "the first traffic checks";
        for (int i = 0; i < 5; ++i) {
            r.listener->read(1, "data");
        }
        EXPECT_EQ(r.endpoint->health_checks, before);
        // Sleep cancels the endpoint's check and starts no new one, and the read that follows
        // while asleep does not start one either.
        r.rig.tunnel.handle_sleep();
        EXPECT_EQ(r.endpoint->health_check_cancels, 1);
        r.listener->read(1, "data");
        EXPECT_EQ(r.endpoint->health_checks, before);
        // Waking asks for a check at once, without waiting for traffic or for the hour to pass.
        r.rig.tunnel.handle_wake();
        EXPECT_EQ(r.endpoint->health_checks, before + 1);
    });
}

TEST(TunnelFlow, HalfCloseSendsHeldPacketsThenShutsTheServerSide) {
    Recorded r;
    r.connect(1, SocketAddress("192.0.2.1", 22));
    r.rig.run([&] {
        uint64_t sid = r.conn(1)->server_id;
        // A packet is planted as held: shutting the server side before sending it would lose the
        // client's last bytes.
        r.conn(1)->pending_packets.push_back({'x'});
        uint64_t id = 1;
        r.listener->emit(CLIENT_EVENT_READ_SHUTDOWN, &id);
        ASSERT_EQ(r.endpoint->calls.size() >= 2, true);
        EXPECT_EQ(r.endpoint->sent[sid], "x");
        EXPECT_EQ(r.endpoint->count("shutdown"), 1u);
        // The way back stays open; the server's close closes the client gracefully.
        std::string answer = "bye";
        // The client can still receive after its own end of stream, so data from the server must
        // pass as usual.
        ServerReadEvent read{sid, reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), 0};
        r.endpoint->emit(SERVER_EVENT_READ, &read);
        EXPECT_EQ(read.result, 3);
        EXPECT_EQ(r.listener->received[1], "bye");
        // The value 1 marks an orderly close, in contrast to the 0 given when the endpoint session
        // is lost.
        r.endpoint->emit(SERVER_EVENT_CONNECTION_CLOSED, &sid);
        EXPECT_EQ(r.listener->of("close").back(), (Call{"close", 1, 1}));
    });
}

}  // namespace
}  // namespace hc::test
