// One VPN instance's socket manager: the sockets' timers on one persistent libevent
// timer, and TCP connections destroyed with output pending, kept until it left.
#pragma once

#include <cstdint>

struct bufferevent;

namespace hc {

struct VpnEventLoop;
struct SocketManager;

// Called on every tick with the tick's time (the loop's cached clock) and the id.
using SocketManagerTimerCallback = void (*)(void* arg, int64_t sec, int64_t usec, int id);

SocketManager* socket_manager_create();
void socket_manager_destroy(SocketManager* manager);
// Closes every connection still being flushed and removes every timer.
void socket_manager_clear(SocketManager* manager);
// A periodic callback whose tick period is a quarter of the smallest timeout
// subscribed while the manager's timer set lives; negative on failure.
int socket_manager_timer_subscribe(SocketManager* manager, VpnEventLoop* loop, uint32_t ms,
                                   SocketManagerTimerCallback callback, void* arg);
void socket_manager_timer_unsubscribe(SocketManager* manager, int id);
// Takes the bufferevent over and closes it once its output has left (30 s at most);
// false when it could not (the connection is then closed already).
bool socket_manager_flush_and_close(SocketManager* manager, bufferevent* bev);
bool socket_manager_remove_socket(SocketManager* manager, int fd);

// The current tick period of the manager's timer in microseconds; -1 without a timer set.
int64_t socket_manager_tick_period_us(const SocketManager* manager);

}  // namespace hc
