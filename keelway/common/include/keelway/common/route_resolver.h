// Which interface does the routing table send packets to an address through?
// The table logic (order, match, cache) is platform-free; the Linux side reads the
// main routing table over rtnetlink.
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
};

using RouteTable = std::vector<RouteEntry>;

// Longest netmask first; equal netmasks by metric.
void sort_route_table(RouteTable& table);
// The first entry of a sorted table that matches the address bytes (4 or 16).
const RouteEntry* match_route(const RouteTable& table, std::span<const uint8_t> addr);
// An entry from a destination and a prefix length.
RouteEntry make_route_entry(const SocketAddress& destination, unsigned prefix_len, uint32_t if_index,
                            uint32_t priority = 0);

// Unicast routes of the main table with an output interface; cloned entries are left out.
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
