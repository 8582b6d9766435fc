// Test helpers shared by every module's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A directory under $TMPDIR removed (recursively) when the object dies.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "varda-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Path of a program built by this tree (VARDA_BIN_DIR/name).
std::filesystem::path built_program(const std::string& name);
// Root of the source tree (VARDA_SOURCE_DIR, else the tree this was built from).
std::filesystem::path source_dir();
// The build directory (VARDA_BUILD_DIR, else the one this was built in).
std::filesystem::path build_dir();

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago and that no other test process is
// given while this one runs.
uint16_t free_port(bool udp = false);
// A listening TCP socket (close-on-exec) on 127.0.0.1 at a port the kernel picks at once, so no
// other process can take it in between; its port is stored in `port`.
int listen_loopback(int backlog, uint16_t& port);
// A UDP socket (close-on-exec) bound on 127.0.0.1 the same way; its port is stored in `port`.
int bind_udp_loopback(uint16_t& port);
// Waits until something accepts TCP connections on host:port.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   const std::string& host = "127.0.0.1");

// Polls `cond` every `step` until it holds or `timeout` has passed; the last
// answer is returned.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

// Runs `body` in a forked child that first enters new namespaces
// (unshare(flags), e.g. CLONE_NEWNET); returns what the body returned, or
// "CHILD FAILED: unshare" when the namespaces could not be made.
std::string in_new_namespaces(int flags, const std::function<std::string()>& body);

// The file's SHA-256 as 64 hex digits (sha256sum), or "" when it cannot be read.
std::string file_sha256(const std::filesystem::path& p);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data, unsigned mode = 0600);

struct RunResult {
    int status = -1;  // exit status, or 128+signal
    int signal = 0;   // the signal that ended it, 0 if it exited
    std::string out;  // standard output
    std::string err;  // standard error
};

struct RunOptions {
    std::string input;                       // standard input
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Runs argv[0] (a path, or a name looked up on PATH) to completion.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// A child process that runs in the background; killed (SIGKILL) and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string>& argv, const RunOptions& opt = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for exit; returns the status (or 128+signal), or -1 on timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Everything the child wrote so far (standard output and error each go to a file).
    std::string out() const;
    std::string err() const;
    void close_stdin();
    void write_stdin(const std::string& data);

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::filesystem::path out_path_, err_path_;
};

bool is_root();
bool have_program(const std::string& name);
// Threads of this process now.
size_t thread_count();

// A network namespace made for one test and deleted with the object. Requires root.
class NetNs {
public:
    explicit NetNs(const std::string& hint = "t");
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;
    const std::string& name() const { return name_; }
    // argv prefixed with "ip netns exec NAME".
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    // Runs a shell command inside the namespace; fails the test on non-zero exit when check is set.
    RunResult sh(const std::string& cmd, bool check = true) const;

private:
    std::string name_;
};

// Runs a shell command on the host.
RunResult sh(const std::string& cmd, bool check = true);
// Runs a shell command: empty when it exits 0, else a line naming the command and its
// standard error (for checks in forked children, which report by text).
std::string sh_error(const std::string& cmd);

}  // namespace testsupport

// Skips the current test with a clear reason unless running as root, so the
// reason shows in the log; CI runs as root and so runs these tests.
#define VARDA_REQUIRE_ROOT()                                                                  \
    do {                                                                                      \
        if (!::testsupport::is_root()) GTEST_SKIP() << "needs root (network namespaces/TUN)"; \
    } while (0)

#define VARDA_REQUIRE_PROGRAM(name)                                                 \
    do {                                                                            \
        if (!::testsupport::have_program(name))                                     \
            GTEST_SKIP() << "needs " << (name) << " (scripts/deps.sh installs it)"; \
    } while (0)
