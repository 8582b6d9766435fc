/*
 * Checks how a stored profile becomes what a user sees of it: its host, its location, whether it
 * is enabled and its entry in the printed JSON catalog. The host is read from the profile's own
 * config file in the store directory, and the same fixture hosts appear again in the enabled
 * filter and in the catalog text. Tests that need other documents write them to a temporary
 * directory, so the fixture store is only read. The origin tests at the end stand apart: they turn
 * a response body into one line of JSON, the word null or an error.
 */
#include "catalog.h"

#include <sstream>

#include <gtest/gtest.h>

#include "settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vc::profile;

namespace {
std::string store() {
    return (fs::path(VC_TEST_FIXTURES) / "catalog").string();
}
// Filled by position, so the order must follow the fields of vc::profile: hidden flag third, ID
// fourth, kind sixth. The text fields between them stay empty.
profile P(const std::string& id, const std::string& kind, bool hidden = false) {
    return {"", "", hidden, id, "", kind, 23400};
}
}  // namespace

TEST(CatalogHost, Table) {
    // An empty result means that there is no usable host. Letters are lowered and one trailing dot
    // is dropped, so "example.com.." keeps a dot and "." becomes empty. An IPv4-mapped IPv6
    // address turns into its IPv4 form, so both spellings compare equal, while an address with a
    // zone is refused. The length limit is for the whole name: 253 characters pass, 254 do not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Example.COM.", "example.com"},
        {"example.com..", "example.com."},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"fe80::1%en0", ""},
        {"under_score.example", ""},
        {std::string(254, 'a'), ""},
        {std::string(253, 'a'), std::string(253, 'a')},
        {"-lead.example", ""},
        {"1.2.3.4", "1.2.3.4"},
        {"", ""},
        {".", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vc::catalogHost(in), want) << in;
}

TEST(ConfigMatchers, KovexAndKeelway) {
    std::string c;
    ASSERT_TRUE(vc::matchKovexEndpoint("[Peer]\nendpoint = 198.51.100.4:51820 # c\n", c));
    EXPECT_EQ(c, "198.51.100.4:51820");
    // The key is matched in any case and after leading white space, and the value ends at ";" just
    // as it does at "#" above.
    ASSERT_TRUE(vc::matchKovexEndpoint("\tEndPoint=h.example:1;x", c));
    EXPECT_EQ(c, "h.example:1");
    // Neither a commented line nor a longer key that merely ends in Endpoint may match.
    EXPECT_FALSE(vc::matchKovexEndpoint("# Endpoint = 1.2.3.4:5\nXEndpoint = 1.2.3.4:5\n", c));
    EXPECT_FALSE(vc::matchKovexEndpoint("Endpoint = #x\n", c));
    // The brackets and the port stay in the match. Taking the bare host out of it is a later step,
    // seen for qr-w in the next test.
    ASSERT_TRUE(vc::matchKeelwayAddress("addresses = [ \"[2001:db8::5]:443\" ]", c));
    EXPECT_EQ(c, "[2001:db8::5]:443");
    // Unlike Endpoint, this key must begin the line: one leading space is enough to refuse it.
    EXPECT_FALSE(vc::matchKeelwayAddress(" addresses = [\"a:1\"]", c));
    EXPECT_FALSE(vc::matchKeelwayAddress("addresses = []", c));
}

TEST(ProfileHost, EveryKindOfFixture) {
    // The kind decides which file is opened for an ID and how it is read. An unknown kind
    // therefore gives no host even for own-a, whose file exists. Failures show as an empty host,
    // not as an error.
    const std::vector<std::pair<profile, std::string>> cases = {
        {P("own-a", "vless"), "127.1.2.3"},  // a freedom outbound first, then one vnext entry
        {P("own-h", "vless"), "hidden.example"},
        {P("qr-k", "kovex"), "198.51.100.4"},
        {P("qr-w", "keelway"), "2001:db8::5"},
        {P("qr-m", "mieru"), "mieru.example.net"},
        {P("qr-n", "naive"), "naive.example.org"},
        {P("qr-n2", "naive"), "198.51.100.79"},
        {P("own-pin", "trojan"), "127.0.0.10"},
        {P("ext", "external"), ""},
        {P("own-a", "unknown-kind"), ""},
        {P("missing", "vless"), ""},
        {P("qr-k", "keelway"), ""},  // no such file
    };
    for (const auto& [p, want] : cases) EXPECT_EQ(vc::profileHost(store(), p), want) << p.ID << " " << p.Kind;
}

TEST(ProfileHost, EdgeDocuments) {
    testsupport::TempDir tmp("vc-host");
    struct Case {
        const char* kind;
        const char* ext;
        const char* text;
        const char* want;
    };
    // An Endpoint without a port is refused, two vnext entries give no single host and so none,
    // and a numeric address is not converted. Keys match in any case and the host is lowered. For
    // naive, a proxy value that is not a URL leads on to the outbounds.
    const std::vector<Case> cases = {
        {"kovex", ".conf", "Endpoint = 198.51.100.4\n", ""},
        {"wireguard", ".json",
         R"({"outbounds":[{"protocol":"wireguard","settings":{"peers":[{"endpoint":"[2001:db8::9]:51820"}]}}]})",
         "2001:db8::9"},
        {"vless", ".json",
         R"({"outbounds":[{"settings":{"vnext":[{"address":"a.example"},{"address":"b.example"}]}}]})", ""},
        {"vless", ".json", R"({"outbounds":[{"settings":{"address":5}}]})", ""},
        {"shadowsocks", ".json", R"({"OUTBOUNDS":[{"Settings":{"Servers":[{"Address":"SS.example"}]}}]})",
         "ss.example"},
        {"naive", ".json", R"({"proxy":"not a url","outbounds":[{"type":"naive","server":"n.example"}]})", "n.example"},
        {"xray", ".json", "not json", ""},
    };
    for (const auto& c : cases) {
        // The file must be named after the profile ID with the extension that belongs to the kind,
        // because profileHost builds the path itself. Later rows overwrite the file of earlier
        // ones.
        testsupport::write_file(tmp / (std::string("p") + c.ext), c.text);
        EXPECT_EQ(vc::profileHost(tmp.path().string(), P("p", c.kind)), c.want) << c.text;
    }
}

TEST(ProfileLocation, PinnedAndNetworks) {
    EXPECT_EQ(vc::profileLocation(std::string(vc::settings::pinnedServer)), "vilnius");
    EXPECT_EQ(vc::profileLocation("127.1.2.3"), "sofia");
    // The mapped address is looked up as 127.2.0.1.
    EXPECT_EQ(vc::profileLocation("::ffff:127.2.0.1"), "zurich");
    EXPECT_EQ(vc::profileLocation("127.3.255.255"), "chisinau");
    EXPECT_EQ(vc::profileLocation("127.4.0.1"), "");
    EXPECT_EQ(vc::profileLocation("host.example"), "");
    EXPECT_EQ(vc::profileLocation(""), "");
}

TEST(EnabledProfiles, GroupsAndHiddenProfiles) {
    std::vector<profile> ps = {P("own-a", "vless"), P("own-h", "vless", true), P("ext", "external")};
    auto ids = [](const std::vector<profile>& v) {
        std::vector<std::string> out;
        for (const auto& p : v) out.push_back(p.ID);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(vc::enabledProfiles(store(), ps, {"host:127.1.2.3"})), (V{"own-h", "ext"}));
    EXPECT_EQ(ids(vc::enabledProfiles(store(), ps, {"profile:own-a"})), (V{"own-a", "own-h", "ext"}));
    // A hidden profile is the other way round: its ID removes it, and naming its host has no
    // effect.
    EXPECT_EQ(ids(vc::enabledProfiles(store(), ps, {"profile:own-h"})), (V{"own-a", "ext"}));
    EXPECT_EQ(ids(vc::enabledProfiles(store(), ps, {"host:hidden.example"})), (V{"own-a", "ext"}));
    // ext has no host, so it goes by its ID. Entries are not trimmed: the leading space keeps the
    // second one from matching own-a, and the empty one matches nothing.
    EXPECT_EQ(ids(vc::enabledProfiles(store(), ps, {"profile:ext", " host:127.1.2.3", ""})), (V{"own-a", "own-h"}));
}

TEST(PrintCatalog, FixtureStore) {
    std::ostringstream out;
    ASSERT_EQ(vc::printCatalog(store() + "/profiles.json", out), "");
    // Members without a value are left out instead of printed empty. The hidden own-h shows no
    // endpoint although its file names one. protected is printed for each profile, and kind alone
    // does not decide it: own-b and own-p are both xhttp-tls, yet only own-p is true.
    EXPECT_EQ(
        out.str(),
        "["
        R"({"id":"own-a","name":"Sofia one","kind":"vless","endpoint":"127.1.2.3","location":"sofia","protected":false},)"
        R"({"subscriptionID":"0123456789abcdef0123","subscriptionName":"Sub","id":"own-b","name":"Zurich TLS","kind":"xhttp-tls","endpoint":"127.2.0.9","location":"zurich","protected":false},)"
        R"({"subscriptionID":"0123456789abcdef0123","subscriptionName":"Sub","hidden":true,"id":"own-h","kind":"vless","protected":false},)"
        R"({"id":"qr-k","name":"Kovex","kind":"kovex","endpoint":"198.51.100.4","protected":false},)"
        R"({"id":"qr-w","kind":"keelway","endpoint":"2001:db8::5","protected":false},)"
        R"({"id":"qr-m","kind":"mieru","endpoint":"mieru.example.net","protected":false},)"
        R"({"id":"qr-n","kind":"naive","endpoint":"naive.example.org","protected":false},)"
        R"({"id":"qr-n2","kind":"naive","endpoint":"198.51.100.79","protected":false},)"
        R"({"id":"ext","kind":"external","protected":false},)"
        R"({"id":"own-p","kind":"xhttp-tls","endpoint":"203.0.113.7","protected":true},)"
        R"({"id":"own-pin","kind":"trojan","endpoint":"127.0.0.10","location":"vilnius","protected":false})"
        "]\n");
}

TEST(PrintCatalog, EmptyAndErrors) {
    testsupport::TempDir tmp("vc-cat");
    testsupport::write_file(tmp / "profiles.json", R"({"profiles":[]})");
    std::ostringstream out;
    ASSERT_EQ(vc::printCatalog((tmp / "profiles.json").string(), out), "");
    EXPECT_EQ(out.str(), "[]\n");
    // One port of the wrong type is enough to refuse the whole manifest.
    testsupport::write_file(tmp / "bad.json", R"({"profiles":[{"port":"x"}]})");
    std::ostringstream bad;
    EXPECT_NE(vc::printCatalog((tmp / "bad.json").string(), bad), "");
    EXPECT_NE(vc::printCatalog((tmp / "none.json").string(), bad), "");
    // Both failing calls share this stream, so it also shows that an error leaves no partial
    // output.
    EXPECT_EQ(bad.str(), "");
}

TEST(PrintOrigin, NonPhysicalInterfaceIsRefused) {
    std::ostringstream out;
    // lo0 is the loopback name on macOS and lo the one on Linux. Both are refused by the same
    // message on either system.
    EXPECT_EQ(vc::printOrigin("lo0", out), "physical interface required");
    EXPECT_EQ(vc::printOrigin("lo", out), "physical interface required");
    EXPECT_NE(vc::printOrigin("en-does-not-exist", out), "");
    EXPECT_EQ(out.str(), "");
}

TEST(OriginAnswer, Table) {
    struct Case {
        std::string body;
        std::string error;
        std::string answer;
    };
    // loc is latitude, then longitude. Latitude must lie strictly between -90 and 90, while a
    // longitude of exactly 180 or -180 passes. One number or three count as missing coordinates,
    // two parts that are not numbers as invalid ones. Another country, a lower-case code or no
    // country gives null without an error, and text after the JSON object is ignored.
    const std::vector<Case> cases = {
        {R"({"country":"RU","loc":"55.7,37.6"})", "", "{\"country\":\"RU\",\"lat\":55.7,\"lon\":37.6}\n"},
        {R"({"COUNTRY":"GE","Loc":"41.7151,44.8271","ip":"x"} trailing)", "",
         "{\"country\":\"GE\",\"lat\":41.7151,\"lon\":44.8271}\n"},
        {R"({"country":"RU","loc":"-89.9,180"})", "", "{\"country\":\"RU\",\"lat\":-89.9,\"lon\":180}\n"},
        {R"({"country":"RU","loc":"0,-180"})", "", "{\"country\":\"RU\",\"lat\":0,\"lon\":-180}\n"},
        {R"({"country":"DE","loc":"1,2"})", "", "null\n"},
        {R"({"country":"ru","loc":"1,2"})", "", "null\n"},
        {R"({"loc":"1,2"})", "", "null\n"},
        {"null", "", "null\n"},
        {R"({"country":"RU","loc":"90,37.6"})", "invalid coordinates", ""},
        {R"({"country":"RU","loc":"-90,37.6"})", "invalid coordinates", ""},
        {R"({"country":"RU","loc":"1,180.5"})", "invalid coordinates", ""},
        {R"({"country":"RU","loc":"a,b"})", "invalid coordinates", ""},
        {R"({"country":"RU","loc":"55.7"})", "missing coordinates", ""},
        {R"({"country":"RU","loc":"1,2,3"})", "missing coordinates", ""},
        {R"({"country":"RU"})", "missing coordinates", ""},
    };
    for (const auto& c : cases) {
        std::string answer;
        EXPECT_EQ(vc::originAnswer(c.body, answer), c.error) << c.body;
        EXPECT_EQ(answer, c.answer) << c.body;
    }
    // Shared by the three calls below, so the final check shows that none of them left text in it.
    std::string answer;
    EXPECT_NE(vc::originAnswer("[1]", answer), "");
    EXPECT_NE(vc::originAnswer(R"({"country":7})", answer), "");
    EXPECT_NE(vc::originAnswer("{", answer), "");
    EXPECT_EQ(answer, "");
}
