#include "keelway/dns/net/udp_socket.h"

#include <vector>

#include <fmt/chrono.h>

#include "keelway/dns/net/tcp_stream.h"

namespace hc::dns {

namespace {
using UdpLink = std::weak_ptr<Uv<uv_udp_s>>;

// One receive buffer per thread, and so per loop: libuv fills it between on_alloc and
// on_read, and the reader sees the bytes only during its callback, so a datagram needs no
// buffer of its own. libuv does not read a UDP handle from inside a read callback.
char* thread_receive_buffer(size_t size) {
    thread_local std::unique_ptr<char[]> buffer;
    thread_local size_t capacity = 0;
    if (capacity < size) {
        // Not zero-filled: libuv writes what it receives.
        buffer.reset(new char[size]);
        capacity = size;
    }
    return buffer.get();
}

// The code of a libuv failure on the connected socket: a refusal is the kernel's "port
// unreachable" for the peer, collected by a send or a receive.
SocketError status_code(int status) {
    switch (status) {
        case UV_EPIPE:
            return SE_BROKEN_PIPE;
        case UV_ECONNREFUSED:
            return SE_CONNECTION_REFUSED;
        default:
            return SE_SOCKET_ERROR;
    }
}

Error<SocketError> send_status_error(int status) {
    return make_error(status_code(status), fmt::format("uv_udp_send status: ({}) {}", status, uv_strerror(status)));
}
}  // namespace

// One outgoing datagram.
struct UdpSocket::Write {
    UdpLink udp;
    Uint8Vector bytes;
    uv_udp_send_t req{};
};

UdpSocket::UdpSocket(SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd)
    : Socket(
          "UdpSocket",
          [&] {
              parameters.proto = utils::TP_UDP;
              return std::move(parameters);
          }(),
          prepare_fd) {}

UdpSocket::~UdpSocket() {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "Destroyed");
    if (udp_ != nullptr) {
        uv_udp_recv_stop(udp_->raw());
    }
    timer_.reset();
    udp_.reset();
}

std::optional<int> UdpSocket::get_fd() const {
    return handle_fd(udp_);
}

Error<SocketError> UdpSocket::connect(ConnectParameters params) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", address_str(params.peer));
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
    if (int rc = init_handle(udp_, this, [&](uv_udp_t* handle) { return uv_udp_init_ex(loop, handle, family); });
        rc != 0) {
        return make_error(SE_SOCKET_ERROR, "Failed to initialize UDP handle", HC_UV_ERROR(rc));
    }
    if (int rc = init_handle(timer_, this, [&](uv_timer_t* timer) { return uv_timer_init(loop, timer); }); rc != 0) {
        return make_error(SE_SOCKET_ERROR, "Failed to initialize timer", HC_UV_ERROR(rc));
    }
    if (Error<SocketError> err = prepare_descriptor(prepare_fd_, get_fd(), *peer, parameters_.outbound_interface)) {
        return make_error(SE_PREPARE_FAILED, fmt::format("Failed to prepare descriptor: {}", err->str()));
    }
    Error<SocketError> outcome;
    if (int rc = uv_udp_connect(udp_->raw(), peer->c_sockaddr()); rc != 0) {
        Error<uv_errno_t> cause = HC_UV_ERROR(rc);
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to connect: {}", cause->str());
        outcome = make_error(rc == UV_ECONNREFUSED ? SE_CONNECTION_REFUSED : SE_SOCKET_ERROR, "", cause);
    } else {
        connected_ = true;
    }
    // The outcome always arrives after connect has returned; posted, it comes in the same
    // loop pass instead of costing the loop a wakeup of its own.
    params.loop->post([link = UdpLink(udp_), outcome] {
        auto udp = link.lock();
        if (udp == nullptr) {
            return;
        }
        auto* self = static_cast<UdpSocket*>(udp->parent());
        udp.reset();
        if (outcome != nullptr) {
            if (self->callbacks_.on_close != nullptr) {
                self->callbacks_.on_close(self->callbacks_.arg, outcome);
            }
        } else if (self->callbacks_.on_connected != nullptr) {
            self->callbacks_.on_connected(self->callbacks_.arg);
        }
    });
    set_callbacks(params.callbacks);
    if (params.timeout.has_value() && !set_timeout(*params.timeout)) {
        return make_error(SE_SET_TIMEOUT_FAILED);
    }
    return {};
}

Error<SocketError> UdpSocket::send(Uint8View data) {
    if (udp_ == nullptr) {
        return make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(UV_ENOTCONN));
    }
    // Sent at once when the socket takes it: no copy and no completion to wait for. Only
    // a full socket buffer, or sends still queued before, take the asynchronous way.
    uv_buf_t direct =
        uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())), static_cast<unsigned>(data.size()));
    if (int rc = uv_udp_try_send(udp_->raw(), &direct, 1, nullptr); rc >= 0) {
        return {};
    } else if (rc != UV_EAGAIN) {
        report_close(send_status_error(rc));
        return make_error(status_code(rc), "", HC_UV_ERROR(rc));
    }
    auto* write = new Write{UdpLink(udp_), Uint8Vector(data.begin(), data.end())};
    write->req.data = write;
    uv_buf_t buf =
        uv_buf_init(reinterpret_cast<char*>(write->bytes.data()), static_cast<unsigned>(write->bytes.size()));
    if (int rc = uv_udp_send(&write->req, udp_->raw(), &buf, 1, nullptr, &UdpSocket::on_write); rc != 0) {
        delete write;
        // The owner also hears of it through on_close, but from a loop task: an owner that
        // destroys the socket there must not find this call still running inside it.
        report_close(send_status_error(rc));
        return make_error(status_code(rc), "", HC_UV_ERROR(rc));
    }
    return {};
}

void UdpSocket::report_close(Error<SocketError> error) {
    loop_->submit([link = UdpLink(udp_), error = std::move(error)] {
        auto udp = link.lock();
        if (udp == nullptr) {
            return;
        }
        auto* self = static_cast<UdpSocket*>(udp->parent());
        udp.reset();
        if (self->callbacks_.on_close != nullptr) {
            self->callbacks_.on_close(self->callbacks_.arg, error);
        }
    });
}

void UdpSocket::on_write(uv_udp_send_t* req, int status) {
    std::unique_ptr<Write> write{static_cast<Write*>(req->data)};
    if (status == 0) {
        return;
    }
    auto udp = write->udp.lock();
    if (udp == nullptr) {
        return;
    }
    auto* self = static_cast<UdpSocket*>(udp->parent());
    udp.reset();
    write.reset();
    if (self->callbacks_.on_close != nullptr) {
        self->callbacks_.on_close(self->callbacks_.arg, send_status_error(status));
    }
}

bool UdpSocket::set_timeout(Micros timeout) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", timeout);
    timeout_ = timeout;
    return start_timeout(timer_, &UdpSocket::on_timeout, timeout);
}

Error<SocketError> UdpSocket::set_callbacks(Callbacks callbacks) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "...");
    callbacks_ = callbacks;
    update_read_status();
    return {};
}

void UdpSocket::update_read_status() {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "");
    if (udp_ == nullptr) {
        return;
    }
    if (callbacks_.on_read != nullptr) {
        int rc = uv_udp_recv_start(udp_->raw(), &UdpSocket::on_alloc, &UdpSocket::on_read);
        HC_SOCK_LOG(LOG_LEVEL_TRACE, "read_start: {}", rc);
    } else {
        int rc = uv_udp_recv_stop(udp_->raw());
        HC_SOCK_LOG(LOG_LEVEL_TRACE, "read_stop: {}", rc);
    }
}

void UdpSocket::on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
    auto* self = Uv<uv_udp_s>::parent_of<UdpSocket>(reinterpret_cast<uv_udp_t*>(handle));
    if (self == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    *buf = uv_buf_init(thread_receive_buffer(suggested), static_cast<unsigned>(suggested));
}

void UdpSocket::on_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr,
                        unsigned /*flags*/) {
    auto* self = Uv<uv_udp_s>::parent_of<UdpSocket>(handle);
    if (self == nullptr) {
        return;
    }
    if (nread == 0 && addr == nullptr) {
        return;  // nothing more to read for now
    }
    if (nread < 0) {
        Error<SocketError> error;
        if (nread == UV_EOF) {
            HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): EOF", self->id_, "on_read");
        } else {
            // An ICMP error for the connected peer ("port unreachable" comes as a refusal):
            // nothing will come from there, so the socket ends now instead of at its timeout.
            dbglog(self->log_, "Read error: {}", uv_strerror(static_cast<int>(nread)));
            error = make_error(status_code(static_cast<int>(nread)), "", HC_UV_ERROR(nread));
        }
        self->timeout_.reset();
        if (self->timer_ != nullptr) {
            uv_timer_stop(self->timer_->raw());
        }
        uv_udp_recv_stop(handle);
        if (self->callbacks_.on_close != nullptr) {
            self->callbacks_.on_close(self->callbacks_.arg, std::move(error));
        }
        return;
    }
    if (self->callbacks_.on_read != nullptr) {
        self->callbacks_.on_read(self->callbacks_.arg,
                                 {reinterpret_cast<const uint8_t*>(buf->base), static_cast<size_t>(nread)});
    }
}

void UdpSocket::on_timeout(uv_timer_t* timer) {
    auto* self = Uv<uv_timer_s>::parent_of<UdpSocket>(timer);
    if (self == nullptr) {
        return;
    }
    HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): Timed out", self->id_, "on_timeout");
    uv_timer_stop(timer);
    if (self->callbacks_.on_close != nullptr) {
        self->callbacks_.on_close(self->callbacks_.arg, make_error(SE_TIMED_OUT));
    }
}

}  // namespace hc::dns
