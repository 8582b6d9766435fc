#include "keelway/dns/dnsstamp/dns_stamp_c.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"

namespace {

struct RecordFree {
    void operator()(DnsStampRecord* r) const { dns_stamp_record_free(r); }
};
struct TextFree {
    void operator()(char* t) const { dns_text_free(t); }
};
using RecordPtr = std::unique_ptr<DnsStampRecord, RecordFree>;
using TextPtr = std::unique_ptr<char, TextFree>;

// A DoH stamp with two hashes, laid out by hand: proto 2, props 1, address, hash list, host, path.
std::string doh_stamp_text() {
    std::vector<uint8_t> b{2, 1, 0, 0, 0, 0, 0, 0, 0};
    auto lp = [&](std::string_view s) {
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    };
    lp("1.1.1.1");
    b.push_back(0x80 | 32);
    b.insert(b.end(), 32, 0xaa);
    b.push_back(32);
    b.insert(b.end(), 32, 0xbb);
    lp("dns.example");
    lp("/dns-query");
    return "sdns://" + hc::utils::encode_base64(b, true);
}

TEST(DnsStampC, RoundTripsDohStampWithTwoHashes) {
    const std::string text = doh_stamp_text();
    char* error = nullptr;
    RecordPtr record{dns_stamp_from_text(text.c_str(), &error)};
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(record->proto, 2U);
    EXPECT_STREQ(record->server_addr, "1.1.1.1");
    EXPECT_STREQ(record->provider_name, "dns.example");
    EXPECT_STREQ(record->path, "/dns-query");
    EXPECT_EQ(record->server_pk, nullptr);
    EXPECT_EQ(record->server_pk_len, 0U);
    ASSERT_EQ(record->hashes_count, 2U);
    ASSERT_EQ(record->hashes[0].len, 32U);
    ASSERT_EQ(record->hashes[1].len, 32U);
    EXPECT_EQ(record->hashes[0].data[31], 0xaa);
    EXPECT_EQ(record->hashes[1].data[0], 0xbb);
    ASSERT_NE(record->properties, nullptr);
    EXPECT_EQ(*record->properties, 1U);

    TextPtr again{dns_stamp_to_text(record.get())};
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again.get(), text);
    TextPtr url{dns_stamp_to_url(record.get())};
    EXPECT_STREQ(url.get(), "https://dns.example/dns-query");
    TextPtr pretty{dns_stamp_to_pretty_url(record.get())};
    EXPECT_STREQ(pretty.get(), "https://dns.example/dns-query");

    // Without the properties word the text form is the readable URL.
    std::free(record->properties);
    record->properties = nullptr;
    TextPtr as_url{dns_stamp_to_text(record.get())};
    EXPECT_STREQ(as_url.get(), "https://dns.example/dns-query");
}

TEST(DnsStampC, DnsCryptUrlForms) {
    uint8_t pk[32] = {};
    uint64_t props = 0;
    char addr[] = "1.2.3.4";
    char name[] = "2.dnscrypt-cert.x";
    DnsStampRecord record{};
    record.proto = 1;
    record.server_addr = addr;
    record.provider_name = name;
    record.server_pk = pk;
    record.server_pk_len = sizeof pk;
    record.properties = &props;
    TextPtr url{dns_stamp_to_url(&record)};
    TextPtr text{dns_stamp_to_text(&record)};
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(url.get(), text.get());
    TextPtr pretty{dns_stamp_to_pretty_url(&record)};
    EXPECT_STREQ(pretty.get(), "dnscrypt://2.dnscrypt-cert.x");

    DnsStampRecord empty{};
    EXPECT_EQ(TextPtr(dns_stamp_to_pretty_url(&empty)), nullptr);  // a plain stamp without address
}

TEST(DnsStampC, BadStampGivesNullAndErrorText) {
    char* error = nullptr;
    RecordPtr record{dns_stamp_from_text("sdns://AAcA*AAA", &error)};
    EXPECT_EQ(record, nullptr);
    TextPtr owned{error};
    ASSERT_NE(owned, nullptr);
    std::string text = owned.get();
    EXPECT_EQ(text.rfind("Error at ", 0), 0U) << text;
    EXPECT_NE(text.find(": Invalid stamp"), std::string::npos) << text;
    EXPECT_EQ(dns_stamp_from_text("dns.example", nullptr), nullptr);
    dns_stamp_record_free(nullptr);
}

}  // namespace
