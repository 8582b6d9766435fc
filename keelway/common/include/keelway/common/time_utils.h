// Time points in microseconds since the epoch: broken-down times, formatting
// with a microsecond conversion, and parsing from a string view in place.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

namespace hc {

using TimePointUs = int64_t;

// An input stream that reads the caller's bytes in place.
class StringViewStream : public std::istream {
public:
    class StringViewBuf : public std::streambuf {
    public:
        explicit StringViewBuf(std::string_view view);

    protected:
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    };

    explicit StringViewStream(std::string_view view) : std::istream(nullptr), buf_(view) { rdbuf(&buf_); }

private:
    StringViewBuf buf_;
};

namespace utils {

std::tm gmtime(TimePointUs time);
std::tm localtime(TimePointUs time);
TimePointUs timegm(const std::tm& tm);
std::string format_gmtime(TimePointUs time, const char* pattern);
std::string format_gmtime(const std::tm& tm, const char* pattern);
std::string format_localtime(TimePointUs time, const char* pattern);
std::string format_localtime(const std::tm& tm, const char* pattern);
// (characters consumed or npos, broken-down time or all zero)
std::pair<size_t, std::tm> parse_time(std::string_view text, const char* pattern);
int parse_utc_zone(std::string_view text);
timeval to_timeval(TimePointUs time);
// A clock as of the last kernel tick (CLOCK_REALTIME_COARSE or CLOCK_MONOTONIC_COARSE), in
// microseconds. It is read from memory, for the bookkeeping done with every write or
// relayed chunk, where a precise read (and the event loop's lock around it, since the loop
// caches no time) shows in profiles.
int64_t coarse_clock_us(clockid_t clock);
// How far a coarse clock may lag the precise one: a tick.
int64_t coarse_clock_lag_us();
long get_timezone_offset();

}  // namespace utils
}  // namespace hc
