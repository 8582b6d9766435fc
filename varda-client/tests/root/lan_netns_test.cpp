// The LAN listeners of a running client inside network namespaces of the
// test: a peer of the Wi-Fi network is served, a peer of another network is
// dropped at once.
#include <gtest/gtest.h>

#include "../net_harness.h"
#include "settings.h"

namespace vc {
namespace {

using namespace nettest;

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
