// The OS tunnel and the TUN listener side by side with plain kernel paths, printed as ratios
// (all inside a network namespace of the benchmark's own):
// - a curl download from nginx through utun0 and the TUN listener against the same download over a
//   raw veth (goal: >= 0.5x). The engine side is the threaded relay engine (the far server read on
//   threads of its own, as a real engine's upstream data arrives), with the TUN offloads on and off;
//   the listener test engine, which reads the far server on the listener's loop thread, and a 1 MiB
//   TCP send buffer in the listener's configuration (a flow's rate is its send buffer per round
//   trip) run beside it for comparison;
// - the set-up of the 41 default routes by the tunnel's init against the same routes added
//   by one `ip -batch` run (goal: <= 3x the time);
// - compute_tunnel_routes of the defaults per second.
//   os_tunnel_bench [download MiB, default 512] [tun]
// With "tun" only the raw-veth downloads and those through utun0 with offloads and the default send
// buffer run (both engines), without the route figures, and each download's rate and the CPU time
// each GB through utun0 costs are printed: the form for profiling the TUN path.
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keelway/net/linux_tunnel.h"
#include "keelway/tcpip/tun_listener.h"
#include "listener_test_engine.h"
#include "threaded_relay_engine.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of one curl download, or -1.
double download(const std::string& url) {
    auto r = testsupport::run({"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url}, {.timeout = 300s});
    if (r.status != 0) {
        std::printf("curl %s failed: %s\n", url.c_str(), r.err.c_str());
        return -1;
    }
    return std::stod(r.out);
}

// User and system time of the calling thread (RUSAGE_THREAD) or of the whole process (RUSAGE_SELF).
double thread_cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double best_of(double best, double t) {
    return t < 0 ? best : best < 0 ? t : std::min(best, t);
}

// The defaults without a DNS override, with the given routes.
hc::VpnOsTunnelSettings settings_with(const char** included, size_t count) {
    hc::VpnOsTunnelSettings settings = *hc::vpn_os_tunnel_settings_defaults();
    settings.dns_servers_count = 0;
    if (included != nullptr) {
        settings.included_routes = included;
        settings.included_routes_count = count;
        settings.excluded_routes_count = 0;
    }
    return settings;
}

// Best of three: the tunnel's init with the default routes, and one ip -batch run of the same routes.
std::pair<double, double> route_setup(const testsupport::TempDir& dir) {
    const auto* d = hc::vpn_os_tunnel_settings_defaults();
    auto [ipv4, ipv6] = hc::compute_tunnel_routes(d->included_routes, d->included_routes_count, d->excluded_routes,
                                                  d->excluded_routes_count);
    std::string batch;
    for (const auto* list : {&ipv4, &ipv6}) {
        for (const auto& range : *list) {
            batch += fmt::format("route add {} dev utun9\n", range.to_string());
        }
    }
    testsupport::write_file(dir / "routes.batch", batch, 0644);
    double ours = -1;
    double batched = -1;
    for (int i = 0; i < 3; ++i) {
        hc::VpnOsTunnelSettings settings = settings_with(nullptr, 0);
        auto tunnel = hc::make_vpn_os_tunnel();
        auto start = Clock::now();
        hc::VpnError error = tunnel->init(&settings);
        double t = seconds_since(start);
        tunnel->deinit();
        if (error.code != 0) {
            std::printf("tunnel init failed: %s\n", error.text);
            return {-1, -1};
        }
        ours = ours < 0 ? t : std::min(ours, t);

        testsupport::run({"ip", "tuntap", "add", "dev", "utun9", "mode", "tun"});
        testsupport::run({"ip", "link", "set", "dev", "utun9", "up"});
        start = Clock::now();
        auto r = testsupport::run({"ip", "-batch", (dir / "routes.batch").string()});
        t = seconds_since(start);
        testsupport::run({"ip", "link", "del", "utun9"});
        if (r.status != 0) {
            std::printf("ip -batch failed: %s\n", r.err.c_str());
            return {-1, -1};
        }
        batched = batched < 0 ? t : std::min(batched, t);
    }
    return {ours, batched};
}

double routes_per_second() {
    const auto* d = hc::vpn_os_tunnel_settings_defaults();
    size_t n = 0;
    size_t total = 0;
    auto start = Clock::now();
    while (seconds_since(start) < 1.0) {
        for (int i = 0; i < 100; ++i) {
            auto routes = hc::compute_tunnel_routes(d->included_routes, d->included_routes_count, d->excluded_routes,
                                                    d->excluded_routes_count);
            total += routes.first.size() + routes.second.size();
        }
        n += 100;
    }
    double rate = double(n) / seconds_since(start);
    return total == n * 41 ? rate : -1;
}

std::string run_in_namespace(size_t mib, bool tun_only) {
    testsupport::TempDir dir("kw-tun-bench");
    std::string out;
    if (!tun_only) {
        auto [ours, batched] = route_setup(dir);
        out += fmt::format(
            "route set-up of the 41 default routes: init {:.1f} ms, ip -batch {:.1f} ms: {:.2f}x "
            "(goal <= 3x)\n",
            ours * 1e3, batched * 1e3, batched > 0 ? ours / batched : 0.0);
        out += fmt::format("compute_tunnel_routes of the defaults: {:.0f} per second\n", routes_per_second());
    }

    // nginx in a namespace of its own behind a veth; the client side keeps utun0 and the listener.
    testsupport::NetNs server("tsrv");
    testsupport::run({"ip", "link", "set", "lo", "up"});
    testsupport::sh("ip link add v0 type veth peer name v1 && ip link set v1 netns " + server.name() +
                    " && ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up");
    server.sh("ip addr add 10.9.0.2/24 dev v1 && ip link set v1 up");
    testsupport::write_file(dir / "big", "", 0644);
    std::filesystem::resize_file(dir / "big", mib << 20);
    std::filesystem::create_directories(dir / "logs");
    testsupport::write_file(dir / "nginx.conf",
                            fmt::format("user root;\nworker_processes 1;\ndaemon off;\npid {0}/nginx.pid;\n"
                                        "error_log {0}/error.log;\nevents {{ worker_connections 1024; }}\n"
                                        "http {{ access_log off; sendfile on;\n"
                                        "  server {{ listen 10.9.0.2:80; root {0}; }} }}\n",
                                        dir.path().string()),
                            0644);
    testsupport::Child nginx(server.wrap({"nginx", "-p", dir.path().string(), "-c", (dir / "nginx.conf").string()}));
    if (!testsupport::wait_for_port(80, 10s, "10.9.0.2")) {
        return out + "nginx did not start\n";
    }

    // Rounds of the downloads one after the other, best of each, so that a change in the machine's
    // load hits every arm alike. Arms through utun0: the threaded relay engine (the far server read on
    // threads of its own, the listener's loop thread driving only the listener) with the TUN offloads
    // on and off, and the listener test engine, which reads the far server on the loop thread itself.
    struct Arm {
        const char* name;
        bool offloads;
        bool threaded;
        uint32_t send_buffer = 0;  // the listener's tcp_send_buffer_size; 0 keeps the stack's 262144
        double best = -1;
        std::string cpu;
    };
    std::vector<Arm> arms = {{"threaded relay engine, TUN offloads on", true, true},
                             {"threaded relay engine, TUN offloads off", false, true},
                             {"threaded relay engine, TUN offloads on, 1 MiB TCP send buffer", true, true, 1 << 20},
                             {"listener test engine (server read on the loop), TUN offloads on", true, false}};
    if (tun_only) {
        arms.erase(arms.begin() + 1, arms.begin() + 3);
    }
    constexpr int rounds = 3;
    double direct = -1;
    const hc::SocketAddress server_address{"10.9.0.2", 80};
    for (int round = 0; round < rounds; ++round) {
        direct = best_of(direct, download("http://10.9.0.2/big"));
        for (Arm& arm : arms) {
            const char* included[] = {"198.18.0.0/24"};
            hc::VpnOsTunnelSettings settings = settings_with(included, 1);
            hc::VpnLinuxTunnel tunnel;
            tunnel.set_offloads(arm.offloads);
            if (tunnel.init(&settings).code != 0) {
                return out + "tunnel init failed\n";
            }
            if (tunnel.has_offloads() != arm.offloads) {
                return out + "the kernel refused the TUN offloads\n";
            }
            hc::VpnTunListenerConfig config;
            config.fd = tunnel.get_fd();
            config.mtu = uint32_t(settings.mtu);  // the default 9000
            config.tcp_send_buffer_size = arm.send_buffer;
            hc::TunListener listener(config);
            std::optional<bench::ThreadedRelayEngine> threaded;
            std::optional<hc::test::ListenerTestEngine> test_engine;
            hc::test::LoopThread* loop;
            hc::ClientListener::InitResult started;
            if (arm.threaded) {
                threaded.emplace(server_address);
                loop = &threaded->loop();
                started = threaded->start(listener);
            } else {
                test_engine.emplace();
                test_engine->map_address(hc::SocketAddress{"198.18.0.1", 80}, server_address);
                loop = &test_engine->loop();
                started = test_engine->start(listener);
            }
            if (started != hc::ClientListener::InitResult_SUCCESS) {
                return out + "listener init failed\n";
            }
            const double loop_before = loop->get<double>([] { return thread_cpu_seconds(RUSAGE_THREAD); });
            const double process_before = thread_cpu_seconds(RUSAGE_SELF);
            const double t = download("http://198.18.0.1/big");
            arm.best = best_of(arm.best, t);
            if (tun_only && t > 0) {
                const double loop_cpu =
                    loop->get<double>([] { return thread_cpu_seconds(RUSAGE_THREAD); }) - loop_before;
                const double process_cpu = thread_cpu_seconds(RUSAGE_SELF) - process_before;
                const double gb = double(mib << 20) / 1e9;
                arm.cpu += fmt::format(
                    "    {:.0f} MB/s; CPU per GB: listener loop thread {:.2f} s ({:.0f} % busy), the whole process "
                    "{:.2f} s\n",
                    gb * 1e3 / t, loop_cpu / gb, 100 * loop_cpu / t, process_cpu / gb);
            }
            threaded.reset();
            test_engine.reset();
            tunnel.deinit();
        }
    }
    double mb = double(mib << 20) / 1e6;
    out += fmt::format("download of {} MiB (best of {} rounds): raw veth {:.0f} MB/s\n", mib, rounds,
                       direct > 0 ? mb / direct : 0.0);
    for (const Arm& arm : arms) {
        const double t = arm.best;
        out += fmt::format("  utun0 + TUN listener + {}: {:.0f} MB/s: {:.2f}x of the raw veth (goal >= 0.5x)\n",
                           arm.name, t > 0 ? mb / t : 0.0, direct > 0 && t > 0 ? direct / t : 0.0);
        out += arm.cpu;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    const bool tun_only = argc > 2 && std::string(argv[2]) == "tun";
    for (const char* program : {"curl", "nginx", "ip"}) {
        if (!testsupport::have_program(program)) {
            std::printf("%s missing: benchmark skipped\n", program);
            return 0;
        }
    }
    if (!testsupport::is_root()) {
        std::printf("needs root (network namespaces, TUN): benchmark skipped\n");
        return 0;
    }
    std::printf("load: %s\n", testsupport::read_file("/proc/loadavg").c_str());
    // Never in the namespace the benchmark started in: its routes would capture the host's traffic.
    std::string out = testsupport::in_new_namespaces(CLONE_NEWNET, [&] { return run_in_namespace(mib, tun_only); });
    std::printf("%s", out.c_str());
    return 0;
}
