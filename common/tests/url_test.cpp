#include "common/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::parseUrl;

TEST(CommonUrl, Components) {
    struct Case {
        std::string text;
        std::string scheme, user, password, host, port, path, rawQuery, fragment;
        bool hasUser, hasPassword, hasFragment;
    };
    const Case cases[] = {
        {"https://example.test/sub", "https", "", "", "example.test", "", "/sub", "", "", false, false, false},
        {"HTTPS://Example.Test:8443/a%20b?x=1&y=%41#frag%20x", "https", "", "", "Example.Test", "8443", "/a b",
         "x=1&y=%41", "frag x", false, false, true},
        {"vless://uuid@[2001:db8::1]:443?type=xhttp#name", "vless", "uuid", "", "2001:db8::1", "443", "", "type=xhttp",
         "name", true, false, true},
        {"quic://user:p%40ss@h.test:1", "quic", "user", "p@ss", "h.test", "1", "", "", "", true, true, false},
        {"https://user:@h.test:1", "https", "user", "", "h.test", "1", "", "", "", true, true, false},
        {"https://a@b@h.test", "https", "a@b", "", "h.test", "", "", "", "", true, false, false},
        {"http://h.test:", "http", "", "", "h.test", "", "", "", "", false, false, false},
        {"http://h.test/?", "http", "", "", "h.test", "", "/", "", "", false, false, false},
        {"http://h.test#", "http", "", "", "h.test", "", "", "", "", false, false, true},
        {"wg://k@1.2.3.4:51820/?publickey=x", "wg", "k", "", "1.2.3.4", "51820", "/", "publickey=x", "", true, false,
         false},
        {"http://[fe80::1%25eth0]:80/", "http", "", "", "fe80::1%eth0", "80", "/", "", "", false, false, false},
        {"http://%C3%A9.test/", "http", "", "", "\xc3\xa9.test", "", "/", "", "", false, false, false},
        {"socks://dXNlcjpwYXNz@h:1080#a#b", "socks", "dXNlcjpwYXNz", "", "h", "1080", "", "", "a#b", true, false, true},
        {"file:///etc/x", "file", "", "", "", "", "/etc/x", "", "", false, false, false},
        {"http://h.test/p#\x01", "http", "", "", "h.test", "", "/p", "", "\x01", false, false, true},
    };
    for (const auto& c : cases) {
        std::string error;
        auto u = parseUrl(c.text, &error);
        ASSERT_TRUE(u.has_value()) << c.text << ": " << error;
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->user, c.user) << c.text;
        EXPECT_EQ(u->password, c.password) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->path, c.path) << c.text;
        EXPECT_EQ(u->rawQuery, c.rawQuery) << c.text;
        EXPECT_EQ(u->fragment, c.fragment) << c.text;
        EXPECT_EQ(u->hasUser, c.hasUser) << c.text;
        EXPECT_EQ(u->hasPassword, c.hasPassword) << c.text;
        EXPECT_EQ(u->hasFragment, c.hasFragment) << c.text;
        EXPECT_TRUE(u->opaque.empty()) << c.text;
    }
}

TEST(CommonUrl, RawFormsAndOpaque) {
    auto u = parseUrl("https://h/a%2Fb?q#f%21");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->rawPath, "/a%2Fb");
    EXPECT_EQ(u->rawFragment, "f%21");
    EXPECT_EQ(u->fragment, "f!");
    EXPECT_EQ(u->hostPort(), "h");

    u = parseUrl("vmess:eyJhZGQiOiIxIn0=?x=1#n");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "vmess");
    EXPECT_EQ(u->opaque, "eyJhZGQiOiIxIn0=");
    EXPECT_EQ(u->rawQuery, "x=1");
    EXPECT_EQ(u->host, "");

    EXPECT_EQ(parseUrl("http://[::1]:8080/")->hostPort(), "[::1]:8080");
    EXPECT_EQ(parseUrl("http://h:80")->hostPort(), "h:80");
}

TEST(CommonUrl, RejectsNonUrls) {
    const std::string bad[] = {
        "",
        "example.test/path",
        "://h",
        "1http://h",
        "ht tp://h",
        "http://h\n.test",
        "http://h.test/\x7f",
        "http://h%zz/",
        "http://h.test/%2",
        "http://h.test/#%g0",
        "http://h.test:80a/",
        "http://h.test:-1/",
        "http://[::1/",
        "http://[::1]x/",
        "http://h]x/",
        "http://a b/",
        "http://h%41/",  // an escape in a host must stand for a non-ASCII byte
        "http://us er@h/",
        "http://u%zz@h/",
        "http://h|x/",
    };
    for (const auto& text : bad) {
        std::string error;
        EXPECT_FALSE(parseUrl(text, &error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(CommonQuery, StrictAndLax) {
    auto q = common::parseQuery("type=xhttp&&path=%2Fa+b&sni=&flag&type=2&k%20=v%3D");
    ASSERT_TRUE(q);
    const common::QueryParams expected = {{"type", "xhttp"}, {"path", "/a b"}, {"sni", ""},
                                          {"flag", ""},      {"type", "2"},    {"k ", "v="}};
    EXPECT_EQ(*q, expected);
    EXPECT_EQ(*common::queryValue(*q, "type"), "xhttp");
    EXPECT_EQ(common::queryValue(*q, "TYPE"), nullptr);

    EXPECT_TRUE(common::parseQuery("")->empty());
    for (const char* bad : {"a=%zz", "a=1;b=2", "%=1", "a=1&b=%2"}) {
        EXPECT_FALSE(common::parseQuery(bad).has_value()) << bad;
    }
    const common::QueryParams lax = {{"a", "1"}, {"c", "3"}};
    EXPECT_EQ(common::parseQueryLax("a=1&b=%zz&x;y=2&c=3"), lax);
}

}  // namespace
