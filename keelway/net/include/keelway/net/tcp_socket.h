// The tunnel library's TCP connection: a non-blocking socket in a libevent
// bufferevent, optionally with a TLS client handshake and then a TLS filter over
// BoringSSL memory BIOs; everything that happens goes to one handler.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "keelway/common/socket_address.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/vpn_error.h"

namespace hc {

struct VpnEventLoop;
struct SocketManager;
struct TcpSocket;

enum TcpSocketEvent : int {
    TCP_SOCKET_EVENT_CONNECTED = 0,
    TCP_SOCKET_EVENT_READABLE = 1,
    TCP_SOCKET_EVENT_SENT = 2,         // data: size_t*, bytes just removed from the output buffer
    TCP_SOCKET_EVENT_ERROR = 3,        // data: VpnError*
    TCP_SOCKET_EVENT_WRITE_FLUSH = 4,  // the output buffer drained
    TCP_SOCKET_EVENT_PROTECT = 5,      // data: SocketProtectEvent*
};
HC_ENUM_NAMES(TcpSocketEvent, TCP_SOCKET_EVENT_CONNECTED, TCP_SOCKET_EVENT_READABLE, TCP_SOCKET_EVENT_SENT,
              TCP_SOCKET_EVENT_ERROR, TCP_SOCKET_EVENT_WRITE_FLUSH, TCP_SOCKET_EVENT_PROTECT)

// The descriptor about to connect and its peer; a non-zero result refuses the socket.
struct SocketProtectEvent {
    int fd = -1;
    const sockaddr* peer = nullptr;
    int result = 0;
};

// The default output beyond which tcp_socket_available_to_write answers 0.
inline constexpr size_t TCP_SOCKET_MAX_PENDING_OUTPUT = 131072;

struct SocketHandler {
    void (*func)(void* arg, int what, void* data) = nullptr;
    void* arg = nullptr;
};

struct TcpSocketParameters {
    VpnEventLoop* ev_loop = nullptr;
    SocketHandler handler;
    std::chrono::milliseconds timeout{0};  // inactivity timeout; 0 none
    SocketManager* socket_manager = nullptr;
    size_t read_threshold = 0;  // read high-water mark; 0 none
    std::string tag;
    // Output beyond which tcp_socket_available_to_write answers 0.
    size_t max_pending_output = TCP_SOCKET_MAX_PENDING_OUTPUT;
};

struct TcpSocketConnectParameters {
    const SocketAddress* peer = nullptr;
    SSL* ssl = nullptr;  // owned by the socket once the connect has started
    bool anti_dpi = false;
    bool stop_at_first_response = false;
};

struct TcpSocketStats {
    uint32_t rtt_us = 0;
    double loss_ratio = 0;
};

enum TcpSocketPeekStatus : int {
    TCP_SOCKET_PEEK_NO_DATA = 0,
    TCP_SOCKET_PEEK_DATA = 1,
    TCP_SOCKET_PEEK_EOF = 2,
};

struct TcpSocketPeekResult {
    const uint8_t* data = nullptr;
    size_t size = 0;
    TcpSocketPeekStatus status = TCP_SOCKET_PEEK_NO_DATA;
};

TcpSocket* tcp_socket_create(const TcpSocketParameters& parameters);
VpnError tcp_socket_connect(TcpSocket* socket, const TcpSocketConnectParameters& parameters);
VpnError tcp_socket_acquire_fd(TcpSocket* socket, int fd);
// Server side of a TLS stream on an adopted descriptor (test servers): ssl is put in
// accept state and owned by the socket; CONNECTED follows the handshake.
VpnError tcp_socket_accept_tls(TcpSocket* socket, SSL* ssl);
VpnError tcp_socket_continue_handed_off(TcpSocket* socket, const TcpSocketParameters& parameters);
void tcp_socket_destroy(TcpSocket* socket);
void tcp_socket_set_read_enabled(TcpSocket* socket, bool enabled);
bool tcp_socket_is_read_enabled(const TcpSocket* socket);
// The most one read callback takes from the descriptor; 0 (the default) is 256 KiB. An
// owner whose readers take less than a pass brings asks for smaller passes, so that what
// they cannot take yet waits in the kernel instead of being copied aside.
void tcp_socket_set_read_pass_limit(TcpSocket* socket, size_t bytes);
VpnError tcp_socket_write(TcpSocket* socket, const uint8_t* data, size_t length);
// Sends what is queued from the running loop pass instead of after the next poll (a
// short answer the peer waits for); the write still happens from the loop.
void tcp_socket_flush(TcpSocket* socket);
size_t tcp_socket_available_to_write(const TcpSocket* socket);
TcpSocketPeekResult tcp_socket_peek(TcpSocket* socket);
// The peer ended its sending: nothing comes after the bytes the socket holds now.
bool tcp_socket_input_ended(const TcpSocket* socket);
bool tcp_socket_drain(TcpSocket* socket, size_t n);
void tcp_socket_set_rst(TcpSocket* socket, bool rst);
void tcp_socket_set_timeout(TcpSocket* socket, std::chrono::milliseconds timeout);
TcpFlowCtrlInfo tcp_socket_flow_control_info(const TcpSocket* socket);
TcpSocketStats tcp_socket_get_stats(const TcpSocket* socket);
SSL* tcp_socket_get_ssl(const TcpSocket* socket);
std::string_view tcp_socket_get_selected_alpn(const TcpSocket* socket);
// The negotiated key-exchange group as its IANA id; 0 before the handshake completed.
int tcp_socket_get_tls_group(const TcpSocket* socket);
int tcp_socket_get_fd(const TcpSocket* socket);
int tcp_socket_get_id(const TcpSocket* socket);
// Shuts the sending side once the pending output has left; reading goes on. Plain
// sockets only (a TLS stream would need its own close_notify first).
VpnError tcp_socket_shutdown_write(TcpSocket* socket);
int make_socket_dual_stack(int fd);

}  // namespace hc
