#include "keelway/dns/proxy/dns_proxy_settings.h"

namespace hc::dns {

namespace {

DnsProxySettings make_default_settings() {
    DnsProxySettings settings;
    settings.fallback_domains = {
#include "keelway/dns/proxy/default_fallback_domains.inc"
    };
    settings.blocking_ttl = 3600;
    settings.ipv6_available = true;
    settings.rule_blocking_mode = UNSPECIFIED_ADDRESS;
    settings.hosts_blocking_mode = ADDRESS;
    settings.cache_size = 1000;
    settings.upstream_timeout = Millis{0};
    settings.optimistic_cache = true;
    settings.fallback_on_failure = true;
    settings.post_quantum_tls = true;
    return settings;
}

}  // namespace

const DnsProxySettings& DnsProxySettings::get_default() {
    static const DnsProxySettings settings = make_default_settings();
    return settings;
}

namespace {
// Builds the record during static initialisation, before `main` and before any owner
// thread asks; a static initialiser elsewhere that asks first simply builds it earlier.
[[maybe_unused]] const DnsProxySettings& g_default_settings = DnsProxySettings::get_default();
}  // namespace

}  // namespace hc::dns
