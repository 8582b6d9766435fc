// The DNS library's event loop: one libuv loop driven by a thread of its own. Any
// thread may hand it work (`submit`, `schedule`, `cancel`, `async`, `stop`); every
// libuv handle is made and used on the loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "keelway/common/types.h"
#include "keelway/common/logger.h"
#include "keelway/dns/common/uv.h"

namespace hc::dns {

class EventLoop;
using EventLoopPtr = std::shared_ptr<EventLoop>;

class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    using TaskId = uint64_t;
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    // The loop reads the steady clock only through this function (tests replace it).
    using NowFn = TimePoint (*)();

    // An empty pointer when the libuv loop cannot be initialised.
    static EventLoopPtr create();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Starts the loop thread; does nothing when it already runs or there is no loop.
    void start();
    // Queues a task to run on the loop thread, after every task submitted before it.
    void submit(std::function<void()> task);
    // From the loop thread: runs the task later on this thread, once the current callback
    // has returned, without waking the loop through its async handle. Tasks posted this
    // way run in order, all that are queued when a pass begins in one pass. Called from
    // another thread it is `submit`.
    void post(std::function<void()> task);
    // Runs the task on the loop thread once the delay has passed; ids start at 1.
    TaskId schedule(Micros delay, std::function<void()> task);
    // Removes a scheduled task that has not run yet; unknown ids are ignored.
    void cancel(TaskId id);
    // How many scheduled tasks have neither run nor been cancelled yet.
    size_t scheduled_count();

    // Runs `f` on the loop thread with a promise that it may fulfil later.
    template <typename T>
    std::future<T> async(std::function<void(std::shared_ptr<std::promise<T>>)> f) {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> future = promise->get_future();
        submit([f = std::move(f), promise]() mutable { f(std::move(promise)); });
        return future;
    }
    // Runs `f` on the loop thread and hands over its result.
    template <typename T>
    std::future<T> async(std::function<T()> f) {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> future = promise->get_future();
        submit([f = std::move(f), promise] {
            if constexpr (std::is_void_v<T>) {
                f();
                promise->set_value();
            } else {
                promise->set_value(f());
            }
        });
        return future;
    }

    // Begins the stop procedure and returns at once: the remaining work is drained,
    // pending timers fire, and the thread ends once the loop's own handles are closed.
    void stop();
    // Waits for the loop thread to end (when it was started).
    void join();
    // The raw libuv loop, for making handles on the loop thread.
    uv_loop_t* handle() const;

    bool running() const { return running_.load(); }
    // True on the thread that runs the loop.
    bool in_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

    // The timer wait for a deadline: the remaining time rounded up to whole
    // milliseconds, 0 for a deadline that has passed.
    static Millis timer_wait(TimePoint deadline, TimePoint now);
    // Replaces the loop's clock (null restores the steady clock); for tests.
    static void set_clock(NowFn now);
    static TimePoint now();

private:
    struct ScheduledTask {
        TaskId id;
        std::function<void()> task;
    };

    EventLoop();

    void run();
    void execute_submitted_task();
    void execute_posted_tasks();
    void update_timer();
    void execute_timer_tasks();
    std::function<void()> extract_due_task(TimePoint now);
    void start_stopper();
    void execute_stopper_iteration();
    void force_fire_timers();

    static void on_async(uv_async_t* handle);
    static void on_timer(uv_timer_t* handle);
    static void on_idle(uv_idle_t* handle);
    static void on_posted_idle(uv_idle_t* handle);
    static void on_posted_check(uv_check_t* handle);

    Logger log_{"EventLoop"};
    UvPtr<uv_loop_s> loop_;
    uv_loop_t* raw_loop_ = nullptr;
    std::thread thread_;
    std::atomic<bool> running_{false};

    std::mutex submit_mutex_;
    UvPtr<uv_async_s> async_;
    std::list<std::function<void()>> submitted_;
    size_t submitted_count_ = 0;

    std::mutex timer_mutex_;
    UvPtr<uv_timer_s> timer_;
    TaskId last_task_id_ = 0;
    std::multimap<TimePoint, ScheduledTask> scheduled_;
    // Where each pending id sits in scheduled_, so cancelling costs no walk of every
    // timer (connections that re-arm a timer on each packet cancel very often).
    std::unordered_map<TaskId, std::multimap<TimePoint, ScheduledTask>::iterator> scheduled_by_id_;

    // Loop-thread only: the posted tasks, run from the check phase right after the poll
    // that produced them; the idle handle is active while tasks wait, so that poll
    // does not block meanwhile.
    std::atomic<std::thread::id> loop_thread_{};
    std::vector<std::function<void()>> posted_;
    UvPtr<uv_idle_s> posted_idle_;
    UvPtr<uv_check_s> posted_check_;

    std::atomic<bool> stopping_{false};
    int unfinished_steps_ = 0;
    bool step_made_progress_ = false;
    UvPtr<uv_idle_s> idle_;
};

}  // namespace hc::dns
