/*
 * Drives the handshake functions directly, with no sockets or device threads, between two
 * in-memory ends whose keys, indexes, timestamps and clocks are fixed. That makes the messages
 * repeatable, so their bytes can be compared with a separate reference computation. Pair::Exchange
 * carries an initiation and a response across and derives a session on both ends; the tests then
 * look at the keypair slots, the index tables and the errors that follow. Another exchange in the
 * same direction needs a later timestamp, a responder clock that has moved on, and new index
 * sources.
 */
#include "kovex/device/handshake.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kovex/device/kdf.h"
#include "reference.h"

namespace kovex::device {
namespace {

using testing::FromHex;
using testing::RunReference;
using testing::Vec;

// Byte i is seed + 7 * i modulo 256 before clamping, so seed 0x70 starts 0x70, 0x77, 0x7e. The
// same seed gives the same key, which lets a test rebuild a private key for the reference
// computation.
NoisePrivateKey FixedKey(uint8_t seed) {
    NoisePrivateKey k;
    for (size_t i = 0; i < k.b.size(); ++i) k.b[i] = static_cast<uint8_t>(seed + 7 * i);
    k.clamp();
    return k;
}

// One end of a handshake: its identity, index table, wire settings, and its record of the other end.
struct End {
    StaticIdentity identity;
    IndexTable index;
    WireSettings wire;
    CookieChecker checker;
    std::shared_ptr<PeerCore> peer = std::make_shared<PeerCore>();
    NoisePrivateKey nextEphemeral;
    // Stands still until a test assigns it, so time limits can be tested to the millisecond.
    TimePoint now = TimePoint(std::chrono::hours(1000));
    // Sent in each initiation until a test raises it. TAI64N starts with eight big-endian bytes of
    // seconds, so adding 1 to bytes[7] moves it by one second.
    tai64n::Timestamp stamp = tai64n::stamp(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    // Declared after identity, index and wire because its initializer uses them. The callback
    // finds the one known peer by its static key and yields null for a different key. It captures
    // this, as do the constructor's callbacks, so an End has to stay at the address where it was
    // built.
    HandshakeContext ctx{identity, index, wire, [this](const NoisePublicKey& pk) -> std::shared_ptr<PeerCore> {
                             std::shared_lock lk(peer->handshake.mutex);
                             return peer->handshake.remoteStatic == pk ? peer : nullptr;
                         }};

    // The public key has to be derived before the checker is initialized with it. The index source
    // returns the same number at each call; tests that run a further handshake install another
    // source first, because the earlier index still names a keypair.
    End(const NoisePrivateKey& priv, uint32_t fixedIndex) {
        identity.privateKey = priv;
        identity.publicKey = priv.publicKey();
        checker.Init(identity.publicKey);
        index.SetIndexSource([fixedIndex] { return fixedIndex; });
        ctx.now = [this] { return now; };
        ctx.newEphemeral = [this](NoisePrivateKey& k) -> Error {
            k = nextEphemeral;
            return Ok();
        };
        ctx.timestampNow = [this] { return stamp; };
    }
    // The other end must be fully constructed, since its public key is read here. Both ends need
    // the same preshared key, or their derived keys would differ.
    void Knows(const End& other, const NoisePresharedKey& psk) {
        peer->SetKeys(identity.privateKey, other.identity.publicKey, psk);
    }
};

// Both ends know each other once this is constructed. The preshared key is filled in the body
// before either Knows call, which passes it on.
struct Pair {
    NoisePresharedKey psk;
    End initiator{FixedKey(0x10), 0x11223344};
    End responder{FixedKey(0x40), 0x55667788};
    Pair() {
        for (size_t i = 0; i < psk.b.size(); ++i) psk.b[i] = static_cast<uint8_t>(0xa0 + i);
        initiator.nextEphemeral = FixedKey(0x70);
        responder.nextEphemeral = FixedKey(0x90);
        initiator.Knows(responder, psk);
        responder.Knows(initiator, psk);
    }

    // Runs initiation and response; returns the two datagrams with MAC1 written.
    void Run(std::vector<uint8_t>& init, std::vector<uint8_t>& resp) { Exchange(initiator, responder, init, resp); }

    // Static, with the two ends as parameters, so that either one can start; one test swaps the
    // roles. A failed ASSERT returns from this function only, so callers check HasFatalFailure
    // before they use the buffers or the keypairs.
    static void Exchange(End& from, End& to, std::vector<uint8_t>& init, std::vector<uint8_t>& resp) {
        MessageInitiation mi;
        ASSERT_FALSE(CreateMessageInitiation(from.ctx, *from.peer, mi));
        init.assign(MessageInitiationSize, 0);
        mi.Marshal(std::span<uint8_t, MessageInitiationSize>(init.data(), init.size()));
        // Comes after Marshal because MAC1 is computed over the bytes as they go on the wire.
        from.peer->cookieGenerator.AddMacs(init);
        ASSERT_TRUE(to.checker.CheckMAC1(init));

        MessageInitiation rx;
        ASSERT_TRUE(rx.Unmarshal(init));
        rx.Type = MessageInitiationType;
        auto who = ConsumeMessageInitiation(to.ctx, rx);
        ASSERT_EQ(who, to.peer);

        MessageResponse mr;
        ASSERT_FALSE(CreateMessageResponse(to.ctx, *to.peer, mr));
        resp.assign(MessageResponseSize, 0);
        mr.Marshal(std::span<uint8_t, MessageResponseSize>(resp.data(), resp.size()));
        to.peer->cookieGenerator.AddMacs(resp);
        ASSERT_TRUE(from.checker.CheckMAC1(resp));
        // The responder can derive its keys as soon as its response is created. The initiator has
        // to consume that response first, so its own call comes last.
        ASSERT_FALSE(BeginSymmetricSession(to.ctx, *to.peer));

        MessageResponse rr;
        ASSERT_TRUE(rr.Unmarshal(resp));
        rr.Type = MessageResponseType;
        ASSERT_EQ(ConsumeMessageResponse(from.ctx, rr), from.peer);
        ASSERT_FALSE(BeginSymmetricSession(from.ctx, *from.peer));
    }
};

TEST(KovexConstruction, InitialChainKeyAndHash) {
    // Pinned as literals, so a changed protocol constant shows up here without the reference
    // computation.
    EXPECT_EQ(ToHex(InitialChainKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    EXPECT_EQ(ToHex(InitialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// Checks the hash primitives alone; a failure here also explains failures in the handshake tests,
// whose transcript and keys are built on them.
TEST(KovexKdf, Blake2sAndHmacKnownAnswers) {
    Hash32 out;
    Blake2s256(out, {AsBytes("abc", 3)});
    EXPECT_EQ(ToHex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // Python: hmac.new(b"key", b"The quick brown fox jumps over the lazy dog", hashlib.blake2s)
    const char* msg = "The quick brown fox jumps over the lazy dog";
    HMAC1(out, AsBytes("key", 3), AsBytes(msg, std::strlen(msg)));
    EXPECT_EQ(ToHex(out), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
}

TEST(KovexHandshake, MatchesIndependentComputation) {
    Pair p;
    std::vector<uint8_t> init, resp;
    p.Run(init, resp);
    ASSERT_FALSE(HasFatalFailure());

    // A bare 20-byte IPv4 header whose length field also says 20. It serves as the transport
    // payload and has to come back from Open unchanged.
    std::vector<uint8_t> content = {0x45, 0, 0, 20, 1, 2, 3, 4, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    // The reference takes raw bytes, so the indexes are given in little-endian wire order:
    // 0x11223344 becomes 44 33 22 11.
    auto ref = RunReference("handshake", {{"static_i", Vec(FixedKey(0x10).b)},
                                          {"static_r", Vec(FixedKey(0x40).b)},
                                          {"ephemeral_i", Vec(FixedKey(0x70).b)},
                                          {"ephemeral_r", Vec(FixedKey(0x90).b)},
                                          {"psk", Vec(p.psk.b)},
                                          {"timestamp", Vec(p.initiator.stamp.bytes)},
                                          {"index_i", {0x44, 0x33, 0x22, 0x11}},
                                          {"index_r", {0x88, 0x77, 0x66, 0x55}},
                                          {"content", content}});
    EXPECT_EQ(ref["initial_chain_key"], Vec(InitialChainKey()));
    EXPECT_EQ(ref["initial_hash"], Vec(InitialHash()));
    EXPECT_EQ(ToHex(init), ToHex(ref["initiation"]));
    EXPECT_EQ(ToHex(resp), ToHex(ref["response"]));

    auto ik = p.initiator.peer->keypairs.Current();
    ASSERT_TRUE(ik);
    EXPECT_TRUE(ik->isInitiator);
    EXPECT_EQ(ik->localIndex, 0x11223344u);
    EXPECT_EQ(ik->remoteIndex, 0x55667788u);
    EXPECT_EQ(Vec(ik->sendKey), ref["initiator_send"]);
    EXPECT_EQ(Vec(ik->receiveKey), ref["initiator_recv"]);

    // The responder's keypair waits in `next` for its first transport message.
    EXPECT_FALSE(p.responder.peer->keypairs.Current());
    auto rk = p.responder.peer->keypairs.Next();
    ASSERT_TRUE(rk);
    EXPECT_FALSE(rk->isInitiator);
    EXPECT_EQ(Vec(rk->sendKey), ref["responder_send"]);
    EXPECT_EQ(Vec(rk->receiveKey), ref["responder_recv"]);

    // A transport datagram with default wire settings is the standard one, byte for byte.
    std::vector<uint8_t> dgram;
    ASSERT_FALSE(p.initiator.wire.BuildTransportDatagram(*ik, 0, content, 0, dgram));
    EXPECT_EQ(ToHex(dgram), ToHex(ref["transport"]));
    std::vector<uint8_t> plain(content.size());
    // Skips the 16-byte header of type, receiver index and counter. The remaining 36 bytes are the
    // 20 encrypted ones and a 16-byte tag. Counter 0 must match the one used to build the
    // datagram.
    ASSERT_TRUE(rk->Open(0, std::span<const uint8_t>(dgram).subspan(16), plain.data()));
    EXPECT_EQ(plain, content);

    // First packet confirms the responder's keypair exactly once.
    EXPECT_TRUE(ReceivedWithKeypair(p.responder.ctx, *p.responder.peer, rk));
    EXPECT_EQ(p.responder.peer->keypairs.Current(), rk);
    EXPECT_FALSE(ReceivedWithKeypair(p.responder.ctx, *p.responder.peer, rk));
    // Both index tables resolve the session indexes to the keypairs.
    EXPECT_EQ(p.initiator.index.Lookup(0x11223344).keypair, ik);
    EXPECT_EQ(p.responder.index.Lookup(0x55667788).keypair, rk);
}

TEST(KovexHandshake, StatesAndErrors) {
    Pair p;
    std::vector<uint8_t> init, resp;
    p.Run(init, resp);
    ASSERT_FALSE(HasFatalFailure());
    // Deriving the session resets the handshake state, so a second derivation from the same
    // handshake fails. The responder's side has been reset too, which is why creating another
    // response asks for a new initiation.
    EXPECT_EQ(p.initiator.peer->handshake.state, handshakeState::handshakeZeroed);
    auto err = BeginSymmetricSession(p.initiator.ctx, *p.initiator.peer);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "invalid state for keypair derivation: handshakeZeroed");
    MessageResponse mr;
    err = CreateMessageResponse(p.responder.ctx, *p.responder.peer, mr);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "handshake initiation must be consumed first");
    // A value outside the enum is printed with its number instead of being mapped to a known
    // state.
    EXPECT_EQ(String(static_cast<handshakeState>(9)), "Handshake(UNKNOWN:9)");

    // A response naming a keypair's index (not a handshake's) is ignored.
    MessageResponse rr;
    ASSERT_TRUE(rr.Unmarshal(resp));
    rr.Type = MessageResponseType;
    EXPECT_FALSE(ConsumeMessageResponse(p.initiator.ctx, rr));
    // A consumed message must carry kind 1 or 2, not the drawn value.
    MessageInitiation mi;
    ASSERT_TRUE(mi.Unmarshal(init));
    mi.Type = 7;
    EXPECT_FALSE(ConsumeMessageInitiation(p.responder.ctx, mi));
}

TEST(KovexHandshake, ReplayAndFlood) {
    Pair p;
    // Both messages are made before either is consumed, so afterwards only the responder's clock
    // changes.
    auto make = [&](MessageInitiation& m) {
        ASSERT_FALSE(CreateMessageInitiation(p.initiator.ctx, *p.initiator.peer, m));
        m.Type = MessageInitiationType;
    };
    MessageInitiation first, second;
    make(first);
    p.initiator.stamp.bytes[7] += 1;  // one second later
    make(second);
    TimePoint start = p.responder.now;
    ASSERT_TRUE(ConsumeMessageInitiation(p.responder.ctx, first));
    p.responder.now = start + std::chrono::milliseconds(20);
    EXPECT_FALSE(ConsumeMessageInitiation(p.responder.ctx, first)) << "same stamp: replay";
    // The second message has a newer stamp, so only the spacing rule can refuse it. The limit is
    // strict: 20 ms after the last accepted initiation is refused, 21 ms passes. The refusal must
    // not record the stamp, or the same message would count as a replay one millisecond later.
    EXPECT_FALSE(ConsumeMessageInitiation(p.responder.ctx, second)) << "within 20 ms: flood";
    p.responder.now = start + std::chrono::milliseconds(21);
    EXPECT_TRUE(ConsumeMessageInitiation(p.responder.ctx, second));
    EXPECT_FALSE(ConsumeMessageInitiation(p.responder.ctx, second)) << "replay after acceptance";
}

TEST(KovexHandshake, AllZeroStaticStaticBlocksBothDirections) {
    Pair p;
    // A low-order point as the peer's key: X25519 gives all zeros.
    NoisePublicKey lowOrder;  // the all-zero point
    p.initiator.peer->SetKeys(p.initiator.identity.privateKey, lowOrder, p.psk);
    // SetKeys keeps the all-zero result instead of failing; the error appears only when an
    // initiation is created.
    EXPECT_TRUE(isZero(p.initiator.peer->handshake.precomputedStaticStatic));
    MessageInitiation mi;
    auto err = CreateMessageInitiation(p.initiator.ctx, *p.initiator.peer, mi);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "invalid public key");
    std::array<uint8_t, 32> out;
    // Filled with a non-zero pattern so that the zeros checked below must have been written by
    // sharedSecret.
    out.fill(0xee);
    EXPECT_TRUE(p.initiator.identity.privateKey.sharedSecret(lowOrder, out));
    EXPECT_TRUE(isZero(out));
}

// Traces the initiator's slots over three runs. After the second, 0x01010101 is current and
// 0x11223344 previous; after the third, 0x03030303 is current, 0x01010101 previous, and 0x11223344
// has left the index table. The responder receives no transport message, so each run only replaces
// its next keypair.
TEST(KovexKeypairs, InitiatorRotationDropsOldIndexes) {
    Pair p;
    std::vector<uint8_t> a, b;
    p.Run(a, b);
    ASSERT_FALSE(HasFatalFailure());
    auto first = p.initiator.peer->keypairs.Current();
    // Second and third handshakes with fresh indexes.
    p.initiator.index.SetIndexSource([] { return 0x01010101u; });
    p.responder.index.SetIndexSource([] { return 0x02020202u; });
    // Without a newer stamp the responder would refuse the initiation as a replay, and without the
    // clock step below as a flood.
    p.initiator.stamp.bytes[7] += 1;
    p.responder.now += std::chrono::seconds(1);
    p.Run(a, b);
    ASSERT_FALSE(HasFatalFailure());
    auto second = p.initiator.peer->keypairs.Current();
    EXPECT_NE(first, second);
    EXPECT_EQ(p.initiator.peer->keypairs.previous, first);
    p.initiator.index.SetIndexSource([] { return 0x03030303u; });
    p.responder.index.SetIndexSource([] { return 0x04040404u; });
    p.initiator.stamp.bytes[7] += 1;
    p.responder.now += std::chrono::seconds(1);
    p.Run(a, b);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(p.initiator.peer->keypairs.previous, second);
    EXPECT_FALSE(p.initiator.index.Lookup(0x11223344).peer) << "the oldest keypair's index is gone";
    EXPECT_TRUE(p.initiator.index.Lookup(0x01010101).keypair);
    // Responder: the unconfirmed next keypair of the second run was replaced and its index dropped.
    EXPECT_FALSE(p.responder.index.Lookup(0x02020202).peer);
    EXPECT_TRUE(p.responder.index.Lookup(0x04040404).keypair);
}

TEST(KovexKeypairs, InitiatorWithUnconfirmedNext) {
    Pair p;
    std::vector<uint8_t> a, b;
    p.Run(a, b);  // the responder now holds an unconfirmed next keypair under index 0x55667788
    ASSERT_FALSE(HasFatalFailure());
    auto unconfirmed = p.responder.peer->keypairs.Next();
    ASSERT_TRUE(unconfirmed);
    // The responder starts a handshake of its own before any transport message arrived.
    p.responder.index.SetIndexSource([] { return 0x0a0a0a0au; });
    p.initiator.index.SetIndexSource([] { return 0x0b0b0b0bu; });
    p.responder.stamp.bytes[7] += 5;
    // The roles are swapped: the end called responder now sends the initiation, so its new keypair
    // has isInitiator set and goes straight to current.
    Pair::Exchange(p.responder, p.initiator, a, b);
    ASSERT_FALSE(HasFatalFailure());
    auto& kps = p.responder.peer->keypairs;
    EXPECT_FALSE(kps.Next());
    EXPECT_EQ(kps.previous, unconfirmed) << "the waiting next keypair becomes previous";
    ASSERT_TRUE(kps.Current());
    EXPECT_TRUE(kps.Current()->isInitiator);
    EXPECT_EQ(kps.Current()->localIndex, 0x0a0a0a0au);
    // As previous, the old keypair keeps its index, so transport messages that name it can still
    // be matched.
    EXPECT_TRUE(p.responder.index.Lookup(0x55667788).keypair);
    // A transport message under the old next keypair no longer promotes it.
    EXPECT_FALSE(ReceivedWithKeypair(p.responder.ctx, *p.responder.peer, unconfirmed));
}

TEST(KovexHandshake, DrawnTypesAreWrittenButNotHashed) {
    // With H1/H2 ranges the messages carry drawn values; consumption (kind set back to 1/2)
    // still succeeds, so the transcript does not include the type field.
    Pair p;
    // Each end sets only the range it sends with: the initiator for initiations, the responder for
    // responses. The consume functions get the kind from the caller, so the other end needs no
    // matching range in this test.
    p.initiator.wire.headers.init.Store(UintRange::Of(1000, 2000));
    p.responder.wire.headers.response.Store(UintRange::Of(3000, 4000));
    MessageInitiation mi;
    ASSERT_FALSE(CreateMessageInitiation(p.initiator.ctx, *p.initiator.peer, mi));
    EXPECT_TRUE(UintRange::Of(1000, 2000).Contains(mi.Type));
    std::vector<uint8_t> init(MessageInitiationSize);
    mi.Marshal(std::span<uint8_t, MessageInitiationSize>(init.data(), init.size()));
    p.initiator.peer->cookieGenerator.AddMacs(init);
    EXPECT_TRUE(p.responder.checker.CheckMAC1(init)) << "MAC1 covers the drawn value as written";
    init[0] ^= 1;
    EXPECT_FALSE(p.responder.checker.CheckMAC1(init));
    // mi.Type still holds a value from 1000 to 2000. The refusal must leave the peer's state
    // untouched, because the same message is accepted right after the kind is set.
    EXPECT_FALSE(ConsumeMessageInitiation(p.responder.ctx, mi)) << "kind not yet set to 1";
    mi.Type = MessageInitiationType;
    ASSERT_TRUE(ConsumeMessageInitiation(p.responder.ctx, mi));
    MessageResponse mr;
    ASSERT_FALSE(CreateMessageResponse(p.responder.ctx, *p.responder.peer, mr));
    EXPECT_TRUE(UintRange::Of(3000, 4000).Contains(mr.Type));
    mr.Type = MessageResponseType;
    EXPECT_TRUE(ConsumeMessageResponse(p.initiator.ctx, mr));
}

}  // namespace
}  // namespace kovex::device
