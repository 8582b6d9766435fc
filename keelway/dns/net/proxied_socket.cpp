/*
 * Gives each socket one connection of an outbound proxy, known by its id, and passes the proxy's
 * events on to the user's callbacks. connect() picks the route: local destinations go to the
 * owner's direct proxy, the rest to the configured one, with a Fallback record kept until the
 * connection is up. When the proxy server can't be reached, on_proxy_connect_failed() only notes
 * the direct proxy in that record, and the on_close() that follows makes the retry. The user's
 * callbacks sit behind a mutex because they may be replaced from another thread.
 */
#include "keelway/dns/net/proxied_socket.h"

#include <algorithm>

#include <fmt/chrono.h>

namespace hc::dns {

namespace {

// Only these exact spellings: anything else is a name for the proxy to resolve.
AddressVariant loopback_name_as_address(const AddressVariant& peer) {
    if (const auto* np = std::get_if<NamePort>(&peer)) {
        if (np->name == "localhost") {
            return SocketAddress{"127.0.0.1", np->port};
        }
        if (np->name == "localhost6") {
            return SocketAddress{"::1", np->port};
        }
    }
    return peer;
}

bool stays_local(const AddressVariant& peer) {
    const auto* addr = std::get_if<SocketAddress>(&peer);
    return addr != nullptr && (addr->is_loopback() || addr->is_any());
}

}  // namespace

// Reads log_ and id_ of the enclosing object, so the static callbacks can't use it and call HC_LOG
// through `self`.
#define HC_PSOCK_LOG(level_, format_, ...) HC_LOG(log_, level_, "[id={}] " format_, id_ __VA_OPT__(, ) __VA_ARGS__)

ProxiedSocket::ProxiedSocket(Parameters parameters)
    : Socket("ProxiedSocket", std::move(parameters.socket_parameters), parameters.prepare_fd),
      proxy_(parameters.outbound_proxy),
      owner_(parameters.callbacks) {}

// The fallback goes first, so that an on_close() raised while closing can't start a new connection
// on a dying socket. connected() guards the call because proxy_ isn't owned and may already be
// gone.
ProxiedSocket::~ProxiedSocket() {
    fallback_.reset();
    if (connected()) {
        proxy_->close_connection(*conn_id_);
    }
}

// The id means something only to the proxy that issued it, so proxy_ must already point to that
// proxy when its liveness is taken.
void ProxiedSocket::set_connection(uint32_t conn_id) {
    conn_id_ = conn_id;
    proxy_alive_ = proxy_->liveness();
}

std::optional<int> ProxiedSocket::get_fd() const {
    if (!connected()) {
        return std::nullopt;
    }
    return proxy_->get_fd(*conn_id_);
}

Socket::Callbacks ProxiedSocket::user_callbacks() const {
    std::scoped_lock lock(mutex_);
    return callbacks_;
}

// A handler the user left null stays null for the proxy as well. The two proxy events are always
// installed, as they serve the owner and not the user.
OutboundProxy::Callbacks ProxiedSocket::proxy_callbacks(const Socket::Callbacks& user) const {
    return {&ProxiedSocket::on_proxy_connected,
            &ProxiedSocket::on_proxy_connect_failed,
            user.on_connected != nullptr ? &ProxiedSocket::on_connected : nullptr,
            user.on_read != nullptr ? &ProxiedSocket::on_read : nullptr,
            user.on_close != nullptr ? &ProxiedSocket::on_close : nullptr,
            const_cast<ProxiedSocket*>(this)};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

Error<SocketError> ProxiedSocket::connect(ConnectParameters params) {
    HC_PSOCK_LOG(LOG_LEVEL_TRACE, "{}", address_str(params.peer));
    loop_thread_ = std::this_thread::get_id();
    if (Error<SocketError> error = set_callbacks(params.callbacks); error != nullptr) {
        HC_PSOCK_LOG(LOG_LEVEL_DEBUG, "Failed to set callbacks: {}", error->str());
        return error;
    }
    AddressVariant peer = loopback_name_as_address(params.peer);
    if (stays_local(peer)) {
        HC_PSOCK_LOG(LOG_LEVEL_DEBUG, "Don't direct localhost into proxy. Falling back to direct connection");
        // Without a direct proxy the connect fails; a local destination is not handed to the
        // outbound proxy instead.
        OutboundProxy* direct = owner_.get_direct_proxy != nullptr ? owner_.get_direct_proxy(owner_.arg) : nullptr;
        if (direct == nullptr) {
            return make_error(SE_PROXY_ERROR, "No direct connection available");
        }
        proxy_ = direct;
        // No proxy server is involved here, so its two events stay null. fallback_ isn't set on
        // this path either, and a later close goes straight to the user.
        OutboundProxy::Callbacks cbs{
            nullptr, nullptr, &ProxiedSocket::on_connected, &ProxiedSocket::on_read, &ProxiedSocket::on_close, this};
        auto result = proxy_->connect({params.loop, parameters_.proto, peer, cbs, params.timeout, {}});
        if (!result.has_value()) {
            return result.error();
        }
        set_connection(*result);
        return {};
    }
    // A caller's 10 s gives 5 s here; with no timeout from the caller the 30 s default is used
    // whole.
    Micros timeout = params.timeout.has_value() ? *params.timeout / 2 : kDefaultProxyTimeout;
    auto result = proxy_->connect({params.loop, parameters_.proto, params.peer, proxy_callbacks(user_callbacks()),
                                   timeout, parameters_.outbound_interface});
    if (!result.has_value()) {
        return result.error();
    }
    set_connection(*result);
    // direct_proxy starts as null, which on_close() reads as "don't retry"; only
    // on_proxy_connect_failed() fills it in.
    fallback_ = Fallback{params.loop, params.peer, std::make_pair(EventLoop::now(), timeout), nullptr};
    return {};
}

Error<SocketError> ProxiedSocket::send(Uint8View data) {
    HC_PSOCK_LOG(LOG_LEVEL_TRACE, "{}", data.size());
    if (!connected()) {
        return make_error(SE_INVALID_CONNECTION_STATE, "Not connected");
    }
    return proxy_->send(*conn_id_, data);
}

bool ProxiedSocket::set_timeout(Micros timeout) {
    HC_PSOCK_LOG(LOG_LEVEL_TRACE, "{}", timeout);
    // The start time is kept, so the new timeout still counts from the original connect. It is
    // recorded even when the result is false for want of a connection.
    if (fallback_.has_value() && fallback_->start_and_timeout.has_value()) {
        fallback_->start_and_timeout->second = timeout;
    }
    if (!connected()) {
        return false;
    }
    return proxy_->set_timeout(*conn_id_, timeout);
}

Error<SocketError> ProxiedSocket::set_callbacks(Socket::Callbacks callbacks) {
    HC_PSOCK_LOG(LOG_LEVEL_TRACE, "...");
    {
        // The lock ends before the proxy is called: a callback run from inside that call would
        // take the same non-recursive mutex in user_callbacks() and deadlock.
        std::scoped_lock lock(mutex_);
        callbacks_ = callbacks;
    }
    if (!connected() || std::this_thread::get_id() != loop_thread_) {
        return {};
    }
    return proxy_->set_callbacks(*conn_id_, proxy_callbacks(callbacks));
}

void ProxiedSocket::on_proxy_connected(void* arg) {
    auto* self = static_cast<ProxiedSocket*>(arg);
    if (self->owner_.on_proxy_connected != nullptr) {
        self->owner_.on_proxy_connected(self->owner_.arg);
    }
}

void ProxiedSocket::on_proxy_connect_failed(void* arg, Error<SocketError> error) {
    auto* self = static_cast<ProxiedSocket*>(arg);
    if (self->owner_.on_proxy_connect_failed == nullptr ||
        !self->owner_.on_proxy_connect_failed(self->owner_.arg, std::move(error))) {
        return;
    }
    // The retry waits for on_close(), which still has to close the old connection. A null direct
    // proxy is harmless: on_close() then reports the error to the user.
    if (self->fallback_.has_value() && self->owner_.get_direct_proxy != nullptr) {
        self->fallback_->direct_proxy = self->owner_.get_direct_proxy(self->owner_.arg);
    }
}

void ProxiedSocket::on_connected(void* arg, uint32_t /*conn_id*/) {
    auto* self = static_cast<ProxiedSocket*>(arg);
    HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] ...", self->id_);
    // Once connected, a later close is the user's to handle and must not trigger a retry.
    self->fallback_.reset();
    Socket::Callbacks cbs = self->user_callbacks();
    if (cbs.on_connected != nullptr) {
        cbs.on_connected(cbs.arg);
    }
}

void ProxiedSocket::on_read(void* arg, Uint8View data) {
    auto* self = static_cast<ProxiedSocket*>(arg);
    HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}", self->id_, data.size());
    Socket::Callbacks cbs = self->user_callbacks();
    if (cbs.on_read != nullptr) {
        cbs.on_read(cbs.arg, data);
    }
}

void ProxiedSocket::on_close(void* arg, Error<SocketError> error) {
    auto* self = static_cast<ProxiedSocket*>(arg);
    if (error != nullptr) {
        HC_LOG(self->log_, LOG_LEVEL_DEBUG, "[id={}] {}", self->id_, error->str());
    }
    // Taken out before the retry, because connect() stores a fresh record in fallback_.
    std::optional<Fallback> fallback = std::exchange(self->fallback_, std::nullopt);
    if (fallback.has_value() && fallback->direct_proxy != nullptr) {
        HC_LOG(self->log_, LOG_LEVEL_DEBUG, "[id={}] Falling back to direct connection", self->id_);
        // The id must be closed on the proxy that issued it, before proxy_ changes. If it were
        // kept, set_callbacks() inside connect() would pass the old id to the new proxy.
        if (self->connected()) {
            self->proxy_->close_connection(*self->conn_id_);
            self->conn_id_.reset();
        }
        self->proxy_ = fallback->direct_proxy;
        std::optional<Micros> remaining;
        if (fallback->start_and_timeout.has_value()) {
            auto [start, timeout] = *fallback->start_and_timeout;
            auto elapsed = std::chrono::duration_cast<Micros>(EventLoop::now() - start);
            // With a timeout of 30 s and 12 s elapsed, 18 s are passed on; an overrun gives zero,
            // not a negative time.
            remaining = std::max(Micros{0}, timeout - elapsed);
        }
        Error<SocketError> retry = self->connect({fallback->loop, fallback->peer, self->user_callbacks(), remaining});
        // The user hears nothing of the first close when the retry gets under way. If it fails at
        // once, its error replaces the original one.
        if (retry == nullptr) {
            return;
        }
        HC_LOG(self->log_, LOG_LEVEL_DEBUG, "[id={}] Failed to fall back", self->id_);
        error = std::move(retry);
    }
    Socket::Callbacks cbs = self->user_callbacks();
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, std::move(error));
    }
}

}  // namespace hc::dns
