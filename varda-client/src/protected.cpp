/*
 * Reads the engine document stored for a profile, decides whether its remote server may be used,
 * and writes a new configuration that demands a password on the local SOCKS side. The typed
 * readers at the top throw DecodeError, which each per-engine function turns into a result with ok
 * unset, so a malformed document only drops its own profile. The Xray path first produces a view
 * and then wraps it, while the naive and mieru paths render the whole document at once. Staging
 * runs these over a profile list and writes the results to a fresh directory; the server listing
 * needs only the Xray check.
 */
#include "protected.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <common/encoding.h>
#include <common/fs.h>
#include <common/ip.h>

#include "catalog.h"
#include "raw_json.h"

namespace vc {
namespace {

using common::Json;

// Typed reading of stored documents: members match without regard to case
// (the last match wins), null is the zero value, and a member of the wrong
// type makes the whole document undecodable.
struct DecodeError {};

// The null test comes after the loop, so a null that matches last hides an earlier value: with
// "Port": 1 followed by "port": null the member counts as absent. The returned pointer refers into
// obj and is valid only as long as the document is.
const Json* member(const Json& obj, std::string_view name) {
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (common::equalsIgnoreCaseAscii(it.key(), name)) found = &it.value();
    if (found && found->is_null()) return nullptr;
    return found;
}

std::string str(const Json& obj, std::string_view name) {
    const Json* v = member(obj, name);
    if (!v) return "";
    if (!v->is_string()) throw DecodeError{};
    return v->get<std::string>();
}

// An absent or null member gives 0, which the port checks later refuse. A number kept as a raw
// node, such as 1.50, is not an integer here and throws.
long long integer(const Json& obj, std::string_view name) {
    const Json* v = member(obj, name);
    if (!v) return 0;
    long long n = 0;
    if (!integerValue(*v, n)) throw DecodeError{};
    return n;
}

bool boolean(const Json& obj, std::string_view name) {
    const Json* v = member(obj, name);
    if (!v) return false;
    if (!v->is_boolean()) throw DecodeError{};
    return v->get<bool>();
}

const Json& object(const Json& obj, std::string_view name) {
    // Static because a reference to it is returned. Reading members of this empty object yields
    // zero values, so callers can descend into absent sections without testing for them.
    static const Json empty = Json::object();
    const Json* v = member(obj, name);
    if (!v) return empty;
    if (!v->is_object()) throw DecodeError{};
    return *v;
}

// Returns pointers into obj, in array order. A null element stands for an empty object and still
// counts, so an array of null and one server has size 2 and fails a test for exactly one.
std::vector<const Json*> objects(const Json& obj, std::string_view name) {
    static const Json empty = Json::object();
    std::vector<const Json*> out;
    const Json* v = member(obj, name);
    if (!v) return out;
    if (!v->is_array()) throw DecodeError{};
    for (const auto& e : *v) {
        if (e.is_null())
            out.push_back(&empty);
        else if (e.is_object())
            out.push_back(&e);
        else
            throw DecodeError{};
    }
    return out;
}

// Unlike objects(), this leaves the elements unchecked, whatever their type, because the caller
// copies them on as they are.
std::vector<const Json*> rawArray(const Json& obj, std::string_view name) {
    std::vector<const Json*> out;
    const Json* v = member(obj, name);
    if (!v) return out;
    if (!v->is_array()) throw DecodeError{};
    for (const auto& e : *v) out.push_back(&e);
    return out;
}

std::vector<std::string> strings(const Json& obj, std::string_view name) {
    std::vector<std::string> out;
    const Json* v = member(obj, name);
    if (!v) return out;
    if (!v->is_array()) throw DecodeError{};
    // A null element becomes an empty string and keeps its position; an element of another type
    // rejects the document.
    for (const auto& e : *v) {
        if (e.is_null())
            out.emplace_back();
        else if (e.is_string())
            out.push_back(e.get<std::string>());
        else
            throw DecodeError{};
    }
    return out;
}

bool readDocument(const std::string& storeDir, const profile& p, Json& doc) {
    // The ID becomes a file name below, so it has to pass this test before a path is built from
    // it.
    if (!common::validProfileId(p.ID)) return false;
    std::string text;
    try {
        text = common::readFile(std::filesystem::path(storeDir) / (p.ID + ".json"));
    } catch (const std::exception&) {
        return false;
    }
    // The parser returns an error text, so an empty string means success.
    if (!parseRawJson(text, doc).empty()) return false;
    // A document that is just null is treated as an empty object; it then has no outbounds or
    // profiles and is refused by the callers' own checks.
    if (doc.is_null()) doc = Json::object();
    return doc.is_object();
}

// Takes the full long long so that nothing is narrowed before the test: 65979 would wrap to 443 in
// 16 bits, but is refused here.
bool validPort(long long port) {
    return port >= 1 && port <= 65535;
}

// The member names are parameters because each engine spells them differently: user/pass for Xray,
// username/password for naive and user/password for mieru.
Json secretAccount(const char* userKey, const char* passKey, const std::string& secret) {
    Json a = Json::object();
    a[userKey] = "varda";
    a[passKey] = secret;
    return a;
}

std::string parentOf(const std::string& dir) {
    return dirOf(dir);
}

}  // namespace

// Accepts only a literal IP address without a zone. The output is written only on success, so a
// caller must not use it after false.
bool publicServerAddress(const std::string& text, std::string& canonical) {
    auto a = common::IpAddress::parse(text);
    if (!a || !a->zone().empty()) return false;
    // The range tests run on the unmapped address, so a private IPv4 address written in its
    // IPv4-mapped IPv6 form is refused as well. The canonical text still comes from the address as
    // parsed.
    common::IpAddress u = a->unmap();
    if (u.isUnspecified() || u.isLoopback() || u.isMulticast() || u.isLinkLocalUnicast() || u.isPrivate()) return false;
    if (u.is4() && u.v4HostOrder() == 0xffffffffu) return false;  // limited broadcast
    canonical = a->toString();
    return true;
}

// Refuses in two stages: a member of a wrong type throws, and a value that does not fit returns
// the untouched result. Only the members copied into the view reach the engine; anything else in
// the stored outbound is dropped.
XrayProtection usableXray(const std::string& storeDir, const profile& p) {
    XrayProtection r;
    if (!common::validProfileId(p.ID) || (p.Kind != "xhttp-tls" && p.Kind != "xhttp-reality")) return r;
    Json doc;
    if (!readDocument(storeDir, p, doc)) return r;
    try {
        auto outbounds = objects(doc, "outbounds");
        // Every element must decode as a view, even though only one is allowed.
        struct View {
            std::string protocol, address, network, security, path, host, mode;
            long long port = 0;
            std::vector<const Json*> users;
            size_t vnextCount = 0;
            const Json* tls = nullptr;
            const Json* reality = nullptr;
        };
        // The views hold pointers into doc, so doc has to stay unchanged until the output has been
        // built.
        std::vector<View> views;
        for (const Json* o : outbounds) {
            View v;
            v.protocol = str(*o, "protocol");
            const Json& settings = object(*o, "settings");
            auto vnext = objects(settings, "vnext");
            for (const Json* s : vnext) {
                std::string address = str(*s, "address");
                long long port = integer(*s, "port");
                auto users = rawArray(*s, "users");
                // Only the first server is kept, but later ones are still decoded and counted, so
                // the check for exactly one can refuse the outbound instead of silently ignoring
                // the rest.
                if (v.vnextCount == 0) {
                    v.address = address;
                    v.port = port;
                    v.users = users;
                }
                ++v.vnextCount;
            }
            const Json& stream = object(*o, "streamSettings");
            v.network = str(stream, "network");
            v.security = str(stream, "security");
            // Both security sections are taken as raw nodes, with null read as absent. Which of
            // them is required depends on the profile kind, decided further down.
            v.tls = member(stream, "tlsSettings");
            v.reality = member(stream, "realitySettings");
            const Json& x = object(stream, "xhttpSettings");
            v.path = str(x, "path");
            v.host = str(x, "host");
            v.mode = str(x, "mode");
            views.push_back(std::move(v));
        }
        if (views.size() != 1) return r;
        const View& v = views[0];
        if (v.protocol != "vless" || v.network != "xhttp") return r;
        if (v.vnextCount != 1) return r;
        std::string host;
        if (!publicServerAddress(v.address, host) || !validPort(v.port) || v.users.empty()) return r;
        bool keepTls = false, keepReality = false;
        if (p.Kind == "xhttp-tls") {
            if (v.security != "tls" || !v.tls || !v.tls->is_object()) return r;
            // The name matches in any letter case, and a value that is not a boolean, such as the
            // string "true", throws. Either way the profile is refused when certificate checking
            // might be off.
            if (boolean(*v.tls, "allowInsecure")) return r;
            keepTls = true;
        } else {
            if (v.security != "reality" || !v.reality) return r;
            keepReality = true;
        }

        // The view, in its own member order; raw members keep theirs.
        Json users = Json::array();
        // The user entries are copied whole, so members this code does not know about survive.
        for (const Json* u : v.users) users.push_back(*u);
        Json server = Json::object();
        // The view keeps the address as it was stored; the canonical form goes only into the
        // result's host.
        server["address"] = v.address;
        server["port"] = v.port;
        server["users"] = std::move(users);
        Json settings = Json::object();
        settings["vnext"] = Json::array({std::move(server)});
        Json xhttp = Json::object();
        xhttp["path"] = v.path;
        // Host and mode are left out when empty, while path is written even if it is empty.
        if (!v.host.empty()) xhttp["host"] = v.host;
        if (!v.mode.empty()) xhttp["mode"] = v.mode;
        Json stream = Json::object();
        stream["network"] = v.network;
        stream["security"] = v.security;
        if (keepTls) stream["tlsSettings"] = *v.tls;
        if (keepReality) stream["realitySettings"] = *v.reality;
        stream["xhttpSettings"] = std::move(xhttp);
        Json view = Json::object();
        view["protocol"] = v.protocol;
        view["settings"] = std::move(settings);
        view["streamSettings"] = std::move(stream);
        // Unsorted output keeps the order in which the members were added above.
        r.view = writeJson(view, false);
        r.host = host;
        r.ok = true;
    } catch (const DecodeError&) {
        return XrayProtection{};
    }
    return r;
}

// Expects a result with ok set, since the view is embedded without another check. The port is the
// local one on which the engine listens, not the server's.
std::string protectedXrayDocument(const XrayProtection& x, int64_t port, const std::string& secret) {
    Json inbound = Json::object();
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = port;
    inbound["protocol"] = "socks";
    inbound["settings"] = {{"auth", "password"}, {"accounts", Json::array({secretAccount("user", "pass", secret)})}};
    Json doc = Json::object();
    doc["log"] = {{"loglevel", "warning"}};
    doc["inbounds"] = Json::array({std::move(inbound)});
    // The view goes in as a raw node and is emitted verbatim, so the sorted writer orders the
    // members around it but not those inside it.
    doc["outbounds"] = Json::array({rawJson(x.view)});
    return writeJson(doc, true);
}

// Builds the outbound anew from checked fields instead of editing the stored one, so options not
// named here do not carry over.
NativeProtection protectedNaive(const std::string& storeDir, const profile& p, int64_t port,
                                const std::string& secret) {
    NativeProtection r;
    if (p.Kind != "naive" || !common::validProfileId(p.ID)) return r;
    Json doc;
    if (!readDocument(storeDir, p, doc)) return r;
    try {
        struct Out {
            std::string server, type, username, password, serverName;
            long long serverPort = 0;
            bool enabled = false, insecure = false;
            std::vector<std::string> certificate;
        };
        // All outbounds are decoded before the count is tested, so a wrong type in any of them
        // throws.
        std::vector<Out> outs;
        for (const Json* o : objects(doc, "outbounds")) {
            Out x;
            x.server = str(*o, "server");
            x.type = str(*o, "type");
            x.serverPort = integer(*o, "server_port");
            x.username = str(*o, "username");
            x.password = str(*o, "password");
            const Json& tls = object(*o, "tls");
            x.enabled = boolean(tls, "enabled");
            x.insecure = boolean(tls, "insecure");
            x.serverName = str(tls, "server_name");
            x.certificate = strings(tls, "certificate");
            outs.push_back(std::move(x));
        }
        if (outs.size() != 1) return r;
        const Out& o = outs[0];
        std::string host;
        // The server must be an IP address, so the TLS name cannot be derived from it and has to
        // be present. An absent "enabled" reads as false and refuses the profile too.
        if (!publicServerAddress(o.server, host) || o.type != "naive" || !validPort(o.serverPort) || !o.enabled ||
            o.insecure || o.serverName.empty() || o.username.empty() || o.password.empty())
            return r;
        Json tls = Json::object();
        tls["enabled"] = true;
        tls["server_name"] = o.serverName;
        if (!o.certificate.empty()) tls["certificate"] = o.certificate;
        Json outbound = Json::object();
        outbound["type"] = "naive";
        // The tag has to equal the route's "final" value below, which sends the traffic to this
        // outbound.
        outbound["tag"] = "vpn";
        outbound["server"] = host;
        outbound["server_port"] = o.serverPort;
        outbound["username"] = o.username;
        outbound["password"] = o.password;
        outbound["tls"] = std::move(tls);
        outbound["quic"] = true;
        Json inbound = Json::object();
        inbound["type"] = "socks";
        inbound["listen"] = "127.0.0.1";
        inbound["listen_port"] = port;
        inbound["users"] = Json::array({secretAccount("username", "password", secret)});
        Json out = Json::object();
        out["inbounds"] = Json::array({std::move(inbound)});
        out["outbounds"] = Json::array({std::move(outbound)});
        out["route"] = {{"final", "vpn"}};
        r.document = writeJson(out, true);
        r.host = host;
        r.ok = true;
    } catch (const DecodeError&) {
        return NativeProtection{};
    }
    return r;
}

// Picks the active profile from the stored list and writes a document holding only that one,
// reduced to a single server with a single port binding.
NativeProtection protectedMieru(const std::string& storeDir, const profile& p, int64_t port,
                                const std::string& secret) {
    NativeProtection r;
    if (p.Kind != "mieru" || !common::validProfileId(p.ID)) return r;
    Json doc;
    if (!readDocument(storeDir, p, doc)) return r;
    try {
        // An absent name reads as empty and then matches only profiles whose own name is empty.
        std::string active = str(doc, "activeProfile");
        struct Binding {
            long long port = 0;
            std::string protocol;
        };
        struct Server {
            std::string ip;
            std::vector<Binding> bindings;
        };
        struct Prof {
            std::string name, user, password;
            std::vector<Server> servers;
        };
        // Every profile is decoded before one is chosen, so a wrong type in an inactive profile
        // also makes the document unusable.
        std::vector<Prof> profs;
        for (const Json* e : objects(doc, "profiles")) {
            Prof pr;
            pr.name = str(*e, "profileName");
            const Json& user = object(*e, "user");
            pr.user = str(user, "name");
            pr.password = str(user, "password");
            for (const Json* s : objects(*e, "servers")) {
                Server sv;
                sv.ip = str(*s, "ipAddress");
                for (const Json* b : objects(*s, "portBindings"))
                    sv.bindings.push_back({integer(*b, "port"), str(*b, "protocol")});
                pr.servers.push_back(std::move(sv));
            }
            profs.push_back(std::move(pr));
        }
        for (const Prof& pr : profs) {
            // An unsuitable entry is skipped, not final: if two profiles bear the active name and
            // the first has two servers, the second is still tried, and the first suitable one
            // wins.
            if (pr.name != active || pr.servers.size() != 1 || pr.user.empty() || pr.password.empty()) continue;
            const Server& sv = pr.servers[0];
            std::string host;
            if (!publicServerAddress(sv.ip, host) || sv.bindings.size() != 1) continue;
            const Binding& b = sv.bindings[0];
            if (!validPort(b.port) || (b.protocol != "TCP" && b.protocol != "UDP")) continue;
            Json binding = {{"port", b.port}, {"protocol", b.protocol}};
            Json server = Json::object();
            server["ipAddress"] = host;
            server["portBindings"] = Json::array({std::move(binding)});
            Json prof = Json::object();
            // The profile gets a fixed name in place of the stored one; activeProfile below must
            // carry the same name.
            prof["profileName"] = "remote";
            prof["user"] = {{"name", pr.user}, {"password", pr.password}};
            prof["servers"] = Json::array({std::move(server)});
            Json out = Json::object();
            out["activeProfile"] = "remote";
            out["profiles"] = Json::array({std::move(prof)});
            out["socks5Port"] = port;
            // Keeps the SOCKS listener off the local network, as the loopback listen address does
            // for the other engines.
            out["socks5ListenLAN"] = false;
            out["socks5Authentication"] = Json::array({secretAccount("user", "password", secret)});
            out["loggingLevel"] = "WARN";
            out["advancedSettings"] = {{"noCheckUpdate", true}};
            r.document = writeJson(out, true);
            r.host = host;
            r.ok = true;
            return r;
        }
    } catch (const DecodeError&) {
        return NativeProtection{};
    }
    return r;
}

void removeStaging(const std::string& dir) {
    if (dir.empty()) return;
    // The error_code overload is used so that a failed removal does not throw, which matters on
    // the error paths that call this.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Profiles that cannot be protected are skipped without an error; a failed write ends the whole
// staging. The output argument is assigned only at the end, so it keeps its old value on every
// error.
std::string stageProtectedRoutes(const std::string& storeDir, const std::vector<profile>& profiles,
                                 const std::string& secret, bool includeNative, Staging& out) {
    std::string tmpl = parentOf(storeDir) + "/protected-engines-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of
    // the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "mkdir " + tmpl + ": " + std::strerror(errno);
    const std::string dir(buf.data());  // mkdtemp creates it with mode 0700

    Staging st;
    st.dir = dir;
    for (const auto& p : profiles) {
        std::string document, host;
        // Tried for every kind, since usableXray refuses other kinds before reading any file. An
        // Xray profile that fails falls through to the final branch and is skipped.
        if (auto x = usableXray(storeDir, p); x.ok) {
            document = protectedXrayDocument(x, p.Port, secret);
            host = x.host;
        } else if (includeNative && (p.Kind == "mieru" || p.Kind == "naive")) {
            auto n = p.Kind == "mieru" ? protectedMieru(storeDir, p, p.Port, secret)
                                       : protectedNaive(storeDir, p, p.Port, secret);
            if (!n.ok) continue;
            document = std::move(n.document);
            host = std::move(n.host);
        } else {
            continue;
        }
        // The mode restricts the file to its owner, because the document contains the secret.
        // filesystem_error is caught before its base class std::exception so that the message can
        // come from the error code.
        try {
            common::writeFile(std::filesystem::path(dir) / (p.ID + ".json"), document, 0600);
        } catch (const std::filesystem::filesystem_error& e) {
            // Removes the documents already written for earlier profiles along with the directory.
            removeStaging(dir);
            return "prepare private endpoint " + p.ID + ": " + e.code().message();
        } catch (const std::exception& e) {
            removeStaging(dir);
            return "prepare private endpoint " + p.ID + ": " + e.what();
        }
        st.hosts[p.ID] = host;
        st.profiles.push_back(p);
    }
    // Nothing was staged, so the still empty directory is removed and the fixed text is returned
    // for callers to recognise.
    if (st.profiles.empty()) {
        removeStaging(dir);
        return kNoProtectedRoutes;
    }
    out = std::move(st);
    return "";
}

std::string prepareProtectedProfiles(const std::string& storeDir, const std::vector<profile>& profiles,
                                     const std::string& secret, Staging& out) {
    // Without the native engines, only Xray profiles are staged.
    return stageProtectedRoutes(storeDir, profiles, secret, false, out);
}

std::string printProtectedServers(const std::string& manifestPath, std::ostream& out) {
    std::string text;
    try {
        text = common::readFile(manifestPath);
    } catch (const std::filesystem::filesystem_error& e) {
        return "open " + manifestPath + ": " + e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    }
    bundle b;
    if (auto err = decodeBundle(text, b); !err.empty()) return err;
    // The profile documents are looked up beside the manifest, so its directory serves as the
    // store directory.
    const std::string dir = dirOf(manifestPath);
    // The set removes duplicates and sorts as text, not by number: an address starting with 100
    // comes before one starting with 9. With no usable profile the output is an empty array.
    std::set<std::string> hosts;
    for (const auto& p : b.Profiles)
        if (auto x = usableXray(dir, p); x.ok) hosts.insert(x.host);
    Json list = Json::array();
    for (const auto& h : hosts) list.push_back(h);
    out << writeJson(list, false) << "\n";
    out.flush();
    return "";
}

}  // namespace vc
