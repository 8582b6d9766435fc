// The route resolver against the kernel: a network namespace with veth pairs and
// routes made by the test; `ip route get` tells which interface each destination uses.
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "keelway/common/route_resolver.h"
#include "test_support.h"

namespace hc {
namespace {

std::string run_in_new_netns(const std::function<std::string()>& body) {
    return testsupport::in_new_namespaces(CLONE_NEWNET, body);
}

std::string shell_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    pclose(p);
    return out;
}

// The interface `ip route get` names for the destination, or "none".
std::string kernel_device(const std::string& dest) {
    std::istringstream words(shell_output("ip route get " + dest + " 2>/dev/null"));
    for (std::string w; words >> w;) {
        if (w == "dev") {
            words >> w;
            return w;
        }
    }
    return "none";
}

// The interface the resolver answers for the destination, or "none".
std::string resolved_device(NetlinkRouteResolver& resolver, const char* dest) {
    auto index = resolver.resolve(SocketAddress(dest, 0));
    char name[IF_NAMESIZE] = "none";
    if (index.has_value()) {
        if_indextoname(*index, name);
    }
    return name;
}

TEST(RouteResolverNetns, AgreesWithIpRouteGet) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = run_in_new_netns([] {
        const char* setup =
            "ip link set lo up && "
            "ip link add a0 type veth peer name a1 && ip link add b0 type veth peer name b1 && "
            "ip link add c0 type veth peer name c1 && "
            "for i in a0 a1 b0 b1 c0 c1; do ip link set $i up; done && "
            "ip addr add 10.1.0.1/16 dev a0 && ip addr add 10.2.0.1/24 dev b0 && "
            "ip addr add 192.168.7.1/24 dev c0 && "
            "ip -6 addr add 2001:db8:1::1/64 dev a0 nodad && ip -6 addr add 2001:db8:2::1/64 dev b0 nodad && "
            "ip route add default via 10.1.0.254 dev a0 && "
            "ip route add 10.50.0.0/16 via 10.2.0.254 dev b0 && "
            "ip route add 10.50.7.0/24 via 192.168.7.254 dev c0 && "
            "ip route add 10.50.7.9/32 via 10.2.0.254 dev b0 && "
            "ip -6 route add default via 2001:db8:1::fe dev a0 && "
            "ip -6 route add 2001:db8:99::/48 via 2001:db8:2::fe dev b0 && "
            // an own address that the main table also routes out
            "ip route add 10.1.0.1/32 via 10.2.0.254 dev b0 && "
            "ip route add blackhole 10.60.0.0/16 && ip route add unreachable 10.61.0.0/16 && "
            "ip route add prohibit 10.62.0.0/16 && ip route add 10.60.7.0/24 via 10.2.0.254 dev b0 && "
            "ip -6 route add blackhole 2001:db8:66::/48 && ip -6 route add unreachable 2001:db8:67::/48 && "
            "ip -6 route add prohibit 2001:db8:68::/48";
        if (std::system(setup) != 0) {
            return std::string{"CHILD FAILED: setup"};
        }
        NetlinkRouteResolver resolver;
        std::string report;
        // Default and longer routes; loopback, own and broadcast addresses (local table);
        // destinations under rejecting routes, for which `ip route get` names no device.
        for (const char* dest :
             {"8.8.4.4",       "10.1.5.5",       "10.2.0.77",        "10.50.1.1",     "10.50.7.1",  "10.50.7.9",
              "192.168.7.42",  "2001:db8:1::77", "2001:db8:99:1::1", "2001:4860::1",  "127.0.0.1",  "127.0.0.53",
              "10.1.0.1",      "10.2.0.1",       "192.168.7.1",      "10.1.255.255",  "10.2.0.255", "127.255.255.255",
              "10.60.1.1",     "10.60.7.1",      "10.61.0.1",        "10.62.0.1",     "::1",        "2001:db8:1::1",
              "2001:db8:2::1", "2001:db8:66::1", "2001:db8:67::1",   "2001:db8:68::1"}) {
            report += std::string(dest) + " " + kernel_device(dest) + " " + resolved_device(resolver, dest) + "\n";
        }
        return report;
    });
    ASSERT_EQ(out.find("CHILD FAILED"), std::string::npos) << out;
    std::istringstream lines(out);
    int checked = 0;
    for (std::string dest, expected, got; lines >> dest >> expected >> got; ++checked) {
        EXPECT_EQ(got, expected) << dest;
    }
    EXPECT_EQ(checked, 28) << out;
}

// Multipath (ECMP) routes: the kernel spreads flows over their nexthops, so the resolver must
// answer one of them, never the wider default route. Where the kernel has only one choice (every
// nexthop on one device, or all but one dead) the answer is exactly what `ip route get` says;
// otherwise both answers lie among the route's nexthops.
TEST(RouteResolverNetns, MultipathRoutesAnswerANexthop) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = run_in_new_netns([] {
        const char* setup =
            "ip link set lo up && "
            "for p in a b c d; do ip link add ${p}0 type veth peer name ${p}1; done && "
            "for i in a0 a1 b0 b1 c0 c1 d0 d1; do ip link set $i up; done && "
            "ip addr add 10.1.0.1/16 dev a0 && ip addr add 10.2.0.1/24 dev b0 && "
            "ip addr add 192.168.7.1/24 dev c0 && ip addr add 10.3.0.1/24 dev d0 && "
            "ip -6 addr add 2001:db8:1::1/64 dev a0 nodad && ip -6 addr add 2001:db8:2::1/64 dev b0 nodad && "
            "ip -6 addr add 2001:db8:3::1/64 dev c0 nodad && "
            "ip route add default via 10.1.0.254 dev a0 && "
            "ip -6 route add default via 2001:db8:1::fe dev a0 && "
            // two gateways on one device
            "ip route add 10.70.0.0/16 nexthop via 10.2.0.253 dev b0 nexthop via 10.2.0.254 dev b0 && "
            // two devices, unequal weights
            "ip route add 10.71.0.0/16 nexthop via 10.2.0.254 dev b0 weight 1 "
            "nexthop via 192.168.7.254 dev c0 weight 3 && "
            // the first nexthop's device goes down: only the second is left
            "ip route add 10.72.0.0/16 nexthop via 10.3.0.254 dev d0 nexthop via 10.2.0.254 dev b0 && "
            "ip link set d0 down && "
            // a longer single route inside a multipath one
            "ip route add 10.70.9.0/24 via 192.168.7.254 dev c0 && "
            "ip -6 route add 2001:db8:70::/48 nexthop via 2001:db8:2::fd dev b0 nexthop via 2001:db8:2::fe dev b0 && "
            "ip -6 route add 2001:db8:71::/48 nexthop via 2001:db8:2::fe dev b0 nexthop via 2001:db8:3::fe dev c0";
        if (std::system(setup) != 0) {
            return std::string{"CHILD FAILED: setup"};
        }
        NetlinkRouteResolver resolver;
        std::string report;
        for (const char* dest :
             {"10.70.0.1", "10.70.200.7", "10.70.9.1", "10.71.0.1", "10.71.5.9", "10.71.200.200", "10.72.0.1",
              "10.72.44.1", "8.8.8.8", "2001:db8:70::1", "2001:db8:70:ff::9", "2001:db8:71::1", "2001:db8:71:5::5"}) {
            report += std::string(dest) + " " + kernel_device(dest) + " " + resolved_device(resolver, dest) + "\n";
        }
        return report;
    });
    ASSERT_EQ(out.find("CHILD FAILED"), std::string::npos) << out;
    // The nexthops of each destination's route; one device means the kernel's answer is known.
    const std::map<std::string, std::set<std::string>> nexthops = {
        {"10.70.0.1", {"b0"}},
        {"10.70.200.7", {"b0"}},
        {"10.70.9.1", {"c0"}},
        {"10.71.0.1", {"b0", "c0"}},
        {"10.71.5.9", {"b0", "c0"}},
        {"10.71.200.200", {"b0", "c0"}},
        {"10.72.0.1", {"b0"}},
        {"10.72.44.1", {"b0"}},
        {"8.8.8.8", {"a0"}},
        {"2001:db8:70::1", {"b0"}},
        {"2001:db8:70:ff::9", {"b0"}},
        {"2001:db8:71::1", {"b0", "c0"}},
        {"2001:db8:71:5::5", {"b0", "c0"}},
    };
    std::istringstream lines(out);
    size_t checked = 0;
    for (std::string dest, kernel, got; lines >> dest >> kernel >> got; ++checked) {
        const auto& devices = nexthops.at(dest);
        EXPECT_TRUE(devices.count(kernel)) << dest << ": the kernel uses " << kernel;
        EXPECT_TRUE(devices.count(got)) << dest << ": resolved to " << got << ", kernel " << kernel;
        if (devices.size() == 1) {
            EXPECT_EQ(got, kernel) << dest;
        }
    }
    EXPECT_EQ(checked, nexthops.size()) << out;
}

}  // namespace
}  // namespace hc
