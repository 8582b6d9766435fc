#include "keelway/dns/net/udp_socket.h"

#include <vector>

#include <fmt/chrono.h>

namespace hc::dns {

namespace {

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
    Link udp;
    Uint8Vector bytes;
    uv_udp_send_t req{};
};

UdpSocket::UdpSocket(SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd)
    : UvSocket("UdpSocket", std::move(parameters), utils::TP_UDP, prepare_fd) {}

// The handles go with the base, the timer first.
UdpSocket::~UdpSocket() {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "Destroyed");
    if (handle_ != nullptr) {
        uv_udp_recv_stop(handle_->raw());
    }
}

Error<SocketError> UdpSocket::connect(ConnectParameters params) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", address_str(params.peer));
    Result<const SocketAddress*, SocketError> peer =
        open(params, &uv_udp_init_ex, {"Failed to initialize UDP handle", "Failed to initialize timer"});
    if (!peer.has_value()) {
        return peer.error();
    }
    Error<SocketError> outcome;
    if (int rc = uv_udp_connect(handle_->raw(), (*peer)->c_sockaddr()); rc != 0) {
        Error<uv_errno_t> cause = HC_UV_ERROR(rc);
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to connect: {}", cause->str());
        outcome = make_error(rc == UV_ECONNREFUSED ? SE_CONNECTION_REFUSED : SE_SOCKET_ERROR, "", cause);
    } else {
        connected_ = true;
    }
    // The outcome always arrives after connect has returned; posted, it comes in the same
    // loop pass instead of costing the loop a wakeup of its own.
    params.loop->post([link = Link(handle_), outcome] {
        UdpSocket* self = socket_of(link);
        if (self == nullptr) {
            return;
        }
        if (outcome != nullptr) {
            self->report_close(outcome);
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
    if (handle_ == nullptr) {
        return make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(UV_ENOTCONN));
    }
    // Sent at once when the socket takes it: no copy and no completion to wait for. Only
    // a full socket buffer, or sends still queued before, take the asynchronous way.
    uv_buf_t direct =
        uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())), static_cast<unsigned>(data.size()));
    if (int rc = uv_udp_try_send(handle_->raw(), &direct, 1, nullptr); rc >= 0) {
        return {};
    } else if (rc != UV_EAGAIN) {
        report_close_later(send_status_error(rc));
        return make_error(status_code(rc), "", HC_UV_ERROR(rc));
    }
    auto* write = new Write{Link(handle_), Uint8Vector(data.begin(), data.end())};
    write->req.data = write;
    uv_buf_t buf =
        uv_buf_init(reinterpret_cast<char*>(write->bytes.data()), static_cast<unsigned>(write->bytes.size()));
    if (int rc = uv_udp_send(&write->req, handle_->raw(), &buf, 1, nullptr, &UdpSocket::on_write); rc != 0) {
        delete write;
        // The owner also hears of it through on_close.
        report_close_later(send_status_error(rc));
        return make_error(status_code(rc), "", HC_UV_ERROR(rc));
    }
    return {};
}

void UdpSocket::on_write(uv_udp_send_t* req, int status) {
    std::unique_ptr<Write> write{static_cast<Write*>(req->data)};
    if (status == 0) {
        return;
    }
    UdpSocket* self = socket_of(write->udp);
    if (self == nullptr) {
        return;
    }
    write.reset();
    self->report_close(send_status_error(status));
}

void UdpSocket::update_reading() {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "");
    if (handle_ == nullptr) {
        return;
    }
    if (callbacks_.on_read != nullptr) {
        int rc = uv_udp_recv_start(handle_->raw(), &UdpSocket::on_alloc, &UdpSocket::on_read);
        HC_SOCK_LOG(LOG_LEVEL_TRACE, "read_start: {}", rc);
    } else {
        int rc = uv_udp_recv_stop(handle_->raw());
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
        self->reset_timeout();
        uv_udp_recv_stop(handle);
        self->report_close(std::move(error));
        return;
    }
    if (self->callbacks_.on_read != nullptr) {
        self->callbacks_.on_read(self->callbacks_.arg,
                                 {reinterpret_cast<const uint8_t*>(buf->base), static_cast<size_t>(nread)});
    }
}

}  // namespace hc::dns
