// One-shot timers with reset and stop, on the device's clock. A TimerService owns a dispatcher
// thread (deadlines in a sorted map) and the runner threads that call the expiry handlers.
// Handlers may block (an initiation does X25519 and a system call; a keepalive may wait on a full
// encryption queue), so no handler waits behind another: when every runner is busy, a due timer
// gets a runner of its own, up to a cap. Runners beyond the standing ones end after a while without
// work. At the cap, or when the system refuses a thread, a due timer waits for a runner to be free.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kovex/device/clock.h"

namespace kovex::device {

class TimerService;

class Timer {
public:
    using Handler = std::function<void(std::chrono::nanoseconds expired)>;
    Timer(TimerService& service, Handler handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Mod(std::chrono::nanoseconds d);
    void Del();
    // Del, then wait for a running handler to finish.
    void DelSync();
    bool IsPending() const;

    struct State {
        Handler handler;
        std::shared_mutex modifyingLock;
        std::mutex runningLock;
        int64_t duration = 0;     // ns; 0 means not pending
        uint64_t generation = 0;  // guarded by the service's lock
        // The deadline of this timer's entry in the service's map, while it has one (service's lock).
        bool queued = false;
        Clock::time_point queuedAt{};
    };

private:
    TimerService& service_;
    std::shared_ptr<State> state_;
};

class TimerService {
public:
    // Runner threads alive at most, standing ones included.
    static constexpr size_t kMaxRunners = 32;

    // runners: threads kept ready for expiry handlers; more start while those are busy. Throws
    // std::system_error when not one runner, or the dispatcher, can be started.
    explicit TimerService(int runners = 2, NowFunc now = SystemNow);
    explicit TimerService(NowFunc now) : TimerService(2, std::move(now)) {}
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    void Schedule(const std::shared_ptr<Timer::State>& t, std::chrono::nanoseconds after);
    void Cancel(const std::shared_ptr<Timer::State>& t);
    // Makes the dispatcher read the clock again at once, for a clock that jumps (tests move theirs).
    void ClockChanged();
    // Runner threads alive now, busy or not.
    size_t Runners();

private:
    static void fire(const std::shared_ptr<Timer::State>& t);
    void dispatch();
    void run(std::list<std::thread>::iterator self);
    // Starts a runner (lock held); false when the system refuses the thread.
    bool startRunnerLocked();
    // Stops and joins every thread started so far.
    void stopAll();
    // Removes the timer's entry from the map, if it has one (lock held).
    void unqueueLocked(const std::shared_ptr<Timer::State>& t);

    NowFunc now_;
    const size_t standing_;
    std::mutex mu_;
    std::condition_variable cv_;  // the dispatcher's
    // When the waiting dispatcher wakes on its own (the earliest deadline it waits for), on the device's
    // clock; min while it runs.
    Clock::time_point dispatcherWakes_ = Clock::time_point::min();
    std::condition_variable jobsCv_;  // the runners'
    bool stop_ = false;
    std::multimap<Clock::time_point, std::pair<std::shared_ptr<Timer::State>, uint64_t>> due_;
    std::deque<std::shared_ptr<Timer::State>> jobs_;
    size_t idle_ = 0;
    std::list<std::thread> runners_;
    std::vector<std::thread> ended_;  // runners that returned, joined by the next start or at the end
    std::thread dispatcher_;
};

}  // namespace kovex::device
