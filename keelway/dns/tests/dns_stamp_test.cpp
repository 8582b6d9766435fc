#include "keelway/dns/dnsstamp/dns_stamp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"

namespace hc::dns {
namespace {

// A binary stamp put together field by field, as the stamp format lays it out.
struct StampBytes {
    Uint8Vector bytes;

    explicit StampBytes(uint8_t proto, uint64_t props = 0) {
        bytes.push_back(proto);
        for (int i = 0; i < 8; ++i) {
            bytes.push_back(static_cast<uint8_t>(props >> (8 * i)));
        }
    }
    StampBytes& lp(std::string_view field) {
        bytes.push_back(static_cast<uint8_t>(field.size()));
        bytes.insert(bytes.end(), field.begin(), field.end());
        return *this;
    }
    StampBytes& lp(const Uint8Vector& field) {
        bytes.push_back(static_cast<uint8_t>(field.size()));
        bytes.insert(bytes.end(), field.begin(), field.end());
        return *this;
    }
    StampBytes& raw(std::initializer_list<uint8_t> more) {
        bytes.insert(bytes.end(), more);
        return *this;
    }
    // Hash-list entries: length byte (high bit when another follows), then the hash.
    StampBytes& hashes(const std::vector<Uint8Vector>& list) {
        if (list.empty()) {
            bytes.push_back(0);
        }
        for (size_t i = 0; i < list.size(); ++i) {
            bytes.push_back(static_cast<uint8_t>(list[i].size() | (i + 1 < list.size() ? 0x80 : 0)));
            bytes.insert(bytes.end(), list[i].begin(), list[i].end());
        }
        return *this;
    }
    std::string text() const { return "sdns://" + utils::encode_base64(bytes, true); }
};

Uint8Vector filled(size_t n, uint8_t value) {
    return Uint8Vector(n, value);
}

TEST(ServerStamp, ReadsEachProtocol) {
    const Uint8Vector pk = filled(32, 0x11);
    const Uint8Vector h1 = filled(32, 0xa1);
    const Uint8Vector h2 = filled(32, 0xb2);

    auto plain = ServerStamp::from_sdns(StampBytes(0, 0x7).lp("8.8.8.8:53").text());
    ASSERT_TRUE(plain.has_value()) << plain.error()->str();
    EXPECT_EQ(plain->proto, PLAIN);
    EXPECT_EQ(plain->props, 7U);
    EXPECT_EQ(plain->server_addr_str, "8.8.8.8:53");

    auto crypt =
        ServerStamp::from_sdns(StampBytes(1, 1).lp("[2001:db8::2]:8443").lp(pk).lp("2.dnscrypt-cert.x").text());
    ASSERT_TRUE(crypt.has_value()) << crypt.error()->str();
    EXPECT_EQ(crypt->proto, DNSCRYPT);
    EXPECT_EQ(crypt->server_pk, pk);
    EXPECT_EQ(crypt->provider_name, "2.dnscrypt-cert.x");

    auto doh = ServerStamp::from_sdns(
        StampBytes(2, 0x0102030405060708ULL).lp("1.1.1.1").hashes({h1, h2}).lp("dns.x").lp("/dns-query").text());
    ASSERT_TRUE(doh.has_value()) << doh.error()->str();
    EXPECT_EQ(doh->proto, DOH);
    EXPECT_EQ(doh->props, 0x0102030405060708ULL);
    EXPECT_EQ(doh->hashes, (std::vector<Uint8Vector>{h1, h2}));
    EXPECT_EQ(doh->provider_name, "dns.x");
    EXPECT_EQ(doh->path, "/dns-query");

    auto dot = ServerStamp::from_sdns(StampBytes(3).lp("").hashes({}).lp("dot.x:853").text());
    ASSERT_TRUE(dot.has_value()) << dot.error()->str();
    EXPECT_EQ(dot->proto, TLS);
    EXPECT_TRUE(dot->hashes.empty());
    EXPECT_EQ(dot->provider_name, "dot.x:853");

    // An entry of length 0 adds no hash.
    auto doq = ServerStamp::from_sdns(StampBytes(4).lp(":784").raw({0x80}).hashes({h1}).lp("doq.x").text());
    ASSERT_TRUE(doq.has_value()) << doq.error()->str();
    EXPECT_EQ(doq->proto, DOQ);
    EXPECT_EQ(doq->server_addr_str, ":784");
    EXPECT_EQ(doq->hashes, std::vector<Uint8Vector>{h1});
}

TEST(ServerStamp, LabelBeforeAtIsSkipped) {
    std::string text = StampBytes(0).lp("9.9.9.9").text();
    auto with_label = ServerStamp::from_sdns("sdns://my server@" + text.substr(7));
    auto without = ServerStamp::from_sdns(text);
    ASSERT_TRUE(with_label.has_value());
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(*with_label, *without);
}

TEST(ServerStamp, Refusals) {
    const Uint8Vector pk = filled(32, 0x22);
    struct Case {
        std::string text;
        ServerStamp::FromStringError code;
        std::string short_text;
    } cases[] = {
        {"sdns://", ServerStamp::FSE_TOO_SHORT, "Stamp is too short"},
        {"sdns:/", ServerStamp::FSE_INVALID_PREFIX, "Stamps are expected to start with sdns://"},
        {"SDNS://AAcAAAAAAAAAAAAA", ServerStamp::FSE_INVALID_PREFIX, "Stamps are expected to start with sdns://"},
        {"https://dns.x", ServerStamp::FSE_INVALID_PREFIX, "Stamps are expected to start with sdns://"},
        {"sdns://AAcA*AAA", ServerStamp::FSE_INVALID_STAMP, "Invalid stamp"},
        {"sdns://AAcAA", ServerStamp::FSE_INVALID_STAMP, "Invalid stamp"},  // 5 characters: 1 left over
        {"sdns://BQ", ServerStamp::FSE_UNSUPPORTED_PROTO, "Unsupported stamp protocol identifier"},
        {StampBytes(0).lp("[::1]").text(), ServerStamp::FSE_TOO_SHORT, "Stamp is too short"},
        {StampBytes(0).lp("2001:db8::1").text(), ServerStamp::FSE_INVALID_HOST_PORT,
         "Can't extract host and/or port. IPv6 address not in square brackets"},
        {StampBytes(0).lp("1.2.3.4:").text(), ServerStamp::FSE_INVALID_HOST_PORT,
         "Can't extract host and/or port. Port after colon is empty in IPv4 address"},
        {StampBytes(0).lp("dns.example").text(), ServerStamp::FSE_INVALID_ADDRESS, "Invalid server address"},
        {StampBytes(0).lp("1.2.3.4:0").text(), ServerStamp::FSE_INVALID_PORT, "Invalid server port"},
        {StampBytes(0).lp("1.2.3.4:65536").text(), ServerStamp::FSE_INVALID_PORT, "Invalid server port"},
        {StampBytes(0).lp("1.2.3.4:53x").text(), ServerStamp::FSE_INVALID_PORT, "Invalid server port"},
        {StampBytes(0).lp("1.2.3.4:+53").text(), ServerStamp::FSE_INVALID_PORT,
         "Invalid server port: Invalid port specified in address field"},
        {StampBytes(0).lp("").raw({0, 0, 0, 0, 0, 0, 0}).text(), ServerStamp::FSE_GARBAGE_AFTER_END,
         "Invalid stamp (garbage after end)"},
        {StampBytes(0).lp(":53").raw({0, 0, 0, 0, 0}).text(), ServerStamp::FSE_GARBAGE_AFTER_END,
         "Invalid stamp (garbage after end)"},
        {StampBytes(0).lp(":000053").text(), ServerStamp::FSE_INVALID_STAMP,
         "Invalid stamp: Server address is required"},
        {StampBytes(2).lp("1.1.1.1").hashes({}).lp("dns.x").lp("/q").lp("8.8.8.8").text(),
         ServerStamp::FSE_GARBAGE_AFTER_END, "Invalid stamp (garbage after end)"},
        {StampBytes(2).lp("1.1.1.1").hashes({}).lp("dns.x").raw({5, '/', 'q'}).text(), ServerStamp::FSE_INVALID_STAMP,
         "Invalid stamp"},
        {StampBytes(2).lp("1.1.1.1").raw({0x81}).raw({1, 2, 3, 4, 5, 6, 7, 8}).text(), ServerStamp::FSE_INVALID_STAMP,
         "Invalid stamp"},
        {StampBytes(3).lp("1.1.1.1").hashes({filled(31, 1)}).lp("dot.x").text(), ServerStamp::FSE_INVALID_STAMP,
         "Invalid stamp: Invalid certificate hash length"},
        {StampBytes(3).lp("1.1.1.1").hashes({}).lp("").raw({0, 0, 0, 0, 0, 0}).text(),
         ServerStamp::FSE_GARBAGE_AFTER_END, "Invalid stamp (garbage after end)"},
        {StampBytes(3).lp("1.1.1.1:853").hashes({}).lp(":853").text(), ServerStamp::FSE_INVALID_STAMP,
         "Invalid stamp: Server hostname is required"},
        {StampBytes(3).lp("1.1.1.1:853").hashes({}).lp("dot.x:853").text(), ServerStamp::FSE_INVALID_STAMP,
         "Invalid stamp: Port specified in both address and hostname"},
        {StampBytes(4).lp("1.1.1.1").hashes({}).lp("doq.x:0").text(), ServerStamp::FSE_INVALID_PORT,
         "Invalid server port: Invalid port specified in hostname field"},
        {StampBytes(1).lp("1.2.3.4").lp(pk).lp("2.dnscrypt-cert.example:443").text(), ServerStamp::FSE_INVALID_STAMP,
         "Invalid stamp: Invalid DNSCrypt provider name"},
        {StampBytes(1).lp("").lp(pk).lp("2.dnscrypt-cert.example.com.").text(), ServerStamp::FSE_INVALID_STAMP,
         "Invalid stamp: Both the server address and provider name are required"},
        {StampBytes(1).lp("1.2.3.4").lp(pk).lp("2.dnscrypt").text(), ServerStamp::FSE_TOO_SHORT, "Stamp is too short"},
    };
    for (const Case& c : cases) {
        auto result = ServerStamp::from_sdns(c.text);
        ASSERT_TRUE(result.has_error()) << c.text;
        EXPECT_EQ(result.error()->code(), c.code) << c.text;
        EXPECT_EQ(result.error()->short_str(), c.short_text) << c.text;
    }
}

TEST(ServerStamp, ErrorTextForms) {
    auto result = ServerStamp::from_sdns(StampBytes(0).lp("2001:db8::1").text());
    ASSERT_TRUE(result.has_error());
    std::string full = result.error()->str();
    EXPECT_EQ(full.rfind("Error at ", 0), 0U) << full;
    EXPECT_NE(full.find(": Can't extract host and/or port\nCaused by: Error at "), std::string::npos) << full;
    EXPECT_NE(full.find(": IPv6 address not in square brackets"), std::string::npos) << full;
}

TEST(ServerStamp, UrlForms) {
    struct Case {
        const char* text;
        StampProtoType proto;
        const char* addr;
        const char* provider;
        const char* path;
        const char* str;
    } cases[] = {
        {"1.2.3.4", PLAIN, "1.2.3.4:0", "", "", "1.2.3.4"},
        {"1.2.3.4:5353", PLAIN, "1.2.3.4:5353", "", "", "1.2.3.4"},
        {"[::1]:53", PLAIN, "[::1]:53", "", "", "::1"},
        {"2001:db8::1", PLAIN, "[2001:db8::1]:0", "", "", "2001:db8::1"},
        {"tcp://1.2.3.4", PLAIN, "1.2.3.4", "", "", "1.2.3.4"},
        {"UDP://1.2.3.4:53", PLAIN, "1.2.3.4:53", "", "", "1.2.3.4"},
        {"https://1.2.3.4/dns-query", DOH, "1.2.3.4", "1.2.3.4", "/dns-query", "https://1.2.3.4/dns-query"},
        {"https://h:443", DOH, "h", "h", "/", "https://h/"},
        {"https://Dns.Example:8443/q?x=1#f", DOH, "dns.example:8443", "dns.example", "/q",
         "https://dns.example:8443/q"},
        {"h3://Dns.Example", DOH, "Dns.Example", "Dns.Example", "", "https://Dns.Example"},
        {"h3://dns.x:443/dns-query", DOH, "dns.x:443", "dns.x", "/dns-query", "https://dns.x:443/dns-query"},
        {"tls://user:pass@dns.x:853", TLS, "dns.x:853", "dns.x", "", "tls://dns.x:853"},
        {"tls://[2001:db8::53]", TLS, "[2001:db8::53]", "[2001:db8::53]", "", "tls://[2001:db8::53]"},
        {"quic://1.2.3.4:853", DOQ, "1.2.3.4:853", "1.2.3.4", "", "quic://1.2.3.4:853"},
    };
    for (const Case& c : cases) {
        auto result = ServerStamp::from_string(c.text);
        ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error()->str();
        EXPECT_EQ(result->proto, c.proto) << c.text;
        EXPECT_EQ(result->server_addr_str, c.addr) << c.text;
        EXPECT_EQ(result->provider_name, c.provider) << c.text;
        EXPECT_EQ(result->path, c.path) << c.text;
        EXPECT_FALSE(result->props.has_value()) << c.text;
        EXPECT_TRUE(result->server_pk.empty()) << c.text;
        EXPECT_TRUE(result->hashes.empty()) << c.text;
        EXPECT_EQ(result->str(), c.str) << c.text;
    }
}

TEST(ServerStamp, UrlRefusals) {
    struct Case {
        const char* text;
        ServerStamp::FromStringError code;
        const char* short_text;
    } cases[] = {
        {"sdns://AAcA*AAA", ServerStamp::FSE_INVALID_STAMP, "Invalid stamp"},
        {"sdns://", ServerStamp::FSE_TOO_SHORT, "Stamp is too short"},
        {"dnscrypt://x", ServerStamp::FSE_UNSUPPORTED_PROTO, "Unsupported stamp protocol identifier"},
        {"SDNS://host", ServerStamp::FSE_UNSUPPORTED_PROTO, "Unsupported stamp protocol identifier"},
        {"ftp://1.2.3.4", ServerStamp::FSE_UNSUPPORTED_PROTO, "Unsupported stamp protocol identifier"},
        {"dns.example", ServerStamp::FSE_UNSUPPORTED_URL,
         "Unsupported URL format: expected a valid DNS upstream URL (e.g., sdns://, https://, tls://, udp://, "
         "etc.)"},
        {"1.2.3.4:65536", ServerStamp::FSE_UNSUPPORTED_URL, nullptr},
        {"https://", ServerStamp::FSE_UNSUPPORTED_URL, nullptr},
        {"tls://d\xc3\xa9.example", ServerStamp::FSE_UNSUPPORTED_URL, nullptr},
        {"udp://1.2.3.4:65536", ServerStamp::FSE_UNSUPPORTED_URL, nullptr},
        {"udp://", ServerStamp::FSE_INVALID_HOST_PORT,
         "Can't extract host and/or port: Server hostname is not specified"},
        {"tls:///path", ServerStamp::FSE_INVALID_HOST_PORT,
         "Can't extract host and/or port: Server hostname is not specified"},
    };
    for (const Case& c : cases) {
        auto result = ServerStamp::from_string(c.text);
        ASSERT_TRUE(result.has_error()) << c.text;
        EXPECT_EQ(result.error()->code(), c.code) << c.text;
        if (c.short_text != nullptr) {
            EXPECT_EQ(result.error()->short_str(), c.short_text) << c.text;
        }
    }
}

TEST(ServerStamp, WritesAndReadsBack) {
    const Uint8Vector pk = filled(32, 0x5a);
    const Uint8Vector h1 = filled(32, 0x01);
    const Uint8Vector h2 = filled(32, 0x02);
    const std::string texts[] = {
        StampBytes(0, 5).lp("[fe80::1%eth0]:53").text(),
        StampBytes(1, 3).lp("1.2.3.4:5443").lp(pk).lp("2.dnscrypt-cert.example.org").text(),
        StampBytes(2, 1).lp("").hashes({h1, h2}).lp("dns.example:444").lp("/dns-query").text(),
        StampBytes(3, 0).lp("9.9.9.9").hashes({h1}).lp("dns.quad9.example").text(),
        StampBytes(4, 0xffffffffffffffffULL).lp(":853").hashes({}).lp("doq.example").text(),
    };
    for (const std::string& text : texts) {
        auto first = ServerStamp::from_sdns(text);
        ASSERT_TRUE(first.has_value()) << text << ": " << first.error()->str();
        EXPECT_EQ(first->str(), text);  // the writer lays the bytes out as the format does
        auto again = ServerStamp::from_sdns(first->str());
        ASSERT_TRUE(again.has_value()) << text;
        EXPECT_EQ(*again, *first) << text;
    }
}

// An IPv6 zone is part of the address text: a stamp reads the same on every machine,
// whether or not an interface of that name exists there.
TEST(ServerStamp, ZonesAreCheckedAsText) {
    struct Case {
        const char* address;
        bool accepted;
    } cases[] = {
        {"[fe80::1%eth0]:53", true},  {"[fe80::1%nosuch9]:53", true}, {"[fe80::1%7]", true},
        {"[fe80::1%lo]:5353", true},  {"[fe80::1%]:53", false},       {"[fe80::1%eth0%1]:53", false},
        {"[1.2.3.4%eth0]:53", false}, {"[fe80::g%eth0]:53", false},   {"[fe80::1%eth 0]:53", false},
        {"[fe80::1%eth0]:0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto stamp = ServerStamp::from_sdns(StampBytes(0).lp(c.address).text());
        EXPECT_EQ(stamp.has_value(), c.accepted) << (stamp.has_error() ? stamp.error()->str() : "");
        if (stamp.has_value()) {
            EXPECT_EQ(stamp->server_addr_str, c.address);
        }
    }
}

TEST(ServerStamp, PrettyUrl) {
    ServerStamp crypt;
    crypt.proto = DNSCRYPT;
    crypt.props = 0;
    crypt.server_addr_str = "1.2.3.4";
    crypt.server_pk = filled(32, 7);
    crypt.provider_name = "2.dnscrypt-cert.x";
    EXPECT_EQ(crypt.pretty_url(true), "dnscrypt://2.dnscrypt-cert.x");
    EXPECT_EQ(crypt.pretty_url(false), crypt.str());
    EXPECT_EQ(crypt.str().rfind("sdns://", 0), 0U);

    ServerStamp doh;
    doh.proto = DOH;
    doh.provider_name = "dns.x";
    doh.path = "/q";
    struct Case {
        const char* addr;
        const char* url;
    } cases[] = {
        {"", "https://dns.x/q"},
        {":8443", "https://dns.x:8443/q"},
        {"1.2.3.4:443", "https://dns.x:443/q"},
        {"[::1]:8443", "https://dns.x:8443/q"},
        {"[::1]", "https://dns.x/q"},
        {"[::1", "https://dns.x/q"},
    };
    for (const Case& c : cases) {
        doh.server_addr_str = c.addr;
        EXPECT_EQ(doh.pretty_url(false), c.url) << c.addr;
    }

    ServerStamp plain;
    plain.server_addr_str = "[::1";
    EXPECT_EQ(plain.pretty_url(true), "[::1");

    ServerStamp other = doh;
    other.proto = static_cast<StampProtoType>(9);
    other.server_addr_str = "1.1.1.1:53";
    EXPECT_EQ(other.pretty_url(true), "dns.x:53");
    other.props = 0;
    EXPECT_EQ(other.str(), "");
    EXPECT_EQ(enum_name(other.proto), "");
    EXPECT_EQ(enum_name(DOQ), "DOQ");
}

TEST(ServerStamp, OverlongFieldsWriteNothing) {
    ServerStamp stamp;
    stamp.proto = TLS;
    stamp.props = 0;
    stamp.provider_name = std::string(255, 'a');
    EXPECT_FALSE(stamp.str().empty());
    stamp.provider_name = std::string(256, 'a');
    EXPECT_EQ(stamp.str(), "");
    stamp.provider_name = "dot.x";
    stamp.hashes = {filled(127, 1)};
    EXPECT_FALSE(stamp.str().empty());
    stamp.hashes = {filled(128, 1)};
    EXPECT_EQ(stamp.str(), "");
}

}  // namespace
}  // namespace hc::dns
