// A server upstream that does nothing: no session, no connections, nothing to send or
// check. The tests' upstream doubles derive from it and override what their test uses.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "keelway/vpn/server_upstream.h"

namespace hc::test {

class IdleUpstream : public ServerUpstream {
public:
    using ServerUpstream::ServerUpstream;

    void deinit() override {}
    bool open_session(std::optional<std::chrono::milliseconds>) override { return false; }
    void close_session() override {}
    uint64_t open_connection(const TunnelAddressPair&, int, std::string_view) override { return NON_ID; }
    void close_connection(uint64_t, bool, bool) override {}
    ssize_t send(uint64_t, const uint8_t*, size_t) override { return -1; }
    void consume(uint64_t, size_t) override {}
    size_t available_to_send(uint64_t) override { return 0; }
    void update_flow_control(uint64_t, TcpFlowCtrlInfo) override {}
    void do_health_check() override {}
    void cancel_health_check() override {}
    EndpointConnectionStats get_connection_stats() const override { return {}; }
    void on_icmp_request(IcmpEchoRequestEvent&) override {}
};

}  // namespace hc::test
