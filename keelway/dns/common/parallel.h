// Combinators of coroutine tasks. Both start every task at once and share one state
// (pending count, results, the waiting coroutine) under a mutex; the state outlives the
// waiter, so results that arrive after it went are dropped safely.
#pragma once

#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "keelway/dns/common/coro.h"

namespace hc::parallel {

namespace detail {

template <typename Value>
struct SharedState {
    std::mutex mutex;
    size_t pending = 0;
    bool done = false;
    Value value{};
    std::coroutine_handle<> waiter;
};

// Awaits the shared state until its `done` is set; yields the value.
template <typename Value>
class StateAwaitable {
public:
    explicit StateAwaitable(std::shared_ptr<SharedState<Value>> state) : state_(std::move(state)) {}

    bool await_ready() const {
        std::scoped_lock lock(state_->mutex);
        return state_->done;
    }
    bool await_suspend(std::coroutine_handle<> h) {
        // A local owner: once the lock is released the waiter may run (and free this
        // awaitable) on another thread.
        std::shared_ptr<SharedState<Value>> state = state_;
        std::scoped_lock lock(state->mutex);
        if (state->done) {
            return false;
        }
        state->waiter = h;
        return true;
    }
    Value await_resume() {
        std::scoped_lock lock(state_->mutex);
        return std::move(state_->value);
    }

private:
    std::shared_ptr<SharedState<Value>> state_;
};

template <typename Value>
void finish(const std::shared_ptr<SharedState<Value>>& state, std::unique_lock<std::mutex>& lock) {
    state->done = true;
    std::coroutine_handle<> waiter = std::exchange(state->waiter, {});
    lock.unlock();
    if (waiter) {
        waiter.resume();
    }
}

template <typename R>
coro::detail::Detached run_any(coro::Task<R> task, std::shared_ptr<SharedState<std::optional<R>>> state,
                               std::function<bool(const R&)> cond) {
    R result = co_await task;
    std::unique_lock lock(state->mutex);
    --state->pending;
    if (state->done) {
        // decided before: later results are dropped
    } else if (!cond || cond(result)) {
        state->value.emplace(std::move(result));
        finish(state, lock);
    } else if (state->pending == 0) {
        finish(state, lock);
    }
}

}  // namespace detail

// One task's result, tagged with the task's position in the given vector.
template <typename R>
struct Ended {
    size_t index;
    R result;
};

// Resumes the waiter with the first result that satisfies `cond` (any result when
// `cond` is empty), or with no result once every task has ended without one.
template <typename R>
detail::StateAwaitable<std::optional<R>> any_of_cond(std::vector<coro::Task<R>> tasks,
                                                     std::function<bool(const R&)> cond = {}) {
    auto state = std::make_shared<detail::SharedState<std::optional<R>>>();
    state->pending = tasks.size();
    if (tasks.empty()) {
        state->done = true;
    }
    for (coro::Task<R>& task : tasks) {
        detail::run_any(std::move(task), state, cond);
    }
    return detail::StateAwaitable<std::optional<R>>{state};
}

namespace detail {
template <typename R>
coro::detail::Detached run_all(coro::Task<R> task, size_t index,
                               std::shared_ptr<SharedState<std::vector<Ended<R>>>> state) {
    R result = co_await task;
    std::unique_lock lock(state->mutex);
    state->value.push_back(Ended<R>{index, std::move(result)});
    if (--state->pending == 0) {
        finish(state, lock);
    }
}
}  // namespace detail

// Resumes the waiter when every task has ended, with the results in the order in which
// the tasks ended, each tagged with its task's index.
template <typename R>
detail::StateAwaitable<std::vector<Ended<R>>> all_of(std::vector<coro::Task<R>> tasks) {
    auto state = std::make_shared<detail::SharedState<std::vector<Ended<R>>>>();
    state->pending = tasks.size();
    state->value.reserve(tasks.size());
    if (tasks.empty()) {
        state->done = true;
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        detail::run_all(std::move(tasks[i]), i, state);
    }
    return detail::StateAwaitable<std::vector<Ended<R>>>{state};
}

}  // namespace hc::parallel
