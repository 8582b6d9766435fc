#include "convert.h"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"
#include "common/json.h"
#include "document.h"
#include "links.h"
#include "xray_checker.h"

namespace vardakit {
namespace {

using common::Json;

constexpr const char* kUuid = "2b3c4d5e-1111-2222-3333-444455556666";

struct Case {
    std::string link;
    std::string outbound;  // the expected outbound as JSON text
};

std::string u(const std::string& s) {
    return std::string(s).replace(s.find("UUID"), 4, kUuid);
}

TEST(Converter, OneLinkPerSchemeAndTransport) {
    const Case
        cases
            [] =
                {
                    {u("vless://"
                       "UUID@203.0.113.9:443?type=tcp&security=reality&sni=www.example&fp=chrome&pbk=yMnKy8zNzs_"
                       "Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc&sid=6ba85179&spx=%2F&flow=xtls-rprx-vision#Reality"),
                     u(R"({"protocol":"vless","settings":{"address":"203.0.113.9","port":443,"id":"UUID","flow":"xtls-rprx-vision","encryption":"none"},"tag":"Reality","streamSettings":{"network":"raw","security":"reality","realitySettings":{"serverName":"www.example","fingerprint":"chrome","shortId":"6ba85179","spiderX":"/","password":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc"}}})")},
                    {u("vless://"
                       "UUID@ws.example:8443?type=ws&security=tls&sni=ws.example&host=cdn.example&path=%2Fws%3Fed%"
                       "3D2048&alpn=h2%2Chttp%2F1.1&fp=safari&allowInsecure=1#WS"),
                     u(R"({"protocol":"vless","settings":{"address":"ws.example","port":8443,"id":"UUID","encryption":"none"},"tag":"WS","streamSettings":{"network":"ws","wsSettings":{"host":"cdn.example","path":"/ws?ed=2048"},"security":"tls","tlsSettings":{"serverName":"ws.example","alpn":["h2","http/1.1"],"fingerprint":"safari"}}})")},
                    {u("vless://"
                       "UUID@g.example:443?type=grpc&serviceName=tun&authority=a.example&mode=multi&security=tls&sni=g."
                       "example"),
                     u(R"({"protocol":"vless","settings":{"address":"g.example","port":443,"id":"UUID","encryption":"none"},"streamSettings":{"network":"grpc","grpcSettings":{"authority":"a.example","serviceName":"tun","multiMode":true},"security":"tls","tlsSettings":{"serverName":"g.example"}}})")},
                    {u("vless://"
                       "UUID@x.example:443?type=xhttp&mode=packet-up&path=%2Fx&host=x.example&extra=%7B%"
                       "22xPaddingBytes%22%3A%22100-1000%22%7D&security=tls&sni=x.example&pcs=ab&vcn=x.example&ech="
                       "AEX"),
                     u(R"({"protocol":"vless","settings":{"address":"x.example","port":443,"id":"UUID","encryption":"none"},"streamSettings":{"network":"xhttp","xhttpSettings":{"host":"x.example","path":"/x","mode":"packet-up","extra":{"xPaddingBytes":"100-1000"}},"security":"tls","tlsSettings":{"serverName":"x.example","echConfigList":"AEX","pinnedPeerCertSha256":"ab","verifyPeerCertByName":"x.example"}}})")},
                    {u("vless://UUID@h.example:80?type=httpupgrade&host=h.example&path=%2Fup&security=none#HU"), u(
                                                                                                                     R"({"protocol":"vless","settings":{"address":"h.example","port":80,"id":"UUID","encryption":"none"},"tag":"HU","streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"host":"h.example","path":"/up"},"security":"none"}})")},
                    {u("vmess://UUID@k.example:4000?type=kcp&mtu=1350&tti=20&encryption=aes-128-gcm#KCP"),
                     u(R"({"protocol":"vmess","settings":{"address":"k.example","port":4000,"id":"UUID","security":"aes-128-gcm"},"tag":"KCP","streamSettings":{"network":"kcp","kcpSettings":{"mtu":1350,"tti":20},"security":"none"}})")},
                    {u("vmess://UUID@t.example:80?type=tcp&headerType=http&host=bing.example&path=%2Findex"),
                     u(R"({"protocol":"vmess","settings":{"address":"t.example","port":80,"id":"UUID"},"streamSettings":{"network":"raw","rawSettings":{"header":{"type":"http","request":{"path":["/index"],"headers":{"Host":["bing.example"]}}}},"security":"none"}})")},
                    {"trojan://p%40ss@tr.example:443?sni=tr.example&allowInsecure=1&type=tcp#Trojan",
                     R"({"protocol":"trojan","settings":{"address":"tr.example","port":443,"password":"p@ss"},"tag":"Trojan","streamSettings":{"network":"raw","security":"tls","tlsSettings":{"serverName":"tr.example"}}})"},
                    {"trojan://secret@tr.example?security=none",
                     R"({"protocol":"trojan","settings":{"address":"tr.example","port":443,"password":"secret"},"streamSettings":{"network":"raw","security":"none"}})"},
                    {"ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.2:8388#SS",
                     R"({"protocol":"shadowsocks","settings":{"address":"198.51.100.2","port":8388,"method":"aes-256-gcm","password":"secret"},"tag":"SS"})"},
                    {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYSBzcw@[2001:db8::2]:8388/?outline=1",
                     R"({"protocol":"shadowsocks","settings":{"address":"2001:db8::2","port":8388,"method":"chacha20-ietf-poly1305","password":"pa ss"}})"},
                    {"ss://2022-blake3-aes-128-gcm:AAECAwQFBgcICQoLDA0ODw%3D%3D@ss.example:443#SS2022",
                     R"({"protocol":"shadowsocks","settings":{"address":"ss.example","port":443,"method":"2022-blake3-aes-128-gcm","password":"AAECAwQFBgcICQoLDA0ODw=="},"tag":"SS2022"})"},
                    {"ss://YWVzLTEyOC1nY206cHdAMS4yLjMuNDo4Mzg4#Old",
                     R"({"protocol":"shadowsocks","settings":{"address":"1.2.3.4","port":8388,"method":"aes-128-gcm","password":"pw"},"tag":"Old"})"},
                    {"socks://dXNlcjpwYXNz@127.0.0.1:1080#S",
                     R"({"protocol":"socks","settings":{"address":"127.0.0.1","port":1080,"user":"user","pass":"pass"},"tag":"S"})"},
                    {"socks://user:pass@127.0.0.1:1080",
                     R"({"protocol":"socks","settings":{"address":"127.0.0.1","port":1080,"user":"user","pass":"pass"}})"},
                    {"socks://127.0.0.1:1080",
                     R"({"protocol":"socks","settings":{"address":"127.0.0.1","port":1080}})"},
                    {"hysteria2://"
                     "auth%3Aword@hy.example:8443?sni=hy.example&obfs=salamander&obfs-password=o&insecure=1&alpn=h3#Hy",
                     R"({"protocol":"hysteria","settings":{"version":2,"address":"hy.example","port":8443},"tag":"Hy","streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"hy.example","alpn":["h3"]},"hysteriaSettings":{"version":2,"auth":"auth:word"},"finalmask":{"udp":[{"type":"salamander","settings":{"password":"o"}}]}}})"},
                    {"hy2://pw@hy.example?pinSHA256=aa",
                     R"({"protocol":"hysteria","settings":{"version":2,"address":"hy.example","port":443},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"pinnedPeerCertSha256":"aa"},"hysteriaSettings":{"version":2,"auth":"pw"}}})"},
                };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        auto doc = convertLinks(c.link);
        ASSERT_TRUE(doc);
        ASSERT_EQ(doc->size(), 1u);
        ASSERT_EQ((*doc)["outbounds"].size(), 1u);
        const Json& o = (*doc)["outbounds"][0];
        EXPECT_EQ(common::canonicalJson(o), common::canonicalJson(*common::parseJson(c.outbound)));
        // No certificate check is ever turned off by a link.
        EXPECT_EQ(common::canonicalJson(o).find("nsecure"), std::string::npos);
        // Every emitted document passes the checker and the normalisation.
        auto config = xray::decode(common::canonicalJson(*doc));
        ASSERT_TRUE(config);
        EXPECT_TRUE(xray::build(*config));
        EXPECT_NO_THROW(clientDocumentValue(*doc));
    }
}

TEST(Converter, Refused) {
    const std::string cases[] = {
        "",
        "garbage",
        "http://example.com/",
        u("vless://UUID@v.example:443?type=quic"),
        u("vless://UUID@v.example:443?security=xtls"),
        u("vless://UUID@v.example:443?security=reality&sni=a.b&pbk=short"),
        u("vless://UUID@v.example:443?encryption=mlkem768"),
        u("vless://UUID@v.example:443?type=xhttp&extra=notjson"),
        u("vmess://UUID@v.example"),  // no port
        "vmess://not-a-uuid-and-too-long-for-an-id-x@v.example:1",
        "trojan://@t.example:443",
        "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.2:8388/?plugin=obfs-local%3Bobfs%3Dhttp",
        "ss://cmM0LW1kNTpzZWNyZXQ@198.51.100.2:8388",  // rc4-md5
        "ss://2022-blake3-aes-256-gcm:short@ss.example:443",
        "socks://127.0.0.1",
        "hy2://pw@hy.example:443?obfs=unknown",
        u("vless://UUID@bad..host:443"),
        u("vless://UUID@v.example:70000"),
    };
    for (const std::string& link : cases) EXPECT_FALSE(convertLinks(link)) << link;
}

TEST(Converter, Base64OfLinkLines) {
    const std::string lines =
        u("vless://UUID@a.example:443?security=tls#First\r\n") +
        "# a comment\n\ntrojan://pw@b.example:443#Second\nnot a link\n" +
        "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.2:8388#Third\n" + "socks5://127.0.0.1:1080#Fourth\n" + "vmess://" +
        common::base64Encode(R"({"add":"v.example","port":1,"id":")" + std::string(kUuid) + R"("})") + "\n";
    for (auto variant : {common::Base64::Std, common::Base64::RawUrl}) {
        std::string blob = common::base64Encode(lines, variant);
        blob.insert(10, "\n");  // line breaks inside the base64 are allowed
        auto doc = convertLinks(blob);
        ASSERT_TRUE(doc);
        ASSERT_EQ((*doc)["outbounds"].size(), 5u);
        EXPECT_EQ((*doc)["outbounds"][2]["protocol"], "shadowsocks");
        Item item = compatibleLink(blob);
        EXPECT_EQ(item.kind, "vless");
        EXPECT_EQ(item.name, "First");
        EXPECT_EQ(item.config["outbounds"].size(), 5u);
        EXPECT_EQ(item.config["outbounds"][3]["protocol"], "socks");
        EXPECT_EQ(item.config["outbounds"][4]["protocol"], "vmess");
    }
    EXPECT_FALSE(convertLinks(common::base64Encode("nothing here\n")));
}

}  // namespace
}  // namespace vardakit
