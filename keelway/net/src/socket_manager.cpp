/*
 * Lets connections with unsent output finish writing before they are closed, and runs a set of
 * timers on one libevent event. A bufferevent given to socket_manager_flush_and_close belongs to
 * the manager, which frees it when its output has left, on an event such as an error or write
 * timeout, or when its deadline passes. flush_check looks for passed deadlines; it is itself a
 * subscriber of the timer set and stays subscribed while something is being flushed. There is no
 * locking, so calls and event loop callbacks must share one thread.
 */
#include "keelway/net/socket_manager.h"

#include <sys/socket.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "keelway/common/vpn_event_loop.h"

namespace hc {

namespace {

constexpr uint32_t FLUSH_TIMEOUT_MS = 30000;

struct TimerEntry {
    SocketManagerTimerCallback callback;
    void* arg;
};

// One persistent event serves all subscribers: each tick calls every callback, whatever timeout it
// asked for, and leaves it to compare the time it is given with its own deadline. min_timeout_ms
// is the smallest timeout seen and decides the period; it does not grow again when the timer that
// asked for it leaves.
struct TimerSet {
    event* ev = nullptr;
    uint32_t min_timeout_ms = 0;
    int next_id = 0;
    std::map<int, TimerEntry> timers;
    int64_t period_us = 0;
};

struct BufferEventDeleter {
    void operator()(bufferevent* bev) const { bufferevent_free(bev); }
};
using BufferEventPtr = std::unique_ptr<bufferevent, BufferEventDeleter>;

timeval cached_time(event_base* base) {
    timeval now{};
    event_base_gettimeofday_cached(base, &now);
    return now;
}

}  // namespace

struct SocketManager;

namespace {
// Watches the ciphertext below a TLS filter that is being flushed.
struct FlushedLater {
    SocketManager* manager;
    int fd;
    evbuffer* buffer;
    evbuffer_cb_entry* entry;
    ~FlushedLater() { evbuffer_remove_cb_entry(buffer, entry); }
};
}  // namespace

struct SocketManager {
    std::unordered_map<int, BufferEventPtr> flush_entries;
    std::unordered_map<int, std::unique_ptr<FlushedLater>> flush_watchers;
    // Seconds, microseconds and fd, so the first element is the earliest deadline.
    std::multiset<std::tuple<int64_t, int64_t, int>> flush_deadlines;
    std::optional<int> flush_timer;
    std::unique_ptr<TimerSet> timer_set;
};

namespace {

void destroy_timer_set(SocketManager* manager) {
    if (manager->timer_set != nullptr) {
        event_free(manager->timer_set->ev);
        manager->timer_set.reset();
    }
}

void timer_tick(evutil_socket_t, short, void* arg) {
    auto* manager = static_cast<SocketManager*>(arg);
    TimerSet* set = manager->timer_set.get();
    timeval now = cached_time(event_get_base(set->ev));
    // The ids are copied first because callbacks may add or remove timers, which would upset
    // iteration over the map. A timer added during this tick waits for the next one.
    std::vector<int> ids;
    ids.reserve(set->timers.size());
    for (const auto& [id, entry] : set->timers) {
        ids.push_back(id);
    }
    for (int id : ids) {
        // An earlier callback of this tick may have removed the timer, or the whole set.
        if (manager->timer_set == nullptr) {
            return;
        }
        auto found = manager->timer_set->timers.find(id);
        if (found == manager->timer_set->timers.end()) {
            continue;
        }
        // Copied because the callback may unsubscribe itself, which erases the map node that found
        // points to.
        TimerEntry entry = found->second;
        entry.callback(entry.arg, now.tv_sec, now.tv_usec, id);
    }
}

// Watchers go before entries, as their destructor touches a buffer below the bufferevent that the
// entry frees. The id is taken out of flush_timer before unsubscribing, which frees the whole
// timer set if no other timer is left.
void clear_flush_state(SocketManager* manager) {
    manager->flush_watchers.clear();
    manager->flush_entries.clear();
    manager->flush_deadlines.clear();
    if (manager->flush_timer.has_value()) {
        int id = *manager->flush_timer;
        manager->flush_timer.reset();
        socket_manager_timer_unsubscribe(manager, id);
    }
}

void remove_entry(SocketManager* manager, int fd) {
    manager->flush_watchers.erase(fd);
    manager->flush_entries.erase(fd);
    if (manager->flush_entries.empty()) {
        clear_flush_state(manager);
    }
}

// Output still waiting, below a filter too (a TLS filter's ciphertext).
size_t pending_output(bufferevent* bev) {
    size_t n = evbuffer_get_length(bufferevent_get_output(bev));
    if (bufferevent* under = bufferevent_get_underlying(bev); under != nullptr) {
        n += evbuffer_get_length(bufferevent_get_output(under));
    }
    return n;
}

// Half-closes the socket once nothing is left at either level, so the peer sees the end of the
// stream after the last byte, and then frees the bufferevent. With 0 bytes in a filter's output
// but 300 in the one below, it returns and waits for the next call.
void flushed_callback(bufferevent* bev, void* arg) {
    auto* manager = static_cast<SocketManager*>(arg);
    if (pending_output(bev) != 0) {
        return;
    }
    int fd = bufferevent_getfd(bev);
    ::shutdown(fd, SHUT_WR);
    remove_entry(manager, fd);
}

// A filter's write callback fires once its own output moved below; the end of the
// ciphertext is seen on the underlying output.
void underlying_output_callback(evbuffer* buf, const evbuffer_cb_info* info, void* arg) {
    auto* watcher = static_cast<FlushedLater*>(arg);
    if (info->n_deleted == 0 || evbuffer_get_length(buf) != 0) {
        return;
    }
    auto found = watcher->manager->flush_entries.find(watcher->fd);
    if (found != watcher->manager->flush_entries.end()) {
        // May destroy the watcher through remove_entry, so nothing after this call may use it.
        flushed_callback(found->second.get(), watcher->manager);
    }
}

void flush_event_callback(bufferevent* bev, short, void* arg) {
    remove_entry(static_cast<SocketManager*>(arg), bufferevent_getfd(bev));
}

// Drops connections whose deadline has come, even if the peer is still taking data slowly. The
// limit has the largest int in the fd place, so a deadline equal to now counts as passed for any
// fd: one stored as (130, 5, fd) goes at (130, 5) but not at (130, 4).
void flush_check(void* arg, int64_t, int64_t, int) {
    auto* manager = static_cast<SocketManager*>(arg);
    if (manager->flush_entries.empty()) {
        return;
    }
    timeval now = cached_time(bufferevent_get_base(manager->flush_entries.begin()->second.get()));
    auto limit = std::make_tuple(int64_t(now.tv_sec), int64_t(now.tv_usec), std::numeric_limits<int>::max());
    for (auto it = manager->flush_deadlines.begin(); it != manager->flush_deadlines.end() && *it <= limit;) {
        manager->flush_watchers.erase(std::get<2>(*it));
        manager->flush_entries.erase(std::get<2>(*it));
        it = manager->flush_deadlines.erase(it);
    }
    if (manager->flush_entries.empty()) {
        clear_flush_state(manager);
    }
}

}  // namespace

SocketManager* socket_manager_create() {
    return new SocketManager;
}

void socket_manager_destroy(SocketManager* manager) {
    if (manager == nullptr) {
        return;
    }
    manager->flush_watchers.clear();
    manager->flush_entries.clear();
    manager->flush_deadlines.clear();
    manager->flush_timer.reset();
    destroy_timer_set(manager);
    delete manager;
}

void socket_manager_clear(SocketManager* manager) {
    clear_flush_state(manager);
    destroy_timer_set(manager);
}

namespace {
int subscribe_on_base(SocketManager* manager, event_base* base, uint32_t ms, SocketManagerTimerCallback callback,
                      void* arg) {
    // The first subscriber's event base is used for as long as the set lives; the bases of later
    // subscribers are not looked at.
    if (manager->timer_set == nullptr) {
        auto set = std::make_unique<TimerSet>();
        set->ev = event_new(base, -1, EV_PERSIST, timer_tick, manager);
        if (set->ev == nullptr) {
            return -1;
        }
        manager->timer_set = std::move(set);
    }
    TimerSet* set = manager->timer_set.get();
    // Example: 30000 ms gives 7500000 us, a timeval of 7 s and 500000 us; 1 ms would give 250 us
    // and is raised to 1000. A later timer with a larger timeout keeps the shorter period.
    if (set->min_timeout_ms == 0 || set->min_timeout_ms > ms) {
        // A quarter of the smallest timeout, but never a zero period: that would spin the loop.
        int64_t period_us = std::max<int64_t>(int64_t(ms) * 1000 / 4, 1000);
        timeval tv{time_t(period_us / 1'000'000), suseconds_t(period_us % 1'000'000)};
        if (event_del(set->ev) != 0 || event_add(set->ev, &tv) != 0) {
            if (set->timers.empty()) {
                destroy_timer_set(manager);
            }
            return -1;
        }
        set->min_timeout_ms = ms;
        set->period_us = period_us;
    }
    int id = set->next_id++;
    set->timers.emplace(id, TimerEntry{callback, arg});
    return id;
}
}  // namespace

int socket_manager_timer_subscribe(SocketManager* manager, VpnEventLoop* loop, uint32_t ms,
                                   SocketManagerTimerCallback callback, void* arg) {
    return subscribe_on_base(manager, vpn_event_loop_get_base(loop), ms, callback, arg);
}

void socket_manager_timer_unsubscribe(SocketManager* manager, int id) {
    if (manager->timer_set == nullptr) {
        return;
    }
    manager->timer_set->timers.erase(id);
    if (manager->timer_set->timers.empty()) {
        destroy_timer_set(manager);
    }
}

int64_t socket_manager_tick_period_us(const SocketManager* manager) {
    return manager->timer_set != nullptr ? manager->timer_set->period_us : -1;
}

// Takes ownership of bev in every case, also when it returns false or the fd is already being
// flushed, so the caller must not touch it afterwards. The write timeout ends a stalled
// connection, while the deadline bounds one that still makes progress. With ticks 7.5 s apart,
// that one closes roughly 30 to 37.5 s after the call.
bool socket_manager_flush_and_close(SocketManager* manager, bufferevent* bev) {
    BufferEventPtr entry(bev);
    event_base* base = bufferevent_get_base(bev);
    if (!manager->flush_timer.has_value()) {
        int id = subscribe_on_base(manager, base, FLUSH_TIMEOUT_MS, flush_check, manager);
        if (id < 0) {
            return false;  // entry frees the bufferevent: the connection is closed
        }
        manager->flush_timer = id;
    }
    timeval write_timeout{FLUSH_TIMEOUT_MS / 1000, 0};
    bufferevent_set_timeouts(bev, nullptr, &write_timeout);
    bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
    bufferevent_setcb(bev, nullptr, flushed_callback, flush_event_callback, manager);
    bufferevent_enable(bev, EV_WRITE);
    int fd = bufferevent_getfd(bev);
    if (manager->flush_entries.count(fd) != 0) {
        return true;  // entry frees the newcomer
    }
    if (bufferevent* under = bufferevent_get_underlying(bev); under != nullptr) {
        auto watcher = std::make_unique<FlushedLater>();
        watcher->manager = manager;
        watcher->fd = fd;
        watcher->buffer = bufferevent_get_output(under);
        watcher->entry = evbuffer_add_cb(watcher->buffer, underlying_output_callback, watcher.get());
        manager->flush_watchers.emplace(fd, std::move(watcher));
    }
    manager->flush_entries.emplace(fd, std::move(entry));
    timeval now = cached_time(base);
    manager->flush_deadlines.emplace(int64_t(now.tv_sec) + FLUSH_TIMEOUT_MS / 1000, int64_t(now.tv_usec), fd);
    return true;
}

// Frees the bufferevent at once, with whatever output is still unsent; false means the fd was not
// being flushed.
bool socket_manager_remove_socket(SocketManager* manager, int fd) {
    auto found = manager->flush_entries.find(fd);
    if (found == manager->flush_entries.end()) {
        return false;
    }
    remove_entry(manager, fd);
    return true;
}

}  // namespace hc
