// Bounded FIFO queues between the device's routines, with reference-counted closing of
// the device-wide queues.
#pragma once

#include <atomic>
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

namespace kovex::device {

inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;

// Many producers, many consumers; Put waits while full, TryPut does not.
template <class T>
class Chan {
public:
    explicit Chan(size_t capacity) : capacity_(capacity) {}

    // False when the queue is closed (nothing is put).
    bool Put(T v) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(v));
        size_.store(items_.size(), std::memory_order_relaxed);
        lk.unlock();
        notEmpty_.notify_one();
        return true;
    }
    // False when full or closed; v is then left as it was.
    bool TryPut(T& v) {
        std::unique_lock lk(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(v));
        size_.store(items_.size(), std::memory_order_relaxed);
        lk.unlock();
        notEmpty_.notify_one();
        return true;
    }
    // Waits for an item; none once the queue is closed and empty.
    std::optional<T> Take() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        return popLocked(lk);
    }
    std::optional<T> TryTake() {
        std::unique_lock lk(mu_);
        if (items_.empty()) return std::nullopt;
        return popLocked(lk);
    }
    void Close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    size_t Size() const { return size_.load(std::memory_order_relaxed); }
    size_t Capacity() const { return capacity_; }

private:
    T popLocked(std::unique_lock<std::mutex>& lk) {
        T v = std::move(items_.front());
        items_.pop_front();
        size_.store(items_.size(), std::memory_order_relaxed);
        lk.unlock();
        notFull_.notify_one();
        return v;
    }

    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> items_;
    std::atomic<size_t> size_{0};
    bool closed_ = false;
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
