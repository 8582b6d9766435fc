/*
 * Lays command-line arguments over settings that stand for a file's values, then looks at the
 * option parser alone. The first test parses an argument list, seeds a new config, lets
 * apply_cmd_args change it, and compares the return value, the two settings and the exact log
 * lines. The second reads the defaults from a bare command line and checks the order of options in
 * the help text.
 */
#include "keelway/client/cmd_args.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace hc {
namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// file_skip and file_level are the config before the call; skip and level are what it must hold
// afterwards, even when result is false. An empty lines means that nothing may be logged.
struct Case {
    const char* what;
    std::vector<std::string> args;
    bool file_skip;
    LogLevel file_level;
    bool result;
    bool skip;
    LogLevel level;
    Lines lines;
};

// The line is compared whole, so the prefix and the wording have to match what apply_cmd_args logs
// to the letter.
std::pair<LogLevel, std::string> info(const std::string& text) {
    return {LOG_LEVEL_INFO, "KeelwayCliUtils apply_cmd_args: " + text};
}

TEST(ApplyCmdArgs, Overrides) {
    // The default of -l is "info", yet a file level of TRACE survives the row that gives just -c:
    // an override needs the option to be present, not merely to have a value. In the last row -s
    // has already been applied when "Info" is refused, and that change stays.
    const Case cases[] = {
        {"nothing given", {}, false, LOG_LEVEL_WARN, true, false, LOG_LEVEL_WARN, {}},
        {"-s when the file says true", {"-s"}, true, LOG_LEVEL_INFO, true, true, LOG_LEVEL_INFO, {}},
        {"-s when the file says false",
         {"-s"},
         false,
         LOG_LEVEL_INFO,
         true,
         true,
         LOG_LEVEL_INFO,
         {info("Skip verification value was overwritten: old=false, new=true")}},
        {"-l equal to the file's level", {"-l", "info"}, false, LOG_LEVEL_INFO, true, false, LOG_LEVEL_INFO, {}},
        {"-l different",
         {"-l", "debug"},
         false,
         LOG_LEVEL_INFO,
         true,
         false,
         LOG_LEVEL_DEBUG,
         {info("Log Level value was overwritten: old=LOG_LEVEL_INFO, new=LOG_LEVEL_DEBUG")}},
        {"--loglevel=trace over error",
         {"--loglevel=trace"},
         false,
         LOG_LEVEL_ERROR,
         true,
         false,
         LOG_LEVEL_TRACE,
         {info("Log Level value was overwritten: old=LOG_LEVEL_ERROR, new=LOG_LEVEL_TRACE")}},
        {"the default -l does not count", {"-c", "x.toml"}, false, LOG_LEVEL_TRACE, true, false, LOG_LEVEL_TRACE, {}},
        {"-l unknown after an -s change",
         {"-s", "-l", "Info"},
         false,
         LOG_LEVEL_WARN,
         false,
         true,
         LOG_LEVEL_WARN,
         {info("Skip verification value was overwritten: old=false, new=true"),
          {LOG_LEVEL_ERROR, "KeelwayCliUtils apply_cmd_args: Unexpected log level: Info"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words{"keelway_client"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so that vector must be complete before this
        // loop; growing it later could move the strings and leave argv dangling.
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        cxxopts::Options options = make_client_options();
        cxxopts::ParseResult parsed = options.parse(static_cast<int>(argv.size()), argv.data());
        KeelwayConfig config;
        config.endpoint.skip_verification = c.file_skip;
        config.loglevel = c.file_level;
        // The capture starts after parsing and seeding, so the lines it holds come from
        // apply_cmd_args.
        test::LogCapture capture;
        EXPECT_EQ(apply_cmd_args(config, parsed), c.result);
        EXPECT_EQ(capture.lines(), c.lines);
        EXPECT_EQ(config.endpoint.skip_verification, c.skip);
        EXPECT_EQ(config.loglevel, c.level);
    }
}

TEST(ClientOptions, TableAndDefaults) {
    cxxopts::Options options = make_client_options();
    const char* argv[] = {"keelway_client"};
    cxxopts::ParseResult parsed = options.parse(1, argv);
    EXPECT_EQ(parsed["config"].as<std::string>(), "keelway_client.toml");
    EXPECT_EQ(parsed["loglevel"].as<std::string>(), "info");
    EXPECT_EQ(parsed["name"].as<std::string>(), "");
    EXPECT_FALSE(parsed["export-deeplink"].as<bool>());
    EXPECT_FALSE(parsed["setup-wizard"].as<bool>());
    EXPECT_FALSE(parsed["s"].as<bool>());
    // count tells how often an option was given, so a default value does not raise it.
    EXPECT_EQ(parsed.count("version"), 0u);
    EXPECT_EQ(parsed.count("help"), 0u);
    // The help lists the options in the order of the table.
    std::string help = options.help();
    // The spaces around -s matter: a bare "-s" would also match inside "--setup-wizard".
    std::vector<std::string> order{"--version",         " -s ",           "--config", "--loglevel", "--name",
                                   "--export-deeplink", "--setup-wizard", "--help"};
    size_t at = 0;
    for (const auto& o : order) {
        // Searching from the previous hit is what checks the order: an option listed before its
        // predecessor is not found from there on.
        size_t found = help.find(o, at);
        ASSERT_NE(found, std::string::npos) << o << "\n" << help;
        at = found;
    }
    EXPECT_NE(help.find("Keelway console client"), std::string::npos);
    EXPECT_NE(help.find("keelway_client"), std::string::npos);
}

}  // namespace
}  // namespace hc
