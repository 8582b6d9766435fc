#include "common/quoted_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using common::appendQuotedBytes;
using common::appendU00Escape;
using common::shortEscape;

TEST(CommonQuotedText, ShortEscapes) {
    struct Case {
        unsigned char c;
        bool with_b_f;
        std::string_view expected;
    };
    const Case cases[] = {
        {'"', false, "\\\""}, {'\\', false, "\\\\"}, {'\n', false, "\\n"}, {'\r', false, "\\r"}, {'\t', false, "\\t"},
        {'\b', false, ""},    {'\f', false, ""},     {'\b', true, "\\b"},  {'\f', true, "\\f"},  {'"', true, "\\\""},
        {0, true, ""},        {0x1b, true, ""},      {0x7f, true, ""},     {'a', false, ""},     {'/', true, ""},
        {'<', false, ""},     {0x80, true, ""},      {0xff, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortEscape(c.c, c.with_b_f), c.expected) << int{c.c} << " " << c.with_b_f;
    }
}

TEST(CommonQuotedText, U00Escapes) {
    struct Case {
        unsigned char c;
        bool upper;
        std::string expected;
    };
    const Case cases[] = {
        {0, false, "\\u0000"},   {0x1f, false, "\\u001f"}, {0x1f, true, "\\u001F"},
        {0x7f, true, "\\u007F"}, {'<', false, "\\u003c"},  {0xab, true, "\\u00AB"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        appendU00Escape(out, c.c, c.upper);
        EXPECT_EQ(out, "x" + c.expected) << int{c.c};
    }
}

void bracedHex(std::string& out, unsigned char c) {
    out += "<" + std::to_string(c) + ">";
}

TEST(CommonQuotedText, QuotedBytes) {
    struct Case {
        std::string text;
        bool with_b_f;
        std::string expected;
    };
    const Case cases[] = {
        {"", false, "\"\""},
        {"plain text", false, "\"plain text\""},
        {"q\"b\\s", false, "\"q\\\"b\\\\s\""},
        {"a\nb\rc\td", false, "\"a\\nb\\rc\\td\""},
        {"\b\f", false, "\"<8><12>\""},
        {"\b\f", true, "\"\\b\\f\""},
        {std::string{"\0\x01\x1f\x7f", 4}, true, "\"<0><1><31><127>\""},
        // Bytes from 0x80 on are copied: a caller that wants UTF-8 checked does it first.
        {"caf\xc3\xa9 \xff", false, "\"caf\xc3\xa9 \xff\""},
        {"<&>/ ~", true, "\"<&>/ ~\""},
    };
    for (const Case& c : cases) {
        std::string out = "=";
        appendQuotedBytes(out, c.text, c.with_b_f, &bracedHex);
        EXPECT_EQ(out, "=" + c.expected) << c.text;
    }
}

}  // namespace
