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
};

using AlpnSelect = int (*)(SSL* ssl, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len,
                           void* arg);

// A server context with the leaf's certificate and key and that ALPN choice.
bssl::UniquePtr<SSL_CTX> make_server_ctx(const TestCert& leaf, AlpnSelect select_alpn, void* arg);

}  // namespace hc::test
