// The tunnel library's connected datagram socket: a persistent read event, an idle
// timer from the socket manager, and kernel receive times that let it drop datagrams
// that waited too long. A bulk socket (`bulk`) has wide kernel buffers and takes runs
// of same-size datagrams from its peer in one read (UDP_GRO), handed over with their
// segment size.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <sys/time.h>

#include "keelway/common/socket_address.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/vpn_error.h"

namespace hc {

struct VpnEventLoop;
struct SocketManager;
struct UdpSocket;

enum UdpSocketEvent : int {
    UDP_SOCKET_EVENT_PROTECT = 0,  // data: SocketProtectEvent*
    UDP_SOCKET_EVENT_READABLE = 1,
    UDP_SOCKET_EVENT_TIMEOUT = 2,
};
HC_ENUM_NAMES(UdpSocketEvent, UDP_SOCKET_EVENT_PROTECT, UDP_SOCKET_EVENT_READABLE, UDP_SOCKET_EVENT_TIMEOUT)

struct UdpSocketParameters {
    VpnEventLoop* ev_loop = nullptr;
    SocketHandler handler;
    std::chrono::milliseconds timeout{0};  // idle timeout; 0 none
    SocketAddress peer;
    SocketManager* socket_manager = nullptr;
    std::string tag;
    bool bulk = false;
};

UdpSocket* udp_socket_create(const UdpSocketParameters& parameters);
UdpSocket* udp_socket_wrap_fd(const UdpSocketParameters& parameters, int fd);
VpnError udp_socket_write(UdpSocket* socket, const uint8_t* data, size_t length);
// Sends `data` as consecutive datagrams of `segment_size` bytes (the last may be shorter)
// in one system call where the kernel segments them, else one by one. Same errors as
// `udp_socket_write`.
VpnError udp_socket_write_segments(UdpSocket* socket, const uint8_t* data, size_t length, size_t segment_size);
ssize_t udp_socket_recv(UdpSocket* socket, uint8_t* buffer, size_t capacity);
// What one read of a bulk socket may take: a run of up to 64 datagrams in one IP datagram's worth of bytes.
inline constexpr size_t UDP_SOCKET_RUN_CAPACITY = 65536;
// One receipt of a bulk socket: its length, and in `segment_size` the size of each of the
// datagrams it holds (the last may be shorter; the whole length for a single one).
// Same results as the plain read otherwise.
ssize_t udp_socket_recv(UdpSocket* socket, uint8_t* buffer, size_t capacity, size_t* segment_size);
void udp_socket_set_timeout(UdpSocket* socket, std::chrono::milliseconds timeout);
int udp_socket_get_fd(const UdpSocket* socket);
int udp_socket_get_id(const UdpSocket* socket);
int udp_socket_acquire_fd(UdpSocket* socket);
void udp_socket_destroy(UdpSocket* socket);

namespace udp_socket_detail {
// Replaces the wall clock that received datagrams are aged against: the hook gets the
// kernel receive time and answers "now" (tests only); null
// restores it.
void set_clock_for_tests(timeval (*now)(const timeval& received));
}  // namespace udp_socket_detail

}  // namespace hc
