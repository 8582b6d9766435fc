// The open-addressing tables: probe order, deleted buckets, rebuild sizes, the final
// shrink and allocation failures.
#include <gtest/gtest.h>

#include <set>

#include "keelway/common/common_utils.h"
#include "keelway/dns/dnsfilter/filter.h"
#include "keelway/dns/dnsfilter/filter_tables.h"
#include "log_capture.h"

namespace hc::dns::dnsfilter {
namespace {

using Table = HashTable<uint32_t>;

TEST(HashTable, ProbeReachesEveryBucketBeforeComingBack) {
    for (uint32_t n = 4; n <= (1U << 16); n <<= 1) {
        for (uint32_t first : {0U, 1U, n / 2, n - 1}) {
            // the first n probes are n different buckets, and the walk comes back to its start
            std::set<uint32_t> seen{first};
            uint32_t i = first;
            uint32_t step = 0;
            for (; step + 1 < n;) {
                i = Table::next_bucket(i, ++step, n - 1);
                seen.insert(i);
            }
            EXPECT_EQ(seen.size(), n) << n;
            while (i != first && step < 4 * n) {
                i = Table::next_bucket(i, ++step, n - 1);
            }
            EXPECT_EQ(i, first) << n;
        }
    }
}

TEST(HashTable, SizesAndLimit) {
    Table t;
    EXPECT_EQ(t.bucket_count(), 0U);
    EXPECT_EQ(t.find(5), Table::kNone);
    uint32_t bucket = 0;
    ASSERT_EQ(t.insert(5, bucket), Table::INSERT_NEW);
    EXPECT_EQ(t.bucket_count(), 4U);
    EXPECT_EQ(t.limit(), 3U);  // floor(0.77 * 4 + 0.5)
    EXPECT_EQ(t.insert(5, bucket), Table::INSERT_PRESENT);
    EXPECT_EQ(t.size(), 1U);
    EXPECT_EQ(Table::limit_for(8), 6U);
    EXPECT_EQ(Table::limit_for(16), 12U);
    EXPECT_EQ(Table::limit_for(1024), 788U);
}

TEST(HashTable, DeletedBucketIsReused) {
    Table t;
    ASSERT_TRUE(t.rebuild(4));
    uint32_t b0 = 0;
    uint32_t b1 = 0;
    ASSERT_EQ(t.insert(0, b0), Table::INSERT_NEW);  // bucket 0
    ASSERT_EQ(t.insert(4, b1), Table::INSERT_NEW);  // collides: bucket 1
    EXPECT_EQ(b0, 0U);
    EXPECT_EQ(b1, 1U);
    t.erase(b0);
    EXPECT_EQ(t.size(), 1U);
    EXPECT_EQ(t.occupied(), 2U);
    EXPECT_EQ(t.find(0), Table::kNone);
    EXPECT_EQ(t.find(4), 1U);  // found past the deleted bucket
    uint32_t b2 = 0;
    ASSERT_EQ(t.insert(8, b2), Table::INSERT_NEW);
    EXPECT_EQ(b2, 0U);  // the deleted bucket passed on the way
    EXPECT_EQ(t.size(), 2U);
    EXPECT_EQ(t.occupied(), 2U);
}

TEST(HashTable, RebuildKeepsTheCountWhenMostlyDeletedAndDoublesOtherwise) {
    // n > 2 * size: the same count, deleted marks cleared
    Table sparse;
    ASSERT_TRUE(sparse.rebuild(8));
    uint32_t buckets[6];
    for (uint32_t k = 0; k < 6; ++k) {
        ASSERT_EQ(sparse.insert(k * 8, buckets[k]), Table::INSERT_NEW);
    }
    for (uint32_t k = 0; k < 4; ++k) {
        sparse.erase(buckets[k]);
    }
    EXPECT_EQ(sparse.occupied(), 6U);
    uint32_t b = 0;
    ASSERT_EQ(sparse.insert(99, b), Table::INSERT_NEW);
    EXPECT_EQ(sparse.bucket_count(), 8U);
    EXPECT_EQ(sparse.occupied(), 3U);
    EXPECT_NE(sparse.find(32), Table::kNone);
    EXPECT_NE(sparse.find(40), Table::kNone);
    EXPECT_EQ(sparse.find(0), Table::kNone);

    // otherwise the next power of two
    Table full;
    ASSERT_TRUE(full.rebuild(8));
    for (uint32_t k = 0; k < 6; ++k) {
        ASSERT_EQ(full.insert(k, b), Table::INSERT_NEW);
        full.value_at(b) = k + 100;
    }
    ASSERT_EQ(full.insert(6, b), Table::INSERT_NEW);
    EXPECT_EQ(full.bucket_count(), 16U);
    for (uint32_t k = 0; k < 6; ++k) {
        uint32_t at = full.find(k);
        ASSERT_NE(at, Table::kNone);
        EXPECT_EQ(full.value_at(at), k + 100);
    }
}

TEST(HashTable, FinalShrink) {
    Table t;
    ASSERT_TRUE(t.rebuild(64));
    uint32_t b = 0;
    for (uint32_t k = 0; k < 10; ++k) {
        t.insert(k * 7919, b);
    }
    ASSERT_TRUE(t.rebuild(t.size()));
    EXPECT_EQ(t.bucket_count(), 16U);
    for (uint32_t k = 0; k < 10; ++k) {
        EXPECT_NE(t.find(k * 7919), Table::kNone);
    }
    // 100 keys: 128 buckets would hold only 99, so nothing changes
    Table big;
    ASSERT_TRUE(big.rebuild(512));
    for (uint32_t k = 0; k < 100; ++k) {
        big.insert(k, b);
    }
    ASSERT_TRUE(big.rebuild(big.size()));
    EXPECT_EQ(big.bucket_count(), 512U);
    EXPECT_EQ(big.heap_bytes(), 512U / 16 * 4 + 512U * 8);
}

// Fails the allocation whose number (counted from 1) is `g_fail_at`.
int g_allocations = 0;
int g_fail_at = 0;
bool fail_numbered(size_t /*bytes*/) {
    return ++g_allocations == g_fail_at;
}

class AllocationFailure : public ::testing::Test {
protected:
    void arm(int n) {
        g_allocations = 0;
        g_fail_at = n;
        set_allocation_failure_hook(&fail_numbered);
    }
    void TearDown() override { set_allocation_failure_hook(nullptr); }
};

TEST_F(AllocationFailure, FailedRebuildLeavesTheTableAsItWas) {
    Table t;
    ASSERT_TRUE(t.rebuild(4));
    uint32_t b = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        ASSERT_EQ(t.insert(k, b), Table::INSERT_NEW);
    }
    arm(1);
    EXPECT_EQ(t.insert(3, b), Table::INSERT_FAILED);
    EXPECT_EQ(t.bucket_count(), 4U);
    EXPECT_EQ(t.size(), 3U);
    EXPECT_EQ(t.insert(3, b), Table::INSERT_NEW);  // the next try gets its memory
    EXPECT_EQ(t.bucket_count(), 8U);
}

TEST_F(AllocationFailure, LoadLeavesOneNameOutAndGoesOn) {
    LogLevel before = Logger::get_default_level();
    Logger::set_default_level(LOG_LEVEL_INFO);
    test::LogCapture capture;
    // Four names pre-size the domain table to 4 buckets (limit 3); the fourth name's
    // insertion needs a rebuild, whose first allocation is the tenth of the load
    // (after three each for pre-sizing the domain, shortcut and badfilter tables).
    arm(10);
    Filter filter;
    LoadResult r = filter.load({1, "a.test\nb.test\nc.test\nd.test\n10.0.0.0/8\n", true, 0}, 0);
    Logger::set_default_level(before);
    EXPECT_EQ(r.status, LS_OK);
    EXPECT_EQ(r.used, 3 * kNewDomainCost + 4 + kCidrCost);
    EXPECT_EQ(filter.tables->unique_domains.size(), 3U);
    EXPECT_EQ(filter.tables->unique_domains.find(djb2_hash("d.test")), Table::kNone);
    EXPECT_EQ(filter.tables->cidrs.size(), 1U);
    size_t errors = 0;
    for (const auto& [level, line] : capture.lines()) {
        if (level == LOG_LEVEL_ERROR) {
            ++errors;
            EXPECT_EQ(line, "Filter put_hash_into_tables: [1::::in_memory] put_hash_into_tables(): Out of memory");
        }
    }
    EXPECT_EQ(errors, 1U);
}

TEST_F(AllocationFailure, PositionListGrowthFailureKeepsTheList) {
    PositionList* list = PositionList::create(1);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(PositionList::append(list, 7));
    arm(1);
    EXPECT_FALSE(PositionList::append(list, 8));
    EXPECT_EQ(list->to_vector(), std::vector<uint32_t>{7});
    EXPECT_TRUE(PositionList::append(list, 9));
    EXPECT_EQ(list->to_vector(), (std::vector<uint32_t>{7, 9}));
    PositionList::destroy(list);
}

}  // namespace
}  // namespace hc::dns::dnsfilter
