/*
 * Asks the user for the client settings and returns them as one Settings value, with earlier
 * settings, if there are some, serving as defaults. The routing mode comes first, then the
 * endpoint, then the listener. Values without a question are carried over from the earlier
 * settings or keep the defaults of their struct. If no endpoint comes back, the listener is not
 * asked about and nothing is returned.
 */
#include "keelway/setup_wizard/settings_questions.h"

#include "keelway/setup_wizard/endpoint_sources.h"
#include "keelway/setup_wizard/prompt.h"
#include "keelway/setup_wizard/wizard.h"

namespace hc::wizard {

// The names match the keys of the nested listener tables in the settings file.
std::string listener_kind_name(const Listener& listener) {
    return std::holds_alternative<SocksListener>(listener) ? "socks" : "tun";
}

// A null `existing` means a first setup.
std::optional<Settings> ask_settings(const Settings* existing, const Clock& now) {
    Settings s;
    s.loglevel = existing != nullptr ? existing->loglevel : "info";

    const std::vector<std::string> modes = {"general", "selective"};
    std::optional<size_t> mode_default = 0;
    if (existing != nullptr) {
        // A stored mode that is not in the list leaves no default at all, so the prompt does not
        // offer "general" in its place. A stored "selective" gives default 1.
        mode_default.reset();
        for (size_t i = 0; i < modes.size(); ++i) {
            if (existing->vpn_mode == modes[i]) {
                mode_default = i;
            }
        }
    }
    s.vpn_mode = modes[ask_select(
        "VPN mode.\nDefines client connections routing policy:\n* general: route through a VPN endpoint all "
        "connections except ones which destinations are in exclusions,\n* selective: route through a VPN endpoint "
        "only the connections which destinations are in exclusions.\n",
        modes, mode_default)];

    // None of these has a question here, so without the copy a repeated setup would reset them.
    if (existing != nullptr) {
        s.killswitch_enabled = existing->killswitch_enabled;
        s.killswitch_allow_ports = existing->killswitch_allow_ports;
        s.post_quantum_group_enabled = existing->post_quantum_group_enabled;
        s.exclusions_tcp_early_ack_enabled = existing->exclusions_tcp_early_ack_enabled;
        s.exclusions_preresolve_enabled = existing->exclusions_preresolve_enabled;
        s.exclusions_preresolve_max_queries = existing->exclusions_preresolve_max_queries;
        s.exclusions_scannable_ports = existing->exclusions_scannable_ports;
        s.exclusions = existing->exclusions;
    }

    // Copied so that the prompts work on a snapshot and a temporary returned by the call is gone
    // before they start.
    const WizardArgs options = *lock_wizard_args();
    auto endpoint = ask_endpoint(existing != nullptr ? &existing->endpoint : nullptr, options, now);
    if (!endpoint.has_value()) {
        return std::nullopt;
    }
    s.endpoint = std::move(*endpoint);

    // At most one of these two is set, since the old listener is of one kind; switching kinds
    // therefore starts from defaults.
    const auto* old_socks = existing != nullptr ? std::get_if<SocksListener>(&existing->listener) : nullptr;
    const auto* old_tun = existing != nullptr ? std::get_if<TunListener>(&existing->listener) : nullptr;
    size_t kind = ask_select("Listener type:\n    * socks: SOCKS5 proxy with UDP support,\n    * tun: TUN device.\n",
                             {"socks", "tun"}, old_socks != nullptr ? 0 : 1);
    if (kind == 0) {
        SocksListener l;
        l.address = ask_text("IP address to bind the listener to",
                             old_socks != nullptr ? old_socks->address : default_socks_address());
        std::string user = ask_text("Username for authentication if desired",
                                    old_socks != nullptr ? old_socks->username.value_or("") : std::string());
        // An empty answer leaves the username unset, even if there was one before.
        if (!user.empty()) {
            l.username = std::move(user);
        }
        std::string password;
        if (is_interactive_mode()) {
            password = ask_password("Password for authentication if desired", true);
        }
        if (!password.empty()) {
            // With an empty answer, or when no question was asked in non-interactive mode, the old
            // password stays in place.
            l.password = std::move(password);
        } else if (old_socks != nullptr) {
            l.password = old_socks->password;
        }
        s.listener = std::move(l);
    } else {
        TunListener l;
        // Starting from the old listener keeps what is not asked below, such as the routes and the
        // MTU.
        if (old_tun != nullptr) {
            l = *old_tun;
        }
        l.bound_if = ask_text(
            "Name of the interface used for connections made by the VPN client.\nOn Linux, Windows and macOS, it is "
            "detected automatically if not specified.\nOn Windows, an interface index as shown by `route print`, "
            "written as a string, may be used instead of a name.",
            old_tun != nullptr ? old_tun->bound_if : std::string());
        l.change_system_dns =
            ask_confirm("Allow changing system DNS servers\n", old_tun != nullptr ? old_tun->change_system_dns : true);
        s.listener = std::move(l);
    }
    return s;
}

}  // namespace hc::wizard
