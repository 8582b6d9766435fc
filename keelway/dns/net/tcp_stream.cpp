#include "keelway/dns/net/tcp_stream.h"

#include <vector>

#include <fmt/chrono.h>

namespace hc::dns {

namespace {

using TcpLink = std::weak_ptr<Uv<uv_tcp_s>>;

// One write in flight: frees itself when libuv completes it, whatever the status.
struct WriteRecord {
    uv_write_t req{};
    Uint8Vector bytes;
};

void on_write(uv_write_t* req, int /*status*/) {
    delete static_cast<WriteRecord*>(req->data);
}

}  // namespace

TcpStream::TcpStream(SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd)
    : Socket(
          "TcpStream",
          [&] {
              parameters.proto = utils::TP_TCP;
              return std::move(parameters);
          }(),
          prepare_fd) {
    read_buffers_.max_load_factor(1.0);
}

TcpStream::~TcpStream() {
    dbglog(log_, "");
    if (tcp_ != nullptr) {
        uv_read_stop(reinterpret_cast<uv_stream_t*>(tcp_->raw()));
    }
    read_buffers_.clear();
    timer_.reset();
    tcp_.reset();
}

std::optional<int> TcpStream::get_fd() const {
    return handle_fd(tcp_);
}

Error<SocketError> TcpStream::connect(ConnectParameters params) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", address_str(params.peer));
    const auto* peer = std::get_if<SocketAddress>(&params.peer);
    if (peer == nullptr) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS, "Peer must be a socket address");
    }
    if (connected_) {
        return make_error(SE_ALREADY_CONNECTED);
    }
    uv_loop_t* loop = params.loop->handle();
    // A failed attempt may be retried: earlier handles are closed by their owners.
    auto family = static_cast<unsigned>(peer->family());
    if (int rc = init_handle(tcp_, this, [&](uv_tcp_t* handle) { return uv_tcp_init_ex(loop, handle, family); });
        rc != 0) {
        return make_error(SE_SOCKET_ERROR, "Failed to create socket", HC_UV_ERROR(rc));
    }
    if (int rc = init_handle(timer_, this, [&](uv_timer_t* timer) { return uv_timer_init(loop, timer); }); rc != 0) {
        return make_error(SE_SOCKET_ERROR, "Failed to create timer", HC_UV_ERROR(rc));
    }
    if (Error<SocketError> err = prepare_descriptor(prepare_fd_, get_fd(), *peer, parameters_.outbound_interface)) {
        return make_error(SE_PREPARE_FAILED, fmt::format("Failed to prepare descriptor: {}", err->str()));
    }
    if (Error<SocketError> err = set_callbacks(params.callbacks)) {
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to set callbacks");
        return err;
    }

    Error<SocketError> start_error;
    auto* req = new uv_connect_t{};
    req->data = new TcpLink(tcp_);
    if (int rc = uv_tcp_connect(req, tcp_->raw(), peer->c_sockaddr(), &TcpStream::on_event); rc != 0) {
        delete static_cast<TcpLink*>(req->data);
        delete req;
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to start connection");
        start_error = make_error(rc == UV_ECONNREFUSED ? SE_CONNECTION_REFUSED : SE_SOCKET_ERROR, "", HC_UV_ERROR(rc));
    }
    if (params.timeout.has_value() && !set_timeout(*params.timeout)) {
        return make_error(SE_SET_TIMEOUT_FAILED);
    }
    if (start_error != nullptr) {
        // Reported later, like any other connection outcome.
        params.loop->submit([link = TcpLink(tcp_), start_error] {
            if (auto tcp = link.lock()) {
                auto* self = static_cast<TcpStream*>(tcp->parent());
                tcp.reset();
                if (self->callbacks_.on_close != nullptr) {
                    self->callbacks_.on_close(self->callbacks_.arg, start_error);
                }
            }
        });
    }
    return {};
}

void TcpStream::on_event(uv_connect_t* req, int status) {
    std::shared_ptr<Uv<uv_tcp_s>> tcp = static_cast<TcpLink*>(req->data)->lock();
    delete static_cast<TcpLink*>(req->data);
    delete req;
    if (tcp == nullptr) {
        return;
    }
    auto* self = static_cast<TcpStream*>(tcp->parent());
    tcp.reset();
    Error<SocketError> error;
    if (status == 0) {
        HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): Connected", self->id_, "on_event");
        int rc = self->arm_timer();
        if (rc != 0) {
            HC_LOG(self->log_, LOG_LEVEL_WARN, "[id={}] {}(): Failed to set timeout for socket, closing", self->id_,
                   "on_event");
            error = make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(rc));
        } else {
            self->connected_ = true;
            self->update_reading();
            if (self->callbacks_.on_connected != nullptr) {
                self->callbacks_.on_connected(self->callbacks_.arg);
            }
            return;
        }
    } else {
        HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): Error", self->id_, "on_event");
        self->reset_timeout();
        if (status == UV_ECONNREFUSED) {
            error = make_error(SE_CONNECTION_REFUSED);
        } else if (status == UV_ETIMEDOUT) {
            error = make_error(SE_TIMED_OUT);
        } else {
            error = make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(status));
        }
    }
    if (self->callbacks_.on_close != nullptr) {
        self->callbacks_.on_close(self->callbacks_.arg, std::move(error));
    }
}

Error<SocketError> TcpStream::send(Uint8View data) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", data.size());
    if (tcp_ == nullptr) {
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to write data");
        return make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(UV_ENOTCONN));
    }
    auto* record = new WriteRecord{{}, Uint8Vector(data.begin(), data.end())};
    record->req.data = record;
    uv_buf_t buf =
        uv_buf_init(reinterpret_cast<char*>(record->bytes.data()), static_cast<unsigned>(record->bytes.size()));
    if (int rc = uv_write(&record->req, reinterpret_cast<uv_stream_t*>(tcp_->raw()), &buf, 1, &on_write); rc != 0) {
        delete record;
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to write data");
        return make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(rc));
    }
    if (arm_timer() != 0) {
        return make_error(SE_SET_TIMEOUT_FAILED);
    }
    return {};
}

// With a configured timeout the timer starts anew; without one it stops.
int TcpStream::arm_timer() {
    if (timer_ == nullptr) {
        return 0;
    }
    if (timeout_.has_value()) {
        return uv_timer_start(timer_->raw(), &TcpStream::on_timeout, socket_timeout_ms(*timeout_), 0);
    }
    return uv_timer_stop(timer_->raw());
}

bool TcpStream::set_timeout(Micros timeout) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", timeout);
    timeout_ = timeout;
    return start_timeout(timer_, &TcpStream::on_timeout, timeout);
}

void TcpStream::reset_timeout() {
    timeout_.reset();
    if (timer_ != nullptr && uv_timer_stop(timer_->raw()) != 0) {
        warnlog(log_, "Failed to update timeout");
    }
}

Error<SocketError> TcpStream::set_callbacks(Callbacks callbacks) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "...");
    callbacks_ = callbacks;
    update_reading();
    return {};
}

// Reads while on_read is set; before the connection is up the start has no effect,
// and on_event starts reading then.
void TcpStream::update_reading() {
    if (tcp_ == nullptr) {
        return;
    }
    auto* stream = reinterpret_cast<uv_stream_t*>(tcp_->raw());
    if (callbacks_.on_read != nullptr) {
        uv_read_start(stream, &TcpStream::on_alloc, &TcpStream::on_read);
    } else {
        uv_read_stop(stream);
    }
}

void TcpStream::on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
    auto* self = Uv<uv_tcp_s>::parent_of<TcpStream>(reinterpret_cast<uv_tcp_t*>(handle));
    if (self == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    alloc_read_buffer(self->read_buffers_, suggested, buf);
}

void TcpStream::on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    auto* self = Uv<uv_tcp_s>::parent_of<TcpStream>(reinterpret_cast<uv_tcp_t*>(stream));
    if (self == nullptr) {
        return;
    }
    std::unique_ptr<char[]> bytes = take_read_buffer(self->read_buffers_, buf);
    if (nread >= 0) {
        if (self->callbacks_.on_read != nullptr) {
            self->callbacks_.on_read(self->callbacks_.arg,
                                     {reinterpret_cast<const uint8_t*>(bytes.get()), static_cast<size_t>(nread)});
        }
        return;
    }
    if (nread == UV_EOF) {
        HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): EOF", self->id_, "on_read");
        self->reset_timeout();
        uv_read_stop(stream);
        if (self->callbacks_.on_close != nullptr) {
            self->callbacks_.on_close(self->callbacks_.arg, {});
        }
        return;
    }
    dbglog(self->log_, "Read error: {}", uv_strerror(static_cast<int>(nread)));
    if (self->callbacks_.on_close != nullptr) {
        self->callbacks_.on_close(self->callbacks_.arg, make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(nread)));
    }
}

void TcpStream::on_timeout(uv_timer_t* timer) {
    auto* self = Uv<uv_timer_s>::parent_of<TcpStream>(timer);
    if (self == nullptr) {
        return;
    }
    HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): Timed out", self->id_, "on_timeout");
    self->reset_timeout();
    if (self->callbacks_.on_close != nullptr) {
        self->callbacks_.on_close(self->callbacks_.arg, make_error(SE_TIMED_OUT));
    }
}

}  // namespace hc::dns
