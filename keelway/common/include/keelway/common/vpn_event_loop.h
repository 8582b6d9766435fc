// The VPN event loop: a libevent base run on the thread that calls
// vpn_event_loop_run, which accepts submitted and delayed tasks from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "keelway/common/enum_names.h"

struct event_base;

namespace hc {

enum EventLoopState {
    ELS_STOPPED,
    ELS_RUNNING,
    ELS_BASE_EXITED,
};
HC_ENUM_NAMES(EventLoopState, ELS_STOPPED, ELS_RUNNING, ELS_BASE_EXITED)

using TaskId = int64_t;

// finalize runs exactly once for every accepted or refused task: after the action, or
// instead of it when the task is refused, cancelled or finalised with the loop.
struct VpnEventLoopTask {
    void* arg;
    void (*action)(void* arg, TaskId id);
    void (*finalize)(void* arg);
};

struct VpnEventLoop;

VpnEventLoop* vpn_event_loop_create();
void vpn_event_loop_destroy(VpnEventLoop* loop);
int vpn_event_loop_run(VpnEventLoop* loop);
// Asks the running loop to exit after the delay (of several requests the earliest counts); a
// loop that is not running has nothing to exit.
void vpn_event_loop_exit(VpnEventLoop* loop, uint32_t delay_ms);
void vpn_event_loop_finalize_exit(VpnEventLoop* loop);
// Exits the run and finalises every pending task. A loop that is not running is finalised
// at once and no exit request stays behind: it runs normally when next run.
void vpn_event_loop_stop(VpnEventLoop* loop);
void vpn_event_loop_hijack(VpnEventLoop* loop);
TaskId vpn_event_loop_submit(VpnEventLoop* loop, VpnEventLoopTask task);
TaskId vpn_event_loop_schedule(VpnEventLoop* loop, VpnEventLoopTask task, uint32_t delay_ms);
void vpn_event_loop_cancel(VpnEventLoop* loop, TaskId id);
// Runs func(arg) on the loop thread and waits; true only when it ran. Called on the loop
// thread itself, it runs func(arg) at once.
// With a null func it is a barrier: it returns true once every task queued before it has
// run. On the loop thread that cannot be kept (those tasks run only after the caller
// returns): it logs an error and returns false at once.
bool vpn_event_loop_dispatch_sync(VpnEventLoop* loop, void (*func)(void*), void* arg);
// The same, accepted only while the loop runs; the caller's lock is released while waiting.
bool vpn_event_loop_dispatch_sync(VpnEventLoop* loop, void (*func)(void*), void* arg,
                                  std::unique_lock<std::mutex>& caller_lock);
event_base* vpn_event_loop_get_base(const VpnEventLoop* loop);
bool vpn_event_loop_is_active(const VpnEventLoop* loop);

// Liveness token of a loop: expires when the loop is destroyed.
std::weak_ptr<void> vpn_event_loop_liveness(const VpnEventLoop* loop);

namespace event_loop {

// Owns a submitted or scheduled task: cancels it when it goes away, unless released
// or the loop no longer exists. Dropping the handle at once cancels the task at once.
class [[nodiscard]] ScopedTaskId {
public:
    ScopedTaskId() = default;
    ScopedTaskId(VpnEventLoop* loop, std::weak_ptr<void> token, TaskId id)
        : loop_(loop), token_(std::move(token)), id_(id >= 0 ? std::optional<TaskId>{id} : std::nullopt) {}
    explicit ScopedTaskId(TaskId id) : id_(id >= 0 ? std::optional<TaskId>{id} : std::nullopt) {}
    ScopedTaskId(ScopedTaskId&& other) noexcept
        : loop_(std::exchange(other.loop_, nullptr)),
          token_(std::move(other.token_)),
          id_(std::exchange(other.id_, std::nullopt)) {
        other.token_.reset();
    }
    ScopedTaskId& operator=(ScopedTaskId&& other) noexcept {
        std::swap(loop_, other.loop_);
        std::swap(token_, other.token_);
        std::swap(id_, other.id_);
        return *this;
    }
    ScopedTaskId(const ScopedTaskId&) = delete;
    ScopedTaskId& operator=(const ScopedTaskId&) = delete;
    ~ScopedTaskId() { reset(); }

    void reset();
    void release() {
        loop_ = nullptr;
        token_.reset();
        id_.reset();
    }
    bool has_value() const { return id_.has_value(); }
    std::optional<TaskId> id() const { return id_; }

    bool operator<(const ScopedTaskId& other) const { return id_ < other.id_; }

private:
    VpnEventLoop* loop_ = nullptr;
    std::weak_ptr<void> token_;
    std::optional<TaskId> id_;
};

[[nodiscard]] ScopedTaskId submit(VpnEventLoop* loop, VpnEventLoopTask task);
// Argument order: loop, task, then the delay in milliseconds (last, as in vpn_event_loop_schedule).
[[nodiscard]] ScopedTaskId schedule(VpnEventLoop* loop, VpnEventLoopTask task, uint32_t delay_ms);

namespace detail {
// The callback through which libevent's own diagnostics reach the logger "LIBEVENT"
// (installed at start-up; callable directly so that its level mapping can be checked).
void libevent_log(int severity, const char* message);

template <typename F>
VpnEventLoopTask make_callable_task(F&& func) {
    using Fn = std::decay_t<F>;
    return VpnEventLoopTask{
        new Fn(std::forward<F>(func)),
        [](void* arg, TaskId) { (*static_cast<Fn*>(arg))(); },
        [](void* arg) { delete static_cast<Fn*>(arg); },
    };
}
}  // namespace detail

// A function object taking no arguments, moved to the heap; destroyed after it ran, or
// without running when the task is refused or cancelled.
template <typename F, typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
[[nodiscard]] ScopedTaskId submit(VpnEventLoop* loop, F&& func) {
    return submit(loop, detail::make_callable_task(std::forward<F>(func)));
}

// Argument order: loop, callable, then the delay in milliseconds (last, as in vpn_event_loop_schedule).
template <typename F, typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&>>>
[[nodiscard]] ScopedTaskId schedule(VpnEventLoop* loop, F&& func, uint32_t delay_ms) {
    return schedule(loop, detail::make_callable_task(std::forward<F>(func)), delay_ms);
}

}  // namespace event_loop
}  // namespace hc
