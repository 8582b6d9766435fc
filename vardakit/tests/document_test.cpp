#include "document.h"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"
#include "common/json.h"
#include "errors.h"

namespace vardakit {
namespace {

constexpr const char* kVless =
    R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.5","port":443,"users":[{"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.example"}}})";

std::string doc(const std::string& outbounds, const std::string& extra = "") {
    return R"({"outbounds":[)" + outbounds + "]" + extra + "}";
}

std::string messageOf(const std::string& text) {
    try {
        clientDocument(text);
    } catch (const UserError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(ClientDocument, FailureMessages) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"not JSON", "{", kBadJson},
        {"array", "[]", kBadJson},
        {"no outbounds", "{}", kNoOutbounds},
        {"outbounds empty", R"({"outbounds":[]})", kNoOutbounds},
        {"outbounds object", R"({"outbounds":{}})", kNoOutbounds},
        {"outbounds string", R"({"outbounds":"x"})", kNoOutbounds},
        {"first outbound not an object", doc(std::string("1,") + kVless), kGenericLinkMessage},
        {"api section", doc(kVless, R"(,"api":{})"), kUnsupportedSection},
        {"metrics section", doc(kVless, R"(,"metrics":{})"), kExtraListener},
        // Both faults: names are examined in byte order, "api" before "metrics".
        {"api and metrics", doc(kVless, R"(,"metrics":{},"api":{})"), kUnsupportedSection},
        {"metrics and reverse", doc(kVless, R"(,"reverse":{},"metrics":{})"), kExtraListener},
        {"section fault before file key", doc(kVless, R"(,"api":{"keyFile":"x"})"), kUnsupportedSection},
        {"certificateFile deep",
         doc(R"({"protocol":"vless","streamSettings":{"tlsSettings":{"certificates":[{"certificateFile":"/x"}]}}})"),
         kLocalFiles},
        {"KEYFILE in capitals", doc(kVless, R"(,"dns":{"KeyFile":null})"), kLocalFiles},
        {"masterKeyLog", doc(R"({"protocol":"freedom","streamSettings":{"tlsSettings":{"masterKeyLog":""}}})"),
         kLocalFiles},
        {"secretsLog in array", doc(kVless, R"(,"routing":{"rules":[[{"SecretsLog":1}]]})"), kLocalFiles},
        {"echConfigListFile", doc(kVless, R"(,"policy":{"echconfiglistfile":"a"})"), kLocalFiles},
        {"decode fails", doc(R"({"protocol":"vless","settings":{"address":"a.b","port":"x"}})"), kBadXrayParams},
        {"build fails", doc(R"({"protocol":"vless","settings":{"address":"a.b","port":0}})"), kXrayRejected},
        {"rule to a tag that names no outbound", doc(kVless, R"(,"routing":{"rules":[{"outboundTag":"gone"}]})"),
         "accepted"},
        {"deep nesting", doc(kVless, R"(,"dns":{"a":)" + std::string(20000, '[') + std::string(20000, ']') + "}"),
         kBadJson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(c.text), c.message);
    }
}

TEST(ClientDocument, KindsAndNames) {
    struct Case {
        std::string text;
        const char* kind;
        const char* name;
    };
    const Case cases[] = {
        {doc(kVless), "vless", "proxy"},
        {doc(kVless, R"(,"remarks":"Мой сервер")"), "vless", "Мой сервер"},
        {doc(kVless, R"(,"remarks":"")"), "vless", "proxy"},
        {doc(R"({"protocol":"vless","settings":{"address":"a.b","port":1,"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}})"),
         "vless", "vless"},
        {doc(R"({"protocol":"freedom"})"), "xray", "xray"},
        {doc(R"({"protocol":"freedom","tag":"direct"})"), "xray", "direct"},
        {doc(R"({"protocol":"socks","settings":{"address":"a.b","port":1080}})"), "socks", "socks"},
        {doc(R"({"protocol":"trojan","settings":{"address":"a.b","port":443,"password":"p"}})"), "trojan", "trojan"},
        // The kind reads the protocol exactly; the checker, like the core, in any letter case.
        {doc(R"({"protocol":"VLESS","settings":{"address":"a.b","port":1,"id":"2b3c4d5e-1111-2222-3333-444455556666","encryption":"none"}})"),
         "xray", "xray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Item item = clientDocument(c.text);
        EXPECT_EQ(item.kind, c.kind);
        EXPECT_EQ(item.name, c.name);
        EXPECT_TRUE(item.id.starts_with("own-"));
        EXPECT_EQ(item.id.size(), 24u);
    }
    // "VLESS" still needs a server, as vless does.
    EXPECT_EQ(messageOf(doc(R"({"protocol":"VLESS"})")), kXrayRejected);
}

TEST(ClientDocument, NormalisedDocument) {
    Item item = clientDocument(doc(
        kVless, R"(,"remarks":"r","inbounds":[{"port":1}],"log":{"loglevel":"debug","access":"/tmp/a"},"routing":{})"));
    const common::Json& d = item.config;
    EXPECT_FALSE(d.contains("inbounds"));
    EXPECT_FALSE(d.contains("remarks"));
    EXPECT_EQ(d["log"], common::Json({{"loglevel", "warning"}}));
    EXPECT_TRUE(d.contains("routing"));
    EXPECT_EQ(item.id, common::makeId("own-", common::canonicalJson(d)));
    // File keys inside the removed inbounds do not count.
    EXPECT_NO_THROW(clientDocument(
        doc(kVless, R"(,"inbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"keyFile":"/k"}]}}}])")));
    // An inline certificate is fine.
    EXPECT_NO_THROW(clientDocument(doc(
        R"({"protocol":"freedom","streamSettings":{"tlsSettings":{"certificates":[{"certificate":["-----BEGIN CERTIFICATE-----"]}]}}})")));
}

TEST(ClientDocument, SameIdForEquivalentDocuments) {
    const std::string base = doc(kVless);
    const std::string id = clientDocument(base).id;
    const std::string variants[] = {
        "  \n" + base + "\n\t ",
        R"({"outbounds":[{"tag":"proxy","streamSettings":{"tlsSettings":{"serverName":"cdn.example"},"security":"tls","network":"ws"},"settings":{"vnext":[{"users":[{"encryption":"none","id":"2b3c4d5e-1111-2222-3333-444455556666"}],"port":443,"address":"203.0.113.5"}]},"protocol":"vless"}]})",
        doc(kVless, R"(,"remarks":"other name")"),
        doc(kVless, R"(,"inbounds":[{"protocol":"socks","port":1080}])"),
        doc(kVless, R"(,"log":{"loglevel":"none"})"),
        R"({ "log" : {} , "outbounds" : [ )" + std::string(kVless) + " ] }",
    };
    for (const std::string& v : variants) {
        SCOPED_TRACE(v);
        EXPECT_EQ(clientDocument(v).id, id);
    }
    EXPECT_NE(clientDocument(doc(kVless, R"(,"routing":{})")).id, id);
}

}  // namespace
}  // namespace vardakit
