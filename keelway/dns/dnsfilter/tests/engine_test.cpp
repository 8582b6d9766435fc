// The filter engine: loading lists under one budget with its errors and warnings,
// matching across lists (reverse names, badfilters, reloads of changed files) and the
// selection of the deciding rules.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keelway/dns/dnsfilter/engine.h"
#include "keelway/dns/dnsfilter/rule_parser.h"
#include "test_support.h"

namespace hc::dns::dnsfilter {
namespace {

using Params = DnsFilter::FilterParams;

// Each test builds an engine from in-memory texts or temporary files, and most send it names with
// a record type through DnsFilter::match and compare the texts of the returned rules in order.
// make_engine wraps the raw pointer from DnsFilter::create, so the engine is destroyed at the end
// of the scope. There are two forms of texts because match returns rules by value, while
// select_effective_rules returns pointers into its input. Reload tests set the file's modification
// time by hand, so a change shows without waiting for the clock.
constexpr uint32_t kA = 1;
constexpr uint32_t kPtr = 12;

// Returns the engine through DnsFilter::destroy, the counterpart of create, rather than with
// delete. unique_ptr does not call it for a null engine, as after a failed creation.
struct EngineDeleter {
    void operator()(Engine* e) const { DnsFilter::destroy(e); }
};
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;

// A caller that passes `error` checks it itself. Without it any error fails the test, including a
// warning that comes with a usable engine.
EnginePtr make_engine(DnsFilter::EngineParams params, Error<DnsProxyInitError>* error = nullptr) {
    auto [engine, err] = DnsFilter::create(params);
    if (error != nullptr) {
        *error = err;
    } else {
        // The message is evaluated only when the check fails, which means err is not null, so
        // str() is never called on a null error.
        EXPECT_EQ(err, nullptr) << err->str();
    }
    return EnginePtr{engine};
}

std::vector<std::string> texts(const std::vector<DnsFilter::Rule>& rules) {
    std::vector<std::string> out;
    for (const DnsFilter::Rule& r : rules) {
        out.push_back(r.text);
    }
    return out;
}

std::vector<std::string> texts(const std::vector<const DnsFilter::Rule*>& rules) {
    std::vector<std::string> out;
    for (const DnsFilter::Rule* r : rules) {
        out.push_back(r->text);
    }
    return out;
}

// Builds a list of distinct domain lines numbered from 0: names(2, "n") gives
// "n0.test\nn1.test\n".
std::string names(size_t count, const std::string& stem) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += stem + std::to_string(i) + ".test\n";
    }
    return out;
}

// ASSERT_EQ leaves only this function, so after a failure the calling test is marked failed but
// runs on.
void set_mtime(const std::string& path, time_t sec) {
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(EngineTest, NoListsGiveEmptyResults) {
    EnginePtr engine = make_engine({});
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(DnsFilter::match(engine.get(), {"ads.test", kA}).empty());
    DnsFilter::EffectiveRules effective = DnsFilter::select_effective_rules({});
    EXPECT_TRUE(effective.rules.empty());
    EXPECT_TRUE(effective.rewrite_rules.empty());
}

TEST(EngineTest, UnreadableListFailsTheCreation) {
    testsupport::TempDir dir{"engine"};
    DnsFilter::EngineParams params;
    for (int32_t id = 1; id <= 5; ++id) {
        params.filters.push_back({id, names(3, "l" + std::to_string(id) + "-"), true, 0});
    }
    // Index 1 holds id 2, so the broken list has readable ones on both sides, and the error must
    // name exactly that id.
    params.filters[1] = {2, (dir / "missing.txt").string(), false, 0};
    Error<DnsProxyInitError> error;
    EnginePtr engine = make_engine(params, &error);
    EXPECT_EQ(engine, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), PROXY_INIT_FILTER_LOAD_ERROR);
    EXPECT_EQ(error->message(), "2");
    EXPECT_EQ(error->location(), "init");
    EXPECT_NE(error->str().find("Failed to load Filter: 2"), std::string::npos) << error->str();
}

TEST(EngineTest, BudgetReachedByTheThirdListDropsTheRest) {
    DnsFilter::EngineParams params;
    params.filters = {{1, "one.test\n", true, 0},
                      {2, "two.test\n", true, 0},
                      {3, names(100, "three"), true, 0},
                      {4, "four.test\n", true, 0},
                      {5, "five.test\n", true, 0}};
    params.mem_limit = 100;  // each name costs 16
    Error<DnsProxyInitError> warning;
    EnginePtr engine = make_engine(params, &warning);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->code(), PROXY_INIT_MEM_LIMIT_REACHED);
    EXPECT_EQ(warning->message(), "3");
    // Lists 1 and 2 take 32 of the 100, and list 3 would need 100 * 16 = 1600. It is dropped
    // whole, so even its first name is not found, and lists 4 and 5 are not tried although one
    // name each would still fit.
    ASSERT_EQ(engine->filters().size(), 2U);
    EXPECT_EQ(texts(DnsFilter::match(engine.get(), {"two.test", kA})), std::vector<std::string>{"two.test"});
    EXPECT_TRUE(DnsFilter::match(engine.get(), {"four.test", kA}).empty());
    EXPECT_TRUE(DnsFilter::match(engine.get(), {"three0.test", kA}).empty());
}

TEST(EngineTest, DuplicateIdsWarnAndTheLastWarningWins) {
    DnsFilter::EngineParams params;
    params.filters = {{5, "a.test\n", true, 0}, {5, "b.test\n", true, 0}};
    Error<DnsProxyInitError> warning;
    EnginePtr engine = make_engine(params, &warning);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->code(), PROXY_INIT_NON_UNIQUE_FILTER_ID);
    // For an in-memory list the message holds the id and then the list text itself, line feed
    // included.
    EXPECT_EQ(warning->message(), "5, b.test\n");
    std::vector<DnsFilter::Rule> rules = DnsFilter::match(engine.get(), {"b.test", kA});
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_EQ(rules[0].filter_id, 5);

    // Two warnings now arise, the repeated id 5 and the budget exceeded by list 6, but create
    // returns a single one.
    params.filters.push_back({6, names(100, "x"), true, 0});
    params.mem_limit = 100;
    engine = make_engine(params, &warning);
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->code(), PROXY_INIT_MEM_LIMIT_REACHED);
    EXPECT_EQ(warning->message(), "6");
    EXPECT_EQ(engine->filters().size(), 2U);
}

TEST(EngineTest, MatchesEveryListInOrderAndThePtrNameTwice) {
    DnsFilter::EngineParams params;
    params.filters = {{1, "||in-addr.arpa^\n", true, 0},
                      {2, "/in-addr\\.arpa\\.$/\n||ads.test^$badfilter\n", true, 0},
                      {3, "||ads.test^\n", true, 0}};
    EnginePtr engine = make_engine(params);
    std::vector<DnsFilter::Rule> ptr = DnsFilter::match(engine.get(), {"4.3.2.1.in-addr.arpa", kPtr});
    // Only the name with a final dot, used as a second pass for PTR queries, can satisfy the
    // expression of list 2. The rule of list 1 is still reported once.
    EXPECT_EQ(texts(ptr), (std::vector<std::string>{"||in-addr.arpa^", "/in-addr\\.arpa\\.$/"}));
    ASSERT_EQ(ptr.size(), 2U);
    EXPECT_EQ(ptr[0].filter_id, 1);
    EXPECT_EQ(ptr[1].filter_id, 2);
    // The same name asked with type A gets no second pass, so the expression finds nothing.
    EXPECT_EQ(texts(DnsFilter::match(engine.get(), {"4.3.2.1.in-addr.arpa", kA})),
              std::vector<std::string>{"||in-addr.arpa^"});
    // The badfilter of list 2 follows the rule of list 3 it cancels.
    std::vector<DnsFilter::Rule> ads = DnsFilter::match(engine.get(), {"ads.test", kA});
    EXPECT_EQ(texts(ads), (std::vector<std::string>{"||ads.test^", "||ads.test^$badfilter"}));
    // match only reports the badfilter next to its target; the cancelling itself is left to
    // select_effective_rules.
    EXPECT_EQ(ads[1].filter_id, 2);
}

TEST(EngineTest, SelectionTable) {
    struct Case {
        std::vector<std::string> matched;
        std::vector<std::string> rules;
        std::vector<std::string> rewrite;
    };
    // An exception beats a blocking rule, `important` beats a plain exception, and an important
    // exception beats both. Two exceptions or two address lines are kept together, but of
    // "||a.test^" and "||b.test^" only the first stays. A badfilter removes its target and itself.
    // Rewrite rules go to their own list, even beside an important exception.
    const std::vector<Case> cases = {
        {{"||ads.test^", "@@||ads.test^"}, {"@@||ads.test^"}, {}},
        {{"@@||ads.test^", "@@||ads.test^$dnstype=A"}, {"@@||ads.test^", "@@||ads.test^$dnstype=A"}, {}},
        {{"||ads.test^$important", "@@||ads.test^"}, {"||ads.test^$important"}, {}},
        {{"||ads.test^$important", "@@||ads.test^$important", "@@||ads.test^"}, {"@@||ads.test^$important"}, {}},
        {{"||ads.test^", "1.2.3.4 ads.test", "5.6.7.8 ads.test"}, {"1.2.3.4 ads.test", "5.6.7.8 ads.test"}, {}},
        {{"||ads.test^", "ads.test"}, {"||ads.test^"}, {}},
        {{"||ads.test^", "||ads.test^$badfilter"}, {}, {}},
        {{"||ads.test^$dnsrewrite=1.2.3.4", "@@||ads.test^$important"},
         {"@@||ads.test^$important"},
         {"||ads.test^$dnsrewrite=1.2.3.4"}},
        {{"||ads.test^$dnsrewrite=1.2.3.4", "||ads.test^$dnsrewrite=1.2.3.4,badfilter"}, {}, {}},
        {{"||a.test^", "||b.test^"}, {"||a.test^"}, {}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<DnsFilter::Rule> rules;
        for (const std::string& text : c.matched) {
            std::optional<ParsedRule> parsed = parse_rule(text, nullptr);
            ASSERT_TRUE(parsed.has_value()) << text;
            rules.push_back(std::move(parsed->rule));
        }
        // The result points into `rules`, so the vector must outlive it and must not change from
        // here on.
        DnsFilter::EffectiveRules effective = DnsFilter::select_effective_rules(rules);
        std::string where = c.matched.empty() ? "(none)" : c.matched.front();
        EXPECT_EQ(texts(effective.rules), c.rules) << where;
        EXPECT_EQ(texts(effective.rewrite_rules), c.rewrite) << where;
        for (const DnsFilter::Rule* r : effective.rules) {
            EXPECT_TRUE(r >= rules.data() && r < rules.data() + rules.size());
        }
    }
}

TEST(EngineTest, ChangedFileReloadsOnTheNextCandidateRead) {
    testsupport::TempDir dir{"engine"};
    std::string path = (dir / "list.txt").string();
    testsupport::write_file(dir / "list.txt", "||ads.test^\n");
    // Fixed times make the two versions differ for certain; two quick writes could otherwise end
    // up with the same modification time.
    set_mtime(path, 1700000000);
    EnginePtr engine = make_engine({{{1, path, false, 0}}, 0});
    EXPECT_EQ(texts(DnsFilter::match(engine.get(), {"ads.test", kA})), std::vector<std::string>{"||ads.test^"});

    testsupport::write_file(dir / "list.txt", "||ads.test^\n||new.test^\n");
    set_mtime(path, 1700000009);
    // No candidate of the list is read: the old tables answer.
    EXPECT_TRUE(DnsFilter::match(engine.get(), {"new.test", kA}).empty());
    // The stored time is in microseconds, hence the factor of 1000000 on the seconds.
    EXPECT_EQ(engine->filters()[0].mtime, int64_t(1700000000) * 1000000);
    // A candidate read notices the change, reloads and matches again.
    EXPECT_EQ(texts(DnsFilter::match(engine.get(), {"ads.test", kA})), std::vector<std::string>{"||ads.test^"});
    EXPECT_EQ(engine->filters()[0].mtime, int64_t(1700000009) * 1000000);
    EXPECT_EQ(texts(DnsFilter::match(engine.get(), {"new.test", kA})), std::vector<std::string>{"||new.test^"});
}

TEST(EngineTest, LimitedEngineStaysLimitedAcrossReloads) {
    testsupport::TempDir dir{"engine"};
    std::string path = (dir / "list.txt").string();
    testsupport::write_file(dir / "list.txt", "a.test\n");
    set_mtime(path, 1700000000);
    EnginePtr engine = make_engine({{{1, path, false, 0}}, 200});
    EXPECT_EQ(engine->remaining(), 200U - 16U);

    // The file now needs 51 * 16 = 816 of a budget of 200, so at most 12 names fit; a.test stands
    // first and n49.test last. From the second round on the reload begins with nothing remaining,
    // yet a.test must still be found, so repeated reloads may neither starve the list nor widen
    // its limit.
    for (time_t t : {1700000001, 1700000002, 1700000003}) {
        testsupport::write_file(dir / "list.txt", "a.test\n" + names(50, "n"));
        set_mtime(path, t);
        EXPECT_EQ(texts(DnsFilter::match(engine.get(), {"a.test", kA})), std::vector<std::string>{"a.test"});
        // The budget is used up: names past it are never placed.
        EXPECT_TRUE(DnsFilter::match(engine.get(), {"n49.test", kA}).empty()) << t;
        EXPECT_EQ(engine->remaining(), 0U);
    }
}

}  // namespace
}  // namespace hc::dns::dnsfilter
