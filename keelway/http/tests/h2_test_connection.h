// What the tests' HTTP/2 servers share per client connection: the socket, the server
// session started once the stream is ready, the read loop and the socket's events.
// Derived answers the session's callbacks (on_request, on_body, on_stream_finished,
// on_stream_closed, output and, when it has one, on_data_sent) and flushes; its owner
// has close_later(Derived*), which destroys it from the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "keelway/http/http2_session.h"
#include "keelway/net/tcp_socket.h"

namespace hc::http::test {

template <class Derived, class Owner>
struct H2TestConnection {
    Owner* owner = nullptr;
    TcpSocket* socket = nullptr;
    std::unique_ptr<Http2Server> session;
    bool closing = false;

    void close() {
        if (!closing) {
            closing = true;
            owner->close_later(self());
        }
    }

    // Starts the session: its SETTINGS leave first.
    void start_session(const Http2Settings& settings) {
        auto made = Http2Server::make(settings, callbacks());
        if (!made.has_value()) {
            close();
            return;
        }
        session = std::move(made.value());
        if (socket != nullptr) {
            tcp_socket_set_read_enabled(socket, true);
        }
        self()->flush();
    }

    void read() {
        for (;;) {
            TcpSocketPeekResult r = tcp_socket_peek(socket);
            if (r.status == TCP_SOCKET_PEEK_EOF) {
                close();
            }
            if (r.status != TCP_SOCKET_PEEK_DATA) {
                break;
            }
            input(r.data, r.size);
            tcp_socket_drain(socket, r.size);
        }
        self()->flush();
    }

    // The client's bytes for the session.
    void input(const uint8_t* data, size_t length) {
        if (length > 0 && !closing && session != nullptr && session->input({data, length}).has_error()) {
            close();  // after the GOAWAY the engine queued
        }
    }

    static void on_socket_event(void* arg, int what, void* /*data*/) {
        auto* c = static_cast<Derived*>(arg);
        switch (what) {
            case TCP_SOCKET_EVENT_CONNECTED:
                c->begin();
                break;
            case TCP_SOCKET_EVENT_READABLE:
                c->read();
                break;
            case TCP_SOCKET_EVENT_ERROR:
                c->close();
                break;
            default:
                break;
        }
    }

private:
    Derived* self() { return static_cast<Derived*>(this); }

    Http2ServerCallbacks callbacks() {
        Http2ServerCallbacks cbs;
        cbs.arg = self();
        cbs.on_request = [](void* arg, uint32_t id, Request request) {
            static_cast<Derived*>(arg)->on_request(id, std::move(request));
        };
        cbs.on_body = [](void* arg, uint32_t id, const uint8_t* data, size_t length) {
            static_cast<Derived*>(arg)->on_body(id, data, length);
        };
        cbs.on_stream_finished = [](void* arg, uint32_t id) { static_cast<Derived*>(arg)->on_stream_finished(id); };
        cbs.on_stream_closed = [](void* arg, uint32_t id, uint32_t code) {
            static_cast<Derived*>(arg)->on_stream_closed(id, code);
        };
        cbs.on_output = [](void* arg, const uint8_t* data, size_t length) {
            static_cast<Derived*>(arg)->output(data, length);
        };
        if constexpr (requires(Derived & d) { d.on_data_sent(uint32_t{}, size_t{}); }) {
            cbs.on_data_sent = [](void* arg, uint32_t id, size_t length) {
                static_cast<Derived*>(arg)->on_data_sent(id, length);
            };
        }
        return cbs;
    }
};

}  // namespace hc::http::test
