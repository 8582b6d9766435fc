// The "dnsrewrite" and "denyallow" parameter parsers, one row per parameter text,
// with the DEBUG lines each refusal logs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keelway/dns/dnsfilter/modifiers.h"
#include "keelway/dns/dnsfilter/rule_pattern.h"
#include "log_capture.h"

namespace hc::dns::dnsfilter {
namespace {

// The DEBUG lines of the test logger, without its name.
std::vector<std::string> debug_lines(const test::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& [level, line] : capture.lines()) {
        // The prefix is the logger's name and a space, eight bytes in all, which the substr below
        // removes. A test that logs under another name would get an empty list here.
        if (level == LOG_LEVEL_DEBUG && line.starts_with("modtest ")) {
            out.push_back(line.substr(8));
        }
    }
    return out;
}

struct RewriteCase {
    std::string_view params;
    std::optional<uint32_t> rcode;  // nothing: refused
    // An accepted row without a type, such as REFUSED, expects the parsed rewrite to have no type
    // either, which differs from type 0.
    std::optional<uint32_t> rrtype = std::nullopt;
    std::string_view value = "";
    std::vector<std::string> messages = {};
    // Matters for the PTR rows, which are accepted or refused by the form of the rule's pattern as
    // well as by their value.
    std::string_view pattern = "||ads.test^";
    bool exception = false;
};

TEST(DnsrewriteModifier, Table) {
    // The parser logs this line last, after the helper that found the cause, so rows list the
    // specific reason first and this text after it.
    const std::string kInvalid = "parse_dnsrewrite_modifier: Invalid RR type in parameters: ";
    // A logged line does not always mean refusal: "refused" is no RCODE because of its case, yet
    // it is accepted as a CNAME value. The trailing dot depends on the type: MX refuses
    // "mail.test.", PTR requires the dot in both value and pattern, and the CNAME shorthand takes
    // either form.
    const RewriteCase cases[] = {
        {"REFUSED", 5},
        {"NXDOMAIN", 3},
        {"refused", 0, RRTYPE_CNAME, "refused", {"parse_rcode: RCODE must be in all caps: refused"}},
        {"1.2.3.4", 0, RRTYPE_A, "1.2.3.4"},
        {"::1", 0, RRTYPE_AAAA, "::1"},
        {"cdn.test.", 0, RRTYPE_CNAME, "cdn.test."},
        {"cdn.test", 0, RRTYPE_CNAME, "cdn.test"},
        {"A", std::nullopt, {}, "", {"parse_parameters: Unexpected parameter in shorthand syntax: A"}},
        {"foo bar", std::nullopt, {}, "", {"parse_dnsrewrite_modifier: Unexpected value part: foo bar"}},
        // an address with a port is no record data
        {"1.2.3.4:53", std::nullopt, {}, "", {"parse_dnsrewrite_modifier: Unexpected value part: 1.2.3.4:53"}},
        {"NOERROR;A;1.2.3.4", 0, RRTYPE_A, "1.2.3.4"},
        {"NOERROR;A;::1",
         std::nullopt,
         {},
         "",
         {"parse_value_by_rrtype: Invalid IP address in value", kInvalid + "NOERROR;A;::1"}},
        {"NOERROR;A;1.2.3.4:53",
         std::nullopt,
         {},
         "",
         {"parse_value_by_rrtype: Invalid IP address in value", kInvalid + "NOERROR;A;1.2.3.4:53"}},
        {"NOERROR;AAAA;2001:db8::1", 0, RRTYPE_AAAA, "2001:db8::1"},
        {"noerror;A;1.2.3.4",
         std::nullopt,
         {},
         "",
         {"parse_rcode: RCODE must be in all caps: noerror",
          "parse_parameters: Unexpected parameter at 1 position: noerror"}},
        {"NOERROR;NS;x",
         std::nullopt,
         {},
         "",
         {"parse_rrtype: Unsupported RR type: NS", "parse_parameters: Unexpected parameter at 2 position: NS"}},
        {"NOERROR;BOGUS;x",
         std::nullopt,
         {},
         "",
         {"parse_rrtype: Unsupported RR type: BOGUS", "parse_parameters: Unexpected parameter at 2 position: BOGUS"}},
        {";;", 0},
        {" ; ; ", 0},
        {"NOERROR;;1.2.3.4", 0, RRTYPE_A, "1.2.3.4"},
        {"SERVFAIL;;", 2},
        {"NOERROR;TXT;", 0, RRTYPE_TXT, ""},
        {"NOERROR;TXT;hello world", 0, RRTYPE_TXT, "hello world"},
        {"a;b", std::nullopt, {}, "", {"parse_parameters: Wrong number of parts: 2"}},
        {"a;b;c;d", std::nullopt, {}, "", {"parse_parameters: Wrong number of parts: 4"}},
        {"NOERROR;CNAME;x!y",
         std::nullopt,
         {},
         "",
         {"parse_value_by_rrtype: Value doesn't correspond to RR type", kInvalid + "NOERROR;CNAME;x!y"}},
        {"NOERROR;CNAME;cdn.test.", 0, RRTYPE_CNAME, "cdn.test."},
        {"NOERROR;MX;10 mail.test", 0, RRTYPE_MX, "10 mail.test"},
        {"NOERROR;MX;70000 mail.test",
         std::nullopt,
         {},
         "",
         {"parse_mx: Invalid preference value: 70000", "parse_value_by_rrtype: Invalid MX value",
          kInvalid + "NOERROR;MX;70000 mail.test"}},
        {"NOERROR;MX;10 mail.test.",
         std::nullopt,
         {},
         "",
         {"parse_mx: Invalid mail name: mail.test.", "parse_value_by_rrtype: Invalid MX value",
          kInvalid + "NOERROR;MX;10 mail.test."}},
        {"NOERROR;MX;+7 mail.test", 0, RRTYPE_MX, "+7 mail.test"},
        {"NOERROR;HTTPS;1 . alpn=h2", 0, RRTYPE_HTTPS, "1 . alpn=h2"},
        {"NOERROR;SVCB;2 svc.test port=853", 0, RRTYPE_SVCB, "2 svc.test port=853"},
        {"NOERROR;HTTPS;70000 . alpn=h2",
         std::nullopt,
         {},
         "",
         {"parse_svcb: Invalid priority value: 70000", "parse_value_by_rrtype: Invalid SVCB(HTTPS) value",
          kInvalid + "NOERROR;HTTPS;70000 . alpn=h2"}},
        {"NOERROR;HTTPS;1 bad!name alpn=h2",
         std::nullopt,
         {},
         "",
         {"parse_svcb: Invalid target domain: bad!name", "parse_value_by_rrtype: Invalid SVCB(HTTPS) value",
          kInvalid + "NOERROR;HTTPS;1 bad!name alpn=h2"}},
        {"NOERROR;PTR;host.test.", 0, RRTYPE_PTR, "host.test.", {}, "||4.3.2.1.in-addr.arpa.^"},
        {"NOERROR;PTR;host.test.", 0, RRTYPE_PTR, "host.test.", {}, "|1.0.ip6.arpa.|"},
        {"NOERROR;PTR;host.test.",
         std::nullopt,
         {},
         "",
         {"parse_value_by_rrtype: Invalid rule pattern for such kind of RR type", kInvalid + "NOERROR;PTR;host.test."},
         "||4.3.2.1.in-addr.arpa^"},
        {"NOERROR;PTR;host.test.",
         std::nullopt,
         {},
         "",
         {"parse_value_by_rrtype: Invalid rule pattern for such kind of RR type", kInvalid + "NOERROR;PTR;host.test."},
         "4.3.2.1.in-addr.arpa."},
        {"NOERROR;PTR;host.test",
         std::nullopt,
         {},
         "",
         {"parse_value_by_rrtype: Invalid domain name", kInvalid + "NOERROR;PTR;host.test"},
         "||4.3.2.1.in-addr.arpa.^"},
        {"", 0},
        {"", std::nullopt, {}, "", {}, "||ads.test^", true},  // accepted, stores nothing
    };
    // The name must stay "modtest", because debug_lines filters on it, and the level must be DEBUG
    // for the refusal lines to be written.
    Logger log{"modtest", LOG_LEVEL_DEBUG};
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(std::string{c.params} + " on " + std::string{c.pattern});
        // A new capture and new parameters for each row keep one row's lines and results out of
        // the next.
        test::LogCapture capture;
        ModifierParams params;
        bool ok = parse_dnsrewrite_modifier(c.exception, c.params, analyze_pattern(c.pattern), params, &log);
        // Checked before the result and for accepted rows as well, so a row without messages also
        // demands that the parser logs nothing at DEBUG level.
        EXPECT_EQ(debug_lines(capture), c.messages);
        // An empty parameter is read in two ways: on an exception rule it succeeds and stores
        // nothing, while on a blocking rule the row before it expects a rewrite with RCODE 0.
        if (c.exception) {
            EXPECT_TRUE(ok);
            EXPECT_FALSE(params.dnsrewrite.has_value());
            continue;
        }
        // The row's RCODE doubles as the expected outcome. The check is fatal because the lines
        // below read through both optionals.
        ASSERT_EQ(ok, c.rcode.has_value());
        if (!ok) {
            continue;
        }
        ASSERT_TRUE(params.dnsrewrite.has_value());
        EXPECT_EQ(params.dnsrewrite->rcode, *c.rcode);
        EXPECT_EQ(params.dnsrewrite->rrtype, c.rrtype);
        EXPECT_EQ(params.dnsrewrite->value, c.value);
    }
}

TEST(DnsrewriteModifier, TypedValues) {
    ModifierParams mx;
    ASSERT_TRUE(parse_dnsrewrite_modifier(false, "NOERROR;MX;10 mail.test", analyze_pattern("||a.test^"), mx, nullptr));
    // get_if gives null when the variant holds another alternative, so the assertion after it
    // checks the type before any field is read.
    const auto* rewrite_mx = std::get_if<RewriteMx>(&mx.dnsrewrite->typed_value);
    ASSERT_NE(rewrite_mx, nullptr);
    EXPECT_EQ(rewrite_mx->preference, 10);
    EXPECT_EQ(rewrite_mx->exchange, "mail.test");

    ModifierParams https;
    ASSERT_TRUE(
        parse_dnsrewrite_modifier(false, "NOERROR;HTTPS;1 . alpn=h2", analyze_pattern("||a.test^"), https, nullptr));
    const auto* svcb = std::get_if<RewriteSvcb>(&https.dnsrewrite->typed_value);
    ASSERT_NE(svcb, nullptr);
    EXPECT_EQ(svcb->priority, 1);
    EXPECT_EQ(svcb->target, ".");
    ASSERT_TRUE(svcb->params);
    EXPECT_EQ(svcb->params.to_string(), "alpn=h2");

    // copies clone the parameters, moves hand them over
    ModifierParams copy = https;
    ASSERT_TRUE(copy.dnsrewrite.has_value());
    const auto* copied = std::get_if<RewriteSvcb>(&copy.dnsrewrite.value().typed_value);
    ASSERT_NE(copied, nullptr);
    // Different addresses with equal text prove a deep copy: each object owns its parameters and
    // can be destroyed without affecting the other.
    EXPECT_NE(copied->params.get(), svcb->params.get());
    EXPECT_EQ(copied->params.to_string(), "alpn=h2");
    // The address is saved before the move, because svcb points into https, whose contents should
    // not be relied on afterwards.
    const auto* before = svcb->params.get();
    ModifierParams moved = std::move(https);
    ASSERT_TRUE(moved.dnsrewrite.has_value());
    const auto* moved_svcb = std::get_if<RewriteSvcb>(&moved.dnsrewrite.value().typed_value);
    ASSERT_NE(moved_svcb, nullptr);
    // The same address after the move shows that ownership passed over and nothing was cloned.
    EXPECT_EQ(moved_svcb->params.get(), before);
}

TEST(DnsrewriteModifier, BadServiceParametersNameTheLibraryStatus) {
    Logger log{"modtest", LOG_LEVEL_DEBUG};
    test::LogCapture capture;
    ModifierParams params;
    EXPECT_FALSE(
        parse_dnsrewrite_modifier(false, "NOERROR;HTTPS;1 . bogus=1", analyze_pattern("||a.test^"), params, &log));
    std::vector<std::string> lines = debug_lines(capture);
    // Fatal, since the three lines are then read by index. They run from the innermost parser
    // outwards, and the first carries the library's own status text word for word, so a change of
    // that wording would fail here.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0],
              "parse_svcb: Invalid values part: bogus=1 (Syntax error in a key in the ServiceParam rdata "
              "field of SVCB or HTTPS RR)");
    EXPECT_EQ(lines[1], "parse_value_by_rrtype: Invalid SVCB(HTTPS) value");
    EXPECT_EQ(lines[2], "parse_dnsrewrite_modifier: Invalid RR type in parameters: NOERROR;HTTPS;1 . bogus=1");
}

TEST(DnsrewriteModifier, SilentWithoutLogger) {
    test::LogCapture capture;
    ModifierParams params;
    // The same input logs one line in the table above. Here all captured lines are checked, not
    // just those of the test logger, so a message under any other name would also fail.
    EXPECT_FALSE(parse_dnsrewrite_modifier(false, "a;b", analyze_pattern("||a.test^"), params, nullptr));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DenyallowModifier, Table) {
    struct Case {
        std::string_view params;
        bool ok;
        std::vector<std::string> domains;
    };
    // Empty pieces between bars are dropped, spaces around a name are trimmed, one trailing dot is
    // cut and case is kept: "|a.test|B.test.|" gives "a.test" and "B.test". A lone bar is accepted
    // with no domains, while an empty or blank text is refused.
    const Case cases[] = {
        {"|a.test|B.test.|", true, {"a.test", "B.test"}},  {"|", true, {}}, {"a.test", true, {"a.test"}},
        {" x.test | y.test ", true, {"x.test", "y.test"}}, {"", false, {}}, {"  ", false, {}},
    };
    Logger log{"modtest", LOG_LEVEL_DEBUG};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.params});
        test::LogCapture capture;
        ModifierParams params;
        EXPECT_EQ(parse_denyallow_modifier(false, c.params, analyze_pattern("||a.test^"), params, &log), c.ok);
        // Also checked for refused rows, where the list must have stayed empty.
        EXPECT_EQ(params.denyallow_domains, c.domains);
        if (!c.ok) {
            EXPECT_EQ(debug_lines(capture),
                      std::vector<std::string>{
                          "parse_denyallow_modifier: The denyallow modifier requires a list of domains as a "
                          "parameter"});
        }
    }
}

TEST(RrTypesAndCodes, Lookups) {
    EXPECT_EQ(parse_rrtype("A", nullptr), 1U);
    // Type names are accepted in lower case, unlike RCODE names, where "NoError" below gives
    // nothing.
    EXPECT_EQ(parse_rrtype("aaaa", nullptr), 28U);
    EXPECT_EQ(parse_rrtype("SVCB", nullptr), 64U);
    EXPECT_EQ(parse_rrtype("HTTPS", nullptr), 65U);
    // NS is a real DNS type but not one a rewrite supports, so it is refused just as an unknown
    // name would be.
    EXPECT_EQ(parse_rrtype("NS", nullptr), std::nullopt);
    EXPECT_EQ(parse_rcode("NOTZONE", nullptr), 10U);
    EXPECT_EQ(parse_rcode("YXRRSET", nullptr), 7U);
    EXPECT_EQ(parse_rcode("NoError", nullptr), std::nullopt);
    EXPECT_EQ(parse_rcode("BOGUS", nullptr), std::nullopt);
    EXPECT_EQ(rr_type_by_name("MX"), 15U);
    // This lookup reports an unknown name as 0, whereas the two parsers above return an empty
    // optional, so callers must test the results differently.
    EXPECT_EQ(rr_type_by_name("NOPE"), 0U);
}

}  // namespace
}  // namespace hc::dns::dnsfilter
