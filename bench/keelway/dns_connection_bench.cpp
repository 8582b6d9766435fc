// Framed DNS connections beside dnsperf against the same unbound, in one run, printed
// as ratios:
//  - queries per second over one framed TCP connection with 500 in flight vs
//    dnsperf -m tcp -c 1 -q 500;
//  - the same over one DNS-over-TLS connection vs dnsperf -m dot -c 1 -q 500.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/bootstrapped_framed_connection.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/upstream_doubles.h"
#include "tests/support/test_support.h"
#include "dnsperf.h"
#include "tls_unbound.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hc::dns::Connection;
using hc::dns::DnsFramedConnection;
using hc::dns::EventLoop;

// Sets both the number of workers in ours and dnsperf's -q, so the two sides keep the same load.
// Totals given to ours must be multiples of it, as total / kInFlight drops any remainder: 200'000
// gives 400 queries per worker.
constexpr int kInFlight = 500;

// State of a single ours call, held jointly by the caller and its workers. It can't be reused,
// because a promise accepts a value only once.
struct Run {
    std::atomic<int> workers{kInFlight};
    std::atomic<int> failures{0};
    std::promise<void> done;
};

// One of the 500 requests kept in flight: the next query goes out as soon as the reply came.
hc::coro::Task<void> worker(std::shared_ptr<DnsFramedConnection> connection, int count, std::shared_ptr<Run> run) {
    hc::Uint8Vector query = hc::dns::test::make_a_query("a.test", 1);
    for (int i = 0; i < count; ++i) {
        auto request = connection->perform_request(query, 10000ms);
        Connection::Reply reply = co_await request;
        // A failure is counted and the worker carries on, so failed requests still count towards
        // the rate.
        if (reply.has_error()) {
            ++run->failures;
        }
    }
    // The atomic decrement returns the new value, so exactly one worker sees 0 and completes the
    // promise. Failures are added before this point, so the count is final once the waiter wakes.
    if (--run->workers == 0) {
        run->done.set_value();
    }
}

// Blocks until the last worker finishes, so it must be called off the loop's thread: waiting there
// would stall the very workers it waits for.
double ours(EventLoop& loop, const std::shared_ptr<DnsFramedConnection>& connection, int total) {
    auto run = std::make_shared<Run>();
    std::future<void> done = run->done.get_future();
    const auto start = Clock::now();
    // Captures by value, so the connection and the run stay alive however late the loop picks this
    // up.
    loop.submit([connection, run, total] {
        for (int i = 0; i < kInFlight; ++i) {
            hc::coro::detach(worker(connection, total / kInFlight, run));
        }
    });
    done.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (run->failures > 0) {
        std::fprintf(stderr, "%d requests failed\n", run->failures.load());
    }
    return total / seconds;
}

// Runs for five seconds instead of a fixed count; only rates are compared, so the two sides
// needn't send equal totals.
double dnsperf(const std::string& mode, uint16_t port, const testsupport::TempDir& dir) {
    return keelway_bench::dnsperf_rate(port, {"-m", mode, "-c", "1", "-q", std::to_string(kInFlight), "-l", "5"}, dir);
}

// A peer rate of 0 prints a ratio of 0.00 instead of dividing by zero.
void print_ratio(const char* what, double ours_rate, double peer, const char* peer_name) {
    std::printf("%-40s ours %10.0f/s  %-30s %10.0f/s  ratio %.2f (goal >= 0.70)\n", what, ours_rate, peer_name, peer,
                peer > 0 ? ours_rate / peer : 0.0);
}

}  // namespace

int main() {
    // The first 14 characters hold all three load averages while each is below 10, as in "0.52
    // 0.48 0.40".
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                testsupport::read_file("/proc/loadavg").substr(0, 14).c_str());
    testsupport::TempDir dir("keelway-conn-bench");
    std::unique_ptr<hc::dns::test::Unbound> started = keelway_bench::start_tls_unbound(dir);
    if (started == nullptr) {
        return 1;
    }
    const hc::dns::test::Unbound& unbound = *started;
    hc::dns::EventLoopPtr loop = EventLoop::create();
    loop->start();
    auto factory = keelway_bench::pki_socket_factory(*loop, dir);
    // Holds only a raw pointer to the factory, which therefore has to outlive the upstreams built
    // from this config.
    hc::dns::UpstreamFactoryConfig config{.loop = *loop, .socket_factory = factory.get(), .timeout = 10000ms};

    struct Setup {
        std::shared_ptr<hc::dns::Upstream> upstream;
        std::shared_ptr<hc::dns::ConnectionPoolBase> pool;
        std::shared_ptr<DnsFramedConnection> connection;
    };
    auto tcp = loop->async<Setup>(std::function<Setup()>([&] {
                       hc::dns::UpstreamOptions options;
                       options.address = "tcp://" + unbound.address().str();
                       Setup s;
                       s.upstream = std::make_shared<hc::dns::PlainUpstream>(options, config);
                       (void)s.upstream->init();
                       // Kept in a local of the concrete type for add_connection; Setup stores it
                       // through the base pointer, so one struct fits both transports.
                       auto pool = std::make_shared<hc::dns::test::TestPool<DnsFramedConnection>>(*loop, s.upstream, 1);
                       s.connection = pool->add_connection();
                       s.pool = pool;
                       return s;
                   }))
                   .get();
    auto dot =
        loop->async<Setup>(std::function<Setup()>([&] {
                // The name resolves to unbound's address, known in advance.
                hc::dns::UpstreamOptions options;
                options.address = "tls://dot.test:" + std::to_string(unbound.tls_port());
                options.known_addresses = {unbound.tls_address().address()};
                Setup s;
                s.upstream =
                    std::make_shared<hc::dns::DotUpstream>(options, config, std::vector<hc::dns::CertFingerprint>{});
                (void)s.upstream->init();
                auto pool = std::make_shared<hc::dns::test::TestPool<hc::dns::DotConnection>>(*loop, s.upstream, 1);
                // Stored as the framed base type, which lets ours drive TCP and TLS with the same
                // code.
                s.connection = pool->add_connection();
                s.pool = pool;
                return s;
            }))
            .get();

    // Warm up both connections, then alternate ours and the peer.
    ours(*loop, tcp.connection, 5000);
    ours(*loop, dot.connection, 5000);
    double ours_tcp = 0;
    double ours_dot = 0;
    double peer_tcp = 0;
    double peer_dot = 0;
    for (int round = 0; round < 2; ++round) {
        // Each round adds half its rate, so the sum is the mean: 90,000 and 110,000 give 45,000 +
        // 55,000 = 100,000. The divisor must match the number of rounds. Since ours returns only
        // when its workers are done, it doesn't compete with dnsperf for the server.
        ours_tcp += ours(*loop, tcp.connection, 200'000) / 2;
        peer_tcp += dnsperf("tcp", unbound.port(), dir) / 2;
        ours_dot += ours(*loop, dot.connection, 200'000) / 2;
        peer_dot += dnsperf("dot", unbound.tls_port(), dir) / 2;
    }
    print_ratio("framed TCP, 500 in flight (unbound)", ours_tcp, peer_tcp, "dnsperf -m tcp -c 1 -q 500");
    print_ratio("framed DoT, 500 in flight (unbound)", ours_dot, peer_dot, "dnsperf -m dot -c 1 -q 500");

    // Connections, pools and upstreams are released through the loop while it still runs, and the
    // factory goes last because the config points to it. Waiting on the result keeps the captured
    // locals valid and puts the teardown before stop.
    loop->async<void>(std::function<void()>([&] {
            tcp = Setup{};
            dot = Setup{};
            factory.reset();
        }))
        .get();
    loop->stop();
    loop->join();
    return 0;
}
