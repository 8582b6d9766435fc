/*
 * Exercises CIDR ranges built from text, from address text plus a prefix, and from raw bytes.
 * Parsing, masks and membership are covered first, then ordering, splitting and copying. The
 * table-driven tests stream the case text into their failure messages, so a failing row can be
 * found without a debugger. Valid ranges are mostly compared through their printed form, which
 * shows the network address after the host bits are cleared, while rejected text goes through one
 * shared error check. The tests share only constants and helper functions, so they can run in any
 * order.
 */
#include "keelway/common/cidr_range.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"

namespace hc {
namespace {

using namespace std::string_view_literals;

// The wording is spelled out here, not taken from the code under test, so a changed message fails
// a test. The first two are address parser texts, also compared with code_text below; the third
// comes from the range itself and has no location in front.
constexpr std::string_view kParseFailed = "Failed to parse string to network address";
constexpr std::string_view kTooLong = "Address string too long";
constexpr std::string_view kBadPrefix = "Invalid prefix length";

// EXPECT is used because a gtest ASSERT cannot return from a function that yields a value. After a
// failed parse the caller carries on with an empty vector.
Uint8Vector bytes_of(std::string_view text) {
    auto parsed = CidrRange::get_address_from_string(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.has_value() ? *parsed : Uint8Vector{};
}

// A range's error is either one of the plain texts or the full text of an address parser error.
void expect_error(const CidrRange& range, std::string_view expected, std::string_view text) {
    EXPECT_FALSE(range.valid()) << text;
    EXPECT_TRUE(range.address().empty()) << text;
    EXPECT_TRUE(range.mask().empty()) << text;
    EXPECT_EQ(range.prefix_len(), 0U) << text;
    // Parser errors read "Error at location:line: text". Only the start and the end are compared,
    // because the line number in the middle moves whenever the parser source is edited.
    if (expected == kParseFailed || expected == kTooLong) {
        EXPECT_TRUE(range.error().starts_with("Error at ")) << text << ": " << range.error();
        EXPECT_TRUE(range.error().ends_with(fmt::format(": {}", expected))) << text << ": " << range.error();
    } else {
        EXPECT_EQ(range.error(), expected) << text;
    }
    // For an invalid range this getter returns the error text in place of an address, so callers
    // that print it show the reason.
    EXPECT_EQ(range.get_address_as_string(), range.error()) << text;
}

TEST(CidrRange, ParseText) {
    struct Case {
        std::string_view text;
        std::string_view printed;  // to_string of a valid range
        // Two hex digits per mask byte: 8 digits for IPv4 and 32 for IPv6.
        std::string_view mask_hex;
    };
    const Case cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8", "ff000000"},
        {" 192.168.0.0 / 16 ", "192.168.0.0/16", "ffff0000"},
        {"\t192.168.1.77/20\n", "192.168.0.0/20", "fffff000"},
        {"1.2.3.4/", "1.2.3.4/32", "ffffffff"},
        {"1.2.3.4", "1.2.3.4/32", "ffffffff"},
        {"1.2.3.4/024", "1.2.3.0/24", "ffffff00"},
        {"1.2.3.4/0000000000000000000000000025", "1.2.3.0/25", "ffffff80"},
        {"1.2.3.4/0", "0.0.0.0/0", "00000000"},
        {"255.255.255.255/31", "255.255.255.254/31", "fffffffe"},
        {"fe80::1/10", "fe80::/10", "ffc00000000000000000000000000000"},
        {"::/0", "::/0", "00000000000000000000000000000000"},
        {"2001:db8::1/128", "2001:db8::1/128", "ffffffffffffffffffffffffffffffff"},
        {"2001:DB8:0:0:8:800:200C:417A/64", "2001:db8::/64", "ffffffffffffffff0000000000000000"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1/128", "ffffffffffffffffffffffffffffffff"},
        {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104", "ffffffffffffffffffffffffff000000"},
        // 45 characters: the longest address text, which the dotted tail shortens before conversion
        {"0000:0000:0000:0000:0000:ffff:255.255.255.255", "::ffff:255.255.255.255/128",
         "ffffffffffffffffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        CidrRange range(c.text);
        // ASSERT ends the test here, since the comparisons below mean nothing for a range that did
        // not parse.
        ASSERT_TRUE(range.valid()) << c.text << ": " << range.error();
        EXPECT_EQ(range.to_string(), c.printed) << c.text;
        EXPECT_EQ(utils::encode_to_hex(range.mask()), c.mask_hex) << c.text;
        EXPECT_EQ(range.mask().size(), range.address().size()) << c.text;
    }
    EXPECT_EQ(CidrRange("::ffff:192.0.2.1").address(), bytes_of("::ffff:c000:201"));
    // The host bits are gone from the stored bytes too, not just from the printed text.
    EXPECT_EQ(CidrRange("10.1.2.3/8").address(), (Uint8Vector{10, 0, 0, 0}));
    EXPECT_EQ(CidrRange("10.1.2.3/8").get_address_as_string(), "10.0.0.0");
}

TEST(CidrRange, RejectText) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Some rows sit right at a limit. 18446744073709551616 is 2^64, which would wrap to 0 in 64
    // bits and pass as a valid prefix. "001.002.003.004." has 16 characters, one more than the
    // longest dotted address, and that limit also holds for the dotted tail of an IPv6 text,
    // although the whole text is only 23 long. Blanks alone get past the empty check and fail as
    // an address.
    const Case cases[] = {
        {"", "Empty CIDR range string"},
        {"   ", kParseFailed},
        {"/8", kParseFailed},
        {"10.0.0.1/33", kBadPrefix},
        {"2001:db8::/129", kBadPrefix},
        {"1.2.3.4/18446744073709551615", kBadPrefix},
        {"1.2.3.4/18446744073709551616", kBadPrefix},  // beyond 64 bits
        {"1.2.3.4/abc", kBadPrefix},
        {"1.2.3.4/-1", kBadPrefix},
        {"1.2.3.4/+8", kBadPrefix},
        {"1.2.3.4/2 4", kBadPrefix},
        {"1.2.3.4/0x10", kBadPrefix},
        {"1.2.3.4/8/9", kBadPrefix},  // split at the first "/"
        {"1.2.3.4:53", kParseFailed},
        {"1.2.3.4.5", kParseFailed},
        {"1.2.3", kParseFailed},
        {"1.2.3.256", kParseFailed},
        {"1.2.3.4:5.6.7.8", kParseFailed},
        {"::ffff:1.2.3", kParseFailed},
        {"fe80::1%eth0", kParseFailed},
        {"fe80::1%eth0/64", kParseFailed},
        {"[::1]/128", kParseFailed},
        {"example.com", kParseFailed},
        {"1::2::3", kParseFailed},
        {"001.002.003.004.", kTooLong},
        {"::ffff:001.002.003.004.", kTooLong},
        {"0000:0000:0000:0000:0000:0000:0000:0000:0000:00/8", kTooLong},  // 47 characters before the "/"
        {"1.2.3.4\0"sv, kParseFailed},                                    // the text ends at its view, not at a NUL
        {"::1\0/8"sv, kParseFailed},
    };
    for (const auto& c : cases) {
        expect_error(CidrRange(c.text), c.error, c.text);
    }
    // With a separate prefix argument the text must be a bare address: 33 is refused as it is
    // after a slash, and a "/8" inside the text makes the address itself unreadable.
    expect_error(CidrRange("1.2.3.4", 33), kBadPrefix, "1.2.3.4, 33");
    expect_error(CidrRange("1.2.3.4/8", 8), kParseFailed, "1.2.3.4/8, 8");
    EXPECT_EQ(CidrRange("::1", 64).to_string(), "::/64");
}

TEST(CidrRange, AddressParsers) {
    struct Case {
        // A plain function pointer lets one table drive the three parsers, which share this
        // signature.
        Result<Uint8Vector, CidrError> (*parse)(std::string_view);
        std::string_view text;
        std::optional<CidrError> error;
        // Expected byte count, read only in rows without an error; the 0 in the other rows is a
        // filler.
        size_t size;
    };
    const auto v4 = &CidrRange::get_ipv4_address_from_string;
    const auto v6 = &CidrRange::get_ipv6_address_from_string;
    const auto any = &CidrRange::get_address_from_string;
    const Case cases[] = {
        {v4, "255.255.255.255", std::nullopt, 4},
        {v4, "255.255.255.2555", CIDR_ERROR_ADDRESS_TOO_LONG, 0},
        {v4, "::1", CIDR_ERROR_PARSE_FAILED, 0},
        {v4, "01.2.3.4", CIDR_ERROR_PARSE_FAILED, 0},
        {v6, "::1", std::nullopt, 16},
        {v6, "1.2.3.4", CIDR_ERROR_PARSE_FAILED, 0},
        {v6, "::ffff:1.2.3.4", std::nullopt, 16},
        {v6, "::::::::::::::::::::::::::::::::::::::::::::::", CIDR_ERROR_ADDRESS_TOO_LONG, 0},
        {any, "1.2.3.4", std::nullopt, 4},
        {any, "::", std::nullopt, 16},
        {any, "", CIDR_ERROR_PARSE_FAILED, 0},
        {any, "1.2.3.4:99999", CIDR_ERROR_PARSE_FAILED, 0},
        {any, "fe80::1%1", CIDR_ERROR_PARSE_FAILED, 0},
    };
    for (const auto& c : cases) {
        auto result = c.parse(c.text);
        if (!c.error.has_value()) {
            ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error()->str();
            EXPECT_EQ(result->size(), c.size) << c.text;
            continue;
        }
        // Must stop here on an unexpected success, because the next line dereferences the error.
        ASSERT_TRUE(result.has_error()) << c.text;
        const auto& error = *result.error();
        EXPECT_EQ(error.code(), *c.error) << c.text;
        // The parsers attach no message and no cause, so the full text below consists of the
        // location, the line and the code's text alone.
        EXPECT_TRUE(error.message().empty()) << c.text << ": " << error.message();
        EXPECT_EQ(error.cause(), nullptr) << c.text;
        EXPECT_EQ(error.str(), fmt::format("Error at {}:{}: {}", error.location(), error.line(), code_text(*c.error)));
        EXPECT_EQ(error.short_str(), code_text(*c.error));
    }
    EXPECT_EQ(code_text(CIDR_ERROR_ADDRESS_TOO_LONG), kTooLong);
    EXPECT_EQ(code_text(CIDR_ERROR_PARSE_FAILED), kParseFailed);
    // A value outside the two codes tested above still yields a readable text.
    EXPECT_EQ(code_text(CidrError(7)), kParseFailed);
}

TEST(CidrRange, MaskOfEveryPrefix) {
    for (size_t len : {4U, 16U}) {
        // With every address bit set, clearing the host bits leaves exactly the mask, so address
        // and mask can be compared directly.
        const Uint8Vector ones(len, 0xFF);
        // The upper bound is included: a full-length prefix, 32 or 128, is valid.
        for (size_t prefix = 0; prefix <= 8 * len; ++prefix) {
            CidrRange range(Uint8View(ones), prefix);
            ASSERT_TRUE(range.valid());
            EXPECT_EQ(range.prefix_len(), prefix);
            EXPECT_EQ(range.address(), range.mask()) << prefix;  // all host bits cleared
            for (size_t bit = 0; bit < 8 * len; ++bit) {
                // Bit 0 is the top bit of the first byte. With prefix 10, bit 9 is byte 1 shifted
                // by 6 and must be set, while bit 10 is byte 1 shifted by 5 and must be clear.
                bool set = (range.mask()[bit / 8] >> (7 - bit % 8)) & 1;
                ASSERT_EQ(set, bit < prefix) << "length " << len << ", prefix " << prefix << ", bit " << bit;
            }
        }
        // One past the limit, 33 or 129, must also be refused when the range is built from raw
        // bytes.
        CidrRange over(Uint8View(ones), 8 * len + 1);
        EXPECT_EQ(over.error(), kBadPrefix);
        EXPECT_TRUE(over.address().empty());
        EXPECT_EQ(over.prefix_len(), 0U);
    }
}

TEST(CidrRange, Contains) {
    struct Case {
        std::string_view range;
        std::string_view address;
        bool contained;
    };
    // The fe80::/10 rows test a prefix that ends inside a byte: febf still has the top ten bits
    // 1111111010, while fec0 differs in the tenth.
    const Case addresses[] = {
        {"10.0.0.0/8", "10.255.0.1", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/8", "::ffff:10.255.0.1", false},  // an IPv4 range holds no 16-byte address
        {"::ffff:0.0.0.0/96", "::ffff:10.255.0.1", true},
        {"::ffff:0.0.0.0/96", "10.255.0.1", false},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::", false},
        {"::/0", "0.0.0.0", false},
        {"::/0", "ffff::1", true},
        {"fe80::/10", "fe80::1", true},
        {"fe80::/10", "febf:ffff::1", true},
        {"fe80::/10", "fec0::1", false},
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.4", "1.2.3.5", false},
    };
    for (const auto& c : addresses) {
        // The temporary vector lives until the end of the full expression, so the view into it
        // stays valid during the call.
        EXPECT_EQ(CidrRange(c.range).contains(Uint8View(bytes_of(c.address))), c.contained)
            << c.range << " " << c.address;
    }
    // Here the address column holds a second range. The outer prefix must not be longer than the
    // inner one, and the networks must agree over it. 2001:db8::/33 fails against
    // 2001:db8:ffff::/48 because bit 33, the top bit of the third group, is set only in the
    // latter.
    const Case ranges[] = {
        {"10.0.0.0/8", "10.1.0.0/16", true},
        {"10.1.0.0/16", "10.0.0.0/8", false},
        {"10.0.0.0/8", "10.0.0.0/8", true},
        {"10.0.0.0/8", "11.0.0.0/16", false},
        {"0.0.0.0/0", "10.0.0.0/8", true},
        {"0.0.0.0/0", "::/0", false},
        {"::/0", "0.0.0.0/0", false},
        {"::/0", "2001:db8::/32", true},
        {"2001:db8::/32", "2001:db8:ffff::/48", true},
        {"2001:db8::/33", "2001:db8:ffff::/48", false},
        {"10.0.0.0/8", "garbage", false},
        {"garbage", "garbage", false},  // a range that did not parse contains nothing
    };
    for (const auto& c : ranges) {
        EXPECT_EQ(CidrRange(c.range).contains(CidrRange(c.address)), c.contained) << c.range << " " << c.address;
    }
    // An invalid range has an empty address, so an empty view would match it byte for byte; the
    // answer must still be no.
    EXPECT_FALSE(CidrRange("garbage").contains(Uint8View{}));
}

TEST(CidrRange, OrderAndEquality) {
    std::vector<CidrRange> ranges{CidrRange("10.0.0.0/16"), CidrRange("10.0.0.0/8"),  CidrRange("9.0.0.0/8"),
                                  CidrRange("::/0"),        CidrRange("200.0.0.0/8"), CidrRange("8000::/1")};
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::string> printed;
    for (const auto& r : ranges) {
        printed.push_back(r.to_string());
    }
    EXPECT_EQ(printed,
              (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "200.0.0.0/8", "::/0", "8000::/1"}));
    // equal keys are one key, whatever host bits the text had
    std::set<CidrRange> keys{CidrRange("10.1.2.3/8"), CidrRange("10.0.0.0/8"), CidrRange("10.0.0.0/9")};
    EXPECT_EQ(keys.size(), 2U);
    EXPECT_EQ(CidrRange("10.1.2.3/8"), CidrRange("10.0.0.0/8"));
    EXPECT_FALSE(CidrRange("10.0.0.0/8") == CidrRange("10.0.0.0/9"));
    // Both are zero addresses with prefix 0, so only the address length tells them apart.
    EXPECT_FALSE(CidrRange("0.0.0.0/0") == CidrRange("::/0"));
    EXPECT_TRUE(CidrRange("0.0.0.0/0") < CidrRange("::/0"));
}

TEST(CidrRange, Split) {
    struct Case {
        std::string_view range;
        std::string_view low;  // empty: no split
        std::string_view high;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0/9", "10.128.0.0/9"},
        {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"},
        {"1.2.3.0/31", "1.2.3.0/32", "1.2.3.1/32"},
        {"10.0.0.0/15", "10.0.0.0/16", "10.1.0.0/16"},
        {"1.2.3.4/32", "", ""},
        {"::/0", "::/1", "8000::/1"},
        {"2001:db8::/127", "2001:db8::/128", "2001:db8::1/128"},
        {"2001:db8::1", "", ""},
        {"garbage", "", ""},
    };
    for (const auto& c : cases) {
        CidrRange range(c.range);
        auto halves = range.split();
        if (c.low.empty()) {
            EXPECT_FALSE(halves.has_value()) << c.range;
            continue;
        }
        ASSERT_TRUE(halves.has_value()) << c.range;
        EXPECT_EQ(halves->first.to_string(), c.low) << c.range;
        EXPECT_EQ(halves->second.to_string(), c.high) << c.range;
        EXPECT_TRUE(range.contains(halves->first) && range.contains(halves->second)) << c.range;
        // Neither half may hold the other, which together with the check above shows that they are
        // separate parts of the parent.
        EXPECT_FALSE(halves->first.contains(halves->second) || halves->second.contains(halves->first)) << c.range;
    }
}

// Every printed range reads back as itself, through all three constructors.
TEST(CidrRange, RoundTrips) {
    // The fixed seed produces the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(22);
    for (size_t len : {4U, 16U}) {
        for (int round = 0; round < 40; ++round) {
            Uint8Vector bytes(len);
            for (auto& b : bytes) {
                b = uint8_t(random());
            }
            for (size_t prefix = 0; prefix <= 8 * len; ++prefix) {
                CidrRange range(Uint8View(bytes), prefix);
                ASSERT_TRUE(range.valid());
                CidrRange again(range.to_string());
                ASSERT_TRUE(again.valid()) << range.to_string() << ": " << again.error();
                EXPECT_EQ(again, range) << range.to_string();
                // Compared separately, so the test does not rely on equality looking at the mask.
                EXPECT_EQ(again.mask(), range.mask()) << range.to_string();
                EXPECT_EQ(CidrRange(range.get_address_as_string(), prefix), range) << range.to_string();
                EXPECT_EQ(CidrRange(Uint8View(range.address()), prefix), range) << range.to_string();
                // The original bytes still carry their host bits, which membership has to ignore.
                EXPECT_TRUE(range.contains(Uint8View(bytes))) << range.to_string();
            }
        }
    }
}

TEST(CidrRange, CopiesKeepEveryField) {
    const CidrRange valid("fe80::1/10");
    CidrRange copy = valid;
    EXPECT_EQ(copy, valid);
    EXPECT_EQ(copy.mask(), valid.mask());
    const CidrRange invalid("10.0.0.1/33");
    // Assigning over a valid range must also clear its old address and mask, not just bring in the
    // error.
    copy = invalid;
    EXPECT_EQ(copy.error(), invalid.error());
    EXPECT_FALSE(copy.valid());
    CidrRange moved = std::move(copy);
    EXPECT_EQ(moved.error(), kBadPrefix);
    EXPECT_TRUE(CidrRange().valid());  // a default range is an empty value, never produced by parsing
}

}  // namespace
}  // namespace hc
