/*
 * Hands out connection ids and holds back connections until the proxy's address is known.
 * connect() passes a connection straight to connect_to_proxy() when the address is a literal,
 * already resolved, or not needed for lack of settings; otherwise it parks the parameters in
 * pending_ and has the bootstrapper resolve the host. on_bootstrap_ready() stores the address and
 * complete_pending() then starts or fails all that waited. Once connect() has returned an id, a
 * failure to start can reach the owner only through on_close.
 */
#include "keelway/dns/net/outbound_proxy.h"

#include <atomic>
#include <limits>
#include <string>
#include <utility>

namespace hc::dns {

namespace {

// Process-wide: every DNS proxy of the process draws from them.
std::atomic<uint64_t> g_next_proxy_id{0};
// Wraps to 0 after 4294967295; check_connect_to_proxy() refuses an id that its caller finds still
// in use.
std::atomic<uint32_t> g_next_connection_id{0};

// The host of the settings' address text without brackets or port.
std::string_view proxy_host(std::string_view address) {
    auto split = utils::split_host_port(address);
    return split.has_value() ? split->first : address;
}

// Empty both without settings and for a host name; connect() tells the two apart by settings_ and
// resolves only the name.
std::optional<SocketAddress> literal_address(const OutboundProxySettings* settings) {
    if (settings == nullptr) {
        return std::nullopt;
    }
    SocketAddress addr{proxy_host(settings->address), settings->port};
    if (!addr.valid()) {
        return std::nullopt;
    }
    return addr;
}

}  // namespace

uint32_t OutboundProxy::next_connection_id() {
    return g_next_connection_id.fetch_add(1);
}

Socket::Callbacks OutboundProxy::relayed_callbacks(const Callbacks& owner, const Socket::Callbacks& own) {
    // The argument stays the proxy's own, because its handlers expect their connection record
    // there and not the owner's arg.
    return {owner.on_connected != nullptr ? own.on_connected : nullptr,
            owner.on_read != nullptr ? own.on_read : nullptr, owner.on_close != nullptr ? own.on_close : nullptr,
            own.arg};
}

Error<SocketError> OutboundProxy::check_connect_to_proxy(uint32_t conn_id, const ConnectParameters& parameters,
                                                         bool in_use, std::string_view caller) const {
    // Tested here so that the address texts are not built when tracing is off.
    if (log_.is_enabled(LOG_LEVEL_TRACE)) {
        std::string proxy_text = resolved_address_.has_value() ? resolved_address_->str() : std::string{};
        HC_OPROXY_LOG_AS(this, LOG_LEVEL_TRACE, caller, conn_id, "{} == {}", proxy_text, address_str(parameters.peer));
    }
    if (in_use) {
        return make_error(SE_DUPLICATE_CONNECTION_ID, std::to_string(conn_id));
    }
    if (!resolved_address_.has_value()) {
        return make_error(SE_PROXY_ERROR, "Proxy address is not resolved");
    }
    return {};
}

void OutboundProxy::pass_read(const Callbacks& owner, uint32_t conn_id, Uint8View data, std::string_view caller) {
    if (owner.on_read != nullptr) {
        owner.on_read(owner.arg, data);
    } else {
        HC_OPROXY_LOG_AS(this, LOG_LEVEL_DEBUG, caller, conn_id, "Dropping packet ({} bytes) as read is turned off",
                         data.size());
    }
}

void OutboundProxy::report_abandoned(const Callbacks& owner) {
    if (owner.on_proxy_connect_failed != nullptr) {
        owner.on_proxy_connect_failed(owner.arg, nullptr);
    }
}

OutboundProxy::OutboundProxy(std::string_view logger_name, const OutboundProxySettings* settings, Parameters parameters)
    : log_(logger_name),
      id_(g_next_proxy_id.fetch_add(1)),
      settings_(settings),
      resolved_address_(literal_address(settings)),
      parameters_(parameters) {
    pending_.max_load_factor(1.0);
}

OutboundProxy::~OutboundProxy() = default;

Result<uint32_t, SocketError> OutboundProxy::connect(ConnectParameters parameters) {
    uint32_t conn_id = next_connection_id();
    if (!resolved_address_.has_value() && settings_ != nullptr) {
        std::string host{proxy_host(settings_->address)};
        if (parameters_.bootstrapper == nullptr) {
            return make_error(SE_PROXY_ERROR, "No bootstrapper for the proxy host name");
        }
        // Entered before resolve() is called, so that a completion arriving during that call finds
        // it.
        pending_.emplace(conn_id, parameters);
        // Only the first waiting connection starts a resolution; those that join it share its
        // outcome, and its timeout and interface apply to them too.
        if (pending_.size() == 1) {
            // Microseconds are cut down to whole milliseconds: 2500000 becomes 2500, and 999
            // becomes 0. Without a timeout the limit is the largest count that still fits in 64
            // bits when multiplied by 1000.
            Millis timeout = parameters.timeout.has_value() ? Millis(parameters.timeout->count() / 1000)
                                                            : Millis(std::numeric_limits<int64_t>::max() / 1000);
            bool started = parameters_.bootstrapper->resolve(
                std::move(host), settings_->bootstrap, timeout, parameters.outbound_interface,
                [this, alive = std::weak_ptr<bool>(alive_)](std::optional<SocketAddress> address) {
                    if (alive.expired()) {
                        return;
                    }
                    on_bootstrap_ready(address);
                });
            // A bootstrapper that refuses never calls back: nothing would end the wait.
            if (!started && pending_.erase(conn_id) != 0) {
                // Reached only if the entry was still waiting. One already completed has been
                // dealt with by complete_pending(), and its id is returned as usual.
                return make_error(SE_PROXY_ERROR, "Bootstrap failure");
            }
        }
        return conn_id;
    }
    if (Error<SocketError> error = connect_to_proxy(conn_id, parameters); error != nullptr) {
        return error;
    }
    return conn_id;
}

Error<SocketError> OutboundProxy::set_callbacks(uint32_t conn_id, Callbacks callbacks) {
    if (auto it = pending_.find(conn_id); it != pending_.end()) {
        // complete_pending() uses these both for the connection it starts and for reporting a
        // failure.
        it->second.callbacks = callbacks;
        return {};
    }
    return set_callbacks_impl(conn_id, callbacks);
}

void OutboundProxy::close_connection(uint32_t conn_id) {
    // A waiting connection has no socket yet, so dropping its entry is enough and no callback is
    // made. The resolution goes on for the others.
    if (pending_.erase(conn_id) != 0) {
        return;
    }
    close_connection_impl(conn_id);
}

void OutboundProxy::complete_pending(const Error<SocketError>& error) {
    std::unordered_map<uint32_t, ConnectParameters> waiting;
    waiting.max_load_factor(1.0);
    // pending_ is emptied before any owner is called: a callback may call connect(), and adding to
    // the map being walked could invalidate the iteration.
    waiting.swap(pending_);
    for (auto& [conn_id, parameters] : waiting) {
        // A copy for each connection, so that one failing to start does not fail those after it.
        Error<SocketError> own = error;
        if (own == nullptr) {
            own = connect_to_proxy(conn_id, parameters);
        }
        if (own != nullptr && parameters.callbacks.on_close != nullptr) {
            parameters.callbacks.on_close(parameters.callbacks.arg, own);
        }
    }
}

void OutboundProxy::on_bootstrap_ready(std::optional<SocketAddress> address) {
    if (address.has_value() && settings_ != nullptr) {
        address->set_port(settings_->port);
        // Must precede complete_pending(), whose connections are refused while the address is
        // empty. It is kept for later connects; after a failure it stays empty, so a later
        // connect() can resolve again.
        resolved_address_ = address;
        complete_pending(nullptr);
        return;
    }
    complete_pending(make_error(SE_PROXY_ERROR, "Bootstrap failure"));
}

void OutboundProxy::deinit() {
    // The waiting connections get this error through on_close, while close_all() ends the others
    // without it. Too late for the base destructor, as close_all() is pure virtual here and the
    // derived part is gone by then.
    complete_pending(make_error(SE_PROXY_ERROR, "Proxy has been destroyed"));
    close_all();
}

}  // namespace hc::dns
