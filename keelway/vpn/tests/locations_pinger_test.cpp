// The locations pinger against loopback listeners, the test endpoint and socat relays:
// which endpoint is chosen (list order, fastest, IPv6 first), how duplicate answers for
// one address are merged, that only the reported connection stays open, and the order
// of the reports.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelway/common/net_utils.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/vpn/locations_pinger.h"
#include "log_capture.h"
#include "net_test_support.h"
#include "ping_test_peers.h"
#include "test_endpoint.h"
#include "test_support.h"

namespace hc::test {
namespace {

using namespace std::chrono_literals;

// Runs the locations pinger on a loop thread and compares what it hands to its callback with what
// the local peers should lead to; the merge rule for duplicates is also called directly with fixed
// numbers. A Rig starts the pinger on the loop, copies each result into a Report under a mutex and
// counts the null record that ends the run. The test thread blocks in wait_done until that null is
// counted and gets a copy of the reports. The rig owns the connections in them, so the copied
// pointers are valid only until the rig releases them.
struct Report {
    std::string location_id;
    int32_t ms = -1;
    std::optional<SocketAddress> endpoint;
    std::optional<SocketAddress> relay;
    bool quic = false;
    // Owned by the rig until release_connections. The quic flag has to travel with it, because the
    // release call needs it to tell which kind of connection the pointer is.
    void* connection = nullptr;
};

struct Rig : PingLoop {
    // The pinger holds this rig as its callback argument, so it is destroyed while the mutex and
    // the reports still exist. Both steps run on the loop, which belongs to the base class and so
    // outlives the members here.
    ~Rig() {
        loop.run([&] {
            locations_pinger_destroy(pinger);
            release_connections();
        });
    }
    // Call it on the loop. Each pointer is swapped for null as it is released, so the destructor
    // can run this again after a test has already called it without releasing a connection twice.
    void release_connections() {
        for (Report& r : reports) {
            ping_connection_release(std::exchange(r.connection, nullptr), r.quic);
        }
    }

    // Copies the id and the addresses out of the result, so a Report doesn't depend on how long
    // the result's pointers stay valid. The connection is taken over as it is, not copied.
    static void on_result(void* arg, const LocationsPingerResult* result) {
        auto* self = static_cast<Rig*>(arg);
        std::scoped_lock lock(self->mutex);
        if (result == nullptr) {
            self->nulls++;
            return;
        }
        Report r;
        // A std::string must not be built from a null pointer, so a missing id becomes an empty
        // one.
        r.location_id = result->location_id != nullptr ? result->location_id : "";
        r.ms = result->ms;
        if (result->endpoint != nullptr) {
            r.endpoint = SocketAddress(reinterpret_cast<const sockaddr*>(&result->endpoint->address));
        }
        if (result->relay != nullptr) {
            r.relay = SocketAddress(reinterpret_cast<const sockaddr*>(&result->relay->address));
        }
        r.quic = result->quic;
        r.connection = result->connection;
        self->reports.push_back(r);
    }

    void start(const LocationsPingerSettings& settings) {
        // The lambda refers to the caller's settings, which works because run returns only after
        // the lambda has finished. Assigning the pinger on the loop keeps it on the thread that
        // later destroys it.
        loop.run([&] { pinger = locations_pinger_start(&settings, &Rig::on_result, this, loop.get(), network); });
    }
    // Every report once the null record came.
    std::vector<Report> wait_done() {
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. After a timeout the failure is recorded and the caller gets the reports
        // that came so far.
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                // Locked anew for each poll, so the callback can add reports between polls.
                std::scoped_lock lock(mutex);
                return nulls > 0;
            },
            30s));
        std::scoped_lock lock(mutex);
        return reports;
    }

    LocationsPinger* pinger = nullptr;
    std::mutex mutex;
    std::vector<Report> reports;
    size_t nulls = 0;
};

// Settings for one location, pinged in the given rounds of 3 s.
LocationsPingerSettings one_location(const VpnLocation& location, uint32_t rounds = 1) {
    LocationsPingerSettings s;
    // Only the address is stored, so the location and its endpoint array must outlive the run; a
    // temporary would leave this pointer dangling.
    s.locations = &location;
    s.location_count = 1;
    s.rounds = rounds;
    s.timeout_ms = 3000;
    return s;
}

// The rows fit a handicap of 100 ms on QUIC and a strict comparison. An old QUIC answer of 80
// counts as 180, so TCP at 179 replaces it and TCP at 180 does not. A new QUIC answer of 0 counts
// as 100 and loses to TCP at 50. Between two answers of the same kind the handicap cancels out: 49
// replaces 50, and a tie keeps the old one.
TEST(LocationsPingerValues, DuplicateAnswerReplacesOnlyWhenFasterWithTheQuicPenalty) {
    struct Row {
        int32_t old_ms;
        bool old_quic;
        int32_t new_ms;
        bool new_quic;
        bool replaces;
    };
    for (Row row : {Row{50, false, 0, true, false}, Row{80, true, 179, false, true}, Row{80, true, 180, false, false},
                    Row{50, false, 49, false, true}, Row{50, false, 50, false, false}, Row{50, true, 49, true, true}}) {
        EXPECT_EQ(locations_pinger_result_replaces(row.old_ms, row.old_quic, row.new_ms, row.new_quic), row.replaces)
            << row.old_ms << (row.old_quic ? "q" : "t") << " vs " << row.new_ms << (row.new_quic ? "q" : "t");
    }
}

TEST(LocationsPinger, ListOrderWinsUnlessTunnelInterfacesChooseTheFastest) {
    // The pass with the flag off expects list order, so the test runs only where no tunnel
    // interface is up.
    if (!collect_tunnel_interface_indices().empty()) {
        GTEST_SKIP() << "tunnel interfaces are up in this namespace";
    }
    // A answers in about 250 ms (half of 500, TCP), B in about 150 ms: B's answer cuts
    // the round to 2 x 150 + 50 ms from then on, which still leaves A time to answer.
    Listener slow(true, 500ms);
    Listener fast(true, 300ms);
    SocketAddress a("127.0.0.1", slow.port());
    SocketAddress b("127.0.0.1", fast.port());
    // The slower endpoint comes first, so list order and speed disagree: a pass that applied the
    // wrong rule would report the other address.
    VpnEndpoint endpoints[] = {make_endpoint("a.test", a), make_endpoint("b.test", b)};
    VpnLocation location{"loc", endpoints, 2, nullptr, 0};
    for (bool tunnel_interfaces : {false, true}) {
        SCOPED_TRACE(tunnel_interfaces);
        Rig rig;
        LocationsPingerSettings s = one_location(location);
        s.use_tunnel_interfaces = tunnel_interfaces;
        rig.start(s);
        std::vector<Report> reports = rig.wait_done();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].location_id, "loc");
        ASSERT_TRUE(reports[0].endpoint.has_value());
        EXPECT_EQ(*reports[0].endpoint, tunnel_interfaces ? b : a);
        EXPECT_GE(reports[0].ms, 1);
    }
}

// IPv4 is both first in the list and faster here, so neither list order nor speed can explain the
// IPv6 address being reported; only the preference for the family can.
TEST(LocationsPinger, SlowIpv6BeatsFastIpv4) {
    // About 250 ms against 150 ms (see above for why both answer within the round).
    Listener v6(true, 500ms, AF_INET6);
    Listener v4(true, 300ms);
    SocketAddress a4("127.0.0.1", v4.port());
    SocketAddress a6("::1", v6.port());
    VpnEndpoint endpoints[] = {make_endpoint("v4.test", a4), make_endpoint("v6.test", a6)};
    VpnLocation location{"loc", endpoints, 2, nullptr, 0};
    Rig rig;
    LocationsPingerSettings s = one_location(location);
    rig.start(s);
    std::vector<Report> reports = rig.wait_done();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].endpoint.has_value());
    EXPECT_EQ(*reports[0].endpoint, a6);
}

TEST(LocationsPinger, DirectAndRelayAnswersForOneAddressReportTheRelayOfTheKeptConnection) {
    VARDA_REQUIRE_PROGRAM("socat");
    vpn::test::TestEndpointOptions o;
    o.username = "u";
    o.password = "p";
    RelayedEndpoint relayed(o);
    ASSERT_TRUE(relayed.start());
    vpn::test::TestEndpoint& endpoint = relayed.endpoint;
    VpnRelay settings_relay = make_relay(relayed.relay_address());
    VpnEndpoint endpoints[] = {make_endpoint("endpoint.test", endpoint.address())};
    VpnLocation location{"loc", endpoints, 1, nullptr, 0};
    // The direct and the relayed answer race, and either may be kept. The checks accept both
    // outcomes, and the repeats give each a chance to occur.
    for (int run = 0; run < 3; ++run) {
        // Created before the rig, so it captures the run from its start, and created anew in each
        // pass, so the warning count below starts at zero.
        LogCapture logs;
        Rig rig;
        LocationsPingerSettings s = one_location(location);
        s.keep_connections = true;
        s.relay = &settings_relay;
        rig.start(s);
        std::vector<Report> reports = rig.wait_done();
        ASSERT_EQ(reports.size(), 1u);
        ASSERT_NE(reports[0].connection, nullptr);
        // The peer is read from the socket itself, so the report is checked against where the
        // connection really leads: to the relay if one is reported, otherwise straight to the
        // endpoint.
        std::optional<SocketAddress> peer =
            utils::get_peer_address(tcp_socket_get_fd(static_cast<TcpSocket*>(reports[0].connection)));
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(*peer, reports[0].relay.value_or(endpoint.address()));
        size_t warnings = 0;
        for (const auto& [level, line] : logs.lines()) {
            warnings += line.find("Duplicate result for address") != std::string::npos;
        }
        // One warning shows that both routes answered and were merged. With none, only one answer
        // would have come and the peer check would say nothing about merging.
        EXPECT_EQ(warnings, 1u);
    }
}

TEST(LocationsPinger, OnlyTheReportedConnectionStaysOpen) {
    // Taken before the listeners and the rig exist, as the baseline for the leak check after the
    // inner block has destroyed them.
    size_t before = open_fd_count();
    {
        Listener l1(true, 10ms);
        Listener l2(true, 10ms);
        Listener l3(true, 10ms);
        VpnEndpoint endpoints[] = {make_endpoint("one.test", SocketAddress("127.0.0.1", l1.port())),
                                   make_endpoint("two.test", SocketAddress("127.0.0.1", l2.port())),
                                   make_endpoint("three.test", SocketAddress("127.0.0.1", l3.port()))};
        VpnLocation location{"loc", endpoints, 3, nullptr, 0};
        Rig rig;
        LocationsPingerSettings s = one_location(location, 2);
        s.keep_connections = true;
        rig.start(s);
        std::vector<Report> reports = rig.wait_done();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].connection, nullptr);
        // The chosen connection and the three listeners with one client each are all
        // the descriptors left of the run (besides the rig's own, counted once more).
        size_t with_connection = open_fd_count();
        rig.loop.run([&] { rig.release_connections(); });
        // Exactly one descriptor may disappear, that of the reported connection. The check polls,
        // since descriptors may close a little later than the call that releases them.
        EXPECT_TRUE(testsupport::wait_until([&] { return open_fd_count() == with_connection - 1; }));
    }
    // Fewer than before is accepted as well, because only descriptors left behind by the run
    // matter here.
    EXPECT_TRUE(testsupport::wait_until([&] { return open_fd_count() <= before; }));
}

TEST(LocationsPinger, ReportsPerLocationThenOneNull) {
    Listener talking(true);
    VpnEndpoint good[] = {make_endpoint("good.test", SocketAddress("127.0.0.1", talking.port()))};
    // Same live address as the good endpoint, so a failure can come only from the blank name, not
    // from the peer.
    VpnEndpoint unnamed[] = {make_endpoint("  ", SocketAddress("127.0.0.1", talking.port()))};
    VpnEndpoint refused[] = {make_endpoint("refused.test", SocketAddress("127.0.0.1", testsupport::free_port()))};
    VpnLocation locations[] = {
        {"first", good, 1, nullptr, 0}, {"unnamed", unnamed, 1, nullptr, 0}, {"refused", refused, 1, nullptr, 0}};
    {
        SCOPED_TRACE("three locations");
        Rig rig;
        LocationsPingerSettings s;
        s.locations = locations;
        s.location_count = 3;
        s.rounds = 1;
        s.timeout_ms = 3000;
        rig.start(s);
        std::vector<Report> reports = rig.wait_done();
        ASSERT_EQ(reports.size(), 3u);
        // Keyed by id because the order among locations is not checked. An id that was never
        // reported reads as 0 below, which fails both the check for at least 1 and the check for
        // -1.
        std::map<std::string, int32_t> ms;
        for (const Report& r : reports) {
            ms[r.location_id] = r.ms;
            EXPECT_EQ(r.endpoint.has_value(), r.ms >= 0);
        }
        EXPECT_GE(ms["first"], 1);
        EXPECT_EQ(ms["unnamed"], -1);
        EXPECT_EQ(ms["refused"], -1);
        // The null record comes once, after the last report.
        std::this_thread::sleep_for(50ms);
        // Declared after the rig, so it is released before the rig's destructor runs; a callback
        // waiting for the mutex would otherwise block the loop that the destructor needs.
        std::scoped_lock lock(rig.mutex);
        EXPECT_EQ(rig.nulls, 1u);
    }
    {
        SCOPED_TRACE("no locations");
        Rig rig;
        LocationsPingerSettings s;
        rig.start(s);
        // An empty run still has to send the null record; without it wait_done would fail after
        // its 30 s.
        EXPECT_TRUE(rig.wait_done().empty());
        std::scoped_lock lock(rig.mutex);
        EXPECT_EQ(rig.nulls, 1u);
    }
}

}  // namespace
}  // namespace hc::test
