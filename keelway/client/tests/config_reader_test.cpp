/*
 * Turns pieces of settings text into config records and checks which values are taken, which fall
 * back to a default, which stop the read, and what is logged on the way. Helpers join the pieces
 * into a TOML document, read() parses it and runs build_config under a log capture, and a table of
 * cases compares the lines and the record. Separate tests check that credentials in a malformed
 * endpoint stay out of the log, that ownership of the certificate store moves with the record, and
 * that names are matched exactly.
 */
#include "keelway/client/config_reader.h"

#include <functional>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace hc {
namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// The raw string opens with a newline and ends with one, so it can follow or precede other pieces
// directly. It also puts a newline before each key, which the helpers below search for.
const std::string kEndpoint = R"(
[endpoint]
hostname = "vpn.example.com"
addresses = ["203.0.113.5:443"]
username = "alice"
password = "secret"
upstream_protocol = "http2"
)";
// The header closes the endpoint table, so this piece has to come after any endpoint keys; in TOML
// a key belongs to the latest header above it.
const std::string kSocks = "\n[listener.socks]\naddress = \"127.0.0.1:1080\"\n";
// Top-level keys must stand before the first table header, which is why cases put their extra keys
// in front of kGood. This constant must also be defined after the two it joins, since constants in
// one source file are initialised in order.
const std::string kGood = "vpn_mode = \"general\"\n" + kEndpoint + kSocks;

// step is the function named in the log line, which lets a case show which stage refused the value
// and not just that one did.
std::pair<LogLevel, std::string> err(const std::string& step, const std::string& text) {
    return {LOG_LEVEL_ERROR, "KEELWAY_CLIENT " + step + ": " + text};
}
std::pair<LogLevel, std::string> warn(const std::string& step, const std::string& text) {
    return {LOG_LEVEL_WARN, "KEELWAY_CLIENT " + step + ": " + text};
}

// The lines are kept whether or not a config came out, because a successful read may log warnings
// or errors too.
struct Read {
    std::optional<KeelwayConfig> config;
    Lines lines;
};

Read read(const std::string& text) {
    // The text must be well-formed TOML: syntax is the parser's matter and is settled before
    // build_config gets a table.
    toml::table root = toml::parse(text);
    // Created just before the call and read before the function ends, so lines from one case do
    // not mix with those of another.
    test::LogCapture capture;
    Read r;
    r.config = build_config(root);
    r.lines = capture.lines();
    return r;
}

// Replaces the first line "key = ..." of the endpoint table, or adds the key.
std::string with_endpoint_key(const std::string& key, const std::string& value) {
    std::string endpoint = kEndpoint;
    size_t at = endpoint.find("\n" + key + " = ");
    // at is the newline before the key, and the count runs through the newline that ends the line.
    // In "\nkey = 1\n" at is 0 and the closing newline is 8, so 8 characters from index 1 go: the
    // 7 of "key = 1" and its newline. Leaving the old line in place would define the key twice,
    // which TOML forbids.
    if (at != std::string::npos) {
        endpoint.erase(at + 1, endpoint.find('\n', at + 1) - at);
    }
    // The value is pasted in as TOML source, so strings bring their own quotes. A value may also
    // contain a newline and carry a second key: "false\nanti_dpi = true" sets two keys. The end of
    // the text still lies in the endpoint table, because the listener header comes later.
    endpoint += key + " = " + value + "\n";
    return "vpn_mode = \"general\"\n" + endpoint + kSocks;
}

std::string without_endpoint_key(const std::string& key) {
    std::string endpoint = kEndpoint;
    // The key must be one that kEndpoint holds. With npos, at + 1 would wrap to 0, no key line
    // would be removed, and the case would test a complete endpoint.
    size_t at = endpoint.find("\n" + key + " = ");
    endpoint.erase(at + 1, endpoint.find('\n', at + 1) - at);
    return "vpn_mode = \"general\"\n" + endpoint + kSocks;
}

// Takes the place of kSocks, so the given text decides alone which listeners exist; passing kSocks
// here would rebuild kGood.
std::string with_listener(const std::string& listener) {
    return "vpn_mode = \"general\"\n" + kEndpoint + listener;
}

// Index 0 of the variant is the socks listener and index 1 the tun listener. std::get throws if
// the other one is held, so a wrong choice fails the test instead of reading the wrong settings.
const SocksListenerSettings& socks(const KeelwayConfig& c) {
    return std::get<0>(c.listener);
}
const TunListenerSettings& tun(const KeelwayConfig& c) {
    return std::get<1>(c.listener);
}

// lines and check are independent: an error line does not mean a failed read. A tun table refused
// beside a valid socks one logs an error and still yields a config.
struct Case {
    const char* what;
    std::string text;
    Lines lines;                                      // every line logged, in order
    std::function<void(const KeelwayConfig&)> check;  // null: the read fails
};

// build_config logs this after the endpoint or listener step has failed, so such a case normally
// expects two lines, the exact reason first. A missing hostname has no reason line and leaves just
// this one.
const std::string kCloseEndpoint = "Failed to parse endpoint part of the config";
const std::string kCloseListener = "Failed to parse listener part of the config";

TEST(BuildConfig, SettingsFiles) {
    // A wrong type and a wrong value are treated differently: loglevel = 3 is ignored and INFO
    // stays, while "verbose" ends the read. vpn_mode has no default, so a missing one fails as
    // well. Refused modes, profiles and protocols are logged in TOML form, so "Chrome" written in
    // double quotes shows up as 'Chrome', whereas a refused log level is logged bare.
    const Case cases[] = {
        {"a complete file",
         kGood,
         {},
         [](const KeelwayConfig& c) {
             // kGood sets no loglevel, so this is the default. The same holds for the other fields
             // below that the text does not name; they fix what a minimal settings file means.
             EXPECT_EQ(c.loglevel, LOG_LEVEL_INFO);
             EXPECT_EQ(c.vpn_mode, VPN_MODE_GENERAL);
             EXPECT_FALSE(c.killswitch_enabled);
             EXPECT_TRUE(c.post_quantum_group_enabled);
             EXPECT_FALSE(c.exclusions_tcp_early_ack_enabled);
             EXPECT_TRUE(c.exclusions_preresolve_enabled);
             EXPECT_EQ(c.exclusions_preresolve_max_queries, 50u);
             EXPECT_EQ(c.exclusions_scannable_ports, "443,80,8080,8008,853");
             EXPECT_EQ(c.exclusions, "");
             // No path at all, which differs from a path that was given as an empty string.
             EXPECT_FALSE(c.ssl_session_cache_path.has_value());
             EXPECT_TRUE(c.dns_upstreams.empty());
             ASSERT_EQ(c.endpoint.addresses.size(), 1u);
             // The hostname is written once in the settings but stored with the address, so a
             // config with several addresses repeats it.
             EXPECT_EQ(c.endpoint.addresses[0].hostname, "vpn.example.com");
             EXPECT_EQ(c.endpoint.addresses[0].address, "203.0.113.5:443");
             EXPECT_EQ(c.endpoint.addresses[0].custom_sni, "");
             EXPECT_EQ(c.endpoint.username, "alice");
             EXPECT_EQ(c.endpoint.password, "secret");
             // No certificate was given, so there is no store, and the empty line list shows that
             // this is not worth a warning.
             EXPECT_EQ(c.endpoint.ca_store, nullptr);
             EXPECT_EQ(c.endpoint.upstream_protocol, UPSTREAM_PROTOCOL_HTTP2);
             EXPECT_EQ(c.endpoint.tls_profile, tls::CHROME);
             // Absent, not empty: an endpoint that lists no servers of its own must be
             // distinguishable from one whose list came out empty.
             EXPECT_FALSE(c.endpoint.dns_upstreams.has_value());
             EXPECT_FALSE(c.endpoint.skip_verification);
             EXPECT_FALSE(c.endpoint.anti_dpi);
             EXPECT_TRUE(c.endpoint.has_ipv6);
             EXPECT_EQ(socks(c).address, "127.0.0.1:1080");
             EXPECT_EQ(socks(c).username, "");
         }},
        {"every top-level key",
         R"(loglevel = "trace"
vpn_mode = "selective"
killswitch_enabled = true
post_quantum_group_enabled = false
exclusions_tcp_early_ack_enabled = 1
exclusions_preresolve_enabled = 0
exclusions_preresolve_max_queries = 7
exclusions_scannable_ports = "443"
ssl_session_cache_path = ""
dns_upstreams = ["tls://1.1.1.1", "", "8.8.8.8"]
killswitch_allow_ports = [1, 2]
)" + kEndpoint +
             kSocks,
         {},
         [](const KeelwayConfig& c) {
             EXPECT_EQ(c.loglevel, LOG_LEVEL_TRACE);
             EXPECT_EQ(c.vpn_mode, VPN_MODE_SELECTIVE);
             EXPECT_TRUE(c.killswitch_enabled);
             EXPECT_FALSE(c.post_quantum_group_enabled);
             // The text gives the integer 1 here and 0 for the next flag, so flags accept integers
             // as well as booleans. Both results are the opposite of the defaults, so ignoring the
             // keys would fail the case.
             EXPECT_TRUE(c.exclusions_tcp_early_ack_enabled);
             EXPECT_FALSE(c.exclusions_preresolve_enabled);
             EXPECT_EQ(c.exclusions_preresolve_max_queries, 7u);
             EXPECT_EQ(c.exclusions_scannable_ports, "443");
             // An empty string counts as a given value here, while empty entries in the list of
             // DNS servers are dropped.
             EXPECT_EQ(c.ssl_session_cache_path, std::optional<std::string>(""));
             // Three entries go in and two come out: the empty one is skipped and the order of the
             // rest is kept.
             EXPECT_EQ(c.dns_upstreams, (std::vector<std::string>{"tls://1.1.1.1", "8.8.8.8"}));
         }},
        {"no vpn_mode", kEndpoint + kSocks, {err("build_config", "Unexpected VPN mode: ")}, nullptr},
        {"vpn_mode of another type",
         "vpn_mode = 1\n" + kEndpoint + kSocks,
         {err("build_config", "Unexpected VPN mode: 1")},
         nullptr},
        {"vpn_mode differing in case",
         "vpn_mode = 'General'\n" + kEndpoint + kSocks,
         {err("build_config", "Unexpected VPN mode: 'General'")},
         nullptr},
        {"loglevel as an integer is ignored",
         "loglevel = 3\n" + kGood,
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.loglevel, LOG_LEVEL_INFO); }},
        {"loglevel of an unknown name",
         "loglevel = \"verbose\"\n" + kGood,
         {err("build_config", "Unexpected log level: verbose")},
         nullptr},
        {"loglevel differing in case",
         "loglevel = \"Info\"\n" + kGood,
         {err("build_config", "Unexpected log level: Info")},
         nullptr},
        {"exclusions keep the non-empty strings",
         "exclusions = [\"a\", \"b\", \"\", 7]\n" + kGood,
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.exclusions, "a b "); }},
        {"counts: integral float, negative, boolean",
         "exclusions_preresolve_max_queries = 12.0\n" + kGood,
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.exclusions_preresolve_max_queries, 12u); }},
        {"a negative count is absent",
         "exclusions_preresolve_max_queries = -1\n" + kGood,
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.exclusions_preresolve_max_queries, 50u); }},
        {"skip_verification as the integer 1",
         with_endpoint_key("skip_verification", "1"),
         {},
         [](const KeelwayConfig& c) { EXPECT_TRUE(c.endpoint.skip_verification); }},
        {"skip_verification as a string",
         with_endpoint_key("skip_verification", "\"yes\""),
         {},
         [](const KeelwayConfig& c) { EXPECT_FALSE(c.endpoint.skip_verification); }},
        {"has_ipv6, anti_dpi",
         with_endpoint_key("has_ipv6", "false\nanti_dpi = true"),
         {},
         [](const KeelwayConfig& c) {
             // Both expectations are the reverse of the defaults, and both keys came in through a
             // single pasted value.
             EXPECT_FALSE(c.endpoint.has_ipv6);
             EXPECT_TRUE(c.endpoint.anti_dpi);
         }},
        {"a certificate is not read when verification is skipped",
         with_endpoint_key("certificate", "\"junk\"\nskip_verification = true"),
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.ca_store, nullptr); }},
        {"a certificate that cannot be loaded is a warning",
         with_endpoint_key("certificate", "\"junk\""),
         {warn("load_certificate", "Failed to load certificate")},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.ca_store, nullptr); }},
        {"an empty tls_profile keeps CHROME",
         with_endpoint_key("tls_profile", "\"\""),
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.tls_profile, tls::CHROME); }},
        {"tls_profile boringssl",
         with_endpoint_key("tls_profile", "\"boringssl\""),
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.tls_profile, tls::BORINGSSL_DEFAULT); }},
        {"the deprecated tls_profile name",
         with_endpoint_key("tls_profile", "\"default\""),
         {warn("build_endpoint",
               "The endpoint tls_profile value \"default\" is deprecated, use \"boringssl\" instead")},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.tls_profile, tls::BORINGSSL_DEFAULT); }},
        {"tls_profile differing in case",
         with_endpoint_key("tls_profile", "\"Chrome\""),
         {err("build_endpoint", "Unexpected endpoint tls_profile value: 'Chrome'"),
          err("build_config", kCloseEndpoint)},
         nullptr},
        {"tls_profile of another type",
         with_endpoint_key("tls_profile", "5"),
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.tls_profile, tls::CHROME); }},
        {"client_random ending in a slash",
         with_endpoint_key("client_random", "\"ab/\""),
         {err("build_endpoint", "Invalid client_random format: mask can't be empty"),
          err("build_config", kCloseEndpoint)},
         nullptr},
        {"client_random starting with a slash",
         with_endpoint_key("client_random", "\"/ff\""),
         {},
         [](const KeelwayConfig& c) {
             // The split is at the first slash, here at position 0, which leaves an empty prefix
             // and the mask "ff". An empty prefix is accepted, but "ab/" is refused because
             // nothing follows its slash.
             EXPECT_EQ(c.endpoint.client_random_prefix, "");
             EXPECT_EQ(c.endpoint.client_random_mask, "ff");
         }},
        {"client_random with two slashes",
         with_endpoint_key("client_random", "\"ab/cd/ef\""),
         {},
         [](const KeelwayConfig& c) {
             // The first slash is at position 2, so everything after it, including the second
             // slash, belongs to the mask.
             EXPECT_EQ(c.endpoint.client_random_prefix, "ab");
             EXPECT_EQ(c.endpoint.client_random_mask, "cd/ef");
         }},
        {"client_random without a mask, auth key",
         with_endpoint_key("client_random", "\"abcd\"\nclient_random_auth_key = \"00ff\""),
         {},
         [](const KeelwayConfig& c) {
             EXPECT_EQ(c.endpoint.client_random_prefix, "abcd");
             // Without a slash the whole value is the prefix and an empty mask is fine; the
             // complaint about an empty mask needs a slash to be there.
             EXPECT_EQ(c.endpoint.client_random_mask, "");
             EXPECT_EQ(c.endpoint.client_random_auth_key, "00ff");
         }},
        {"upstream protocols",
         with_endpoint_key("upstream_protocol", "\"auto\""),
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.upstream_protocol, UPSTREAM_PROTOCOL_AUTO); }},
        {"upstream protocol http3",
         with_endpoint_key("upstream_protocol", "\"http3\""),
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.upstream_protocol, UPSTREAM_PROTOCOL_HTTP3); }},
        {"upstream protocol differing in case",
         with_endpoint_key("upstream_protocol", "\"HTTP2\""),
         {err("build_endpoint", "Unexpected endpoint upstream protocol value: 'HTTP2'"),
          err("build_config", kCloseEndpoint)},
         nullptr},
        {"no upstream protocol",
         without_endpoint_key("upstream_protocol"),
         {err("build_endpoint", "Unexpected endpoint upstream protocol value: "), err("build_config", kCloseEndpoint)},
         nullptr},
        {"no hostname: only the closing message",
         without_endpoint_key("hostname"),
         {err("build_config", kCloseEndpoint)},
         nullptr},
        {"a hostname of another type",
         with_endpoint_key("hostname", "5"),
         {err("build_config", kCloseEndpoint)},
         nullptr},
        {"addresses without a usable entry",
         with_endpoint_key("addresses", "[\"\", 5]"),
         {err("build_endpoint", "Endpoint addresses are invalid or not specified"),
          err("build_config", kCloseEndpoint)},
         nullptr},
        {"no username",
         without_endpoint_key("username"),
         {err("build_endpoint", "Username is not specified"), err("build_config", kCloseEndpoint)},
         nullptr},
        {"no password",
         without_endpoint_key("password"),
         {err("build_endpoint", "Password is not specified"), err("build_config", kCloseEndpoint)},
         nullptr},
        {"an empty username is accepted",
         with_endpoint_key("username", "\"\""),
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(c.endpoint.username, ""); }},
        {"the pipe form and custom_sni repeated in every address",
         "vpn_mode = \"general\"\n[endpoint]\nhostname = \"sni.test|host.test\"\ncustom_sni = \"x\"\n"
         "addresses = [\"a:1\", \"\", \"b:2\"]\nusername = \"u\"\npassword = \"p\"\nupstream_protocol = \"http2\"\n" +
             kSocks,
         {},
         [](const KeelwayConfig& c) {
             // The empty entry among the three is dropped, so "b:2" moves up to index 1.
             ASSERT_EQ(c.endpoint.addresses.size(), 2u);
             for (const auto& a : c.endpoint.addresses) {
                 // The text with the pipe is kept whole at this stage, not split into two names.
                 EXPECT_EQ(a.hostname, "sni.test|host.test");
                 EXPECT_EQ(a.custom_sni, "x");
             }
             EXPECT_EQ(c.endpoint.addresses[1].address, "b:2");
         }},
        {"endpoint dns_upstreams without usable entries replace the top-level list",
         "dns_upstreams = [\"8.8.8.8\"]\n" + with_endpoint_key("dns_upstreams", "[1, \"\"]"),
         {},
         [](const KeelwayConfig& c) {
             // The top-level list is left as it was; the endpoint's list is kept beside it and not
             // merged into it.
             EXPECT_EQ(c.dns_upstreams, std::vector<std::string>{"8.8.8.8"});
             // An array makes the list present even when, as with 1 and "", no entry survives. A
             // plain string in its place leaves the list absent, as the next case shows. The
             // assertion must come first, since reading through an empty optional is undefined.
             ASSERT_TRUE(c.endpoint.dns_upstreams.has_value());
             EXPECT_TRUE(c.endpoint.dns_upstreams->empty());
         }},
        {"endpoint dns_upstreams of another type stay absent",
         with_endpoint_key("dns_upstreams", "\"x\""),
         {},
         [](const KeelwayConfig& c) { EXPECT_FALSE(c.endpoint.dns_upstreams.has_value()); }},
        {"no endpoint",
         "vpn_mode = \"general\"\n" + kSocks,
         {err("build_config", "Endpoint configuration is not a table: none")},
         nullptr},
        {"endpoint as an array holding a password: the type only",
         "vpn_mode = \"general\"\nendpoint = [\"h\", [\"a:1\"], true, \"alice\", \"pa55word-in-clear\"]\n" + kSocks,
         {err("build_config", "Endpoint configuration is not a table: array")},
         nullptr},
        {"no listener",
         "vpn_mode = \"general\"\n" + kEndpoint,
         {err("build_config", "Listener configuration is not a table: none")},
         nullptr},
        {"a listener of another type",
         "vpn_mode = \"general\"\nlistener = \"socks\"\n" + kEndpoint,
         {err("build_config", "Listener configuration is not a table: string")},
         nullptr},
        {"an empty listener table",
         with_listener("\n[listener]\n"),
         {err("build_listener_config", "Listener type is not specified or unexpected"),
          err("build_config", kCloseListener)},
         nullptr},
        {"an empty tun table",
         with_listener("\n[listener.tun]\n"),
         {},
         [](const KeelwayConfig& c) {
             // The table's presence is enough to choose tun, because no key in it is required; a
             // socks table needs an address. A failed assertion leaves just this check function,
             // so the remaining cases still run.
             ASSERT_EQ(c.listener.index(), 1u);
             // The default also applies when the file says -1: a negative count is treated as
             // absent and does not wrap to a huge unsigned number.
             EXPECT_EQ(tun(c).mtu_size, 1350u);
             EXPECT_EQ(tun(c).tcp_recv_buf_size, 0u);
             EXPECT_EQ(tun(c).tcp_send_buf_size, 0u);
             EXPECT_TRUE(tun(c).change_system_dns);
             EXPECT_FALSE(tun(c).use_existing);
             EXPECT_EQ(tun(c).device_name, "");
             EXPECT_EQ(tun(c).bound_if, "");
         }},
        {"every tun key",
         with_listener(R"(
[listener.tun]
bound_if = "eth0"
use_existing = true
device_name = "tun7"
mtu_size = 1400.0
tcp_recv_buf_size = true
tcp_send_buf_size = 65536
change_system_dns = false
included_routes = ["0.0.0.0/0", "", 3]
excluded_routes = ["10.0.0.0/8"]
)"),
         {},
         [](const KeelwayConfig& c) {
             ASSERT_EQ(c.listener.index(), 1u);
             EXPECT_EQ(tun(c).bound_if, "eth0");
             EXPECT_TRUE(tun(c).use_existing);
             EXPECT_EQ(tun(c).device_name, "tun7");
             // The text says 1400.0; a float with a whole value is accepted as a count.
             EXPECT_EQ(tun(c).mtu_size, 1400u);
             // The text says true, and a boolean read as a count becomes 1.
             EXPECT_EQ(tun(c).tcp_recv_buf_size, 1u);
             EXPECT_EQ(tun(c).tcp_send_buf_size, 65536u);
             EXPECT_FALSE(tun(c).change_system_dns);
             // Of the three entries the empty string and the number 3 are dropped without a log
             // line, and the one usable route remains.
             EXPECT_EQ(tun(c).included_routes, std::vector<std::string>{"0.0.0.0/0"});
             EXPECT_EQ(tun(c).excluded_routes, std::vector<std::string>{"10.0.0.0/8"});
         }},
        {"mtu_size -1 keeps 1350",
         with_listener("\n[listener.tun]\nmtu_size = -1\n"),
         {},
         [](const KeelwayConfig& c) { EXPECT_EQ(tun(c).mtu_size, 1350u); }},
        {"socks without address beside a valid tun",
         with_listener("\n[listener.socks]\nusername = \"u\"\n[listener.tun]\ndevice_name = \"t\"\n"),
         {},
         [](const KeelwayConfig& c) {
             // A socks table without an address does not count as a listener, so tun is the sole
             // candidate and there is no complaint about several types. It is passed over
             // silently, even though a username was set.
             ASSERT_EQ(c.listener.index(), 1u);
             EXPECT_EQ(tun(c).device_name, "t");
         }},
        {"valid socks beside a tun with use_existing and no device_name",
         with_listener("\n[listener.socks]\naddress = \"127.0.0.1:1\"\nusername = \"u\"\npassword = \"p\"\n"
                       "[listener.tun]\nuse_existing = true\n"),
         {err("parse_tun_listener_config", "listener.tun: use_existing = true requires device_name to be set")},
         [](const KeelwayConfig& c) {
             // use_existing without device_name rules the tun table out with an error line, which
             // leaves one valid listener. The read therefore succeeds, whereas two valid tables
             // end it.
             ASSERT_EQ(c.listener.index(), 0u);
             EXPECT_EQ(socks(c).address, "127.0.0.1:1");
             EXPECT_EQ(socks(c).username, "u");
             EXPECT_EQ(socks(c).password, "p");
         }},
        {"both listeners",
         with_listener("\n[listener.socks]\naddress = \"a\"\n[listener.tun]\n"),
         {err("build_listener_config", "Several listener types are specified simultaneously"),
          err("build_config", kCloseListener)},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read r = read(c.text);
        // Compared before the assertion below, so a case that wrongly fails to produce a config
        // still shows which lines it logged.
        EXPECT_EQ(r.lines, c.lines);
        // Guards the dereference below. Being in the test body, a failure here ends the whole test
        // and the later cases do not run.
        ASSERT_EQ(r.config.has_value(), c.check != nullptr);
        if (c.check) {
            c.check(*r.config);
        }
    }
}

TEST(BuildConfig, PasswordOfAnArrayEndpointReachesNoLogLine) {
    // At the lowest level the detailed lines are produced as well, and those are the likeliest to
    // print a value in full.
    Logger::set_default_level(LOG_LEVEL_TRACE);
    // The endpoint is an array where a table is expected, with the credentials as plain entries,
    // so hiding values by their key name would not help here.
    Read r = read("vpn_mode = \"general\"\nendpoint = [\"h\", [\"a:1\"], true, \"alice\", \"pa55word\"]\n" + kSocks);
    // Set back before the assertions, since a failing ASSERT returns at once and would leave later
    // tests at TRACE.
    Logger::set_default_level(LOG_LEVEL_INFO);
    // With no lines at all the loop would check nothing and pass.
    ASSERT_FALSE(r.lines.empty());
    for (const auto& [level, line] : r.lines) {
        EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
        EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    }
}

TEST(ConfigRecord, MovedRecordHoldsNoStore) {
    KeelwayConfig a;
    a.endpoint.ca_store.reset(X509_STORE_new());
    // A plain copy of the address for comparing later; it owns nothing and must not be freed.
    X509_STORE* store = a.endpoint.ca_store.get();
    KeelwayConfig b = std::move(a);
    // The source has to let go of the store: if both records kept the pointer, each would free it
    // on destruction.
    EXPECT_EQ(a.endpoint.ca_store, nullptr);  // NOLINT(bugprone-use-after-move): the state after a move is the point
    EXPECT_EQ(b.endpoint.ca_store.get(), store);
    KeelwayConfig c;
    // Assignment is a separate operation from the construction above and could leave the source
    // untouched on its own, so it is checked too.
    c = std::move(b);
    EXPECT_EQ(b.endpoint.ca_store, nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.endpoint.ca_store.get(), store);
    // The store has one owner, so copying a record must not compile; callers have to move it.
    static_assert(!std::is_copy_constructible_v<KeelwayConfig>);
    // A move that cannot throw means a handover between owners is never left half done.
    static_assert(std::is_nothrow_move_constructible_v<KeelwayConfig>);
}

TEST(NameTables, ExactNames) {
    EXPECT_EQ(find_log_level("error"), LOG_LEVEL_ERROR);
    EXPECT_EQ(find_log_level("warn"), LOG_LEVEL_WARN);
    EXPECT_EQ(find_log_level("info"), LOG_LEVEL_INFO);
    EXPECT_EQ(find_log_level("debug"), LOG_LEVEL_DEBUG);
    EXPECT_EQ(find_log_level("trace"), LOG_LEVEL_TRACE);
    // Lookup is by exact bytes: a capital letter makes the name unknown.
    EXPECT_EQ(find_log_level("Info"), std::nullopt);
    // An empty name is unknown too and is not turned into a default level.
    EXPECT_EQ(find_log_level(""), std::nullopt);
    // The sizes pin the accepted names, so adding one to a table means updating the number here as
    // well.
    EXPECT_EQ(vpn_mode_by_name.size(), 2u);
    EXPECT_EQ(vpn_mode_by_name.at("selective"), VPN_MODE_SELECTIVE);
    // count is used for names that must be missing, because at would throw on them.
    EXPECT_EQ(upstream_protocol_by_name.count("HTTP2"), 0u);
    // Compared with the bare number, so this pins the numeric value of the constant and not just
    // its link to the name.
    EXPECT_EQ(upstream_protocol_by_name.at("auto"), 2);
    EXPECT_EQ(tls_profile_by_name.count("Chrome"), 0u);
    // The deprecated name stays valid and gives the same profile as "boringssl", so older settings
    // files keep their meaning and draw a warning.
    EXPECT_EQ(tls_profile_by_name.at("default"), tls_profile_by_name.at("boringssl"));
    EXPECT_EQ(tls_profile_by_name.at("openssl"), tls::OPENSSL_DEFAULT);
    EXPECT_EQ(tls_profile_by_name.at("chrome_canary"), tls::CHROME_CANARY);
    // The eight names include the deprecated "default", so they cover fewer than eight distinct
    // profiles.
    EXPECT_EQ(tls_profile_by_name.size(), 8u);
    // The value is the replacement named in the deprecation warning, so it should itself be a name
    // the profile table accepts, as "boringssl" is.
    EXPECT_EQ(deprecated_tls_profile_names.at("default"), "boringssl");
}

}  // namespace
}  // namespace hc
