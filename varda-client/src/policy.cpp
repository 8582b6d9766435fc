/*
 * Loads the application policy from a JSON file and validates it before handing it over. Reading
 * collects the secret and the uid-to-server map into a local value, rejecting wrong JSON types on
 * the way; a second pass then checks the contents. The caller's policy is replaced only when every
 * check has passed, so a failed load leaves it as it was.
 */
#include "policy.h"

#include <charconv>

#include <common/fs.h>
#include <common/ip.h>

#include <common/encoding.h>

#include "raw_json.h"

namespace vc {
namespace {

using common::Json;

bool positiveDecimal(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        if (s[0] == '-') {
            // A negative number (or -0) is never greater than 0; it must still be a number.
            s.remove_prefix(1);
            if (s.empty()) return false;
            for (char c : s)
                if (c < '0' || c > '9') return false;
            return false;
        }
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    long long v = 0;
    // from_chars accepts no leading '+', hence the stripping above. It must consume the whole
    // text: "12a" fails on the leftover letter, and a number too large for long long fails on the
    // error code.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    return v > 0;
}

bool canonicalAddress(const std::string& s) {
    auto a = common::IpAddress::parse(s);
    // Requires the text to survive a round trip through the parser, so each address has a single
    // accepted spelling.
    return a && a->toString() == s;
}

// True for empty text as well, so the caller checks the length first.
bool isHex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::string readAndroidPolicy(const std::string& path, androidPolicy& out) {
    std::string text;
    try {
        text = common::readFile(path);
    } catch (const std::exception&) {
        return "protected application policy unavailable";
    }
    const std::string invalid = "invalid protected application policy";
    Json doc;
    if (!parseRawJson(text, doc).empty()) return invalid;
    androidPolicy p;
    // A document that is just null is read as an empty policy, which the secret's length check
    // below then refuses.
    if (!doc.is_null()) {
        if (!doc.is_object()) return invalid;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            // Keys match without regard to ASCII case, and unknown keys are ignored. If both
            // "secret" and "Secret" are present, the one visited later wins.
            const std::string k = common::toLowerAscii(it.key());
            const Json& v = it.value();
            if (v.is_null()) continue;
            if (k == "secret") {
                if (!v.is_string()) return invalid;
                p.Secret = v.get<std::string>();
            } else if (k == "apps") {
                if (!v.is_object()) return invalid;
                for (auto a = v.begin(); a != v.end(); ++a) {
                    if (a.value().is_null()) {
                        // The entry is kept rather than skipped, so its uid still goes through the
                        // checks below.
                        p.Apps[a.key()] = "";
                        continue;
                    }
                    if (!a.value().is_string()) return invalid;
                    p.Apps[a.key()] = a.value().get<std::string>();
                }
            }
        }
    }
    if (p.Secret.size() != 64) return invalid;
    if (!isHex(p.Secret)) return "invalid private listener credential";
    for (const auto& [uid, server] : p.Apps) {
        if (!positiveDecimal(uid)) return "invalid protected application UID";
        if (server != "any" && !canonicalAddress(server)) return "invalid protected application server";
    }
    out = std::move(p);
    return "";
}

}  // namespace vc
