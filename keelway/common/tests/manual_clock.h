// A clock for the code that takes its clock as a template argument: it stands wherever
// the test puts it.
#pragma once

#include <chrono>

namespace hc::test {

struct ManualClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ManualClock>;
    [[maybe_unused]] static constexpr bool is_steady = true;
    static inline time_point current{};
    static time_point now() { return current; }
    static void advance(duration d) { current += d; }
};

}  // namespace hc::test
