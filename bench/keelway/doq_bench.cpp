// DNS-over-QUIC through our upstream vs DNS-over-TLS through our DoT upstream, both to
// the same unbound (DoQ through our test server in front of it), in one run, printed as
// ranges of rates and ratios over rounds that alternate the two (Release build; goal
// >= 0.6). 10,000 queries a round, 50 kept under way; the DoQ upstream does them over
// one QUIC connection (one handshake, counted by the server).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/doq_server.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "upstream_exchange_load.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using hc::dns::EventLoop;
using hc::dns::Upstream;

constexpr int kQueries = 10000;
constexpr int kRounds = 5;

// Lowest, median and highest of a run's figures.
struct Spread {
    double low, median, high;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                testsupport::read_file("/proc/loadavg").substr(0, 14).c_str());
    testsupport::TempDir dir("keelway-doq-bench");
    hc::dns::test::TestPki pki;
    pki.write(dir.path());
    hc::dns::test::Unbound unbound({{"a.test", "192.0.2.1"}},
                                   hc::dns::test::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"});
    if (!unbound.ready()) {
        std::fprintf(stderr, "unbound did not start:\n%s\n", unbound.log().c_str());
        return 1;
    }
    bssl::UniquePtr<STACK_OF(X509)> chain{sk_X509_new_null()};
    X509_up_ref(pki.inter.cert.get());
    sk_X509_push(chain.get(), pki.inter.cert.get());
    hc::dns::test::DoqServer server{{.backend_port = unbound.port(),
                                     .cert = pki.leaf.cert.get(),
                                     .chain = chain.get(),
                                     .key = pki.leaf.key.get(),
                                     .max_streams_bidi = 1000}};
    hc::dns::EventLoopPtr loop = EventLoop::create();
    loop->start();
    auto sockets = std::make_unique<hc::dns::SocketFactory>(hc::dns::SocketFactory::Parameters{
        .loop = *loop, .verifier = std::make_unique<hc::dns::DefaultVerifier>(dir.path() / "ca.pem")});
    hc::dns::UpstreamFactoryConfig config{.loop = *loop, .socket_factory = sockets.get(), .timeout = 10000ms};
    auto make = [&](const std::string& address) {
        return keelway_bench::make_upstream(config, address, {hc::IpAddress{hc::Ipv4Address{127, 0, 0, 1}}});
    };
    hc::dns::UpstreamPtr doq = make("quic://dot.test:" + std::to_string(server.port()));
    hc::dns::UpstreamPtr dot = make("tls://dot.test:" + std::to_string(unbound.tls_port()));
    keelway_bench::exchange_rate(*loop, dot, 1000);  // warm-up of the DoT pool
    // DoQ starts cold: its one handshake is in the first figure.
    std::vector<double> doq_rates;
    std::vector<double> dot_rates;
    std::vector<double> ratios;
    size_t first_handshakes = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The arms take turns at going first, so that neither always meets the other's leftovers.
        double doq_rate = 0;
        double dot_rate = 0;
        if (round % 2 == 0) {
            doq_rate = keelway_bench::exchange_rate(*loop, doq, kQueries);
            dot_rate = keelway_bench::exchange_rate(*loop, dot, kQueries);
        } else {
            dot_rate = keelway_bench::exchange_rate(*loop, dot, kQueries);
            doq_rate = keelway_bench::exchange_rate(*loop, doq, kQueries);
        }
        if (round == 0) {
            first_handshakes = server.connections();
        }
        doq_rates.push_back(doq_rate);
        dot_rates.push_back(dot_rate);
        ratios.push_back(doq_rate / dot_rate);
    }
    const Spread doq_spread = spread(doq_rates);
    const Spread dot_spread = spread(dot_rates);
    const Spread ratio_spread = spread(ratios);
    std::printf("%d rounds of %d queries each, %d under way, lowest / median / highest:\n", kRounds, kQueries,
                keelway_bench::kConcurrentExchanges);
    std::printf("  %-24s %8.0f %8.0f %8.0f /s\n", "DoQ upstream (ours)", doq_spread.low, doq_spread.median,
                doq_spread.high);
    std::printf("  %-24s %8.0f %8.0f %8.0f /s\n", "DoT upstream (ours)", dot_spread.low, dot_spread.median,
                dot_spread.high);
    std::printf("  %-24s %8.2f %8.2f %8.2f    (goal >= 0.6)\n", "ratio DoQ / DoT", ratio_spread.low,
                ratio_spread.median, ratio_spread.high);
    std::printf("QUIC handshakes seen by the server: %zu for the first %d queries, %zu for all %d\n", first_handshakes,
                kQueries, server.connections(), kRounds * kQueries);
    keelway_bench::release_and_stop(*loop, [&] {
        doq.reset();
        dot.reset();
        sockets.reset();
    });
    return 0;
}
