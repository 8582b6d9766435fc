// Pieces shared by the keelway benchmarks: plain loopback stream peers (a writer, a
// reader that counts, a copying relay), the best-of-slices rate of two sides measured
// in turn, and a console reporter that keeps each run's rate for ratios after the table.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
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
// process interrupts does not decide the ratio.
template <typename Ours, typename Peer>
std::pair<double, double> best_rates(int slices, int rounds, Ours ours, Peer peer) {
    double best_ours = 0;
    double best_peer = 0;
    for (int s = 0; s < slices; ++s) {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            ours();
        }
        best_ours = std::max(best_ours, rounds / seconds_since(start));
        start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            peer();
        }
        best_peer = std::max(best_peer, rounds / seconds_since(start));
    }
    return {best_ours, best_peer};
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

}  // namespace keelway_bench
