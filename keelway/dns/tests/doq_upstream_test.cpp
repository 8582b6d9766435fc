#include "keelway/dns/upstream/doq_upstream.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/common/parallel.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/doq_server.h"
#include "keelway/dns/tests/support/dns_queries.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/upstream_fixture.h"
#include "keelway/dns/tests/support/proxy_doubles.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

using test::answers;

ldns_pkt_ptr make_query(const std::string& name, uint16_t id) {
    return test::a_query(name, id);
}

// A name with this many addresses has a reply of about 500 bytes.
constexpr int kManyAddresses = 28;

class DoqUpstreamTest : public test::UpstreamTest {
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
        set_factory(
            [&] {
                return SocketFactory::Parameters{
                    .loop = loop(),
                    .verifier = std::make_unique<DefaultVerifier>(dir_.path() / "ca.pem"),
                };
            },
            5000ms);
    }
    test::DoqServerOptions server_options(const hc::test::TestCert& leaf) {
        return {
            .backend_port = unbound_->port(), .cert = leaf.cert.get(), .chain = chain_.get(), .key = leaf.key.get()};
    }
    UpstreamFactory::CreateResult create(const std::string& address) {
        UpstreamOptions options;
        options.address = address;
        return UpstreamTest::create(options);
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
    // `workers` runs of `many_exchanges` at once; the count of complete replies of all.
    static coro::Task<int> many_exchanges_at_once(Upstream* upstream, int workers, int each) {
        std::vector<coro::Task<int>> tasks;
        for (int i = 0; i < workers; ++i) {
            tasks.push_back(many_exchanges(upstream, each));
        }
        auto all = parallel::all_of(std::move(tasks));
        std::vector<parallel::Ended<int>> ended = co_await all;
        int complete = 0;
        for (const parallel::Ended<int>& e : ended) {
            complete += e.result;
        }
        co_return complete;
    }
    // Exchanges of one.test. and two.test. in turn, all started at once.
    coro::Task<std::vector<Upstream::ExchangeResult>> exchanges_at_once(Upstream* upstream, int count) {
        std::vector<coro::Task<Upstream::ExchangeResult>> tasks;
        for (int i = 0; i < count; ++i) {
            tasks.push_back(exchange_task(upstream, make_query(i % 2 == 0 ? "one.test." : "two.test.", i + 1)));
        }
        auto all = parallel::all_of(std::move(tasks));
        std::vector<parallel::Ended<Upstream::ExchangeResult>> ended = co_await all;
        std::vector<Upstream::ExchangeResult> out;
        for (auto& e : ended) {
            out.push_back(std::move(e.result));
        }
        co_return out;
    }
    // An upstream for dot.test at `port` that knows the two loopback addresses.
    UpstreamPtr doq_on_both_loopbacks(uint16_t port) {
        return doq_on(port, {Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Ipv4Address{127, 0, 0, 1}});
    }
    UpstreamPtr doq_on(uint16_t port, std::vector<IpAddress> addresses) {
        UpstreamOptions options;
        options.address = "quic://dot.test:" + std::to_string(port);
        options.known_addresses = std::move(addresses);
        UpstreamFactory::CreateResult made = on_loop([&] {
            UpstreamFactory factory{*config_};
            return factory.create_upstream(options);
        });
        EXPECT_TRUE(made.has_value()) << made.error()->str();
        if (!made.has_value()) {
            return nullptr;
        }
        upstreams_.push_back(made.value());
        return made.value();
    }

    testsupport::TempDir dir_{"keelway-doq-upstream"};
    test::TestPki pki_;
    bssl::UniquePtr<STACK_OF(X509)> chain_;
    std::unique_ptr<test::Unbound> unbound_;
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

TEST_F(DoqUpstreamTest, TenMebibytesOfRepliesFlowOverOneConnection) {
    // Replies of about 500 bytes, ten times more than the 1 MiB the connection grants at
    // first: without credit given back the server could send no more after the first MiB.
    test::DoqServer server{server_options(pki_.leaf)};
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    constexpr int kWorkers = 20;
    constexpr int kEach = 1100;
    EXPECT_EQ(run(many_exchanges_at_once(upstream.get(), kWorkers, kEach), std::chrono::seconds(300)),
              kWorkers * kEach);
    EXPECT_GE(server.reply_bytes(), uint64_t{10} << 20);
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
    std::vector<Upstream::ExchangeResult> results = run(exchanges_at_once(upstream.get(), 3));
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

TEST(DoqSendAlert, OnlyCertificateAlertsMakeAHandshakeError) {
    // What send_alert records for an alert we send, and so what the pending requests end
    // with: a handshake error named after the recorded alert, or (nothing recorded) the
    // plain "Connection error" of the disconnect.
    struct Case {
        std::vector<int> alerts;
        int recorded;
        const char* name;
    };
    const std::vector<Case> cases{
        {{4, 5, 6, 13, 14, 15, 16, 27, 28, 62, 63, 64}, 42, "BC"},
        {{9, 10, 11, 12}, 45, "CE"},
        {{23}, 44, "CR"},
        {{26}, 43, "UC"},
        {{1, 2, 3, 7, 8, 17, 18, 19, 20, 21, 22, 24, 25, 33, 50, 65, 66}, 0, nullptr},
        {{0, 29, 30, 31, 32, 34, 40, 46, 49, 51, 61, 67, 128, 255}, 46, "CU"},
    };
    for (const Case& c : cases) {
        for (int alert : c.alerts) {
            SCOPED_TRACE("alert " + std::to_string(alert));
            const int recorded = DoqUpstream::tls_error_for_alert(static_cast<uint8_t>(alert));
            EXPECT_EQ(recorded, c.recorded);
            Error<DnsError> error = DoqUpstream::handshake_failure(recorded);
            if (c.name == nullptr) {
                EXPECT_EQ(error, nullptr) << error->str();
                continue;
            }
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), DE_HANDSHAKE_ERROR);
            EXPECT_EQ(error->message(), c.name);
            EXPECT_NE(error->str().find("Error while handshaking to server"), std::string::npos) << error->str();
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

TEST_F(DoqUpstreamTest, BothAddressesGetTheSameInitialFlight) {
    test::DoqServerOptions options = server_options(pki_.leaf);
    options.listen = test::DoqServerOptions::BOTH;
    test::DoqServer server{options};
    ASSERT_NE(server.port(), 0) << "no port free on both loopback addresses";
    UpstreamPtr upstream = doq_on_both_loopbacks(server.port());
    ASSERT_NE(upstream, nullptr);
    Upstream::ExchangeResult reply = exchange(upstream);
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(answers(reply.value().get()), std::vector<std::string>{"192.0.2.1"});
    std::map<std::string, std::vector<std::vector<uint8_t>>> initials = server.initials();
    ASSERT_EQ(initials.count("::1"), 1U);
    ASSERT_EQ(initials.count("127.0.0.1"), 1U);
    // One connection attempt goes to both: the same bytes, not two handshakes.
    EXPECT_EQ(initials["::1"].front(), initials["127.0.0.1"].front());
    // The second exchange stays on the one socket that won.
    const size_t initial_count = initials["::1"].size() + initials["127.0.0.1"].size();
    ASSERT_TRUE(exchange(upstream, "two.test.").has_value());
    initials = server.initials();
    EXPECT_EQ(initials["::1"].size() + initials["127.0.0.1"].size(), initial_count);
}

TEST_F(DoqUpstreamTest, RefusedOnEveryAddressEndsWithSocketError) {
    // A UDP socket hears no refusal (an ICMP error is only logged and the timers decide),
    // but one through an outbound SOCKS5 proxy does when the proxy refuses, as the cause
    // of the proxy's error: here nothing listens on the proxy's port, for both candidates.
    OutboundProxySettings proxy{.protocol = OPP_SOCKS5_UDP, .address = "127.0.0.1", .port = testsupport::free_port()};
    std::unique_ptr<SocketFactory> proxied = on_loop([&] {
        return std::make_unique<SocketFactory>(SocketFactory::Parameters{
            .loop = loop(),
            .outbound_proxy_settings = &proxy,
            .verifier = std::make_unique<DefaultVerifier>(dir_.path() / "ca.pem"),
        });
    });
    on_loop([&] { config_->socket_factory = proxied.get(); });
    // Loopback peers bypass the proxy: these documentation addresses go through it.
    UpstreamPtr upstream = doq_on(
        853, {Ipv6Address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Ipv4Address{192, 0, 2, 1}});
    ASSERT_NE(upstream, nullptr);
    Upstream::ExchangeResult reply = exchange(upstream);
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_SOCKET_ERROR) << reply.error()->str();
    on_loop([&] {
        upstreams_.clear();
        upstream.reset();
        proxied.reset();
    });
}

TEST_F(DoqUpstreamTest, VersionNegotiation) {
    struct Case {
        const char* label;
        size_t negotiations;  // Initials answered with Version Negotiation
        bool lists_v1;
        bool answered;
        const char* reason;  // the disconnect reason logged, if any
    };
    // QUIC drops a Version Negotiation that lists the version the client chose (the
    // downgrade protection of RFC 9000, section 6.2): the upstream only ever starts with
    // version 1, so it carries on and connects when its Initial is sent again. One
    // without version 1 fails our callback: nothing is common, and the handshake timer
    // ends the attempt.
    const std::vector<Case> cases{
        {"lists version 1", 1, true, true, nullptr},
        {"without version 1", 1000, false, false, "Disconnect reason: Handshake timer expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::DoqServerOptions options = server_options(pki_.leaf);
        options.version_negotiations = c.negotiations;
        options.negotiation_lists_v1 = c.lists_v1;
        test::DoqServer server{options};
        test::LogCapture log;
        on_loop([&] { config_->timeout = c.answered ? 5000ms : 1500ms; });
        UpstreamPtr upstream = doq(server.port());
        ASSERT_NE(upstream, nullptr);
        Upstream::ExchangeResult reply = exchange(upstream);
        EXPECT_GE(server.version_negotiations_sent(), 1U);
        EXPECT_FALSE(log.contains("Switching QUIC version"));
        if (c.answered) {
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(answers(reply.value().get()), std::vector<std::string>{"192.0.2.1"});
            EXPECT_EQ(server.connections(), 1U);
            EXPECT_GE(server.initials()["127.0.0.1"].size(), 2U) << "the Initial is sent again";
        } else {
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(reply.error()->code(), DE_CONNECTION_ERROR) << reply.error()->str();
            EXPECT_EQ(server.connections(), 0U);
            EXPECT_TRUE(log.contains(c.reason));
        }
        // The upstream ends on its loop before the next case.
        on_loop([&] {
            upstreams_.clear();
            upstream.reset();
        });
    }
}

TEST_F(DoqUpstreamTest, AServerThatClosesEndsEveryPendingRequestAtOnce) {
    test::DoqServerOptions options = server_options(pki_.leaf);
    options.close_after = 2;
    test::DoqServer server{options};
    // Far longer than the test may take: a request that waited for it would hang the test.
    on_loop([&] { config_->timeout = 120s; });
    UpstreamPtr upstream = doq(server.port());
    ASSERT_NE(upstream, nullptr);
    ASSERT_TRUE(exchange(upstream, "one.test.").has_value());
    ASSERT_TRUE(exchange(upstream, "two.test.").has_value());
    // The next query closes the connection with three requests pending.
    std::vector<Upstream::ExchangeResult> results = run(exchanges_at_once(upstream.get(), 3));
    ASSERT_EQ(results.size(), 3U);
    for (const Upstream::ExchangeResult& r : results) {
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code(), DE_CONNECTION_ERROR) << r.error()->str();
    }
    // The next exchange opens a new connection.
    Upstream::ExchangeResult again = exchange(upstream, "two.test.");
    ASSERT_TRUE(again.has_value()) << again.error()->str();
    EXPECT_EQ(answers(again.value().get()), std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(server.connections(), 2U);
}

TEST(DoqReplyFraming, TheLengthPrefixBoundsTheReply) {
    struct Case {
        std::vector<uint8_t> received;
        DoqUpstream::ReplyFraming framing;
    };
    const std::vector<Case> cases{
        {{}, DoqUpstream::RF_MORE},
        {{0}, DoqUpstream::RF_MORE},
        {{0, 0}, DoqUpstream::RF_COMPLETE},
        {{0, 0, 1}, DoqUpstream::RF_OVERSIZE},
        {{0, 3, 1, 2}, DoqUpstream::RF_MORE},
        {{0, 3, 1, 2, 3}, DoqUpstream::RF_COMPLETE},
        {{0, 3, 1, 2, 3, 4}, DoqUpstream::RF_OVERSIZE},
        {{1, 0, 1}, DoqUpstream::RF_MORE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DoqUpstream::reply_framing(Uint8View{c.received.data(), c.received.size()}), c.framing)
            << c.received.size() << " bytes";
    }
}

TEST_F(DoqUpstreamTest, BytesBeyondTheLengthPrefixEndTheRequestAsABadResponse) {
    // A few bytes come in the frame that ends the stream; a few thousand make the reply
    // span packets, so the excess is found while the bytes are gathered.
    for (size_t trailing : {size_t{5}, size_t{3000}}) {
        SCOPED_TRACE(std::to_string(trailing) + " bytes too many");
        test::DoqServerOptions options = server_options(pki_.leaf);
        options.trailing_bytes = trailing;
        test::DoqServer server{options};
        UpstreamPtr upstream = doq(server.port());
        ASSERT_NE(upstream, nullptr);
        for (const char* name : {"one.test.", "two.test."}) {
            Upstream::ExchangeResult reply = exchange(upstream, name);
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(reply.error()->code(), DE_BAD_RESPONSE) << reply.error()->str();
        }
        // The stream is reset, the connection stays.
        EXPECT_EQ(server.connections(), 1U);
        on_loop([&] {
            upstreams_.clear();
            upstream.reset();
        });
    }
}

}  // namespace
}  // namespace hc::dns
