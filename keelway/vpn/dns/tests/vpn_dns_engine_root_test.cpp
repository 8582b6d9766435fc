// The VPN-side DNS in the whole engine, through the vpn_ functions, in a network
// namespace of its own: TUN mode with DNS upstreams at unbound behind the test endpoint,
// the kill switch while the engine waits for recovery, and SOCKS mode, whose host names
// the VPN DNS resolver resolves through the tunnel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn_dns_tun_rig.h"
#include "vpn_engine_e2e.h"

namespace hc::test {
namespace {

VpnError listen_with_dns(EngineApp& app, ClientListener* listener, const char* upstream) {
    const char* upstreams[] = {upstream};
    VpnListenConfig listen;
    listen.dns_upstreams.data = upstreams;
    listen.dns_upstreams.size = 1;
    return vpn_listen(app.vpn, listener, &listen);
}

TEST(VpnDnsEngineRoot, TunSocksAndTheKillSwitch) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_DNS_TUN_PROGRAMS();
    DnsTunFiles files;
    std::string out = in_network_namespace([&](Report& r) {
        DnsTunWorld world(r, files);
        vpn_set_default_dns_makers(vpn_dns_makers());
        uint16_t endpoint_port = world.endpoint->port();
        {
            EngineApp app(*world.endpoint, {.killswitch = true, .exclusions = "excluded.test"});
            r.equal(app.connect().code, VPN_EC_NOERROR, "connect");
            VpnTunListenerConfig config;
            config.fd = world.fd;
            // No client has used the tunnel yet: streams from here on are the DNS side's.
            size_t streams = world.endpoint->streams();
            VpnError e = listen_with_dns(app, vpn_create_tun_listener(app.vpn, &config), "tls://198.18.0.1");
            r.equal(e.code, VPN_EC_NOERROR, std::string("listen: ") + (e.text != nullptr ? e.text : ""));
            r.check(app.wait_state(VPN_SS_CONNECTED), "connected: " + app.describe());
            r.equal(dig_through_tun("only-unbound.test"), std::string("198.18.0.7"), "TUN: tunnelled name");
            r.check(world.endpoint->streams() > streams, "TUN: through the endpoint");
            r.equal(dig_through_tun("excluded.test"), std::string(kTarget), "TUN: excluded name to the system");

            // While the engine waits for recovery, the kill switch lets only the names the
            // application itself asked for leave, to the system resolver.
            world.endpoint->stop();
            r.check(app.wait_state(VPN_SS_WAITING_RECOVERY), "waiting for recovery: " + app.describe());
            vpn_network_manager_notify_app_request_domain("excluded.test", -1);
            r.equal(dig_through_tun("excluded.test"), std::string(kTarget), "recovery: the application's name");
            r.check(dig_through_tun("only-unbound.test", 1).rfind("dig failed", 0) == 0,
                    "recovery: other names dropped");
            r.check(world.endpoint->start(endpoint_port), "endpoint again");
            r.check(app.wait_state(VPN_SS_CONNECTED, 2), "connected again: " + app.describe());
            r.equal(dig_through_tun("only-unbound.test"), std::string("198.18.0.7"), "TUN: after recovery");
        }
        {
            // SOCKS mode: a name only unbound knows, resolved through the tunnel.
            EngineApp app(*world.endpoint, {});
            r.equal(app.connect().code, VPN_EC_NOERROR, "SOCKS: connect");
            VpnSocksListenerConfig config;
            config.listen_address = SocketAddress("127.0.0.1", 0);
            VpnError e = listen_with_dns(app, vpn_create_socks_listener(app.vpn, &config), "198.18.0.1:53");
            r.equal(e.code, VPN_EC_NOERROR, std::string("SOCKS: listen: ") + (e.text != nullptr ? e.text : ""));
            r.check(app.wait_state(VPN_SS_CONNECTED), "SOCKS: connected: " + app.describe());
            SocketAddress socks = vpn_get_socks_listener_address(app.vpn);
            auto got = files.dir / "got-socks";
            testsupport::write_file(got, "", 0666);
            auto curl = testsupport::run({"curl", "-sS", "--max-time", "30", "--socks5-hostname", socks.str(), "-o",
                                          got.string(), "http://site.test/page"});
            r.equal(curl.status, 0, "SOCKS: curl: " + curl.err);
            r.equal(testsupport::read_file(got), std::string("straight to the target\n"), "SOCKS: page");
        }
        vpn_set_default_dns_makers({});
    });
    EXPECT_EQ(out, "");
}

// An upstream the DNS proxy cannot start with: every connect attempt fails with the DNS
// side, none leaves the session up without it, and the attempts run out.
TEST(VpnDnsEngineRoot, UpstreamTheDnsProxyCannotTakeNeverConnects) {
    VARDA_REQUIRE_ROOT();
    std::string out = in_network_namespace([&](Report& r) {
        r.equal(sh({"ip", "link", "set", "lo", "up"}), "", "lo up");
        vpn::test::TestEndpoint endpoint(e2e_endpoint_options());
        r.check(endpoint.start(), "endpoint");
        vpn_set_default_dns_makers(vpn_dns_makers());
        {
            EngineApp app(endpoint, {.attempts = 3});
            r.equal(app.connect().code, VPN_EC_NOERROR, "connect");
            VpnSocksListenerConfig config;
            config.listen_address = SocketAddress("127.0.0.1", 0);
            VpnError e = listen_with_dns(app, vpn_create_socks_listener(app.vpn, &config), "garbage://x");
            r.equal(e.code, VPN_EC_NOERROR, std::string("listen: ") + (e.text != nullptr ? e.text : ""));
            r.check(app.wait_state(VPN_SS_DISCONNECTED, 1, std::chrono::seconds(60)),
                    "disconnected: " + app.describe());
            r.equal(app.count(VPN_SS_CONNECTED), size_t(0), "never connected: " + app.describe());
            auto states = app.states();
            r.check(!states.empty() && states.back().code == VPN_EC_INITIAL_CONNECT_FAILED,
                    "attempts run out: " + app.describe());
        }
        vpn_set_default_dns_makers({});
    });
    EXPECT_EQ(out, "");
}

// vpn_validate_dns_upstream answers true for an address it refuses.
TEST(VpnDnsEngine, DnsUpstreamTextsAreValidated) {
    struct Case {
        const char* address;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"198.18.0.1:53", true},          {"tls://198.18.0.1", true},    {"https://198.18.0.1/dns-query", true},
        {"quic://dns.example:853", true}, {"bogus://198.18.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vpn_validate_dns_upstream(c.address), !c.valid) << c.address;
    }
}

}  // namespace
}  // namespace hc::test
