#include "native.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "errors.h"
#include "keelway_settings_sample.h"
#include "test_support.h"

namespace vardakit {
namespace {

using common::Json;

std::string render(const std::string& kind, const std::string& config, int port = 23401, const std::string& ca = "") {
    return nativeConfig(Transfer{kind, "name", config, ca}, port);
}

bool refused(const std::string& kind, const std::string& config) {
    try {
        render(kind, config);
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), kBadTransfer);
        return true;
    }
    return false;
}

TEST(OnlyKeys, Names) {
    Json j = {{"a", 1}, {"b", 2}};
    EXPECT_TRUE(onlyKeys(j, "a b c"));
    EXPECT_FALSE(onlyKeys(j, "a c"));
    EXPECT_TRUE(onlyKeys(Json::object(), "a"));
    EXPECT_FALSE(onlyKeys(Json{{"a b", 1}}, "a b"));  // a name with a blank never matches
}

TEST(NativeConfig, UnknownKindsRefused) {
    EXPECT_TRUE(refused("vless", "{}"));
    EXPECT_TRUE(refused("", "{}"));
    EXPECT_TRUE(refused("Mieru", "{}"));
}

TEST(NativeConfig, Mieru) {
    const std::string cfg =
        R"({"profiles":[{"profileName":"p","user":{"name":"u"}}],"activeProfile":"p",)"
        R"("socks5Port":1080,"socks5ListenLAN":true,"httpProxyListenLAN":true,"loggingLevel":"INFO"})";
    EXPECT_EQ(render("mieru", cfg, 23405),
              R"({"activeProfile":"p","httpProxyListenLAN":false,"loggingLevel":"INFO",)"
              R"("profiles":[{"profileName":"p","user":{"name":"u"}}],"socks5ListenLAN":false,"socks5Port":23405})");
    EXPECT_EQ(render("mieru", "{}", 23400),
              R"({"httpProxyListenLAN":false,"socks5ListenLAN":false,"socks5Port":23400})");
    EXPECT_TRUE(refused("mieru", R"({"profiles":[],"rpcPort":8964})"));
    EXPECT_TRUE(refused("mieru", "[]"));
    EXPECT_TRUE(refused("mieru", "not json"));
}

TEST(NativeConfig, Naive) {
    Json doc = *common::parseJson(render("naive", "https://user:p%40ss@proxy.example.com:8443", 23402,
                                         "\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    Json want = *common::parseJson(R"({
      "inbounds":[{"type":"socks","listen":"127.0.0.1","listen_port":23402}],
      "outbounds":[{"type":"naive","server":"proxy.example.com","server_port":8443,"username":"user",
        "password":"p@ss","quic":false,"tls":{"enabled":true,"server_name":"proxy.example.com",
        "certificate":["-----BEGIN CERTIFICATE-----","AAAA","-----END CERTIFICATE-----"]}}]})");
    EXPECT_EQ(common::canonicalJson(doc), common::canonicalJson(want));
    // QUIC, no password, no CA, an IPv6 server.
    doc = *common::parseJson(render("naive", "quic://user@[2001:db8::1]:443"));
    EXPECT_EQ(doc["outbounds"][0]["quic"], true);
    EXPECT_EQ(doc["outbounds"][0]["password"], "");
    EXPECT_EQ(doc["outbounds"][0]["server"], "2001:db8::1");
    EXPECT_FALSE(doc["outbounds"][0]["tls"].contains("certificate"));
    for (const char* bad :
         {"https://u:p@h.example.com:443/", "https://u:p@h.example.com:443?x=1", "https://u:p@h.example.com:443#f",
          "https://u:p@h.example.com", "https://h.example.com:443", "http://u:p@h.example.com:443",
          "https://u:p@h.example.com:0", "https://u:p@h.example.com:65536", "https://u:p@bad_host:443",
          "https://u:p@h.example.com:443?"})
        EXPECT_TRUE(refused("naive", bad)) << bad;
}

const char* kKovex =
    "# exported\r\n"
    "[Interface]\n"
    "PrivateKey = aGVsbG8=\n"
    "Address = 10.8.0.2/32\n"
    "  Jc = 4\n"
    "\n"
    "[Peer]\n"
    "PublicKey = d29ybGQ=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 203.0.113.1:51820\n";

TEST(NativeConfig, KovexStoredByteForByte) {
    EXPECT_EQ(render("kovex", kKovex, 23410), kKovex);
    const std::string base = kKovex;
    EXPECT_TRUE(refused("kovex", base + "ListenPort = 51820\n"));
    EXPECT_TRUE(refused("kovex", base + "privatekey = x\n"));
    EXPECT_TRUE(refused("kovex", base + "no equals sign\n"));
    EXPECT_TRUE(refused("kovex", base + "Pub licKey = x\n"));
    EXPECT_TRUE(refused("kovex", base + " = x\n"));
    EXPECT_TRUE(refused("kovex", "[Interface]\nPrivateKey = x\n"));
    EXPECT_TRUE(refused("kovex", "[Peer]\nPublicKey = x\n"));
    EXPECT_FALSE(refused("kovex", base + "HeaderProtectionKey = k\nRandomTrailers = 1\nI5 = <b 0x01>\n"));
}

const std::string kKeelway = testsupport::keelway_settings_sample(/*skip_verification=*/false);

TEST(NativeConfig, KeelwayListenerBecomesSocks) {
    const std::string out = render("keelway", kKeelway, 23417);
    EXPECT_EQ(out, render("keelway", kKeelway, 23417));  // deterministic
    // The same settings with keys in another order print the same bytes.
    const std::string reordered = R"(vpn_mode = "general"
killswitch_enabled = false
loglevel = "info"
[listener.socks]
address = "0.0.0.0:1"
[endpoint]
dns_upstreams = ["tls://1.1.1.1"]
upstream_protocol = "http2"
certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
skip_verification = false
password = 's3cret "quoted"'
username = "alice"
has_ipv6 = false
addresses = ["203.0.113.5:443", ""]
hostname = "vpn.example.com"
name = "Home"
)";
    EXPECT_EQ(render("keelway", reordered, 23417), out);

    // Python's TOML reader sees the same data with the SOCKS listener on the port.
    testsupport::TempDir dir("varda-keelway");
    testsupport::write_file(dir / "k.toml", out);
    const std::string script = R"(
import json, sys, tomllib
d = tomllib.load(open(sys.argv[1], "rb"))
print(json.dumps(d, sort_keys=True))
)";
    auto r = testsupport::run({"python3", "-c", script, (dir / "k.toml").string()});
    ASSERT_EQ(r.status, 0) << r.err << out;
    Json got = *common::parseJson(r.out);
    Json want = *common::parseJson(R"({
      "loglevel":"info","vpn_mode":"general","killswitch_enabled":false,
      "endpoint":{"name":"Home","hostname":"vpn.example.com","addresses":["203.0.113.5:443",""],"has_ipv6":false,
        "username":"alice","password":"s3cret \"quoted\"","skip_verification":false,
        "certificate":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
        "upstream_protocol":"http2","dns_upstreams":["tls://1.1.1.1"]},
      "listener":{"socks":{"address":"127.0.0.1:23417"}}})");
    EXPECT_EQ(common::canonicalJson(got), common::canonicalJson(want)) << out;
}

// Python's TOML reader compares the written file with the settings given
// (the listener replaced), and the router client's pattern for the server is
// matched on it: prints "same" (or "differs" and both), then the captured
// address or "none".
constexpr const char* kTomlCheck = R"py(
import re, sys, tomllib
def norm(v):
    if isinstance(v, dict):
        return "{" + ",".join(repr(k) + ":" + norm(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(norm(e) for e in v) + "]"
    return type(v).__name__ + ":" + repr(v)
given = tomllib.loads(open(sys.argv[1], encoding="utf-8").read())
text = open(sys.argv[2], "rb").read().decode("utf-8")
written = tomllib.loads(text)
given["listener"] = {"socks": {"address": "127.0.0.1:" + sys.argv[3]}}
print("same" if norm(given) == norm(written) else "differs\n" + norm(given) + "\n" + norm(written))
m = re.search(r'(?m)^addresses\s*=\s*\[\s*"([^"]+)"', text)
print(m.group(1) if m else "none")
)py";

TEST(NativeConfig, KeelwayWrittenAsBasicStringsOnOneLine) {
    EXPECT_EQ(render("keelway", kKeelway, 23417),
              R"(killswitch_enabled = false
loglevel = "info"
vpn_mode = "general"

[endpoint]
addresses = ["203.0.113.5:443", ""]
certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
dns_upstreams = ["tls://1.1.1.1"]
has_ipv6 = false
hostname = "vpn.example.com"
name = "Home"
password = "s3cret \"quoted\""
skip_verification = false
upstream_protocol = "http2"
username = "alice"

[listener]

[listener.socks]
address = "127.0.0.1:23417"
)");

    struct Case {
        const char* what;
        std::string config;
        const char* server;  // what the router client's pattern captures
    } cases[] = {
        {"quotes, backslashes, triple quotes, line breaks and control characters",
         R"(vpn_mode = "general"
[endpoint]
name = "it's '''triple''' and \"\"\" and \\ back\nline\r\n\ttab \u0001 \u007F \u001F \u0000 \b\f é 🚀"
addresses = ["[2001:db8::5]:443", "a\"b\n:1"]
password = '''literal "quotes" and \ backslash'''
certificate = """
-----BEGIN-----
AAAA'''
-----END-----
"""
username = "\u0085\u2028\u00a0"
hostname = "vpn.example.com|sni.example.com"
)",
         "[2001:db8::5]:443"},
        {"values of every type, nested in arrays and inline tables with quoted keys",
         R"(loglevel = 1979-05-27T07:32:00.5-07:00
killswitch_enabled = 7
vpn_mode = ["general", 1979-05-27, 07:32:00, 1979-05-27T07:32:00]
[endpoint]
addresses = ["host.example:8443"]
dns_upstreams = ["x", {"we ird\"key" = "y\"z", "" = 1, a.b = 2}, [1, -2.5, 0.1, 1e300, 5.0, -0.0, inf, -inf, true], []]
has_ipv6 = {}
skip_verification = 0x1F
[endpoint.name]
"a b" = "c\nd"
'quoted.key' = [{ x = 1 }, { y = "'''" }]
[endpoint.name.'deeper "one"']
z = false
)",
         "host.example:8443"},
        {"a first address that is empty is not the server", R"(vpn_mode = "general"
[endpoint]
addresses = ["", "203.0.113.9:443"]
[listener.tun]
mtu = 1500
)",
         "none"},
    };
    testsupport::TempDir dir("varda-keelway");
    for (const auto& c : cases) {
        std::string out;
        try {
            out = render("keelway", c.config, 23405);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
            continue;
        }
        EXPECT_EQ(render("keelway", c.config, 23405), out) << c.what;  // the same settings, the same bytes
        EXPECT_EQ(render("keelway", out, 23405), out) << c.what;       // the written file reads back to itself
        testsupport::write_file(dir / "given.toml", c.config);
        testsupport::write_file(dir / "written.toml", out);
        auto r = testsupport::run(
            {"python3", "-c", kTomlCheck, (dir / "given.toml").string(), (dir / "written.toml").string(), "23405"});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err << "\n" << out;
        EXPECT_EQ(r.out, std::string("same\n") + c.server + "\n") << c.what << ":\n" << out;
    }
}

TEST(NativeConfig, KeelwayRefusals) {
    const std::string ok = "vpn_mode = \"general\"\n[endpoint]\nhostname = \"h\"\n";
    EXPECT_FALSE(refused("keelway", ok));
    EXPECT_TRUE(refused("keelway", "dns = 1\n" + ok));
    EXPECT_TRUE(refused("keelway", ok + "region = \"eu\"\n"));
    EXPECT_TRUE(refused("keelway", "vpn_mode = \"general\"\n"));                // no endpoint
    EXPECT_TRUE(refused("keelway", "vpn_mode = \"general\"\nendpoint = 5\n"));  // not a table
    EXPECT_TRUE(refused("keelway", "vpn_mode = \"general\"\n[endpoint]\n"));    // empty endpoint
    EXPECT_TRUE(refused("keelway", "this is = = not toml"));
    // Without a listener the SOCKS listener is added.
    EXPECT_NE(render("keelway", ok, 23400).find("address = \"127.0.0.1:23400\""), std::string::npos)
        << render("keelway", ok, 23400);
}

}  // namespace
}  // namespace vardakit
