/*
 * Exercises the shared test helpers against real child processes, sockets, files and a network
 * namespace, so that a broken helper shows up here and not as a puzzling failure elsewhere.
 * Commands that finish are judged by status, signal and captured streams, while background ones
 * are polled until their output or port is ready. The port test also drives the Python harness,
 * because both sides must respect one set of claims.
 */
#include "test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

TEST(TestSupport, RunCapturesOutputStatusAndInput) {
    // cat returns only at end of input, so reaching `exit 3` also shows that the child sees its
    // input end after the five bytes.
    auto r = run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = "hello"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err\n");
}

// An end by a signal and an exit with 128 + its number share the status; the signal tells them apart.
TEST(TestSupport, RunTellsASignalFromAnExit) {
    // SIGTERM is 15, so 128 + 15 = 143 is the status in both of the first two cases.
    struct Case {
        const char* script;
        int status;
        int signal;
    } cases[] = {{"exit 143", 143, 0}, {"kill -TERM $$", 143, SIGTERM}, {"exit 0", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = run({"sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.signal, c.signal);
    }
}

TEST(TestSupport, RunTimesOut) {
    auto r = run({"sleep", "10"}, {.timeout = std::chrono::milliseconds(100)});
    EXPECT_EQ(r.status, -1);
}

TEST(TestSupport, ChildAndPortWaiting) {
    VARDA_REQUIRE_PROGRAM("socat");
    uint16_t port = free_port();
    // Without fork, socat serves a single connection, and that may be the probe of wait_for_port.
    // The child may thus be ending by itself when the signal comes, so any status but the
    // timeout's -1 is accepted below.
    Child c({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    EXPECT_TRUE(wait_for_port(port));
    c.signal(SIGTERM);
    EXPECT_NE(c.wait(), -1);
}

TEST(TestSupport, FreePortsAreBelowTheEphemeralRangeAndNeverShared) {
    // Four processes at once (this one and three children, each through the Python harness as
    // well) take ports: no port is handed out twice while its taker lives.
    std::set<uint16_t> mine;
    for (int i = 0; i < 50; ++i) {
        // Odd rounds ask for UDP; both kinds go into one set, so a number may not repeat across
        // protocols either.
        uint16_t p = free_port(i % 2 == 1);
        EXPECT_TRUE(mine.insert(p).second) << p;
        EXPECT_GE(p, 24100);
        EXPECT_LT(p, 32768);
    }
    // The sleep keeps each child alive after printing, so its claims still hold while the others
    // choose.
    const std::string script =
        "import sys, time; sys.path.insert(0, sys.argv[1]); import harness\n"
        "print(' '.join(str(harness.free_port(i % 2 == 1)) for i in range(50)), flush=True)\n"
        "time.sleep(2)\n";
    std::vector<std::unique_ptr<Child>> kids;
    for (int k = 0; k < 3; ++k)
        kids.push_back(std::make_unique<Child>(
            std::vector<std::string>{"python3", "-c", script, (source_dir() / "tests" / "support").string()}));
    std::set<uint16_t> all = mine;
    for (auto& c : kids) {
        // The newline marks a complete line; reading earlier could miss ports.
        ASSERT_TRUE(wait_until([&] { return c->out().find('\n') != std::string::npos; }, std::chrono::seconds(10)));
        std::istringstream in(c->out());
        for (unsigned p; in >> p;) EXPECT_TRUE(all.insert(static_cast<uint16_t>(p)).second) << p;
    }
    // 4 processes with 50 ports each.
    EXPECT_EQ(all.size(), 200u);
    for (auto& c : kids) c->wait();

    // A script that asks through a python3 which ends at once claims the port for itself.
    auto r = run({"python3", "-c",
                  "import sys; sys.path.insert(0, sys.argv[1]); import harness; "
                  "print(harness.free_port(owner=int(sys.argv[2])))",
                  (source_dir() / "tests" / "support").string(), std::to_string(getpid())});
    ASSERT_EQ(r.status, 0) << r.err;
    // Going through a number drops the newline that print adds, which would otherwise end up in
    // the file name.
    const auto claim = std::filesystem::temp_directory_path() / "varda-test-ports" / std::to_string(std::stoi(r.out));
    EXPECT_EQ(read_file(claim), std::to_string(getpid()));
}

TEST(TestSupport, TempDirIsRemoved) {
    std::filesystem::path p;
    {
        TempDir d;
        p = d.path();
        write_file(d / "f", "x");
        EXPECT_EQ(read_file(d / "f"), "x");
    }
    EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(TestSupport, NetNsRunsInsideNamespace) {
    VARDA_REQUIRE_ROOT();
    NetNs ns("sup");
    auto r = ns.sh("ip -o link show | wc -l");
    EXPECT_EQ(r.out, "1\n");  // only lo
}

TEST(TestSupport, PathsPointIntoThisTree) {
    EXPECT_TRUE(std::filesystem::exists(source_dir() / "tests" / "support" / "test_support.h"));
    EXPECT_TRUE(std::filesystem::exists(built_program("test_support_test").parent_path()));
    EXPECT_TRUE(std::filesystem::exists(build_dir() / "CMakeCache.txt"));
}
