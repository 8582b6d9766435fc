// The client side of an outbound proxy: numbered connections to final destinations,
// each reached through the proxy server (or directly, for the direct kind). The owner
// opens a connection, gets its id at once and hears of its progress through callbacks.
// Everything runs on the DNS loop of the socket factory that made the proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keelway/common/enum_names.h"
#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/net/socket.h"
#include "keelway/dns/net/socket_factory.h"

namespace hc::dns {

// A proxy log line written for `caller_`, as HC_OPROXY_LOG there would have written it.
#define HC_OPROXY_LOG_AS(proxy_, level_, caller_, conn_id_, format_, ...)                                 \
    do {                                                                                                  \
        if ((proxy_)->log_.is_enabled(level_)) {                                                          \
            (proxy_)->log_.log(level_, "{}: [id={}/{}] {}(): " format_, caller_, (proxy_)->id_, conn_id_, \
                               caller_ __VA_OPT__(, ) __VA_ARGS__);                                       \
        }                                                                                                 \
    } while (0)

class OutboundProxy {
public:
    // Expires when the proxy is destroyed: a connection's owner that outlives it has
    // nothing left to close.
    std::weak_ptr<bool> liveness() const { return alive_; }

    // Any pointer may be null; all share `arg`.
    struct Callbacks {
        // The transport connection to the proxy server is up (before the proxy handshake).
        void (*on_proxy_connected)(void* arg) = nullptr;
        // The proxy server could not be reached, or the owner closed the connection while
        // it was being reached (then with an empty error).
        void (*on_proxy_connect_failed)(void* arg, Error<SocketError> error) = nullptr;
        void (*on_connected)(void* arg, uint32_t id) = nullptr;
        void (*on_read)(void* arg, Uint8View data) = nullptr;
        // An empty error: an orderly end.
        void (*on_close)(void* arg, Error<SocketError> error) = nullptr;
        void* arg = nullptr;
    };

    struct ConnectParameters {
        EventLoop* loop = nullptr;
        utils::TransportProtocol proto = utils::TP_TCP;
        AddressVariant peer;
        Callbacks callbacks;
        // Connect timeout of the socket towards the proxy server (or the peer) and the
        // deadline of resolving the proxy's host name.
        std::optional<Micros> timeout;
        // Used only to resolve the proxy's host name.
        IfIdVariant outbound_interface;
    };

    using CreateSocketFn = SocketPtr (*)(void* arg, utils::TransportProtocol proto,
                                         std::optional<SocketFactory::SecureSocketParameters> secure);

    struct Parameters {
        const CertificateVerifier* verifier = nullptr;
        SocketFactory::ProxyBootstrapper* bootstrapper = nullptr;
        // Makes every socket the proxy uses: a direct one, TLS-wrapped when asked.
        CreateSocketFn create_socket = nullptr;
        void* create_socket_arg = nullptr;
    };

    OutboundProxy(std::string_view logger_name, const OutboundProxySettings* settings, Parameters parameters);
    OutboundProxy(const OutboundProxy&) = delete;
    OutboundProxy& operator=(const OutboundProxy&) = delete;
    virtual ~OutboundProxy();

    // Opens a connection; its progress comes through the callbacks.
    Result<uint32_t, SocketError> connect(ConnectParameters parameters);
    Error<SocketError> set_callbacks(uint32_t conn_id, Callbacks callbacks);
    // No callback of the connection is called any more (except on_proxy_connect_failed
    // with an empty error for one still reaching the proxy server).
    void close_connection(uint32_t conn_id);
    // Fails the connections waiting for the proxy address and closes every other one.
    void deinit();
    void on_bootstrap_ready(std::optional<SocketAddress> address);

    // Bit TP_UDP and bit TP_TCP: the transport protocols the proxy carries.
    virtual uint32_t protocol_mask() const = 0;
    virtual std::optional<int> get_fd(uint32_t conn_id) const = 0;
    virtual Error<SocketError> send(uint32_t conn_id, Uint8View data) = 0;
    virtual bool set_timeout(uint32_t conn_id, Micros timeout) = 0;

    uint64_t id() const { return id_; }
    const std::optional<SocketAddress>& resolved_address() const { return resolved_address_; }

protected:
    virtual void close_all() = 0;
    virtual Error<SocketError> connect_to_proxy(uint32_t conn_id, const ConnectParameters& parameters) = 0;
    virtual Error<SocketError> connect_through_proxy(uint32_t conn_id, const ConnectParameters& parameters) = 0;
    virtual Error<SocketError> set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) = 0;
    virtual void close_connection_impl(uint32_t conn_id) = 0;

    // One value of the process-wide connection id counter.
    static uint32_t next_connection_id();
    // The callbacks for a connection's socket: the proxy's `own` handlers, each only where
    // the `owner` listens for that event.
    static Socket::Callbacks relayed_callbacks(const Callbacks& owner, const Socket::Callbacks& own);
    // Tells the owner of a connection closed while it was reaching the proxy server, with
    // an empty error.
    static void report_abandoned(const Callbacks& owner);
    // Why a connection cannot start towards the proxy server now: its id is `in_use`, or the
    // proxy's address is not known yet.
    // The start is logged as `caller`'s.
    Error<SocketError> check_connect_to_proxy(uint32_t conn_id, const ConnectParameters& parameters, bool in_use,
                                              std::string_view caller) const;

    // What the proxies that give each connection a socket of its own do alike. A `Conn` has its
    // `id` and `parameters`; `open()` tells whether the owner kept the connection through the
    // callback just made (and the callbacks are read anew after each one: the owner may change
    // them). Log lines are those of `caller`.

    // The socket towards the proxy server is up: the owner hears of it, then the proxy's
    // handshake starts; one that cannot start is handed to `fail`.
    template <typename Conn, typename Open, typename Fail>
    void start_handshake(Conn* conn, Open open, Fail fail, std::string_view caller) {
        uint32_t conn_id = conn->id;
        HC_OPROXY_LOG_AS(this, LOG_LEVEL_TRACE, caller, conn_id, "...");
        if (const Callbacks& cbs = conn->parameters.callbacks; cbs.on_proxy_connected != nullptr) {
            cbs.on_proxy_connected(cbs.arg);
            if (!open()) {
                return;
            }
        }
        if (Error<SocketError> error = connect_through_proxy(conn_id, conn->parameters); error != nullptr) {
            fail(std::move(error));
        }
    }

    // The handshake is done: the owner hears of it, then gets `rest`, what came behind the
    // proxy's reply.
    template <typename Conn, typename Open>
    void report_connected(Conn* conn, Uint8View rest, Open open, std::string_view caller) {
        uint32_t conn_id = conn->id;
        if (const Callbacks& cbs = conn->parameters.callbacks; cbs.on_connected != nullptr) {
            cbs.on_connected(cbs.arg, conn_id);
            if (!open()) {
                return;
            }
        }
        if (!rest.empty()) {
            pass_read(conn->parameters.callbacks, conn_id, rest, caller);
        }
    }

    // Takes the connection the owner closes out of `table`; the owner of one still reaching the
    // proxy server (in state `connecting`) is told so. Null when there is none.
    template <typename Conn, typename State>
    std::unique_ptr<Conn> take_closed(std::unordered_map<uint32_t, std::unique_ptr<Conn>>& table, uint32_t conn_id,
                                      State connecting, std::string_view caller) {
        HC_OPROXY_LOG_AS(this, LOG_LEVEL_TRACE, caller, conn_id, "...");
        auto it = table.find(conn_id);
        if (it == table.end()) {
            HC_OPROXY_LOG_AS(this, LOG_LEVEL_DEBUG, caller, conn_id, "Connection was not found");
            return nullptr;
        }
        std::unique_ptr<Conn> conn = std::move(it->second);
        table.erase(it);
        if (conn->state == connecting) {
            report_abandoned(conn->parameters.callbacks);
        }
        return conn;
    }

    // Data for the owner; dropped while it does not read.
    void pass_read(const Callbacks& owner, uint32_t conn_id, Uint8View data, std::string_view caller);

    Logger log_;
    const uint64_t id_;
    const OutboundProxySettings* settings_;
    std::optional<SocketAddress> resolved_address_;
    Parameters parameters_;
    std::unordered_map<uint32_t, ConnectParameters> pending_;

private:
    void complete_pending(const Error<SocketError>& error);

    // Bootstrap completions hold it weakly: one arriving after the proxy is gone does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Proxy log lines: "<function>: [id=<proxy>/<connection>] <function>(): <detail>".
#define HC_OPROXY_LOG(proxy_, level_, conn_id_, format_, ...)                            \
    HC_LOG((proxy_)->log_, level_, "[id={}/{}] {}(): " format_, (proxy_)->id_, conn_id_, \
           std::string_view{__func__} __VA_OPT__(, ) __VA_ARGS__)

// A connection of a proxy that gives each one a socket of its own towards the proxy server.
template <typename Derived, typename State, typename Reply>
struct ProxyConnection {
    Derived* proxy;
    uint32_t id;
    OutboundProxy::ConnectParameters parameters;
    // The first state (idle) until the socket towards the proxy server starts.
    State state{};
    SocketPtr socket;
    // The proxy's reply, as much of it as has come.
    Reply reply_buffer;
};

// What those proxies (HTTP CONNECT, SOCKS) keep alike: the table of connections, the calls
// that only look a connection up and the owner's callbacks relayed to its socket. `Derived`
// has the socket's handlers `on_connected`, `on_read` and `on_close`; `Conn` is a
// `ProxyConnection`, or one with more fields.
template <typename Derived, typename Conn>
class SocketOProxy : public OutboundProxy {
public:
    std::optional<int> get_fd(uint32_t conn_id) const override;
    bool set_timeout(uint32_t conn_id, Micros timeout) override;

protected:
    SocketOProxy(std::string_view logger_name, const OutboundProxySettings* settings, Parameters parameters)
        : OutboundProxy(logger_name, settings, parameters) {
        connections_.max_load_factor(1.0);
    }

    Error<SocketError> set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) override;

    // What else follows the owner's new callbacks of `conn`: nothing, unless `Derived` says.
    void callbacks_changed(Conn* /*conn*/) {}

    Conn* find(uint32_t conn_id) const {
        auto it = connections_.find(conn_id);
        return it == connections_.end() ? nullptr : it->second.get();
    }

    // Whether `conn` is still the connection `conn_id` (the owner may have closed it in a callback).
    bool is_open(uint32_t conn_id, const Conn* conn) const {
        const Conn* found = find(conn_id);
        return found != nullptr && found == conn;
    }

    // The handlers of a connection's socket.
    static Socket::Callbacks socket_callbacks(Conn* conn) {
        return {&Derived::on_connected, &Derived::on_read, &Derived::on_close, conn};
    }

    // A socket that ends before it reached the proxy server tells the owner so first; false
    // when the owner closed `conn` in that callback.
    bool report_proxy_connect_failed(uint32_t conn_id, Conn* conn, const Error<SocketError>& error) {
        if (conn->state != Derived::CS_CONNECTING_SOCKET) {
            return true;
        }
        if (const Callbacks& cbs = conn->parameters.callbacks; cbs.on_proxy_connect_failed != nullptr) {
            cbs.on_proxy_connect_failed(cbs.arg, error);
            return is_open(conn_id, conn);
        }
        return true;
    }

    // The connection's end, told to its owner once.
    static void report_close(Conn* conn, Error<SocketError> error) {
        conn->state = Derived::CS_CLOSING;
        if (const Callbacks& cbs = conn->parameters.callbacks; cbs.on_close != nullptr) {
            cbs.on_close(cbs.arg, std::move(error));
        }
    }

    // Both proxies begin a connection alike: a new record in the table, then `Derived` starts
    // its socket towards the proxy server (`start_towards_proxy`); once that socket is up, the
    // record's checks, then `Derived`'s own handshake (`begin_handshake`).
    Error<SocketError> connect_to_proxy(uint32_t conn_id, const ConnectParameters& parameters) final {
        Result<Conn*, SocketError> added = add_connection(conn_id, parameters, "connect_to_proxy");
        if (!added.has_value()) {
            return added.error();
        }
        return static_cast<Derived*>(this)->start_towards_proxy(*added, parameters);
    }
    Error<SocketError> connect_through_proxy(uint32_t conn_id, const ConnectParameters& parameters) final {
        Result<Conn*, SocketError> found =
            handshake_connection(conn_id, parameters, Derived::CS_CONNECTING_SOCKET, "connect_through_proxy");
        if (!found.has_value()) {
            return found.error();
        }
        return static_cast<Derived*>(this)->begin_handshake(*found, parameters);
    }

    // A new connection in the table, once it may start towards the proxy server. Its lines are
    // logged as those of `caller`.
    Result<Conn*, SocketError> add_connection(uint32_t conn_id, const ConnectParameters& parameters,
                                              std::string_view caller) {
        if (Error<SocketError> error =
                check_connect_to_proxy(conn_id, parameters, connections_.contains(conn_id), caller);
            error != nullptr) {
            return error;
        }
        auto record = std::make_unique<Conn>(Conn{{static_cast<Derived*>(this), conn_id, parameters}});
        Conn* conn = record.get();
        connections_.emplace(conn_id, std::move(record));
        return conn;
    }

    // The connection whose socket towards the proxy server is up (in state `connecting`), for
    // the proxy's handshake. Its lines are logged as those of `caller`.
    template <typename State>
    Result<Conn*, SocketError> handshake_connection(uint32_t conn_id, const ConnectParameters& parameters,
                                                    State connecting, std::string_view caller) {
        HC_OPROXY_LOG_AS(this, LOG_LEVEL_TRACE, caller, conn_id, "{}:{} == {}",
                         settings_ != nullptr ? settings_->address : "", settings_ != nullptr ? settings_->port : 0,
                         address_str(parameters.peer));
        Conn* conn = find(conn_id);
        if (conn == nullptr) {
            return make_error(SE_NON_EXISTENT_CONNECTION_ID, std::to_string(conn_id));
        }
        if (conn->state != connecting) {
            HC_OPROXY_LOG_AS(this, LOG_LEVEL_DEBUG, caller, conn_id, "Invalid connection state: {}",
                             enum_name(conn->state));
            return make_error(SE_INVALID_CONNECTION_STATE,
                              fmt::format("id={} state={}", conn_id, enum_name(conn->state)));
        }
        return conn;
    }

    std::unordered_map<uint32_t, std::unique_ptr<Conn>> connections_;
};

// Instantiated once, where `Conn` is complete: each proxy names its instance `extern`.
template <typename Derived, typename Conn>
std::optional<int> SocketOProxy<Derived, Conn>::get_fd(uint32_t conn_id) const {
    Conn* conn = find(conn_id);
    if (conn == nullptr || conn->socket == nullptr) {
        return std::nullopt;
    }
    return conn->socket->get_fd();
}

template <typename Derived, typename Conn>
bool SocketOProxy<Derived, Conn>::set_timeout(uint32_t conn_id, Micros timeout) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn_id, "{}", timeout.count());
    Conn* conn = find(conn_id);
    if (conn == nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Non-existent connection: {}", conn_id);
        return false;
    }
    return conn->socket != nullptr && conn->socket->set_timeout(timeout);
}

template <typename Derived, typename Conn>
Error<SocketError> SocketOProxy<Derived, Conn>::set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn_id, "...");
    Conn* conn = find(conn_id);
    if (conn == nullptr) {
        return make_error(SE_NON_EXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    conn->parameters.callbacks = callbacks;
    static_cast<Derived*>(this)->callbacks_changed(conn);
    if (conn->socket == nullptr) {
        return {};
    }
    return conn->socket->set_callbacks(relayed_callbacks(callbacks, socket_callbacks(conn)));
}

}  // namespace hc::dns
