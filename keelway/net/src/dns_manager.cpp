/*
 * Holds the current system DNS servers and tells subscribers, each on its own event loop, when a
 * new set arrives. Setting servers filters nothing out of the set but may add fallbacks to it,
 * stores it, and queues one notification per subscriber. The callback gets no servers, so a
 * subscriber fetches them with dns_manager_get_system_servers. One mutex guards the set and the
 * subscriber table, and callbacks run after it is released.
 */
#include "keelway/net/dns_manager.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "keelway/common/logger.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/dns_constants.h"

namespace hc {

namespace {

// While task holds an id, a notification is queued and has not started; that is what limits a
// subscriber to one at a time.
struct Subscription {
    VpnEventLoop* loop;
    DnsManagerCallback callback;
    void* arg;
    event_loop::ScopedTaskId task;
};

const Logger& dns_log() {
    static const Logger log{"DNS_MANAGER"};
    return log;
}

std::vector<SocketAddress> tunnel_resolvers() {
    std::vector<SocketAddress> out;
    for (auto text : TUNNEL_RESOLVERS_IPV4) {
        out.emplace_back(text, uint16_t(0));
    }
    for (auto text : TUNNEL_RESOLVERS_IPV6) {
        out.emplace_back(text, uint16_t(0));
    }
    return out;
}

}  // namespace

struct DnsManager {
    std::mutex mutex;
    SystemDnsServers servers;
    int next_id = 0;
    std::unordered_map<int, Subscription> subscribers;
};

namespace {

struct NotifyRecord {
    DnsManager* manager;
    int id;
};

void prepare_system_servers(SystemDnsServers& servers) {
    static const std::vector<SocketAddress> TUNNEL = tunnel_resolvers();
    std::set<std::string> usable;
    for (const auto& server : servers.main) {
        usable.insert(server.address);
    }
    usable.insert(servers.fallback.begin(), servers.fallback.end());
    for (auto it = usable.begin(); it != usable.end();) {
        SocketAddress parsed{std::string_view{*it}};
        if (parsed.valid() && parsed.is_loopback()) {
            it = usable.erase(it);
            continue;
        }
        if (parsed.valid()) {
            // The tunnel list is built with port 0, so the port is cleared to match an address
            // whatever port it came with.
            parsed.set_port(0);
            if (std::find(TUNNEL.begin(), TUNNEL.end(), parsed) != TUNNEL.end()) {
                it = usable.erase(it);
                continue;
            }
        }
        ++it;  // a host name or a text with a scheme counts as a usable resolver
    }
    if (usable.empty()) {
        // Also when nothing was passed: a system without resolvers needs the fallbacks most.
        dbglog(dns_log(),
               "Passed servers contain no servers other than ones of tunnel interface, loopback and Halcove's, adding "
               "extra fallbacks");
        for (auto text : EXTRA_FALLBACK_RESOLVERS) {
            servers.fallback.emplace_back(text);
        }
    }
}

// Looks the subscriber up by id instead of keeping a pointer to it, since it may have been removed
// after the task was queued.
void notify_task(void* arg, TaskId) {
    auto* record = static_cast<NotifyRecord*>(arg);
    DnsManagerCallback callback = nullptr;
    void* callback_arg = nullptr;
    {
        std::scoped_lock lock(record->manager->mutex);
        auto found = record->manager->subscribers.find(record->id);
        if (found == record->manager->subscribers.end()) {
            return;
        }
        found->second.task.release();  // this task is running: nothing left to cancel
        callback = found->second.callback;
        callback_arg = found->second.arg;
    }
    // Called without the mutex, so the callback can read the servers or unsubscribe without
    // deadlocking.
    callback(callback_arg);
}

}  // namespace

DnsManager* dns_manager_create() {
    return new DnsManager;
}

void dns_manager_destroy(DnsManager* manager) {
    if (manager == nullptr) {
        return;
    }
    // The table is emptied under the lock but the tasks are cancelled outside it, while the
    // manager still exists: a notification that has already started may be waiting for this mutex,
    // and then finds no subscriber.
    std::unordered_map<int, Subscription> subscribers;
    {
        std::scoped_lock lock(manager->mutex);
        subscribers.swap(manager->subscribers);
    }
    subscribers.clear();  // cancels the notifications still queued
    delete manager;
}

bool dns_manager_set_system_servers(DnsManager* manager, SystemDnsServers servers) {
    std::scoped_lock lock(manager->mutex);
    dbglog(dns_log(), "{}", servers);
    prepare_system_servers(servers);
    manager->servers = std::move(servers);
    for (auto& [id, subscription] : manager->subscribers) {
        if (subscription.task.has_value()) {
            continue;  // the queued notification reads the newest set anyway
        }
        // Submitted with the mutex held: if the loop starts the task at once, it waits in
        // notify_task until the id is stored here, so its release() cannot come before this
        // assignment. The record is freed by the third member, not by notify_task.
        subscription.task =
            event_loop::submit(subscription.loop, VpnEventLoopTask{
                                                      new NotifyRecord{manager, id},
                                                      notify_task,
                                                      [](void* arg) { delete static_cast<NotifyRecord*>(arg); },
                                                  });
    }
    return true;
}

SystemDnsServers dns_manager_get_system_servers(DnsManager* manager) {
    std::scoped_lock lock(manager->mutex);
    return manager->servers;
}

// Servers set earlier trigger no callback; a new subscriber reads them itself.
int dns_manager_subscribe(DnsManager* manager, VpnEventLoop* loop, DnsManagerCallback callback, void* arg) {
    std::scoped_lock lock(manager->mutex);
    int id = manager->next_id++;
    manager->subscribers.emplace(id, Subscription{loop, callback, arg, {}});
    return id;
}

void dns_manager_unsubscribe(DnsManager* manager, int id) {
    // Moved out so that cancelling happens after the mutex is released, as in dns_manager_destroy.
    event_loop::ScopedTaskId task;
    {
        std::scoped_lock lock(manager->mutex);
        auto found = manager->subscribers.find(id);
        if (found == manager->subscribers.end()) {
            return;
        }
        task = std::move(found->second.task);
        manager->subscribers.erase(found);
    }
    task.reset();
}

}  // namespace hc
