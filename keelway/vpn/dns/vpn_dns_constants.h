// Resolver addresses the VPN side of DNS falls back on, all of them the tunnel
// client's own public resolvers.
#pragma once

#include <array>
#include <string_view>

#include "keelway/net/dns_constants.h"

namespace hc {

// Bootstrap servers of a DNS proxy's upstreams when the owner names none.
inline constexpr std::array<std::string_view, 2> DNS_PROXY_BOOTSTRAP_RESOLVERS = TUNNEL_RESOLVERS_IPV4;

// The system DNS proxies' servers when the system has none: two IPv4, then two IPv6.
inline constexpr std::array<std::string_view, 4> DNS_HANDLER_FALLBACK_RESOLVERS = {
    TUNNEL_RESOLVERS_IPV4[0], TUNNEL_RESOLVERS_IPV4[1], TUNNEL_RESOLVERS_IPV6[0], TUNNEL_RESOLVERS_IPV6[1]};

// Where the VPN DNS resolver asks when the system names no usable server ("host:port").
inline constexpr std::string_view VPN_DNS_RESOLVER_FALLBACK = "198.51.100.53:53";

}  // namespace hc
