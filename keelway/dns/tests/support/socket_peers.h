// Helpers for socket tests: a recorder of socket callbacks and small loopback peers on
// the kernel's own TCP and UDP (listening, accepting, sending and closing on command).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "keelway/dns/net/socket.h"
#include "tests/support/test_support.h"

namespace hc::dns::test {

// Records what a socket reports; safe to read from the test thread.
class Recorder {
public:
    // A copy of the error's fields, taken in on_close, so a test can read them after the error
    // itself is gone. Without an error, code keeps its default SE_SOCKET_ERROR, so look at
    // has_error first.
    struct Close {
        bool has_error = false;
        SocketError code = SE_SOCKET_ERROR;
        std::string message;
        bool has_cause = false;
        std::string text;
    };

    // The socket gets a plain pointer to this recorder, so the recorder must stay at its address
    // and outlive the last callback. With reading false the on_read slot is null.
    Socket::Callbacks callbacks(bool reading = true) {
        return {&Recorder::on_connected, reading ? &Recorder::on_read : nullptr, &Recorder::on_close, this};
    }

    int connected() const {
        std::scoped_lock lock(mutex_);
        return connected_;
    }
    std::string data() const {
        std::scoped_lock lock(mutex_);
        return data_;
    }
    size_t reads() const {
        std::scoped_lock lock(mutex_);
        return reads_.size();
    }
    std::vector<size_t> read_sizes() const {
        std::scoped_lock lock(mutex_);
        return reads_;
    }
    // Returns a copy of the list, so a test can also check that a close was reported exactly once.
    std::vector<Close> closes() const {
        std::scoped_lock lock(mutex_);
        return closes_;
    }
    // The predicate holds the lock only while it copies the list, which leaves the loop thread
    // free to record between two checks.
    bool wait_closed(Millis timeout = std::chrono::seconds(10)) const {
        return testsupport::wait_until([&] { return !closes().empty(); }, timeout, Millis(1));
    }
    bool wait_connected(Millis timeout = std::chrono::seconds(10)) const {
        // A close ends the wait too, so a refused connect returns true at once instead of using up
        // the timeout. Check connected() to tell the two apart.
        return testsupport::wait_until([&] { return connected() > 0 || !closes().empty(); }, timeout, Millis(1));
    }
    bool wait_data(size_t size, Millis timeout = std::chrono::seconds(10)) const {
        // Counts the bytes of all reads together, and more than size may have arrived by the time
        // it returns.
        return testsupport::wait_until([&] { return data().size() >= size; }, timeout, Millis(1));
    }

    // Called on the loop thread after each report (e.g. to destroy the socket there).
    std::function<void()> after_close;
    // Both hooks are read on the loop thread without the lock, so set them before the socket can
    // report anything.
    std::function<void()> after_connect;

private:
    static void on_connected(void* arg) {
        auto* self = static_cast<Recorder*>(arg);
        {
            // The lock ends with this block, before the hook runs: a hook that calls connected()
            // or data() would otherwise deadlock on the non-recursive mutex.
            std::scoped_lock lock(self->mutex_);
            ++self->connected_;
        }
        if (self->after_connect) {
            self->after_connect();
        }
    }
    static void on_read(void* arg, Uint8View data) {
        auto* self = static_cast<Recorder*>(arg);
        std::scoped_lock lock(self->mutex_);
        // The bytes run together here and only reads_ keeps the boundaries: reads of 3 and 5 bytes
        // give 8 bytes of data and the sizes {3, 5}.
        self->data_.append(data.begin(), data.end());
        self->reads_.push_back(data.size());
    }
    static void on_close(void* arg, Error<SocketError> error) {
        auto* self = static_cast<Recorder*>(arg);
        {
            std::scoped_lock lock(self->mutex_);
            Close c;
            // A null error is a close without a failure and is still recorded, with has_error
            // false.
            if (error != nullptr) {
                c.has_error = true;
                c.code = error->code();
                c.message = error->message();
                c.has_cause = error->cause() != nullptr;
                c.text = error->str();
            }
            self->closes_.push_back(c);
        }
        // The close is already recorded here, so wait_closed() may return on the test thread
        // before this hook has finished.
        if (self->after_close) {
            self->after_close();
        }
    }

    mutable std::mutex mutex_;
    int connected_ = 0;
    std::string data_;
    std::vector<size_t> reads_;
    std::vector<Close> closes_;
};

// A blocking loopback socket of the kernel, driven by the test thread.
class Fd {
public:
    // Takes ownership of the descriptor; -1 stands for none.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // The old descriptor moves into the source and is closed when that is destroyed; for a
        // temporary this is the end of the assignment statement.
        std::swap(fd_, o.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    // Closes the connection on command. Since fd_ becomes -1, a second call or the destructor does
    // not close a number the system may have given out again.
    void reset() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    int get() const { return fd_; }
    void send_text(const std::string& s) const {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would
        // end the test process. A partial send counts as a failure too.
        if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != ssize_t(s.size())) {
            throw std::runtime_error("send failed");
        }
    }
    // Reads whatever arrives within the timeout (up to `max` bytes); "" on timeout or end.
    std::string recv_some(Millis timeout = std::chrono::seconds(5), size_t max = 65536) const {
        pollfd p{fd_, POLLIN, 0};
        // Anything but 1 is a timeout (0) or a poll error (-1). A peer's end also makes the
        // descriptor readable, and recv then returns 0.
        if (poll(&p, 1, int(timeout.count())) != 1) {
            return {};
        }
        std::string buf(max, '\0');
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
    // Reads exactly n bytes (or fewer when the peer ends or the timeout passes).
    std::string recv_exact(size_t n, Millis timeout = std::chrono::seconds(5)) const {
        std::string out;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            // Asks only for what is still lacking, so later bytes stay in the kernel for the next
            // call: with n = 10 and 4 bytes read, at most 6 more are taken. The short wait lets
            // the loop look at the deadline again.
            std::string part = recv_some(Millis(50), n - out.size());
            out += part;
        }
        return out;
    }

private:
    int fd_;
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP listener on 127.0.0.1 (a port the system picks).
class TcpListener {
public:
    TcpListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback(0);
        // Once listen succeeds the kernel completes connections by itself, so a client can connect
        // before accept_one() is called. If this throws, fd_ is already built and closes the
        // descriptor.
        if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_.get(), 16) != 0) {
            throw std::runtime_error("listen failed");
        }
        socklen_t len = sizeof a;
        // Binding to port 0 let the kernel choose, so the real port has to be read back.
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    uint16_t port() const { return port_; }
    SocketAddress address() const { return SocketAddress{"127.0.0.1", port_}; }
    Fd accept_one(Millis timeout = std::chrono::seconds(10)) const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) != 1) {
            return Fd{};
        }
        // A failed accept gives -1 and so the same empty Fd as a timeout; callers can test get()
        // for both.
        return Fd{accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    }

private:
    Fd fd_;
    uint16_t port_ = 0;
};

// A UDP socket bound on 127.0.0.1 (a port the system picks).
class UdpPeer {
public:
    UdpPeer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback(0);
        // From here on the kernel queues datagrams, so a client may send before receive() is
        // called.
        if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("bind failed");
        }
        socklen_t len = sizeof a;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    uint16_t port() const { return port_; }
    SocketAddress address() const { return SocketAddress{"127.0.0.1", port_}; }
    // Receives one datagram; remembers its sender for send_back.
    std::optional<std::string> receive(Millis timeout = std::chrono::seconds(5)) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) != 1) {
            return std::nullopt;
        }
        // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut.
        std::string buf(65536, '\0');
        socklen_t len = sizeof last_;
        // Each datagram overwrites last_, so send_back() answers the latest sender only.
        ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&last_), &len);
        // An empty datagram gives an empty string, unlike the nullopt of a timeout.
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
    // Needs an earlier receive() that got a datagram, as last_ is all zero until then.
    void send_back(const std::string& s) const {
        sendto(fd_.get(), s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&last_), sizeof last_);
    }

private:
    Fd fd_;
    uint16_t port_ = 0;
    sockaddr_in last_{};
};

}  // namespace hc::dns::test
