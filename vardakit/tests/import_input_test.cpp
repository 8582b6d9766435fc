/*
 * Checks how pasted text becomes a list of profiles, whether it is a JSON document, an array of
 * documents, a list of links or an address. Small builders number their output, so two entries are
 * equal exactly when their numbers are, and tables compare the resulting count or the exact
 * refusal text. Both parser entry points are covered: the one that takes options and the one
 * restricted to local input.
 */
#include "import_input.h"

#include <gtest/gtest.h>

#include <string>

#include "document.h"
#include "errors.h"
#include "links.h"

namespace vardakit {
namespace {

// The number sets host and name, so xhttpLink(2) is h2.example named S2; the repeat cases rely on
// equal numbers giving identical links.
std::string xhttpLink(int n) {
    return "vless://2b3c4d5e-1111-2222-3333-444455556666@h" + std::to_string(n) + ".example?type=xhttp&security=tls#S" +
           std::to_string(n);
}

std::string document(int n) {
    return R"({"outbounds":[{"protocol":"socks","tag":"d)" + std::to_string(n) +
           R"(","settings":{"address":"127.0.0.1","port":)" + std::to_string(1000 + n) + "}}]}";
}

std::string array(int count) {
    std::string s = "[";
    for (int i = 0; i < count; ++i) s += (i ? "," : "") + document(i);
    return s + "]";
}

std::string lines(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += xhttpLink(i) + "\n";
    return s;
}

// Returning "accepted" turns a missing refusal into a readable text mismatch; an exception of
// another type escapes and fails the test.
std::string messageOf(const std::string& text) {
    try {
        parseWithOptions(text, ImportOptions{});
    } catch (const UserError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(ImportInput, Counts) {
    struct Case {
        std::string text;
        size_t items;
    };
    const Case cases[] = {
        {array(1), 1},
        {"  \n" + array(32) + "\n", 32},
        {"[" + document(1) + "," + document(1) + "]", 2},  // repeats are kept; the store skips them
        {document(7), 1},
        {xhttpLink(1), 1},
        {lines(32), 32},
        {"\n# comment\n\n  " + xhttpLink(1) + "  \r\n#" + xhttpLink(2) + "\n", 1},
        {[] {
             std::string s;
             // Forty lines exceed 32, yet one profile results: the limit counts distinct links,
             // not lines.
             for (int i = 0; i < 40; ++i) s += xhttpLink(5) + "\n";
             return s;
         }(),
         1},
        {lines(32) + xhttpLink(0) + "\n" + xhttpLink(31), 32},
        {"happ://add/" + xhttpLink(3), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        EXPECT_EQ(parseWithOptions(c.text, ImportOptions{}).size(), c.items);
    }
    // A repeated link keeps its first position, so S2, S1, S2 yields S2, S1.
    auto items = parseWithOptions(xhttpLink(2) + "\n" + xhttpLink(1) + "\n" + xhttpLink(2), ImportOptions{});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "S2");
    EXPECT_EQ(items[1].name, "S1");
}

TEST(ImportInput, Failures) {
    struct Case {
        std::string text;
        const char* message;
    };
    // The limit and the line errors follow reading order: 33 distinct links fail before a trailing
    // bad line matters, while a bad first line wins over the limit.
    const Case cases[] = {
        {"", kNoProfiles},
        {"\n# only comments\n\n", kNoProfiles},
        {array(33), kBadDocumentList},
        {"[]", kBadDocumentList},
        {"[1,", kBadDocumentList},
        {"[" + document(1) + ",[]]", kBadJson},
        {"[" + document(1) + R"(,{"outbounds":[]}])", kNoOutbounds},
        {"{", kBadJson},
        {R"({"outbounds":[{"protocol":"freedom"}],"metrics":{}})", kExtraListener},
        {lines(33), kTooManyProfiles},
        // The first failing line ends the import, also after good lines.
        {xhttpLink(1) + "\ngarbage\n" + xhttpLink(2), kBadConvertedLink},
        {lines(33) + "garbage", kTooManyProfiles},
        {"garbage\n" + lines(33), kBadConvertedLink},
        // An address (any letter case) is fetched; plain HTTP needs the insecure flag, so no request is made.
        {"HTTP://127.0.0.1:9/list", "Для HTTP включите «Разрешать небезопасные» в форме подписки"},
        {"happ://add/http://127.0.0.1:9/list", "Для HTTP включите «Разрешать небезопасные» в форме подписки"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        EXPECT_EQ(messageOf(c.text), c.message);
    }
}

TEST(ImportInput, LocalInputNeverFetches) {
    // Without options there is no fetching, so even an https address is refused.
    EXPECT_THROW(parseLocalInput("https://127.0.0.1:9/x"), UserError);
    EXPECT_EQ(parseLocalInput(lines(3)).size(), 3u);
}

}  // namespace
}  // namespace vardakit
