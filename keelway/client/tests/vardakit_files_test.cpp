// The settings files that vardakit stores for keelway transfer strings are read by
// this reader: each becomes a SOCKS listener on 127.0.0.1 at the profile's port with
// the endpoint as given.
#include <gtest/gtest.h>

#include "keelway/client/config_reader.h"
#include "keelway_settings_sample.h"
#include "log_capture.h"
#include "test_support.h"

namespace hc {
namespace {

// Writes one transfer string per settings text ("varda-profile:1:" and base64url of the
// zlib-compressed record), as the host application hands them to vardakit.
constexpr const char* kMakeTransfers = R"py(
import base64, json, sys, zlib
d = sys.argv[1]
for i, path in enumerate(sys.argv[2:]):
    c = open(path, encoding="utf-8").read()
    rec = json.dumps({"k": "keelway", "n": "kw%d" % i, "c": c}, separators=(",", ":"), ensure_ascii=False)
    open("%s/%d.transfer" % (d, i), "w").write(
        "varda-profile:1:" + base64.urlsafe_b64encode(zlib.compress(rec.encode())).decode().rstrip("="))
)py";

// Prints "id port" for each keelway profile of the manifest.
constexpr const char* kProfiles = R"py(
import json, sys
for p in json.load(open(sys.argv[1]))["profiles"]:
    if p["kind"] == "keelway":
        print(p["id"], p["port"])
)py";

// Passes settings texts through the vardakit program and checks what build_config makes of the
// files it stores. Each text is written to a file, wrapped into a transfer string by one Python
// script and added to a common store; a second script then lists ids and ports from the store's
// manifest. Every listed profile is parsed and compared with the Given it came from, whose other
// fields hold the expected values. The steps hand over through files in one temporary directory,
// so a failed step ends the test.
struct Given {
    std::string text;
    std::string hostname;
    std::vector<std::string> addresses;
    std::string password;
    bool has_ipv6;
    std::optional<std::vector<std::string>> dns_upstreams;
};

TEST(VardakitFiles, ReadAsSocksListenerAtTheProfilePort) {
    std::filesystem::path vardakit = testsupport::built_program("vardakit");
    if (!std::filesystem::exists(vardakit)) {
        GTEST_SKIP() << "vardakit is not built";
    }
    const std::string hostile = "it's '''x''' \\\"\\\"\\\" \\\\ \\n\\r\\ttab \\u0001\\u001f\\u007f é🚀";
    const Given given[] = {
        {testsupport::keelway_settings_sample(/*skip_verification=*/true),
         "vpn.example.com",
         {"203.0.113.5:443"},
         "s3cret \"quoted\"",
         false,
         std::vector<std::string>{"tls://1.1.1.1"}},
        {"vpn_mode = \"selective\"\n[endpoint]\nhostname = \"sni.example|[2001:db8::5]\"\n"
         "addresses = [\"[2001:DB8::5]:443\", \"198.51.100.1:443\"]\nusername = ''\npassword = \"" +
             hostile + "\"\nupstream_protocol = \"auto\"\n[listener.socks]\naddress = \"0.0.0.0:1\"\n",
         "sni.example|[2001:db8::5]",
         {"[2001:DB8::5]:443", "198.51.100.1:443"},
         "it's '''x''' \"\"\" \\ \n\r\ttab \x01\x1f\x7f é🚀",
         true,
         std::nullopt},
    };
    testsupport::TempDir dir("keelway-vardakit");
    // What follows the script text becomes sys.argv[1] onwards: the directory, then the files in
    // order, so given0.toml yields 0.transfer.
    std::vector<std::string> argv{"python3", "-c", kMakeTransfers, dir.path().string()};
    for (size_t i = 0; i < std::size(given); ++i) {
        std::filesystem::path p = dir / ("given" + std::to_string(i) + ".toml");
        testsupport::write_file(p, given[i].text);
        argv.push_back(p.string());
    }
    auto made = testsupport::run(argv);
    ASSERT_EQ(made.status, 0) << made.err;
    for (size_t i = 0; i < std::size(given); ++i) {
        testsupport::RunOptions opt;
        opt.input = testsupport::read_file(dir / (std::to_string(i) + ".transfer")) + "\n";
        auto added = testsupport::run({vardakit.string(), "add", (dir / "store").string()}, opt);
        ASSERT_EQ(added.status, 0) << i << ": " << added.out << added.err;
    }
    auto listed = testsupport::run({"python3", "-c", kProfiles, (dir / "store" / "profiles.json").string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    std::string id;
    int port = 0;
    size_t seen = 0;
    // Ends at the first failed read; a line "abc 1080" gives the id "abc" and port 1080. Empty
    // output would skip every check here, which the count after the loop catches.
    while (lines >> id >> port) {
        SCOPED_TRACE(id);
        std::string text = testsupport::read_file(dir / "store" / (id + ".toml"));
        // A new capture for each profile, so a logged line is charged to the file being read.
        test::LogCapture capture;
        std::optional<KeelwayConfig> config = build_config(toml::parse(text));
        EXPECT_TRUE(capture.lines().empty());
        ASSERT_TRUE(config.has_value()) << text;
        // Must hold before std::get<0>, which throws if the variant holds another alternative.
        ASSERT_EQ(config->listener.index(), 0u) << text;
        EXPECT_EQ(std::get<0>(config->listener).address, "127.0.0.1:" + std::to_string(port));
        const auto& e = config->endpoint;
        ASSERT_FALSE(e.addresses.empty());
        // Which given settings this profile came from: its host name says.
        const Given* g = nullptr;
        // Matching by host name makes the manifest's order irrelevant, but needs a different host
        // name in each row.
        for (const auto& candidate : given) {
            if (candidate.hostname == e.addresses[0].hostname) {
                g = &candidate;
            }
        }
        ASSERT_NE(g, nullptr) << e.addresses[0].hostname;
        // Equal sizes keep g->addresses[k] in range. The texts are compared as written, so the
        // upper-case "[2001:DB8::5]:443" must come back unchanged.
        ASSERT_EQ(e.addresses.size(), g->addresses.size());
        for (size_t k = 0; k < e.addresses.size(); ++k) {
            EXPECT_EQ(e.addresses[k].address, g->addresses[k]);
        }
        EXPECT_EQ(e.password, g->password);
        EXPECT_EQ(e.has_ipv6, g->has_ipv6);
        EXPECT_EQ(e.dns_upstreams, g->dns_upstreams);
        ++seen;
    }
    EXPECT_EQ(seen, std::size(given));
}

}  // namespace
}  // namespace hc
