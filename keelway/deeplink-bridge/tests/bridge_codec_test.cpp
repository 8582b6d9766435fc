// The bridge over this build's kw:// codec: an endpoint exported as a link and imported
// again reads back, through the endpoint reader, as the endpoint a link can carry.
#include <functional>

#include <gtest/gtest.h>

#include "keelway/deeplink-bridge/deeplink_bridge.h"
#include "keelway/deeplink-bridge/endpoint.h"
#include "keelway/deeplink/deeplink.h"

namespace hc {
namespace {

struct Converted {
    std::string text;
    std::string error;
};

// Both texts are copied before the bridge's buffers are freed, so the result owns its strings. The
// two free calls run unconditionally and take a null pointer for whichever side was not produced.
Converted convert(char* (*f)(const char*, FfiError**), const std::string& input) {
    FfiError* error = nullptr;
    char* out = f(input.c_str(), &error);
    Converted c;
    if (out != nullptr) {
        c.text = out;
    }
    if (error != nullptr) {
        c.error = deeplink_error_message(error);
    }
    deeplink_free_string(out);
    deeplink_free_error(error);
    return c;
}

Endpoint base() {
    Endpoint e;
    e.hostname = "vpn.test";
    e.addresses = {"192.0.2.1:443", "[2001:db8::1]:8443"};
    e.username = "alice";
    // The quote, the backslash and the newline each need an escape in TOML, so every case also
    // exercises escaping in both directions.
    e.password = "p\"w\\ \n";
    return e;
}

// The two blocks have different bodies, so a chain that came back in the wrong order would not
// compare equal.
const std::string CHAIN =
    "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\nMAEH\n-----END CERTIFICATE-----\n";

// The expected edit runs on a copy of the already edited endpoint, so a case lists only what the
// trip through a link changes.
struct Case {
    std::string name;
    std::function<void(Endpoint&)> given;
    std::function<void(Endpoint&)> expected;  // applied to the given endpoint
};

TEST(DeeplinkBridgeCodec, EndpointsReadBack) {
    auto none = [](Endpoint&) {};
    const std::vector<Case> cases = {
        {"defaults", none,
         [](Endpoint& e) {
             // An endpoint that names neither a protocol nor a profile reads back with both filled
             // in.
             e.upstream_protocol = "http2";
             e.tls_profile = "chrome";
         }},
        {"certificate chain, re-wrapped in order",
         [](Endpoint& e) {
             // Searching from offset 10 skips the marker at the start of CHAIN and finds the
             // second block. The input is therefore leading junk, the first block with CRLF line
             // ends, then the second block; what comes back must be CHAIN itself.
             e.certificate = "junk before\n-----BEGIN CERTIFICATE-----\r\nMAA=\r\n-----END CERTIFICATE-----\n" +
                             CHAIN.substr(CHAIN.find("-----BEGIN", 10));
         },
         [](Endpoint& e) {
             e.certificate = CHAIN;
             e.upstream_protocol = "http2";
             e.tls_profile = "chrome";
         }},
        {"name kept, empty name dropped", [](Endpoint& e) { e.name = "Home \xc3\xa9"; },
         [](Endpoint& e) {
             // The name is not touched here, so it must come back unchanged, its non-ASCII letter
             // included.
             e.upstream_protocol = "http2";
             e.tls_profile = "chrome";
         }},
        {"empty name", [](Endpoint& e) { e.name = ""; },
         [](Endpoint& e) {
             // A link does not keep an empty name apart from a missing one; it reads back as
             // unset.
             e.name.reset();
             e.upstream_protocol = "http2";
             e.tls_profile = "chrome";
         }},
        {"mask dropped", [](Endpoint& e) { e.client_random = "a1b2/ff00"; },
         [](Endpoint& e) {
             // The part from the slash onwards is lost.
             e.client_random = "a1b2";
             e.upstream_protocol = "http2";
             e.tls_profile = "chrome";
         }},
        {"http3 and every flag",
         [](Endpoint& e) {
             // The protocol and the flags are set away from their defaults, and the expected edit
             // fills in only the profile, so everything else must survive as given.
             e.upstream_protocol = "http3";
             e.has_ipv6 = false;
             e.skip_verification = true;
             e.anti_dpi = true;
             e.custom_sni = "front.test";
             e.client_random_auth_key = "00ff";
             e.dns_upstreams = {"tls://1.1.1.1", "8.8.8.8:53"};
         },
         [](Endpoint& e) { e.tls_profile = "chrome"; }},
        {"auto", [](Endpoint& e) { e.upstream_protocol = "auto"; },
         [](Endpoint& e) {
             // The protocol "auto" does not survive the link; it reads back like an unset one.
             e.upstream_protocol = "http2";
             e.tls_profile = "chrome";
         }},
        {"default profile", [](Endpoint& e) { e.tls_profile = "default"; },
         [](Endpoint& e) {
             e.upstream_protocol = "http2";
             // The word "default" and an empty profile differ: the first reads back as boringssl,
             // the second as chrome.
             e.tls_profile = "boringssl";
         }},
    };
    std::vector<Case> all = cases;
    for (std::string profile : {"chrome", "chrome_canary", "safari", "firefox", "okhttp", "openssl", "boringssl"}) {
        // The lambdas run after this loop has ended, so they capture the profile by value; a
        // reference would dangle.
        all.push_back({"profile " + profile, [profile](Endpoint& e) { e.tls_profile = profile; },
                       [profile](Endpoint& e) {
                           e.upstream_protocol = "http2";
                           e.tls_profile = profile;
                       }});
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        Endpoint given = base();
        c.given(given);
        std::string reason;
        std::optional<std::string> toml = serialize_endpoint(given, &reason);
        // The fatal form is needed because the next line dereferences the optional.
        ASSERT_TRUE(toml.has_value()) << reason;
        Converted link = convert(deeplink_from_endpoint_toml, *toml);
        ASSERT_EQ(link.error, "");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(link.text.rfind("kw://?AAEC", 0), 0u);
        Converted back = convert(deeplink_to_endpoint_toml, link.text);
        ASSERT_EQ(back.error, "");
        std::optional<Endpoint> read = deserialize_endpoint(back.text, &reason);
        ASSERT_TRUE(read.has_value()) << reason;
        Endpoint expected = given;
        c.expected(expected);
        EXPECT_EQ(*read, expected);
        // The link the bridge made is the codec's own.
        auto decoded = deeplink::decode_deeplink(link.text);
        // A decoding error stops the test here, before std::get would throw on the wrong
        // alternative.
        ASSERT_TRUE(std::holds_alternative<DeepLinkConfig>(decoded));
        EXPECT_EQ(std::get<Endpoint>(config_to_endpoint(std::move(std::get<DeepLinkConfig>(decoded)))), expected);
    }
}

TEST(DeeplinkBridgeCodec, RefusalsReachTheCaller) {
    Endpoint e = base();
    // The writer accepts an empty host name; the refusal comes only when the text is turned into a
    // link.
    e.hostname = "";
    EXPECT_EQ(convert(deeplink_from_endpoint_toml, *serialize_endpoint(e, nullptr)).error,
              "Missing required field: hostname");
    e = base();
    // Profile names are case-sensitive: "chrome" passes in the test above, "Chrome" does not.
    e.tls_profile = "Chrome";
    EXPECT_EQ(convert(deeplink_from_endpoint_toml, *serialize_endpoint(e, nullptr)).error,
              "unsupported tls_profile: Chrome");
    EXPECT_EQ(convert(deeplink_to_endpoint_toml, "kw://??").error,
              "Invalid base64url encoding: Invalid byte 63, offset 0.");
    // A link with nothing after the scheme is not an encoding error; it fails later, for lack of a
    // host name.
    EXPECT_EQ(convert(deeplink_to_endpoint_toml, "kw://").error, "Missing required field: hostname");
}

}  // namespace
}  // namespace hc
