// The UDP connection manager: flows keyed by their four-tuple, announced to the owner on their first
// datagram, queued until the answer, then delivered; the owner's datagrams go back to the client
// from the address and port it sent to. One lwIP UDP handle serves every flow.
#include <new>
#include <vector>

#include <lwip/prot/ip4.h>
#include <lwip/prot/ip6.h>
#include <lwip/prot/udp.h>
#include <lwip/udp.h>

#include "tcpip_internal.h"

namespace hc {
namespace {

// The port the shared handle is bound to, and the one udp_raw_send puts back after borrowing the
// handle for a flow's port.
constexpr uint16_t IDLE_PORT = 65535;
constexpr uint32_t FLOW_SECONDS = 300;
constexpr uint32_t UNREACHABLE_SECONDS = 5;
// Limits the bytes, IP headers included, that one flow may hold while it waits for the owner's
// answer.
constexpr uint64_t QUEUE_LIMIT = 262144;
constexpr size_t SEND_WINDOW = 8388608;
constexpr uint32_t HEADERS_ROOM = 68;

const char* state_name(uint32_t state) {
    switch (state) {
        case UDP_CONN_STATE_IDLE:
            return "idle";
        case UDP_CONN_STATE_REQUESTED:
            return "requested";
        case UDP_CONN_STATE_CONFIRMED:
            return "confirmed";
        case UDP_CONN_STATE_REJECTED:
            return "rejected";
        default:
            return "unknown";
    }
}

const char* action_name(TcpipAction action) {
    switch (action) {
        case TCPIP_ACT_REJECT:
        case TCPIP_ACT_DROP:
            return "rejecting";
        case TCPIP_ACT_FORWARD:
            return "forwarding";
        case TCPIP_ACT_REJECT_UNREACHABLE:
            return "rejecting (unreachable)";
    }
    return "unknown";
}

void set_deadline(UdpConnDescriptor* desc, uint32_t seconds) {
    desc->deadline = tcpip_deadline_in(desc->ctx, seconds);
}

UdpConnDescriptor* find_by_addr(TcpipCtx* ctx, const TcpipFourTuple& addr) {
    return tcpip_find(ctx->udp_by_addr, addr);
}

// Registers the flow under both its id and its four-tuple. Null means it could not be created, and
// the caller then still owns the packet.
UdpConnDescriptor* udp_cm_new_descriptor(TcpipCtx* ctx, const TcpipFourTuple& addr) {
    return tcpip_new_descriptor(ctx, addr, FLOW_SECONDS, ctx->udp_by_id, ctx->udp_by_addr);
}

// Takes ownership of p. The IP header is put back first because queued packets later re-enter
// through netif_input, which expects a whole IP packet.
void udp_cm_enqueue_incoming_packet(UdpConnDescriptor* desc, pbuf* p, uint16_t ip_hlen) {
    pbuf_add_header_force(p, ip_hlen);
    // Filling the queue exactly is allowed: with 262000 bytes queued, a packet of 144 still fits
    // and one of 145 is dropped. The packets already waiting are kept.
    if (desc->queued_bytes + p->tot_len > QUEUE_LIMIT) {
        dbglog(desc->ctx->udp_log, "[id={}] Dropping packet ({} bytes) due to buffer overflow", desc->id, p->tot_len);
        pbuf_free(p);
        return;
    }
    desc->queue.push_back(p);
    desc->queued_bytes += p->tot_len;
}

void udp_cm_request_connection(UdpConnDescriptor* desc) {
    TcpipCtx* ctx = desc->ctx;
    desc->state = UDP_CONN_STATE_REQUESTED;
    if (ctx->udp_log.is_enabled(LOG_LEVEL_DEBUG)) {
        tracelog(ctx->udp_log, "[id={}] New connection request {}:{} -> {}:{}", desc->id,
                 tcpip_addr_text(desc->addr.src_ip), desc->addr.src_port, tcpip_addr_text(desc->addr.dst_ip),
                 desc->addr.dst_port);
    }
    tcpip_request_connection(ctx, desc->id, IP_PROTO_UDP, desc->addr);
}

void free_queue(std::deque<pbuf*>& queue) {
    for (pbuf* p : queue) {
        pbuf_free(p);
    }
    queue.clear();
}

// Announces the accepted flow, then feeds the queued packets back into lwIP. The state is already
// confirmed, so udp_cm_input_packet lets them through to udp_raw_recv instead of queueing them
// again.
void process_new_connection(UdpConnDescriptor* desc) {
    TcpipCtx* ctx = desc->ctx;
    const uint64_t id = desc->id;
    tcpip_raise(ctx, TCPIP_EVENT_CONNECTION_ACCEPTED, static_cast<TcpipConnDescriptor*>(desc));
    // The owner may have closed the flow from inside the event, which deletes the descriptor.
    desc = udp_cm_find(ctx, id);
    if (desc == nullptr) {
        return;
    }
    // The queue is moved out because delivering a packet can close the flow, and closing frees
    // whatever the descriptor still holds. Packets left in the local queue are freed at the end.
    std::deque<pbuf*> queue = std::move(desc->queue);
    desc->queue.clear();
    desc->queued_bytes = 0;
    bool first = true;
    while (!queue.empty()) {
        if (!first && udp_cm_find(ctx, id) == nullptr) {
            dbglog(ctx->udp_log, "[id={}] Connection was closed while processing pending packets", id);
            break;
        }
        first = false;
        pbuf* p = queue.front();
        queue.pop_front();
        tracelog(ctx->udp_log, "[id={}] Sending queued packet", id);
        // On success lwIP has taken the packet over; on failure it still belongs to this function
        // and must be freed here.
        if (err_t err = netif_input(p, ctx->nif); err != ERR_OK) {
            pbuf_free(p);
            errlog(ctx->udp_log, "[id={}] netif_input failed: {} ({})", id, tcpip_err_text(err), err);
            udp_cm_close_descriptor(ctx, id);
            break;
        }
    }
    free_queue(queue);
}

// Answers a refused flow by sending its newest queued packet through lwIP again: in this state
// udp_cm_input_packet replies to it with an unreachable message. One reply is enough, so the older
// packets are freed by the close. With nothing queued, the entry stays until its deadline and
// later datagrams get the reply.
void process_unreachable_connection(UdpConnDescriptor* desc) {
    TcpipCtx* ctx = desc->ctx;
    const uint64_t id = desc->id;
    desc->state = UDP_CONN_STATE_UNREACHABLE;
    if (desc->queue.empty()) {
        return;
    }
    pbuf* last = desc->queue.back();
    desc->queue.pop_back();
    desc->queued_bytes -= last->tot_len;
    if (err_t err = netif_input(last, ctx->nif); err != ERR_OK) {
        pbuf_free(last);
        errlog(ctx->udp_log, "[id={}] netif_input failed: {} ({})", id, tcpip_err_text(err), err);
    }
    udp_cm_close_descriptor(ctx, id);
}

// The chunks point into the caller's pbuf, which is freed once this returns, so the owner must
// copy what it wants to keep. A negative result closes the flow, and another result renews its
// idle deadline.
void udp_cm_receive(TcpipCtx* ctx, const TcpipFourTuple& addr, const iovec* chunks, size_t count) {
    UdpConnDescriptor* desc = find_by_addr(ctx, addr);
    if (desc == nullptr) {
        dbglog(ctx->udp_log, "No matching connection was found");
        return;
    }
    const uint64_t id = desc->id;
    TcpipReadEvent event{id, count, chunks, 0};
    tcpip_raise(ctx, TCPIP_EVENT_READ, &event);
    desc = udp_cm_find(ctx, id);
    if (desc == nullptr) {
        return;
    }
    if (event.result < 0) {
        udp_cm_close_descriptor(ctx, id);
    } else {
        set_deadline(desc, FLOW_SECONDS);
    }
}

// The receive callback of the shared handle. It rebuilds the flow's key from the packet, since the
// handle itself belongs to no particular flow.
void udp_raw_recv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* ctx = static_cast<TcpipCtx*>(arg);
    // A datagram is mostly one segment (a reassembled one has several): no allocation for those.
    TcpipPbufChunks<8> chunks{p};
    TcpipFourTuple key;
    ip_addr_copy(key.src_ip, *addr);
    key.src_port = port;
    ip_addr_copy(key.dst_ip, *ip_current_dest_addr());
    // udp_cm_input_packet stored the datagram's destination port in the handle just before. It is
    // copied out before the event is raised, because a reply sent from inside the event resets the
    // port.
    key.dst_port = pcb->local_port;
    udp_cm_receive(ctx, key, chunks.data(), chunks.size());
    // lwIP gives the pbuf to the receive callback, which has to free it.
    pbuf_free(p);
}

int udp_raw_init(TcpipCtx* ctx) {
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) {
        errlog(ctx->udp_log, "Failed to create pcb");
        return -1;
    }
    // ctx->udp is set after the bind succeeds, so the cleanup in udp_cm_init does not remove a
    // handle that was already removed here.
    if (err_t err = udp_bind(pcb, IP_ANY_TYPE, IDLE_PORT); err != ERR_OK) {
        errlog(ctx->udp_log, "Failed to bind pcb: {} ({})", tcpip_err_text(err), err);
        udp_remove(pcb);
        return err;
    }
    udp_recv(pcb, udp_raw_recv, ctx);
    ctx->udp = pcb;
    dbglog(ctx->udp_log, "OK");
    return 0;
}

// The largest datagram lwIP carries to a client of this flow: its packets' lengths, headers included,
// are 16-bit.
size_t largest_datagram(const UdpConnDescriptor* desc) {
    // 65535 - 20 - 8 = 65507 bytes for IPv4 and 65535 - 40 - 8 = 65487 for IPv6.
    return 0xFFFF - (IP_IS_V6_VAL(desc->addr.src_ip) ? IP6_HLEN : IP_HLEN) - UDP_HLEN;
}

err_t udp_raw_send(UdpConnDescriptor* desc, const uint8_t* data, size_t length) {
    TcpipCtx* ctx = desc->ctx;
    // The length is checked before the cast, which would otherwise cut 65536 down to 0.
    pbuf* p = length <= 0xffff ? pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(length), PBUF_RAM) : nullptr;
    if (p == nullptr) {
        errlog(ctx->udp_log, "[id={}] Failed to allocate buffer", desc->id);
        return ERR_MEM;
    }
    // An empty datagram has nothing to copy but is still sent.
    if (length > 0) {
        if (err_t err = data == nullptr ? static_cast<err_t>(ERR_ARG) : pbuf_take(p, data, static_cast<u16_t>(length));
            err != ERR_OK) {
            errlog(ctx->udp_log, "[id={}] Failed to fill buffer: {} ({})", desc->id, tcpip_err_text(err), err);
            pbuf_free(p);
            return err;
        }
    }
    // lwIP takes the source port from the handle, so it is lent the port the client sent to and
    // given its idle port again after the send.
    ctx->udp->local_port = desc->addr.dst_port;
    const err_t err =
        udp_sendto_if_src(ctx->udp, p, &desc->addr.src_ip, desc->addr.src_port, ctx->nif, &desc->addr.dst_ip);
    pbuf_free(p);
    ctx->udp->local_port = IDLE_PORT;
    return err;
}

}  // namespace

UdpConnDescriptor* udp_cm_find(TcpipCtx* ctx, uint64_t id) {
    return tcpip_find(ctx->udp_by_id, id);
}

bool udp_cm_init(TcpipCtx* ctx) {
    if (udp_raw_init(ctx) != 0) {
        errlog(ctx->udp_log, "UDP raw initialization has failed");
        udp_cm_close(ctx);
        return false;
    }
    return true;
}

// Flows are closed before the handle is removed. This also runs after a failed init, when ctx->udp
// is null.
void udp_cm_close(TcpipCtx* ctx) {
    for (uint64_t id : tcpip_ids(ctx->udp_by_id)) {
        udp_cm_close_descriptor(ctx, id);
    }
    if (ctx->udp != nullptr) {
        udp_remove(ctx->udp);
        ctx->udp = nullptr;
    }
    ctx->udp_by_id.clear();
    ctx->udp_by_addr.clear();
    dbglog(ctx->udp_log, "Closed");
}

// Decides what happens to a datagram before lwIP handles it. A result of 1 means p was queued or
// freed here; 0 means p is still the caller's, with its IP header restored, and should go on
// through lwIP.
int udp_cm_input_packet(TcpipCtx* ctx, pbuf* p, uint16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst) {
    // A UDP header is 8 bytes, and its ports are read directly from the first segment below.
    if (p->len <= 7) {
        pbuf_add_header_force(p, ip_hlen);
        return 0;
    }
    const auto* uh = static_cast<const udp_hdr*>(p->payload);
    const TcpipFourTuple addr = tcpip_four_tuple(src, uh->src, dst, uh->dest);
    UdpConnDescriptor* desc = find_by_addr(ctx, addr);
    if (desc == nullptr) {
        desc = udp_cm_new_descriptor(ctx, addr);
        if (desc == nullptr) {
            pbuf_free(p);
            return 1;
        }
        // The packet is queued before the request is raised, so an answer given from inside the
        // request already finds it. desc is not touched after the request, as that answer may have
        // deleted it.
        udp_cm_enqueue_incoming_packet(desc, p, ip_hlen);
        udp_cm_request_connection(desc);
        return 1;
    }
    switch (desc->state) {
        case UDP_CONN_STATE_REQUESTED:
            udp_cm_enqueue_incoming_packet(desc, p, ip_hlen);
            return 1;
        case UDP_CONN_STATE_UNREACHABLE:
            // The unreachable reply is built from the whole IP packet, so the header has to be
            // back in place.
            pbuf_add_header_force(p, ip_hlen);
            tcpip_send_unreachable(ctx, p);
            pbuf_free(p);
            return 1;
        // The rejected entry stays as a memory of the answer, so further datagrams are dropped
        // without asking the owner again. They do not renew the deadline; after it passes, a new
        // datagram raises a new request.
        case UDP_CONN_STATE_REJECTED:
            pbuf_free(p);
            return 1;
        default:
            // lwIP matches a datagram against the handle's local port, so the handle takes on this
            // destination port to receive it.
            ctx->udp->local_port = addr.dst_port;
            pbuf_add_header_force(p, ip_hlen);
            return 0;
    }
}

// Accepts one answer per request; a later one finds another state and is just logged. desc may be
// deleted by the time this returns.
void udp_cm_complete_connect_request(UdpConnDescriptor* desc, TcpipAction action) {
    TcpipCtx* ctx = desc->ctx;
    if (desc->state != UDP_CONN_STATE_REQUESTED) {
        warnlog(ctx->udp_log, "[id={}] Wrong UDP connection state: {}", desc->id, state_name(desc->state));
        return;
    }
    // Set before the switch because forwarding feeds the queued packets back in, and in the
    // requested state they would be queued again.
    desc->state = UDP_CONN_STATE_CONFIRMED;
    set_deadline(desc, FLOW_SECONDS);
    dbglog(ctx->udp_log, "[id={}] {} connection", desc->id, action_name(action));
    switch (action) {
        case TCPIP_ACT_FORWARD:
            process_new_connection(desc);
            break;
        case TCPIP_ACT_REJECT:
        case TCPIP_ACT_DROP:
            desc->state = UDP_CONN_STATE_REJECTED;
            free_queue(desc->queue);
            desc->queued_bytes = 0;
            break;
        case TCPIP_ACT_REJECT_UNREACHABLE:
            process_unreachable_connection(desc);
            break;
    }
}

// The sent event is raised before the function returns, so the owner's count of bytes in flight
// drops before it learns the result. A datagram that is too long is reported as sent too, which
// keeps that count balanced. A failed send closes the flow and returns -1 without the event.
int udp_cm_send_data(UdpConnDescriptor* desc, const uint8_t* data, size_t length) {
    TcpipCtx* ctx = desc->ctx;
    const uint64_t id = desc->id;
    set_deadline(desc, FLOW_SECONDS);
    if (length > largest_datagram(desc)) {
        // Lost like any datagram that cannot be delivered; the flow stays.
        dbglog(ctx->udp_log, "[id={}] Dropping a datagram of {} bytes: longer than the stack carries", id, length);
    } else if (err_t err = udp_raw_send(desc, data, length); err != ERR_OK) {
        errlog(ctx->udp_log, "[id={}] Failed to send data: {} ({})", id, tcpip_err_text(err), err);
        udp_cm_close_descriptor(ctx, id);
        return -1;
    }
    TcpipDataSentEvent event{id, length};
    tcpip_raise(ctx, TCPIP_EVENT_DATA_SENT, &event);
    return static_cast<int>(length);
}

// Sends nothing itself: for the next 5 seconds each datagram of the flow gets an unreachable reply
// from udp_cm_input_packet, which does not extend the deadline. The timer then removes the entry.
void udp_cm_reject_unreachable(UdpConnDescriptor* desc) {
    const char* was = desc->state <= UDP_CONN_STATE_REJECTED ? state_name(desc->state) : "unknown";
    dbglog(desc->ctx->udp_log, "[id={}] Rejecting connection as unreachable (was {})", desc->id, was);
    desc->state = UDP_CONN_STATE_UNREACHABLE;
    set_deadline(desc, UNREACHABLE_SECONDS);
}

// UDP has no window of its own, so the send window is a constant. With an MTU of 1500 the first
// value is 1432.
TcpFlowCtrlInfo udp_cm_flow_control_info(const UdpConnDescriptor* desc) {
    return TcpFlowCtrlInfo{desc->ctx->params.mtu - HEADERS_ROOM, SEND_WINDOW};
}

// Does nothing for an unknown id, so closing twice is harmless. The descriptor leaves both maps
// before it is deleted, and a pointer to it that a caller still holds is dangling afterwards.
void udp_cm_close_descriptor(TcpipCtx* ctx, uint64_t id) {
    UdpConnDescriptor* desc = udp_cm_find(ctx, id);
    if (desc == nullptr) {
        return;
    }
    tracelog(ctx->udp_log, "[id={}] Closing connection {}", id, static_cast<void*>(desc));
    tcpip_forget_descriptor(desc, ctx->udp_by_id, ctx->udp_by_addr);
    free_queue(desc->queue);
    tracelog(ctx->udp_log, "[id={}] Connection closed {}, {} active connections left", id, static_cast<void*>(desc),
             ctx->udp_by_id.size());
    delete desc;
}

void udp_cm_timer_tick(TcpipCtx* ctx) {
    for (uint64_t id : tcpip_expired_ids(ctx, ctx->udp_by_id)) {
        // Closing one flow may lead to another being closed, so an id from the list can already be
        // gone.
        if (udp_cm_find(ctx, id) != nullptr) {
            dbglog(ctx->udp_log, "[id={}] Connection has timed out", id);
            udp_cm_close_descriptor(ctx, id);
        }
    }
}

}  // namespace hc
