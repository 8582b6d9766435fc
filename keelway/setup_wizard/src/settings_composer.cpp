/*
 * Produces the client's TOML settings, either by editing the user's own file or by filling in a
 * commented template. The template sections are built from entries that pair a comment with a key
 * line, and each section is built once and then reused. compose_settings_file parses the starting
 * text, writes the settings into the resulting Document, and appends a new listener part when the
 * document has no entry for the chosen kind. A failure comes back as a message in the string
 * alternative of the result.
 */
#include "keelway/setup_wizard/settings_composer.h"

#include <fmt/format.h>

#include "keelway/deeplink-bridge/endpoint.h"
#include "keelway/setup_wizard/endpoint_sources.h"

namespace hc::wizard {
namespace {

using toml_preserving::Document;
using toml_preserving::ItemKind;

// The sample domain of the exclusion comments.
constexpr std::string_view SAMPLE_DOMAIN = "example.org";
constexpr std::string_view RESOLVER_A = "8.8.8.8";
constexpr std::string_view RESOLVER_B = "1.1.1.1";

// Shared by template_document and the listener rebuild in compose_settings_file, so both write the
// same heading. No nested kind follows it here; the rebuild adds one.
constexpr std::string_view LISTENER_HEADER =
    "\n"
    "# Defines the way to listen to network traffic by the kind of the nested table.\n"
    "# Possible types:\n"
    "#   * socks: SOCKS5 proxy with UDP support,\n"
    "#   * tun: TUN device.\n"
    "[listener]\n";

// The comment is plain text that may span lines and gets its "# " marks only when printed. The key
// line is printed as it stands, so one that already begins with "# " appears in the file as a
// disabled setting.
struct Entry {
    std::string comment;
    std::string key_line;
};

// The result ends with a newline but no blank line, so callers decide on the spacing between
// entries.
std::string block(const Entry& e) {
    return comment_out(e.comment) + "\n" + e.key_line + "\n";
}

// Quotes and backslashes must be escaped inside a TOML basic string, so text values that come from
// the settings go through here instead of being wrapped in quotes by hand.
std::string string_value(std::string_view text) {
    std::string out;
    append_toml_basic_string(out, text);
    return out;
}

// Writes the array on one line: items a and b give ["a", "b"], and an empty list gives [], which
// is still a valid value.
std::string array_value(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "" : ", ";
        out += string_value(items[i]);
    }
    return out + "]";
}

std::string bool_value(bool b) {
    return b ? "true" : "false";
}

// The template's route arrays: one quoted route and a comma per line.
std::string route_lines(const std::vector<std::string>& routes) {
    std::string out = "[";
    for (size_t i = 0; i < routes.size(); ++i) {
        out += i == 0 ? "" : "\n";
        // Routes are quoted without escaping, so only text free of quotes and backslashes, such as
        // CIDR notation, may be passed in. The comma after the last route is allowed in a TOML
        // array.
        out += "\"" + routes[i] + "\",";
    }
    return out + "]";
}

std::string exclusions_comment() {
    const std::string d(SAMPLE_DOMAIN);
    // The text is a format string: {0} may be repeated for the one argument, and a literal brace
    // added to the text would have to be doubled.
    return fmt::format(
        "Domains and addresses which should be routed in a special manner.\n"
        "Supported syntax:\n"
        "  * domain name\n"
        "    * if starts with \"*.\", any subdomain of the domain will be matched including\n"
        "      www-subdomain, but not the domain itself (e.g., `*.{0}` will match\n"
        "      `sub.{0}`, `sub.sub.{0}`, `www.{0}`, but not `{0}`)\n"
        "    * if starts with \"www.\" or it's just a domain name, the domain itself and its\n"
        "      www-subdomain will be matched (e.g. `{0}` and `www.{0}` will\n"
        "      match `{0}` `www.{0}`, but not `sub.{0}`)\n"
        "  * ip address\n"
        "    * recognized formats are:\n"
        "      * [IPv6Address]:port\n"
        "      * [IPv6Address]\n"
        "      * IPv6Address\n"
        "      * IPv4Address:port\n"
        "      * IPv4Address\n"
        "    * if port is not specified, any port will be matched\n"
        "  * CIDR range\n"
        "    * recognized formats are:\n"
        "      * IPv4Address/mask\n"
        "      * IPv6Address/mask",
        d);
}

// These keys belong to the document root, so this section must stay ahead of any table header; a
// TOML key is taken into the last table opened above it.
std::string build_top_level() {
    const std::vector<Entry> entries = {
        {"Logging level [info, debug, trace]", "loglevel = \"info\""},
        {"VPN mode.\nDefines client connections routing policy:\n* general: route through a VPN endpoint all "
         "connections except ones which destinations are in exclusions,\n* selective: route through a VPN endpoint "
         "only the connections which destinations are in exclusions.",
         "vpn_mode = \"general\""},
        {"When disabled, all connection requests are routed directly to target hosts\nin case connection to VPN "
         "endpoint is lost. This helps not to break an\nInternet connection if user has poor connectivity to an "
         "endpoint.\nWhen enabled, incoming connection requests which should be routed through\nan endpoint will not "
         "be routed directly in that case.",
         "killswitch_enabled = true"},
        {"When the kill switch is enabled, on platforms where inbound connections are blocked by the\nkill switch, "
         "allow inbound connections to these local ports. An array of integers.",
         "killswitch_allow_ports = []"},
        {"When enabled, a post-quantum group may be used for key exchange\nin TLS handshakes initiated by the VPN "
         "client.",
         "post_quantum_group_enabled = true"},
        {fmt::format("When enabled, all TCP connections to scannable ports are initially\nrouted through a fake "
                     "upstream to read the TLS SNI before making any real connection.\nThis ensures site exclusions "
                     "work correctly when a secure DNS resolver is configured\noutside of Halcove VPN, or when the "
                     "exclusion list contains wildcard entries (e.g. *.{}).",
                     SAMPLE_DOMAIN),
         "# exclusions_tcp_early_ack_enabled = false"},
        {"When enabled, DNS-resolvable exclusions are pre-resolved in the background after the\nexclusion list is "
         "updated. This populates the suspects cache so that connections to\nexcluded hosts are routed correctly "
         "without waiting for the first DNS response.",
         "# exclusions_preresolve_enabled = true"},
        {"Maximum number of exclusion domains to pre-resolve per cycle.", "# exclusions_preresolve_max_queries = 50"},
        {"Comma-separated list of ports considered \"scannable\" for domain extraction and exclusion matching.\n"
         "Supports individual ports and ranges, e.g. `443,80,8080:8090,853`.\nIf empty, the default list is used.",
         "# exclusions_scannable_ports = \"443,80,8080,8008,853\""},
        {exclusions_comment(), "exclusions = []"},
    };
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Puts a blank line between entries but none before the first or after the last.
        out += i == 0 ? "" : "\n";
        out += block(entries[i]);
    }
    return out;
}

std::string build_endpoint() {
    const std::vector<Entry> entries = {
        {"Endpoint host name, used for TLS session establishment", "hostname = \"\""},
        {"Endpoint addresses (IP:port or hostname:port).\nThe exact address is selected by the pinger. Hostnames are "
         "resolved via DNS\nat connect time.",
         "addresses = []"},
        {"Custom SNI value for TLS handshake.\nIf set, this value is used as the TLS SNI instead of the hostname.",
         "custom_sni = \"\""},
        {"Whether IPv6 traffic can be routed through the endpoint", "has_ipv6 = true"},
        {"Username for authorization", "username = \"\""},
        {"Password for authorization", "password = \"\""},
        {"TLS client random prefix and mask (hex string, format: prefix[/mask])", "client_random = \"\""},
        {"TLS client random auth key (hex string). When set, part of client_random is derived from this key, the "
         "SNI, and other random bytes using HKDF-SHA256 + AES-128",
         "client_random_auth_key = \"\""},
        {"Skip the endpoint certificate verification?\nThat is, any certificate is accepted with this one set to "
         "true.",
         "skip_verification = false"},
        {"Endpoint certificate in PEM format.\nIf not specified, the endpoint certificate is verified using the "
         "system storage.",
         "certificate = \"\""},
        {"Protocol to be used to communicate with the endpoint [http2, http3]", "upstream_protocol = \"http2\""},
        {"TLS ClientHello fingerprint to mimic [chrome, chrome_canary, safari, firefox, okhttp, openssl, "
         "boringssl]. default is a deprecated alias of boringssl",
         "tls_profile = \"chrome\""},
        {"Is anti-DPI measures should be enabled", "anti_dpi = false"},
        {"Human-readable server display name.\nExported in the deep-link, unused otherwise.", "name = \"\""},
        {fmt::format("DNS upstreams. Default: Halcove DNS unfiltered.\nOne of the following kinds:\n* {0}:53 -- "
                     "plain DNS\n* tcp://{0}:53 -- plain DNS over TCP\n* tls://{1} -- DNS-over-TLS\n* "
                     "https://{2}/dns-query -- DNS-over-HTTPS\n* sdns://... -- DNS stamp (see {3})\n* "
                     "quic://{2}:8853 -- DNS-over-QUIC",
                     RESOLVER_A, RESOLVER_B, HALCOVE_DNS_HOST, DNS_STAMPS_ADDRESS),
         "dns_upstreams = []"},
    };
    // The section's own comment goes above the header, and the keys must follow the header
    // directly to belong to the endpoint table.
    std::string out = comment_out("VPN server endpoint settings") + "\n[endpoint]\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        // Only the DNS entry is set apart by a blank line. It is recognised by the start of its
        // key line, so renaming the key or disabling it with "# " would lose the gap.
        out += entries[i].key_line.starts_with("dns_upstreams") ? "\n" : "";
        out += block(entries[i]);
    }
    return out;
}

// When the other listener kind is chosen, this whole section is passed through comment_out. The
// buffer size lines then carry two "# " marks, and removing one level brings back the section
// exactly as written here.
std::string build_tun() {
    const std::vector<Entry> entries = {
        {"Name of the interface used for connections made by the VPN client.\nOn Linux, Windows and macOS, it is "
         "detected automatically if not specified.\nOn Windows, an interface index as shown by `route print`, "
         "written as a string, may be used instead of a name.",
         "bound_if = \"\""},
        {"Routes in CIDR notation to set to the virtual interface",
         "included_routes = " + route_lines(default_included_routes())},
        {"Routes in CIDR notation to exclude from routing through the virtual interface",
         "excluded_routes = " + route_lines(default_excluded_routes())},
        {"MTU size on the interface", "mtu_size = 1350"},
        {"TCP receive window size in bytes. 0 uses optimized default (256 KB). Adjust only for constrained "
         "environments",
         "# tcp_recv_buf_size = 0"},
        {"TCP send buffer size in bytes. 0 uses optimized default (256 KB). Adjust only for constrained environments",
         "# tcp_send_buf_size = 0"},
        {"Allow changing system DNS servers", "change_system_dns = true"},
        {"TUN / Wintun device name.\nOn Linux: TUN interface name (empty = kernel-assigned).\nOn macOS: request a "
         "specific `utun<N>` unit (empty = kernel-assigned).\nOn Windows: Wintun adapter name (empty = "
         "auto-generated from hostname).",
         "device_name = \"\""},
        {"Attach to a pre-existing TUN device named `device_name` instead of creating one. Requires `device_name` to "
         "be non-empty. Linux only; ignored on Windows and macOS.",
         "use_existing = false"},
    };
    std::string out = "[listener.tun]\n";
    for (const auto& e : entries) {
        out += block(e);
    }
    return out;
}

// The address is placed between quotes without escaping, so the default must not contain quotes or
// backslashes.
std::string build_socks() {
    std::string out = "[listener.socks]\n";
    out += block({"IP address to bind the listener to", "address = \"" + default_socks_address() + "\""});
    out += block({"Username for authentication if desired", "username = \"\""});
    out += block({"Password for authentication if desired", "password = \"\""});
    return out;
}

// An unset value is written as an empty string, so the key stays in the file for the user to fill
// in. The reader sets an optional field whenever its key holds a valid string, so unset and empty
// are not told apart after a round trip.
std::string optional_text(const std::optional<std::string>& text) {
    return string_value(text.value_or(std::string()));
}

}  // namespace

// Marks every line, including blank ones, and returns text without a final newline, which callers
// add where they need it. For example, "a", an empty line and "b" become "# a", "# " and "# b". A
// newline at the very end starts no extra line, and empty input gives empty output.
std::string comment_out(std::string_view text) {
    std::string out;
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A carriage return is dropped only as part of a CRLF ending; one at the end of text that
        // has no closing newline is kept.
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        out += first ? "" : "\n";
        first = false;
        out += "# ";
        out += line;
        // The last line had no newline. Going on would add 1 to npos, wrap start round to 0 and
        // repeat the text forever.
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

// The text is built on the first call and kept in a static, so the returned reference stays valid
// afterwards. The endpoint, tun and socks accessors below work the same way.
const std::string& top_level_section() {
    static const std::string text = build_top_level();
    return text;
}

const std::string& endpoint_section() {
    static const std::string text = build_endpoint();
    return text;
}

const std::string& tun_section() {
    static const std::string text = build_tun();
    return text;
}

const std::string& socks_section() {
    static const std::string text = build_socks();
    return text;
}

std::string_view listener_header() {
    return LISTENER_HEADER;
}

// Ends with a bare listener table on purpose: since it holds neither kind, compose_settings_file
// goes through its rebuild step, which adds the chosen kind as live keys and the other one as
// comments.
std::string template_document() {
    return top_level_section() + "\n" + endpoint_section() + "\n" + std::string(LISTENER_HEADER);
}

// With a path, the user's file is the starting text; without one, the template is. Either way the
// document must have endpoint and listener as standard tables, and other forms are refused with a
// message. Nothing is written to disk here; the caller receives the edited Document.
std::variant<Document, std::string> compose_settings_file(const std::optional<std::string>& path,
                                                          const Settings& settings) {
    std::variant<Document, std::string> parsed = std::string();
    if (path.has_value()) {
        auto read = read_text_file(*path);
        if (std::holds_alternative<FileReadError>(read)) {
            return "Couldn't read file: " + *path;
        }
        parsed = Document::parse(std::get<std::string>(read));
        if (auto* error = std::get_if<std::string>(&parsed)) {
            return "Couldn't parse file content: " + *error;
        }
    } else {
        parsed = Document::parse(template_document());
        if (auto* error = std::get_if<std::string>(&parsed)) {
            return "Couldn't parse fabricated document: " + *error;
        }
    }
    // Both branches above have returned on an error message, so the variant holds a Document here
    // and std::get cannot throw.
    Document doc = std::get<Document>(std::move(parsed));
    // A value of the user's file that stays as it is keeps the user's writing of it (the
    // comments inside a multi-line exclusions array, say); the template's values are
    // written in the composer's own form.
    bool users_text = path.has_value();
    // Both variables are captured by reference because the rebuild below replaces doc and clears
    // users_text, and the listener values must then reach the new document in the template's form.
    // An empty table path stands for the document root.
    auto set = [&doc, &users_text](const toml_preserving::Path& table, std::string_view key, std::string_view value) {
        return users_text ? doc.update(table, key, value) : doc.assign(table, key, value);
    };

    set({}, "loglevel", string_value(settings.loglevel));
    set({}, "vpn_mode", string_value(settings.vpn_mode));
    set({}, "killswitch_enabled", bool_value(settings.killswitch_enabled));
    set({}, "post_quantum_group_enabled", bool_value(settings.post_quantum_group_enabled));
    set({}, "exclusions", array_value(settings.exclusions));

    const Endpoint& e = settings.endpoint;
    if (doc.kind({}, "endpoint") != ItemKind::StandardTable) {
        return std::string("Endpoint table not found");
    }
    const toml_preserving::Path endpoint{"endpoint"};
    // The values are already encoded as TOML, so strings carry their quotes and booleans do not. A
    // new endpoint key needs an entry here, one in build_endpoint for the template, and one in the
    // reader's endpoint_keys to be read back.
    const std::pair<const char*, std::string> endpoint_values[] = {
        {"hostname", string_value(e.hostname)},
        {"addresses", array_value(e.addresses)},
        {"has_ipv6", bool_value(e.has_ipv6)},
        {"username", string_value(e.username)},
        {"password", string_value(e.password)},
        {"client_random", string_value(e.client_random)},
        {"client_random_auth_key", string_value(e.client_random_auth_key)},
        {"skip_verification", bool_value(e.skip_verification)},
        {"anti_dpi", bool_value(e.anti_dpi)},
        {"certificate", optional_text(e.certificate)},
        {"upstream_protocol", string_value(e.upstream_protocol)},
        {"tls_profile", string_value(e.tls_profile)},
        {"custom_sni", string_value(e.custom_sni)},
        {"name", optional_text(e.name)},
        {"dns_upstreams", array_value(e.dns_upstreams)},
    };
    for (const auto& [key, value] : endpoint_values) {
        // A refused write is reported with the same message as a missing table.
        if (!set(endpoint, key, value)) {
            return std::string("Endpoint table not found");
        }
    }

    if (doc.kind({}, "listener") != ItemKind::StandardTable) {
        return std::string("Listener table not found");
    }
    // Whatever is not a SOCKS listener is treated as TUN, so a third alternative in the variant
    // would make the std::get<TunListener> below throw.
    const bool socks = std::holds_alternative<SocksListener>(settings.listener);
    const std::string kind = socks ? "socks" : "tun";
    // Reached for the template, which has neither kind, and for a user's file that is switched to
    // the other kind. For example, a file with only [listener.socks] and settings that ask for TUN
    // loses its old listener part and gets a live [listener.tun] followed by the SOCKS section as
    // comments.
    if (!doc.contains({"listener"}, kind)) {
        // The old table has to go first: the text appended below defines [listener] again, and
        // TOML refuses a table defined twice.
        doc.remove({}, "listener");
        // Printing the document carries over the root and endpoint values set above. The listener
        // part can simply be added at the end, because its header closes whichever table was open
        // before it.
        std::string text = doc.print() + "\n" + std::string(LISTENER_HEADER) + "\n" +
                           (socks ? socks_section() : tun_section()) + "\n" +
                           comment_out(socks ? tun_section() : socks_section());
        // The appended part is plain text until it is parsed, and the listener values below can
        // only be set on a Document.
        auto rebuilt = Document::parse(text);
        if (auto* error = std::get_if<std::string>(&rebuilt)) {
            return "Couldn't parse rebuilt document: " + *error;
        }
        doc = std::get<Document>(std::move(rebuilt));
        users_text = false;  // the listener part is the template's now
    }
    const toml_preserving::Path table{"listener", kind};
    // One message serves both the check of the table and a failed write into it.
    const std::string missing = socks ? "SOCKS listener table not found" : "TUN listener table not found";
    // An entry of the chosen kind skips the rebuild whatever its form, so the form is checked here
    // before keys are written into it.
    if (doc.kind({"listener"}, kind) != ItemKind::StandardTable) {
        return missing;
    }
    // Keys of the TUN table that are not listed here, such as the TCP buffer sizes, keep what the
    // document already says.
    std::vector<std::pair<const char*, std::string>> values;
    if (socks) {
        const auto& s = std::get<SocksListener>(settings.listener);
        values = {{"address", string_value(s.address)},
                  {"username", optional_text(s.username)},
                  {"password", optional_text(s.password)}};
    } else {
        const auto& t = std::get<TunListener>(settings.listener);
        values = {{"bound_if", string_value(t.bound_if)},
                  {"included_routes", array_value(t.included_routes)},
                  {"excluded_routes", array_value(t.excluded_routes)},
                  {"mtu_size", std::to_string(t.mtu_size)},
                  {"change_system_dns", bool_value(t.change_system_dns)},
                  {"device_name", string_value(t.device_name)},
                  {"use_existing", bool_value(t.use_existing)}};
    }
    for (const auto& [key, value] : values) {
        if (!set(table, key, value)) {
            return missing;
        }
    }
    return doc;
}

}  // namespace hc::wizard
