/*
 * Holds the process-wide network state behind free functions: one DNS manager, the outbound
 * interface index, the live tunnel activity tokens and a timed cache of domain names. All of it
 * sits in a single NetworkState built on first use. The index and the token count are atomics read
 * without a lock, while the token set and the name cache each have their own mutex. Manager
 * objects share the one DNS manager but each gets its own socket manager.
 */
#include "keelway/net/network_manager.h"

#include <net/if.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

#include "keelway/common/logger.h"
#include "keelway/common/lru_cache.h"
#include "keelway/net/dns_manager.h"
#include "keelway/net/socket_manager.h"

namespace hc {

namespace {

constexpr size_t APP_REQUESTED_CAPACITY = 100;
constexpr std::chrono::nanoseconds APP_REQUESTED_DEFAULT_LIFETIME = std::chrono::seconds(600);

// Added to the steady clock on each reading, so advancing it ages the cached names without
// waiting.
std::atomic<int64_t> g_clock_offset_ns{0};

struct NetworkState {
    Logger log{"NETWORK_MANAGER"};
    DnsManager* dns = dns_manager_create();
    std::atomic<uint32_t> outbound_interface{0};

    std::mutex tokens_mutex;
    std::unordered_set<uint64_t> tokens;
    uint64_t next_token = 1;
    // Mirrors tokens.size(). It is written under tokens_mutex, so the activity check can read it
    // without taking the lock.
    std::atomic<size_t> token_count{0};

    std::mutex names_mutex;
    LruTimeoutCache<std::string, bool, detail::AppRequestClock> names{APP_REQUESTED_CAPACITY,
                                                                      APP_REQUESTED_DEFAULT_LIFETIME};

    ~NetworkState() { dns_manager_destroy(dns); }
};

NetworkState& state() {
    static NetworkState s;
    return s;
}

}  // namespace

detail::AppRequestClock::time_point detail::AppRequestClock::now() {
    return time_point{std::chrono::steady_clock::now().time_since_epoch() +
                      std::chrono::nanoseconds(g_clock_offset_ns.load())};
}

void detail::AppRequestClock::advance(duration by) {
    g_clock_offset_ns.fetch_add(by.count());
}

VpnNetworkManager* vpn_network_manager_create() {
    return new VpnNetworkManager{state().dns, socket_manager_create()};
}

// Leaves the DNS manager alone, because it belongs to the shared state and other managers may
// still use it.
void vpn_network_manager_destroy(VpnNetworkManager* manager) {
    if (manager == nullptr) {
        return;
    }
    socket_manager_destroy(manager->socket);
    delete manager;
}

DnsManager* vpn_network_manager_dns_manager() {
    return state().dns;
}

void vpn_network_manager_set_outbound_interface(uint32_t index) {
    char name[IF_NAMESIZE] = {};
    dbglog(state().log, "Interface name {} with index {}", if_indextoname(index, name) != nullptr ? name : "(unknown)",
           index);
    state().outbound_interface.store(index);
}

uint32_t vpn_network_manager_get_outbound_interface() {
    return state().outbound_interface.load();
}

uint64_t vpn_network_manager_acquire_tunnel_activity() {
    NetworkState& s = state();
    std::scoped_lock lock(s.tokens_mutex);
    // Zero means "no token" and is refused on release, so it is skipped when the counter wraps.
    auto advance = [&s] {
        uint64_t token = s.next_token != 0 ? s.next_token : 1;
        s.next_token = token + 1;
        return token;
    };
    uint64_t token = advance();
    // After a wrap the counter can meet tokens that are still held; those are passed over.
    while (s.tokens.count(token) != 0) {
        token = advance();
    }
    s.tokens.insert(token);
    s.token_count.store(s.tokens.size());
    dbglog(s.log, "Tunnel activity acquired, active owners: {}", s.tokens.size());
    return token;
}

void vpn_network_manager_release_tunnel_activity(uint64_t token) {
    NetworkState& s = state();
    std::scoped_lock lock(s.tokens_mutex);
    if (token == 0 || s.tokens.erase(token) == 0) {
        warnlog(s.log, "Ignoring invalid or already released tunnel activity token");
        return;
    }
    s.token_count.store(s.tokens.size());
    dbglog(s.log, "Tunnel activity released, active owners: {}", s.tokens.size());
}

bool vpn_network_manager_has_tunnel_activity() {
    return state().token_count.load() != 0;
}

bool vpn_network_manager_update_system_dns(SystemDnsServers servers) {
    return dns_manager_set_system_servers(state().dns, std::move(servers));
}

// A negative timeout selects the default of 600 seconds; others are taken as milliseconds.
void vpn_network_manager_notify_app_request_domain(const char* domain, int timeout_ms) {
    NetworkState& s = state();
    std::chrono::nanoseconds lifetime =
        timeout_ms < 0 ? APP_REQUESTED_DEFAULT_LIFETIME : std::chrono::milliseconds(timeout_ms);
    std::scoped_lock lock(s.names_mutex);
    s.names.put(domain, false, lifetime, false);
}

bool vpn_network_manager_check_app_request_domain(const char* domain) {
    NetworkState& s = state();
    std::scoped_lock lock(s.names_mutex);
    // Presence is the whole answer: the stored value is always false and must not be read as the
    // result.
    return s.names.get(domain) != nullptr;
}

}  // namespace hc
