/*
 * Builds the configuration text for a native engine from a transferred profile. nativeConfig picks
 * a builder by kind; the builders check the text against a list of permitted names or a strict URL
 * form, and three of them write in a local SOCKS port chosen by the caller. Anything unacceptable
 * ends in bad(), which throws the same UserError for every fault. JSON results go through
 * canonicalJson and TOML ones through the writer below, so the output is a fresh print of the
 * checked settings, while kovex text is returned as it came.
 */
#include "native.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "common/encoding.h"
#include "common/toml_text.h"
#include "common/url.h"
#include "errors.h"
#include "links.h"

namespace vardakit {
namespace {

using common::Json;

[[noreturn]] void bad() {
    throw UserError(kBadTransfer);
}

// The results are views into names, so that text must outlive them. Runs of blanks yield no empty
// entries.
std::vector<std::string_view> splitBlanks(std::string_view names) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < names.size()) {
        while (i < names.size() && names[i] == ' ') ++i;
        size_t j = i;
        while (j < names.size() && names[j] != ' ') ++j;
        if (j > i) out.push_back(names.substr(i, j - i));
        i = j;
    }
    return out;
}

bool nameAllowed(std::string_view key, const std::vector<std::string_view>& allowed) {
    // The permitted names were split at blanks, so none of them can contain one.
    if (key.find(' ') != std::string_view::npos) return false;
    for (auto a : allowed)
        if (a == key) return true;
    return false;
}

bool onlyKeysToml(const toml::table& table, std::string_view names) {
    auto allowed = splitBlanks(names);
    for (const auto& [key, value] : table) {
        (void)value;
        if (!nameAllowed(key.str(), allowed)) return false;
    }
    return true;
}

// The port and both LAN switches are overwritten whatever the transfer says, so the proxy is not
// opened to the local network by an imported profile. Values of the other permitted members are
// passed on unchecked.
std::string mieruConfig(const Transfer& t, int port) {
    auto doc = common::parseJson(t.config);
    if (!doc || !doc->is_object()) bad();
    if (!onlyKeys(*doc,
                  "profiles activeProfile socks5Port socks5ListenLAN httpProxyListenLAN loggingLevel advancedSettings"))
        bad();
    (*doc)["socks5Port"] = port;
    (*doc)["socks5ListenLAN"] = false;
    (*doc)["httpProxyListenLAN"] = false;
    return common::canonicalJson(*doc);
}

bool parsePort(std::string_view digits, int& port) {
    if (digits.empty() || digits.size() > 5) return false;
    int v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars stops at the first character it cannot use, so "443x" is caught by comparing the
    // end pointer. A minus sign would parse, but the range check refuses the result.
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    if (v < 1 || v > 65535) return false;
    // Written only on success; on failure the caller's variable keeps its value.
    port = v;
    return true;
}

std::string naiveConfig(const Transfer& t, int port) {
    // A literal '?' or '#' can only start a query or a fragment: escaped
    // user names and passwords never hold one.
    if (t.config.find_first_of("?#") != std::string::npos) bad();
    auto url = common::parseUrl(t.config);
    if (!url || !url->opaque.empty()) bad();
    if (url->scheme != "https" && url->scheme != "quic") bad();
    if (!url->hasUser) bad();
    if (!validHost(url->host)) bad();
    int serverPort = 0;
    // The port must be written out, as parsePort refuses an empty string.
    if (!parsePort(url->port, serverPort)) bad();
    // Even a lone "/" after the port is refused.
    if (!url->rawPath.empty()) bad();

    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = url->host;
    // Trimming first drops the final newline, which would otherwise add an empty last line to the
    // array.
    std::string_view ca = common::trimSpace(t.ca);
    if (!ca.empty()) {
        Json lines = Json::array();
        size_t start = 0;
        while (true) {
            size_t nl = ca.find('\n', start);
            // Without a further newline nl is npos, which as a count takes the rest of the text.
            lines.push_back(std::string(ca.substr(start, nl == std::string_view::npos ? nl : nl - start)));
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        tls["certificate"] = std::move(lines);
    }
    Json outbound = Json::object();
    outbound["type"] = "naive";
    outbound["server"] = url->host;
    outbound["server_port"] = serverPort;
    outbound["username"] = url->user;
    outbound["password"] = url->password;
    // The scheme decides the transport: "quic" sets this to true and "https" to false.
    outbound["quic"] = url->scheme == "quic";
    outbound["tls"] = std::move(tls);
    Json inbound = Json::object();
    inbound["type"] = "socks";
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = port;
    Json doc = Json::object();
    doc["inbounds"] = Json::array({std::move(inbound)});
    doc["outbounds"] = Json::array({std::move(outbound)});
    return common::canonicalJson(doc);
}

constexpr std::string_view kKovexKeys[] = {
    "PrivateKey",
    "Address",
    "DNS",
    "MTU",
    "Jc",
    "Jmin",
    "Jmax",
    "S1",
    "S2",
    "S3",
    "S4",
    "H1",
    "H2",
    "H3",
    "H4",
    "I1",
    "I2",
    "I3",
    "I4",
    "I5",
    "HeaderProtectionKey",
    "RandomTrailers",
    "PublicKey",
    "PresharedKey",
    "AllowedIPs",
    "Endpoint",
    "PersistentKeepalive",
};

// Checks names only, with exact letter case, and leaves values alone. A section header other than
// the two listed has no "=" and is refused.
bool kovexLineOk(std::string_view line) {
    line = common::trimSpace(line);
    if (line.empty() || line.front() == '#' || line == "[Interface]" || line == "[Peer]") return true;
    // Splitting at the first "=" leaves the padding of a base64 key in the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = common::trimSpace(line.substr(0, eq));
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return false;
    for (auto k : kKovexKeys)
        if (k == key) return true;
    return false;
}

// The only builder without a port: it approves the text line by line and returns it byte for byte.
std::string kovexConfig(const Transfer& t) {
    std::string_view text = t.config;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (!kovexLineOk(text.substr(start, nl == std::string_view::npos ? nl : nl - start))) bad();
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (text.find("[Interface]") == std::string_view::npos || text.find("[Peer]") == std::string_view::npos) bad();
    return t.config;
}

// The settings file's writer. Every string is a basic string ("..." with
// TOML's escapes, so no value can end it early or span lines) and every array
// sits on one line, which is also the form in which the router client finds
// the server in `addresses`. Tables keep their keys sorted, so the same
// settings always print the same bytes: the profile id is a digest of them.
using common::appendTomlString;

void appendTomlKey(std::string& out, std::string_view key) {
    // Any other character needs quotes: a key "a.b" written bare would be read as table a with key
    // b. An empty key is quoted as well.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (bare) {
        out += key;
    } else {
        appendTomlString(out, key);
    }
}

void appendTomlFloat(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    // Handled before the number formatting, since "inf" has neither "." nor "e" and would
    // otherwise get ".0" appended.
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back the same
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    out += text;
    // Without a point or exponent the text would read back as an integer: 5 prints as "5" and
    // becomes "5.0", while "1e+20" stays as it is.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Declared ahead because inline tables and values call each other for nested data.
void appendTomlInline(std::string& out, const toml::node& node);

void appendTomlInlineTable(std::string& out, const toml::table& table) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : table) {
        out += first ? " " : ", ";
        first = false;
        appendTomlKey(out, key.str());
        out += " = ";
        appendTomlInline(out, value);
    }
    // An empty table prints as "{}", one with two keys as "{ a = 1, b = 2 }".
    out += first ? "}" : " }";
}

void appendTomlInline(std::string& out, const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            appendTomlString(out, node.as_string()->get());
            return;
        case toml::node_type::integer:
            out += std::to_string(node.as_integer()->get());
            return;
        case toml::node_type::floating_point:
            appendTomlFloat(out, node.as_floating_point()->get());
            return;
        case toml::node_type::boolean:
            out += node.as_boolean()->get() ? "true" : "false";
            return;
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            // The reader's own printing of dates and times (RFC 3339).
            std::ostringstream text;
            // Each as_ call returns null unless the node has that type, so exactly one of the
            // three prints.
            if (const auto* d = node.as_date()) text << d->get();
            if (const auto* tm = node.as_time()) text << tm->get();
            if (const auto* dt = node.as_date_time()) text << dt->get();
            out += text.str();
            return;
        }
        case toml::node_type::array: {
            const toml::array& array = *node.as_array();
            out += '[';
            for (size_t i = 0; i < array.size(); ++i) {
                if (i) out += ", ";
                appendTomlInline(out, array[i]);
            }
            out += ']';
            return;
        }
        case toml::node_type::table:
            appendTomlInlineTable(out, *node.as_table());
            return;
        case toml::node_type::none:
            return;
    }
}

// Key/value lines of a table's own values, then a [header] section for each
// of its tables.
void appendTomlTable(std::string& out, const toml::table& table, const std::string& path) {
    for (const auto& [key, value] : table) {
        // Tables wait for the second loop: in TOML a line after a [header] belongs to that
        // section, so a plain value printed later would move into the sub-table. Arrays of tables
        // are not tables here and print inline.
        if (value.is_table()) continue;
        appendTomlKey(out, key.str());
        out += " = ";
        appendTomlInline(out, value);
        out += '\n';
    }
    for (const auto& [key, value] : table) {
        if (!value.is_table()) continue;
        // Carries the full dotted path, quoted where needed: table "x" inside "endpoint" gets the
        // header [endpoint.x].
        std::string sub = path;
        if (!sub.empty()) sub += '.';
        appendTomlKey(sub, key.str());
        if (!out.empty()) out += '\n';
        out += '[' + sub + "]\n";
        appendTomlTable(out, *value.as_table(), sub);
    }
}

std::string tomlText(const toml::table& doc) {
    std::string out;
    appendTomlTable(out, doc, "");
    return out;
}

std::string keelwayConfig(const Transfer& t, int port) {
    toml::table doc;
    try {
        doc = toml::parse(t.config);
    } catch (const toml::parse_error&) {
        // Turns the parser's exception into the UserError that callers expect.
        bad();
    }
    if (!onlyKeysToml(doc, "loglevel vpn_mode killswitch_enabled endpoint listener")) bad();
    const toml::table* endpoint = doc["endpoint"].as_table();
    // as_table returns null both for a missing endpoint and for one that is not a table.
    if (endpoint == nullptr || endpoint->empty()) bad();
    if (!onlyKeysToml(*endpoint,
                      "name hostname addresses has_ipv6 username password skip_verification certificate "
                      "upstream_protocol dns_upstreams"))
        bad();
    toml::table socks;
    socks.insert("address", "127.0.0.1:" + std::to_string(port));
    toml::table listener;
    listener.insert("socks", std::move(socks));
    // Replaces the whole listener, so one that came with the transfer is tolerated by name but
    // nothing of it survives.
    doc.insert_or_assign("listener", std::move(listener));
    return tomlText(doc);
}

}  // namespace

// Checks the top level only: nested objects and the values are not examined. An empty object
// passes, and anything that is not an object fails.
bool onlyKeys(const Json& object, std::string_view names) {
    if (!object.is_object()) return false;
    auto allowed = splitBlanks(names);
    for (const auto& [key, value] : object.items()) {
        (void)value;
        if (!nameAllowed(key, allowed)) return false;
    }
    return true;
}

std::string nativeConfig(const Transfer& t, int port) {
    if (t.kind == "mieru") return mieruConfig(t, port);
    if (t.kind == "naive") return naiveConfig(t, port);
    if (t.kind == "kovex") return kovexConfig(t);
    if (t.kind == "keelway") return keelwayConfig(t, port);
    // bad() does not return, so an unknown kind ends in the exception and the function needs no
    // return after it.
    bad();
}

}  // namespace vardakit
