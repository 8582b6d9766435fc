/*
 * Serves tunnel connections with TCP and UDP sockets opened straight to the destination, and
 * answers pings by attempting a TCP connection to the pinged host. Connections are kept in maps by
 * id; each socket's handler gets a heap context that leads back to the upstream and the id, and
 * turns socket events into raise() calls. Results that must not reach a caller inside its own call
 * are queued and delivered by a single event loop task, report(). Listeners may close connections
 * while an event is being raised, so code that goes on after raise() has to look the id up again.
 */
#include "keelway/vpn/direct_upstream.h"

#include <netinet/in.h>

#include <cerrno>
#include <utility>

#include "keelway/common/logger.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"

namespace hc {

namespace {

const Logger g_log("DIRECT_UPSTREAM");

// The UDP length field has 16 bits, so a buffer of this size holds a whole datagram.
constexpr size_t MAX_DATAGRAM = 65535;
// Bounds the work done for one readable event, so that a busy connection gives the event loop back
// to the others.
constexpr int MAX_READ_ROUNDS = 64;

constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_DEST_UNREACH = 3;
constexpr uint8_t ICMP_TIME_EXCEEDED = 11;
constexpr uint8_t ICMP6_DST_UNREACH = 1;
constexpr uint8_t ICMP6_TIME_EXCEEDED = 3;
constexpr uint8_t ICMP6_ECHO_REPLY = 129;
// Neither an answer nor a known error: what the probe's failure maps to otherwise.
constexpr uint8_t ICMP_UNKNOWN_FAILURE = 84;

}  // namespace

#define up_log(level_, format_, ...) HC_LOG(g_log, level_, "[{}] " format_, id_ __VA_OPT__(, ) __VA_ARGS__)

// Translates the outcome of a probe into the ICMP type and code of the peer's address family.
// EHOSTUNREACH, for example, becomes type 3 code 1 for an IPv4 peer and type 1 code 3 for an IPv6
// one. An error without a case, such as -1, keeps the preset ICMP_UNKNOWN_FAILURE with code 0.
IcmpEchoReply direct_upstream_echo_reply(const SocketAddress& peer, uint16_t id, uint16_t seqno, int error) {
    IcmpEchoReply reply{peer, id, seqno, ICMP_UNKNOWN_FAILURE, 0};
    bool v4 = peer.is_ipv4();
    switch (error) {
        case 0:
            reply.type = v4 ? ICMP_ECHO_REPLY : ICMP6_ECHO_REPLY;
            break;
        case ENETUNREACH:
            reply.type = v4 ? ICMP_DEST_UNREACH : ICMP6_DST_UNREACH;
            reply.code = 0;
            break;
        case ETIMEDOUT:
            reply.type = v4 ? ICMP_TIME_EXCEEDED : ICMP6_TIME_EXCEEDED;
            reply.code = 0;
            break;
        case EHOSTUNREACH:
            reply.type = v4 ? ICMP_DEST_UNREACH : ICMP6_DST_UNREACH;
            reply.code = v4 ? 1 : 3;
            break;
        default:
            break;
    }
    return reply;
}

DirectUpstream::DirectUpstream(int id, std::chrono::milliseconds udp_timeout)
    : ServerUpstream(id), udp_timeout_(udp_timeout), datagram_(MAX_DATAGRAM) {}

DirectUpstream::~DirectUpstream() {
    // The pending task captures this, so it goes first. Unlike close_session, the destructor
    // raises no close events of its own.
    report_task_.reset();
    icmp_requests_.clear();
    tcp_connections_.clear();
    udp_connections_.clear();
}

bool DirectUpstream::open_session(std::optional<std::chrono::milliseconds>) {
    // There is no handshake to wait for, so the listener gets this event before open_session
    // returns.
    raise(SERVER_EVENT_SESSION_OPENED, nullptr);
    return true;
}

void DirectUpstream::close_session() {
    up_log(LOG_LEVEL_DEBUG, "...");
    // The ids are collected first because close_connection erases from these maps and raises
    // events, either of which would upset an iteration over them.
    std::vector<uint64_t> ids;
    for (const auto& [id, conn] : tcp_connections_) {
        ids.push_back(id);
    }
    for (const auto& [id, conn] : udp_connections_) {
        ids.push_back(id);
    }
    for (uint64_t id : ids) {
        // An id that a listener has closed in the meantime is found in neither map and raises
        // nothing.
        close_connection(id, false, false);
    }
    // Probes still under way and replies still queued are dropped without an answer.
    icmp_requests_.clear();
    replies_to_report_.clear();
    up_log(LOG_LEVEL_DEBUG, "Done");
}

uint64_t DirectUpstream::open_connection(const TunnelAddressPair& addr, int proto, std::string_view) {
    // A destination given as a name is refused with NON_ID, since nothing here resolves names.
    const auto* peer = std::get_if<SocketAddress>(&addr.dst);
    if (peer == nullptr) {
        up_log(LOG_LEVEL_DEBUG, "Destination peer is unresolved");
        return NON_ID;
    }
    switch (proto) {
        case IPPROTO_TCP:
            return open_tcp_connection(*peer);
        case IPPROTO_UDP:
            return open_udp_connection(*peer);
        default:
            return NON_ID;
    }
}

SocketManager* DirectUpstream::socket_manager() const {
    return vpn_->network_manager != nullptr ? vpn_->network_manager->socket : nullptr;
}

void DirectUpstream::protect(void* event) const {
    if (vpn_->handler.func != nullptr) {
        vpn_->handler.func(vpn_->handler.arg, VCE_PROTECT_SOCKET, event);
    }
}

uint64_t DirectUpstream::open_tcp_connection(const SocketAddress& peer) {
    // The id is taken before the socket exists, so a failed attempt uses one up and ids may have
    // gaps.
    uint64_t id = vpn_->server_connection_id.take();
    // Kept on the heap so that the pointer given to the socket stays valid when ownership moves
    // into the map.
    auto context = std::make_unique<SocketContext>(SocketContext{this, id});
    TcpSocketParameters parameters;
    parameters.ev_loop = vpn_->ev_loop;
    parameters.handler = {&DirectUpstream::tcp_socket_handler, context.get()};
    parameters.timeout = TCP_TIMEOUT;
    parameters.socket_manager = socket_manager();
    if (vpn_->buffer_directory.has_value()) {
        parameters.read_threshold =
            vpn_->buffer_file_capacity != 0 ? vpn_->buffer_file_capacity : VPN_DEFAULT_BUFFER_SIZE;
    }
    // Declared after the context, so on an early return the socket is destroyed first, while the
    // context its handler points to still exists.
    UniquePtr<TcpSocket, &tcp_socket_destroy> socket(tcp_socket_create(parameters));
    if (socket == nullptr) {
        up_log(LOG_LEVEL_DEBUG, "Failed to create socket");
        return NON_ID;
    }
    TcpSocketConnectParameters connect;
    connect.peer = &peer;
    // An immediate failure is told by NON_ID alone. Success means just that the attempt has begun;
    // SERVER_EVENT_CONNECTION_OPENED follows from tcp_socket_handler.
    if (VpnError error = tcp_socket_connect(socket.get(), connect); error.code != 0) {
        up_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to connect to {}: {} ({})", id, peer, error.text, error.code);
        return NON_ID;
    }
    tcp_connections_.emplace(id, TcpConnection{std::move(context), std::move(socket)});
    return id;
}

uint64_t DirectUpstream::open_udp_connection(const SocketAddress& peer) {
    uint64_t id = vpn_->server_connection_id.take();
    auto context = std::make_unique<SocketContext>(SocketContext{this, id});
    UdpSocketParameters parameters;
    parameters.ev_loop = vpn_->ev_loop;
    parameters.handler = {&DirectUpstream::udp_socket_handler, context.get()};
    parameters.timeout = udp_timeout_;
    parameters.peer = peer;
    parameters.socket_manager = socket_manager();
    UniquePtr<UdpSocket, &udp_socket_destroy> socket(udp_socket_create(parameters));
    if (socket == nullptr) {
        up_log(LOG_LEVEL_ERROR, "Failed to create socket");
        return NON_ID;
    }
    // Reading starts disabled, so datagrams received before update_flow_control turns it on are
    // dropped.
    udp_connections_.emplace(id, UdpConnection{std::move(context), std::move(socket), false});
    // UDP has no connected event to wait for. The opening is queued instead, so the caller has the
    // id in hand before the listener hears of it.
    opened_to_report_.insert(id);
    schedule_report();
    return id;
}

void DirectUpstream::schedule_report() {
    // A task already waiting will deliver whatever is queued before it runs, so one is enough.
    if (!report_task_.has_value()) {
        report_task_ = event_loop::submit(vpn_->ev_loop, [this] { report(); });
    }
}

void DirectUpstream::report() {
    // The handle is emptied first, so that anything queued by listeners during this run gets a new
    // task.
    report_task_.release();
    // Each queue is swapped for an empty one before the walk, because close_connection and
    // listeners can change the member meanwhile. Closes go first, while opened_to_report_ is still
    // in place for close_connection to take ids out of.
    for (auto [id, graceful] : std::exchange(closes_to_run_, {})) {
        close_connection(id, graceful, false);
    }
    for (uint64_t id : std::exchange(opened_to_report_, {})) {
        raise(SERVER_EVENT_CONNECTION_OPENED, &id);
    }
    for (IcmpEchoReply& reply : std::exchange(replies_to_report_, {})) {
        raise(SERVER_EVENT_ECHO_REPLY, &reply);
    }
}

// Closes now, or with async leaves the work to report(). For example, (7, false, true) stores 7
// with graceful false, and the task later calls (7, false, false). A second async call for the
// same id replaces the graceful flag of the first.
void DirectUpstream::close_connection(uint64_t id, bool graceful, bool async) {
    // An opening not yet reported is withdrawn in both modes, so the listener isn't told of it
    // after asking for the close.
    opened_to_report_.erase(id);
    if (async) {
        closes_to_run_[id] = graceful;
        schedule_report();
        return;
    }
    up_log(LOG_LEVEL_DEBUG, "[R:{}] Closing", id);
    // Closing now also settles a queued close of the same id, which would otherwise run again
    // later.
    closes_to_run_.erase(id);
    if (auto found = tcp_connections_.find(id); found != tcp_connections_.end()) {
        // Moved out and erased before the event, so the listener finds the id gone and may change
        // the map freely.
        TcpConnection conn = std::move(found->second);
        tcp_connections_.erase(found);
        if (!graceful) {
            // Has to be set before the socket is destroyed below, since that is when the
            // connection ends: by reset here, or normally when graceful.
            tcp_socket_set_rst(conn.socket.get(), true);
        }
        conn.socket.reset();
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
        return;
    }
    if (auto found = udp_connections_.find(id); found != udp_connections_.end()) {
        UdpConnection conn = std::move(found->second);
        udp_connections_.erase(found);
        conn.socket.reset();
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
    }
}

void DirectUpstream::shutdown_send(uint64_t id) {
    auto found = tcp_connections_.find(id);
    if (found == tcp_connections_.end()) {
        if (udp_connections_.contains(id)) {
            ServerUpstream::shutdown_send(id);
        } else {
            up_log(LOG_LEVEL_DEBUG, "[R:{}] Not found", id);
        }
        return;
    }
    if (VpnError error = tcp_socket_shutdown_write(found->second.socket.get()); error.code != 0) {
        up_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to shut down sending: {} ({})", id, error.text, error.code);
        // Closed from the loop, so the caller doesn't get the close event inside its own call.
        close_connection(id, false, true);
    }
}

// Returns the full length or -1, never a partial count. A failed write leaves the connection in
// place, and closing it is up to the caller.
ssize_t DirectUpstream::send(uint64_t id, const uint8_t* data, size_t length) {
    VpnError error;
    if (auto tcp = tcp_connections_.find(id); tcp != tcp_connections_.end()) {
        error = tcp_socket_write(tcp->second.socket.get(), data, length);
    } else if (auto udp = udp_connections_.find(id); udp != udp_connections_.end()) {
        error = udp_socket_write(udp->second.socket.get(), data, length);
    } else {
        up_log(LOG_LEVEL_DEBUG, "[R:{}] Not found", id);
        return -1;
    }
    if (error.code != 0) {
        up_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to send data: {} ({})", id, error.text != nullptr ? error.text : "",
               error.code);
        return -1;
    }
    return ssize_t(length);
}

// Nothing is tracked here, because on_tcp_readable drains the socket by the result of the read
// event.
void DirectUpstream::consume(uint64_t, size_t) {}

size_t DirectUpstream::available_to_send(uint64_t id) {
    if (auto tcp = tcp_connections_.find(id); tcp != tcp_connections_.end()) {
        return tcp_socket_available_to_write(tcp->second.socket.get());
    }
    if (udp_connections_.contains(id)) {
        // A UDP connection keeps no count of queued data, so the answer is the same constant each
        // time; an unknown id gives 0.
        return MAX_DATAGRAM;
    }
    return 0;
}

void DirectUpstream::update_flow_control(uint64_t id, TcpFlowCtrlInfo info) {
    // The size matters just as zero or not: 0 stops reading, while 1 and 65536 both allow it. With
    // reading off, TCP data waits in the socket but UDP datagrams are lost.
    bool on = info.send_buffer_size != 0;
    if (auto tcp = tcp_connections_.find(id); tcp != tcp_connections_.end()) {
        tcp_socket_set_read_enabled(tcp->second.socket.get(), on);
    } else if (auto udp = udp_connections_.find(id); udp != udp_connections_.end()) {
        udp->second.read_enabled = on;
    }
}

void DirectUpstream::tcp_socket_handler(void* arg, int what, void* data) {
    auto* context = static_cast<SocketContext*>(arg);
    DirectUpstream* self = context->upstream;
    uint64_t id = context->id;  // the context may go with the connection below
    switch (what) {
        case TCP_SOCKET_EVENT_CONNECTED:
            HC_LOG(g_log, LOG_LEVEL_DEBUG, "[{}] [R:{}] Connected to remote host successfully", self->id_, id);
            self->raise(SERVER_EVENT_CONNECTION_OPENED, &id);
            break;
        case TCP_SOCKET_EVENT_READABLE:
            self->on_tcp_readable(id);
            break;
        case TCP_SOCKET_EVENT_SENT: {
            ServerDataSentEvent sent{id, *static_cast<size_t*>(data)};
            self->raise(SERVER_EVENT_DATA_SENT, &sent);
            break;
        }
        case TCP_SOCKET_EVENT_ERROR: {
            const auto* error = static_cast<const VpnError*>(data);
            HC_LOG(g_log, LOG_LEVEL_DEBUG, "[{}] [R:{}] Error event on socket: {} ({})", self->id_, id,
                   error->text != nullptr ? error->text : "", error->code);
            // The error is copied before the erase destroys the socket that reported it, and
            // raised afterwards, when the connection is already gone from the map.
            ServerError event{id, *error};
            self->tcp_connections_.erase(id);
            self->raise(SERVER_EVENT_ERROR, &event);
            break;
        }
        case TCP_SOCKET_EVENT_WRITE_FLUSH:
            break;
        case TCP_SOCKET_EVENT_PROTECT:
            self->protect(data);
            break;
        default:
            break;
    }
}

// Offers the listener what the socket holds and drains as much as it took. If 1000 bytes are
// peeked and the result is 600, 600 are drained and the next round starts at the remaining 400.
void DirectUpstream::on_tcp_readable(uint64_t id) {
    auto found = tcp_connections_.find(id);
    if (found == tcp_connections_.end()) {
        up_log(LOG_LEVEL_WARN, "[R:{}] Got read on nonexistent connection", id);
        return;
    }
    TcpSocket* socket = found->second.socket.get();
    for (int round = 0; round < MAX_READ_ROUNDS; ++round) {
        TcpSocketPeekResult peek = tcp_socket_peek(socket);
        if (peek.status == TCP_SOCKET_PEEK_NO_DATA) {
            return;
        }
        if (peek.status == TCP_SOCKET_PEEK_EOF) {
            up_log(LOG_LEVEL_DEBUG, "[R:{}] Got EOF from remote host", id);
            raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
            tcp_connections_.erase(id);
            return;
        }
        // Tested after EOF, so the end of the stream is reported even while reading is off. It is
        // tested in every round because the listener may turn reading off during the event.
        if (!tcp_socket_is_read_enabled(socket)) {
            return;  // the data waits in the socket
        }
        up_log(LOG_LEVEL_TRACE, "[R:{}] Got {} bytes from remote host", id, peek.size);
        ServerReadEvent event{id, peek.data, peek.size, 0};
        raise(SERVER_EVENT_READ, &event);
        // The listener may have closed the connection, which destroys the socket, so the pointer
        // must not be used before this test.
        if (!tcp_connections_.contains(id)) {
            return;
        }
        // A negative result means the listener gave up on the connection, which is then reset
        // rather than closed gracefully.
        if (event.result < 0) {
            close_connection(id, false, false);
            return;
        }
        if (!tcp_socket_drain(socket, size_t(event.result))) {
            up_log(LOG_LEVEL_DEBUG, "[R:{}] Couldn't drain data from socket buffer", id);
            close_connection(id, false, false);
            return;
        }
    }
}

void DirectUpstream::udp_socket_handler(void* arg, int what, void* data) {
    auto* context = static_cast<SocketContext*>(arg);
    DirectUpstream* self = context->upstream;
    uint64_t id = context->id;
    switch (what) {
        case UDP_SOCKET_EVENT_READABLE:
            self->on_udp_readable(id);
            break;
        case UDP_SOCKET_EVENT_TIMEOUT: {
            ServerError event{id, make_vpn_error_from_errno(ETIMEDOUT)};
            // An expired connection that was never reported as opened produces the error alone.
            self->opened_to_report_.erase(id);
            self->udp_connections_.erase(id);
            self->raise(SERVER_EVENT_ERROR, &event);
            break;
        }
        case UDP_SOCKET_EVENT_PROTECT:
            self->protect(data);
            break;
        default:
            break;
    }
}

void DirectUpstream::on_udp_readable(uint64_t id) {
    auto found = udp_connections_.find(id);
    if (found == udp_connections_.end()) {
        up_log(LOG_LEVEL_DEBUG, "[R:{}] Read on closed connection", id);
        return;
    }
    UdpSocket* socket = found->second.socket.get();
    for (int round = 0; round < MAX_READ_ROUNDS; ++round) {
        // Cleared so that a negative return that sets no errno isn't logged with a stale one.
        errno = 0;
        ssize_t n = udp_socket_recv(socket, datagram_.data(), datagram_.size());
        if (n < 0) {
            int e = errno;
            // EAGAIN and EWOULDBLOCK just mean the socket is empty. Other errors are logged, and
            // the connection stays until it times out or is closed.
            if (e != 0 && e != EAGAIN && e != EWOULDBLOCK) {
                up_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to read data from socket: {} ({})", id,
                       make_vpn_error_from_errno(e).text, e);
            }
            return;
        }
        auto conn = udp_connections_.find(id);
        // The datagram has already left the socket at this point, so returning loses it.
        if (!conn->second.read_enabled) {
            up_log(LOG_LEVEL_DEBUG, "[R:{}] Dropping packet as read disabled ({} bytes)", id, n);
            return;
        }
        // The buffer is shared by all UDP connections and overwritten by the next receive, so the
        // listener must finish with the data or copy it before returning. The result isn't used,
        // as a datagram is taken whole.
        ServerReadEvent event{id, datagram_.data(), size_t(n), 0};
        raise(SERVER_EVENT_READ, &event);
        conn = udp_connections_.find(id);
        // Stopping here when reading was turned off leaves the next datagram in the socket instead
        // of receiving it only to drop it.
        if (conn == udp_connections_.end() || !conn->second.read_enabled) {
            return;
        }
    }
}

// Starts a TCP connection attempt that stands in for the ping. A result of 0 means that the
// outcome is to come as SERVER_EVENT_ECHO_REPLY, and -1 that the probe couldn't be started and no
// reply will follow.
void DirectUpstream::on_icmp_request(IcmpEchoRequestEvent& event) {
    const IcmpEchoRequest& request = event.request;
    auto context = std::make_unique<IcmpContext>(IcmpContext{this, request.peer, request.id, request.seqno});
    TcpSocketParameters parameters;
    parameters.ev_loop = vpn_->ev_loop;
    parameters.handler = {&DirectUpstream::icmp_socket_handler, context.get()};
    parameters.timeout = TCP_TIMEOUT;
    parameters.socket_manager = socket_manager();
    UniquePtr<TcpSocket, &tcp_socket_destroy> socket(tcp_socket_create(parameters));
    if (socket == nullptr) {
        event.result = -1;
        return;
    }
    // The port is set on a copy, so the reply carries the peer just as it was requested.
    SocketAddress probe = request.peer;
    probe.set_port(ICMP_PROBE_PORT);
    TcpSocketConnectParameters connect;
    connect.peer = &probe;
    if (VpnError error = tcp_socket_connect(socket.get(), connect); error.code != 0) {
        // A probe that fails at once for a routing reason still tells what the ping
        // would have met; it is answered from the loop, never inside this call.
        if (error.code == ENETUNREACH || error.code == EHOSTUNREACH || error.code == ETIMEDOUT) {
            replies_to_report_.push_back(
                direct_upstream_echo_reply(request.peer, request.id, request.seqno, error.code));
            schedule_report();
            event.result = 0;
            return;
        }
        event.result = -1;
        return;
    }
    // Pings that share an id are kept in one list and told apart by seqno: id 5 with seqno 1 and 2
    // makes two entries under key 5.
    icmp_requests_[request.id].push_back(IcmpRequest{std::move(socket), std::move(context)});
    event.result = 0;
}

void DirectUpstream::icmp_socket_handler(void* arg, int what, void* data) {
    auto* context = static_cast<IcmpContext*>(arg);
    DirectUpstream* self = context->upstream;
    int error = 0;
    switch (what) {
        case TCP_SOCKET_EVENT_PROTECT:
            self->protect(data);
            // The probe is still under way, so this event must not reach the code below that ends
            // it.
            return;
        case TCP_SOCKET_EVENT_CONNECTED:
            break;
        case TCP_SOCKET_EVENT_ERROR:
            error = static_cast<const VpnError*>(data)->code;
            // Code 0 would be read as a successful probe, so an error event without a code becomes
            // -1 and ends up as ICMP_UNKNOWN_FAILURE.
            if (error == 0) {
                error = -1;
            }
            break;
        default:
            HC_LOG(g_log, LOG_LEVEL_DEBUG, "[{}] Unexpected event: {}", self->id_, enum_name(TcpSocketEvent(what)));
            error = -1;
            break;
    }
    // Built by value before the context is freed; from here on just reply and self are used.
    IcmpEchoReply reply = direct_upstream_echo_reply(context->peer, context->id, context->seqno, error);
    self->cancel_icmp_request(reply.id, reply.seqno);  // frees the context and the socket
    self->raise(SERVER_EVENT_ECHO_REPLY, &reply);
}

void DirectUpstream::cancel_icmp_request(uint16_t id, uint16_t seqno) {
    auto found = icmp_requests_.find(id);
    if (found == icmp_requests_.end()) {
        up_log(LOG_LEVEL_TRACE, "Request is not found: id={} seqno={}", id, seqno);
        return;
    }
    auto& tries = found->second;
    auto entry =
        std::find_if(tries.begin(), tries.end(), [seqno](const IcmpRequest& r) { return r.context->seqno == seqno; });
    if (entry == tries.end()) {
        up_log(LOG_LEVEL_TRACE, "Request try is not found: id={} seqno={}", id, seqno);
        return;
    }
    tries.erase(entry);
    // An id keeps its key only while it has tries, so finished ids don't pile up in the map.
    if (tries.empty()) {
        icmp_requests_.erase(found);
    }
}

}  // namespace hc
