// The client configuration: everything one run of keelway_client needs, built from
// the settings file and the command line, then moved into the client object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <openssl/x509.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

// Values of EndpointSettings::upstream_protocol, as the engine's upstream configuration takes them.
inline constexpr int32_t UPSTREAM_PROTOCOL_HTTP2 = 0;
inline constexpr int32_t UPSTREAM_PROTOCOL_HTTP3 = 1;
inline constexpr int32_t UPSTREAM_PROTOCOL_AUTO = 2;

// One record per configured endpoint address; hostname and custom_sni repeat the
// endpoint's values (the hostname possibly still in the "sni|host" form).
struct EndpointAddress {
    std::string hostname;
    std::string address;
    std::string custom_sni;
};

struct EndpointSettings {
    std::string username;
    std::string password;
    std::vector<EndpointAddress> addresses;
    // Trust store made from the configured certificate; null when there is none, when
    // verification is skipped or when nothing could be loaded.
    bssl::UniquePtr<X509_STORE> ca_store;
    int32_t upstream_protocol = UPSTREAM_PROTOCOL_HTTP2;
    tls::TlsClientProfile tls_profile = tls::CHROME;
    std::string client_random_prefix;    // hexadecimal, as written
    std::string client_random_mask;      // hexadecimal, as written; empty when none
    std::string client_random_auth_key;  // hexadecimal, as written
    // When present it takes the place of the top-level list, also when empty.
    std::optional<std::vector<std::string>> dns_upstreams;
    bool skip_verification = false;
    bool anti_dpi = false;
    bool has_ipv6 = true;
};

struct SocksListenerSettings {
    std::string username;
    std::string password;
    std::string address;
};

struct TunListenerSettings {
    std::string device_name;
    std::vector<std::string> included_routes;
    std::vector<std::string> excluded_routes;
    uint32_t mtu_size = 1350;
    uint32_t tcp_recv_buf_size = 0;
    uint32_t tcp_send_buf_size = 0;
    std::string bound_if;
    bool change_system_dns = true;
    bool use_existing = false;
};

// Index 0: the SOCKS5 listener, index 1: the TUN listener.
using ListenerConfig = std::variant<SocksListenerSettings, TunListenerSettings>;

// Moved, never copied: a moved-from record's certificate store is null, so only one
// record frees it.
struct KeelwayConfig {
    LogLevel loglevel = LOG_LEVEL_INFO;
    VpnMode vpn_mode = VPN_MODE_GENERAL;
    bool killswitch_enabled = false;
    bool post_quantum_group_enabled = true;
    bool exclusions_tcp_early_ack_enabled = false;
    bool exclusions_preresolve_enabled = true;
    uint32_t exclusions_preresolve_max_queries = 50;
    std::string exclusions_scannable_ports = "443,80,8080,8008,853";
    std::string exclusions;  // entries, each followed by one blank
    std::optional<std::string> ssl_session_cache_path;
    std::vector<std::string> dns_upstreams;
    EndpointSettings endpoint;
    ListenerConfig listener;
};

// Exact, case-sensitive names of the settings file.
extern const std::unordered_map<std::string_view, VpnMode> vpn_mode_by_name;
extern const std::unordered_map<std::string_view, int32_t> upstream_protocol_by_name;
extern const std::unordered_map<std::string_view, tls::TlsClientProfile> tls_profile_by_name;
// Old profile names and the names that replace them.
extern const std::unordered_map<std::string_view, std::string_view> deprecated_tls_profile_names;

// "error", "warn", "info", "debug", "trace"; any other text is unknown.
std::optional<LogLevel> find_log_level(std::string_view name);

}  // namespace hc
