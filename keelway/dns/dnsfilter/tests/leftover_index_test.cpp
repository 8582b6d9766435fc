// The texts an expression needs and the index of leftovers built on them: a table of
// tricky expressions, generated expressions checked against PCRE2 on samples they
// match, and lists whose every leftover passing the full scan must be a candidate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "keelway/common/text_utils.h"
#include "keelway/common/regex.h"
#include "keelway/dns/dnsfilter/filter.h"
#include "keelway/dns/dnsfilter/regex_literals.h"

namespace hc::dns::dnsfilter {
namespace {

using Texts = std::vector<std::string>;

// The search compares bytes exactly, so callers lower-case the subject first; the expected texts
// in the table are lower case too. An empty list gives false.
bool any_occurs(const Texts& texts, std::string_view subject) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return subject.find(t) != std::string_view::npos; });
}

// The limits are the index's own constants, so the table below depends on them: changing either
// one can turn a row's texts into nothing, or the reverse.
std::optional<Texts> needed(std::string_view expression) {
    return required_literals(expression, LeftoverIndex::kMinLiteral, LeftoverIndex::kMaxLiterals);
}

TEST(LeftoverIndexTest, RequiredLiteralsTable) {
    // Nothing in expected means that no text can be promised for the expression. A row with an
    // empty matching list checks only the extracted texts, which is how expressions that do not
    // compile can stand in the table.
    struct Case {
        std::string expression;
        std::optional<Texts> expected;
        Texts matching;  // subjects the expression matches: one of the texts must occur
    };
    // A quantifier binds only the byte before it, and the rows show where that cuts a run. In
    // abcd{0,2}e the d may be absent, so only "abc" is sure. In abcd+e one d is sure, but more may
    // follow before the e, so the run ends at "abcd".
    const std::vector<Case> cases = {
        // optional class between two runs: the longer run after it
        {R"(^abc[0-9]?\.abcd)", Texts{".abcd"}, {"abc.abcd", "abc7.abcd.test"}},
        {R"(ab?cdef)", Texts{"cdef"}, {"acdef", "abcdef"}},
        {R"(abcd{2})", Texts{"abcd"}, {"abcdd"}},
        {R"(abcd{0,2}e)", Texts{"abc"}, {"abce", "abcdde"}},
        {R"(abcd+e)", Texts{"abcd"}, {"abcddde"}},
        {R"(abcd*e)", Texts{"abc"}, {"abce"}},
        {R"(a++bcd)", Texts{"bcd"}, {"aaabcd"}},
        {R"(x*?wxyz)", Texts{"wxyz"}, {"wxyz"}},
        // alternation and groups
        {R"((foo|barr)\.test)", Texts{".test"}, {"foo.test", "barr.test"}},
        {R"((foo|barr)x)", (Texts{"foo", "barr"}), {"foox", "barrx", "FOOX"}},
        {R"(foo|barr|foo)", (Texts{"foo", "barr"}), {"xfoo", "barr"}},
        {R"(((abc|abd)e|xyz))", (Texts{"abc", "abd", "xyz"}), {"abce", "abde", "xyz"}},
        {R"((?:wxyz|abcd)+q)", (Texts{"wxyz", "abcd"}), {"abcdwxyzq"}},
        {R"((?>abcd)e)", Texts{"abcd"}, {"abcde"}},
        {R"((foo|)bar1)", Texts{"bar1"}, {"bar1", "foobar1"}},
        {R"((abc)*defg)", Texts{"defg"}, {"defg"}},
        {R"((abcde)?fgh)", Texts{"fgh"}, {"fgh"}},
        {R"((abcde)+fg)", Texts{"abcde"}, {"abcdeabcdefg"}},
        {R"((abcde){0}fgh)", Texts{"fgh"}, {"fgh"}},
        {R"(foo|ba)", std::nullopt, {"ba"}},
        {R"((?:ab|cd)(?:ef|gh))", std::nullopt, {"abgh"}},
        {R"(a1x|a2x|a3x|a4x|a5x|a6x|a7x|a8x|a9x)", std::nullopt, {"a9x"}},
        // classes
        {R"([abc]def\d+ghij)", Texts{"ghij"}, {"adef1ghij"}},
        {R"([]abc]defg)", Texts{"defg"}, {"]defg"}},
        {R"([^\]]+wxyz)", Texts{"wxyz"}, {"awxyz"}},
        {R"([[:alpha:]]+qrst)", Texts{"qrst"}, {"aqrst"}},
        {R"([a-z]{2,}stuv)", Texts{"stuv"}, {"abstuv"}},
        {R"(a.b.c)", std::nullopt, {"axbyc"}},
        {R"([\c]]abcd)",
         std::nullopt,
         {"\x1d"
          "abcd"}},
        // case, escapes, anchors, plain bytes
        {R"(ABCdef)", Texts{"abcdef"}, {"abcdef", "ABCDEF"}},
        {R"(x\.y\-z)", Texts{"x.y-z"}, {"x.y-z"}},
        {R"(\bexample\b)", Texts{"example"}, {"an example"}},
        {R"(^www\d\.host$)", Texts{".host"}, {"www1.host"}},
        {R"(\Aabc\sdefg\z)", Texts{"defg"}, {"abc defg"}},
        {R"(a#b c d)", Texts{"a#b c d"}, {"a#b c d"}},
        {R"(ab]cd})", Texts{"ab]cd}"}, {"ab]cd}"}},
        // bytes above 0x7f end a run, raw or escaped
        {"abc\xc0"
         "defg",
         Texts{"defg"},
         {"abc\xc0"
          "defg"}},
        {"abcd\\\xe9"
         "fg",
         Texts{"abcd"},
         {"abcd\xe9"
          "fg"}},
        // syntax this reader does not follow: the rule is tried on every name
        {R"((?i)abcd)", std::nullopt, {"abcd"}},
        {R"((?-i)ABCD)", std::nullopt, {}},
        {R"((?x)a b c d)", std::nullopt, {"abcd"}},
        {R"((*UTF)abcd)", std::nullopt, {"abcd"}},
        {R"(^(*.)?abcd)", std::nullopt, {}},
        {R"(abc(?=def))", std::nullopt, {"abcdef"}},
        {R"(a\x41bcd)", std::nullopt, {"aAbcd"}},
        {R"(\Qa.bc\E)", std::nullopt, {"a.bc"}},
        {R"((abc)\1)", std::nullopt, {"abcabc"}},
        {R"(abc{,2})", std::nullopt, {}},
        {R"(abc{x})", std::nullopt, {"abc{x}"}},
        {R"(xyz**)", std::nullopt, {}},
        {R"((abcd)", std::nullopt, {}},
        {R"(abcd))", std::nullopt, {}},
        {R"(\)", std::nullopt, {}},
        {"", std::nullopt, {""}},
    };
    for (const Case& c : cases) {
        std::optional<Texts> got = needed(c.expression);
        // Texts are compared as vectors, so their order counts, and a repeated branch must appear
        // once: foo|barr|foo gives "foo", "barr".
        EXPECT_EQ(got, c.expected) << c.expression;
        Regex regex{c.expression, PCRE2_CASELESS};
        for (const std::string& subject : c.matching) {
            // Subjects are lower-cased before matching, so FOOX is tried as "foox". This is also
            // why the (?-i)ABCD row lists no subject: its capitals could not match a lower-cased
            // one.
            EXPECT_TRUE(regex.match(utils::ascii_lowercase(subject))) << c.expression << " on " << subject;
            if (got.has_value()) {
                // This is the property an index of texts rests on: if a matching subject could
                // lack all the texts, looking the texts up would miss the rule.
                EXPECT_TRUE(any_occurs(*got, utils::ascii_lowercase(subject))) << c.expression << " on " << subject;
            }
        }
    }
}

// Random expressions over a small alphabet, each with a subject it was built to
// match; the subject is padded on both sides so that unanchored ones still match.
class ExpressionGenerator {
public:
    // A fixed seed repeats the run with the same standard library. The engine's numbers are set by
    // the C++ standard but those of uniform_int_distribution are not, so another library may
    // generate other expressions.
    explicit ExpressionGenerator(uint32_t seed) : rng_(seed) {}

    // Builds the expression and its sample side by side from one to five items. The count of
    // open-ended repeats starts again here, so its limit applies to each expression separately.
    std::pair<std::string, std::string> make() {
        depth_ = 0;
        open_repeats_ = 0;
        std::string expression;
        std::string sample;
        sequence(expression, sample, 1 + below(5));
        return {expression, sample};
    }

    // Gives zero to three bytes. The alphabet has a dot, an x and a digit besides the literal
    // bytes, so noise can also satisfy the classes and escapes by chance.
    std::string noise() {
        std::string out;
        for (uint32_t i = below(4); i > 0; --i) {
            out.push_back(kSubjectBytes[below(uint32_t(kSubjectBytes.size()))]);
        }
        return out;
    }

    // Returns a value from 0 to n - 1. n must not be 0, because n - 1 would then wrap to the
    // largest uint32_t.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

private:
    // None of these bytes is special outside a character class, so they go into an expression
    // without escaping.
    static constexpr std::string_view kLiteralBytes = "abcAB-_";
    static constexpr std::string_view kSubjectBytes = "abcAB.-_x1";

    // Appends to both strings, keeping them in step. Zero items leave both unchanged, which is how
    // a group gets an empty branch such as the one in (foo|).
    void sequence(std::string& e, std::string& s, uint32_t items) {
        for (uint32_t i = 0; i < items; ++i) {
            item(e, s);
        }
    }

    // The item is built in its own pair of strings first, so that quantify changes only this item
    // and its part of the sample, not what was appended before it.
    void item(std::string& e, std::string& s) {
        std::string ie;
        std::string is;
        bool repeatable = true;
        // Values 8 to 10 fall to the default case, which opens a group. At depth 3 only 0 to 7 can
        // be drawn, so groups nest at most three deep and the recursion ends.
        switch (below(depth_ < 3 ? 11 : 8)) {
            case 0:
            case 1:
            case 2: {
                char c = kLiteralBytes[below(uint32_t(kLiteralBytes.size()))];
                ie.push_back(c);
                // About one time in three the sample gets the upper-case form while the expression
                // keeps the byte as drawn. The pair still agrees because the tests compile with
                // PCRE2_CASELESS and lower-case the subjects.
                is.push_back(below(3) == 0 ? char(std::toupper(c)) : c);
                break;
            }
            case 3:
                ie = "\\.";
                is = ".";
                break;
            case 4: {
                // Each pair holds an expression and one byte that it accepts. A class must never
                // be paired with a byte outside it, or the sample would stop matching.
                static const std::vector<std::pair<std::string, std::string>> kClasses = {
                    {"[a-c]", "b"}, {"[^x]", "a"}, {".", "x"}, {"\\d", "1"}, {"[.]", "."}, {"[[:alpha:]]", "B"}};
                const auto& [ce, cs] = kClasses[below(uint32_t(kClasses.size()))];
                ie = ce;
                is = cs;
                break;
            }
            case 5:
                // assertions only where they hold for the sample built so far
                if (s.empty()) {
                    ie = "^";
                    repeatable = false;
                } else {
                    ie = "\\B";
                    repeatable = false;
                    // After a byte that is no word byte the assertion is dropped, and the item
                    // adds nothing to either string.
                    if (!is_word(s.back())) {
                        ie.clear();
                    }
                }
                break;
            // Three to five bytes are long enough to count as a needed text: the table above
            // accepts "foo" but refuses a branch with only "ba".
            case 7:
                // a run of literals, which the quantifier below would split
                for (uint32_t k = 3 + below(3); k > 0; --k) {
                    char c = kLiteralBytes[below(uint32_t(kLiteralBytes.size()))];
                    ie.push_back(c);
                    is.push_back(c);
                }
                repeatable = false;
                break;
            case 6:
                // The sample takes the byte after the backslash, so \- in the expression stands
                // for a plain - in the subject.
                ie = below(2) == 0 ? "\\-" : "\\_";
                is = ie.substr(1);
                break;
            default: {
                ++depth_;
                uint32_t branches = 1 + below(3);
                // The sample follows only one branch: for (ab|c) with chosen at 1 it is "c". The
                // other branches are still generated, so a text taken from just one of them would
                // be caught as not needed.
                uint32_t chosen = below(branches);
                ie = below(2) == 0 ? "(" : "(?:";
                for (uint32_t b = 0; b < branches; ++b) {
                    std::string be;
                    std::string bs;
                    sequence(be, bs, below(4));
                    ie += (b == 0 ? "" : "|") + be;
                    if (b == chosen) {
                        is = bs;
                    }
                }
                ie += ")";
                // Lowered before quantify runs, so that the group is judged by the depth of its
                // surroundings and not by its own.
                --depth_;
                break;
            }
        }
        // Only a group ends in a closing parenthesis, as no literal, escape or class above does,
        // so the last byte is enough to tell quantify what it got.
        if (repeatable && !ie.empty()) {
            quantify(ie, is, ie.back() == ')');
        }
        e += ie;
        s += is;
    }

    // Open-ended repeats only outside groups and at most three: nested or many ones
    // would make failing matches backtrack for long.
    void quantify(std::string& ie, std::string& is, bool group) {
        uint32_t kind = below(8);
        // The counter is last in the condition, so only repeats outside groups and on single items
        // are counted. A fourth one, like one refused for its place, becomes {2}, which has a
        // fixed length.
        if ((kind == 1 || kind == 2) && (group || depth_ > 0 || ++open_repeats_ > 3)) {
            kind = 4;
        }
        switch (kind) {
            case 0:
                ie += "?";
                if (below(2) == 0) {
                    is.clear();
                }
                break;
            case 1:
                // The sample gets zero or two copies, both allowed by the star. Zero copies expose
                // an extractor that wrongly treats the repeated item as needed.
                ie += "*";
                is = below(2) == 0 ? std::string{} : is + is;
                break;
            case 2:
                ie += "+";
                is = below(2) == 0 ? is : is + is;
                break;
            case 3:
                // The sample takes the zero case every time, so the text of an item under {0,2} is
                // missing from it unless a neighbour supplies it.
                ie += "{0,2}";
                is.clear();
                break;
            case 4:
                ie += "{2}";
                is = is + is;
                break;
            default:
                break;
        }
    }

    // These are the bytes that PCRE2 counts as word characters by default. \B depends on that set,
    // so the two must agree.
    static bool is_word(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }

    // One stream feeds make, noise and below, so an added or removed draw anywhere changes every
    // expression generated after it.
    std::mt19937 rng_;
    uint32_t depth_ = 0;
    uint32_t open_repeats_ = 0;
};

// Expressions that do not compile are expected here; their warnings are not.
class LeftoverIndexQuietTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = Logger::get_default_level();
        Logger::set_default_level(LOG_LEVEL_ERROR);
    }
    // Runs even when a fatal assertion ended the test early, so the raised level does not leak
    // into later tests of the same program.
    void TearDown() override { Logger::set_default_level(before_); }

private:
    LogLevel before_ = LOG_LEVEL_INFO;
};

TEST_F(LeftoverIndexQuietTest, GeneratedExpressionsNeverLoseAMatch) {
    ExpressionGenerator g{20261219};
    size_t checked = 0;
    size_t with_texts = 0;
    for (int n = 0; n < 10000; ++n) {
        auto [expression, sample] = g.make();
        Regex regex{expression, PCRE2_CASELESS};
        if (!regex.valid()) {
            continue;
        }
        std::optional<Texts> texts = needed(expression);
        // The bare sample keeps anchored expressions matching, while the padded one moves the text
        // away from the ends. Four more subjects are pure noise of up to nine bytes and can match
        // in ways the generator did not plan.
        std::vector<std::string> subjects = {utils::ascii_lowercase(sample),
                                             utils::ascii_lowercase(g.noise() + sample + g.noise())};
        for (int k = 0; k < 4; ++k) {
            subjects.push_back(utils::ascii_lowercase(g.noise() + g.noise() + g.noise()));
        }
        for (const std::string& subject : subjects) {
            // Samples are not bound to match, for instance once padding precedes a ^. The check
            // runs one way only: a match requires a text, but a text without a match is fine.
            if (!regex.match(subject)) {
                continue;
            }
            ++checked;
            if (texts.has_value()) {
                ++with_texts;
                ASSERT_TRUE(any_occurs(*texts, subject)) << expression << " on '" << subject << "'";
            }
        }
    }
    // The generator must reach both kinds of expression often.
    EXPECT_GT(checked, 10000U);
    // Both counters count matching subjects, up to six for each expression. Without these floors
    // the test would pass even if nothing compiled or no texts were ever returned.
    EXPECT_GT(with_texts, 2000U);
}

// Each search starts where the previous piece ended, so pieces cannot overlap. With "ab" and "cd",
// the host "xabycd" has ab at 1, then cd at 4, and passes; "cdab" fails. Taking the earliest place
// leaves the most room for later pieces. An empty list passes.
bool pieces_in_order(const std::vector<std::string>& pieces, std::string_view host) {
    size_t offset = 0;
    for (const std::string& piece : pieces) {
        size_t found = host.find(piece, offset);
        if (found == std::string_view::npos) {
            return false;
        }
        offset = found + piece.size();
    }
    return true;
}

TEST_F(LeftoverIndexQuietTest, CandidatesHoldEveryLeftoverTheFullScanPasses) {
    ExpressionGenerator g{7};
    std::string list;
    std::vector<std::string> samples;
    std::set<std::string> seen;
    while (seen.size() < 1000) {
        auto [expression, sample] = g.make();
        // The insert runs only for expressions that compile, and its result rejects repeats, so
        // the loop ends with 1000 distinct valid ones.
        if (!Regex{expression, PCRE2_CASELESS}.valid() || !seen.insert(expression).second) {
            continue;
        }
        // expressions between slashes, and wildcard rules whose pieces are all short
        list += "/" + expression + "/\n";
        // A sample starting "Abc.x" with 42 drawn gives the rule ab*abc.*42. A sample shorter than
        // four bytes is simply used whole.
        if (g.below(4) == 0) {
            list += "ab*" + utils::ascii_lowercase(sample.substr(0, 4)) + "*" + std::to_string(g.below(100)) + "\n";
        }
        samples.push_back(sample);
    }
    Filter filter;
    ASSERT_EQ(filter.load({1, list, true, 0}, 0).status, LS_OK);
    const FilterTables& t = *filter.tables;
    ASSERT_GT(t.leftovers.size(), 700U);
    // If every leftover were tried on every name, the candidate check below would hold trivially.
    // This and the next line make sure that a good part is really filed under texts.
    EXPECT_LT(t.leftover_index.always_count(), t.leftovers.size());
    EXPECT_GT(t.leftover_index.filed_count(), 200U);

    std::vector<uint32_t> candidates;
    size_t passing = 0;
    for (size_t n = 0; n < samples.size(); ++n) {
        // The host joins two samples so that rules from different places in the list can pass
        // together. With 1000 samples, number 200 is paired with number 400, since 1400 % 1000 is
        // 400.
        std::string host =
            utils::ascii_lowercase(g.noise() + samples[n] + g.noise() + "." + samples[(n * 7) % samples.size()]);
        t.leftover_index.candidates(host, candidates);
        ASSERT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
        // Looking at neighbours finds all duplicates because the list was just shown to be sorted.
        // The binary search below needs that order too.
        ASSERT_EQ(std::adjacent_find(candidates.begin(), candidates.end()), candidates.end());
        for (uint32_t i = 0; i < t.leftovers.size(); ++i) {
            const Leftover& leftover = t.leftovers[i];
            // The reference result is worked out without the index: the pieces must occur in
            // order, and the expression, where there is one, must match.
            bool passes =
                pieces_in_order(leftover.pieces, host) && (!leftover.regex.has_value() || leftover.regex->match(host));
            if (passes) {
                ++passing;
                // Only missing candidates are errors. The index may return leftovers that do not
                // pass, since a needed text can occur without a match.
                ASSERT_TRUE(std::binary_search(candidates.begin(), candidates.end(), i))
                    << "leftover " << i << " at " << leftover.position << " on '" << host << "'";
            }
        }
    }
    // Demands more than one passing leftover for each host on average, so the assertion inside the
    // loop is known to have run often.
    EXPECT_GT(passing, samples.size());
}

TEST(LeftoverIndexTest, MatchesAgreeWithTheRulesThemselves) {
    // One list of expression rules, matched through the index, in memory and from a
    // file, against every rule's own expression on the same names.
    const std::vector<std::string> rules = {
        R"(/^abc[0-9]?\.abcd/)",   R"(/(foo|barr)\.test$/)", R"(/^ads?\.example/)", R"(/track(er)?s?\.net/)",
        R"(/[0-9]+\.cdn\.com/)",   R"(/(?i)MixedCase/)",     R"(/x|yzw/)",          R"(/\bword_\d+/)",
        R"(/^(www\.)?shop\.org/)", R"(/a{2,}bcd/)",          R"(/ab*cd*e/)",        "ab*cd"};
    std::string list;
    for (const std::string& r : rules) {
        list += r + "\n";
    }
    Filter filter;
    ASSERT_EQ(filter.load({1, list, true, 0}, 0).status, LS_OK);
    const std::vector<std::string> names = {
        "abc.abcd",       "abc1.abcd.x",  "xabc.abcd", "foo.test",     "barr.test.x", "BARR.TEST",       "ad.example",
        "ads.example.ok", "trackers.net", "track.net", "12.cdn.com",   "cdn.com",     "mixedcase",       "x",
        "yzw.test",       "a word_1",     "word_x",    "www.shop.org", "shop.org",    "aabcd",           "abcd",
        "acee",           "ace",          "xabycd",    "nothing",      "ab.cd",       "www.mixedcase.io"};
    for (const std::string& name : names) {
        MatchContext ctx{{name, 1}};
        ASSERT_TRUE(filter.match(ctx));
        std::vector<std::string> got;
        for (const DnsFilter::Rule& r : ctx.matched) {
            got.push_back(r.text);
        }
        std::vector<std::string> expected;
        // The filter gets the name as written, while the reference uses the lower-cased one, so
        // BARR.TEST also checks that case does not matter to the filter.
        std::string host = utils::ascii_lowercase(name);
        for (const std::string& r : rules) {
            bool hit = false;
            if (r.front() == '/') {
                // Strips the two slashes: /x|yzw/ has seven bytes, and the five from position 1
                // are x|yzw.
                hit = Regex{r.substr(1, r.size() - 2), PCRE2_CASELESS}.match(host);
            } else {
                // The pieces are written out for ab*cd, the one rule in the list without slashes.
                // Another wildcard rule would need its own pieces here.
                hit = pieces_in_order({"ab", "cd"}, host);
            }
            if (hit) {
                expected.push_back(r);
            }
        }
        // expressions with a long piece are found through the shortcut table first
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        // For "aabcd" both sides hold /a{2,}bcd/ and ab*cd. Comparing whole lists catches missing
        // rules, extra ones and repeats alike.
        EXPECT_EQ(got, expected) << name;
    }
}

}  // namespace
}  // namespace hc::dns::dnsfilter
