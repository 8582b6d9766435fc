#include "document.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "errors.h"
#include "xray_checker.h"

namespace vardakit {

using common::Json;

namespace {

constexpr std::array kAllowedSections = {"dns",     "log",       "stats",       "policy",          "fakedns",
                                         "routing", "outbounds", "observatory", "burstObservatory"};
constexpr const char* kListenerSection = "metrics";
constexpr std::array kKindProtocols = {"socks", "vless", "vmess", "trojan", "hysteria", "wireguard", "shadowsocks"};
// Members that would make the engine read or write a local file, compared lower-cased.
constexpr std::array kFileKeys = {"certificatefile", "keyfile", "masterkeylog", "secretslog", "echconfiglistfile"};
// Deeper nesting than the core's own decoder takes is not a document.
constexpr size_t kMaxDepth = 10000;

template <size_t N>
bool oneOf(const std::array<const char*, N>& list, std::string_view value) {
    return std::any_of(list.begin(), list.end(), [&](const char* s) { return value == s; });
}

// Walks every object and array without recursion, so hostile nesting cannot
// exhaust the stack. Returns false when the value is nested too deeply;
// `onKey` sees every member name at any depth.
template <typename F>
bool walk(const Json& root, F&& onKey) {
    std::vector<std::pair<const Json*, size_t>> stack{{&root, 1}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxDepth) return false;
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                onKey(it.key());
                if (it->is_structured()) stack.emplace_back(&*it, depth + 1);
            }
        } else if (v->is_array()) {
            for (const Json& e : *v)
                if (e.is_structured()) stack.emplace_back(&e, depth + 1);
        }
    }
    return true;
}

std::string nonEmptyString(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

Item clientDocumentValue(const Json& input) {
    if (!input.is_object()) throw UserError(kBadJson);
    bool hasFileKey = false;
    if (!walk(input, [&](const std::string& key) {
            if (!hasFileKey && oneOf(kFileKeys, common::toLowerAscii(key))) hasFileKey = true;
        }))
        throw UserError(kBadJson);

    auto outbounds = input.find("outbounds");
    if (outbounds == input.end() || !outbounds->is_array() || outbounds->empty()) throw UserError(kNoOutbounds);
    const Json& first = outbounds->front();
    if (!first.is_object()) throw UserError(kGenericLinkMessage);

    Item item;
    const std::string protocol = nonEmptyString(first, "protocol");
    item.kind = oneOf(kKindProtocols, protocol) ? protocol : "xray";
    item.name = nonEmptyString(input, "remarks");
    if (item.name.empty()) item.name = nonEmptyString(first, "tag");
    if (item.name.empty()) item.name = item.kind;

    Json doc = input;
    doc.erase("inbounds");
    doc.erase("remarks");
    doc["log"] = Json{{"loglevel", "warning"}};

    // Top-level members are examined in byte order of their names, so a
    // document with several faults always reports the same one.
    std::vector<std::string> names;
    for (auto it = doc.begin(); it != doc.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (oneOf(kAllowedSections, name)) continue;
        throw UserError(name == kListenerSection ? kExtraListener : kUnsupportedSection);
    }
    // `inbounds` and `remarks` are gone, so a file key found only there does not count.
    if (hasFileKey) {
        hasFileKey = false;
        walk(doc, [&](const std::string& key) {
            if (!hasFileKey && oneOf(kFileKeys, common::toLowerAscii(key))) hasFileKey = true;
        });
        if (hasFileKey) throw UserError(kLocalFiles);
    }

    const std::string bytes = common::canonicalJson(doc);
    auto config = xray::decode(bytes);
    if (!config) throw UserError(kBadXrayParams);
    if (!xray::build(*config)) throw UserError(kXrayRejected);

    item.id = common::makeId("own-", bytes);
    item.config = std::move(doc);
    return item;
}

Item clientDocument(std::string_view bytes) {
    auto doc = common::parseJson(bytes);
    if (!doc || !doc->is_object()) throw UserError(kBadJson);
    return clientDocumentValue(*doc);
}

}  // namespace vardakit
