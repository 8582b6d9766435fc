// Child processes for the engines: spawning with an explicit environment,
// a pidfd per child so that killing it can never hit a recycled pid, exactly
// one reap per child, and waiting for the end on the Asio event loop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace vc {

// Ignores SIGPIPE for the whole process, once. A child that closes its standard input before
// reading the whole document, or a peer that resets a connection a splice writes to, must not end
// the client: such writes then fail with EPIPE instead.
void ignoreSigpipeOnce();

struct SpawnOptions {
    // Run as given: an absolute path, or one relative to the client's working
    // directory at the time of the start (never searched on PATH).
    std::filesystem::path program;
    std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
    std::filesystem::path cwd;      // empty: the client's own
    // Added to the client's environment; a name given here replaces the
    // inherited value of the same name.
    std::vector<std::pair<std::string, std::string>> env;
    // Bytes fed to the child's standard input, which then sees its end;
    // nullopt gives /dev/null. Standard output and error always go to /dev/null.
    std::optional<std::string> input;
};

struct ExitStatus {
    bool exited = false;  // ended through exit(); otherwise killed by `signal`
    int code = -1;
    int signal = 0;
    bool success() const { return exited && code == 0; }
};

// The child's environment: `base` (NAME=value entries) with `overrides`
// replacing entries of the same names and appended in their order.
std::vector<std::string> childEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& overrides);
// The client's current environment as NAME=value entries.
std::vector<std::string> currentEnvironment();

class Process {
public:
    Process() = default;
    Process(Process&&) noexcept = default;
    Process& operator=(Process&&) noexcept;
    // A child that was never waited for is killed and reaped here, so it can
    // neither outlive its owner nor remain a zombie.
    ~Process();

    // Starts the child. A program that cannot be started (missing, not
    // executable, a bad working directory) gives an error and no process.
    static std::optional<Process> start(const asio::any_io_executor& ex, const SpawnOptions& options,
                                        std::error_code& ec);

    // Completes when the child has ended and has been reaped. Safe to call
    // again afterwards: it returns the same status without waiting.
    asio::awaitable<ExitStatus> wait();

    // SIGKILL through the pidfd. Safe at any time, also after the end and
    // after the reap (then it does nothing).
    void kill() noexcept;

    bool valid() const { return state_ != nullptr; }
    bool reaped() const;
    int pid() const;

    struct State;

private:
    void release() noexcept;
    std::shared_ptr<State> state_;
};

}  // namespace vc
