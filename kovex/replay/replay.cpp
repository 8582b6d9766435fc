#include "kovex/replay/replay.h"

#include <algorithm>

namespace kovex::replay {

void Filter::Reset() {
    last_ = 0;
    ring_[0] = 0;
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    uint64_t block = counter >> blockBitLog;
    if (counter > last_) {
        uint64_t current = last_ >> blockBitLog;
        uint64_t diff = std::min(block - current, ringBlocks);
        // Blocks the window moves onto may hold bits from an earlier lap of the ring.
        for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % ringBlocks] = 0;
        last_ = counter;
    } else if (last_ - counter > windowSize) {
        return false;
    }
    uint64_t index = block % ringBlocks;
    uint64_t bit = 1ULL << (counter & (blockBits - 1));
    bool seen = (ring_[index] & bit) != 0;
    ring_[index] |= bit;
    return !seen;
}

}  // namespace kovex::replay
