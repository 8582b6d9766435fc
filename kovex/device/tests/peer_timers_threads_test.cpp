// The time rules of a running pair of devices on loopback UDP, each device on a clock the test
// moves: rekey after the configured time and message count, messages of an expired keypair
// dropped, keepalive after received data, key material erased at three times the keychain expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "clock_node.h"
#include "fake_tun.h"
#include "kovex/conn/bind.h"
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/uapi.h"

namespace kovex::device {
namespace {

using namespace std::chrono_literals;

struct Node {
    NoisePrivateKey priv;
    std::atomic<int64_t> offsetNs{0};
    std::unique_ptr<Device> dev;
    std::shared_ptr<testing::FakeTun> tun = std::make_shared<testing::FakeTun>();
    Node() {
        (void)newPrivateKey(priv);
        dev = std::make_unique<Device>(
            std::make_shared<conn::StdNetBind>(),
            NewLogger(getenv("KVX_VERBOSE") ? LogLevelVerbose : LogLevelSilent, "t: "),
            [this] { return SystemNow() + std::chrono::nanoseconds(offsetNs.load()); }, -1, tun);
    }
    void Advance(std::chrono::nanoseconds d) { offsetNs += d.count(); }
    std::string Pub() const { return ToHex(priv.publicKey().b); }
    void Set(const std::string& text) {
        std::istringstream in(text);
        auto err = IpcSetOperation(*dev, in);
        ASSERT_FALSE(err) << err->Error();
    }
};

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds total = 10s) {
    for (auto t = std::chrono::steady_clock::now() + total; std::chrono::steady_clock::now() < t;) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

const uint8_t ipA[4] = {10, 0, 0, 1}, ipB[4] = {10, 0, 0, 2};

std::vector<uint8_t> toB(uint8_t tag) {
    return testing::Ipv4Udp(ipA, ipB, std::vector<uint8_t>(100, tag));
}

// a initiates; both hold the same keypair when this returns.
class KovexPeerTimers : public ::testing::Test {
protected:
    void Start(const std::string& settings = "") {
        a.Set("private_key=" + ToHex(a.priv.b) + "\n" + settings);
        b.Set("private_key=" + ToHex(b.priv.b) + "\n" + settings);
        ASSERT_FALSE(a.dev->Up());
        ASSERT_FALSE(b.dev->Up());
        b.Set("public_key=" + a.Pub() + "\nallowed_ip=10.0.0.1/32\n");
        a.Set("public_key=" + b.Pub() + "\nendpoint=127.0.0.1:" + std::to_string(b.dev->net.port) +
              "\nallowed_ip=10.0.0.0/8\n");
        pa = a.dev->LookupPeer(b.priv.publicKey());
        pb = b.dev->LookupPeer(a.priv.publicKey());
        ASSERT_TRUE(pa && pb);
        ASSERT_FALSE(pa->SendHandshakeInitiation(false));
        ASSERT_TRUE(waitFor([&] { return pa->keypairs.Current() && pb->keypairs.Current(); }));
        first = pa->keypairs.Current();
        ASSERT_EQ(first->localIndex, pb->keypairs.Current()->remoteIndex);
    }
    void TearDown() override {
        a.dev->Close();
        b.dev->Close();
    }
    // Sends one packet a -> b and waits until b's TUN has it.
    void Deliver(uint8_t tag) {
        size_t seen = b.tun->WaitWritten(0, 0ms).size();
        a.tun->Inject(toB(tag));
        auto got = b.tun->WaitWritten(seen + 1, 10s);
        ASSERT_EQ(got.size(), seen + 1);
        EXPECT_EQ(got.back(), toB(tag));
    }
    Node a, b;
    std::shared_ptr<Peer> pa, pb;
    std::shared_ptr<Keypair> first;
};

TEST_F(KovexPeerTimers, RekeyAfterTime) {
    Start("rekey_after_time=100\n");
    Deliver(1);
    EXPECT_EQ(pa->keypairs.Current(), first) << "a young keypair keeps sending";
    // Past rekey_after_time the initiator's next send starts a new handshake; the packet still
    // goes out with the old keypair.
    a.Advance(101s);
    b.Advance(101s);  // b refuses initiations that follow each other too closely
    Deliver(2);
    ASSERT_TRUE(waitFor([&] { return pa->keypairs.Current() != first; }));
    Deliver(3);
    EXPECT_EQ(pb->keypairs.Current()->localIndex, pa->keypairs.Current()->remoteIndex);
}

TEST_F(KovexPeerTimers, RekeyAfterMessages) {
    Start();
    first->sendNonce.store((1ULL << 60) + 1);
    // Past the initiation spacing on both clocks, well short of the rekey time.
    a.Advance(6s);
    b.Advance(6s);
    Deliver(1);
    ASSERT_TRUE(waitFor([&] { return pa->keypairs.Current() != first; }));
    Deliver(2);
}

TEST_F(KovexPeerTimers, ExpiredKeypairMessagesDropped) {
    Start();
    // b's clock runs past the keychain expiry (180 s): the packet under the old keypair is dropped
    // on arrival.
    b.Advance(181s);
    uint64_t sent = pa->txBytes.load();
    size_t seen = b.tun->WaitWritten(0, 0ms).size();
    a.tun->Inject(toB(1));
    ASSERT_TRUE(waitFor([&] { return pa->txBytes.load() > sent; }));
    // A fresh handshake (past the initiation spacing on a's clock) gives a new keypair; the packet
    // after it arrives behind the dropped one on the same socket.
    a.Advance(6s);
    ASSERT_FALSE(pa->SendHandshakeInitiation(false));
    ASSERT_TRUE(waitFor([&] { return pa->keypairs.Current() != first; }));
    a.tun->Inject(toB(2));
    auto got = b.tun->WaitWritten(seen + 1, 10s);
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back(), toB(2)) << "the packet under the expired keypair never reached the TUN";
}

TEST_F(KovexPeerTimers, KeepaliveAfterReceivedData) {
    Start("keepalive_timeout=1\n");
    ASSERT_TRUE(waitFor([&] { return pb->rxBytes.load() > 0; }));  // a's confirming keepalive
    uint64_t before = pa->rxBytes.load();
    Deliver(1);
    // b has nothing to answer with, so its keepalive timer sends an empty message.
    ASSERT_TRUE(waitFor([&] { return pa->rxBytes.load() >= before + 32; }));
    EXPECT_TRUE(a.tun->WaitWritten(0, 0ms).empty()) << "a keepalive is not written to the TUN";
}

TEST_F(KovexPeerTimers, KeyMaterialErasedAtThreeTimesExpiry) {
    {
        Device plain(std::make_shared<conn::StdNetBind>(), Logger{});
        EXPECT_EQ(SaturatingMul(plain.keychainExpireTime(), 3), std::chrono::nanoseconds(540s));
        std::istringstream cfg("reject_after_time=100-200\n");
        ASSERT_FALSE(IpcSetOperation(plain, cfg));
        EXPECT_EQ(plain.keychainExpireTime(), std::chrono::nanoseconds(200s)) << "the upper bound";
        plain.Close();
    }
    // With reject_after_time 1 the keys go after 3 s.
    Start("reject_after_time=1\n");
    EXPECT_TRUE(pa->timers.zeroKeyMaterial.IsPending());
    ASSERT_TRUE(waitFor([&] { return !pa->keypairs.Current() && !pb->keypairs.Current(); }, 20s));
    EXPECT_FALSE(pa->keypairs.Next());
}

// On clocks that stand still until the test moves them: each peer timer fires when its device's
// clock reaches the deadline, and not a millisecond before.
class KovexPeerClock : public ::testing::Test {
protected:
    void Pair(const std::string& peerLines = "") {
        a.Set("private_key=" + ToHex(a.priv.b) + "\n");
        b.Set("private_key=" + ToHex(b.priv.b) + "\n");
        ASSERT_FALSE(a.dev->Up());
        ASSERT_FALSE(b.dev->Up());
        b.Set("public_key=" + a.Pub() + "\nallowed_ip=10.0.0.1/32\n");
        a.Set("public_key=" + b.Pub() + "\nendpoint=127.0.0.1:" + b.Port() + "\nallowed_ip=10.0.0.0/8\n" + peerLines);
        pa = a.dev->LookupPeer(b.priv.publicKey());
        pb = b.dev->LookupPeer(a.priv.publicKey());
        ASSERT_TRUE(pa && pb);
        (void)pa->SendHandshakeInitiation(false);
        ASSERT_TRUE(testing::waitFor([&] { return pa->keypairs.Current() && pb->keypairs.Current(); }));
        // a's confirming keepalive has reached b.
        ASSERT_TRUE(testing::waitFor([&] { return pb->rxBytes.load() >= 32 + MessageInitiationSize; }));
    }
    // The node's datagrams of exactly `size` bytes to `to`.
    static size_t Sent(testing::ClockNode& n, const std::string& to, size_t size) {
        size_t count = 0;
        for (const auto& c : n.bind->Calls()) {
            if (c.to != to) continue;
            for (size_t s : c.sizes) count += s == size;
        }
        return count;
    }
    // False when f is still false a while after the clock moved: the timers had their chance.
    static bool StaysFalse(const std::function<bool()>& f) {
        std::this_thread::sleep_for(40ms);
        return !f();
    }
    std::string ToA() { return "127.0.0.1:" + a.Port(); }
    std::string ToB() { return "127.0.0.1:" + b.Port(); }

    testing::ClockNode a, b;
    std::shared_ptr<Peer> pa, pb;
};

TEST_F(KovexPeerClock, RetransmissionWithinJitterThenGivingUp) {
    // Nobody answers: with max_handshake_attempts 2 the initiation is retried three times, each 5 s
    // plus 0 to 333 ms after the one before, and the fourth expiry gives up, drops the staged packet
    // and schedules the erasure of key material.
    conn::StdNetBind sink;
    std::vector<conn::ReceiveFunc> fns;
    uint16_t sinkPort = 0;
    ASSERT_FALSE(sink.Open(0, fns, sinkPort));
    const std::string to = "127.0.0.1:" + std::to_string(sinkPort);
    NoisePrivateKey other;
    ASSERT_FALSE(newPrivateKey(other));
    a.Set("private_key=" + ToHex(a.priv.b) + "\nmax_handshake_attempts=2\n");
    ASSERT_FALSE(a.dev->Up());
    a.Set("public_key=" + ToHex(other.publicKey().b) + "\nendpoint=" + to + "\nallowed_ip=10.0.0.0/8\n");
    auto peer = a.dev->LookupPeer(other.publicKey());
    a.tun->Inject(toB(1));
    auto initiations = [&] { return Sent(a, to, MessageInitiationSize); };
    // Each initiation re-arms the retransmission right after it went out.
    auto sent = [&](size_t n) { return initiations() == n && peer->timers.retransmitHandshake.IsPending(); };
    ASSERT_TRUE(testing::waitFor([&] { return sent(1) && peer->queue.staged.Size() == 1; }));
    auto sentAt = 0ns;
    for (uint32_t k = 1; k <= 3; ++k) {
        a.SetClock(sentAt + 5s - 1ms);
        EXPECT_TRUE(StaysFalse([&] { return peer->timers.handshakeAttempts.load() >= k; })) << "early retry " << k;
        a.SetClock(sentAt + 5334ms);
        ASSERT_TRUE(testing::waitFor([&] { return sent(k + 1); })) << "retry " << k;
        EXPECT_EQ(peer->timers.handshakeAttempts.load(), k);
        EXPECT_EQ(
            a.Logged(" - Handshake did not complete after 5 seconds, retrying (try " + std::to_string(k + 1) + ")"),
            1u);
        sentAt = a.Clock();
    }
    a.SetClock(sentAt + 5s - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return a.Logged("giving up") > 0; }));
    a.SetClock(sentAt + 5334ms);
    ASSERT_TRUE(testing::waitFor([&] { return a.Logged("giving up") > 0; }));
    EXPECT_EQ(a.Logged(peer->String() + " - Handshake did not complete after 4 attempts, giving up"), 1u);
    // The handler logs first, then drops the staged packet and schedules the erasure.
    EXPECT_TRUE(testing::waitFor([&] { return peer->queue.staged.Size() == 0; })) << "the staged packet is dropped";
    EXPECT_TRUE(testing::waitFor([&] { return peer->timers.zeroKeyMaterial.IsPending(); }));
    EXPECT_EQ(initiations(), 4u);
    sink.Close();
}

TEST_F(KovexPeerClock, NewHandshakeFifteenSecondsAfterUnansweredData) {
    Pair();
    a.tun->Inject(toB(1));
    ASSERT_EQ(b.tun->WaitWritten(1, 10s).size(), 1u);
    ASSERT_TRUE(testing::waitFor([&] { return pa->timers.newHandshake.IsPending(); }));
    const std::string line = pa->String() + " - Retrying handshake because we stopped hearing back after 15 seconds";
    a.SetClock(15s - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return a.Logged(line) > 0; }));
    const size_t before = Sent(a, ToB(), MessageInitiationSize);
    a.SetClock(15334ms);
    ASSERT_TRUE(testing::waitFor([&] { return a.Logged(line) == 1; }));
    EXPECT_TRUE(testing::waitFor([&] { return Sent(a, ToB(), MessageInitiationSize) == before + 1; }));
}

TEST_F(KovexPeerClock, PersistentKeepaliveEveryInterval) {
    Pair("persistent_keepalive_interval=25\n");
    const size_t k0 = Sent(a, ToB(), MessageKeepaliveSize);
    auto keepalives = [&] { return Sent(a, ToB(), MessageKeepaliveSize); };
    a.SetClock(25s - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return keepalives() > k0; }));
    a.SetClock(25s);
    ASSERT_TRUE(testing::waitFor([&] { return keepalives() == k0 + 1; }));
    // The keepalive is itself a packet sent: the next one follows a full interval later.
    a.SetClock(50s - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return keepalives() > k0 + 1; }));
    a.SetClock(50s);
    EXPECT_TRUE(testing::waitFor([&] { return keepalives() == k0 + 2; }));
}

TEST_F(KovexPeerClock, DataWhileKeepalivePendingAsksForAnother) {
    Pair();
    const size_t k0 = Sent(b, ToA(), MessageKeepaliveSize);
    a.tun->Inject(toB(1));
    ASSERT_EQ(b.tun->WaitWritten(1, 10s).size(), 1u);
    EXPECT_TRUE(pb->timers.sendKeepalive.IsPending());
    EXPECT_FALSE(pb->timers.needAnotherKeepalive.load());
    a.tun->Inject(toB(2));
    ASSERT_EQ(b.tun->WaitWritten(2, 10s).size(), 2u);
    EXPECT_TRUE(pb->timers.needAnotherKeepalive.load()) << "data while the passive keepalive is pending";
    auto keepalives = [&] { return Sent(b, ToA(), MessageKeepaliveSize); };
    b.SetClock(10s - 1ms);
    EXPECT_TRUE(StaysFalse([&] { return keepalives() > k0; }));
    b.SetClock(10s);
    ASSERT_TRUE(testing::waitFor([&] { return keepalives() == k0 + 1; }));
    EXPECT_TRUE(testing::waitFor([&] { return !pb->timers.needAnotherKeepalive.load(); }))
        << "the expiry took the request";
}

}  // namespace
}  // namespace kovex::device
