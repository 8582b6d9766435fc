// Two devices on loopback UDP, configured through the configuration protocol, complete a
// handshake with default and with obfuscated wire settings.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "kovex/conn/bind.h"
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/uapi.h"

namespace kovex::device {
namespace {

using namespace std::chrono_literals;

// A device on a real UDP bind with a fresh random key, whose error log is collected. The mutex is
// needed because the device may log from its own threads.
struct Node {
    NoisePrivateKey priv;
    std::unique_ptr<Device> dev;
    std::vector<std::string> errors;
    std::mutex mu;
    Node() {
        (void)newPrivateKey(priv);
        Logger log;
        log.Errorf = [this](const std::string& l) {
            std::lock_guard lk(mu);
            errors.push_back(l);
        };
        dev = std::make_unique<Device>(std::make_shared<conn::StdNetBind>(), log);
    }
    std::string Pub() const { return ToHex(priv.publicKey().b); }
    void Set(const std::string& text) {
        std::istringstream in(text);
        auto err = IpcSetOperation(*dev, in);
        ASSERT_FALSE(err) << err->Error();
    }
};

// Order matters here. The devices come up before the peers are added, because no listen port is
// configured and b's port is known only once its socket is open. b learns about a before a gets an
// endpoint and starts, or b would not recognize the initiation.
void Pair(const std::string& wire) {
    Node a, b;
    a.Set("private_key=" + ToHex(a.priv.b) + "\n" + wire);
    b.Set("private_key=" + ToHex(b.priv.b) + "\n" + wire);
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    b.Set("public_key=" + a.Pub() + "\nallowed_ip=10.0.0.1/32\n");
    a.Set("public_key=" + b.Pub() + "\nendpoint=127.0.0.1:" + std::to_string(b.dev->net.port) +
          "\nallowed_ip=10.0.0.2/32\n");
    auto pa = a.dev->LookupPeer(b.priv.publicKey());
    auto pb = b.dev->LookupPeer(a.priv.publicKey());
    ASSERT_TRUE(pa && pb);
    ASSERT_FALSE(pa->SendHandshakeInitiation(false));
    std::shared_ptr<Keypair> ka, kb;
    // The handshake runs on the devices' threads, so this polls for up to 200 * 10 ms = 2 s. The
    // responder's keypair is read from Next, where it stays until a transport message arrives
    // under it.
    for (int i = 0; i < 200 && !(ka && kb); ++i) {
        std::this_thread::sleep_for(10ms);
        ka = pa->keypairs.Current();
        kb = pb->keypairs.Next();
    }
    ASSERT_TRUE(ka) << "initiator derived no keypair";
    ASSERT_TRUE(kb) << "responder derived no keypair";
    EXPECT_EQ(ka->sendKey, kb->receiveKey);
    EXPECT_EQ(ka->receiveKey, kb->sendKey);
    EXPECT_EQ(ka->remoteIndex, kb->localIndex);
    // The responder learned the initiator's endpoint from the initiation.
    ASSERT_TRUE(pb->endpoint.val);
    EXPECT_EQ(pb->endpoint.val->DstToString(), "127.0.0.1:" + std::to_string(a.dev->net.port));
    EXPECT_GT(pa->txBytes.load(), 0u);
    // A second initiation within the spacing sends nothing.
    uint64_t sent = pa->txBytes.load();
    // The call reports no error even when it sends nothing; only the unchanged byte count shows
    // it.
    ASSERT_FALSE(pa->SendHandshakeInitiation(false));
    EXPECT_EQ(pa->txBytes.load(), sent);
    // The error lists are read below without the mutex, so both devices are closed first.
    a.dev->Close();
    b.dev->Close();
    EXPECT_TRUE(a.errors.empty()) << a.errors.front();
    EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

TEST(KovexHandshakeUdp, DefaultWire) {
    Pair("");
}

TEST(KovexHandshakeUdp, ObfuscatedWire) {
    // Both ends get the same text. The h ranges do not overlap, so a type value points to a single
    // message kind: 15, for example, can only belong to h2.
    Pair(
        "jc=3\njmin=40\njmax=70\ns1=20\ns2=21\ns3=22\ns4=23\nh1=5-10\nh2=11-20\nh3=21\nh4=22-30\n"
        "header_protection_key=" +
        std::string(64, '7') + "\nrandom_trailers=true\ni1=<b 0xc0ffee><r 16><t>\ni3=<rd 8>\n");
}

TEST(KovexHandshakeUdp, MismatchedSettingsNeverHandshake) {
    // a draws initiation types from 100 to 200 while b keeps the default.
    Node a, b;
    a.Set("private_key=" + ToHex(a.priv.b) + "\nh1=100-200\n");
    b.Set("private_key=" + ToHex(b.priv.b) + "\n");
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    b.Set("public_key=" + a.Pub() + "\n");
    a.Set("public_key=" + b.Pub() + "\nendpoint=127.0.0.1:" + std::to_string(b.dev->net.port) + "\n");
    auto pa = a.dev->LookupPeer(b.priv.publicKey());
    auto pb = b.dev->LookupPeer(a.priv.publicKey());
    ASSERT_FALSE(pa->SendHandshakeInitiation(false));
    // A fixed wait instead of a poll, because the test checks that something does not happen.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(pb->keypairs.Next()) << "an initiation with a type outside H1 is dropped";
    // b was given no endpoint for a, so a value here would mean that the dropped datagram had
    // still changed the peer.
    EXPECT_FALSE(pb->endpoint.val);
}

}  // namespace
}  // namespace kovex::device
