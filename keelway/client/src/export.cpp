/*
 * Writes the endpoint part of a configuration file to standard output as a deep-link.
 * export_deeplink parses the file, build_deeplink_export_table makes an adjusted copy of the
 * endpoint table, and the copy is printed as TOML text for the bridge library, which builds the
 * link. Keys the adjustment does not touch are passed on as they are.
 */
#include "keelway/client/export.h"

#include <cstdio>
#include <sstream>

#include "keelway/client/certificate.h"
#include "keelway/common/logger.h"
#include "keelway/deeplink-bridge/deeplink_bridge.h"

namespace hc {

namespace {

// g_log reports faults in the endpoint table, g_app_log failures to parse the file or make the
// link.
const Logger g_log{"KEELWAY_CLIENT"};
const Logger g_app_log{"KEELWAY_CLIENT_APP"};

std::string text_of(const toml::table& table, std::string_view key) {
    const auto* s = table[key].as_string();
    return s != nullptr ? s->get() : std::string{};
}

// The elements that are non-empty strings, in order.
toml::array usable_strings(const toml::array& array) {
    toml::array out;
    for (const auto& element : array) {
        if (const auto* s = element.as_string(); s != nullptr && !s->get().empty()) {
            out.push_back(s->get());
        }
    }
    return out;
}

}  // namespace

std::optional<toml::table> build_deeplink_export_table(const toml::table& root, std::string_view name,
                                                       X509_STORE* store) {
    const auto* endpoint = root["endpoint"].as_table();
    if (endpoint == nullptr) {
        errlog(g_log, "Endpoint configuration is not a table");
        return std::nullopt;
    }
    // Edits go to a copy, so the caller's document stays unchanged.
    toml::table copy = *endpoint;

    std::string hostname = text_of(copy, "hostname");
    std::string custom_sni = text_of(copy, "custom_sni");
    if (size_t pipe = hostname.find('|'); pipe != std::string::npos) {
        if (!custom_sni.empty()) {
            errlog(g_log, "Both custom_sni and pipe syntax in hostname are specified, use only one");
            return std::nullopt;
        }
        std::string head = hostname.substr(0, pipe);
        std::string tail = hostname.substr(pipe + 1);
        // "a|b" becomes hostname "b" with custom_sni "a". If one side is empty or both are equal,
        // the one name is the hostname and custom_sni is not set; a lone "|" leaves nothing and
        // fails the check below.
        std::string host = tail.empty() ? head : tail;
        if (!head.empty() && head != host) {
            copy.insert_or_assign("custom_sni", head);
        }
        hostname = std::move(host);
        copy.insert_or_assign("hostname", hostname);
    }
    if (hostname.empty()) {
        errlog(g_log, "Endpoint hostname is not specified");
        return std::nullopt;
    }

    const auto* addresses = copy["addresses"].as_array();
    // The usable addresses are copied out before the array in the table is replaced, as addresses
    // points into that very table.
    toml::array kept = addresses != nullptr ? usable_strings(*addresses) : toml::array{};
    if (kept.empty()) {
        errlog(g_log, "Endpoint addresses are invalid or not specified");
        return std::nullopt;
    }
    copy.insert_or_assign("addresses", std::move(kept));

    if (const auto* upstreams = copy["dns_upstreams"].as_array()) {
        copy.insert_or_assign("dns_upstreams", usable_strings(*upstreams));
    }

    // Must follow the pipe split, because the certificate is checked against the final hostname.
    // One that the system can verify is blanked, as the link need not carry it.
    if (std::string cert = text_of(copy, "certificate");
        !cert.empty() && is_certificate_system_verifiable(cert, hostname, store)) {
        copy.insert_or_assign("certificate", "");
    }

    // This check and the next only warn; the table keeps both values as written.
    if (text_of(copy, "client_random").find('/') != std::string::npos) {
        warnlog(g_log, "client_random mask is not supported by the deep-link format and will be omitted");
    }
    if (text_of(copy, "upstream_protocol") == "auto") {
        warnlog(g_log, "The deep-link format has no \"auto\" upstream protocol, exporting as \"http2\"");
    }
    // An empty name, the option's default, leaves a name from the configuration in place.
    if (!name.empty()) {
        copy.insert_or_assign("name", std::string(name));
    }

    toml::table document;
    document.insert("endpoint", std::move(copy));
    return document;
}

std::string print_export_document(const toml::table& document) {
    std::ostringstream out;
    out << toml::toml_formatter(document);
    return out.str();
}

int export_deeplink(std::string_view path, std::string_view name) {
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        errlog(g_app_log, "Failed parsing configuration: {}", e.description());
        return 1;
    }
    // The null store is handed on to the certificate check.
    std::optional<toml::table> document = build_deeplink_export_table(root, name, nullptr);
    if (!document.has_value()) {
        return 1;
    }
    std::string text = print_export_document(*document);
    // Starts as null so that the failure branch can tell whether the bridge supplied an error. A
    // null link is what signals failure.
    FfiError* error = nullptr;
    char* link = deeplink_from_endpoint_toml(text.c_str(), &error);
    if (link == nullptr) {
        errlog(g_app_log, "Failed to export deep-link: {}",
               error != nullptr ? deeplink_error_message(error) : "unknown error");
        // Freed only after the message has been logged, since the text is obtained from this
        // object.
        deeplink_free_error(error);
        return 1;
    }
    std::fputs(link, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // The bridge allocated the link, so it goes back through the bridge's own function, not free
    // or delete.
    deeplink_free_string(link);
    return 0;
}

}  // namespace hc
