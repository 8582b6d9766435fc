// Resolver addresses the VPN side of DNS falls back on: public resolvers that answer
// from anywhere, of the operators whose resolvers the tunnel interface announces.
#pragma once

#include <array>
#include <string_view>

#include "keelway/net/dns_constants.h"

namespace hc {

// The system DNS proxies' servers when the system has none: two IPv4, then two IPv6.
inline constexpr std::array<std::string_view, 4> DNS_HANDLER_FALLBACK_RESOLVERS = {
    OS_TUNNEL_DNS_SERVERS[0], OS_TUNNEL_DNS_SERVERS[1], "2606:4700:4700::1111", "2620:fe::fe"};

// Where the VPN DNS resolver asks when the system names no usable server: the first of
// them, port 53.
inline constexpr std::string_view VPN_DNS_RESOLVER_FALLBACK_HOST = OS_TUNNEL_DNS_SERVERS[0];

}  // namespace hc
