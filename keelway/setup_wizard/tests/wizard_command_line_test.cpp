/*
 * Checks the setup wizard's command line, from raw argument buffers to the built client program,
 * by exit status and output text. Apart from the last test everything runs in process:
 * NUL-separated buffers go through run_setup_wizard with both output streams captured, while
 * splitting, help texts and the step from parsed options to WizardArgs are checked by direct
 * calls. The wizard mode and the stored arguments outlive a run, so one test makes three runs in a
 * row to show that each starts from the reset state. The last test starts the client as a child
 * process and compares its help with the golden file also used in process.
 */
#include <gtest/gtest.h>

#include "keelway/setup_wizard/wizard.h"
#include "test_support.h"

namespace hc::wizard {
namespace {

using std::string_literals::operator""s;

struct Outcome {
    int32_t status;
    std::string out;
    std::string err;
};

// Takes pointer and length apart, so that a test can pass combinations a std::string cannot give,
// such as a null pointer with length 5. Both captures have to be ended here: googletest allows one
// capture of a stream at a time, and one left open would abort the next call.
Outcome run_buffer(const uint8_t* data, size_t length) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int32_t status = run_setup_wizard(data, length);
    // Text still held in the stdio buffers has to reach the redirected descriptors before the
    // captures are read back.
    std::fflush(stdout);
    std::fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {status, out, err};
}

// The size leaves out the string's own terminator, so a NUL reaches the wizard only where the test
// text spells it out. "--version" therefore arrives as 9 bytes with no NUL at the end.
Outcome run_text(const std::string& buffer) {
    return run_buffer(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
}

std::string usage_error(const std::string& text) {
    return "error: " + text +
           "\n\nUsage: keelway_client --setup-wizard [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Past the parse: an interactive run needs a terminal on standard input (the tests have
// none), a non-interactive one an endpoint variant.
const std::string NO_TERMINAL =
    "Error: Interactive mode requires a terminal (TTY).\nPlease run keelway_client --setup-wizard from a terminal, "
    "or use non-interactive mode:\n  keelway_client --setup-wizard --help\n";

// Each row is one complete run with its exact exit status, stdout and stderr: 0 for help and
// version, 2 for refused arguments, and 1 for arguments that parse but then stop at the missing
// terminal. The rows use the s suffix because a plain literal converted to std::string would end
// at its first NUL. When adding a row, don't put a digit straight after \0, as the compiler would
// read both as one octal escape.
TEST(WizardEntry, ArgumentBuffers) {
    const std::string no_variant = usage_error(
        "Additional arguments required for non-interactive mode\n\nMust be provided either:\n1. All required "
        "options separately:\n   --address <address> --hostname <host> --creds <username>:<password>\n\nOR\n2. A "
        "configuration file generated on endpoint:\n   --endpoint_config <endpoint_config>\n\nOR\n3. A deep-link "
        "URI:\n   --deeplink \"kw://...\"\n\nNote: Cannot mix these variants");
    // The list names only what is still missing, so it fits the row that gives --hostname. The
    // --cert row has to spell out a longer list, because there the host name is missing as well.
    const std::string missing_manual =
        "the following required arguments were not provided:\n  --creds <creds>\n  --address <address>";
    struct Case {
        const char* what;
        std::string buffer;
        int32_t status;
        std::string out;  // exact, unless `out_contains`
        std::string err;
        bool out_contains = false;
    } cases[] = {
        {"no arguments start interactive mode", "", 1, "", NO_TERMINAL},
        {"-m NUL non-interactive NUL: two arguments, --settings then required", "-m\0non-interactive\0"s, 2, "",
         usage_error("the following required arguments were not provided:\n  --settings <settings>")},
        {"two arguments", "-m\0non-interactive\0--settings\0s.toml\0"s, 2, "", no_variant},
        {"--custom_sni alone", "-m\0non-interactive\0--settings\0s.toml\0--custom_sni\0s\0"s, 2, "", no_variant},
        {"an empty argument is an empty value", "-a\0\0"s, 2, "",
         usage_error("a value is required for '--address <address>' but none was supplied")},
        {"no trailing NUL", "--version", 0, "Keelway CLI Client Setup Wizard 1.3.0\n", ""},
        {"-V", "-V\0"s, 0, "Keelway CLI Client Setup Wizard 1.3.0\n", ""},
        {"--mode twice", "--mode\0interactive\0--mode\0interactive\0"s, 2, "",
         usage_error("the argument '--mode <mode>' cannot be used multiple times")},
        {"--mode batch", "--mode\0batch\0"s, 2, "",
         usage_error("invalid value 'batch' for '--mode <mode>'\n  [possible values: interactive, non-interactive]")},
        {"--hostname alone", "--hostname\0h.test\0"s, 2, "", usage_error(missing_manual)},
        {"--cert alone", "--cert\0c.pem\0"s, 2, "",
         usage_error("the following required arguments were not provided:\n  --hostname <host>\n  --creds "
                     "<creds>\n  --address <address>")},
        {"--endpoint_config with --deeplink", "--endpoint_config\0e.toml\0--deeplink\0kw://x\0"s, 2, "",
         usage_error("the argument '--endpoint_config <endpoint_config>' cannot be used with '--deeplink <deeplink>'")},
        {"--deeplink with a manual option", "-d\0kw://x\0-n\0h\0-c\0u:p\0-a\0a:1\0"s, 2, "",
         usage_error("the argument '--deeplink <deeplink>' cannot be used with '--hostname <host>'")},
        {"--endpoint_config with --custom_sni parses", "--endpoint_config\0e.toml\0--custom_sni\0s.test\0"s, 1, "",
         NO_TERMINAL},
        {"non-interactive without --settings", "--mode\0non-interactive\0--endpoint_config\0e.toml\0"s, 2, "",
         usage_error("the following required arguments were not provided:\n  --settings <settings>")},
        {"a stray positional", "extra\0"s, 2, "", usage_error("unexpected argument 'extra' found")},
        {"an unknown option", "--colour\0red\0"s, 2, "", usage_error("unexpected argument '--colour' found")},
        {"a missing value", "--settings\0"s, 2, "",
         usage_error("a value is required for '--settings <settings>' but none was supplied")},
        {"the byte 0xFF", "-a\0\xff\0"s, 2, "", "Setup wizard arguments must be valid UTF-8.\n"},
        {"-h: short description and examples", "-h\0"s, 0,
         "Generate configuration files for Keelway CLI Client\n\nUsage: keelway_client --setup-wizard [OPTIONS]", "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = run_text(c.buffer);
        EXPECT_EQ(r.status, c.status);
        // Only the short help row sets out_contains and is matched by its beginning; stderr is
        // compared exactly for that row too.
        if (c.out_contains) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
    }
    // A null pointer with a length is refused with status 2, whereas null with length 0 counts as
    // an empty argument list and gets as far as the terminal check, which gives status 1.
    Outcome null_run = run_buffer(nullptr, 5);
    EXPECT_EQ(null_run.status, 2);
    EXPECT_EQ(null_run.err, "Invalid setup wizard arguments.\n");
    Outcome null_empty = run_buffer(nullptr, 0);
    EXPECT_EQ(null_empty.status, 1);
    EXPECT_EQ(null_empty.err, NO_TERMINAL);
    EXPECT_TRUE(is_interactive_mode());
}

// A NUL ends an argument rather than separating two, so "\0" is one empty argument and "\0\0" is
// two. A last piece without its NUL still counts: "a\0b" gives "a" and "b". Empty text gives no
// argument at all, which is what lets a bare --setup-wizard start interactive mode.
TEST(WizardEntry, Splitting) {
    struct Case {
        std::string text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"\0"s, {""}},
        {"\0\0"s, {"", ""}},
        {"-a\0\0"s, {"-a", ""}},
        {"--help", {"--help"}},
        {"a\0b"s, {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_arguments(c.text), c.args);
    }
}

TEST(WizardEntry, HelpTexts) {
    std::string long_help = wizard_help(true);
    std::string short_help = wizard_help(false);
    EXPECT_TRUE(long_help.starts_with("Generate configuration files for Keelway CLI Client.\n\nTYPICAL WORKFLOW:\n"));
    EXPECT_NE(long_help.find("2. Run: keelway_client --setup-wizard --mode non-interactive --endpoint_config "
                             "<config> --settings keelway_client.toml\n"),
              std::string::npos);
    EXPECT_NE(long_help.find("  keelway_client --setup-wizard --mode non-interactive --deeplink \"kw://...\" "
                             "--settings keelway_client.toml\n"),
              std::string::npos);
    // The first line is the same as in the long help but without the full stop, and the workflow
    // part is left out.
    EXPECT_TRUE(short_help.starts_with("Generate configuration files for Keelway CLI Client\n\n"));
    EXPECT_EQ(short_help.find("TYPICAL WORKFLOW"), std::string::npos);
    for (const std::string* h : {&long_help, &short_help}) {
        EXPECT_NE(h->find("EXAMPLES:\n    # Interactive mode (guided setup):\n    keelway_client --setup-wizard\n"),
                  std::string::npos);
        // Being an ends_with check, this also fails if text is added after the last example.
        EXPECT_TRUE(
            h->ends_with("        -n vpn.example.com \\\n        -c myuser:qelbrintox \\\n        --cert "
                         "server.pem \\\n        --settings client.toml\n"));
        // The option order of the help.
        size_t last = 0;
        // The placeholder belongs to the search text. With the bare option name, find would stop
        // at the workflow lines near the top of the long help, which already use --mode and
        // --endpoint_config <config>, and the positions would say nothing about the option list.
        for (const char* o : {"--mode <mode>", "--address <address>", "--hostname <host>", "--creds <creds>",
                              "--cert <cert>", "--settings <settings>", "--custom_sni <custom_sni>",
                              "--endpoint_config <endpoint_config>", "--deeplink <deeplink>"}) {
            size_t at = h->find(o);
            // This has to stop the test before the comparison below, because npos is the largest
            // size_t and would pass as a later position.
            ASSERT_NE(at, std::string::npos) << o;
            EXPECT_GT(at, last) << o;
            last = at;
        }
    }
    // The whole long help, as `keelway_client --setup-wizard --help` prints it.
    std::string golden = testsupport::read_file(testsupport::source_dir() / "keelway/setup_wizard/tests/data/help.txt");
    // Any change of wording in the long help needs the same change in help.txt, which the test
    // through the real program reads as well.
    EXPECT_EQ(long_help, golden);
}

// The first element of argv stands for the program name and is not parsed as an option.
// Credentials split at the first colon, so "u:p:q" becomes user "u" with password "p:q", and ":"
// gives two empty strings, which differs from no credentials. Fields a row doesn't name keep their
// defaults and are compared too.
TEST(WizardEntry, ReadWizardArgs) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        WizardArgs args;
    } cases[] = {
        {"nothing", {"p"}, {}},
        {"two addresses in order",
         {"p", "-a", "10.0.0.1:443", "-n", "h.test", "-c", "u:p:q", "-a", "host.test:8443"},
         {.addresses = std::vector<std::string>{"10.0.0.1:443", "host.test:8443"},
          .hostname = "h.test",
          .credentials = Credentials{"u", "p:q"}}},
        {"creds without a colon give none",
         {"p", "-a", "a:1", "-n", "h", "-c", "user"},
         {.addresses = std::vector<std::string>{"a:1"}, .hostname = "h"}},
        {"empty user name and password",
         {"p", "-a", "a:1", "-n", "h", "--creds=:"},
         {.addresses = std::vector<std::string>{"a:1"}, .hostname = "h", .credentials = Credentials{"", ""}}},
        {"the other fields",
         {"p", "-e", "e.toml", "--custom_sni", "s", "--settings", "x.toml"},
         {.custom_sni = "s", .endpoint_config = "e.toml", .settings = "x.toml"}},
        {"deep link", {"p", "-d", "kw://abc"}, {.deeplink = "kw://abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = parse_wizard_command_line(c.argv);
        // The streamed part is evaluated only when the assertion fails, so std::get<ParseEnd> is
        // not reached while the outcome holds ParsedOptions.
        ASSERT_TRUE(std::holds_alternative<ParsedOptions>(outcome)) << std::get<ParseEnd>(outcome).err;
        EXPECT_EQ(read_wizard_args(std::get<ParsedOptions>(outcome)), c.args);
    }
}

// The first run leaves non-interactive mode and a stored deep link behind. The second, without
// arguments, must find neither, or options of one run would leak into the next within the same
// process.
TEST(WizardEntry, RunsDoNotSeeEachOther) {
    auto first = start_wizard_run(PROGRAM_NAME, {"-m", "non-interactive", "--settings", "s.toml", "-d", "kw://x"});
    ASSERT_TRUE(std::holds_alternative<ParsedOptions>(first));
    *lock_wizard_args() = read_wizard_args(std::get<ParsedOptions>(first));
    // start_wizard_run has already set the mode from -m; the arguments are stored by the test
    // itself in the line above.
    EXPECT_FALSE(is_interactive_mode());
    EXPECT_EQ(wizard_mode_name(wizard_mode()), "NonInteractive");
    EXPECT_EQ(lock_wizard_args()->deeplink, std::optional<std::string>("kw://x"));

    auto second = start_wizard_run(PROGRAM_NAME, {});
    ASSERT_TRUE(std::holds_alternative<ParsedOptions>(second));
    EXPECT_TRUE(is_interactive_mode());
    EXPECT_EQ(*lock_wizard_args(), WizardArgs{});

    // A failed parse leaves the reset state too.
    set_wizard_mode(WizardMode::NonInteractive);
    // The capture keeps the expected parse error out of the test log; its text is not looked at
    // here, but the capture still has to be ended.
    testing::internal::CaptureStderr();
    auto third = start_wizard_run(PROGRAM_NAME, {"--mode", "batch"});
    testing::internal::GetCapturedStderr();
    // A run that stops at the parse gives its exit status instead of options. If it gave options,
    // std::get would throw and fail the test.
    EXPECT_EQ(std::get<int32_t>(third), 2);
    EXPECT_TRUE(is_interactive_mode());
}

// The real program's entry: keelway_client hands the arguments after "--setup-wizard" over.
TEST(WizardEntry, HelpThroughTheEntry) {
    // Needs the keelway_client program to be built before the tests run.
    auto r = testsupport::run({testsupport::built_program("keelway_client").string(), "--setup-wizard", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, testsupport::read_file(testsupport::source_dir() / "keelway/setup_wizard/tests/data/help.txt"));
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace hc::wizard
