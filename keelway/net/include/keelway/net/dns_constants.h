// Resolver addresses built into the tunnel client.
#pragma once

#include <array>
#include <string_view>

namespace hc {

// Halcove's public DNS resolvers, which the tunnel interface announces.
inline constexpr std::array<std::string_view, 2> TUNNEL_RESOLVERS_IPV4 = {"198.51.100.53", "198.51.100.54"};
inline constexpr std::array<std::string_view, 2> TUNNEL_RESOLVERS_IPV6 = {"2001:db8::53", "2001:db8::54"};

// DNS-over-TLS resolvers of other operators, appended when a system set names no
// usable resolver; in this order.
inline constexpr std::array<std::string_view, 2> EXTRA_FALLBACK_RESOLVERS = {"tls://1.1.1.1", "tls://9.9.9.9"};

// The OS tunnel's default DNS servers, which the resolver file names while the tunnel runs
// when the client changes the system's DNS: public resolvers of the same operators, reached
// through the tunnel like any destination (with DNS upstreams configured, the tunnel's DNS
// proxy answers every query to port 53 instead).
inline constexpr std::array<std::string_view, 2> OS_TUNNEL_DNS_SERVERS = {"1.1.1.1", "9.9.9.9"};

}  // namespace hc
