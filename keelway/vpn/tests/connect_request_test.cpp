/*
 * Fixes the exact form of proxy CONNECT requests and the reading of their refusals. A destination,
 * an application name and ready-encoded credentials go in, and the tests compare the resulting
 * pseudo-headers and the ordered field list. The same records then go through the log formatter,
 * which must hide the credentials without changing the record. Responses take the other direction:
 * status and warning fields are turned into an errno value.
 */
#include "keelway/vpn/connect_request.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"

namespace hc {
namespace {

std::optional<std::string> field(const HttpHeaders& h, std::string_view name) {
    auto v = http_headers_get_field(&h, name);
    return v.has_value() ? std::optional<std::string>{std::string(*v)} : std::nullopt;
}

TEST(ConnectRequest, Fields) {
    struct Case {
        const char* name;
        TunnelAddress destination;
        std::string app;
        std::string authority;
        std::string user_agent;
    };
    // A port of zero leaves the bare name as authority, and an empty application name becomes
    // "unknown". The 600-byte name is cut to 505 bytes, which with the four of "Mac " makes 509;
    // the last row reaches that length without being cut.
    std::vector<Case> cases{
        {"host name and port", NamePort{"example.org", 443}, "com.example.app", "example.org:443",
         "Mac com.example.app"},
        {"IPv6 in brackets", SocketAddress("::1", 80), "", "[::1]:80", "Mac unknown"},
        {"IPv4", SocketAddress("192.0.2.7", 8080), "curl", "192.0.2.7:8080", "Mac curl"},
        {"health check", NamePort{"_check", 0}, "", "_check", "Mac unknown"},
        {"udp stream", NamePort{std::string(UDP_STREAM_PSEUDO_HOST), 0}, "_udp2", "_udp2", "Mac _udp2"},
        {"icmp stream", NamePort{std::string(ICMP_STREAM_PSEUDO_HOST), 0}, "_icmp", "_icmp", "Mac _icmp"},
        {"long name cut", NamePort{"h", 1}, std::string(600, 'n'), "h:1", "Mac " + std::string(505, 'n')},
        {"exactly the limit", NamePort{"h", 1}, std::string(505, 'n'), "h:1", "Mac " + std::string(505, 'n')},
    };
    for (const auto& c : cases) {
        HttpHeaders h = make_connect_request(HTTP_CODEC_VERSION_2_0, c.destination, c.app, "Y3JlZHM=");
        EXPECT_EQ(h.version, HTTP_CODEC_VERSION_2_0) << c.name;
        EXPECT_EQ(h.method, "CONNECT") << c.name;
        EXPECT_EQ(h.authority, c.authority) << c.name;
        EXPECT_EQ(h.scheme, "") << c.name;
        EXPECT_EQ(h.path, "") << c.name;
        EXPECT_EQ(h.status, 0) << c.name;
        using F = std::vector<std::pair<std::string, std::string>>;
        // The vector comparison also fixes the order, and the length check below relies on
        // user-agent being the first field.
        EXPECT_EQ(h.fields, (F{{"user-agent", c.user_agent}, {"proxy-authorization", "Basic Y3JlZHM="}})) << c.name;
        EXPECT_LE(h.fields[0].second.size(), CONNECT_USER_AGENT_MAX);
    }
    EXPECT_EQ(make_connect_request(HTTP_CODEC_VERSION_3_0, NamePort{"h", 1}, "", "").version, HTTP_CODEC_VERSION_3_0);
}

TEST(ConnectRequest, Credentials) {
    // Two empty parts still leave the colon between them, so the result is the encoding of ":" and
    // not an empty string.
    EXPECT_EQ(encode_basic_credentials("", ""), "Og==");
    EXPECT_EQ(encode_basic_credentials("user", "pass"), "dXNlcjpwYXNz");
    // Neither part is escaped: a colon in the user name stays as it is.
    EXPECT_EQ(encode_basic_credentials("a:b", "c"), utils::encode_base64(utils::as_bytes("a:b:c"), false));
    // The standard alphabet with padding, never the URL-safe one.
    std::string creds = encode_basic_credentials("\xfb\xff", "\xfe");
    // The joined bytes are fb ff 3a fe. The first three give "+/86" and the last gives "/g==", so
    // both characters that differ in the URL-safe alphabet appear.
    EXPECT_EQ(creds, "+/86/g==");
    HttpHeaders h;
    add_proxy_authorization(h, creds);
    EXPECT_EQ(field(h, "Proxy-Authorization"), "Basic +/86/g==");
}

TEST(ConnectRequest, LogFormNeverCarriesCredentials) {
    std::string creds = encode_basic_credentials("alice", "s3cret-password");
    HttpHeaders h = make_connect_request(HTTP_CODEC_VERSION_2_0, NamePort{"example.org", 443}, "app", creds);
    // A second field with different letter case must be caught too: the expected text has one
    // stripped line for both.
    h.fields.emplace_back("Proxy-Authorization", "Basic second-copy");
    std::string text = headers_to_log_str(h);
    EXPECT_EQ(text,
              "CONNECT * HTTP/2.0\r\nHost: example.org:443\r\nuser-agent: Mac app\r\n"
              "proxy-authorization: Basic __stripped__\r\n\r\n");
    EXPECT_EQ(text.find(creds), std::string::npos);
    EXPECT_EQ(text.find("second-copy"), std::string::npos);
    // The record itself is left alone.
    EXPECT_EQ(field(h, "proxy-authorization"), "Basic " + creds);

    HttpHeaders response;
    response.version = HTTP_CODEC_VERSION_2_0;
    response.status = 407;
    response.fields = {{"proxy-authenticate", "Basic"}};
    EXPECT_EQ(headers_to_log_str(response), "HTTP/2.0 407\r\nproxy-authenticate: Basic\r\n\r\n");
}

TEST(ConnectRequest, RefusalErrors) {
    struct Case {
        int32_t status;
        std::vector<std::pair<std::string, std::string>> fields;
        int code;
    };
    // Only a 502 whose warning is the number 301 or 302 gets its own code. Leading zeros are
    // accepted, but a trailing space, a plus sign or a value too large for 32 bits falls back to
    // ECONNREFUSED. The rows with a second header show that its mere presence, even empty and in
    // either order, overrides the warning.
    std::vector<Case> cases{
        {502, {{"X-Warning", "302"}}, ETIMEDOUT},
        {502, {{"x-warning", "301"}}, ENETUNREACH},
        {502, {{"X-Warning", "0301"}}, ENETUNREACH},
        {502, {{"X-Warning", "301 "}}, ECONNREFUSED},
        {502, {{"X-Warning", "+301"}}, ECONNREFUSED},
        {502, {{"X-Warning", "303"}}, ECONNREFUSED},
        {502, {{"X-Warning", "99999999999"}}, ECONNREFUSED},
        {502, {{"X-Warning", ""}}, ECONNREFUSED},
        {502, {{"X-Halcove-Vpn-Error", "1"}, {"X-Warning", "301"}}, ECONNREFUSED},
        {502, {{"X-Warning", "301"}, {"x-halcove-vpn-error", ""}}, ECONNREFUSED},
        {502, {}, ECONNREFUSED},
        {403, {}, ECONNREFUSED},
        {503, {{"X-Warning", "301"}}, ECONNREFUSED},
        {407, {}, ECONNREFUSED},
    };
    for (const auto& c : cases) {
        HttpHeaders h;
        h.status = c.status;
        h.fields = c.fields;
        VpnError e = connect_error_from_response(h);
        EXPECT_EQ(e.code, c.code) << c.status << " " << (c.fields.empty() ? "" : c.fields[0].second);
        // The text is the same for each row, so only the code tells the refusals apart.
        EXPECT_STREQ(e.text, "Bad response status");
    }
}

}  // namespace
}  // namespace hc
