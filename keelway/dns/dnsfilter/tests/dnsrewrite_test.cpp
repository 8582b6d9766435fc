// Applying "dnsrewrite" rules: which rules take effect and the records they build,
// checked in ldns's presentation form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keelway/dns/dnsfilter/dnsrewrite.h"
#include "keelway/dns/dnsfilter/rule_parser.h"
#include "log_capture.h"

namespace hc::dns::dnsfilter {
namespace {

// Rule lines are parsed into DnsFilter::Rule values, handed by pointer to
// DnsFilter::apply_dnsrewrite_rules, and the result is flattened into strings and numbers that a
// test can compare directly. parse_all does the first step and apply the rest, with show turning
// each record into text on the way. The parsed rules live only inside apply, so it copies out
// their texts before it returns. A line that does not parse is recorded as a test failure and
// skipped.
std::vector<DnsFilter::Rule> parse_all(const std::vector<std::string>& lines) {
    std::vector<DnsFilter::Rule> out;
    for (const std::string& line : lines) {
        std::optional<ParsedRule> parsed = parse_rule(line, nullptr);
        EXPECT_TRUE(parsed.has_value()) << line;
        if (parsed.has_value()) {
            out.push_back(std::move(parsed->rule));
        }
    }
    return out;
}

// The record with owner "ads.test." in presentation form, without the line feed.
std::string show(const ldns_rr* rr) {
    ldns_rr* copy = ldns_rr_clone(rr);
    ldns_rr_set_owner(copy, ldns_dname_new_frm_str("ads.test."));
    char* text = ldns_rr2str(copy);
    std::string out = text;
    free(text);  // NOLINT(cppcoreguidelines-no-malloc)
    ldns_rr_free(copy);
    // Trailing spaces go along with the line feed, so an expected string ends at the last byte of
    // the data.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// Owns copies, since the rule pointers in a RewriteOutcome dangle once apply returns. Without an
// answer rcode stays 0, which is also LDNS_RCODE_NOERROR, so only `answered` tells the two apart.
struct Outcome {
    bool answered = false;
    uint32_t rcode = 0;
    std::vector<std::string> records;
    std::optional<std::string> cname;
    std::vector<std::string> rules;
};

Outcome apply(const std::vector<std::string>& lines) {
    std::vector<DnsFilter::Rule> rules = parse_all(lines);
    std::vector<const DnsFilter::Rule*> pointers;
    // Addresses are taken only once the vector is complete; growing it afterwards could move the
    // rules.
    for (const DnsFilter::Rule& r : rules) {
        pointers.push_back(&r);
    }
    RewriteOutcome outcome = DnsFilter::apply_dnsrewrite_rules(pointers);
    Outcome out;
    for (const DnsFilter::Rule* r : outcome.rules) {
        // The outcome has to point at the very rules passed in, not at copies, so each address
        // must lie inside the vector.
        EXPECT_TRUE(r >= rules.data() && r < rules.data() + rules.size());
        out.rules.push_back(r->text);
    }
    if (outcome.answer.has_value()) {
        out.answered = true;
        out.rcode = outcome.answer->rcode;
        out.cname = outcome.answer->cname;
        for (const ldns_rr_ptr& rr : outcome.answer->records) {
            out.records.push_back(show(rr.get()));
        }
    }
    return out;
}

TEST(DnsRewriteTest, TableOfMatchedRules) {
    struct Case {
        std::vector<std::string> lines;
        bool answered;
        uint32_t rcode;
        std::vector<std::string> records;
        std::vector<std::string> rules;
    };
    const std::string a1 = "||ads.test^$dnsrewrite=NOERROR;A;1.2.3.4";
    const std::string a2 = "||ads.test^$dnsrewrite=NOERROR;A;5.6.7.8";
    const std::string nx = "||ads.test^$dnsrewrite=NXDOMAIN";
    const std::string imp = "||ads.test^$dnsrewrite=NOERROR;A;9.9.9.9,important";
    const std::vector<Case> cases = {
        {{}, false, 0, {}, {}},
        {{a1, a2},
         true,
         LDNS_RCODE_NOERROR,
         {"ads.test.\t3600\tIN\tA\t1.2.3.4", "ads.test.\t3600\tIN\tA\t5.6.7.8"},
         {a1, a2}},
        {{a1, a2, nx}, true, LDNS_RCODE_NXDOMAIN, {}, {nx}},
        {{a1, a2, "@@||ads.test^$dnsrewrite=NOERROR;A;1.2.3.4"},
         true,
         LDNS_RCODE_NOERROR,
         {"ads.test.\t3600\tIN\tA\t5.6.7.8"},
         {a2, "@@||ads.test^$dnsrewrite=NOERROR;A;1.2.3.4"}},
        {{a1, imp, a2, "@@||ads.test^$dnsrewrite=NOERROR;A;7.7.7.7,important"},
         true,
         LDNS_RCODE_NOERROR,
         {"ads.test.\t3600\tIN\tA\t9.9.9.9"},
         {imp, "@@||ads.test^$dnsrewrite=NOERROR;A;7.7.7.7,important"}},
        {{a1, nx, "@@||ads.test^$dnsrewrite"}, false, 0, {}, {"@@||ads.test^$dnsrewrite"}},
        {{"||ads.test^$dnsrewrite=NOERROR;TXT;hello", "||ads.test^$dnsrewrite=NOERROR;AAAA;2001:db8::1"},
         true,
         LDNS_RCODE_NOERROR,
         {"ads.test.\t3600\tIN\tTXT\t\"hello\"", "ads.test.\t3600\tIN\tAAAA\t2001:db8::1"},
         {"||ads.test^$dnsrewrite=NOERROR;TXT;hello", "||ads.test^$dnsrewrite=NOERROR;AAAA;2001:db8::1"}},
        {{"||ads.test^$dnsrewrite=NOERROR;MX;10 mail.test"},
         true,
         LDNS_RCODE_NOERROR,
         {"ads.test.\t3600\tIN\tMX\t10 mail.test."},
         {"||ads.test^$dnsrewrite=NOERROR;MX;10 mail.test"}},
        {{"||4.3.2.1.in-addr.arpa.^$dnsrewrite=NOERROR;PTR;host.test."},
         true,
         LDNS_RCODE_NOERROR,
         {"ads.test.\t3600\tIN\tPTR\thost.test."},
         {"||4.3.2.1.in-addr.arpa.^$dnsrewrite=NOERROR;PTR;host.test."}},
        {{"||ads.test^$dnsrewrite=NOERROR;HTTPS;1 . alpn=h2"},
         true,
         LDNS_RCODE_NOERROR,
         {"ads.test.\t3600\tIN\tHTTPS\t1 . alpn=h2"},
         {"||ads.test^$dnsrewrite=NOERROR;HTTPS;1 . alpn=h2"}},
    };
    for (const Case& c : cases) {
        Outcome o = apply(c.lines);
        // Several cases begin with a1, so the last line labels a failure better. back() must not
        // be called on the empty case.
        std::string where = c.lines.empty() ? "(none)" : c.lines.back();
        EXPECT_EQ(o.answered, c.answered) << where;
        EXPECT_EQ(o.rcode, c.rcode) << where;
        EXPECT_EQ(o.records, c.records) << where;
        EXPECT_EQ(o.rules, c.rules) << where;
    }
}

TEST(DnsRewriteTest, CnameRuleWinsAlone) {
    const std::string cname = "||ads.test^$dnsrewrite=NOERROR;CNAME;cdn.test.";
    // The A rule comes first, so the CNAME rule does not win by position; the A record and its
    // rule both disappear.
    Outcome o = apply({"||ads.test^$dnsrewrite=NOERROR;A;1.2.3.4", cname});
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.records, std::vector<std::string>{"ads.test.\t3600\tIN\tCNAME\tcdn.test."});
    EXPECT_EQ(o.cname, std::optional<std::string>{"cdn.test."});
    EXPECT_EQ(o.rules, std::vector<std::string>{cname});
}

TEST(DnsRewriteTest, RecordWhoseDataCannotBeBuiltIsLeftOut) {
    // A TXT value longer than one character string (255 bytes) has no rdata form.
    test::LogCapture capture;
    // The default level is shared by the whole process, so it is put back right after the call.
    LogLevel before = Logger::get_default_level();
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    const std::string long_txt = "||ads.test^$dnsrewrite=NOERROR;TXT;" + std::string(300, 'x');
    Outcome o = apply({long_txt, "||ads.test^$dnsrewrite=NOERROR;A;1.2.3.4"});
    Logger::set_default_level(before);
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.records, std::vector<std::string>{"ads.test.\t3600\tIN\tA\t1.2.3.4"});
    // The TXT rule still counts as applied although it yielded no record.
    EXPECT_EQ(o.rules.size(), 2U);
    bool seen = false;
    for (const auto& [level, line] : capture.lines()) {
        seen |= level == LOG_LEVEL_DEBUG && line.find("left out") != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace hc::dns::dnsfilter
