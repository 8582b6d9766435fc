#include "native.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "errors.h"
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

const char* kKeelway = R"(loglevel = "info"
vpn_mode = "general"
killswitch_enabled = false

[endpoint]
name = "Home"
hostname = "vpn.example.com"
addresses = ["203.0.113.5:443", ""]
has_ipv6 = false
username = "alice"
password = "s3cret \"quoted\""
skip_verification = false
certificate = """
-----BEGIN CERTIFICATE-----
AAAA
-----END CERTIFICATE-----
"""
upstream_protocol = "http2"
dns_upstreams = ["tls://1.1.1.1"]

[listener.tun]
bound_if = "en0"
included_routes = ["0.0.0.0/0"]
)";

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
    EXPECT_NE(render("keelway", ok, 23400).find("address = '127.0.0.1:23400'"), std::string::npos)
        << render("keelway", ok, 23400);
}

}  // namespace
}  // namespace vardakit
