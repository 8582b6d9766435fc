/*
 * Checks how the resolver picks an interface, with the routing tables handed in by a callable so
 * that the answers do not depend on the machine. A lookup asks the callable for the table of the
 * address's family and takes the best matching entry, and an IPv4-mapped address uses the IPv4
 * table. The duration given to the constructor decides when caching begins: with 0s a table is
 * kept from its first read, with 1h each lookup reads again. The last test alone dumps the
 * system's own tables.
 */
#include "keelway/common/route_resolver.h"

#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

// The entries run from the widest prefix to the narrowest, so a resolver that took the first match
// in this order would answer 4 for every IPv4 address.
RouteTable sample_table() {
    return {
        make_route_entry(SocketAddress("0.0.0.0", 0), 0, 4),
        make_route_entry(SocketAddress("10.0.0.0", 0), 8, 7),
        make_route_entry(SocketAddress("192.0.2.5", 0), 32, 9),
    };
}

// The counter is reached through a pointer, so the count lands in the test's own variable and the
// const call operator can still raise it.
struct CountingSource {
    int* calls;
    Result<RouteTable, RouteResolverError> operator()(int family) const {
        ++*calls;
        if (family == AF_INET) {
            return sample_table();
        }
        return RouteTable{make_route_entry(SocketAddress("2001:db8::", 0), 32, 11),
                          make_route_entry(SocketAddress("::", 0), 0, 12)};
    }
};

TEST(RouteResolver, LongestPrefixWins) {
    int calls = 0;
    NetlinkRouteResolver resolver(CountingSource{&calls}, 0s);
    struct Case {
        std::string_view addr;
        std::optional<uint32_t> expected;
    };
    const Case cases[] = {
        {"10.1.2.3", 7},  {"11.0.0.1", 4},       {"::ffff:10.1.2.3", 7}, {"192.0.2.5", 9},
        {"192.0.2.6", 4}, {"2001:db8:1::1", 11}, {"2001:db9::1", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolver.resolve(SocketAddress(c.addr, 53)), c.expected) << c.addr;
    }
    EXPECT_EQ(calls, 2);  // one read per family, then cached
    // A flush drops the cached tables. Only an IPv4 lookup follows, so a single new read takes the
    // count from 2 to 3.
    resolver.flush_cache();
    resolver.resolve(SocketAddress("10.1.2.3", 53));
    EXPECT_EQ(calls, 3);
}

// Without a default route an address outside the /32 has nothing to fall back on, so the match is
// a null pointer. The netmask array is longer than an IPv4 address: prefix 32 fills bytes 0 to 3
// and leaves byte 4 zero.
TEST(RouteResolver, NoMatchAndHostRoute) {
    RouteTable table{make_route_entry(SocketAddress("192.0.2.5", 0), 32, 9)};
    sort_route_table(table);
    const uint8_t other[] = {192, 0, 2, 6};
    const uint8_t own[] = {192, 0, 2, 5};
    EXPECT_EQ(match_route(table, other), nullptr);
    ASSERT_NE(match_route(table, own), nullptr);
    EXPECT_EQ(table[0].netmask[3], 0xff);
    EXPECT_EQ(table[0].netmask[4], 0);
}

// Longer prefixes come first, and equal ones are ordered by rising metric: /16 (4), /8 (2), then
// the two defaults with metric 100 (3) and 200 (1).
TEST(RouteResolver, SortsByNetmaskThenMetric) {
    RouteTable table{make_route_entry(SocketAddress("0.0.0.0", 0), 0, 1, 200),
                     make_route_entry(SocketAddress("10.0.0.0", 0), 8, 2),
                     make_route_entry(SocketAddress("0.0.0.0", 0), 0, 3, 100),
                     make_route_entry(SocketAddress("10.1.0.0", 0), 16, 4)};
    sort_route_table(table);
    std::vector<uint32_t> order;
    for (const auto& e : table) {
        order.push_back(e.if_index);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 2, 3, 1}));
}

// The local table is consulted before the main one whatever the prefixes, and a rejecting
// route answers "no route" instead of falling through to a wider one.
TEST(RouteResolver, TableOrderAndRejectingRoutes) {
    // A lower table_order is consulted first; here 0 stands for the local table and 1 for the main
    // one. Metrics are all 0, so they cannot decide an answer.
    auto entry = [](const char* dst, unsigned prefix, uint32_t index, uint32_t order, bool reject = false) {
        RouteEntry e = make_route_entry(SocketAddress(dst, 0), prefix, index, 0);
        e.table_order = order;
        e.reject = reject;
        return e;
    };
    auto source = [entry](int family) -> Result<RouteTable, RouteResolverError> {
        if (family == AF_INET6) {
            return RouteTable{entry("::", 0, 4, 1), entry("2001:db8:66::", 48, 0, 1, true), entry("::1", 128, 1, 0),
                              entry("2001:db8:1::1", 128, 1, 0)};
        }
        return RouteTable{
            entry("0.0.0.0", 0, 4, 1),          entry("10.1.0.0", 16, 4, 1),
            entry("10.1.0.1", 32, 5, 1),  // a main-table host route to an own address
            entry("10.60.0.0", 16, 0, 1, true), entry("10.60.7.0", 24, 6, 1),
            entry("127.0.0.0", 8, 1, 0),        entry("10.1.0.1", 32, 1, 0),
            entry("10.1.255.255", 32, 4, 0),
        };
    };
    NetlinkRouteResolver resolver(source, 0s);
    struct Case {
        std::string_view addr;
        std::optional<uint32_t> expected;
    };
    const Case cases[] = {
        {"127.0.0.1", 1},
        {"127.0.0.53", 1},
        {"10.1.0.1", 1},
        {"::ffff:10.1.0.1", 1},
        {"10.1.255.255", 4},
        {"10.1.0.2", 4},
        {"10.60.1.1", std::nullopt},
        {"10.60.7.1", 6},
        {"8.8.8.8", 4},
        {"::1", 1},
        {"2001:db8:1::1", 1},
        {"2001:db8:66::1", std::nullopt},
        {"2001:db8:67::1", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolver.resolve(SocketAddress(c.addr, 0)), c.expected) << c.addr;
    }
}

TEST(RouteResolver, NoCachingDuringFirstPeriod) {
    int calls = 0;
    NetlinkRouteResolver resolver(CountingSource{&calls}, 1h);
    // The expected lines need the trace level to reach the capture. The level is global, so it is
    // put back to info after the lookups to keep later tests unaffected.
    Logger::set_default_level(LOG_LEVEL_TRACE);
    test::LogCapture capture;
    resolver.resolve(SocketAddress("10.1.2.3", 1));
    resolver.resolve(SocketAddress("10.1.2.3", 1));
    Logger::set_default_level(LOG_LEVEL_INFO);
    EXPECT_EQ(calls, 2);
    int just_read = 0;
    bool matched = false;
    for (const auto& [level, line] : capture.lines()) {
        just_read += line == "RouteResolver resolve: Using IPv4 table (3 entries, just read):";
        matched |= line.starts_with("RouteResolver resolve: Match 10.1.2.3:1 -> ");
    }
    EXPECT_EQ(just_read, 2);
    EXPECT_TRUE(matched);
}

// A source that fails gives the caller the same empty answer as a missing route; only the single
// warning tells them apart. The error's own text, "10 tries", must survive at the end of that
// line.
TEST(RouteResolver, DumpFailureIsLoggedAndMatchesNothing) {
    NetlinkRouteResolver resolver(
        [](int) -> Result<RouteTable, RouteResolverError> {
            return make_error(RRE_NO_MEMORY, fmt::format("{} tries", 10));
        },
        0s);
    test::LogCapture capture;
    EXPECT_EQ(resolver.resolve(SocketAddress("10.0.0.1", 1)), std::nullopt);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_LEVEL_WARN);
    EXPECT_EQ(lines[0].second.rfind("RouteResolver read_routing_table: Failed to dump routing table: Error at ", 0),
              0u);
    EXPECT_NE(lines[0].second.find(": Failed to allocate enough memory: 10 tries"), std::string::npos)
        << lines[0].second;
}

// The content depends on the machine, so only the success of both dumps is checked; an empty table
// passes too.
TEST(RouteResolver, ReadsTheSystemTable) {
    auto v4 = dump_routing_table(AF_INET);
    ASSERT_TRUE(v4.has_value()) << v4.error()->str();
    auto v6 = dump_routing_table(AF_INET6);
    ASSERT_TRUE(v6.has_value()) << v6.error()->str();
}

}  // namespace
}  // namespace hc
