// Which interface does the routing table send packets to an address through?
// The table logic (order, match, cache) is platform-free; the Linux side reads the
// local and main routing tables over rtnetlink.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"

namespace hc {

enum RouteResolverError {
    RRE_SYSCTL = 0,
    RRE_NO_MEMORY = 1,
};
std::string_view code_text(RouteResolverError code);

struct RouteEntry {
    std::array<uint8_t, 16> destination{};
    std::array<uint8_t, 16> netmask{};
    uint32_t if_index = 0;
    uint32_t priority = 0;  // route metric: breaks ties between equal netmasks, lower first
    // Position of the entry's routing table in the lookup: every entry of a lower one is
    // tried before any of a higher one, whatever the netmasks (the host's own and broadcast
    // addresses are looked up before the main table).
    uint32_t table_order = 0;
    // The route refuses its destinations (blackhole, unreachable, prohibit): no interface.
    bool reject = false;
};

using RouteTable = std::vector<RouteEntry>;

// By table order, then longest netmask first; equal netmasks by metric.
void sort_route_table(RouteTable& table);
// The first entry of a sorted table that matches the address bytes (4 or 16); a rejecting
// entry is returned as well (the address has no route).
const RouteEntry* match_route(const RouteTable& table, std::span<const uint8_t> addr);
// An entry from a destination and a prefix length.
RouteEntry make_route_entry(const SocketAddress& destination, unsigned prefix_len, uint32_t if_index,
                            uint32_t priority = 0);

// What the kernel's lookup consults, as a table: the local table's own addresses (answered
// through the loopback interface, as the kernel sends them) and broadcast addresses (their
// interface), at table order 0; the main table's unicast routes with an output interface
// and its rejecting routes at table order 1. A multipath route answers the interface of one
// nexthop the kernel may use (link up first, never a dead one), or rejects when it has none.
// Cloned entries are left out.
Result<RouteTable, RouteResolverError> dump_routing_table(int family);

class RouteResolver {
public:
    using TableSource = std::function<Result<RouteTable, RouteResolverError>(int family)>;

    virtual ~RouteResolver() = default;
    virtual std::optional<uint32_t> resolve(const SocketAddress& address) = 0;
    virtual void flush_cache() = 0;

    static std::unique_ptr<RouteResolver> create();
};

class NetlinkRouteResolver : public RouteResolver {
public:
    // Tables read during the first no_cache_period after creation are not kept.
    explicit NetlinkRouteResolver(TableSource source = dump_routing_table,
                                  std::chrono::steady_clock::duration no_cache_period = std::chrono::seconds(10));

    std::optional<uint32_t> resolve(const SocketAddress& address) override;
    void flush_cache() override;

private:
    RouteTable read_routing_table(int family);

    Logger log_{"RouteResolver"};
    TableSource source_;
    std::mutex mutex_;
    RouteTable ipv4_;
    RouteTable ipv6_;
    std::chrono::steady_clock::time_point created_at_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration no_cache_period_;
};

}  // namespace hc
