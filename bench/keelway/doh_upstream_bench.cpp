// The DNS-over-HTTPS upstream in one run, printed as ratios (Release build):
//  - 50 concurrent exchanges over HTTP/2 through our upstream vs dnsperf -m doh (GET)
//    against the same unbound https port; the TCP connections towards that port are
//    counted with ss while ours runs (one connection, so one TLS handshake, carries all);
//  - HTTP/3 vs HTTP/2 through our upstream, each through a single-threaded front to one
//    second unbound: over HTTP/3 the test-only front (which forwards every stream's query
//    at once over UDP, many in flight), over HTTP/2 nghttpx with one worker (TLS and h2
//    towards us, cleartext h2 towards that unbound's DoH port). No packaged server
//    speaks DoH over HTTP/3 and nghttpx here has no QUIC, so the fronts differ, but both
//    are one event-driven hop that relays concurrently to the same backend; the arms
//    alternate round by round and each round's ratio is printed.
// unbound answers from its local data, so every answer is cache-warm.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "keelway/common/logger.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "dnsperf.h"
#include "keelway/dns/tests/support/doh_h3_front.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/dns/upstream/doh_upstream.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"
#include "upstream_exchange_load.h"

namespace {

using namespace std::chrono_literals;
using hc::dns::EventLoop;
using hc::dns::Upstream;

constexpr int kConcurrent = keelway_bench::kConcurrentExchanges;

double ours(EventLoop& loop, const std::shared_ptr<Upstream>& upstream, int total, uint16_t port, int* most) {
    return keelway_bench::exchange_rate_counting(loop, upstream, total, port, most, 50ms);
}

double dnsperf_doh(uint16_t port, const testsupport::TempDir& dir) {
    return keelway_bench::dnsperf_rate(
        port,
        {"-m", "doh", "-O", "doh-uri=https://127.0.0.1:" + std::to_string(port) + "/dns-query", "-O", "doh-method=GET",
         "-c", "1", "-q", std::to_string(kConcurrent), "-l", "4"},
        dir);
}

void print_ratio(const char* what, double ours_rate, double peer, const char* peer_name, double goal) {
    std::printf("%-34s ours %9.0f/s  %-34s %9.0f/s  ratio %.2f (goal >= %.1f)\n", what, ours_rate, peer_name, peer,
                peer > 0 ? ours_rate / peer : 0.0, goal);
}

}  // namespace

int main() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                testsupport::read_file("/proc/loadavg").substr(0, 14).c_str());
    testsupport::TempDir dir("keelway-doh-bench");
    hc::dns::test::TestPki pki;
    pki.write(dir.path());
    const uint16_t https_port = testsupport::free_port();
    hc::dns::test::Unbound unbound({{"a.test", "192.0.2.1"}},
                                   hc::dns::test::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"},
                                   hc::dns::test::UnboundExtra{.server_lines = {
                                                                   "interface: 127.0.0.1@" + std::to_string(https_port),
                                                                   "https-port: " + std::to_string(https_port),
                                                                   "http-max-streams: 1000",
                                                               }});
    if (!unbound.ready() || !testsupport::wait_for_port(https_port)) {
        std::fprintf(stderr, "unbound did not start:\n%s\n", unbound.log().c_str());
        return 1;
    }
    // The backend of the HTTP/3 vs HTTP/2 comparison: UDP for our HTTP/3 front,
    // cleartext DoH over h2 for nghttpx.
    const uint16_t h2c_port = testsupport::free_port();
    hc::dns::test::Unbound backend({{"a.test", "192.0.2.1"}},
                                   hc::dns::test::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"},
                                   hc::dns::test::UnboundExtra{.server_lines = {
                                                                   "interface: 127.0.0.1@" + std::to_string(h2c_port),
                                                                   "https-port: " + std::to_string(h2c_port),
                                                                   "http-notls-downstream: yes",
                                                                   "http-max-streams: 1000",
                                                               }});
    if (!backend.ready() || !testsupport::wait_for_port(h2c_port)) {
        std::fprintf(stderr, "the second unbound did not start:\n%s\n", backend.log().c_str());
        return 1;
    }
    hc::dns::test::H3Front front{pki, backend.port()};
    const uint16_t nghttpx_port = testsupport::free_port();
    testsupport::Child nghttpx(
        {"nghttpx", "--conf=/dev/null", "--workers=1", "--frontend=127.0.0.1," + std::to_string(nghttpx_port),
         "--backend=127.0.0.1," + std::to_string(h2c_port) + ";;proto=h2",
         "--errorlog-file=" + (dir / "nghttpx.log").string(), (dir / "key.pem").string(), (dir / "cert.pem").string()});
    if (!testsupport::wait_for_port(nghttpx_port)) {
        std::fprintf(stderr, "nghttpx did not start:\n%s\n", testsupport::read_file(dir / "nghttpx.log").c_str());
        return 1;
    }
    hc::dns::EventLoopPtr loop = EventLoop::create();
    loop->start();
    auto sockets = std::make_unique<hc::dns::SocketFactory>(hc::dns::SocketFactory::Parameters{
        .loop = *loop, .verifier = std::make_unique<hc::dns::DefaultVerifier>(dir.path() / "ca.pem")});
    hc::dns::UpstreamFactoryConfig config{
        .loop = *loop, .socket_factory = sockets.get(), .http3_allowed = false, .timeout = 10000ms};
    auto make = [&](const std::string& address) { return keelway_bench::make_upstream(config, address); };
    // HTTP/3 disallowed: "https://" makes TLS candidates only, "h3://" still forces HTTP/3.
    hc::dns::UpstreamPtr h2 = make("https://127.0.0.1:" + std::to_string(https_port) + "/dns-query");
    hc::dns::UpstreamPtr h3 = make("h3://127.0.0.1:" + std::to_string(front.port()) + "/dns-query");
    hc::dns::UpstreamPtr h2_front = make("https://127.0.0.1:" + std::to_string(nghttpx_port) + "/dns-query");

    ours(*loop, h2, 2000, 0, nullptr);
    ours(*loop, h3, 2000, 0, nullptr);
    ours(*loop, h2_front, 2000, 0, nullptr);
    auto connection_id = [&](const hc::dns::UpstreamPtr& u) {
        return loop
            ->async<int32_t>(std::function<int32_t()>([&] {
                auto* doh = dynamic_cast<hc::dns::DohUpstream*>(u.get());
                return doh->connection() != nullptr ? doh->connection()->id() : -1;
            }))
            .get();
    };
    const int32_t h2_connection = connection_id(h2);

    double ours_h2 = 0, peer_h2 = 0, ours_h3 = 0, ours_h2_front = 0;
    int h2_connections = 0;
    for (int round = 0; round < 2; ++round) {
        ours_h2 += ours(*loop, h2, 10'000, https_port, &h2_connections) / 2;
        peer_h2 += dnsperf_doh(https_port, dir) / 2;
    }
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating which arm goes first spreads any drift of the machine over both.
        double h3_rate = 0, h2_rate = 0;
        if (round % 2 == 0) {
            h3_rate = ours(*loop, h3, 10'000, 0, nullptr);
            h2_rate = ours(*loop, h2_front, 10'000, 0, nullptr);
        } else {
            h2_rate = ours(*loop, h2_front, 10'000, 0, nullptr);
            h3_rate = ours(*loop, h3, 10'000, 0, nullptr);
        }
        std::printf("  round %d: HTTP/3 %9.0f/s  HTTP/2 %9.0f/s  ratio %.2f\n", round + 1, h3_rate, h2_rate,
                    h3_rate / h2_rate);
        ours_h3 += h3_rate / kRounds;
        ours_h2_front += h2_rate / kRounds;
    }
    print_ratio("DoH HTTP/2, 50 concurrent", ours_h2, peer_h2, "dnsperf -m doh GET, -q 50", 0.5);
    std::printf("HTTP/2 connections seen by ss during 10,000 queries: at most %d; connection id %d before, %d after\n",
                h2_connections, h2_connection, connection_id(h2));
    print_ratio("DoH HTTP/3 via our front", ours_h3, ours_h2_front, "DoH HTTP/2 via nghttpx (ours)", 0.7);

    loop->submit([&] {
        h2.reset();
        h3.reset();
        h2_front.reset();
        sockets.reset();
    });
    loop->stop();
    loop->join();
    return 0;
}
