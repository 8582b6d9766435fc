// The exclusion list as lookup tables: addresses, address ranges, domains and bare
// ports, plus short-lived memories of the domain seen for an address and of addresses
// the DNS side reported for listed domains. What a match means (bypass or tunnel) is
// the mode's business, which the filter only stores. Domain names compare without
// regard to ASCII letter case.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "keelway/common/cidr_range.h"
#include "keelway/common/logger.h"
#include "keelway/common/lru_cache.h"
#include "keelway/common/socket_address.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

// A connection's destination and a text the caller picks to tell its kinds apart.
struct SockAddrTag {
    SocketAddress addr;
    std::string tag;

    bool operator==(const SockAddrTag& other) const = default;
};

}  // namespace hc

template <>
struct std::hash<hc::SockAddrTag> {
    size_t operator()(const hc::SockAddrTag& key) const {
        return size_t(hc::hash_combine(key.addr.hash(), std::hash<std::string>{}(key.tag)));
    }
};

namespace hc {

enum DomainFlags : uint8_t {
    DOMAIN_FLAG_EXACT = 1u << 0,       // the domain itself
    DOMAIN_FLAG_SUBDOMAINS = 1u << 1,  // every proper subdomain
};

struct ExclusionAddress {
    SocketAddress addr;  // port 0: every port
};
struct ExclusionDomain {
    std::string name;
    uint8_t flag = DOMAIN_FLAG_EXACT;
};
struct ExclusionPort {
    uint16_t port = 0;
};
struct ExclusionMalformed {};

using ExclusionEntry = std::variant<ExclusionAddress, CidrRange, ExclusionDomain, ExclusionPort, ExclusionMalformed>;

enum DomainFilterMatchStatus : int {
    DFMS_NO_MATCH = 0,
    DFMS_MATCH = 1,
    DFMS_SUSPECT = 2,
};
HC_ENUM_NAMES(DomainFilterMatchStatus, DFMS_NO_MATCH, DFMS_MATCH, DFMS_SUSPECT)

struct DomainFilterMatchResult {
    DomainFilterMatchStatus status = DFMS_NO_MATCH;
    std::optional<std::string> domain;
};

// Inclusive on both ends.
struct PortRange {
    uint16_t first = 0;
    uint16_t last = 0;

    bool operator==(const PortRange& other) const = default;
};

// The pieces between "," and " " (trimmed, empty ones skipped): a port P or a range A:B,
// zero ports and unreadable pieces ignored. Nothing when no piece gave a range.
std::optional<std::vector<PortRange>> parse_port_ranges(std::string_view text);
// Sorted, reversed ranges dropped, overlapping and adjacent ranges merged.
std::vector<PortRange> normalize_port_ranges(std::vector<PortRange> ranges);
bool port_ranges_contain(const std::vector<PortRange>& ranges, uint16_t port);

const Logger& domain_filter_log();

// The tables of one exclusion list, rebuilt as a whole by every update.
class ExclusionTables {
public:
    void update(VpnMode mode, std::string_view text);
    VpnMode mode() const { return mode_; }

    static ExclusionEntry parse_entry(std::string_view entry);
    void add_entry(const ExclusionEntry& entry, std::string_view text);

    bool match_domain(std::string_view domain) const;
    // Whether any domain is listed: without one, match_domain is false for every name.
    bool has_domains() const { return !domains_.empty(); }
    // The address with its port or with port 0, a range holding it, or its port alone.
    bool match_address(const SocketAddress& addr) const;
    // Views into the table, valid until the next update.
    std::vector<std::string_view> get_resolvable_domains() const;

private:
    // Orders ranges so that a range and every range nested in it compare equal.
    struct NestedRangeLess {
        bool operator()(const CidrRange& lhs, const CidrRange& rhs) const;
    };

    // Looked up by views of the name's labels, without copies.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    VpnMode mode_ = VPN_MODE_GENERAL;
    std::unordered_map<std::string, uint8_t, TextHash, std::equal_to<>> domains_;
    std::unordered_set<SocketAddress> addresses_;
    std::unordered_set<uint16_t> ports_;
    std::set<CidrRange, NestedRangeLess> ranges_;
};

// Clock: a type with a static now() (std::chrono::steady_clock outside tests).
template <typename Clock = std::chrono::steady_clock>
class BasicDomainFilter {
public:
    static constexpr size_t CACHE_CAPACITY = 512;
    static constexpr std::chrono::seconds TAG_LIFETIME{60};
    static constexpr std::chrono::seconds DEFAULT_SUSPECT_LIFETIME{60};

    BasicDomainFilter() = default;

    // Replaces the list; the suspects go with it, the domains seen for addresses stay.
    void update_exclusions(VpnMode mode, std::string_view text) {
        tables_.update(mode, text);
        suspects_.clear();
    }
    VpnMode mode() const { return tables_.mode(); }

    static ExclusionEntry parse_entry(std::string_view entry) { return ExclusionTables::parse_entry(entry); }
    bool match_domain(std::string_view domain) const { return tables_.match_domain(domain); }
    bool has_domains() const { return tables_.has_domains(); }
    std::vector<std::string_view> get_resolvable_domains() const { return tables_.get_resolvable_domains(); }

    DomainFilterMatchResult match_tag(const SockAddrTag& key) {
        if (tables_.match_address(key.addr)) {
            tracelog(domain_filter_log(), "Address matched against exclusion list: {}", key.addr);
            return {DFMS_MATCH, std::nullopt};
        }
        if (auto* entry = tags_.size() != 0 ? tags_.get(key) : nullptr; entry != nullptr) {
            std::string domain = entry->second;
            dbglog(domain_filter_log(), "Cache hit: {}#{} -> {}", key.addr, key.tag, domain);
            DomainFilterMatchStatus status = tables_.match_domain(domain) ? DFMS_MATCH : DFMS_NO_MATCH;
            return {status, std::move(domain)};
        }
        if (suspects_.size() != 0 && suspects_.get(without_port(key.addr)) != nullptr) {
            return {DFMS_SUSPECT, std::nullopt};
        }
        return {DFMS_NO_MATCH, std::nullopt};
    }

    void add_resolved_tag(SockAddrTag key, std::string domain) {
        dbglog(domain_filter_log(), "{}#{} -> {}", key.addr, key.tag, domain);
        tags_.put(std::move(key), std::move(domain));
    }

    // The address, any port, belongs to a listed domain for that long (or longer when
    // an earlier report said so).
    void add_exclusion_suspect(const SocketAddress& addr, std::chrono::seconds lifetime) {
        dbglog(domain_filter_log(), "{} / {}", addr.host_str(true), lifetime.count());
        suspects_.put(without_port(addr), 0, std::chrono::nanoseconds{lifetime}, true);
    }

private:
    static SocketAddress without_port(SocketAddress addr) {
        addr.set_port(0);
        return addr;
    }

    ExclusionTables tables_;
    LruTimeoutCache<SockAddrTag, std::string, Clock> tags_{CACHE_CAPACITY, std::chrono::nanoseconds{TAG_LIFETIME}};
    LruTimeoutCache<SocketAddress, uint8_t, Clock> suspects_{CACHE_CAPACITY,
                                                             std::chrono::nanoseconds{DEFAULT_SUSPECT_LIFETIME}};
};

using DomainFilter = BasicDomainFilter<>;

}  // namespace hc
