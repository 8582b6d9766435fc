/*
 * Pins down the lookup rules of the header list and the text forms of requests and responses. The
 * tests build messages by hand and compare lookups, the field view and the printed forms with
 * exact strings, so spacing, field order and line ends all count. Printing depends on the version:
 * HTTP/1.0 and 1.1 give a start line and the fields, while HTTP/2 and HTTP/3 requests also list
 * non-empty pseudo-headers.
 */
#include "keelway/http/headers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hc::http {
namespace {

// Flattens a view in iteration order, so one comparison checks both which fields are present and
// the order they come in.
std::vector<std::string> fields_of(const FieldsView& view) {
    std::vector<std::string> out;
    for (const auto& [name, value] : view) {
        out.push_back(fmt::format("{}={}", name, value));
    }
    return out;
}

TEST(HttpHeaders, LookupIsCaseInsensitiveButRemoveIsNot) {
    Headers h;
    h.put("Content-Length", "10");
    h.put("X-Empty", "");
    h.put("Accept", "a");
    h.put("ACCEPT", "b");
    h.put("accept", "c");

    EXPECT_EQ(h.get("content-length"), "10");
    // Removal matches the exact spelling, so the lowercase name takes out nothing although get()
    // has just found the field with it.
    EXPECT_EQ(h.remove("content-length"), 0U);
    EXPECT_EQ(h.get("Content-Length"), "10");

    // get() gives "" for a missing field and for an empty one alike; find() tells them apart.
    EXPECT_EQ(h.get("x-missing"), "");
    EXPECT_EQ(h.get("x-empty"), "");
    EXPECT_FALSE(h.find("x-missing").has_value());
    ASSERT_TRUE(h.find("x-empty").has_value());
    EXPECT_TRUE(h.contains("X-EMPTY"));

    std::vector<std::string_view> all;
    for (auto v : h.get_all("accept")) {
        all.push_back(v);
    }
    EXPECT_EQ(all, (std::vector<std::string_view>{"a", "b", "c"}));

    auto range = h.get_all("Accept");
    auto it = range.begin();
    ++it;
    // erase() returns the next match, so the iterator now stands on "c".
    it = it.erase();  // removes "ACCEPT"
    EXPECT_EQ(*it, "c");
    all.clear();
    for (auto v : h.get_all("accept")) {
        all.push_back(v);
    }
    EXPECT_EQ(all, (std::vector<std::string_view>{"a", "c"}));

    EXPECT_EQ(h.remove("Content-Length"), 1U);
    // Only the field spelled "accept" goes. "Accept" stays, which together with "X-Empty" leaves
    // two.
    EXPECT_EQ(h.remove("accept"), 1U);
    EXPECT_EQ(h.size(), 2U);
    EXPECT_EQ(to_string(h), "X-Empty: \r\nAccept: a\r\n");
}

TEST(HttpResponse, StatusTextFollowsVersion) {
    struct Case {
        uint32_t version;
        uint32_t status;
        std::string text;
    };
    // 257 is HTTP/1.1, where the text stays empty. For the higher versions here it is the code in
    // decimal, even for 258, which has no named constant.
    for (const auto& c : std::vector<Case>{
             {HTTP_2_0, 404, "404"}, {HTTP_1_1, 404, ""}, {HTTP_3_0, 204, "204"}, {257, 200, ""}, {258, 201, "201"}}) {
        Response r(c.version, c.status);
        EXPECT_EQ(r.status_text(), c.text) << c.version << " " << c.status;
    }
    Response r(HTTP_3_0, 200);
    // Changing the code rewrites the text too, so the two can't drift apart in HTTP/3.
    r.set_status_code(503);
    EXPECT_EQ(r.status_text(), "503");
    Response plain(HTTP_1_1);
    EXPECT_EQ(plain.status_code(), 200U);
    EXPECT_EQ(plain.status_text(), "");
}

TEST(HttpVersion, Helpers) {
    EXPECT_EQ(version_major(HTTP_1_1), 1U);
    EXPECT_EQ(version_minor(HTTP_1_1), 1U);
    EXPECT_EQ(make_version(3, 0), HTTP_3_0);
    EXPECT_EQ(version_to_string(HTTP_0_9), "HTTP/0.9");
    EXPECT_EQ(version_to_string(HTTP_2_0), "HTTP/2.0");
}

Request make_request(uint32_t version, std::string method, std::string path, std::string scheme = {},
                     std::string authority = {}) {
    Request r(version, std::move(method), std::move(path));
    r.set_scheme(std::move(scheme));
    r.set_authority(std::move(authority));
    return r;
}

TEST(HttpRequest, TextForms) {
    struct Case {
        Request request;
        std::string text;
    };
    Request with_field = make_request(HTTP_1_1, "GET", "/x");
    with_field.headers().put("Host", "h");
    Request h2_fields = make_request(HTTP_2_0, "GET", "/p", "https", "a.example");
    h2_fields.headers().put("accept", "*/*");
    // Empty parts get substitutes: in HTTP/1.x a missing method prints as OPTIONS and a missing
    // path as "*", while in HTTP/2 a placeholder names the absent pseudo-header. CONNECT prints
    // the authority as its target and therefore lists scheme and path below. Version 258 has no
    // form of its own and gives just the method.
    std::vector<Case> cases{
        {make_request(HTTP_1_1, "", "/"), "OPTIONS / HTTP/1.1\r\n\r\n"},
        {make_request(HTTP_1_1, "GET", ""), "GET * HTTP/1.1\r\n\r\n"},
        {make_request(HTTP_1_0, "GET", "/a"), "GET /a HTTP/1.0\r\n\r\n"},
        {with_field, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
        {make_request(HTTP_2_0, "CONNECT", ""), "CONNECT <empty :authority> HTTP/2.0\r\n\r\n"},
        {make_request(HTTP_2_0, "CONNECT", "/p", "https", "h:443"),
         "CONNECT h:443 HTTP/2.0\r\n:scheme: https\r\n:path: /p\r\n\r\n"},
        {make_request(HTTP_2_0, "GET", ""), "GET <empty :path> HTTP/2.0\r\n\r\n"},
        {h2_fields, "GET /p HTTP/2.0\r\n:scheme: https\r\n:authority: a.example\r\naccept: */*\r\n\r\n"},
        {make_request(HTTP_3_0, "POST", "/q", "", "b"), "POST /q HTTP/3.0\r\n:authority: b\r\n\r\n"},
        {make_request(258, "GET", "/z"), "GET \r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.request), c.text);
        EXPECT_EQ(fmt::format("{}", c.request), c.text);
    }
}

TEST(HttpResponse, TextForms) {
    Response ok(HTTP_1_1, 200);
    ok.set_status_text("OK");
    ok.headers().put("Server", "x");
    EXPECT_EQ(to_string(ok), "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n");
    // Without a status text the line ends right after the code, with no trailing space.
    EXPECT_EQ(to_string(Response(HTTP_1_1, 404)), "HTTP/1.1 404\r\n\r\n");
    EXPECT_EQ(to_string(Response(HTTP_2_0, 200)), "HTTP/2.0 200\r\n\r\n");
    EXPECT_EQ(fmt::format("{}", Response(HTTP_3_0, 503)), "HTTP/3.0 503\r\n\r\n");
}

TEST(HttpRequest, AllFieldsSkipsEmptyPseudoHeaders) {
    Request r = make_request(HTTP_2_0, "", "/p", "https", "");
    r.headers().put("a", "1");
    r.headers().put("b", "");
    // Empty pseudo-headers are left out, here :method and :authority, but an ordinary field with
    // an empty value stays.
    EXPECT_EQ(fields_of(r.all_fields()), (std::vector<std::string>{":scheme=https", ":path=/p", "a=1", "b="}));

    Request full = make_request(HTTP_2_0, "GET", "/", "http", "h");
    EXPECT_EQ(fields_of(full.all_fields()),
              (std::vector<std::string>{":method=GET", ":scheme=http", ":path=/", ":authority=h"}));
    EXPECT_TRUE(fields_of(Request(HTTP_2_0).all_fields()).empty());
    EXPECT_TRUE(fields_of(FieldsView(nullptr, nullptr)).empty());

    Response resp(HTTP_1_1);
    resp.headers().put("x", "y");
    // The :status value follows the status text, not the code: HTTP/1.1 defaults to code 200 with
    // an empty text, and the field is listed even so.
    EXPECT_EQ(fields_of(resp.all_fields()), (std::vector<std::string>{":status=", "x=y"}));
    EXPECT_EQ(fields_of(Response(HTTP_2_0, 204).all_fields()), (std::vector<std::string>{":status=204"}));
}

TEST(HttpHeaders, LogFormsStripCredentials) {
    Request r = make_request(HTTP_1_1, "CONNECT", "h:443");
    r.headers().put("Proxy-Authorization", "Basic dXNlcjpwYXNz");
    r.headers().put("authorization", "Bearer t");
    r.headers().put("X-Other", "v");
    EXPECT_EQ(log_string(r),
              "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: __stripped__\r\nauthorization: __stripped__\r\n"
              "X-Other: v\r\n\r\n");
    // to_string() keeps the credentials, which is why logging has a form of its own.
    EXPECT_NE(to_string(r).find("dXNlcjpwYXNz"), std::string::npos);
    EXPECT_EQ(log_string(r.headers()).find("Bearer"), std::string::npos);
    Response resp(HTTP_2_0, 407);
    resp.headers().put("PROXY-AUTHORIZATION", "secret");
    EXPECT_EQ(log_string(resp), "HTTP/2.0 407\r\nPROXY-AUTHORIZATION: __stripped__\r\n\r\n");
    EXPECT_EQ(log_value("Authorization", "x"), "__stripped__");
    // The whole name must match, in any letter case. A longer name with the same beginning keeps
    // its value.
    EXPECT_EQ(log_value("Authorizations", "x"), "x");
}

TEST(HttpRequest, TakeHeadersKeepsBodyFlag) {
    Request r(HTTP_1_1, "POST", "/");
    r.headers().put("a", "b");
    r.headers().set_has_body(true);
    Headers h = r.take_headers();
    EXPECT_TRUE(h.has_body());
    EXPECT_EQ(h.get("A"), "b");
}

}  // namespace
}  // namespace hc::http
