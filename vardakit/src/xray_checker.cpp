/*
 * Judges a proxy configuration document in two passes without touching files or the network.
 * decode parses the bytes and checks that sections, outbounds and their nested members have the
 * expected JSON types; build then checks the values: ports, keys, names from fixed lists and
 * routing tags. build must only be given a Config that decode returned, because it reads some
 * members as strings or arrays without testing their type again. Both passes reach members through
 * the same small readers, which treat null as absent, and a refusal at any depth travels up as
 * false or nullopt with no reason attached.
 */
#include "xray_checker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/ip.h"
#include "links.h"

namespace vardakit::xray {

using common::Json;

namespace {

// ---------------------------------------------------------------------------
// Rule table. Everything the checker accepts is listed here; the functions
// below only apply it. Extend a list together with a case in
// xray_checker_test.cpp.

// Outbound protocols the client core can build. The core's loader reads the
// name without regard to letter case ("VLESS" is vless).
constexpr std::array kProtocols = {"freedom", "blackhole", "dns",    "loopback",    "socks",     "http",
                                   "vless",   "vmess",     "trojan", "shadowsocks", "wireguard", "hysteria"};
// Protocols that talk to a server given by address and port.
constexpr std::array kServerProtocols = {"socks", "http", "vless", "vmess", "trojan", "shadowsocks", "hysteria"};
// The empty entry lets the member be left out: text() returns "" for a missing value, and that is
// what gets looked up here. The other lists that hold "" work the same way.
constexpr std::array kVlessFlows = {"", "xtls-rprx-vision", "xtls-rprx-vision-udp443"};
constexpr std::array kVmessSecurities = {"", "auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"};
// Shadowsocks methods with the key length the 2022 methods need (0: any non-empty password).
struct SsMethod {
    const char* name;
    // Counted in decoded bytes, not in characters of the base64 text.
    size_t keyBytes;
};
constexpr std::array kSsMethods = {
    SsMethod{"aes-128-gcm", 0},
    SsMethod{"aes-256-gcm", 0},
    SsMethod{"chacha20-poly1305", 0},
    SsMethod{"chacha20-ietf-poly1305", 0},
    SsMethod{"xchacha20-poly1305", 0},
    SsMethod{"xchacha20-ietf-poly1305", 0},
    SsMethod{"none", 0},
    SsMethod{"plain", 0},
    SsMethod{"2022-blake3-aes-128-gcm", 16},
    SsMethod{"2022-blake3-aes-256-gcm", 32},
    SsMethod{"2022-blake3-chacha20-poly1305", 32},
};
constexpr size_t kWireGuardKeyBytes = 32;
constexpr long long kWireGuardMinMtu = 576;
constexpr size_t kRealityKeyBytes = 32;
// Counts hex digits, two to a byte, so 16 digits make an id of at most 8 bytes.
constexpr size_t kRealityMaxShortIdDigits = 16;
constexpr std::array kNetworks = {"",     "raw",   "tcp",       "ws",          "kcp",     "mkcp",
                                  "grpc", "xhttp", "splithttp", "httpupgrade", "hysteria"};
constexpr std::array kSecurities = {"", "none", "tls", "reality"};
constexpr std::array kFingerprints = {"",      "chrome", "firefox", "safari", "ios",        "android",
                                      "edge",  "360",    "qq",      "random", "randomized", "randomizednoalpn",
                                      "unsafe"};
constexpr std::array kXhttpModes = {"", "auto", "packet-up", "stream-up", "stream-one"};
constexpr long long kKcpMinMtu = 576, kKcpMaxMtu = 1460, kKcpMinTti = 10, kKcpMaxTti = 100;
constexpr int kHysteriaVersion = 2;

// Top-level sections and the JSON type each must have.
enum class Shape { Object, Array, ObjectOrArray };
struct Section {
    const char* name;
    Shape shape;
};
// Sections not named here are neither checked nor refused, and a listed one may be missing or
// null. Since decode walks "outbounds" right after this table is applied, its Array shape has to
// stay.
constexpr std::array kSections = {
    Section{"dns", Shape::Object},
    Section{"log", Shape::Object},
    Section{"stats", Shape::Object},
    Section{"policy", Shape::Object},
    Section{"fakedns", Shape::ObjectOrArray},
    Section{"routing", Shape::Object},
    Section{"outbounds", Shape::Array},
    Section{"observatory", Shape::Object},
    Section{"burstObservatory", Shape::Object},
    Section{"inbounds", Shape::Array},
};
// Member types inside an outbound and its stream settings.
struct Member {
    const char* name;
    Json::value_t type;  // string, object, array, or number_integer for any number
};
// Only the types of listed members are checked, and a member missing from a table passes with any
// type. If build starts reading a new member with get<std::string>(), list it here first, or a
// wrong type will throw instead of being refused.
constexpr std::array kOutboundMembers = {
    Member{"protocol", Json::value_t::string},    Member{"tag", Json::value_t::string},
    Member{"settings", Json::value_t::object},    Member{"streamSettings", Json::value_t::object},
    Member{"mux", Json::value_t::object},         Member{"proxySettings", Json::value_t::object},
    Member{"sendThrough", Json::value_t::string},
};
constexpr std::array kStreamMembers = {
    Member{"network", Json::value_t::string},           Member{"security", Json::value_t::string},
    Member{"tlsSettings", Json::value_t::object},       Member{"realitySettings", Json::value_t::object},
    Member{"rawSettings", Json::value_t::object},       Member{"tcpSettings", Json::value_t::object},
    Member{"wsSettings", Json::value_t::object},        Member{"kcpSettings", Json::value_t::object},
    Member{"grpcSettings", Json::value_t::object},      Member{"xhttpSettings", Json::value_t::object},
    Member{"splithttpSettings", Json::value_t::object}, Member{"httpupgradeSettings", Json::value_t::object},
    Member{"hysteriaSettings", Json::value_t::object},  Member{"sockopt", Json::value_t::object},
    Member{"finalmask", Json::value_t::object},
};
// One table serves the settings of every protocol, so a listed member must have its type even
// where the protocol in use ignores it.
constexpr std::array kSettingsMembers = {
    Member{"address", Json::value_t::string},
    Member{"port", Json::value_t::number_integer},
    Member{"id", Json::value_t::string},
    Member{"flow", Json::value_t::string},
    Member{"encryption", Json::value_t::string},
    Member{"security", Json::value_t::string},
    Member{"password", Json::value_t::string},
    Member{"method", Json::value_t::string},
    Member{"user", Json::value_t::string},
    Member{"pass", Json::value_t::string},
    Member{"version", Json::value_t::number_integer},
    Member{"vnext", Json::value_t::array},
    Member{"servers", Json::value_t::array},
    Member{"users", Json::value_t::array},
    Member{"secretKey", Json::value_t::string},
    Member{"peers", Json::value_t::array},
    Member{"mtu", Json::value_t::number_integer},
    Member{"reserved", Json::value_t::array},
    Member{"workers", Json::value_t::number_integer},
};
// Used both for an entry of vnext or servers and for each user inside it, which is why address and
// port stand beside the user's own fields.
constexpr std::array kServerMembers = {
    Member{"address", Json::value_t::string},  Member{"port", Json::value_t::number_integer},
    Member{"users", Json::value_t::array},     Member{"id", Json::value_t::string},
    Member{"password", Json::value_t::string}, Member{"method", Json::value_t::string},
    Member{"flow", Json::value_t::string},     Member{"encryption", Json::value_t::string},
    Member{"security", Json::value_t::string}, Member{"user", Json::value_t::string},
    Member{"pass", Json::value_t::string},
};
constexpr std::array kPeerMembers = {
    Member{"publicKey", Json::value_t::string}, Member{"preSharedKey", Json::value_t::string},
    Member{"endpoint", Json::value_t::string},  Member{"keepAlive", Json::value_t::number_integer},
    Member{"allowedIPs", Json::value_t::array},
};
constexpr std::array kTlsMembers = {
    Member{"serverName", Json::value_t::string},
    Member{"fingerprint", Json::value_t::string},
    Member{"alpn", Json::value_t::array},
    Member{"echConfigList", Json::value_t::string},
    Member{"pinnedPeerCertSha256", Json::value_t::string},
    Member{"verifyPeerCertByName", Json::value_t::string},
    Member{"certificates", Json::value_t::array},
};
// Both password and publicKey are listed because buildReality takes the key from either.
constexpr std::array kRealityMembers = {
    Member{"serverName", Json::value_t::string},    Member{"fingerprint", Json::value_t::string},
    Member{"shortId", Json::value_t::string},       Member{"spiderX", Json::value_t::string},
    Member{"publicKey", Json::value_t::string},     Member{"password", Json::value_t::string},
    Member{"mldsa65Verify", Json::value_t::string},
};
// Shared by all the transport blocks that decodeStream walks, so "path" must be text even in a
// transport that has no use for it.
constexpr std::array kTransportMembers = {
    Member{"path", Json::value_t::string},
    Member{"host", Json::value_t::string},
    Member{"mode", Json::value_t::string},
    Member{"serviceName", Json::value_t::string},
    Member{"authority", Json::value_t::string},
    Member{"mtu", Json::value_t::number_integer},
    Member{"tti", Json::value_t::number_integer},
    Member{"auth", Json::value_t::string},
    Member{"version", Json::value_t::number_integer},
    Member{"extra", Json::value_t::object},
    Member{"header", Json::value_t::object},
};
// ---------------------------------------------------------------------------

template <size_t N>
bool oneOf(const std::array<const char*, N>& list, std::string_view value) {
    // Comparing a string_view with a C string compares the characters, not the pointers. Case
    // matters here, so callers that want to ignore it lower the value first.
    return std::any_of(list.begin(), list.end(), [&](const char* s) { return value == s; });
}

// number_integer accepts fractions too: a port of 443.5 passes this step and is turned down later
// by integer(). A type without a case here falls to the default, so a table entry using it would
// refuse every document that has the member.
bool typeFits(const Json& v, Json::value_t want) {
    switch (want) {
        case Json::value_t::string:
            return v.is_string();
        case Json::value_t::object:
            return v.is_object();
        case Json::value_t::array:
            return v.is_array();
        case Json::value_t::number_integer:
            return v.is_number();
        default:
            return false;
    }
}

// Null stands for an absent member, as the core's decoder reads it.
template <size_t N>
bool membersFit(const Json& object, const std::array<Member, N>& members) {
    // The caller must already know that the value is an object: find() on any other JSON type
    // reports nothing found, and the value would pass as if all its members were absent.
    for (const Member& m : members) {
        auto it = object.find(m.name);
        if (it != object.end() && !it->is_null() && !typeFits(*it, m.type)) return false;
    }
    return true;
}

// Gives nullptr for a missing member, a null one, or a parent that is not an object, so callers
// need just one test. The pointer leads into the given object and is good only while that object
// lives unchanged.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// A missing member and one of the wrong type both come back as "", so a caller that must tell them
// apart has to use member().
std::string text(const Json& object, const char* name) {
    const Json* v = member(object, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An integral number in [lo, hi]; -1 when missing or out of range.
long long integer(const Json* v, long long lo, long long hi) {
    // Works on the double value, so 443 and 443.0 both give 443, while 443.5 and the text "443"
    // give -1. Because -1 means failure, lo must not be negative; every caller here passes 0 or
    // more. Optional members are tested with member() before the call, since a missing one also
    // gives -1.
    if (!v || !v->is_number()) return -1;
    double d = v->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
        return -1;
    return static_cast<long long>(d);
}

// Checks the flat members first, then goes down into server entries, their users and the peers.
// The first table pass has already shown vnext, servers, users and peers to be arrays, so the
// loops can walk them directly.
bool decodeSettings(const Json& settings) {
    if (!membersFit(settings, kSettingsMembers)) return false;
    for (const char* list : {"vnext", "servers"}) {
        if (const Json* servers = member(settings, list)) {
            for (const Json& s : *servers) {
                if (!s.is_object() || !membersFit(s, kServerMembers)) return false;
                if (const Json* users = member(s, "users"))
                    for (const Json& u : *users)
                        if (!u.is_object() || !membersFit(u, kServerMembers)) return false;
            }
        }
    }
    // Entries of this outer users list need only be objects; the member table is applied to users
    // nested in a server entry.
    if (const Json* users = member(settings, "users"))
        for (const Json& u : *users)
            if (!u.is_object()) return false;
    if (const Json* peers = member(settings, "peers"))
        for (const Json& p : *peers)
            if (!p.is_object() || !membersFit(p, kPeerMembers)) return false;
    if (const Json* address = member(settings, "address"); address && address->is_array())
        return false;  // wireguard's address list is checked below
    return true;
}

// The table pass comes first, so each settings block reached below is known to be an object before
// its own members are looked at. Every block present is checked, whichever network or security the
// stream selects.
bool decodeStream(const Json& stream) {
    if (!membersFit(stream, kStreamMembers)) return false;
    if (const Json* tls = member(stream, "tlsSettings")) {
        if (!membersFit(*tls, kTlsMembers)) return false;
        if (const Json* alpn = member(*tls, "alpn"))
            for (const Json& a : *alpn)
                if (!a.is_string()) return false;
    }
    if (const Json* reality = member(stream, "realitySettings"); reality && !membersFit(*reality, kRealityMembers))
        return false;
    for (const char* name : {"rawSettings", "tcpSettings", "wsSettings", "kcpSettings", "grpcSettings", "xhttpSettings",
                             "splithttpSettings", "httpupgradeSettings", "hysteriaSettings"}) {
        const Json* t = member(stream, name);
        if (!t) continue;
        if (!membersFit(*t, kTransportMembers)) return false;
        // gRPC's multiMode and ws's host may come as other scalar types in old documents; only these matter.
        if (const Json* multi = member(*t, "multiMode"); multi && !multi->is_boolean()) return false;
    }
    // The tcp and udp lists are in no member table, so their array type is tested here. Each entry
    // must be an object with a text "type"; what that text says is not examined.
    if (const Json* mask = member(stream, "finalmask")) {
        for (const char* list : {"tcp", "udp"}) {
            const Json* masks = member(*mask, list);
            if (!masks) continue;
            if (!masks->is_array()) return false;
            for (const Json& m : *masks)
                if (!m.is_object() || !member(m, "type") || !member(m, "type")->is_string()) return false;
        }
    }
    return true;
}

bool decodeOutbound(const Json& outbound) {
    if (!outbound.is_object() || !membersFit(outbound, kOutboundMembers)) return false;
    // A null protocol also counts as missing, so it is refused here although the member table let
    // it through.
    if (!member(outbound, "protocol")) return false;
    const Json* settings = member(outbound, "settings");
    if (settings) {
        // WireGuard keeps its interface addresses as an array of texts; the
        // server-bearing protocols keep one address text.
        Json copy = *settings;
        // The settings table wants address to be text, so an array of texts is checked here and
        // then erased from the copy, letting the remaining members go through the common check.
        // The caller's document keeps its address, which buildWireGuard reads later.
        if (const Json* address = member(copy, "address"); address && address->is_array()) {
            for (const Json& a : *address)
                if (!a.is_string()) return false;
            copy.erase("address");
        }
        if (const Json* reserved = member(copy, "reserved"))
            for (const Json& r : *reserved)
                if (!r.is_number()) return false;
        if (!decodeSettings(copy)) return false;
    }
    if (const Json* stream = member(outbound, "streamSettings"); stream && !decodeStream(*stream)) return false;
    return true;
}

bool sectionFits(const Json& v, Shape shape) {
    switch (shape) {
        case Shape::Object:
            return v.is_object();
        case Shape::Array:
            return v.is_array();
        case Shape::ObjectOrArray:
            return v.is_object() || v.is_array();
    }
    return false;
}

// --- build ------------------------------------------------------------------

bool validPort(const Json* v) {
    // Port 0 is out of range and gives -1 like a missing port, so 1 to 65535 is accepted: 65535
    // passes, 65536 does not.
    return integer(v, 1, 65535) > 0;
}

bool validUserId(const std::string& id) {
    // Any non-empty text of up to 30 bytes passes besides a UUID. The limit counts bytes, so in
    // UTF-8 it is reached by 15 Cyrillic letters.
    return isUuid(id) || (!id.empty() && id.size() <= 30);
}

// The decoded length must match exactly, so text that is valid base64 but a byte short or long is
// refused. The variant matters: WireGuard and Shadowsocks keys use the standard alphabet, REALITY
// keys the unpadded URL one.
bool base64Key(const std::string& key, size_t bytes, common::Base64 variant) {
    auto raw = common::base64Decode(key, variant);
    return raw && raw->size() == bytes;
}

bool validWireGuardKey(const std::string& key) {
    return base64Key(key, kWireGuardKeyBytes, common::Base64::Std);
}

bool validHex(std::string_view s) {
    // True for an empty string, which lets shortId be left out. The cast is needed because
    // isxdigit is undefined for negative char values.
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The server of a protocol: the flat form (settings.address/port) or the first
// entry of vnext or servers. Returns that object, or nullptr when none is usable.
const Json* server(const Json& settings) {
    // Either flat member commits to the flat form. Settings with a port but no address are refused
    // even if vnext holds a good server.
    if (member(settings, "address") || member(settings, "port")) {
        if (!validHost(text(settings, "address")) || !validPort(member(settings, "port"))) return nullptr;
        return &settings;
    }
    for (const char* list : {"vnext", "servers"}) {
        const Json* servers = member(settings, list);
        // An empty list is skipped, so an empty vnext still lets servers be used. Once a list has
        // entries, only its first one counts, and a bad first entry is not made up for by a later
        // one.
        if (!servers || servers->empty()) continue;
        const Json& s = servers->front();
        if (!validHost(text(s, "address")) || !validPort(member(s, "port"))) return nullptr;
        return &s;
    }
    return nullptr;
}

// A user's value: the first user of a vnext/servers entry, else the server object itself.
std::string userField(const Json& serverObject, const char* name) {
    // With a non-empty users list only the first user is asked: a field missing there yields ""
    // and is not looked for on the server object. An empty list falls back to the server object.
    if (const Json* users = member(serverObject, "users"); users && !users->empty()) return text(users->front(), name);
    return text(serverObject, name);
}

bool buildVless(const Json& s) {
    // Unlike flow, encryption has no empty default: a document that leaves it out yields "" and is
    // refused.
    const std::string encryption = userField(s, "encryption");
    return validUserId(userField(s, "id")) && encryption == "none" && oneOf(kVlessFlows, userField(s, "flow"));
}

bool buildVmess(const Json& s) {
    return validUserId(userField(s, "id")) && oneOf(kVmessSecurities, userField(s, "security"));
}

bool buildShadowsocks(const Json& s) {
    const std::string method = common::toLowerAscii(userField(s, "method"));
    const std::string password = userField(s, "password");
    auto it = std::find_if(kSsMethods.begin(), kSsMethods.end(), [&](const SsMethod& m) { return method == m.name; });
    if (it == kSsMethods.end()) return false;
    // For the older methods the password is free text and must not be empty, except with none and
    // plain, which may go without one.
    if (it->keyBytes == 0) return !password.empty() || method == "none" || method == "plain";
    // A 2022 key may be a list of keys joined by ":" (multi-user servers); each must fit.
    size_t start = 0;
    // Each pass cuts one key from start up to the next colon. For "K1:K2", the first pass takes K1
    // and moves start to 3, the second finds no colon, takes K2 and ends. An empty piece, as after
    // a trailing colon, decodes to no key of the needed length and is refused.
    while (true) {
        size_t end = password.find(':', start);
        std::string key = password.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!base64Key(key, it->keyBytes, common::Base64::Std)) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool buildWireGuard(const Json& settings) {
    if (!validWireGuardKey(text(settings, "secretKey"))) return false;
    const Json* peers = member(settings, "peers");
    // At least one peer is required, and every peer must pass, not just the first as with server
    // lists.
    if (!peers || peers->empty()) return false;
    for (const Json& p : *peers) {
        if (!validWireGuardKey(text(p, "publicKey"))) return false;
        // An empty preSharedKey counts as none. Reading it with get<std::string>() relies on
        // decode having checked the peer table, as the call throws on a non-string.
        if (const Json* psk = member(p, "preSharedKey");
            psk && !psk->get<std::string>().empty() && !validWireGuardKey(psk->get<std::string>()))
            return false;
        std::string host, port;
        // The empty test has to stand before std::stoi, which throws on empty text.
        if (!common::splitHostPort(text(p, "endpoint"), host, port) || !validHost(host) || port.empty() ||
            std::stoi(port) < 1)
            return false;
        if (member(p, "keepAlive") && integer(member(p, "keepAlive"), 0, 65535) < 0) return false;
    }
    if (const Json* address = member(settings, "address")) {
        if (!address->is_array()) return false;
        for (const Json& a : *address) {
            const std::string s = a.get<std::string>();
            // A bare address and one with a prefix length are both accepted.
            if (!common::IpAddress::parse(s) && !common::IpPrefix::parse(s)) return false;
        }
    }
    if (member(settings, "mtu") && integer(member(settings, "mtu"), kWireGuardMinMtu, 65535) < 0) return false;
    if (const Json* reserved = member(settings, "reserved")) {
        // When present, reserved must hold exactly three byte values: [0, 0, 0] passes, while []
        // and [1, 2, 256] do not.
        if (reserved->size() != 3) return false;
        for (const Json& r : *reserved)
            if (integer(&r, 0, 255) < 0) return false;
    }
    return true;
}

bool buildTls(const Json& tls) {
    return oneOf(kFingerprints, common::toLowerAscii(text(tls, "fingerprint")));
}

bool buildReality(const Json& reality) {
    // password wins over publicKey when both are given; a bad password is not rescued by a good
    // publicKey.
    std::string key = text(reality, "password");
    if (key.empty()) key = text(reality, "publicKey");
    if (!base64Key(key, kRealityKeyBytes, common::Base64::RawUrl)) return false;
    if (text(reality, "serverName").empty()) return false;
    const std::string sid = text(reality, "shortId");
    // "ab12" passes with four digits, "abc" fails for its odd count, and an empty id passes.
    if (sid.size() > kRealityMaxShortIdDigits || sid.size() % 2 != 0 || !validHex(sid)) return false;
    return oneOf(kFingerprints, common::toLowerAscii(text(reality, "fingerprint")));
}

bool buildStream(const Json& stream, const std::string& protocol) {
    const std::string network = text(stream, "network");
    const std::string security = text(stream, "security");
    // Network and security are compared as written, without lowering case, so "WS" is refused
    // although a protocol name in capitals is accepted.
    if (!oneOf(kNetworks, network) || !oneOf(kSecurities, security)) return false;
    // These two tests tie the protocol and the network together: the hysteria protocol may leave
    // the network out or name hysteria, and no other protocol may use that network. They rely on
    // the caller passing the protocol in lower case.
    if (protocol == "hysteria" && !network.empty() && network != "hysteria") return false;
    if (network == "hysteria" && protocol != "hysteria") return false;
    if (security == "tls")
        if (const Json* tls = member(stream, "tlsSettings"); tls && !buildTls(*tls)) return false;
    // REALITY cannot do without its settings, since the key comes from them, whereas tls above may
    // omit its block.
    if (security == "reality") {
        const Json* reality = member(stream, "realitySettings");
        if (!reality || !buildReality(*reality)) return false;
    }
    // Transport blocks are checked whenever present, even if network selects another transport, so
    // a bad mode in an unused block still refuses the outbound.
    for (const char* name : {"xhttpSettings", "splithttpSettings"})
        if (const Json* x = member(stream, name); x && !oneOf(kXhttpModes, text(*x, "mode"))) return false;
    if (const Json* kcp = member(stream, "kcpSettings")) {
        if (member(*kcp, "mtu") && integer(member(*kcp, "mtu"), kKcpMinMtu, kKcpMaxMtu) < 0) return false;
        if (member(*kcp, "tti") && integer(member(*kcp, "tti"), kKcpMinTti, kKcpMaxTti) < 0) return false;
    }
    if (const Json* h = member(stream, "hysteriaSettings"))
        if (member(*h, "version") && integer(member(*h, "version"), kHysteriaVersion, kHysteriaVersion) < 0)
            return false;
    return true;
}

bool buildOutbound(const Json& outbound) {
    const std::string protocol = common::toLowerAscii(text(outbound, "protocol"));
    if (!oneOf(kProtocols, protocol)) return false;
    // Stands in for missing settings so the checks below need no null test. It is static so that
    // the reference stays valid; a server protocol or wireguard then fails for lack of its
    // required values, while freedom passes.
    static const Json kEmpty = Json::object();
    const Json* settingsPtr = member(outbound, "settings");
    const Json& settings = settingsPtr ? *settingsPtr : kEmpty;
    if (oneOf(kServerProtocols, protocol)) {
        const Json* s = server(settings);
        if (!s) return false;
        if (protocol == "vless" && !buildVless(*s)) return false;
        if (protocol == "vmess" && !buildVmess(*s)) return false;
        if (protocol == "trojan" && userField(*s, "password").empty()) return false;
        if (protocol == "shadowsocks" && !buildShadowsocks(*s)) return false;
        // The version is required here and is read from settings itself, not from the chosen
        // server entry. In hysteriaSettings it is optional.
        if (protocol == "hysteria" && integer(member(settings, "version"), kHysteriaVersion, kHysteriaVersion) < 0)
            return false;
    }
    if (protocol == "wireguard" && !buildWireGuard(settings)) return false;
    if (const Json* stream = member(outbound, "streamSettings"); stream && !buildStream(*stream, protocol))
        return false;
    return true;
}

// A rule's outboundTag may name no outbound: the engine accepts such a
// document (the rule then finds no handler when it matches), so it is no
// reason to refuse the profile. A balancerTag must name a balancer or an
// outbound.
bool buildRouting(const Json& routing, const std::set<std::string>& outboundTags) {
    // Balancer tags are added to a copy of the outbound tags before any rule is read, so a rule
    // may name any balancer in the list. The caller's set stays as it was.
    std::set<std::string> targets = outboundTags;
    if (const Json* balancers = member(routing, "balancers")) {
        if (!balancers->is_array()) return false;
        for (const Json& b : *balancers) {
            if (!b.is_object() || text(b, "tag").empty()) return false;
            targets.insert(text(b, "tag"));
        }
    }
    if (const Json* rules = member(routing, "rules")) {
        if (!rules->is_array()) return false;
        for (const Json& r : *rules) {
            if (!r.is_object()) return false;
            const Json* out = member(r, "outboundTag");
            const Json* bal = member(r, "balancerTag");
            if (out && !out->is_string()) return false;
            if (bal && (!bal->is_string() || !targets.count(bal->get<std::string>()))) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Config> decode(std::string_view bytes) {
    auto doc = common::parseJson(bytes);
    // Parse failure and valid JSON that is not an object, such as an array or a number, are
    // refused alike.
    if (!doc || !doc->is_object()) return std::nullopt;
    for (const Section& s : kSections) {
        const Json* v = member(*doc, s.name);
        if (v && !sectionFits(*v, s.shape)) return std::nullopt;
    }
    if (const Json* outbounds = member(*doc, "outbounds"))
        for (const Json& o : *outbounds)
            if (!decodeOutbound(o)) return std::nullopt;
    // routing is in the section table, but its rules are not, so their array type is checked here.
    // What each rule holds is left to buildRouting.
    if (const Json* routing = member(*doc, "routing"))
        if (const Json* rules = member(*routing, "rules"); rules && !rules->is_array()) return std::nullopt;
    return Config{std::move(*doc)};
}

bool build(const Config& config) {
    const Json* outbounds = member(config.document, "outbounds");
    // decode accepts a document without outbounds; this is where a missing or empty list is
    // refused.
    if (!outbounds || outbounds->empty()) return false;
    std::set<std::string> tags;
    for (const Json& o : *outbounds) {
        if (!buildOutbound(o)) return false;
        // Tags are gathered from all outbounds before routing is checked, so a rule can refer to
        // any of them. Outbounds without a tag add nothing, and a repeated tag merges in the set
        // without being refused.
        if (!text(o, "tag").empty()) tags.insert(text(o, "tag"));
    }
    if (const Json* routing = member(config.document, "routing"); routing && !buildRouting(*routing, tags))
        return false;
    return true;
}

}  // namespace vardakit::xray
