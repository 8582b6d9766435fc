#include "kovex/device/timer.h"

#include <system_error>

#include "kovex/device/thread_name.h"

namespace kovex::device {

namespace {
// How long a runner beyond the standing ones waits for work before it ends.
constexpr std::chrono::seconds kIdleRunnerLifetime{10};
}  // namespace

Timer::Timer(TimerService& service, Handler handler) : service_(service), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

Timer::~Timer() {
    DelSync();
}

void Timer::Mod(std::chrono::nanoseconds d) {
    std::unique_lock lk(state_->modifyingLock);
    if (d.count() <= 0) {
        // Armed with no time at all: idle, and nothing fires.
        state_->duration = 0;
        service_.Cancel(state_);
        return;
    }
    state_->duration = d.count();
    service_.Schedule(state_, d);
}

void Timer::Del() {
    std::unique_lock lk(state_->modifyingLock);
    state_->duration = 0;
    service_.Cancel(state_);
}

void Timer::DelSync() {
    Del();
    std::lock_guard running(state_->runningLock);
    Del();
}

bool Timer::IsPending() const {
    std::shared_lock lk(state_->modifyingLock);
    return state_->duration > 0;
}

TimerService::TimerService(int runners, NowFunc now)
    : now_(std::move(now)), standing_(std::min(static_cast<size_t>(std::max(1, runners)), kMaxRunners)) {
    try {
        {
            std::lock_guard lk(mu_);
            // Fewer standing runners than asked for still serve; none cannot.
            while (runners_.size() < standing_ && startRunnerLocked()) {
            }
            if (runners_.empty())
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        dispatcher_ = std::thread([this] {
            NameThisThread("kvx-timers");
            dispatch();
        });
    } catch (...) {
        stopAll();
        throw;
    }
}

TimerService::~TimerService() {
    stopAll();
}

void TimerService::stopAll() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    jobsCv_.notify_all();
    if (dispatcher_.joinable()) dispatcher_.join();
    // Runners finish the handlers already due, then end; with the dispatcher gone none starts any
    // more, and none ends early once stopping.
    std::list<std::thread> runners;
    std::vector<std::thread> ended;
    {
        std::lock_guard lk(mu_);
        runners.splice(runners.end(), runners_);
        ended.swap(ended_);
    }
    for (auto& t : runners) t.join();
    for (auto& t : ended) t.join();
}

bool TimerService::startRunnerLocked() {
    for (auto& t : ended_) t.join();
    ended_.clear();
    runners_.emplace_back();
    auto self = std::prev(runners_.end());
    try {
        *self = std::thread([this, self] {
            NameThisThread("kvx-timer-run");
            run(self);
        });
    } catch (const std::system_error&) {
        runners_.erase(self);
        return false;
    }
    return true;
}

void TimerService::run(std::list<std::thread>::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
        while (jobs_.empty() && !stop_) {
            ++idle_;
            bool woken = jobsCv_.wait_for(lk, kIdleRunnerLifetime, [&] { return !jobs_.empty() || stop_; });
            --idle_;
            if (!woken && runners_.size() > standing_) {
                // An extra runner without work: it ends, and the next start (or the end) joins it.
                ended_.push_back(std::move(*self));
                runners_.erase(self);
                return;
            }
        }
        if (jobs_.empty()) return;  // stopping, nothing left to run
        auto t = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        fire(t);
        lk.lock();
    }
}

size_t TimerService::Runners() {
    std::lock_guard lk(mu_);
    return runners_.size();
}

// Re-arming replaces the timer's entry, so the map holds at most one per timer however often a
// busy data path re-arms it, and the dispatcher is woken only when the earliest deadline moves
// forward.
void TimerService::Schedule(const std::shared_ptr<Timer::State>& t, std::chrono::nanoseconds after) {
    bool earliest;
    {
        std::lock_guard lk(mu_);
        uint64_t gen = ++t->generation;
        unqueueLocked(t);
        auto when = SaturatingAdd(now_(), after);
        auto it = due_.emplace(when, std::make_pair(t, gen));
        t->queued = true;
        t->queuedAt = when;
        // A dispatcher that already wakes before this deadline finds it then; only an earlier one wakes it.
        earliest = it == due_.begin() && when < dispatcherWakes_;
    }
    if (earliest) cv_.notify_all();
}

void TimerService::Cancel(const std::shared_ptr<Timer::State>& t) {
    std::lock_guard lk(mu_);
    ++t->generation;
    unqueueLocked(t);
}

void TimerService::ClockChanged() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
}

void TimerService::unqueueLocked(const std::shared_ptr<Timer::State>& t) {
    if (!t->queued) return;
    auto [lo, hi] = due_.equal_range(t->queuedAt);
    for (auto it = lo; it != hi; ++it) {
        if (it->second.first == t) {
            due_.erase(it);
            break;
        }
    }
    t->queued = false;
}

void TimerService::dispatch() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (due_.empty()) {
            dispatcherWakes_ = Clock::time_point::max();
            cv_.wait(lk);
            dispatcherWakes_ = Clock::time_point::min();
            continue;
        }
        auto first = due_.begin();
        const auto now = now_();
        if (first->first > now) {
            // Waits the time left on the device's clock; an earlier Schedule and ClockChanged wake it.
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(first->first - now);
            dispatcherWakes_ = first->first;
            cv_.wait_until(lk, SaturatingAdd(Clock::now(), left));
            dispatcherWakes_ = Clock::time_point::min();
            continue;
        }
        auto [t, gen] = first->second;
        due_.erase(first);
        t->queued = false;
        if (gen != t->generation) continue;  // re-armed or deleted meanwhile
        jobs_.push_back(std::move(t));
        // Every due handler runs at once: a runner busy with a handler that blocks delays no other.
        // Beyond the cap, or when no thread can be had, the job waits for the next free runner.
        if (jobs_.size() > idle_ && runners_.size() < kMaxRunners) (void)startRunnerLocked();
        jobsCv_.notify_one();
    }
}

void TimerService::fire(const std::shared_ptr<Timer::State>& t) {
    std::lock_guard running(t->runningLock);
    int64_t d;
    {
        std::unique_lock lk(t->modifyingLock);
        if (t->duration == 0) return;
        d = t->duration;
        t->duration = 0;
    }
    t->handler(std::chrono::nanoseconds(d));
}

}  // namespace kovex::device
