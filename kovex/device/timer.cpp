#include "kovex/device/timer.h"

#include "kovex/device/thread_name.h"

namespace kovex::device {

Timer::Timer(TimerService& service, Handler handler) : service_(service), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

Timer::~Timer() {
    DelSync();
}

void Timer::Mod(std::chrono::nanoseconds d) {
    std::unique_lock lk(state_->modifyingLock);
    // A zero duration would read as "not pending"; the shortest arming is one nanosecond.
    state_->duration = std::max<int64_t>(1, d.count());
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

TimerService::TimerService(int runners) {
    dispatcher_ = std::thread([this] {
        NameThisThread("kvx-timers");
        dispatch();
    });
    for (int i = 0; i < runners; ++i) {
        runners_.emplace_back([this] {
            NameThisThread("kvx-timer-run");
            while (auto t = jobs_.Take()) fire(*t);
        });
    }
}

TimerService::~TimerService() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    dispatcher_.join();
    jobs_.Close();
    for (auto& r : runners_) r.join();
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
        auto when = SaturatingAdd(Clock::now(), after);
        auto it = due_.emplace(when, std::make_pair(t, gen));
        t->queued = true;
        t->queuedAt = when;
        earliest = it == due_.begin();
    }
    if (earliest) cv_.notify_all();
}

void TimerService::Cancel(const std::shared_ptr<Timer::State>& t) {
    std::lock_guard lk(mu_);
    ++t->generation;
    unqueueLocked(t);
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
            cv_.wait(lk);
            continue;
        }
        auto first = due_.begin();
        if (first->first > Clock::now()) {
            // A copy: Schedule and Cancel erase entries while the lock is released in the wait.
            const Clock::time_point when = first->first;
            cv_.wait_until(lk, when);
            continue;
        }
        auto [t, gen] = first->second;
        due_.erase(first);
        t->queued = false;
        if (gen != t->generation) continue;  // re-armed or deleted meanwhile
        lk.unlock();
        jobs_.Put(t);
        lk.lock();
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
