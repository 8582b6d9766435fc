// A UDP bind that sends and receives through a real StdNetBind and records every send call: its
// destination, the datagram sizes and (unless switched off) a copy of the datagrams.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kovex/conn/bind.h"

namespace kovex::device::testing {

// Forwards each bind operation to an inner StdNetBind, so tests exercise real sockets while Send
// keeps a log on the way through. The log and the switch for keeping bytes share one mutex, since
// a test may read or clear them while other threads are sending. Tests read the log through Calls
// and can empty it with Forget between phases.
class RecordingBind final : public conn::Bind {
public:
    struct Call {
        std::string to;
        std::vector<size_t> sizes;
        std::vector<std::vector<uint8_t>> datagrams;
    };

    int BatchSize() const override { return inner_.BatchSize(); }
    conn::Status Close() override { return inner_.Close(); }
    conn::Status Open(uint16_t port, std::vector<conn::ReceiveFunc>& fns, uint16_t& actualPort) override {
        return inner_.Open(port, fns, actualPort);
    }
    conn::Status ParseEndpoint(std::string_view text, std::shared_ptr<conn::Endpoint>& out) override {
        return inner_.ParseEndpoint(text, out);
    }
    conn::Status Send(const std::vector<std::span<const uint8_t>>& bufs, const conn::Endpoint& ep) override {
        {
            // The entry is written before the datagrams go out, so a send that fails is logged as
            // well. The lock ends with this block, and a slow inner send therefore holds up
            // neither Calls nor Forget.
            std::lock_guard lk(mu_);
            Call c{ep.DstToString(), {}, {}};
            for (const auto& b : bufs) {
                c.sizes.push_back(b.size());
                // With copying off, datagrams stays empty while sizes is still filled, so index i
                // matches in both only for calls made with copying on.
                if (keepBytes_) c.datagrams.emplace_back(b.begin(), b.end());
            }
            calls_.push_back(std::move(c));
        }
        return inner_.Send(bufs, ep);
    }
    conn::Status SetMark(uint32_t mark) override { return inner_.SetMark(mark); }

    std::vector<Call> Calls() {
        std::lock_guard lk(mu_);
        // Returns a copy, which stays valid while further sends append to the log.
        return calls_;
    }
    void KeepBytes(bool on) {
        std::lock_guard lk(mu_);
        keepBytes_ = on;
    }
    void Forget() {
        std::lock_guard lk(mu_);
        calls_.clear();
    }

private:
    conn::StdNetBind inner_;
    std::mutex mu_;
    std::vector<Call> calls_;
    bool keepBytes_ = true;
};

}  // namespace kovex::device::testing
