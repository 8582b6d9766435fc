// The lab proxy's UDP bind: the standard bind plus an optional interface pin for the IPv4 socket and
// an offline switch (SIGUSR1 / SIGUSR2) that drops every outgoing datagram while set.
#pragma once

#include <atomic>
#include <memory>

#include "kovex/conn/bind.h"

namespace kovex::labproxy {

class LabBind final : public conn::Bind {
public:
    explicit LabBind(std::shared_ptr<conn::StdNetBind> b, int index = 0) : bind_(std::move(b)), index_(index) {}

    int BatchSize() const override { return bind_->BatchSize(); }
    conn::Status Close() override { return bind_->Close(); }
    // Opens the bind; with an underlay index, pins the IPv4 socket to that interface.
    conn::Status Open(uint16_t port, std::vector<conn::ReceiveFunc>& fns, uint16_t& actualPort) override;
    conn::Status ParseEndpoint(std::string_view text, std::shared_ptr<conn::Endpoint>& out) override {
        return bind_->ParseEndpoint(text, out);
    }
    // While offline the datagrams are dropped and the send reports success.
    conn::Status Send(const std::vector<std::span<const uint8_t>>& bufs, const conn::Endpoint& ep) override;
    conn::Status SetMark(uint32_t) override { return std::nullopt; }
    int PeekLookAtSocketFd4() const { return bind_->PeekLookAtSocketFd4(); }

    void SetIndex(int index) { index_ = index; }
    void SetOffline(bool v) { offline_.store(v); }
    bool Offline() const { return offline_.load(); }

private:
    std::shared_ptr<conn::StdNetBind> bind_;
    int index_ = 0;
    std::atomic<bool> offline_{false};
};

}  // namespace kovex::labproxy
