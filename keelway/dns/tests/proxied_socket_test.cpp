// The proxied socket over recording proxies: which destinations stay direct, the
// proxy's share of the timeout, the fallback to a direct connection and the callbacks;
// and over the socket factory's direct proxy with callbacks replaced from another
// thread while data flows.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/net/proxied_socket.h"
#include "keelway/dns/net/secured_socket.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/proxy_doubles.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/tests/support/test_pki.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::Recorder;

// A proxy that records what its owner asks and lets the test play its reports.
class RecordingProxy : public OutboundProxy {
public:
    // The base gets null settings and empty parameters, so a test can rely only on what the
    // overrides below return and record.
    RecordingProxy() : OutboundProxy("RecordingProxy", nullptr, {}) {}

    struct Connect {
        uint32_t id;
        ConnectParameters parameters;
    };
    // Holds accepted attempts only: connect_to_proxy returns a set connect_result before it
    // appends here, so an empty list can mean either not asked or refused. Each entry keeps its
    // own ConnectParameters, which lets tests check them and fire their callbacks after connect
    // has returned.
    std::vector<Connect> connects;
    std::vector<uint32_t> closed;
    std::vector<std::pair<uint32_t, Callbacks>> rebinds;
    std::vector<Micros> timeouts;
    std::vector<Uint8Vector> sent;
    // Null means success. A test sets it before connecting to make the attempt fail synchronously,
    // without a callback.
    Error<SocketError> connect_result;

    uint32_t protocol_mask() const override { return 3; }
    // A fixed marker: seeing 42 from a ProxiedSocket shows that the question reached the proxy it
    // is bound to, while an empty result shows that it had no connection to ask about.
    std::optional<int> get_fd(uint32_t /*conn_id*/) const override { return 42; }
    Error<SocketError> send(uint32_t /*conn_id*/, Uint8View data) override {
        sent.emplace_back(data.begin(), data.end());
        return {};
    }
    bool set_timeout(uint32_t /*conn_id*/, Micros timeout) override {
        timeouts.push_back(timeout);
        return true;
    }

    // Needs at least one accepted connect, since back() on an empty vector is undefined. The
    // reference points into connects and dies when the next append reallocates, so tests that play
    // several reports take a copy first.
    const Callbacks& last_callbacks() const { return connects.back().parameters.callbacks; }

protected:
    void close_all() override {}
    // Records the attempt and reports nothing by itself. The connection stays pending until the
    // test calls on_connected, on_proxy_connect_failed or on_close through the recorded callbacks,
    // which puts the order of events entirely in the test's hands.
    Error<SocketError> connect_to_proxy(uint32_t conn_id, const ConnectParameters& parameters) override {
        if (connect_result != nullptr) {
            return connect_result;
        }
        connects.push_back({conn_id, parameters});
        return {};
    }
    Error<SocketError> connect_through_proxy(uint32_t /*conn_id*/, const ConnectParameters& /*parameters*/) override {
        return {};
    }
    // Keeps the id together with the new callbacks, so a test can tell a rebind on a live
    // connection from callbacks that the socket merely stored: the latter leave rebinds empty.
    Error<SocketError> set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) override {
        rebinds.emplace_back(conn_id, callbacks);
        return {};
    }
    void close_connection_impl(uint32_t conn_id) override { closed.push_back(conn_id); }
};

// Plays the owner of a ProxiedSocket: it counts proxy failures, answers with fall_back whether a
// direct attempt is allowed, and hands out the proxy to use for direct connections.
struct Owner {
    RecordingProxy* direct = nullptr;
    bool fall_back = false;
    int failures = 0;

    // The lambdas capture nothing and get their state back through the last field, which is this.
    // The Owner must therefore stay at the same address for as long as the socket may call it.
    ProxiedSocket::Callbacks callbacks() {
        return {nullptr,
                [](void* arg, Error<SocketError> /*error*/) {
                    auto* self = static_cast<Owner*>(arg);
                    ++self->failures;
                    return self->fall_back;
                },
                [](void* arg) -> OutboundProxy* { return static_cast<Owner*>(arg)->direct; }, this};
    }
};

// A clock the test moves.
std::atomic<int64_t> g_fake_now_us{0};
// A plain function, because it is installed by address in set_clock and cannot carry state. That
// is why the current time lives in a global, atomic so that a read from another thread is well
// defined.
EventLoop::TimePoint fake_now() {
    return EventLoop::TimePoint{std::chrono::microseconds(g_fake_now_us.load())};
}

// Declare it before the socket under test: locals are destroyed in reverse order, so the socket
// then goes first, while both proxies and the owner it points to still exist.
struct World {
    RecordingProxy proxy;
    RecordingProxy direct;
    Owner owner{&direct};
    EventLoopPtr loop = EventLoop::create();  // not started: nothing here runs on it
    Recorder rec;

    // The socket is given only the main proxy. It can learn of direct solely through the owner's
    // third callback, so a connect recorded there proves that the owner was asked.
    std::unique_ptr<ProxiedSocket> socket(utils::TransportProtocol proto = utils::TP_TCP, IfIdVariant iface = {}) {
        return std::make_unique<ProxiedSocket>(
            ProxiedSocket::Parameters{&proxy, {proto, std::move(iface), false}, {}, owner.callbacks()});
    }
};

// Each row runs in a fresh World and must produce one connect on the expected proxy and none on
// the other. The rows also pin that the two localhost names match case-sensitively: "LOCALHOST"
// goes to the proxy with its text unchanged, whereas "localhost" is turned into 127.0.0.1.
TEST(ProxiedSocketRouting, LoopbackAndUnspecifiedPeersGoDirectWithTheWholeTimeout) {
    struct Case {
        const char* name;
        AddressVariant peer;
        bool direct;
        std::string target;
    };
    const std::vector<Case> cases{
        {"localhost", NamePort{"localhost", 53}, true, "127.0.0.1:53"},
        {"localhost6", NamePort{"localhost6", 53}, true, "[::1]:53"},
        {"LOCALHOST", NamePort{"LOCALHOST", 53}, false, "LOCALHOST:53"},
        {"Localhost6", NamePort{"Localhost6", 53}, false, "Localhost6:53"},
        {"0.0.0.0", SocketAddress{"0.0.0.0", 53}, true, "0.0.0.0:53"},
        {"::", SocketAddress{"::", 53}, true, "[::]:53"},
        {"::1", SocketAddress{"::1", 53}, true, "[::1]:53"},
        {"127.1.2.3", SocketAddress{"127.1.2.3", 53}, true, "127.1.2.3:53"},
        {"mapped loopback", SocketAddress{"::ffff:127.0.0.1", 53}, true, "[::ffff:127.0.0.1]:53"},
        {"10.0.0.1", SocketAddress{"10.0.0.1", 53}, false, "10.0.0.1:53"},
        {"name", NamePort{"dns.example", 853}, false, "dns.example:853"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        // An interface is set for all rows so that both outcomes can be seen: the proxied route
        // must keep index 7, the direct one must drop it.
        auto socket = w.socket(utils::TP_TCP, IfIdVariant{uint32_t{7}});
        ASSERT_EQ(socket->connect({w.loop.get(), c.peer, w.rec.callbacks(), 5s}), nullptr);
        RecordingProxy& used = c.direct ? w.direct : w.proxy;
        RecordingProxy& unused = c.direct ? w.proxy : w.direct;
        ASSERT_EQ(used.connects.size(), 1u);
        EXPECT_TRUE(unused.connects.empty());
        const OutboundProxy::ConnectParameters& p = used.connects[0].parameters;
        EXPECT_EQ(address_str(p.peer), c.target);
        EXPECT_EQ(p.loop, w.loop.get());
        EXPECT_EQ(p.proto, utils::TP_TCP);
        if (c.direct) {
            // A direct route has no second attempt to save time for, so it gets the full 5 s; the
            // proxied route below gets 2.5 s of the same budget.
            EXPECT_EQ(p.timeout, Micros(5s));
            EXPECT_TRUE(std::holds_alternative<std::monostate>(p.outbound_interface));
            EXPECT_EQ(p.callbacks.on_proxy_connected, nullptr);
            EXPECT_EQ(p.callbacks.on_proxy_connect_failed, nullptr);
        } else {
            EXPECT_EQ(p.timeout, Micros(2500ms));
            EXPECT_EQ(std::get<uint32_t>(p.outbound_interface), 7u);
            EXPECT_NE(p.callbacks.on_proxy_connect_failed, nullptr);
        }
        EXPECT_EQ(socket->get_fd(), 42);
    }
}

TEST(ProxiedSocketRouting, ProxyTimeoutIsHalfTheCallersOrThirtySeconds) {
    // The halving is integer division in microseconds, so 3 becomes 1 and not 2. Without a
    // caller's timeout the proxy gets 30 s as it is, not half of it.
    for (auto [given, expected] : {std::pair<std::optional<Micros>, Micros>{Micros(5s), Micros(2500ms)},
                                   {Micros(3), Micros(1)},
                                   {std::nullopt, Micros(30s)}}) {
        World w;
        auto socket = w.socket();
        ASSERT_EQ(socket->connect({w.loop.get(), SocketAddress{"192.0.2.1", 53}, w.rec.callbacks(), given}), nullptr);
        EXPECT_EQ(w.proxy.connects.at(0).parameters.timeout, expected);
    }
}

// Puts the test's clock in place for one scope.
struct FakeClock {
    // The clock is process-wide, so the destructor takes it out again to keep later tests
    // unaffected. Copying is deleted because the end of a copy would remove the clock while the
    // first object still needs it.
    FakeClock() {
        g_fake_now_us = 1'000'000'000;
        EventLoop::set_clock(&fake_now);
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    ~FakeClock() { EventLoop::set_clock(nullptr); }
};

TEST(ProxiedSocketFallback, RefusedProxyLeadsToADirectAttemptWithHalfTheRemainingTime) {
    FakeClock clock;
    World w;
    w.owner.fall_back = true;
    auto socket = w.socket();
    ASSERT_EQ(socket->connect({w.loop.get(), NamePort{"dns.example", 853}, w.rec.callbacks(), 10s}), nullptr);
    ASSERT_EQ(w.proxy.connects.size(), 1u);
    EXPECT_EQ(w.proxy.connects[0].parameters.timeout, Micros(5s));
    // One second passes on the fake clock between the connect and the refusal, which makes the
    // direct attempt's timeout exact.
    g_fake_now_us += 1'000'000;
    OutboundProxy::Callbacks cbs = w.proxy.last_callbacks();
    // The proxy's failure is played as a pair, the proxy-specific report first and the close after
    // it, both with the same error. The checks below look at the state after both.
    cbs.on_proxy_connect_failed(cbs.arg, make_error(SE_CONNECTION_REFUSED));
    cbs.on_close(cbs.arg, make_error(SE_CONNECTION_REFUSED));
    EXPECT_EQ(w.owner.failures, 1);
    EXPECT_EQ(w.proxy.closed, std::vector<uint32_t>{w.proxy.connects[0].id});
    ASSERT_EQ(w.direct.connects.size(), 1u);
    // The remaining time counts from the proxy's 5 s share: 5 s less the 1 s elapsed leaves 4 s,
    // and half of that is 2 s. Half of what is left of the caller's 10 s would have been 4.5 s.
    EXPECT_EQ(w.direct.connects[0].parameters.timeout, Micros(2s));
    EXPECT_EQ(address_str(w.direct.connects[0].parameters.peer), "dns.example:853");
    OutboundProxy::Callbacks direct = w.direct.last_callbacks();
    direct.on_connected(direct.arg, w.direct.connects[0].id);
    // The user sees one connect and no close: the refusal by the proxy stays hidden when the
    // direct attempt succeeds.
    EXPECT_EQ(w.rec.connected(), 1);
    EXPECT_TRUE(w.rec.closes().empty());
    // From now on the socket talks to the direct proxy.
    ASSERT_EQ(socket->send(bytes("q")), nullptr);
    EXPECT_EQ(w.direct.sent.size(), 1u);
    EXPECT_TRUE(w.proxy.sent.empty());
}

TEST(ProxiedSocketFallback, WithoutTheOwnersConsentOrWhenTheDirectAttemptFailsTheUserHearsTheError) {
    {
        World w;
        auto socket = w.socket();
        socket->connect({w.loop.get(), SocketAddress{"192.0.2.1", 53}, w.rec.callbacks(), 10s});
        OutboundProxy::Callbacks cbs = w.proxy.last_callbacks();
        cbs.on_proxy_connect_failed(cbs.arg, make_error(SE_CONNECTION_REFUSED));
        cbs.on_close(cbs.arg, make_error(SE_CONNECTION_REFUSED));
        // The owner's fall_back is false here, so direct is never tried and the proxy's own error
        // becomes the single close.
        EXPECT_TRUE(w.direct.connects.empty());
        ASSERT_EQ(w.rec.closes().size(), 1u);
        EXPECT_EQ(w.rec.closes()[0].code, SE_CONNECTION_REFUSED);
    }
    {
        World w;
        w.owner.fall_back = true;
        // The direct attempt fails inside connect. The user must then hear this later error, not
        // the proxy's refusal, and hear it once although two attempts failed.
        w.direct.connect_result = make_error(SE_PREPARE_FAILED);
        auto socket = w.socket();
        socket->connect({w.loop.get(), SocketAddress{"192.0.2.1", 53}, w.rec.callbacks(), 10s});
        OutboundProxy::Callbacks cbs = w.proxy.last_callbacks();
        cbs.on_proxy_connect_failed(cbs.arg, make_error(SE_CONNECTION_REFUSED));
        cbs.on_close(cbs.arg, make_error(SE_CONNECTION_REFUSED));
        ASSERT_EQ(w.rec.closes().size(), 1u);
        EXPECT_EQ(w.rec.closes()[0].code, SE_PREPARE_FAILED);
    }
    {
        // Once connected there is no fallback.
        World w;
        w.owner.fall_back = true;
        auto socket = w.socket();
        socket->connect({w.loop.get(), SocketAddress{"192.0.2.1", 53}, w.rec.callbacks(), 10s});
        OutboundProxy::Callbacks cbs = w.proxy.last_callbacks();
        // With on_connected played first, a later close is the loss of a working connection. Even
        // a consenting owner gets no direct attempt then, and the close goes to the user.
        cbs.on_connected(cbs.arg, 0);
        cbs.on_close(cbs.arg, make_error(SE_SOCKET_ERROR));
        EXPECT_TRUE(w.direct.connects.empty());
        EXPECT_EQ(w.rec.closes().size(), 1u);
    }
}

TEST(ProxiedSocketCallbacks, BeforeConnectOnlyStoredAfterConnectRebound) {
    World w;
    auto socket = w.socket();
    EXPECT_EQ(socket->send(bytes("x"))->code(), SE_INVALID_CONNECTION_STATE);
    EXPECT_FALSE(socket->set_timeout(1s));
    EXPECT_FALSE(socket->get_fd().has_value());
    // Succeeds without a connection, but the proxy must not be told, as there is no id yet to
    // rebind.
    ASSERT_EQ(socket->set_callbacks(w.rec.callbacks()), nullptr);
    EXPECT_TRUE(w.proxy.rebinds.empty());
    ASSERT_EQ(socket->connect({w.loop.get(), SocketAddress{"192.0.2.1", 53}, w.rec.callbacks(false), 10s}), nullptr);
    // connect installs its own callbacks first, while there is no connection yet.
    EXPECT_TRUE(w.proxy.rebinds.empty());
    // The recorder's callbacks were made without a read handler here, and the proxy sees on_read
    // as null too, so the socket does not put a handler of its own in its place.
    EXPECT_EQ(w.proxy.last_callbacks().on_read, nullptr);
    ASSERT_EQ(socket->set_callbacks(w.rec.callbacks(true)), nullptr);
    ASSERT_EQ(w.proxy.rebinds.size(), 1u);
    EXPECT_NE(w.proxy.rebinds[0].second.on_read, nullptr);
    // A rebind must carry the socket's proxy hooks along with the user's new handlers; otherwise a
    // failure reported after the swap would no longer reach the fallback logic.
    EXPECT_NE(w.proxy.rebinds[0].second.on_proxy_connect_failed, nullptr);
    EXPECT_TRUE(socket->set_timeout(3s));
    EXPECT_EQ(w.proxy.timeouts, std::vector<Micros>{Micros(3s)});
    uint32_t id = w.proxy.connects[0].id;
    // Destroying the socket closes its connection exactly once, with the id taken from the
    // connect.
    socket.reset();
    EXPECT_EQ(w.proxy.closed, std::vector<uint32_t>{id});
}

// A socket kept past its proxy (a request's coroutine ending after the proxy's owner has
// shut down): it has no connection left and never reaches into the freed proxy.
TEST(ProxiedSocketCallbacks, ASocketThatOutlivesItsProxyHasNothingToClose) {
    EventLoopPtr loop = EventLoop::create();
    Recorder rec;
    Owner owner;
    // Held by pointer, unlike in World, so that the proxy can be destroyed while the socket is
    // still alive.
    auto proxy = std::make_unique<RecordingProxy>();
    auto socket = std::make_unique<ProxiedSocket>(
        ProxiedSocket::Parameters{proxy.get(), {utils::TP_TCP, {}, false}, {}, owner.callbacks()});
    ASSERT_EQ(socket->connect({loop.get(), SocketAddress{"192.0.2.1", 53}, rec.callbacks(), 10s}), nullptr);
    EXPECT_EQ(socket->get_fd(), 42);
    proxy.reset();
    EXPECT_EQ(socket->send(bytes("x"))->code(), SE_INVALID_CONNECTION_STATE);
    EXPECT_FALSE(socket->set_timeout(1s));
    EXPECT_FALSE(socket->get_fd().has_value());
    // Still a success: with no connection left the callbacks are only stored, as before a connect.
    EXPECT_EQ(socket->set_callbacks(rec.callbacks()), nullptr);
    socket.reset();
}

// Callbacks replaced from the test thread while the loop delivers data: the user's
// callbacks are read under the socket's lock, so each chunk reaches one of the two.
class ProxiedSocketThreads : public test::LoopTest {};

TEST_F(ProxiedSocketThreads, CallbacksReplacedFromAnotherThreadWhileDataFlows) {
    OutboundProxySettings settings{OPP_HTTP_CONNECT, "127.0.0.1", 9, {}, std::nullopt};
    SocketFactory factory(SocketFactory::Parameters{loop(), &settings, nullptr, nullptr, false, {}, nullptr});
    test::TcpListener listener;
    Recorder a;
    Recorder b;
    // The socket is made, connected and later destroyed on the loop; only set_callbacks is called
    // from the test thread.
    SocketPtr socket = on_loop([&] {
        SocketPtr s = factory.make_socket({utils::TP_TCP, {}, false});
        EXPECT_NE(dynamic_cast<ProxiedSocket*>(s.get()), nullptr);
        EXPECT_EQ(s->connect({&loop(), listener.address(), a.callbacks(), 30s}), nullptr);
        return s;
    });
    test::Fd peer = listener.accept_one();
    ASSERT_GE(peer.get(), 0);
    ASSERT_TRUE(a.wait_connected());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::string chunk(1000, 'x');
        for (int i = 0; i < 500; ++i) {
            peer.send_text(chunk);
        }
        done = true;
    });
    // Runs until the writer has finished and for at least 200 swaps, so a fast writer cannot leave
    // the replacement barely exercised.
    for (int i = 0; !done || i < 200; ++i) {
        ASSERT_EQ(socket->set_callbacks((i % 2 == 0 ? b : a).callbacks()), nullptr);
    }
    writer.join();
    // 500 chunks of 1000 bytes make 500,000. How they split between the recorders depends on
    // timing, so only the sum is checked; a lost or doubled chunk would keep it from settling
    // there.
    ASSERT_TRUE(testsupport::wait_until([&] { return a.data().size() + b.data().size() == 500'000; }, 10s, 1ms));
    on_loop([&] {
        socket.reset();
        return 0;
    });
}

TEST_F(ProxiedSocketThreads, SecuredOverProxiedCallbacksReplacedWhileRepliesArrive) {
    testsupport::TempDir dir("proxied-secured");
    test::TestPki pki;
    pki.write(dir.path());
    test::Unbound dot(std::vector<test::ARecord>{{"dot.test", "192.0.2.53"}},
                      test::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"});
    ASSERT_TRUE(dot.ready()) << dot.log();
    OutboundProxySettings settings{OPP_SOCKS5, "127.0.0.1", 9, {}, std::nullopt};
    SocketFactory factory(SocketFactory::Parameters{
        loop(), &settings, nullptr, std::make_unique<DefaultVerifier>(dir.path() / "ca.pem"), false, {}, nullptr});
    TlsSessionCache cache("threads.proxied.test");
    Recorder a;
    Recorder b;
    SocketPtr socket = on_loop([&] {
        SocketPtr s = factory.make_secured_socket({utils::TP_TCP, {}, false}, {&cache, "dot.test", {}, {}, false});
        EXPECT_EQ(s->connect({&loop(), dot.tls_address(), a.callbacks(), 30s}), nullptr);
        return s;
    });
    ASSERT_TRUE(a.wait_connected());
    ASSERT_EQ(a.connected(), 1);
    Uint8Vector query = test::make_a_query("dot.test", 7);
    // DNS over a stream puts a two-byte big-endian length before each message. The high byte is
    // fixed at 0, which holds only while the query is shorter than 256 bytes.
    Uint8Vector message{0, static_cast<uint8_t>(query.size())};
    message.resize(2 + query.size());
    std::copy(query.begin(), query.end(), message.begin() + 2);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done; ++i) {
            socket->set_callbacks((i % 2 == 0 ? b : a).callbacks());
        }
    });
    for (int i = 0; i < 50; ++i) {
        on_loop([&] { return socket->send(message) == nullptr; });
    }
    // A lower bound, since a reply repeats the question and adds its answer, making it at least as
    // long as the query plus the two length bytes. It is an EXPECT so that a timeout still gets to
    // the join below.
    EXPECT_TRUE(testsupport::wait_until([&] { return a.data().size() + b.data().size() >= 50 * (2 + query.size()); },
                                        10s, 1ms));
    // Set only after the replies are in, so swapping goes on while they arrive. The join must come
    // before the reset, because the swapper uses the socket until it stops.
    done = true;
    swapper.join();
    on_loop([&] {
        socket.reset();
        return 0;
    });
}

}  // namespace
}  // namespace hc::dns
