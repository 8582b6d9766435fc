// Lists of 4 GiB and more: positions are 32-bit, so the load stops before the first
// line that starts past 4 GiB - 1 instead of filing it under a wrapped position.
// A sparse file keeps this cheap on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "keelway/common/common_utils.h"
#include "keelway/dns/dnsfilter/filter.h"
#include "log_capture.h"
#include "test_support.h"

namespace hc::dns::dnsfilter {
namespace {

constexpr uint64_t kFourGiB = uint64_t(1) << 32;

bool write_at(int fd, uint64_t offset, std::string_view bytes) {
    return ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
}

TEST(FilterLargeList, StopsBeforeTheFirstLineBeyondFourGiB) {
    testsupport::TempDir dir("dnsfilter-large");
    std::string path = (dir / "big.txt").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // A line end every MiB keeps each line of the holes short.
    // Only where holes stay holes: elsewhere the file would take 4 GiB of disk.
    ASSERT_TRUE(write_at(fd, kFourGiB, "\n"));
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (uint64_t(st.st_blocks) * 512 > (uint64_t(64) << 20)) {
        ::close(fd);
        GTEST_SKIP() << "the temporary directory does not keep sparse files";
    }
    ASSERT_TRUE(write_at(fd, 0, "a.test\n"));
    for (uint64_t off = 1 << 20; off < kFourGiB - (1 << 20); off += 1 << 20) {
        ASSERT_TRUE(write_at(fd, off, "\n"));
    }
    // "b.test" starts at 4 GiB - 8, "c.test" at 4 GiB - 1 (the last position there is),
    // "d.test" past it.
    ASSERT_TRUE(write_at(fd, kFourGiB - 9, "\nb.test\nc.test\nd.test\ne.test\n"));
    ::close(fd);

    Logger::set_default_level(LOG_LEVEL_INFO);
    test::LogCapture capture;
    Filter filter;
    LoadResult r = filter.load({7, path, false, 0}, 0);
    EXPECT_EQ(r.status, LS_MEM_LIMIT_REACHED);
    EXPECT_EQ(r.used, 3 * kNewDomainCost);
    const FilterTables& t = *filter.tables;
    auto position = [&t](std::string_view name) -> uint64_t {
        uint32_t b = t.unique_domains.find(djb2_hash(name));
        return b == HashTable<uint32_t>::kNone ? kFourGiB : t.unique_domains.value_at(b);
    };
    EXPECT_EQ(position("a.test"), 0U);
    EXPECT_EQ(position("b.test"), kFourGiB - 8);
    EXPECT_EQ(position("c.test"), kFourGiB - 1);
    EXPECT_EQ(position("d.test"), kFourGiB);  // absent
    EXPECT_EQ(position("e.test"), kFourGiB);
    size_t warnings = 0;
    for (const auto& [level, line] : capture.lines()) {
        if (level == LOG_LEVEL_WARN) {
            ++warnings;
            EXPECT_EQ(line,
                      "Filter load: [7::big.txt] load(): Filter 7::big.txt is longer than 4 GiB: rules from "
                      "offset 4294967302 on are not loaded");
        }
    }
    EXPECT_EQ(warnings, 1U);
    EXPECT_EQ(filter.id, 7);
}

}  // namespace
}  // namespace hc::dns::dnsfilter
