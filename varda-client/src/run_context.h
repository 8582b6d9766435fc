// One run's event loop and its single cancellation.
//
// Every task of a run (supervisors, monitor, accept loops, sessions) runs as
// a coroutine on one io_context served by a small thread pool. One
// cancellation, fired by SIGINT/SIGTERM or the end of standard input in the
// macOS application modes, stops all of them: waits subscribe to it and are
// cut short, listeners are closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace vc {

class Cancellation {
public:
    using Token = uint64_t;

    // Fires once: runs every subscribed callback (outside the lock). Later
    // calls do nothing.
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Runs fn on cancellation (at once when already cancelled; then 0 is
    // returned). fn must be quick and must not call unsubscribe.
    Token subscribe(std::function<void()> fn);
    // After it returns, the callback of token is neither running nor held:
    // when a cancel() has already taken it, this waits for that cancel() to
    // finish.
    void unsubscribe(Token token);

private:
    std::atomic<bool> cancelled_{false};
    std::recursive_mutex runMu_;
    std::mutex mu_;
    Token next_ = 1;
    std::map<Token, std::function<void()>> callbacks_;
};

struct RunContext {
    asio::io_context& io;
    Cancellation& cancel;
};

// Waits for `d` on a timer; returns false when the run was cancelled first
// (or already was).
asio::awaitable<bool> waitFor(RunContext& ctx, std::chrono::steady_clock::duration d);

// Waits until the run is cancelled.
asio::awaitable<void> waitCancelled(RunContext& ctx);

}  // namespace vc
