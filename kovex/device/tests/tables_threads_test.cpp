// Concurrent use of the allowed-IPs table, the index table and the keypair slots.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "kovex/device/allowedips.h"
#include "kovex/device/handshake.h"

namespace kovex::device {
namespace {

// Stresses three shared structures from several threads and checks a property that must hold under
// any interleaving: a covered address always finds a peer, no index is given out twice, and a
// waiting keypair is confirmed once. Threads report through atomics or slots of their own, and
// results are judged after the joins.
TEST(KovexTablesThreads, AllowedIPsLookupsDuringChanges) {
    AllowedIPs t;
    auto a = std::make_shared<PeerCore>(), b = std::make_shared<PeerCore>();
    t.Insert(*Prefix::Parse("10.0.0.0/8"), a);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            const uint8_t addr[4] = {10, 1, 2, 3};
            while (!stop) {
                auto p = t.Lookup(addr);
                if (p != a && p != b) wrong++;
            }
        });
    }
    for (int i = 0; i < 400; ++i) {
        t.Insert(*Prefix::Parse("10.1.0.0/16"), b);
        t.Remove(*Prefix::Parse("10.1.0.0/16"), b);
        // At i = 0, 100, 200 and 300 this runs just after b's only prefix was removed, so it
        // covers a peer with nothing left in the table.
        if (i % 100 == 0) t.RemoveByPeer(b);
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(KovexTablesThreads, IndexTableConcurrentHandshakes) {
    IndexTable t;
    auto peer = std::make_shared<PeerCore>();
    // A narrow source forces collisions between threads.
    std::atomic<uint32_t> counter{0};
    // The source yields 64 different values and the test asks for 40, so there is room for every
    // request.
    t.SetIndexSource([&] { return counter.fetch_add(1) % 64; });
    std::vector<std::thread> ts;
    std::vector<std::vector<uint32_t>> got(4);
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                uint32_t idx;
                ASSERT_FALSE(t.NewIndexForHandshake(peer, &peer->handshake, idx));
                // Each thread appends only to its own vector, so no lock is needed.
                got[i].push_back(idx);
                (void)t.Lookup(idx);
            }
        });
    }
    for (auto& th : ts) th.join();
    // The set merges equal values, so a single repeated index would leave fewer than 40.
    std::set<uint32_t> all;
    for (auto& v : got) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 40u) << "no index handed out twice";
}

TEST(KovexTablesThreads, NextKeypairConfirmedOnceUnderContention) {
    IndexTable index;
    StaticIdentity id;
    WireSettings wire;
    HandshakeContext ctx{id, index, wire, nullptr};
    PeerCore peer;
    auto kp = std::make_shared<Keypair>();
    {
        // Taken before the next slot is written, as the slot belongs to the state this mutex
        // guards.
        std::unique_lock lk(peer.keypairs.mutex);
        peer.keypairs.storeNext(kp);
    }
    std::atomic<int> confirmed{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
        ts.emplace_back([&] {
            // The bool result adds 0 or 1, so 600 calls must sum to exactly 1.
            for (int k = 0; k < 100; ++k) confirmed += ReceivedWithKeypair(ctx, peer, kp);
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(confirmed.load(), 1);
    // Confirmation also has to move the keypair from the next slot to the current one.
    EXPECT_EQ(peer.keypairs.Current(), kp);
}

}  // namespace
}  // namespace kovex::device
