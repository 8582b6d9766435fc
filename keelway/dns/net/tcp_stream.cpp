#include "keelway/dns/net/tcp_stream.h"

#include <utility>
#include <vector>

#include <fmt/chrono.h>

namespace hc::dns {

namespace {

// Receive buffers of libuv's size. A fresh one per read cost more than the read: each
// is too big for the allocator's quick lists and made it consolidate its free chunks.
// The loop thread keeps one spare: reads on one thread run one at a time, and a buffer
// goes back to it once its read callback has returned.
struct ReadBuffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};
thread_local ReadBuffer g_spare_read_buffer;

// Not zero-filled: libuv writes what it receives.
void alloc_read_buffer(ReadBuffers& buffers, size_t suggested, uv_buf_t* buf) {
    std::unique_ptr<char[]> bytes;
    if (g_spare_read_buffer.bytes != nullptr && g_spare_read_buffer.size == suggested) {
        bytes = std::move(g_spare_read_buffer.bytes);
    } else {
        bytes.reset(new char[suggested]);
    }
    *buf = uv_buf_init(bytes.get(), static_cast<unsigned>(suggested));
    buffers.emplace(bytes.get(), std::move(bytes));
}

// The buffer libuv read into (null when it is not ours); it leaves `buffers`.
std::unique_ptr<char[]> take_read_buffer(ReadBuffers& buffers, const uv_buf_t* buf) {
    std::unique_ptr<char[]> bytes;
    if (auto it = buffers.find(buf->base); it != buffers.end()) {
        bytes = std::move(it->second);
        buffers.erase(it);
    }
    return bytes;
}

// A buffer whose read is over becomes the thread's spare (when it has none).
void release_read_buffer(std::unique_ptr<char[]> bytes, size_t size) {
    if (bytes != nullptr && g_spare_read_buffer.bytes == nullptr) {
        g_spare_read_buffer = {std::move(bytes), size};
    }
}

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
    : UvSocket("TcpStream", std::move(parameters), utils::TP_TCP, prepare_fd) {
    read_buffers_.max_load_factor(1.0);
}

// The handles go with the base, the timer first.
TcpStream::~TcpStream() {
    dbglog(log_, "");
    // Handed to the kernel as a write made before the end would have been.
    (void)write_unsent();
    if (handle_ != nullptr) {
        uv_read_stop(reinterpret_cast<uv_stream_t*>(handle_->raw()));
    }
    read_buffers_.clear();
}

Error<SocketError> TcpStream::connect(ConnectParameters params) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", address_str(params.peer));
    Result<const SocketAddress*, SocketError> peer =
        open(params, &uv_tcp_init_ex, {"Failed to create socket", "Failed to create timer"});
    if (!peer.has_value()) {
        return peer.error();
    }
    if (Error<SocketError> err = set_callbacks(params.callbacks)) {
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to set callbacks");
        return err;
    }

    Error<SocketError> start_error;
    auto* req = new uv_connect_t{};
    req->data = new Link(handle_);
    if (int rc = uv_tcp_connect(req, handle_->raw(), (*peer)->c_sockaddr(), &TcpStream::on_event); rc != 0) {
        delete static_cast<Link*>(req->data);
        delete req;
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to start connection");
        start_error = make_error(rc == UV_ECONNREFUSED ? SE_CONNECTION_REFUSED : SE_SOCKET_ERROR, "", HC_UV_ERROR(rc));
    }
    if (params.timeout.has_value() && !set_timeout(*params.timeout)) {
        return make_error(SE_SET_TIMEOUT_FAILED);
    }
    if (start_error != nullptr) {
        // Reported later, like any other connection outcome.
        report_close_later(std::move(start_error));
    }
    return {};
}

void TcpStream::on_event(uv_connect_t* req, int status) {
    TcpStream* self = socket_of(*static_cast<Link*>(req->data));
    delete static_cast<Link*>(req->data);
    delete req;
    if (self == nullptr) {
        return;
    }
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
    self->report_close(std::move(error));
}

Error<SocketError> TcpStream::send(Uint8View data) {
    HC_SOCK_LOG(LOG_LEVEL_TRACE, "{}", data.size());
    if (handle_ == nullptr) {
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to write data");
        return make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(UV_ENOTCONN));
    }
    // What one pass of the loop sends goes out as one write once its callbacks are done:
    // many queries are sent (or answered) per pass, and a write each cost a system call
    // and a segment of its own on both ends.
    if (unsent_.empty() && !data.empty()) {
        loop_->post([link = Link(handle_)] {
            if (TcpStream* self = socket_of(link)) {
                if (Error<SocketError> error = self->write_unsent(); error != nullptr) {
                    self->report_close(std::move(error));
                }
            }
        });
    }
    unsent_.insert(unsent_.end(), data.begin(), data.end());
    if (arm_timer() != 0) {
        return make_error(SE_SET_TIMEOUT_FAILED);
    }
    return {};
}

Error<SocketError> TcpStream::write_unsent() {
    if (unsent_.empty() || handle_ == nullptr) {
        return {};
    }
    auto* record = new WriteRecord{{}, std::exchange(unsent_, {})};
    record->req.data = record;
    uv_buf_t buf =
        uv_buf_init(reinterpret_cast<char*>(record->bytes.data()), static_cast<unsigned>(record->bytes.size()));
    if (int rc = uv_write(&record->req, reinterpret_cast<uv_stream_t*>(handle_->raw()), &buf, 1, &on_write); rc != 0) {
        delete record;
        HC_SOCK_LOG(LOG_LEVEL_DEBUG, "Failed to write data");
        return make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(rc));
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

// Reads while on_read is set; before the connection is up the start has no effect,
// and on_event starts reading then.
void TcpStream::update_reading() {
    if (handle_ == nullptr) {
        return;
    }
    auto* stream = reinterpret_cast<uv_stream_t*>(handle_->raw());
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
        const size_t size = buf->len;
        if (self->callbacks_.on_read != nullptr) {
            self->callbacks_.on_read(self->callbacks_.arg,
                                     {reinterpret_cast<const uint8_t*>(bytes.get()), static_cast<size_t>(nread)});
        }
        // The socket may be gone by now: only the buffer is touched.
        release_read_buffer(std::move(bytes), size);
        return;
    }
    if (nread == UV_EOF) {
        HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): EOF", self->id_, "on_read");
        self->reset_timeout();
        uv_read_stop(stream);
        self->report_close({});
        return;
    }
    dbglog(self->log_, "Read error: {}", uv_strerror(static_cast<int>(nread)));
    self->report_close(make_error(SE_SOCKET_ERROR, "", HC_UV_ERROR(nread)));
}

}  // namespace hc::dns
