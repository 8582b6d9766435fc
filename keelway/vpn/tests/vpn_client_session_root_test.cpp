// The client session's bypass reachability probe in a network namespace of its own:
// a veth with an IPv4 route and none for IPv6 leaves only the IPv4 bit.
#include <gtest/gtest.h>
#include <sched.h>

#include <sstream>
#include <string>

#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/vpn/direct_upstream.h"
#include "keelway/vpn/vpn_client_session.h"
#include "net_test_support.h"
#include "test_support.h"

namespace hc::test {
namespace {

std::string sh_all(const std::string& cmd) {
    auto r = testsupport::run({"sh", "-c", cmd});
    return r.status == 0 ? "" : "'" + cmd + "' failed: " + r.err;
}

void accept_protect(void*, int what, void* data) {
    if (what == VCE_PROTECT_SOCKET) {
        static_cast<VpnProtectSocketEvent*>(data)->result = 0;
    }
}

TEST(VpnClientSessionRoot, BypassIpAvailabilityFollowsRoutes) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        std::string err = sh_all(
            "ip link set lo up && ip link add kw30a type veth peer name kw30b && ip link set kw30a up && "
            "ip link set kw30b up && ip addr add 10.30.0.1/24 dev kw30a");
        if (!err.empty()) {
            return err;
        }
        std::ostringstream out;
        struct Case {
            const char* name;
            std::string v4;
            std::string v6;
            uint32_t want;
        } cases[] = {
            {"IPv4 routed, no IPv6 route", "10.30.0.2", "2001:db8:30::2", IPV4_AVAILABLE},
            {"neither routed", "192.0.2.1", "2001:db8:30::2", 0},
            {"loopback for both", "127.0.0.1", "::1", IPV4_AVAILABLE | IPV6_AVAILABLE},
        };
        VpnNetworkManager* network = vpn_network_manager_create();
        {
            LoopThread loop;
            loop.run([&] {
                VpnClient::Parameters p;
                p.ev_loop = loop.get();
                p.network_manager = network;
                p.handler = {&accept_protect, nullptr};
                VpnClientSession session(p);
                if (session.init(VpnSettings{}).code != VPN_EC_NOERROR) {
                    out << "init failed;";
                    return;
                }
                for (const Case& c : cases) {
                    session.set_bypass_probe_addresses({SocketAddress(c.v4, 443), SocketAddress(c.v6, 443)});
                    session.update_bypass_ip_availability();
                    uint32_t got = session.client().bypass_upstream->ip_availability();
                    if (got != c.want) {
                        out << c.name << ": got " << got << " want " << c.want << ";";
                    }
                }
                session.finalize_disconnect();
                session.deinit();
                socket_manager_clear(network->socket);
            });
        }
        vpn_network_manager_destroy(network);
        return out.str();
    });
    EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace hc::test
