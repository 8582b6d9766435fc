// DNS through the TUN device, in a network namespace of its own: dig as nobody gets
// unbound's answers through the DNS handler, the user DNS proxy, the engine's DNS SOCKS
// listener and the test endpoint, and the system resolver's answers for the names that
// bypass the tunnel; a connection to such a name then bypasses the endpoint too.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "vpn_dns_tun_rig.h"

namespace hc::test {
namespace {

TEST(VpnDnsTunRoot, DigThroughTheTunReachesUnboundBehindTheEndpointOrTheSystemResolver) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_DNS_TUN_PROGRAMS();
    DnsTunFiles files;
    std::string out = in_network_namespace([&](Report& r) {
        DnsTunWorld world(r, files);
        // One session per kind of user DNS upstream, each behind the endpoint.
        for (const std::string upstream : {"198.18.0.1:53", "tls://198.18.0.1", "https://198.18.0.1/dns-query"}) {
            // Any stream after the connect is the DNS side's: no client has used the tunnel yet.
            size_t streams = 0;
            std::unique_ptr<SessionRig> rig =
                world.start_session(r, upstream, VPN_MODE_GENERAL, "excluded.test", &streams);
            r.check(testsupport::wait_until([&] {
                        bool pending = true;
                        rig->loop.run([&] { pending = rig->session->client().dns_health_check_pending; });
                        return !pending;
                    }),
                    upstream + ": health check answered");
            for (const Seen& s : rig->seen()) {
                r.check(s.what != VCE_DNS_UPSTREAM_UNAVAILABLE, upstream + ": DNS upstream reported unavailable");
            }
            // General mode: a name off the list goes through the tunnel to unbound.
            r.equal(dig_through_tun("only-unbound.test"), std::string("198.18.0.7"), upstream + ": tunnelled name");
            r.check(world.endpoint->streams() > streams, upstream + ": user DNS proxy's traffic through the endpoint");
            if (upstream == "198.18.0.1:53") {
                // A TCP client that ends its sending after its queries still gets every
                // answer, also past the size of its receive window.
                r.equal(half_closed_tcp_queries("only-unbound.test", 1), std::string("1"), "half-closed TCP query");
                r.equal(half_closed_tcp_queries("only-unbound.test", 3000), std::string("3000"),
                        "3000 TCP queries on one connection");
                // The listed name goes to the system resolver, and its address then bypasses.
                r.equal(dig_through_tun("excluded.test"), std::string(kTarget), "excluded name");
                streams = world.endpoint->streams();
                auto got = files.dir / "got";
                testsupport::write_file(got, "", 0666);
                auto curl = testsupport::run(as_nobody({"curl", "-sS", "--max-time", "30", "--resolve",
                                                        std::string("excluded.test:80:") + kTarget, "-o", got.string(),
                                                        "http://excluded.test/page"}));
                r.equal(curl.status, 0, "curl: " + curl.err);
                r.equal(testsupport::read_file(got), std::string("straight to the target\n"), "page");
                r.equal(world.endpoint->streams(), streams, "excluded name's connection bypassed the endpoint");
                // Selective mode: the opposite.
                std::string exclusions = "excluded.test";
                rig->loop.run(
                    [&] { rig->session->update_exclusions(VPN_MODE_SELECTIVE, exclusions.data(), exclusions.size()); });
                r.equal(dig_through_tun("excluded.test"), std::string("198.18.0.9"),
                        "selective: listed name tunnelled");
                r.equal(dig_through_tun("only-unbound.test"), std::string("203.0.113.99"),
                        "selective: other name to the system");
            }
            rig->loop.run([&] { rig->session->disconnect(); });
        }
    });
    EXPECT_EQ(out, "");
}

TEST(VpnDnsTunRoot, UpstreamsGivenByHostNameAreResolvedThroughTheMachinesResolver) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_DNS_TUN_PROGRAMS();
    DnsTunFiles files;
    std::string out = in_network_namespace([&](Report& r) {
        DnsTunWorld world(r, files);
        // Only the machine's resolver (dnsmasq) knows dns.test; nothing behind the endpoint
        // does, and no upstream is given by address.
        for (const std::string upstream :
             {"dns.test:53", "tcp://dns.test", "tls://dns.test", "https://dns.test/dns-query"}) {
            std::unique_ptr<SessionRig> rig = world.start_session(r, upstream, VPN_MODE_GENERAL, "");
            r.equal(dig_through_tun("only-unbound.test"), std::string("198.18.0.7"), upstream + ": tunnelled name");
            rig->loop.run([&] { rig->session->disconnect(); });
        }
        // An upstream given by address resolves the others' host names too, through the
        // tunnel, when the machine has no resolver.
        SystemDnsServers none;
        dns_manager_set_system_servers(vpn_network_manager_dns_manager(), none);
        std::unique_ptr<SessionRig> rig =
            world.start_session(r, std::vector<std::string>{"198.18.0.1:53", "dns.test:53"}, VPN_MODE_GENERAL, "");
        r.equal(dig_through_tun("only-unbound.test"), std::string("198.18.0.7"), "both upstreams: tunnelled name");
        rig->loop.run([&] { rig->session->disconnect(); });
    });
    EXPECT_EQ(out, "");
}

TEST(VpnDnsTunRoot, AnUpstreamGivenByHostNameWithNothingToResolveItIsNamedAtStart) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_DNS_TUN_PROGRAMS();
    DnsTunFiles files;
    std::string out = in_network_namespace([&](Report& r) {
        DnsTunWorld world(r, files);
        SystemDnsServers none;
        dns_manager_set_system_servers(vpn_network_manager_dns_manager(), none);
        LogCapture logs;
        std::unique_ptr<SessionRig> rig = world.start_session(r, "tls://dns.test", VPN_MODE_GENERAL, "");
        const std::string message =
            "DNS upstream tls://dns.test is given by host name, and no bootstrap server can resolve it: the machine "
            "has no DNS servers and no DNS upstream is given by address";
        std::vector<std::pair<LogLevel, std::string>> lines = logs.lines();
        r.check(std::any_of(lines.begin(), lines.end(),
                            [&](const auto& line) {
                                return line.first == LOG_LEVEL_WARN && line.second.find(message) != std::string::npos;
                            }),
                "message at start");
        rig->loop.run([&] { rig->session->disconnect(); });
    });
    EXPECT_EQ(out, "");
}

TEST(VpnDnsTunRoot, AnswersThroughTheTunCarryUnboundsFlagsTtlsAndTruncation) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_DNS_TUN_PROGRAMS();
    DnsTunFiles files;
    std::string out = in_network_namespace([&](Report& r) {
        DnsTunWorld world(r, files);
        // Every name once (a cached answer is no longer authoritative, and its TTL runs
        // down): p<size>-<session>.only.test, <letter>-<session>.big.test.
        const std::vector<int> sizes = {1500, 4000, 4097, 9000, 30000, 60000};
        auto specs = [&](int session) {
            std::vector<std::string> list;
            // Queries padded past the device's MTU of 1500 reach the TUN device in fragments.
            for (int size : sizes) {
                list.push_back("p" + std::to_string(size) + "-" + std::to_string(session) + ".only.test,1232," +
                               std::to_string(size) + ",0");
            }
            // 40 addresses: truncated for a query without EDNS and one of 512 bytes, whole
            // for a query of 4096 bytes and over TCP.
            for (const char* big : {"a,0,0,0", "b,512,0,0", "c,4096,0,0", "d,0,0,1"}) {
                list.push_back(std::string(big).insert(1, "-" + std::to_string(session) + ".big.test"));
            }
            return list;
        };
        const char* const upstreams[] = {"198.18.0.1:53", "tcp://198.18.0.1:53", "tls://198.18.0.1"};
        for (int session = 0; session < 3; ++session) {
            std::string direct = dns_probe(specs(session), false);
            r.check(direct.find("NOERROR") != std::string::npos && direct.find(" TC ") != std::string::npos,
                    "unbound answers: " + direct);
            std::unique_ptr<SessionRig> rig = world.start_session(r, upstreams[session], VPN_MODE_GENERAL, "");
            r.equal(dns_probe(specs(session), true), direct,
                    std::string(upstreams[session]) + ": answers through the TUN device");
            rig->loop.run([&] { rig->session->disconnect(); });
        }
    });
    EXPECT_EQ(out, "");
}

// Resident memory of this process in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The burst client's report "<answered> <servfail> <missing>": every query had its answer or a
// SERVFAIL.
bool none_missing(const std::string& counts) {
    std::istringstream in(counts);
    long answered = -1, servfail = -1, missing = -1;
    return static_cast<bool>(in >> answered >> servfail >> missing) && missing == 0;
}

TEST(VpnDnsTunRoot, ABurstOfTenThousandQueriesIsAnsweredWholeAndLeavesNoMemoryBehind) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_DNS_TUN_PROGRAMS();
    DnsTunFiles files;
    std::string out = in_network_namespace([&](Report& r) {
        DnsTunWorld world(r, files);
        std::unique_ptr<SessionRig> rig = world.start_session(r, "198.18.0.1:53", VPN_MODE_GENERAL, "");
        r.equal(dig_through_tun("only-unbound.test"), std::string("198.18.0.7"), "tunnelled name");
        // Up to 2,000 queries unanswered at a time: far more than the DNS proxy's listener
        // holds by the system's default, fewer than the device queue.
        constexpr int kOutstanding = 2000;
        // A first burst fills what is meant to stay: the proxy's cache, pools, tables.
        std::string first = udp_query_burst("warm.only.test", 10000, kOutstanding, 60, "198.18.0.8");
        r.check(none_missing(first), "first burst answered: " + first);
        [[maybe_unused]] long before = resident_kib();
        // Every query gets its answer (none lost on the way through the TUN device, the
        // DNS handler and the DNS proxy), or at worst a SERVFAIL.
        for (int burst = 0; burst < 3; ++burst) {
            std::string counts =
                udp_query_burst("b" + std::to_string(burst) + ".only.test", 10000, kOutstanding, 60, "198.18.0.8");
            r.check(none_missing(counts), "burst " + std::to_string(burst) + " answered: " + counts);
        }
        [[maybe_unused]] long after = resident_kib();
        // 30,000 queries at the 70 bytes each that used to stay would be 2 MiB. Under the
        // address sanitizer freed memory waits in its quarantine: nothing to compare.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        r.check(after - before < 1024,
                "resident memory grew from " + std::to_string(before) + " to " + std::to_string(after) + " KiB");
#endif
        rig->loop.run([&] { rig->session->disconnect(); });
    });
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hc::test
