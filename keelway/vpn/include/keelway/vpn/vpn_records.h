// The plain records of the engine's interface: what the application fills, what the
// engine hands back in events, and the helpers that copy, free and compare them.
// Records are caller-owned; the engine copies what it keeps and holds its copies in
// AutoPod owners.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include <openssl/x509.h>

#include "keelway/common/enum_names.h"
#include "keelway/common/socket_address.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/vpn_error.h"

namespace hc {

enum VpnSessionState : int32_t {
    VPN_SS_DISCONNECTED = 0,
    VPN_SS_CONNECTING = 1,
    VPN_SS_CONNECTED = 2,
    VPN_SS_WAITING_RECOVERY = 3,
    VPN_SS_RECOVERING = 4,
    VPN_SS_WAITING_FOR_NETWORK = 5,
};
HC_ENUM_NAMES(VpnSessionState, VPN_SS_DISCONNECTED, VPN_SS_CONNECTING, VPN_SS_CONNECTED, VPN_SS_WAITING_RECOVERY,
              VPN_SS_RECOVERING, VPN_SS_WAITING_FOR_NETWORK)

enum VpnEvent : int32_t {
    VPN_EVENT_PROTECT_SOCKET = 0,
    VPN_EVENT_VERIFY_CERTIFICATE = 1,
    VPN_EVENT_STATE_CHANGED = 2,
    VPN_EVENT_CLIENT_OUTPUT = 3,
    VPN_EVENT_CONNECT_REQUEST = 4,
    VPN_EVENT_ENDPOINT_CONNECTION_STATS = 5,
    VPN_EVENT_DNS_UPSTREAM_UNAVAILABLE = 6,
    VPN_EVENT_TUNNEL_CONNECTION_STATS = 7,
    VPN_EVENT_TUNNEL_CONNECTION_CLOSED = 8,
    VPN_EVENT_CONNECTION_INFO = 9,
    VPN_EVENT_CHECK_LOCAL_NETWORK_PERMISSION = 10,
};
HC_ENUM_NAMES(VpnEvent, VPN_EVENT_PROTECT_SOCKET, VPN_EVENT_VERIFY_CERTIFICATE, VPN_EVENT_STATE_CHANGED,
              VPN_EVENT_CLIENT_OUTPUT, VPN_EVENT_CONNECT_REQUEST, VPN_EVENT_ENDPOINT_CONNECTION_STATS,
              VPN_EVENT_DNS_UPSTREAM_UNAVAILABLE, VPN_EVENT_TUNNEL_CONNECTION_STATS, VPN_EVENT_TUNNEL_CONNECTION_CLOSED,
              VPN_EVENT_CONNECTION_INFO, VPN_EVENT_CHECK_LOCAL_NETWORK_PERMISSION)

enum VpnMode : int32_t {
    VPN_MODE_GENERAL = 0,    // the exclusion list names what bypasses the tunnel
    VPN_MODE_SELECTIVE = 1,  // the exclusion list names what goes through it
};
HC_ENUM_NAMES(VpnMode, VPN_MODE_GENERAL, VPN_MODE_SELECTIVE)

enum VpnNetworkState : int32_t {
    VPN_NS_CONNECTED = 0,
    VPN_NS_NOT_CONNECTED = 1,
};
HC_ENUM_NAMES(VpnNetworkState, VPN_NS_CONNECTED, VPN_NS_NOT_CONNECTED)

enum VpnConnectAction : int32_t {
    VPN_CA_DEFAULT = 0,
    VPN_CA_FORCE_BYPASS = 1,
    VPN_CA_FORCE_REDIRECT = 2,
    VPN_CA_REJECT = 3,
};
HC_ENUM_NAMES(VpnConnectAction, VPN_CA_DEFAULT, VPN_CA_FORCE_BYPASS, VPN_CA_FORCE_REDIRECT, VPN_CA_REJECT)

// The errors that end a session instead of starting recovery.
constexpr bool vpn_error_is_fatal(int32_t code) {
    return code >= VPN_EC_AUTH_REQUIRED && code <= VPN_EC_CERTIFICATE_NOT_YET_VALID;
}

struct VpnHandler {
    void (*func)(void* arg, VpnEvent what, void* data) = nullptr;
    void* arg = nullptr;
};

// The 28-byte socket address storage of endpoint and relay records: an IPv4 or IPv6
// socket address as the system lays it out (the family is the 16-bit field at offset
// 0), all zeros when no address is given.
using VpnSocketAddressStorage = sockaddr_in6;
static_assert(sizeof(VpnSocketAddressStorage) == 28);

inline int vpn_address_family(const VpnSocketAddressStorage& storage) {
    return reinterpret_cast<const sockaddr*>(&storage)->sa_family;
}

// A byte string: a null pointer with length 0 when empty.
struct VpnBytes {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

struct VpnSettings {
    VpnHandler handler;
    VpnMode mode = VPN_MODE_GENERAL;
    struct {
        const char* data = nullptr;
        uint32_t size = 0;
    } exclusions;
    const char* buffer_directory = nullptr;  // a trailing "/" is dropped
    uint32_t buffer_memory_limit = 0;        // 0: 4 MiB
    uint32_t buffer_file_capacity = 0;       // 0: 4 MiB
    bool killswitch_enabled = false;
    bool exclusions_tcp_early_ack_enabled = false;
    bool exclusions_preresolve_enabled = false;
    uint32_t exclusions_preresolve_max_queries = 0;    // 0: 50
    const char* exclusions_scannable_ports = nullptr;  // null: "443,80,8080,8008,853"
    const char* ssl_session_cache_path = nullptr;      // null: no on-disk TLS session cache
};

inline constexpr uint32_t VPN_DEFAULT_BUFFER_SIZE = 4194304;
inline constexpr uint32_t VPN_DEFAULT_PRERESOLVE_MAX_QUERIES = 50;
inline constexpr const char* VPN_DEFAULT_SCANNABLE_PORTS = "443,80,8080,8008,853";

struct VpnEndpoint {
    VpnSocketAddressStorage address{};
    const char* name = nullptr;       // the TLS server name; required
    const char* remote_id = nullptr;  // the certificate name when set and non-empty, else name
    VpnBytes client_random;
    VpnBytes client_random_prefix;
    VpnBytes client_random_mask;
    VpnBytes client_random_auth_key;  // secret: wiped before its memory is freed
    bool has_ipv6 = false;
    int32_t protocol = 0;  // for the endpoint ping: 0 TLS over TCP, 1 QUIC, 2 both
    int32_t tls_profile = 0;
};

struct VpnRelay {
    VpnSocketAddressStorage address{};
    VpnBytes client_random;
    VpnBytes client_random_prefix;
    VpnBytes client_random_mask;
    VpnBytes client_random_auth_key;  // secret: wiped before its memory is freed
    int32_t tls_profile = 0;
};

struct VpnLocation {
    const char* location_id = nullptr;
    VpnEndpoint* endpoints = nullptr;
    uint32_t endpoints_num = 0;
    VpnRelay* relays = nullptr;
    uint32_t relays_num = 0;
};

enum VpnUpstreamProtocolPreference : int32_t {
    VPN_UP_HTTP2 = 0,
    VPN_UP_HTTP3 = 1,
    VPN_UP_AUTO = 2,
};

struct VpnUpstreamConfig {
    int32_t protocol = VPN_UP_HTTP2;
    VpnLocation location;
    uint32_t ping_timeout_ms = 0;          // 0: 5000
    uint32_t connection_timeout_ms = 0;    // 0: 30000
    uint32_t health_check_timeout_ms = 0;  // 0: 7000, then at most connection_timeout_ms
    const char* username = nullptr;
    const char* password = nullptr;
    float recovery_backoff_factor = 0;   // below 1: 1.3
    uint32_t max_recovery_time_ms = 0;   // 0: 10000
    uint32_t max_recovery_attempts = 0;  // 0: 30
    bool anti_dpi = false;
};

struct VpnConnectParameters {
    VpnUpstreamConfig upstream_config;
    int32_t retry_mode = 0;           // 0: connection_attempts tries; 1: recovery; other: 5 tries
    int32_t connection_attempts = 0;  // below 1: 5
};

struct VpnConnectRequestResult {
    uint64_t id = 0;
    VpnConnectAction action = VPN_CA_DEFAULT;
    const char* appname = nullptr;  // null: empty
    int32_t uid = 0;
};

struct VpnListenConfig {
    uint32_t timeout_ms = 0;  // 0: seven days
    struct {
        const char** data = nullptr;
        uint64_t size = 0;
    } dns_upstreams;
    uint64_t reserved = 0;  // the application sets 0
};

struct VpnPacket {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    void (*destructor)(void* arg, const uint8_t* data) = nullptr;
    void* destructor_arg = nullptr;
};

// Event records.

using VpnProtectSocketEvent = SocketProtectEvent;

struct VpnVerifyCertificateEvent {
    X509* cert = nullptr;
    STACK_OF(X509) * chain = nullptr;
    int32_t endpoint = 0;  // 1 for the endpoint session
    int result = 0;        // 0 no objection; 100 accept without host checks; other: reject
};

inline constexpr int VPN_VERIFY_ACCEPT_UNCHECKED = 100;
inline constexpr int VPN_VERIFY_NOT_YET_VALID = 101;

struct VpnConnectedInfo {
    const VpnEndpoint* endpoint = nullptr;
    const VpnRelay* relay = nullptr;  // null when direct
    int32_t protocol = 0;             // 0 HTTP/2, 1 HTTP/3
    const char* key_exchange_group = nullptr;
};

struct VpnWaitingRecoveryInfo {
    VpnError error;
    uint32_t time_to_next_ms = 0;
};

// Only the member that belongs to the state is meaningful: connected_info for
// VPN_SS_CONNECTED, waiting_recovery_info for VPN_SS_WAITING_RECOVERY, error otherwise.
struct VpnStateChangedEvent {
    const char* location_id = nullptr;
    VpnSessionState state = VPN_SS_DISCONNECTED;
    VpnError error;
    VpnConnectedInfo connected_info;
    VpnWaitingRecoveryInfo waiting_recovery_info;
};

// The destination is an address (dst) or, when dst is null, a host name and port.
struct VpnConnectRequestEvent {
    uint64_t id = 0;
    int protocol = 0;  // 6 TCP, 17 UDP
    const sockaddr* src = nullptr;
    const sockaddr* dst = nullptr;
    const char* dst_name = nullptr;
    uint16_t dst_port = 0;
    const char* app_name = nullptr;
};

struct VpnEndpointConnectionStatsEvent {
    VpnError error;
    int32_t protocol = 0;
    uint32_t rtt_us = 0;
    double loss_ratio = 0;
};

// Where a tunnel connection went in the end, as VPN_EVENT_CONNECTION_INFO tells it.
enum VpnFinalConnectionAction : int32_t {
    VPN_FCA_BYPASS = 0,
    VPN_FCA_TUNNEL = 1,
    VPN_FCA_REJECT = 2,
};
HC_ENUM_NAMES(VpnFinalConnectionAction, VPN_FCA_BYPASS, VPN_FCA_TUNNEL, VPN_FCA_REJECT)

struct VpnConnectionInfoEvent {
    const SocketAddress* src = nullptr;
    const SocketAddress* dst = nullptr;  // null for a host-name destination
    const char* domain = nullptr;        // null when none
    int32_t protocol = 0;
    VpnFinalConnectionAction action = VPN_FCA_TUNNEL;
};

// Bytes a tunnelled connection carried since its previous report.
struct ConnectionStatistics {
    uint64_t id = 0;
    uint64_t upload = 0;
    uint64_t download = 0;
};

// Record helpers. A clone that fails part-way frees what it copied, leaves the target
// zeroed and returns false. Destroy accepts null and zeroes the record.
bool vpn_endpoint_clone(VpnEndpoint* dst, const VpnEndpoint* src);
void vpn_endpoint_destroy(VpnEndpoint* endpoint);
bool vpn_endpoint_equals(const VpnEndpoint* lhs, const VpnEndpoint* rhs);
void vpn_endpoints_destroy(VpnEndpoint* endpoints, uint32_t count);

bool vpn_relay_clone(VpnRelay* dst, const VpnRelay* src);
void vpn_relay_destroy(VpnRelay* relay);
void vpn_relays_destroy(VpnRelay* relays, uint32_t count);

bool vpn_location_clone(VpnLocation* dst, const VpnLocation* src);
void vpn_location_destroy(VpnLocation* location);

bool vpn_upstream_config_clone(VpnUpstreamConfig* dst, const VpnUpstreamConfig* src);
void vpn_upstream_config_destroy(VpnUpstreamConfig* config);

// The allocator of every helper above (malloc and free unless replaced). Only for
// tests that watch what the helpers allocate and release; set it while no record made
// with the previous one is alive.
struct VpnRecordAllocator {
    void* (*alloc)(size_t size) = nullptr;
    void (*release)(void* ptr) = nullptr;
};
void vpn_set_record_allocator(VpnRecordAllocator allocator);

// The single owner of a record copy: destroys it on reset and destruction, moves and
// never copies.
template <typename T, void (*Destroy)(T*)>
class AutoPod {
public:
    AutoPod() = default;
    // Takes over what the record points to.
    explicit AutoPod(T value) : value_(value) {}
    ~AutoPod() { reset(); }

    AutoPod(const AutoPod&) = delete;
    AutoPod& operator=(const AutoPod&) = delete;
    AutoPod(AutoPod&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
    AutoPod& operator=(AutoPod&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = std::exchange(other.value_, T{});
        }
        return *this;
    }

    void reset() {
        Destroy(&value_);
        value_ = T{};
    }
    // Destroys the held record and takes over the given one.
    void reset(T value) {
        reset();
        value_ = value;
    }
    // Gives up ownership: the caller destroys the returned record.
    T release() { return std::exchange(value_, T{}); }

    T* get() { return &value_; }
    const T* get() const { return &value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    T& operator*() { return value_; }
    const T& operator*() const { return value_; }

private:
    T value_{};
};

using AutoVpnEndpoint = AutoPod<VpnEndpoint, &vpn_endpoint_destroy>;
using AutoVpnRelay = AutoPod<VpnRelay, &vpn_relay_destroy>;
using AutoVpnUpstreamConfig = AutoPod<VpnUpstreamConfig, &vpn_upstream_config_destroy>;

}  // namespace hc
