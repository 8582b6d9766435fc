// lwIP's port on the owner's libevent loop: its clock, its timers and its assertion and diagnostic
// sinks. lwIP is process-wide, so there is at most one port context at a time.
#include <event2/event.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <lwip/init.h>
#include <lwip/ip4_frag.h>
#include <lwip/ip6_frag.h>
#include <lwip/nd6.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/sys.h>
#include <lwip/timeouts.h>

#include "tcpip_internal.h"

namespace hc {
namespace {

constexpr int TCP_FAST_INTERVAL_MS = 250;
// lwIP measures retransmission and TIME-WAIT times in runs of tcp_slowtmr, so changing this period
// alone would stretch or shrink those timeouts.
constexpr int TCP_SLOW_INTERVAL_MS = 500;
constexpr int ALREADY_EXISTS = -9;

struct LwipPortCtx {
    Logger log{"TCPIP.LWIP"};
    VpnEventLoop* loop = nullptr;
    event_base* base = nullptr;
    // True while both TCP timers are pending: tcp_timer_needed sets it, tcp_timer_done clears it.
    // The two timers are armed and stopped only as a pair.
    bool tcp_armed = false;
    event* tcp_fast = nullptr;
    event* tcp_slow = nullptr;
    event* ip4_reass = nullptr;
    event* ip6_reass = nullptr;
    event* nd6 = nullptr;
};

// Held by init and deinit across their whole bodies. lwip_init runs under it and calls back into
// the hooks below, so a hook that took this non-recursive mutex would deadlock.
std::mutex g_port_mutex;
LwipPortCtx* g_port = nullptr;
std::atomic<uint64_t> g_tcp_timer_runs{0};

// TIME-WAIT handles count too, since only the slow timer ages them out; listening handles need no
// timer.
bool tcp_has_connections() {
    return tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr;
}

// Runs after lwIP's own timer work, which may just have freed the last connection; the pair then
// stops until tcp_timer_needed arms it again.
void tcp_timer_done() {
    g_tcp_timer_runs.fetch_add(1, std::memory_order_relaxed);
    if (g_port != nullptr && !tcp_has_connections()) {
        event_del(g_port->tcp_fast);
        event_del(g_port->tcp_slow);
        g_port->tcp_armed = false;
    }
}

void tcp_fast_cb(evutil_socket_t, short, void*) {
    tcp_fasttmr();
    tcp_timer_done();
}

void tcp_slow_cb(evutil_socket_t, short, void*) {
    tcp_slowtmr();
    tcp_timer_done();
}

void ip4_reass_cb(evutil_socket_t, short, void*) {
    ip_reass_tmr();
}
void ip6_reass_cb(evutil_socket_t, short, void*) {
    ip6_reass_tmr();
}
void nd6_cb(evutil_socket_t, short, void*) {
    nd6_tmr();
}

timeval ms_interval(int ms) {
    // The remainder becomes microseconds: 250 gives {0, 250000} and 1000 gives {1, 0}.
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

void free_port(LwipPortCtx* port) {
    // Entries may be null when init failed halfway. event_free also cancels a pending event, so
    // armed timers need no event_del first.
    for (event* ev : {port->tcp_fast, port->tcp_slow, port->ip4_reass, port->ip6_reass, port->nd6}) {
        if (ev != nullptr) {
            event_free(ev);
        }
    }
    delete port;
}

}  // namespace

int libevent_lwip_init(TcpipCtx* ctx) {
    std::scoped_lock lock(g_port_mutex);
    if (g_port != nullptr) {
        return ALREADY_EXISTS;
    }
    auto* port = new (std::nothrow) LwipPortCtx;
    if (port == nullptr) {
        return ERR_MEM;
    }
    port->loop = ctx->params.event_loop;
    port->base = vpn_event_loop_get_base(port->loop);
    // With no descriptor (-1) these are pure timers, and EV_PERSIST re-arms them after each run.
    // The TCP pair is created here but left idle until a connection exists.
    port->tcp_fast = event_new(port->base, -1, EV_TIMEOUT | EV_PERSIST, tcp_fast_cb, nullptr);
    port->tcp_slow = event_new(port->base, -1, EV_TIMEOUT | EV_PERSIST, tcp_slow_cb, nullptr);
    port->ip4_reass = event_new(port->base, -1, EV_TIMEOUT | EV_PERSIST, ip4_reass_cb, nullptr);
    port->ip6_reass = event_new(port->base, -1, EV_TIMEOUT | EV_PERSIST, ip6_reass_cb, nullptr);
    port->nd6 = event_new(port->base, -1, EV_TIMEOUT | EV_PERSIST, nd6_cb, nullptr);
    if (port->tcp_fast == nullptr || port->tcp_slow == nullptr || port->ip4_reass == nullptr ||
        port->ip6_reass == nullptr || port->nd6 == nullptr) {
        free_port(port);
        return ERR_MEM;
    }
    const timeval second = ms_interval(1000);
    event_add(port->ip4_reass, &second);
    event_add(port->ip6_reass, &second);
    event_add(port->nd6, &second);
    // Must precede lwip_init, whose sys_timeouts_init aborts the process while g_port is null.
    g_port = port;
    lwip_init();
    return 0;
}

void libevent_lwip_deinit() {
    std::scoped_lock lock(g_port_mutex);
    if (g_port != nullptr) {
        free_port(g_port);
        g_port = nullptr;
    }
}

uint64_t libevent_lwip_tcp_timer_runs() {
    return g_tcp_timer_runs.load(std::memory_order_relaxed);
}

}  // namespace hc

using hc::g_port;

extern "C" {

u32_t sys_now(void) {
    timeval tv{};
    if (g_port != nullptr) {
        event_base_gettimeofday_cached(g_port->base, &tv);
    } else {
        gettimeofday(&tv, nullptr);
    }
    // Computed in 64 bits, then cut to 32, so the value wraps about every 49.7 days; intervals
    // must be taken by unsigned subtraction. Example: 5 s and 250000 us give 5250.
    return static_cast<u32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

void tcp_timer_needed(void) {
    // Adding a pending event again would restart its interval, so repeated calls while armed must
    // do nothing.
    if (g_port != nullptr && !g_port->tcp_armed && hc::tcp_has_connections()) {
        g_port->tcp_armed = true;
        const timeval fast = hc::ms_interval(hc::TCP_FAST_INTERVAL_MS);
        const timeval slow = hc::ms_interval(hc::TCP_SLOW_INTERVAL_MS);
        event_add(g_port->tcp_fast, &fast);
        event_add(g_port->tcp_slow, &slow);
    }
}

// lwip_init calls this last; lwIP is started only through libevent_lwip_init, which made the port.
void sys_timeouts_init(void) {
    if (g_port == nullptr) {
        tcpip_lwip_assert("Please don't call lwip_init() directly, use libevent_lwip_init()", __LINE__,
                          "tcpip/src/libevent_lwip");
    }
}

void tcpip_lwip_assert(const char* condition, int line, const char* file) {
    std::printf("Assertion \"%s\" failed at line %d in %s\n", condition, line, file);
    // abort need not flush stdio buffers, so without this the message could be lost.
    std::fflush(nullptr);
    std::abort();
}

void libevent_lwip_log_debug(const char* format, ...) {
    if (g_port == nullptr) {
        return;
    }
    char buf[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters plus the terminator.
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
    }
    // The text goes in as an argument, so braces inside it are not read as format fields.
    errlog(g_port->log, "{}", buf);
}

uint32_t tcpip_lwip_rand(void) {
    return arc4random();
}

}  // extern "C"
