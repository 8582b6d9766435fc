/*
 * Checks the table that maps IPv4 and IPv6 prefixes to peers, where a lookup returns the peer of
 * the longest matching prefix or null. Text addresses become raw bytes, 4 or 16 of them, and that
 * length tells the families apart. Peers are compared by shared pointer, and several tests also
 * read a peer's own trieEntries, because the table and those per-peer lists have to change
 * together. The last test replays random operations against a plain list that is searched in full.
 */
#include "kovex/device/allowedips.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

namespace kovex::device {
namespace {

std::vector<uint8_t> Addr(const char* text) {
    std::vector<uint8_t> out(16);
    if (inet_pton(AF_INET, text, out.data()) == 1) {
        out.resize(4);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
    }
    return out;
}

Prefix P(const char* text) {
    auto p = Prefix::Parse(text);
    EXPECT_TRUE(p) << text;
    return *p;
}

struct KovexTable : ::testing::Test {
    AllowedIPs t;
    std::shared_ptr<PeerCore> a = std::make_shared<PeerCore>(), b = std::make_shared<PeerCore>(),
                              c = std::make_shared<PeerCore>();
    std::shared_ptr<PeerCore> At(const char* addr) { return t.Lookup(Addr(addr)); }
};

TEST_F(KovexTable, LongestPrefixAndRemoval) {
    t.Insert(P("0.0.0.0/0"), a);
    t.Insert(P("10.0.0.0/8"), b);
    EXPECT_EQ(At("10.1.2.3"), b);
    EXPECT_EQ(At("11.0.0.1"), a);
    t.Remove(P("10.0.0.0/8"), b);
    EXPECT_EQ(At("10.1.2.3"), a);
}

TEST_F(KovexTable, MaskingOnInsertAndRemove) {
    t.Insert(P("10.1.2.3/8"), a);
    auto entries = t.EntriesForPeer(a);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Bytes()[1], 0);
    EXPECT_EQ(At("10.200.0.1"), a);
    t.Remove(P("10.9.9.9/8"), a);
    EXPECT_FALSE(At("10.200.0.1"));
    EXPECT_TRUE(a->trieEntries.empty());
}

TEST_F(KovexTable, OwnerChangeMovesBetweenPeerLists) {
    t.Insert(P("192.168.0.0/16"), a);
    t.Insert(P("192.168.0.0/16"), b);
    EXPECT_EQ(At("192.168.4.4"), b);
    EXPECT_TRUE(a->trieEntries.empty());
    EXPECT_EQ(b->trieEntries.size(), 1u);
}

TEST_F(KovexTable, WrongPeerOrCoveredPrefixLeavesTable) {
    t.Insert(P("10.0.0.0/8"), a);
    t.Remove(P("10.0.0.0/8"), b);
    t.Remove(P("10.1.0.0/16"), a);
    EXPECT_EQ(At("10.1.1.1"), a);
}

TEST_F(KovexTable, BranchingNodeComesAndGoes) {
    t.Insert(P("10.0.0.0/24"), a);
    t.Insert(P("10.0.1.0/24"), b);
    EXPECT_EQ(At("10.0.0.9"), a);
    EXPECT_EQ(At("10.0.1.9"), b);
    EXPECT_FALSE(At("10.0.2.9"));
    t.Remove(P("10.0.0.0/24"), a);
    EXPECT_FALSE(At("10.0.0.9"));
    EXPECT_EQ(At("10.0.1.9"), b);
    t.Insert(P("10.0.0.0/24"), c);
    EXPECT_EQ(At("10.0.0.9"), c);
}

TEST_F(KovexTable, HostPrefixesAndFamilies) {
    t.Insert(P("10.0.0.1/32"), a);
    EXPECT_EQ(At("10.0.0.1"), a);
    EXPECT_FALSE(At("10.0.0.2"));
    t.Insert(P("::ffff:10.0.0.1/128"), b);
    EXPECT_EQ(At("::ffff:10.0.0.1"), b);
    EXPECT_EQ(At("10.0.0.1"), a) << "IPv4 lookups never see IPv6 prefixes";
    t.Insert(P("2001:db8::/32"), c);
    t.Insert(P("2001:db8:1::/48"), a);
    EXPECT_EQ(At("2001:db8:1::5"), a);
    EXPECT_EQ(At("2001:db8:2::5"), c);
    EXPECT_FALSE(At("2001:db9::1"));
    t.Insert(P("::/0"), b);
    EXPECT_EQ(At("2001:db9::1"), b);
}

TEST_F(KovexTable, EmptyAndRemoveByPeer) {
    EXPECT_FALSE(At("1.2.3.4"));
    EXPECT_FALSE(At("::1"));
    t.RemoveByPeer(a);  // no prefixes: nothing happens
    t.Insert(P("10.0.0.0/8"), a);
    t.Insert(P("172.16.0.0/12"), a);
    t.Insert(P("fd00::/8"), a);
    t.Insert(P("10.1.0.0/16"), b);
    t.RemoveByPeer(a);
    EXPECT_TRUE(a->trieEntries.empty());
    EXPECT_FALSE(At("10.2.0.1"));
    EXPECT_FALSE(At("172.16.0.1"));
    EXPECT_FALSE(At("fd00::1"));
    EXPECT_EQ(At("10.1.0.1"), b);
}

// Against a brute-force longest-prefix match over random prefixes, inserts and removals.
TEST_F(KovexTable, MatchesBruteForce) {
    std::mt19937 rng(7);
    std::vector<std::shared_ptr<PeerCore>> peers = {a, b, c};
    struct Entry {
        uint32_t addr;
        uint8_t bits;
        int peer;
    };
    std::vector<Entry> model;
    // Zero bits is a separate case because shifting a 32-bit value by 32 is undefined. For 8 bits
    // the mask is 0xff000000.
    auto masked = [](uint32_t v, uint8_t bits) { return bits == 0 ? 0 : v & (~0u << (32 - bits)); };
    auto toPrefix = [](uint32_t v, uint8_t bits) {
        Prefix p;
        p.addrLen = 4;
        p.bits = bits;
        p.addr[0] = static_cast<uint8_t>(v >> 24);
        p.addr[1] = static_cast<uint8_t>(v >> 16);
        p.addr[2] = static_cast<uint8_t>(v >> 8);
        p.addr[3] = static_cast<uint8_t>(v);
        return p;
    };
    for (int step = 0; step < 3000; ++step) {
        // Four bits per octet are kept and the first octet becomes 10, 11, 14 or 15, so prefixes
        // often repeat or nest.
        uint32_t v = (rng() & 0x0f0f0f0f) | 0x0a000000;
        uint8_t bits = static_cast<uint8_t>(rng() % 33);
        int peer = static_cast<int>(rng() % 3);
        uint32_t m = masked(v, bits);
        auto it =
            std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.addr == m && e.bits == bits; });
        if (rng() % 3 == 0) {
            // The table gets the unmasked address while the model stores the masked one, so
            // masking is tested too. The model drops its entry only if the random peer owns it.
            t.Remove(toPrefix(v, bits), peers[peer]);
            if (it != model.end() && it->peer == peer) model.erase(it);
        } else {
            t.Insert(toPrefix(v, bits), peers[peer]);
            if (it != model.end()) {
                it->peer = peer;
            } else {
                model.push_back({m, bits, peer});
            }
        }
        uint32_t q = (rng() & 0x0f0f0f0f) | 0x0a000000;
        int best = -1, bestBits = -1;
        for (const auto& e : model) {
            // Ties cannot occur: two matching entries of equal length would have the same masked
            // address, and the model holds each prefix once. Starting from -1 lets a /0 entry win
            // over no match.
            if (masked(q, e.bits) == e.addr && e.bits > bestBits) {
                best = e.peer;
                bestBits = e.bits;
            }
        }
        auto p = toPrefix(q, 32);
        auto got = t.Lookup(p.Bytes());
        ASSERT_EQ(got, best < 0 ? nullptr : peers[best]) << "step " << step;
    }
    size_t listed = a->trieEntries.size() + b->trieEntries.size() + c->trieEntries.size();
    EXPECT_EQ(listed, model.size());
}

}  // namespace
}  // namespace kovex::device
