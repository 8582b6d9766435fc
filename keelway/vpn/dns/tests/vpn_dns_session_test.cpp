// The VPN-side DNS inside a client session connected to the test endpoint: the
// session's DNS upstream health check, and host names of a SOCKS client resolved by the
// VPN DNS resolver through the Tunnel, the DNS handler and the user DNS proxy.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dns_servers.h"
#include "keelway/net/socks_listener.h"
#include "keelway/vpn/dns/vpn_dns_makers.h"
#include "test_support.h"
#include "vpn_client_session_rig.h"

namespace hc::test {
namespace {

using dns::test::ARecord;
using dns::test::Dnsmasq;

TEST(VpnDnsSession, HealthCheckPassesAndSocksHostNamesResolveThroughTheTunnel) {
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("dnsmasq");
    testsupport::TempDir dir("kw-vdns-session");
    testsupport::write_file(dir / "page", "resolved through the tunnel\n", 0644);
    uint16_t port = testsupport::free_port();
    testsupport::Child http({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(),
                             std::to_string(port)});
    ASSERT_TRUE(testsupport::wait_for_port(port));
    // Only this server knows the name; the test endpoint has no entry for it.
    Dnsmasq user_dns({{"only-dns.test", "127.0.0.1"}, {"ipv4only.arpa", "192.0.0.170"}},
                     dns::test::DnsmasqArgs{{"--log-queries", "--log-facility=-"}});
    ASSERT_TRUE(user_dns.ready());
    vpn::test::TestEndpoint endpoint(e2e_endpoint_options());
    ASSERT_TRUE(endpoint.start());

    SessionRig rig;
    rig.loop.run([&] { rig.session->set_dns_makers(vpn_dns_makers()); });
    ASSERT_EQ(rig.init().code, VPN_EC_NOERROR);
    ASSERT_EQ(rig.connect(SessionRig::config_for(endpoint, 0)).code, VPN_EC_NOERROR);
    ASSERT_TRUE(rig.wait_for_event(VCE_CONNECTED));
    auto socks = std::make_shared<SocksListener>(VpnSocksListenerConfig{});
    VpnClientListenerSettings ls;
    ls.dns_upstreams = {user_dns.address().str()};
    VpnError e;
    rig.loop.run([&] { e = rig.session->listen(socks, ls); });
    ASSERT_EQ(e.code, VPN_EC_NOERROR) << (e.text != nullptr ? e.text : "");

    // The health check asks the RFC 7050 name through the tunnel and gets its answer.
    ASSERT_TRUE(testsupport::wait_until([&] {
        bool pending = true;
        rig.loop.run([&] { pending = rig.session->client().dns_health_check_pending; });
        return !pending;
    }));
    for (const Seen& s : rig.seen()) {
        EXPECT_NE(s.what, VCE_DNS_UPSTREAM_UNAVAILABLE);
    }
    EXPECT_NE(user_dns.log().find("ipv4only.arpa"), std::string::npos) << user_dns.log();

    SocketAddress proxy;
    rig.loop.run([&] { proxy = socks->get_listen_address(); });
    size_t streams = endpoint.streams();
    auto curl = testsupport::run({"curl", "-sS", "--max-time", "30", "--socks5-hostname", proxy.str(),
                                  "http://only-dns.test:" + std::to_string(port) + "/page"});
    ASSERT_EQ(curl.status, 0) << curl.err;
    EXPECT_EQ(curl.out, "resolved through the tunnel\n");
    EXPECT_GT(endpoint.streams(), streams);
    EXPECT_NE(user_dns.log().find("only-dns.test"), std::string::npos);
    rig.loop.run([&] { socks->deinit(); });
}

}  // namespace
}  // namespace hc::test
