// The DNS proxy's filter manager over the real filter engine: the filtering module from
// files and memory with its warnings and errors, the fallback-pattern compiler, the
// fallback filter's failure code and the fallback match of queries.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/dns_filter_manager.h"
#include "keelway/dns/dnsfilter/engine.h"
#include "log_capture.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

// The defaults bring fallback patterns of their own. Both lists are replaced, so an empty patterns
// argument really means no fallback patterns.
DnsProxySettings settings_with(std::vector<DnsFilter::FilterParams> filters, std::vector<std::string> patterns) {
    DnsProxySettings s = DnsProxySettings::get_default();
    s.filter_params.filters = std::move(filters);
    s.fallback_domains = std::move(patterns);
    return s;
}

// Gives the wire form of a query with one question. ldns allocates the wire buffer with malloc, so
// its bytes are copied into the vector and the buffer goes back through free; owner releases the
// packet.
Uint8Vector query(const std::string& name, ldns_rr_type type) {
    ldns_pkt* pkt = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&pkt, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
    ldns_pkt_ptr owner{pkt};
    uint8_t* wire = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
    Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

TEST(DnsFilterManagerTest, FilteringModuleFromFileAndMemory) {
    testsupport::TempDir dir{"kw-filter-manager"};
    std::string path = (dir.path() / "list.txt").string();
    // One file mixes an adblock-style rule with a hosts-style line; both must load and report the
    // id of the same list.
    testsupport::write_file(path, "||file-blocked.example^\n0.0.0.0 hosts-blocked.example\n");
    DnsFilterManager manager;
    // init gives a flag and an error object. The object may be set even when the flag is true, and
    // is then a warning, so both are checked.
    auto [ok, warning] = manager.init(settings_with(
        {{.id = 1, .data = path}, {.id = 2, .data = "||memory-blocked.example^\n", .in_memory = true}}, {}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(warning, nullptr);
    ASSERT_NE(manager.filter_handle(), nullptr);
    EXPECT_EQ(manager.fallback_filter_handle(), nullptr);
    struct Case {
        const char* name;
        int32_t list;
    };
    // The subdomain matches because a rule that starts with "||" covers the name and everything
    // below it.
    for (const Case& c : {Case{"file-blocked.example", 1}, Case{"hosts-blocked.example", 1},
                          Case{"memory-blocked.example", 2}, Case{"sub.memory-blocked.example", 2}}) {
        auto rules = dnsfilter::Engine::match(manager.filter_handle(), {.domain = c.name, .rr_type = LDNS_RR_TYPE_A});
        ASSERT_EQ(rules.size(), 1U) << c.name;
        EXPECT_EQ(rules[0].filter_id, c.list) << c.name;
    }
    EXPECT_TRUE(dnsfilter::Engine::match(manager.filter_handle(), {.domain = "other.example", .rr_type = 1}).empty());
    // Without patterns there is no fallback filter and nothing goes to the fallbacks.
    EXPECT_FALSE(manager.match_fallback(query("printer.local.", LDNS_RR_TYPE_A)));
    manager.deinit();
    EXPECT_EQ(manager.filter_handle(), nullptr);
    manager.deinit();  // clearing absent handles does nothing
}

TEST(DnsFilterManagerTest, WarningPassesThroughAndFailuresGiveTheirCode) {
    {
        DnsFilterManager manager;
        test::LogCapture capture;
        // Two lists share the id 5. That is a warning, not a failure: init goes on, and the
        // fallback filter is still built afterwards.
        auto [ok, warning] = manager.init(settings_with({{.id = 5, .data = "||a.example^\n", .in_memory = true},
                                                         {.id = 5, .data = "||b.example^\n", .in_memory = true}},
                                                        {"*.local"}));
        EXPECT_TRUE(ok);
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->code(), PROXY_INIT_NON_UNIQUE_FILTER_ID);
        EXPECT_NE(manager.fallback_filter_handle(), nullptr);
        bool logged = false;
        for (const auto& [level, line] : capture.lines()) {
            logged = logged || line.find("init: Filtering module initialized with warnings:\n") != std::string::npos;
        }
        EXPECT_TRUE(logged);
    }
    {
        DnsFilterManager manager;
        // Without in_memory, data is taken as a path, here one that does not exist. The failure of
        // the main filter ends init, so the fallback handle stays null although a pattern was
        // given.
        auto [ok, error] =
            manager.init(settings_with({{.id = 3, .data = "/nonexistent/keelway/list.txt"}}, {"*.local"}));
        EXPECT_FALSE(ok);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), PROXY_INIT_FILTER_LOAD_ERROR);
        EXPECT_EQ(manager.filter_handle(), nullptr);
        EXPECT_EQ(manager.fallback_filter_handle(), nullptr);
    }
}

// The fallback engine's creation reports an error or a warning.
class FaultyFallbackManager : public DnsFilterManager {
public:
    explicit FaultyFallbackManager(bool with_engine) : with_engine_(with_engine) {}

protected:
    // The manager creates the filtering module first and the fallback filter second, and the call
    // count tells them apart. The first call goes to the real engine; only the second is tampered
    // with. If the manager changed that order, the fault would hit the wrong engine.
    std::pair<DnsFilter::Handle, Error<DnsProxyInitError>> create_engine(const DnsFilter::EngineParams& p) override {
        if (++calls_ == 1) {
            return DnsFilterManager::create_engine(p);
        }
        auto warning = make_error(PROXY_INIT_MEM_LIMIT_REACHED, "0");
        if (!with_engine_) {
            return {nullptr, make_error(PROXY_INIT_FILTER_LOAD_ERROR, "0")};
        }
        // A working engine together with a warning: the manager must turn down even this for the
        // fallback filter, though it accepts a warning for the filtering module.
        return {DnsFilterManager::create_engine(p).first, warning};
    }

private:
    bool with_engine_;
    int calls_ = 0;
};

TEST(DnsFilterManagerTest, FallbackEngineErrorOrWarningIsCode9) {
    for (bool with_engine : {false, true}) {
        FaultyFallbackManager manager{with_engine};
        auto [ok, error] = manager.init(settings_with({}, {"*.local"}));
        EXPECT_FALSE(ok);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), PROXY_INIT_FALLBACK_FILTER_INIT_ERROR);
        EXPECT_EQ(code_text(error->code()), "Failed to initialize the fallback filtering module");
        ASSERT_NE(error->cause(), nullptr);
        // The outer code is the same in both runs, so only the cause tells them apart: the memory
        // limit reads "Filter added partially", the load error "Failed to load Filter".
        EXPECT_NE(error->cause()->str().find(with_engine ? "Filter added partially" : "Failed to load Filter"),
                  std::string::npos);
        // The filtering module had been created by then, so a failed fallback filter must take it
        // down as well.
        EXPECT_EQ(manager.filter_handle(), nullptr);
        EXPECT_EQ(manager.fallback_filter_handle(), nullptr);
    }
}

TEST(DnsFilterManagerTest, FallbackPatternCompiler) {
    struct Case {
        const char* pattern;
        const char* rule;  // empty: refused
        const char* log;   // the debug line of a refusal (empty: none)
    };
    // Blanks around a pattern are trimmed and "^" closes the rule. A "|" goes in front to pin the
    // start of the name, except when a leading "*." is the only wildcard: "*.local" gives
    // "*.local^", but "*.a.*.b" gives "|*.a.*.b^". A refusal quotes the pattern untrimmed, so in '
    // ex ample.com' the bad character is the inner space. ".." and "-" contain no bad character
    // and fail only as finished rules. Blank patterns vanish without a log line.
    const Case cases[] = {
        {"  *.local\t", "*.local^", ""},
        {"printer.lan", "|printer.lan^", ""},
        {"b._dns-sd._udp.*.in-addr.arpa", "|b._dns-sd._udp.*.in-addr.arpa^", ""},
        {"*.a.*.b", "|*.a.*.b^", ""},
        {"Router-Login_1.NET", "|Router-Login_1.NET^", ""},
        {"example.*", "", "Wildcard at the end of pattern 'example.*'"},
        {"*", "", "Wildcard at the end of pattern '*'"},
        {"ex/ample.com", "", "Bad character '/' in pattern 'ex/ample.com'"},
        {" ex ample.com", "", "Bad character ' ' in pattern ' ex ample.com'"},
        {"ex$ample", "", "Bad character '$' in pattern 'ex$ample'"},
        {"..", "", "Pattern '..' results in an invalid rule"},
        {"-", "", "Pattern '-' results in an invalid rule"},
        {"   ", "", ""},
        {"", "", ""},
    };
    Logger log{"test"};
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    for (const Case& c : cases) {
        test::LogCapture capture;
        // One pattern per call, with a new capture each time, so the log holds at most the line
        // for this pattern.
        std::string text = DnsFilterManager::make_fallback_filter_params({c.pattern}, log);
        EXPECT_EQ(text, *c.rule ? std::string{c.rule} + "\n" : "") << c.pattern;
        auto lines = capture.lines();
        if (*c.log) {
            ASSERT_EQ(lines.size(), 1U) << c.pattern;
            EXPECT_EQ(lines[0].second, std::string{"test make_fallback_filter_params: "} + c.log);
            EXPECT_EQ(lines[0].first, LOG_LEVEL_DEBUG);
        } else {
            EXPECT_TRUE(lines.empty()) << c.pattern;
        }
    }
    Logger::set_default_level(LOG_LEVEL_INFO);
    // Order is kept and refused patterns leave no gap.
    EXPECT_EQ(DnsFilterManager::make_fallback_filter_params({"a.lan", "bad*", "*.b.lan"}, log), "|a.lan^\n*.b.lan^\n");
    // Every default pattern compiles.
    const auto& defaults = DnsProxySettings::get_default().fallback_domains;
    std::string all = DnsFilterManager::make_fallback_filter_params(defaults, log);
    // Each compiled pattern adds one line, so the newlines count the patterns that got through.
    // The number has to follow any change to the default list.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 44);
}

TEST(DnsFilterManagerTest, MatchFallback) {
    DnsFilterManager manager;
    // The expected results below rest on the default fallback patterns, not on patterns set here.
    ASSERT_TRUE(manager.init(DnsProxySettings::get_default()).first);
    struct Case {
        const char* name;
        ldns_rr_type type;
        bool fallback;
    };
    // Case, the final dot and the query type make no difference. A wildcard covers only names
    // below its domain, so "wlan.fritz.box." goes to the fallbacks and "fritz.box." does not. A
    // pattern without one covers only the name itself: "routerlogin.net." matches,
    // "x.routerlogin.net." does not.
    for (const Case& c :
         {Case{"printer.local.", LDNS_RR_TYPE_A, true}, Case{"printer.local.", LDNS_RR_TYPE_AAAA, true},
          Case{"PRINTER.LOCAL.", LDNS_RR_TYPE_HTTPS, true}, Case{"printer.local", LDNS_RR_TYPE_A, true},
          Case{"local.", LDNS_RR_TYPE_A, false},
          Case{"b._dns-sd._udp.0.1.168.192.in-addr.arpa.", LDNS_RR_TYPE_PTR, true},
          Case{"fritz.box.", LDNS_RR_TYPE_A, false}, Case{"wlan.fritz.box.", LDNS_RR_TYPE_A, true},
          Case{"routerlogin.net.", LDNS_RR_TYPE_A, true}, Case{"x.routerlogin.net.", LDNS_RR_TYPE_A, false},
          Case{"example.com.", LDNS_RR_TYPE_A, false}}) {
        EXPECT_EQ(manager.match_fallback(query(c.name, c.type)), c.fallback) << c.name;
    }
    // Not a DNS message, or no question.
    EXPECT_FALSE(manager.match_fallback(Uint8Vector{1, 2, 3}));
    // Twelve zero bytes make a complete DNS header with a question count of zero, so this gets
    // past the length that stops the three bytes above and fails for lack of a question.
    Uint8Vector header(12, 0);
    EXPECT_FALSE(manager.match_fallback(header));
    manager.deinit();
    // The same query matched before deinit; with the filter gone the answer must be false, not a
    // lookup through an old handle.
    EXPECT_FALSE(manager.match_fallback(query("printer.local.", LDNS_RR_TYPE_A)));
}

}  // namespace
}  // namespace hc::dns
