// The settings and endpoint config readers: one table of texts, each read into its
// record or refused with its report; every accepted text is also read by Python's
// tomllib, which must find the same values.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keelway/setup_wizard/settings_reader.h"
#include "test_support.h"

namespace hc::wizard {
namespace {

const std::string ENDPOINT = R"([endpoint]
hostname = "vpn.test"
addresses = ["192.0.2.1:443"]
username = "alice"
password = "pw"
)";

// Has to be kept in step with ENDPOINT. Fields the text doesn't name stay at their defaults here,
// so comparing whole records also checks what the reader leaves in place for absent keys.
Endpoint expected_endpoint() {
    Endpoint e;
    e.hostname = "vpn.test";
    e.addresses = {"192.0.2.1:443"};
    e.username = "alice";
    e.password = "pw";
    return e;
}

// Starting point for each accepted settings case, built afresh each time so that one case's
// changes can't leak into the next. The listener is left at its default, which the cases without a
// listener rely on.
Settings expected_settings() {
    Settings s;
    s.endpoint = expected_endpoint();
    return s;
}

// Chooses the reader that Table calls, and with it which of the two callbacks in Case has to be
// set.
enum class Kind { SETTINGS, ENDPOINT_CONFIG };

// One row of the table. An accepted row leaves failure empty and sets the callback that matches
// its kind, even when there is nothing to change, because Table asserts that it is there. A
// refused row leaves both callbacks null.
struct Case {
    std::string name;
    Kind kind;
    std::string text;
    std::string failure;  // empty: read; else the message, or the whole report when it has a line break
    // Called only when the text was read as settings. An empty lambda therefore means "exactly the
    // base record", while nullptr means that no success is expected.
    std::function<void(Settings&)> settings = nullptr;               // changes to expected_settings()
    std::function<void(EndpointConfig&)> endpoint_config = nullptr;  // changes to a default EndpointConfig
};

// Builds the rows by gluing TOML fragments around ENDPOINT, and the side matters: a root key such
// as loglevel must come before the [endpoint] header, while skip_verification placed after it is
// read as an endpoint key.
std::vector<Case> cases() {
    auto S = Kind::SETTINGS;
    auto C = Kind::ENDPOINT_CONFIG;
    return {
        {"only the endpoint", S, ENDPOINT, "", [](Settings&) {}},
        {"every top-level key", S,
         "loglevel = \"debug\"\nvpn_mode = \"whatever\"\nkillswitch_enabled = false\n"
         "killswitch_allow_ports = [22, 65535, 0]\npost_quantum_group_enabled = false\n"
         "exclusions_tcp_early_ack_enabled = true\nexclusions_preresolve_enabled = false\n"
         "exclusions_preresolve_max_queries = 4294967295\nexclusions_scannable_ports = \"\"\n"
         "exclusions = [\"a.test\", \"10.0.0.0/8\", \"[::1]:53\"]\n" +
             ENDPOINT,
         "",
         [](Settings& s) {
             s.loglevel = "debug";
             // Any string is taken for the mode: the reader checks the type of the value, not
             // whether it is a known word.
             s.vpn_mode = "whatever";
             s.killswitch_enabled = false;
             // The order of the list is kept, and 0 and 65535 are the ends of the 16-bit range.
             // The later row with 65536 is refused as one too many.
             s.killswitch_allow_ports = {22, 65535, 0};
             s.post_quantum_group_enabled = false;
             s.exclusions_tcp_early_ack_enabled = true;
             s.exclusions_preresolve_enabled = false;
             // 4294967295 is 2^32 - 1, the largest value that fits. The row with 4294967296 shows
             // the refusal just above it.
             s.exclusions_preresolve_max_queries = 4294967295u;
             s.exclusions_scannable_ports = "";
             s.exclusions = {"a.test", "10.0.0.0/8", "[::1]:53"};
         }},
        {"every endpoint key", S,
         "[endpoint]\nhostname = 'h'\naddresses = []\nhas_ipv6 = false\nusername = \"\"\npassword = '''p\"w'''\n"
         "client_random = \"a1/ff\"\nclient_random_auth_key = \"00\"\nskip_verification = true\n"
         "certificate = \"\"\"\n-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n\"\"\"\n"
         "upstream_protocol = \"http3\"\ntls_profile = \"default\"\nanti_dpi = true\ncustom_sni = \"\\u00e9\"\n"
         "dns_upstreams = [\"tls://d\"]\nname = \"\"\n",
         "",
         [](Settings& s) {
             Endpoint& e = s.endpoint;
             e.hostname = "h";
             // Only the presence of the key is required: an empty array is accepted, whereas
             // leaving addresses out is a missing field.
             e.addresses = {};
             e.has_ipv6 = false;
             e.username = "";
             // The text uses a ''' literal string, in which the double quote needs no escape.
             e.password = "p\"w";
             e.client_random = "a1/ff";
             e.client_random_auth_key = "00";
             e.skip_verification = true;
             // TOML drops a line break that directly follows the opening \"\"\" but keeps the one
             // before the closing quotes, so the value starts at BEGIN and ends with a line break.
             e.certificate = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";
             e.upstream_protocol = "http3";
             e.tls_profile = "default";
             e.anti_dpi = true;
             e.custom_sni = "\xc3\xa9";
             e.dns_upstreams = {"tls://d"};
             e.name = "";
         }},
        {"an inline endpoint", S,
         "endpoint = { hostname = \"vpn.test\", addresses = [\"192.0.2.1:443\"], username = \"alice\", password "
         "= \"pw\" }\n",
         "", [](Settings&) {}},
        {"capitalised keys are skipped", S,
         "LogLevel = 5\n[endpoint]\nHostname = \"h\"\nAddresses = [\"a\"]\nUsername = \"u\"\nPassword = \"p\"\n",
         "TOML parse error at line 2, column 1\n[endpoint]\n^^^^^^^^^^\nmissing field `hostname`"},
        {"missing addresses after the host name", S, "[endpoint]\nhostname = \"h\"\nusername = \"u\"\n",
         "missing field `addresses`"},
        {"missing password", S, "[endpoint]\nhostname = \"h\"\naddresses = []\nusername = \"u\"\n",
         "missing field `password`"},
        {"unknown tables skipped whole", S,
         "[other]\nx = { y = [1, 2] }\n[[more]]\nz = 1\n[[more]]\nz = \"two\"\n[other.deeper]\nq = 1.5\n" + ENDPOINT +
             "extra = { nested = { deep = true } }\n",
         "", [](Settings&) {}},
        {"no endpoint", S, "loglevel = \"info\"\n[listener.socks]\n", "missing field `endpoint`"},
        {"an empty settings text", S, "", "missing field `endpoint`"},
        {"endpoint as an array", S, "endpoint = [\"h\", [\"a\"], true, \"u\", \"p\"]\n",
         "TOML parse error at line 1, column 12\nendpoint = [\"h\", [\"a\"], true, \"u\", \"p\"]\n           "
         "^^^^^^^^^^^^^^^^^^^^^^^^^^^^\ninvalid type: sequence, expected struct Endpoint"},
        {"endpoint as a date-time", S, "endpoint = 1979-05-27T07:32:00Z\n",
         "invalid type: date-time `1979-05-27T07:32:00Z`, expected struct Endpoint"},
        {"mtu_size as a float", S, ENDPOINT + "[listener.tun]\nmtu_size = 1350.0\n",
         "TOML parse error at line 7, column 12\nmtu_size = 1350.0\n           ^^^^^^\n"
         "invalid type: floating point `1350.0`, expected u64"},
        {"mtu_size negative", S, ENDPOINT + "[listener.tun]\nmtu_size = -1\n",
         "invalid value: integer `-1`, expected u64"},
        {"ports 80 and 65536", S, "killswitch_allow_ports = [80, 65536]\n" + ENDPOINT,
         "TOML parse error at line 1, column 31\nkillswitch_allow_ports = [80, 65536]\n"
         "                              ^^^^^\ninvalid value: integer `65536`, expected u16"},
        {"ports 80 and \"443\"", S, "killswitch_allow_ports = [80, \"443\"]\n" + ENDPOINT,
         "invalid type: string \"443\", expected u16"},
        {"ports not an array", S, "killswitch_allow_ports = 80\n" + ENDPOINT,
         "invalid type: integer `80`, expected a sequence"},
        {"max queries beyond 32 bits", S, "exclusions_preresolve_max_queries = 4294967296\n" + ENDPOINT,
         "invalid value: integer `4294967296`, expected u32"},
        {"loglevel 5", S, "loglevel = 5\n" + ENDPOINT, "invalid type: integer `5`, expected a string"},
        {"a boolean as text", S, "killswitch_enabled = \"yes\"\n" + ENDPOINT,
         "invalid type: string \"yes\", expected a boolean"},
        {"the first fault in document order", S, ENDPOINT + "skip_verification = 1\nhas_ipv6 = 2\n",
         "invalid type: integer `1`, expected a boolean"},
        {"no listener: socks with an empty address", S, ENDPOINT, "",
         [](Settings& s) { s.listener = SocksListener{.address = "", .username = {}, .password = {}}; }},
        {"empty socks table", S, ENDPOINT + "[listener.socks]\n", "",
         [](Settings& s) { s.listener = SocksListener{}; }},
        {"socks with credentials", S,
         ENDPOINT + "[listener.socks]\naddress = \"0.0.0.0:1\"\nusername = \"\"\npassword = \"s\"\n", "",
         [](Settings& s) { s.listener = SocksListener{.address = "0.0.0.0:1", .username = "", .password = "s"}; }},
        {"empty tun table", S, ENDPOINT + "[listener.tun]\n", "", [](Settings& s) { s.listener = TunListener{}; }},
        {"tun with every key", S,
         ENDPOINT + "[listener.tun]\nbound_if = \"eth0\"\nincluded_routes = []\nexcluded_routes = [\"1.0.0.0/8\"]\n"
                    "mtu_size = 9223372036854775807\ntcp_recv_buf_size = 1\ntcp_send_buf_size = 2\n"
                    "change_system_dns = false\ndevice_name = \"utun3\"\nuse_existing = true\nunknown = [[1]]\n",
         "",
         [](Settings& s) {
             TunListener t;
             t.bound_if = "eth0";
             // Set outright, so that the row demands an empty list for an empty array, whatever a
             // fresh TunListener holds.
             t.included_routes = {};
             t.excluded_routes = {"1.0.0.0/8"};
             // 2^63 - 1, the top of the signed 64-bit range that TOML integers are read in. The
             // field itself is unsigned, and the row with -1 shows that negative numbers are
             // refused.
             t.mtu_size = 9223372036854775807u;
             t.tcp_recv_buf_size = 1;
             t.tcp_send_buf_size = 2;
             t.change_system_dns = false;
             t.device_name = "utun3";
             t.use_existing = true;
             // Storing a TunListener switches the variant away from the default listener. The
             // text's last key, unknown, has no field here and must not cause a failure.
             s.listener = t;
         }},
        {"inline tun with an empty table", S, "listener = { tun = {} }\n" + ENDPOINT, "",
         [](Settings& s) { s.listener = TunListener{}; }},
        {"empty listener table", S, ENDPOINT + "[listener]\n",
         "TOML parse error at line 6, column 1\n[listener]\n^^^^^^^^^^\nwanted exactly 1 element, found 0 "
         "elements"},
        {"listener as the string tun", S, "listener = \"tun\"\n" + ENDPOINT,
         "invalid type: unit variant, expected newtype variant"},
        {"listener as another string", S, "listener = \"udp\"\n" + ENDPOINT,
         "unknown variant `udp`, expected `socks` or `tun`"},
        {"listener udp table", S, ENDPOINT + "[listener.udp]\n",
         "TOML parse error at line 6, column 11\n[listener.udp]\n          ^^^\n"
         "unknown variant `udp`, expected `socks` or `tun`"},
        {"two listener entries", S, ENDPOINT + "[listener]\nx = 1\n[listener.tun]\n",
         "wanted exactly 1 element, more than 1 element"},
        {"listener as an integer", S, "listener = 1\n" + ENDPOINT, "wanted string or table"},
        {"tun as a string", S, "listener = { tun = \"x\" }\n" + ENDPOINT,
         "invalid type: string \"x\", expected struct TunListener"},
        {"a fault inside tun keeps the key chain", S, ENDPOINT + "[listener.tun]\nincluded_routes = [\"a\", 1]\n",
         "invalid type: integer `1`, expected a string"},
        {"duplicate key in the root", S, "loglevel = \"a\"\nloglevel = \"b\"\n" + ENDPOINT,
         "duplicate key `loglevel` in document root"},
        {"duplicate key in a table", S, ENDPOINT + "hostname = \"again\"\n",
         "duplicate key `hostname` in table `endpoint`"},
        {"duplicate table", S, ENDPOINT + ENDPOINT, "duplicate key `endpoint` in document root"},
        {"duplicate dotted key", S, ENDPOINT + "[listener]\ntun.mtu_size = 1\ntun.mtu_size = 2\n",
         "duplicate key `mtu_size` in table `listener.tun`"},
        {"a syntax error", S, "loglevel = \n" + ENDPOINT, "TOML parse error at line 1, column "},
        {"has_ipv6 absent in an endpoint config", C,
         "hostname = \"vpn.test\"\naddresses = [\"192.0.2.1:443\"]\nusername = \"alice\"\npassword = \"pw\"\n", "",
         nullptr,
         [](EndpointConfig& c) {
             // The callback starts from a default EndpointConfig and not from expected_endpoint(),
             // so it names all four values itself. has_ipv6 is left alone, which makes the row
             // check that an absent key keeps the default.
             c.hostname = "vpn.test";
             c.addresses = {"192.0.2.1:443"};
             c.username = "alice";
             c.password = "pw";
         }},
        {"an empty endpoint config", C, "", "", nullptr, [](EndpointConfig&) {}},
        // A config wrapped in [endpoint] (as a whole settings file is) is read as the endpoint it holds.
        {"endpoint config keys inside [endpoint]", C, ENDPOINT, "", nullptr,
         [](EndpointConfig& c) {
             // The expected record is the same as for the flat text above. This record comparison
             // is what checks the row, because the flat JSON has no key called endpoint for the
             // Python script to descend into.
             c.hostname = "vpn.test";
             c.addresses = {"192.0.2.1:443"};
             c.username = "alice";
             c.password = "pw";
         }},
        {"a settings file as endpoint config", C, "loglevel = \"info\"\n" + ENDPOINT + "[listener.tun]\nmtu_size = 1\n",
         "", nullptr,
         [](EndpointConfig& c) {
             // The root loglevel and the listener table have no place in an EndpointConfig and are
             // passed over. Only what stands inside [endpoint] ends up in the record.
             c.hostname = "vpn.test";
             c.addresses = {"192.0.2.1:443"};
             c.username = "alice";
             c.password = "pw";
         }},
        {"endpoint config inside an inline endpoint table", C, "endpoint = { hostname = \"i.test\" }\n", "", nullptr,
         [](EndpointConfig& c) { c.hostname = "i.test"; }},
        {"endpoint config keys beside [endpoint]: the table is an unknown key", C,
         "hostname = \"root.test\"\n" + ENDPOINT, "", nullptr, [](EndpointConfig& c) { c.hostname = "root.test"; }},
        {"endpoint config inside [endpoint] with a wrong type", C, "[endpoint]\nhas_ipv6 = \"yes\"\n",
         "TOML parse error at line 2, column 12\nhas_ipv6 = \"yes\"\n           ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean"},
        {"endpoint config whose endpoint is no table", C, "endpoint = \"x\"\n", "", nullptr, [](EndpointConfig&) {}},
        {"endpoint config with every key", C,
         "hostname = \"h\"\nhas_ipv6 = true\ncertificate = \"c\"\nname = \"n\"\ntls_profile = \"safari\"\n"
         "dns_upstreams = [\"1.1.1.1\"]\nHostName = 1\n",
         "", nullptr,
         [](EndpointConfig& c) {
             // Key names are matched with their case, so the text's HostName = 1 neither replaces
             // this value nor fails for being an integer.
             c.hostname = "h";
             c.has_ipv6 = true;
             c.certificate = "c";
             c.name = "n";
             c.tls_profile = "safari";
             c.dns_upstreams = {"1.1.1.1"};
         }},
        {"endpoint config certificate not a string", C, "certificate = []\n",
         "TOML parse error at line 1, column 15\ncertificate = []\n              ^^\n"
         "invalid type: sequence, expected a string"},
        {"endpoint config syntax error", C, "hostname = \"unterminated\n", "TOML parse error at line 1, column"},
    };
}

// Writes a quoted JSON string for the Python script. Bytes from 0x80 up are copied as they are, so
// UTF-8 text stays UTF-8.
std::string json(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, the byte 0xC3 would be negative, pass the test for values below
        // 0x20 and be escaped as a control character. The cast prevents that.
        auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// An absent value becomes null, which Python loads as None. It equals no TOML value, so a key that
// is in the text but was not read shows up as a mismatch.
std::string json(const std::optional<std::string>& s) {
    return s.has_value() ? json(*s) : "null";
}

// An exact match for bool, which would otherwise widen to uint64_t and print 1 or 0. A char
// pointer would also land here, since pointer to bool is a built-in conversion and std::string is
// not, so pass a std::string.
std::string json(bool b) {
    return b ? "true" : "false";
}

// Prints all digits, and Python reads them back as an exact integer, so even 9223372036854775807
// is compared without rounding.
std::string json(uint64_t v) {
    return std::to_string(v);
}

// Calls the overload that fits the element type. The order of the elements is kept, and Python
// compares lists in order, so a reordered list counts as a difference.
template <typename T>
std::string json(const std::vector<T>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        out += (i != 0 ? "," : "") + json(list[i]);
    }
    return out + "]";
}

// Ports need their own overload: a uint16_t converts equally well to bool and to uint64_t, so
// json(list[i]) would be ambiguous. As a non-template, this one wins over the template above for
// the same argument.
std::string json(const std::vector<uint16_t>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        out += (i != 0 ? "," : "") + std::to_string(list[i]);
    }
    return out + "]";
}

// A template because Endpoint and EndpointConfig have the same field names without being the same
// type.
template <typename E>
std::string endpoint_json(const E& e) {
    // The names must be spelled as the TOML keys are. The script skips a key it can't find in this
    // JSON, so a field left out here would silently go uncompared. Doubled braces print as single
    // ones in fmt.
    return fmt::format(R"({{"hostname":{},"addresses":{},"has_ipv6":{},"username":{},"password":{},"client_random":{},)"
                       R"("client_random_auth_key":{},"skip_verification":{},"certificate":{},"upstream_protocol":{},)"
                       R"("tls_profile":{},"anti_dpi":{},"custom_sni":{},"dns_upstreams":{},"name":{}}})",
                       json(e.hostname), json(e.addresses), json(e.has_ipv6), json(e.username), json(e.password),
                       json(e.client_random), json(e.client_random_auth_key), json(e.skip_verification),
                       json(e.certificate), json(e.upstream_protocol), json(e.tls_profile), json(e.anti_dpi),
                       json(e.custom_sni), json(e.dns_upstreams), json(e.name));
}

// Follows the nesting of the TOML file, with the listener as an object holding one key, socks or
// tun, so that the script can walk both sides in parallel.
std::string settings_json(const Settings& s) {
    std::string listener;
    // get_if gives null when the variant holds another type, and that is what leads to the tun
    // branch.
    if (const auto* socks = std::get_if<SocksListener>(&s.listener)) {
        listener = fmt::format(R"({{"socks":{{"address":{},"username":{},"password":{}}}}})", json(socks->address),
                               json(socks->username), json(socks->password));
    } else {
        const auto& t = std::get<TunListener>(s.listener);
        listener =
            fmt::format(R"({{"tun":{{"bound_if":{},"included_routes":{},"excluded_routes":{},"mtu_size":{},)"
                        R"("tcp_recv_buf_size":{},"tcp_send_buf_size":{},"change_system_dns":{},"device_name":{},)"
                        R"("use_existing":{}}}}})",
                        json(t.bound_if), json(t.included_routes), json(t.excluded_routes), json(t.mtu_size),
                        json(t.tcp_recv_buf_size), json(t.tcp_send_buf_size), json(t.change_system_dns),
                        json(t.device_name), json(t.use_existing));
    }
    // The query limit is widened by hand because a narrower unsigned type could go to the bool
    // overload or the uint64_t one, and the call would not compile. The endpoint and the listener
    // are already JSON and go in as they are; json() would turn them into quoted strings.
    return fmt::format(R"({{"loglevel":{},"vpn_mode":{},"killswitch_enabled":{},"killswitch_allow_ports":{},)"
                       R"("post_quantum_group_enabled":{},"exclusions_tcp_early_ack_enabled":{},)"
                       R"("exclusions_preresolve_enabled":{},"exclusions_preresolve_max_queries":{},)"
                       R"("exclusions_scannable_ports":{},"exclusions":{},"endpoint":{},"listener":{}}})",
                       json(s.loglevel), json(s.vpn_mode), json(s.killswitch_enabled), json(s.killswitch_allow_ports),
                       json(s.post_quantum_group_enabled), json(s.exclusions_tcp_early_ack_enabled),
                       json(s.exclusions_preresolve_enabled), json(uint64_t(s.exclusions_preresolve_max_queries)),
                       json(s.exclusions_scannable_ports), json(s.exclusions), endpoint_json(s.endpoint), listener);
}

// Every known key tomllib finds must hold the value we read; unknown keys (not in our
// record) are skipped, as the reader skips them.
constexpr const char* ORACLE = R"(
import json, sys, tomllib
failures = []
for case in json.load(sys.stdin):
    doc = tomllib.loads(case["text"])
    def check(found, ours, path):
        for key, value in found.items():
            if not isinstance(ours, dict) or key not in ours:
                continue
            if isinstance(value, dict) and isinstance(ours[key], dict):
                check(value, ours[key], path + [key])
            elif value != ours[key]:
                failures.append("%s: %s: %r != %r" % (case["name"], ".".join(path + [key]), value, ours[key]))
    check(doc, case["ours"], [])
print("\n".join(failures))
)";

// Checks accepted texts twice: against the hand-written record inside the loop, and against
// tomllib in one Python run after it. Refused texts are compared with their expected failure only
// and never reach Python.
TEST(WizardSettingsReader, Table) {
    // Grows into one JSON array of the accepted cases. A size above 1 means that something follows
    // the bracket, which is how the comma between entries is decided.
    std::string accepted = "[";
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string ours;
        // Carries a refusal out of either branch, so that the checks below the branches need not
        // know which reader ran.
        std::optional<ReadFailure> failure;
        if (c.kind == Kind::SETTINGS) {
            auto r = deserialize_settings(c.text);
            if (auto* f = std::get_if<ReadFailure>(&r)) {
                failure = *f;
            } else {
                Settings expected = expected_settings();
                // Calling an empty std::function would throw. This is also where a row fails if it
                // expects a refusal but its text was read, since such rows set no callback.
                ASSERT_TRUE(c.settings != nullptr);
                c.settings(expected);
                // Compares the whole record, so a value that strays into a field the row never
                // mentions fails too.
                EXPECT_EQ(std::get<Settings>(r), expected);
                ours = settings_json(std::get<Settings>(r));
            }
        } else {
            auto r = deserialize_endpoint_config(c.text);
            if (auto* f = std::get_if<ReadFailure>(&r)) {
                failure = *f;
            } else {
                // Unlike the settings branch there is no shared base: whatever the callback
                // doesn't set must be equal to the default.
                EndpointConfig expected;
                ASSERT_TRUE(c.endpoint_config != nullptr);
                c.endpoint_config(expected);
                EXPECT_EQ(std::get<EndpointConfig>(r), expected);
                ours = endpoint_json(std::get<EndpointConfig>(r));
            }
        }
        if (c.failure.empty()) {
            // Has to stop the test: after a refusal ours is empty, and adding it would break the
            // JSON for all the cases.
            ASSERT_FALSE(failure.has_value()) << failure->report;
            accepted += fmt::format("{}{{\"name\":{},\"text\":{},\"ours\":{}}}", accepted.size() > 1 ? "," : "",
                                    json(c.name), json(c.text), ours);
        } else {
            ASSERT_TRUE(failure.has_value());
            // A single-line expectation is also matched against the report when it begins with the
            // parse error heading. Syntax errors use this, since their wording comes from the
            // parser.
            if (c.failure.find('\n') != std::string::npos || c.failure.starts_with("TOML parse error")) {
                EXPECT_EQ(failure->report.substr(0, c.failure.size()), c.failure) << failure->report;
            } else {
                // Only the message is compared here, so these rows don't depend on the position or
                // the quoted source line in the report.
                EXPECT_EQ(failure->message, c.failure) << failure->report;
            }
        }
    }
    accepted += "]";
    // A machine without Python fails the test instead of skipping the second comparison.
    ASSERT_TRUE(testsupport::have_program("python3"));
    // The script is passed as an argument and the cases through standard input, which the script
    // reads to its end.
    auto oracle = testsupport::run({"python3", "-c", ORACLE}, {.input = accepted});
    // An uncaught Python exception gives a non-zero status, so a text that we accept and tomllib
    // refuses is caught here, with the traceback in the message.
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    // print adds a line break even to an empty list of failures, so a lone line break means that
    // there was no difference.
    EXPECT_EQ(oracle.out, "\n");
}

// Looks at the parts of ReadFailure that the table doesn't compare by themselves, the key chain
// and the position, and then at the default values.
TEST(WizardSettingsReader, KeyChainsAndPositions) {
    auto r = deserialize_settings(ENDPOINT + "[listener.tun]\nincluded_routes = [\"a\", 1]\n");
    const auto& f = std::get<ReadFailure>(r);
    // The chain runs from the outermost key inwards and stops at the key of the array: the index
    // of the faulty element is not part of it.
    EXPECT_EQ(f.keys, (std::vector<std::string>{"listener", "tun", "included_routes"}));
    EXPECT_EQ(f.position, (ReadFailure::Position{7, 25}));

    // Without a position: the message, then the key chain.
    auto missing = deserialize_settings("loglevel = \"info\"\n");
    // std::get throws if the text was read after all, so an unexpected success also fails the
    // test.
    const auto& m = std::get<ReadFailure>(missing);
    EXPECT_FALSE(m.position.has_value());
    EXPECT_EQ(m.report, "missing field `endpoint`");

    auto nested = deserialize_settings("[endpoint]\nhostname = \"h\"\n");
    const auto& n = std::get<ReadFailure>(nested);
    // The chain names the table that lacks the field. The missing field itself appears only in the
    // message.
    EXPECT_EQ(n.keys, std::vector<std::string>{"endpoint"});
    // An absent key has no place in the text, so the report points at the table's header. Username
    // and password are missing as well, but only addresses, the first one, is reported.
    EXPECT_EQ(n.report, "TOML parse error at line 1, column 1\n[endpoint]\n^^^^^^^^^^\nmissing field `addresses`");

    // The order is compared along with the values, so rearranging the defaults fails here too.
    EXPECT_EQ(default_included_routes(), (std::vector<std::string>{"0.0.0.0/0", "2000::/3"}));
    EXPECT_EQ(default_excluded_routes(), (std::vector<std::string>{"0.0.0.0/8", "10.0.0.0/8", "169.254.0.0/16",
                                                                   "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3"}));
    EXPECT_EQ(default_socks_address(), "127.0.0.1:1080");
}

}  // namespace
}  // namespace hc::wizard
