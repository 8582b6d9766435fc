// Matching requests against one list, in memory and from a file: the context, each
// table's lookups, the rule checks, duplicates, badfilters and changed files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "keelway/common/socket_address.h"
#include "keelway/dns/dnsfilter/filter.h"
#include "keelway/dns/dnsfilter/rule_parser.h"
#include "log_capture.h"
#include "test_support.h"

namespace hc::dns::dnsfilter {
namespace {

constexpr uint32_t kA = 1;
constexpr uint32_t kPtr = 12;
constexpr uint32_t kAaaa = 28;

std::vector<std::string> texts(const std::vector<DnsFilter::Rule>& rules) {
    std::vector<std::string> out;
    for (const DnsFilter::Rule& r : rules) {
        out.push_back(r.text);
    }
    return out;
}

void set_mtime(const std::string& path, time_t sec) {
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One list loaded both ways; the file lives in a temporary directory of its own.
class Lists {
public:
    explicit Lists(const std::string& text, int32_t id = 7) {
        memory_.load({id, text, true, 0}, 0);
        path_ = (dir_ / "list.txt").string();
        testsupport::write_file(dir_ / "list.txt", text);
        set_mtime(path_, 1700000000);
        file_.load({id, path_, false, 0}, 0);
    }
    const Filter& memory() const { return memory_; }
    const Filter& file() const { return file_; }
    const std::string& path() const { return path_; }

private:
    testsupport::TempDir dir_{"dnsfilter-match"};
    Filter memory_;
    Filter file_;
    std::string path_;
};

std::vector<std::string> match_texts_of(const Filter& f, std::string_view name, uint32_t type) {
    MatchContext ctx{{name, type}};
    EXPECT_TRUE(f.match(ctx));
    for (const DnsFilter::Rule& r : ctx.matched) {
        EXPECT_EQ(r.filter_id, f.id);
    }
    return texts(ctx.matched);
}

TEST(MatchContextTest, HostSubdomainsReverseNameAndAddress) {
    MatchContext ctx{{"Ads.Example.ORG", kA}};
    EXPECT_EQ(ctx.host, "ads.example.org");
    EXPECT_EQ(ctx.subdomains, (std::vector<std::string_view>{"ads.example.org", "example.org", "org"}));
    EXPECT_TRUE(ctx.reverse_name.empty());
    EXPECT_FALSE(ctx.address.has_value());

    struct Case {
        std::string_view name;
        uint32_t type;
        std::string reverse;
    };
    for (const Case& c : {Case{"4.3.2.1.in-addr.arpa", kPtr, "4.3.2.1.in-addr.arpa."},
                          Case{"4.3.2.1.in-addr.arpa", kA, ""}, Case{"4.3.2.1.in-addr.arpa.", kPtr, ""},
                          Case{"1.0.ip6.arpa", kPtr, "1.0.ip6.arpa."}, Case{"example.org", kPtr, ""}}) {
        MatchContext r{{c.name, c.type}};
        EXPECT_EQ(r.reverse_name, c.reverse) << c.name;
    }

    MatchContext v4{{"192.168.1.5", kA}};
    ASSERT_TRUE(v4.address.has_value());
    EXPECT_EQ(v4.address->to_string(), "192.168.1.5/32");
    MatchContext v6{{"2001:db8::1", kAaaa}};
    ASSERT_TRUE(v6.address.has_value());
    EXPECT_EQ(v6.address->prefix_len(), 128U);

    MatchContext rev{{"4.3.2.1.in-addr.arpa", kPtr}};
    rev.switch_to_reverse_name();
    EXPECT_EQ(rev.host, "4.3.2.1.in-addr.arpa.");
    EXPECT_EQ(rev.subdomains, (std::vector<std::string_view>{"4.3.2.1.in-addr.arpa."}));
    EXPECT_TRUE(rev.reverse_name.empty());
}

TEST(MatchContextTest, AddressOnlyWhereTheFullParseFindsOne) {
    // The context parses only texts that may be addresses; every other text must be
    // one the full parse refuses too.
    for (std::string_view name :
         {"192.168.1.5",    "1.2.3",      "1.2.3.4.",   "01.2.3.4", "0x7f.0.0.1",      "127.1",    "::1",
          "2001:DB8::1",    "fe80::1%lo", "fe80::1%Lo", "[::1]",    "a.1.2.3",         "1.2.3.4a", "ff::g",
          "::ffff:1.2.3.4", "1.2.3.4:53", "",           ".",        "ads.example.org", "123"}) {
        MatchContext ctx{{name, kA}};
        EXPECT_EQ(ctx.address.has_value(), SocketAddress(ctx.host, 0).valid()) << name;
    }
}

TEST(FilterMatchTest, TableOfRequests) {
    struct Case {
        std::string list;
        std::string_view name;
        uint32_t type;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"example.org\n", "Ads.Example.ORG", kA, {}},
        {"||example.org^\n", "Ads.Example.ORG", kA, {"||example.org^"}},
        {"example.org\n", "EXAMPLE.org", kA, {"example.org"}},
        {"192.168.0.0/16\n", "192.168.1.5", kA, {"192.168.0.0/16"}},
        {"192.168.0.0/16\n", "192.169.1.5", kA, {}},
        {"::/0\n2001:db8::/32\n", "192.168.1.5", kA, {}},
        {"2001:db8::/32\n", "2001:db8::7", kAaaa, {"2001:db8::/32"}},
        {"||1.2.3.4^$denyallow=x.org\n", "1.2.3.4", kA, {}},
        {"*$denyallow=example.org\n", "a.example.org", kA, {}},
        {"*$denyallow=example.org\n", "a.other.org", kA, {"*$denyallow=example.org"}},
        {"*$denyallow=Example.org\n", "example.org", kA, {"*$denyallow=Example.org"}},
        {"||ads.test^$dnstype=AAAA\n", "ads.test", kA, {}},
        {"||ads.test^$dnstype=AAAA\n", "ads.test", kAaaa, {"||ads.test^$dnstype=AAAA"}},
        {"||ads.test^$dnstype=~AAAA\n", "ads.test", kAaaa, {}},
        {"||ads.test^$dnstype=~AAAA\n", "ads.test", kA, {"||ads.test^$dnstype=~AAAA"}},
        {"1.2.3.4 example.org ads.example.org\n", "ads.example.org", kA, {"1.2.3.4 example.org ads.example.org"}},
        {"1.2.3.4 example.org ads.example.org # c\n",
         "ads.example.org",
         kA,
         {"1.2.3.4 example.org ads.example.org", "1.2.3.4 example.org ads.example.org"}},
        {"ad*s.test\n", "xxs.testad", kA, {}},
        {"ad*s.test\n", "adxs.test", kA, {"ad*s.test"}},
        {"/ad[0-9]+\\.test/\n", "www.ad12.test", kA, {"/ad[0-9]+\\.test/"}},
        // The scan tests a leftover's expression on the whole name first.
        {"/^ad[0-9]+\\.test$/\n", "www.ad12.test", kA, {}},
        {"/^ad[0-9]+\\.test$/\n", "ad12.test", kA, {"/^ad[0-9]+\\.test$/"}},
        {"/^ad[0-9]+\\.test$/\n", "www.adx.test", kA, {}},
        {"ads*\n", "xads.org", kA, {"ads*"}},
        {"||ads.test^\n||ads.test^\n", "ads.test", kA, {"||ads.test^"}},
    };
    for (const Case& c : cases) {
        Lists lists{c.list};
        EXPECT_EQ(match_texts_of(lists.memory(), c.name, c.type), c.expected) << "memory: " << c.list << c.name;
        EXPECT_EQ(match_texts_of(lists.file(), c.name, c.type), c.expected) << "file: " << c.list << c.name;
    }
}

TEST(FilterMatchTest, ShortcutLookupsStartAtFiveBytes) {
    // "abcde*" is reached only through the shortcut table, keyed by its first 5 bytes;
    // "abcd*" has no 5-byte piece, so it is a leftover found by the scan.
    Lists lists{"abcd*\nabcde*\n"};
    for (const Filter* f : {&lists.memory(), &lists.file()}) {
        EXPECT_EQ(match_texts_of(*f, "abcd", kA), std::vector<std::string>{"abcd*"});
        EXPECT_EQ(match_texts_of(*f, "abcde", kA), (std::vector<std::string>{"abcde*", "abcd*"}));
        EXPECT_EQ(match_texts_of(*f, "xabcdex", kA), (std::vector<std::string>{"abcde*", "abcd*"}));
    }
    const FilterTables& t = *lists.memory().tables;
    EXPECT_EQ(t.shortcuts.size(), 1U);
    EXPECT_EQ(t.leftovers.size(), 1U);
}

TEST(FilterMatchTest, PtrQueryMatchesParentsAndLogsMatches) {
    test::LogCapture capture;
    LogLevel before = Logger::get_default_level();
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    Lists lists{"||in-addr.arpa^\n"};
    MatchContext ctx{{"4.3.2.1.in-addr.arpa", kPtr}};
    ASSERT_TRUE(lists.file().match(ctx));
    EXPECT_EQ(texts(ctx.matched), std::vector<std::string>{"||in-addr.arpa^"});
    Logger::set_default_level(before);
    bool seen = false;
    for (const auto& [level, line] : capture.lines()) {
        seen |=
            level == LOG_LEVEL_DEBUG && line.find(
                                            "match_against_line: Domain '4.3.2.1.in-addr.arpa' matched against rule "
                                            "'||in-addr.arpa^'") != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

TEST(FilterMatchTest, BadfilterPassAppendsCancellingRules) {
    Lists lists{"||ads.test^\n||ads.test^$badfilter\n||other.test^$badfilter\n"};
    for (const Filter* f : {&lists.memory(), &lists.file()}) {
        MatchContext ctx{{"ads.test", kA}};
        ASSERT_TRUE(f->match(ctx));
        f->match_badfilter(ctx);
        EXPECT_EQ(texts(ctx.matched), (std::vector<std::string>{"||ads.test^", "||ads.test^$badfilter"}));
        EXPECT_EQ(ctx.matched[1].filter_id, 7);
    }
    // A rule of another list is cancelled just the same: only its text counts.
    Lists other{"||x.test^$badfilter\n", 9};
    MatchContext ctx{{"unrelated.name", kA}};
    ctx.matched.push_back({3, "||x.test^", PatternContent{}});
    other.memory().match_badfilter(ctx);
    EXPECT_EQ(texts(ctx.matched), (std::vector<std::string>{"||x.test^", "||x.test^$badfilter"}));
    EXPECT_EQ(ctx.matched[1].filter_id, 9);
}

TEST(FilterMatchTest, ChangedFileIsNoticedOnlyByCandidateReads) {
    Lists lists{"||ads.test^\n||more.test^\n"};
    // A later modification time marks the file changed.
    set_mtime(lists.path(), 1700000005);
    {
        MatchContext ctx{{"nothing.here", kA}};
        EXPECT_TRUE(lists.file().match(ctx));
    }
    MatchContext ctx{{"ads.test", kA}};
    EXPECT_FALSE(lists.file().match(ctx));
    EXPECT_TRUE(ctx.matched.empty());
}

TEST(FilterMatchTest, UnreadableFileLogsAndMatchesNothing) {
    test::LogCapture capture;
    Lists lists{"||ads.test^\n"};
    Filter& f = const_cast<Filter&>(lists.file());
    // The list's own descriptor replaced by one that cannot be read from.
    int unreadable = ::open(lists.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(unreadable, 0);
    ::close(f.tables->fd);
    f.tables->fd = unreadable;
    MatchContext ctx{{"ads.test", kA}};
    EXPECT_TRUE(f.match(ctx));  // not outdated: the file did not change
    EXPECT_TRUE(ctx.matched.empty());
    bool seen = false;
    for (const auto& [level, line] : capture.lines()) {
        seen |=
            level == LOG_LEVEL_ERROR &&
            line.find("match_by_file_position: failed to read file to match a domain: " + f.data) != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

// The candidates of a file list are read through the descriptor it was loaded from: a
// file renamed over the list after its modification time was taken is matched with the
// lines the tables were made from, until the changed time makes the list outdated.
TEST(FilterMatchTest, FileListReadsTheLinesItWasLoadedFrom) {
    Lists lists{"||ads.test^\n||more.test^\n"};
    const std::string replacement = lists.path() + ".new";
    testsupport::write_file(replacement, "||zzz.test^\n||ads.test^\n");
    set_mtime(replacement, 1700000000);  // the same time: not noticed
    ASSERT_EQ(::rename(replacement.c_str(), lists.path().c_str()), 0);
    EXPECT_EQ(match_texts_of(lists.file(), "more.test", kA), (std::vector<std::string>{"||more.test^"}));
    EXPECT_EQ(match_texts_of(lists.file(), "ads.test", kA), (std::vector<std::string>{"||ads.test^"}));
    set_mtime(lists.path(), 1700000009);
    MatchContext ctx{{"ads.test", kA}};
    EXPECT_FALSE(lists.file().match(ctx));
}

// Expressions that backtrack without end on a name (the leftover test and the
// confirmation of a shortcut rule alike) end at their bound as no match; the other rules
// of the list match as before, from memory and from the file.
TEST(FilterMatchTest, BacktrackingExpressionsEndAsNoMatch) {
    Lists lists{
        "/(a+)+$/\n"
        "/(a|aa)+$/\n"
        "/aaaaa(a+)+$/\n"
        "/aaaa(.*a){30}\\.test$/\n"
        "||" +
        std::string(60, 'a') + ".test^\n"};
    const std::string hostile = std::string(60, 'a') + ".test";
    for (const Filter* f : {&lists.memory(), &lists.file()}) {
        EXPECT_EQ(match_texts_of(*f, hostile, kA), (std::vector<std::string>{"||" + hostile + "^"}));
        // A name on which the same expressions end quickly still matches them.
        EXPECT_EQ(match_texts_of(*f, "aaaaaa", kA),
                  (std::vector<std::string>{"/aaaaa(a+)+$/", "/(a+)+$/", "/(a|aa)+$/"}));
    }
}

}  // namespace
}  // namespace hc::dns::dnsfilter
