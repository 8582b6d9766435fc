// The TUN listener end to end: inside a network namespace of its own, the Linux OS tunnel
// opens utun0 with a route for 198.18.0.0/24, the listener's stack reads it, and kernel
// clients (curl, dig, nc, ping, Python sockets) reach loopback servers through it, relayed by the
// listener test engine or driven by hand where a case needs exact control.
#include "keelway/tcpip/tun_listener.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/net/linux_tunnel.h"
#include "listener_test_engine.h"
#include "namespace_report.h"
#include "test_support.h"
#include "transfer_peers.h"

namespace hc {
namespace {

using test::in_network_namespace;
using test::Report;

constexpr std::string_view kRemote = "198.18.0.1";

// utun0 with 198.18.0.0/24 routed into it; no DNS override.
std::unique_ptr<VpnOsTunnel> open_tunnel(Report& r) {
    VpnOsTunnelSettings settings = *vpn_os_tunnel_settings_defaults();
    const char* included[] = {"198.18.0.0/24"};
    settings.included_routes = included;
    settings.included_routes_count = 1;
    settings.excluded_routes_count = 0;
    settings.dns_servers_count = 0;
    settings.mtu = 1500;
    auto tunnel = make_vpn_os_tunnel();
    VpnError error = tunnel->init(&settings);
    r.equal(error.code, 0, "tunnel init");
    return tunnel;
}

// What a program printed, with its status and error output when it failed.
std::string output_of(const std::vector<std::string>& argv) {
    auto result = testsupport::run(argv);
    return result.out + (result.status == 0 ? "" : "status " + std::to_string(result.status) + ": " + result.err);
}

// The defaults with 198.18.0.0/24 and 2001:db8:18::/64 routed into the device; no DNS override.
VpnOsTunnelSettings dual_stack_settings(int32_t mtu) {
    static const char* included[] = {"198.18.0.0/24", "2001:db8:18::/64"};
    VpnOsTunnelSettings settings = *vpn_os_tunnel_settings_defaults();
    settings.included_routes = included;
    settings.included_routes_count = 2;
    settings.excluded_routes_count = 0;
    settings.dns_servers_count = 0;
    settings.mtu = mtu;
    return settings;
}

std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return output_of(argv);
}

// The peers the TUN tests share (keelway/tcpip/tests/tun_peers.py).
std::vector<std::string> tun_peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"python3", (testsupport::source_dir() / "keelway/tcpip/tests/tun_peers.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

constexpr const char* kUdpEcho = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', int(sys.argv[1])))
while True:
    data, peer = s.recvfrom(65536)
    s.sendto(b'echo:' + data, peer)
)PY";

constexpr const char* kUdpClient = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))
print(s.recvfrom(65536)[0].decode(), end='')
)PY";

// Keeps n connections open until its standard input ends.
constexpr const char* kIdleClients = R"PY(
import socket, sys
conns = [socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) for _ in range(int(sys.argv[3]))]
print('open', flush=True)
sys.stdin.read()
)PY";

TEST(TunListener, KernelClientsThroughTheTestEngine) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("nc");
    VARDA_REQUIRE_PROGRAM("dig");
    VARDA_REQUIRE_PROGRAM("dnsmasq");
    testsupport::TempDir dir("kw-tunl");
    const std::string blob = test::write_random_blob(dir / "blob", 3 << 20, 7);
    std::string out = in_network_namespace([&](Report& r) {
        auto tunnel = open_tunnel(r);
        test::ListenerTestEngine engine;
        // Every destination in the tunnel's range is served on loopback, by port.
        for (uint16_t port : {8080, 5353, 8081, 5300}) {
            engine.map_address(SocketAddress{kRemote, port}, SocketAddress{"127.0.0.1", port});
        }
        VpnTunListenerConfig config;
        config.fd = tunnel->get_fd();
        TunListener listener(config);
        r.equal(listener.mtu(), 1500U, "mtu 0 gives 1500");
        r.equal(int(engine.start(listener)), int(ClientListener::InitResult_SUCCESS), "listener init");

        testsupport::Child http(
            {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(), "8080"});
        testsupport::Child udp({"python3", "-c", kUdpEcho, "5353"});
        testsupport::Child half({"python3", "-c", test::kHalfCloseServer, "127.0.0.1", "8081"});
        r.check(testsupport::wait_for_port(8080) && testsupport::wait_for_port(8081), "servers up");

        std::string url = fmt::format("http://{}:8080/blob", kRemote);
        auto curl = testsupport::run({"curl", "-sS", "--max-time", "60", "-o", (dir / "got").string(), url});
        r.equal(curl.status, 0, "curl: " + curl.err);
        r.check(testsupport::read_file(dir / "got") == blob, "the download arrives whole");

        r.equal(python(kUdpClient, {std::string{kRemote}, "5353", "question"}), "echo:question", "UDP echo");

        // dig over kernel UDP and TCP to a dnsmasq on loopback.
        testsupport::Child dns({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                "--listen-address=127.0.0.1", "--port=5300", "--user=root",
                                "--pid-file=" + (dir / "dnsmasq.pid").string(), "--address=/tunnel.test/192.0.2.7"});
        r.check(testsupport::wait_for_port(5300), "dnsmasq up");
        for (const char* transport : {"+notcp", "+tcp"}) {
            auto dig = testsupport::run({"dig", "+short", "+time=5", "+tries=2", transport, "-p", "5300",
                                         "@" + std::string{kRemote}, "tunnel.test", "A"});
            r.equal(dig.out, "192.0.2.7\n", std::string{"dig "} + transport + ": " + dig.err);
        }

        // A client that ends its sending still receives the whole answer.
        std::string expected;
        for (int i = 0; i < 2000; ++i) {
            expected += "received 5\n";
        }
        auto nc = testsupport::run({"nc", "-N", std::string{kRemote}, "8081"}, {.input = "hello"});
        r.equal(nc.status, 0, "nc: " + nc.err);
        r.check(nc.out == expected, "half-closed client got " + std::to_string(nc.out.size()) + " bytes");

        // Ids come from the engine's counter in order, for every request.
        auto requests = engine.requests();
        for (size_t i = 0; i < requests.size(); ++i) {
            r.equal(requests[i].id, uint64_t(i + 1), "request id");
        }
        r.check(requests.size() >= 3, "requests seen");
        if (!requests.empty()) {
            r.equal(requests[0].protocol, 6, "first request is TCP");
            r.equal(std::get<SocketAddress>(requests[0].destination).str(), fmt::format("{}:8080", kRemote),
                    "destination");
            r.equal(requests[0].source.host_str(), "172.16.219.2", "source is the tunnel address");
        }

        // Connections still open when the listener goes are all reported closed.
        testsupport::Child idle({"python3", "-c", kIdleClients, std::string{kRemote}, "8081", "5"});
        r.check(testsupport::wait_until([&] { return idle.out() == "open\n"; }), "idle clients connected");
        r.check(engine.wait_event(CLIENT_EVENT_CONNECTION_ACCEPTED, 5), "accepted");
        engine.stop();
        r.equal(engine.count(CLIENT_EVENT_CONNECTION_CLOSED), engine.count(CLIENT_EVENT_CONNECT_REQUEST),
                "every connection reported closed");
        tunnel->deinit();
    });
    EXPECT_EQ(out, "");
}

// Reads one upload to its end and answers with its SHA-256.
constexpr const char* kDigestServer = R"PY(
import hashlib, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(8)
while True:
    c, _ = s.accept()
    h = hashlib.sha256()
    while True:
        d = c.recv(1 << 20)
        if not d:
            break
        h.update(d)
    c.sendall(h.hexdigest().encode())
    c.close()
)PY";

// Sends a file, ends its sending and prints the answer.
constexpr const char* kUploadClient = R"PY(
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
with open(sys.argv[3], 'rb') as f:
    s.sendall(f.read())
s.shutdown(socket.SHUT_WR)
answer = b''
while True:
    d = s.recv(4096)
    if not d:
        break
    answer += d
print(answer.decode(), end='')
)PY";

// Downloads over HTTP/1.0 with a segment size of its own (0: the route's), then prints the body's
// SHA-256 and the segment size the kernel measured on the received data (tcp_info's rcv_mss).
constexpr const char* kSegmentSizeClient = R"PY(
import hashlib, socket, struct, sys
host, port, path, mss = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_STREAM)
s.settimeout(60)
if mss:
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
s.connect((host, port))
s.sendall(('GET %s HTTP/1.0\r\nHost: x\r\n\r\n' % path).encode())
data = bytearray()
while True:
    d = s.recv(1 << 20)
    if not d:
        break
    data += d
rcv_mss = struct.unpack_from('I', s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104), 20)[0]
print(hashlib.sha256(bytes(data).split(b'\r\n\r\n', 1)[1]).hexdigest(), rcv_mss)
)PY";

// Bytes and packets the kernel counts for a device of this namespace: received (our writes) and
// sent (our reads).
struct DeviceCounters {
    uint64_t rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
    uint64_t tx_dropped = 0;  // packets the kernel could not queue for our reads
};

DeviceCounters device_counters(const std::string& name) {
    std::ifstream in("/proc/net/dev");
    std::string line;
    DeviceCounters c;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find(name) == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        uint64_t skip;
        fields >> c.rx_bytes >> c.rx_packets >> skip >> skip >> skip >> skip >> skip >> skip >> c.tx_bytes >>
            c.tx_packets >> skip >> c.tx_dropped;
    }
    return c;
}

// The same transfers through utun0 with the TUN offloads on and off, over IPv4 and IPv6 and two
// MTUs: every byte arrives as sent. With offloads the kernel sees super-packets both ways (more
// bytes per packet than the MTU allows), without them none.
TEST(TunListener, OffloadsOnAndOffCarryTheSameBytes) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("curl");
    testsupport::TempDir dir("kw-tunoff");
    const std::string blob = test::write_random_blob(dir / "blob", 12 << 20, 11);
    const std::string digest = testsupport::run({"sha256sum", (dir / "blob").string()}).out.substr(0, 64);
    std::string out = in_network_namespace([&](Report& r) {
        testsupport::Child http(
            {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(), "8080"});
        testsupport::Child sink({"python3", "-c", kDigestServer, "8090"});
        r.check(testsupport::wait_for_port(8080) && testsupport::wait_for_port(8090), "servers up");
        struct Case {
            bool offloads;
            int mtu;
        };
        for (Case c : {Case{true, 9000}, Case{true, 1500}, Case{false, 9000}, Case{false, 1500}}) {
            const std::string name = fmt::format("offloads {}, MTU {}: ", c.offloads ? "on" : "off", c.mtu);
            VpnOsTunnelSettings settings = dual_stack_settings(c.mtu);
            VpnLinuxTunnel tunnel;
            tunnel.set_offloads(c.offloads);
            r.equal(tunnel.init(&settings).code, 0, name + "tunnel init");
            r.equal(tunnel.has_offloads(), c.offloads, name + "offloads as asked");
            test::ListenerTestEngine engine;
            for (const char* remote : {"198.18.0.1", "2001:db8:18::1"}) {
                for (uint16_t port : {8080, 8090}) {
                    engine.map_address(SocketAddress{remote, port}, SocketAddress{"127.0.0.1", port});
                }
            }
            VpnTunListenerConfig config;
            config.fd = tunnel.get_fd();
            config.mtu = uint32_t(c.mtu);
            TunListener listener(config);
            r.equal(int(engine.start(listener)), int(ClientListener::InitResult_SUCCESS), name + "listener init");
            for (std::string remote : {"198.18.0.1", "[2001:db8:18::1]"}) {
                const std::string where = name + remote + ": ";
                DeviceCounters before = device_counters(tunnel.get_interface_name());
                auto curl = testsupport::run({"curl", "-sS", "--max-time", "60", "-o", (dir / "got").string(),
                                              fmt::format("http://{}:8080/blob", remote)});
                DeviceCounters after = device_counters(tunnel.get_interface_name());
                r.equal(curl.status, 0, where + "curl: " + curl.err);
                r.check(testsupport::read_file(dir / "got") == blob, where + "the download arrives whole");
                uint64_t packets = after.rx_packets - before.rx_packets;
                uint64_t per_packet = packets > 0 ? (after.rx_bytes - before.rx_bytes) / packets : 0;
                r.check(c.offloads ? per_packet > uint64_t(c.mtu) : per_packet <= uint64_t(c.mtu),
                        where + "bytes per written packet " + std::to_string(per_packet));

                std::string host = remote.front() == '[' ? remote.substr(1, remote.size() - 2) : remote;
                before = device_counters(tunnel.get_interface_name());
                r.equal(python(kUploadClient, {host, "8090", (dir / "blob").string()}), digest,
                        where + "the upload arrives whole");
                after = device_counters(tunnel.get_interface_name());
                packets = after.tx_packets - before.tx_packets;
                per_packet = packets > 0 ? (after.tx_bytes - before.tx_bytes) / packets : 0;
                r.check(c.offloads ? per_packet > uint64_t(c.mtu) : per_packet <= uint64_t(c.mtu),
                        where + "bytes per read packet " + std::to_string(per_packet));
            }
            engine.stop();
            tunnel.deinit();
        }
    });
    EXPECT_EQ(out, "");
}

// With the TUN offloads the stack sends segments of many MTUs each, which the kernel cuts into
// segments of the client's own size: a client whose segments fill the MTU measures segments of
// exactly that size, one that asked for smaller segments never gets larger ones, and both get every
// byte, over IPv4 and IPv6.
TEST(TunListener, LargeSegmentsReachTheClientAtItsSegmentSize) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    testsupport::TempDir dir("kw-tunmss");
    test::write_random_blob(dir / "blob", 8 << 20, 17);
    const std::string digest = testsupport::run({"sha256sum", (dir / "blob").string()}).out.substr(0, 64);
    std::string out = in_network_namespace([&](Report& r) {
        testsupport::Child http(
            {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(), "8080"});
        r.check(testsupport::wait_for_port(8080), "server up");
        constexpr int MTU = 1500;
        VpnOsTunnelSettings settings = dual_stack_settings(MTU);
        VpnLinuxTunnel tunnel;
        r.equal(tunnel.init(&settings).code, 0, "tunnel init");
        r.check(tunnel.has_offloads(), "offloads on");
        test::ListenerTestEngine engine;
        for (const char* remote : {"198.18.0.1", "2001:db8:18::1"}) {
            engine.map_address(SocketAddress{remote, 8080}, SocketAddress{"127.0.0.1", 8080});
        }
        VpnTunListenerConfig config;
        config.fd = tunnel.get_fd();
        config.mtu = uint32_t(MTU);
        TunListener listener(config);
        r.equal(int(engine.start(listener)), int(ClientListener::InitResult_SUCCESS), "listener init");
        struct Case {
            const char* remote;
            int mss;       // asked by the client; 0: the route's
            int expected;  // the segment size measured; for an asked one, its most
        };
        for (Case c : {Case{"198.18.0.1", 0, MTU - 40}, Case{"2001:db8:18::1", 0, MTU - 60},
                       Case{"198.18.0.1", 1000, 1000}, Case{"2001:db8:18::1", 1000, 1000}}) {
            const std::string where = fmt::format("{} MSS {}: ", c.remote, c.mss);
            std::istringstream got(python(kSegmentSizeClient, {c.remote, "8080", "/blob", std::to_string(c.mss)}));
            std::string sum;
            int rcv_mss = 0;
            got >> sum >> rcv_mss;
            r.equal(sum, digest, where + "the download arrives whole");
            if (c.mss == 0) {
                r.equal(rcv_mss, c.expected, where + "segment size measured");
            } else {
                r.check(rcv_mss > 0 && rcv_mss <= c.expected,
                        where + "segment size measured " + std::to_string(rcv_mss));
            }
        }
        engine.stop();
        tunnel.deinit();
    });
    EXPECT_EQ(out, "");
}

// Datagrams larger than the MTU leave the kernel in fragments, which the stack reassembles into
// one chain of chunks: each reaches the engine, and comes back, as the one datagram it was. An
// empty datagram is carried too.
TEST(TunListener, FragmentedAndEmptyDatagramsArriveWhole) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([&](Report& r) {
        testsupport::Child mirror(tun_peer({"mirror", "127.0.0.1", "5400"}));
        r.check(testsupport::wait_until([&] { return mirror.out() == "ready\n"; }), "mirror up");
        for (bool offloads : {true, false}) {
            const std::string name = offloads ? "offloads on: " : "offloads off: ";
            VpnOsTunnelSettings settings = dual_stack_settings(1500);
            VpnLinuxTunnel tunnel;
            tunnel.set_offloads(offloads);
            r.equal(tunnel.init(&settings).code, 0, name + "tunnel init");
            test::ListenerTestEngine engine;
            for (const char* remote : {"198.18.0.1", "2001:db8:18::1"}) {
                engine.map_address(SocketAddress{remote, 5400}, SocketAddress{"127.0.0.1", 5400});
            }
            VpnTunListenerConfig config;
            config.fd = tunnel.get_fd();
            config.mtu = 1500;
            TunListener listener(config);
            r.equal(int(engine.start(listener)), int(ClientListener::InitResult_SUCCESS), name + "listener init");
            r.equal(output_of(tun_peer({"sizes", "198.18.0.1", "5400", "3000", "65507", "0", "1473", "1472", "20000"})),
                    "3000 whole\n65507 whole\n0 whole\n1473 whole\n1472 whole\n20000 whole\n",
                    name + "IPv4: every datagram echoed whole");
            // IPv6 datagrams are carried up to the 65535 bytes of a packet, header included.
            r.equal(
                output_of(tun_peer({"sizes", "2001:db8:18::1", "5400", "3000", "65487", "0", "1453", "1452", "20000"})),
                "3000 whole\n65487 whole\n0 whole\n1453 whole\n1452 whole\n20000 whole\n",
                name + "IPv6: every datagram echoed whole");
            // A longer one is dropped and the stack goes on.
            r.equal(output_of(tun_peer({"sizes", "2001:db8:18::1", "5400", "65488"})), "65488 no answer\n",
                    name + "IPv6: too long for the stack");
            r.equal(output_of(tun_peer({"sizes", "2001:db8:18::1", "5400", "5"})), "5 whole\n",
                    name + "IPv6: after it");
            // So is an answer too long for an IPv6 client; its flow stays.
            size_t before = engine.requests().size();
            r.equal(output_of(tun_peer({"big-answer", "2001:db8:18::1", "5400"})), "no answer\nthen whole\n",
                    name + "IPv6: an answer too long for the stack");
            r.equal(engine.requests().size(), before + 1, name + "IPv6: the flow stays");
            engine.stop();
            tunnel.deinit();
        }
    });
    EXPECT_EQ(out, "");
}

// SYN retransmissions of this namespace's kernel: a connection that was not answered at once.
uint64_t syn_retransmissions() {
    return std::stoull("0" + output_of(tun_peer({"syn-retransmissions"})));
}

// The server closes first, so the stack keeps each connection's four-tuple in TIME-WAIT. A new
// connection from the same port is a new incarnation of that tuple: it is answered at once, as a
// Linux peer answers it, not after the TIME-WAIT has run out.
TEST(TunListener, PortReusedAfterTheServerClosedFirst) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([&](Report& r) {
        auto tunnel = open_tunnel(r);
        test::ListenerTestEngine engine;
        engine.map_address(SocketAddress{kRemote, 8082}, SocketAddress{"127.0.0.1", 8082});
        VpnTunListenerConfig config;
        config.fd = tunnel->get_fd();
        TunListener listener(config);
        r.equal(int(engine.start(listener)), int(ClientListener::InitResult_SUCCESS), "listener init");
        testsupport::Child server(tun_peer({"closing-server", "127.0.0.1", "8082"}));
        r.check(testsupport::wait_until([&] { return server.out() == "ready\n"; }), "server up");

        const uint64_t retransmitted = syn_retransmissions();
        r.equal(output_of(tun_peer({"fetches", std::string{kRemote}, "8082", "3", "40123", "question", "answer"})),
                "ok\n", "three fetches from one port");
        // Ephemeral ports from a range of eight: nearly every fetch takes a tuple used before.
        testsupport::run({"sysctl", "-qw", "net.ipv4.ip_local_port_range=40200 40207"});
        r.equal(output_of(tun_peer({"fetches", std::string{kRemote}, "8082", "1000", "0", "question", "answer"})),
                "ok\n", "1000 fetches on eight ports");
        r.equal(syn_retransmissions() - retransmitted, uint64_t(0), "every connection answered at once");
        engine.stop();
        tunnel->deinit();
    });
    EXPECT_EQ(out, "");
}

// A burst the kernel's own path would carry reaches the stack whole: the device's queue holds what
// the stack has not read yet, for one flow and for as many new flows.
TEST(TunListener, UdpBurstsAreNotLostAtTheDevice) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([&](Report& r) {
        auto tunnel = open_tunnel(r);
        test::ListenerTestEngine engine;
        // Taken and recorded, not relayed.
        engine.set_rules([](const test::ConnectRecord&) {
            return test::ConnectRule{CCR_PASS, test::ConnectRule::LATER, false};
        });
        VpnTunListenerConfig config;
        config.fd = tunnel->get_fd();
        TunListener listener(config);
        r.equal(int(engine.start(listener)), int(ClientListener::InitResult_SUCCESS), "listener init");
        size_t expected = 0;
        for (const char* mode : {"one", "new"}) {
            const std::string name = std::string(mode == std::string_view{"one"} ? "one flow" : "new flows") + ": ";
            DeviceCounters before = device_counters(tunnel->get_interface_name());
            r.equal(output_of(tun_peer({"burst", std::string{kRemote}, "9999", "2000", mode})), "refused 0\n",
                    name + "sent");
            expected += 2000;
            engine.wait_event(CLIENT_EVENT_READ, expected, std::chrono::seconds(60));
            DeviceCounters after = device_counters(tunnel->get_interface_name());
            r.equal(after.tx_dropped - before.tx_dropped, uint64_t(0), name + "dropped at the device");
            r.equal(engine.count(CLIENT_EVENT_READ), expected, name + "datagrams that reached the engine");
        }
        engine.stop();
        tunnel->deinit();
    });
    EXPECT_EQ(out, "");
}

// Turns the transmit checksum offload of a network device of this namespace off, so that the kernel
// completes the checksums of what it sends there in software.
bool transmit_checksums_in_software(const std::string& device) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ethtool_value value{ETHTOOL_STXCSUM, 0};
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    const bool ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    close(fd);
    return ok;
}

// With offloads the stack leaves its TCP checksums for the kernel to complete. A client behind a
// router (this namespace) whose outgoing device computes checksums in software gets them completed
// there and checks them itself: a wrong partial sum would lose the download.
TEST(TunListener, RoutedClientChecksTheCompletedChecksums) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("curl");
    testsupport::TempDir dir("kw-tunsum");
    const std::string blob = test::write_random_blob(dir / "blob", 4 << 20, 5);
    std::string out = in_network_namespace([&](Report& r) {
        testsupport::NetNs client("tcli");
        testsupport::sh("ip link set lo up && ip link add r0 type veth peer name c0 && ip link set c0 netns " +
                        client.name() +
                        " && ip addr add 10.77.0.1/24 dev r0 && ip -6 addr add fd77::1/64 dev r0 nodad && "
                        "ip link set r0 up && sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1");
        client.sh(
            "ip link set lo up && ip addr add 10.77.0.2/24 dev c0 && ip -6 addr add fd77::2/64 dev c0 nodad && "
            "ip link set c0 up && ip route add default via 10.77.0.1 && ip -6 route add default via fd77::1");
        r.check(transmit_checksums_in_software("r0"), "transmit checksums of r0 in software");
        testsupport::Child http(
            {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(), "8080"});
        r.check(testsupport::wait_for_port(8080), "server up");
        VpnOsTunnelSettings settings = dual_stack_settings(vpn_os_tunnel_settings_defaults()->mtu);
        VpnLinuxTunnel tunnel;
        r.equal(tunnel.init(&settings).code, 0, "tunnel init");
        r.check(tunnel.has_offloads(), "offloads on");
        VpnTunListenerConfig config;
        config.fd = tunnel.get_fd();
        config.mtu = uint32_t(settings.mtu);
        TunListener listener(config);
        test::ListenerTestEngine engine;  // stops before the listener goes
        for (const char* remote : {"198.18.0.1", "2001:db8:18::1"}) {
            engine.map_address(SocketAddress{remote, 8080}, SocketAddress{"127.0.0.1", 8080});
        }
        r.equal(int(engine.start(listener)), int(ClientListener::InitResult_SUCCESS), "listener init");
        for (const char* remote : {"198.18.0.1", "[2001:db8:18::1]"}) {
            auto curl = testsupport::run(client.wrap({"curl", "-sS", "--max-time", "30", "-o", (dir / "got").string(),
                                                      fmt::format("http://{}:8080/blob", remote)}));
            r.equal(curl.status, 0, std::string(remote) + ": curl: " + curl.err);
            r.check(curl.status == 0 && testsupport::read_file(dir / "got") == blob,
                    std::string(remote) + ": the download arrives whole");
        }
        engine.stop();
        tunnel.deinit();
    });
    EXPECT_EQ(out, "");
}

// An engine driven by hand on its own loop: it answers and reads as each case says.
class HandEngine {
public:
    HandEngine() { client_.ev_loop = loop_.get(); }

    VpnClient& client() { return client_; }
    test::LoopThread& loop() { return loop_; }
    TunListener* listener = nullptr;

    // READ results: the first offer of a connection takes `first_take` bytes and turns
    // reading off; later offers take everything.
    size_t first_take = 0;

    struct Read {
        uint64_t id;
        size_t length;
        bool inside_turn_read;
    };
    std::vector<Read> reads;  // loop thread
    std::vector<ClientEvent> events;
    std::vector<uint64_t> accepted;
    bool in_turn_read = false;
    std::vector<IcmpEchoRequest> echo_requests;
    std::vector<std::pair<int, std::string>> outputs;  // packet mode: family and packet
    std::vector<event_loop::ScopedTaskId> echo_tasks;

    static void handler(void* arg, ClientEvent what, void* data) {
        auto* self = static_cast<HandEngine*>(arg);
        self->events.push_back(what);
        switch (what) {
            case CLIENT_EVENT_CONNECT_REQUEST:
                // The entry exists already: the answer may come from inside the request.
                self->listener->complete_connect_request(static_cast<ClientConnectRequestEvent*>(data)->id, CCR_PASS);
                break;
            case CLIENT_EVENT_CONNECTION_ACCEPTED: {
                uint64_t id = *static_cast<uint64_t*>(data);
                self->accepted.push_back(id);
                self->listener->turn_read(id, true);
                break;
            }
            case CLIENT_EVENT_ICMP_ECHO_REQUEST: {
                // Answered like a reachable host would, from a loop task.
                const IcmpEchoRequest& request = static_cast<IcmpEchoRequestEvent*>(data)->request;
                self->echo_requests.push_back(request);
                IcmpEchoReply reply{request.peer, request.id, request.seqno, 0, 0};
                self->echo_tasks.push_back(event_loop::submit(
                    self->loop_.get(), [self, reply] { self->listener->handle_icmp_echo_reply(reply); }));
                break;
            }
            case CLIENT_EVENT_OUTPUT: {
                const auto* output = static_cast<ClientOutputEvent*>(data);
                std::string packet;
                for (size_t i = 0; i < output->count; ++i) {
                    packet.append(static_cast<const char*>(output->chunks[i].iov_base), output->chunks[i].iov_len);
                }
                self->outputs.emplace_back(output->family, std::move(packet));
                break;
            }
            case CLIENT_EVENT_READ: {
                auto* read = static_cast<ClientReadEvent*>(data);
                bool first = std::none_of(self->reads.begin(), self->reads.end(),
                                          [&](const Read& x) { return x.id == read->id; });
                self->reads.push_back({read->id, read->length, self->in_turn_read});
                if (first && self->first_take > 0) {
                    read->result = int(std::min(self->first_take, read->length));
                    self->listener->turn_read(read->id, false);
                } else {
                    read->result = int(read->length);
                }
                self->listener->consume(read->id, size_t(read->result));
                break;
            }
            default:
                break;
        }
    }

    void start(TunListener& l, Report& r) {
        listener = &l;
        ClientListener::InitResult result = ClientListener::InitResult_FAILURE;
        loop_.run([&] { result = l.init(&client_, {handler, this}); });
        r.equal(int(result), int(ClientListener::InitResult_SUCCESS), "listener init");
    }
    void stop() {
        loop_.run([&] { listener->deinit(); });
    }
    template <typename F>
    auto on_loop(F f) {
        decltype(f()) out{};
        loop_.run([&] { out = f(); });
        return out;
    }

private:
    test::LoopThread loop_;
    VpnClient client_;
};

// Sends 1000 bytes, then reads until the end and says how it ended.
constexpr const char* kProbeClient = R"PY(
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
s.sendall(b'q' * 1000)
n = 0
try:
    while True:
        d = s.recv(65536)
        if not d:
            print('eof', n, flush=True)
            break
        n += len(d)
except ConnectionResetError:
    print('reset', flush=True)
)PY";

TEST(TunListener, PartialReadsCloseAbortAndPing) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_network_namespace([&](Report& r) {
        auto tunnel = open_tunnel(r);
        HandEngine engine;
        engine.first_take = 100;
        VpnTunListenerConfig config;
        config.fd = tunnel->get_fd();
        TunListener listener(config);
        engine.start(listener, r);

        // The engine takes 100 of 1000 bytes and turns reading off: 900 wait with the listener.
        testsupport::Child first({"python3", "-c", kProbeClient, std::string{kRemote}, "9000"});
        auto offered = [&](size_t n) {
            return testsupport::wait_until([&] { return engine.on_loop([&] { return engine.reads.size(); }) >= n; });
        };
        r.check(offered(1), "first offer");
        uint64_t id = engine.on_loop([&] { return engine.accepted.empty() ? uint64_t(0) : engine.accepted[0]; });
        engine.loop().run([&] {
            engine.in_turn_read = true;
            listener.turn_read(id, true);
            engine.in_turn_read = false;
        });
        r.check(offered(2), "second offer");
        engine.loop().run([&] {
            r.equal(engine.reads[0].length, size_t(1000), "first offer length");
            r.equal(engine.reads[1].length, size_t(900), "the rest is offered again");
            r.check(!engine.reads[1].inside_turn_read, "the rest comes from a posted task, not from turn_read");
        });

        // A graceful close waits until the client has acknowledged what was sent.
        std::string payload(5000, 'a');
        engine.loop().run([&] {
            ssize_t sent = listener.send(id, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
            r.equal(sent, ssize_t(5000), "sent");
            listener.close_connection(id, true, true);
            r.equal(listener.send(id, reinterpret_cast<const uint8_t*>("x"), 1), ssize_t(0),
                    "send answers 0 while a close is pending");
        });
        r.equal(first.wait(), 0, "first client");
        r.equal(first.out(), "eof 5000\n", "the client got everything, then FIN");
        engine.loop().run([&] {
            auto sent_at = std::find(engine.events.begin(), engine.events.end(), CLIENT_EVENT_DATA_SENT);
            auto closed_at = std::find(engine.events.begin(), engine.events.end(), CLIENT_EVENT_CONNECTION_CLOSED);
            r.check(sent_at < closed_at && closed_at != engine.events.end(), "DATA_SENT before CLOSED");
        });

        // An asynchronous abortive close reaches the client as a reset.
        testsupport::Child second({"python3", "-c", kProbeClient, std::string{kRemote}, "9001"});
        r.check(testsupport::wait_until([&] { return engine.on_loop([&] { return engine.accepted.size(); }) >= 2; }),
                "second accepted");
        engine.loop().run([&] {
            uint64_t second_id = engine.accepted[1];
            listener.close_connection(second_id, false, true);
        });
        r.equal(second.wait(), 0, "second client");
        r.equal(second.out(), "reset\n", "abortive close");

        // A ping through the tunnel is answered by the engine's echo replies.
        auto ping = testsupport::run({"ping", "-n", "-c", "2", "-W", "10", std::string{kRemote}});
        r.equal(ping.status, 0, "ping: " + ping.out + ping.err);
        r.check(ping.out.find("2 received") != std::string::npos, "ping replies: " + ping.out);
        engine.loop().run([&] {
            r.equal(engine.echo_requests.size(), size_t(2), "echo requests");
            if (!engine.echo_requests.empty()) {
                r.equal(engine.echo_requests[0].peer.host_str(), std::string{kRemote}, "echo peer");
                r.equal(engine.echo_requests[0].data_size, uint16_t(20 + 8 + 56), "echo request size");
            }
        });
        // A request larger than the MTU arrives in fragments; the engine is told its whole size.
        ping = testsupport::run({"ping", "-n", "-c", "1", "-W", "10", "-s", "3000", std::string{kRemote}});
        r.check(ping.out.find("1 received") != std::string::npos, "large ping replies: " + ping.out + ping.err);
        engine.loop().run([&] {
            r.equal(engine.echo_requests.size(), size_t(3), "echo requests");
            if (engine.echo_requests.size() == 3) {
                r.equal(engine.echo_requests[2].data_size, uint16_t(20 + 8 + 3000), "large echo request size");
            }
        });

        engine.stop();
        tunnel->deinit();
    });
    EXPECT_EQ(out, "");
}

uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    }
    if (size % 2 != 0) {
        sum += uint32_t(data[size - 1] << 8);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return uint16_t(~sum);
}

// An IPv4 echo request from the tunnel address to 198.18.0.1.
std::vector<uint8_t> echo_request(uint16_t id, uint16_t seqno) {
    std::vector<uint8_t> p(20 + 8 + 16, 0);
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 1;
    const uint8_t addresses[] = {172, 16, 219, 2, 198, 18, 0, 1};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    uint16_t sum = checksum(p.data(), 20);
    p[10] = uint8_t(sum >> 8);
    p[11] = uint8_t(sum);
    p[20] = 8;
    p[24] = uint8_t(id >> 8);
    p[25] = uint8_t(id);
    p[26] = uint8_t(seqno >> 8);
    p[27] = uint8_t(seqno);
    for (size_t i = 28; i < p.size(); ++i) {
        p[i] = uint8_t(i);
    }
    sum = checksum(p.data() + 20, p.size() - 20);
    p[22] = uint8_t(sum >> 8);
    p[23] = uint8_t(sum);
    return p;
}

// Packet mode: the caller's packets are copied for the stack (the caller may reuse its buffer
// at once), an oversized one is refused, and the answer leaves as CLIENT_EVENT_OUTPUT.
TEST(TunListener, PacketModeEchoAndOversizedPackets) {
    HandEngine engine;
    VpnTunListenerConfig config;
    TunListener listener(config);
    Report r;
    engine.start(listener, r);
    ASSERT_EQ(r.str(), "");
    std::vector<uint8_t> request = echo_request(0x1234, 7);
    std::vector<uint8_t> oversized(70000, 0x45);
    engine.loop().run([&] {
        ClientPacket packets[] = {{oversized.data(), oversized.size()}, {request.data(), request.size()}};
        EXPECT_EQ(listener.process_client_packets({packets, 2}), 0);
        std::fill(request.begin(), request.end(), 0);  // the stack works on its own copy
    });
    EXPECT_EQ(listener.oversized_packets(), 1U);
    ASSERT_TRUE(testsupport::wait_until([&] { return engine.on_loop([&] { return engine.outputs.size(); }) >= 1; }));
    engine.loop().run([&] {
        ASSERT_EQ(engine.echo_requests.size(), 1U);
        EXPECT_EQ(engine.echo_requests[0].peer.host_str(), std::string{kRemote});
        const auto& [family, packet] = engine.outputs[0];
        EXPECT_EQ(family, TCPIP_FAMILY_IPV4);  // 2, as the stack's event gives it
        ASSERT_GE(packet.size(), 28U);
        EXPECT_EQ(uint8_t(packet[20]), 0);  // echo reply
        // the identifier and sequence number of the request come back as they were sent
        EXPECT_EQ(std::string(packet.begin() + 24, packet.begin() + 28), std::string("\x12\x34\x00\x07", 4));
        EXPECT_EQ(std::string(packet.begin() + 12, packet.begin() + 16), std::string("\xc6\x12\x00\x01", 4));
        EXPECT_EQ(std::string(packet.begin() + 16, packet.begin() + 20), std::string("\xac\x10\xdb\x02", 4));
    });
    engine.stop();
}

TEST(TunListener, RefusesADescriptorWithATunnel) {
    test::LoopThread loop;
    VpnClient client;
    client.ev_loop = loop.get();
    auto tunnel = make_vpn_os_tunnel();
    VpnTunListenerConfig config;
    config.fd = 0;
    config.tunnel = tunnel.get();
    config.mtu = 9000;
    TunListener listener(config);
    EXPECT_EQ(listener.mtu(), 9000U);
    ClientListener::InitResult result = ClientListener::InitResult_SUCCESS;
    loop.run([&] { result = listener.init(&client, {}); });
    EXPECT_EQ(result, ClientListener::InitResult_FAILURE);
    // Without a stack every operation finds no connection.
    loop.run([&] {
        EXPECT_EQ(listener.send(1, reinterpret_cast<const uint8_t*>("x"), 1), -1);
        listener.turn_read(1, true);
        listener.close_connection(1, true, true);
        listener.close_connection_unreachable(1);
        listener.deinit();
    });
}

}  // namespace
}  // namespace hc
