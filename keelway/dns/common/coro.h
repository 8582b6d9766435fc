// Coroutine tasks of the DNS library. A `Task<T>` is lazy: it starts when awaited,
// runs on the thread that resumes it (the DNS event loop's) and resumes its awaiter
// with its value when it ends. Results are values; an escaping exception is a broken
// invariant that is logged and ends the process.
//
// Awaiting a task resumes it inline; when it ends before suspending, the awaiter simply
// goes on, so loops over immediately ready tasks need no stack per iteration (symmetric
// transfer alone needs tail calls, which neither -O0 nor ASan builds make). A task that
// suspended resumes its awaiter by symmetric transfer when it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <coroutine>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "keelway/dns/common/event_loop.h"

namespace hc::coro {

template <typename T = void>
class Task;

namespace detail {

[[noreturn]] void on_unhandled_exception();

// Frames of the tasks are kept per thread for reuse. A request's coroutines have frames
// past the size the allocator's per-thread cache takes, and a fresh one per request cost
// more than handling the request: each such allocation makes the allocator merge every
// small block freed since. At most `kFramePoolBytes` are kept per thread; a frame is
// freed on whichever thread its task ends on.
inline constexpr size_t kFramePoolBytes = size_t(256) * 1024;
void* allocate_frame(size_t size);
void free_frame(void* frame, size_t size) noexcept;

struct PromiseBase {
    static void* operator new(size_t size) { return allocate_frame(size); }
    static void operator delete(void* frame, size_t size) noexcept { free_frame(frame, size); }

    std::coroutine_handle<> continuation;
    // Set by whichever of awaiter and task gets there second: the awaiter after the
    // task's first run returned, the task when it ends.
    std::atomic<bool> handoff{false};

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            PromiseBase& p = self.promise();
            if (p.continuation && p.handoff.exchange(true)) {
                return p.continuation;  // the awaiter is suspended: resume it
            }
            return std::noop_coroutine();  // the awaiter's await_suspend goes on by itself
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { on_unhandled_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // Idempotent: g++ 12 may run the destructor of a co_await temporary twice.
    ~Task() { reset(); }

    bool valid() const { return bool(handle_); }
    bool done() const { return handle_ && handle_.done(); }

    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    bool await_suspend(std::coroutine_handle<> awaiter) {
        handle_.promise().continuation = awaiter;
        handle_.resume();
        // false: the task ended during its first run, go on without suspending.
        return !handle_.promise().handoff.exchange(true);
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) {
            return std::move(*handle_.promise().value);
        }
    }

private:
    void reset() {
        if (handle_) {
            std::exchange(handle_, {}).destroy();
        }
    }

    Handle handle_;
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}

// A coroutine that starts at once and frees its own frame when it ends.
struct Detached {
    struct promise_type {
        static void* operator new(size_t size) { return allocate_frame(size); }
        static void operator delete(void* frame, size_t size) noexcept { free_frame(frame, size); }

        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { on_unhandled_exception(); }
    };
};

template <typename T>
Detached run_detached(Task<T> task) {
    co_await task;
}

template <typename T, typename F>
Detached run_detached(Task<T> task, F on_done) {
    if constexpr (std::is_void_v<T>) {
        co_await task;
        on_done();
    } else {
        T value = co_await task;
        on_done(std::move(value));
    }
}

template <typename T>
Detached run_to_promise(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    if constexpr (std::is_void_v<T>) {
        co_await task;
        promise->set_value();
    } else {
        T value = co_await task;
        promise->set_value(std::move(value));
    }
}

}  // namespace detail

// Starts the task at once on the calling thread; its frame frees itself when it ends.
template <typename T>
void detach(Task<T> task) {
    detail::run_detached(std::move(task));
}

// As detach, then calls on_done with the task's value (or without one for void).
template <typename T, typename F>
void detach(Task<T> task, F on_done) {
    detail::run_detached(std::move(task), std::move(on_done));
}

// Starts the task on the loop's thread (never on the caller's, whose first segment
// would otherwise make libuv handles off the loop thread) and hands over its value.
template <typename T>
std::future<T> to_future(dns::EventLoop& loop, Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    auto holder = std::make_shared<Task<T>>(std::move(task));
    loop.submit([holder, promise]() mutable { detail::run_to_promise(std::move(*holder), std::move(promise)); });
    return future;
}

// `co_await resume_on(loop)`: the rest of the coroutine runs in a task submitted to the loop.
class ResumeOn {
public:
    explicit ResumeOn(dns::EventLoop& loop) : loop_(loop) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        loop_.submit([h] { h.resume(); });
    }
    void await_resume() const noexcept {}

private:
    dns::EventLoop& loop_;
};

inline ResumeOn resume_on(dns::EventLoop& loop) {
    return ResumeOn{loop};
}

}  // namespace hc::coro
