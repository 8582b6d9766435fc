// LAN listeners: the Wi-Fi setting and the listeners opened and closed again
// on errors (the namespace run is root/lan_netns_test.cpp).
#include "lan_listeners.h"

#include <gtest/gtest.h>

#include "net_harness.h"
#include "policy.h"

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

}  // namespace
}  // namespace vc
