// The system upstream beside the plain upstream against the same dnsmasq, in one run,
// printed as a ratio (Release build): 50 concurrent exchanges each. The system upstream
// reads a resolver file that names the dnsmasq and runs every query on a thread of its
// own, so it trails the plain upstream's one socket per exchange on the loop.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/upstream/system_upstream.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"
#include "upstream_exchange_load.h"

namespace {

using namespace std::chrono_literals;
using hc::dns::EventLoop;
using hc::dns::Upstream;

double rate(EventLoop& loop, const std::shared_ptr<Upstream>& upstream, int total) {
    return keelway_bench::exchange_rate(loop, upstream, total);
}

}  // namespace

int main() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    // The server answers a.test itself, and --local=/test/ keeps it from forwarding other names
    // under test, so no outside resolver influences the figures.
    hc::dns::test::Dnsmasq dnsmasq({{"a.test", "192.0.2.1"}},
                                   hc::dns::test::DnsmasqArgs{{"--local=/test/", "--cache-size=1000"}});
    if (!dnsmasq.ready()) {
        std::fprintf(stderr, "dnsmasq did not start:\n%s\n", dnsmasq.log().c_str());
        return 1;
    }
    testsupport::TempDir dir{"kw-system-bench"};
    // A nameserver line has no place for a port, so dnsmasq's port is passed separately in
    // SrSettings below.
    testsupport::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\n");

    hc::dns::EventLoopPtr loop = EventLoop::create();
    loop->start();
    auto sockets = std::make_unique<hc::dns::SocketFactory>(hc::dns::SocketFactory::Parameters{.loop = *loop});
    hc::dns::UpstreamFactoryConfig config{.loop = *loop, .socket_factory = sockets.get(), .timeout = 10000ms};
    // The upstreams are built in a task on the loop. Waiting on get() keeps the locals captured by
    // reference alive until the task has finished.
    auto made = loop->async<std::pair<hc::dns::UpstreamPtr, hc::dns::UpstreamPtr>>(
                        std::function<std::pair<hc::dns::UpstreamPtr, hc::dns::UpstreamPtr>()>([&] {
                            hc::dns::UpstreamOptions options;
                            options.address = dnsmasq.address().str();
                            hc::dns::UpstreamFactory factory{config};
                            auto plain = factory.create_upstream(options);
                            // The same options object is reused: the plain upstream has already
                            // been created from the dnsmasq address when this overwrites it.
                            options.address = "system://";
                            auto system = std::make_shared<hc::dns::SystemUpstream>(
                                options, config,
                                hc::dns::sysres::SrSettings{.resolver_file = (dir / "resolv.conf").string(),
                                                            .port = dnsmasq.port()});
                            // A null result from init() means success. Without both upstreams
                            // there is no ratio to print, so a failure ends the process.
                            if (plain.has_error() || system->init() != nullptr) {
                                std::abort();
                            }
                            return std::make_pair(plain.value(), hc::dns::UpstreamPtr{system});
                        }))
                    .get();
    hc::dns::UpstreamPtr plain = made.first;
    hc::dns::UpstreamPtr system = made.second;

    // Warm-up runs whose rates are dropped, so that first-use costs stay out of the measured
    // rounds.
    rate(*loop, plain, 2000);
    rate(*loop, system, 2000);
    double ours_system = 0, ours_plain = 0;
    for (int round = 0; round < 2; ++round) {
        // Each round adds half its rate, leaving the mean of two: 10,000/s and 14,000/s give 5,000
        // + 7,000 = 12,000/s. The divisor must match the round count.
        ours_system += rate(*loop, system, 20'000) / 2;
        ours_plain += rate(*loop, plain, 20'000) / 2;
    }
    // The goal is only printed; a lower ratio still exits with 0.
    std::printf("%-37s ours %10.0f/s  %-30s %10.0f/s  ratio %.2f (goal >= %.1f)\n", "system://, 50 concurrent",
                ours_system, "plain UDP upstream (ours)", ours_plain, ours_system / ours_plain, 0.3);

    // Teardown runs as a loop task, so it must come before stop(). The pair in made shares
    // ownership with plain and system, so all three are cleared to drop main's references. The
    // socket factory goes last because the upstreams' config carries a raw pointer to it.
    loop->async<void>(std::function<void()>([&] {
            made = {};
            plain.reset();
            system.reset();
            sockets.reset();
        }))
        .get();
    loop->stop();
    loop->join();
    return 0;
}
