/*
 * Turns manifest text into profile records, checks kind names and makes the two resolver objects.
 * The text is parsed into a JSON tree, each element of its profile array is decoded in turn, and
 * the result reaches the caller only after everything succeeded, so a failure leaves the caller's
 * bundle as it was. Errors travel as strings, with "" for success.
 */
#include "router.h"

#include <common/encoding.h>

#include "raw_json.h"

namespace vc {
namespace {

using common::Json;

std::string typeError(const std::string& key, const char* type) {
    return "json: cannot unmarshal value into field " + key + " of type " + type;
}

// A null entry succeeds and leaves the defaults, while any other non-object is an error. On an
// error `p` may already be partly filled, so the caller must drop it.
std::string decodeProfile(const Json& v, profile& p) {
    if (v.is_null()) return "";
    if (!v.is_object()) return "json: cannot unmarshal value into profile";
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string k = common::toLowerAscii(it.key());
        const Json& m = it.value();
        // Points at the string field the key selects, so that all string members share one null
        // and type check; it stays null for the other keys.
        std::string* text = nullptr;
        if (k == "subscriptionid")
            text = &p.SubscriptionID;
        else if (k == "subscriptionname")
            text = &p.SubscriptionName;
        else if (k == "id")
            text = &p.ID;
        else if (k == "name")
            text = &p.Name;
        else if (k == "kind")
            text = &p.Kind;
        if (text) {
            // A null member counts as absent and keeps the value the field already has.
            if (m.is_null()) continue;
            if (!m.is_string()) return typeError(it.key(), "string");
            *text = m.get<std::string>();
        } else if (k == "hidden") {
            if (m.is_null()) continue;
            if (!m.is_boolean()) return typeError(it.key(), "bool");
            p.Hidden = m.get<bool>();
        } else if (k == "port") {
            if (m.is_null()) continue;
            long long n = 0;
            if (!integerValue(m, n)) return typeError(it.key(), "int64");
            p.Port = n;
        }
    }
    return "";
}

class SystemResolver : public Resolver {
public:
    std::optional<common::IpAddress> server() const override { return std::nullopt; }
};

class FixedServerResolver : public Resolver {
public:
    explicit FixedServerResolver(common::IpAddress a) : addr_(std::move(a)) {}
    std::optional<common::IpAddress> server() const override { return addr_; }

private:
    common::IpAddress addr_;
};

}  // namespace

std::string decodeBundle(std::string_view text, bundle& out) {
    Json doc;
    if (auto err = parseRawJson(text, doc); !err.empty()) return err;
    // Built aside and moved to `out` at the end.
    bundle b;
    if (!doc.is_null()) {
        if (!doc.is_object()) return "json: cannot unmarshal non-object into bundle";
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (common::toLowerAscii(it.key()) != "profiles") continue;
            const Json& arr = it.value();
            // Keys differing only in case can both match; the one iterated later wins, and a null
            // there empties the list again.
            if (arr.is_null()) {
                b.Profiles.clear();
                continue;
            }
            if (!arr.is_array()) return "json: cannot unmarshal value into field profiles";
            std::vector<profile> ps;
            for (const auto& e : arr) {
                profile p;
                if (auto err = decodeProfile(e, p); !err.empty()) return err;
                ps.push_back(std::move(p));
            }
            b.Profiles = std::move(ps);
        }
    }
    out = std::move(b);
    return "";
}

// The comparison is exact: "xray" is known, "Xray" is not, although member names are matched
// without regard to case.
bool knownKind(std::string_view kind) {
    static const char* const kinds[] = {"xray",     "socks",     "vless",     "vmess",       "trojan",
                                        "hysteria", "wireguard", "xhttp-tls", "shadowsocks", "xhttp-reality",
                                        "mieru",    "naive",     "kovex",     "keelway",     "external"};
    for (const char* k : kinds)
        if (kind == k) return true;
    return false;
}

std::shared_ptr<Resolver> systemResolver() {
    return std::make_shared<SystemResolver>();
}
std::shared_ptr<Resolver> fixedServerResolver(const common::IpAddress& server) {
    return std::make_shared<FixedServerResolver>(server);
}

}  // namespace vc
