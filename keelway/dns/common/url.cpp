#include "keelway/dns/common/url.h"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <vector>

namespace hc::dns {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns -1 for anything that isn't a hexadecimal digit. The IPv4 parser uses it for every radix
// and compares the result with the radix itself.
int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    c = to_lower(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// "%XY" becomes the byte 0xXY; a "%" not followed by two hexadecimal digits stays.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" at the end is copied as it stands, while
        // "%41" gives 4 * 16 + 1 = 65, the letter "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Adds "%" to the forbidden set because domains are checked after decoding. Hosts of other schemes
// keep their escapes, so the smaller set lets "%" through.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// One part of an IPv4 literal: decimal, octal with a leading "0" or hexadecimal after "0x".
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    // "0x1F" is read as 31. A bare "0x" leaves no digits and yields 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // "010" is read as 8 and "08" is refused, as 8 isn't an octal digit. A single "0" stays
        // decimal.
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) {
            return std::nullopt;
        }
        value = value * radix + static_cast<unsigned>(digit);
        // Holding the value one above the 32-bit range keeps a long row of digits from wrapping
        // around 64 bits into a small, seemingly valid number.
        if (value > 0xffffffffULL) {
            value = 0x100000000ULL;  // too large whatever follows
        }
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // One trailing dot is tolerated: "1.2.3.4." has four parts. The result always holds at least
    // one part, so callers may use back() without a check.
    if (parts.size() > 1 && parts.back().empty()) {
        parts.pop_back();
    }
    return parts;
}

bool ends_in_a_number(std::string_view host) {
    std::string_view last = split_dots(host).back();
    // Digits alone are enough, even when they aren't a valid number: "example.09" counts as ending
    // in a number, then fails in parse_ipv4 instead of passing as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// An IPv4 literal in any of its forms, printed dotted; nothing when it is not one.
std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        std::optional<uint64_t> n = parse_ipv4_number(part);
        if (!n) {
            return std::nullopt;
        }
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The last part fills all bytes the earlier ones leave open. Four parts give 1 << 8 = 256, two
    // give 1 << 24, and one gives 1 << 32, the whole address.
    uint64_t last_limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) {
        return std::nullopt;
    }
    uint64_t address = numbers.back();
    // For "127.1" the sum is 1 + (127 << 24), printed as 127.0.0.1.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::optional<std::string> parse_host(std::string_view host, bool special) {
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') {
            return std::nullopt;
        }
        std::string inner{host.substr(1, host.size() - 2)};
        std::array<unsigned char, 16> bytes{};
        // The conversion only validates; the bytes are dropped, and the literal is returned with
        // its brackets and original spelling.
        if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) {
            return std::nullopt;
        }
        return std::string{host};
    }
    for (char c : host) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::nullopt;  // no IDNA mapping
        }
    }
    if (!special) {
        std::string out;
        for (char c : host) {
            auto u = static_cast<unsigned char>(c);
            if (is_forbidden_host_char(u)) {
                return std::nullopt;
            }
            // Remaining control characters are escaped instead of refused, so byte 0x01 becomes
            // "%01".
            if (u < 0x20 || u == 0x7f) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                out += '%';
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            } else {
                out += c;
            }
        }
        return out;
    }
    // Decoding comes before the checks, so "%2F" is seen as "/" and refused. It happens once:
    // "%2541" becomes "%41", whose "%" is forbidden too.
    std::string domain = percent_decode(host);
    if (domain.empty()) {
        return std::nullopt;
    }
    for (char& c : domain) {
        auto u = static_cast<unsigned char>(c);
        // The earlier test saw only raw bytes; this one also catches bytes from 0x80 up that came
        // out of escapes.
        if (u >= 0x80 || is_forbidden_domain_char(u)) {
            return std::nullopt;
        }
        c = to_lower(c);
    }
    if (ends_in_a_number(domain)) {
        return parse_ipv4(domain);
    }
    return domain;
}

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces are cut, tabs and newlines dropped.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            text += c;
        }
    }

    Url url;
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) {
        return std::nullopt;
    }
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        url.scheme += to_lower(c);
    }
    const bool special = url.scheme == "https";
    std::string rest = text.substr(colon + 1);
    // Must come before the tests for "//" and for the end of the authority, so that backslashes
    // count as slashes there.
    if (special) {
        for (char& c : rest) {
            if (c == '\\') {
                c = '/';
            }
        }
    }
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') {
        return std::nullopt;
    }
    rest.erase(0, 2);

    size_t authority_end = rest.find_first_of("/?#");
    // These views point into rest, which therefore must not change from here on.
    std::string_view authority = std::string_view{rest}.substr(0, authority_end);
    std::string_view tail =
        authority_end == std::string::npos ? std::string_view{} : std::string_view{rest}.substr(authority_end);

    // The last "@" ends the user info, so an unescaped "@" may stand in a password. The first ":"
    // splits it: "u:p:q" gives user "u" and password "p:q".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        size_t split = userinfo.find(':');
        url.username = percent_decode(userinfo.substr(0, split));
        if (split != std::string_view::npos) {
            url.password = percent_decode(userinfo.substr(split + 1));
        }
        authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    bool has_port_colon = false;
    size_t port_colon = std::string_view::npos;
    // The colons inside an IPv6 literal aren't port separators, so the search starts behind the
    // bracket. In "[::1]:853" the bracket closes at index 4 and the port colon is at 5.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return std::nullopt;
            }
            port_colon = close + 1;
        }
    } else {
        port_colon = authority.find(':');
    }
    if (port_colon != std::string_view::npos) {
        has_port_colon = true;
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    // A port needs a host under any scheme, whereas a fully empty authority is accepted for
    // schemes other than "https".
    if (has_port_colon && host.empty()) {
        return std::nullopt;
    }
    if (host.empty()) {
        if (special) {
            return std::nullopt;
        }
    } else {
        std::optional<std::string> parsed = parse_host(host, special);
        if (!parsed) {
            return std::nullopt;
        }
        url.host = std::move(*parsed);
    }
    // A colon with nothing after it is allowed and leaves the port unset.
    if (!port.empty()) {
        uint32_t value = 0;
        for (char c : port) {
            if (!is_digit(c)) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<uint32_t>(c - '0');
            // Checked after each digit, so value can't overflow however long the port is; leading
            // zeros do no harm.
            if (value > 65535) {
                return std::nullopt;
            }
        }
        if (!(special && value == 443)) {
            url.port = static_cast<uint16_t>(value);
        }
    }

    // The fragment is cut before the query because it may contain "?". "/p?a#b?c" gives path "/p",
    // query "a" and fragment "b?c".
    size_t fragment_at = tail.find('#');
    if (fragment_at != std::string_view::npos) {
        url.fragment = std::string{tail.substr(fragment_at + 1)};
        tail = tail.substr(0, fragment_at);
    }
    size_t query_at = tail.find('?');
    if (query_at != std::string_view::npos) {
        url.query = std::string{tail.substr(query_at + 1)};
        tail = tail.substr(0, query_at);
    }
    url.path = std::string{tail};
    if (special && url.path.empty()) {
        url.path = "/";
    }
    return url;
}

}  // namespace hc::dns
