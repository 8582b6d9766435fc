// The SOCKS listener with the test engine against real clients (curl, netcat, python3)
// and a real origin server (python3 -m http.server).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keelway/net/socks_listener.h"
#include "listener_test_engine.h"
#include "test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;
using test::ListenerTestEngine;

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = char(gen());
    }
    return out;
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

std::string script(const char* name) {
    return (testsupport::source_dir() / "keelway/net/tests" / name).string();
}

// An origin serving a directory on [::] (both families) and an engine with a SOCKS listener.
class SocksEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::have_program("python3") || !testsupport::have_program("curl")) {
            GTEST_SKIP() << "needs python3 and curl (scripts/deps.sh installs them)";
        }
        testsupport::write_file(dir_ / "file.bin", random_bytes(3 << 20, 20), 0644);
        http_port_ = testsupport::free_port();
        origin_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"python3", "-m", "http.server", "--bind", "::", "--directory",
                                     dir_.path().string(), std::to_string(http_port_)});
        ASSERT_TRUE(testsupport::wait_for_port(http_port_));
    }
    void TearDown() override {
        for (auto& engine : engines_) {
            engine->stop();
        }
    }

    // A listener on 127.0.0.1 with a system port; its port.
    uint16_t start(const char* user = nullptr, const char* password = nullptr, SocketAddress address = {}) {
        engines_.push_back(std::make_unique<ListenerTestEngine>());
        listeners_.push_back(std::make_unique<SocksListener>(VpnSocksListenerConfig{address, user, password}));
        EXPECT_EQ(engines_.back()->start(*listeners_.back()), ClientListener::InitResult_SUCCESS);
        return engines_.back()->client().listening_address.port();
    }
    ListenerTestEngine& engine() { return *engines_.back(); }
    SocksListener& listener() { return *listeners_.back(); }

    testsupport::RunResult curl(const std::vector<std::string>& proxy, const std::string& url) {
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-o", (dir_ / "out.bin").string()};
        argv.insert(argv.end(), proxy.begin(), proxy.end());
        argv.push_back(url);
        return testsupport::run(argv, {.timeout = 40s});
    }
    std::string downloaded() { return testsupport::file_sha256(dir_ / "out.bin"); }
    std::string original() { return testsupport::file_sha256(dir_ / "file.bin"); }

    testsupport::TempDir dir_{"t20-socks"};
    uint16_t http_port_ = 0;
    std::unique_ptr<testsupport::Child> origin_;
    std::vector<std::unique_ptr<ListenerTestEngine>> engines_;
    std::vector<std::unique_ptr<SocksListener>> listeners_;
};

TEST_F(SocksEndToEnd, CurlThroughTheListener) {
    uint16_t port = start();
    std::string proxy = fmt::format("127.0.0.1:{}", port);
    struct Row {
        const char* option;
        std::string host;
        const char* requested;  // the destination the engine was asked for
    };
    const Row rows[] = {
        {"--socks5-hostname", "localhost", "localhost"},
        {"--socks5", "127.0.0.1", "127.0.0.1"},
        {"--socks5", "[::1]", "[::1]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option + (" " + row.host));
        size_t before = engine().requests().size();
        testsupport::RunResult r =
            curl({row.option, proxy}, fmt::format("http://{}:{}/file.bin", row.host, http_port_));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(downloaded(), original());
        std::vector<test::ConnectRecord> requests = engine().requests();
        ASSERT_EQ(requests.size(), before + 1);
        const TunnelAddress& d = requests.back().destination;
        if (const auto* name = std::get_if<NamePort>(&d)) {
            EXPECT_EQ(name->first, row.requested);
            EXPECT_EQ(name->second, http_port_);
        } else {
            EXPECT_EQ(std::get<SocketAddress>(d).host_str(true), row.requested);
            EXPECT_EQ(std::get<SocketAddress>(d).port(), http_port_);
        }
    }
}

TEST_F(SocksEndToEnd, CurlWithCredentials) {
    uint16_t port = start("user", "secret");
    std::string url = fmt::format("http://localhost:{}/file.bin", http_port_);
    testsupport::RunResult good = curl({"--proxy", fmt::format("socks5h://user:secret@127.0.0.1:{}", port)}, url);
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(downloaded(), original());
    size_t requests = engine().requests().size();
    testsupport::RunResult bad = curl({"--proxy", fmt::format("socks5h://user:wrong@127.0.0.1:{}", port)}, url);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("rejected by the SOCKS5 server"), std::string::npos) << bad.err;
    EXPECT_EQ(engine().requests().size(), requests);
}

TEST_F(SocksEndToEnd, HalfCloseKeepsTheWayBack) {
    if (!testsupport::have_program("nc")) {
        GTEST_SKIP() << "needs nc (netcat-openbsd)";
    }
    uint16_t port = start();
    // netcat ends its sending after the request and must still get the whole answer.
    testsupport::RunResult r = testsupport::run(
        {"sh", "-c",
         fmt::format("printf 'GET /file.bin HTTP/1.0\\r\\n\\r\\n' | nc -N -X 5 -x 127.0.0.1:{} 127.0.0.1 {}", port,
                     http_port_)},
        {.timeout = 40s});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t body = r.out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    testsupport::write_file(dir_ / "out.bin", r.out.substr(body + 4));
    EXPECT_EQ(downloaded(), original());
    EXPECT_GE(engine().count(CLIENT_EVENT_READ_SHUTDOWN), 1u);

    // The other direction: an upload ended by a write shutdown gets the receiver's checksum.
    testsupport::RunResult up = testsupport::run(
        {"python3", script("socks5_clients.py"), "upload", std::to_string(port), (dir_ / "file.bin").string()},
        {.timeout = 40s});
    EXPECT_EQ(up.out, "ok\n") << up.err;
}

TEST_F(SocksEndToEnd, ThousandConcurrentConnections) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 8192) {
        GTEST_SKIP() << "needs a descriptor limit of 8192";
    }
    rlimit raised{std::max<rlim_t>(limit.rlim_cur, 8192), limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
    uint16_t port = start();
    size_t before = open_descriptors();
    testsupport::RunResult r = testsupport::run(
        {"python3", script("socks5_clients.py"), "many", std::to_string(port), "1000"}, {.timeout = 90s});
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(engine().count(CLIENT_EVENT_CONNECTION_ACCEPTED), 1000u);
    EXPECT_TRUE(
        testsupport::wait_until([&] { return engine().open_flows() == 0 && open_descriptors() == before; }, 20s))
        << "descriptors " << open_descriptors() << " vs " << before << ", flows " << engine().open_flows();
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

uint16_t port_of(const TunnelAddress& d) {
    const auto* a = std::get_if<SocketAddress>(&d);
    return a != nullptr ? a->port() : std::get<NamePort>(d).second;
}

// One association per listener family: the reply's size, a relay port no other socket
// can share, the datagrams that must be dropped (FRAG 1, a foreign sender), two queued
// datagrams delivered in order after a later answer, a refused flow closed, and every
// flow closed with the association.
TEST_F(SocksEndToEnd, UdpAssociate) {
    uint16_t echo_port = testsupport::free_port(true);
    testsupport::Child echo({"python3", "-c",
                             fmt::format("import socket\n"
                                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                         "s.bind(('127.0.0.1', {}))\n"
                                         "print('ready', flush=True)\n"
                                         "while True:\n"
                                         "    d, a = s.recvfrom(65536)\n"
                                         "    s.sendto(d, a)\n",
                                         echo_port)});
    ASSERT_TRUE(testsupport::wait_until([&] { return echo.out().find("ready") != std::string::npos; }, 20s));
    struct Row {
        const char* host;
        const char* reply;
    };
    for (const Row& row : {Row{"127.0.0.1", "reply 10 0"}, Row{"::1", "reply 22 0"}}) {
        SCOPED_TRACE(row.host);
        uint16_t port = start(nullptr, nullptr, SocketAddress{row.host, 0});
        engine().set_rules([](const test::ConnectRecord& r) {
            return test::ConnectRule{port_of(r.destination) == 2 ? CCR_REJECT : CCR_PASS, test::ConnectRule::LATER};
        });
        testsupport::Child client(
            {"python3", script("socks5_clients.py"), "udp", row.host, std::to_string(port), std::to_string(echo_port)});
        ASSERT_TRUE(testsupport::wait_until([&] { return client.out().find("echoed") != std::string::npos; }, 15s))
            << client.out() << client.err();
        EXPECT_NE(client.out().find(row.reply), std::string::npos) << client.out();
        EXPECT_NE(client.out().find("relay port own"), std::string::npos) << client.out();
        EXPECT_NE(client.out().find("echoed one,two"), std::string::npos) << client.out();

        std::vector<test::ConnectRecord> udp;
        for (const test::ConnectRecord& r : engine().requests()) {
            if (r.protocol == 17) {
                udp.push_back(r);
            }
        }
        ASSERT_EQ(udp.size(), 2u);  // nothing for the fragment (port 9) or the foreign sender (port 10)
        EXPECT_EQ(std::get<SocketAddress>(udp[0].destination), (SocketAddress{"127.0.0.1", echo_port}));
        EXPECT_EQ(port_of(udp[1].destination), 2);
        uint64_t flow = udp[0].id;
        uint64_t refused = udp[1].id;
        EXPECT_EQ(engine().reads(flow), (std::vector<std::string>{"one", "two"}));
        TcpFlowCtrlInfo info;
        engine().loop().run([&] { info = listener().flow_control_info(flow); });
        EXPECT_EQ(info.send_buffer_size, 65535u);
        EXPECT_EQ(info.send_window_size, 8388608u);
        auto closed = [&](uint64_t id) {
            return engine().events.wait([&](const std::vector<test::EngineEvent>& v) {
                return std::count(v.begin(), v.end(), test::EngineEvent{CLIENT_EVENT_CONNECTION_CLOSED, id}) > 0;
            });
        };
        EXPECT_TRUE(closed(refused));
        client.write_stdin("\n");
        EXPECT_EQ(client.wait(), 0);
        EXPECT_NE(client.out().find("ok"), std::string::npos) << client.out();
        EXPECT_TRUE(closed(flow));
        EXPECT_TRUE(testsupport::wait_until([&] { return engine().open_flows() == 0; }));
    }
}

}  // namespace
}  // namespace hc
