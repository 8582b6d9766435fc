/*
 * Checks connection preferences given as JSON text and applies them to stored Xray documents.
 * parseAdvanced fills a local record, compares it with fixed sets of values, adds defaults and
 * only then hands it over; xrayConfig parses one document, edits the tree in place and writes it
 * out as text. Errors travel as returned strings, with empty meaning success. The edits run in
 * order: DNS, sniffing of socks inbounds, the proxy outbounds, and last one extra outbound if an
 * earlier one was chained to it.
 */
#include "advanced.h"

#include <initializer_list>

#include <common/encoding.h>

#include "raw_json.h"
#include "settings.h"

namespace vc {
namespace {

using common::Json;

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed)
        if (v == a) return true;
    return false;
}

bool isString(const Json& v, std::string_view s) {
    return v.is_string() && v.get_ref<const std::string&>() == s;
}

// The member `name` as an object: an existing object is kept, anything else
// (missing, or of another type) is replaced by a new empty object.
Json& objectMember(Json& parent, const std::string& name) {
    // operator[] adds a null member when the name is missing, so a missing member and one of the
    // wrong type take the same path below.
    Json& m = parent[name];
    if (!m.is_object()) m = Json::object();
    return m;
}

// Any name but the first two gives the Quad9 address, so the caller has to check the name first,
// as xrayConfig does.
std::string dohUrl(const std::string& name) {
    if (name == "cloudflare") return std::string(settings::dohCloudflare);
    if (name == "google") return std::string(settings::dohGoogle);
    return std::string(settings::dohQuad9);
}

// Binds one member of the record; a value of the wrong JSON type is a
// decoding error, null leaves the field as it is.
std::string bindString(const std::string& key, const Json& v, std::string& field) {
    if (v.is_null()) return "";
    if (!v.is_string()) return "json: cannot unmarshal value into field " + key + " of type string";
    field = v.get<std::string>();
    return "";
}

std::string bindInt(const std::string& key, const Json& v, int64_t& field) {
    if (v.is_null()) return "";
    long long n = 0;
    if (!integerValue(v, n)) return "json: cannot unmarshal value into field " + key + " of type int";
    field = n;
    return "";
}

}  // namespace

std::string parseAdvanced(std::string_view text, advancedOptions& out) {
    // Work goes on in a local record, so `out` keeps its old content on every error return.
    advancedOptions o;
    Json doc;
    if (auto err = parseRawJson(text, doc); !err.empty()) return err;
    // A null document passes and behaves like an empty object: the result is all defaults.
    if (!doc.is_null() && !doc.is_object()) return "json: cannot unmarshal non-object into advancedOptions";
    if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            // Names match whatever their ASCII case, and when two spellings of one name occur the
            // one visited later wins. Unknown names leave err empty and are ignored. Errors quote
            // the key as it was written.
            const std::string k = common::toLowerAscii(it.key());
            const Json& v = it.value();
            std::string err;
            if (k == "enginedns")
                err = bindString(it.key(), v, o.EngineDNS);
            else if (k == "http")
                err = bindInt(it.key(), v, o.HTTP);
            else if (k == "wifi")
                err = bindString(it.key(), v, o.WiFi);
            else if (k == "sniff")
                err = bindString(it.key(), v, o.Sniff);
            else if (k == "mux")
                err = bindString(it.key(), v, o.Mux);
            else if (k == "ip")
                err = bindString(it.key(), v, o.IP);
            else if (k == "fragment")
                err = bindString(it.key(), v, o.Fragment);
            else if (k == "method")
                err = bindString(it.key(), v, o.Method);
            else if (k == "timeout")
                err = bindInt(it.key(), v, o.Timeout);
            else if (k == "interval")
                err = bindInt(it.key(), v, o.Interval);
            else if (k == "socks")
                err = bindInt(it.key(), v, o.Socks);
            if (!err.empty()) return err;
        }
    }
    // The checks come before the defaults are filled, so the empty string and 0 still mean "not
    // given" and have to be accepted here.
    const std::string invalid = "invalid advanced settings";
    if (!oneOf(o.EngineDNS, {"", "profile", "cloudflare", "google", "quad9"})) return invalid;
    if (o.HTTP != 0 && o.HTTP != 8080 && o.HTTP != 10809) return invalid;
    if (!oneOf(o.Sniff, {"", "profile", "on", "off"})) return invalid;
    if (!oneOf(o.Mux, {"", "profile", "off", "4", "8", "16"})) return invalid;
    if (!oneOf(o.IP, {"", "profile", "UseIPv4", "UseIPv6"})) return invalid;
    if (!oneOf(o.Fragment, {"", "profile", "tlshello"})) return invalid;
    if (!oneOf(o.Method, {"", "GET", "HEAD"})) return invalid;
    // 0 passes and becomes 6 below, 5 and 15 pass as given, 4 and 16 are refused.
    if (o.Timeout != 0 && (o.Timeout < 5 || o.Timeout > 15)) return invalid;
    if (o.Interval != 0 && o.Interval != 15 && o.Interval != 30 && o.Interval != 60) return invalid;
    if (o.Socks != 0 && (o.Socks < 1024 || o.Socks > 65535)) return invalid;
    if (o.Method.empty()) o.Method = "GET";
    if (o.Timeout == 0) o.Timeout = 6;
    if (o.Interval == 0) o.Interval = 15;
    out = std::move(o);
    return "";
}

bool advancedOptions::modifiesXray() const {
    // "profile" means keeping what the stored document says, so it counts as no change, just like
    // an empty value.
    auto set = [](const std::string& v) { return !v.empty() && v != "profile"; };
    return set(EngineDNS) || set(Sniff) || set(Mux) || set(IP) || set(Fragment);
}

// Looks for a flow in settings first, then in each user of each vnext server. Parts of an
// unexpected type are skipped, so an odd document yields false and not an exception.
bool usesVision(const Json& outbound) {
    if (!outbound.is_object()) return false;
    auto s = outbound.find("settings");
    if (s == outbound.end() || !s->is_object()) return false;
    auto nonEmptyFlow = [](const Json& o) {
        auto f = o.find("flow");
        return f != o.end() && f->is_string() && !f->get_ref<const std::string&>().empty();
    };
    if (nonEmptyFlow(*s)) return true;
    auto vnext = s->find("vnext");
    if (vnext == s->end() || !vnext->is_array()) return false;
    for (const auto& server : *vnext) {
        if (!server.is_object()) continue;
        auto users = server.find("users");
        if (users == server.end() || !users->is_array()) continue;
        for (const auto& u : *users)
            if (u.is_object() && nonEmptyFlow(u)) return true;
    }
    return false;
}

std::string advancedOptions::xrayConfig(std::string_view document, std::string& out) const {
    Json doc;
    if (auto err = parseRawJson(document, doc); !err.empty()) return err;
    if (doc.is_null()) return "empty Xray configuration";
    if (!doc.is_object()) return "json: cannot unmarshal non-object into Xray configuration";

    if (oneOf(EngineDNS, {"cloudflare", "google", "quad9"})) {
        Json& dns = objectMember(doc, "dns");
        // Replaces the whole server list but keeps the other members of dns.
        dns["servers"] = Json::array({dohUrl(EngineDNS)});
    }

    if (Sniff == "on" || Sniff == "off") {
        auto inbounds = doc.find("inbounds");
        if (inbounds != doc.end() && inbounds->is_array()) {
            for (auto& in : *inbounds) {
                if (!in.is_object()) continue;
                auto p = in.find("protocol");
                if (p == in.end() || !isString(*p, "socks")) continue;
                Json& sniffing = objectMember(in, "sniffing");
                sniffing["enabled"] = (Sniff == "on");
                // When switching off, destOverride and routeOnly stay as they are, since enabled
                // is false anyway.
                if (Sniff == "on") {
                    sniffing["destOverride"] = Json::array({"http", "tls", "quic"});
                    sniffing["routeOnly"] = true;
                }
            }
        }
    }

    // Taken after the DNS edit, which may add a member to doc. Nothing below adds a member to doc
    // itself, so this iterator stays usable up to the final push_back.
    auto outbounds = doc.find("outbounds");
    const bool haveOutbounds = outbounds != doc.end() && outbounds->is_array();

    std::string tag = "varda-tls-fragment";
    if (haveOutbounds) {
        // The scan restarts after each added "x", because the longer tag may be taken too. With
        // varda-tls-fragment and varda-tls-fragmentx both in use, the result ends in "xx".
        for (bool again = true; again;) {
            again = false;
            for (const auto& o : *outbounds) {
                if (!o.is_object()) continue;
                auto t = o.find("tag");
                if (t != o.end() && isString(*t, tag)) {
                    tag += "x";
                    again = true;
                    break;
                }
            }
        }
    }

    bool chained = false;
    if (haveOutbounds) {
        for (auto& o : *outbounds) {
            if (!o.is_object()) continue;
            auto p = o.find("protocol");
            if (p == o.end() || !p->is_string()) continue;
            const std::string proto = p->get<std::string>();
            // Other outbounds, such as freedom or blackhole, are left untouched.
            if (!oneOf(proto, {"vless", "vmess", "trojan", "shadowsocks"})) continue;

            if (Mux == "off") {
                objectMember(o, "mux")["enabled"] = false;
            } else if (oneOf(Mux, {"4", "8", "16"})) {
                // Switching mux off applies to all four protocols, switching it on does not:
                // shadowsocks outbounds and those with a flow keep whatever mux they have.
                if (proto != "shadowsocks" && !usesVision(o)) {
                    Json& mux = objectMember(o, "mux");
                    mux["enabled"] = true;
                    // std::stoi cannot throw here, as Mux is one of three plain numbers.
                    mux["concurrency"] = std::stoi(Mux);
                }
            }

            if (IP == "UseIPv4" || IP == "UseIPv6") {
                Json& stream = objectMember(o, "streamSettings");
                objectMember(stream, "sockopt")["domainStrategy"] = IP;
            }

            // This step must stay last in the loop body: its conditions use continue, so anything
            // placed after it would be skipped for outbounds that do not qualify.
            if (Fragment == "tlshello") {
                auto st = o.find("streamSettings");
                if (st == o.end() || !st->is_object()) continue;
                auto sec = st->find("security");
                if (sec == st->end() || !isString(*sec, "tls")) continue;
                auto net = st->find("network");
                // A missing network qualifies; one that is not a string, or not in the list, does
                // not.
                if (net != st->end() && !(net->is_string() && oneOf(net->get<std::string>(),
                                                                    {"", "tcp", "raw", "ws", "httpupgrade", "grpc"})))
                    continue;
                // An outbound already sent through another one, here or by a dialerProxy below,
                // keeps its own chain.
                auto ps = o.find("proxySettings");
                if (ps != o.end() && ps->is_object() && !ps->empty()) continue;
                Json& sockopt = objectMember(*st, "sockopt");
                auto dp = sockopt.find("dialerProxy");
                if (dp != sockopt.end() && dp->is_string() && !dp->get_ref<const std::string&>().empty()) continue;
                sockopt["dialerProxy"] = tag;
                chained = true;
            }
        }
    }

    // Added only when some outbound names the tag, and after the loop, since growing the array
    // while walking it could invalidate the iterators. It goes to the end because Xray uses the
    // first outbound as its default.
    if (chained) {
        Json freedom = Json::object();
        freedom["tag"] = tag;
        freedom["protocol"] = "freedom";
        freedom["settings"] = {{"fragment", {{"packets", "tlshello"}, {"length", "100-200"}, {"interval", "10-20"}}}};
        outbounds->push_back(std::move(freedom));
    }

    out = writeJson(doc, true);
    return "";
}

}  // namespace vc
