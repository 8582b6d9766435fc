// The whole engine end to end, in network namespaces of the test's own: the vpn_
// functions with the SOCKS and TUN listeners, the test endpoint over HTTP/2 and HTTP/3,
// curl, dig, ping and dnsmasq as peers, recovery after the endpoint restarts, the fatal
// answers (407, a wrong certificate), exclusions, the kill switch and half-closes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "namespace_report.h"
#include "net_test_support.h"
#include "test_support.h"
#include "tun_namespace_rig.h"
#include "vpn_engine_e2e.h"

namespace hc::test {
namespace {

// That is 3,145,745 bytes. The odd 17 keep the size off any power-of-two block boundary, so the
// last piece of a transfer is a short one.
constexpr size_t kPageSize = 3 * 1024 * 1024 + 17;

// KEELWAY_TEST_DEBUG=1 turns the engine's debug lines on when a run needs looking into.
[[maybe_unused]] const bool kDebugLogs = [] {
    // Runs during static initialisation, before any test. The variable's presence is what counts,
    // so setting it to 0 also turns the debug lines on.
    if (std::getenv("KEELWAY_TEST_DEBUG") != nullptr) {
        Logger::set_default_level(LOG_LEVEL_DEBUG);
    }
    return true;
}();

struct Proto {
    const char* name;
    bool http3;
};
// Used by the tests that must hold over both transports; each round gets its own namespace and
// endpoint.
const Proto kProtos[] = {{"h2", false}, {"h3", true}};

// The targets live in a namespace of their own behind a veth (TargetNamespace): the
// endpoint reaches them there, and so does the bypass upstream, whose sockets are bound
// to the outbound interface; the default route over that veth gives it an IPv4 route.
constexpr const char* kLocalTarget = kTarget;
// A second address on the target side, added in Targets by its literal value, so the two must be
// changed together.
constexpr const char* kExcludedTarget = "198.18.0.3";

struct Targets {
    // The namespace member is built before this body runs, which the route needs: its gateway
    // kTarget is reachable once the veth exists.
    explicit Targets(Report& r) : ns(r) {
        r.equal(sh({"ip", "route", "add", "default", "via", kTarget}), "", "default route");
        r.equal(sh(ns.in({"ip", "addr", "add", "198.18.0.3/24", "dev", "vtarget"})), "", "excluded target address");
    }
    TargetNamespace ns;
};

// kTarget is allowed here and kExcludedTarget is not added, since the exclusion test expects that
// address to be reached without the endpoint.
vpn::test::TestEndpointOptions endpoint_options(bool http3) {
    auto o = e2e_endpoint_options();
    o.http3 = http3;
    o.allowed_targets.push_back(SocketAddress(kTarget, 0));
    o.allowed_targets.push_back(SocketAddress(kLocalTarget, 0));
    return o;
}

// A page of random bytes served by python's HTTP server on host:port.
struct PageServer {
    // The prefix is the command that runs the server inside another namespace. The server is
    // started in the body, once the directory and the page it serves are in place.
    PageServer(Report& r, const std::string& host, uint16_t port, std::vector<std::string> prefix = {})
        : dir("kw-engine-e2e") {
        ::chmod(dir.path().c_str(), 0755);
        testsupport::write_file(dir / "page", random_blob(kPageSize, 7), 0644);
        sha = testsupport::file_sha256(dir / "page");
        std::vector<std::string> argv = prefix;
        for (auto a : {std::string("python3"), std::string("-m"), std::string("http.server"), std::string("--bind"),
                       host, std::string("--directory"), dir.path().string(), std::to_string(port)}) {
            argv.push_back(a);
        }
        server = std::make_unique<testsupport::Child>(argv);
        // Waits until the port accepts connections, so a download that follows cannot fail merely
        // because python is still starting.
        r.check(testsupport::wait_for_port(port, std::chrono::seconds(10), host), "page server up");
    }
    // curl's download with the given extra arguments; the SHA-256 of what arrived.
    std::string fetch(Report& r, const std::string& url, std::vector<std::string> extra, bool as_nobody_user = false) {
        // A new file per download, so a failed transfer cannot be mistaken for a good one by
        // hashing what an earlier fetch left behind.
        auto got = dir / ("got" + std::to_string(fetches++));
        // Created beforehand and writable by everyone, because curl may run as an unprivileged
        // user who can enter the 0755 directory but cannot create files in it.
        testsupport::write_file(got, "", 0666);
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-o", got.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        auto res = testsupport::run(as_nobody_user ? as_nobody(argv) : argv);
        // Without its fail option curl exits with 0 even on an HTTP error page. The status
        // therefore covers the transfer alone, and the caller must compare the returned hash with
        // sha to know that the page arrived.
        r.equal(res.status, 0, "curl " + url + ": " + res.err);
        return testsupport::file_sha256(got);
    }
    // Declared before the server, so on destruction the server process goes first and the
    // directory it serves from is removed afterwards.
    testsupport::TempDir dir;
    std::string sha;
    std::unique_ptr<testsupport::Child> server;
    int fetches = 0;
};

// The targets' namespace, a page on a free port of host there and the endpoint that
// reaches it, started.
struct PageRig {
    PageRig(Report& r, const char* host, bool http3)
        : targets(r),
          port(testsupport::free_port()),
          page(r, host, port, targets.ns.in({})),
          endpoint(endpoint_options(http3)),
          url(std::string("http://") + host + ":" + std::to_string(port) + "/page") {
        r.check(endpoint.start(), "endpoint");
    }
    // The declaration order matters: the page server needs the namespace, its route and the port,
    // and members are initialised in this order. They are torn down in reverse, so the server is
    // gone before its namespace.
    Targets targets;
    uint16_t port;
    PageServer page;
    vpn::test::TestEndpoint endpoint;
    std::string url;
};

// Connects and listens on SOCKS; true once the engine reports the nth connected state.
void connect_socks(Report& r, EngineApp& app, const std::string& name = "", size_t nth = 1) {
    // Success here means that the connect was accepted. Whether the session comes up is known from
    // the state awaited at the end, so the listener is opened while the connect may still be in
    // progress.
    r.equal(app.connect().code, VPN_EC_NOERROR, name + "connect");
    r.equal(app.listen_socks().code, VPN_EC_NOERROR, name + "listen");
    // The number counts connected states over the app's whole life, so a caller that reuses an app
    // must pass 2 for its second connection, and so on.
    r.check(app.wait_state(VPN_SS_CONNECTED, nth), name + "connected: " + app.describe());
}

TEST(VpnEngineRoot, SocksThroughEndpoint) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    for (const Proto& proto : kProtos) {
        SCOPED_TRACE(proto.name);
        // Checks inside the namespace go through the report, and their failures come back as text.
        // An empty string means that all of them held, which the gtest expectation after the
        // lambda verifies.
        std::string out = in_network_namespace([&](Report& r) {
            PageRig rig(r, kLocalTarget, proto.http3);
            auto& endpoint = rig.endpoint;
            EngineApp app(endpoint, {.http3 = proto.http3});
            connect_socks(r, app);
            r.check(app.socks.port() != 0, "socks address");
            // The baseline is taken after connecting, so streams that the connection opened for
            // itself are not credited to the download. HTTP/3 requests are counted in their own
            // record, HTTP/2 ones as streams.
            size_t streams = proto.http3 ? endpoint.http3_record().requests.size() : endpoint.streams();
            // With --socks5-hostname curl passes the host to the proxy as given instead of
            // resolving it, so the engine sees the destination just as the URL names it.
            std::string sha = rig.page.fetch(r, rig.url, {"--socks5-hostname", app.socks.str()});
            r.equal(sha, rig.page.sha, "page through the endpoint");
            size_t after = proto.http3 ? endpoint.http3_record().requests.size() : endpoint.streams();
            r.check(after > streams, "through the endpoint");
            r.check(app.tunnelled_connections() >= 1, "reported as tunnelled");

            // A client that half-closes gets the whole answer.
            uint16_t hc_port = testsupport::free_port();
            testsupport::Child half(
                rig.targets.ns.in({"python3", "-c", kHalfCloseServer, kLocalTarget, std::to_string(hc_port)}));
            r.check(testsupport::wait_for_port(hc_port, std::chrono::seconds(10), kLocalTarget), "half-close server");
            auto res = testsupport::run(
                {"python3", "-c", kHalfCloseSender, app.socks.str(), kLocalTarget, std::to_string(hc_port), "100000"});
            // The answer is 2000 copies of a 16-byte line, so the expected output is "32000
            // received 100000": the length of the answer, then its line. A tunnel that closed both
            // directions on the client's half-close would cut the count short.
            r.equal(res.out, std::to_string(2000 * std::string("received 100000\n").size()) + " received 100000\n",
                    "half-close answer: " + res.err);

            // Large uploads that end with a half-close, to a fast and to a slow reader: the
            // engine reads the client in large steps and stops and resumes as the endpoint's
            // stream window fills; the last bytes and the end must still get through.
            struct Upload {
                // The reader's name labels failures, and the pause is passed to the reading script
                // as a string argument.
                const char* reader;
                size_t size;
                const char* pause;
            };
            // The sizes are 50,331,648 and 6,291,456 bytes. Both are large enough to need many
            // reads, and the slow reader gets the smaller one.
            for (const Upload& u : {Upload{"fast", 48u << 20, "0"}, Upload{"slow", 6u << 20, "0.0005"}}) {
                uint16_t port = testsupport::free_port();
                testsupport::Child reader(rig.targets.ns.in(
                    {"python3", "-c", kHalfCloseServer, kLocalTarget, std::to_string(port), u.pause}));
                r.check(testsupport::wait_for_port(port, std::chrono::seconds(10), kLocalTarget),
                        std::string(u.reader) + " reader");
                std::string size = std::to_string(u.size);
                auto up = testsupport::run(
                    {"python3", "-c", kHalfCloseSender, app.socks.str(), kLocalTarget, std::to_string(port), size});
                // The line contains the size, so its length varies: 18 bytes for the fast upload
                // give an answer of 36000 bytes, and 17 for the slow one give 34000. A wrong size
                // in the line means that upload bytes were lost.
                std::string line = "received " + size + "\n";
                r.equal(up.out, std::to_string(2000 * line.size()) + " " + line,
                        std::string(u.reader) + " reader's answer: " + up.err);
            }
        });
        EXPECT_EQ(out, "");
    }
}

// After vpn_stop the same handle connects again with a fresh client session.
TEST(VpnEngineRoot, StopAndConnectAgain) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    std::string out = in_network_namespace([&](Report& r) {
        PageRig rig(r, kLocalTarget, false);
        EngineApp app(rig.endpoint, {});
        // The same app serves all three rounds and its state history is kept, so round 2 has to
        // wait for the second connected state; waiting for one would succeed on round 1's.
        for (size_t round = 1; round <= 3; ++round) {
            std::string name = "round " + std::to_string(round) + ": ";
            connect_socks(r, app, name, round);
            r.equal(rig.page.fetch(r, rig.url, {"--socks5-hostname", app.socks.str()}), rig.page.sha, name + "page");
            vpn_stop(app.vpn);
            // Port 0 shows that the stop took the listener away, which is why connect_socks opens
            // a new one in each round.
            r.equal(vpn_get_socks_listener_address(app.vpn).port(), 0, name + "no listener after stop");
        }
    });
    EXPECT_EQ(out, "");
}

TEST(VpnEngineRoot, TunThroughEndpoint) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("setpriv");
    VARDA_REQUIRE_PROGRAM("dig");
    VARDA_REQUIRE_PROGRAM("dnsmasq");
    VARDA_REQUIRE_PROGRAM("ping");
    for (const Proto& proto : kProtos) {
        SCOPED_TRACE(proto.name);
        std::string out = in_network_namespace([&](Report& r) {
            TargetNamespace ns(r);
            // A fixed port is fine here because the server runs in a network namespace of its own,
            // whose ports are separate from the host's.
            PageServer page(r, kTarget, 8080, ns.in({}));
            testsupport::Child dnsmasq(ns.in({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--port=53",
                                              "--listen-address=" + std::string(kTarget), "--bind-interfaces",
                                              "--pid-file=", "--user=root", "--address=/answer.test/192.0.2.77"}));
            int fd = open_tun(r);
            // Lets processes of any group open ICMP echo sockets, so ping works for the
            // unprivileged user without raw socket rights.
            r.equal(sh({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}), "", "ping group");
            vpn::test::TestEndpoint endpoint(endpoint_options(proto.http3));
            r.check(endpoint.start(), "endpoint");
            {
                // The extra block destroys the app before the descriptor is closed below it. The
                // test opened the descriptor and closes it, so it must stay open for as long as
                // the engine may use it.
                EngineApp app(endpoint, {.http3 = proto.http3});
                r.equal(app.connect().code, VPN_EC_NOERROR, "connect");
                r.equal(app.listen_tun(fd).code, VPN_EC_NOERROR, "listen");
                r.check(app.wait_state(VPN_SS_CONNECTED), "connected: " + app.describe());
                std::string sha =
                    page.fetch(r, std::string("http://") + kTarget + ":8080/page", {}, /*as_nobody_user=*/true);
                r.equal(sha, page.sha, "page through the tun");
                r.check(app.tunnelled_connections() >= 1, "reported as tunnelled");

                // Up to three tries of five seconds each, since a UDP query may be lost or may
                // arrive before dnsmasq is listening.
                auto dig = testsupport::run(as_nobody(
                    {"dig", "+short", "+time=5", "+tries=3", std::string("@") + kTarget, "answer.test", "A"}));
                // With +short dig prints just the record data, so the whole output can be compared
                // with the address and a newline.
                r.equal(dig.out, std::string("192.0.2.77\n"), "dig through the tun: " + dig.err);

                auto ping = testsupport::run(as_nobody({"ping", "-c", "2", "-W", "5", kTarget}));
                // Status 0 means that at least one of the two echo requests was answered, so a
                // single lost packet does not fail the test.
                r.equal(ping.status, 0, "ping through the tun: " + ping.out + ping.err);

                uint16_t hc_port = 8090;
                testsupport::Child half(ns.in({"python3", "-c", kHalfCloseServer, kTarget, std::to_string(hc_port)}));
                r.check(testsupport::wait_for_port(hc_port, std::chrono::seconds(10), kTarget), "half-close server");
                auto res = testsupport::run(as_nobody(
                    {"/usr/bin/python3", "-c", kHalfCloseSender, "", kTarget, std::to_string(hc_port), "100000"}));
                r.equal(res.out, std::to_string(2000 * std::string("received 100000\n").size()) + " received 100000\n",
                        "half-close answer: " + res.err);
            }
            ::close(fd);
        });
        EXPECT_EQ(out, "");
    }
}

TEST(VpnEngineRoot, RecoveryAfterEndpointRestart) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    std::string out = in_network_namespace([&](Report& r) {
        PageRig rig(r, kLocalTarget, false);
        auto& endpoint = rig.endpoint;
        auto& page = rig.page;
        const std::string& url = rig.url;
        // Remembered because the app was configured with this port: the restarted endpoint must
        // listen on the same one, or recovery would have nothing to reach.
        uint16_t endpoint_port = endpoint.port();
        EngineApp app(endpoint, {});
        connect_socks(r, app);
        r.equal(page.fetch(r, url, {"--socks5-hostname", app.socks.str()}), page.sha, "before");
        endpoint.stop();
        r.check(app.wait_state(VPN_SS_WAITING_RECOVERY), "waiting for recovery: " + app.describe());
        r.check(endpoint.start(endpoint_port), "endpoint again");
        // Waits for the second connected state, as the one from before the restart remains in the
        // history.
        r.check(app.wait_state(VPN_SS_CONNECTED, 2), "connected again: " + app.describe());
        // The SOCKS listener was opened once, before the restart. Fetching through the same
        // address shows that it kept working across the recovery.
        r.equal(page.fetch(r, url, {"--socks5-hostname", app.socks.str()}), page.sha, "after");
        // Goes through the whole history instead of the latest state, so a disconnect that was
        // followed by a quick reconnect would be caught too.
        for (auto& s : app.states()) {
            r.check(s.state != VPN_SS_DISCONNECTED, "never disconnected: " + app.describe());
        }
    });
    EXPECT_EQ(out, "");
}

TEST(VpnEngineRoot, FatalAnswersEndTheSession) {
    VARDA_REQUIRE_ROOT();
    // Each case spoils one thing, the password or the certificate, and names the error code that
    // the final state must carry.
    struct Case {
        const char* name;
        bool http3;
        bool wrong_password;
        vpn::test::EndpointCert cert;
        int32_t code;
    };
    const Case cases[] = {
        {"407 over h2", false, true, vpn::test::EndpointCert::VALID, VPN_EC_AUTH_REQUIRED},
        {"407 over h3", true, true, vpn::test::EndpointCert::VALID, VPN_EC_AUTH_REQUIRED},
        {"wrong certificate over h2", false, false, vpn::test::EndpointCert::WRONG_HOST,
         VPN_EC_CERTIFICATE_VERIFICATION_FAILED},
        {"wrong certificate over h3", true, false, vpn::test::EndpointCert::WRONG_HOST,
         VPN_EC_CERTIFICATE_VERIFICATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = in_network_namespace([&](Report& r) {
            // The endpoint and the engine share this namespace and no target is contacted, so
            // loopback is the one interface needed.
            r.equal(sh({"ip", "link", "set", "lo", "up"}), "", "lo up");
            auto options = endpoint_options(c.http3);
            options.cert = c.cert;
            vpn::test::TestEndpoint endpoint(options);
            r.check(endpoint.start(), "endpoint");
            // Recovery on: a fatal answer must still end the session.
            EngineApp app(endpoint, {.http3 = c.http3,
                                     .password = c.wrong_password ? std::string("not-the-password") : std::string(),
                                     .retry_mode = 1});
            // Even in these cases the call itself succeeds. The refusal comes from the endpoint
            // later and is reported through the state events.
            r.equal(app.connect().code, VPN_EC_NOERROR, "connect");
            r.check(app.wait_state(VPN_SS_DISCONNECTED), "disconnected: " + app.describe());
            auto states = app.states();
            // The emptiness check comes first because back() on an empty vector is undefined.
            r.check(!states.empty() && states.back().code == c.code, "code: " + app.describe());
            // Looks at the whole history: ending up disconnected is not enough, since a session
            // that tried to recover first would reach the same final state.
            r.equal(app.count(VPN_SS_WAITING_RECOVERY), size_t(0), "no recovery: " + app.describe());
        });
        EXPECT_EQ(out, "");
    }
}

TEST(VpnEngineRoot, ExcludedAddressGoesDirect) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    std::string out = in_network_namespace([&](Report& r) {
        PageRig rig(r, kExcludedTarget, false);
        // The page's host is the excluded address itself, so the download must take the direct
        // path over the default route that Targets sets up.
        EngineApp app(rig.endpoint, {.exclusions = kExcludedTarget});
        connect_socks(r, app);
        size_t streams = rig.endpoint.streams();
        std::string sha = rig.page.fetch(r, rig.url, {"--socks5-hostname", app.socks.str()});
        r.equal(sha, rig.page.sha, "page directly");
        // Equality with the count taken before the download shows that nothing was opened on the
        // endpoint for it. The matching hash alone would not tell which path the page took.
        r.equal(rig.endpoint.streams(), streams, "no stream on the endpoint");
        r.check(app.bypassed_connections() >= 1, "reported as bypassed");
    });
    EXPECT_EQ(out, "");
}

TEST(VpnEngineRoot, KillSwitchRejectsDuringRecovery) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    std::string out = in_network_namespace([&](Report& r) {
        PageRig rig(r, kLocalTarget, false);
        auto& endpoint = rig.endpoint;
        uint16_t endpoint_port = endpoint.port();
        EngineApp app(endpoint, {.killswitch = true});
        connect_socks(r, app);
        endpoint.stop();
        // The request must start after this state is reached; sent earlier, it could still go out
        // over the old session and the test would prove nothing.
        r.check(app.wait_state(VPN_SS_WAITING_RECOVERY), "waiting for recovery: " + app.describe());
        // Held back for the postponement window, then refused: never served.
        auto res = testsupport::run(
            {"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "--socks5-hostname", app.socks.str(), rig.url});
        // The exact status is left open, because how curl words the failure depends on when the
        // connection is refused. Status 0 would mean that the proxy served the request.
        r.check(res.status != 0, "refused during recovery");
        r.check(endpoint.start(endpoint_port), "endpoint again");
        r.check(app.wait_state(VPN_SS_CONNECTED, 2), "connected again: " + app.describe());
        // Uses the listener opened before the outage, so it also shows that the refusal ends with
        // the recovery and needs no new listen call.
        r.equal(rig.page.fetch(r, rig.url, {"--socks5-hostname", app.socks.str()}), rig.page.sha, "served once back");
    });
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hc::test
