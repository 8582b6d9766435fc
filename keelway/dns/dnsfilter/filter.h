// One loaded filter list: reads a list file or in-memory rule text into its tables
// under a byte budget, reloads it in place and tells whether its file changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/cidr_range.h"

#include "keelway/common/logger.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"
#include "keelway/dns/dnsfilter/filter_tables.h"

namespace hc::dns::dnsfilter {

enum LoadStatus {
    LS_OK = 0,
    LS_ERROR = 1,              // the list could not be read
    LS_MEM_LIMIT_REACHED = 2,  // loading stopped; the tables hold what was placed before
};

struct LoadResult {
    LoadStatus status = LS_OK;
    uint64_t used = 0;  // bytes of the cost model
};

// Cost model of the tables, in bytes.
inline constexpr uint64_t kBadfilterCost = 16;
inline constexpr uint64_t kNewDomainCost = 16;
inline constexpr uint64_t kMovedDomainCost = 92;
inline constexpr uint64_t kNonUniqueDomainCost = 12;
inline constexpr uint64_t kShortcutListCost = 56;
inline constexpr uint64_t kShortcutEntryCost = 10;
inline constexpr uint64_t kLeftoverCost = 56;
inline constexpr uint64_t kLeftoverPieceCost = 24;
inline constexpr uint64_t kLeftoverRegexCost = 1024;
inline constexpr uint64_t kCidrCost = 100;
inline constexpr size_t kShortcutLength = 5;
inline constexpr size_t kShortcutFilterWords = 65536 / 64;

// The state of one request while it is matched against every list. `subdomains`
// points into `host`, so a context is neither copied nor moved.
struct MatchContext {
    explicit MatchContext(MatchQuery query);
    MatchContext(const MatchContext&) = delete;
    MatchContext& operator=(const MatchContext&) = delete;
    MatchContext(MatchContext&&) = delete;
    MatchContext& operator=(MatchContext&&) = delete;
    ~MatchContext() = default;

    // Matches the reverse-lookup name alone from now on; `reverse_name` becomes empty.
    void switch_to_reverse_name();

    std::string host;
    std::vector<std::string_view> subdomains;
    std::vector<DnsFilter::Rule> matched;
    uint32_t rr_type = 0;
    std::string reverse_name;
    std::optional<CidrRange> address;
};

class Filter {
public:
    Filter();
    Filter(Filter&&) noexcept = default;
    Filter& operator=(Filter&&) noexcept = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    ~Filter() = default;

    // `budget` 0 means no limit. The tables must be empty.
    LoadResult load(const DnsFilter::FilterParams& params, uint64_t budget) {
        return load(params, budget, budget != 0);
    }
    // With `limited`, a budget of 0 stops the load at its first cost.
    LoadResult load(const DnsFilter::FilterParams& params, uint64_t budget, bool limited);

    // Reloads the list in place. `remaining` is the engine's shared budget; `limited`
    // tells whether the engine has a limit at all, so that a budget used up is never
    // taken for "no limit". The counter never wraps below 0.
    void update(std::atomic<uint64_t>& remaining, bool limited);

    // A list file whose modification time differs from the one loaded.
    bool is_outdated() const;

    // Appends the list's matching rules, stamped with its id, to `context.matched`;
    // false when the list file changed since it was loaded (the caller reloads it).
    bool match(MatchContext& context) const;
    // Appends the list's badfilter rules that cancel a rule already matched.
    void match_badfilter(MatchContext& context) const;

    static std::string make_log_name(int32_t id, std::string_view data, bool in_memory);

    int32_t id = 0;
    std::string data;
    bool in_memory = false;
    int64_t mtime = 0;
    std::unique_ptr<FilterTables> tables;

private:
    LoadResult load_list(int32_t list_id, const std::string& list_data, bool list_in_memory, bool is_self,
                         uint64_t budget, bool limited);
};

// Subtracts from an atomic counter, stopping at 0.
void saturating_subtract(std::atomic<uint64_t>& counter, uint64_t amount);

}  // namespace hc::dns::dnsfilter
