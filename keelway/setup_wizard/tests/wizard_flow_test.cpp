// Whole wizard runs through the entry keelway_client calls (the test driver hands the
// arguments over the same way), standard input from a pipe, in a directory of their own;
// and the settings questions in non-interactive mode.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "keelway/deeplink/deeplink.h"
#include "keelway/setup_wizard/prompt.h"
#include "keelway/setup_wizard/settings_questions.h"
#include "keelway/setup_wizard/settings_reader.h"
#include "wizard_certs.h"

namespace hc::wizard {
namespace {

// The smallest config the tests use that gives a usable endpoint: host name, one address, user
// name and password. The configs for the refusals each lack or empty at least one of these.
const std::string ENDPOINT_CONFIG =
    "hostname = \"cfg.test\"\naddresses = [\"10.1.1.1:443\"]\nusername = \"u\"\npassword = \"p\"\n";

// Builds the exact closing text of a successful run. The path appears three times and must be
// spelled as it was given to --settings: a relative "link.toml" is printed as "link.toml", not as
// a full path.
std::string summary(const std::string& path) {
    std::string heavy;
    std::string light;
    // Each line character takes three bytes in UTF-8, so std::string's count-and-char constructor
    // can't repeat it; the loop appends it 63 times.
    for (int i = 0; i < 63; ++i) {
        heavy += "═";
        light += "─";
    }
    return "\n" + heavy + "\n                    Setup Complete!\n" + heavy + "\n\nConfiguration file created:\n  • " +
           path + "  - Client settings\n\n" + light + "\n                      Next Steps\n" + light +
           "\n\n1. Start the client:\n   sudo ./keelway_client -c " + path +
           "\n\n2. For advanced settings (exclusions, DNS, kill switch), edit:\n   " + path +
           "\n\nSee https://docs.keelway.example/client for documentation.\n\nRun `keelway_client --setup-wizard -h` "
           "for all available options.\n";
}

// Each test gets its own fixture object and so its own temporary directory. The wizard runs as a
// child process with that directory as its working directory, so relative names in the arguments
// mean files in dir_.
class WizardFlow : public ::testing::Test {
protected:
    // Takes the arguments by value because the program and "--setup-wizard" are put in front of
    // them.
    testsupport::RunResult wizard(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {testsupport::built_program("keelway_wizard_test_driver").string(), "--setup-wizard"});
        return testsupport::run(args, {.cwd = dir_.path()});
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Uses EXPECT because googletest's ASSERT macros can't be used in a function that returns a
    // value. If the file doesn't parse, default settings come back, so the caller's checks go on
    // instead of std::get throwing.
    Settings read_settings(const std::string& name) const {
        auto read = deserialize_settings(testsupport::read_file(dir_ / name));
        EXPECT_TRUE(std::holds_alternative<Settings>(read));
        return std::holds_alternative<Settings>(read) ? std::get<Settings>(read) : Settings{};
    }
    // Keeps only the permission bits, without the file type. The struct starts zeroed, so a failed
    // stat gives 0, which doesn't match the expected 0600.
    static unsigned mode_of(const std::string& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    testsupport::TempDir dir_{"kw-wizard-flow"};
};

TEST_F(WizardFlow, FromAnEndpointConfigOverAnExistingFile) {
    testsupport::write_file(dir_ / "endpoint.toml",
                            "hostname = \"cfg.test\"\naddresses = [\"10.1.1.1:443\"]\nusername = \"u\"\npassword = "
                            "\"p\"\nupstream_protocol = \"http2\"\n");
    // The old file is readable by others on purpose: the check for 0600 below shows that the
    // written file, which holds a password, doesn't take over the wider mode.
    testsupport::write_file(dir_ / "client.toml", "old text", 0644);
    auto r = wizard({"-m", "non-interactive", "-e", path("endpoint.toml"), "--settings", path("client.toml")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "The settings are successfully built\n" + summary(path("client.toml")));
    Settings s = read_settings("client.toml");
    EXPECT_EQ(s.endpoint.hostname, "cfg.test");
    // The config names neither a TLS profile nor a listener, so this value and the tun listener
    // below are what the wizard fills in by itself.
    EXPECT_EQ(s.endpoint.tls_profile, "chrome");
    EXPECT_TRUE(std::holds_alternative<TunListener>(s.listener));
    EXPECT_EQ(mode_of(path("client.toml")), 0600u);
    // Nothing but the written file is left behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        ++files;
    }
    // The two files are endpoint.toml and client.toml; a third would be a leftover of the write.
    EXPECT_EQ(files, 2u);
}

TEST_F(WizardFlow, FromADeepLinkAndFromManualOptions) {
    DeepLinkConfig c;
    c.hostname = "link.test";
    c.addresses = {"10.2.2.2:443"};
    c.username = "lu";
    c.password = "lp";
    // encode_deeplink gives a variant; std::get throws and fails the test if it holds no link.
    std::string link = std::get<std::string>(encode_deeplink(c));
    auto r = wizard({"-m", "non-interactive", "-d", link, "--settings", "link.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With a deep link the run first shows what the link contains, so stdout is checked at its
    // start and its end, not as a whole as for the config file.
    EXPECT_TRUE(r.out.starts_with("\n  Hostname:          link.test\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\nThe settings are successfully built\n" + summary("link.toml"))) << r.out;
    EXPECT_EQ(read_settings("link.toml").endpoint.password, "lp");

    test::WizardCerts certs;
    std::string pem = certs.self_signed("manual", "/CN=manual.test");
    // The certificate helper works in a directory of its own, so the PEM text is copied to where
    // the child finds the relative name manual.pem.
    testsupport::write_file(dir_ / "manual.pem", pem);
    r = wizard({"-m", "non-interactive", "-a", "10.3.3.3:443", "-a", "m.test:8443", "-n", "manual.test", "-c",
                "mu:mp:x", "--cert", "manual.pem", "--settings", "manual.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    Settings s = read_settings("manual.toml");
    // Both -a values are kept in the order given, and "mu:mp:x" splits at the first colon, which
    // leaves "mp:x" as the password.
    EXPECT_EQ(s.endpoint.addresses, (std::vector<std::string>{"10.3.3.3:443", "m.test:8443"}));
    EXPECT_EQ(s.endpoint.password, "mp:x");
    // The settings hold the PEM text itself, not the file name given to --cert.
    EXPECT_EQ(s.endpoint.certificate, std::optional<std::string>(pem));
    EXPECT_FALSE(s.endpoint.skip_verification);
}

TEST_F(WizardFlow, Refusals) {
    testsupport::write_file(dir_ / "endpoint.toml", ENDPOINT_CONFIG);
    // The wizard doesn't create missing parent directories; the write fails with the system's
    // message, and the closing summary must not appear.
    auto r = wizard({"-m", "non-interactive", "-e", "endpoint.toml", "--settings", "missing-dir/client.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Couldn't write the settings to a file: No such file or directory\n");
    EXPECT_EQ(r.out.find("Setup Complete"), std::string::npos);
    // A directory as the target fails too, but only the wizard's own part of the message is
    // compared, not the reason that follows it.
    r = wizard({"-m", "non-interactive", "-e", "endpoint.toml", "--settings", "."});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Couldn't write the settings to a file: ")) << r.err;
    // Without -m the run is interactive, so it is refused for lack of a terminal even though an
    // endpoint config is given.
    r = wizard({"-e", "endpoint.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Interactive mode requires a terminal (TTY).\n")) << r.err;
    r = wizard({"-m", "non-interactive", "-e", "none.toml", "--settings", "x.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to read endpoint config file:\nNo such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.toml"));
}

// Settings the client would refuse are never written: every source ends with a host
// name, addresses and credentials, or the wizard stops naming the field.
TEST_F(WizardFlow, UnusableEndpointsStop) {
    testsupport::write_file(dir_ / "wrapped.toml", "[endpoint]\n" + ENDPOINT_CONFIG);
    // User name and password are missing here as well, yet the expected message names the host
    // name: only one field is reported, and hostname comes before those two. In the next config
    // addresses likewise comes before the missing password.
    testsupport::write_file(dir_ / "no-host.toml", "hostname = \"\"\naddresses = [\"10.1.1.1:443\"]\n");
    testsupport::write_file(dir_ / "empty-address.toml", "hostname = \"h\"\naddresses = [\"\"]\nusername = \"u\"\n");
    testsupport::write_file(dir_ / "no-password.toml", "hostname = \"h\"\naddresses = [\"a:1\"]\nusername = \"u\"\n");
    DeepLinkConfig subscription;
    subscription.subscription_url = "https://subscribe.test/list";
    const std::string subscription_link = std::get<std::string>(encode_deeplink(subscription));
    const std::vector<std::string> manual = {"-m", "non-interactive", "-n", "h.test", "--settings", "out.toml"};
    // Copies the shared arguments for each call, so what one row adds doesn't show up in another.
    // These rows already have a host name and differ only in addresses and credentials.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = manual;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string field;  // empty: written
    } cases[] = {
        {"a config wrapped in [endpoint]",
         {"-m", "non-interactive", "-e", "wrapped.toml", "--settings", "out.toml"},
         ""},
        {"a config without host name",
         {"-m", "non-interactive", "-e", "no-host.toml", "--settings", "out.toml"},
         "hostname"},
        {"a config whose only address is empty",
         {"-m", "non-interactive", "-e", "empty-address.toml", "--settings", "out.toml"},
         "addresses"},
        {"a config without password",
         {"-m", "non-interactive", "-e", "no-password.toml", "--settings", "out.toml"},
         "password"},
        {"a subscription link",
         {"-m", "non-interactive", "-d", subscription_link, "--settings", "out.toml"},
         "hostname"},
        {"-a with blanks only", with({"-a", " ", "-c", "u:p"}), "addresses"},
        {"-c u: (an empty password)", with({"-a", "a:1", "-c", "u:"}), "password"},
        {"-c :p (an empty user name)", with({"-a", "a:1", "-c", ":p"}), "username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows write to the same name. Without this, the file from the first row, which
        // succeeds, would make the later checks that nothing was written fail.
        std::filesystem::remove(dir_ / "out.toml");
        auto r = wizard(c.args);
        if (c.field.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_settings("out.toml").endpoint.hostname, "cfg.test");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Endpoint `" + c.field + "` must not be empty\n");
        EXPECT_EQ(r.out.find("Setup Complete"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.toml"));
    }
}

TEST_F(WizardFlow, ASymbolicLinkIsFollowed) {
    testsupport::write_file(dir_ / "endpoint.toml", ENDPOINT_CONFIG);
    testsupport::write_file(dir_ / "real.toml", "old");
    // The target is relative and is resolved from the link's own directory, so the link points to
    // dir_/real.toml.
    std::filesystem::create_symlink("real.toml", dir_ / "link.toml");
    auto r = wizard({"-m", "non-interactive", "-e", "endpoint.toml", "--settings", "link.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Renaming a new file onto the link's name would turn the link into a plain file and leave
    // "old" in real.toml. Checking both the link and the target rules that out.
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.toml"));
    EXPECT_EQ(read_settings("real.toml").endpoint.hostname, "cfg.test");
}

// A file with further hard links is written in place, so every name keeps showing it.
TEST_F(WizardFlow, HardLinksStayJoined) {
    testsupport::write_file(dir_ / "endpoint.toml", ENDPOINT_CONFIG);
    testsupport::write_file(dir_ / "real.toml", "old", 0640);
    std::filesystem::create_hard_link(dir_ / "real.toml", dir_ / "alias.toml");
    auto r = wizard({"-m", "non-interactive", "-e", "endpoint.toml", "--settings", "real.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Replacing real.toml by a rename would drop its count to 1 and leave alias.toml with the old
    // text.
    EXPECT_EQ(std::filesystem::hard_link_count(dir_ / "real.toml"), 2u);
    EXPECT_EQ(testsupport::read_file(dir_ / "alias.toml"), testsupport::read_file(dir_ / "real.toml"));
    // Equal contents alone would also hold if nothing had been written, so the new host name is
    // checked through the other name.
    EXPECT_EQ(read_settings("alias.toml").endpoint.hostname, "cfg.test");
}

// SIGINT, SIGTERM or SIGHUP while the new file is being written (the driver sends it to
// itself from the file's sync) take effect once the file is in place: no temporary file
// holding the secrets is left, and the settings file is whole. With the interrupt handler
// (as in an interactive run) the process ends with 128 + the signal, without it by the
// signal.
TEST_F(WizardFlow, InterruptDuringTheWrite) {
    testsupport::write_file(dir_ / "endpoint.toml", ENDPOINT_CONFIG);
    // Three signals, each without and with the handler, make six runs in the same directory.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool handler : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (handler ? " with the handler" : " without a handler"));
            // Puts the old text back before each run; otherwise the good settings left by the run
            // before would satisfy the last check even if this run wrote nothing.
            testsupport::write_file(dir_ / "client.toml", "old");
            std::vector<std::string> argv = {testsupport::built_program("keelway_wizard_test_driver").string()};
            if (handler) {
                argv.emplace_back("--interrupt-handler");
            }
            for (const char* a :
                 {"--setup-wizard", "-m", "non-interactive", "-e", "endpoint.toml", "--settings", "client.toml"}) {
                argv.emplace_back(a);
            }
            auto r = testsupport::run(
                argv, {.env = {{"KW_DRIVER_SIGNAL_AT_SYNC", std::to_string(signal)}}, .cwd = dir_.path()});
            // Shows that the driver did reach the sync and send the signal, so the checks below
            // are about an interrupted write and not some other failure.
            EXPECT_NE(r.err.find(fmt::format("signal {} sent at the sync\n", signal)), std::string::npos) << r.err;
            // The status is the same both ways, for example 143 for SIGTERM (15) and 130 for
            // SIGINT (2). Only r.signal tells them apart: 0 when the handler ended the process
            // normally, the signal's number when the signal killed it.
            EXPECT_EQ(r.status, 128 + signal) << r.out << r.err;
            EXPECT_EQ(r.signal, handler ? 0 : signal) << r.out << r.err;
            for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
                // The dot at the end of the prefix matters: it matches names made by adding a
                // suffix to client.toml but not the settings file itself.
                EXPECT_FALSE(e.path().filename().string().starts_with("client.toml.")) << e.path();
            }
            EXPECT_EQ(read_settings("client.toml").endpoint.hostname, "cfg.test");
        }
    }
}

// Calls ask_settings in the test process, so mode and arguments are set through the shared state.
// The arguments hold a complete endpoint, since in non-interactive mode a question without an
// answer fails. TearDown also runs after a failed assertion and puts the defaults back, so later
// tests in the same process don't inherit this state.
class SettingsQuestions : public ::testing::Test {
protected:
    void SetUp() override {
        set_wizard_mode(WizardMode::NonInteractive);
        WizardArgs a;
        a.addresses = {"10.0.0.1:443"};
        a.hostname = "h.test";
        a.credentials = Credentials{"u", "p"};
        *lock_wizard_args() = a;
    }
    void TearDown() override {
        set_wizard_mode(WizardMode::Interactive);
        *lock_wizard_args() = WizardArgs{};
    }
};

TEST_F(SettingsQuestions, NonInteractiveResult) {
    auto s = ask_settings(nullptr);
    ASSERT_TRUE(s.has_value());
    Settings expected;
    // Takes the endpoint over from the result, so that the comparison below covers the other
    // fields: they must equal the defaults of Settings, with a tun listener. The endpoint's host
    // name is checked separately.
    expected.endpoint = s->endpoint;
    expected.listener = TunListener{};
    EXPECT_EQ(*s, expected);
    EXPECT_EQ(s->vpn_mode, "general");
    EXPECT_EQ(s->endpoint.hostname, "h.test");
    EXPECT_EQ(std::get<TunListener>(s->listener).excluded_routes.size(), 6u);
}

TEST_F(SettingsQuestions, CarriedAndPreselected) {
    // The values are chosen to be told apart from a fresh result, for example vpn_mode "selective"
    // where a run without existing settings gives "general". The endpoint still comes from the
    // arguments set in SetUp.
    Settings existing;
    existing.loglevel = "trace";
    existing.vpn_mode = "selective";
    existing.exclusions = {"example.org"};
    existing.killswitch_allow_ports = {22};
    existing.killswitch_enabled = false;
    // The password comes without a user name, an odd pair that must come through unchanged.
    existing.listener = SocksListener{.address = "127.0.0.1:1099", .username = {}, .password = "hidden"};
    auto s = ask_settings(&existing);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->loglevel, "trace");
    EXPECT_EQ(s->vpn_mode, "selective");
    EXPECT_EQ(s->exclusions, existing.exclusions);
    EXPECT_EQ(s->killswitch_allow_ports, std::vector<uint16_t>{22});
    EXPECT_FALSE(s->killswitch_enabled);
    EXPECT_EQ(s->listener, Listener(SocksListener{.address = "127.0.0.1:1099", .username = {}, .password = "hidden"}));

    TunListener tun;
    tun.mtu_size = 1400;
    tun.change_system_dns = false;
    tun.bound_if = "eth1";
    // Only the listener changes between the two calls, so this shows that the existing kind is
    // preselected and its fields are carried along, not reset to the tun defaults.
    existing.listener = tun;
    s = ask_settings(&existing);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->listener, Listener(tun));

    existing.vpn_mode = "Selective";  // not one of the two words: nothing preselected
    // Stays empty if nothing is thrown, so a missing exception shows up as a plain text mismatch.
    // The rest of existing passed just before, which leaves the capital S in vpn_mode as the only
    // cause: the word is compared exactly, and without a preselection the question can't be
    // answered.
    std::string failure;
    try {
        ask_settings(&existing);
    } catch (const WizardFailure& e) {
        failure = e.message();
    }
    EXPECT_EQ(failure, "Expecting a user input in non-interactive mode");
    EXPECT_EQ(listener_kind_name(Listener(TunListener{})), "tun");
    EXPECT_EQ(listener_kind_name(Listener(SocksListener{})), "socks");
}

}  // namespace
}  // namespace hc::wizard
