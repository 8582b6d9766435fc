#include "run_context.h"

#include <memory>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vc {

void Cancellation::cancel() {
    // A second caller waits until the first has run every callback, so that
    // whoever returns from cancel() knows no callback is still running (the
    // end of a run relies on it before the loop goes away).
    std::lock_guard running(runMu_);
    std::map<Token, std::function<void()>> fns;
    {
        std::lock_guard lock(mu_);
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        fns.swap(callbacks_);
    }
    for (auto& [token, fn] : fns) fn();
}

Cancellation::Token Cancellation::subscribe(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (!cancelled_.load(std::memory_order_acquire)) {
            Token t = next_++;
            callbacks_.emplace(t, std::move(fn));
            return t;
        }
    }
    fn();
    return 0;
}

void Cancellation::unsubscribe(Token token) {
    if (token == 0) return;
    {
        std::lock_guard lock(mu_);
        if (callbacks_.erase(token) != 0) return;
    }
    // The callback was taken by a cancel() that may still be running or
    // destroying it; what it holds (strands, timers of a loop the caller is
    // about to end) must be gone before the caller goes on.
    if (cancelled()) {
        std::lock_guard wait(runMu_);
    }
}

namespace {

// A timer whose wait and cancel may come from different threads: both take
// the same lock, so the timer object is never used concurrently.
struct GuardedTimer {
    explicit GuardedTimer(asio::io_context& io) : timer(io) {}
    std::mutex mu;
    bool cancelled = false;
    asio::steady_timer timer;
};

}  // namespace

asio::awaitable<bool> waitFor(RunContext& ctx, std::chrono::steady_clock::duration d) {
    if (ctx.cancel.cancelled()) co_return false;
    auto gt = std::make_shared<GuardedTimer>(ctx.io);
    auto token = ctx.cancel.subscribe([gt] {
        std::lock_guard lock(gt->mu);
        gt->cancelled = true;
        gt->timer.cancel();
    });
    constexpr auto tok = asio::experimental::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(tok), void(std::error_code)>(
        // Only trivially destructible captures: g++ 12 may destroy the
        // temporaries of a co_await expression twice. The frame keeps gt alive.
        [t = gt.get(), d](auto handler) {
            std::lock_guard lock(t->mu);
            t->timer.expires_after(t->cancelled ? std::chrono::steady_clock::duration::zero() : d);
            t->timer.async_wait(std::move(handler));
        },
        tok);
    // The wait can complete, and this coroutine resume on another thread, while the initiating
    // thread still unlocks gt->mu: taking the lock once waits for that, so the timer (and its
    // mutex) is never destroyed under the other thread.
    { std::lock_guard lock(gt->mu); }
    ctx.cancel.unsubscribe(token);
    co_return !ctx.cancel.cancelled();
}

asio::awaitable<void> waitCancelled(RunContext& ctx) {
    // Written without a co_await inside the loop condition, which g++ 12
    // miscompiles when temporaries are involved.
    const std::chrono::steady_clock::duration day = std::chrono::hours(24);
    for (;;) {
        bool more = co_await waitFor(ctx, day);
        if (!more) break;
    }
}

}  // namespace vc
