// The time rules of a running pair of devices on loopback UDP, each device on a clock the test
// moves: rekey after the configured time and message count, messages of an expired keypair
// dropped, keepalive after received data, key material erased at three times the keychain expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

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

}  // namespace
}  // namespace kovex::device
