// The DNS response cache: what may be stored, the key of a request, the remaining TTL on
// a controllable clock, expired entries, the re-stamping of a hit, capacity changes, a
// long put/get run and four threads sharing one cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/proxy/response_cache.h"
#include "log_capture.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

// Every cache built on fake_now reads this one variable, and nothing resets it between tests.
// HitIsRestampedForTheRequest leaves it 100 s further on, so a test has to measure from the value
// it finds, as RemainingTtlAndExpiry does with start. It is a plain variable, not an atomic: the
// test that shares a cache between threads builds its cache without this clock.
std::chrono::steady_clock::time_point g_now{std::chrono::hours(1000)};
std::chrono::steady_clock::time_point fake_now() {
    return g_now;
}

// Builds a class IN query with RD set and hands ownership to the caller. The name must be in
// presentation form, so a dot inside a label is written with a backslash. EDNS is added only with
// do_bit, since DO is a flag of the EDNS record, while CD is an ordinary header bit and needs
// none.
ldns_pkt_ptr make_request(const std::string& name, ldns_rr_type type, bool do_bit = false, bool cd = false,
                          uint16_t id = 0x1234) {
    ldns_pkt* pkt = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&pkt, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK) << name;
    ldns_pkt_set_id(pkt, id);
    if (do_bit) {
        ldns_pkt_set_edns_udp_size(pkt, 1232);
        ldns_pkt_set_edns_do(pkt, true);
    }
    ldns_pkt_set_cd(pkt, cd);
    return ldns_pkt_ptr{pkt};
}

// The caller owns the returned record; here each one goes straight into ldns_pkt_push_rr, which
// hands it to the packet. The check is an EXPECT because an ASSERT can't be used in a function
// that returns a value, so the failing text is printed and the function carries on.
ldns_rr* rr(const std::string& text) {
    ldns_rr* out = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&out, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
    return out;
}

// Starts from a clone of the request so that the question and the id match it, then turns the copy
// into a response. AA is set on purpose: WhatIsStored checks that a hit comes back with it
// cleared. The request itself is left unchanged and can be used again for the lookup.
ldns_pkt_ptr make_response(const ldns_pkt* request, const std::vector<std::string>& answer,
                           ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR, const std::vector<std::string>& authority = {}) {
    ldns_pkt_ptr pkt{ldns_pkt_clone(request)};
    ldns_pkt_set_qr(pkt.get(), true);
    ldns_pkt_set_aa(pkt.get(), true);
    ldns_pkt_set_ra(pkt.get(), true);
    ldns_pkt_set_rcode(pkt.get(), static_cast<uint8_t>(rcode));
    for (const std::string& a : answer) {
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr(a));
    }
    for (const std::string& a : authority) {
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, rr(a));
    }
    return pkt;
}

// Returns a new rdf at each call because ldns_pkt_set_edns_data gives the packet ownership of it;
// one rdf shared by two packets would be freed twice. The bytes are copied out of the local array.
ldns_rdf* ecs_option() {
    const uint8_t ecs[] = {0x00, 0x08, 0x00, 0x07, 0x00, 0x01, 0x18, 0x00, 0xc0, 0x00, 0x02};
    return ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof ecs, ecs);
}

struct CacheTest : ::testing::Test {
    // Entries of this cache age only when a test moves g_now, so no test here has to sleep.
    ResponseCache cache{&fake_now};
    // The capacity is well above the number of entries a test here stores, so nothing is evicted
    // unless the test sets a smaller one itself.
    void SetUp() override { cache.lru().set_capacity(1000); }
};

TEST_F(CacheTest, WhatIsStored) {
    using Edit = void (*)(ldns_pkt*);
    struct Case {
        const char* what;
        ldns_rr_type type;
        std::vector<std::string> answer;
        ldns_pkt_rcode rcode;
        std::vector<std::string> authority;
        // Changes the finished response just before it is stored, for properties that the record
        // lists can't express. Null leaves the response as built.
        Edit edit;
        bool stored;
        uint32_t ttl;  // of the hit's records
    };
    // A stored answer lives as long as its smallest TTL over the answer and authority sections,
    // and each record of the hit carries that value. A CNAME of 300 with an A of 120 gives 120 on
    // both, and a TXT of 600 beside an NS of 50 gives 50. An empty NOERROR answer is kept only
    // with an SOA, here for the SOA record's own TTL of 45, while NXDOMAIN is refused even with
    // one.
    const Case cases[] = {
        {"A answer", LDNS_RR_TYPE_A, {"a.test. 300 IN A 192.0.2.1"}, LDNS_RCODE_NOERROR, {}, nullptr, true, 300},
        {"NXDOMAIN",
         LDNS_RR_TYPE_A,
         {},
         LDNS_RCODE_NXDOMAIN,
         {"test. 60 IN SOA ns.test. h.test. 1 2 3 4 60"},
         nullptr,
         false,
         0},
        {"SERVFAIL", LDNS_RR_TYPE_A, {}, LDNS_RCODE_SERVFAIL, {}, nullptr, false, 0},
        {"TC",
         LDNS_RR_TYPE_A,
         {"a.test. 300 IN A 192.0.2.1"},
         LDNS_RCODE_NOERROR,
         {},
         [](ldns_pkt* p) { ldns_pkt_set_tc(p, true); },
         false,
         0},
        {"two questions",
         LDNS_RR_TYPE_A,
         {"a.test. 300 IN A 192.0.2.1"},
         LDNS_RCODE_NOERROR,
         {},
         [](ldns_pkt* p) {
             // The second question belongs to the packet once it is pushed, so it isn't freed
             // here.
             ldns_rr* q = nullptr;
             ldns_rr_new_question_frm_str(&q, "b.test. IN A", nullptr, nullptr);
             ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, q);
         },
         false,
         0},
        {"EDNS option",
         LDNS_RR_TYPE_A,
         {"a.test. 300 IN A 192.0.2.1"},
         LDNS_RCODE_NOERROR,
         {},
         [](ldns_pkt* p) {
             ldns_pkt_set_edns_udp_size(p, 1232);
             ldns_pkt_set_edns_data(p, ecs_option());
         },
         false,
         0},
        {"extended RCODE",
         LDNS_RR_TYPE_A,
         {"a.test. 300 IN A 192.0.2.1"},
         LDNS_RCODE_NOERROR,
         {},
         [](ldns_pkt* p) {
             ldns_pkt_set_edns_udp_size(p, 1232);
             // The extended RCODE holds the bits above the four in the header. With NOERROR in the
             // header the whole code is (1 << 4) | 0 = 16, so a check of the header field alone
             // would take this response for a success.
             ldns_pkt_set_edns_extended_rcode(p, 1);
         },
         false,
         0},
        {"EDNS flag other than DO",
         LDNS_RR_TYPE_A,
         {"a.test. 300 IN A 192.0.2.1"},
         LDNS_RCODE_NOERROR,
         {},
         [](ldns_pkt* p) {
             ldns_pkt_set_edns_udp_size(p, 1232);
             // DO is the top bit of the EDNS flags, 0x8000. This sets the bit below it and leaves
             // DO clear, in contrast to the next case, where DO alone doesn't prevent storing.
             ldns_pkt_set_edns_z(p, 0x4000);
         },
         false,
         0},
        {"EDNS with DO",
         LDNS_RR_TYPE_A,
         {"a.test. 300 IN A 192.0.2.1"},
         LDNS_RCODE_NOERROR,
         {},
         [](ldns_pkt* p) {
             ldns_pkt_set_edns_udp_size(p, 1232);
             ldns_pkt_set_edns_do(p, true);
         },
         true,
         300},
        {"A with only a CNAME",
         LDNS_RR_TYPE_A,
         {"a.test. 300 IN CNAME b.test."},
         LDNS_RCODE_NOERROR,
         {},
         nullptr,
         false,
         0},
        {"CNAME and A",
         LDNS_RR_TYPE_A,
         {"a.test. 300 IN CNAME b.test.", "b.test. 120 IN A 192.0.2.2"},
         LDNS_RCODE_NOERROR,
         {},
         nullptr,
         true,
         120},
        {"AAAA with only an A",
         LDNS_RR_TYPE_AAAA,
         {"a.test. 300 IN A 192.0.2.1"},
         LDNS_RCODE_NOERROR,
         {},
         nullptr,
         false,
         0},
        {"AAAA answer",
         LDNS_RR_TYPE_AAAA,
         {"a.test. 30 IN AAAA 2001:db8::1"},
         LDNS_RCODE_NOERROR,
         {},
         nullptr,
         true,
         30},
        {"TTL 0", LDNS_RR_TYPE_A, {"a.test. 0 IN A 192.0.2.1"}, LDNS_RCODE_NOERROR, {}, nullptr, false, 0},
        {"no records", LDNS_RR_TYPE_TXT, {}, LDNS_RCODE_NOERROR, {}, nullptr, false, 0},
        {"NODATA with SOA",
         LDNS_RR_TYPE_TXT,
         {},
         LDNS_RCODE_NOERROR,
         {"test. 45 IN SOA ns.test. h.test. 1 2 3 4 60"},
         nullptr,
         true,
         45},
        {"TXT, smallest TTL in authority",
         LDNS_RR_TYPE_TXT,
         {"a.test. 600 IN TXT \"x\""},
         LDNS_RCODE_NOERROR,
         {"test. 50 IN NS ns.test."},
         nullptr,
         true,
         50},
    };
    for (const Case& c : cases) {
        // Most cases share the key of a.test. with type A, so an entry left by an earlier case
        // would give a refused one a false hit and spoil the size check.
        cache.lru().clear();
        ldns_pkt_ptr request = make_request("a.test.", c.type);
        ldns_pkt_ptr response = make_response(request.get(), c.answer, c.rcode, c.authority);
        if (c.edit != nullptr) {
            c.edit(response.get());
        }
        // The response is moved into the cache, so the edit above has to come first. The 7 is the
        // upstream id that the hit must report back.
        cache.put(request.get(), std::move(response), 7);
        EXPECT_EQ(cache.lru().size(), c.stored ? 1U : 0U) << c.what;
        CachedResponse hit = cache.get(request.get());
        // An ASSERT, because the checks below dereference the response.
        ASSERT_EQ(hit.response != nullptr, c.stored) << c.what;
        if (!c.stored) {
            continue;
        }
        EXPECT_EQ(hit.upstream_id, 7) << c.what;
        EXPECT_FALSE(hit.expired) << c.what;
        EXPECT_FALSE(ldns_pkt_aa(hit.response.get())) << c.what;
        for (const ldns_rr_list* s : {ldns_pkt_answer(hit.response.get()), ldns_pkt_authority(hit.response.get())}) {
            for (size_t i = 0; i < ldns_rr_list_rr_count(s); ++i) {
                EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(s, i)), c.ttl) << c.what;
            }
        }
    }
    // Capacity 0 stores nothing.
    cache.lru().clear();
    cache.lru().set_capacity(0);
    ldns_pkt_ptr request = make_request("a.test.", LDNS_RR_TYPE_A);
    cache.put(request.get(), make_response(request.get(), {"a.test. 300 IN A 192.0.2.1"}), 1);
    EXPECT_EQ(cache.lru().size(), 0U);
}

// The key is made of type, class, the DO and CD bits as two digits, and the owner name in lower
// case, joined by bars. An A query in class IN with DO set and CD clear begins "1|1|10|".
// Backslash escapes stay in the name, and the root is a single dot.
TEST(ResponseCacheKeyTest, Keys) {
    struct Case {
        std::string name;
        ldns_rr_type type;
        bool do_bit;
        bool cd;
        const char* key;
    };
    const Case cases[] = {
        {"www.Example.COM.", LDNS_RR_TYPE_A, false, false, "1|1|00|www.example.com."},
        {"www.example.com.", LDNS_RR_TYPE_A, true, false, "1|1|10|www.example.com."},
        {"www.example.com.", LDNS_RR_TYPE_A, false, true, "1|1|01|www.example.com."},
        {"www.example.com.", LDNS_RR_TYPE_A, true, true, "1|1|11|www.example.com."},
        {"www.example.com.", LDNS_RR_TYPE_AAAA, false, false, "28|1|00|www.example.com."},
        {"www.example.com.", LDNS_RR_TYPE_HTTPS, false, false, "65|1|00|www.example.com."},
        {".", LDNS_RR_TYPE_NS, false, false, "2|1|00|."},
        // One label "a.b" and the two labels "a", "b" differ.
        {"a\\.b.example.", LDNS_RR_TYPE_A, false, false, "1|1|00|a\\.b.example."},
        {"a.b.example.", LDNS_RR_TYPE_A, false, false, "1|1|00|a.b.example."},
        {"a\\\\b.example.", LDNS_RR_TYPE_A, false, false, "1|1|00|a\\\\b.example."},
    };
    for (const Case& c : cases) {
        ldns_pkt_ptr request = make_request(c.name, c.type, c.do_bit, c.cd);
        EXPECT_EQ(ResponseCache::make_key(request.get()), c.key) << c.name;
    }
    ldns_pkt_ptr chaos = make_request("version.bind.", LDNS_RR_TYPE_TXT);
    // make_request always asks in class IN, so the class is changed afterwards. CH is 3 and TXT is
    // 16, which gives "16|3|00|" before the name.
    ldns_rr_set_class(ldns_rr_list_rr(ldns_pkt_question(chaos.get()), 0), LDNS_RR_CLASS_CH);
    EXPECT_EQ(ResponseCache::make_key(chaos.get()), "16|3|00|version.bind.");
    // A packet without a question has no name or type to build from and gets the empty key.
    // LookupKeyStoresLikeTheRequest checks that nothing is stored under that key.
    ldns_pkt_ptr empty{ldns_pkt_new()};
    EXPECT_EQ(ResponseCache::make_key(empty.get()), "");
}

TEST_F(CacheTest, EscapedLabelsKeepNamesApart) {
    ldns_pkt_ptr one_label = make_request("a\\.b.example.", LDNS_RR_TYPE_A);
    ldns_pkt_ptr two_labels = make_request("a.b.example.", LDNS_RR_TYPE_A);
    // Were the backslash lost on the way to the key, both requests would share
    // "1|1|00|a.b.example." and the lookup with two labels would be given this answer.
    cache.put(one_label.get(), make_response(one_label.get(), {"a\\.b.example. 300 IN A 192.0.2.1"}), 1);
    EXPECT_EQ(cache.get(two_labels.get()).response, nullptr);
    EXPECT_NE(cache.get(one_label.get()).response, nullptr);
}

TEST_F(CacheTest, FourKeysForDoAndCdAndCaseFolding) {
    for (bool d : {false, true}) {
        for (bool cd : {false, true}) {
            ldns_pkt_ptr request = make_request("www.example.com.", LDNS_RR_TYPE_A, d, cd);
            // The upstream id encodes the two flags, so each of the four entries has its own
            // number from 0 to 3. DO with CD gives 1 + 2 = 3. The lookups below can then tell
            // exactly which entry answered, although the addresses are all the same.
            cache.put(request.get(), make_response(request.get(), {"www.example.com. 300 IN A 192.0.2.1"}), d + 2 * cd);
        }
    }
    EXPECT_EQ(cache.lru().size(), 4U);
    for (bool d : {false, true}) {
        for (bool cd : {false, true}) {
            // Same name in other letter case: the entries stored above must be found, each under
            // its own flags.
            ldns_pkt_ptr request = make_request("WWW.EXAMPLE.com.", LDNS_RR_TYPE_A, d, cd);
            EXPECT_EQ(cache.get(request.get()).upstream_id, d + 2 * cd);
        }
    }
    // Storing under an existing key replaces the value and keeps one entry.
    ldns_pkt_ptr request = make_request("www.example.com.", LDNS_RR_TYPE_A);
    cache.put(request.get(), make_response(request.get(), {"www.example.com. 60 IN A 192.0.2.9"}), 42);
    EXPECT_EQ(cache.lru().size(), 4U);
    CachedResponse hit = cache.get(request.get());
    EXPECT_EQ(hit.upstream_id, 42);
    EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(hit.response.get()), 0)), 60U);
}

TEST_F(CacheTest, RemainingTtlAndExpiry) {
    // With room for two, a and b fill the cache and the later put of c has to evict one of them.
    cache.lru().set_capacity(2);
    ldns_pkt_ptr a = make_request("a.test.", LDNS_RR_TYPE_A);
    ldns_pkt_ptr b = make_request("b.test.", LDNS_RR_TYPE_A);
    ldns_pkt_ptr c = make_request("c.test.", LDNS_RR_TYPE_A);
    auto start = g_now;
    cache.put(a.get(), make_response(a.get(), {"a.test. 300 IN A 192.0.2.1"}), 1);
    cache.put(b.get(), make_response(b.get(), {"b.test. 3000 IN A 192.0.2.2"}), 2);
    // Sets the clock to an absolute offset from start, so calls don't add up and may go back in
    // time, as from 10.2 s to 10 s below. Each call is also a real lookup and so affects the order
    // of eviction.
    auto ttl_at = [&](std::chrono::nanoseconds after) {
        g_now = start + after;
        CachedResponse hit = cache.get(a.get());
        EXPECT_NE(hit.response, nullptr);
        return std::pair{ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(hit.response.get()), 0)), hit.expired};
    };
    EXPECT_EQ(ttl_at(10200ms), std::pair(290U, false));  // the ceiling of 289.8
    EXPECT_EQ(ttl_at(10s), std::pair(290U, false));
    // Half a second is left and rounds up to 1, so an entry that is still valid never shows a TTL
    // of 0.
    EXPECT_EQ(ttl_at(299500ms), std::pair(1U, false));
    // Exactly at its TTL the entry counts as expired. It is still returned, with the flag set and
    // a TTL of 1, and at 400 s, 100 s past its end, the result is the same.
    EXPECT_EQ(ttl_at(300s), std::pair(1U, true));
    test::LogCapture capture;
    // The level is global to the process, so it is raised only around the one lookup and then put
    // back to INFO for the tests that follow.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    EXPECT_EQ(ttl_at(400s), std::pair(1U, true));
    Logger::set_default_level(LOG_LEVEL_INFO);
    bool logged = false;
    for (const auto& [level, line] : capture.lines()) {
        logged = logged || line == "ResponseCache get: Expired cache entry for key 1|1|00|a.test.";
    }
    EXPECT_TRUE(logged);
    // The expired entry stays but is now the least recently used: c evicts it, not b.
    EXPECT_EQ(cache.lru().size(), 2U);
    // Before this, a was read several times and b not once since it was stored. Plain recency
    // would therefore evict b; a goes only because the expired lookup moved it to the end of the
    // order.
    cache.put(c.get(), make_response(c.get(), {"c.test. 300 IN A 192.0.2.3"}), 3);
    // With the clock back at start no entry can be past its TTL. It also leaves g_now as the test
    // found it.
    g_now = start;
    EXPECT_EQ(cache.get(a.get()).response, nullptr);
    EXPECT_NE(cache.get(b.get()).response, nullptr);
    EXPECT_NE(cache.get(c.get()).response, nullptr);
}

TEST_F(CacheTest, HitIsRestampedForTheRequest) {
    // Stored with id 0x1111 and a lower-case name, then looked up with 0xbeef and mixed case, so
    // anything left over from the stored request shows in the hit.
    ldns_pkt_ptr stored_for = make_request("www.example.com.", LDNS_RR_TYPE_A, true, false, 0x1111);
    ldns_pkt_ptr response = make_response(stored_for.get(), {"www.example.com. 300 IN A 192.0.2.1"}, LDNS_RCODE_NOERROR,
                                          {"example.com. 300 IN NS ns.example.com."});
    ldns_pkt_push_rr(response.get(), LDNS_SECTION_ADDITIONAL, rr("ns.example.com. 300 IN A 192.0.2.53"));
    ldns_pkt_set_edns_udp_size(response.get(), 1232);
    ldns_pkt_set_edns_do(response.get(), true);
    cache.put(stored_for.get(), std::move(response), 3);

    ldns_pkt_ptr request = make_request("WWW.example.COM.", LDNS_RR_TYPE_A, true, false, 0xbeef);
    g_now += 100s;
    CachedResponse hit = cache.get(request.get());
    ASSERT_NE(hit.response, nullptr);
    ldns_pkt* p = hit.response.get();
    EXPECT_EQ(ldns_pkt_id(p), 0xbeef);
    // Both the stored response and the request advertise 1232, so the 4096 comes from neither: the
    // cache puts in a size of its own.
    EXPECT_EQ(ldns_pkt_edns_udp_size(p), 4096);
    EXPECT_TRUE(ldns_pkt_edns_do(p));
    EXPECT_EQ(ldns_pkt_qdcount(p), 1);
    ASSERT_EQ(ldns_rr_list_rr_count(ldns_pkt_question(p)), 1U);
    // DNS names compare without regard to letter case, so this shows only that the question is the
    // same. The exact spelling is checked on the string below, which ldns allocates with malloc
    // and the UniquePtr frees.
    EXPECT_EQ(
        ldns_rr_compare(ldns_rr_list_rr(ldns_pkt_question(p), 0), ldns_rr_list_rr(ldns_pkt_question(request.get()), 0)),
        0);
    UniquePtr<char, &free> owner{ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p), 0)))};
    EXPECT_STREQ(owner.get(), "WWW.example.COM.");  // the client's letter case
    // After 100 s each TTL of 300 has become 200, in the additional section as well.
    for (const ldns_rr_list* s : {ldns_pkt_answer(p), ldns_pkt_authority(p), ldns_pkt_additional(p)}) {
        ASSERT_EQ(ldns_rr_list_rr_count(s), 1U);
        EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(s, 0)), 200U);
    }
    // The hit is a wire-valid message.
    uint8_t* wire = nullptr;
    size_t size = 0;
    // An ldns packet keeps its section counts apart from its record lists, and replacing the
    // question could leave the two out of step. Encoding the hit and parsing it again would reveal
    // that. The buffer is allocated by ldns and freed below.
    ASSERT_EQ(ldns_pkt2wire(&wire, p, &size), LDNS_STATUS_OK);
    ldns_pkt* back = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&back, wire, size), LDNS_STATUS_OK);
    ldns_pkt_free(back);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
}

// The forwarder stores an answer under the key its lookup made: that key is the
// request's own on a hit, a miss and a lookup the cache refuses, and an answer put under
// it is found as one put for the request.
TEST_F(CacheTest, LookupKeyStoresLikeTheRequest) {
    ldns_pkt_ptr stored = make_request("Hit.test.", LDNS_RR_TYPE_A);
    cache.put(stored.get(), make_response(stored.get(), {"hit.test. 300 IN A 192.0.2.1"}), 1);
    struct Case {
        const char* name;
        std::string owner;
        ldns_rr_type type;
        bool do_bit;
        bool cd;
        // Adds an EDNS option to the lookup, which makes the cache refuse it although the key can
        // still be built.
        bool option;
        bool hit;
    };
    const Case cases[] = {
        {"hit", "hit.TEST.", LDNS_RR_TYPE_A, false, false, false, true},
        {"miss", "Miss.test.", LDNS_RR_TYPE_AAAA, true, true, false, false},
        {"refused (an option)", "option.test.", LDNS_RR_TYPE_A, false, false, true, false},
    };
    for (const Case& c : cases) {
        ldns_pkt_ptr request = make_request(c.owner, c.type, c.do_bit, c.cd);
        if (c.option) {
            ldns_pkt_set_edns_udp_size(request.get(), 1232);
            ldns_pkt_set_edns_data(request.get(), ecs_option());
        }
        CachedResponse found = cache.get(request.get());
        EXPECT_EQ(found.response != nullptr, c.hit) << c.name;
        EXPECT_EQ(found.key, ResponseCache::make_key(request.get())) << c.name;
        if (c.hit) {
            continue;
        }
        std::string data = c.type == LDNS_RR_TYPE_A ? " 300 IN A 192.0.2.7" : " 300 IN AAAA 2001:db8::7";
        // The answer of the same question without the option (an answer with one is not kept).
        ldns_pkt_ptr plain = make_request(c.owner, c.type, c.do_bit, c.cd);
        ldns_pkt_ptr answer = make_response(plain.get(), {c.owner + data});
        // This overload takes the key made by the lookup and only borrows the packet, which answer
        // goes on owning. The key is moved out, so found.key must not be read afterwards.
        cache.put(std::move(found.key), answer.get(), 7);
        // The option isn't part of the key, so the answer stored under the refused lookup's key is
        // found by the same question without it.
        CachedResponse again = cache.get(plain.get());
        ASSERT_NE(again.response, nullptr) << c.name;
        EXPECT_EQ(again.upstream_id, 7) << c.name;
    }
    // No key, nothing stored.
    cache.put(std::string{}, make_response(stored.get(), {"hit.test. 300 IN A 192.0.2.1"}).get(), 9);
    EXPECT_EQ(cache.get(stored.get()).upstream_id, 1);
}

TEST_F(CacheTest, UnsupportedRequestsAndCapacity) {
    ldns_pkt_ptr request = make_request("a.test.", LDNS_RR_TYPE_A);
    cache.put(request.get(), make_response(request.get(), {"a.test. 300 IN A 192.0.2.1"}), 1);
    ldns_pkt_ptr with_option = make_request("a.test.", LDNS_RR_TYPE_A);
    ldns_pkt_set_edns_udp_size(with_option.get(), 1232);
    ldns_pkt_set_edns_data(with_option.get(), ecs_option());
    // The keys are equal, so the miss on the next line has to come from a check of the request
    // itself. Without that check the entry stored above would be returned.
    EXPECT_EQ(ResponseCache::make_key(with_option.get()), ResponseCache::make_key(request.get()));
    EXPECT_EQ(cache.get(with_option.get()).response, nullptr);
    ldns_pkt_ptr with_flag = make_request("a.test.", LDNS_RR_TYPE_A);
    ldns_pkt_set_edns_udp_size(with_flag.get(), 1232);
    ldns_pkt_set_edns_z(with_flag.get(), 0x0001);
    EXPECT_EQ(cache.get(with_flag.get()).response, nullptr);
    EXPECT_NE(cache.get(request.get()).response, nullptr);

    // Capacity 0: every lookup misses, without a log line.
    Logger::set_default_level(LOG_LEVEL_TRACE);
    {
        test::LogCapture capture;
        cache.lru().set_capacity(0);
        EXPECT_EQ(cache.get(request.get()).response, nullptr);
        EXPECT_EQ(cache.get(with_option.get()).response, nullptr);
        EXPECT_TRUE(capture.lines().empty());
    }
    Logger::set_default_level(LOG_LEVEL_INFO);

    // Shrinking drops the least recently used entries at once.
    cache.lru().set_capacity(10);
    std::vector<ldns_pkt_ptr> requests;
    for (int i = 0; i < 5; ++i) {
        requests.push_back(make_request("n" + std::to_string(i) + ".test.", LDNS_RR_TYPE_A));
        // The answer's owner x.test. matches none of the questions. An entry is filed under the
        // request's name, so the five remain apart.
        cache.put(requests.back().get(), make_response(requests.back().get(), {"x.test. 300 IN A 192.0.2.1"}), i);
    }
    EXPECT_NE(cache.get(requests[0].get()).response, nullptr);  // n0 most recently used
    // After the puts and the read of n0 the order from newest to oldest is n0, n4, n3, n2, n1. Two
    // places keep n0 and n4.
    cache.lru().set_capacity(2);
    EXPECT_EQ(cache.lru().size(), 2U);
    EXPECT_NE(cache.get(requests[0].get()).response, nullptr);
    EXPECT_NE(cache.get(requests[4].get()).response, nullptr);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(cache.get(requests[i].get()).response, nullptr) << i;
    }
}

TEST(ResponseCacheLoadTest, MillionPutGetCycles) {
    ResponseCache cache;
    cache.lru().set_capacity(1000);
    std::vector<ldns_pkt_ptr> requests;
    // There are more names than the 1000 places, so eviction goes on throughout the run. 1501 is
    // odd, so each name meets both the puts at every fourth step and the lookups. host0 is stored
    // at step 0 and looked up at step 1501, after 375 other puts, which is the first hit.
    for (int i = 0; i < 1501; ++i) {
        requests.push_back(make_request("host" + std::to_string(i) + ".example.", LDNS_RR_TYPE_A));
    }
    ldns_pkt_ptr answer = make_response(requests[0].get(), {"host0.example. 300 IN A 192.0.2.1"});
    size_t hits = 0;
    for (int i = 0; i < 1'000'000; ++i) {
        const ldns_pkt* request = requests[static_cast<size_t>(i) % requests.size()].get();
        if (i % 4 == 0) {
            // put takes ownership of its packet, so the one prepared answer is cloned for each
            // call.
            cache.put(request, ldns_pkt_ptr{ldns_pkt_clone(answer.get())}, i);
        } else {
            hits += cache.get(request).response != nullptr ? 1 : 0;
        }
    }
    EXPECT_GT(hits, 0U);
    EXPECT_LE(cache.lru().size(), 1000U);
}

TEST(ResponseCacheThreadsTest, FourThreadsShareOneCache) {
    ResponseCache cache;
    cache.lru().set_capacity(64);
    std::vector<ldns_pkt_ptr> requests;
    for (int i = 0; i < 100; ++i) {
        requests.push_back(make_request("t" + std::to_string(i) + ".example.", LDNS_RR_TYPE_A));
    }
    ldns_pkt_ptr answer = make_response(requests[0].get(), {"t0.example. 300 IN A 192.0.2.1"});
    std::atomic<size_t> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // The step 7 has no factor in common with 100, so each thread passes through all
                // hundred names every 100 rounds. The offset t shifts the threads against each
                // other: in round 15 thread 0 is at name 5 and thread 1 at name 6.
                const ldns_pkt* request = requests[static_cast<size_t>(i * 7 + t) % requests.size()].get();
                // About a third of the rounds store, a few erase and the rest look up. The t in
                // the condition makes the threads do different things in the same round: in round
                // 0, thread 0 stores while thread 1 erases.
                if ((i + t) % 3 == 0) {
                    cache.put(request, ldns_pkt_ptr{ldns_pkt_clone(answer.get())}, t);
                } else if (i % 97 == 0) {
                    cache.lru().erase(ResponseCache::make_key(request));
                } else {
                    CachedResponse hit = cache.get(request);
                    if (hit.response != nullptr) {
                        EXPECT_EQ(ldns_pkt_id(hit.response.get()), ldns_pkt_id(request));
                        ++hits;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        // All threads have to finish before the totals are read and before the cache, the requests
        // and the answer they use by reference are destroyed.
        t.join();
    }
    EXPECT_GT(hits.load(), 0U);
    EXPECT_LE(cache.lru().size(), 64U);
}

}  // namespace
}  // namespace hc::dns
