// Two devices on loopback UDP, configured through the configuration protocol, complete a
// handshake and exchange IP packets through in-memory TUN devices, with default and with
// obfuscated wire settings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kovex/conn/bind.h"
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/uapi.h"
#include "fake_tun.h"
#include "recording_bind.h"

namespace kovex::device {
namespace {

using namespace std::chrono_literals;

struct Node {
    NoisePrivateKey priv;
    std::unique_ptr<Device> dev;
    std::vector<std::string> errors;
    std::mutex mu;
    std::shared_ptr<testing::FakeTun> tun = std::make_shared<testing::FakeTun>();
    explicit Node(std::shared_ptr<conn::Bind> bind = std::make_shared<conn::StdNetBind>()) {
        (void)newPrivateKey(priv);
        Logger log;
        log.Errorf = [this](const std::string& l) {
            std::lock_guard lk(mu);
            errors.push_back(l);
        };
        dev = std::make_unique<Device>(std::move(bind), log, SystemNow, -1, tun);
    }
    std::string Pub() const { return ToHex(priv.publicKey().b); }
    void Set(const std::string& text) {
        std::istringstream in(text);
        auto err = IpcSetOperation(*dev, in);
        ASSERT_FALSE(err) << err->Error();
    }
};

// Both devices up with their keys and settings, each the other's peer: a reaches b on
// its loopback port and routes 10.0.0.0/8 there, b takes 10.0.0.1 from a.
struct Linked {
    std::shared_ptr<Peer> pa;  // b, as a's peer
    std::shared_ptr<Peer> pb;  // a, as b's peer
};
void Link(Node& a, const std::string& settingsA, Node& b, const std::string& settingsB, Linked& out) {
    a.Set("private_key=" + ToHex(a.priv.b) + "\n" + settingsA);
    b.Set("private_key=" + ToHex(b.priv.b) + "\n" + settingsB);
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    b.Set("public_key=" + a.Pub() + "\nallowed_ip=10.0.0.1/32\n");
    a.Set("public_key=" + b.Pub() + "\nendpoint=127.0.0.1:" + std::to_string(b.dev->net.port) +
          "\nallowed_ip=10.0.0.0/8\n");
    out.pa = a.dev->LookupPeer(b.priv.publicKey());
    out.pb = b.dev->LookupPeer(a.priv.publicKey());
}

// Waits up to tries times 10 ms until both ends hold a current keypair.
bool WaitKeypairs(const Linked& l, int tries) {
    for (int i = 0; i < tries && !(l.pa->keypairs.Current() && l.pb->keypairs.Current()); ++i)
        std::this_thread::sleep_for(10ms);
    return l.pa->keypairs.Current() && l.pb->keypairs.Current();
}

void Pair(const std::string& wire) {
    Node a, b;
    Linked l;
    ASSERT_NO_FATAL_FAILURE(Link(a, wire, b, wire, l));
    auto pa = l.pa;
    auto pb = l.pb;
    ASSERT_TRUE(pa && pb);
    ASSERT_FALSE(pa->SendHandshakeInitiation(false));
    // The initiator's keepalive, the first transport message, confirms the responder's keypair.
    std::shared_ptr<Keypair> ka, kb;
    for (int i = 0; i < 200 && !(ka && kb); ++i) {
        std::this_thread::sleep_for(10ms);
        ka = pa->keypairs.Current();
        kb = pb->keypairs.Current();
    }
    ASSERT_TRUE(ka) << "initiator derived no keypair";
    ASSERT_TRUE(kb) << "responder derived no keypair";
    EXPECT_EQ(ka->sendKey, kb->receiveKey);
    EXPECT_EQ(ka->receiveKey, kb->sendKey);
    EXPECT_EQ(ka->remoteIndex, kb->localIndex);
    // The responder learned the initiator's endpoint from the initiation.
    std::shared_ptr<conn::Endpoint> learned;
    {
        std::lock_guard lk(pb->endpoint.mutex);
        learned = pb->endpoint.val;
    }
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->DstToString(), "127.0.0.1:" + std::to_string(a.dev->net.port));
    EXPECT_GT(pa->txBytes.load(), 0u);
    // IP packets cross in both directions, each delivered once and in order.
    const uint8_t ipA[4] = {10, 0, 0, 1}, ipB[4] = {10, 0, 0, 2};
    std::vector<std::vector<uint8_t>> toB, toA;
    for (int i = 0; i < 20; ++i) {
        toB.push_back(
            testing::Ipv4Udp(ipA, ipB, std::vector<uint8_t>(static_cast<size_t>(i * 60), static_cast<uint8_t>(i))));
        toA.push_back(testing::Ipv4Udp(ipB, ipA, std::vector<uint8_t>(1200, static_cast<uint8_t>(i))));
    }
    // The TUN readers were already waiting in their first read when S4 was configured: the very
    // first packets still go out with the prefix in force when they are sealed.
    size_t seenB = 0, seenA = 0;
    for (auto& p : toB) a.tun->Inject(p);
    for (auto& p : toA) b.tun->Inject(p);
    EXPECT_EQ(b.tun->WaitWritten(seenB + toB.size(), 5s), toB);
    EXPECT_EQ(a.tun->WaitWritten(seenA + toA.size(), 5s), toA);
    // A packet with a source outside the sender's allowed IPs is not delivered.
    const uint8_t stranger[4] = {10, 9, 9, 9};
    a.tun->Inject(testing::Ipv4Udp(stranger, ipB, {1, 2, 3}));
    a.tun->Inject(testing::Ipv4Udp(ipA, ipB, {4, 5, 6}));
    auto got = b.tun->WaitWritten(seenB + toB.size() + 1, 5s);
    ASSERT_EQ(got.size(), toB.size() + 1);
    EXPECT_EQ(got.back(), testing::Ipv4Udp(ipA, ipB, {4, 5, 6}));

    // A second initiation within the spacing sends nothing.
    uint64_t sent = pa->txBytes.load();
    ASSERT_FALSE(pa->SendHandshakeInitiation(false));
    EXPECT_EQ(pa->txBytes.load(), sent);
    a.dev->Close();
    b.dev->Close();
    EXPECT_TRUE(a.errors.empty()) << a.errors.front();
    EXPECT_TRUE(b.errors.empty()) << b.errors.front();
}

TEST(KovexHandshakeUdp, DefaultWire) {
    Pair("");
}

TEST(KovexHandshakeUdp, ObfuscatedWire) {
    Pair(
        "jc=3\njmin=40\njmax=70\ns1=20\ns2=21\ns3=22\ns4=23\nh1=5-10\nh2=11-20\nh3=21\nh4=22-30\n"
        "header_protection_key=" +
        std::string(64, '7') + "\nrandom_trailers=true\ni1=<b 0xc0ffee><r 16><t>\ni3=<rd 8>\n");
}

TEST(KovexHandshakeUdp, DatagramBeyondTheBufferIsDroppedWithOneError) {
    // With S4 64000 a 1,519-byte packet fills the read buffer; its tag would end past 65,535 bytes.
    Node a, b;
    Linked l;
    ASSERT_NO_FATAL_FAILURE(Link(a, "s4=64000\n", b, "s4=64000\n", l));
    ASSERT_FALSE(l.pa->SendHandshakeInitiation(false));
    ASSERT_TRUE(WaitKeypairs(l, 500));
    const uint8_t ipA[4] = {10, 0, 0, 1}, ipB[4] = {10, 0, 0, 2};
    // The TUN reader's first read started before S4 was set; the packet is framed with S4 all the same.
    auto oversized = testing::Ipv4Udp(ipA, ipB, std::vector<uint8_t>(1519 - 28, 1));
    a.tun->Inject(oversized);
    size_t seen = 0;
    auto fits = testing::Ipv4Udp(ipA, ipB, std::vector<uint8_t>(1400, 2));
    a.tun->Inject(fits);
    auto got = b.tun->WaitWritten(seen + 1, 5s);
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back(), fits) << "the oversized packet is not delivered, the next one is";
    a.dev->Close();
    b.dev->Close();
    size_t dropped = 0;
    for (const auto& e : a.errors)
        dropped += e.find("does not fit the message buffer - packet dropped") != std::string::npos;
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(a.errors.size(), dropped) << "one error line per dropped packet, nothing else";
}

TEST(KovexHandshakeUdp, StagedPacketTakesThePrefixInForceWhenSent) {
    // A packet read and staged under S4 0 waits for a handshake that only succeeds after both ends
    // moved to S4 32 with header protection: it must leave with the new prefix, or b cannot read it.
    Node a, b;
    a.Set("private_key=" + ToHex(a.priv.b) + "\nrekey_timeout=1\n");
    b.Set("private_key=" + ToHex(b.priv.b) + "\n");
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    a.Set("public_key=" + b.Pub() + "\nendpoint=127.0.0.1:" + std::to_string(b.dev->net.port) +
          "\nallowed_ip=10.0.0.0/8\n");
    auto pa = a.dev->LookupPeer(b.priv.publicKey());
    const uint8_t ipA[4] = {10, 0, 0, 1}, ipB[4] = {10, 0, 0, 2};
    auto pkt = testing::Ipv4Udp(ipA, ipB, std::vector<uint8_t>(300, 0x5a));
    a.tun->Inject(pkt);
    // b does not know a yet: the first initiation is refused and the packet stays staged.
    for (int i = 0; i < 200 && pa->queue.staged.Size() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pa->queue.staged.Size(), 1u);
    const std::string wire = "s1=40\ns2=41\ns3=42\ns4=32\nheader_protection_key=" + std::string(64, 'c') + "\n";
    b.Set(wire + "public_key=" + a.Pub() + "\nallowed_ip=10.0.0.1/32\n");
    a.Set(wire);
    // The retransmission (rekey_timeout 1) completes the handshake and flushes the staged packet.
    auto got = b.tun->WaitWritten(1, 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], pkt);
    a.dev->Close();
    b.dev->Close();
}

// The process's peak resident set in KiB.
long peakRssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(KovexHandshakeUdp, JunkStaysWithinTheHandshakeBudget) {
    auto bind = std::make_shared<testing::RecordingBind>();
    bind->KeepBytes(false);
    Node a(bind), b;
    // A count beyond what one handshake may send, or junk beyond its byte budget (1,024 datagrams
    // near the datagram limit, 64 MiB at every initiation and retry), is refused as an invalid value
    // and not applied.
    struct Refused {
        const char* text;
        const char* error;
    } refused[] = {
        {"jc=4294967295\n",
         "IPC error -22: failed to parse jc: 4294967295 junk packets exceed the 1024 one handshake may send"},
        {"jc=1024\njmax=65507\n",
         "IPC error -22: failed to parse jmax: 67078144 bytes of special and junk packets "
         "exceed the 1048576 one handshake may send"},
        {"jc=1024\njmin=60000\njmax=60000\n",
         "IPC error -22: failed to parse jmin: 61440000 bytes of special and "
         "junk packets exceed the 1048576 one handshake may send"},
    };
    for (const auto& r : refused) {
        a.Set("jc=0\njmin=0\njmax=0\n");
        std::istringstream in(r.text);
        auto err = IpcSetOperation(*a.dev, in);
        ASSERT_TRUE(err) << r.text;
        EXPECT_EQ(err->code, -22);
        EXPECT_EQ(err->Error(), r.error);
        EXPECT_EQ(MaxJunkBytes(a.dev->wire.junk.count.load(), a.dev->wire.junk.min.load(), a.dev->wire.junk.max.load()),
                  0u)
            << r.text;
    }
    // Junk up to the budget still goes out: the largest count with 1,024-byte datagrams, 1 MiB, chunk
    // by chunk, and the peak memory of the process does not grow by the junk it sends.
    Linked l;
    ASSERT_NO_FATAL_FAILURE(Link(a, "rekey_timeout=1\njc=1024\njmin=1024\njmax=1024\n", b, "", l));
    auto pa = l.pa;
    bind->Forget();
    const long before = peakRssKiB();
    ASSERT_FALSE(pa->SendHandshakeInitiation(false));
    const long grown = peakRssKiB() - before;
    EXPECT_LT(grown, 16 * 1024) << "KiB of peak memory for one initiation";
    // The send calls of this initiation: up to the one that ends with the initiation (a keepalive may
    // follow once b has answered).
    size_t datagrams = 0, junk = 0;
    bool initiationLast = false;
    for (const auto& c : bind->Calls()) {
        size_t bytes = 0;
        for (size_t n : c.sizes) {
            bytes += n;
            junk += n == 1024;
        }
        EXPECT_LE(c.sizes.size(), SendChunkDatagrams);
        EXPECT_LE(bytes, SendChunkBytes);
        datagrams += c.sizes.size();
        if (c.sizes.back() == MessageInitiationSize) {
            initiationLast = true;
            break;
        }
    }
    EXPECT_TRUE(initiationLast) << "the initiation goes last";
    EXPECT_EQ(junk, 1024u);
    EXPECT_EQ(datagrams, 1025u) << "every junk datagram and the initiation";
    // The device keeps working: without junk, the handshake completes (by a retransmission if b
    // missed the first initiation behind the junk).
    a.Set("jc=0\n");
    EXPECT_TRUE(WaitKeypairs(l, 1000));
    a.dev->Close();
    b.dev->Close();
}

TEST(KovexHandshakeUdp, MismatchedSettingsNeverHandshake) {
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
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(pb->keypairs.Next()) << "an initiation with a type outside H1 is dropped";
    std::lock_guard lk(pb->endpoint.mutex);
    EXPECT_FALSE(pb->endpoint.val);
}

}  // namespace
}  // namespace kovex::device
