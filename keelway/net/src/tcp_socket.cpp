#include "keelway/net/tcp_socket.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the byte counters and the send window
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_struct.h>
#include <event2/event.h>

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "keelway/common/common_utils.h"
#include "keelway/common/logger.h"
#include "keelway/common/time_utils.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/socket_manager.h"
#include "tls_filter.h"

namespace hc {

namespace {

constexpr size_t DECRYPTED_CHUNK_SIZE = 4096;
constexpr size_t MAX_SINGLE_IO = 262144;
constexpr size_t LIBEVENT_READ_SIZE = 4096;  // what libevent 2.1 reads per readiness
// Writes may be larger than reads: a pass's reads of MAX_SINGLE_IO grow by their framing and
// TLS records on the way out, and a tail left by a capped write would cost a write of its own
// after the next poll (and the write event's re-arming around it).
constexpr size_t MAX_SINGLE_WRITE = 4 * MAX_SINGLE_IO;
// An accepted socket's own queue of a pass's output holds at most this much: more than its
// owners queue in a pass (a relay stops at 1 MiB pending and a chunk), so that a pass never
// moves a full queue into the output buffer only to take the next piece.
constexpr size_t MAX_QUEUED = 2 * MAX_SINGLE_WRITE;
// Queued pieces written by one system call at most (the kernel's own limit).
constexpr size_t MAX_QUEUED_IOV = 1024;
constexpr size_t DEFAULT_SEND_WINDOW = 8388608;
// The peer's window is asked of the kernel at most this often: a relay asks for it with every
// chunk it passes on, and the answer moves slowly.
constexpr int64_t SEND_WINDOW_QUERY_INTERVAL_US = 10000;
constexpr int BEV_OPTIONS = BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS;

const Logger& tcp_log() {
    static const Logger log{"TCP_SOCKET"};
    return log;
}

std::atomic_int g_next_tcp_socket_id{0};

// The two rate limits of the anti-DPI first byte, built once: one byte per 25 ms tick,
// and no limit at all.
struct TokenBuckets {
    ev_token_bucket_cfg* first_byte;
    ev_token_bucket_cfg* open;
    TokenBuckets() {
        timeval tick{0, 25000};
        first_byte = ev_token_bucket_cfg_new(EV_RATE_LIMIT_MAX, EV_RATE_LIMIT_MAX, 1, 1, &tick);
        open =
            ev_token_bucket_cfg_new(EV_RATE_LIMIT_MAX, EV_RATE_LIMIT_MAX, EV_RATE_LIMIT_MAX, EV_RATE_LIMIT_MAX, &tick);
    }
    ~TokenBuckets() {
        ev_token_bucket_cfg_free(first_byte);
        ev_token_bucket_cfg_free(open);
    }
};

const TokenBuckets& token_buckets() {
    static const TokenBuckets buckets;
    return buckets;
}

struct DecryptedChunk {
    std::array<uint8_t, DECRYPTED_CHUNK_SIZE> data;
    size_t size = 0;
};

// A piece queued for the descriptor: of a shared block, with the reference it holds, or (block
// null) copied into one of the socket's copy blocks.
struct QueuedPiece {
    const uint8_t* data;
    size_t size;
    uint8_t* block;
};

}  // namespace

struct TcpSocket {
    bufferevent* bev = nullptr;
    TlsFilter* filter = nullptr;  // set while bev is the TLS filter
    TcpSocketParameters params;
    char name[65] = {};
    int id = 0;
    event_loop::ScopedTaskId deferred_read;
    bool connect_in_progress = false;
    bool awaiting_connect = false;  // started, no connect event yet
    bool rst = false;
    bool eof = false;
    bool stop_at_first_response = false;
    bool shutdown_write_pending = false;
    bool parked = false;
    bool large_reads = false;  // connected, accepted and TLS-server sockets
    // Whether the owner wants reads reported. Kept apart from the bufferevent's EV_READ,
    // which libevent clears by itself when it reads the end of the stream or an error:
    // bytes read before that still wait in the input for the owner.
    bool read_wanted = false;
    size_t read_pass_limit = 0;  // 0: MAX_SINGLE_IO
    // What own_read_callback received for the pass that the TLS filter's refill continues: a
    // pass with the owner's limit takes that limit in all, a pass without one up to
    // MAX_SINGLE_IO per receive.
    size_t pass_received = 0;
    SSL* ssl = nullptr;  // the handshake's object
    std::deque<DecryptedChunk> decrypted;
    std::optional<VpnError> pending_connect_error;
    timeval deadline{};
    int timer_id = -1;
    bool timer_registered = false;
    uint32_t timer_ms = 0;
    const uint8_t* alpn = nullptr;
    size_t alpn_len = 0;
    int group = 0;
    evbuffer_cb_entry* sent_cb = nullptr;      // on the output of bev
    evbuffer_cb_entry* anti_dpi_cb = nullptr;  // on the output of the plain bufferevent
    bufferevent* anti_dpi_bev = nullptr;
    bool anti_dpi_opened = false;
    // Plaintext for the TLS filter, gathered into one block: a full block goes down at once,
    // the rest at the end of the loop pass (commit_event), so that the records are full
    // ones whatever the sizes of the writes (a frame's header, its payload) were.
    uint8_t* staged = nullptr;
    size_t staged_size = 0;
    event* commit_event = nullptr;
    // A bulk socket writes what a pass queued for its descriptor itself, at the end of the pass
    // (commit_event), with the descriptor's bufferevent not writing while nothing waits:
    // libevent would arm the write event for every pass and disarm it once the output is
    // empty, two epoll_ctl calls per pass. The bufferevent writes only what the socket could
    // not take at once.
    bufferevent* direct_bev = nullptr;       // the descriptor's bufferevent, while written so
    evbuffer_cb_entry* direct_cb = nullptr;  // on its output
    bool write_scheduled = false;            // commit_event is active, or running
    bool* destroyed = nullptr;               // set by tcp_socket_destroy while a direct write runs
    // What a pass writes while the descriptor's output is empty waits here instead, up to
    // MAX_QUEUED, and goes out by one writev at the end of the pass: pieces of shared blocks
    // (a relay's payloads) with their blocks' references, other bytes copied into blocks of the
    // socket's own. No buffer chain is allocated and freed per piece. What the descriptor does
    // not take at once goes through the output, and so does what is written behind it.
    std::vector<QueuedPiece> queued;
    size_t queued_size = 0;
    std::vector<uint8_t*> copy_blocks;
    size_t copy_fill = 0;  // of the last copy block
    // The last answer for the peer's window and when (coarse monotonic clock, microseconds) it
    // was had.
    mutable size_t send_window = 0;
    mutable int64_t send_window_at_us = 0;
    mutable bool send_window_known = false;
};

#define sock_log(level_, sock_, format_, ...) \
    HC_LOG(tcp_log(), level_, "[{}] [{}] " format_, (sock_)->params.tag, (sock_)->name __VA_OPT__(, ) __VA_ARGS__)
#define sock_err(sock_, format_, ...) sock_log(LOG_LEVEL_ERROR, sock_, format_ __VA_OPT__(, ) __VA_ARGS__)
#define sock_warn(sock_, format_, ...) sock_log(LOG_LEVEL_WARN, sock_, format_ __VA_OPT__(, ) __VA_ARGS__)
#define sock_dbg(sock_, format_, ...) sock_log(LOG_LEVEL_DEBUG, sock_, format_ __VA_OPT__(, ) __VA_ARGS__)
#define sock_trace(sock_, format_, ...) sock_log(LOG_LEVEL_TRACE, sock_, format_ __VA_OPT__(, ) __VA_ARGS__)

namespace {

void raise(TcpSocket* s, TcpSocketEvent what, void* data) {
    if (s->params.handler.func != nullptr) {
        s->params.handler.func(s->params.handler.arg, what, data);
    }
}

void raise_error(TcpSocket* s, VpnError error) {
    raise(s, TCP_SOCKET_EVENT_ERROR, &error);
}

void set_name(TcpSocket* s, const std::string& peer) {
    std::snprintf(s->name, sizeof(s->name), "id=%d/%s", s->id, peer.c_str());
}

size_t pending_output(const TcpSocket* s) {
    if (s->bev == nullptr) {
        return 0;
    }
    size_t n = evbuffer_get_length(bufferevent_get_output(s->bev)) + s->staged_size + s->queued_size;
    if (s->filter != nullptr) {
        n += tls_filter_pending_ciphertext(s->filter);
    }
    return n;
}

VpnError socket_error(const TcpSocket* s) {
    if (s->filter != nullptr) {
        if (auto tls = tls_filter_last_error(s->filter); tls.has_value()) {
            return *tls;
        }
    }
    int error = EVUTIL_SOCKET_ERROR();
    if (error != 0) {
        return make_vpn_error_from_errno(error);
    }
    return VpnError{-1, "TCP socket error"};
}

void timer_callback(void* arg, int64_t sec, int64_t usec, int) {
    auto* s = static_cast<TcpSocket*>(arg);
    if (s->deadline.tv_sec < sec || (s->deadline.tv_sec == sec && s->deadline.tv_usec < usec)) {
        sock_dbg(s, "Timeout event");
        raise_error(s, make_vpn_error_from_errno(ETIMEDOUT));
    }
}

void rearm_timer(TcpSocket* s) {
    SocketManager* manager = s->params.socket_manager;
    if (manager == nullptr) {
        return;
    }
    auto ms = uint32_t(s->params.timeout.count());
    if (ms != 0) {
        // The timer's ticks compare with the precise wall clock: the coarse one plus its lag
        // is never before it, so the deadline never comes early (at most a tick late).
        int64_t deadline_us =
            utils::coarse_clock_us(CLOCK_REALTIME_COARSE) + utils::coarse_clock_lag_us() + int64_t(ms) * 1000;
        s->deadline.tv_sec = time_t(deadline_us / 1'000'000);
        s->deadline.tv_usec = suseconds_t(deadline_us % 1'000'000);
        if (s->timer_registered && s->timer_ms == ms) {
            return;  // the registered timer serves the new deadline as well
        }
    }
    if (s->timer_registered) {
        socket_manager_timer_unsubscribe(manager, s->timer_id);
        s->timer_registered = false;
    }
    if (ms != 0) {
        s->timer_id = socket_manager_timer_subscribe(manager, s->params.ev_loop, ms, timer_callback, s);
        s->timer_registered = s->timer_id >= 0;
        s->timer_ms = ms;
    }
}

void remove_timer(TcpSocket* s) {
    if (s->params.socket_manager != nullptr && s->timer_registered) {
        socket_manager_timer_unsubscribe(s->params.socket_manager, s->timer_id);
    }
    s->timer_registered = false;
}

void sent_callback(evbuffer* buf, const evbuffer_cb_info* info, void* arg) {
    auto* s = static_cast<TcpSocket*>(arg);
    if (info->n_deleted == 0) {
        return;
    }
    if (s->shutdown_write_pending && evbuffer_get_length(buf) == 0) {
        s->shutdown_write_pending = false;
        ::shutdown(bufferevent_getfd(s->bev), SHUT_WR);
    }
    size_t n = info->n_deleted;
    raise(s, TCP_SOCKET_EVENT_SENT, &n);
}

void anti_dpi_callback(evbuffer* buf, const evbuffer_cb_info* info, void* arg) {
    auto* s = static_cast<TcpSocket*>(arg);
    if (info->n_deleted == 0) {
        return;
    }
    if (!s->anti_dpi_opened) {
        // The first byte has left alone; the rest follows at the next tick.
        s->anti_dpi_opened = true;
        bufferevent_set_rate_limit(s->anti_dpi_bev, token_buckets().open);
    }
    if (info->n_deleted == info->orig_size) {
        bufferevent_set_rate_limit(s->anti_dpi_bev, nullptr);
        evbuffer_remove_cb_entry(buf, s->anti_dpi_cb);
        s->anti_dpi_cb = nullptr;
        s->anti_dpi_bev = nullptr;
    }
}

void remove_output_callbacks(TcpSocket* s) {
    if (s->sent_cb != nullptr && s->bev != nullptr) {
        evbuffer_remove_cb_entry(bufferevent_get_output(s->bev), s->sent_cb);
    }
    s->sent_cb = nullptr;
    if (s->anti_dpi_cb != nullptr && s->anti_dpi_bev != nullptr) {
        evbuffer_remove_cb_entry(bufferevent_get_output(s->anti_dpi_bev), s->anti_dpi_cb);
        bufferevent_set_rate_limit(s->anti_dpi_bev, nullptr);
    }
    s->anti_dpi_cb = nullptr;
    s->anti_dpi_bev = nullptr;
}

void add_sent_callback(TcpSocket* s) {
    s->sent_cb = evbuffer_add_cb(bufferevent_get_output(s->bev), sent_callback, s);
}

void on_read(bufferevent* bev, void* arg);
void on_event(bufferevent* bev, short what, void* arg);

// Queued bytes go out in the loop pass that is running, by the bufferevent's own write
// callback, instead of after the next poll reports the socket writable (a socket with an
// empty send buffer almost always is; when it is not, the write callback keeps waiting
// as before). A request head or a handshake reply then costs no extra loop turn per hop.
void write_in_this_pass(TcpSocket* s) {
    bufferevent* socket_bev = s->filter != nullptr ? bufferevent_get_underlying(s->bev) : s->bev;
    if (socket_bev != nullptr && !s->awaiting_connect && s->anti_dpi_bev == nullptr &&
        event_pending(&socket_bev->ev_write, EV_WRITE, nullptr) != 0) {
        event_active(&socket_bev->ev_write, EV_WRITE, 1);
    }
}

// The staged block goes to the TLS filter, which encrypts it at once; false when the
// output cannot take it.
bool hand_over_staged(TcpSocket* s) {
    if (s->staged == nullptr) {
        return true;
    }
    uint8_t* block = std::exchange(s->staged, nullptr);
    size_t size = std::exchange(s->staged_size, 0);
    if (s->bev == nullptr) {
        bulk_block_add(nullptr, block, 0);
        return false;
    }
    bool idle = pending_output(s) == 0;
    if (!bulk_block_add(bufferevent_get_output(s->bev), block, size)) {
        return false;
    }
    if (idle) {
        write_in_this_pass(s);
    }
    return true;
}

// Moves the queued pieces from `from` on into the output, in front of anything written after
// them; false when the output refused one (the rest is given up).
bool spill_queued(TcpSocket* s, size_t from = 0) {
    evbuffer* output = s->bev != nullptr ? bufferevent_get_output(s->bev) : nullptr;
    bool ok = output != nullptr;
    for (size_t i = from; i < s->queued.size(); ++i) {
        QueuedPiece& piece = s->queued[i];
        if (piece.block == nullptr) {
            ok = ok && evbuffer_add(output, piece.data, piece.size) == 0;
        } else if (ok) {
            ok = bulk_block_add_shared(output, piece.data, piece.size, piece.block);
        } else {
            bulk_block_unshare(piece.block);
        }
    }
    s->queued.clear();
    s->queued_size = 0;
    for (uint8_t* block : s->copy_blocks) {
        bulk_block_add(nullptr, block, 0);  // back to the pool
    }
    s->copy_blocks.clear();
    s->copy_fill = 0;
    return ok;
}

// Copies bytes into the socket's copy blocks as queued pieces.
void queue_copy(TcpSocket* s, const uint8_t* data, size_t length) {
    while (length > 0) {
        if (s->copy_blocks.empty() || s->copy_fill == BULK_BLOCK_SIZE) {
            s->copy_blocks.push_back(bulk_block_take());
            s->copy_fill = 0;
        }
        size_t n = std::min(length, BULK_BLOCK_SIZE - s->copy_fill);
        uint8_t* at = s->copy_blocks.back() + s->copy_fill;
        std::memcpy(at, data, n);
        s->copy_fill += n;
        if (!s->queued.empty() && s->queued.back().block == nullptr &&
            s->queued.back().data + s->queued.back().size == at) {
            s->queued.back().size += n;
        } else {
            s->queued.push_back({at, n, nullptr});
        }
        s->queued_size += n;
        data += n;
        length -= n;
    }
}

// What goes to the descriptor: queued while the output is empty, libevent is not writing and
// the queue has room, else to the output behind what was queued.
bool add_output(TcpSocket* s, const uint8_t* data, size_t length) {
    evbuffer* output = bufferevent_get_output(s->bev);
    if (s->direct_bev == s->bev && s->queued_size + length <= MAX_QUEUED && evbuffer_get_length(output) == 0 &&
        (bufferevent_get_enabled(s->bev) & EV_WRITE) == 0) {
        if (s->queued.empty()) {
            event_active(s->commit_event, EV_WRITE, 0);
        }
        if (uint8_t* block = bulk_block_share(data, length); block != nullptr) {
            s->queued.push_back({data, length, block});
            s->queued_size += length;
        } else {
            queue_copy(s, data, length);
        }
        return true;
    }
    return spill_queued(s) && bulk_add(output, data, length);
}

// Writes the queued pieces with one system call; what the socket does not take now goes to the
// output, which the bufferevent then writes.
void write_queued(TcpSocket* s) {
    bufferevent* bev = s->direct_bev;
    rearm_timer(s);  // the inactivity deadline counts from the pass's last write
    std::array<iovec, MAX_QUEUED_IOV> iov;
    size_t count = 0;
    for (; count < s->queued.size() && count < iov.size(); ++count) {
        iov[count] = {const_cast<uint8_t*>(s->queued[count].data), s->queued[count].size};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(bufferevent_getfd(bev), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    int error = errno;
    size_t written = n > 0 ? size_t(n) : 0;
    size_t done = 0;
    for (; done < s->queued.size() && written >= s->queued[done].size; ++done) {
        written -= s->queued[done].size;
        if (s->queued[done].block != nullptr) {
            bulk_block_unshare(s->queued[done].block);
        }
    }
    if (written > 0) {
        s->queued[done].data += written;
        s->queued[done].size -= written;
    }
    s->write_scheduled = true;  // the rest moved to the output below is written by the bufferevent
    bool kept = spill_queued(s, done);
    s->write_scheduled = false;
    bool failed = n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
    if (!failed && !kept) {
        failed = true;
        error = ENOMEM;
    }
    evbuffer* output = bufferevent_get_output(bev);
    bool empty = evbuffer_get_length(output) == 0;
    if (failed) {
        EVUTIL_SET_SOCKET_ERROR(error);
        bufferevent_trigger_event(bev, BEV_EVENT_ERROR | BEV_EVENT_WRITING, BEV_TRIG_DEFER_CALLBACKS);
    } else if (!empty) {
        bufferevent_enable(bev, EV_WRITE);
    }
    if (n > 0) {
        if (empty && s->shutdown_write_pending) {
            s->shutdown_write_pending = false;
            ::shutdown(bufferevent_getfd(bev), SHUT_WR);
        }
        // Its handler may write more or destroy the socket.
        bool destroyed = false;
        s->destroyed = &destroyed;
        size_t sent = size_t(n);
        raise(s, TCP_SOCKET_EVENT_SENT, &sent);
        if (destroyed) {
            return;
        }
        s->destroyed = nullptr;
    }
    if (!failed && empty && s->queued.empty()) {
        bufferevent_trigger(bev, EV_WRITE, BEV_TRIG_DEFER_CALLBACKS);  // as after libevent's own write
    }
}

// Writes what the descriptor's output holds; what the socket cannot take now is left to the
// bufferevent, whose writing is turned on for it.
void write_directly(TcpSocket* s) {
    bufferevent* bev = s->direct_bev;
    evbuffer* output = bufferevent_get_output(bev);
    if ((bufferevent_get_enabled(bev) & EV_WRITE) != 0) {
        return;  // the bufferevent is writing
    }
    if (!s->queued.empty()) {
        write_queued(s);
        return;
    }
    if (evbuffer_get_length(output) == 0) {
        return;  // nothing to write
    }
    bool destroyed = false;
    s->destroyed = &destroyed;
    bufferevent_incref(bev);
    // SENT is raised from here, and its handler may write more or destroy the socket.
    // The bufferevent keeps its output's start frozen for everyone but its own writes.
    evbuffer_unfreeze(output, 1);
    errno = 0;
    int n = evbuffer_write_atmost(output, bufferevent_getfd(bev), ev_ssize_t(MAX_SINGLE_WRITE));
    int error = errno;
    evbuffer_freeze(output, 1);
    if (!destroyed) {
        s->destroyed = nullptr;
        if (n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            EVUTIL_SET_SOCKET_ERROR(error);
            bufferevent_trigger_event(bev, BEV_EVENT_ERROR | BEV_EVENT_WRITING, BEV_TRIG_DEFER_CALLBACKS);
        } else if (evbuffer_get_length(output) != 0) {
            bufferevent_enable(bev, EV_WRITE);
        } else {
            // The write callback runs as after libevent's own write (WRITE_FLUSH, or the TLS
            // filter's next output).
            bufferevent_trigger(bev, EV_WRITE, BEV_TRIG_DEFER_CALLBACKS);
        }
    }
    bufferevent_decref(bev);
}

// On the descriptor's output: bytes added to an empty output are written at the end of the
// pass; once libevent has written what the socket could not take at once, its writing is off
// again.
void direct_output_callback(evbuffer* output, const evbuffer_cb_info* info, void* arg) {
    auto* s = static_cast<TcpSocket*>(arg);
    bool writing = (bufferevent_get_enabled(s->direct_bev) & EV_WRITE) != 0;
    if (info->n_added > 0 && info->orig_size == 0 && !writing && !s->write_scheduled) {
        s->write_scheduled = true;
        event_active(s->commit_event, EV_WRITE, 0);
    } else if (info->n_deleted > 0 && writing && evbuffer_get_length(output) == 0) {
        bufferevent_disable(s->direct_bev, EV_WRITE);
    }
}

// The descriptor's output is written by write_directly from now on (a socket without its
// commit event stays with libevent's writing).
void start_direct_write(TcpSocket* s, bufferevent* bev) {
    if (s->commit_event == nullptr) {
        return;
    }
    s->direct_cb = evbuffer_add_cb(bufferevent_get_output(bev), direct_output_callback, s);
    if (s->direct_cb == nullptr) {
        return;
    }
    s->direct_bev = bev;
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
        bufferevent_disable(bev, EV_WRITE);
    } else {
        bufferevent_enable(bev, EV_WRITE);
    }
}

// libevent writes the descriptor's output again, as before start_direct_write. Destroying
// the socket may happen from a callback of that output (a SENT report), which goes on to the
// entries after its own: ours is then turned off rather than freed, and goes with the buffer.
void stop_direct_write(TcpSocket* s, bool destroying = false) {
    if (s->direct_bev == nullptr) {
        return;
    }
    if (destroying) {
        evbuffer_cb_clear_flags(bufferevent_get_output(s->direct_bev), s->direct_cb, EVBUFFER_CB_ENABLED);
    } else {
        evbuffer_remove_cb_entry(bufferevent_get_output(s->direct_bev), s->direct_cb);
    }
    bufferevent_enable(s->direct_bev, EV_WRITE);
    s->direct_cb = nullptr;
    s->direct_bev = nullptr;
    s->write_scheduled = false;
}

void commit_callback(evutil_socket_t, short, void* arg) {
    auto* s = static_cast<TcpSocket*>(arg);
    s->write_scheduled = true;  // the handing over below is written here
    bool ok = hand_over_staged(s);
    s->write_scheduled = false;
    if (!ok) {
        raise_error(s, make_vpn_error_from_errno(ENOMEM));
        return;
    }
    if (s->direct_bev != nullptr) {
        write_directly(s);
    }
}

// Copies plaintext into the staged block, handing full blocks over as it goes.
bool stage(TcpSocket* s, const uint8_t* data, size_t length) {
    while (length > 0) {
        if (s->staged == nullptr) {
            s->staged = bulk_block_take();
            s->staged_size = 0;
        }
        size_t n = std::min(length, BULK_BLOCK_SIZE - s->staged_size);
        std::memcpy(s->staged + s->staged_size, data, n);
        s->staged_size += n;
        data += n;
        length -= n;
        if (s->staged_size == BULK_BLOCK_SIZE && !hand_over_staged(s)) {
            return false;
        }
    }
    if (s->staged != nullptr) {
        event_active(s->commit_event, EV_WRITE, 0);
    }
    return true;
}

void write_flush_callback(bufferevent*, void* arg) {
    raise(static_cast<TcpSocket*>(arg), TCP_SOCKET_EVENT_WRITE_FLUSH, nullptr);
}

void install_callbacks(TcpSocket* s, bool with_read_threshold = true) {
    bufferevent_setcb(s->bev, on_read, write_flush_callback, on_event, s);
    if (with_read_threshold && s->params.read_threshold != 0) {
        bufferevent_setwatermark(s->bev, EV_READ, 0, s->params.read_threshold);
    }
}

void run_on_read_task(TcpSocket* s) {
    on_read(s->bev, s);
}

// Whether anything waits to be reported as READABLE.
bool has_input(const TcpSocket* s) {
    return !s->decrypted.empty() || s->eof || s->ssl != nullptr ||
           (s->bev != nullptr && evbuffer_get_length(bufferevent_get_input(s->bev)) != 0);
}

void set_read_enabled(TcpSocket* s, bool enabled) {
    if (s->bev == nullptr || s->read_wanted == enabled) {
        return;
    }
    s->read_wanted = enabled;
    if (!enabled) {
        bufferevent_disable(s->bev, EV_READ);
        s->deferred_read.reset();
        return;
    }
    bufferevent_enable(s->bev, EV_READ);
    if (!s->deferred_read.has_value() && has_input(s)) {
        // Data that arrived while reading was off is reported from the loop, never from here.
        s->deferred_read = event_loop::submit(s->params.ev_loop, [s] { run_on_read_task(s); });
    }
}

// Feeds the handshake; see the callers for what follows completion.
VpnError do_handshake(TcpSocket* s) {
    auto fail = [s](VpnError error) {
        HC_LOG(tcp_log(), LOG_LEVEL_DEBUG, "[{}] [{}] SSL handshake completed with error: {}", s->params.tag, s->name,
               error.text);
        return error;
    };
    evbuffer* input = bufferevent_get_input(s->bev);
    BIO* rbio = SSL_get_rbio(s->ssl);
    size_t fed = 0;
    while (evbuffer_get_length(input) > 0) {
        size_t run = evbuffer_get_contiguous_space(input);
        const uint8_t* data = evbuffer_pullup(input, ev_ssize_t(run));
        int written = BIO_write(rbio, data, int(run));
        if (written <= 0) {
            return fail({-1, "BIO_write failed"});
        }
        evbuffer_drain(input, size_t(written));
        fed += size_t(written);
    }
    if (s->eof) {
        return fail({-1, "Unexpected EOF during TLS handshake"});
    }
    if (s->stop_at_first_response && fed > 0) {
        // Parked: the bytes just fed wait unprocessed in the read BIO for the new owner.
        s->stop_at_first_response = false;
        s->parked = true;
        s->eof = false;
        remove_timer(s);
        s->params.socket_manager = nullptr;
        set_read_enabled(s, false);
        bufferevent_setcb(s->bev, nullptr, nullptr, nullptr, nullptr);
        raise(s, TCP_SOCKET_EVENT_CONNECTED, nullptr);
        return {};
    }
    int r = SSL_do_handshake(s->ssl);
    if (r <= 0) {
        int err = SSL_get_error(s->ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            sock_dbg(s, "SSL_do_handshake: {}, SSL error stack:", err);
            auto log_line = [s](std::string_view text) {
                while (!text.empty() && std::isspace(uint8_t(text.front())) != 0) {
                    text.remove_prefix(1);
                }
                while (!text.empty() && std::isspace(uint8_t(text.back())) != 0) {
                    text.remove_suffix(1);
                }
                HC_LOG(tcp_log(), LOG_LEVEL_DEBUG, "[{}] [{}]     {}", s->params.tag, s->name, text);
            };
            char line[256];
            while (unsigned long e = ERR_get_error()) {
                ERR_error_string_n(uint32_t(e), line, sizeof(line));
                log_line(line);
            }
            return fail({-1, "Error in TLS handshake"});
        }
    }
    BIO* wbio = SSL_get_wbio(s->ssl);
    uint8_t buf[4096];
    for (;;) {
        int n = BIO_read(wbio, buf, sizeof(buf));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (BIO_should_retry(wbio)) {
                break;
            }
            return fail({-1, "BIO_read failed"});
        }
        if (bufferevent_write(s->bev, buf, size_t(n)) != 0) {
            return fail(make_vpn_error_from_errno(errno));
        }
        rearm_timer(s);
    }
    return {};
}

void read_more(TcpSocket* s, bufferevent* bev);

// Completion of the handshake: plaintext the TLS object holds goes to the decrypted
// queue, then the TLS filter takes the object over.
void complete_handshake(TcpSocket* s) {
    if ((bufferevent_get_enabled(s->bev) & EV_READ) != 0) {
        bufferevent_disable(s->bev, EV_READ);
        s->deferred_read.reset();
    }
    s->read_wanted = false;  // the owner turns reading on for the TLS filter below
    sock_dbg(s, "TLS handshake complete. Session reused: {}", SSL_session_reused(s->ssl) != 0);
    int last = SSL_ERROR_NONE;
    for (;;) {
        DecryptedChunk& chunk = s->decrypted.emplace_back();
        int n = SSL_read(s->ssl, chunk.data.data(), int(chunk.data.size()));
        if (n <= 0) {
            last = SSL_get_error(s->ssl, n);
            s->decrypted.pop_back();
            break;
        }
        chunk.size = size_t(n);
    }
    if (last != SSL_ERROR_WANT_READ) {
        unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        raise_error(s, VpnError{last, code != 0 ? tls_error_text(code) : "TLS error"});
        return;
    }
    const uint8_t* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(s->ssl, &alpn, &alpn_len);
    s->alpn = alpn;
    s->alpn_len = alpn_len;
    s->group = SSL_get_curve_id(s->ssl);
    TlsFilter* filter = nullptr;
    bufferevent* plain = s->bev;
    bufferevent* bev = tls_filter_new(plain, s->ssl, BEV_OPTIONS, &filter);
    if (bev == nullptr) {
        raise_error(s, VpnError{-1, "bufferevent_openssl_filter_new failed"});
        return;
    }
    // SENT counts plaintext only from now on: the ciphertext below is the same data again.
    if (s->sent_cb != nullptr) {
        evbuffer_remove_cb_entry(bufferevent_get_output(plain), s->sent_cb);
        s->sent_cb = nullptr;
    }
    s->ssl = nullptr;
    s->bev = bev;
    s->filter = filter;
    if (s->commit_event == nullptr) {
        s->commit_event = event_new(vpn_event_loop_get_base(s->params.ev_loop), -1, 0, commit_callback, s);
        if (s->commit_event == nullptr) {
            raise_error(s, VpnError{-1, "Failed to create the TLS output event"});
            return;
        }
    }
    if (s->large_reads) {
        tls_filter_set_refill(
            filter, [](void* arg, bufferevent* below) { read_more(static_cast<TcpSocket*>(arg), below); }, s);
    }
    install_callbacks(s);
    bufferevent_enable(s->bev, EV_WRITE);
    add_sent_callback(s);
    if (s->anti_dpi_bev == nullptr) {
        start_direct_write(s, plain);
    }
    raise(s, TCP_SOCKET_EVENT_CONNECTED, nullptr);
}

// libevent 2.1 reads at most 4096 bytes per readiness, each time after asking the kernel how
// much waits: a bulk socket takes what is waiting itself, up to MAX_SINGLE_IO bytes per
// receive (or what is left of the owner's smaller pass limit after `received`), at least
// `at_least`, and never past the read high-water mark (a socket that let its bufferevent go:
// MAX_SINGLE_IO). Errors that this receive consumed are raised as the bufferevent would; the
// end of the stream is left to the caller. The receive's result, or 0 when none was made.
ssize_t read_more_into(TcpSocket* s, bufferevent* bev, evbuffer* input, size_t at_least, size_t received = 0);

void read_more(TcpSocket* s, bufferevent* bev) {
    size_t received = std::exchange(s->pass_received, 0);
    if (s->read_pass_limit != 0 && received >= s->read_pass_limit) {
        return;  // the rest waits in the kernel for the next pass
    }
    // The bufferevent keeps its input's end frozen for everyone but its own reads.
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer_unfreeze(input, 0);
    read_more_into(s, bev, input, 0, s->read_pass_limit != 0 ? received : 0);
    evbuffer_freeze(input, 0);
}

ssize_t read_more_into(TcpSocket* s, bufferevent* bev, evbuffer* input, size_t at_least, size_t received) {
    size_t have = evbuffer_get_length(input);
    size_t limit =
        s != nullptr && s->read_pass_limit != 0 ? std::min(s->read_pass_limit, MAX_SINGLE_IO) : MAX_SINGLE_IO;
    limit -= std::min(limit, received);
    if (s != nullptr && s->params.read_threshold != 0 && s->filter == nullptr) {
        limit = s->params.read_threshold > have ? std::min(limit, s->params.read_threshold - have) : 0;
    }
    size_t taken = have > 0 ? std::min(have, limit) : 0;
    size_t wanted = std::max(limit - std::min(taken, limit), at_least);
    if (wanted == 0) {
        return 0;
    }
    // One receive into as many blocks as the rest of the limit needs: the kernel then
    // copies and acknowledges once per pass instead of once per block, and a short read
    // (the queue ran dry) ends the pass without a further receive that would only fail.
    std::array<uint8_t*, MAX_SINGLE_IO / BULK_BLOCK_SIZE> blocks{};
    std::array<iovec, MAX_SINGLE_IO / BULK_BLOCK_SIZE> iov{};
    size_t count = 0;
    for (size_t left = wanted; left > 0 && count < blocks.size(); ++count) {
        blocks[count] = bulk_block_take();
        iov[count] = {blocks[count], std::min(left, BULK_BLOCK_SIZE)};
        left -= iov[count].iov_len;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::recvmsg(bufferevent_getfd(bev), &msg, MSG_DONTWAIT);
    int error = errno;
    size_t got = n > 0 ? size_t(n) : 0;
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
        size_t piece = std::min(got, iov[i].iov_len);
        got -= piece;
        if (!ok) {
            bulk_block_add(nullptr, blocks[i], 0);
            continue;
        }
        ok = bulk_block_add(input, blocks[i], piece);
    }
    if (n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        EVUTIL_SET_SOCKET_ERROR(error);
        bufferevent_trigger_event(bev, BEV_EVENT_ERROR | BEV_EVENT_READING, BEV_TRIG_DEFER_CALLBACKS);
    }
    errno = error;
    return n;
}

// The socket a socket bufferevent reads for: the argument of its callbacks, or of the TLS
// filter's above it. Null once the socket has let the bufferevent go (parked, or handed to the
// socket manager to flush).
TcpSocket* reader_of(bufferevent* bev) {
    bufferevent_data_cb read_cb = nullptr;
    void* arg = nullptr;
    bufferevent_getcb(bev, &read_cb, nullptr, nullptr, &arg);
    // The only other reader a socket bufferevent of ours gets is a TLS filter (the socket
    // manager and a parked socket set none).
    if (read_cb != on_read && read_cb != nullptr && arg != nullptr &&
        bufferevent_get_underlying(static_cast<bufferevent*>(arg)) == bev) {
        bufferevent_getcb(static_cast<bufferevent*>(arg), &read_cb, nullptr, nullptr, &arg);
    }
    return read_cb == on_read ? static_cast<TcpSocket*>(arg) : nullptr;
}

// The read callback of a bulk socket's descriptor in place of libevent's: one receive of
// up to a pass's limit, where libevent asks the kernel how much waits, reads 4 KiB and
// leaves the rest to a receive of ours (three system calls per pass instead of one). The
// rest is libevent's: the end of the stream and errors stop reading and are raised, read
// bytes run the bufferevent's read callback.
void own_read_callback(evutil_socket_t, short, void* arg) {
    auto* bev = static_cast<bufferevent*>(arg);
    TcpSocket* s = reader_of(bev);
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer_unfreeze(input, 0);
    // At least libevent's 4 KiB, so that a full input still grows as it did.
    ssize_t n = read_more_into(s, bev, input, LIBEVENT_READ_SIZE);
    int error = errno;
    evbuffer_freeze(input, 0);
    if (s != nullptr) {
        s->pass_received = n > 0 ? size_t(n) : 0;
    }
    if (n > 0) {
        bufferevent_trigger(bev, EV_READ, 0);
    } else if (n == 0) {
        bufferevent_disable(bev, EV_READ);
        bufferevent_trigger_event(bev, BEV_EVENT_EOF | BEV_EVENT_READING, 0);
    } else if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        bufferevent_disable(bev, EV_READ);  // the error itself is raised by the read
    }
}

// The socket's descriptor is read by own_read_callback from now on; reading stays enabled or
// disabled by the bufferevent as before. The event's argument stays the bufferevent, which
// libevent's finaliser expects.
void take_over_reads(bufferevent* bev) {
    bool pending = event_pending(&bev->ev_read, EV_READ, nullptr) != 0;
    event_del(&bev->ev_read);
    event_assign(&bev->ev_read, bufferevent_get_base(bev), bufferevent_getfd(bev), EV_READ | EV_PERSIST | EV_FINALIZE,
                 own_read_callback, bev);
    if (pending) {
        event_add(&bev->ev_read, nullptr);
    }
}

bool reads_taken_over(bufferevent* bev) {
    return event_get_callback(&bev->ev_read) == own_read_callback;
}

void on_read(bufferevent*, void* arg) {
    auto* s = static_cast<TcpSocket*>(arg);
    s->deferred_read.release();
    rearm_timer(s);
    if (s->ssl == nullptr) {
        if (s->read_wanted) {
            // Once libevent has read the end of the stream or an error it reads no more:
            // what it read before is still reported.
            if (s->large_reads && s->filter == nullptr && !reads_taken_over(s->bev) &&
                (bufferevent_get_enabled(s->bev) & EV_READ) != 0) {
                read_more(s, s->bev);
            }
            raise(s, TCP_SOCKET_EVENT_READABLE, nullptr);
        }
        return;
    }
    if (SSL_is_init_finished(s->ssl) == 0) {
        VpnError error = do_handshake(s);
        if (error.code != 0) {
            raise_error(s, error);
            return;
        }
        if (s->parked || SSL_is_init_finished(s->ssl) == 0) {
            return;  // parked, or still handshaking
        }
    }
    complete_handshake(s);
}

void on_event(bufferevent* bev, short what, void* arg) {
    auto* s = static_cast<TcpSocket*>(arg);
    if ((what & BEV_EVENT_EOF) != 0) {
        sock_trace(s, "Eof event");
        s->eof = true;
        raise(s, TCP_SOCKET_EVENT_READABLE, nullptr);
    } else if ((what & BEV_EVENT_ERROR) != 0) {
        sock_dbg(s, "Error event");
        raise_error(s, socket_error(s));
    } else if ((what & BEV_EVENT_TIMEOUT) != 0) {
        // The socket never arms the bufferevent's own timeouts.
        bufferevent_enable(bev, short(what & (EV_READ | EV_WRITE)));
        std::abort();
    } else {
        sock_dbg(s, "Unknown event: {}", what);
    }
}

void on_connect_event(bufferevent* bev, short what, void* arg) {
    auto* s = static_cast<TcpSocket*>(arg);
    if (s->connect_in_progress) {
        s->pending_connect_error = VpnError{-1, "Unexpected synchronous connect event"};
        return;
    }
    s->awaiting_connect = false;
    if ((what & BEV_EVENT_CONNECTED) != 0) {
        bufferevent_enable(bev, EV_WRITE);
        install_callbacks(s);
        bufferevent_set_max_single_read(bev, MAX_SINGLE_IO);
        bufferevent_set_max_single_write(bev, MAX_SINGLE_WRITE);
        if (s->anti_dpi_bev == nullptr && s->params.read_threshold == 0) {
            take_over_reads(bev);
        }
        if (s->ssl == nullptr) {
            sock_dbg(s, "Socket connected");
            raise(s, TCP_SOCKET_EVENT_CONNECTED, nullptr);
            return;
        }
        sock_dbg(s, "Starting TLS handshake (profile={})...", tls::get_ssl_profile_name(s->ssl));
        SSL_set_connect_state(s->ssl);
        SSL_set_bio(s->ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        VpnError error = do_handshake(s);
        set_read_enabled(s, true);
        if (error.code != 0) {
            raise_error(s, error);
        }
        return;
    }
    if ((what & BEV_EVENT_TIMEOUT) != 0) {
        raise_error(s, make_vpn_error_from_errno(ETIMEDOUT));
        return;
    }
    VpnError error = socket_error(s);
    if (error.code == -1 && std::strcmp(error.text, "TCP socket error") == 0) {
        error = make_vpn_error_from_errno(ECONNREFUSED);
    }
    raise_error(s, error);
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Descriptor and bufferevent of a connect; null after a failure (logged, descriptor closed).
bufferevent* create_bufferevent(TcpSocket* s, const SocketAddress& peer, bool anti_dpi) {
    int fd = ::socket(peer.family(), SOCK_STREAM, 0);
    if (fd < 0) {
        sock_err(s, "Failed to create socket: {}", std::strerror(errno));
        return nullptr;
    }
    if (peer.valid() && !peer.is_loopback()) {
        SocketProtectEvent protect{fd, peer.c_sockaddr(), 0};
        raise(s, TCP_SOCKET_EVENT_PROTECT, &protect);
        if (protect.result != 0) {
            sock_err(s, "Failed to protect socket: {}", protect.result);
            ::close(fd);
            return nullptr;
        }
    }
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        int e = errno;
        sock_err(s, "Failed to set no delay: {} ({})", std::strerror(e), e);
        ::close(fd);
        return nullptr;
    }
    if (!set_nonblocking(fd)) {
        int e = errno;
        sock_err(s, "Failed to make socket non-blocking: {} ({})", std::strerror(e), e);
        ::close(fd);
        return nullptr;
    }
    if (!set_cloexec(fd)) {
        int e = errno;
        sock_warn(s, "Failed to make socket close-on-exec: {} ({})", std::strerror(e), e);
    }
    bufferevent* bev = bufferevent_socket_new(vpn_event_loop_get_base(s->params.ev_loop), fd, BEV_OPTIONS);
    if (bev == nullptr) {
        sock_err(s, "Failed to create bufferevent");
        ::close(fd);
        return nullptr;
    }
    if (anti_dpi) {
        bufferevent_set_rate_limit(bev, token_buckets().first_byte);
        s->anti_dpi_bev = bev;
        s->anti_dpi_opened = false;
        s->anti_dpi_cb = evbuffer_add_cb(bufferevent_get_output(bev), anti_dpi_callback, s);
    }
    return bev;
}

// A socket bufferevent for an adopted descriptor; null (logged) when it cannot be made.
bufferevent* wrap_fd(TcpSocket* s, event_base* base, int fd) {
    bufferevent* bev = bufferevent_socket_new(base, fd, BEV_OPTIONS);
    if (bev == nullptr) {
        sock_err(s, "Failed to create bufferevent");
    }
    return bev;
}

}  // namespace

TcpSocket* tcp_socket_create(const TcpSocketParameters& parameters) {
    auto* s = new TcpSocket;
    s->params = parameters;
    s->id = g_next_tcp_socket_id.fetch_add(1);
    set_name(s, "unknown");
    return s;
}

VpnError tcp_socket_connect(TcpSocket* s, const TcpSocketConnectParameters& parameters) {
    s->connect_in_progress = true;
    const SocketAddress& peer = *parameters.peer;
    set_name(s, peer.str());
    bool anti_dpi = parameters.anti_dpi && parameters.ssl != nullptr;
    VpnError result{};
    bufferevent* bev = nullptr;
    { bev = create_bufferevent(s, peer, anti_dpi); }
    if (bev == nullptr) {
        result = VpnError{-1, "Internal error"};
    } else {
        s->bev = bev;
        s->read_wanted = false;
        rearm_timer(s);
        bufferevent_setcb(bev, nullptr, nullptr, on_connect_event, s);
        add_sent_callback(s);
        errno = 0;
        int r = bufferevent_socket_connect(bev, const_cast<sockaddr*>(peer.c_sockaddr()), int(peer.c_socklen()));
        int connect_errno = errno;  // a connect that failed at once (no route) names its reason here
        if (s->pending_connect_error.has_value()) {
            result = *s->pending_connect_error;
            sock_dbg(s, "Failed to start connection: {} ({})", result.text, result.code);
        } else if (r != 0) {
            result = connect_errno != 0 ? make_vpn_error_from_errno(connect_errno)
                                        : VpnError{-1, make_vpn_error_from_errno(-1).text};
            sock_dbg(s, "Failed to start connection (bufferevent_socket_connect returned error): {} ({})", result.text,
                     result.code);
        }
    }
    if (result.code == 0) {
        sock_dbg(s, "Connecting...");
        s->awaiting_connect = true;
        s->large_reads = true;
        if (s->ssl != nullptr) {
            SSL_free(s->ssl);
        }
        s->ssl = parameters.ssl;
        s->stop_at_first_response = parameters.ssl != nullptr && parameters.stop_at_first_response;
    } else if (s->bev != nullptr) {
        remove_timer(s);
        remove_output_callbacks(s);
        bufferevent_free(s->bev);
        s->bev = nullptr;
        s->read_wanted = false;
    }
    s->connect_in_progress = false;
    s->pending_connect_error.reset();
    return result;
}

VpnError tcp_socket_acquire_fd(TcpSocket* s, int fd) {
    set_name(s, remote_sockaddr(fd).str());
    bufferevent* bev = wrap_fd(s, vpn_event_loop_get_base(s->params.ev_loop), fd);
    if (bev == nullptr) {
        return {-1, "Failed to wrap fd in bufferevent"};
    }
    s->bev = bev;
    // An accepted socket carries bulk data as a connected one does (a SOCKS client's
    // upload): the same large reads and writes instead of libevent's 4 KiB per readiness.
    s->large_reads = true;
    bufferevent_set_max_single_read(bev, MAX_SINGLE_IO);
    bufferevent_set_max_single_write(bev, MAX_SINGLE_WRITE);
    rearm_timer(s);
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        int e = errno;
        sock_warn(s, "Failed to set TCP_NODELAY: ({}) {}", e, std::strerror(e));
    }
    if (!set_nonblocking(fd)) {
        int e = errno;
        sock_err(s, "Failed to make socket non-blocking: ({}) {}", e, std::strerror(e));
        return {-1, "Failed to make socket non-blocking"};
    }
    if (!set_cloexec(fd)) {
        int e = errno;
        sock_warn(s, "Failed to make socket close-on-exec: ({}) {}", e, std::strerror(e));
    }
    bufferevent_disable(bev, EV_READ);
    s->read_wanted = false;
    if (s->params.read_threshold == 0) {
        take_over_reads(bev);
    }
    bufferevent_enable(bev, EV_WRITE);
    s->commit_event = event_new(vpn_event_loop_get_base(s->params.ev_loop), -1, 0, commit_callback, s);
    start_direct_write(s, bev);
    install_callbacks(s, false);
    add_sent_callback(s);
    return {};
}

VpnError tcp_socket_accept_tls(TcpSocket* s, SSL* ssl) {
    if (s->bev == nullptr || s->ssl != nullptr || s->filter != nullptr) {
        return {-1, "Wrong socket state"};
    }
    s->ssl = ssl;
    // The handshake's replies are written by the bufferevent, the TLS filter's records
    // below it directly again.
    stop_direct_write(s);
    spill_queued(s);
    // The server side of a TLS connection carries bulk data like a connected one: the
    // same large reads and writes instead of libevent's 4 KiB per readiness.
    s->large_reads = true;
    bufferevent_set_max_single_read(s->bev, MAX_SINGLE_IO);
    bufferevent_set_max_single_write(s->bev, MAX_SINGLE_WRITE);
    SSL_set_accept_state(ssl);
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    set_read_enabled(s, true);
    return {};
}

VpnError tcp_socket_continue_handed_off(TcpSocket* s, const TcpSocketParameters& parameters) {
    if (s->ssl == nullptr || s->bev == nullptr) {
        return {-1, "Wrong socket state"};
    }
    TcpSocketParameters saved = s->params;
    s->params = parameters;
    int fd = bufferevent_getfd(s->bev);
    bufferevent* bev = wrap_fd(s, vpn_event_loop_get_base(parameters.ev_loop), fd);
    if (bev == nullptr) {
        s->params = saved;
        return {-1, "Failed to create a new bufferevent"};
    }
    // The new bufferevent keeps the large steps of the one it replaces (libevent's default
    // is 16 KiB per write, one loop turn for each).
    bufferevent_set_max_single_read(bev, MAX_SINGLE_IO);
    bufferevent_set_max_single_write(bev, MAX_SINGLE_WRITE);
    s->timer_registered = false;  // the old owner's manager was forgotten at the park
    s->parked = false;
    rearm_timer(s);
    remove_output_callbacks(s);
    bufferevent_setfd(s->bev, -1);
    bufferevent_free(s->bev);
    s->bev = bev;
    if (s->params.read_threshold == 0) {
        take_over_reads(bev);
    }
    s->read_wanted = false;  // a new bufferevent starts with reading off
    s->deferred_read.release();
    install_callbacks(s);
    bufferevent_enable(bev, EV_WRITE);
    add_sent_callback(s);
    set_read_enabled(s, true);
    return do_handshake(s);
}

void tcp_socket_destroy(TcpSocket* s) {
    if (s == nullptr) {
        return;
    }
    sock_trace(s, "Destroying socket...");
    if (s->destroyed != nullptr) {
        *s->destroyed = true;
    }
    stop_direct_write(s, true);  // what is left is written by libevent (or the socket manager)
    spill_queued(s);
    remove_timer(s);
    if (s->commit_event != nullptr) {
        event_free(s->commit_event);
        s->commit_event = nullptr;
    }
    if (s->rst && s->staged != nullptr) {
        bulk_block_add(nullptr, std::exchange(s->staged, nullptr), 0);
        s->staged_size = 0;
    }
    hand_over_staged(s);
    if (s->bev != nullptr) {
        size_t pending = pending_output(s);
        sock_trace(s, "Pending to write: {}", pending);
        remove_output_callbacks(s);
        int fd = bufferevent_getfd(s->bev);
        if (s->rst) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        } else if ((bufferevent_get_enabled(s->bev) & EV_WRITE) == 0 || pending > 0) {
            bufferevent_disable(s->bev, EV_READ);
            ::shutdown(fd, SHUT_RD);
            if (s->params.socket_manager != nullptr) {
                if (socket_manager_flush_and_close(s->params.socket_manager, s->bev)) {
                    sock_trace(s, "Defer destroying bufferevent until write buffer is flushed");
                } else {
                    sock_dbg(s, "Socket manager failed to complete data sending");
                }
                s->bev = nullptr;
                s->filter = nullptr;
            }
        }
    }
    s->deferred_read.reset();
    if (s->bev != nullptr) {
        if (!s->rst) {
            // Not before an abortive close: the FIN would reach the peer ahead of the
            // reset and make a cut-off stream look complete.
            ::shutdown(bufferevent_getfd(s->bev), SHUT_RDWR);
        }
        bufferevent_free(s->bev);
    }
    if (s->ssl != nullptr) {
        SSL_free(s->ssl);
    }
    delete s;
}

void tcp_socket_set_read_enabled(TcpSocket* s, bool enabled) {
    set_read_enabled(s, enabled);
}

void tcp_socket_set_read_pass_limit(TcpSocket* s, size_t bytes) {
    s->read_pass_limit = bytes;
}

bool tcp_socket_is_read_enabled(const TcpSocket* s) {
    return s->bev != nullptr && s->read_wanted;
}

VpnError tcp_socket_write(TcpSocket* s, const uint8_t* data, size_t length) {
    if (s->bev == nullptr) {
        return {-1, "Wrong socket state"};
    }
    // A TLS session carries many streams' frames: they are encrypted together at the end
    // of the loop pass (or as a block fills) and sent in this pass when the session was
    // idle. An accepted plain socket writes them itself at the end of the pass; another
    // plain socket keeps collecting a relay's writes until the next poll, and its owner asks
    // for an early send with tcp_socket_flush.
    if (s->filter != nullptr) {
        if (!stage(s, data, length)) {
            return make_vpn_error_from_errno(ENOMEM);
        }
    } else if (!add_output(s, data, length)) {
        return make_vpn_error_from_errno(errno);
    }
    if (s->queued.empty()) {
        rearm_timer(s);  // else when the pass writes the queue
    }
    return {};
}

void tcp_socket_flush(TcpSocket* s) {
    if (s->bev != nullptr && pending_output(s) != 0) {
        hand_over_staged(s);
        write_in_this_pass(s);
    }
}

size_t tcp_socket_available_to_write(const TcpSocket* s) {
    size_t pending =
        s->bev != nullptr ? evbuffer_get_length(bufferevent_get_output(s->bev)) + s->staged_size + s->queued_size : 0;
    size_t limit = s->params.max_pending_output;
    return pending < limit ? limit - pending : 0;
}

TcpSocketPeekResult tcp_socket_peek(TcpSocket* s) {
    if (!s->decrypted.empty()) {
        return {s->decrypted.front().data.data(), s->decrypted.front().size, TCP_SOCKET_PEEK_DATA};
    }
    if (s->bev != nullptr) {
        evbuffer* input = bufferevent_get_input(s->bev);
        size_t run = evbuffer_get_contiguous_space(input);
        if (run > 0) {
            return {evbuffer_pullup(input, ev_ssize_t(run)), run, TCP_SOCKET_PEEK_DATA};
        }
    }
    return {nullptr, 0, s->eof ? TCP_SOCKET_PEEK_EOF : TCP_SOCKET_PEEK_NO_DATA};
}

bool tcp_socket_input_ended(const TcpSocket* s) {
    return s->eof;
}

bool tcp_socket_drain(TcpSocket* s, size_t n) {
    while (n > 0 && !s->decrypted.empty()) {
        DecryptedChunk& chunk = s->decrypted.front();
        if (n >= chunk.size) {
            n -= chunk.size;
            s->decrypted.pop_front();
        } else {
            std::memmove(chunk.data.data(), chunk.data.data() + n, chunk.size - n);
            chunk.size -= n;
            n = 0;
        }
    }
    if (n == 0) {
        return true;
    }
    if (s->bev == nullptr) {
        return false;
    }
    evbuffer_drain(bufferevent_get_input(s->bev), n);
    return true;
}

void tcp_socket_set_rst(TcpSocket* s, bool rst) {
    s->rst = rst;
}

void tcp_socket_set_timeout(TcpSocket* s, std::chrono::milliseconds timeout) {
    if (timeout.count() != 0) {
        sock_dbg(s, "Timeout set to {} ms", timeout.count());
    } else {
        sock_dbg(s, "Timeout disabled");
    }
    s->params.timeout = timeout;
    rearm_timer(s);
}

namespace {
// The kernel's connection information, and how many of its bytes were filled in.
std::pair<tcp_info, socklen_t> query_tcp_info(int fd, int& result) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    result = fd < 0 ? -1 : ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return {info, result == 0 ? len : 0};
}

template <typename Field>
bool covers(socklen_t len, const Field& field, const tcp_info& info) {
    auto end =
        size_t(reinterpret_cast<const uint8_t*>(&field) - reinterpret_cast<const uint8_t*>(&info)) + sizeof(Field);
    return size_t(len) >= end;
}
}  // namespace

TcpFlowCtrlInfo tcp_socket_flow_control_info(const TcpSocket* s) {
    TcpFlowCtrlInfo out{tcp_socket_available_to_write(s), DEFAULT_SEND_WINDOW};
    int64_t now_us = 0;
    if (s->params.ev_loop != nullptr) {
        now_us = utils::coarse_clock_us(CLOCK_MONOTONIC_COARSE);
        if (s->send_window_known && now_us - s->send_window_at_us >= 0 &&
            now_us - s->send_window_at_us < SEND_WINDOW_QUERY_INTERVAL_US) {
            out.send_window_size = s->send_window;
            return out;
        }
    }
    int result = 0;
    auto [info, len] = query_tcp_info(tcp_socket_get_fd(s), result);
    if (result == 0 && covers(len, info.tcpi_snd_wnd, info)) {
        out.send_window_size = info.tcpi_snd_wnd;
    } else {
        int e = result != 0 ? errno : 0;
        sock_dbg(s, "Failed to get window size from system: {} ({})", std::strerror(e), e);
    }
    s->send_window = out.send_window_size;
    s->send_window_at_us = now_us;
    s->send_window_known = s->params.ev_loop != nullptr;
    return out;
}

TcpSocketStats tcp_socket_get_stats(const TcpSocket* s) {
    int result = 0;
    auto [info, len] = query_tcp_info(tcp_socket_get_fd(s), result);
    if (result < 0) {
        int e = errno;
        sock_dbg(s, "Failed to get TCP socket info from system: {} ({})", std::strerror(e), e);
        return {};
    }
    if (!covers(len, info.tcpi_bytes_retrans, info) || !covers(len, info.tcpi_rtt, info)) {
        return {};
    }
    // tcpi_rtt is already in microseconds.
    TcpSocketStats stats{info.tcpi_rtt, info.tcpi_bytes_sent != 0
                                            ? double(info.tcpi_bytes_retrans) / double(info.tcpi_bytes_sent)
                                            : 0.0};
    sock_dbg(s, "RTT={}us, bytes sent={}, retransmitted={}, loss ratio={}", stats.rtt_us, info.tcpi_bytes_sent,
             info.tcpi_bytes_retrans, stats.loss_ratio);
    return stats;
}

SSL* tcp_socket_get_ssl(const TcpSocket* s) {
    if (s->ssl != nullptr) {
        return s->ssl;
    }
    return s->filter != nullptr ? tls_filter_get_ssl(s->filter) : nullptr;
}

std::string_view tcp_socket_get_selected_alpn(const TcpSocket* s) {
    return s->alpn != nullptr ? std::string_view{reinterpret_cast<const char*>(s->alpn), s->alpn_len}
                              : std::string_view{};
}

int tcp_socket_get_tls_group(const TcpSocket* s) {
    return s->group;
}

int tcp_socket_get_fd(const TcpSocket* s) {
    return s->bev != nullptr ? bufferevent_getfd(s->bev) : -1;
}

int tcp_socket_get_id(const TcpSocket* s) {
    return s->id;
}

VpnError tcp_socket_shutdown_write(TcpSocket* s) {
    if (s->bev == nullptr || s->ssl != nullptr || s->filter != nullptr) {
        return {-1, "Wrong socket state"};
    }
    if (evbuffer_get_length(bufferevent_get_output(s->bev)) == 0 && s->queued.empty()) {
        if (::shutdown(bufferevent_getfd(s->bev), SHUT_WR) != 0) {
            return make_vpn_error_from_errno(errno);
        }
        return {};
    }
    s->shutdown_write_pending = true;  // done by the output callback once the rest has left
    return {};
}

int make_socket_dual_stack(int fd) {
    int zero = 0;
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
}

}  // namespace hc
