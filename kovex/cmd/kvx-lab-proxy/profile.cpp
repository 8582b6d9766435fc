/*
 * Reads a key=value profile line by line, checks the values the program uses itself and rewrites
 * the rest as lower-case configuration lines. ReadProfile drives the work: it trims each line,
 * tracks the current section and hands values to DecodeKey, parsePrefix, parseInt or the address
 * parser. The helpers return an error text, or nullopt on success, and the first error from them
 * ends the read. Results gather in a local Profile and reach the caller's object only after the
 * final completeness check, so a failed read exposes no partial settings.
 */
#include "kovex/cmd/kvx-lab-proxy/profile.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

namespace kovex::labproxy {
namespace {

// With the line feed counted, 65535 characters plus the feed pass, while a 65536th character
// before any feed ends the read.
constexpr size_t MaxLine = 65536;  // the line feed included

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string> parsePrefix(std::string_view s, netstack::Addr& out) {
    auto slash = s.find('/');
    std::string q = "\"" + std::string(s) + "\"";
    if (slash == std::string_view::npos) return "invalid prefix " + q + ": no '/'";
    auto a = netstack::Addr::Parse(s.substr(0, slash));
    if (!a || !a->Zone().empty()) return "invalid prefix " + q + ": bad address";
    auto bits = s.substr(slash + 1);
    // At most three characters keep n at 999 or below, so the sum cannot overflow. A leading zero
    // is refused, so "/024" fails while "/0" passes.
    if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0'))
        return "invalid prefix " + q + ": bad bits";
    int n = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return "invalid prefix " + q + ": bad bits";
        n = n * 10 + (c - '0');
    }
    if (n > (a->Is4() ? 32 : 128)) return "invalid prefix " + q + ": prefix length out of range";
    out = *a;
    return std::nullopt;
}

// Accepts an optional sign and decimal digits, then clamps to one million either way so the result
// fits an int. For example "2000000" becomes 1000000, which the range check in ReadProfile then
// rejects.
std::optional<std::string> parseInt(std::string_view s, int& out) {
    std::string_view d = s;
    bool neg = false;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
        neg = d[0] == '-';
        d.remove_prefix(1);
    }
    if (d.empty()) return "invalid MTU \"" + std::string(s) + "\"";
    long long v = 0;
    for (char c : d) {
        if (c < '0' || c > '9') return "invalid MTU \"" + std::string(s) + "\"";
        v = v * 10 + (c - '0');
        // Checked after each digit: v is at most 2^40 before the next multiplication, so it stays
        // far inside long long however many digits follow.
        if (v > (1ll << 40)) return "MTU \"" + std::string(s) + "\" out of range";
    }
    v = neg ? -v : v;
    out = v < -1000000 ? -1000000 : v > 1000000 ? 1000000 : static_cast<int>(v);
    return std::nullopt;
}

}  // namespace

// 32 bytes take eleven base64 groups, hence 44 characters with one '=' at the end. `hex` is
// replaced only once the whole text has decoded.
std::optional<std::string> DecodeKey(std::string_view text, std::string& hex) {
    unsigned char key[32];
    size_t len = 0;
    const char* end = nullptr;
    // Passing `end` makes libsodium stop at the first character it cannot use instead of failing,
    // so the end comparison is what rejects trailing text. The length test catches 44 characters
    // with two '=' signs, which give only 31 bytes.
    if (text.size() != 44 ||
        sodium_base642bin(key, sizeof key, text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != 32 || end != text.data() + text.size())
        return std::string("invalid key length or encoding");
    static const char* digits = "0123456789abcdef";
    hex.clear();
    for (unsigned char b : key) {
        // High half first: byte 0xAF becomes "af".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return std::nullopt;
}

std::optional<std::string> ReadProfile(const std::string& path, Profile& out) {
    out = Profile{};
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) return "open " + path + ": " + std::strerror(errno ? errno : ENOENT);

    // Names match case-sensitively. Values listed here must be 32-byte keys and are converted to
    // hex.
    static const std::map<std::string, std::string> keys = {{"PrivateKey", "private_key"},
                                                            {"PublicKey", "public_key"},
                                                            {"PresharedKey", "preshared_key"},
                                                            {"HeaderProtectionKey", "header_protection_key"}};
    // Values listed here are copied as written, with no check. They cannot contain a line feed,
    // since the reader splits on it, so each stays a single configuration line.
    static const std::map<std::string, std::string> pass = {
        {"Jc", "jc"},
        {"Jmin", "jmin"},
        {"Jmax", "jmax"},
        {"S1", "s1"},
        {"S2", "s2"},
        {"S3", "s3"},
        {"S4", "s4"},
        {"H1", "h1"},
        {"H2", "h2"},
        {"H3", "h3"},
        {"H4", "h4"},
        {"ContentPaddingAddition", "content_padding_addition"},
        {"Endpoint", "endpoint"},
        {"PersistentKeepalive", "persistent_keepalive_interval"},
    };

    Profile p;
    std::vector<std::string> deviceLines, peerLines;
    // Fields ahead of any section header count as device fields.
    bool inPeer = false;
    int addressCount = 0;
    std::optional<std::string> readErr;
    std::string line;
    for (;;) {
        line.clear();
        bool got = false, tooLong = false;
        char c;
        while (in.get(c)) {
            got = true;
            if (c == '\n') break;
            line += c;
            if (line.size() >= MaxLine) {
                tooLong = true;
                break;
            }
        }
        if (tooLong) {
            readErr = "profile line too long";
            break;
        }
        // Nothing was read, so this is the end of the file. A last line without a line feed has
        // set `got` and is still processed.
        if (!got) break;
        std::string_view l = trim(line);
        if (l.empty() || l[0] == '#') continue;
        if (l == "[Interface]") {
            inPeer = false;
            continue;
        }
        if (l == "[Peer]") {
            inPeer = true;
            continue;
        }
        // Only the first '=' separates, so the padding at the end of a base64 key stays in the
        // value.
        auto eq = l.find('=');
        if (eq == std::string_view::npos) return "invalid profile record";
        std::string key(trim(l.substr(0, eq)));
        std::string value(trim(l.substr(eq + 1)));
        // This choice affects only the two tables; the fields below go to a fixed place whichever
        // section they stand in.
        auto& section = inPeer ? peerLines : deviceLines;
        if (auto k = keys.find(key); k != keys.end()) {
            std::string hex;
            if (auto e = DecodeKey(value, hex)) return e;
            section.push_back(k->second + "=" + hex);
        } else if (auto q = pass.find(key); q != pass.end()) {
            section.push_back(q->second + "=" + value);
        } else if (key == "DNS") {
            size_t start = 0;
            for (;;) {
                auto comma = value.find(',', start);
                std::string item(trim(std::string_view(value).substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start)));
                auto a = netstack::Addr::Parse(item);
                if (!a) return "invalid DNS server address \"" + item + "\"";
                p.dns.push_back(*a);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (key == "MTU") {
            if (auto e = parseInt(value, p.mtu)) return e;
        } else if (key == "Address") {
            netstack::Addr a;
            if (auto e = parsePrefix(value, a)) return e;
            p.addresses.push_back(a);
            addressCount++;
        } else if (key == "AllowedIPs") {
            size_t start = 0;
            for (;;) {
                auto comma = value.find(',', start);
                std::string item(trim(std::string_view(value).substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start)));
                // Each listed item gets its own line, unchecked here, and always among the peer
                // lines.
                peerLines.push_back("allowed_ip=" + item);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (key == "RandomTrailers") {
            // Translates on and off to true and false; other values pass through unchanged.
            deviceLines.push_back("random_trailers=" + (value == "on"    ? std::string("true")
                                                        : value == "off" ? std::string("false")
                                                                         : value));
        } else {
            return "unknown profile field";
        }
    }
    // Counts peer lines, not distinct fields: an AllowedIPs list of two items adds two. A repeated
    // Address fails here, a repeated MTU keeps the last value, and a missing MTU keeps the default
    // 1280. This test runs before the over-long line error is returned, so that error appears only
    // if the earlier lines were already complete.
    if (addressCount != 1 || peerLines.size() < 3 || p.dns.empty() || p.mtu < 576 || p.mtu > 1500)
        return "incomplete test profile";
    if (readErr) return readErr;
    // Device lines come first even when the file puts its peer section on top; within each group
    // the file order is kept.
    for (auto& l : deviceLines) p.config += l + "\n";
    for (auto& l : peerLines) p.config += l + "\n";
    out = std::move(p);
    return std::nullopt;
}

}  // namespace kovex::labproxy
