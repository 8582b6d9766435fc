// End to end: kvx-lab-proxy in a client namespace, a Kovex device on a kernel TUN in a far namespace
// (with an HTTP server and a scripted DNS server on its tunnel address), joined by a veth.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

struct KeyPair {
    unsigned char sk[32], pk[32];
    KeyPair() {
        randombytes_buf(sk, sizeof sk);
        crypto_scalarmult_base(pk, sk);
    }
};

std::string b64(const unsigned char* k) {
    char out[64];
    sodium_bin2base64(out, sizeof out, k, 32, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

std::string hex(const unsigned char* k) {
    char out[65];
    sodium_bin2hex(out, sizeof out, k, 32);
    return out;
}

std::string sha(const std::filesystem::path& p) {
    return testsupport::run({"sha256sum", p.string()}).out.substr(0, 64);
}

long udpOut(const testsupport::NetNs& ns) {
    auto r = ns.sh("awk '/^Udp:/ {n++; if (n == 2) print $5}' /proc/net/snmp");
    return std::stol(r.out);
}

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds total) {
    for (auto t = std::chrono::steady_clock::now() + total; std::chrono::steady_clock::now() < t;) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

}  // namespace

TEST(LabProxyE2E, CurlThroughKovexTunnel) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("python3");
    ASSERT_GE(sodium_init(), 0);
    testsupport::NetNs client("kvc"), far("kvf");
    testsupport::sh("ip link add kvca netns " + client.name() + " type veth peer name kvfa netns " + far.name());
    client.sh("ip link set lo up && ip addr add 10.99.0.1/24 dev kvca && ip link set kvca up");
    far.sh("ip link set lo up && ip addr add 10.99.0.2/24 dev kvfa && ip link set kvfa up");

    KeyPair c, f;
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "far.cfg", "private_key=" + hex(f.sk) + "\nlisten_port=51820\npublic_key=" +
                                                        hex(c.pk) + "\nallowed_ip=10.66.0.2/32\n");
    testsupport::write_file(dir.path() / "client.conf", "[Interface]\nPrivateKey = " + b64(c.sk) +
                                                            "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n"
                                                            "[Peer]\nPublicKey = " +
                                                            b64(f.pk) +
                                                            "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = 0.0.0.0/0\n");
    testsupport::Child peer(far.wrap(
        {testsupport::built_program("kvx-test-far-peer").string(), (dir.path() / "far.cfg").string(), "kvt0"}));
    ASSERT_TRUE(waitFor([&] { return peer.out().find("up") != std::string::npos; }, 5s)) << peer.err();
    far.sh("ip addr add 10.66.0.1/24 dev kvt0 && ip link set kvt0 mtu 1420 up");

    testsupport::TempDir www;
    testsupport::sh("head -c 16777216 /dev/urandom > " + (www.path() / "blob").string());
    testsupport::Child http(
        far.wrap({"python3", "-m", "http.server", "--bind", "10.66.0.1", "--directory", www.path().string(), "8080"}));
    testsupport::RunOptions dnsEnv;
    dnsEnv.env["DNS_ANSWER4"] = "10.66.0.1";
    testsupport::Child dns(
        far.wrap({"python3", (testsupport::source_dir() / "kovex/tun/netstack/tests/dns_responder.py").string(),
                  (dir.path() / "dns.log").string(), "10.66.0.1"}),
        dnsEnv);
    far.sh(
        "for i in $(seq 100); do ss -ltn | grep -q '10.66.0.1:8080 ' && ss -lun | grep -q '10.66.0.1:53 ' && "
        "exit 0; sleep 0.05; done; exit 1");

    testsupport::Child proxy(client.wrap({testsupport::built_program("kvx-lab-proxy").string(), "-config",
                                          (dir.path() / "client.conf").string(), "-listen", "127.0.0.1:18080"}));
    ASSERT_TRUE(waitFor([&] { return proxy.err().find("ready=127.0.0.1:18080") != std::string::npos; }, 5s))
        << proxy.err() << proxy.out();

    auto want = sha(www.path() / "blob");
    auto got = dir.path() / "got";
    for (const char* host : {"10.66.0.1", "tunnel-only.lab"}) {
        SCOPED_TRACE(host);
        auto r = testsupport::run(client.wrap({"curl", "-sS", "--max-time", "60", "-p", "-x", "http://127.0.0.1:18080",
                                               "-o", got.string(), std::string("http://") + host + ":8080/blob"}));
        ASSERT_EQ(r.status, 0) << r.err << proxy.out() << peer.err();
        EXPECT_EQ(sha(got), want);
    }
    auto r = testsupport::run(client.wrap({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-p", "-x",
                                           "http://127.0.0.1:18080", "http://10.66.0.1:9/"}));
    EXPECT_EQ(r.out, "000");  // 502 on the CONNECT: curl reports no final response

    // SIGUSR1 stops every outgoing datagram; SIGUSR2 resumes and a transfer in progress completes.
    testsupport::Child slow(client.wrap({"curl", "-sS", "--max-time", "60", "--limit-rate", "4M", "-p", "-x",
                                         "http://127.0.0.1:18080", "-o", got.string(), "http://10.66.0.1:8080/blob"}));
    std::this_thread::sleep_for(1s);
    proxy.signal(SIGUSR1);
    std::this_thread::sleep_for(200ms);
    long before = udpOut(client);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(udpOut(client), before);
    proxy.signal(SIGUSR2);
    EXPECT_EQ(slow.wait(60s), 0) << slow.err();
    EXPECT_EQ(sha(got), want);
    EXPECT_TRUE(proxy.running());
}
