// The upstream of connections routed past the tunnel: real sockets to the target,
// protected from the tunnel through the client session, and ICMP echo answered by a
// TCP connection attempt to port 443 of the target.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keelway/common/types.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/udp_socket.h"
#include "keelway/vpn/server_upstream.h"

namespace hc {

class DirectUpstream : public ServerUpstream {
public:
    static constexpr std::chrono::milliseconds TCP_TIMEOUT{604'800'000};
    static constexpr std::chrono::milliseconds UDP_TIMEOUT{300'000};
    static constexpr uint16_t ICMP_PROBE_PORT = 443;

    // udp_timeout: the silence after which a UDP flow ends with ETIMEDOUT.
    explicit DirectUpstream(int id, std::chrono::milliseconds udp_timeout = UDP_TIMEOUT);
    ~DirectUpstream() override;

    void deinit() override {}
    // Raises SESSION_OPENED at once: there is no session to open.
    bool open_session(std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    // Closes every connection (each announced) and drops outstanding echo requests.
    void close_session() override;
    // Host-name destinations are refused; protocol 6 opens TCP, 17 UDP.
    uint64_t open_connection(const TunnelAddressPair& addr, int proto, std::string_view app_name) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    // TCP: the target reads the end of the stream after the pending output, and reading
    // goes on until it ends its side.
    void shutdown_send(uint64_t id) override;
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t id, size_t length) override;
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, TcpFlowCtrlInfo info) override;
    void do_health_check() override {}
    void cancel_health_check() override {}
    EndpointConnectionStats get_connection_stats() const override { return {}; }
    void on_icmp_request(IcmpEchoRequestEvent& event) override;

    std::chrono::milliseconds udp_timeout() const { return udp_timeout_; }

private:
    struct SocketContext {
        DirectUpstream* upstream;
        uint64_t id;
    };
    struct TcpConnection {
        std::unique_ptr<SocketContext> context;
        UniquePtr<TcpSocket, &tcp_socket_destroy> socket;
    };
    struct UdpConnection {
        std::unique_ptr<SocketContext> context;
        UniquePtr<UdpSocket, &udp_socket_destroy> socket;
        bool read_enabled = false;
    };
    struct IcmpContext {
        DirectUpstream* upstream;
        SocketAddress peer;
        uint16_t id;
        uint16_t seqno;
    };
    struct IcmpRequest {
        UniquePtr<TcpSocket, &tcp_socket_destroy> socket;
        std::unique_ptr<IcmpContext> context;
    };

    uint64_t open_tcp_connection(const SocketAddress& peer);
    uint64_t open_udp_connection(const SocketAddress& peer);
    void schedule_report();
    void report();
    void protect(void* event) const;
    SocketManager* socket_manager() const;
    void cancel_icmp_request(uint16_t id, uint16_t seqno);

    static void tcp_socket_handler(void* arg, int what, void* data);
    static void udp_socket_handler(void* arg, int what, void* data);
    static void icmp_socket_handler(void* arg, int what, void* data);
    void on_tcp_readable(uint64_t id);
    void on_udp_readable(uint64_t id);

    std::chrono::milliseconds udp_timeout_;
    std::unordered_map<uint64_t, TcpConnection> tcp_connections_;
    std::unordered_map<uint64_t, UdpConnection> udp_connections_;
    std::unordered_set<uint64_t> opened_to_report_;
    std::unordered_map<uint64_t, bool> closes_to_run_;
    // Echo requests whose probe failed before it started: answered by the report task.
    std::vector<IcmpEchoReply> replies_to_report_;
    event_loop::ScopedTaskId report_task_;
    std::map<uint16_t, std::vector<IcmpRequest>> icmp_requests_;
    std::vector<uint8_t> datagram_;
};

// The ICMP answer that a probe's outcome stands for: 0 for a completed connection,
// else the errno of its failure.
IcmpEchoReply direct_upstream_echo_reply(const SocketAddress& peer, uint16_t id, uint16_t seqno, int error);

}  // namespace hc
