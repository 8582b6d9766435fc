// DNS through the TUN device against the same unbound asked straight: dnsperf as nobody
// (its queries enter the TUN device and go through the DNS handler, the user DNS proxy,
// the engine's DNS SOCKS listener and the test endpoint) beside dnsperf from the
// namespace the endpoint reaches unbound from. Needs root; one run, printed as ratios
// with the CPU time per query of this process (the VPN loop, the DNS proxy's thread and
// the test endpoint) and of unbound, and the machine's load average.
//   keelway_vpn_dns_tun_bench [--only REGEX]   (REGEX: the upstreams to run, e.g. "^198" for plain)
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dnsperf.h"
#include "vpn_dns_tun_rig.h"

namespace {

constexpr double GOAL = 0.3;
constexpr int SECONDS = 5;

// CPU time in microseconds: this process's own, and a child's from /proc.
double own_cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
double process_cpu_us(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) {  // utime, stime
            ticks += std::stod(field);
        }
    }
    return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Run {
    double qps = 0;
    double own_us = 0;      // per query
    double unbound_us = 0;  // per query
};

Run dnsperf_run(const std::vector<std::string>& argv, int unbound_pid) {
    testsupport::RunOptions opt;
    opt.timeout = std::chrono::seconds(120);
    double own = own_cpu_us();
    double unbound = process_cpu_us(unbound_pid);
    Run run;
    run.qps = keelway_bench::reported_qps(testsupport::run(argv, opt));
    double queries = run.qps * SECONDS;
    if (queries > 0) {
        run.own_us = (own_cpu_us() - own) / queries;
        run.unbound_us = (process_cpu_us(unbound_pid) - unbound) / queries;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hc::test;
    std::optional<std::regex> only;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--only" && i + 1 < argc) {
            only = std::regex(argv[++i]);
        } else {
            std::printf("usage: %s [--only REGEX]\n", argv[0]);
            return 2;
        }
    }
    if (!testsupport::is_root()) {
        std::printf("vpn_dns_tun_bench: needs root\n");
        return 0;
    }
    for (const char* program : dns_tun_programs()) {
        if (!testsupport::have_program(program)) {
            std::printf("vpn_dns_tun_bench: %s missing\n", program);
            return 0;
        }
    }
    if (!testsupport::have_program("dnsperf")) {
        std::printf("vpn_dns_tun_bench: dnsperf missing\n");
        return 0;
    }
    DnsTunFiles files;
    std::string queries;
    for (int i = 0; i < 20000; ++i) {
        queries += "q" + std::to_string(i) + ".only.test A\n";
    }
    auto qfile = files.dir / "queries";
    testsupport::write_file(qfile, queries, 0644);
    // Few enough names for the user DNS proxy's cache to keep them all.
    std::string few;
    for (int i = 0; i < 200; ++i) {
        few += "c" + std::to_string(i) + ".only.test A\n";
    }
    auto cached_file = files.dir / "cached";
    testsupport::write_file(cached_file, few, 0644);
    std::string out = in_network_namespace([&](Report& r) {
        DnsTunWorld world(r, files);
        std::vector<std::string> common = {"-s", "198.18.0.1", "-d", qfile.string(),         "-c", "1", "-q", "100",
                                           "-t", "5",          "-l", std::to_string(SECONDS)};
        std::vector<std::string> through{"dnsperf"};
        through.insert(through.end(), common.begin(), common.end());
        const int unbound = world.unbound.pid();
        Run direct = dnsperf_run(world.ns.in(through), unbound);
        // The namespace's child process hands its figures over in a file.
        std::string figures;
        char line[512];
        std::snprintf(line, sizeof(line), "\nmachine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                      load_average().c_str());
        figures += line;
        std::snprintf(line, sizeof(line), "%-56s %9s %10s %6s %5s %11s %11s\n", "dnsperf, 20000 names, 100 in flight",
                      "tun qps", "direct qps", "ratio", "goal", "us/q client", "us/q unbound");
        figures += line;
        std::snprintf(line, sizeof(line), "%-56s %9s %10.0f %6s %5s %11s %11.1f\n", "unbound asked straight", "",
                      direct.qps, "", "", "", direct.unbound_us);
        figures += line;
        for (const std::string upstream : {"198.18.0.1:53", "tcp://198.18.0.1:53", "tls://198.18.0.1"}) {
            if (only && !std::regex_search(upstream, *only)) {
                continue;
            }
            std::unique_ptr<SessionRig> rig = world.start_session(r, upstream, hc::VPN_MODE_GENERAL, "");
            r.equal(dig_through_tun("only-unbound.test"), std::string("198.18.0.7"), upstream + ": tunnelled name");
            Run first = dnsperf_run(as_nobody(through), unbound);
            // 200 names asked over and over: answered from the user DNS proxy's cache.
            std::vector<std::string> cached = through;
            cached[4] = cached_file.string();
            Run again = dnsperf_run(as_nobody(cached), unbound);
            for (auto [what, run] : {std::pair{"", first}, std::pair{", 200 names (cache)", again}}) {
                std::snprintf(line, sizeof(line), "%-56s %9.0f %10.0f %6.2f %5.2f %11.1f %11.1f\n",
                              ("TUN to unbound behind the endpoint, " + upstream + what).c_str(), run.qps, direct.qps,
                              direct.qps > 0 ? run.qps / direct.qps : 0.0, GOAL, run.own_us, run.unbound_us);
                figures += line;
            }
            rig->loop.run([&] { rig->session->disconnect(); });
        }
        std::snprintf(line, sizeof(line), "load average after: %s\n", load_average().c_str());
        figures += line;
        testsupport::write_file(files.dir / "figures", figures, 0644);
    });
    std::printf("%s", testsupport::read_file(files.dir / "figures").c_str());
    if (!out.empty()) {
        std::printf("vpn_dns_tun_bench: %s\n", out.c_str());
        return 1;
    }
    return 0;
}
