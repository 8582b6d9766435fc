// The add command end to end: the built program, a fresh store, standard input.
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"
#include "common/json.h"
#include "test_support.h"

namespace {

using common::Json;
using testsupport::built_program;
using testsupport::read_file;
using testsupport::run;
using testsupport::RunOptions;
using testsupport::TempDir;

constexpr const char* kLink =
    "vless://2b3c4d5e-1111-2222-3333-444455556666@edge.example?type=xhttp&security=reality&pbk="
    "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc&sid=ab#Edge";

testsupport::RunResult add(const std::filesystem::path& store, const std::string& input) {
    RunOptions opt;
    opt.input = input;
    return run({built_program("vardakit").string(), "add", store.string()}, opt);
}

TEST(Add, LinkTwice) {
    TempDir dir;
    const auto store = dir / "store";
    auto first = add(store, std::string("\n  ") + kLink + "\n");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "1\n");
    auto second = add(store, kLink);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "0\n");

    auto manifest = common::parseJson(read_file(store / "profiles.json"));
    ASSERT_TRUE(manifest);
    ASSERT_EQ((*manifest)["profiles"].size(), 1u);
    const Json& entry = (*manifest)["profiles"][0];
    EXPECT_EQ(entry["kind"], "xhttp-reality");
    EXPECT_EQ(entry["name"], "Edge");
    EXPECT_EQ(entry["port"], 23400);
    const std::string id = entry["id"];
    EXPECT_TRUE(id.starts_with("own-"));

    const std::string text = read_file(store / (id + ".json"));
    auto doc = common::parseJson(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(common::canonicalJson(*doc), text);  // stored in the canonical form
    EXPECT_EQ(
        (*doc)["inbounds"],
        Json::parse(
            R"([{"listen":"127.0.0.1","port":23400,"protocol":"socks","settings":{"auth":"noauth","udp":true}}])"));
    EXPECT_EQ((*doc)["log"], Json::parse(R"({"loglevel":"warning"})"));
    // The id digests the outbound alone.
    EXPECT_EQ(id, common::makeId("own-", common::canonicalJson((*doc)["outbounds"][0])));
}

TEST(Add, DocumentsAndLinkLines) {
    TempDir dir;
    const auto store = dir / "store";
    const std::string docA =
        R"({"remarks":"A","outbounds":[{"protocol":"socks","settings":{"address":"127.0.0.1","port":1081}}],"inbounds":[{"port":9}]})";
    auto r = add(store, docA);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    // The same document with other white space, order, remarks, inbounds and log adds nothing.
    r = add(
        store,
        R"( { "log":{"loglevel":"debug"}, "outbounds" : [ {"settings":{"port":1081,"address":"127.0.0.1"},"protocol":"socks"} ], "remarks":"B" } )");
    EXPECT_EQ(r.out, "0\n");
    // An array with the same document twice and a new one: one added.
    r = add(store, "[" + docA +
                       R"(,{"outbounds":[{"protocol":"socks","settings":{"address":"127.0.0.1","port":1082}}]},)" +
                       docA + "]");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    r = add(store, "# list\ntrojan://pw@t.example:443#T\nss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.2:8388#SS\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    auto manifest = common::parseJson(read_file(store / "profiles.json"));
    ASSERT_EQ((*manifest)["profiles"].size(), 4u);
    EXPECT_EQ((*manifest)["profiles"][0]["name"], "A");
    EXPECT_EQ((*manifest)["profiles"][0]["kind"], "socks");
    EXPECT_EQ((*manifest)["profiles"][3]["kind"], "shadowsocks");
    EXPECT_EQ((*manifest)["profiles"][3]["port"], 23403);
}

TEST(Add, FailuresLeaveTheStoreAlone) {
    TempDir dir;
    const auto store = dir / "store";
    struct Case {
        std::string input;
        const char* message;
    };
    const Case cases[] = {
        {"", "Нет поддерживаемых профилей"},
        {std::string(kLink) + "\ngarbage", "Некорректная ссылка или неподдерживаемые параметры профиля"},
        {R"({"outbounds":[{"protocol":"freedom"}],"api":{}})", "Неподдерживаемая секция конфигурации Xray"},
        {"wg://k@1.2.3.4:1?dns=1", "Неизвестный параметр ссылки WireGuard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = add(store, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.message) + "\n");
        EXPECT_FALSE(std::filesystem::exists(store / "profiles.json"));
    }
}

}  // namespace
