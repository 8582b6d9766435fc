// The HTTP/3 session engine over ngtcp2 (with its BoringSSL crypto helper) and
// nghttp3: one QUIC connection carrying HTTP/3, a client role that opens request
// streams and a server role that answers them. The engine never touches a socket
// or a timer: received datagrams go in through `input` with their network path,
// datagrams leave through `on_output` inside `flush` (or `input` on the server,
// or the destructor), and the next timer deadline is reported by
// `on_expiry_update` after a flush.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <nghttp3/nghttp3.h>
#include <openssl/ssl.h>

#include "keelway/common/datagram_run.h"
#include "keelway/common/error.h"
#include "keelway/common/types.h"
#include "keelway/http/headers.h"

struct evbuffer;

namespace hc::http {

// A QUIC library error code (NGTCP2_ERR_*), or 0.
enum Http3Error : int {};
// "ERR_INTERNAL (-238)": the library's name of the code and the number; "NO_ERROR" for 0.
std::string code_text(Http3Error code);

struct QuicNetworkPath {
    const sockaddr* local = nullptr;
    uint32_t local_len = 0;
    const sockaddr* remote = nullptr;
    uint32_t remote_len = 0;
};

struct Http3Settings {
    int32_t congestion_control = 1;  // 1 CUBIC, 2 BBR, anything else Reno
    size_t max_udp_payload_size = 1350;
    uint64_t initial_max_stream_data_bidi_local = 256 * 1024;
    uint64_t initial_max_stream_data_bidi_remote = 256 * 1024;
    uint64_t initial_max_stream_data_uni = 256 * 1024;
    uint64_t initial_max_data = 1024 * 1024;
    uint64_t initial_max_streams_bidi = 100;
    uint64_t initial_max_streams_uni = 3;
    uint64_t idle_timeout_us = 30'000'000;
    uint64_t max_connection_window = 0;  // window auto-tuning ceiling; 0 leaves auto-tuning off
    uint64_t max_stream_window = 0;
    uint32_t quic_version = 0;  // 0 means version 1
};

// What `get_conn_info` answers. ngtcp2 0.12 keeps no byte or loss counters:
// `bytes_sent` counts what the session handed to `on_output`, and loss is not
// measured (always 0).
struct Http3ConnInfo {
    ngtcp2_conn_stat stat;
    uint64_t bytes_sent = 0;
    uint64_t bytes_lost = 0;
};

// Callbacks: `arg` goes first to every entry; a null entry drops the event.
struct Http3ClientCallbacks {
    void* arg = nullptr;
    void (*on_handshake_completed)(void* arg) = nullptr;
    void (*on_response)(void* arg, uint64_t stream_id, const Response& response) = nullptr;
    void (*on_trailers)(void* arg, uint64_t stream_id, Headers trailers) = nullptr;
    void (*on_body)(void* arg, uint64_t stream_id, const uint8_t* data, size_t length) = nullptr;
    void* reserved = nullptr;
    void (*on_stream_finished)(void* arg, uint64_t stream_id) = nullptr;
    void (*on_stream_closed)(void* arg, uint32_t stream_id, uint32_t error_code) = nullptr;
    void (*on_close)(void* arg, int error_code) = nullptr;
    void (*on_output)(void* arg, const QuicNetworkPath& path, const uint8_t* data, size_t length) = nullptr;
    void (*on_data_acked)(void* arg, uint64_t stream_id, size_t length) = nullptr;
    void (*on_expiry_update)(void* arg, uint64_t nanoseconds) = nullptr;
    void (*on_streams_available)(void* arg, uint64_t max_streams) = nullptr;
};

struct Http3ServerCallbacks {
    void* arg = nullptr;
    void (*on_request)(void* arg, uint64_t stream_id, const Request& request) = nullptr;
    void (*on_trailers)(void* arg, uint64_t stream_id, Headers trailers) = nullptr;
    void (*on_body)(void* arg, uint64_t stream_id, const uint8_t* data, size_t length) = nullptr;
    void* reserved = nullptr;
    void (*on_stream_finished)(void* arg, uint64_t stream_id) = nullptr;
    void (*on_stream_closed)(void* arg, uint32_t stream_id, uint32_t error_code) = nullptr;
    void (*on_close)(void* arg, int error_code) = nullptr;
    void (*on_output)(void* arg, const QuicNetworkPath& path, const uint8_t* data, size_t length) = nullptr;
    void (*on_data_acked)(void* arg, uint64_t stream_id, size_t length) = nullptr;
    void (*on_expiry_update)(void* arg, uint64_t nanoseconds) = nullptr;
    void (*on_streams_available)(void* arg, uint64_t max_streams) = nullptr;
};

class Http3Client;
class Http3Server;

template <typename T>
struct Http3Role;
template <>
struct Http3Role<Http3Client> : SessionRole<false, Http3ClientCallbacks> {};
template <>
struct Http3Role<Http3Server> : SessionRole<true, Http3ServerCallbacks> {};

using SslHandle = UniquePtr<SSL, &SSL_free>;

// A ":status" value: one or more decimal digits (leading zeros allowed) within 32 bits.
std::optional<uint32_t> parse_status_code(std::string_view text);

// Monotonic clock in nanoseconds, the time base of every QUIC timestamp here.
uint64_t quic_timestamp();

template <typename T>
class Http3Session {
public:
    using Callbacks = typename Http3Role<T>::Callbacks;

    Http3Session(const Http3Session&) = delete;
    Http3Session& operator=(const Http3Session&) = delete;
    Http3Session(Http3Session&&) = delete;
    Http3Session& operator=(Http3Session&&) = delete;

    Error<Http3Error> submit_body(uint64_t stream_id, Uint8View data, bool eof);
    // Queues the whole of `body` without copying it: its chains move to the stream (and
    // `body` is left empty), where they stay, their bytes unchanged and unmoved, until the
    // peer has acknowledged them or the stream is gone. A chain added by reference is
    // released then, not before: its bytes must not change while it is held.
    Error<Http3Error> submit_body(uint64_t stream_id, evbuffer* body, bool eof);
    // Queues `data` itself, taken over instead of copied, until acknowledged likewise.
    Error<Http3Error> submit_owned_body(uint64_t stream_id, std::vector<uint8_t>&& data, bool eof);
    Error<Http3Error> submit_trailers(uint64_t stream_id, const Headers& trailers);
    Error<Http3Error> reset_stream(uint64_t stream_id, int error_code);
    Error<Http3Error> consume_stream(uint64_t stream_id, size_t length);
    Error<Http3Error> handle_expiry();
    // With `out`, packets are written in place into its free space (`DatagramRun::space`)
    // before `on_output` reports them, so that an owner gathering them into `out` copies
    // nothing.
    Error<Http3Error> flush(DatagramRun* out = nullptr);
    void close_connection();
    void set_callbacks(const Callbacks& callbacks) { callbacks_ = callbacks; }
    Http3ConnInfo get_conn_info() const;
    size_t available_to_send(uint64_t stream_id) const;
    uint64_t probe_timeout() const;

    uint32_t id() const { return id_; }
    SSL* ssl() const { return ssl_.get(); }
    // What the peer announced in its transport parameters (null before they arrived).
    const ngtcp2_transport_params* remote_transport_params() const;

protected:
    Http3Session(const Http3Settings& settings, const Callbacks& callbacks);
    ~Http3Session();

    static constexpr uint32_t END_OF_DATA = 1U << 0;
    static constexpr uint32_t TRAILERS_SUBMITTED = 1U << 1;
    static constexpr uint32_t HEAD_REQUEST = 1U << 2;

    struct Stream {
        std::optional<typename Http3Role<T>::Message> pending;
        uint32_t flags = 0;
        evbuffer* buffer = nullptr;
        size_t handed_over = 0;

        Stream() = default;
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        Stream(Stream&&) = delete;
        Stream& operator=(Stream&&) = delete;
    };

    Error<Http3Error> initialize_session(const QuicNetworkPath& path, SslHandle ssl, const ngtcp2_cid* scid,
                                         const ngtcp2_cid* dcid, uint32_t version, const ngtcp2_cid* original_dcid);
    // The raw result of ngtcp2_conn_read_pkt after the path is copied in; `arrived` is the
    // datagram's arrival time (quic_timestamp), 0 for now.
    int read_packet(const QuicNetworkPath& path, Uint8View datagram, uint64_t arrived = 0);
    // Hands the acknowledged bytes gathered while a datagram was read to the HTTP/3 library,
    // one call per stream; 0, or the QUIC library's callback-failure code.
    int hand_over_acked();
    // Common handling of a failed read: TLS alert or a library error, recorded when none is.
    Error<Http3Error> read_error(int rv);
    void handle_rx_connection_close();
    bool error_recorded() const;
    bool idle_closed() const {
        return last_error_.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE;
    }
    void record_liberr(int liberr, std::string reason = {});
    void record_application_error(uint64_t code, std::string reason = {});
    void record_tls_alert(uint8_t alert);
    Stream* find_stream(uint64_t stream_id);
    // Queues a copy of `data`, or the chains of `chains` when that is given.
    Error<Http3Error> push_data(uint64_t stream_id, Uint8View data, evbuffer* chains, bool eof);
    // Lets the library write the stream's data again after more was pushed.
    Error<Http3Error> resume_stream(uint64_t stream_id);
    // The stream a body goes to, with its buffer made and its end recorded.
    Error<Http3Error> stream_for_push(uint64_t stream_id, bool eof, Stream*& stream);
    void emit(const uint8_t* data, size_t length);

    ngtcp2_conn* quic_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    SslHandle ssl_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_path_storage path_{};
    std::unordered_map<uint64_t, std::unique_ptr<Stream>> streams_;
    Http3Settings settings_;
    ngtcp2_connection_close_error last_error_{};
    std::string last_error_reason_;
    bool h3_ready_ = false;
    bool close_reported_ = false;
    bool close_sent_ = false;
    bool dropped_ = false;  // server: the library said to drop the connection silently
    std::array<uint8_t, 32> static_secret_{};
    uint32_t id_;
    uint64_t bytes_sent_ = 0;
    std::vector<uint8_t> packet_;  // where `flush` writes without an output run
    // One ACK frame acknowledges dozens of packets: while a datagram is read, their stream
    // bytes are summed per stream (in the order the streams came) and handed over after it,
    // or before the library hears anything else of a stream.
    bool reading_ = false;
    std::vector<std::pair<int64_t, uint64_t>> acked_;
    ngtcp2_cid scid_{};  // server: its own connection id
    Callbacks callbacks_;

private:
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    static void log_quic(void* user_data, const char* format, ...);
    static int on_handshake_completed(ngtcp2_conn* conn, void* user_data);
    static int recv_h3_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t offset,
                                   const uint8_t* data, size_t datalen, void* user_data, void* stream_user_data);
    static int on_acked_stream_data_offset(ngtcp2_conn* conn, int64_t stream_id, uint64_t offset, uint64_t datalen,
                                           void* user_data, void* stream_user_data);
    static int on_quic_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                                    void* user_data, void* stream_user_data);
    static int on_quic_stream_reset(ngtcp2_conn* conn, int64_t stream_id, uint64_t final_size, uint64_t app_error_code,
                                    void* user_data, void* stream_user_data);
    static int on_quic_stream_stop_sending(ngtcp2_conn* conn, int64_t stream_id, uint64_t app_error_code,
                                           void* user_data, void* stream_user_data);
    static int on_extend_max_stream_data(ngtcp2_conn* conn, int64_t stream_id, uint64_t max_data, void* user_data,
                                         void* stream_user_data);
    static int on_extend_max_streams_bidi(ngtcp2_conn* conn, uint64_t max_streams, void* user_data);
    static int on_extend_max_remote_streams_bidi(ngtcp2_conn* conn, uint64_t max_streams, void* user_data);
    static void on_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* rand_ctx);
    static int on_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data);

    static int on_acked_stream_data(nghttp3_conn* conn, int64_t stream_id, uint64_t datalen, void* conn_user_data,
                                    void* stream_user_data);
    static int on_h3_stream_close(nghttp3_conn* conn, int64_t stream_id, uint64_t app_error_code, void* conn_user_data,
                                  void* stream_user_data);
    static int on_data_chunk_recv(nghttp3_conn* conn, int64_t stream_id, const uint8_t* data, size_t datalen,
                                  void* conn_user_data, void* stream_user_data);
    static int on_deferred_consume(nghttp3_conn* conn, int64_t stream_id, size_t consumed, void* conn_user_data,
                                   void* stream_user_data);
    // Serves both the head and the trailers: they begin alike.
    static int on_begin_section(nghttp3_conn* conn, int64_t stream_id, void* conn_user_data, void* stream_user_data);
    template <bool TRAILER>
    static int on_recv_field(nghttp3_conn* conn, int64_t stream_id, int32_t token, nghttp3_rcbuf* name,
                             nghttp3_rcbuf* value, uint8_t flags, void* conn_user_data, void* stream_user_data);
    static int on_end_headers(nghttp3_conn* conn, int64_t stream_id, int fin, void* conn_user_data,
                              void* stream_user_data);
    static int on_end_trailers(nghttp3_conn* conn, int64_t stream_id, int fin, void* conn_user_data,
                               void* stream_user_data);
    static int on_h3_stop_sending(nghttp3_conn* conn, int64_t stream_id, uint64_t app_error_code, void* conn_user_data,
                                  void* stream_user_data);
    static int on_end_stream(nghttp3_conn* conn, int64_t stream_id, void* conn_user_data, void* stream_user_data);
    static int on_h3_reset_stream(nghttp3_conn* conn, int64_t stream_id, uint64_t app_error_code, void* conn_user_data,
                                  void* stream_user_data);

protected:
    static nghttp3_ssize on_read_data(nghttp3_conn* conn, int64_t stream_id, nghttp3_vec* vec, size_t veccnt,
                                      uint32_t* pflags, void* conn_user_data, void* stream_user_data);
    int begin_section(uint64_t stream_id);
    // The peer stopped reading (write) or sending (read) on the stream: QUIC shuts that side down.
    int shutdown_stream_side(int64_t stream_id, uint64_t app_error_code, bool write);
    // The stream whose head or trailers are being received, or null (logged).
    Stream* pending_stream(uint64_t stream_id);
    int recv_field(uint64_t stream_id, nghttp3_rcbuf* name, nghttp3_rcbuf* value, bool trailer);
};

class Http3Client final : public Http3Session<Http3Client> {
public:
    // `ssl` must already be configured for QUIC as a client (the runtime's make_ssl with kind 1).
    static Result<std::unique_ptr<Http3Client>, Http3Error> connect(const Http3Settings& settings,
                                                                    const Callbacks& callbacks,
                                                                    const QuicNetworkPath& path, SslHandle ssl);
    ~Http3Client() = default;
    Http3Client(const Http3Client&) = delete;
    Http3Client& operator=(const Http3Client&) = delete;
    Http3Client(Http3Client&&) = delete;
    Http3Client& operator=(Http3Client&&) = delete;

    // Feeds one received datagram; writes nothing (the owner flushes). `arrived` is its
    // arrival time (quic_timestamp), 0 for now: the datagrams of one read share it.
    Error<Http3Error> input(const QuicNetworkPath& path, Uint8View datagram, uint64_t arrived = 0);
    Result<uint64_t, Http3Error> submit_request(const Request& request, bool eof);

private:
    Http3Client(const Http3Settings& settings, const Callbacks& callbacks) : Http3Session(settings, callbacks) {}
};

enum InputResult : int {
    INPUT_PROCESSED = 0,
    INPUT_SEND_RETRY = 1,  // answer the packet with a Retry (`prepare_retry`)
};

class Http3Server final : public Http3Session<Http3Server> {
public:
    // `ssl` is a server TLS object whose context is configured for QUIC. `datagram`
    // must hold a first Initial. A dispatcher that validated a Retry token passes
    // the connection id the client chose first as `original_dcid`, so that the
    // transport parameters name both that id and the Retry's source id.
    static Result<std::unique_ptr<Http3Server>, Http3Error> accept(const Http3Settings& settings,
                                                                   const Callbacks& callbacks,
                                                                   const QuicNetworkPath& path, SslHandle ssl,
                                                                   Uint8View datagram,
                                                                   const ngtcp2_cid* original_dcid = nullptr);
    ~Http3Server() = default;
    Http3Server(const Http3Server&) = delete;
    Http3Server& operator=(const Http3Server&) = delete;
    Http3Server(Http3Server&&) = delete;
    Http3Server& operator=(Http3Server&&) = delete;

    // A Retry packet for the client's packet, its token made from this session's secret.
    Result<std::vector<uint8_t>, Http3Error> prepare_retry(const ngtcp2_pkt_hd& hd, const sockaddr* addr,
                                                           socklen_t addrlen, size_t max_size) const;
    // The same from a given secret, for a dispatcher that answers before any session exists.
    static Result<std::vector<uint8_t>, Http3Error> prepare_retry(const uint8_t* secret, size_t secret_len,
                                                                  const ngtcp2_pkt_hd& hd, const sockaddr* addr,
                                                                  socklen_t addrlen, size_t max_size,
                                                                  uint32_t session_id = 0);

    Result<InputResult, Http3Error> input(const QuicNetworkPath& path, Uint8View datagram);
    Error<Http3Error> submit_response(uint64_t stream_id, const Response& response, bool eof);
    // The close the session sends: codes from 256 (H3_NO_ERROR) to 1000 are application
    // errors, codes above 1000 the TLS alert code - 1000; others change nothing.
    void set_close_error(int code, std::string_view reason);
    void consume_connection(size_t length);

    const ngtcp2_cid& source_cid() const { return scid_; }

private:
    Http3Server(const Http3Settings& settings, const Callbacks& callbacks) : Http3Session(settings, callbacks) {}
};

extern template class Http3Session<Http3Client>;
extern template class Http3Session<Http3Server>;

}  // namespace hc::http
