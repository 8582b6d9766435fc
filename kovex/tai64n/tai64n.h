// TAI64N time stamps: the handshake initiation's anti-replay clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kovex::tai64n {

inline constexpr size_t TimestampSize = 12;
// TAI64 label of the Unix epoch: 2^62 + 10.
inline constexpr uint64_t base = 0x400000000000000aULL;
// Low bits of the nanoseconds that are cleared so the stamp leaks less of the clock.
inline constexpr uint32_t whitenerMask = 0xffffff;

struct Timestamp {
    std::array<uint8_t, TimestampSize> bytes{};

    // True when this stamp denotes a later time than `other`: the 12 bytes compare as a string.
    bool After(const Timestamp& other) const;
    // Local date and time, for logs.
    std::string String() const;
    bool operator==(const Timestamp&) const = default;
};

Timestamp stamp(std::chrono::system_clock::time_point t);
Timestamp Now();

}  // namespace kovex::tai64n
