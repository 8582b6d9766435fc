/*
 * Checks the conversion of share links into profile documents. Two routes are exercised: parse,
 * which takes a strict form of VLESS XHTTP links and returns an empty result for what it declines,
 * and compatibleLink, which also converts the other link types and throws UserError with a fixed
 * message on refusal. Tables pair a link with its exact outcome, and equal ids are used to show
 * that two spellings of a link give the same profile. Further tests cover host names and the older
 * base64 form of VMess links.
 */
#include "links.h"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"
#include "common/json.h"
#include "document.h"
#include "errors.h"

namespace vardakit {
namespace {

using common::Json;

constexpr const char* kUuid = "2b3c4d5e-1111-2222-3333-444455556666";
constexpr const char* kPbk = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";   // 32 bytes
constexpr const char* kPbk31 = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5g";  // 31 bytes
// The escaped form below is this key with its final "=" written as %3D, as links carry it. The
// tests expect the unescaped form in the document, so they also cover percent-decoding in both the
// user part and the query.
constexpr const char* kWgKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kWgKeyEsc = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D";

// Only UserError is turned into text. Any other exception leaves the helper and fails the calling
// test, so an internal error cannot pass for a refusal.
std::string messageOf(const std::string& link) {
    try {
        compatibleLink(link);
    } catch (const UserError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(Links, ValidHost) {
    // Hosts are given bare: an IPv6 address passes without brackets and fails with them or with a
    // zone suffix. For names, an empty label, a trailing dot, an underscore, a hyphen at a label's
    // edge and non-ASCII letters are refused. A label may have 63 characters but not 64.
    const std::pair<std::string, bool> cases[] = {
        {"example.com", true},
        {"a", true},
        {"a-b.c9", true},
        {"203.0.113.1", true},
        {"2001:db8::1", true},
        {"::1", true},
        {"fe80::1%eth0", false},
        {"fe80::1%25eth0", false},
        {"", false},
        {"a..b", false},
        {"example.com.", false},
        {".a", false},
        {"-a.b", false},
        {"a-.b", false},
        {"[2001:db8::1]", false},
        {"a_b.c", false},
        {"пример.рф", false},
        {"a b", false},
        {std::string(63, 'a') + ".b", true},
        {std::string(64, 'a') + ".b", false},
    };
    for (auto& [host, ok] : cases) EXPECT_EQ(validHost(host), ok) << host;
    // The name grows from 1 character by 2 at a time (a, a.a, a.a.a), so it stops at exactly 253.
    // The extra "a" then makes 254 with a last label of "aa", which is valid by itself, so the
    // total length alone causes the refusal.
    std::string name;
    while (name.size() < 253) name += name.empty() ? "a" : ".a";
    EXPECT_TRUE(validHost(name.substr(0, 253)));
    EXPECT_FALSE(validHost(name.substr(0, 253) + "a"));
}

TEST(Links, VlessXhttpAccepted) {
    const std::string base = std::string("vless://") + kUuid + "@edge.example";
    {
        // Only the two required parameters are given, so this block pins the defaults: port 443,
        // path "/", mode "auto", and the host as both server name and profile name. The
        // whole-object comparisons also prove that no extra member, such as a fingerprint, is
        // written.
        auto item = parse(base + "?type=xhttp&security=tls");
        ASSERT_TRUE(item);
        EXPECT_EQ(item->kind, "xhttp-tls");
        EXPECT_EQ(item->name, "edge.example");
        const Json& o = item->config["outbounds"][0];
        EXPECT_EQ(item->config["log"], Json({{"loglevel", "warning"}}));
        EXPECT_EQ(o["settings"]["vnext"][0]["port"], 443);
        EXPECT_EQ(o["settings"]["vnext"][0]["users"][0], Json({{"id", kUuid}, {"encryption", "none"}}));
        EXPECT_EQ(o["streamSettings"]["xhttpSettings"], Json({{"path", "/"}, {"mode", "auto"}}));
        EXPECT_EQ(o["streamSettings"]["tlsSettings"], Json({{"serverName", "edge.example"}}));
        // The id is computed from the canonical JSON of the outbound. Any change to what parse
        // writes there, even an added default, gives the same link a new id.
        EXPECT_EQ(item->id, common::makeId("own-", common::canonicalJson(o)));
        // parse's documents also pass the normalisation and the checker.
        EXPECT_NO_THROW(clientDocumentValue(item->config));
    }
    {
        // splithttp is accepted as another name for xhttp, and a slash may stand between port and
        // query. headerType=none and allowInsecure=0 ask for nothing and are tolerated. Path and
        // name are percent-decoded, and the name is then trimmed, so "%20Name%20" becomes "Name".
        auto item =
            parse(base +
                  ":8443/?type=splithttp&security=tls&sni=sni.example&fp=firefox&alpn=h2,http/1.1&path=/"
                  "p%20q&host=cdn.example&mode=stream-one&encryption=none&headerType=none&allowInsecure=0#%20Name%20");
        ASSERT_TRUE(item);
        const Json& s = item->config["outbounds"][0]["streamSettings"];
        EXPECT_EQ(item->name, "Name");
        EXPECT_EQ(item->config["outbounds"][0]["settings"]["vnext"][0]["port"], 8443);
        EXPECT_EQ(s["xhttpSettings"], Json({{"path", "/p q"}, {"mode", "stream-one"}, {"host", "cdn.example"}}));
        EXPECT_EQ(s["tlsSettings"]["serverName"], "sni.example");
        EXPECT_EQ(s["tlsSettings"]["fingerprint"], "firefox");
        EXPECT_EQ(s["tlsSettings"]["alpn"], Json({"h2", "http/1.1"}));
    }
    {
        // REALITY fills in the chrome fingerprint when the link has no fp, unlike the plain TLS
        // case above, where none is written.
        auto item = parse(base + "?type=xhttp&security=reality&pbk=" + kPbk + "&sid=0a1b&spx=%2Fs");
        ASSERT_TRUE(item);
        EXPECT_EQ(item->kind, "xhttp-reality");
        EXPECT_EQ(item->config["outbounds"][0]["streamSettings"]["realitySettings"],
                  Json({{"serverName", "edge.example"},
                        {"fingerprint", "chrome"},
                        {"publicKey", kPbk},
                        {"shortId", "0a1b"},
                        {"spiderX", "/s"}}));
    }
    {
        auto item = parse(base + "?type=xhttp&security=tls#" + std::string(100, 'x'));
        ASSERT_TRUE(item);
        EXPECT_EQ(item->name, std::string(80, 'x'));
    }
    {
        // The limit of 80 counts code points, not bytes. This letter takes two bytes in UTF-8, so
        // 90 of them are 180 bytes and a cut at 80 bytes would leave only 40 letters.
        std::string name;
        for (int i = 0; i < 90; ++i) name += "ж";
        auto item = parse(base + "?type=xhttp&security=tls#" + common::percentEncode(name));
        ASSERT_TRUE(item);
        EXPECT_EQ(common::codePoints(item->name), 80u);
    }
}

TEST(Links, VlessXhttpRefused) {
    const std::string base = std::string("vless://") + kUuid + "@edge.example";
    // Near misses of accepted links. A repeated type is refused even though both values agree. The
    // path must start with a slash, and %0A in it decodes to a line feed. A shortId of 3 or 20 hex
    // digits fails where 4 digits passed above. Ports 0 and 65536 lie just outside the valid
    // range.
    const std::string cases[] = {
        base + "?type=xhttp&security=tls&flow=xtls-rprx-vision",
        base + "?type=xhttp&security=tls&seed=1",
        base + "?type=xhttp&security=none",
        base + "?type=xhttp&security=tls&type=xhttp",
        base + "?type=ws&security=tls",
        base + "?security=tls",
        base + "?type=xhttp&security=tls&encryption=aes",
        base + "?type=xhttp&security=tls&allowInsecure=1",
        base + "?type=xhttp&security=tls&path=nopath",
        base + "?type=xhttp&security=tls&path=/a%0Ab",
        base + "?type=xhttp&security=tls&mode=fast",
        base + "?type=xhttp&security=tls&host=a..b",
        base + "?type=xhttp&security=tls&sni=bad_name",
        base + "?type=xhttp&security=tls&alpn=h2,spdy",
        base + "?type=xhttp&security=tls;mode=auto",
        base + "?type=xhttp&security=tls&path=%zz",
        base + "?type=xhttp&security=reality&pbk=" + kPbk31,
        base + "?type=xhttp&security=reality&pbk=" + kPbk + "&sid=abc",
        base + "?type=xhttp&security=reality&pbk=" + kPbk + "&sid=00112233445566778899",
        // A fingerprint the core does not know: the document would not build.
        base + "?type=xhttp&security=reality&pbk=" + kPbk + "&fp=cmorh",
        base + "?type=xhttp&security=tls&fp=netscape",
        base + ":0?type=xhttp&security=tls",
        base + ":65536?type=xhttp&security=tls",
        std::string("vless://not-a-uuid@edge.example?type=xhttp&security=tls"),
        std::string("vless://") + kUuid + ":pw@edge.example?type=xhttp&security=tls",
        std::string("vless://") + kUuid + "@bad..host?type=xhttp&security=tls",
        std::string("vmess://") + kUuid + "@edge.example?type=xhttp&security=tls",
    };
    // parse has to report these by an empty result rather than by throwing, because compatibleLink
    // can still offer a declined link to the converter.
    for (const std::string& link : cases) EXPECT_FALSE(parse(link)) << link;
}

TEST(Links, VlessFallsBackToConverter) {
    const std::string base = std::string("vless://") + kUuid + "@edge.example?type=xhttp&security=tls";
    // The kind shows which route was taken: "xhttp-tls" comes from parse, "vless" from the
    // converter. Adding flow or extra to a link that parse accepts is enough to move it to the
    // second route.
    EXPECT_EQ(compatibleLink(base).kind, "xhttp-tls");
    EXPECT_EQ(compatibleLink(base + "&flow=xtls-rprx-vision").kind, "vless");
    EXPECT_EQ(compatibleLink(base + "&extra=%7B%7D&sni=a.example").kind, "vless");
    // A 31-byte REALITY key is not parse's; the converter's document fails the checker.
    EXPECT_EQ(
        messageOf(std::string("vless://") + kUuid + "@edge.example?type=xhttp&security=reality&sni=a.b&pbk=" + kPbk31),
        kBadConvertedLink);
}

TEST(Links, WireGuard) {
    const std::string base = std::string("wireguard://") + kWgKeyEsc + "@198.51.100.7:51820";
    const std::string pub = std::string("publickey=") + kWgKeyEsc;
    {
        Item item = compatibleLink(base + "?" + pub + "&address=10.0.0.2/32,fd00::2&mtu=1280#Дом");
        EXPECT_EQ(item.kind, "wireguard");
        EXPECT_EQ(item.name, "Дом");
        const Json& s = item.config["outbounds"][0]["settings"];
        EXPECT_EQ(s["secretKey"], kWgKey);
        // Comparing the whole peer shows that optional members such as keepAlive and preSharedKey
        // are left out when the link does not give them, instead of being written with empty
        // values.
        EXPECT_EQ(s["peers"][0], Json({{"publicKey", kWgKey}, {"endpoint", "198.51.100.7:51820"}}));
        EXPECT_EQ(s["address"], Json({"10.0.0.2/32", "fd00::2"}));
        EXPECT_EQ(s["mtu"], 1280);
        // The name from the fragment is carried by the item and is not copied into the document.
        EXPECT_FALSE(item.config.contains("remarks"));
    }
    {
        // Covers the short scheme and parameter names in mixed letter case. An IPv6 host keeps its
        // brackets in the endpoint, where they separate the address from the port. With no
        // fragment, the name falls back to "wireguard". The mtu of 576 is the lowest that passes,
        // as 575 is refused below.
        Item item = compatibleLink("wg://" + std::string(kWgKeyEsc) + "@[2001:db8::7]:51820?PublicKey=" + kWgKeyEsc +
                                   "&PRESHAREDKEY=" + kWgKeyEsc + "&keepalive=25&reserved=1,2,3&mtu=576");
        const Json& s = item.config["outbounds"][0]["settings"];
        EXPECT_EQ(item.name, "wireguard");
        EXPECT_EQ(s["peers"][0]["endpoint"], "[2001:db8::7]:51820");
        EXPECT_EQ(s["peers"][0]["keepAlive"], 25);
        EXPECT_EQ(s["peers"][0]["preSharedKey"], kWgKey);
        EXPECT_EQ(s["reserved"], Json({1, 2, 3}));
    }
    struct Case {
        std::string link;
        const char* message;
    };
    // Bad numbers, hosts and a missing port or private key give the general message, while a
    // missing or too short public key gives kXrayRejected. In the cases with two faults, dns sorts
    // before mtu, so the unknown name is reported; zz sorts after mtu, so the bad mtu is reported
    // first.
    const Case cases[] = {
        {base + "?" + pub + "&mtu=575", kGenericLinkMessage},
        {base + "?" + pub + "&mtu=65536", kGenericLinkMessage},
        {base + "?" + pub + "&mtu=12a", kGenericLinkMessage},
        {base + "?" + pub + "&reserved=1,2", kGenericLinkMessage},
        {base + "?" + pub + "&reserved=1,2,256", kGenericLinkMessage},
        {base + "?" + pub + "&keepalive=65536", kGenericLinkMessage},
        {std::string("wireguard://") + kWgKeyEsc + "@198.51.100.7?" + pub, kGenericLinkMessage},
        {std::string("wireguard://198.51.100.7:51820?") + pub, kGenericLinkMessage},
        {std::string("wireguard://") + kWgKeyEsc + "@bad..host:1?" + pub, kGenericLinkMessage},
        {base + "?" + pub + "&dns=1.1.1.1", kUnknownWireGuardParam},
        // Several faults: names are examined in byte order of their lower-cased forms.
        {base + "?" + pub + "&mtu=1&dns=1.1.1.1", kUnknownWireGuardParam},
        {base + "?" + pub + "&zz=1&mtu=1", kGenericLinkMessage},
        {base + "?publickey=AAEC", kXrayRejected},
        {base, kXrayRejected},
    };
    for (const Case& c : cases) EXPECT_EQ(messageOf(c.link), c.message) << c.link;
}

// Builds the older link form, a base64 JSON object behind the scheme. The variant parameter lets a
// test send the same object in another base64 style and expect the same profile.
std::string vmessLink(const Json& object, common::Base64 variant = common::Base64::Std) {
    return "vmess://" + common::base64Encode(object.dump(), variant);
}

TEST(Links, LegacyVMess) {
    const Json base = {{"v", "2"},      {"ps", "Сервер 1"}, {"add", "vm.example"}, {"port", 443},
                       {"id", kUuid},   {"aid", 0},         {"net", "ws"},         {"host", "h.example"},
                       {"path", "/ws"}, {"tls", "tls"},     {"sni", "s.example"}};
    Item item = compatibleLink(vmessLink(base));
    EXPECT_EQ(item.kind, "vmess");
    EXPECT_EQ(item.name, "Сервер 1");
    const Json& o = item.config["outbounds"][0];
    EXPECT_EQ(o["settings"]["address"], "vm.example");
    EXPECT_EQ(o["settings"]["port"], 443);
    EXPECT_EQ(o["streamSettings"]["network"], "ws");
    EXPECT_EQ(o["streamSettings"]["wsSettings"], Json({{"host", "h.example"}, {"path", "/ws"}}));
    EXPECT_EQ(o["streamSettings"]["tlsSettings"]["serverName"], "s.example");

    // Some links write numbers as text. Equal ids show that "443" and 443, or "0" and 0, end in
    // the same document, and further down that a missing aid counts as 0.
    Json text = base;
    text["aid"] = "0";
    text["port"] = "443";
    EXPECT_EQ(compatibleLink(vmessLink(text)).id, item.id);
    EXPECT_EQ(compatibleLink(vmessLink(base, common::Base64::RawUrl)).id, item.id);
    Json noAid = base;
    noAid.erase("aid");
    EXPECT_EQ(compatibleLink(vmessLink(noAid)).id, item.id);

    // legacyVMess takes only the part after the scheme and returns a standard link. The query
    // names come out in byte order (host, path, security, sni, type), and the name is
    // percent-encoded as UTF-8.
    EXPECT_EQ(legacyVMess(common::base64Encode(base.dump(), common::Base64::RawStd)),
              std::string("vmess://") + kUuid +
                  "@vm.example:443?host=h.example&path=%2Fws&security=tls&sni=s.example&type=ws#%D0%A1%D0%B5%D1%80%D0%"
                  "B2%D0%B5%D1%80%201");
    // For grpc the single path value is written twice, as path and as serviceName. scy becomes
    // encryption, type becomes headerType, and the bare IPv6 address gains the brackets a link
    // needs before its port.
    Json grpc = {{"add", "2001:db8::5"}, {"port", 8443},  {"id", kUuid},   {"net", "grpc"},
                 {"path", "svc"},        {"scy", "auto"}, {"type", "none"}};
    EXPECT_EQ(legacyVMess(common::base64Encode(grpc.dump())),
              std::string("vmess://") + kUuid +
                  "@[2001:db8::5]:8443?encryption=auto&headerType=none&path=svc&serviceName=svc&type=grpc");

    struct Case {
        std::string link;
        const char* message;
    };
    // Changes one field in a copy of base, so the cases stay independent and each failure can be
    // traced to that field.
    auto with = [&](const char* key, Json value) {
        Json j = base;
        j[key] = std::move(value);
        return vmessLink(j);
    };
    // A nonzero aid has its own message, whether sent as number or text. Bad field values give the
    // general message. kBadVMess covers a payload that does not decode, an empty one, and valid
    // JSON that is not an object, such as [1,2].
    const Case cases[] = {
        {with("aid", 64), kVMessAlterId},
        {with("aid", "64"), kVMessAlterId},
        {with("port", 0), kGenericLinkMessage},
        {with("port", "x"), kGenericLinkMessage},
        {with("add", "bad..host"), kGenericLinkMessage},
        {with("id", "nope"), kGenericLinkMessage},
        {"vmess://!!!", kBadVMess},
        {"vmess://" + common::base64Encode("[1,2]"), kBadVMess},
        {"vmess://", kBadVMess},
    };
    for (const Case& c : cases) EXPECT_EQ(messageOf(c.link), c.message) << c.link;
}

// mKCP links: what the document can hold (mtu, tti) is carried; a seed or a
// header disguise, which it cannot hold, refuses the link, in the standard
// form and in the older VMess form (seed in `path`, header in `type`).
TEST(Links, KcpSeedAndHeader) {
    // A variable named std does not hide the namespace: lookup of a name before :: ignores
    // variables, so std::string still works in the lines below.
    const std::string std = std::string("vmess://") + kUuid + "@k.example:4000?type=kcp&mtu=1350&tti=20";
    const std::string vless = std::string("vless://") + kUuid + "@k.example:4000?type=mkcp";
    // older({}) passes a null value rather than an empty object, so the merge is skipped for it
    // and the plain link is built.
    auto older = [](Json extra) {
        Json j = {{"add", "k.example"}, {"port", 4000}, {"id", kUuid}, {"net", "kcp"}};
        if (!extra.is_null()) j.update(extra);
        return vmessLink(j);
    };
    const Json kcp = {{"mtu", 1350}, {"tti", 20}};
    // The third column has three states: an object is the exact kcpSettings expected, an empty
    // object means that none were given in the link, and null skips the comparison. The ws case is
    // accepted but uses null because its document has no kcp transport to compare.
    struct Case {
        std::string link;
        const char* message;  // "accepted" or the refusal
        Json kcpSettings;     // when accepted
    } cases[] = {
        {std, "accepted", kcp},
        {std + "&headerType=none", "accepted", kcp},
        {std + "&headerType=", "accepted", kcp},
        {std + "&seed=s3cret", kBadConvertedLink, {}},
        {std + "&headerType=srtp", kBadConvertedLink, {}},
        {std + "&headerType=wechat-video&seed=s3cret", kBadConvertedLink, {}},
        {std + "&path=s3cret", kBadConvertedLink, {}},
        {vless, "accepted", Json::object()},
        {vless + "&seed=s3cret", kBadConvertedLink, {}},
        {vless + "&headerType=dtls", kBadConvertedLink, {}},
        {older({}), "accepted", Json::object()},
        {older({{"type", "none"}, {"path", ""}}), "accepted", Json::object()},
        {older({{"type", "utp"}}), kBadConvertedLink, {}},
        {older({{"path", "s3cret"}}), kBadConvertedLink, {}},
        {older({{"type", "wireguard"}, {"path", "s3cret"}}), kBadConvertedLink, {}},
        // Outside kcp a seed means nothing and changes nothing.
        {std::string("vmess://") + kUuid + "@k.example:4000?type=ws&seed=s3cret", "accepted", Json()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf(c.link), c.message) << c.link;
        if (std::string(c.message) != "accepted" || c.kcpSettings.is_null()) continue;
        // messageOf discards the item, so the link is converted a second time to inspect the
        // document. Both type=kcp and type=mkcp must end as network "kcp".
        const Item item = compatibleLink(c.link);
        const Json& stream = item.config["outbounds"][0]["streamSettings"];
        EXPECT_EQ(stream["network"], "kcp") << c.link;
        EXPECT_EQ(stream["kcpSettings"], c.kcpSettings) << c.link;
    }
    // A header of "none" is no header: the same profile.
    EXPECT_EQ(compatibleLink(std + "&headerType=none").id, compatibleLink(std).id);
    EXPECT_EQ(compatibleLink(older({{"type", "none"}})).id, compatibleLink(older({})).id);
}

TEST(Links, Dispatch) {
    // socks5:// is the socks:// link with the same remainder.
    EXPECT_EQ(compatibleLink("socks5://u:p@127.0.0.1:1080#s").id, compatibleLink("socks://u:p@127.0.0.1:1080#s").id);
    EXPECT_EQ(compatibleLink("socks5://127.0.0.1:1080").kind, "socks");
    // An http address is refused here like any other unknown text. parseWithOptions is the place
    // that treats it as something to fetch.
    EXPECT_EQ(messageOf("garbage"), kBadConvertedLink);
    EXPECT_EQ(messageOf("http://example.com/"), kBadConvertedLink);
    EXPECT_EQ(messageOf("Wg://x"), kBadConvertedLink);  // scheme prefixes compare case-sensitively
}

}  // namespace
}  // namespace vardakit
