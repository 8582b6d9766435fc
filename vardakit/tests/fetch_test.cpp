#include "fetch.h"

#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "errors.h"
#include "subscription_fixture.h"
#include "test_support.h"
#include "version.h"

namespace vardakit {
namespace {

using testing::NoProxyEnv;
using testing::ScopedEnv;
using testing::SubscriptionServer;

constexpr const char* kLink1 =
    "vless://1b3c5d7e-1111-4222-8333-944455556666@a.example.com:443?type=xhttp&security=tls#one";
constexpr const char* kLink2 =
    "vless://1b3c5d7e-1111-4222-8333-944455556666@b.example.com:443?type=xhttp&security=tls#two";

std::string failureOf(const std::string& url, const FetchOptions& opt) {
    try {
        fetchSubscription(url, opt);
    } catch (const UserError& e) {
        return e.what();
    }
    return "no failure";
}

FetchOptions insecure() {
    FetchOptions o;
    o.allowInsecure = true;
    return o;
}

TEST(PrepareBody, TableOfBodies) {
    const std::string links = std::string(kLink1) + "\n" + kLink2 + "\n";
    const std::string b64 = common::base64Encode(links);
    std::string wrapped;  // base64 with a line break every 20 characters, as some servers send it
    for (size_t i = 0; i < b64.size(); i += 20) wrapped += b64.substr(i, 20) + "\r\n";
    const std::string rawUrl = common::base64Encode("\xfb\xff links", common::Base64::RawUrl);
    struct Case {
        std::string body, want;
    } cases[] = {
        {"  " + links + "\n\n", std::string(kLink1) + "\n" + kLink2},  // clear links: trimmed only
        {wrapped, links},                                              // base64 with line breaks
        {common::base64Encode(links, common::Base64::RawStd), links},  // standard without padding
        {rawUrl, "\xfb\xff links"},                                    // URL-safe without padding
        {" [1, 2] ", "[1, 2]"},                                        // a JSON array stays
        {"{\"a\":\"b c\"}", "{\"a\":\"b c\"}"},                        // a document stays
        {"not base64 at all!", "not base64 at all!"},                  // nothing decodes: trimmed body
        {"", ""},
        {"\xc2\xa0" + b64 + "\xe2\x80\xa8", links},  // Unicode white space around and inside
    };
    for (const auto& c : cases) EXPECT_EQ(prepareBody(c.body), c.want) << c.body;
}

TEST(SanitizeCookie, OnlyCookieOctetsReachTheHeader) {
    EXPECT_EQ(sanitizeCookieValue("0123456789abcdef0123456789abcdef"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(sanitizeCookieValue("a\r\nX-Injected: 1"), "\"aX-Injected: 1\"");
    EXPECT_EQ(sanitizeCookieValue("a;b\"c\\d"), "abcd");
    EXPECT_EQ(sanitizeCookieValue("a,b"), "\"a,b\"");
}

class FetchTest : public ::testing::Test {
protected:
    NoProxyEnv noProxy;
};

TEST_F(FetchTest, BodiesOverHttp) {
    SubscriptionServer srv;
    const std::string links = std::string(kLink1) + "\n" + kLink2 + "\n";
    std::string b64 = common::base64Encode(links);
    std::string wrapped;
    for (size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\n";
    srv.serve("b64", wrapped);
    srv.serve("plain", links);
    srv.serve("array", "[{\"outbounds\":[{\"protocol\":\"freedom\"}]}]\n");
    EXPECT_EQ(fetchSubscription(srv.url("/b64"), insecure()), links);
    EXPECT_EQ(fetchSubscription(srv.url("/plain"), insecure()), std::string(kLink1) + "\n" + kLink2);
    EXPECT_EQ(fetchSubscription(srv.url("/array"), insecure()), "[{\"outbounds\":[{\"protocol\":\"freedom\"}]}]");
}

TEST_F(FetchTest, SizeLimitAndStatus) {
    SubscriptionServer srv;
    std::string exact(kMaxSubscriptionBody, 'a');
    exact.front() = '{';  // kept as it is, so the whole body comes back
    srv.serve("exact", exact);
    srv.serve("over", exact + "a");
    EXPECT_EQ(fetchBody(srv.url("/exact"), insecure()).size(), kMaxSubscriptionBody);
    EXPECT_EQ(failureOf(srv.url("/over"), insecure()), "Не удалось прочитать подписку");
    EXPECT_EQ(failureOf(srv.url("/redirect"), insecure()), "Не удалось прочитать подписку");
    EXPECT_EQ(failureOf(srv.url("/status/404"), insecure()), "Не удалось прочитать подписку");
    EXPECT_EQ(failureOf(srv.url("/status/500"), insecure()), "Не удалось прочитать подписку");
    // The redirect was not followed: /plain was never asked for.
    for (const auto& r : srv.requests()) EXPECT_NE(r.value("path", ""), "/plain");
}

TEST_F(FetchTest, PlainHttpRefusedBeforeAnyRequest) {
    SubscriptionServer srv;
    srv.serve("plain", kLink1);
    EXPECT_EQ(failureOf(srv.url("/plain"), {}), "Для HTTP включите «Разрешать небезопасные» в форме подписки");
    std::string upper = srv.url("/plain");
    upper.replace(0, 4, "HTTP");
    EXPECT_EQ(failureOf(upper, {}), "Для HTTP включите «Разрешать небезопасные» в форме подписки");
    EXPECT_TRUE(srv.requests().empty());
    // The address is fetched in the letter case given.
    srv.serve("Plain", kLink2);
    std::string mixed = srv.url("/Plain");
    mixed.replace(0, 4, "hTtP");
    EXPECT_EQ(fetchSubscription(mixed, insecure()), kLink2);
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].value("path", ""), "/Plain");
}

TEST_F(FetchTest, SelfSignedCertificate) {
    SubscriptionServer srv(true);
    srv.serve("plain", kLink1);
    EXPECT_EQ(failureOf(srv.url("/plain"), {}), "Не удалось получить подписку");
    EXPECT_EQ(fetchSubscription(srv.url("/plain"), insecure()), kLink1);
    ASSERT_EQ(srv.requests().size(), 1u);  // the refused handshake never became a request
}

TEST_F(FetchTest, CookieOnlyWithTheFlag) {
    SubscriptionServer srv;
    srv.serve("plain", kLink1);
    FetchOptions o = insecure();
    o.cookie = "0123456789abcdef0123456789abcdef";
    fetchSubscription(srv.url("/plain"), o);  // cookie given, flag off
    o.sendCookie = true;
    fetchSubscription(srv.url("/plain"), o);
    o.cookie.clear();
    fetchSubscription(srv.url("/plain"), o);  // flag on, no value
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0]["cookie"].is_null());
    EXPECT_EQ(reqs[1]["cookie"], "HWID=0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(reqs[2]["cookie"].is_null());
}

TEST_F(FetchTest, RequestNamesTheProgramAndAcceptsEncodings) {
    SubscriptionServer srv;
    srv.serve("plain", kLink1);
    EXPECT_EQ(fetchSubscription(srv.url("/plain"), insecure()), kLink1);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["user_agent"], std::string("vardakit/") + kVersion);
    ASSERT_TRUE(reqs[0]["accept_encoding"].is_string());
    const std::string accepted = reqs[0]["accept_encoding"];
    for (const char* e : {"gzip", "deflate"}) EXPECT_NE(accepted.find(e), std::string::npos) << accepted;
}

TEST_F(FetchTest, GzipBodiesAreDecodedAndTheLimitIsOnTheDecodedSize) {
    SubscriptionServer srv;
    // Random bytes do not compress: 1 MiB of them is more than 1 MiB on the
    // wire, and still within the limit once decoded.
    std::mt19937 random(51);
    std::string noise(kMaxSubscriptionBody, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    srv.serve("noise", noise);
    srv.serve("over", std::string(kMaxSubscriptionBody + 1, '{'));  // a few KiB on the wire
    const std::string links = std::string(kLink1) + "\n" + kLink2;
    srv.serve("links", common::base64Encode(links));
    EXPECT_EQ(fetchBody(srv.url("/gzip/noise"), insecure()), noise);
    EXPECT_EQ(failureOf(srv.url("/gzip/over"), insecure()), "Не удалось прочитать подписку");
    EXPECT_EQ(fetchSubscription(srv.url("/gzip/links"), insecure()), links);
    EXPECT_EQ(srv.requests().size(), 3u);
}

TEST_F(FetchTest, RawSpaceInThePathIsEscaped) {
    SubscriptionServer srv;
    srv.serve("my list", kLink1);
    EXPECT_EQ(fetchSubscription(srv.url("/sub/my list"), insecure()), kLink1);
    EXPECT_EQ(fetchSubscription(srv.url("/sub/my%20list"), insecure()), kLink1);
    EXPECT_EQ(fetchSubscription(srv.url("/my list?x=1#frag"), insecure()), kLink1);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["path"], "/sub/my%20list");
    EXPECT_EQ(reqs[1]["path"], "/sub/my%20list");
    EXPECT_EQ(reqs[2]["path"], "/my%20list?x=1");
    // Outside the path a space still makes the address unusable, with no request.
    EXPECT_EQ(failureOf(srv.url("/plain?a b"), insecure()), "Некорректный адрес подписки");
    EXPECT_EQ(failureOf("http://127.0.0.1 :" + std::to_string(srv.port()) + "/x", insecure()),
              "Некорректный адрес подписки");
    EXPECT_EQ(srv.requests().size(), 3u);
}

TEST_F(FetchTest, ExchangeFailures) {
    uint16_t closed = testsupport::free_port();
    EXPECT_EQ(failureOf("http://127.0.0.1:" + std::to_string(closed) + "/x", insecure()),
              "Не удалось получить подписку");
    EXPECT_EQ(failureOf("https://127.0.0.1:99999/x", {}), "Некорректный адрес подписки");
    EXPECT_EQ(failureOf("https://127.0.0.1/a b\nc", {}), "Некорректный адрес подписки");
}

// A server that accepts and never answers: the whole exchange is bounded.
TEST_F(FetchTest, SilentServerTimesOut) {
    SubscriptionServer srv;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf(srv.url("/hang"), insecure()), "Не удалось получить подписку");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 11.5);
    EXPECT_LE(seconds, 30.0);
}

TEST_F(FetchTest, EnvironmentProxyIsUsed) {
    VARDA_REQUIRE_PROGRAM("tinyproxy");
    SubscriptionServer srv;
    srv.serve("plain", kLink1);
    testsupport::TempDir dir("varda-proxy");
    uint16_t port = testsupport::free_port();
    {
        std::ofstream conf(dir / "tinyproxy.conf");
        conf << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 10\n"
             << "LogLevel Info\nLogFile \"" << (dir / "proxy.log").string() << "\"\nViaProxyName \"vardatest\"\n";
    }
    testsupport::Child proxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
    ASSERT_TRUE(testsupport::wait_for_port(port)) << proxy.err();
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        ScopedEnv env(name, proxyUrl.c_str());
        EXPECT_EQ(fetchSubscription(srv.url("/plain"), insecure()), kLink1);
    }
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        // no_proxy exempts the server.
        ScopedEnv env(name, proxyUrl.c_str());
        ScopedEnv exempt("no_proxy", "127.0.0.1");
        EXPECT_EQ(fetchSubscription(srv.url("/plain"), insecure()), kLink1);
    }
    {
        // Under CGI, HTTP_PROXY is a request header of someone else's client.
        ScopedEnv env("HTTP_PROXY", proxyUrl.c_str());
        ScopedEnv cgi("REQUEST_METHOD", "GET");
        EXPECT_EQ(fetchSubscription(srv.url("/plain"), insecure()), kLink1);
    }
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(reqs[i]["via"].is_string()) << "request " << i << " did not pass the proxy";
        EXPECT_NE(reqs[i]["via"].get<std::string>().find("vardatest"), std::string::npos);
    }
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(reqs[i]["via"].is_null()) << "request " << i << " passed the proxy";

    // https goes through the proxy's CONNECT tunnel.
    SubscriptionServer tls(true);
    tls.serve("plain", kLink2);
    ScopedEnv env("https_proxy", proxyUrl.c_str());
    EXPECT_EQ(fetchSubscription(tls.url("/plain"), insecure()), kLink2);
    EXPECT_NE(testsupport::read_file(dir / "proxy.log").find("CONNECT 127.0.0.1:" + std::to_string(tls.port())),
              std::string::npos)
        << testsupport::read_file(dir / "proxy.log");
}

}  // namespace
}  // namespace vardakit
