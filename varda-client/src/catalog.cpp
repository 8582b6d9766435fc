/*
 * Works out which server each stored profile points to, prints the profiles as a JSON catalog,
 * filters them by disabled groups, and separately looks up where this machine appears to be.
 * profileHost reads a profile's file and, depending on its kind, scans the text or uses a strictly
 * typed JSON view; catalogHost then brings the host into one form so that equal servers compare
 * equal. Trouble there just gives an empty host. printCatalog and printOrigin return an error text
 * instead, empty on success, and printOrigin passes its libcurl download through originAnswer
 * before printing.
 */
#include "catalog.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <common/encoding.h>
#include <common/fs.h>
#include <common/ip.h>
#include <common/url.h>

#include "net_bind.h"
#include "protected.h"
#include "raw_json.h"
#include "settings.h"

namespace vc {
namespace {

using common::Json;

// The five characters that \s stands for in RE2. Vertical tab is not among them, which is why
// parseGoFloat tests for it separately.
bool isSpaceRe(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// May return t.size(), so callers check the bound before reading the character there.
size_t skipSpace(std::string_view t, size_t i) {
    while (i < t.size() && isSpaceRe(t[i])) ++i;
    return i;
}

// Accepts lower case only, so the text must be lowered first, as catalogHost does. 253 is the
// longest DNS name in text form.
bool hostChars(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!ok(h[0])) return false;
    for (char c : h.substr(1))
        if (!ok(c) && c != '.' && c != '-') return false;
    return true;
}

// --- strict reading of the host view: a member of the wrong type is a
// decoding error, as for a typed record; null leaves the zero value.
struct ViewError {};

// Does not stop at the first hit: if names differ only in case, the last one visited wins. The
// pointer leads into obj and lives no longer than it.
const Json* lastMemberCI(const Json& obj, std::string_view name) {
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (common::equalsIgnoreCaseAscii(it.key(), name)) found = &it.value();
    return found;
}

std::string viewString(const Json& obj, std::string_view name) {
    const Json* v = lastMemberCI(obj, name);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) throw ViewError{};
    return v->get<std::string>();
}

// Elements of an array member (checked to be objects or null).
std::vector<const Json*> viewArray(const Json& obj, std::string_view name) {
    std::vector<const Json*> out;
    const Json* v = lastMemberCI(obj, name);
    if (!v || v->is_null()) return out;
    if (!v->is_array()) throw ViewError{};
    // A null element stands for an empty object. It is static so that the returned pointers
    // outlive the call, and it still takes a place in the result, so counts and positions match
    // the document.
    static const Json emptyObject = Json::object();
    for (const auto& e : *v) {
        if (e.is_null())
            out.push_back(&emptyObject);
        else if (e.is_object())
            out.push_back(&e);
        else
            throw ViewError{};
    }
    return out;
}

const Json& viewObject(const Json& obj, std::string_view name) {
    static const Json emptyObject = Json::object();
    const Json* v = lastMemberCI(obj, name);
    if (!v || v->is_null()) return emptyObject;
    if (!v->is_object()) throw ViewError{};
    return *v;
}

std::string hostOfHostPort(std::string_view hp) {
    std::string host, port;
    if (!common::splitHostPort(hp, host, port)) return "";
    return catalogHost(host);
}

// Reads the whole host view first so that a wrongly typed member anywhere in
// it fails the decoding, as a typed record would.
struct HostView {
    // One view covers several layouts: settings serves the Xray kinds, type and server serve
    // naive, and the profiles further down serve mieru. A file is read the same way whatever its
    // kind.
    struct Settings {
        std::string address;
        std::vector<std::string> servers, peers, vnext;
    };
    struct Outbound {
        std::string protocol, type, server;
        Settings settings;
    };
    struct MieruServer {
        std::string ipAddress, domainName;
    };
    struct MieruProfile {
        std::string profileName;
        std::vector<MieruServer> servers;
    };
    std::string proxy;
    std::vector<Outbound> outbounds;
    std::string activeProfile;
    std::vector<MieruProfile> profiles;
};

bool readHostView(const std::string& text, HostView& view) {
    Json doc;
    if (!parseRawJson(text, doc).empty()) return false;
    // A null document succeeds with an empty view, so the later search simply finds no host.
    if (doc.is_null()) return true;
    if (!doc.is_object()) return false;
    try {
        view.proxy = viewString(doc, "proxy");
        for (const Json* o : viewArray(doc, "outbounds")) {
            HostView::Outbound ob;
            ob.protocol = viewString(*o, "protocol");
            ob.type = viewString(*o, "type");
            ob.server = viewString(*o, "server");
            const Json& s = viewObject(*o, "settings");
            ob.settings.address = viewString(s, "address");
            for (const Json* e : viewArray(s, "servers")) ob.settings.servers.push_back(viewString(*e, "address"));
            for (const Json* e : viewArray(s, "peers")) ob.settings.peers.push_back(viewString(*e, "endpoint"));
            for (const Json* e : viewArray(s, "vnext")) ob.settings.vnext.push_back(viewString(*e, "address"));
            view.outbounds.push_back(std::move(ob));
        }
        view.activeProfile = viewString(doc, "activeProfile");
        for (const Json* p : viewArray(doc, "profiles")) {
            HostView::MieruProfile mp;
            mp.profileName = viewString(*p, "profileName");
            for (const Json* s : viewArray(*p, "servers"))
                mp.servers.push_back({viewString(*s, "ipAddress"), viewString(*s, "domainName")});
            view.profiles.push_back(std::move(mp));
        }
    } catch (const ViewError&) {
        // The view may be partly filled by now, so a caller must drop it when false comes back.
        return false;
    }
    return true;
}

bool xrayKind(const std::string& k) {
    return k == "xray" || k == "socks" || k == "vless" || k == "vmess" || k == "trojan" || k == "hysteria" ||
           k == "wireguard" || k == "xhttp-tls" || k == "shadowsocks" || k == "xhttp-reality";
}

}  // namespace

// "/a//b" is cut to "/a/" and then trimmed to "/a"; "/b" leaves nothing and becomes "/"; a bare
// "b" gives ".".
std::string dirOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    std::string d = path.substr(0, slash);
    // Clean the text the way a path cleaner would: drop trailing slashes, keep "/" for the root.
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.empty()) return "/";
    return d;
}

// Gives one spelling per server: "Node1.Test." becomes "node1.test", and an IPv4 address written
// in mapped IPv6 form becomes the plain one. The address is tried before hostChars, which would
// refuse the colons of IPv6. An empty result means that the text is not usable as a host.
std::string catalogHost(std::string_view in) {
    std::string h(in);
    if (!h.empty() && h.back() == '.') h.pop_back();
    h = common::toLowerAscii(h);
    if (auto a = common::IpAddress::parse(h)) {
        // An address with a zone has meaning only on one machine's link, so it is refused.
        if (!a->zone().empty()) return "";
        return a->unmap().toString();
    }
    return hostChars(h) ? h : "";
}

// Finds the first line of the form "Endpoint = value", in any case and with leading white space
// allowed. "Endpoint = node:443 # main" captures "node:443". A candidate that fails at some step
// moves the search on to the next line start.
bool matchKovexEndpoint(std::string_view t, std::string& captured) {
    for (size_t start = 0; start <= t.size(); ++start) {
        if (start != 0 && t[start - 1] != '\n') continue;
        size_t i = skipSpace(t, start);
        // i never exceeds t.size(), so the subtraction cannot wrap around.
        if (t.size() - i < 8 || !common::equalsIgnoreCaseAscii(t.substr(i, 8), "endpoint")) continue;
        i = skipSpace(t, i + 8);
        if (i >= t.size() || t[i] != '=') continue;
        i = skipSpace(t, i + 1);
        size_t j = i;
        while (j < t.size() && !isSpaceRe(t[j]) && t[j] != '#' && t[j] != ';') ++j;
        if (j == i) continue;
        captured = std::string(t.substr(i, j - i));
        return true;
    }
    return false;
}

// Stricter than matchKovexEndpoint: the word must stand at the very start of a line and in lower
// case. Only the first string of the array is taken, so addresses = ["a:1", "b:2"] gives "a:1".
bool matchKeelwayAddress(std::string_view t, std::string& captured) {
    for (size_t start = 0; start < t.size(); ++start) {
        if (start != 0 && t[start - 1] != '\n') continue;
        // Near the end of the text substr returns fewer than nine characters, which simply
        // compares unequal.
        if (t.substr(start, 9) != "addresses") continue;
        size_t i = skipSpace(t, start + 9);
        if (i >= t.size() || t[i] != '=') continue;
        i = skipSpace(t, i + 1);
        if (i >= t.size() || t[i] != '[') continue;
        i = skipSpace(t, i + 1);
        if (i >= t.size() || t[i] != '"') continue;
        size_t close = t.find('"', i + 1);
        if (close == std::string_view::npos || close == i + 1) continue;
        captured = std::string(t.substr(i + 1, close - i - 1));
        return true;
    }
    return false;
}

std::string profileHost(const std::string& storeDir, const profile& p) {
    if (!knownKind(p.Kind) || p.Kind == "external") return "";
    // The id becomes a file name: only ids of the id pattern name a file in the store.
    if (!common::validProfileId(p.ID)) return "";
    std::string ext = p.Kind == "kovex" ? ".conf" : p.Kind == "keelway" ? ".toml" : ".json";
    std::string text;
    try {
        text = common::readFile(std::filesystem::path(storeDir) / (p.ID + ext));
    } catch (const std::exception&) {
        return "";
    }
    if (p.Kind == "keelway" || p.Kind == "kovex") {
        std::string captured;
        bool found = p.Kind == "keelway" ? matchKeelwayAddress(text, captured) : matchKovexEndpoint(text, captured);
        return found ? hostOfHostPort(captured) : "";
    }
    HostView view;
    if (!readHostView(text, view)) return "";
    if (xrayKind(p.Kind)) {
        // The first outbound that settles the matter ends the search. An unusable settings.address
        // falls through to the lists, but an unusable first server or peer returns empty without
        // trying later outbounds. An outbound with none of these members is passed over.
        for (const auto& o : view.outbounds) {
            if (auto h = catalogHost(o.settings.address); !h.empty()) return h;
            if (!o.settings.servers.empty()) return catalogHost(o.settings.servers[0]);
            if (!o.settings.peers.empty()) {
                std::string host, port;
                if (!common::splitHostPort(o.settings.peers[0], host, port)) return "";
                return catalogHost(host);
            }
            // With two or more vnext servers there is no single host to name, so the next outbound
            // is tried.
            if (o.settings.vnext.size() == 1) return catalogHost(o.settings.vnext[0]);
        }
        return "";
    }
    if (p.Kind == "mieru") {
        for (const auto& mp : view.profiles) {
            // Only the active profile counts, and only if it has exactly one server; the IP
            // address is preferred to the domain name.
            if (mp.profileName != view.activeProfile || mp.servers.size() != 1) continue;
            const auto& s = mp.servers[0];
            return catalogHost(!s.ipAddress.empty() ? s.ipAddress : s.domainName);
        }
        return "";
    }
    // naive
    if (auto u = common::parseUrl(view.proxy); u && !u->host.empty()) return catalogHost(u->host);
    for (const auto& o : view.outbounds)
        if (o.type == "naive") return catalogHost(o.server);
    return "";
}

std::string profileLocation(const std::string& host) {
    // Compared as text, so the host must already be in the form catalogHost gives.
    if (host == settings::pinnedServer) return "vilnius";
    auto a = common::IpAddress::parse(host);
    if (!a || !a->zone().empty()) return "";
    auto addr = a->unmap();
    // Paired by position with settings::locationNetworks: a network added there needs its label at
    // the same index here, or the lookup reads past the end of this array.
    static const char* const labels[] = {"sofia", "zurich", "chisinau"};
    for (size_t i = 0; i < settings::locationNetworks.size(); ++i) {
        auto net = common::IpPrefix::parse(settings::locationNetworks[i]);
        if (net && net->masked().contains(addr)) return labels[i];
    }
    return "";
}

// `groups` lists what is switched off. A profile with a known host belongs to "host:" plus that
// host, so one entry drops all profiles on the same server; without a known host it stands alone
// under "profile:" plus its id.
std::vector<profile> enabledProfiles(const std::string& storeDir, const std::vector<profile>& profiles,
                                     const std::vector<std::string>& groups) {
    auto listed = [&](const std::string& g) {
        for (const auto& x : groups)
            if (x == g) return true;
        return false;
    };
    std::vector<profile> out;
    for (const auto& p : profiles) {
        std::string host = profileHost(storeDir, p);
        std::string group = host.empty() ? "profile:" + p.ID : "host:" + host;
        if (listed(group)) continue;
        // A hidden profile can also be switched off by its own id even when its host is known; a
        // visible one with a known host cannot.
        if (p.Hidden && listed("profile:" + p.ID)) continue;
        out.push_back(p);
    }
    return out;
}

std::string printCatalog(const std::string& manifestPath, std::ostream& out) {
    std::string text;
    try {
        text = common::readFile(manifestPath);
    } catch (const std::exception& e) {
        return e.what();
    }
    bundle b;
    if (auto err = decodeBundle(text, b); !err.empty()) return err;
    const std::string dir = dirOf(manifestPath);
    Json list = Json::array();
    for (const auto& p : b.Profiles) {
        if (!common::validProfileId(p.ID)) continue;
        std::string host = profileHost(dir, p);
        std::string endpoint = p.Hidden ? "" : host;
        // Derived from endpoint and not from host, so that the label does not give away where a
        // hidden profile leads.
        std::string location = profileLocation(endpoint);
        Json e = Json::object();
        if (!p.SubscriptionID.empty()) e["subscriptionID"] = p.SubscriptionID;
        if (!p.SubscriptionName.empty()) e["subscriptionName"] = p.SubscriptionName;
        if (p.Hidden) e["hidden"] = true;
        e["id"] = p.ID;
        if (!p.Name.empty()) e["name"] = p.Name;
        e["kind"] = p.Kind;
        if (!endpoint.empty()) e["endpoint"] = endpoint;
        if (!location.empty()) e["location"] = location;
        e["protected"] = usableXray(dir, p).ok;
        list.push_back(std::move(e));
    }
    // Written only once the whole list is built, so an error return above leaves the stream
    // untouched.
    out << writeJson(list, false) << "\n";
    out.flush();
    return "";
}

namespace {

// Shared by both libcurl callbacks: the socket one reads ifindex, the write one fills the rest.
struct OriginFetch {
    unsigned ifindex = 0;
    std::string body;
    bool limitReached = false;
};

constexpr size_t kOriginBodyLimit = 8192;

size_t originWrite(char* data, size_t size, size_t n, void* user) {
    auto* f = static_cast<OriginFetch*>(user);
    size_t len = size * n;
    // The body never grows beyond the limit, so this cannot wrap. With 8000 bytes held and 500
    // arriving, 192 are kept.
    size_t room = kOriginBodyLimit - f->body.size();
    f->body.append(data, std::min(len, room));
    // Returning less than was offered makes libcurl end with CURLE_WRITE_ERROR. limitReached lets
    // printOrigin tell this intended stop from a real failure.
    if (f->body.size() >= kOriginBodyLimit) {
        // Only the first 8192 bytes are read; stop the transfer here.
        f->limitReached = true;
        return 0;
    }
    return len;
}

// libcurl calls this after creating the socket and before connecting. If the binding fails, the
// error return gives up the connection, so the request does not leave by another interface.
int originSockopt(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    auto* f = static_cast<OriginFetch*>(user);
    return bindToInterface(fd, f->ifindex).empty() ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

bool parseGoFloat(const std::string& s, double& out) {
    // strtod would skip leading white space, so it is refused beforehand.
    if (s.empty() || isSpaceRe(s[0]) || s[0] == '\v') return false;
    // Hexadecimal floats and "nan(...)" forms are left out; the range checks
    // reject infinities and NaN anyway.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' || c == 'i' ||
              c == 'n' || c == 'f' || c == 't' || c == 'y' || c == 'a' || c == 'I' || c == 'N' || c == 'F' ||
              c == 'T' || c == 'Y' || c == 'A'))
            return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The whole text must be used up: for "1.2.3" strtod stops after "1.2", so it is refused.
    if (end != s.c_str() + s.size()) return false;
    // Overflow is refused, while a value too small to represent passes as zero or nearly zero.
    if (errno == ERANGE && std::isinf(v)) return false;
    out = v;
    return true;
}

}  // namespace

std::string originAnswer(std::string_view body, std::string& answer) {
    answer.clear();
    Json doc;
    if (auto err = parseRawJsonPrefix(body, doc); !err.empty()) return err;
    std::string country, loc;
    if (!doc.is_null()) {
        if (!doc.is_object()) return "json: cannot unmarshal non-object into origin answer";
        try {
            country = viewString(doc, "country");
            loc = viewString(doc, "loc");
        } catch (const ViewError&) {
            return "json: cannot unmarshal value into origin answer";
        }
    }
    // Any other country, or none, is a successful "null" answer, and loc is not looked at.
    if (country != "RU" && country != "GE") {
        answer = "null\n";
        return "";
    }
    auto comma = loc.find(',');
    // Exactly one comma is required: "10.5" and "10.5,20.5,3" both end here.
    if (comma == std::string::npos || loc.find(',', comma + 1) != std::string::npos) return "missing coordinates";
    double lat = 0, lon = 0;
    // The comparisons are negated because NaN makes every comparison false, so !(lat > -90)
    // refuses it where lat <= -90 would let it through. The poles are excluded, while longitudes
    // of exactly -180 and 180 are allowed.
    if (!parseGoFloat(loc.substr(0, comma), lat) || !parseGoFloat(loc.substr(comma + 1), lon) || !(lat > -90) ||
        !(lat < 90) || !(lon >= -180) || !(lon <= 180))
        return "invalid coordinates";
    answer = "{\"country\":" + common::canonicalString(country) + ",\"lat\":" + common::canonicalNumber(lat) +
             ",\"lon\":" + common::canonicalNumber(lon) + "}\n";
    return "";
}

std::string printOrigin(const std::string& name, std::ostream& out) {
    // rfind with position 0 tests only the start of the name: "en0" passes, "utun3" does not.
    if (name.rfind("en", 0) != 0) return "physical interface required";
    OriginFetch f;
    f.ifindex = interfaceIndex(name);
    if (f.ifindex == 0) return "route ip+net: no such network interface";

    // Runs once per process and the result is kept, so a failed start is not tried again by later
    // calls.
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
    if (!curlReady) return "HTTP client unavailable";
    CURL* c = curl_easy_init();
    if (!c) return "HTTP client unavailable";
    std::string url(settings::originUrl);
    std::string caFile(settings::originCaFile);
    // libcurl copies string options but keeps bare pointers to this buffer and to f, so both must
    // live until the cleanup.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // dialled directly, whatever the environment says
    // A redirect is not followed; its 3xx status ends as "origin unavailable" below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 7000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, originSockopt);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &f);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, originWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    // Must come before the cleanup, which frees the handle that holds the status.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // A write error is tolerated only if originWrite stopped at its limit; the first 8192 bytes
    // are then used as the body. If libcurl left no detailed message, its general text for the
    // code is returned.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && f.limitReached))
        return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (status != 200) return "origin unavailable";

    std::string answer;
    if (auto err = originAnswer(f.body, answer); !err.empty()) return err;
    out << answer;
    out.flush();
    return "";
}

}  // namespace vc
