#include "run_context.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace vc {
namespace {

using namespace std::chrono_literals;

// What a callback holds is destroyed only after the callback ran; its
// destructor is slow so that the race is wide.
struct SlowToDestroy {
    SlowToDestroy(std::atomic<bool>& r, std::atomic<bool>& d) : ran(r), destroyed(d) {}
    SlowToDestroy(const SlowToDestroy&) = delete;
    SlowToDestroy& operator=(const SlowToDestroy&) = delete;
    std::atomic<bool>& ran;
    std::atomic<bool>& destroyed;
    ~SlowToDestroy() {
        std::this_thread::sleep_for(100ms);
        destroyed = true;
    }
};

TEST(Cancellation, UnsubscribeWaitsForACancelThatTookTheCallback) {
    // A subscriber that sees its callback run and then unsubscribes goes on
    // to end the loop its callback referred to: by then nothing of the
    // callback may be left in the cancelling thread.
    Cancellation cancel;
    std::atomic<bool> ran{false};
    std::atomic<bool> destroyed{false};
    auto held = std::make_shared<SlowToDestroy>(ran, destroyed);
    Cancellation::Token token = cancel.subscribe([held] { held->ran = true; });
    held.reset();
    std::thread t([&] { cancel.cancel(); });
    while (!ran) std::this_thread::sleep_for(1ms);
    cancel.unsubscribe(token);
    EXPECT_TRUE(destroyed);
    t.join();
}

TEST(Cancellation, SubscribeAfterCancelRunsAtOnceAndUnsubscribeOfItsTokenReturns) {
    Cancellation cancel;
    cancel.cancel();
    bool ran = false;
    Cancellation::Token token = cancel.subscribe([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(token, 0u);
    cancel.unsubscribe(token);
}

TEST(Cancellation, UnsubscribedCallbackNeverRuns) {
    Cancellation cancel;
    bool ran = false;
    Cancellation::Token token = cancel.subscribe([&] { ran = true; });
    cancel.unsubscribe(token);
    cancel.cancel();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(cancel.cancelled());
}

}  // namespace
}  // namespace vc
