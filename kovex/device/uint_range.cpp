/*
 * Parses decimal numbers and "lo-hi" ranges into the packed UintRange form and draws random values
 * from such a range. The parsers report failure through the returned Error and write their result
 * only on success, so callers can keep an old value simply by ignoring the output.
 */
#include "kovex/device/uint_range.h"

#include <charconv>
#include <string>
#include <vector>

#include "kovex/device/random.h"

namespace kovex::device {

uint32_t UintRange::PickOne() const {
    return FastUniform(lo(), hi());
}

Error ParseUint32(std::string_view text, uint32_t& out) {
    std::string quoted = "parsing \"" + std::string(text) + "\": ";
    if (text.empty()) return quoted + "invalid syntax";
    uint64_t v = 0;
    for (char c : text) {
        // Signs and spaces are refused here, while leading zeros pass: "007" gives 7.
        if (c < '0' || c > '9') return quoted + "invalid syntax";
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit accumulator stays far from wrapping however long
        // the text is.
        if (v > 0xffffffffULL) return quoted + "value out of range";
    }
    out = static_cast<uint32_t>(v);
    return Ok();
}

Error ParseInt64(std::string_view text, int64_t& out) {
    std::string quoted = "parsing \"" + std::string(text) + "\": ";
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return quoted + "invalid syntax";
    uint64_t v = 0;
    // The negative side reaches one further, which lets -9223372036854775808 parse.
    const uint64_t limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
    for (char c : digits) {
        if (c < '0' || c > '9') return quoted + "invalid syntax";
        // Rearranged so that the test itself cannot overflow.
        if (v > (limit - static_cast<uint64_t>(c - '0')) / 10) return quoted + "value out of range";
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return Ok();
}

Error UintRange::FromString(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dash = text.find('-', start);
        parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // "7" becomes 7-7 and "10-20" keeps both bounds, while "1-2-3" has three parts. "5-" has two,
    // the second empty, and fails in ParseUint32.
    if (parts.size() > 2) return std::string("wrong format");
    uint32_t lo = 0, hi = 0;
    if (auto err = ParseUint32(parts[0], lo)) return err;
    hi = lo;
    if (parts.size() == 2) {
        if (auto err = ParseUint32(parts[1], hi)) return err;
        if (hi < lo) return std::string("wrong range specified");
    }
    *this = Of(lo, hi);
    return Ok();
}

}  // namespace kovex::device
