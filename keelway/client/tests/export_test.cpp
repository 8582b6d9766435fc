// The export over the test codec (deeplink_double.cpp), whose links carry every field.
#include "keelway/client/export.h"

#include <functional>

#include <gtest/gtest.h>

#include "cert_tool.h"
#include "export_run.h"
#include "keelway/client/certificate.h"
#include "keelway/deeplink-bridge/deeplink_bridge.h"
#include "keelway/deeplink-bridge/endpoint.h"
#include "log_capture.h"

namespace hc {
namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// Gives the whole expected line, level and function prefix included, because Cases compares the
// captured log by equality.
std::pair<LogLevel, std::string> err(const std::string& text) {
    return {LOG_LEVEL_ERROR, "KEELWAY_CLIENT build_deeplink_export_table: " + text};
}
std::pair<LogLevel, std::string> warn(const std::string& text) {
    return {LOG_LEVEL_WARN, "KEELWAY_CLIENT build_deeplink_export_table: " + text};
}

// An endpoint with everything but a hostname, which the cases add themselves. The extra text
// continues the [endpoint] table until it opens another one, and it must not repeat addresses,
// username or password, since TOML refuses duplicate keys.
std::string endpoint_with(const std::string& extra) {
    return "[endpoint]\naddresses = [\"203.0.113.5:443\"]\nusername = \"u\"\npassword = \"p\"\n" + extra;
}

// A missing key and a value that is not a string both give "<absent>", which keeps a dropped key
// apart from one that is present but empty.
std::string text(const toml::table& doc, const char* key) {
    const auto* s = doc["endpoint"][key].as_string();
    return s != nullptr ? s->get() : "<absent>";
}

// An element that is not a string becomes "<other>" instead of being skipped, so one that slipped
// through the export's filter shows up in the comparison. A missing key or a value that is not an
// array gives an empty vector.
std::vector<std::string> strings(const toml::table& doc, const char* key) {
    std::vector<std::string> out;
    if (const auto* a = doc["endpoint"][key].as_array()) {
        for (const auto& e : *a) {
            out.push_back(e.as_string() != nullptr ? e.as_string()->get() : "<other>");
        }
    }
    return out;
}

// Holds the certificates for the table cases, made once per suite. The fixture owns tool_ from
// SetUpTestSuite to TearDownTestSuite; chain_ and self_ are separate strings.
class ExportTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tool_ = new test::CertTool();
        // The leaf goes first and inter_pem after it, the usual order of a PEM chain. The CA is
        // not appended here: Cases supplies it through the store.
        chain_ = tool_->leaf("vpn", "vpn.test") + tool_->inter_pem;
        // Issued for the same host name as the chain, so the case that uses it differs by the
        // missing trust and not by a name mismatch.
        self_ = tool_->self_signed("self", "vpn.test");
    }
    static void TearDownTestSuite() {
        delete tool_;
        tool_ = nullptr;
    }
    static test::CertTool* tool_;
    static std::string chain_;
    static std::string self_;
};
test::CertTool* ExportTable::tool_ = nullptr;
std::string ExportTable::chain_;
std::string ExportTable::self_;

// Returns s as a quoted TOML string, so that PEM text with its line breaks can be the value in a
// "certificate = ..." line. The checks compare against the original text, so escaping and parsing
// must cancel out exactly.
std::string basic(const std::string& s) {
    std::string out;
    append_toml_basic_string(out, s);
    return out;
}

// Runs build_deeplink_export_table on one parsed file per case and checks the exact log, whether a
// table came back, and the table's content through the case's own function.
TEST_F(ExportTable, Cases) {
    // One store for all cases, made from the test CA; the leaf and inter_pem in chain_ have to
    // lead up to it.
    bssl::UniquePtr<X509_STORE> store = load_certificate(tool_->ca_pem);
    struct Case {
        const char* what;
        std::string file;
        // The override that -n gives; empty keeps the name from the file.
        std::string name;
        // The complete log in order, so an empty list demands that nothing is logged.
        Lines lines;
        std::function<void(const toml::table&)> check;  // null: refused
    } cases[] = {
        {"A|B: host B, custom SNI A",
         endpoint_with("hostname = \"sni.test|host.test\"\n"),
         "",
         {},
         [](const toml::table& d) {
             // "sni.test|host.test" is split at the pipe: the right part replaces hostname and the
             // left part becomes a new custom_sni key.
             EXPECT_EQ(text(d, "hostname"), "host.test");
             EXPECT_EQ(text(d, "custom_sni"), "sni.test");
         }},
        {"A|: host A, no custom SNI",
         endpoint_with("hostname = \"host.test|\"\n"),
         "",
         {},
         [](const toml::table& d) {
             EXPECT_EQ(text(d, "hostname"), "host.test");
             // The key must not be added at all; an empty custom_sni would read as "" here.
             EXPECT_EQ(text(d, "custom_sni"), "<absent>");
         }},
        {"|B: host B, custom SNI untouched",
         endpoint_with("hostname = \"|host.test\"\ncustom_sni = \"\"\n"),
         "",
         {},
         [](const toml::table& d) {
             EXPECT_EQ(text(d, "hostname"), "host.test");
             // The empty value from the file survives as "", so the pipe form neither removes the
             // key nor treats it as a conflict here, unlike custom_sni = "c" with "a|b" below.
             EXPECT_EQ(text(d, "custom_sni"), "");
         }},
        {"A|A: no custom SNI",
         endpoint_with("hostname = \"host.test|host.test\"\n"),
         "",
         {},
         [](const toml::table& d) {
             EXPECT_EQ(text(d, "hostname"), "host.test");
             // Equal halves would only repeat the host as its own SNI, so the key is left out.
             EXPECT_EQ(text(d, "custom_sni"), "<absent>");
         }},
        {"a lone pipe", endpoint_with("hostname = \"|\"\n"), "", {err("Endpoint hostname is not specified")}, nullptr},
        {"no hostname", endpoint_with(""), "", {err("Endpoint hostname is not specified")}, nullptr},
        {"the pipe form with custom_sni",
         endpoint_with("hostname = \"a|b\"\ncustom_sni = \"c\"\n"),
         "",
         {err("Both custom_sni and pipe syntax in hostname are specified, use only one")},
         nullptr},
        {"no usable address",
         "[endpoint]\nhostname = \"h\"\naddresses = [\"\", 5]\n",
         "",
         {err("Endpoint addresses are invalid or not specified")},
         nullptr},
        {"addresses of another type",
         "[endpoint]\nhostname = \"h\"\naddresses = \"a:1\"\n",
         "",
         {err("Endpoint addresses are invalid or not specified")},
         nullptr},
        {"addresses and dns_upstreams filtered",
         "[endpoint]\nhostname = \"h\"\naddresses = [\"\", \"a:1\", 3, \"b:2\"]\ndns_upstreams = [\"x\", \"\", 1]\n",
         "",
         {},
         [](const toml::table& d) {
             // Empty strings and the number 3 go, and the remaining addresses keep their order. A
             // list with nothing left is refused, as the case with ["", 5] shows.
             EXPECT_EQ(strings(d, "addresses"), (std::vector<std::string>{"a:1", "b:2"}));
             EXPECT_EQ(strings(d, "dns_upstreams"), std::vector<std::string>{"x"});
         }},
        {"dns_upstreams of another type stay",
         endpoint_with("hostname = \"h\"\ndns_upstreams = 5\n"),
         "",
         {},
         [](const toml::table& d) { EXPECT_EQ(d["endpoint"]["dns_upstreams"].value<int64_t>(), 5); }},
        {"a verifiable certificate is dropped",
         endpoint_with("hostname = \"vpn.test\"\ncertificate = " + basic(chain_) + "\n"),
         "",
         {},
         [](const toml::table& d) { EXPECT_EQ(text(d, "certificate"), ""); }},
        {"the host after the pipe is the one checked",
         endpoint_with("hostname = \"front.test|vpn.test\"\ncertificate = " + basic(chain_) + "\n"),
         "",
         {},
         [](const toml::table& d) { EXPECT_EQ(text(d, "certificate"), ""); }},
        {"a certificate for another host stays",
         endpoint_with("hostname = \"other.test\"\ncertificate = " + basic(chain_) + "\n"),
         "",
         {},
         [](const toml::table& d) { EXPECT_EQ(text(d, "certificate"), chain_); }},
        {"a self-signed certificate stays",
         endpoint_with("hostname = \"vpn.test\"\ncertificate = " + basic(self_) + "\n"),
         "",
         {},
         [](const toml::table& d) { EXPECT_EQ(text(d, "certificate"), self_); }},
        {"the mask and auto warnings",
         endpoint_with("hostname = \"h\"\nclient_random = \"ab/ff\"\nupstream_protocol = \"auto\"\n"),
         "",
         {warn("client_random mask is not supported by the deep-link format and will be omitted"),
          warn("The deep-link format has no \"auto\" upstream protocol, exporting as \"http2\"")},
         [](const toml::table& d) {
             // The warnings announce what the link will lose, but the table itself keeps "ab/ff"
             // and "auto" as written; this step does not rewrite them.
             EXPECT_EQ(text(d, "client_random"), "ab/ff");
             EXPECT_EQ(text(d, "upstream_protocol"), "auto");
         }},
        {"http3 passes without a message",
         endpoint_with("hostname = \"h\"\nupstream_protocol = \"http3\"\n"),
         "",
         {},
         [](const toml::table& d) { EXPECT_EQ(text(d, "upstream_protocol"), "http3"); }},
        {"-n replaces the name",
         endpoint_with("hostname = \"h\"\nname = \"File\"\n"),
         "Given",
         {},
         [](const toml::table& d) { EXPECT_EQ(text(d, "name"), "Given"); }},
        {"an empty -n keeps it",
         endpoint_with("hostname = \"h\"\nname = \"File\"\n"),
         "",
         {},
         [](const toml::table& d) { EXPECT_EQ(text(d, "name"), "File"); }},
        {"-n without a name in the file",
         endpoint_with("hostname = \"h\"\n"),
         "Given",
         {},
         [](const toml::table& d) { EXPECT_EQ(text(d, "name"), "Given"); }},
        {"untouched keys keep their values, only endpoint is in the document",
         "vpn_mode = 5\n" + endpoint_with("hostname = \"h\"\nhas_ipv6 = false\nodd = [1, {a = 2}]\n") +
             "[listener.socks]\naddress = 1\n",
         "",
         {},
         [](const toml::table& d) {
             // vpn_mode and the listener table are gone, leaving endpoint as the sole top-level
             // key.
             EXPECT_EQ(d.size(), 1u);
             EXPECT_EQ(text(d, "username"), "u");
             EXPECT_EQ(text(d, "password"), "p");
             EXPECT_EQ(d["endpoint"]["has_ipv6"].value<bool>(), false);
             // Index 1 is the inline table {a = 2}, so nested values of an unknown key must
             // survive as well.
             EXPECT_EQ(d["endpoint"]["odd"][1]["a"].value<int64_t>(), 2);
         }},
        {"no endpoint", "vpn_mode = \"general\"\n", "", {err("Endpoint configuration is not a table")}, nullptr},
        {"an endpoint of another type",
         "endpoint = [\"h\"]\n",
         "",
         {err("Endpoint configuration is not a table")},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        toml::table root = toml::parse(c.file);
        // A new capture for each case, created after the parse, so no line of an earlier case
        // counts.
        test::LogCapture capture;
        std::optional<toml::table> doc = build_deeplink_export_table(root, c.name, store.get());
        EXPECT_EQ(capture.lines(), c.lines);
        // Checks both directions: a null check demands a refusal, a set one demands a table. It is
        // fatal because the check below dereferences doc.
        ASSERT_EQ(doc.has_value(), c.check != nullptr);
        if (c.check) {
            c.check(*doc);
        }
    }
}

// Puts several rewrites into one file: the pipe form, empty list entries, "auto" and a
// client_random mask, plus escaped quotes and a multi-line string. The certificate body is no real
// certificate, so it cannot verify and stays in the document. TOML trims the line break right
// after the opening quotes, so the value starts at the BEGIN line.
const std::string kSettings = R"(loglevel = "info"
[endpoint]
name = "Home"
hostname = "sni.test|vpn.example.com"
addresses = ["203.0.113.5:443", ""]
username = "alice"
password = "s3cret \"quoted\""
upstream_protocol = "auto"
client_random = "ab/ff"
certificate = """
-----BEGIN CERTIFICATE-----
AAAA
-----END CERTIFICATE-----
"""
dns_upstreams = ["tls://1.1.1.1", ""]
)";

// Exports in a child process, repeats the steps in this process through the bridge, and expects
// the same link from both.
TEST(ExportDeeplink, LinkAloneOnStandardOutput) {
    testsupport::TempDir dir("keelway-export");
    testsupport::write_file(dir / "k.toml", kSettings);
    test::ExportRun r = test::run_export(dir, (dir / "k.toml").string(), "Given");
    EXPECT_EQ(r.status, 0) << r.err;
    // The same link as the bridge makes of the printed document.
    toml::table root = toml::parse(kSettings);
    // A null store is enough, because the certificate in kSettings cannot be verified with any
    // store and stays either way.
    std::optional<toml::table> doc = build_deeplink_export_table(root, "Given", nullptr);
    ASSERT_TRUE(doc.has_value());
    FfiError* error = nullptr;
    // The printed document is a temporary that lives until the call returns. The returned link
    // must be released with deeplink_free_string, not free or delete.
    char* link = deeplink_from_endpoint_toml(print_export_document(*doc).c_str(), &error);
    ASSERT_NE(link, nullptr);
    // Equality leaves no room for anything but the link and one newline, so the warnings checked
    // next have to go to standard error.
    EXPECT_EQ(r.out, std::string(link) + "\n");
    deeplink_free_string(link);
    EXPECT_NE(r.err.find("KEELWAY_CLIENT build_deeplink_export_table: client_random mask is not supported"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("exporting as \"http2\""), std::string::npos) << r.err;
    // The link reads back into the rewritten endpoint.
    FfiError* back_error = nullptr;
    // The newline belongs to the printed output and not to the link, so it is cut off before
    // decoding.
    char* back = deeplink_to_endpoint_toml(r.out.substr(0, r.out.size() - 1).c_str(), &back_error);
    ASSERT_NE(back, nullptr);
    // Copied because the searches below run after the bridge's string is released.
    std::string back_text = back;
    deeplink_free_string(back);
    EXPECT_NE(back_text.find("hostname = \"vpn.example.com\""), std::string::npos) << back_text;
    // The pipe form is not restored: "sni.test|vpn.example.com" comes back as two separate keys.
    EXPECT_NE(back_text.find("custom_sni = \"sni.test\""), std::string::npos) << back_text;
    EXPECT_NE(back_text.find("name = \"Given\""), std::string::npos) << back_text;
    EXPECT_NE(back_text.find("addresses = [\"203.0.113.5:443\"]"), std::string::npos) << back_text;
}

// Reads the printed document with Python's tomllib, a parser independent of the one used here. The
// whole dictionary is compared, so an extra key fails as much as a wrong value.
TEST(ExportDeeplink, PrintedDocumentReadsInTomllib) {
    toml::table root = toml::parse(kSettings);
    std::optional<toml::table> doc = build_deeplink_export_table(root, "", nullptr);
    ASSERT_TRUE(doc.has_value());
    std::string text = print_export_document(*doc);
    testsupport::TempDir dir("keelway-export");
    testsupport::write_file(dir / "d.toml", text);
    // The raw string hands \n and \" to Python unchanged, and Python turns them into the line
    // breaks and quotes it compares.
    const std::string script = R"py(
import sys, tomllib
d = tomllib.load(open(sys.argv[1], "rb"))
want = {"endpoint": {"name": "Home", "hostname": "vpn.example.com", "custom_sni": "sni.test",
  "addresses": ["203.0.113.5:443"], "username": "alice", "password": "s3cret \"quoted\"",
  "upstream_protocol": "auto", "client_random": "ab/ff",
  "certificate": "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
  "dns_upstreams": ["tls://1.1.1.1"]}}
print("same" if d == want else "differs " + repr(d))
)py";
    // A mismatch also exits with 0 and prints what was read. The status therefore catches only a
    // document that does not parse or a script that cannot run; the comparison is in the output.
    auto r = testsupport::run({"python3", "-c", script, (dir / "d.toml").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "same\n") << text;
}

// Makes the export fail at successive stages: reading the file, parsing it, building the table and
// encoding the link. Each must end with status 1 and its own message.
TEST(ExportDeeplink, Failures) {
    testsupport::TempDir dir("keelway-export");
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: the file does not exist
        // Searched for as a substring, so the parser's own words after "Failed parsing
        // configuration: " are left open.
        std::string message;
    } cases[] = {
        {"a missing file", std::nullopt, "KEELWAY_CLIENT_APP export_deeplink: Failed parsing configuration: "},
        {"a file that is not TOML", std::string("= ="),
         "KEELWAY_CLIENT_APP export_deeplink: Failed parsing configuration: "},
        {"the pipe form with custom_sni", endpoint_with("hostname = \"a|b\"\ncustom_sni = \"c\"\n"),
         "KEELWAY_CLIENT build_deeplink_export_table: Both custom_sni and pipe syntax in hostname are specified"},
        {"a refusal of the codec", endpoint_with("hostname = \"h\"\nupstream_protocol = \"bogus\"\n"),
         "KEELWAY_CLIENT_APP export_deeplink: Failed to export deep-link: unsupported upstream protocol: bogus"},
        {"a refusal of the endpoint reader", "[endpoint]\nhostname = \"h\"\naddresses = [\"a:1\"]\n",
         "KEELWAY_CLIENT_APP export_deeplink: Failed to export deep-link: line 1, column 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = (dir / "settings.toml").string();
        // The cases share one path, so a file left by the previous case would defeat one that
        // needs it missing. Removing a path that does not exist is not an error.
        std::filesystem::remove(path);
        if (c.file.has_value()) {
            testsupport::write_file(path, *c.file);
        }
        test::ExportRun r = test::run_export(dir, path, "");
        EXPECT_EQ(r.status, 1);
        // Nothing may be printed on failure, since whoever reads standard output would take it for
        // the link.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace hc
