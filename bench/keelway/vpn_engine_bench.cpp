// The whole VPN engine through the vpn_ functions, side by side with its peers in one
// run, printed as ratios:
// - one TCP stream through the SOCKS listener, the engine, the HTTP/2 upstream and the
//   test endpoint to a loopback sink vs the same stream over raw loopback TCP (goal
//   >= 0.25x), and over HTTP/3 vs the HTTP/2 figure (goal >= 0.5x);
// - concurrent tunnelled connections of 1 MiB each, all completing (HTTP/2 on at most
//   eight sessions, HTTP/3 on one);
// - CONNECT set-up on an open session (the SOCKS request to its answer, which includes
//   the application's answer to the connect request and the endpoint's CONNECT), p50
//   and p99, vs a plain TCP connect to the endpoint (goal <= 3x), and vs the floor of
//   the thread layout (one byte through two threads and back, each waiting in epoll);
// - heap per idle tunnelled connection (goal <= 64 KiB) and the idle CPU with 100 of them;
// - recovery after the endpoint restarts: time to VPN_SS_CONNECTED over the first
//   recovery wait plus one fresh connect measured in the same run (goal <= 1.5).
//   vpn_engine_bench [--only=h2-stream|h3-stream] [stream MiB, default 512] [concurrent connections, default 1000]
// --only runs the one stream phase it names, alone and with its raw loopback peer (to
// repeat a phase under the sanitizers or the profiler).
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "test_support.h"
#include "vpn_engine_e2e.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTargetHost = "sink.test";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool read_exact(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) {
            return false;
        }
        got += size_t(r);
    }
    return true;
}

// A SOCKS5 CONNECT to host:port by name; the descriptor once the proxy answered, or -1.
// connect_us, when given, gets the time from the CONNECT request to its answer.
int socks_connect(const hc::SocketAddress& proxy, const std::string& host, uint16_t port,
                  double* connect_us = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, proxy.c_sockaddr(), proxy.c_socklen()) != 0) {
        ::close(fd);
        return -1;
    }
    const uint8_t greeting[] = {5, 1, 0};
    std::vector<uint8_t> req{5, 1, 0, 3, uint8_t(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(uint8_t(port >> 8));
    req.push_back(uint8_t(port));
    uint8_t reply[262];
    auto bound_address = [&] {
        // The bound address: IPv4, IPv6 or a name with its length byte, then the port.
        if (reply[3] == 3) {
            return read_exact(fd, reply + 4, 1) && read_exact(fd, reply + 5, size_t(reply[4]) + 2);
        }
        return read_exact(fd, reply + 4, reply[3] == 1 ? 6 : 18);
    };
    if (!keelway_bench::write_all(fd, greeting, sizeof(greeting)) || !read_exact(fd, reply, 2)) {
        ::close(fd);
        return -1;
    }
    auto start = Clock::now();
    if (!keelway_bench::write_all(fd, req.data(), req.size()) || !read_exact(fd, reply, 4) || reply[1] != 0 ||
        !bound_address()) {
        ::close(fd);
        return -1;
    }
    if (connect_us != nullptr) {
        *connect_us = std::chrono::duration<double>(Clock::now() - start).count() * 1e6;
    }
    return fd;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The engine against a test endpoint whose host table maps the sink's name to the sink.
struct NamedEngine {
    NamedEngine(bool http3, uint16_t port) : endpoint(opts(http3, port)) {}
    static hc::vpn::test::TestEndpointOptions opts(bool http3, uint16_t port) {
        auto o = hc::test::e2e_endpoint_options();
        o.http3 = http3;
        o.hosts[kTargetHost] = hc::SocketAddress("127.0.0.1", port);
        return o;
    }
    bool start(bool http3) {
        if (!endpoint.start()) {
            return false;
        }
        app = std::make_unique<hc::test::EngineApp>(endpoint, hc::test::EngineApp::Options{.http3 = http3});
        return app->connect().code == hc::VPN_EC_NOERROR && app->listen_socks().code == hc::VPN_EC_NOERROR &&
               app->wait_state(hc::VPN_SS_CONNECTED);
    }
    hc::vpn::test::TestEndpoint endpoint;
    std::unique_ptr<hc::test::EngineApp> app;
};

// The cost of the engine's thread layout alone: one byte goes client -> thread A ->
// thread B -> A -> client over loopback TCP, each thread waiting in epoll, with no TLS,
// HTTP/2 or engine work in between. A CONNECT set-up crosses the same four wake-ups
// (client -> engine -> endpoint -> engine -> client) besides the endpoint's own connect.
class RelayFloor {
public:
    RelayFloor() {
        int a_listener = listener();
        int b_listener = listener();
        client_ = connect_to(a_listener);
        a_client_ = ::accept4(a_listener, nullptr, nullptr, SOCK_CLOEXEC);
        a_b_ = connect_to(b_listener);
        b_a_ = ::accept4(b_listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(a_listener);
        ::close(b_listener);
        ok_ = client_ >= 0 && a_client_ >= 0 && a_b_ >= 0 && b_a_ >= 0;
        if (!ok_) {
            return;
        }
        for (int fd : {client_, a_client_, a_b_, b_a_}) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        // A relays the client's byte to B and B's answer back; B echoes.
        a_ = std::thread([this] { relay({{a_client_, a_b_}, {a_b_, a_client_}}); });
        b_ = std::thread([this] { relay({{b_a_, b_a_}}); });
    }
    ~RelayFloor() {
        // The client's end reaches A, whose end of the A-B link then reaches B.
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
        }
        if (a_.joinable()) {
            a_.join();
        }
        if (b_.joinable()) {
            b_.join();
        }
        for (int fd : {client_, a_client_, a_b_, b_a_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    bool ok() const { return ok_; }
    // One round trip in microseconds, or -1.
    double round_trip_us() {
        uint8_t byte = 1;
        auto start = Clock::now();
        if (::write(client_, &byte, 1) != 1 || ::read(client_, &byte, 1) != 1) {
            return -1;
        }
        return std::chrono::duration<double>(Clock::now() - start).count() * 1e6;
    }

private:
    static int listener() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        hc::SocketAddress any("127.0.0.1", 0);
        if (::bind(fd, any.c_sockaddr(), any.c_socklen()) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static int connect_to(int listener) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (listener < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return -1;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Waits in epoll on each pair's first descriptor and copies what it reads to the
    // second, until one of them ends; an end is passed on to every second descriptor.
    static void relay(std::vector<std::pair<int, int>> pairs) {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < pairs.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, pairs[i].first, &e);
        }
        for (bool running = true; running;) {
            epoll_event events[4];
            int n = ::epoll_wait(ep, events, 4, -1);
            for (int i = 0; i < n && running; ++i) {
                auto [in, out] = pairs[events[i].data.u64];
                uint8_t buf[64];
                ssize_t r = ::read(in, buf, sizeof(buf));
                running = r > 0 && keelway_bench::write_all(out, buf, size_t(r));
            }
        }
        for (auto& [in, out] : pairs) {
            ::shutdown(out, SHUT_WR);
        }
        ::close(ep);
    }

    int client_ = -1;
    int a_client_ = -1;
    int a_b_ = -1;
    int b_a_ = -1;
    bool ok_ = false;
    std::thread a_;
    std::thread b_;
};

// A listener on the port the endpoints' host tables name for the sink.
struct PortSink {
    explicit PortSink(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        hc::SocketAddress a("127.0.0.1", port);
        ok = ::bind(fd, a.c_sockaddr(), a.c_socklen()) == 0 && ::listen(fd, 4096) == 0;
    }
    ~PortSink() { ::close(fd); }
    int fd = -1;
    bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::getenv("KEELWAY_TEST_DEBUG") != nullptr) {
        hc::Logger::set_default_level(hc::LOG_LEVEL_DEBUG);
    }
    std::string only;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--only=", 0) == 0) {
            only = a.substr(7);
            if (only != "h2-stream" && only != "h3-stream") {
                std::fprintf(stderr, "unknown phase: %s\n", only.c_str());
                return 2;
            }
        } else {
            args.push_back(a);
        }
    }
    size_t mib = args.size() > 0 ? std::stoul(args[0]) : 512;
    int concurrent_n = args.size() > 1 ? std::stoi(args[1]) : 1000;
    std::printf("load: %s\n", testsupport::read_file("/proc/loadavg").c_str());
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    size_t bytes = mib << 20;

    // Every measurement uses one sink port that the endpoints' host tables name.
    uint16_t sink_port = testsupport::free_port();

    auto measure_stream = [&](const hc::SocketAddress* proxy) {
        // The sink listens on the named port for this one stream.
        PortSink listener(sink_port);
        if (!listener.ok) {
            return -1.0;
        }
        std::atomic<size_t> got{0};
        std::thread reader([&] {
            int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                got = keelway_bench::sink(c);
                ::close(c);
            }
        });
        auto start = Clock::now();
        int fd = -1;
        if (proxy != nullptr) {
            fd = socks_connect(*proxy, kTargetHost, sink_port);
        } else {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            hc::SocketAddress a("127.0.0.1", sink_port);
            ::connect(fd, a.c_sockaddr(), a.c_socklen());
        }
        if (fd < 0) {
            ::shutdown(listener.fd, SHUT_RDWR);
            reader.join();
            return -1.0;
        }
        keelway_bench::source(fd, bytes).join();
        reader.join();
        double t = seconds_since(start);
        ::close(fd);
        return got.load() == bytes ? t : -1.0;
    };
    auto rate = [&](double t) { return t > 0 ? double(mib) / t : 0.0; };

    double raw = measure_stream(nullptr);
    if (!only.empty()) {
        bool http3 = only == "h3-stream";
        NamedEngine e(http3, sink_port);
        if (!e.start(http3)) {
            std::printf("engine did not connect: %s\n", e.app->describe().c_str());
            return 1;
        }
        double t = measure_stream(&e.app->socks);
        std::printf("one stream of %zu MiB: raw loopback %8.1f MiB/s   %s %8.1f MiB/s   ratio %.3f%s\n", mib, rate(raw),
                    http3 ? "HTTP/3" : "HTTP/2", rate(t), rate(t) / rate(raw), t > 0 ? "" : "   INCOMPLETE");
        return t > 0 ? 0 : 1;
    }
    double h2 = -1;
    double h3 = -1;
    std::vector<double> connect_us;
    std::vector<double> plain_us;
    std::vector<double> floor_us;
    double heap = 0;
    double idle_cpu = 0;
    size_t idle_connections = 0;
    bool h2_all = false;
    bool h3_all = false;
    double h2_conc = 0;
    double h3_conc = 0;
    {
        NamedEngine e(false, sink_port);
        if (!e.start(false)) {
            std::printf("HTTP/2 engine did not connect: %s\n", e.app->describe().c_str());
            return 1;
        }
        h2 = measure_stream(&e.app->socks);
        // CONNECT set-up on the open session, side by side with a plain TCP connect to the
        // endpoint and the relay floor. Between two set-ups this thread takes the target
        // connection from the sink's queue and closes it, so each measured connection ends
        // (a half-closed one would otherwise stay open on the engine and the endpoint) and
        // no accepting thread wakes beside the endpoint while it answers: a real target
        // accepts on its own host. The idle connections below stay open on an accepting thread.
        PortSink listener(sink_port);
        RelayFloor relay_floor;
        if (!relay_floor.ok()) {
            std::printf("relay floor did not start\n");
            return 1;
        }
        ::fcntl(listener.fd, F_SETFL, ::fcntl(listener.fd, F_GETFL) | O_NONBLOCK);
        auto close_targets = [&] {
            for (int c; (c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                ::close(c);
            }
        };
        for (int i = 0; i < 1000; ++i) {
            auto start = Clock::now();
            int p = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            hc::SocketAddress a = e.endpoint.address();
            ::connect(p, a.c_sockaddr(), a.c_socklen());
            plain_us.push_back(seconds_since(start) * 1e6);
            ::close(p);
            floor_us.push_back(relay_floor.round_trip_us());
            double us = 0;
            int fd = socks_connect(e.app->socks, kTargetHost, sink_port, &us);
            connect_us.push_back(us);
            ::close(fd);
            close_targets();
        }
        ::fcntl(listener.fd, F_SETFL, ::fcntl(listener.fd, F_GETFL) & ~O_NONBLOCK);
        std::atomic<bool> stop{false};
        std::vector<int> accepted;
        std::thread acceptor([&] {
            while (!stop) {
                int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    break;
                }
                accepted.push_back(c);
            }
        });
        // Heap per idle tunnelled connection, measured on the engine thread.
        hc::VpnEventLoop* loop = hc::vpn_get_event_loop(e.app->vpn);
        auto heap_now = [&] {
            size_t v = 0;
            hc::vpn_event_loop_dispatch_sync(
                loop, [](void* arg) { *static_cast<size_t*>(arg) = mallinfo2().uordblks; }, &v);
            return v;
        };
        constexpr int IDLE = 1000;
        size_t before = heap_now();
        std::vector<int> idle;
        for (int i = 0; i < IDLE; ++i) {
            int fd = socks_connect(e.app->socks, kTargetHost, sink_port);
            if (fd >= 0) {
                idle.push_back(fd);
            }
        }
        std::this_thread::sleep_for(200ms);
        size_t after = heap_now();
        heap = idle.empty() ? 0 : double(after > before ? after - before : 0) / double(idle.size());
        // Idle CPU with 100 of them open (the whole process: engine, endpoint and this side).
        for (size_t i = 100; i < idle.size(); ++i) {
            ::close(idle[i]);
        }
        idle.resize(std::min<size_t>(idle.size(), 100));
        std::this_thread::sleep_for(500ms);
        auto cpu_now = [] {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        double cpu_before = cpu_now();
        auto idle_start = Clock::now();
        std::this_thread::sleep_for(3s);
        idle_cpu = (cpu_now() - cpu_before) / seconds_since(idle_start);
        idle_connections = idle.size();
        for (int fd : idle) {
            ::close(fd);
        }
        stop = true;
        ::shutdown(listener.fd, SHUT_RDWR);
        acceptor.join();
        for (int c : accepted) {
            ::close(c);
        }
    }
    {
        NamedEngine e(true, sink_port);
        if (!e.start(true)) {
            std::printf("HTTP/3 engine did not connect: %s\n", e.app->describe().c_str());
            return 1;
        }
        h3 = measure_stream(&e.app->socks);
    }
    auto concurrent_run = [&](bool http3, double& seconds) {
        NamedEngine e(http3, sink_port);
        if (!e.start(http3)) {
            return false;
        }
        PortSink listener(sink_port);
        std::atomic<size_t> got{0};
        std::atomic<int> done{0};
        std::vector<std::thread> readers;
        std::thread acceptor([&] {
            for (int i = 0; i < concurrent_n; ++i) {
                int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    break;
                }
                readers.emplace_back([&, c] {
                    got += keelway_bench::sink(c);
                    ::close(c);
                    ++done;
                });
            }
        });
        auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < concurrent_n; ++i) {
            clients.emplace_back([&] {
                int fd = socks_connect(e.app->socks, kTargetHost, sink_port);
                if (fd >= 0) {
                    keelway_bench::source(fd, 1 << 20).join();
                    testsupport::wait_until([&] { return done.load() == concurrent_n; }, 300s, 5ms);
                    ::close(fd);
                }
            });
        }
        for (auto& c : clients) {
            c.join();
        }
        seconds = seconds_since(start);
        ::shutdown(listener.fd, SHUT_RDWR);
        acceptor.join();
        for (auto& r : readers) {
            r.join();
        }
        return got.load() == size_t(concurrent_n) << 20;
    };
    h2_all = concurrent_run(false, h2_conc);
    h3_all = concurrent_run(true, h3_conc);

    // Recovery: the endpoint restarts on its port; compared with the first recovery wait
    // plus one fresh connect of the same run.
    double fresh = 0;
    double recovery = 0;
    {
        NamedEngine e(false, sink_port);
        auto start = Clock::now();
        if (!e.start(false)) {
            std::printf("engine did not connect\n");
            return 1;
        }
        fresh = seconds_since(start);
        uint16_t port = e.endpoint.port();
        auto lost = Clock::now();
        e.endpoint.stop();
        e.app->wait_state(hc::VPN_SS_WAITING_RECOVERY);
        e.endpoint.start(port);
        e.app->wait_state(hc::VPN_SS_CONNECTED, 2, 60s);
        recovery = seconds_since(lost);
    }

    std::printf("one stream of %zu MiB: raw loopback %8.1f MiB/s   HTTP/2 %8.1f MiB/s   HTTP/3 %8.1f MiB/s\n", mib,
                rate(raw), rate(h2), rate(h3));
    std::printf("  HTTP/2 / raw %.3f (goal >= 0.25)   HTTP/3 / HTTP/2 %.3f (goal >= 0.5)\n", rate(h2) / rate(raw),
                rate(h2) > 0 ? rate(h3) / rate(h2) : 0.0);
    std::printf("%d concurrent connections of 1 MiB: HTTP/2 %s in %.2f s   HTTP/3 %s in %.2f s\n", concurrent_n,
                h2_all ? "all complete" : "INCOMPLETE", h2_conc, h3_all ? "all complete" : "INCOMPLETE", h3_conc);
    double c50 = percentile(connect_us, 0.5);
    double c99 = percentile(connect_us, 0.99);
    double p50 = percentile(plain_us, 0.5);
    double p99 = percentile(plain_us, 0.99);
    std::printf("CONNECT set-up: p50 %.0f us p99 %.0f us   plain TCP connect: p50 %.0f us p99 %.0f us\n", c50, c99, p50,
                p99);
    std::printf("  p50 ratio %.2f   p99 ratio %.2f (goal <= 3)\n", p50 > 0 ? c50 / p50 : 0.0,
                p99 > 0 ? c99 / p99 : 0.0);
    double f50 = percentile(floor_us, 0.5);
    double f99 = percentile(floor_us, 0.99);
    std::printf(
        "relay floor (client -> A -> B -> A -> client): p50 %.0f us p99 %.0f us, %.2fx / %.2fx a plain connect\n", f50,
        f99, p50 > 0 ? f50 / p50 : 0.0, p99 > 0 ? f99 / p99 : 0.0);
    std::printf("  CONNECT set-up / floor: p50 %.2f   p99 %.2f\n", f50 > 0 ? c50 / f50 : 0.0,
                f99 > 0 ? c99 / f99 : 0.0);
    std::printf("heap per idle tunnelled connection: %.0f bytes (%.1f KiB, goal <= 64 KiB)\n", heap, heap / 1024);
    std::printf("idle CPU with %zu idle tunnelled connections: %.2f%% of one core\n", idle_connections, idle_cpu * 100);
    double budget = 1.0 + fresh;
    std::printf("recovery after restart: %.3f s   first wait + fresh connect %.3f s   ratio %.2f (goal <= 1.5)\n",
                recovery, budget, recovery / budget);
    return 0;
}
