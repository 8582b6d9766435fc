// The process-wide network state shared by every VPN instance and the application
// (outbound interface, tunnel activity, names the application resolves itself, the
// system DNS manager) and the per-instance handle pairing it with a socket manager.
#pragma once

#include <chrono>
#include <cstdint>

#include "keelway/common/net_utils.h"

namespace hc {

struct DnsManager;
struct SocketManager;

struct VpnNetworkManager {
    DnsManager* dns;  // process-wide, not owned
    SocketManager* socket;
};

VpnNetworkManager* vpn_network_manager_create();
void vpn_network_manager_destroy(VpnNetworkManager* manager);

void vpn_network_manager_set_outbound_interface(uint32_t index);
uint32_t vpn_network_manager_get_outbound_interface();

uint64_t vpn_network_manager_acquire_tunnel_activity();
void vpn_network_manager_release_tunnel_activity(uint64_t token);
bool vpn_network_manager_has_tunnel_activity();

bool vpn_network_manager_update_system_dns(SystemDnsServers servers);

// A negative timeout means the default of 600 s.
void vpn_network_manager_notify_app_request_domain(const char* domain, int timeout_ms);
bool vpn_network_manager_check_app_request_domain(const char* domain);

// The process-wide DNS manager (the same one every handle holds).
DnsManager* vpn_network_manager_dns_manager();

namespace detail {
// The clock of the application-requested names; tests move it by hand.
struct AppRequestClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;
    static constexpr bool is_steady = true;
    static time_point now();
    // Added to the steady clock's time (tests only).
    static void advance(duration by);
};
}  // namespace detail

}  // namespace hc
