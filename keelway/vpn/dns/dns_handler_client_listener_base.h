// The DNS handler's face towards the Tunnel as a client listener: through it the
// handler opens client connections of its own that carry queries unchanged to the
// server they were addressed to, through the endpoint or around it. One such
// connection carries the queries of one upstream-side connection; its answers go to
// on_dns_response. Connection ids of this side appear in logs as "L:". Event-loop
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/types.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/vpn/dns/dns_handler_server_upstream_base.h"

namespace hc {

class DnsHandlerClientListenerBase : public ClientListener {
public:
    static constexpr size_t MAX_BUFFERED_BYTES = 128 * 1024;
    // Queries of a UDP connection that wait for the Tunnel to accept it.
    static constexpr size_t MAX_PENDING_DATAGRAMS = 10;
    static constexpr size_t FLOW_CONTROL_WINDOW = 8 * 1024 * 1024;

    struct ListenerConnection {
        uint64_t id = 0;
        uint64_t upstream_conn_id = 0;
        int protocol = 0;  // 17 UDP, anything else TCP
        bool read_enabled = false;
        dns::TcpDnsBuffer answer_buffer;  // TCP: bytes not yet forming a whole answer
        Uint8Vector query_buffer;         // TCP: framed queries the Tunnel has not taken
        std::deque<Uint8Vector> pending_datagrams;
    };

    DnsHandlerClientListenerBase();
    ~DnsHandlerClientListenerBase() override;

    void deinit() override {}
    void complete_connect_request(uint64_t id, ClientConnectResult result) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    void close_connection_unreachable(uint64_t id) override { close_connection(id, false, true); }
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t, size_t) override {}
    TcpFlowCtrlInfo flow_control_info(uint64_t) override { return {FLOW_CONTROL_WINDOW, FLOW_CONTROL_WINDOW}; }
    void turn_read(uint64_t id, bool on) override;
    int process_client_packets(ClientPackets) override { return -1; }
    void handle_icmp_echo_reply(const IcmpEchoReply&) override {}

    virtual void on_dns_response(uint64_t upstream_id, const uint8_t* data, size_t length) = 0;

    // Sends one message of an upstream-side connection towards its own destination, on
    // the connection paired with it or a new one; the listener-side id.
    uint64_t send_as_listener(const DnsHandlerServerUpstreamBase::ConnectionInfo& info, const uint8_t* data,
                              size_t length, bool direct);
    void close_listener_connection_by_upstream_conn_id(uint64_t upstream_id);

    const ListenerConnection* find_listener_connection(uint64_t id) const;
    size_t listener_connection_count() const { return connections_.size(); }
    size_t pair_count() const { return pairs_.size(); }

private:
    bool raise_read(ListenerConnection& conn);
    void post_deferred_events();
    void run_deferred_events();
    // Raises CLOSED and forgets the connection and its pairing.
    void raise_closed(uint64_t id);

    std::vector<uint64_t> pending_closed_;
    std::vector<uint64_t> pending_read_;
    std::unordered_map<uint64_t, ListenerConnection> connections_;
    std::unordered_map<uint64_t, uint64_t> pairs_;  // upstream-side id -> listener-side id
    event_loop::ScopedTaskId deferred_events_task_;
    Logger log_{"DNS_HANDLER"};
};

}  // namespace hc
