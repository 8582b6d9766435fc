// Reading the pattern of a rule: anchors, scheme prefix, end markers and port; the
// regular expression a rule is matched with; the literal pieces that index rules
// needing an expression; and the text a "badfilter" rule cancels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/regex.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"

namespace hc::dns::dnsfilter {

enum PatternAnchor : uint32_t {
    PA_START = 1U << 0,         // leading '|'
    PA_END = 1U << 1,           // end marker or port
    PA_DOMAIN_START = 1U << 2,  // leading "||" or a scheme prefix
};

struct PatternInfo {
    std::string_view text;  // views into the analysed pattern
    bool is_regex = false;
    bool has_wildcard = false;
    uint32_t anchors = 0;
};

PatternInfo analyze_pattern(std::string_view pattern);

// The expression of a pattern rule, for caseless matching; only `rule.text` is read.
std::string rule_regex_text(const DnsFilter::Rule& rule);

// The bounds of every match of a rule's expression. A request names at most 255 bytes,
// on which an ordinary expression needs a few thousand steps; one that backtracks
// without end (a careless or hostile list) stops here, about a millisecond, instead of
// holding up every request on the DNS thread, and does not match.
inline constexpr RegexLimits kRuleRegexLimits{.match = 100'000, .depth = 5'000};

// The rule's expression as the filter matches it: caseless, within kRuleRegexLimits.
Regex compile_rule_regex(const DnsFilter::Rule& rule);

// The literal pieces of a pattern, in order, not lowercased.
std::vector<std::string> pattern_shortcuts(std::string_view pattern);
std::vector<std::string_view> split_regex_shortcuts(std::string_view text);

bool is_plain_domain(std::string_view text);

// The text of the rule that a rule with the badfilter modifier cancels.
std::string badfilter_target_text(const DnsFilter::Rule& rule);

}  // namespace hc::dns::dnsfilter
