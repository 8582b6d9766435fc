// Subscriptions: the subscription record, `subscribe` (add or refresh) and
// the import of an http(s) or happ://add/ address given to `add`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vardakit {

inline constexpr std::string_view kHappAddPrefix = "happ://add/";

struct SubscriptionRecord {
    bool allowInsecure = false;
    bool sendCookie = false;
    std::string cookie;
    std::string url;
    std::string name;
    bool hidden = false;
    std::string id;

    // The record as JSON, members in the record's order; allowInsecure,
    // sendCookie and cookie are left out when empty.
    common::Json toJson() const;
};

// Strict decoding (member names without regard to case, unknown members
// ignored, known members of the wrong type refused). nullopt when the value is
// not such a record.
std::optional<SubscriptionRecord> subscriptionFromJson(const common::Json& value);

// Tolerant reading of a manifest entry's `source`: anything that is not a
// record reads as the empty record.
SubscriptionRecord subscriptionField(const common::Json& entry);

// Adds or refreshes the subscription; returns the number of profiles in it.
int subscribe(const std::filesystem::path& store, SubscriptionRecord record);

// The `subscribe` command on the decoded standard input: binds the JSON value
// as a record ("Неверная подписка" when it is not one) and runs subscribe.
int subscribeRecord(const std::filesystem::path& store, const common::Json& value);

// `add` of a text that begins with "https://", "http://" or "happ://add/":
// a subscription whose only given member is the address.
int addSubscriptionAddress(const std::filesystem::path& store, const std::string& text);

}  // namespace vardakit
