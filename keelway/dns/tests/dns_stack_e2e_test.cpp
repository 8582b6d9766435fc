// The DNS library's lower half end to end: an upstream named by host name, bootstrapped
// through two dnsmasq instances, reached over TLS through a SOCKS5 proxy at unbound's
// DNS-over-TLS port.
#include <csignal>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/net/bootstrapped_framed_connection.h"
#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/proxy_peers.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/dns/tests/support/upstream_doubles.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

constexpr int kQueries = 500;

std::string name_of(int i) {
    return "q" + std::to_string(i) + ".test";
}
std::string address_of(int i) {
    return "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

struct Outcome {
    std::optional<Connection::Reply> reply;
};

class DnsStack : public test::LoopTest {
protected:
    void SetUp() override {
        for (const char* program : {"unbound", "dnsmasq", "danted"}) {
            if (!testsupport::have_program(program)) {
                GTEST_SKIP() << "needs " << program;
            }
        }
        LoopTest::SetUp();
        pki_.write(dir_.path());
        for (int i = 0; i < kQueries; ++i) {
            records_.push_back({name_of(i), address_of(i)});
        }
    }
    void TearDown() override {
        if (loop_ != nullptr) {
            on_loop([this] {
                kept_.clear();
                pool_.reset();
                upstream_.reset();
                factory_.reset();
            });
        }
        LoopTest::TearDown();
    }

    std::unique_ptr<test::Unbound> start_unbound(uint16_t tls_port = 0) {
        return std::make_unique<test::Unbound>(
            records_, test::UnboundTls{dir_.path() / "key.pem", dir_.path() / "cert.pem", tls_port});
    }

    std::shared_ptr<Outcome> start(const std::shared_ptr<DnsFramedConnection>& connection, Uint8Vector query) {
        auto outcome = std::make_shared<Outcome>();
        on_loop([connection, outcome, query = std::make_shared<Uint8Vector>(std::move(query))] {
            coro::detach(connection->perform_request(*query, 10000ms),
                         [outcome, query](Connection::Reply reply) { outcome->reply.emplace(std::move(reply)); });
        });
        return outcome;
    }
    bool ended(const std::shared_ptr<Outcome>& outcome) {
        return testsupport::wait_until([&] { return on_loop([outcome] { return outcome->reply.has_value(); }); }, 30s,
                                       5ms);
    }
    std::shared_ptr<DotConnection> add_connection() {
        return on_loop([this] {
            auto connection = static_cast<test::TestPool<DotConnection>*>(pool_.get())->add_connection();
            kept_.push_back(connection);  // released on the loop thread, whoever else held it
            return connection;
        });
    }

    testsupport::TempDir dir_{"keelway-dns-stack"};
    test::TestPki pki_;
    std::vector<test::ARecord> records_;
    std::unique_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
    std::vector<std::string> bootstrap_;
    std::shared_ptr<test::BootstrappedDotUpstream> upstream_;
    std::shared_ptr<ConnectionPoolBase> pool_;
    std::vector<std::shared_ptr<DnsFramedConnection>> kept_;
};

TEST_F(DnsStack, BootstrappedDotThroughSocks5) {
    auto unbound = start_unbound();
    ASSERT_TRUE(unbound->ready()) << unbound->log();
    const uint16_t tls_port = unbound->tls_port();
    test::Dnsmasq answering{{{"dot.test", "127.0.0.1"}}};
    test::Dnsmasq silent{{}};
    ASSERT_TRUE(answering.ready() && silent.ready()) << answering.log() << silent.log();
    test::Danted danted;
    ASSERT_TRUE(danted.ready()) << danted.log();

    OutboundProxySettings proxy{OPP_SOCKS5, "127.0.0.1", danted.port(), {}, std::nullopt};
    bootstrap_ = {silent.address().str(), answering.address().str()};
    on_loop([&] {
        factory_ = std::make_unique<SocketFactory>(SocketFactory::Parameters{
            .loop = loop(),
            .outbound_proxy_settings = &proxy,
            .verifier = std::make_unique<DefaultVerifier>(dir_.path() / "ca.pem"),
        });
        config_.emplace(UpstreamFactoryConfig{.loop = loop(), .socket_factory = factory_.get(), .timeout = 10000ms});
        UpstreamOptions options;
        options.address = "tls://dot.test:" + std::to_string(tls_port);
        upstream_ = std::make_shared<test::BootstrappedDotUpstream>(options, *config_, std::vector<CertFingerprint>{});
        // The SOCKS5 proxy would resolve the name itself: bootstrap through dnsmasq instead.
        EXPECT_EQ(upstream_->init(), nullptr);
        EXPECT_EQ(upstream_->bootstrapper(), nullptr);
        const std::string server = "dot.test:" + std::to_string(tls_port);
        upstream_->set_bootstrapper(std::make_unique<Bootstrapper>(Bootstrapper::Params{
            .address_string = server,
            .default_port = 853,
            .bootstrap = &bootstrap_,
            .timeout = 5000ms,
            .upstream_config = &*config_,
        }));
        EXPECT_EQ(upstream_->bootstrapper()->init(), nullptr);
        pool_ = std::make_shared<test::TestPool<DotConnection>>(loop(), upstream_, 10);
    });

    auto connection = add_connection();
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < kQueries; ++i) {
        outcomes.push_back(start(connection, test::make_a_query(name_of(i), static_cast<uint16_t>(1000 + i))));
    }
    for (int i = 0; i < kQueries; ++i) {
        ASSERT_TRUE(ended(outcomes[i]));
        ASSERT_TRUE(outcomes[i]->reply->has_value()) << outcomes[i]->reply->error()->str();
        EXPECT_EQ(test::message_id(outcomes[i]->reply->value()), 1000 + i);
        EXPECT_EQ(test::a_records(outcomes[i]->reply->value()), std::vector<std::string>{address_of(i)});
    }
    const SocketAddress server{"127.0.0.1", tls_port};
    EXPECT_EQ(on_loop([&] { return upstream_->bootstrapper()->cached(); }), std::vector<SocketAddress>{server});
    EXPECT_EQ(on_loop([&] { return pool_->connections().size(); }), 1U);

    // Stopped with requests waiting: they fail and the address leaves the cache.
    unbound->signal(SIGSTOP);
    std::vector<std::shared_ptr<Outcome>> waiting;
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(start(connection, test::make_a_query(name_of(i), static_cast<uint16_t>(i))));
    }
    ASSERT_TRUE(
        testsupport::wait_until([&] { return on_loop([&] { return connection->requests_in_flight(); }) == 20; }));
    unbound->signal(SIGKILL);
    unbound.reset();
    for (const auto& w : waiting) {
        ASSERT_TRUE(ended(w));
        ASSERT_TRUE(w->reply->has_error());
        const DnsError code = w->reply->error()->code();
        EXPECT_TRUE(code == DE_SOCKET_ERROR || code == DE_CONNECTION_ERROR) << w->reply->error()->str();
    }
    EXPECT_TRUE(on_loop([&] { return upstream_->bootstrapper()->cached(); }).empty());
    EXPECT_TRUE(on_loop([&] { return pool_->connections().empty(); }));

    // Restarted: the next connection bootstraps again and answers.
    unbound = start_unbound(tls_port);
    ASSERT_TRUE(unbound->ready()) << unbound->log();
    auto next = add_connection();
    auto again = start(next, test::make_a_query(name_of(7), 0x7777));
    ASSERT_TRUE(ended(again));
    ASSERT_TRUE(again->reply->has_value()) << again->reply->error()->str();
    EXPECT_EQ(test::message_id(again->reply->value()), 0x7777);
    EXPECT_EQ(test::a_records(again->reply->value()), std::vector<std::string>{address_of(7)});
    // The emptied cache was filled by a new resolution.
    EXPECT_EQ(on_loop([&] { return upstream_->bootstrapper()->cached(); }), std::vector<SocketAddress>{server});
}

}  // namespace
}  // namespace hc::dns
