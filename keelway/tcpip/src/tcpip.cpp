// The stack's API, its construction and teardown, the network interface with the two input hooks
// that classify every incoming packet, and the 3-second housekeeping tick.
#include "keelway/tcpip/tcpip.h"

#include <event2/event.h>
#include <event2/util.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include <lwip/icmp.h>
#include <lwip/icmp6.h>
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip4_frag.h>
#include <lwip/ip6_frag.h>
#include <lwip/netif.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/prot/ip4.h>
#include <lwip/prot/ip6.h>

#include "tcpip_internal.h"

namespace hc {
namespace {

// Runs lwIP on the owner's event loop and offers the flows found in incoming IP packets to the
// owner's handler. Packets come from a TUN descriptor or through tcpip_tun_input; lwIP's input
// calls one of the two hooks at the end, which passes a packet to the TCP, UDP or ICMP manager,
// leaves it to lwIP, or frees it. The owner then answers, sends and closes by connection id.
// TcpipCtx holds the state shared by these parts: tcpip_open builds it, the events and the
// interface carry a pointer to it, and tcpip_close frees it, so the pointer is dead afterwards.
const Logger g_api_log{"TCPIP.API"};

constexpr uint32_t DEFAULT_MTU = 1500;
constexpr int TICK_INTERVAL_SEC = 3;
// Counted in ticks of 3 seconds: 600 of them are 1800 seconds, so free heap memory is handed back
// about every half hour.
constexpr unsigned MEMORY_RELIEF_TICKS = 600;
constexpr uint8_t IP6_NEXTH_HOPBYHOP_ = 0;
constexpr uint8_t IP6_NEXTH_ROUTING_ = 43;
constexpr uint8_t IP6_NEXTH_DESTOPTS_ = 60;
constexpr uint8_t IP6_NEXTH_FRAGMENT_ = 44;
constexpr uint8_t IP6_NEXTH_ICMP6_ = 58;
constexpr uint8_t IP6_NEXTH_NONE_ = 59;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t ICMP6_ECHO_REQUEST = 128;

// One counter for the process, not one per context: two open stacks advance it together and reach
// the limit in half the time.
unsigned g_tick_counter = 0;

// The next-hop address is ignored, because a TUN device carries bare IP packets and has no
// link-layer address to resolve.
err_t tun_output4(netif* nif, pbuf* p, const ip4_addr_t*) {
    return tun_output(nif, p, TCPIP_FAMILY_IPV4);
}
err_t tun_output6(netif* nif, pbuf* p, const ip6_addr_t*) {
    return tun_output(nif, p, TCPIP_FAMILY_IPV6);
}

// Called by lwIP from inside netif_add, which has already stored the context in nif->state. The
// MTU must be settled by then; tcpip_init_internal replaces a zero with 1500 beforehand.
err_t tcpip_netif_init(netif* nif) {
    auto* ctx = static_cast<TcpipCtx*>(nif->state);
    nif->name[0] = 't';
    nif->name[1] = 'n';
    nif->output = tun_output4;
    nif->output_ip6 = tun_output6;
    nif->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    nif->mtu = static_cast<u16_t>(ctx->params.mtu);
#if LWIP_ND6_ALLOW_RA_UPDATES
    // In this configuration lwIP keeps a separate MTU for IPv6, which has to start out equal to
    // the general one.
    nif->mtu6 = nif->mtu;
#endif
    return ERR_OK;
}

void tick_callback(evutil_socket_t, short, void* arg) {
    auto* ctx = static_cast<TcpipCtx*>(arg);
    tcp_cm_timer_tick(ctx);
    udp_cm_timer_tick(ctx);
    if (++g_tick_counter >= MEMORY_RELIEF_TICKS) {
        g_tick_counter = 0;
        malloc_trim(0);
    }
}

// Creates the events on the owner's loop. The read event exists only in fd mode; with a negative
// tun_fd the packets come through tcpip_tun_input and the tick is the only event made here.
bool configure_events(TcpipCtx* ctx) {
    event_base* base = vpn_event_loop_get_base(ctx->params.event_loop);
    bool ok = true;
    if (base == nullptr) {
        errlog(ctx->log, "configure: no event base provided");
        ok = false;
    }
    if (ok && ctx->params.tun_fd >= 0) {
        ctx->tun_event = event_new(base, ctx->params.tun_fd, EV_READ | EV_PERSIST, tun_event_callback, ctx);
        if (ctx->tun_event == nullptr) {
            errlog(ctx->log, "configure: failed to create TUN event");
            ok = false;
        } else if (event_add(ctx->tun_event, nullptr) != 0) {
            errlog(ctx->log, "configure: failed to add TUN event");
            ok = false;
        }
    }
    if (ok) {
        // With no descriptor and EV_PERSIST, libevent re-arms the timeout by itself, so the tick
        // repeats until the event is freed.
        ctx->tick_event = event_new(base, -1, EV_PERSIST, tick_callback, ctx);
        if (ctx->tick_event == nullptr) {
            errlog(ctx->log, "init: failed to create event");
            ok = false;
        } else {
            const timeval interval{TICK_INTERVAL_SEC, 0};
            event_add(ctx->tick_event, &interval);
        }
    }
    if (!ok) {
        // The pointers are cleared after freeing because the caller goes on to destroy_context,
        // which frees whatever event pointers are still set.
        for (event** ev : {&ctx->tun_event, &ctx->tick_event}) {
            if (*ev != nullptr) {
                event_free(*ev);
                *ev = nullptr;
            }
        }
        errlog(ctx->log, "init: failed to create events");
        return false;
    }
    tracelog(ctx->log, "configure: OK");
    return true;
}

// Connections that lwIP still keeps after the managers closed theirs (FIN sent, TIME-WAIT) would
// outlive the interface; they go without further packets.
void drop_remaining_tcp_pcbs() {
    // Each call unlinks and frees the head of the list, so the loop reads the head again instead
    // of following a next pointer into freed memory. The 0 asks for no RST to the peer.
    while (tcp_active_pcbs != nullptr) {
        tcp_abandon(tcp_active_pcbs, 0);
    }
    while (tcp_tw_pcbs != nullptr) {
        tcp_abandon(tcp_tw_pcbs, 0);
    }
}

// Frees everything the context holds; the TUN descriptor is closed only when `close_fd`.
void destroy_context(TcpipCtx* ctx, bool lwip_started, bool close_fd) {
    // False while lwIP has not been initialised: the managers, the reassembly timers and
    // netif_remove must not be touched then. It is also true when a manager's own init fails, so
    // the three closes have to cope with a manager that never started.
    if (lwip_started) {
        tcp_cm_close(ctx);
        udp_cm_close(ctx);
        icmp_rm_close(ctx);
        // What the managers' closes sent is still written; nothing after it.
        tun_flush_output(ctx);
        // Fragments still waiting for reassembly hold packets of this stack: they are aged out now,
        // and the time-exceeded messages that would bring are not sent any more.
        ctx->closing = true;
        // One call more than the maximum age: a datagram's timer starts at that age, each call
        // lowers it by one, and only a call that finds it at zero frees the fragments. With an age
        // of 15, the first 15 calls count down and the 16th frees.
        for (int i = 0; i <= IP_REASS_MAXAGE; ++i) {
            ip_reass_tmr();
        }
        for (int i = 0; i <= IPV6_REASS_MAXAGE; ++i) {
            ip6_reass_tmr();
        }
        drop_remaining_tcp_pcbs();
        // The interface has to leave lwIP's list before the memory is deleted below, or lwIP would
        // keep a dangling pointer.
        if (ctx->nif != nullptr) {
            netif_remove(ctx->nif);
        }
        libevent_lwip_deinit();
    }
    delete ctx->nif;
    ctx->nif = nullptr;
    for (event* ev : {ctx->tun_event, ctx->tick_event}) {
        if (ev != nullptr) {
            event_free(ev);
        }
    }
    tun_offload_close(ctx);
    if (ctx->pool != nullptr) {
        tcpip_buffer_pool_destroy(ctx->pool);
    }
    if (close_fd && ctx->params.tun_fd >= 0) {
        close(ctx->params.tun_fd);
    }
    close_pcap_file(ctx);
    delete ctx;
}

// Builds the context step by step; a failed step undoes the earlier ones through destroy_context.
// Those calls pass false for close_fd, so after a failed open the descriptor still belongs to the
// caller, while after a successful one tcpip_close closes it.
TcpipCtx* tcpip_init_internal(const TcpipParameters* params) {
    auto* ctx = new (std::nothrow) TcpipCtx;
    if (ctx == nullptr) {
        errlog(g_api_log, "init: no memory for operation");
        return nullptr;
    }
    ctx->params = *params;
    // The name is used once, from the caller's parameters at the end of this function; the context
    // keeps no pointer to a string it does not own.
    ctx->params.pcap_file = nullptr;
    // Any non-zero size is brought to 4, so the rest of the stack meets only 0 or 4.
    ctx->params.tun_frame_header_size = params->tun_frame_header_size != 0 ? 4 : 0;
    if (ctx->params.mtu == 0) {
        ctx->params.mtu = DEFAULT_MTU;
    }
    if (ctx->params.tun_fd >= 0) {
        ctx->pool = tcpip_buffer_pool_create(ctx->params.mtu, 25);
        if (!tun_offload_open(ctx)) {
            destroy_context(ctx, false, false);
            return nullptr;
        }
    }
    if (!configure_events(ctx)) {
        destroy_context(ctx, false, false);
        return nullptr;
    }
    ctx->nif = new (std::nothrow) netif{};
    if (ctx->nif == nullptr) {
        errlog(ctx->log, "init: no memory for operation");
        destroy_context(ctx, false, false);
        return nullptr;
    }
    if (libevent_lwip_init(ctx) != 0) {
        errlog(ctx->log, "lwip init failed");
        destroy_context(ctx, false, false);
        return nullptr;
    }
    // The null addresses leave the interface without one. The context given here is what both
    // hooks and tcpip_netif_init read back from the interface's state.
    netif_add(ctx->nif, nullptr, nullptr, nullptr, ctx, tcpip_netif_init, netif_input);
    netif_set_default(ctx->nif);
    netif_set_up(ctx->nif);
    ip4_addr_t addr;
    // A placeholder that makes the interface's IPv4 address non-zero; the IPv4 hook overwrites it
    // with the destination of each packet it accepts.
    IP4_ADDR(&addr, 1, 2, 3, 4);
    ip_addr_copy_from_ip4(ctx->nif->ip_addr, addr);
    if (!tcp_cm_init(ctx) || !udp_cm_init(ctx)) {
        destroy_context(ctx, true, false);
        return nullptr;
    }
    icmp_rm_init(ctx);
    // The capture is opened before the offloads start, because whether one is running decides who
    // computes the TCP checksums.
    open_pcap_file(ctx, params->pcap_file);
    tun_offload_start(ctx);
    return ctx;
}

// Writes the destination as the interface's address without lwIP's address-change handling, which
// would abort every connection bound to the previous one.
void set_netif_ip4(netif* nif, const ip4_addr_p_t& addr) {
    ip_addr_copy_from_ip4(nif->ip_addr, addr);
}

// Slot 0 is where lwIP keeps the link-local address, so the destination goes into slot 1. The
// state must be set along with it: lwIP does not take packets for an address that is not marked
// valid.
void set_netif_ip6(netif* nif, const ip6_addr_p_t& addr) {
    ip_addr_copy_from_ip6_packed(nif->ip6_addr[1], addr);
    nif->ip6_addr_state[1] = IP6_ADDR_PREFERRED;
}

}  // namespace

void tcpip_raise(TcpipCtx* ctx, TcpipEvent event, void* data) {
    ctx->params.handler(ctx->params.handler_arg, event, data);
}

// Inside a callback libevent returns the time cached for that loop turn, so deadlines set and
// checked in one turn compare against the same instant.
timeval tcpip_now(const TcpipCtx* ctx) {
    timeval tv{};
    event_base_gettimeofday_cached(vpn_event_loop_get_base(ctx->params.event_loop), &tv);
    tv.tv_sec += ctx->clock_offset_sec;
    return tv;
}

// The comparison is strict: a deadline equal to the current time has not passed yet.
bool tcpip_deadline_passed(const TcpipCtx* ctx, const timeval& deadline) {
    timeval now = tcpip_now(ctx);
    return timercmp(&deadline, &now, <);
}

// Zero seconds stands for the default of 30: at 100.4 the deadline becomes 130.4. The last two
// steps keep the microseconds below one million, which timercmp relies on to compare correctly.
timeval tcpip_deadline_in(const TcpipCtx* ctx, uint32_t seconds) {
    timeval tv = tcpip_now(ctx);
    tv.tv_sec += seconds == 0 ? 30 : seconds;
    tv.tv_sec += tv.tv_usec / 1000000;
    tv.tv_usec %= 1000000;
    return tv;
}

uint64_t tcpip_ip_hash(const ip_addr_t& addr) {
    if (IP_IS_V6_VAL(addr)) {
        return ip_address_hash(AF_INET6, reinterpret_cast<const uint8_t*>(ip_2_ip6(&addr)->addr));
    }
    // The four address bytes sit at the front of a zeroed array, so a given IPv4 address always
    // presents the same 16 bytes to the hash.
    uint8_t bytes[16] = {};
    std::memcpy(bytes, &ip_2_ip4(&addr)->addr, 4);
    return ip_address_hash(AF_INET, bytes);
}

const char* tcpip_err_text(err_t err) {
    switch (err) {
        case ERR_OK:
            return "no error";
        case ERR_MEM:
            return "out of memory";
        case ERR_BUF:
            return "buffer error";
        case ERR_TIMEOUT:
            return "timeout";
        case ERR_RTE:
            return "routing problem";
        case ERR_INPROGRESS:
            return "operation in progress";
        case ERR_VAL:
            return "illegal value";
        case ERR_WOULDBLOCK:
            return "operation would block";
        case ERR_USE:
            return "address in use";
        case ERR_ALREADY:
            return "already connecting";
        case ERR_ISCONN:
            return "already connected";
        case ERR_CONN:
            return "not connected";
        case ERR_IF:
            return "low-level netif error";
        case ERR_ABRT:
            return "connection aborted";
        case ERR_RST:
            return "connection reset";
        case ERR_CLSD:
            return "connection closed";
        case ERR_ARG:
            return "illegal argument";
        default:
            return "unknown error";
    }
}

std::string tcpip_addr_text(const ip_addr_t& addr) {
    return tcpip_socket_address(addr, 0).host_str();
}

// Takes the port in host order and converts it; the address bytes are copied unchanged because
// lwIP already holds them in network order. The IPv6 scope stays zero, so a zone is not carried
// over.
SocketAddress tcpip_socket_address(const ip_addr_t& addr, uint16_t port) {
    if (IP_IS_V6_VAL(addr)) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(&sin6.sin6_addr, ip_2_ip6(&addr)->addr, 16);
        return SocketAddress(reinterpret_cast<const sockaddr*>(&sin6));
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr, &ip_2_ip4(&addr)->addr, 4);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&sin));
}

// Takes the ports as they stand in the packet and stores them in host order. Lookups in the
// four-tuple tables match only if every key is built in that same order.
TcpipFourTuple tcpip_four_tuple(const ip_addr_t& src, uint16_t src_port, const ip_addr_t& dst, uint16_t dst_port) {
    TcpipFourTuple addr;
    ip_addr_copy(addr.src_ip, src);
    addr.src_port = lwip_ntohs(src_port);
    ip_addr_copy(addr.dst_ip, dst);
    addr.dst_port = lwip_ntohs(dst_port);
    return addr;
}

// The request and both addresses live on this function's stack, so a handler that needs them after
// it returns must copy them. The handler's answer comes back by id through
// tcpip_complete_connect_request.
void tcpip_request_connection(TcpipCtx* ctx, uint64_t id, uint8_t protocol, const TcpipFourTuple& addr) {
    const SocketAddress src = tcpip_socket_address(addr.src_ip, addr.src_port);
    const SocketAddress dst = tcpip_socket_address(addr.dst_ip, addr.dst_port);
    TcpipConnectRequest request{id, protocol, &src, &dst};
    tcpip_raise(ctx, TCPIP_EVENT_CONNECT_REQUEST, &request);
}

// The payload must point at the IP header again, since the version is read from its first byte and
// the ICMP error quotes the packet from there. The packet is not freed here.
void tcpip_send_unreachable(TcpipCtx* ctx, pbuf* p) {
    if (IP_HDR_GET_VERSION(p->payload) == 6) {
        const auto* hdr = static_cast<const ip6_hdr*>(p->payload);
        // lwIP's ICMPv6 code takes the interface and the reply's destination from its global
        // record of the packet being input. That record is not filled for this packet, so it is
        // set for the call and cleared after it, lest later code see a stale interface.
        ip_data.current_netif = ctx->nif;
        ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, hdr->src);
        icmp6_dest_unreach(p, ICMP6_DUR_NO_ROUTE);
        ip_data.current_netif = nullptr;
        ip_addr_set_zero_ip6(&ip_data.current_iphdr_src);
    } else {
        icmp_dest_unreach(p, ICMP_DUR_NET);
    }
}

TcpipCtx* tcpip_open(const TcpipParameters* params) {
    if (params == nullptr) {
        errlog(g_api_log, "open: nullptr pointer to parameters");
        return nullptr;
    }
    if (params->handler == nullptr) {
        errlog(g_api_log, "open: bad callbacks");
        return nullptr;
    }
    // Reads and writes on the descriptor happen on the owner's loop, where a blocking one would
    // stall everything else the loop serves.
    if (params->tun_fd >= 0 && evutil_make_socket_nonblocking(params->tun_fd) != 0) {
        errlog(g_api_log, "open: failed to make tun fd non-blocking");
        return nullptr;
    }
    TcpipCtx* ctx = tcpip_init_internal(params);
    if (ctx == nullptr) {
        errlog(g_api_log, "open: failed");
        return nullptr;
    }
    infolog(g_api_log, "open: OK");
    return ctx;
}

// Must not be called from inside the handler: code that raises an event may go on using the
// context afterwards, as tcpip_new_descriptor does when it sets the deadline.
void tcpip_close(TcpipCtx* ctx) {
    if (ctx == nullptr) {
        return;
    }
    destroy_context(ctx, true, true);
    infolog(g_api_log, "close: OK");
}

void tcpip_tun_input(TcpipCtx* ctx, const TcpipPacketList* packets) {
    if (ctx == nullptr || packets == nullptr) {
        return;
    }
    if (ctx->params.tun_fd >= 0) {
        errlog(g_api_log,
               "tcpip_tun_input: Packets may be passed to tcpip_tun_input only in non-fd mode (tun_fd == -1, "
               "tun_output callback provided)");
        // The caller handed the buffers over; they go back to it even though nothing is processed.
        for (size_t i = 0; i < packets->size; ++i) {
            const TcpipPacket& packet = packets->data[i];
            if (packet.release != nullptr) {
                packet.release(packet.release_arg, packet.data);
            }
        }
        return;
    }
    tcpip_process_input_packets(ctx, packets);
}

// Ids come from the owner through the id-generation event and share one number space: an id in use
// by both protocols would always resolve to the TCP connection. An id found in neither table is
// ignored, so an answer may arrive after its connection is gone.
void tcpip_complete_connect_request(TcpipCtx* ctx, uint64_t id, TcpipAction action) {
    if (TcpConnDescriptor* tcp = tcp_cm_find(ctx, id); tcp != nullptr) {
        tcp_cm_complete_connect_request(tcp, action);
    } else if (UdpConnDescriptor* udp = udp_cm_find(ctx, id); udp != nullptr) {
        udp_cm_complete_connect_request(udp, action);
    }
}

int tcpip_send(TcpipCtx* ctx, uint64_t id, const uint8_t* data, size_t length) {
    if (TcpConnDescriptor* tcp = tcp_cm_find(ctx, id); tcp != nullptr) {
        return tcp_cm_send_data(tcp, data, length);
    }
    if (UdpConnDescriptor* udp = udp_cm_find(ctx, id); udp != nullptr) {
        return udp_cm_send_data(udp, data, length);
    }
    // Tells the caller that the id belongs to no live connection.
    return -1;
}

// Only TCP has a receive window to reopen, so an id of a UDP flow has no effect here.
void tcpip_consume(TcpipCtx* ctx, uint64_t id, size_t length) {
    if (TcpConnDescriptor* tcp = tcp_cm_find(ctx, id); tcp != nullptr) {
        tcp_cm_consume(tcp, length);
    }
}

// The managers get the id, not the descriptor found. The graceful flag matters to TCP alone, as
// UDP has no closing handshake.
void tcpip_close_connection(TcpipCtx* ctx, uint64_t id, bool graceful) {
    if (tcp_cm_find(ctx, id) != nullptr) {
        tcp_cm_close_descriptor(ctx, id, graceful);
    } else if (udp_cm_find(ctx, id) != nullptr) {
        udp_cm_close_descriptor(ctx, id);
    }
}

void tcpip_reject_unreachable(TcpipCtx* ctx, uint64_t id) {
    if (tcp_cm_find(ctx, id) != nullptr) {
        return;
    }
    if (UdpConnDescriptor* udp = udp_cm_find(ctx, id); udp != nullptr) {
        udp_cm_reject_unreachable(udp);
    }
}

TcpFlowCtrlInfo tcpip_get_flow_control_info(TcpipCtx* ctx, uint64_t id) {
    if (const TcpConnDescriptor* tcp = tcp_cm_find(ctx, id); tcp != nullptr) {
        return tcp_cm_flow_control_info(tcp);
    }
    if (const UdpConnDescriptor* udp = udp_cm_find(ctx, id); udp != nullptr) {
        return udp_cm_flow_control_info(udp);
    }
    // An unknown id yields a value-initialised record, not an error.
    return {};
}

void tcpip_process_icmp_reply(TcpipCtx* ctx, const IcmpEchoReply* reply) {
    if (ctx != nullptr && reply != nullptr) {
        icmp_rm_process_reply(ctx, *reply);
    }
}

}  // namespace hc

using namespace hc;

// lwIP calls this before its own IPv4 processing. Returning 1 means the hook has taken the packet
// over and lwIP must not touch it; returning 0 lets lwIP carry on, and then the payload has to
// point at the IP header. The managers' results are passed straight through, so they must keep the
// same contract.
extern "C" int tcpip_ip4_input_hook(pbuf* p, netif* inp) {
    auto* ctx = static_cast<TcpipCtx*>(inp->state);
    // lwIP reads the header's length fields before it checks them against the packet: a packet
    // shorter than a header would be read beyond its end, so it goes here.
    if (p->len < IP_HLEN) {
        pbuf_free(p);
        return 1;
    }
    auto* hdr = static_cast<ip_hdr*>(p->payload);
    if (ip4_addr_isany_val(hdr->dest) || ip4_addr_isany_val(hdr->src)) {
        pbuf_free(p);
        return 1;
    }
    // lwIP accepts a packet as local only if its destination is an address of the interface.
    // Taking on each packet's destination lets the stack terminate connections to arbitrary hosts.
    set_netif_ip4(inp, hdr->dest);
    const uint16_t hlen = IPH_HL_BYTES(hdr);
    // A header length below 20 bytes or beyond the first buffer is left to lwIP, which drops such
    // a packet. Checking here keeps the header removal below within the buffer.
    if (hlen < IP_HLEN || hlen > p->len) {
        return 0;
    }
    // True for a non-zero offset or the more-fragments flag. The mask leaves out the
    // don't-fragment flag, so an ordinary packet carrying only that flag is not sent to
    // reassembly.
    if ((IPH_OFFSET(hdr) & PP_HTONS(IP_OFFMASK | IP_MF)) != 0) {
        const uint16_t total = lwip_ntohs(IPH_LEN(hdr));
        if (total < hlen || total > p->tot_len) {
            return 0;
        }
        // Bytes after the IP total length are padding and must not end up inside the reassembled
        // datagram.
        if (total < p->tot_len) {
            pbuf_realloc(p, total);
        }
        // Reassembly takes over the fragment and returns null until the last gap is filled. The
        // finished datagram has no fragment bits left, so on its second pass through the input it
        // goes on to the protocol switch.
        pbuf* whole = ip4_reass(p);
        if (whole != nullptr) {
            inp->input(whole, inp);
        }
        return 1;
    }
    ip_addr_t src;
    ip_addr_t dst;
    ip_addr_copy_from_ip4(src, hdr->src);
    ip_addr_copy_from_ip4(dst, hdr->dest);
    const uint8_t proto = IPH_PROTO(hdr);
    const uint8_t ttl = IPH_TTL(hdr);
    pbuf_remove_header(p, hlen);
    switch (proto) {
        case IP_PROTO_TCP:
            return tcp_cm_input_packet(ctx, p, hlen, src, dst);
        case IP_PROTO_UDP:
            return udp_cm_input_packet(ctx, p, hlen, src, dst);
        case IP_PROTO_ICMP: {
            const auto* icmp = static_cast<const uint8_t*>(p->payload);
            if (p->len >= 8 && icmp[0] == ICMP_ECHO_REQUEST) {
                uint16_t id;
                uint16_t seqno;
                // Copied bytewise because the packet may not be aligned, and kept in network
                // order, as the ICMP manager's records expect.
                std::memcpy(&id, icmp + 4, 2);
                std::memcpy(&seqno, icmp + 6, 2);
                return icmp_rm_input_request(ctx, p, hlen, src, dst, id, seqno, ttl);
            }
            // ICMP other than an echo request is lwIP's business, so the header removed above is
            // shown again. The forced variant is needed because pbufs that refer to outside memory
            // refuse the plain one.
            pbuf_add_header_force(p, hlen);
            return 0;
        }
        default:
            // Freed without an answer: lwIP never gets to send a protocol-unreachable message for
            // other protocols.
            pbuf_free(p);
            return 1;
    }
}

// Follows the same return contract as the IPv4 hook, but has to walk the extension headers to find
// the transport protocol. Throughout the walk hlen counts the bytes removed so far, so that the
// whole header can be brought back.
extern "C" int tcpip_ip6_input_hook(pbuf* p, netif* inp) {
    auto* ctx = static_cast<TcpipCtx*>(inp->state);
    if (p->len < IP6_HLEN) {
        pbuf_free(p);
        return 1;
    }
    auto* hdr = static_cast<ip6_hdr*>(p->payload);
    ip6_addr_t a;
    ip6_addr_copy_from_packed(a, hdr->dest);
    if (ip6_addr_isany(&a)) {
        pbuf_free(p);
        return 1;
    }
    ip6_addr_copy_from_packed(a, hdr->src);
    if (ip6_addr_isany(&a)) {
        pbuf_free(p);
        return 1;
    }
    set_netif_ip6(inp, hdr->dest);
    ip_addr_t src;
    ip_addr_t dst;
    ip_addr_copy_from_ip6_packed(src, hdr->src);
    ip_addr_copy_from_ip6_packed(dst, hdr->dest);
    const uint8_t hop_limit = IP6H_HOPLIM(hdr);
    uint8_t nexth = IP6H_NEXTH(hdr);
    uint16_t hlen = IP6_HLEN;
    pbuf_remove_header(p, IP6_HLEN);
    // Each extension header removes at least 8 bytes from the buffer, so the walk ends even on a
    // packet made of nothing but such headers.
    for (;;) {
        const auto* payload = static_cast<const uint8_t*>(p->payload);
        switch (nexth) {
            case IP6_NEXTH_HOPBYHOP_:
            case IP6_NEXTH_ROUTING_:
            case IP6_NEXTH_DESTOPTS_: {
                // A header that does not fit is dropped here: lwIP would drop it too, but reads its
                // length byte before it checks that the header is there.
                const size_t ext_len = p->len >= 8 ? (static_cast<size_t>(payload[1]) + 1) * 8 : 0;
                // The length byte counts 8-byte units beyond the first: 0 means 8 bytes and 2
                // means 24. Since each header must fit in what is left of the buffer, the sum in
                // hlen stays within 16 bits.
                if (p->len < 8 || ext_len > p->len) {
                    pbuf_free(p);
                    return 1;
                }
                nexth = payload[0];
                hlen = static_cast<uint16_t>(hlen + ext_len);
                pbuf_remove_header(p, ext_len);
                continue;
            }
            case IP6_NEXTH_TCP:
                return tcp_cm_input_packet(ctx, p, hlen, src, dst);
            case IP6_NEXTH_UDP:
                return udp_cm_input_packet(ctx, p, hlen, src, dst);
            case IP6_NEXTH_FRAGMENT_: {
                if (p->len < 8) {
                    pbuf_free(p);
                    return 1;
                }
                // lwIP holds a packet's length in 16 bits, header included: a datagram that would
                // reassemble beyond that (an IPv6 payload of up to 65535 bytes comes with a 40-byte
                // header) cannot be carried, and lwIP would fail an assertion on it.
                const uint16_t fragment_offset =
                    lwip_ntohs(static_cast<const ip6_frag_hdr*>(p->payload)->_fragment_offset) & IP6_FRAG_OFFSET_MASK;
                const size_t packet_end = size_t(IP6_HLEN) + IP6H_PLEN(hdr);
                // The first test keeps the subtraction in the second from wrapping when the
                // payload length ends before the fragment header does. For example, with hlen 40
                // and a payload length of 1456, packet_end is 1496 and the fragment carries 1448
                // bytes; at offset 64000 the sum is 65488 and passes, at 64096 it is 65584 and the
                // fragment is dropped.
                if (packet_end < size_t(hlen) + IP6_FRAG_HLEN ||
                    size_t(hlen) + fragment_offset + (packet_end - hlen - IP6_FRAG_HLEN) > 0xFFFF) {
                    dbglog(ctx->log, "Dropping an IPv6 fragment of a datagram longer than the stack takes");
                    pbuf_free(p);
                    return 1;
                }
                // ip6_reass reads the header, addresses and interface from lwIP's global packet
                // record, which lwIP fills only after this hook has run. The header pointer is
                // still good, as removing headers only moves the payload pointer. The record is
                // cleared before the whole datagram is fed in again.
                ip_data.current_ip6_header = hdr;
                ip_data.current_ip_header_tot_len = hlen;
                ip_data.current_netif = inp;
                ip_data.current_input_netif = inp;
                ip_addr_copy(ip_data.current_iphdr_src, src);
                ip_addr_copy(ip_data.current_iphdr_dest, dst);
                pbuf* whole = ip6_reass(p);
                ip_data.current_ip6_header = nullptr;
                ip_data.current_ip_header_tot_len = 0;
                ip_data.current_netif = nullptr;
                ip_data.current_input_netif = nullptr;
                ip_addr_set_zero_ip6(&ip_data.current_iphdr_src);
                ip_addr_set_zero_ip6(&ip_data.current_iphdr_dest);
                if (whole != nullptr) {
                    // lwIP's reassembly leaves the payload length 8 bytes short (the fragment
                    // header it removed is subtracted twice); lwIP itself never reads it again, but
                    // the whole datagram passes the input path once more and would be cut.
                    auto* whole_hdr = static_cast<ip6_hdr*>(whole->payload);
                    IP6H_PLEN_SET(whole_hdr, static_cast<u16_t>(whole->tot_len - IP6_HLEN));
                    inp->input(whole, inp);
                }
                return 1;
            }
            case IP6_NEXTH_ICMP6_:
                if (p->len >= 8 && payload[0] == ICMP6_ECHO_REQUEST) {
                    uint16_t id;
                    uint16_t seqno;
                    std::memcpy(&id, payload + 4, 2);
                    std::memcpy(&seqno, payload + 6, 2);
                    return icmp_rm_input_request(ctx, p, hlen, src, dst, id, seqno, hop_limit);
                }
                // All removed headers, extensions included, are shown again, because lwIP parses
                // the packet from the start.
                pbuf_add_header_force(p, hlen);
                return 0;
            case IP6_NEXTH_NONE_:
            default:
                pbuf_free(p);
                return 1;
        }
    }
}
