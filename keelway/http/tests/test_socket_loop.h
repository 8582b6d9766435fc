// A small libevent socket loop for driving the session engines against real
// peers over loopback TCP in tests: connections hand received bytes to a
// callable and take bytes to send; and a file served by python's HTTP server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include "test_support.h"

namespace hc::http::test {

// One TCP connection on a bufferevent that it owns. The callbacks hold this object's address, so
// it is neither copied nor moved, and it must be destroyed before its event_base. connected and
// closed only record what happened; the socket itself is released by the destructor.
class TestConnection {
public:
    using DataHandler = std::function<void(const uint8_t* data, size_t length)>;

    // With fd -1 there is no socket yet and connect() has libevent create one, so the option is
    // set only on a socket handed in. TCP_NODELAY sends small frames without waiting for earlier
    // ones to be acknowledged.
    TestConnection(event_base* base, evutil_socket_t fd) {
        bev_ = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(bev_, &read_cb, nullptr, &event_cb, this);
        bufferevent_enable(bev_, EV_READ | EV_WRITE);
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
    }
    ~TestConnection() { bufferevent_free(bev_); }
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    // True means only that the attempt has started. Its outcome comes through event_cb() while the
    // loop runs: connected, or closed on failure.
    bool connect(uint16_t port) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bufferevent_socket_connect(bev_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
    }
    // Writes at once what the socket takes; the bufferevent sends the rest later.
    void write(const uint8_t* data, size_t length) {
        evbuffer* out = bufferevent_get_output(bev_);
        // Before the connection is up, or with bytes still queued, everything joins the buffer,
        // which keeps the order. If the socket takes 4 of 10 bytes, the last 6 are buffered; a
        // failed send counts as 0 and buffers all 10.
        if (connected && evbuffer_get_length(out) == 0) {
            ssize_t n = ::send(bufferevent_getfd(bev_), data, length, MSG_NOSIGNAL);
            size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
            data += sent;
            length -= sent;
        }
        if (length > 0) {
            evbuffer_add(out, data, length);
        }
    }
    // Reading stops while off, so the peer's sending is held back by TCP.
    void set_reading(bool on) { on ? bufferevent_enable(bev_, EV_READ) : bufferevent_disable(bev_, EV_READ); }
    // Counts what the bufferevent still holds, not what the kernel has taken.
    size_t pending_output() const { return evbuffer_get_length(bufferevent_get_output(bev_)); }

    DataHandler on_data;
    std::function<void()> on_connected;
    bool connected = false;
    bool closed = false;

private:
    static void read_cb(bufferevent* bev, void* arg) {
        auto* self = static_cast<TestConnection*>(arg);
        evbuffer* in = bufferevent_get_input(bev);
        // Hands over one contiguous stretch at a time, so evbuffer_pullup() has nothing to copy.
        // The bytes are drained after on_data returns: the pointer is valid only during the call,
        // and the callback must not destroy the connection. Without on_data the input is
        // discarded.
        while (evbuffer_get_length(in) > 0) {
            size_t n = evbuffer_get_contiguous_space(in);
            const uint8_t* p = evbuffer_pullup(in, static_cast<ssize_t>(n));
            if (self->on_data) {
                self->on_data(p, n);
            }
            evbuffer_drain(in, n);
        }
    }
    static void event_cb(bufferevent* /*bev*/, short what, void* arg) {
        auto* self = static_cast<TestConnection*>(arg);
        if ((what & BEV_EVENT_CONNECTED) != 0) {
            self->connected = true;
            if (self->on_connected) {
                self->on_connected();
            }
        }
        if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0) {
            self->closed = true;
        }
    }

    bufferevent* bev_ = nullptr;
};

// An event loop without a thread of its own: callbacks run only while the test is inside
// run_until(). The connections it hands out use its event_base and must be destroyed before it.
class TestLoop {
public:
    TestLoop() : base_(event_base_new()) {}
    ~TestLoop() {
        if (listener_ != nullptr) {
            evconnlistener_free(listener_);
        }
        event_base_free(base_);
    }
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;

    event_base* base() const { return base_; }

    std::unique_ptr<TestConnection> connect(uint16_t port) {
        auto conn = std::make_unique<TestConnection>(base_, -1);
        // The connection comes back still connecting; bytes written to it before it is up wait in
        // its buffer.
        if (!conn->connect(port)) {
            return nullptr;
        }
        return conn;
    }

    // Accepts on 127.0.0.1:port; each new connection goes to `on_accept`.
    bool listen(uint16_t port, std::function<void(std::unique_ptr<TestConnection>)> on_accept) {
        on_accept_ = std::move(on_accept);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener_ = evconnlistener_new_bind(base_, &accept_cb, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 64,
                                            reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        return listener_ != nullptr;
    }

    // Runs the loop until `done` holds (checked every millisecond) or the timeout
    // passes; returns the last answer.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // A condition that already holds returns without a pass of the loop.
        if (done()) {
            return true;
        }
        struct Watch {
            event_base* base;
            const std::function<bool()>* done;
            std::chrono::steady_clock::time_point deadline;
            bool result = false;
        } watch{base_, &done, std::chrono::steady_clock::now() + timeout};
        // The persistent timer keeps event_base_loop() from ending for lack of events. The
        // deadline is checked only here, so a long callback can delay the timeout. The timer
        // points at watch on this stack frame and is freed before the return.
        event* tick = event_new(
            base_, -1, EV_PERSIST,
            [](evutil_socket_t, short, void* arg) {
                auto* w = static_cast<Watch*>(arg);
                w->result = (*w->done)();
                if (w->result || std::chrono::steady_clock::now() > w->deadline) {
                    event_base_loopbreak(w->base);
                }
            },
            &watch);
        timeval period{0, 1000};
        event_add(tick, &period);
        event_base_loop(base_, 0);
        event_free(tick);
        return watch.result || done();
    }

private:
    static void accept_cb(evconnlistener* /*l*/, evutil_socket_t fd, sockaddr* /*addr*/, int /*len*/, void* arg) {
        auto* self = static_cast<TestLoop*>(arg);
        auto conn = std::make_unique<TestConnection>(self->base_, fd);
        // An accepted socket gets no BEV_EVENT_CONNECTED, so the flag is set here to let write()
        // send directly; on_connected is not called for it.
        conn->connected = true;
        self->on_accept_(std::move(conn));
    }

    event_base* base_;
    evconnlistener* listener_ = nullptr;
    std::function<void(std::unique_ptr<TestConnection>)> on_accept_;
};

// python3's http.server on a free loopback port with one file, /file.txt: `content`.
struct PythonFileServer {
    // dir, content and port have their values before this body runs, through their member
    // initialisers. server is declared last and so is destroyed before the directory it serves.
    explicit PythonFileServer(const std::string& dir_prefix) : dir(dir_prefix) {
        testsupport::write_file(dir / "file.txt", content, 0644);
        server = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                     dir.path().string(), std::to_string(port)});
    }
    bool ready() const { return testsupport::wait_for_port(port); }

    testsupport::TempDir dir;
    const std::string content = std::string(100000, 'q');
    const uint16_t port = testsupport::free_port();
    std::unique_ptr<testsupport::Child> server;
};

}  // namespace hc::http::test
