// The forwarder's proxy bootstrapper: the outbound proxy's host name resolved through a
// dnsmasq bootstrap server, a bootstrapper that cannot start (false, the log line and the
// posted empty completion, so the outbound proxy fails at once), and a forwarder that is
// gone before the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "keelway/dns/net/http_oproxy.h"
#include "keelway/dns/proxy/proxy_bootstrapper.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/proxy_doubles.h"
#include "log_capture.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

class ProxyBootstrapperTest : public test::LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        alive_ = std::make_shared<bool>(true);
        settings_ = DnsProxySettings::get_default();
        bootstrapper_ = on_loop([this] {
            return std::make_shared<ProxyBootstrapper>(loop(), settings_, events_, std::weak_ptr<bool>(alive_));
        });
    }
    void TearDown() override {
        on_loop([this] { bootstrapper_.reset(); });
        LoopTest::TearDown();
    }

    // Starts a resolution on the loop; the future gets the callback's value.
    std::pair<bool, std::future<std::optional<SocketAddress>>> resolve(ProxyBootstrapper& bootstrapper,
                                                                       const std::string& host,
                                                                       std::vector<std::string> servers) {
        auto promise = std::make_shared<std::promise<std::optional<SocketAddress>>>();
        auto future = promise->get_future();
        bool started = on_loop([&] {
            return bootstrapper.resolve(host, servers, 5000ms, IfIdVariant{},
                                        [promise](std::optional<SocketAddress> a) { promise->set_value(a); });
        });
        return {started, std::move(future)};
    }

    static std::optional<SocketAddress> wait(std::future<std::optional<SocketAddress>>& f) {
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
        return f.get();
    }

    DnsProxySettings settings_;
    DnsProxyEvents events_;
    std::shared_ptr<bool> alive_;
    std::shared_ptr<ProxyBootstrapper> bootstrapper_;
};

TEST_F(ProxyBootstrapperTest, ResolvesThroughTheBootstrapServer) {
    test::Dnsmasq dns{{{"proxy.test", "192.0.2.10"}, {"multi.test", "192.0.2.21"}, {"multi.test", "192.0.2.22"}}};
    ASSERT_TRUE(dns.ready()) << dns.log();
    std::string server = "127.0.0.1:" + std::to_string(dns.port());
    auto [started, future] = resolve(*bootstrapper_, "proxy.test", {server});
    ASSERT_TRUE(started);
    std::optional<SocketAddress> address = wait(future);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->host_str(), "192.0.2.10");

    // Several addresses: the first of the list.
    auto [started2, future2] = resolve(*bootstrapper_, "multi.test", {server});
    ASSERT_TRUE(started2);
    std::optional<SocketAddress> first = wait(future2);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->host_str() == "192.0.2.21" || first->host_str() == "192.0.2.22") << first->str();

    // A name the server does not know: nothing.
    auto [started3, future3] = resolve(*bootstrapper_, "unknown.test", {server});
    ASSERT_TRUE(started3);
    EXPECT_FALSE(wait(future3).has_value());

    // The outbound proxy of the socket layer uses it for a proxy given by host name.
    OutboundProxySettings proxy_settings{
        .protocol = OPP_HTTP_CONNECT, .address = "proxy.test", .port = 3128, .bootstrap = {server}};
    test::RecordingSockets sockets;
    test::ProxyOwner owner;
    auto proxy = on_loop([&] {
        auto p = std::make_unique<HttpOProxy>(&proxy_settings, sockets.parameters(bootstrapper_.get()));
        EXPECT_TRUE(p->connect(test::request(NamePort{"a.example", 53}, owner)).has_value());
        return p;
    });
    ASSERT_TRUE(
        testsupport::wait_until([&] { return on_loop([&] { return proxy->resolved_address().has_value(); }); }, 30s));
    EXPECT_EQ(on_loop([&] { return *proxy->resolved_address(); }), (SocketAddress{"192.0.2.10", 3128}));
    on_loop([&] { proxy.reset(); });
}

TEST_F(ProxyBootstrapperTest, EmptyBootstrapListFailsAtOnce) {
    hc::test::LogCapture capture;
    auto [started, future] = resolve(*bootstrapper_, "proxy.test", {});
    EXPECT_FALSE(started);
    // The completion still comes, empty, from a task on the loop.
    EXPECT_FALSE(wait(future).has_value());
    bool logged = false;
    for (const auto& [level, line] : capture.lines()) {
        if (line.rfind("Proxy bootstrapper resolve: Failed to initialize underlying bootstrapper: ", 0) == 0) {
            logged = true;
            EXPECT_EQ(level, LOG_LEVEL_WARN);
        }
    }
    EXPECT_TRUE(logged);

    // The outbound proxy fails the connection at once with "Bootstrap failure".
    OutboundProxySettings proxy_settings{.protocol = OPP_HTTP_CONNECT, .address = "proxy.test", .port = 3128};
    test::RecordingSockets sockets;
    test::ProxyOwner owner;
    std::string message = on_loop([&] {
        HttpOProxy proxy(&proxy_settings, sockets.parameters(bootstrapper_.get()));
        auto id = proxy.connect(test::request(NamePort{"a.example", 53}, owner));
        return id.has_value() ? std::string{"started"} : id.error()->message();
    });
    EXPECT_EQ(message, "Bootstrap failure");
    EXPECT_TRUE(sockets.made.empty());

    // With the forwarder gone the posted completion stays silent.
    alive_.reset();
    auto called = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(on_loop([&] {
        return bootstrapper_->resolve("proxy.test", {}, 5000ms, IfIdVariant{},
                                      [called](std::optional<SocketAddress>) { *called = true; });
    }));
    on_loop([] {});
    on_loop([] {});
    EXPECT_FALSE(called->load());
}

TEST_F(ProxyBootstrapperTest, NoCallbackOnceTheForwarderIsGone) {
    test::Dnsmasq dns{{{"proxy.test", "192.0.2.10"}}};
    ASSERT_TRUE(dns.ready()) << dns.log();
    std::string server = "127.0.0.1:" + std::to_string(dns.port());
    // The token expires in the same loop turn that starts the resolution, before any answer.
    auto called = std::make_shared<std::atomic<bool>>(false);
    bool started = on_loop([&] {
        bool ok = bootstrapper_->resolve("proxy.test", {server}, 5000ms, IfIdVariant{},
                                         [called](std::optional<SocketAddress>) { *called = true; });
        alive_.reset();
        return ok;
    });
    ASSERT_TRUE(started);
    // A second bootstrapper with a live token asks the same server after it and hears back.
    auto alive = std::make_shared<bool>(true);
    auto other = on_loop(
        [&] { return std::make_shared<ProxyBootstrapper>(loop(), settings_, events_, std::weak_ptr<bool>(alive)); });
    auto [started2, future2] = resolve(*other, "proxy.test", {server});
    ASSERT_TRUE(started2);
    EXPECT_TRUE(wait(future2).has_value());
    on_loop([] {});
    EXPECT_FALSE(called->load());
    on_loop([&] { other.reset(); });
}

}  // namespace
}  // namespace hc::dns
