// Sliding-window filter of transport counters, a ring of bit blocks.
#pragma once

#include <array>
#include <cstdint>

namespace kovex::replay {

inline constexpr unsigned blockBitLog = 6;
inline constexpr uint64_t blockBits = 1ULL << blockBitLog;
inline constexpr uint64_t ringBlocks = 128;
inline constexpr uint64_t windowSize = (ringBlocks - 1) * blockBits;  // 8128

class Filter {
public:
    void Reset();
    // Accepts a counter below `limit` that lies in the window and was not seen before.
    bool ValidateCounter(uint64_t counter, uint64_t limit);

private:
    uint64_t last_ = 0;
    std::array<uint64_t, ringBlocks> ring_{};
};

}  // namespace kovex::replay
