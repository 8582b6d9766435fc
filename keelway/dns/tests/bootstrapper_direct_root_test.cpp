// Bootstrap servers asked around the outbound proxy: with a proxy that refuses every
// connection, a resolver on a veth address (loopback servers never go through a proxy)
// answers only when it is one of the direct bootstrap servers. The process runs in a
// network namespace of its own.
#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerAddress = "10.78.0.1";

class BootstrapperDirectTest : public test::LoopTest {
protected:
    // Before any thread starts: the loop thread and the servers inherit the namespace.
    static void SetUpTestSuite() {
        if (!testsupport::is_root()) {
            return;
        }
        in_namespace_ =
            unshare(CLONE_NEWNET) == 0 && std::system(
                                              "ip link set lo up && ip link add kwb0 type veth peer name kwb1 && "
                                              "ip addr add 10.78.0.1/24 dev kwb0 && ip link set kwb0 up && "
                                              "ip link set kwb1 up") == 0;
    }
    void SetUp() override {
        VARDA_REQUIRE_ROOT();
        for (const char* program : {"dnsmasq", "ip"}) {
            if (!testsupport::have_program(program)) {
                GTEST_SKIP() << "needs " << program;
            }
        }
        ASSERT_TRUE(in_namespace_) << "network namespace set-up failed";
        LoopTest::SetUp();
        dnsmasq_ =
            std::make_unique<test::Dnsmasq>(std::vector<test::ARecord>{{"dot.test", "192.0.2.31"}},
                                            test::DnsmasqArgs{{std::string("--listen-address=") + kServerAddress}});
        ASSERT_TRUE(dnsmasq_->ready()) << dnsmasq_->log();
        // A SOCKS proxy where nothing listens: every proxied connection fails.
        settings_.protocol = OPP_SOCKS5_UDP;
        settings_.address = "127.0.0.1";
        settings_.port = testsupport::free_port();
        on_loop([this] {
            factory_ = std::make_unique<SocketFactory>(
                SocketFactory::Parameters{.loop = loop(), .outbound_proxy_settings = &settings_});
            config_.emplace(UpstreamFactoryConfig{.loop = loop(), .socket_factory = factory_.get(), .timeout = 2000ms});
        });
    }
    void TearDown() override {
        if (loop_ == nullptr) {
            return;
        }
        on_loop([this] {
            bootstrapper_.reset();
            if (factory_ != nullptr) {
                factory_->deinit();
            }
            factory_.reset();
        });
        LoopTest::TearDown();
    }

    // The addresses the bootstrapper finds for dot.test, or the error's text.
    std::string resolve(std::vector<std::string> proxied, std::vector<std::string> direct) {
        proxied_ = std::move(proxied);
        direct_ = std::move(direct);
        on_loop([this] {
            bootstrapper_ = std::make_unique<Bootstrapper>(Bootstrapper::Params{
                .address_string = "dot.test",
                .default_port = 853,
                .bootstrap = &proxied_,
                .direct_bootstrap = &direct_,
                .timeout = 2000ms,
                .upstream_config = &*config_,
            });
        });
        Bootstrapper::ResolveResult result = run(resolve_task(bootstrapper_.get()));
        if (result.error != nullptr) {
            return "error: " + result.error->str();
        }
        std::string out;
        for (const SocketAddress& address : result.addresses) {
            out += (out.empty() ? "" : " ") + address.str();
        }
        return out;
    }
    static coro::Task<Bootstrapper::ResolveResult> resolve_task(Bootstrapper* bootstrapper) {
        co_return co_await bootstrapper->get();
    }
    std::string server() const { return std::string(kServerAddress) + ":" + std::to_string(dnsmasq_->port()); }

    static inline bool in_namespace_ = false;
    std::unique_ptr<test::Dnsmasq> dnsmasq_;
    OutboundProxySettings settings_;
    std::unique_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
    std::vector<std::string> proxied_;
    std::vector<std::string> direct_;
    std::unique_ptr<Bootstrapper> bootstrapper_;
};

TEST_F(BootstrapperDirectTest, OnlyTheDirectServersAvoidTheProxy) {
    // Through the refusing proxy the server cannot be asked.
    EXPECT_EQ(resolve({server()}, {}).rfind("error: ", 0), 0U);
    // Around it, it answers; alone or beside a proxied one that fails.
    EXPECT_EQ(resolve({}, {server()}), "192.0.2.31:853");
    EXPECT_EQ(resolve({server()}, {server()}), "192.0.2.31:853");
}

}  // namespace
}  // namespace hc::dns
