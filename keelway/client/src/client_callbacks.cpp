/*
 * Builds the callbacks that connect engine events to the running program: binding sockets to the
 * way out, checking certificates, ending the run on a disconnect, and logging connections. The
 * returned functions capture nothing; what changes over time, such as the outbound interface, is
 * asked of the network manager at each call. A refusal is reported by setting the event's result
 * to -1.
 */
#include <string>

#include "keelway/client/client_run.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/net/network_manager.h"

namespace hc {

namespace {

const Logger g_log{"KEELWAY_CLIENT_APP"};

std::string_view action_name(VpnFinalConnectionAction action) {
    if (action < VPN_FCA_BYPASS || action > VPN_FCA_REJECT) {
        return {};
    }
    return enum_name(action);
}

}  // namespace

// The listener kind is looked at once, when the callback is built. Without a TUN listener this
// client routes no traffic into a device, so sockets need no binding.
std::function<void(SocketProtectEvent*)> get_protect_socket_callback(const KeelwayConfig& config) {
    if (!std::holds_alternative<TunListenerSettings>(config.listener)) {
        return [](SocketProtectEvent*) {};
    }
    return [](SocketProtectEvent* event) {
        // Asked anew for each socket, because the network monitor changes the index when the route
        // changes. Zero means that no interface is known.
        uint32_t index = vpn_network_manager_get_outbound_interface();
        if (index != 0) {
            // Without a peer the family is AF_UNSPEC, and the socket is neither bound nor refused.
            int family = event->peer != nullptr ? event->peer->sa_family : AF_UNSPEC;
            if (family == AF_INET || family == AF_INET6) {
                if (utils::bind_socket_to_if(event->fd, family, index) != nullptr) {
                    event->result = -1;
                }
            }
            return;
        }
        // No known way out while a tunnel device is up: the socket would loop into the tunnel.
        if (vpn_network_manager_has_tunnel_activity()) {
            event->result = -1;
        }
    };
}

std::function<void(VpnVerifyCertificateEvent*)> get_verify_certificate_callback() {
    return [](VpnVerifyCertificateEvent* event) {
        // The null store selects the system's trust anchors. The call returns null on success and
        // the reason otherwise.
        if (const char* error = tls_verify_cert_chain(event->cert, event->chain, nullptr)) {
            errlog(g_log, "Failed to verify certificate: {}", error);
            event->result = -1;
            return;
        }
        tracelog(g_log, "Certificate verified successfully");
        event->result = 0;
    };
}

std::function<void(VpnStateChangedEvent*)> get_state_changed_callback() {
    return [](VpnStateChangedEvent* event) {
        switch (event->state) {
            case VPN_SS_WAITING_RECOVERY: {
                const VpnWaitingRecoveryInfo& info = event->waiting_recovery_info;
                infolog(g_log, "Waiting recovery: to next={}ms error={} {}", info.time_to_next_ms, info.error.code,
                        info.error.text != nullptr ? info.error.text : "");
                break;
            }
            case VPN_SS_CONNECTED:
                infolog(g_log, "Successfully connected to endpoint");
                break;
            case VPN_SS_DISCONNECTED:
                if (event->error.code != VPN_EC_NOERROR) {
                    errlog(g_log, "Error: {} {}", event->error.code,
                           event->error.text != nullptr ? event->error.text : "");
                }
                // A disconnect ends the run, with or without an error; the flag tells the two
                // apart. Waiting for recovery only logs, since the engine will try again.
                request_stop(event->error.code != VPN_EC_NOERROR);
                break;
            default:
                break;
        }
    };
}

std::function<void(VpnConnectionInfoEvent*)> get_connection_info_callback() {
    return [](VpnConnectionInfoEvent* event) {
        // Tested before the texts are put together, so connections cost no formatting when debug
        // logging is off.
        if (!g_log.is_enabled(LOG_LEVEL_DEBUG)) {
            return;
        }
        std::string source = event->src != nullptr ? event->src->host_str(true) : std::string{};
        // With a domain and an address this becomes "domain(address)", with only an address
        // "(address)", and with only a domain the bare name.
        std::string destination = event->domain != nullptr ? event->domain : "";
        if (event->dst != nullptr) {
            destination = fmt::format("{}({})", destination, event->dst->host_str(true));
        }
        std::string line = fmt::format("{}, {} -> {}. Action: {}", event->protocol == IPPROTO_TCP ? "TCP" : "UDP",
                                       source, destination, action_name(event->action));
        dbglog(g_log, "{}", line);
    };
}

}  // namespace hc
