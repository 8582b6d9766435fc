// The kvx-lab-proxy program's command line and start failures.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

const std::string K1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string K2 = "//////////////////////////////////////////8=";

// extra goes in ahead of the [Peer] header, so its lines belong to [Interface]. It must end with a
// newline, or the header would be joined to its last line.
std::string profileText(const std::string& extra = "") {
    return "[Interface]\nPrivateKey = " + K1 + "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n" + extra +
           "[Peer]\nPublicKey = " + K2 + "\nEndpoint = 127.0.0.1:9\nAllowedIPs = 0.0.0.0/0\n";
}

// Runs the proxy to its end and collects status and output. The time limit matters because a proxy
// that starts when it should have failed would otherwise keep serving and hang the test.
testsupport::RunResult runProxy(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::built_program("kvx-lab-proxy").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions opt;
    opt.timeout = 20s;
    return testsupport::run(argv, opt);
}

// Matches a date, a time and one message. The dot does not match a newline, so error output of two
// lines or more does not fit.
const std::regex FatalLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

// Returns the message without its timestamp. Text that does not fit comes back whole in angle
// brackets, so the comparison fails and shows what was printed.
std::string fatalMessage(const std::string& err) {
    std::smatch m;
    return std::regex_match(err, m, FatalLine) ? m[1].str() : "<" + err + ">";
}

}  // namespace

TEST(LabProxyProgram, FlagErrorsExitWithTwo) {
    // The cases are an unknown flag, two flags without their value (one with a double dash), and a
    // flag with an empty name. Each must print the usage text and exit with 2, whereas the start
    // failures below exit with 1.
    for (auto args : std::vector<std::vector<std::string>>{{"-nope"}, {"-config"}, {"--listen"}, {"-=x"}}) {
        auto r = runProxy(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("-underlay string"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("optionally bind only outer UDP to interface"), std::string::npos);
        EXPECT_NE(r.err.find("(default \"127.0.0.1:20480\")"), std::string::npos);
    }
}

TEST(LabProxyProgram, FatalStartFailures) {
    testsupport::TempDir dir;
    auto good = dir.path() / "good.conf";
    testsupport::write_file(good, profileText());
    auto refused = dir.path() / "refused.conf";
    // The reader passes this value on as text, so the profile parses and the failure comes only
    // when the device is started. bad.conf, in contrast, already fails in the reader.
    testsupport::write_file(refused, profileText("Jc = lots\n"));
    auto bad = dir.path() / "bad.conf";
    testsupport::write_file(bad, "[Interface]\nI1 = <b 0x01>\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-listen", "localhost:0", "-config", good.string()}, "local listen address must use 127.0.0.1"},
        {{"-listen", "[::1]:0", "-config", good.string()}, "local listen address must use 127.0.0.1"},
        {{"-listen", "127.0.0.1", "-config", good.string()}, "local listen address must use 127.0.0.1"},
        {{"-listen", "127.0.0.1:0"}, "could not parse test profile"},
        {{"-listen", "127.0.0.1:0", "-config", bad.string()}, "could not parse test profile"},
        {{"-listen", "127.0.0.1:0", "-config", (dir.path() / "missing.conf").string()}, "could not parse test profile"},
        {{"-listen", "127.0.0.1:0", "-config", good.string(), "-underlay", "no-such-if0"},
         "underlay interface missing"},
        {{"-listen", "127.0.0.1:0", "-config", refused.string()}, "could not start Kovex"},
        {{"-listen", "127.0.0.1:99999", "-config", good.string()}, "local listener unavailable"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.args[1]);
        auto r = runProxy(k.args);
        EXPECT_EQ(r.status, 1) << r.err;
        // The whole of stderr has to be the single fatal line. The device's own error goes to
        // stdout, which is why it is looked for there.
        EXPECT_EQ(fatalMessage(r.err), k.message);
        if (k.message == "could not start Kovex") {
            EXPECT_NE(r.out.find("ERROR: kvx: "), std::string::npos) << r.out;
        }
    }
}

TEST(LabProxyProgram, ReadyLineShowsChosenPortAndPlainRequestsGet405) {
    VARDA_REQUIRE_PROGRAM("curl");
    testsupport::TempDir dir;
    auto good = dir.path() / "good.conf";
    testsupport::write_file(good, profileText());
    // Port 0 lets the kernel choose a free port, so the test cannot clash with another listener
    // and has to learn the number from the ready line.
    testsupport::Child c(
        {testsupport::built_program("kvx-lab-proxy").string(), "-listen", "127.0.0.1:0", "-config", good.string()});
    std::smatch m;
    std::string err;
    static const std::regex ready(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ready=127\.0\.0\.1:(\d+)\n)");
    // Polls for up to 100 × 50 ms = 5 s. The search is repeated after the loop because the loop
    // can also end without a match.
    for (int i = 0; i < 100; i++) {
        err = c.err();
        if (std::regex_search(err, m, ready)) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(std::regex_search(err, m, ready)) << err;
    // The match holds iterators into err, so the port is copied out while err is still unchanged.
    std::string port = m[1].str();
    EXPECT_NE(port, "0");
    auto r = testsupport::run({"curl", "-sS", "-o", "-", "-w", "%{http_code}", "http://127.0.0.1:" + port + "/"});
    // The body comes first and -w adds the status code right behind its newline.
    EXPECT_EQ(r.out, "CONNECT required\n405");
    // SIGUSR1 and SIGUSR2 do not end the process.
    c.signal(SIGUSR1);
    c.signal(SIGUSR2);
    // Either signal ends a process that has no handler for it, so the pause gives such an end time
    // to show before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(c.running());
}
