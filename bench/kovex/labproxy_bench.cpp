// Lab proxy benchmarks, side by side in one run (needs root: namespaces and a kernel TUN):
//   - 64 MiB download, 1 and 4 streams, through the HTTP CONNECT proxy and the userspace stack (joined to a
//     kernel TUN that stands in for the Kovex device) vs the same download over a raw veth between two
//     namespaces; printed as ratios (netstack / veth);
//   - first CONNECT after start (stack creation to the 200 line; goal < 300 ms) and warm CONNECT p50;
//   - memory per idle relayed connection (resident set growth / connections; goal <= 64 KiB).
//   - one download and one upload through the real program over a Kovex tunnel vs the same transfers over our
//     device-to-device tunnel (a second test peer on a kernel TUN on the client side, kernel TCP on both ends),
//     with the same fast far end (kvx-test-tun-peer, TUN offloads on and off) and a C++ sender and sink behind
//     it, on the standard and on the fully obfuscated wire; goal: lab proxy >= 0.7 x device-to-device, single
//     stream; beside each figure the CPU seconds per gigabit of the lab proxy process (and of the client-side
//     test peer), from the kernel's per-process accounting. With LABPROXY_BENCH_BASELINE=<program> a baseline
//     build of the lab proxy runs the same transfers in the same run (goal: current >= 2 x baseline). Beside it the old
//     ratio, where both arms went through the slow kvx-test-far-peer and Python's HTTP server; and the
//     program's first CONNECT after start (process start to the 200 line, the Kovex handshake included; goal
//     < 300 ms). LABPROXY_BENCH_KOVEX=1 runs only these Kovex comparisons, LABPROXY_BENCH_DIRECTION=upload or
//     download only that direction of them.
#include <arpa/inet.h>
#include <sodium.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <optional>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <future>
#include <thread>
#include <tuple>

#include "kovex/cmd/kvx-lab-proxy/proxy.h"
#include "kovex/tun/netstack/tests/tun_bridge.h"
#include "netns_socket.h"
#include "test_support.h"

using namespace kovex::netstack;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// "ratio 0.53 (goal >= 0.7: met)".
std::string goal(double ratio, double want) {
    char out[96];
    std::snprintf(out, sizeof out, "ratio %.2f (goal >= %.1f: %s)", ratio, want, ratio >= want ? "met" : "not met");
    return out;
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

// Sends a CONNECT and waits for the 200 line; true on success. The tunnel's first bytes may come in the same
// read as the answer's head: their count goes to `early`, so a transfer counts them too.
bool connectTunnel(int fd, const std::string& target, size_t* early = nullptr) {
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return false;
        got.append(buf, static_cast<size_t>(r));
    }
    if (early) *early = got.size() - (end + 4);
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

// Wire settings of a Kovex run: the standard wire, and every obfuscation the lab proxy's profile can carry
// (special-datagram templates it refuses; they only come before handshakes anyway).
struct Wire {
    const char* name;
    std::string profile;  // profile lines
    std::string device;   // the same in the configuration protocol
};

std::vector<Wire> wires() {
    KeyPair hp;  // any 32 bytes serve as the header protection key
    const struct {
        const char *profile, *device, *value;
    } everything[] = {
        {"Jc", "jc", "3"},
        {"Jmin", "jmin", "40"},
        {"Jmax", "jmax", "70"},
        {"S1", "s1", "20"},
        {"S2", "s2", "21"},
        {"S3", "s3", "22"},
        {"S4", "s4", "23"},
        {"H1", "h1", "5-10"},
        {"H2", "h2", "11-20"},
        {"H3", "h3", "21"},
        {"H4", "h4", "22-30"},
        {"RandomTrailers", "", ""},
        {"ContentPaddingAddition", "content_padding_addition", "8-64"},
    };
    Wire all{"everything", "HeaderProtectionKey = " + hp.b64(false) + "\n",
             "header_protection_key=" + hp.hex(false) + "\n"};
    for (const auto& e : everything) {
        if (std::string(e.profile) == "RandomTrailers") {
            all.profile += "RandomTrailers = on\n";
            all.device += "random_trailers=true\n";
            continue;
        }
        all.profile += std::string(e.profile) + " = " + e.value + "\n";
        all.device += std::string(e.device) + "=" + e.value + "\n";
    }
    return {Wire{"standard", "", ""}, all};
}

// A TCP server in namespace `ns` on ip:port for `conns` connections in turn: it sends `bytes` to each
// (downloads), or reads each to its end and reports what came and when (uploads).
class Server {
public:
    Server(const std::string& ns, const std::string& ip, uint16_t port, size_t bytes, int conns, bool sink) {
        thread_ = std::thread([=, this] {
            if (!kovexbench::enter(ns)) return ready_.set_value(false);
            int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            timeval wait{30, 0};  // a client that never comes does not hold the run
            setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            auto sin = kovexbench::addr(ip, port);
            if (bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(ls, 16) != 0) {
                close(ls);
                return ready_.set_value(false);
            }
            ready_.set_value(true);
            std::vector<char> buf(1 << 18, 'k');
            for (int i = 0; i < conns; ++i) {
                int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                size_t got = 0;
                if (sink) {
                    for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
                } else {
                    for (size_t left = bytes; left > 0;) {
                        ssize_t n = send(c, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
                        if (n <= 0) break;
                        left -= static_cast<size_t>(n);
                    }
                }
                auto at = Clock::now();
                close(c);
                std::lock_guard<std::mutex> lk(mu_);
                done_.emplace_back(got, at);
                cv_.notify_all();
            }
            close(ls);
        });
    }
    bool ready() { return ready_.get_future().get(); }
    // Bytes read from the next connection and when its end came (waits up to 60 s).
    std::pair<size_t, Clock::time_point> next() {
        std::unique_lock<std::mutex> lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !done_.empty(); })) return {0, {}};
        auto r = done_.front();
        done_.pop_front();
        return r;
    }
    ~Server() { thread_.join(); }

private:
    std::promise<bool> ready_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<size_t, Clock::time_point>> done_;
};

// Gbit/s of one transfer from namespace `ns`, straight to ip:port or through the HTTP CONNECT proxy on
// 127.0.0.1:proxyPort when that is not 0: a download from a sending server, or an upload to a sink (timed
// until the sink has read the end); 0 when it fails or comes up short.
double transfer(const std::string& ns, const std::string& ip, uint16_t port, uint16_t proxyPort, size_t bytes,
                Server& server, bool upload) {
    double gbps = 0;
    std::thread t([&] {
        if (!kovexbench::enter(ns)) return;
        auto t0 = Clock::now();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sin = proxyPort ? kovexbench::addr("127.0.0.1", proxyPort) : kovexbench::addr(ip, port);
        size_t got = 0;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            (proxyPort && !connectTunnel(fd, ip + ":" + std::to_string(port), &got))) {
            close(fd);
            return;
        }
        std::vector<char> buf(1 << 18, 'u');
        if (upload) {
            for (size_t left = bytes; left > 0;) {
                ssize_t n = send(fd, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
                if (n <= 0) break;
                left -= static_cast<size_t>(n);
            }
            shutdown(fd, SHUT_WR);
        }
        for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
        close(fd);
        auto end = Clock::now();
        if (upload) std::tie(got, end) = server.next();
        if (got == bytes)
            gbps = static_cast<double>(got) * 8 / seconds(end - t0) / 1e9;
        else
            std::fprintf(stderr, "    (%s %s came up short: %zu of %zu bytes after %.1f s)\n",
                         proxyPort ? "lab proxy" : "device-to-device", upload ? "upload" : "download", got, bytes,
                         seconds(end - t0));
    });
    t.join();
    if (!upload) server.next();
    return gbps;
}

// Kovex runs in one pair of namespaces joined by a veth: the far peer serves two clients, the lab proxy as
// 10.66.0.2 and a client-side test peer on a kernel TUN as 10.66.0.3 (the device-to-device tunnel, kernel TCP
// on both ends).
//   - The old comparison: the far peer is kvx-test-far-peer and curl fetches from Python's HTTP server; both
//     arms share that slow far end, which caps them alike.
//   - The true comparison: the far peer and the client-side peer are kvx-test-tun-peer with TUN offloads on or
//     off, and a C++ sender in the far namespace feeds one TCP stream per run.
void kovexRuns(const std::filesystem::path& dir) {
    if (sodium_init() < 0) return;
    testsupport::NetNs c("lpkc"), f("lpkf");
    testsupport::sh("ip link add lpka netns " + c.name() + " type veth peer name lpkb netns " + f.name());
    c.sh("ip link set lo up && ip addr add 10.99.0.1/24 dev lpka && ip link set lpka up");
    f.sh("ip link set lo up && ip addr add 10.99.0.2/24 dev lpkb && ip link set lpkb up");
    KeyPair far, proxyKey, devKey;
    // LABPROXY_BENCH_MIB=<n>: n MiB per transfer instead of 256 (longer runs for profiling).
    const char* mibEnv = std::getenv("LABPROXY_BENCH_MIB");
    const size_t bytes = (mibEnv && std::atoi(mibEnv) > 0 ? static_cast<size_t>(std::atoi(mibEnv)) : 256u) << 20;
    std::printf(
        "Kovex tunnel: lab proxy vs device-to-device, one stream of %zu MiB each way (goal: lab proxy >= 0.7 x "
        "device-to-device)\n",
        bytes >> 20);
    bool firstRun = true;
    const char* loopEnv = std::getenv("LABPROXY_BENCH_LOOP");
    const int loops = loopEnv ? std::atoi(loopEnv) : 0;
    for (const auto& wire : wires()) {
        testsupport::write_file(dir / "far.cfg", "private_key=" + far.hex(false) + "\nlisten_port=51820\n" +
                                                     wire.device + "public_key=" + proxyKey.hex(true) +
                                                     "\nallowed_ip=10.66.0.2/32\npublic_key=" + devKey.hex(true) +
                                                     "\nallowed_ip=10.66.0.3/32\n");
        testsupport::write_file(dir / "dev.cfg", "private_key=" + devKey.hex(false) + "\n" + wire.device +
                                                     "public_key=" + far.hex(true) +
                                                     "\nendpoint=10.99.0.2:51820\nallowed_ip=10.66.0.0/24\n");
        testsupport::write_file(dir / "client.conf", "[Interface]\nPrivateKey = " + proxyKey.b64(false) +
                                                         "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\nMTU = 1400\n" +
                                                         wire.profile + "[Peer]\nPublicKey = " + far.b64(true) +
                                                         "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = 0.0.0.0/0\n");
        // One far end: "far-peer" (the old slow one), "tun-peer on" / "tun-peer off" (offloads).
        double old[2] = {0, 0};
        for (const std::string farEnd : {"far-peer", "tun-peer on", "tun-peer off"}) {
            const bool oldArm = farEnd == "far-peer";
            if (oldArm && loops > 0) continue;
            std::vector<std::string> prog = {
                "env", std::string("KVX_TEST_TUN_OFFLOAD=") + (farEnd == "tun-peer off" ? "0" : "1"),
                testsupport::built_program(oldArm ? "kvx-test-far-peer" : "kvx-test-tun-peer")};
            auto args = [&](const std::string& cfg, const std::string& tun) {
                auto v = prog;
                v.push_back((dir / cfg).string());
                v.push_back(tun);
                return v;
            };
            testsupport::Child farPeer(f.wrap(args("far.cfg", "kvt0")));
            testsupport::Child devPeer(c.wrap(args("dev.cfg", "kvt1")));
            if (!waitOutput(farPeer, false, "up") || !waitOutput(devPeer, false, "up")) {
                std::printf("Kovex runs skipped: the test peer did not start (%s)\n", farPeer.err().c_str());
                return;
            }
            f.sh("ip addr add 10.66.0.1/24 dev kvt0 && ip link set kvt0 mtu 1400 up");
            c.sh("ip addr add 10.66.0.3/24 dev kvt1 && ip link set kvt1 mtu 1400 up");
            // The far end's HTTP server listens before the clock starts, so the first-200 figure holds only the
            // program's own work.
            std::optional<testsupport::Child> server;
            if (oldArm) {
                server.emplace(f.wrap(
                    {"python3", "-m", "http.server", "--bind", "10.66.0.1", "--directory", dir.string(), "8080"}));
                f.sh("for i in $(seq 100); do ss -ltn | grep -q '10.66.0.1:8080 ' && exit 0; sleep 0.05; done; exit 1");
            }
            // Process start to the first 200 line: flags, profile, stack, device, the handshake and the tunnel's
            // TCP.
            auto t0 = Clock::now();
            testsupport::Child proxy(c.wrap({testsupport::built_program("kvx-lab-proxy").string(), "-config",
                                             (dir / "client.conf").string(), "-listen", "127.0.0.1:18090"}));
            bool ready = waitOutput(proxy, true, "ready=");
            auto readyAt = Clock::now();
            if (oldArm) {
                auto r = testsupport::run(c.wrap({"curl", "-s", "-o", "/dev/null", "-w", "%{http_connect}", "-p", "-x",
                                                  "http://127.0.0.1:18090", "http://10.66.0.1:8080/dir.cfg"}));
                auto firstAt = Clock::now();
                if (firstRun)
                    std::printf(
                        "program start to ready line: %.1f ms; to the first 200 over Kovex (curl in the "
                        "namespace, handshake included): %.1f ms (%s; goal < 300 ms)\n",
                        seconds(readyAt - t0) * 1000, seconds(firstAt - t0) * 1000,
                        ready && r.out == "200" ? "200" : "failed");
                firstRun = false;
                old[0] = download(c.wrap({}),
                                  {"curl", "-s", "-p", "-x", "http://127.0.0.1:18090", "-o", "/dev/null",
                                   "http://10.66.0.1:8080/blob"},
                                  1);
                old[1] = download(c.wrap({}), {"curl", "-s", "-o", "/dev/null", "http://10.66.0.1:8080/blob"}, 1);
                std::printf(
                    "  %s wire, old comparison (far end kvx-test-far-peer, Python's HTTP server, 64 MiB by "
                    "curl): lab proxy %.0f Mbit/s, device-to-device %.0f Mbit/s, old ratio %.2f\n",
                    wire.name, old[0], old[1], old[1] > 0 ? old[0] / old[1] : 0);
                continue;
            }
            // A baseline build of the program (LABPROXY_BENCH_BASELINE=path) runs after the current one, against
            // the same far end in the same run.
            const char* baseline = std::getenv("LABPROXY_BENCH_BASELINE");
            const bool withBaseline = baseline && *baseline;
            // LABPROXY_BENCH_LOOP=<n>: only n lab proxy downloads of this arm, each checked for its full length.
            if (loops > 0) {
                Server sender(f.name(), "10.66.0.1", 5201, bytes, loops, false);
                if (!sender.ready()) return;
                int whole = 0;
                for (int i = 0; i < loops; i++)
                    if (transfer(c.name(), "10.66.0.1", 5201, 18090, bytes, sender, false) > 0) whole++;
                std::printf("  %s wire, far end %s: %d of %d lab proxy downloads whole\n", wire.name, farEnd.c_str(),
                            whole, loops);
                std::fflush(stdout);
                continue;
            }
            // LABPROXY_BENCH_DIRECTION=upload or download: only that direction (for profiling one of them).
            const char* direction = std::getenv("LABPROXY_BENCH_DIRECTION");
            const int upFrom = direction && std::string(direction) == "upload" ? 1 : 0;
            const int upTo = direction && std::string(direction) == "download" ? 1 : 2;
            const int conns = withBaseline ? 3 : 2;
            Server sender(f.name(), "10.66.0.1", 5201, bytes, upFrom == 0 ? conns : 0, false);
            Server sink(f.name(), "10.66.0.1", 5202, bytes, upTo == 2 ? conns : 0, true);
            if (!sender.ready() || !sink.ready()) {
                std::printf("Kovex runs skipped: no sender or sink in the far namespace\n");
                return;
            }
            const double gigabits = static_cast<double>(bytes) * 8 / 1e9;
            // Gbit/s and CPU seconds per gigabit of process `pid` for one transfer.
            auto measure = [&](int pid, uint16_t proxyPort, bool upload) {
                const double cpu0 = kovexbench::cpuSeconds(pid);
                const double gbps = transfer(c.name(), "10.66.0.1", upload ? 5202 : 5201, proxyPort, bytes,
                                             upload ? sink : sender, upload);
                return std::make_pair(gbps, (kovexbench::cpuSeconds(pid) - cpu0) / gigabits);
            };
            std::pair<double, double> d2d[2], lp[2];
            for (int up = upFrom; up < upTo; up++) {
                d2d[up] = measure(devPeer.pid(), 0, up);
                lp[up] = measure(proxy.pid(), 18090, up);
            }
            std::pair<double, double> bl[2] = {};
            if (withBaseline) {
                proxy.signal(SIGKILL);
                proxy.wait();
                testsupport::Child base(
                    c.wrap({baseline, "-config", (dir / "client.conf").string(), "-listen", "127.0.0.1:18091"}));
                if (waitOutput(base, true, "ready="))
                    for (int up = upFrom; up < upTo; up++) bl[up] = measure(base.pid(), 18091, up);
            }
            for (int up = upFrom; up < upTo; up++) {
                std::printf(
                    "  %s wire, far end kvx-test-tun-peer with TUN offloads %s, %s: lab proxy %.2f Gbit/s (%.2f CPU "
                    "s/Gbit), device-to-device %.2f Gbit/s (client peer %.2f CPU s/Gbit), %s",
                    wire.name, farEnd == "tun-peer on" ? "on" : "off", up ? "upload" : "download", lp[up].first,
                    lp[up].second, d2d[up].first, d2d[up].second,
                    goal(d2d[up].first > 0 ? lp[up].first / d2d[up].first : 0, 0.7).c_str());
                if (!up) std::printf("; old ratio %.2f", old[1] > 0 ? old[0] / old[1] : 0);
                std::printf("\n");
                if (withBaseline)
                    std::printf("    baseline lab proxy %.2f Gbit/s (%.2f CPU s/Gbit); current / baseline %s\n",
                                bl[up].first, bl[up].second,
                                goal(bl[up].first > 0 ? lp[up].first / bl[up].first : 0, 2).c_str());
            }
            std::fflush(stdout);
        }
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
    // LABPROXY_BENCH_LOOP=<n> (above) and LABPROXY_BENCH_KOVEX=1 run only the Kovex tunnel comparison.
    const char* kovexOnly = std::getenv("LABPROXY_BENCH_KOVEX");
    if (const char* loops = std::getenv("LABPROXY_BENCH_LOOP");
        (loops && std::atoi(loops) > 0) || (kovexOnly && std::atoi(kovexOnly) > 0)) {
        kovexRuns(dir.path());
        return 0;
    }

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
    const double perConn = fds.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(fds.size());
    std::printf("memory per idle connection: %.1f KiB (%zu tunnels; goal <= 64 KiB: %s)\n", perConn, fds.size(),
                perConn <= 64 ? "met" : "not met");
    for (int c : fds) close(c);
    shutdown(lfd, SHUT_RDWR);
    server.join();
    close(lfd);
    kovexRuns(dir.path());
    return 0;
}
