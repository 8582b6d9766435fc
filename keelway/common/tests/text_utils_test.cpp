/*
 * Pins down the text helpers: splitting, trimming, lowercasing, line walking, hex and Base64
 * coding, quoting, wide-character conversion and UUIDs. Most tests are tables of inputs with their
 * exact results, edge cases included. The helpers signal failure in different ways, which callers
 * must know: the two-way splits return a view with null data when there is no delimiter, the
 * Base64 decoder returns no value, and the hex decoder returns an empty vector.
 */
#include "keelway/common/text_utils.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hc::utils {
namespace {

using Parts = std::vector<std::string_view>;

TEST(Split, ByDelimiter) {
    struct Case {
        std::string_view text, delimiter;
        bool keep_empty, trim_parts;
        Parts expected;
    };
    // keep_empty keeps a part that trimming has emptied, as in " a , , b ", but not the
    // zero-length part between adjacent delimiters, so "a,,b" gives two parts either way. Without
    // trimming, the lone blank is not empty and stays. A longer delimiter is matched from the
    // left: "a:::b" splits at the first two colons and leaves ":b".
    const Case cases[] = {
        {"a,,b", ",", false, false, {"a", "b"}},
        {"a,,b", ",", true, false, {"a", "b"}},
        {" a , , b ", ",", false, true, {"a", "b"}},
        {" a , , b ", ",", true, true, {"a", "", "b"}},
        {" a , , b ", ",", false, false, {" a ", " ", " b "}},
        {"", ",", true, false, {""}},
        {"", ",", false, false, {}},
        {"  word  ", ",", false, true, {"word"}},
        {"  word  ", ",", false, false, {"  word  "}},
        {"x|y|", "|", false, false, {"x", "y"}},
        {"|", "|", true, true, {}},
        {"a::b::::c", "::", false, false, {"a", "b", "c"}},
        {"a:::b", "::", false, false, {"a", ":b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_by(c.text, c.delimiter, c.keep_empty, c.trim_parts), c.expected) << c.text;
        // A delimiter of one character also goes through the char overload, which must give the
        // same parts.
        if (c.delimiter.size() == 1) {
            EXPECT_EQ(split_by(c.text, c.delimiter[0], c.keep_empty, c.trim_parts), c.expected) << c.text;
        }
    }
}

TEST(Split, AnyOf) {
    EXPECT_EQ(split_by_any_of("a,b;c", ",;"), (Parts{"a", "b", "c"}));
    EXPECT_EQ(split_by_any_of("a, b ;; c", ",;", true, true), (Parts{"a", "b", "c"}));
    // With no delimiters at all the text stays in one part, which is still trimmed.
    EXPECT_EQ(split_by_any_of(" a b ", "", false, true), (Parts{"a b"}));
}

TEST(Split, TwoWay) {
    auto [k, v] = split2_by("key=", '=');
    EXPECT_EQ(k, "key");
    EXPECT_TRUE(v.empty());
    // An empty value after a delimiter has non-null data, while a missing delimiter gives null
    // data. That is the only way to tell "key=" from "key".
    EXPECT_NE(v.data(), nullptr);
    auto [k2, v2] = split2_by("key", '=');
    EXPECT_EQ(k2, "key");
    EXPECT_EQ(v2.data(), nullptr);
    auto [a, b] = rsplit2_by("a$b$c", '$');
    EXPECT_EQ(a, "a$b");
    EXPECT_EQ(b, "c");
    auto [x, y] = split2_by(" k = v ", '=', true);
    EXPECT_EQ(x, "k");
    EXPECT_EQ(y, "v");
    // The split falls at the earliest delimiter in the text, whatever the order in the set: ':'
    // comes before '=' here, so the rest keeps its '='.
    auto [p, q] = split2_by_any_of("a:b=c", "=:");
    EXPECT_EQ(p, "a");
    EXPECT_EQ(q, "b=c");
    auto [e1, e2] = split2_by_any_of("abc", "");
    EXPECT_EQ(e1, "abc");
    EXPECT_EQ(e2.data(), nullptr);
}

// A line breaks at a blank where there is one and inside the word otherwise; width 0 means no
// limit. One blank is dropped at the break, so of the two in "ab  cd" the first stays with "ab ".
TEST(Split, ByWidth) {
    EXPECT_EQ(split_by_width("aaa bbb ccc", 5), (Parts{"aaa", "bbb", "ccc"}));
    EXPECT_EQ(split_by_width("abcdefgh", 3), (Parts{"abc", "def", "gh"}));
    EXPECT_EQ(split_by_width("abcdefgh", 0), (Parts{"abcdefgh"}));
    EXPECT_EQ(split_by_width("abcdefgh", 20), (Parts{"abcdefgh"}));
    EXPECT_EQ(split_by_width("ab cd", 3), (Parts{"ab", "cd"}));
    EXPECT_EQ(split_by_width("ab  cd", 3), (Parts{"ab ", "cd"}));
}

TEST(Trim, Blanks) {
    EXPECT_EQ(trim(" \t\n\v\f\rx\r\n"), "x");
    EXPECT_EQ(trim("   "), "");
    // Bytes above ASCII are not blanks, even 0xa0, so trimming cannot cut into a UTF-8 sequence.
    EXPECT_EQ(trim("\xa0x\xa0"), "\xa0x\xa0");
}

TEST(Text, AsciiLowercase) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // The third case holds the characters next to A-Z and a-z, which would change if the range
    // were off by one. In the last, only the T changes; the UTF-8 bytes around it stay as they
    // are.
    const Case cases[] = {
        {"", ""},
        {"Example.COM", "example.com"},
        {"@[\\]`{~", "@[\\]`{~"},
        {"AZaz09", "azaz09"},
        {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ascii_lowercase(c.text), c.expected) << c.text;
    }
}

struct Line {
    uint32_t offset;
    std::string text;
    bool operator==(const Line&) const = default;
};

// Collects each line with its offset. A negative stop_after means no limit; otherwise the callback
// returns false once that many lines are stored, which ends the walk.
std::vector<Line> walk(std::string_view text, int stop_after = -1) {
    struct State {
        std::vector<Line> lines;
        int stop_after;
    } state{{}, stop_after};
    for_each_line(
        text,
        [](uint32_t offset, std::string_view line, void* arg) {
            auto* s = static_cast<State*>(arg);
            s->lines.push_back({offset, std::string{line}});
            return s->stop_after < 0 || int(s->lines.size()) < s->stop_after;
        },
        &state);
    return state.lines;
}

TEST(Lines, InMemory) {
    // '\r' and '\n' each end a line, so "\r\n" yields an extra empty line at offset 2. A final
    // newline adds no line, and blanks around a line are trimmed.
    EXPECT_EQ(walk("a\r\nb"), (std::vector<Line>{{0, "a"}, {2, ""}, {3, "b"}}));
    EXPECT_EQ(walk("a\n"), (std::vector<Line>{{0, "a"}}));
    EXPECT_EQ(walk("  "), (std::vector<Line>{{0, ""}}));
    EXPECT_EQ(walk(""), (std::vector<Line>{}));
    EXPECT_EQ(walk("a\nb\nc", 1), (std::vector<Line>{{0, "a"}}));
    EXPECT_EQ(read_line("x\ny", 2), std::optional<std::string_view>{"y"});
    EXPECT_EQ(read_line("x\ny", 3), std::nullopt);
    EXPECT_EQ(read_line(" x \ny", 0), std::optional<std::string_view>{"x"});
}

TEST(Hex, Codec) {
    const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x1b};
    EXPECT_EQ(encode_to_hex(bytes), "000aff1b");
    EXPECT_EQ(decode_from_hex("0A1b"), (std::vector<uint8_t>{0x0a, 0x1b}));
    // An odd length or a bad digit gives an empty vector, the same as empty input, so the caller
    // must check the input if the difference matters.
    EXPECT_TRUE(decode_from_hex("abc").empty());
    EXPECT_TRUE(decode_from_hex("zz").empty());
    EXPECT_TRUE(decode_from_hex("").empty());
    EXPECT_TRUE(decode_from_hex("0g").empty());
}

TEST(Base64, Encode) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string standard, url;
    };
    // The bytes fb ff split into the 6-bit values 62, 63 and 60. The first two are where the
    // alphabets differ: "+/" in the standard one, "-_" in the URL one, which also leaves out the
    // padding.
    const Case cases[] = {
        {{}, "", ""},
        {{'f'}, "Zg==", "Zg"},
        {{'f', 'o'}, "Zm8=", "Zm8"},
        {{'f', 'o', 'o'}, "Zm9v", "Zm9v"},
        {{0xfb, 0xff}, "+/8=", "-_8"},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_base64(c.bytes, false), c.standard);
        EXPECT_EQ(encode_base64(c.bytes, true), c.url);
        std::string appended = "x:";
        encode_base64(appended, c.bytes, false);
        EXPECT_EQ(appended, "x:" + c.standard);
        EXPECT_EQ(decode_base64(c.standard, false), c.bytes);
        EXPECT_EQ(decode_base64(c.url, true), c.bytes);
    }
}

TEST(Base64, Decode) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        std::string_view text;
        bool url_safe;
        std::optional<Bytes> expected;
    };
    // Padding is optional in both modes, and decoding ends at the first '=', so "Zg=x" is still
    // "f". A single character carries just 6 bits and cannot form a byte. Each mode refuses the
    // other's special characters, and blanks and newlines are not skipped. Empty input succeeds
    // with no bytes, unlike a failure.
    const Case cases[] = {
        {"Zg", false, Bytes{'f'}},      {"Zg", true, Bytes{'f'}},       {"Zg==", false, Bytes{'f'}},
        {"Zg==", true, Bytes{'f'}},     {"Zg=x", false, Bytes{'f'}},    {"Z", false, std::nullopt},
        {"Zm9v!", false, std::nullopt}, {"-_8", false, std::nullopt},   {"+/8=", true, std::nullopt},
        {"Zm 9v", false, std::nullopt}, {"Zm9v\n", true, std::nullopt}, {"Zm\x80v", false, std::nullopt},
        {"", false, Bytes{}},           {"=", false, Bytes{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64(c.text, c.url_safe), c.expected) << c.text;
    }
}

TEST(Text, ShellQuoteAndViews) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added, and the quoting opened again.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(make_string_view(nullptr).data(), nullptr);
    EXPECT_EQ(make_string_view("abc"), "abc");
}

TEST(Text, Utf8Wide) {
    std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
    std::wstring wide = utf8_to_wstring(utf8);
    // The last character lies beyond 16 bits and is expected in one element, so this relies on a
    // 32-bit wchar_t.
    EXPECT_EQ(wide, (std::wstring{L'a', wchar_t(0xe9), wchar_t(0x20ac), wchar_t(0x1f600)}));
    EXPECT_EQ(wstring_to_utf8(wide), utf8);
    // A leading byte order mark is kept as a character, and a sequence cut short becomes the
    // replacement character U+FFFD.
    EXPECT_EQ(utf8_to_wstring("\xef\xbb\xbfx"), (std::wstring{wchar_t(0xfeff), L'x'}));
    EXPECT_EQ(utf8_to_wstring("\xc3"), (std::wstring{wchar_t(0xfffd)}));
}

TEST(Text, Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = gen_uuid();
        ASSERT_EQ(id.size(), 36u);
        for (size_t pos : {8u, 13u, 18u, 23u}) {
            EXPECT_EQ(id[pos], '-') << id;
        }
        // These positions mark a version 4 UUID: index 14 is the version digit, and index 19
        // starts with the variant bits 10, which leaves 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string_view{"89ab"}.find(id[19]), std::string_view::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace hc::utils
