// The endpoint ping bound to network interfaces, in a network namespace of its own with
// two veth links into a server namespace: the endpoint is routed over the second link
// only, so the attempt bound to the first fails and the one bound to the second answers.
#include <net/if.h>
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/net/network_manager.h"
#include "keelway/vpn/ping.h"
#include "log_capture.h"
#include "net_test_support.h"
#include "ping_test_peers.h"
#include "test_support.h"

namespace hc::test {
namespace {

struct Collected {
    std::mutex mutex;
    std::vector<PingStatus> statuses;
    bool finished = false;
    Ping* ping = nullptr;
};

void on_result(void* arg, PingResult* result) {
    auto* c = static_cast<Collected*>(arg);
    if (result->status == PING_FINISHED) {
        ping_destroy(std::exchange(c->ping, nullptr));
    }
    std::scoped_lock lock(c->mutex);
    if (result->status == PING_FINISHED) {
        c->finished = true;
    } else {
        c->statuses.push_back(result->status);
    }
}

TEST(PingRoot, AttemptsAreBoundToTheirInterfaces) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("socat");
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, []() -> std::string {
        testsupport::NetNs server("ping");
        const std::string& ns = server.name();
        for (const std::string& cmd : {
                 std::string("ip link set lo up"),
                 std::string("ip link add pa1 type veth peer name pb1"),
                 std::string("ip link add pa2 type veth peer name pb2"),
                 "ip link set pb1 netns " + ns,
                 "ip link set pb2 netns " + ns,
                 std::string("ip addr add 10.61.1.1/24 dev pa1 && ip link set pa1 up"),
                 std::string("ip addr add 10.61.2.1/24 dev pa2 && ip link set pa2 up"),
                 // The endpoint is reachable over the second link only.
                 std::string("ip route add 10.61.9.9/32 via 10.61.2.2 dev pa2"),
                 // A socket bound to a link without a route over it sends as if the
                 // destination were on that link: the server answers address
                 // resolution only for the addresses of the link asked on.
                 "ip netns exec " + ns +
                     " sh -c 'sysctl -qw net.ipv4.conf.all.arp_ignore=2 && "
                     "ip link set lo up && ip addr add 10.61.9.9/32 dev lo && "
                     "ip addr add 10.61.1.2/24 dev pb1 && ip link set pb1 up && "
                     "ip addr add 10.61.2.2/24 dev pb2 && ip link set pb2 up'",
             }) {
            if (std::string err = testsupport::sh_error(cmd); !err.empty()) {
                return err;
            }
        }
        testsupport::Child talker(
            server.wrap({"socat", "TCP-LISTEN:8443,bind=10.61.9.9,reuseaddr,fork", "SYSTEM:echo hello"}));
        if (!testsupport::wait_until([] { return testsupport::sh_error("nc -z -w 1 10.61.9.9 8443").empty(); })) {
            // Without nc the first ping round still finds the listener up by then.
            testsupport::wait_until([] { return false; }, std::chrono::milliseconds(300));
        }
        uint32_t first = if_nametoindex("pa1");
        uint32_t second = if_nametoindex("pa2");
        if (first == 0 || second == 0) {
            return "no interface index";
        }
        LogCapture logs;
        LogLevel saved = Logger::get_default_level();
        Logger::set_default_level(LOG_LEVEL_DEBUG);
        Collected c;
        {
            LoopThread loop;
            VpnNetworkManager* network = nullptr;
            loop.run([&] { network = vpn_network_manager_create(); });
            VpnEndpoint endpoint = make_endpoint("endpoint.test", SocketAddress("10.61.9.9", 8443));
            uint32_t interfaces[] = {first, second};
            loop.run([&] {
                PingSettings s;
                s.event_loop = loop.get();
                s.network_manager = network;
                s.endpoints = &endpoint;
                s.endpoint_count = 1;
                s.interfaces = interfaces;
                s.interface_count = 2;
                s.rounds = 1;
                s.timeout_ms = 2000;
                c.ping = ping_start(&s, &on_result, &c);
            });
            testsupport::wait_until([&] {
                std::scoped_lock lock(c.mutex);
                return c.finished;
            });
            loop.run([&] {
                ping_destroy(std::exchange(c.ping, nullptr));
                vpn_network_manager_destroy(network);
            });
        }
        Logger::set_default_level(saved);
        std::scoped_lock lock(c.mutex);
        if (!c.finished || c.statuses.size() != 2) {
            return "expected two results";
        }
        size_t ok = std::count(c.statuses.begin(), c.statuses.end(), PING_OK);
        if (ok != 1) {
            return "expected one answer, got " + std::to_string(ok);
        }
        bool answered_on_second = false;
        bool failed_on_first = false;
        for (const auto& [level, line] : logs.lines()) {
            answered_on_second |= line.find("via pa2: Got response") != std::string::npos;
            failed_on_first |= line.find("via pa1: Failed") != std::string::npos ||
                               line.find("via pa1: Timed out") != std::string::npos;
        }
        if (!answered_on_second || !failed_on_first) {
            return "the answers did not follow the interfaces";
        }
        return "";
    });
    EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace hc::test
