/*
 * Feeds the handler's own client connections and cuts their answers back into messages.
 * send_as_listener queues a first query and raises a connect request; complete_connect_request
 * then enables reading, and raise_read passes on what was queued, while answers arrive through
 * send. connections_ holds the records and pairs_ finds the one serving an upstream-side
 * connection; raise_closed removes both entries before it reports the end. Raised events may
 * re-enter this class, so a record is looked up again by id before it is touched after one. Closes
 * and reads that must not run inside the caller are collected in lists and done by one event-loop
 * task.
 */
#include "keelway/vpn/dns/dns_handler_client_listener_base.h"

#include <netinet/in.h>

#include <utility>

#include "keelway/net/vpn_client.h"

namespace hc {

DnsHandlerClientListenerBase::DnsHandlerClientListenerBase() = default;

DnsHandlerClientListenerBase::~DnsHandlerClientListenerBase() = default;

// The pointer survives the opening and closing of other connections, since unordered_map keeps its
// elements in place, but not the closing of this one.
const DnsHandlerClientListenerBase::ListenerConnection* DnsHandlerClientListenerBase::find_listener_connection(
    uint64_t id) const {
    auto it = connections_.find(id);
    return it != connections_.end() ? &it->second : nullptr;
}

// The returned id does not prove delivery: it is also returned when a datagram was dropped or when
// the Tunnel rejected the new connection inside the connect request.
uint64_t DnsHandlerClientListenerBase::send_as_listener(const DnsHandlerServerUpstreamBase::ConnectionInfo& info,
                                                        const uint8_t* data, size_t length, bool direct) {
    static const TunnelAddressPair NONE;
    const TunnelAddressPair& addresses = info.addresses != nullptr ? *info.addresses : NONE;
    if (auto pair = pairs_.find(info.id); pair != pairs_.end()) {
        uint64_t listener_id = pair->second;
        auto it = connections_.find(listener_id);
        if (it == connections_.end()) {
            // A pairing whose record is gone is removed, and the query falls through to open a new
            // connection.
            pairs_.erase(pair);
        } else {
            ListenerConnection& conn = it->second;
            if (conn.protocol != IPPROTO_UDP) {
                // Appended before the read is raised, so that the query goes out behind bytes the
                // Tunnel has not taken yet. With reading off, raise_read leaves it in the buffer
                // and reports success.
                append_framed(conn.query_buffer, data, length);
                if (!raise_read(conn)) {
                    close_connection(listener_id, false, true);
                }
            } else if (conn.read_enabled) {
                ClientReadEvent event{listener_id, data, length, 0};
                raise(CLIENT_EVENT_READ, &event);
                // A refused datagram is lost, not queued again, and the connection stays open.
                if (event.result < 1) {
                    infolog(log_, "[upstream] Failed to send UDP {} ({}) -> {}: handler returned {}",
                            addresses.src.str(), info.app_name, tunnel_address_to_string(addresses.dst), event.result);
                }
            } else if (conn.pending_datagrams.size() >= MAX_PENDING_DATAGRAMS) {
                // With ten datagrams already waiting, the new one is dropped and the older ones
                // keep their places.
                infolog(log_, "[upstream] Failed to send UDP {} ({}) -> {}: read disabled", addresses.src.str(),
                        info.app_name, tunnel_address_to_string(addresses.dst));
            } else {
                conn.pending_datagrams.emplace_back(data, data + length);
            }
            return listener_id;
        }
    }
    uint64_t listener_id = engine_->listener_client_id.take();
    ListenerConnection& conn = connections_[listener_id];
    conn.id = listener_id;
    conn.upstream_conn_id = info.id;
    conn.protocol = info.protocol;
    pairs_[info.id] = listener_id;
    // Queued before the request: the Tunnel may accept the connection inside it.
    if (conn.protocol == IPPROTO_UDP) {
        conn.pending_datagrams.emplace_back(data, data + length);
    } else {
        append_framed(conn.query_buffer, data, length);
    }
    // The event points at these local copies, not into the caller's addresses.
    SocketAddress src = addresses.src;
    TunnelAddress dst = addresses.dst;
    ClientConnectRequestEvent event{listener_id, info.protocol, &src, &dst, {}, direct};
    raise(CLIENT_EVENT_CONNECT_REQUEST, &event);
    return listener_id;
}

// Anything but CCR_PASS closes the connection at once, and the queued queries go with its record.
// The next query of the same upstream-side connection then opens a new one.
void DnsHandlerClientListenerBase::complete_connect_request(uint64_t id, ClientConnectResult result) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        warnlog(log_, "[listener] Connection L:{} does not exist", id);
        return;
    }
    if (result != CCR_PASS) {
        dbglog(log_, "[listener] Connection L:{} rejected: {}", id, enum_name(result));
        close_connection(id, false, false);
        return;
    }
    // Set before raise_read below, which sends nothing while reading is off.
    it->second.read_enabled = true;
    uint64_t copy = id;
    raise(CLIENT_EVENT_CONNECTION_ACCEPTED, &copy);
    // The Tunnel may close the connection inside the accepted event, so the earlier iterator is
    // not used again.
    auto found = connections_.find(id);
    if (found != connections_.end() && !raise_read(found->second)) {
        close_connection(id, false, false);
    }
}

// Returns false only when the caller has to close the connection: the Tunnel refused TCP data or
// too much of it is waiting. Reading turned off, an empty queue, refused datagrams and a
// connection that vanished meanwhile all count as success.
bool DnsHandlerClientListenerBase::raise_read(ListenerConnection& conn) {
    if (!conn.read_enabled) {
        return true;
    }
    uint64_t id = conn.id;
    if (conn.protocol == IPPROTO_UDP) {
        // Out of the record while the Tunnel takes them: it may re-enter and close.
        std::deque<Uint8Vector> datagrams = std::move(conn.pending_datagrams);
        conn.pending_datagrams.clear();
        while (!datagrams.empty()) {
            ClientReadEvent event{id, datagrams.front().data(), datagrams.front().size(), 0};
            raise(CLIENT_EVENT_READ, &event);
            if (event.result < 1) {
                infolog(log_, "[listener] Failed to send pending UDP messages: handler returned {}", event.result);
                // The datagrams left in the local queue are dropped along with the refused one.
                return true;
            }
            datagrams.pop_front();
            if (connections_.find(id) == connections_.end()) {
                return true;
            }
        }
        return true;
    }
    if (conn.query_buffer.empty()) {
        return true;
    }
    Uint8Vector buffer = std::move(conn.query_buffer);
    conn.query_buffer.clear();
    ClientReadEvent event{id, buffer.data(), buffer.size(), 0};
    raise(CLIENT_EVENT_READ, &event);
    if (event.result < 0) {
        infolog(log_, "[listener] Failed to send TCP data as client: handler returned {}", event.result);
        return false;
    }
    // Only the bytes taken are removed: of 100 bytes with a result of 60, the last 40 stay; a
    // result of 0 keeps them all. The minimum keeps the erase inside the buffer.
    buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(std::min(size_t(event.result), buffer.size())));
    auto found = connections_.find(id);
    if (found == connections_.end()) {
        return true;
    }
    ListenerConnection& current = found->second;
    // Queries framed during the event landed in the record's buffer and belong behind the
    // remainder, or the stream would be out of order: 40 bytes left and 30 new ones make 70, the
    // 40 first.
    buffer.insert(buffer.end(), current.query_buffer.begin(), current.query_buffer.end());
    current.query_buffer = std::move(buffer);
    if (current.query_buffer.size() > MAX_BUFFERED_BYTES) {
        warnlog(log_, "[listener] Send buffer for connection L:{} is getting too long", id);
        return false;
    }
    return true;
}

ssize_t DnsHandlerClientListenerBase::send(uint64_t id, const uint8_t* data, size_t length) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        warnlog(log_, "[listener] Connection L:{} does not exist", id);
        return -1;
    }
    ListenerConnection& conn = it->second;
    // Copied out because the answer's handler may close this connection and destroy the record.
    uint64_t upstream_id = conn.upstream_conn_id;
    if (conn.protocol == IPPROTO_UDP) {
        on_dns_response(upstream_id, data, length);
        return ssize_t(length);
    }
    // The reassembly is held locally while answers are handed on and is put back, with any partial
    // answer, only if the connection still exists.
    dns::TcpDnsBuffer buffer = std::move(conn.answer_buffer);
    conn.answer_buffer = {};
    cut_framed_messages(buffer, data, length, [&](const Uint8Vector& message) {
        on_dns_response(upstream_id, message.data(), message.size());
    });
    if (auto found = connections_.find(id); found != connections_.end()) {
        found->second.answer_buffer = std::move(buffer);
    }
    return ssize_t(length);
}

void DnsHandlerClientListenerBase::turn_read(uint64_t id, bool on) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        warnlog(log_, "[listener] Connection L:{} does not exist", id);
        return;
    }
    ListenerConnection& conn = it->second;
    // Tests the old flag, so only a change from off to on with bytes waiting schedules a read. The
    // read runs from the event loop, by which time the flag below is set.
    if (conn.protocol == IPPROTO_TCP && on && !conn.read_enabled && !conn.query_buffer.empty()) {
        pending_read_.push_back(id);
        post_deferred_events();
    }
    conn.read_enabled = on;
}

// An asynchronous close leaves the record and its pairing in place until the task runs; a
// synchronous one removes them and raises the event before returning. The graceful flag makes no
// difference.
void DnsHandlerClientListenerBase::close_connection(uint64_t id, bool, bool async) {
    if (connections_.find(id) == connections_.end()) {
        warnlog(log_, "[listener] Connection L:{} does not exist", id);
        return;
    }
    if (!async) {
        raise_closed(id);
        return;
    }
    if (std::find(pending_closed_.begin(), pending_closed_.end(), id) == pending_closed_.end()) {
        pending_closed_.push_back(id);
    }
    post_deferred_events();
}

// Returns quietly for an unknown id, because a connection queued for closing may have been closed
// synchronously before the task ran.
void DnsHandlerClientListenerBase::raise_closed(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    // Forgotten before the event: the next query of the upstream-side connection then
    // opens a new connection instead of going to a closed one.
    if (auto pair = pairs_.find(it->second.upstream_conn_id); pair != pairs_.end() && pair->second == id) {
        pairs_.erase(pair);
    }
    connections_.erase(it);
    ClientConnectionClosedEvent event{id, 0, nullptr};
    raise(CLIENT_EVENT_CONNECTION_CLOSED, &event);
}

void DnsHandlerClientListenerBase::post_deferred_events() {
    if (deferred_events_task_.has_value()) {
        return;
    }
    deferred_events_task_ = event_loop::submit(engine_->ev_loop, [this] {
        // Let go before the run, so that work queued by the event handlers submits a new task
        // instead of counting as already scheduled.
        deferred_events_task_.release();
        run_deferred_events();
    });
}

void DnsHandlerClientListenerBase::run_deferred_events() {
    // The lists are swapped out first, as handlers may add to them during the loops. Closes go
    // before reads, so an id in both lists is closed and then skipped by the second loop.
    std::vector<uint64_t> closed = std::exchange(pending_closed_, {});
    std::vector<uint64_t> read = std::exchange(pending_read_, {});
    for (uint64_t id : closed) {
        raise_closed(id);
    }
    for (uint64_t id : read) {
        auto it = connections_.find(id);
        if (it != connections_.end() && !raise_read(it->second)) {
            close_connection(id, false, false);
        }
    }
}

void DnsHandlerClientListenerBase::close_listener_connection_by_upstream_conn_id(uint64_t upstream_id) {
    auto pair = pairs_.find(upstream_id);
    if (pair == pairs_.end()) {
        // Logged at debug level only: an upstream-side connection has a pair only if a query of it
        // went through send_as_listener.
        dbglog(log_, "[listener] Connection for upstream connection R:{} does not exist", upstream_id);
        return;
    }
    close_connection(pair->second, false, false);
}

}  // namespace hc
