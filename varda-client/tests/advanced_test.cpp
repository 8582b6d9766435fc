/*
 * Checks how the text of the advanced options is parsed into vc::advancedOptions and how those
 * options then rewrite an Xray JSON document. Both steps report through a returned string, where
 * empty means success. The document tests go through rewrite, which parses the options, applies
 * xrayConfig and hands back the text for an exact comparison. Because whole strings are compared,
 * key order, number spelling and escaping are part of what is expected. The last table looks at
 * usesVision alone, which judges a single outbound by its flow.
 */
#include "advanced.h"

#include <gtest/gtest.h>

#include "raw_json.h"
#include "settings.h"

namespace {

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns one. A refused text therefore fails the test, but the caller goes on with whatever o
// holds.
vc::advancedOptions parsed(const std::string& text) {
    vc::advancedOptions o;
    EXPECT_EQ(vc::parseAdvanced(text, o), "") << text;
    return o;
}

// A failure in either step is recorded with the options text, and the caller's comparison still
// runs on out.
std::string rewrite(const std::string& options, const std::string& doc) {
    std::string out;
    EXPECT_EQ(parsed(options).xrayConfig(doc, out), "") << options;
    return out;
}

}  // namespace

TEST(AdvancedOptions, EmptyObjectGivesDefaults) {
    auto o = parsed("{}");
    EXPECT_EQ(o.Method, "GET");
    EXPECT_EQ(o.Timeout, 6);
    EXPECT_EQ(o.Interval, 15);
    EXPECT_EQ(o.HTTP, 0);
    EXPECT_EQ(o.Socks, 0);
    // These text options start empty, and with all of them empty there is nothing to write into a
    // document, so modifiesXray must say no.
    EXPECT_TRUE(o.EngineDNS.empty() && o.WiFi.empty() && o.Sniff.empty() && o.Mux.empty() && o.IP.empty() &&
                o.Fragment.empty());
    EXPECT_FALSE(o.modifiesXray());
}

TEST(AdvancedOptions, Table) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Neighbouring values show where a limit lies: timeout 4 and 16 fail while 5 and 15 pass, so
    // both ends are included. Interval 20 fails although it lies between the default 15 and the
    // accepted 60, so it is no plain range. Values are case sensitive ("Quad9" fails) but key
    // names are not ("ENGINEdns" passes). Unknown keys are ignored, null is accepted as the whole
    // text and as a value, and 8080.0 or "8080" does not count as an integer.
    const std::vector<Case> cases = {
        {R"({"timeout":4})", false},
        {R"({"timeout":16})", false},
        {R"({"timeout":5})", true},
        {R"({"timeout":15})", true},
        {R"({"interval":20})", false},
        {R"({"interval":60})", true},
        {R"({"http":8081})", false},
        {R"({"http":10809})", true},
        {R"({"socks":80})", false},
        {R"({"socks":1024})", true},
        {R"({"socks":65536})", false},
        {R"({"method":"get"})", false},
        {R"({"method":"HEAD"})", true},
        {R"({"engineDNS":"quad9"})", true},
        {R"({"engineDNS":"Quad9"})", false},
        {R"({"sniff":"on"})", true},
        {R"({"sniff":"yes"})", false},
        {R"({"mux":"32"})", false},
        {R"({"ip":"useipv4"})", false},
        {R"({"ip":"UseIPv6"})", true},
        {R"({"fragment":"tlshello"})", true},
        {R"({"fragment":"x"})", false},
        {R"({"wifi":"anything at all"})", true},
        {R"({"HTTP":8080,"ENGINEdns":"google"})", true},
        {R"({"unknown":[1,2]})", true},
        {R"({"http":"8080"})", false},
        {R"({"http":8080.0})", false},
        {R"({"sniff":1})", false},
        {"[]", false},
        {"{", false},
        {"", false},
        {"null", true},
        {R"({"timeout":null})", true},
    };
    for (const auto& c : cases) {
        // Each case starts from default options, so none depends on what an earlier parse stored.
        vc::advancedOptions o;
        EXPECT_EQ(vc::parseAdvanced(c.text, o).empty(), c.ok) << c.text;
    }
    vc::advancedOptions o;
    // The table only tells success from failure. This pins the message, which is a general one
    // that does not name the setting.
    EXPECT_EQ(vc::parseAdvanced(R"({"timeout":4})", o), "invalid advanced settings");
}

TEST(AdvancedOptions, ModifiesXrayOnlyForDocumentOptions) {
    // Ports, wifi, method, timeout and interval leave the Xray document alone. For the document
    // options, "profile" and the empty string both mean no change, as the last text shows.
    for (const char* t : {R"({"http":8080})", R"({"wifi":"192.168.1.2/24"})", R"({"method":"HEAD"})",
                          R"({"timeout":9})", R"({"interval":30})", R"({"socks":1081})", R"({"mux":"profile"})",
                          R"({"engineDNS":"profile","sniff":"","ip":"profile","fragment":""})"})
        EXPECT_FALSE(parsed(t).modifiesXray()) << t;
    // One document option is enough to turn the answer, and "off" counts too, since switching
    // sniffing or mux off has to be written into the document.
    for (const char* t : {R"({"engineDNS":"google"})", R"({"sniff":"off"})", R"({"mux":"off"})", R"({"ip":"UseIPv4"})",
                          R"({"fragment":"tlshello"})"})
        EXPECT_TRUE(parsed(t).modifiesXray()) << t;
}

TEST(XrayConfig, DnsAndSniffing) {
    // The server list is replaced whole while other members of dns, such as tag, stay. Output keys
    // are sorted, which is why "b" and "a" change places though neither is edited.
    EXPECT_EQ(rewrite(R"({"engineDNS":"cloudflare"})", R"({"dns":{"tag":"d","servers":["1.2.3.4"]},"b":1,"a":2})"),
              R"({"a":2,"b":1,"dns":{"servers":[")" + std::string(vc::settings::dohCloudflare) + R"("],"tag":"d"}})");
    // A dns value that is not an object is replaced by a new object instead of causing an error.
    EXPECT_EQ(rewrite(R"({"engineDNS":"google"})", R"({"dns":"x"})"),
              R"({"dns":{"servers":[")" + std::string(vc::settings::dohGoogle) + R"("]}})");
    // Mixes socks inbounds with a protocol that must be skipped, a sniffing value of the wrong
    // type and an entry that is no object at all.
    const std::string doc =
        R"({"inbounds":[{"protocol":"socks","sniffing":5},{"protocol":"http"},{"protocol":"socks","sniffing":{"enabled":true,"x":1}},7]})";
    // The number 5 gives way to a new object, while the existing object is merged and keeps x. The
    // http inbound and the 7 come back unchanged.
    EXPECT_EQ(
        rewrite(R"({"sniff":"on"})", doc),
        R"({"inbounds":[{"protocol":"socks","sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":true}},{"protocol":"http"},{"protocol":"socks","sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":true,"x":1}},7]})");
    // Only enabled is written here, so no destOverride or routeOnly appears.
    EXPECT_EQ(
        rewrite(R"({"sniff":"off"})", doc),
        R"({"inbounds":[{"protocol":"socks","sniffing":{"enabled":false}},{"protocol":"http"},{"protocol":"socks","sniffing":{"enabled":false,"x":1}},7]})");
}

TEST(XrayConfig, Mux) {
    const std::string doc =
        R"({"outbounds":[)"
        R"({"protocol":"vless","settings":{"vnext":[{"users":[{"id":"a","flow":"xtls-rprx-vision"}]}]}},)"
        R"({"protocol":"vmess","settings":{"vnext":[{"users":[{"id":"b"}]}]}},)"
        R"({"protocol":"shadowsocks"},{"protocol":"trojan","mux":7},{"protocol":"freedom"}]})";
    // Only vmess and trojan get a concurrency: the vless user carries a flow, and shadowsocks is
    // passed over as well. The option is the string "8" but is written as the number 8, and
    // trojan's mux value 7 is replaced by an object.
    EXPECT_EQ(
        rewrite(R"({"mux":"8"})", doc),
        R"({"outbounds":[)"
        R"({"protocol":"vless","settings":{"vnext":[{"users":[{"flow":"xtls-rprx-vision","id":"a"}]}]}},)"
        R"({"mux":{"concurrency":8,"enabled":true},"protocol":"vmess","settings":{"vnext":[{"users":[{"id":"b"}]}]}},)"
        R"({"protocol":"shadowsocks"},{"mux":{"concurrency":8,"enabled":true},"protocol":"trojan"},{"protocol":"freedom"}]})");
    // Switching off knows no such exceptions: vless with a flow and shadowsocks get enabled false
    // too. Only freedom, which is not a proxy protocol, stays as it was.
    EXPECT_EQ(
        rewrite(R"({"mux":"off"})", doc),
        R"({"outbounds":[)"
        R"({"mux":{"enabled":false},"protocol":"vless","settings":{"vnext":[{"users":[{"flow":"xtls-rprx-vision","id":"a"}]}]}},)"
        R"({"mux":{"enabled":false},"protocol":"vmess","settings":{"vnext":[{"users":[{"id":"b"}]}]}},)"
        R"({"mux":{"enabled":false},"protocol":"shadowsocks"},{"mux":{"enabled":false},"protocol":"trojan"},{"protocol":"freedom"}]})");
}

// The path streamSettings.sockopt is built where it is missing, as for vless, and a sockopt of the
// wrong type, here the array [1], is replaced by an object.
TEST(XrayConfig, AddressFamilyCreatesStreamSettings) {
    EXPECT_EQ(
        rewrite(R"({"ip":"UseIPv6"})",
                R"({"outbounds":[{"protocol":"trojan","streamSettings":{"sockopt":[1]}},{"protocol":"vless"}]})"),
        R"({"outbounds":[{"protocol":"trojan","streamSettings":{"sockopt":{"domainStrategy":"UseIPv6"}}},{"protocol":"vless","streamSettings":{"sockopt":{"domainStrategy":"UseIPv6"}}}]})");
}

TEST(XrayConfig, TlsHelloFragment) {
    // Only TLS over an eligible network, without a dialer proxy, is chained.
    EXPECT_EQ(rewrite(R"({"fragment":"tlshello"})",
                      R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"xhttp","security":"tls"}}]})"),
              R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"xhttp","security":"tls"}}]})");
    // The first and fourth outbounds are chained. The second keeps its own dialerProxy and the
    // third already names a proxySettings tag, whereas an empty proxySettings does not prevent
    // chaining. The tag varda-tls-fragment is taken, so the added outbound gets an extra "x" and
    // both dialerProxy values must follow that name. It is appended last, because Xray uses the
    // first outbound as its default.
    EXPECT_EQ(
        rewrite(R"({"fragment":"tlshello"})",
                R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"tcp","security":"tls"}},)"
                R"({"protocol":"trojan","streamSettings":{"security":"tls","sockopt":{"dialerProxy":"mine"}}},)"
                R"({"protocol":"vmess","proxySettings":{"tag":"x"},"streamSettings":{"security":"tls"}},)"
                R"({"protocol":"vmess","proxySettings":{},"streamSettings":{"security":"tls","network":"grpc"}},)"
                R"({"tag":"varda-tls-fragment","protocol":"freedom"}]})"),
        R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"tcp","security":"tls","sockopt":{"dialerProxy":"varda-tls-fragmentx"}}},)"
        R"({"protocol":"trojan","streamSettings":{"security":"tls","sockopt":{"dialerProxy":"mine"}}},)"
        R"({"protocol":"vmess","proxySettings":{"tag":"x"},"streamSettings":{"security":"tls"}},)"
        R"({"protocol":"vmess","proxySettings":{},"streamSettings":{"network":"grpc","security":"tls","sockopt":{"dialerProxy":"varda-tls-fragmentx"}}},)"
        R"({"protocol":"freedom","tag":"varda-tls-fragment"},)"
        R"({"protocol":"freedom","settings":{"fragment":{"interval":"10-20","length":"100-200","packets":"tlshello"}},"tag":"varda-tls-fragmentx"}]})");
}

TEST(XrayConfig, NumbersComeBackAsWrittenAndErrors) {
    // There are no outbounds to change, so this shows plain reading and writing. A double could
    // not hold the 30-digit integer and would lose the spelling of 1.50 and 1E3, so numbers have
    // to be carried as text.
    EXPECT_EQ(rewrite(R"({"mux":"off"})", R"({"n":123456789012345678901234567890,"f":1.50,"e":1E3,"p":443,"neg":-7})"),
              R"({"e":1E3,"f":1.50,"n":123456789012345678901234567890,"neg":-7,"p":443})");
    EXPECT_EQ(rewrite(R"({"mux":"off"})", R"({"s":"<a&b>\u2028"})"), R"({"s":"\u003ca\u0026b\u003e\u2028"})");
    std::string out;
    auto o = parsed(R"({"mux":"off"})");
    // null is valid JSON but holds no document, so it has a message of its own. For an array or
    // broken text only the presence of an error is required.
    EXPECT_EQ(o.xrayConfig("null", out), "empty Xray configuration");
    EXPECT_NE(o.xrayConfig("[1]", out), "");
    EXPECT_NE(o.xrayConfig("{", out), "");
}

TEST(UsesVision, Table) {
    struct Case {
        const char* outbound;
        bool vision;
    };
    // A flow may sit directly in settings or on a user under vnext, not just the first user. Any
    // non-empty string counts, as "x" shows. Entries of the wrong type are stepped over without an
    // error.
    const std::vector<Case> cases = {
        {R"({"settings":{"flow":"xtls-rprx-vision"}})", true},
        {R"({"settings":{"flow":""}})", false},
        {R"({"settings":{"flow":1}})", false},
        {R"({"settings":{"vnext":[{"users":[{"id":"a"},{"flow":"x"}]}]}})", true},
        {R"({"settings":{"vnext":[5,{"users":"x"},{"users":[{"flow":""}]}]}})", false},
        {R"({"settings":"x"})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        common::Json j;
        // ASSERT ends the table here, since a value that failed to parse would say nothing about
        // usesVision.
        ASSERT_EQ(vc::parseRawJson(c.outbound, j), "");
        EXPECT_EQ(vc::usesVision(j), c.vision) << c.outbound;
    }
}
