// The tunnel device interface: the contract between the Kovex device and its packet source
// (a kernel TUN device in tests, the userspace network stack in the lab proxy).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace kovex::tun {

// Device events, a bit set delivered through the event queue.
enum Event : int {
    EventUp = 1,         // bring the Kovex device up
    EventDown = 2,       // bring it down
    EventMTUUpdate = 4,  // the MTU changed; read it again with MTU()
};

struct Error {
    int errnum = 0;       // errno value when the failure came from the system, else 0
    bool closed = false;  // the device is closed (the TUN reader ends quietly on this)
    std::string message;
};
using Status = std::optional<Error>;

// The one closed-device error value; compare with IsClosed().
inline Error ErrClosed() {
    return Error{0, true, "tun: device closed"};
}
inline bool IsClosed(const Status& s) {
    return s.has_value() && s->closed;
}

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

class Device {
public:
    virtual ~Device() = default;

    // The most packets one Read may deliver.
    virtual int BatchSize() const = 0;
    // Releases the device; a waiting Read returns ErrClosed() and the event queue closes.
    virtual Status Close() = 0;
    // The receiving end of the device's event queue.
    virtual std::shared_ptr<EventQueue> Events() = 0;
    // The operating-system file descriptor of the device, -1 when there is none.
    virtual int File() const = 0;
    virtual Status MTU(int& mtu) const = 0;
    virtual Status Name(std::string& name) const = 0;
    // Puts one packet into each buffer from byte `offset` on and its length into the matching size;
    // `n` says how many buffers were filled. Blocks until at least one packet is there.
    virtual Status Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                        size_t& n) = 0;
    // Each buffer, from byte `offset` to its end, is one IP packet to deliver. `n` counts the buffers taken.
    // The device copies what it keeps: the caller may reuse the buffers once Write returns.
    virtual Status Write(std::span<const std::span<const uint8_t>> bufs, size_t offset, size_t& n) = 0;
};

}  // namespace kovex::tun
