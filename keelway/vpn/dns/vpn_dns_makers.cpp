/*
 * Supplies the two factory functions that build the DNS resolver and the DNS handler as shared
 * objects. Both ignore their void pointer, so the last member is null.
 */
#include "keelway/vpn/dns/vpn_dns_makers.h"

#include <memory>

#include "keelway/vpn/dns/dns_handler.h"
#include "keelway/vpn/dns/vpn_dns_resolver.h"

namespace hc {

namespace {

std::shared_ptr<VpnDnsResolver> make_resolver(void*) {
    return std::make_shared<VpnDnsResolverListener>();
}

std::shared_ptr<DnsHandler> make_dns_handler(void*, int id, const DnsHandlerParameters& parameters) {
    return std::make_shared<VpnDnsHandler>(id, parameters);
}

}  // namespace

TunnelDnsMakers vpn_dns_makers() {
    return {&make_resolver, &make_dns_handler, nullptr};
}

}  // namespace hc
