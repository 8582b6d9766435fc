#include "commands.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "store.h"
#include "test_support.h"

using namespace vardakit;
using testsupport::TempDir;

namespace {

std::string failureOf(const std::vector<std::string>& args, const std::string& input = "") {
    try {
        run(args, [&] { return input; });
    } catch (const std::exception& e) {
        return failureMessage(e);
    }
    return "<success>";
}

testsupport::RunResult runTool(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{testsupport::built_program("vardakit").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions opt;
    opt.input = input;
    return testsupport::run(argv, opt);
}

}  // namespace

TEST(CommandDispatch, WrongWordCountsAreBadCommands) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"qr"},
        {"qr", "s"},
        {"qr", "s", "id", "x"},
        {"copy-json"},
        {"copy-json", "s"},
        {"copy-json", "s", "id", "x"},
        {"delete"},
        {"delete", "s"},
        {"export"},
        {"export", "s"},
        {"export", "s", "b.zip"},
        {"preserve"},
        {"preserve", "a"},
        {"preserve", "a", "b", "c"},
        {"add"},
        {"add", "s", "x"},
        {"subscribe"},
        {"subscribe", "s", "x"},
        {"unknown", "s"},
        {"unknown", "s", "x"},
        {"ADD", "s"},
        {"Delete", "s", "id"},
        {"qr ", "s", "id"},
        {"", "s"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += "[" + a + "]";
        EXPECT_EQ(failureOf(args), kBadCommand) << joined;
    }
}

TEST(CommandDispatch, RightWordCountsReachTheirCommands) {
    TempDir dir;
    const std::string missing = (dir / "missing").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // Ids are checked before the store is opened.
        {{"delete", missing, "profiles"}, "Недопустимый профиль"},
        {{"delete", missing, "a", "b", "a"}, "Недопустимый профиль"},
        {{"export", missing, "x.zip", "../x"}, "Недопустимый профиль"},
        {{"delete", missing, "a"}, kStoreError},  // the store cannot be opened
        {{"export", missing, "x.zip", "a"}, kStoreError},
        {{"copy-json", missing, "a"}, "Выберите профиль сервера"},
        {{"subscribe", missing}, kBadSubscription},  // empty input is no JSON record
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.args), c.message) << c.args[0];
    EXPECT_EQ(failureOf({"preserve", missing, (dir / "new").string()}), "<success>");  // nothing to carry
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(CommandDispatch, SubscribeNeedsAJsonRecord) {
    TempDir dir;
    for (const char* input : {"varda-profile:1:eJwrSS0uAQAEXQHB", "https://example.invalid/sub", "[1]", "\"x\"", "{"})
        EXPECT_EQ(failureOf({"subscribe", dir.path().string()}, input), kBadSubscription) << input;
}

TEST(CommandProgram, StandardInputLimitIsOneMebibyte) {
    TempDir dir;
    const std::string store = (dir / "s").string();
    for (const char* cmd : {"add", "subscribe"}) {
        auto over = runTool({cmd, store}, std::string(kMaxInput + 1, ' '));
        EXPECT_EQ(over.status, 1) << cmd;
        EXPECT_EQ(over.err, std::string(kBadLink) + "\n") << cmd;
        EXPECT_EQ(over.out, "") << cmd;

        auto exact = runTool({cmd, store}, std::string(kMaxInput, ' '));
        EXPECT_NE(exact.err, std::string(kBadLink) + "\n") << cmd;  // proceeds to the import itself
        EXPECT_EQ(exact.out, "") << cmd;
    }
    // The commands themselves answer: white space holds no profile and is no JSON record.
    EXPECT_EQ(runTool({"add", store}, std::string(kMaxInput, ' ')).err, "Нет поддерживаемых профилей\n");
    EXPECT_EQ(runTool({"subscribe", store}, std::string(kMaxInput, ' ')).err, std::string(kBadSubscription) + "\n");
}

TEST(CommandProgram, FailuresPrintOneLineAndNothingOnStandardOutput) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, "Неверная команда\n"},
        {{"export", "s", "b.zip"}, "Неверная команда\n"},
        {{"qr", "s"}, "Неверная команда\n"},
        {{"add"}, "Неверная команда\n"},
        {{"delete", (dir / "nope").string(), "own-00000000000000000001"}, "Ошибка хранилища профилей\n"},
    };
    for (const auto& c : cases) {
        auto r = runTool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CommandProgram, StorageErrorForUnreadableManifest) {
    TempDir dir;
    std::filesystem::create_directories(dir / "s" / "profiles.json");
    auto r = runTool({"copy-json", (dir / "s").string(), "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Ошибка хранилища профилей\n");
}
