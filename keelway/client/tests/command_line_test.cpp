// The program's command line, run as a process: which end each argument vector reaches,
// what it prints where, and its exit status.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/client/cmd_args.h"
#include "test_support.h"

namespace hc {
namespace {

// Standard output must match in full while standard error may hold more than err_contains, so the
// warning row for -n passes whatever the run prints after it. The order of those two messages has
// a test of its own.
struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;           // exact standard output
    std::string err_contains;  // a text standard error holds ("" : nothing at all)
};

// The text comes from the same option table the program uses, so rewording an option needs no
// change here. The added newline is the one printed after the help.
std::string help_text() {
    return make_client_options().help() + "\n";
}

TEST(ClientCommandLine, EndsByArguments) {
    const std::string version = "keelway_client 1.3.0\n";
    // "F" names a file that is not in the directory, so rows that get as far as the run end with a
    // parsing failure and status 1. The version wins over both the help and the export and ends
    // with 0, while the help goes to standard output but ends with 1. With --setup-wizard=false
    // the parsed value is false, so the complaint about the first argument does not appear.
    const Case cases[] = {
        {"no arguments in an empty directory: the default settings file",
         {},
         1,
         "",
         "run_client: Failed parsing configuration: "},
        {"-v", {"-v"}, 0, version, ""},
        {"--version", {"--version"}, 0, version, ""},
        {"-v before -h", {"-v", "-h"}, 0, version, ""},
        {"-h", {"-h"}, 1, help_text(), ""},
        {"an unknown option", {"--bogus"}, 1, "", "Option \u2018bogus\u2019 does not exist\n"},
        {"a trailing -l", {"-l"}, 1, "", "Option \u2018l\u2019 is missing an argument\n"},
        {"--setup-wizard not first",
         {"-c", "F", "--setup-wizard"},
         1,
         "",
         "KEELWAY_CLIENT_APP main: --setup-wizard must be the first argument"},
        {"--setup-wizard=false, then the run",
         {"--setup-wizard=false", "-c", "F"},
         1,
         "",
         "run_client: Failed parsing configuration: "},
        {"-n without the export: a warning, then the run",
         {"-n", "x", "-c", "F"},
         1,
         "",
         "KEELWAY_CLIENT_APP main: --name is only used together with --export-deeplink and is ignored"},
        {"the export with an unknown level",
         {"--export-deeplink", "-l", "verbose"},
         1,
         "",
         "KEELWAY_CLIENT_APP main: Unexpected log level: verbose"},
        {"-v with the export", {"-v", "--export-deeplink"}, 0, version, ""},
        {"the export of a missing file", {"--export-deeplink", "-c", "F"}, 1, "", "Failed parsing configuration: "},
    };
    // The rows share this directory, and it has to stay without a keelway_client.toml: the row
    // with no arguments relies on the default settings file being absent.
    testsupport::TempDir dir("kw-cli");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{testsupport::built_program("keelway_client").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::RunOptions opt;
        // The default settings file is a relative name, so the working directory decides which
        // file the program would pick up.
        opt.cwd = dir.path();
        testsupport::RunResult r = testsupport::run(argv, opt);
        EXPECT_EQ(r.status, c.status) << r.err;
        // For the failing rows this also shows that nothing reached standard output, since their
        // expected text is empty.
        EXPECT_EQ(r.out, c.out);
        if (c.err_contains.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
        }
    }
}

TEST(ClientCommandLine, RunAndNameWarningComeInOrder) {
    testsupport::TempDir dir("kw-cli");
    testsupport::RunOptions opt;
    opt.cwd = dir.path();
    auto r = testsupport::run({testsupport::built_program("keelway_client").string(), "-n", "x"}, opt);
    // The status comes from the failed read of the settings; the ignored --name is a warning and
    // does not stop the run.
    EXPECT_EQ(r.status, 1);
    size_t warning = r.err.find("--name is only used together with --export-deeplink");
    size_t run = r.err.find("Failed parsing configuration");
    ASSERT_NE(warning, std::string::npos) << r.err;
    // Needed before the comparison: npos is the largest size_t, so a missing second message would
    // otherwise count as coming later.
    ASSERT_NE(run, std::string::npos) << r.err;
    EXPECT_LT(warning, run);
}

TEST(ClientCommandLine, SetupWizardGetsTheArgumentBlock) {
    // block is the arguments after --setup-wizard, each followed by a zero byte and joined
    // together. "ab" and "c" give a, b, 0, c, 0, which is 5 bytes; an empty argument still leaves
    // its own zero byte. The lengths are spelled out because a string built from a plain literal
    // would end at the first zero.
    struct WizardCase {
        std::vector<std::string> args;
        std::string block;
    };
    const WizardCase cases[] = {
        {{"--setup-wizard", "ab", "c"}, std::string("ab\0c\0", 5)},
        {{"--setup-wizard"}, ""},
        {{"--setup-wizard", "", "-c"}, std::string("\0-c\0", 4)},
    };
    testsupport::TempDir dir("kw-wizard");
    for (const WizardCase& c : cases) {
        std::string record = (dir / "block").string();
        // Without this a record left by the previous row could satisfy the checks below even if
        // the present run wrote nothing.
        std::filesystem::remove(record);
        std::vector<std::string> argv{testsupport::built_program("keelway_client_wizard_double").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::RunOptions opt;
        opt.env = {{"KEELWAY_WIZARD_RECORD", record}};
        auto r = testsupport::run(argv, opt);
        // The wizard's status is the process's.
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // A bare --setup-wizard expects zero bytes, so the file's existence has to be shown apart
        // from its content.
        ASSERT_TRUE(std::filesystem::exists(record));
        EXPECT_EQ(testsupport::read_file(record), c.block);
    }
}

TEST(ClientCommandLine, RealWizardRunsForTheFirstArgument) {
    // The program's own wizard: its version, not the client's parser.
    auto r = testsupport::run({testsupport::built_program("keelway_client").string(), "--setup-wizard", "--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1.3.0"), std::string::npos) << r.out;
    // The client's own version line also contains 1.3.0, so the check above cannot tell the two
    // apart; this one rules out that the client's parser answered.
    EXPECT_EQ(r.out.find("keelway_client 1.3.0\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace hc
