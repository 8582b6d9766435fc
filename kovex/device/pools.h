// Recycled message buffers, queue elements and element containers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kovex/conn/endpoint.h"
#include "kovex/device/keypair.h"
#include "kovex/device/messages.h"
#include "kovex/tun/spin_wait.h"

namespace kovex::device {

class PeerCore;

inline constexpr uint32_t PreallocatedBuffersPerPool = 0;

using MessageBuffer = std::array<uint8_t, MaxMessageSize>;

// A free list with an optional bound on the objects handed out at once (0: no bound).
template <class T>
class WaitPool {
public:
    using Constructor = std::function<std::unique_ptr<T>()>;
    WaitPool(uint32_t max, Constructor ctor) : max_(max), ctor_(std::move(ctor)) {}

    std::unique_ptr<T> Get() {
        if (max_ != 0) {
            std::unique_lock lk(lock_);
            cond_.wait(lk, [&] { return count_ < max_; });
            ++count_;
        }
        {
            std::lock_guard<SpinMutex> fl(freeLock_);
            if (!free_.empty()) {
                auto obj = std::move(free_.back());
                free_.pop_back();
                return obj;
            }
        }
        return ctor_();
    }

    void Put(std::unique_ptr<T> obj) {
        if (!obj) return;
        {
            std::lock_guard<SpinMutex> fl(freeLock_);
            free_.push_back(std::move(obj));
        }
        if (max_ == 0) return;
        {
            std::lock_guard lk(lock_);
            --count_;
        }
        cond_.notify_one();
    }

    uint32_t Count() {
        std::lock_guard lk(lock_);
        return count_;
    }
    size_t FreeCount() {
        std::lock_guard<SpinMutex> fl(freeLock_);
        return free_.size();
    }

private:
    const uint32_t max_;
    Constructor ctor_;
    std::mutex lock_;
    std::condition_variable cond_;
    uint32_t count_ = 0;
    SpinMutex freeLock_;
    std::vector<std::unique_ptr<T>> free_;
};

// How long a latch that is held elsewhere is watched before its taker sleeps.
inline constexpr std::chrono::microseconds LatchWatch{50};

// A completion latch: locked by the producer, released by the worker (another thread),
// locked again by whoever waits for the finished container.
// The state is 0 (free), 1 (held) or 2 (held, and a taker may sleep on it), so that Unlock makes the wake-up
// system call only when someone may sleep.
class Latch {
public:
    void Lock() {
        SpinFor(LatchWatch, [&] { return state_.load(std::memory_order_relaxed) == 0; });
        uint32_t c = 0;
        if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
        // Marked as slept on before each sleep, and taken as slept on, since another taker may still sleep.
        if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
        while (c != 0) {
            FutexWait(state_, 2);
            c = state_.exchange(2, std::memory_order_acquire);
        }
    }
    void Unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) FutexWake(state_, 1);
    }
    bool IsLocked() const { return state_.load(std::memory_order_acquire) != 0; }
    void Reset() { state_.store(0, std::memory_order_release); }

private:
    std::atomic<uint32_t> state_{0};
};

struct QueueOutboundElement {
    std::unique_ptr<MessageBuffer> buffer;
    // The IP packet before encryption, the whole datagram after it; a view into buffer or into extra.
    std::span<uint8_t> packet;
    std::vector<uint8_t> extra;
    uint64_t nonce = 0;
    std::shared_ptr<Keypair> keypair;
    std::shared_ptr<PeerCore> peer;
    uint32_t padding = 0;
    bool isKeepalive = false;

    void clearPointers() {
        buffer.reset();
        packet = {};
        extra.clear();
        keypair.reset();
        peer.reset();
    }
};

struct QueueInboundElement {
    std::unique_ptr<MessageBuffer> buffer;
    std::span<uint8_t> packet;
    bool decrypted = false;  // false when the content did not authenticate
    uint64_t counter = 0;
    std::shared_ptr<Keypair> keypair;
    std::shared_ptr<conn::Endpoint> endpoint;
    uint32_t padding = 0;

    void clearPointers() {
        buffer.reset();
        packet = {};
        keypair.reset();
        endpoint.reset();
    }
};

template <class Elem>
struct ElementsContainer {
    Latch latch;
    std::vector<std::unique_ptr<Elem>> elems;
};
using QueueOutboundElementsContainer = ElementsContainer<QueueOutboundElement>;
using QueueInboundElementsContainer = ElementsContainer<QueueInboundElement>;

// The five pools of a device.
class Pools {
public:
    // batchSize is asked anew whenever a container is constructed.
    explicit Pools(std::function<size_t()> batchSize);

    std::unique_ptr<QueueInboundElementsContainer> GetInboundElementsContainer();
    void PutInboundElementsContainer(std::unique_ptr<QueueInboundElementsContainer> c);
    std::unique_ptr<QueueOutboundElementsContainer> GetOutboundElementsContainer();
    void PutOutboundElementsContainer(std::unique_ptr<QueueOutboundElementsContainer> c);
    std::unique_ptr<MessageBuffer> GetMessageBuffer();
    void PutMessageBuffer(std::unique_ptr<MessageBuffer> b);
    std::unique_ptr<QueueInboundElement> GetInboundElement();
    void PutInboundElement(std::unique_ptr<QueueInboundElement> e);
    std::unique_ptr<QueueOutboundElement> GetOutboundElement();
    void PutOutboundElement(std::unique_ptr<QueueOutboundElement> e);

    WaitPool<QueueInboundElementsContainer> inboundElementsContainer;
    WaitPool<QueueOutboundElementsContainer> outboundElementsContainer;
    WaitPool<MessageBuffer> messageBuffers;
    WaitPool<QueueInboundElement> inboundElements;
    WaitPool<QueueOutboundElement> outboundElements;
};

}  // namespace kovex::device
