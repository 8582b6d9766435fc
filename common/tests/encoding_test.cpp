/*
 * Checks the digest, random, Base64, percent-coding and text helpers against fixed inputs and
 * known results. Larger groups of cases sit in tables walked by a loop, so a new case is usually
 * one more row. Decoders report bad input through an empty optional, which the rejection cases
 * test with has_value.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using common::Base64;

TEST(CommonDigest, Sha256AndIds) {
    EXPECT_EQ(common::hexLower(std::string_view(reinterpret_cast<const char*>(common::sha256("abc").data()), 32)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The short digest is the first 20 hex digits of the SHA-256; makeId puts its prefix before
    // the same 20 digits.
    EXPECT_EQ(common::digest20(""), "e3b0c44298fc1c149afb");
    EXPECT_EQ(common::makeId("own-", "abc"), "own-ba7816bf8f01cfea4141");
    EXPECT_EQ(common::makeId("qr-", "abc"), "qr-ba7816bf8f01cfea4141");
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    EXPECT_EQ(common::hexLower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(CommonDigest, ProfileIds) {
    // The rows fix the limits: 40 characters pass and 41 or none fail, while '-' and '_' are
    // accepted except in first place.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"own-0123456789abcdef0123", true},
        {"A_b-9", true},
        {std::string(40, 'x'), true},
        {std::string(41, 'x'), false},
        {"", false},
        {"-a", false},
        {"_a", false},
        {"a.b", false},
        {"a/b", false},
        {"a b", false},
        {"é", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(common::validProfileId(id), ok) << id;
}

TEST(CommonRandom, BytesAndHex) {
    EXPECT_EQ(common::randomBytes(0).size(), 0u);
    EXPECT_EQ(common::randomBytes(32).size(), 32u);
    const std::string h = common::randomHex(16);
    // Each byte becomes two hex digits, so 16 bytes give 32.
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two draws of 128 random bits are practically never equal, so a match points to a generator
    // that repeats itself.
    EXPECT_NE(common::randomHex(16), common::randomHex(16));
}

TEST(CommonBase64, EncodeAllVariants) {
    struct Case {
        std::string bytes, std, url, rawStd, rawUrl;
    };
    // The last two rows reach the symbols in which the alphabets differ. The bytes FB FF split
    // into the six-bit groups 62, 63 and 60, giving "+/8" in the standard alphabet and "-_8" in
    // the URL one.
    const Case cases[] = {
        {"", "", "", "", ""},
        {"f", "Zg==", "Zg==", "Zg", "Zg"},
        {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
        {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
        {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
        {"\xfb\xef\xbe", "++++", "----", "++++", "----"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::base64Encode(c.bytes, Base64::Std), c.std);
        EXPECT_EQ(common::base64Encode(c.bytes, Base64::Url), c.url);
        EXPECT_EQ(common::base64Encode(c.bytes, Base64::RawStd), c.rawStd);
        EXPECT_EQ(common::base64Encode(c.bytes, Base64::RawUrl), c.rawUrl);
        EXPECT_EQ(common::base64Decode(c.std, Base64::Std), c.bytes);
        EXPECT_EQ(common::base64Decode(c.url, Base64::Url), c.bytes);
        EXPECT_EQ(common::base64Decode(c.rawStd, Base64::RawStd), c.bytes);
        EXPECT_EQ(common::base64Decode(c.rawUrl, Base64::RawUrl), c.bytes);
    }
}

TEST(CommonBase64, StrictDecoding) {
    struct Case {
        std::string text;
        Base64 variant;
    };
    // Each row breaks one rule of the variant it names. In "Zh==" the first eight bits already
    // give "f", but the four left over are 0001; accepting them would give one byte string several
    // spellings.
    const Case rejected[] = {
        {"Zg", Base64::Std},        // padding missing
        {"Zg=", Base64::Std},       // short padding
        {"Zg===", Base64::Std},     // too much padding
        {"Z===", Base64::Std},      // one symbol cannot carry a byte
        {"Zg==Zg==", Base64::Std},  // padding inside
        {"Zh==", Base64::Std},      // trailing bits set
        {"Zm9=", Base64::Std},      // trailing bits set
        {"Zm8 ", Base64::Std},      // white space
        {"Zm\n8=", Base64::Std},    // white space
        {"-_8=", Base64::Std},      // wrong alphabet
        {"+/8=", Base64::Url},      // wrong alphabet
        {"Zg==", Base64::RawStd},   // padding in a raw variant
        {"Z", Base64::RawStd},      // impossible length
        {"Zm9vY", Base64::RawUrl},  // impossible length
        {"Zh", Base64::RawUrl},     // trailing bits set
        {"+/8", Base64::RawUrl},    // wrong alphabet
        {"====", Base64::Std},
    };
    for (const auto& c : rejected) {
        EXPECT_FALSE(common::base64Decode(c.text, c.variant).has_value()) << c.text;
    }
}

TEST(CommonBase64, DecodeAnyTriesEachVariant) {
    EXPECT_EQ(common::base64DecodeAny("Zm8="), "fo");
    EXPECT_EQ(common::base64DecodeAny("-_8="), "\xfb\xff");
    EXPECT_EQ(common::base64DecodeAny("+/8"), "\xfb\xff");
    EXPECT_EQ(common::base64DecodeAny("-_8"), "\xfb\xff");
    // This text mixes both alphabets, so no single variant can decode it.
    EXPECT_FALSE(common::base64DecodeAny("-/8").has_value());
    EXPECT_FALSE(common::base64DecodeAny("a b").has_value());
}

TEST(CommonPercent, DecodeAndEncode) {
    EXPECT_EQ(common::percentDecode("a%20b%2Fc%e2%82%ac"), "a b/c\xe2\x82\xac");
    EXPECT_EQ(common::percentDecode("a+b"), "a+b");
    // '+' turns into a space only when the second argument is true; an escaped "%2B" still gives a
    // real plus.
    EXPECT_EQ(common::percentDecode("a+b", true), "a b");
    EXPECT_EQ(common::percentDecode("%2B", true), "+");
    for (const char* bad : {"%", "%2", "%zz", "a%g1", "%%"}) {
        EXPECT_FALSE(common::percentDecode(bad).has_value()) << bad;
    }
    // Only letters, digits and "-_.~" stay as they are; other bytes become escapes with uppercase
    // digits, one for each byte of a UTF-8 sequence.
    EXPECT_EQ(common::percentEncode("aZ09-_.~ /?#&=+%\xc3\xa9"), "aZ09-_.~%20%2F%3F%23%26%3D%2B%25%C3%A9");
    EXPECT_EQ(common::percentDecode(common::percentEncode("\x01\xff x")), "\x01\xff x");
}

TEST(CommonText, CodePoints) {
    EXPECT_EQ(common::codePoints(""), 0u);
    EXPECT_EQ(common::codePoints("abc"), 3u);
    EXPECT_EQ(common::codePoints("Привет"), 6u);
    EXPECT_EQ(common::codePoints("😀é"), 2u);
    EXPECT_EQ(common::codePoints("\xff\xfe"), 2u);
    // A cut-off sequence counts once per byte here, whereas decodeUtf8 would report these two
    // bytes as a single invalid subpart.
    EXPECT_EQ(common::codePoints("\xe2\x82"), 2u);
    // The limit counts code points, not bytes: the three letters kept take up six bytes.
    EXPECT_EQ(common::truncateCodePoints("Привет", 3), "При");
    EXPECT_EQ(common::truncateCodePoints("ab", 5), "ab");
    EXPECT_EQ(common::truncateCodePoints("😀😀", 1), "😀");
    EXPECT_EQ(common::truncateCodePoints(std::string(100, 'x'), 80), std::string(80, 'x'));
}

TEST(CommonText, CaseAndTrim) {
    // Only ASCII letters change, so the two bytes of the umlaut must come through intact.
    EXPECT_EQ(common::toLowerAscii("HeLLo-Ä"), "hello-Ä");
    EXPECT_TRUE(common::equalsIgnoreCaseAscii("Subscription", "sUBSCRIPTION"));
    EXPECT_FALSE(common::equalsIgnoreCaseAscii("a", "ab"));
    // '[' is 0x5B and '{' is 0x7B, so they differ only in the bit that separates upper from lower
    // case; a comparison that ignored that bit for every character would match them.
    EXPECT_FALSE(common::equalsIgnoreCaseAscii("[", "{"));
    // Unicode spaces are removed at both ends as well as ASCII ones, while inner spaces and
    // invalid bytes such as 0xFF stay.
    const std::pair<std::string, std::string> trims[] = {
        {"  a b \t\r\n", "a b"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break space, ideographic space
        {"\xe2\x80\xa8x\xe2\x80\x8a", "x"},
        {"\v\fx", "x"},
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // a byte-order mark is not space
        {"x\xff", "x\xff"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : trims) EXPECT_EQ(common::trimSpace(in), out) << in;
}

}  // namespace
