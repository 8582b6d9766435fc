// The kw:// codec: varints, TLV entries, the strict base64url text and the record.
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/deeplink/deeplink.h"
#include "keelway/deeplink/pem.h"
#include "test_support.h"

namespace hc::deeplink {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// One entry with a one-byte tag and length (tests keep values short).
Bytes tlv(uint8_t tag, const Bytes& value) {
    return cat({{tag, uint8_t(value.size())}, value});
}

Bytes tlv(uint8_t tag, std::string_view value) {
    return tlv(tag, text(value));
}

std::string link_of(const Bytes& bytes) {
    return "kw://?" + utils::encode_base64(bytes, true);
}

// The four required fields.
const Bytes REQUIRED = cat({tlv(1, "vpn.test"), tlv(2, "192.0.2.1:443"), tlv(5, "alice"), tlv(6, "pw")});

template <typename T>
std::string error_text(const Result<T>& r) {
    const auto* e = std::get_if<DeepLinkError>(&r);
    return e == nullptr ? std::string("(no error)") : e->text();
}

struct DecodeCase {
    std::string name;
    std::string link;
    std::string error;  // empty: decodes
    std::function<void(const DeepLinkConfig&)> check = nullptr;
};

TEST(DeepLinkDecode, Table) {
    const std::vector<DecodeCase> cases = {
            {"prefix alone", "kw://", "Missing required field: hostname"},
            {"prefix with question mark alone", "kw://?", "Missing required field: hostname"},
            {"upper-case scheme", "KW://?AAEC", "Invalid URI scheme: expected 'kw://', got 'KW://?AAEC'"},
            {"four bytes", "kw:/", "Invalid URI scheme: expected 'kw://', got 'kw:/'"},
            {"long wrong input shows 20 characters", "https://example.com/a-long-path",
             "Invalid URI scheme: expected 'kw://', got 'https://example.com/'"},
            {"a character of several bytes counts once", "\xc3\xa9\xc3\xa9\xc3\xa9-0123456789abcdefghij",
             "Invalid URI scheme: expected 'kw://', got '\xc3\xa9\xc3\xa9\xc3\xa9-0123456789abcdef'"},
            {"question mark in the body", "kw://??", "Invalid base64url encoding: Invalid byte 63, offset 0."},
            {"padding", "kw://?AAECAQ==", "Invalid base64url encoding: Invalid padding"},
            {"standard alphabet", "kw://?AA+C", "Invalid base64url encoding: Invalid byte 43, offset 2."},
            {"six-bit remainder", "kw://?AAECA",
             "Invalid base64url encoding: Encoded text cannot have a 6-bit remainder."},
            {"unused bits set", "kw://?AAB", "Invalid base64url encoding: Invalid last symbol 66, offset 2."},
            {"space is not stripped", "kw://? AAEC", "Invalid base64url encoding: Invalid byte 32, offset 0."},
            {"no tag 0", link_of(REQUIRED), "",
             [](const DeepLinkConfig& c) {
                 EXPECT_EQ(c.hostname, "vpn.test");
                 EXPECT_EQ(c.addresses, std::vector<std::string>{"192.0.2.1:443"});
                 EXPECT_EQ(c.username, "alice");
                 EXPECT_EQ(c.password, "pw");
                 EXPECT_TRUE(c.has_ipv6);
                 EXPECT_EQ(c.upstream_protocol, Protocol::HTTP2);
                 EXPECT_FALSE(c.tls_profile.has_value());
                 EXPECT_FALSE(c.certificate.has_value());
             }},
            {"without the question mark", "kw://" + link_of(REQUIRED).substr(6), ""},
            {"versions 0, 1 and 2",
             link_of(cat({tlv(0, Bytes{0}), tlv(0, Bytes{1}), tlv(0, Bytes{2, 0xAA}), REQUIRED})), ""},
            {"version 3", link_of(cat({tlv(0, Bytes{3}), REQUIRED})),
             "Unsupported deep link version: 3 (max supported: 2)"},
            {"version in a long varint", link_of(cat({tlv(0, Bytes{0x40, 0x02}), REQUIRED})), ""},
            {"empty tag 0", link_of(cat({tlv(0, Bytes{}), REQUIRED})),
             "IO error: unexpected end of data while reading varint"},
            {"truncated entry", link_of(cat({Bytes{1, 10}, text("abcd")})),
             "Truncated TLV entry: tag 0x01 expects 10 bytes but only 4 remaining"},
            {"truncated entry with a wide tag", link_of(cat({REQUIRED, Bytes{0x41, 0x2C, 5}})),
             "Truncated TLV entry: tag 0x12c expects 5 bytes but only 0 remaining"},
            {"length in a long varint", link_of(cat({REQUIRED, Bytes{12, 0x40, 0x01, 'N'}})), "",
             [](const DeepLinkConfig& c) { EXPECT_EQ(c.name, "N"); }},
            {"tag without length", link_of(cat({REQUIRED, Bytes{12}})),
             "IO error: unexpected end of data while reading varint"},
            {"truncated 2-byte tag", link_of(cat({REQUIRED, Bytes{0x40}})), "IO error: truncated 2-byte varint"},
            {"truncated 4-byte length", link_of(cat({REQUIRED, Bytes{12, 0x80, 0}})),
             "IO error: truncated 4-byte varint"},
            {"truncated 8-byte tag", link_of(cat({REQUIRED, Bytes{0xC0, 0, 0}})), "IO error: truncated 8-byte varint"},
            {"tag 4 of two bytes", link_of(cat({REQUIRED, tlv(4, Bytes{1, 0})})),
             "Invalid boolean value: expected 0x00 or 0x01, got 0x01"},
            {"tag 4 empty", link_of(cat({REQUIRED, tlv(4, Bytes{})})),
             "Invalid boolean value: expected 0x00 or 0x01, got 0xff"},
            {"tag 7 of value 2", link_of(cat({REQUIRED, tlv(7, Bytes{2})})),
             "Invalid boolean value: expected 0x00 or 0x01, got 0x02"},
            {"flags set", link_of(cat({REQUIRED, tlv(4, Bytes{0}), tlv(7, Bytes{1}), tlv(10, Bytes{1})})), "",
             [](const DeepLinkConfig& c) {
                 EXPECT_FALSE(c.has_ipv6);
                 EXPECT_TRUE(c.skip_verification);
                 EXPECT_TRUE(c.anti_dpi);
             }},
            {"protocol 0", link_of(cat({REQUIRED, tlv(9, Bytes{0})})),
             "Invalid protocol byte: 0x00 (expected 0x01 for http2 or 0x02 for http3)"},
            {"protocol empty", link_of(cat({REQUIRED, tlv(9, Bytes{})})),
             "Invalid protocol byte: 0xff (expected 0x01 for http2 or 0x02 for http3)"},
            {"protocol http3", link_of(cat({REQUIRED, tlv(9, Bytes{2})})), "",
             [](const DeepLinkConfig& c) { EXPECT_EQ(c.upstream_protocol, Protocol::HTTP3); }},
            {"profile 7", link_of(cat({REQUIRED, tlv(16, Bytes{7})})),
             "Invalid TLS profile byte: 0x07 (expected 0x00..=0x06)"},
            {"profile of two bytes", link_of(cat({REQUIRED, tlv(16, Bytes{0x0b, 1})})),
             "Invalid TLS profile byte: 0x0b (expected 0x00..=0x06)"},
            {"profile 0 is kept", link_of(cat({REQUIRED, tlv(16, Bytes{0})})), "",
             [](const DeepLinkConfig& c) { EXPECT_EQ(c.tls_profile, TlsProfile::CHROME); }},
            {"unknown tags 17, 200 and 300 anywhere",
             link_of(cat({tlv(17, "x"), tlv(1, "vpn.test"), Bytes{0x40, 200, 2, 0xFF, 0xFE}, tlv(2, "a:1"),
                          tlv(5, "u"), Bytes{0x41, 0x2C, 0}, tlv(6, "p"), tlv(17, Bytes{})})),
             "",
             [](const DeepLinkConfig& c) {
                 EXPECT_EQ(c.hostname, "vpn.test");
                 EXPECT_EQ(c.password, "p");
             }},
            {"the last of two host names", link_of(cat({REQUIRED, tlv(1, "second.test")})), "",
             [](const DeepLinkConfig& c) { EXPECT_EQ(c.hostname, "second.test"); }},
            {"three addresses in link order", link_of(cat({REQUIRED, tlv(2, "b:2"), tlv(2, "c:3")})), "",
             [](const DeepLinkConfig& c) {
                 EXPECT_EQ(c.addresses, (std::vector<std::string>{"192.0.2.1:443", "b:2", "c:3"}));
             }},
            {"the second DNS list replaces the first",
             link_of(cat({REQUIRED, tlv(13, cat({Bytes{3}, text("1.1")})),
                          tlv(13, cat({Bytes{7}, text("tls://x"), Bytes{0}}))})),
             "",
             [](const DeepLinkConfig& c) { EXPECT_EQ(c.dns_upstreams, (std::vector<std::string>{"tls://x", ""})); }},
            {"an empty DNS list", link_of(cat({REQUIRED, tlv(13, Bytes{})})), "",
             [](const DeepLinkConfig& c) { EXPECT_TRUE(c.dns_upstreams.empty()); }},
            {"truncated DNS entry", link_of(cat({REQUIRED, tlv(13, cat({Bytes{9}, text("abc")}))})),
             "Truncated list entry: expected 9 bytes but only 3 remaining"},
            {"DNS entry length cut", link_of(cat({REQUIRED, tlv(13, Bytes{0x40})})),
             "IO error: truncated 2-byte varint"},
            {"DNS entry not UTF-8", link_of(cat({REQUIRED, tlv(13, Bytes{2, 'a', 0xFF})})),
             "Invalid UTF-8 string: invalid UTF-8 sequence of 1 bytes from index 1"},
            {"host name not UTF-8", link_of(cat({REQUIRED, tlv(1, Bytes{'h', 0xE2, 0x82})})),
             "Invalid UTF-8 string: incomplete UTF-8 byte sequence from index 1"},
            {"client random with mask", link_of(cat({REQUIRED, tlv(11, "a1b2/ffff")})), "",
             [](const DeepLinkConfig& c) { EXPECT_EQ(c.client_random, "a1b2/ffff"); }},
            {"client random odd", link_of(cat({REQUIRED, tlv(11, "a1b")})),
             "Invalid address format: client_random_prefix must be valid hex: Odd number of digits"},
            {"client random bad mask", link_of(cat({REQUIRED, tlv(11, "a1/zz")})),
             "Invalid address format: client_random_prefix mask must be valid hex: Invalid character 'z' at position 0"},
            {"client random bad prefix", link_of(cat({REQUIRED, tlv(11, "A1g0")})),
             "Invalid address format: client_random_prefix must be valid hex: Invalid character 'g' at position 2"},
            {"auth key bad", link_of(cat({REQUIRED, tlv(15, "0\xc3\xa9" "0")})),
             "Invalid address format: client_random_auth_key must be valid hex: Invalid character '\xc3\xa9' at "
             "position 1"},
            {"auth key odd", link_of(cat({REQUIRED, tlv(15, "abc")})),
             "Invalid address format: client_random_auth_key must be valid hex: Odd number of digits"},
            {"subscription only over https", link_of(cat({tlv(0, Bytes{2}), tlv(14, "https://sub.test/x")})), "",
             [](const DeepLinkConfig& c) {
                 EXPECT_EQ(c.subscription_url, "https://sub.test/x");
                 EXPECT_FALSE(c.hostname.has_value());
                 EXPECT_TRUE(c.addresses.empty());
             }},
            {"subscription only over http", link_of(tlv(14, "http://sub.test/x")),
             "Invalid subscription URL 'http://sub.test/x': must use the https:// scheme"},
            {"subscription in upper case", link_of(tlv(14, "HTTPS://sub.test")),
             "Invalid subscription URL 'HTTPS://sub.test': must use the https:// scheme"},
            {"empty password", link_of(cat({tlv(1, "h"), tlv(2, "a:1"), tlv(5, "u"), tlv(6, "")})),
             "Missing required field: password"},
            {"no addresses", link_of(cat({tlv(1, "h"), tlv(5, "u"), tlv(6, "p")})), "Missing required field: addresses"},
            {"no user name", link_of(cat({tlv(1, "h"), tlv(2, "a:1"), tlv(6, "p")})),
             "Missing required field: username"},
            {"empty host name", link_of(cat({tlv(1, ""), tlv(2, "a:1"), tlv(5, "u"), tlv(6, "p")})),
             "Missing required field: hostname"},
            {"an empty certificate is present", link_of(cat({REQUIRED, tlv(8, Bytes{})})), "",
             [](const DeepLinkConfig& c) { EXPECT_EQ(c.certificate, Bytes{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_deeplink(c.link);
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<DeepLinkConfig>(r)) << error_text(r);
            if (c.check) {
                c.check(std::get<DeepLinkConfig>(r));
            }
        } else {
            EXPECT_EQ(error_text(r), c.error);
        }
    }
}

TEST(DeepLinkError, DisplayAndDebugForms) {
    struct Row {
        DeepLinkError error;
        std::string text;
        std::string debug;
    };
    const std::vector<Row> rows = {
        {error::InvalidBase64{"Invalid padding"}, "Invalid base64url encoding: Invalid padding",
         "InvalidBase64(\"Invalid padding\")"},
        {error::TruncatedTlv{0xFF, 10, 4}, "Truncated TLV entry: tag 0xff expects 10 bytes but only 4 remaining",
         "TruncatedTlv { tag: 255, expected: 10, got: 4 }"},
        {error::MissingRequiredField{"username"}, "Missing required field: username",
         "MissingRequiredField(\"username\")"},
        {error::InvalidSubscriptionUrl{"ftp://x"}, "Invalid subscription URL 'ftp://x': must use the https:// scheme",
         "InvalidSubscriptionUrl(\"ftp://x\")"},
        {error::InvalidProtocol{3}, "Invalid protocol byte: 0x03 (expected 0x01 for http2 or 0x02 for http3)",
         "InvalidProtocol(3)"},
        {error::InvalidTlsProfile{0xff}, "Invalid TLS profile byte: 0xff (expected 0x00..=0x06)",
         "InvalidTlsProfile(255)"},
        {error::UnknownTlsProfile{"Chrome"}, "Unknown tls_profile value: Chrome", "UnknownTlsProfile(\"Chrome\")"},
        {error::UnsupportedVersion{7, 2}, "Unsupported deep link version: 7 (max supported: 2)",
         "UnsupportedVersion { found: 7, max_supported: 2 }"},
        {error::TruncatedListEntry{5, 1}, "Truncated list entry: expected 5 bytes but only 1 remaining",
         "TruncatedListEntry { expected: 5, got: 1 }"},
        {error::VarintOverflow{uint64_t{1} << 62}, "Varint value too large: 4611686018427387904 (max: 2^62-1)",
         "VarintOverflow(4611686018427387904)"},
        {error::InvalidCertificate{"truncated DER certificate"}, "Invalid certificate: truncated DER certificate",
         "InvalidCertificate(\"truncated DER certificate\")"},
        {error::InvalidUtf8{{0xC3}, "incomplete UTF-8 byte sequence from index 0"},
         "Invalid UTF-8 string: incomplete UTF-8 byte sequence from index 0",
         "InvalidUtf8([195], \"incomplete UTF-8 byte sequence from index 0\")"},
        {error::InvalidAddress{"x"}, "Invalid address format: x", "InvalidAddress(\"x\")"},
        {error::InvalidBoolean{0x12}, "Invalid boolean value: expected 0x00 or 0x01, got 0x12", "InvalidBoolean(18)"},
        {error::InvalidScheme{"a\"b\\"}, "Invalid URI scheme: expected 'kw://', got 'a\"b\\'",
         "InvalidScheme(\"a\\\"b\\\\\")"},
        {error::Io{"truncated 2-byte varint"}, "IO error: truncated 2-byte varint", "Io(\"truncated 2-byte varint\")"},
    };
    EXPECT_EQ(rows.size(), std::variant_size_v<DeepLinkError::Value>);
    for (const auto& r : rows) {
        EXPECT_EQ(r.error.text(), r.text);
        EXPECT_EQ(r.error.debug(), r.debug);
    }
}

TEST(DeepLinkVarint, WriteAndRead) {
    struct Row {
        uint64_t value;
        Bytes bytes;
    };
    const std::vector<Row> rows = {
        {0, {0x00}},
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x80, 0x00, 0x40, 0x00}},
        {(uint64_t{1} << 30) - 1, {0xBF, 0xFF, 0xFF, 0xFF}},
        {uint64_t{1} << 30, {0xC0, 0, 0, 0, 0x40, 0, 0, 0}},
        {VARINT_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        auto written = write_varint(r.value);
        ASSERT_TRUE(std::holds_alternative<Bytes>(written));
        EXPECT_EQ(std::get<Bytes>(written), r.bytes);
        auto read = read_varint(r.bytes, 0);
        ASSERT_TRUE((std::holds_alternative<std::pair<uint64_t, size_t>>(read)));
        EXPECT_EQ(std::get<0>(read), (std::pair<uint64_t, size_t>{r.value, r.bytes.size()}));
    }
    EXPECT_EQ(error_text(write_varint(uint64_t{1} << 62)), "Varint value too large: 4611686018427387904 (max: 2^62-1)");
    EXPECT_EQ(error_text(write_tlv(uint64_t{1} << 62, {})),
              "Varint value too large: 4611686018427387904 (max: 2^62-1)");

    // Longer forms than needed are read too, from any position.
    const Bytes longer{0xFF, 0x40, 0x05, 0x80, 0, 0, 5, 0xC0, 0, 0, 0, 0, 0, 0, 5};
    size_t pos = 1;
    for (int i = 0; i < 3; ++i) {
        auto r = read_varint(longer, pos);
        ASSERT_TRUE((std::holds_alternative<std::pair<uint64_t, size_t>>(r))) << error_text(r);
        EXPECT_EQ(std::get<0>(r).first, 5u);
        pos = std::get<0>(r).second;
    }
    EXPECT_EQ(pos, longer.size());

    const std::vector<std::pair<Bytes, std::string>> failures = {
        {{}, "IO error: unexpected end of data while reading varint"},
        {{0x40}, "IO error: truncated 2-byte varint"},
        {{0x80, 1, 2}, "IO error: truncated 4-byte varint"},
        {{0xC0, 1, 2, 3, 4, 5, 6}, "IO error: truncated 8-byte varint"},
    };
    for (const auto& [bytes, message] : failures) {
        EXPECT_EQ(error_text(read_varint(bytes, 0)), message);
    }
    EXPECT_EQ(error_text(read_varint(Bytes{1, 2}, 2)), "IO error: unexpected end of data while reading varint");

    auto list = encode_list_value({"ab", "", std::string(64, 'x')});
    Bytes expected = cat({Bytes{2, 'a', 'b', 0, 0x40, 64}, Bytes(64, 'x')});
    EXPECT_EQ(std::get<Bytes>(list), expected);
    EXPECT_EQ(std::get<Bytes>(write_tlv(300, text("v"))), (Bytes{0x41, 0x2C, 1, 'v'}));
}

// The tags of a byte record, in order.
std::vector<uint64_t> tags_of(const Bytes& bytes) {
    std::vector<uint64_t> tags;
    size_t pos = 0;
    while (pos < bytes.size()) {
        auto [tag, after_tag] = std::get<0>(read_varint(bytes, pos));
        auto [length, after_length] = std::get<0>(read_varint(bytes, after_tag));
        tags.push_back(tag);
        pos = after_length + length;
    }
    return tags;
}

DeepLinkConfig required_only() {
    DeepLinkConfig c;
    c.hostname = "vpn.test";
    c.addresses = {"192.0.2.1:443", "[2001:db8::1]:443"};
    c.username = "alice";
    c.password = "pw";
    return c;
}

TEST(DeepLinkEncode, TagOrderAndDefaults) {
    DeepLinkConfig all = required_only();
    all.custom_sni = "front.test";
    all.has_ipv6 = false;
    all.skip_verification = true;
    all.certificate = Bytes{0x30, 0x00};
    all.upstream_protocol = Protocol::HTTP3;
    all.anti_dpi = true;
    all.client_random = "a1b2/ff00";
    all.name = "Home";
    all.dns_upstreams = {"tls://1.1.1.1", "8.8.8.8:53"};
    all.subscription_url = "https://sub.test/list";
    all.client_random_auth_key = "00ff";
    all.tls_profile = TlsProfile::FIREFOX;

    auto bytes = encode_tlv(all);
    ASSERT_TRUE(std::holds_alternative<Bytes>(bytes)) << error_text(bytes);
    EXPECT_EQ(tags_of(std::get<Bytes>(bytes)),
              (std::vector<uint64_t>{0, 1, 5, 6, 2, 2, 11, 15, 16, 3, 4, 7, 10, 8, 9, 12, 13, 14}));
    auto link = encode_deeplink(all);
    ASSERT_TRUE(std::holds_alternative<std::string>(link));
    EXPECT_EQ(std::get<std::string>(link).rfind("kw://?AAEC", 0), 0u);
    EXPECT_EQ(std::get<std::string>(link).find('='), std::string::npos);
    auto back = decode_deeplink(std::get<std::string>(link));
    ASSERT_TRUE(std::holds_alternative<DeepLinkConfig>(back)) << error_text(back);
    EXPECT_EQ(std::get<DeepLinkConfig>(back), all);

    DeepLinkConfig defaults = required_only();
    EXPECT_EQ(tags_of(std::get<Bytes>(encode_tlv(defaults))), (std::vector<uint64_t>{0, 1, 5, 6, 2, 2}));
    EXPECT_EQ(std::get<DeepLinkConfig>(decode_deeplink(std::get<std::string>(encode_deeplink(defaults)))), defaults);

    // Chrome is carried when set; empty optional texts are written, empty client random is not.
    defaults.tls_profile = TlsProfile::CHROME;
    defaults.custom_sni = "";
    defaults.client_random = "";
    defaults.client_random_auth_key = "";
    EXPECT_EQ(tags_of(std::get<Bytes>(encode_tlv(defaults))), (std::vector<uint64_t>{0, 1, 5, 6, 2, 2, 16, 3}));

    DeepLinkConfig empty_password = required_only();
    empty_password.password = "";
    EXPECT_EQ(error_text(encode_deeplink(empty_password)), "Missing required field: password");
    DeepLinkConfig no_host = required_only();
    no_host.hostname.reset();
    EXPECT_EQ(error_text(encode_tlv(no_host)), "Missing required field: hostname");
    DeepLinkConfig http_subscription;
    http_subscription.subscription_url = "http://sub.test";
    EXPECT_EQ(error_text(encode_deeplink(http_subscription)),
              "Invalid subscription URL 'http://sub.test': must use the https:// scheme");
    DeepLinkConfig short_subscription;
    short_subscription.subscription_url = "https:/";
    EXPECT_NE(validate_config(short_subscription), std::nullopt);
}

std::string random_text(std::mt19937_64& rng, size_t max_length, bool hex = false) {
    static constexpr std::string_view HEX = "0123456789abcdefABCDEF";
    static const std::vector<std::string> PIECES = {
        "a", "Z", "0", ".", ":", "/", " ", "\"", "\\", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91", "="};
    size_t length = std::uniform_int_distribution<size_t>(0, max_length)(rng);
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (hex) {
            out += HEX[rng() % HEX.size()];
        } else {
            out += PIECES[rng() % PIECES.size()];
        }
    }
    if (hex && out.size() % 2 != 0) {
        out.pop_back();
    }
    return out;
}

DeepLinkConfig random_config(std::mt19937_64& rng) {
    auto coin = [&rng] { return rng() % 2 == 0; };
    auto maybe = [&](size_t n, bool hex = false) -> std::optional<std::string> {
        if (coin()) {
            return std::nullopt;
        }
        return random_text(rng, n, hex);
    };
    DeepLinkConfig c;
    if (rng() % 5 == 0) {
        c.subscription_url = "https://" + random_text(rng, 20);
        c.hostname = maybe(10);
    } else {
        c.hostname = "h" + random_text(rng, 30);
        c.username = "u" + random_text(rng, 10);
        c.password = "p" + random_text(rng, 10);
        c.addresses.push_back(random_text(rng, 20));
    }
    for (size_t n = rng() % 4; n > 0; --n) {
        c.addresses.push_back(random_text(rng, 20));
    }
    c.custom_sni = maybe(20);
    c.has_ipv6 = coin();
    c.skip_verification = coin();
    c.anti_dpi = coin();
    if (coin()) {
        // Up to 200 bytes, so that lengths take both varint forms.
        c.certificate.emplace(rng() % 200);
        for (auto& b : *c.certificate) {
            b = uint8_t(rng());
        }
    }
    c.upstream_protocol = coin() ? Protocol::HTTP2 : Protocol::HTTP3;
    if (coin()) {
        std::string prefix = "a" + random_text(rng, 8, true) + "0";
        c.client_random = coin() ? prefix : prefix + "/" + random_text(rng, 8, true);
    }
    c.name = maybe(15);
    for (size_t n = rng() % 4; n > 0; --n) {
        c.dns_upstreams.push_back(random_text(rng, 90));
    }
    if (coin()) {
        c.client_random_auth_key = "0f" + random_text(rng, 16, true);
    }
    if (coin()) {
        c.tls_profile = static_cast<TlsProfile>(rng() % 7);
    }
    return c;
}

// basenc reads the padded body back to our TLV bytes.
TEST(DeepLinkEncode, SeededRecordsRoundTrip) {
    ASSERT_TRUE(testsupport::have_program("basenc"));
    std::mt19937_64 rng(47);
    std::string all_links;
    std::vector<Bytes> all_bytes;
    for (int i = 0; i < 300; ++i) {
        DeepLinkConfig c = random_config(rng);
        auto link = encode_deeplink(c);
        ASSERT_TRUE(std::holds_alternative<std::string>(link)) << error_text(link);
        auto back = decode_deeplink(std::get<std::string>(link));
        ASSERT_TRUE(std::holds_alternative<DeepLinkConfig>(back)) << error_text(back);
        EXPECT_EQ(std::get<DeepLinkConfig>(back), c) << i;
        if (i < 40) {
            std::string body = std::get<std::string>(link).substr(6);
            body.append((4 - body.size() % 4) % 4, '=');
            auto decoded = testsupport::run({"basenc", "--base64url", "-d"}, {.input = body});
            ASSERT_EQ(decoded.status, 0) << decoded.err;
            EXPECT_EQ(text(decoded.out), std::get<Bytes>(encode_tlv(c))) << i;
        }
    }
}

TEST(DeepLinkBase64, StrictDecoderBothAlphabets) {
    struct Row {
        std::string text;
        bool url_safe;
        std::variant<Bytes, std::string> expected;
    };
    const std::vector<Row> rows = {
        {"", true, Bytes{}},
        {"-_-_", true, Bytes{0xFB, 0xFF, 0xBF}},
        {"+/+/", false, Bytes{0xFB, 0xFF, 0xBF}},
        {"+/+/", true, std::string("Invalid byte 43, offset 0.")},
        {"-_", false, std::string("Invalid byte 45, offset 0.")},
        {"MAA", false, Bytes{0x30, 0x00}},
        {"MAB", false, std::string("Invalid last symbol 66, offset 2.")},
        {"MA=", false, std::string("Invalid padding")},
        {"=?", true, std::string("Invalid padding")},
        {"?=", true, std::string("Invalid byte 63, offset 0.")},
        {"AAAAA", true, std::string("Encoded text cannot have a 6-bit remainder.")},
        {"AAAA\xc3\xa9", true, std::string("Invalid byte 195, offset 4.")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(decode_base64_strict(r.text, r.url_safe), r.expected);
    }
}

}  // namespace
}  // namespace hc::deeplink
