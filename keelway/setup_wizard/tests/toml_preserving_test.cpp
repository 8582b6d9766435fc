/*
 * Checks a TOML document that can be edited while the rest of its text stays byte for byte the
 * same. The tests parse a text, change it by table path and key with assign, update or remove, and
 * compare what print returns with the exact text expected. Values are handed over as TOML source,
 * not as plain strings, so text first goes through the basic-string writer. Strings written that
 * way are also read back by toml++ and by Python's tomllib.
 */
#include "keelway/setup_wizard/toml_preserving.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keelway/common/toml.h"
#include "keelway/deeplink-bridge/endpoint.h"
#include "test_support.h"

namespace hc::wizard::toml_preserving {
namespace {

// Parses a text the test expects to be valid. On an error it records a failure and hands back an
// empty document, so the calling test goes on and reports its own comparisons too.
Document parsed(std::string_view text) {
    auto d = Document::parse(text);
    if (auto* error = std::get_if<std::string>(&d)) {
        ADD_FAILURE() << *error << "\n" << text;
        return std::get<Document>(Document::parse(""));
    }
    return std::get<Document>(std::move(d));
}

// The writer appends to an existing string. This wraps it to give a complete quoted literal, which
// is the form assign and update take as a value.
std::string toml_string(std::string_view text) {
    std::string out;
    append_toml_basic_string(out, text);
    return out;
}

TEST(TomlPreserving, ParseThenPrintIsByteIdentical) {
    // Each text has a layout that a parser normally throws away: CRLF line ends, a missing last
    // line end, comments inside arrays, odd spacing, quoted and dotted keys, or several spellings
    // of numbers and strings.
    const char* corpus[] = {
        "",
        "\n\n",
        "# only a comment",
        "a = 1",
        "a = 1\n",
        "  # indented comment\n\n  key = \"v\"   # trailing\n\n\n",
        "a = 1\r\nb = \"x\"\r\n# c\r\n[t]\r\nc = [1,\r\n  2]\r\n",
        "s = \"\"\"\nline one\n  \"quoted\" \\\"\"\" \"\"\"\"\nt = '''\nraw \\ '' x'''''\n",
        "arr = [\n  # leading comment\n  \"a\", # after a\n  [1, 2],\n  { x = 1, y = [3] },\n]\n",
        "inline = { a = 1, b.c = \"x\", d = { e = [] } }\nnext = true\n",
        "site.name = 'x'\nsite.\"quoted key\".v = 1\n\"a.b\" = 2\n",
        "[[fruit]]\nname = \"apple\"\n[fruit.physical]\ncolor = \"red\"\n\n[[fruit]]\nname = \"banana\"\n",
        "d = 1979-05-27 07:32:00Z\nt = 07:32:00\nf = -1.5e3\ni = 0x1F\ninf = -inf\n",
        "[a . b]  # header comment\nx=1\n[ 'c' ]\ny  =  2",
        "key = \"\\u00e9\\U0001F600 \\t\\\\\"\n",
        ("# Defines the way\n[listener]\n\n[listener.socks]\naddress = \"127.0.0.1:1080\"\n\n# [listener.tun]\n# # "
         "Name\n# bound_if = \"\""),
    };
    for (const char* text : corpus) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text).print(), text);
    }
    // A hand-written settings file.
    const char* settings =
        "# My settings\r\nloglevel = \"debug\"\r\nvpn_mode = 'selective'   # mine\r\nexclusions = [\r\n    "
        "\"example.org\",   # work\r\n    \"10.0.0.0/8\"\r\n]\r\n\r\n[endpoint]\r\nhostname = \"vpn.example.com\"\r\n"
        "certificate = \"\"\"\r\n-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n\"\"\"\r\n"
        "\r\n[listener.tun]\r\nmtu_size = 1_400\r\nincluded_routes = [ \"0.0.0.0/0\", ]\r\n";
    EXPECT_EQ(parsed(settings).print(), settings);
}

TEST(TomlPreserving, InvalidTextIsRefused) {
    // In turn: a missing value, an unclosed header, the same key twice, an unclosed string and a
    // missing key. The third is well-formed line by line, so repeated keys have to be detected as
    // well.
    for (const char* text : {"a = ", "[t\nx = 1", "a = 1\na = 2", "a = \"unterminated", "= 1"}) {
        auto d = Document::parse(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(d)) << text;
        // The exact wording is left open, but the message has to tell the user a line.
        EXPECT_NE(std::get<std::string>(d).find("(line "), std::string::npos) << std::get<std::string>(d);
    }
}

TEST(TomlPreserving, AssignKeepsPlaceAndComments) {
    Document d = parsed(
        "# top comment\nloglevel = \"info\" # the level\n\n# Endpoint\n[endpoint]\n# the host\nhostname = \"old\"  "
        "# end\nunknown = 5\n\n# Listener\n[listener]\n");
    EXPECT_TRUE(d.assign({}, "loglevel", toml_string("trace")));
    EXPECT_TRUE(d.assign({"endpoint"}, "hostname", toml_string("new \"host\"")));
    // A new key goes after the last entry of its table, here unknown = 5, and before the blank
    // line and comment that lead to the next header.
    EXPECT_TRUE(d.assign({"endpoint"}, "addresses", "[\"1.2.3.4:443\"]"));
    // An empty path means the root. The new key must land above [endpoint], since below that
    // header it would belong to the endpoint.
    EXPECT_TRUE(d.assign({}, "post_quantum_group_enabled", "true"));
    EXPECT_TRUE(d.assign({"listener"}, "x", "1"));
    EXPECT_EQ(d.print(),
              "# top comment\nloglevel = \"trace\" # the level\npost_quantum_group_enabled = true\n\n# Endpoint\n"
              "[endpoint]\n# the host\nhostname = \"new \\\"host\\\"\"  # end\nunknown = 5\naddresses = "
              "[\"1.2.3.4:443\"]\n\n# Listener\n[listener]\nx = 1\n");
    // value returns the source text of the value, so a string would come back with its quotes.
    EXPECT_EQ(d.value({"endpoint"}, "unknown"), std::optional<std::string>("5"));
    // No header for the table, or a table under the key: nothing assigned.
    EXPECT_FALSE(d.assign({"nowhere"}, "k", "1"));
    EXPECT_FALSE(d.assign({}, "endpoint", "1"));
}

// A leading UTF-8 byte-order mark, which toml++ takes, stays the first bytes of the text
// whatever is assigned or removed.
TEST(TomlPreserving, ALeadingByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string& text : {bom, bom + "a = 1\n", bom + "# c\r\n[t]\r\nx = 1\r\n", bom + "[t]\nx = 1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text).print(), text);
    }
    Document d = parsed(bom + "[t]\nx = 1\n");
    EXPECT_TRUE(d.assign({}, "a", "1"));
    EXPECT_TRUE(d.assign({"t"}, "x", "2"));
    // With no root key to follow, the new one goes before the first header but after the mark,
    // which has to stay in front.
    EXPECT_EQ(d.print(), bom + "a = 1\n[t]\nx = 2\n");
    EXPECT_TRUE(d.remove({}, "a"));
    EXPECT_TRUE(d.remove({}, "t"));
    EXPECT_EQ(d.print(), bom);
    // Only at the very start: elsewhere it is no TOML.
    EXPECT_TRUE(std::holds_alternative<std::string>(Document::parse("a = 1\n" + bom)));
}

// Updated with a value its text already reads as, an entry keeps its text: its layout,
// the comments inside a multi-line array, its quoting and digit separators.
TEST(TomlPreserving, UpdateKeepsTheTextOfAnEqualValue) {
    const std::string text =
        "exclusions = [\n    \"example.org\",   # work\n    # the office\n    \"10.0.0.0/8\",\n]  # mine\n"
        "mode = 'general'\nmtu = 1_400\non = true\nempty = [ ]\nnested = [[1, 2], [\"a\"]] # n\n";
    // kept says whether the value given equals the one in the text. If so, the old spelling must
    // survive; if not, the new text replaces it exactly as given.
    struct Case {
        const char* key;
        std::string value;
        bool kept;
    } cases[] = {
        {"exclusions", "[\"example.org\", \"10.0.0.0/8\"]", true},
        {"exclusions", "[\"example.org\"]", false},
        {"exclusions", "[\"10.0.0.0/8\", \"example.org\"]", false},
        {"mode", "\"general\"", true},
        {"mode", "\"selective\"", false},
        {"mtu", "1400", true},
        {"mtu", "1400.0", false},
        {"mtu", "\"1400\"", false},
        {"on", "true", true},
        {"on", "false", false},
        {"empty", "[]", true},
        {"nested", "[[1, 2], [\"a\"]]", true},
        {"nested", "[[1, 2], [\"b\"]]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        Document d = parsed(text);
        const std::string before = *d.value({}, c.key);
        EXPECT_TRUE(d.update({}, c.key, c.value));
        EXPECT_EQ(*d.value({}, c.key), c.kept ? before : c.value);
        if (c.kept) {
            // Beyond the value itself, the whole document must be untouched, including the
            // comments around the entry.
            EXPECT_EQ(d.print(), text);
        }
    }
    // assign writes the value given, and update adds a missing key as assign does.
    Document d = parsed(text);
    EXPECT_TRUE(d.assign({}, "mtu", "1400"));
    EXPECT_EQ(d.value({}, "mtu"), std::optional<std::string>("1400"));
    EXPECT_TRUE(d.update({}, "added", "1"));
    EXPECT_EQ(d.value({}, "added"), std::optional<std::string>("1"));
}

TEST(TomlPreserving, AssignAtTheEndOfATextWithoutLineEnd) {
    Document d = parsed("[t]\na = 1");
    EXPECT_TRUE(d.assign({"t"}, "b", "2"));
    // The old last line first gets a line end, as otherwise the new key would run on behind a = 1.
    // The new line gets one too.
    EXPECT_EQ(d.print(), "[t]\na = 1\nb = 2\n");
    Document crlf = parsed("a = 1\r\n[t]\r\n");
    EXPECT_TRUE(crlf.assign({"t"}, "k y", "\"v\""));
    // The added line takes over the CRLF ends of the text, and the key is quoted because it has a
    // space.
    EXPECT_EQ(crlf.print(), "a = 1\r\n[t]\r\n\"k y\" = \"v\"\r\n");
}

TEST(TomlPreserving, RemoveTakesCommentsAndSubTables) {
    Document d = parsed(
        "a = 1\n# about b\nb = 2\n\n# The listener\n[listener]\nx = 1\n\n# socks\n[listener.socks]\naddress = "
        "\"x\"\n\n[other]\ny = 2\n# trailing remark");
    EXPECT_TRUE(d.remove({}, "listener"));
    // The comment above [listener] goes with it, as does [listener.socks] with its own comment,
    // even though that table has a separate header.
    EXPECT_EQ(d.print(), "a = 1\n# about b\nb = 2\n\n[other]\ny = 2\n# trailing remark");
    EXPECT_TRUE(d.remove({}, "b"));
    // Only the comment directly above b belongs to it. The blank line after it stays and still
    // separates a from [other].
    EXPECT_EQ(d.print(), "a = 1\n\n[other]\ny = 2\n# trailing remark");
    EXPECT_FALSE(d.remove({}, "missing"));
    EXPECT_TRUE(d.remove({"other"}, "y"));
    EXPECT_TRUE(d.assign({"other"}, "z", "3"));
    // The remark stood below y, so it was not removed with it, and the new key is placed above it.
    EXPECT_EQ(d.print(), "a = 1\n\n[other]\nz = 3\n# trailing remark");
    Document dotted = parsed("site.a = 1\nsite.b = 2\nkeep = 3");
    // Dotted keys have no header to remove, so each line that starts with site has to go.
    EXPECT_TRUE(dotted.remove({}, "site"));
    EXPECT_EQ(dotted.print(), "keep = 3");
}

// Asks for the kind of an entry by table path and key, for each way TOML can write a table and for
// keys that don't exist.
TEST(TomlPreserving, Kinds) {
    Document d =
        parsed("value = 1\ninline = { a = 1 }\ndotted.x = 1\n[standard]\nk = 1\n[implied.child]\n[[many]]\nn = 1\n");
    struct Case {
        Path table;
        const char* key;
        ItemKind kind;
    } cases[] = {
        {{}, "value", ItemKind::Value},
        {{}, "inline", ItemKind::InlineTable},
        {{}, "dotted", ItemKind::DottedTable},
        {{"dotted"}, "x", ItemKind::Value},
        {{}, "standard", ItemKind::StandardTable},
        {{"standard"}, "k", ItemKind::Value},
        {{}, "implied", ItemKind::StandardTable},
        {{"implied"}, "child", ItemKind::StandardTable},
        {{}, "many", ItemKind::ArrayOfTables},
        {{}, "missing", ItemKind::None},
        {{"standard"}, "missing", ItemKind::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.kind(c.table, c.key), c.kind) << c.key;
    }
    EXPECT_TRUE(d.contains({}, "inline"));
    // k exists, but inside [standard]: a lookup searches the table named by the path and not the
    // ones below it.
    EXPECT_FALSE(d.contains({}, "k"));
}

// Values written through the one basic-string writer read back exactly, by toml++ and by
// Python's tomllib.
TEST(TomlPreserving, StringsReadBack) {
    std::string pem_chain =
        "-----BEGIN CERTIFICATE-----\nMIIBfzCCASWgAwIBAgIU\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n"
        "MIIBgjCCASegAwIBAgIU\n-----END CERTIFICATE-----\n";
    // Picked for what needs escaping: quotes, backslashes, control characters and line breaks. The
    // last one looks like TOML itself and must remain a single value.
    std::vector<std::string> values = {
        "plain",
        "with \"quotes\"",
        "back\\slash\\",
        "controls \x01\x1b\x7f\t\r\n end",
        "non-ASCII é 😀 中文",
        pem_chain,
        "",
        "x = 1\n[injected]\nkey = \"v\"",
    };
    Document d = parsed("[endpoint]\nfirst = \"\"\n");
    for (size_t i = 0; i < values.size(); ++i) {
        // The first value replaces an existing entry and the others are added, so both ways of
        // writing are covered.
        ASSERT_TRUE(d.assign({"endpoint"}, i == 0 ? "first" : "v" + std::to_string(i), toml_string(values[i])));
    }
    std::string text = d.print();
    toml::table root = toml::parse(text);
    // The count shows that no key was lost and that no value spilled over into keys of its own.
    ASSERT_EQ(root["endpoint"].as_table()->size(), values.size());
    EXPECT_EQ(root["endpoint"]["first"].value<std::string>(), values[0]);
    for (size_t i = 1; i < values.size(); ++i) {
        EXPECT_EQ(root["endpoint"]["v" + std::to_string(i)].value<std::string>(), values[i]);
    }
    testsupport::TempDir dir("kw-toml-tomllib");
    testsupport::write_file(dir / "doc.toml", text);
    // Python prints each value as hex, so control characters and line ends pass through its output
    // unchanged and a space can serve as separator.
    auto r = testsupport::run(
        {"python3", "-c",
         "import sys, tomllib\nd = tomllib.load(open(sys.argv[1], 'rb'))['endpoint']\n"
         "print(' '.join(d[k].encode().hex() for k in ['first'] + ['v%d' % i for i in range(1, len(d))]))",
         (dir / "doc.toml").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (size_t i = 0; i < values.size(); ++i) {
        // The empty value gives no digits, only two spaces in a row, just as Python's join does.
        if (i > 0) {
            expected += ' ';
        }
        // unsigned char keeps bytes above 0x7F positive, so each gives exactly two hex digits.
        for (unsigned char c : values[i]) {
            expected += fmt::format("{:02x}", c);
        }
    }
    EXPECT_EQ(r.out, expected + "\n");
}

// Letters, digits, underscore and hyphen may stand bare. An unquoted dot would split the key into
// a path, and an empty key can only be written with quotes.
TEST(TomlPreserving, KeyText) {
    EXPECT_EQ(key_text("plain_key-1"), "plain_key-1");
    EXPECT_EQ(key_text("with space"), "\"with space\"");
    EXPECT_EQ(key_text(""), "\"\"");
    EXPECT_EQ(key_text("a.b"), "\"a.b\"");
}

}  // namespace
}  // namespace hc::wizard::toml_preserving
