/*
 * Carries tunnelled TCP connections, UDP flows and ICMP echo requests to a VPN endpoint over one
 * HTTP/3 session on one UDP socket. A TCP connection gets a CONNECT stream of its own, while UDP
 * and ICMP traffic each share one multiplexed stream. Socket reads feed the session, whose
 * callbacks route responses and body bytes by stream id. Output leaves through flush(), which can
 * end in a full close that destroys the session and the connection table, so pointers into either
 * must not be used after it. A close asked for while session input runs (in_input_) is recorded
 * and completed after that pass. Posted loop tasks handle retries, deferred closes and writer
 * wake-ups.
 */
#include "keelway/vpn/http3_upstream.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <event2/buffer.h>
#include <event2/event.h>
#include <nghttp3/nghttp3.h>
#include <openssl/x509.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/common/tls_session_cache.h"
#include "keelway/net/bulk_block.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/udp_socket.h"
#include "keelway/net/vpn_client.h"
#include "endpoint_verify.h"
#include "keelway/vpn/connect_request.h"
#include "keelway/vpn/quic_connector.h"

namespace hc {
namespace {

const Logger g_log("H3_UPSTREAM");

// The macro picks up id_ from the scope it is used in: the member in ordinary methods, a local of
// the same name in static functions and in the callback lambdas.
#define h3_log(level_, format_, ...) HC_LOG(g_log, level_, "[{}] " format_, id_ __VA_OPT__(, ) __VA_ARGS__)

constexpr uint64_t H3_NO_ERROR = NGHTTP3_H3_NO_ERROR;
constexpr uint64_t H3_REQUEST_CANCELLED = NGHTTP3_H3_REQUEST_CANCELLED;
// The application close code an endpoint sends for bad credentials, as the session
// reports it (its low eight bits).
constexpr int CLOSE_AUTH_REQUIRED = 100;
// Counts socket reads, not datagrams: one read may return a whole run of coalesced datagrams.
constexpr int MAX_READS_PER_EVENT = 64;
// 0x40000 is 256 KiB, the fixed window available_to_send reports for a UDP flow. The flows share
// one stream, and mux_send checks the real capacity of that stream packet by packet.
constexpr size_t UDP_FLOW_SEND_WINDOW = 0x40000;
// Datagram bytes taken in one pass between two flushes, and at most in one pass, so that
// the loop's other work (the client side's writes first) gets its turn. The flushes fall
// inside a coalesced run too: a run is as large as the endpoint's congestion window, and
// one acknowledgement per run keeps the two ends in lock-step, each waiting for the other
// (the endpoint's window also stops growing, as its delivery rate never rises).
constexpr size_t ANSWER_EVERY = 32 * 1024;
// Tested before each read, so a pass can exceed it by the size of one read.
constexpr size_t MAX_BYTES_PER_EVENT = 1024 * 1024;
// Emptied arrival vectors kept for reuse by gather(); further ones are freed, which bounds the
// memory held while idle.
constexpr size_t MAX_SPARE_ARRIVAL_BUFFERS = 4;
// One answer's worth of body bytes and the datagram that crossed the mark.
constexpr size_t ARRIVAL_CAPACITY = ANSWER_EVERY + 2048;
// ALPN wire format: a length byte, then the protocol name of that many bytes.
constexpr uint8_t ALPN_H3[] = {2, 'h', '3'};

// The span borrows the storage of b and must not outlive it.
std::span<const uint8_t> bytes_of(const VpnBytes& b) {
    return {b.data, b.size};
}

// The multiplexers and connect_error_from_response work on HttpHeaders, so a response from the
// session is converted before it is handed to them. Repeated header names stay separate fields, in
// order.
HttpHeaders to_codec_headers(const http::Response& response) {
    HttpHeaders headers;
    headers.version = HTTP_CODEC_VERSION_3_0;
    headers.status = int32_t(response.status_code());
    for (const auto& [name, value] : response.headers()) {
        headers.fields.emplace_back(name, value);
    }
    return headers;
}

}  // namespace

// The table follows the numbering of the HTTP/3 codes, which run without gaps from 0x100. For
// example 0x10c gives index 12, H3_REQUEST_CANCELLED. The views refer to string literals, so
// callers here may pass data() on as a terminated C string that stays valid for the whole run.
std::string_view http3_error_code_name(uint64_t code) {
    static constexpr std::string_view NAMES[] = {"H3_NO_ERROR",
                                                 "H3_GENERAL_PROTOCOL_ERROR",
                                                 "H3_INTERNAL_ERROR",
                                                 "H3_STREAM_CREATION_ERROR",
                                                 "H3_CLOSED_CRITICAL_STREAM",
                                                 "H3_FRAME_UNEXPECTED",
                                                 "H3_FRAME_ERROR",
                                                 "H3_EXCESSIVE_LOAD",
                                                 "H3_ID_ERROR",
                                                 "H3_SETTINGS_ERROR",
                                                 "H3_MISSING_SETTINGS",
                                                 "H3_REQUEST_REJECTED",
                                                 "H3_REQUEST_CANCELLED",
                                                 "H3_REQUEST_INCOMPLETE",
                                                 "H3_MESSAGE_ERROR",
                                                 "H3_CONNECT_ERROR",
                                                 "H3_VERSION_FALLBACK"};
    if (code < H3_NO_ERROR || code >= H3_NO_ERROR + std::size(NAMES)) {
        return "unknown";
    }
    return NAMES[code - H3_NO_ERROR];
}

// A DATA frame header is one type byte plus the length as a QUIC variable-length integer of 1, 2,
// 4 or 8 bytes. A length of 63 gives 1 + 1 = 2, 64 gives 1 + 2 = 3, and 16384 gives 1 + 4 = 5.
size_t http3_data_frame_header_size(size_t length) {
    if (length < 64) {
        return 2;
    }
    if (length < 16384) {
        return 3;
    }
    if (length < (size_t(1) << 30)) {
        return 5;
    }
    return 9;
}

// Both multiplexers call back through the same hooks, with this object as owner, and so need no
// knowledge of the session. Without a vpn the object stays uninitialised until init() is called,
// which must happen before open_session().
Http3Upstream::Http3Upstream(const VpnUpstreamProtocolConfig& protocol, int id, VpnClient* vpn, ServerHandler handler)
    : ServerUpstream(id, protocol),
      connections_(*this, g_log),
      udp_mux_(*this, {this, &open_stream_hook, &send_data_hook, &consume_hook}),
      icmp_mux_(*this, {this, &open_stream_hook, &send_data_hook, &consume_hook}) {
    // These values hold only until open_session(), which replaces settings_ as a whole.
    settings_.congestion_control = 1;
    settings_.max_udp_payload_size = 1350;
    settings_.initial_max_stream_data_bidi_local = 256 * 1024;
    settings_.initial_max_stream_data_bidi_remote = 256 * 1024;
    settings_.initial_max_stream_data_uni = 256 * 1024;
    settings_.initial_max_data = 8 * 1024 * 1024;
    settings_.initial_max_streams_bidi = 1024;
    settings_.initial_max_streams_uni = 3;
    settings_.idle_timeout_us = 180'000'000;
    settings_.max_connection_window = 0;
    settings_.max_stream_window = 0;
    settings_.quic_version = 0;
    if (vpn != nullptr) {
        // The qualified name states what happens in a constructor anyway: a virtual call would not
        // reach an override in a derived class.
        Http3Upstream::init(vpn, handler);
    }
}

Http3Upstream::~Http3Upstream() {
    health_check_.reset();
    last_body_conn_ = nullptr;
    connections_.clear();
    // With the flag cleared, drop_session() frees the session at once instead of parking it in
    // retired_session_. The socket goes after the session because the closing datagrams are
    // written to it.
    in_input_ = false;
    drop_session();
    retired_session_.reset();
    destroy_timer();
    udp_socket_destroy(std::exchange(socket_, nullptr));
    if (body_chains_ != nullptr) {
        evbuffer_free(body_chains_);
    }
}

bool Http3Upstream::init(VpnClient* vpn, ServerHandler handler) {
    ServerUpstream::init(vpn, handler);
    // The credentials are encoded once here and reused for the CONNECT requests, so a changed user
    // name or password takes effect only after another init().
    credentials_ = encode_basic_credentials(vpn->upstream_config.username, vpn->upstream_config.password);
    return true;
}

VpnEventLoop* Http3Upstream::loop() const {
    return vpn_->ev_loop;
}

// The path points into local_ and remote_ instead of copying them. It is valid only while this
// object lives, and it shows the new addresses once make_socket or open_session rewrites those
// members.
http::QuicNetworkPath Http3Upstream::network_path() const {
    return {reinterpret_cast<const sockaddr*>(&local_), uint32_t(local_len_), remote_.c_sockaddr(),
            uint32_t(remote_.c_socklen())};
}

// A non-negative fd is wrapped, a negative one asks for a new socket. remote_ must be set
// beforehand, as it becomes the socket's peer.
bool Http3Upstream::make_socket(int fd) {
    UdpSocketParameters parameters;
    parameters.ev_loop = loop();
    parameters.handler = {&socket_handler, this};
    parameters.timeout = vpn_->upstream_config.timeout;
    parameters.peer = remote_;
    parameters.socket_manager = vpn_->network_manager != nullptr ? vpn_->network_manager->socket : nullptr;
    parameters.tag = fmt::format("h3-upstream-{}", id_);
    parameters.bulk = true;
    socket_ = fd >= 0 ? udp_socket_wrap_fd(parameters, fd) : udp_socket_create(parameters);
    if (socket_ == nullptr) {
        return false;
    }
    // getsockname reads the buffer size from local_len_ and writes the address length back. A
    // failure is not fatal: the length becomes 0 and the path then carries an empty local address.
    local_len_ = sizeof(local_);
    if (getsockname(udp_socket_get_fd(socket_), reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0) {
        local_len_ = 0;
    }
    return true;
}

// Starts a session by one of two routes: taking over the one a connector has already begun, or
// opening a fresh one. A true result means only that the handshake is under way; success is
// reported later by SERVER_EVENT_SESSION_OPENED and failure through raise_session_end.
bool Http3Upstream::open_session(std::optional<std::chrono::milliseconds> /*timeout*/) {
    if (state_ != H3US_IDLE) {
        h3_log(LOG_LEVEL_ERROR, "Invalid upstream state: {}", enum_name(state_));
        return false;
    }
    // One sum drives both limits. With a total of 40000, max_timer_delay_ becomes 80000 ms and the
    // value given to endpoint_quic_settings is 80000000.
    auto total = uint64_t((vpn_->upstream_config.timeout + vpn_->upstream_config.health_check_timeout).count());
    uint32_t version = protocol_config_.has_value() ? protocol_config_->session_count : 0;
    settings_ = endpoint_quic_settings(2000 * total, version);
    max_timer_delay_ = std::chrono::milliseconds(2 * total);
    longest_timer_delay_ = {};
    // The verdict of an earlier session must not survive, or complete_close() would report this
    // session's end as a certificate failure.
    certificate_failed_ = false;
    verify_result_ = 0;
    // Set before either route is taken, since make_socket() and network_path() both read it.
    remote_ = SocketAddress(reinterpret_cast<const sockaddr*>(&vpn_->upstream_config.endpoint->address));
    QuicConnectorResult* handed = vpn_->endpoint_quic_result.get();
    if (handed != nullptr && handed->session != nullptr) {
        return take_over_session();
    }
    return open_fresh_session();
}

// The TLS object is made before the socket, so its failure leaves nothing to undo. Later failures
// release what has been built and leave state_ at H3US_IDLE, so that open_session() can be tried
// again.
bool Http3Upstream::open_fresh_session() {
    const VpnEndpoint& endpoint = *vpn_->upstream_config.endpoint;
    tls::TlsClientProfile profile = tls::profile_from_int(endpoint.tls_profile);
    tls::CreateSslResult made =
        make_ssl(&verify_callback, this, ALPN_H3, sizeof(ALPN_H3), endpoint.name, 1, bytes_of(endpoint.client_random),
                 bytes_of(endpoint.client_random_mask), bytes_of(endpoint.client_random_auth_key), profile);
    if (auto* text = std::get_if<std::string>(&made)) {
        h3_log(LOG_LEVEL_ERROR, "{}", *text);
        return false;
    }
    // The socket must exist before connect(): network_path() uses the local address filled in
    // here, and output of the session is written to this socket.
    if (!make_socket(-1)) {
        h3_log(LOG_LEVEL_ERROR, "Failed to create UDP socket");
        return false;
    }
    h3_log(LOG_LEVEL_DEBUG, "[id={}/{}] Starting QUIC handshake (profile={})...", udp_socket_get_id(socket_),
           remote_.str(), tls::profile_name(profile));
    http::SslHandle ssl{std::get<tls::SslPtr>(made).release()};
    auto session = http::Http3Client::connect(settings_, session_callbacks(this), network_path(), std::move(ssl));
    if (session.has_error()) {
        h3_log(LOG_LEVEL_ERROR, "Failed to create Http3Client: {}", session.error()->str());
        udp_socket_destroy(std::exchange(socket_, nullptr));
        return false;
    }
    session_ = std::move(session.value());
    // A borrowed pointer that belongs to the session. It is set to null wherever the session is
    // given up.
    ssl_ = session_->ssl();
    // The session is flushed directly, not through flush(): an error here is returned to the
    // caller, whereas flush() would run the close path and raise a session end. As gathering_ is
    // false, the packets go straight to the socket.
    if (auto error = session_->flush()) {
        h3_log(LOG_LEVEL_ERROR, "Failed to flush initial QUIC packets: {}", error->str());
        // Callbacks are detached before the session is destroyed, so that its teardown cannot call
        // into this half-opened object.
        session_->set_callbacks({});
        session_.reset();
        ssl_ = nullptr;
        // The flush may already have reported a deadline and armed the timer, which must not fire
        // for a session that is gone.
        destroy_timer();
        udp_socket_destroy(std::exchange(socket_, nullptr));
        return false;
    }
    state_ = H3US_ESTABLISHING;
    return true;
}

// Adopts the session, socket descriptor and first endpoint datagram of a connector. Moving them
// out leaves handed without a session, so the next open_session() takes the fresh route.
bool Http3Upstream::take_over_session() {
    QuicConnectorResult& handed = *vpn_->endpoint_quic_result;
    std::unique_ptr<http::Http3Client> session = std::move(handed.session);
    std::vector<uint8_t> datagram = std::move(handed.datagram);
    handed.datagram.clear();
    SSL* ssl = session->ssl();
    // Every TLS object of a connector has a context of its own: the endpoint's
    // certificate is checked here before the session sees the endpoint's first answer.
    SSL_CTX_set_cert_verify_callback(SSL_get_SSL_CTX(ssl), &verify_callback, this);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // Ownership of the descriptor moves here: the -1 left behind keeps the connector's result from
    // referring to a socket it no longer owns.
    int fd = std::exchange(handed.fd, -1);
    if (!make_socket(fd)) {
        h3_log(LOG_LEVEL_ERROR, "Failed to acquire UDP socket fd");
        return false;
    }
    session_ = std::move(session);
    ssl_ = ssl;
    session_->set_callbacks(session_callbacks(this));
    udp_socket_set_timeout(socket_, vpn_->upstream_config.timeout);
    state_ = H3US_ESTABLISHING;
    // The saved datagram is fed in from a later loop turn, so open_session() returns before the
    // handshake callbacks raise events. close_session() resets the task if the session ends first.
    handoff_task_ = event_loop::submit(loop(), [this, datagram = std::move(datagram)]() mutable {
        handoff_task_.release();
        process_handoff_packet(std::move(datagram));
    });
    return true;
}

// Runs the connector's saved datagram through the session as a normal input pass: mark the pass,
// feed, finish the pass, and only then look at the error and flush.
void Http3Upstream::process_handoff_packet(std::vector<uint8_t> datagram) {
    if (session_ == nullptr) {
        return;
    }
    in_input_ = true;
    auto error = session_->input(network_path(), {datagram.data(), datagram.size()});
    // Checked before the error: a close recorded by a callback knows the more precise cause, such
    // as refused credentials, and has been completed by now, so there is no session left to work
    // on.
    if (end_input_pass()) {
        return;
    }
    if (error) {
        h3_log(LOG_LEVEL_DEBUG, "Failed to process the first QUIC packet from the endpoint: {}", error->str());
        fail_session(VpnError{VPN_EC_ERROR, "Failed to establish QUIC connection"});
        return;
    }
    if (auto flushed = session_->flush()) {
        h3_log(LOG_LEVEL_DEBUG, "Failed to flush QUIC packets: {}", flushed->str());
        fail_session(VpnError{VPN_EC_ERROR, "Failed to establish QUIC connection"});
    }
}

// The single way to end a session because of an error. Inside an input pass it only notes the
// close, as the session is still on the call stack; elsewhere it closes at once. An empty error
// means an end without a stated failure.
void Http3Upstream::fail_session(std::optional<VpnError> error) {
    if (state_ == H3US_CLOSING) {
        // The close in progress resets the streams of a session that has already failed:
        // each of those resets fails its flush again, and must not start the close anew.
        return;
    }
    if (in_input_) {
        // The first cause is kept. If a 407 response records VPN_EC_AUTH_REQUIRED and a later
        // flush in the same pass fails, the session end still reports the credentials.
        if (!close_pending_) {
            close_pending_ = true;
            pending_error_ = error;
        }
        return;
    }
    complete_close(error);
}

void Http3Upstream::complete_pending_close() {
    close_pending_ = false;
    // The exchange empties pending_error_, so the cause cannot leak into the next session.
    complete_close(std::exchange(pending_error_, std::nullopt));
}

// Ends an input pass and returns true if that closed the session, in which case the caller must
// return without touching it. The flag is cleared first: otherwise drop_session() would park the
// session again instead of freeing it.
bool Http3Upstream::end_input_pass() {
    in_input_ = false;
    retired_session_.reset();
    if (close_pending_) {
        complete_pending_close();
        return true;
    }
    return false;
}

// A refused certificate takes precedence over the passed error, because the handshake failure that
// follows from it would only show up as a general connection error. In both branches
// close_session() has set state_ back to H3US_IDLE before the end is raised, so the handler may
// open a new session from within the event.
void Http3Upstream::complete_close(std::optional<VpnError> error) {
    if (certificate_failed_) {
        h3_log(LOG_LEVEL_WARN, "TLS certificate verification failed");
        int32_t code =
            verify_result_ == 101 ? VPN_EC_CERTIFICATE_NOT_YET_VALID : VPN_EC_CERTIFICATE_VERIFICATION_FAILED;
        close_session();
        raise_session_end(VpnError{code, "TLS certificate verification failed"});
        return;
    }
    close_session();
    raise_session_end(error);
}

// Closes connections first, while the session can still reset their streams, then drops the
// session, and destroys the socket last because closing datagrams need it. Clients receive
// SERVER_EVENT_CONNECTION_CLOSED for their connections, including those still waiting to be sent.
void Http3Upstream::close_session() {
    h3_log(LOG_LEVEL_DEBUG, "...");
    // Set before anything else: from here fail_session() ignores further failures and
    // close_stream() no longer flushes for each reset.
    state_ = H3US_CLOSING;
    std::vector<uint64_t> ids;
    // An id can be in connections_ and in pending_closes_ at once; the set makes sure it is
    // closed, and its event raised, only once. The ids are copied because closing erases entries
    // from these containers.
    std::set<uint64_t> seen;
    auto add = [&](uint64_t id) {
        if (seen.insert(id).second) {
            ids.push_back(id);
        }
    };
    for (uint64_t id : connections_.ids()) {
        add(id);
    }
    for (const auto& [id, pending] : pending_connects_) {
        add(id);
    }
    for (const auto& [id, graceful] : pending_closes_) {
        add(id);
    }
    for (uint64_t id : ids) {
        close_connection(id, false, false);
    }
    if (session_ != nullptr) {
        if (auto stream = udp_mux_.stream_id()) {
            (void)session_->reset_stream(*stream, int(H3_REQUEST_CANCELLED));
        }
        if (auto stream = icmp_mux_.stream_id()) {
            (void)session_->reset_stream(*stream, int(H3_REQUEST_CANCELLED));
        }
    }
    ssl_ = nullptr;
    udp_mux_.close({});
    icmp_mux_.reset();
    drop_session();
    destroy_timer();
    udp_socket_destroy(std::exchange(socket_, nullptr));
    last_body_conn_ = nullptr;
    connections_.clear();
    pending_connects_.clear();
    pending_closes_.clear();
    // Posted work must not run against a closed session or leak into the next one, so the
    // outstanding tasks are dropped together with the state they would act on.
    handoff_task_.reset();
    delivery_task_.reset();
    ack_task_.reset();
    pending_close_task_.reset();
    after_input_task_.reset();
    output_failure_task_.reset();
    health_check_.reset();
    state_ = H3US_IDLE;
    close_pending_ = false;
    h3_log(LOG_LEVEL_DEBUG, "Done");
}

// Gives up the session, with two outcomes: freed immediately, or moved to retired_session_ when
// one of its own calls is still running. Either way session_ is null afterwards, which is what the
// other methods test.
void Http3Upstream::drop_session() {
    if (session_ == nullptr) {
        return;
    }
    // Only the closing datagrams still go out: nothing else reaches this object.
    http::Http3ClientCallbacks last;
    last.arg = this;
    last.on_output = [](void* arg, const http::QuicNetworkPath& /*path*/, const uint8_t* data, size_t length) {
        auto* self = static_cast<Http3Upstream*>(arg);
        // A retired session is freed after close_session() has destroyed the socket, so its last
        // output may find none.
        if (self->socket_ != nullptr) {
            (void)udp_socket_write(self->socket_, data, length);
        }
    };
    session_->set_callbacks(last);
    if (in_input_) {
        // Closed from inside one of the session's own callbacks: it is still on the
        // stack and goes once the input pass returns.
        retired_session_ = std::move(session_);
    } else {
        session_.reset();
    }
}

// Receives datagrams from the session. During flush() they are collected in out_run_ to leave in
// one segmented write; at other times they are written one by one.
void Http3Upstream::queue_output(const uint8_t* data, size_t length) {
    if (socket_ == nullptr) {
        return;
    }
    if (!gathering_) {
        on_output_error(udp_socket_write(socket_, data, length));
        return;
    }
    // If the run cannot take this datagram, what was gathered leaves first and the datagram starts
    // a new run, which keeps the sending order.
    if (!out_run_.admits(length)) {
        send_output();
    }
    out_run_.add(data, length);
}

void Http3Upstream::send_output() {
    if (out_run_.empty()) {
        return;
    }
    // Without a socket the run is discarded and counts as no error, since VpnError{} has code 0.
    VpnError error = socket_ != nullptr
                         ? udp_socket_write_segments(socket_, out_run_.data(), out_run_.size(), out_run_.segment_size())
                         : VpnError{};
    out_run_.clear();
    on_output_error(error);
}

// EAGAIN and ENOBUFS mean a full buffer: QUIC treats the lost datagrams as packet loss and
// recovers. Other errors raise one SERVER_EVENT_ERROR with NON_ID from a posted task, because this
// method can run inside a call of the session; further errors are only logged while that task is
// waiting.
void Http3Upstream::on_output_error(const VpnError& error) {
    if (error.code == 0) {
        return;
    }
    h3_log(LOG_LEVEL_DEBUG, "Failed to send QUIC packet: {} ({})", error.text != nullptr ? error.text : "", error.code);
    if (error.code == EAGAIN || error.code == ENOBUFS || output_failure_task_.has_value()) {
        return;
    }
    output_failure_task_ = event_loop::submit(loop(), [this] {
        output_failure_task_.release();
        ServerError e{NON_ID, {VPN_EC_ERROR, "UDP socket failure"}};
        raise(SERVER_EVENT_ERROR, &e);
    });
}

// Lets the session write what it has ready, then sends it as gathered runs. Call it as the last
// step where possible: on an error outside an input pass it closes the whole session before
// returning.
void Http3Upstream::flush() {
    if (session_ == nullptr) {
        return;
    }
    // on_readable() compares this counter to notice that a flush took place and that its clock
    // reading is out of date.
    ++flushes_;
    gathering_ = true;
    auto error = session_->flush(&out_run_);
    gathering_ = false;
    // What was gathered before an error still goes out, ahead of the close.
    send_output();
    if (error) {
        h3_log(LOG_LEVEL_DEBUG, "Failed to flush QUIC packets: {}", error->str());
        fail_session(VpnError{VPN_EC_ERROR, "QUIC connection closed with error"});
    }
}

void Http3Upstream::socket_handler(void* arg, int what, void* data) {
    auto* self = static_cast<Http3Upstream*>(arg);
    // h3_log needs an id_ in scope, and a static function has no member to offer.
    const int id_ = self->id_;
    switch (what) {
        case UDP_SOCKET_EVENT_PROTECT:
            if (self->vpn_->handler.func != nullptr) {
                self->vpn_->handler.func(self->vpn_->handler.arg, VCE_PROTECT_SOCKET, data);
            }
            break;
        case UDP_SOCKET_EVENT_TIMEOUT:
            // On an established session, a quiet socket only makes the QUIC timers run, and the
            // session decides whether the connection is over. Before that it means the handshake
            // took too long, so the attempt ends.
            if (self->state_ == H3US_ESTABLISHED && self->session_ != nullptr) {
                self->run_expiry();
            } else {
                h3_log(LOG_LEVEL_DEBUG, "UDP socket timed out, closing session");
                self->fail_session(std::nullopt);
            }
            break;
        case UDP_SOCKET_EVENT_READABLE:
            self->on_readable();
            break;
        default:
            break;
    }
}

// Lets the session handle its due timers, such as loss probes and the idle timeout. It counts as
// an input pass because the session may call back from here, and the final flush sends what the
// timers produced.
void Http3Upstream::run_expiry() {
    if (session_ == nullptr) {
        return;
    }
    in_input_ = true;
    auto error = session_->handle_expiry();
    if (end_input_pass()) {
        return;
    }
    if (error) {
        // Idle timeout or too many lost probes: the QUIC connection is over.
        h3_log(LOG_LEVEL_DEBUG, "{}", error->str());
        fail_session(std::nullopt);
        return;
    }
    flush();
}

// Reads a bounded amount from the socket, feeds it to the session datagram by datagram and gathers
// body bytes per connection. Deliveries and flushes are interleaved every ANSWER_EVERY bytes.
// Closes are held back until the pass is over, then either the recorded close, the input error or
// a normal flush follows.
void Http3Upstream::on_readable() {
    if (session_ == nullptr) {
        return;
    }
    // Allocated on the first read and kept, so idle upstreams hold no receive buffer.
    if (recv_buffer_.empty()) {
        recv_buffer_.resize(UDP_SOCKET_RUN_CAPACITY);
    }
    http::QuicNetworkPath path = network_path();
    in_input_ = true;
    size_t received = 0;
    size_t unanswered = 0;  // bytes read since the last flush
    std::optional<std::string> input_error;
    size_t bytes = 0;
    // From here on_body() collects TCP bytes per connection instead of delivering them one
    // datagram at a time.
    gathering_input_ = true;
    for (int round = 0; round < MAX_READS_PER_EVENT && bytes < MAX_BYTES_PER_EVENT && session_ != nullptr &&
                        !close_pending_ && !input_error;
         ++round) {
        size_t segment = 0;
        ssize_t r = udp_socket_recv(socket_, recv_buffer_.data(), recv_buffer_.size(), &segment);
        if (r <= 0) {
            int e = errno;
            // EAGAIN and EWOULDBLOCK mean the socket has been emptied, the normal end of the loop.
            // Other read errors are logged and also just end it.
            if (r < 0 && e != 0 && e != EAGAIN && e != EWOULDBLOCK) {
                h3_log(LOG_LEVEL_DEBUG, "Read error: {} ({})", strerror(e), e);
            }
            break;
        }
        ++received;
        bytes += size_t(r);
        h3_log(LOG_LEVEL_TRACE, "Read {} bytes from endpoint", r);
        // The datagrams of one read arrived together: one clock reading serves them all, taken
        // anew after any flush, so that the times the connection sees never go back.
        uint64_t arrived = 0;
        uint64_t stamped_at = 0;
        for (size_t offset = 0; offset < size_t(r) && session_ != nullptr && !close_pending_; offset += segment) {
            // segment is the size of the datagrams in a coalesced run, and the last one may be
            // shorter. With 3000 bytes read and a segment of 1350 the offsets are 0, 1350 and
            // 2700, and the lengths 1350, 1350 and 300.
            size_t length = std::min(segment, size_t(r) - offset);
            // Reads the clock for the first datagram and again after a flush. If flushes_ was 7 at
            // the first reading and a flush makes it 8, the next datagram gets a fresh time.
            if (arrived == 0 || stamped_at != flushes_) {
                arrived = http::quic_timestamp();
                stamped_at = flushes_;
            }
            if (auto error = session_->input(path, {recv_buffer_.data() + offset, length}, arrived)) {
                h3_log(LOG_LEVEL_INFO, "input() error: {}", error->str());
                input_error = error->str();
                break;
            }
            unanswered += length;
            // With 1350-byte datagrams the mark of 32768 is passed at the 25th: 24 make 32400 and
            // 25 make 33750. A failing flush in here only sets close_pending_, since in_input_ is
            // still true, and the loop conditions then stop the reading.
            if (unanswered >= ANSWER_EVERY && !close_pending_) {
                // What arrived so far goes on to the client side, and its acknowledgements and
                // credit leave before the rest is read, so that the endpoint goes on sending
                // while this side works.
                unanswered = 0;
                deliver_arrivals();
                flush();
            }
        }
    }
    // Cleared before the last delivery, so that body bytes arriving from now on are delivered
    // directly instead of waiting in a list that this pass will not visit again.
    gathering_input_ = false;
    deliver_arrivals();  // the last body connection is forgotten there
    in_input_ = false;
    retired_session_.reset();
    if (received > 0) {
        // Traffic from the endpoint is proof of life.
        cancel_health_check();
    }
    // Comes before the input error, so a cause recorded by a callback is reported in preference to
    // the general one.
    if (close_pending_) {
        complete_pending_close();
        return;
    }
    if (input_error.has_value()) {
        fail_session(VpnError{VPN_EC_ERROR, "Failed to process incoming QUIC data"});
        return;
    }
    flush();
    post_after_input();
}

// Posts the work that fresh input may have made possible, with at most one task waiting. Stalled
// CONNECT requests go first, as new stream credit may have arrived, followed by waiting TCP
// readers and writers and then the UDP flows.
void Http3Upstream::post_after_input() {
    if (after_input_task_.has_value() || session_ == nullptr) {
        return;
    }
    after_input_task_ = event_loop::submit(loop(), [this] {
        after_input_task_.release();
        retry_pending_connects();
        progress_pass();
        udp_data_sent_step();
        flush();
    });
}

// Acknowledgements can come in bursts, one callback per stream range; a single posted task covers
// them all. Running it later also keeps client events out of the session's own callback.
void Http3Upstream::on_acknowledged() {
    if (ack_task_.has_value()) {
        return;
    }
    ack_task_ = event_loop::submit(loop(), [this] {
        ack_task_.release();
        progress_pass();
        udp_data_sent_step();
    });
}

// Turns the delay in nanoseconds reported by the session into a libevent timer, created on first
// use. If it cannot be created, the method returns without arming anything.
void Http3Upstream::arm_quic_timer(uint64_t ns) {
    if (quic_timer_ == nullptr) {
        quic_timer_ = evtimer_new(vpn_event_loop_get_base(loop()), &quic_timer_callback, this);
        if (quic_timer_ == nullptr) {
            return;
        }
    }
    uint64_t ceiling = uint64_t(max_timer_delay_.count()) * 1'000'000;
    // The ceiling bounds how long the loop may sleep and keeps a huge delay from overflowing the
    // sum with the clock below.
    uint64_t delay = std::min(ns, ceiling);
    auto us = std::chrono::microseconds(delay / 1000);
    longest_timer_delay_ = std::max(longest_timer_delay_, us);
    // Every flush reports a deadline, mostly a little later than the one before: a timer
    // already due no later is left as it is (its expiry finds nothing due and arms it
    // anew), so the loop's timer is not reset for every burst.
    uint64_t deadline = http::quic_timestamp() + delay;
    // With the timer due at 100 ms, a new deadline of 105 ms changes nothing, while one of 90 ms
    // sets it anew.
    if (evtimer_pending(quic_timer_, nullptr) != 0 && timer_deadline_ns_ <= deadline) {
        return;
    }
    timer_deadline_ns_ = deadline;
    // timeval wants whole seconds and the rest: 2500000 microseconds become 2 s and 500000 us.
    timeval tv{time_t(us.count() / 1'000'000), suseconds_t(us.count() % 1'000'000)};
    evtimer_add(quic_timer_, &tv);
}

// May be called repeatedly, as the pointer is cleared with the timer. arm_quic_timer() creates a
// new one when the next session reports a deadline.
void Http3Upstream::destroy_timer() {
    if (quic_timer_ != nullptr) {
        event_free(std::exchange(quic_timer_, nullptr));
    }
}

void Http3Upstream::quic_timer_callback(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
    auto* self = static_cast<Http3Upstream*>(arg);
    const int id_ = self->id_;
    h3_log(LOG_LEVEL_DEBUG, "...");
    self->run_expiry();
    h3_log(LOG_LEVEL_DEBUG, "Done");
}

// Binds the session's events to the given upstream, which must outlive the session or replace
// these callbacks first, as drop_session() does. The lambdas capture nothing and find the object
// through arg.
http::Http3ClientCallbacks Http3Upstream::session_callbacks(Http3Upstream* upstream) {
    http::Http3ClientCallbacks cbs;
    cbs.arg = upstream;
    cbs.on_handshake_completed = [](void* arg) {
        auto* self = static_cast<Http3Upstream*>(arg);
        const int id_ = self->id_;
        h3_log(LOG_LEVEL_DEBUG, "Handshake completed");
        if (self->ssl_ != nullptr) {
            self->key_exchange_group_ = SSL_get_curve_id(self->ssl_);
            h3_log(LOG_LEVEL_DEBUG, "Session reused: {}", SSL_session_reused(self->ssl_) != 0);
        }
        if (self->socket_ != nullptr) {
            udp_socket_set_timeout(self->socket_, self->vpn_->upstream_config.timeout);
        }
        // Set before the event is raised: a handler that opens connections straight away would be
        // turned down by open_connection() in any other state.
        self->state_ = H3US_ESTABLISHED;
        self->raise(SERVER_EVENT_SESSION_OPENED, nullptr);
    };
    cbs.on_response = [](void* arg, uint64_t stream, const http::Response& response) {
        static_cast<Http3Upstream*>(arg)->handle_response(stream, response);
    };
    cbs.on_body = [](void* arg, uint64_t stream, const uint8_t* data, size_t length) {
        static_cast<Http3Upstream*>(arg)->on_body(stream, data, length);
    };
    cbs.on_stream_finished = [](void* arg, uint64_t stream) {
        static_cast<Http3Upstream*>(arg)->on_stream_finished(stream);
    };
    cbs.on_stream_closed = [](void* arg, uint32_t stream, uint32_t code) {
        static_cast<Http3Upstream*>(arg)->on_stream_closed(stream, code);
    };
    cbs.on_close = [](void* arg, int code) {
        auto* self = static_cast<Http3Upstream*>(arg);
        const int id_ = self->id_;
        h3_log(LOG_LEVEL_INFO, "Connection closed, error_code={}", code);
        // Close code 0 is an ordinary end and carries no error. The code for refused credentials
        // gets its own error, so the receiver can tell it from a broken connection.
        if (code == 0) {
            self->fail_session(std::nullopt);
        } else if (code == CLOSE_AUTH_REQUIRED) {
            self->fail_session(VpnError{VPN_EC_AUTH_REQUIRED, "Authorization Required"});
        } else {
            self->fail_session(VpnError{VPN_EC_ERROR, "QUIC connection closed with error"});
        }
    };
    cbs.on_output = [](void* arg, const http::QuicNetworkPath& /*path*/, const uint8_t* data, size_t length) {
        static_cast<Http3Upstream*>(arg)->queue_output(data, length);
    };
    cbs.on_data_acked = [](void* arg, uint64_t /*stream*/, size_t /*length*/) {
        static_cast<Http3Upstream*>(arg)->on_acknowledged();
    };
    cbs.on_expiry_update = [](void* arg, uint64_t ns) { static_cast<Http3Upstream*>(arg)->arm_quic_timer(ns); };
    return cbs;
}

// Follows OpenSSL's contract for this callback: 1 accepts the chain and 0 refuses it. The refusal
// is also stored, because the session only sees a failed handshake; complete_close() reads it to
// report a certificate error.
int Http3Upstream::verify_callback(X509_STORE_CTX* ctx, void* arg) {
    auto* self = static_cast<Http3Upstream*>(arg);
    std::optional<int> refused = check_endpoint_certificate(ctx, *self->vpn_, g_log, self->id_, "QUIC/H3");
    if (!refused.has_value()) {
        return 1;
    }
    self->verify_result_ = *refused;
    self->certificate_failed_ = true;
    return 0;
}

// Connections and streams.

Http3Upstream::ConnectRequestResult Http3Upstream::send_connect_request(const TunnelAddress& destination,
                                                                        std::string_view app_name) {
    // The empty result carries no stream id: the request was not sent.
    if (session_ == nullptr || state_ != H3US_ESTABLISHED) {
        h3_log(LOG_LEVEL_DEBUG, "Failed to send connect request: upstream is not connected");
        return {};
    }
    HttpHeaders head = make_connect_request(HTTP_CODEC_VERSION_3_0, destination, app_name, credentials_);
    if (g_log.is_enabled(LOG_LEVEL_DEBUG)) {
        h3_log(LOG_LEVEL_DEBUG, "{}", headers_to_log_str(head));
    }
    http::Request request(http::HTTP_3_0, head.method);
    request.set_authority(head.authority);
    for (auto& [name, value] : head.fields) {
        request.headers().put(name, value);
    }
    // false keeps our side of the stream open, since the tunnelled bytes follow through
    // submit_body. A submission error is reported as retriable, as the session may accept the
    // request once the endpoint grants more streams.
    auto stream = session_->submit_request(request, false);
    if (stream.has_error()) {
        h3_log(LOG_LEVEL_DEBUG, "Failed to send connect request: {}", stream.error()->str());
        return {std::nullopt, true};
    }
    flush();
    return {stream.value(), false};
}

// Returns the new connection id, or NON_ID on failure. An id alone does not mean the connection is
// open: SERVER_EVENT_CONNECTION_OPENED or an error follows later, also for requests that are still
// waiting in pending_connects_.
uint64_t Http3Upstream::open_connection(const TunnelAddressPair& addr, int proto, std::string_view app_name) {
    if (state_ != H3US_ESTABLISHED) {
        h3_log(LOG_LEVEL_ERROR, "Invalid upstream state: {}", enum_name(state_));
        return NON_ID;
    }
    uint64_t id = vpn_->server_connection_id.take();
    if (proto == IPPROTO_UDP) {
        return udp_mux_.open_connection(id, addr, app_name) ? id : NON_ID;
    }
    // Never ahead of connections that already wait for stream credit.
    ConnectRequestResult r =
        pending_connects_.empty() ? send_connect_request(addr.dst, app_name) : ConnectRequestResult{std::nullopt, true};
    if (r.stream_id.has_value()) {
        connections_.add(id, *r.stream_id);
        return id;
    }
    if (r.can_retry) {
        h3_log(LOG_LEVEL_DEBUG, "[R:{}] Couldn't send connect request immediately but still can try later", id);
        // The name is copied into a string, because the view belongs to the caller and the retry
        // happens after this call has returned.
        pending_connects_.insert_or_assign(id, PendingConnect{addr.dst, std::string(app_name)});
        return id;
    }
    return NON_ID;
}

void Http3Upstream::retry_pending_connects() {
    // Oldest first, in place: a connection the Tunnel opens meanwhile queues behind the rest.
    while (!pending_connects_.empty()) {
        // Binding by value copies the entry. It stays usable if the flush in
        // send_connect_request() closes the session and clears the map.
        auto [id, pending] = *pending_connects_.begin();
        ConnectRequestResult r = send_connect_request(pending.destination, pending.app_name);
        // Still out of credit: the entry stays at the front and the rest are not tried, which
        // preserves the order.
        if (!r.stream_id.has_value() && r.can_retry) {
            break;
        }
        pending_connects_.erase(id);
        if (r.stream_id.has_value()) {
            connections_.add(id, *r.stream_id);
            continue;
        }
        ServerError e{id, {-1, "Failed to send connect request"}};
        raise(SERVER_EVENT_ERROR, &e);
        clean_tcp_connection_data(id);
    }
    flush();
}

// Gives each TCP connection the chance to move on in both directions: unread bytes go to a client
// that reads again, and a waiting writer learns that the stream has room. It walks a copy of the
// ids and looks connections up again after a delivery, as events can close them.
void Http3Upstream::progress_pass() {
    for (uint64_t id : connections_.ids()) {
        TcpConnection* conn = connections_.find(id);
        if (conn == nullptr) {
            continue;
        }
        uint32_t f = conn->flags;
        // The mask tests three flags at once: reading enabled and connected must be set, stream
        // closed must be clear.
        if ((f & (READ_ENABLED | CONNECTED | STREAM_CLOSED)) == (READ_ENABLED | CONNECTED) && conn->has_unread()) {
            delivery_step(id);
            conn = connections_.find(id);
            if (conn == nullptr) {
                continue;
            }
            f = conn->flags;
        }
        if ((f & (CONNECTED | STREAM_CLOSED | WRITER_WAITING)) == (CONNECTED | WRITER_WAITING) && session_ != nullptr &&
            session_->available_to_send(conn->stream_id) > 0) {
            // The flag and the byte count are reset before the event, because the handler may call
            // send() at once, which sets both again. Resetting them afterwards would lose that
            // write.
            conn->flags &= ~WRITER_WAITING;
            ServerDataSentEvent sent{id, size_t(std::exchange(conn->bytes_sent, 0))};
            raise(SERVER_EVENT_DATA_SENT, &sent);
        }
    }
}

void Http3Upstream::udp_data_sent_step() {
    if (auto stream = udp_mux_.stream_id();
        stream.has_value() && session_ != nullptr && session_->available_to_send(*stream) > 0) {
        udp_mux_.report_sent();
    }
}

// Routes the response headers of a stream to its owner. A 407 ends the whole session whichever
// stream it came on, since the same credentials are used for all requests.
void Http3Upstream::handle_response(uint64_t stream, const http::Response& response) {
    uint32_t status = response.status_code();
    if (status == 407) {
        h3_log(LOG_LEVEL_DEBUG, "[SID:{}] Proxy authentication required", stream);
        fail_session(VpnError{VPN_EC_AUTH_REQUIRED, "Authorization Required"});
        return;
    }
    if (udp_mux_.stream_id() == stream) {
        udp_mux_.handle_response(to_codec_headers(response));
        return;
    }
    if (icmp_mux_.stream_id() == stream) {
        icmp_mux_.handle_response(to_codec_headers(response));
        return;
    }
    if (health_check_.has_value() && health_check_->stream_id == stream) {
        if (status != 200) {
            health_check_->result = {VPN_EC_ERROR, "Bad response code"};
        }
        // The response has come, so the timeout stops. The check itself stays, with its result, so
        // that on_stream_closed() can report a bad status.
        health_check_->response_timer.reset();
        return;
    }
    std::optional<uint64_t> found = connections_.connection_of(stream);
    if (!found.has_value()) {
        h3_log(LOG_LEVEL_DEBUG, "[SID:{}] No connection for stream id={}", stream, stream);
        close_stream(stream, H3_REQUEST_CANCELLED);
        return;
    }
    uint64_t id = *found;
    TcpConnection& conn = connections_.at(id);
    if (status == 200) {
        // Set before the event, as progress_pass() serves only connections that carry this flag.
        conn.flags |= CONNECTED;
        raise(SERVER_EVENT_CONNECTION_OPENED, &id);
        return;
    }
    // A refusal is only stored here. on_stream_closed() raises it, so the client gets one final
    // event for the connection.
    conn.pending_error = ServerError{id, connect_error_from_response(to_codec_headers(response))};
}

// Gives flow-control credit for consumed bytes back to the endpoint. A failure is only logged.
void Http3Upstream::consume_on_stream(uint64_t stream, size_t length) {
    if (session_ == nullptr || length == 0) {
        return;
    }
    if (auto error = session_->consume_stream(stream, length)) {
        h3_log(LOG_LEVEL_TRACE, "[SID:{}] {}", stream, error->str());
    }
}

void Http3Upstream::on_body(uint64_t stream, const uint8_t* data, size_t length) {
    // Shortcut for runs of body data on one stream, which avoids the lookups below. The cached
    // pointer is valid only within a gathering pass; clean_tcp_connection_data() and
    // deliver_arrivals() clear it.
    if (gathering_input_ && last_body_conn_ != nullptr && last_body_stream_ == stream) {
        gather(last_body_id_, *last_body_conn_, data, length);
        return;
    }
    if (udp_mux_.stream_id() == stream) {
        udp_mux_.process_read_event(data, length);
        consume_on_stream(stream, length);
        return;
    }
    if (icmp_mux_.stream_id() == stream) {
        icmp_mux_.process_read_event(data, length);
        consume_on_stream(stream, length);
        return;
    }
    if (health_check_.has_value() && health_check_->stream_id == stream) {
        h3_log(LOG_LEVEL_DEBUG, "[SID:{}] Got data on health check stream, dropping", stream);
        consume_on_stream(stream, length);
        return;
    }
    std::optional<uint64_t> found = connections_.connection_of(stream);
    if (!found.has_value()) {
        h3_log(LOG_LEVEL_DEBUG, "[SID:{}] Got body on closed connection", stream);
        // Dropped bytes are consumed as well: they count against the window of the whole
        // connection, and unreturned credit would slowly stall the other streams.
        consume_on_stream(stream, length);
        return;
    }
    uint64_t id = *found;
    if (gathering_input_) {
        TcpConnection& conn = connections_.at(id);
        last_body_conn_ = &conn;
        last_body_id_ = id;
        last_body_stream_ = stream;
        gather(id, conn, data, length);
        return;
    }
    deliver_body(id, stream, data, length);
}

// Appends to the connection's arrival buffer. Its id is listed when the buffer goes from empty to
// filled, hence once per delivery round however many datagrams contribute.
void Http3Upstream::gather(uint64_t id, TcpConnection& conn, const uint8_t* data, size_t length) {
    // The bytes of one input pass reach the client side together, in one read.
    if (conn.arrived.empty()) {
        if (conn.arrived.capacity() == 0) {
            if (!spare_arrival_buffers_.empty()) {
                conn.arrived = std::move(spare_arrival_buffers_.back());
                spare_arrival_buffers_.pop_back();
            } else {
                // Room for one answer's worth at once: no regrowth and copying as it fills.
                conn.arrived.reserve(ARRIVAL_CAPACITY);
            }
        }
        arrival_ids_.push_back(id);
    }
    conn.arrived.insert(conn.arrived.end(), data, data + length);
}

void Http3Upstream::deliver_arrival(uint64_t id) {
    TcpConnection* conn = connections_.find(id);
    if (conn == nullptr || conn->arrived.empty()) {
        return;
    }
    // The buffer is taken out before the delivery, so a nested call for the same connection finds
    // it empty and cannot deliver the bytes twice.
    std::vector<uint8_t> bytes = std::exchange(conn->arrived, {});
    // Bytes the client side cannot take now wait in the unread buffer as this vector.
    deliver_body(id, conn->stream_id, bytes.data(), bytes.size(), &bytes);
    bytes.clear();
    // If the delivery kept the vector as unread data, it has no capacity left here and there is
    // nothing to recycle.
    if (bytes.capacity() != 0 && spare_arrival_buffers_.size() < MAX_SPARE_ARRIVAL_BUFFERS) {
        spare_arrival_buffers_.push_back(std::move(bytes));
    }
}

void Http3Upstream::deliver_arrivals() {
    last_body_conn_ = nullptr;
    // A delivery may start another pass's work (a read-out, a close): the list is taken first.
    std::vector<uint64_t> ids = std::exchange(arrival_ids_, {});
    for (uint64_t id : ids) {
        deliver_arrival(id);
    }
    // Hands the list's storage back for the next round, unless a delivery has meanwhile listed new
    // arrivals, which must not be overwritten.
    if (arrival_ids_.empty()) {
        ids.clear();
        arrival_ids_ = std::move(ids);
    }
}

// Passes body bytes to the client side and settles the outcome: refused closes the connection,
// taken bytes return their credit, and a failed buffer ends it with an error. With owned set, the
// vector may be moved away, so the length is passed separately. The connection may be gone on
// return.
void Http3Upstream::deliver_body(uint64_t id, uint64_t stream, const uint8_t* data, size_t length,
                                 std::vector<uint8_t>* owned) {
    Delivery delivery = owned != nullptr ? connections_.deliver(id, *owned) : connections_.deliver(id, data, length);
    if (delivery.outcome == DeliveryOutcome::REFUSED) {
        close_tcp_connection(id, false);
        consume_on_stream(stream, length);
        return;
    }
    // Credit returns for what the client side took; unread bytes return theirs as they are read out.
    consume_on_stream(stream, delivery.taken);
    if (delivery.outcome == DeliveryOutcome::BUFFER_FAILED) {
        // A gap in the byte stream must not pass for the stream going on: the
        // connection ends abortively.
        close_stream(stream, H3_REQUEST_CANCELLED);
        ServerError e{id, {ECONNREFUSED, http3_error_code_name(H3_REQUEST_CANCELLED).data()}};
        clean_tcp_connection_data(id);
        raise(SERVER_EVENT_ERROR, &e);
    }
}

// Offers buffered bytes to the client side and returns the result, where nonzero means the
// connection should be closed. Credit is returned per chunk read, except on a closed stream, where
// the endpoint can no longer use it.
int Http3Upstream::read_out_pending_data(uint64_t id) {
    return connections_
        .read_out(id,
                  [this](TcpConnection& conn, size_t n) {
                      if ((conn.flags & STREAM_CLOSED) == 0) {
                          consume_on_stream(conn.stream_id, n);
                      }
                  })
        .result;
}

void Http3Upstream::delivery_step(uint64_t id) {
    if (read_out_pending_data(id) != 0) {
        close_tcp_connection(id, false);
        return;
    }
    TcpConnection* conn = connections_.find(id);
    // Completes what on_stream_closed() put off: the stream ended while bytes were unread, and the
    // close event is due now that the last of them has been delivered.
    if (conn != nullptr && (conn->flags & STREAM_CLOSED) != 0 && !conn->has_unread()) {
        uint64_t cid = id;
        raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
        clean_tcp_connection_data(id);
    }
}

// A send buffer size of 0 pauses reading and any other value resumes it. Unread bytes are not
// delivered from this call but from a posted task, so the client side is not re-entered while it
// reports its window.
void Http3Upstream::update_flow_control(uint64_t id, TcpFlowCtrlInfo info) {
    bool on = info.send_buffer_size != 0;
    if (udp_mux_.contains(id)) {
        udp_mux_.set_read_enabled(id, on);
        return;
    }
    auto [conn, changed] = connections_.set_read_enabled(id, on);
    if (changed) {
        if (on && !delivery_task_.has_value() && conn->has_unread()) {
            delivery_task_ = event_loop::submit(loop(), [this] {
                delivery_task_.release();
                // The ids are gathered first because delivery_step() can erase connections, which
                // would disturb the iteration.
                std::vector<uint64_t> ids;
                for (const auto& [cid, c] : connections_) {
                    if (c.has_unread()) {
                        ids.push_back(cid);
                    }
                }
                for (uint64_t cid : ids) {
                    delivery_step(cid);
                }
                flush();
            });
        }
    }
}

// Queues the data as a whole: the result is the full length or -1 for a TCP connection, not a part
// of it. Callers keep to the window by asking available_to_send() first.
ssize_t Http3Upstream::send(uint64_t id, const uint8_t* data, size_t length) {
    if (TcpConnection* conn = connections_.find(id)) {
        if (session_ == nullptr) {
            h3_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to send data: no session", id);
            return -1;
        }
        // Bytes that lie in a block the client side's buffer holds by reference are queued
        // by reference too (the block stays until the endpoint has acknowledged them),
        // others are copied once.
        if (body_chains_ == nullptr) {
            body_chains_ = evbuffer_new();
        }
        if (body_chains_ == nullptr || !bulk_add(body_chains_, data, length)) {
            h3_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to send data: no memory", id);
            if (body_chains_ != nullptr) {
                // The buffer is shared by all TCP sends. Leftovers of a failed one would otherwise
                // go out in front of the next connection's data.
                evbuffer_drain(body_chains_, evbuffer_get_length(body_chains_));
            }
            return -1;
        }
        if (auto error = session_->submit_body(conn->stream_id, body_chains_, false)) {
            h3_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to send data: {}", id, error->str());
            evbuffer_drain(body_chains_, evbuffer_get_length(body_chains_));
            return -1;
        }
        // The bookkeeping comes before the flush, because a failing flush closes the session and
        // frees conn.
        conn->bytes_sent += length;
        conn->flags |= WRITER_WAITING;
        flush();
        return ssize_t(length);
    }
    if (udp_mux_.contains(id)) {
        ssize_t r = udp_mux_.send(id, data, length);
        if (r > 0) {
            flush();
        }
        return r;
    }
    h3_log(LOG_LEVEL_ERROR, "[R:{}] Trying to send data on already closed or nonexistent connection", id);
    return -1;
}

// Ends our direction of the stream while the other stays open. If the connection is unknown, or
// has no session or a closed stream, a graceful close is posted instead; a second call after the
// end was sent does nothing.
void Http3Upstream::shutdown_send(uint64_t id) {
    TcpConnection* conn = connections_.find(id);
    if (conn == nullptr || session_ == nullptr || (conn->flags & (STREAM_CLOSED | FIN_SENT)) != 0) {
        if (conn == nullptr || (conn->flags & FIN_SENT) == 0) {
            close_connection(id, true, true);
        }
        return;
    }
    conn->flags |= FIN_SENT;
    if (auto error = session_->submit_body(conn->stream_id, {}, true)) {
        h3_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to end the stream: {}", id, error->str());
    }
    flush();
}

// The endpoint has sent its last byte on a TCP stream. Gathered bytes are delivered first, and the
// connection and session are looked up again because that delivery can close either.
void Http3Upstream::on_stream_finished(uint64_t stream) {
    std::optional<uint64_t> found = connections_.connection_of(stream);
    if (!found.has_value() || session_ == nullptr) {
        return;
    }
    deliver_arrival(*found);
    TcpConnection* found_conn = connections_.find(*found);
    if (found_conn == nullptr || session_ == nullptr) {
        return;
    }
    TcpConnection& conn = *found_conn;
    // The endpoint ended its side: end ours too, so that the stream closes and the
    // client side learns the end once it has every byte.
    if ((conn.flags & (FIN_SENT | STREAM_CLOSED)) == 0) {
        conn.flags |= FIN_SENT;
        if (auto error = session_->submit_body(stream, {}, true)) {
            h3_log(LOG_LEVEL_DEBUG, "[SID:{}] Failed to end the stream: {}", stream, error->str());
        }
    }
}

// For a TCP connection a result of 0 also registers the caller as waiting, so progress_pass()
// raises SERVER_EVENT_DATA_SENT once the stream has room again.
size_t Http3Upstream::available_to_send(uint64_t id) {
    if (udp_mux_.contains(id)) {
        return UDP_FLOW_SEND_WINDOW;
    }
    TcpConnection* conn = connections_.find(id);
    if (conn == nullptr) {
        h3_log(LOG_LEVEL_DEBUG, "[R:{}] Trying to get window size on closed or nonexistent connection", id);
        return 0;
    }
    size_t n = session_ != nullptr ? session_->available_to_send(conn->stream_id) : 0;
    if (n == 0) {
        conn->flags |= WRITER_WAITING;
    }
    return n;
}

// Final event of a stream. For a TCP connection the checks run in order of precedence: a stored
// refusal, then an error code, then an orderly end, which waits if the client has not read
// everything.
void Http3Upstream::on_stream_closed(uint64_t stream, uint32_t code) {
    h3_log(LOG_LEVEL_DEBUG, "[SID:{}] Stream closed, error_code={}", stream, code);
    if (udp_mux_.stream_id() == stream) {
        udp_mux_.close({int(code), http3_error_code_name(code).data()});
        return;
    }
    if (icmp_mux_.stream_id() == stream) {
        icmp_mux_.reset();
        return;
    }
    if (health_check_.has_value() && health_check_->stream_id == stream) {
        // Copied out before the reset destroys it. A check that ended well raises nothing.
        VpnError result = health_check_->result;
        health_check_.reset();
        if (result.code != 0) {
            raise(SERVER_EVENT_HEALTH_CHECK_ERROR, &result);
        }
        return;
    }
    std::optional<uint64_t> found = connections_.connection_of(stream);
    if (!found.has_value()) {
        h3_log(LOG_LEVEL_DEBUG, "[SID:{}] Got stream close on already-closed connection", stream);
        return;
    }
    uint64_t id = *found;
    // What arrived before the close reaches the client side before the close does.
    deliver_arrival(id);
    TcpConnection* found_conn = connections_.find(id);
    if (found_conn == nullptr) {
        return;
    }
    TcpConnection& conn = *found_conn;
    conn.flags |= STREAM_CLOSED;
    if (conn.pending_error.has_value()) {
        // Copied because clean_tcp_connection_data() destroys the connection that holds it.
        ServerError e = *conn.pending_error;
        clean_tcp_connection_data(id);
        raise(SERVER_EVENT_ERROR, &e);
        return;
    }
    if (code != H3_NO_ERROR) {
        ServerError e{id, {ECONNREFUSED, http3_error_code_name(code).data()}};
        clean_tcp_connection_data(id);
        raise(SERVER_EVENT_ERROR, &e);
        return;
    }
    if (conn.has_unread()) {
        return;  // the delivery raises the close once the client side has every byte
    }
    uint64_t cid = id;
    raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
    clean_tcp_connection_data(id);
}

// Resets a stream and marks its connection, if it still has one, as closed. Inside an input pass
// no flush is made here, as the pass flushes at its end.
void Http3Upstream::close_stream(uint64_t stream, uint64_t code) {
    if (session_ == nullptr) {
        h3_log(LOG_LEVEL_TRACE, "[SID:{}] Nothing to do: no H3 client", stream);
        return;
    }
    if (auto error = session_->reset_stream(stream, int(code))) {
        h3_log(LOG_LEVEL_DEBUG, "[SID:{}] Failed to reset stream: {}", stream, error->str());
    }
    // While the whole session closes, its connection close goes out in place of the resets.
    if (!in_input_ && state_ != H3US_CLOSING) {
        flush();
    }
    // Looked up after the flush, which may have closed the session and emptied the table.
    if (std::optional<uint64_t> found = connections_.connection_of(stream)) {
        if (TcpConnection* conn = connections_.find(*found)) {
            conn->flags |= STREAM_CLOSED;
        }
    }
}

// With async set, the close is posted, so the caller gets no close event from within its own call.
// Several such calls share one task, and for a repeated id the last graceful value counts.
void Http3Upstream::close_connection(uint64_t id, bool graceful, bool async) {
    if (udp_mux_.contains(id)) {
        udp_mux_.close_connection(id, async);
        return;
    }
    if (!async) {
        close_tcp_connection(id, graceful);
        return;
    }
    pending_closes_.insert_or_assign(id, graceful);
    if (pending_close_task_.has_value()) {
        return;
    }
    pending_close_task_ = event_loop::submit(loop(), [this] {
        pending_close_task_.release();
        // The map is taken out as a whole, because each close erases its id from pending_closes_
        // and may add new ones, neither of which may touch the map being walked.
        std::unordered_map<uint64_t, bool> closes = std::exchange(pending_closes_, {});
        for (const auto& [cid, g] : closes) {
            close_tcp_connection(cid, g);
        }
    });
}

// Raises the closed event even for an id without a stream, which is how connections still waiting
// in pending_connects_ are told. A graceful close resets the stream with H3_NO_ERROR, any other
// with H3_REQUEST_CANCELLED.
void Http3Upstream::close_tcp_connection(uint64_t id, bool graceful) {
    h3_log(LOG_LEVEL_DEBUG, "[R:{}] Closing", id);
    TcpConnection* conn = connections_.find(id);
    if (conn != nullptr && session_ != nullptr && (conn->flags & STREAM_CLOSED) == 0) {
        close_stream(conn->stream_id, graceful ? H3_NO_ERROR : H3_REQUEST_CANCELLED);
    }
    uint64_t cid = id;
    raise(SERVER_EVENT_CONNECTION_CLOSED, &cid);
    clean_tcp_connection_data(id);
}

// Forgets whatever is stored for an id; repeated calls are harmless. An id is either waiting to
// connect or in connections_, so a hit in the first ends the work.
void Http3Upstream::clean_tcp_connection_data(uint64_t id) {
    pending_closes_.erase(id);
    if (pending_connects_.erase(id) != 0) {
        return;
    }
    // The cached pointer would dangle once the connection is erased, and on_body() would write
    // through it in the same pass.
    if (last_body_conn_ != nullptr && last_body_id_ == id) {
        last_body_conn_ = nullptr;
    }
    if (!connections_.erase(id)) {
        return;
    }
    h3_log(LOG_LEVEL_DEBUG, "Remaining connections: open={} ({}), retriable={}", connections_.size(),
           connections_.stream_count(), pending_connects_.size());
}

// Health check.

void Http3Upstream::cancel_health_check() {
    health_check_.reset();
}

// Reports a failed check, and resets its stream if a request was sent, so that a late answer is
// not waited for.
void Http3Upstream::end_health_check(VpnError error) {
    if (health_check_.has_value() && health_check_->stream_id.has_value()) {
        close_stream(*health_check_->stream_id, H3_REQUEST_CANCELLED);
    }
    health_check_.reset();
    raise(SERVER_EVENT_HEALTH_CHECK_ERROR, &error);
}

// Probes the endpoint with a CONNECT request to a pseudo host. A new check replaces a running one.
// Failures known at once are still reported from a posted task, so the caller gets no event inside
// this call.
void Http3Upstream::do_health_check() {
    health_check_.reset();
    HealthCheck check;
    if (session_ == nullptr || state_ != H3US_ESTABLISHED) {
        h3_log(LOG_LEVEL_WARN, "No HTTP3 session");
        check.response_timer = event_loop::submit(loop(), [this] {
            health_check_->response_timer.release();
            end_health_check({VPN_EC_ERROR, "No HTTP3 session"});
        });
        health_check_ = std::move(check);
        return;
    }
    ConnectRequestResult r = send_connect_request(NamePort{std::string(HEALTH_CHECK_PSEUDO_HOST), 0}, "");
    if (r.stream_id.has_value()) {
        check.stream_id = r.stream_id;
        check.response_timer = event_loop::schedule(
            loop(),
            [this] {
                health_check_->response_timer.release();
                end_health_check({VPN_EC_ERROR, "Health check has timed out"});
            },
            uint32_t(vpn_->upstream_config.health_check_timeout.count()));
    } else if (r.can_retry) {
        // No stream could be opened yet, so the whole check is repeated after a tenth of the
        // timeout, for example after 500 when it is 5000.
        check.retry_timer = event_loop::schedule(
            loop(),
            [this] {
                // Released before do_health_check() resets health_check_, which owns the timer
                // that is running at this moment.
                health_check_->retry_timer.release();
                do_health_check();
            },
            uint32_t(vpn_->upstream_config.health_check_timeout.count() / 10));
    } else {
        check.response_timer = event_loop::submit(loop(), [this] {
            health_check_->response_timer.release();
            end_health_check({VPN_EC_ERROR, "Failed to send health check request"});
        });
    }
    health_check_ = std::move(check);
}

// Multiplexer hooks.

std::optional<uint64_t> Http3Upstream::open_stream_hook(void* owner, const TunnelAddress& destination,
                                                        std::string_view app_name) {
    // Only the stream id is passed on, so the multiplexer sees a retriable failure as a plain one.
    return static_cast<Http3Upstream*>(owner)->send_connect_request(destination, app_name).stream_id;
}

int Http3Upstream::send_data_hook(void* owner, uint64_t stream_id, const uint8_t* data, size_t length) {
    return static_cast<Http3Upstream*>(owner)->mux_send(stream_id, data, length);
}

void Http3Upstream::consume_hook(void* /*owner*/, uint64_t /*stream_id*/, size_t /*length*/) {
    // on_body gives the multiplexer streams their credit back as the bytes arrive.
}

// Writes one packet to a multiplexed stream without flushing; the callers do that. It returns -1
// when the stream cannot be used, and 0 both for a queued packet and for one dropped for lack of
// room.
int Http3Upstream::mux_send(uint64_t stream, const uint8_t* data, size_t length) {
    const char* kind = udp_mux_.stream_id() == stream ? "UDP" : "ICMP";
    h3_log(LOG_LEVEL_TRACE, "Trying to send packet of {} bytes on {} stream", length, kind);
    if (session_ == nullptr) {
        return -1;
    }
    size_t capacity = session_->available_to_send(stream);
    // The packet must fit together with its frame header, as part of one must not be left in the
    // stream. 100 bytes need 103: below that capacity the packet is dropped.
    if (length + http3_data_frame_header_size(length) > capacity) {
        h3_log(LOG_LEVEL_DEBUG, "Failed to send packet on {} stream: not enough stream capacity ({})", kind, capacity);
        return 0;
    }
    if (auto error = session_->submit_body(stream, {data, length}, false)) {
        h3_log(LOG_LEVEL_DEBUG, "Failed to send packet on {} stream: {}", kind, error->str());
        return -1;
    }
    return 0;
}

EndpointConnectionStats Http3Upstream::get_connection_stats() const {
    if (session_ == nullptr) {
        return {};
    }
    http::Http3ConnInfo info = session_->get_conn_info();
    EndpointConnectionStats stats;
    // Dividing by 1000 turns nanoseconds into microseconds: 35000000 becomes 35000.
    stats.rtt_us = uint32_t(info.stat.smoothed_rtt / 1000);
    // Guards against division by zero before anything is sent. The casts keep the fraction: 50
    // lost of 1000 sent gives 0.05, where integer division would give 0.
    stats.loss_ratio = info.bytes_sent != 0 ? double(info.bytes_lost) / double(info.bytes_sent) : 0;
    return stats;
}

// The result is written into the event for the caller: 0 if the multiplexer accepted the request,
// -1 if not. The flush sends the packet, which mux_send() only queues.
void Http3Upstream::on_icmp_request(IcmpEchoRequestEvent& event) {
    event.result = icmp_mux_.send_request(event) ? 0 : -1;
    flush();
}

void Http3Upstream::handle_sleep() {
    h3_log(LOG_LEVEL_DEBUG, "...");
    // The session is kept across sleep; only output that is already waiting is pushed out. A
    // failing flush closes the session here as elsewhere.
    if (state_ != H3US_IDLE && session_ != nullptr) {
        flush();
    }
    h3_log(LOG_LEVEL_DEBUG, "Done");
}

void Http3Upstream::handle_wake() {
    h3_log(LOG_LEVEL_DEBUG, "...");
    // Flushing after wake-up makes the session report its next deadline, and an error at this
    // point ends the session without waiting for a timer.
    if (state_ != H3US_IDLE && session_ != nullptr) {
        flush();
    }
    h3_log(LOG_LEVEL_DEBUG, "Done");
}

}  // namespace hc
