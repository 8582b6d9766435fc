/*
 * Turns CIDR prefixes into inclusive start-to-end address ranges and tests single addresses
 * against them. Each valid prefix adds one range to the vector of its family, and both vectors are
 * then sorted and merged, which the lookup depends on. IPv6 addresses are held as pairs of 64-bit
 * halves, high half first, so that ordinary pair comparison follows numeric order.
 */
#include "ru_ip.h"

#include <algorithm>

namespace vc {

namespace {

std::pair<uint64_t, uint64_t> toU128(const std::array<uint8_t, 16>& b) {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
    return {hi, lo};
}

// The last address of the block of `bits` leading bits that starts at v.
std::pair<uint64_t, uint64_t> blockEnd(std::pair<uint64_t, uint64_t> v, int bits) {
    // Shifting a 64-bit value by 64 is undefined, so the full mask is returned directly; here only
    // a /0 prefix asks for it.
    const auto hostMask = [](int hostBits) -> uint64_t {
        return hostBits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << hostBits) - 1);
    };
    // A /48 sets the low 16 bits of the high half and the whole low half; a /64 leaves the high
    // half as it is.
    if (bits <= 64) {
        v.first |= hostMask(64 - bits);
        v.second = ~uint64_t{0};
    } else {
        v.second |= hostMask(128 - bits);
    }
    return v;
}

template <typename T>
void sortAndMerge(std::vector<std::pair<T, T>>& intervals, bool (*adjacent)(const T& end, const T& start)) {
    std::sort(intervals.begin(), intervals.end());
    std::vector<std::pair<T, T>> merged;
    for (const auto& iv : intervals) {
        if (!merged.empty() && (iv.first <= merged.back().second || adjacent(merged.back().second, iv.first))) {
            // The maximum keeps a nested range, such as a /24 inside a /8, from shortening the
            // outer one.
            merged.back().second = std::max(merged.back().second, iv.second);
        } else {
            merged.push_back(iv);
        }
    }
    intervals = std::move(merged);
}

bool adjacent4(const uint32_t& end, const uint32_t& start) {
    // Without the first test, the end would wrap to 0 and match a start of 0.
    return end != UINT32_MAX && end + 1 == start;
}

bool adjacent6(const std::pair<uint64_t, uint64_t>& end, const std::pair<uint64_t, uint64_t>& start) {
    if (end.second != UINT64_MAX) return end.first == start.first && end.second + 1 == start.second;
    // The low half is full, so the next address carries into the high half and has a zero low
    // half.
    return end.first != UINT64_MAX && end.first + 1 == start.first && start.second == 0;
}

// Needs disjoint ranges: otherwise an earlier, longer range could hold x after the nearest one had
// ended.
template <typename T>
bool inIntervals(const std::vector<std::pair<T, T>>& intervals, const T& x) {
    // The last interval that starts at or before x is the only candidate.
    auto it = std::upper_bound(intervals.begin(), intervals.end(), x,
                               [](const T& v, const std::pair<T, T>& iv) { return v < iv.first; });
    if (it == intervals.begin()) return false;
    --it;
    return x <= it->second;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

RuAddressSet::RuAddressSet(const std::vector<common::IpPrefix>& prefixes) {
    for (const auto& p : prefixes) {
        if (!p.valid()) continue;
        const common::IpPrefix m = p.masked();
        if (m.addr().is4()) {
            const uint32_t start = m.addr().v4HostOrder();
            // A /24 gives UINT32_MAX >> 24 = 255, filling the last octet; /32 is handled apart
            // because a 32-bit shift is undefined.
            const uint32_t end = m.bits() >= 32 ? start : start | (UINT32_MAX >> m.bits());
            v4_.emplace_back(start, end);
        } else {
            const auto start = toU128(m.addr().bytes16());
            v6_.emplace_back(start, blockEnd(start, m.bits()));
        }
    }
    sortAndMerge<uint32_t>(v4_, adjacent4);
    sortAndMerge<U128>(v6_, adjacent6);
}

RuAddressSet RuAddressSet::fromText(std::string_view text) {
    std::vector<common::IpPrefix> prefixes;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !isSpace(text[j])) ++j;
        // Trailing white space leaves an empty field, which is not parsed.
        if (j > i) {
            if (auto p = common::IpPrefix::parse(text.substr(i, j - i))) prefixes.push_back(*p);
        }
        i = j;
    }
    return RuAddressSet(prefixes);
}

bool RuAddressSet::contains(const common::IpAddress& a) const {
    if (a.is4()) return inIntervals(v4_, a.v4HostOrder());
    if (a.is6()) return inIntervals(v6_, toU128(a.bytes16()));
    return false;
}

bool ruIP(const RuAddressSet& set, const common::IpAddress& addr) {
    const common::IpAddress a = addr.unmap();
    if (a.isLoopback() || a.isPrivate() || a.isLinkLocalUnicast()) return true;
    return set.contains(a);
}

bool ruIP(const common::IpAddress& a) {
    // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
    // complete set.
    static const RuAddressSet embedded = RuAddressSet::fromText(ruAddressListText());
    return ruIP(embedded, a);
}

}  // namespace vc
