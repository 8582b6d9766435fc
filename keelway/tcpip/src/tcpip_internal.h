// The stack's own records: the context, the connection descriptors of the TCP and UDP managers, the
// ICMP requests, and the functions the parts of the stack call on each other.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <lwip/err.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>

#include "keelway/common/logger.h"
#include "keelway/tcpip/tcpip.h"

struct event;

namespace hc {

// Client address and port, destination address and port (ports in host order).
struct TcpipFourTuple {
    ip_addr_t src_ip{};
    uint16_t src_port = 0;
    ip_addr_t dst_ip{};
    uint16_t dst_port = 0;

    bool operator==(const TcpipFourTuple& o) const {
        return src_port == o.src_port && dst_port == o.dst_port && ip_addr_cmp(&src_ip, &o.src_ip) &&
               ip_addr_cmp(&dst_ip, &o.dst_ip);
    }
};

uint64_t tcpip_ip_hash(const ip_addr_t& addr);

struct TcpipFourTupleHash {
    size_t operator()(const TcpipFourTuple& t) const {
        uint64_t h = tcpip_ip_hash(t.src_ip);
        h = hash_combine(h, t.src_port);
        h = hash_combine(h, tcpip_ip_hash(t.dst_ip));
        return hash_combine(h, t.dst_port);
    }
};

enum TcpConnState : uint32_t {
    TCP_CONN_STATE_IDLE = 0,
    TCP_CONN_STATE_REQUESTED = 1,
    TCP_CONN_STATE_CONFIRMED = 2,
    TCP_CONN_STATE_HAVE_RESULT = 3,
    TCP_CONN_STATE_REJECTED = 4,
    TCP_CONN_STATE_DROP = 5,
    TCP_CONN_STATE_UNREACHABLE = 6,
    TCP_CONN_STATE_ACCEPTED = 7,
    TCP_CONN_STATE_CLOSING_BY_SERVER = 8,
    TCP_CONN_STATE_CLOSING_BY_CLIENT = 9,
};

enum UdpConnState : uint32_t {
    UDP_CONN_STATE_IDLE = 0,
    UDP_CONN_STATE_REQUESTED = 1,
    UDP_CONN_STATE_CONFIRMED = 2,
    UDP_CONN_STATE_REJECTED = 3,
    UDP_CONN_STATE_UNREACHABLE = 4,
};

struct TcpipCtx;

// TCP form of a connection descriptor.
struct TcpConnDescriptor : TcpipConnDescriptor {
    TcpipFourTuple addr;
    TcpipCtx* ctx = nullptr;
    timeval deadline{};
    uint32_t state = TCP_CONN_STATE_IDLE;
    pbuf* syn = nullptr;           // the first SYN (whole IP packet) until it is fed to lwIP again
    tcp_pcb* pcb = nullptr;        // set when lwIP accepts the connection
    void* callback_arg = nullptr;  // the {context, id} record given to lwIP
    bool output_pending = false;   // sent data waits for the output at the end of the loop turn
};

// UDP form of a connection descriptor.
struct UdpConnDescriptor : TcpipConnDescriptor {
    TcpipFourTuple addr;
    TcpipCtx* ctx = nullptr;
    timeval deadline{};
    uint32_t state = UDP_CONN_STATE_IDLE;
    std::deque<pbuf*> queue;  // whole IP packets waiting for the owner's answer
    uint64_t queued_bytes = 0;
};

struct IcmpRequestDescriptor {
    uint16_t id = 0;     // as on the wire
    uint16_t seqno = 0;  // as on the wire
    uint8_t ttl = 0;
    ip_addr_t client{};
    ip_addr_t destination{};
    bool has_reply = false;
    bool reply_address_present = false;
    ip_addr_t reply_address{};
    uint8_t reply_type = 0;
    uint8_t reply_code = 0;
    pbuf* packet = nullptr;
};

struct TcpipBufferPool;
struct TcpipTunOffload;

struct TcpipCtx {
    TcpipParameters params;
    event* tun_event = nullptr;
    event* tick_event = nullptr;
    netif* nif = nullptr;
    TcpipBufferPool* pool = nullptr;
    // Set when the TUN descriptor carries a virtio-net header with every packet (offloads on).
    TcpipTunOffload* offload = nullptr;

    tcp_pcb* listen_pcb = nullptr;
    // In fd mode the data of every send of a loop turn goes out at its end, so that successive sends
    // fill whole segments: the connections with data waiting for that output, and its event.
    std::vector<uint64_t> tcp_output_ids;
    event* tcp_output_event = nullptr;
    std::unordered_map<uint64_t, TcpConnDescriptor*> tcp_by_id;
    std::unordered_map<TcpipFourTuple, TcpConnDescriptor*, TcpipFourTupleHash> tcp_by_addr;
    Logger tcp_log{"TCPIP.TCPMNGR"};

    udp_pcb* udp = nullptr;
    std::unordered_map<uint64_t, UdpConnDescriptor*> udp_by_id;
    std::unordered_map<TcpipFourTuple, UdpConnDescriptor*, TcpipFourTupleHash> udp_by_addr;
    Logger udp_log{"TCPIP.UDPMNGR"};

    std::unordered_map<uint32_t, IcmpRequestDescriptor*> icmp_requests;
    Logger icmp_log{"TCPIP.ICMPMNGR"};

    int pcap_fd = -1;
    Logger log{"TCPIP.COMMON"};

    // Set while the stack is being closed: nothing is sent any more.
    bool closing = false;

    // Added to the loop's clock wherever deadlines are set or checked; tests move time with it.
    int64_t clock_offset_sec = 0;
};

// Owner events.
void tcpip_raise(TcpipCtx* ctx, TcpipEvent event, void* data);
// The loop's cached time (plus the test offset).
timeval tcpip_now(const TcpipCtx* ctx);
bool tcpip_deadline_passed(const TcpipCtx* ctx, const timeval& deadline);
timeval tcpip_deadline_in(const TcpipCtx* ctx, uint32_t seconds);
// Short description of an lwIP error code for log lines.
const char* tcpip_err_text(err_t err);
std::string tcpip_addr_text(const ip_addr_t& addr);
SocketAddress tcpip_socket_address(const ip_addr_t& addr, uint16_t port);
// ICMP destination unreachable (code 0) for a packet whose IP header is shown again.
void tcpip_send_unreachable(TcpipCtx* ctx, pbuf* p);

// lwIP port on the owner's loop.
int libevent_lwip_init(TcpipCtx* ctx);
void libevent_lwip_deinit();

// TCP connection manager.
bool tcp_cm_init(TcpipCtx* ctx);
void tcp_cm_close(TcpipCtx* ctx);
int tcp_cm_input_packet(TcpipCtx* ctx, pbuf* p, uint16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst);
void tcp_cm_timer_tick(TcpipCtx* ctx);
void tcp_cm_complete_connect_request(TcpConnDescriptor* desc, TcpipAction action);
int tcp_cm_send_data(TcpConnDescriptor* desc, const uint8_t* data, size_t length);
void tcp_cm_consume(TcpConnDescriptor* desc, size_t length);
void tcp_cm_close_descriptor(TcpipCtx* ctx, uint64_t id, bool graceful);
TcpFlowCtrlInfo tcp_cm_flow_control_info(const TcpConnDescriptor* desc);
TcpConnDescriptor* tcp_cm_find(TcpipCtx* ctx, uint64_t id);

// UDP connection manager.
bool udp_cm_init(TcpipCtx* ctx);
void udp_cm_close(TcpipCtx* ctx);
int udp_cm_input_packet(TcpipCtx* ctx, pbuf* p, uint16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst);
void udp_cm_timer_tick(TcpipCtx* ctx);
void udp_cm_complete_connect_request(UdpConnDescriptor* desc, TcpipAction action);
int udp_cm_send_data(UdpConnDescriptor* desc, const uint8_t* data, size_t length);
void udp_cm_close_descriptor(TcpipCtx* ctx, uint64_t id);
void udp_cm_reject_unreachable(UdpConnDescriptor* desc);
TcpFlowCtrlInfo udp_cm_flow_control_info(const UdpConnDescriptor* desc);
UdpConnDescriptor* udp_cm_find(TcpipCtx* ctx, uint64_t id);

// ICMP request manager.
void icmp_rm_init(TcpipCtx* ctx);
void icmp_rm_close(TcpipCtx* ctx);
int icmp_rm_input_request(TcpipCtx* ctx, pbuf* p, uint16_t ip_hlen, const ip_addr_t& src, const ip_addr_t& dst,
                          uint16_t id, uint16_t seqno, uint8_t ttl);
void icmp_rm_process_reply(TcpipCtx* ctx, const IcmpEchoReply& reply);

// Device input and output, capture, receive-buffer pool.
TcpipBufferPool* tcpip_buffer_pool_create(size_t buffer_size, size_t count);
void tcpip_buffer_pool_destroy(TcpipBufferPool* pool);
void open_pcap_file(TcpipCtx* ctx, const char* name);
void close_pcap_file(TcpipCtx* ctx);
void tun_event_callback(int fd, short what, void* arg);
void tcpip_process_input_packets(TcpipCtx* ctx, const TcpipPacketList* packets);
// A super-packet (a TCP one of several segments, from the kernel itself) skips lwIP's TCP
// checksum check and is acknowledged at once.
void process_input_packet(TcpipCtx* ctx, const TcpipPacket& packet, bool super_packet = false);
err_t tun_output(netif* nif, pbuf* p, int family);
// TUN offloads: set up when the descriptor was opened with IFF_VNET_HDR (false if that fails);
// output is then queued and written at the end of the loop turn, runs of one TCP flow merged.
bool tun_offload_open(TcpipCtx* ctx);
// Once the interface and the capture are set up: without a capture, which records packets as lwIP
// emits them, lwIP leaves TCP checksums to the kernel.
void tun_offload_start(TcpipCtx* ctx);
void tun_offload_close(TcpipCtx* ctx);
// Writes the queued output now.
void tun_flush_output(TcpipCtx* ctx);
ssize_t dump_packet_to_pcap(int fd, const timeval& tv, const uint8_t* data, size_t length);
ssize_t dump_packet_iovec_to_pcap(int fd, const timeval& tv, const iovec* chunks, size_t count);

// Test access: how often the TCP timer callbacks ran since the process started.
uint64_t libevent_lwip_tcp_timer_runs();

// The segments of a received pbuf chain, as the read event hands them to the owner: up to N of
// them without an allocation.
template <size_t N>
class TcpipPbufChunks {
public:
    explicit TcpipPbufChunks(pbuf* p) {
        if (const u16_t n = pbuf_clen(p); n > N) {
            large_.resize(n);
            chunks_ = large_.data();
        }
        for (pbuf* q = p; q != nullptr; q = q->next) {
            chunks_[count_++] = iovec{q->payload, q->len};
        }
    }
    TcpipPbufChunks(const TcpipPbufChunks&) = delete;
    TcpipPbufChunks& operator=(const TcpipPbufChunks&) = delete;

    iovec* data() { return chunks_; }
    size_t size() const { return count_; }

private:
    iovec small_[N];
    std::vector<iovec> large_;
    iovec* chunks_ = small_;
    size_t count_ = 0;
};

// What the TCP and UDP managers do alike with their two tables of descriptors (by id and by
// four-tuple) and the ICMP manager with its table of requests.

// The entry under a key, or null.
template <typename Map>
typename Map::mapped_type tcpip_find(const Map& map, const typename Map::key_type& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

// The ids of a table, taken first because closing a descriptor removes it from the table.
template <typename Map>
std::vector<uint64_t> tcpip_ids(const Map& by_id) {
    std::vector<uint64_t> ids;
    ids.reserve(by_id.size());
    for (const auto& [id, desc] : by_id) {
        ids.push_back(id);
    }
    return ids;
}

// The ids of the descriptors whose deadline has passed.
template <typename Map>
std::vector<uint64_t> tcpip_expired_ids(const TcpipCtx* ctx, const Map& by_id) {
    std::vector<uint64_t> expired;
    for (const auto& [id, desc] : by_id) {
        if (tcpip_deadline_passed(ctx, desc->deadline)) {
            expired.push_back(id);
        }
    }
    return expired;
}

// A new descriptor for a flow, given an id by the owner, due in `seconds` and entered in both
// tables; null when memory runs out.
template <typename Desc, typename ByAddr>
Desc* tcpip_new_descriptor(TcpipCtx* ctx, const TcpipFourTuple& addr, uint32_t seconds,
                           std::unordered_map<uint64_t, Desc*>& by_id, ByAddr& by_addr) {
    auto* desc = new (std::nothrow) Desc;
    if (desc == nullptr) {
        return nullptr;
    }
    tcpip_raise(ctx, TCPIP_EVENT_GENERATE_CONN_ID, static_cast<TcpipConnDescriptor*>(desc));
    desc->addr = addr;
    desc->ctx = ctx;
    desc->deadline = tcpip_deadline_in(ctx, seconds);
    try {
        by_id.emplace(desc->id, desc);
        by_addr.emplace(addr, desc);
    } catch (const std::bad_alloc&) {
        by_id.erase(desc->id);
        delete desc;
        return nullptr;
    }
    return desc;
}

// Tells the owner the descriptor is closed and takes it out of both tables; the caller frees it.
// (Log lines stay with the callers: they carry the calling function's name.)
template <typename Desc, typename ByAddr>
void tcpip_forget_descriptor(Desc* desc, std::unordered_map<uint64_t, Desc*>& by_id, ByAddr& by_addr) {
    const uint64_t id = desc->id;
    tcpip_raise(desc->ctx, TCPIP_EVENT_CONNECTION_CLOSED, static_cast<TcpipConnDescriptor*>(desc));
    by_addr.erase(desc->addr);
    by_id.erase(id);
}

// The flow of a segment or datagram whose header (ports in network order) follows the IP header.
TcpipFourTuple tcpip_four_tuple(const ip_addr_t& src, uint16_t src_port, const ip_addr_t& dst, uint16_t dst_port);

// Offers a new flow to the owner.
void tcpip_request_connection(TcpipCtx* ctx, uint64_t id, uint8_t protocol, const TcpipFourTuple& addr);

}  // namespace hc
