// IP addresses and prefixes with canonical printing (IPv4 dotted quad,
// IPv6 in RFC 5952 form, IPv4-mapped IPv6 as ::ffff:a.b.c.d).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace common {

class IpAddress {
public:
    IpAddress() = default;  // invalid
    static IpAddress v4(uint32_t hostOrder);
    static IpAddress v6(const std::array<uint8_t, 16>& bytes, std::string zone = {});
    // Accepts a.b.c.d (no leading zeros, no shortened forms) and IPv6 text
    // with an optional %zone. No brackets, no port.
    static std::optional<IpAddress> parse(std::string_view text);
    static std::optional<IpAddress> fromSockaddr(const sockaddr* sa);

    bool valid() const { return family_ != 0; }
    bool is4() const { return family_ == 4; }
    bool is6() const { return family_ == 6; }
    bool is4in6() const;      // ::ffff:a.b.c.d
    IpAddress unmap() const;  // 4in6 -> IPv4, others unchanged
    int bits() const { return family_ == 4 ? 32 : 128; }
    // The 16-byte form; an IPv4 address reads as its mapped form ::ffff:a.b.c.d.
    const std::array<uint8_t, 16>& bytes16() const { return b_; }
    uint32_t v4HostOrder() const;
    const std::string& zone() const { return zone_; }

    bool isLoopback() const;
    bool isPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7
    bool isLinkLocalUnicast() const;  // 169.254/16, fe80::/10
    bool isUnspecified() const;
    bool isMulticast() const;

    std::string toString() const;
    // Fills a sockaddr_in/sockaddr_in6 with the given port; returns its length.
    unsigned toSockaddr(uint16_t port, sockaddr_storage* out) const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

private:
    int family_ = 0;
    std::array<uint8_t, 16> b_{};
    std::string zone_;
};

class IpPrefix {
public:
    IpPrefix() = default;
    IpPrefix(IpAddress addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
    // "addr/bits"; bits within the family's range; the address is kept as written.
    static std::optional<IpPrefix> parse(std::string_view text);
    const IpAddress& addr() const { return addr_; }
    int bits() const { return bits_; }
    bool valid() const { return addr_.valid() && bits_ >= 0; }
    IpPrefix masked() const;                  // host bits cleared
    bool contains(const IpAddress& a) const;  // same family only
    std::string toString() const;             // canonical address + "/" + bits
    friend bool operator==(const IpPrefix&, const IpPrefix&) = default;

private:
    IpAddress addr_;
    int bits_ = -1;
};

// "host:port", "[v6]:port"; the port is decimal 0-65535. Returns host without brackets.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace common
