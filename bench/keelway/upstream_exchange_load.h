// The load the DNS upstream benchmarks put on an upstream: 50 exchanges of an A query
// for a.test. kept under way on its loop, each starting again as soon as its reply came.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/upstream/upstream.h"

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
// 100 ms until they are done.
inline double exchange_rate(hc::dns::EventLoop& loop, const std::shared_ptr<hc::dns::Upstream>& upstream, int total,
                            const std::function<void()>& while_waiting = {}) {
    using namespace std::chrono_literals;
    auto run = std::make_shared<ExchangeRun>();
    std::future<void> done = run->done.get_future();
    const auto start = std::chrono::steady_clock::now();
    loop.submit([upstream, run, total] {
        for (int i = 0; i < kConcurrentExchanges; ++i) {
            hc::coro::detach(exchange_worker(upstream, total / kConcurrentExchanges, run));
        }
    });
    if (while_waiting) {
        while (done.wait_for(100ms) != std::future_status::ready) {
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

}  // namespace keelway_bench
