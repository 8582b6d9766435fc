#include "kovex/tai64n/tai64n.h"

#include <gtest/gtest.h>

namespace kovex::tai64n {
namespace {

std::string Hex(const Timestamp& t) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : t.bytes) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

TEST(KovexTai64n, Encoding) {
    using namespace std::chrono;
    // Epoch: the label 2^62 + 10, zero nanoseconds.
    EXPECT_EQ(Hex(stamp(system_clock::time_point{})), "400000000000000a00000000");
    // 1700000000 s = 0x6553f100; 123456789 ns whitened to a multiple of 2^24: 0x07000000.
    auto t =
        system_clock::time_point(seconds(1700000000)) + duration_cast<system_clock::duration>(nanoseconds(123456789));
    EXPECT_EQ(Hex(stamp(t)), "400000006553f10a07000000");
    // The low 24 bits of the nanoseconds are always clear.
    for (int i = 0; i < 50; ++i) {
        Timestamp n = Now();
        EXPECT_EQ(n.bytes[9] | n.bytes[10] | n.bytes[11], 0);
    }
}

TEST(KovexTai64n, Ordering) {
    using namespace std::chrono;
    auto base = system_clock::time_point(seconds(1700000000));
    Timestamp a = stamp(base), b = stamp(base + milliseconds(20)), c = stamp(base + seconds(1));
    EXPECT_TRUE(b.After(a));
    EXPECT_TRUE(c.After(b));
    EXPECT_FALSE(a.After(a));
    EXPECT_FALSE(a.After(c));
    // Within one whitening step (16.7 ms) two stamps are equal.
    EXPECT_EQ(stamp(base + milliseconds(1)), a);
    EXPECT_FALSE(a.String().empty());
}

}  // namespace
}  // namespace kovex::tai64n
