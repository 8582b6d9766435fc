// One filter-list line to a rule: comments and blank lines, domain-only lines,
// hosts-file lines and pattern rules with their modifiers. The parser never throws;
// a refused line gives no rule and, with a logger, a DEBUG line naming the step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/cidr_range.h"
#include "keelway/common/logger.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"
#include "keelway/dns/dnsfilter/rule_pattern.h"

namespace hc::dns::dnsfilter {

enum MatchKind : uint32_t {
    MK_EXACT = 0,
    MK_SUBDOMAINS = 1,
    MK_SHORTCUTS = 2,
    MK_REGEX = 3,
    MK_SHORTCUTS_AND_REGEX = 4,
    MK_CIDR = 5,
};

struct DnsTypeRestriction {
    std::vector<uint32_t> types;  // in the order written
    bool excluding = false;       // true: every type except these
};

struct ParsedRule {
    DnsFilter::Rule rule;
    MatchKind match_kind = MK_EXACT;
    std::vector<std::string> match_texts;  // lowercased
    std::optional<CidrRange> cidr;
    std::optional<DnsTypeRestriction> dns_types;
};

std::optional<ParsedRule> parse_rule(std::string_view line, const Logger* log);

// The "dnstype" parameter parser: `rule` is the rule under construction.
bool parse_dnstype_modifier(ParsedRule& rule, std::string_view params, const PatternInfo& pattern, const Logger* log);

// The content of a pattern rule, or null for a hosts-file rule.
inline const PatternContent* pattern_content(const DnsFilter::Rule& rule) {
    return std::get_if<PatternContent>(&rule.content);
}

}  // namespace hc::dns::dnsfilter
