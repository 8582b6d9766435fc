#include "convert.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/url.h"
#include "errors.h"
#include "links.h"
#include "xray_checker.h"

namespace vardakit {

using common::Json;

namespace {

// Query keys the converter reads, once for every scheme. Any other key (among
// them allowInsecure, insecure and skip-cert-verify) is ignored: a link never
// turns certificate checks off in a stored document.
//   type         transport: tcp/raw, ws, kcp/mkcp, grpc, xhttp/splithttp, httpupgrade
//   security     none, tls, reality (trojan and hysteria2 default to tls)
//   sni fp alpn  TLS and REALITY server name, fingerprint, ALPN list (comma-separated)
//   ech pcs vcn  echConfigList, pinnedPeerCertSha256, verifyPeerCertByName
//   pbk sid spx pqv  REALITY public key, short id, spiderX, mldsa65Verify
//   path host    ws, httpupgrade, xhttp and the raw HTTP disguise
//   mode extra   xhttp mode and extra (a JSON object); grpc "multi" mode
//   serviceName authority  grpc
//   headerType   raw: "http" turns the HTTP disguise on; kcp: see seed
//   mtu tti      kcp
//   seed         kcp: the document has no place for a seed or a header
//                disguise, so a kcp link with a seed (also as `path`, where
//                the older VMess form puts it) or a header other than "none"
//                is refused rather than stored as a profile that cannot talk
//                to its server
//   flow encryption  vless flow and encryption; vmess security (encryption)
//   obfs obfs-password  hysteria2 salamander obfuscation
//   pinSHA256    hysteria2 certificate pin
enum Key {
    kType,
    kSecurity,
    kSni,
    kFp,
    kAlpn,
    kEch,
    kPcs,
    kVcn,
    kPbk,
    kSid,
    kSpx,
    kPqv,
    kPath,
    kHost,
    kMode,
    kExtra,
    kServiceName,
    kAuthority,
    kHeaderType,
    kMtu,
    kTti,
    kFlow,
    kEncryption,
    kObfs,
    kObfsPassword,
    kPinSha256,
    kSeed,
    kKeyCount
};
constexpr std::array<const char*, kKeyCount> kQueryKeys = {
    "type",       "security", "sni", "fp",   "alpn",       "ech",  "pcs",           "vcn",         "pbk",
    "sid",        "spx",      "pqv", "path", "host",       "mode", "extra",         "serviceName", "authority",
    "headerType", "mtu",      "tti", "flow", "encryption", "obfs", "obfs-password", "pinSHA256",   "seed"};

// socks5 is socks under its other name (single links are rewritten before they get here).
constexpr std::array kSchemes = {"vmess", "vless", "trojan", "ss", "socks", "socks5", "hysteria2", "hy2"};

struct Query {
    std::array<std::string, kKeyCount> values;
    const std::string& operator[](Key k) const { return values[k]; }
};

std::optional<Query> readQuery(std::string_view raw) {
    auto params = common::parseQuery(raw);
    if (!params) return std::nullopt;
    Query q;
    std::array<bool, kKeyCount> seen{};
    for (auto& [k, v] : *params) {
        for (size_t i = 0; i < kKeyCount; ++i) {
            if (k == kQueryKeys[i] && !seen[i]) {  // the first value counts
                seen[i] = true;
                q.values[i] = v;
            }
        }
    }
    return q;
}

std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos) end = s.size();
        std::string item(common::trimSpace(std::string_view(s).substr(start, end - start)));
        if (!item.empty()) out.push_back(item);
        start = end + 1;
    }
    return out;
}

void setIf(Json& object, const char* name, const std::string& value) {
    if (!value.empty()) object[name] = value;
}

std::optional<long long> number(const std::string& s, long long lo, long long hi) {
    if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long v = std::stoll(s);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// streamSettings for the transport and security the query names; nullopt
// when it names one the client cannot speak.
std::optional<Json> streamSettings(const Query& q, const std::string& defaultSecurity) {
    std::string network = q[kType].empty() ? "raw" : q[kType];
    if (network == "tcp") network = "raw";
    if (network == "splithttp") network = "xhttp";
    if (network == "mkcp") network = "kcp";
    Json stream = Json::object();
    stream["network"] = network;
    if (network == "ws" || network == "httpupgrade") {
        Json t = Json::object();
        setIf(t, "host", q[kHost]);
        setIf(t, "path", q[kPath]);
        stream[network == "ws" ? "wsSettings" : "httpupgradeSettings"] = t;
    } else if (network == "kcp") {
        if (!q[kSeed].empty() || !q[kPath].empty()) return std::nullopt;
        if (!q[kHeaderType].empty() && q[kHeaderType] != "none") return std::nullopt;
        Json t = Json::object();
        if (!q[kMtu].empty()) {
            auto mtu = number(q[kMtu], 576, 1460);
            if (!mtu) return std::nullopt;
            t["mtu"] = *mtu;
        }
        if (!q[kTti].empty()) {
            auto tti = number(q[kTti], 10, 100);
            if (!tti) return std::nullopt;
            t["tti"] = *tti;
        }
        stream["kcpSettings"] = t;
    } else if (network == "grpc") {
        Json t = Json::object();
        setIf(t, "authority", q[kAuthority]);
        setIf(t, "serviceName", q[kServiceName]);
        if (q[kMode] == "multi") t["multiMode"] = true;
        stream["grpcSettings"] = t;
    } else if (network == "xhttp") {
        Json t = Json::object();
        setIf(t, "host", q[kHost]);
        setIf(t, "path", q[kPath]);
        setIf(t, "mode", q[kMode]);
        if (!q[kExtra].empty()) {
            auto extra = common::parseJson(q[kExtra]);
            if (!extra || !extra->is_object()) return std::nullopt;
            t["extra"] = *extra;
        }
        stream["xhttpSettings"] = t;
    } else if (network == "raw") {
        if (q[kHeaderType] == "http") {
            Json request = {{"path", Json::array({q[kPath].empty() ? std::string("/") : q[kPath]})}};
            if (!q[kHost].empty()) request["headers"] = {{"Host", Json::array({q[kHost]})}};
            stream["rawSettings"] = {{"header", {{"type", "http"}, {"request", request}}}};
        }
    } else {
        return std::nullopt;
    }

    const std::string security = q[kSecurity].empty() ? defaultSecurity : q[kSecurity];
    stream["security"] = security;
    if (security == "tls") {
        Json tls = Json::object();
        setIf(tls, "serverName", q[kSni]);
        if (!q[kAlpn].empty()) tls["alpn"] = splitList(q[kAlpn]);
        setIf(tls, "fingerprint", q[kFp]);
        setIf(tls, "echConfigList", q[kEch]);
        setIf(tls, "pinnedPeerCertSha256", q[kPcs]);
        setIf(tls, "verifyPeerCertByName", q[kVcn]);
        stream["tlsSettings"] = tls;
    } else if (security == "reality") {
        Json reality = Json::object();
        setIf(reality, "serverName", q[kSni]);
        reality["fingerprint"] = q[kFp].empty() ? std::string("chrome") : q[kFp];
        setIf(reality, "shortId", q[kSid]);
        setIf(reality, "mldsa65Verify", q[kPqv]);
        setIf(reality, "spiderX", q[kSpx]);
        setIf(reality, "password", q[kPbk]);
        stream["realitySettings"] = reality;
    } else if (security != "none") {
        return std::nullopt;
    }
    return stream;
}

std::optional<long long> linkPort(const common::Url& url, long long fallback) {
    if (url.port.empty()) {
        if (fallback > 0) return fallback;
        return std::nullopt;
    }
    return number(url.port, 1, 65535);
}

// "user:pass" from a user-info part that is either plain or base64 of it.
std::pair<std::string, std::string> credentials(const common::Url& url) {
    if (url.hasPassword) return {url.user, url.password};
    if (auto decoded = common::base64DecodeAny(url.user)) {
        size_t colon = decoded->find(':');
        if (colon != std::string::npos) return {decoded->substr(0, colon), decoded->substr(colon + 1)};
    }
    return {url.user, {}};
}

Json outboundOf(const char* protocol, Json settings, const common::Url& url) {
    Json o = {{"protocol", protocol}, {"settings", std::move(settings)}};
    if (!url.fragment.empty()) o["tag"] = url.fragment;
    return o;
}

std::optional<Json> shadowsocks(std::string_view link) {
    // SIP002 (ss://base64url(method:password)@host:port or plain user info) or
    // the older form ss://base64(method:password@host:port)#tag.
    std::string body(link.substr(5));
    std::string fragment;
    if (size_t hash = body.find('#'); hash != std::string::npos) {
        fragment = body.substr(hash);
        body.resize(hash);
    }
    if (body.find('@') == std::string::npos) {
        std::string encoded = body.substr(0, body.find_first_of("/?"));
        std::string rest = body.substr(encoded.size());
        auto decoded = common::base64DecodeAny(encoded);
        if (!decoded) return std::nullopt;
        size_t at = decoded->rfind('@');
        size_t colon = decoded->find(':');
        if (at == std::string::npos || colon == std::string::npos || colon > at) return std::nullopt;
        body = common::percentEncode(decoded->substr(0, colon)) + ":" +
               common::percentEncode(decoded->substr(colon + 1, at - colon - 1)) + "@" + decoded->substr(at + 1) + rest;
    }
    auto url = common::parseUrl("ss://" + body + fragment);
    if (!url || url->host.empty()) return std::nullopt;
    auto port = linkPort(*url, 0);
    if (!port) return std::nullopt;
    auto params = common::parseQuery(url->rawQuery);
    if (!params) return std::nullopt;
    for (auto& [k, v] : *params)
        if (k == "plugin" && !v.empty()) return std::nullopt;  // plugins have no counterpart in the core
    auto [method, password] = credentials(*url);
    Json settings = {{"address", url->host}, {"port", *port}, {"method", method}, {"password", password}};
    return outboundOf("shadowsocks", settings, *url);
}

std::optional<Json> convertOne(std::string_view link) {
    if (link.substr(0, 5) == "ss://") return shadowsocks(link);
    if (link.substr(0, 8) == "vmess://" && link.find('@') == std::string_view::npos) {
        try {
            return convertOne(legacyVMess(link.substr(8)));
        } catch (const UserError&) {
            return std::nullopt;
        }
    }
    auto url = common::parseUrl(link);
    if (!url || !url->opaque.empty() || url->host.empty()) return std::nullopt;
    auto q = readQuery(url->rawQuery);
    if (!q) return std::nullopt;
    const std::string& scheme = url->scheme;

    if (scheme == "vless" || scheme == "vmess" || scheme == "trojan") {
        auto port = linkPort(*url, scheme == "vmess" ? 0 : 443);
        if (!port || url->user.empty()) return std::nullopt;
        Json settings = {{"address", url->host}, {"port", *port}};
        if (scheme == "vless") {
            settings["id"] = url->user;
            setIf(settings, "flow", (*q)[kFlow]);
            settings["encryption"] = (*q)[kEncryption].empty() ? std::string("none") : (*q)[kEncryption];
        } else if (scheme == "vmess") {
            settings["id"] = url->user;
            setIf(settings, "security", (*q)[kEncryption]);
        } else {
            settings["password"] = url->hasPassword ? url->user + ":" + url->password : url->user;
        }
        auto stream = streamSettings(*q, scheme == "trojan" ? "tls" : "none");
        if (!stream) return std::nullopt;
        Json o = outboundOf(scheme.c_str(), settings, *url);
        o["streamSettings"] = *stream;
        return o;
    }
    if (scheme == "socks" || scheme == "socks5") {
        auto port = linkPort(*url, 0);
        if (!port) return std::nullopt;
        Json settings = {{"address", url->host}, {"port", *port}};
        if (url->hasUser) {
            auto [user, pass] = credentials(*url);
            setIf(settings, "user", user);
            setIf(settings, "pass", pass);
        }
        return outboundOf("socks", settings, *url);
    }
    if (scheme == "hysteria2" || scheme == "hy2") {
        auto port = linkPort(*url, 443);
        if (!port) return std::nullopt;
        if (!(*q)[kSecurity].empty() && (*q)[kSecurity] != "tls") return std::nullopt;
        Json settings = {{"version", 2}, {"address", url->host}, {"port", *port}};
        Json hysteria = {{"version", 2}};
        setIf(hysteria, "auth", url->hasPassword ? url->user + ":" + url->password : url->user);
        Json tls = Json::object();
        setIf(tls, "serverName", (*q)[kSni]);
        if (!(*q)[kAlpn].empty()) tls["alpn"] = splitList((*q)[kAlpn]);
        setIf(tls, "pinnedPeerCertSha256", (*q)[kPinSha256]);
        Json stream = {
            {"network", "hysteria"}, {"security", "tls"}, {"tlsSettings", tls}, {"hysteriaSettings", hysteria}};
        if (!(*q)[kObfs].empty()) {
            if ((*q)[kObfs] != "salamander" || (*q)[kObfsPassword].empty()) return std::nullopt;
            stream["finalmask"] = {
                {"udp", Json::array({{{"type", "salamander"}, {"settings", {{"password", (*q)[kObfsPassword]}}}}})}};
        }
        Json o = outboundOf("hysteria", settings, *url);
        o["streamSettings"] = stream;
        return o;
    }
    return std::nullopt;
}

bool hasSupportedScheme(std::string_view text) {
    size_t colon = text.find("://");
    if (colon == std::string_view::npos) return false;
    const std::string scheme = common::toLowerAscii(text.substr(0, colon));
    return std::any_of(kSchemes.begin(), kSchemes.end(), [&](const char* s) { return scheme == s; });
}

// One outbound alone must pass the checker; the converter never hands out
// what the core would refuse.
bool acceptable(const Json& outbound) {
    Json doc = {{"outbounds", Json::array({outbound})}};
    auto config = xray::decode(common::canonicalJson(doc));
    return config && xray::build(*config);
}

}  // namespace

std::optional<Json> convertLink(std::string_view link) {
    try {
        auto outbound = convertOne(common::trimSpace(link));
        if (!outbound || !acceptable(*outbound)) return std::nullopt;
        return outbound;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> convertLinks(std::string_view input) {
    std::string_view text = common::trimSpace(input);
    Json outbounds = Json::array();
    if (hasSupportedScheme(text)) {
        if (auto o = convertLink(text)) outbounds.push_back(std::move(*o));
    } else {
        std::string compact;
        for (char c : text)
            if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
        auto decoded = common::base64DecodeAny(compact);
        if (!decoded) return std::nullopt;
        size_t start = 0;
        while (start <= decoded->size()) {
            size_t end = decoded->find('\n', start);
            if (end == std::string::npos) end = decoded->size();
            std::string_view line = common::trimSpace(std::string_view(*decoded).substr(start, end - start));
            start = end + 1;
            if (line.empty() || line.front() == '#' || !hasSupportedScheme(line)) continue;
            if (auto o = convertLink(line)) outbounds.push_back(std::move(*o));
        }
    }
    if (outbounds.empty()) return std::nullopt;
    return Json{{"outbounds", outbounds}};
}

}  // namespace vardakit
