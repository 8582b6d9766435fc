/*
 * Adds or refreshes a subscription. subscribeRecord and addSubscriptionAddress build a
 * SubscriptionRecord from JSON or from a bare address and hand it to subscribe, which completes
 * the record, obtains the profiles through parseWithOptions and stores both with insertSource. The
 * record is saved in each entry of the subscription, so a later call can find it again by id
 * alone.
 */
#include "subscribe.h"

#include "common/encoding.h"
#include "common/url.h"
#include "errors.h"
#include "import_input.h"
#include "store.h"

namespace vardakit {
namespace {

using common::Json;

constexpr size_t kMaxNameCodePoints = 80;

// Removes one prefix in exactly this letter case. The caller trims first, as leading blanks would
// hide the prefix.
std::string stripHapp(std::string_view s) {
    if (s.substr(0, kHappAddPrefix.size()) == kHappAddPrefix) s.remove_prefix(kHappAddPrefix.size());
    return std::string(s);
}

const Entry* firstEntryOf(const std::vector<Entry>& entries, const std::string& subscriptionId) {
    for (const auto& e : entries)
        if (common::fieldString(e, "subscriptionID") == subscriptionId) return &e;
    return nullptr;
}

}  // namespace

Json SubscriptionRecord::toJson() const {
    Json j = Json::object();
    if (allowInsecure) j["allowInsecure"] = true;
    if (sendCookie) j["sendCookie"] = true;
    if (!cookie.empty()) j["cookie"] = cookie;
    j["url"] = url;
    j["name"] = name;
    j["hidden"] = hidden;
    j["id"] = id;
    return j;
}

std::optional<SubscriptionRecord> subscriptionFromJson(const Json& value) {
    SubscriptionRecord r;
    // JSON null decodes to an empty record, not to a failure. subscribe then refuses it, because
    // its address is empty.
    if (value.is_null()) return r;
    if (!value.is_object()) return std::nullopt;
    for (const auto& [key, v] : value.items()) {
        std::string lower = common::toLowerAscii(key);
        // At most one of the two pointers is set, and it tells which type the value must have. If
        // both stay null, the member is unknown and is skipped.
        bool* flag = nullptr;
        std::string* text = nullptr;
        if (lower == "allowinsecure")
            flag = &r.allowInsecure;
        else if (lower == "sendcookie")
            flag = &r.sendCookie;
        else if (lower == "hidden")
            flag = &r.hidden;
        else if (lower == "cookie")
            text = &r.cookie;
        else if (lower == "url")
            text = &r.url;
        else if (lower == "name")
            text = &r.name;
        else if (lower == "id")
            text = &r.id;
        if (v.is_null()) continue;  // a null member leaves the field as it is
        if (flag != nullptr) {
            if (!v.is_boolean()) return std::nullopt;
            *flag = v.get<bool>();
        } else if (text != nullptr) {
            if (!v.is_string()) return std::nullopt;
            *text = v.get<std::string>();
        }
    }
    return r;
}

SubscriptionRecord subscriptionField(const Json& entry) {
    if (!entry.is_object()) return {};
    auto it = entry.find("source");
    if (it == entry.end()) return {};
    return subscriptionFromJson(*it).value_or(SubscriptionRecord{});
}

int subscribe(const fs::path& store, SubscriptionRecord record) {
    // An id without an address means refresh: the stored record replaces the given one entirely,
    // including its flags and name.
    if (record.url.empty() && !record.id.empty()) {
        std::vector<Entry> entries = load(store);
        const Entry* e = firstEntryOf(entries, record.id);
        if (e == nullptr) throw UserError("Подписка отсутствует");
        record = subscriptionField(*e);
    }

    record.url = stripHapp(common::trimSpace(record.url));
    auto url = common::parseUrl(record.url);
    if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty())
        throw UserError("Проверьте адрес подписки");
    // The id is derived from the cleaned address and overrides any id given, so adding the same
    // address again refreshes the existing subscription.
    record.id = common::digest20(record.url);
    // The default name is the host cut to the limit; a name given must fit it.
    if (record.name.empty()) record.name = common::truncateCodePoints(url->host, kMaxNameCodePoints);
    // An empty name with a 100-character host is cut to 80 and passes, while a given name of 81
    // code points is refused.
    if (common::codePoints(record.name) > kMaxNameCodePoints) throw UserError("Название слишком длинное");

    // The cookie is taken from the record, then from the stored subscription, and only then made
    // at random, so it stays the same from one refresh to the next.
    if (record.sendCookie && record.cookie.empty()) {
        std::vector<Entry> entries = load(store);
        if (const Entry* e = firstEntryOf(entries, record.id)) record.cookie = subscriptionField(*e).cookie;
        if (record.cookie.empty()) record.cookie = common::randomHex(16);
    }

    ImportOptions options;
    options.allowInsecure = record.allowInsecure;
    options.sendCookie = record.sendCookie;
    options.cookie = record.cookie;
    std::vector<Item> items = parseWithOptions(record.url, options);
    // Mixing in the subscription id keeps the same profile from two subscriptions apart. The
    // result is the same on each refresh, which lets insertSource recognise the profiles it
    // already holds.
    for (auto& item : items) item.id = common::makeId("own-", record.id + "/" + item.id);

    Subscription sub;
    sub.record = record.toJson();
    sub.id = record.id;
    sub.name = record.name;
    sub.hidden = record.hidden;
    return insertSource(store, items, sub);
}

int subscribeRecord(const fs::path& store, const Json& value) {
    auto record = subscriptionFromJson(value);
    if (!record) throw UserError("Неверная подписка");
    return subscribe(store, std::move(*record));
}

int addSubscriptionAddress(const fs::path& store, const std::string& text) {
    SubscriptionRecord record;
    record.url = text;
    return subscribe(store, std::move(record));
}

}  // namespace vardakit
