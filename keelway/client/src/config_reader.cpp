/*
 * Turns a parsed TOML document into a KeelwayConfig, or logs why it can't and returns nothing.
 * build_config reads the top-level keys, then hands the endpoint and listener tables to their own
 * builders, and a failure in a mandatory part drops the whole result. The small readers at the top
 * decide what counts as a usable value: for most optional keys a value of the wrong type is
 * treated like an absent one. Names of modes, protocols, profiles and levels are looked up in the
 * shared tables, where an unknown name is an error.
 */
#include "keelway/client/config_reader.h"

#include <memory>
#include <sstream>

#include "keelway/client/certificate.h"
#include "keelway/common/common_utils.h"

namespace hc {

namespace {

const Logger g_log{"KEELWAY_CLIENT"};

using NodeView = toml::node_view<const toml::node>;

// The value as the TOML library prints it; an absent key prints nothing.
std::string toml_text(NodeView node) {
    if (!node) {
        return {};
    }
    std::ostringstream out;
    out << node;
    return out.str();
}

// The TOML type of a value, never the value itself (it may hold credentials).
std::string toml_type(NodeView node) {
    std::ostringstream out;
    out << node.type();
    return out.str();
}

// Kinds of values: text only from a string; flag and count by the library's own
// conversions (an integer is a flag, an integral float or a boolean a count).
std::optional<std::string> text(NodeView node) {
    if (const auto* s = node.as_string()) {
        return s->get();
    }
    return std::nullopt;
}

// A value that does not convert to a boolean, such as the string "true", gives the fallback
// without a message.
bool flag(NodeView node, bool absent) {
    return node.value<bool>().value_or(absent);
}

// A negative or too large number does not fit uint32_t and gives the fallback: mtu_size = -1 keeps
// the default MTU.
uint32_t count(NodeView node, uint32_t absent) {
    return node.value<uint32_t>().value_or(absent);
}

// Nothing is returned when the key is absent or not an array, while an array without usable
// elements gives an empty list; callers may tell the two apart. Other elements are dropped
// silently: ["a", 5, ""] gives just "a".
std::optional<std::vector<std::string>> list(NodeView node) {
    const auto* array = node.as_array();
    if (array == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& element : *array) {
        if (const auto* s = element.as_string(); s != nullptr && !s->get().empty()) {
            out.push_back(s->get());
        }
    }
    return out;
}

// Fills the caller's endpoint step by step and returns false at the first mandatory value that is
// absent or unusable. The endpoint is then half filled, and build_config discards it with the
// rest.
bool build_endpoint(const toml::table& table, EndpointSettings& endpoint) {
    std::optional<std::string> hostname = text(table["hostname"]);
    if (!hostname.has_value()) {
        return false;
    }
    std::string custom_sni = text(table["custom_sni"]).value_or("");
    // Each address gets its own copy of the host name and custom_sni, so hostname is copied, not
    // moved, inside the loop. A pipe in either string is kept as it is; endpoint_entries splits it
    // later.
    for (auto& address : list(table["addresses"]).value_or(std::vector<std::string>{})) {
        endpoint.addresses.push_back(EndpointAddress{*hostname, std::move(address), custom_sni});
    }
    if (endpoint.addresses.empty()) {
        errlog(g_log, "Endpoint addresses are invalid or not specified");
        return false;
    }
    std::optional<std::string> username = text(table["username"]);
    if (!username.has_value()) {
        errlog(g_log, "Username is not specified");
        return false;
    }
    endpoint.username = std::move(*username);
    std::optional<std::string> password = text(table["password"]);
    if (!password.has_value()) {
        errlog(g_log, "Password is not specified");
        return false;
    }
    endpoint.password = std::move(*password);
    endpoint.skip_verification = flag(table["skip_verification"], false);
    endpoint.anti_dpi = flag(table["anti_dpi"], false);
    endpoint.has_ipv6 = flag(table["has_ipv6"], true);
    // Needs skip_verification to be read already: with verification off, the certificate is not
    // loaded at all.
    if (std::optional<std::string> cert = text(table["certificate"]);
        cert.has_value() && !cert->empty() && !endpoint.skip_verification) {
        endpoint.ca_store = load_certificate(*cert);
    }

    NodeView protocol_node = table["upstream_protocol"];
    std::optional<std::string> protocol = text(protocol_node);
    // An absent or non-string protocol is given the end iterator, so it fails in the same branch
    // as an unknown name. The key is therefore mandatory, and "auto" has to be written out.
    auto protocol_it =
        protocol.has_value() ? upstream_protocol_by_name.find(*protocol) : upstream_protocol_by_name.end();
    if (protocol_it == upstream_protocol_by_name.end()) {
        errlog(g_log, "Unexpected endpoint upstream protocol value: {}", toml_text(protocol_node));
        return false;
    }
    endpoint.upstream_protocol = protocol_it->second;

    NodeView profile_node = table["tls_profile"];
    // Unlike the protocol, the profile is optional: absent, empty or not a string leaves the
    // initial value of EndpointSettings, and only an unknown name fails.
    if (std::optional<std::string> profile = text(profile_node); profile.has_value() && !profile->empty()) {
        auto it = tls_profile_by_name.find(*profile);
        if (it == tls_profile_by_name.end()) {
            errlog(g_log, "Unexpected endpoint tls_profile value: {}", toml_text(profile_node));
            return false;
        }
        if (auto old = deprecated_tls_profile_names.find(*profile); old != deprecated_tls_profile_names.end()) {
            warnlog(g_log, "The endpoint tls_profile value \"{}\" is deprecated, use \"{}\" instead", old->first,
                    old->second);
        }
        endpoint.tls_profile = it->second;
    }

    if (std::optional<std::string> random = text(table["client_random"]); random.has_value()) {
        // The first slash parts prefix from mask: "a1b2/fff0" gives prefix "a1b2" and mask "fff0".
        // Without a slash the whole text is the prefix, and "a1b2/" is refused because its mask
        // would be empty.
        size_t slash = random->find('/');
        if (slash == std::string::npos) {
            endpoint.client_random_prefix = std::move(*random);
        } else {
            if (slash + 1 == random->size()) {
                errlog(g_log, "Invalid client_random format: mask can't be empty");
                return false;
            }
            endpoint.client_random_prefix = random->substr(0, slash);
            endpoint.client_random_mask = random->substr(slash + 1);
        }
    }
    endpoint.client_random_auth_key = text(table["client_random_auth_key"]).value_or("");
    // Stays optional, so an endpoint without the key remains distinct from one with an empty list;
    // the top-level dns_upstreams in build_config merges the two cases.
    endpoint.dns_upstreams = list(table["dns_upstreams"]);
    return true;
}

// Returns nothing only when use_existing lacks a device name, since there would be no telling
// which device to open. For the sizes and change_system_dns the struct's own initial values serve
// as fallbacks, so the defaults stay in one place.
std::optional<TunListenerSettings> parse_tun_listener_config(const toml::table& table) {
    TunListenerSettings tun;
    tun.bound_if = text(table["bound_if"]).value_or("");
    tun.use_existing = flag(table["use_existing"], false);
    tun.device_name = text(table["device_name"]).value_or("");
    if (tun.use_existing && tun.device_name.empty()) {
        errlog(g_log, "listener.tun: use_existing = true requires device_name to be set");
        return std::nullopt;
    }
    tun.mtu_size = count(table["mtu_size"], tun.mtu_size);
    tun.tcp_recv_buf_size = count(table["tcp_recv_buf_size"], tun.tcp_recv_buf_size);
    tun.tcp_send_buf_size = count(table["tcp_send_buf_size"], tun.tcp_send_buf_size);
    tun.change_system_dns = flag(table["change_system_dns"], tun.change_system_dns);
    tun.included_routes = list(table["included_routes"]).value_or(std::vector<std::string>{});
    tun.excluded_routes = list(table["excluded_routes"]).value_or(std::vector<std::string>{});
    return tun;
}

// Exactly one listener must come out of this. Two usable ones are refused rather than ranked, and
// none is an error as well.
std::optional<ListenerConfig> build_listener_config(const toml::table& table) {
    std::optional<SocksListenerSettings> socks;
    // A socks table counts only if it has a string address. Without one it is passed over, and a
    // tun table beside it is used without a conflict.
    if (const auto* s = table["socks"].as_table()) {
        if (std::optional<std::string> address = text((*s)["address"]); address.has_value()) {
            socks = SocksListenerSettings{text((*s)["username"]).value_or(""), text((*s)["password"]).value_or(""),
                                          std::move(*address)};
        }
    }
    std::optional<TunListenerSettings> tun;
    if (const auto* t = table["tun"].as_table()) {
        tun = parse_tun_listener_config(*t);
    }
    if (socks.has_value() && tun.has_value()) {
        errlog(g_log, "Several listener types are specified simultaneously");
        return std::nullopt;
    }
    if (socks.has_value()) {
        // The index must match the order of the alternatives in ListenerConfig: socks is 0, tun is
        // 1. Reordering the variant means changing both returns.
        return ListenerConfig{std::in_place_index<0>, std::move(*socks)};
    }
    if (tun.has_value()) {
        return ListenerConfig{std::in_place_index<1>, std::move(*tun)};
    }
    errlog(g_log, "Listener type is not specified or unexpected");
    return std::nullopt;
}

}  // namespace

// Returns either a complete configuration or nothing. Only vpn_mode, endpoint and listener must be
// present at this level; other keys fall back to the core's defaults or to fixed values here.
std::optional<KeelwayConfig> build_config(const toml::table& root) {
    // The core's default settings are released by their own destroy function on every return path.
    // What is taken from them must be copied, as the port text below is.
    std::unique_ptr<VpnCoreSettings, void (*)(VpnCoreSettings*)> defaults(VpnCoreSettings::create_default(),
                                                                          &VpnCoreSettings::destroy);
    if (defaults == nullptr) {
        errlog(g_log, "Failed to create default settings");
        return std::nullopt;
    }
    KeelwayConfig config;

    // An absent level keeps the initial value of KeelwayConfig; a misspelt one fails the whole
    // build instead of being ignored.
    if (std::optional<std::string> level = text(root["loglevel"]); level.has_value()) {
        std::optional<LogLevel> found = find_log_level(*level);
        if (!found.has_value()) {
            errlog(g_log, "Unexpected log level: {}", *level);
            return std::nullopt;
        }
        config.loglevel = *found;
    }

    NodeView mode_node = root["vpn_mode"];
    std::optional<std::string> mode = text(mode_node);
    auto mode_it = mode.has_value() ? vpn_mode_by_name.find(*mode) : vpn_mode_by_name.end();
    if (mode_it == vpn_mode_by_name.end()) {
        errlog(g_log, "Unexpected VPN mode: {}", toml_text(mode_node));
        return std::nullopt;
    }
    config.vpn_mode = mode_it->second;

    config.killswitch_enabled = flag(root["killswitch_enabled"], false);
    config.post_quantum_group_enabled = flag(root["post_quantum_group_enabled"], defaults->post_quantum_group_enabled);
    config.exclusions_tcp_early_ack_enabled =
        flag(root["exclusions_tcp_early_ack_enabled"], defaults->exclusions_tcp_early_ack_enabled);
    config.exclusions_preresolve_enabled =
        flag(root["exclusions_preresolve_enabled"], defaults->exclusions_preresolve_enabled);
    config.exclusions_preresolve_max_queries =
        count(root["exclusions_preresolve_max_queries"], defaults->exclusions_preresolve_max_queries);
    // The default is a C string that may be null, and building a std::string from null is
    // undefined, so null becomes an empty text.
    config.exclusions_scannable_ports =
        text(root["exclusions_scannable_ports"])
            .value_or(defaults->exclusions_scannable_ports != nullptr ? defaults->exclusions_scannable_ports : "");
    config.ssl_session_cache_path = text(root["ssl_session_cache_path"]);
    config.exclusions.clear();
    // The entries become one text with a space after each, the last included: ["a", "b"] gives "a
    // b ".
    for (const auto& entry : list(root["exclusions"]).value_or(std::vector<std::string>{})) {
        config.exclusions += entry;
        config.exclusions += ' ';
    }
    config.dns_upstreams = list(root["dns_upstreams"]).value_or(std::vector<std::string>{});

    NodeView endpoint_node = root["endpoint"];
    const auto* endpoint = endpoint_node.as_table();
    if (endpoint == nullptr) {
        errlog(g_log, "Endpoint configuration is not a table: {}", toml_type(endpoint_node));
        return std::nullopt;
    }
    if (!build_endpoint(*endpoint, config.endpoint)) {
        errlog(g_log, "Failed to parse endpoint part of the config");
        return std::nullopt;
    }

    NodeView listener_node = root["listener"];
    const auto* listener = listener_node.as_table();
    if (listener == nullptr) {
        errlog(g_log, "Listener configuration is not a table: {}", toml_type(listener_node));
        return std::nullopt;
    }
    std::optional<ListenerConfig> built = build_listener_config(*listener);
    if (!built.has_value()) {
        errlog(g_log, "Failed to parse listener part of the config");
        return std::nullopt;
    }
    config.listener = std::move(*built);
    return config;
}

}  // namespace hc
