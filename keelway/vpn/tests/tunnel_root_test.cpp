// The Tunnel with real traffic inside network namespaces of its own. The targets live in
// a second namespace at 198.18.0.1, reached over a veth pair. The kernel clients run as
// nobody, whose traffic to 198.18.0.0/24 is routed into a TUN device read by the TUN
// listener; the Tunnel's own sockets and the test endpoint take the veth.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/logger.h"
#include "keelway/tcpip/tun_listener.h"
#include "namespace_report.h"
#include "tls_test_peers.h"
#include "tun_namespace_rig.h"
#include "tunnel_e2e_rig.h"

namespace hc::test {
namespace {

// The lambda runs during static initialisation, so the level is set before a test builds its rig;
// the bool only gives the initialiser a place to live.
const bool g_verbose = [] {
    // Only the presence of the variable counts: an empty value or "0" turns tracing on as well.
    if (std::getenv("KEELWAY_TEST_TRACE") != nullptr) {
        Logger::set_default_level(LOG_LEVEL_TRACE);
    }
    return true;
}();

// The two servers of the TCP test, both started in the target namespace: a file server on 8080 and
// a half-closing server on 8081. The constructor blocks until both are up; a failure is put in the
// report and the test goes on.
struct Peers {
    Peers(Report& r, const TargetNamespace& ns, const testsupport::TempDir& dir)
        : http(ns.in({"python3", "-m", "http.server", "--bind", kTarget, "--directory", dir.path().string(), "8080"})),
          half(ns.in({"python3", "-c", kHalfCloseServer, kTarget, "8081"})) {
        // The file server is judged by its port, the half-close server by the line it prints
        // itself. If the port never opens, the second wait is skipped.
        r.check(testsupport::wait_for_port(8080, std::chrono::seconds(10), kTarget) &&
                    testsupport::wait_until([&] { return half.out() == "ready\n"; }),
                "targets up");
    }
    testsupport::Child http;
    testsupport::Child half;
};

// One entry with port 0 serves for the target as a whole: the tests reach 8080, 8081, 8008 and
// 4443 through the endpoint with it.
vpn::test::TestEndpointOptions endpoint_reaching_target() {
    auto options = e2e_endpoint_options();
    options.allowed_targets.push_back(SocketAddress(kTarget, 0));
    return options;
}

// Builds the listener on the loop and hands back a reference beside the one the client keeps, so
// detach_tun has two to release. The descriptor stays the caller's, who closes it after detaching.
// A failed attach is reported, and the listener is returned all the same.
std::shared_ptr<TunListener> attach_tun(E2eRig& e, int fd, Report& r) {
    std::shared_ptr<TunListener> tun;
    e.rig.loop.run([&] {
        VpnTunListenerConfig config;
        config.fd = fd;
        tun = std::make_shared<TunListener>(config);
        r.equal(int(e.rig.attach_listener(tun)), int(ClientListener::InitResult_SUCCESS), "tun listener");
    });
    return tun;
}

// Takes the pointer by reference, because the caller's reference has to go too. The listener is
// shut down first, then the client's reference and the caller's are dropped, all in one task on
// the loop, so no other loop work meets a half-removed listener.
void detach_tun(E2eRig& e, std::shared_ptr<TunListener>& tun) {
    e.rig.loop.run([&] {
        tun->deinit();
        e.rig.client.client_listener.reset();
        tun.reset();
    });
}

// Runs the same download and half-closed upload once per route. No exclusions are set, so the mode
// alone picks the route: selective goes round the endpoint, general goes through it.
TEST(TunnelRoot, KernelTcpThroughTheTunListenerOverBypassAndEndpoint) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("nc");
    VARDA_REQUIRE_PROGRAM("setpriv");
    // The mode 0755 set below lets the user nobody enter the directory, where curl opens its
    // output file.
    testsupport::TempDir dir("kw-tunnel-root");
    ::chmod(dir.path().c_str(), 0755);
    write_random_blob(dir / "blob", 4 << 20, 5);
    std::string expected = testsupport::file_sha256(dir / "blob");
    // Checks inside the namespace go to the report instead of gtest; its text comes back as the
    // result, and an empty string means that they all held.
    std::string out = in_network_namespace([&](Report& r) {
        TargetNamespace ns(r);
        Peers peers(r, ns, dir);
        // One TUN descriptor serves both rounds. Each round detaches its listener before the next
        // one attaches, and the descriptor is closed only after the loop.
        int fd = open_tun(r);
        for (VpnMode mode : {VPN_MODE_SELECTIVE, VPN_MODE_GENERAL}) {
            std::string route = mode == VPN_MODE_SELECTIVE ? "bypass: " : "endpoint: ";
            E2eRig e(endpoint_reaching_target());
            // Set before the listener is attached, so no connection is routed by the mode the rig
            // started with.
            e.rig.loop.run([&] { e.rig.client.mode = mode; });
            auto tun = attach_tun(e, fd, r);
            size_t streams = e.endpoint.streams();
            auto got = dir / "got";
            // Removing the file keeps the first round's copy from passing as the second round's
            // download. It is made anew with mode 0666, since nobody may not create files in a
            // directory that only its owner can write.
            std::filesystem::remove(got);
            testsupport::write_file(got, "", 0666);
            // The time limit turns a stalled transfer into a non-zero status, so the test fails
            // instead of hanging.
            auto curl = testsupport::run(as_nobody({"curl", "-sS", "--max-time", "60", "-o", got.string(),
                                                    std::string("http://") + kTarget + ":8080/blob"}));
            r.equal(curl.status, 0, route + "curl: " + curl.err);
            r.equal(testsupport::file_sha256(got), expected, route + "download");
            // Enough data that some of it still waits in the listener when the client ends.
            constexpr size_t kUpload = 8 << 20;
            // With -N, nc shuts down its sending side once its input ends and goes on reading. The
            // 8,388,608 bytes must all arrive before the server sees the end, and the answer must
            // still find its way back.
            auto nc = testsupport::run(as_nobody({"nc", "-N", kTarget, "8081"}), {.input = std::string(kUpload, 'h')});
            r.equal(nc.status, 0, route + "nc: " + nc.err);
            // The whole answer is compared, but only its size is printed, to keep the report
            // readable.
            r.check(nc.out == half_close_answer(kUpload),
                    route + "half-closed client got " + std::to_string(nc.out.size()) + " bytes");
            // Comparing two booleans checks both directions: general mode must have opened new
            // streams on the endpoint, and selective mode must have opened none.
            r.check((e.endpoint.streams() > streams) == (mode == VPN_MODE_GENERAL), route + "endpoint streams");
            // Records go some time after the clients have exited, so the count is polled. This
            // comes before the detach, to show that ordinary closing empties the tables.
            r.check(testsupport::wait_until([&] { return e.records() == 0; }), route + "records left");
            detach_tun(e, tun);
        }
        ::close(fd);
    });
    EXPECT_EQ(out, "");
}

// Sends a plain datagram to 443, another to 8443, and then a real QUIC client to 443. Only the
// port decides how a datagram that is not QUIC is treated.
TEST(TunnelRoot, QuicInitialAndUnknownDatagramsThroughTheTunListener) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("gtlsclient");
    VARDA_REQUIRE_PROGRAM("setpriv");
    // Sends again after each second of silence, as a client retransmits; prints the answer,
    // "timeout" or the error of the ICMP answer.
    constexpr const char* kUdp = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.setsockopt(socket.IPPROTO_IP, 11, 1)  # IP_RECVERR: soft ICMP errors too
s.connect((sys.argv[1], int(sys.argv[2])))
result = 'timeout'
for _ in range(5):
    try:
        s.send(b'plain datagram')
        result = s.recv(100).decode()
        break
    except socket.timeout:
        continue
    except OSError as e:
        result = 'error %d' % e.errno
        break
print(result, end='')
)PY";
    // Answers with a fixed word instead of the payload, so the client cannot take its own data for
    // an answer.
    constexpr const char* kEcho = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    d, peer = s.recvfrom(65536)
    s.sendto(b'echo', peer)
)PY";
    std::string out = in_network_namespace([&](Report& r) {
        TargetNamespace ns(r);
        testsupport::Child echo(ns.in({"python3", "-c", kEcho, kTarget, "8443"}));
        int fd = open_tun(r);
        E2eRig e(endpoint_reaching_target());
        e.rig.loop.run([&] { e.rig.client.mode = VPN_MODE_SELECTIVE; });
        auto tun = attach_tun(e, fd, r);
        // This test starts no server on 443. A closed port at the target would show as
        // ECONNREFUSED, so ENETUNREACH tells the Tunnel's own refusal apart from the target's.
        r.equal(testsupport::run(as_nobody({"/usr/bin/python3", "-c", kUdp, kTarget, "443"})).out,
                "error " + std::to_string(ENETUNREACH), "a plain datagram to 443 is answered network unreachable");
        // Nothing waited for the echo server to bind, so the whole client is run again until the
        // answer comes.
        r.check(testsupport::wait_until([&] {
                    return testsupport::run(as_nobody({"/usr/bin/python3", "-c", kUdp, kTarget, "8443"})).out == "echo";
                }),
                "a plain datagram to 8443 passes");
        // No handshake can finish here, and none is needed: the name is read from the client's
        // first packets. The command line holds only an address, so "localhost" is the client's
        // own choice of name.
        testsupport::Child quic(as_nobody({"gtlsclient", "-q", kTarget, "443"}));
        r.check(testsupport::wait_until([&] {
                    bool seen = false;
                    // The event list belongs to the loop thread, so it is read there. All entries
                    // are searched, because the plain datagrams before may have left some of their
                    // own.
                    e.rig.loop.run([&] {
                        for (const auto& info : e.rig.events.infos) {
                            seen = seen || info.domain == "localhost";
                        }
                    });
                    return seen;
                }),
                "the QUIC Initial's server name reported");
        // The client is stopped and reaped first, so it no longer sends when the listener goes.
        quic.signal(SIGTERM);
        quic.wait();
        detach_tun(e, tun);
        ::close(fd);
    });
    EXPECT_EQ(out, "");
}

// curl through the SOCKS listener to the target's address with early acknowledgement.
TEST(TunnelRoot, ClientHelloMigratesCurlsConnectionOffTheFakeUpstream) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("openssl");
    testsupport::TempDir dir("kw-tunnel-tls");
    write_pem(make_cert("cert.test"), dir.path());
    std::string out = in_network_namespace([&](Report& r) {
        TargetNamespace ns(r);
        // With -www the server answers an HTTP request with a status page, which gives curl a body
        // to receive. The extra arguments go last.
        auto server = [&](const std::string& port, std::vector<std::string> extra) {
            std::vector<std::string> argv{"openssl", "s_server",
                                          "-accept", std::string(kTarget) + ":" + port,
                                          "-cert",   (dir / "cert.pem").string(),
                                          "-key",    (dir / "key.pem").string(),
                                          "-quiet",  "-www"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            return std::make_unique<testsupport::Child>(ns.in(argv), testsupport::RunOptions{.input = ""});
        };
        auto tls13 = server("443", {});
        auto other = server("4443", {});
        // Under TLS 1.2 the certificate crosses the wire unencrypted, so a name can be read from
        // it; under TLS 1.3 it is encrypted. The last part of the test depends on this.
        auto tls12 = server("8444", {"-tls1_2"});
        r.check(testsupport::wait_for_port(443, std::chrono::seconds(10), kTarget) &&
                    testsupport::wait_for_port(8444, std::chrono::seconds(10), kTarget) &&
                    testsupport::wait_for_port(4443, std::chrono::seconds(10), kTarget),
                "TLS servers up");
        E2eRig e(endpoint_reaching_target());
        e.rig.loop.run([&] {
            // The first name is met in a ClientHello, the second only in the servers' certificate.
            e.rig.client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "excluded.test\ncert.test");
            e.rig.client.exclusions_tcp_early_ack_enabled = true;
        });
        auto curl = [&](const std::string& name, const std::string& port, std::vector<std::string> extra = {}) {
            std::vector<std::string> argv{"curl",
                                          "-sSk",
                                          "--max-time",
                                          "30",
                                          "-x",
                                          e.socks_url(false),
                                          "--resolve",
                                          name + ":" + port + ":" + kTarget,
                                          "https://" + name + ":" + port + "/"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            return testsupport::run(argv);
        };
        // The filter remembers the name seen for an address and port: one port per case.
        struct Case {
            const char* name;
            const char* port;
            bool through_endpoint;
        } cases[] = {{"excluded.test", "443", false}, {"other.test", "4443", true}};
        for (const Case& c : cases) {
            size_t streams = e.endpoint.streams();
            auto got = curl(c.name, c.port);
            r.equal(got.status, 0, std::string(c.name) + ": " + got.err);
            r.check(got.out.find("s_server") != std::string::npos || got.out.find("HTTP") != std::string::npos ||
                        !got.out.empty(),
                    std::string(c.name) + ": answer");
            r.check((e.endpoint.streams() > streams) == c.through_endpoint,
                    std::string(c.name) + ": migrated to the " + (c.through_endpoint ? "endpoint" : "bypass"));
        }
        // Without early acknowledgement and without a server name the certificate tells the
        // name: the client is closed, and its next connection goes round the endpoint.
        e.rig.loop.run([&] { e.rig.client.exclusions_tcp_early_ack_enabled = false; });
        // The URL holds a bare address, for which a TLS client sends no server name, so the
        // certificate is the only source of one.
        std::string url = std::string("https://") + kTarget + ":8444/";
        auto first =
            testsupport::run({"curl", "-sSk", "--max-time", "30", "--tls-max", "1.2", "-x", e.socks_url(false), url});
        r.check(first.status != 0, "the first connection is closed to be routed again");
        // Counted after the first connection, so a stream which that one opened does not matter.
        size_t streams = e.endpoint.streams();
        auto second =
            testsupport::run({"curl", "-sSk", "--max-time", "30", "--tls-max", "1.2", "-x", e.socks_url(false), url});
        r.equal(second.status, 0, "the second connection: " + second.err);
        r.equal(e.endpoint.streams(), streams, "the second connection bypasses the endpoint");
        r.check(testsupport::wait_until([&] { return e.records() == 0; }), "records left");
    });
    EXPECT_EQ(out, "");
}

// curl through the SOCKS listener to an address on a scannable port: the Host header
// carries "name:port", and the name alone decides the route in either mode. With early
// acknowledgement the first connection already goes where its name sends it; without,
// it opens on the mode's default route, and the name remembered for the address routes
// the next one.
TEST(TunnelRoot, HostHeaderWithAPortRoutesByItsName) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("curl");
    testsupport::TempDir dir("kw-tunnel-host");
    ::chmod(dir.path().c_str(), 0755);
    testsupport::write_file(dir / "index.html", "the page\n", 0644);
    // The expected route is the one the name calls for, so it always holds for the second fetch;
    // the first may differ.
    struct Case {
        VpnMode mode;
        bool early_ack;
        const char* name;
        const char* port;
        bool through_endpoint;
    };
    // The same list gives opposite routes in the two modes: listed.test goes round the endpoint in
    // general mode and through it in selective mode. The www row expects an entry to cover the www
    // form of its name.
    const Case cases[] = {
        {VPN_MODE_GENERAL, true, "listed.test", "8080", false},
        {VPN_MODE_GENERAL, true, "www.listed.test", "8008", false},
        {VPN_MODE_GENERAL, true, "other.test", "8008", true},
        {VPN_MODE_GENERAL, false, "listed.test", "8008", false},
        {VPN_MODE_SELECTIVE, true, "listed.test", "8008", true},
        {VPN_MODE_SELECTIVE, false, "listed.test", "8080", true},
        {VPN_MODE_SELECTIVE, false, "other.test", "8080", false},
    };
    std::string out = in_network_namespace([&](Report& r) {
        TargetNamespace ns(r);
        testsupport::Child http8080(
            ns.in({"python3", "-m", "http.server", "--bind", kTarget, "--directory", dir.path().string(), "8080"}));
        testsupport::Child http8008(
            ns.in({"python3", "-m", "http.server", "--bind", kTarget, "--directory", dir.path().string(), "8008"}));
        r.check(testsupport::wait_for_port(8080, std::chrono::seconds(10), kTarget) &&
                    testsupport::wait_for_port(8008, std::chrono::seconds(10), kTarget),
                "pages up");
        for (const Case& c : cases) {
            std::string row = std::string(c.mode == VPN_MODE_GENERAL ? "general" : "selective") +
                              (c.early_ack ? " early ack " : " ") + c.name + ":" + c.port + ": ";
            // Rows share the address and ports, so each gets a rig of its own; a name remembered
            // from an earlier row would route the next one.
            E2eRig e(endpoint_reaching_target());
            e.rig.loop.run([&] {
                e.rig.client.mode = c.mode;
                e.rig.client.domain_filter.update_exclusions(c.mode, "listed.test");
                e.rig.client.exclusions_tcp_early_ack_enabled = c.early_ack;
            });
            // Whether one fetch opened a stream on the endpoint.
            auto fetch = [&](const char* which) {
                size_t streams = e.endpoint.streams();
                auto got = testsupport::run({"curl", "-sS", "--max-time", "30", "-x", e.socks_url(false), "--resolve",
                                             std::string(c.name) + ":" + c.port + ":" + kTarget,
                                             std::string("http://") + c.name + ":" + c.port + "/index.html"});
                r.equal(got.status, 0, row + which + " fetch: " + got.err);
                r.equal(got.out, std::string("the page\n"), row + which + " page");
                return e.endpoint.streams() > streams;
            };
            bool first = fetch("first");
            // The first connection opens before its Host header is seen: on the endpoint in
            // general mode unless it waits for its first data.
            bool opened_on_endpoint = c.mode == VPN_MODE_GENERAL && !c.early_ack;
            r.equal(first, c.through_endpoint || opened_on_endpoint, row + "first fetch through the endpoint");
            r.equal(fetch("second"), c.through_endpoint, row + "second fetch through the endpoint");
            bool named = false;
            e.rig.loop.run([&] {
                for (const auto& info : e.rig.events.infos) {
                    // A name reported with its port, such as "listed.test:8080", would not compare
                    // equal.
                    named = named || info.domain == c.name;
                }
            });
            r.check(named, row + "reported with the name alone");
            r.check(testsupport::wait_until([&] { return e.records() == 0; }), row + "records left");
        }
    });
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hc::test
