// DNS-over-QUIC through our upstream vs DNS-over-TLS through our DoT upstream, both to
// the same unbound (DoQ through our test server in front of it), in one run, printed as
// a ratio (Release build; goal >= 0.6). 10,000 queries, 50 kept under way; the DoQ
// upstream does them over one QUIC connection (one handshake, counted by the server).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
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
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hc::dns::EventLoop;
using hc::dns::Upstream;

constexpr int kConcurrent = 50;
constexpr int kQueries = 10000;

struct Run {
    std::atomic<int> workers{kConcurrent};
    std::atomic<int> failures{0};
    std::promise<void> done;
};

hc::coro::Task<void> worker(std::shared_ptr<Upstream> upstream, int count, std::shared_ptr<Run> run) {
    ldns_pkt* raw = nullptr;
    ldns_pkt_query_new_frm_str(&raw, "a.test.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
    hc::dns::ldns_pkt_ptr query{raw};
    for (int i = 0; i < count; ++i) {
        ldns_pkt_set_id(query.get(), static_cast<uint16_t>(i));
        Upstream::ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr);
        if (reply.has_error()) {
            ++run->failures;
        }
    }
    if (--run->workers == 0) {
        run->done.set_value();
    }
}

double rate(EventLoop& loop, const std::shared_ptr<Upstream>& upstream, int total) {
    auto run = std::make_shared<Run>();
    std::future<void> done = run->done.get_future();
    const auto start = Clock::now();
    loop.submit([upstream, run, total] {
        for (int i = 0; i < kConcurrent; ++i) {
            hc::coro::detach(worker(upstream, total / kConcurrent, run));
        }
    });
    done.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (run->failures > 0) {
        std::fprintf(stderr, "%d exchanges failed\n", run->failures.load());
    }
    return total / seconds;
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
        return loop
            ->async<hc::dns::UpstreamPtr>(std::function<hc::dns::UpstreamPtr()>([&] {
                hc::dns::UpstreamOptions options;
                options.address = address;
                options.known_addresses = {hc::IpAddress{hc::Ipv4Address{127, 0, 0, 1}}};
                hc::dns::UpstreamFactory factory{config};
                auto created = factory.create_upstream(options);
                if (created.has_error()) {
                    std::fprintf(stderr, "%s\n", created.error()->str().c_str());
                    std::abort();
                }
                return created.value();
            }))
            .get();
    };
    hc::dns::UpstreamPtr doq = make("quic://dot.test:" + std::to_string(server.port()));
    hc::dns::UpstreamPtr dot = make("tls://dot.test:" + std::to_string(unbound.tls_port()));
    rate(*loop, dot, 1000);  // warm-up of the DoT pool; DoQ starts cold: its handshake is in the figure

    double ours_doq = 0;
    double ours_dot = 0;
    for (int round = 0; round < 2; ++round) {
        ours_doq = std::max(ours_doq, rate(*loop, doq, kQueries));
        ours_dot = std::max(ours_dot, rate(*loop, dot, kQueries));
    }
    std::printf("%-28s ours %8.0f/s  %-24s %8.0f/s  ratio %.2f (goal >= 0.6)\n", "DoQ, 50 concurrent", ours_doq,
                "DoT upstream (ours)", ours_dot, ours_dot > 0 ? ours_doq / ours_dot : 0.0);
    std::printf("QUIC handshakes seen by the server for %d queries: %zu\n", 2 * kQueries, server.connections());
    loop->async<void>(std::function<void()>([&] {
            doq.reset();
            dot.reset();
            sockets.reset();
        }))
        .get();
    loop->stop();
    loop->join();
    return 0;
}
