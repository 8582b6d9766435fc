// A device for tests that drive time: its clock stands still until the test moves it (the timers
// follow it), it sends through a recording bind, reads and writes an in-memory TUN device and
// keeps every log line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tun.h"
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/uapi.h"
#include "recording_bind.h"

namespace kovex::device::testing {

struct ClockNode {
    NoisePrivateKey priv;
    const TimePoint base = SystemNow();
    std::atomic<int64_t> offsetNs{0};
    std::shared_ptr<RecordingBind> bind = std::make_shared<RecordingBind>();
    std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
    std::mutex mu;
    std::vector<std::string> lines;
    std::unique_ptr<Device> dev;

    ClockNode() {
        (void)newPrivateKey(priv);
        Logger log;
        log.Verbosef = [this](const std::string& l) { keep(l); };
        log.Errorf = [this](const std::string& l) { keep("ERROR: " + l); };
        dev = std::make_unique<Device>(
            bind, log, [this] { return Now(); }, -1, tun);
    }
    ~ClockNode() { dev->Close(); }
    TimePoint Now() const { return base + std::chrono::nanoseconds(offsetNs.load()); }
    // Moves the clock to `at` after base.
    void SetClock(std::chrono::nanoseconds at) {
        offsetNs = at.count();
        dev->Timers().ClockChanged();
    }
    std::chrono::nanoseconds Clock() const { return std::chrono::nanoseconds(offsetNs.load()); }
    std::string Pub() const { return ToHex(priv.publicKey().b); }
    std::string Port() const { return std::to_string(dev->net.port); }
    void Set(const std::string& text) {
        std::istringstream in(text);
        auto err = IpcSetOperation(*dev, in);
        ASSERT_FALSE(err) << err->Error();
    }
    size_t Logged(const std::string& part) {
        std::lock_guard lk(mu);
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
    }

private:
    void keep(const std::string& l) {
        std::lock_guard lk(mu);
        lines.push_back(l);
    }
};

inline bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds total = std::chrono::seconds(10)) {
    for (auto end = std::chrono::steady_clock::now() + total; std::chrono::steady_clock::now() < end;) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

// Datagrams the node sent to `to` ("127.0.0.1:port"), in order.
inline std::vector<std::vector<uint8_t>> SentTo(ClockNode& n, const std::string& to) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& c : n.bind->Calls()) {
        if (c.to != to) continue;
        for (auto& d : c.datagrams) out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kovex::device::testing
