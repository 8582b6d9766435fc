/*
 * Checks the MACs and cookies of handshake messages from both sides, comparing results with an
 * independent reference. A generator writes MAC1 and MAC2 into the last 32 bytes of a message and
 * takes in cookie replies; a checker verifies both MACs and creates those replies. A reply opens
 * only after AddMacs has run, and only for the latest message it stamped. Time comes from a clock
 * the tests move by hand, so cookie lifetimes need no waiting.
 */
#include "kovex/device/cookie.h"

#include <gtest/gtest.h>

#include "kovex/device/random.h"
#include "reference.h"

namespace kovex::device {
namespace {

using testing::RunReference;
using testing::Vec;

// The function returned by fn() holds a pointer to this clock, so the clock must outlive every
// generator and checker built on it. Moving t takes effect at their next call.
struct Clock {
    TimePoint t = TimePoint(std::chrono::hours(100));
    NowFunc fn() {
        return [this] { return t; };
    }
};

NoisePublicKey Key(uint8_t seed) {
    NoisePrivateKey k;
    k.b.fill(seed);
    k.clamp();
    return k.publicKey();
}

// Builds a message of the right size with type 1 in front and both MAC fields zeroed. A MAC2 that
// was not written can therefore be recognised as 16 zero bytes.
std::vector<uint8_t> Initiation(uint8_t fill) {
    std::vector<uint8_t> m(MessageInitiationSize, fill);
    PutU32(m.data(), 1);
    std::fill(m.end() - 32, m.end(), 0);
    return m;
}

// The port follows the address with its low byte first: 0x39, 0x30 is 0x3039, or 12345.
const std::vector<uint8_t> kSource = {127, 0, 0, 1, 0x39, 0x30};  // 127.0.0.1:12345

TEST(KovexCookie, MacsMatchIndependentComputation) {
    Clock clock;
    CookieGenerator gen(clock.fn());
    NoisePublicKey pk = Key(5);
    gen.Init(pk);
    auto msg = Initiation(0x5a);
    gen.AddMacs(msg);
    auto ref =
        RunReference("macs", {{"message", msg}, {"public_key", Vec(pk.b)}, {"cookie", std::vector<uint8_t>(16)}});
    EXPECT_EQ(std::vector<uint8_t>(msg.end() - 32, msg.end() - 16), ref["mac1"]);
    EXPECT_EQ(std::vector<uint8_t>(msg.end() - 16, msg.end()), std::vector<uint8_t>(16)) << "no cookie: MAC2 stays";

    CookieChecker checker(clock.fn());
    checker.Init(pk);
    EXPECT_TRUE(checker.CheckMAC1(msg));
    CookieChecker other(clock.fn());
    other.Init(Key(6));
    EXPECT_FALSE(other.CheckMAC1(msg)) << "MAC1 made for another key";
    // Byte 10 lies before the MAC fields, in the part MAC1 covers, so one flipped bit must
    // invalidate it.
    msg[10] ^= 1;
    EXPECT_FALSE(checker.CheckMAC1(msg));
}

TEST(KovexCookie, ReplyFromReferenceIsConsumedAndUsedForMac2) {
    Clock clock;
    CookieGenerator gen(clock.fn());
    NoisePublicKey pk = Key(9);
    gen.Init(pk);
    auto msg = Initiation(0x11);
    MessageCookieReply early;
    EXPECT_FALSE(gen.ConsumeReply(early)) << "no message sent yet";
    gen.AddMacs(msg);

    std::vector<uint8_t> secret(32, 0x42), nonce(24, 0x24);
    // The secret and nonce are fixed and the message already carries its MAC1, to which the reply
    // is bound. The receiver bytes 1, 2, 3, 4 are read low byte first, giving 0x04030201.
    auto ref = RunReference("cookie_reply", {{"public_key", Vec(pk.b)},
                                             {"secret", secret},
                                             {"source", kSource},
                                             {"nonce", nonce},
                                             {"message", msg},
                                             {"type", {3}},
                                             {"receiver", {1, 2, 3, 4}}});
    MessageCookieReply reply;
    ASSERT_TRUE(reply.Unmarshal(ref["reply"]));
    EXPECT_EQ(reply.Receiver, 0x04030201u);
    ASSERT_TRUE(gen.ConsumeReply(reply));
    ASSERT_TRUE(gen.ConsumeReply(reply)) << "a second reply to the same message also counts";

    auto next = Initiation(0x22);
    gen.AddMacs(next);
    // The reference computes MAC2 from its own cookie, so a match shows that the generator
    // decrypted the same cookie from the reply.
    auto macs = RunReference("macs", {{"message", next}, {"public_key", Vec(pk.b)}, {"cookie", ref["cookie"]}});
    EXPECT_EQ(std::vector<uint8_t>(next.end() - 32, next.end() - 16), macs["mac1"]);
    EXPECT_EQ(std::vector<uint8_t>(next.end() - 16, next.end()), macs["mac2"]);

    // After AddMacs for a newer message, the reply to the older one no longer opens.
    EXPECT_FALSE(gen.ConsumeReply(reply));

    // The cookie lasts 120 s from receipt, not 121.
    auto fresh = Initiation(0x33);
    // The clock has stood still since the two accepted replies, so this is exactly 120 s after
    // receipt. The rejected reply above must not have discarded the cookie.
    clock.t += std::chrono::seconds(120);
    gen.AddMacs(fresh);
    EXPECT_NE(std::vector<uint8_t>(fresh.end() - 16, fresh.end()), std::vector<uint8_t>(16));
    auto stale = Initiation(0x33);
    clock.t += std::chrono::seconds(1);
    gen.AddMacs(stale);
    EXPECT_EQ(std::vector<uint8_t>(stale.end() - 16, stale.end()), std::vector<uint8_t>(16));
}

TEST(KovexCookie, CheckerRepliesOpenInReferenceAndRoundTrip) {
    Clock clock;
    NoisePublicKey pk = Key(3);
    CookieChecker checker(clock.fn());
    checker.Init(pk);
    CookieGenerator gen(clock.fn());
    gen.Init(pk);
    auto msg = Initiation(0x44);
    gen.AddMacs(msg);
    EXPECT_FALSE(checker.CheckMAC2(msg, kSource)) << "no secret on a new device";

    MessageCookieReply a, b;
    ASSERT_FALSE(checker.CreateReply(msg, 77, kSource, 3, a));
    // The secret has to stay the same over these 60 s, or the two replies would carry different
    // cookies. The nonce must still be new for each reply.
    clock.t += std::chrono::seconds(60);
    ASSERT_FALSE(checker.CreateReply(msg, 77, kSource, 3, b));
    EXPECT_EQ(a.Type, 3u);
    EXPECT_EQ(a.Receiver, 77u);
    EXPECT_NE(a.Nonce, b.Nonce);

    std::vector<uint8_t> wa(64), wb(64);
    a.Marshal(std::span<uint8_t, 64>(wa.data(), 64));
    b.Marshal(std::span<uint8_t, 64>(wb.data(), 64));
    // Both replies answer the same message, so this one MAC1 opens both of them in the reference.
    std::vector<uint8_t> mac1(msg.end() - 32, msg.end() - 16);
    auto ra = RunReference("cookie_reply", {{"public_key", Vec(pk.b)}, {"reply", wa}, {"mac1", mac1}});
    auto rb = RunReference("cookie_reply", {{"public_key", Vec(pk.b)}, {"reply", wb}, {"mac1", mac1}});
    ASSERT_EQ(ra["opened"].size(), 16u);
    EXPECT_EQ(ra["opened"], rb["opened"]) << "same secret and source: same cookie under different nonces";

    ASSERT_TRUE(gen.ConsumeReply(a));
    auto next = Initiation(0x55);
    gen.AddMacs(next);
    EXPECT_TRUE(checker.CheckMAC1(next));
    EXPECT_TRUE(checker.CheckMAC2(next, kSource));
    EXPECT_FALSE(checker.CheckMAC2(next, std::vector<uint8_t>{127, 0, 0, 2, 0x39, 0x30})) << "other source";
    // A new private key resets the secret.
    checker.Init(pk);
    // The public key is the same as before, so only the reset of the secret can make this MAC2
    // fail.
    EXPECT_FALSE(checker.CheckMAC2(next, kSource));
}

}  // namespace
}  // namespace kovex::device
