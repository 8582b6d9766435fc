// The plain UDP socket on a libuv UDP handle connected to one peer (the kernel then
// filters datagrams from other senders). Its timeout is a single deadline: neither
// sending nor receiving restarts it, and it stays configured after it fired. An ICMP
// error for the peer ends the socket (a refusal for "port unreachable").
#pragma once

#include "keelway/dns/net/uv_socket.h"

namespace hc::dns {

class UdpSocket : public UvSocket<UdpSocket, uv_udp_s> {
public:
    UdpSocket(SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd);
    ~UdpSocket() override;

    Error<SocketError> connect(ConnectParameters params) override;
    Error<SocketError> send(Uint8View data) override;

private:
    friend class UvSocket<UdpSocket, uv_udp_s>;
    struct Write;

    void update_reading();

    static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void on_read(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags);
    static void on_write(uv_udp_send_t* req, int status);
};

}  // namespace hc::dns
