// The dnsrewrite, denyallow and dnstype parameter parsers on any parameter text. The
// first byte chooses the rule's exception flag and pattern. Seeds:
// bench/keelway/corpus/dnsfilter_rewrite.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/dns/dnsfilter/modifiers.h"
#include "keelway/dns/dnsfilter/rule_parser.h"
#include "keelway/dns/dnsfilter/rule_pattern.h"

using namespace hc::dns::dnsfilter;

// Runs one parameter text through three modifier parsers in turn, each writing to its own object
// so that no result carries over. Refused text is a normal outcome. The process traps only when
// dnsrewrite on a blocking rule, or dnstype, reports success but leaves its result unset.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte, data[0] would be out of bounds and size - 1 below would wrap.
    if (size == 0) {
        return 0;
    }
    static constexpr std::string_view kPatterns[] = {
        "||ads.test^", "||4.3.2.1.in-addr.arpa.^", "/ads[0-9]/", "", "|1.0.ip6.arpa.|", "ads*test"};
    bool exception = (data[0] & 1) != 0;
    // Byte 0x0f, for example, sets the exception flag and gives 15 >> 1 = 7, 7 % 6 = 1, the
    // in-addr.arpa pattern.
    PatternInfo pattern = analyze_pattern(kPatterns[(data[0] >> 1) % std::size(kPatterns)]);
    std::string_view params(reinterpret_cast<const char*>(data + 1), size - 1);
    static const hc::Logger kLog{"fuzz", hc::LOG_LEVEL_ERROR};

    ModifierParams out;
    if (parse_dnsrewrite_modifier(exception, params, pattern, out, &kLog)) {
        if (!exception && !out.dnsrewrite.has_value()) {
            __builtin_trap();  // a blocking rule always gets a rewrite
        }
        ModifierParams copy = out;  // clones the SVCB parameters
        ModifierParams moved = std::move(copy);
        (void)moved;
        // An exception rule may succeed with no rewrite, so this is tested again.
        if (out.dnsrewrite.has_value()) {
            if (const auto* svcb = std::get_if<RewriteSvcb>(&out.dnsrewrite->typed_value)) {
                (void)svcb->params.to_string();
            }
        }
    }
    ModifierParams deny;
    (void)parse_denyallow_modifier(exception, params, pattern, deny, &kLog);

    ParsedRule rule;
    rule.rule.content = PatternContent{exception ? RuleProps{RP_EXCEPTION} : 0, std::make_unique<ModifierParams>()};
    if (parse_dnstype_modifier(rule, params, pattern, &kLog) && !rule.dns_types.has_value()) {
        __builtin_trap();
    }
    return 0;
}
