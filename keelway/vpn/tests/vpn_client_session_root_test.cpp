// The client session's bypass reachability probe in a network namespace of its own:
// a veth with an IPv4 route and none for IPv6 leaves only the IPv4 bit.
#include <gtest/gtest.h>
#include <sched.h>

#include <sstream>
#include <string>

#include <sys/stat.h>

#include "keelway/net/network_manager.h"
#include "keelway/tcpip/tun_listener.h"
#include "keelway/net/socket_manager.h"
#include "keelway/vpn/direct_upstream.h"
#include "keelway/vpn/vpn_client_session.h"
#include "net_test_support.h"
#include "test_support.h"
#include "tun_namespace_rig.h"
#include "vpn_client_session_rig.h"

namespace hc::test {
namespace {

// Runs the client session against real kernel routes and a TUN device inside separate network
// namespaces, which is why the tests ask for root and helper programs. The first test sets up
// routes, changes the probe addresses and reads the availability bits after each update. The
// second sends a curl request through the TUN listener and the endpoint to a web server, then
// disconnects and waits for the tunnel's records to go. In both, failures inside the namespace are
// gathered as text, and the outer test expects that text to be empty. The handler here answers
// protect requests with 0 and ignores other events.
void accept_protect(void*, int what, void* data) {
    if (what == VCE_PROTECT_SOCKET) {
        static_cast<VpnProtectSocketEvent*>(data)->result = 0;
    }
}

TEST(VpnClientSessionRoot, BypassIpAvailabilityFollowsRoutes) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        std::string err = testsupport::sh_error(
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
            // The inner scope ends the loop thread before the network manager is destroyed below
            // it.
            LoopThread loop;
            loop.run([&] {
                VpnClient::Parameters p;
                p.ev_loop = loop.get();
                p.network_manager = network;
                p.handler = {&accept_protect, nullptr};
                // The session is a local of this one loop task, so it is built, probed and
                // destroyed on the loop thread.
                VpnClientSession session(p);
                if (session.init(VpnSettings{}).code != VPN_EC_NOERROR) {
                    out << "init failed;";
                    return;
                }
                for (const Case& c : cases) {
                    session.set_bypass_probe_addresses({SocketAddress(c.v4, 443), SocketAddress(c.v6, 443)});
                    session.update_bypass_ip_availability();
                    // Read in the same task as the update, with no turn of the loop in between, so
                    // the update has to finish its probing before it returns.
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

// Kernel TCP from nobody enters the TUN device, reaches the session's TUN listener and
// goes to the target through the endpoint; the teardown leaves no connection record.
TEST(VpnClientSessionRoot, KernelTcpThroughTunListenerAndEndpoint) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("setpriv");
    // The directory is opened to 0755 on the next line because curl runs as nobody and must pass
    // through it to reach its output file.
    testsupport::TempDir dir("kw-session-root");
    ::chmod(dir.path().c_str(), 0755);
    testsupport::write_file(dir / "page", "through the tun listener\n", 0644);
    std::string out = in_network_namespace([&](Report& r) {
        TargetNamespace ns(r);
        testsupport::Child http(
            ns.in({"python3", "-m", "http.server", "--bind", kTarget, "--directory", dir.path().string(), "8080"}));
        // The target is checked before a TUN device or session exists, so a failure here concerns
        // the web server alone.
        r.check(testsupport::wait_for_port(8080, std::chrono::seconds(10), kTarget), "target up");
        int fd = open_tun(r);
        auto options = e2e_endpoint_options();
        options.allowed_targets.push_back(SocketAddress(kTarget, 0));
        vpn::test::TestEndpoint endpoint(options);
        r.check(endpoint.start(), "endpoint");
        {
            SessionRig rig;
            r.equal(rig.init().code, VPN_EC_NOERROR, "init");
            std::shared_ptr<TunListener> tun;
            rig.loop.run([&] {
                VpnTunListenerConfig config;
                // The test keeps the descriptor and closes it only after the scope below has
                // destroyed both the listener pointer and the rig.
                config.fd = fd;
                tun = std::make_shared<TunListener>(config);
                VpnError e = rig.session->listen(tun, VpnClientListenerSettings{});
                r.equal(e.code, VPN_EC_NOERROR, "listen");
            });
            r.equal(rig.connect(SessionRig::config_for(endpoint, 0)).code, VPN_EC_NOERROR, "connect");
            r.check(rig.wait_for_event(VCE_CONNECTED), "connected");
            // Taken before the request: the page's content alone would not tell a tunnelled fetch
            // from a direct one, but a higher stream count does.
            size_t streams = endpoint.streams();
            auto got = dir / "got";
            // Created in advance with mode 0666, since nobody may not create files in a 0755
            // directory owned by another user.
            testsupport::write_file(got, "", 0666);
            auto curl = testsupport::run(as_nobody({"curl", "-sS", "--max-time", "30", "-o", got.string(),
                                                    std::string("http://") + kTarget + ":8080/page"}));
            r.equal(curl.status, 0, "curl: " + curl.err);
            r.equal(testsupport::read_file(got), std::string("through the tun listener\n"), "page");
            r.check(endpoint.streams() > streams, "through the endpoint");
            rig.loop.run([&] { rig.session->disconnect(); });
            r.check(testsupport::wait_until([&] {
                        // Starts at 1 so that the wait can end only on a count really read from
                        // the tunnel. The rig is still alive here, so the zero comes from
                        // disconnect and not from the destructor.
                        size_t n = 1;
                        rig.loop.run([&] {
                            Tunnel* t = rig.session->tunnel();
                            n = t->client_side_count() + t->server_side_count();
                        });
                        return n == 0;
                    }),
                    "records left");
        }
        ::close(fd);
    });
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hc::test
