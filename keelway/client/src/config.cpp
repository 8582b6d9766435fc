/*
 * Maps the names written in the configuration file or on the command line to enum values. Matching
 * is exact, so "Info" is not found where "info" is. The keys are views of string literals, which
 * live as long as the program.
 */
#include "keelway/client/config.h"

namespace hc {

const std::unordered_map<std::string_view, VpnMode> vpn_mode_by_name = {
    {"general", VPN_MODE_GENERAL},
    {"selective", VPN_MODE_SELECTIVE},
};

const std::unordered_map<std::string_view, int32_t> upstream_protocol_by_name = {
    {"auto", UPSTREAM_PROTOCOL_AUTO},
    {"http2", UPSTREAM_PROTOCOL_HTTP2},
    {"http3", UPSTREAM_PROTOCOL_HTTP3},
};

const std::unordered_map<std::string_view, tls::TlsClientProfile> tls_profile_by_name = {
    {"chrome", tls::CHROME},
    {"chrome_canary", tls::CHROME_CANARY},
    {"safari", tls::SAFARI},
    {"firefox", tls::FIREFOX},
    {"okhttp", tls::OKHTTP},
    {"openssl", tls::OPENSSL_DEFAULT},
    {"boringssl", tls::BORINGSSL_DEFAULT},
    {"default", tls::BORINGSSL_DEFAULT},
};

// Gives a warning only: the reader first looks a name up in tls_profile_by_name, so an old name
// must stay there too. "default" and its replacement "boringssl" give the same profile.
const std::unordered_map<std::string_view, std::string_view> deprecated_tls_profile_names = {
    {"default", "boringssl"},
};

std::optional<LogLevel> find_log_level(std::string_view name) {
    // Built on the first lookup; the compiler makes the initialisation thread-safe.
    static const std::unordered_map<std::string_view, LogLevel> log_level_by_name = {
        {"error", LOG_LEVEL_ERROR}, {"warn", LOG_LEVEL_WARN},   {"info", LOG_LEVEL_INFO},
        {"debug", LOG_LEVEL_DEBUG}, {"trace", LOG_LEVEL_TRACE},
    };
    auto it = log_level_by_name.find(name);
    if (it == log_level_by_name.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace hc
