// A bounded event queue with one receiving end: the userspace device's events for the Kovex device.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace kovex::netstack {

// A bounded queue of events with one receiving end; Close() ends Receive() once drained.
class EventQueue {
public:
    explicit EventQueue(size_t capacity) : cap_(capacity) {}

    // Queues an event without waiting; false when the queue is full or closed.
    bool TrySend(int ev) {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_ || q_.size() >= cap_) return false;
        q_.push_back(ev);
        cv_.notify_one();
        return true;
    }

    // Waits for the next event; nullopt once the queue is closed and empty.
    std::optional<int> Receive() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
        if (q_.empty()) return std::nullopt;
        int ev = q_.front();
        q_.pop_front();
        return ev;
    }

    // Takes an event if one is queued, without waiting.
    std::optional<int> TryReceive() {
        std::lock_guard<std::mutex> lk(mu_);
        if (q_.empty()) return std::nullopt;
        int ev = q_.front();
        q_.pop_front();
        return ev;
    }

    void Close() {
        std::lock_guard<std::mutex> lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    size_t Size() const {
        std::lock_guard<std::mutex> lk(mu_);
        return q_.size();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<int> q_;
    size_t cap_;
    bool closed_ = false;
};

}  // namespace kovex::netstack
