// The records of the DNS filter that the DNS proxy also names: one rule as the
// engine reports it, the description of a filter list and the engine's parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/dns/dnsfilter/modifiers.h"
#include "keelway/dns/proxy/dns_proxy_error.h"

namespace hc::dns {

namespace dnsfilter {

// Property bits of a pattern rule; bits 1 to 5 are the modifiers' ids.
enum RuleProp : uint64_t {
    RP_EXCEPTION = 1U << 0,
    RP_IMPORTANT = 1U << 1,
    RP_BADFILTER = 1U << 2,
    RP_DNSTYPE = 1U << 3,
    RP_DNSREWRITE = 1U << 4,
    RP_DENYALLOW = 1U << 5,
};
using RuleProps = uint64_t;

// Domain-only lines and pattern rules. Domain-only lines have no `params`; every
// pattern rule has them, possibly empty. A copy copies the parameters deeply.
struct PatternContent {
    RuleProps props = 0;
    std::unique_ptr<ModifierParams> params;

    PatternContent() = default;
    PatternContent(RuleProps p, std::unique_ptr<ModifierParams> m) : props(p), params(std::move(m)) {}
    PatternContent(const PatternContent& other)
        : props(other.props),
          params(other.params != nullptr ? std::make_unique<ModifierParams>(*other.params) : nullptr) {}
    PatternContent& operator=(const PatternContent& other) {
        if (this != &other) {
            props = other.props;
            params = other.params != nullptr ? std::make_unique<ModifierParams>(*other.params) : nullptr;
        }
        return *this;
    }
    PatternContent(PatternContent&&) noexcept = default;
    PatternContent& operator=(PatternContent&&) noexcept = default;
    ~PatternContent() = default;
};

// A hosts-file line; `address` is its first field as written.
struct HostsContent {
    std::string address;
};

// What a caller asks: the requested name (normally without a final dot) and the
// question's record type.
struct MatchQuery {
    std::string_view domain;
    uint32_t rr_type = 0;
};

class Engine;
struct RewriteOutcome;

}  // namespace dnsfilter

class DnsFilter {
public:
    struct Rule {
        int32_t filter_id = 0;
        std::string text;
        std::variant<dnsfilter::PatternContent, dnsfilter::HostsContent> content;
    };

    // One filter list: a file path, or the rule text itself when `in_memory`.
    struct FilterParams {
        int32_t id = 0;
        std::string data;
        bool in_memory = false;
        int64_t mtime = 0;  // callers pass 0; a loaded list keeps its file's time here
    };

    struct EngineParams {
        std::vector<FilterParams> filters;
        uint64_t mem_limit = 0;  // bytes of the cost model for all lists; 0 means no limit
    };

    // The deciding rules of a match result; both lists point into the rules given.
    struct EffectiveRules {
        std::vector<const Rule*> rewrite_rules;  // effective rules with "dnsrewrite", in order
        std::vector<const Rule*> rules;          // the rules that decide the answer
    };

    using Handle = dnsfilter::Engine*;

    // Whether the line parses to a rule.
    static bool is_valid_rule(std::string_view text);

    // A new engine with its lists loaded, or none with error 10; a success may carry
    // warning 11 or 12.
    static std::pair<Handle, Error<DnsProxyInitError>> create(const EngineParams& params);
    static void destroy(Handle engine);
    // Every matching rule of every list, stamped with its list's id. Any thread.
    static std::vector<Rule> match(Handle engine, dnsfilter::MatchQuery query);
    // Whether the engine holds any list at all; `match` on one without finds nothing.
    static bool has_lists(Handle engine);
    // Reduces matched rules to the deciding ones; keeps no state.
    static EffectiveRules select_effective_rules(const std::vector<Rule>& rules);
    // Settles which "dnsrewrite" rules take effect and builds their answer.
    static dnsfilter::RewriteOutcome apply_dnsrewrite_rules(const std::vector<const Rule*>& rules);
};

}  // namespace hc::dns
