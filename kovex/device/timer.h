// One-shot timers with reset and stop. A TimerService owns a dispatcher thread (deadlines
// in a sorted map) and a few runner threads, because expiry handlers may block (sending an
// initiation does X25519 and a system call; a keepalive may wait on a full queue).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kovex/device/clock.h"
#include "kovex/device/queues.h"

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
    explicit TimerService(int runners = 2);
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    void Schedule(const std::shared_ptr<Timer::State>& t, std::chrono::nanoseconds after);
    void Cancel(const std::shared_ptr<Timer::State>& t);

private:
    static void fire(const std::shared_ptr<Timer::State>& t);
    void dispatch();
    // Removes the timer's entry from the map, if it has one (lock held).
    void unqueueLocked(const std::shared_ptr<Timer::State>& t);

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::multimap<Clock::time_point, std::pair<std::shared_ptr<Timer::State>, uint64_t>> due_;
    Chan<std::shared_ptr<Timer::State>> jobs_{1 << 16};
    std::thread dispatcher_;
    std::vector<std::thread> runners_;
};

}  // namespace kovex::device
