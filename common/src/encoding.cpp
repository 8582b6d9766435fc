/*
 * Converts between raw bytes and their text forms (hex, base64, percent-encoding), hashes and
 * draws random bytes through libsodium, and counts, cuts, folds and trims text. Nothing is kept
 * between calls except the result of the one-time libsodium setup, which the random functions
 * check before drawing. Ids are built in a chain: SHA-256, a shortened lower-case hex digest, then
 * a prefix in front. The decoders return an empty optional for malformed input instead of a
 * partial result. Where text is read as UTF-8, a negative result of detail::decodeUtf8 marks
 * invalid bytes.
 */
#include "common/encoding.h"

#include <sodium.h>

#include <stdexcept>

#include "utf8.h"

namespace common {

namespace {

// The static local runs the setup once; later calls only look at the stored result, so after a
// failed setup each further call throws again.
void ensureSodium() {
    // sodium_init is safe to call from several threads and more than once.
    static const int rc = sodium_init();
    // sodium_init returns 1 when the library was already set up, so only a negative result is a
    // failure.
    if (rc < 0) throw std::runtime_error("random source unavailable");
}

constexpr char kHexLower[] = "0123456789abcdef";

// A character's position is its 6-bit value. base64Value computes the reverse by arithmetic, so
// the two must change together.
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrlVariant(Base64 v) {
    return v == Base64::Url || v == Base64::RawUrl;
}
bool isPadded(Base64 v) {
    return v == Base64::Std || v == Base64::Url;
}

// The variants differ only in values 62 and 63, and a character of the other alphabet gives -1. So
// does '=', which is how misplaced padding gets refused.
int base64Value(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The default branch covers the run U+2000 to U+200A. The zero-width space U+200B is not counted
// as a space.
bool isUnicodeSpace(int32_t cp) {
    switch (cp) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view data) {
    std::array<uint8_t, 32> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return out;
}

std::string hexLower(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: with a signed char, a byte such as 0xAF would shift to a negative
    // index instead of giving "af".
    for (unsigned char c : bytes) {
        out += kHexLower[c >> 4];
        out += kHexLower[c & 0xF];
    }
    return out;
}

// Keeps the first 10 of the 32 hash bytes, which makes 20 hex digits or 80 bits.
std::string digest20(std::string_view data) {
    const auto d = sha256(data);
    return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), 10));
}

std::string makeId(std::string_view prefix, std::string_view data) {
    std::string id(prefix);
    id += digest20(data);
    return id;
}

// Accepts 1 to 40 characters, the first a letter or digit, so an id cannot begin with '-' or '_'.
// The explicit ASCII ranges keep the answer independent of the locale.
bool validProfileId(std::string_view id) {
    if (id.empty() || id.size() > 40) return false;
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(id[0])) return false;
    for (char c : id.substr(1)) {
        if (!alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

// The setup check runs even for n == 0, so a failed setup throws whatever the length.
std::string randomBytes(size_t n) {
    ensureSodium();
    std::string out(n, '\0');
    if (n) randombytes_buf(out.data(), n);
    return out;
}

// n counts random bytes, so the text is 2 * n characters long.
std::string randomHex(size_t n) {
    return hexLower(randomBytes(n));
}

std::string base64Encode(std::string_view bytes, Base64 variant) {
    const std::string_view alphabet = isUrlVariant(variant) ? kUrlAlphabet : kStdAlphabet;
    const bool pad = isPadded(variant);
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. Unpadded variants
    // use a little less.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Without the cast to unsigned, a byte from 0x80 up could be sign-extended and spill into the
    // bits of its neighbours.
    const auto b = [&](size_t k) -> uint32_t { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The single byte 0xFF becomes 0xFF0000, whose top two 6-bit groups are 63 and 48, so the
        // standard alphabet gives "/w" and then "==" if padded.
        const uint32_t v = b(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const uint32_t v = b(i) << 16 | b(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64 variant) {
    const bool url = isUrlVariant(variant);
    if (isPadded(variant)) {
        if (text.size() % 4 != 0) return std::nullopt;
        size_t padding = 0;
        // At most two '=' are removed. A third one stays in the text and fails later in
        // base64Value.
        while (padding < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++padding;
        }
        // "xx==" and "xxx=" are the only padded endings.
        if ((padding == 2 && text.size() % 4 != 2) || (padding == 1 && text.size() % 4 != 3)) return std::nullopt;
    }
    // A single leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64Value(c, url);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // acc is never cleared; only its low bits count and older ones shift out at the top. For
        // "/w" the values 63 and 48 make 0xFF0 with 12 bits, so byte 0xFF is written and four zero
        // bits remain. "/x" would leave a 1 there and is refused.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits of a short final group must be zero, so every text has
    // exactly one decoding and one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<std::string> base64DecodeAny(std::string_view text) {
    for (Base64 v : {Base64::Std, Base64::Url, Base64::RawStd, Base64::RawUrl}) {
        // This tests the optional, not the string, so empty text counts as decoded. Where several
        // variants accept a text they give the same bytes, so the order does not change the
        // result.
        if (auto r = base64Decode(text, v)) return r;
    }
    return std::nullopt;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both hex digits must be present: "%4" at the end of the input is refused, while
            // "%41" passes and gives 'A'.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// A space becomes "%20" and '+' becomes "%2B", so percentDecode restores the input with either
// value of plusIsSpace.
std::string percentEncode(std::string_view s) {
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHexUpper[c >> 4];
            out += kHexUpper[c & 0xF];
        }
    }
    return out;
}

size_t codePoints(std::string_view s) {
    size_t count = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t len = 0;
        // An invalid subpart counts one per byte.
        i += detail::decodeUtf8(s, i, len) < 0 ? 1 : len;
        ++count;
    }
    return count;
}

// Takes the same steps as codePoints, so the cut never falls inside a valid character. Text with n
// or fewer code points comes back whole.
std::string truncateCodePoints(std::string_view s, size_t n) {
    size_t i = 0;
    size_t count = 0;
    while (i < s.size() && count < n) {
        size_t len = 0;
        i += detail::decodeUtf8(s, i, len) < 0 ? 1 : len;
        ++count;
    }
    return std::string(s.substr(0, i));
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The result is a view into the caller's buffer and lives only as long as that does. Invalid UTF-8
// at either end stops the trimming there.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        size_t len = 0;
        const int32_t cp = detail::decodeUtf8(s, 0, len);
        if (cp < 0 || !isUnicodeSpace(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Find the start of the last code point (at most 3 continuation bytes back).
        size_t start = s.size() - 1;
        for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
        size_t len = 0;
        const int32_t cp = detail::decodeUtf8(s, start, len);
        // The decoded character must end exactly at the end of the text. For "a", a space and a
        // stray 0x80, start lands on the space with len 1, and removing one byte would cut the
        // stray byte instead.
        if (cp < 0 || start + len != s.size() || !isUnicodeSpace(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace common
