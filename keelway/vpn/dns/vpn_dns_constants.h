// Resolver addresses the VPN side of DNS falls back on: the tunnel resolvers, public
// resolvers that answer from anywhere.
#pragma once

#include <array>
#include <string_view>

#include "keelway/net/dns_constants.h"

namespace hc {

// The system DNS proxies' servers when the system has none: two IPv4, then two IPv6.
inline constexpr std::array<std::string_view, 4> DNS_HANDLER_FALLBACK_RESOLVERS = {
    TUNNEL_RESOLVERS_IPV4[0], TUNNEL_RESOLVERS_IPV4[1], TUNNEL_RESOLVERS_IPV6[0], TUNNEL_RESOLVERS_IPV6[1]};

// Where the VPN DNS resolver asks when the system names no usable server: the first of
// them, port 53.
inline constexpr std::string_view VPN_DNS_RESOLVER_FALLBACK_HOST = TUNNEL_RESOLVERS_IPV4[0];

}  // namespace hc
