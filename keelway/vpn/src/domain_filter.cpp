/*
 * Turns a whitespace-separated exclusion list into lookup tables and tells whether a domain or
 * address is on it. update() empties the tables, then each word goes through parse_entry(), which
 * picks its kind, and add_entry(), which files it. match_domain() and match_address() only read
 * what update() left. The port range functions at the end stand apart: parse_port_ranges() relies
 * on normalize_port_ranges(), whose sorted, disjoint output port_ranges_contain() needs.
 */
#include "keelway/vpn/domain_filter.h"

#include <algorithm>
#include <charconv>

#include "keelway/common/net_utils.h"
#include "keelway/common/text_utils.h"

namespace hc {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\v\f";

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

bool is_domain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The whole text as an unsigned decimal number; none when it is not one or exceeds 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end check is what turns away
    // "80x".
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<SocketAddress> numeric_address(std::string_view host, uint16_t port) {
    if (!utils::is_valid_ip4(host) && !utils::is_valid_ip6(host)) {
        return std::nullopt;
    }
    SocketAddress addr(host, port);
    if (!addr.valid()) {
        return std::nullopt;
    }
    return addr;
}

std::optional<ExclusionEntry> parse_host_port(std::string_view entry) {
    auto split = utils::split_host_port(entry, false, true);
    if (!split) {
        return std::nullopt;
    }
    auto [host, port_text] = split.value();
    // A port part that is not a plain number leaves the host alone to be tried.
    bool starts_with_digit = !port_text.empty() && port_text[0] >= '0' && port_text[0] <= '9';
    std::optional<uint64_t> port;
    if (starts_with_digit) {
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec == std::errc{} && end == port_text.data() + port_text.size()) {
            port = value;
        }
    }
    if (!port.has_value()) {
        if (auto addr = numeric_address(host, 0)) {
            return ExclusionAddress{*addr};
        }
        return std::nullopt;
    }
    // Checked at 64 bits before narrowing: 65616 cast to uint16_t would pass as port 80.
    if (*port == 0 || *port > 65535) {
        return std::nullopt;
    }
    if (host == "*") {
        return ExclusionPort{uint16_t(*port)};
    }
    if (auto addr = numeric_address(host, uint16_t(*port))) {
        return ExclusionAddress{*addr};
    }
    return std::nullopt;
}

ExclusionEntry parse_domain(std::string_view entry) {
    std::string_view name = entry;
    bool subdomains = entry.size() >= 2 && entry.starts_with("*.");
    if (subdomains) {
        name.remove_prefix(2);
    }
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos ||
        !std::all_of(name.begin(), name.end(), is_domain_char)) {
        return ExclusionMalformed{};
    }
    if (subdomains) {
        return ExclusionDomain{ascii_lower(name), DOMAIN_FLAG_SUBDOMAINS};
    }
    if (entry.size() > 3 && entry.starts_with("www.")) {
        return ExclusionDomain{ascii_lower(entry.substr(4)), DOMAIN_FLAG_EXACT};
    }
    return ExclusionDomain{ascii_lower(entry), DOMAIN_FLAG_EXACT};
}

}  // namespace

// A function-local static is built on first use, so static initialisation order doesn't matter.
const Logger& domain_filter_log() {
    static const Logger log("DOMAIN_FILTER");
    return log;
}

bool ExclusionTables::NestedRangeLess::operator()(const CidrRange& lhs, const CidrRange& rhs) const {
    const Uint8Vector& a = lhs.address();
    const Uint8Vector& b = rhs.address();
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    // Compared under the shorter of the two masks: nested ranges agree there.
    const Uint8Vector& mask = lhs.prefix_len() <= rhs.prefix_len() ? lhs.mask() : rhs.mask();
    for (size_t i = 0; i < a.size() && i < mask.size(); ++i) {
        uint8_t x = a[i] & mask[i];
        uint8_t y = b[i] & mask[i];
        if (x != y) {
            return x < y;
        }
    }
    return false;
}

ExclusionEntry ExclusionTables::parse_entry(std::string_view entry) {
    if (auto host_port = parse_host_port(entry)) {
        return *host_port;
    }
    CidrRange range(entry);
    if (range.valid()) {
        return range;
    }
    return parse_domain(entry);
}

void ExclusionTables::update(VpnMode mode, std::string_view text) {
    mode_ = mode;
    domains_.clear();
    addresses_.clear();
    ports_.clear();
    ranges_.clear();
    for (std::string_view entry : utils::split_by_any_of(text, WHITE_SPACE)) {
        add_entry(parse_entry(entry), entry);
    }
}

void ExclusionTables::add_entry(const ExclusionEntry& entry, std::string_view text) {
    const Logger& log = domain_filter_log();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ExclusionAddress>) {
                addresses_.insert(e.addr);
                tracelog(log, "Entry added in address table: {}", text);
            } else if constexpr (std::is_same_v<T, CidrRange>) {
                tracelog(log, "Entry added in CIDR ranges table: {}", e.to_string());
                auto [begin, end] = ranges_.equal_range(e);
                for (auto it = begin; it != end;) {
                    if (it->contains(e)) {
                        return;  // already covered by a wider range
                    }
                    it = e.contains(*it) ? ranges_.erase(it) : std::next(it);
                }
                ranges_.insert(e);
            } else if constexpr (std::is_same_v<T, ExclusionDomain>) {
                // Flags add up, so "example.com" and "*.example.com" share one key with both bits
                // set.
                domains_[e.name] |= e.flag;
                tracelog(log, "Entry added in domain table: {}", e.name);
            } else if constexpr (std::is_same_v<T, ExclusionPort>) {
                ports_.insert(e.port);
                tracelog(log, "Entry added in ports only table: {}", e.port);
            } else {
                warnlog(log, "Malformed entry detected in exceptions list: {}", text);
            }
        },
        entry);
}

// Looks up the name, then drops its leading label and tries again: "a.b.example.com",
// "b.example.com", "example.com", "com".
bool ExclusionTables::match_domain(std::string_view domain_text) const {
    if (domains_.empty()) {
        return false;
    }
    // Names without capital letters, the usual case, are looked at in place.
    std::string lowered;
    std::string_view domain = domain_text;
    if (std::any_of(domain_text.begin(), domain_text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        lowered = ascii_lower(domain_text);
        // The view points into lowered, which is therefore declared outside this block to last
        // through the loop.
        domain = lowered;
    }
    size_t full = domain.size();
    std::string_view candidate = domain;
    bool www = full >= 4 && candidate.starts_with("www.");
    if (www) {
        candidate.remove_prefix(4);
    }
    while (true) {
        auto found = domains_.find(candidate);
        if (found != domains_.end()) {
            uint8_t flags = found->second;
            bool exact =
                (flags & DOMAIN_FLAG_EXACT) != 0 && (candidate.size() == full || (www && candidate.size() == full - 4));
            // Something must have been stripped, so "*.example.com" doesn't match "example.com"
            // itself.
            bool sub = (flags & DOMAIN_FLAG_SUBDOMAINS) != 0 && candidate.size() < full;
            if (exact || sub) {
                dbglog(domain_filter_log(), "Matched domain: {}", candidate);
                return true;
            }
        }
        size_t dot = candidate.find('.');
        // Ends at the last label, also when the name has a trailing dot, so the walk never reaches
        // an empty candidate.
        if (dot == std::string_view::npos || dot + 1 == candidate.size()) {
            return false;
        }
        candidate.remove_prefix(dot + 1);
    }
}

bool ExclusionTables::match_address(const SocketAddress& addr) const {
    if (addresses_.contains(addr)) {
        return true;
    }
    // Entries written without a port are stored with port 0.
    SocketAddress any_port = addr;
    any_port.set_port(0);
    if (addresses_.contains(any_port)) {
        return true;
    }
    if (!ranges_.empty()) {
        auto bytes = addr.addr();
        // The address becomes a full-length range, 32 bits for 4 bytes. The comparator then uses
        // the stored range's shorter mask, so find() lands on the range that covers it.
        CidrRange single(Uint8View{bytes.data(), bytes.size()}, bytes.size() * 8);
        if (single.valid()) {
            auto found = ranges_.find(single);
            if (found != ranges_.end() && found->contains(Uint8View{bytes.data(), bytes.size()})) {
                return true;
            }
        }
    }
    return ports_.contains(addr.port());
}

// Names held only for their subdomains are left out. The views point at the keys of domains_ and
// dangle once update() clears it.
std::vector<std::string_view> ExclusionTables::get_resolvable_domains() const {
    std::vector<std::string_view> out;
    for (const auto& [name, flags] : domains_) {
        if ((flags & DOMAIN_FLAG_EXACT) != 0) {
            out.emplace_back(name);
        }
    }
    return out;
}

// Takes single ports and first:last pairs split by commas or spaces: "80, 443:445" gives {80,80}
// and {443,445}. Pieces that don't parse, or that hold port 0, are dropped without failing the
// rest.
std::optional<std::vector<PortRange>> parse_port_ranges(std::string_view text) {
    std::vector<PortRange> ranges;
    auto read_port = [](std::string_view piece) -> std::optional<uint16_t> {
        auto value = parse_decimal(piece);
        if (!value.has_value() || *value > 65535) {
            return std::nullopt;
        }
        return uint16_t(*value);
    };
    for (std::string_view raw : utils::split_by_any_of(text, ", ")) {
        std::string_view piece = utils::trim(raw);
        if (piece.empty()) {
            continue;
        }
        if (size_t colon = piece.find(':'); colon != std::string_view::npos) {
            auto first = read_port(piece.substr(0, colon));
            auto last = read_port(piece.substr(colon + 1));
            if (first.has_value() && last.has_value() && *first != 0 && *last != 0) {
                ranges.push_back({*first, *last});
            }
        } else if (auto port = read_port(piece); port.has_value() && *port != 0) {
            ranges.push_back({*port, *port});
        }
    }
    // A reversed range alone leaves nothing usable after normalising.
    ranges = normalize_port_ranges(std::move(ranges));
    if (ranges.empty()) {
        return std::nullopt;
    }
    return ranges;
}

// Returns ranges in ascending order with a gap between neighbours. {80,80}, {81,90} and {85,100}
// merge into {80,100}.
std::vector<PortRange> normalize_port_ranges(std::vector<PortRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const PortRange& a, const PortRange& b) {
        return a.first != b.first ? a.first < b.first : a.last < b.last;
    });
    std::vector<PortRange> out;
    for (const PortRange& range : ranges) {
        if (range.last < range.first) {
            continue;
        }
        // The + 1 joins ranges that merely touch; in 32 bits 65535 + 1 stays 65536.
        if (out.empty() || uint32_t(range.first) > uint32_t(out.back().last) + 1) {
            out.push_back(range);
        } else {
            // max() keeps a contained range from shrinking the outer one: {80,100} followed by
            // {85,90} stays at 100.
            out.back().last = std::max(out.back().last, range.last);
        }
    }
    return out;
}

// Expects normalised ranges. Only the last range starting at or below the port can hold it: with
// {80,90} and {443,443}, port 85 is checked against 90 and passes, 100 fails, and 10 has no range
// before it.
bool port_ranges_contain(const std::vector<PortRange>& ranges, uint16_t port) {
    auto above = std::upper_bound(ranges.begin(), ranges.end(), port,
                                  [](uint16_t p, const PortRange& range) { return p < range.first; });
    return above != ranges.begin() && std::prev(above)->last >= port;
}

}  // namespace hc
