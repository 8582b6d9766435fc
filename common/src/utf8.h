// Internal UTF-8 decoding shared by the JSON writer and the text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common::detail {

// Decodes one code point at s[i]. On success returns the code point and sets
// len to the sequence length. On an invalid sequence returns -1 and sets len
// to the length of the maximal invalid subpart (at least 1), so that each
// such subpart is replaced by exactly one U+FFFD.
inline int32_t decodeUtf8(std::string_view s, size_t i, size_t& len) {
    const auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    const unsigned b0 = at(i);
    if (b0 < 0x80) {
        len = 1;
        return static_cast<int32_t>(b0);
    }
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    int32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = static_cast<int32_t>(b0 & 0x1F);
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = static_cast<int32_t>(b0 & 0x0F);
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = static_cast<int32_t>(b0 & 0x07);
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        len = 1;
        return -1;
    }
    for (size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            len = k;
            return -1;
        }
        const unsigned b = at(i + k);
        const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            len = k;
            return -1;
        }
        cp = (cp << 6) | static_cast<int32_t>(b & 0x3F);
    }
    len = need;
    return cp;
}

inline void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace common::detail
