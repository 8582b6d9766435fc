// A test fixture owning a started DNS event loop; coroutines run on it to completion.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"

namespace hc::dns::test {

// `co_await sleep_for(loop, d)`: resumes the coroutine from a task scheduled on the loop.
class SleepFor {
public:
    SleepFor(EventLoop& loop, Micros delay) : loop_(loop), delay_(delay) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        loop_.schedule(delay_, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}

private:
    EventLoop& loop_;
    Micros delay_;
};

inline SleepFor sleep_for(EventLoop& loop, Micros delay) {
    return SleepFor{loop, delay};
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop_ = EventLoop::create();
        ASSERT_NE(loop_, nullptr);
        loop_->start();
    }
    void TearDown() override {
        if (loop_ != nullptr) {
            loop_->stop();
            loop_->join();
            loop_.reset();
        }
    }

    // Runs the task on the loop thread and waits for its value. A task that does not end
    // in time fails the test and ends the process: its frame still references the test.
    template <typename T>
    T run(coro::Task<T> task, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::future<T> future = coro::to_future(*loop_, std::move(task));
        wait_or_die(future, timeout);
        return future.get();
    }

    // Runs `f` on the loop thread and waits for its result.
    template <typename F>
    auto on_loop(F f) {
        using R = std::invoke_result_t<F>;
        std::future<R> future = loop_->async<R>(std::function<R()>(std::move(f)));
        wait_or_die(future, std::chrono::seconds(30));
        return future.get();
    }

    EventLoop& loop() { return *loop_; }

    EventLoopPtr loop_;

private:
    template <typename T>
    static void wait_or_die(std::future<T>& future, std::chrono::seconds timeout) {
        if (future.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "loop work did not finish in " << timeout.count() << " s";
            std::abort();
        }
    }
};

}  // namespace hc::dns::test
