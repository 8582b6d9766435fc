// The callback-driven socket of the DNS library and its error table. Every socket runs
// on one DNS event loop's thread; any callback may be null.
#pragma once

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "keelway/common/types.h"
#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/socket_factory.h"

// libuv failures travel as the cause of socket errors: libuv's message for the code, or
// "Unknown error: {}" when libuv has none. (uv_errno_t lives in the global namespace.)
std::string code_text(uv_errno_t code);

namespace hc::dns {

enum SocketError : int {
    SE_SOCKET_ERROR = 0,
    SE_ALREADY_CONNECTED = 1,
    SE_PREPARE_FAILED = 2,
    SE_SET_TIMEOUT_FAILED = 3,
    SE_TIMED_OUT = 4,
    SE_CONNECTION_REFUSED = 5,
    SE_NON_EXISTENT_CONNECTION_ID = 6,
    SE_DUPLICATE_CONNECTION_ID = 7,
    SE_INVALID_CONNECTION_STATE = 8,
    SE_UNEXPECTED_DATA = 9,
    SE_UDP_ASSOCIATION_TERMINATED = 10,
    SE_UDP_ASSOCIATION_NOT_FOUND = 11,
    SE_BAD_PROXY_REPLY = 12,
    SE_TLS_ERROR = 13,
    SE_PROXY_ERROR = 14,
    SE_ASYNC_IN_PROGRESS = 15,
    SE_BIND_TO_INTERFACE_FAILED = 16,
    SE_INVALID_SOCKET_PARAMETERS = 17,
    SE_BROKEN_PIPE = 18,
};
std::string_view code_text(SocketError code);

// A libuv result code as an error object (the cause of a socket error), made at the caller.
#define HC_UV_ERROR(rc_) make_error(static_cast<uv_errno_t>(rc_))

// A host name and port, for sockets that resolve through a proxy.
struct NamePort {
    std::string name;
    uint16_t port = 0;
};

using AddressVariant = std::variant<SocketAddress, NamePort>;
// "host:port" of either form, for logs.
std::string address_str(const AddressVariant& peer);

class Socket;
using SocketPtr = std::unique_ptr<Socket>;

class Socket {
public:
    struct Callbacks {
        void (*on_connected)(void* arg) = nullptr;
        void (*on_read)(void* arg, Uint8View data) = nullptr;
        // An empty error: the peer ended its stream in order.
        void (*on_close)(void* arg, Error<SocketError> error) = nullptr;
        void* arg = nullptr;
    };

    struct ConnectParameters {
        EventLoop* loop;
        const AddressVariant& peer;  // the caller keeps it alive during the call
        Callbacks callbacks;
        std::optional<Micros> timeout;
    };

    // Called once the descriptor exists, before connecting.
    struct PrepareFdCallback {
        Error<SocketError> (*func)(void* arg, int fd, const SocketAddress& peer,
                                   const IfIdVariant& outbound_interface) = nullptr;
        void* arg = nullptr;
    };

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket() = default;

    // The application protocol the peer selected; only TLS sockets have one.
    virtual std::optional<std::string> get_alpn() const { return std::nullopt; }
    virtual std::optional<int> get_fd() const = 0;
    virtual Error<SocketError> connect(ConnectParameters params) = 0;
    virtual Error<SocketError> send(Uint8View data) = 0;
    // True when the timer could be armed.
    virtual bool set_timeout(Micros timeout) = 0;
    virtual Error<SocketError> set_callbacks(Callbacks callbacks) = 0;

    utils::TransportProtocol get_protocol() const { return parameters_.proto; }
    uint64_t id() const { return id_; }

protected:
    Socket(std::string_view logger_name, SocketFactory::SocketParameters parameters, PrepareFdCallback prepare_fd);

    Logger log_;
    const uint64_t id_;
    SocketFactory::SocketParameters parameters_;
    PrepareFdCallback prepare_fd_;
};

// The peer address of the socket's descriptor; empty without descriptor or when the query fails.
SocketAddress get_peer(const Socket& socket);

// Socket log lines: "<function>: [id=<id>] <function>(): <detail>".
#define HC_SOCK_LOG(level_, format_, ...) \
    HC_LOG(log_, level_, "[id={}] {}(): " format_, id_, std::string_view{__func__} __VA_OPT__(, ) __VA_ARGS__)

}  // namespace hc::dns
