// The packet bridge of the macOS tunnel mode: the tunnel port file, the
// session token, and a UDP association through the bridge to an engine
// (the Xray stand-in serving dante) and on to a socat UDP echo.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "net_harness.h"

namespace vc {
namespace {

using namespace nettest;
namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef0123";  // 36 characters

// Prepares a profile list and an engine configuration that agree on one port, and builds the
// client's command line from them. The tests start the client as a separate process and see it
// only through its exit status, its error output, its files and its sockets.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves the function at once and keeps the test body from running.
        for (const char* p : {"danted", "socat", "python3"})
            if (!testsupport::have_program(p)) GTEST_SKIP() << "needs " << p;
        // Chosen before the files are written, since both carry the number. The second file is
        // named after the profile's id, udp1.
        enginePort = testsupport::free_port();
        testsupport::write_file(dir / "profiles.json", R"({"profiles":[{"id":"udp1","kind":"socks","port":)" +
                                                           std::to_string(enginePort) + "}]}");
        testsupport::write_file(dir / "udp1.json",
                                R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" +
                                    std::to_string(enginePort) +
                                    R"(,"settings":{"udp":true}}],"outbounds":[{"protocol":"freedom"}]})");
    }
    // Every call picks a new free port for -listen. Without the status path the command line is
    // deliberately incomplete, which SessionChecks relies on.
    std::vector<std::string> argv(bool withStatus = true) const {
        std::vector<std::string> a{testsupport::built_program("varda-client-loopback").string(),
                                   "-config",
                                   (dir / "profiles.json").string(),
                                   "-engines",
                                   (fs::path(VC_TEST_FIXTURES) / "engines").string(),
                                   "-listen",
                                   "127.0.0.1:" + std::to_string(testsupport::free_port()),
                                   "-mac-tun"};
        if (withStatus) {
            a.push_back("-status");
            a.push_back(statusPath().string());
        }
        return a;
    }
    fs::path statusPath() const { return dir / "status.json"; }
    testsupport::TempDir dir{"vc-bridge"};
    uint16_t enginePort = 0;
};

TEST_F(BridgeTest, SessionChecks) {
    testsupport::RunOptions shortToken;
    // 35 characters, one fewer than the full token, are reported as a missing session.
    shortToken.env["VARDA_TUN_SESSION"] = kToken.substr(1);
    auto r1 = testsupport::run(argv(), shortToken);
    EXPECT_EQ(r1.status, 1);
    EXPECT_EQ(r1.err, "Client: missing tunnel session\n");
    testsupport::RunOptions ok;
    ok.env["VARDA_TUN_SESSION"] = kToken;
    // With the full token the client gets past that message and stops at the next one, because
    // -mac-tun is given without -status.
    auto r2 = testsupport::run(argv(false), ok);
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(r2.err, "Client: invalid Mac tunnel session\n");
}

TEST_F(BridgeTest, UdpAssociationThroughTheBridge) {
    uint16_t echoPort = testsupport::free_port(true);
    // With fork, socat hands each datagram to a child of its own, where cat sends it back, so
    // repeated tries are answered too.
    testsupport::Child echo(
        {"socat", "UDP4-RECVFROM:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork", "EXEC:cat"});
    testsupport::RunOptions o;
    o.env["VARDA_TUN_SESSION"] = kToken;
    o.env["STANDIN_LOG"] = dir.path().string();
    testsupport::Child client(argv(), o);
    ASSERT_TRUE(testsupport::wait_for_port(enginePort, 15s)) << client.err();

    // The tunnel port file: digits only, mode 0600.
    fs::path portFile = statusPath().string() + ".tun";
    // The port file may appear later than the engine's port, so it is awaited separately, for up
    // to 100 × 50 ms = 5 seconds.
    for (int i = 0; i < 100 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(portFile)) << client.err();
    std::string digits = testsupport::read_file(portFile);
    // An empty file would pass the digit check below and then make std::stoi throw.
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    struct stat st {};
    ASSERT_EQ(::stat(portFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    uint16_t bridge = static_cast<uint16_t>(std::stoi(digits));

    // Offers only method 2, user name and password, and then sends version 1 and both texts, each
    // behind a one-byte length (36 for the token). The status answer is left unread for the
    // caller, who also closes the descriptor. EXPECT is used inside because ASSERT needs a
    // function that returns void.
    auto authenticate = [&](const std::string& user, const std::string& password) {
        int fd = dialTcp(bridge);
        sendAll(fd, std::string("\x05\x01\x02", 3));
        EXPECT_EQ(readFor(fd, 3s, std::string("\x05\x02", 2)), std::string("\x05\x02", 2));
        std::string auth("\x01", 1);
        auth.push_back(static_cast<char>(user.size()));
        auth += user;
        auth.push_back(static_cast<char>(password.size()));
        auth += password;
        sendAll(fd, auth);
        return fd;
    };
    // A wrong token is refused.
    int bad = authenticate("varda", std::string(36, 'x'));
    // The second byte is the status: 0 accepts, anything else refuses.
    EXPECT_EQ(readFor(bad, 3s, std::string("\x01\x01", 2)), std::string("\x01\x01", 2));
    ::close(bad);

    int fd = authenticate("varda", kToken);
    ASSERT_EQ(readFor(fd, 3s, std::string("\x01\x00", 2)), std::string("\x01\x00", 2));
    sendAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    std::string reply;
    // The reply may come in pieces, so they are collected until 10 bytes are there. It starts with
    // 5, so the first piece ends its wait at once; a later piece without a 5 uses up its 100 ms.
    for (int i = 0; i < 50 && reply.size() < 10; ++i) reply += readFor(fd, 100ms, std::string("\x05", 1));
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply.substr(0, 8), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8));
    // High byte first. The casts to uint8_t matter where char is signed: 0x90 would become
    // negative and spoil the sum, while 1f 90 has to give 8080.
    uint16_t relayPort = static_cast<uint16_t>((static_cast<uint8_t>(reply[8]) << 8) | static_cast<uint8_t>(reply[9]));

    // The association lasts only as long as the TCP connection that asked for it, so fd is closed
    // after the round trip.
    EXPECT_EQ(socksUdpRoundTrip(relayPort, echoPort, "bridge datagram"), "bridge datagram");
    ::close(fd);

    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(15s), 0) << client.err();
    EXPECT_FALSE(fs::exists(portFile)) << "the tunnel port file is removed at the end";
}

}  // namespace
}  // namespace vc
