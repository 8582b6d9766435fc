// Bounded FIFO queues between the device's routines, with reference-counted closing of
// the device-wide queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "kovex/conn/endpoint.h"
#include "kovex/device/pools.h"
#include "kovex/tun/spin_wait.h"

namespace kovex::device {

inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;

// How long a consumer of a queue watches it before it sleeps.
inline constexpr std::chrono::microseconds ConsumerWatch{50};
// Items per watching consumer that wait before a sleeping one is woken as well.
inline constexpr size_t WatchedBacklog = 4;
// The most consumers of one queue that watch it at once; more would only burn processor time.
inline constexpr size_t MaxWatchers = 2;

// Many producers, many consumers; Put waits while full, TryPut does not.
template <class T>
class Chan {
public:
    explicit Chan(size_t capacity) : capacity_(capacity) {}

    // False when the queue is closed (nothing is put).
    bool Put(T v) {
        std::unique_lock<SpinMutex> lk(mu_);
        while (!closed_ && items_.size() >= capacity_) sleepLocked(lk, notFull_, fullWaiters_);
        if (closed_) return false;
        items_.push_back(std::move(v));
        size_.store(items_.size(), std::memory_order_relaxed);
        wakeOneLocked(lk, notEmpty_, needsWakeLocked());
        return true;
    }
    // False when full or closed; v is then left as it was.
    bool TryPut(T& v) {
        std::unique_lock<SpinMutex> lk(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(v));
        size_.store(items_.size(), std::memory_order_relaxed);
        wakeOneLocked(lk, notEmpty_, needsWakeLocked());
        return true;
    }
    // Waits for an item; none once the queue is closed and empty.
    // A consumer that finds the queue empty first watches it for a moment before it sleeps: on a busy
    // path the next item comes within microseconds, and a producer that needs not wake a sleeper saves
    // the system calls of both sides.
    std::optional<T> Take() {
        return takeCounted(nullptr, [](const T&) { return false; });
    }

    // One of several consumers that come back for the next item. After taking an item for which `quick`
    // holds (one it handles within a few microseconds), the queue counts it as busy until its next take, and
    // a producer leaves as many items to it as to a watching consumer rather than wake a sleeping one, whose
    // wake-up costs the producer more than such items cost the consumer. Items that take longer wake
    // sleepers as before.
    class Consumer {
    public:
        explicit Consumer(Chan& c) : c_(c) {}
        Consumer(const Consumer&) = delete;
        Consumer& operator=(const Consumer&) = delete;
        ~Consumer() {
            if (!busy_) return;
            // What the queue left for this consumer goes to a sleeper now.
            std::unique_lock<SpinMutex> lk(c_.mu_);
            --c_.busy_;
            c_.wakeOneLocked(lk, c_.notEmpty_, c_.needsWakeLocked());
        }
        template <class Quick>
        std::optional<T> Take(Quick&& quick) {
            return c_.takeCounted(&busy_, quick);
        }

    private:
        Chan& c_;
        bool busy_ = false;
    };
    std::optional<T> TryTake() {
        std::unique_lock<SpinMutex> lk(mu_);
        if (items_.empty()) return std::nullopt;
        return popLocked(lk);
    }
    // Takes the first item only when `pred` holds for it; never waits.
    template <class Pred>
    std::optional<T> TryTakeIf(Pred&& pred) {
        std::unique_lock<SpinMutex> lk(mu_);
        if (items_.empty() || !pred(items_.front())) return std::nullopt;
        return popLocked(lk);
    }
    void Close() {
        {
            std::lock_guard<SpinMutex> lk(mu_);
            closed_ = true;
            closedFlag_.store(true, std::memory_order_relaxed);
            notEmpty_.fetch_add(1, std::memory_order_relaxed);
            notFull_.fetch_add(1, std::memory_order_relaxed);
        }
        FutexWake(notEmpty_, INT_MAX);
        FutexWake(notFull_, INT_MAX);
    }
    bool Closed() const {
        std::lock_guard<SpinMutex> lk(mu_);
        return closed_;
    }
    size_t Size() const { return size_.load(std::memory_order_relaxed); }
    size_t Capacity() const { return capacity_; }

private:
    // A sleeper is woken when the items outnumber what the watching consumers, and the busy ones when they
    // come back, take in a moment; each wake-up costs the producer a system call.
    bool needsWakeLocked() const { return sleeping_ > 0 && items_.size() > WatchedBacklog * (watching_ + busy_); }

    // Take; `busy` (of a Consumer, else null) says whether the caller is counted busy, and is updated.
    template <class Quick>
    std::optional<T> takeCounted(bool* busy, Quick&& quick) {
        std::unique_lock<SpinMutex> lk(mu_);
        if (busy && *busy) {
            *busy = false;
            --busy_;
        }
        bool watched = false;
        for (;;) {
            if (!items_.empty()) {
                if (busy && quick(items_.front())) {
                    *busy = true;
                    ++busy_;
                }
                return popLocked(lk);
            }
            if (closed_) return std::nullopt;
            if (!watched && watching_ < MaxWatchers) {
                watched = true;
                ++watching_;
                lk.unlock();
                SpinFor(ConsumerWatch, [&] {
                    return size_.load(std::memory_order_relaxed) != 0 || closedFlag_.load(std::memory_order_relaxed);
                });
                lk.lock();
                --watching_;
                continue;
            }
            sleepLocked(lk, notEmpty_, sleeping_);
            // Woken for an item that a watcher may have taken first: this consumer watches in turn, so the
            // next item needs no wake-up either.
            watched = false;
        }
    }

    T popLocked(std::unique_lock<SpinMutex>& lk) {
        T v = std::move(items_.front());
        items_.pop_front();
        size_.store(items_.size(), std::memory_order_relaxed);
        wakeOneLocked(lk, notFull_, fullWaiters_ > 0);
        return v;
    }

    // Sleeping and waking go through a counter of wake-ups per side (an event count) instead of a condition
    // variable: a producer's wake-up is one futex call that never waits for the sleepers it wakes, where a
    // condition variable's signal may wait until they have run, which on a busy machine stalls the producer.
    // The sleeper reads the counter under the lock and sleeps only while it is unchanged, so a wake-up between
    // the unlock and the sleep is never lost.
    void sleepLocked(std::unique_lock<SpinMutex>& lk, std::atomic<uint32_t>& wakeups, size_t& sleepers) {
        ++sleepers;
        const uint32_t seen = wakeups.load(std::memory_order_relaxed);
        lk.unlock();
        while (wakeups.load(std::memory_order_acquire) == seen) FutexWait(wakeups, seen);
        lk.lock();
        --sleepers;
    }
    // Unlocks; wakes one sleeper of `wakeups` if `wake`.
    void wakeOneLocked(std::unique_lock<SpinMutex>& lk, std::atomic<uint32_t>& wakeups, bool wake) {
        if (wake) wakeups.fetch_add(1, std::memory_order_release);
        lk.unlock();
        if (wake) FutexWake(wakeups, 1);
    }

    const size_t capacity_;
    mutable SpinMutex mu_;
    std::atomic<uint32_t> notEmpty_{0}, notFull_{0};  // wake-ups of consumers, of producers waiting for room
    std::deque<T> items_;
    std::atomic<size_t> size_{0};
    bool closed_ = false;
    std::atomic<bool> closedFlag_{false};  // closed_, for consumers watching without the lock
    size_t watching_ = 0;                  // consumers watching the queue (under mu_)
    size_t sleeping_ = 0;                  // consumers waiting on notEmpty_ (under mu_)
    size_t fullWaiters_ = 0;               // producers waiting on notFull_ (under mu_)
    size_t busy_ = 0;                      // Consumers handling an item they took (under mu_)
};

// A device-wide queue: closes when its last registered producer lets go. The creator holds
// the first registration.
template <class T>
class DeviceQueue {
public:
    explicit DeviceQueue(size_t capacity) : c(capacity) {}
    void AddProducers(int n) { producers_.fetch_add(n, std::memory_order_acq_rel); }
    void ReleaseProducer() {
        if (producers_.fetch_sub(1, std::memory_order_acq_rel) == 1) c.Close();
    }
    int Producers() const { return producers_.load(std::memory_order_acquire); }

    Chan<T> c;

private:
    std::atomic<int> producers_{1};
};

// A count of running routines with a wait for zero.
struct WaitGroup {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
    void Add(int k) {
        std::lock_guard lk(m);
        n += k;
    }
    void Done() {
        std::lock_guard lk(m);
        if (--n == 0) cv.notify_all();
    }
    void Wait() {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return n == 0; });
    }
};

struct QueueHandshakeElement {
    uint32_t msgType = 0;
    std::unique_ptr<MessageBuffer> buffer;
    size_t packetOffset = 0;
    size_t packetLen = 0;
    std::shared_ptr<conn::Endpoint> endpoint;

    std::span<uint8_t> packet() { return {buffer->data() + packetOffset, packetLen}; }
};

// The peer's queue owns the containers it holds; the device queue holds the same containers
// as borrowed references, and whoever takes one from the peer queue returns it to the pools.
using outboundQueue = DeviceQueue<QueueOutboundElementsContainer*>;
using inboundQueue = DeviceQueue<QueueInboundElementsContainer*>;
using handshakeQueue = DeviceQueue<QueueHandshakeElement>;
using autodrainingOutboundQueue = Chan<QueueOutboundElementsContainer*>;
using autodrainingInboundQueue = Chan<QueueInboundElementsContainer*>;

inline std::unique_ptr<outboundQueue> newOutboundQueue() {
    return std::make_unique<outboundQueue>(QueueOutboundSize);
}
inline std::unique_ptr<inboundQueue> newInboundQueue() {
    return std::make_unique<inboundQueue>(QueueInboundSize);
}
inline std::unique_ptr<handshakeQueue> newHandshakeQueue() {
    return std::make_unique<handshakeQueue>(QueueHandshakeSize);
}

// Returns every queued container, its elements and their buffers to the pools; waits for a
// worker that still processes a container. Empty references (stop sentinels) are dropped.
void flushInboundQueue(Pools& pools, autodrainingInboundQueue& q);
void flushOutboundQueue(Pools& pools, autodrainingOutboundQueue& q);

}  // namespace kovex::device
