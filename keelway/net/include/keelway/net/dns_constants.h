// Resolver addresses built into the tunnel client.
#pragma once

#include <array>
#include <string_view>

namespace hc {

// The public DNS resolvers that the tunnel interface announces, and where the VPN side
// of DNS asks when the system names none: they must answer from wherever the client or
// the endpoint is. The IPv4 pair is also the tunnel interface's default DNS server list.
inline constexpr std::array<std::string_view, 2> TUNNEL_RESOLVERS_IPV4 = {"8.8.8.8", "8.8.4.4"};
inline constexpr std::array<std::string_view, 2> TUNNEL_RESOLVERS_IPV6 = {"2001:4860:4860::8888",
                                                                          "2001:4860:4860::8844"};

// DNS-over-TLS resolvers of other operators, appended when a system set names no
// usable resolver; in this order.
inline constexpr std::array<std::string_view, 2> EXTRA_FALLBACK_RESOLVERS = {"tls://1.1.1.1", "tls://9.9.9.9"};

}  // namespace hc
