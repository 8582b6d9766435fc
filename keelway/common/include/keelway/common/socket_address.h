// An IPv4 or IPv6 endpoint stored as the system's own socket address structure.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace hc {

using Ipv4Address = std::array<uint8_t, 4>;
using Ipv6Address = std::array<uint8_t, 16>;
// none (index 0), IPv4 (index 1), IPv6 (index 2)
using IpAddress = std::variant<std::monostate, Ipv4Address, Ipv6Address>;

class SocketAddress {
public:
    SocketAddress() = default;
    explicit SocketAddress(const sockaddr* addr);
    SocketAddress(std::string_view host, uint16_t port);
    // "host:port", a bare host, or "[v6]:port"
    explicit SocketAddress(std::string_view host_port);
    explicit SocketAddress(const char* host_port) : SocketAddress(std::string_view{host_port}) {}
    SocketAddress(std::span<const uint8_t> addr, uint16_t port);
    SocketAddress(const IpAddress& addr, uint16_t port);

    bool valid() const { return family() == AF_INET || family() == AF_INET6; }
    int family() const { return storage_.sin6_family; }
    bool is_ipv6() const { return family() == AF_INET6; }
    bool is_ipv4() const { return family() == AF_INET || is_ipv4_mapped(); }
    bool is_ipv4_mapped() const;
    bool is_loopback() const;
    bool is_any() const;
    uint16_t port() const;
    socklen_t c_socklen() const;
    const sockaddr* c_sockaddr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    std::span<const uint8_t> addr() const;
    std::span<const uint8_t> addr_unmapped() const;
    IpAddress address() const;

    void set_port(uint16_t port);
    // To AF_INET6: IPv4 becomes IPv4-mapped; to AF_INET: mapped becomes plain IPv4. Otherwise empty.
    SocketAddress socket_family_cast(int family) const;
    SocketAddress to_ipv4_unmapped() const { return socket_family_cast(AF_INET); }
    SocketAddress to_ipv4_mapped() const { return socket_family_cast(AF_INET6); }

    std::string host_str(bool ipv6_brackets = false) const;
    std::string str() const;

    // Equal when both hold the same number of bytes and the bytes agree.
    bool operator==(const SocketAddress& other) const;
    bool operator!=(const SocketAddress& other) const { return !(*this == other); }
    // Byte order of the stored structures (IPv4 before IPv6, then port, then address);
    // an empty address sorts first.
    bool operator<(const SocketAddress& other) const;

    size_t hash() const;

private:
    sockaddr_in6 storage_{};
};

// The form in which endpoint resolution hands out addresses: the address itself, which
// already holds the system's socket address storage (c_sockaddr, c_socklen).
using SocketAddressStorage = SocketAddress;

// value + seed * 31 + 16337 in wrapping 64-bit arithmetic
constexpr uint64_t hash_combine(uint64_t seed, uint64_t value) {
    return value + seed * 31 + 16337;
}

// Hash of 16 raw address bytes by family (only the first 4 are read for AF_INET); 0 for other families.
uint64_t ip_address_hash(int family, const uint8_t* addr16);

namespace utils {
// The system's numeric conversion of one family's address text (AF_INET: 4 bytes, AF_INET6: 16) into
// `out`, which must be that long. Texts of 46 characters or more, with a NUL or with a "%" zone never parse.
bool parse_ip_literal(int family, std::string_view text, std::span<uint8_t> out);
bool is_valid_ip4(std::string_view text);
bool is_valid_ip6(std::string_view text);
}  // namespace utils

}  // namespace hc

template <>
struct std::hash<hc::SocketAddress> {
    size_t operator()(const hc::SocketAddress& addr) const { return addr.hash(); }
};

template <>
struct fmt::formatter<hc::SocketAddress> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const hc::SocketAddress& addr, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(addr.str(), ctx);
    }
};
