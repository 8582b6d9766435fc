/*
 * Checks the network helpers, from pure text handling to calls that reach the kernel. Tables of
 * inputs cover splitting host and port, parsing addresses and reading resolver options. Real
 * sockets are used for binding to an interface and for querying local and peer addresses, with an
 * invalid descriptor to provoke errors. The resolver file tests write their own files into a
 * temporary directory, so the machine's configuration plays no part.
 */
#include "keelway/common/net_utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "log_capture.h"
#include "test_support.h"

namespace hc::utils {
namespace {

TEST(SplitHostPort, Cases) {
    struct Case {
        std::string_view text;
        // Passed on as the second and third arguments: the first makes an IPv6 host without
        // brackets an error, the second does the same for a port that is empty after its colon.
        bool brackets, non_empty;
        int error;  // -1: success
        std::string_view host, port;
        bool port_absent;
    };
    // Without the bracket requirement, several colons mean a bare IPv6 host, so "fe80::1:53" is
    // all host and has no port. With it, the same text is an error. In "[a]:b]:c" the first
    // closing bracket ends the host, and the rest after the colon is the port, unchecked.
    const Case cases[] = {
        {"host:443", false, false, -1, "host", "443", false},
        {"host", false, false, -1, "host", "", true},
        {":53", false, false, -1, "", "53", false},
        {"[::1]:53", false, false, -1, "::1", "53", false},
        {"[::1]", false, false, -1, "::1", "", true},
        {"[]:80", false, false, -1, "", "80", false},
        {"[]", false, false, -1, "", "", true},
        {"[::1]:", true, true, NUE_IPV6_EMPTY_PORT, "", "", false},
        {"[::1]:", false, false, -1, "::1", "", false},
        {"host:", false, true, NUE_IPV4_EMPTY_PORT, "", "", false},
        {"host:", false, false, -1, "host", "", false},
        {"[::1", false, false, NUE_IPV6_NO_CLOSING_BRACKET, "", "", false},
        {"[", true, true, NUE_IPV6_NO_CLOSING_BRACKET, "", "", false},
        {"[::1]x", false, false, NUE_IPV6_NO_CLOSING_BRACKET, "", "", false},
        {"::1", true, false, NUE_IPV6_NOT_IN_BRACKETS, "", "", false},
        {"fe80::1:53", true, false, NUE_IPV6_NOT_IN_BRACKETS, "", "", false},
        {"::1", false, false, -1, "::1", "", true},
        {"fe80::1:53", false, false, -1, "fe80::1:53", "", true},
        {"[a]:b]:c", false, false, -1, "a", "b]:c", false},
        {"", false, false, -1, "", "", true},
    };
    for (const auto& c : cases) {
        auto r = split_host_port(c.text, c.brackets, c.non_empty);
        if (c.error >= 0) {
            ASSERT_TRUE(r.has_error()) << c.text;
            EXPECT_EQ(r.error()->code(), static_cast<NetUtilsError>(c.error)) << c.text;
            // The code alone identifies the failure here; no additional message is attached.
            EXPECT_TRUE(r.error()->message().empty());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_EQ(r->first, c.host) << c.text;
        EXPECT_EQ(r->second, c.port) << c.text;
        // "host" and "host:" both compare equal to an empty port, but only in the second is the
        // port present. The pointer check is limited to ports that exist in the text.
        if (!c.port_absent) {
            // the views point into the text
            EXPECT_GE(r->second.data(), c.text.data()) << c.text;
        }
    }
}

TEST(SplitHostPort, ErrorTexts) {
    auto r = split_host_port("[::1", false, false);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->short_str(), "IPv6 address contains `[` but not contains `]`");
    // The long form also names the function in which the error arose, whereas the short form is
    // the bare text.
    EXPECT_NE(r.error()->str().find("hc::utils::split_host_port"), std::string::npos) << r.error()->str();
}

TEST(NetUtils, JoinAndAddrToStr) {
    // An IPv6 host gets brackets, as its own colons would otherwise run into the port.
    EXPECT_EQ(join_host_port("::1", "53"), "[::1]:53");
    EXPECT_EQ(join_host_port("host", "80"), "host:80");
    const uint8_t v4[] = {10, 0, 0, 1};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t five[5] = {};
    EXPECT_EQ(addr_to_str(v4), "10.0.0.1");
    EXPECT_EQ(addr_to_str(v6), "2001:db8::1");
    // Four bytes are formatted as IPv4 and sixteen as IPv6; the five-byte input gives an empty
    // string instead of an error.
    EXPECT_EQ(addr_to_str(five), "");
}

TEST(NetUtils, StrToSocketAddress) {
    struct Case {
        std::string_view text;
        bool valid;
        uint16_t port;
    };
    // A missing port is valid and reads as 0, while 65536, a negative number or trailing
    // characters make the whole address invalid. A leading plus is accepted. Host names are not
    // resolved, so "name:80" is invalid too.
    const Case cases[] = {
        {"10.0.0.1:65535", true, 65535}, {"10.0.0.1:65536", false, 0}, {"10.0.0.1:-1", false, 0},
        {"10.0.0.1:80x", false, 0},      {"10.0.0.1", true, 0},        {"[::1]:53", true, 53},
        {"10.0.0.1:+80", true, 80},      {"name:80", false, 0},        {"[::1", false, 0},
    };
    for (const auto& c : cases) {
        SocketAddress a = str_to_socket_address(c.text);
        EXPECT_EQ(a.valid(), c.valid) << c.text;
        EXPECT_EQ(a.port(), c.port) << c.text;
    }
}

TEST(NetUtils, BindSocketToIfErrors) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    auto err = bind_socket_to_if(fd, AF_UNIX, 1u);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), NUE_UNSUPPORTED_FAMILY);
    // AF_UNIX has the value 1 on Linux, which is the number in the message.
    EXPECT_EQ(err->message(), "family: 1");
    err = bind_socket_to_if(fd, AF_INET, "no-such-if0");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), NUE_INVALID_IF_NAME);
    EXPECT_EQ(err->message(), "no-such-if0");
    EXPECT_EQ(err->short_str(), "Invalid interface name: no-such-if0");
    // a failing setsockopt: with an interface name, and with only the index when no interface has it
    err = bind_socket_to_if(-1, AF_INET, "lo");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), NUE_BIND_FAILED);
    // The descriptor -1 makes the kernel call fail with EBADF. When the interface was given by
    // name, the message puts the error number in parentheses.
    EXPECT_EQ(err->message(), fmt::format("fd -1 to interface lo: ({}) {}", EBADF, std::strerror(EBADF)));
    err = bind_socket_to_if(-1, AF_INET6, 999999u);
    ASSERT_NE(err, nullptr);
    // No interface name is available for this index, so the number itself is shown, and the error
    // number is followed by a colon instead.
    EXPECT_EQ(err->message(), fmt::format("fd -1 to interface 999999: {}: {}", EBADF, std::strerror(EBADF)));
    EXPECT_EQ(err->short_str(), "Failed to bind: " + err->message());
    close(fd);
}

TEST(NetUtils, BindSocketToLoopback) {
    if (!testsupport::is_root()) {
        GTEST_SKIP() << "binding to an interface needs CAP_NET_RAW";
    }
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bind_socket_to_if(fd, AF_INET6, "lo"), nullptr);
    int bound = 0;
    socklen_t len = sizeof(bound);
    // Reads the option back from the kernel, so the binding itself is confirmed and not just the
    // absence of an error.
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
    EXPECT_EQ(static_cast<unsigned>(bound), if_nametoindex("lo"));
    close(fd);
}

TEST(NetUtils, PeerAndLocalAddress) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    // The port stays 0, which lets the kernel pick a free one at bind; the local address query
    // below then has to report that port.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(server, 1), 0);
    auto local = get_local_address(server);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->host_str(), "127.0.0.1");
    EXPECT_NE(local->port(), 0);
    // A listening socket has no peer, so the result is empty.
    EXPECT_FALSE(get_peer_address(server).has_value());

    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen backlog, so a single thread can connect
    // without anyone calling accept.
    ASSERT_EQ(connect(client, local->c_sockaddr(), local->c_socklen()), 0);
    auto peer = get_peer_address(client);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(*peer, *local);
    EXPECT_FALSE(get_local_address(-1).has_value());

    int unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    auto unix_local = get_local_address(unix_fd);
    ASSERT_TRUE(unix_local.has_value());  // engaged, but no address
    EXPECT_FALSE(unix_local->valid());
    close(unix_fd);
    close(client);
    close(server);
}

TEST(SystemDnsServers, ParseFile) {
    testsupport::TempDir dir("kw-resolv");
    auto path = dir / "resolv.conf";
    // Mixes accepted and ignored forms: repeated blanks, a tab, leading blanks and a trailing
    // comment are tolerated, whereas "nameserverx" and the line starting with a semicolon are
    // skipped silently.
    testsupport::write_file(path,
                            "# comment\n"
                            "search example.org\n"
                            "nameserver 192.0.2.53\n"
                            "nameserver   2001:db8::53  # trailing comment\n"
                            "  nameserver\tfe80::1%lo\n"
                            "nameserver not-an-address\n"
                            "nameserver 192.0.2.53\n"
                            "nameserverx 10.0.0.1\n"
                            ";nameserver 10.0.0.2\n"
                            "options ndots:1\n");
    test::LogCapture capture;
    auto r = retrieve_system_dns_servers(path.c_str());
    ASSERT_TRUE(r.has_value());
    std::vector<std::string> got;
    for (const auto& s : r->main) {
        got.push_back(s.address);
        EXPECT_FALSE(s.resolved_host.has_value());
    }
    // File order and the duplicate are kept, and the link-local address retains its "%lo" scope.
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "fe80::1%lo", "192.0.2.53"}));
    EXPECT_TRUE(r->fallback.empty());
    EXPECT_TRUE(r->bootstrap.empty());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_LEVEL_WARN);
    // The rejected word is logged in hexadecimal, so the file's raw bytes don't appear in the log
    // line.
    EXPECT_EQ(lines[0].second, "NET_UTILS retrieve_system_dns_servers: Skipping invalid address: " +
                                   encode_to_hex(as_bytes("not-an-address")));
}

TEST(SystemDnsServers, TimeoutAndAttemptsOptions) {
    struct Case {
        const char* text;
        int timeout_s;
        int attempts;
    };
    // The defaults are 5 seconds and 2 attempts. Numbers are clamped, to 1 through 30 for the
    // timeout and 1 through 5 for the attempts: 99 becomes 30, 9 becomes 5 and 0 becomes 1. Text
    // that isn't accepted as a number leaves the default, and so does 12345, which is ignored
    // rather than clamped to 5. When an option occurs on two lines, the later one wins.
    const Case cases[] = {
        {"nameserver 192.0.2.1\n", 5, 2},
        {"options timeout:1 attempts:3\n", 1, 3},
        {"options\tndots:2  attempts:1 timeout:7 rotate\n", 7, 1},
        {"options timeout:0 attempts:0\n", 1, 1},
        {"options timeout:99 attempts:9\n", 30, 5},
        {"options timeout:2\noptions timeout:3\n", 3, 2},
        {"options timeout:x attempts:-1 timeout: attempts:12345\n", 5, 2},
        {"options # timeout:1\n", 5, 2},
        {"optionstimeout:1\n; options timeout:1\n", 5, 2},
        {"  options timeout:4\n", 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SystemDnsServers servers = parse_system_dns_servers(c.text);
        EXPECT_EQ(servers.timeout_s, c.timeout_s);
        EXPECT_EQ(servers.attempts, c.attempts);
    }
}

TEST(SystemDnsServers, MissingAndUnreadable) {
    testsupport::TempDir dir("kw-resolv");
    auto missing = retrieve_system_dns_servers((dir / "none").c_str());
    // A missing file counts as success with no servers, just like an empty one; only a path that
    // exists but can't be read as a file gives an error.
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->main.empty());
    auto empty_path = dir / "empty";
    testsupport::write_file(empty_path, "");
    auto empty = retrieve_system_dns_servers(empty_path.c_str());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->main.empty());
    // a directory exists but is no readable configuration
    auto bad = retrieve_system_dns_servers(dir.path().c_str());
    ASSERT_TRUE(bad.has_error());
    EXPECT_EQ(bad.error()->code(), RSDE_RES_NINIT_FAILED);
    EXPECT_EQ(bad.error()->short_str(), "res_ninit()");
}

TEST(SystemDnsServers, TextForms) {
    SystemDnsServers servers;
    servers.main.push_back({"192.0.2.1", std::nullopt});
    // The port 53 given here does not appear in the text form, which prints only the host of a
    // resolved address.
    servers.main.push_back({"2001:db8::1", SocketAddress("[2001:db8::1]:53")});
    servers.fallback = {"1.1.1.1", "8.8.8.8"};
    EXPECT_EQ(fmt::format("{}", servers.main[0]), "address=192.0.2.1, resolved_host=<none>");
    EXPECT_EQ(fmt::format("{}", servers),
              "main=[address=192.0.2.1, resolved_host=<none>; address=2001:db8::1, resolved_host=2001:db8::1], "
              "fallback=[\"1.1.1.1\", \"8.8.8.8\"]");
}

TEST(NetUtils, UsableInterfacesAreUniqueAndNotLoopback) {
    auto indices = collect_usable_interface_indices();
    // The set drops repeated values, so equal sizes mean that no index was returned twice.
    std::unordered_set<uint32_t> unique(indices.begin(), indices.end());
    EXPECT_EQ(unique.size(), indices.size());
    EXPECT_EQ(unique.count(if_nametoindex("lo")), 0u);
    EXPECT_TRUE(is_eagain(EAGAIN));
    // An interrupted call is not the same as one that would block, so EINTR must not match.
    EXPECT_FALSE(is_eagain(EINTR));
}

}  // namespace
}  // namespace hc::utils
