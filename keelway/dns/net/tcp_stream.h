// The plain TCP socket on a libuv TCP handle of the DNS event loop. Its timeout is an
// inactivity limit on our side: it covers the connection attempt and restarts when the
// connection is established and on each send, not when data arrives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include "keelway/dns/net/uv_socket.h"

namespace hc::dns {

// Receive buffers handed to libuv, by address, until its read callback takes them back.
using ReadBuffers = std::unordered_map<const void*, std::unique_ptr<char[]>>;

class TcpStream : public UvSocket<TcpStream, uv_tcp_s> {
public:
    TcpStream(SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd);
    ~TcpStream() override;

    Error<SocketError> connect(ConnectParameters params) override;
    Error<SocketError> send(Uint8View data) override;

private:
    friend class UvSocket<TcpStream, uv_tcp_s>;

    int arm_timer();
    // Hands what send collected to libuv in one write.
    Error<SocketError> write_unsent();
    void update_reading();

    static void on_event(uv_connect_t* req, int status);
    static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

    ReadBuffers read_buffers_;
    // Sent during this pass of the loop, written once the pass's callbacks are done.
    Uint8Vector unsent_;
};

}  // namespace hc::dns
