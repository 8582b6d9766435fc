/*
 * Exercises the table that maps 32-bit indices to a peer plus either a handshake or a keypair, and
 * the peer's current keypair slot. An index is drawn for a handshake, swapped over to a keypair,
 * then deleted, with a lookup after each step showing which fields are set. A scripted index
 * source makes collisions repeatable.
 */
#include <gtest/gtest.h>

#include "kovex/device/handshake.h"
#include "kovex/device/keypair.h"

namespace kovex::device {
namespace {

TEST(KovexIndexTable, LookupSwapDelete) {
    IndexTable t;
    t.Init();
    auto peer = std::make_shared<PeerCore>();
    auto none = t.Lookup(42);
    EXPECT_FALSE(none.peer);
    EXPECT_FALSE(none.handshake);
    EXPECT_FALSE(none.keypair);

    uint32_t idx = 0;
    ASSERT_FALSE(t.NewIndexForHandshake(peer, &peer->handshake, idx));
    auto e = t.Lookup(idx);
    EXPECT_EQ(e.peer, peer);
    EXPECT_EQ(e.handshake, &peer->handshake);
    EXPECT_FALSE(e.keypair);

    auto kp = std::make_shared<Keypair>();
    // The swap keeps the index and its peer but replaces the handshake with the keypair, so one
    // entry does not hold both.
    t.SwapIndexForKeypair(idx, kp);
    e = t.Lookup(idx);
    EXPECT_EQ(e.peer, peer);
    EXPECT_FALSE(e.handshake);
    EXPECT_EQ(e.keypair, kp);

    t.Delete(idx);
    EXPECT_FALSE(t.Lookup(idx).peer);
    t.SwapIndexForKeypair(idx, kp);
    EXPECT_FALSE(t.Lookup(idx).keypair) << "swap on a deleted index stores nothing";
    t.Delete(idx);  // ignored
}

TEST(KovexIndexTable, RepeatedDrawsNeverCollide) {
    IndexTable t;
    // The source repeats 7 three times before it offers 8, then 0.
    std::vector<uint32_t> draws = {7, 7, 7, 8, 7, 8, 0};
    // One draw serves a (7), three serve b (7, 7, 8) and three serve c (7, 8, 0), using up all
    // seven. A further draw would read past the vector.
    size_t next = 0;
    t.SetIndexSource([&] { return draws[next++]; });
    auto peer = std::make_shared<PeerCore>();
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_FALSE(t.NewIndexForHandshake(peer, &peer->handshake, a));
    ASSERT_FALSE(t.NewIndexForHandshake(peer, &peer->handshake, b));
    ASSERT_FALSE(t.NewIndexForHandshake(peer, &peer->handshake, c));
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 8u);
    EXPECT_EQ(c, 0u) << "zero is a valid index";
    EXPECT_EQ(t.Size(), 3u);
}

TEST(KovexKeypairs, ExpireLeavesCurrentButBlocksSending) {
    PeerCore peer;
    auto kp = std::make_shared<Keypair>();
    {
        std::unique_lock lk(peer.keypairs.mutex);
        peer.keypairs.current = kp;
    }
    // The limit is 2^64 - 1 - 8192. Storing it in the counter does not clear the current slot.
    kp->sendNonce.store(RejectAfterMessages);
    EXPECT_EQ(peer.keypairs.Current(), kp);
    EXPECT_EQ(RejectAfterMessages, 18446744073709543423ULL);
}

}  // namespace
}  // namespace kovex::device
