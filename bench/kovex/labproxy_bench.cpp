// Lab proxy benchmarks, side by side in one run (needs root: namespaces and a kernel TUN):
//   - 64 MiB download, 1 and 4 streams, through the HTTP CONNECT proxy and the userspace stack (joined to a
//     kernel TUN that stands in for the Kovex device) vs the same download over a raw veth between two
//     namespaces; printed as ratios (netstack / veth);
//   Every throughput figure comes from interleaved, repeated arms: LABPROXY_BENCH_PAIRS rounds (default 3), the
//   arms' order rotated from round to round, each figure the median with the range beside it and each ratio the
//   median of the rounds' ratios, so that one noisy sample neither makes nor breaks a goal. Transfers carry
//   random content and count only when its digest matches at the far end (curl's downloads: SHA-256 of the
//   random file; the C++ sender and sink: BLAKE2b of a ChaCha20 keystream).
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
//     download only that direction of them. The baseline has a key and tunnel address of its own, so that it
//     runs beside the current build and takes its turn in every round.
#include <arpa/inet.h>
#include <sodium.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Lowest, median and highest of one arm's figures over the rounds; failed samples (0) are left out.
struct Spread {
    double low = 0, median = 0, high = 0;
    size_t failed = 0;
};

Spread spread(std::vector<double> values) {
    Spread out;
    out.failed = static_cast<size_t>(std::count(values.begin(), values.end(), 0.0));
    values.erase(std::remove(values.begin(), values.end(), 0.0), values.end());
    if (values.empty()) return out;
    std::sort(values.begin(), values.end());
    out.low = values.front();
    const size_t mid = values.size() / 2;
    out.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    out.high = values.back();
    return out;
}

// "1.52 (1.40-1.61)", with the failed samples named.
std::string figure(const Spread& s, const char* format = "%.2f") {
    char one[32], low[32], high[32];
    std::snprintf(one, sizeof one, format, s.median);
    std::snprintf(low, sizeof low, format, s.low);
    std::snprintf(high, sizeof high, format, s.high);
    std::string out = std::string(one) + " (" + low + "-" + high + ")";
    if (s.failed) out += " [" + std::to_string(s.failed) + " failed]";
    return out;
}

// The rounds' ratios a[i] / b[i], where both samples came through.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] > 0 && b[i] > 0) out.push_back(a[i] / b[i]);
    return out;
}

// "ratio 0.91 (rounds 0.85-0.95; goal >= 0.7: met)": the median of the rounds' ratios decides.
std::string goalOver(const std::vector<double>& rounds, double want) {
    Spread r = spread(rounds);
    char out[128];
    std::snprintf(out, sizeof out, "ratio %.2f (rounds %.2f-%.2f; goal >= %.1f: %s)", r.median, r.low, r.high, want,
                  !rounds.empty() && r.median >= want ? "met" : "not met");
    return out;
}

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The random content of the C++ transfers: a ChaCha20 keystream under a key drawn for the run, so that both
// ends can make or check any stretch of it; its digest is BLAKE2b-256.
class Content {
public:
    static constexpr size_t kChunk = 1 << 18;  // a multiple of the cipher's 64-byte block
    Content() { randombytes_buf(key_.data(), key_.size()); }
    // The `n` bytes from `offset` on (a multiple of kChunk) into `buf`.
    void fill(std::vector<unsigned char>& buf, size_t offset, size_t n) const {
        std::fill_n(buf.begin(), n, 0);
        crypto_stream_chacha20_xor_ic(buf.data(), buf.data(), n, nonce_.data(), offset / 64, key_.data());
    }
    // The digest of the first `bytes` bytes.
    std::string digest(size_t bytes) const;

private:
    std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key_{};
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce_{};
};

class Digest {
public:
    Digest() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES); }
    void add(const void* data, size_t n) {
        crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), n);
    }
    std::string hex() {
        unsigned char out[crypto_generichash_BYTES];
        crypto_generichash_final(&state_, out, sizeof out);
        char text[2 * sizeof out + 1];
        sodium_bin2hex(text, sizeof text, out, sizeof out);
        return text;
    }

private:
    crypto_generichash_state state_;
};

std::string Content::digest(size_t bytes) const {
    Digest d;
    std::vector<unsigned char> buf(kChunk);
    for (size_t off = 0; off < bytes; off += kChunk) {
        size_t n = std::min(kChunk, bytes - off);
        fill(buf, off, n);
        d.add(buf.data(), n);
    }
    return d.hex();
}

const Content& content() {
    static const Content c;
    return c;
}

// Sends the first `bytes` bytes of the content; false when the peer went away first.
bool sendContent(int fd, size_t bytes) {
    std::vector<unsigned char> buf(Content::kChunk);
    for (size_t off = 0; off < bytes;) {
        size_t n = std::min(Content::kChunk, bytes - off);
        content().fill(buf, off, n);
        for (size_t sent = 0; sent < n;) {
            ssize_t k = send(fd, buf.data() + sent, n - sent, MSG_NOSIGNAL);
            if (k <= 0) return false;
            sent += static_cast<size_t>(k);
        }
        off += n;
    }
    return true;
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
// read as the answer's head: they go to `early`, so a transfer counts them too.
bool connectTunnel(int fd, const std::string& target, std::string* early = nullptr) {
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
    if (early) *early = got.substr(end + 4);
    return got.rfind("HTTP/1.1 200", 0) == 0;
}

// Runs `streams` curl downloads of the 64 MiB random file at once, each piped into sha256sum; returns Mbit/s of
// all together, or 0 when one failed or its digest is not `sha256`.
double download(const std::vector<std::string>& prefix, const std::string& curlArgs, int streams,
                const std::string& sha256) {
    std::vector<std::unique_ptr<testsupport::Child>> kids;
    auto t0 = Clock::now();
    for (int i = 0; i < streams; i++) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"sh", "-c", "curl -sf " + curlArgs + " | sha256sum"});
        kids.push_back(std::make_unique<testsupport::Child>(argv));
    }
    bool whole = true;
    for (auto& k : kids) {
        if (k->wait(std::chrono::seconds(120)) != 0 || k->out().substr(0, 64) != sha256) {
            std::fprintf(stderr, "    (a curl download failed or arrived corrupted: %s)\n",
                         k->out().substr(0, 64).c_str());
            whole = false;
        }
    }
    return whole ? streams * 64.0 * 8 * 1.048576 / seconds(Clock::now() - t0) : 0;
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

// A TCP server in namespace `ns` on ip:port for `conns` connections in turn: it sends `bytes` of the content to
// each (downloads), or reads each to its end and reports how much came, its digest and when (uploads).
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
            std::vector<char> buf(1 << 18);
            for (int i = 0; i < conns; ++i) {
                int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                Received r;
                if (sink) {
                    Digest d;
                    for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) {
                        d.add(buf.data(), static_cast<size_t>(n));
                        r.bytes += static_cast<size_t>(n);
                    }
                    r.digest = d.hex();
                } else {
                    sendContent(c, bytes);
                }
                r.at = Clock::now();
                close(c);
                std::lock_guard<std::mutex> lk(mu_);
                done_.push_back(std::move(r));
                cv_.notify_all();
            }
            close(ls);
        });
    }
    struct Received {
        size_t bytes = 0;
        std::string digest;
        Clock::time_point at{};
    };
    bool ready() { return ready_.get_future().get(); }
    // What the next connection brought and when its end came (waits up to 60 s).
    Received next() {
        std::unique_lock<std::mutex> lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !done_.empty(); })) return {};
        auto r = std::move(done_.front());
        done_.pop_front();
        return r;
    }
    ~Server() { thread_.join(); }

private:
    std::promise<bool> ready_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Received> done_;
};

// Gbit/s of one transfer from namespace `ns`, straight to ip:port or through the HTTP CONNECT proxy on
// 127.0.0.1:proxyPort when that is not 0: a download from a sending server, or an upload to a sink (timed
// until the sink has read the end); 0 when it fails, comes up short or its digest does not match.
double transfer(const std::string& ns, const std::string& ip, uint16_t port, uint16_t proxyPort, size_t bytes,
                Server& server, bool upload, const std::string& expected) {
    double gbps = 0;
    std::thread t([&] {
        if (!kovexbench::enter(ns)) return;
        auto t0 = Clock::now();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto sin = proxyPort ? kovexbench::addr("127.0.0.1", proxyPort) : kovexbench::addr(ip, port);
        Server::Received r;
        std::string early;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            (proxyPort && !connectTunnel(fd, ip + ":" + std::to_string(port), &early))) {
            close(fd);
            return;
        }
        if (upload) {
            sendContent(fd, bytes);
            shutdown(fd, SHUT_WR);
            char drain[256];
            while (read(fd, drain, sizeof drain) > 0) {
            }
            close(fd);
            r = server.next();
        } else {
            Digest d;
            d.add(early.data(), early.size());
            r.bytes = early.size();
            std::vector<char> buf(1 << 18);
            for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
                d.add(buf.data(), static_cast<size_t>(n));
                r.bytes += static_cast<size_t>(n);
            }
            close(fd);
            r.at = Clock::now();
            r.digest = d.hex();
        }
        const char* what = upload ? "upload" : "download";
        const char* via = proxyPort ? "lab proxy" : "device-to-device";
        if (r.bytes != bytes)
            std::fprintf(stderr, "    (%s %s came up short: %zu of %zu bytes after %.1f s)\n", via, what, r.bytes,
                         bytes, seconds(r.at - t0));
        else if (r.digest != expected)
            std::fprintf(stderr, "    (%s %s arrived corrupted: digest %s)\n", via, what, r.digest.c_str());
        else
            gbps = static_cast<double>(r.bytes) * 8 / seconds(r.at - t0) / 1e9;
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
    KeyPair far, proxyKey, devKey, baseKey;
    // LABPROXY_BENCH_MIB=<n>: n MiB per transfer instead of 256 (longer runs for profiling).
    const size_t bytes = static_cast<size_t>(envInt("LABPROXY_BENCH_MIB", 256)) << 20;
    const int pairs = envInt("LABPROXY_BENCH_PAIRS", 3);
    const std::string blobSha = testsupport::file_sha256(dir / "blob");
    const std::string contentDigest = content().digest(bytes);
    std::printf(
        "Kovex tunnel: lab proxy vs device-to-device, one stream of %zu MiB each way, %d interleaved rounds, "
        "median (range) (goal: lab proxy >= 0.7 x device-to-device)\n",
        bytes >> 20, pairs);
    bool firstRun = true;
    const int loops = envInt("LABPROXY_BENCH_LOOP", 0);
    // A baseline build of the program (LABPROXY_BENCH_BASELINE=path) runs beside the current one, against the
    // same far end, with a key and tunnel address of its own.
    const char* baseline = std::getenv("LABPROXY_BENCH_BASELINE");
    const bool withBaseline = baseline && *baseline && loops == 0;
    for (const auto& wire : wires()) {
        testsupport::write_file(dir / "far.cfg", "private_key=" + far.hex(false) + "\nlisten_port=51820\n" +
                                                     wire.device + "public_key=" + proxyKey.hex(true) +
                                                     "\nallowed_ip=10.66.0.2/32\npublic_key=" + devKey.hex(true) +
                                                     "\nallowed_ip=10.66.0.3/32\npublic_key=" + baseKey.hex(true) +
                                                     "\nallowed_ip=10.66.0.4/32\n");
        testsupport::write_file(dir / "dev.cfg", "private_key=" + devKey.hex(false) + "\n" + wire.device +
                                                     "public_key=" + far.hex(true) +
                                                     "\nendpoint=10.99.0.2:51820\nallowed_ip=10.66.0.0/24\n");
        auto profile = [&](const KeyPair& key, const char* address) {
            return "[Interface]\nPrivateKey = " + key.b64(false) + "\nAddress = " + address +
                   "/32\nDNS = 10.66.0.1\nMTU = 1400\n" + wire.profile + "[Peer]\nPublicKey = " + far.b64(true) +
                   "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = 0.0.0.0/0\n";
        };
        testsupport::write_file(dir / "client.conf", profile(proxyKey, "10.66.0.2"));
        testsupport::write_file(dir / "base.conf", profile(baseKey, "10.66.0.4"));
        // One far end: "far-peer" (the old slow one), "tun-peer on" / "tun-peer off" (offloads).
        double old = 0;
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
                std::vector<double> viaProxy, direct;
                for (int round = 0; round < pairs; round++) {
                    for (int k = 0; k < 2; k++) {
                        if ((k + round) % 2 == 0)
                            viaProxy.push_back(download(
                                c.wrap({}), "-p -x http://127.0.0.1:18090 http://10.66.0.1:8080/blob", 1, blobSha));
                        else
                            direct.push_back(download(c.wrap({}), "http://10.66.0.1:8080/blob", 1, blobSha));
                    }
                }
                old = spread(ratios(viaProxy, direct)).median;
                std::printf(
                    "  %s wire, old comparison (far end kvx-test-far-peer, Python's HTTP server, 64 MiB by "
                    "curl): lab proxy %s Mbit/s, device-to-device %s Mbit/s, old ratio %s\n",
                    wire.name, figure(spread(viaProxy), "%.0f").c_str(), figure(spread(direct), "%.0f").c_str(),
                    figure(spread(ratios(viaProxy, direct))).c_str());
                continue;
            }
            // LABPROXY_BENCH_LOOP=<n>: only n lab proxy downloads of this arm, each checked whole by its digest.
            if (loops > 0) {
                Server sender(f.name(), "10.66.0.1", 5201, bytes, loops, false);
                if (!sender.ready()) return;
                int whole = 0;
                for (int i = 0; i < loops; i++)
                    if (transfer(c.name(), "10.66.0.1", 5201, 18090, bytes, sender, false, contentDigest) > 0) whole++;
                std::printf("  %s wire, far end %s: %d of %d lab proxy downloads whole\n", wire.name, farEnd.c_str(),
                            whole, loops);
                std::fflush(stdout);
                continue;
            }
            std::optional<testsupport::Child> base;
            if (withBaseline) {
                base.emplace(c.wrap({baseline, "-config", (dir / "base.conf").string(), "-listen", "127.0.0.1:18091"}));
                if (!waitOutput(*base, true, "ready=")) {
                    std::printf("Kovex runs skipped: the baseline did not start (%s)\n", base->err().c_str());
                    return;
                }
            }
            // The arms of one round: every one measured once, the order rotated from round to round.
            struct Arm {
                int pid;
                uint16_t proxyPort;
            };
            std::vector<Arm> arms = {{devPeer.pid(), 0}, {proxy.pid(), 18090}};
            if (base) arms.push_back({base->pid(), 18091});
            // LABPROXY_BENCH_DIRECTION=upload or download: only that direction (for profiling one of them).
            const char* direction = std::getenv("LABPROXY_BENCH_DIRECTION");
            const int upFrom = direction && std::string(direction) == "upload" ? 1 : 0;
            const int upTo = direction && std::string(direction) == "download" ? 1 : 2;
            const int conns = pairs * static_cast<int>(arms.size());
            Server sender(f.name(), "10.66.0.1", 5201, bytes, upFrom == 0 ? conns : 0, false);
            Server sink(f.name(), "10.66.0.1", 5202, bytes, upTo == 2 ? conns : 0, true);
            if (!sender.ready() || !sink.ready()) {
                std::printf("Kovex runs skipped: no sender or sink in the far namespace\n");
                return;
            }
            const double gigabits = static_cast<double>(bytes) * 8 / 1e9;
            for (int up = upFrom; up < upTo; up++) {
                // Per arm: Gbit/s and CPU seconds per gigabit of its process, one of each per round.
                std::vector<std::vector<double>> gbps(arms.size()), cpu(arms.size());
                for (int round = 0; round < pairs; round++) {
                    for (size_t k = 0; k < arms.size(); k++) {
                        const size_t a = (k + static_cast<size_t>(round)) % arms.size();
                        const double cpu0 = kovexbench::cpuSeconds(arms[a].pid);
                        const double g = transfer(c.name(), "10.66.0.1", up ? 5202 : 5201, arms[a].proxyPort, bytes,
                                                  up ? sink : sender, up, contentDigest);
                        gbps[a].push_back(g);
                        cpu[a].push_back(g > 0 ? (kovexbench::cpuSeconds(arms[a].pid) - cpu0) / gigabits : 0);
                    }
                }
                std::printf(
                    "  %s wire, far end kvx-test-tun-peer with TUN offloads %s, %s: lab proxy %s Gbit/s (%s CPU "
                    "s/Gbit), device-to-device %s Gbit/s (client peer %s CPU s/Gbit), %s",
                    wire.name, farEnd == "tun-peer on" ? "on" : "off", up ? "upload" : "download",
                    figure(spread(gbps[1])).c_str(), figure(spread(cpu[1])).c_str(), figure(spread(gbps[0])).c_str(),
                    figure(spread(cpu[0])).c_str(), goalOver(ratios(gbps[1], gbps[0]), 0.7).c_str());
                if (!up) std::printf("; old ratio %.2f", old);
                std::printf("\n");
                if (base)
                    std::printf("    baseline lab proxy %s Gbit/s (%s CPU s/Gbit); current / baseline %s\n",
                                figure(spread(gbps[2])).c_str(), figure(spread(cpu[2])).c_str(),
                                goalOver(ratios(gbps[1], gbps[2]), 2).c_str());
            }
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main() {
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                testsupport::read_file("/proc/loadavg").substr(0, 14).c_str());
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

    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
    const std::string blobSha = testsupport::file_sha256(dir.path() / "blob");
    const int pairs = envInt("LABPROXY_BENCH_PAIRS", 3);
    for (int streams : {1, 4}) {
        std::vector<double> veth, lp;
        for (int round = 0; round < pairs; round++) {
            for (int k = 0; k < 2; k++) {
                if ((k + round) % 2 == 0)
                    veth.push_back(download(a.wrap({}), "http://10.78.0.2:8080/blob", streams, blobSha));
                else
                    lp.push_back(download({}, "-p -x " + proxyUrl + " http://10.77.0.1:8080/blob", streams, blobSha));
            }
        }
        std::printf(
            "%d stream(s), %d interleaved rounds, median (range): lab proxy %s Mbit/s, raw veth %s Mbit/s, ratio %s\n",
            streams, pairs, figure(spread(lp), "%.0f").c_str(), figure(spread(veth), "%.0f").c_str(),
            figure(spread(ratios(lp, veth))).c_str());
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
