/*
 * Carries a VPN client's TCP connections, and its UDP and ICMP traffic through two multiplexers,
 * as CONNECT streams of one HTTP/2 session over a TLS socket to the endpoint. Socket events enter
 * at net_handler; readable bytes go into the HTTP codec, whose events come back to http_handler
 * and are routed by stream id to a multiplexer, the health check or a connection record. Outgoing
 * data takes the reverse path: it is queued in the session, and the codec's output event writes it
 * to the socket. open_session has to succeed and the socket has to connect before streams can be
 * opened. An end of session noticed inside a socket event is recorded and carried out when that
 * event unwinds, because the code on the stack still uses the session and the socket.
 */
#include "keelway/vpn/http2_upstream.h"

#include <algorithm>
#include <cerrno>

#include <nghttp2/nghttp2.h>
#include <openssl/x509.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_session_cache.h"
#include "keelway/http/http2_session.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "endpoint_verify.h"
#include "keelway/vpn/connect_request.h"

namespace hc {
namespace {

const Logger g_log("H2_UPSTREAM");

// Expands to a use of the name id_, so the static handlers and hooks, which have no this, declare
// a local id_ before they log.
#define h2_log(level_, format_, ...) HC_LOG(g_log, level_, "[{}] " format_, id_ __VA_OPT__(, ) __VA_ARGS__)

constexpr uint32_t H2_NO_ERROR = 0;
constexpr uint32_t H2_CANCEL = 8;
// Lies outside the codes that HTTP/2 itself defines. http_handler turns a GOAWAY with it into the
// same authorization error that a 407 response gives.
constexpr uint32_t GOAWAY_AUTH_REQUIRED = 100;
// Bounds one readable event, so that a fast endpoint cannot keep the event loop in read_rounds
// without end.
constexpr int MAX_READS_PER_EVENT = 64;
// The socket's read pass while a client side falls behind (a TUN connection's stack takes
// less per pass than a SOCKS client's socket), and for how many passes after it last did.
constexpr size_t SMALL_READ_PASS = 131072;
constexpr int SMALL_READ_PASSES = 64;
// ALPN wire form, where a length byte precedes each name: 2 before "h2", 8 before "http/1.1". Both
// are offered, but net_handler goes on only if the server picks h2.
constexpr uint8_t ALPN_LIST[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::span<const uint8_t> bytes_of(const VpnBytes& b) {
    return {b.data, b.size};
}

}  // namespace

// Takes a wide signed type and checks the range before narrowing, so that a foreign value cannot
// wrap into a real code: 4294967304 would otherwise become 8 and be named as a cancel.
std::string_view http2_error_code_name(int64_t code) {
    if (code < 0 || code > int64_t(UINT32_MAX)) {
        return "unknown";
    }
    return http::http2_error_name(uint32_t(code));
}

// Static texts for VpnError (the name table lives as long as the program).
static const char* code_text(int64_t code) {
    // The view is handed on as a C string, which relies on the names in the table ending in a NUL.
    return http2_error_code_name(code).data();
}

// The multiplexers reach the session through plain function hooks with this as the owner argument,
// so the object must stay at its address while they exist. With a null vpn the caller has to run
// init before open_session, since loop() and the endpoint settings are read through vpn_.
Http2Upstream::Http2Upstream(const VpnUpstreamProtocolConfig& protocol, int id, VpnClient* vpn, ServerHandler handler)
    : MultiplexableUpstream(id, protocol),
      tag_id_(id),
      connections_(*this, g_log),
      udp_mux_(*this, {this, &open_stream_hook, &send_data_hook, &consume_hook}),
      icmp_mux_(*this, {this, &open_stream_hook, &send_data_hook, &consume_hook}) {
    if (vpn != nullptr) {
        Http2Upstream::init(vpn, handler);
    }
}

bool Http2Upstream::init(VpnClient* vpn, ServerHandler handler) {
    ServerUpstream::init(vpn, handler);
    // Encoded once here and reused for each CONNECT, so a later change of user name or password in
    // the config takes effect only after another init.
    credentials_ = encode_basic_credentials(vpn->upstream_config.username, vpn->upstream_config.password);
    return true;
}

// Timers and tasks that capture this go first, with the health check and the connection records.
// Streams that end while the session closes then find no record to report on. The session goes
// before the socket, as its closing output is written there.
Http2Upstream::~Http2Upstream() {
    health_check_.reset();
    connections_.clear();
    // The member is nulled before the close, so that callbacks run by the close see no session and
    // do not use the one being torn down.
    if (HttpSession* session = std::exchange(session_, nullptr); session != nullptr) {
        http_session_close(session);
    }
    if (socket_ != nullptr) {
        tcp_socket_destroy(std::exchange(socket_, nullptr));
    }
}

VpnEventLoop* Http2Upstream::loop() const {
    return vpn_->ev_loop;
}

// Returning true means only that connecting is under way: the outcome comes later through
// net_handler, as a connected or an error event. A connection handed over by the client is tried
// first, and if it cannot be continued a new socket is made. Without an explicit timeout the
// configured one applies.
bool Http2Upstream::open_session(std::optional<std::chrono::milliseconds> timeout) {
    h2_log(LOG_LEVEL_TRACE, "...");
    // A refusal left from an earlier attempt would make net_handler report a plain socket error of
    // this attempt as a certificate failure.
    verify_result_.reset();
    // A drained session stays marked after its close, so that its owner sees how it ended.
    draining_ = false;
    TcpSocketParameters parameters;
    parameters.ev_loop = loop();
    parameters.handler = {&net_handler, this};
    parameters.timeout = timeout.value_or(vpn_->upstream_config.timeout);
    parameters.socket_manager = vpn_->network_manager != nullptr ? vpn_->network_manager->socket : nullptr;
    parameters.tag = fmt::format("h2-upstream-{}", tag_id_);

    if (vpn_->endpoint_tcp_socket != nullptr) {
        if (socket_ != nullptr) {
            tcp_socket_destroy(socket_);
        }
        // Ownership moves from the client to this object, so the hand-off can be used once; a
        // later open_session finds the pointer empty and connects anew.
        socket_ = vpn_->endpoint_tcp_socket.release();
        if (SSL* ssl = tcp_socket_get_ssl(socket_); ssl != nullptr) {
            // The handed-off TLS object was set up elsewhere. Its verification is pointed at this
            // object before the connection continues, so that the endpoint check runs against this
            // client and a refusal lands in this verify_result_.
            SSL_CTX_set_cert_verify_callback(SSL_get_SSL_CTX(ssl), &verify_callback, this);
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        }
        tcp_socket_set_rst(socket_, false);
        VpnError error = tcp_socket_continue_handed_off(socket_, parameters);
        if (error.code == 0) {
            return true;
        }
        h2_log(LOG_LEVEL_DEBUG, "Failed to continue handed-off connection: ({}) {}", error.code,
               error.text != nullptr ? error.text : "");
        tcp_socket_destroy(std::exchange(socket_, nullptr));
    }

    // Kept in a local until its TLS side is ready: a failure before that destroys just the new
    // socket and leaves socket_ as it was.
    TcpSocket* socket = tcp_socket_create(parameters);
    if (socket == nullptr) {
        h2_log(LOG_LEVEL_ERROR, "Failed to create socket to server");
        return false;
    }
    const VpnEndpoint& endpoint = *vpn_->upstream_config.endpoint;
    tls::CreateSslResult made =
        make_ssl(&verify_callback, this, ALPN_LIST, sizeof(ALPN_LIST), endpoint.name, 0,
                 bytes_of(endpoint.client_random), bytes_of(endpoint.client_random_mask),
                 bytes_of(endpoint.client_random_auth_key), tls::profile_from_int(endpoint.tls_profile));
    if (auto* text = std::get_if<std::string>(&made)) {
        h2_log(LOG_LEVEL_ERROR, "{}", *text);
        tcp_socket_destroy(socket);
        return false;
    }
    SocketAddress peer(reinterpret_cast<const sockaddr*>(&endpoint.address));
    TcpSocketConnectParameters connect;
    connect.peer = &peer;
    // The unique pointer gives up the TLS object here, so this function no longer frees it on any
    // path below.
    connect.ssl = std::get<tls::SslPtr>(made).release();
    connect.anti_dpi = vpn_->upstream_config.endpoint_tcp_option != 0;
    if (socket_ != nullptr) {
        tcp_socket_destroy(socket_);
    }
    socket_ = socket;
    VpnError error = tcp_socket_connect(socket_, connect);
    if (error.code != 0) {
        h2_log(LOG_LEVEL_ERROR, "Failed to connect to endpoint: {} ({})", error.text != nullptr ? error.text : "",
               error.code);
        tcp_socket_destroy(std::exchange(socket_, nullptr));
        return false;
    }
    return true;
}

// Starts a fresh codec session on the connected socket, closing one that is still there. On
// failure session_ may stay set; net_handler then calls fail_session, and the close that follows
// frees it.
bool Http2Upstream::establish_http_session() {
    if (session_ != nullptr) {
        http_session_close(std::exchange(session_, nullptr));
    }
    HttpSessionParams params;
    params.id = uint64_t(id_);
    params.handler = &http_handler;
    params.handler_arg = this;
    params.initial_stream_window = INITIAL_STREAM_WINDOW;
    params.version = HTTP_CODEC_VERSION_2_0;
    session_ = http_session_open(&params);
    // A session that could not be opened counts as -1, so one test below covers both a failed open
    // and failed settings.
    int rv = session_ != nullptr ? http_session_send_settings(session_) : -1;
    if (rv != 0) {
        if (rv < 0) {
            h2_log(LOG_LEVEL_ERROR, "Failed to start HTTP session with endpoint: {}", nghttp2_strerror(rv));
        } else {
            h2_log(LOG_LEVEL_ERROR, "Failed to start HTTP session with endpoint");
        }
        return false;
    }
    return true;
}

// Ends the session, with an error or, for nullopt, in good order. Outside a socket event the close
// happens at once. Inside one it is only recorded, because read_rounds and the codec further up
// the stack still use session_ and socket_; net_handler carries it out on its way out. The first
// reason recorded is kept: if a 407 is followed by a failed drain in the same pass, the owner is
// told of the authorization error.
void Http2Upstream::fail_session(std::optional<VpnError> error) {
    if (closing_) {
        return;  // the close under way is the one asked for
    }
    if (input_depth_ > 0) {
        if (!close_pending_) {
            close_pending_ = true;
            pending_error_ = error;
        }
        return;
    }
    finish_close(error);
}

// For callers that may run outside a socket event and yet deep inside a call on the session or a
// connection, such as a send that makes the codec report its end. Closing at once would free what
// that call still uses, so the close waits for the next turn of the loop. Inside a socket event
// net_handler already provides that delay.
void Http2Upstream::fail_session_soon(std::optional<VpnError> error) {
    if (closing_) {
        return;
    }
    if (input_depth_ > 0) {
        fail_session(error);
        return;
    }
    if (close_pending_) {
        return;
    }
    close_pending_ = true;
    pending_error_ = error;
    close_task_ = event_loop::submit(loop(), [this] {
        // The task is running, so its handle is let go of rather than left for close_session to
        // reset.
        close_task_.release();
        // Cleared flag means that a socket event in between has already carried out this close,
        // and there is nothing left to do.
        if (std::exchange(close_pending_, false)) {
            finish_close(std::exchange(pending_error_, std::nullopt));
        }
    });
}

// Entered on a GOAWAY without error. Streams already open go on, while send_connect_request
// refuses new ones, and the session ends later through the codec's end event or an EOF. The flag
// stays set after that and is cleared by open_session. A repeated GOAWAY does nothing.
void Http2Upstream::start_drain() {
    if (draining_) {
        return;
    }
    h2_log(LOG_LEVEL_DEBUG, "Draining: {} connections finish on this session", connections_.size());
    draining_ = true;
    // A check on this session proves nothing about the next one.
    health_check_.reset();
    // The multiplexer streams never end by themselves: their flows end here in order and
    // start again on another session.
    std::optional<uint64_t> udp = udp_mux_.stream_id();
    std::optional<uint64_t> icmp = icmp_mux_.stream_id();
    udp_mux_.close({});
    icmp_mux_.reset();
    for (std::optional<uint64_t> stream : {udp, icmp}) {
        if (stream.has_value() && session_ != nullptr) {
            http_session_reset_stream(session_, int32_t(*stream), H2_CANCEL);
        }
    }
}

// Carries out a close that fail_session or fail_session_soon asked for. An error, or a session
// that was not draining, tears everything down at once. A drained session may instead lose only
// its socket and keep records with unread data, and the owner then hears of the end after the last
// of them is gone.
void Http2Upstream::finish_close(std::optional<VpnError> error) {
    if (!error.has_value() && draining_ && connections_.has_unread_with(PEER_CLOSED)) {
        // Drained: the socket goes now, while connections whose data the client side has
        // not all taken yet stay until it has; the last one closes the session.
        h2_log(LOG_LEVEL_DEBUG, "Drained, closing the socket: connections still to read out: {}", connections_.size());
        // While this is set, fail_session and fail_session_soon return at once, so callbacks
        // raised by the teardown cannot start a second close.
        closing_ = true;
        if (session_ != nullptr) {
            http_session_close(std::exchange(session_, nullptr));
        }
        if (socket_ != nullptr) {
            tcp_socket_destroy(std::exchange(socket_, nullptr));
        }
        closing_ = false;
        // Closing the session can itself remove records. If none is left there is nothing to wait
        // for, and the full close below runs now.
        if (!connections_.empty()) {
            return;
        }
    }
    // State is reset before the owner is told, so a handler that opens a new session from the
    // event does not have it torn down afterwards.
    close_session();
    raise_session_end(error);
}

// Drops everything tied to the current session and leaves the object ready for another
// open_session. It reports the ends of connections but not the end of the session, which
// finish_close raises.
void Http2Upstream::close_session() {
    h2_log(LOG_LEVEL_DEBUG, "...");
    closing_ = true;
    for (uint64_t id : connections_.ids()) {
        close_connection(id, false, false);
    }
    if (session_ != nullptr) {
        if (auto stream = udp_mux_.stream_id()) {
            http_session_reset_stream(session_, int32_t(*stream), H2_CANCEL);
        }
        if (auto stream = icmp_mux_.stream_id()) {
            http_session_reset_stream(session_, int32_t(*stream), H2_CANCEL);
        }
        // Closed ahead of the socket, so that the resets queued above and the codec's last output
        // still have somewhere to be written.
        http_session_close(std::exchange(session_, nullptr));
    }
    if (socket_ != nullptr) {
        tcp_socket_destroy(std::exchange(socket_, nullptr));
    }
    connections_.clear();
    room_waiters_.clear();
    unknown_streams_.clear();
    udp_mux_.close({});
    icmp_mux_.reset();
    // Stream ids belong to one session, and in HTTP/2 those a client opens are odd, so the next
    // session starts from 1 again.
    next_stream_id_ = 1;
    health_check_.reset();
    // A close still pending is this one: no second report.
    close_task_.reset();
    close_pending_ = false;
    pending_error_.reset();
    closing_ = false;
    h2_log(LOG_LEVEL_DEBUG, "Done");
}

// Every socket event passes through here. input_depth_ counts nested calls, since an event raised
// to the owner can lead to another socket event before this one returns. Only the outermost call
// may carry out a recorded close; at depth 2 the inner call leaves it to the outer one.
void Http2Upstream::net_handler(void* arg, int what, void* data) {
    auto* self = static_cast<Http2Upstream*>(arg);
    const int id_ = self->id_;
    ++self->input_depth_;
    switch (what) {
        case TCP_SOCKET_EVENT_CONNECTED: {
            tcp_socket_set_timeout(self->socket_, std::chrono::milliseconds{0});
            std::string_view alpn = tcp_socket_get_selected_alpn(self->socket_);
            if (alpn != "h2") {
                h2_log(LOG_LEVEL_DEBUG, "Unexpected protocol is selected by server: {}", alpn);
                self->fail_session(VpnError{VPN_EC_ERROR, "Unexpected protocol"});
                break;
            }
            h2_log(LOG_LEVEL_DEBUG, "Established TCP connection to endpoint successfully");
            if (!self->establish_http_session()) {
                self->fail_session(VpnError{VPN_EC_ERROR, "Failed to initiate HTTP2 session"});
                break;
            }
            // Reading starts only once the session exists, because read_rounds feeds the bytes
            // straight into session_.
            tcp_socket_set_read_enabled(self->socket_, true);
            self->raise(SERVER_EVENT_SESSION_OPENED, nullptr);
            break;
        }
        case TCP_SOCKET_EVENT_READABLE:
            self->on_readable();
            break;
        case TCP_SOCKET_EVENT_SENT:
            break;
        case TCP_SOCKET_EVENT_ERROR: {
            auto* error = static_cast<VpnError*>(data);
            const char* text = error->text != nullptr ? error->text : "";
            // A refused certificate arrives as an ordinary socket error. The result that
            // verify_callback saved is what tells it apart, so that the owner gets a certificate
            // error code.
            if (self->verify_result_.has_value()) {
                h2_log(LOG_LEVEL_WARN, "Error on HTTP session socket (certificate verification failed): {} ({})", text,
                       error->code);
                int32_t code = *self->verify_result_ == 101 ? VPN_EC_CERTIFICATE_NOT_YET_VALID
                                                            : VPN_EC_CERTIFICATE_VERIFICATION_FAILED;
                self->fail_session(VpnError{code, error->text});
            } else {
                h2_log(LOG_LEVEL_DEBUG, "Error on HTTP session socket: {} ({})", text, error->code);
                self->fail_session(VpnError{VPN_EC_ERROR, error->text});
            }
            break;
        }
        case TCP_SOCKET_EVENT_WRITE_FLUSH: {
            h2_log(LOG_LEVEL_TRACE, "Write buffer flushed");
            // A connection that is still short of room is flagged again by the owner's re-check.
            std::vector<uint64_t> ids = std::exchange(self->room_waiters_, {});
            for (uint64_t cid : ids) {
                TcpConnection* conn = self->connections_.find(cid);
                if (conn == nullptr || (conn->flags & WAITING_ROOM) == 0) {
                    continue;
                }
                // Cleared before the event: mark_waiting_room skips a flagged connection, so one
                // still short of room would otherwise not be listed for the next flush.
                conn->flags &= ~WAITING_ROOM;
                // A length of 0 reports no sent bytes; it tells the owner to look at the room
                // again and resume this connection.
                ServerDataSentEvent sent{cid, 0};
                self->raise(SERVER_EVENT_DATA_SENT, &sent);
            }
            if (auto stream = self->udp_mux_.stream_id();
                stream.has_value() && self->session_ != nullptr &&
                http_session_available_to_send(self->session_, int32_t(*stream)) != 0) {
                self->udp_mux_.report_sent();
            }
            break;
        }
        case TCP_SOCKET_EVENT_PROTECT:
            if (self->vpn_->handler.func != nullptr) {
                self->vpn_->handler.func(self->vpn_->handler.arg, VCE_PROTECT_SOCKET, data);
            }
            break;
        default:
            break;
    }
    --self->input_depth_;
    if (self->close_pending_) {
        // Cleared for finish_close and put back if an outer event is still running, so that the
        // outermost call finds the request and the error kept with it.
        self->close_pending_ = false;
        if (self->input_depth_ == 0) {
            std::optional<VpnError> error = std::exchange(self->pending_error_, std::nullopt);
            self->finish_close(error);
        } else {
            self->close_pending_ = true;
        }
    }
}

// What a client side cannot take of a pass is copied into its unread buffer and read out
// again later: while that happens, the socket reads smaller passes, so that the rest waits
// in the kernel instead (larger passes measured slower to a TUN connection, faster to a
// SOCKS client).
void Http2Upstream::on_readable() {
    delivery_fell_behind_ = false;
    read_rounds();
    if (delivery_fell_behind_) {
        small_read_passes_ = SMALL_READ_PASSES;
    } else if (small_read_passes_ > 0) {
        --small_read_passes_;
    }
    // Checked again because deliveries run the owner's handlers, and a close_session called from
    // one of them leaves no socket here.
    if (socket_ != nullptr) {
        tcp_socket_set_read_pass_limit(socket_, small_read_passes_ > 0 ? SMALL_READ_PASS : 0);
    }
}

// Moves bytes from the socket buffer into the codec by peek, input and drain, in that order, as
// the peeked data has to stay in place until the codec has taken it. It stops as soon as a close
// is recorded, so nothing more is fed to a session that is about to go.
void Http2Upstream::read_rounds() {
    for (int round = 0; round < MAX_READS_PER_EVENT && socket_ != nullptr && !close_pending_; ++round) {
        TcpSocketPeekResult r = tcp_socket_peek(socket_);
        if (r.status == TCP_SOCKET_PEEK_NO_DATA) {
            return;
        }
        if (r.status == TCP_SOCKET_PEEK_EOF) {
            h2_log(LOG_LEVEL_DEBUG, "Got EOF from endpoint");
            // An EOF carries no error, which lets a drained session end in good order and keep
            // connections that still have data to read out. It is tested before the read switch,
            // so it is noticed even with reading off.
            fail_session(std::nullopt);
            return;
        }
        if (!tcp_socket_is_read_enabled(socket_)) {
            return;
        }
        h2_log(LOG_LEVEL_TRACE, "Got {} bytes from endpoint", r.size);
        int n = http_session_input(session_, r.data, r.size);
        if (n <= 0) {
            unknown_streams_.clear();
            h2_log(LOG_LEVEL_WARN, "Failed to process HTTP data from server: {} ({})", nghttp2_strerror(n), n);
            fail_session(VpnError{VPN_EC_ERROR, nghttp2_strerror(n)});
            return;
        }
        // Bytes that the codec accepted already show that the endpoint answers, so a check under
        // way has nothing left to find out.
        cancel_health_check();
        // handle_response only collects these ids, as it runs inside the codec's input. The resets
        // are sent here, after the codec has returned.
        for (uint32_t stream : std::exchange(unknown_streams_, {})) {
            if (session_ != nullptr) {
                http_session_reset_stream(session_, int32_t(stream), H2_CANCEL);
            }
        }
        // Just the n bytes the codec took are removed; a rest shows up again in the next peek.
        if (socket_ == nullptr || !tcp_socket_drain(socket_, size_t(n))) {
            fail_session(VpnError{VPN_EC_ERROR, "Could not drain data from socket buffer"});
            return;
        }
    }
}

// Routes the codec's events by stream id: the multiplexers are asked first and the connection
// records after them. It runs inside calls on the session, both for input and for sends, so the
// handlers below record a close or put it off where the session is still in use.
void Http2Upstream::http_handler(void* arg, uint32_t what, void* data) {
    auto* self = static_cast<Http2Upstream*>(arg);
    const int id_ = self->id_;
    switch (what) {
        case HTTP_EVENT_HEADERS: {
            auto* e = static_cast<HttpHeadersEvent*>(data);
            if (g_log.is_enabled(LOG_LEVEL_DEBUG)) {
                h2_log(LOG_LEVEL_DEBUG, "[SID:{}] Response: {}", e->stream_id, headers_to_log_str(*e->headers));
            }
            self->handle_response(*e->headers, uint32_t(e->stream_id));
            break;
        }
        case HTTP_EVENT_DATA: {
            auto* e = static_cast<HttpDataEvent*>(data);
            auto stream = uint32_t(e->stream_id);
            if (self->udp_mux_.stream_id() == stream) {
                self->udp_mux_.process_read_event(e->data, e->length);
            } else if (self->icmp_mux_.stream_id() == stream) {
                self->icmp_mux_.process_read_event(e->data, e->length);
            } else if (std::optional<uint64_t> cid = self->connections_.connection_of(stream)) {
                int r = self->deliver(*cid, e->data, e->length);
                // A negative result tells the codec that the data could not be kept. A connection
                // the client side refused does not count as that: deliver returns 0 for it and the
                // session goes on.
                e->result = r < 0 ? r : 0;
            } else {
                h2_log(LOG_LEVEL_DEBUG, "Got data on closed connection: stream={}", stream);
            }
            break;
        }
        case HTTP_EVENT_DATA_FINISHED: {
            auto* stream = static_cast<HttpStream*>(data);
            // The endpoint has finished sending on this stream, so this side ends too. With both
            // directions ended the stream closes, and on_stream_processed reports the connection.
            if (self->session_ != nullptr) {
                http_session_send_data(self->session_, stream->id, nullptr, 0, true);
            }
            break;
        }
        case HTTP_EVENT_STREAM_PROCESSED: {
            auto* e = static_cast<HttpStreamProcessedEvent*>(data);
            self->on_stream_processed(uint32_t(e->stream_id), e->error_code);
            break;
        }
        case HTTP_EVENT_DATA_SENT: {
            auto* e = static_cast<HttpDataSentEvent*>(data);
            auto stream = uint32_t(e->stream_id);
            // The UDP stream is shared by many connections, so its progress cannot be credited to
            // one of them; the multiplexer is told of room on a write flush instead.
            if (self->udp_mux_.stream_id() != stream) {
                if (std::optional<uint64_t> cid = self->connections_.connection_of(stream)) {
                    ServerDataSentEvent sent{*cid, e->length};
                    self->raise(SERVER_EVENT_DATA_SENT, &sent);
                }
            }
            break;
        }
        case HTTP_EVENT_GOAWAY: {
            auto* e = static_cast<HttpGoawayEvent*>(data);
            h2_log(LOG_LEVEL_DEBUG, "HTTP_EVENT_GOAWAY {}", e->error_code);
            if (e->error_code == H2_NO_ERROR) {
                // Streams above its last stream id are refused by the codec; the others finish.
                self->start_drain();
            } else if (e->error_code == GOAWAY_AUTH_REQUIRED) {
                self->fail_session(VpnError{VPN_EC_AUTH_REQUIRED, "Authorization Required"});
            } else {
                self->fail_session(VpnError{VPN_EC_ERROR, code_text(e->error_code)});
            }
            break;
        }
        case HTTP_EVENT_SESSION_ENDED: {
            auto* e = static_cast<HttpSessionEndedEvent*>(data);
            h2_log(LOG_LEVEL_DEBUG, "HTTP session ended: {}", http2_error_code_name(e->error_code));
            if (e->error_code == H2_NO_ERROR) {
                // The codec can report its end from within a send made outside a socket event,
                // where an immediate close would free the session under that call.
                self->fail_session_soon(std::nullopt);
            } else {
                self->fail_session_soon(VpnError{VPN_EC_ERROR, code_text(e->error_code)});
            }
            break;
        }
        case HTTP_EVENT_OUTPUT: {
            auto* e = static_cast<HttpOutputEvent*>(data);
            h2_log(LOG_LEVEL_TRACE, "Sending {} bytes to server", e->length);
            if (self->socket_ == nullptr) {
                break;
            }
            VpnError error = tcp_socket_write(self->socket_, e->data, e->length);
            if (error.code != 0) {
                self->fail_session(VpnError{VPN_EC_ERROR, error.text});
            }
            break;
        }
        default:
            break;
    }
}

void Http2Upstream::handle_response(const HttpHeaders& headers, uint32_t stream) {
    // Ends the whole session rather than one stream, as the same credentials go with each CONNECT
    // and the others would meet the same answer.
    if (headers.status == 407) {
        h2_log(LOG_LEVEL_DEBUG, "[SID:{}] Proxy authentication required", stream);
        fail_session(VpnError{VPN_EC_AUTH_REQUIRED, "Authorization Required"});
        return;
    }
    if (udp_mux_.stream_id() == stream) {
        udp_mux_.handle_response(headers);
        return;
    }
    if (icmp_mux_.stream_id() == stream) {
        icmp_mux_.handle_response(headers);
        return;
    }
    if (health_check_.has_value() && health_check_->stream_id == stream) {
        if (headers.status != 200) {
            // Kept in the record, not raised: on_stream_processed reports it when the stream ends,
            // if the check still stands then.
            health_check_->result = {VPN_EC_ERROR, "Bad response code"};
        }
        return;
    }
    if (std::optional<uint64_t> found = connections_.connection_of(stream)) {
        uint64_t cid = *found;
        if (headers.status == 200) {
            raise(SERVER_EVENT_CONNECTION_OPENED, &cid);
        } else if (TcpConnection* c = connections_.find(cid)) {
            // The refusal waits for the stream to end. on_stream_processed then raises this error,
            // whatever code the stream closed with, so the owner hears of the connection once.
            c->pending_error = ServerError{cid, connect_error_from_response(headers)};
        }
        return;
    }
    h2_log(LOG_LEVEL_DEBUG, "No connection for stream id={}", stream);
    unknown_streams_.push_back(stream);
}

// The single place where the end of a stream becomes an event for its owner. The stream being
// opened is tested first, because it has no record yet and would otherwise pass for an unknown
// one.
void Http2Upstream::on_stream_processed(uint32_t stream, int32_t code) {
    if (opening_stream_ == stream) {
        // Refused while its CONNECT was submitted: the submitter reports the failure.
        h2_log(LOG_LEVEL_DEBUG, "[SID:{}] Stream closed while opening: {} ({})", stream, http2_error_code_name(code),
               code);
        opening_refused_ = true;
        return;
    }
    if (udp_mux_.stream_id() == stream) {
        udp_mux_.close({code, code_text(code)});
        return;
    }
    if (icmp_mux_.stream_id() == stream) {
        h2_log(LOG_LEVEL_DEBUG, "ICMP multiplexer stream has been closed: {} ({})", http2_error_code_name(code), code);
        icmp_mux_.reset();
        return;
    }
    if (health_check_.has_value() && health_check_->stream_id == stream) {
        // A stream that ends because this side is closing says nothing about the endpoint, so no
        // result is reported.
        if (closing_) {
            health_check_.reset();
            h2_log(LOG_LEVEL_DEBUG, "Drop health check result while closing session");
            return;
        }
        // Moved out and cleared before anything is raised, so that a handler can start a new check
        // without this one being in its place.
        HealthCheck check = std::move(*health_check_);
        health_check_.reset();
        VpnError result = check.result;
        // An error taken from the response wins over the stream's code, and a check that ends
        // without either stays silent.
        if (result.code == 0 && code != 0) {
            result = {VPN_EC_ERROR, code_text(code)};
        }
        if (result.code != 0) {
            raise_check_result(check.report_as_health_check_error, result);
        }
        return;
    }
    std::optional<uint64_t> found = connections_.connection_of(stream);
    if (!found.has_value()) {
        h2_log(LOG_LEVEL_DEBUG, "Got stream processed event on closed connection: stream={}: {} ({})", stream,
               http2_error_code_name(code), code);
        return;
    }
    uint64_t cid = *found;
    TcpConnection& conn = connections_.at(cid);
    conn.flags |= PEER_CLOSED;
    if (conn.pending_error.has_value()) {
        // Copied first, since cleaning erases the record that conn refers to. The owner is told
        // last, when the connection can no longer be found here.
        ServerError e = *conn.pending_error;
        clean_tcp_connection_data(cid);
        raise(SERVER_EVENT_ERROR, &e);
    } else if (code == 0) {
        // With data unread, the record outlives its stream. If this side closed the connection
        // nobody wants that data any more, so it is dropped and the close is raised now.
        if ((conn.flags & CLOSED_HERE) == 0 && conn.has_unread()) {
            return;  // the read-out raises the close once the client side has the data
        }
        clean_tcp_connection_data(cid);
        raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
    } else {
        // Whatever nonzero code ended the stream, the owner sees ECONNREFUSED; the code itself
        // survives only as the text.
        ServerError e{cid, {ECONNREFUSED, code_text(code)}};
        clean_tcp_connection_data(cid);
        raise(SERVER_EVENT_ERROR, &e);
    }
}

// Opens a stream for a connection, a multiplexer or a health check and returns its id, or nothing
// if the session cannot take one. A failure is only returned, with no event raised, so the caller
// decides what to report. The id argument serves the log alone.
std::optional<uint32_t> Http2Upstream::send_connect_request(uint64_t id, const TunnelAddress& destination,
                                                            std::string_view app_name) {
    if (session_ == nullptr) {
        h2_log(LOG_LEVEL_DEBUG, "Failed to send connect request: upstream is inactive");
        return std::nullopt;
    }
    if (draining_ || close_pending_) {
        h2_log(LOG_LEVEL_DEBUG, "Failed to send connect request: session is {}", draining_ ? "draining" : "closing");
        return std::nullopt;
    }
    HttpHeaders request = make_connect_request(HTTP_CODEC_VERSION_2_0, destination, app_name, credentials_);
    uint32_t stream = next_stream_id_;
    // Advanced before the outcome is known: HTTP/2 ids must rise within a session, so a failed
    // attempt gives up its number.
    next_stream_id_ += stream_id_step_;
    if (g_log.is_enabled(LOG_LEVEL_DEBUG)) {
        h2_log(LOG_LEVEL_DEBUG, "[R:{}][SID:{}] {}", int64_t(id), stream, headers_to_log_str(request));
    }
    // Submitting can make the codec close the stream before this call returns, when no caller
    // knows its id yet. While this is set, on_stream_processed turns such an end into
    // opening_refused_.
    opening_stream_ = stream;
    int rv = http_session_send_headers(session_, int32_t(stream), &request, false);
    opening_stream_.reset();
    // Tested ahead of rv and cleared in the same step, so a refusal neither goes unseen behind a
    // zero rv nor leaks into the next request.
    if (std::exchange(opening_refused_, false)) {
        h2_log(LOG_LEVEL_DEBUG, "Failed to send connect request: refused by the session");
        return std::nullopt;
    }
    if (rv != 0) {
        h2_log(LOG_LEVEL_DEBUG, "Failed to send connect request: {} ({})", nghttp2_strerror(rv), rv);
        return std::nullopt;
    }
    return stream;
}

// True means the request went out; for TCP the opened event follows when a 200 arrives. Any
// protocol other than UDP is treated as TCP. The record is added only after the stream exists, so
// a failure leaves nothing to clean up.
bool Http2Upstream::open_child_connection(uint64_t id, const TunnelAddressPair& addr, int proto,
                                          std::string_view app_name) {
    if (proto == IPPROTO_UDP) {
        return udp_mux_.open_connection(id, addr, app_name);
    }
    std::optional<uint32_t> stream = send_connect_request(id, addr.dst, app_name);
    if (!stream.has_value()) {
        return false;
    }
    connections_.add(id, *stream);
    return true;
}

int Http2Upstream::deliver(uint64_t id, const uint8_t* data, size_t length) {
    // Older unread bytes go first, or the new ones would overtake them and break the order of the
    // stream. That read-out may close the connection, which is why the record is looked up afresh
    // for the new data.
    if (TcpConnection* conn = connections_.find(id); conn != nullptr && conn->has_unread()) {
        if (int r = read_out_pending_data(id); r < 0) {
            return r;
        }
    }
    Delivery delivery = connections_.deliver(id, data, length);
    // Of 16384 bytes with 10000 taken, 6384 stay for a later read-out, and on_readable switches to
    // smaller passes.
    if (delivery.outcome == DeliveryOutcome::DONE && delivery.taken < length) {
        delivery_fell_behind_ = true;
    }
    switch (delivery.outcome) {
        case DeliveryOutcome::REFUSED:
            close_tcp_connection(id, false);
            return 0;
        case DeliveryOutcome::BUFFER_FAILED:
            return -1;
        case DeliveryOutcome::DONE:
        case DeliveryOutcome::GONE:
            break;
    }
    return 0;
}

// Negative when the data could not be read out. A refusal by the client side closes the connection
// instead, so the record may be gone afterwards and callers have to look it up again.
int Http2Upstream::read_out_pending_data(uint64_t id) {
    // Credit goes back as the client side consumes, not as it reads.
    ReadOut r = connections_.read_out(id, [](TcpConnection& /*conn*/, size_t /*n*/) {});
    if (r.refused) {
        close_tcp_connection(id, false);
    }
    return r.result;
}

// The client side reports here how much it can take. A send_buffer_size of 0 pauses delivery;
// other values let it run. A UDP connection gets just this switch, since its stream and window are
// shared, while a TCP connection's own stream window is set as well.
void Http2Upstream::update_flow_control(uint64_t id, TcpFlowCtrlInfo info) {
    bool on = info.send_buffer_size != 0;
    if (udp_mux_.contains(id)) {
        udp_mux_.set_read_enabled(id, on);
        return;
    }
    TcpConnection* found = connections_.set_read_enabled(id, on).record;
    if (found == nullptr) {
        return;
    }
    TcpConnection& conn = *found;
    // After the peer's close the stream is gone from the session and has no window to set, but
    // unread data may still wait, so the read-out below is considered either way.
    if ((conn.flags & PEER_CLOSED) == 0 && session_ != nullptr) {
        if (int rv = http_session_set_recv_window(session_, int32_t(conn.stream_id), info.send_window_size); rv != 0) {
            h2_log(LOG_LEVEL_ERROR, "[R:{}] Failed to set window: {} ({})", id, nghttp2_strerror(rv), rv);
        }
    }
    if (on && !conn.read_out_task.has_value() && conn.has_unread()) {
        // Done from the loop, so the owner does not receive data events inside its own call. The
        // handle in the record keeps it to one task at a time.
        conn.read_out_task = event_loop::submit(loop(), [this, id] {
            TcpConnection* c = connections_.find(id);
            if (c == nullptr) {
                return;
            }
            // Let go of before the record can be erased below, as the record owns the handle of
            // the task that is running right now.
            c->read_out_task.release();
            if (read_out_pending_data(id) < 0) {
                close_tcp_connection(id, false);
                return;
            }
            c = connections_.find(id);
            // Completes the close that on_stream_processed put off: the client side now has the
            // last bytes and may be told.
            if (c != nullptr && (c->flags & PEER_CLOSED) != 0 && !c->has_unread()) {
                uint64_t cid = id;
                clean_tcp_connection_data(cid);
                raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
            }
        });
    }
}

// Returns the full length, 0 or a negative value, and no partial count for TCP. On 0 nothing was
// taken, and the caller offers the same bytes again after the data-sent event of the next flush.
ssize_t Http2Upstream::send(uint64_t id, const uint8_t* data, size_t length) {
    if (TcpConnection* conn = connections_.find(id)) {
        if ((conn->flags & PEER_CLOSED) != 0 || session_ == nullptr) {
            h2_log(LOG_LEVEL_ERROR, "[R:{}] Trying to send data on connection with closed stream", id);
            return -1;
        }
        int rv = http_session_send_data(session_, int32_t(conn->stream_id), data, length, false);
        if (rv == 0) {
            return ssize_t(length);
        }
        if (rv == NGHTTP2_ERR_BUFFER_ERROR) {
            mark_waiting_room(id, *conn);
            return 0;
        }
        h2_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to send data from client: {} ({})", id, nghttp2_strerror(rv), rv);
        return rv;
    }
    if (udp_mux_.contains(id)) {
        return udp_mux_.send(id, data, length);
    }
    h2_log(LOG_LEVEL_ERROR, "[R:{}] Trying to send data on already closed or inexistent connection", id);
    return -1;
}

void Http2Upstream::shutdown_send(uint64_t id) {
    TcpConnection* conn = connections_.find(id);
    if (conn == nullptr || session_ == nullptr || (conn->flags & PEER_CLOSED) != 0) {
        // With no open stream there is no sending side to end, so the connection is closed
        // outright. It is done asynchronously, to keep the closed event out of the caller's own
        // call.
        close_connection(id, true, true);
        return;
    }
    // END_STREAM goes out after the data already queued on the stream.
    http_session_send_data(session_, int32_t(conn->stream_id), nullptr, 0, true);
}

// Gives flow-control credit back to the endpoint for bytes the client side has really used, so a
// slow client holds back its own stream. The UDP multiplexer returns credit itself through
// consume_hook.
void Http2Upstream::consume(uint64_t id, size_t length) {
    h2_log(LOG_LEVEL_TRACE, "[R:{}] {}", id, length);
    if (udp_mux_.contains(id)) {
        h2_log(LOG_LEVEL_TRACE, "[R:{}] Skipping manual consumung for udp_mux connection", id);
        return;
    }
    TcpConnection* conn = connections_.find(id);
    if (conn == nullptr || session_ == nullptr) {
        h2_log(LOG_LEVEL_DEBUG, "[R:{}] Trying to consume on closed or inexistent connection", id);
        return;
    }
    if (int rv = http_session_data_consume(session_, int32_t(conn->stream_id), length); rv != 0) {
        h2_log(LOG_LEVEL_ERROR, "[R:{}] Failed to consume data: {} ({})", id, nghttp2_strerror(rv), rv);
    }
}

// The flag keeps an id from being listed twice between two flushes. An id whose connection has
// gone meanwhile may stay in the list; the flush skips it.
void Http2Upstream::mark_waiting_room(uint64_t id, TcpConnection& conn) {
    if ((conn.flags & WAITING_ROOM) == 0) {
        conn.flags |= WAITING_ROOM;
        room_waiters_.push_back(id);
    }
}

size_t Http2Upstream::available_to_send(uint64_t id) {
    std::optional<uint64_t> stream;
    TcpConnection* tcp = connections_.find(id);
    if (tcp != nullptr) {
        stream = tcp->stream_id;
    } else if (udp_mux_.contains(id)) {
        stream = udp_mux_.stream_id();
    }
    if (!stream.has_value() || session_ == nullptr || socket_ == nullptr) {
        h2_log(LOG_LEVEL_DEBUG, "[R:{}] Trying to get window size on closed or inexistent connection", id);
        return 0;
    }
    // Both limits bind: with 65536 bytes free in the socket and 20000 left on the stream, the
    // answer is 20000.
    size_t room = std::min<size_t>(tcp_socket_available_to_write(socket_),
                                   http_session_available_to_send(session_, int32_t(*stream)));
    if (room == 0 && tcp != nullptr) {
        // The owner pauses this connection's client reads on 0; the next flush must wake it.
        mark_waiting_room(id, *tcp);
    }
    return room;
}

// An id that is unknown here still gets its closed event, so an owner waiting for one is not left
// hanging. With async set, a TCP close runs from the loop and no event comes before this call
// returns.
void Http2Upstream::close_connection(uint64_t id, bool graceful, bool async) {
    if (udp_mux_.contains(id)) {
        udp_mux_.close_connection(id, async);
        return;
    }
    TcpConnection* conn = connections_.find(id);
    if (conn == nullptr) {
        uint64_t cid = id;
        raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
        return;
    }
    if (!async) {
        close_tcp_connection(id, graceful);
        return;
    }
    conn->close_task = event_loop::submit(loop(), [this, id, graceful] {
        if (TcpConnection* found = connections_.find(id)) {
            found->close_task.release();
        }
        close_tcp_connection(id, graceful);
    });
}

// If the peer has already closed, the record goes and the owner is told at once. With a live
// stream it is only reset, and on_stream_processed cleans up and reports when the codec confirms
// the end.
void Http2Upstream::close_tcp_connection(uint64_t id, bool graceful) {
    h2_log(LOG_LEVEL_DEBUG, "[R:{}] Closing, graceful: {}", id, graceful);
    TcpConnection* found = connections_.find(id);
    if (found == nullptr) {
        return;
    }
    TcpConnection& conn = *found;
    if ((conn.flags & PEER_CLOSED) != 0) {
        uint64_t cid = id;
        clean_tcp_connection_data(id);
        raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
        return;
    }
    if (session_ == nullptr) {
        clean_tcp_connection_data(id);
        return;
    }
    // Set before the reset, as the stream's end may be reported from within that call;
    // on_stream_processed then drops unread data instead of waiting for it to be read.
    conn.flags |= CLOSED_HERE;
    http_session_reset_stream(session_, int32_t(conn.stream_id), graceful ? H2_NO_ERROR : H2_CANCEL);
}

// Erases the record, so references to it are dead after this call; callers copy what they still
// need first. While close_session runs, closing_ keeps the request at the end from having any
// effect.
void Http2Upstream::clean_tcp_connection_data(uint64_t id) {
    if (!connections_.erase(id)) {
        return;
    }
    h2_log(LOG_LEVEL_DEBUG, "Remaining connections: {} ({})", connections_.size(), connections_.stream_count());
    // The last connection a drained session kept for its read-out: the session closes
    // (from the loop, after the event that goes with this).
    if (connections_.empty() && draining_ && session_ == nullptr && socket_ == nullptr) {
        fail_session_soon(std::nullopt);
    }
}

// A failed check goes out either as its own event or as an error on NON_ID, which names the
// session rather than a connection.
void Http2Upstream::raise_check_result(bool report, VpnError result) {
    if (report) {
        raise(SERVER_EVENT_HEALTH_CHECK_ERROR, &result);
    } else {
        ServerError e{NON_ID, result};
        raise(SERVER_EVENT_ERROR, &e);
    }
}

// Probes the endpoint with a CONNECT to a pseudo host and reports failures only: a bad status, a
// stream error, the timeout or a request that could not be sent. A check already under way is
// dropped together with its timer.
void Http2Upstream::start_health_check(bool report_as_health_check_error) {
    health_check_.reset();
    std::optional<uint32_t> stream =
        send_connect_request(NON_ID, NamePort{std::string(HEALTH_CHECK_PSEUDO_HOST), 0}, "");
    HealthCheck check;
    if (stream.has_value()) {
        check.stream_id = *stream;
        check.report_as_health_check_error = true;
        auto timeout = uint32_t(vpn_->upstream_config.health_check_timeout.count());
        check.timer = event_loop::schedule(
            loop(),
            [this] {
                if (health_check_.has_value()) {
                    // The timer is firing, so its handle is let go of before the record that holds
                    // it is destroyed.
                    health_check_->timer.release();
                    health_check_.reset();
                    raise_check_result(true, {VPN_EC_ERROR, "Health check has timed out"});
                }
            },
            timeout);
    } else {
        check.report_as_health_check_error = report_as_health_check_error;
        // The failure is known already, but it is reported by a timer of 0, so that the caller
        // gets the event after this function has returned and the check is stored.
        check.timer = event_loop::schedule(
            loop(),
            [this] {
                if (health_check_.has_value()) {
                    health_check_->timer.release();
                    // Read before the reset, which destroys the record holding it.
                    bool report = health_check_->report_as_health_check_error;
                    health_check_.reset();
                    raise_check_result(report, {VPN_EC_ERROR, "Failed to send health check request"});
                }
            },
            0);
    }
    health_check_ = std::move(check);
}

// Without a socket, as before connecting or after a close, the stats are default values and the
// key exchange group below is 0.
EndpointConnectionStats Http2Upstream::get_connection_stats() const {
    if (socket_ == nullptr) {
        return {};
    }
    TcpSocketStats stats = tcp_socket_get_stats(socket_);
    return {stats.rtt_us, stats.loss_ratio};
}

int Http2Upstream::get_key_exchange_group() const {
    return socket_ != nullptr ? tcp_socket_get_tls_group(socket_) : 0;
}

void Http2Upstream::on_icmp_request(IcmpEchoRequestEvent& event) {
    event.result = icmp_mux_.send_request(event) ? 0 : -1;
}

// Called by the TLS library during the handshake, where 1 accepts the certificate and 0 refuses
// it. The reason is saved first, because the refusal reaches net_handler later as a mere socket
// error.
int Http2Upstream::verify_callback(X509_STORE_CTX* ctx, void* arg) {
    auto* self = static_cast<Http2Upstream*>(arg);
    std::optional<int> refused = check_endpoint_certificate(ctx, *self->vpn_, g_log, self->id_, "HTTP/2");
    if (!refused.has_value()) {
        return 1;
    }
    self->verify_result_ = *refused;
    return 0;
}

// Multiplexer streams are opened under NON_ID, as they belong to no single connection. They pass
// the same checks as TCP ones, so none is opened on a draining or closing session.
std::optional<uint64_t> Http2Upstream::open_stream_hook(void* owner, const TunnelAddress& destination,
                                                        std::string_view app_name) {
    auto stream = static_cast<Http2Upstream*>(owner)->send_connect_request(NON_ID, destination, app_name);
    return stream.has_value() ? std::optional<uint64_t>(*stream) : std::nullopt;
}

// Hands the codec's result back unchanged, 0 on success, and -1 when there is no session. Unlike
// send, it does not turn a full buffer into 0 bytes taken; the multiplexer sees that code itself.
int Http2Upstream::send_data_hook(void* owner, uint64_t stream_id, const uint8_t* data, size_t length) {
    auto* self = static_cast<Http2Upstream*>(owner);
    const int id_ = self->id_;
    if (self->session_ == nullptr) {
        return -1;
    }
    int rv = http_session_send_data(self->session_, int32_t(stream_id), data, length, false);
    if (rv != 0) {
        h2_log(LOG_LEVEL_DEBUG, "Failed to send data: {} ({})", nghttp2_strerror(rv), rv);
    }
    return rv;
}

void Http2Upstream::consume_hook(void* owner, uint64_t stream_id, size_t length) {
    auto* self = static_cast<Http2Upstream*>(owner);
    const int id_ = self->id_;
    if (self->session_ == nullptr) {
        return;
    }
    if (int rv = http_session_data_consume(self->session_, int32_t(stream_id), length); rv != 0) {
        h2_log(LOG_LEVEL_DEBUG, "Failed to consume data: {} ({})", nghttp2_strerror(rv), rv);
    }
}

}  // namespace hc
