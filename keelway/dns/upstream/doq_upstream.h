// DNS over QUIC (RFC 9250): one QUIC connection per upstream, one bidirectional stream per
// query carrying the message with ID 0 behind a two-byte length, ALPN "doq". The upstream
// drives ngtcp2 and BoringSSL's QUIC interface itself with its own UDP sockets and timers,
// all on the DNS event loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

#include "keelway/common/logger.h"
#include "keelway/dns/common/uv.h"
#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/net/tls_session_cache.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class DoqUpstream : public Upstream {
public:
    enum State : int32_t { STOP = 0, HANDSHAKE = 1, RUN = 2 };

    DoqUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config,
                std::vector<CertFingerprint> fingerprints);
    ~DoqUpstream() override;

    // A "quic://host[:port]" address (port 853 by default), without credentials or path.
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override;

    State state() const { return state_.load(); }
    // Where a stream's reply bytes stand: a 2-byte length and then the message; more bytes
    // than the length announces are a fault of the server.
    enum ReplyFraming { RF_MORE, RF_COMPLETE, RF_OVERSIZE };
    static ReplyFraming reply_framing(Uint8View received);
    // The message behind the length prefix (data shorter than 2 bytes is read whole).
    static ldns_pkt_ptr parse_reply(Uint8View data, ldns_status* status);
    // What `send_alert` records on the QUIC connection for an alert it sends.
    static int tls_error_for_alert(uint8_t alert);
    // The last error a failed handshake leaves for the pending requests, given the TLS
    // error recorded on the connection (0: none, and the requests get "Connection error").
    static Error<DnsError> handshake_failure(int recorded_tls_error);
    // Shorter windows for tests, which must not wait minutes for them.
    void set_keepalive_window_for_test(Millis window) { keepalive_window_ = window; }
    void set_quic_keepalive_for_test(Millis timeout) { quic_keepalive_ = timeout; }

private:
    struct SocketContext {
        DoqUpstream* upstream;
        SocketAddress address;
        SocketPtr socket;
    };
    using SocketContextPtr = std::unique_ptr<SocketContext>;
    struct Candidates {
        std::vector<SocketContextPtr> list;
        SocketContext* current = nullptr;
    };
    struct Selected {
        SocketContextPtr peer;
    };
    // What a waiting exchange finds when it resumes; shared with the request, which may
    // be gone by then.
    struct Waiter {
        bool done = false;
        bool timed_out = false;
        std::coroutine_handle<> handle;
        ldns_pkt_ptr reply;
        Error<DnsError> error;
    };
    struct Request {
        uint64_t id = 0;
        Uint8Vector query;
        bool sent = false;
        std::shared_ptr<Waiter> waiter;
        Request() = default;
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        // Marks the request completed and resumes its exchange.
        ~Request();
    };
    struct Stream {
        uint64_t request_id = 0;
        Uint8Vector receive;
        // The length prefix and the query; `acked` bytes at its front are done with.
        Uint8Vector send;
        size_t acked = 0;
        int32_t read_position = 0;
    };
    struct SslDeleter {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    struct ConnDeleter {
        void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
    };

    int reinit();
    void disconnect(std::string_view reason);
    int flush();
    int send_packet(SocketContext* context, const uint8_t* data, size_t length);
    int feed_data(const uint8_t* data, size_t length);
    void schedule_retransmit();
    int init_quic_conn(SocketContext* context);
    int init_ssl();
    int connect_to_peers(const std::vector<SocketAddress>& addresses);
    SocketContext* socket_of_moment() const;
    void drop_candidate(SocketContext* context, bool to_back);
    int replay_initial_flight(SocketContext* context);
    void move_address_to_back(const SocketAddress& address);

    void send_requests();
    // From inside a QUIC callback packets may not be written: the sending runs next on the loop.
    void send_requests_soon();
    int write_streams();
    void process_reply(uint64_t request_id, const uint8_t* data, size_t length);
    void fail_request(uint64_t request_id, Error<DnsError> error);
    void start_req_idle_timer();
    void update_req_idle_timer();
    void update_keepalive_window_timer();
    bool keepalive_window_passed() const;

    static void on_socket_connected(void* arg);
    static void on_socket_read(void* arg, Uint8View data);
    static void on_socket_close(void* arg, Error<SocketError> error);

    static int set_read_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const uint8_t* secret,
                               size_t length);
    static int set_write_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const uint8_t* secret,
                                size_t length);
    static int add_handshake_data(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data, size_t length);
    static int flush_flight(SSL* ssl);
    static int send_alert(SSL* ssl, ssl_encryption_level_t level, uint8_t alert);
    static int ssl_verify_callback(X509_STORE_CTX* ctx, void* arg);
    int on_key(ssl_encryption_level_t level, const uint8_t* secret, size_t length, bool rx);

    static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                                size_t length, void* user_data);
    static int version_negotiation(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, const uint32_t* sv, size_t nsv,
                                   void* user_data);
    static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t offset,
                                const uint8_t* data, size_t length, void* user_data, void* stream_user_data);
    static int acked_stream_data_offset(ngtcp2_conn* conn, int64_t stream_id, uint64_t offset, uint64_t length,
                                        void* user_data, void* stream_user_data);
    static int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                            void* user_data, void* stream_user_data);
    static void rand_cb(uint8_t* dest, size_t length, const ngtcp2_rand_ctx* ctx);
    static int new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user_data);
    static int update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                          ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                          uint8_t* tx_iv, const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                          size_t secretlen, void* user_data);
    static int handshake_confirmed(ngtcp2_conn* conn, void* user_data);
    static int extend_max_local_streams_bidi(ngtcp2_conn* conn, uint64_t max_streams, void* user_data);

    using Timer = UvPtr<uv_timer_s>;
    Timer make_timer();
    static void start_timer(const Timer& timer, Millis delay, uv_timer_cb cb);
    static void stop_timer(const Timer& timer);
    static void on_retransmit(uv_timer_t* handle);
    static void on_handshake_timer(uv_timer_t* handle);
    static void on_short_timeout(uv_timer_t* handle);
    static void on_keepalive_window(uv_timer_t* handle);

    Logger log_{"DOQ upstream"};
    std::atomic<State> state_{STOP};
    std::vector<SocketAddress> server_addresses_;
    std::unique_ptr<Bootstrapper> bootstrapper_;
    std::variant<std::monostate, Candidates, Selected> peers_;
    SocketAddress path_local_;
    SocketAddress path_remote_;
    ngtcp2_callbacks callbacks_{};
    uint64_t max_packet_size_ = 1232;
    uint32_t quic_version_ = NGTCP2_PROTO_VER_V1;
    Uint8Vector send_buffer_;
    size_t send_buffer_fill_ = 0;
    std::vector<Uint8Vector> initial_flight_;
    bool recording_ = false;
    // Set while QUIC reads a datagram: queries that replies start meanwhile wait for the
    // flush that follows the read, so they share packets and none is written from
    // inside QUIC's callbacks.
    bool reading_ = false;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
    std::array<std::deque<Uint8Vector>, 3> crypto_data_;
    std::deque<int64_t> pending_writes_;
    std::unordered_map<int64_t, Stream> streams_;
    std::unordered_map<uint64_t, std::unique_ptr<Request>> requests_;
    Timer short_timeout_timer_;
    Timer handshake_timer_;
    Timer retransmit_timer_;
    Timer keepalive_window_timer_;
    Millis quic_keepalive_{30000};
    Millis keepalive_window_{180000};
    uint64_t last_activity_ns_ = 0;
    std::array<uint8_t, 32> static_secret_{};
    TlsSessionCache session_cache_;
    Error<DnsError> last_error_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<CertFingerprint> fingerprints_;
};

}  // namespace hc::dns
