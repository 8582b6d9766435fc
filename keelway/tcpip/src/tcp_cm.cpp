// The TCP connection manager: descriptors, their states and deadlines, the owner's answer to each new
// connection (tcp_cm), and the one listening handle with the callbacks of every accepted connection
// (tcp_raw). The manager sees each SYN before lwIP does and keeps it until the owner answers.
#include <event2/event.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include <lwip/priv/tcp_priv.h>
#include <lwip/prot/tcp.h>
#include <lwip/tcp.h>

#include "tcpip_internal.h"

namespace hc {
namespace {

constexpr uint16_t NO_LISTENER_PORT = 65535;
constexpr int LISTEN_BACKLOG = 255;
constexpr size_t MAX_WRITE = 65535;
constexpr u16_t MAX_QUEUED_SEGMENTS = 255;

struct TcpConnArg {
    TcpipCtx* ctx;
    uint64_t id;
};

const char* state_name(uint32_t state) {
    switch (state) {
        case TCP_CONN_STATE_IDLE:
            return "idle";
        case TCP_CONN_STATE_REQUESTED:
            return "requested";
        case TCP_CONN_STATE_CONFIRMED:
            return "confirmed";
        case TCP_CONN_STATE_HAVE_RESULT:
            return "have-result";
        case TCP_CONN_STATE_DROP:
            return "drop";
        case TCP_CONN_STATE_UNREACHABLE:
            return "unreachable";
        case TCP_CONN_STATE_ACCEPTED:
            return "accepted";
        case TCP_CONN_STATE_CLOSING_BY_SERVER:
            return "closing-by-server";
        case TCP_CONN_STATE_CLOSING_BY_CLIENT:
            return "closing-by-client";
        default:
            return "unknown";
    }
}

const char* action_name(TcpipAction action) {
    switch (action) {
        case TCPIP_ACT_REJECT:
            return "rejecting";
        case TCPIP_ACT_FORWARD:
            return "forwarding";
        case TCPIP_ACT_DROP:
            return "dropping";
        case TCPIP_ACT_REJECT_UNREACHABLE:
            return "rejecting unreachable";
    }
    return "unknown";
}

uint32_t state_seconds(uint32_t state) {
    switch (state) {
        case TCP_CONN_STATE_HAVE_RESULT:
            return 80;
        case TCP_CONN_STATE_REJECTED:
            return 30;
        case TCP_CONN_STATE_DROP:
            return 120;
        case TCP_CONN_STATE_UNREACHABLE:
            return 5;
        case TCP_CONN_STATE_ACCEPTED:
        case TCP_CONN_STATE_CLOSING_BY_CLIENT:
            return 604800;
        default:
            return 30;
    }
}

void set_deadline(TcpConnDescriptor* desc, uint32_t seconds) {
    desc->deadline = tcpip_deadline_in(desc->ctx, seconds);
}

TcpConnDescriptor* find_by_addr(TcpipCtx* ctx, const TcpipFourTuple& addr) {
    return tcpip_find(ctx->tcp_by_addr, addr);
}

// A SYN of a new connection on a four-tuple whose last connection this stack closed first: the
// client's side of that connection is gone (it could not reuse the tuple otherwise), so lwIP's
// TIME-WAIT for it goes too. Kept, it would answer the new SYN with the old connection's
// acknowledgement (or a reset) and ignore the client's reset, until the TIME-WAIT ran out.
void drop_time_wait(const TcpipFourTuple& addr) {
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->remote_port == addr.src_port && pcb->local_port == addr.dst_port &&
            ip_addr_cmp(&pcb->remote_ip, &addr.src_ip) && ip_addr_cmp(&pcb->local_ip, &addr.dst_ip)) {
            tcp_abort(pcb);  // a TIME-WAIT handle is only freed: nothing is sent
            return;
        }
    }
}

TcpConnDescriptor* tcp_cm_new_descriptor(TcpipCtx* ctx, const TcpipFourTuple& addr, pbuf* syn) {
    auto* desc = tcpip_new_descriptor(ctx, addr, 30, ctx->tcp_by_id, ctx->tcp_by_addr);
    if (desc != nullptr) {
        desc->syn = syn;
    }
    return desc;
}

void tcp_cm_request_connection(TcpConnDescriptor* desc) {
    TcpipCtx* ctx = desc->ctx;
    desc->state = TCP_CONN_STATE_REQUESTED;
    if (ctx->tcp_log.is_enabled(LOG_LEVEL_DEBUG)) {
        tracelog(ctx->tcp_log, "[id={}] New connection {}:{} -> {}:{}", desc->id, tcpip_addr_text(desc->addr.src_ip),
                 desc->addr.src_port, tcpip_addr_text(desc->addr.dst_ip), desc->addr.dst_port);
    }
    tcpip_request_connection(ctx, desc->id, IP_PROTO_TCP, desc->addr);
}

void process_forwarded_connection(TcpConnDescriptor* desc) {
    TcpipCtx* ctx = desc->ctx;
    const uint64_t id = desc->id;
    desc->state = TCP_CONN_STATE_HAVE_RESULT;
    set_deadline(desc, 80);
    pbuf* syn = std::exchange(desc->syn, nullptr);
    if (syn == nullptr) {
        return;
    }
    if (err_t err = netif_input(syn, ctx->nif); err != ERR_OK) {
        pbuf_free(syn);
        errlog(ctx->tcp_log, "[id={}] netif_input failed: {} ({})", id, tcpip_err_text(err), err);
        tcp_cm_close_descriptor(ctx, id, false);
    }
}

void process_and_close(TcpConnDescriptor* desc) {
    TcpipCtx* ctx = desc->ctx;
    const uint64_t id = desc->id;
    if (pbuf* syn = std::exchange(desc->syn, nullptr); syn != nullptr) {
        if (err_t err = netif_input(syn, ctx->nif); err != ERR_OK) {
            pbuf_free(syn);
            errlog(ctx->tcp_log, "[id={}] netif_input failed: {} ({})", id, tcpip_err_text(err), err);
        }
    }
    tcp_cm_close_descriptor(ctx, id, false);
}

// Marks the end of what a connection queued in this loop turn: the sends of one turn are written
// as "more follows", so only the last queued segment carries PSH, as a kernel sender sets it. PSH on
// every send would mark nearly every segment when the owner sends in small pieces, and the TUN
// output merges segments into one write only between PSH marks.
void push_last_unsent(tcp_pcb* pcb) {
    tcp_seg* last = pcb->unsent;
    if (last == nullptr) {
        return;
    }
    while (last->next != nullptr) {
        last = last->next;
    }
    TCPH_SET_FLAG(last->tcphdr, TCP_PSH);
}

void tcp_raw_close(TcpConnDescriptor* desc, bool graceful) {
    tcp_pcb* pcb = std::exchange(desc->pcb, nullptr);
    delete static_cast<TcpConnArg*>(std::exchange(desc->callback_arg, nullptr));
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    if (graceful) {
        push_last_unsent(pcb);
    }
    if (!graceful || tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
    }
}

// The segment size of a connection on an interface that takes TCP segments larger than its MTU:
// as many of the client's segments as fit one IP packet with room for the headers, so that lwIP's
// per-segment work (and the kernel's per-write work) runs once for tens of the client's segments.
// Only a client whose segment size is the MTU's gets them: the kernel cuts them at the MTU.
u16_t large_segment_mss(const tcp_pcb* pcb, const netif* nif) {
    constexpr u32_t MAX_SEGMENT = 65535 - 120;
    const u32_t headers = IP_IS_V6(&pcb->remote_ip) ? 60 : 40;
    if ((nif->flags & NETIF_FLAG_TCP_LARGE) == 0 || pcb->mss == 0 || pcb->mss + headers != nif->mtu) {
        return pcb->mss;
    }
    return static_cast<u16_t>(MAX_SEGMENT / pcb->mss * pcb->mss);
}

// Room for one send: none while more than 255 segments wait, else the free buffer up to 65535.
size_t send_room(const tcp_pcb* pcb) {
    if (tcp_sndqueuelen(pcb) > MAX_QUEUED_SEGMENTS) {
        return 0;
    }
    return std::min<size_t>(tcp_sndbuf(pcb), MAX_WRITE);
}

// Where the callbacks find their descriptor: always through the id, never through a pointer.
TcpConnDescriptor* lookup(void* arg) {
    auto* a = static_cast<TcpConnArg*>(arg);
    return a == nullptr ? nullptr : tcp_cm_find(a->ctx, a->id);
}

err_t tcp_raw_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    auto* a = static_cast<TcpConnArg*>(arg);
    TcpipCtx* ctx = a->ctx;
    const uint64_t id = a->id;
    TcpConnDescriptor* desc = tcp_cm_find(ctx, id);
    if (desc == nullptr) {
        warnlog(ctx->tcp_log, "Connection not found: id={}", id);
        if (p != nullptr) {
            pbuf_free(p);
        }
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    if (desc->pcb != pcb) {
        tcpip_lwip_assert("pcb in entry is not the same as raised one", __LINE__, "tcpip/src/tcp_raw");
    }
    if (p == nullptr) {
        // The client ended its sending; the connection stays open towards it until the owner closes.
        tracelog(ctx->tcp_log, "[id={}] Connection closed", id);
        desc->state = TCP_CONN_STATE_CLOSING_BY_CLIENT;
        uint64_t event_id = id;
        tcpip_raise(ctx, TCPIP_EVENT_READ_SHUTDOWN, &event_id);
        return tcp_cm_find(ctx, id) == nullptr ? ERR_ABRT : ERR_OK;
    }
    if (err != ERR_OK) {
        tracelog(ctx->tcp_log, "[id={}] Error {} ({})", id, tcpip_err_text(err), err);
        pbuf_free(p);
        return err;
    }
    if ((p->flags & PBUF_FLAG_PUSH) != 0) {
        tcp_ack_now(pcb);
    }
    tracelog(ctx->tcp_log, "[id={}] send {} bytes", id, p->len);
    TcpipPbufChunks<16> chunks{p};
    TcpipReadEvent event{id, chunks.size(), chunks.data(), 0};
    tcpip_raise(ctx, TCPIP_EVENT_READ, &event);
    err_t result = ERR_OK;
    if (tcp_cm_find(ctx, id) == nullptr) {
        // The owner closed the connection from inside the event; lwIP's handle may be gone.
        pbuf_free(p);
        result = ERR_ABRT;
    } else if (event.result < 0) {
        // A refused delivery ends the connection: the client gets RST, the owner CLOSED.
        pbuf_free(p);
        tcp_cm_close_descriptor(ctx, id, false);
        result = ERR_ABRT;
    } else {
        pbuf_free(p);
    }
    tracelog(ctx->tcp_log, "[id={}] Result = {}", id, result);
    return result;
}

void tcp_raw_error(void* arg, err_t err) {
    auto* a = static_cast<TcpConnArg*>(arg);
    if (a == nullptr) {
        return;
    }
    TcpipCtx* ctx = a->ctx;
    if (TcpConnDescriptor* desc = tcp_cm_find(ctx, a->id); desc != nullptr) {
        if (err == ERR_RST) {
            dbglog(ctx->tcp_log, "[id={}] Connection reset by local client", a->id);
        }
        desc->pcb = nullptr;
        desc->callback_arg = nullptr;
        tcp_cm_close_descriptor(ctx, a->id, false);
    } else {
        warnlog(ctx->tcp_log, "Connection not found: id={}", a->id);
    }
    delete a;
}

err_t tcp_raw_poll(void* arg, tcp_pcb* pcb) {
    auto* a = static_cast<TcpConnArg*>(arg);
    TcpipCtx* ctx = a->ctx;
    const uint64_t id = a->id;
    if (lookup(arg) == nullptr) {
        warnlog(ctx->tcp_log, "Connection not found: id={}", id);
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    tracelog(ctx->tcp_log, "[id={}] ", id);
    TcpipDataSentEvent event{id, 0};
    tcpip_raise(ctx, TCPIP_EVENT_DATA_SENT, &event);
    tracelog(ctx->tcp_log, "[id={}] OK", id);
    return tcp_cm_find(ctx, id) == nullptr ? ERR_ABRT : ERR_OK;
}

err_t tcp_raw_sent(void* arg, tcp_pcb* pcb, u16_t len) {
    auto* a = static_cast<TcpConnArg*>(arg);
    TcpipCtx* ctx = a->ctx;
    const uint64_t id = a->id;
    if (lookup(arg) == nullptr) {
        warnlog(ctx->tcp_log, "Connection not found: id={}", id);
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    tracelog(ctx->tcp_log, "[id={}] {} bytes", id, len);
    TcpipDataSentEvent event{id, len};
    tcpip_raise(ctx, TCPIP_EVENT_DATA_SENT, &event);
    return tcp_cm_find(ctx, id) == nullptr ? ERR_ABRT : ERR_OK;
}

err_t tcp_raw_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* ctx = static_cast<TcpipCtx*>(arg);
    if (err != ERR_OK || pcb == nullptr) {
        return ERR_VAL;
    }
    TcpipFourTuple addr;
    ip_addr_copy(addr.src_ip, pcb->remote_ip);
    addr.src_port = pcb->remote_port;
    ip_addr_copy(addr.dst_ip, pcb->local_ip);
    addr.dst_port = pcb->local_port;
    TcpConnDescriptor* desc = find_by_addr(ctx, addr);
    if (desc == nullptr) {
        dbglog(ctx->tcp_log, "Connection is already closed or does not exist");
        return ERR_RST;
    }
    const uint64_t id = desc->id;
    desc->state = TCP_CONN_STATE_ACCEPTED;
    desc->pcb = pcb;
    set_deadline(desc, state_seconds(desc->state));
    tcpip_raise(ctx, TCPIP_EVENT_CONNECTION_ACCEPTED, static_cast<TcpipConnDescriptor*>(desc));
    desc = tcp_cm_find(ctx, id);
    if (desc == nullptr) {
        // Closed by the owner inside the event: the handle was closed or aborted with it.
        return ERR_ABRT;
    }
    tcp_setprio(pcb, 1);
    tcp_nagle_disable(pcb);
    pcb->mss = large_segment_mss(pcb, ctx->nif);
    if (const uint32_t rcv = ctx->params.tcp_receive_buffer_size; rcv != 0) {
        pcb->rcv_wnd_max = rcv;
        // Without window scaling the largest window stays 65535 whatever the ceiling.
        if ((pcb->flags & TF_WND_SCALE) != 0) {
            pcb->rcv_wnd = rcv;
            pcb->rcv_ann_wnd = rcv;
        }
    }
    if (const uint32_t snd = ctx->params.tcp_send_buffer_size; snd != 0) {
        pcb->snd_buf = snd;
    }
    auto* cb_arg = new (std::nothrow) TcpConnArg{ctx, id};
    if (cb_arg == nullptr) {
        desc->pcb = nullptr;
        tcp_cm_close_descriptor(ctx, id, false);
        return ERR_MEM;
    }
    desc->callback_arg = cb_arg;
    tcp_arg(pcb, cb_arg);
    tcp_recv(pcb, tcp_raw_recv);
    tcp_err(pcb, tcp_raw_error);
    tcp_poll(pcb, tcp_raw_poll, 0);
    tcp_sent(pcb, tcp_raw_sent);
    return ERR_OK;
}

// The deferred output of the connections that sent data in this loop turn. A connection whose
// output fails is closed as a failed send would have it closed.
void tcp_output_callback(evutil_socket_t, short, void* arg) {
    auto* ctx = static_cast<TcpipCtx*>(arg);
    std::vector<uint64_t> ids;
    ids.swap(ctx->tcp_output_ids);
    for (uint64_t id : ids) {
        TcpConnDescriptor* desc = tcp_cm_find(ctx, id);
        if (desc == nullptr || !desc->output_pending) {
            continue;
        }
        desc->output_pending = false;
        if (desc->pcb == nullptr) {
            continue;
        }
        push_last_unsent(desc->pcb);
        if (err_t out = tcp_output(desc->pcb); out != ERR_OK) {
            errlog(ctx->tcp_log, "[id={}] Output failed - {} ({})", id, tcpip_err_text(out), out);
            tcp_cm_close_descriptor(ctx, id, false);
        }
    }
    if (ctx->tcp_output_ids.empty()) {
        ids.clear();
        ctx->tcp_output_ids.swap(ids);  // keeps the capacity for the next turn
    }
}

int tcp_raw_init(TcpipCtx* ctx) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) {
        errlog(ctx->tcp_log, "Failed to create pcb");
        return -1;
    }
    ip_set_option(pcb, SOF_REUSEADDR);
    if (err_t err = tcp_bind(pcb, IP_ANY_TYPE, NO_LISTENER_PORT); err != ERR_OK) {
        errlog(ctx->tcp_log, "Failed to bind TUN pcb: {} ({})", tcpip_err_text(err), err);
        tcp_abort(pcb);
        return err;
    }
    tcp_arg(pcb, ctx);
    tcp_pcb* listener = tcp_listen_with_backlog(pcb, LISTEN_BACKLOG);
    if (listener == nullptr) {
        errlog(ctx->tcp_log, "Failed to bind TUN pcb: {} ({})", tcpip_err_text(ERR_MEM), ERR_MEM);
        tcp_abort(pcb);
        return ERR_MEM;
    }
    tcp_accept(listener, tcp_raw_accept);
    ctx->listen_pcb = listener;
    dbglog(ctx->tcp_log, "OK");
    return 0;
}

}  // namespace

TcpConnDescriptor* tcp_cm_find(TcpipCtx* ctx, uint64_t id) {
    return tcpip_find(ctx->tcp_by_id, id);
}

bool tcp_cm_init(TcpipCtx* ctx) {
    if (ctx->params.tun_fd >= 0) {
        ctx->tcp_output_event =
            event_new(vpn_event_loop_get_base(ctx->params.event_loop), -1, 0, tcp_output_callback, ctx);
        if (ctx->tcp_output_event == nullptr) {
            errlog(ctx->tcp_log, "Failed to create the output event");
            return false;
        }
    }
    if (tcp_raw_init(ctx) != 0) {
        errlog(ctx->tcp_log, "TCP raw initialization failed");
        tcp_cm_close(ctx);
        return false;
    }
    return true;
}

void tcp_cm_close(TcpipCtx* ctx) {
    if (ctx->listen_pcb != nullptr) {
        tcp_close(ctx->listen_pcb);
        ctx->listen_pcb = nullptr;
    }
    for (uint64_t id : tcpip_ids(ctx->tcp_by_id)) {
        tcp_cm_close_descriptor(ctx, id, true);
    }
    ctx->tcp_by_id.clear();
    ctx->tcp_by_addr.clear();
    ctx->tcp_output_ids.clear();
    if (ctx->tcp_output_event != nullptr) {
        event_free(std::exchange(ctx->tcp_output_event, nullptr));
    }
    dbglog(ctx->tcp_log, "Closed");
}

int tcp_cm_input_packet(TcpipCtx* ctx, pbuf* p, uint16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst) {
    if (p->len < TCP_HLEN) {
        pbuf_add_header_force(p, ip_hlen);
        return 0;
    }
    const auto* th = static_cast<const tcp_hdr*>(p->payload);
    const uint8_t flags = TCPH_FLAGS(th);
    if ((flags & (TCP_SYN | TCP_RST)) == 0) {
        pbuf_add_header_force(p, ip_hlen);
        return 0;
    }
    const TcpipFourTuple addr = tcpip_four_tuple(src, th->src, dst, th->dest);
    TcpConnDescriptor* desc = find_by_addr(ctx, addr);
    if ((flags & TCP_RST) != 0) {
        if (desc != nullptr && desc->state == TCP_CONN_STATE_HAVE_RESULT) {
            tcp_cm_close_descriptor(ctx, desc->id, false);
        }
        pbuf_add_header_force(p, ip_hlen);
        return 0;
    }
    if (desc == nullptr) {
        if ((flags & TCP_ACK) == 0) {
            drop_time_wait(addr);
        }
        pbuf_add_header_force(p, ip_hlen);
        desc = tcp_cm_new_descriptor(ctx, addr, p);
        if (desc == nullptr) {
            pbuf_free(p);
            return 1;
        }
        tcp_cm_request_connection(desc);
        return 1;
    }
    switch (desc->state) {
        case TCP_CONN_STATE_HAVE_RESULT:
            ctx->listen_pcb->local_port = addr.dst_port;
            pbuf_add_header_force(p, ip_hlen);
            return 0;
        case TCP_CONN_STATE_REJECTED:
            ctx->listen_pcb->local_port = NO_LISTENER_PORT;
            pbuf_add_header_force(p, ip_hlen);
            return 0;
        case TCP_CONN_STATE_UNREACHABLE:
            pbuf_add_header_force(p, ip_hlen);
            tcpip_send_unreachable(ctx, p);
            pbuf_free(p);
            return 1;
        default:
            pbuf_free(p);
            return 1;
    }
}

void tcp_cm_complete_connect_request(TcpConnDescriptor* desc, TcpipAction action) {
    TcpipCtx* ctx = desc->ctx;
    if (desc->state != TCP_CONN_STATE_REQUESTED) {
        warnlog(ctx->tcp_log, "[id={}] Wrong TCP connection state: {}", desc->id, state_name(desc->state));
        return;
    }
    desc->state = TCP_CONN_STATE_CONFIRMED;
    set_deadline(desc, 30);
    dbglog(ctx->tcp_log, "[id={}] {} connection", desc->id, action_name(action));
    switch (action) {
        case TCPIP_ACT_REJECT:
            desc->state = TCP_CONN_STATE_REJECTED;
            process_and_close(desc);
            break;
        case TCPIP_ACT_FORWARD:
            process_forwarded_connection(desc);
            break;
        case TCPIP_ACT_DROP:
            desc->state = TCP_CONN_STATE_DROP;
            break;
        case TCPIP_ACT_REJECT_UNREACHABLE:
            desc->state = TCP_CONN_STATE_UNREACHABLE;
            process_and_close(desc);
            break;
    }
}

int tcp_cm_send_data(TcpConnDescriptor* desc, const uint8_t* data, size_t length) {
    TcpipCtx* ctx = desc->ctx;
    tcp_pcb* pcb = desc->pcb;
    if (pcb == nullptr) {
        return 0;
    }
    const size_t room = send_room(pcb);
    tracelog(ctx->tcp_log, "[id={}] Available to send = {}, requested to send = {}", desc->id, room, length);
    const size_t amount = std::min(room, length);
    if (amount == 0) {
        return 0;
    }
    // With the output deferred to the end of the loop turn, PSH is set there (push_last_unsent).
    const u8_t flags =
        ctx->tcp_output_event != nullptr ? TCP_WRITE_FLAG_COPY | TCP_WRITE_FLAG_MORE : TCP_WRITE_FLAG_COPY;
    const err_t err =
        data == nullptr ? static_cast<err_t>(ERR_ARG) : tcp_write(pcb, data, static_cast<u16_t>(amount), flags);
    if (err == ERR_MEM) {
        return 0;
    }
    if (err != ERR_OK) {
        errlog(ctx->tcp_log, "[id={}] Raw send failed: {} ({})", desc->id, tcpip_err_text(err), err);
        return -1;
    }
    set_deadline(desc, state_seconds(desc->state));
    if (ctx->tcp_output_event != nullptr) {
        if (!desc->output_pending) {
            desc->output_pending = true;
            ctx->tcp_output_ids.push_back(desc->id);
            if (ctx->tcp_output_ids.size() == 1) {
                event_active(ctx->tcp_output_event, EV_TIMEOUT, 0);
            }
        }
        return static_cast<int>(amount);
    }
    if (err_t out = tcp_output(pcb); out != ERR_OK) {
        errlog(ctx->tcp_log, "[id={}] Output failed - {} ({})", desc->id, tcpip_err_text(out), out);
        return -1;
    }
    return static_cast<int>(amount);
}

void tcp_cm_consume(TcpConnDescriptor* desc, size_t length) {
    if (desc->pcb != nullptr) {
        while (length > 0) {
            const size_t step = std::min(length, MAX_WRITE);
            tcp_recved(desc->pcb, static_cast<u16_t>(step));
            length -= step;
        }
    }
    set_deadline(desc, state_seconds(desc->state));
}

TcpFlowCtrlInfo tcp_cm_flow_control_info(const TcpConnDescriptor* desc) {
    if (desc->pcb == nullptr) {
        return {};
    }
    return TcpFlowCtrlInfo{send_room(desc->pcb), desc->pcb->snd_wnd};
}

void tcp_cm_close_descriptor(TcpipCtx* ctx, uint64_t id, bool graceful) {
    TcpConnDescriptor* desc = tcp_cm_find(ctx, id);
    if (desc == nullptr) {
        return;
    }
    tracelog(ctx->tcp_log, "[id={}] Closing connection {}", id, static_cast<void*>(desc));
    if (desc->pcb != nullptr) {
        tcp_raw_close(desc, graceful);
    }
    if (desc->syn != nullptr) {
        pbuf_free(std::exchange(desc->syn, nullptr));
    }
    tcpip_forget_descriptor(desc, ctx->tcp_by_id, ctx->tcp_by_addr);
    tracelog(ctx->tcp_log, "[id={}] Connection closed {}, {} active connections left", id, static_cast<void*>(desc),
             ctx->tcp_by_id.size());
    delete desc;
}

void tcp_cm_timer_tick(TcpipCtx* ctx) {
    for (uint64_t id : tcpip_expired_ids(ctx, ctx->tcp_by_id)) {
        if (TcpConnDescriptor* desc = tcp_cm_find(ctx, id); desc != nullptr) {
            dbglog(ctx->tcp_log, "[id={}] Connection has timed out in state {}", id, state_name(desc->state));
            tcp_cm_close_descriptor(ctx, id, false);
        }
    }
}

}  // namespace hc
