// Kovex device benchmark, side by side in one run (needs root: namespaces and kernel TUN devices).
// Two of our devices (kvx-test-tun-peer), each on a kernel TUN in its own namespace, joined by a veth;
// kernel TCP on both TUNs:
//   - TCP throughput through the tunnel, 1 and 4 streams, next to the same transfer over the raw veth;
//     printed with the ratio tunnel / veth (goal: single stream >= 1.5 Gbit/s);
//   - 1,280-byte IP packets (UDP) per second through the tunnel, received at the far end;
// each with the test peers' TUN offloads on and off.
// Usage: kovex_device_bench [MiB per stream, default 512]; KOVEX_DEVICE_BENCH_BASELINE=<kvx-test-tun-peer of a
// baseline build> runs its tunnel arms too, each after the current one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netns_socket.h"
#include "test_support.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kovexbench::addr;
using kovexbench::enter;

namespace {

// Gbit/s of `streams` TCP connections from namespace `from` to ip:port in namespace `to`, each
// carrying `bytes`.
double tcp(const std::string& from, const std::string& to, const std::string& ip, uint16_t port, int streams,
           size_t bytes) {
    std::atomic<int> listening{0};
    std::atomic<uint64_t> received{0};
    Clock::time_point start, end;
    std::thread server([&] {
        if (!enter(to)) return;
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto sin = addr(ip, port);
        if (bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(ls, 16) != 0) {
            listening = -1;
            return;
        }
        listening = 1;
        std::vector<std::thread> readers;
        for (int i = 0; i < streams; ++i) {
            int c = accept(ls, nullptr, nullptr);
            readers.emplace_back([&, c] {
                std::vector<char> buf(1 << 18);
                for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;) received += static_cast<uint64_t>(n);
                close(c);
            });
        }
        for (auto& t : readers) t.join();
        end = Clock::now();
        close(ls);
    });
    while (listening == 0) std::this_thread::sleep_for(1ms);
    if (listening < 0) {
        server.join();
        return 0;
    }
    start = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < streams; ++i) {
        senders.emplace_back([&] {
            if (!enter(from)) return;
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto sin = addr(ip, port);
            if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
                close(s);
                return;
            }
            std::vector<char> buf(1 << 18, 'k');
            for (size_t left = bytes; left > 0;) {
                ssize_t n = send(s, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
                if (n <= 0) break;
                left -= static_cast<size_t>(n);
            }
            close(s);
        });
    }
    for (auto& t : senders) t.join();
    server.join();
    double secs = std::chrono::duration<double>(end - start).count();
    if (received.load() != bytes * static_cast<size_t>(streams)) std::printf("  (short transfer)\n");
    return secs > 0 ? static_cast<double>(received.load()) * 8 / secs / 1e9 : 0;
}

// 1,280-byte IP packets per second that reach ip:port in namespace `to`, sent for `dur` from `from`.
double pps(const std::string& from, const std::string& to, const std::string& ip, uint16_t port,
           std::chrono::milliseconds dur, uint64_t& sentOut) {
    std::atomic<bool> ready{false}, stop{false};
    std::atomic<uint64_t> got{0};
    std::thread rx([&] {
        if (!enter(to)) return;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 8 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        timeval tv{0, 200000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto sin = addr(ip, port);
        bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ready = true;
        char buf[2048];
        while (!stop) {
            if (recv(s, buf, sizeof buf, 0) > 0) got++;
        }
        close(s);
    });
    while (!ready) std::this_thread::sleep_for(1ms);
    uint64_t sent = 0;
    std::thread tx([&] {
        if (!enter(from)) return;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto sin = addr(ip, port);
        connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        std::vector<char> payload(1280 - 28, 'p');
        for (auto until = Clock::now() + dur; Clock::now() < until;) {
            if (send(s, payload.data(), payload.size(), 0) > 0) sent++;
        }
        close(s);
    });
    tx.join();
    std::this_thread::sleep_for(300ms);
    stop = true;
    rx.join();
    sentOut = sent;
    return static_cast<double>(got.load()) / std::chrono::duration<double>(dur).count();
}

std::string hex(const unsigned char* k) {
    char out[65];
    sodium_bin2hex(out, sizeof out, k, 32);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (!testsupport::is_root()) {
        std::fprintf(stderr, "kovex_device_bench needs root (namespaces, TUN)\n");
        return 77;
    }
    if (sodium_init() < 0) return 1;
    size_t mib = argc > 1 ? static_cast<size_t>(std::stoul(argv[1])) : 512;
    testsupport::NetNs a("kba"), b("kbb");
    testsupport::sh("ip link add kbxa netns " + a.name() + " type veth peer name kbxb netns " + b.name());
    a.sh("ip link set lo up && ip addr add 10.96.0.1/24 dev kbxa && ip link set kbxa up");
    b.sh("ip link set lo up && ip addr add 10.96.0.2/24 dev kbxb && ip link set kbxb up");
    unsigned char ska[32], pka[32], skb[32], pkb[32];
    randombytes_buf(ska, 32);
    randombytes_buf(skb, 32);
    crypto_scalarmult_base(pka, ska);
    crypto_scalarmult_base(pkb, skb);
    testsupport::TempDir dir;
    testsupport::write_file(dir / "a.cfg", "private_key=" + hex(ska) + "\nlisten_port=51820\npublic_key=" + hex(pkb) +
                                               "\nendpoint=10.96.0.2:51820\nallowed_ip=10.76.0.2/32\n");
    testsupport::write_file(dir / "b.cfg", "private_key=" + hex(skb) + "\nlisten_port=51820\npublic_key=" + hex(pka) +
                                               "\nendpoint=10.96.0.1:51820\nallowed_ip=10.76.0.1/32\n");
    // KOVEX_DEVICE_BENCH_BASELINE=<program>: a baseline build of kvx-test-tun-peer runs the same tunnel
    // transfers right after the current one, in the same run.
    std::vector<std::pair<std::string, std::string>> progs = {
        {"", testsupport::built_program("kvx-test-tun-peer").string()}};
    if (const char* base = std::getenv("KOVEX_DEVICE_BENCH_BASELINE"); base && *base)
        progs.emplace_back("baseline ", base);
    const size_t bytes = mib << 20;
    std::printf("Kovex device-to-device over a veth (kernel TCP on both TUNs), %zu MiB per stream\n", mib);
    double veth[2] = {tcp(a.name(), b.name(), "10.96.0.2", 5201, 1, bytes),
                      tcp(a.name(), b.name(), "10.96.0.2", 5201, 4, bytes)};
    std::printf("  raw veth: 1 stream %.2f Gbit/s, 4 streams %.2f Gbit/s\n", veth[0], veth[1]);
    // With the test peers' TUN offloads (super-packets to and from the kernel's TCP) and without them,
    // where the kernel's per-packet work behind the TUN weighs on the device's routines.
    for (bool offload : {true, false})
        for (const auto& [label, prog] : progs) {
            std::vector<std::string> env = {"env", std::string("KVX_TEST_TUN_OFFLOAD=") + (offload ? "1" : "0"), prog};
            auto args = [&](const char* cfg) {
                auto v = env;
                v.push_back((dir / cfg).string());
                v.push_back("kbt0");
                return v;
            };
            testsupport::Child pa(a.wrap(args("a.cfg")));
            testsupport::Child pb(b.wrap(args("b.cfg")));
            for (int i = 0;
                 i < 100 && (pa.out().find("up") == std::string::npos || pb.out().find("up") == std::string::npos); ++i)
                std::this_thread::sleep_for(50ms);
            a.sh("ip addr add 10.76.0.1/24 dev kbt0 && ip link set kbt0 mtu 1420 up");
            b.sh("ip addr add 10.76.0.2/24 dev kbt0 && ip link set kbt0 mtu 1420 up");
            if (a.sh("ping -c 1 -W 5 10.76.0.2", false).status != 0) {
                std::fprintf(stderr, "the tunnel does not carry ping\n%s%s\n", pa.err().c_str(), pb.err().c_str());
                return 1;
            }
            std::printf("  %stunnel, TUN offloads %s:\n", label.c_str(), offload ? "on" : "off");
            double one = 0;
            for (int streams : {1, 4}) {
                const double cpu0 = kovexbench::cpuSeconds(pa.pid()) + kovexbench::cpuSeconds(pb.pid());
                double tun = tcp(a.name(), b.name(), "10.76.0.2", 5202, streams, bytes);
                const double gigabits = static_cast<double>(bytes) * streams * 8 / 1e9;
                const double cpu =
                    (kovexbench::cpuSeconds(pa.pid()) + kovexbench::cpuSeconds(pb.pid()) - cpu0) / gigabits;
                double raw = veth[streams == 1 ? 0 : 1];
                std::printf("    %d stream%s: %.2f Gbit/s (both peers %.2f CPU s/Gbit), ratio to raw veth %.3f",
                            streams, streams > 1 ? "s" : "", tun, cpu, raw > 0 ? tun / raw : 0);
                if (streams == 1 && offload)
                    std::printf(" (goal >= 0.4: %s)", raw > 0 && tun / raw >= 0.4 ? "met" : "not met");
                if (streams == 1) one = tun;
                if (streams == 4) {
                    const double scale = one > 0 ? tun / one : 0;
                    std::printf(", 4 streams / 1 stream %.2f (goal >= 1.5: %s)", scale,
                                scale >= 1.5 ? "met" : "not met");
                }
                std::printf("\n");
            }
            uint64_t sent = 0;
            double got = pps(a.name(), b.name(), "10.76.0.2", 5301, 2000ms, sent);
            std::printf("    1,280-byte packets: %.0f received/s (%.0f offered/s)\n", got,
                        static_cast<double>(sent) / 2.0);
            std::fflush(stdout);
            pa.signal(SIGTERM);
            pb.signal(SIGTERM);
            pa.wait();
            pb.wait();
        }
    return 0;
}
