// Filter-list lines from anywhere: the rule parser must refuse or accept every byte
// string without crashing or leaking, and agree with is_valid_rule. Seeds:
// bench/keelway/corpus/dnsfilter_rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/common/regex.h"
#include "keelway/dns/dnsfilter/rule_parser.h"

using namespace hc::dns::dnsfilter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    static const hc::Logger kLog{"fuzz", hc::LOG_LEVEL_ERROR};
    std::optional<ParsedRule> rule = parse_rule(line, &kLog);
    if (rule.has_value() != hc::dns::DnsFilter::is_valid_rule(line)) {
        __builtin_trap();
    }
    if (!rule.has_value()) {
        return 0;
    }
    const PatternContent* content = pattern_content(rule->rule);
    if (content != nullptr && (content->props & RP_BADFILTER)) {
        (void)badfilter_target_text(rule->rule);
        return 0;
    }
    switch (rule->match_kind) {
        case MK_REGEX:
        case MK_SHORTCUTS_AND_REGEX:
            // the parser accepted the expression, so it compiles again
            if (content != nullptr && !hc::Regex(rule_regex_text(rule->rule), PCRE2_CASELESS).valid()) {
                __builtin_trap();
            }
            break;
        case MK_CIDR:
            if (!rule->cidr.has_value() || !rule->cidr->valid()) {
                __builtin_trap();
            }
            break;
        default:
            break;
    }
    for (const std::string& text : rule->match_texts) {
        for (char c : text) {
            if (c >= 'A' && c <= 'Z') {
                __builtin_trap();  // match texts are lowercased
            }
        }
    }
    // a copy is deep and independent
    hc::dns::DnsFilter::Rule copy = rule->rule;
    (void)copy;
    return 0;
}
