/*
 * Gives tests their scratch directories, loopback ports, child processes, namespaces and file
 * helpers on Linux. One-shot commands and long-lived children both start in spawn, which sends
 * output to files, and are reaped through wait_pid, which polls and decodes the status; the shell
 * helpers, the checksum and the network namespace build on run. A spawned child gets its own
 * process group, so that a kill can reach its descendants too. Free ports are shared out between
 * test processes through a locked directory of claim files. Destructors remove the scratch data,
 * so a Child's output must be read while the object lives.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

namespace {
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream s;
    // std::hex comes after the first two numbers, so only the random part is hexadecimal, as in
    // 4321-0-9af3c1.
    s << getpid() << '-' << counter++ << '-' << std::hex << (rd() & 0xffffff);
    return s.str();
}

// Starts from this process's environment, then removes, then sets, so a name in both unset_env and
// env ends up set. The map keeps one entry per name.
std::vector<std::string> child_env(const RunOptions& opt) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Splits at the first '=', so a value may contain more of them: A=b=c gives A and b=c.
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& k : opt.unset_env) env.erase(k);
    for (auto& [k, v] : opt.env) env[k] = v;
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Folds both kinds of ending into one number, as shells do: exit 3 gives 3, death by SIGKILL (9)
// gives 137.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Spawns with stdin from a pipe and stdout/stderr into files.
int spawn(const std::vector<std::string>& argv, const RunOptions& opt, int* stdin_w, const fs::path& out,
          const fs::path& err) {
    int in[2];
    // Close-on-exec keeps these descriptors out of other programs started at the same time; a
    // stray copy of the write end would keep this child from seeing end of input.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int efd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ofd < 0 || efd < 0) throw std::runtime_error("cannot open output files");
    // Everything that allocates is done before the fork: in the child only the calling thread
    // exists, and a heap lock held by another thread would stay locked. The pointer arrays point
    // into argv and envs, which must stay unchanged until exec.
    auto envs = child_env(opt);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec while
        // the originals close.
        dup2(in[0], 0);
        dup2(ofd, 1);
        dup2(efd, 2);
        setpgid(0, 0);
        // A blocked-signal mask is inherited through exec; without the reset the program could
        // miss a SIGTERM sent by the test.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // 126 reports a failed chdir and 127 a failed exec, so callers see both as ordinary exit
        // statuses.
        if (opt.cwd && chdir(opt.cwd->c_str()) != 0) _exit(126);
        if (argv[0].find('/') != std::string::npos)
            execve(av[0], av.data(), ev.data());
        else {
            // execvp searches the PATH found in environ, so the child's environment must be in
            // place first for a PATH from the options to count.
            environ = ev.data();
            execvp(av[0], av.data());
        }
        _exit(127);
    }
    // With the parent's copy of the reading end closed, a write after the last reader has gone
    // fails with EPIPE instead of filling the pipe and blocking.
    close(in[0]);
    close(ofd);
    close(efd);
    *stdin_w = in[1];
    return pid;
}

// signal, when given: the signal that ended it, 0 if it exited.
bool wait_pid(int pid, std::chrono::milliseconds timeout, int* status, int* signal = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        int r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            *status = decode_status(st);
            if (signal != nullptr) {
                *signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            }
            return true;
        }
        // The child cannot be waited for, for example because it was already reaped; this counts
        // as ended, with status -1.
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        // Checked after waitpid, so a zero timeout still polls once; Child::running relies on
        // this.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
}  // namespace

TempDir::TempDir(const std::string& prefix) {
    const char* t = getenv("TMPDIR");
    fs::path base = t && *t ? t : "/tmp";
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, which is why the template is a writable string, and
    // creates the directory for this user only.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors go into a code because a destructor must not throw. The walk opens up each directory
    // before stepping into it, so that remove_all can then list and empty it.
    std::error_code ec;
    // Tests may leave read-only directories behind on purpose.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
    fs::remove_all(path_, ec);
}

fs::path built_program(const std::string& name) {
    const char* d = getenv("VARDA_BIN_DIR");
    // An empty variable counts as unset, so the built-in default applies.
    return fs::path(d && *d ? d : VARDA_DEFAULT_BIN_DIR) / name;
}

fs::path source_dir() {
    const char* d = getenv("VARDA_SOURCE_DIR");
    return d && *d ? d : VARDA_DEFAULT_SOURCE_DIR;
}

fs::path build_dir() {
    const char* d = getenv("VARDA_BUILD_DIR");
    return d && *d ? d : VARDA_DEFAULT_BUILD_DIR;
}

namespace {

bool bindable(uint16_t port, bool udp) {
    // The probe socket is closed at once, so the answer holds only for that moment; the claim file
    // keeps other tests off the port afterwards.
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The first port of the system's ephemeral range (outgoing connections take their source ports
// from it).
uint16_t ephemeral_low() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    // Kept if the file cannot be opened, since reading from a failed stream leaves the variable
    // alone.
    unsigned low = 32768;
    in >> low;
    return static_cast<uint16_t>(low);
}

// Ports handed out to tests are recorded as files named by the port, holding the owner's process
// id, in a directory every test shares; a port stays taken while its owner lives. The lock file
// makes the check and the claim one step across processes.
bool claim(const std::filesystem::path& dir, uint16_t port) {
    const auto path = dir / std::to_string(port);
    // The second round is for a stale claim: the first removes the dead owner's file, the next
    // creates our own.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string pid = std::to_string(getpid());
            [[maybe_unused]] auto w = write(fd, pid.data(), pid.size());
            close(fd);
            return true;
        }
        if (errno != EEXIST) return false;
        long owner = 0;
        std::ifstream(path) >> owner;
        // Signal 0 only tests whether the process exists, and EPERM means it does but belongs to
        // another user. Our own id counts as alive too, so one process never claims the same port
        // twice. A file without a readable id gives 0 and is treated as stale.
        if (owner > 0 && (kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM)) return false;
        if (unlink(path.c_str()) != 0) return false;  // another user's stale claim
    }
    return false;
}

}  // namespace

// Ports come from below the ephemeral range, so that no outgoing connection's source port takes
// one between the test choosing it and a server binding it, and each is claimed in a registry that
// all test processes share, so that two tests running at once never get the same port.
static int bind_loopback(int type, uint16_t& port) {
    // The address keeps port 0, so the system picks a port and getsockname reads it back. The
    // caller owns the descriptor, and the port stays taken while it is open.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int listen_loopback(int backlog, uint16_t& port) {
    int fd = bind_loopback(SOCK_STREAM, port);
    ::listen(fd, backlog);
    return fd;
}

int bind_udp_loopback(uint16_t& port) {
    return bind_loopback(SOCK_DGRAM, port);
}

uint16_t free_port(bool udp) {
    constexpr uint16_t kFirst = 24100;  // above the port range stores hand out (from 23400)
    // With the usual low end of 32768 this gives 32000; with 1024 it gives 1023, below kFirst, and
    // the registry is skipped.
    const uint16_t last = std::min<uint16_t>(32000, static_cast<uint16_t>(ephemeral_low() - 1));
    if (last > kFirst) {
        const auto dir = std::filesystem::temp_directory_path() / "varda-test-ports";
        // mkdir's mode is cut by the umask, so the creator sets it again to let other users add
        // claims.
        if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
        int lock = open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        // Waits until no other test holds the lock; closing the descriptor releases it.
        if (lock >= 0 && flock(lock, LOCK_EX) == 0) {
            std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::random_device{}()));
            const unsigned span = last - kFirst + 1u;
            const unsigned start = rng() % span;
            for (unsigned i = 0; i < span; ++i) {
                // Starts at a random place and wraps, trying each port once. The span is 7901 for
                // 24100 to 32000, so start 7900 tries 32000 first and then 24100.
                const auto port = static_cast<uint16_t>(kFirst + (start + i) % span);
                if (bindable(port, udp) && claim(dir, port)) {
                    close(lock);
                    return port;
                }
            }
        }
        if (lock >= 0) close(lock);
    }
    // No registry or no room below the ephemeral range: a port the system picks.
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(step);
    }
    // One last check, so a condition that came true during the final sleep counts, and a zero
    // timeout still tests once.
    return cond();
}

std::string in_new_namespaces(int flags, const std::function<std::string()>& body) {
    int fds[2];
    // Close-on-exec: the programs the body starts must not hold the pipe, or a child that died
    // before stopping them would leave this end waiting for them.
    if (pipe2(fds, O_CLOEXEC) != 0) return "CHILD FAILED: pipe";
    // The body runs in a forked copy, so the namespaces vanish from the caller's view and changes
    // to variables are lost; only the returned text comes back.
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "CHILD FAILED: fork";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out = unshare(flags) == 0 ? body() : "CHILD FAILED: unshare";
        for (std::string_view rest = out; !rest.empty();) {
            ssize_t n = write(fds[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(size_t(n));
        }
        // Skips exit handlers and static destructors, which belong to the parent, and does not
        // flush stdio buffers copied from it.
        _exit(0);
    }
    // While the parent held a write end, its own read loop would never see the end of the stream.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Reaped only after the pipe is drained: a child with more text than the pipe holds would
    // otherwise block while we wait for it.
    waitpid(pid, &status, 0);
    // A child that crashed or exited early has not run its checks to the end.
    if (WIFSIGNALED(status)) {
        out += "CHILD FAILED: killed by signal " + std::to_string(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out += "CHILD FAILED: exit status " + std::to_string(WEXITSTATUS(status));
    }
    return out;
}

std::string file_sha256(const std::filesystem::path& p) {
    auto r = run({"sha256sum", p.string()});
    return r.status == 0 && r.out.size() >= 64 ? r.out.substr(0, 64) : std::string();
}

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout, const std::string& host) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A colon selects IPv6. The host must be a numeric address, since inet_pton does not look up
    // names.
    bool v6 = host.find(':') != std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try uses a new socket, because one whose connect failed cannot portably be used
        // again.
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        close(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& data, unsigned mode) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + p.string());
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // explicitly.
    fchmod(fd, mode);
    close(fd);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
    TempDir tmp("run");
    int w = -1;
    int pid = spawn(argv, opt, &w, tmp / "out", tmp / "err");
    // Feed standard input from a thread so a child that does not read cannot block us.
    std::thread feeder([w, input = opt.input] {
        // Applies to the whole process: a write to a child that has stopped reading then fails
        // with EPIPE instead of killing the test.
        signal(SIGPIPE, SIG_IGN);
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(w, input.data() + off, input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += size_t(n);
        }
        close(w);
    });
    RunResult r;
    if (!wait_pid(pid, opt.timeout, &r.status, &r.signal)) {
        // The negative id reaches the whole group; the second kill covers a child that has not yet
        // made its group.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        wait_pid(pid, std::chrono::seconds(10), &r.status);
        // Replaces the 137 left by our own SIGKILL, so a timeout reads as -1.
        r.status = -1;
    }
    feeder.join();
    r.out = read_file(tmp / "out");
    r.err = read_file(tmp / "err");
    return r;
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& opt) {
    auto dir = fs::temp_directory_path() / ("varda-child-" + unique_suffix());
    fs::create_directories(dir);
    out_path_ = dir / "out";
    err_path_ = dir / "err";
    pid_ = spawn(argv, opt, &stdin_fd_, out_path_, err_path_);
    // Written on this thread, unlike in run, so input larger than the pipe waits for the child to
    // read. The pipe then stays open until close_stdin or the destructor.
    if (!opt.input.empty()) write_stdin(opt.input);
}

Child::~Child() {
    // A reaped id may already belong to another process, so it must not be signalled.
    if (!reaped_ && pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int st;
        wait_pid(pid_, std::chrono::seconds(10), &st);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    std::error_code ec;
    fs::remove_all(out_path_.parent_path(), ec);
}

bool Child::running() {
    if (reaped_) return false;
    int st;
    if (wait_pid(pid_, std::chrono::milliseconds(0), &st)) {
        // The poll has reaped the child, so the status is kept for a later wait.
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

void Child::signal(int sig) {
    // Goes to the child alone, not its group, unlike the kill in the destructor.
    if (!reaped_) kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    int st;
    // On a timeout the child keeps running and can be waited for again.
    if (!wait_pid(pid_, timeout, &st)) return -1;
    reaped_ = true;
    status_ = st;
    return st;
}

std::string Child::out() const {
    // Reads the file afresh, so while the child runs this gives what it has written so far.
    return read_file(out_path_);
}
std::string Child::err() const {
    return read_file(err_path_);
}

void Child::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    // Marks the descriptor as gone, so the destructor cannot close a number since reused for
    // something else.
    stdin_fd_ = -1;
}

void Child::write_stdin(const std::string& data) {
    ::signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (stdin_fd_ >= 0 && off < data.size()) {
        ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += size_t(n);
    }
}

bool is_root() {
    return geteuid() == 0;
}

bool have_program(const std::string& name) {
    return run({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}).status == 0;
}

size_t thread_count() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

RunResult sh(const std::string& cmd, bool check) {
    RunResult r = run({"sh", "-c", cmd});
    if (check) {
        // A failed expectation marks the test as failed but lets it go on, and the result is still
        // returned.
        EXPECT_EQ(r.status, 0) << "command failed: " << cmd << "\n" << r.err;
    }
    return r;
}

std::string sh_error(const std::string& cmd) {
    RunResult r = run({"sh", "-c", cmd});
    return r.status == 0 ? "" : "'" + cmd + "' failed: " + r.err;
}

NetNs::NetNs(const std::string& hint) {
    // Names stay short: interface names derived from them must fit 15 bytes.
    static std::atomic<unsigned> n{0};
    std::ostringstream s;
    // Hint "kxlab", process 4123456 and counter 0 give vtkxla234560, 12 bytes.
    s << "vt" << hint.substr(0, 4) << (getpid() % 100000) << n++;
    name_ = s.str();
    // Qualified because the member sh hides the free function, and the member would run inside the
    // namespace.
    testsupport::sh("ip netns add " + name_);
    testsupport::sh("ip netns exec " + name_ + " ip link set lo up");
}

NetNs::~NetNs() {
    // Processes still inside would keep the namespace alive after its name is deleted, so they are
    // killed first. The deletion runs even if there were none.
    run({"sh", "-c", "ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9; ip netns del " + name_});
}

std::vector<std::string> NetNs::wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

RunResult NetNs::sh(const std::string& cmd, bool check) const {
    RunResult r = run(wrap({"sh", "-c", cmd}));
    if (check) {
        EXPECT_EQ(r.status, 0) << "command failed in " << name_ << ": " << cmd << "\n" << r.err;
    }
    return r;
}

}  // namespace testsupport
