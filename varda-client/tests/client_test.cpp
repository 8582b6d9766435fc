// The varda-client program as the host application drives it: flags, exit
// statuses, listings, signals and the end of standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunOptions;
using testsupport::RunResult;

namespace {

// The tests all start this build. Its pinned server is a loopback address, so the pinned case
// needs no outside network.
std::string program() {
    return testsupport::built_program("varda-client-loopback").string();
}
fs::path fixtures() {
    return fs::path(VC_TEST_FIXTURES);
}

// Runs the client to its end and returns its status and both streams. A timeout of 60000 ms is
// taken to mean that the caller set none and becomes 20 s, so a client that fails to exit is
// noticed sooner. A caller that asks for exactly 60 s also gets 20 s.
RunResult client(std::vector<std::string> args, RunOptions opt = {}) {
    args.insert(args.begin(), program());
    if (opt.timeout == std::chrono::milliseconds(60000)) opt.timeout = 20s;
    return testsupport::run(args, opt);
}

// The address comes from a range reserved for documentation. It is also the unpinned choice for
// -server in the pinned proxy test, so the two must stay the same.
const std::string kXhttp =
    R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443,"users":[{"id":"u"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{}}}]})";

// A new store for one test, with an xhttp-tls profile, its config file and an external profile
// that needs none. The store lies one level below the temporary directory because the client
// creates its staging directories beside it, and that is where stagingDirs counts.
struct Store {
    // Must stay ahead of dir: members are initialised in the order of declaration, and dir is
    // built from tmp.
    testsupport::TempDir tmp{"vc-client"};
    fs::path dir = tmp.path() / "store";
    Store() {
        fs::create_directory(dir);
        testsupport::write_file(dir / "profiles.json", R"({"profiles":[{"id":"own-1","kind":"xhttp-tls","port":)" +
                                                           std::to_string(testsupport::free_port()) +
                                                           R"(},{"id":"ext","kind":"external","port":)" +
                                                           std::to_string(testsupport::free_port()) + "}]}");
        testsupport::write_file(dir / "own-1.json", kXhttp);
    }
    std::string manifest() const { return (dir / "profiles.json").string(); }
    // Calling rfind with position 0 tests only the start of the name, and each comparison adds 1
    // or 0 to the count.
    size_t stagingDirs() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            n += e.path().filename().string().rfind("protected-engines-", 0) == 0;
        return n;
    }
};

// Tries cond every 20 ms until it holds or the limit has passed. The steady clock keeps a change
// of the system time from altering the wait.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One more try, for a condition that came true during the last sleep.
    return cond();
}

// Whether process `pid` itself holds a listening TCP socket on 127.0.0.1:port
// (its socket inodes against /proc/net/tcp), so that another process on the
// same port does not count.
bool holdsListener(int pid, uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::set<std::string> inodes;
    std::istringstream tcp(testsupport::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
        f >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        // State 0A is a listening socket. Without this test a connection that uses the same local
        // port would count as well. The text is built the way links in the fd directory name a
        // socket, so the two can be compared directly.
        if (loc == local && st == "0A") inodes.insert("socket:[" + inode + "]");
    }
    // The child may be gone by now. With error codes, a directory that cannot be opened or a link
    // that cannot be read means no match instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        auto target = fs::read_symlink(e.path(), lec);
        if (!lec && inodes.count(target.string())) return true;
    }
    return false;
}

// The macOS application mode listens on the fixed port 17689, which another
// test may hold for a moment: starts again while that is so. A start counts
// once the child itself listens on 17689 (the staging comes before it).
std::unique_ptr<testsupport::Child> startMacApps(const std::vector<std::string>& args, const Store& s) {
    (void)s;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = std::make_unique<testsupport::Child>(argv);
        // Either outcome ends the wait, so a child that exits early does not cost the full 20 s.
        waitFor([&] { return !c->running() || holdsListener(c->pid(), 17689); }, 20s);
        if (c->running()) return c;
        c->wait(5s);
        // Only a message that names the port is worth another try. After any other failure the
        // ended child goes back to the caller, whose assertion then prints its error text.
        if (c->err().find("17689") == std::string::npos) return c;
        std::this_thread::sleep_for(100ms);
    }
    // Reached when all 50 tries failed over the port, so callers have to test for null before they
    // use the child.
    return nullptr;
}

}  // namespace

TEST(ClientProgram, FlagErrorsAndHelp) {
    auto bad = client({"-nope"});
    // Status 2 stands for a wrong flag, while a start that fails later gives 1. Asking for help is
    // no error and gives 0, although the usage text goes to standard error in both cases.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("  -vpn-only\n"), std::string::npos);
    // A boolean flag may stand alone, as -mac-apps does further down, but a value given after "="
    // has to be a readable one.
    EXPECT_EQ(client({"-mac-apps=maybe"}).status, 2);
    EXPECT_EQ(client({"-config"}).status, 2);
    auto help = client({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("Usage of "), std::string::npos);
    EXPECT_EQ(client({"--help"}).status, 0);
}

TEST(ClientProgram, StartupFailuresArePrefixed) {
    Store s;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Messages are compared whole, with the newline, so nothing else may be printed. Of these,
    // only the message about advanced settings comes without the "Client: " prefix.
    std::vector<Case> cases = {
        {{"-config", (s.tmp.path() / "none.json").string()}, "Client: profile manifest unavailable\n"},
        {{"-config", s.manifest(), "-listen", "localhost:17680"}, "Client: listener must use IPv4 loopback\n"},
        {{"-config", s.manifest(), "-advanced", R"({"timeout":4})"}, "Invalid advanced settings\n"},
        {{"-config", s.manifest(), "-advanced", "{"}, "Invalid advanced settings\n"},
        {{"-config", s.manifest(), "-listen", "127.0.0.1:0", "-server", "Example.com"},
         "Client: invalid server selection\n"},
        {{"-config", s.manifest(), "-listen", "127.0.0.1:0", "-underlay", "nosuch0"},
         "Client: underlay interface unavailable\n"},
        {{"-list-profiles", "-config", (s.tmp.path() / "none.json").string()}, "Client: profile catalog unavailable\n"},
        {{"-list-servers", "-config", (s.tmp.path() / "none.json").string()},
         "Client: open " + (s.tmp.path() / "none.json").string() + ": No such file or directory\n"},
    };
    // The advanced socks port replaces -listen before the port checks.
    testsupport::write_file(s.tmp.path() / "fixed.json", R"({"profiles":[{"id":"e","kind":"external","port":23999}]})");
    // On its own, localhost with any port gives the loopback error seen in the second case.
    // Getting the conflict on 23999 instead shows that the replaced address is the one being
    // checked.
    cases.push_back({{"-config", (s.tmp.path() / "fixed.json").string(), "-listen", "localhost:1", "-advanced",
                      R"({"socks":23999})"},
                     "Client: SOCKS port conflicts with a profile\n"});
    for (const auto& c : cases) {
        auto r = client(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // None of the failed starts may leave a staging directory beside the store.
    EXPECT_EQ(s.stagingDirs(), 0u);
}

TEST(ClientProgram, Listings) {
    auto servers =
        client({"-list-servers", "-config", (fixtures() / "protected" / "store" / "profiles.json").string()});
    EXPECT_EQ(servers.status, 0);
    EXPECT_EQ(servers.out, "[\"2001:db8::10\",\"203.0.113.7\"]\n");
    auto catalog = client({"-list-profiles", "-config", (fixtures() / "catalog" / "profiles.json").string()});
    EXPECT_EQ(catalog.status, 0);
    EXPECT_EQ(catalog.out.rfind(R"([{"id":"own-a","name":"Sofia one","kind":"vless","endpoint":"127.1.2.3")", 0), 0u)
        << catalog.out;
    // The catalog wins over -list-servers; -origin-interface wins over both.
    auto both =
        client({"-list-servers", "-list-profiles", "-config", (fixtures() / "catalog" / "profiles.json").string()});
    EXPECT_EQ(both.out, catalog.out);
    // The failure shows in the status alone, with both streams empty. Any catalog text on standard
    // output would mean that -list-profiles had been chosen instead.
    auto origin = client({"-list-profiles", "-origin-interface", "lo0"});
    EXPECT_EQ(origin.status, 1);
    EXPECT_EQ(origin.out, "");
    EXPECT_EQ(origin.err, "");
}

TEST(ClientProgram, SignalsEndTheRunWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        Store s;
        uint16_t port = testsupport::free_port();
        testsupport::Child c({program(), "-config", s.manifest(), "-listen", "127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(testsupport::wait_for_port(port)) << c.err();
        c.close_stdin();  // without the macOS modes the end of input changes nothing
        // Gives the client time to react to the end of input. Without this pause the next check
        // could pass before a wrong exit had happened.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(c.running());
        c.signal(sig);
        EXPECT_EQ(c.wait(10s), 0) << sig << c.err();
    }
}

TEST(ClientProgram, AdvancedSocksPortReplacesListen) {
    Store s;
    uint16_t port = testsupport::free_port();
    // localhost:1 would be refused at start, so an open port here shows that the advanced value
    // took its place in time.
    testsupport::Child c({program(), "-config", s.manifest(), "-listen", "localhost:1", "-advanced",
                          R"({"socks":)" + std::to_string(port) + "}"});
    ASSERT_TRUE(testsupport::wait_for_port(port)) << c.err();
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(10s), 0);
}

TEST(ClientProgram, MacAppsStagingIsRemovedAfterSignalAndStdinEnd) {
    Store s;
    auto c = startMacApps({"-config", s.manifest(), "-listen", "127.0.0.1:0", "-mac-apps"}, s);
    ASSERT_TRUE(c && c->running()) << (c ? c->err() : "");
    // There is one staging directory while the client runs, and it must be gone once the client
    // has ended.
    EXPECT_EQ(s.stagingDirs(), 1u);
    c->signal(SIGTERM);
    EXPECT_EQ(c->wait(10s), 0) << c->err();
    EXPECT_EQ(s.stagingDirs(), 0u);

    // Standard input at its end from the start: starts and stops at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        RunOptions opt;
        // Empty input ends at once. With -mac-apps that is a request to stop, and it must give the
        // same status 0 and the same removal as SIGTERM.
        opt.input = "";
        auto r = client({"-config", s.manifest(), "-listen", "127.0.0.1:0", "-mac-apps"}, opt);
        // Another test may hold the shared port at this moment, so this one failure is tried again
        // and every other result is judged below.
        if (r.status == 1 && r.err.find("17689") != std::string::npos) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        break;
    }
    EXPECT_EQ(s.stagingDirs(), 0u);
}

TEST(ClientProgram, PacketBridgePortFileAndSessionToken) {
    Store s;
    fs::path engines = s.tmp.path() / "engines";
    fs::create_directory(engines);
    // This script plays the engine. It writes its environment into its working directory, which
    // the test expects to be the store, and then becomes sleep through exec, so the process the
    // client started stays the same one. Mode 0755 makes it executable.
    testsupport::write_file(engines / "xray", "#!/bin/sh\nenv > \"$PWD/engine-env.txt\"\nexec sleep 60\n", 0755);
    testsupport::write_file(s.dir / "profiles.json", R"({"profiles":[{"id":"v","kind":"vless","port":)" +
                                                         std::to_string(testsupport::free_port()) + "}]}");
    testsupport::write_file(s.dir / "v.json", "{}");
    const std::string status = (s.tmp.path() / "status.json").string();
    RunOptions opt;
    // The token needs at least this length: 36 characters are accepted here, and 35 are refused at
    // the end of the test.
    opt.env["VARDA_TUN_SESSION"] = std::string(36, 'k');
    testsupport::Child c({program(), "-config", s.manifest(), "-listen", "127.0.0.1:0", "-engines", engines.string(),
                          "-mac-tun", "-status", status},
                         opt);
    // The port file comes from the client and the environment file from the engine, so they may
    // appear in either order and both are awaited.
    ASSERT_TRUE(waitFor([&] { return fs::exists(status + ".tun") && fs::exists(s.dir / "engine-env.txt"); }))
        << c.err();
    std::string digits = testsupport::read_file(status + ".tun");
    ASSERT_FALSE(digits.empty());
    // stoi stops quietly at the first character that is not a digit, so the whole content is
    // checked before it is converted.
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    EXPECT_TRUE(testsupport::wait_for_port(static_cast<uint16_t>(std::stoi(digits)), 5s));
    struct stat st {};
    ASSERT_EQ(stat((status + ".tun").c_str(), &st), 0);
    // The mask removes the file type bits. What is left must allow the owner to read and write and
    // nobody else to do either.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The shell creates the file before env has written to it, so its mere existence is not
    // enough. The variable is awaited as a sign that the text has arrived.
    waitFor(
        [&] { return testsupport::read_file(s.dir / "engine-env.txt").find("SSL_CERT_FILE") != std::string::npos; });
    std::string env = testsupport::read_file(s.dir / "engine-env.txt");
    // The session token is for the client and must not be passed on to an engine process.
    EXPECT_EQ(env.find("VARDA_TUN_SESSION"), std::string::npos);
    EXPECT_NE(env.find("MIERU_CONFIG_JSON_FILE="), std::string::npos);
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(10s), 0) << c.err();
    // The port file lasts only as long as the run, so a reader never finds the port of a client
    // that ended normally.
    EXPECT_FALSE(fs::exists(status + ".tun"));

    RunOptions shortToken;
    shortToken.env["VARDA_TUN_SESSION"] = std::string(35, 'k');
    auto r = client({"-config", s.manifest(), "-listen", "127.0.0.1:0", "-mac-tun", "-status", status}, shortToken);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Client: missing tunnel session\n");
}

TEST(ClientProgram, PinnedApplicationProxyOnlyForThePinnedServer) {
    Store s;
    // The test build's pinned server is 127.0.0.10.
    testsupport::write_file(s.dir / "profiles.json", R"({"profiles":[{"id":"own-1","kind":"xhttp-tls","port":)" +
                                                         std::to_string(testsupport::free_port()) +
                                                         R"(},{"id":"pin","kind":"vless","port":)" +
                                                         std::to_string(testsupport::free_port()) + "}]}");
    testsupport::write_file(s.dir / "pin.json",
                            R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.10"}]}}]})");
    const std::string status = (s.tmp.path() / "status.json").string();
    RunOptions opt;
    opt.env["VARDA_TUN_SESSION"] = std::string(36, 'k');
    // The two runs differ only in -server, so a difference on port 17690 can come only from the
    // chosen server.
    for (const std::string server : {"127.0.0.10", "203.0.113.7"}) {
        std::unique_ptr<testsupport::Child> c;
        for (int attempt = 0; attempt < 50 && !c; ++attempt) {
            c = std::make_unique<testsupport::Child>(
                std::vector<std::string>{program(), "-config", s.manifest(), "-listen", "127.0.0.1:0", "-mac-apps",
                                         "-mac-tun", "-chrome-yandex", "-server", server, "-status", status},
                opt);
            waitFor([&] { return fs::exists(status + ".tun") || !c->running(); }, 5s);
            // Dropping the child makes the loop start another. In any other state c stays set,
            // which ends the loop and leaves the verdict to the assertion below.
            if (!c->running() && c->err().find("17689") != std::string::npos) {
                c.reset();
                std::this_thread::sleep_for(100ms);
            }
        }
        ASSERT_TRUE(c && c->running()) << (c ? c->err() : "");
        EXPECT_TRUE(testsupport::wait_for_port(17689, 2s));
        // Port 17689 has answered by now, so a closed 17690 is not just a client that is still
        // starting. For the unpinned server the full 300 ms have to pass without a listener.
        EXPECT_EQ(testsupport::wait_for_port(17690, 300ms), server == "127.0.0.10") << server;
        c->signal(SIGTERM);
        EXPECT_EQ(c->wait(10s), 0) << c->err();
        EXPECT_FALSE(fs::exists(status + ".tun"));
        EXPECT_EQ(s.stagingDirs(), 0u);
    }
}

namespace {

// A loopback server that keeps every connection open and echoes what comes,
// on one poll thread, until it is destroyed.
class EchoServer {
public:
    EchoServer() {
        listener_ = testsupport::listen_loopback(4096, port_);
        ::fcntl(listener_, F_SETFL, O_NONBLOCK);  // accepts until none is left waiting
        // Started last, because serve uses listener_ as soon as it runs.
        thread_ = std::thread([this] { serve(); });
    }
    // The join has to come before the loop: serve changes fds_ without a lock, so it must have
    // ended. The listener is closed here too, since serve put it into the same list.
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        for (const auto& p : fds_) ::close(p.fd);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        fds_.push_back({listener_, POLLIN, 0});
        while (!stop_) {
            // Nothing wakes poll when the server is destroyed, so the 50 ms limit is what lets the
            // loop notice stop_.
            if (::poll(fds_.data(), fds_.size(), 50) <= 0) continue;
            // Goes from the back, so erasing entry i moves only entries already visited. The
            // listener is entry 0 and comes last, and the connections it appends wait for the next
            // poll.
            for (size_t i = fds_.size(); i-- > 0;) {
                if (fds_[i].revents == 0) continue;
                if (fds_[i].fd == listener_) {
                    for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
                        fds_.push_back({c, POLLIN, 0});
                    continue;
                }
                char buf[4096];
                // A result of 0 means that the peer has closed, while EAGAIN and EINTR only mean
                // that nothing was read this time. The echo uses MSG_NOSIGNAL because writing to a
                // closed peer would otherwise raise SIGPIPE and end the whole test process.
                ssize_t n = ::recv(fds_[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    (void)::send(fds_[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(fds_[i].fd);
                    fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
    }
    uint16_t port_ = 0;
    int listener_ = -1;
    // Atomic because the destroying thread sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::vector<pollfd> fds_;
    std::thread thread_;
};

}  // namespace

// The client's descriptor limit is raised at start: under the usual soft limit of
// 1,024 (hard limit left as it is), 2,000 SOCKS5 sessions held open at once all
// reach their destination and carry data.
TEST(ClientProgram, ManyConcurrentSessionsUnderTheUsualSoftLimit) {
    VARDA_REQUIRE_PROGRAM("prlimit");
    constexpr int kSessions = 2000;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Each session holds a client and an upstream descriptor in the client, and
    // this test holds both ends of each in its own process.
    if (own.rlim_max < 8 * kSessions) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max << " too low";
    const rlimit saved = own;
    // The test process needs about 4,000 sockets itself, so its own soft limit is raised. The
    // client does not inherit this, since prlimit sets its soft limit back to 1024.
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    // A failed ASSERT returns from the test at once, so a destructor puts the old limit back on
    // every way out.
    struct Restore {
        rlimit r;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
    } restore{saved};

    testsupport::TempDir tmp("vc-fds");
    testsupport::write_file(tmp / "profiles.json", R"({"profiles":[{"id":"ext","kind":"external","port":)" +
                                                       std::to_string(testsupport::free_port()) + "}]}");
    EchoServer echo;
    uint16_t port = testsupport::free_port();
    testsupport::Child c({"prlimit", "--nofile=1024:" + std::to_string(own.rlim_max), "--", program(), "-config",
                          (tmp / "profiles.json").string(), "-listen", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(testsupport::wait_for_port(port, 20s)) << c.err();

    // 127.0.0.1 is a private destination: it goes direct.
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // SOCKS5 carries the port with the high byte first: 17689 would be sent as 0x45, 0x19.
    request.push_back(static_cast<char>(echo.port() >> 8));
    request.push_back(static_cast<char>(echo.port() & 0xff));
    // Closes the sockets even when the ASSERT inside the loop ends the test early.
    struct Sessions {
        std::vector<int> fds;
        ~Sessions() {
            for (int fd : fds) ::close(fd);
        }
    } sessions;
    // Two answers in a row: 05 00 accepts the method without authentication, and the other ten
    // bytes grant the connection with an all-zero IPv4 address and port. The length 12 is given
    // because the text contains zero bytes, at which a plain literal would end.
    const std::string granted("\x05\x00\x05\x00\x00\x01\0\0\0\0\0\0", 12);
    int ok = 0, unanswered = 0;
    std::string firstRefusal;
    // Out of descriptors, the client takes each connection only when another has gone: a generous
    // limit for the whole burst keeps that case from running for half an hour.
    const auto burstEnd = std::chrono::steady_clock::now() + 240s;
    // Each unanswered session can cost 30 s, so three of them end the loop. Stopping early cannot
    // hide a failure, because ok then stays below kSessions.
    for (int i = 0; i < kSessions && unanswered < 3 && std::chrono::steady_clock::now() < burstEnd; ++i) {
        int fd = vc::nettest::dialTcp(port);
        ASSERT_GE(fd, 0) << i;
        sessions.fds.push_back(fd);
        // The greeting and the request go out together without waiting for the method answer, so
        // both answers are read as one text.
        vc::nettest::sendAll(fd, std::string("\x05\x01\x00", 3) + request);
        std::string got = vc::nettest::readFor(fd, 30s, granted);
        unanswered += got.empty();
        if (got == granted) {
            ++ok;
        } else if (firstRefusal.empty()) {
            // Byte 3 is the reply code: two bytes of method answer and the version come before it.
            // A shorter answer has no code to show.
            firstRefusal = "session " + std::to_string(i) + ": " + std::to_string(got.size()) + " bytes, reply code " +
                           (got.size() > 3 ? std::to_string(static_cast<unsigned char>(got[3])) : "none");
        }
    }
    EXPECT_EQ(ok, kSessions) << firstRefusal;
    // All are open at once, and every one carries data both ways.
    int echoed = 0;
    // No session has been closed yet, so the first one is used here after the last one was opened.
    // The number in each text would reveal data that ended up in the wrong session.
    for (size_t i = 0; i < sessions.fds.size(); ++i) {
        const std::string ping = "ping " + std::to_string(i);
        vc::nettest::sendAll(sessions.fds[i], ping);
        if (vc::nettest::readFor(sessions.fds[i], 30s, ping) == ping) ++echoed;
    }
    EXPECT_EQ(echoed, kSessions);
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(20s), 0) << c.err();
    // The hard limit is at least 16,000 here, above the 8,192 that the warning below speaks of, so
    // the client has nothing to report.
    EXPECT_EQ(c.err(), "");

    // A hard limit below what the listeners may need is told once, when the run serves.
    testsupport::Child low({"prlimit", "--nofile=1024:2048", "--", program(), "-config",
                            (tmp / "profiles.json").string(), "-listen", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(testsupport::wait_for_port(port, 20s)) << low.err();
    // The warning may come a moment after the port opens, so it is awaited before the signal ends
    // the run.
    ASSERT_TRUE(waitFor([&] { return !low.err().empty(); })) << "no warning";
    low.signal(SIGTERM);
    EXPECT_EQ(low.wait(20s), 0) << low.err();
    // Read after the exit, so a warning repeated at any time during the run would show up as well.
    // The 2048 is the hard limit set through prlimit, not the soft limit of 1024.
    EXPECT_EQ(low.err(),
              "Client: warning: open file limit 2048 is below the 8192 descriptors the listeners may need; "
              "connections beyond it fail\n");
}
