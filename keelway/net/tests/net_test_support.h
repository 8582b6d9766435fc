// A VPN event loop running on its own thread, and a journal of socket events, for
// the device-side tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keelway/common/vpn_event_loop.h"

namespace hc::test {

class LoopThread {
public:
    LoopThread() : loop_(vpn_event_loop_create()), thread_([this] { vpn_event_loop_run(loop_); }) {
        // The loop accepts work from the first dispatch on.
        run([] {});
    }
    ~LoopThread() {
        vpn_event_loop_stop(loop_);
        thread_.join();
        vpn_event_loop_destroy(loop_);
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    VpnEventLoop* get() const { return loop_; }

    // Runs fn on the loop thread and waits for it.
    void run(std::function<void()> fn) {
        vpn_event_loop_dispatch_sync(
            loop_, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &fn);
    }

    template <typename T>
    T get(std::function<T()> fn) {
        T out{};
        run([&] { out = fn(); });
        return out;
    }

private:
    VpnEventLoop* loop_;
    std::thread thread_;
};

// Events in arrival order with their time; safe to fill from the loop thread and read from the test.
template <typename Event>
class Journal {
public:
    using Clock = std::chrono::steady_clock;

    void add(Event e) {
        std::scoped_lock lock(mutex_);
        events_.emplace_back(Clock::now(), std::move(e));
        cv_.notify_all();
    }
    std::vector<Event> events() const {
        std::scoped_lock lock(mutex_);
        std::vector<Event> out;
        for (const auto& [t, e] : events_) {
            out.push_back(e);
        }
        return out;
    }
    std::vector<std::pair<Clock::time_point, Event>> timed() const {
        std::scoped_lock lock(mutex_);
        return events_;
    }
    // Waits until pred holds for the events so far.
    bool wait(const std::function<bool(const std::vector<Event>&)>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            std::vector<Event> out;
            for (const auto& [t, e] : events_) {
                out.push_back(e);
            }
            return pred(out);
        });
    }
    bool wait_count(const Event& e, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait([&](const std::vector<Event>& v) { return size_t(std::count(v.begin(), v.end(), e)) >= n; },
                    timeout);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<Clock::time_point, Event>> events_;
};

}  // namespace hc::test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "keelway/common/socket_address.h"

namespace hc::test {

// A TCP listener on `addr` (any family, the address reused); -1 when it cannot bind or listen.
inline int listen_on(const SocketAddress& addr, int backlog) {
    int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, addr.c_sockaddr(), addr.c_socklen()) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking TCP listener on 127.0.0.1 with a port of the system's choice.
class RawListener {
public:
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd_, 16);
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    uint16_t port() const { return port_; }
    // The next connection, or -1 after the timeout.
    int accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) != 1) {
            return -1;
        }
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Reads until end of stream or error; the error number (0 for a clean end) goes to *error.
inline std::string read_to_end(int fd, int* error = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, size_t(n));
            continue;
        }
        if (error != nullptr) {
            *error = n == 0 ? 0 : errno;
        }
        return out;
    }
}

}  // namespace hc::test
