// host:port texts, address texts, interface binding, socket addresses of a
// descriptor, the system's DNS servers and the usable interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "keelway/common/error.h"
#include "keelway/common/socket_address.h"

namespace hc {

struct SystemDnsServer {
    std::string address;  // numeric host, no port, no brackets
    std::optional<SocketAddress> resolved_host;
};

struct SystemDnsServers {
    std::vector<SystemDnsServer> main;
    std::vector<std::string> fallback;
    std::vector<std::string> bootstrap;
    // The resolver file's "options timeout:" (seconds per try, 1..30) and "attempts:"
    // (rounds over the servers, 1..5); the last option of a kind holds.
    int timeout_s = 5;
    int attempts = 2;
};

enum RetrieveSystemDnsError {
    RSDE_RES_NINIT_FAILED = 0,
};
std::string_view code_text(RetrieveSystemDnsError code);

namespace utils {

// A fixed 32-bit type: settings may carry values outside the two known ones.
enum TransportProtocol : int32_t {
    TP_UDP = 0,
    TP_TCP = 1,
};

enum NetUtilsError {
    NUE_IF_INDEXTONAME = 0,
    NUE_UNSUPPORTED_FAMILY = 1,
    NUE_BIND_FAILED = 2,
    NUE_INVALID_IF_NAME = 3,
    NUE_IPV6_EMPTY_PORT = 4,
    NUE_IPV6_NO_CLOSING_BRACKET = 5,
    NUE_IPV6_NOT_IN_BRACKETS = 6,
    NUE_IPV4_EMPTY_PORT = 7,
};
std::string_view code_text(NetUtilsError code);

using HostPortPair = std::pair<std::string_view, std::string_view>;

// Cuts "host:port", "[v6]:port", "[v6]", a bare host or a bare IPv6 literal; both views point into the text.
// Flags in this order: an IPv6 literal must stand in brackets; a ":" must be followed by a non-empty port
// (no flag requires a port: a text without ":" gives an empty port).
Result<HostPortPair, NetUtilsError> split_host_port(std::string_view address, bool require_ipv6_brackets = false,
                                                    bool require_non_empty_port = false);
std::string join_host_port(std::string_view host, std::string_view port);
std::string addr_to_str(std::span<const uint8_t> addr);
SocketAddress str_to_socket_address(std::string_view address);

Error<NetUtilsError> bind_socket_to_if(int fd, int family, uint32_t if_index);
Error<NetUtilsError> bind_socket_to_if(int fd, int family, const char* if_name);

std::optional<SocketAddress> get_peer_address(int fd);
std::optional<SocketAddress> get_local_address(int fd);

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
// Reads the "nameserver" lines of the resolver configuration, in order, duplicates kept.
// A missing file gives empty lists; a file that exists but cannot be read fails.
Result<SystemDnsServers, RetrieveSystemDnsError> retrieve_system_dns_servers(const char* resolv_conf_path);
Result<SystemDnsServers, RetrieveSystemDnsError> retrieve_system_dns_servers();
// The same reading of resolver configuration text that is already in memory.
SystemDnsServers parse_system_dns_servers(std::string_view resolv_conf_text);

bool is_eagain(int error);

// Names of tunnel interfaces, never a physical path: those beginning with "utun" or "ipsec",
// and the tunnel client's own device when its name is given.
bool is_tunnel_interface_name(std::string_view name, std::string_view own_tunnel = {});

}  // namespace utils

std::vector<uint32_t> collect_usable_interface_indices();
// Indices of the interfaces that are up and whose names utils::is_tunnel_interface_name accepts,
// loopback left out, in the system's enumeration order.
std::vector<uint32_t> collect_tunnel_interface_indices(std::string_view own_tunnel = {});

}  // namespace hc

template <>
struct fmt::formatter<hc::SystemDnsServer> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const hc::SystemDnsServer& server, FormatContext& ctx) const {
        std::string text =
            fmt::format("address={}, resolved_host={}", server.address,
                        server.resolved_host.has_value() ? server.resolved_host->host_str() : std::string{"<none>"});
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<hc::SystemDnsServers> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const hc::SystemDnsServers& servers, fmt::format_context& ctx) const;
};
