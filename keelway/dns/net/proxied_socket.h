// The socket that the factory hands out when an outbound proxy is configured: each
// connection is one connection of the proxy, by id. Loopback destinations never go
// through the proxy, and a connection whose proxy server cannot be reached may fall
// back to a direct one when the owner asks for it.
#pragma once

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "keelway/dns/net/outbound_proxy.h"
#include "keelway/dns/net/socket.h"

namespace hc::dns {

class ProxiedSocket : public Socket {
public:
    // The owner's part (the socket factory's, normally).
    struct Callbacks {
        void (*on_proxy_connected)(void* arg) = nullptr;
        // True: retry the connection directly.
        bool (*on_proxy_connect_failed)(void* arg, Error<SocketError> error) = nullptr;
        OutboundProxy* (*get_direct_proxy)(void* arg) = nullptr;
        void* arg = nullptr;
    };

    struct Parameters {
        OutboundProxy* outbound_proxy = nullptr;  // not owned
        SocketFactory::SocketParameters socket_parameters;
        PrepareFdCallback prepare_fd;
        Callbacks callbacks;
    };

    // The proxy's share of a connect timeout without one of the caller's.
    static constexpr Micros kDefaultProxyTimeout{30'000'000};

    explicit ProxiedSocket(Parameters parameters);
    ~ProxiedSocket() override;

    std::optional<int> get_fd() const override;
    Error<SocketError> connect(ConnectParameters params) override;
    Error<SocketError> send(Uint8View data) override;
    bool set_timeout(Micros timeout) override;
    // From any thread; off the loop thread only the user's callbacks change (the proxy
    // keeps calling the socket, which passes on to what is installed then).
    Error<SocketError> set_callbacks(Socket::Callbacks callbacks) override;

private:
    struct Fallback {
        EventLoop* loop;
        AddressVariant peer;
        std::optional<std::pair<EventLoop::TimePoint, Micros>> start_and_timeout;
        OutboundProxy* direct_proxy = nullptr;
    };

    Socket::Callbacks user_callbacks() const;
    OutboundProxy::Callbacks proxy_callbacks(const Socket::Callbacks& user) const;

    static void on_proxy_connected(void* arg);
    static void on_proxy_connect_failed(void* arg, Error<SocketError> error);
    static void on_connected(void* arg, uint32_t conn_id);
    static void on_read(void* arg, Uint8View data);
    static void on_close(void* arg, Error<SocketError> error);

    // The connection, while the proxy it belongs to lives.
    bool connected() const { return conn_id_.has_value() && !proxy_alive_.expired(); }
    void set_connection(uint32_t conn_id);

    OutboundProxy* proxy_;
    std::weak_ptr<bool> proxy_alive_;
    mutable std::mutex mutex_;
    Socket::Callbacks callbacks_;
    std::optional<uint32_t> conn_id_;
    Callbacks owner_;
    std::optional<Fallback> fallback_;
    std::thread::id loop_thread_;
};

}  // namespace hc::dns
