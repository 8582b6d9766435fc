// The router client's reading of the profile manifest and the shared state of
// one run.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <common/ip.h>

#include "advanced.h"

namespace vc {

// One manifest entry, copied by value wherever it is passed. Field order is
// the order in which it is written.
struct profile {
    std::string SubscriptionID;    // "subscriptionID", omitted when empty
    std::string SubscriptionName;  // "subscriptionName", omitted when empty
    bool Hidden = false;           // "hidden", omitted when false
    std::string ID;                // "id"
    std::string Name;              // "name", omitted when empty
    std::string Kind;              // "kind"
    int64_t Port = 0;              // "port"
};

// The manifest: {"profiles":[...]}.
struct bundle {
    std::vector<profile> Profiles;
};

// Decodes a manifest text. Members match without regard to case and unknown
// ones are ignored; a value of the wrong JSON type is a decoding error.
// Returns "" or the decoder's error text.
std::string decodeBundle(std::string_view text, bundle& out);

// The last probe result of one profile.
struct health {
    bool Telegram = false;
    bool Chat = false;
    double Secs = 0;
};

// Resolver for direct lookups: the system's, or a DNS client that sends every
// query to one fixed server (the -dns flag).
class Resolver {
public:
    virtual ~Resolver() = default;
    // The fixed DNS server, or nullopt for the system resolver.
    virtual std::optional<common::IpAddress> server() const = 0;
};
std::shared_ptr<Resolver> systemResolver();
std::shared_ptr<Resolver> fixedServerResolver(const common::IpAddress& server);

struct androidPolicy;
class RuAddressSet;

// The shared state of one run. `run` fills every field before the first task
// that reads it starts; afterwards only health, selected and ready change,
// under mu.
struct router {
    advancedOptions advanced;
    bool vpnOnly = false;
    std::map<std::string, std::string> appEngines;  // profile id -> server host (macOS application mode)
    std::string appSecret;                          // 64 lower-case hex digits, or ""
    std::optional<profile> yandexExit;
    bool yandexRule = false;
    std::vector<profile> profiles;
    std::vector<common::IpPrefix> ranges;
    std::shared_ptr<const RuAddressSet> ruSet;  // `ranges` prepared for look-ups (step 20)
    std::shared_ptr<Resolver> resolver;
    unsigned ifindex = 0;  // the -underlay interface, 0 for none

    mutable std::shared_mutex mu;              // guards health, selected, ready
    std::map<std::string, vc::health> health;  // profile id -> last result
    std::array<std::string, 3> selected;       // proxy, telegram, chat; "" for none
    bool ready = false;

    std::shared_ptr<const androidPolicy> policy;                // null without a policy
    std::optional<std::map<std::string, std::string>> servers;  // profile id -> host
    std::string manual;                                         // -profile
    std::string server;                                         // -server
};

// The kinds this client accepts (the engine table), `external` included.
bool knownKind(std::string_view kind);

}  // namespace vc
