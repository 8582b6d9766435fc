// The outbound proxy base and the direct kind over recording sockets: connection ids,
// the bootstrapping of a proxy host name and the direct connections.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "keelway/dns/net/direct_oproxy.h"
#include "keelway/dns/net/http_oproxy.h"
#include "keelway/dns/tests/support/proxy_doubles.h"

namespace hc::dns {
namespace {

using test::as_texts;
using test::bytes;
using test::ProxyOwner;
using test::RecordingBootstrapper;
using test::RecordingSocket;
using test::RecordingSockets;
using test::request;
using test::settings_for;

// ---- The base: ids and bootstrapping ----

struct BootstrapWorld {
    // Order of declaration matters: the proxy is built last, from pointers to the settings and the
    // bootstrapper above it, and is destroyed first.
    RecordingSockets sockets;
    RecordingBootstrapper bootstrapper;
    OutboundProxySettings settings = settings_for(OPP_HTTP_CONNECT, "proxy.test", 3128);
    std::unique_ptr<HttpOProxy> proxy = std::make_unique<HttpOProxy>(&settings, sockets.parameters(&bootstrapper));
};

// Three connections arrive before the proxy's host name is known. They get distinct ids straight
// away, but one resolve serves them all and no socket is made until it answers.
TEST(ProxyBootstrap, WaitingConnectionsShareOneResolveAndAllConnect) {
    BootstrapWorld w;
    ProxyOwner a;
    ProxyOwner b;
    ProxyOwner c;
    // The first connection starts the resolve, so its timeout is the one handed over: 2500
    // microseconds become 2 milliseconds, the fraction being cut off. The later two do not change
    // it.
    auto ida = w.proxy->connect(request(NamePort{"a.example", 53}, a, utils::TP_TCP, Micros(2500)));
    auto idb = w.proxy->connect(request(NamePort{"b.example", 53}, b));
    auto idc = w.proxy->connect(request(NamePort{"c.example", 53}, c));
    ASSERT_TRUE(ida && idb && idc);
    EXPECT_NE(*ida, *idb);
    EXPECT_NE(*idb, *idc);
    ASSERT_EQ(w.bootstrapper.requests.size(), 1u);
    const auto& req = w.bootstrapper.requests[0];
    EXPECT_EQ(req.host, "proxy.test");
    EXPECT_EQ(req.bootstrap, w.settings.bootstrap);
    EXPECT_EQ(req.timeout, Millis(2));
    EXPECT_TRUE(w.sockets.made.empty());
    // Callbacks of a waiting connection change what it will hear later.
    ProxyOwner b2;
    // Replaces the callbacks while b is still waiting. From here b must stay silent and b2 must
    // hear the outcome.
    ASSERT_EQ(w.proxy->set_callbacks(*idb, b2.callbacks()), nullptr);
    req.on_done(SocketAddress{"127.0.0.7", 9});
    // The address is taken from the answer and the port from the settings, so 9 gives way to 3128.
    EXPECT_EQ(w.proxy->resolved_address(), (SocketAddress{"127.0.0.7", 3128}));
    ASSERT_EQ(w.sockets.made.size(), 3u);
    for (const auto& made : w.sockets.made) {
        // Plays the socket's connected event by hand. The owners hear "proxy_connected" and not
        // yet "connected", since the proxy has still to accept the request.
        made.socket->play_connected();
    }
    EXPECT_EQ(a.kinds(), std::vector<std::string>{"proxy_connected"});
    EXPECT_EQ(b.kinds(), std::vector<std::string>{});
    EXPECT_EQ(b2.kinds(), std::vector<std::string>{"proxy_connected"});
    EXPECT_EQ(c.kinds(), std::vector<std::string>{"proxy_connected"});
    // From now on no bootstrap.
    ProxyOwner d;
    // The resolved address is kept, so this connection gets its socket at once: still one request,
    // now four sockets.
    ASSERT_TRUE(w.proxy->connect(request(NamePort{"d.example", 53}, d)).has_value());
    EXPECT_EQ(w.bootstrapper.requests.size(), 1u);
    EXPECT_EQ(w.sockets.made.size(), 4u);
}

TEST(ProxyBootstrap, FailureFailsEveryWaitingConnectionAndTheNextConnectTriesAgain) {
    BootstrapWorld w;
    // Sized once and not resized later, so the owners stay in place while the proxy holds their
    // callbacks.
    std::vector<ProxyOwner> owners(3);
    for (ProxyOwner& owner : owners) {
        ASSERT_TRUE(w.proxy->connect(request(NamePort{"a.example", 53}, owner)).has_value());
    }
    ASSERT_EQ(w.bootstrapper.requests.size(), 1u);
    // The default timeout is the largest count of microseconds, and the conversion must divide it
    // without overflowing: 9223372036854775807 / 1000 gives 9223372036854775 milliseconds.
    EXPECT_EQ(w.bootstrapper.requests[0].timeout, Millis(std::numeric_limits<int64_t>::max() / 1000));
    EXPECT_EQ(w.bootstrapper.requests[0].timeout.count(), 9223372036854775);
    // An empty answer means that the name was not resolved. Each waiting connection is closed with
    // the same error, with no "proxy_connect_failed" before it.
    w.bootstrapper.requests[0].on_done(std::nullopt);
    for (ProxyOwner& owner : owners) {
        EXPECT_EQ(owner.kinds(), std::vector<std::string>{"close"});
        EXPECT_EQ(owner.last("close")->code, SE_PROXY_ERROR);
        EXPECT_EQ(owner.last("close")->message, "Bootstrap failure");
    }
    ProxyOwner again;
    // A failure is not remembered, so this connect starts a second resolve.
    w.proxy->connect(request(NamePort{"a.example", 53}, again));
    EXPECT_EQ(w.bootstrapper.requests.size(), 2u);
}

TEST(ProxyBootstrap, ClosedWaitingConnectionHearsNothingAndASecondBootstrapRuns) {
    BootstrapWorld w;
    ProxyOwner gone;
    auto id = w.proxy->connect(request(NamePort{"a.example", 53}, gone));
    // Leaves nobody waiting, although the first resolve is still unanswered. The next connect
    // therefore asks again instead of joining it.
    w.proxy->close_connection(*id);
    ProxyOwner next;
    w.proxy->connect(request(NamePort{"a.example", 53}, next));
    ASSERT_EQ(w.bootstrapper.requests.size(), 2u);
    // Each answer handles what waits when it arrives.
    w.bootstrapper.requests[0].on_done(SocketAddress{"127.0.0.1", 0});
    EXPECT_EQ(w.sockets.made.size(), 1u);
    w.bootstrapper.requests[1].on_done(std::nullopt);
    EXPECT_TRUE(gone.reports().empty());
    EXPECT_EQ(w.proxy->resolved_address(), (SocketAddress{"127.0.0.1", 3128}));
}

TEST(ProxyBootstrap, DeinitFailsWaitingConnectionsAndALateAnswerIsHarmless) {
    BootstrapWorld w;
    ProxyOwner waiting;
    w.proxy->connect(request(NamePort{"a.example", 53}, waiting));
    // Waiting connections are told at once, without a word from the bootstrapper.
    w.proxy->deinit();
    EXPECT_EQ(waiting.last("close")->message, "Proxy has been destroyed");
    EXPECT_EQ(waiting.last("close")->code, SE_PROXY_ERROR);
    // Moved out so that the answer can still be given after the proxy is gone, as a slow resolver
    // would do.
    auto late = std::move(w.bootstrapper.requests[0].on_done);
    w.proxy.reset();
    // Neither a late success nor a late failure may reach into the destroyed proxy or report to
    // the owner again, so one "close" remains the whole record.
    late(SocketAddress{"127.0.0.1", 1});
    late(std::nullopt);
    EXPECT_EQ(waiting.kinds(), std::vector<std::string>{"close"});
}

TEST(ProxyBootstrap, LiteralAddressesRefusalsAndMissingBootstrapper) {
    {
        // An IP literal (bracketed IPv6 too) never asks the bootstrapper.
        for (const char* address : {"127.0.0.1", "[::1]", "::1"}) {
            // New doubles for each address, so the counts below start from zero.
            RecordingSockets sockets;
            RecordingBootstrapper bootstrapper;
            auto settings = settings_for(OPP_HTTP_CONNECT, address, 3128);
            HttpOProxy proxy(&settings, sockets.parameters(&bootstrapper));
            ProxyOwner owner;
            ASSERT_TRUE(proxy.connect(request(NamePort{"a.example", 53}, owner)).has_value());
            EXPECT_TRUE(bootstrapper.requests.empty());
            EXPECT_EQ(sockets.made.size(), 1u);
        }
    }
    {
        RecordingSockets sockets;
        auto settings = settings_for(OPP_SOCKS5, "proxy.test", 1080);
        // Built without a bootstrapper. With a host name to resolve, connect() then fails through
        // its return value, and no id is handed out.
        HttpOProxy proxy(&settings, sockets.parameters());
        ProxyOwner owner;
        auto id = proxy.connect(request(NamePort{"a.example", 53}, owner));
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error()->code(), SE_PROXY_ERROR);
        EXPECT_EQ(id.error()->message(), "No bootstrapper for the proxy host name");
    }
    {
        BootstrapWorld w;
        // Makes resolve() refuse the request. That is reported by connect() itself, whereas a
        // resolve that starts and fails later is reported through the callbacks.
        w.bootstrapper.accept = false;
        ProxyOwner owner;
        auto id = w.proxy->connect(request(NamePort{"a.example", 53}, owner));
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error()->code(), SE_PROXY_ERROR);
        EXPECT_EQ(id.error()->message(), "Bootstrap failure");
        // Nothing waits: the next connect asks again.
        w.proxy->connect(request(NamePort{"a.example", 53}, owner));
        // The refused request is counted too. Had the first connection been left waiting, the
        // second would have joined it and the count would be 1.
        EXPECT_EQ(w.bootstrapper.requests.size(), 2u);
    }
}

TEST(ProxyIds, ConnectionIdsComeFromOneCounterForAllProxies) {
    RecordingSockets sockets;
    auto settings = settings_for(OPP_SOCKS5);
    HttpOProxy socks(&settings, sockets.parameters());
    DirectOProxy direct(sockets.parameters());
    // Proxies are numbered in the order in which they are made.
    EXPECT_LT(socks.id(), direct.id());
    ProxyOwner owner;
    auto a = socks.connect(request(SocketAddress{"192.0.2.1", 53}, owner));
    auto b = direct.connect(request(SocketAddress{"192.0.2.1", 53}, owner));
    auto c = socks.connect(request(SocketAddress{"192.0.2.1", 53}, owner));
    ASSERT_TRUE(a && b && c);
    // The connects alternate between the two proxies, so a separate counter in each would break
    // the sequence. If a gets 7, b gets 8 and c gets 9. This holds as long as nothing else in the
    // process opens a connection in between.
    EXPECT_EQ(*b, *a + 1);
    EXPECT_EQ(*c, *b + 1);
}

TEST(DirectProxy, ForwardsAndFallsSilentWhenClosed) {
    RecordingSockets sockets;
    DirectOProxy direct(sockets.parameters());
    ProxyOwner owner;
    auto tcp = direct.connect(request(SocketAddress{"192.0.2.1", 53}, owner));
    // Uses the same owner as the TCP connection. Its socket is never played as connected, so it
    // adds nothing to the reports checked at the end.
    auto udp = direct.connect(request(SocketAddress{"192.0.2.1", 53}, owner, utils::TP_UDP));
    ASSERT_TRUE(tcp && udp);
    ASSERT_EQ(sockets.made.size(), 2u);
    EXPECT_EQ(sockets.made[1].proto, utils::TP_UDP);
    RecordingSocket& socket = *sockets.made[0].socket;
    socket.play_connected();
    // The report carries the id that connect() returned, which is how an owner with several
    // connections tells them apart.
    EXPECT_EQ(owner.last("connected")->id, *tcp);
    ASSERT_EQ(direct.send(*tcp, bytes("q")), nullptr);
    EXPECT_EQ(socket.sent.back(), bytes("q"));
    // A null on_read stops reading on the socket; setting it again resumes.
    auto cbs = owner.callbacks();
    // The missing handler has to be passed on to the socket itself, since it is the socket that
    // stops reading.
    cbs.on_read = nullptr;
    ASSERT_EQ(direct.set_callbacks(*tcp, cbs), nullptr);
    EXPECT_EQ(socket.callbacks.on_read, nullptr);
    ASSERT_EQ(direct.set_callbacks(*tcp, owner.callbacks()), nullptr);
    EXPECT_NE(socket.callbacks.on_read, nullptr);
    // deinit leaves direct connections open.
    direct.deinit();
    ASSERT_EQ(direct.send(*tcp, bytes("r")), nullptr);
    Socket::Callbacks held = socket.callbacks;
    // The id is forgotten at once, so later calls fail: send() and set_callbacks() with an error,
    // set_timeout() with false.
    direct.close_connection(*tcp);
    EXPECT_EQ(direct.send(*tcp, bytes("x"))->code(), SE_NON_EXISTENT_CONNECTION_ID);
    EXPECT_FALSE(direct.set_timeout(*tcp, Micros(1)));
    EXPECT_EQ(direct.set_callbacks(*tcp, cbs)->code(), SE_NON_EXISTENT_CONNECTION_ID);
    (void)held;
    // Closing by id reports nothing to the owner. There is no "proxy_connected" either, as no
    // proxy stands in between.
    EXPECT_EQ(owner.kinds(), std::vector<std::string>{"connected"});
}

TEST(DirectProxy, ResetEndsEveryConnection) {
    RecordingSockets sockets;
    DirectOProxy direct(sockets.parameters());
    std::vector<ProxyOwner> owners(3);
    std::vector<uint32_t> ids;
    for (ProxyOwner& owner : owners) {
        ids.push_back(*direct.connect(request(SocketAddress{"192.0.2.1", 53}, owner)));
    }
    // Here the owners did not ask for the end themselves, so each one is told with a "close", in
    // contrast to close_connection().
    direct.reset_connections();
    for (size_t i = 0; i < owners.size(); ++i) {
        EXPECT_EQ(owners[i].kinds(), std::vector<std::string>{"close"});
        EXPECT_EQ(owners[i].last("close")->code, SE_PROXY_ERROR);
        EXPECT_EQ(owners[i].last("close")->message, "Reset re-routed directly connection");
        // The ids are dropped along with the connections, so sending on one fails as for an
        // unknown id.
        EXPECT_EQ(direct.send(ids[i], bytes("x"))->code(), SE_NON_EXISTENT_CONNECTION_ID);
    }
}

}  // namespace
}  // namespace hc::dns
