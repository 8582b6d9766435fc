// The local DNS listeners: a UDP socket answering each datagram with one datagram,
// or a listening TCP socket whose connections carry 2-byte length-prefixed messages.
// Every query goes to the message handler (the proxy's request path) and its reply
// back to the client. Listeners are made on the starting thread before the loop
// runs; everything after runs on the loop thread without locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/uv.h"
#include "keelway/dns/proxy/dns_message_info.h"
#include "keelway/dns/proxy/dns_proxy_error.h"
#include "keelway/dns/proxy/listener_settings.h"

namespace hc::dns {

class DnsProxy;

// The shape of the proxy's request path: a request and its information (valid until
// the task ends) to the reply, empty when nothing is to be sent.
using DnsMessageHandler = std::function<coro::Task<Uint8Vector>(Uint8View request, const DnsMessageInfo* info)>;

// "TP_UDP", "TP_TCP", or empty text for any other value.
std::string_view transport_protocol_name(utils::TransportProtocol protocol);

class DnsProxyListener {
public:
    using Ptr = std::unique_ptr<DnsProxyListener>;
    using CreateResult = Result<Ptr, DnsProxyInitError>;

    virtual ~DnsProxyListener() = default;
    // The protocol and the bound address (the port the system chose for port 0).
    virtual std::pair<utils::TransportProtocol, SocketAddress> get_listen_address() const = 0;

    // The listener, bound and listening, or error 3 (no handler), 4 (unknown
    // protocol), 2 (invalid address) or 5 (a libuv call failed).
    static CreateResult create_and_listen(const ListenerSettings& settings, DnsMessageHandler handler, EventLoop* loop);
    // The same with `DnsProxy::handle_message` as the handler; a null proxy gives error 3.
    static CreateResult create_and_listen(const ListenerSettings& settings, DnsProxy* proxy, EventLoop* loop);
};

class ListenerBase : public DnsProxyListener {
public:
    ListenerBase() = default;
    ListenerBase(const ListenerBase&) = delete;
    ListenerBase& operator=(const ListenerBase&) = delete;
    ~ListenerBase() override;

    std::pair<utils::TransportProtocol, SocketAddress> get_listen_address() const override;
    Error<DnsProxyInitError> init(const ListenerSettings& settings, DnsMessageHandler handler, EventLoop* loop);

    const ListenerSettings& settings() const { return settings_; }

protected:
    virtual Error<DnsProxyInitError> before_run() = 0;
    std::string_view protocol_name() const { return transport_protocol_name(settings_.protocol); }
    std::string address_text() const { return address_.str(); }

    Logger log_{"listener"};
    DnsMessageHandler handler_;
    EventLoop* loop_ = nullptr;
    SocketAddress address_;
    ListenerSettings settings_;
    std::shared_ptr<bool> alive_;
};

class UdpListener : public ListenerBase {
public:
    // The largest query taken: any DNS message a datagram can carry. Queries padded past
    // 4,096 bytes (EDNS padding, large option sets) reach the listener whole, and an
    // upstream answers them.
    static constexpr size_t kBufferSize = 65535;

protected:
    Error<DnsProxyInitError> before_run() override;

private:
    static void alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags);
    coro::Task<void> process_request(Uint8Vector message, SocketAddress peer);

    UvPtr<uv_udp_s> uv_;
    // libuv fills it between alloc_cb and recv_cb, several datagrams per system call (one
    // per 64 KiB slot); each datagram is copied out at its size.
    static constexpr size_t kReceiveSlots = 16;
    static constexpr size_t kReceiveSlotSize = 65536;
    std::unique_ptr<char[]> receive_buffer_;
};

class TcpDnsConnection {
public:
    using OnClose = std::function<void(uint64_t id)>;
    static constexpr size_t kReadBufferSize = 4098;
    static constexpr Millis kDefaultIdleTimeout{30000};

    explicit TcpDnsConnection(uint64_t id);
    TcpDnsConnection(const TcpDnsConnection&) = delete;
    TcpDnsConnection& operator=(const TcpDnsConnection&) = delete;
    ~TcpDnsConnection();

    void start(EventLoop* loop, DnsMessageHandler handler, bool persistent, Millis idle_timeout, OnClose on_close);
    // Once: the owner's `on_close` runs, and requests in flight drop their replies.
    void close();
    // Bytes read from the socket: frames complete messages and starts their requests.
    void on_data(Uint8View data);

    uint64_t id() const { return id_; }
    bool closing() const { return closing_; }
    Millis idle_timeout() const { return idle_timeout_; }
    uv_tcp_t* socket() const { return socket_->raw(); }
    const UvPtr<uv_tcp_s>& socket_holder() const { return socket_; }

private:
    static void alloc_cb(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
    static void read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
    static void idle_timeout_cb(uv_timer_t* timer);
    coro::Task<void> process_request(Uint8Vector message);

    uint64_t id_;
    // Read once: a connection's peer does not change.
    SocketAddress peer_;
    Logger log_{"TcpDnsConnection"};
    DnsMessageHandler handler_;
    bool persistent_ = false;
    std::array<char, kReadBufferSize> read_buffer_{};
    UvPtr<uv_tcp_s> socket_;
    UvPtr<uv_timer_s> timer_;
    Millis idle_timeout_ = kDefaultIdleTimeout;
    OnClose on_close_;
    bool closing_ = false;
    bool have_length_ = false;
    uint16_t expected_length_ = 0;
    Uint8Vector input_;
    std::shared_ptr<bool> alive_;
};

class TcpListener : public ListenerBase {
public:
    ~TcpListener() override;
    const std::unordered_map<uint64_t, std::unique_ptr<TcpDnsConnection>>& connections() const { return connections_; }

protected:
    Error<DnsProxyInitError> before_run() override;

private:
    static void conn_cb(uv_stream_t* server, int status);
    // A closed connection may still be inside its own callback: it is destroyed on a
    // later loop turn.
    void retire(uint64_t id);

    UvPtr<uv_tcp_s> uv_;
    uint64_t next_id_ = 0;
    std::unordered_map<uint64_t, std::unique_ptr<TcpDnsConnection>> connections_;
    std::list<std::unique_ptr<TcpDnsConnection>> retired_;
    bool sweep_scheduled_ = false;
};

}  // namespace hc::dns
