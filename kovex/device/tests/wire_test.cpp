/*
 * Checks the datagrams that WireSettings builds and reads back: sizes, type values, prefixes,
 * trailers, padding, junk and header protection. Small helpers make random messages, wrap them as
 * handshake datagrams and collect junk through a ChunkSender. The tests then assert byte layouts
 * and ranges directly, or pass the datagram to Unprotect and compare the classification and the
 * recovered message with what went in. Transport tests also open the payload with the Keypair that
 * sealed it. Lengths and types are drawn at random, so those tests repeat the draw and assert
 * bounds rather than single values.
 */
#include "kovex/device/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kovex/device/cookie.h"
#include "kovex/device/keypair.h"
#include "kovex/device/random.h"

namespace kovex::device {
namespace {

// The type is written after the random fill, since the fill would otherwise overwrite it. size
// must be at least 4 to hold it. The random body lets a round trip notice shifted or lost bytes.
std::vector<uint8_t> Message(uint32_t type, size_t size) {
    std::vector<uint8_t> m(size);
    CryptoRandom(m);
    PutU32(m.data(), type);
    return m;
}

// A trailer of -1 means none, the same value randomTrailer gives when trailers are off. An Error
// tests true on failure, so EXPECT_FALSE asserts success; it does not stop the test, and the
// caller's size checks then run on whatever out holds.
std::vector<uint8_t> Datagram(const WireSettings& w, uint32_t kind, size_t size, uint32_t type, int64_t trailer = -1) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(w.BuildHandshakeDatagram(kind, Message(type, size), trailer, out));
    return out;
}

// Every junk datagram of one initiation, with the size and count of each chunk it went out in.
std::vector<std::vector<uint8_t>> AllJunk(const WireSettings& w, std::vector<size_t>* chunkBytes = nullptr,
                                          std::vector<size_t>* chunkCounts = nullptr) {
    std::vector<std::vector<uint8_t>> out;
    const ChunkSender send = [&](SendChunk& c) -> Error {
        if (chunkBytes) chunkBytes->push_back(c.Bytes());
        if (chunkCounts) chunkCounts->push_back(c.Count());
        // The bytes are copied out here because the chunk is cleared right after and refilled with
        // later junk.
        for (auto d : c.Datagrams()) out.emplace_back(d.begin(), d.end());
        c.Clear();
        return Ok();
    };
    SendChunk chunk;
    EXPECT_FALSE(w.JunkPackets(chunk, send));
    // JunkPackets calls send only when the next datagram finds the chunk full, so the last chunk
    // stays with the caller. With 300 small datagrams, two chunks of 128 go through the callback
    // and the remaining 44 are sent here.
    if (chunk.Count() != 0) (void)send(chunk);
    return out;
}

// One key serves both directions, so the keypair that seals a datagram can open it again. The four
// bytes of the index all differ, which makes a wrong byte order visible.
void FillTestKeypair(Keypair& kp) {
    CryptoRandom(kp.sendKey);
    kp.receiveKey = kp.sendKey;
    kp.remoteIndex = 0xa1b2c3d4;
}

TEST(KovexWire, DefaultsAreTheStandardDatagrams) {
    WireSettings w;
    auto init = Datagram(w, MessageInitiationType, MessageInitiationSize, w.headers.init.Load().PickOne());
    auto resp = Datagram(w, MessageResponseType, MessageResponseSize, w.headers.response.Load().PickOne());
    auto cookie = Datagram(w, MessageCookieReplyType, MessageCookieReplySize, w.headers.cookie.Load().PickOne());
    ASSERT_EQ(init.size(), 148u);
    ASSERT_EQ(resp.size(), 92u);
    ASSERT_EQ(cookie.size(), 64u);
    // The type sits in the first four bytes, low byte first, so type 1 reads 1, 0, 0, 0.
    EXPECT_EQ(std::vector<uint8_t>(init.begin(), init.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 4), (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(cookie.begin(), cookie.begin() + 4), (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_TRUE(AllJunk(w).empty());
    SendChunk chunk;
    ASSERT_FALSE(w.SpecialPackets(chunk, nullptr));
    EXPECT_EQ(chunk.Count(), 0u);
    // -1 says that trailers are off; 0 would mean they are on with no room or an empty draw.
    EXPECT_EQ(w.randomTrailer(148), -1);

    // Transport: 32 + 16k bytes for packets up to the MTU, type 4, receiver and counter little-endian.
    Keypair kp;
    FillTestKeypair(kp);
    // The sizes straddle the 16-byte steps: 0 gives the bare 32 bytes, 1 and 20 round up to 16 and
    // 32, and 1279 and 1280 both end at 1312 bytes.
    for (size_t n : {0u, 1u, 20u, 100u, 1279u, 1280u}) {
        std::vector<uint8_t> pkt(n, 0x45), out;
        size_t pad = w.TransportPadding(n, DefaultUdpWindow, 1280);
        ASSERT_FALSE(w.BuildTransportDatagram(kp, 7, pkt, pad, out));
        EXPECT_EQ(out.size() % 16, 0u) << n;
        EXPECT_EQ(out.size(), 32 + ((n + 15) / 16) * 16) << n;
        EXPECT_EQ(GetU32(out.data()), 4u);
        EXPECT_EQ(GetU32(out.data() + 4), 0xa1b2c3d4u);
        EXPECT_EQ(GetU64(out.data() + 8), 7u);
    }
}

TEST(KovexWire, PaddingSize) {
    struct Case {
        size_t n;
        int mtu;
        size_t want;
    } cases[] = {{100, 1420, 12},  {96, 1420, 0},   {0, 1420, 0},
                 {1419, 1420, 1},  {1500, 1420, 0},  // 1500 mod 1420 = 80, already a multiple of 16
                 {1425, 1420, 11}, {1415, 1420, 5},  // rounding to 1424 is capped at the MTU
                 {100, 0, 12}};
    // A packet longer than the MTU is padded by its remainder: 1425 mod 1420 is 5, and 11 more
    // bytes reach 16. The cap wins over the rounding, so 1419 gets 1 byte, not 5. An MTU of 0 must
    // neither divide nor cap, so 100 still rounds to 112.
    for (const auto& c : cases) EXPECT_EQ(calculatePaddingSize(c.n, c.mtu), c.want) << c.n << "/" << c.mtu;
}

TEST(KovexWire, TrailerAndPaddingLengths) {
    EXPECT_EQ(randomTrailerFor(false, 500, 100), -1);
    EXPECT_EQ(randomTrailerFor(true, 500, 500), 0);
    EXPECT_EQ(randomTrailerFor(true, 500, 600), 0);
    // One byte of room still gives 0, because the draw stops one short of the space left.
    EXPECT_EQ(randomTrailerFor(true, 501, 500), 0);
    for (int i = 0; i < 2000; ++i) {
        int64_t t = randomTrailerFor(true, 500, 148);
        ASSERT_GE(t, 0);
        // 500 less 148 leaves 352 bytes, and the largest draw is one below that, 351.
        ASSERT_LE(t, 351);
    }
    // An empty range turns the addition off and gives -1, while a set range without room, as in
    // the next line, gives 0.
    EXPECT_EQ(randomPaddingAdditionFor(UintRange{}, 500, 100), -1);
    EXPECT_EQ(randomPaddingAdditionFor(UintRange::Of(10, 20), 90, 100), 0);
    EXPECT_EQ(randomPaddingAdditionFor(UintRange::Of(300, 400), 500, 400), 100) << "capped by the window";
    for (int i = 0; i < 500; ++i) {
        int64_t p = randomPaddingAdditionFor(UintRange::Of(10, 20), 500, 100);
        ASSERT_GE(p, 10);
        ASSERT_LE(p, 20);
    }
    WireSettings w;
    w.randomTrailers = true;
    // The default window is 500 here, so with 67 bytes used the trailer ends at 432 and the
    // datagram stays below 500.
    for (int i = 0; i < 500; ++i) ASSERT_LE(w.randomTrailer(64 + 3), 499 - 67);
}

TEST(KovexWire, JunkPackets) {
    struct Case {
        uint32_t jc, jmin, jmax;
        size_t lo, hi;
    } cases[] = {
        {3, 10, 11, 10, 10},
        {3, 10, 10, 10, 10},
        {2, 0, 0, 0, 0},
        {4, 40, 70, 40, 69},
        // Jmax below Jmin draws Jmin rather than a wrapped, huge range.
        {3, 100, 5, 100, 100},
        // No junk datagram grows beyond one UDP datagram.
        {1, 4000000000u, 4000000001u, MaxDatagramSize, MaxDatagramSize},
        {1, 70000, 0, MaxDatagramSize, MaxDatagramSize},
    };
    for (const auto& c : cases) {
        WireSettings w;
        w.junk.count = c.jc;
        w.junk.min = c.jmin;
        w.junk.max = c.jmax;
        // Lengths are drawn anew each time, so one round could miss a value out of bounds. The
        // upper limit is exclusive: 40 to 70 yields at most 69, and 10 to 11 only 10. Datagrams of
        // length 0 still count towards jc.
        for (int round = 0; round < 20; ++round) {
            auto junk = AllJunk(w);
            ASSERT_EQ(junk.size(), c.jc);
            for (const auto& j : junk) {
                EXPECT_GE(j.size(), c.lo) << c.jmin << "-" << c.jmax;
                EXPECT_LE(j.size(), c.hi) << c.jmin << "-" << c.jmax;
            }
        }
    }
}

TEST(KovexWire, JunkGoesOutInBoundedChunks) {
    // Chunks hold at most 128 datagrams and 256 KiB; each full one is sent before the next datagram.
    struct Case {
        uint32_t jc, len;
        // The limit reached first decides the count. 300 small ones split as 128, 128 and 44. At
        // 60000 bytes four fit in 262144, so ten go out as 4, 4 and 2. At 65507 bytes four still
        // fit, taking 262028. Exactly 128 datagrams need one chunk, as a full chunk waits for a
        // further datagram before it is sent.
        size_t chunks;
    } cases[] = {{300, 10, 3}, {128, 100, 1}, {129, 100, 2}, {10, 60000, 3}, {MaxJunkPackets, 65507, 256}};
    for (const auto& c : cases) {
        WireSettings w;
        w.junk.count = c.jc;
        // Equal bounds fix the length, which makes the number of chunks predictable.
        w.junk.min = c.len;
        w.junk.max = c.len;
        std::vector<size_t> bytes, counts;
        auto junk = AllJunk(w, &bytes, &counts);
        ASSERT_EQ(junk.size(), c.jc);
        EXPECT_EQ(counts.size(), c.chunks) << c.jc << " x " << c.len;
        for (size_t i = 0; i < counts.size(); ++i) {
            EXPECT_LE(counts[i], SendChunkDatagrams);
            EXPECT_LE(bytes[i], SendChunkBytes);
        }
    }
    // A failed send ends the junk at once.
    WireSettings w;
    // 1000 datagrams need at least eight chunks, so the callback would be called several times if
    // the first error did not stop the loop.
    w.junk.count = 1000;
    SendChunk chunk;
    int sends = 0;
    auto err = w.JunkPackets(chunk, [&](SendChunk&) -> Error {
        ++sends;
        return std::string("refused");
    });
    EXPECT_EQ(err, Error("refused"));
    EXPECT_EQ(sends, 1);
}

TEST(KovexWire, DrawnTypesStayInRange) {
    WireSettings w;
    w.headers.init.Store(UintRange::Of(100, 200));
    std::set<uint32_t> seen;
    // There are 101 values, both ends included. With even draws, 3000 rounds miss a given bound
    // with a chance of about one in 10^13, so the check below does not fail by luck.
    for (int i = 0; i < 3000; ++i) {
        uint32_t t = w.headers.init.Load().PickOne();
        ASSERT_GE(t, 100u);
        ASSERT_LE(t, 200u);
        seen.insert(t);
    }
    EXPECT_TRUE(seen.count(100) && seen.count(200)) << "both bounds are drawn";
}

// One classification case: settings, a datagram's length and the type values at each offset.
struct ClassCase {
    const char* name;
    // Prefix lengths in front of initiation, response, cookie reply and transport, in that order,
    // as h1 to h4 are their type ranges.
    uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    UintRange h1, h2, h3, h4;  // empty: the default single value
    bool trailers = false;
    size_t length;
    std::vector<std::pair<size_t, uint32_t>> values;  // offset -> little-endian value
    // Size, type and prefix length. For transport the size is the 32-byte minimum, not the
    // datagram's length. An empty value, with type 0, means the datagram is not recognised.
    Classification want;
};

TEST(KovexWire, ClassificationTable) {
    // The header ranges of the "ranges" rows.
    const UintRange H1 = UintRange::Of(5, 10), H2 = UintRange::Of(11, 20), H3 = UintRange::Single(21),
                    H4 = UintRange::Of(22, 30);
    // Handshake kinds need their exact length unless trailers are on: with S1 20, 168 bytes pass
    // and 169 pass only with trailers. Transport takes any length from S4 + 32 up, so 72 passes
    // with S4 40 and 71 does not. In the two 284-byte rows both readings fit, as 136 + 148 and 252
    // + 32 are equal, and only the type values decide.
    const ClassCase cases[] = {
        {"default initiation", 0, 0, 0, 0, {}, {}, {}, {}, false, 148, {{0, 1}}, {148, 1, 0}},
        {"default response", 0, 0, 0, 0, {}, {}, {}, {}, false, 92, {{0, 2}}, {92, 2, 0}},
        {"default cookie", 0, 0, 0, 0, {}, {}, {}, {}, false, 64, {{0, 3}}, {64, 3, 0}},
        {"default keepalive", 0, 0, 0, 0, {}, {}, {}, {}, false, 32, {{0, 4}}, {32, 4, 0}},
        {"default transport", 0, 0, 0, 0, {}, {}, {}, {}, false, 1000, {{0, 4}}, {32, 4, 0}},
        {"initiation size, type 4 is transport", 0, 0, 0, 0, {}, {}, {}, {}, false, 148, {{0, 4}}, {32, 4, 0}},
        {"149 bytes type 1 without trailers", 0, 0, 0, 0, {}, {}, {}, {}, false, 149, {{0, 1}}, {}},
        {"149 bytes type 1 with trailers", 0, 0, 0, 0, {}, {}, {}, {}, true, 149, {{0, 1}}, {148, 1, 0}},
        {"too short", 0, 0, 0, 0, {}, {}, {}, {}, false, 31, {{0, 4}}, {}},
        {"H1 99 is unknown", 0, 0, 0, 0, UintRange::Of(100, 200), {}, {}, {}, false, 148, {{0, 99}}, {}},
        {"H1 201 is unknown", 0, 0, 0, 0, UintRange::Of(100, 200), {}, {}, {}, false, 148, {{0, 201}}, {}},
        {"H1 lower bound", 0, 0, 0, 0, UintRange::Of(100, 200), {}, {}, {}, false, 148, {{0, 100}}, {148, 1, 0}},
        {"H1 upper bound", 0, 0, 0, 0, UintRange::Of(100, 200), {}, {}, {}, false, 148, {{0, 200}}, {148, 1, 0}},
        {"S1 20 initiation", 20, 0, 0, 0, {}, {}, {}, {}, false, 168, {{20, 1}}, {148, 1, 20}},
        {"S1 20, 169 bytes", 20, 0, 0, 0, {}, {}, {}, {}, false, 169, {{20, 1}}, {}},
        {"S1 20, 169 bytes with trailers", 20, 0, 0, 0, {}, {}, {}, {}, true, 169, {{20, 1}}, {148, 1, 20}},
        {"S2 30 response", 0, 30, 0, 0, {}, {}, {}, {}, false, 122, {{30, 2}}, {92, 2, 30}},
        {"S3 12 cookie", 0, 0, 12, 0, {}, {}, {}, {}, false, 76, {{12, 3}}, {64, 3, 12}},
        {"S4 40 transport", 0, 0, 0, 40, {}, {}, {}, {}, false, 72, {{40, 4}}, {32, 4, 40}},
        {"S4 40, 71 bytes", 0, 0, 0, 40, {}, {}, {}, {}, false, 71, {{40, 4}}, {}},
        // Exactly S4 + 32 and S1 + 148 long: the transport type at S4 wins when S1 holds no H1 value.
        {"transport beside initiation size",
         136,
         0,
         0,
         252,
         {},
         {},
         {},
         {},
         false,
         284,
         {{136, 9}, {252, 4}},
         {32, 4, 252}},
        {"initiation wins when both match",
         136,
         0,
         0,
         252,
         {},
         {},
         {},
         {},
         false,
         284,
         {{136, 1}, {252, 4}},
         {148, 1, 136}},
        {"ranges", 0, 0, 0, 0, H1, H2, H3, H4, false, 92, {{0, 15}}, {92, 2, 0}},
        {"ranges transport", 0, 0, 0, 0, H1, H2, H3, H4, false, 500, {{0, 30}}, {32, 4, 0}},
        {"ranges old type 4 unknown", 0, 0, 0, 0, H1, H2, H3, H4, false, 500, {{0, 4}}, {}},
    };
    for (const auto& c : cases) {
        WireSettings w;
        w.paddings.init = c.s1;
        w.paddings.response = c.s2;
        w.paddings.cookie = c.s3;
        w.paddings.transport = c.s4;
        // An empty range in the table keeps the default single value.
        if (!c.h1.IsZero()) w.headers.init.Store(c.h1);
        if (!c.h2.IsZero()) w.headers.response.Store(c.h2);
        if (!c.h3.IsZero()) w.headers.cookie.Store(c.h3);
        if (!c.h4.IsZero()) w.headers.transport.Store(c.h4);
        w.randomTrailers = c.trailers;
        // The filler reads as type 0xeeeeeeee, which lies outside the ranges in the table, so only
        // the values placed below can match.
        std::vector<uint8_t> d(c.length, 0xee);
        for (auto [off, v] : c.values) PutU32(d.data() + off, v);
        // The direct call is made only for datagrams of at least MinMessageSize; shorter ones
        // count as unrecognised here. Unprotect below is given them too and must reach the same
        // result by itself.
        Classification got = c.length < MinMessageSize ? Classification{} : w.DeterminePacketTypeAndPadding(d, {});
        EXPECT_EQ(got, c.want) << c.name << ": got " << got.size << "/" << got.type << "/" << got.padding;
        Error err;
        Classification viaUnprotect;
        auto msg = w.Unprotect(d, viaUnprotect, err);
        EXPECT_EQ(viaUnprotect, c.want) << c.name;
        if (c.want.type != 0) {
            // Unprotect drops the prefix, and for handshake kinds the trailer as well: 169 bytes
            // with S1 20 return 148. A transport message has no fixed end, so it keeps everything
            // behind its prefix.
            size_t want = c.want.type == 4 ? c.length - c.want.padding : c.want.size;
            EXPECT_EQ(msg.size(), want) << c.name;
        }
    }
}

TEST(KovexWire, ObfuscatedRoundTrip) {
    // Every obfuscation on: ranges, paddings, header protection, trailers, content padding.
    WireSettings tx, rx;
    // Both ends get identical settings, since the receiver needs the same ranges, prefix lengths
    // and key to recognise a datagram. The shortest prefix is 12 bytes, as long as the nonce
    // HeaderCipher takes.
    for (WireSettings* w : {&tx, &rx}) {
        w->headers.init.Store(UintRange::Of(5, 10));
        w->headers.response.Store(UintRange::Of(11, 20));
        w->headers.cookie.Store(UintRange::Single(21));
        w->headers.transport.Store(UintRange::Of(22, 30));
        w->paddings.init = 12;
        w->paddings.response = 20;
        w->paddings.cookie = 33;
        w->paddings.transport = 40;
        for (size_t i = 0; i < 32; ++i) w->headerProtection.key.b[i] = static_cast<uint8_t>(i + 1);
        w->randomTrailers = true;
        w->contentPaddingAddition.Store(UintRange::Of(0, 64));
    }
    struct Kind {
        uint32_t kind;
        size_t size;
        UintRange range;
    } kinds[] = {{1, 148, UintRange::Of(5, 10)}, {2, 92, UintRange::Of(11, 20)}, {3, 64, UintRange::Single(21)}};
    for (const auto& k : kinds) {
        for (int i = 0; i < 50; ++i) {
            auto msg = Message(k.range.PickOne(), k.size);
            // The trailer is sized from prefix and message together. An initiation takes 12 + 148
            // = 160 bytes, which leaves a trailer of at most 339 and a datagram of at most 499.
            // Trailers are on, so the value is not negative and the cast below is sound.
            int64_t trailer = tx.randomTrailer(tx.prefixFor(k.kind) + k.size);
            std::vector<uint8_t> d;
            ASSERT_FALSE(tx.BuildHandshakeDatagram(k.kind, msg, trailer, d));
            size_t s = tx.prefixFor(k.kind);
            ASSERT_EQ(d.size(), s + k.size + static_cast<size_t>(trailer));
            ASSERT_LE(d.size(), 500u);
            Classification cls;
            Error err;
            auto got = rx.Unprotect(d, cls, err);
            ASSERT_EQ(cls.type, k.kind) << "kind " << k.kind;
            ASSERT_EQ(cls.padding, s);
            ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.end()), msg);
        }
    }
    // The type value on the wire is hidden: across many datagrams it takes far more than the six values of H1.
    std::set<uint32_t> wireTypes;
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> d;
        ASSERT_FALSE(tx.BuildHandshakeDatagram(1, Message(7, 148), -1, d));
        // The type follows the 12-byte prefix. The message carries type 7 each time, so an
        // unprotected header would put just one value into the set.
        wireTypes.insert(GetU32(d.data() + 12));
    }
    EXPECT_GT(wireTypes.size(), 6u);

    Keypair kp;
    FillTestKeypair(kp);
    for (size_t n : {0u, 20u, 400u, 1280u}) {
        std::vector<uint8_t> pkt(n, 0x60), out;
        size_t pad = tx.TransportPadding(n, DefaultUdpWindow, 1280);
        // 40 bytes of prefix and 32 of header and tag count against the window. For n = 400 that
        // makes 472, so padding may add at most 28. A packet of 1280 is past the window already
        // and is not held to it.
        if (n + 40 + 32 <= 500) {
            EXPECT_LE(n + 40 + 32 + pad, 500u);
        }
        ASSERT_FALSE(tx.BuildTransportDatagram(kp, 99, pkt, pad, out));
        Classification cls;
        Error err;
        auto msg = rx.Unprotect(out, cls, err);
        ASSERT_EQ(cls.type, 4u);
        ASSERT_EQ(cls.padding, 40u);
        uint32_t type = GetU32(msg.data());
        EXPECT_TRUE(UintRange::Of(22, 30).Contains(type));
        EXPECT_EQ(GetU32(msg.data() + 4), kp.remoteIndex);
        EXPECT_EQ(GetU64(msg.data() + 8), 99u);
        // 16 bytes of header and 16 of authentication tag are not plaintext. What remains is the
        // packet followed by its padding.
        std::vector<uint8_t> plain(msg.size() - 32);
        ASSERT_TRUE(kp.Open(99, msg.subspan(16), plain.data()));
        EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + n), pkt);
        for (size_t i = n; i < plain.size(); ++i) ASSERT_EQ(plain[i], 0) << "padding is zero bytes";
    }

    // Another key does not recover the message.
    WireSettings other;
    other.headers.init.Store(UintRange::Of(5, 10));
    other.paddings.init = 12;
    other.headerProtection.key.b[0] = 0x99;
    int recognised = 0;
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> d;
        // Without a trailer the length is exactly the 160 bytes that other expects, so only the
        // wrongly recovered type can make it reject the datagram. A stray match needs one of six
        // values out of 2^32, and the limit below leaves ample slack.
        ASSERT_FALSE(tx.BuildHandshakeDatagram(1, Message(7, 148), -1, d));
        Classification cls;
        Error err;
        other.Unprotect(d, cls, err);
        recognised += cls.type == 1;
    }
    EXPECT_LT(recognised, 5);
}

TEST(KovexWire, SealTransportFramesWithThePrefixInForceNow) {
    // Packets read behind one S4 and sealed after a change to another (larger, smaller, none)
    // leave with the new prefix and header protection; the receiver with the new settings reads them.
    Keypair kp;
    FillTestKeypair(kp);
    struct Case {
        uint32_t readS4, nowS4;
    } cases[] = {{0, 16}, {16, 0}, {12, 40}, {40, 12}, {20, 20}};
    for (const auto& c : cases) {
        WireSettings w;
        w.paddings.transport = c.nowS4;
        w.headers.transport.Store(UintRange::Of(22, 30));
        if (c.nowS4 >= 12) w.headerProtection.key.b.fill(0x5c);
        // 1400 bytes is far longer than any shift between the prefixes, so old and new positions
        // overlap and a careless copy would damage the packet. The random content makes that show.
        for (size_t n : {0u, 1u, 100u, 1400u}) {
            std::vector<uint8_t> pkt(n);
            CryptoRandom(pkt);
            std::vector<uint8_t> buffer(MaxMessageSize);
            // The packet lies where a reader using the old prefix would have put it. Going from 12
            // to 40, it starts at 28 and has to end up at 56.
            const size_t at = c.readS4 + MessageTransportHeaderSize;
            std::copy(pkt.begin(), pkt.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
            size_t total = 0;
            // The padding of 3 is deliberately no multiple of 16: SealTransport must use the
            // amount it is given. For a new prefix of 40 and n = 100 the total is 40 + 32 + 100 +
            // 3 = 175.
            ASSERT_FALSE(w.SealTransport(w.Merged(), kp, 5, buffer, at, n, 3, total));
            ASSERT_EQ(total, c.nowS4 + 32 + n + 3);
            std::span<uint8_t> d(buffer.data(), total);
            Classification cls;
            Error err;
            auto msg = w.Unprotect(d, cls, err);
            ASSERT_EQ(cls.type, MessageTransportType) << c.readS4 << "->" << c.nowS4 << " n=" << n;
            ASSERT_EQ(cls.padding, c.nowS4);
            EXPECT_TRUE(UintRange::Of(22, 30).Contains(GetU32(msg.data())));
            std::vector<uint8_t> plain(msg.size() - 32);
            ASSERT_TRUE(kp.Open(5, msg.subspan(16), plain.data()));
            EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n)), pkt);
        }
    }
    // A datagram that would end past the buffer is refused and nothing is written.
    WireSettings w;
    // This prefix needs 64000 + 32 + 1600 = 65632 bytes. The 0xab fill lets the count below prove
    // that the refusal left each byte of the buffer as it was.
    w.paddings.transport = 64000;
    std::vector<uint8_t> buffer(MaxMessageSize, 0xab);
    size_t total = 0;
    EXPECT_TRUE(w.SealTransport(w.Merged(), kp, 1, buffer, 16, 1600, 0, total));
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xab), static_cast<std::ptrdiff_t>(buffer.size()));
}

TEST(KovexWire, HeaderProtectionKeystreamIsIetfChaCha20) {
    // RFC 8439 section 2.4.2: key 00..1f, nonce 000000000000004a00000000, counter 1. Our
    // keystream starts at counter 0, so the vector's first block is our second.
    HeaderCipherKey key;
    for (size_t i = 0; i < 32; ++i) key.b[i] = static_cast<uint8_t>(i);
    std::array<uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    HeaderCipher c(key, nonce);
    // XOR over zeros leaves the keystream itself in the buffer. 64 bytes pass the first block and
    // 16 more show the start of the second.
    std::vector<uint8_t> stream(64 + 16, 0);
    // The split after 4 bytes checks that a later call carries on inside the block. If the second
    // call restarted the stream, the bytes compared at offset 64 would be the wrong ones.
    c.XORKeyStream(std::span<uint8_t>(stream).first(4));
    c.XORKeyStream(std::span<uint8_t>(stream).subspan(4));
    EXPECT_EQ(ToHex(std::span<const uint8_t>(stream).subspan(64, 16)), "224f51f3401bd9e12fde276fb8631ded");
}

}  // namespace
}  // namespace kovex::device
