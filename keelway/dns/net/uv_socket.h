// What the plain sockets (TcpStream, UdpSocket) share around their libuv handles: the
// handle towards one peer and its timer, the owner's callbacks, the opening of the
// connection and the timeout. Errors are made by the callers' own texts, so that they
// keep naming the call that failed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/chrono.h>

#include "keelway/dns/common/uv.h"
#include "keelway/dns/net/socket.h"

namespace hc::dns {

// Whole milliseconds of a socket timeout: the remainder below 1 ms is dropped.
inline uint64_t socket_timeout_ms(Micros timeout) {
    return timeout.count() <= 0 ? 0 : static_cast<uint64_t>(timeout.count()) * 1000 / 1'000'000;
}

// `Derived` is the socket itself, on a libuv handle of type `Handle` (uv_tcp_s, uv_udp_s);
// it starts or stops reading in `update_reading()`, which runs whenever the callbacks change.
template <typename Derived, typename Handle>
class UvSocket : public Socket {
public:
    std::optional<int> get_fd() const override {
        uv_os_fd_t fd = -1;
        if (handle_ == nullptr || uv_fileno(reinterpret_cast<const uv_handle_t*>(handle_->raw()), &fd) != 0) {
            return std::nullopt;
        }
        return fd;
    }

    bool set_timeout(Micros timeout) override {
        HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", timeout);
        timeout_ = timeout;
        // No timer yet is no failure: the timeout is armed once the handle exists.
        if (timer_ == nullptr) {
            return true;
        }
        return uv_timer_start(timer_->raw(), &UvSocket::on_timeout, socket_timeout_ms(timeout), 0) == 0;
    }

    Error<SocketError> set_callbacks(Callbacks callbacks) override {
        HC_SOCK_LOG(LOG_LEVEL_TRACE, "...");
        callbacks_ = callbacks;
        self()->update_reading();
        return {};
    }

protected:
    // Callbacks that libuv completes later (connect and write requests, loop tasks) hold
    // the handle weakly: one that comes after the socket is gone does nothing.
    using Link = std::weak_ptr<Uv<Handle>>;
    // libuv's uv_tcp_init_ex and uv_udp_init_ex.
    using InitFn = int (*)(uv_loop_t* loop, Handle* handle, unsigned flags);

    // What connect names when libuv refuses to make the handle or the timer.
    struct OpenTexts {
        std::string_view handle_failure;
        std::string_view timer_failure;
    };

    UvSocket(std::string_view logger_name, SocketFactory::SocketParameters parameters, utils::TransportProtocol proto,
             PrepareFdCallback prepare_fd)
        : Socket(
              logger_name,
              [&] {
                  parameters.proto = proto;
                  return std::move(parameters);
              }(),
              prepare_fd) {}

    // The start of connect, before the peer is called: the peer must be an address and the
    // socket not connected yet; then the handle (made by `init` for the peer's family), its
    // timer and the owner's preparation of the descriptor. A failed attempt may be retried:
    // earlier handles are closed by their owners.
    Result<const SocketAddress*, SocketError> open(const ConnectParameters& params, InitFn init, OpenTexts texts) {
        const auto* peer = std::get_if<SocketAddress>(&params.peer);
        if (peer == nullptr) {
            return make_error(SE_INVALID_SOCKET_PARAMETERS, "Peer must be a socket address");
        }
        if (connected_) {
            return make_error(SE_ALREADY_CONNECTED);
        }
        loop_ = params.loop;
        uv_loop_t* loop = params.loop->handle();
        auto family = static_cast<unsigned>(peer->family());
        if (int rc = init_handle(handle_, [&](Handle* handle) { return init(loop, handle, family); }); rc != 0) {
            return make_error(SE_SOCKET_ERROR, std::string{texts.handle_failure}, HC_UV_ERROR(rc));
        }
        if (int rc = init_handle(timer_, [&](uv_timer_t* timer) { return uv_timer_init(loop, timer); }); rc != 0) {
            return make_error(SE_SOCKET_ERROR, std::string{texts.timer_failure}, HC_UV_ERROR(rc));
        }
        if (prepare_fd_.func != nullptr) {
            if (std::optional<int> fd = get_fd(); fd.has_value()) {
                if (Error<SocketError> err =
                        prepare_fd_.func(prepare_fd_.arg, *fd, *peer, parameters_.outbound_interface)) {
                    return make_error(SE_PREPARE_FAILED, fmt::format("Failed to prepare descriptor: {}", err->str()));
                }
            }
        }
        return peer;
    }

    // The socket behind `link`, null once it is gone. The handle is not held: the owner may
    // destroy the socket in the callback that follows.
    static Derived* socket_of(const Link& link) {
        std::shared_ptr<Uv<Handle>> handle = link.lock();
        return handle == nullptr ? nullptr : static_cast<Derived*>(handle->parent());
    }

    // The end, to the owner when it listens.
    void report_close(Error<SocketError> error) {
        if (callbacks_.on_close != nullptr) {
            callbacks_.on_close(callbacks_.arg, std::move(error));
        }
    }

    // The end from a loop task: an owner that destroys the socket in on_close must not find
    // the call that met the failure still running inside it.
    void report_close_later(Error<SocketError> error) {
        loop_->submit([link = Link(handle_), error = std::move(error)] {
            if (Derived* socket = socket_of(link)) {
                socket->report_close(error);
            }
        });
    }

    // The timeout is forgotten and its timer stopped.
    void reset_timeout() {
        timeout_.reset();
        if (timer_ != nullptr && uv_timer_stop(timer_->raw()) != 0) {
            warnlog(log_, "Failed to update timeout");
        }
    }

    static void on_timeout(uv_timer_t* timer) {
        auto* self = Uv<uv_timer_s>::parent_of<Derived>(timer);
        if (self == nullptr) {
            return;
        }
        HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): Timed out", self->id_, "on_timeout");
        self->reset_timeout();
        self->report_close(make_error(SE_TIMED_OUT));
    }

    // Declared in this order, the timer goes before the handle when the socket does.
    UvPtr<Handle> handle_;
    UvPtr<uv_timer_s> timer_;
    Callbacks callbacks_;
    bool connected_ = false;
    std::optional<Micros> timeout_;
    EventLoop* loop_ = nullptr;

private:
    Derived* self() { return static_cast<Derived*>(this); }

    // Creates `handle` with the socket as its parent and runs `init` (a libuv call) on it; on
    // failure the handle is dropped uninitialized and the libuv code returned.
    template <typename T, typename Init>
    int init_handle(UvPtr<T>& handle, Init init) {
        handle = Uv<T>::create_with_parent(self());
        int rc = init(handle->raw());
        if (rc != 0) {
            handle->mark_uninitialized();
            handle.reset();
        }
        return rc;
    }
};

}  // namespace hc::dns
