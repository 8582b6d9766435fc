// The plain upstream over UDP through a SOCKS5 proxy with UDP association (danted in
// front of dnsmasq): exchanges, one after another or under way at once, share one socket,
// and so one association, for 256 exchanges, then a fresh one (a fresh relay port) takes
// over; replies are matched to the exchanges by wire id and question; a proxy that went
// away and came back serves the next exchange over a new association, kept again.
// Loopback servers never go through the proxy, so dnsmasq also listens on an address of
// a veth device; the process runs in a network namespace of its own.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/tests/support/dns_queries.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/proxy_peers.h"
#include "keelway/dns/upstream/plain_upstream.h"
#include "keelway/dns/upstream/upstream.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::answers;
using test::make_query;

// Control connections of associations (and any other TCP connection) towards `port` in
// the given state.
size_t connections_to(uint16_t port, const std::string& state = "established") {
    auto r = testsupport::sh("ss -Htn state " + state + " '( dport = :" + std::to_string(port) + " )' | wc -l", false);
    return std::stoul(r.out.empty() ? "0" : r.out);
}

// Connections to the port on their way to being closed, short of TIME-WAIT.
size_t closing_connections_to(uint16_t port) {
    return connections_to(port, "fin-wait-1 state fin-wait-2 state closing state last-ack state close-wait");
}

constexpr const char* kServerAddress = "10.77.0.1";

class PlainUpstreamSocksTest : public test::LoopTest {
protected:
    // Before any thread starts: the loop thread and the servers inherit the namespace.
    static void SetUpTestSuite() {
        if (!testsupport::is_root()) {
            return;
        }
        in_namespace_ = unshare(CLONE_NEWNET) == 0 &&
                        std::system(
                            "ip link set lo up && ip link add kw0 type veth peer name kw1 && "
                            "ip addr add 10.77.0.1/24 dev kw0 && ip link set kw0 up && ip link set kw1 up") == 0;
    }
    void SetUp() override {
        VARDA_REQUIRE_ROOT();
        for (const char* program : {"danted", "dnsmasq", "ss", "ip"}) {
            if (!testsupport::have_program(program)) {
                GTEST_SKIP() << "needs " << program;
            }
        }
        ASSERT_TRUE(in_namespace_) << "network namespace set-up failed";
        LoopTest::SetUp();
        dnsmasq_ = std::make_unique<test::Dnsmasq>(
            std::vector<test::ARecord>{{"udp-a.test", "192.0.2.21"}, {"udp-b.test", "192.0.2.22"}},
            test::DnsmasqArgs{{std::string("--listen-address=") + kServerAddress}});
        ASSERT_TRUE(dnsmasq_->ready()) << dnsmasq_->log();
        danted_ = std::make_unique<test::Danted>();
        ASSERT_TRUE(danted_->ready()) << danted_->log();
        settings_.protocol = OPP_SOCKS5_UDP;
        settings_.address = "127.0.0.1";
        settings_.port = danted_->port();
        on_loop([this] {
            factory_ = std::make_unique<SocketFactory>(
                SocketFactory::Parameters{.loop = loop(), .outbound_proxy_settings = &settings_});
            config_.emplace(UpstreamFactoryConfig{.loop = loop(), .socket_factory = factory_.get(), .timeout = 5000ms});
            UpstreamOptions options;
            options.address = std::string("udp://") + kServerAddress + ":" + std::to_string(dnsmasq_->port());
            UpstreamFactory::CreateResult result = UpstreamFactory{*config_}.create_upstream(options);
            ASSERT_TRUE(result.has_value()) << result.error()->str();
            upstream_ = result.value();
        });
    }
    void TearDown() override {
        if (loop_ == nullptr) {
            return;
        }
        on_loop([this] {
            upstream_.reset();
            if (factory_ != nullptr) {
                factory_->deinit();
            }
            factory_.reset();
        });
        LoopTest::TearDown();
    }

    // The addresses of one UDP exchange, or the error's text.
    std::vector<std::string> ask(const std::string& name, uint16_t id) {
        ldns_pkt_ptr query = make_query(name, LDNS_RR_TYPE_A, id);
        Upstream::ExchangeResult reply = run(exchange_task(upstream_.get(), query.get()));
        if (!reply.has_value()) {
            return {"error: " + reply.error()->str()};
        }
        EXPECT_EQ(ldns_pkt_id(reply->get()), id);
        return answers(reply->get());
    }
    static coro::Task<Upstream::ExchangeResult> exchange_task(Upstream* upstream, const ldns_pkt* query) {
        co_return co_await upstream->exchange(query, nullptr);
    }

    // Exchanges under way at once, one per name, with the ids 0x100, 0x101 ...
    std::vector<std::future<Upstream::ExchangeResult>> start_exchanges(Upstream* upstream,
                                                                       const std::vector<std::string>& names,
                                                                       std::vector<ldns_pkt_ptr>& queries) {
        std::vector<std::future<Upstream::ExchangeResult>> replies;
        for (size_t i = 0; i < names.size(); ++i) {
            queries.push_back(make_query(names[i], LDNS_RR_TYPE_A, static_cast<uint16_t>(0x100 + i)));
            replies.push_back(coro::to_future(loop(), exchange_task(upstream, queries.back().get())));
        }
        return replies;
    }

    static inline bool in_namespace_ = false;
    std::unique_ptr<test::Dnsmasq> dnsmasq_;
    std::unique_ptr<test::Danted> danted_;
    OutboundProxySettings settings_;
    std::unique_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
    std::shared_ptr<Upstream> upstream_;
};

const std::vector<std::string> kA{"192.0.2.21"};
const std::vector<std::string> kB{"192.0.2.22"};

TEST_F(PlainUpstreamSocksTest, ExchangesShareAnAssociationForItsShareOfQueries) {
    // Connections the fixture already closed (the proxy's readiness probe), once their
    // closing handshakes are over.
    const uint16_t port = danted_->port();
    ASSERT_TRUE(testsupport::wait_until([&] { return closing_connections_to(port) == 0; }, 10s));
    const size_t closed_before = connections_to(port, "time-wait");
    for (uint16_t id = 0; id < 20; ++id) {
        ASSERT_EQ(ask(id % 2 == 0 ? "udp-a.test" : "udp-b.test", id), id % 2 == 0 ? kA : kB) << danted_->log();
    }
    // One socket served all of them, so one association (one control connection) did:
    // an association per query cost a connection and a handshake with the proxy each.
    EXPECT_EQ(connections_to(danted_->port()), 1u);
    EXPECT_EQ(connections_to(danted_->port(), "time-wait"), closed_before);
    // Half way through its share its successor connects, so that the exchanges after the
    // last one find an association ready instead of waiting for a connection and a handshake.
    for (uint16_t id = 20; id < 150; ++id) {
        ASSERT_EQ(ask("udp-a.test", id), kA) << danted_->log();
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return connections_to(port) == 2; }, 10s)) << connections_to(port);
    // After 256 exchanges the socket gives way to its successor, and its association ends.
    for (uint16_t id = 150; id < 300; ++id) {
        ASSERT_EQ(ask("udp-a.test", id), kA) << danted_->log();
    }
    EXPECT_EQ(connections_to(danted_->port()), 1u);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return closing_connections_to(port) == 0 && connections_to(port, "time-wait") == closed_before + 1; },
        10s))
        << connections_to(port, "time-wait") << " closed, " << closed_before << " before";
}

TEST_F(PlainUpstreamSocksTest, AProxyThatCameBackServesTheNextExchange) {
    ASSERT_EQ(ask("udp-a.test", 1), kA) << danted_->log();
    // The proxy goes away and comes back on the same port.
    const uint16_t port = danted_->port();
    danted_->stop();
    ASSERT_TRUE(testsupport::wait_until([&] { return connections_to(port) == 0; }, 10s));
    danted_ = std::make_unique<test::Danted>(port);
    ASSERT_TRUE(danted_->ready()) << danted_->log();
    // The kept socket's association ended with the proxy: the first exchange after the
    // drop already succeeds over a new one, and the ones after it keep that one.
    for (uint16_t id = 2; id < 6; ++id) {
        EXPECT_EQ(ask("udp-b.test", id), kB) << danted_->log();
    }
    EXPECT_EQ(connections_to(port), 1u);
}

// The local ports of the connected UDP sockets towards loopback: the upstream's sockets
// through the proxy, each bound to its association's relay.
std::vector<std::string> udp_sockets_to_loopback() {
    auto r = testsupport::sh("ss -Hun state established '( dst 127.0.0.1 )' | awk '{print $3}' | sed 's/.*://'", false);
    std::vector<std::string> ports;
    std::string port;
    for (char c : r.out + "\n") {
        if (c == '\n') {
            if (!port.empty()) {
                ports.push_back(port);
            }
            port.clear();
        } else {
            port += c;
        }
    }
    return ports;
}

TEST_F(PlainUpstreamSocksTest, KeptAssociationsThatWentSilentAreDroppedAfterTheFirstTimeOut) {
    if (!testsupport::have_program("nft")) {
        GTEST_SKIP() << "needs nft";
    }
    // An upstream of its own with a short budget: each silent association costs one.
    std::shared_ptr<Upstream> upstream;
    on_loop([&] {
        UpstreamFactoryConfig config = *config_;
        config.timeout = 1500ms;
        UpstreamOptions options;
        options.address = std::string("udp://") + kServerAddress + ":" + std::to_string(dnsmasq_->port());
        UpstreamFactory::CreateResult result = UpstreamFactory{config}.create_upstream(options);
        ASSERT_TRUE(result.has_value()) << result.error()->str();
        upstream = result.value();
    });
    ASSERT_NE(upstream, nullptr);
    auto ask_upstream = [&](uint16_t id) {
        ldns_pkt_ptr query = make_query("udp-a.test", LDNS_RR_TYPE_A, id);
        Upstream::ExchangeResult reply = run(exchange_task(upstream.get(), query.get()));
        return reply.has_value() ? answers(reply->get()) : std::vector<std::string>{"error: " + reply.error()->str()};
    };
    // Exchanges under way at once share one socket, kept after their answers.
    constexpr uint16_t kConcurrent = 4;
    std::vector<ldns_pkt_ptr> queries;
    std::vector<std::future<Upstream::ExchangeResult>> replies;
    for (uint16_t id = 0; id < kConcurrent; ++id) {
        queries.push_back(make_query("udp-a.test", LDNS_RR_TYPE_A, id));
        replies.push_back(coro::to_future(loop(), exchange_task(upstream.get(), queries.back().get())));
    }
    for (auto& reply : replies) {
        ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
        Upstream::ExchangeResult result = reply.get();
        ASSERT_TRUE(result.has_value()) << result.error()->str() << danted_->log();
    }
    std::vector<std::string> kept = udp_sockets_to_loopback();
    ASSERT_FALSE(kept.empty());
    // Their associations go silent: the control connections stay, nothing relayed arrives.
    std::string ports;
    for (const std::string& port : kept) {
        ports += (ports.empty() ? "" : ", ") + port;
    }
    // The namespace is the test's own: so is the table, removed whatever the outcome.
    struct SilentPorts {
        ~SilentPorts() { testsupport::sh("nft delete table inet kwsilent", false); }
    } silent;
    testsupport::RunResult blocked = testsupport::sh(
        "nft add table inet kwsilent && nft add chain inet kwsilent in '{ type filter hook input priority 0; }' && "
        "nft add rule inet kwsilent in udp dport '{ " +
            ports + " }' drop",
        false);
    ASSERT_EQ(blocked.status, 0) << blocked.err;
    // The first exchange after it meets the silent association and runs out of time; the
    // next goes over a fresh one.
    EXPECT_NE(ask_upstream(10), kA);
    EXPECT_EQ(ask_upstream(11), kA) << danted_->log();
    EXPECT_EQ(ask_upstream(12), kA) << danted_->log();
    on_loop([&] { upstream.reset(); });
}

TEST_F(PlainUpstreamSocksTest, ExchangesUnderWayAtOnceShareOneAssociation) {
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) {
        names.push_back(i % 2 == 0 ? "udp-a.test" : "udp-b.test");
    }
    std::vector<ldns_pkt_ptr> queries;
    std::vector<std::future<Upstream::ExchangeResult>> replies = start_exchanges(upstream_.get(), names, queries);
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].wait_for(30s), std::future_status::ready);
        Upstream::ExchangeResult result = replies[i].get();
        ASSERT_TRUE(result.has_value()) << result.error()->str() << danted_->log();
        EXPECT_EQ(ldns_pkt_id(result->get()), 0x100 + i);
        EXPECT_EQ(answers(result->get()), i % 2 == 0 ? kA : kB) << i;
    }
    // One control connection: an association per exchange under way cost a connection
    // and a handshake with the proxy each, and a socket and a flow on its other side.
    EXPECT_EQ(connections_to(danted_->port()), 1u);
}

// A server behind the proxy that answers each query first with the question of another
// one under way on the same association: such a reply goes to neither exchange.
TEST_F(PlainUpstreamSocksTest, RepliesReachOnlyTheExchangeWhoseIdAndQuestionTheyCarry) {
    test::PythonDns server{"crossed", kServerAddress};
    ASSERT_TRUE(server.ready());
    std::shared_ptr<Upstream> upstream;
    on_loop([&] {
        UpstreamOptions options;
        options.address = "udp://" + server.address();
        UpstreamFactory::CreateResult result = UpstreamFactory{*config_}.create_upstream(options);
        ASSERT_TRUE(result.has_value()) << result.error()->str();
        upstream = result.value();
    });
    ASSERT_NE(upstream, nullptr);
    const std::vector<std::string> names{"first.test", "second.test", "third.test", "fourth.test"};
    std::vector<ldns_pkt_ptr> queries;
    std::vector<std::future<Upstream::ExchangeResult>> replies = start_exchanges(upstream.get(), names, queries);
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(replies[i].wait_for(30s), std::future_status::ready);
        Upstream::ExchangeResult result = replies[i].get();
        ASSERT_TRUE(result.has_value()) << result.error()->str() << danted_->log();
        EXPECT_EQ(ldns_pkt_id(result->get()), 0x100 + i);
        EXPECT_EQ(question_owner(result->get()), names[i] + ".") << i;
    }
    // The queries went out together on one association, so the server crossed them.
    std::vector<uint16_t> ports = server.ports('U');
    ASSERT_EQ(ports.size(), names.size());
    for (uint16_t port : ports) {
        EXPECT_EQ(port, ports.front());
    }
    on_loop([&] { upstream.reset(); });
}

}  // namespace
}  // namespace hc::dns
