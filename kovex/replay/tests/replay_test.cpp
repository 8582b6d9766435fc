/*
 * Exercises the replay filter at its boundaries: duplicates, the 8128-counter window, reordering
 * across 64-bit blocks, laps of the ring, reset and the upper limit. Each test uses its own
 * filter, and the order of calls matters because accepted counters move the window.
 */
#include "kovex/replay/replay.h"

#include <gtest/gtest.h>

namespace kovex::replay {
namespace {

constexpr uint64_t kLimit = ~0ULL - (1ULL << 13);

TEST(KovexFilter, FreshCounterOnce) {
    Filter f;
    f.Reset();
    EXPECT_TRUE(f.ValidateCounter(0, kLimit));
    EXPECT_FALSE(f.ValidateCounter(0, kLimit));
}

TEST(KovexFilter, WindowEdge) {
    Filter f;
    f.Reset();
    ASSERT_TRUE(f.ValidateCounter(10000, kLimit));
    // Counter 10000 is in block 156, slot 28, and 1872 in block 29, slot 29, so the oldest block
    // in the window still has its own slot.
    EXPECT_TRUE(f.ValidateCounter(1872, kLimit)) << "exactly 8128 behind";
    EXPECT_FALSE(f.ValidateCounter(1872, kLimit));
    EXPECT_FALSE(f.ValidateCounter(1871, kLimit));
}

TEST(KovexFilter, Reordering) {
    Filter f;
    f.Reset();
    // Out-of-order arrivals inside the window are each accepted once.
    std::vector<uint64_t> order = {5, 1, 3, 2, 9, 4, 0, 8, 7, 6, 100, 64, 65, 63, 127, 128, 70};
    for (uint64_t c : order) EXPECT_TRUE(f.ValidateCounter(c, kLimit)) << c;
    for (uint64_t c : order) EXPECT_FALSE(f.ValidateCounter(c, kLimit)) << c;
    EXPECT_TRUE(f.ValidateCounter(10, kLimit));
}

TEST(KovexFilter, RingWrapsAndJumpClears) {
    Filter f;
    f.Reset();
    // Walk the counter around the 8192-bit ring several times; each value once.
    for (uint64_t c = 0; c < 40000; ++c) ASSERT_TRUE(f.ValidateCounter(c, kLimit)) << c;
    for (uint64_t c = 40000 - 8128; c < 40000; c += 97) ASSERT_FALSE(f.ValidateCounter(c, kLimit)) << c;
    // The highest counter is 39999, so this one is exactly 8128 behind and is refused as a
    // duplicate, not as too old.
    ASSERT_FALSE(f.ValidateCounter(40000 - 8129, kLimit));
    // Jump beyond the whole ring: old bits are cleared, so counters in the new window are fresh.
    uint64_t top = 40000 + 20000;
    // The move from block 624 to 937 exceeds 128 blocks, so each ring slot is cleared once.
    ASSERT_TRUE(f.ValidateCounter(top, kLimit));
    EXPECT_FALSE(f.ValidateCounter(top - 8129, kLimit));
    for (uint64_t c = top - 8128; c < top; c += 61) EXPECT_TRUE(f.ValidateCounter(c, kLimit)) << c;
    for (uint64_t c = top - 8128; c < top; c += 61) EXPECT_FALSE(f.ValidateCounter(c, kLimit)) << c;
}

TEST(KovexFilter, ResetForgets) {
    Filter f;
    f.Reset();
    ASSERT_TRUE(f.ValidateCounter(3, kLimit));
    // Reset zeroes only the first slot, which holds counter 3; other slots are cleared when the
    // window moves onto them.
    f.Reset();
    EXPECT_TRUE(f.ValidateCounter(3, kLimit));
}

TEST(KovexFilter, Limit) {
    Filter f;
    f.Reset();
    // The limit itself is excluded, and the refusal comes before the window moves.
    EXPECT_FALSE(f.ValidateCounter(kLimit, kLimit));
    EXPECT_TRUE(f.ValidateCounter(kLimit - 1, kLimit));
    EXPECT_FALSE(f.ValidateCounter(kLimit - 1, kLimit));
    EXPECT_FALSE(f.ValidateCounter(1, kLimit)) << "far behind the highest one";
}

}  // namespace
}  // namespace kovex::replay
