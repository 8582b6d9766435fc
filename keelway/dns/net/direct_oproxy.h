// The outbound proxy without a proxy server: every connection is a plain socket to its
// peer. Loopback destinations and the fallback after a failed proxy connection use it,
// through the same connection interface as the real proxies.
#pragma once

#include <memory>
#include <unordered_map>

#include "keelway/dns/net/outbound_proxy.h"

namespace hc::dns {

class DirectOProxy : public OutboundProxy {
public:
    explicit DirectOProxy(Parameters parameters);
    ~DirectOProxy() override;

    uint32_t protocol_mask() const override { return (1u << utils::TP_UDP) | (1u << utils::TP_TCP); }
    std::optional<int> get_fd(uint32_t conn_id) const override;
    Error<SocketError> send(uint32_t conn_id, Uint8View data) override;
    bool set_timeout(uint32_t conn_id, Micros timeout) override;

    // Ends every connection at once; each owner hears of it through on_close.
    void reset_connections();

protected:
    void close_all() override {}
    Error<SocketError> connect_to_proxy(uint32_t conn_id, const ConnectParameters& parameters) override;
    Error<SocketError> connect_through_proxy(uint32_t conn_id, const ConnectParameters& parameters) override;
    Error<SocketError> set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) override;
    void close_connection_impl(uint32_t conn_id) override;

private:
    struct Connection {
        DirectOProxy* proxy;
        uint32_t id;
        SocketPtr socket;
        ConnectParameters parameters;
    };

    static void on_connected(void* arg);
    static void on_read(void* arg, Uint8View data);
    static void on_close(void* arg, Error<SocketError> error);

    std::unordered_map<uint32_t, std::unique_ptr<Connection>> connections_;
};

}  // namespace hc::dns
