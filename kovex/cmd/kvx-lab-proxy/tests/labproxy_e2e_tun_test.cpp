// End to end: kvx-lab-proxy in a client namespace, a Kovex device on a kernel TUN in a far namespace
// (with an HTTP server and a scripted DNS server on its tunnel address), joined by a veth.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "kovex/device/tests/test_keys.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using kovextest::b64;
using kovextest::hex;
using kovextest::KeyPair;

// Returns how many UDP datagrams the namespace has sent so far. /proc/net/snmp holds two lines
// starting with "Udp:", first the column names and then the values, so awk prints from the second
// match, where field 5 is OutDatagrams. The counter covers the whole namespace and IPv4 only,
// which suits the outer traffic here because the veth has IPv4 addresses.
long udpOut(const testsupport::NetNs& ns) {
    auto r = ns.sh("awk '/^Udp:/ {n++; if (n == 2) print $5}' /proc/net/snmp");
    // std::stol throws when awk printed nothing, so a failed read ends the test instead of passing
    // for a zero count.
    return std::stol(r.out);
}

}  // namespace

struct Variant {
    const char* name;
    bool v6;        // inner addresses IPv6
    bool underlay;  // pin the outer UDP socket to the veth
    bool full;      // download the 64 MiB file (the other variants use the 8 MiB one)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Variant. Without it, a failing case would print the raw bytes of the struct.
void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

class LabProxyE2E : public ::testing::TestWithParam<Variant> {};

TEST_P(LabProxyE2E, CurlThroughKovexTunnel) {
    VARDA_REQUIRE_ROOT();
    const Variant v = GetParam();
    const std::string farIn = v.v6 ? "fd66::1" : "10.66.0.1";
    // URLs need brackets around an IPv6 address, and ss prints listening sockets the same way, so
    // this form also serves the readiness check below. The bare form is for configuration and bind
    // arguments.
    const std::string farUrl = v.v6 ? "[fd66::1]" : "10.66.0.1";
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("python3");
    ASSERT_GE(sodium_init(), 0);
    testsupport::NetNs client("kvc"), far("kvf");
    testsupport::sh("ip link add kvca netns " + client.name() + " type veth peer name kvfa netns " + far.name());
    client.sh("ip link set lo up && ip addr add 10.99.0.1/24 dev kvca && ip link set kvca up");
    far.sh("ip link set lo up && ip addr add 10.99.0.2/24 dev kvfa && ip link set kvfa up");

    KeyPair c, f;
    testsupport::TempDir dir;
    // The two ends read different formats: the far peer takes key=value lines with hex keys, the
    // proxy a profile with base64 keys. Each side gets its own private key and the other's public
    // key, and the far side's allowed_ip must equal the client's Address or the inner packets
    // would not be accepted.
    testsupport::write_file(dir.path() / "far.cfg",
                            "private_key=" + hex(f.sk) + "\nlisten_port=51820\npublic_key=" + hex(c.pk) +
                                "\nallowed_ip=" + (v.v6 ? "fd66::2/128" : "10.66.0.2/32") + "\n");
    testsupport::write_file(dir.path() / "client.conf",
                            "[Interface]\nPrivateKey = " + b64(c.sk) +
                                "\nAddress = " + (v.v6 ? "fd66::2/128" : "10.66.0.2/32") + "\nDNS = " + farIn +
                                "\n"
                                "[Peer]\nPublicKey = " +
                                b64(f.pk) + "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n");
    testsupport::Child peer(far.wrap(
        {testsupport::built_program("kvx-test-far-peer").string(), (dir.path() / "far.cfg").string(), "kvt0"}));
    // kvt0 has to exist before the next command can give it an address, so wait for the peer to
    // report it.
    ASSERT_TRUE(testsupport::wait_until([&] { return peer.out().find("up") != std::string::npos; }, 5s)) << peer.err();
    // nodad skips IPv6 duplicate address detection. While that runs the address is tentative, and
    // the servers started below could fail to bind to it.
    far.sh(v.v6 ? "ip -6 addr add fd66::1/64 dev kvt0 nodad && ip link set kvt0 mtu 1420 up"
                : "ip addr add 10.66.0.1/24 dev kvt0 && ip link set kvt0 mtu 1420 up");

    testsupport::TempDir www;
    // Random content makes lost, repeated or reordered blocks show up in the hash. 67108864 bytes
    // are 64 MiB and 8388608 bytes are 8 MiB.
    testsupport::sh("head -c 67108864 /dev/urandom > " + (www.path() / "blob").string() +
                    " && head -c 8388608 /dev/urandom > " + (www.path() / "part").string() + " && echo hello > " +
                    (www.path() / "small").string());
    testsupport::Child http(
        far.wrap({"python3", "-m", "http.server", "--bind", farIn, "--directory", www.path().string(), "8080"}));
    testsupport::RunOptions dnsEnv;
    dnsEnv.env["DNS_ANSWER4"] = "10.66.0.1";
    dnsEnv.env["DNS_ANSWER6"] = "fd66::1";
    testsupport::Child dns(
        far.wrap({"python3", (testsupport::source_dir() / "kovex/tun/netstack/tests/dns_responder.py").string(),
                  (dir.path() / "dns.log").string(), farIn}),
        dnsEnv);
    // Waits up to 100 × 0.05 s = 5 s until both the TCP 8080 and UDP 53 sockets are there. grep -F
    // takes the dots and brackets literally, and the space after the port stops a longer port
    // number from matching.
    far.sh("for i in $(seq 100); do ss -ltn | grep -qF '" + farUrl + ":8080 ' && ss -lun | grep -qF '" + farUrl +
           ":53 ' && exit 0; sleep 0.05; done; exit 1");

    std::vector<std::string> argv = {testsupport::built_program("kvx-lab-proxy").string(), "-config",
                                     (dir.path() / "client.conf").string(), "-listen", "127.0.0.1:18080"};
    if (v.underlay) argv.insert(argv.end(), {"-underlay", "kvca"});
    testsupport::Child proxy(client.wrap(argv));
    ASSERT_TRUE(
        testsupport::wait_until([&] { return proxy.err().find("ready=127.0.0.1:18080") != std::string::npos; }, 5s))
        << proxy.err() << proxy.out();

    const std::string file = v.full ? "blob" : "part";
    auto want = testsupport::file_sha256(www.path() / file);
    // The paused transfer at the end fetches "part" in every variant, so its hash is needed even
    // when the main download is "blob".
    auto wantPart = testsupport::file_sha256(www.path() / "part");
    // A SHA-256 in hex has 64 characters. This keeps two failed, empty hashes from comparing as
    // equal later.
    ASSERT_EQ(wantPart.size(), 64u);
    auto got = dir.path() / "got";
    // The literal address needs no lookup. For the name, curl passes it on unresolved in the
    // CONNECT request, so the proxy has to resolve it, and the profile's DNS server is the far
    // end's tunnel address.
    for (const std::string& host : {farUrl, std::string("tunnel-only.lab")}) {
        SCOPED_TRACE(host);
        // -p makes curl send CONNECT even for a plain http URL, and -g stops it from reading the
        // brackets of an IPv6 address as a glob pattern.
        auto r = testsupport::run(client.wrap({"curl", "-gsS", "--max-time", "60", "-p", "-x", "http://127.0.0.1:18080",
                                               "-o", got.string(), "http://" + host + ":8080/" + file}));
        ASSERT_EQ(r.status, 0) << r.err << proxy.out() << peer.err();
        EXPECT_EQ(testsupport::file_sha256(got), want);
    }
    // The test starts nothing on port 9 at the far end, so the dial fails. %{http_connect} prints
    // the status of the proxy's answer to CONNECT, since no answer from a target follows.
    auto r = testsupport::run(client.wrap({"curl", "-gs", "-o", "/dev/null", "-w", "%{http_connect}", "-p", "-x",
                                           "http://127.0.0.1:18080", "http://" + farUrl + ":9/"}));
    EXPECT_EQ(r.out, "502");
    // Without -p, curl sends the proxy an ordinary GET with the full URL, which it answers with
    // 405 instead of forwarding.
    r = testsupport::run(client.wrap({"curl", "-gs", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                                      "http://127.0.0.1:18080", "http://" + farUrl + ":8080/small"}));
    EXPECT_EQ(r.out, "405");
    // Bytes pipelined right behind the CONNECT head reach the target first.
    const std::string pipelined =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1',18080))\n"
        "s.sendall(b'CONNECT '+sys.argv[1].encode()+b':8080 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /small "
        "HTTP/1.0\\r\\n\\r\\n')\n"
        "b=b''\n"
        "while True:\n"
        "    d=s.recv(65536)\n"
        "    if not d: break\n"
        "    b+=d\n"
        "sys.stdout.write(b.decode())\n";
    r = testsupport::run(client.wrap({"python3", "-c", pipelined, farUrl}));
    // rfind with position 0 is a prefix test: the proxy's own answer must come first and the web
    // server's status line right behind it, with no bytes between.
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.0 200 OK", 0), 0u) << r.out << r.err;
    // The size check keeps the subtraction from wrapping on a short answer, which would make
    // substr throw and hide the real output.
    EXPECT_EQ(r.out.substr(r.out.size() >= 6 ? r.out.size() - 6 : 0), "hello\n");

    // SIGUSR1 stops every outgoing datagram; SIGUSR2 resumes and a transfer in progress completes.
    testsupport::Child slow(
        client.wrap({"curl", "-gsS", "--max-time", "60", "--limit-rate", "4M", "-p", "-x", "http://127.0.0.1:18080",
                     "-o", got.string(), "http://" + farUrl + ":8080/part"}));
    // At 4 MiB/s the 8 MiB file takes about 2 s, so after 1 s the transfer is still under way when
    // sending is stopped.
    std::this_thread::sleep_for(1s);
    proxy.signal(SIGUSR1);
    // Leaves time for the signal to be handled and for sends already begun to finish, so that they
    // fall before the baseline count.
    std::this_thread::sleep_for(200ms);
    long before = udpOut(client);
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(udpOut(client), before);
    proxy.signal(SIGUSR2);
    // The same curl process must finish by itself: the connection has to survive more than 5 s of
    // silence and then recover what was not delivered.
    EXPECT_EQ(slow.wait(60s), 0) << slow.err();
    EXPECT_EQ(testsupport::file_sha256(got), wantPart);
    EXPECT_TRUE(proxy.running());
    // "|| true" keeps an empty grep from counting as a failed command, so the check below reports
    // it with the ss output. ss shows a socket bound to an interface as address%interface.
    if (v.underlay) {
        // The outer socket is bound to the veth.
        auto ss = client.sh("ss -uanp | grep kvx-lab-proxy || true");
        EXPECT_NE(ss.out.find("%kvca"), std::string::npos) << ss.out;
    }
}

// The flags are v6, underlay and full, in that order. The names become part of the test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, LabProxyE2E,
                         ::testing::Values(Variant{"ipv4", false, false, true},
                                           Variant{"ipv6_inner", true, false, false},
                                           Variant{"underlay", false, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });
