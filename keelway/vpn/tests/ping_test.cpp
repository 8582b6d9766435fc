// The endpoint ping against real peers on loopback: the test endpoint (TLS over TCP and
// QUIC), plain TCP listeners that stay silent or talk, socat relays and ports nobody
// listens on; the reported values, fall-backs, relays and kept connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keelway/net/network_manager.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/vpn/ping.h"
#include "keelway/vpn/quic_connector.h"
#include "log_capture.h"
#include "net_test_support.h"
#include "ping_test_peers.h"
#include "test_endpoint.h"
#include "test_support.h"

namespace hc::test {
namespace {

using namespace std::chrono_literals;
using vpn::test::TestEndpoint;
using vpn::test::TestEndpointOptions;

// What the handler saw, copied out of the records.
struct Seen {
    PingStatus status = PING_OK;
    int32_t error = 0;
    std::string name;
    SocketAddress address;
    // Stays -1 for an attempt without an answer, which can't be mistaken for a time: the lowest
    // value reported for an answer is 1.
    int32_t ms = -1;
    bool through_relay = false;
    // Meaningful only with through_relay set; otherwise it keeps its default value.
    SocketAddress relay;
    bool quic = false;
    // Belongs to the entry in the rig's list: ~Rig releases it, so a test may compare the pointer
    // but must not release it or use it after the rig is gone.
    void* connection = nullptr;
};

// Runs one ping and gathers its records. The base brings up the loop and the network manager first
// and takes them down last, so the body of ~Rig can still use both. The handler appends to the
// list under the mutex, and the test thread waits in results() until the final record has set
// finished.
struct Rig : PingLoop {
    ~Rig() {
        loop.run([&] {
            // The pointer is null here when the start was refused or the final record already
            // destroyed the ping. Destroying the ping before walking the list means no later
            // record can add a connection that would be missed.
            ping_destroy(ping);
            for (Seen& s : seen) {
                // The QUIC flag goes along because the untyped pointer alone doesn't tell which
                // kind of connection it is. Copies handed out by results() share these pointers,
                // so releasing them here, from the one list that owns them, frees each once.
                ping_connection_release(s.connection, s.quic);
            }
        });
    }

    // Copies the record's fields, so the tests can read them after this call has returned. The
    // ping is destroyed before the lock is taken and finished is set, so a test that sees finished
    // also knows that the ping is gone.
    static void on_result(void* arg, PingResult* result) {
        auto* self = static_cast<Rig*>(arg);
        Seen s;
        s.status = result->status;
        // The final record is read for its status alone; its endpoint isn't touched.
        if (result->status != PING_FINISHED) {
            s.error = result->error;
            s.name = result->endpoint->name;
            s.address = SocketAddress(reinterpret_cast<const sockaddr*>(&result->endpoint->address));
            s.ms = result->ms;
            s.through_relay = result->relay != nullptr;
            if (result->relay != nullptr) {
                s.relay = SocketAddress(reinterpret_cast<const sockaddr*>(&result->relay->address));
            }
            s.quic = result->quic;
            s.connection = result->connection;
        } else {
            // The handler itself ends the ping. Exchanging the field for null first keeps ~Rig
            // from destroying the same ping a second time.
            ping_destroy(std::exchange(self->ping, nullptr));
        }
        std::scoped_lock lock(self->mutex);
        self->seen.push_back(s);
        // Once true it stays true, whatever record might follow.
        self->finished = self->finished || s.status == PING_FINISHED;
    }

    // Starts the ping on the loop; false when ping_start refused.
    bool start(PingSettings settings) {
        // A loop set by the caller is kept, while the network manager is always the rig's. The
        // settings came by value, so the caller's copy is unchanged.
        settings.event_loop = settings.event_loop != nullptr ? settings.event_loop : loop.get();
        settings.network_manager = network;
        bool started = false;
        loop.run([&] {
            // Starting on the loop thread stores the pointer before a later loop turn can deliver
            // the final record, whose handler needs it to destroy the ping.
            ping = ping_start(&settings, &Rig::on_result, this);
            started = ping != nullptr;
        });
        // Readable here because run() returns after the lambda is done.
        return started;
    }
    // The results without the final record; fails when PING_FINISHED does not come.
    std::vector<Seen> results(std::chrono::milliseconds timeout = 30s) {
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. After a timeout the records gathered so far are still returned.
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                std::scoped_lock lock(mutex);
                return finished;
            },
            timeout));
        std::scoped_lock lock(mutex);
        std::vector<Seen> out;
        for (const Seen& s : seen) {
            if (s.status != PING_FINISHED) {
                out.push_back(s);
            }
        }
        return out;
    }

    // Not covered by the mutex: it is set and cleared on the loop thread, in start(), the handler
    // and ~Rig.
    Ping* ping = nullptr;
    std::mutex mutex;
    std::vector<Seen> seen;
    bool finished = false;
};

TestEndpointOptions endpoint_options(bool http3) {
    TestEndpointOptions o;
    o.username = "ping-user";
    o.password = "ping-password";
    o.http3 = http3;
    return o;
}

// Settings that ping these endpoints; each case sets the rest.
template <size_t N>
PingSettings settings_for(const VpnEndpoint (&endpoints)[N]) {
    PingSettings s;
    // Only the pointer is stored, so the array must stay alive while the settings are in use. The
    // count comes from the array type and can't disagree with it.
    s.endpoints = endpoints;
    s.endpoint_count = N;
    return s;
}

TEST(PingValues, ReportedValueAndReducedRound) {
    struct Row {
        uint32_t best;
        int32_t reported;
    };
    // Zero maps to 1, so even an immediate answer reports a positive time. The mapping isn't a
    // fixed offset: 40 rises to 42 while 100 drops to 91.
    for (Row row : {Row{0, 1}, Row{1, 2}, Row{40, 42}, Row{100, 91}}) {
        EXPECT_EQ(ping_reported_ms(row.best), row.reported) << row.best;
    }
    // The rows follow twice the time plus 50, capped at 400: 0 gives 50, 174 gives 398, and 175 is
    // the first value to reach 400.
    struct Round {
        uint32_t t;
        uint32_t reduced;
    };
    // An 80 ms TLS handshake records 40 ms and re-arms the round to 130 ms.
    for (Round row :
         {Round{0, 50}, Round{40, 130}, Round{174, 398}, Round{175, 400}, Round{100000, 400}, Round{UINT32_MAX, 400}}) {
        // The UINT32_MAX row guards against overflow: doubling and adding 50 in 32 bits would wrap
        // to 48 instead of stopping at 400.
        EXPECT_EQ(ping_reduced_round_ms(row.t), row.reduced) << row.t;
    }
}

TEST(PingStart, RefusedSettingsAndEndpointsWithoutName) {
    Rig rig;
    SocketAddress address("127.0.0.1", 9);
    for (const char* name : {(const char*)nullptr, "", "   ", " \t "}) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        // The first endpoint is valid, so the refusal shows that one unusable name rejects the
        // whole list rather than being skipped.
        VpnEndpoint endpoints[] = {make_endpoint("good.test", address), make_endpoint(name, address)};
        PingSettings s = settings_for(endpoints);
        EXPECT_FALSE(rig.start(s));
    }
    // Calls ping_start directly, because Rig::start would fill in the loop and the network
    // manager. Each of the first three calls supplies what the one before lacked, so each refusal
    // has a different cause.
    rig.loop.run([&] {
        PingSettings s;
        EXPECT_EQ(ping_start(&s, &Rig::on_result, &rig), nullptr);  // no loop
        s.event_loop = rig.loop.get();
        EXPECT_EQ(ping_start(&s, nullptr, &rig), nullptr);          // no handler
        EXPECT_EQ(ping_start(&s, &Rig::on_result, &rig), nullptr);  // no network manager
        EXPECT_EQ(ping_start(nullptr, &Rig::on_result, &rig), nullptr);
        ping_destroy(nullptr);
    });
}

TEST(PingStart, NoEndpointsFinishOnTheNextLoopTurn) {
    Rig rig;
    // Starts as true so that the check below fails if the assertion inside the lambda returns
    // early and this is never assigned.
    bool finished_inside_start_call = true;
    rig.loop.run([&] {
        PingSettings s;
        s.event_loop = rig.loop.get();
        s.network_manager = rig.network;
        rig.ping = ping_start(&s, &Rig::on_result, &rig);
        ASSERT_NE(rig.ping, nullptr);
        // The lambda still occupies the loop thread, so a final record queued for a later turn
        // can't have arrived yet. Read after run() returned, the flag could already be true.
        std::scoped_lock lock(rig.mutex);
        finished_inside_start_call = rig.finished;
    });
    EXPECT_FALSE(finished_inside_start_call);
    EXPECT_TRUE(rig.results().empty());
}

TEST(Ping, TlsOverTcpAndQuicAgainstTheTestEndpoint) {
    TestEndpoint endpoint(endpoint_options(true));
    ASSERT_TRUE(endpoint.start());
    Rig rig;
    // Protocol 2 lets each endpoint's own field decide; 2 there makes a TCP and QUIC pair.
    VpnEndpoint endpoints[] = {make_endpoint("endpoint.test", endpoint.address(), 0),
                               make_endpoint("endpoint.test", endpoint.http3_address(), 1)};
    PingSettings s = settings_for(endpoints);
    s.id = "loc-1";
    s.protocol = PING_PROTOCOL_BOTH;
    s.rounds = 2;
    // Handshakes under sanitizers on a loaded machine can take seconds; the answers are what counts here.
    s.timeout_ms = 10000;
    s.keep_connections = true;
    ASSERT_TRUE(rig.start(s));
    std::vector<Seen> results = rig.results();
    // One record per attempt, not per round: two endpoints over two rounds still give two.
    ASSERT_EQ(results.size(), 2u);
    for (const Seen& r : results) {
        EXPECT_EQ(r.status, PING_OK);
        EXPECT_GE(r.ms, 1);
        EXPECT_FALSE(r.through_relay);
        EXPECT_NE(r.connection, nullptr);
    }
    // Either attempt may answer first.
    std::stable_sort(results.begin(), results.end(), [](const Seen& x, const Seen& y) { return !x.quic && y.quic; });
    EXPECT_FALSE(results[0].quic);
    EXPECT_EQ(results[0].address, endpoint.address());
    EXPECT_TRUE(results[1].quic);
    EXPECT_EQ(results[1].address, endpoint.http3_address());
}

TEST(Ping, SilentListenerTimesOutAndClosedPortIsASocketError) {
    Listener silent(false);
    uint16_t closed = testsupport::free_port();
    Rig rig;
    VpnEndpoint endpoints[] = {make_endpoint("silent.test", SocketAddress("127.0.0.1", silent.port())),
                               make_endpoint("closed.test", SocketAddress("127.0.0.1", closed))};
    PingSettings s = settings_for(endpoints);
    s.timeout_ms = 300;
    s.rounds = 1;
    // With connections kept, the null checks below show that a failed attempt hands none over,
    // rather than that none was asked for.
    s.keep_connections = true;
    ASSERT_TRUE(rig.start(s));
    std::vector<Seen> results = rig.results();
    ASSERT_EQ(results.size(), 2u);
    // Order of finishing: the refused connect is done in round 1 before the silent one.
    for (const Seen& r : results) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.ms, -1);
        EXPECT_EQ(r.connection, nullptr);
        if (r.name == "silent.test") {
            EXPECT_EQ(r.status, PING_TIMEDOUT);
        } else {
            EXPECT_EQ(r.status, PING_SOCKET_ERROR);
            EXPECT_EQ(r.error, ECONNREFUSED);
        }
    }
}

TEST(Ping, TcpTimeIsHalvedAndDefaultsGiveThreeRounds) {
    // The listener's first byte comes 300 ms after the accept: the TCP value is half of it.
    Listener talking(true, 300ms);
    LogCapture logs;
    LogLevel saved = Logger::get_default_level();
    // The counts below are taken from log lines, so the level has to be lowered before the ping
    // starts.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    Rig rig;
    VpnEndpoint endpoints[] = {make_endpoint("talking.test", SocketAddress("127.0.0.1", talking.port()))};
    PingSettings s = settings_for(endpoints);
    ASSERT_TRUE(rig.start(s));
    std::vector<Seen> results = rig.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, PING_OK);
    // The raw wait is at least 300 ms, so its half is at least 150. The upper bound leaves room
    // for a slow machine but still fails if the wait is reported without halving.
    EXPECT_GE(results[0].ms, ping_reported_ms(150));
    EXPECT_LT(results[0].ms, ping_reported_ms(299));
    size_t connecting = 0;
    size_t reduced = 0;
    for (const auto& [level, line] : logs.lines()) {
        connecting += line.find("talking.test") != std::string::npos && line.find("Connecting") != std::string::npos;
        if (size_t at = line.find("timeout reduced to "); at != std::string::npos) {
            reduced++;
            // 19 is the length of the text searched for, so the substring starts at the number,
            // and stoi stops at the first character after it.
            EXPECT_GE(std::stoi(line.substr(at + 19)), 350) << line;
        }
    }
    // Neither rounds nor timeout_ms was set, so three connects to the one endpoint show the
    // default number of rounds.
    EXPECT_EQ(connecting, 3u);
    EXPECT_EQ(reduced, 3u);  // one first answer per round, at least 2 x 150 + 50
    Logger::set_default_level(saved);
}

TEST(Ping, ZeroTimeoutMeansARoundOf3333Ms) {
    // A silent listener never answers, so the only round lasts its full default length
    // (a timer never fires early: the lower bound holds under any load).
    Listener silent(false);
    Rig rig;
    VpnEndpoint endpoints[] = {make_endpoint("silent.test", SocketAddress("127.0.0.1", silent.port()))};
    PingSettings s = settings_for(endpoints);
    s.rounds = 1;
    // Taken before the start, so the measured span includes the whole round and the lower bound
    // can't fail through late sampling.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.start(s));
    std::vector<Seen> results = rig.results();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, PING_TIMEDOUT);
    EXPECT_GE(elapsed.count(), int64_t(PING_DEFAULT_TIMEOUT_MS));
}

TEST(Ping, FailingQuicFallsBackToTcpUnlessPaired) {
    // Nobody answers UDP on the port; a TCP listener there talks.
    Listener talking(true);
    SocketAddress address("127.0.0.1", talking.port());
    {
        SCOPED_TRACE("QUIC only, one round: retried once over TCP");
        Rig rig;
        VpnEndpoint endpoints[] = {make_endpoint("quic.test", address)};
        PingSettings s = settings_for(endpoints);
        s.protocol = PING_PROTOCOL_QUIC;
        s.rounds = 1;
        s.timeout_ms = 1000;
        ASSERT_TRUE(rig.start(s));
        std::vector<Seen> results = rig.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status, PING_OK);
        // The success must come from the TCP retry, which runs although rounds is 1.
        EXPECT_FALSE(results[0].quic);
    }
    {
        SCOPED_TRACE("a TCP and QUIC pair: the QUIC attempt stays failed");
        Rig rig;
        VpnEndpoint endpoints[] = {make_endpoint("pair.test", address, 2)};
        PingSettings s = settings_for(endpoints);
        s.protocol = PING_PROTOCOL_BOTH;
        s.rounds = 1;
        s.timeout_ms = 1000;
        ASSERT_TRUE(rig.start(s));
        std::vector<Seen> results = rig.results();
        // One endpoint with protocol 2 gives two records. Had the QUIC attempt fallen back to TCP,
        // the counts below would be 0 failed and 2 answered instead of 1 and 1.
        ASSERT_EQ(results.size(), 2u);
        size_t quic_failed = 0;
        size_t tcp_ok = 0;
        for (const Seen& r : results) {
            quic_failed += r.quic && r.status != PING_OK;
            tcp_ok += !r.quic && r.status == PING_OK;
        }
        EXPECT_EQ(quic_failed, 1u);
        EXPECT_EQ(tcp_ok, 1u);
    }
}

TEST(Ping, FailedFirstRoundGoesThroughTheFirstRelayOncePerName) {
    VARDA_REQUIRE_PROGRAM("socat");
    RelayedEndpoint relayed(endpoint_options(false));
    ASSERT_TRUE(relayed.start());
    // Both direct addresses use this port with no listener, so both attempts are refused in the
    // single round and any success has to come through the relay.
    uint16_t closed = testsupport::free_port();
    SocketAddress closed_address("127.0.0.1", closed);
    SocketAddress relay_address = relayed.relay_address();
    // The first relay of the list is the one used; the second would refuse.
    VpnRelay relays[] = {make_relay(relay_address), make_relay(SocketAddress("127.0.0.1", testsupport::free_port()))};
    // The same name twice: only its first attempt goes through the relay.
    VpnEndpoint endpoints[] = {make_endpoint("endpoint.test", closed_address),
                               make_endpoint("endpoint.test", SocketAddress("127.0.0.2", closed))};
    Rig rig;
    PingSettings s = settings_for(endpoints);
    s.relays = relays;
    s.relay_count = 2;
    s.rounds = 1;
    s.timeout_ms = 2000;
    s.keep_connections = true;
    ASSERT_TRUE(rig.start(s));
    std::vector<Seen> results = rig.results();
    ASSERT_EQ(results.size(), 2u);
    size_t through = 0;
    for (const Seen& r : results) {
        if (r.through_relay) {
            through++;
            EXPECT_EQ(r.status, PING_OK);
            EXPECT_EQ(r.relay, relay_address);
            EXPECT_EQ(r.address, closed_address);
            EXPECT_NE(r.connection, nullptr);
        } else {
            EXPECT_EQ(r.status, PING_SOCKET_ERROR);
        }
    }
    EXPECT_EQ(through, 1u);
}

TEST(Ping, RelayTwinsStartAfterHalfASecond) {
    VARDA_REQUIRE_PROGRAM("socat");
    RelayedEndpoint relayed(endpoint_options(false));
    ASSERT_TRUE(relayed.start());
    // The direct address accepts and stays silent, so its attempt is still running at 500 ms.
    Listener silent(false);
    SocketAddress relay_address = relayed.relay_address();
    VpnRelay relays[] = {make_relay(relay_address)};
    VpnEndpoint endpoints[] = {make_endpoint("endpoint.test", SocketAddress("127.0.0.1", silent.port()))};
    Rig rig;
    PingSettings s = settings_for(endpoints);
    s.relays = relays;
    s.relay_count = 1;
    s.rounds = 1;
    // Ten times the half second, so the direct attempt can't time out before the relayed one has
    // started and had time to answer.
    s.timeout_ms = 5000;
    ASSERT_TRUE(rig.start(s));
    std::vector<Seen> results = rig.results();
    // The direct and the relayed attempt yield one record between them, and the one that answered
    // is reported.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, PING_OK);
    EXPECT_TRUE(results[0].through_relay);
    EXPECT_EQ(results[0].relay, relay_address);
}

// The TLS library of the build cannot set a client random: only that endpoint fails.
TEST(Ping, EndpointWithClientRandomFailsAlone) {
    Listener talking(true);
    SocketAddress address("127.0.0.1", talking.port());
    static const uint8_t RANDOM[32] = {1, 2, 3};
    // Both endpoints share one address with a talking listener, so the client random is the only
    // difference that can explain a different outcome.
    VpnEndpoint endpoints[] = {make_endpoint("random.test", address), make_endpoint("plain.test", address)};
    endpoints[0].client_random = {RANDOM, sizeof(RANDOM)};
    LogCapture logs;
    LogLevel saved = Logger::get_default_level();
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    Rig rig;
    PingSettings s = settings_for(endpoints);
    s.rounds = 1;
    s.timeout_ms = 2000;
    ASSERT_TRUE(rig.start(s));
    std::vector<Seen> results = rig.results();
    // Restored before the assertions, so a failing one can't leave the debug level set for later
    // tests.
    Logger::set_default_level(saved);
    ASSERT_EQ(results.size(), 2u);
    bool refused = false;
    for (const auto& [level, line] : logs.lines()) {
        refused |= line.find("random.test") != std::string::npos &&
                   line.find("Failed to create an SSL object: Failed to set client random") != std::string::npos;
    }
    EXPECT_TRUE(refused);
    for (const Seen& r : results) {
        SCOPED_TRACE(r.name);
        if (r.name == "plain.test") {
            EXPECT_EQ(r.status, PING_OK);
        } else {
            EXPECT_EQ(r.status, PING_SOCKET_ERROR);
            // The failure comes from creating the SSL object, not from a socket call, so the error
            // is -1 and not an errno value such as ECONNREFUSED above.
            EXPECT_EQ(r.error, -1);
        }
    }
}

TEST(Ping, DestroyMidwayLeavesNoDescriptor) {
    Listener silent(false);
    // Counted once the listener is open. It is a silent one that accepts no clients, so its share
    // of the descriptors stays the same and any surplus later comes from the rig.
    size_t before = open_fd_count();
    {
        Rig rig;
        VpnEndpoint endpoints[] = {make_endpoint("silent.test", SocketAddress("127.0.0.1", silent.port()), 2)};
        PingSettings s = settings_for(endpoints);
        s.protocol = PING_PROTOCOL_BOTH;
        ASSERT_TRUE(rig.start(s));
        // Far shorter than the default round of 3333 ms, so leaving the block destroys the ping
        // while its TCP and QUIC attempts are still waiting.
        std::this_thread::sleep_for(100ms);
    }
    // Polled rather than checked once, which allows for descriptors that close slightly later.
    // Fewer than before is accepted too.
    EXPECT_TRUE(testsupport::wait_until([&] { return open_fd_count() <= before; }));
}

}  // namespace
}  // namespace hc::test
