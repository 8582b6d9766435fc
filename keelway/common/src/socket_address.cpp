/*
 * Keeps one IPv4 or IPv6 address with its port in socket address form and converts it from and to
 * text, raw bytes and the system's structures. Text is parsed to bytes, and the byte-span
 * constructor then fills the storage; only a literal with a zone goes through getaddrinfo(). Input
 * that cannot be used leaves the storage untouched, so a failed parse has to be seen from the
 * resulting object. Equality, order and hash all work on the stored bytes, which include the port.
 */
#include "keelway/common/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "keelway/common/net_utils.h"

namespace hc {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr size_t kMaxHostText = 46;  // INET6_ADDRSTRLEN
}  // namespace

SocketAddress::SocketAddress(const sockaddr* addr) {
    if (addr == nullptr) {
        return;
    }
    if (addr->sa_family == AF_INET) {
        std::memcpy(&storage_, addr, sizeof(sockaddr_in));
    } else if (addr->sa_family == AF_INET6) {
        std::memcpy(&storage_, addr, sizeof(sockaddr_in6));
    }
}

SocketAddress::SocketAddress(std::string_view host, uint16_t port) {
    // The length limit leaves room in buf for the NUL that getaddrinfo() needs.
    if (host.size() >= kMaxHostText) {
        return;
    }
    uint8_t bytes[16];
    if (utils::parse_ip_literal(AF_INET, host, std::span(bytes, 4))) {
        *this = SocketAddress(std::span<const uint8_t>(bytes, 4), port);
        return;
    }
    if (utils::parse_ip_literal(AF_INET6, host, bytes)) {
        *this = SocketAddress(std::span<const uint8_t>(bytes), port);
        return;
    }
    char buf[kMaxHostText];
    std::memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    if (host.find_first_of("[]") != std::string_view::npos) {
        return;
    }
    // Literals with a zone ("fe80::1%eth0"); numeric only, never a DNS lookup.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_INET6;
    addrinfo* result = nullptr;
    if (getaddrinfo(buf, nullptr, &hints, &result) != 0 || result == nullptr) {
        return;
    }
    // The family and length are checked before the copy, which reads a whole sockaddr_in6.
    if (result->ai_addr != nullptr && result->ai_addr->sa_family == AF_INET6 &&
        result->ai_addrlen >= sizeof(sockaddr_in6)) {
        std::memcpy(&storage_, result->ai_addr, sizeof(sockaddr_in6));
        // No service was passed to getaddrinfo(), so the port is filled in here; the zone came
        // along in the copied scope id.
        storage_.sin6_port = htons(port);
    }
    freeaddrinfo(result);
}

SocketAddress::SocketAddress(std::string_view host_port) {
    auto split = utils::split_host_port(host_port, false, false);
    if (split.has_error()) {
        return;
    }
    auto [host, port_text] = split.value();
    if (port_text.empty()) {
        *this = SocketAddress(host, 0);
        return;
    }
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            return;
        }
        port = port * 10 + uint32_t(c - '0');
        // Tested after each digit, so the sum cannot overflow however long the text is: it never
        // exceeds 65535 * 10 + 9. For "99999" the value 9999 still passes and 99999 ends the
        // parse.
        if (port > 65535) {
            return;
        }
    }
    *this = SocketAddress(host, uint16_t(port));
}

// The number of bytes alone picks the family, 4 for IPv4 and 16 for IPv6; with another size the
// address stays unset.
SocketAddress::SocketAddress(std::span<const uint8_t> addr, uint16_t port) {
    if (addr.size() == 4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage_);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr, addr.data(), 4);
    } else if (addr.size() == 16) {
        storage_.sin6_family = AF_INET6;
        storage_.sin6_port = htons(port);
        std::memcpy(&storage_.sin6_addr, addr.data(), 16);
    }
}

SocketAddress::SocketAddress(const IpAddress& addr, uint16_t port) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&addr)) {
        *this = SocketAddress(std::span<const uint8_t>(*v4), port);
    } else if (const auto* v6 = std::get_if<Ipv6Address>(&addr)) {
        *this = SocketAddress(std::span<const uint8_t>(*v6), port);
    }
}

bool SocketAddress::is_ipv4_mapped() const {
    return family() == AF_INET6 && std::memcmp(&storage_.sin6_addr, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

bool SocketAddress::is_loopback() const {
    auto bytes = addr_unmapped();
    if (bytes.size() == 4) {
        return bytes[0] == 127;
    }
    if (bytes.size() == 16) {
        return IN6_IS_ADDR_LOOPBACK(&storage_.sin6_addr);
    }
    return false;
}

bool SocketAddress::is_any() const {
    auto bytes = addr_unmapped();
    if (bytes.empty()) {
        return false;
    }
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

uint16_t SocketAddress::port() const {
    return valid() ? ntohs(storage_.sin6_port) : 0;  // sin_port and sin6_port share the offset
}

socklen_t SocketAddress::c_socklen() const {
    switch (family()) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

// The span points into storage_: it must not outlive this object, and it shows later changes to
// it.
std::span<const uint8_t> SocketAddress::addr() const {
    if (family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
        return {reinterpret_cast<const uint8_t*>(&v4->sin_addr), 4};
    }
    if (family() == AF_INET6) {
        return {reinterpret_cast<const uint8_t*>(&storage_.sin6_addr), 16};
    }
    return {};
}

std::span<const uint8_t> SocketAddress::addr_unmapped() const {
    auto bytes = addr();
    if (is_ipv4_mapped()) {
        return bytes.subspan(12);
    }
    return bytes;
}

IpAddress SocketAddress::address() const {
    auto bytes = addr();
    if (bytes.size() == 4) {
        Ipv4Address out;
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    }
    if (bytes.size() == 16) {
        Ipv6Address out;
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    }
    return {};
}

void SocketAddress::set_port(uint16_t port) {
    if (valid()) {
        storage_.sin6_port = htons(port);
    }
}

SocketAddress SocketAddress::socket_family_cast(int to_family) const {
    if (to_family == AF_INET6) {
        if (family() == AF_INET6) {
            return *this;
        }
        if (family() == AF_INET) {
            uint8_t bytes[16];
            std::memcpy(bytes, kMappedPrefix, 12);
            std::memcpy(bytes + 12, addr().data(), 4);
            return SocketAddress(std::span<const uint8_t>(bytes, 16), port());
        }
    } else if (to_family == AF_INET) {
        if (family() == AF_INET) {
            return *this;
        }
        if (is_ipv4_mapped()) {
            return SocketAddress(addr_unmapped(), port());
        }
    }
    return {};
}

std::string SocketAddress::host_str(bool ipv6_brackets) const {
    if (!valid()) {
        return {};
    }
    char host[NI_MAXHOST];
    bool done = false;
    // inet_ntop() knows no zones, so an address with a scope id is left to getnameinfo(), which
    // adds it, as in fe80::1%eth0. The family is tested first because the scope field has no
    // meaning for IPv4.
    if (family() == AF_INET || storage_.sin6_scope_id == 0) {
        // Same text as the numeric name service gives, without its per-call overhead.
        done = inet_ntop(family(), addr().data(), host, sizeof(host)) != nullptr;
    }
    if (!done && getnameinfo(c_sockaddr(), c_socklen(), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    if (ipv6_brackets && is_ipv6()) {
        return fmt::format("[{}]", host);
    }
    return host;
}

std::string SocketAddress::str() const {
    return fmt::format("{}:{}", host_str(true), port());
}

// Equal lengths mean the same family here. The comparison covers the whole structure, so the port
// and, for IPv6, the scope id must agree too; two unset addresses have length 0 and are equal.
bool SocketAddress::operator==(const SocketAddress& other) const {
    socklen_t len = c_socklen();
    return len == other.c_socklen() && std::memcmp(&storage_, &other.storage_, len) == 0;
}

// An order for sorted containers, not a numeric one: bytes are compared as they are stored, with
// the family and port ahead of the address. An unset address comes before a set one.
bool SocketAddress::operator<(const SocketAddress& other) const {
    socklen_t len = c_socklen();
    socklen_t other_len = other.c_socklen();
    if (len == 0 || other_len == 0) {
        return len == 0 && other_len != 0;
    }
    int cmp = std::memcmp(&storage_, &other.storage_, std::min(len, other_len));
    return cmp < 0 || (cmp == 0 && len < other_len);
}

// Covers the same bytes as operator==, so equal addresses have equal hashes.
size_t SocketAddress::hash() const {
    return std::hash<std::string_view>{}(std::string_view{reinterpret_cast<const char*>(&storage_), c_socklen()});
}

// The pointer must give 16 readable bytes for IPv6 and 4 for IPv4; memcpy() lets it be unaligned.
// Another family gives 0.
uint64_t ip_address_hash(int family, const uint8_t* addr16) {
    if (family == AF_INET6) {
        uint64_t w0, w1;
        std::memcpy(&w0, addr16, 8);
        std::memcpy(&w1, addr16 + 8, 8);
        return hash_combine(w0, w1);
    }
    if (family == AF_INET) {
        uint32_t v;
        std::memcpy(&v, addr16, 4);
        return v;
    }
    return 0;
}

namespace utils {
bool parse_ip_literal(int family, std::string_view text, std::span<uint8_t> out) {
    if (text.size() >= kMaxHostText || text.find('\0') != std::string_view::npos) {
        return false;
    }
    // inet_pton() is not told the size of its target and writes 4 or 16 bytes by family, so the
    // span must fit exactly.
    if ((family == AF_INET && out.size() != 4) || (family == AF_INET6 && out.size() != 16)) {
        return false;
    }
    char buf[kMaxHostText];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return inet_pton(family, buf, out.data()) == 1;
}

bool is_valid_ip4(std::string_view text) {
    return SocketAddress(text, 0).family() == AF_INET;
}
// Also true for a literal with a zone the system knows, because the constructor falls back to
// getaddrinfo() for it.
bool is_valid_ip6(std::string_view text) {
    return SocketAddress(text, 0).family() == AF_INET6;
}
}  // namespace utils

}  // namespace hc
