// QR images decoded again by zbarimg; sizes and colours read from the PNG.
#include "qr_code.h"

#include <qrencode.h>

#include <gtest/gtest.h>

#include "errors.h"
#include "test_support.h"

using namespace vardakit;

namespace {

uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

int modulesFor(const std::string& text) {
    QRcode* q = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    int w = q ? q->width : -1;
    QRcode_free(q);
    return w;
}

}  // namespace

TEST(QrImage, DecodesBackToTheTextAtTheExpectedSize) {
    VARDA_REQUIRE_PROGRAM("zbarimg");
    testsupport::TempDir dir;
    const std::string doc =
        "{\"outbounds\":[{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":\"example.invalid\",\"port\":"
        "443}]}}],"
        "\"remarks\":\"\\u003cname\\u003e\"}";
    const std::string cases[] = {"hello", "varda-profile:1:eJwrSS0uAQAEXQHB", doc, std::string(1200, 'A') + "1234"};
    for (const auto& text : cases) {
        const std::string png = qrPng(text);
        ASSERT_GT(png.size(), 33u);
        ASSERT_EQ(png.substr(1, 3), "PNG");
        const uint32_t side = be32(png, 16);
        EXPECT_EQ(be32(png, 20), side);
        EXPECT_EQ(side, uint32_t(6 * modulesFor(text) + 48)) << text.size();
        EXPECT_EQ(png[24], 1);  // bit depth: two colours
        EXPECT_EQ(png[25], 0);  // greyscale
        testsupport::write_file(dir / "q.png", png);
        auto r = testsupport::run({"zbarimg", "--raw", "-q", (dir / "q.png").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, text + "\n");
    }
}

TEST(QrImage, SmallestVersionAtLevelM) {
    // Version 1 at level M holds 14 bytes, version 2 holds 26.
    EXPECT_EQ(modulesFor(std::string(14, 'a')), 21);
    EXPECT_EQ(be32(qrPng(std::string(14, 'a')), 16), uint32_t(6 * 21 + 48));
    EXPECT_EQ(be32(qrPng(std::string(15, 'a')), 16), uint32_t(6 * 25 + 48));
}

TEST(QrImage, TooLongForAnyVersion) {
    try {
        qrPng(std::string(2400, 'a'));  // level M holds 2331 bytes at most
        ADD_FAILURE();
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), kQrTooLong);
    }
    EXPECT_NO_THROW(qrPng(std::string(2331, 'a')));
}
