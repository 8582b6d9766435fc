// Two Kovex devices, each on a kernel TUN device in its own network namespace, joined by a veth:
// the kernel's ping and TCP (curl against python3 -m http.server, over IPv4 one way and IPv6 the
// other) run through the tunnel, with the standard wire and with each obfuscation setting.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <thread>

#include "kovex/device/tests/test_keys.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using kovextest::hex;
using kovextest::KeyPair;

// One set of wire settings to run the whole test with. The name becomes part of the test's name,
// so it is limited to letters, digits and underscores. Non-empty settings must end in a newline
// because they are pasted between other configuration lines.
struct Wire {
    const char* name;
    std::string settings;  // device-level keys, the same on both ends
};

const std::string kHpKey(64, 'c');

class KovexNetns : public ::testing::TestWithParam<Wire> {
protected:
    // The 64 MiB file and its hash are made once and shared by all wires. Random content makes
    // lost, repeated or reordered data show up in the hash. This runs before the test body checks
    // for root.
    static void SetUpTestSuite() {
        blob_ = std::make_unique<testsupport::TempDir>("kovex-www");
        testsupport::sh("head -c 67108864 /dev/urandom > " + (blob_->path() / "blob").string());
        blobSha_ = testsupport::file_sha256(blob_->path() / "blob");
    }
    static void TearDownTestSuite() { blob_.reset(); }
    static std::unique_ptr<testsupport::TempDir> blob_;
    static std::string blobSha_;
};
std::unique_ptr<testsupport::TempDir> KovexNetns::blob_;
std::string KovexNetns::blobSha_;

TEST_P(KovexNetns, PingAndTcpTransfer) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("python3");
    ASSERT_GE(sodium_init(), 0);
    const Wire w = GetParam();
    testsupport::NetNs a("kva"), b("kvb");
    // Each end of the veth is created directly in its own namespace. The 10.98.0.x addresses carry
    // the encrypted UDP, while 10.77.0.x and fd77:: exist only inside the tunnel.
    testsupport::sh("ip link add kvxa netns " + a.name() + " type veth peer name kvxb netns " + b.name());
    a.sh("ip link set lo up && ip addr add 10.98.0.1/24 dev kvxa && ip link set kvxa up");
    b.sh("ip link set lo up && ip addr add 10.98.0.2/24 dev kvxb && ip link set kvxb up");

    KeyPair ka, kb;
    testsupport::TempDir dir;
    // The device-level settings must come before public_key, since the lines after it configure
    // that peer. The inner text follows "allowed_ip=" directly, so callers add a second prefix by
    // embedding a newline and another allowed_ip key.
    auto cfg = [&](const KeyPair& self, const KeyPair& other, const std::string& otherAddr, const std::string& inner) {
        return "private_key=" + hex(self.sk) + "\nlisten_port=51820\n" + w.settings + "public_key=" + hex(other.pk) +
               "\nendpoint=" + otherAddr + ":51820\nallowed_ip=" + inner + "\n";
    };
    testsupport::write_file(dir / "a.cfg", cfg(ka, kb, "10.98.0.2", "10.77.0.2/32\nallowed_ip=fd77::2/128"));
    testsupport::write_file(dir / "b.cfg", cfg(kb, ka, "10.98.0.1", "10.77.0.1/32\nallowed_ip=fd77::1/128"));
    const auto prog = testsupport::built_program("kvx-test-tun-peer").string();
    // Both devices can be called kvt0 because each lives in its own namespace.
    testsupport::Child pa(a.wrap({prog, (dir / "a.cfg").string(), "kvt0"}));
    testsupport::Child pb(b.wrap({prog, (dir / "b.cfg").string(), "kvt0"}));
    // The program creates the interface, so the address commands below have to wait until it
    // reports being up.
    ASSERT_TRUE(testsupport::wait_until([&] { return pa.out().find("up") != std::string::npos; }, 5s)) << pa.err();
    ASSERT_TRUE(testsupport::wait_until([&] { return pb.out().find("up") != std::string::npos; }, 5s)) << pb.err();
    // The nodad option makes the IPv6 address usable at once, without duplicate address detection.
    // An MTU of 1420 leaves 80 bytes of a 1500-byte outer packet for headers and framing.
    a.sh(
        "ip addr add 10.77.0.1/24 dev kvt0 && ip -6 addr add fd77::1/64 dev kvt0 nodad && "
        "ip link set kvt0 mtu 1420 up");
    b.sh(
        "ip addr add 10.77.0.2/24 dev kvt0 && ip -6 addr add fd77::2/64 dev kvt0 nodad && "
        "ip link set kvt0 mtu 1420 up");

    // The first ping starts the handshake; allow it a few tries before the counted ones.
    a.sh("ping -c 1 -W 5 10.77.0.2 >/dev/null || ping -c 1 -W 5 10.77.0.2 >/dev/null", false);
    auto p4 = a.sh("ping -c 3 -i 0.2 -W 5 10.77.0.2", false);
    EXPECT_EQ(p4.status, 0) << p4.out << pa.out() << pb.out();
    auto p6 = b.sh("ping -6 -c 3 -i 0.2 -W 5 fd77::1", false);
    EXPECT_EQ(p6.status, 0) << p6.out;
    // Large ICMP packets exercise the full-MTU path (and fragmentation inside the tunnel).
    auto big = a.sh("ping -c 2 -s 3000 -W 5 10.77.0.2", false);
    // 3,000 data bytes and the 8-byte ICMP header make 3,008. With 1,400 bytes per fragment, each
    // echo crosses as three packets of 1,400, 1,400 and 208 bytes.
    EXPECT_EQ(big.status, 0) << big.out;

    testsupport::Child http(
        b.wrap({"python3", "-m", "http.server", "--bind", "10.77.0.2", "--directory", blob_->path().string(), "8080"}));
    // Polls for up to 5 s, 100 times 0.05 s, until the server listens, so curl is not refused. The
    // space after 8080 keeps longer port numbers from matching.
    b.sh("for i in $(seq 100); do ss -ltn | grep -qF '10.77.0.2:8080 ' && exit 0; sleep 0.05; done; exit 1");
    auto got = dir / "got";
    // curl gives up after 100 s, before the 110 s limit on the process, so a stalled transfer ends
    // with curl's own error message.
    auto r =
        testsupport::run(a.wrap({"curl", "-sS", "--max-time", "100", "-o", got.string(), "http://10.77.0.2:8080/blob"}),
                         testsupport::RunOptions{.timeout = 110s});
    ASSERT_EQ(r.status, 0) << r.err << pa.out() << pb.out();
    EXPECT_EQ(testsupport::file_sha256(got), blobSha_);

    // The other way over IPv6: the TCP data now leaves through the other device.
    testsupport::Child http6(
        a.wrap({"python3", "-m", "http.server", "--bind", "fd77::1", "--directory", blob_->path().string(), "8080"}));
    a.sh("for i in $(seq 100); do ss -ltn | grep -qF '[fd77::1]:8080 ' && exit 0; sleep 0.05; done; exit 1");
    auto got6 = dir / "got6";
    auto r6 = testsupport::run(
        b.wrap({"curl", "-sS", "--max-time", "100", "-o", got6.string(), "http://[fd77::1]:8080/blob"}),
        testsupport::RunOptions{.timeout = 110s});
    ASSERT_EQ(r6.status, 0) << r6.err << pa.out() << pb.out();
    EXPECT_EQ(testsupport::file_sha256(got6), blobSha_);
    // Both programs must still be running before they are signalled; otherwise an earlier exit
    // with status 0 would look like an orderly shutdown.
    EXPECT_TRUE(pa.running());
    EXPECT_TRUE(pb.running());
    pa.signal(SIGTERM);
    pb.signal(SIGTERM);
    // Status 0 means the program handled SIGTERM and left normally, as the default action would
    // have killed it.
    EXPECT_EQ(pa.wait(10s), 0) << pa.out() << pa.err();
    EXPECT_EQ(pb.wait(10s), 0) << pb.out() << pb.err();
}

// Apart from the standard wire, each entry turns on one feature, so the name of a failing test
// points to it; the last one combines them. Where header ranges are set they do not overlap: 5-10,
// 11-20, 21 and 22-30.
INSTANTIATE_TEST_SUITE_P(
    Wires, KovexNetns,
    ::testing::Values(Wire{"standard", ""}, Wire{"header_ranges", "h1=100-200\nh2=300-400\nh3=500-600\nh4=700-800\n"},
                      Wire{"paddings", "s1=15\ns2=27\ns3=9\ns4=5\n"},
                      Wire{"header_protection", "header_protection_key=" + kHpKey + "\ns1=16\ns2=16\ns3=16\ns4=16\n"},
                      Wire{"random_trailers", "random_trailers=true\n"}, Wire{"junk", "jc=4\njmin=10\njmax=90\n"},
                      Wire{"content_padding", "content_padding_addition=0-48\n"},
                      Wire{"everything",
                           "jc=3\njmin=40\njmax=70\ns1=20\ns2=21\ns3=22\ns4=23\nh1=5-10\nh2=11-20\n"
                           "h3=21\nh4=22-30\nheader_protection_key=" +
                               kHpKey +
                               "\nrandom_trailers=true\ncontent_padding_addition=8-64\n"
                               "i1=<b 0xc0ffee><r 16><t>\ni3=<rd 8>\n"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
