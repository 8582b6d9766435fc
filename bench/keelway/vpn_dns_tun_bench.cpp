// DNS through the TUN device against the same unbound asked straight: dnsperf as nobody
// (its queries enter the TUN device and go through the DNS handler, the user DNS proxy,
// the engine's DNS SOCKS listener and the test endpoint) beside dnsperf from the
// namespace the endpoint reaches unbound from. Needs root; one run, printed as a ratio.
#include <cstdio>
#include <string>
#include <vector>

#include "dnsperf.h"
#include "vpn_dns_tun_rig.h"

namespace {

constexpr double GOAL = 0.3;

double dnsperf_qps(std::vector<std::string> argv) {
    testsupport::RunOptions opt;
    opt.timeout = std::chrono::seconds(120);
    return keelway_bench::reported_qps(testsupport::run(argv, opt));
}

}  // namespace

int main() {
    using namespace hc::test;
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
        std::vector<std::string> common = {"-s",  "198.18.0.1", "-d", qfile.string(), "-c", "1", "-q",
                                           "100", "-t",         "5",  "-l",           "5"};
        std::vector<std::string> through{"dnsperf"};
        through.insert(through.end(), common.begin(), common.end());
        double direct = dnsperf_qps(world.ns.in(through));
        // The namespace's child process hands its figures over in a file.
        std::string figures;
        char line[512];
        std::snprintf(line, sizeof(line), "\n%-60s %12s %12s %8s %6s\n", "dnsperf, 20000 names, 100 in flight",
                      "tun qps", "direct qps", "ratio", "goal");
        figures += line;
        for (const std::string upstream : {"198.18.0.1:53", "tcp://198.18.0.1:53", "tls://198.18.0.1"}) {
            std::unique_ptr<SessionRig> rig = world.start_session(r, upstream, hc::VPN_MODE_GENERAL, "");
            r.equal(dig_through_tun("only-unbound.test"), std::string("198.18.0.7"), upstream + ": tunnelled name");
            double first = dnsperf_qps(as_nobody(through));
            // 200 names asked over and over: answered from the user DNS proxy's cache.
            std::vector<std::string> cached = through;
            cached[4] = cached_file.string();
            double again = dnsperf_qps(as_nobody(cached));
            for (auto [what, qps] : {std::pair{"", first}, std::pair{", 200 names (proxy cache)", again}}) {
                std::snprintf(line, sizeof(line), "%-60s %12.0f %12.0f %8.2f %6.2f\n",
                              ("TUN to unbound behind the endpoint, " + upstream + what).c_str(), qps, direct,
                              direct > 0 ? qps / direct : 0.0, GOAL);
                figures += line;
            }
            rig->loop.run([&] { rig->session->disconnect(); });
        }
        testsupport::write_file(files.dir / "figures", figures, 0644);
    });
    std::printf("%s", testsupport::read_file(files.dir / "figures").c_str());
    if (!out.empty()) {
        std::printf("vpn_dns_tun_bench: %s\n", out.c_str());
        return 1;
    }
    return 0;
}
