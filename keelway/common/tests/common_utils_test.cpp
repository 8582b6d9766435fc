/*
 * Exercises the shared helpers directly, from endpoint resolution and default settings to text,
 * hash, clock and socket functions. Most checks use fixed inputs, but name resolution depends on
 * the machine's localhost entry and the descriptor test needs a working IPv6 loopback. The
 * post-quantum switch is state that outlives a test, so the test that flips it also puts it back.
 */
#include "keelway/common/common_utils.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hc {
namespace {

TEST(CommonUtils, ResolveLiteralsWithoutThreads) {
    // Results match the inputs by position, and an input that gives no address keeps an empty
    // slot. Indexes 2 to 5 are such inputs, among them an address without a port and an unclosed
    // bracket.
    auto result = resolve_endpoint_addresses({"10.0.0.1:443", "[::1]:443", "", "10.0.0.1", "host.invalid", "[::1"}, 1);
    ASSERT_EQ(result.size(), 6u);
    ASSERT_EQ(result[0].size(), 1u);
    EXPECT_EQ(result[0][0], SocketAddress("10.0.0.1:443"));
    ASSERT_EQ(result[1].size(), 1u);
    EXPECT_EQ(result[1][0], SocketAddress("[::1]:443"));
    for (size_t i = 2; i < result.size(); ++i) {
        EXPECT_TRUE(result[i].empty()) << i;
    }
    EXPECT_TRUE(resolve_endpoint_address(nullptr, 1).empty());
    EXPECT_TRUE(resolve_endpoint_address("", 1).empty());
    EXPECT_EQ(resolve_endpoint_address("127.0.0.1:80", 1), std::vector<SocketAddress>{SocketAddress("127.0.0.1:80")});
}

TEST(CommonUtils, ResolveNamesOnWorkerThreads) {
    // localhost comes from the hosts file: one worker per name, results in input order.
    std::vector<std::string> names;
    // Distinct ports mark which name a result belongs to: index 3 must come back with port 1003,
    // whatever order the lookups finish in.
    for (int port = 1000; port < 1016; ++port) {
        names.push_back("localhost:" + std::to_string(port));
    }
    names.push_back("127.0.0.1:7");
    auto result = resolve_endpoint_addresses(names, 10);
    ASSERT_EQ(result.size(), names.size());
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        // Compared with the first result and not with a fixed count, because localhost may map to
        // one address or several.
        EXPECT_EQ(result[i].size(), result[0].size()) << names[i];
        for (const SocketAddress& addr : result[i]) {
            EXPECT_TRUE(addr.is_loopback()) << addr.str();
            EXPECT_EQ(addr.port(), 1000 + i) << addr.str();
        }
    }
    EXPECT_EQ(result.back(), std::vector<SocketAddress>{SocketAddress("127.0.0.1:7")});
}

TEST(CommonUtils, CoreSettingsDefaults) {
    VpnCoreSettings* s = VpnCoreSettings::create_default();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->post_quantum_group_enabled);
    EXPECT_FALSE(s->reserved_flag);
    EXPECT_FALSE(s->exclusions_tcp_early_ack_enabled);
    EXPECT_TRUE(s->exclusions_preresolve_enabled);
    EXPECT_EQ(s->exclusions_preresolve_max_queries, 50u);
    EXPECT_STREQ(s->exclusions_scannable_ports, "443,80,8080,8008,853");
    VpnCoreSettings::destroy(s);
    VpnCoreSettings::destroy(nullptr);
}

TEST(CommonUtils, Switches) {
    EXPECT_FALSE(is_profiling_enabled());
    EXPECT_EQ(get_profiling_threshold_ns(), 5'000'000u);
    EXPECT_TRUE(is_post_quantum_group_enabled());
    set_post_quantum_group_enabled(false);
    EXPECT_FALSE(is_post_quantum_group_enabled());
    // Restores the default for tests that run later in the same process.
    set_post_quantum_group_enabled(true);
}

TEST(CommonUtils, TextHelpers) {
    EXPECT_EQ(str_format("%s-%05d", "id", 42), "id-00042");
    EXPECT_EQ(str_format("%s", ""), "");
    std::string big(5000, 'z');
    EXPECT_EQ(str_format("%s", big.c_str()), big);
    const uint8_t bytes[] = {0xde, 0xad, 0x01};
    EXPECT_EQ(encode_to_hex(bytes), "dead01");
    const uint8_t mixed[] = {'a', 0x00, '\n', 'Z', 0xff};
    // Unprintable and non-ASCII bytes each become one question mark, so the length is kept.
    EXPECT_EQ(printable_text(mixed), "a??Z?");
    EXPECT_EQ(safe_strdup(nullptr), nullptr);
    char* copy = safe_strdup("copy");
    EXPECT_STREQ(copy, "copy");
    // The copy belongs to the caller and is released with free, not delete.
    std::free(copy);
    EXPECT_EQ(sys_error(ENOENT), (std::pair<int, std::string>{ENOENT, std::strerror(ENOENT)}));
    // Set right before the call, since other library calls in between could overwrite errno.
    errno = EACCES;
    EXPECT_EQ(last_error().first, EACCES);
}

TEST(CommonUtils, CaseEqualsAndHashes) {
    EXPECT_TRUE(case_equals("Content-Length", "content-length"));
    EXPECT_FALSE(case_equals("Content-Length", "content-lengt"));
    EXPECT_FALSE(case_equals("abc", "abd"));
    EXPECT_TRUE(case_equals("", ""));
    // This is the XOR form: multiply by 33, then XOR the byte, starting from 5381. The first step
    // for "a" is 177573 ^ 97 = 177604.
    EXPECT_EQ(djb2_hash("abc"), 193409669u);
    EXPECT_EQ(djb2_hash(""), 5381u);
    const uint8_t e9[] = {0xe9};
    // A byte above 0x7f is sign-extended before the XOR: 0xe9 becomes 0xFFFFFFE9, and 0x0002B5A5 ^
    // 0xFFFFFFE9 gives this value.
    EXPECT_EQ(djb2_hash(e9), 0xFFFD4A4Cu);
    uint32_t value;
    const uint8_t three[4] = {1, 2, 3, 0};
    // Copying keeps the bytes in memory order, so the input is in network order on any host.
    std::memcpy(&value, three, 4);
    EXPECT_EQ(ntoh24(value), 0x010203u);
}

TEST(CommonUtils, MonotonicClock) {
    int64_t a = monotonic_time_ns();
    int64_t b = monotonic_time_ns();
    EXPECT_GT(a, 0);
    // Equal readings are allowed, as the clock may not advance between two calls.
    EXPECT_LE(a, b);
}

TEST(CommonUtils, DescriptorAddresses) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    // The port was left at 0, so the kernel picks a free one; the check below sees that the real
    // port is reported.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6)), 0);
    SocketAddress local = local_sockaddr(fd);
    EXPECT_EQ(local.host_str(), "::1");
    EXPECT_NE(local.port(), 0);
    EXPECT_FALSE(remote_sockaddr(fd).valid());
    // Connecting a datagram socket only records the peer, without a handshake, so it can point at
    // its own address with nobody listening.
    ASSERT_EQ(connect(fd, local.c_sockaddr(), local.c_socklen()), 0);
    EXPECT_EQ(remote_sockaddr(fd), local);
    close(fd);
    EXPECT_FALSE(local_sockaddr(-1).valid());
}

}  // namespace
}  // namespace hc
