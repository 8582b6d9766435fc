// The transports under the DNS-over-HTTPS upstream: one connection from the upstream to
// its server, either TLS over TCP carrying HTTP/2 or HTTP/1.1 (as the server's ALPN
// choice says), or QUIC carrying HTTP/3. A connection owns its socket and its HTTP
// client session and pumps bytes between them; stream events go to the upstream's
// request side, a failure of the whole connection resets the upstream's connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keelway/common/error.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/aio_socket.h"
#include "keelway/dns/net/socket.h"
#include "keelway/http/headers.h"
#include "keelway/http/http1_session.h"
#include "keelway/http/http2_session.h"
#include "keelway/http/http3_session.h"

namespace hc::dns {

class DohUpstream;

using http::http2_error_name;
// An address as log lines and errors show it: "variant(host:port)".
std::string address_variant_text(const AddressVariant& address);

class HttpConnection {
public:
    explicit HttpConnection(DohUpstream* upstream);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    virtual ~HttpConnection();

    // http::HTTP_1_1, HTTP_2_0 or HTTP_3_0.
    virtual uint32_t version() const = 0;
    // "h2", "http/1.1", "h?" (no session yet) or "h3".
    virtual std::string_view name() const = 0;
    // Makes the socket, connects, runs the handshake and creates the session; once only.
    virtual coro::Task<Error<DnsError>> establish(std::string server_name, AddressVariant peer) = 0;
    // Opens a stream for a request without body.
    virtual Result<uint64_t, DnsError> submit_request(const http::Request& request) = 0;
    virtual Error<DnsError> reset_stream(uint64_t stream_id) = 0;
    virtual Error<DnsError> flush() = 0;
    // The read loop; ends when reading stops, with the reason.
    virtual coro::Task<Error<DnsError>> drive_io() = 0;

    int32_t id() const { return id_; }
    // Expires when the connection is destroyed.
    std::weak_ptr<bool> guard() const { return guard_; }
    DohUpstream* upstream() const { return upstream_; }
    // The upstream's alive token as this connection saw it when it was made.
    bool upstream_alive() const { return !upstream_token_.expired(); }

    // The request side's stream handlers (defined with the upstream).
    static void on_response(void* arg, uint64_t stream_id, http::Response response);
    static void on_body(void* arg, uint64_t stream_id, Uint8View data);
    static void on_stream_read_finished(void* arg, uint64_t stream_id);
    static void on_stream_closed(void* arg, uint64_t stream_id, Error<DnsError> error);

protected:
    // Posts a reset of the upstream's connection with the error (never inline: the
    // session is on the call stack).
    static void on_close(void* arg, Error<DnsError> error);
    static void on_output(void* arg, Uint8View data);
    // A socket read: pushes the upstream's stale-connection timer back while it is armed.
    void note_read();
    // The receive loop shared by both kinds; `read` is the kind's read callback.
    coro::Task<Error<DnsError>> receive_loop(AioSocket::OnReadCallback read, Error<DnsError>& stored_error,
                                             const int32_t* state, int32_t state_at_start);

    std::shared_ptr<bool> guard_;
    std::weak_ptr<bool> upstream_token_;
    DohUpstream* upstream_;
    EventLoop& loop_;
    std::unique_ptr<AioSocket> socket_;
    int32_t id_;
};

// TLS over TCP with ALPN "h2" and "http/1.1".
class Http1Or2Connection final : public HttpConnection {
public:
    using HttpConnection::HttpConnection;
    ~Http1Or2Connection() override;

    uint32_t version() const override;
    std::string_view name() const override;
    coro::Task<Error<DnsError>> establish(std::string server_name, AddressVariant peer) override;
    Result<uint64_t, DnsError> submit_request(const http::Request& request) override;
    Error<DnsError> reset_stream(uint64_t stream_id) override;
    Error<DnsError> flush() override;
    coro::Task<Error<DnsError>> drive_io() override;

    // Feeds received bytes to the session; false stops reading (the reason is stored).
    static bool on_socket_read(void* arg, Uint8View data);
    // Creates the session for the server's ALPN choice (none or "http/1.1": HTTP/1.1,
    // "h2": HTTP/2); the last step of establish.
    Error<DnsError> make_session(const std::optional<std::string>& alpn);

private:
    std::variant<std::monostate, std::unique_ptr<http::Http2Client>, std::unique_ptr<http::Http1Client>> session_;
    Error<DnsError> stored_error_;
};

// QUIC with HTTP/3 (ALPN "h3") over a connected UDP socket.
class Http3Connection final : public HttpConnection {
public:
    using HttpConnection::HttpConnection;
    ~Http3Connection() override;

    uint32_t version() const override { return http::HTTP_3_0; }
    std::string_view name() const override { return "h3"; }
    coro::Task<Error<DnsError>> establish(std::string server_name, AddressVariant peer) override;
    Result<uint64_t, DnsError> submit_request(const http::Request& request) override;
    Error<DnsError> reset_stream(uint64_t stream_id) override;
    Error<DnsError> flush() override;
    coro::Task<Error<DnsError>> drive_io() override;

    static bool on_socket_read(void* arg, Uint8View data);
    static int on_certificate_verify(X509_STORE_CTX* ctx, void* arg);
    static void on_expiry_update(void* arg, uint64_t nanoseconds);
    Error<DnsError> handle_expiry();
    int32_t state() const { return state_; }

private:
    coro::Task<Error<DnsError>> connect_socket(std::string server_name, SocketAddress peer);
    http::QuicNetworkPath path() const;

    std::unique_ptr<http::Http3Client> session_;
    SocketAddress local_address_{"0.0.0.0:0"};
    SocketAddress remote_address_;
    std::optional<EventLoop::TaskId> expiry_timer_;
    int32_t state_ = 0;
    Error<DnsError> stored_error_;
};

}  // namespace hc::dns
