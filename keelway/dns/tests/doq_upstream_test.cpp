#include "keelway/dns/upstream/doq_upstream.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/common/parallel.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/doq_server.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

ldns_pkt_ptr make_query(const std::string& name, uint16_t id) {
    ldns_pkt* packet = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&packet, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_set_id(packet, id);
    return ldns_pkt_ptr{packet};
}

std::vector<std::string> answers(const ldns_pkt* reply) {
    std::vector<std::string> out;
    const ldns_rr_list* list = ldns_pkt_answer(reply);
    for (size_t i = 0; list != nullptr && i < ldns_rr_list_rr_count(list); ++i) {
        UniquePtr<char, &free> text{ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(list, i), 0))};
        out.emplace_back(text.get());
    }
    return out;
}

// A name with this many addresses has a reply of about 500 bytes.
constexpr int kManyAddresses = 28;

class DoqUpstreamTest : public test::LoopTest {
protected:
    void SetUp() override {
        if (!testsupport::have_program("unbound")) {
            GTEST_SKIP() << "needs unbound";
        }
        LoopTest::SetUp();
        pki_.write(dir_.path());
        std::vector<test::ARecord> records{{"one.test", "192.0.2.1"}, {"two.test", "192.0.2.2"}};
        for (int i = 1; i <= kManyAddresses; ++i) {
            records.push_back({"many.test", "198.51.100." + std::to_string(i)});
        }
        unbound_ = std::make_unique<test::Unbound>(records);
        ASSERT_TRUE(unbound_->ready()) << unbound_->log();
        chain_.reset(sk_X509_new_null());
        X509_up_ref(pki_.inter.cert.get());
        sk_X509_push(chain_.get(), pki_.inter.cert.get());
        on_loop([&] {
            factory_ = std::make_unique<SocketFactory>(SocketFactory::Parameters{
                .loop = loop(),
                .verifier = std::make_unique<DefaultVerifier>(dir_.path() / "ca.pem"),
            });
            config_.emplace(UpstreamFactoryConfig{.loop = loop(), .socket_factory = factory_.get(), .timeout = 5000ms});
        });
    }
    void TearDown() override {
        if (loop_ != nullptr) {
            on_loop([this] {
                upstreams_.clear();
                factory_.reset();
            });
        }
        LoopTest::TearDown();
    }
    test::DoqServerOptions server_options(const hc::test::TestCert& leaf) {
        return {
            .backend_port = unbound_->port(), .cert = leaf.cert.get(), .chain = chain_.get(), .key = leaf.key.get()};
    }
    UpstreamFactory::CreateResult create(const std::string& address) {
        return on_loop([&] {
            UpstreamOptions options;
            options.address = address;
            UpstreamFactory factory{*config_};
            UpstreamFactory::CreateResult result = factory.create_upstream(options);
            if (result.has_value()) {
                upstreams_.push_back(result.value());
            }
            return result;
        });
    }
    UpstreamPtr doq(uint16_t port) {
        UpstreamFactory::CreateResult result = create("quic://127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(result.has_value()) << result.error()->str();
        return result.has_value() ? result.value() : nullptr;
    }
    Upstream::ExchangeResult exchange(const UpstreamPtr& upstream, const std::string& name = "one.test.",
                                      uint16_t id = 0x4321) {
        return run(exchange_task(upstream.get(), make_query(name, id)));
    }
    // Drops the last reference to the upstream after a while, on the loop.
    static coro::Task<Upstream::ExchangeResult> release_later(EventLoop& loop, UpstreamPtr* upstream, Micros delay) {
        co_await test::sleep_for(loop, delay);
        upstream->reset();
        co_return make_error(DE_INTERNAL_ERROR);
    }
    // Exchanges one after the other; the count of replies that carried every address.
    static coro::Task<int> many_exchanges(Upstream* upstream, int count) {
        int complete = 0;
        for (int i = 0; i < count; ++i) {
            ldns_pkt_ptr query = make_query("many.test.", static_cast<uint16_t>(i));
            Upstream::ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr);
            if (reply.has_value() && answers(reply.value().get()).size() == kManyAddresses) {
                ++complete;
            }
        }
        co_return complete;
    }
    static coro::Task<Upstream::ExchangeResult> exchange_task(Upstream* upstream, ldns_pkt_ptr query) {
        co_return co_await upstream->exchange(query.get(), nullptr);
    }

    testsupport::TempDir dir_{"keelway-doq-upstream"};
    test::TestPki pki_;
    bssl::UniquePtr<STACK_OF(X509)> chain_;
    std::unique_ptr<test::Unbound> unbound_;
    std::unique_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
    std::vector<UpstreamPtr> upstreams_;
};

TEST_F(DoqUpstreamTest, AnswersOverOneConnectionWithTheWireFormOfDoq) {
    test::DoqServer server{server_options(pki_.leaf)};
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    for (auto [name, address, id] : {std::tuple{"one.test.", "192.0.2.1", 0x4321}, {"two.test.", "192.0.2.2", 7}}) {
        SCOPED_TRACE(name);
        Upstream::ExchangeResult reply = exchange(upstream, name, static_cast<uint16_t>(id));
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(ldns_pkt_id(reply.value().get()), id);
        EXPECT_EQ(answers(reply.value().get()), std::vector<std::string>{address});
    }
    EXPECT_EQ(server.connections(), 1U);
    EXPECT_EQ(server.alpns(), std::vector<std::string>{"doq"});
    std::vector<test::DoqQuerySeen> seen = server.queries();
    ASSERT_EQ(seen.size(), 2U);
    for (const test::DoqQuerySeen& q : seen) {
        EXPECT_EQ(q.message_id, 0);
        EXPECT_EQ(q.length_prefix, q.message_length);
        EXPECT_TRUE(q.fin);
        EXPECT_EQ(q.stream_id % 4, 0) << "client-initiated bidirectional";
    }
    EXPECT_NE(seen[0].stream_id, seen[1].stream_id);
}

TEST_F(DoqUpstreamTest, RepliesBeyondTheInitialConnectionWindowKeepFlowing) {
    // 2500 replies of about 500 bytes are more than the 1 MiB the connection grants at
    // first: without credit given back the server could send no more.
    test::DoqServer server{server_options(pki_.leaf)};
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    constexpr int kCount = 2500;
    EXPECT_EQ(run(many_exchanges(upstream.get(), kCount), std::chrono::seconds(120)), kCount);
    EXPECT_EQ(server.connections(), 1U);
}

TEST_F(DoqUpstreamTest, InitNeedsAnAddressOrABootstrap) {
    EXPECT_TRUE(create("quic://127.0.0.1").has_value());
    UpstreamFactory::CreateResult named = create("quic://dns.example");
    ASSERT_TRUE(named.has_error());
    EXPECT_NE(named.error()->str().find("Bootstrap should not be empty"), std::string::npos) << named.error()->str();
}

TEST_F(DoqUpstreamTest, StreamLimitOfOneAnswersQueuedQueriesInTurn) {
    test::DoqServerOptions options = server_options(pki_.leaf);
    options.max_streams_bidi = 1;
    test::DoqServer server{options};
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    std::vector<Upstream::ExchangeResult> results = run([&]() -> coro::Task<std::vector<Upstream::ExchangeResult>> {
        std::vector<coro::Task<Upstream::ExchangeResult>> tasks;
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(exchange_task(upstream.get(), make_query(i % 2 == 0 ? "one.test." : "two.test.", i + 1)));
        }
        auto all = parallel::all_of(std::move(tasks));
        std::vector<parallel::Ended<Upstream::ExchangeResult>> ended = co_await all;
        std::vector<Upstream::ExchangeResult> out;
        for (auto& e : ended) {
            out.push_back(std::move(e.result));
        }
        co_return out;
    }());
    ASSERT_EQ(results.size(), 3U);
    for (const Upstream::ExchangeResult& r : results) {
        EXPECT_TRUE(r.has_value()) << r.error()->str();
    }
    EXPECT_EQ(server.queries().size(), 3U);
}

TEST_F(DoqUpstreamTest, ACertificateForAnotherHostFailsTheHandshake) {
    test::DoqServer server{server_options(pki_.other)};
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    Upstream::ExchangeResult reply = exchange(upstream);
    ASSERT_TRUE(reply.has_error());
    // The verifier's refusal makes TLS send certificate_unknown, which is recorded.
    EXPECT_EQ(reply.error()->code(), DE_HANDSHAKE_ERROR) << reply.error()->str();
    EXPECT_EQ(reply.error()->message(), "CU");
}

TEST(DoqSendAlert, RecordsTheCertificateAlertsOnly) {
    struct Case {
        std::vector<int> alerts;
        int recorded;
    };
    const std::vector<Case> cases{
        {{4, 5, 6, 13, 14, 15, 16, 27, 28, 62, 63, 64}, 42},
        {{9, 10, 11, 12}, 45},
        {{23}, 44},
        {{26}, 43},
        {{1, 2, 3, 7, 8, 17, 18, 19, 20, 21, 22, 24, 25, 33, 50, 65, 66}, 0},
        {{0, 29, 30, 31, 32, 34, 40, 46, 49, 51, 61, 67, 128, 255}, 46},
    };
    for (const Case& c : cases) {
        for (int alert : c.alerts) {
            EXPECT_EQ(DoqUpstream::tls_error_for_alert(static_cast<uint8_t>(alert)), c.recorded) << "alert " << alert;
        }
    }
}

TEST_F(DoqUpstreamTest, ASilentServerTimesOutAndDestroyingShutsDown) {
    test::DoqServerOptions options = server_options(pki_.leaf);
    options.stall = true;
    test::DoqServer server{options};
    on_loop([&] { config_->timeout = 300ms; });
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    Upstream::ExchangeResult reply = exchange(upstream);
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_TIMED_OUT) << reply.error()->str();
}

TEST_F(DoqUpstreamTest, AnIdleConnectionClosesAfterTheKeepAliveWindow) {
    test::DoqServer server{server_options(pki_.leaf)};
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    auto* doq_upstream = dynamic_cast<DoqUpstream*>(upstream.get());
    ASSERT_NE(doq_upstream, nullptr);
    on_loop([&] { doq_upstream->set_keepalive_window_for_test(100ms); });
    ASSERT_TRUE(exchange(upstream).has_value());
    EXPECT_EQ(on_loop([&] { return doq_upstream->state(); }), DoqUpstream::RUN);
    run([&]() -> coro::Task<int> {
        co_await test::sleep_for(loop(), Micros{300'000});
        co_return 0;
    }());
    EXPECT_EQ(on_loop([&] { return doq_upstream->state(); }), DoqUpstream::STOP);
    Upstream::ExchangeResult again = exchange(upstream, "two.test.");
    ASSERT_TRUE(again.has_value()) << again.error()->str();
    EXPECT_EQ(server.connections(), 2U);
}

TEST_F(DoqUpstreamTest, TheAddressThatAnswersWinsTheRace) {
    // The server listens on 127.0.0.1 only: the ::1 candidate is refused and dropped.
    test::DoqServer server{server_options(pki_.leaf)};
    UpstreamOptions options;
    options.address = "quic://dot.test:" + std::to_string(server.port());
    options.known_addresses = {Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Ipv4Address{127, 0, 0, 1}};
    UpstreamFactory::CreateResult made = on_loop([&] {
        UpstreamFactory factory{*config_};
        return factory.create_upstream(options);
    });
    ASSERT_TRUE(made.has_value()) << made.error()->str();
    upstreams_.push_back(made.value());
    Upstream::ExchangeResult reply = exchange(made.value());
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(answers(reply.value().get()), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(server.connections(), 1U);
}

TEST_F(DoqUpstreamTest, DestroyingTheUpstreamEndsItsExchangesWithShuttingDown) {
    test::DoqServerOptions options = server_options(pki_.leaf);
    options.stall = true;
    test::DoqServer server{options};
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    upstreams_.clear();
    using Results = std::vector<std::optional<Upstream::ExchangeResult>>;
    Results results = run([&]() -> coro::Task<Results> {
        std::vector<coro::Task<Upstream::ExchangeResult>> tasks;
        tasks.push_back(exchange_task(upstream.get(), make_query("one.test.", 1)));
        tasks.push_back(exchange_task(upstream.get(), make_query("two.test.", 2)));
        tasks.push_back(release_later(loop(), &upstream, Micros{200'000}));
        auto all = parallel::all_of(std::move(tasks));
        std::vector<parallel::Ended<Upstream::ExchangeResult>> ended = co_await all;
        Results out(3);
        for (auto& e : ended) {
            out[e.index].emplace(std::move(e.result));
        }
        co_return out;
    }());
    ASSERT_EQ(results.size(), 3U);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(results[i].has_value() && results[i]->has_error());
        EXPECT_EQ(results[i]->error()->code(), DE_SHUTTING_DOWN) << results[i]->error()->str();
    }
}

}  // namespace
}  // namespace hc::dns
