// DNS through the TUN device, in a network namespace of its own: a client session with
// the VPN-side DNS, a TUN listener and the test endpoint; unbound serves the targets'
// namespace, dnsmasq on loopback plays the system's resolver. dig as nobody (whose
// traffic to the targets enters the TUN device) gets unbound's answers through the DNS
// handler, the user DNS proxy, the engine's DNS SOCKS listener and the endpoint, and
// the system resolver's answers for the names that bypass the tunnel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "keelway/net/dns_manager.h"
#include "keelway/net/network_manager.h"
#include "keelway/tcpip/tun_listener.h"
#include "keelway/vpn/dns/vpn_dns_makers.h"
#include "namespace_report.h"
#include "test_support.h"
#include "tls_test_peers.h"
#include "tun_namespace_rig.h"
#include "vpn_client_session_rig.h"

namespace hc::test {
namespace {

// unbound in the targets' namespace on 198.18.0.1:53, with its own records.
std::string unbound_config(const std::string& dir) {
    return "server:\n"
           "  interface: 198.18.0.1\n"
           "  interface: 198.18.0.1@853\n"
           "  interface: 198.18.0.1@443\n"
           "  port: 53\n"
           "  tls-port: 853\n"
           "  https-port: 443\n"
           "  http-endpoint: \"/dns-query\"\n"
           "  tls-service-key: \"" +
           dir +
           "/key.pem\"\n"
           "  tls-service-pem: \"" +
           dir +
           "/cert.pem\"\n"
           "  do-ip6: no\n"
           "  do-daemonize: no\n"
           "  username: \"\"\n"
           "  chroot: \"\"\n"
           "  directory: \"" +
           dir +
           "\"\n"
           "  pidfile: \"\"\n"
           "  logfile: \"\"\n"
           "  use-syslog: no\n"
           "  log-queries: yes\n"
           "  verbosity: 1\n"
           "  access-control: 0.0.0.0/0 allow\n"
           "  module-config: \"iterator\"\n"
           "  local-zone: \"test.\" static\n"
           "  local-data: \"only-unbound.test. 60 IN A 198.18.0.7\"\n"
           "  local-data: \"excluded.test. 60 IN A 198.18.0.9\"\n"
           "  local-zone: \"ipv4only.arpa.\" static\n"
           "  local-data: \"ipv4only.arpa. 60 IN A 192.0.0.170\"\n";
}

std::string dig(const std::string& name) {
    auto r =
        testsupport::run(as_nobody({"dig", "@198.18.0.1", name, "A", "+short", "+time=5", "+tries=2", "+retry=1"}));
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return r.status == 0 ? out : "dig failed: " + r.err;
}

TEST(VpnDnsTunRoot, DigThroughTheTunReachesUnboundBehindTheEndpointOrTheSystemResolver) {
    VARDA_REQUIRE_ROOT();
    for (const char* program : {"ip", "dig", "unbound", "dnsmasq", "curl", "setpriv", "nsenter", "unshare"}) {
        if (!testsupport::have_program(program)) {
            GTEST_SKIP() << program << " missing";
        }
    }
    testsupport::TempDir dir("kw-vdns-tun");
    ::chmod(dir.path().c_str(), 0755);
    testsupport::write_file(dir / "page", "straight to the target\n", 0644);
    testsupport::write_file(dir / "unbound.conf", unbound_config(dir.path().string()), 0644);
    // The upstreams' certificates are checked by the client's function, which takes them.
    TestCert root = make_cert(CertSpec{"Unbound Test Root", nullptr, {}, true, nullptr});
    TestCert leaf = make_cert(CertSpec{"198.18.0.1", &root, {"IP:198.18.0.1"}, false, nullptr});
    write_pem(leaf, dir.path(), {root.cert.get()});
    ::chmod((dir / "key.pem").c_str(), 0644);
    std::string out = in_network_namespace([&](Report& r) {
        TargetNamespace ns(r);
        testsupport::Child unbound(ns.in({"unbound", "-d", "-c", (dir / "unbound.conf").string()}));
        testsupport::Child http(
            ns.in({"python3", "-m", "http.server", "--bind", kTarget, "--directory", dir.path().string(), "80"}));
        r.check(testsupport::wait_for_port(80, std::chrono::seconds(10), kTarget), "target up");
        r.check(
            testsupport::wait_until([&] {
                return testsupport::run({"dig", "@198.18.0.1", "only-unbound.test", "+short", "+time=1", "+tries=1"})
                           .out.find("198.18.0.7") != std::string::npos;
            }),
            "unbound up");
        // The system's resolver on loopback port 53, reached around the tunnel.
        testsupport::Child system_dns(
            {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
             "--port=53", "--pid-file=", "--user=root", "--local-ttl=60", "--log-queries", "--log-facility=-",
             std::string("--host-record=excluded.test,") + kTarget, "--host-record=only-unbound.test,203.0.113.99"});
        r.check(testsupport::wait_until([&] {
                    return testsupport::run({"dig", "@127.0.0.1", "excluded.test", "+short", "+time=1", "+tries=1"})
                               .out.find(kTarget) != std::string::npos;
                }),
                "dnsmasq up");
        SystemDnsServers servers;
        servers.main.push_back({"127.0.0.1", std::nullopt});
        dns_manager_set_system_servers(vpn_network_manager_dns_manager(), servers);

        int fd = open_tun(r);
        auto options = e2e_endpoint_options();
        options.allowed_targets.push_back(SocketAddress(kTarget, 0));
        vpn::test::TestEndpoint endpoint(options);
        r.check(endpoint.start(), "endpoint");
        // One session per kind of user DNS upstream, each behind the endpoint.
        for (const std::string upstream : {"198.18.0.1:53", "tls://198.18.0.1", "https://198.18.0.1/dns-query"}) {
            SessionRig rig;
            rig.loop.run([&] { rig.session->set_dns_makers(vpn_dns_makers()); });
            r.equal(rig.init().code, VPN_EC_NOERROR, "init");
            std::string exclusions = "excluded.test";
            rig.loop.run(
                [&] { rig.session->update_exclusions(VPN_MODE_GENERAL, exclusions.data(), exclusions.size()); });
            r.equal(rig.connect(SessionRig::config_for(endpoint, 0)).code, VPN_EC_NOERROR, "connect");
            r.check(rig.wait_for_event(VCE_CONNECTED), "connected");
            // Any stream from here on is the DNS side's: no client has used the tunnel yet.
            size_t streams = endpoint.streams();
            std::shared_ptr<TunListener> tun;
            VpnClientListenerSettings ls;
            ls.dns_upstreams = {upstream};
            rig.loop.run([&] {
                VpnTunListenerConfig config;
                config.fd = fd;
                tun = std::make_shared<TunListener>(config);
                VpnError e = rig.session->listen(tun, ls);
                r.equal(e.code, VPN_EC_NOERROR, std::string("listen: ") + (e.text != nullptr ? e.text : ""));
            });
            r.check(testsupport::wait_until([&] {
                        bool pending = true;
                        rig.loop.run([&] { pending = rig.session->client().dns_health_check_pending; });
                        return !pending;
                    }),
                    "health check answered");
            for (const Seen& s : rig.seen()) {
                r.check(s.what != VCE_DNS_UPSTREAM_UNAVAILABLE, "DNS upstream reported unavailable");
            }

            // General mode: a name off the list goes through the tunnel to unbound.
            r.equal(dig("only-unbound.test"), std::string("198.18.0.7"), upstream + ": tunnelled name");
            r.check(endpoint.streams() > streams, upstream + ": user DNS proxy's traffic through the endpoint");
            if (upstream != "198.18.0.1:53") {
                rig.loop.run([&] { rig.session->disconnect(); });
                continue;
            }
            // The listed name goes to the system resolver, and its address then bypasses.
            r.equal(dig("excluded.test"), std::string(kTarget), "excluded name");
            streams = endpoint.streams();
            auto got = dir / "got";
            testsupport::write_file(got, "", 0666);
            auto curl = testsupport::run(
                as_nobody({"curl", "-sS", "--max-time", "30", "--resolve", std::string("excluded.test:80:") + kTarget,
                           "-o", got.string(), "http://excluded.test/page"}));
            r.equal(curl.status, 0, "curl: " + curl.err);
            r.equal(testsupport::read_file(got), std::string("straight to the target\n"), "page");
            r.equal(endpoint.streams(), streams, "excluded name's connection bypassed the endpoint");

            // Selective mode: the opposite.
            rig.loop.run(
                [&] { rig.session->update_exclusions(VPN_MODE_SELECTIVE, exclusions.data(), exclusions.size()); });
            r.equal(dig("excluded.test"), std::string("198.18.0.9"), "selective: listed name tunnelled");
            r.equal(dig("only-unbound.test"), std::string("203.0.113.99"), "selective: other name to the system");

            rig.loop.run([&] { rig.session->disconnect(); });
        }
        ::close(fd);
    });
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hc::test
