/*
 * Checks the time helpers against fixed instants given in microseconds since the epoch. Most tests
 * are plain tables or single conversions that leave nothing behind. The local time test changes TZ
 * for the whole process, so it puts the old value back before it ends.
 */
#include "keelway/common/time_utils.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace hc::utils {
namespace {

TEST(TimeUtils, FormatGmtime) {
    struct Case {
        TimePointUs time;
        const char* pattern;
        std::string expected;
    };
    // The %%f row guards against taking the f after an escaped percent sign for the fraction, and
    // 42 must be padded to 000042.
    const Case cases[] = {
        {1'500'000, "%Y-%m-%d %H:%M:%S.%f %z %Z", "1970-01-01 00:00:01.500000 +0000 GMT"},
        {1'500'000, "%%f", "%f"},
        {42, "%f|%f", "000042|000042"},
        {0, "", ""},
        {1'700'000'000'000'000, "%Y-%m-%d %H:%M:%S GMT", "2023-11-14 22:13:20 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_gmtime(c.time, c.pattern), c.expected) << c.pattern;
    }
    std::tm tm = gmtime(1'700'000'000'123'456);
    // A std::tm holds whole seconds, so the 123456 microseconds of the instant are gone and %f
    // prints zeros.
    EXPECT_EQ(format_gmtime(tm, "%S.%f"), "20.000000");
}

TEST(TimeUtils, BrokenDownTimes) {
    std::tm tm = gmtime(86'400'000'000 + 3'600'000'000 + 999'999);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 1);
    EXPECT_EQ(timegm(tm), 86'400'000'000 + 3'600'000'000);
    timeval tv = to_timeval(5'000'123);
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(tv.tv_usec, 123);
}

TEST(TimeUtils, LocalTimeFollowsZone) {
    const char* old = std::getenv("TZ");
    std::string saved = old != nullptr ? old : "";
    // POSIX zone strings count westwards: UTC+3 lies three hours behind UTC, so the epoch shows as
    // 21:00 and the offset is +10800.
    setenv("TZ", "UTC+3", 1);
    tzset();
    EXPECT_EQ(get_timezone_offset(), 3 * 3600);
    EXPECT_EQ(localtime(0).tm_hour, 21);
    EXPECT_EQ(format_localtime(0, "%H:%M"), "21:00");
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(TimeUtils, ParseUtcZone) {
    struct Case {
        std::string_view text;
        int expected;
    };
    // The expected number is how many characters were consumed, blanks included, so " GMT" gives
    // 4.
    const Case cases[] = {
        {" GMT", 4},   {"UTC+1", 3}, {"+0000", 5}, {"-0000 ", 5}, {"GMTX", -1},
        {"+0100", -1}, {"Z", -1},    {"", -1},     {"UTC", 3},    {"+00001", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_utc_zone(c.text), c.expected) << c.text;
    }
}

TEST(TimeUtils, ParseTime) {
    auto [n1, tm1] = parse_time("2024-01-02 rest", "%Y-%m-%d");
    EXPECT_EQ(n1, 10u);
    EXPECT_EQ(tm1.tm_year, 124);
    EXPECT_EQ(tm1.tm_mon, 0);
    EXPECT_EQ(tm1.tm_mday, 2);
    auto [n2, tm2] = parse_time("2024-01-02", "%Y-%m-%d");
    EXPECT_EQ(n2, 10u);
    auto [n3, tm3] = parse_time("2024-xx-02", "%Y-%m-%d");
    EXPECT_EQ(n3, std::string_view::npos);
    EXPECT_EQ(tm3.tm_year, 0);
    EXPECT_EQ(tm3.tm_mday, 0);
}

TEST(TimeUtils, StringViewStreamSeeks) {
    std::string_view text = "abcdef";
    StringViewStream stream(text);
    EXPECT_EQ(stream.seekg(2).tellg(), 2);
    char c;
    stream.get(c);
    EXPECT_EQ(c, 'c');
    // The end is 6, so -1 lands on 5.
    EXPECT_EQ(stream.seekg(-1, std::ios_base::end).tellg(), 5);
    stream.seekg(1, std::ios_base::end);
    EXPECT_TRUE(stream.fail());
    stream.clear();
    EXPECT_EQ(stream.seekg(6).tellg(), 6);
}

}  // namespace
}  // namespace hc::utils
