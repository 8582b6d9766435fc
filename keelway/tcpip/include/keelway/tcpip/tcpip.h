// The tunnel client's userspace TCP/IP stack: it terminates every connection that a client inside the
// TUN device opens, announces it to one owner, and turns the owner's answer into a SYN-ACK, a reset,
// an ICMP unreachable or silence. One stack per process; every call on the owner's loop thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "keelway/common/enum_names.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/icmp_manager.h"

namespace hc {

// Family values of TCPIP_EVENT_TUN_OUTPUT and of the 4-byte TUN frame header: those of the
// platforms whose TUN devices frame packets that way, whatever this system's AF_INET6 is.
inline constexpr int TCPIP_FAMILY_IPV4 = 2;
inline constexpr int TCPIP_FAMILY_IPV6 = 30;

enum TcpipEvent : int {
    // data: the new TcpipConnDescriptor; the owner writes a fresh id into it
    TCPIP_EVENT_GENERATE_CONN_ID = 0,
    // data: TcpipConnectRequest; answered later with tcpip_complete_connect_request
    TCPIP_EVENT_CONNECT_REQUEST = 1,
    // data: the TcpipConnDescriptor
    TCPIP_EVENT_CONNECTION_ACCEPTED = 2,
    // data: TcpipReadEvent; result >= 0 accepts the data, < 0 refuses it
    TCPIP_EVENT_READ = 3,
    // data: TcpipDataSentEvent
    TCPIP_EVENT_DATA_SENT = 4,
    // data: the TcpipConnDescriptor, still in the tables during the call
    TCPIP_EVENT_CONNECTION_CLOSED = 5,
    // data: TcpipTunOutputEvent (packet mode only)
    TCPIP_EVENT_TUN_OUTPUT = 7,
    // data: IcmpEchoRequestEvent; result 0 = forwarded, other = drop it
    TCPIP_EVENT_ICMP_ECHO_REQUEST = 8,
    // data: the connection id (uint64_t); a TCP client ended its sending, the connection stays
    // open towards it until the owner closes it
    TCPIP_EVENT_READ_SHUTDOWN = 9,
};
HC_ENUM_NAMES(TcpipEvent, TCPIP_EVENT_GENERATE_CONN_ID, TCPIP_EVENT_CONNECT_REQUEST, TCPIP_EVENT_CONNECTION_ACCEPTED,
              TCPIP_EVENT_READ, TCPIP_EVENT_DATA_SENT, TCPIP_EVENT_CONNECTION_CLOSED, TCPIP_EVENT_TUN_OUTPUT,
              TCPIP_EVENT_ICMP_ECHO_REQUEST, TCPIP_EVENT_READ_SHUTDOWN)

// The owner's answer to a connect request.
enum TcpipAction : unsigned {
    TCPIP_ACT_REJECT = 0,
    TCPIP_ACT_FORWARD = 1,
    TCPIP_ACT_DROP = 2,
    TCPIP_ACT_REJECT_UNREACHABLE = 3,
};
HC_ENUM_NAMES(TcpipAction, TCPIP_ACT_REJECT, TCPIP_ACT_FORWARD, TCPIP_ACT_DROP, TCPIP_ACT_REJECT_UNREACHABLE)

using TcpipHandler = void (*)(void* arg, TcpipEvent event, void* data);

struct TcpipParameters {
    int32_t tun_fd = -1;                   // TUN descriptor, closed by tcpip_close (a failed open leaves
                                           // it to the caller); -1: packet mode
    VpnEventLoop* event_loop = nullptr;    // carries every event of the stack; not owned
    uint32_t mtu = 0;                      // interface MTU and read buffer size; 0 means 1500
    uint32_t tcp_receive_buffer_size = 0;  // receive window of each accepted connection; 0 keeps 262144
    uint32_t tcp_send_buffer_size = 0;     // send buffer of each accepted connection; 0 keeps 262144
    const char* pcap_file = nullptr;       // capture file path, or null
    TcpipHandler handler = nullptr;        // required
    void* handler_arg = nullptr;
    // Bytes of framing before each packet on the descriptor: 0 for the Linux TUN driver with
    // IFF_NO_PI, 4 for devices that prefix the address family as a 32-bit big-endian value.
    uint32_t tun_frame_header_size = 0;
};

// Every connection descriptor starts with the id the owner chose for it.
struct TcpipConnDescriptor {
    uint64_t id = 0;
};

struct TcpipConnectRequest {
    uint64_t id = 0;
    int protocol = 0;  // 6 TCP, 17 UDP
    const SocketAddress* source = nullptr;
    const SocketAddress* destination = nullptr;
};

struct TcpipReadEvent {
    uint64_t id = 0;
    size_t count = 0;
    const iovec* chunks = nullptr;
    int result = 0;  // set by the owner
};

struct TcpipDataSentEvent {
    uint64_t id = 0;
    size_t length = 0;
};

struct TcpipTunOutputEvent {
    int family = 0;  // TCPIP_FAMILY_IPV4 or TCPIP_FAMILY_IPV6
    size_t count = 0;
    const iovec* chunks = nullptr;  // one IP packet
};

// One incoming IP packet. The stack wraps the bytes without copying (and may change them in
// place) and calls release(release_arg, data) exactly once when it no longer needs them, which
// may be long after the call that handed the packet over.
struct TcpipPacket {
    uint8_t* data = nullptr;
    uint16_t size = 0;
    void (*release)(void* arg, uint8_t* data) = nullptr;
    void* release_arg = nullptr;
};

struct TcpipPacketList {
    const TcpipPacket* data = nullptr;
    size_t size = 0;
};

struct TcpipCtx;

// Builds the stack; null on failure (also while another stack is open in this process).
TcpipCtx* tcpip_open(const TcpipParameters* params);
// Closes every connection (each raising TCPIP_EVENT_CONNECTION_CLOSED) and frees the stack.
void tcpip_close(TcpipCtx* ctx);
// Packet mode: processes the packets in order. In fd mode they are refused and released.
void tcpip_tun_input(TcpipCtx* ctx, const TcpipPacketList* packets);
void tcpip_complete_connect_request(TcpipCtx* ctx, uint64_t id, TcpipAction action);
// Bytes taken (possibly fewer than offered, 0 when there is no room), -1 on error or unknown id.
int tcpip_send(TcpipCtx* ctx, uint64_t id, const uint8_t* data, size_t length);
// TCP: the owner passed length received bytes on; the receive window opens by that much.
void tcpip_consume(TcpipCtx* ctx, uint64_t id, size_t length);
void tcpip_close_connection(TcpipCtx* ctx, uint64_t id, bool graceful);
// UDP: further packets of the flow get ICMP destination unreachable for 5 s, then the flow goes.
void tcpip_reject_unreachable(TcpipCtx* ctx, uint64_t id);
TcpFlowCtrlInfo tcpip_get_flow_control_info(TcpipCtx* ctx, uint64_t id);
void tcpip_process_icmp_reply(TcpipCtx* ctx, const IcmpEchoReply* reply);

}  // namespace hc
