// The network monitor against the kernel: a network namespace of the test's own with a
// veth pair and a default route that the test deletes and adds again.
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/net_utils.h"
#include "keelway/common/network_monitor.h"
#include "test_support.h"

namespace hc::utils {
namespace {

// Exercises the monitor and the tunnel interface lookup on links and routes that `ip` creates
// inside a fresh network namespace, so the default route can be deleted without touching the host.
// Each test body runs in a child, folds everything it saw into one string and returns it, and the
// outer test compares that string. A failed setup comes back as text in the same string, so it
// shows up as a mismatch.
std::string run_in_new_netns(const std::function<std::string()>& body) {
    return testsupport::in_new_namespaces(CLONE_NEWNET, body);
}

TEST(NetworkMonitorNetns, DefaultRouteGoneAndBack) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = run_in_new_netns([] {
        if (std::system("ip link set lo up && ip link add w0 type veth peer name w1 && ip link set w0 up && "
                        "ip link set w1 up && ip addr add 10.9.0.1/24 dev w0 && "
                        "ip route add default via 10.9.0.254 dev w0 && "
                        "ip link add utun7 type veth peer name utun8 && ip link set utun7 up && "
                        "ip link set utun8 up && ip addr add 10.10.0.1/24 dev utun7") != 0) {
            return std::string{"CHILD FAILED: setup"};
        }
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> calls;
        // Each call becomes the name plus a sign, so a loss with an empty name is "-" and w0
        // coming back is "w0+". The lambda holds references to m, cv and calls, which are declared
        // first and so outlive the monitor.
        auto monitor = NetworkMonitor::create([&](const std::string& name, bool connected) {
            std::scoped_lock lock(m);
            calls.push_back(name + (connected ? "+" : "-"));
            cv.notify_all();
        });
        monitor->start();
        std::string first = monitor->get_interface_name();
        // n counts all calls since the start, not since the previous wait, so the callers pass 1
        // and then 2. A timeout gives false.
        auto wait_for = [&](size_t n) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
        };
        std::string report = "first=" + first + ";";
        if (std::system("ip route del default") != 0 || !wait_for(1)) {
            return report + "no down call";
        }
        // A default route through a tunnel interface alone is not the outbound interface.
        if (std::system("ip route add default via 10.9.0.254 dev w0 metric 50 && "
                        "ip route add default via 10.10.0.254 dev utun7 metric 10") != 0) {
            return report + "re-add failed";
        }
        // The result is not checked here, because a missing second call shows in the string
        // compared at the end.
        wait_for(2);
        monitor->stop();
        std::scoped_lock lock(m);
        report += "calls=";
        // Each entry holds at least a sign, so the empty start value never equals the first one.
        // For example "-", "-", "w0+" becomes "-,w0+,".
        std::string last;
        for (const auto& c : calls) {
            if (c != last) {  // bursts of identical notices collapse for the comparison
                report += c + ",";
            }
            last = c;
        }
        return report;
    });
    EXPECT_EQ(out, "first=w0;calls=-,w0+,") << out;
}

// Tunnel interfaces by index: up ones only, loopback and other names left out, each once
// although it has several addresses, in the system's enumeration order.
TEST(NetworkMonitorNetns, TunnelInterfaceIndices) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = run_in_new_netns([] {
        // ipsec1 has a tunnel name but stays down, while w0 and kw0 are up without a tunnel name.
        // utun6 gets three addresses, two IPv4 and one IPv6, to show that it is still listed once.
        if (std::system("ip link set lo up && ip link add utun5 type veth peer name p5 && "
                        "ip link add ipsec1 type veth peer name p1 && ip link add utun6 type veth peer name p6 && "
                        "ip link add w0 type veth peer name p0 && ip link add kw0 type veth peer name pk && "
                        "ip link set utun5 up && ip link set utun6 up && ip link set w0 up && ip link set kw0 up && "
                        "ip addr add 10.20.0.1/24 dev utun6 && ip addr add 10.21.0.1/24 dev utun6 && "
                        "ip -6 addr add 2001:db8:5::1/64 dev utun6 nodad") != 0) {
            return std::string{"CHILD FAILED: setup"};
        }
        auto names = [](const std::vector<uint32_t>& indices) {
            std::string text;
            for (uint32_t index : indices) {
                char name[IF_NAMESIZE] = {};
                text += (if_indextoname(index, name) != nullptr ? std::string{name} : "?") + ",";
            }
            return text;
        };
        // The argument adds one interface by its exact name: kw0 is missing from the first list
        // and ends the second.
        return names(collect_tunnel_interface_indices()) + ";" + names(collect_tunnel_interface_indices("kw0"));
    });
    EXPECT_EQ(out, "utun5,utun6,;utun5,utun6,kw0,") << out;
}

}  // namespace
}  // namespace hc::utils
