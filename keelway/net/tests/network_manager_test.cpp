/*
 * Exercises process-wide networking state through free functions: tokens that mark tunnel
 * activity, the outbound interface index, names requested by apps, and the DNS manager that
 * handles share. Results are judged by return values and, for tokens and the interface, by exact
 * log lines held in a LogCapture. Expiry of names is tested by moving AppRequestClock by hand, so
 * no test sleeps.
 */
#include "keelway/net/network_manager.h"

#include <gtest/gtest.h>

#include <chrono>

#include "keelway/net/dns_manager.h"
#include "log_capture.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

// Level and whole line must match exactly, so a change of wording, prefix or level in the logging
// code fails the callers.
bool logged(const test::LogCapture& log, LogLevel level, std::string_view text) {
    for (const auto& [l, line] : log.lines()) {
        if (l == level && line == text) {
            return true;
        }
    }
    return false;
}

// Every test runs in a process of its own, so each starts with fresh process-wide state.
TEST(NetworkManager, TunnelActivityTokens) {
    // The level is lowered first because the acquire and release lines checked below are logged at
    // debug.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    test::LogCapture log;
    EXPECT_FALSE(vpn_network_manager_has_tunnel_activity());
    EXPECT_EQ(vpn_network_manager_acquire_tunnel_activity(), 1u);
    EXPECT_EQ(vpn_network_manager_acquire_tunnel_activity(), 2u);
    EXPECT_EQ(vpn_network_manager_acquire_tunnel_activity(), 3u);
    EXPECT_TRUE(vpn_network_manager_has_tunnel_activity());
    vpn_network_manager_release_tunnel_activity(2);
    EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG,
                       "NETWORK_MANAGER vpn_network_manager_release_tunnel_activity: Tunnel activity released, active "
                       "owners: 2"));
    // Token 2 is free again, yet the next one is 4: numbers are not reused, so a late second
    // release of 2 cannot end another owner's activity.
    EXPECT_EQ(vpn_network_manager_acquire_tunnel_activity(), 4u);
    // An already released token, zero and a number not handed out are each ignored with one
    // warning, three in all.
    vpn_network_manager_release_tunnel_activity(2);
    vpn_network_manager_release_tunnel_activity(0);
    vpn_network_manager_release_tunnel_activity(77);
    size_t warnings = 0;
    for (const auto& [level, line] : log.lines()) {
        warnings += level == LOG_LEVEL_WARN &&
                    line ==
                        "NETWORK_MANAGER vpn_network_manager_release_tunnel_activity: Ignoring invalid or already "
                        "released tunnel activity token";
    }
    EXPECT_EQ(warnings, 3u);
    // Both the third acquire and the one that returned 4 leave three owners, so either can produce
    // this line.
    EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG,
                       "NETWORK_MANAGER vpn_network_manager_acquire_tunnel_activity: Tunnel activity acquired, active "
                       "owners: 3"));
    for (uint64_t t : {1, 3, 4}) {
        vpn_network_manager_release_tunnel_activity(t);
    }
    EXPECT_FALSE(vpn_network_manager_has_tunnel_activity());
}

TEST(NetworkManager, OutboundInterface) {
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    test::LogCapture log;
    EXPECT_EQ(vpn_network_manager_get_outbound_interface(), 0u);
    // Index 1 is the loopback interface on Linux, so the logged name is known without creating a
    // device.
    vpn_network_manager_set_outbound_interface(1);
    EXPECT_EQ(vpn_network_manager_get_outbound_interface(), 1u);
    EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG,
                       "NETWORK_MANAGER vpn_network_manager_set_outbound_interface: Interface name lo with index 1"));
    // Zero clears the choice; no interface has that index, hence the (unknown) name in the log.
    vpn_network_manager_set_outbound_interface(0);
    EXPECT_EQ(vpn_network_manager_get_outbound_interface(), 0u);
    EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG,
                       "NETWORK_MANAGER vpn_network_manager_set_outbound_interface: Interface name (unknown) with "
                       "index 0"));
}

TEST(NetworkManager, AppRequestedNames) {
    using detail::AppRequestClock;
    // The second argument sets the lifetime: 0 is gone once the clock moves by 1 ns, -1 selects
    // the default of 600 s, and 1000 outlasts 1 ns but not 599 s.
    vpn_network_manager_notify_app_request_domain("once.example", 0);
    vpn_network_manager_notify_app_request_domain("Default.Example", -1);
    vpn_network_manager_notify_app_request_domain("short.example", 1000);
    AppRequestClock::advance(1ns);
    EXPECT_FALSE(vpn_network_manager_check_app_request_domain("once.example"));
    EXPECT_TRUE(vpn_network_manager_check_app_request_domain("Default.Example"));
    EXPECT_FALSE(vpn_network_manager_check_app_request_domain("default.example"));  // no case folding
    EXPECT_TRUE(vpn_network_manager_check_app_request_domain("short.example"));
    AppRequestClock::advance(599s);
    EXPECT_TRUE(vpn_network_manager_check_app_request_domain("Default.Example"));  // restarts its 600 s
    EXPECT_FALSE(vpn_network_manager_check_app_request_domain("short.example"));
    // Now 1198 s after the notification, the name is found only because the check 599 s ago
    // renewed it.
    AppRequestClock::advance(599s);
    EXPECT_TRUE(vpn_network_manager_check_app_request_domain("Default.Example"));
    AppRequestClock::advance(600s + 1ns);
    EXPECT_FALSE(vpn_network_manager_check_app_request_domain("Default.Example"));
}

TEST(NetworkManager, AppRequestedNamesKeepTheHundredMostRecent) {
    // With 101 names and room for 100, n0 as the oldest is dropped while n1 stays.
    for (int i = 0; i < 101; ++i) {
        vpn_network_manager_notify_app_request_domain(("n" + std::to_string(i) + ".example").c_str(), -1);
    }
    EXPECT_FALSE(vpn_network_manager_check_app_request_domain("n0.example"));
    EXPECT_TRUE(vpn_network_manager_check_app_request_domain("n1.example"));
    EXPECT_TRUE(vpn_network_manager_check_app_request_domain("n100.example"));
}

TEST(NetworkManager, HandlesShareTheProcessDnsManager) {
    VpnNetworkManager* a = vpn_network_manager_create();
    VpnNetworkManager* b = vpn_network_manager_create();
    EXPECT_EQ(a->dns, b->dns);
    EXPECT_EQ(a->dns, vpn_network_manager_dns_manager());
    EXPECT_NE(a->socket, b->socket);
    SystemDnsServers servers;
    servers.main.push_back({"192.0.2.53", std::nullopt});
    // The update takes no handle, so reading the servers back through a->dns shows that it reached
    // the shared manager.
    EXPECT_TRUE(vpn_network_manager_update_system_dns(servers));
    auto stored = dns_manager_get_system_servers(a->dns);
    ASSERT_EQ(stored.main.size(), 1u);
    EXPECT_EQ(stored.main[0].address, "192.0.2.53");
    vpn_network_manager_destroy(a);
    vpn_network_manager_destroy(b);
}

}  // namespace
}  // namespace hc
