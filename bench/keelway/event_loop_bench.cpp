// Throughput and latency of the VPN event loop, timers firing on time, and LRU
// mixed operations. Each has a peer beside it (a bare libevent base driven the same way,
// a plain hash map) so that runs are read as ratios.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "keelway/common/lru_cache.h"
#include "keelway/common/vpn_event_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RunningLoop {
    RunningLoop() : loop(hc::vpn_event_loop_create()), thread([this] { hc::vpn_event_loop_run(loop); }) {
        while (!hc::vpn_event_loop_is_active(loop)) {
            std::this_thread::yield();
        }
    }
    ~RunningLoop() {
        hc::vpn_event_loop_stop(loop);
        thread.join();
        hc::vpn_event_loop_destroy(loop);
    }
    hc::VpnEventLoop* loop;
    std::thread thread;
};

// Peer: a bare libevent base, notifiable from other threads, one one-shot event per task.
struct RawBase {
    RawBase() : base(event_base_new()) {
        evthread_make_base_notifiable(base);
        thread = std::thread([this] {
            running = true;
            event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
        });
        while (!running.load()) {
            std::this_thread::yield();
        }
    }
    ~RawBase() {
        event_base_loopexit(base, nullptr);
        thread.join();
        event_base_free(base);
    }
    event_base* base;
    std::atomic<bool> running{false};
    std::thread thread;
};

// Each side runs fn(arg) on its loop thread, at once or after delay_ms: tasks and timers
// of our loop, one-shot events of the bare base.
template <void (*Fn)(void*)>
void run_soon(RunningLoop& running, void* arg) {
    hc::vpn_event_loop_submit(running.loop, hc::VpnEventLoopTask{arg, [](void* a, hc::TaskId) { Fn(a); }, nullptr});
}

template <void (*Fn)(void*)>
void run_after(RunningLoop& running, void* arg, uint32_t delay_ms) {
    hc::vpn_event_loop_schedule(running.loop, hc::VpnEventLoopTask{arg, [](void* a, hc::TaskId) { Fn(a); }, nullptr},
                                delay_ms);
}

template <void (*Fn)(void*)>
void run_after(RawBase& raw, void* arg, uint32_t delay_ms) {
    timeval tv{time_t(delay_ms / 1000), suseconds_t((delay_ms % 1000) * 1000)};
    event_base_once(
        raw.base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* a) { Fn(a); }, arg, &tv);
}

template <void (*Fn)(void*)>
void run_soon(RawBase& raw, void* arg) {
    run_after<Fn>(raw, arg, 0);
}

void count_task(void* arg) {
    static_cast<std::atomic<int64_t>*>(arg)->fetch_add(1, std::memory_order_relaxed);
}

// Tasks posted and run end to end, from state.range(0) producer threads.
template <typename Loop>
void posted_tasks(benchmark::State& state) {
    Loop loop;
    const int producers = int(state.range(0));
    const int per_producer = 100'000;
    for (auto _ : state) {
        std::atomic<int64_t> ran{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < per_producer; ++i) {
                    run_soon<count_task>(loop, &ran);
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        while (ran.load() < int64_t(producers) * per_producer) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * producers * per_producer);
}

void BM_PostedTasks(benchmark::State& state) {
    posted_tasks<RunningLoop>(state);
}
BENCHMARK(BM_PostedTasks)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PostedTasksRawLibevent(benchmark::State& state) {
    posted_tasks<RawBase>(state);
}
BENCHMARK(BM_PostedTasksRawLibevent)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

struct LatencyProbe {
    Clock::time_point sent;
    std::atomic<int64_t> latency_ns{-1};
};

void note_latency(void* arg) {
    auto* p = static_cast<LatencyProbe*>(arg);
    p->latency_ns = (Clock::now() - p->sent).count();
}

// Submit-to-run latency on an idle loop: p50 and p99 in microseconds.
template <typename Loop>
void submit_latency(benchmark::State& state) {
    Loop loop;
    std::vector<double> samples;
    for (auto _ : state) {
        LatencyProbe probe;
        probe.sent = Clock::now();
        run_soon<note_latency>(loop, &probe);
        while (probe.latency_ns.load() < 0) {
        }
        samples.push_back(double(probe.latency_ns.load()) / 1000.0);
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // let the loop go idle again
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_SubmitLatency(benchmark::State& state) {
    submit_latency<RunningLoop>(state);
}
BENCHMARK(BM_SubmitLatency)->Iterations(5000)->UseRealTime();

void BM_SubmitLatencyRawLibevent(benchmark::State& state) {
    submit_latency<RawBase>(state);
}
BENCHMARK(BM_SubmitLatencyRawLibevent)->Iterations(5000)->UseRealTime();

struct Timer {
    Clock::time_point due;
    std::atomic<int64_t>* worst_late_us;
    std::atomic<int>* fired;
};

void note_lateness(void* arg) {
    auto* t = static_cast<Timer*>(arg);
    int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t->due).count();
    int64_t prev = t->worst_late_us->load();
    while (late > prev && !t->worst_late_us->compare_exchange_weak(prev, late)) {
    }
    t->fired->fetch_add(1);
}

// 100k timers of 1 to 100 ms: the largest lateness of any firing against its own due time, in ms.
template <typename Loop>
void timers_on_time(benchmark::State& state) {
    Loop loop;
    constexpr int kTimers = 100'000;
    for (auto _ : state) {
        std::atomic<int64_t> worst{0};
        std::atomic<int> fired{0};
        std::vector<Timer> timers(kTimers);
        for (int i = 0; i < kTimers; ++i) {
            uint32_t delay = uint32_t(1 + i % 100);
            timers[size_t(i)] = Timer{Clock::now() + std::chrono::milliseconds(delay), &worst, &fired};
            run_after<note_lateness>(loop, &timers[size_t(i)], delay);
        }
        while (fired.load() < kTimers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.counters["worst_late_ms"] = double(worst.load()) / 1000.0;
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}

void BM_TimersOnTime(benchmark::State& state) {
    timers_on_time<RunningLoop>(state);
}
BENCHMARK(BM_TimersOnTime)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimersOnTimeRawLibevent(benchmark::State& state) {
    timers_on_time<RawBase>(state);
}
BENCHMARK(BM_TimersOnTimeRawLibevent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1M mixed operations over 20k keys from one xorshift stream: put on odd values, get on
// even ones.
template <typename Put, typename Get>
void mixed_operations(benchmark::State& state, Put put, Get get) {
    uint64_t x = 88172645463325252ull;
    for (auto _ : state) {
        for (int i = 0; i < 1'000'000; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            uint64_t key = x % 20'000;
            if (x & 1) {
                put(key, x);
            } else {
                get(key);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 1'000'000);
}

// A cache of 10k entries.
void BM_LruMixed(benchmark::State& state) {
    hc::LruCache<uint64_t, uint64_t> cache(10'000);
    mixed_operations(
        state, [&](uint64_t key, uint64_t value) { cache.put(key, value); },
        [&](uint64_t key) { benchmark::DoNotOptimize(cache.get(key)); });
}
BENCHMARK(BM_LruMixed)->Unit(benchmark::kMillisecond);

// Peer: the same key stream on a plain hash map (no recency order, no eviction).
void BM_HashMapMixed(benchmark::State& state) {
    std::unordered_map<uint64_t, uint64_t> map;
    mixed_operations(
        state, [&](uint64_t key, uint64_t value) { map[key] = value; },
        [&](uint64_t key) {
            auto it = map.find(key);
            benchmark::DoNotOptimize(it);
        });
}
BENCHMARK(BM_HashMapMixed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
