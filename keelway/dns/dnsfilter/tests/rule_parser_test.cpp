// The rule parser, one row per line: what a line becomes, or the DEBUG refusal it logs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keelway/common/regex.h"
#include "keelway/dns/dnsfilter/rule_parser.h"
#include "log_capture.h"

namespace hc::dns::dnsfilter {
namespace {

// Keeps the DEBUG lines that start with the tests' logger name and cuts off those ten bytes
// ("parsetest" and a blank), so a row compares bare messages such as "extract_modifiers: Unknown
// modifier: Important". Lines of another level or another logger are dropped, not reported as a
// mismatch.
std::vector<std::string> debug_lines(const test::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& [level, line] : capture.lines()) {
        if (level == LOG_LEVEL_DEBUG && line.starts_with("parsetest ")) {
            out.push_back(line.substr(10));
        }
    }
    return out;
}

// The defaults describe an accepted exact pattern rule without modifiers, so a row names just the
// fields that differ. Rows use designated initializers, which must follow the declaration order: a
// field inserted here has to be given at the same place in the rows.
struct Case {
    // A view, not a copy: the rows pass string literals, which outlive the tables.
    std::string_view line;
    bool ok = true;
    MatchKind kind = MK_EXACT;
    std::vector<std::string> texts = {};
    RuleProps props = 0;
    std::optional<std::string> text = std::nullopt;  // the line itself when not given
    std::vector<std::string> messages = {};
    std::optional<std::string> cidr = std::nullopt;
    // The outer optional says whether the rule carries a type list at all, the vector what is in
    // it. `{{1}}` is a list holding type 1; `{{}}` is a list that is present but empty, as the
    // "@@||ads.test^$dnstype" row expects together with `excluding`.
    std::optional<std::vector<uint32_t>> types = std::nullopt;
    bool excluding = false;
    std::optional<std::string> hosts_address = std::nullopt;
    bool has_params = true;  // pattern rules carry parameters, domain-only lines none
    std::optional<std::string> rewrite_value = std::nullopt;
    std::vector<std::string> denyallow = {};
};

Case refused(std::string_view line, std::vector<std::string> messages = {}) {
    Case c;
    c.line = line;
    c.ok = false;
    c.messages = std::move(messages);
    return c;
}

// The rule text keeps the case of the line while the match text is lower-cased: "Ads.TEST # note"
// gives the text "Ads.TEST" and the match text "ads.test".
Case domain_only(std::string_view line, std::string text) {
    Case c;
    c.line = line;
    // This copy has to be taken before `text` is moved into `c.text` below.
    c.texts = {text};
    for (char& ch : c.texts[0]) {
        // std::tolower is undefined for most negative arguments, which a plain char may hold for
        // bytes from 0x80 up.
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    }
    c.text = std::move(text);
    c.has_params = false;
    return c;
}

// Compares from the outside in: the log, the verdict, then the fields. A failed ASSERT and the
// early returns leave just this function, so the caller's loop goes on with the next row, and
// SCOPED_TRACE names the line that failed.
void check(const Case& c, const Logger& log) {
    SCOPED_TRACE(std::string{c.line});
    // The capture has to be in place before parse_rule runs, since the messages are logged during
    // that call.
    test::LogCapture capture;
    std::optional<ParsedRule> rule = parse_rule(c.line, &log);
    // The messages are read before is_valid_rule is called, so nothing that call may log can enter
    // the comparison. Accepted rows are compared too: "$dnsrewrite=refused" parses and still logs
    // one line.
    EXPECT_EQ(debug_lines(capture), c.messages);
    EXPECT_EQ(DnsFilter::is_valid_rule(c.line), c.ok);
    ASSERT_EQ(rule.has_value(), c.ok);
    if (!c.ok) {
        return;
    }
    EXPECT_EQ(rule->rule.filter_id, 0);
    EXPECT_EQ(rule->rule.text, c.text.value_or(std::string{c.line}));
    EXPECT_EQ(rule->match_kind, c.kind);
    EXPECT_EQ(rule->match_texts, c.texts);
    // Presence is compared first and the value when both sides have one. A missing or surplus CIDR
    // then shows as a failed expectation, and no empty optional is dereferenced. The type list and
    // the rewrite below follow the same scheme.
    EXPECT_EQ(rule->cidr.has_value(), c.cidr.has_value());
    if (rule->cidr.has_value() && c.cidr.has_value()) {
        EXPECT_EQ(rule->cidr->to_string(), *c.cidr);
    }
    EXPECT_EQ(rule->dns_types.has_value(), c.types.has_value());
    if (rule->dns_types.has_value() && c.types.has_value()) {
        EXPECT_EQ(rule->dns_types->types, *c.types);
        EXPECT_EQ(rule->dns_types->excluding, c.excluding);
    }
    // Hosts rows end in this branch because their content is a HostsContent, not a PatternContent.
    // The `props`, `has_params`, rewrite and denyallow fields of such a row are not looked at.
    if (c.hosts_address.has_value()) {
        const auto* hosts = std::get_if<HostsContent>(&rule->rule.content);
        ASSERT_NE(hosts, nullptr);
        EXPECT_EQ(hosts->address, *c.hosts_address);
        return;
    }
    const PatternContent* content = pattern_content(rule->rule);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->props, c.props);
    EXPECT_EQ(content->params != nullptr, c.has_params);
    // A domain-only line stops here: the remaining fields live in the parameters, which it does
    // not have.
    if (content->params == nullptr) {
        return;
    }
    EXPECT_EQ(content->params->dnsrewrite.has_value(), c.rewrite_value.has_value());
    if (content->params->dnsrewrite.has_value() && c.rewrite_value.has_value()) {
        EXPECT_EQ(content->params->dnsrewrite->value, *c.rewrite_value);
    }
    EXPECT_EQ(content->params->denyallow_domains, c.denyallow);
}

// Both prefixes are followed by the text the parser was left with, not by the whole line: "  #
// comment" logs "# comment", and "||a^" logs "a".
const std::string kInvalidName = "parse_adblock_rule: Invalid domain name: ";
const std::string kTooWide = "parse_adblock_rule: Too wide rule: ";

TEST(ParseRule, CommentsAndLineForms) {
    // A '#' in the first column makes a silent comment, but after leading blanks the line gets as
    // far as the pattern parser and is refused with a message. A single '#' after a name cuts off
    // a note, while the "##", "#@#", "#?#", "#$#" and "#%#" rows are refused.
    const Case cases[] = {
        refused("! comment"),
        refused("# comment"),
        refused(""),
        refused("   "),
        refused("  # comment", {kInvalidName + "# comment"}),
        domain_only("ads.test", "ads.test"),
        domain_only("Ads.TEST # note", "Ads.TEST"),
        domain_only("ads.test#note", "ads.test"),
        domain_only("ads.test#", "ads.test"),
        domain_only("ads.test#x", "ads.test"),
        domain_only("  ads.test  ", "ads.test"),
        refused("ads.test##.banner", {kInvalidName + "ads.test##.banner"}),
        refused("ads.test#@#.banner", {kInvalidName + "ads.test#@#.banner"}),
        refused("ads.test#?#div", {kInvalidName + "ads.test#?#div"}),
        refused("ads.test#$#x", {kInvalidName + "ads.test#"}),  // split at the last '$'
        refused("ads.test#%#x", {kInvalidName + "ads.test#%#x"}),
        {.line = "ads.test.", .kind = MK_SHORTCUTS, .texts = {"ads.test."}},
        {.line = "*.ads.test", .kind = MK_SHORTCUTS, .texts = {".ads.test"}},
        {.line = "0.0.0.0 ads.test Tracker.test.", .texts = {"ads.test", "tracker.test"}, .hosts_address = "0.0.0.0"},
        {.line = "::1\tlocalhost ip6-localhost # loopback",
         .texts = {"localhost", "ip6-localhost"},
         .text = "::1\tlocalhost ip6-localhost",
         .hosts_address = "::1"},
        {.line = "127.0.0.1 *.bad$name", .texts = {"*.bad$name"}, .hosts_address = "127.0.0.1"},
        refused("127.0.0.1 bad$name"),
        refused("127.0.0.1 ok.test bad$name"),
        {.line = "1.2.3.4", .kind = MK_SHORTCUTS, .texts = {"1.2.3.4"}},
        // an '\xc3\xa9' name is no plain name and no pattern either
        refused("\xc3\xa9.test", {kInvalidName + "\xc3\xa9.test"}),
    };
    // The name must be the prefix that debug_lines() looks for and the level must be DEBUG;
    // otherwise rows with messages would be compared with an empty list.
    Logger log{"parsetest", LOG_LEVEL_DEBUG};
    for (const Case& c : cases) {
        check(c, log);
    }
}

TEST(ParseRule, PatternRules) {
    // Width depends on the modifiers: "||a^" is too wide, "||a^$dnstype=A" is accepted. The '$' in
    // "/a$/" belongs to the expression, the second one in "/a$/$important" starts the modifiers.
    // Types are the DNS numbers (A 1, MX 15, AAAA 28). "A|~AAAA" leaves just {1}, as naming a
    // wanted type already shuts out the others, whereas "~A|~MX" keeps both with `excluding` set.
    // The badfilter rows expect no match texts.
    const Case cases[] = {
        {.line = "||ads.test^", .kind = MK_SUBDOMAINS, .texts = {"ads.test"}},
        {.line = "||Ads.Test.^", .kind = MK_SUBDOMAINS, .texts = {"ads.test"}},
        {.line = "|ads.test|", .kind = MK_EXACT, .texts = {"ads.test"}},
        {.line = "||ads.test", .kind = MK_SHORTCUTS_AND_REGEX, .texts = {"ads", "test"}},
        {.line = "|ads.test", .kind = MK_SHORTCUTS_AND_REGEX, .texts = {"ads", "test"}},
        {.line = "|192.168.0.1|", .kind = MK_EXACT, .texts = {"192.168.0.1"}},
        {.line = "|2001:DB8:0::1|", .kind = MK_EXACT, .texts = {"2001:db8::1"}},
        {.line = "[2001:db8::1]:53", .kind = MK_EXACT, .texts = {"2001:db8::1"}},
        {.line = "192.168.0.0/16", .kind = MK_CIDR, .cidr = "192.168.0.0/16"},
        {.line = "10.1.2.3/08", .kind = MK_CIDR, .cidr = "10.0.0.0/8"},
        {.line = "2001:db8::/32", .kind = MK_CIDR, .cidr = "2001:db8::/32"},
        refused("10.0.0.0/256", {kInvalidName + "10.0.0.0/256"}),
        {.line = "ad*s.test", .kind = MK_SHORTCUTS, .texts = {"ad", "s.test"}},
        {.line = "/ads?[0-9]/", .kind = MK_REGEX},
        {.line = "/ads[0-9]+\\.test/", .kind = MK_SHORTCUTS_AND_REGEX, .texts = {"ads", "test"}},
        refused("/(ad/", {"parse_adblock_rule: Invalid regex: (ad"}),
        {.line = "@@||ads.test^$important",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_EXCEPTION | RP_IMPORTANT},
        {.line = "@@/ads[0-9]/", .kind = MK_SHORTCUTS_AND_REGEX, .texts = {"ads"}, .props = RP_EXCEPTION},
        refused("||ads.test^$Important", {"extract_modifiers: Unknown modifier: Important"}),
        refused("||ads.test^$third-party", {"extract_modifiers: Unknown modifier: third-party"}),
        refused("||ads.test^$importantx", {"extract_modifiers: Unknown modifier: importantx"}),
        refused("||ads.test^$important,important", {"extract_modifiers: Duplicated modifier: important"}),
        refused("||ads.test^$important=1", {"extract_modifiers: Modifier can't have parameters: important=1"}),
        refused("||ads.test^$dnstype=", {"extract_modifiers: Modifier has empty parameters section: dnstype="}),
        refused("||a^", {kTooWide + "a"}),
        refused("***", {kTooWide + "***"}),
        refused("*.*", {kTooWide + "*.*"}),
        {.line = "||a^$dnstype=A", .kind = MK_SUBDOMAINS, .texts = {"a"}, .props = RP_DNSTYPE, .types = {{1}}},
        {.line = "$dnstype=AAAA", .kind = MK_SHORTCUTS_AND_REGEX, .props = RP_DNSTYPE, .types = {{28}}},
        refused("||ads.test^$dnstype", {"parse_dnstype_modifier: Blocking rule must have some types specified"}),
        {.line = "@@||ads.test^$dnstype",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_EXCEPTION | RP_DNSTYPE,
         .types = {{}},
         .excluding = true},
        {.line = "||ads.test^$dnstype=A|~AAAA",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_DNSTYPE,
         .types = {{1}}},
        {.line = "||ads.test^$dnstype=~A|~MX",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_DNSTYPE,
         .types = {{1, 15}},
         .excluding = true},
        refused("||ads.test^$dnstype=A|~A", {"parse_dnstype_modifier: DNS type can't be both enabled and excluded: A"}),
        refused("||ads.test^$dnstype=A|AAAA|A", {"parse_dnstype_modifier: Duplicated DNS type: A"}),
        refused("||ads.test^$dnstype=FOO", {"parse_dnstype_modifier: Unexpected DNS type: FOO"}),
        refused("||ads.test^$dnstype=~FOO", {"parse_dnstype_modifier: Unexpected DNS type: FOO"}),
        refused("||ads.test^$dnstype=|", {"parse_dnstype_modifier: Malformed modifier parameters: |"}),
        refused("/a$/", {kTooWide + "a$"}),
        refused("/a$/$important", {kTooWide + "a$"}),
        {.line = "/abc$/", .kind = MK_SHORTCUTS_AND_REGEX, .texts = {"abc"}},
        {.line = "/abc$/$important", .kind = MK_SHORTCUTS_AND_REGEX, .texts = {"abc"}, .props = RP_IMPORTANT},
        {.line = "||ads.test^$badfilter", .kind = MK_EXACT, .props = RP_BADFILTER},
        {.line = "||ads.test^$important,badfilter", .kind = MK_EXACT, .props = RP_IMPORTANT | RP_BADFILTER},
        // pieces that are not required literals leave only the regex
        {.line = "/ads|tracker/", .kind = MK_REGEX},
        {.line = "/ab*c/", .kind = MK_REGEX},
        {.line = "/ab{0,2}c/", .kind = MK_REGEX},
        {.line = "/ads.*tracker/", .kind = MK_SHORTCUTS_AND_REGEX, .texts = {"ads", "tracker"}},
        {.line = "/(ads)*tracker/", .kind = MK_SHORTCUTS_AND_REGEX, .texts = {"tracker"}},
        {.line = "|[::1]", .kind = MK_REGEX},
    };
    Logger log{"parsetest", LOG_LEVEL_DEBUG};
    for (const Case& c : cases) {
        check(c, log);
    }
}

// A bare "$dnsrewrite" gives a blocking rule a rewrite with an empty value, but an exception gets
// the property bit and no rewrite at all. For denyallow, empty entries between bars are dropped
// and case is kept: "|a.test|B.test.|" gives "a.test" and "B.test". A list of nothing but a bar is
// accepted as empty, while a missing parameter is refused.
TEST(ParseRule, RewriteAndDenyallowModifiers) {
    // Messages are listed in logging order, from the innermost parser outwards. The MX row yields
    // three: 70000 does not fit the 16-bit preference, so the MX value fails, and then the whole
    // modifier.
    const Case cases[] = {
        {.line = "||ads.test^$dnsrewrite=NOERROR;A;1.2.3.4",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_DNSREWRITE,
         .rewrite_value = "1.2.3.4"},
        {.line = "||ads.test^$dnsrewrite=refused",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_DNSREWRITE,
         .messages = {"parse_rcode: RCODE must be in all caps: refused"},
         .rewrite_value = "refused"},
        {.line = "||ads.test^$dnsrewrite",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_DNSREWRITE,
         .rewrite_value = ""},
        {.line = "@@||ads.test^$dnsrewrite",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_EXCEPTION | RP_DNSREWRITE},
        refused("||ads.test^$dnsrewrite=NOERROR;A;1.2.3.4:53",
                {"parse_value_by_rrtype: Invalid IP address in value",
                 "parse_dnsrewrite_modifier: Invalid RR type in parameters: NOERROR;A;1.2.3.4:53"}),
        refused("||ads.test^$dnsrewrite=NOERROR;MX;70000 mail.test",
                {"parse_mx: Invalid preference value: 70000", "parse_value_by_rrtype: Invalid MX value",
                 "parse_dnsrewrite_modifier: Invalid RR type in parameters: NOERROR;MX;70000 mail.test"}),
        {.line = "||ads.test^$dnsrewrite=NOERROR;HTTPS;1 . alpn=h2",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_DNSREWRITE,
         .rewrite_value = "1 . alpn=h2"},
        {.line = "||4.3.2.1.in-addr.arpa.^$dnsrewrite=NOERROR;PTR;host.test.",
         .kind = MK_SUBDOMAINS,
         .texts = {"4.3.2.1.in-addr.arpa"},
         .props = RP_DNSREWRITE,
         .rewrite_value = "host.test."},
        {.line = "$dnsrewrite=1.2.3.4",
         .kind = MK_SHORTCUTS_AND_REGEX,
         .props = RP_DNSREWRITE,
         .rewrite_value = "1.2.3.4"},
        {.line = "||ads.test^$denyallow=|a.test|B.test.|",
         .kind = MK_SUBDOMAINS,
         .texts = {"ads.test"},
         .props = RP_DENYALLOW,
         .denyallow = {"a.test", "B.test"}},
        {.line = "*$denyallow=|", .kind = MK_SHORTCUTS_AND_REGEX, .props = RP_DENYALLOW},
        refused("||ads.test^$denyallow",
                {"parse_denyallow_modifier: The denyallow modifier requires a list of domains as a parameter"}),
        refused("||ads.test^$dnsrewrite=1.2.3.4,dnsrewrite=5.6.7.8",
                {"extract_modifiers: Duplicated modifier: dnsrewrite"}),
    };
    Logger log{"parsetest", LOG_LEVEL_DEBUG};
    for (const Case& c : cases) {
        check(c, log);
    }
}

// The value "1 . alpn=h2" holds a priority, a target and the parameters; the typed value must be a
// RewriteSvcb whose parameters print back as "alpn=h2". The table above compares just the raw text
// and would not notice a lost typed value.
TEST(ParseRule, HttpsRewriteKeepsTheParsedParameters) {
    std::optional<ParsedRule> rule = parse_rule("||ads.test^$dnsrewrite=NOERROR;HTTPS;1 . alpn=h2", nullptr);
    ASSERT_TRUE(rule.has_value());
    const PatternContent* content = pattern_content(rule->rule);
    ASSERT_NE(content, nullptr);
    ASSERT_TRUE(content->params->dnsrewrite.has_value());
    const auto* svcb = std::get_if<RewriteSvcb>(&content->params->dnsrewrite.value().typed_value);
    ASSERT_NE(svcb, nullptr);
    EXPECT_EQ(svcb->params.to_string(), "alpn=h2");
    // a copied rule holds its own parameters
    DnsFilter::Rule copy = rule->rule;
    const auto& copied = std::get<PatternContent>(copy.content);
    // The address is compared as well as the value, because the value alone would also be equal if
    // both rules pointed at one parameter block.
    EXPECT_NE(copied.params.get(), content->params.get());
    EXPECT_EQ(copied.params->dnsrewrite->value, "1 . alpn=h2");
}

// Names these expressions match hold none of the literals a piece test would demand,
// so such rules must carry no pieces.
TEST(ParseRule, OptionalLiteralsGiveNoPieces) {
    // Each name matches by leaving out what looks like a literal: "ab{0,2}c" finds "ac" with no
    // 'b', and "ads?x" finds "adx", where a demanded piece "ads" would have turned the name away.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/ads|tracker/", "tracker.test"}, {"/ab*c/", "ac.test"}, {"/ab{0,2}c/", "ac.test"}, {"/ads?x/", "adx.test"}};
    for (const auto& [line, name] : cases) {
        SCOPED_TRACE(std::string{line});
        std::optional<ParsedRule> rule = parse_rule(line, nullptr);
        ASSERT_TRUE(rule.has_value());
        EXPECT_EQ(rule->match_kind, MK_REGEX);
        EXPECT_TRUE(rule->match_texts.empty());
        // Confirms that the name really matches, so the row proves that a piece test would lose a
        // hit. The match is unanchored: "ab*c" finds "ac" at the start of "ac.test".
        EXPECT_TRUE(Regex(rule_regex_text(rule->rule), PCRE2_CASELESS).match(name));
    }
}

// Uses a line that the pattern table shows to log an unknown modifier, so the silence here comes
// from the logger and not from the line. The capture is checked unfiltered: a message of another
// level or prefix would fail the test too.
TEST(ParseRule, QuietWithoutLoggerAndWhenDebugIsOff) {
    test::LogCapture capture;
    EXPECT_FALSE(parse_rule("||ads.test^$Important", nullptr).has_value());
    Logger quiet{"parsetest", LOG_LEVEL_INFO};
    EXPECT_FALSE(parse_rule("||ads.test^$Important", &quiet).has_value());
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace hc::dns::dnsfilter
