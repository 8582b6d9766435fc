#include "keelway/net/socks_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "listener_test_engine.h"
#include "log_capture.h"
#include "test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;
using test::ConnectRule;
using test::ListenerTestEngine;

std::string destination_text(const TunnelAddress& d) {
    if (const auto* a = std::get_if<SocketAddress>(&d)) {
        return a->str();
    }
    const auto& [name, port] = std::get<NamePort>(d);
    return fmt::format("{}:{}", name, port);
}

// The engine's answers by destination port, so that one request row chooses its answer.
ConnectRule rule_by_port(const test::ConnectRecord& r) {
    uint16_t port = std::visit(
        [](const auto& d) -> uint16_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(d)>, SocketAddress>) {
                return d.port();
            } else {
                return d.second;
            }
        },
        r.destination);
    switch (port) {
        case 1:
            return {CCR_DROP, ConnectRule::LATER};
        case 2:
            return {CCR_REJECT, ConnectRule::AT_ONCE};
        case 3:
            return {CCR_UNREACH, ConnectRule::LATER};
        case 4:
            return {CCR_PASS, ConnectRule::NEVER, false};
        case 5:
            return {CCR_PASS, ConnectRule::LATER, false};
        case 7:
            return {CCR_PASS, ConnectRule::LATER, true};  // relayed to the echo server
        default:
            return {CCR_PASS, ConnectRule::AT_ONCE, false};
    }
}

// An engine with a SOCKS listener on 127.0.0.1 and a system port.
struct SocksSetup {
    explicit SocksSetup(const char* user = nullptr, const char* password = nullptr)
        : listener(VpnSocksListenerConfig{SocketAddress{}, user, password}) {
        engine.set_rules(rule_by_port);
        result = engine.start(listener);
    }
    ~SocksSetup() { engine.stop(); }
    SocksSetup(const SocksSetup&) = delete;
    SocksSetup& operator=(const SocksSetup&) = delete;

    ListenerTestEngine engine;
    SocksListener listener;
    ClientListener::InitResult result;
};

std::string port_hex(uint16_t port) {
    return fmt::format("{:04x}", port);
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        out += fmt::format("{:02x}", uint8_t(ch));
    }
    return out;
}

// A host-name address field: the length byte and the name.
std::string name_field(std::string_view name) {
    return fmt::format("{:02x}", name.size()) + hex(name);
}

// Echoes every connection's bytes; prints its port once it listens.
constexpr const char* kEchoServer = R"PY(
import socket, threading
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
def serve(c):
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
)PY";

std::string run_steps(uint16_t port, const std::vector<std::string>& steps) {
    std::vector<std::string> argv{"python3", (testsupport::source_dir() / "keelway/net/tests/socks5_steps.py").string(),
                                  std::to_string(port)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    testsupport::RunResult r = testsupport::run(argv, {.timeout = 20s});
    return r.out + r.err;
}

// One byte-level exchange: "P" in a step stands for the server's port in hex.
struct Case {
    const char* name;
    bool credentials;
    std::vector<std::string> steps;
    // The connect request the engine saw: "protocol destination app", or "" for none.
    std::string request;
};

TEST(SocksListenerBytes, Table) {
    VARDA_REQUIRE_PROGRAM("python3");
    const std::string hello = "s:050100";
    const std::string chosen = "r:0500";
    const std::string connect_v4 = "s:050100017f0000010050";  // 127.0.0.1:80
    const std::string v4_reply = "r:050000017f000001P";
    const std::string example = "0b6578616d706c652e6f7267";  // "example.org"
    const std::string echo = name_field("echo.test");
    // A CONNECT for a name that is no host name: the failure reply echoes the name, and the
    // connection ends.
    auto refused_name = [&](const std::string& name) {
        return std::vector<std::string>{hello, chosen, "s:05010003" + name_field(name) + "0050",
                                        "r:05010003" + name_field(name) + "P", "c"};
    };
    const Case cases[] = {
        {"no auth chosen", false, {hello, chosen, connect_v4, v4_reply, "o"}, "6 127.0.0.1:80 "},
        {"credentials refuse no-auth", true, {hello, "r:05ff", "o"}, ""},
        {"no credentials refuse login", false, {"s:050102", "r:05ff", "o"}, ""},
        {"login then request",
         true,
         {"s:050102", "r:0502", "s:0101750170", "r:0100", connect_v4, v4_reply},
         "6 127.0.0.1:80 "},
        {"wrong password closes", true, {"s:050102", "r:0502", "s:0101750178", "r:0101", "c"}, ""},
        {"private login wins", true, {"s:05020282", "r:0582", "s:0101750170", "r:0100"}, ""},
        {"private no-auth then direct request", false, {"s:050180", "r:0580", connect_v4, v4_reply}, "6 127.0.0.1:80 "},
        {"no methods", false, {"s:0500", "r:05ff", "o"}, ""},
        {"version 4", false, {"s:040100", "r:05ff", "o"}, ""},
        {"bind", false, {hello, chosen, "s:050200017f0000010050", "r:050700017f000001P", "o"}, ""},
        {"reserved byte", false, {hello, chosen, "s:050101017f0000010050", "r:050100017f000001P", "c"}, ""},
        {"unknown address type", false, {hello, chosen, "s:050100057f0000010050", "r:0508000100000000P", "c"}, ""},
        {"app name with IPv4",
         false,
         {hello, chosen, "s:050100f1036162637f0000010050", v4_reply},
         "6 127.0.0.1:80 abc"},
        {"app name with host name",
         false,
         {hello, chosen, "s:050100f3036162630b6578616d706c652e6f72670050", "r:05000003" + example + "P"},
         "6 example.org:80 abc"},
        {"empty app name with IPv6",
         false,
         {hello, chosen, "s:050100f40000000000000000000000000000000001" + port_hex(80),
          "r:0500000400000000000000000000000000000001P"},
         "6 [::1]:80 "},
        {"host name",
         false,
         {hello, chosen, "s:05010003" + example + "0005", "r:05000003" + example + "P"},
         "6 example.org:5 "},
        {"split request",
         false,
         {hello, chosen, "s:0501", "w:100", "s:0003", "w:100", "s:0b6578", "w:100", "s:616d706c652e6f72670050",
          "r:05000003" + example + "P"},
         "6 example.org:80 "},
        // Data sent behind the request, without waiting for the reply, waits for the answer.
        {"data while waiting for the result",
         false,
         {hello, chosen, "s:050100017f000001000468656c6c6f", "o"},
         "6 127.0.0.1:4 "},
        {"request and data in one write",
         false,
         {hello, chosen, "s:05010003" + echo + "0007" + hex("hello"), "r:05000003" + echo + "P", "r:" + hex("hello"),
          "s:" + hex(" again"), "r:" + hex(" again")},
         "6 echo.test:7 "},
        {"greeting, request and data in one write",
         false,
         {"s:050100"
          "05010003" +
              echo + "0007" + hex("hello"),
          chosen, "r:05000003" + echo + "P", "r:" + hex("hello")},
         "6 echo.test:7 "},
        // A client that ends its sending inside a message will never complete it.
        {"partial greeting then end", false, {"s:05", "f", "c"}, ""},
        {"greeting without its methods then end", false, {"s:0502", "f", "c"}, ""},
        {"partial login then end", true, {"s:050102", "r:0502", "s:010175", "f", "c"}, ""},
        {"partial request then end", false, {hello, chosen, "s:05010003" + example.substr(0, 8), "f", "c"}, ""},
        {"refused greeting then end", false, {"s:0500", "r:05ff", "f", "c"}, ""},
        // Names that are no host names get a failure reply and never reach the engine.
        {"name with CR LF", false, refused_name("a\r\nx-injected: 1"), ""},
        {"name with NUL", false, refused_name(std::string("exa\0mple.org", 12)), ""},
        {"name with a space", false, refused_name("example .org"), ""},
        {"name with a port", false, refused_name("example.org:8080"), ""},
        {"name not in UTF-8", false, refused_name("\xff\xfe"), ""},
        {"empty name", false, refused_name(""), ""},
        {"empty label", false, refused_name("example..org"), ""},
        {"label of 64 bytes", false, refused_name(std::string(64, 'a') + ".org"), ""},
        {"name of 254 bytes", false,
         refused_name(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                      std::string(62, 'd')),
         ""},
        {"final dot and underscore",
         false,
         {hello, chosen, "s:05010003" + name_field("_x.example.org.") + "0050",
          "r:05000003" + name_field("_x.example.org.") + "P"},
         "6 _x.example.org.:80 "},
        {"label of 63 bytes",
         false,
         {hello, chosen, "s:05010003" + name_field(std::string(63, 'a') + ".org") + "0050",
          "r:05000003" + name_field(std::string(63, 'a') + ".org") + "P"},
         "6 " + std::string(63, 'a') + ".org:80 "},
        // The application name goes into a header of the tunnel's request as well.
        {"app name with CR LF",
         false,
         {hello, chosen, "s:050100f1" + name_field("a\r\nb") + "7f0000010050",
          "r:050100f1" + name_field("a\r\nb") + "7f000001P", "c"},
         ""},
        {"app name not in UTF-8",
         false,
         {hello, chosen, "s:050100f3" + name_field("\xc3\x28") + example + "0050",
          "r:050100f3" + name_field("\xc3\x28") + example + "P", "c"},
         ""},
        {"app name with a C1 control",
         false,
         {hello, chosen, "s:050100f1" + name_field("a\xc2\x85") + "7f0000010050",
          "r:050100f1" + name_field("a\xc2\x85") + "7f000001P", "c"},
         ""},
        {"app name in UTF-8",
         false,
         {hello, chosen, "s:050100f1" + name_field("caf\xc3\xa9 app") + "7f0000010050", v4_reply},
         "6 127.0.0.1:80 caf\xc3\xa9 app"},
        {"drop", false, {hello, chosen, "s:050100017f0000010001", "r:050600017f000001P", "c"}, "6 127.0.0.1:1 "},
        {"reject", false, {hello, chosen, "s:050100017f0000010002", "r:050500017f000001P", "c"}, "6 127.0.0.1:2 "},
        {"unreachable", false, {hello, chosen, "s:050100017f0000010003", "r:050400017f000001P", "c"}, "6 127.0.0.1:3 "},
    };
    testsupport::Child echo_server({"python3", "-c", kEchoServer});
    ASSERT_TRUE(testsupport::wait_until([&] { return echo_server.out().ends_with("\n"); }));
    const SocketAddress echo_address{"127.0.0.1", uint16_t(std::stoi(echo_server.out()))};
    SocksSetup open;
    SocksSetup with_login("u", "p");
    ASSERT_EQ(open.result, ClientListener::InitResult_SUCCESS);
    ASSERT_EQ(with_login.result, ClientListener::InitResult_SUCCESS);
    open.engine.map_name("echo.test", echo_address);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocksSetup& s = c.credentials ? with_login : open;
        uint16_t port = s.engine.client().listening_address.port();
        size_t before = s.engine.requests().size();
        std::vector<std::string> steps;
        for (std::string step : c.steps) {
            if (auto at = step.find('P'); at != std::string::npos) {
                step.replace(at, 1, port_hex(port));
            }
            steps.push_back(step);
        }
        EXPECT_EQ(run_steps(port, steps), "ok\n");
        std::vector<test::ConnectRecord> requests = s.engine.requests();
        if (c.request.empty()) {
            EXPECT_EQ(requests.size(), before);
        } else {
            ASSERT_EQ(requests.size(), before + 1);
            const test::ConnectRecord& r = requests.back();
            EXPECT_EQ(fmt::format("{} {} {}", r.protocol, destination_text(r.destination), r.app_name), c.request);
            EXPECT_FALSE(r.dns_bypass);
        }
    }
}

TEST(SocksListener, DefaultAddressIsLoopbackWithSystemPort) {
    SocksSetup s;
    ASSERT_EQ(s.result, ClientListener::InitResult_SUCCESS);
    const SocketAddress& recorded = s.engine.client().listening_address;
    EXPECT_EQ(recorded.host_str(), "127.0.0.1");
    EXPECT_NE(recorded.port(), 0);
    EXPECT_EQ(s.listener.get_listen_address(), recorded);
}

TEST(SocksListener, InitFailures) {
    struct Row {
        const char* address;
        const char* user;
        const char* password;
        const char* log;
    };
    const Row rows[] = {
        {nullptr, "u", nullptr, "socks5_listener_create: Both or neither username and password must be set"},
        {nullptr, nullptr, "p", "socks5_listener_create: Both or neither username and password must be set"},
        {"0.0.0.0:0", nullptr, nullptr,
         "socks5_listener_create: Username must be set if listening on a non-loopback address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.log);
        test::LogCapture capture;
        ListenerTestEngine engine;
        SocksListener listener(
            {row.address != nullptr ? SocketAddress{row.address} : SocketAddress{}, row.user, row.password});
        EXPECT_EQ(engine.start(listener), ClientListener::InitResult_FAILURE);
        bool seen_cause = false;
        bool seen_init = false;
        for (const auto& [level, line] : capture.lines()) {
            seen_cause = seen_cause || line.find(row.log) != std::string::npos;
            seen_init = seen_init || line.find("init: Failed to create SOCKS listener") != std::string::npos;
        }
        EXPECT_TRUE(seen_cause);
        EXPECT_TRUE(seen_init);
    }
}

TEST(SocksListener, AddressInUse) {
    SocksSetup first;
    ASSERT_EQ(first.result, ClientListener::InitResult_SUCCESS);
    ListenerTestEngine engine;
    SocksListener second({first.engine.client().listening_address, nullptr, nullptr});
    EXPECT_EQ(engine.start(second), ClientListener::InitResult_ADDR_IN_USE);
}

// Opens a CONNECT through the listener (answered at once, no relay) and returns the
// client socket and the connection id.
std::pair<int, uint64_t> open_connection(SocksSetup& s) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress server = s.engine.client().listening_address;
    EXPECT_EQ(::connect(fd, server.c_sockaddr(), server.c_socklen()), 0);
    const uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    EXPECT_EQ(::write(fd, hello, sizeof(hello)), ssize_t(sizeof(hello)));
    uint8_t reply[12];
    size_t got = 0;
    while (got < sizeof(reply)) {
        ssize_t n = ::read(fd, reply + got, sizeof(reply) - got);
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    EXPECT_EQ(got, sizeof(reply));
    EXPECT_TRUE(
        s.engine.wait_event(CLIENT_EVENT_CONNECTION_ACCEPTED, s.engine.count(CLIENT_EVENT_CONNECTION_ACCEPTED)));
    return {fd, s.engine.requests().back().id};
}

TEST(SocksListener, SendAnswersLengthOrMinusOne) {
    SocksSetup s;
    ASSERT_EQ(s.result, ClientListener::InitResult_SUCCESS);
    auto [fd, opened] = open_connection(s);
    uint64_t id = opened;  // a plain variable: the lambda below captures it
    ASSERT_TRUE(s.engine.wait_event(CLIENT_EVENT_CONNECTION_ACCEPTED));
    const uint8_t data[] = "hello";
    ssize_t sent = 0;
    ssize_t unknown = 0;
    TcpFlowCtrlInfo none{1, 1};
    s.engine.loop().run([&] {
        sent = s.listener.send(id, data, 5);
        unknown = s.listener.send(id + 1000, data, 5);
        none = s.listener.flow_control_info(id + 1000);
    });
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(unknown, -1);
    EXPECT_EQ(none.send_buffer_size, 0u);
    EXPECT_EQ(none.send_window_size, 0u);
    char buf[5];
    EXPECT_EQ(::read(fd, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ::close(fd);
}

TEST(SocksListener, AsyncCloseFollowedByDeinitNeverRuns) {
    auto s = std::make_unique<SocksSetup>();
    ASSERT_EQ(s->result, ClientListener::InitResult_SUCCESS);
    auto [fd, opened] = open_connection(*s);
    uint64_t id = opened;
    s->engine.loop().run([&] {
        s->listener.close_connection(id, false, true);
        EXPECT_EQ(s->engine.count(CLIENT_EVENT_CONNECTION_CLOSED), 0u);  // never inside the call
        s->listener.deinit();
    });
    // The stop closed it, once; the posted close was cancelled with the listener.
    EXPECT_EQ(s->engine.count(CLIENT_EVENT_CONNECTION_CLOSED), 1u);
    s->engine.loop().run([] {});
    EXPECT_EQ(s->engine.count(CLIENT_EVENT_CONNECTION_CLOSED), 1u);
    // A graceful end, not the reset the posted close asked for.
    int error = -1;
    test::read_to_end(fd, &error);
    EXPECT_EQ(error, 0);
    ::close(fd);
}

TEST(SocksListener, IdsComeFromTheEngineCounter) {
    SocksSetup s;
    ASSERT_EQ(s.result, ClientListener::InitResult_SUCCESS);
    auto [fd1, id1] = open_connection(s);
    auto [fd2, id2] = open_connection(s);
    EXPECT_EQ(id1, 1u);
    EXPECT_EQ(id2, 2u);
    ::close(fd1);
    ::close(fd2);
}

}  // namespace
}  // namespace hc
