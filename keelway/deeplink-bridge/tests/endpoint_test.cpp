/*
 * Pins down how an endpoint record is read from TOML and written back: which texts are accepted,
 * the exact wording and position of each refusal, and the exact layout of the output. The helpers
 * write, read and refusal wrap the two calls and fail the test when the outcome is not the one
 * they are named for. Written text is checked by reading it back and also by Python's tomllib, so
 * that an error shared by the writer and the reader still shows. Those tests need a python3 that
 * ships tomllib.
 */
#include "keelway/deeplink-bridge/endpoint.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace hc {
namespace {

const std::string kMinimal = R"([endpoint]
hostname = "vpn.example.com"
addresses = ["203.0.113.5:443"]
username = "alice"
password = "secret"
)";

// Fields are set away from their defaults, so one that the writer or reader dropped would show up
// in a comparison. The Python script in ValuesAsTomllibSeesThem repeats these values and has to
// change with them.
Endpoint full() {
    Endpoint e;
    e.hostname = "vpn.example.com";
    e.addresses = {"203.0.113.5:443", "[2001:db8::5]:443"};
    e.has_ipv6 = false;
    e.username = "alice";
    // Mixes both kinds of TOML quotes in threes, a backslash, a line break, a tab, two other
    // control characters and characters outside ASCII. The space after \x7f ends the hex escape,
    // which would otherwise swallow any hex digit that followed.
    e.password = "p\"a\\ss\n'''\"\"\"\ttab\x01\x7f é 🚀";
    e.client_random = "abcd/ff00";
    e.client_random_auth_key = "00ff";
    e.skip_verification = true;
    e.certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    e.upstream_protocol = "http3";
    e.tls_profile = "firefox";
    e.anti_dpi = true;
    e.custom_sni = "sni.example.com";
    e.dns_upstreams = {"tls://1.1.1.1", ""};
    // The second line looks like a key of its own; if the line break were written raw, the text
    // would no longer read back as one name.
    e.name = "Home \"office\"\nsecond = \"line\"";
    return e;
}

std::string write(const Endpoint& e) {
    std::string error;
    std::optional<std::string> text = serialize_endpoint(e, &error);
    // The non-fatal check is used because googletest's fatal ones need a function returning void.
    // The helper then returns an empty text and the test carries on.
    EXPECT_TRUE(text.has_value()) << error;
    return text.value_or("");
}

Endpoint read(const std::string& text) {
    std::string error;
    std::optional<Endpoint> e = deserialize_endpoint(text, &error);
    EXPECT_TRUE(e.has_value()) << error << "\n" << text;
    // A refused text gives a default record, so the caller's comparisons still run after the
    // failure is recorded.
    return e.value_or(Endpoint{});
}

// The opposite of read: success is the failure here, and the message is handed back for an exact
// comparison.
std::string refusal(const std::string& text) {
    std::string error;
    std::optional<Endpoint> e = deserialize_endpoint(text, &error);
    EXPECT_FALSE(e.has_value()) << text;
    return error;
}

TEST(EndpointReader, MinimalTableTakesDefaults) {
    Endpoint e = read(kMinimal);
    EXPECT_EQ(e.hostname, "vpn.example.com");
    EXPECT_EQ(e.addresses, std::vector<std::string>{"203.0.113.5:443"});
    EXPECT_TRUE(e.has_ipv6);
    EXPECT_FALSE(e.skip_verification);
    EXPECT_FALSE(e.anti_dpi);
    EXPECT_EQ(e.client_random, "");
    EXPECT_EQ(e.upstream_protocol, "");
    EXPECT_TRUE(e.dns_upstreams.empty());
    // A missing certificate is no value at all, which the next test keeps apart from an empty one.
    EXPECT_FALSE(e.certificate.has_value());
    EXPECT_FALSE(e.name.has_value());
}

TEST(EndpointReader, IgnoredAndAcceptedValues) {
    // Keys of a settings file and other top-level tables are skipped, whatever they hold.
    Endpoint e = read("loglevel = 5\n[listener.socks]\naddress = 1\n" + kMinimal +
                      "killswitch_allow_ports = [1]\nunknown = {a = 1}\nhas_ipv6 = false\ncertificate = \"\"\n");
    // This key stands after two unknown ones in the same table, so skipping those must not stop
    // the reading.
    EXPECT_FALSE(e.has_ipv6);
    ASSERT_TRUE(e.certificate.has_value());
    EXPECT_EQ(*e.certificate, "");
    EXPECT_TRUE(
        read("[endpoint]\nhostname = \"h\"\naddresses = []\nusername = \"\"\npassword = \"\"\n").addresses.empty());
    // An inline table reads the same.
    EXPECT_EQ(read("endpoint = { hostname = \"h\", addresses = [\"a\"], username = \"u\", password = \"p\" }").hostname,
              "h");
}

// A refusal has three parts: the position, the source line it points into and the reason. A bad
// value is located at the value itself: in has_ipv6 = "yes" the key takes eight columns and " = "
// three, so the value starts in column 12. A missing key is located at the header of its table,
// and of several missing keys the first in record order is named.
TEST(EndpointReader, Refusals) {
    struct Case {
        const char* what;
        std::string text;
        // In array form the length reported is the position that could not be filled. Two values
        // give 3, not 2, because has_ipv6 in third place has a default and username after it has
        // none. Eight values stop at the certificate, which an array must supply although a table
        // may leave it out.
        std::string error;
    } cases[] = {
        {"no addresses and no password: addresses first",
         "name = \"x\"\n[endpoint]\nhostname = \"h\"\nusername = \"u\"\n",
         "line 2, column 1\n[endpoint]\nmissing field `addresses`"},
        {"no hostname", "[endpoint]\naddresses = []\nusername = \"u\"\npassword = \"p\"\n",
         "line 1, column 1\n[endpoint]\nmissing field `hostname`"},
        {"a string for has_ipv6", kMinimal + "has_ipv6 = \"yes\"\n",
         "line 6, column 12\nhas_ipv6 = \"yes\"\ninvalid type: string \"yes\", expected a boolean"},
        {"an integer for the host name", "[endpoint]\nhostname = 5\n",
         "line 2, column 12\nhostname = 5\ninvalid type: integer 5, expected a string"},
        {"a number among the addresses", "[endpoint]\naddresses = [\"a\", 7]\n",
         "line 2, column 19\naddresses = [\"a\", 7]\ninvalid type: integer 7, expected a string"},
        {"the first fault of the text is reported", "[endpoint]\nusername = 1\nanti_dpi = 2\n",
         "line 2, column 12\nusername = 1\ninvalid type: integer 1, expected a string"},
        {"no endpoint", "[other]\na = 1\n", "line 1, column 1\n[other]\nmissing field `endpoint`"},
        {"an endpoint of another type", "endpoint = 3\n",
         "line 1, column 12\nendpoint = 3\ninvalid type: integer 3, expected struct Endpoint"},
        {"an array of two values", "endpoint = [\"h\", [\"a\"]]\n",
         "line 1, column 12\nendpoint = [\"h\", [\"a\"]]\ninvalid length 3, expected a record Endpoint of 15 elements"},
        {"an array that ends before the certificate",
         "endpoint = [\"h\", [\"a\"], true, \"u\", \"p\", \"\", \"\", false]\n",
         "line 1, column 12\nendpoint = [\"h\", [\"a\"], true, \"u\", \"p\", \"\", \"\", false]\n"
         "invalid length 8, expected a record Endpoint of 15 elements"},
        {"a syntax error", "[endpoint]\nhostname = \"h\nx = 1\n",
         "line 2, column 14\nhostname = \"h\nError while parsing string: unescaped control characters other than TAB "
         "(U+0009) are "
         "explicitly prohibited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal(c.text), c.error);
    }
}

// Code points that toml++ 3.3's own whitespace table misses, outside strings: a syntax
// error like any other (the library alone reaches undefined behaviour here).
TEST(EndpointReader, UncoveredCodePointsOutsideStrings) {
    for (const char* text : {"\xef\xbb\xbf[endn [\"a\"), trtr", "[endpoint]\nhostname\xD2\x90= \"h\"\n",
                             "[endpoint\xE2\xB4\x80]\n", "a = 1 \xEF\xA8\x80\n"}) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(deserialize_endpoint(text, &error).has_value());
        // Only the start of the message is compared: the refusal must carry a position like other
        // syntax errors, whatever its wording.
        EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
    }
}

// Values are matched by position, in the order in which the writer lists its keys.
TEST(EndpointReader, ArrayForm) {
    std::string fifteen =
        "endpoint = [\"h\", [\"a\", \"b\"], false, \"u\", \"p\", \"ab/cd\", \"k\", true, \"\", \"http3\", "
        "\"safari\", true, \"sni\", [\"d\"], \"n\"]\n";
    Endpoint e = read(fifteen);
    EXPECT_EQ(e.hostname, "h");
    EXPECT_EQ(e.addresses, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(e.has_ipv6);
    EXPECT_EQ(e.client_random, "ab/cd");
    EXPECT_TRUE(e.skip_verification);
    // An empty text in the ninth place is a present certificate, not a missing one.
    EXPECT_EQ(e.certificate, std::optional<std::string>(""));
    EXPECT_EQ(e.tls_profile, "safari");
    EXPECT_TRUE(e.anti_dpi);
    EXPECT_EQ(e.dns_upstreams, std::vector<std::string>{"d"});
    EXPECT_EQ(e.name, std::optional<std::string>("n"));
    // A sixteenth value is ignored, whatever it is.
    std::string sixteen = fifteen;
    // The last bracket closes the outer array, since the one of the inner list comes before it, so
    // the new value becomes the sixteenth element.
    sixteen.insert(sixteen.rfind(']'), ", 99");
    EXPECT_EQ(read(sixteen), e);
    // Nine values: the rest take their defaults.
    Endpoint nine = read("endpoint = [\"h\", [], true, \"u\", \"p\", \"\", \"\", false, \"pem\"]\n");
    EXPECT_EQ(nine.certificate, std::optional<std::string>("pem"));
    EXPECT_FALSE(nine.name.has_value());
    EXPECT_EQ(nine.upstream_protocol, "");
}

// Python's tomllib reads the written text: prints the keys in order and the values as JSON.
constexpr const char* kTomllib = R"py(
import sys, tomllib
d = tomllib.load(open(sys.argv[1], "rb"))
print(list(d.keys()))
print(list(d["endpoint"].keys()))
)py";

// An unset certificate or name is left out of the text, while empty texts and empty lists are
// still written. That is why the last case has 13 keys, 15 less two, although it also empties
// client_random and dns_upstreams.
TEST(EndpointWriter, KeysInRecordOrderReadBackByTomllib) {
    testsupport::TempDir dir("keelway-endpoint");
    Endpoint with_all = full();
    Endpoint no_name = full();
    no_name.name.reset();
    Endpoint bare = full();
    bare.name.reset();
    bare.certificate.reset();
    bare.client_random.clear();
    bare.dns_upstreams.clear();
    struct Case {
        const char* what;
        Endpoint endpoint;
        std::vector<std::string> keys;
    } cases[] = {
        {"15 keys",
         with_all,
         {"hostname", "addresses", "has_ipv6", "username", "password", "client_random", "client_random_auth_key",
          "skip_verification", "certificate", "upstream_protocol", "tls_profile", "anti_dpi", "custom_sni",
          "dns_upstreams", "name"}},
        {"14 keys",
         no_name,
         {"hostname", "addresses", "has_ipv6", "username", "password", "client_random", "client_random_auth_key",
          "skip_verification", "certificate", "upstream_protocol", "tls_profile", "anti_dpi", "custom_sni",
          "dns_upstreams"}},
        {"13 keys",
         bare,
         {"hostname", "addresses", "has_ipv6", "username", "password", "client_random", "client_random_auth_key",
          "skip_verification", "upstream_protocol", "tls_profile", "anti_dpi", "custom_sni", "dns_upstreams"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = write(c.endpoint);
        // The round trip through the project's own reader comes first; tomllib then judges the
        // same text independently.
        EXPECT_EQ(read(text), c.endpoint) << text;
        testsupport::write_file(dir / "e.toml", text);
        // With -c the script's first argument is the path, which it reads as sys.argv[1].
        auto r = testsupport::run({"python3", "-c", kTomllib, (dir / "e.toml").string()});
        ASSERT_EQ(r.status, 0) << r.err << text;
        // Builds what Python prints for the two lists: names in single quotes, separated by a
        // comma and a space, inside brackets.
        std::string keys = "['endpoint']\n[";
        for (size_t i = 0; i < c.keys.size(); ++i) {
            keys += (i ? ", '" : "'") + c.keys[i] + "'";
        }
        EXPECT_EQ(r.out, keys + "]\n") << text;
    }
}

// Python compares the values and then the key order separately, because two dicts are equal
// whatever their order. The script is a raw string, so its escapes are decoded by Python and not
// by the C++ compiler.
TEST(EndpointWriter, ValuesAsTomllibSeesThem) {
    testsupport::TempDir dir("keelway-endpoint");
    std::string text = write(full());
    testsupport::write_file(dir / "e.toml", text);
    // Every value compared in Python against the record's values written as JSON by Python itself.
    const std::string script = std::string(R"py(
import json, sys, tomllib
d = tomllib.load(open(sys.argv[1], "rb"))["endpoint"]
want = {
 "hostname": "vpn.example.com", "addresses": ["203.0.113.5:443", "[2001:db8::5]:443"], "has_ipv6": False,
 "username": "alice", "password": "p\"a\\ss\n'''\"\"\"\ttab\x01\x7f \u00e9 \U0001f680",
 "client_random": "abcd/ff00", "client_random_auth_key": "00ff", "skip_verification": True,
 "certificate": "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "upstream_protocol": "http3",
 "tls_profile": "firefox", "anti_dpi": True, "custom_sni": "sni.example.com", "dns_upstreams": ["tls://1.1.1.1", ""],
 "name": "Home \"office\"\nsecond = \"line\"",
}
print("same" if d == want and list(d) == list(want) else "differs " + repr(d))
)py");
    auto r = testsupport::run({"python3", "-c", script, (dir / "e.toml").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // On a mismatch the script prints the record it read, so the failure shows the values as
    // Python saw them.
    EXPECT_EQ(r.out, "same\n") << text;
    // Every value sits on one line: no multi-line or literal strings.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
}

TEST(EndpointWriter, EmptyTextsAndLists) {
    Endpoint e;
    // Set to empty and not left unset, so the key must appear in the text; the name stays unset
    // and must not.
    e.certificate = "";
    std::string text = write(e);
    // Compared as a whole, so this fixes key order, spacing, the form of empty lists and the final
    // line break.
    EXPECT_EQ(text,
              "[endpoint]\nhostname = \"\"\naddresses = []\nhas_ipv6 = true\nusername = \"\"\npassword = \"\"\n"
              "client_random = \"\"\nclient_random_auth_key = \"\"\nskip_verification = false\ncertificate = \"\"\n"
              "upstream_protocol = \"\"\ntls_profile = \"\"\nanti_dpi = false\ncustom_sni = \"\"\n"
              "dns_upstreams = []\n");
    EXPECT_EQ(read(text), e);
}

TEST(EndpointWriter, RefusesTextThatIsNotUtf8) {
    Endpoint e = full();
    // FF cannot start a sequence, so the fault is one byte long and sits at index 2, after the two
    // letters.
    e.password = "ab\xff";
    std::string error;
    EXPECT_FALSE(serialize_endpoint(e, &error).has_value());
    EXPECT_EQ(error, "field `password` is not valid UTF-8: invalid UTF-8 sequence of 1 bytes from index 2");
}

TEST(TomlBasicString, Escapes) {
    std::string out;
    append_toml_basic_string(out, std::string("a\"b\\c\nd\re\tf\x01g\x1f\x7f\b\f", 17) + std::string(1, '\0') + "é");
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\\u001F\\u007F\\b\\f\\u0000é\"");
}

}  // namespace
}  // namespace hc
