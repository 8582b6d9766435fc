#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using common::canonicalJson;
using common::Json;
using common::parseJson;

struct CanonCase {
    std::string input;
    std::string expected;
};

std::string canon(const std::string& text) {
    std::string error;
    auto v = parseJson(text, &error);
    EXPECT_TRUE(v.has_value()) << "input " << text << ": " << error;
    return v ? canonicalJson(*v) : std::string("<invalid>");
}

TEST(CommonCanonicalJson, DocumentsRoundTripToCanonicalText) {
    const CanonCase cases[] = {
        // Escapes.
        {R"("a<b>c&d")", R"("a\u003cb\u003ec\u0026d")"},
        {R"("q\"b\\s\/")", R"("q\"b\\s/")"},
        {R"("\n\r\t")", R"("\n\r\t")"},
        {R"("\b\f")", R"("\u0008\u000c")"},
        {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
        {R"("\u0000")", R"("\u0000")"},
        {"\"\xE2\x80\xA8 \xE2\x80\xA9\"", R"("\u2028 \u2029")"},
        {R"("\u2028")", R"("\u2028")"},
        {R"("é€😀")", "\"é€😀\""},
        {R"("\u00e9\ud83d\ude00")", "\"é😀\""},
        // Lone surrogate escapes read as U+FFFD.
        {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
        {R"("\udc00")", "\"\xEF\xBF\xBD\""},
        // Invalid UTF-8: one U+FFFD per maximal invalid subpart.
        {"\"a\xFF"
         "b\"",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\"\xE2\x82\"", "\"\xEF\xBF\xBD\""},
        {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"{\"k\xFF\":1}", "{\"k\xEF\xBF\xBD\":1}"},
        // Numbers.
        {"443", "443"},
        {"443.0", "443"},
        {"4.43e2", "443"},
        {"1e-7", "1e-7"},
        {"0.000001", "0.000001"},
        {"0.0000012", "0.0000012"},
        {"0.00000012", "1.2e-7"},
        {"1e21", "1e+21"},
        {"1.5e21", "1.5e+21"},
        {"1e20", "100000000000000000000"},
        {"123456789012345678901", "123456789012345680000"},
        {"12345678901234567890", "12345678901234567000"},
        {"-9223372036854775808", "-9223372036854776000"},
        {"1e100", "1e+100"},
        {"1e-100", "1e-100"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"-0", "-0"},
        {"-0.0", "-0"},
        {"0", "0"},
        {"-1", "-1"},
        {"0.1", "0.1"},
        {"1.0000000000000002", "1.0000000000000002"},
        {"-2.5e-3", "-0.0025"},
        {"[1e-0,-0,2E-0]", "[1,-0,2]"},
        // Structure: compact, members sorted by bytes at every depth.
        {R"( { "b" : [ 1 , { "z" : true , "a" : null } ] , "a" : "x" } )", R"({"a":"x","b":[1,{"a":null,"z":true}]})"},
        {R"({"b":1,"B":2,"a":3,"é":4,"_":5})", "{\"B\":2,\"_\":5,\"a\":3,\"b\":1,\"é\":4}"},
        {R"({})", "{}"},
        {R"([])", "[]"},
        {R"({"a":{"c":{},"b":[]}})", R"({"a":{"b":[],"c":{}}})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"  \"x\"  \n", R"("x")"},
        {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},  // a byte-order mark is skipped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canon(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(CommonCanonicalJson, CanonicalTextIsAFixedPoint) {
    const std::string inputs[] = {
        R"({"z":[1.5e-7,1e21,-0,"\u2028<&>"],"a":{"y":"\b","x":"\ud800"}})",
        "\"\xFF\xFE\"",
        R"([12345678901234567890,0.1,1e-6,999999999999999999999])",
    };
    for (const auto& in : inputs) {
        const std::string once = canon(in);
        EXPECT_EQ(canon(once), once) << in;
    }
}

TEST(CommonCanonicalJson, NumbersFromCode) {
    const std::pair<double, std::string> cases[] = {
        {443, "443"},
        {-0.0, "-0"},
        {1e-7, "1e-7"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {1e-6, "0.000001"},
        {9.999999e-7, "9.999999e-7"},
        {0.5, "0.5"},
        {1.0 / 3, "0.3333333333333333"},
        {INFINITY, "null"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(common::canonicalNumber(v), text) << text;
    EXPECT_EQ(canonicalJson(Json(uint64_t{18446744073709551615ull})), "18446744073709552000");
    EXPECT_EQ(canonicalJson(Json(int64_t{-5})), "-5");
}

TEST(CommonCanonicalJson, StringsFromCode) {
    EXPECT_EQ(common::canonicalString("a\xE2\x82z"), "\"a\xEF\xBF\xBDz\"");
    EXPECT_EQ(common::canonicalString(std::string("\0x", 2)), "\"\\u0000x\"");
    EXPECT_EQ(common::canonicalString("<>&"), "\"\\u003c\\u003e\\u0026\"");
}

TEST(CommonCanonicalJson, OrderedKeepsMemberOrderButSortsNestedObjects) {
    Json rec = Json::object();
    rec["url"] = "https://e.test/?a&b";
    rec["name"] = "n";
    rec["hidden"] = false;
    rec["inner"] = Json::parse(R"({"z":1,"a":2})");
    EXPECT_EQ(common::canonicalJsonOrdered(rec),
              R"({"url":"https://e.test/?a\u0026b","name":"n","hidden":false,"inner":{"a":2,"z":1}})");
    EXPECT_EQ(canonicalJson(rec),
              R"({"hidden":false,"inner":{"a":2,"z":1},"name":"n","url":"https://e.test/?a\u0026b"})");
}

TEST(CommonParseJson, KeepsMemberOrderOfDocuments) {
    auto v = parseJson(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(v);
    std::string keys;
    for (auto it = v->begin(); it != v->end(); ++it) keys += it.key();
    EXPECT_EQ(keys, "zam");
    EXPECT_EQ(v->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(CommonParseJson, RejectsInvalidText) {
    const std::string bad[] = {
        "",    " ",     "{", "[1,]",  "{\"a\":1,}", "01",  "1 2",       "{} x", "nul",   "\"\x01\"",
        "'a'", "1e400", "-", "[1e-]", "\"\\x\"",    "NaN", "{\"a\" 1}", "-01",  "[-0-]",
    };
    for (const auto& text : bad) {
        std::string error;
        EXPECT_FALSE(parseJson(text, &error).has_value()) << "accepted: " << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(CommonParseJson, DepthLimit) {
    const std::string ok = std::string(10000, '[') + std::string(10000, ']');
    EXPECT_TRUE(parseJson(ok).has_value());
    const std::string deep = std::string(10001, '[') + std::string(10001, ']');
    std::string error;
    EXPECT_FALSE(parseJson(deep, &error).has_value());
    EXPECT_EQ(error, "exceeded max depth");
    // Brackets inside strings do not count.
    EXPECT_TRUE(parseJson("\"" + std::string(20000, '[') + "\"").has_value());
}

TEST(CommonParseJson, NegativeZeroInsideStringsIsUntouched) {
    auto v = parseJson(R"(["-0","a-0",-0])");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[0], "-0");
    EXPECT_EQ((*v)[1], "a-0");
    EXPECT_TRUE(std::signbit((*v)[2].get<double>()));
}

TEST(CommonParseJson, KeepingNumbersHoldsEveryNumberAsWritten) {
    struct Case {
        const char* input;
        const char* held;  // heldJson of the result
    } cases[] = {
        {R"({"a":1734567890123456789,"b":[1.10,1e3,-0,-0.0,1E+3,0.5e-7]})",
         R"({"a":1734567890123456789,"b":[1.10,1e3,-0,-0.0,1E+3,0.5e-7]})"},
        {R"([ 123456789012345678901234567890 , -12 ,0])", R"([123456789012345678901234567890,-12,0])"},
        {R"({"s":"-0 1.10","n":-0})", R"({"s":"-0 1.10","n":-0})"},  // number text inside strings is not a number
        {R"({"s":"\"1\\","t":[true,null,false,2]})", R"({"s":"\"1\\","t":[true,null,false,2]})"},
        {"\"\\ud800\" ", "\"\xEF\xBF\xBD\""},  // a lone surrogate as parseJson reads it
    };
    for (const auto& c : cases) {
        std::string error;
        auto v = common::parseJsonKeepingNumbers(c.input, &error);
        ASSERT_TRUE(v) << c.input << ": " << error;
        EXPECT_EQ(common::heldJson(*v), c.held) << c.input;
    }
    for (const char* bad : {"[1,]", "01", "[1 2]", "{\"a\":1} x", "-", "[1e]"})
        EXPECT_FALSE(common::parseJsonKeepingNumbers(bad)) << bad;

    // parsedNumbers turns the raw nodes back into the numbers parseJson reads.
    auto v = common::parseJsonKeepingNumbers(R"({"p":23400.0,"q":[1.10,-0,{"r":1e3}],"s":"x"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(common::canonicalJson(common::parsedNumbers(*v)), R"({"p":23400,"q":[1.1,-0,{"r":1000}],"s":"x"})");
    EXPECT_EQ(common::fieldInt(common::parsedNumbers(*v), "p"), 23400);
}

TEST(CommonParseJson, RawJsonKeepsIntegersAsIntegers) {
    Json v;
    ASSERT_EQ(common::parseRawJson(R"({"a":443,"b":1.50,"c":18446744073709551616})", v), "");
    EXPECT_TRUE(v["a"].is_number_integer());
    EXPECT_TRUE(common::isRawJson(v["b"]));
    EXPECT_EQ(common::writeJson(v, false), R"({"a":443,"b":1.50,"c":18446744073709551616})");
    EXPECT_NE(common::parseRawJson("[1] x", v), "");
    ASSERT_EQ(common::parseRawJson("[2] x", v, true), "");
    EXPECT_EQ(common::writeJson(v, false), "[2]");
}

TEST(CommonRepairUtf8, ReplacesMaximalSubparts) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\x80", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98"
         "a",
         "\xEF\xBF\xBD"
         "a"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF8", "\xEF\xBF\xBD"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(common::repairUtf8(in), out);
}

TEST(CommonFieldReading, WrongTypesReadAsZeroValues) {
    auto doc = parseJson(R"({"s":"x","n":443,"f":443.0,"g":1.5,"b":true,"o":{"k":1},"a":[1],"z":null,
                             "big":18446744073709551615,"neg":-7})");
    ASSERT_TRUE(doc);
    const Json& d = *doc;
    EXPECT_EQ(common::fieldString(d, "s"), "x");
    EXPECT_EQ(common::fieldString(d, "n"), "");
    EXPECT_EQ(common::fieldString(d, "missing"), "");
    EXPECT_EQ(common::fieldString(d, "S"), "");
    EXPECT_EQ(common::fieldInt(d, "n"), 443);
    EXPECT_EQ(common::fieldInt(d, "f"), 443);
    EXPECT_EQ(common::fieldInt(d, "g"), 0);
    EXPECT_EQ(common::fieldInt(d, "s"), 0);
    EXPECT_EQ(common::fieldInt(d, "z"), 0);
    EXPECT_EQ(common::fieldInt(d, "big"), 0);
    EXPECT_EQ(common::fieldInt(d, "neg"), -7);
    EXPECT_TRUE(common::fieldBool(d, "b"));
    EXPECT_FALSE(common::fieldBool(d, "n"));
    EXPECT_NE(common::fieldObject(d, "o"), nullptr);
    EXPECT_EQ(common::fieldObject(d, "a"), nullptr);
    EXPECT_NE(common::fieldArray(d, "a"), nullptr);
    EXPECT_EQ(common::fieldArray(d, "o"), nullptr);
    // A non-object never fails either.
    EXPECT_EQ(common::fieldString(Json::array(), "s"), "");
    EXPECT_EQ(common::fieldInt(Json(5), "s"), 0);
}

TEST(CommonFieldReading, CaseInsensitiveBinding) {
    auto doc = parseJson(R"({"URL":"a","Name":"n","HIDDEN":true,"Port":5,"url":"b"})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(common::fieldStringCI(*doc, "url"), "a");
    EXPECT_EQ(common::fieldStringCI(*doc, "name"), "n");
    EXPECT_TRUE(common::fieldBoolCI(*doc, "hidden"));
    EXPECT_EQ(common::fieldIntCI(*doc, "PORT"), 5);
    EXPECT_EQ(common::memberCI(*doc, "nope"), nullptr);
    EXPECT_EQ(common::memberCI(Json("x"), "url"), nullptr);
}

}  // namespace
