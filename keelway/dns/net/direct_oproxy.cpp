/*
 * Relays events between plain sockets and the owners of connections addressed by number, with no
 * proxy in between. Connecting creates a socket and a heap record that holds the socket and the
 * owner's callbacks. The record's address is the argument of the socket's callbacks, so an event
 * reaches its owner without a map lookup. The record must therefore stay alive while the socket
 * can still call back, and closing and resetting both silence the socket before the record is
 * destroyed.
 */
#include "keelway/dns/net/direct_oproxy.h"

#include <utility>
#include <vector>

namespace hc::dns {

// The bootstrapper is cleared in the by-value argument before the base class receives it; the
// caller's own parameters keep theirs.
DirectOProxy::DirectOProxy(Parameters parameters)
    : OutboundProxy("DirectOProxy", nullptr, [&] {
          parameters.bootstrapper = nullptr;
          return parameters;
      }()) {
    connections_.max_load_factor(1.0);
}

DirectOProxy::~DirectOProxy() = default;

std::optional<int> DirectOProxy::get_fd(uint32_t conn_id) const {
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) {
        return std::nullopt;
    }
    return it->second->socket->get_fd();
}

Error<SocketError> DirectOProxy::send(uint32_t conn_id, Uint8View data) {
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) {
        return make_error(SE_NON_EXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    return it->second->socket->send(data);
}

bool DirectOProxy::set_timeout(uint32_t conn_id, Micros timeout) {
    auto it = connections_.find(conn_id);
    return it != connections_.end() && it->second->socket->set_timeout(timeout);
}

// With no proxy to reach first, both connect steps are the same direct connect to the peer.
Error<SocketError> DirectOProxy::connect_to_proxy(uint32_t conn_id, const ConnectParameters& parameters) {
    return connect_through_proxy(conn_id, parameters);
}

Error<SocketError> DirectOProxy::connect_through_proxy(uint32_t conn_id, const ConnectParameters& parameters) {
    if (connections_.contains(conn_id)) {
        return make_error(SE_DUPLICATE_CONNECTION_ID, std::to_string(conn_id));
    }
    SocketPtr socket = parameters_.create_socket(parameters_.create_socket_arg, parameters.proto, std::nullopt);
    if (socket == nullptr) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS, "No socket for the transport protocol");
    }
    // The socket's callbacks keep a raw pointer to this record. On the heap its address survives
    // the moves of the unique_ptr when the connection is closed or reset.
    auto record = std::make_unique<Connection>(Connection{this, conn_id, std::move(socket), parameters});
    Connection* conn = record.get();
    connections_.emplace(conn_id, std::move(record));
    Error<SocketError> error =
        conn->socket->connect({parameters.loop,
                               conn->parameters.peer,
                               {&DirectOProxy::on_connected, &DirectOProxy::on_read, &DirectOProxy::on_close, conn},
                               parameters.timeout});
    // A connect that fails to start leaves no entry behind, so the same id can be used again.
    if (error != nullptr) {
        connections_.erase(conn_id);
    }
    return error;
}

Error<SocketError> DirectOProxy::set_callbacks_impl(uint32_t conn_id, Callbacks callbacks) {
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) {
        return make_error(SE_NON_EXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    Connection* conn = it->second.get();
    // The static handlers read the owner's callbacks from the record at each event, so the record
    // must change together with the socket.
    conn->parameters.callbacks = callbacks;
    return conn->socket->set_callbacks(relayed_callbacks(
        callbacks, {&DirectOProxy::on_connected, &DirectOProxy::on_read, &DirectOProxy::on_close, conn}));
}

// An unknown id is ignored, so closing twice does nothing the second time.
void DirectOProxy::close_connection_impl(uint32_t conn_id) {
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) {
        return;
    }
    std::unique_ptr<Connection> conn = std::move(it->second);
    connections_.erase(it);
    // Silenced first: nothing pending on the socket may reach the owner any more.
    conn->socket->set_callbacks({});
}

void DirectOProxy::reset_connections() {
    std::unordered_map<uint32_t, std::unique_ptr<Connection>> taken;
    taken.max_load_factor(1.0);
    // The map is emptied before an owner is called. An on_close that closes its own id finds
    // nothing to do, and one that opens a new connection adds it to connections_ without
    // disturbing this loop.
    taken.swap(connections_);
    for (auto& [conn_id, conn] : taken) {
        conn->socket->set_callbacks({});
        const Callbacks& cbs = conn->parameters.callbacks;
        if (cbs.on_close != nullptr) {
            cbs.on_close(cbs.arg, make_error(SE_PROXY_ERROR, "Reset re-routed directly connection"));
        }
    }
}

void DirectOProxy::on_connected(void* arg) {
    auto* conn = static_cast<Connection*>(arg);
    const Callbacks& cbs = conn->parameters.callbacks;
    if (cbs.on_connected != nullptr) {
        cbs.on_connected(cbs.arg, conn->id);
    }
}

void DirectOProxy::on_read(void* arg, Uint8View data) {
    auto* conn = static_cast<Connection*>(arg);
    const Callbacks& cbs = conn->parameters.callbacks;
    if (cbs.on_read != nullptr) {
        cbs.on_read(cbs.arg, data);
    }
}

// Forwarding the close keeps the record in the map: the id counts as taken until
// close_connection_impl or reset_connections removes it.
void DirectOProxy::on_close(void* arg, Error<SocketError> error) {
    auto* conn = static_cast<Connection*>(arg);
    const Callbacks& cbs = conn->parameters.callbacks;
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, std::move(error));
    }
}

}  // namespace hc::dns
