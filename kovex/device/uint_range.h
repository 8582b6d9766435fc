// Inclusive ranges of two unsigned 32-bit bounds held in one 64-bit word.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "kovex/device/errors.h"

namespace kovex::device {

struct UintRange {
    // Lower bound in the low 32 bits, upper bound in the high 32 bits.
    uint64_t word = 0;

    static constexpr UintRange Of(uint32_t lo, uint32_t hi) {
        return UintRange{(static_cast<uint64_t>(hi) << 32) | lo};
    }
    static constexpr UintRange Single(uint32_t v) { return Of(v, v); }

    constexpr uint32_t lo() const { return static_cast<uint32_t>(word); }
    constexpr uint32_t hi() const { return static_cast<uint32_t>(word >> 32); }
    constexpr bool Contains(uint32_t v) const { return lo() <= v && v <= hi(); }
    // The word 0 means "not set" for the optional ranges.
    constexpr bool IsZero() const { return word == 0; }
    // A uniform draw from lo..hi with the fast generator.
    uint32_t PickOne() const;
    // "v" or "lo-hi"; on failure the range is left unchanged.
    Error FromString(std::string_view text);

    bool operator==(const UintRange&) const = default;
};

class AtomicUintRange {
public:
    AtomicUintRange() = default;
    explicit AtomicUintRange(UintRange r) : word_(r.word) {}
    UintRange Load() const { return UintRange{word_.load(std::memory_order_acquire)}; }
    void Store(UintRange r) { word_.store(r.word, std::memory_order_release); }

private:
    std::atomic<uint64_t> word_{0};
};

// Decimal unsigned 32-bit number with nothing around it; error text like a number parser's.
Error ParseUint32(std::string_view text, uint32_t& out);
// Decimal signed 64-bit number with an optional sign.
Error ParseInt64(std::string_view text, int64_t& out);

}  // namespace kovex::device
