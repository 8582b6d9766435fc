/*
 * Keeps a record of the client connections opened here and moves messages both ways through it.
 * send turns the client's bytes into single queries for on_dns_request; send_response passes one
 * answer back, and for TCP raise_read offers the framed bytes and keeps what the Tunnel leaves.
 * Counters of unanswered queries decide when a UDP connection, or a TCP one whose client has
 * stopped sending, is closed. Notices that arise inside the Tunnel's own calls are gathered in
 * lists and raised by one event-loop task. Handlers may re-enter and erase a record, so it is
 * found again by id afterwards.
 */
#include "keelway/vpn/dns/dns_handler_server_upstream_base.h"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "keelway/net/vpn_client.h"

namespace hc {

namespace {

// A destination is either a socket address or a name with a port, and the port is read from
// whichever it holds.
uint16_t destination_port(const TunnelAddress& dst) {
    if (const auto* address = std::get_if<SocketAddress>(&dst)) {
        return address->port();
    }
    return std::get<NamePort>(dst).second;
}

}  // namespace

std::string to_string(const DnsHandlerServerUpstreamBase::ConnectionInfo& info) {
    static const TunnelAddressPair NONE;
    // An info without addresses can still be printed: an empty pair takes their place.
    const TunnelAddressPair& addresses = info.addresses != nullptr ? *info.addresses : NONE;
    return fmt::format("[R:{}] {} -> {} proto: {} app: {}", info.id, addresses.src.str(),
                       tunnel_address_to_string(addresses.dst), info.protocol, info.app_name);
}

// The high byte goes first: a message of 300 bytes gets the prefix 01 2C. The length must fit in
// those two bytes, so 65535 is the largest that can be framed.
void append_framed(Uint8Vector& buffer, const uint8_t* data, size_t length) {
    buffer.push_back(uint8_t(length >> 8));
    buffer.push_back(uint8_t(length));
    buffer.insert(buffer.end(), data, data + length);
}

DnsHandlerServerUpstreamBase::DnsHandlerServerUpstreamBase(int id) : DnsHandler(id) {}

DnsHandlerServerUpstreamBase::~DnsHandlerServerUpstreamBase() = default;

// There is nothing to connect to here, so the session is open at once and the timeout is ignored.
bool DnsHandlerServerUpstreamBase::open_session(std::optional<std::chrono::milliseconds>) {
    return true;
}

// The result borrows the addresses and the name from the record and must not outlive it; send
// replaces both with copies for that reason.
DnsHandlerServerUpstreamBase::ConnectionInfo DnsHandlerServerUpstreamBase::info_of(const UpstreamConnection& conn) {
    return {conn.id, conn.protocol, &conn.addresses, conn.app_name};
}

// The pointer is good until this connection is closed, which destroys the record.
const DnsHandlerServerUpstreamBase::UpstreamConnection* DnsHandlerServerUpstreamBase::find_upstream_connection(
    uint64_t id) const {
    auto it = connections_.find(id);
    return it != connections_.end() ? &it->second : nullptr;
}

uint64_t DnsHandlerServerUpstreamBase::open_connection(const TunnelAddressPair& addr, int proto,
                                                       std::string_view app_name) {
    if (destination_port(addr.dst) != DNS_PORT) {
        // Refused before an id is taken or a record made, so there is nothing to clean up.
        return NON_ID;
    }
    uint64_t id = vpn_->server_connection_id.take();
    UpstreamConnection& conn = connections_[id];
    conn.id = id;
    conn.protocol = proto;
    conn.addresses = addr;
    conn.app_name = std::string{app_name};
    // The opened event is deferred so that the caller has the returned id before it hears about
    // the connection.
    pending_opened_.push_back(id);
    post_deferred_events();
    return id;
}

void DnsHandlerServerUpstreamBase::post_deferred_events() {
    if (deferred_events_task_.has_value()) {
        return;
    }
    deferred_events_task_ = event_loop::submit(vpn_->ev_loop, [this] {
        // Let go first, so that notices added while the handlers run get a task of their own.
        deferred_events_task_.release();
        run_deferred_events();
    });
}

void DnsHandlerServerUpstreamBase::run_deferred_events() {
    // The lists are taken out as a whole, since handlers may add to them during the loops. The
    // order matters for a connection with several notices: one that sent 40 bytes and was then
    // closed asynchronously is reported as opened, 40 bytes sent, closed. Flushes come last and
    // skip connections that are gone by then.
    std::vector<uint64_t> opened = std::exchange(pending_opened_, {});
    std::vector<std::pair<uint64_t, size_t>> sent = std::exchange(pending_sent_, {});
    std::vector<uint64_t> closed = std::exchange(pending_closed_, {});
    std::vector<uint64_t> flush = std::exchange(pending_flush_, {});
    for (uint64_t id : opened) {
        uint64_t copy = id;
        raise(SERVER_EVENT_CONNECTION_OPENED, &copy);
    }
    for (auto [id, length] : sent) {
        ServerDataSentEvent event{id, length};
        raise(SERVER_EVENT_DATA_SENT, &event);
    }
    for (uint64_t id : closed) {
        uint64_t copy = id;
        raise(SERVER_EVENT_CONNECTION_CLOSED, &copy);
    }
    for (uint64_t id : flush) {
        flush_responses(id);
    }
}

void DnsHandlerServerUpstreamBase::update_flow_control(uint64_t id, TcpFlowCtrlInfo info) {
    // No room means no reason to offer the answers again.
    if (info.send_buffer_size == 0) {
        return;
    }
    auto it = connections_.find(id);
    // Called from inside the Tunnel's read as well, while the answers are out of the
    // record: those are handled by the read itself.
    if (it == connections_.end() || it->second.protocol == IPPROTO_UDP || it->second.response_buffer.empty()) {
        return;
    }
    // Deferred: the report comes from inside the client side's own events.
    if (std::find(pending_flush_.begin(), pending_flush_.end(), id) == pending_flush_.end()) {
        pending_flush_.push_back(id);
    }
    post_deferred_events();
}

void DnsHandlerServerUpstreamBase::flush_responses(uint64_t id) {
    auto it = connections_.find(id);
    // Checked again because the connection may have closed, or a newer answer may have taken the
    // waiting bytes along, since the flush was queued.
    if (it == connections_.end() || it->second.response_buffer.empty()) {
        return;
    }
    if (!raise_read(it->second)) {
        close_connection(id, false, false);
        return;
    }
    // These may have been the last bytes a half-closed connection was waiting to deliver.
    close_after_shutdown_if_done(id);
}

// The record goes at once in every case; async delays only the closed event. Calls that come back
// for this id therefore find no connection, and a second close logs a warning without raising the
// event again. The paired listener-side connection is closed along with it, before the Tunnel is
// told.
void DnsHandlerServerUpstreamBase::close_connection(uint64_t id, bool, bool async) {
    if (auto it = std::find(pending_opened_.begin(), pending_opened_.end(), id); it != pending_opened_.end()) {
        // Never announced: the Tunnel hears of it neither way, and nothing of it stays.
        pending_opened_.erase(it);
        connections_.erase(id);
        close_listener_connection_by_upstream_conn_id(id);
        return;
    }
    if (connections_.erase(id) == 0) {
        warnlog(log_, "[upstream] Connection R:{} does not exist", id);
        return;
    }
    close_listener_connection_by_upstream_conn_id(id);
    if (!async) {
        uint64_t copy = id;
        raise(SERVER_EVENT_CONNECTION_CLOSED, &copy);
        return;
    }
    pending_closed_.push_back(id);
    post_deferred_events();
}

void DnsHandlerServerUpstreamBase::shutdown_send(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        warnlog(log_, "[upstream] Connection R:{} does not exist", id);
        return;
    }
    it->second.send_shutdown = true;
    // With nothing outstanding the connection closes now; otherwise send_response or
    // flush_responses repeats the check later.
    close_after_shutdown_if_done(id);
}

void DnsHandlerServerUpstreamBase::close_after_shutdown_if_done(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.send_shutdown) {
        return;
    }
    const UpstreamConnection& conn = it->second;
    // A TCP connection must have both its queries answered and its answers taken. After two
    // queries and one answer the count is 1 and it stays; after the second answer the count is 0,
    // but 20 bytes still in the buffer hold it open until a flush. For UDP the count alone
    // decides.
    bool done = conn.protocol == IPPROTO_UDP ? conn.pending_udp_requests <= 0
                                             : conn.pending_tcp_requests <= 0 && conn.response_buffer.empty();
    if (done) {
        dbglog(log_, "[upstream] [R:{}] Client finished sending and every query is answered", id);
        // Asynchronous, because shutdown_send reaches this from inside the caller's own call.
        close_connection(id, false, true);
    }
}

// Takes everything it is given: the result is the full length, or -1 for an unknown connection. A
// TCP chunk may hold part of a query or several of them, and the reassembly carries the partial
// one over to the next call.
ssize_t DnsHandlerServerUpstreamBase::send(uint64_t id, const uint8_t* data, size_t length) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        warnlog(log_, "[upstream] Connection R:{} does not exist", id);
        return -1;
    }
    UpstreamConnection& conn = it->second;
    // The handler may re-enter and close this connection: it gets copies.
    ConnectionInfo info = info_of(conn);
    TunnelAddressPair addresses = conn.addresses;
    std::string app_name = conn.app_name;
    info.addresses = &addresses;
    info.app_name = app_name;
    if (conn.protocol == IPPROTO_UDP) {
        // Counted before the query is handed on, since its answer may arrive inside on_dns_request
        // and count down again.
        ++conn.pending_udp_requests;
        on_dns_request(info, data, length);
        return ssize_t(length);
    }
    if (length > 0) {
        // Successive chunks of one connection merge into one report: 100 bytes and then 50 are
        // reported as 150. A chunk of another connection in between starts a new entry.
        if (!pending_sent_.empty() && pending_sent_.back().first == id) {
            pending_sent_.back().second += length;
        } else {
            pending_sent_.emplace_back(id, length);
        }
        post_deferred_events();
    }
    // The buffer leaves the record while the queries are handed on.
    dns::TcpDnsBuffer buffer = std::move(conn.request_buffer);
    conn.request_buffer = {};
    cut_framed_messages(buffer, data, length, [&](const Uint8Vector& message) {
        // An earlier query of the same chunk may have led to a close; the remaining ones are then
        // skipped.
        if (auto found = connections_.find(id); found != connections_.end()) {
            ++found->second.pending_tcp_requests;
            on_dns_request(info, message.data(), message.size());
        }
    });
    // Put back only into a surviving record, with whatever partial query is left.
    if (auto found = connections_.find(id); found != connections_.end()) {
        found->second.request_buffer = std::move(buffer);
    }
    return ssize_t(length);
}

// Delivers one answer and counts its query as done. An answer that arrives after its client has
// gone is dropped with only a debug line.
void DnsHandlerServerUpstreamBase::send_response(uint64_t id, const uint8_t* data, size_t length) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        dbglog(log_, "[upstream] Connection R:{} does not exist", id);
        return;
    }
    UpstreamConnection& conn = it->second;
    if (conn.protocol == IPPROTO_UDP) {
        ServerReadEvent event{id, data, length, 0};
        raise(SERVER_EVENT_READ, &event);
        // The Tunnel may have closed the connection inside the event: the record is
        // looked up again (its texts are only made for a log line that is written).
        auto found = connections_.find(id);
        if (event.result < 1) {
            if (found != connections_.end()) {
                infolog(log_, "[upstream] Failed to send UDP {} ({}) <- {}: handler returned {}",
                        found->second.addresses.src.str(), found->second.app_name,
                        tunnel_address_to_string(found->second.addresses.dst), event.result);
            } else {
                infolog(log_, "[upstream] Failed to send UDP: handler returned {}, connection R:{} is gone",
                        event.result, id);
            }
            return;
        }
        if (found == connections_.end()) {
            return;
        }
        // The last outstanding answer ends a UDP connection: with two queries sent, the first
        // answer leaves 1 and the second reaches 0 and closes it.
        if (--found->second.pending_udp_requests <= 0) {
            dbglog(log_, "[upstream] [R:{}] All DNS requests answered for connection {} -> {} proto: {} app: {}", id,
                   found->second.addresses.src.str(), tunnel_address_to_string(found->second.addresses.dst),
                   found->second.protocol, found->second.app_name);
            close_connection(id, false, false);
        }
        return;
    }
    --conn.pending_tcp_requests;
    // Goes behind earlier answers the Tunnel has not taken, so that the client's stream stays in
    // order.
    append_framed(conn.response_buffer, data, length);
    if (!raise_read(conn)) {
        close_connection(id, false, false);
        return;
    }
    // Passes the id because the read may have destroyed the record that conn refers to.
    close_after_shutdown_if_done(id);
}

// Returns false when the caller must close the connection: the Tunnel reported an error or more
// than MAX_BUFFERED_BYTES remain. A connection closed during the event gives true, as there is
// nothing left to close.
bool DnsHandlerServerUpstreamBase::raise_read(UpstreamConnection& conn) {
    uint64_t id = conn.id;
    // Out of the record while the Tunnel reads it: the Tunnel may re-enter and close.
    Uint8Vector buffer = std::move(conn.response_buffer);
    ServerReadEvent event{id, buffer.data(), buffer.size(), 0};
    raise(SERVER_EVENT_READ, &event);
    if (event.result < 0) {
        infolog(log_, "[upstream] Failed to send TCP data as upstream: handler returned {}", event.result);
        return false;
    }
    // Drops what the Tunnel took: with 500 bytes offered and 200 taken, 300 stay for the next
    // answer or flush. The minimum bounds the erase by the buffer's size.
    buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(std::min(size_t(event.result), buffer.size())));
    auto found = connections_.find(id);
    if (found == connections_.end()) {
        return true;
    }
    UpstreamConnection& current = found->second;
    // Answers that arrived during the event are in the record and follow the older remainder.
    buffer.insert(buffer.end(), current.response_buffer.begin(), current.response_buffer.end());
    current.response_buffer = std::move(buffer);
    if (current.response_buffer.size() > MAX_BUFFERED_BYTES) {
        warnlog(log_, "[upstream] Receive buffer for connection R:{} (({}) {} -> {}) is getting too long", id,
                current.app_name, current.addresses.src.str(), tunnel_address_to_string(current.addresses.dst));
        return false;
    }
    return true;
}

// The mark stays for the life of the record; nothing here clears it.
void DnsHandlerServerUpstreamBase::notify_vpn_resolver_connection(uint64_t server_id) {
    auto it = connections_.find(server_id);
    if (it == connections_.end()) {
        warnlog(log_, "[upstream] Connection R:{} does not exist", server_id);
        return;
    }
    it->second.vpn_resolver = true;
}

// An unknown id counts as not the resolver's, so false may also mean that the connection has
// closed.
bool DnsHandlerServerUpstreamBase::is_vpn_resolver_upstream_connection(uint64_t server_id) const {
    auto it = connections_.find(server_id);
    if (it == connections_.end()) {
        warnlog(log_, "[upstream] Connection R:{} does not exist", server_id);
        return false;
    }
    return it->second.vpn_resolver;
}

}  // namespace hc
