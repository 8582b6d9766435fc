// An upstream that accepts connections without connecting anywhere and never carries
// data: a TCP connection routed here is reported open at once, so that the client
// starts sending and its first bytes can be read for a domain before the connection
// moves to its real upstream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/vpn/server_upstream.h"

namespace hc {

class FakeUpstream : public ServerUpstream {
public:
    explicit FakeUpstream(int id) : ServerUpstream(id) {}
    ~FakeUpstream() override = default;

    void deinit() override {}
    // Opens at once and raises no SESSION_OPENED.
    bool open_session(std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    // Announces the closing of every connection not yet closed, announced or not.
    void close_session() override;
    uint64_t open_connection(const TunnelAddressPair& addr, int proto, std::string_view app_name) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t id, size_t length) override;
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, TcpFlowCtrlInfo info) override;
    void do_health_check() override;
    void cancel_health_check() override;
    EndpointConnectionStats get_connection_stats() const override;
    void on_icmp_request(IcmpEchoRequestEvent& event) override;

private:
    // Announces, in one task, every opening of the turn before every asynchronous close.
    void schedule_flush();
    void flush();

    std::unordered_set<uint64_t> opened_;
    std::unordered_set<uint64_t> to_close_;
    event_loop::ScopedTaskId flush_task_;
    bool open_ = false;
};

}  // namespace hc
