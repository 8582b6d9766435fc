/*
 * Runs connected, non-blocking UDP sockets on a libevent loop and reports what happens to them
 * through one handler callback. Creating and wrapping share one routine that prepares the
 * descriptor, hands it to a persistent read event and, if a timeout is set, subscribes to the
 * socket manager's timer. Readable events and sends push a deadline forward; timer ticks compare
 * the clock with it and raise a timeout once it has passed. The handler is only told that data
 * waits, so the owner then calls the receive function, which drops datagrams that sat too long in
 * the kernel. Destroying closes the descriptor, while acquiring it frees everything else.
 */
#include "keelway/net/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keelway/common/datagram_run.h"
#include "keelway/common/logger.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/socket_manager.h"

namespace hc {

namespace {

const Logger& udp_log() {
    static const Logger log{"UDP_SOCKET"};
    return log;
}

// Atomic, so sockets created on different threads still get distinct ids.
std::atomic_int g_next_udp_socket_id{0};
// Null means the system clock. A replacement is given the datagram's receive stamp, so it can
// answer with a time relative to it and make a datagram look as old as needed.
std::atomic<timeval (*)(const timeval&)> g_test_clock{nullptr};

// A datagram that waited this long in the kernel's queue is stale.
constexpr time_t EXPIRY_SECONDS = 10;
// The kernel buffers a bulk socket asks for (the system's ceiling may cut them): a burst of
// a fast peer waits there while the loop works, rather than being dropped.
constexpr int BULK_BUFFER_SIZE = 4 << 20;

}  // namespace

// State of one socket, allocated by udp_socket_create_inner and deleted by free_socket. The
// descriptor lives in `fd` only during setup and afterwards in `read_event`, so read it through
// udp_socket_get_fd.
struct UdpSocket {
    event* read_event = nullptr;
    int fd = -1;  // until the read event owns it
    // Wall-clock time after which the socket counts as idle; zero when no timeout is set.
    timeval deadline{};
    UdpSocketParameters params;
    // Meaningful only while timer_registered is true.
    int timer_id = -1;
    bool timer_registered = false;
    int id = 0;
    char name[65] = {};
};

// The format must be a string literal, as it is joined to the prefix at compile time. The socket
// argument is evaluated twice, so pass a plain pointer.
#define udp_log_at(level_, sock_, format_, ...) \
    HC_LOG(udp_log(), level_, "[{}] [{}] " format_, (sock_)->params.tag, (sock_)->name __VA_OPT__(, ) __VA_ARGS__)

namespace {

void raise(UdpSocket* s, UdpSocketEvent what, void* data) {
    if (s->params.handler.func != nullptr) {
        s->params.handler.func(s->params.handler.arg, what, data);
    }
}

timeval cached_now(const UdpSocket* s) {
    timeval now{};
    event_base_gettimeofday_cached(vpn_event_loop_get_base(s->params.ev_loop), &now);
    return now;
}

// Sets the deadline to now plus the timeout, carrying microseconds into seconds. With now at
// 100.800000 and 2500 ms, usec is 800000 + 500000 = 1300000, so the deadline is 100 + 2 + 1 = 103
// s and 300000 us.
void refresh_deadline(UdpSocket* s) {
    auto ms = uint32_t(s->params.timeout.count());
    if (ms == 0) {
        s->deadline = {};
        return;
    }
    // The loop's cached time spares a clock read for each datagram.
    timeval now = cached_now(s);
    int64_t usec = int64_t(now.tv_usec) + int64_t(ms % 1000) * 1000;
    s->deadline.tv_sec = time_t(now.tv_sec + ms / 1000 + usec / 1'000'000);
    s->deadline.tv_usec = suseconds_t(usec % 1'000'000);
}

void timer_callback(void* arg, int64_t sec, int64_t usec, int) {
    auto* s = static_cast<UdpSocket*>(arg);
    // Strictly later than the deadline: one of 103.300000 is not met by a tick at 103.300000, but
    // is by one at 103.300001.
    if (!(s->deadline.tv_sec < sec || (s->deadline.tv_sec == sec && s->deadline.tv_usec < usec))) {
        return;
    }
    udp_log_at(LOG_LEVEL_DEBUG, s, "Timed out");
    // Moved on before the handler runs, so a socket that stays idle reports again only after
    // another full timeout, and nothing here touches the socket once the handler has been called.
    refresh_deadline(s);
    raise(s, UDP_SOCKET_EVENT_TIMEOUT, nullptr);
}

void event_handler(evutil_socket_t, short what, void* arg) {
    auto* s = static_cast<UdpSocket*>(arg);
    if ((what & EV_READ) != 0) {
        // Refreshed first because the handler may destroy the socket; it must not be used after
        // raise.
        refresh_deadline(s);
        raise(s, UDP_SOCKET_EVENT_READABLE, nullptr);
        return;
    }
    udp_log_at(LOG_LEVEL_DEBUG, s, "Unknown event {}", what);
}

// Clears the registration as well, so a second call does not unsubscribe twice.
void remove_timer(UdpSocket* s) {
    if (s->timer_registered && s->params.socket_manager != nullptr) {
        socket_manager_timer_unsubscribe(s->params.socket_manager, s->timer_id);
    }
    s->timer_registered = false;
    s->timer_id = -1;
}

// Works on a socket at any stage of setup, which lets the failure paths of creation share it with
// destruction.
void free_socket(UdpSocket* s, bool close_fd) {
    // Must be read before event_free, which releases the event that holds it.
    int fd = s->read_event != nullptr ? event_get_fd(s->read_event) : s->fd;
    if (s->read_event != nullptr) {
        // Freed before the close, so the loop stops watching the descriptor before its number can
        // be reused.
        event_free(s->read_event);
    }
    if (close_fd && fd >= 0) {
        ::close(fd);
    }
    remove_timer(s);
    delete s;
}

// Builds the socket for both public entry points; `may_create` tells a request for a new
// descriptor from an invalid one passed for wrapping. Once a valid descriptor is stored, any
// failure closes it, including one the caller handed in.
UdpSocket* udp_socket_create_inner(const UdpSocketParameters& parameters, int fd, bool may_create) {
    auto* s = new UdpSocket;
    s->params = parameters;
    s->id = g_next_udp_socket_id.fetch_add(1);
    // A long peer address is cut to fit the name, with the terminator kept.
    std::snprintf(s->name, sizeof(s->name), "id=%d/%s", s->id, parameters.peer.str().c_str());
    const SocketAddress& peer = s->params.peer;
    auto fail = [s] {
        free_socket(s, true);
        return nullptr;
    };
    bool created = false;
    if (fd < 0 && !may_create) {
        udp_log_at(LOG_LEVEL_ERROR, s, "Can't wrap an invalid fd {}", fd);
        return fail();
    }
    if (fd < 0) {
        fd = ::socket(peer.family(), SOCK_DGRAM, 0);
        if (fd < 0) {
            int e = errno;
            udp_log_at(LOG_LEVEL_ERROR, s, "Failed to create socket: {} ({})", std::strerror(e), e);
            return fail();
        }
        created = true;
    }
    // Stored at once so that the failure path can find and close it.
    s->fd = fd;
    if (!created) {
        int type = 0;
        socklen_t len = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) {
            udp_log_at(LOG_LEVEL_ERROR, s, "Can't wrap a non-datagram fd {}", fd);
            return fail();
        }
    }
    // Done before connect, which already picks the route and source address. Loopback peers and
    // wrapped descriptors skip it. The result starts at 0, so without a handler setup goes on.
    if (created && !peer.is_loopback()) {
        SocketProtectEvent protect{fd, peer.c_sockaddr(), 0};
        raise(s, UDP_SOCKET_EVENT_PROTECT, &protect);
        if (protect.result != 0) {
            udp_log_at(LOG_LEVEL_ERROR, s, "Failed to protect socket");
            return fail();
        }
    }
    // Fixes the peer, so sends need no address and the kernel delivers only datagrams coming from
    // it.
    if (::connect(fd, peer.c_sockaddr(), peer.c_socklen()) != 0) {
        int e = errno;
        udp_log_at(LOG_LEVEL_ERROR, s, "Failed to set socket destination: {} ({})", std::strerror(e), e);
        return fail();
    }
    int flags = fcntl(fd, F_GETFL);
    // Required, unlike the options below: a blocking descriptor would stall the whole loop in a
    // read that finds the queue empty.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int e = errno;
        udp_log_at(LOG_LEVEL_ERROR, s, "Failed to make socket non-blocking: {} ({})", std::strerror(e), e);
        return fail();
    }
    flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        int e = errno;
        udp_log_at(LOG_LEVEL_WARN, s, "Failed to make socket close-on-exec: {} ({})", std::strerror(e), e);
    }
    int one = 1;
    // Supplies the receive time that udp_socket_recv checks for staleness. If it fails, datagrams
    // are delivered without an age check.
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof(one)) != 0) {
        int e = errno;
        udp_log_at(LOG_LEVEL_WARN, s, "Failed to make socket timestamping: {} ({})", std::strerror(e), e);
    }
    if (s->params.bulk) {
        for (int option : {SO_RCVBUF, SO_SNDBUF}) {
            int size = BULK_BUFFER_SIZE;
            if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) != 0) {
                int e = errno;
                udp_log_at(LOG_LEVEL_DEBUG, s, "Failed to widen socket buffer: {} ({})", std::strerror(e), e);
            }
        }
        // Without it (an old kernel) every read takes one datagram, which is what a run of one is.
        if (::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) != 0) {
            int e = errno;
            udp_log_at(LOG_LEVEL_DEBUG, s, "Failed to enable coalesced receipts: {} ({})", std::strerror(e), e);
        }
    }
    // Persistent, so it stays armed after each read, and added without a libevent timeout, since
    // idleness is tracked by the deadline.
    s->read_event = event_new(vpn_event_loop_get_base(s->params.ev_loop), fd, EV_READ | EV_PERSIST, event_handler, s);
    if (s->read_event == nullptr) {
        udp_log_at(LOG_LEVEL_ERROR, s, "Failed to create event");
        return fail();
    }
    // From here the event holds the descriptor, and free_socket takes it from there.
    s->fd = -1;
    if (event_add(s->read_event, nullptr) != 0) {
        udp_log_at(LOG_LEVEL_ERROR, s, "Failed to add event in event base");
        return fail();
    }
    // Set before subscribing, as a zero deadline would look long past to the first tick.
    refresh_deadline(s);
    if (s->params.timeout.count() != 0 && s->params.socket_manager != nullptr) {
        s->timer_id = socket_manager_timer_subscribe(s->params.socket_manager, s->params.ev_loop,
                                                     uint32_t(s->params.timeout.count()), timer_callback, s);
        if (s->timer_id < 0) {
            udp_log_at(LOG_LEVEL_ERROR, s, "Failed to subscribe for timer events");
            return fail();
        }
        s->timer_registered = true;
    }
    return s;
}

}  // namespace

UdpSocket* udp_socket_create(const UdpSocketParameters& parameters) {
    return udp_socket_create_inner(parameters, -1, true);
}

UdpSocket* udp_socket_wrap_fd(const UdpSocketParameters& parameters, int fd) {
    return udp_socket_create_inner(parameters, fd, false);
}

namespace {

// The outcome of a send: a datagram a full buffer dropped is reported as sent (the
// network may drop it too), other failures as errors.
VpnError udp_socket_sent(UdpSocket* s, int e) {
    if (e != 0 && e != EAGAIN) {
        return make_vpn_error_from_errno(e);
    }
    // A datagram dropped on a full buffer counts as activity too and postpones the timeout.
    refresh_deadline(s);
    return {};
}

}  // namespace

// The socket is connected, hence no address; a segment size of 0 sends the data as one datagram.
VpnError udp_socket_write(UdpSocket* s, const uint8_t* data, size_t length) {
    int e = send_datagram_run(udp_socket_get_fd(s), nullptr, 0, data, length, 0);
    if (e == EAGAIN) {
        udp_log_at(LOG_LEVEL_DEBUG, s, "Dropping packet due to system buffer overflow");
    }
    return udp_socket_sent(s, e);
}

// Sends `data` as a run of datagrams of `segment_size` bytes, reporting one outcome for the whole
// run.
VpnError udp_socket_write_segments(UdpSocket* s, const uint8_t* data, size_t length, size_t segment_size) {
    int e = send_datagram_run(udp_socket_get_fd(s), nullptr, 0, data, length, segment_size);
    if (e == EAGAIN) {
        udp_log_at(LOG_LEVEL_DEBUG, s, "Dropping packet due to system buffer overflow");
    }
    return udp_socket_sent(s, e);
}

// Discards the segment size, so it suits sockets without `bulk`; on a bulk one the borders between
// merged datagrams would be lost.
ssize_t udp_socket_recv(UdpSocket* s, uint8_t* buffer, size_t capacity) {
    size_t segment_size = 0;
    return udp_socket_recv(s, buffer, capacity, &segment_size);
}

// Returns the byte count, or recvmsg's result with errno when it is zero or negative, leaving
// *segment_size untouched then. A bulk read may hold several datagrams: 3000 bytes with a segment
// size of 1200 are pieces of 1200, 1200 and 600. A plain datagram gives a segment size equal to
// the count.
ssize_t udp_socket_recv(UdpSocket* s, uint8_t* buffer, size_t capacity, size_t* segment_size) {
    int fd = udp_socket_get_fd(s);
    for (;;) {
        iovec iov{buffer, capacity};
        // Room for exactly one SCM_TIMESTAMP record (its aligned size, which a bare
        // header-plus-timeval count would cut short) and one UDP_GRO record.
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t r = ::recvmsg(fd, &msg, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return r;
        }
        *segment_size = size_t(r);
        const timeval* received = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                received = reinterpret_cast<const timeval*>(CMSG_DATA(c));
            } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
                if (segment > 0) {
                    *segment_size = size_t(segment);
                }
            }
        }
        // Without a usable stamp the age is unknown, so the data is delivered.
        if (received == nullptr || received->tv_sec <= 0) {
            return r;
        }
        timeval stamp = *received;
        timeval now{};
        if (auto clock = g_test_clock.load(); clock != nullptr) {
            now = clock(stamp);
        } else {
            gettimeofday(&now, nullptr);
        }
        time_t sec = now.tv_sec - stamp.tv_sec;
        suseconds_t usec = now.tv_usec - stamp.tv_usec;
        // Borrows a second: received at 90.500000 and read at 100.200000 gives 10 s and -300000
        // us, which becomes 9 s and 700000 us, still fresh.
        if (usec < 0) {
            sec -= 1;
            usec += 1'000'000;
        }
        if (sec < EXPIRY_SECONDS) {
            return r;
        }
        // Then reads the next one into the same buffer; once the queue is empty, recvmsg fails
        // with EAGAIN and ends the loop.
        udp_log_at(LOG_LEVEL_DEBUG, s, "Received datagram is expired, time spent since receive: {}.{}", sec, usec);
    }
}

// Replaces the timeout and restarts the idle period from now; zero turns it off. Does nothing
// without a socket manager, which drives the ticks.
void udp_socket_set_timeout(UdpSocket* s, std::chrono::milliseconds timeout) {
    if (s->params.socket_manager == nullptr) {
        return;
    }
    remove_timer(s);
    if (timeout.count() != 0) {
        udp_log_at(LOG_LEVEL_DEBUG, s, "{}ms", timeout.count());
        // Stored before refresh_deadline, which computes from it.
        s->params.timeout = timeout;
        refresh_deadline(s);
        s->timer_id = socket_manager_timer_subscribe(s->params.socket_manager, s->params.ev_loop,
                                                     uint32_t(timeout.count()), timer_callback, s);
        s->timer_registered = s->timer_id >= 0;
    } else {
        udp_log_at(LOG_LEVEL_DEBUG, s, "Timeout disabled");
        s->params.timeout = timeout;
        s->deadline = {};
    }
}

int udp_socket_get_fd(const UdpSocket* s) {
    return s->read_event != nullptr ? event_get_fd(s->read_event) : s->fd;
}

int udp_socket_get_id(const UdpSocket* s) {
    return s->id;
}

// Hands the descriptor to the caller, who must close it, and frees the socket, so `s` is invalid
// afterwards. The descriptor stays connected and non-blocking.
int udp_socket_acquire_fd(UdpSocket* s) {
    int fd = udp_socket_get_fd(s);
    free_socket(s, false);
    return fd;
}

void udp_socket_destroy(UdpSocket* s) {
    if (s != nullptr) {
        free_socket(s, true);
    }
}

void udp_socket_detail::set_clock_for_tests(timeval (*now)(const timeval& received)) {
    g_test_clock.store(now);
}

}  // namespace hc
