/*
 * Does time arithmetic in signed 64-bit nanoseconds, where a result out of range is pinned to a
 * limit instead of wrapping.
 */
#include "kovex/device/clock.h"

#include <limits>

namespace kovex::device {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
}  // namespace

TimePoint SaturatingAdd(TimePoint a, std::chrono::nanoseconds d) {
    int64_t base = std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count();
    int64_t add = d.count();
    int64_t sum;
    // Overflow needs both operands on the same side of zero, so the sign of add alone tells which
    // end was passed.
    if (__builtin_add_overflow(base, add, &sum)) sum = add > 0 ? kMax : kMin;
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(sum)));
}

std::chrono::nanoseconds SaturatingSeconds(uint64_t n) {
    constexpr uint64_t perSecond = 1'000'000'000ULL;
    // The most that fits is 9223372036 whole seconds; one more saturates.
    if (n > static_cast<uint64_t>(kMax) / perSecond) return std::chrono::nanoseconds(kMax);
    return std::chrono::nanoseconds(static_cast<int64_t>(n * perSecond));
}

std::chrono::nanoseconds SaturatingMul(std::chrono::nanoseconds a, uint64_t k) {
    int64_t out;
    // k is compared first because a value above the signed range would turn negative in the cast.
    if (k > static_cast<uint64_t>(kMax) || __builtin_mul_overflow(a.count(), static_cast<int64_t>(k), &out)) {
        return std::chrono::nanoseconds(a.count() < 0 ? kMin : kMax);
    }
    return std::chrono::nanoseconds(out);
}

}  // namespace kovex::device
