// What the tests' TCP servers share: a loop thread with its socket manager and a
// listener on 127.0.0.1, started and stopped in one order, and a TLS server context
// for a test certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "net_test_support.h"
#include "tls_test_peers.h"

struct evconnlistener;

namespace hc::test {

struct LoopListener {
    // Everything below lives on the loop thread.
    std::unique_ptr<LoopThread> loop;
    SocketManager* manager = nullptr;
    evconnlistener* listener = nullptr;
    std::function<void(int fd)> on_accept;

    // Starts the thread, the manager and the listener on 127.0.0.1:port (0: a free
    // port of the test registry); on_accept runs on the loop for each accepted socket.
    // The port listened on, or 0 when it cannot be bound or the loop already runs.
    uint16_t start_listening(uint16_t port, std::function<void(int fd)> accept);
    // Closes the listener, runs close_all on the loop, lets the retired sockets go
    // before their manager and joins the thread; start_listening may follow.
    void stop_listening(const std::function<void()>& close_all);
    // A socket of this loop and manager for an accepted fd (on the loop); null, with
    // the socket gone, when the fd cannot be taken.
    TcpSocket* adopt_socket(int fd, SocketHandler handler, std::string tag);
    // An accepted fd as a new connection of type Conn (its `owner`, its `socket` handled
    // by Conn::on_socket_event) kept in `connections` by its address; null, with the fd
    // gone, when it cannot be taken.
    template <class Conn, class Owner, class Connections>
    Conn* adopt_connection(int fd, Owner* owner, Connections& connections, std::string tag) {
        auto c = std::make_unique<Conn>();
        c->owner = owner;
        c->socket = adopt_socket(fd, {&Conn::on_socket_event, c.get()}, std::move(tag));
        if (c->socket == nullptr) {
            return nullptr;
        }
        Conn* raw = c.get();
        connections.emplace(raw, std::move(c));
        return raw;
    }
    // The server side of TLS on the connection's socket; a handshake that cannot start
    // closes the connection.
    template <class Conn>
    static void accept_tls_or_close(Conn* c, SSL_CTX* ctx) {
        if (tcp_socket_accept_tls(c->socket, SSL_new(ctx)).code != 0) {
            c->close();
        }
    }
};

using AlpnSelect = int (*)(SSL* ssl, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len,
                           void* arg);

// A server context with the leaf's certificate and key and that ALPN choice.
bssl::UniquePtr<SSL_CTX> make_server_ctx(const TestCert& leaf, AlpnSelect select_alpn, void* arg);

}  // namespace hc::test
