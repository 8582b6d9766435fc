// The client's pieces against the kernel, each in namespaces of its own: the protect
// callback's binding, the network monitor following the default route, and a host name
// with three addresses from a bind-mounted hosts file.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/client/auto_network_monitor.h"
#include "keelway/client/client_run.h"
#include "keelway/client/endpoint_expansion.h"
#include "keelway/common/common_utils.h"
#include "keelway/net/network_manager.h"
#include "test_support.h"

namespace hc {
namespace {

// With the default empty bound_if the listener is a TUN one that names no interface.
KeelwayConfig tun_config(const std::string& bound_if = {}) {
    KeelwayConfig c;
    TunListenerSettings tun;
    tun.bound_if = bound_if;
    c.listener = tun;
    return c;
}

// Asks the kernel which interface the socket is bound to. 0 means unbound, and -2 means the
// question itself failed, as it does for descriptor -1, so the two cannot be mixed up in the
// report.
int bound_index(int fd) {
    int index = -1;
    socklen_t len = sizeof(index);
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) != 0) {
        return -2;
    }
    return index;
}

// The whole table runs in one child and comes back as text, because a failed expectation inside
// the child would not be counted by the parent's test.
TEST(ClientProtectSocket, TunTable) {
    VARDA_REQUIRE_ROOT();
    std::string out = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        if (std::system("ip link set lo up && ip link add d0 type veth peer name d1 && ip link set d0 up && ip link "
                        "set d1 up") != 0) {
            return std::string{"CHILD FAILED: setup"};
        }
        // Interface indexes belong to a network namespace, so the lookup has to happen inside the
        // child and after the links exist.
        unsigned d0 = if_nametoindex("d0");
        auto tun = get_protect_socket_callback(tun_config());
        auto socks = get_protect_socket_callback(KeelwayConfig{});
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        // The socket of this row is an ordinary AF_INET one and only the peer's family differs,
        // which shows that the callback decides by the peer address.
        sockaddr unix_peer{};
        unix_peer.sa_family = AF_UNIX;
        // An outbound of 0 stands for no known interface, and token tells whether tunnel activity
        // is held while the callback runs.
        struct Row {
            const char* what;
            bool use_tun;
            uint32_t outbound;
            bool token;
            int family;
            const sockaddr* peer;
            bool bad_fd = false;
        };
        const Row rows[] = {
            {"tun v4 bound", true, d0, false, AF_INET, reinterpret_cast<const sockaddr*>(&v4)},
            {"tun v6 bound", true, d0, true, AF_INET6, reinterpret_cast<const sockaddr*>(&v6)},
            {"tun other family left alone", true, d0, false, AF_INET, &unix_peer},
            {"tun no index, no tunnel", true, 0, false, AF_INET, reinterpret_cast<const sockaddr*>(&v4)},
            {"tun no index, tunnel up", true, 0, true, AF_INET, reinterpret_cast<const sockaddr*>(&v4)},
            {"tun binding that fails", true, d0, false, AF_INET, reinterpret_cast<const sockaddr*>(&v4), true},
            {"socks no index, tunnel up", false, 0, true, AF_INET, reinterpret_cast<const sockaddr*>(&v4)},
            {"socks with index", false, d0, false, AF_INET6, reinterpret_cast<const sockaddr*>(&v6)},
        };
        std::string report;
        for (const Row& r : rows) {
            // The network manager's state outlives a row, so the interface is set anew before each
            // call and also where it is 0.
            vpn_network_manager_set_outbound_interface(r.outbound);
            uint64_t token = r.token ? vpn_network_manager_acquire_tunnel_activity() : 0;
            int fd = r.bad_fd ? -1 : socket(r.family, SOCK_STREAM, 0);
            // The event starts with result 0, so a callback that leaves the socket alone reads as
            // success.
            SocketProtectEvent e{fd, r.peer, 0};
            (r.use_tun ? tun : socks)(&e);
            int bound = bound_index(fd);
            // The index of d0 can differ between runs, so it is reported by name. Other values,
            // such as 0 and -2, stay numbers.
            report += std::string(r.what) + ": result=" + std::to_string(e.result) +
                      " bound=" + (bound == static_cast<int>(d0) ? "d0" : std::to_string(bound)) + "\n";
            if (fd >= 0) {
                close(fd);
            }
            // The activity must end with its row. Left over from "tun v6 bound", it would turn the
            // later "no index, no tunnel" row from 0 into -1.
            if (r.token) {
                vpn_network_manager_release_tunnel_activity(token);
            }
        }
        return report;
    });
    // With a TUN listener and no index, the result depends on the tunnel: 0 while it is down, -1
    // once it is up. The other callback neither binds nor refuses, even when an index is set.
    EXPECT_EQ(out,
              "tun v4 bound: result=0 bound=d0\n"
              "tun v6 bound: result=0 bound=d0\n"
              "tun other family left alone: result=0 bound=0\n"
              "tun no index, no tunnel: result=0 bound=0\n"
              "tun no index, tunnel up: result=-1 bound=0\n"
              "tun binding that fails: result=-1 bound=-2\n"
              "socks no index, tunnel up: result=0 bound=0\n"
              "socks with index: result=0 bound=0\n");
}

// The notices a network monitor gives the engine, in order, awaited on the test's thread.
class Notices {
public:
    // The returned function keeps a bare pointer to this object, so a Notices must outlive the
    // monitor that calls it.
    std::function<void(VpnNetworkState)> sink() {
        return [this](VpnNetworkState s) {
            std::scoped_lock lock(m_);
            heard_.push_back(s);
            cv_.notify_all();
        };
    }
    // Taken just before a change, the count serves as the `from` of wait_for and since, which then
    // leave out older notices.
    size_t count() {
        std::scoped_lock lock(m_);
        return heard_.size();
    }
    // True once the latest of the notices after the first `from` is s.
    bool wait_for(size_t from, VpnNetworkState s) {
        std::unique_lock lock(m_);
        // The condition is tested before the first wait, so a notice that came before this call is
        // not missed. After ten seconds without a match the answer is false.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return heard_.size() > from && heard_.back() == s; });
    }
    // The notices after the first `from`, repeats folded.
    std::string since(size_t from) {
        std::scoped_lock lock(m_);
        std::string out;
        for (size_t i = from; i < heard_.size(); ++i) {
            const char* name = heard_[i] == VPN_NS_CONNECTED ? "connected" : "lost";
            // Compares with the last word written. Every word is put in with a leading space, so
            // the search for the last space finds one: lost, lost, connected becomes " lost
            // connected".
            if (out.empty() || out.substr(out.rfind(' ') + 1) != name) {
                out += std::string(" ") + name;
            }
        }
        return out;
    }

private:
    // Guards heard_, which the sink fills while the test's thread reads it.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<VpnNetworkState> heard_;
};

// Two veths, the default route moved from one to the other.
constexpr const char* kTwoWays =
    "ip link set lo up && "
    "ip link add a0 type veth peer name a1 && ip link set a0 up && ip link set a1 up && "
    "ip addr add 10.21.0.1/24 dev a0 && "
    "ip link add b0 type veth peer name b1 && ip link set b0 up && ip link set b1 up && "
    "ip addr add 10.22.0.1/24 dev b0 && "
    "ip route add default via 10.21.0.254 dev a0";

// Starts a monitor with the default route on a0, removes the route, adds it again through b0, and
// reports the outbound interface after the start and after the move. On failure the text names the
// step that was not reached.
std::string follow_default_route(const std::string& bound_if) {
    return testsupport::in_new_namespaces(CLONE_NEWNET, [&] {
        if (std::system(kTwoWays) != 0) {
            return std::string{"CHILD FAILED: setup"};
        }
        unsigned a0 = if_nametoindex("a0");
        unsigned b0 = if_nametoindex("b0");
        auto name_of = [&](uint32_t index) {
            return index == a0 ? std::string("a0") : index == b0 ? std::string("b0") : std::to_string(index);
        };
        // Declared before the monitor and so destroyed after it, since the monitor holds the sink.
        Notices notices;
        // Cleared first, so that an interface read after start() was put there by the monitor.
        vpn_network_manager_set_outbound_interface(0);
        AutoNetworkMonitor monitor(notices.sink(), bound_if);
        if (!monitor.start()) {
            return std::string{"start failed"};
        }
        std::string report = "start=" + name_of(vpn_network_manager_get_outbound_interface());
        if (std::system("ip route del default") != 0 || !notices.wait_for(0, VPN_NS_NOT_CONNECTED)) {
            return report + " no loss heard";
        }
        // Waiting from 0 is enough here: the wait before ended with a loss as the latest notice,
        // so a latest "connected" has to be a newer one.
        if (std::system("ip route add default via 10.22.0.254 dev b0") != 0 || !notices.wait_for(0, VPN_NS_CONNECTED)) {
            return report + " no return heard";
        }
        // Read straight after the notice with no further wait, so the monitor has to have set the
        // interface by the time it reports the connection.
        report += " moved=" + name_of(vpn_network_manager_get_outbound_interface());
        // The second stop checks that stopping a stopped monitor does no harm. The destructor then
        // follows as well.
        monitor.stop();
        monitor.stop();
        return report;
    });
}

TEST(ClientNetworkMonitor, OutboundFollowsTheDefaultRoute) {
    VARDA_REQUIRE_ROOT();
    EXPECT_EQ(follow_default_route(""), "start=a0 moved=b0");
}

TEST(ClientNetworkMonitor, FixedInterfaceStays) {
    VARDA_REQUIRE_ROOT();
    // The engine still hears both changes (the helper waits for them).
    EXPECT_EQ(follow_default_route("a0"), "start=a0 moved=a0");
}

// No default route, only the connected route towards the endpoint: connected while that
// route exists, whatever else changes; lost and back with it. With the way out fixed to
// another interface, the endpoint's route does not count.
std::string follow_endpoint_route(const std::string& bound_if) {
    return testsupport::in_new_namespaces(CLONE_NEWNET, [&] {
        if (std::system("ip link set lo up && "
                        "ip link add a0 type veth peer name a1 && ip link set a0 up && ip link set a1 up && "
                        "ip addr add 10.21.0.1/24 dev a0 && "
                        "ip link add b0 type veth peer name b1 && ip link set b0 up && ip link set b1 up") != 0) {
            return std::string{"CHILD FAILED: setup"};
        }
        unsigned a0 = if_nametoindex("a0");
        Notices notices;
        vpn_network_manager_set_outbound_interface(0);
        AutoNetworkMonitor monitor(notices.sink(), bound_if,
                                   [] { return std::vector<SocketAddress>{SocketAddress("10.21.0.9", 443)}; });
        if (!monitor.start()) {
            return std::string{"start failed"};
        }
        std::string report = "start=" + std::string(vpn_network_manager_get_outbound_interface() == a0 ? "a0" : "-");
        // An unrelated change, then the route's loss: the loss is the first notice.
        size_t from = notices.count();
        // Deleting the address also takes its connected route away. If the address added to lo
        // caused a "connected" notice, since() would show it before the loss.
        if (std::system("ip addr add 10.99.0.1/32 dev lo && ip addr del 10.21.0.1/24 dev a0") != 0 ||
            !notices.wait_for(from, VPN_NS_NOT_CONNECTED)) {
            return report + " no loss heard:" + notices.since(from);
        }
        report += notices.since(from);
        // The route's return: connected again, unless the way out is fixed elsewhere.
        VpnNetworkState back = bound_if.empty() ? VPN_NS_CONNECTED : VPN_NS_NOT_CONNECTED;
        // Counted anew, because with the way out fixed to b0 the awaited state is again a loss and
        // the earlier one would satisfy the wait at once.
        from = notices.count();
        if (std::system("ip addr add 10.21.0.1/24 dev a0") != 0 || !notices.wait_for(from, back)) {
            return report + " no return heard:" + notices.since(from);
        }
        report += notices.since(from);
        // Connected again: an unrelated change says nothing, the next loss is heard first.
        from = notices.count();
        if (std::system("ip addr add 10.99.0.2/32 dev lo && ip addr del 10.21.0.1/24 dev a0") != 0 ||
            !notices.wait_for(from, VPN_NS_NOT_CONNECTED)) {
            return report + " no second loss heard:" + notices.since(from);
        }
        report += notices.since(from);
        monitor.stop();
        return report;
    });
}

TEST(ClientNetworkMonitor, RouteToTheEndpointWithoutDefaultRoute) {
    VARDA_REQUIRE_ROOT();
    // The words after the start are the route's loss, its return and its second loss. A notice for
    // either lo address would add a word unless it repeated the state before it.
    EXPECT_EQ(follow_endpoint_route(""), "start=a0 lost connected lost");
}

TEST(ClientNetworkMonitor, FixedInterfaceIgnoresTheEndpointRouteOfAnother) {
    VARDA_REQUIRE_ROOT();
    // Every change is a loss: the first one already, as with no endpoint at all.
    EXPECT_EQ(follow_endpoint_route("b0"), "start=- lost lost lost");
}

// start() itself has to report the unknown interface, since the sink here ignores what it is told.
TEST(ClientNetworkMonitor, FixedInterfaceThatDoesNotExist) {
    VARDA_REQUIRE_ROOT();
    std::string out = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        AutoNetworkMonitor monitor([](VpnNetworkState) {}, "nosuch0");
        bool started = monitor.start();
        // The loop runs until stop; the destructor stops it as well.
        return std::string(started ? "started" : "refused");
    });
    EXPECT_EQ(out, "refused");
}

TEST(EndpointExpansionHosts, ThreeAddressesOfOneName) {
    VARDA_REQUIRE_ROOT();
    testsupport::TempDir dir("kw-hosts");
    // The mount hides the whole of /etc/hosts, so the copy carries the localhost line too.
    testsupport::write_file(
        dir / "hosts", "127.0.0.1 localhost\n10.30.0.1 three.test\n10.30.0.2 three.test\n10.30.0.3 three.test\n", 0644);
    std::string out = testsupport::in_new_namespaces(CLONE_NEWNS, [&] {
        // The tree is made private first, since a bind mount under a shared root could spread to
        // the parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            return std::string{"SETUP FAILED: mount"};
        }
        EndpointSettings e;
        e.addresses = {{"sni.test|id.test", "three.test:443", ""}};
        auto entries = endpoint_entries(e);
        // The records are built from two parallel lists, so the single name asked for here matches
        // the single entry, and its three addresses become three endpoints.
        LocationRecords r = build_location_records(e, *entries, resolve_endpoint_addresses({"three.test:443"}, 15));
        std::string report;
        std::vector<std::string> seen;
        for (const VpnEndpoint& ep : r.endpoints) {
            seen.push_back(SocketAddress(reinterpret_cast<const sockaddr*>(&ep.address)).str() + " " + ep.name + " " +
                           ep.remote_id);
        }
        // The order in which the resolver gives the addresses is not part of the check, so the
        // lines are sorted before they are joined.
        std::sort(seen.begin(), seen.end());
        for (const auto& s : seen) {
            report += s + "\n";
        }
        return report;
    });
    EXPECT_EQ(out,
              "10.30.0.1:443 sni.test id.test\n"
              "10.30.0.2:443 sni.test id.test\n"
              "10.30.0.3:443 sni.test id.test\n");
}

}  // namespace
}  // namespace hc
