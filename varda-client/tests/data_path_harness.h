// Helpers of the data-path tests: an event loop with a run's cancellation,
// a SOCKS5 listener that runs sessions in process, blocking socket helpers
// and small loopback peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "harness_basics.h"
#include "relay.h"
#include "router.h"
#include "routing.h"
#include "run_context.h"
#include "socks_server.h"
#include "test_support.h"

namespace vc::dptest {

using namespace std::chrono_literals;

using harness::makeProfile;

// A run's loop on a few threads.
class Loop : public harness::LoopBase {
public:
    explicit Loop(int threads = 2) : LoopBase(threads) {}
    template <typename T>
    T sync(asio::awaitable<T> a) {
        auto p = std::make_shared<std::promise<T>>();
        auto f = p->get_future();
        asio::co_spawn(io, std::move(a), [p](std::exception_ptr e, T v) {
            if (e)
                p->set_exception(e);
            else
                p->set_value(std::move(v));
        });
        return f.get();
    }
};

// A SOCKS5 listener on 127.0.0.1 whose connections run acceptSession.
class SessionServer {
public:
    SessionServer(Loop& loop, router& r, bool lan = false, std::string token = "", LookupFn lookup = defaultLookup,
                  Clock::duration handshakeTime = kSessionHandshakeTime)
        : loop_(loop), listener_(loop.io), handshakeTime_(handshakeTime) {
        port = listener_.port;
        asio::co_spawn(listener_.strand, acceptLoop(&r, lan, token, lookup), [](std::exception_ptr) {});
    }
    ~SessionServer() { listener_.close(); }
    uint16_t port = 0;

private:
    asio::awaitable<void> acceptLoop(router* r, bool lan, std::string token, LookupFn lookup) {
        for (;;) {
            std::error_code ec;
            auto s = co_await listener_.acceptor.async_accept(loop_.io, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(loop_.io, acceptSessionWith(*r, loop_.ctx, std::move(s), lan, token, lookup, handshakeTime_),
                           [](std::exception_ptr) {});
        }
    }
    Loop& loop_;
    harness::TestListener listener_;
    Clock::duration handshakeTime_;
};

// Blocking client socket helpers.
inline int connectTo(uint16_t port, const char* host = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
inline bool sendAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
// Reads exactly n bytes (fewer when the peer closes or the time runs out).
inline std::string recvN(int fd, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}
// Reads until the peer closes; returns what came and sets `closed`.
inline std::string recvAll(int fd, bool& closed, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    closed = false;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
        char buf[65536];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
            closed = true;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(got));
    }
}

// The SOCKS5 greeting (no authentication) and a CONNECT request for a name.
inline std::string connectRequestName(const std::string& host, uint16_t port) {
    std::string r("\x05\x01\x00\x03", 4);
    r.push_back(static_cast<char>(host.size()));
    r += host;
    r.push_back(static_cast<char>(port >> 8));
    r.push_back(static_cast<char>(port & 0xFF));
    return r;
}
inline std::string connectRequestV4(uint32_t hostOrder, uint16_t port) {
    std::string r("\x05\x01\x00\x01", 4);
    for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<char>((hostOrder >> s) & 0xFF));
    r.push_back(static_cast<char>(port >> 8));
    r.push_back(static_cast<char>(port & 0xFF));
    return r;
}

// A loopback TCP peer on its own thread. Each connection is handled by
// `handler` (fd) on a thread of its own, then closed; the destructor waits
// for every handler, so none outlives the peer (or what its handler uses).
class Peer {
public:
    explicit Peer(std::function<void(int)> handler) : handler_(std::move(handler)) {
        fd_ = testsupport::listen_loopback(1024, port);
        thread_ = std::thread([this] {
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                int r = ::poll(&p, 1, 50);
                if (stop_) return;
                if (r <= 0) continue;
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                accepted.fetch_add(1);
                std::lock_guard lock(mu_);
                conns_.emplace_back([this, c] {
                    handler_(c);
                    ::close(c);
                });
            }
        });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        std::lock_guard lock(mu_);
        for (auto& t : conns_) t.join();
    }
    uint16_t port = 0;
    std::atomic<int> accepted{0};

private:
    std::function<void(int)> handler_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::thread> conns_;
    std::thread thread_;
};

// Open descriptors of this process, not counting the idle pipes that the
// relay keeps pooled for the next burst (two descriptors each).
inline std::size_t openDescriptorsBesidesPooledPipes() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 2 * relayPipesPooled();
}

// Polls `pred` every 20 ms until it holds or the time is up.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    return testsupport::wait_until(pred, timeout, std::chrono::milliseconds(20));
}

// Echoes everything back until the client's end of stream.
inline void echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!sendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
}

// A microsocks engine on a free port; killed with the object.
class Microsocks {
public:
    Microsocks() : port(testsupport::free_port()) {
        child_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
        testsupport::wait_for_port(port);
    }
    void kill() { child_.reset(); }
    uint16_t port;

private:
    std::unique_ptr<testsupport::Child> child_;
};

// A dante server as a stand-in engine (no authentication) on a free port;
// killed with the object.
class Dante {
public:
    Dante() : port(testsupport::free_port()) {
        const std::string conf = "logoutput: /dev/null\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                 "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n" +
                                 (::geteuid() == 0 ? "user.unprivileged: nobody\n" : "") +
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
        testsupport::write_file(dir_ / "danted.conf", conf);
        child_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"danted", "-f", (dir_ / "danted.conf").string(), "-N", "1"});
        testsupport::wait_for_port(port);
    }
    void kill() { child_.reset(); }
    uint16_t port;

private:
    testsupport::TempDir dir_{"vc-dante"};
    std::unique_ptr<testsupport::Child> child_;
};

}  // namespace vc::dptest
