// The Russian address ranges that go direct, and the test of one address
// against them.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <common/ip.h>

namespace vc {

// The embedded address list, generated at build time from the GeoIP country
// databases: one CIDR prefix per line, each line ended by a line feed, the
// IPv4 prefixes in ascending order, then the IPv6 prefixes in ascending order.
std::string_view ruAddressListText();

// A prefix list as sorted, merged address intervals: contains() answers
// "does any prefix of the list contain the address" by binary search. An IPv4
// prefix never contains an IPv6 address, nor the reverse; a zone is ignored.
class RuAddressSet {
public:
    RuAddressSet() = default;
    explicit RuAddressSet(const std::vector<common::IpPrefix>& prefixes);
    // Splits the text at white space; fields that do not parse as prefixes are skipped.
    static RuAddressSet fromText(std::string_view text);

    bool contains(const common::IpAddress& a) const;
    bool empty() const { return v4_.empty() && v6_.empty(); }
    size_t intervals() const { return v4_.size() + v6_.size(); }

private:
    using U128 = std::pair<uint64_t, uint64_t>;  // high, low
    std::vector<std::pair<uint32_t, uint32_t>> v4_;
    std::vector<std::pair<U128, U128>> v6_;
};

// Whether an address goes direct: an IPv4-mapped IPv6 address is unwrapped
// first; loopback, private and link-local unicast addresses go direct, and
// so does every address in the set.
bool ruIP(const RuAddressSet& set, const common::IpAddress& a);

// The same against the embedded list (read once, on first use).
bool ruIP(const common::IpAddress& a);

}  // namespace vc
