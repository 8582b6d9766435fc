// The client listener of the TUN device: it owns the userspace TCP/IP stack that reads the
// device, offers every connection the stack terminates to the engine, and carries data,
// flow control, closes and ICMP echo between the two. Everything runs on the engine's loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/os_tunnel.h"
#include "keelway/tcpip/tcpip.h"

namespace hc {

struct VpnTunListenerConfig {
    // The TUN descriptor (the listener's stack reads a duplicate of it, so the device keeps
    // its own), or -1 for packet mode: packets come through process_client_packets and
    // leave as CLIENT_EVENT_OUTPUT.
    int32_t fd = -1;
    // The platform tunnel object; giving it together with a descriptor is refused at init.
    VpnOsTunnel* tunnel = nullptr;
    uint32_t mtu = 0;  // 0 means 1500
    uint32_t tcp_receive_buffer_size = 0;
    uint32_t tcp_send_buffer_size = 0;
    const char* pcap_file = nullptr;  // copied
};

class TunListener : public ClientListener {
public:
    explicit TunListener(const VpnTunListenerConfig& config);
    ~TunListener() override;

    InitResult init(VpnClient* engine, ClientHandler handler) override;
    void deinit() override;
    void complete_connect_request(uint64_t id, ClientConnectResult result) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    void close_connection_unreachable(uint64_t id) override;
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t id, size_t n) override;
    TcpFlowCtrlInfo flow_control_info(uint64_t id) override;
    void turn_read(uint64_t id, bool on) override;
    int process_client_packets(ClientPackets packets) override;
    void handle_icmp_echo_reply(const IcmpEchoReply& reply) override;

    // The MTU given to the stack.
    uint32_t mtu() const { return mtu_; }
    // Packets refused by process_client_packets for being longer than the stack takes.
    uint64_t oversized_packets() const { return oversized_packets_; }

private:
    struct Connection {
        int64_t in_flight = 0;
        bool read_enabled = false;
        bool close_pending = false;
        // The client ended its sending while data it sent was still queued here: the engine hears
        // of the end once it has read the queue.
        bool read_shutdown_pending = false;
        int protocol = 0;
        std::deque<std::vector<uint8_t>> unread;
        event_loop::ScopedTaskId read_task;
        event_loop::ScopedTaskId close_task;
    };

    static void tcpip_handler(void* arg, TcpipEvent event, void* data);
    void on_read(TcpipReadEvent& event);
    // UDP: one read per datagram, whatever the number of chunks it came in.
    void on_datagram(TcpipReadEvent& event, bool read_enabled);
    int read_out_pending_data(uint64_t id, Connection& connection);
    int read_out_queue(uint64_t id, Connection& connection);
    void post_close(uint64_t id, Connection& connection, bool graceful);
    Connection* find(uint64_t id);

    Logger log_{"TUN_LISTENER"};
    VpnTunListenerConfig config_;
    uint32_t mtu_;
    std::optional<std::string> pcap_file_;
    TcpipCtx* stack_ = nullptr;
    std::unordered_map<uint64_t, Connection> connections_;
    uint64_t oversized_packets_ = 0;
    // A datagram that arrived in several chunks, gathered for its one read (kept for its capacity).
    std::vector<uint8_t> datagram_;
};

}  // namespace hc
