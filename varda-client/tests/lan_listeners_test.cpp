// LAN listeners: the Wi-Fi setting, the listeners opened and closed again on
// errors, and inside a network namespace of the test a peer of the Wi-Fi
// network served while a peer of another network is dropped.
#include "lan_listeners.h"

#include <gtest/gtest.h>

#include "net_harness.h"
#include "policy.h"
#include "settings.h"

namespace vc {
namespace {

using namespace nettest;
namespace fs = std::filesystem;

bool portFree(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    return ok;
}

TEST(LanListeners, WifiSetting) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"192.168.1.23/24", true},
        {"10.1.2.3/8", true},
        {"172.16.9.9/12", true},
        {"198.51.100.4/24", false},
        {"10.0.0.5/7", false},
        {"192.168.1.23", false},
        {"fd00::1/64", false},
        {"::ffff:192.168.1.2/120", false},
        {"", false},
        {"172.32.0.1/16", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parseWifi(c.text).has_value(), c.ok) << c.text;
    auto p = parseWifi("192.168.1.23/24");
    ASSERT_TRUE(p);
    common::IpPrefix net = p->masked();
    EXPECT_TRUE(peerInside(net, asio::ip::make_address("192.168.1.40")));
    EXPECT_TRUE(peerInside(net, asio::ip::make_address("::ffff:192.168.1.40")));
    EXPECT_FALSE(peerInside(net, asio::ip::make_address("192.168.2.7")));
    EXPECT_FALSE(peerInside(net, asio::ip::make_address("fe80::1")));
}

TEST(LanListeners, OpenedAndClosed) {
    Loop loop;
    router r;
    uint16_t http = testsupport::free_port();
    std::function<void()> closer;

    // An invalid Wi-Fi setting fails and closes the loopback HTTP listener.
    for (const char* bad : {"198.51.100.4/24", "10.0.0.5/7", "192.168.1.23", "fd00::1/64"}) {
        EXPECT_EQ(extraListeners(r, loop.ctx, bad, 0, http, closer), "invalid Wi-Fi address") << bad;
        EXPECT_TRUE(portFree(http)) << bad;
    }
    // An address this host does not have: the listen error, everything closed.
    std::string err = extraListeners(r, loop.ctx, "192.168.213.77/24", testsupport::free_port(), http, closer);
    EXPECT_NE(err.find("listen tcp 192.168.213.77:"), std::string::npos) << err;
    EXPECT_TRUE(portFree(http));

    // VPN-only mode or a policy skip the LAN part without a message.
    r.vpnOnly = true;
    ASSERT_EQ(extraListeners(r, loop.ctx, "192.168.213.77/24", testsupport::free_port(), http, closer), "");
    EXPECT_FALSE(portFree(http)) << "the loopback HTTP listener is open";
    closer();
    EXPECT_TRUE(portFree(http));
    r.vpnOnly = false;
    r.policy = std::make_shared<androidPolicy>();
    ASSERT_EQ(extraListeners(r, loop.ctx, "bogus", 0, 0, closer), "");
    closer();

    // A port in use is returned as the listen error.
    r.policy.reset();
    TestListener busy(loop.io);
    err = extraListeners(r, loop.ctx, "", 0, busy.port, closer);
    EXPECT_NE(err.find("lready in use"), std::string::npos) << err;
}

// The LAN listeners inside a namespace of the test: the client's side has
// 192.168.1.23/24 on a veth whose peer namespace holds 192.168.1.40 and
// 192.168.2.7.
TEST(LanListeners, SubnetFilterInNamespace) {
    VARDA_REQUIRE_ROOT();
    for (const char* p : {"microsocks", "curl", "python3", "ip"})
        if (!testsupport::have_program(p)) GTEST_SKIP() << "needs " << p;
    testsupport::TempDir dir("vc-lan");
    testsupport::NetNs host("lanh"), peer("lanp");
    std::string veth = "vl" + std::to_string(::getpid() % 100000);
    testsupport::sh("ip link add " + veth + "a type veth peer name " + veth + "b");
    testsupport::sh("ip link set " + veth + "a netns " + host.name() + " && ip link set " + veth + "b netns " +
                    peer.name());
    host.sh("ip addr add 192.168.1.23/24 dev " + veth + "a && ip link set " + veth +
            "a up && ip route add 192.168.2.0/24 dev " + veth + "a");
    peer.sh("ip addr add 192.168.1.40/24 dev " + veth + "b && ip addr add 192.168.2.7/24 dev " + veth +
            "b && ip link set " + veth + "b up");

    // Probe targets that pass, so the engine stays a candidate after the
    // first probe cycle.
    const std::string probeScript = (testsupport::source_dir() / "tests/e2e/probe_targets.py").string();
    testsupport::sh("python3 " + probeScript + " setup " + host.name() + " " + (dir / "probe").string() + " " +
                    std::string(settings::messengerProbeHost) + " " + std::string(settings::chatProbeHost));
    struct HostsCleanup {
        std::string cmd;
        ~HostsCleanup() { testsupport::sh(cmd, false); }
    } hostsCleanup{"python3 " + probeScript + " cleanup " + host.name()};
    testsupport::Child probes(host.wrap({"python3", probeScript, "serve", (dir / "probe").string()}));

    // Inside the client's namespace: an origin, an outside engine (SOCKS5)
    // that carries the LAN's connections, and the client.
    testsupport::write_file(dir / "profiles.json", R"({"profiles":[{"id":"lan1","kind":"external","port":23400}]})");
    testsupport::write_file(dir / "index.html", "inside origin");
    testsupport::Child origin(host.wrap(
        {"python3", "-m", "http.server", "18080", "--bind", "127.0.0.1", "--directory", dir.path().string()}));
    testsupport::Child engine(host.wrap({"microsocks", "-i", "127.0.0.1", "-p", "23400"}));
    testsupport::RunOptions env;
    env.env["SSL_CERT_FILE"] = (dir / "probe" / "ca.pem").string();
    testsupport::Child client(
        host.wrap({testsupport::built_program("varda-client-loopback").string(), "-config",
                   (dir / "profiles.json").string(), "-engines", (dir / "none").string(), "-status",
                   (dir / "status.json").string(), "-advanced", R"({"wifi":"192.168.1.23/24","http":8080})"}),
        env);
    auto waitIn = [&](const std::string& check) {
        for (int i = 0; i < 100; ++i) {
            if (host.sh(check, false).status == 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(waitIn("ss -Hltn | grep -q '192.168.1.23:8080'")) << client.err();
    ASSERT_TRUE(waitIn("ss -Hltn | grep -q '192.168.1.23:17680'")) << client.err();
    ASSERT_TRUE(waitIn("ss -Hltn | grep -q '127.0.0.1:18080'"));
    ASSERT_TRUE(waitIn("ss -Hltn | grep -q '127.0.0.1:23400'"));
    ASSERT_TRUE(waitIn("ss -Hltn | grep -q '127.0.0.1:443'"));
    // The first probe cycle has chosen the engine.
    ASSERT_TRUE(waitIn("grep -q '\"Active\":\\[\"lan1\"' " + (dir / "status.json").string()))
        << client.out() << client.err();

    const std::string target = "http://127.0.0.1:18080/";
    // The peer of the Wi-Fi network is served by both LAN proxies (through
    // the engine, label "any"), and the loopback HTTP proxy serves the host.
    auto fromLan =
        peer.sh("curl -sS --max-time 10 --interface 192.168.1.40 -x http://192.168.1.23:8080 " + target, false);
    EXPECT_EQ(fromLan.out, "inside origin") << fromLan.err << client.err();
    auto viaSocks =
        peer.sh("curl -sS --max-time 10 --interface 192.168.1.40 --socks5 192.168.1.23:17680 " + target, false);
    EXPECT_EQ(viaSocks.out, "inside origin") << viaSocks.err;
    auto loopback = host.sh("curl -sS --max-time 10 -x http://127.0.0.1:8080 " + target, false);
    EXPECT_EQ(loopback.out, "inside origin") << loopback.err;

    // A peer of another network is closed at once without a byte, on both.
    for (int port : {8080, 17680}) {
        std::string py =
            "import socket,time; s=socket.socket(); s.bind(('192.168.2.7',0)); s.settimeout(5); "
            "s.connect(('192.168.1.23'," +
            std::to_string(port) +
            "))\nt=time.time()\ntry:\n    d=s.recv(10)\nexcept ConnectionResetError:\n    d=b''\n"
            "print(repr(d), time.time()-t < 2)";
        auto dropped = peer.sh("python3 -c \"" + py + "\"", false);
        EXPECT_EQ(dropped.out, "b'' True\n") << port << dropped.err;
    }
    // The listener goes on serving after dropping a peer.
    auto again =
        peer.sh("curl -sS --max-time 10 --interface 192.168.1.40 -x http://192.168.1.23:8080 " + target, false);
    EXPECT_EQ(again.out, "inside origin");
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
}

}  // namespace
}  // namespace vc
