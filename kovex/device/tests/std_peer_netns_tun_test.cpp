// Our device on a kernel TUN device in one namespace, the independent standard-protocol peer
// (std_peer.py) in another, joined by a veth: the peer completes a handshake and sends an ICMP echo
// request through the tunnel, the kernel behind our device answers, and an AF_PACKET capture on the
// veth shows the standard datagram sizes and type words.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "tun_offload/tun_offload.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

std::string hex(const uint8_t* p, size_t n) {
    std::string out(2 * n + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), p, n);
    out.pop_back();
    return out;
}

std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out(s.size() / 2);
    size_t n = 0;
    if (sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, nullptr) != 0) return {};
    out.resize(n);
    return out;
}

// The Internet checksum of n bytes, stored at `field`.
void storeChecksum(const uint8_t* p, size_t n, uint8_t* field) {
    namespace offload = varda::tun_offload;
    const auto c = static_cast<uint16_t>(~offload::ChecksumFold(offload::ChecksumAdd(p, n, 0)));
    std::memcpy(field, &c, 2);  // the sum is in host order (see ChecksumAdd)
}

// IPv4 ICMP echo request src -> dst with 56 bytes of data.
std::vector<uint8_t> echoRequest(const uint8_t src[4], const uint8_t dst[4], uint16_t id, uint16_t seq) {
    std::vector<uint8_t> p(20 + 8 + 56, 0);
    p[0] = 0x45;
    p[2] = 0;
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    storeChecksum(p.data(), 20, p.data() + 10);
    uint8_t* icmp = p.data() + 20;
    icmp[0] = 8;
    icmp[4] = static_cast<uint8_t>(id >> 8);
    icmp[5] = static_cast<uint8_t>(id);
    icmp[6] = static_cast<uint8_t>(seq >> 8);
    icmp[7] = static_cast<uint8_t>(seq);
    for (size_t i = 8; i < 64; ++i) icmp[i] = static_cast<uint8_t>(i);
    storeChecksum(icmp, 64, icmp + 2);
    return p;
}

}  // namespace

TEST(KovexStdPeerNetns, PingThroughKernelTunWithStandardWire) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("python3");
    ASSERT_GE(sodium_init(), 0);
    testsupport::NetNs dev("kvd"), far("kvs");
    testsupport::sh("ip link add kvxd netns " + dev.name() + " type veth peer name kvxs netns " + far.name());
    dev.sh("ip link set lo up && ip addr add 10.97.0.1/24 dev kvxd && ip link set kvxd up");
    far.sh("ip link set lo up && ip addr add 10.97.0.2/24 dev kvxs && ip link set kvxs up");

    uint8_t devSk[32], devPk[32], farSk[32], farPk[32];
    randombytes_buf(devSk, 32);
    randombytes_buf(farSk, 32);
    crypto_scalarmult_base(devPk, devSk);
    crypto_scalarmult_base(farPk, farSk);
    testsupport::TempDir dir;
    testsupport::write_file(dir / "dev.cfg", "private_key=" + hex(devSk, 32) + "\nlisten_port=51820\npublic_key=" +
                                                 hex(farPk, 32) + "\nallowed_ip=10.77.0.2/32\n");
    testsupport::Child peer(
        dev.wrap({testsupport::built_program("kvx-test-tun-peer").string(), (dir / "dev.cfg").string(), "kvt0"}));
    ASSERT_TRUE(testsupport::wait_until([&] { return peer.out().find("up") != std::string::npos; }, 5s)) << peer.err();
    dev.sh("ip addr add 10.77.0.1/24 dev kvt0 && ip link set kvt0 mtu 1420 up");

    const auto tests = testsupport::source_dir() / "kovex/device/tests";
    testsupport::Child capture(dev.wrap({"python3", (tests / "capture.py").string(), "kvxd", "51820"}));
    ASSERT_TRUE(testsupport::wait_until([&] { return capture.out().find("ready") != std::string::npos; }, 5s))
        << capture.err();

    const uint8_t farIn[4] = {10, 77, 0, 2}, devIn[4] = {10, 77, 0, 1};
    auto request = echoRequest(farIn, devIn, 0x4b56, 7);
    auto r = testsupport::run(far.wrap({"python3", (tests / "std_peer.py").string(), "51820", hex(devPk, 32),
                                        hex(farSk, 32), hex(request.data(), request.size()), "10.97.0.1"}),
                              testsupport::RunOptions{.timeout = 20s});
    ASSERT_EQ(r.status, 0) << r.err << peer.out() << peer.err();
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The kernel behind our device answered the echo request: an echo reply from 10.77.0.1 to
    // 10.77.0.2 with the same identifier, sequence and data.
    auto reply = unhex(out["packet"]);
    ASSERT_GE(reply.size(), request.size()) << r.out;
    EXPECT_EQ(reply[9], 1);
    EXPECT_TRUE(std::equal(devIn, devIn + 4, reply.begin() + 12));
    EXPECT_TRUE(std::equal(farIn, farIn + 4, reply.begin() + 16));
    EXPECT_EQ(reply[20], 0) << "echo reply";
    EXPECT_TRUE(std::equal(request.begin() + 24, request.end(), reply.begin() + 24)) << "identifier, sequence, data";
    EXPECT_EQ(out["transport_size"], "80000000") << "84-byte packet padded to 96 plus 32";

    // What crossed the veth: every datagram is a standard one, and the four steps are all there.
    ASSERT_TRUE(
        testsupport::wait_until([&] { return capture.out().find("out 128 04000000") != std::string::npos; }, 5s))
        << capture.out();
    capture.signal(SIGTERM);
    capture.wait(5s);
    std::istringstream seen(capture.out());
    std::vector<std::string> steps;
    for (std::string way, type; seen >> way;) {
        if (way == "ready") continue;
        size_t size = 0;
        seen >> size >> type;
        SCOPED_TRACE(way + " " + std::to_string(size) + " " + type);
        if (type == "01000000") {
            EXPECT_EQ(size, 148u);
        } else if (type == "02000000") {
            EXPECT_EQ(size, 92u);
        } else if (type == "03000000") {
            EXPECT_EQ(size, 64u);
        } else {
            EXPECT_EQ(type, "04000000");
            EXPECT_GE(size, 32u);
            EXPECT_EQ((size - 32) % 16, 0u);
        }
        steps.push_back(way + " " + std::to_string(size) + " " + type);
    }
    std::vector<std::string> want = {"in 148 01000000", "out 92 02000000", "in 128 04000000", "out 128 04000000"};
    std::vector<std::string> got;
    for (const auto& s : steps) {
        if (s != "out 32 04000000") got.push_back(s);  // a keepalive may come in between
    }
    EXPECT_EQ(got, want);
}
