// The ICMP request manager: every echo request of a client is announced to the owner and kept; the
// owner's reply makes lwIP answer the client with an echo reply, a time-exceeded or an unreachable
// message from the host that answered.
#include <cstring>
#include <new>

#include <lwip/icmp.h>
#include <lwip/icmp6.h>
#include <lwip/ip.h>
#include <lwip/prot/ip6.h>

#include "tcpip_internal.h"

namespace hc {
namespace {

// ICMP and ICMPv6 number their messages differently, so a type means something only together with
// the family of the request: 3 is destination unreachable for IPv4 but time exceeded for IPv6.
constexpr uint8_t ICMP_ECHO_REPLY_TYPE = 0;
constexpr uint8_t ICMP_DEST_UNREACH_TYPE = 3;
constexpr uint8_t ICMP_TIME_EXCEEDED_TYPE = 11;
constexpr uint8_t ICMP6_DEST_UNREACH_TYPE = 1;
constexpr uint8_t ICMP6_TIME_EXCEEDED_TYPE = 3;
constexpr uint8_t ICMP6_ECHO_REPLY_TYPE = 129;

// The id fills the high 16 bits and the sequence number the low ones, so distinct pairs never
// collide: id 0x1234 with seqno 5 gives 0x12340005. Addresses take no part, and the owner's reply
// is looked up by the same pair.
uint32_t request_key(uint16_t id, uint16_t seqno) {
    return (static_cast<uint32_t>(id) << 16) | seqno;
}

IcmpRequestDescriptor* find(TcpipCtx* ctx, uint16_t id, uint16_t seqno) {
    return tcpip_find(ctx->icmp_requests, request_key(id, seqno));
}

// Deletes req, so callers must not touch it afterwards. With free_packet false the kept buffer is
// left alone, for the case where lwIP goes on using it.
void remove_request(TcpipCtx* ctx, IcmpRequestDescriptor* req, bool free_packet) {
    ctx->icmp_requests.erase(request_key(req->id, req->seqno));
    if (free_packet && req->packet != nullptr) {
        pbuf_free(req->packet);
    }
    delete req;
}

bool is_zero(const ip_addr_t& addr) {
    return IP_IS_V6_VAL(addr) ? ip6_addr_isany(ip_2_ip6(&addr)) : ip4_addr_isany(ip_2_ip4(&addr));
}

// Runs an ICMPv6 error function with lwIP's current-packet data pointing at the stack and the client.
template <typename F>
void with_current_ip6(TcpipCtx* ctx, const ip_addr_t& client, F&& send) {
    // lwIP's ICMPv6 error functions take no addresses; they read the interface and the receiver of
    // the message from these globals. Both are reset afterwards so that no later code sees stale
    // values.
    ip_data.current_netif = ctx->nif;
    ip_addr_copy(ip_data.current_iphdr_src, client);
    send();
    ip_data.current_netif = nullptr;
    ip_addr_set_zero_ip6(&ip_data.current_iphdr_src);
}

// lwIP answers from the interface's own address, so borrowing the replying host's address makes
// the message appear to come from that host. The IPv6 slot must also be in a valid state, or
// source selection passes over it.
void set_netif_address(TcpipCtx* ctx, const ip_addr_t& addr) {
    if (IP_IS_V6_VAL(addr)) {
        ip_addr_copy(ctx->nif->ip6_addr[1], addr);
        ctx->nif->ip6_addr_state[1] = IP6_ADDR_PREFERRED;
    } else {
        ip_addr_copy(ctx->nif->ip_addr, addr);
    }
}

// A kept request came back after the owner's reply: answer the client as the reply says.
int answer_request(TcpipCtx* ctx, IcmpRequestDescriptor* req, pbuf* p, uint16_t ip_hlen) {
    const bool v6 = IP_IS_V6_VAL(req->destination);
    // Without a usable reply address nothing is sent: the request is just freed and forgotten
    // below.
    if (req->reply_address_present) {
        set_netif_address(ctx, req->reply_address);
        if (v6) {
            if (req->reply_type == ICMP6_ECHO_REPLY_TYPE) {
                // Moves the payload back to the IP header and returns 0, which leaves the packet
                // alive for lwIP to turn into the echo reply itself. Only the descriptor goes
                // here.
                pbuf_add_header_force(p, ip_hlen);
                remove_request(ctx, req, false);
                return 0;
            }
            if (req->reply_type == ICMP6_TIME_EXCEEDED_TYPE || req->reply_type == ICMP6_DEST_UNREACH_TYPE) {
                // The error message quotes the offending packet from its IP header on, so the
                // header has to be visible again.
                pbuf_add_header_force(p, ip_hlen);
                const uint8_t type = req->reply_type;
                const uint8_t code = req->reply_code;
                with_current_ip6(ctx, req->client, [&] {
                    if (type == ICMP6_TIME_EXCEEDED_TYPE) {
                        icmp6_time_exceeded(p, static_cast<icmp6_te_code>(code));
                    } else {
                        icmp6_dest_unreach(p, static_cast<icmp6_dur_code>(code));
                    }
                });
            }
        } else {
            if (req->reply_type == ICMP_ECHO_REPLY_TYPE) {
                pbuf_add_header_force(p, ip_hlen);
                remove_request(ctx, req, false);
                return 0;
            }
            if (req->reply_type == ICMP_TIME_EXCEEDED_TYPE) {
                pbuf_add_header_force(p, ip_hlen);
                icmp_time_exceeded(p, static_cast<icmp_te_type>(req->reply_code));
            } else if (req->reply_type == ICMP_DEST_UNREACH_TYPE) {
                pbuf_add_header_force(p, ip_hlen);
                icmp_dest_unreach(p, static_cast<icmp_dur_type>(req->reply_code));
            }
        }
    }
    // The packet is freed once, just below; clearing the pointer keeps remove_request from freeing
    // it a second time.
    if (req->packet == p) {
        req->packet = nullptr;
    }
    pbuf_free(p);
    remove_request(ctx, req, true);
    return 1;
}

}  // namespace

// Drops the entries without freeing what they point to; releasing them is the work of
// icmp_rm_close.
void icmp_rm_init(TcpipCtx* ctx) {
    ctx->icmp_requests.clear();
}

void icmp_rm_close(TcpipCtx* ctx) {
    // Deletes in place instead of through remove_request, whose erase would invalidate the
    // iterator of this loop.
    for (auto& [key, req] : ctx->icmp_requests) {
        if (req->packet != nullptr) {
            pbuf_free(req->packet);
        }
        delete req;
    }
    ctx->icmp_requests.clear();
    dbglog(ctx->icmp_log, "Closed");
}

// Sees a request up to twice: first from the client, then again when icmp_rm_process_reply feeds
// the kept packet back in; has_reply tells the two apart. A return of 1 means the packet was taken
// over (kept or freed), 0 that lwIP should go on with it.
int icmp_rm_input_request(TcpipCtx* ctx, pbuf* p, uint16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst,
                          uint16_t id, uint16_t seqno, uint8_t ttl) {
    IcmpRequestDescriptor* req = find(ctx, id, seqno);
    if (req != nullptr && req->has_reply) {
        return answer_request(ctx, req, p, ip_hlen);
    }
    if (req != nullptr) {
        // A repeat of a pending request cancels it; the owner's later reply finds nothing.
        pbuf_free(p);
        remove_request(ctx, req, true);
        return 1;
    }
    // The packet is kept with its IP header so that it can later re-enter the stack as a whole.
    // With a 20-byte header, 64 bytes of ICMP become a tot_len of 84, the size announced to the
    // owner.
    pbuf_add_header_force(p, ip_hlen);
    req = new (std::nothrow) IcmpRequestDescriptor;
    if (req == nullptr) {
        pbuf_free(p);
        return 1;
    }
    req->id = id;
    req->seqno = seqno;
    req->ttl = ttl;
    ip_addr_copy(req->client, src);
    ip_addr_copy(req->destination, dst);
    req->packet = p;
    if (ctx->icmp_log.is_enabled(LOG_LEVEL_TRACE)) {
        tracelog(ctx->icmp_log, "[{}/{}] Destination={} ttl={}", id, seqno, tcpip_addr_text(dst), ttl);
    }
    try {
        ctx->icmp_requests.emplace(request_key(id, seqno), req);
    } catch (const std::bad_alloc&) {
        warnlog(ctx->icmp_log, "[{}/{}] Failed to put new entry in table", id, seqno);
        dbglog(ctx->icmp_log, "[{}/{}] Failed to register request", id, seqno);
        // The entry never reached the table, so it is deleted directly.
        delete req;
        pbuf_free(p);
        return 1;
    }
    tracelog(ctx->icmp_log, "[{}/{}] ...", id, seqno);
    IcmpEchoRequestEvent event{};
    event.request.peer = tcpip_socket_address(dst, 0);
    event.request.id = id;
    event.request.seqno = seqno;
    event.request.ttl = ttl;
    // The whole request, also when it was reassembled from fragments (a chain of buffers).
    event.request.data_size = p->tot_len;
    tcpip_raise(ctx, TCPIP_EVENT_ICMP_ECHO_REQUEST, &event);
    if (event.result != 0) {
        // The handler may have answered or cancelled the request during the call, which deletes
        // req. It is therefore looked up again and only compared, not dereferenced, before
        // removal.
        if (IcmpRequestDescriptor* still = find(ctx, id, seqno); still == req) {
            remove_request(ctx, req, true);
        }
    }
    return 1;
}

// Records the owner's answer in the descriptor and sends the kept packet through the input path
// again, where answer_request acts on it.
void icmp_rm_process_reply(TcpipCtx* ctx, const IcmpEchoReply& reply) {
    IcmpRequestDescriptor* req = find(ctx, reply.id, reply.seqno);
    if (req == nullptr) {
        dbglog(ctx->icmp_log, "Request is not found");
        return;
    }
    tracelog(ctx->icmp_log, "[{}/{}] ...", reply.id, reply.seqno);
    // A timeout is passed on as silence: the client gets no message.
    if (reply.type == ICMP_MANAGER_TIMEOUT_TYPE) {
        remove_request(ctx, req, true);
        return;
    }
    const bool request_v6 = IP_IS_V6_VAL(req->destination);
    ip_addr_t addr{};
    bool present = false;
    if (reply.peer.family() == AF_INET && reply.peer.c_socklen() >= sizeof(sockaddr_in)) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(reply.peer.c_sockaddr());
        ip4_addr_t a;
        std::memcpy(&a.addr, &sin->sin_addr, 4);
        ip_addr_copy_from_ip4(addr, a);
        // An unspecified address counts as none, as does a peer of another family or one too short
        // for its family.
        present = !is_zero(addr);
    } else if (reply.peer.family() == AF_INET6 && reply.peer.c_socklen() >= sizeof(sockaddr_in6)) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(reply.peer.c_sockaddr());
        ip6_addr_t a{};
        std::memcpy(a.addr, &sin6->sin6_addr, 16);
        ip_addr_copy_from_ip6(addr, a);
        present = !is_zero(addr);
    }
    if (present && IP_IS_V6_VAL(addr) != request_v6) {
        // An answer of the other family cannot be the source of the message to the client; it comes
        // from the address the client asked.
        ip_addr_copy(addr, req->destination);
    }
    // Must be set before netif_input, which can process the packet within the call; otherwise the
    // returning packet would look like a repeat and cancel the request.
    req->has_reply = true;
    req->reply_address_present = present;
    ip_addr_copy(req->reply_address, addr);
    req->reply_type = reply.type;
    req->reply_code = reply.code;
    // Takes the buffer out of the descriptor, as netif_input becomes its owner. A null here means
    // an earlier reply already used it.
    pbuf* p = std::exchange(req->packet, nullptr);
    if (p == nullptr) {
        return;
    }
    // lwIP owns the packet only on ERR_OK; on an error it is still ours to free. On success req
    // may already be deleted, so it is not used past this point.
    if (err_t err = netif_input(p, ctx->nif); err != ERR_OK) {
        pbuf_free(p);
        dbglog(ctx->icmp_log, "netif_input failed: {} ({})", tcpip_err_text(err), err);
    }
}

}  // namespace hc
