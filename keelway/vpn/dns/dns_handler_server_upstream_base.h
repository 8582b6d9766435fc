// The DNS handler's face towards the Tunnel as an upstream: the Tunnel opens here every
// client connection to port 53 it routes to the handler, hands over the client's bytes
// and takes the answers back as read events. Queries are cut out of UDP datagrams (one
// per datagram) and out of TCP streams (2-byte big-endian length before each) and
// handed to on_dns_request; answers come back through send_response. Connection ids of
// this side appear in logs as "R:". Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/types.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/dns/net/dns_framing.h"
#include "keelway/vpn/dns_seams.h"

namespace hc {

class DnsHandlerServerUpstreamBase : public DnsHandler {
public:
    // More framed bytes than this waiting on one connection close it.
    static constexpr size_t MAX_BUFFERED_BYTES = 128 * 1024;
    static constexpr uint16_t DNS_PORT = 53;

    // One client connection as on_dns_request sees it.
    struct ConnectionInfo {
        uint64_t id = 0;
        int protocol = 0;
        const TunnelAddressPair* addresses = nullptr;
        std::string_view app_name;
    };

    struct UpstreamConnection {
        uint64_t id = 0;
        int protocol = 0;  // 17 UDP, anything else TCP
        TunnelAddressPair addresses;
        std::string app_name;
        bool vpn_resolver = false;
        int pending_udp_requests = 0;
        dns::TcpDnsBuffer request_buffer;  // TCP: bytes not yet forming a whole message
        Uint8Vector response_buffer;       // TCP: framed answers the Tunnel has not taken
        // TCP: the client ended its sending; queries read before that are still answered.
        bool send_shutdown = false;
        int pending_tcp_requests = 0;
    };

    explicit DnsHandlerServerUpstreamBase(int id);
    ~DnsHandlerServerUpstreamBase() override;

    void deinit() override {}
    bool open_session(std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    void close_session() override {}
    uint64_t open_connection(const TunnelAddressPair& addr, int proto, std::string_view app_name) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    // The client will send no more queries: the connection stays until the queries it
    // sent are answered.
    void shutdown_send(uint64_t id) override;
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t, size_t) override {}
    size_t available_to_send(uint64_t) override { return SIZE_MAX; }
    // The Tunnel reports room towards the client: answers it could not take before go
    // out then, else the last ones of a connection would wait for an answer that never
    // comes and a half-closed client would never see the end.
    void update_flow_control(uint64_t id, TcpFlowCtrlInfo info) override;
    void do_health_check() override {}
    void cancel_health_check() override {}
    EndpointConnectionStats get_connection_stats() const override { return {}; }
    void on_icmp_request(IcmpEchoRequestEvent&) override {}

    void notify_vpn_resolver_connection(uint64_t server_id) override;
    // Whether the upstream-side connection was opened by the VPN DNS resolver.
    bool is_vpn_resolver_upstream_connection(uint64_t server_id) const;

    // One answer for the client of an upstream-side connection.
    void send_response(uint64_t id, const uint8_t* data, size_t length);

    // The handler's own operations.
    virtual void close_listener_connection_by_upstream_conn_id(uint64_t upstream_id) = 0;
    virtual void on_dns_request(const ConnectionInfo& info, const uint8_t* data, size_t length) = 0;
    virtual void on_dns_response(uint64_t upstream_id, const uint8_t* data, size_t length) = 0;

    const UpstreamConnection* find_upstream_connection(uint64_t id) const;
    size_t upstream_connection_count() const { return connections_.size(); }

protected:
    static ConnectionInfo info_of(const UpstreamConnection& conn);
    const Logger& log() const { return log_; }

private:
    bool raise_read(UpstreamConnection& conn);
    void post_deferred_events();
    void run_deferred_events();
    void close_after_shutdown_if_done(uint64_t id);
    void flush_responses(uint64_t id);

    std::vector<uint64_t> pending_opened_;
    // TCP bytes taken from the client and not yet reported as sent: the Tunnel hands the
    // report on as the client side's consumption, which reopens the client's window.
    std::vector<std::pair<uint64_t, size_t>> pending_sent_;
    std::vector<uint64_t> pending_closed_;
    // TCP connections with answers waiting for the room the Tunnel has reported.
    std::vector<uint64_t> pending_flush_;
    std::unordered_map<uint64_t, UpstreamConnection> connections_;
    event_loop::ScopedTaskId deferred_events_task_;
    Logger log_{"DNS_HANDLER"};
};

std::string to_string(const DnsHandlerServerUpstreamBase::ConnectionInfo& info);

// The stream cutter of both faces: feeds the bytes to the reassembly and hands each
// whole length-prefixed message to on_message; a partial one stays in the reassembly.
template <typename F>
void cut_framed_messages(dns::TcpDnsBuffer& buffer, const uint8_t* data, size_t length, F&& on_message) {
    Uint8View rest{data, length};
    while (!rest.empty()) {
        rest = buffer.store(rest);
        if (std::optional<Uint8Vector> message = buffer.extract_packet()) {
            on_message(*message);
        }
    }
}

// Appends the 2-byte big-endian length and the message.
void append_framed(Uint8Vector& buffer, const uint8_t* data, size_t length);

}  // namespace hc
