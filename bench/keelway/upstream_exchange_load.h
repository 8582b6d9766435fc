// The load the DNS upstream benchmarks put on an upstream: 50 exchanges of an A query
// for a.test. kept under way on its loop, each starting again as soon as its reply came;
// the upstreams made on that loop by the factory, and the loop's end.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/upstream/upstream.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace keelway_bench {

inline constexpr int kConcurrentExchanges = 50;

struct ExchangeRun {
    std::atomic<int> workers{kConcurrentExchanges};
    std::atomic<int> failures{0};
    std::promise<void> done;
};

inline hc::coro::Task<void> exchange_worker(std::shared_ptr<hc::dns::Upstream> upstream, int count,
                                            std::shared_ptr<ExchangeRun> run) {
    ldns_pkt* raw = nullptr;
    ldns_pkt_query_new_frm_str(&raw, "a.test.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
    hc::dns::ldns_pkt_ptr query{raw};
    for (int i = 0; i < count; ++i) {
        ldns_pkt_set_id(query.get(), static_cast<uint16_t>(i));
        hc::dns::Upstream::ExchangeResult reply = co_await upstream->exchange(query.get(), nullptr);
        if (reply.has_error()) {
            ++run->failures;
        }
    }
    if (--run->workers == 0) {
        run->done.set_value();
    }
}

// Exchanges per second over `total` exchanges; `while_waiting`, when given, runs every
// `every` until they are done.
inline double exchange_rate(hc::dns::EventLoop& loop, const std::shared_ptr<hc::dns::Upstream>& upstream, int total,
                            const std::function<void()>& while_waiting = {},
                            std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
    auto run = std::make_shared<ExchangeRun>();
    std::future<void> done = run->done.get_future();
    const auto start = std::chrono::steady_clock::now();
    loop.submit([upstream, run, total] {
        for (int i = 0; i < kConcurrentExchanges; ++i) {
            hc::coro::detach(exchange_worker(upstream, total / kConcurrentExchanges, run));
        }
    });
    if (while_waiting) {
        while (done.wait_for(every) != std::future_status::ready) {
            while_waiting();
        }
    } else {
        done.wait();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run->failures > 0) {
        std::fprintf(stderr, "%d exchanges failed\n", run->failures.load());
    }
    return total / seconds;
}

// Established TCP connections towards the port, as ss sees them.
inline int connections_to(uint16_t port) {
    testsupport::RunResult r =
        testsupport::run({"ss", "-Htn", "state", "established", "dst", "127.0.0.1:" + std::to_string(port)});
    std::istringstream lines{r.out};
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.empty() ? 0 : 1;
    }
    return count;
}

// exchange_rate; with `most` given, the most connections towards port seen (every
// `every`) while it runs are kept in *most.
inline double exchange_rate_counting(hc::dns::EventLoop& loop, const std::shared_ptr<hc::dns::Upstream>& upstream,
                                     int total, uint16_t port, int* most, std::chrono::milliseconds every) {
    if (most == nullptr) {
        return exchange_rate(loop, upstream, total);
    }
    return exchange_rate(
        loop, upstream, total, [&] { *most = std::max(*most, connections_to(port)); }, every);
}

// The factory's upstream for `address`, made on the config's loop; a refusal is printed
// and ends the benchmark.
inline hc::dns::UpstreamPtr make_upstream(const hc::dns::UpstreamFactoryConfig& config, const std::string& address,
                                          std::vector<hc::IpAddress> known_addresses = {}) {
    return config.loop
        .async<hc::dns::UpstreamPtr>(std::function<hc::dns::UpstreamPtr()>([&] {
            hc::dns::UpstreamOptions options;
            options.address = address;
            options.known_addresses = std::move(known_addresses);
            hc::dns::UpstreamFactory factory{config};
            auto created = factory.create_upstream(options);
            if (created.has_error()) {
                std::fprintf(stderr, "%s\n", created.error()->str().c_str());
                std::abort();
            }
            return created.value();
        }))
        .get();
}

// Lets go of what lives on the loop (upstreams, sockets) there, then stops the loop.
inline void release_and_stop(hc::dns::EventLoop& loop, const std::function<void()>& release) {
    loop.async<void>(std::function<void()>(release)).get();
    loop.stop();
    loop.join();
}

}  // namespace keelway_bench
