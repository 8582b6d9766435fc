// Waiting on a loop thread's state from the test thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "net_test_support.h"

namespace hc::test {

// Polls condition on the loop thread, so it reads the loop's state safely, until it holds,
// letting the loop's timers run in between; false once about ten seconds have gone by.
inline bool wait_on_loop(LoopThread& loop, const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        bool done = false;
        loop.run([&] { done = condition(); });
        if (done) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace hc::test
