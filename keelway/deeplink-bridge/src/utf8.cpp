/*
 * Finds the first place where a byte string stops being valid UTF-8 and words that fault for
 * messages. The scan moves from one lead byte to the next, and a fault carries the index of the
 * sequence's first byte. Its length is absent when the text ends inside a sequence that was valid
 * so far. A NUL byte counts as valid here and has its own message.
 */
#include "keelway/deeplink-bridge/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace hc {

namespace {

bool continuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t width = 0;
        // Only the second byte has a range that depends on the lead byte; later ones need just the
        // continuation pattern.
        uint8_t second_low = 0x80;
        uint8_t second_high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) {
                second_low = 0xA0;  // shorter forms are overlong
            } else if (b == 0xED) {
                second_high = 0x9F;  // U+D800..U+DFFF are surrogates
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) {
                second_low = 0x90;  // overlong
            } else if (b == 0xF4) {
                second_high = 0x8F;  // above U+10FFFF
            }
        } else {
            return Utf8Fault{i, 1};  // a continuation byte, C0, C1 or F5..FF as a first byte
        }
        // Bytes of the sequence that are valid so far; the fault covers them.
        for (size_t k = 1; k < width; ++k) {
            if (i + k >= n) {
                return Utf8Fault{i, std::nullopt};
            }
            uint8_t c = p[i + k];
            bool ok = k == 1 ? (c >= second_low && c <= second_high) : continuation(c);
            if (!ok) {
                // k equals the number of bytes accepted before the bad one: E2 82 28 fails at k =
                // 2, so the fault covers two bytes.
                return Utf8Fault{i, k};
            }
        }
        i += width;
    }
    return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
    if (!fault.length.has_value()) {
        return fmt::format("incomplete UTF-8 byte sequence from index {}", fault.index);
    }
    return fmt::format("invalid UTF-8 sequence of {} bytes from index {}", *fault.length, fault.index);
}

std::string describe_nul_position(size_t position) {
    return fmt::format("NUL byte at position {}", position);
}

}  // namespace hc
