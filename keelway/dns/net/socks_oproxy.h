// The client of a SOCKS proxy: SOCKS4 CONNECT, and SOCKS5 with user name and password
// authentication, CONNECT and UDP ASSOCIATE. Every TCP connection has its own
// connection to the proxy server. Every UDP connection has its own UDP association: a
// control connection that carries the UDP ASSOCIATE request, and a UDP socket towards
// the relay the proxy named. (A server ties an association to the first UDP source
// address it sees, so associations cannot be shared between sockets.)
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keelway/dns/net/outbound_proxy.h"

namespace hc::dns {

// The payload of a datagram received from a SOCKS5 relay: the bytes after its header
// (10, 22 or 7 + name length bytes by address type); nothing when the datagram is
// shorter than its header or of another address type.
std::optional<Uint8View> socks5_udp_payload(Uint8View datagram);

struct SocksOProxyConnection;

class SocksOProxy : public SocketOProxy<SocksOProxy, SocksOProxyConnection> {
public:
    enum ConnectionState {
        CS_IDLE,
        CS_CONNECTING_SOCKET,
        CS_SOCKS_GREETING,
        CS_S5_AUTHENTICATING,
        CS_S5_REQUESTING,
        CS_CONNECTED,
        CS_CLOSING,
    };

    SocksOProxy(const OutboundProxySettings* settings, Parameters parameters);
    ~SocksOProxy() override;

    uint32_t protocol_mask() const override;
    Error<SocketError> send(uint32_t conn_id, Uint8View data) override;

protected:
    void close_all() override;
    void close_connection_impl(uint32_t conn_id) override;

private:
    friend class SocketOProxy<SocksOProxy, SocksOProxyConnection>;
    using Connection = SocksOProxyConnection;

    // The steps of a connection of its own (see `SocketOProxy`).
    Error<SocketError> start_towards_proxy(Connection* conn, const ConnectParameters& parameters);
    Error<SocketError> begin_handshake(Connection* conn, const ConnectParameters& parameters);

    bool is_udp(const Connection* conn) const;
    // The control connection tells the UDP connection's owner how reaching the proxy went.
    void callbacks_changed(Connection* conn);

    Error<SocketError> connect_step(Connection* conn);
    Error<SocketError> start_socket(Connection* conn, utils::TransportProtocol proto, const SocketAddress& target);

    Error<SocketError> send_parts(Connection* conn, const std::vector<Uint8Vector>& parts);
    Error<SocketError> send_socks4_request(Connection* conn);
    Error<SocketError> send_socks5_auth_method_request(Connection* conn);
    Error<SocketError> send_socks5_user_pass_auth_request(Connection* conn);
    Error<SocketError> send_socks5_connect_request(Connection* conn);

    void on_socks4_reply(Connection* conn, Uint8View data);
    void on_socks5_auth_method_response(Connection* conn, Uint8View data);
    void on_socks5_user_pass_auth_response(Connection* conn, Uint8View data);
    void on_socks5_connect_response(Connection* conn, Uint8View data);
    void on_udp_association_established(Connection* control, SocketAddress relay);
    void refuse(Connection* conn);
    // Adds a chunk to a reply of `size` bytes that begins with `version`: true once all of it
    // is there, false while it is short; a longer reply or another version refuses the
    // connection (and is false). Its lines are logged as those of `caller`.
    bool take_fixed_reply(Connection* conn, Uint8View data, size_t size, uint8_t version, std::string_view caller);

    void handle_connection_close(Connection* conn, Error<SocketError> error);
    void terminate_udp_association(Connection* control, Error<SocketError> error);
    // Closes the control connection of a UDP connection that goes away.
    void release_association(Connection* conn);

    static void on_connected(void* arg);
    static void on_read(void* arg, Uint8View data);
    static void on_close(void* arg, Error<SocketError> error);
};

HC_ENUM_NAMES(SocksOProxy::ConnectionState, CS_IDLE, CS_CONNECTING_SOCKET, CS_SOCKS_GREETING, CS_S5_AUTHENTICATING,
              CS_S5_REQUESTING, CS_CONNECTED, CS_CLOSING)

extern template class SocketOProxy<SocksOProxy, SocksOProxyConnection>;

}  // namespace hc::dns
