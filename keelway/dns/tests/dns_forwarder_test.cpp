// The forwarder with scripted upstreams behind the upstream interface: the upstream
// choice (parallel until measured, weighted picks, penalties, retries, fallbacks), the
// request helpers, and the request path's special answers, filter rules, cache and limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/dns_forwarder.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "log_capture.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

// What one scripted upstream does with each query.
struct Script {
    Millis delay{0};
    ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
    size_t answers = 1;
    std::optional<DnsError> error;        // every exchange fails with this
    std::optional<DnsError> first_error;  // only the first exchange fails with this
    bool silent = false;                  // never answers before its loop stops
    bool aaaa = false;                    // answers with AAAA records instead of A records
    std::string cname;                    // a CNAME of the question to this name before the records
    bool by_question = false;             // AAAA records to an AAAA question, A records to others
};

Uint8Vector to_wire(const ldns_pkt* pkt) {
    uint8_t* wire = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
    Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

ldns_pkt_ptr make_query_pkt(const std::string& name, ldns_rr_type type, uint16_t id = 0x1234) {
    ldns_pkt_ptr pkt{ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), type, LDNS_RR_CLASS_IN, LDNS_RD)};
    ldns_pkt_set_id(pkt.get(), id);
    return pkt;
}

Uint8Vector make_query(const std::string& name, ldns_rr_type type, uint16_t id = 0x1234) {
    return to_wire(make_query_pkt(name, type, id).get());
}

ldns_pkt_ptr parse(const Uint8Vector& wire) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
        return nullptr;
    }
    return ldns_pkt_ptr{pkt};
}

// The wire of an answer with the serial of every SOA record in its authority section set to
// zero: a synthesised SOA's serial is made from the clock, so two answers made a second apart
// differ there and nowhere else.
Uint8Vector without_soa_serials(const Uint8Vector& wire) {
    ldns_pkt_ptr pkt = parse(wire);
    if (pkt == nullptr) {
        return wire;
    }
    ldns_rr_list* authority = ldns_pkt_authority(pkt.get());
    for (size_t i = 0; i < ldns_rr_list_rr_count(authority); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(authority, i);
        if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA && ldns_rr_rd_count(rr) > 2) {
            ldns_rdf_deep_free(ldns_rr_set_rdf(rr, ldns_native2rdf_int32(LDNS_RDF_TYPE_INT32, 0), 2));
        }
    }
    return to_wire(pkt.get());
}

ldns_pkt_ptr answer_for(const ldns_pkt* request, const Script& script, int32_t id) {
    ldns_pkt_ptr reply{ldns_pkt_new()};
    ldns_pkt_set_id(reply.get(), ldns_pkt_id(request));
    ldns_pkt_set_qr(reply.get(), true);
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(request));
    ldns_pkt_set_ra(reply.get(), true);
    ldns_pkt_set_rcode(reply.get(), script.rcode);
    // EDNS and the DO bit echoed, as a server does.
    if (ldns_pkt_edns(request)) {
        ldns_pkt_set_edns_udp_size(reply.get(), 1232);
        ldns_pkt_set_edns_do(reply.get(), ldns_pkt_edns_do(request));
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    if (question != nullptr) {
        ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
        ldns_rdf* owner = ldns_rr_owner(question);
        if (!script.cname.empty()) {
            ldns_rr* rr = ldns_rr_new();
            ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
            ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
            ldns_rr_set_ttl(rr, 300);
            ldns_rr_set_type(rr, LDNS_RR_TYPE_CNAME);
            owner = ldns_dname_new_frm_str(script.cname.c_str());
            ldns_rr_push_rdf(rr, owner);
            ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, rr);
        }
        for (size_t i = 0; i < script.answers; ++i) {
            ldns_rr* rr = ldns_rr_new();
            ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
            ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
            ldns_rr_set_ttl(rr, 300);
            if (script.aaaa || (script.by_question && ldns_rr_get_type(question) == LDNS_RR_TYPE_AAAA)) {
                ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
                std::array<uint8_t, 16> addr{0x20, 0x01, 0x0d, 0xb8};
                addr[15] = uint8_t(i + 1);
                ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, addr.data()));
            } else {
                ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
                std::array<uint8_t, 4> addr{10, uint8_t(id), 0, uint8_t(i + 1)};
                ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, addr.data()));
            }
            ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, rr);
        }
    }
    return reply;
}

class ScriptedUpstream : public Upstream {
public:
    ScriptedUpstream(int32_t id, Script script, const UpstreamFactoryConfig& config)
        : Upstream(make_options(id), config), script_(script) {}

    Error<InitError> init() override { return {}; }
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* /*info*/) override {
        size_t call = calls.fetch_add(1);
        ldns_pkt_ptr copy{ldns_pkt_clone(request)};
        if (script_.silent) {
            co_await test::sleep_for(config_.loop, 3600s);
            co_return make_error(DE_TIMED_OUT);
        }
        if (script_.delay.count() > 0) {
            co_await test::sleep_for(config_.loop, script_.delay);
        }
        if (script_.error.has_value()) {
            co_return make_error(*script_.error);
        }
        if (call == 0 && script_.first_error.has_value()) {
            co_return make_error(*script_.first_error);
        }
        co_return answer_for(copy.get(), script_, options_.id);
    }
    // Ten samples of `ms`: the upstream counts as measured.
    void measured(int64_t ms) {
        rtt_.emplace();
        for (size_t i = 0; i < RttSamples::kCount; ++i) {
            rtt_->add(ms);
        }
    }

    std::atomic<size_t> calls{0};

private:
    static UpstreamOptions make_options(int32_t id) {
        UpstreamOptions o;
        o.address = "127.0.0.1:9";
        o.id = id;
        return o;
    }
    Script script_;
};

// 64:ff9b::/96 and 2001:db8:64::/48.
const Uint8Vector kWellKnownPrefix{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
const Uint8Vector kSecondPrefix{0x20, 0x01, 0x0d, 0xb8, 0x00, 0x64};

class ForwarderTest : public test::LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        settings_.upstreams.push_back(UpstreamOptions{.address = "127.0.0.1:9", .id = 100});
        settings_.fallback_on_failure = true;
        settings_.blocking_ttl = 3600;
        settings_.cache_size = 1000;
        settings_.optimistic_cache = true;
        events_.on_request_processed = [this](const RequestProcessedEvent& e) {
            std::scoped_lock lock(mutex_);
            reports_.push_back(e);
        };
    }
    void TearDown() override {
        if (forwarder_ != nullptr) {
            on_loop([this] {
                forwarder_->deinit();
                return 0;
            });
        }
        LoopTest::TearDown();
        forwarder_.reset();
        manager_.reset();
    }

    // Starts the forwarder on the loop; then puts the scripted upstreams in place.
    void start(const std::vector<Script>& main = {}, const std::vector<Script>& fallbacks = {}) {
        manager_ = std::make_shared<DnsFilterManager>();
        ASSERT_TRUE(manager_->init(settings_).first);
        forwarder_ = std::make_unique<DnsForwarder>();
        Error<DnsProxyInitError> error =
            on_loop([this] { return forwarder_->init(loop_, settings_, events_, manager_); });
        ASSERT_EQ(error, nullptr) << error->str();
        std::vector<UpstreamPtr> up;
        std::vector<UpstreamPtr> fb;
        UpstreamFactoryConfig config{.loop = *loop_, .timeout = 1000ms};
        for (size_t i = 0; i < main.size(); ++i) {
            main_.push_back(std::make_shared<ScriptedUpstream>(int32_t(i + 1), main[i], config));
            up.push_back(main_.back());
        }
        for (size_t i = 0; i < fallbacks.size(); ++i) {
            fallback_.push_back(std::make_shared<ScriptedUpstream>(int32_t(i + 101), fallbacks[i], config));
            fb.push_back(fallback_.back());
        }
        if (!main.empty() || !fallbacks.empty()) {
            forwarder_->replace_upstreams(std::move(up), std::move(fb));
        }
    }

    UpstreamExchangeResult exchange(const std::string& name, bool force_fallback = false) {
        auto request = std::make_shared<ldns_pkt_ptr>(make_query_pkt(name + ".", LDNS_RR_TYPE_A));
        return run([](DnsForwarder* f, std::shared_ptr<ldns_pkt_ptr> req, std::string n,
                      bool force) -> coro::Task<UpstreamExchangeResult> {
            co_return co_await f->do_upstreams_exchange(n, req->get(), force, nullptr);
        }(forwarder_.get(), request, name, force_fallback));
    }

    Uint8Vector query(Uint8Vector wire, std::optional<DnsMessageInfo> info = std::nullopt) {
        return run([](DnsForwarder* f, Uint8Vector w, std::optional<DnsMessageInfo> i) -> coro::Task<Uint8Vector> {
            co_return co_await f->handle_message(w, i.has_value() ? &*i : nullptr);
        }(forwarder_.get(), std::move(wire), info));
    }

    // Stands for a finished DNS64 discovery.
    void use_dns64_prefixes(std::vector<Uint8Vector> prefixes) {
        on_loop([this, &prefixes] {
            forwarder_->dns64_state()->prefixes = std::move(prefixes);
            return 0;
        });
    }

    std::vector<RequestProcessedEvent> reports() {
        std::scoped_lock lock(mutex_);
        return reports_;
    }

    DnsProxySettings settings_;
    DnsProxyEvents events_;
    std::shared_ptr<DnsFilterManager> manager_;
    std::unique_ptr<DnsForwarder> forwarder_;
    std::vector<std::shared_ptr<ScriptedUpstream>> main_;
    std::vector<std::shared_ptr<ScriptedUpstream>> fallback_;
    std::mutex mutex_;
    std::vector<RequestProcessedEvent> reports_;
};

int32_t answered_by(const UpstreamExchangeResult& r) {
    return r.upstream != nullptr ? r.upstream->options().id : -1;
}

// ---- upstream choice -------------------------------------------------------------

TEST_F(ForwarderTest, AllMainUpstreamsAskedUntilMeasuredThenOnePick) {
    start({Script{}, Script{}, Script{}});
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(exchange("a.test").result.has_value());
    }
    for (const auto& up : main_) {
        EXPECT_EQ(up->calls.load(), 10U);
        ASSERT_TRUE(up->rtt().has_value());
        EXPECT_GE(up->rtt()->writes, 10U);
    }
    ASSERT_TRUE(exchange("a.test").result.has_value());
    EXPECT_EQ(main_[0]->calls + main_[1]->calls + main_[2]->calls, 31U);
}

TEST_F(ForwarderTest, WeightedPickPrefersTheFasterUpstream) {
    start({Script{}, Script{}});
    constexpr int kDraws = 10000;
    int fast = 0;
    for (int i = 0; i < kDraws; ++i) {
        on_loop([this] {
            main_[0]->measured(20);
            main_[1]->measured(100);
            return 0;
        });
        UpstreamExchangeResult r = exchange("w.test");
        ASSERT_TRUE(r.result.has_value());
        fast += answered_by(r) == 1 ? 1 : 0;
    }
    // Expected share of the 20 ms upstream: (1/20) / (1/20 + 1/100) = 5/6.
    double expected_fast = kDraws * 5.0 / 6.0;
    double expected_slow = kDraws - expected_fast;
    double chi2 = std::pow(fast - expected_fast, 2) / expected_fast +
                  std::pow((kDraws - fast) - expected_slow, 2) / expected_slow;
    EXPECT_LT(chi2, 20.0) << "fast=" << fast;  // 1 degree of freedom; p < 1e-5
    EXPECT_GT(fast, kDraws - fast);
}

TEST_F(ForwarderTest, ZeroAverageStaysFiniteAndFavoured) {
    start({Script{}, Script{}});
    int zero = 0;
    for (int i = 0; i < 2000; ++i) {
        on_loop([this] {
            main_[0]->measured(0);
            main_[1]->measured(100);
            return 0;
        });
        UpstreamExchangeResult r = exchange("z.test");
        ASSERT_TRUE(r.result.has_value());
        zero += answered_by(r) == 1 ? 1 : 0;
    }
    EXPECT_GT(zero, 1000);
    EXPECT_LT(zero, 2000);  // the slower one still gets picked: the weight stayed finite
}

TEST_F(ForwarderTest, FailureRecordsTwiceTheLargestMeanAsPenalty) {
    start({Script{.error = DE_SOCKET_ERROR}, Script{.error = DE_SOCKET_ERROR}});
    settings_.fallback_on_failure = false;
    on_loop([this] {
        main_[0]->measured(20);
        main_[1]->measured(100);
        return 0;
    });
    UpstreamExchangeResult r = exchange("p.test");
    ASSERT_TRUE(r.result.has_error());
    EXPECT_EQ(r.result.error()->code(), DE_SOCKET_ERROR);
    for (const auto& up : main_) {
        EXPECT_EQ(up->calls.load(), 1U);
        const RttSamples& rtt = *up->rtt();
        EXPECT_GE(rtt.samples[(rtt.writes - 1) % RttSamples::kCount], 200);
    }
}

TEST_F(ForwarderTest, OneRetryAfterConnectionOrCurlError) {
    for (DnsError code : {DE_CONNECTION_ERROR, DE_CURL_ERROR}) {
        main_.clear();
        start({Script{.first_error = code}});
        UpstreamExchangeResult r = exchange("r.test");
        EXPECT_TRUE(r.result.has_value()) << int(code);
        EXPECT_EQ(main_[0]->calls.load(), 2U);
        on_loop([this] {
            forwarder_->deinit();
            return 0;
        });
        forwarder_.reset();
    }
    main_.clear();
    start({Script{.first_error = DE_SOCKET_ERROR}});
    EXPECT_TRUE(exchange("r.test").result.has_error());
    EXPECT_EQ(main_[0]->calls.load(), 1U);
}

TEST_F(ForwarderTest, SequentialTimeoutStopsMainTriesAndAsksFallbacks) {
    start({Script{.error = DE_TIMED_OUT}, Script{.error = DE_TIMED_OUT}}, {Script{}});
    on_loop([this] {
        main_[0]->measured(20);
        main_[1]->measured(20);
        return 0;
    });
    UpstreamExchangeResult r = exchange("t.test");
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(answered_by(r), 101);
    EXPECT_EQ(main_[0]->calls + main_[1]->calls, 1U);
    EXPECT_EQ(fallback_[0]->calls.load(), 1U);
}

TEST_F(ForwarderTest, SequentialServfailIsAnAnswer) {
    start({Script{.rcode = LDNS_RCODE_SERVFAIL}}, {Script{}});
    on_loop([this] {
        main_[0]->measured(20);
        return 0;
    });
    UpstreamExchangeResult r = exchange("s.test");
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(ldns_pkt_get_rcode(r.result.value().get()), LDNS_RCODE_SERVFAIL);
    EXPECT_EQ(fallback_[0]->calls.load(), 0U);
}

TEST_F(ForwarderTest, FallbacksBestOfOrder) {
    struct Case {
        std::vector<Script> fallbacks;
        int32_t best;  // id of the expected answerer
    };
    const std::vector<Case> cases = {
        {{Script{.error = DE_SOCKET_ERROR}, Script{.rcode = LDNS_RCODE_NXDOMAIN}}, 102},
        {{Script{.rcode = LDNS_RCODE_NXDOMAIN, .answers = 0}, Script{.answers = 2}}, 102},
        {{Script{.answers = 1}, Script{.answers = 3}, Script{.answers = 2}}, 102},
        {{Script{.answers = 0}, Script{.rcode = LDNS_RCODE_SERVFAIL, .answers = 5}}, 101},
        {{Script{.error = DE_SOCKET_ERROR}, Script{.delay = 5ms, .error = DE_SOCKET_ERROR}, Script{.answers = 0}}, 103},
    };
    for (const Case& c : cases) {
        main_.clear();
        fallback_.clear();
        start({Script{}}, c.fallbacks);
        UpstreamExchangeResult r = exchange("f.test", true);
        EXPECT_EQ(answered_by(r), c.best);
        on_loop([this] {
            forwarder_->deinit();
            return 0;
        });
        forwarder_.reset();
    }
}

TEST_F(ForwarderTest, FallbackDomainGoesToFallbacks) {
    settings_.fallback_domains = {"*.corp"};
    start({Script{}}, {Script{}});
    EXPECT_EQ(answered_by(exchange("host.corp")), 101);
    EXPECT_EQ(answered_by(exchange("host.test")), 1);
}

TEST_F(ForwarderTest, NoUpstreamsAsked) {
    settings_.fallback_on_failure = false;
    start();
    forwarder_->replace_upstreams({}, {});
    UpstreamExchangeResult r = exchange("n.test");
    ASSERT_TRUE(r.result.has_error());
    EXPECT_EQ(r.result.error()->code(), DE_INTERNAL_ERROR);
    EXPECT_NE(r.result.error()->str().find("No upstreams have been asked"), std::string::npos);
}

// ---- helpers -----------------------------------------------------------------------

int64_t g_fake_now_ns = 0;
int64_t fake_now() {
    return g_fake_now_ns;
}

TEST_F(ForwarderTest, LocalNetworkEventAtMostOncePer30s) {
    std::vector<CheckLocalNetworkPermissionEvent> seen;
    events_.on_local_network_problem = [&](const CheckLocalNetworkPermissionEvent& e) { seen.push_back(e); };
    start({Script{}});
    forwarder_->set_monotonic_clock(&fake_now);
    auto error21 = make_error(DE_LOCAL_NETWORK_PERMISSION);
    auto error22 = make_error(DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION);
    auto other = make_error(DE_SOCKET_ERROR);
    g_fake_now_ns = 1'000'000'000'000;
    forwarder_->check_local_network_permission(*main_[0], other);
    EXPECT_TRUE(seen.empty());
    forwarder_->check_local_network_permission(*main_[0], error21);
    g_fake_now_ns += 10'000'000'000;
    forwarder_->check_local_network_permission(*main_[0], error21);
    EXPECT_EQ(seen.size(), 1U);
    g_fake_now_ns += 21'000'000'000;  // 31 s after the first
    forwarder_->check_local_network_permission(*main_[0], error22);
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].upstream_id, 1);
    EXPECT_FALSE(seen[0].bootstrap_failed);
    EXPECT_TRUE(seen[1].bootstrap_failed);
}

TEST_F(ForwarderTest, UpstreamStatsWithNineSamples) {
    start({Script{}, Script{}});
    for (const auto& up : main_) {
        up->rtt().emplace();
        for (int i = 0; i < 9; ++i) {
            up->rtt()->add(70);
        }
    }
    UpstreamStats stats = DnsForwarder::collect_upstream_stats(forwarder_->upstreams());
    EXPECT_TRUE(stats.has_unmeasured);
    EXPECT_EQ(stats.max_mean_ms, 0U);
    main_[0]->measured(30);
    main_[1]->measured(90);
    stats = DnsForwarder::collect_upstream_stats(forwarder_->upstreams());
    EXPECT_FALSE(stats.has_unmeasured);
    EXPECT_EQ(stats.max_mean_ms, 90U);
    EXPECT_EQ(stats.upstreams.size(), 2U);
}

TEST(ForwarderHelpers, AddMatchedRulesKeepsOrderAndRecomputesWhitelist) {
    DnsFilter::Rule block{1, "||a.test^", dnsfilter::PatternContent{0, nullptr}};
    DnsFilter::Rule allow{2, "@@||a.test^", dnsfilter::PatternContent{dnsfilter::RP_EXCEPTION, nullptr}};
    DnsFilter::Rule hosts{3, "0.0.0.0 a.test", dnsfilter::HostsContent{"0.0.0.0"}};
    RequestProcessedEvent event;
    DnsForwarder::add_matched_rules(event, {});
    EXPECT_TRUE(event.rules.empty());
    DnsForwarder::add_matched_rules(event, {&block});
    DnsForwarder::add_matched_rules(event, {&allow, &hosts});
    EXPECT_EQ(event.rules, (std::vector<std::string>{"@@||a.test^", "0.0.0.0 a.test", "||a.test^"}));
    EXPECT_EQ(event.filter_list_ids, (std::vector<int32_t>{2, 3, 1}));
    EXPECT_TRUE(event.whitelist);
    DnsForwarder::add_matched_rules(event, {&block});
    EXPECT_EQ(event.rules.size(), 3U);
    EXPECT_FALSE(event.whitelist);
}

ldns_rr* rr(const std::string& text) {
    ldns_rr* out = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&out, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
    return out;
}

TEST(ForwarderHelpers, ScrubKeepsRrsigOfTheQuestionTypeOnly) {
    ldns_pkt_ptr pkt = make_query_pkt("s.test.", LDNS_RR_TYPE_DNSKEY);
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr("s.test. 60 IN DNSKEY 257 3 13 AQID"));
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER,
                     rr("s.test. 60 IN RRSIG DNSKEY 13 2 60 20300101000000 20200101000000 1 s.test. AQID"));
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, rr("s.test. 60 IN NSEC t.test. A RRSIG"));
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, rr("s.test. 60 IN DS 1 13 2 0102"));
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, rr("s.test. 60 IN SOA a.test. b.test. 1 2 3 4 5"));
    EXPECT_TRUE(DnsForwarder::scrub_dnssec_records(pkt.get()));
    EXPECT_EQ(ldns_pkt_ancount(pkt.get()), 1U);
    EXPECT_EQ(ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_answer(pkt.get()), 0)), LDNS_RR_TYPE_DNSKEY);
    EXPECT_EQ(ldns_pkt_nscount(pkt.get()), 1U);
    EXPECT_FALSE(DnsForwarder::scrub_dnssec_records(pkt.get()));
}

TEST(ForwarderHelpers, AnswerSectionText) {
    ldns_rr_list* list = ldns_rr_list_new();
    ldns_rr_list_push_rr(list, rr("a.test. 60 IN A 192.0.2.1"));
    ldns_rr_list_push_rr(list, rr("a.test. 60 IN MX 10 mail.test."));
    EXPECT_EQ(format_answer_section(list), "A, 192.0.2.1\nMX, 10 mail.test.\n");
    EXPECT_EQ(format_answer_section(nullptr), "");
    ldns_rr_list_deep_free(list);
}

// The question name as the request path and the report show it: the very text ldns
// prints, for plain names and for every byte ldns escapes.
TEST(ForwarderHelpers, NameTextIsLdnsText) {
    std::vector<Uint8Vector> wire_names = {
        {0},
        {2, 'h', '1', 4, 't', 'e', 's', 't', 0},
        {3, 'W', 'w', 'W', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0},
        {5, 'a', '.', 'b', ';', '(', 1, ')', 0},
        {4, '\\', ' ', 0x7f, 0xff, 1, 0x00, 0},
        {3, '_', '-', '*', 0},
    };
    for (const Uint8Vector& wire : wire_names) {
        ldns_rdf* name = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
        ASSERT_NE(name, nullptr);
        char* expected = ldns_rdf2str(name);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(dname_text(name), std::string{expected});
        free(expected);  // NOLINT(cppcoreguidelines-no-malloc)
        ldns_rdf_deep_free(name);
    }
    EXPECT_EQ(dname_text(nullptr), "");
}

// Answers and the queries sent upstream are written exactly as ldns writes them: the
// same name compression (pointers to earlier suffixes whatever their case, none to names
// past offset 16384, none inside the data of types ldns leaves uncompressed), header,
// counts and OPT record.
TEST(ForwarderHelpers, EncodedPacketIsLdnsWire) {
    struct Case {
        const char* what;
        std::vector<std::string> answer, authority, additional;
        bool edns = false;
        size_t big = 0;      // TXT records and an address for each owner, past offset 16384
        size_t many = 0;     // NS records of distinct names and their glue
        bool query = false;  // QR clear: what the upstreams are sent
    };
    const std::vector<Case> cases = {
        {"question only"},
        {"addresses, owners in other cases",
         {"q1.only.test. 60 IN A 198.18.0.7", "Q1.Only.TEST. 60 IN A 198.18.0.8",
          "q1.only.test. 60 IN AAAA 2001:db8::1"}},
        {"CNAME chain and SOA",
         {"q1.only.test. 30 IN CNAME a.b.only.test.", "a.b.only.test. 30 IN A 192.0.2.1"},
         {"only.test. 300 IN SOA ns.only.test. admin.Only.test. 1 2 3 4 5"}},
        {"MX, NS, PTR, TXT, SRV",
         {"q1.only.test. 60 IN MX 10 mail.only.test.", "q1.only.test. 60 IN TXT \"q1.only.test\"",
          "_s._tcp.only.test. 60 IN SRV 1 2 53 q1.only.test.", "7.0.18.198.in-addr.arpa. 60 IN PTR q1.only.test."},
         {"only.test. 60 IN NS ns1.other.test."},
         {"ns1.other.test. 60 IN A 192.0.2.53"}},
        {"EDNS with DO", {"q1.only.test. 60 IN A 198.18.0.7"}, {}, {}, true},
        {"root and escaped labels", {". 60 IN NS a.root.test.", "a\\.b.only.test. 60 IN A 192.0.2.2"}},
        // Only A-Z fold: "[" and "{", and bytes past ASCII, stay apart (no pointer between them).
        {"labels differing outside A-Z",
         {"x[.only.test. 60 IN A 192.0.2.3", "x{.only.test. 60 IN A 192.0.2.4", "x\\201.only.test. 60 IN A 192.0.2.5",
          "x\\233.only.test. 60 IN A 192.0.2.6", "X\\233.ONLY.test. 60 IN A 192.0.2.7"}},
        {"past offset 16384", {"q1.only.test. 60 IN A 198.18.0.7"}, {}, {}, true, 40},
        {"more names than an answer usually has", {}, {}, {}, true, 0, 400},
        {"query", {}, {}, {}, false, 0, 0, true},
        {"query with EDNS", {}, {}, {}, true, 0, 0, true},
    };
    for (const Case& c : cases) {
        ldns_pkt* pkt = ldns_pkt_new();
        ASSERT_NE(pkt, nullptr);
        ldns_pkt_set_id(pkt, 0x1234);
        ldns_pkt_set_qr(pkt, !c.query);
        ldns_pkt_set_rd(pkt, true);
        ldns_pkt_set_ra(pkt, !c.query);
        ldns_pkt_set_aa(pkt, !c.query);
        ldns_pkt_set_rcode(pkt, LDNS_RCODE_NOERROR);
        ldns_rr* question = ldns_rr_new();
        ldns_rr_set_owner(question, ldns_dname_new_frm_str("Q1.only.test."));
        ldns_rr_set_type(question, LDNS_RR_TYPE_A);
        ldns_rr_set_class(question, LDNS_RR_CLASS_IN);
        ldns_rr_set_question(question, true);
        ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, question);
        for (auto [section, texts] :
             {std::pair{LDNS_SECTION_ANSWER, &c.answer}, std::pair{LDNS_SECTION_AUTHORITY, &c.authority},
              std::pair{LDNS_SECTION_ADDITIONAL, &c.additional}}) {
            for (const std::string& text : *texts) {
                ldns_rr* record = rr(text);
                ASSERT_NE(record, nullptr) << text;
                ldns_pkt_push_rr(pkt, section, record);
            }
        }
        std::string strings;
        for (int k = 0; k < 4; ++k) {
            strings += " \"" + std::string(250, 'a') + "\"";
        }
        for (size_t i = 0; i < c.big; ++i) {
            std::string name = "big" + std::to_string(i) + ".only.test.";
            // 1 KiB up to near offset 16384, then small steps across it.
            std::string text = i < 15 ? strings : " \"" + std::string(40, 'b') + "\"";
            ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr(name + " 60 IN TXT" + text));
            // Points back at the owner above wherever that was written.
            ldns_pkt_push_rr(pkt, LDNS_SECTION_ADDITIONAL, rr(name + " 60 IN A 192.0.2.1"));
        }
        for (size_t i = 0; i < c.many; ++i) {
            std::string server = "ns" + std::to_string(i) + ".far.test.";
            ldns_pkt_push_rr(pkt, LDNS_SECTION_AUTHORITY,
                             rr("n" + std::to_string(i) + ".only.test. 60 IN NS " + server));
            ldns_pkt_push_rr(pkt, LDNS_SECTION_ADDITIONAL, rr(server + " 60 IN A 192.0.2.1"));
        }
        if (c.edns) {
            ldns_pkt_set_edns_udp_size(pkt, 1232);
            ldns_pkt_set_edns_do(pkt, true);
            const uint8_t option[] = {0, 10, 0, 2, 0xab, 0xcd};
            ldns_pkt_set_edns_data(pkt, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof(option), option));
        }
        uint8_t* expected = nullptr;
        size_t expected_size = 0;
        ASSERT_EQ(ldns_pkt2wire(&expected, pkt, &expected_size), LDNS_STATUS_OK);
        Uint8Vector written = DnsForwarder::encode_packet(pkt);
        EXPECT_EQ(written, Uint8Vector(expected, expected + expected_size)) << c.what;
        if (c.big > 0) {
            EXPECT_GT(written.size(), size_t(16384)) << c.what;
        }
        free(expected);  // NOLINT(cppcoreguidelines-no-malloc)
        ldns_pkt_free(pkt);
    }
}

// ---- request path -----------------------------------------------------------------

TEST_F(ForwarderTest, MalformedAndQuestionlessMessages) {
    start({Script{}});
    EXPECT_TRUE(query(Uint8Vector(11, 0)).empty());

    Uint8Vector header(12, 0);
    header[0] = 0xAB;
    header[1] = 0xCD;
    ldns_pkt_ptr servfail = parse(query(header));
    ASSERT_NE(servfail, nullptr);
    EXPECT_EQ(ldns_pkt_get_rcode(servfail.get()), LDNS_RCODE_SERVFAIL);
    EXPECT_EQ(ldns_pkt_id(servfail.get()), 0xABCD);

    Uint8Vector garbage = {0x12, 0x34, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    size_t reported = reports().size();
    Uint8Vector formerr = query(garbage);
    ASSERT_EQ(formerr.size(), 12U);
    EXPECT_EQ(formerr[0], 0x12);
    EXPECT_EQ(formerr[1], 0x34);
    EXPECT_EQ(formerr[2] & 0x80, 0x80);  // QR set: an answer, not another query
    EXPECT_EQ(formerr[3] & 0x0f, 1);     // FORMERR
    EXPECT_EQ(reports().size(), reported);
}

// A message with QR set is no query: it gets FORMERR and never reaches the upstream
// (which here answers anything), whether or not a rule blocks its name.
TEST_F(ForwarderTest, MessageWithQrSetIsAnsweredFormerrNotForwarded) {
    settings_.filter_params.filters.push_back(
        DnsFilter::FilterParams{.id = 1, .data = "||ads.test^\n", .in_memory = true});
    start({Script{}});
    for (const std::string name : {"ads.test.", "plain.test."}) {
        ldns_pkt_ptr message = make_query_pkt(name, LDNS_RR_TYPE_A, 0x5151);
        ldns_pkt_set_qr(message.get(), true);
        ldns_pkt_ptr answer = parse(query(to_wire(message.get()), DnsMessageInfo{.proto = utils::TP_UDP}));
        ASSERT_NE(answer, nullptr) << name;
        EXPECT_TRUE(ldns_pkt_qr(answer.get())) << name;
        EXPECT_EQ(ldns_pkt_get_rcode(answer.get()), LDNS_RCODE_FORMERR) << name;
        EXPECT_EQ(ldns_pkt_id(answer.get()), 0x5151) << name;
        EXPECT_EQ(ldns_pkt_ancount(answer.get()), 0U) << name;
    }
    EXPECT_EQ(main_[0]->calls.load(), 0U);
}

TEST_F(ForwarderTest, SpecialAnswers) {
    settings_.block_ipv6 = true;
    start({Script{}});
    struct Case {
        std::string name;
        ldns_rr_type type;
        ldns_pkt_rcode rcode;
        int32_t kind;
        uint32_t soa_retry;  // 0: no SOA expected
        size_t upstream_calls;
    };
    const std::vector<Case> cases = {
        {"use-application-dns.net.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, 1, 900, 0},
        {"Use-Application-DNS.net.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, 0, 0, 1},
        {"v6.test.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_NOERROR, 3, 60, 0},
        {"_dns.resolver.arpa.", LDNS_RR_TYPE_SVCB, LDNS_RCODE_NOERROR, 2, 60, 0},
    };
    for (const Case& c : cases) {
        size_t calls = main_[0]->calls;
        ldns_pkt_ptr answer = parse(query(make_query(c.name, c.type)));
        ASSERT_NE(answer, nullptr) << c.name;
        EXPECT_EQ(ldns_pkt_get_rcode(answer.get()), c.rcode) << c.name;
        if (c.soa_retry != 0) {
            ASSERT_EQ(ldns_pkt_nscount(answer.get()), 1U) << c.name;
            const ldns_rr* soa = ldns_rr_list_rr(ldns_pkt_authority(answer.get()), 0);
            EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(soa, 4)), c.soa_retry) << c.name;
            EXPECT_EQ(ldns_pkt_ancount(answer.get()), 0U);
        }
        EXPECT_EQ(main_[0]->calls - calls, c.upstream_calls) << c.name;
        ASSERT_FALSE(reports().empty());
        const RequestProcessedEvent e = reports().back();
        EXPECT_EQ(e.response_kind, c.kind) << c.name;
        EXPECT_EQ(e.domain, c.name);
    }
}

TEST_F(ForwarderTest, FilterRulesOnTheRequest) {
    settings_.rule_blocking_mode = UNSPECIFIED_ADDRESS;
    settings_.block_ipv6 = true;
    settings_.filter_params.filters.push_back(DnsFilter::FilterParams{
        .id = 7,
        .data = "||ads.test^\n@@||good.ads.test^\n||nx.test^$dnsrewrite=NXDOMAIN\n"
                "||rw.test^$dnsrewrite=1.2.3.4\n192.0.2.77 hosts.test\n||v6.test^$dnsrewrite=REFUSED\n",
        .in_memory = true});
    start({Script{}});
    struct Case {
        std::string name;
        ldns_rr_type type;
        ldns_pkt_rcode rcode;
        std::string answer;
        int32_t kind;
        bool whitelist;
        std::vector<std::string> rules;
    };
    const std::vector<Case> cases = {
        {"ads.test.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, "A, 0.0.0.0\n", 4, false, {"||ads.test^"}},
        {"good.ads.test.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, "A, 10.1.0.1\n", 0, true, {"@@||good.ads.test^"}},
        {"nx.test.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, "", 4, false, {"||nx.test^$dnsrewrite=NXDOMAIN"}},
        {"rw.test.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, "A, 1.2.3.4\n", 4, false, {"||rw.test^$dnsrewrite=1.2.3.4"}},
        {"hosts.test.", LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, "A, 192.0.2.77\n", 4, false, {"192.0.2.77 hosts.test"}},
        // the filter's non-zero RCODE wins over IPv6 blocking
        {"v6.test.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_REFUSED, "", 4, false, {"||v6.test^$dnsrewrite=REFUSED"}},
    };
    for (const Case& c : cases) {
        ldns_pkt_ptr answer = parse(query(make_query(c.name, c.type)));
        ASSERT_NE(answer, nullptr) << c.name;
        EXPECT_EQ(ldns_pkt_get_rcode(answer.get()), c.rcode) << c.name;
        const RequestProcessedEvent e = reports().back();
        EXPECT_EQ(e.answer, c.answer) << c.name;
        EXPECT_EQ(e.response_kind, c.kind) << c.name;
        EXPECT_EQ(e.whitelist, c.whitelist) << c.name;
        EXPECT_EQ(e.rules, c.rules) << c.name;
        EXPECT_EQ(e.filter_list_ids, std::vector<int32_t>(c.rules.size(), 7)) << c.name;
    }
}

// With no filter list loaded the filter passes are skipped; the answers and their
// reports must be those of a list that matches nothing, where every pass runs.
TEST_F(ForwarderTest, NoFilterListAnswersAsAListThatMatchesNothing) {
    settings_.dns64 = Dns64Settings{.upstreams = {UpstreamOptions{.address = "127.0.0.1:9"}}, .max_tries = 0};
    struct Case {
        std::string name;
        ldns_rr_type type;
        Script script;
        bool block_ipv6 = false;
    };
    const std::vector<Case> cases = {
        {"a.test.", LDNS_RR_TYPE_A, Script{}},
        {"two.test.", LDNS_RR_TYPE_A, Script{.answers = 2}},
        {"none.test.", LDNS_RR_TYPE_A, Script{.answers = 0}},
        {"alias.test.", LDNS_RR_TYPE_A, Script{.cname = "target.test."}},
        // AAAA records in the answer: no DNS64 synthesis
        {"v6.test.", LDNS_RR_TYPE_AAAA, Script{.by_question = true}},
        {"v6alias.test.", LDNS_RR_TYPE_AAAA, Script{.cname = "target6.test.", .by_question = true}},
        // A records only: DNS64 synthesises the AAAA answer
        {"v4only.test.", LDNS_RR_TYPE_AAAA, Script{.answers = 2}},
        {"blocked6.test.", LDNS_RR_TYPE_AAAA, Script{.aaaa = true}, true},
        {"nx.test.", LDNS_RR_TYPE_A, Script{.rcode = LDNS_RCODE_NXDOMAIN, .answers = 0}},
    };
    struct Outcome {
        Uint8Vector wire;
        RequestProcessedEvent event;
        size_t upstream_calls = 0;
    };
    auto outcomes = [&](bool with_list) {
        std::vector<Outcome> out;
        for (const Case& c : cases) {
            settings_.block_ipv6 = c.block_ipv6;
            settings_.filter_params.filters.clear();
            if (with_list) {
                settings_.filter_params.filters.push_back(
                    DnsFilter::FilterParams{.id = 1, .data = "||never.invalid^\n", .in_memory = true});
            }
            start({c.script});
            use_dns64_prefixes({kWellKnownPrefix});
            Outcome o;
            o.wire = query(make_query(c.name, c.type));
            o.event = reports().back();
            o.upstream_calls = main_[0]->calls.load();
            out.push_back(std::move(o));
            on_loop([this] {
                forwarder_->deinit();
                return 0;
            });
            forwarder_.reset();
            main_.clear();
        }
        return out;
    };
    std::vector<Outcome> skipped = outcomes(false);
    std::vector<Outcome> full = outcomes(true);
    ASSERT_EQ(skipped.size(), cases.size());
    ASSERT_EQ(full.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& name = cases[i].name;
        EXPECT_FALSE(skipped[i].wire.empty()) << name;
        EXPECT_EQ(without_soa_serials(skipped[i].wire), without_soa_serials(full[i].wire)) << name;
        const RequestProcessedEvent& a = skipped[i].event;
        const RequestProcessedEvent& b = full[i].event;
        EXPECT_EQ(a.domain, b.domain) << name;
        EXPECT_EQ(a.status, b.status) << name;
        EXPECT_EQ(a.answer, b.answer) << name;
        EXPECT_EQ(a.unfiltered_answer, b.unfiltered_answer) << name;
        EXPECT_EQ(a.upstream_id, b.upstream_id) << name;
        EXPECT_EQ(a.rules, b.rules) << name;
        EXPECT_EQ(a.filter_list_ids, b.filter_list_ids) << name;
        EXPECT_EQ(a.whitelist, b.whitelist) << name;
        EXPECT_EQ(a.response_kind, b.response_kind) << name;
        EXPECT_EQ(a.cache_hit, b.cache_hit) << name;
        EXPECT_EQ(skipped[i].upstream_calls, full[i].upstream_calls) << name;
    }
    // The cases reach what the passes guard: a CNAME, a synthesised AAAA, IPv6 blocking.
    EXPECT_NE(skipped[3].event.answer.find("CNAME"), std::string::npos) << skipped[3].event.answer;
    EXPECT_NE(skipped[6].event.answer.find("AAAA, 64:ff9b::a01:1"), std::string::npos) << skipped[6].event.answer;
    EXPECT_EQ(skipped[4].upstream_calls, 1U);
    EXPECT_EQ(skipped[7].event.response_kind, 3);
}

TEST_F(ForwarderTest, ResponseAddressFilterReplacesTheAnswer) {
    settings_.rule_blocking_mode = REFUSED;
    settings_.filter_params.filters.push_back(
        DnsFilter::FilterParams{.id = 1, .data = "||10.1.0.1^\n", .in_memory = true});
    start({Script{}});
    ldns_pkt_ptr answer = parse(query(make_query("ip.test.", LDNS_RR_TYPE_A)));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(ldns_pkt_get_rcode(answer.get()), LDNS_RCODE_REFUSED);
    const RequestProcessedEvent e = reports().back();
    EXPECT_EQ(e.response_kind, 6);
    EXPECT_EQ(e.unfiltered_answer, "A, 10.1.0.1\n");
    EXPECT_EQ(e.upstream_id, 1);
}

TEST_F(ForwarderTest, CacheHitAndOptimisticRefresh) {
    std::atomic<int> refreshed{0};
    events_.on_cache_refreshed = [&](const std::string& name) {
        EXPECT_EQ(name, "c.test");
        refreshed++;
    };
    start({Script{}});
    Uint8Vector wire = make_query("c.test.", LDNS_RR_TYPE_A);
    ASSERT_FALSE(query(wire).empty());
    EXPECT_FALSE(reports().back().cache_hit);
    ASSERT_FALSE(query(wire).empty());
    EXPECT_TRUE(reports().back().cache_hit);
    EXPECT_EQ(reports().back().upstream_id, 1);
    EXPECT_EQ(main_[0]->calls.load(), 1U);
    // Expire the entry: the next answer carries TTL 1 and a refresh runs in the background.
    on_loop([this] {
        forwarder_->response_cache().lru().for_each([](const std::string& /*key*/, ResponseCache::Value& value) {
            value.expires = {};
            return true;
        });
        return 0;
    });
    ldns_pkt_ptr stale = parse(query(wire));
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(stale.get()), 0)), 1U);
    EXPECT_TRUE(reports().back().cache_hit);
    for (int i = 0; i < 500 && refreshed == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(refreshed.load(), 1);
    EXPECT_EQ(main_[0]->calls.load(), 2U);
}

TEST_F(ForwarderTest, TimeLimitWithSilentUpstream) {
    settings_.upstream_timeout = 200ms;
    settings_.fallback_on_failure = false;
    start({Script{.silent = true}});
    EXPECT_TRUE(query(make_query("slow.test.", LDNS_RR_TYPE_A)).empty());
    EXPECT_TRUE(reports().empty());

    settings_.servfail_on_failure = true;
    Uint8Vector asked = make_query("Slow.TEST.", LDNS_RR_TYPE_AAAA);
    ldns_pkt_ptr answer = parse(query(asked));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(ldns_pkt_get_rcode(answer.get()), LDNS_RCODE_SERVFAIL);
    // The answer carries the query's id and question as the query wrote them.
    ldns_pkt_ptr request = parse(asked);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(ldns_pkt_id(answer.get()), ldns_pkt_id(request.get()));
    EXPECT_TRUE(ldns_pkt_qr(answer.get()));
    ASSERT_EQ(ldns_rr_list_rr_count(ldns_pkt_question(answer.get())), 1U);
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(answer.get()), 0);
    EXPECT_EQ(ldns_rr_get_type(question), LDNS_RR_TYPE_AAAA);
    EXPECT_EQ(ldns_rr_get_class(question), LDNS_RR_CLASS_IN);
    const ldns_rdf* owner = ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(request.get()), 0));
    EXPECT_EQ(Uint8Vector(ldns_rdf_data(ldns_rr_owner(question)),
                          ldns_rdf_data(ldns_rr_owner(question)) + ldns_rdf_size(ldns_rr_owner(question))),
              Uint8Vector(ldns_rdf_data(owner), ldns_rdf_data(owner) + ldns_rdf_size(owner)));
    ASSERT_EQ(reports().size(), 1U);
    EXPECT_EQ(reports()[0].elapsed, 200);
    EXPECT_EQ(reports()[0].status, "SERVFAIL");
}

TEST_F(ForwarderTest, UpstreamFailureServfailCarriesTheCause) {
    settings_.servfail_on_failure = true;
    settings_.fallback_on_failure = false;
    start({Script{.error = DE_SOCKET_ERROR}});
    ldns_pkt_ptr answer = parse(query(make_query("e.test.", LDNS_RR_TYPE_A)));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(ldns_pkt_get_rcode(answer.get()), LDNS_RCODE_SERVFAIL);
    EXPECT_NE(reports().back().error.find("Upstream exchange error"), std::string::npos) << reports().back().error;
}

TEST_F(ForwarderTest, RetransmittedUdpQueryGoesToFallbacks) {
    settings_.detect_retransmissions = true;
    start({Script{.delay = 300ms}}, {Script{}});
    DnsMessageInfo info{.proto = utils::TP_UDP, .peername = SocketAddress{"127.0.0.1", 5353}};
    Uint8Vector wire = make_query("re.test.", LDNS_RR_TYPE_A, 0x4242);
    auto first =
        coro::to_future(*loop_, [](DnsForwarder* f, Uint8Vector w, DnsMessageInfo i) -> coro::Task<Uint8Vector> {
            co_return co_await f->handle_message(w, &i);
        }(forwarder_.get(), wire, info));
    // Wait until the first copy reached the main upstream, then send the second.
    for (int i = 0; i < 500 && main_[0]->calls == 0; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    ldns_pkt_ptr second = parse(query(wire, info));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ldns_pkt_ancount(second.get()), 1U);
    EXPECT_EQ(fallback_[0]->calls.load(), 1U);
    EXPECT_FALSE(first.get().empty());
    EXPECT_EQ(main_[0]->calls.load(), 1U);
}

TEST_F(ForwarderTest, UdpAnswerTruncatedTcpWhole) {
    start({Script{.answers = 60}});
    Uint8Vector wire = make_query("big.test.", LDNS_RR_TYPE_A);
    ldns_pkt_ptr udp = parse(query(wire, DnsMessageInfo{.proto = utils::TP_UDP}));
    ASSERT_NE(udp, nullptr);
    EXPECT_TRUE(ldns_pkt_tc(udp.get()));
    EXPECT_LE(ldns_pkt_size(udp.get()), 512U);
    forwarder_->clear_cache();
    ldns_pkt_ptr tcp = parse(query(wire, DnsMessageInfo{.proto = utils::TP_TCP}));
    ASSERT_NE(tcp, nullptr);
    EXPECT_FALSE(ldns_pkt_tc(tcp.get()));
    EXPECT_EQ(ldns_pkt_ancount(tcp.get()), 60U);
}

// What a client announced decides the size and the EDNS of its UDP answer, whether the
// answer comes from the upstream or from the cache, and whatever the forwarder itself
// sent upstream (with `dnssec_ok` the DO bit and size 4096).
TEST_F(ForwarderTest, UdpAnswerSizedAndEdnsAsTheClientSent) {
    struct Client {
        std::string what;
        uint16_t edns_size;  // 0: no EDNS
        bool dnssec;
    };
    const Client none{"no EDNS", 0, false};
    const Client small{"EDNS 1232", 1232, false};
    const Client small_do{"EDNS 1232 with DO", 1232, true};
    const Client large{"EDNS 4096", 4096, false};
    struct Case {
        bool dnssec_ok;
        Client first;   // asks the upstream
        Client second;  // answered from the cache
    };
    const std::vector<Case> cases = {
        {false, none, none},  {true, none, none},      {true, small, small}, {true, small_do, none},
        {false, large, none}, {true, large, small_do}, {false, none, large},
    };
    start({Script{.answers = 100}});  // about 1,650 bytes
    for (const Case& c : cases) {
        settings_.dnssec_ok = c.dnssec_ok;
        forwarder_->clear_cache();
        for (const Client* client : {&c.first, &c.second}) {
            SCOPED_TRACE(std::string{c.dnssec_ok ? "dnssec_ok, " : ""} + c.first.what + " then " + c.second.what +
                         ": " + client->what);
            ldns_pkt_ptr request = make_query_pkt("big.test.", LDNS_RR_TYPE_A);
            if (client->edns_size != 0) {
                ldns_pkt_set_edns_udp_size(request.get(), client->edns_size);
                ldns_pkt_set_edns_do(request.get(), client->dnssec);
            }
            Uint8Vector wire = query(to_wire(request.get()), DnsMessageInfo{.proto = utils::TP_UDP});
            ldns_pkt_ptr answer = parse(wire);
            ASSERT_NE(answer, nullptr);
            size_t limit = client->edns_size != 0 ? client->edns_size : 512;
            EXPECT_LE(wire.size(), limit);
            EXPECT_EQ(ldns_pkt_tc(answer.get()), limit < 1650);
            EXPECT_EQ(ldns_pkt_edns(answer.get()), client->edns_size != 0);
            EXPECT_EQ(ldns_pkt_edns_do(answer.get()), client->dnssec);
            EXPECT_EQ(reports().back().cache_hit, client == &c.second);
        }
    }
    EXPECT_EQ(main_[0]->calls.load(), cases.size());
}

// The answers the forwarder makes itself pass the same cut as the upstream's.
TEST_F(ForwarderTest, SynthesisedUdpAnswersAreTruncatedToo) {
    std::string hosts;
    for (int i = 1; i <= 60; ++i) {
        hosts += "192.0.2." + std::to_string(i) + " many.test\n";
    }
    settings_.filter_params.filters.push_back(DnsFilter::FilterParams{.id = 1, .data = hosts, .in_memory = true});
    settings_.dns64 = Dns64Settings{.upstreams = {UpstreamOptions{.address = "127.0.0.1:9"}}, .max_tries = 0};
    start({Script{.answers = 40}});
    use_dns64_prefixes({kWellKnownPrefix, kSecondPrefix});
    struct Case {
        std::string name;
        ldns_rr_type type;
        size_t whole;  // records of the answer over TCP
    };
    const std::vector<Case> cases = {
        {"many.test.", LDNS_RR_TYPE_A, 60},       // hosts-file lines
        {"v4only.test.", LDNS_RR_TYPE_AAAA, 80},  // DNS64: two prefixes for 40 A records
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Uint8Vector wire = make_query(c.name, c.type);
        Uint8Vector udp_wire = query(wire, DnsMessageInfo{.proto = utils::TP_UDP});
        ldns_pkt_ptr udp = parse(udp_wire);
        ASSERT_NE(udp, nullptr);
        EXPECT_LE(udp_wire.size(), 512U);
        EXPECT_TRUE(ldns_pkt_tc(udp.get()));
        EXPECT_LT(ldns_pkt_ancount(udp.get()), c.whole);
        ldns_pkt_ptr tcp = parse(query(wire, DnsMessageInfo{.proto = utils::TP_TCP}));
        ASSERT_NE(tcp, nullptr);
        EXPECT_FALSE(ldns_pkt_tc(tcp.get()));
        EXPECT_EQ(ldns_pkt_ancount(tcp.get()), c.whole);
    }
}

// Expressions that backtrack without end on the queried name stop at their bound: the
// query is answered within its time limit instead of timing out behind the filter
// (unbounded, each of these 30 expressions costs the DNS thread 50 ms or more).
TEST_F(ForwarderTest, BacktrackingRulesLeaveQueriesAnsweredInTime) {
    std::string rules = "/^ads[0-9]+\\./\n";
    for (const char* expression : {"(a+)+$", "(a|aa)+$", "(aa|a)+$", "(aa|a)+[.]$", "(a+)+t$", "([a-z]+)+[0-9]$",
                                   "(\\w+)+[0-9]$", "(a+)+\\.$", "((a+)+)+x?$", "(a|aa)+t$"}) {
        rules += "/" + std::string{expression} + "/\n";
    }
    for (int i = 1; i <= 20; ++i) {
        rules += "/(a+)+[0-9]{" + std::to_string(i) + "}$/\n";
    }
    settings_.filter_params.filters.push_back(DnsFilter::FilterParams{.id = 1, .data = rules, .in_memory = true});
    settings_.upstream_timeout = 1000ms;
    settings_.rule_blocking_mode = REFUSED;
    start({Script{.delay = 100ms}});
    const std::string hostile = std::string(60, 'a') + ".test.";
    ldns_pkt_ptr answer = parse(query(make_query(hostile, LDNS_RR_TYPE_A), DnsMessageInfo{.proto = utils::TP_UDP}));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(ldns_pkt_get_rcode(answer.get()), LDNS_RCODE_NOERROR);
    EXPECT_EQ(reports().back().answer, "A, 10.1.0.1\n");
    EXPECT_EQ(reports().back().rules, std::vector<std::string>{});
    // An ordinary expression in the same list still blocks.
    ldns_pkt_ptr blocked = parse(query(make_query("ads12.test.", LDNS_RR_TYPE_A)));
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(ldns_pkt_get_rcode(blocked.get()), LDNS_RCODE_REFUSED);
}

TEST_F(ForwarderTest, Dns64SynthesisesAaaaForAnAOnlyName) {
    settings_.dns64 = Dns64Settings{.upstreams = {UpstreamOptions{.address = "127.0.0.1:9"}}, .max_tries = 0};
    start({Script{.answers = 2}});
    use_dns64_prefixes({kWellKnownPrefix, kSecondPrefix});
    ldns_pkt_ptr answer = parse(query(make_query("v4only.test.", LDNS_RR_TYPE_AAAA)));
    ASSERT_NE(answer, nullptr);
    // One AAAA per A record and prefix, in A order and then prefix order.
    EXPECT_EQ(
        reports().back().answer,
        "AAAA, 64:ff9b::a01:1\nAAAA, 2001:db8:64:a01:0:100::\nAAAA, 64:ff9b::a01:2\nAAAA, 2001:db8:64:a01:0:200::\n");
    EXPECT_EQ(reports().back().unfiltered_answer, "A, 10.1.0.1\nA, 10.1.0.2\n");
    EXPECT_EQ(ldns_pkt_id(answer.get()), 0x1234);
    EXPECT_EQ(main_[0]->calls.load(), 2U);  // the AAAA query and the A query
}

TEST_F(ForwarderTest, Dns64LeavesAnExistingAaaaAlone) {
    settings_.dns64 = Dns64Settings{.upstreams = {UpstreamOptions{.address = "127.0.0.1:9"}}, .max_tries = 0};
    start({Script{.aaaa = true}});
    use_dns64_prefixes({kWellKnownPrefix});
    ASSERT_NE(parse(query(make_query("v6.test.", LDNS_RR_TYPE_AAAA))), nullptr);
    EXPECT_EQ(reports().back().answer, "AAAA, 2001:db8::1\n");
    EXPECT_EQ(main_[0]->calls.load(), 1U);
}

TEST_F(ForwarderTest, CredentialsNeverReachTheLog) {
    hc::test::LogCapture capture;
    settings_.upstreams = {UpstreamOptions{.address = "tls://user:secretword@127.0.0.1:9", .id = 1},
                           UpstreamOptions{.address = "https://user:secretword@127.0.0.1/dns-query", .id = 2}};
    settings_.fallbacks = {UpstreamOptions{.address = "127.0.0.1:9"}};
    start();
    bool masked = false;
    for (const auto& [level, line] : capture.lines()) {
        EXPECT_EQ(line.find("secretword"), std::string::npos) << line;
        masked = masked || line.find("Initializing upstream tls://***@127.0.0.1:9") != std::string::npos;
    }
    EXPECT_TRUE(masked);
}

TEST_F(ForwarderTest, SetupErrors) {
    struct Case {
        std::string ipv4;
        std::string ipv6;
        std::vector<std::string> upstreams;
        std::vector<std::string> fallbacks;
        bool fallback_on_failure;
        std::optional<DnsProxyInitError> error;
    };
    const std::vector<Case> cases = {
        {"::1", "", {"127.0.0.1:9"}, {}, true, PROXY_INIT_INVALID_IPV4},
        {"", "1.2.3.4", {"127.0.0.1:9"}, {}, true, PROXY_INIT_INVALID_IPV6},
        {"1.2.3.4", "::1", {"127.0.0.1:9"}, {}, true, std::nullopt},
        {"", "", {"bad://x", "tls://"}, {}, true, PROXY_INIT_UPSTREAM_INIT_ERROR},
        {"", "", {}, {"127.0.0.1:9"}, true, std::nullopt},
        {"", "", {}, {"127.0.0.1:9"}, false, PROXY_INIT_UPSTREAM_INIT_ERROR},
    };
    for (const Case& c : cases) {
        DnsProxySettings s;
        s.custom_blocking_ipv4 = c.ipv4;
        s.custom_blocking_ipv6 = c.ipv6;
        for (const std::string& a : c.upstreams) {
            s.upstreams.push_back(UpstreamOptions{.address = a});
        }
        for (const std::string& a : c.fallbacks) {
            s.fallbacks.push_back(UpstreamOptions{.address = a});
        }
        s.fallback_on_failure = c.fallback_on_failure;
        DnsForwarder f;
        auto manager = std::make_shared<DnsFilterManager>();
        ASSERT_TRUE(manager->init(s).first);
        Error<DnsProxyInitError> error = on_loop([&] { return f.init(loop_, s, events_, manager); });
        if (c.error.has_value()) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), *c.error);
            if (*c.error == PROXY_INIT_INVALID_IPV4) {
                EXPECT_NE(error->str().find("::1"), std::string::npos);
            }
        } else {
            EXPECT_EQ(error, nullptr) << error->str();
        }
        on_loop([&] {
            f.deinit();
            return 0;
        });
    }
    DnsForwarder f;
    Error<DnsProxyInitError> error = on_loop([&] { return f.init(loop_, settings_, events_, nullptr); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), PROXY_INIT_FILTER_LOAD_ERROR);
    on_loop([&] {
        f.deinit();
        return 0;
    });
}

}  // namespace
}  // namespace hc::dns
