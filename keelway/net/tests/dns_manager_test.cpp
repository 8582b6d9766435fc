/*
 * Checks how the manager stores the system's DNS servers, when it adds two fallback resolvers of
 * its own, and how it tells subscribers about changes. A setter may run on any thread, while the
 * callback runs on the event loop given at subscription. The notification carries no servers: the
 * callback reads the current set back from the manager, which is why several changes can end in
 * one call. Callbacks must be over before the manager they read from is destroyed, and the tests
 * order their shutdown accordingly.
 */
#include "keelway/net/dns_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/dns_constants.h"
#include "log_capture.h"
#include "net_test_support.h"
#include "test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

SystemDnsServers make(std::vector<std::string> main, std::vector<std::string> fallback = {}) {
    SystemDnsServers s;
    for (auto& m : main) {
        s.main.push_back({m, std::nullopt});
    }
    s.fallback = std::move(fallback);
    return s;
}

std::vector<std::string> extra() {
    return {std::string(EXTRA_FALLBACK_RESOLVERS[0]), std::string(EXTRA_FALLBACK_RESOLVERS[1])};
}

// The extra fallbacks appear only if nothing is left once loopback addresses and tunnel resolvers
// are discounted. One other entry, in the main list or in the fallbacks, is enough to prevent it.
TEST(DnsManager, FilterTable) {
    std::string t4 = std::string(TUNNEL_RESOLVERS_IPV4[0]);
    std::string t6 = std::string(TUNNEL_RESOLVERS_IPV6[1]);
    struct Case {
        std::string what;
        SystemDnsServers passed;
        bool fallbacks_added;
    };
    const Case cases[] = {
        {"nothing passed", make({}), true},
        {"only loopback", make({"127.0.0.1", "::1", "127.0.0.53"}), true},
        {"loopback and tunnel resolvers with ports", make({"127.0.0.1", t4 + ":53", "[" + t6 + "]:53", t6}), true},
        {"a tunnel resolver plus an ordinary one", make({t4, "192.0.2.10"}), false},
        {"one ordinary resolver", make({"192.0.2.10"}), false},
        {"a host name counts", make({"dns.example"}), false},
        {"a scheme text in the fallbacks counts", make({"127.0.0.1"}, {"tls://dns.example"}), false},
    };
    for (const Case& c : cases) {
        DnsManager* manager = dns_manager_create();
        dns_manager_set_system_servers(manager, c.passed);
        SystemDnsServers stored = dns_manager_get_system_servers(manager);
        // What was passed is kept as it was, loopback and tunnel resolvers included.
        ASSERT_EQ(stored.main.size(), c.passed.main.size()) << c.what;
        for (size_t i = 0; i < stored.main.size(); ++i) {
            EXPECT_EQ(stored.main[i].address, c.passed.main[i].address) << c.what;
        }
        // In the rows that add extras the passed fallback list is empty, so the stored one must be
        // exactly the two extras in their order.
        std::vector<std::string> expected = c.passed.fallback;
        if (c.fallbacks_added) {
            auto e = extra();
            expected.insert(expected.end(), e.begin(), e.end());
        }
        EXPECT_EQ(stored.fallback, expected) << c.what;
        dns_manager_destroy(manager);
    }
}

TEST(DnsManager, LogsTheSetAndTheFallbackDecision) {
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    test::LogCapture log;
    DnsManager* manager = dns_manager_create();
    // The first set has a usable fallback and gets no extras, so the message about adding them,
    // expected at index 2, belongs to the second set.
    dns_manager_set_system_servers(manager, make({"127.0.0.1"}, {"tls://x.example"}));
    dns_manager_set_system_servers(manager, make({"127.0.0.1"}));
    dns_manager_destroy(manager);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].second,
              "DNS_MANAGER dns_manager_set_system_servers: main=[address=127.0.0.1, resolved_host=<none>], "
              "fallback=[\"tls://x.example\"]");
    EXPECT_EQ(lines[2].second,
              "DNS_MANAGER prepare_system_servers: Passed servers contain no servers other than ones of tunnel "
              "interface, loopback and Halcove's, adding extra fallbacks");
}

// Written by the callback on the loop thread and read by the test thread, hence the atomic counter
// and the mutex around the list.
struct Subscriber {
    DnsManager* manager;
    std::atomic_int calls{0};
    std::mutex mutex;
    std::vector<std::string> seen;  // first main address at each call
    static void callback(void* arg) {
        auto* self = static_cast<Subscriber*>(arg);
        // The manager is called from inside its own notification, so it must not hold a lock that
        // the getter needs while it notifies.
        auto servers = dns_manager_get_system_servers(self->manager);
        std::scoped_lock lock(self->mutex);
        self->seen.push_back(servers.main.empty() ? "" : servers.main[0].address);
        // Counted after the entry is stored: a test that sees the new count will also find the
        // address in the list.
        self->calls++;
    }
};

TEST(DnsManager, ChangesCoalesceUntilTheSubscriberLoopRuns) {
    DnsManager* manager = dns_manager_create();
    VpnEventLoop* loop = vpn_event_loop_create();
    Subscriber sub{manager};
    EXPECT_EQ(dns_manager_subscribe(manager, loop, Subscriber::callback, &sub), 0);
    EXPECT_EQ(dns_manager_subscribe(manager, loop, Subscriber::callback, &sub), 1);
    EXPECT_EQ(dns_manager_subscribe(manager, loop, Subscriber::callback, &sub), 2);
    // Only subscription 0 stays, so one announcement means one call although the same callback was
    // registered three times.
    dns_manager_unsubscribe(manager, 1);
    dns_manager_unsubscribe(manager, 2);
    // The loop is not running yet, so the first notification is still queued when the second
    // change comes. One call follows, and it sees 192.0.2.2.
    dns_manager_set_system_servers(manager, make({"192.0.2.1"}));
    dns_manager_set_system_servers(manager, make({"192.0.2.2"}));
    std::thread runner([loop] { vpn_event_loop_run(loop); });
    ASSERT_TRUE(testsupport::wait_until([&] { return sub.calls == 1; }, 5s, 5ms));
    // Leaves time for a surplus second call to show up before the count is checked again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sub.calls, 1);
    {
        std::scoped_lock lock(sub.mutex);
        EXPECT_EQ(sub.seen, std::vector<std::string>{"192.0.2.2"});
    }
    // The next change is announced again, and ids are never reused.
    dns_manager_set_system_servers(manager, make({"192.0.2.3"}));
    ASSERT_TRUE(testsupport::wait_until([&] { return sub.calls == 2; }, 5s, 5ms));
    // Ids 1 and 2 were given back above, yet the next one is 3.
    EXPECT_EQ(dns_manager_subscribe(manager, loop, Subscriber::callback, &sub), 3);
    // The loop is stopped and its thread joined first, so no callback can be using the manager
    // when it is destroyed. The loop itself goes last because subscriptions 0 and 3 still refer to
    // it.
    vpn_event_loop_stop(loop);
    runner.join();
    dns_manager_destroy(manager);
    vpn_event_loop_destroy(loop);
}

TEST(DnsManager, UnsubscribingCancelsAQueuedNotification) {
    DnsManager* manager = dns_manager_create();
    VpnEventLoop* loop = vpn_event_loop_create();
    Subscriber sub{manager};
    int id = dns_manager_subscribe(manager, loop, Subscriber::callback, &sub);
    dns_manager_set_system_servers(manager, make({"192.0.2.1"}));
    // The notification is already queued but cannot have run, as the loop starts only afterwards.
    // Unsubscribing has to withdraw it.
    dns_manager_unsubscribe(manager, id);
    std::thread runner([loop] { vpn_event_loop_run(loop); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sub.calls, 0);
    vpn_event_loop_stop(loop);
    runner.join();
    dns_manager_destroy(manager);
    vpn_event_loop_destroy(loop);
}

TEST(DnsManager, SettersOnTwoThreads) {
    DnsManager* manager = dns_manager_create();
    test::LoopThread loop;
    Subscriber sub{manager};
    dns_manager_subscribe(manager, loop.get(), Subscriber::callback, &sub);
    auto setter = [manager](const std::string& prefix) {
        for (int i = 0; i < 200; ++i) {
            dns_manager_set_system_servers(manager, make({prefix + std::to_string(i % 250)}));
        }
    };
    std::thread a(setter, "192.0.2.");
    std::thread b(setter, "198.51.100.");
    a.join();
    b.join();
    // Set after both threads have ended, so it is the last change however their calls interleaved,
    // and the last callback must see it.
    dns_manager_set_system_servers(manager, make({"203.0.113.1"}));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::scoped_lock lock(sub.mutex);
            return !sub.seen.empty() && sub.seen.back() == "203.0.113.1";
        },
        5s, 5ms));
    // Changes may coalesce, so the number of calls varies. Its upper limit is one per change: 2 *
    // 200 + 1 = 401.
    EXPECT_LE(sub.calls.load(), 401);
    // The empty task serves as a barrier: it takes its turn behind a callback still under way,
    // before the manager is destroyed.
    loop.run([] {});
    dns_manager_destroy(manager);
}

}  // namespace
}  // namespace hc
