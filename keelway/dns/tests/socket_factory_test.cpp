// The socket factory: which sockets go through the configured proxy, the proxies it
// makes, the descriptor hook and the direct proxy's reset against kernel peers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "keelway/dns/net/direct_oproxy.h"
#include "keelway/dns/net/http_oproxy.h"
#include "keelway/dns/net/proxied_socket.h"
#include "keelway/dns/net/secured_socket.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/net/socks_oproxy.h"
#include "keelway/dns/net/tcp_stream.h"
#include "keelway/dns/net/udp_socket.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/proxy_doubles.h"
#include "keelway/dns/tests/support/socket_peers.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::ProxyOwner;

// settings may be null, meaning no proxy is configured. The factory is given the pointer, so
// callers declare the settings before the factory and keep them alive as long as it.
std::unique_ptr<SocketFactory> make_factory(EventLoop& loop, const OutboundProxySettings* settings) {
    return std::make_unique<SocketFactory>(
        SocketFactory::Parameters{loop, settings, nullptr, std::make_unique<DefaultVerifier>(), false, {}, nullptr});
}

template <typename T>
bool is(const SocketPtr& socket) {
    // Tests the dynamic type, so a class derived from T matches too, and an empty pointer gives
    // false.
    return dynamic_cast<T*>(socket.get()) != nullptr;
}

// The factory decides per transport, not per proxy: a SOCKS5 proxy without UDP support still
// leaves UDP sockets direct while TCP goes through it. The sockets are only made and inspected,
// never connected, so nothing has to listen on port 1080.
TEST(SocketFactoryChoice, SocketsGoThroughTheProxyOnlyForTheProtocolsItCarries) {
    EventLoopPtr loop = EventLoop::create();
    struct Case {
        const char* name;
        OutboundProxyProtocol protocol;
        bool tcp_proxied;
        bool udp_proxied;
    };
    const std::vector<Case> cases{
        {"http", OPP_HTTP_CONNECT, true, false},    {"https", OPP_HTTPS_CONNECT, true, false},
        {"socks4", OPP_SOCKS4, true, false},        {"socks5", OPP_SOCKS5, true, false},
        {"socks5 udp", OPP_SOCKS5_UDP, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutboundProxySettings settings{c.protocol, "127.0.0.1", 1080, {}, std::nullopt};
        auto factory = make_factory(*loop, &settings);
        EXPECT_EQ(factory->is_proxy_available(utils::TP_TCP), c.tcp_proxied);
        EXPECT_EQ(factory->is_proxy_available(utils::TP_UDP), c.udp_proxied);
        // The last member of the braces tells the factory to ignore the proxy settings. It is
        // false here and true in the direct checks below.
        SocketPtr tcp = factory->make_socket({utils::TP_TCP, {}, false});
        SocketPtr udp = factory->make_socket({utils::TP_UDP, {}, false});
        EXPECT_EQ(is<ProxiedSocket>(tcp), c.tcp_proxied);
        EXPECT_EQ(is<ProxiedSocket>(udp), c.udp_proxied);
        // Together with the line above, this requires a UDP socket to be exactly one of the two
        // kinds, proxied or plain.
        EXPECT_EQ(is<UdpSocket>(udp), !c.udp_proxied);
        // Holds for the proxied socket as well: the wrapper reports the transport it carries, not
        // the TCP connection used to reach the proxy.
        EXPECT_EQ(udp->get_protocol(), utils::TP_UDP);
        // Ignoring the proxy settings: both direct.
        EXPECT_TRUE(is<TcpStream>(factory->make_socket({utils::TP_TCP, {}, true})));
        EXPECT_TRUE(is<UdpSocket>(factory->make_socket({utils::TP_UDP, {}, true})));
        // TLS runs over whatever the plain socket would be.
        EXPECT_TRUE(is<SecuredSocket>(factory->make_secured_socket({utils::TP_TCP, {}, false}, {})));
        // Both HTTP kinds share one proxy class and the three SOCKS kinds the other, so the two
        // casts below must give opposite results.
        bool http = c.protocol == OPP_HTTP_CONNECT || c.protocol == OPP_HTTPS_CONNECT;
        EXPECT_EQ(dynamic_cast<HttpOProxy*>(factory->outbound_proxy()) != nullptr, http);
        EXPECT_EQ(dynamic_cast<SocksOProxy*>(factory->outbound_proxy()) != nullptr, !http);
        EXPECT_NE(factory->direct_proxy(), nullptr);
    }
}

TEST(SocketFactoryChoice, NoSettingsOrAnUnknownKindMeansDirectSockets) {
    EventLoopPtr loop = EventLoop::create();
    auto plain = make_factory(*loop, nullptr);
    EXPECT_FALSE(plain->is_proxy_available(utils::TP_TCP));
    EXPECT_FALSE(plain->is_proxy_available(utils::TP_UDP));
    EXPECT_TRUE(is<TcpStream>(plain->make_socket({utils::TP_TCP, {}, false})));
    EXPECT_TRUE(is<UdpSocket>(plain->make_socket({utils::TP_UDP, {}, false})));
    EXPECT_EQ(plain->outbound_proxy(), nullptr);
    // Without settings there is no direct proxy either. It exists only alongside settings, as the
    // unknown kind below shows.
    EXPECT_EQ(plain->direct_proxy(), nullptr);
    EXPECT_NE(plain->get_certificate_verifier(), nullptr);

    // 7 names no known protocol. The factory makes no outbound proxy for it and falls back to
    // direct sockets instead of failing, but since settings were given, the direct proxy is still
    // made.
    OutboundProxySettings unknown{static_cast<OutboundProxyProtocol>(7), "127.0.0.1", 1080, {}, std::nullopt};
    auto odd = make_factory(*loop, &unknown);
    EXPECT_EQ(odd->outbound_proxy(), nullptr);
    EXPECT_NE(odd->direct_proxy(), nullptr);
    EXPECT_FALSE(odd->is_proxy_available(utils::TP_TCP));
    EXPECT_TRUE(is<TcpStream>(odd->make_socket({utils::TP_TCP, {}, false})));
}

// The hook is called from prepare_fd with the same descriptor and peer that the caller passed, and
// an error from it becomes the result of prepare_fd.
TEST(SocketFactoryPrepare, HookSeesTheDescriptorAndItsErrorWins) {
    EventLoopPtr loop = EventLoop::create();
    int seen = -1;
    SocketAddress seen_peer;
    bool refuse = false;
    // The hook captures by reference, so flipping refuse later changes its answer without a new
    // factory.
    SocketFactory factory(SocketFactory::Parameters{*loop, nullptr, nullptr, nullptr, false,
                                                    [&](int fd, const SocketAddress& peer) -> Error<SocketError> {
                                                        seen = fd;
                                                        seen_peer = peer;
                                                        return refuse ? make_error(SE_SOCKET_ERROR, "hook says no")
                                                                      : nullptr;
                                                    },
                                                    nullptr});
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    SocketAddress peer{"127.0.0.1", 53};
    EXPECT_EQ(factory.prepare_fd(fd, peer, {}), nullptr);
    EXPECT_EQ(seen, fd);
    EXPECT_EQ(seen_peer, peer);
    refuse = true;
    // An interface is passed this time, and the caller still gets the hook's own message rather
    // than an error about binding.
    Error<SocketError> error = factory.prepare_fd(fd, peer, IfIdVariant{uint32_t{1}});
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(), "hook says no");
    close(fd);
}

class SocketFactoryLoopTest : public test::LoopTest {};

TEST_F(SocketFactoryLoopTest, ResetOfTheDirectProxyEndsEveryConnection) {
    OutboundProxySettings settings{OPP_SOCKS5, "127.0.0.1", 1080, {}, std::nullopt};
    auto factory = make_factory(loop(), &settings);
    test::TcpListener listener;
    std::vector<std::unique_ptr<ProxyOwner>> owners;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        owners.push_back(std::make_unique<ProxyOwner>());
        // Proxy calls are made on the event loop, and on_loop hands the lambda's result back to
        // the test. The id is needed later to show that the connection is gone.
        auto id = on_loop([&] {
            return factory->direct_proxy()->connect(
                {&loop(), utils::TP_TCP, listener.address(), owners.back()->callbacks(), 10s, {}});
        });
        ASSERT_TRUE(id.has_value());
        ids.push_back(*id);
    }
    // Holding the accepted descriptors keeps the peers' ends open, so the connections can end only
    // from the proxy's side.
    std::vector<test::Fd> accepted;
    for (int i = 0; i < 3; ++i) {
        accepted.push_back(listener.accept_one());
        ASSERT_GE(accepted.back().get(), 0);
    }
    // Each owner must have heard "connected" before the reset. Otherwise the reset could catch a
    // connection still being set up, and the exact event lists below would not hold.
    for (auto& owner : owners) {
        ASSERT_TRUE(owner->wait_for("connected"));
    }
    on_loop([&] {
        factory->direct_proxy()->reset_connections();
        return 0;
    });
    for (size_t i = 0; i < owners.size(); ++i) {
        // The full list is compared, so a second close or a stray read would fail as well.
        EXPECT_EQ(owners[i]->kinds(), (std::vector<std::string>{"connected", "close"}));
        EXPECT_EQ(owners[i]->last("close")->code, SE_PROXY_ERROR);
        EXPECT_EQ(owners[i]->last("close")->message, "Reset re-routed directly connection");
        uint32_t id = ids[i];
        // After the close is reported the id is dead: sending on it gives an error for an unknown
        // connection, not one for a closed socket.
        auto error = on_loop([&] { return factory->direct_proxy()->send(id, bytes("x")); });
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), SE_NON_EXISTENT_CONNECTION_ID);
    }
    // The peers see their connections end.
    for (auto& fd : accepted) {
        EXPECT_EQ(fd.recv_some(5s), "");
    }
}

// The proxy is given by name, so the connection first waits for the bootstrapper to resolve
// "proxy.test". The test never answers before deinit, which therefore meets a connection still
// waiting for an address.
TEST_F(SocketFactoryLoopTest, DeinitFailsWaitingConnectionsAndDropsTheProxy) {
    OutboundProxySettings settings{OPP_HTTP_CONNECT, "proxy.test", 3128, {}, std::nullopt};
    auto bootstrapper = std::make_unique<test::RecordingBootstrapper>();
    // Taken before the move: the factory owns the bootstrapper from then on, and this pointer is
    // valid only while the factory lives.
    test::RecordingBootstrapper* requests = bootstrapper.get();
    SocketFactory factory(
        SocketFactory::Parameters{loop(), &settings, std::move(bootstrapper), nullptr, false, {}, nullptr});
    ProxyOwner owner;
    on_loop([&] {
        return factory.outbound_proxy()
            ->connect({&loop(), utils::TP_TCP, NamePort{"a.test", 53}, owner.callbacks(), 1s, {}})
            .has_value();
    });
    on_loop([&] {
        factory.deinit();
        return 0;
    });
    // deinit drops the outbound proxy but keeps the direct one, so code running after it must
    // expect a null outbound proxy.
    EXPECT_EQ(factory.outbound_proxy(), nullptr);
    EXPECT_NE(factory.direct_proxy(), nullptr);
    EXPECT_EQ(owner.last("close")->message, "Proxy has been destroyed");
    // The bootstrapper outlives the proxy: its late answer reaches nothing.
    on_loop([&] {
        // Plays the answer to the recorded request after its proxy is gone. The callback has to
        // notice that and do nothing.
        requests->requests.at(0).on_done(SocketAddress{"127.0.0.1", 0});
        return 0;
    });
    // Still one close and no "proxy_connected": the connection was ended once, before any socket
    // reached the proxy.
    EXPECT_EQ(owner.kinds(), std::vector<std::string>{"close"});
}

}  // namespace
}  // namespace hc::dns
