// Per-source token buckets that bound handshake work while the device is under load.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>

namespace kovex::ratelimiter {

inline constexpr int64_t packetCost = 50'000'000;  // 1/20 s of credit per message
inline constexpr int64_t maxTokens = 250'000'000;  // five messages' worth
inline constexpr int64_t newBucketTokens = maxTokens - packetCost;
inline constexpr int64_t bucketLifetime = 1'000'000'000;  // ns without refill before a sweep removes it
inline constexpr std::chrono::nanoseconds sweepInterval{1'000'000'000};

// Source IP address as given by the caller (4 or 16 bytes); IPv4 and IPv4-mapped IPv6 differ.
struct IpKey {
    std::array<uint8_t, 16> bytes{};
    uint8_t len = 0;
    bool operator==(const IpKey&) const = default;
};

struct IpKeyHash {
    size_t operator()(const IpKey& k) const noexcept;
};

struct RatelimiterEntry {
    std::mutex mu;
    int64_t lastTime = 0;  // clock reading in ns
    int64_t tokens = 0;
};

class Ratelimiter {
public:
    // Clock in nanoseconds; any monotonic origin.
    using Clock = std::function<int64_t()>;

    Ratelimiter() = default;
    Ratelimiter(const Ratelimiter&) = delete;
    Ratelimiter& operator=(const Ratelimiter&) = delete;
    ~Ratelimiter();

    // Replace the clock; only before Init.
    void SetClock(Clock clock) { timeNow_ = std::move(clock); }
    void Init();
    bool Allow(std::span<const uint8_t> ip);
    void Close();
    // One sweep; returns whether the table is now empty.
    bool cleanup();

    size_t Size();

private:
    struct Sweeper {
        std::mutex mu;
        std::condition_variable cv;
        bool wake = false;
        bool stop = false;
    };
    static void runSweeper(Ratelimiter* self, std::shared_ptr<Sweeper> s);
    void stopSweeperLocked();

    std::shared_mutex mu_;
    Clock timeNow_;
    std::shared_ptr<Sweeper> sweeper_;
    std::thread sweeperThread_;
    std::unordered_map<IpKey, std::shared_ptr<RatelimiterEntry>, IpKeyHash> table_;
};

}  // namespace kovex::ratelimiter
