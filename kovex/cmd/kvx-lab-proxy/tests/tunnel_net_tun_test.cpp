// The lab proxy's userspace network wired to a Kovex device as the program wires it (profile, lab bind,
// device), in-process, against our far peer on a kernel TUN: ping connections and the scripted name server
// answers that only travel through the tunnel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "kovex/cmd/kvx-lab-proxy/labbind.h"
#include "kovex/cmd/kvx-lab-proxy/profile.h"
#include "kovex/device/device.h"
#include "kovex/device/uapi.h"
#include "kovex/tun/netstack/netstack.h"
#include "kovex/tun/netstack/ping.h"
#include "kovex/device/tests/test_keys.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace kovex::netstack;

namespace {

using kovextest::b64;
using kovextest::hex;
using kovextest::KeyPair;

// Moves the calling thread (and the threads it starts from now on) into a namespace; back on destruction.
class InNamespace {
public:
    explicit InNamespace(const std::string& ns) {
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InNamespace() {
        if (ok_) setns(home_, CLONE_NEWNET);
        if (home_ >= 0) close(home_);
    }
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

std::vector<std::string> linesFor(const std::filesystem::path& log, const std::string& qname) {
    std::vector<std::string> out;
    std::istringstream in(std::filesystem::exists(log) ? testsupport::read_file(log) : "");
    for (std::string l; std::getline(in, l);)
        if (l.find(" " + qname + " ") != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace

TEST(TunnelNet, PingAndNameServerAnswersThroughKovex) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("python3");
    ASSERT_GE(sodium_init(), 0);
    testsupport::NetNs client("kvnc"), far("kvnf");
    testsupport::sh("ip link add kvna netns " + client.name() + " type veth peer name kvnb netns " + far.name());
    client.sh("ip link set lo up && ip addr add 10.99.0.1/24 dev kvna && ip link set kvna up");
    far.sh("ip link set lo up && ip addr add 10.99.0.2/24 dev kvnb && ip link set kvnb up");

    KeyPair c, f;
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "far.cfg", "private_key=" + hex(f.sk) + "\nlisten_port=51820\npublic_key=" +
                                                        hex(c.pk) + "\nallowed_ip=10.66.0.2/32\n");
    testsupport::write_file(dir.path() / "client.conf",
                            "[Interface]\nPrivateKey = " + b64(c.sk) +
                                "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1, 10.66.0.4\n[Peer]\nPublicKey = " +
                                b64(f.pk) + "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = 0.0.0.0/0\n");
    testsupport::Child peer(far.wrap(
        {testsupport::built_program("kvx-test-far-peer").string(), (dir.path() / "far.cfg").string(), "kvt0"}));
    for (int i = 0; i < 100 && peer.out().find("up") == std::string::npos; i++) std::this_thread::sleep_for(50ms);
    ASSERT_NE(peer.out().find("up"), std::string::npos) << peer.err();
    far.sh("ip addr add 10.66.0.1/24 dev kvt0 && ip addr add 10.66.0.4/32 dev kvt0 && ip link set kvt0 mtu 1420 up");
    auto log = dir.path() / "dns.log";
    testsupport::Child dns(
        far.wrap({"python3", (testsupport::source_dir() / "kovex/tun/netstack/tests/dns_responder.py").string(),
                  log.string(), "10.66.0.1", "10.66.0.4"}));
    far.sh("for i in $(seq 100); do grep -q ready " + log.string() +
           " 2>/dev/null && exit 0; sleep 0.05; done; exit 1");

    kovex::labproxy::Profile profile;
    ASSERT_FALSE(kovex::labproxy::ReadProfile((dir.path() / "client.conf").string(), profile));
    InNamespace in(client.name());
    ASSERT_TRUE(in.ok());
    std::shared_ptr<NetTun> net;
    ASSERT_FALSE(CreateNetTUN(profile.addresses, profile.dns, profile.mtu, net));
    auto bind = std::make_shared<kovex::labproxy::LabBind>(std::make_shared<kovex::conn::StdNetBind>());
    auto device = std::make_unique<kovex::device::Device>(
        bind, kovex::device::NewLogger(kovex::device::LogLevelError, "kvx: "), kovex::device::SystemNow, -1, net);
    std::istringstream config(profile.config);
    ASSERT_FALSE(kovex::device::IpcSetOperation(*device, config));
    ASSERT_FALSE(device->Up());

    // An echo through the tunnel to the far end's tunnel address; the first one waits for the handshake.
    {
        std::unique_ptr<Conn> conn;
        ASSERT_FALSE(net->DialContext(Context::Background(), "ping4", "10.66.0.1", conn));
        auto* pc = dynamic_cast<PingConn*>(conn.get());
        ASSERT_TRUE(pc);
        EXPECT_EQ(pc->RemoteAddr(), "10.66.0.1");
        std::vector<uint8_t> msg = {8, 0, 0, 0, 0x4b, 0x58, 0, 1, 'k', 'v', 'x'};
        std::vector<uint8_t> buf(1500);
        size_t n = 0;
        Addr from;
        Status st;
        for (int attempt = 0; attempt < 5; attempt++) {
            ASSERT_FALSE(pc->Write(msg, n));
            pc->SetReadDeadline(Clock::now() + 2s);
            st = pc->ReadFrom(buf, n, from);
            if (!st) break;
        }
        ASSERT_FALSE(st) << st->String();
        ASSERT_EQ(n, msg.size());
        EXPECT_EQ(buf[0], 0);  // echo reply
        EXPECT_EQ(from.String(), "10.66.0.1");
        EXPECT_EQ(std::string(buf.begin() + 8, buf.begin() + 11), "kvx");
    }
    // An address that nobody answers: the read deadline ends the wait with a timeout.
    {
        std::unique_ptr<Conn> conn;
        ASSERT_FALSE(net->DialContext(Context::Background(), "ping4", "10.66.0.9", conn));
        std::vector<uint8_t> msg = {8, 0, 0, 0, 0, 2, 0, 1};
        size_t n = 0;
        ASSERT_FALSE(conn->Write(msg, n));
        conn->SetReadDeadline(Clock::now() + 1s);
        std::vector<uint8_t> buf(1500);
        auto st = conn->Read(buf, n);
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->timeout) << st->String();
        std::unique_ptr<Conn> c6;
        EXPECT_TRUE(net->DialContext(Context::Background(), "ping6", "fd66::1", c6));  // no IPv6 address here
    }

    // Answers that only a scripted server gives, all through the tunnel.
    struct Case {
        const char* host;
        const char* want;  // empty: an error is expected
        const char* errText;
        bool temporary;
    } cases[] = {
        {"tc.lab", "10.77.0.1", "", false},       // truncated over UDP, answered over TCP
        {"wrongid.lab", "10.77.0.1", "", false},  // a datagram with another id is skipped
        {"cname.lab", "10.77.0.1", "", false},    // CNAME first, then the A record
        {"fail.lab", "", "server misbehaving", true}, {"nx.lab", "", "no such host", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.host);
        std::vector<std::string> out;
        auto st = net->LookupContextHost(Context::Background(), k.host, out);
        if (*k.want) {
            ASSERT_FALSE(st) << st->String();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], k.want);
        } else {
            ASSERT_TRUE(st);
            EXPECT_EQ(st->message, k.errText);
            EXPECT_EQ(st->temporary, k.temporary);
        }
    }
    auto tc = linesFor(log, "tc.lab");
    ASSERT_EQ(tc.size(), 2u);
    EXPECT_EQ(tc[0].substr(0, 4), "udp ");
    EXPECT_EQ(tc[1].substr(0, 4), "tcp ");
    EXPECT_EQ(tc[0].substr(tc[0].rfind(' ')), tc[1].substr(tc[1].rfind(' ')));  // the same id
    // Server failure: each of the two servers is asked twice; a name error stops at the first server.
    auto fail = linesFor(log, "fail.lab");
    ASSERT_EQ(fail.size(), 4u);
    EXPECT_NE(fail[0].find("10.66.0.1"), std::string::npos);
    EXPECT_NE(fail[1].find("10.66.0.4"), std::string::npos);
    EXPECT_EQ(linesFor(log, "nx.lab").size(), 1u);
    device->Close();
}
