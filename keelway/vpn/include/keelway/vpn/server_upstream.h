// The server side of the tunnel as the Tunnel sees it: one abstract upstream class,
// the events every upstream raises through its handler and their records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keelway/common/enum_names.h"
#include "keelway/common/socket_address.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/icmp_manager.h"
#include "keelway/net/vpn_error.h"

namespace hc {

class VpnClient;

// All ones: no connection; in results a failure, in ServerError the whole session.
inline constexpr uint64_t NON_ID = UINT64_MAX;

// The source of a tunnel connection and its destination (an address, or a host name
// and port).
struct TunnelAddressPair {
    SocketAddress src;
    TunnelAddress dst;

    bool operator==(const TunnelAddressPair& other) const = default;
};

std::string tunnel_address_to_string(const TunnelAddress& address);

enum ServerEvent : int {
    SERVER_EVENT_SESSION_OPENED = 0,
    SERVER_EVENT_SESSION_CLOSED = 1,
    SERVER_EVENT_CONNECTION_OPENED = 2,      // uint64_t* id
    SERVER_EVENT_CONNECTION_CLOSED = 3,      // uint64_t* id
    SERVER_EVENT_READ = 4,                   // ServerReadEvent*
    SERVER_EVENT_DATA_SENT = 5,              // ServerDataSentEvent*
    SERVER_EVENT_HEALTH_CHECK_ERROR = 6,     // VpnError*
    SERVER_EVENT_GET_AVAILABLE_TO_SEND = 7,  // ServerAvailableToSendEvent*
    SERVER_EVENT_ERROR = 8,                  // ServerError*
    SERVER_EVENT_ECHO_REPLY = 9,             // IcmpEchoReply*
};
HC_ENUM_NAMES(ServerEvent, SERVER_EVENT_SESSION_OPENED, SERVER_EVENT_SESSION_CLOSED, SERVER_EVENT_CONNECTION_OPENED,
              SERVER_EVENT_CONNECTION_CLOSED, SERVER_EVENT_READ, SERVER_EVENT_DATA_SENT,
              SERVER_EVENT_HEALTH_CHECK_ERROR, SERVER_EVENT_GET_AVAILABLE_TO_SEND, SERVER_EVENT_ERROR,
              SERVER_EVENT_ECHO_REPLY)

// The handler writes into result how many bytes it took (0 to length); a negative
// result makes the upstream close the connection abortively.
struct ServerReadEvent {
    uint64_t id = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
    int result = 0;
};

// A length of 0: output room opened, the owner may send again.
struct ServerDataSentEvent {
    uint64_t id = 0;
    size_t length = 0;
};

struct ServerAvailableToSendEvent {
    uint64_t id = 0;
    size_t result = 0;  // written by the handler
};

// A connection's fate travels as a system error number in error.code: 0 orderly,
// ENETUNREACH or EHOSTUNREACH unreachable, ETIMEDOUT dropped, ECONNRESET reset,
// ECONNREFUSED and any other value refused. A session error (id NON_ID) carries a
// VpnErrorCode.
struct ServerError {
    uint64_t id = NON_ID;
    VpnError error;
};

struct EndpointConnectionStats {
    uint32_t rtt_us = 0;
    double loss_ratio = 0;
};

struct ServerHandler {
    void (*func)(void* arg, ServerEvent what, void* data) = nullptr;
    void* arg = nullptr;
};

// The upstream protocol record of the configuration.
struct VpnUpstreamProtocolConfig {
    uint32_t type = 0;  // 0 HTTP/2, 1 HTTP/3
    uint32_t session_count = 0;

    bool operator==(const VpnUpstreamProtocolConfig& other) const = default;
};

enum IpVersion : uint32_t {
    IPV4_AVAILABLE = 1u << 0,
    IPV6_AVAILABLE = 1u << 1,
};

class ServerUpstream {
public:
    // Every upstream's constructor runs this first; the protocol record is given to
    // the endpoint upstreams only.
    explicit ServerUpstream(int id, std::optional<VpnUpstreamProtocolConfig> protocol_config = std::nullopt)
        : protocol_config_(protocol_config), id_(id) {}
    virtual ~ServerUpstream() = default;
    ServerUpstream(const ServerUpstream&) = delete;
    ServerUpstream& operator=(const ServerUpstream&) = delete;

    // Stores the client session and the handler; may be called again to redirect the
    // events. Overrides call this first.
    virtual bool init(VpnClient* vpn, ServerHandler handler) {
        vpn_ = vpn;
        handler_ = handler;
        return true;
    }
    virtual void deinit() = 0;
    // Starts the connection to the server side (no timeout: the session's I/O timeout).
    // The outcome arrives as SESSION_OPENED, or as ERROR with NON_ID or SESSION_CLOSED.
    virtual bool open_session(std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
    // Closes every connection and the session at once; raises no SESSION_CLOSED itself.
    virtual void close_session() = 0;
    // NON_ID when the connection cannot be opened (and no event follows).
    virtual uint64_t open_connection(const TunnelAddressPair& addr, int proto, std::string_view app_name) = 0;
    // With async the close runs in a posted task, never inside the call.
    virtual void close_connection(uint64_t id, bool graceful, bool async) = 0;
    // Ends the sending direction: the target reads the end of the stream after the last
    // byte sent, and the connection goes on delivering what the target sends. The base
    // form, for upstreams that cannot half-close, closes the connection.
    virtual void shutdown_send(uint64_t id) { close_connection(id, true, true); }
    // Bytes accepted (all, or 0 when there is no room now), or negative on failure.
    virtual ssize_t send(uint64_t id, const uint8_t* data, size_t length) = 0;
    // The client side took length bytes of delivered data.
    virtual void consume(uint64_t id, size_t length) = 0;
    virtual size_t available_to_send(uint64_t id) = 0;
    // Reading on while send_buffer_size is non-zero, and the window to grant.
    virtual void update_flow_control(uint64_t id, TcpFlowCtrlInfo info) = 0;
    // A failure arrives as HEALTH_CHECK_ERROR (or ERROR with NON_ID); success is silent.
    virtual void do_health_check() = 0;
    virtual void cancel_health_check() = 0;
    virtual EndpointConnectionStats get_connection_stats() const = 0;
    // Sends one echo request and sets event.result (0 handed on, -1 not).
    virtual void on_icmp_request(IcmpEchoRequestEvent& event) = 0;
    // The TLS key-exchange group of the current endpoint session as the library's id.
    virtual int get_key_exchange_group() const { return 0; }
    virtual void handle_sleep() {}
    virtual void handle_wake() {}

    int id() const { return id_; }
    VpnClient* vpn() const { return vpn_; }
    const ServerHandler& handler() const { return handler_; }
    const std::optional<VpnUpstreamProtocolConfig>& protocol_config() const { return protocol_config_; }
    uint32_t ip_availability() const { return ip_availability_; }
    void set_ip_availability(uint32_t bits) { ip_availability_ = bits; }

protected:
    void raise(ServerEvent what, void* data) const {
        if (handler_.func != nullptr) {
            handler_.func(handler_.arg, what, data);
        }
    }
    // The session's end as the owner learns it: ERROR {NON_ID, error} after a failure,
    // else SESSION_CLOSED.
    void raise_session_end(const std::optional<VpnError>& error) const {
        if (error.has_value()) {
            ServerError e{NON_ID, *error};
            raise(SERVER_EVENT_ERROR, &e);
        } else {
            raise(SERVER_EVENT_SESSION_CLOSED, nullptr);
        }
    }

    std::optional<VpnUpstreamProtocolConfig> protocol_config_;
    VpnClient* vpn_ = nullptr;
    ServerHandler handler_;
    int id_;
    uint32_t ip_availability_ = ~0u;
};

// The operations the upstream multiplexer needs of its children.
class MultiplexableUpstream : public ServerUpstream {
public:
    using ServerUpstream::ServerUpstream;

    // Connections open on this child now, UDP flows included.
    virtual size_t open_connection_count() const = 0;
    // open_connection with an id the multiplexer chose; false when the request could
    // not even be sent.
    virtual bool open_child_connection(uint64_t id, const TunnelAddressPair& addr, int proto,
                                       std::string_view app_name) = 0;
    // With report_as_health_check_error cleared, a check whose request could not be
    // sent is reported as ERROR {NON_ID, error} instead of HEALTH_CHECK_ERROR.
    virtual void start_health_check(bool report_as_health_check_error) = 0;
    // False while the child drains its session after the endpoint's orderly GOAWAY: the
    // connections it carries finish there, new ones go to another child.
    virtual bool accepts_connections() const { return true; }
};

}  // namespace hc

template <>
struct std::hash<hc::TunnelAddress> {
    size_t operator()(const hc::TunnelAddress& address) const;
};

template <>
struct std::hash<hc::TunnelAddressPair> {
    size_t operator()(const hc::TunnelAddressPair& pair) const;
};

template <>
struct fmt::formatter<hc::TunnelAddress> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const hc::TunnelAddress& address, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(hc::tunnel_address_to_string(address), ctx);
    }
};
