/*
 * Composes settings files, both from the built-in template and over a user's file, and checks the
 * result as text and as data. One sample value feeds nearly all of these tests; it holds a
 * password that is hard to quote and odd values in the fields that are not written. The composed
 * text is compared with golden files or exact fragments, then read back by the wizard's own reader
 * and by Python's tomllib, so python3 has to be available. The expected value for reading back is
 * adjusted first, and that adjustment must follow any change in the set of keys the composer
 * writes.
 */
#include "keelway/setup_wizard/settings_composer.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "keelway/setup_wizard/settings_reader.h"
#include "test_support.h"

namespace hc::wizard {
namespace {

using toml_preserving::Document;

// Points into the source tree, so golden files rewritten by a run show up as changes in the
// working copy.
std::filesystem::path data_dir() {
    return testsupport::source_dir() / "keelway/setup_wizard/tests/data";
}

// The golden file's bytes; KW_UPDATE_GOLDEN=1 writes them from the current output.
std::string golden(const std::string& name, const std::string& actual) {
    // Only the presence of the variable counts: KW_UPDATE_GOLDEN=0 rewrites the files as well.
    if (std::getenv("KW_UPDATE_GOLDEN") != nullptr) {
        testsupport::write_file(data_dir() / name, actual, 0644);
    }
    // After an update this returns the text just written, so the caller's comparison cannot fail
    // on that run and the changed files need reading by eye.
    return testsupport::read_file(data_dir() / name);
}

// The flag picks the listener kind; everything else is the same for both, so differences between
// the two outputs come from the listener part.
Settings sample(bool socks) {
    Settings s;
    s.loglevel = "debug";
    s.vpn_mode = "selective";
    s.killswitch_enabled = false;
    s.post_quantum_group_enabled = false;
    s.exclusions = {"example.org", "10.0.0.0/8"};
    // Not written: the template's defaults stay.
    s.killswitch_allow_ports = {22};
    // These four differ from the template, which has false, true, 50 and a list of five ports. If
    // the composer began to write one of them, the text checks would notice.
    s.exclusions_tcp_early_ack_enabled = true;
    s.exclusions_preresolve_enabled = false;
    s.exclusions_preresolve_max_queries = 7;
    s.exclusions_scannable_ports = "1";
    // certificate and name are left unset on purpose: the composed file must still hold both keys,
    // with empty strings.
    Endpoint& e = s.endpoint;
    e.hostname = "vpn.example.com";
    e.addresses = {"203.0.113.5:443", "[2001:db8::5]:443"};
    e.username = "alice";
    // Written raw, the quote would end the string and the last line would look like a table
    // header. In the file it has to become pa\"ss\\word\n[injected] inside one quoted string.
    e.password = "pa\"ss\\word\n[injected]";
    e.upstream_protocol = "http2";
    e.tls_profile = "chrome";
    e.dns_upstreams = {"tls://1.1.1.1"};
    if (socks) {
        // The empty braces mean absent, not an empty text; the difference is lost once the file is
        // written.
        s.listener = SocksListener{.address = "127.0.0.1:1081", .username = {}, .password = {}};
    } else {
        TunListener t;
        t.mtu_size = 1400;
        t.change_system_dns = false;
        t.included_routes = {"0.0.0.0/0"};
        s.listener = t;
    }
    return s;
}

// Without a path the text starts from the template, with one it starts from that file.
std::string composed(const std::optional<std::string>& path, const Settings& s) {
    auto d = compose_settings_file(path, s);
    if (auto* error = std::get_if<std::string>(&d)) {
        // Not an ASSERT, since those need a function returning void. The empty text returned next
        // makes the caller's own checks fail too.
        ADD_FAILURE() << *error;
        return {};
    }
    return std::get<Document>(d).print();
}

// What reading the file back gives: absent optional texts come back as empty ones, and
// the keys the composer never writes keep the file's values.
Settings as_read_back(Settings s, const Settings& file_defaults) {
    s.endpoint.certificate = s.endpoint.certificate.value_or("");
    s.endpoint.name = s.endpoint.name.value_or("");
    if (auto* socks = std::get_if<SocksListener>(&s.listener)) {
        socks->username = socks->username.value_or("");
        socks->password = socks->password.value_or("");
    }
    // file_defaults stands for what the starting file holds for these keys: a plain Settings{}
    // when it has the template's values or lacks them, or one with port 22 for a user file that
    // lists it.
    s.killswitch_allow_ports = file_defaults.killswitch_allow_ports;
    s.exclusions_tcp_early_ack_enabled = file_defaults.exclusions_tcp_early_ack_enabled;
    s.exclusions_preresolve_enabled = file_defaults.exclusions_preresolve_enabled;
    s.exclusions_preresolve_max_queries = file_defaults.exclusions_preresolve_max_queries;
    s.exclusions_scannable_ports = file_defaults.exclusions_scannable_ports;
    return s;
}

// Two parsers must agree, so text that only the wizard's own reader accepts still fails. An ASSERT
// in here leaves only this helper, and the calling test goes on.
void expect_read_back(const std::string& text, const Settings& expected) {
    auto read = deserialize_settings(text);
    // The streamed part is evaluated only on failure, so std::get does not throw when the read
    // succeeded.
    ASSERT_TRUE(std::holds_alternative<Settings>(read)) << std::get<ReadFailure>(read).report;
    EXPECT_EQ(std::get<Settings>(read), expected);
    testsupport::TempDir dir("kw-composer-tomllib");
    testsupport::write_file(dir / "s.toml", text);
    auto r = testsupport::run({"python3", "-c",
                               "import sys, tomllib\nd = tomllib.load(open(sys.argv[1], 'rb'))\n"
                               "print(d['endpoint']['password'])",
                               (dir / "s.toml").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // print adds the final line break. The one inside the password comes out as a real line break,
    // which shows that its escape was decoded.
    EXPECT_EQ(r.out, expected.endpoint.password + "\n");
}

// Works line by line: "a\r\n\r\nb" has the lines a, empty and b, and gives "# a\n# \n# b" with
// plain line feeds. A final line break is dropped, an empty text stays empty, and a line that is
// already a comment gets a second mark.
TEST(SettingsComposer, CommentOut) {
    struct Case {
        std::string text;
        std::string block;
    } cases[] = {
        {"", ""},     {"one", "# one"},   {"one\ntwo\n", "# one\n# two"}, {"a\r\n\r\nb", "# a\n# \n# b"},
        {"\n", "# "}, {"# x\n", "# # x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comment_out(c.text), c.block) << c.text;
    }
}

// Pins the template pieces that the composer joins, down to blank lines and the line breaks inside
// arrays. A deliberate change of the template text has to be repeated here and in the golden
// files.
TEST(SettingsComposer, TemplateTexts) {
    EXPECT_EQ(listener_header().size(), 177u);
    EXPECT_TRUE(tun_section().find("included_routes = [\"0.0.0.0/0\",\n\"2000::/3\",]\n") != std::string::npos);
    EXPECT_TRUE(tun_section().find("excluded_routes = [\"0.0.0.0/8\",\n\"10.0.0.0/8\",\n\"169.254.0.0/16\",\n"
                                   "\"172.16.0.0/12\",\n\"192.168.0.0/16\",\n\"224.0.0.0/3\",]\n") !=
                std::string::npos);
    // The template ends at the listener header; the section of the chosen kind comes after it.
    EXPECT_TRUE(template_document().ends_with("dns_upstreams = []\n\n" + std::string(listener_header())));
    EXPECT_TRUE(top_level_section().ends_with("#       * IPv6Address/mask\nexclusions = []\n"));
    EXPECT_TRUE(endpoint_section().starts_with("# VPN server endpoint settings\n[endpoint]\n# Endpoint host name"));
    EXPECT_NE(endpoint_section().find("name = \"\"\n\n# DNS upstreams."), std::string::npos);
    // Compares addresses, not texts: both calls must return a reference to the same object.
    EXPECT_EQ(&top_level_section(), &top_level_section());  // built once
}

TEST(SettingsComposer, NewFiles) {
    for (bool socks : {true, false}) {
        SCOPED_TRACE(socks ? "socks" : "tun");
        Settings s = sample(socks);
        std::string text = composed(std::nullopt, s);
        EXPECT_EQ(text, golden(socks ? "template_socks.toml" : "template_tun.toml", text));
        // The text ends with the commented-out section of the other listener kind, and comment_out
        // leaves no final line break.
        EXPECT_FALSE(text.ends_with('\n'));
        // The fragments from here on still check something on a run that rewrites the golden
        // files. The sample asks for true, false, 7 and "1" here, yet the commented template lines
        // must remain.
        EXPECT_NE(text.find("\n# exclusions_tcp_early_ack_enabled = false\n"), std::string::npos);
        EXPECT_NE(text.find("\n# exclusions_preresolve_enabled = true\n"), std::string::npos);
        EXPECT_NE(text.find("\n# exclusions_preresolve_max_queries = 50\n"), std::string::npos);
        EXPECT_NE(text.find("\n# exclusions_scannable_ports = \"443,80,8080,8008,853\"\n"), std::string::npos);
        // An active key in the template, unlike the four above, but it also keeps its own value
        // and ignores the sample's port 22.
        EXPECT_NE(text.find("\nkillswitch_allow_ports = []\n"), std::string::npos);
        EXPECT_NE(text.find("\ncertificate = \"\"\n"), std::string::npos);
        EXPECT_NE(text.find("\nname = \"\"\n"), std::string::npos);
        EXPECT_NE(text.find("dns_upstreams = [\"tls://1.1.1.1\"]\n\n\n# Defines the way"), std::string::npos);
        if (socks) {
            EXPECT_NE(text.find("[listener]\n\n[listener.socks]\n# IP address to bind the listener to\naddress = "
                                "\"127.0.0.1:1081\"\n# Username for authentication if desired\nusername = \"\"\n"),
                      std::string::npos);
            // The doubled mark is expected: the template's own comment lines are commented out
            // along with the keys.
            EXPECT_NE(text.find("\n\n# [listener.tun]\n# # Name of the interface"), std::string::npos);
            EXPECT_TRUE(text.ends_with("\n# use_existing = false"));
        } else {
            // The sample's single route replaces both default ones, while a key that is commented
            // out in the template stays so.
            EXPECT_NE(text.find("\nincluded_routes = [\"0.0.0.0/0\"]\n"), std::string::npos);
            EXPECT_NE(text.find("\n# tcp_recv_buf_size = 0\n"), std::string::npos);
            EXPECT_NE(text.find("\nmtu_size = 1400\n"), std::string::npos);
            EXPECT_TRUE(text.ends_with("\n# password = \"\""));
        }
        // A default Settings fits here because the keys that are not written are either commented
        // out or hold the template's values.
        expect_read_back(text, as_read_back(s, Settings{}));
    }
}

TEST(SettingsComposer, ModifiedFiles) {
    testsupport::TempDir dir("kw-composer");
    const std::string user_file =
        "# My own notes\nloglevel = \"info\"   # chatty\nvpn_mode = \"general\"\nkillswitch_enabled = true\n"
        "killswitch_allow_ports = [22]\nexclusions = []\n\n# my endpoint\n[endpoint]\nhostname = \"old\"\n"
        "# keep me\nmy_unknown_key = \"stays\"\naddresses = []\nusername = \"u\"\npassword = \"p\"\n\n"
        "[listener]\n\n# my socks\n[listener.socks]\naddress = \"127.0.0.1:1080\"\n";
    testsupport::write_file(dir / "user.toml", user_file);
    Settings s = sample(true);
    std::string text = composed((dir / "user.toml").string(), s);
    // Only values change: the order, the notes, the comment after loglevel and the unknown key all
    // stay. The missing post_quantum_group_enabled goes after the last top-level key and before
    // the "# my endpoint" note, since below the [endpoint] header it would belong to that table.
    EXPECT_TRUE(
        text.starts_with("# My own notes\nloglevel = \"debug\"   # chatty\nvpn_mode = \"selective\"\n"
                         "killswitch_enabled = false\nkillswitch_allow_ports = [22]\nexclusions = "
                         "[\"example.org\", \"10.0.0.0/8\"]\npost_quantum_group_enabled = false\n\n# my "
                         "endpoint\n[endpoint]\nhostname = \"vpn.example.com\"\n# keep me\nmy_unknown_key = "
                         "\"stays\"\n"))
        << text;
    // The user's section has only an address; the two missing keys are appended to it as empty
    // strings.
    EXPECT_NE(text.find("\n\n[listener]\n\n# my socks\n[listener.socks]\naddress = \"127.0.0.1:1081\"\nusername = "
                        "\"\"\npassword = \"\"\n"),
              std::string::npos)
        << text;
    // The file lists port 22 and the composer leaves that key alone, so reading back must give 22
    // and not the default.
    Settings file_values;
    file_values.killswitch_allow_ports = {22};
    expect_read_back(text, as_read_back(s, file_values));

    // The other listener kind: the listener part is rebuilt from the template.
    Settings tun = sample(false);
    std::string switched = composed((dir / "user.toml").string(), tun);
    // The user's notes in the listener part are lost with the switch, while the endpoint table
    // keeps even its unknown key.
    EXPECT_EQ(switched.find("my socks"), std::string::npos);
    EXPECT_NE(switched.find("my_unknown_key = \"stays\"\n"), std::string::npos);
    EXPECT_NE(switched.find(std::string(listener_header()) + "\n[listener.tun]\n"), std::string::npos);
    EXPECT_TRUE(switched.ends_with("\n# password = \"\""));
    expect_read_back(switched, as_read_back(tun, file_values));

    // A file the composer wrote, modified again: the same text.
    testsupport::write_file(dir / "again.toml", composed(std::nullopt, s));
    // Guards against growth: a second commented-out section or an extra blank line on each run
    // would make the texts differ.
    EXPECT_EQ(composed((dir / "again.toml").string(), s), composed(std::nullopt, s));
}

// Modifying a file whose values the settings leave as they are: its own writing of them
// survives, comments inside a multi-line array included; a file that starts with a
// byte-order mark is modified like any other and keeps it.
TEST(SettingsComposer, UnchangedValuesKeepTheirText) {
    // Values are compared by meaning, not by spelling. 'debug' in single quotes equals the
    // sample's loglevel and stays, whereas a rewritten value gets double quotes, as the password
    // does below.
    testsupport::TempDir dir("kw-composer-unchanged");
    Settings s = sample(true);
    const std::string user_file =
        "loglevel = 'debug'\nvpn_mode = \"selective\"\nkillswitch_enabled = false\npost_quantum_group_enabled = "
        "false\nexclusions = [\n    \"example.org\",  # the web site\n    # the office network\n    "
        "\"10.0.0.0/8\",\n]\n\n[endpoint]\nhostname = \"vpn.example.com\"\naddresses = [\n  \"203.0.113.5:443\", # "
        "first\n  \"[2001:db8::5]:443\",\n]\nusername = \"alice\"\npassword = \"old\"\n\n[listener]\n\n"
        "[listener.socks]\naddress = \"127.0.0.1:1081\"\n";
    // The second prefix is the three-byte UTF-8 mark; both rounds expect the same text after it.
    for (const std::string& prefix : {std::string(), std::string("\xEF\xBB\xBF")}) {
        SCOPED_TRACE(prefix.empty() ? "plain" : "with a byte-order mark");
        testsupport::write_file(dir / "user.toml", prefix + user_file);
        std::string text = composed((dir / "user.toml").string(), s);
        EXPECT_TRUE(text.starts_with(prefix + "loglevel = 'debug'\n")) << text;
        EXPECT_NE(text.find("exclusions = [\n    \"example.org\",  # the web site\n    # the office network\n    "
                            "\"10.0.0.0/8\",\n]\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("addresses = [\n  \"203.0.113.5:443\", # first\n  \"[2001:db8::5]:443\",\n]\n"),
                  std::string::npos)
            << text;
        // The value that changed is written anew.
        EXPECT_NE(text.find("password = \"pa\\\"ss\\\\word\\n[injected]\"\n"), std::string::npos) << text;
        // Cuts the mark off before the text goes to the two parsers: substr(3) in the second
        // round, substr(0) and so the whole text in the first.
        expect_read_back(text.substr(prefix.size()), as_read_back(s, Settings{}));
    }
}

// Each case breaks one thing, in the order of reading, parsing and finding tables. An inline table
// counts as not found, even for the listener kind: a kind that is absent is built from the
// template, but one written inline is refused. The socks flag has to match the inline kind under
// test.
TEST(SettingsComposer, Failures) {
    testsupport::TempDir dir("kw-composer-failures");
    struct Case {
        const char* what;
        std::string text;  // empty: no file
        bool socks;
        std::string message;  // a prefix
    } cases[] = {
        {"no file", "", true, "Couldn't read file: "},
        {"not TOML", "a = ", true, "Couldn't parse file content: "},
        {"inline endpoint", "endpoint = { hostname = \"h\" }\n[listener]\n", true, "Endpoint table not found"},
        {"no endpoint", "[listener]\n", true, "Endpoint table not found"},
        {"no listener", "[endpoint]\n", true, "Listener table not found"},
        {"inline listener", "listener = { socks = {} }\n[endpoint]\n", true, "Listener table not found"},
        {"inline socks", "[endpoint]\n[listener]\nsocks = { address = \"a\" }\n", true,
         "SOCKS listener table not found"},
        {"inline tun", "[endpoint]\n[listener]\ntun = { mtu_size = 1 }\n", false, "TUN listener table not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = (dir / "missing.toml").string();
        // missing.toml is never created, so an empty text leads to the read failure. The other
        // cases overwrite the same file.
        if (!c.text.empty()) {
            path = (dir / "file.toml").string();
            testsupport::write_file(path, c.text);
        }
        auto d = compose_settings_file(path, sample(c.socks));
        ASSERT_TRUE(std::holds_alternative<std::string>(d));
        // Only the start is compared, because the read and parse messages go on with details after
        // the colon.
        EXPECT_TRUE(std::get<std::string>(d).starts_with(c.message)) << std::get<std::string>(d);
    }
}

}  // namespace
}  // namespace hc::wizard
