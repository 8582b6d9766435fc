/*
 * Turns one share link into an item. compatibleLink picks the route by scheme: WireGuard links are
 * read here in full, the base64 VMess form is first rewritten as a standard link, and VLESS gets a
 * strict XHTTP reading before it falls back to the converter. The strict reader builds its item
 * itself and has the core test the configuration, while the other routes build a document and hand
 * it to clientDocumentValue. Failures differ by level: the strict reader answers nullopt so that
 * another route can be tried, and the WireGuard and VMess readers throw UserError. validHost,
 * isUuid and decimal hold the checks these readers share, and no state is kept between calls.
 */
#include "links.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/ip.h"
#include "common/json.h"
#include "common/url.h"
#include "convert.h"
#include "document.h"
#include "errors.h"
#include "xray_checker.h"

namespace vardakit {

using common::Json;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    // substr clamps the length, so a text shorter than the prefix compares unequal instead of
    // throwing.
    return s.substr(0, prefix.size()) == prefix;
}

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number within [lo, hi]; -1 otherwise.
long long decimal(std::string_view s, long long lo, long long hi) {
    // The length limit keeps std::stoll from overflowing, and six digits are enough for the
    // largest bound used here, 65535. Signs, blanks and the empty string fail isDigits, so -1
    // cannot be confused with a parsed value as long as lo is not negative.
    if (!isDigits(s) || s.size() > 6) return -1;
    long long v = std::stoll(std::string(s));
    return v >= lo && v <= hi ? v : -1;
}

bool isHex(std::string_view s) {
    // True for an empty string too, which is how a REALITY link without a short id gets through.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Keeps empty parts and never returns an empty vector: "a,,b" gives "a", "", "b", and "" gives one
// empty string. Callers rely on this to notice stray separators.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = s.find(sep, start);
        out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// --- VLESS with XHTTP --------------------------------------------------------

constexpr std::array kXhttpParams = {"type", "encryption", "security", "sni",        "fp",
                                     "alpn", "pbk",        "sid",      "spx",        "path",
                                     "host", "mode",       "flow",     "headerType", "allowInsecure"};
constexpr std::array kXhttpModes = {"auto", "packet-up", "stream-up", "stream-one"};
constexpr std::array kXhttpAlpn = {"h2", "h3", "http/1.1"};
constexpr size_t kRealityKeyBytes = 32;
constexpr size_t kMaxShortIdBytes = 8;

template <size_t N>
bool oneOf(const std::array<const char*, N>& list, std::string_view value) {
    // Comparing a string_view with the pointer compares the characters, not the addresses, and
    // letter case counts.
    return std::any_of(list.begin(), list.end(), [&](const char* s) { return value == s; });
}

std::optional<Item> parseXhttp(std::string_view link) {
    auto url = common::parseUrl(link);
    if (!url || url->scheme != "vless" || !url->opaque.empty()) return std::nullopt;
    if (!url->hasUser || !isUuid(url->user) || url->hasPassword || !validHost(url->host)) return std::nullopt;
    long long port = 443;
    // A missing port means 443, but one that is written must lie within 1..65535; decimal's -1 is
    // the only negative result.
    if (!url->port.empty() && (port = decimal(url->port, 1, 65535)) < 0) return std::nullopt;

    // Tested on the raw query, before parameters are split and decoded, so an escaped %3B in a
    // value does not count.
    if (url->rawQuery.find(';') != std::string::npos) return std::nullopt;
    auto query = common::parseQuery(url->rawQuery);
    if (!query) return std::nullopt;
    std::map<std::string, std::string> p;
    for (auto& [k, v] : *query) {
        // An unknown name or a repeated one refuses the link, because a setting that was silently
        // dropped could change how the connection behaves. emplace reports a repeat through
        // second.
        if (!oneOf(kXhttpParams, k) || !p.emplace(k, v).second) return std::nullopt;
    }
    // Absent and empty parameters look the same to the checks below. The count test also keeps
    // p[k] from inserting names that were not in the link.
    auto get = [&](const char* k) { return p.count(k) ? p[k] : std::string(); };

    const std::string type = get("type"), security = get("security");
    // Both spellings are accepted, but the configuration always says "xhttp", so they lead to the
    // same item id.
    if (type != "xhttp" && type != "splithttp") return std::nullopt;
    if (!get("encryption").empty() && get("encryption") != "none") return std::nullopt;
    if (!get("flow").empty()) return std::nullopt;
    const std::string insecure = get("allowInsecure");
    // Only values that leave certificate checking on are accepted; "1" or "true" refuses the link.
    if (!insecure.empty() && insecure != "0" && insecure != "false") return std::nullopt;
    if (security != "tls" && security != "reality") return std::nullopt;

    std::string serverName = get("sni");
    // Without sni the address itself becomes the server name, and it goes through validHost again
    // like one that was given.
    if (serverName.empty()) serverName = url->host;
    if (!validHost(serverName)) return std::nullopt;
    std::string path = get("path");
    if (path.empty()) path = "/";
    // path[0] can be read because an empty path has just become "/". A line break is refused since
    // the path ends up in HTTP requests.
    if (path[0] != '/' || path.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    std::string mode = get("mode");
    if (mode.empty()) mode = "auto";
    if (!oneOf(kXhttpModes, mode)) return std::nullopt;
    const std::string host = get("host");
    if (!host.empty() && !validHost(host)) return std::nullopt;

    Json xhttp = {{"path", path}, {"mode", mode}};
    if (!host.empty()) xhttp["host"] = host;
    Json stream = {{"network", "xhttp"}, {"security", security}, {"xhttpSettings", xhttp}};
    const std::string fp = get("fp");
    if (security == "tls") {
        Json tls = {{"serverName", serverName}};
        if (!fp.empty()) tls["fingerprint"] = fp;
        if (!get("alpn").empty()) {
            Json alpn = Json::array();
            for (const std::string& a : split(get("alpn"), ',')) {
                // An empty element is not in the list either, so "h2,http/1.1" passes while "h2,"
                // refuses the whole link.
                if (!oneOf(kXhttpAlpn, a)) return std::nullopt;
                alpn.push_back(a);
            }
            tls["alpn"] = alpn;
        }
        stream["tlsSettings"] = tls;
    } else {
        const std::string pbk = get("pbk"), sid = get("sid");
        // Unpadded URL-safe base64: a 32-byte key is 43 characters long. The decoded key serves
        // only for the length check; the configuration carries the text as given.
        auto key = common::base64Decode(pbk, common::Base64::RawUrl);
        if (!key || key->size() != kRealityKeyBytes) return std::nullopt;
        // Two hex digits make one byte, so the length must be even and at most 16: "ab12" passes
        // and "abc" does not. An empty short id is accepted.
        if (sid.size() % 2 != 0 || sid.size() > 2 * kMaxShortIdBytes || !isHex(sid)) return std::nullopt;
        // REALITY always gets a fingerprint, "chrome" when the link names none, whereas the TLS
        // branch leaves the member out.
        Json reality = {{"serverName", serverName},
                        {"fingerprint", fp.empty() ? std::string("chrome") : fp},
                        {"publicKey", pbk},
                        {"shortId", sid}};
        if (!get("spx").empty()) reality["spiderX"] = get("spx");
        stream["realitySettings"] = reality;
    }

    Json user = {{"id", url->user}, {"encryption", "none"}};
    Json server = {{"address", url->host}, {"port", port}, {"users", Json::array({user})}};
    Json outbound = {
        {"protocol", "vless"}, {"settings", {{"vnext", Json::array({server})}}}, {"streamSettings", stream}};

    Item item;
    item.config = Json{{"log", {{"loglevel", "warning"}}}, {"outbounds", Json::array({outbound})}};
    // The document skips the normalisation but must still be one the core
    // builds (a fingerprint the core does not know, for one).
    auto config = xray::decode(common::canonicalJson(item.config));
    if (!config || !xray::build(*config)) return std::nullopt;
    // The id covers the outbound only, not the name. Links that differ just in their fragment
    // therefore share an id, as do a link with port 443 and one without a port, since defaults are
    // filled in before this point.
    item.id = common::makeId("own-", common::canonicalJson(outbound));
    item.kind = "xhttp-" + security;
    std::string name(common::trimSpace(url->fragment));
    if (name.empty()) name = url->host;
    // The limit counts code points, not bytes, so a Cyrillic name is not cut in the middle of a
    // character.
    item.name = common::truncateCodePoints(name, kMaxLinkName);
    return item;
}

}  // namespace

bool isUuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // With 8-4-4-4-12 digits the dashes fall on indexes 8, 13, 18 and 23, and the total is 36.
        // The length check above keeps these indexes within the text.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

bool validHost(std::string_view host) {
    if (host.empty()) return false;
    // Only a text with a colon or a final digit can be an address literal, so other names skip the
    // parser. A name such as "node1" fails to parse as an address and goes on to the label rules;
    // a colon that belongs to no valid address is refused there.
    if (host.find(':') != std::string_view::npos || std::isdigit(static_cast<unsigned char>(host.back()))) {
        // An address literal names a server only without a zone: a zone is a
        // local interface, no part of the server's address.
        if (auto ip = common::IpAddress::parse(host)) return ip->zone().empty();
    }
    if (host.size() > 253) return false;
    // split keeps empty parts, so "a..b" and a trailing dot both yield an empty label and are
    // refused.
    for (const std::string& label : split(host, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

std::optional<Item> parse(std::string_view link) {
    try {
        return parseXhttp(link);
    } catch (const std::exception&) {
        // Exceptions from parsing or building count as a failed check, which lets compatibleLink
        // go on to the converter.
        return std::nullopt;
    }
}

// --- WireGuard ---------------------------------------------------------------

namespace {

// The parameters a WireGuard link may carry, compared lower-cased.
constexpr std::array kWireGuardParams = {"address", "keepalive", "mtu", "presharedkey", "publickey", "reserved"};

}  // namespace

Item wireGuardLink(std::string_view link) {
    auto url = common::parseUrl(link);
    // Unlike VLESS, the port has no default here: decimal returns -1 for an empty one. The user
    // part is required because it carries the secret key.
    if (!url || !url->hasUser || !validHost(url->host) || decimal(url->port, 1, 65535) < 0)
        throw UserError(kGenericLinkMessage);
    auto query = common::parseQuery(url->rawQuery);
    if (!query) throw UserError(kGenericLinkMessage);

    // First value of each name; then the names in byte order (their lower-cased
    // forms), so a link with several faults always reports the same one.
    std::map<std::string, std::string> params;
    // emplace leaves an existing entry alone, so "MTU=1400&mtu=1300" keeps 1400.
    for (auto& [k, v] : *query) params.emplace(common::toLowerAscii(k), v);

    Json peer = Json::object();
    // Set beforehand, so the member is present even when the link has no publickey; this function
    // does not check the key itself.
    peer["publicKey"] = "";
    Json settings = Json::object();
    for (auto& [name, value] : params) {
        if (!oneOf(kWireGuardParams, name)) throw UserError(kUnknownWireGuardParam);
        if (name == "publickey") {
            peer["publicKey"] = value;
        } else if (name == "presharedkey") {
            if (!value.empty()) peer["preSharedKey"] = value;
        } else if (name == "keepalive") {
            // 0 is a valid value, but an empty one fails in decimal. An empty presharedkey, by
            // contrast, is simply left out.
            long long k = decimal(value, 0, 65535);
            if (k < 0) throw UserError(kGenericLinkMessage);
            peer["keepAlive"] = k;
        } else if (name == "address") {
            settings["address"] = split(value, ',');
        } else if (name == "mtu") {
            long long m = decimal(value, 576, 65535);
            if (m < 0) throw UserError(kGenericLinkMessage);
            settings["mtu"] = m;
        } else if (name == "reserved") {
            auto parts = split(value, ',');
            // The field is exactly three byte values: "1,2,3" becomes [1,2,3], while "1,2" and
            // "1,2,256" are refused.
            if (parts.size() != 3) throw UserError(kGenericLinkMessage);
            Json reserved = Json::array();
            for (const std::string& part : parts) {
                long long r = decimal(part, 0, 255);
                if (r < 0) throw UserError(kGenericLinkMessage);
                reserved.push_back(r);
            }
            settings["reserved"] = reserved;
        }
    }
    peer["endpoint"] = url->hostPort();
    Json out = Json::object();
    out["secretKey"] = url->user;
    out["peers"] = Json::array({peer});
    // settings holds only address, mtu and reserved, so this merge cannot overwrite secretKey or
    // peers.
    for (auto it = settings.begin(); it != settings.end(); ++it) out[it.key()] = it.value();

    Json doc = Json::object();
    if (!url->fragment.empty()) doc["remarks"] = url->fragment;
    doc["outbounds"] = Json::array({Json{{"protocol", "wireguard"}, {"settings", out}}});
    return clientDocumentValue(doc);
}

// --- older VMess form ---------------------------------------------------------

std::string legacyVMess(std::string_view text) {
    std::optional<Json> object;
    // Tries both alphabets, with and without padding. A variant counts only if its bytes parse as
    // a JSON object; otherwise the next one gets its turn.
    for (auto variant : {common::Base64::RawStd, common::Base64::Std, common::Base64::RawUrl, common::Base64::Url}) {
        auto bytes = common::base64Decode(text, variant);
        if (!bytes) continue;
        auto doc = common::parseJson(*bytes);
        if (doc && doc->is_object()) {
            object = std::move(doc);
            break;
        }
    }
    if (!object) throw UserError(kBadVMess);

    // Reads a member as text whatever its JSON type, so port 443 and port "443" give the same
    // result. A missing member reads as an empty string.
    auto field = [&](const char* name) -> std::string {
        auto it = object->find(name);
        if (it == object->end()) return {};
        if (it->is_string()) return it->get<std::string>();
        return common::canonicalJson(*it);
    };
    const std::string add = field("add"), id = field("id"), port = field("port");
    if (!validHost(add) || !isUuid(id) || decimal(port, 1, 65535) < 0) throw UserError(kGenericLinkMessage);
    const std::string aid = field("aid");
    // Absent, empty, 0 and "0" all pass; any other value asks for the alterId mode and gets its
    // own message.
    if (!aid.empty() && aid != "0") throw UserError(kVMessAlterId);

    std::map<std::string, std::string> query;  // names in byte order
    // Pairs of JSON member and link parameter. The names cross over: the JSON "net" becomes
    // "type", while the JSON "type" becomes "headerType".
    constexpr std::array<std::pair<const char*, const char*>, 9> kMembers = {{{"net", "type"},
                                                                              {"tls", "security"},
                                                                              {"sni", "sni"},
                                                                              {"host", "host"},
                                                                              {"path", "path"},
                                                                              {"alpn", "alpn"},
                                                                              {"fp", "fp"},
                                                                              {"scy", "encryption"},
                                                                              {"type", "headerType"}}};
    for (auto [member, param] : kMembers) {
        std::string v = field(member);
        if (!v.empty()) query[param] = v;
    }
    // For gRPC the JSON path holds the service name, so it is passed under that parameter as well.
    // This must follow the loop that fills query; count keeps the lookup from adding an empty
    // "type".
    if (query.count("type") && query["type"] == "grpc" && !field("path").empty()) query["serviceName"] = field("path");

    std::string out = "vmess://" + common::percentEncode(id) + "@";
    // An IPv6 address needs brackets to keep its colons apart from the port: "2001:db8::1" with
    // port 443 becomes "[2001:db8::1]:443".
    out += add.find(':') != std::string::npos ? "[" + add + "]" : add;
    out += ":" + port;
    if (!query.empty()) {
        out += "?";
        bool firstParam = true;
        // The map's order makes the link independent of the order of members in the JSON.
        for (auto& [k, v] : query) {
            if (!firstParam) out += "&";
            firstParam = false;
            out += common::percentEncode(k) + "=" + common::percentEncode(v);
        }
    }
    const std::string ps = field("ps");
    if (!ps.empty()) out += "#" + common::percentEncode(ps);
    return out;
}

// --- dispatch -----------------------------------------------------------------

Item compatibleLink(std::string_view input) {
    std::string link(input);
    if (startsWith(link, "wireguard://") || startsWith(link, "wg://")) return wireGuardLink(link);
    if (startsWith(link, "vmess://") && link.find('@') == std::string::npos)
        link = legacyVMess(std::string_view(link).substr(8));
    if (startsWith(link, "vless://"))
        if (auto item = parse(link)) return std::move(*item);
    if (startsWith(link, "socks5://")) link = "socks://" + link.substr(9);
    auto doc = convertLinks(link);
    if (!doc) throw UserError(kBadConvertedLink);
    return clientDocumentValue(*doc);
}

}  // namespace vardakit
