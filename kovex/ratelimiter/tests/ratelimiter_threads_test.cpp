#include "kovex/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kovex::ratelimiter {
namespace {

constexpr int64_t kMs = 1'000'000;

struct KovexLimiter : ::testing::Test {
    std::atomic<int64_t> now{1'000'000'000'000};
    Ratelimiter r;
    void SetUp() override {
        r.SetClock([this] { return now.load(); });
        r.Init();
    }
    void TearDown() override { r.Close(); }
};

const std::vector<uint8_t> v4 = {192, 0, 2, 1};
const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};

TEST_F(KovexLimiter, BurstOfFourThenDenied) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.Allow(v4)) << i;
    EXPECT_FALSE(r.Allow(v4));
    now += 50 * kMs;
    EXPECT_TRUE(r.Allow(v4)) << "50 ms refill one message";
    EXPECT_FALSE(r.Allow(v4));
}

TEST_F(KovexLimiter, CreditIsCapped) {
    EXPECT_TRUE(r.Allow(v4));
    now += 900 * kMs;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.Allow(v4)) << i;
    EXPECT_FALSE(r.Allow(v4));
}

TEST_F(KovexLimiter, SeparateKeysForMappedAddresses) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.Allow(v4));
    EXPECT_FALSE(r.Allow(v4));
    EXPECT_TRUE(r.Allow(mapped));
}

TEST_F(KovexLimiter, SweepRemovesQuietBuckets) {
    for (int i = 0; i < 5; ++i) r.Allow(v4);
    EXPECT_FALSE(r.Allow(v4));
    now += 1000 * kMs;
    EXPECT_FALSE(r.cleanup()) << "exactly 1 s is not more than the lifetime";
    now += 1;
    EXPECT_TRUE(r.cleanup());
    EXPECT_EQ(r.Size(), 0u);
    EXPECT_TRUE(r.Allow(v4)) << "counts as the first message again";
    EXPECT_EQ(r.Size(), 1u);
}

TEST_F(KovexLimiter, ReinitStartsAfresh) {
    for (int i = 0; i < 5; ++i) r.Allow(v4);
    r.Init();
    EXPECT_EQ(r.Size(), 0u);
    EXPECT_TRUE(r.Allow(v4));
}

TEST_F(KovexLimiter, ConcurrentBurstFromManySources) {
    // Eight workers hammer the same and different sources; with a still clock every source
    // gets exactly the three messages its bucket still holds after the first one. (Two
    // concurrent first messages may each create a bucket, so the first is sent alone.)
    constexpr int kThreads = 8, kSources = 16, kTries = 200;
    std::atomic<int> allowed[kSources] = {};
    for (int s = 0; s < kSources; ++s) {
        std::vector<uint8_t> ip = {10, 0, 0, static_cast<uint8_t>(s)};
        ASSERT_TRUE(r.Allow(ip));
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kTries; ++i) {
                int s = (i + t) % kSources;
                std::vector<uint8_t> ip = {10, 0, 0, static_cast<uint8_t>(s)};
                if (r.Allow(ip)) allowed[s]++;
            }
        });
    }
    for (auto& t : ts) t.join();
    for (int s = 0; s < kSources; ++s) EXPECT_EQ(allowed[s].load(), 3) << s;
}

TEST(KovexRatelimiterRealClock, SweeperEmptiesTableByItself) {
    Ratelimiter r;
    r.Init();
    EXPECT_TRUE(r.Allow(v4));
    // The sweeper ticks every second and drops buckets quiet for more than a second.
    for (int i = 0; i < 40 && r.Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(r.Size(), 0u);
    EXPECT_TRUE(r.Allow(v4)) << "a new first bucket wakes the sweeper again";
    r.Close();
}

}  // namespace
}  // namespace kovex::ratelimiter
