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
    std::unordered_map<const void*, std::unique_ptr<char[]>> read_buffers_;
};

// Whole milliseconds of a socket timeout: the remainder below 1 ms is dropped.
inline uint64_t socket_timeout_ms(Micros timeout) {
    return timeout.count() <= 0 ? 0 : static_cast<uint64_t>(timeout.count()) * 1000 / 1'000'000;
}

}  // namespace hc::dns
