// Resolver addresses built into the tunnel client.
#pragma once

#include <array>
#include <string_view>

namespace hc {

// The public DNS resolvers that the tunnel interface announces, and that the VPN side of
// DNS falls back on: they answer from wherever the client or the endpoint is.
inline constexpr std::array<std::string_view, 2> TUNNEL_RESOLVERS_IPV4 = {"1.1.1.1", "9.9.9.9"};
inline constexpr std::array<std::string_view, 2> TUNNEL_RESOLVERS_IPV6 = {"2606:4700:4700::1111", "2620:fe::fe"};

// DNS-over-TLS resolvers of other operators, appended when a system set names no
// usable resolver; in this order.
inline constexpr std::array<std::string_view, 2> EXTRA_FALLBACK_RESOLVERS = {"tls://1.1.1.1", "tls://9.9.9.9"};

// The OS tunnel's default DNS servers, which the resolver file names while the tunnel runs
// when the client changes the system's DNS: public resolvers of the same operators, reached
// through the tunnel like any destination (with DNS upstreams configured, the tunnel's DNS
// proxy answers every query to port 53 instead): the tunnel resolvers' IPv4 pair.
inline constexpr std::array<std::string_view, 2> OS_TUNNEL_DNS_SERVERS = TUNNEL_RESOLVERS_IPV4;

}  // namespace hc
