// Every answer the DNS proxy makes itself: the answer skeleton for a request, the SOA of
// negative and blocking answers, NODATA, the answers for names blocked by filter rules
// (one shape per blocking mode) or rewritten by "dnsrewrite" rules, and address answers.
// The builders are pure functions of their arguments; every packet returned is the
// caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"
#include "keelway/dns/dnsfilter/dnsrewrite.h"
#include "keelway/dns/proxy/dns_proxy_settings.h"

namespace hc::dns {

// The MNAME of every SOA the proxy makes: a name that can never be a real server.
inline constexpr std::string_view kSoaPlaceholderMname = "placeholder.invalid.";

using ldns_rr_ptr = UniquePtr<ldns_rr, &ldns_rr_free>;

// The answer can only be made from the upstream's response to the same query.
struct NeedsResponse {};

// The answer (possibly none, for an unknown blocking mode) or `NeedsResponse`.
using BlockingResponse = std::variant<ldns_pkt_ptr, NeedsResponse>;

// The RETRY of the SOA of blocking and NODATA answers.
inline constexpr uint32_t kSoaRetryDefault = 900;

// The request's id and question; QR, RD and RA set; every other flag clear; NOERROR.
ldns_pkt_ptr create_response_by_request(const ldns_pkt* request);
ldns_rr_ptr create_soa_record(const ldns_pkt* request, const DnsProxySettings& settings, uint32_t retry);
ldns_pkt_ptr create_nodata_response(const ldns_pkt* request, const DnsProxySettings& settings, uint32_t retry);
// `rules`: the matched rules in match order. `rewrite`: the "dnsrewrite" answer, whose
// records are moved out; null without one.
BlockingResponse create_blocking_response(const ldns_pkt* request, const ldns_pkt* response,
                                          const DnsProxySettings& settings,
                                          const std::vector<const DnsFilter::Rule*>& rules,
                                          dnsfilter::RewriteAnswer* rewrite);
BlockingResponse create_address_response(const ldns_pkt* request, const ldns_pkt* response,
                                         const DnsProxySettings& settings, bool force_unspecified);
BlockingResponse create_response_with_ips(const ldns_pkt* request, const ldns_pkt* response,
                                          const DnsProxySettings& settings, const std::vector<std::string>& ips);
// One record of `type` (A or AAAA) per address text, in order.
ldns_pkt_ptr create_address_answer(const ldns_pkt* request, const DnsProxySettings& settings, ldns_rr_type type,
                                   const std::vector<std::string>& ips);
// Exactly "::", "::1", "[::]", "[::1]", "0.0.0.0" or "127.0.0.1".
bool is_blocking_address(std::string_view text);

}  // namespace hc::dns
