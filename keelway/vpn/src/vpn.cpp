#include "keelway/vpn/vpn.h"

#include <memory>
#include <variant>

#include "keelway/vpn/domain_filter.h"

namespace hc {

class Vpn {};

Vpn* vpn_open(const VpnSettings*) {
    return nullptr;
}
void vpn_close(Vpn* vpn) {
    delete vpn;
}
VpnError vpn_connect(Vpn*, const VpnConnectParameters*) {
    return {VPN_EC_ERROR, "VPN client worker is not running"};
}
VpnError vpn_listen(Vpn*, ClientListener* listener, const VpnListenConfig*) {
    delete listener;
    return {VPN_EC_ERROR, "VPN client worker is not running"};
}
void vpn_stop(Vpn*) {}
void vpn_force_reconnect(Vpn*) {}
void vpn_force_disconnect(Vpn*, int) {}
void vpn_complete_connect_request(Vpn*, const VpnConnectRequestResult*) {}
void vpn_update_exclusions(Vpn*, VpnMode, const char*, uint32_t) {}
void vpn_reset_connections(Vpn*, int) {}
void vpn_notify_network_change(Vpn*, VpnNetworkState) {}
void vpn_request_endpoint_connection_stats(Vpn*) {}
void vpn_notify_sleep(Vpn*, void (*)(void*), void*) {}
void vpn_notify_wake(Vpn*) {}
bool vpn_process_client_packets(Vpn*, const VpnPacket* packets, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (packets[i].destructor != nullptr) {
            packets[i].destructor(packets[i].destructor_arg, packets[i].data);
        }
    }
    return false;
}
void vpn_abandon_endpoint(Vpn*, const VpnEndpoint*) {}
ClientListener* vpn_create_tun_listener(Vpn*, const VpnTunListenerConfig* config) {
    return config != nullptr ? new TunListener(*config) : nullptr;
}
ClientListener* vpn_create_socks_listener(Vpn*, const VpnSocksListenerConfig* config) {
    return config != nullptr ? new SocksListener(*config) : nullptr;
}
VpnEventLoop* vpn_get_event_loop(Vpn*) {
    return nullptr;
}
SocketAddress vpn_get_socks_listener_address(Vpn*) {
    return {};
}
bool vpn_validate_dns_upstream(const char*) {
    return true;
}
bool vpn_is_invalid_exclusion(const char* entry) {
    return entry == nullptr || std::holds_alternative<ExclusionMalformed>(DomainFilter::parse_entry(entry));
}

}  // namespace hc
