/*
 * Checks the value types the device is configured with: integer ranges parsed from text,
 * fixed-size hex, private keys with clamping, key agreement and saturating time arithmetic. The
 * parsers return an optional error text and leave their target as it was on failure, so the tests
 * fill the target first and compare it afterwards. Keys pass through the hex loader before they
 * are used for public keys and shared secrets.
 */
#include "kovex/device/noise_types.h"

#include <gtest/gtest.h>

#include "kovex/device/clock.h"
#include "kovex/device/uint_range.h"

namespace kovex::device {
namespace {

// The text is split at the dash and each side is parsed as an unsigned 32-bit number. So "-5" has
// an empty left side, "5-" an empty right side, and a second dash is a format error. A single
// number gives equal bounds.
TEST(KovexUintRange, FromStringTable) {
    struct Case {
        const char* text;
        const char* error;  // null: success
        uint32_t lo, hi;
    } cases[] = {
        {"5", nullptr, 5, 5},
        {"5-9", nullptr, 5, 9},
        {"0-4294967295", nullptr, 0, 4294967295u},
        {"9-5", "wrong range specified", 0, 0},
        {"1-2-3", "wrong format", 0, 0},
        {"-5", "parsing \"\": invalid syntax", 0, 0},
        {"", "parsing \"\": invalid syntax", 0, 0},
        {"4294967296", "parsing \"4294967296\": value out of range", 0, 0},
        {" 5", "parsing \" 5\": invalid syntax", 0, 0},
        {"5-", "parsing \"\": invalid syntax", 0, 0},
    };
    for (const auto& c : cases) {
        // No row yields 1-2, so a range overwritten by a failed parse would show up.
        UintRange r = UintRange::Of(1, 2);
        auto err = r.FromString(c.text);
        if (c.error) {
            ASSERT_TRUE(err) << c.text;
            EXPECT_EQ(*err, c.error) << c.text;
            EXPECT_EQ(r, UintRange::Of(1, 2)) << "unchanged on failure";
        } else {
            ASSERT_FALSE(err) << c.text << ": " << *err;
            EXPECT_EQ(r.lo(), c.lo);
            EXPECT_EQ(r.hi(), c.hi);
        }
    }
    // The upper bound sits in the high 32 bits and the lower in the low 32: 9 * 2^32 + 5 =
    // 38654705669. Both bounds are inclusive.
    EXPECT_EQ(UintRange::Of(5, 9).word, (9ULL << 32) | 5);
    EXPECT_TRUE(UintRange::Of(5, 9).Contains(9));
    EXPECT_FALSE(UintRange::Of(5, 9).Contains(10));
}

TEST(KovexHex, LoadExact) {
    std::array<uint8_t, 32> dst{};
    std::string hex64(64, 'a');
    ASSERT_FALSE(loadExactHex(dst, hex64));
    EXPECT_EQ(dst[0], 0xaa);
    ASSERT_FALSE(loadExactHex(dst, std::string(64, 'B')));
    EXPECT_EQ(dst[31], 0xbb);
    EXPECT_EQ(*loadExactHex(dst, std::string(62, '0')), "hex string does not fit the slice");
    EXPECT_EQ(*loadExactHex(dst, std::string(66, '0')), "hex string does not fit the slice");
    // 63 digits are both odd and too short; the odd length is the error reported.
    EXPECT_EQ(*loadExactHex(dst, std::string(63, '0')), "encoding/hex: odd length hex string");
    EXPECT_EQ(*loadExactHex(dst, std::string(63, '0') + "g"), "encoding/hex: invalid byte at offset 63");
    EXPECT_EQ(dst[31], 0xbb) << "unchanged on failure";
}

TEST(KovexPrivateKey, FromMaybeZeroHexClampsUnlessZero) {
    NoisePrivateKey k;
    // An all-zero key is exempt from clamping, which would otherwise set bit 6 of the last byte
    // and make IsZero false.
    ASSERT_FALSE(k.FromMaybeZeroHex(std::string(64, '0')));
    EXPECT_TRUE(k.IsZero());
    ASSERT_FALSE(k.FromMaybeZeroHex(std::string(64, 'f')));
    // Clamping clears the low three bits of byte 0 (0xff to 0xf8), and in byte 31 clears the top
    // bit and sets bit 6 (0xff to 0x7f). The bytes between stay as given.
    EXPECT_EQ(k.b[0], 0xf8);
    EXPECT_EQ(k.b[31], 0x7f);
    EXPECT_EQ(k.b[1], 0xff);
    NoisePrivateKey before = k;
    EXPECT_TRUE(k.FromMaybeZeroHex("zz"));
    EXPECT_EQ(k, before);
}

TEST(KovexX25519, Rfc7748Vector) {
    // RFC 7748 section 6.1 (Alice and Bob).
    NoisePrivateKey alice, bob;
    ASSERT_FALSE(alice.FromMaybeZeroHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    ASSERT_FALSE(bob.FromMaybeZeroHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    // Loading has already clamped Alice's key, turning its first byte from 0x77 into 0x70 and its
    // last from 0x2a into 0x6a. The vector still matches because X25519 clamps its scalar the same
    // way.
    EXPECT_EQ(ToHex(alice.publicKey().b), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    std::array<uint8_t, 32> s1, s2;
    ASSERT_FALSE(alice.sharedSecret(bob.publicKey(), s1));
    ASSERT_FALSE(bob.sharedSecret(alice.publicKey(), s2));
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(ToHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    NoisePrivateKey fresh;
    ASSERT_FALSE(newPrivateKey(fresh));
    EXPECT_EQ(fresh.b[0] & 7, 0);
    EXPECT_EQ(fresh.b[31] & 0xc0, 0x40);
}

TEST(KovexClock, SaturatingArithmetic) {
    using namespace std::chrono;
    EXPECT_EQ(SaturatingSeconds(5), nanoseconds(5'000'000'000));
    // 12884901885 seconds is about 1.29e19 ns, above the signed 64-bit limit of about 9.22e18. The
    // next check starts from 4294967295 seconds, which still fits, and overflows only in the
    // multiplication.
    EXPECT_EQ(SaturatingSeconds(4294967295ULL * 3), nanoseconds::max());
    EXPECT_EQ(SaturatingMul(SaturatingSeconds(4294967295ULL), 3), nanoseconds::max());
    EXPECT_EQ(SaturatingMul(nanoseconds(7), 3), nanoseconds(21));
    // A wrapped sum would put a far deadline in the past; clamping keeps it later than its
    // starting point.
    TimePoint t = SaturatingAdd(TimePoint(hours(1)), nanoseconds::max());
    EXPECT_EQ(t.time_since_epoch(), duration_cast<Clock::duration>(nanoseconds::max()));
    EXPECT_GT(t, TimePoint(hours(1)));
}

}  // namespace
}  // namespace kovex::device
