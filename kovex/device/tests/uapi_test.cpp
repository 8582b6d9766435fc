/*
 * Tests a device mostly through its text configuration protocol. A request of key=value lines goes
 * through IpcSetOperation, and the tests then compare the returned error text, the logged messages
 * and the state left in the device: wire settings, peers, allowed addresses and the open port. The
 * fixture's Set calls within one test act on the same device, so later requests build on what
 * earlier ones stored and their order matters. The last three tests build a device of their own,
 * to feed it TUN events, check printed names and step an injected clock.
 */
#include "kovex/device/uapi.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kovex/conn/bind.h"
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "fake_tun.h"
#include <thread>

namespace kovex::device {
namespace {

// Private key for a request, as hex. The seed alone decides the key, so Key(n) and Pub(n) are the
// two halves of one pair; the tests rely on that to make a device meet its own public key.
std::string Key(uint8_t seed) {
    NoisePrivateKey k;
    k.b.fill(seed);
    k.clamp();
    return ToHex(k.b);
}
std::string Pub(uint8_t seed) {
    NoisePrivateKey k;
    k.b.fill(seed);
    k.clamp();
    return ToHex(k.publicKey().b);
}
// Goes through the same hex text a request carries, so a lookup with the result finds the peer
// that Pub(seed) named.
NoisePublicKey PubKey(uint8_t seed) {
    NoisePublicKey pk;
    EXPECT_FALSE(pk.FromHex(Pub(seed)));
    return pk;
}

// Holds the device under test and collects what it logs as errors. A member declared earlier is
// destroyed later, so the list that the log hook writes to outlives the device.
struct KovexUapi : ::testing::Test {
    std::vector<std::string> errors;
    Logger log;
    std::unique_ptr<Device> dev;
    void SetUp() override {
        // Needed because ErrorTable also calls SetUp by hand, where messages of the previous row
        // would otherwise still be counted.
        errors.clear();
        log.Errorf = [this](const std::string& l) { errors.push_back(l); };
        dev = std::make_unique<Device>(std::make_shared<conn::StdNetBind>(), log);
    }
    // Runs one request against the fixture's device. An empty result means success, so a test can
    // compare success and failure with the same EXPECT_EQ.
    std::string Set(const std::string& text) {
        std::istringstream in(text);
        auto err = IpcSetOperation(*dev, in);
        return err ? err->Error() : "";
    }
};

// Pins exact error texts. The junk rows fix the byte budget: jmax counts as an exclusive bound, so
// jc=1024 with jmax=1025 costs 1024 * 1024 = 1,048,576 bytes and just fits, while jmax=1026 costs
// 1,049,600 and fails. A huge jmin counts as 65507 per packet, giving 67,079,168. Special packets
// add to the sum: 16 * 65000 + 8576 fits exactly, and one more byte in i2 breaks it. The line
// named in the error is the one that passed the limit, whatever the order.
TEST_F(KovexUapi, ErrorTable) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", ""},
        {"\n", ""},
        {"jc = 3\n", "IPC error -22: invalid UAPI device key: jc "},
        {"jc\n", "IPC error -100: failed to parse line \"jc\""},
        {"jc=x\n", "IPC error -22: failed to parse jc: parsing \"x\": invalid syntax"},
        {"jc=1024\n", ""},
        {"jc=1025\n", "IPC error -22: failed to parse jc: 1025 junk packets exceed the 1024 one handshake may send"},
        {"jc=4294967295\n",
         "IPC error -22: failed to parse jc: 4294967295 junk packets exceed the 1024 one handshake may send"},
        {"jmax=4294967296\n", "IPC error -22: failed to parse jmax: parsing \"4294967296\": value out of range"},
        // Special and junk packets of one initiation stay within 1 MiB, whichever line would pass it.
        {"jc=1024\njmax=65507\n",
         "IPC error -22: failed to parse jmax: 67078144 bytes of special and junk packets "
         "exceed the 1048576 one handshake may send"},
        {"jmax=65507\njc=1024\n",
         "IPC error -22: failed to parse jc: 67078144 bytes of special and junk packets "
         "exceed the 1048576 one handshake may send"},
        {"jc=1024\njmin=4294967295\n",
         "IPC error -22: failed to parse jmin: 67079168 bytes of special and junk "
         "packets exceed the 1048576 one handshake may send"},
        {"jc=1024\njmin=1024\njmax=1025\n", ""},
        {"jc=1024\njmin=1024\njmax=1026\n",
         "IPC error -22: failed to parse jmax: 1049600 bytes of special and junk "
         "packets exceed the 1048576 one handshake may send"},
        {"jc=16\njmin=65000\ni1=<r 8576>\n", ""},
        {"jc=16\njmin=65000\ni1=<r 8576>\ni2=<b 0xff>\n",
         "IPC error -22: failed to parse I2: 1048577 bytes of "
         "special and junk packets exceed the 1048576 one handshake "
         "may send"},
        {"i1=<r 65507>\ni2=<r 65507>\ni3=<r 65507>\ni4=<r 65507>\ni5=<r 65507>\njc=11\njmin=65507\n", ""},
        {"i1=<r 65507>\ni2=<r 65507>\ni3=<r 65507>\ni4=<r 65507>\ni5=<r 65507>\njc=12\njmin=65507\n",
         "IPC error -22: failed to parse jmin: 1113619 bytes of special and junk packets exceed the 1048576 one "
         "handshake may send"},
        {"s1=65536\n", "IPC error -22: failed to parse s1: parsing \"65536\": value out of range"},
        {"listen_port=65536\n", "IPC error -22: failed to parse listen_port: parsing \"65536\": value out of range"},
        {"h1=2\n", "IPC error -22: failed to merge with device: headers must not overlap"},
        {"h1=10-5\n", "IPC error -22: failed to parse H1: wrong range specified"},
        {"h2=1-2-3\n", "IPC error -22: failed to parse H2: wrong format"},
        {"private_key=zz\n", "IPC error -22: failed to set private_key: encoding/hex: invalid byte at offset 0"},
        {"header_protection_key=" + std::string(62, 'a') + "\n",
         "IPC error -22: failed to set header_protection_key: hex string does not fit the slice"},
        {"i1=<b abc>\n", "IPC error -22: failed to parse I1: failed to build <b>: odd amount of symbols"},
        {"i5=<x><>\n", "IPC error -22: failed to parse I5: unknown tag <x>\nempty tag"},
        {"random_trailers=yes\n", "IPC error -22: failed to parse random trailers: parsing \"yes\": invalid syntax"},
        {"disable_cookies=2\n", "IPC error -22: failed to parse disable cookies: parsing \"2\": invalid syntax"},
        {"rekey_timeout=9-2\n", "IPC error -22: failed to parse rekey timeout: wrong range specified"},
        {"replace_peers=True\n", "IPC error -22: failed to set replace_peers, invalid value: True"},
        {"endpoint=1.2.3.4:5\n", "IPC error -22: invalid UAPI device key: endpoint"},
        {"public_key=" + Pub(1) + "\nprotocol_version=2\n", "IPC error -22: invalid protocol version: 2"},
        {"public_key=" + Pub(1) + "\nfoo=1\n", "IPC error -22: invalid UAPI peer key: foo"},
        {"public_key=" + Pub(1) + "\nendpoint=host:1\n",
         "IPC error -22: failed to set endpoint host:1: invalid AddrPort \"host:1\": not an IP address with port"},
        {"public_key=" + Pub(1) + "\nallowed_ip=10.0.0.0/33\n",
         "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.0/33\"): invalid prefix"},
        {"public_key=" + Pub(1) + "\nremove=1\n", "IPC error -22: failed to set remove, invalid value: 1"},
        {"public_key=" + Pub(1) + "\nupdate_only=yes\n",
         "IPC error -22: failed to set update only, invalid value: yes"},
        {"public_key=xyz\n", "IPC error -22: failed to get peer by public key: encoding/hex: invalid byte at offset 0"},
        {"header_protection_key=" + Key(7) + "\ns1=12\ns2=12\ns3=12\ns4=11\n",
         "IPC error -22: failed to merge with device: S4 must be more then 12 to use headerProtection"},
    };
    for (const auto& c : cases) {
        // A fresh device for every row: settings persist between requests, so a jc=1024 accepted
        // in one row would otherwise use up the budget of the next.
        SetUp();
        EXPECT_EQ(Set(c.text), c.error) << c.text;
        if (!c.error.empty()) {
            // A failure is logged exactly once, with the text the caller gets. The check must stop
            // the test, as errors[0] below does not exist in an empty list.
            ASSERT_EQ(errors.size(), 1u) << c.text;
            EXPECT_EQ(errors[0], c.error);
        }
    }
}

// The four header ranges touch but do not overlap, and the paddings are all above 12, so that the
// request passes the checks that tie headers, paddings and the header protection key together.
TEST_F(KovexUapi, ObfuscationSettingsApply) {
    ASSERT_EQ(Set("jc=3\njmin=40\njmax=70\ns1=20\ns2=21\ns3=22\ns4=23\nh1=5-10\nh2=11-20\nh3=21\nh4=22-30\n"
                  "header_protection_key=" +
                  Key(9) +
                  "\nrandom_trailers=true\ncontent_padding_addition=0-64\ni1=<b 0xff><rc 4>\n"
                  "disable_cookies=T\nrekey_timeout=2-9\n"),
              "");
    EXPECT_EQ(dev->wire.junk.count.load(), 3u);
    EXPECT_EQ(dev->wire.junk.min.load(), 40u);
    EXPECT_EQ(dev->wire.junk.max.load(), 70u);
    EXPECT_EQ(dev->wire.paddings.transport.load(), 23u);
    EXPECT_EQ(dev->wire.headers.init.Load(), UintRange::Of(5, 10));
    // A header given as one number is stored as a range of a single value.
    EXPECT_EQ(dev->wire.headers.cookie.Load(), UintRange::Single(21));
    EXPECT_EQ(dev->wire.headers.transport.Load(), UintRange::Of(22, 30));
    EXPECT_FALSE(dev->wire.headerProtection.key.IsZero());
    EXPECT_TRUE(dev->wire.randomTrailers.load());
    EXPECT_TRUE(dev->disableCookies.load());
    EXPECT_EQ(dev->wire.contentPaddingAddition.Load(), UintRange::Of(0, 64));
    EXPECT_EQ(dev->timings.rekeyTimeoutSec.Load(), UintRange::Of(2, 9));
    ASSERT_TRUE(dev->wire.ipackets[0].load());
    // One literal byte from the b tag plus four from the rc tag.
    EXPECT_EQ(dev->wire.ipackets[0].load()->SpecialPacket().size(), 5u);
    // An empty text re-stores the current values.
    ASSERT_EQ(Set(""), "");
    EXPECT_EQ(dev->wire.headers.init.Load(), UintRange::Of(5, 10));
    EXPECT_EQ(dev->wire.paddings.init.load(), 20u);
}

// The stored settings cost 1024 * 999 + 16 bytes, which leaves 25,584 of the 1,048,576 allowed.
// Either a longer jmax or a second special packet of 65507 bytes passes the limit, and the refused
// value must not be stored.
TEST_F(KovexUapi, JunkBeyondTheBudgetChangesNothing) {
    ASSERT_EQ(Set("jc=1024\njmin=800\njmax=1000\ni1=<r 16>\n"), "");  // 1,022,992 bytes
    EXPECT_NE(Set("jmax=65507\n"), "");
    EXPECT_NE(Set("i2=<r 65507>\n"), "");
    EXPECT_EQ(dev->wire.junk.count.load(), 1024u);
    EXPECT_EQ(dev->wire.junk.min.load(), 800u);
    EXPECT_EQ(dev->wire.junk.max.load(), 1000u);
    EXPECT_FALSE(dev->wire.ipackets[1].load());
    // Lowering the count first makes room for the longer datagrams.
    EXPECT_EQ(Set("jc=16\njmax=65507\n"), "");
    // The sum is now 16 * 65506 + 16 = 1,048,112 bytes, 464 below the limit. It works only because
    // jc takes effect before the jmax line is checked against it.
    EXPECT_EQ(dev->wire.junk.max.load(), 65507u);
}

// Junk settings take effect line by line, while paddings, headers and the header protection key
// wait and are merged together. A failure therefore leaves different traces depending on where it
// happens.
TEST_F(KovexUapi, PartialStoreRulesOnFailure) {
    // A failing padding check leaves the new header ranges stored, but paddings and key unchanged.
    EXPECT_NE(Set("h1=5-10\nheader_protection_key=" + Key(3) + "\ns1=12\ns2=12\ns3=12\ns4=0\n"), "");
    // The ranges passed their own check and were stored before s4=0 failed the minimum that header
    // protection asks for.
    EXPECT_EQ(dev->wire.headers.init.Load(), UintRange::Of(5, 10));
    EXPECT_EQ(dev->wire.paddings.init.load(), 0u);
    EXPECT_TRUE(dev->wire.headerProtection.key.IsZero());
    // Settings applied immediately before a failing line stay; pending ones are dropped.
    EXPECT_NE(Set("jc=7\ns1=30\nh2=40\nbogus=1\njmin=9\n"), "");
    EXPECT_EQ(dev->wire.junk.count.load(), 7u);
    EXPECT_EQ(dev->wire.junk.min.load(), 0u) << "a line after the failure is never read";
    EXPECT_EQ(dev->wire.paddings.init.load(), 0u);
    // The pending h2=40 was dropped with the bad line, so the response header keeps its default of
    // 2. That default is also why h1=2 is refused as an overlap in ErrorTable.
    EXPECT_EQ(dev->wire.headers.response.Load(), UintRange::Single(2));
    // Input after an empty line is ignored, including peers.
    EXPECT_EQ(Set("jc=1\n\njc=2\npublic_key=" + Pub(4) + "\n"), "");
    EXPECT_EQ(dev->wire.junk.count.load(), 1u);
    EXPECT_EQ(dev->PeerCount(), 0u);
    // A carriage return before the line feed is dropped.
    EXPECT_EQ(Set("jc=5\r\n"), "");
    // Without the drop the value would be "5\r", which is no number.
    EXPECT_EQ(dev->wire.junk.count.load(), 5u);
}

// Follows two peers through one device, each step starting from the state the previous one left. A
// public_key line opens a peer's section, and the lines after it apply to that peer until the next
// public_key.
TEST_F(KovexUapi, PeersAllowedIpsAndPlaceholders) {
    ASSERT_EQ(Set("private_key=" + Key(1) + "\npublic_key=" + Pub(2) + "\npreshared_key=" + Key(5) +
                  "\nendpoint=127.0.0.1:51820\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8\n"
                  "allowed_ip=fd00::/8\nallowed_ip=192.168.0.0/16\nallowed_ip=-192.168.0.0/16\nprotocol_version=1\n"
                  "public_key=" +
                  Pub(3) + "\nallowed_ip=10.1.0.0/16\n"),
              "");
    ASSERT_EQ(dev->PeerCount(), 2u);
    auto p2 = dev->LookupPeer(PubKey(2));
    auto p3 = dev->LookupPeer(PubKey(3));
    ASSERT_TRUE(p2 && p3);
    EXPECT_EQ(p2->endpoint.val->DstToString(), "127.0.0.1:51820");
    EXPECT_EQ(p2->persistentKeepaliveInterval.Load(), UintRange::Single(25));
    // The request sets the private key before it names the peer, so the shared secret of the two
    // static keys can already be computed.
    EXPECT_FALSE(isZero(p2->handshake.precomputedStaticStatic));
    const uint8_t a1[4] = {10, 2, 3, 4}, a2[4] = {10, 1, 3, 4}, a3[4] = {192, 168, 1, 1};
    EXPECT_EQ(dev->allowedips.Lookup(a1), p2);
    EXPECT_EQ(dev->allowedips.Lookup(a2), p3);
    EXPECT_FALSE(dev->allowedips.Lookup(a3));
    EXPECT_EQ(p2->String().size(), 17u);

    // The device's own key is a placeholder: bad prefixes still fail, good ones change nothing.
    EXPECT_EQ(Set("public_key=" + Pub(1) + "\nallowed_ip=bad\n"),
              "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"bad\"): invalid prefix");
    EXPECT_EQ(Set("public_key=" + Pub(1) + "\nallowed_ip=172.16.0.0/12\n"), "");
    const uint8_t a4[4] = {172, 16, 0, 1};
    EXPECT_FALSE(dev->allowedips.Lookup(a4));
    EXPECT_EQ(dev->PeerCount(), 2u);

    // replace_allowed_ips, remove, update_only.
    EXPECT_EQ(Set("public_key=" + Pub(2) + "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n"), "");
    EXPECT_FALSE(dev->allowedips.Lookup(a1));
    EXPECT_EQ(Set("public_key=" + Pub(3) + "\nremove=true\nallowed_ip=10.0.0.0/8\n"), "");
    EXPECT_FALSE(dev->LookupPeer(PubKey(3)));
    EXPECT_FALSE(dev->allowedips.Lookup(a2));
    EXPECT_EQ(Set("public_key=" + Pub(6) + "\nupdate_only=true\n"), "");
    EXPECT_FALSE(dev->LookupPeer(PubKey(6))) << "update_only does not create";
    EXPECT_EQ(Set("public_key=" + Pub(2) + "\nupdate_only=true\nendpoint=[::1]:7\n"), "");
    EXPECT_EQ(dev->LookupPeer(PubKey(2))->endpoint.val->DstToString(), "[::1]:7");

    // A new private key equal to a peer's public key removes that peer.
    EXPECT_EQ(Set("private_key=" + Key(2) + "\n"), "");
    EXPECT_FALSE(dev->LookupPeer(PubKey(2)));
    EXPECT_EQ(Set("replace_peers=true\n"), "");
    EXPECT_EQ(dev->PeerCount(), 0u);
}

// Ports are never fixed numbers here: opening with port 0 lets the system pick a free one, so the
// test does not depend on what else runs on the host.
TEST_F(KovexUapi, ListenPortOpensBindWhenUp) {
    ASSERT_FALSE(dev->Up());
    uint16_t first = dev->net.port;
    EXPECT_NE(first, 0);
    // Another bind takes a port; asking for it fails with code -48.
    conn::StdNetBind other;
    std::vector<conn::ReceiveFunc> fns;
    uint16_t taken = 0;
    ASSERT_FALSE(other.Open(0, fns, taken));
    auto err = Set("listen_port=" + std::to_string(taken) + "\n");
    // Compares only the start of the message, since the rest describes the failed open.
    EXPECT_EQ(err.rfind("IPC error -48: failed to set listen_port: ", 0), 0u) << err;
    // The failed change leaves the bind closed; the device does not fall back to its earlier port.
    EXPECT_EQ(dev->net.port, 0);
    // The device still counts as up, so a later request that can succeed opens the bind again.
    EXPECT_EQ(Set("listen_port=0\n"), "");
    EXPECT_NE(dev->net.port, 0);
    // A peer created while the device is up is started.
    EXPECT_EQ(Set("private_key=" + Key(1) + "\npublic_key=" + Pub(2) + "\n"), "");
    EXPECT_TRUE(dev->LookupPeer(PubKey(2))->IsRunning());
    ASSERT_FALSE(dev->Down());
    // Going down stops the peer but keeps it in the device, hence the lookup still finds it.
    EXPECT_FALSE(dev->LookupPeer(PubKey(2))->IsRunning());
    dev->Close();
    EXPECT_FALSE(dev->Up()) << "requests after Close are ignored";
    EXPECT_TRUE(dev->isClosed());
    std::shared_ptr<Peer> p;
    auto e = dev->NewPeer(PubKey(9), p);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, "device closed");
}

// Events are handled on a thread of the device, so their effects are polled for and not checked at
// once.
TEST(KovexDevice, TunEventsDriveStateAndMtu) {
    auto tun = std::make_shared<testing::FakeTun>();
    Device dev(std::make_shared<conn::StdNetBind>(), Logger{}, SystemNow, 1, tun);
    EXPECT_EQ(dev.mtu.load(), 1420);
    // Polls up to 200 times at 5 ms, about a second, and returns the predicate's final value, so a
    // timeout shows up as a failed expectation.
    auto waitFor = [](auto pred) {
        for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pred();
    };
    tun->Event(tun::EventUp | tun::EventMTUUpdate, 1280);
    EXPECT_TRUE(waitFor([&] { return dev.isUp(); }));
    EXPECT_TRUE(waitFor([&] { return dev.mtu.load() == 1280; }));
    // The state turns up before the bind opens (opening needs the up state), so the port is
    // waited for, under the bind's lock.
    EXPECT_TRUE(waitFor([&] {
        std::unique_lock lk(dev.net.mutex);
        return dev.net.port != 0;
    })) << "up opened the bind";
    tun->Event(tun::EventMTUUpdate, 100000);
    EXPECT_TRUE(waitFor([&] { return dev.mtu.load() == 65503; })) << "capped";
    // Sent ahead of the down event on purpose: events are taken in order, so once the device is
    // seen down this one has been handled too, and the MTU check below cannot run too early.
    tun->Event(tun::EventMTUUpdate, -5);
    tun->Event(tun::EventDown);
    EXPECT_TRUE(waitFor([&] { return !dev.isUp(); }));
    EXPECT_EQ(dev.mtu.load(), 65503) << "a negative MTU is ignored";
    dev.Close();
    EXPECT_TRUE(dev.isClosed());
}

// The name keeps the first four and last four characters of the key's Base64 form, without the
// padding sign. The expected literal is split after the ellipsis bytes because the following "d"
// is a hex digit and would be read as part of the \xa6 escape.
TEST(KovexDevice, PeerName) {
    Device dev(nullptr, Logger{});
    Peer p(&dev);
    for (size_t i = 0; i < 32; ++i) p.handshake.remoteStatic.b[i] = static_cast<uint8_t>(i);
    // Base64 of bytes 0..31 is "AAEC...dHh8=".
    EXPECT_EQ(p.String(),
              "peer(AAEC\xe2\x80\xa6"
              "dHh8)");
    // Counted in bytes: 5 for "peer(", 4, 3 for the UTF-8 ellipsis, 4 and 1 for the bracket.
    EXPECT_EQ(p.String().size(), 17u);
}

TEST(KovexDevice, NamesAndLoad) {
    EXPECT_EQ(String(deviceState::deviceStateUp), "Up");
    // A value without a name prints as its number.
    EXPECT_EQ(String(static_cast<deviceState>(3)), "deviceState(3)");
    // The device's clock captures this variable by reference, so adding to it moves the device's
    // time without any sleeping.
    TimePoint now = TimePoint(std::chrono::hours(5));
    // No handshake workers, so the queue keeps what the test puts into it.
    Device dev(
        nullptr, Logger{}, [&] { return now; }, 0);
    // Fills the queue to one element below the threshold: 127 waiting handshakes are not yet load,
    // the 128th is.
    for (int i = 0; i < 127; ++i) {
        QueueHandshakeElement e;
        ASSERT_TRUE(dev.queue.handshake->c.TryPut(e));
    }
    EXPECT_FALSE(dev.IsUnderLoad());
    QueueHandshakeElement e;
    ASSERT_TRUE(dev.queue.handshake->c.TryPut(e));
    EXPECT_TRUE(dev.IsUnderLoad());
    // Empties the queue, so that from here on only the remembered time can report load.
    while (dev.queue.handshake->c.TryTake()) {
    }
    now += std::chrono::milliseconds(999);
    EXPECT_TRUE(dev.IsUnderLoad()) << "the hold lasts one second";
    // Now 1001 ms after the queue was last seen full. The query at 999 ms must not have renewed
    // the hold, or this one would still report load.
    now += std::chrono::milliseconds(2);
    EXPECT_FALSE(dev.IsUnderLoad());
}

}  // namespace
}  // namespace kovex::device
