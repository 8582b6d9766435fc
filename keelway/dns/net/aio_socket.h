// A socket with one asynchronous operation at a time (connect, or receive) whose end
// is reported once through a completion handler; coroutines await the same operations.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "keelway/common/logger.h"
#include "keelway/dns/net/socket.h"

namespace hc::dns {

class AioSocket {
public:
    using Handler = std::function<void(Error<SocketError>)>;

    // Called once per received chunk: true goes on reading, false ends the receive.
    struct OnReadCallback {
        bool (*func)(void* arg, Uint8View data) = nullptr;
        void* arg = nullptr;
    };

    struct ConnectParameters {
        EventLoop* loop;
        const AddressVariant& peer;  // the caller keeps it alive during the call
        std::optional<Micros> timeout;
    };

    // After a connect the idle connection is limited only by this (7 days), until a
    // receive gives its own timeout.
    static constexpr Micros kIdleTimeout{604800000000};

    template <typename T>
    class Awaitable;

    explicit AioSocket(SocketPtr socket);
    AioSocket(const AioSocket&) = delete;
    AioSocket& operator=(const AioSocket&) = delete;
    // Destroys the socket, then completes a pending operation (with the stored error or none).
    ~AioSocket();

    void connect(ConnectParameters params, Handler handler);
    // Not an operation: allowed at any time, also while a receive is pending.
    Error<SocketError> send(Uint8View data);
    void receive(OnReadCallback on_read, std::optional<Micros> timeout, Handler handler);

    Socket* get_underlying() const { return socket_.get(); }
    // True once the socket reported its end (an error or end of stream), also while no
    // operation was pending: such a socket carries nothing any more.
    bool closed() const { return closed_; }
    uint64_t id() const { return id_; }

    // Awaitable forms: resumption yields the operation's error (empty on success).
    template <typename T = Error<SocketError>>
    Awaitable<T> connect(ConnectParameters params) {
        return Awaitable<T>{this, params};
    }
    template <typename T = Error<SocketError>>
    Awaitable<T> receive(OnReadCallback on_read, std::optional<Micros> timeout) {
        return Awaitable<T>{this, on_read, timeout};
    }

private:
    void complete();
    Socket::Callbacks callbacks(bool reading);

    static void on_connected(void* arg);
    static void on_read(void* arg, Uint8View data);
    static void on_close(void* arg, Error<SocketError> error);

    Logger log_{"AioSocket"};
    const uint64_t id_;
    SocketPtr socket_;
    OnReadCallback read_callback_;
    Error<SocketError> stored_error_;
    Handler handler_;
    bool closed_ = false;
};

// The operation starts in await_suspend; when it ends before await_suspend returns (an
// immediate failure), the coroutine goes on without suspending instead of being resumed
// from inside await_suspend.
template <typename T>
class AioSocket::Awaitable {
public:
    Awaitable(AioSocket* socket, ConnectParameters params) : socket_(socket), connect_(params) {}
    Awaitable(AioSocket* socket, OnReadCallback on_read, std::optional<Micros> timeout)
        : socket_(socket), on_read_(on_read), timeout_(timeout) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        handle_ = h;
        Handler handler = [this](Error<SocketError> error) {
            result_ = std::move(error);
            done_ = true;
            if (suspended_) {
                handle_.resume();
            }
        };
        if (connect_.has_value()) {
            socket_->connect(*connect_, std::move(handler));
        } else {
            socket_->receive(on_read_, timeout_, std::move(handler));
        }
        if (done_) {
            return false;
        }
        suspended_ = true;
        return true;
    }
    T await_resume() { return std::move(result_); }

private:
    AioSocket* socket_;
    std::optional<ConnectParameters> connect_;
    OnReadCallback on_read_;
    std::optional<Micros> timeout_;
    std::coroutine_handle<> handle_;
    T result_{};
    bool done_ = false;
    bool suspended_ = false;
};

}  // namespace hc::dns
