// The engine table, program lookup, the NaiveProxy transport group, the
// start plan per kind, the UDP relay rule and the dialable-host check.
#include "engines.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <common/json.h>

#include "harness_basics.h"
#include "outside_engines.h"
#include "target.h"
#include "test_support.h"

namespace vc {
namespace {

using harness::makeProfile;

// command() turns a profile's kind and a base path into a program and its arguments. The vectors
// are compared whole, so a changed order fails as surely as a wrong value. Files are named by
// adding a suffix to the base path: /store/p1 gives /store/p1.json, .conf or .toml by kind.
TEST(EngineTable, ProgramAndArgumentsPerKind) {
    struct Case {
        std::string kind;
        std::string program;
        std::vector<std::string> args;
    };
    const std::string b = "/store/p1";
    // No port is passed to makeProfile below, so 23400 in the kovex row has to match the port it
    // gives by default.
    std::vector<Case> cases = {
        {"mieru", "mieru", {"run"}},
        {"naive", "naive", {b + ".json"}},
        {"kovex", "kvx", {"-config", b + ".conf", "-listen", "127.0.0.1:23400"}},
        {"keelway", "keelway", {"-c", b + ".toml"}},
    };
    // These kinds share one xray command line, so the kind is no guide to the program's name.
    for (const char* k : {"xray", "socks", "vless", "vmess", "trojan", "hysteria", "wireguard", "xhttp-tls",
                          "shadowsocks", "xhttp-reality"}) {
        cases.push_back({k, "xray", {"run", "-c", b + ".json"}});
    }
    for (const auto& c : cases) {
        EngineCommand cmd = command(makeProfile("p1", c.kind), b);
        EXPECT_TRUE(cmd.supported) << c.kind;
        EXPECT_EQ(cmd.program, c.program) << c.kind;
        EXPECT_EQ(cmd.args, c.args) << c.kind;
    }
    // An external profile counts as supported although it has no program; a caller has to look at
    // both fields before starting something.
    EngineCommand ext = command(makeProfile("p1", "external"), b);
    EXPECT_TRUE(ext.supported);
    EXPECT_TRUE(ext.program.empty());
    // Kinds match exactly: other letter case, a trailing space, the empty string and a program
    // name such as kvx (whose kind is kovex) are all refused.
    for (const char* k : {"Xray", "VLESS", "wg", "", "kvx", "external "}) {
        EXPECT_FALSE(command(makeProfile("p1", k), b).supported) << k;
    }
    // The kind check of start-up passes an empty base path.
    EXPECT_TRUE(command(makeProfile("p1", "vless"), "").supported);
}

TEST(EngineTable, BasePathIsAbsoluteAndClean) {
    // Relative store paths are resolved against the working directory, so the expected values are
    // built from it at run time.
    auto cwd = std::filesystem::current_path().string();
    EXPECT_EQ(basePath("/store/", "p1").value(), "/store/p1");
    // The "." is dropped and "x/.." cancels out, which leaves /store before the profile name is
    // added.
    EXPECT_EQ(basePath("/store/./x/..", "p1").value(), "/store/p1");
    EXPECT_EQ(basePath("store", "p1").value(), cwd + "/store/p1");
    EXPECT_EQ(basePath(".", "p1").value(), cwd + "/p1");
    EXPECT_EQ(basePath("/", "p1").value(), "/p1");
}

// The size is asserted first because the indexing below would be out of bounds on a shorter list.
// The pairs are also checked by position.
TEST(EngineTable, EnvironmentNamesBothFiles) {
    auto env = engineEnvironment("/s/p1");
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"MIERU_CONFIG_JSON_FILE", "/s/p1.json"}));
    EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"SSL_CERT_FILE", "/s/p1.pem"}));
}

// The steps build on each other: first an empty directory, then only the lib file, then both. The
// lib form is the answer even when nothing exists, so a returned path is no proof of a file; the
// plain name wins once it is there.
TEST(EngineTable, ProgramFileFallsBackToLibSo) {
    testsupport::TempDir dir;
    EXPECT_EQ(programFile(dir.path(), "mieru"), dir.path() / "libmieru.so");  // neither exists
    testsupport::write_file(dir / "libmieru.so", "#!/bin/sh\n", 0700);
    EXPECT_EQ(programFile(dir.path(), "mieru"), dir.path() / "libmieru.so");
    testsupport::write_file(dir / "mieru", "#!/bin/sh\n", 0700);
    EXPECT_EQ(programFile(dir.path(), "mieru"), dir.path() / "mieru");
    // A relative engines directory stays relative (resolved when started).
    EXPECT_EQ(programFile("engines", "kvx"), std::filesystem::path("engines/libkvx.so"));
}

// The keys are deliberately not in alphabetical order and 1.50 has a trailing zero, so the next
// test can see how the rewrite treats both.
const char* kNaiveQuic =
    R"({"inbounds":[{"type":"socks","listen":"127.0.0.1","listen_port":23401}],)"
    R"("outbounds":[{"type":"naive","tag":"px","server":"example.test","server_port":443,"quic":true,)"
    R"("username":"u","password":"p","tls":{"enabled":true,"server_name":"example.test"},"x":1.50}]})";

TEST(NaiveTransports, GroupsHttp2AndHttp3) {
    auto out = naiveTransportsOf(kNaiveQuic);
    ASSERT_TRUE(out);
    std::string url = messengerProbeUrl();
    // Keys come out sorted and 1.50 keeps its digits. The group takes over the tag px, so whatever
    // refers to px reaches the group, while the two copies get px-http2 and px-http3 and differ
    // otherwise only in quic.
    std::string expected =
        R"({"inbounds":[{"listen":"127.0.0.1","listen_port":23401,"type":"socks"}],"outbounds":[)"
        R"({"interval":"30s","outbounds":["px-http2","px-http3"],"tag":"px","type":"urltest","url":")" +
        url +
        R"("},)"
        R"({"password":"p","quic":false,"server":"example.test","server_port":443,"tag":"px-http2",)"
        R"("tls":{"enabled":true,"server_name":"example.test"},"type":"naive","username":"u","x":1.50},)"
        R"({"password":"p","quic":true,"server":"example.test","server_port":443,"tag":"px-http3",)"
        R"("tls":{"enabled":true,"server_name":"example.test"},"type":"naive","username":"u","x":1.50}]})";
    EXPECT_EQ(*out, expected);
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_EQ(url.back(), '/');
}

// Each row breaks one condition: quic must be the boolean true, not a string, the type is
// case-sensitive, the tag must be present and non-empty, and two naive outbounds are too many.
// Wrong shapes, trailing text and truncated JSON give no result instead of throwing.
TEST(NaiveTransports, DocumentsThatDoNotQualify) {
    const char* cases[] = {
        R"({"outbounds":[{"type":"naive","tag":"px","quic":false}]})",
        R"({"outbounds":[{"type":"naive","tag":"px","quic":true},{"type":"naive","tag":"b","quic":true}]})",
        R"({"outbounds":[{"type":"naive","tag":"","quic":true}]})",
        R"({"outbounds":[{"type":"naive","quic":true}]})",
        R"({"outbounds":[{"type":"naive","tag":"px","quic":"true"}]})",
        R"({"outbounds":[{"type":"Naive","tag":"px","quic":true}]})",
        R"({"outbounds":["x"]})",
        R"({"outbounds":{}})",
        R"({})",
        R"([])",
        R"(null)",
        R"({"outbounds":[{"type":"naive","tag":"px","quic":true}]} trailing)",
        R"({"outbounds":[)",
    };
    for (const char* c : cases) EXPECT_FALSE(naiveTransportsOf(c)) << c;
    EXPECT_FALSE(naiveTransports("/nonexistent/p1.json"));
}

// planEngine adds to the table what depends on the options and the stored file. The kovex and
// mieru plans succeed while p1.json does not exist yet; naive is planned twice with different
// contents of that file, so the choice follows the file at the time of the call.
TEST(EnginePlan, PerKindArgumentsAndInput) {
    testsupport::TempDir store;
    auto base = basePath(store.path(), "p1").value();
    advancedOptions plain;

    // kovex with an underlay interface: six arguments.
    auto kv = planEngine(makeProfile("p1", "kovex", 23400), store.path(), "en0", plain);
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->program, "kvx");
    EXPECT_EQ(kv->args,
              (std::vector<std::string>{"-config", base + ".conf", "-listen", "127.0.0.1:23400", "-underlay", "en0"}));
    EXPECT_FALSE(kv->input);
    // The underlay is for kovex only.
    auto ml = planEngine(makeProfile("p1", "mieru"), store.path(), "en0", plain);
    ASSERT_TRUE(ml);
    EXPECT_EQ(ml->args, std::vector<std::string>{"run"});

    // naive without QUIC: naive with the file; with QUIC: sing-box with stdin.
    testsupport::write_file(store / "p1.json", R"({"outbounds":[{"type":"naive","tag":"px","quic":false}]})");
    auto nv = planEngine(makeProfile("p1", "naive"), store.path(), "", plain);
    ASSERT_TRUE(nv);
    EXPECT_EQ(nv->program, "naive");
    EXPECT_EQ(nv->args, std::vector<std::string>{base + ".json"});
    EXPECT_FALSE(nv->input);
    testsupport::write_file(store / "p1.json", kNaiveQuic);
    auto sb = planEngine(makeProfile("p1", "naive"), store.path(), "", plain);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->program, "sing-box");
    EXPECT_EQ(sb->args, (std::vector<std::string>{"run", "-c", "/dev/stdin"}));
    // Asserted before the dereference below. The input carries the rewritten document, which the
    // engine reads through /dev/stdin.
    ASSERT_TRUE(sb->input);
    EXPECT_EQ(*sb->input, naiveTransportsOf(kNaiveQuic).value());

    // external and unknown kinds start nothing.
    EXPECT_FALSE(planEngine(makeProfile("p1", "external"), store.path(), "", plain));
    EXPECT_FALSE(planEngine(makeProfile("p1", "nope"), store.path(), "", plain));
}

// parseAdvanced returns an error text, so "" means success. With mux set to "profile" the plan
// works although the store is still empty; with sniff off the document has to be read and
// rewritten, so a missing one yields no plan.
TEST(EnginePlan, XrayRewriteOnlyWhenOptionsChangeDocuments) {
    testsupport::TempDir store;
    auto base = basePath(store.path(), "p1").value();
    advancedOptions profileOnly;
    ASSERT_EQ(parseAdvanced(R"({"mux":"profile"})", profileOnly), "");
    // No document needed: the engine reads its file.
    auto x = planEngine(makeProfile("p1", "vless"), store.path(), "", profileOnly);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->args, (std::vector<std::string>{"run", "-c", base + ".json"}));
    EXPECT_FALSE(x->input);

    advancedOptions sniff;
    ASSERT_EQ(parseAdvanced(R"({"sniff":"off"})", sniff), "");
    // A missing or broken document: no engine at all.
    EXPECT_FALSE(planEngine(makeProfile("p1", "vless"), store.path(), "", sniff));
    // Valid JSON, but not an object, so it is refused like a missing file.
    testsupport::write_file(store / "p1.json", "null");
    EXPECT_FALSE(planEngine(makeProfile("p1", "vless"), store.path(), "", sniff));

    const std::string doc = R"({"inbounds":[{"protocol":"socks","port":23400}],"outbounds":[]})";
    testsupport::write_file(store / "p1.json", doc);
    auto r = planEngine(makeProfile("p1", "vless"), store.path(), "", sniff);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->program, "xray");
    EXPECT_EQ(r->args, (std::vector<std::string>{"run", "-format", "json", "-c", "stdin:"}));
    // The expected text comes from xrayConfig itself: this checks that the plan passes on its
    // output, not what the rewrite contains.
    std::string expected;
    ASSERT_EQ(sniff.xrayConfig(doc, expected), "");
    EXPECT_EQ(r->input.value(), expected);
}

TEST(OutsideEngines, UdpAssociateAndRelayRule) {
    for (const char* k : {"vless", "xray", "shadowsocks", "mieru"})
        EXPECT_TRUE(offersUdpAssociate(makeProfile("a", k)));
    for (const char* k : {"naive", "kovex", "keelway", "external"})
        EXPECT_FALSE(offersUdpAssociate(makeProfile("a", k)));
    EXPECT_TRUE(isOutsideEngine("sing-box"));
    EXPECT_FALSE(isOutsideEngine("kvx"));

    // Parses to an address value, since usableUdpRelay takes an address and a port, not text.
    auto ip = [](const char* s) { return common::IpAddress::parse(s).value(); };
    struct Case {
        const char* addr;
        uint16_t port;
        const char* expect;  // "" for refused
    } cases[] = {
        {"127.0.0.1", 5000, "127.0.0.1:5000"},
        {"127.0.0.7", 1, "127.0.0.7:1"},
        {"0.0.0.0", 5000, "127.0.0.1:5000"},
        {"::", 5000, "127.0.0.1:5000"},
        {"::1", 5000, "[::1]:5000"},
        {"::ffff:127.0.0.1", 9, "127.0.0.1:9"},
        {"127.0.0.1", 0, ""},
        {"192.168.1.5", 5000, ""},
        {"10.0.0.1", 5000, ""},
        {"2001:db8::1", 5000, ""},
    };
    for (const auto& c : cases) {
        auto ep = usableUdpRelay(ip(c.addr), c.port);
        if (!*c.expect) {
            EXPECT_FALSE(ep) << c.addr;
            continue;
        }
        ASSERT_TRUE(ep) << c.addr;
        // IPv6 needs brackets, or the port could not be told from the address: [::1]:5000.
        std::string text = ep->address().is_v6() ? "[" + ep->address().to_string() + "]" : ep->address().to_string();
        EXPECT_EQ(text + ":" + std::to_string(ep->port()), c.expect);
    }
}

TEST(Target, DialableHost) {
    // A host need not be ASCII: bytes above 0x7f pass, as does a name of 255 characters.
    for (std::string h : {std::string("example.test"), std::string("127.0.0.1"), std::string("::1"),
                          std::string(255, 'a'), std::string("\x80\xff")})
        EXPECT_TRUE(dialableHost(h)) << h;
    // The explicit length 3 keeps the embedded NUL; without it the string would end after "a" and
    // be a valid host. Spaces, control characters and 0x7f are refused wherever they stand.
    for (std::string h : {std::string(), std::string("a\0b", 3), std::string("a b"), std::string("a\r\nHost: x"),
                          std::string("a\tb"), std::string("a\x7f"), std::string("\x01"), std::string("x\x20")})
        EXPECT_FALSE(dialableHost(h));
    EXPECT_TRUE(dialableTarget("[2001:db8::1]:443"));
    // The line break comes after the port here, so checking the host part alone would not catch
    // it.
    EXPECT_FALSE(dialableTarget("a:80\r\nX: y"));
}

}  // namespace
}  // namespace vc
