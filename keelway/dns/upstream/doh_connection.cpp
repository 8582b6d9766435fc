#include "keelway/dns/upstream/doh_connection.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <utility>

#include "keelway/common/tls_helpers.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/upstream/doh_upstream.h"

namespace hc::dns {

namespace {

// Connection numbers of every DoH upstream of the process; touched on loop threads only,
// but upstreams of different loops may exist, hence atomic.
std::atomic<int32_t> g_next_connection_id{0};

constexpr uint32_t kHttp2Cancel = 8;
constexpr uint32_t kHttp2RefusedStream = 7;
constexpr int kHttp3RequestCancelled = 0x10c;

const http::Http2Settings kHttp2Settings{
    .auto_window_update = false,
    .header_table_size = 65536,
    .max_concurrent_streams = 1000,
    .initial_window_size = 131072,
    .connection_window_size = 8388608,
    .max_frame_size = 16384,
};

const http::Http3Settings kHttp3Settings{
    .congestion_control = 1,
    .max_udp_payload_size = 1350,
    .initial_max_stream_data_bidi_local = 0x40000,
    .initial_max_stream_data_bidi_remote = 0x40000,
    .initial_max_stream_data_uni = 0x40000,
    .initial_max_data = 0x800000,
    .initial_max_streams_bidi = 1024,
    .initial_max_streams_uni = 3,
    .idle_timeout_us = 180'000'000,
    .max_connection_window = 0,
    .max_stream_window = 0,
    .quic_version = 0,
};

constexpr std::array<uint8_t, 3> kH3Alpn{2, 'h', '3'};

HttpConnection* self(void* arg) {
    return static_cast<HttpConnection*>(arg);
}

}  // namespace

#define CONN_LOG(level_macro, conn_, format_, ...)                                                        \
    level_macro(DohUpstream::log_ref(), "{}: [{}] [{}-{}] " format_, __func__, (conn_)->upstream()->id(), \
                (conn_)->id(), (conn_)->name() __VA_OPT__(, ) __VA_ARGS__)

std::string address_variant_text(const AddressVariant& address) {
    if (const auto* name = std::get_if<NamePort>(&address)) {
        return fmt::format("variant({}:{})", name->name, name->port);
    }
    return fmt::format("variant({})", std::get<SocketAddress>(address).str());
}

HttpConnection::HttpConnection(DohUpstream* upstream)
    : guard_(std::make_shared<bool>(true)),
      upstream_token_(upstream->alive()),
      upstream_(upstream),
      loop_(upstream->config().loop),
      id_(g_next_connection_id.fetch_add(1)) {}

HttpConnection::~HttpConnection() {
    guard_.reset();
    socket_.reset();
}

void HttpConnection::on_close(void* arg, Error<DnsError> error) {
    HttpConnection* conn = self(arg);
    DohUpstream* upstream = conn->upstream_;
    conn->loop_.submit([upstream, error = std::move(error), guard = std::weak_ptr<bool>(conn->guard_)] {
        if (!guard.expired()) {
            upstream->reset(error);
        }
    });
}

void HttpConnection::on_output(void* arg, Uint8View data) {
    HttpConnection* conn = self(arg);
    if (conn->socket_ == nullptr) {
        return;
    }
    Error<SocketError> error = conn->socket_->send(data);
    if (error == nullptr || conn->upstream_->state() == DohUpstream::IDLE) {
        return;
    }
    DohUpstream* upstream = conn->upstream_;
    conn->loop_.submit([upstream, error = std::move(error), guard = std::weak_ptr<bool>(conn->guard_)] {
        if (!guard.expired()) {
            upstream->reset(make_error(DE_UPSTREAM_EXCHANGE_ERROR, {}, error));
        }
    });
}

void HttpConnection::note_read() {
    if (upstream_->read_timer().has_value()) {
        upstream_->refresh_read_timer();
    }
}

coro::Task<Error<DnsError>> HttpConnection::receive_loop(AioSocket::OnReadCallback read, Error<DnsError>& stored_error,
                                                         const int32_t* state, int32_t state_at_start) {
    std::weak_ptr<bool> guard = guard_;
    if (socket_ == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "Unreachable");
    }
    Error<SocketError> error = co_await socket_->receive(read, std::nullopt);
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (stored_error != nullptr) {
        Error<DnsError> stored = std::exchange(stored_error, nullptr);
        co_return make_error(DE_UPSTREAM_EXCHANGE_ERROR, {}, std::move(stored));
    }
    if (error != nullptr) {
        co_return make_error(DE_SOCKET_ERROR, {}, std::move(error));
    }
    if (state != nullptr && state_at_start == 1 && *state == 2) {
        co_return nullptr;
    }
    co_return make_error(DE_INTERNAL_ERROR, "Unreachable");
}

// HTTP/1.1 and HTTP/2 over TLS.

Http1Or2Connection::~Http1Or2Connection() {
    guard_.reset();
    stored_error_ = nullptr;
    session_ = std::monostate{};
}

uint32_t Http1Or2Connection::version() const {
    return session_.index() == 2 ? http::HTTP_1_1 : http::HTTP_2_0;
}

std::string_view Http1Or2Connection::name() const {
    switch (session_.index()) {
        case 1:
            return "h2";
        case 2:
            return "http/1.1";
        default:
            return "h?";
    }
}

coro::Task<Error<DnsError>> Http1Or2Connection::establish(std::string server_name, AddressVariant peer) {
    if (socket_ != nullptr || session_.index() != 0) {
        co_return make_error(DE_INTERNAL_ERROR, "Unreachable");
    }
    const UpstreamOptions& options = upstream_->options();
    SocketPtr socket = upstream_->config().socket_factory->make_secured_socket(
        {utils::TP_TCP, options.outbound_interface, options.bypass_proxy},
        {.session_cache = &upstream_->session_cache(),
         .server_name = server_name,
         .alpn = {"h2", "http/1.1"},
         .fingerprints = upstream_->fingerprints(),
         .enable_post_quantum_cryptography = options.post_quantum});
    if (socket == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "Can't create socket");
    }
    socket_ = std::make_unique<AioSocket>(std::move(socket));
    std::weak_ptr<bool> guard = guard_;
    const Micros timeout = std::chrono::duration_cast<Micros>(upstream_->config().timeout);
    Error<SocketError> error = co_await socket_->connect({&loop_, peer, timeout});
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (error != nullptr) {
        socket_.reset();
        co_return make_error(DE_SOCKET_ERROR, {}, std::move(error));
    }
    std::optional<std::string> alpn = socket_->get_underlying()->get_alpn();
    CONN_LOG(dbglog, this, "ALPN selected: {}", alpn.value_or("(none)"));
    co_return make_session(alpn);
}

Error<DnsError> Http1Or2Connection::make_session(const std::optional<std::string>& alpn) {
    if (!alpn.has_value() || alpn->empty() || *alpn == "http/1.1") {
        http::Http1ClientCallbacks callbacks{
            .arg = this,
            .on_response = [](void* arg, uint32_t stream,
                              http::Response response) { on_response(arg, stream, std::move(response)); },
            .on_trailers = nullptr,
            .on_body =
                [](void* arg, uint32_t stream, const uint8_t* data, size_t length) {
                    on_body(arg, stream, Uint8View{data, length});
                },
            .on_stream_finished = [](void* arg, uint32_t stream) { on_stream_read_finished(arg, stream); },
            .on_stream_closed =
                [](void* arg, uint32_t stream, int code) {
                    if (code != 0) {
                        on_stream_closed(
                            arg, stream,
                            make_error(DE_UPSTREAM_EXCHANGE_ERROR, fmt::format("on_stream_finished: {}", code)));
                    }
                },
            .on_output =
                [](void* arg, const uint8_t* data, size_t length) {
                    on_output(arg, Uint8View{data, length});
                },
        };
        session_ = std::make_unique<http::Http1Client>(callbacks);
        return nullptr;
    }
    if (*alpn != "h2") {
        return make_error(DE_INTERNAL_ERROR, fmt::format("Unexpected ALPN: {}", *alpn));
    }
    http::Http2ClientCallbacks callbacks{
        .arg = this,
        .on_response = [](void* arg, uint32_t stream,
                          http::Response response) { on_response(arg, stream, std::move(response)); },
        .on_trailers = nullptr,
        .on_body =
            [](void* arg, uint32_t stream, const uint8_t* data, size_t length) {
                auto* conn = static_cast<Http1Or2Connection*>(arg);
                // Credit the bytes back at once: a DNS reply is taken whole.
                if (auto* h2 = std::get_if<1>(&conn->session_)) {
                    (void)(*h2)->consume_stream(stream, length);
                    (void)(*h2)->consume_connection(length);
                }
                on_body(arg, stream, Uint8View{data, length});
            },
        .on_window_update = nullptr,
        .on_stream_finished = [](void* arg, uint32_t stream) { on_stream_read_finished(arg, stream); },
        .on_stream_closed =
            [](void* arg, uint32_t stream, uint32_t code) {
                // REFUSED_STREAM (also for the streams a GOAWAY left out): not processed,
                // safe to send again.
                DnsError kind = code == kHttp2RefusedStream ? DE_RETRY_CONNECTION : DE_UPSTREAM_EXCHANGE_ERROR;
                on_stream_closed(arg, stream, make_error(kind, std::string{http2_error_name(code)}));
            },
        .on_close =
            [](void* arg, uint32_t code) {
                // An orderly GOAWAY: the streams it covers finish, new queries go elsewhere.
                if (code == 0) {
                    auto* conn = static_cast<HttpConnection*>(arg);
                    conn->upstream()->drain(conn);
                    return;
                }
                on_close(arg, make_error(DE_UPSTREAM_EXCHANGE_ERROR, std::string{http2_error_name(code)}));
            },
        .on_output =
            [](void* arg, const uint8_t* data, size_t length) {
                on_output(arg, Uint8View{data, length});
            },
        .on_data_sent = nullptr,
    };
    auto made = http::Http2Client::make(kHttp2Settings, callbacks);
    if (made.has_error()) {
        return make_error(DE_INTERNAL_ERROR, {}, made.error());
    }
    session_ = std::move(made.value());
    return nullptr;
}

Result<uint64_t, DnsError> Http1Or2Connection::submit_request(const http::Request& request) {
    if (auto* h2 = std::get_if<1>(&session_)) {
        auto stream = (*h2)->submit_request(request, true);
        if (stream.has_error()) {
            return make_error(DE_INTERNAL_ERROR, {}, stream.error());
        }
        return uint64_t{stream.value()};
    }
    if (auto* h1 = std::get_if<2>(&session_)) {
        // HTTP/1.1 carries the authority as the Host field.
        http::Request copy = request;
        if (!copy.headers().contains("host") && !copy.authority().empty()) {
            copy.headers().put("Host", std::string{copy.authority()});
        }
        auto stream = (*h1)->send_request(copy);
        if (stream.has_error()) {
            return make_error(DE_INTERNAL_ERROR, {}, stream.error());
        }
        return uint64_t{stream.value()};
    }
    return make_error(DE_INTERNAL_ERROR, "No HTTP client available");
}

Error<DnsError> Http1Or2Connection::reset_stream(uint64_t stream_id) {
    if (auto* h2 = std::get_if<1>(&session_)) {
        if (auto error = (*h2)->reset_stream(static_cast<uint32_t>(stream_id), kHttp2Cancel)) {
            return make_error(DE_INTERNAL_ERROR, {}, error);
        }
    }
    return nullptr;
}

Error<DnsError> Http1Or2Connection::flush() {
    if (auto* h2 = std::get_if<1>(&session_)) {
        if (auto error = (*h2)->flush()) {
            return make_error(DE_INTERNAL_ERROR, {}, error);
        }
    }
    return nullptr;
}

bool Http1Or2Connection::on_socket_read(void* arg, Uint8View data) {
    auto* conn = static_cast<Http1Or2Connection*>(arg);
    conn->note_read();
    if (auto* h1 = std::get_if<2>(&conn->session_)) {
        if (auto result = (*h1)->input(data); result.has_error()) {
            conn->stored_error_ = make_error(DE_INTERNAL_ERROR, {}, result.error());
            return false;
        }
        return true;
    }
    if (auto* h2 = std::get_if<1>(&conn->session_)) {
        if (auto result = (*h2)->input(data); result.has_error()) {
            conn->stored_error_ = make_error(DE_INTERNAL_ERROR, {}, result.error());
            return false;
        }
        if (auto error = (*h2)->flush()) {
            conn->stored_error_ = make_error(DE_INTERNAL_ERROR, {}, error);
            return false;
        }
        return true;
    }
    conn->stored_error_ = make_error(DE_INTERNAL_ERROR, "No HTTP client available");
    return false;
}

coro::Task<Error<DnsError>> Http1Or2Connection::drive_io() {
    return receive_loop({&Http1Or2Connection::on_socket_read, this}, stored_error_, nullptr, 0);
}

// HTTP/3 over QUIC.

Http3Connection::~Http3Connection() {
    guard_.reset();
    if (expiry_timer_.has_value()) {
        loop_.cancel(*expiry_timer_);
    }
    stored_error_ = nullptr;
    session_.reset();
}

http::QuicNetworkPath Http3Connection::path() const {
    return {local_address_.c_sockaddr(), static_cast<uint32_t>(local_address_.c_socklen()),
            remote_address_.c_sockaddr(), static_cast<uint32_t>(remote_address_.c_socklen())};
}

coro::Task<Error<DnsError>> Http3Connection::establish(std::string server_name, AddressVariant peer) {
    if (std::holds_alternative<NamePort>(peer)) {
        co_return make_error(DE_INTERNAL_ERROR,
                             fmt::format("Unsupported peer address: {}", address_variant_text(peer)));
    }
    if (socket_ != nullptr || session_ != nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "Unreachable");
    }
    bssl::UniquePtr<SSL_SESSION> cached = upstream_->session_cache().get_session();
    if (cached != nullptr) {
        CONN_LOG(dbglog, this, "Using a cached TLS session");
    } else {
        CONN_LOG(tracelog, this, "No cached TLS sessions available");
    }
    tls::CreateSslResult made_ssl = tls::create_ssl({
        .quic = 1,
        .alpn = kH3Alpn,
        .server_name = server_name.c_str(),
        .verify_callback = &Http3Connection::on_certificate_verify,
        .verify_arg = this,
        .post_quantum = upstream_->options().post_quantum,
        .session = cached.get(),
    });
    if (auto* text = std::get_if<std::string>(&made_ssl)) {
        co_return make_error(DE_INTERNAL_ERROR, *text);
    }
    tls::SslPtr ssl = std::move(std::get<tls::SslPtr>(made_ssl));
    upstream_->session_cache().prepare_ssl(ssl.get());

    std::weak_ptr<bool> guard = guard_;
    if (Error<DnsError> error = co_await connect_socket(server_name, std::get<SocketAddress>(peer))) {
        co_return error;
    }
    http::Http3ClientCallbacks callbacks{
        .arg = this,
        .on_handshake_completed = [](void* arg) { static_cast<Http3Connection*>(arg)->state_ = 2; },
        .on_response = [](void* arg, uint64_t stream,
                          const http::Response& response) { on_response(arg, stream, response); },
        .on_trailers = nullptr,
        .on_body =
            [](void* arg, uint64_t stream, const uint8_t* data, size_t length) {
                on_body(arg, stream, Uint8View{data, length});
            },
        .reserved = nullptr,
        .on_stream_finished = [](void* arg, uint64_t stream) { on_stream_read_finished(arg, stream); },
        .on_stream_closed =
            [](void* arg, uint32_t stream, uint32_t code) {
                on_stream_closed(arg, stream,
                                 make_error(DE_UPSTREAM_EXCHANGE_ERROR, fmt::format("Stream closed: 0x{:x}", code)));
            },
        .on_close =
            [](void* arg, int code) {
                on_close(arg, make_error(DE_UPSTREAM_EXCHANGE_ERROR,
                                         fmt::format("Session closed: 0x{:x}", static_cast<uint32_t>(code))));
            },
        .on_output =
            [](void* arg, const http::QuicNetworkPath&, const uint8_t* data, size_t length) {
                on_output(arg, Uint8View{data, length});
            },
        .on_data_acked = nullptr,
        .on_expiry_update = &Http3Connection::on_expiry_update,
        .on_streams_available = nullptr,
    };
    auto session = http::Http3Client::connect(kHttp3Settings, callbacks, path(), http::SslHandle{ssl.release()});
    if (session.has_error()) {
        co_return make_error(DE_INTERNAL_ERROR, {}, session.error());
    }
    session_ = std::move(session.value());
    state_ = 1;
    if (Error<DnsError> error = flush()) {
        co_return error;
    }
    Error<DnsError> handshake = co_await drive_io();
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (handshake != nullptr) {
        co_return make_error(DE_HANDSHAKE_ERROR, {}, std::move(handshake));
    }
    co_return nullptr;
}

coro::Task<Error<DnsError>> Http3Connection::connect_socket(std::string server_name, SocketAddress peer) {
    (void)server_name;
    const UpstreamOptions& options = upstream_->options();
    SocketPtr socket = upstream_->config().socket_factory->make_socket(
        {utils::TP_UDP, options.outbound_interface, options.bypass_proxy});
    if (socket == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "Can't create socket");
    }
    socket_ = std::make_unique<AioSocket>(std::move(socket));
    CONN_LOG(dbglog, this, "{}", peer.str());
    std::weak_ptr<bool> guard = guard_;
    const AddressVariant target = peer;
    Error<SocketError> error = co_await socket_->connect({&loop_, target, std::nullopt});
    if (guard.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (error != nullptr) {
        socket_.reset();
        co_return make_error(DE_SOCKET_ERROR, {}, std::move(error));
    }
    if (std::optional<int> fd = socket_->get_underlying()->get_fd(); fd.has_value()) {
        sockaddr_storage storage{};
        socklen_t length = sizeof(storage);
        if (getsockname(*fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
            SocketAddress bound{reinterpret_cast<const sockaddr*>(&storage)};
            if (bound.valid()) {
                local_address_ = bound;
            }
        }
    }
    remote_address_ = peer;
    CONN_LOG(tracelog, this, "Network path: {} -> {}", local_address_.str(), remote_address_.str());
    co_return nullptr;
}

Result<uint64_t, DnsError> Http3Connection::submit_request(const http::Request& request) {
    if (session_ == nullptr) {
        return make_error(DE_INTERNAL_ERROR, "No HTTP client available");
    }
    auto stream = session_->submit_request(request, true);
    if (stream.has_error()) {
        return make_error(DE_INTERNAL_ERROR, {}, stream.error());
    }
    return stream.value();
}

Error<DnsError> Http3Connection::reset_stream(uint64_t stream_id) {
    if (session_ == nullptr) {
        return nullptr;
    }
    if (auto error = session_->reset_stream(stream_id, kHttp3RequestCancelled)) {
        return make_error(DE_INTERNAL_ERROR, {}, error);
    }
    return nullptr;
}

Error<DnsError> Http3Connection::flush() {
    if (session_ == nullptr) {
        return nullptr;
    }
    if (auto error = session_->flush()) {
        return make_error(DE_INTERNAL_ERROR, {}, error);
    }
    return nullptr;
}

bool Http3Connection::on_socket_read(void* arg, Uint8View data) {
    auto* conn = static_cast<Http3Connection*>(arg);
    conn->note_read();
    if (conn->session_ == nullptr) {
        conn->stored_error_ = make_error(DE_INTERNAL_ERROR, "No HTTP client available");
        return false;
    }
    const int32_t before = conn->state_;
    if (auto error = conn->session_->input(conn->path(), data)) {
        conn->stored_error_ = make_error(DE_INTERNAL_ERROR, {}, error);
        return false;
    }
    if (auto error = conn->session_->flush()) {
        conn->stored_error_ = make_error(DE_INTERNAL_ERROR, {}, error);
        return false;
    }
    return !(before == 1 && conn->state_ == 2);
}

coro::Task<Error<DnsError>> Http3Connection::drive_io() {
    return receive_loop({&Http3Connection::on_socket_read, this}, stored_error_, &state_, state_);
}

int Http3Connection::on_certificate_verify(X509_STORE_CTX* ctx, void* arg) {
    auto* conn = static_cast<Http3Connection*>(arg);
    const CertificateVerifier* verifier = conn->upstream_->config().socket_factory->get_certificate_verifier();
    if (verifier == nullptr) {
        CONN_LOG(warnlog, conn, "Cannot verify certificate due to verifier is not set");
        return 0;
    }
    const std::string host{conn->upstream_->url_hostname()};
    std::optional<std::string> error = verifier->verify(ctx, host, conn->upstream_->fingerprints());
    if (!error.has_value()) {
        CONN_LOG(tracelog, conn, "Verified successfully");
        return 1;
    }
    CONN_LOG(warnlog, conn, "Failed to verify certificate for '{}': {}", host, *error);
    CONN_LOG(warnlog, conn, "  {}", describe_certificate_chain(ctx));
    return 0;
}

void Http3Connection::on_expiry_update(void* arg, uint64_t nanoseconds) {
    auto* conn = static_cast<Http3Connection*>(arg);
    CONN_LOG(tracelog, conn, "{}", nanoseconds);
    if (conn->expiry_timer_.has_value()) {
        conn->loop_.cancel(*conn->expiry_timer_);
    }
    conn->expiry_timer_ =
        conn->loop_.schedule(Micros(nanoseconds / 1000), [conn, guard = std::weak_ptr<bool>(conn->guard_)] {
            if (guard.expired()) {
                return;
            }
            conn->expiry_timer_.reset();
            Error<DnsError> error = conn->handle_expiry();
            DohUpstream* upstream = conn->upstream_;
            if (error != nullptr && conn->upstream_alive() && upstream->connection() == conn) {
                upstream->reset(error);
            }
        });
}

Error<DnsError> Http3Connection::handle_expiry() {
    CONN_LOG(tracelog, this, "Handling expiry timer");
    if (session_ == nullptr) {
        return nullptr;
    }
    if (auto error = session_->handle_expiry()) {
        if (static_cast<int>(error->code()) == NGTCP2_ERR_IDLE_CLOSE) {
            CONN_LOG(dbglog, this, "Closing idle connection");
            return make_error(DE_TIMED_OUT);
        }
        CONN_LOG(dbglog, this, "Connection timer handling error: {}", error->str());
        return make_error(DE_SOCKET_ERROR, {}, error);
    }
    if (Error<DnsError> error = flush()) {
        CONN_LOG(dbglog, this, "Connection timer handling error: {}", error->str());
        return error;
    }
    return nullptr;
}

}  // namespace hc::dns
