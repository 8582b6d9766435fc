// Child processes: what a child is started with, how its end is seen, and
// that every child is killed and reaped exactly once.
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "test_support.h"

namespace vc {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine on a fresh event loop to its end.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> aw) {
    // Starts empty because T need not have a default value; value() throws if the loop ran out of
    // work before the coroutine finished.
    std::optional<T> result;
    // An exception of the coroutine is thrown again inside the handler, leaves io.run() and so
    // reaches the test.
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        result = std::move(v);
    });
    io.run();
    // A loop that has run out of work counts as stopped. Without the restart the next runOn on the
    // same io would return at once with no result, and several tests wait more than once.
    io.restart();
    return std::move(result.value());
}

// A zombie still has its /proc entry, so false means that the process has ended and was reaped
// too.
bool processExists(int pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// A shell child that writes what it sees into `out`.
SpawnOptions recorder(const std::filesystem::path& out) {
    SpawnOptions o;
    o.program = "/bin/sh";
    // The braces send all lines through one redirection. $(cat) reads to the end of the input, so
    // the child finishes only once its standard input has been closed. The path stands in single
    // quotes and must not contain one itself.
    o.args = {"-c",
              "{ echo \"argv=$0|$1\"; echo \"cwd=$(pwd)\"; echo \"A=$VC_PT_A\"; echo \"B=$VC_PT_B\";"
              " echo \"count=$(env | grep -c '^VC_PT_A=')\"; echo \"in=$(cat)\"; } > '" +
                  out.string() + "'",
              "second"};
    return o;
}

TEST(Process, StartsWithEnvironmentDirectoryAndInput) {
    testsupport::TempDir dir;
    ::setenv("VC_PT_A", "inherited", 1);
    ::setenv("VC_PT_B", "kept", 1);
    SpawnOptions o = recorder(dir / "log");
    o.cwd = dir.path();
    // VC_PT_A is set in the parent as well, so the child must see the new value and, by count=1,
    // see it only once. VC_PT_B shows that the rest is inherited.
    o.env = {{"VC_PT_A", "override"}};
    o.input = std::string("document bytes");
    asio::io_context io;
    std::error_code ec;
    auto child = Process::start(io.get_executor(), o, ec);
    ASSERT_TRUE(child) << ec.message();
    ExitStatus st = runOn(io, child->wait());
    EXPECT_TRUE(st.success());
    std::string log = testsupport::read_file(dir / "log");
    // sh -c SCRIPT NAME: the first argument after the script becomes $0.
    EXPECT_NE(log.find("argv=second|\n"), std::string::npos) << log;
    // The temporary path may lead through a symbolic link, so it is resolved before it is compared
    // with what pwd prints.
    EXPECT_NE(log.find("cwd=" + std::filesystem::canonical(dir.path()).string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("A=override\n"), std::string::npos) << log;
    EXPECT_NE(log.find("B=kept\n"), std::string::npos) << log;
    EXPECT_NE(log.find("count=1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("in=document bytes\n"), std::string::npos) << log;
    ::unsetenv("VC_PT_A");
    ::unsetenv("VC_PT_B");
}

TEST(Process, OutputGoesToDevNullAndNoDescriptorLeaks) {
    testsupport::TempDir dir;
    // A descriptor of ours without close-on-exec must not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // dup2 leaves close-on-exec off on the copy, so 200 would survive into the child unless the
    // start closes it. The fixed number lets the script look for it.
    ASSERT_EQ(::dup2(leaky, 200), 200);
    ::close(leaky);
    SpawnOptions o;
    o.program = "/bin/sh";
    // $$ stays the shell's own pid inside $( ), so the links shown are those of the child and not
    // of readlink. They are read before the redirection of echo opens the result file.
    o.args = {"-c",
              "r=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tr '\\n' ' ');"
              " if [ -e /proc/$$/fd/200 ]; then r=\"$r leaked\"; fi; echo \"$r\" > '" +
                  (dir / "fds").string() + "'"};
    asio::io_context io;
    std::error_code ec;
    auto child = Process::start(io.get_executor(), o, ec);
    ASSERT_TRUE(child);
    EXPECT_TRUE(runOn(io, child->wait()).success());
    ::close(200);
    // tr turns the three line ends into spaces, hence the space before the final newline.
    EXPECT_EQ(testsupport::read_file(dir / "fds"), "/dev/null /dev/null /dev/null \n");
}

TEST(Process, LargeInputArrivesWholeAndEarlyCloseIsHarmless) {
    testsupport::TempDir dir;
    // Far more than a Linux pipe holds by default (64 KiB), so the writer has to continue several
    // times while the child reads.
    std::string doc(300000, 'x');
    // Every 97th byte gets a letter that depends on its position, such as 't' at 97 (97 % 26 =
    // 19), so lost or swapped blocks show up in the comparison.
    for (size_t i = 0; i < doc.size(); i += 97) doc[i] = static_cast<char>('a' + i % 26);
    asio::io_context io;
    {
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "cat > '" + (dir / "in").string() + "'"};
        o.input = doc;
        std::error_code ec;
        auto child = Process::start(io.get_executor(), o, ec);
        ASSERT_TRUE(child);
        EXPECT_TRUE(runOn(io, child->wait()).success());
        EXPECT_EQ(testsupport::read_file(dir / "in"), doc);
    }
    {
        // The child never reads: the writer sees a broken pipe, the client lives on.
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exec 0<&-; exit 3"};
        o.input = doc;
        std::error_code ec;
        auto child = Process::start(io.get_executor(), o, ec);
        ASSERT_TRUE(child);
        ExitStatus st = runOn(io, child->wait());
        EXPECT_TRUE(st.exited);
        // The child's own code has to come through, not the failed write of its input.
        EXPECT_EQ(st.code, 3);
    }
}

TEST(Process, ExitStatusesAndStartFailures) {
    testsupport::TempDir dir;
    asio::io_context io;
    // 255 is the largest code an exit status can carry.
    for (int code : {0, 1, 7, 255}) {
        SpawnOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", "exit " + std::to_string(code)};
        std::error_code ec;
        auto child = Process::start(io.get_executor(), o, ec);
        ASSERT_TRUE(child);
        ExitStatus st = runOn(io, child->wait());
        EXPECT_TRUE(st.exited);
        EXPECT_EQ(st.code, code);
        EXPECT_EQ(st.success(), code == 0);
        // Waiting again gives the same status without a second reap.
        ExitStatus again = runOn(io, child->wait());
        EXPECT_EQ(again.code, code);
        EXPECT_TRUE(child->reaped());
        EXPECT_FALSE(processExists(child->pid()));
        child->kill();  // harmless after the reap
    }
    // Mode 0600 has no execute bit, so the file exists but cannot be started.
    testsupport::write_file(dir / "noexec", "#!/bin/sh\nexit 0\n", 0600);
    struct Case {
        std::filesystem::path program;
        std::filesystem::path cwd;
    } failures[] = {{dir / "missing", {}}, {dir / "noexec", {}}, {"/bin/true", dir / "no-such-dir"}, {"", {}}};
    for (const auto& f : failures) {
        SpawnOptions o;
        o.program = f.program;
        o.cwd = f.cwd;
        std::error_code ec;
        EXPECT_FALSE(Process::start(io.get_executor(), o, ec)) << f.program;
        EXPECT_TRUE(ec) << f.program;
    }
}

TEST(Process, RelativeProgramIsResolvedBeforeTheDirectoryChange) {
    testsupport::TempDir dir;
    testsupport::TempDir other;
    std::filesystem::create_directory(dir / "bin");
    testsupport::write_file(dir / "bin" / "tool", "#!/bin/sh\npwd > \"$1\"\n", 0700);
    auto saved = std::filesystem::current_path();
    // From here "bin/tool" exists relative to the test's directory but not below o.cwd, so a
    // lookup after the child's directory change would fail.
    std::filesystem::current_path(dir.path());
    SpawnOptions o;
    o.program = "bin/tool";
    o.args = {(other / "pwd").string()};
    o.cwd = other.path();
    asio::io_context io;
    std::error_code ec;
    auto child = Process::start(io.get_executor(), o, ec);
    // Restored before the ASSERT, which would leave the test on failure and keep later tests in
    // the temporary directory.
    std::filesystem::current_path(saved);
    ASSERT_TRUE(child) << ec.message();
    EXPECT_TRUE(runOn(io, child->wait()).success());
    EXPECT_EQ(testsupport::read_file(other / "pwd"), std::filesystem::canonical(other.path()).string() + "\n");
}

TEST(Process, KillEndsTheChildAndItIsReapedOnce) {
    asio::io_context io;
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    std::error_code ec;
    auto child = Process::start(io.get_executor(), o, ec);
    ASSERT_TRUE(child);
    int pid = child->pid();
    // Kill from another thread while the loop waits for the end.
    std::thread killer([&] {
        std::this_thread::sleep_for(100ms);
        child->kill();
    });
    auto t0 = std::chrono::steady_clock::now();
    ExitStatus st = runOn(io, child->wait());
    // The thread uses child by reference, and destroying a thread that was not joined would end
    // the whole process.
    killer.join();
    // Well below the 30 seconds of the sleep, so the end must come from the kill.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(st.exited);
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_FALSE(processExists(pid));  // no zombie either: /proc/<pid> is gone after the reap
    // Nothing is left for anyone else to reap.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, DroppingAHandleKillsAndReaps) {
    asio::io_context io;
    int pid = -1;
    {
        // The loop is never run in this test, so the kill and the reap have to be complete when
        // the handle's destructor returns.
        SpawnOptions o;
        o.program = "/bin/sleep";
        o.args = {"30"};
        std::error_code ec;
        auto child = Process::start(io.get_executor(), o, ec);
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_TRUE(processExists(pid));
    }
    EXPECT_FALSE(processExists(pid));
}

TEST(Process, ChildEnvironmentReplacesAndAppends) {
    // A replaced name loses its old place and is appended with the new ones in the given order.
    // The whole name up to "=" has to match, so SSL_CERT_FILE_X stays, and so does "C", which has
    // no "=" at all.
    auto env = childEnvironment({"A=1", "B=2", "SSL_CERT_FILE=/old", "C", "SSL_CERT_FILE_X=keep"},
                                {{"SSL_CERT_FILE", "/new"}, {"D", "4"}});
    EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "C", "SSL_CERT_FILE_X=keep", "SSL_CERT_FILE=/new", "D=4"}));
}

}  // namespace
}  // namespace vc
