/*
 * Parses, classifies and prints IP addresses and prefixes, converts addresses to and from socket
 * structures, and splits and joins host:port text. An address is 16 bytes plus a family; IPv4 is
 * stored in its IPv6-mapped form, so its octets are bytes 12 to 15 and its prefix bits start at
 * bit 96. The family alone tells an IPv4 address from a mapped IPv6 one with the same bytes. Most
 * range tests unwrap mapped addresses first, while prefix matching keeps the families apart.
 * Parsers refuse malformed text as a whole and return nothing partial.
 */
#include "common/ip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace common {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The -1 for characters such as ':' and '.' is what ends a field in parseV6.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// a.b.c.d: four decimal fields of 0-255, no leading zeros, nothing else.
std::optional<uint32_t> parseV4(std::string_view s) {
    uint32_t result = 0;
    int fields = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        uint32_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // A fourth digit is refused before it is added, so v stays at 999 or less and cannot
            // overflow.
            if (i - start == 3) return std::nullopt;
            v = v * 10 + static_cast<uint32_t>(s[i] - '0');
            ++i;
        }
        const size_t len = i - start;
        // An empty field, as in "1..2.3", has len 0. A lone "0" passes, but "01" does not.
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        result = result << 8 | v;
        if (++fields == 4) break;
        if (i >= s.size() || s[i] != '.') return std::nullopt;
        ++i;
    }
    // Refuses whatever follows the fourth field, such as a fifth field or a port.
    if (i != s.size()) return std::nullopt;
    return result;
}

std::optional<IpAddress> parseV6(std::string_view s) {
    std::string zone;
    // The zone starts after the first '%', so it may itself hold further '%' characters. A '%'
    // with nothing after it is refused.
    if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
        zone = std::string(s.substr(pct + 1));
        s = s.substr(0, pct);
        if (zone.empty()) return std::nullopt;
    }
    std::array<uint8_t, 16> ip{};
    // Byte index at which "::" stood, or -1 if there was none yet. The fields after it are first
    // written straight behind the earlier ones and moved to the end afterwards.
    int ellipsis = -1;
    // A leading "::" is taken here because the loop expects each round to begin with a field. A
    // single leading ':' therefore fails in the loop.
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        if (s.empty()) return IpAddress::v6(ip, zone);
    }
    int i = 0;
    while (i < 16) {
        size_t off = 0;
        uint32_t acc = 0;
        for (; off < s.size(); ++off) {
            const int h = hexValue(s[off]);
            if (h < 0) break;
            if (off == 4) return std::nullopt;  // at most 4 hex digits per field
            acc = acc << 4 | static_cast<uint32_t>(h);
        }
        // No hex digit where a field must begin, as with the third colon of "1:::2".
        if (off == 0) return std::nullopt;
        if (off < s.size() && s[off] == '.') {
            // An embedded IPv4 address takes the last 32 bits.
            if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
            // s still begins at the start of this field, so parseV4 reads the digits again as
            // decimal and the hex value in acc is dropped.
            const auto v4 = parseV4(s);
            if (!v4) return std::nullopt;
            ip[i] = static_cast<uint8_t>(*v4 >> 24);
            ip[i + 1] = static_cast<uint8_t>(*v4 >> 16);
            ip[i + 2] = static_cast<uint8_t>(*v4 >> 8);
            ip[i + 3] = static_cast<uint8_t>(*v4);
            i += 4;
            s = {};
            break;
        }
        ip[i] = static_cast<uint8_t>(acc >> 8);
        ip[i + 1] = static_cast<uint8_t>(acc);
        i += 2;
        s.remove_prefix(off);
        if (s.empty()) break;
        // After a field only ':' may follow, and not as the last character: "1:" is refused, while
        // "1::" goes on to the check below.
        if (s[0] != ':' || s.size() == 1) return std::nullopt;
        s.remove_prefix(1);
        if (s[0] == ':') {
            if (ellipsis >= 0) return std::nullopt;  // a second "::"
            ellipsis = i;
            s.remove_prefix(1);
            if (s.empty()) break;
        }
    }
    // Text left after 16 bytes means too many fields.
    if (!s.empty()) return std::nullopt;
    if (i < 16) {
        if (ellipsis < 0) return std::nullopt;
        const int n = 16 - i;
        // For "1::2", i is 4 and ellipsis is 2, so n is 12: bytes 2 and 3 move to 14 and 15, then
        // bytes 2 to 13 are zeroed. Copying from the high end keeps overlapping bytes from being
        // overwritten before they are read.
        for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
        for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
    } else if (ellipsis >= 0) {
        return std::nullopt;  // "::" must stand for at least one zero field
    }
    return IpAddress::v6(ip, zone);
}

std::string v4String(uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) out += '.';
        out += std::to_string((v >> shift) & 0xff);
    }
    return out;
}

// Compares bits starting from offset, the highest bit of a byte first: bit 97 is mask 0x40 of byte
// 12. With bits == 0 everything matches.
bool prefixMatch(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int offset, int bits) {
    for (int k = 0; k < bits; ++k) {
        const int bit = offset + k;
        const int mask = 0x80 >> (bit % 8);
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

IpAddress IpAddress::v4(uint32_t hostOrder) {
    IpAddress a;
    a.family_ = 4;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.b_.begin());
    a.b_[12] = static_cast<uint8_t>(hostOrder >> 24);
    a.b_[13] = static_cast<uint8_t>(hostOrder >> 16);
    a.b_[14] = static_cast<uint8_t>(hostOrder >> 8);
    a.b_[15] = static_cast<uint8_t>(hostOrder);
    return a;
}

// Mapped bytes are not converted: the address stays family 6 until unmap is called.
IpAddress IpAddress::v6(const std::array<uint8_t, 16>& bytes, std::string zone) {
    IpAddress a;
    a.family_ = 6;
    a.b_ = bytes;
    a.zone_ = std::move(zone);
    return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    for (char c : text) {
        if (c == '.') {
            const auto v = parseV4(text);
            if (!v) return std::nullopt;
            return v4(*v);
        }
        if (c == ':') return parseV6(text);
        if (c == '%') return std::nullopt;  // a zone without an address
    }
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::fromSockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copying avoids reading through a pointer of the wrong type or alignment. No length is
        // passed in, so the caller must supply the full structure of the stated family.
        std::memcpy(&in, sa, sizeof in);
        return v4(ntohl(in.sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &in6.sin6_addr, 16);
        std::string zone;
        if (in6.sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            // The interface name is preferred; an index without a name is kept as decimal text.
            // toSockaddr accepts both forms.
            zone = if_indextoname(in6.sin6_scope_id, name) ? std::string(name) : std::to_string(in6.sin6_scope_id);
        }
        return v6(b, std::move(zone));
    }
    return std::nullopt;
}

bool IpAddress::is4in6() const {
    return family_ == 6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

// A zone on a mapped address is dropped, since v4 sets none. Other addresses are returned
// unchanged.
IpAddress IpAddress::unmap() const {
    return is4in6() ? v4(v4HostOrder()) : *this;
}

// Reads bytes 12 to 15 whatever the family, so the result means something only for IPv4 and mapped
// addresses.
uint32_t IpAddress::v4HostOrder() const {
    return static_cast<uint32_t>(b_[12]) << 24 | static_cast<uint32_t>(b_[13]) << 16 |
           static_cast<uint32_t>(b_[14]) << 8 | b_[15];
}

bool IpAddress::isLoopback() const {
    const IpAddress a = unmap();
    if (a.is4()) return a.b_[12] == 127;
    if (a.is6()) {
        for (int i = 0; i < 15; ++i) {
            if (a.b_[i] != 0) return false;
        }
        return a.b_[15] == 1;
    }
    return false;
}

bool IpAddress::isPrivate() const {
    const IpAddress a = unmap();
    if (a.is4()) {
        return a.b_[12] == 10 || (a.b_[12] == 172 && (a.b_[13] & 0xf0) == 16) || (a.b_[12] == 192 && a.b_[13] == 168);
    }
    // Dropping the lowest bit makes both 0xfc and 0xfd match, which is fc00::/7.
    return a.is6() && (a.b_[0] & 0xfe) == 0xfc;
}

bool IpAddress::isLinkLocalUnicast() const {
    const IpAddress a = unmap();
    if (a.is4()) return a.b_[12] == 169 && a.b_[13] == 254;
    // The top two bits of the second byte must be 10, so it ranges from 0x80 to 0xbf: fe80::/10.
    return a.is6() && a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
}

bool IpAddress::isUnspecified() const {
    if (is4()) return v4HostOrder() == 0;
    if (is6()) {
        for (uint8_t b : b_) {
            if (b != 0) return false;
        }
        return true;
    }
    return false;
}

bool IpAddress::isMulticast() const {
    const IpAddress a = unmap();
    if (a.is4()) return (a.b_[12] & 0xf0) == 0xe0;
    return a.is6() && a.b_[0] == 0xff;
}

std::string IpAddress::toString() const {
    if (is4()) return v4String(v4HostOrder());
    if (!is6()) return "invalid IP";
    std::string out;
    if (is4in6()) {
        out = "::ffff:" + v4String(v4HostOrder());
    } else {
        const auto group = [&](int i) { return static_cast<unsigned>(b_[2 * i] << 8 | b_[2 * i + 1]); };
        // The longest run of two or more zero groups (the first of equal runs) becomes "::".
        int zeroStart = -1, zeroEnd = -1;
        // In 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 are equally long, so the first stays
        // and the output is "2001:db8::1:0:0:1". A single zero group is printed as 0.
        for (int i = 0; i < 8; ++i) {
            int j = i;
            while (j < 8 && group(j) == 0) ++j;
            if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
                zeroStart = i;
                zeroEnd = j;
            }
        }
        static constexpr char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 8; ++i) {
            if (i == zeroStart) {
                out += "::";
                // Jumps to the group after the run, which is printed in this same round without a
                // further ':'. A run reaching group 8 ends the text with "::".
                i = zeroEnd;
                if (i >= 8) break;
            } else if (i > 0) {
                out += ':';
            }
            const unsigned g = group(i);
            bool started = false;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const unsigned d = (g >> shift) & 0xf;
                // Skips leading zeros, so 0x0db8 prints as "db8", but the last digit is written
                // even when the whole group is zero.
                if (d || started || shift == 0) {
                    out += kHex[d];
                    started = true;
                }
            }
        }
    }
    if (!zone_.empty()) out += "%" + zone_;
    return out;
}

// Returns the size of the structure written. An address of neither family leaves out zeroed and
// returns 0.
unsigned IpAddress::toSockaddr(uint16_t port, sockaddr_storage* out) const {
    std::memset(out, 0, sizeof *out);
    if (is4()) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(v4HostOrder());
        std::memcpy(out, &in, sizeof in);
        return sizeof in;
    }
    if (is6()) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(&in6.sin6_addr, b_.data(), 16);
        if (!zone_.empty()) {
            unsigned idx = if_nametoindex(zone_.c_str());
            if (idx == 0) {
                // A numeric zone names the interface index itself.
                unsigned long v = 0;
                bool digits = true;
                for (char c : zone_) {
                    if (c < '0' || c > '9' || v > 0xffffffffUL / 10) {
                        digits = false;
                        break;
                    }
                    v = v * 10 + static_cast<unsigned>(c - '0');
                }
                // With "fe80::1%3" and no interface named "3", the scope id becomes 3.
                if (digits) idx = static_cast<unsigned>(v);
            }
            in6.sin6_scope_id = idx;
        }
        std::memcpy(out, &in6, sizeof in6);
        return sizeof in6;
    }
    return 0;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto addr = IpAddress::parse(text.substr(0, slash));
    if (!addr || !addr->zone().empty()) return std::nullopt;
    const std::string_view bitsText = text.substr(slash + 1);
    // Limiting the length to three digits keeps the sum small. "0" is valid, but "08" is not.
    if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) return std::nullopt;
    int bits = 0;
    for (char c : bitsText) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    if (bits > addr->bits()) return std::nullopt;
    // Bits beyond the prefix length are kept as written; masked clears them.
    return IpPrefix(*addr, bits);
}

IpPrefix IpPrefix::masked() const {
    if (!valid()) return *this;
    std::array<uint8_t, 16> b = addr_.bytes16();
    const int offset = addr_.is4() ? 96 : 0;
    for (int bit = offset + bits_; bit < 128; ++bit) b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    if (addr_.is4()) {
        // Goes back through v4 because building from the raw bytes would give a mapped IPv6
        // address.
        IpAddress a = IpAddress::v4(static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                                    static_cast<uint32_t>(b[14]) << 8 | b[15]);
        return IpPrefix(a, bits_);
    }
    return IpPrefix(IpAddress::v6(b, addr_.zone()), bits_);
}

bool IpPrefix::contains(const IpAddress& a) const {
    if (!valid() || !a.valid() || a.is4() != addr_.is4() || !a.zone().empty()) return false;
    const int offset = addr_.is4() ? 96 : 0;
    return prefixMatch(addr_.bytes16(), a.bytes16(), offset, bits_);
}

std::string IpPrefix::toString() const {
    if (!valid()) return "invalid Prefix";
    return addr_.toString() + "/" + std::to_string(bits_);
}

// host and port are written only on success. The host may be empty, as in ":80", and is not
// checked to be an address.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
    const size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return false;
    size_t j = 0, k = 0;
    std::string_view h;
    if (!hostport.empty() && hostport[0] == '[') {
        const size_t end = hostport.find(']');
        // The ']' must stand directly before the last colon. In "[::1]" the last colon lies inside
        // the brackets, so the missing port is noticed here.
        if (end == std::string_view::npos || end + 1 != colon) return false;
        h = hostport.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        h = hostport.substr(0, colon);
        // An IPv6 host needs brackets, since "::1:80" would not show where the port begins.
        if (h.find(':') != std::string_view::npos) return false;
    }
    // j and k step over the one valid bracket pair, so a bracket found from there on is an extra
    // one.
    if (hostport.substr(j).find('[') != std::string_view::npos) return false;
    if (hostport.substr(k).find(']') != std::string_view::npos) return false;
    const std::string_view p = hostport.substr(colon + 1);
    // Five digits give at most 99999, so v cannot overflow before the range check.
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    host = std::string(h);
    port = std::string(p);
    return true;
}

// Pass the host without brackets: they are added whenever it holds a colon, so "[::1]" would be
// wrapped twice.
std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += port;
    return out;
}

}  // namespace common
