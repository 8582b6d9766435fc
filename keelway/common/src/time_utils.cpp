/*
 * Converts between microsecond counts since the epoch, broken-down tm values and text, and reads
 * system clocks. Formatting splits a count into whole seconds, which become a tm, and a
 * microsecond remainder; both meet in format_tm, which rewrites the pattern before the standard
 * time facet sees it. Parsing runs the standard facet over a stream that reads the caller's bytes
 * in place, and reports how far it got so that the caller can go on from there.
 */
#include "keelway/common/time_utils.h"

#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

#include <fmt/format.h>

#include "keelway/common/text_utils.h"

namespace hc {

// The bytes are not copied, so they must outlive the stream. The const_cast is there because setg
// takes char*.
StringViewStream::StringViewBuf::StringViewBuf(std::string_view view) {
    char* begin = const_cast<char*>(view.data());
    setg(begin, begin, begin + view.size());
}

// tellg ends up here with offset 0 from the current position: after 4 of 10 bytes it yields 4. The
// end itself is a valid target; anything outside the view returns -1 and leaves the position
// alone.
StringViewStream::StringViewBuf::pos_type StringViewStream::StringViewBuf::seekoff(off_type off,
                                                                                   std::ios_base::seekdir dir,
                                                                                   std::ios_base::openmode) {
    off_type base;
    if (dir == std::ios_base::beg) {
        base = 0;
    } else if (dir == std::ios_base::cur) {
        base = gptr() - eback();
    } else if (dir == std::ios_base::end) {
        base = egptr() - eback();
    } else {
        return pos_type(off_type(-1));
    }
    off_type target = base + off;
    if (target < 0 || target > egptr() - eback()) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

StringViewStream::StringViewBuf::pos_type StringViewStream::StringViewBuf::seekpos(pos_type pos,
                                                                                   std::ios_base::openmode) {
    off_type target = off_type(pos);
    if (target < 0 || target > egptr() - eback()) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return pos;
}

namespace utils {

namespace {

std::time_t whole_seconds(TimePointUs time) {
    return std::time_t(time / 1'000'000);
}

// Handles %f, which here means six-digit microseconds, and in UTC mode fixes the zone text,
// because a caller's tm need not carry a matching zone. An empty or null pattern gives an empty
// string.
std::string format_tm(const std::tm& tm, long fraction, const char* pattern, bool utc) {
    if (pattern == nullptr || *pattern == '\0') {
        return {};
    }
    std::string rewritten;
    std::string fraction_text;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            rewritten.push_back(*p);
            continue;
        }
        char next = p[1];
        // Stops here on a lone trailing percent sign; stepping on would carry p past the
        // terminator.
        if (next == '\0') {
            rewritten.push_back('%');
            break;
        }
        ++p;
        if (next == 'f') {
            if (fraction_text.empty()) {
                // Zero-padded to keep its place value: 1500 becomes 001500.
                fraction_text = fmt::format("{:06}", fraction);
            }
            rewritten.append(fraction_text);
        } else if (utc && next == 'z') {
            rewritten.append("+0000");
        } else if (utc && next == 'Z') {
            rewritten.append("GMT");
        } else {
            // Both characters are consumed together, so %%f stays an escaped percent followed by a
            // plain f.
            rewritten.push_back('%');
            rewritten.push_back(next);
        }
    }
    std::ostringstream out;
    out.imbue(std::locale());
    const auto& facet = std::use_facet<std::time_put<char>>(out.getloc());
    facet.put(std::ostreambuf_iterator<char>(out), out, ' ', &tm, rewritten.data(),
              rewritten.data() + rewritten.size());
    return out.str();
}

}  // namespace

std::tm gmtime(TimePointUs time) {
    std::tm tm;
    std::memset(&tm, 0, sizeof(tm));
    std::time_t seconds = whole_seconds(time);
    gmtime_r(&seconds, &tm);
    return tm;
}

std::tm localtime(TimePointUs time) {
    std::tm tm;
    std::memset(&tm, 0, sizeof(tm));
    std::time_t seconds = whole_seconds(time);
    localtime_r(&seconds, &tm);
    return tm;
}

TimePointUs timegm(const std::tm& tm) {
    // The C function may normalise its argument, so it gets a copy.
    std::tm copy = tm;
    return TimePointUs(::timegm(&copy)) * 1'000'000;
}

std::string format_gmtime(TimePointUs time, const char* pattern) {
    return format_tm(gmtime(time), long(time % 1'000'000), pattern, true);
}

std::string format_gmtime(const std::tm& tm, const char* pattern) {
    return format_tm(tm, 0, pattern, true);
}

std::string format_localtime(TimePointUs time, const char* pattern) {
    return format_tm(localtime(time), long(time % 1'000'000), pattern, false);
}

std::string format_localtime(const std::tm& tm, const char* pattern) {
    return format_tm(tm, 0, pattern, false);
}

// Returns the offset just after the parsed part, or npos with a zeroed tm on failure. With %Y,
// "2024 rest" gives 4.
std::pair<size_t, std::tm> parse_time(std::string_view text, const char* pattern) {
    std::tm tm;
    std::memset(&tm, 0, sizeof(tm));
    StringViewStream stream(text);
    stream.imbue(std::locale::classic());
    stream >> std::get_time(&tm, pattern);
    if (stream.fail() || stream.bad()) {
        std::memset(&tm, 0, sizeof(tm));
        return {std::string_view::npos, tm};
    }
    auto pos = stream.tellg();
    // Parsing up to the very end sets eofbit, which makes tellg return -1, so this means the whole
    // text was used.
    if (pos < 0) {
        return {text.size(), tm};
    }
    return {size_t(pos), tm};
}

// Returns the offset in text just past a zero-offset zone, or -1. " GMT;" gives 1 + 3 = 4.
int parse_utc_zone(std::string_view text) {
    std::string_view trimmed = trim(text);
    if (trimmed.empty()) {
        return -1;
    }
    size_t leading = size_t(trimmed.data() - text.data());
    size_t length;
    if (trimmed.size() > 2 && (trimmed.starts_with("GMT") || trimmed.starts_with("UTC"))) {
        length = 3;
    } else if (trimmed.size() >= 5 && (trimmed[0] == '+' || trimmed[0] == '-') && trimmed.substr(1, 4) == "0000") {
        length = 5;
    } else {
        return -1;
    }
    // A letter or digit right after the zone means a longer token, such as GMT1 or +00000.
    if (trimmed.size() > length) {
        char c = trimmed[length];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            return -1;
        }
    }
    return int(leading + length);
}

timeval to_timeval(TimePointUs time) {
    timeval tv{};
    tv.tv_sec = time_t(time / 1'000'000);
    tv.tv_usec = suseconds_t(int32_t(time % 1'000'000));
    return tv;
}

int64_t coarse_clock_us(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Length of one coarse clock tick, rounded up to a microsecond and queried once; 10 ms if the
// query fails.
int64_t coarse_clock_lag_us() {
    static const int64_t lag = [] {
        timespec resolution{};
        return clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0
                   ? int64_t(resolution.tv_sec) * 1'000'000 + (resolution.tv_nsec + 999) / 1000
                   : int64_t(10'000);
    }();
    return lag;
}

long get_timezone_offset() {
    // Sets the global read below, in seconds west of UTC: three hours east gives -10800.
    tzset();
    return timezone;
}

}  // namespace utils
}  // namespace hc
