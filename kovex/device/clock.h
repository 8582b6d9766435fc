// The clock the device's time rules read; tests put in one they control.
#pragma once

#include <chrono>
#include <functional>

namespace kovex::device {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using NowFunc = std::function<TimePoint()>;

inline TimePoint SystemNow() {
    return Clock::now();
}

// a + d, saturating at the ends of the representable range instead of overflowing.
TimePoint SaturatingAdd(TimePoint a, std::chrono::nanoseconds d);
// n seconds as nanoseconds, saturating at the 64-bit limit.
std::chrono::nanoseconds SaturatingSeconds(uint64_t n);
// a * k, saturating.
std::chrono::nanoseconds SaturatingMul(std::chrono::nanoseconds a, uint64_t k);

}  // namespace kovex::device
