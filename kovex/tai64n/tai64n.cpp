/*
 * Converts between system clock times and 12-byte stamps: 8 bytes of seconds offset by base, then
 * 4 bytes of coarsened nanoseconds. Both fields are written most significant byte first, which is
 * what lets After order stamps with a plain memcmp.
 */
#include "kovex/tai64n/tai64n.h"

#include <cstring>
#include <ctime>

namespace kovex::tai64n {

Timestamp stamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    // Rounding down, not toward zero, keeps the remainder non-negative for times before 1970.
    auto secs = floor<seconds>(since);
    auto nanos = static_cast<uint32_t>(duration_cast<nanoseconds>(since - secs).count());
    uint64_t label = base + static_cast<uint64_t>(secs.count());
    // Leaves steps of 16,777,216 ns: 500,000,000 becomes 486,539,264, and stamps within one step
    // are equal, so neither is After the other.
    uint32_t whitened = nanos & ~whitenerMask;
    Timestamp ts;
    for (int i = 0; i < 8; ++i) ts.bytes[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) ts.bytes[8 + i] = static_cast<uint8_t>(whitened >> (24 - 8 * i));
    return ts;
}

Timestamp Now() {
    return stamp(std::chrono::system_clock::now());
}

bool Timestamp::After(const Timestamp& other) const {
    return std::memcmp(bytes.data(), other.bytes.data(), TimestampSize) > 0;
}

std::string Timestamp::String() const {
    uint64_t label = 0;
    for (int i = 0; i < 8; ++i) label = (label << 8) | bytes[i];
    uint32_t nanos = 0;
    for (int i = 8; i < 12; ++i) nanos = (nanos << 8) | bytes[i];
    auto secs = static_cast<time_t>(static_cast<int64_t>(label - base));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string out(buf, n);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", nanos);
    return out + frac;
}

}  // namespace kovex::tai64n
