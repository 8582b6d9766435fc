/*
 * Tests the wrapper around PCRE2. A Regex compiles its pattern when constructed; match then
 * searches the subject, and replace substitutes all hits or returns nothing when it fails. A
 * pattern that does not compile leaves an invalid object, which logs once and afterwards answers
 * with no match and no replacement. The log capture has to exist before the call whose lines are
 * checked.
 */
#include "keelway/common/regex.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace hc {
namespace {

TEST(Regex, CompileFailureLogsCaret) {
    test::LogCapture capture;
    Regex bad("(", PCRE2_CASELESS);
    EXPECT_FALSE(bad.valid());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_LEVEL_WARN);
    // The unclosed group is noticed at offset 1, the end of the pattern. The caret line repeats
    // the two tabs and adds one space per offset, so the caret stands just behind "(".
    EXPECT_EQ(lines[0].second, "regex compile_regex: Failed to compile Regex: " + Regex::get_error_text(114) +
                                   " (offset = 1)\n\t\t(\n\t\t ^");
    EXPECT_FALSE(bad.match(""));
    EXPECT_EQ(bad.replace("abc", "x"), std::nullopt);
    EXPECT_EQ(capture.lines().size(), 1u);  // invalid objects stay silent
}

TEST(Regex, Match) {
    struct Case {
        std::string_view pattern, subject;
        bool expected;
    };
    // The search is not anchored, so "ads?\\." finds "ad." in the middle of the subject, while
    // "^ads" fails on "my-ads".
    const Case cases[] = {
        {"^$", "", true},
        {"a*", "", true},
        {"example\\.com$", "WWW.EXAMPLE.COM", true},
        {"ads?\\.", "my-ad.host", true},
        {"^ads", "my-ads", false},
        {"[0-9]{3}", "ab12cd", false},
    };
    for (const auto& c : cases) {
        Regex re(c.pattern, PCRE2_CASELESS);
        ASSERT_TRUE(re.valid()) << c.pattern;
        EXPECT_EQ(re.match(c.subject), c.expected) << c.pattern << " ~ " << c.subject;
    }
    Regex exact("abc", 0);
    EXPECT_FALSE(exact.match("ABC"));
}

TEST(Regex, Replace) {
    struct Case {
        std::string_view pattern, subject, replacement, expected;
    };
    // Without a hit the subject comes back unchanged, not as a failure. A group that took no part
    // in the hit expands to nothing, which is why "a" becomes "[]". The 64-character result grows
    // from four characters, so the output buffer cannot be sized by the subject. An empty pattern
    // hits before each character and at the end.
    const Case cases[] = {
        {"x", "abc", "y", "abc"},
        {"b", "abcb", "X", "aXcX"},
        {"(a)|(b)", "ab", "[$2]", "[][b]"},
        {"a", "aaaa", "long-replacement", "long-replacementlong-replacementlong-replacementlong-replacement"},
        {"(\\w+)@(\\w+)", "user@host", "${2}:${1:+yes:no}", "host:yes"},
        {"", "ab", "-", "-a-b-"},
    };
    for (const auto& c : cases) {
        Regex re(c.pattern, PCRE2_CASELESS);
        ASSERT_TRUE(re.valid()) << c.pattern;
        EXPECT_EQ(re.replace(c.subject, c.replacement), std::optional<std::string>{std::string{c.expected}})
            << c.pattern;
    }
}

TEST(Regex, ReplaceFailureLogs) {
    test::LogCapture capture;
    Regex re("a", 0);
    // The pattern has no group 9, so the substitution itself fails and the result is empty instead
    // of the original text.
    EXPECT_EQ(re.replace("a", "$9"), std::nullopt);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 is a prefix check, which leaves the library's own error wording out of
    // the comparison.
    EXPECT_EQ(lines[0].second.rfind("regex replace: Failed to regex replace: ", 0), 0u) << lines[0].second;
}

TEST(Regex, ErrorTexts) {
    EXPECT_EQ(Regex::get_error_text(-987654), "Unknown error code: -987654");
    EXPECT_FALSE(Regex::get_error_text(PCRE2_ERROR_NOMATCH).empty());
}

// A match that would need more steps or a deeper nesting than its bounds ends as no
// match, logged at debug level only (the bound was asked for); the same pattern
// without bounds matches.
TEST(Regex, BoundsEndLongMatchesAsNoMatch) {
    const std::string subject(60, 'a');
    struct Case {
        // Default limits set no bound of the test's own, and each field can be given alone.
        RegexLimits limits;
        bool matches;
    };
    const Case cases[] = {
        {{}, true},
        {{.match = 1000}, false},
        {{.depth = 5}, false},
        {{.match = 10'000'000, .depth = 10'000}, true},
    };
    for (const Case& c : cases) {
        test::LogCapture capture;
        Regex re("(.*a){12}$", 0, c.limits);
        ASSERT_TRUE(re.valid());
        EXPECT_EQ(re.match(subject), c.matches) << c.limits.match << " " << c.limits.depth;
        // replace has to respect the same bounds: a search that is cut short gives no result, not
        // the unchanged subject.
        EXPECT_EQ(re.replace(subject, "x").has_value(), c.matches);
        for (const auto& [level, line] : capture.lines()) {
            EXPECT_NE(level, LOG_LEVEL_WARN) << line;
        }
    }
    // The bounds must travel with the pattern in a move, or the moved object would match here.
    Regex bounded("(.*a){12}$", 0, RegexLimits{.match = 1000});
    Regex moved(std::move(bounded));
    EXPECT_FALSE(moved.match(subject));
}

TEST(Regex, MoveKeepsPattern) {
    Regex a("abc", 0);
    Regex b(std::move(a));
    EXPECT_TRUE(b.match("xabcx"));
    // The compiled pattern has gone to b, so the source counts as invalid.
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace hc
