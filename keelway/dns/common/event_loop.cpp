/*
 * Runs tasks on one libuv thread from three sources: a mutex-guarded queue woken by an async
 * handle, a loop-thread-only list drained by idle and check handles, and a deadline-ordered map
 * driven by a single timer. Work enters through submit, post or schedule, and libuv callbacks find
 * the owning object and pass control to the matching execute method. Tasks run with neither mutex
 * held, so they may submit, schedule or cancel again. Stopping installs another idle handle whose
 * callback drains all three sources on each pass, then closes the loop's own handles so that
 * uv_run returns. The order is create, start, stop, join.
 */
#include "keelway/dns/common/event_loop.h"

#include <csignal>
#include <cstdlib>
#include <vector>

#include <fmt/chrono.h>

namespace hc::dns {

namespace {
// Shared by every loop in the process, so replacing the clock affects all of them at once.
std::atomic<EventLoop::NowFn> g_now{nullptr};
}  // namespace

EventLoop::TimePoint EventLoop::now() {
    // Relaxed order is enough because only the pointer itself is read; no other data is published
    // through it.
    NowFn fn = g_now.load(std::memory_order_relaxed);
    return fn != nullptr ? fn() : Clock::now();
}

void EventLoop::set_clock(NowFn now) {
    g_now.store(now);
}

Millis EventLoop::timer_wait(TimePoint deadline, TimePoint now) {
    if (deadline <= now) {
        return Millis{0};
    }
    // Rounding up matters: 1500 microseconds become 2 ms. Rounded down, the timer would fire
    // before the deadline, find nothing due and be set again with a wait of 0, spinning until the
    // time came.
    return std::chrono::ceil<Millis>(deadline - now);
}

EventLoop::EventLoop() = default;

// Builds the loop first and then its handles, since each handle is initialised against raw_loop_.
// When a handle fails, the method returns null with loop_ still set, and the destructor then takes
// its clean-up branch for whatever was already made.
EventLoopPtr EventLoop::create() {
    EventLoopPtr self{new EventLoop()};
    self->loop_ = Uv<uv_loop_s>::create_with_parent(self.get());
    if (uv_loop_init(self->loop_->raw()) != 0) {
        self->loop_.reset();
        return nullptr;
    }
    self->loop_->mark_initialized();
    self->raw_loop_ = self->loop_->raw();

    self->async_ = Uv<uv_async_s>::create_with_parent(self.get());
    if (uv_async_init(self->raw_loop_, self->async_->raw(), &EventLoop::on_async) != 0) {
        self->async_->mark_uninitialized();
        return nullptr;
    }
    self->timer_ = Uv<uv_timer_s>::create_with_parent(self.get());
    if (uv_timer_init(self->raw_loop_, self->timer_->raw()) != 0) {
        self->timer_->mark_uninitialized();
        return nullptr;
    }
    self->posted_idle_ = Uv<uv_idle_s>::create_with_parent(self.get());
    if (uv_idle_init(self->raw_loop_, self->posted_idle_->raw()) != 0) {
        self->posted_idle_->mark_uninitialized();
        return nullptr;
    }
    self->posted_check_ = Uv<uv_check_s>::create_with_parent(self.get());
    if (uv_check_init(self->raw_loop_, self->posted_check_->raw()) != 0) {
        self->posted_check_->mark_uninitialized();
        return nullptr;
    }
    return self;
}

EventLoop::~EventLoop() {
    dbglog(log_, "Destroying");
    // A loop that is running without a stop request would never leave uv_run, so the join below
    // would block forever; aborting makes the misuse visible.
    if (running_.load() && !stopping_.load()) {
        errlog(log_, "Event loop was not stopped before destruction");
        std::abort();
    }
    join();
    // After a normal run loop_ is already null, because run() resets it on its way out, and this
    // branch is skipped.
    if (loop_ != nullptr) {
        // Never started (or never ran to its end): close the own handles here, so
        // the loop closes cleanly; queued tasks are dropped without running.
        {
            std::scoped_lock lock(submit_mutex_);
            async_.reset();
        }
        {
            std::scoped_lock lock(timer_mutex_);
            timer_.reset();
        }
        idle_.reset();
        posted_.clear();
        posted_idle_.reset();
        posted_check_.reset();
        // libuv finishes closing a handle only during a loop iteration, so one non-blocking pass
        // is needed before the loop itself can be closed.
        uv_run(raw_loop_, UV_RUN_NOWAIT);
        loop_.reset();
    }
    dbglog(log_, "Destroyed");
}

void EventLoop::start() {
    // The exchange makes check and set one step, so of two concurrent calls only one creates the
    // thread. Once run() has ended loop_ is null, and the loop can't be started again.
    if (loop_ == nullptr || running_.exchange(true)) {
        return;
    }
    thread_ = std::thread([this] { run(); });
}

void EventLoop::run() {
    // Writing to a socket whose peer has gone would otherwise raise SIGPIPE and end the process;
    // ignored, the write fails with an error instead. The setting applies to the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    loop_thread_.store(std::this_thread::get_id());
    // The thread's quality-of-service class is a macOS notion; Linux keeps its default.
    uv_run(raw_loop_, UV_RUN_DEFAULT);
    // Clearing the id makes in_loop_thread() false again and sends later post() calls to submit().
    loop_thread_.store(std::thread::id{});
    running_.store(false);
    // Done only after uv_run has returned, as the loop must not be closed while it runs. The null
    // pointer also tells the destructor that nothing is left to close.
    loop_.reset();
}

void EventLoop::join() {
    dbglog(log_, "Joining");
    if (thread_.joinable()) {
        thread_.join();
    }
    dbglog(log_, "Joined");
}

uv_loop_t* EventLoop::handle() const {
    return raw_loop_;
}

void EventLoop::submit(std::function<void()> task) {
    std::scoped_lock lock(submit_mutex_);
    // The stopper resets async_ under this same mutex, so a task either gets into the queue before
    // the close or ends up here. Callers must not submit once the loop has stopped: the process
    // aborts.
    if (async_ == nullptr) {
        warnlog(log_, "Attempted to submit on already stopped event loop");
        std::abort();
    }
    submitted_.push_back(std::move(task));
    ++submitted_count_;
    uv_async_send(async_->raw());
}

void EventLoop::on_async(uv_async_t* handle) {
    if (auto* self = Uv<uv_async_s>::parent_of<EventLoop>(handle)) {
        self->execute_submitted_task();
    }
}

// Runs one task per wake-up so that other handles get their turn between tasks. libuv may merge
// several uv_async_send calls into one callback, so the method sends again while the queue isn't
// empty; without that, merged tasks would stay queued.
void EventLoop::execute_submitted_task() {
    std::list<std::function<void()>> current;
    {
        std::scoped_lock lock(submit_mutex_);
        if (submitted_.empty()) {
            return;
        }
        // Splicing moves the list node without copying the task, and lets it run after the mutex
        // is released, so it can call submit() itself.
        current.splice(current.end(), submitted_, submitted_.begin());
        --submitted_count_;
    }
    step_made_progress_ = true;
    current.front()();
    std::scoped_lock lock(submit_mutex_);
    if (!submitted_.empty() && async_ != nullptr) {
        uv_async_send(async_->raw());
    }
    current.clear();
}

void EventLoop::post(std::function<void()> task) {
    // posted_ has no mutex, so only the loop thread may touch it. Other threads, and calls made
    // after the handles were closed, take the locked queue.
    if (loop_thread_.load() != std::this_thread::get_id() || posted_idle_ == nullptr || posted_check_ == nullptr) {
        submit(std::move(task));
        return;
    }
    // The handles are started only when the list goes from empty to filled; for later tasks they
    // are already active.
    if (posted_.empty()) {
        uv_idle_start(posted_idle_->raw(), &EventLoop::on_posted_idle);
        uv_check_start(posted_check_->raw(), &EventLoop::on_posted_check);
    }
    posted_.push_back(std::move(task));
}

void EventLoop::on_posted_idle(uv_idle_t* handle) {
    if (auto* self = Uv<uv_idle_s>::parent_of<EventLoop>(handle)) {
        self->execute_posted_tasks();
    }
}

void EventLoop::on_posted_check(uv_check_t* handle) {
    if (auto* self = Uv<uv_check_s>::parent_of<EventLoop>(handle)) {
        self->execute_posted_tasks();
    }
}

void EventLoop::execute_posted_tasks() {
    if (posted_.empty()) {
        return;
    }
    // Tasks posted while these run wait for the next pass.
    std::vector<std::function<void()>> current;
    // Swapping leaves posted_ empty before any task runs, so a task that posts again starts the
    // handles anew and doesn't change the vector being walked.
    current.swap(posted_);
    if (posted_idle_ != nullptr) {
        uv_idle_stop(posted_idle_->raw());
    }
    if (posted_check_ != nullptr) {
        uv_check_stop(posted_check_->raw());
    }
    step_made_progress_ = true;
    for (std::function<void()>& task : current) {
        task();
    }
}

EventLoop::TaskId EventLoop::schedule(Micros delay, std::function<void()> task) {
    TaskId id;
    bool earliest = false;
    {
        std::scoped_lock lock(timer_mutex_);
        id = ++last_task_id_;
        TimePoint deadline = now() + std::chrono::duration_cast<Clock::duration>(delay);
        // multimap::emplace puts equal keys after the existing ones.
        auto placed = scheduled_.emplace(deadline, ScheduledTask{id, std::move(task)});
        scheduled_by_id_.emplace(id, placed);
        // True only when the new task became the first in the map. With deadlines at 50 ms and 80
        // ms, a task due at 60 ms leaves the timer alone, while one due at 20 ms moves it forward.
        earliest = placed == scheduled_.begin();
    }
    // The timer stands at the earliest deadline and is set again after every run of the
    // due tasks: a later task changes nothing now. Connections schedule a time-out per
    // request, and a task handed over per schedule cost a wake-up of the loop each.
    if (!earliest) {
        return id;
    }
    // The timer handle may be touched only on the loop thread, so another thread hands the update
    // over. timer_mutex_ has been released by now, which update_timer() needs because it locks the
    // mutex itself.
    if (loop_thread_.load() == std::this_thread::get_id()) {
        update_timer();
    } else {
        submit([this] { update_timer(); });
    }
    return id;
}

// Both containers change under one lock, so an id is in the index exactly as long as its task is
// in the map. The timer isn't set again: at worst it fires early, finds nothing due and is
// rearmed.
void EventLoop::cancel(TaskId id) {
    std::scoped_lock lock(timer_mutex_);
    auto found = scheduled_by_id_.find(id);
    if (found != scheduled_by_id_.end()) {
        scheduled_.erase(found->second);
        scheduled_by_id_.erase(found);
    }
}

size_t EventLoop::scheduled_count() {
    std::scoped_lock lock(timer_mutex_);
    return scheduled_.size();
}

void EventLoop::update_timer() {
    std::scoped_lock lock(timer_mutex_);
    if (timer_ == nullptr) {
        return;
    }
    if (scheduled_.empty()) {
        uv_timer_stop(timer_->raw());
        return;
    }
    Millis wait = timer_wait(scheduled_.begin()->first, now());
    tracelog(log_, "Scheduled next task in {}", wait);
    uv_timer_start(timer_->raw(), &EventLoop::on_timer, static_cast<uint64_t>(wait.count()), 0);
}

void EventLoop::on_timer(uv_timer_t* handle) {
    if (auto* self = Uv<uv_timer_s>::parent_of<EventLoop>(handle)) {
        self->execute_timer_tasks();
    }
}

void EventLoop::execute_timer_tasks() {
    // The time is read once per pass, so a task that keeps rescheduling itself for a later moment
    // can't hold the loop here, except during a stop, when deadlines are ignored.
    TimePoint at = now();
    tracelog(log_, "Starting executing scheduled tasks");
    size_t count = 0;
    while (std::function<void()> task = extract_due_task(at)) {
        step_made_progress_ = true;
        task();
        ++count;
    }
    tracelog(log_, "Executed {} scheduled tasks", count);
    update_timer();
}

std::function<void()> EventLoop::extract_due_task(TimePoint at) {
    std::scoped_lock lock(timer_mutex_);
    if (scheduled_.empty()) {
        return nullptr;
    }
    auto first = scheduled_.begin();
    // Once stopping_ is set every scheduled task counts as due, so a task an hour away runs at
    // once instead of delaying the stop.
    if (first->first > at && !stopping_.load()) {
        return nullptr;
    }
    std::function<void()> task = std::move(first->second.task);
    scheduled_by_id_.erase(first->second.id);
    scheduled_.erase(first);
    if (task == nullptr) {
        // An empty task must not end the pass early.
        task = [] {};
    }
    return task;
}

void EventLoop::stop() {
    // Set before the submit, so that by the time the stopper runs, extract_due_task() already
    // ignores deadlines.
    stopping_.store(true);
    submit([this] { start_stopper(); });
}

void EventLoop::start_stopper() {
    // A repeated stop() finds the handle in place and leaves the running stop procedure as it is.
    if (idle_ != nullptr) {
        return;
    }
    idle_ = Uv<uv_idle_s>::create_with_parent(this);
    if (uv_idle_init(raw_loop_, idle_->raw()) != 0) {
        idle_->mark_uninitialized();
        idle_.reset();
        return;
    }
    uv_idle_start(idle_->raw(), &EventLoop::on_idle);
}

void EventLoop::on_idle(uv_idle_t* handle) {
    if (auto* self = Uv<uv_idle_s>::parent_of<EventLoop>(handle)) {
        self->execute_stopper_iteration();
    }
}

void EventLoop::force_fire_timers() {
    // The timers are collected first and fired afterwards, because their callbacks may start or
    // close handles while uv_walk is still going through the loop's list.
    std::vector<uv_timer_t*> active;
    uv_walk(
        raw_loop_,
        [](uv_handle_t* h, void* arg) {
            if (h->type == UV_TIMER && uv_is_active(h) != 0) {
                static_cast<std::vector<uv_timer_t*>*>(arg)->push_back(reinterpret_cast<uv_timer_t*>(h));
            }
        },
        &active);
    for (uv_timer_t* timer : active) {
        // A callback run before may have closed a later timer of the list.
        if (uv_is_closing(reinterpret_cast<uv_handle_t*>(timer)) != 0 ||
            uv_is_active(reinterpret_cast<uv_handle_t*>(timer)) == 0) {
            continue;
        }
        // Stopped before its callback is called, so the callback may start the timer again without
        // that being undone here.
        uv_timer_stop(timer);
        if (timer->timer_cb != nullptr) {
            [this, timer] { dbglog(log_, "Force firing timer {}", static_cast<void*>(timer)); }();
            step_made_progress_ = true;
            timer->timer_cb(timer);
        }
    }
}

void EventLoop::execute_stopper_iteration() {
    step_made_progress_ = false;
    force_fire_timers();
    execute_posted_tasks();
    execute_submitted_task();
    execute_timer_tasks();

    std::unique_lock submit_lock(submit_mutex_, std::defer_lock);
    std::unique_lock timer_lock(timer_mutex_, std::defer_lock);
    // std::lock takes both mutexes without risk of deadlock. They are held through the emptiness
    // check and the resets, so no other thread can add work between finding the queues empty and
    // closing the handles.
    std::lock(submit_lock, timer_lock);

    struct Walk {
        EventLoop* self;
        std::vector<uv_handle_t*> others;
    } walk{this, {}};
    uv_walk(
        raw_loop_,
        [](uv_handle_t* h, void* arg) {
            auto* w = static_cast<Walk*>(arg);
            auto own = [&](const auto& uv) { return uv != nullptr && reinterpret_cast<uv_handle_t*>(uv->raw()) == h; };
            // The loop's own handles stay open until the end, and closing ones need no more
            // attention; any other handle belongs to a user of the loop and holds up the stop.
            if (own(w->self->async_) || own(w->self->timer_) || own(w->self->idle_) || own(w->self->posted_idle_) ||
                own(w->self->posted_check_) || uv_is_closing(h) != 0) {
                return;
            }
            w->others.push_back(h);
        },
        &walk);

    bool unfinished = false;
    if (!submitted_.empty() || !scheduled_.empty() || !posted_.empty()) {
        unfinished = true;
    } else if (!walk.others.empty()) {
        warnlog(log_, "Warning! Active handles exist on the event loop stop:");
        for (uv_handle_t* h : walk.others) {
            warnlog(log_, "{} {}", uv_handle_type_name(h->type), static_cast<void*>(h));
        }
        unfinished = true;
    } else {
        // With these handles closed and no others left, uv_run has nothing to wait for and returns
        // to run().
        async_.reset();
        timer_.reset();
        posted_idle_.reset();
        posted_check_.reset();
        // Closing the idle handle inside its own callback is safe: libuv closes it later.
        idle_.reset();
    }
    // A step that ran work is progress (a backlog that drains is no fault); only
    // steps that find work or handles left without running anything count.
    if (unfinished && !step_made_progress_) {
        // The count isn't reset by progress in between, so the tenth idle step aborts even if the
        // ten weren't consecutive.
        if (++unfinished_steps_ >= 10) {
            warnlog(log_, "Event loop didn't stop after 10 iterations, aborting");
            std::abort();
        }
    }
}

}  // namespace hc::dns
