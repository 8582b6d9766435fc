// The client of an HTTP CONNECT proxy, over plain TCP or over TLS to the proxy server:
// one connection to the proxy per connection, one CONNECT request for its peer, then
// the bytes are relayed both ways unchanged. TCP only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keelway/dns/net/outbound_proxy.h"
#include "keelway/dns/net/tls_session_cache.h"

namespace hc::dns {

struct HttpOProxyConnection;

class HttpOProxy : public SocketOProxy<HttpOProxy, HttpOProxyConnection> {
public:
    enum ConnectionState {
        CS_IDLE,
        CS_CONNECTING_SOCKET,
        CS_CONNECTING_HTTP,
        CS_CONNECTED,
        CS_CLOSING,
    };

    // A longer reply header ends the connection.
    static constexpr size_t kMaxReplyHeader = 16 * 1024;

    struct ReplyHeader {
        enum Status { INCOMPLETE, ACCEPTED, REFUSED, TOO_LONG };
        Status status = INCOMPLETE;
        // Bytes of the header up to and including its blank line (when complete).
        size_t size = 0;
    };
    // Reads the proxy's answer to a CONNECT request from the bytes received so far.
    static ReplyHeader parse_reply_header(std::string_view received);

    HttpOProxy(const OutboundProxySettings* settings, Parameters parameters);
    ~HttpOProxy() override;

    uint32_t protocol_mask() const override { return 1u << utils::TP_TCP; }
    Error<SocketError> send(uint32_t conn_id, Uint8View data) override;

protected:
    void close_all() override;
    void close_connection_impl(uint32_t conn_id) override;

private:
    friend class SocketOProxy<HttpOProxy, HttpOProxyConnection>;
    using Connection = HttpOProxyConnection;

    // The steps of a connection of its own (see `SocketOProxy`).
    Error<SocketError> start_towards_proxy(Connection* conn, const ConnectParameters& parameters);
    Error<SocketError> begin_handshake(Connection* conn, const ConnectParameters& parameters);

    void handle_reply_chunk(Connection* conn, Uint8View chunk);
    void handle_close(Connection* conn, Error<SocketError> error);

    static void on_connected(void* arg);
    static void on_read(void* arg, Uint8View data);
    static void on_close(void* arg, Error<SocketError> error);

    std::optional<TlsSessionCache> session_cache_;
};

HC_ENUM_NAMES(HttpOProxy::ConnectionState, CS_IDLE, CS_CONNECTING_SOCKET, CS_CONNECTING_HTTP, CS_CONNECTED, CS_CLOSING)

extern template class SocketOProxy<HttpOProxy, HttpOProxyConnection>;

}  // namespace hc::dns
