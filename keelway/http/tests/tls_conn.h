// One client TLS socket of the tunnel library for driving the session engines against
// TLS peers in tests: received bytes go to `on_data` on the loop thread, and output
// made before the handshake completed waits for it; and the fixture the TLS peer tests
// build on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>

#include "keelway/common/socket_address.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "net_test_support.h"
#include "test_support.h"
#include "tls_test_peers.h"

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

// A test with one client TLS connection to a peer on loopback: a certificate for
// "localhost" (cert.pem and key.pem in the test's directory), the loop thread, the socket
// manager and the socket.
class TlsClientTest : public ::testing::Test {
protected:
    TlsClientTest(const char* dir_prefix, const char* tag) : dir_(dir_prefix), tag_(tag) {}

    void SetUp() override {
        manager_ = socket_manager_create();
        auto cert = test::make_cert("localhost", nullptr, "localhost");
        test::write_pem(cert, dir_.path());
    }
    void TearDown() override {
        loop_.run([this] {
            conn_.on_data = nullptr;
            close_sessions();
            if (conn_.socket != nullptr) {
                tcp_socket_destroy(conn_.socket);
            }
            socket_manager_destroy(manager_);
        });
    }
    // Closes what the test runs over the connection; on the loop thread, before the socket goes.
    virtual void close_sessions() {}

    // Connects to the peer on 127.0.0.1 offering `alpn`; returns once connected.
    void connect(uint16_t port, std::span<const uint8_t> alpn) {
        loop_.run([&] {
            TcpSocketParameters p;
            p.ev_loop = loop_.get();
            p.handler = {TlsConn::handler, &conn_};
            p.socket_manager = manager_;
            p.tag = tag_;
            conn_.socket = tcp_socket_create(p);
            SocketAddress peer("127.0.0.1", port);
            ASSERT_EQ(tcp_socket_connect(conn_.socket, {&peer, client_ssl(alpn), false, false}).code, 0);
        });
        ASSERT_TRUE(testsupport::wait_until([&] { return conn_.connected.load() || conn_.closed.load(); }));
        ASSERT_TRUE(conn_.connected.load());
    }

public:  // reached from the engines' plain-function callbacks
    testsupport::TempDir dir_;
    test::LoopThread loop_;
    SocketManager* manager_ = nullptr;
    TlsConn conn_;

private:
    const char* tag_;
};

}  // namespace hc::http
