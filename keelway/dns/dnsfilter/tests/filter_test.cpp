// Loading lists into their tables: the cost model and budget, table contents, log
// lines, file and in-memory lists, reloads, and real and generated lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "keelway/common/common_utils.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/dnsfilter/filter.h"
#include "keelway/dns/dnsfilter/rule_parser.h"
#include "log_capture.h"
#include "test_support.h"
#include "keelway/dns/dnsfilter/tests/support/list_generator.h"

namespace hc::dns::dnsfilter {
namespace {

using Params = DnsFilter::FilterParams;

// Captures the "Filter" lines at TRACE and restores the level afterwards.
class FilterLog {
public:
    // before_ takes the old level in the initializer list, before the body raises it to TRACE.
    // With the two swapped, the destructor would put TRACE back and leave the following tests
    // noisy.
    FilterLog() : before_(Logger::get_default_level()) { Logger::set_default_level(LOG_LEVEL_TRACE); }
    ~FilterLog() { Logger::set_default_level(before_); }
    // A copy would restore the level a second time when it dies, possibly while the original is
    // still capturing.
    FilterLog(const FilterLog&) = delete;
    FilterLog& operator=(const FilterLog&) = delete;

    // Returns the lines of exactly this level, not of this level and above, in captured order. The
    // 7 bytes of "Filter " are cut off, so expected texts start at the method name, such as "load:
    // [".
    std::vector<std::string> lines(LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& [l, line] : capture_.lines()) {
            if (l == level && line.starts_with("Filter ")) {
                out.push_back(line.substr(7));
            }
        }
        return out;
    }

private:
    LogLevel before_;
    test::LogCapture capture_;
};

// Params for a list held in memory: the text itself goes where the file tests put a path, and
// `true` tells load() to read it that way.
Params in_memory(std::string text, int32_t id = 1) {
    return {id, std::move(text), true, 0};
}

// Offsets of the lines that hold a name, measured in bytes from the start of the list. The name
// has to be given in lowercase, since it is hashed as it stands while the loader folds case first.
// The unique table is asked first, so a name wrongly left in both tables would show a single
// position. An empty result means neither table has it.
std::vector<uint32_t> positions(const FilterTables& t, std::string_view name) {
    uint32_t key = djb2_hash(name);
    if (uint32_t b = t.unique_domains.find(key); b != HashTable<uint32_t>::kNone) {
        return {t.unique_domains.value_at(b)};
    }
    if (uint32_t b = t.non_unique_domains.find(key); b != HashTable<PositionList*>::kNone) {
        return t.non_unique_domains.value_at(b)->to_vector();
    }
    return {};
}

// A plain name costs 16. Six names make 96, still under the budget of 100; the seventh brings the
// total to 112 and ends the load. The cost is checked after placing, so the result may exceed the
// budget by the last rule.
TEST(FilterLoad, BudgetStopsAtTheSeventhOfTenNames) {
    std::string text;
    for (int i = 0; i < 10; ++i) {
        text += fmt::format("name{}.test\n", i);
    }
    Filter filter;
    LoadResult r = filter.load(in_memory(text), 100);
    EXPECT_EQ(r.status, LS_MEM_LIMIT_REACHED);
    EXPECT_EQ(r.used, 112U);
    EXPECT_EQ(filter.tables->unique_domains.size(), 7U);
    EXPECT_EQ(positions(*filter.tables, "name6.test").size(), 1U);  // the name that reached it stays
    EXPECT_TRUE(positions(*filter.tables, "name7.test").empty());
    EXPECT_EQ(filter.tables->memory_usage, 112U);

    Filter unlimited;
    // A limit of 0 passed to load() means no limit, so the ten names are all placed for 10 * 16 =
    // 160.
    r = unlimited.load(in_memory(text), 0);
    EXPECT_EQ(r.status, LS_OK);
    EXPECT_EQ(r.used, 160U);
}

TEST(FilterLoad, RepeatedNameMovesToNonUniqueTable) {
    struct Case {
        std::string text;
        uint64_t used;
        std::vector<uint32_t> positions;
        bool unique;
    };
    const Case cases[] = {
        {"a.test\n", 16, {0}, true},
        {"a.test\nA.test\n", 16 + 92, {0, 7}, false},
        {"a.test\nA.test\n0.0.0.0 a.test\n", 16 + 92 + 12, {0, 7, 14}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Filter filter;
        LoadResult r = filter.load(in_memory(c.text), 0);
        EXPECT_EQ(r.status, LS_OK);
        EXPECT_EQ(r.used, c.used);
        EXPECT_EQ(positions(*filter.tables, "a.test"), c.positions);
        uint32_t key = djb2_hash("a.test");
        // Membership has to be exclusive: the key sits in one of the two tables, and the other
        // must not find it.
        EXPECT_EQ(filter.tables->unique_domains.find(key) != HashTable<uint32_t>::kNone, c.unique);
        EXPECT_EQ(filter.tables->non_unique_domains.find(key) != HashTable<PositionList*>::kNone, !c.unique);
    }
}

// Pins which table takes each kind of rule and what it is charged. Sizes a row doesn't give
// default to 0, so each row also checks that the rule did not land in another table.
TEST(FilterLoad, PlacementTable) {
    struct Case {
        std::string text;
        uint64_t used;
        size_t shortcuts = 0;
        size_t leftovers = 0;
        size_t cidrs = 0;
        size_t badfilters = 0;
    };
    // A pattern goes under the first 5 bytes of its first piece that is long enough:
    // "ads*tracker.test" skips "ads" and uses "track". A new shortcut costs 56 + 10, a second rule
    // under the same key just 10 more. Without such a piece the rule is a leftover: 56, plus 24
    // and its length for each piece, plus 1024 if it needs a regex, so "||ab.cd" costs 56 + 26 +
    // 26 + 1024 = 1132. The last row places nothing and is charged nothing.
    const Case cases[] = {
        // equal ranges: the first line's position stays, both are charged
        {"10.0.0.0/8\n10.1.0.0/8\n", 2 * (4 + 100), 0, 0, 1},
        {"2001:db8::/32\n", 16 + 100, 0, 0, 1},
        {"||a.test^$badfilter\n", 16, 0, 0, 0, 1},
        {"ads*tracker.test\nads*tracker.example\n", 56 + 10 + 10, 1, 0},
        {"ads*tracker.test\nads*other.test\n", 2 * (56 + 10), 2, 0},
        {"ad*tracker.test\n", 56 + 10, 1, 0},
        // no piece of 5 bytes: a leftover, without a regex for SHORTCUTS
        {"ab*cd\n", 56 + (2 + 24) + (2 + 24), 0, 1},
        // and with one for SHORTCUTS_AND_REGEX
        {"||ab.cd\n", 56 + (2 + 24) + (2 + 24) + 1024, 0, 1},
        {"/ads?[0-9]/\n", 56 + 1024, 0, 1},
        {"$dnstype=AAAA\n", 56 + 1024, 0, 1},
        {"! comment\n# comment\n\n||a^\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh filter for each row, since the sizes and the cost are compared as absolute
        // numbers.
        Filter filter;
        LoadResult r = filter.load(in_memory(c.text), 0);
        EXPECT_EQ(r.status, LS_OK);
        EXPECT_EQ(r.used, c.used);
        EXPECT_EQ(filter.tables->shortcuts.size(), c.shortcuts);
        EXPECT_EQ(filter.tables->leftovers.size(), c.leftovers);
        EXPECT_EQ(filter.tables->cidrs.size(), c.cidrs);
        EXPECT_EQ(filter.tables->badfilters.size(), c.badfilters);
    }
    Filter cidr;
    cidr.load(in_memory("10.0.0.0/8\n10.1.0.0/8\n"), 0);
    ASSERT_EQ(cidr.tables->cidrs.size(), 1U);
    // Both lines mask to the same /8 range. The value stays 0, the start of the first line, and is
    // not replaced by 11, the start of the second.
    EXPECT_EQ(cidr.tables->cidrs.begin()->second, 0U);

    Filter shortcut;
    shortcut.load(in_memory("ads*tracker.test\nads*other.test\n"), 0);
    // Shortcut keys are hashes of the 5-byte prefix, so the lookup uses "track" and not the whole
    // piece "tracker.test".
    uint32_t b = shortcut.tables->shortcuts.find(djb2_hash("track"));
    ASSERT_NE(b, HashTable<PositionList*>::kNone);
    EXPECT_EQ(shortcut.tables->shortcuts.value_at(b)->to_vector(), std::vector<uint32_t>{0});
    EXPECT_NE(shortcut.tables->shortcuts.find(djb2_hash("other")), HashTable<PositionList*>::kNone);

    Filter leftover;
    // The pieces are stored in lowercase, so "CD" must come back as "cd". The first line with its
    // newline is 6 bytes long, which gives the second leftover its position 6.
    leftover.load(in_memory("ab*CD\n||ab.cd\n"), 0);
    ASSERT_EQ(leftover.tables->leftovers.size(), 2U);
    EXPECT_EQ(leftover.tables->leftovers[0].pieces, (std::vector<std::string>{"ab", "cd"}));
    EXPECT_FALSE(leftover.tables->leftovers[0].regex.has_value());
    ASSERT_TRUE(leftover.tables->leftovers[1].regex.has_value());
    // "||" also covers subdomains, so the regex built for "||ab.cd" has to accept a name with a
    // label in front.
    EXPECT_TRUE(leftover.tables->leftovers[1].regex->match("x.ab.cd"));
    EXPECT_EQ(leftover.tables->leftovers[1].position, 6U);
}

TEST(FilterLoad, LaterBadfilterLineWins) {
    // the second line's blank before '$' is trimmed away, so both cancel "||a.test^"
    Filter filter;
    // The key is the rule text without the modifier, "||a.test^". The first line is 9 + 10 bytes
    // and a newline, so the second starts at 20, and that later position is the one kept, unlike
    // for equal CIDR ranges. Both lines are charged, 2 * 16 = 32, although one entry remains.
    LoadResult r = filter.load(in_memory("||a.test^$badfilter\n||a.test^ $badfilter\n"), 0);
    EXPECT_EQ(r.used, 32U);
    ASSERT_EQ(filter.tables->badfilters.size(), 1U);
    uint32_t b = filter.tables->badfilters.find(djb2_hash("||a.test^"));
    ASSERT_NE(b, HashTable<uint32_t>::kNone);
    EXPECT_EQ(filter.tables->badfilters.value_at(b), 20U);
}

TEST(FilterLoad, CidrMapOrderIsTheRangeOrder) {
    Filter filter;
    filter.load(in_memory("2001:db8::/32\n10.0.0.0/16\n10.0.0.0/8\n9.255.0.0/16\n::/0\n192.168.0.0/16\n"), 0);
    std::vector<CidrRange> keys;
    for (const auto& [range, position] : filter.tables->cidrs) {
        keys.push_back(range);
    }
    std::vector<std::string> order;
    for (const CidrRange& k : keys) {
        order.push_back(k.to_string());
    }
    // address length, then the bytes as unsigned, then the prefix length
    EXPECT_EQ(order, (std::vector<std::string>{"9.255.0.0/16", "10.0.0.0/8", "10.0.0.0/16", "192.168.0.0/16", "::/0",
                                               "2001:db8::/32"}));
}

// An empty text and one with nothing but comments must give the same result: LS_OK, no cost and
// the full set of size lines. The memory line still says 1K at a cost of 0.
TEST(FilterLoad, EmptyListLogsEverySizeZero) {
    for (const std::string& text : {std::string{}, std::string{"! only\n# comments\n"}}) {
        FilterLog log;
        Filter filter;
        LoadResult r = filter.load(in_memory(text, 0), 0);
        EXPECT_EQ(r.status, LS_OK);
        EXPECT_EQ(r.used, 0U);
        // The part in brackets is the id 0, "::" and "::in_memory", which is why four colons stand
        // in a row.
        const std::string p = "load: [0::::in_memory] load(): ";
        EXPECT_EQ(log.lines(LOG_LEVEL_INFO),
                  (std::vector<std::string>{p + "Unique domains table size: 0", p + "Non-unique domains table size: 0",
                                            p + "Shortcuts table size: 0", p + "CIDR table size: 0",
                                            p + "Leftovers table size: 0", p + "Badfilter table size: 0",
                                            p + "Approximate memory usage: 1K"}));
        EXPECT_TRUE(log.lines(LOG_LEVEL_DEBUG).empty());
    }
}

// For a file the name is the id and whatever follows the last '/', or the whole path if it has
// none. For an in-memory list the data is not looked at, so "x/y" is not cut at its slash and rule
// text does not end up in the log name.
TEST(FilterLoad, LogNames) {
    EXPECT_EQ(Filter::make_log_name(7, "/etc/lists/ads.txt", false), "7::ads.txt");
    EXPECT_EQ(Filter::make_log_name(7, "ads.txt", false), "7::ads.txt");
    EXPECT_EQ(Filter::make_log_name(0, "||a.test^", true), "0::::in_memory");
    EXPECT_EQ(Filter::make_log_name(3, "x/y", true), "3::::in_memory");
    Filter filter;
    filter.load(in_memory("a.test", 3), 0);
    EXPECT_EQ(filter.tables->log_name, "3::::in_memory");
    EXPECT_EQ(filter.id, 3);
    EXPECT_TRUE(filter.in_memory);
    EXPECT_EQ(filter.data, "a.test");
    EXPECT_FALSE(filter.is_outdated());
}

TEST(FilterLoad, RefusedLinesAreLoggedAtDebug) {
    FilterLog log;
    Filter filter;
    // Each refused line gives two DEBUG lines: first the parser's reason, then the loader's line
    // with the rule text. The comment line is skipped without a message, and the load goes on
    // after a refusal.
    filter.load(in_memory("ok.test\n||x.test^$third-party\n! comment\nx.test##.ad\n", 2), 0);
    std::vector<std::string> debug = log.lines(LOG_LEVEL_DEBUG);
    const std::string p = "load_line: [2::::in_memory] load_line(): ";
    EXPECT_EQ(debug,
              (std::vector<std::string>{
                  "extract_modifiers: Unknown modifier: third-party", p + "Failed to parse rule: ||x.test^$third-party",
                  "parse_adblock_rule: Invalid domain name: x.test##.ad", p + "Failed to parse rule: x.test##.ad"}));
    std::vector<std::string> trace = log.lines(LOG_LEVEL_TRACE);
    ASSERT_FALSE(trace.empty());
    // The first TRACE line is already the placement: an in-memory list has no file time to report
    // before it.
    EXPECT_EQ(trace[0], p + "Placing a rule in domains table: ok.test");
}

class FilterFiles : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so each test works in its own directory and
    // can reuse file names such as "list.txt".
    testsupport::TempDir dir_{"dnsfilter"};
    std::string write(const std::string& name, const std::string& content) {
        testsupport::write_file(dir_ / name, content);
        return (dir_ / name).string();
    }
    // Sets the time explicitly, so the tests can step over a second boundary without sleeping.
    // utimensat takes the access time first and the modification time second; both get the same
    // value. The ASSERT leaves this helper only, so after a failure the calling test still runs
    // on.
    static void set_mtime(const std::string& path, time_t sec, long nsec) {
        timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

TEST_F(FilterFiles, LoadsAFileAndNamesIt) {
    std::string path = write("ads.txt", "ads.test\n||tracker.test^\n");
    set_mtime(path, 1700000000, 250000000);
    FilterLog log;
    Filter filter;
    LoadResult r = filter.load({7, path, false, 0}, 0);
    EXPECT_EQ(r.status, LS_OK);
    EXPECT_EQ(r.used, 32U);
    EXPECT_EQ(filter.tables->log_name, "7::ads.txt");
    // mtime is in microseconds but cut to whole seconds: the 0.25 s set above are gone. The cast
    // comes before the multiplication because 1700000000 * 1000000 does not fit an int.
    EXPECT_EQ(filter.mtime, int64_t(1700000000) * 1000000);
    EXPECT_EQ(positions(*filter.tables, "tracker.test"), std::vector<uint32_t>{9});
    std::vector<std::string> trace = log.lines(LOG_LEVEL_TRACE);
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        "load: [7::ads.txt] load(): Last modification time: 2023-11-14 22:13:20.000000 UTC"),
              trace.end());
    // The file on disk still carries the quarter second, so the check must cut its time to seconds
    // as well; otherwise a list just loaded would look outdated.
    EXPECT_FALSE(filter.is_outdated());
}

TEST_F(FilterFiles, MissingFileIsAnError) {
    std::string path = (dir_ / "missing.txt").string();
    FilterLog log;
    Filter filter;
    LoadResult r = filter.load({7, path, false, 0}, 0);
    EXPECT_EQ(r.status, LS_ERROR);
    EXPECT_EQ(r.used, 0U);
    // load() takes over the id and the data only once the file has been read, so a failed first
    // load leaves the filter as constructed.
    EXPECT_EQ(filter.id, 0);  // nothing else changes
    EXPECT_TRUE(filter.data.empty());
    EXPECT_EQ(log.lines(LOG_LEVEL_ERROR),
              std::vector<std::string>{"load: [7::missing.txt] load(): Filter::load failed to read file: " + path +
                                       " (No such file or directory)"});
    EXPECT_TRUE(log.lines(LOG_LEVEL_INFO).empty());
}

TEST_F(FilterFiles, ReadFailureIsAnErrorAndKeepsNothing) {
    // a directory opens read-only but cannot be read
    std::string path = dir_.path().string();
    FilterLog log;
    Filter filter;
    // open() succeeds on a directory and the first read fails with EISDIR, so this reaches the
    // read error path that a missing file does not. The message ends with the text for that error.
    LoadResult r = filter.load({4, path, false, 0}, 0);
    EXPECT_EQ(r.status, LS_ERROR);
    EXPECT_EQ(r.used, 0U);
    EXPECT_EQ(filter.id, 0);
    EXPECT_EQ(filter.tables->unique_domains.size(), 0U);
    std::vector<std::string> errors = log.lines(LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1U);
    // The expected log name is cut from the path at its last '/', the same way load() does it for
    // a file.
    EXPECT_EQ(errors[0], "load: [4::" + path.substr(path.rfind('/') + 1) +
                             "] load(): Filter::load failed to read file: " + path + " (Is a directory)");
}

TEST_F(FilterFiles, RewriteWithinTheSameSecondKeepsMtime) {
    std::string path = write("list.txt", "a.test\n");
    set_mtime(path, 1700000000, 100000000);
    Filter filter;
    ASSERT_EQ(filter.load({1, path, false, 0}, 0).status, LS_OK);
    // Writing sets a current modification time, so set_mtime has to follow each write. The content
    // has changed here, yet is_outdated() goes by the time alone and sees the same second,
    // 1700000000.
    write("list.txt", "b.test\n");
    set_mtime(path, 1700000000, 900000000);
    EXPECT_FALSE(filter.is_outdated());
    set_mtime(path, 1700000001, 0);
    EXPECT_TRUE(filter.is_outdated());
}

TEST_F(FilterFiles, UpdateReloadsInPlaceAndLogs) {
    std::string path = write("list.txt", "a.test\n");
    set_mtime(path, 1700000000, 0);
    Filter filter;
    LoadResult first = filter.load({5, path, false, 0}, 0);
    ASSERT_EQ(first.used, 16U);
    // Stands for a shared budget of 1000 from which the first load has already taken its 16,
    // leaving 984.
    std::atomic<uint64_t> remaining{1000 - first.used};
    write("list.txt", "a.test\nb.test\nc.test\n");
    set_mtime(path, 1700000005, 0);
    ASSERT_TRUE(filter.is_outdated());
    {
        FilterLog log;
        // update() first gives the old cost back to the counter, then reloads and takes the new
        // cost: 984 + 16 - 3 * 16 = 952.
        filter.update(remaining, true);
        std::vector<std::string> info = log.lines(LOG_LEVEL_INFO);
        // The size lines logged by the reload stand between the two update lines, so only the
        // first and the last are compared.
        ASSERT_GE(info.size(), 2U);
        EXPECT_EQ(info.front(), "update: [5::list.txt] update(): Updating " + path + "...");
        EXPECT_EQ(info.back(), "update: [5::list.txt] update(): Update 5 successful");
    }
    EXPECT_EQ(remaining.load(), 1000U - 48U);
    EXPECT_EQ(filter.tables->unique_domains.size(), 3U);
    EXPECT_FALSE(filter.is_outdated());
    EXPECT_EQ(filter.id, 5);

    // a reload that fails leaves empty tables and the old time
    int64_t before = filter.mtime;
    // With the file gone the reload fails after the old cost of 48 was returned. Nothing new is
    // taken, so the counter is back at the full 1000.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    {
        FilterLog log;
        filter.update(remaining, true);
        std::vector<std::string> errors = log.lines(LOG_LEVEL_ERROR);
        // The first error comes from load() and names the file; the second is update()'s own and
        // names the filter.
        ASSERT_EQ(errors.size(), 2U);
        EXPECT_EQ(errors[1], "update: [5::list.txt] update(): Filter 5 was not updated because of an error");
    }
    EXPECT_EQ(remaining.load(), 1000U);
    EXPECT_EQ(filter.tables->unique_domains.size(), 0U);
    EXPECT_EQ(filter.mtime, before);
}

TEST_F(FilterFiles, UsedUpBudgetIsNoUnlimitedBudget) {
    std::string path = write("list.txt", "a.test\nb.test\n");
    Filter filter;
    // The first name makes 16, below 20; the second makes 32 and reaches the limit. Both names are
    // in the tables even though the status reports the limit.
    ASSERT_EQ(filter.load({6, path, false, 0}, 20).status, LS_MEM_LIMIT_REACHED);  // used 32 > 20
    // the engine's counter saturates at 0 instead of wrapping
    std::atomic<uint64_t> remaining{20};
    // Taking 32 from 20 in a plain uint64_t would wrap to nearly 2^64 and hand the next filter an
    // almost endless budget.
    saturating_subtract(remaining, 32);
    EXPECT_EQ(remaining.load(), 0U);
    // 0 returned, 32 given back: the reload may use 32 and stops at the second name
    FilterLog log;
    // Using the budget up exactly counts as reaching it: 32 of 32 is reported as a partial update,
    // although the second name was the last one in the file.
    filter.update(remaining, true);
    EXPECT_EQ(filter.tables->memory_usage, 32U);
    EXPECT_EQ(remaining.load(), 0U);
    EXPECT_EQ(log.lines(LOG_LEVEL_WARN),
              std::vector<std::string>{"update: [6::list.txt] update(): Filter 6 updated partially (reached memory "
                                       "limit)"});
    // nothing left at all: the first cost stops the reload
    Filter other;
    std::atomic<uint64_t> nothing{0};
    other.load({8, path, false, 0}, 0);
    nothing.store(0);
    other.tables->memory_usage = 0;  // as if its cost had already been taken by others
    // With `true` a counter of 0 means nothing is left and must not reach load() as 0, which there
    // means no limit. The first name is still placed before the check, so one name and its 16
    // remain, and the counter stays at 0.
    other.update(nothing, true);
    EXPECT_EQ(other.tables->unique_domains.size(), 1U);
    EXPECT_EQ(other.tables->memory_usage, 16U);
    EXPECT_EQ(nothing.load(), 0U);
    // without a limit 0 is no limit
    Filter unlimited;
    unlimited.load({9, path, false, 0}, 0);
    std::atomic<uint64_t> zero{0};
    // `false` says that no budget is set, so the same 0 lets both names load.
    unlimited.update(zero, false);
    EXPECT_EQ(unlimited.tables->unique_domains.size(), 2U);
    EXPECT_EQ(zero.load(), 0U);
}

TEST_F(FilterFiles, GeneratedListLoadsEquallyFromFileAndMemory) {
    // One list through both ways of reading: a difference in cost or in a table size would point
    // to the file reader, for example to lines lost or split where it refills its buffer.
    testlists::GeneratedList list = testlists::generate_list(100000);
    std::string path = write("generated.txt", list.text);
    Filter from_file;
    Filter from_memory;
    LoadResult a = from_file.load({1, path, false, 0}, 0);
    LoadResult b = from_memory.load({1, list.text, true, 0}, 0);
    EXPECT_EQ(a.status, LS_OK);
    EXPECT_EQ(b.status, LS_OK);
    EXPECT_EQ(a.used, b.used);
    const FilterTables& f = *from_file.tables;
    const FilterTables& m = *from_memory.tables;
    EXPECT_EQ(f.unique_domains.size(), m.unique_domains.size());
    EXPECT_EQ(f.non_unique_domains.size(), m.non_unique_domains.size());
    EXPECT_EQ(f.shortcuts.size(), m.shortcuts.size());
    EXPECT_EQ(f.cidrs.size(), m.cidrs.size());
    EXPECT_EQ(f.leftovers.size(), m.leftovers.size());
    EXPECT_EQ(f.badfilters.size(), m.badfilters.size());
    // Two loads that placed nothing would also be equal, so these floors make sure the larger
    // tables really were filled.
    EXPECT_GT(f.unique_domains.size(), 50000U);
    EXPECT_GT(f.shortcuts.size(), 5000U);
    EXPECT_GT(f.cidrs.size(), 500U);
    EXPECT_GT(f.leftovers.size(), 200U);
    // every generated rule parses, every refused line does not
    size_t parsed = 0;
    // The lambda captures nothing; the count travels through the void* argument. It returns true
    // so that the walk goes on to the next line.
    utils::for_each_line(
        std::string_view{list.text},
        [](uint32_t, std::string_view line, void* arg) {
            *static_cast<size_t*>(arg) += parse_rule(line, nullptr).has_value() ? 1 : 0;
            return true;
        },
        &parsed);
    EXPECT_EQ(parsed, list.rules);
}

// Works out the expected table sizes from the list with a small second version of the placement
// rules, then compares them with what load() built. The numbers follow the installed list, so a
// newer one does not break the test.
TEST(FilterRealLists, PublicSuffixList) {
    const std::string path = "/usr/share/publicsuffix/public_suffix_list.dat";
    std::ifstream in(path);
    if (!in) {
        GTEST_SKIP() << "publicsuffix is not installed";
    }
    // Sets of hashes and not of names: two names with the same hash share one table entry, and
    // they have to merge here too for the sizes to agree.
    std::set<uint32_t> domain_keys;
    std::set<uint32_t> shortcut_keys;
    size_t leftovers = 0;
    size_t utf8 = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = utils::trim(line);
        // "!" marks an exception in this list's own format but a comment in filter syntax, so
        // these lines add nothing to the expected sizes.
        if (l.empty() || l.starts_with('!')) {
            continue;
        }
        if (l.starts_with("//")) {
            // Comment lines of this format; the few that begin and end with '/' read as
            // expressions and are placed by their pieces.
            std::optional<ParsedRule> rule = parse_rule(l, nullptr);
            if (!rule.has_value()) {
                continue;
            }
            // The loader's rule for shortcuts: the first piece of at least 5 bytes gives the key,
            // and a rule without one is a leftover.
            auto it = std::find_if(rule->match_texts.begin(), rule->match_texts.end(),
                                   [](const std::string& t) { return t.size() >= 5; });
            if (it != rule->match_texts.end()) {
                shortcut_keys.insert(djb2_hash(std::string_view{*it}.substr(0, 5)));
            } else {
                ++leftovers;
            }
            continue;
        }
        // Where char is signed, a byte from 0x80 up is negative and would pass `c < 0x80`; the
        // cast makes the test see 0x80 to 0xff.
        bool ascii = std::all_of(l.begin(), l.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii) {
            ++utf8;
            continue;
        }
        if (l.starts_with("*.")) {
            // Drops the '*' but keeps the dot as part of the piece: "*.ck" leaves ".ck", 3 bytes
            // and so a leftover, while "*.example" leaves ".example" with the key ".exam".
            std::string piece = utils::ascii_lowercase(l.substr(1));
            if (piece.size() >= 5) {
                shortcut_keys.insert(djb2_hash(std::string_view{piece}.substr(0, 5)));
            } else {
                ++leftovers;
            }
            continue;
        }
        domain_keys.insert(djb2_hash(utils::ascii_lowercase(l)));
    }
    // Guards against a truncated or nearly empty list, with which the comparisons below would
    // prove little. The UTF-8 floor makes sure there are lines to refuse.
    ASSERT_GT(domain_keys.size(), 5000U);
    ASSERT_GT(utf8, 100U);

    FilterLog log;
    Filter filter;
    LoadResult r = filter.load({11, path, false, 0}, 0);
    EXPECT_EQ(r.status, LS_OK);
    // A name that occurs twice sits in the non-unique table but is one key in the set, so only the
    // sum of the two tables can be compared.
    EXPECT_EQ(filter.tables->unique_domains.size() + filter.tables->non_unique_domains.size(), domain_keys.size());
    EXPECT_EQ(filter.tables->shortcuts.size(), shortcut_keys.size());
    // Leftovers are a list without keys, so they are counted per rule and equal ones do not merge.
    EXPECT_EQ(filter.tables->leftovers.size(), leftovers);
    EXPECT_TRUE(filter.tables->cidrs.empty());
    // UTF-8 lines are refused at DEBUG; "!x" lines are comments and silent
    size_t refused_utf8 = 0;
    for (const std::string& l : log.lines(LOG_LEVEL_DEBUG)) {
        EXPECT_EQ(l.find("Failed to parse rule: !"), std::string::npos) << l;
        // 0xe3 is the first UTF-8 byte of U+3000 to U+3FFF, which includes the Japanese kana, so a
        // hit shows that a non-ASCII name was refused and logged with its bytes intact.
        if (l.find("Failed to parse rule: ") != std::string::npos && l.find('\xe3') != std::string::npos) {
            ++refused_utf8;
        }
    }
    EXPECT_GT(refused_utf8, 0U);
    // djb2 takes bytes as signed: "é" is 0xc3 0xa9
    EXPECT_EQ(djb2_hash("\xc3\xa9"), 5859471U);
}

// The content differs between machines, so this asks only that the file loads and gives at least
// one name.
TEST(FilterRealLists, SystemHostsFile) {
    Filter filter;
    LoadResult r = filter.load({12, "/etc/hosts", false, 0}, 0);
    EXPECT_EQ(r.status, LS_OK);
    EXPECT_GT(filter.tables->unique_domains.size() + filter.tables->non_unique_domains.size(), 0U);
}

}  // namespace
}  // namespace hc::dns::dnsfilter
