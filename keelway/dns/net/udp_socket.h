// The plain UDP socket on a libuv UDP handle connected to one peer (the kernel then
// filters datagrams from other senders). Its timeout is a single deadline: neither
// sending nor receiving restarts it, and it stays configured after it fired. An ICMP
// error for the peer ends the socket (a refusal for "port unreachable").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include "keelway/dns/common/uv.h"
#include "keelway/dns/net/socket.h"
#include "keelway/dns/net/tcp_stream.h"

namespace hc::dns {

class UdpSocket : public Socket {
public:
    UdpSocket(SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd);
    ~UdpSocket() override;

    std::optional<int> get_fd() const override;
    Error<SocketError> connect(ConnectParameters params) override;
    Error<SocketError> send(Uint8View data) override;
    bool set_timeout(Micros timeout) override;
    Error<SocketError> set_callbacks(Callbacks callbacks) override;

private:
    struct Write;

    void update_read_status();
    void report_close(Error<SocketError> error);

    static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void on_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags);
    static void on_timeout(uv_timer_t* timer);
    static void on_write(uv_udp_send_t* req, int status);

    UvPtr<uv_udp_s> udp_;
    UvPtr<uv_timer_s> timer_;
    Callbacks callbacks_;
    bool connected_ = false;
    std::optional<Micros> timeout_;
    EventLoop* loop_ = nullptr;
};

}  // namespace hc::dns
