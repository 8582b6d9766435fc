// The records of the client settings file and of an endpoint config file, with the
// values their fields take when a file leaves a key out. The records keep values as
// given: host names, routes, modes and levels are the tunnel client's to interpret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "keelway/deeplink-bridge/endpoint.h"

namespace hc::wizard {

using hc::Endpoint;

// "0.0.0.0/0" and "2000::/3".
std::vector<std::string> default_included_routes();
// The private, link-local, multicast and "this network" ranges kept off the tunnel.
std::vector<std::string> default_excluded_routes();
// "127.0.0.1:1080".
std::string default_socks_address();

// [listener.tun]
struct TunListener {
    std::string bound_if;
    std::vector<std::string> included_routes = default_included_routes();
    std::vector<std::string> excluded_routes = default_excluded_routes();
    uint64_t mtu_size = 1350;
    uint64_t tcp_recv_buf_size = 0;
    uint64_t tcp_send_buf_size = 0;
    bool change_system_dns = true;
    std::string device_name;
    bool use_existing = false;

    bool operator==(const TunListener&) const = default;
};

// [listener.socks]
struct SocksListener {
    std::string address = default_socks_address();
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(const SocksListener&) const = default;
};

// [listener]: exactly one of the two, socks first.
using Listener = std::variant<SocksListener, TunListener>;

// The whole settings file: top-level keys, then [endpoint] and [listener].
struct Settings {
    std::string loglevel = "info";
    std::string vpn_mode = "general";
    bool killswitch_enabled = true;
    std::vector<uint16_t> killswitch_allow_ports;
    bool post_quantum_group_enabled = true;
    bool exclusions_tcp_early_ack_enabled = false;
    bool exclusions_preresolve_enabled = true;
    uint32_t exclusions_preresolve_max_queries = 50;
    std::string exclusions_scannable_ports = "443,80,8080,8008,853";
    std::vector<std::string> exclusions;
    Endpoint endpoint;
    // A file without [listener] gets the socks listener with an empty address.
    Listener listener = SocksListener{.address = {}, .username = {}, .password = {}};

    bool operator==(const Settings&) const = default;
};

// The endpoint config file an endpoint server makes for one user: the endpoint's 15
// keys at the top level, none of them required.
struct EndpointConfig {
    std::string hostname;
    std::vector<std::string> addresses;
    bool has_ipv6 = false;
    std::string username;
    std::string password;
    std::string client_random;
    std::string client_random_auth_key;
    bool skip_verification = false;
    std::string certificate;
    std::string upstream_protocol;
    std::string tls_profile;
    bool anti_dpi = false;
    std::string custom_sni;
    std::vector<std::string> dns_upstreams;
    std::optional<std::string> name;

    bool operator==(const EndpointConfig&) const = default;
};

}  // namespace hc::wizard
