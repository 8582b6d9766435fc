// Pieces shared by the keelway benchmarks: plain loopback stream peers (a writer, a
// reader that counts, a copying relay, a connect, a listener and a sink reading every
// connection), the best-of-slices rate of two sides measured in turn, the per-thread rate
// of a probe run on several threads, and a console reporter that keeps each run's rate
// for ratios after the table.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace keelway_bench {

// Writes `total` bytes into fd from a thread of its own, then ends the stream.
inline std::thread source(int fd, size_t total) {
    return std::thread([fd, total] {
        std::vector<char> chunk(1 << 16, 's');
        size_t left = total;
        while (left > 0) {
            ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
            if (n <= 0) {
                break;
            }
            left -= size_t(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
}

// Reads fd to its end; returns how many bytes came.
inline size_t sink(int fd) {
    std::vector<char> buf(1 << 16);
    size_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) {
            return total;
        }
        total += size_t(n);
    }
}

inline bool write_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= size_t(w);
    }
    return true;
}

// The plain relay the engines' relays are measured against: copies `in` to `out` until
// either end fails or `in` ends, then ends `out`.
inline void copy_stream(int in, int out) {
    std::vector<uint8_t> buf(1 << 17);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0 || !write_all(out, buf.data(), size_t(n))) {
            break;
        }
    }
    ::shutdown(out, SHUT_WR);
}

using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port (the descriptor, connected or not).
inline int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

// A listening socket on 127.0.0.1 with a backlog for a thousand connects at once.
class LoopbackListener {
public:
    LoopbackListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 4096);
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t port() const { return port_; }
    // The next connection, or -1 when none came within `timeout`.
    int accept(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, int(timeout.count())) == 1 ? ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }

private:
    int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port_ = 0;
};

// Accepts `connections` connections and reads each to its end on a thread of its own,
// counting the bytes as they come.
class LoopbackSink {
public:
    explicit LoopbackSink(int connections) {
        acceptor_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                int fd = listener_.accept(std::chrono::seconds(60));
                if (fd < 0) {
                    return;
                }
                std::scoped_lock lock(mutex_);
                readers_.emplace_back([this, fd] {
                    char buf[65536];
                    for (;;) {
                        ssize_t n = ::read(fd, buf, sizeof(buf));
                        if (n <= 0) {
                            break;
                        }
                        received += size_t(n);
                    }
                    ::close(fd);
                    ++finished;
                });
            }
        });
    }
    ~LoopbackSink() {
        acceptor_.join();
        for (std::thread& t : readers_) {
            t.join();
        }
    }
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;

    uint16_t port() const { return listener_.port(); }
    // Whether `count` connections ended within `timeout`.
    bool wait(int count, std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
        auto deadline = Clock::now() + timeout;
        while (finished.load() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return finished.load() >= count;
    }

    std::atomic<size_t> received{0};
    std::atomic<int> finished{0};

private:
    LoopbackListener listener_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> readers_;
};

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A ratio that is reported, with no goal to meet.
inline void print_ratio(const char* what, double ours, double peer, const char* peer_name) {
    std::printf("%-44s ours %12.0f/s  %-28s %12.0f/s  ratio %.2f\n", what, ours, peer_name, peer, ours / peer);
}

inline void print_ratio(const char* what, double ours, double peer, const char* peer_name, double goal) {
    std::printf("%-44s ours %10.0f/s  %-30s %10.0f/s  ratio %.2f (goal >= %.1f)\n", what, ours, peer_name, peer,
                ours / peer, goal);
}

// The best rate of several alternating slices of each side, so that a slice another
// process interrupts does not decide the ratio; each call of a side counts `per_round`.
template <typename Ours, typename Peer>
std::pair<double, double> best_rates(int slices, int rounds, Ours ours, Peer peer, size_t per_round = 1) {
    const double per_slice = double(rounds) * double(per_round);
    double best_ours = 0;
    double best_peer = 0;
    for (int s = 0; s < slices; ++s) {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            ours();
        }
        best_ours = std::max(best_ours, per_slice / seconds_since(start));
        start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            peer();
        }
        best_peer = std::max(best_peer, per_slice / seconds_since(start));
    }
    return {best_ours, best_peer};
}

// Runs `probe(thread, i)` (or `probe(i)`) on `threads` threads for `run_for`, each thread
// counting i up from its own start; operations per second per thread.
template <typename F>
double per_thread_rate(int threads, std::chrono::milliseconds run_for, F probe) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            uint64_t n = 0;
            size_t i = size_t(t) * 7919;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 64; ++k) {
                    if constexpr (std::is_invocable_v<F&, int, size_t>) {
                        probe(t, i++);
                    } else {
                        probe(i++);
                    }
                }
                n += 64;
            }
            total += n;
        });
    }
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(run_for);
    stop = true;
    for (std::thread& th : pool) {
        th.join();
    }
    return double(total.load()) / seconds_since(start) / threads;
}

// Collects each run's rate (bytes, else items, per second) by name; a benchmark's own
// reporter prints its pairs from Finalize with ratio().
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            double rate = run.counters.count("bytes_per_second") != 0   ? double(run.counters.at("bytes_per_second"))
                          : run.counters.count("items_per_second") != 0 ? double(run.counters.at("items_per_second"))
                                                                        : 0.0;
            rates_[run.benchmark_name()] = rate;
            keep(run);
        }
        ConsoleReporter::ReportRuns(runs);
    }

protected:
    // Whatever else a reporter keeps of a run.
    virtual void keep(const Run&) {}

    void ratio(const char* what, const std::string& ours, const std::string& peer) const {
        auto a = rates_.find(ours);
        auto b = rates_.find(peer);
        if (a != rates_.end() && b != rates_.end() && b->second > 0) {
            std::printf("%s: %.2fx\n", what, a->second / b->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

// Google Benchmark's main with `reporter` in place of the console's own.
inline int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace keelway_bench
