// One VPN client session of the engine: the record that the listeners, the Tunnel and
// the upstreams read through their pointer to it. Every field is used on the engine's
// event-loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keelway/common/data_buffer.h"
#include "keelway/common/enum_names.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/vpn_error.h"
#include "keelway/vpn/domain_filter.h"
#include "keelway/vpn/server_upstream.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

struct VpnEventLoop;
struct VpnNetworkManager;
class ClientListener;
class DirectUpstream;
struct QuicConnectorResult;

// Frees a QUIC connection the endpoint ping left behind (defined with the connector).
void quic_connector_result_destroy(QuicConnectorResult* result);

// The events through which a client session reports to the engine.
enum VpnClientEvent : int {
    VCE_PROTECT_SOCKET = 0,            // VpnProtectSocketEvent*
    VCE_VERIFY_CERTIFICATE = 1,        // VpnVerifyCertificateEvent*
    VCE_CONNECTED = 2,                 // no record
    VCE_DISCONNECTED = 3,              // no record: ended without stored error
    VCE_CLIENT_OUTPUT = 4,             // packets for the application's TUN device
    VCE_CONNECT_REQUEST = 5,           // VpnConnectRequestEvent*
    VCE_ERROR = 6,                     // VpnError*: the stored error
    VCE_DNS_UPSTREAM_UNAVAILABLE = 7,  // no meaningful record
    VCE_TUNNEL_CONNECTION_STATS = 8,
    VCE_TUNNEL_CONNECTION_CLOSED = 9,
    VCE_CONNECTION_INFO = 10,
    VCE_CHECK_LOCAL_NETWORK_PERMISSION = 11,
};
HC_ENUM_NAMES(VpnClientEvent, VCE_PROTECT_SOCKET, VCE_VERIFY_CERTIFICATE, VCE_CONNECTED, VCE_DISCONNECTED,
              VCE_CLIENT_OUTPUT, VCE_CONNECT_REQUEST, VCE_ERROR, VCE_DNS_UPSTREAM_UNAVAILABLE,
              VCE_TUNNEL_CONNECTION_STATS, VCE_TUNNEL_CONNECTION_CLOSED, VCE_CONNECTION_INFO,
              VCE_CHECK_LOCAL_NETWORK_PERMISSION)

// A counter of connection ids: a listener takes next, then adds step to it.
struct ConnectionIdCounter {
    uint64_t step = 1;
    uint64_t next = 1;

    uint64_t take() {
        uint64_t id = next;
        next += step;
        return id;
    }
};

// The client-event sink given by the engine handle; what is a VpnClientEvent.
struct VpnClientHandler {
    void (*func)(void* arg, int what, void* data) = nullptr;
    void* arg = nullptr;
};

// A certificate check of an upstream's TLS handshake; the handler leaves the
// application's result in result.
struct VpnCertVerifyRequest {
    X509* cert = nullptr;
    STACK_OF(X509) * chain = nullptr;
    SSL* ssl = nullptr;
    // The handshake's store context when there is one: the error a rejecting handler
    // leaves in it decides the TLS alert sent to the peer.
    X509_STORE_CTX* store_ctx = nullptr;
    bool endpoint = false;
    int result = 0;
};

// Returns 1 to accept. host and peer may be null.
struct VpnCertVerifyHandler {
    int (*func)(const char* host, const sockaddr* peer, VpnCertVerifyRequest& request, void* arg) = nullptr;
    void* arg = nullptr;
};

struct VpnClientListenerSettings {
    std::chrono::milliseconds timeout{0};
    std::vector<std::string> dns_upstreams;
};

// What connect received: the endpoint to use and how to reach it.
struct VpnClientUpstreamConfig {
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30'000};
    static constexpr std::chrono::milliseconds DEFAULT_HEALTH_CHECK_TIMEOUT{7'000};

    VpnUpstreamProtocolConfig main_protocol;
    bool fallback_enabled = false;
    std::chrono::milliseconds fallback_delay{0};
    VpnUpstreamProtocolConfig fallback_protocol;
    AutoVpnEndpoint endpoint;
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
    std::chrono::milliseconds health_check_timeout = DEFAULT_HEALTH_CHECK_TIMEOUT;
    std::string username;
    std::string password;
    uint32_t ip_availability = IPV4_AVAILABLE | IPV6_AVAILABLE;
    uint8_t endpoint_tcp_option = 0;  // handed by the HTTP/2 upstream to its endpoint TCP connection
};

class VpnClient {
public:
    // What the engine stores for a listener timeout of 0: seven days.
    static constexpr std::chrono::milliseconds DEFAULT_LISTENER_TIMEOUT{604'800'000};

    struct Parameters {
        VpnEventLoop* ev_loop = nullptr;
        VpnNetworkManager* network_manager = nullptr;
        VpnClientHandler handler;
        VpnCertVerifyHandler cert_verify_handler;
    };

    explicit VpnClient(VpnClientHandler handler = {});
    explicit VpnClient(const Parameters& parameters);
    ~VpnClient();
    VpnClient(const VpnClient&) = delete;
    VpnClient& operator=(const VpnClient&) = delete;

    // The buffer of connection data the client side has not read yet: file-backed in
    // the buffer directory when one is set (a file per call, named by the time and id),
    // else in memory.
    std::unique_ptr<DataBuffer> make_buffer(uint64_t id) const;

    // Stores the listener settings, a timeout of 0 meaning seven days.
    void set_listener_settings(VpnClientListenerSettings settings) {
        if (settings.timeout.count() == 0) {
            settings.timeout = DEFAULT_LISTENER_TIMEOUT;
        }
        listener_settings = settings;
    }

    bool is_connected() const { return connected; }

    // Construction parameters.
    VpnEventLoop* ev_loop = nullptr;
    VpnNetworkManager* network_manager = nullptr;
    VpnClientHandler handler;
    VpnCertVerifyHandler cert_verify_handler;

    VpnClientListenerSettings listener_settings{DEFAULT_LISTENER_TIMEOUT, {}};
    VpnClientUpstreamConfig upstream_config;

    // Exclusion tuning.
    bool killswitch_enabled = false;
    bool exclusions_tcp_early_ack_enabled = false;
    bool exclusions_preresolve_enabled = false;
    uint32_t exclusions_preresolve_max_queries = VPN_DEFAULT_PRERESOLVE_MAX_QUERIES;
    std::vector<PortRange> exclusions_scannable_ports;  // sorted, merged

    std::shared_ptr<ServerUpstream> endpoint_upstream;
    std::shared_ptr<DirectUpstream> bypass_upstream;
    std::shared_ptr<ClientListener> client_listener;
    std::shared_ptr<ClientListener> dns_proxy_listener;
    SocketAddress dns_proxy_listener_address;  // bound address of the DNS proxy listener
    std::string dns_proxy_listener_password;
    uint32_t dns_health_check_id = 0;
    bool dns_health_check_pending = false;
    DomainFilter domain_filter;

    // Tasks the session posted to the event loop; each removes its own handle when it
    // runs, and clearing the set cancels the rest.
    std::set<event_loop::ScopedTaskId> deferred_tasks;

    std::optional<std::string> buffer_directory;  // overflow buffers of tunnel streams
    size_t buffer_memory_limit = VPN_DEFAULT_BUFFER_SIZE;
    size_t buffer_file_capacity = VPN_DEFAULT_BUFFER_SIZE;
    std::optional<std::string> ssl_session_cache_path;

    const int id;
    std::optional<VpnError> pending_error;  // the first failure of the current session
    SocketAddress listening_address;        // the last successfully started SOCKS listener's
    bool bypass_session_open = false;
    bool connected = false;  // the session state machine is in its connected state
    bool disconnecting = false;
    VpnMode mode = VPN_MODE_GENERAL;

    // A TCP connection to the endpoint that the endpoint ping left open; the HTTP/2
    // upstream takes it when it opens its session.
    UniquePtr<TcpSocket, &tcp_socket_destroy> endpoint_tcp_socket;
    // The QUIC connection the endpoint ping left open; the HTTP/3 upstream continues it.
    UniquePtr<QuicConnectorResult, &quic_connector_result_destroy> endpoint_quic_result;

    ConnectionIdCounter listener_client_id{1, 1};
    ConnectionIdCounter server_connection_id{1, 1};
};

}  // namespace hc
