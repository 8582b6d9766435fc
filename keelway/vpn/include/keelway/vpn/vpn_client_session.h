// One VPN client session: the state machine that opens the endpoint session through a
// connector, the bypass upstream for excluded traffic, the Tunnel and the client
// listener, and the teardown. The session owns the VpnClient record that the
// listeners, the Tunnel and the upstreams read. Event-loop thread only; never moved
// (the state machine keeps a pointer to it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "keelway/common/enum_names.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/fsm.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/endpoint_connector.h"
#include "keelway/vpn/tunnel.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

namespace vpn_client {

enum State : int32_t {
    S_DISCONNECTED = 0,
    S_CONNECTING = 1,
    S_CONNECTED = 2,
    S_DISCONNECTING = 3,
};
HC_ENUM_NAMES(State, S_DISCONNECTED, S_CONNECTING, S_CONNECTED, S_DISCONNECTING)

enum SessionEvent : int32_t {
    E_RUN_CONNECT = 0,
    E_DISCONNECT = 1,
    E_DEFERRED_DISCONNECT = 2,
    E_RUN_PREPARATION_FAIL = 3,
    E_SESSION_OPENED = 4,
    E_SESSION_CLOSED = 5,
    E_SESSION_ERROR = 6,
    E_HEALTH_CHECK_ERROR = 7,
};
HC_ENUM_NAMES(SessionEvent, E_RUN_CONNECT, E_DISCONNECT, E_DEFERRED_DISCONNECT, E_RUN_PREPARATION_FAIL,
              E_SESSION_OPENED, E_SESSION_CLOSED, E_SESSION_ERROR, E_HEALTH_CHECK_ERROR)

}  // namespace vpn_client

class VpnClientSession {
public:
    // Where update_bypass_ip_availability looks for a route of each family: public
    // addresses on port 443; only a UDP connect is made, no packet is sent.
    struct BypassProbeAddresses {
        SocketAddress ipv4{"8.8.8.8", 443};
        SocketAddress ipv6{"2001:4860:4860::8888", 443};
    };

    explicit VpnClientSession(const VpnClient::Parameters& parameters);
    ~VpnClientSession();
    VpnClientSession(const VpnClientSession&) = delete;
    VpnClientSession& operator=(const VpnClientSession&) = delete;

    void set_parameters(const VpnClient::Parameters& parameters);
    // How the Tunnel gets its DNS handler and exclusions resolver; taken by init. Without
    // a resolver the DNS upstream health check cannot start.
    void set_dns_makers(TunnelDnsMakers makers) { dns_makers_ = makers; }
    VpnError init(const VpnSettings& settings);
    void update_exclusions(VpnMode mode, const char* text, size_t length);
    // The timeout is handed unchanged to the connector.
    VpnError connect(VpnClientUpstreamConfig config, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    void disconnect();
    VpnError listen(std::shared_ptr<ClientListener> listener, VpnClientListenerSettings settings);
    void finalize_disconnect();
    void deinit();
    void process_client_packets(VpnPacket* packets, size_t count);
    void reset_connections(int uid);
    void reset_connection(uint64_t client_id);
    // The application's answer to a connect request.
    void complete_connect_request(const VpnConnectRequestResult& result);
    // The engine's own answer (postponed or bypassed requests).
    void complete_connect_request(uint64_t client_id, VpnConnectAction action);
    void reject_connect_request(uint64_t client_id);
    void do_health_check();
    EndpointConnectionStats endpoint_connection_stats() const;
    void handle_sleep();
    void handle_wake();
    void on_network_change();
    // Probes whether each family has a route outside the tunnel and stores the result
    // as the bypass upstream's IP-family bits.
    void update_bypass_ip_availability();
    void set_bypass_probe_addresses(BypassProbeAddresses addresses) { probe_addresses_ = std::move(addresses); }

    // The private SOCKS listener through which the DNS proxy reaches the tunnel:
    // user "vpn" and a fresh password of 32 lower-case hexadecimal digits.
    VpnError start_dns_proxy_listener();
    // Resolves the DNS64 discovery name through the exclusions resolver; false when it
    // cannot start.
    bool start_dns_resolver_health_check();

    bool is_connected() const { return state() == vpn_client::S_CONNECTED; }
    vpn_client::State state() const { return static_cast<vpn_client::State>(fsm_.get_state()); }
    VpnClient& client() { return client_; }
    Tunnel* tunnel() { return tunnel_.get(); }

private:
    struct ConnectData {
        std::optional<std::chrono::milliseconds> timeout;
    };

    static void run_connect(void* ctx, void* data);
    static void submit_disconnect(void* ctx, void* data);
    static void run_disconnect(void* ctx, void* data);
    static void raise_connected(void* ctx, void* data);
    static void raise_disconnected(void* ctx, void* data);

    static void vpn_upstream_handler(void* arg, ServerEvent what, void* data);
    static void bypass_upstream_handler(void* arg, ServerEvent what, void* data);
    static void client_listener_handler(void* arg, ClientEvent what, void* data);
    static void dns_proxy_listener_handler(void* arg, ClientEvent what, void* data);
    static void endpoint_connector_finalizer(void* arg, EndpointConnectResult* result);
    static void dns_resolver_handler(void* arg, uint32_t resolve_id, const VpnDnsResolveResult& result);

    std::unique_ptr<ServerUpstream> make_upstream(const VpnUpstreamProtocolConfig& protocol);
    void store_error(const VpnError* error);
    void raise(VpnClientEvent what, void* data) const;
    void defer(event_loop::ScopedTaskId task);
    void run_deferred(TaskId id);
    bool is_reachable(const SocketAddress& address);

    VpnClient client_;
    Fsm fsm_;
    std::unique_ptr<Tunnel> tunnel_;
    std::unique_ptr<EndpointConnector> connector_;
    TunnelDnsMakers dns_makers_;
    BypassProbeAddresses probe_addresses_;
};

}  // namespace hc
