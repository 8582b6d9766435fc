// An in-memory TUN device: packets injected by the test come out of Read; packets the
// device writes are collected.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "kovex/tun/tun.h"

namespace kovex::device::testing {

// The test thread and the device's threads meet here under one mutex, which guards the packet
// queue, the event queue, the written list, the MTU and the closed flag. Inject feeds Read, Event
// feeds NextEvent, and Write fills the list that WaitWritten returns. These waits share one
// condition variable, so each change that can end a wait notifies all waiters: waking just one
// could pick a thread whose condition is still false.
class FakeTun : public tun::Device {
public:
    int BatchSize() override { return 1; }
    tun::Error Close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
        return std::nullopt;
    }
    std::optional<uint32_t> NextEvent() override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !events_.empty(); });
        // Events queued before Close are still handed out; nullopt comes only once the queue is
        // empty.
        if (events_.empty()) return std::nullopt;
        uint32_t e = events_.front();
        events_.pop_front();
        return e;
    }
    void Event(uint32_t bits, int newMtu = 0) {
        std::lock_guard lk(mu_);
        // Zero keeps the current MTU. A new value is stored under the same lock and before the
        // event, so whoever receives the event already reads the new MTU.
        if (newMtu) mtu_ = newMtu;
        events_.push_back(bits);
        cv_.notify_all();
    }
    tun::Error MTU(int& mtu) override {
        std::lock_guard lk(mu_);
        mtu = mtu_;
        return std::nullopt;
    }
    tun::Error Name(std::string& name) override {
        name = "fake";
        return std::nullopt;
    }
    tun::Error Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t& n) override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
        n = 0;
        // Closing wins over queued packets: unlike events, they are no longer delivered.
        if (closed_) return std::string(tun::ErrClosed);
        auto pkt = std::move(in_.front());
        in_.pop_front();
        std::memcpy(bufs[0].data() + offset, pkt.data(), pkt.size());
        sizes[0] = pkt.size();
        n = 1;
        return std::nullopt;
    }
    tun::Error Write(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) override {
        std::lock_guard lk(mu_);
        // The bytes before offset are headroom and are left out of the copy.
        for (auto& b : bufs) out_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
        n = bufs.size();
        cv_.notify_all();
        return std::nullopt;
    }

    void Inject(std::vector<uint8_t> pkt) {
        std::lock_guard lk(mu_);
        in_.push_back(std::move(pkt));
        cv_.notify_all();
    }
    // Waits up to the timeout for `count` written packets.
    std::vector<std::vector<uint8_t>> WaitWritten(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        // A timeout is not reported: the caller must check the size. The list is never cleared, so
        // count means all packets since construction.
        cv_.wait_for(lk, timeout, [&] { return out_.size() >= count; });
        return out_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> in_;
    std::deque<uint32_t> events_;
    int mtu_ = 1420;
    std::vector<std::vector<uint8_t>> out_;
    bool closed_ = false;
};

// An IPv4/UDP packet from src to dst with the given payload (checksums left zero).
inline std::vector<uint8_t> Ipv4Udp(const uint8_t src[4], const uint8_t dst[4], const std::vector<uint8_t>& payload) {
    size_t total = 20 + 8 + payload.size();
    std::vector<uint8_t> p(total, 0);
    p[0] = 0x45;
    // Big-endian total length: a 300-byte payload gives 328, stored as 0x01 0x48.
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    // The UDP length counts its own 8-byte header: 300 bytes of payload give 308, stored as 0x01
    // 0x34.
    p[20] = 0x30;
    p[21] = 0x39;
    p[22] = 0x30;
    p[23] = 0x3a;
    p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    p[25] = static_cast<uint8_t>(8 + payload.size());
    if (!payload.empty()) std::memcpy(&p[28], payload.data(), payload.size());
    return p;
}

}  // namespace kovex::device::testing
