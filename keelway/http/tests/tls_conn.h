// One client TLS socket of the tunnel library for driving the session engines against
// TLS peers in tests: received bytes go to `on_data` on the loop thread, and output
// made before the handshake completed waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>

#include "keelway/common/tls_helpers.h"
#include "keelway/net/tcp_socket.h"

namespace hc::http {

// One TLS socket on the loop thread; received bytes go to `on_data` there.
struct TlsConn {
    TcpSocket* socket = nullptr;
    std::function<void(const uint8_t*, size_t)> on_data;
    std::string pending;  // output made before the handshake completed
    std::atomic<bool> connected{false};
    std::atomic<bool> closed{false};

    static void handler(void* arg, int what, void* /*data*/) {
        auto* self = static_cast<TlsConn*>(arg);
        if (what == TCP_SOCKET_EVENT_CONNECTED) {
            self->connected = true;
            self->write(reinterpret_cast<const uint8_t*>(self->pending.data()), self->pending.size());
            self->pending.clear();
            tcp_socket_set_read_enabled(self->socket, true);
        } else if (what == TCP_SOCKET_EVENT_READABLE) {
            for (;;) {
                TcpSocketPeekResult r = tcp_socket_peek(self->socket);
                if (r.status == TCP_SOCKET_PEEK_DATA) {
                    if (self->on_data) {
                        self->on_data(r.data, r.size);
                    }
                    tcp_socket_drain(self->socket, r.size);
                    continue;
                }
                if (r.status == TCP_SOCKET_PEEK_EOF) {
                    self->closed = true;
                }
                break;
            }
        } else if (what == TCP_SOCKET_EVENT_ERROR) {
            self->closed = true;
        }
    }
    void write(const uint8_t* data, size_t length) {
        if (!connected) {
            pending.append(reinterpret_cast<const char*>(data), length);
        } else if (length > 0) {
            (void)tcp_socket_write(socket, data, length);
        }
    }
};

inline SSL* client_ssl(std::span<const uint8_t> alpn) {
    tls::SslParameters p;
    p.profile = tls::BORINGSSL_DEFAULT;
    p.alpn = alpn;
    p.server_name = "localhost";
    auto result = tls::create_ssl(p);
    auto* ssl = std::get_if<tls::SslPtr>(&result);
    return ssl != nullptr ? ssl->release() : nullptr;
}

}  // namespace hc::http
