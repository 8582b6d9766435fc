// Pattern analysis, regex texts, literal pieces, the plain-name test and badfilter
// targets; the regex texts are checked against pcre2grep as an independent matcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keelway/common/regex.h"
#include "keelway/dns/dnsfilter/rule_pattern.h"
#include "test_support.h"

namespace hc::dns::dnsfilter {
namespace {

// Sets nothing but the text, so the helpers under test have to work out their result from the text
// alone, whatever the parser would have stored in the rule.
DnsFilter::Rule rule_with_text(std::string text) {
    DnsFilter::Rule rule;
    rule.text = std::move(text);
    return rule;
}

struct AnalyzeCase {
    std::string_view pattern;
    std::string_view text;
    // A bit mask of the PA_ values below: "[2001:db8::1]:53" expects start and end together, as S
    // | E.
    uint32_t anchors;
    bool is_regex;
    bool has_wildcard;
};

constexpr uint32_t S = PA_START;
constexpr uint32_t E = PA_END;
constexpr uint32_t D = PA_DOMAIN_START;

TEST(AnalyzePattern, Table) {
    const AnalyzeCase cases[] = {
        {"||ads.test^", "ads.test", D | E, false, false},
        {"|ads.test|", "ads.test", S | E, false, false},
        {"|ws://ads.test", "ads.test", S, false, false},
        {"wss://ads.test/", "ads.test", D | E, false, false},
        {"ws*://ads.test", "ads.test", D, false, false},
        {"https://ads.test", "ads.test", D, false, false},
        {"http://ads.test^", "ads.test", D | E, false, false},
        {"http*://ads.test", "ads.test", D, false, false},
        {"://ads.test", "ads.test", D, false, false},
        {"//ads.test", "ads.test", D, false, false},
        {"||https://ads.test", "ads.test", D, false, false},
        {"ads.test^|", "ads.test", E, false, false},
        {"ads.test|^", "ads.test", E, false, false},
        {"ads.test^^", "ads.test^", E, false, false},
        {"ads.test/^|", "ads.test", E, false, false},
        {"ads.test:8080", "ads.test", E, false, false},
        {"ads.test:123456", "ads.test:123456", 0, false, false},
        {"ads.test:", "ads.test:", 0, false, false},
        {"a:1:2", "a:1:2", 0, false, false},
        {"[2001:db8::1]:53", "2001:db8::1", S | E, false, false},
        {"||[::1]:53^", "::1", D | S | E, false, false},
        {"/", "", E, false, false},
        {"//", "", 0, true, false},
        {"", "", 0, false, false},
        {"|", "", S, false, false},
        {"||", "", D, false, false},
        {"*.ads.test", "*.ads.test", 0, false, true},
        {"/a*b/", "a*b", 0, true, false},
        {"/ads?[0-9]/", "ads?[0-9]", 0, true, false},
        {"|[::1]", "[::1]", S, false, false},
    };
    for (const AnalyzeCase& c : cases) {
        SCOPED_TRACE(std::string{c.pattern});
        PatternInfo info = analyze_pattern(c.pattern);
        EXPECT_EQ(info.text, c.text);
        EXPECT_EQ(info.anchors, c.anchors);
        EXPECT_EQ(info.is_regex, c.is_regex);
        EXPECT_EQ(info.has_wildcard, c.has_wildcard);
        // the text views into the pattern
        if (!info.text.empty()) {
            // The pointer range shows that the text is a part of the pattern and not a copy. Empty
            // texts are skipped because an empty view need not point anywhere.
            EXPECT_GE(info.text.data(), c.pattern.data());
            EXPECT_LE(info.text.data() + info.text.size(), c.pattern.data() + c.pattern.size());
        }
    }
}

struct RegexTextCase {
    std::string_view rule;
    std::string_view regex;
};

// Used by both tests below, so a new row is checked against its expected text and against
// pcre2grep. "||" turns into `^(.*\.)?`, which takes "ads.test" and "x.ads.test" but not
// "xads.test". A rule of nothing but "@@" gives an empty expression, which selects every word.
const RegexTextCase kRegexTexts[] = {
    {"@@|ads.test^$important", "^ads\\.test$"},
    {"ads.test", "ads\\.test"},
    {"a+b*", "a+b.*"},
    {"/ads?[0-9]/", "ads?[0-9]"},
    {"||ads.test.^", "^(.*\\.)?ads\\.test$"},
    {"||ads.test^", "^(.*\\.)?ads\\.test$"},
    {"||ads.test", "^(.*\\.)?ads\\.test"},
    {"|ads.test|", "^ads\\.test$"},
    {"*.ads.test", ".*\\.ads\\.test"},
    {"ad*s.test^$dnstype=A", "ad.*s\\.test$"},
    {"/a$/", "a$"},
    {"/a$/$important", "a$"},
    {"@@/ads[0-9]+/", "ads[0-9]+"},
    // brackets of an address pattern stay literal
    {"|[::1]", "^\\[::1\\]"},
    {"[::1]*", "\\[::1\\].*"},
    {"|ads.test:8080", "^ads\\.test$"},
    {"@@", ""},
};

TEST(RuleRegexText, Table) {
    for (const RegexTextCase& c : kRegexTexts) {
        SCOPED_TRACE(std::string{c.rule});
        EXPECT_EQ(rule_regex_text(rule_with_text(std::string{c.rule})), c.regex);
    }
}

// Every regex text selects from a word list exactly what pcre2grep -i selects.
TEST(RuleRegexText, AgreesWithPcre2grep) {
    if (!testsupport::have_program("pcre2grep")) {
        GTEST_SKIP() << "pcre2grep (pcre2-utils) is not installed";
    }
    // Holds near misses on purpose: "adsxtest" would be selected if a dot were left unescaped,
    // "ads.test.com" if an end anchor were lost, "xads.test" if the subdomain prefix did not
    // demand a dot.
    const std::vector<std::string> words = {
        "ads.test", "ADS.TEST", "x.ads.test", "xads.test",   "adsxtest", "ads.test.com", "ad1",        "ads9",
        "ab",       "a+b",      "aab",        "aabxyz",      "a",        "ba",           "[::1]",      "1.2.3.4",
        "::1",      "1x",       ":x",         "ads.testing", "s.test",   "ad-s.test",    "adzzs.test",
    };
    testsupport::TempDir dir("dnsfilter-pcre");
    std::string list;
    for (const std::string& w : words) {
        list += w + "\n";
    }
    testsupport::write_file(dir / "words", list);
    for (const RegexTextCase& c : kRegexTexts) {
        std::string re = rule_regex_text(rule_with_text(std::string{c.rule}));
        SCOPED_TRACE(re);
        // `-i` is the counterpart of PCRE2_CASELESS below; the two must stay in step or "ADS.TEST"
        // would differ. `-e` marks the next argument as the pattern, even when it is empty.
        testsupport::RunResult r = testsupport::run({"pcre2grep", "-i", "-e", re, (dir / "words").string()});
        // Exit status 1 means that no line matched, which is a valid result for some expressions;
        // higher values are errors such as a pattern that does not compile.
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
        Regex ours{re, PCRE2_CASELESS};
        ASSERT_TRUE(ours.valid());
        std::string selected;
        // Built in list order with a newline after each word, the form in which pcre2grep prints
        // its hits, so the two results compare as one string.
        for (const std::string& w : words) {
            if (ours.match(w)) {
                selected += w + "\n";
            }
        }
        EXPECT_EQ(selected, r.out);
    }
}

struct PiecesCase {
    std::string_view pattern;
    std::vector<std::string> pieces;
};

// The split merely cuts at special characters and does not ask whether a piece is required: "ads?"
// yields "ads" although the 's' is optional. The parser tables expect no pieces for "/ads?[0-9]/",
// so that decision is made elsewhere.
TEST(PatternShortcuts, Table) {
    const PiecesCase cases[] = {
        {"ad(s|x)[0-9]+\\.tracker\\.test", {"ad", "tracker", "test"}},
        {"ads?", {"ads"}},
        {"^$", {}},
        {"ads.test", {"ads", "test"}},
        {"Ads\\dTracker", {"Ads", "Tracker"}},
        {"a{2,3}b", {"a", "b"}},
        {"x\\wy\\.z", {"x", "y", "z"}},
        {"\\(ads\\)", {"ads"}},
        {"", {}},
    };
    for (const PiecesCase& c : cases) {
        SCOPED_TRACE(std::string{c.pattern});
        EXPECT_EQ(pattern_shortcuts(c.pattern), c.pieces);
    }
    // The letter of an escape belongs to the escape: `\n` before "cd" separates "ab" from "cd" and
    // does not yield "ncd". The views point into the literal, which lives as long as the program.
    std::vector<std::string_view> views = split_regex_shortcuts("ab\\ncd\\.ef");
    ASSERT_EQ(views.size(), 3U);
    EXPECT_EQ(views[0], "ab");
    EXPECT_EQ(views[1], "cd");
    EXPECT_EQ(views[2], "ef");
}

// The label limit is tested on both sides, 63 bytes accepted and 64 refused. Addresses are refused
// although digits and dots are valid name bytes, as are a trailing or leading dot and bytes
// outside ASCII.
TEST(IsPlainDomain, Table) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    const std::string long_name = std::string(250, 'a') + ".test";  // 255 bytes, label too long
    struct Case {
        std::string text;
        bool plain;
    };
    const Case cases[] = {
        {"ads.test", true},
        {"a_b.test", true},
        {"xn--d1acufc.test", true},
        {label63 + ".test", true},
        {"", false},
        {"ads.test.", false},
        {".ads.test", false},
        {"*.ads.test", false},
        {"1.2.3.4", false},
        {"[::1]:53", false},
        {"1.2.3.4:53", false},
        {"::1", false},
        {label64 + ".test", false},
        {long_name, false},
        {"ads test", false},
        {"ads$test", false},
        {"\xc3\xa9.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_plain_domain(c.text), c.plain);
    }
}

// The target is the rule text without the badfilter word and the comma that joined it, with the
// other modifiers left in order. When badfilter was the one modifier, the '$' goes too:
// "||ads.test^$badfilter" gives "||ads.test^".
TEST(BadfilterTargetText, Table) {
    struct Case {
        std::string_view rule;
        std::string_view target;
    };
    const Case cases[] = {
        {"||ads.test^$important,badfilter", "||ads.test^$important"},
        {"||ads.test^$badfilter", "||ads.test^"},
        {"||ads.test^$badfilter,important", "||ads.test^$important"},
        {"||ads.test^$dnstype=A,badfilter,important", "||ads.test^$dnstype=A,important"},
        {"@@||ads.test^$badfilter", "@@||ads.test^"},
        // blanks around the last '$' are trimmed by the parser, so the target is too
        {"||a.test^ $badfilter", "||a.test^"},
        {"||a.test^ $ badfilter", "||a.test^ $"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.rule});
        EXPECT_EQ(badfilter_target_text(rule_with_text(std::string{c.rule})), c.target);
    }
}

}  // namespace
}  // namespace hc::dns::dnsfilter
