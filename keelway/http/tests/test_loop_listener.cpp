/*
 * Runs a TCP listener on a loop thread and takes it down in a fixed order. start_listening()
 * creates the thread, the manager and the listener; each accepted fd goes to on_accept, from where
 * adopt_socket() can wrap it for this loop and manager. stop_listening() ends the listener, the
 * connections, the manager and the thread, in that order, and does nothing when no loop exists.
 */
#include "test_loop_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include <event2/listener.h>

#include "keelway/common/vpn_event_loop.h"
#include "test_support.h"

namespace hc::test {

uint16_t LoopListener::start_listening(uint16_t port, std::function<void(int fd)> accept) {
    if (loop != nullptr) {
        return 0;
    }
    uint16_t chosen = port != 0 ? port : testsupport::free_port();
    // Set before the loop starts, so that the first accepted socket finds it.
    on_accept = std::move(accept);
    loop = std::make_unique<LoopThread>();
    bool listening = false;
    loop->run([&] {
        manager = socket_manager_create();
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(chosen);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = evconnlistener_new_bind(
            vpn_event_loop_get_base(loop->get()),
            [](evconnlistener* /*l*/, evutil_socket_t fd, sockaddr* /*addr*/, int /*len*/, void* arg) {
                static_cast<LoopListener*>(arg)->on_accept(fd);
            },
            this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, 64,
            reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        listening = listener != nullptr;
    });
    if (!listening) {
        // After a failed bind this removes the manager and the thread; loop is null again, so
        // another start can follow.
        stop_listening([] {});
        return 0;
    }
    return chosen;
}

void LoopListener::stop_listening(const std::function<void()>& close_all) {
    if (loop == nullptr) {
        return;
    }
    loop->run([&] {
        if (listener != nullptr) {
            evconnlistener_free(listener);
            listener = nullptr;
        }
        close_all();
    });
    // The retired sockets go before their manager.
    loop->run([] {});
    loop->run([this] {
        socket_manager_destroy(manager);
        manager = nullptr;
    });
    loop.reset();
}

TcpSocket* LoopListener::adopt_socket(int fd, SocketHandler handler, std::string tag) {
    TcpSocketParameters p;
    p.ev_loop = loop->get();
    p.handler = handler;
    p.socket_manager = manager;
    p.tag = std::move(tag);
    TcpSocket* socket = tcp_socket_create(p);
    if (tcp_socket_acquire_fd(socket, fd).code != 0) {
        tcp_socket_destroy(socket);
        return nullptr;
    }
    return socket;
}

// The context takes its own references to the certificate and key, so leaf may go first; arg is
// stored as a bare pointer and must live as long as handshakes use it.
bssl::UniquePtr<SSL_CTX> make_server_ctx(const TestCert& leaf, AlpnSelect select_alpn, void* arg) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    SSL_CTX_use_certificate(ctx.get(), leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.get());
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, arg);
    return ctx;
}

}  // namespace hc::test
