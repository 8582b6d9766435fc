/*
 * Finds the interface the kernel would send through for an address, by searching a copy of its
 * routing tables in memory. dump_once() turns one netlink dump into RouteEntry values, and
 * dump_routing_table() repeats it while the kernel reports a change midway. The resolver gets
 * tables from its source function and sorts them so that match_route() can stop at the first hit.
 * resolve() caches one table per address family under a mutex and fills a table when it finds it
 * empty, so flush_cache() only has to clear them.
 */
#include "keelway/common/route_resolver.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "keelway/common/net_utils.h"

namespace hc {

std::string_view code_text(RouteResolverError code) {
    switch (code) {
        case RRE_SYSCTL:
            return "sysctl() error";
        case RRE_NO_MEMORY:
            return "Failed to allocate enough memory";
    }
    return {};
}

void sort_route_table(RouteTable& table) {
    std::sort(table.begin(), table.end(), [](const RouteEntry& a, const RouteEntry& b) {
        if (a.table_order != b.table_order) {
            return a.table_order < b.table_order;
        }
        if (a.netmask != b.netmask) {
            return a.netmask > b.netmask;  // unsigned bytes from the first: longer prefixes first
        }
        return a.priority < b.priority;
    });
}

// Returns the first entry covering addr, or null. The pointer refers into table, so it is good
// only until the table is changed or destroyed.
const RouteEntry* match_route(const RouteTable& table, std::span<const uint8_t> addr) {
    size_t len = std::min<size_t>(addr.size(), 16);
    for (const RouteEntry& entry : table) {
        bool matches = true;
        for (size_t i = 0; i < len; ++i) {
            // Mask bits are contiguous from the front, so after a zero byte nothing more counts
            // and the entry matches. A default route therefore matches at its first byte.
            if (entry.netmask[i] == 0) {
                break;
            }
            if ((addr[i] & entry.netmask[i]) != entry.destination[i]) {
                matches = false;
                break;
            }
        }
        if (matches) {
            return &entry;
        }
    }
    return nullptr;
}

RouteEntry make_route_entry(const SocketAddress& destination, unsigned prefix_len, uint32_t if_index,
                            uint32_t priority) {
    RouteEntry entry;
    auto bytes = destination.addr_unmapped();
    size_t len = bytes.size();
    // A prefix longer than the address is cut to its full length, 32 or 128 bits.
    prefix_len = std::min<unsigned>(prefix_len, unsigned(len * 8));
    for (size_t i = 0; i < len; ++i) {
        // The share of the prefix that falls into byte i. For a /20 bytes 0 and 1 get 8 bits, byte
        // 2 gets 4, and byte 3 gets none; 0xff << 4 cut to a byte is 0xf0, so the mask is
        // 255.255.240.0.
        unsigned bits = prefix_len > i * 8 ? std::min<unsigned>(8, prefix_len - unsigned(i * 8)) : 0;
        entry.netmask[i] = bits == 0 ? 0 : uint8_t(0xff << (8 - bits));
        entry.destination[i] = bytes[i] & entry.netmask[i];
    }
    entry.if_index = if_index;
    entry.priority = priority;
    return entry;
}

namespace {

constexpr int kDumpTries = 10;

// Lower values sort first, so a route of the local table wins over one of the main table whatever
// their prefix lengths.
constexpr uint32_t kLocalTableOrder = 0;
constexpr uint32_t kMainTableOrder = 1;

struct RouteKind {
    uint32_t table_order;
    // The route takes part in the matching, but a match on it ends the lookup without an
    // interface.
    bool reject;
    bool via_loopback;  // delivered to this host: the kernel answers the loopback interface
};

// How a route of the given table and type takes part in the lookup; nothing for routes the
// lookup of a unicast destination does not end on.
std::optional<RouteKind> route_kind(uint32_t table, uint8_t type) {
    if (table == RT_TABLE_LOCAL) {
        if (type == RTN_LOCAL) {
            return RouteKind{kLocalTableOrder, false, true};
        }
        if (type == RTN_BROADCAST) {
            return RouteKind{kLocalTableOrder, false, false};
        }
        return std::nullopt;
    }
    // Only the local and main tables are modelled; a route from another table is left out of the
    // result.
    if (table != RT_TABLE_MAIN) {
        return std::nullopt;
    }
    switch (type) {
        case RTN_UNICAST:
            return RouteKind{kMainTableOrder, false, false};
        case RTN_BLACKHOLE:
        case RTN_UNREACHABLE:
        case RTN_PROHIBIT:
        case RTN_THROW:  // the lookup leaves the main table: the default table is not read
            return RouteKind{kMainTableOrder, true, false};
        default:
            return std::nullopt;
    }
}

// The interface of a multipath route's nexthop that the kernel may send through: one whose link
// is up before one whose link is down (the kernel may still use those), never a dead one. The
// kernel spreads flows over the usable nexthops by a hash of its own, so any of them is an answer
// it could give; none when no nexthop is usable.
std::optional<uint32_t> multipath_interface(const rtattr* attr) {
    std::optional<uint32_t> link_down;
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(attr));
    size_t left = RTA_PAYLOAD(attr);
    while (left >= sizeof(rtnexthop)) {
        rtnexthop hop;
        // Copied out of the message, so the read does not depend on how the data is aligned.
        std::memcpy(&hop, data, sizeof(hop));
        // A length below the header size could keep the walk in place forever, and one beyond the
        // payload would read past it; both end the walk with what was found so far.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > left) {
            break;
        }
        if (!(hop.rtnh_flags & RTNH_F_DEAD) && hop.rtnh_ifindex > 0) {
            if (!(hop.rtnh_flags & RTNH_F_LINKDOWN)) {
                return uint32_t(hop.rtnh_ifindex);
            }
            if (!link_down.has_value()) {
                link_down = uint32_t(hop.rtnh_ifindex);
            }
        }
        // Records are padded to 4 bytes, but the last may come without its padding: with a length
        // of 14 and 14 bytes left, the aligned 16 is cut to 14, which keeps the unsigned left from
        // wrapping.
        size_t step = std::min<size_t>(RTNH_ALIGN(hop.rtnh_len), left);
        data += step;
        left -= step;
    }
    return link_down;
}

enum class DumpOutcome { DONE, INTERRUPTED, FAILED };

// One RTM_GETROUTE dump; INTERRUPTED when the table changed while it was read.
DumpOutcome dump_once(int family, RouteTable& table, std::string& error) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        error = fmt::format("estimate: {}, {}", errno, std::strerror(errno));
        return DumpOutcome::FAILED;
    }
    struct {
        nlmsghdr header;
        rtmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    // The dump flag asks for the whole table of the family and not for the route to one
    // destination.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtm_family = uint8_t(family);
    if (send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        error = fmt::format("estimate: {}, {}", errno, std::strerror(errno));
        close(fd);
        return DumpOutcome::FAILED;
    }
    std::vector<char> buffer(1 << 16);
    bool interrupted = false;
    size_t addr_len = family == AF_INET ? 4 : 16;
    const uint32_t loopback_index = if_nametoindex("lo");
    // The kernel spreads a dump over several reads, each holding several messages. The loop is
    // left through the done message, an error message or a failed recv(), and each of these ways
    // closes fd first.
    while (true) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = fmt::format("dump: {}, {}", errno, std::strerror(errno));
            close(fd);
            return DumpOutcome::FAILED;
        }
        auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
        int remaining = int(n);
        // NLMSG_OK, written without comparing the header's unsigned length
        // with the signed count.
        auto fits = [](const nlmsghdr* h, int len) {
            return len >= int(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) && int64_t(h->nlmsg_len) <= len;
        };
        for (; fits(header, remaining); header = NLMSG_NEXT(header, remaining)) {
            // Tested before the message type, so that a mark on the closing message counts too.
            // Reading goes on to the end of the dump, and the outcome is decided there.
            if (header->nlmsg_flags & NLM_F_DUMP_INTR) {
                interrupted = true;
            }
            if (header->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return interrupted ? DumpOutcome::INTERRUPTED : DumpOutcome::DONE;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                // Netlink carries the error as a negated errno value, hence the minus signs.
                error = fmt::format("dump: {}, {}", -err->error, std::strerror(-err->error));
                close(fd);
                return DumpOutcome::FAILED;
            }
            if (header->nlmsg_type != RTM_NEWROUTE) {
                continue;
            }
            auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
            // An entry of another family would have an address length other than addr_len; cloned
            // entries are cached results of lookups, not configured routes.
            if (route->rtm_family != family || (route->rtm_flags & RTM_F_CLONED)) {
                continue;
            }
            // This field has only 8 bits. RTA_TABLE carries the full table number and replaces it
            // when present.
            uint32_t route_table = route->rtm_table;
            std::optional<uint32_t> oif;
            std::optional<uint32_t> nexthop_oif;
            bool multipath = false;
            uint32_t priority = 0;
            RouteEntry entry;
            bool has_dst = false;
            int attr_len = int(RTM_PAYLOAD(header));
            for (auto* attr = RTM_RTA(route); RTA_OK(attr, attr_len); attr = RTA_NEXT(attr, attr_len)) {
                switch (attr->rta_type) {
                    case RTA_TABLE:
                        std::memcpy(&route_table, RTA_DATA(attr), sizeof(uint32_t));
                        break;
                    case RTA_OIF: {
                        uint32_t v;
                        std::memcpy(&v, RTA_DATA(attr), sizeof(v));
                        oif = v;
                        break;
                    }
                    case RTA_MULTIPATH:
                        multipath = true;
                        nexthop_oif = multipath_interface(attr);
                        break;
                    case RTA_PRIORITY:
                        std::memcpy(&priority, RTA_DATA(attr), sizeof(priority));
                        break;
                    case RTA_DST:
                        if (RTA_PAYLOAD(attr) >= addr_len) {
                            std::memcpy(entry.destination.data(), RTA_DATA(attr), addr_len);
                            has_dst = true;
                        }
                        break;
                    default:
                        break;
                }
            }
            std::optional<RouteKind> kind = route_kind(route_table, route->rtm_type);
            if (!kind.has_value()) {
                continue;
            }
            uint32_t if_index = 0;
            bool reject = kind->reject;
            if (!reject) {
                // The loopback interface comes first for addresses of this host, then the route's
                // own interface, then the nexthop picked from a multipath list. If "lo" was not
                // found its index is 0, and a local route falls back to the interface it names.
                if (kind->via_loopback && loopback_index != 0) {
                    if_index = loopback_index;
                } else if (oif.has_value()) {
                    if_index = *oif;
                } else if (nexthop_oif.has_value()) {
                    if_index = *nexthop_oif;
                } else if (multipath) {
                    // The kernel would use this route, but none of its nexthops can carry the
                    // packet: no route, rather than a wider route the kernel would not take.
                    reject = true;
                } else {
                    continue;
                }
            }
            // The kernel sends no RTA_DST for a default route, so a missing destination means
            // prefix 0, an all-zero mask that matches each address of the family.
            unsigned prefix = has_dst ? route->rtm_dst_len : 0;
            std::array<uint8_t, 16> dst = entry.destination;
            // The span is cut to addr_len because SocketAddress picks its family from the number
            // of bytes, 4 or 16.
            SocketAddress dst_addr(std::span<const uint8_t>(dst.data(), addr_len), 0);
            RouteEntry made = make_route_entry(dst_addr, prefix, if_index, priority);
            made.table_order = kind->table_order;
            made.reject = reject;
            table.push_back(made);
        }
    }
}

std::string interface_text(uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) != nullptr) {
        return name;
    }
    // Saved at once, as the formatting below could change errno.
    int err = errno;
    return fmt::format("(idx: {}, error: ({}) {})", index, err, std::strerror(err));
}

}  // namespace

Result<RouteTable, RouteResolverError> dump_routing_table(int family) {
    for (int attempt = 0; attempt < kDumpTries; ++attempt) {
        // A fresh table for each try, so that entries from an interrupted dump do not mix with
        // those of the next.
        RouteTable table;
        std::string error;
        switch (dump_once(family, table, error)) {
            case DumpOutcome::DONE:
                return table;
            case DumpOutcome::FAILED:
                return make_error(RRE_SYSCTL, error);
            case DumpOutcome::INTERRUPTED:
                break;  // the table changed while it was read: read it again
        }
    }
    return make_error(RRE_NO_MEMORY, fmt::format("{} tries", kDumpTries));
}

std::unique_ptr<RouteResolver> RouteResolver::create() {
    return std::make_unique<NetlinkRouteResolver>();
}

NetlinkRouteResolver::NetlinkRouteResolver(TableSource source, std::chrono::steady_clock::duration no_cache_period)
    : source_(std::move(source)), no_cache_period_(no_cache_period) {}

// Gives the table sorted for match_route(). A failed read is logged and gives an empty table,
// which resolve() takes as not yet read, so its next call tries again.
RouteTable NetlinkRouteResolver::read_routing_table(int family) {
    auto result = source_(family);
    if (result.has_error()) {
        std::string_view function = "read_routing_table";
        if (log_.is_enabled(LOG_LEVEL_WARN)) {
            log_.log(LOG_LEVEL_WARN, "{}: Failed to dump routing table: {}", function, result.error()->str());
        }
        return {};
    }
    RouteTable table = std::move(result.value());
    sort_route_table(table);
    return table;
}

std::optional<uint32_t> NetlinkRouteResolver::resolve(const SocketAddress& address) {
    // Held for the whole call: table may refer to a cached member and found points into it, so
    // flush_cache() must not clear it in the meantime.
    std::scoped_lock lock(mutex_);
    bool v4 = address.is_ipv4();
    RouteTable temporary;
    // Until no_cache_period_ has passed since created_at_, the lookup uses temporary. That one
    // starts empty, so each such call reads the routes anew and drops them on return, leaving the
    // cached tables untouched.
    bool caching = std::chrono::steady_clock::now() - created_at_ >= no_cache_period_;
    RouteTable& table = caching ? (v4 ? ipv4_ : ipv6_) : temporary;
    // Empty doubles as the sign for "not read yet"; a system without routes for the family is
    // therefore read again on each call.
    bool just_read = table.empty();
    if (just_read) {
        table = read_routing_table(v4 ? AF_INET : AF_INET6);
    }
    // The outer check spares the walk over the table, with an interface name lookup per entry,
    // when debug logging is off.
    if (log_.is_enabled(LOG_LEVEL_DEBUG)) {
        tracelog(log_, "Using {} table ({} entries, {}):", v4 ? "IPv4" : "IPv6", table.size(),
                 just_read ? "just read" : "cached");
        size_t len = v4 ? 4 : 16;
        for (const RouteEntry& entry : table) {
            int prefix = 0;
            for (uint8_t b : entry.netmask) {
                prefix += std::popcount(b);
            }
            tracelog(log_, "{}/{} -> {}", utils::addr_to_str(std::span<const uint8_t>(entry.destination.data(), len)),
                     prefix, entry.reject ? std::string{"(rejecting)"} : interface_text(entry.if_index));
        }
        tracelog(log_, "End of table");
    }
    const RouteEntry* found = match_route(table, address.addr_unmapped());
    if (found == nullptr) {
        dbglog(log_, "No match for {}", address.str());
        return std::nullopt;
    }
    // A rejecting match is final: the search does not go on to a wider route.
    if (found->reject) {
        dbglog(log_, "No route to {}: the matching route rejects it", address.str());
        return std::nullopt;
    }
    dbglog(log_, "Match {} -> {}", address.str(), interface_text(found->if_index));
    return found->if_index;
}

void NetlinkRouteResolver::flush_cache() {
    dbglog(log_, "Flushing routing cache");
    std::scoped_lock lock(mutex_);
    ipv4_.clear();
    ipv6_.clear();
}

}  // namespace hc
