// The plain TCP socket on a libuv TCP handle of the DNS event loop. Its timeout is an
// inactivity limit on our side: it covers the connection attempt and restarts when the
// connection is established and on each send, not when data arrives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include "keelway/dns/common/uv.h"
#include "keelway/dns/net/socket.h"

namespace hc::dns {

// Whole milliseconds of a socket timeout: the remainder below 1 ms is dropped.
inline uint64_t socket_timeout_ms(Micros timeout) {
    return timeout.count() <= 0 ? 0 : static_cast<uint64_t>(timeout.count()) * 1000 / 1'000'000;
}

// What the plain sockets (TcpStream, UdpSocket) share around their libuv handles.
// Errors are made by the callers, so that they keep naming the call that failed.

// Receive buffers handed to libuv, by address, until its read callback takes them back.
using ReadBuffers = std::unordered_map<const void*, std::unique_ptr<char[]>>;

// Not zero-filled: libuv writes what it receives, and 64 KiB per datagram adds up.
inline void alloc_read_buffer(ReadBuffers& buffers, size_t suggested, uv_buf_t* buf) {
    std::unique_ptr<char[]> bytes{new char[suggested]};
    *buf = uv_buf_init(bytes.get(), static_cast<unsigned>(suggested));
    buffers.emplace(bytes.get(), std::move(bytes));
}

// The buffer libuv read into (null when it is not ours); it leaves `buffers`.
inline std::unique_ptr<char[]> take_read_buffer(ReadBuffers& buffers, const uv_buf_t* buf) {
    std::unique_ptr<char[]> bytes;
    if (auto it = buffers.find(buf->base); it != buffers.end()) {
        bytes = std::move(it->second);
        buffers.erase(it);
    }
    return bytes;
}

// The descriptor of an open handle.
template <typename T>
std::optional<int> handle_fd(const UvPtr<T>& handle) {
    uv_os_fd_t fd = -1;
    if (handle == nullptr || uv_fileno(reinterpret_cast<const uv_handle_t*>(handle->raw()), &fd) != 0) {
        return std::nullopt;
    }
    return fd;
}

// Creates `handle` for `parent` and runs `init` (a libuv call) on it; on failure the
// handle is dropped uninitialized and the libuv code returned.
template <typename T, typename Init>
int init_handle(UvPtr<T>& handle, void* parent, Init init) {
    handle = Uv<T>::create_with_parent(parent);
    int rc = init(handle->raw());
    if (rc != 0) {
        handle->mark_uninitialized();
        handle.reset();
    }
    return rc;
}

// Starts (anew) a one-shot timer for `timeout`; false when libuv refuses. No timer yet is
// no failure: the timeout is armed once the handle exists.
inline bool start_timeout(const UvPtr<uv_timer_s>& timer, uv_timer_cb on_timeout, Micros timeout) {
    if (timer == nullptr) {
        return true;
    }
    return uv_timer_start(timer->raw(), on_timeout, socket_timeout_ms(timeout), 0) == 0;
}

// The owner's preparation of a new descriptor, when it asked for one; its error as it gave it.
inline Error<SocketError> prepare_descriptor(const Socket::PrepareFdCallback& prepare, std::optional<int> fd,
                                             const SocketAddress& peer, const IfIdVariant& outbound_interface) {
    if (prepare.func == nullptr || !fd.has_value()) {
        return nullptr;
    }
    return prepare.func(prepare.arg, *fd, peer, outbound_interface);
}

class TcpStream : public Socket {
public:
    TcpStream(SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd);
    ~TcpStream() override;

    std::optional<int> get_fd() const override;
    Error<SocketError> connect(ConnectParameters params) override;
    Error<SocketError> send(Uint8View data) override;
    bool set_timeout(Micros timeout) override;
    Error<SocketError> set_callbacks(Callbacks callbacks) override;

private:
    void reset_timeout();
    int arm_timer();
    void update_reading();

    static void on_event(uv_connect_t* req, int status);
    static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
    static void on_timeout(uv_timer_t* timer);

    UvPtr<uv_tcp_s> tcp_;
    UvPtr<uv_timer_s> timer_;
    Callbacks callbacks_;
    bool connected_ = false;
    std::optional<Micros> timeout_;
    ReadBuffers read_buffers_;
};

}  // namespace hc::dns
