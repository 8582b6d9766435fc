// One HTTP/2 session over TLS to the tunnel endpoint, a child of the upstream
// multiplexer: every TCP connection is a CONNECT stream, all UDP flows share one
// "_udp2" stream and echo requests one "_icmp" stream; health checks are CONNECTs to
// "_check". Event-loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/http/http_codec.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/vpn/connect_stream_table.h"
#include "keelway/vpn/icmp_multiplexer.h"
#include "keelway/vpn/server_upstream.h"
#include "keelway/vpn/udp_multiplexer.h"

namespace hc {

// RFC 9113 names of codes 0 to 13, "unknown" for any other.
std::string_view http2_error_code_name(int64_t code);

class Http2Upstream : public MultiplexableUpstream {
public:
    static constexpr uint32_t INITIAL_STREAM_WINDOW = 131072;

    Http2Upstream(const VpnUpstreamProtocolConfig& protocol, int id, VpnClient* vpn, ServerHandler handler);
    ~Http2Upstream() override;

    // Also takes the credentials of the client session.
    bool init(VpnClient* vpn, ServerHandler handler) override;
    void deinit() override {}
    bool open_session(std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    void close_session() override;
    uint64_t open_connection(const TunnelAddressPair& /*addr*/, int /*proto*/, std::string_view /*app*/) override {
        return NON_ID;
    }
    void close_connection(uint64_t id, bool graceful, bool async) override;
    void shutdown_send(uint64_t id) override;
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t id, size_t length) override;
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, TcpFlowCtrlInfo info) override;
    void do_health_check() override { start_health_check(true); }
    void cancel_health_check() override { health_check_.reset(); }
    EndpointConnectionStats get_connection_stats() const override;
    void on_icmp_request(IcmpEchoRequestEvent& event) override;
    int get_key_exchange_group() const override;

    size_t open_connection_count() const override { return connections_.size() + udp_mux_.connection_count(); }
    bool open_child_connection(uint64_t id, const TunnelAddressPair& addr, int proto,
                               std::string_view app_name) override;
    void start_health_check(bool report_as_health_check_error) override;
    bool accepts_connections() const override { return !draining_; }

    // Bytes from the endpoint the client side has not taken yet (diagnostics and tests).
    uint64_t unread_size(uint64_t id) const { return connections_.unread_size(id); }

private:
    static constexpr uint32_t READ_ENABLED = ConnectStream<uint32_t>::READ_ENABLED;
    static constexpr uint32_t PEER_CLOSED = 1u << 1;
    static constexpr uint32_t CLOSED_HERE = 1u << 2;
    // The owner was told there is no room for this connection and waits for a write-flush notice.
    static constexpr uint32_t WAITING_ROOM = 1u << 3;

    struct TcpConnection : ConnectStream<uint32_t> {
        event_loop::ScopedTaskId read_out_task;
        event_loop::ScopedTaskId close_task;
    };
    struct HealthCheck {
        uint32_t stream_id = UINT32_MAX;
        event_loop::ScopedTaskId timer;
        VpnError result{};
        bool report_as_health_check_error = true;
    };

    VpnEventLoop* loop() const;
    std::optional<uint32_t> send_connect_request(uint64_t id, const TunnelAddress& destination,
                                                 std::string_view app_name);
    bool establish_http_session();
    void fail_session(std::optional<VpnError> error);
    // From inside a codec call outside the socket handler: the codec session is on the
    // call stack, so the close runs from the loop.
    void fail_session_soon(std::optional<VpnError> error);
    void start_drain();
    void finish_close(std::optional<VpnError> error);
    void raise_check_result(bool report, VpnError result);
    void close_tcp_connection(uint64_t id, bool graceful);
    void clean_tcp_connection_data(uint64_t id);
    void mark_waiting_room(uint64_t id, TcpConnection& conn);
    int deliver(uint64_t id, const uint8_t* data, size_t length);
    int read_out_pending_data(uint64_t id);
    void handle_response(const HttpHeaders& headers, uint32_t stream_id);
    void on_stream_processed(uint32_t stream_id, int32_t code);
    void on_readable();
    void read_rounds();

    static void net_handler(void* arg, int what, void* data);
    static void http_handler(void* arg, uint32_t what, void* data);
    static int verify_callback(X509_STORE_CTX* ctx, void* arg);
    static std::optional<uint64_t> open_stream_hook(void* owner, const TunnelAddress& destination,
                                                    std::string_view app_name);
    static int send_data_hook(void* owner, uint64_t stream_id, const uint8_t* data, size_t length);
    static void consume_hook(void* owner, uint64_t stream_id, size_t length);

    int tag_id_;
    HttpSession* session_ = nullptr;
    TcpSocket* socket_ = nullptr;
    int64_t input_depth_ = 0;
    // Read passes left at the smaller size since a client side last could not take all a
    // pass delivered to it.
    int small_read_passes_ = 0;
    bool delivery_fell_behind_ = false;
    bool close_pending_ = false;
    bool closing_ = false;
    // The endpoint's orderly GOAWAY arrived: no new streams, the session ends with its last
    // one. Cleared by the next open_session.
    bool draining_ = false;
    event_loop::ScopedTaskId close_task_;
    // The CONNECT being submitted, and whether the codec closed its stream during the call.
    std::optional<uint32_t> opening_stream_;
    bool opening_refused_ = false;
    std::optional<int32_t> verify_result_;
    std::optional<VpnError> pending_error_;
    ConnectStreamTable<TcpConnection> connections_;
    // Connections flagged WAITING_ROOM, in the order they ran out of room. A drained session socket
    // notifies only these, so a flush costs nothing per idle connection.
    std::vector<uint64_t> room_waiters_;
    UdpMultiplexer udp_mux_;
    IcmpMultiplexer icmp_mux_;
    std::string credentials_;
    std::optional<HealthCheck> health_check_;
    std::vector<uint32_t> unknown_streams_;
    uint32_t stream_id_step_ = 2;
    uint32_t next_stream_id_ = 1;
};

}  // namespace hc
