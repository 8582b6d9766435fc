#include "common/ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace {

using common::IpAddress;
using common::IpPrefix;

TEST(CommonIpAddress, ParseAndCanonicalText) {
    const std::pair<std::string, std::string> cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"192.0.2.7", "192.0.2.7"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},                 // the longest run wins
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::102:304"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    };
    for (const auto& [in, out] : cases) {
        auto a = IpAddress::parse(in);
        ASSERT_TRUE(a.has_value()) << in;
        EXPECT_EQ(a->toString(), out) << in;
        EXPECT_EQ(IpAddress::parse(out), a) << out;
    }
}

TEST(CommonIpAddress, RejectsBadText) {
    const std::string bad[] = {
        "",
        "1.2.3",
        "1.2.3.4.5",
        "01.2.3.4",
        "1.2.3.04",
        "256.1.1.1",
        "1.2.3.4 ",
        " 1.2.3.4",
        "1..2.3",
        "1.2.3.",
        "0x1.2.3.4",
        "1.2.3.4/8",
        "[::1]",
        "::1:",
        ":::",
        "1:2:3:4:5:6:7:8:9",
        "1::2::3",
        "12345::",
        "1:2:3:4:5:6:7::8",
        "fe80::1%",
        "%eth0",
        "1.2.3.4%eth0",
        "::ffff:1.2.3",
        "1:2:3:4:5:1.2.3.4",
        "1.2.3.4::",
        "g::1",
        "localhost",
        "1:2:3:4:5:6:7:8::",
    };
    for (const auto& text : bad) EXPECT_FALSE(IpAddress::parse(text).has_value()) << text;
}

TEST(CommonIpAddress, Classes) {
    struct Case {
        std::string text;
        bool loopback, priv, linkLocal, unspecified, multicast;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, false, false, false},
        {"127.255.0.9", true, false, false, false, false},
        {"::1", true, false, false, false, false},
        {"::ffff:127.0.0.1", true, false, false, false, false},
        {"10.1.2.3", false, true, false, false, false},
        {"172.16.0.1", false, true, false, false, false},
        {"172.31.255.255", false, true, false, false, false},
        {"172.32.0.1", false, false, false, false, false},
        {"192.168.1.1", false, true, false, false, false},
        {"::ffff:192.168.1.1", false, true, false, false, false},
        {"fc00::1", false, true, false, false, false},
        {"fdff::1", false, true, false, false, false},
        {"169.254.1.1", false, false, true, false, false},
        {"fe80::1", false, false, true, false, false},
        {"febf::1", false, false, true, false, false},
        {"fec0::1", false, false, false, false, false},
        {"0.0.0.0", false, false, false, true, false},
        {"::", false, false, false, true, false},
        {"224.0.0.1", false, false, false, false, true},
        {"ff02::1", false, false, false, false, true},
        {"8.8.8.8", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto a = IpAddress::parse(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->isLoopback(), c.loopback) << c.text;
        EXPECT_EQ(a->isPrivate(), c.priv) << c.text;
        EXPECT_EQ(a->isLinkLocalUnicast(), c.linkLocal) << c.text;
        EXPECT_EQ(a->isUnspecified(), c.unspecified) << c.text;
        EXPECT_EQ(a->isMulticast(), c.multicast) << c.text;
    }
}

TEST(CommonIpAddress, MappedAndSockaddr) {
    auto mapped = IpAddress::parse("::ffff:10.0.0.1");
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->is6());
    EXPECT_TRUE(mapped->is4in6());
    const IpAddress v4 = mapped->unmap();
    EXPECT_TRUE(v4.is4());
    EXPECT_EQ(v4.toString(), "10.0.0.1");
    EXPECT_EQ(v4.v4HostOrder(), 0x0a000001u);
    EXPECT_EQ(v4, IpAddress::v4(0x0a000001u));
    EXPECT_NE(v4, *mapped);
    EXPECT_FALSE(IpAddress().valid());

    sockaddr_storage ss{};
    EXPECT_EQ(v4.toSockaddr(8080, &ss), sizeof(sockaddr_in));
    auto back = IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v4);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port), 8080);

    auto six = IpAddress::parse("2001:db8::5");
    EXPECT_EQ(six->toSockaddr(53, &ss), sizeof(sockaddr_in6));
    back = IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toString(), "2001:db8::5");

    auto zoned = IpAddress::parse("fe80::1%lo");
    zoned->toSockaddr(1, &ss);
    EXPECT_NE(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 0u);
    back = IpAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    EXPECT_EQ(back->toString(), "fe80::1%lo");
}

TEST(CommonIpPrefix, ParseMaskContain) {
    auto p = IpPrefix::parse("10.1.2.3/8");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->toString(), "10.1.2.3/8");
    EXPECT_EQ(p->masked().toString(), "10.0.0.0/8");
    EXPECT_TRUE(p->contains(*IpAddress::parse("10.255.0.1")));
    EXPECT_FALSE(p->contains(*IpAddress::parse("11.0.0.1")));
    EXPECT_FALSE(p->contains(*IpAddress::parse("::ffff:10.0.0.1")));  // families differ

    auto q = IpPrefix::parse("2001:DB8::1/33");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->masked().toString(), "2001:db8::/33");
    EXPECT_TRUE(q->contains(*IpAddress::parse("2001:db8:7fff::1")));
    EXPECT_FALSE(q->contains(*IpAddress::parse("2001:db8:8000::1")));

    EXPECT_EQ(IpPrefix::parse("0.0.0.0/0")->masked().toString(), "0.0.0.0/0");
    EXPECT_TRUE(IpPrefix::parse("0.0.0.0/0")->contains(*IpAddress::parse("1.2.3.4")));
    EXPECT_EQ(IpPrefix::parse("1.2.3.4/32")->masked().toString(), "1.2.3.4/32");
    EXPECT_EQ(IpPrefix::parse("::ffff:1.2.3.4/120")->masked().toString(), "::ffff:1.2.3.0/120");

    for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/", "10.0.0.0/-1", "::/129",
                            "fe80::1%eth0/64", "/8", "10.0.0.0/8/8", "10.0.0.0/+8"}) {
        EXPECT_FALSE(IpPrefix::parse(bad).has_value()) << bad;
    }
}

TEST(CommonHostPort, SplitAndJoin) {
    struct Case {
        std::string in;
        bool ok;
        std::string host, port;
    };
    const Case cases[] = {
        {"127.0.0.1:1080", true, "127.0.0.1", "1080"},
        {"[::1]:53", true, "::1", "53"},
        {"example.test:0", true, "example.test", "0"},
        {"h:65535", true, "h", "65535"},
        {":80", true, "", "80"},
        {"h:65536", false, "", ""},
        {"h:", false, "", ""},
        {"h:8a", false, "", ""},
        {"h", false, "", ""},
        {"::1:53", false, "", ""},
        {"[::1]", false, "", ""},
        {"[::1]x:53", false, "", ""},
        {"[::1]:53]", false, "", ""},
        {"a[b:53", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string host = "-", port = "-";
        EXPECT_EQ(common::splitHostPort(c.in, host, port), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.in;
            EXPECT_EQ(port, c.port) << c.in;
        }
    }
    EXPECT_EQ(common::joinHostPort("::1", "53"), "[::1]:53");
    EXPECT_EQ(common::joinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

}  // namespace
