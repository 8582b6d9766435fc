/*
 * Pins down how socket addresses are built from text, raw bytes, an IpAddress or a sockaddr, and
 * what can then be asked of them. Input that cannot be used gives an empty, invalid address with
 * port 0 instead of an exception, and the later tests rely on that state in casts, comparison and
 * printing. An IPv4-mapped IPv6 address answers to both families in queries yet remains a distinct
 * value. Equality, ordering and hashing are checked because addresses serve as keys in sets.
 */
#include "keelway/common/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

namespace hc {
namespace {

TEST(SocketAddress, ParseAndPrint) {
    struct Case {
        std::string_view text;
        int family;
        uint16_t port;
        std::string printed;  // empty: the text itself
    };
    // Leading zeros in a port are accepted, so "00080" is 80, and a missing or empty port is 0.
    // IPv6 text without brackets is taken whole as an address, because its last group could not be
    // told from a port. Printing always adds the port and puts IPv6 in brackets.
    const Case cases[] = {
        {"1.2.3.4:80", AF_INET, 80, ""},
        {"[::1]:443", AF_INET6, 443, ""},
        {"10.0.0.1", AF_INET, 0, "10.0.0.1:0"},
        {"10.0.0.1:00080", AF_INET, 80, "10.0.0.1:80"},
        {"10.0.0.1:", AF_INET, 0, "10.0.0.1:0"},
        {"[2001:db8::1]:8443", AF_INET6, 8443, ""},
        {"2001:db8::1", AF_INET6, 0, "[2001:db8::1]:0"},
        {"[::ffff:1.2.3.4]:5", AF_INET6, 5, ""},
        {"255.255.255.255:65535", AF_INET, 65535, ""},
    };
    for (const auto& c : cases) {
        SocketAddress addr(c.text);
        ASSERT_TRUE(addr.valid()) << c.text;
        EXPECT_EQ(addr.family(), c.family) << c.text;
        EXPECT_EQ(addr.port(), c.port) << c.text;
        EXPECT_EQ(addr.str(), c.printed.empty() ? std::string{c.text} : c.printed) << c.text;
    }
}

TEST(SocketAddress, RejectedTexts) {
    // Host names are refused, not looked up. A port has to be a number of at most 65535 with
    // nothing after it, and brackets must be single and closed.
    const std::string_view texts[] = {
        "10.0.0.1:http",
        "10.0.0.1:70000",
        "example.com:80",
        "localhost",
        "",
        "[::1",
        "[[::1]]:80",
        "1.2.3.4:80x",
        "1234:5678:9abc:def0:1234:5678:9abc:def0:1234:5678:9abc",
        "[1.2.3.4]x",
    };
    for (auto text : texts) {
        SocketAddress addr(text);
        EXPECT_FALSE(addr.valid()) << text;
        EXPECT_EQ(addr.port(), 0) << text;
    }
    // 46 characters or more never parse, even when they would be an address
    std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    // Six groups of four digits with their colons take 30 characters and the dotted part 15, which
    // makes 45, the longest plain form.
    ASSERT_EQ(longest.size(), 45u);
    EXPECT_TRUE(SocketAddress(longest, 1).valid());
    // Both scopes mean interface 1, and the second has just one more zero: 39 + 1 + 5 = 45
    // characters pass, 46 do not. Only the length can explain the different results.
    std::string scoped45 = "fe80:0000:0000:0000:0000:0000:0000:0001%00001";
    std::string scoped46 = "fe80:0000:0000:0000:0000:0000:0000:0001%000001";
    ASSERT_EQ(scoped46.size(), 46u);
    ASSERT_EQ(scoped45.size(), 45u);
    EXPECT_TRUE(SocketAddress(scoped45, 1).valid());
    EXPECT_FALSE(SocketAddress(scoped46, 1).valid());
}

// The interface name after % is turned into its index in sin6_scope_id and back into the name when
// printed. An unknown interface makes the whole address invalid rather than dropping the scope.
TEST(SocketAddress, ScopedIpv6) {
    SocketAddress addr("fe80::1%lo", 53);
    ASSERT_TRUE(addr.valid());
    EXPECT_EQ(addr.family(), AF_INET6);
    EXPECT_EQ(addr.host_str(), "fe80::1%lo");
    EXPECT_EQ(addr.str(), "[fe80::1%lo]:53");
    auto* raw = reinterpret_cast<const sockaddr_in6*>(addr.c_sockaddr());
    EXPECT_EQ(raw->sin6_scope_id, if_nametoindex("lo"));
    SocketAddress from_text(std::string_view{"[fe80::1%lo]:53"});
    EXPECT_EQ(from_text, addr);
    EXPECT_FALSE(SocketAddress("fe80::1%nosuchif0", 1).valid());
}

TEST(SocketAddress, FromBytesAndIpAddress) {
    const uint8_t v4[] = {192, 168, 1, 2};
    SocketAddress a(std::span<const uint8_t>(v4), 8080);
    EXPECT_EQ(a.str(), "192.168.1.2:8080");
    EXPECT_EQ(a.c_socklen(), sizeof(sockaddr_in));
    // Three bytes fit neither address family, so the result is invalid.
    EXPECT_FALSE(SocketAddress(std::span<const uint8_t>(v4, 3), 1).valid());
    IpAddress ip = a.address();
    // The index of the variant tells the family: 0 for no address, 1 for IPv4 and 2 for IPv6.
    ASSERT_EQ(ip.index(), 1u);
    EXPECT_EQ(SocketAddress(ip, 8080), a);
    EXPECT_FALSE(SocketAddress(IpAddress{}, 1).valid());
    SocketAddress v6("[2001:db8::5]:1");
    EXPECT_EQ(v6.address().index(), 2u);
    EXPECT_EQ(v6.c_socklen(), sizeof(sockaddr_in6));
    EXPECT_EQ(SocketAddress(v6.c_sockaddr()), v6);
    EXPECT_FALSE(SocketAddress(static_cast<const sockaddr*>(nullptr)).valid());
}

TEST(SocketAddress, FamilyQueries) {
    struct Case {
        std::string_view text;
        bool v4, v6, mapped, loopback, any;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, false, true, false},    {"127.9.9.9", true, false, false, true, false},
        {"0.0.0.0", true, false, false, false, true},      {"::1", false, true, false, true, false},
        {"::", false, true, false, false, true},           {"::ffff:127.0.0.1", true, true, true, true, false},
        {"::ffff:0.0.0.0", true, true, true, false, true}, {"2001:db8::1", false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SocketAddress a(c.text, 1);
        EXPECT_EQ(a.is_ipv4(), c.v4) << c.text;
        EXPECT_EQ(a.is_ipv6(), c.v6) << c.text;
        EXPECT_EQ(a.is_ipv4_mapped(), c.mapped) << c.text;
        EXPECT_EQ(a.is_loopback(), c.loopback) << c.text;
        EXPECT_EQ(a.is_any(), c.any) << c.text;
    }
    SocketAddress mapped("::ffff:10.1.2.3", 0);
    // Code that compares or matches bytes must choose its form: addr() gives all 16 bytes of a
    // mapped address, addr_unmapped() just the 4 embedded ones.
    EXPECT_EQ(mapped.addr().size(), 16u);
    EXPECT_EQ(mapped.addr_unmapped().size(), 4u);
    EXPECT_EQ(mapped.addr_unmapped()[0], 10);
    SocketAddress empty;
    EXPECT_TRUE(empty.addr().empty());
    EXPECT_EQ(empty.c_socklen(), 0u);
    EXPECT_EQ(empty.address().index(), 0u);
}

// IPv4 turns into the mapped form and back without loss, and a cast to the family it already has
// changes nothing. A native IPv6 address has no IPv4 form, so that cast is invalid, as is one from
// an empty address or to a family other than the two.
TEST(SocketAddress, FamilyCast) {
    SocketAddress v4("1.2.3.4:5");
    SocketAddress mapped = v4.socket_family_cast(AF_INET6);
    EXPECT_EQ(mapped.str(), "[::ffff:1.2.3.4]:5");
    EXPECT_EQ(mapped.socket_family_cast(AF_INET), v4);
    EXPECT_EQ(v4.socket_family_cast(AF_INET), v4);
    EXPECT_EQ(mapped.socket_family_cast(AF_INET6), mapped);
    EXPECT_FALSE(SocketAddress("[2001:db8::1]:5").socket_family_cast(AF_INET).valid());
    EXPECT_FALSE(SocketAddress().socket_family_cast(AF_INET6).valid());
    EXPECT_FALSE(v4.socket_family_cast(AF_UNIX).valid());
    EXPECT_EQ(v4.to_ipv4_mapped(), mapped);
    EXPECT_EQ(mapped.to_ipv4_unmapped(), v4);
}

TEST(SocketAddress, PortChanges) {
    SocketAddress a("1.2.3.4:5");
    a.set_port(65000);
    EXPECT_EQ(a.port(), 65000);
    SocketAddress empty;
    // An empty address has no family to hold a port, so setting one has no effect and the address
    // stays invalid.
    empty.set_port(80);
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.port(), 0);
    EXPECT_EQ(empty.str(), ":0");
    EXPECT_EQ(empty.host_str(true), "");
}

TEST(SocketAddress, EqualityIsSymmetric) {
    SocketAddress empty;
    SocketAddress a("1.2.3.4:5");
    EXPECT_FALSE(empty == a);
    EXPECT_FALSE(a == empty);
    EXPECT_TRUE(empty == SocketAddress());
    EXPECT_TRUE(a == SocketAddress("1.2.3.4:5"));
    EXPECT_TRUE(a != SocketAddress("1.2.3.4:6"));
    // The plain and mapped forms of one address are unequal; callers that want them to match must
    // convert one of them first.
    EXPECT_FALSE(a == a.to_ipv4_mapped());
}

TEST(SocketAddress, Ordering) {
    SocketAddress empty;
    SocketAddress v4_low_port("9.9.9.9:1");
    SocketAddress v4_high_port("1.1.1.1:2");
    SocketAddress v6("[::1]:1");
    EXPECT_TRUE(v4_low_port < v6);
    EXPECT_FALSE(v6 < v4_low_port);
    EXPECT_TRUE(v4_low_port < v4_high_port);  // port before address
    EXPECT_TRUE(empty < v4_low_port);
    EXPECT_FALSE(v4_low_port < empty);
    EXPECT_FALSE(empty < SocketAddress());
    std::set<SocketAddress> ordered{v6, v4_high_port, empty, v4_low_port};
    std::vector<SocketAddress> expected{empty, v4_low_port, v4_high_port, v6};
    EXPECT_EQ(std::vector<SocketAddress>(ordered.begin(), ordered.end()), expected);
}

TEST(SocketAddress, Hashing) {
    std::unordered_set<SocketAddress> set{SocketAddress("1.2.3.4:5"), SocketAddress("1.2.3.4:5"),
                                          SocketAddress("[::1]:5")};
    EXPECT_EQ(set.size(), 2u);
    // The hash starts at 17 and multiplies by 31 before adding each value, so two zeros give 17 *
    // 31 * 31 = 16337.
    EXPECT_EQ(hash_combine(0, 0), 16337u);
    EXPECT_EQ(hash_combine(1, 2), 2u + 31u + 16337u);
    EXPECT_EQ(hash_combine(5, 7), (17u * 31u + 5u) * 31u + 7u);
    uint8_t v6[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    uint64_t w0, w1;
    std::memcpy(&w0, v6, 8);
    std::memcpy(&w1, v6 + 8, 8);
    // The IPv6 hash combines the two 8-byte halves in order: (17 * 31 + w0) * 31 + w1. Loading the
    // words with memcpy makes the expected value follow the machine's byte order.
    EXPECT_EQ(ip_address_hash(AF_INET6, v6), w1 + w0 * 31 + 16337);
    uint8_t v4[16] = {10, 0, 0, 1};
    uint32_t n;
    std::memcpy(&n, v4, 4);
    // An IPv4 address hashes to its own 4 bytes read as one number, and the rest of the buffer is
    // ignored. Other families give 0.
    EXPECT_EQ(ip_address_hash(AF_INET, v4), n);
    EXPECT_EQ(ip_address_hash(AF_UNIX, v4), 0u);
}

// These tests accept a bare address only: no port and no brackets, though IPv6 may carry a scope.
TEST(SocketAddress, LiteralTests) {
    EXPECT_TRUE(utils::is_valid_ip4("1.2.3.4"));
    EXPECT_FALSE(utils::is_valid_ip4("::1"));
    EXPECT_FALSE(utils::is_valid_ip4("1.2.3.4:80"));
    EXPECT_TRUE(utils::is_valid_ip6("::1"));
    EXPECT_TRUE(utils::is_valid_ip6("fe80::1%lo"));
    EXPECT_FALSE(utils::is_valid_ip6("[::1]"));
    EXPECT_FALSE(utils::is_valid_ip6("1.2.3.4"));
    EXPECT_FALSE(utils::is_valid_ip6("host"));
}

TEST(SocketAddress, Formatter) {
    EXPECT_EQ(fmt::format("<{}>", SocketAddress("[::1]:53")), "<[::1]:53>");
}

}  // namespace
}  // namespace hc
