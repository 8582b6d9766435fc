#include "xray_checker.h"

#include <gtest/gtest.h>

#include <string>

namespace vardakit::xray {
namespace {

enum class Want { Ok, DecodeFails, BuildFails };

struct Case {
    const char* name;
    std::string document;
    Want want;
};

constexpr const char* kWgKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::string wg(const std::string& settingsTail) {
    return std::string(R"({"outbounds":[{"protocol":"wireguard","settings":{"secretKey":")") + kWgKey +
           R"(","peers":[{"publicKey":")" + kWgKey + R"(","endpoint":"198.51.100.7:51820"}])" + settingsTail + "}}]}";
}

std::string vlessStream(const std::string& stream) {
    return R"({"outbounds":[{"protocol":"vless","settings":{"address":"example.com","port":443,"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"},"streamSettings":)" +
           stream + "}]}";
}

TEST(XrayChecker, AcceptAndRejectTable) {
    const std::string reality =
        R"({"network":"raw","security":"reality","realitySettings":{"serverName":"a.example","password":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc","shortId":"abcd"}})";
    const Case cases[] = {
        {"freedom", R"({"outbounds":[{"protocol":"freedom"}]})", Want::Ok},
        {"not an object", R"([1])", Want::DecodeFails},
        {"outbounds not an array", R"({"outbounds":{}})", Want::DecodeFails},
        {"outbound not an object", R"({"outbounds":[1]})", Want::DecodeFails},
        {"no outbound", R"({"outbounds":[]})", Want::BuildFails},
        {"protocol missing", R"({"outbounds":[{"tag":"x"}]})", Want::DecodeFails},
        {"protocol not a string", R"({"outbounds":[{"protocol":5}]})", Want::DecodeFails},
        {"unknown protocol", R"({"outbounds":[{"protocol":"quic"}]})", Want::BuildFails},
        {"protocol in capitals",
         R"({"outbounds":[{"protocol":"VLESS","settings":{"address":"1.2.3.4","port":443,"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}}]})",
         Want::Ok},
        {"protocol in capitals, its rules apply",
         R"({"outbounds":[{"protocol":"VLess","settings":{"address":"1.2.3.4","port":443,"id":"2b3c4d5e-1111-2222-3333-444455556666"}}]})",
         Want::BuildFails},
        {"log not an object", R"({"log":"x","outbounds":[{"protocol":"freedom"}]})", Want::DecodeFails},
        {"fakedns as array", R"({"fakedns":[],"outbounds":[{"protocol":"freedom"}]})", Want::Ok},
        {"vless vnext",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"1.2.3.4","port":443,"users":[{"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none","flow":"xtls-rprx-vision"}]}]}}]})",
         Want::Ok},
        {"vless port 0",
         R"({"outbounds":[{"protocol":"vless","settings":{"address":"1.2.3.4","port":0,"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}}]})",
         Want::BuildFails},
        {"vless port text",
         R"({"outbounds":[{"protocol":"vless","settings":{"address":"1.2.3.4","port":"443","id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}}]})",
         Want::DecodeFails},
        {"vless bad host",
         R"({"outbounds":[{"protocol":"vless","settings":{"address":"a..b","port":1,"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}}]})",
         Want::BuildFails},
        {"vless without encryption",
         R"({"outbounds":[{"protocol":"vless","settings":{"address":"a.b","port":1,"id":"2b3c4d5e-1111-2222-3333-444455556666"}}]})",
         Want::BuildFails},
        {"vless bad flow",
         R"({"outbounds":[{"protocol":"vless","settings":{"address":"a.b","port":1,"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none","flow":"xtls-rprx-direct"}}]})",
         Want::BuildFails},
        {"vless no server", R"({"outbounds":[{"protocol":"vless","settings":{}}]})", Want::BuildFails},
        {"vmess",
         R"({"outbounds":[{"protocol":"vmess","settings":{"address":"a.b","port":1,"id":"2B3C4D5E-1111-2222-3333-444455556666","security":"aes-128-gcm"}}]})",
         Want::Ok},
        {"vmess bad security",
         R"({"outbounds":[{"protocol":"vmess","settings":{"address":"a.b","port":1,"id":"2b3c4d5e-1111-2222-3333-444455556666","security":"rc4"}}]})",
         Want::BuildFails},
        {"vmess long non-uuid id",
         R"({"outbounds":[{"protocol":"vmess","settings":{"address":"a.b","port":1,"id":"0123456789012345678901234567890"}}]})",
         Want::BuildFails},
        {"trojan",
         R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"a.b","port":443,"password":"p"}]}}]})",
         Want::Ok},
        {"trojan without password", R"({"outbounds":[{"protocol":"trojan","settings":{"address":"a.b","port":443}}]})",
         Want::BuildFails},
        {"shadowsocks",
         R"({"outbounds":[{"protocol":"shadowsocks","settings":{"address":"a.b","port":8388,"method":"chacha20-ietf-poly1305","password":"p"}}]})",
         Want::Ok},
        {"shadowsocks unknown method",
         R"({"outbounds":[{"protocol":"shadowsocks","settings":{"address":"a.b","port":8388,"method":"rc4-md5","password":"p"}}]})",
         Want::BuildFails},
        {"shadowsocks 2022 key 16",
         R"({"outbounds":[{"protocol":"shadowsocks","settings":{"address":"a.b","port":8388,"method":"2022-blake3-aes-128-gcm","password":"AAECAwQFBgcICQoLDA0ODw=="}}]})",
         Want::Ok},
        {"shadowsocks 2022 key too short",
         R"({"outbounds":[{"protocol":"shadowsocks","settings":{"address":"a.b","port":8388,"method":"2022-blake3-aes-256-gcm","password":"AAECAwQFBgcICQoLDA0ODw=="}}]})",
         Want::BuildFails},
        {"socks",
         R"({"outbounds":[{"protocol":"socks","settings":{"address":"::1","port":1080,"user":"u","pass":"p"}}]})",
         Want::Ok},
        {"hysteria",
         R"({"outbounds":[{"protocol":"hysteria","settings":{"version":2,"address":"a.b","port":443},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"x"}}}]})",
         Want::Ok},
        {"hysteria version 1",
         R"({"outbounds":[{"protocol":"hysteria","settings":{"version":1,"address":"a.b","port":443}}]})",
         Want::BuildFails},
        {"hysteria network on vless", vlessStream(R"({"network":"hysteria"})"), Want::BuildFails},
        {"wireguard", wg(R"(,"address":["10.0.0.2/32","fd00::2"],"mtu":1280,"reserved":[1,2,3])"), Want::Ok},
        {"wireguard short key",
         R"({"outbounds":[{"protocol":"wireguard","settings":{"secretKey":"AAEC","peers":[{"publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","endpoint":"1.2.3.4:1"}]}}]})",
         Want::BuildFails},
        {"wireguard no peers",
         R"({"outbounds":[{"protocol":"wireguard","settings":{"secretKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}}]})",
         Want::BuildFails},
        {"wireguard mtu 575", wg(R"(,"mtu":575)"), Want::BuildFails},
        {"wireguard reserved of two", wg(R"(,"reserved":[1,2])"), Want::BuildFails},
        {"wireguard reserved 256", wg(R"(,"reserved":[1,2,256])"), Want::BuildFails},
        {"wireguard bad address", wg(R"(,"address":["10.0.0.300"])"), Want::BuildFails},
        {"wireguard address not text", wg(R"(,"address":[1])"), Want::DecodeFails},
        {"network ws tls",
         vlessStream(
             R"({"network":"ws","security":"tls","wsSettings":{"path":"/"},"tlsSettings":{"serverName":"a.b","alpn":["h2"],"fingerprint":"Chrome"}})"),
         Want::Ok},
        {"unknown network", vlessStream(R"({"network":"quic"})"), Want::BuildFails},
        {"unknown security", vlessStream(R"({"security":"xtls"})"), Want::BuildFails},
        {"network not text", vlessStream(R"({"network":1})"), Want::DecodeFails},
        {"alpn not an array", vlessStream(R"({"security":"tls","tlsSettings":{"alpn":"h2"}})"), Want::DecodeFails},
        {"unknown fingerprint", vlessStream(R"({"security":"tls","tlsSettings":{"fingerprint":"netscape"}})"),
         Want::BuildFails},
        {"reality", vlessStream(reality), Want::Ok},
        {"reality 31-byte key",
         vlessStream(
             R"({"security":"reality","realitySettings":{"serverName":"a.b","publicKey":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5g"}})"),
         Want::BuildFails},
        {"reality without server name",
         vlessStream(
             R"({"security":"reality","realitySettings":{"publicKey":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc"}})"),
         Want::BuildFails},
        {"reality odd short id",
         vlessStream(
             R"({"security":"reality","realitySettings":{"serverName":"a.b","publicKey":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc","shortId":"abc"}})"),
         Want::BuildFails},
        {"xhttp mode", vlessStream(R"({"network":"xhttp","xhttpSettings":{"mode":"stream-one","path":"/x"}})"),
         Want::Ok},
        {"xhttp bad mode", vlessStream(R"({"network":"xhttp","xhttpSettings":{"mode":"fast"}})"), Want::BuildFails},
        {"kcp mtu", vlessStream(R"({"network":"kcp","kcpSettings":{"mtu":1350,"tti":20}})"), Want::Ok},
        {"kcp tti 5", vlessStream(R"({"network":"kcp","kcpSettings":{"tti":5}})"), Want::BuildFails},
        {"grpc multiMode not bool", vlessStream(R"({"network":"grpc","grpcSettings":{"multiMode":"yes"}})"),
         Want::DecodeFails},
        {"routing to a known tag",
         R"({"outbounds":[{"protocol":"freedom","tag":"direct"}],"routing":{"rules":[{"outboundTag":"direct"}]}})",
         Want::Ok},
        {"routing to a balancer",
         R"({"outbounds":[{"protocol":"freedom","tag":"d"}],"routing":{"balancers":[{"tag":"b","selector":["d"]}],"rules":[{"balancerTag":"b"}]}})",
         Want::Ok},
        {"routing to a tag that names no outbound",
         R"({"outbounds":[{"protocol":"freedom","tag":"direct"}],"routing":{"rules":[{"outboundTag":"proxy"}]}})",
         Want::Ok},
        {"routing to a tag without any tagged outbound",
         R"({"outbounds":[{"protocol":"freedom"}],"routing":{"rules":[{"outboundTag":"","domain":["x"]}]}})", Want::Ok},
        {"routing to an unknown balancer",
         R"({"outbounds":[{"protocol":"freedom","tag":"d"}],"routing":{"rules":[{"balancerTag":"b"}]}})",
         Want::BuildFails},
        {"routing rules not an array", R"({"outbounds":[{"protocol":"freedom"}],"routing":{"rules":{}}})",
         Want::DecodeFails},
        {"invalid json", R"({"outbounds":)", Want::DecodeFails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = decode(c.document);
        if (c.want == Want::DecodeFails) {
            EXPECT_FALSE(config.has_value());
            continue;
        }
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(build(*config), c.want == Want::Ok);
    }
}

}  // namespace
}  // namespace vardakit::xray
