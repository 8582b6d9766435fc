#include "keelway/common/vpn_event_loop.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <limits>
#include <algorithm>
#include <unordered_map>
#include <vector>
#include <thread>

#include "keelway/common/logger.h"

namespace hc {

namespace {

std::atomic<TaskId> g_next_task_id{0};
std::atomic<int32_t> g_next_loop_id{0};
constexpr int kTasksPerPass = 64;

const Logger& libevent_logger() {
    static const Logger logger{"LIBEVENT"};
    return logger;
}

}  // namespace

void event_loop::detail::libevent_log(int severity, const char* message) {
    const Logger& log = libevent_logger();
    std::string_view function = "operator()";
    switch (severity) {
        case EVENT_LOG_DEBUG:
            if (log.is_enabled(LOG_LEVEL_DEBUG)) {
                log.log(LOG_LEVEL_DEBUG, "{}: {}", function, message);
            }
            break;
        case EVENT_LOG_MSG:
            log.log(LOG_LEVEL_INFO, "{}: {}", function, message);
            break;
        case EVENT_LOG_WARN:
            log.log(LOG_LEVEL_WARN, "{}: {}", function, message);
            break;
        case EVENT_LOG_ERR:
            log.log(LOG_LEVEL_ERROR, "{}: {}", function, message);
            break;
        default:
            if (log.is_enabled(LOG_LEVEL_DEBUG)) {
                log.log(LOG_LEVEL_DEBUG, "{}: ???: {}", function, message);
            }
            break;
    }
}

namespace {

struct EventLoopStaticInitializer {
    EventLoopStaticInitializer() {
        // libevent has no way to ask whether lock callbacks are set: one flag of ours.
        static std::once_flag threads_once;
        std::call_once(threads_once, [] { evthread_use_pthreads(); });
        event_set_log_callback(event_loop::detail::libevent_log);
    }
};
const EventLoopStaticInitializer g_event_loop_static_initializer;

timeval delay_to_timeval(uint32_t delay_ms) {
    timeval tv{};
    tv.tv_sec = time_t(delay_ms / 1000);
    tv.tv_usec = suseconds_t((delay_ms % 1000) * 1000);
    return tv;
}

}  // namespace

// A scheduled task is its own timer's callback argument, so a firing timer reaches its
// task without a lookup. It is freed by the timer's finaliser, which libevent runs on the
// loop thread only after a running callback of that timer has returned.
struct ScheduledTask {
    VpnEventLoop* loop;
    TaskId id;
    uint64_t order;  // scheduling order
    VpnEventLoopTask task;
    event* timer = nullptr;
    bool pending = true;  // still in the scheduled list (guarded by the loop's mutex)
};

struct VpnEventLoop {
    event_base* base = nullptr;
    std::mutex mutex;
    std::condition_variable run_finished;
    std::deque<std::pair<TaskId, VpnEventLoopTask>> queue;
    std::unordered_map<TaskId, ScheduledTask*> scheduled;
    uint64_t next_schedule_order = 0;
    // Re-arms run_task_queue through the timer queue, so the base polls for I/O
    // between passes (an immediate activation would chain the passes without polling).
    event* next_pass = nullptr;
    bool wakeup_pending = false;
    // The exit request of the running loop. Our own timer rather than libevent's loop-exit
    // request, which would stay behind in the base when the run ends otherwise or never
    // starts, and end the next run at once.
    event* exit_timer = nullptr;
    std::optional<std::chrono::steady_clock::time_point> exit_deadline;
    EventLoopState state = ELS_STOPPED;
    bool finalizing = false;
    Logger log{"EVLOOP"};
    int32_t id = g_next_loop_id.fetch_add(1);
    std::shared_ptr<bool> liveness = std::make_shared<bool>(true);
    std::atomic<std::thread::id> thread_id{};  // the running loop's thread
};

namespace {

void free_timer(event* timer) {
    event_free_finalize(0, timer, [](event*, void* arg) { delete static_cast<ScheduledTask*>(arg); });
}

// The scheduled tasks in scheduling order; called with the lock held.
std::vector<ScheduledTask*> take_scheduled(VpnEventLoop* loop) {
    std::vector<ScheduledTask*> tasks;
    tasks.reserve(loop->scheduled.size());
    for (auto& [id, task] : loop->scheduled) {
        task->pending = false;
        tasks.push_back(task);
    }
    loop->scheduled.clear();
    std::sort(tasks.begin(), tasks.end(),
              [](const ScheduledTask* a, const ScheduledTask* b) { return a->order < b->order; });
    return tasks;
}

void run_task_queue(evutil_socket_t, short, void* arg);

void on_exit_timer(evutil_socket_t, short, void* arg) {
    // Without a delay libevent's request takes effect in this pass: nothing is left behind.
    event_base_loopexit(static_cast<VpnEventLoop*>(arg)->base, nullptr);
}

// Asks the running loop to exit after the delay (an earlier request stands); a loop that is
// not running has nothing to exit. Called with the lock held, so that a run cannot start
// between the look at the state and the request.
void request_exit(VpnEventLoop* loop, uint32_t delay_ms) {
    if (loop->state != ELS_RUNNING) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    if (loop->exit_deadline.has_value() && *loop->exit_deadline <= deadline) {
        return;
    }
    loop->exit_deadline = deadline;
    timeval tv = delay_to_timeval(delay_ms);
    event_add(loop->exit_timer, &tv);
}

// Called with the lock held.
void arm_task_queue(VpnEventLoop* loop) {
    timeval zero{};
    event_add(loop->next_pass, &zero);
}

TaskId submit_impl(VpnEventLoop* loop, bool only_when_running, VpnEventLoopTask task) {
    std::unique_lock lock(loop->mutex);
    TaskId id = g_next_task_id.fetch_add(1);
    if (loop->state == ELS_BASE_EXITED || (loop->state == ELS_STOPPED && only_when_running)) {
        return -1;
    }
    loop->queue.emplace_back(id, task);
    tracelog(loop->log, "[{}/id={}] Queued", loop->id, id);
    if (loop->wakeup_pending) {
        return id;
    }
    loop->wakeup_pending = true;
    lock.unlock();
    timeval zero{};
    event_base_once(loop->base, -1, EV_TIMEOUT, run_task_queue, loop, &zero);
    return id;
}

void run_task_queue(evutil_socket_t, short, void* arg) {
    auto* loop = static_cast<VpnEventLoop*>(arg);
    tracelog(loop->log, "[{}] ...", loop->id);
    std::unique_lock lock(loop->mutex);
    TaskId limit = loop->queue.empty() ? -1 : loop->queue.back().first;
    if (!loop->queue.empty() && loop->queue.front().first > limit) {
        errlog(loop->log, "[{}] Event loop inconsistency: front task id={} is larger than last task id={}", loop->id,
               loop->queue.front().first, limit);
        limit = std::numeric_limits<TaskId>::max();
    }
    int budget = kTasksPerPass;
    while (true) {
        if (loop->queue.empty()) {
            loop->wakeup_pending = false;
            break;
        }
        if (loop->queue.front().first > limit || budget == 0) {
            arm_task_queue(loop);  // the wake-up stays pending
            break;
        }
        auto [id, task] = loop->queue.front();
        loop->queue.pop_front();
        lock.unlock();
        tracelog(loop->log, "[{}/id={}] Running", loop->id, id);
        task.action(task.arg, id);
        if (task.finalize != nullptr) {
            tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, id);
            task.finalize(task.arg);
        }
        lock.lock();
        --budget;
    }
    lock.unlock();
    tracelog(loop->log, "[{}] Done", loop->id);
}

void run_deferred_task(evutil_socket_t, short, void* arg) {
    auto* scheduled = static_cast<ScheduledTask*>(arg);
    VpnEventLoop* loop = scheduled->loop;
    TaskId id = scheduled->id;
    tracelog(loop->log, "[{}/id={}] ...", loop->id, id);
    std::unique_lock lock(loop->mutex);
    if (!scheduled->pending) {  // cancelled while this callback waited for the lock
        lock.unlock();
        tracelog(loop->log, "[{}/id={}] Not found", loop->id, id);
        tracelog(loop->log, "[{}/id={}] Done", loop->id, id);
        return;
    }
    scheduled->pending = false;
    loop->scheduled.erase(id);
    lock.unlock();
    tracelog(loop->log, "[{}/id={}] Running", loop->id, id);
    scheduled->task.action(scheduled->task.arg, id);
    if (scheduled->task.finalize != nullptr) {
        tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, id);
        scheduled->task.finalize(scheduled->task.arg);
    }
    tracelog(loop->log, "[{}/id={}] Done", loop->id, id);
    free_timer(scheduled->timer);  // the finaliser frees the task record
}

void finalize_refused(VpnEventLoop* loop, const VpnEventLoopTask& task, TaskId shown_id) {
    if (task.finalize != nullptr) {
        tracelog(loop->log, "[{}/id={}] Finalizing immediately as loop is exited", loop->id, shown_id);
        task.finalize(task.arg);
    }
}

}  // namespace

VpnEventLoop* vpn_event_loop_create() {
    auto* loop = new VpnEventLoop;
    // libevent's defaults would fire a delayed task or a delayed exit before its delay has
    // passed: its clock is the coarse monotonic one (a tick of up to 4 ms here), and a timer added
    // while the loop runs callbacks counts from the time read before those callbacks.
    if (event_config* config = event_config_new(); config != nullptr) {
        event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
        event_config_set_flag(config, EVENT_BASE_FLAG_NO_CACHE_TIME);
        loop->base = event_base_new_with_config(config);
        event_config_free(config);
    }
    if (loop->base != nullptr && evthread_make_base_notifiable(loop->base) != 0) {
        event_base_free(loop->base);
        loop->base = nullptr;
    }
    if (loop->base != nullptr) {
        loop->next_pass = evtimer_new(loop->base, run_task_queue, loop);
        loop->exit_timer = evtimer_new(loop->base, on_exit_timer, loop);
        if (loop->next_pass == nullptr || loop->exit_timer == nullptr) {
            if (loop->next_pass != nullptr) {
                event_free(loop->next_pass);
            }
            if (loop->exit_timer != nullptr) {
                event_free(loop->exit_timer);
            }
            event_base_free(loop->base);
            loop->base = nullptr;
        }
    }
    if (loop->base == nullptr) {
        std::string_view function = "vpn_event_loop_create";
        loop->log.log(LOG_LEVEL_ERROR, "{}: [{}] Failed to create event base", function, loop->id);
        delete loop;
        return nullptr;
    }
    return loop;
}

void vpn_event_loop_destroy(VpnEventLoop* loop) {
    if (loop == nullptr) {
        return;
    }
    loop->liveness.reset();
    loop->queue.clear();
    for (ScheduledTask* task : take_scheduled(loop)) {
        // Dropped without finalize: callers stop the loop before destroying it.
        free_timer(task->timer);
    }
    event_free(loop->next_pass);
    event_free(loop->exit_timer);
    event_base_free(loop->base);  // runs the pending event finalisers
    delete loop;
}

int vpn_event_loop_run(VpnEventLoop* loop) {
    dbglog(loop->log, "[{}] ...", loop->id);
    static std::once_flag sigpipe_once;
    std::call_once(sigpipe_once, [] { std::signal(SIGPIPE, SIG_IGN); });
    // Thread quality-of-service classes have no Linux counterpart: nothing to set.
    {
        std::scoped_lock lock(loop->mutex);
        if (loop->state != ELS_STOPPED) {
            errlog(loop->log, "[{}] Can't run the event loop in state {}", loop->id, enum_name(loop->state));
            return -1;
        }
        loop->state = ELS_RUNNING;
        loop->thread_id = std::this_thread::get_id();
    }
    dbglog(loop->log, "[{}] Running event base...", loop->id);
    int result = event_base_loop(loop->base, EVLOOP_NO_EXIT_ON_EMPTY);
    int err = errno;
    dbglog(loop->log, "[{}] Exited from event base ({})", loop->id, result);
    if (result == -1) {
        errlog(loop->log, "[{}] Error in event base: {}", loop->id, std::strerror(err));
    }
    std::scoped_lock lock(loop->mutex);
    // A request that did not end this run must not end the next one.
    event_del(loop->exit_timer);
    loop->exit_deadline.reset();
    loop->thread_id = std::thread::id{};
    loop->state = loop->finalizing ? ELS_BASE_EXITED : ELS_STOPPED;
    dbglog(loop->log, "[{}] Done", loop->id);
    loop->run_finished.notify_one();
    return result;
}

void vpn_event_loop_exit(VpnEventLoop* loop, uint32_t delay_ms) {
    dbglog(loop->log, "[{}] ...", loop->id);
    {
        std::scoped_lock lock(loop->mutex);
        request_exit(loop, delay_ms);
    }
    dbglog(loop->log, "[{}] Done", loop->id);
}

namespace {

// With exit_now, the exit request and the look at the state happen under the lock that
// the wait for the run's end takes: a run that starts meanwhile is either told to exit or
// finds the loop finalising and refuses to start.
void vpn_event_loop_finalize_exit(VpnEventLoop* loop, bool exit_now) {
    dbglog(loop->log, "[{}] ...", loop->id);
    std::deque<std::pair<TaskId, VpnEventLoopTask>> queue;
    std::vector<ScheduledTask*> scheduled;
    {
        std::unique_lock lock(loop->mutex);
        if (exit_now) {
            request_exit(loop, 0);
        }
        loop->finalizing = true;
        dbglog(loop->log, "[{}] Waiting until run finished (current state={})", loop->id, enum_name(loop->state));
        loop->run_finished.wait(lock, [loop] { return loop->state != ELS_RUNNING; });
        dbglog(loop->log, "[{}] Run finish waited", loop->id);
        queue.swap(loop->queue);
        scheduled = take_scheduled(loop);
        loop->state = ELS_BASE_EXITED;
    }
    for (auto& [id, task] : queue) {
        if (task.finalize != nullptr) {
            tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, id);
            task.finalize(task.arg);
        }
    }
    for (ScheduledTask* task : scheduled) {
        if (task->task.finalize != nullptr) {
            tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, task->id);
            task->task.finalize(task->task.arg);
        }
    }
    for (ScheduledTask* task : scheduled) {
        free_timer(task->timer);
    }
    std::scoped_lock lock(loop->mutex);
    loop->state = ELS_STOPPED;
    loop->finalizing = false;
    dbglog(loop->log, "[{}] Done", loop->id);
}

}  // namespace

void vpn_event_loop_finalize_exit(VpnEventLoop* loop) {
    vpn_event_loop_finalize_exit(loop, false);
}

// A stop that finds the loop not running finishes here and leaves no exit request behind:
// a stopped loop runs again normally.
void vpn_event_loop_stop(VpnEventLoop* loop) {
    vpn_event_loop_finalize_exit(loop, true);
}

void vpn_event_loop_hijack(VpnEventLoop* loop) {
    dbglog(loop->log, "[{}] ...", loop->id);
    std::unique_lock lock(loop->mutex);
    request_exit(loop, 0);
    dbglog(loop->log, "[{}] Waiting until run finished (current state={})", loop->id, enum_name(loop->state));
    loop->finalizing = true;
    loop->run_finished.wait(lock, [loop] { return loop->state != ELS_RUNNING; });
    dbglog(loop->log, "[{}] Run finish waited", loop->id);
    loop->state = ELS_STOPPED;
    loop->finalizing = false;
    dbglog(loop->log, "[{}] Done", loop->id);
}

TaskId vpn_event_loop_submit(VpnEventLoop* loop, VpnEventLoopTask task) {
    TaskId id = submit_impl(loop, false, task);
    if (id < 0) {
        finalize_refused(loop, task, id);
    }
    return id;
}

TaskId vpn_event_loop_schedule(VpnEventLoop* loop, VpnEventLoopTask task, uint32_t delay_ms) {
    TaskId id = g_next_task_id.fetch_add(1);
    // The record and its timer are made before the lock is taken: the loop thread needs
    // the same lock for every timer that fires, so the time it is held is kept short.
    auto* scheduled = new ScheduledTask{loop, id, 0, task};
    scheduled->timer = event_new(loop->base, -1, EV_FINALIZE, run_deferred_task, scheduled);
    timeval tv = delay_to_timeval(delay_ms);
    std::unique_lock lock(loop->mutex);
    if (loop->state == ELS_BASE_EXITED) {
        lock.unlock();
        event_free(scheduled->timer);
        delete scheduled;
        finalize_refused(loop, task, id);
        return -1;
    }
    scheduled->order = loop->next_schedule_order++;
    loop->scheduled.emplace(id, scheduled);
    event_add(scheduled->timer, &tv);
    tracelog(loop->log, "[{}/id={}] Scheduled", loop->id, id);
    return id;
}

void vpn_event_loop_cancel(VpnEventLoop* loop, TaskId id) {
    std::string_view function = "vpn_event_loop_cancel";
    if (loop->log.is_enabled(LOG_LEVEL_TRACE)) {
        loop->log.log(LOG_LEVEL_TRACE, "{}: [{}/id={}] ...", function, loop->id, id);
    }
    std::optional<VpnEventLoopTask> found;
    {
        std::scoped_lock lock(loop->mutex);
        for (auto it = loop->queue.begin(); it != loop->queue.end(); ++it) {
            if (it->first == id) {
                found = it->second;
                loop->queue.erase(it);
                break;
            }
        }
        if (!found.has_value()) {
            auto it = loop->scheduled.find(id);
            if (it != loop->scheduled.end()) {
                ScheduledTask* scheduled = it->second;
                found = scheduled->task;
                scheduled->pending = false;
                loop->scheduled.erase(it);
                free_timer(scheduled->timer);
            }
        }
    }
    if (!found.has_value()) {
        tracelog(loop->log, "[{}/id={}] Not found", loop->id, id);
        return;
    }
    if (found->finalize != nullptr) {
        tracelog(loop->log, "[{}/id={}] Finalizing", loop->id, id);
        found->finalize(found->arg);
    }
}

namespace {

struct SyncRecord {
    void (*func)(void*);
    void* arg;
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
    bool done = false;
};

VpnEventLoopTask sync_task(SyncRecord& record) {
    return VpnEventLoopTask{
        &record,
        [](void* arg, TaskId) {
            auto* r = static_cast<SyncRecord*>(arg);
            if (r->func != nullptr) {
                r->func(r->arg);
            }
            std::scoped_lock lock(r->mutex);
            r->ran = true;
        },
        [](void* arg) {
            auto* r = static_cast<SyncRecord*>(arg);
            std::scoped_lock lock(r->mutex);
            r->done = true;
            r->cv.notify_all();
        },
    };
}

bool wait_done(SyncRecord& record) {
    std::unique_lock lock(record.mutex);
    record.cv.wait(lock, [&record] { return record.done; });
    return record.ran;
}

// On the loop thread itself a posted task could never run while the caller waits for it:
// a function runs at once instead. The barrier (no function) cannot keep its promise there,
// since the tasks queued before it can only run after the caller returns: it is refused.
std::optional<bool> run_on_loop_thread(VpnEventLoop* loop, void (*func)(void*), void* arg) {
    if (loop->thread_id.load() != std::this_thread::get_id()) {
        return std::nullopt;
    }
    if (func == nullptr) {
        std::string_view function = "vpn_event_loop_dispatch_sync";
        loop->log.log(LOG_LEVEL_ERROR, "{}: [{}] Can't wait for the queued tasks on the loop thread itself", function,
                      loop->id);
        return false;
    }
    func(arg);
    return true;
}

}  // namespace

bool vpn_event_loop_dispatch_sync(VpnEventLoop* loop, void (*func)(void*), void* arg) {
    if (auto inline_result = run_on_loop_thread(loop, func, arg)) {
        return *inline_result;
    }
    SyncRecord record{func, arg};
    if (submit_impl(loop, false, sync_task(record)) < 0) {
        return false;
    }
    return wait_done(record);
}

bool vpn_event_loop_dispatch_sync(VpnEventLoop* loop, void (*func)(void*), void* arg,
                                  std::unique_lock<std::mutex>& caller_lock) {
    if (auto inline_result = run_on_loop_thread(loop, func, arg)) {
        return *inline_result;
    }
    SyncRecord record{func, arg};
    if (submit_impl(loop, true, sync_task(record)) < 0) {
        return false;
    }
    caller_lock.unlock();
    bool ran = wait_done(record);
    caller_lock.lock();
    return ran;
}

event_base* vpn_event_loop_get_base(const VpnEventLoop* loop) {
    return loop != nullptr ? loop->base : nullptr;
}

bool vpn_event_loop_is_active(const VpnEventLoop* loop) {
    if (loop == nullptr) {
        return false;
    }
    auto* mutable_loop = const_cast<VpnEventLoop*>(loop);
    std::scoped_lock lock(mutable_loop->mutex);
    return loop->state == ELS_RUNNING && !event_base_got_exit(loop->base) && !event_base_got_break(loop->base);
}

std::weak_ptr<void> vpn_event_loop_liveness(const VpnEventLoop* loop) {
    return loop != nullptr ? std::weak_ptr<void>(loop->liveness) : std::weak_ptr<void>{};
}

namespace event_loop {

void ScopedTaskId::reset() {
    if (id_.has_value() && loop_ != nullptr && !token_.expired()) {
        vpn_event_loop_cancel(loop_, *id_);
    }
    loop_ = nullptr;
    token_.reset();
    id_.reset();
}

ScopedTaskId submit(VpnEventLoop* loop, VpnEventLoopTask task) {
    TaskId id = vpn_event_loop_submit(loop, task);
    return ScopedTaskId(loop, vpn_event_loop_liveness(loop), id);
}

ScopedTaskId schedule(VpnEventLoop* loop, VpnEventLoopTask task, uint32_t delay_ms) {
    TaskId id = vpn_event_loop_schedule(loop, task, delay_ms);
    return ScopedTaskId(loop, vpn_event_loop_liveness(loop), id);
}

}  // namespace event_loop
}  // namespace hc
