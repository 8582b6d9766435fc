// Lab proxy benchmarks, side by side in one run (needs root: namespaces and a kernel TUN):
//   - 64 MiB download, 1 and 4 streams, through the HTTP CONNECT proxy and the userspace stack (joined to a
//     kernel TUN that stands in for the Kovex device) vs the same download over a raw veth between two
//     namespaces; printed as ratios (netstack / veth);
//   - first CONNECT after start (stack creation to the 200 line; goal < 300 ms) and warm CONNECT p50;
//   - memory per idle relayed connection (resident set growth / connections).
//   - the same downloads through the real program over a Kovex tunnel to our test peer on a kernel TUN, vs our
//     device-to-device tunnel (a second test peer on a kernel TUN on the client side, kernel TCP on both ends);
//     goal: lab proxy >= 0.7 x device-to-device; and the program's first CONNECT after start (process start to
//     the 200 line, the Kovex handshake included; goal < 300 ms).
#include <arpa/inet.h>
#include <sodium.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "kovex/cmd/kvx-lab-proxy/proxy.h"
#include "kovex/tun/netstack/tests/tun_bridge.h"
#include "test_support.h"

using namespace kovex::netstack;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

int connectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    return fd;
}

// Sends a CONNECT and waits for the 200 line; true on success.
bool connectTunnel(int fd, const std::string& target) {
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return false;
        got.append(buf, static_cast<size_t>(r));
    }
    return got.rfind("HTTP/1.1 200", 0) == 0;
}

// Runs `streams` curl downloads at once; returns Mbit/s of all together.
double download(const std::vector<std::string>& prefix, const std::vector<std::string>& curlArgs, int streams) {
    std::vector<std::unique_ptr<testsupport::Child>> kids;
    auto t0 = Clock::now();
    for (int i = 0; i < streams; i++) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), curlArgs.begin(), curlArgs.end());
        kids.push_back(std::make_unique<testsupport::Child>(argv));
    }
    for (auto& k : kids)
        if (k->wait(std::chrono::seconds(120)) != 0) return 0;
    return streams * 64.0 * 8 * 1.048576 / seconds(Clock::now() - t0);
}

struct KeyPair {
    unsigned char sk[32], pk[32];
    KeyPair() {
        randombytes_buf(sk, sizeof sk);
        crypto_scalarmult_base(pk, sk);
    }
    std::string hex(bool pub) const {
        char out[65];
        sodium_bin2hex(out, sizeof out, pub ? pk : sk, 32);
        return out;
    }
    std::string b64(bool pub) const {
        char out[64];
        sodium_bin2base64(out, sizeof out, pub ? pk : sk, 32, sodium_base64_VARIANT_ORIGINAL);
        return out;
    }
};

bool waitOutput(testsupport::Child& c, bool err, const std::string& what) {
    for (int i = 0; i < 400; i++) {
        if ((err ? c.err() : c.out()).find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The real program over a Kovex tunnel to our test peer, and our device-to-device tunnel, in one pair of
// namespaces joined by a veth: the far peer serves both clients (the lab proxy as 10.66.0.2, the client-side
// kernel TUN as 10.66.0.3).
void kovexRuns(const std::filesystem::path& dir) {
    if (sodium_init() < 0) return;
    testsupport::NetNs c("lpkc"), f("lpkf");
    testsupport::sh("ip link add lpka netns " + c.name() + " type veth peer name lpkb netns " + f.name());
    c.sh("ip link set lo up && ip addr add 10.99.0.1/24 dev lpka && ip link set lpka up");
    f.sh("ip link set lo up && ip addr add 10.99.0.2/24 dev lpkb && ip link set lpkb up");
    KeyPair far, proxyKey, devKey;
    testsupport::write_file(dir / "far.cfg", "private_key=" + far.hex(false) +
                                                 "\nlisten_port=51820\npublic_key=" + proxyKey.hex(true) +
                                                 "\nallowed_ip=10.66.0.2/32\npublic_key=" + devKey.hex(true) +
                                                 "\nallowed_ip=10.66.0.3/32\n");
    testsupport::write_file(dir / "dev.cfg", "private_key=" + devKey.hex(false) + "\npublic_key=" + far.hex(true) +
                                                 "\nendpoint=10.99.0.2:51820\nallowed_ip=10.66.0.0/24\n");
    testsupport::write_file(dir / "client.conf", "[Interface]\nPrivateKey = " + proxyKey.b64(false) +
                                                     "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\nMTU = 1420\n[Peer]\n"
                                                     "PublicKey = " +
                                                     far.b64(true) +
                                                     "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = 0.0.0.0/0\n");
    auto peerProg = testsupport::built_program("kvx-test-far-peer").string();
    testsupport::Child farPeer(f.wrap({peerProg, (dir / "far.cfg").string(), "kvt0"}));
    testsupport::Child devPeer(c.wrap({peerProg, (dir / "dev.cfg").string(), "kvt1"}));
    if (!waitOutput(farPeer, false, "up") || !waitOutput(devPeer, false, "up")) {
        std::printf("Kovex runs skipped: the test peer did not start (%s)\n", farPeer.err().c_str());
        return;
    }
    f.sh("ip addr add 10.66.0.1/24 dev kvt0 && ip link set kvt0 mtu 1420 up");
    c.sh("ip addr add 10.66.0.3/24 dev kvt1 && ip link set kvt1 mtu 1420 up");
    testsupport::Child server(
        f.wrap({"python3", "-m", "http.server", "--bind", "10.66.0.1", "--directory", dir.string(), "8080"}));
    f.sh("for i in $(seq 100); do ss -ltn | grep -q '10.66.0.1:8080 ' && exit 0; sleep 0.05; done; exit 1");

    // Process start to the first 200 line: flags, profile, stack, device, the handshake and the tunnel's TCP.
    auto t0 = Clock::now();
    testsupport::Child proxy(c.wrap({testsupport::built_program("kvx-lab-proxy").string(), "-config",
                                     (dir / "client.conf").string(), "-listen", "127.0.0.1:18090"}));
    bool ready = waitOutput(proxy, true, "ready=");
    auto readyAt = Clock::now();
    auto r = testsupport::run(c.wrap({"curl", "-s", "-o", "/dev/null", "-w", "%{http_connect}", "-p", "-x",
                                      "http://127.0.0.1:18090", "http://10.66.0.1:8080/dir.cfg"}));
    auto firstAt = Clock::now();
    std::printf(
        "program start to ready line: %.1f ms; to the first 200 over Kovex (curl in the namespace, handshake "
        "included): %.1f ms (%s; goal < 300 ms)\n",
        seconds(readyAt - t0) * 1000, seconds(firstAt - t0) * 1000, ready && r.out == "200" ? "200" : "failed");
    for (int streams : {1, 4}) {
        double lp = download(
            c.wrap({}),
            {"curl", "-s", "-p", "-x", "http://127.0.0.1:18090", "-o", "/dev/null", "http://10.66.0.1:8080/blob"},
            streams);
        double d2d = download(c.wrap({}), {"curl", "-s", "-o", "/dev/null", "http://10.66.0.1:8080/blob"}, streams);
        std::printf(
            "%d stream(s) over Kovex: lab proxy %.0f Mbit/s, device-to-device with kernel TCP %.0f Mbit/s, ratio %.2f "
            "(goal >= 0.7)\n",
            streams, lp, d2d, d2d > 0 ? lp / d2d : 0);
    }
}

}  // namespace

int main() {
    if (!testsupport::is_root()) {
        std::fprintf(stderr, "labproxy_bench needs root (network namespaces and TUN)\n");
        return 1;
    }
    testsupport::TempDir dir;
    testsupport::sh("head -c 67108864 /dev/urandom > " + (dir.path() / "blob").string());

    // Raw veth between two namespaces of the same run.
    testsupport::NetNs a("lpa"), b("lpb");
    testsupport::sh("ip link add lpva netns " + a.name() + " type veth peer name lpvb netns " + b.name());
    a.sh("ip link set lo up && ip addr add 10.78.0.1/24 dev lpva && ip link set lpva up");
    b.sh("ip link set lo up && ip addr add 10.78.0.2/24 dev lpvb && ip link set lpvb up");
    testsupport::Child vethServer(
        b.wrap({"python3", "-m", "http.server", "--bind", "10.78.0.2", "--directory", dir.path().string(), "8080"}));
    b.sh("for i in $(seq 100); do ss -ltn | grep -q '10.78.0.2:8080 ' && exit 0; sleep 0.05; done; exit 1");

    // First CONNECT after start: stack, listener and the first tunnel.
    auto t0 = Clock::now();
    kovex::netstack::testing::TunLab lab({"10.77.0.2"}, {"10.77.0.1"}, 1420);
    auto stackUp = Clock::now();
    testsupport::Child tunServer(lab.ns.wrap(
        {"python3", "-m", "http.server", "--bind", "10.77.0.1", "--directory", dir.path().string(), "8080"}));
    lab.ns.sh("for i in $(seq 100); do ss -ltn | grep -q '10.77.0.1:8080 ' && exit 0; sleep 0.05; done; exit 1");
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(lfd, 1024);
    socklen_t slen = sizeof sin;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &slen);
    uint16_t port = ntohs(sin.sin_port);
    auto net = lab.net;
    std::thread server([lfd, net] {
        kovex::labproxy::Serve(lfd, [net](const Ctx& ctx, const std::string& n, const std::string& addr,
                                          std::unique_ptr<Conn>& out) { return net->DialContext(ctx, n, addr, out); });
    });
    auto t1 = Clock::now();
    int fd = connectLoopback(port);
    bool ok = connectTunnel(fd, "10.77.0.1:8080");
    auto firstConnect = Clock::now() - t1;
    close(fd);
    std::printf("stack, namespace and TUN set-up: %.1f ms\n", seconds(stackUp - t0) * 1000);
    std::printf(
        "first CONNECT after start (listener to 200 line, first tunnel TCP handshake): %.1f ms (%s; goal < "
        "300 ms together with the set-up)\n",
        seconds(firstConnect) * 1000, ok ? "200" : "failed");

    std::vector<double> lat;
    for (int i = 0; i < 50; i++) {
        auto s = Clock::now();
        int c = connectLoopback(port);
        connectTunnel(c, "10.77.0.1:8080");
        lat.push_back(seconds(Clock::now() - s) * 1000);
        close(c);
    }
    std::sort(lat.begin(), lat.end());
    std::printf("warm CONNECT p50: %.2f ms\n", lat[lat.size() / 2]);

    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
    for (int streams : {1, 4}) {
        double veth = download(a.wrap({}), {"curl", "-s", "-o", "/dev/null", "http://10.78.0.2:8080/blob"}, streams);
        double lp = download({}, {"curl", "-s", "-p", "-x", proxyUrl, "-o", "/dev/null", "http://10.77.0.1:8080/blob"},
                             streams);
        std::printf("%d stream(s): lab proxy %.0f Mbit/s, raw veth %.0f Mbit/s, ratio %.2f\n", streams, lp, veth,
                    veth > 0 ? lp / veth : 0);
    }

    const int idle = 200;
    long before = rssKiB();
    std::vector<int> fds;
    for (int i = 0; i < idle; i++) {
        int c = connectLoopback(port);
        if (connectTunnel(c, "10.77.0.1:8080")) fds.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long after = rssKiB();
    std::printf("memory per idle connection: %.1f KiB (%zu tunnels)\n",
                fds.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(fds.size()), fds.size());
    for (int c : fds) close(c);
    shutdown(lfd, SHUT_RDWR);
    server.join();
    close(lfd);
    kovexRuns(dir.path());
    return 0;
}
