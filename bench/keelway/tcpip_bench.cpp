// The TCP/IP stack against the kernel, side by side in one run (needs root: TUN devices, veth pairs
// and network namespaces):
// - one TCP flow from the kernel in a namespace through a TUN device with MTU 9000 into the stack
//   and a sink owner (with the default window and with a 1 MiB receive buffer), against the same
//   flow over a veth pair between two namespaces;
// - 512-byte UDP datagrams echoed by an owner through the stack, against a kernel UDP echo over the
//   veth pair;
// - TCP connection set-ups per second through the stack, against the kernel's loopback accept rate;
// - heap per idle TCP connection held by the stack.
// Client and peer threads enter their namespaces with setns; the stack runs on the benchmark thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "tcpip_test_support.h"

namespace hc {
namespace {

using namespace tcpiptest;
using Clock = std::chrono::steady_clock;

constexpr size_t TCP_BYTES = 512u << 20;
constexpr int UDP_DATAGRAMS = 100000;
constexpr size_t UDP_SIZE = 512;
constexpr int UDP_WINDOW = 64;
constexpr int CONNECTIONS = 3000;
constexpr int IDLE_CONNECTIONS = 1000;

bool enter_ns(const std::string& name) {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

sockaddr_in v4(const char* addr, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    return sin;
}

int connect_tcp(const char* addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = v4(addr, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects and closes at once, `count` times.
void connect_and_close(const char* addr, uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = connect_tcp(addr, port);
        if (fd >= 0) {
            close(fd);
        }
    }
}

void send_all(int fd, size_t total) {
    static const std::vector<char> chunk(256 * 1024, 'z');
    while (total > 0) {
        const ssize_t n = send(fd, chunk.data(), std::min(total, chunk.size()), 0);
        if (n <= 0) {
            return;
        }
        total -= static_cast<size_t>(n);
    }
}

// Sends UDP_DATAGRAMS datagrams to addr:port keeping UDP_WINDOW in flight; returns the echoes.
int udp_echo_client(const char* addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = v4(addr, port);
    connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    std::vector<char> buf(UDP_SIZE, 'u');
    int sent = 0;
    int received = 0;
    while (received < UDP_DATAGRAMS) {
        while (sent < UDP_DATAGRAMS && sent - received < UDP_WINDOW) {
            send(fd, buf.data(), buf.size(), 0);
            ++sent;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            // A lost datagram: let the window move on.
            ++received;
            continue;
        }
        while (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
            ++received;
        }
    }
    close(fd);
    return received;
}

// A veth pair between two namespaces: 10.99.0.1 in `a`, 10.99.0.2 in `b`.
struct VethPair {
    testsupport::NetNs a{"bva"};
    testsupport::NetNs b{"bvb"};
    explicit VethPair(uint32_t mtu) {
        const std::string ea = a.name() + "x";
        const std::string eb = b.name() + "y";
        testsupport::sh("ip link add " + ea + " mtu " + std::to_string(mtu) + " type veth peer name " + eb + " mtu " +
                        std::to_string(mtu));
        testsupport::sh("ip link set " + ea + " netns " + a.name() + " && ip link set " + eb + " netns " + b.name());
        a.sh("ip addr add 10.99.0.1/24 dev " + ea + " && ip link set " + ea + " up");
        b.sh("ip addr add 10.99.0.2/24 dev " + eb + " && ip link set " + eb + " up");
    }
};

// Every benchmark here makes network namespaces: without root it is skipped, saying so.
bool skipped_without_root(benchmark::State& state) {
    if (!testsupport::is_root()) {
        state.SkipWithError("needs root");
        return true;
    }
    return false;
}

// The stack on a TUN device of its own, or none (the benchmark skipped, saying why).
std::unique_ptr<TunRig> open_rig(benchmark::State& state, uint32_t receive_buffer, uint32_t mtu,
                                 bool offloads = false) {
    if (skipped_without_root(state)) {
        return nullptr;
    }
    auto rig = std::make_unique<TunRig>(receive_buffer, mtu, false, offloads);
    if (!rig->ok()) {
        state.SkipWithError("no TUN device");
        return nullptr;
    }
    return rig;
}

// Runs the stack's loop until `done`, answering every connect request with forwarding.
void answer_requests(TunRig& rig) {
    for (const auto& r : rig.stack.owner.requests) {
        tcpip_complete_connect_request(rig.stack.ctx, r.id, TCPIP_ACT_FORWARD);
    }
    rig.stack.owner.requests.clear();
}

void pump_forwarding(TunRig& rig, const std::atomic<bool>& done) {
    while (!done.load()) {
        rig.stack.pump_once();
        answer_requests(rig);
    }
}

// Runs `client` on a thread in the TUN device's namespace while this thread runs the stack,
// forwarding every connection, until the client is done.
template <typename F>
void run_through_stack(TunRig& rig, F client) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        if (enter_ns(rig.tun_.ns().name())) {
            client();
        }
        done = true;
    });
    pump_forwarding(rig, done);
    thread.join();
}

// Runs `f` on a thread in namespace `ns` and waits for it.
template <typename F>
void run_in_ns(const std::string& ns, F f) {
    std::thread thread([&] {
        enter_ns(ns);
        f();
    });
    thread.join();
}

// A kernel TCP server: listens on addr:port in namespace `ns` on a thread of its own and,
// once it listens, returns that thread; `serve` gets the listening socket.
template <typename F>
std::thread kernel_server(const std::string& ns, const char* addr, uint16_t port, int backlog, F serve) {
    std::atomic<bool> listening{false};
    std::thread server([&listening, ns, addr, port, backlog, serve] {
        enter_ns(ns);
        const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sin = v4(addr, port);
        bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        listen(l, backlog);
        listening = true;
        serve(l);
        close(l);
    });
    while (!listening) {
        std::this_thread::yield();
    }
    return server;
}

void BM_TcpFlowThroughStack(benchmark::State& state) {
    auto owned = open_rig(state, static_cast<uint32_t>(state.range(0)), 9000, state.range(1) != 0);
    if (!owned) {
        return;
    }
    TunRig& rig = *owned;
    // The sink owner takes every byte at once and closes when the client ends.
    rig.stack.owner.consume_reads = true;
    rig.stack.owner.record_data = false;
    rig.stack.owner.on_event = [&](TcpipEvent event, void* data) {
        if (event == TCPIP_EVENT_READ_SHUTDOWN) {
            tcpip_close_connection(rig.stack.ctx, *static_cast<uint64_t*>(data), true);
        }
    };
    for (auto _ : state) {
        run_through_stack(rig, [] {
            const int fd = connect_tcp("198.51.100.1", 9000);
            if (fd >= 0) {
                send_all(fd, TCP_BYTES);
                shutdown(fd, SHUT_WR);
                char c;
                while (recv(fd, &c, 1, 0) > 0) {
                }
                close(fd);
            }
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TCP_BYTES));
}
// Arguments: the receive buffer (0: the default window), and whether the TUN device has the offloads
// of the tunnel client's own device (the kernel's TCP super-packets taken whole).
BENCHMARK(BM_TcpFlowThroughStack)
    ->Args({0, 0})
    ->Args({1048576, 0})
    ->Args({0, 1})
    ->Args({1048576, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TcpFlowOverVeth(benchmark::State& state) {
    if (skipped_without_root(state)) {
        return;
    }
    VethPair veth(9000);
    for (auto _ : state) {
        std::thread server = kernel_server(veth.b.name(), "10.99.0.2", 9000, 4, [](int l) {
            const int fd = accept(l, nullptr, nullptr);
            std::vector<char> buf(256 * 1024);
            while (recv(fd, buf.data(), buf.size(), 0) > 0) {
            }
            close(fd);
        });
        run_in_ns(veth.a.name(), [] {
            const int fd = connect_tcp("10.99.0.2", 9000);
            if (fd >= 0) {
                send_all(fd, TCP_BYTES);
                close(fd);
            }
        });
        server.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TCP_BYTES));
}
BENCHMARK(BM_TcpFlowOverVeth)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UdpEchoThroughStack(benchmark::State& state) {
    auto owned = open_rig(state, 0, 1500);
    if (!owned) {
        return;
    }
    TunRig& rig = *owned;
    rig.stack.owner.on_event = [&](TcpipEvent event, void* data) {
        if (event == TCPIP_EVENT_READ) {
            auto* r = static_cast<TcpipReadEvent*>(data);
            tcpip_send(rig.stack.ctx, r->id, static_cast<const uint8_t*>(r->chunks[0].iov_base), r->chunks[0].iov_len);
        }
    };
    // The owner keeps nothing per datagram.
    rig.stack.owner.consume_reads = false;
    rig.stack.owner.record_data = false;
    for (auto _ : state) {
        run_through_stack(rig, [] { udp_echo_client("198.51.100.2", 7); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * UDP_DATAGRAMS);
}
BENCHMARK(BM_UdpEchoThroughStack)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UdpEchoOverVeth(benchmark::State& state) {
    if (skipped_without_root(state)) {
        return;
    }
    VethPair veth(1500);
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::thread server([&] {
        enter_ns(veth.b.name());
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = v4("10.99.0.2", 7);
        bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        ready = true;
        std::vector<char> buf(2048);
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        close(fd);
    });
    while (!ready) {
        std::this_thread::yield();
    }
    for (auto _ : state) {
        run_in_ns(veth.a.name(), [] { udp_echo_client("10.99.0.2", 7); });
    }
    stop = true;
    server.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * UDP_DATAGRAMS);
}
BENCHMARK(BM_UdpEchoOverVeth)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Connects and closes CONNECTIONS times; the owner closes each connection when the client ends.
void BM_ConnectionSetupThroughStack(benchmark::State& state) {
    auto owned = open_rig(state, 0, 1500);
    if (!owned) {
        return;
    }
    TunRig& rig = *owned;
    rig.tun_.ns().sh("sysctl -q -w net.ipv4.ip_local_port_range='10000 65000' net.ipv4.tcp_tw_reuse=1");
    rig.stack.owner.on_event = [&](TcpipEvent event, void* data) {
        if (event == TCPIP_EVENT_READ_SHUTDOWN) {
            tcpip_close_connection(rig.stack.ctx, *static_cast<uint64_t*>(data), true);
        }
    };
    for (auto _ : state) {
        run_through_stack(rig, [] { connect_and_close("198.51.100.3", 80, CONNECTIONS); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CONNECTIONS);
}
BENCHMARK(BM_ConnectionSetupThroughStack)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConnectionSetupKernelLoopback(benchmark::State& state) {
    if (skipped_without_root(state)) {
        return;
    }
    testsupport::NetNs ns("blo");
    ns.sh("sysctl -q -w net.ipv4.ip_local_port_range='10000 65000' net.ipv4.tcp_tw_reuse=1");
    for (auto _ : state) {
        std::thread server = kernel_server(ns.name(), "127.0.0.1", 80, 256, [](int l) {
            for (int i = 0; i < CONNECTIONS; ++i) {
                const int fd = accept(l, nullptr, nullptr);
                if (fd >= 0) {
                    close(fd);
                }
            }
        });
        run_in_ns(ns.name(), [] { connect_and_close("127.0.0.1", 80, CONNECTIONS); });
        server.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CONNECTIONS);
}
BENCHMARK(BM_ConnectionSetupKernelLoopback)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Heap held by the process per accepted, idle TCP connection (lwIP's handle and buffers, the
// descriptor, the maps and the callback record).
void BM_HeapPerIdleConnection(benchmark::State& state) {
    auto owned = open_rig(state, 0, 1500);
    if (!owned) {
        return;
    }
    TunRig& rig = *owned;
    double per_connection = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        std::vector<int> fds;
        std::atomic<bool> opened{false};
        std::atomic<bool> release{false};
        std::thread client([&] {
            if (enter_ns(rig.tun_.ns().name())) {
                for (int i = 0; i < IDLE_CONNECTIONS; ++i) {
                    fds.push_back(connect_tcp("198.51.100.4", 80));
                }
            }
            opened = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (int fd : fds) {
                close(fd);
            }
        });
        pump_forwarding(rig, opened);
        // Let the last handshakes complete.
        rig.stack.pump_until([&] { return rig.stack.owner.accepted.size() >= IDLE_CONNECTIONS; });
        const size_t after = mallinfo2().uordblks;
        per_connection = static_cast<double>(after - before) / IDLE_CONNECTIONS;
        release = true;
        client.join();
        for (const uint64_t id : rig.stack.owner.accepted) {
            tcpip_close_connection(rig.stack.ctx, id, false);
        }
        rig.stack.owner.accepted.clear();
    }
    state.counters["heap_bytes_per_connection"] = per_connection;
    state.counters["tcp_pcb_bytes"] = sizeof(tcp_pcb);
}
BENCHMARK(BM_HeapPerIdleConnection)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            for (const char* key : {"bytes_per_second", "items_per_second", "heap_bytes_per_connection"}) {
                if (run.counters.count(key) != 0) {
                    values_[name.substr(0, name.find("/iterations"))] = double(run.counters.at(key));
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("TCP flow through TUN (MTU 9000) and stack / over a veth pair (goal >= 0.5)",
              "BM_TcpFlowThroughStack/0/0", "BM_TcpFlowOverVeth");
        ratio("  the same with a 1 MiB receive buffer per connection", "BM_TcpFlowThroughStack/1048576/0",
              "BM_TcpFlowOverVeth");
        ratio("  the same through a TUN with the client device's offloads (goal >= 0.5)", "BM_TcpFlowThroughStack/0/1",
              "BM_TcpFlowOverVeth");
        ratio("  the same with offloads and a 1 MiB receive buffer per connection", "BM_TcpFlowThroughStack/1048576/1",
              "BM_TcpFlowOverVeth");
        ratio("512-byte UDP echoes through the stack / kernel echo over a veth pair (goal >= 0.3)",
              "BM_UdpEchoThroughStack", "BM_UdpEchoOverVeth");
        ratio("TCP connection set-ups through the stack / kernel loopback accept rate (reported)",
              "BM_ConnectionSetupThroughStack", "BM_ConnectionSetupKernelLoopback");
        if (auto it = values_.find("BM_HeapPerIdleConnection"); it != values_.end()) {
            std::printf("heap per idle TCP connection: %.0f bytes (goal <= 32 KiB beyond lwIP's buffers)\n",
                        it->second);
        }
    }

private:
    void ratio(const char* what, const std::string& ours, const std::string& peer) {
        auto a = values_.find(ours);
        auto b = values_.find(peer);
        if (a != values_.end() && b != values_.end() && b->second > 0) {
            std::printf("%s: %.2fx\n", what, a->second / b->second);
        }
    }
    std::map<std::string, double> values_;
};

}  // namespace
}  // namespace hc

int main(int argc, char** argv) {
    hc::RatioReporter reporter;
    return keelway_bench::run_benchmarks(argc, argv, reporter);
}
