// keelway_client as a user meets it, real programs only (needs root): curl -> keelway_client
// (SOCKS listener, or TUN listener with curl's packets routed into utunN) -> the test endpoint
// program over HTTP/2 or HTTP/3 -> nginx, a download and an upload of N MiB each, beside the
// same transfer on the plain path (curl -> nginx) and beside nghttp over TLS from nghttpd (the
// anchor of a client's cost per byte), in two set-ups:
// - loopback: everything in one namespace on 127.0.0.1 (the endpoint maps the TUN path's
//   origin address 10.93.0.2 to 127.0.0.1, and QUIC reaches its UDP port on the TCP port's
//   number through a kernel DNAT rule);
// - veth: namespaces joined by veths, client (10.91.0.2) -> endpoint namespace (10.91.0.1; the
//   endpoint program on its 127.0.0.1 behind a kernel DNAT forwarder on port 443, TCP and UDP,
//   and the IP router of the plain path) -> origin (10.92.0.2).
// Each transfer prints its rate, its ratio to the plain path and the CPU seconds per GiB of
// every process on the path (the app, keelway_client, the endpoint program, the origin) with
// its busiest thread; a process whose busiest thread ran >= 90 % of the transfer is named
// saturated. The goals follow with their ratios and the load average.
//
//   keelway_client_path_bench [--mib N] [--rounds N] [--only REGEX] [--perf DIR] [--perf-dwarf]
//                             [--perf-syscalls] [--socat] [--endpoint-one-thread]
//     --mib     size of each transfer (default 1024)
//     --rounds  transfers of each arm, the fastest kept (default 2)
//     --only    arms whose name ("veth/tun/http2/download", "loopback/plain/upload",
//               "veth/nghttp/download") matches; set-ups with no matching arm are skipped
//     --perf    perf record (frame pointers) of keelway_client and of the endpoint program
//               during each keelway arm, into DIR/<set-up>-<listener>-<protocol>-<direction>-
//               {client,endpoint}.data
//     --perf-dwarf  with --perf: call graphs unwound from DWARF (500 samples/s), through the
//               libraries built without frame pointers (libc, the TLS library)
//     --perf-syscalls  with --perf: perf stat of keelway_client's system calls by name
//               instead, into DIR/<set-up>-<listener>-<protocol>-<direction>-client.syscalls
//     --socat   the veth set-up's TCP forwarder is a socat process instead of the kernel's
//               DNAT rule (its CPU printed as the forwarder's)
//     --endpoint-one-thread  the endpoint program keeps its HTTP/2 side's TLS on its loop's
//               thread instead of a thread per connection that trades the plaintext with the
//               loop in memory (what the second thread saves the busiest one)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
// A thread busy this share of a transfer's time or more marks its process saturated.
constexpr double SATURATED = 0.90;

std::string load_average() {
    std::string text = testsupport::read_file("/proc/loadavg");
    std::istringstream in(text);
    std::string a, b, c;
    in >> a >> b >> c;
    return fmt::format("{} {} {}", a, b, c);
}

bool sh(const std::string& cmd) {
    testsupport::RunResult r = testsupport::run({"sh", "-c", cmd});
    if (r.status != 0) {
        std::printf("failed: %s\n%s", cmd.c_str(), r.err.c_str());
    }
    return r.status == 0;
}

std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
}

// A file of /proc whole, empty when it cannot be read: the process may end between the
// open and the read (the read then fails with ESRCH, which a stream would throw).
std::string read_proc(const fs::path& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, size_t(n));
    }
    close(fd);
    return text;
}

// Nanoseconds each thread of a process and of its descendants has run, by thread id; every
// process on the machine is looked at, and any of them may end meanwhile.
std::map<int, uint64_t> thread_times(int root) {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string all = read_proc(entry.path() / "stat");
        size_t end = all.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        std::istringstream fields(all.substr(end + 2));
        std::string state;
        int ppid = 0;
        fields >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::map<int, uint64_t> times;
    std::vector<int> unvisited{root};
    while (!unvisited.empty()) {
        int pid = unvisited.back();
        unvisited.pop_back();
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
            std::istringstream schedstat(read_proc(task.path() / "schedstat"));
            uint64_t ns = 0;
            if (schedstat >> ns) {
                times[std::stoi(task.path().filename().string())] = ns;
            }
        }
        for (int child : children[pid]) {
            unvisited.push_back(child);
        }
    }
    return times;
}

// CPU of one process (with its descendants) over a transfer.
struct ProcessCpu {
    double seconds = 0;  // all threads
    double busiest = 0;  // the busiest thread's share of the wall time
};

ProcessCpu cpu_between(const std::map<int, uint64_t>& before, const std::map<int, uint64_t>& after, double wall) {
    ProcessCpu out;
    for (const auto& [tid, ns] : after) {
        auto it = before.find(tid);
        uint64_t delta = ns - (it != before.end() ? std::min(it->second, ns) : 0);
        out.seconds += double(delta) / 1e9;
        out.busiest = std::max(out.busiest, double(delta) / 1e9 / wall);
    }
    return out;
}

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A process the transfers pass through, watched by its pid.
struct Watched {
    std::string role;  // "client", "endpoint", "origin"
    int pid;
};

struct Result {
    bool ok = false;
    double seconds = 0;
    double mb_per_s = 0;
    std::map<std::string, ProcessCpu> cpu;  // by role, "app" included
    std::string load;
};

struct Options {
    size_t mib = 1024;
    int rounds = 2;
    std::optional<std::regex> only;
    std::string only_text;
    std::optional<fs::path> perf;
    bool perf_dwarf = false;
    bool perf_syscalls = false;
    bool socat = false;
    bool endpoint_one_thread = false;
};

// One set-up's namespaces and peers.
struct Setup {
    std::string name;  // "loopback" or "veth"
    std::string client_ns;
    std::string endpoint_ns;
    std::string origin_ns;
    std::string plain_host;     // the origin as the plain path and nghttp reach it
    std::string tunneled_host;  // the origin as the TUN and SOCKS paths name it
    std::string tun_route;      // the route keelway_client's TUN device takes
    std::string endpoint_address;
    std::unique_ptr<testsupport::NetNs> client, endpoint, origin;  // endpoint/origin: veth only
    std::unique_ptr<testsupport::Child> nginx, nghttpd, endpoint_program, forwarder;
    std::string ca;
};

class Bench {
public:
    explicit Bench(Options options) : options_(std::move(options)) {}

    int run() {
        std::printf("keelway_client whole path, %zu MiB per transfer, best of %d, load at start %s\n", options_.mib,
                    options_.rounds, load_average().c_str());
        if (!prepare_files()) {
            return 1;
        }
        for (const char* name : {"loopback", "veth"}) {
            if (!wanted_setup(name)) {
                continue;
            }
            Setup setup;
            setup.name = name;
            bool up = setup.name == "loopback" ? start_loopback(setup) : start_veth(setup);
            if (!up || !start_peers(setup)) {
                std::printf("%s: the set-up did not come up\n", name);
                stop(setup);
                return 1;
            }
            run_arms(setup);
            stop(setup);
        }
        print_goals();
        return 0;
    }

private:
    Options options_;
    testsupport::TempDir dir_{"kw-path-bench"};
    std::map<std::string, Result> results_;  // by arm name

    bool wanted(const std::string& arm) const { return !options_.only || std::regex_search(arm, *options_.only); }
    bool wanted_setup(const std::string& setup) const {
        for (const char* kind : {"plain", "nghttp", "socks", "tun"}) {
            for (const char* protocol : {"", "/http2", "/http3"}) {
                for (const char* direction : {"download", "upload"}) {
                    if (wanted(fmt::format("{}/{}{}/{}", setup, kind, protocol, direction))) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    bool prepare_files() {
        testsupport::write_file(dir_ / "big", "", 0644);
        fs::resize_file(dir_ / "big", options_.mib << 20);
        // Read once, so that no transfer pays for the page cache's first fill of the file.
        if (testsupport::run({"sh", "-c", fmt::format("cat {} >/dev/null", (dir_ / "big").string())}, {.timeout = 300s})
                .status != 0) {
            return false;
        }
        testsupport::write_file(dir_ / "small", "small\n", 0644);
        fs::create_directories(dir_ / "body");
        auto r = testsupport::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   (dir_ / "nghttpd.key").string(), "-out", (dir_ / "nghttpd.crt").string(), "-days",
                                   "2", "-subj", "/CN=origin.test"});
        if (r.status != 0) {
            std::printf("openssl req failed: %s\n", r.err.c_str());
            return false;
        }
        return true;
    }

    // Everything in one namespace: the plain path on 127.0.0.1, the tunneled one to 10.93.0.2,
    // which the endpoint maps to 127.0.0.1.
    bool start_loopback(Setup& s) {
        s.client = std::make_unique<testsupport::NetNs>("kwpl");
        s.client_ns = s.endpoint_ns = s.origin_ns = s.client->name();
        s.plain_host = "127.0.0.1";
        s.tunneled_host = "10.93.0.2";
        s.tun_route = "10.93.0.0/24";
        return true;
    }

    // client (10.91.0.2) -- endpoint namespace (10.91.0.1, router, 10.92.0.1) -- origin (10.92.0.2).
    bool start_veth(Setup& s) {
        s.client = std::make_unique<testsupport::NetNs>("kwpc");
        s.endpoint = std::make_unique<testsupport::NetNs>("kwpe");
        s.origin = std::make_unique<testsupport::NetNs>("kwpo");
        s.client_ns = s.client->name();
        s.endpoint_ns = s.endpoint->name();
        s.origin_ns = s.origin->name();
        s.plain_host = s.tunneled_host = "10.92.0.2";
        s.tun_route = "10.92.0.0/24";
        int id = getpid() % 100000;
        std::string a = fmt::format("kp{}a", id), b = fmt::format("kp{}b", id), c = fmt::format("kp{}c", id),
                    d = fmt::format("kp{}d", id);
        return sh(fmt::format(
            "ip link add {a} type veth peer name {b} && ip link set {a} netns {C} && ip link set {b} netns {E} && "
            "ip link add {c} type veth peer name {d} && ip link set {c} netns {E} && ip link set {d} netns {O} && "
            "ip -n {C} addr add 10.91.0.2/24 dev {a} && ip -n {C} link set {a} up && "
            "ip -n {E} addr add 10.91.0.1/24 dev {b} && ip -n {E} link set {b} up && "
            "ip -n {E} addr add 10.92.0.1/24 dev {c} && ip -n {E} link set {c} up && "
            "ip -n {O} addr add 10.92.0.2/24 dev {d} && ip -n {O} link set {d} up && "
            "ip -n {C} route add default via 10.91.0.1 && ip -n {O} route add default via 10.92.0.1 && "
            "ip netns exec {E} sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.route_localnet=1 "
            "net.ipv4.conf.{b}.route_localnet=1",
            fmt::arg("a", a), fmt::arg("b", b), fmt::arg("c", c), fmt::arg("d", d), fmt::arg("C", s.client_ns),
            fmt::arg("E", s.endpoint_ns), fmt::arg("O", s.origin_ns)));
    }

    bool start_peers(Setup& s) {
        const std::string conf = (dir_ / fmt::format("nginx-{}.conf", s.name)).string();
        testsupport::write_file(conf,
                                fmt::format("user root;\nworker_processes 1;\ndaemon off;\npid {0}/nginx-{2}.pid;\n"
                                            "error_log {0}/error-{2}.log;\nevents {{ worker_connections 256; }}\n"
                                            "http {{ access_log off; sendfile on; client_body_temp_path {0}/body;\n"
                                            "  server {{ listen {1}:80; root {0};\n"
                                            "    location = /up {{ client_max_body_size 0; return 204; }} }} }}\n",
                                            dir_.path().string(), s.plain_host, s.name),
                                0644);
        s.nginx =
            std::make_unique<testsupport::Child>(in_ns(s.origin_ns, {"nginx", "-p", dir_.path().string(), "-c", conf}));
        s.nghttpd = std::make_unique<testsupport::Child>(
            in_ns(s.origin_ns, {"nghttpd", "-d", dir_.path().string(), "-a", s.plain_host, "-w", "30", "-W", "30",
                                "8443", (dir_ / "nghttpd.key").string(), (dir_ / "nghttpd.crt").string()}));

        const fs::path ready = dir_ / fmt::format("ready-{}", s.name);
        const fs::path ca = dir_ / fmt::format("ca-{}.pem", s.name);
        std::vector<std::string> endpoint{testsupport::built_program("keelway_client_test_endpoint").string(),
                                          "--user",
                                          "bench",
                                          "--password",
                                          "bench",
                                          "--http3",
                                          "--tls-thread",
                                          "--ca-file",
                                          ca.string(),
                                          "--ready-file",
                                          ready.string()};
        if (options_.endpoint_one_thread) {
            std::erase(endpoint, "--tls-thread");
        }
        if (s.name == "loopback") {
            endpoint.insert(endpoint.end(), {"--map", "10.93.0.2=127.0.0.1"});
        } else {
            endpoint.insert(endpoint.end(), {"--allow", "10.92.0.2"});
        }
        s.endpoint_program = std::make_unique<testsupport::Child>(in_ns(s.endpoint_ns, endpoint));
        if (!testsupport::wait_until([&] { return fs::exists(ready); }, 30s)) {
            std::printf("the endpoint program did not start: %s\n", s.endpoint_program->err().c_str());
            return false;
        }
        int tcp = 0;
        int udp = 0;
        std::ifstream(ready) >> tcp >> udp;
        s.ca = testsupport::read_file(ca);
        // QUIC reaches the endpoint on the TCP port's number, through a kernel DNAT rule (a
        // forwarder that costs no process of its own).
        std::string nat;
        if (s.name == "loopback") {
            s.endpoint_address = fmt::format("127.0.0.1:{}", tcp);
            nat = fmt::format(
                "nft add table ip kwpb && nft add chain ip kwpb out '{{ type nat hook output priority -100; }}' && "
                "nft add rule ip kwpb out ip daddr 127.0.0.1 udp dport {0} dnat to 127.0.0.1:{1}",
                tcp, udp);
        } else {
            s.endpoint_address = "10.91.0.1:443";
            nat = fmt::format(
                "nft add table ip kwpb && nft add chain ip kwpb pre '{{ type nat hook prerouting priority -100; }}' && "
                "nft add rule ip kwpb pre ip daddr 10.91.0.1 udp dport 443 dnat to 127.0.0.1:{1}{2}",
                tcp, udp,
                options_.socat
                    ? ""
                    : fmt::format(" && nft add rule ip kwpb pre ip daddr 10.91.0.1 tcp dport 443 dnat to 127.0.0.1:{}",
                                  tcp));
            if (options_.socat) {
                s.forwarder = std::make_unique<testsupport::Child>(in_ns(
                    s.endpoint_ns,
                    {"socat", "TCP4-LISTEN:443,bind=10.91.0.1,fork,reuseaddr", fmt::format("TCP4:127.0.0.1:{}", tcp)}));
            }
        }
        if (!sh(fmt::format("ip netns exec {} sh -c \"{}\"", s.endpoint_ns, nat))) {
            return false;
        }
        auto reachable = [&](const std::string& url) {
            return testsupport::wait_until(
                [&] {
                    return testsupport::run(
                               in_ns(s.client_ns, {"curl", "-sk", "-o", "/dev/null", "--max-time", "2", url}))
                               .status == 0;
                },
                20s, 50ms);
        };
        if (!reachable(fmt::format("http://{}/small", s.plain_host)) ||
            !reachable(fmt::format("https://{}:8443/small", s.plain_host))) {
            std::printf("%s: nginx or nghttpd unreachable\n", s.name.c_str());
            return false;
        }
        return true;
    }

    void stop(Setup& s) {
        for (auto* child : {&s.forwarder, &s.nginx, &s.nghttpd, &s.endpoint_program}) {
            if (*child) {
                (*child)->signal(SIGTERM);
                (*child)->wait(10s);
                child->reset();
            }
        }
        s.origin.reset();
        s.endpoint.reset();
        s.client.reset();
    }

    std::string settings(const Setup& s, const std::string& listener, const std::string& protocol,
                         uint16_t socks_port) const {
        std::string ca;
        for (char c : s.ca) {
            ca += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        std::string text = fmt::format(
            "loglevel = \"error\"\nvpn_mode = \"general\"\n[endpoint]\nhostname = \"endpoint.test\"\n"
            "addresses = [\"{}\"]\nusername = \"bench\"\npassword = \"bench\"\ncertificate = \"{}\"\n"
            "upstream_protocol = \"{}\"\n",
            s.endpoint_address, ca, protocol);
        if (listener == "socks") {
            text += fmt::format("[listener.socks]\naddress = \"127.0.0.1:{}\"\n", socks_port);
        } else {
            text += fmt::format(
                "[listener.tun]\nincluded_routes = [\"{}\"]\nexcluded_routes = []\nmtu_size = 1500\n"
                "change_system_dns = false\n",
                s.tun_route);
        }
        return text;
    }

    // One transfer of the arm, curl (or nghttp) in the client namespace; the processes of the
    // path watched.
    Result transfer(const Setup& s, const std::vector<std::string>& app, const std::vector<Watched>& watched,
                    const std::string& perf_name) {
        std::vector<std::unique_ptr<testsupport::Child>> perf;
        if (options_.perf && !perf_name.empty()) {
            for (const Watched& w : watched) {
                if (options_.perf_syscalls && w.role == "client") {
                    perf.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{
                        "perf", "stat", "-e", "syscalls:sys_enter_*", "-p", std::to_string(w.pid), "-o",
                        (*options_.perf / fmt::format("{}-{}.syscalls", perf_name, w.role)).string()}));
                } else if (!options_.perf_syscalls && (w.role == "client" || w.role == "endpoint")) {
                    perf.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{
                        "perf", "record", "-q", "-F", options_.perf_dwarf ? "500" : "2000", "--call-graph",
                        options_.perf_dwarf ? "dwarf,32768" : "fp", "-p", std::to_string(w.pid), "-o",
                        (*options_.perf / fmt::format("{}-{}.data", perf_name, w.role)).string()}));
                }
            }
            std::this_thread::sleep_for(500ms);
        }
        std::map<std::string, std::map<int, uint64_t>> before;
        for (const Watched& w : watched) {
            before[w.role] = thread_times(w.pid);
        }
        Result result;
        result.load = load_average();
        const double app_before = children_cpu_seconds();
        const auto start = Clock::now();
        testsupport::RunResult r = testsupport::run(in_ns(s.client_ns, app), {.timeout = 600s});
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double app_cpu = children_cpu_seconds() - app_before;
        for (const Watched& w : watched) {
            result.cpu[w.role] = cpu_between(before[w.role], thread_times(w.pid), wall);
        }
        for (auto& p : perf) {
            p->signal(SIGINT);
            p->wait(60s);
        }
        result.cpu["app"] = {app_cpu, app_cpu / wall};
        result.seconds = wall;
        result.mb_per_s = double(options_.mib << 20) / 1e6 / wall;
        result.ok = r.status == 0;
        if (app[0] == "curl") {
            // "<status> <bytes>" written by -w: the whole file went, and the upload got its 204.
            std::istringstream out(r.out);
            int status = 0;
            double bytes = 0;
            out >> status >> bytes;
            result.ok = result.ok && (status == 200 || status == 204) && size_t(bytes) == (options_.mib << 20);
        }
        if (!result.ok) {
            std::printf("  %s failed after %.1f s (status %d): %s %s\n", app[0].c_str(), wall, r.status, r.out.c_str(),
                        r.err.c_str());
        }
        return result;
    }

    // The fastest of the rounds.
    template <typename F>
    Result best_of(F once) {
        Result best;
        for (int i = 0; i < options_.rounds; ++i) {
            Result r = once(i);
            if (r.ok && (!best.ok || r.seconds < best.seconds)) {
                best = r;
            }
        }
        return best;
    }

    std::vector<std::string> curl(const std::string& direction, const std::string& host,
                                  const std::vector<std::string>& proxy) const {
        std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null", "--max-time", "300"};
        argv.insert(argv.end(), proxy.begin(), proxy.end());
        if (direction == "download") {
            argv.insert(argv.end(), {"-w", "%{http_code} %{size_download}", fmt::format("http://{}/big", host)});
        } else {
            argv.insert(argv.end(), {"-w", "%{http_code} %{size_upload}", "-T", (dir_ / "big").string(),
                                     fmt::format("http://{}/up", host)});
        }
        return argv;
    }

    void record(const std::string& arm, const Result& r) {
        results_[arm] = r;
        print_arm(arm, r);
    }

    void run_arms(Setup& s) {
        std::printf("\n== %s ==\n", s.name.c_str());
        const std::vector<Watched> origin{{"origin", s.nginx->pid()}};
        for (const char* direction : {"download", "upload"}) {
            std::string arm = fmt::format("{}/plain/{}", s.name, direction);
            if (wanted(arm)) {
                record(arm, best_of([&](int) { return transfer(s, curl(direction, s.plain_host, {}), origin, ""); }));
            }
        }
        for (const char* direction : {"download", "upload"}) {
            std::string arm = fmt::format("{}/nghttp/{}", s.name, direction);
            if (!wanted(arm)) {
                continue;
            }
            std::vector<std::string> app{"nghttp", "-n", "-w", "30", "-W", "30"};
            if (std::string_view{direction} == "download") {
                app.push_back(fmt::format("https://{}:8443/big", s.plain_host));
            } else {
                app.insert(app.end(),
                           {"-d", (dir_ / "big").string(), fmt::format("https://{}:8443/small", s.plain_host)});
            }
            record(arm, best_of([&](int) { return transfer(s, app, {{"origin", s.nghttpd->pid()}}, ""); }));
        }
        for (const char* listener : {"socks", "tun"}) {
            for (const char* protocol : {"http2", "http3"}) {
                std::vector<std::string> arms;
                for (const char* direction : {"download", "upload"}) {
                    if (wanted(fmt::format("{}/{}/{}/{}", s.name, listener, protocol, direction))) {
                        arms.emplace_back(direction);
                    }
                }
                if (!arms.empty()) {
                    run_client(s, listener, protocol, arms);
                }
            }
        }
    }

    void run_client(Setup& s, const std::string& listener, const std::string& protocol,
                    const std::vector<std::string>& directions) {
        uint16_t socks_port = testsupport::free_port();
        const fs::path conf = dir_ / fmt::format("client-{}-{}-{}.toml", s.name, listener, protocol);
        testsupport::write_file(conf, settings(s, listener, protocol, socks_port));
        testsupport::Child client(
            in_ns(s.client_ns, {testsupport::built_program("keelway_client").string(), "-c", conf.string()}));
        std::vector<std::string> proxy;
        if (listener == "socks") {
            proxy = {"--socks5-hostname", fmt::format("127.0.0.1:{}", socks_port)};
        }
        std::vector<std::string> probe{"curl", "-s", "-o", "/dev/null", "--max-time", "3"};
        probe.insert(probe.end(), proxy.begin(), proxy.end());
        probe.push_back(fmt::format("http://{}/small", s.tunneled_host));
        // In the veth set-up the origin is also reachable without the tunnel: a TUN transfer
        // waits for the route into utunN, or it could start on the plain path and be reset
        // when the route comes.
        auto routed = [&] {
            return listener != "tun" || testsupport::run(in_ns(s.client_ns, {"ip", "route", "get", s.tunneled_host}))
                                                .out.find(" dev utun") != std::string::npos;
        };
        bool up = testsupport::wait_until(
            [&] { return client.running() && routed() && testsupport::run(in_ns(s.client_ns, probe)).status == 0; },
            30s, 100ms);
        for (const std::string& direction : directions) {
            std::string arm = fmt::format("{}/{}/{}/{}", s.name, listener, protocol, direction);
            if (!up) {
                std::printf("%-28s keelway_client did not connect: %s\n", arm.c_str(), client.err().c_str());
                continue;
            }
            std::vector<Watched> watched{
                {"client", client.pid()}, {"endpoint", s.endpoint_program->pid()}, {"origin", s.nginx->pid()}};
            if (s.forwarder) {
                watched.push_back({"forwarder", s.forwarder->pid()});
            }
            std::string perf_name = fmt::format("{}-{}-{}-{}", s.name, listener, protocol, direction);
            record(arm, best_of([&](int round) {
                       return transfer(s, curl(direction, s.tunneled_host, proxy), watched,
                                       round == 0 ? perf_name : "");
                   }));
        }
        client.signal(SIGTERM);
        client.wait(20s);
    }

    static std::string saturated(const Result& r) {
        std::string out;
        for (const auto& [role, cpu] : r.cpu) {
            if (cpu.busiest >= SATURATED) {
                out += (out.empty() ? "" : ", ") + role;
            }
        }
        return out.empty() ? "none" : out;
    }

    void print_arm(const std::string& arm, const Result& r) const {
        if (!r.ok) {
            std::printf("%-28s failed\n", arm.c_str());
            return;
        }
        std::string plain_arm = arm.substr(0, arm.find('/')) + "/plain" + arm.substr(arm.rfind('/'));
        auto plain = results_.find(plain_arm);
        std::string ratio = plain != results_.end() && plain->second.ok
                                ? fmt::format("{:5.2f}x plain", r.mb_per_s / plain->second.mb_per_s)
                                : std::string(11, ' ');
        double gib = double(options_.mib << 20) / GIB;
        std::string cpu;
        for (const char* role : {"app", "client", "forwarder", "endpoint", "origin"}) {
            auto it = r.cpu.find(role);
            if (it != r.cpu.end()) {
                cpu += fmt::format("  {} {:.3f} ({:.0f}%)", role, it->second.seconds / gib, 100 * it->second.busiest);
            }
        }
        std::printf("%-28s %7.0f MB/s %s | CPU-s/GiB (busiest thread):%s | saturated: %s | load %s\n", arm.c_str(),
                    r.mb_per_s, ratio.c_str(), cpu.c_str(), saturated(r).c_str(), r.load.c_str());
        std::fflush(stdout);
    }

    const Result* find(const std::string& arm) const {
        auto it = results_.find(arm);
        return it != results_.end() && it->second.ok ? &it->second : nullptr;
    }
    double client_cpu(const Result& r) const {
        auto it = r.cpu.find(r.cpu.count("client") != 0 ? "client" : "app");
        return it->second.seconds / (double(options_.mib << 20) / GIB);
    }

    // One goal line: the ratio ours/theirs against the bound, "<=" or ">=".
    void goal(const std::string& what, double ratio, const char* op, double bound, const std::string& note = "") {
        bool met = op[0] == '<' ? ratio <= bound : ratio >= bound;
        std::printf("  %-72s %5.2fx (goal %s %.1fx) %s%s\n", what.c_str(), ratio, op, bound, met ? "met" : "NOT MET",
                    note.c_str());
    }

    void print_goals() {
        std::printf("\n== goals (load now %s) ==\n", load_average().c_str());
        for (const char* listener : {"socks", "tun"}) {
            for (const char* protocol : {"http2", "http3"}) {
                for (const char* direction : {"download", "upload"}) {
                    std::string tail = fmt::format("{}/{}/{}", listener, protocol, direction);
                    const Result* veth = find("veth/" + tail);
                    const Result* loop = find("loopback/" + tail);
                    if (veth != nullptr && loop != nullptr) {
                        goal(fmt::format("client CPU/GiB veth vs loopback, {}", tail),
                             client_cpu(*veth) / client_cpu(*loop), "<=", 1.5);
                    }
                }
            }
        }
        for (const char* setup : {"loopback", "veth"}) {
            for (const char* direction : {"download", "upload"}) {
                const Result* plain = find(fmt::format("{}/plain/{}", setup, direction));
                const Result* nghttp = find(fmt::format("{}/nghttp/{}", setup, direction));
                const Result* tun = find(fmt::format("{}/tun/http2/{}", setup, direction));
                const Result* socks = find(fmt::format("{}/socks/http2/{}", setup, direction));
                if (tun != nullptr && plain != nullptr && std::string_view{setup} == "veth") {
                    goal(fmt::format("{} tun/http2/{} throughput vs plain routed path", setup, direction),
                         tun->mb_per_s / plain->mb_per_s, ">=", 0.3);
                }
                if (tun != nullptr && nghttp != nullptr && std::string_view{setup} == "veth") {
                    goal(fmt::format("{} tun/http2/{} client CPU/GiB vs nghttp's", setup, direction),
                         client_cpu(*tun) / client_cpu(*nghttp), "<=", 2.5);
                }
                if (socks != nullptr && plain != nullptr) {
                    auto endpoint = socks->cpu.find("endpoint");
                    bool far_end_saturated = endpoint != socks->cpu.end() && endpoint->second.busiest >= SATURATED;
                    goal(fmt::format("{} socks/http2/{} throughput vs direct", setup, direction),
                         socks->mb_per_s / plain->mb_per_s, ">=", 0.5,
                         far_end_saturated ? fmt::format(" (far end saturated: endpoint thread {:.0f}%)",
                                                         100 * endpoint->second.busiest)
                                           : " (far end not saturated)");
                }
                if (socks != nullptr && nghttp != nullptr) {
                    goal(fmt::format("{} socks/http2/{} client CPU/GiB vs nghttp's", setup, direction),
                         client_cpu(*socks) / client_cpu(*nghttp), "<=", 1.0);
                }
                for (const char* listener : {"socks", "tun"}) {
                    const Result* h2 = find(fmt::format("{}/{}/http2/{}", setup, listener, direction));
                    const Result* h3 = find(fmt::format("{}/{}/http3/{}", setup, listener, direction));
                    if (h2 != nullptr && h3 != nullptr) {
                        goal(fmt::format("{} {}/{} http3 throughput vs http2", setup, listener, direction),
                             h3->mb_per_s / h2->mb_per_s, ">=", 0.8);
                        goal(fmt::format("{} {}/{} http3 client CPU/GiB vs http2", setup, listener, direction),
                             client_cpu(*h3) / client_cpu(*h2), "<=", 1.5);
                    }
                }
            }
        }
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--mib" && !value.empty()) {
            options.mib = std::stoul(value);
        } else if (a == "--rounds" && !value.empty()) {
            options.rounds = std::max(1, std::stoi(value));
        } else if (a == "--only" && !value.empty()) {
            options.only = std::regex(value);
            options.only_text = value;
        } else if (a == "--socat") {
            options.socat = true;
            continue;
        } else if (a == "--endpoint-one-thread") {
            options.endpoint_one_thread = true;
            continue;
        } else if (a == "--perf-dwarf") {
            options.perf_dwarf = true;
            continue;
        } else if (a == "--perf-syscalls") {
            options.perf_syscalls = true;
            continue;
        } else if (a == "--perf" && !value.empty()) {
            options.perf = fs::absolute(value);
            fs::create_directories(*options.perf);
        } else {
            std::printf(
                "usage: %s [--mib N] [--rounds N] [--only REGEX] [--perf DIR] [--perf-dwarf] [--perf-syscalls] "
                "[--socat] [--endpoint-one-thread]\n",
                argv[0]);
            return 2;
        }
        ++i;
    }
    if (!testsupport::is_root()) {
        std::printf("skipped: needs root (network namespaces, TUN)\n");
        return 0;
    }
    for (const char* program : {"curl", "nginx", "nghttp", "nghttpd", "nft", "openssl"}) {
        if (!testsupport::have_program(program)) {
            std::printf("%s missing: benchmark skipped\n", program);
            return 0;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    return Bench(std::move(options)).run();
}
