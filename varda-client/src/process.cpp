#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

extern char** environ;

namespace vc {

namespace {

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

ExitStatus statusFrom(const siginfo_t& si) {
    ExitStatus st;
    if (si.si_code == CLD_EXITED) {
        st.exited = true;
        st.code = si.si_status;
    } else {
        st.signal = si.si_status;
    }
    return st;
}

}  // namespace

// Children get the default disposition back (see the spawn attributes).
void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Process::State {
    explicit State(const asio::any_io_executor& ex) : pidfd(ex), input(ex) {}
    pid_t pid = -1;
    asio::posix::stream_descriptor pidfd;
    asio::posix::stream_descriptor input;  // write end of the child's standard input
    std::string inputData;
    std::mutex mu;  // guards reaped/status against kill() from other threads
    bool reaped = false;
    ExitStatus status;

    // The one reap of this child. `block` waits for the end; otherwise
    // returns false when the child is still running.
    bool reap(bool block) {
        std::lock_guard<std::mutex> lock(mu);
        if (reaped) return true;
        siginfo_t si;
        for (;;) {
            std::memset(&si, 0, sizeof si);
            int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.native_handle()), &si,
                             WEXITED | (block ? 0 : WNOHANG));
            if (r == 0) break;
            if (errno == EINTR) continue;
            // Someone else reaped it (SIGCHLD ignored, or a stray waitpid):
            // the child is gone; count it as an abnormal end.
            reaped = true;
            status = ExitStatus{};
            return true;
        }
        if (si.si_pid == 0) return false;  // WNOHANG and still running
        reaped = true;
        status = statusFrom(si);
        return true;
    }

    void kill() {
        std::lock_guard<std::mutex> lock(mu);
        if (reaped || !pidfd.is_open()) return;
        pidfdSendSignal(pidfd.native_handle(), SIGKILL);
    }
};

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    env.reserve(base.size() + overrides.size());
    for (const auto& entry : base) {
        auto eq = entry.find('=');
        std::string_view name(entry.data(), eq == std::string::npos ? entry.size() : eq);
        bool replaced = false;
        for (const auto& [k, v] : overrides) {
            if (name == k) {
                replaced = true;
                break;
            }
        }
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
    return env;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Process::~Process() {
    release();
}

void Process::release() noexcept {
    if (!state_) return;
    state_->kill();
    state_->reap(true);
    std::error_code ignored;
    state_->input.close(ignored);
    state_->pidfd.close(ignored);
    state_.reset();
}

bool Process::reaped() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->reaped;
}

int Process::pid() const {
    return state_ ? state_->pid : -1;
}

void Process::kill() noexcept {
    if (state_) state_->kill();
}

std::optional<Process> Process::start(const asio::any_io_executor& ex, const SpawnOptions& options,
                                      std::error_code& ec) {
    ec.clear();
    ignoreSigpipeOnce();

    std::string program = options.program.string();
    if (program.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    // The child changes its directory before exec, so a relative program
    // path has to be resolved against ours first.
    if (options.program.is_relative()) {
        std::error_code aec;
        auto abs = std::filesystem::absolute(options.program, aec);
        if (aec) {
            ec = aec;
            return std::nullopt;
        }
        program = abs.string();
    }

    std::vector<std::string> argvStore;
    argvStore.reserve(options.args.size() + 1);
    argvStore.push_back(options.program.string());
    for (const auto& a : options.args) argvStore.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore = childEnvironment(currentEnvironment(), options.env);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int inPipe[2] = {-1, -1};
    if (options.input && ::pipe2(inPipe, O_CLOEXEC) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    auto closePipe = [&] {
        if (inPipe[0] >= 0) ::close(inPipe[0]);
        if (inPipe[1] >= 0) ::close(inPipe[1]);
        inPipe[0] = inPipe[1] = -1;
    };

    FileActions fa;
    if (options.input) {
        posix_spawn_file_actions_adddup2(&fa.fa, inPipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.fa, 1, 2);
    // Listener sockets and other descriptors of the client must not leak into
    // an engine (they would keep ports open after the client is gone).
    posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, options.cwd.c_str());

    SpawnAttr attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr.attr, &all);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int r = ::posix_spawn(&pid, program.c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
    if (r != 0) {
        closePipe();
        ec = std::error_code(r, std::generic_category());
        return std::nullopt;
    }
    // Nobody else reaps our children, so the pid cannot be recycled before
    // this pidfd refers to it.
    int pfd = pidfdOpen(pid);
    if (pfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        closePipe();
        ec = std::error_code(err, std::generic_category());
        return std::nullopt;
    }

    Process proc;
    proc.state_ = std::make_shared<State>(ex);
    auto& st = *proc.state_;
    st.pid = pid;
    st.pidfd.assign(pfd);
    if (options.input) {
        ::close(inPipe[0]);
        inPipe[0] = -1;
        int fl = ::fcntl(inPipe[1], F_GETFL);
        ::fcntl(inPipe[1], F_SETFL, fl | O_NONBLOCK);
        st.input.assign(inPipe[1]);
        inPipe[1] = -1;
        st.inputData = *options.input;
        // The document is written while the child runs; the pipe is closed
        // afterwards so the child sees the end of its input. A child that
        // stops reading early makes the write fail, which is fine.
        std::weak_ptr<State> weak = proc.state_;
        asio::async_write(st.input, asio::buffer(st.inputData), [weak](std::error_code, std::size_t) {
            if (auto s = weak.lock()) {
                std::error_code ignored;
                s->input.close(ignored);
            }
        });
    }
    return proc;
}

asio::awaitable<ExitStatus> Process::wait() {
    auto st = state_;
    if (!st) co_return ExitStatus{};
    while (!st->reap(false)) {
        std::error_code ec;
        co_await st->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // The wait itself was cancelled (the event loop is going away):
            // end the child rather than leave it behind unreaped.
            st->kill();
            st->reap(true);
        }
    }
    std::error_code ignored;
    st->input.close(ignored);
    co_return st->status;
}

}  // namespace vc
