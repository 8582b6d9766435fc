#include "keelway/dns/common/url.h"

#include <gtest/gtest.h>

namespace hc::dns {
namespace {

TEST(ParseUrl, Accepted) {
    struct Case {
        const char* text;
        Url url;
    } cases[] = {
        {"udp://1.2.3.4:53", {"udp", "", "", "1.2.3.4", 53, "", {}, {}}},
        {"UdP://Host.Example", {"udp", "", "", "Host.Example", {}, "", {}, {}}},
        {"tcp://[::1]:0053/x", {"tcp", "", "", "[::1]", 53, "/x", {}, {}}},
        {"tls://u%40x:p%3Ass@h:853", {"tls", "u@x", "p:ss", "h", 853, "", {}, {}}},
        {"tls://a@b@h", {"tls", "a@b", "", "h", {}, "", {}, {}}},
        {"h3://h:443/a?b#c", {"h3", "", "", "h", 443, "/a", "b", "c"}},
        {"udp://", {"udp", "", "", "", {}, "", {}, {}}},
        {"udp://h:", {"udp", "", "", "h", {}, "", {}, {}}},
        {"  https://H.Example\t:443  ", {"https", "", "", "h.example", {}, "/", {}, {}}},
        {"https://h:8443?q", {"https", "", "", "h", 8443, "/", "q", {}}},
        {"https:\\\\h\\dns-query", {"https", "", "", "h", {}, "/dns-query", {}, {}}},
        {"https://%48ost/", {"https", "", "", "host", {}, "/", {}, {}}},
        {"https://1.2.3.4/dns-query", {"https", "", "", "1.2.3.4", {}, "/dns-query", {}, {}}},
        {"https://0x7f.1/", {"https", "", "", "127.0.0.1", {}, "/", {}, {}}},
        {"https://017700000001./", {"https", "", "", "127.0.0.1", {}, "/", {}, {}}},
        {"https://4294967295", {"https", "", "", "255.255.255.255", {}, "/", {}, {}}},
        {"https://[2001:DB8::1]:443", {"https", "", "", "[2001:DB8::1]", {}, "/", {}, {}}},
        {"https://dns.example.com./", {"https", "", "", "dns.example.com.", {}, "/", {}, {}}},
        {"https://0x1g", {"https", "", "", "0x1g", {}, "/", {}, {}}},
    };
    for (const Case& c : cases) {
        std::optional<Url> url = parse_url(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(*url, c.url) << c.text;
    }
}

TEST(ParseUrl, Refused) {
    const char* cases[] = {
        "",
        "1.2.3.4",
        "dns.example",
        "1udp://h",
        "u_p://h",
        "udp:h",
        "udp:/h",
        "udp://:53",
        "udp://h:5x",
        "udp://h:65536",
        "udp://[::1",
        "udp://[::1]x",
        "udp://[1.2.3.4]",
        "udp://h^x",
        "udp://a b",
        "udp://h|x",
        "udp://h\xc3\xa9",
        "https://",
        "https:///x",
        "https://h%2fx",
        "https://1.2.3.256",
        "https://1.2.3.4.5",
        "https://0x100000000",
        "quic://h\\x",
        "https://08",
        "https://h.1",
        "https://caf\xc3\xa9.example",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_url(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace hc::dns
