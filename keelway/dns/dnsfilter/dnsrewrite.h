// Applying the "dnsrewrite" rules matched for one query: which of them take effect
// and the answer they build (a response code, records and a CNAME target).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"

namespace hc::dns::dnsfilter {

using ldns_rr_ptr = UniquePtr<ldns_rr, &ldns_rr_free>;

struct RewriteAnswer {
    uint32_t rcode = 0;
    std::vector<ldns_rr_ptr> records;  // in the order built; owner and TTL are the caller's to set
    std::optional<std::string> cname;  // the value of the last CNAME rule applied
};

struct RewriteOutcome {
    std::vector<const DnsFilter::Rule*> rules;  // the rules that took part, not owned
    std::optional<RewriteAnswer> answer;
};

// `rules` are pattern rules with the "dnsrewrite" property, in the engine's order.
RewriteOutcome apply_dnsrewrite_rules(const std::vector<const DnsFilter::Rule*>& rules);

}  // namespace hc::dns::dnsfilter
