/*
 * Checks the order of use, eviction and expiry in the two LRU caches. The plain cache is tested
 * through its return values and a walk over its keys, the timed one by moving a manual clock
 * forward between calls, so no test sleeps. That clock is static and is not reset between tests,
 * so the times noted here count from a test's own first insertion.
 */
#include "keelway/common/lru_cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manual_clock.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

using FakeClock = test::ManualClock;

// Returning true keeps the walk going, so this collects all keys, the most recently used first.
std::vector<std::string> keys_mru_first(LruCache<std::string, int>& cache) {
    std::vector<std::string> keys;
    cache.for_each([&keys](const std::string& k, int) {
        keys.push_back(k);
        return true;
    });
    return keys;
}

TEST(LruCache, EvictsLeastRecentlyUsed) {
    LruCache<std::string, int> cache(2);
    EXPECT_TRUE(cache.put("a", 1));
    EXPECT_TRUE(cache.put("b", 2));
    // Reading "a" makes "b" the oldest entry, so the insertion of "c" into the full cache evicts
    // "b".
    ASSERT_NE(cache.get("a"), nullptr);
    EXPECT_TRUE(cache.put("c", 3));
    EXPECT_EQ(cache.get("b"), nullptr);
    // False means that the key was already present; the value is still replaced, as the 10 read
    // below shows.
    EXPECT_FALSE(cache.put("a", 10));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get("a")->second, 10);
    EXPECT_NE(cache.get("c"), nullptr);
    cache.erase("missing");
    EXPECT_EQ(cache.size(), 2u);
    cache.erase("a");
    EXPECT_EQ(keys_mru_first(cache), (std::vector<std::string>{"c"}));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

TEST(LruCache, SetCapacityAndForEach) {
    LruCache<std::string, int> cache(3);
    cache.put("a", 1);
    cache.put("b", 2);
    cache.put("c", 3);
    EXPECT_EQ(keys_mru_first(cache), (std::vector<std::string>{"c", "b", "a"}));
    std::vector<std::string> first_only;
    cache.for_each([&first_only](const std::string& k, int) {
        first_only.push_back(k);
        // Returning false stops the walk after the first key.
        return false;
    });
    EXPECT_EQ(first_only, (std::vector<std::string>{"c"}));
    cache.set_capacity(10);
    EXPECT_EQ(cache.size(), 3u);
    // Shrinking evicts from the old end at once: of c, b, a only "c" remains.
    cache.set_capacity(1);
    EXPECT_EQ(keys_mru_first(cache), (std::vector<std::string>{"c"}));
}

TEST(LruCache, CapacityZeroStoresNothing) {
    LruCache<std::string, int> cache(0);
    EXPECT_FALSE(cache.put("a", 1));
    EXPECT_EQ(cache.get("a"), nullptr);
    LruTimeoutCache<std::string, int, FakeClock> timed(0, 1s);
    EXPECT_FALSE(timed.put("a", 1));
    EXPECT_EQ(timed.get("a"), nullptr);
}

struct CountingCache : LruCache<int, int> {
    using LruCache::LruCache;
    void on_evict(const int& key) override { evicted.push_back(key); }
    std::vector<int> evicted;
};

TEST(LruCache, EvictionHook) {
    CountingCache cache(1);
    cache.put(1, 1);
    cache.put(2, 2);
    cache.erase(2);
    // Inserting 2 pushes out 1 and calls the hook; the explicit erase of 2 does not.
    EXPECT_EQ(cache.evicted, (std::vector<int>{1}));
}

TEST(LruTimeoutCache, GetExtendsLife) {
    LruTimeoutCache<std::string, int, FakeClock> cache(10, 1s);
    cache.put("k", 1);
    FakeClock::advance(900ms);
    ASSERT_NE(cache.get("k"), nullptr);  // deadline now t + 1.9 s
    FakeClock::advance(600ms);           // t + 1.5 s
    ASSERT_NE(cache.get("k"), nullptr);  // deadline now t + 2.5 s
    FakeClock::advance(1500ms);          // t + 3 s
    EXPECT_EQ(cache.get("k"), nullptr);
    // The failed lookup has also removed the expired entry.
    EXPECT_EQ(cache.size(), 0u);
}

TEST(LruTimeoutCache, DeadlineEqualToNowIsNotExpired) {
    LruTimeoutCache<std::string, int, FakeClock> cache(10, 1s);
    cache.put("k", 1);
    FakeClock::advance(1s);
    EXPECT_NE(cache.get("k"), nullptr);
}

TEST(LruTimeoutCache, KeepLonger) {
    LruTimeoutCache<std::string, int, FakeClock> cache(10, 1s);
    cache.put("long", 1, 600s, false);
    // With the last argument true, a shorter life doesn't replace a longer one, so "long" keeps
    // its 600 s. With false, "short" drops to 60 s and is gone at 61 s.
    cache.put("long", 1, 60s, true);
    cache.put("short", 1, 600s, false);
    cache.put("short", 1, 60s, false);
    FakeClock::advance(61s);
    EXPECT_NE(cache.get("long"), nullptr);
    EXPECT_EQ(cache.get("short"), nullptr);
}

TEST(LruTimeoutCache, EvictionTakesDeadlineAlong) {
    LruTimeoutCache<std::string, int, FakeClock> cache(2, 10s);
    cache.put("old", 1, 1s, false);
    cache.put("a", 2);
    cache.put("b", 3);  // evicts "old" with its record
    EXPECT_EQ(cache.get("old"), nullptr);
    // Now "old" would be past its 1 s deadline, while "a" and "b" have 8 s left.
    FakeClock::advance(2s);
    cache.remove_expired();  // the evicted record is gone: nothing newer is touched
    EXPECT_NE(cache.get("a"), nullptr);
    EXPECT_NE(cache.get("b"), nullptr);
}

TEST(LruTimeoutCache, ExpiredEntriesCountUntilSwept) {
    LruTimeoutCache<std::string, int, FakeClock> cache(2, 1s);
    cache.put("a", 1);
    cache.put("b", 2);
    FakeClock::advance(2s);
    EXPECT_EQ(cache.size(), 2u);
    cache.put("c", 3);  // the sweep removes a and b first: nothing evicted by capacity
    EXPECT_EQ(cache.size(), 1u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.get("c"), nullptr);
}

TEST(LruTimeoutCache, WithoutExpiry) {
    // The last argument turns expiry off, so the entry survives ten times its nominal life.
    LruTimeoutCache<std::string, int, FakeClock> cache(2, 1s, false);
    cache.put("a", 1);
    FakeClock::advance(10s);
    EXPECT_NE(cache.get("a"), nullptr);
}

TEST(WithMtx, GuardsValue) {
    WithMtx<LruTimeoutCache<std::string, int>> cache(300, 300s);
    // The wrapper exposes mutex and value side by side, so the caller has to take the lock before
    // touching the value.
    std::scoped_lock lock(cache.mtx);
    cache.value.put("k", 1);
    EXPECT_EQ(cache.value.get("k")->second, 1);
}

}  // namespace
}  // namespace hc
