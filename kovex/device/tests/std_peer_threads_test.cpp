// Our device against an independent peer of the standard protocol (a Python program written
// from the public description): handshake, one IP packet each way, standard sizes and type words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "fake_tun.h"
#include "kovex/conn/bind.h"
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/uapi.h"
#include "reference.h"
#include "test_support.h"

namespace kovex::device {
namespace {

using namespace std::chrono_literals;

// Runs a device on a fake TUN and a real UDP socket against the Python peer, which is started with
// the keys, the port and the packet to send. The request has to come out of the TUN before the
// reply is injected, and the peer must then exit on its own. Its "name=hex" output tells what it
// saw on the wire.
TEST(KovexStdPeer, HandshakeAndPacketsBothWays) {
    NoisePrivateKey mine, theirs;
    ASSERT_FALSE(newPrivateKey(mine));
    ASSERT_FALSE(newPrivateKey(theirs));
    auto tun = std::make_shared<testing::FakeTun>();
    Device dev(std::make_shared<conn::StdNetBind>(), Logger{}, SystemNow, -1, tun);
    // No endpoint is configured for the peer, so the exchange has to be opened from the Python
    // side.
    std::istringstream cfg("private_key=" + ToHex(mine.b) + "\npublic_key=" + ToHex(theirs.publicKey().b) +
                           "\nallowed_ip=10.0.0.1/32\n");
    ASSERT_FALSE(IpcSetOperation(dev, cfg));
    ASSERT_FALSE(dev.Up());

    // The far address is the one in allowed_ip: it is the source of the request and the
    // destination of the reply.
    const uint8_t far[4] = {10, 0, 0, 1}, near[4] = {10, 0, 0, 2};
    auto request = testing::Ipv4Udp(far, near, {'p', 'i', 'n', 'g'});
    auto reply = testing::Ipv4Udp(near, far, {'p', 'o', 'n', 'g', '!'});

    const char* root = std::getenv("VARDA_SOURCE_DIR");
    auto script = std::filesystem::path(root ? root : KOVEX_SOURCE_ROOT) / "kovex/device/tests/std_peer.py";
    // Started only after Up, as the port passed here is read from the running device.
    testsupport::Child peer({"python3", script.string(), std::to_string(dev.net.port), ToHex(mine.publicKey().b),
                             ToHex(theirs.b), ToHex(request)});
    auto got = tun->WaitWritten(1, 10s);
    ASSERT_EQ(got.size(), 1u) << peer.err();
    EXPECT_EQ(got[0], request);
    tun->Inject(reply);
    ASSERT_EQ(peer.wait(15s), 0) << peer.err();

    std::map<std::string, std::vector<uint8_t>> out;
    std::istringstream lines(peer.out());
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = testing::FromHex(line.substr(eq + 1));
    }
    // Numbers arrive as four little-endian bytes, so 92 reads 92, 0, 0, 0. A name missing from the
    // output yields an empty vector and fails the comparison.
    EXPECT_EQ(out["response_size"], (std::vector<uint8_t>{92, 0, 0, 0}));
    EXPECT_EQ(out["response_type"], (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(out["transport_type"], (std::vector<uint8_t>{4, 0, 0, 0}));
    // Fatal, because GetU32 below reads from this buffer.
    ASSERT_EQ(out["transport_size"].size(), 4u);
    uint32_t size = GetU32(out["transport_size"].data());
    // The reply is 20 bytes of IPv4 header, 8 of UDP and 5 of data, 33 in all. Rounded up to a
    // multiple of 16 that is 48, and the transport header and tag add 16 each, giving 80.
    EXPECT_EQ(size, 32u + 48u) << "33-byte packet padded to 48";
    EXPECT_EQ(out["transport_receiver_ok"], (std::vector<uint8_t>{1}));
    auto& plain = out["packet"];
    ASSERT_GE(plain.size(), reply.size());
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(reply.size())), reply);
    // Whatever follows the reply is padding and must be zero.
    for (size_t i = reply.size(); i < plain.size(); ++i) EXPECT_EQ(plain[i], 0);
}

}  // namespace
}  // namespace kovex::device
