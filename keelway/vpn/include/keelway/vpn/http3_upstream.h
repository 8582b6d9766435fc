// One QUIC connection to the tunnel endpoint over one UDP socket with an HTTP/3 client
// session on it: every TCP connection is a CONNECT stream with its unread buffer, all
// UDP flows share one "_udp2" stream and echo requests one "_icmp" stream; health
// checks are CONNECTs to "_check". The connection is opened afresh or continued from
// the QUIC connector of the endpoint ping. Closes asked for while a datagram is being
// fed to the session complete after that input pass. Event-loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <event2/util.h>
#include <openssl/ssl.h>

#include "keelway/common/datagram_run.h"
#include "keelway/common/enum_names.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/http/http3_session.h"
#include "keelway/vpn/connect_stream_table.h"
#include "keelway/vpn/icmp_multiplexer.h"
#include "keelway/vpn/server_upstream.h"
#include "keelway/vpn/udp_multiplexer.h"

struct event;
struct evbuffer;

namespace hc {

struct UdpSocket;

// RFC 9114 names of the HTTP/3 error codes 0x100 to 0x110, "unknown" for any other.
std::string_view http3_error_code_name(uint64_t code);
// The bytes an HTTP/3 DATA frame header takes in front of a payload of that length.
size_t http3_data_frame_header_size(size_t length);

class Http3Upstream : public ServerUpstream {
public:
    enum State : int {
        H3US_IDLE = 0,
        H3US_ESTABLISHING = 1,
        H3US_ESTABLISHED = 2,
        H3US_CLOSING = 3,
    };

    // The protocol record's second word is the QUIC version (0: version 1).
    Http3Upstream(const VpnUpstreamProtocolConfig& protocol, int id, VpnClient* vpn = nullptr,
                  ServerHandler handler = {});
    ~Http3Upstream() override;
    Http3Upstream(const Http3Upstream&) = delete;
    Http3Upstream& operator=(const Http3Upstream&) = delete;

    // Also takes the credentials of the client session.
    bool init(VpnClient* vpn, ServerHandler handler) override;
    void deinit() override {}
    bool open_session(std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    void close_session() override;
    uint64_t open_connection(const TunnelAddressPair& addr, int proto, std::string_view app_name) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    // The end of the stream leaves after the body already queued on it.
    void shutdown_send(uint64_t id) override;
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    // Credit returns as data reaches the client side, not here.
    void consume(uint64_t /*id*/, size_t /*length*/) override {}
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, TcpFlowCtrlInfo info) override;
    void do_health_check() override;
    void cancel_health_check() override;
    // RTT from the smoothed estimate; the QUIC library keeps no loss count, so the loss
    // ratio is 0.
    EndpointConnectionStats get_connection_stats() const override;
    void on_icmp_request(IcmpEchoRequestEvent& event) override;
    int get_key_exchange_group() const override { return key_exchange_group_; }
    void handle_sleep() override;
    void handle_wake() override;

    // Diagnostics and tests.
    State state() const { return state_; }
    const http::Http3Settings& settings() const { return settings_; }
    std::chrono::milliseconds max_timer_delay() const { return max_timer_delay_; }
    // The longest delay the QUIC timer was armed for since the session opened.
    std::chrono::microseconds longest_timer_delay() const { return longest_timer_delay_; }
    uint64_t unread_size(uint64_t id) const { return connections_.unread_size(id); }
    size_t pending_connect_count() const { return pending_connects_.size(); }
    std::optional<uint64_t> udp_stream_id() const { return udp_mux_.stream_id(); }

private:
    static constexpr uint32_t READ_ENABLED = ConnectStream<uint64_t>::READ_ENABLED;
    static constexpr uint32_t CONNECTED = 1u << 1;
    static constexpr uint32_t STREAM_CLOSED = 1u << 2;
    static constexpr uint32_t WRITER_WAITING = 1u << 3;
    static constexpr uint32_t FIN_SENT = 1u << 4;  // this side ended its direction of the stream

    struct TcpConnection : ConnectStream<uint64_t> {
        uint64_t bytes_sent = 0;
        std::vector<uint8_t> arrived;  // body bytes of the current input pass, not yet delivered
    };
    struct PendingConnect {
        TunnelAddress destination;
        std::string app_name;
    };
    struct HealthCheck {
        std::optional<uint64_t> stream_id;
        event_loop::ScopedTaskId response_timer;
        event_loop::ScopedTaskId retry_timer;
        VpnError result{};
    };
    struct ConnectRequestResult {
        std::optional<uint64_t> stream_id;
        bool can_retry = false;
    };

    VpnEventLoop* loop() const;
    http::QuicNetworkPath network_path() const;
    bool make_socket(int fd);
    void run_expiry();
    bool open_fresh_session();
    bool take_over_session();
    void process_handoff_packet(std::vector<uint8_t> datagram);
    void on_readable();
    void fail_session(std::optional<VpnError> error);
    void complete_close(std::optional<VpnError> error);
    void complete_pending_close();
    // Ends a call into the session: the session closed during it goes, and a close asked
    // for during it completes now (true then).
    bool end_input_pass();
    void flush();
    // Datagrams the session writes during one flush are gathered while they share a size
    // and leave together, so a burst costs one system call.
    void queue_output(const uint8_t* data, size_t length);
    void send_output();
    void on_output_error(const VpnError& error);
    void post_after_input();
    void on_acknowledged();
    void arm_quic_timer(uint64_t ns);
    void destroy_timer();
    void drop_session();

    ConnectRequestResult send_connect_request(const TunnelAddress& destination, std::string_view app_name);
    void retry_pending_connects();
    void progress_pass();
    void udp_data_sent_step();
    void handle_response(uint64_t stream, const http::Response& response);
    void on_body(uint64_t stream, const uint8_t* data, size_t length);
    // The client side gets the bytes or, for what it does not take, the unread buffer.
    // `owned`, when given, holds the bytes and may be taken over by the unread buffer.
    void deliver_body(uint64_t id, uint64_t stream, const uint8_t* data, size_t length,
                      std::vector<uint8_t>* owned = nullptr);
    // Body bytes gathered during an input pass go to the client side: one connection's
    // before anything else of that connection is reported, all of them before a flush
    // returns their credit and when the pass ends.
    void deliver_arrival(uint64_t id);
    void gather(uint64_t id, TcpConnection& conn, const uint8_t* data, size_t length);
    void deliver_arrivals();
    void on_stream_finished(uint64_t stream);
    void on_stream_closed(uint64_t stream, uint32_t code);
    int read_out_pending_data(uint64_t id);
    void delivery_step(uint64_t id);
    void close_stream(uint64_t stream, uint64_t code);
    void close_tcp_connection(uint64_t id, bool graceful);
    void clean_tcp_connection_data(uint64_t id);
    void end_health_check(VpnError error);
    int mux_send(uint64_t stream, const uint8_t* data, size_t length);
    void consume_on_stream(uint64_t stream, size_t length);

    static void socket_handler(void* arg, int what, void* data);
    static int verify_callback(X509_STORE_CTX* ctx, void* arg);
    static void quic_timer_callback(evutil_socket_t fd, short what, void* arg);
    static http::Http3ClientCallbacks session_callbacks(Http3Upstream* self);
    static std::optional<uint64_t> open_stream_hook(void* owner, const TunnelAddress& destination,
                                                    std::string_view app_name);
    static int send_data_hook(void* owner, uint64_t stream_id, const uint8_t* data, size_t length);
    static void consume_hook(void* owner, uint64_t stream_id, size_t length);

    State state_ = H3US_IDLE;
    std::chrono::milliseconds max_timer_delay_{0};
    std::chrono::microseconds longest_timer_delay_{0};
    UdpSocket* socket_ = nullptr;
    sockaddr_storage local_{};
    socklen_t local_len_ = 0;
    SocketAddress remote_;
    std::vector<uint8_t> recv_buffer_;
    evbuffer* body_chains_ = nullptr;  // a send's bytes on their way to the session
    DatagramRun out_run_;
    bool gathering_ = false;
    bool gathering_input_ = false;  // body bytes wait in `arrived` until they are delivered
    uint64_t flushes_ = 0;          // flushes so far: a read's arrival time is taken anew after one
    std::vector<uint64_t> arrival_ids_;
    // The connection the last gathered body bytes went to: a pass brings many frames of one
    // stream. Forgotten after the pass, before its deliveries and whenever a connection goes.
    TcpConnection* last_body_conn_ = nullptr;
    uint64_t last_body_id_ = 0;
    uint64_t last_body_stream_ = 0;
    std::vector<std::vector<uint8_t>> spare_arrival_buffers_;
    std::unique_ptr<http::Http3Client> session_;
    std::unique_ptr<http::Http3Client> retired_session_;  // closed during its own input pass
    http::Http3Settings settings_;
    ConnectStreamTable<TcpConnection> connections_;
    // By connection id, which is the order the Tunnel opened them: the order they are sent in.
    std::map<uint64_t, PendingConnect> pending_connects_;
    std::unordered_map<uint64_t, bool> pending_closes_;
    event_loop::ScopedTaskId handoff_task_;
    event_loop::ScopedTaskId delivery_task_;
    event_loop::ScopedTaskId ack_task_;
    event_loop::ScopedTaskId pending_close_task_;
    event_loop::ScopedTaskId after_input_task_;
    event_loop::ScopedTaskId output_failure_task_;
    UdpMultiplexer udp_mux_;
    IcmpMultiplexer icmp_mux_;
    event* quic_timer_ = nullptr;
    uint64_t timer_deadline_ns_ = 0;  // when the armed QUIC timer is due
    std::string credentials_;
    std::optional<HealthCheck> health_check_;
    bool in_input_ = false;
    bool close_pending_ = false;
    int32_t verify_result_ = 0;
    bool certificate_failed_ = false;
    std::optional<VpnError> pending_error_;
    SSL* ssl_ = nullptr;
    int key_exchange_group_ = 0;
};

HC_ENUM_NAMES(Http3Upstream::State, H3US_IDLE, H3US_ESTABLISHING, H3US_ESTABLISHED, H3US_CLOSING)

}  // namespace hc
