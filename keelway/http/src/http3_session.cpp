/*
 * Runs HTTP/3 sessions for a client and a server role over one shared template, with ngtcp2 doing
 * QUIC and nghttp3 doing the HTTP/3 framing. An incoming datagram passes through the role's input
 * call into ngtcp2, whose callbacks feed stream bytes to nghttp3, whose callbacks in turn rebuild
 * messages and report them to the owner. Outgoing bodies wait in a per-stream evbuffer until flush
 * pulls them through on_read_data and emits packets. A session is made by connect or accept, and
 * submitting data only queues it, so a flush has to follow. Both directions share last_error_:
 * once it is set, flush stops sending data and writes the connection close instead.
 */
#include "keelway/http/http3_session.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include <event2/buffer.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include "keelway/common/logger.h"

namespace hc::http {

namespace {

const Logger log_{"H3"};
// Relaxed ordering is enough when this is incremented, because the ids only have to differ; no
// other data is published through the counter.
std::atomic<uint32_t> g_next_session_id{0};

// Caps the payload limit given to ngtcp2 and the buffers in flush and close_connection. All three
// use the same min() with the configured size, so the library is not told a larger size than the
// buffer it writes into. Keep them in step.
constexpr size_t MAX_PACKET_SIZE = 65527;
constexpr size_t SERVER_CID_LENGTH = 12;
constexpr size_t CLIENT_DCID_LENGTH = 8;
constexpr size_t RETRY_CID_LENGTH = 8;
constexpr size_t MAX_RETRY_SIZE = 1200;
// ngtcp2 durations are in nanoseconds, so this is 166.5 ms. It is the estimate used until real
// round trips have been measured.
constexpr ngtcp2_duration INITIAL_RTT = 166'500'000;
constexpr uint64_t ACTIVE_CONNECTION_ID_LIMIT = 7;
// Sizes the vector arrays in flush and also bounds how many evbuffer pieces on_read_data hands out
// per call. Body data spread over more pieces goes out over several calls.
constexpr size_t MAX_WRITE_VECTORS = 16;

std::string_view quic_strerror(int code) {
    return ngtcp2_strerror(code);
}

std::string_view h3_strerror(int code) {
    return nghttp3_strerror(code);
}

// nghttp3 copies names and values, so the views may point into the caller's head.
template <typename Fields>
std::vector<nghttp3_nv> make_nv(const Fields& fields) {
    std::vector<nghttp3_nv> nva;
    // The entries hold bare pointers and lengths, so the strings behind them have to stay alive
    // until the nghttp3 submit call has returned.
    for (const auto& [name, value] : fields) {
        nva.push_back(nghttp3_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),   // NOLINT
                                 const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),  // NOLINT
                                 name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    return nva;
}

std::string_view rcbuf_view(nghttp3_rcbuf* buf) {
    nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
    return {reinterpret_cast<const char*>(v.base), v.len};  // NOLINT
}

}  // namespace

std::optional<uint32_t> parse_status_code(std::string_view text) {
    return parse_decimal<uint32_t>(text);
}

namespace {

void random_bytes(uint8_t* dest, size_t length) {
    RAND_bytes(dest, length);
}

// The token is the 16-byte MD5 digest of the connection id followed by the secret, which is
// exactly the length of a QUIC stateless reset token. It depends on nothing else, so the same id
// and secret give the same token again without any table of issued tokens. The caller's buffer
// must hold 16 bytes.
bool reset_token(uint8_t* token, const uint8_t* cid, size_t cid_length, const std::array<uint8_t, 32>& secret) {
    MD5_CTX ctx;
    if (MD5_Init(&ctx) != 1 || MD5_Update(&ctx, cid, cid_length) != 1 ||
        MD5_Update(&ctx, secret.data(), secret.size()) != 1) {
        return false;
    }
    return MD5_Final(token, &ctx) == 1;
}

std::string hex(const uint8_t* data, size_t length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += DIGITS[data[i] >> 4];
        out += DIGITS[data[i] & 0x0f];
    }
    return out;
}

// Cleanup hook for evbuffer_add_reference. libevent calls it once the chain is no longer needed,
// so extra must be the start of the new[] block made in push_data.
void free_copy(const void* /*data*/, size_t /*length*/, void* extra) {
    delete[] static_cast<uint8_t*>(extra);
}

// Counterpart of free_copy for bodies handed over as a vector. Here extra is the heap-allocated
// vector object and not its bytes, so deleting it releases both.
void free_taken(const void* /*data*/, size_t /*length*/, void* extra) {
    delete static_cast<std::vector<uint8_t>*>(extra);
}

}  // namespace

std::string code_text(Http3Error code) {
    if (code == 0) {
        return "NO_ERROR";
    }
    return fmt::format("{} ({})", quic_strerror(code), static_cast<int>(code));
}

// Nanoseconds from the monotonic clock, so a change of the wall clock can't fire or delay QUIC
// timers. Every time passed to ngtcp2 must come from this same clock, including the arrival time a
// caller gives to input.
uint64_t quic_timestamp() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Freeing the evbuffer also runs the cleanup hooks of chains still in it, so body bytes that were
// not acknowledged are released here.
template <typename T>
Http3Session<T>::Stream::~Stream() {
    if (buffer != nullptr) {
        evbuffer_free(buffer);
    }
}

template <typename T>
Http3Session<T>::Http3Session(const Http3Settings& settings, const Callbacks& callbacks)
    : settings_(settings), id_(g_next_session_id.fetch_add(1, std::memory_order_relaxed)), callbacks_(callbacks) {
    // Starts with a zero error code, which error_recorded() reads as "no error". Without it flush
    // could take leftover memory for a failure and close the connection at once.
    ngtcp2_connection_close_error_default(&last_error_);
}

// Reports the remaining streams as cancelled, then says goodbye to the peer if nothing has closed
// the connection yet. Both steps call into the owner through callbacks_, so the callback argument
// must still be valid while the session is being destroyed.
template <typename T>
Http3Session<T>::~Http3Session() {
    // The map is emptied before the callbacks run, so a callback that tries to use a stream of
    // this session finds none instead of one that is about to be freed.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [stream_id, stream] : streams) {
        if (callbacks_.on_stream_closed != nullptr) {
            callbacks_.on_stream_closed(callbacks_.arg, static_cast<uint32_t>(stream_id), NGHTTP3_H3_REQUEST_CANCELLED);
        }
    }
    streams.clear();
    if (!dropped_) {
        if (h3_ != nullptr && !error_recorded() && h3_ready_) {
            if (int rv = nghttp3_conn_shutdown(h3_); rv != 0) {
                dbglog(log_, "[{}] Couldn't shutdown connection: {} ({})", id_, h3_strerror(rv), rv);
            }
        }
        // quic_ is null when initialization failed, and then nothing is sent. close_connection
        // also returns early if a close has already gone out, so the peer gets at most one from
        // here.
        if (quic_ != nullptr) {
            close_connection();
        }
    }
    ssl_.reset();
    nghttp3_conn_del(h3_);
    ngtcp2_conn_del(quic_);
}

// The TLS glue of ngtcp2 reaches the connection through this hook, starting from the SSL object's
// app data. It reads quic_ at call time, so the reference can be installed before the connection
// exists.
template <typename T>
ngtcp2_conn* Http3Session<T>::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Http3Session*>(ref->user_data)->quic_;
}

template <typename T>
void Http3Session<T>::log_quic(void* user_data, const char* format, ...) {
    auto* self = static_cast<Http3Session*>(user_data);
    // vsnprintf cuts longer lines to 1023 characters plus the terminator, so a long library
    // message is shortened and does not overflow.
    std::array<char, 1024> line{};
    va_list args;
    va_start(args, format);
    vsnprintf(line.data(), line.size(), format, args);  // NOLINT
    va_end(args);
    tracelog(log_, "[{}] {}", self->id_, line.data());
}

// The idle state is tested separately because an idle timeout can be recorded with an error code
// of zero. Callers use this check to keep the first error: a later, more general failure must not
// replace the code that explains the cause.
template <typename T>
bool Http3Session<T>::error_recorded() const {
    return last_error_.error_code != 0 || idle_closed();
}

// The close error keeps a pointer to the reason text and does not copy it. The text therefore
// lives in last_error_reason_, which has to be assigned before the pointer is taken and must not
// change without setting the error again.
template <typename T>
void Http3Session<T>::record_liberr(int liberr, std::string reason) {
    last_error_reason_ = std::move(reason);
    ngtcp2_connection_close_error_set_transport_error_liberr(
        &last_error_, liberr, reinterpret_cast<const uint8_t*>(last_error_reason_.data()),  // NOLINT
        last_error_reason_.size());
}

template <typename T>
void Http3Session<T>::record_application_error(uint64_t code, std::string reason) {
    last_error_reason_ = std::move(reason);
    ngtcp2_connection_close_error_set_application_error(
        &last_error_, code, reinterpret_cast<const uint8_t*>(last_error_reason_.data()),  // NOLINT
        last_error_reason_.size());
}

// QUIC carries a TLS alert as transport error 0x100 plus the alert byte, so alert 40 becomes
// 0x128. The resulting code is non-zero even for alert 0, and error_recorded() is true afterwards.
template <typename T>
void Http3Session<T>::record_tls_alert(uint8_t alert) {
    last_error_reason_ = SSL_alert_desc_string_long(alert);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &last_error_, alert, reinterpret_cast<const uint8_t*>(last_error_reason_.data()),  // NOLINT
        last_error_reason_.size());
}

template <typename T>
typename Http3Session<T>::Stream* Http3Session<T>::find_stream(uint64_t stream_id) {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
}

// Hands one finished packet to the owner together with the addresses in path_, which are those of
// the latest datagram read, or the initial ones before any arrived. The bytes are counted even if
// no output callback is set. The data points into a buffer that flush may reuse for its next
// packet, so a receiver that needs it longer has to keep its own copy.
template <typename T>
void Http3Session<T>::emit(const uint8_t* data, size_t length) {
    bytes_sent_ += length;
    if (callbacks_.on_output != nullptr) {
        QuicNetworkPath path{path_.path.local.addr, static_cast<uint32_t>(path_.path.local.addrlen),
                             path_.path.remote.addr, static_cast<uint32_t>(path_.path.remote.addrlen)};
        callbacks_.on_output(callbacks_.arg, path, data, length);
    }
}

// Builds the QUIC connection first and the HTTP/3 connection on top of it. For the server, scid is
// the destination id the client chose and dcid is the client's own source id; original_dcid is set
// only when the client has come back after a Retry. On every failure quic_ ends up null, so
// destroying the half-built session sends nothing.
template <typename T>
Error<Http3Error> Http3Session<T>::initialize_session(const QuicNetworkPath& path, SslHandle ssl,
                                                      const ngtcp2_cid* scid, const ngtcp2_cid* dcid, uint32_t version,
                                                      const ngtcp2_cid* original_dcid) {
    constexpr bool SERVER = Http3Role<T>::SERVER;
    if (ssl == nullptr) {
        return make_error(Http3Error{NGTCP2_ERR_INTERNAL}, "SSL handle mustn't be null");
    }
    // The secret must be filled before the first reset token is derived from it, which happens
    // further down for the server's own id and later in on_new_connection_id.
    random_bytes(static_secret_.data(), static_secret_.size());
    ngtcp2_path_storage_init(&path_, path.local, path.local_len, path.remote, path.remote_len, nullptr);
    ssl_ = std::move(ssl);
    conn_ref_.get_conn = get_conn;
    // The SSL object stores the address of conn_ref_, and conn_ref_ stores this session's address.
    // The session must therefore stay at one place in memory for as long as the SSL object is in
    // use.
    conn_ref_.user_data = this;
    SSL_set_app_data(ssl_.get(), &conn_ref_);

    ngtcp2_callbacks callbacks{};
    if constexpr (SERVER) {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks.handshake_completed = on_handshake_completed;
        // The library raises the client's stream limit when streams close, and nghttp3 keeps a
        // limit of its own. This callback carries the new value across so the two agree.
        callbacks.extend_max_remote_streams_bidi = on_extend_max_remote_streams_bidi;
    } else {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        // The client runs the same setup step, but only once the handshake is confirmed and not
        // merely completed. Its HTTP/3 control and QPACK streams do not exist before that point.
        callbacks.handshake_confirmed = on_handshake_completed;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.recv_stream_data = recv_h3_stream_data;
    callbacks.acked_stream_data_offset = on_acked_stream_data_offset;
    callbacks.stream_close = on_quic_stream_close;
    callbacks.stream_reset = on_quic_stream_reset;
    callbacks.stream_stop_sending = on_quic_stream_stop_sending;
    callbacks.extend_max_stream_data = on_extend_max_stream_data;
    callbacks.extend_max_local_streams_bidi = on_extend_max_streams_bidi;
    callbacks.rand = on_rand;
    callbacks.get_new_connection_id = on_new_connection_id;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    switch (settings_.congestion_control) {
        case 1:
            settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
            break;
        case 2:
            settings.cc_algo = NGTCP2_CC_ALGO_BBR;
            break;
        default:
            settings.cc_algo = NGTCP2_CC_ALGO_RENO;
            break;
    }
    settings.initial_ts = quic_timestamp();
    settings.initial_rtt = INITIAL_RTT;
    settings.max_tx_udp_payload_size = std::min(settings_.max_udp_payload_size, MAX_PACKET_SIZE);
    settings.max_window = settings_.max_connection_window;
    settings.max_stream_window = settings_.max_stream_window;
    if (log_.is_enabled(LOG_LEVEL_TRACE)) {
        settings.log_printf = log_quic;
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = settings_.initial_max_stream_data_bidi_local;
    params.initial_max_stream_data_bidi_remote = settings_.initial_max_stream_data_bidi_remote;
    params.initial_max_stream_data_uni = settings_.initial_max_stream_data_uni;
    params.initial_max_data = settings_.initial_max_data;
    params.initial_max_streams_bidi = settings_.initial_max_streams_bidi;
    params.initial_max_streams_uni = settings_.initial_max_streams_uni;
    // Settings hold microseconds while ngtcp2 expects nanoseconds: 30,000,000 us becomes
    // 30,000,000,000 ns, which is 30 seconds.
    params.max_idle_timeout = settings_.idle_timeout_us * 1000;
    params.active_connection_id_limit = ACTIVE_CONNECTION_ID_LIMIT;

    int rv = 0;
    if constexpr (SERVER) {
        // Each connection gets its own random id, so a dispatcher can tell clients
        // apart even when they all use zero-length source ids.
        std::array<uint8_t, SERVER_CID_LENGTH> own{};
        random_bytes(own.data(), own.size());
        ngtcp2_cid_init(&scid_, own.data(), own.size());
        // After a Retry the client addresses the id from the Retry packet, so scid is that id and
        // the very first one comes from original_dcid. Both go into the transport parameters,
        // where the client compares them with what it saw; a mismatch makes it abort the
        // handshake. Without a Retry, scid itself is the first id.
        if (original_dcid != nullptr) {
            params.original_dcid = *original_dcid;
            params.retry_scid = *scid;
            params.retry_scid_present = 1;
        } else {
            params.original_dcid = *scid;
        }
        if (!reset_token(params.stateless_reset_token, scid_.data, scid_.datalen, static_secret_)) {
            return make_error(Http3Error{NGTCP2_ERR_INTERNAL}, "Couldn't forge stateless reset token");
        }
        params.stateless_reset_token_present = 1;
        rv = ngtcp2_conn_server_new(&quic_, dcid, &scid_, &path_.path, version, &callbacks, &settings, &params, nullptr,
                                    this);
    } else {
        // The library would send any version it is given; one it cannot speak
        // is refused here rather than on the wire.
        if (ngtcp2_is_supported_version(version) == 0) {
            return make_error(Http3Error{NGTCP2_ERR_INVALID_ARGUMENT}, "Couldn't create quic connection");
        }
        ngtcp2_cid client_dcid = *dcid;
        // An empty id asks for a random one. QUIC wants at least 8 unpredictable bytes for the
        // first destination id, because the keys of the Initial packets are derived from it.
        if (client_dcid.datalen == 0) {
            std::array<uint8_t, CLIENT_DCID_LENGTH> bytes{};
            random_bytes(bytes.data(), bytes.size());
            ngtcp2_cid_init(&client_dcid, bytes.data(), bytes.size());
        }
        rv = ngtcp2_conn_client_new(&quic_, &client_dcid, scid, &path_.path, version, &callbacks, &settings, &params,
                                    nullptr, this);
    }
    if (rv != 0) {
        // The destructor tests quic_ before it writes a close, so the pointer has to be null after
        // a failed creation.
        quic_ = nullptr;
        return make_error(Http3Error{rv}, "Couldn't create quic connection");
    }

    nghttp3_callbacks h3_callbacks{};
    h3_callbacks.acked_stream_data = on_acked_stream_data;
    h3_callbacks.stream_close = on_h3_stream_close;
    h3_callbacks.recv_data = on_data_chunk_recv;
    h3_callbacks.deferred_consume = on_deferred_consume;
    h3_callbacks.begin_headers = on_begin_section;
    h3_callbacks.recv_header = on_recv_field<false>;
    h3_callbacks.end_headers = on_end_headers;
    h3_callbacks.begin_trailers = on_begin_section;
    h3_callbacks.recv_trailer = on_recv_field<true>;
    h3_callbacks.end_trailers = on_end_trailers;
    h3_callbacks.stop_sending = on_h3_stop_sending;
    h3_callbacks.end_stream = on_end_stream;
    h3_callbacks.reset_stream = on_h3_reset_stream;
    nghttp3_settings h3_settings;
    nghttp3_settings_default(&h3_settings);
    if constexpr (SERVER) {
        rv = nghttp3_conn_server_new(&h3_, &h3_callbacks, &h3_settings, nullptr, this);
    } else {
        rv = nghttp3_conn_client_new(&h3_, &h3_callbacks, &h3_settings, nullptr, this);
    }
    if (rv != 0) {
        h3_ = nullptr;
        // The QUIC connection was already created, so it is removed here. Leaving it set would
        // make the destructor send a close for a session that never started.
        ngtcp2_conn_del(quic_);
        quic_ = nullptr;
        return make_error(Http3Error{NGTCP2_ERR_INTERNAL},
                          fmt::format("Couldn't create http3 connection: {} ({})", h3_strerror(rv), rv));
    }
    if constexpr (SERVER) {
        nghttp3_conn_set_max_client_streams_bidi(h3_, settings_.initial_max_streams_bidi);
    }
    // ngtcp2 only borrows the SSL handle; ssl_ stays the owner and must live as long as the
    // connection uses it.
    ngtcp2_conn_set_tls_native_handle(quic_, ssl_.get());
    return nullptr;
}

// Feeds one datagram to ngtcp2, which runs most of the callbacks below before it returns. The
// result is the library's error if there is one, otherwise that of handing over the
// acknowledgements. An arrival time of 0 means "now".
template <typename T>
int Http3Session<T>::read_packet(const QuicNetworkPath& path, Uint8View datagram, uint64_t arrived) {
    tracelog(log_, "[{}] Length={}", id_, datagram.size());
    // Replaces the stored path with that of this datagram, so packets emitted afterwards go to the
    // address the peer was last heard from.
    ngtcp2_path_storage_init(&path_, path.local, path.local_len, path.remote, path.remote_len, nullptr);
    ngtcp2_pkt_info pi{};
    // While this is set, on_acked_stream_data_offset only collects acknowledgements. They are
    // passed on in one go after the read, or earlier when another stream callback needs them
    // applied first.
    reading_ = true;
    int rv = ngtcp2_conn_read_pkt(quic_, &path_.path, &pi, datagram.data(), datagram.size(),
                                  arrived != 0 ? arrived : quic_timestamp());
    reading_ = false;
    int handed = hand_over_acked();
    return rv != 0 ? rv : handed;
}

// Passes the collected acknowledgements to nghttp3, which calls on_acked_stream_data to drain the
// stream buffers. The loop goes on after a failure, but only the first one is logged and returned.
// The list is cleared in either case, so no acknowledgement is applied twice.
template <typename T>
int Http3Session<T>::hand_over_acked() {
    int result = 0;
    for (const auto& [stream_id, datalen] : acked_) {
        if (int rv = nghttp3_conn_add_ack_offset(h3_, stream_id, datalen); rv != 0 && result == 0) {
            dbglog(log_, "[{}-{}] nghttp3_conn_add_ack_offset: {} ({})", id_, stream_id, h3_strerror(rv), rv);
            result = NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    acked_.clear();
    return result;
}

// Turns a failed read into an error for the caller. A TLS failure is closed right here. For other
// failures the error is only recorded, and the next flush finds it, skips its send loop and writes
// the close.
template <typename T>
Error<Http3Error> Http3Session<T>::read_error(int rv) {
    if (rv == NGTCP2_ERR_CRYPTO) {
        uint8_t alert = ngtcp2_conn_get_tls_alert(quic_);
        if (!error_recorded()) {
            record_tls_alert(alert);
        }
        // QUIC carries the bare alert byte, so the level reads "unknown".
        auto error = make_error(Http3Error{rv}, fmt::format("TLS alert: {} ({})", SSL_alert_desc_string_long(alert),
                                                            SSL_alert_type_string_long(alert)));
        if (!idle_closed()) {
            close_connection();
        }
        return error;
    }
    if (!error_recorded()) {
        record_liberr(rv);
    }
    return make_error(Http3Error{rv}, fmt::format("{} ({})", last_error_reason_, last_error_.error_code));
}

// Translates the peer's close into one number: the low byte for an application error, and 1000
// plus the low byte for a transport error. Application error 0x10c gives 12. Transport error
// 0x128, which is TLS alert 40, gives 1040. Any other kind of close gives 0. Both input methods
// guard this with close_reported_, so on_close runs once.
template <typename T>
void Http3Session<T>::handle_rx_connection_close() {
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(quic_, &error);
    std::string_view reason{reinterpret_cast<const char*>(error.reason), error.reasonlen};  // NOLINT
    int code = 0;
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        dbglog(log_, "[{}] Connection closed due to application error 0x{:x}: '{}'", id_, error.error_code, reason);
        code = static_cast<int>(error.error_code & 0xff);
    } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
        dbglog(log_, "[{}] Connection closed due to transport error 0x{:x}: '{}'", id_, error.error_code, reason);
        code = 1000 + static_cast<int>(error.error_code & 0xff);
    }
    if (callbacks_.on_close != nullptr) {
        callbacks_.on_close(callbacks_.arg, code);
    }
}

// Opens the three one-way streams that HTTP/3 needs and ties them to nghttp3. The ids come from
// QUIC's numbering: 2, 6 and 10 for a client, 3, 7 and 11 for a server. If the peer allows fewer
// than three such streams, opening fails and the connection fails with it.
template <typename T>
int Http3Session<T>::on_handshake_completed(ngtcp2_conn* conn, void* user_data) {
    auto* self = static_cast<Http3Session*>(user_data);
    int64_t control = 0;
    int64_t encoder = 0;
    int64_t decoder = 0;
    int rv = 0;
    for (int64_t* id : {&control, &encoder, &decoder}) {
        if (rv = ngtcp2_conn_open_uni_stream(conn, id, nullptr); rv != 0) {
            dbglog(log_, "[{}] ngtcp2_conn_open_uni_stream: {} ({})", self->id_, quic_strerror(rv), rv);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    if (rv = nghttp3_conn_bind_control_stream(self->h3_, control); rv != 0) {
        dbglog(log_, "[{}] nghttp3_conn_bind_control_stream: {} ({})", self->id_, h3_strerror(rv), rv);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (rv = nghttp3_conn_bind_qpack_streams(self->h3_, encoder, decoder); rv != 0) {
        dbglog(log_, "[{}] nghttp3_conn_bind_qpack_streams: {} ({})", self->id_, h3_strerror(rv), rv);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Set only after all three streams are bound; the destructor checks it before it asks nghttp3
    // for a shutdown.
    self->h3_ready_ = true;
    if constexpr (!Http3Role<T>::SERVER) {
        if (self->callbacks_.on_handshake_completed != nullptr) {
            self->callbacks_.on_handshake_completed(self->callbacks_.arg);
        }
    }
    return 0;
}

// Moves received stream bytes into nghttp3 and returns flow-control credit for what it consumed.
// That count covers framing and headers but not body bytes, which arrive through
// on_data_chunk_recv. For 1000 bytes with 3 of framing and 997 of body, 3 are credited here on
// both windows.
template <typename T>
int Http3Session<T>::recv_h3_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t /*offset*/,
                                         const uint8_t* data, size_t datalen, void* user_data,
                                         void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(user_data);
    // Acknowledgements from the same datagram are applied first, so nghttp3 sees events in the
    // order the library reported them and not data ahead of earlier acknowledgements.
    if (self->hand_over_acked() != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const bool eof = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    tracelog(log_, "[{}-{}] Length={}, eof={}", self->id_, stream_id, datalen, eof);
    nghttp3_ssize consumed = nghttp3_conn_read_stream(self->h3_, stream_id, data, datalen, eof ? 1 : 0);
    if (consumed < 0) {
        int rv = static_cast<int>(consumed);
        dbglog(log_, "[{}-{}] Couldn't read stream: {} ({})", self->id_, stream_id, h3_strerror(rv), rv);
        // Records the matching HTTP/3 code before returning the general callback failure. The read
        // path checks error_recorded() and leaves this code in place, so the peer is told the real
        // cause.
        self->record_application_error(nghttp3_err_infer_quic_app_error_code(rv));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (int rv = ngtcp2_conn_extend_max_stream_offset(conn, stream_id, consumed); rv != 0) {
        auto error = make_error(Http3Error{rv}, "Couldn't consume stream");
        dbglog(log_, "[{}-{}] Couldn't consume stream: {}", self->id_, stream_id, error->str());
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_conn_extend_max_offset(conn, consumed);
    return 0;
}

// Adds up acknowledgements for neighbouring calls on the same stream. Two of 1200 bytes for stream
// 0 and one of 500 for stream 4 leave two entries, 2400 and 500. A later one for stream 0 starts a
// third entry, which is harmless because the amounts are simply applied in turn. Outside a read
// they are handed over at once.
template <typename T>
int Http3Session<T>::on_acked_stream_data_offset(ngtcp2_conn* /*conn*/, int64_t stream_id, uint64_t /*offset*/,
                                                 uint64_t datalen, void* user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(user_data);
    if (!self->acked_.empty() && self->acked_.back().first == stream_id) {
        self->acked_.back().second += datalen;
    } else {
        self->acked_.emplace_back(stream_id, datalen);
    }
    return self->reading_ ? 0 : self->hand_over_acked();
}

template <typename T>
int Http3Session<T>::on_quic_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                                          void* user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(user_data);
    // Must come before the close: once nghttp3 has closed the stream, its buffer is gone and the
    // pending acknowledgements have nothing left to apply to.
    if (self->hand_over_acked() != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // A stream that ended without an application code, or with code 0, is reported with HTTP/3's
    // own "no error" value, which is not zero.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0 || app_error_code == 0) {
        app_error_code = NGHTTP3_H3_NO_ERROR;
    }
    int rv = nghttp3_conn_close_stream(self->h3_, stream_id, app_error_code);
    if constexpr (Http3Role<T>::SERVER) {
        // Each finished request lets the client open one more, which keeps the number of
        // concurrent streams at the configured level. Without this a long-lived connection would
        // run out of streams.
        if (ngtcp2_is_bidi_stream(stream_id) != 0) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
    }
    // Streams nghttp3 doesn't know are not an error here, since a QUIC stream can close before any
    // HTTP/3 state was created for it.
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
        dbglog(log_, "[{}-{}] Couldn't close stream: {} ({})", self->id_, stream_id, h3_strerror(rv), rv);
        self->record_application_error(nghttp3_err_infer_quic_app_error_code(rv));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

// The peer gave up sending on this stream, so nghttp3 is told to expect no more input from it. The
// stream's entry in streams_ stays until the stream is fully closed.
template <typename T>
int Http3Session<T>::on_quic_stream_reset(ngtcp2_conn* /*conn*/, int64_t stream_id, uint64_t /*final_size*/,
                                          uint64_t app_error_code, void* user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(user_data);
    if (self->hand_over_acked() != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    tracelog(log_, "[{}-{}] app_error_code={}", self->id_, stream_id, app_error_code);
    if (int rv = nghttp3_conn_shutdown_stream_read(self->h3_, stream_id); rv != 0) {
        dbglog(log_, "[{}-{}] Couldn't shutdown stream read: {} ({})", self->id_, stream_id, h3_strerror(rv), rv);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

// The peer no longer wants our data. nghttp3 stops scheduling the stream for writing, so flush is
// not offered its remaining body.
template <typename T>
int Http3Session<T>::on_quic_stream_stop_sending(ngtcp2_conn* /*conn*/, int64_t stream_id, uint64_t app_error_code,
                                                 void* user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(user_data);
    if (self->hand_over_acked() != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    tracelog(log_, "[{}-{}] app_error_code={}", self->id_, stream_id, app_error_code);
    nghttp3_conn_shutdown_stream_write(self->h3_, stream_id);
    return 0;
}

// Undoes the nghttp3_conn_block_stream call made in flush. Without it a stream that ran out of
// credit would stay parked although the peer has granted more.
template <typename T>
int Http3Session<T>::on_extend_max_stream_data(ngtcp2_conn* /*conn*/, int64_t stream_id, uint64_t /*max_data*/,
                                               void* user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(user_data);
    if (self->hand_over_acked() != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (int rv = nghttp3_conn_unblock_stream(self->h3_, stream_id); rv != 0) {
        dbglog(log_, "[{}-{}] Couldn't unblock http3 stream: {} ({})", self->id_, stream_id, h3_strerror(rv), rv);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

template <typename T>
int Http3Session<T>::on_extend_max_streams_bidi(ngtcp2_conn* /*conn*/, uint64_t max_streams, void* user_data) {
    auto* self = static_cast<Http3Session*>(user_data);
    if (self->callbacks_.on_streams_available != nullptr) {
        self->callbacks_.on_streams_available(self->callbacks_.arg, max_streams);
    }
    return 0;
}

template <typename T>
int Http3Session<T>::on_extend_max_remote_streams_bidi(ngtcp2_conn* /*conn*/, uint64_t max_streams, void* user_data) {
    auto* self = static_cast<Http3Session*>(user_data);
    nghttp3_conn_set_max_client_streams_bidi(self->h3_, max_streams);
    return 0;
}

template <typename T>
void Http3Session<T>::on_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* /*rand_ctx*/) {
    random_bytes(dest, destlen);
}

// Supplies a further connection id together with its reset token, derived the same way as the
// token for the server's first id. The library chooses the id length and passes it in.
template <typename T>
int Http3Session<T>::on_new_connection_id(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                          void* user_data) {
    auto* self = static_cast<Http3Session*>(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (!reset_token(token, cid->data, cid->datalen, self->static_secret_)) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

// Frees body bytes the peer has confirmed. handed_over counts from the front of the buffer, so it
// shrinks by the same amount and keeps pointing at the same byte. With 5000 bytes buffered and
// 3000 handed over, an acknowledgement of 1200 leaves 3800 and 1800.
template <typename T>
int Http3Session<T>::on_acked_stream_data(nghttp3_conn* /*conn*/, int64_t stream_id, uint64_t datalen,
                                          void* conn_user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(conn_user_data);
    Stream* stream = self->find_stream(stream_id);
    if (stream == nullptr) {
        dbglog(log_, "[{}-{}] Stream not found", self->id_, stream_id);
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    size_t length = stream->buffer != nullptr ? evbuffer_get_length(stream->buffer) : 0;
    size_t drain = datalen;
    // Draining more than the buffer holds is avoided by limiting the amount. The owner is still
    // told the full acknowledged length further down.
    if (length < drain) {
        warnlog(log_, "[{}-{}] Buffer is smaller that acked data length: {} vs {}", self->id_, stream_id, length,
                datalen);
        drain = length;
    }
    if (drain > 0 && evbuffer_drain(stream->buffer, drain) != 0) {
        dbglog(log_, "[{}-{}] Couldn't drain buffer", self->id_, stream_id);
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    // handed_over is unsigned, so it is held at zero and not allowed to wrap. on_read_data depends
    // on it not exceeding the buffer length.
    if (stream->handed_over < drain) {
        warnlog(log_, "[{}-{}] Read offset is smaller that acked data length: {} vs {}", self->id_, stream_id,
                stream->handed_over, drain);
        drain = stream->handed_over;
    }
    stream->handed_over -= drain;
    if (self->callbacks_.on_data_acked != nullptr) {
        self->callbacks_.on_data_acked(self->callbacks_.arg, stream_id, datalen);
    }
    return 0;
}

template <typename T>
int Http3Session<T>::on_h3_stream_close(nghttp3_conn* /*conn*/, int64_t stream_id, uint64_t app_error_code,
                                        void* conn_user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(conn_user_data);
    tracelog(log_, "[{}-{}] {} ({})", self->id_, stream_id, "Stream closed", app_error_code);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) {
        warnlog(log_, "[{}-{}] Stream not found", self->id_, stream_id);
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    // The stream leaves the map before the owner is told, so a submit call made from the callback
    // gets a "stream not found" error. The object itself lives until this function returns.
    std::unique_ptr<Stream> stream = std::move(it->second);
    self->streams_.erase(it);
    if (self->callbacks_.on_stream_closed != nullptr) {
        self->callbacks_.on_stream_closed(self->callbacks_.arg, static_cast<uint32_t>(stream_id),
                                          static_cast<uint32_t>(app_error_code));
    }
    return 0;
}

// Body bytes get their connection-wide credit at once, so one slow reader can't stall the other
// streams. The credit of the stream itself is held back until the owner calls consume_stream,
// which limits how much a single sender can push ahead of its reader.
template <typename T>
int Http3Session<T>::on_data_chunk_recv(nghttp3_conn* /*conn*/, int64_t stream_id, const uint8_t* data, size_t datalen,
                                        void* conn_user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(conn_user_data);
    tracelog(log_, "[{}-{}] {}", self->id_, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(self->quic_, datalen);
    if (self->callbacks_.on_body != nullptr) {
        self->callbacks_.on_body(self->callbacks_.arg, stream_id, data, datalen);
    }
    return 0;
}

// Credits bytes that nghttp3 took in earlier but could not process yet, for example while a header
// block waited for QPACK data. They were missing from the count nghttp3_conn_read_stream returned,
// so both windows are raised now.
template <typename T>
int Http3Session<T>::on_deferred_consume(nghttp3_conn* /*conn*/, int64_t stream_id, size_t consumed,
                                         void* conn_user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(conn_user_data);
    if (int rv = ngtcp2_conn_extend_max_stream_offset(self->quic_, stream_id, consumed); rv != 0) {
        auto error = make_error(Http3Error{rv}, "Couldn't consume stream");
        dbglog(log_, "[{}-{}] {}", self->id_, stream_id, error->str());
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_conn_extend_max_offset(self->quic_, consumed);
    return 0;
}

// Starts collecting a header or trailer block. On the server the first block of a request also
// creates the stream entry; on the client submit_request has already made it. A block that begins
// before the previous one ended is refused, because its fields would mix with the unfinished
// message.
template <typename T>
int Http3Session<T>::begin_section(uint64_t stream_id) {
    auto& slot = streams_[stream_id];
    if (slot == nullptr) {
        slot = std::make_unique<Stream>();
    }
    if (slot->pending.has_value()) {
        warnlog(log_, "[{}-{}] Another headers is already in progress: {}", id_, stream_id, log_string(*slot->pending));
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    if constexpr (Http3Role<T>::SERVER) {
        slot->pending.emplace(HTTP_3_0);
    } else {
        // The 200 is only a starting value; recv_field overwrites it when the :status field
        // arrives.
        slot->pending.emplace(HTTP_3_0, 200);
    }
    return 0;
}

// Stores one field in the message being collected. In a header block the pseudo-fields that belong
// to the role set message properties. Everything else goes into the ordinary headers, and in a
// trailer block that means every field. A :status that doesn't parse as a number fails the
// callback.
template <typename T>
int Http3Session<T>::recv_field(uint64_t stream_id, nghttp3_rcbuf* name_buf, nghttp3_rcbuf* value_buf, bool trailer) {
    std::string_view name = rcbuf_view(name_buf);
    std::string_view value = rcbuf_view(value_buf);
    tracelog(log_, "[{}-{}] {}: {}", id_, stream_id, name, log_value(name, value));
    Stream* stream = find_stream(stream_id);
    if (stream == nullptr) {
        warnlog(log_, "[{}-{}] Stream not found", id_, stream_id);
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    if (!stream->pending.has_value()) {
        warnlog(log_, "[{}-{}] Stream has no pending message", id_, stream_id);
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    auto& message = *stream->pending;
    if (!trailer) {
        if constexpr (Http3Role<T>::SERVER) {
            if (name == ":authority") {
                message.set_authority(std::string{value});
                return 0;
            }
            if (name == ":method") {
                message.set_method(std::string{value});
                return 0;
            }
            if (name == ":scheme") {
                message.set_scheme(std::string{value});
                return 0;
            }
            if (name == ":path") {
                message.set_path(std::string{value});
                return 0;
            }
        } else {
            if (name == ":status") {
                auto status = parse_status_code(value);
                if (!status.has_value()) {
                    dbglog(log_, "[{}-{}] Couldn't parse status code: {}", id_, stream_id, value);
                    return NGHTTP3_ERR_CALLBACK_FAILURE;
                }
                message.set_status_code(*status);
                return 0;
            }
        }
    }
    message.headers().put(std::string{name}, std::string{value});
    return 0;
}

// Finds the stream whose block is just ending. A missing stream and one without a begun block are
// treated alike, so callers can use pending without testing it again.
template <typename T>
typename Http3Session<T>::Stream* Http3Session<T>::pending_stream(uint64_t stream_id) {
    Stream* stream = find_stream(stream_id);
    if (stream == nullptr || !stream->pending.has_value()) {
        warnlog(log_, "[{}-{}] Stream not found", id_, stream_id);
        return nullptr;
    }
    return stream;
}

template <typename T>
int Http3Session<T>::on_begin_section(nghttp3_conn* /*conn*/, int64_t stream_id, void* conn_user_data,
                                      void* /*stream_user_data*/) {
    return static_cast<Http3Session*>(conn_user_data)->begin_section(stream_id);
}

template <typename T>
template <bool TRAILER>
int Http3Session<T>::on_recv_field(nghttp3_conn* /*conn*/, int64_t stream_id, int32_t /*token*/, nghttp3_rcbuf* name,
                                   nghttp3_rcbuf* value, uint8_t /*flags*/, void* conn_user_data,
                                   void* /*stream_user_data*/) {
    return static_cast<Http3Session*>(conn_user_data)->recv_field(stream_id, name, value, TRAILER);
}

template <typename T>
int Http3Session<T>::on_end_headers(nghttp3_conn* /*conn*/, int64_t stream_id, int fin, void* conn_user_data,
                                    void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(conn_user_data);
    Stream* stream = self->pending_stream(stream_id);
    if (stream == nullptr) {
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    // The message is taken out and the slot cleared before the owner is called, so that the next
    // block on this stream, such as trailers, is accepted by begin_section.
    auto message = std::move(*stream->pending);
    stream->pending.reset();
    // If the stream did not end together with the headers, a body may follow.
    message.headers().set_has_body(fin == 0);
    if constexpr (Http3Role<T>::SERVER) {
        if (message.method() == "HEAD") {
            // Remembered for submit_response, which must not attach a body to the answer to a HEAD
            // request even when the caller says more data is coming.
            stream->flags |= HEAD_REQUEST;
        } else {
            stream->flags &= ~HEAD_REQUEST;
        }
        if (self->callbacks_.on_request != nullptr) {
            self->callbacks_.on_request(self->callbacks_.arg, stream_id, message);
        }
    } else {
        if (self->callbacks_.on_response != nullptr) {
            self->callbacks_.on_response(self->callbacks_.arg, stream_id, message);
        }
    }
    return 0;
}

template <typename T>
int Http3Session<T>::on_end_trailers(nghttp3_conn* /*conn*/, int64_t stream_id, int /*fin*/, void* conn_user_data,
                                     void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(conn_user_data);
    Stream* stream = self->pending_stream(stream_id);
    if (stream == nullptr) {
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    // Trailers were collected in a full message object because recv_field works on one; only its
    // headers are of interest here.
    Headers trailers = stream->pending->take_headers();
    stream->pending.reset();
    if (self->callbacks_.on_trailers != nullptr) {
        self->callbacks_.on_trailers(self->callbacks_.arg, stream_id, std::move(trailers));
    }
    return 0;
}

template <typename T>
int Http3Session<T>::shutdown_stream_side(int64_t stream_id, uint64_t app_error_code, bool write) {
    tracelog(log_, "[{}-{}] app_error_code={}", id_, stream_id, app_error_code);
    int rv = write ? ngtcp2_conn_shutdown_stream_write(quic_, stream_id, app_error_code)
                   : ngtcp2_conn_shutdown_stream_read(quic_, stream_id, app_error_code);
    if (rv != 0) {
        dbglog(log_, "[{}-{}] Couldn't shutdown stream {}: {} ({})", id_, stream_id, write ? "write" : "read",
               quic_strerror(rv), rv);
        // The QUIC error code has been logged, and nghttp3 only needs a non-zero value to treat
        // the callback as failed.
        return -1;
    }
    return 0;
}

template <typename T>
int Http3Session<T>::on_h3_stop_sending(nghttp3_conn* /*conn*/, int64_t stream_id, uint64_t app_error_code,
                                        void* conn_user_data, void* /*stream_user_data*/) {
    return static_cast<Http3Session*>(conn_user_data)->shutdown_stream_side(stream_id, app_error_code, true);
}

template <typename T>
int Http3Session<T>::on_end_stream(nghttp3_conn* /*conn*/, int64_t stream_id, void* conn_user_data,
                                   void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(conn_user_data);
    tracelog(log_, "[{}-{}]", self->id_, stream_id);
    if (self->callbacks_.on_stream_finished != nullptr) {
        self->callbacks_.on_stream_finished(self->callbacks_.arg, stream_id);
    }
    return 0;
}

template <typename T>
int Http3Session<T>::on_h3_reset_stream(nghttp3_conn* /*conn*/, int64_t stream_id, uint64_t app_error_code,
                                        void* conn_user_data, void* /*stream_user_data*/) {
    return static_cast<Http3Session*>(conn_user_data)->shutdown_stream_side(stream_id, app_error_code, false);
}

// Lends buffered body bytes to nghttp3 without copying. handed_over marks how far previous calls
// got, so each byte is offered once and stays in the buffer until it is acknowledged. With 5000
// bytes buffered and 2000 handed over, the next call offers up to 3000 from offset 2000.
template <typename T>
nghttp3_ssize Http3Session<T>::on_read_data(nghttp3_conn* /*conn*/, int64_t stream_id, nghttp3_vec* vec, size_t veccnt,
                                            uint32_t* pflags, void* conn_user_data, void* /*stream_user_data*/) {
    auto* self = static_cast<Http3Session*>(conn_user_data);
    Stream* stream = self->find_stream(stream_id);
    if (stream == nullptr) {
        dbglog(log_, "[{}-{}] Stream not found", self->id_, stream_id);
        return NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    const size_t length = stream->buffer != nullptr ? evbuffer_get_length(stream->buffer) : 0;
    size_t count = 0;
    size_t bytes = 0;
    if (length > stream->handed_over && veccnt > 0) {
        evbuffer_ptr pos{};
        if (evbuffer_ptr_set(stream->buffer, &pos, stream->handed_over, EVBUFFER_PTR_SET) != 0) {
            dbglog(log_, "[{}-{}] Couldn't set read pointer", self->id_, stream_id);
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        std::vector<evbuffer_iovec> pieces(std::min(veccnt, MAX_WRITE_VECTORS));
        // Asks for exactly the rest of the buffer, so the pieces can't reach past its end.
        // evbuffer_peek returns how many pieces it would need, which may exceed the array, so the
        // count is cut to the array size below. With 20 pieces and room for 16, 16 go now and 4 in
        // the next call.
        int n = evbuffer_peek(stream->buffer, static_cast<ev_ssize_t>(length - stream->handed_over), &pos,
                              pieces.data(), static_cast<int>(pieces.size()));
        count = std::min(static_cast<size_t>(std::max(n, 0)), pieces.size());
        for (size_t i = 0; i < count; ++i) {
            vec[i].base = static_cast<uint8_t*>(pieces[i].iov_base);
            vec[i].len = pieces[i].iov_len;
            bytes += pieces[i].iov_len;
        }
        stream->handed_over += bytes;
    }
    const size_t unsent = length - stream->handed_over;
    bool eof = false;
    // The body is used up and trailers wait. The first flag ends the data; the second keeps the
    // stream open so the trailers can still be sent after it.
    if (count == 0 && unsent == 0 && (stream->flags & TRAILERS_SUBMITTED) != 0) {
        tracelog(log_, "[{}-{}] No data left in buffers -- set eof flag", self->id_, stream_id);
        *pflags |= NGHTTP3_DATA_FLAG_EOF | NGHTTP3_DATA_FLAG_NO_END_STREAM;
        return 0;
    }
    eof = unsent == 0 && (stream->flags & END_OF_DATA) != 0;
    // Nothing to offer yet and the body isn't finished. nghttp3 now leaves this stream alone until
    // it is resumed, which is why each submit call for body or trailers ends with a resume.
    if (count == 0 && !eof) {
        tracelog(log_, "[{}-{}] No work on current buffer", self->id_, stream_id);
        return NGHTTP3_ERR_WOULDBLOCK;
    }
    tracelog(log_, "[{}-{}] vec_num={}, bytes={}, unsent={}", self->id_, stream_id, count, bytes, unsent);
    if (eof) {
        tracelog(log_, "[{}-{}] No data left in buffers -- set eof flag", self->id_, stream_id);
        *pflags |= NGHTTP3_DATA_FLAG_EOF;
        // Trailers submitted after the last body bytes follow the data.
        if ((stream->flags & TRAILERS_SUBMITTED) != 0) {
            *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
        }
    }
    return static_cast<nghttp3_ssize>(count);
}

// Common start of both ways to add body data. The buffer is created here if the stream has none
// yet. The end flag follows the latest call, so a push with eof false clears an earlier true. An
// unknown stream leaves the output pointer null.
template <typename T>
Error<Http3Error> Http3Session<T>::stream_for_push(uint64_t stream_id, bool eof, Stream*& stream) {
    stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(Http3Error{NGTCP2_ERR_STREAM_NOT_FOUND});
    }
    if (stream->buffer == nullptr) {
        stream->buffer = evbuffer_new();
        if (stream->buffer == nullptr) {
            return make_error(Http3Error{NGTCP2_ERR_NOMEM}, "Couldn't write data in buffer");
        }
    }
    if (eof) {
        stream->flags |= END_OF_DATA;
    } else {
        stream->flags &= ~END_OF_DATA;
    }
    return nullptr;
}

// Appends body data either by taking over the chains of an evbuffer, which leaves the source
// empty, or by copying a plain view. If chains is set, data is ignored. An empty push with eof
// true adds no bytes but still resumes the stream, and that is how a body is ended after its last
// data was sent.
template <typename T>
Error<Http3Error> Http3Session<T>::push_data(uint64_t stream_id, Uint8View data, evbuffer* chains, bool eof) {
    tracelog(log_, "[{}-{}] Length={} eof={}", id_, stream_id,
             chains != nullptr ? evbuffer_get_length(chains) : data.size(), eof);
    Stream* stream = nullptr;
    if (auto error = stream_for_push(stream_id, eof, stream)) {
        return error;
    }
    // The libraries hold vectors into the buffer until the peer acknowledges the bytes:
    // its chains are only ever appended whole (a copy is a reference chain of its own)
    // and drained, never written into or moved.
    if (chains != nullptr) {
        if (evbuffer_add_buffer(stream->buffer, chains) != 0) {
            return make_error(Http3Error{NGTCP2_ERR_NOMEM}, "Couldn't write data in buffer");
        }
    } else if (!data.empty()) {
        auto* copy = new uint8_t[data.size()];
        std::memcpy(copy, data.data(), data.size());
        if (evbuffer_add_reference(stream->buffer, copy, data.size(), free_copy, copy) != 0) {
            // libevent runs the cleanup hook only for a chain it accepted, so after a failed add
            // the copy still belongs to this function.
            delete[] copy;
            return make_error(Http3Error{NGTCP2_ERR_NOMEM}, "Couldn't write data in buffer");
        }
    }
    return resume_stream(stream_id);
}

// Like push_data, but takes the caller's vector and so avoids copying the bytes. Ownership passes
// to the chain when the add succeeds and stays here when it fails.
template <typename T>
Error<Http3Error> Http3Session<T>::submit_owned_body(uint64_t stream_id, std::vector<uint8_t>&& data, bool eof) {
    tracelog(log_, "[{}-{}] Length={} eof={} (taken)", id_, stream_id, data.size(), eof);
    Stream* stream = nullptr;
    if (auto error = stream_for_push(stream_id, eof, stream)) {
        return error;
    }
    if (!data.empty()) {
        // The vector's bytes never move while the chain references them.
        auto* taken = new std::vector<uint8_t>(std::move(data));
        if (evbuffer_add_reference(stream->buffer, taken->data(), taken->size(), free_taken, taken) != 0) {
            delete taken;
            return make_error(Http3Error{NGTCP2_ERR_NOMEM}, "Couldn't write data in buffer");
        }
    }
    return resume_stream(stream_id);
}

template <typename T>
Error<Http3Error> Http3Session<T>::resume_stream(uint64_t stream_id) {
    if (int rv = nghttp3_conn_resume_stream(h3_, static_cast<int64_t>(stream_id)); rv != 0) {
        return make_error(Http3Error{NGTCP2_ERR_NOMEM},
                          fmt::format("Couldn't resume stream: {} ({})", h3_strerror(rv), rv));
    }
    return nullptr;
}

template <typename T>
Error<Http3Error> Http3Session<T>::submit_body(uint64_t stream_id, Uint8View data, bool eof) {
    return push_data(stream_id, data, nullptr, eof);
}

template <typename T>
Error<Http3Error> Http3Session<T>::submit_body(uint64_t stream_id, evbuffer* body, bool eof) {
    return push_data(stream_id, {}, body, eof);
}

// Queues trailers behind the body. The flag may be set after the resume because resuming only
// schedules the stream; on_read_data runs later, inside flush, and then sees the flag and ends the
// data without ending the stream.
template <typename T>
Error<Http3Error> Http3Session<T>::submit_trailers(uint64_t stream_id, const Headers& trailers) {
    Stream* stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(Http3Error{NGTCP2_ERR_STREAM_NOT_FOUND});
    }
    auto nva = make_nv(trailers);
    if (int rv = nghttp3_conn_submit_trailers(h3_, static_cast<int64_t>(stream_id), nva.data(), nva.size()); rv != 0) {
        return make_error(Http3Error{NGTCP2_ERR_INTERNAL},
                          fmt::format("submit_trailers(): {} ({})", h3_strerror(rv), rv));
    }
    if (int rv = nghttp3_conn_resume_stream(h3_, static_cast<int64_t>(stream_id)); rv != 0) {
        return make_error(Http3Error{NGTCP2_ERR_NOMEM},
                          fmt::format("Couldn't resume stream: {} ({})", h3_strerror(rv), rv));
    }
    stream->flags |= TRAILERS_SUBMITTED;
    return nullptr;
}

// Shuts both directions at the QUIC level. nghttp3 isn't told here; if it still offers data for
// the stream, flush gets NGTCP2_ERR_STREAM_SHUT_WR and stops its writing side.
template <typename T>
Error<Http3Error> Http3Session<T>::reset_stream(uint64_t stream_id, int error_code) {
    tracelog(log_, "[{}-{}] Error={}", id_, stream_id, error_code);
    if (int rv = ngtcp2_conn_shutdown_stream(quic_, static_cast<int64_t>(stream_id), static_cast<uint64_t>(error_code));
        rv != 0) {
        return make_error(Http3Error{rv}, "Couldn't shutdown stream");
    }
    return nullptr;
}

// To be called as the owner finishes with body bytes. It raises the stream window only, because
// on_data_chunk_recv has already returned the connection's share.
template <typename T>
Error<Http3Error> Http3Session<T>::consume_stream(uint64_t stream_id, size_t length) {
    if (int rv = ngtcp2_conn_extend_max_stream_offset(quic_, static_cast<int64_t>(stream_id), length); rv != 0) {
        return make_error(Http3Error{rv}, "Couldn't consume stream");
    }
    return nullptr;
}

// To be called when the time given to on_expiry_update has passed. It only updates the library's
// state; packets that became due, such as retransmissions, go out with the next flush, which also
// sets the next deadline.
template <typename T>
Error<Http3Error> Http3Session<T>::handle_expiry() {
    if (int rv = ngtcp2_conn_handle_expiry(quic_, quic_timestamp()); rv != 0) {
        // An idle timeout is recorded as such, so the flush that follows writes no close.
        if (!error_recorded()) {
            record_liberr(rv);
        }
        return make_error(Http3Error{rv}, "Error handling expiry timer");
    }
    return nullptr;
}

// Writes packets until the library has nothing more to send or may not send more. Packets are
// built in the caller's run if one is given, otherwise in packet_, which is reused between calls.
// If an error is recorded, before or during the loop, it sends the close and returns an error
// instead.
template <typename T>
Error<Http3Error> Http3Session<T>::flush(DatagramRun* out) {
    tracelog(log_, "[{}] ...", id_);
    const size_t size = std::min(settings_.max_udp_payload_size, MAX_PACKET_SIZE);
    if (out == nullptr && packet_.size() < size) {
        packet_.resize(size);
    }
    // One time for the whole flush: the packets of a burst leave together, and a packet
    // continued after NGTCP2_ERR_WRITE_MORE must be written with the time it began with.
    const ngtcp2_tstamp ts = quic_timestamp();
    int quic_error = 0;
    uint8_t* dest = out != nullptr ? out->space(size) : packet_.data();
    while (!error_recorded()) {
        int64_t stream_id = -1;
        int fin = 0;
        std::array<nghttp3_vec, MAX_WRITE_VECTORS> h3vec{};
        // If no stream has data, stream_id stays -1 and the count is 0. The QUIC write below still
        // runs then, since acknowledgements and handshake data have to go out as well.
        nghttp3_ssize count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, h3vec.data(), h3vec.size());
        if (count < 0) {
            int rv = static_cast<int>(count);
            dbglog(log_, "[{}] Couldn't write data: {} ({})", id_, h3_strerror(rv), rv);
            record_application_error(nghttp3_err_infer_quic_app_error_code(rv), std::string{h3_strerror(rv)});
            break;
        }
        std::array<ngtcp2_vec, MAX_WRITE_VECTORS> vec{};
        for (nghttp3_ssize i = 0; i < count; ++i) {
            vec[i].base = h3vec[i].base;
            vec[i].len = h3vec[i].len;
        }
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream_id >= 0) {
            // Tells the library that more stream data may follow, so small pieces of several
            // streams can share one packet.
            flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
        }
        if (fin != 0) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize accepted = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(quic_, &ps.path, &pi, dest, size, &accepted, flags, stream_id,
                                                   vec.data(), static_cast<size_t>(count), ts);
        // This runs before the result is examined, because bytes can be accepted even when no
        // packet is finished yet. Zero counts too: an end mark without data is accepted with
        // length 0, and nghttp3 has to learn of it or it would offer it again.
        if (accepted >= 0) {
            if (int rv = nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(accepted)); rv != 0) {
                dbglog(log_, "[{}-{}] Couldn't add write offset: {} ({})", id_, stream_id, h3_strerror(rv), rv);
                dbglog(log_, "[{}-{}] Couldn't write stream data: {} ({})", id_, stream_id, h3_strerror(rv), rv);
                record_application_error(nghttp3_err_infer_quic_app_error_code(rv), std::string{h3_strerror(rv)});
                break;
            }
        }
        if (n > 0) {
            emit(dest, static_cast<size_t>(n));
            if (out != nullptr) {
                // The finished packet stays in the run, so the next one needs fresh space.
                dest = out->space(size);
            }
            continue;
        }
        // Nothing is left to send, or congestion control does not allow more for now.
        if (n == 0) {
            break;
        }
        // The packet is still open and has room. The next round must pass the same dest, because
        // the library goes on filling it.
        if (n == NGTCP2_ERR_WRITE_MORE) {
            continue;
        }
        int rv = static_cast<int>(n);
        dbglog(log_, "[{}-{}] Write stream packet result: {} ({})", id_, stream_id, quic_strerror(rv), rv);
        // The connection is already ending on the peer's or the library's side, so no error is
        // recorded and no close is written.
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) {
            break;
        }
        if (rv == NGTCP2_ERR_STREAM_SHUT_WR) {
            nghttp3_conn_shutdown_stream_write(h3_, stream_id);
            continue;
        }
        if (rv == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            // Parks the stream until on_extend_max_stream_data reports new credit. Without this
            // nghttp3 would offer the same data again and the loop would not end.
            nghttp3_conn_block_stream(h3_, stream_id);
            continue;
        }
        dbglog(log_, "[{}-{}] Error writing to stream: {} ({})", id_, stream_id, quic_strerror(rv), rv);
        record_liberr(rv, std::string{quic_strerror(rv)});
        quic_error = rv;
        break;
    }
    if (!error_recorded()) {
        uint64_t expiry = ngtcp2_conn_get_expiry(quic_);
        uint64_t now = quic_timestamp();
        // The owner receives the remaining time in nanoseconds, not a point in time. UINT64_MAX
        // means no timer is running, and the test against now keeps the unsigned subtraction from
        // wrapping.
        if (expiry != UINT64_MAX && expiry > now && callbacks_.on_expiry_update != nullptr) {
            callbacks_.on_expiry_update(callbacks_.arg, expiry - now);
        }
        return nullptr;
    }
    if (!idle_closed()) {
        close_connection();
    }
    return make_error(Http3Error{quic_error != 0 ? quic_error : NGTCP2_ERR_INTERNAL},
                      fmt::format("{} ({})", last_error_reason_, last_error_.error_code));
}

// Writes the close packet with the recorded error, or with "no error" if there is none.
// close_sent_ makes later calls do nothing. It stays false when writing fails, so another attempt,
// at the latest in the destructor, is still possible.
template <typename T>
void Http3Session<T>::close_connection() {
    if (close_sent_ || quic_ == nullptr) {
        return;
    }
    const size_t size = std::min(settings_.max_udp_payload_size, MAX_PACKET_SIZE);
    std::vector<uint8_t> packet(size);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(quic_, &ps.path, &pi, packet.data(), packet.size(),
                                                        &last_error_, quic_timestamp());
    if (n < 0) {
        int rv = static_cast<int>(n);
        dbglog(log_, "[{}] Couldn't write connection close: {} ({})", id_, quic_strerror(rv), rv);
        return;
    }
    // Nothing written (an idle close, a connection the peer closed): no datagram.
    if (n > 0) {
        emit(packet.data(), static_cast<size_t>(n));
    }
    close_sent_ = true;
}

template <typename T>
Http3ConnInfo Http3Session<T>::get_conn_info() const {
    Http3ConnInfo info{};
    // Keeps the statistics at zero when there is no connection to ask.
    std::memset(&info.stat, 0, sizeof(info.stat));
    if (quic_ != nullptr) {
        ngtcp2_conn_get_conn_stat(quic_, &info.stat);
    }
    info.bytes_sent = bytes_sent_;
    return info;
}

// Tells how many more body bytes could be queued and still fit the peer's present credit. The
// smaller of stream and connection credit counts, less what is buffered but not yet handed over.
// With 10000 left on the stream, 8000 on the connection and 3000 waiting, the result is 5000. If
// more is waiting than the credit covers, it is 0.
template <typename T>
size_t Http3Session<T>::available_to_send(uint64_t stream_id) const {
    uint64_t credit = std::min(ngtcp2_conn_get_max_stream_data_left(quic_, static_cast<int64_t>(stream_id)),
                               ngtcp2_conn_get_max_data_left(quic_));
    auto it = streams_.find(stream_id);
    if (it == streams_.end() || it->second->buffer == nullptr) {
        return static_cast<size_t>(credit);
    }
    const Stream& stream = *it->second;
    uint64_t unhanded = evbuffer_get_length(stream.buffer) - stream.handed_over;
    return credit > unhanded ? static_cast<size_t>(credit - unhanded) : 0;
}

template <typename T>
const ngtcp2_transport_params* Http3Session<T>::remote_transport_params() const {
    return quic_ != nullptr ? ngtcp2_conn_get_remote_transport_params(quic_) : nullptr;
}

// Gives the library's probe timeout in nanoseconds, or 0 when there is no connection or it was
// dropped.
template <typename T>
uint64_t Http3Session<T>::probe_timeout() const {
    if (dropped_ || quic_ == nullptr) {
        return 0;
    }
    return ngtcp2_conn_get_pto(quic_);
}

// Client role.

Result<std::unique_ptr<Http3Client>, Http3Error> Http3Client::connect(const Http3Settings& settings,
                                                                      const Callbacks& callbacks,
                                                                      const QuicNetworkPath& path, SslHandle ssl) {
    std::unique_ptr<Http3Client> session{new Http3Client(settings, callbacks)};
    // One empty id serves both roles: as source id it gives the client a zero-length id, and as
    // destination id it makes initialize_session pick a random one. No packet leaves yet; the
    // first flush starts the handshake.
    ngtcp2_cid empty{};
    uint32_t version = settings.quic_version != 0 ? settings.quic_version : NGTCP2_PROTO_VER_V1;
    if (auto error = session->initialize_session(path, std::move(ssl), &empty, &empty, version, nullptr)) {
        return error;
    }
    return session;
}

Error<Http3Error> Http3Client::input(const QuicNetworkPath& path, Uint8View datagram, uint64_t arrived) {
    int rv = read_packet(path, datagram, arrived);
    if (rv == 0) {
        return nullptr;
    }
    // The peer has closed the connection. That is reported through on_close and not as an error,
    // and once only, since more datagrams may arrive while the connection drains.
    if (rv == NGTCP2_ERR_DRAINING) {
        if (!close_reported_) {
            close_reported_ = true;
            handle_rx_connection_close();
        }
        return nullptr;
    }
    return read_error(rv);
}

// Opens a stream and queues the request, returning the id to use for the body; ids of client
// requests run 0, 4, 8 and so on. With eof, or for HEAD, no data reader is attached and the stream
// ends after the headers. Otherwise it stays open until a body push with eof true. Opening fails
// if the peer's stream limit is reached.
Result<uint64_t, Http3Error> Http3Client::submit_request(const Request& request, bool eof) {
    int64_t stream_id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(quic_, &stream_id, nullptr); rv != 0) {
        return make_error(Http3Error{rv}, fmt::format("Couldn't open stream: {} ({})", quic_strerror(rv), rv));
    }
    const bool head = request.method() == "HEAD";
    const bool has_body = !head && !eof;
    auto stream = std::make_unique<Stream>();
    if (!has_body) {
        stream->flags |= END_OF_DATA;
    }
    if (head) {
        stream->flags |= HEAD_REQUEST;
    }
    if (has_body) {
        stream->buffer = evbuffer_new();
    }
    // The entry must exist before the request is submitted, since later callbacks look the stream
    // up by id. It is removed again if submitting fails.
    streams_[stream_id] = std::move(stream);
    auto nva = make_nv(request.all_fields());
    nghttp3_data_reader reader{on_read_data};
    if (int rv =
            nghttp3_conn_submit_request(h3_, stream_id, nva.data(), nva.size(), has_body ? &reader : nullptr, nullptr);
        rv != 0) {
        streams_.erase(stream_id);
        return make_error(Http3Error{NGTCP2_ERR_INTERNAL},
                          fmt::format("Couldn't submit request: {} ({})", h3_strerror(rv), rv));
    }
    return static_cast<uint64_t>(stream_id);
}

// Server role.

Result<std::unique_ptr<Http3Server>, Http3Error> Http3Server::accept(const Http3Settings& settings,
                                                                     const Callbacks& callbacks,
                                                                     const QuicNetworkPath& path, SslHandle ssl,
                                                                     Uint8View datagram,
                                                                     const ngtcp2_cid* original_dcid) {
    ngtcp2_pkt_hd hd{};
    if (int rv = ngtcp2_accept(&hd, datagram.data(), datagram.size()); rv != 0) {
        return make_error(Http3Error{rv});
    }
    std::unique_ptr<Http3Server> session{new Http3Server(settings, callbacks)};
    if (auto error = session->initialize_session(path, std::move(ssl), &hd.dcid, &hd.scid, hd.version, original_dcid)) {
        return error;
    }
    return session;
}

Result<std::vector<uint8_t>, Http3Error> Http3Server::prepare_retry(const ngtcp2_pkt_hd& hd, const sockaddr* addr,
                                                                    socklen_t addrlen, size_t max_size) const {
    return prepare_retry(static_secret_.data(), static_secret_.size(), hd, addr, addrlen, max_size, id_);
}

// Builds a Retry packet that asks the client to prove its address. The token is tied to the
// address, the new id, the client's first id and the time, under the given secret, so checking it
// later needs the same secret. The client returns with the new id as its destination, which is the
// case initialize_session handles through original_dcid.
Result<std::vector<uint8_t>, Http3Error> Http3Server::prepare_retry(const uint8_t* secret, size_t secret_len,
                                                                    const ngtcp2_pkt_hd& hd, const sockaddr* addr,
                                                                    socklen_t addrlen, size_t max_size,
                                                                    uint32_t session_id) {
    std::array<uint8_t, RETRY_CID_LENGTH> cid_bytes{};
    random_bytes(cid_bytes.data(), cid_bytes.size());
    ngtcp2_cid retry_scid;
    ngtcp2_cid_init(&retry_scid, cid_bytes.data(), cid_bytes.size());
    std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    ngtcp2_ssize token_len = ngtcp2_crypto_generate_retry_token(token.data(), secret, secret_len, hd.version, addr,
                                                                addrlen, &retry_scid, &hd.dcid, quic_timestamp());
    if (token_len < 0) {
        return make_error(Http3Error{static_cast<int>(token_len)}, "Couldn't generate token");
    }
    tracelog(log_, "[{}] Generated address validation token: {}", session_id,
             hex(token.data(), static_cast<size_t>(token_len)));
    // The buffer is zeroed at its upper limit and then cut to the number of bytes actually
    // written.
    std::vector<uint8_t> packet(std::min(max_size, MAX_RETRY_SIZE), 0);
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &retry_scid,
                                               &hd.dcid, token.data(), static_cast<size_t>(token_len));
    if (n < 0) {
        return make_error(Http3Error{static_cast<int>(n)}, "Couldn't write retry packet");
    }
    packet.resize(static_cast<size_t>(n));
    return packet;
}

// Unlike the client, the server writes the close for a failed read at once and doesn't wait for a
// flush. Two results are not failures: a wanted Retry, for which the caller builds the packet with
// prepare_retry, and a close from the peer, which is reported once.
Result<InputResult, Http3Error> Http3Server::input(const QuicNetworkPath& path, Uint8View datagram) {
    int rv = read_packet(path, datagram);
    if (rv == 0) {
        return INPUT_PROCESSED;
    }
    if (rv == NGTCP2_ERR_RETRY) {
        return INPUT_SEND_RETRY;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        if (!close_reported_) {
            close_reported_ = true;
            handle_rx_connection_close();
        }
        return INPUT_PROCESSED;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        // The library wants the connection gone without a word: no close is written.
        dropped_ = true;
        return make_error(Http3Error{rv});
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        return read_error(rv);
    }
    // A callback may already have recorded a precise HTTP/3 code; the general library error must
    // not replace it.
    if (!error_recorded()) {
        record_liberr(rv);
    }
    if (!idle_closed()) {
        close_connection();
    }
    return make_error(Http3Error{rv});
}

Error<Http3Error> Http3Server::submit_response(uint64_t stream_id, const Response& response, bool eof) {
    Stream* stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(Http3Error{NGTCP2_ERR_STREAM_NOT_FOUND}, "Stream not found");
    }
    // Without a body no reader is attached, so the stream ends with the headers. That also covers
    // answers to HEAD, whatever the caller passed as eof.
    const bool has_body = !eof && (stream->flags & HEAD_REQUEST) == 0;
    if (has_body) {
        if (stream->buffer == nullptr) {
            stream->buffer = evbuffer_new();
        }
    } else {
        stream->flags |= END_OF_DATA;
    }
    auto nva = make_nv(response.all_fields());
    nghttp3_data_reader reader{on_read_data};
    if (int rv = nghttp3_conn_submit_response(h3_, static_cast<int64_t>(stream_id), nva.data(), nva.size(),
                                              has_body ? &reader : nullptr);
        rv != 0) {
        return make_error(Http3Error{NGTCP2_ERR_INTERNAL},
                          fmt::format("Couldn't submit response: {} ({})", h3_strerror(rv), rv));
    }
    if (int rv = nghttp3_conn_resume_stream(h3_, static_cast<int64_t>(stream_id)); rv != 0) {
        return make_error(Http3Error{NGTCP2_ERR_NOMEM},
                          fmt::format("Couldn't resume stream: {} ({})", h3_strerror(rv), rv));
    }
    return nullptr;
}

// Chooses the error the close will carry; the close itself is written by the next flush or by the
// destructor. Codes above 1000 are TLS alerts, so 1040 records alert 40, the same numbering
// handle_rx_connection_close reports. Codes from 256 up to and including 1000 are sent as
// application errors. Smaller ones leave the recorded error as it was.
void Http3Server::set_close_error(int code, std::string_view reason) {
    if (code > 1000) {
        record_tls_alert(static_cast<uint8_t>((code - 1000) % 256));
    } else if (code >= 256) {
        record_application_error(static_cast<uint64_t>(code), std::string{reason});
    }
}

void Http3Server::consume_connection(size_t length) {
    ngtcp2_conn_extend_max_offset(quic_, length);
}

// The template's methods are defined in this source file, so other sources can link against these
// two roles only. A further role would need its own line here.
template class Http3Session<Http3Client>;
template class Http3Session<Http3Server>;

}  // namespace hc::http
