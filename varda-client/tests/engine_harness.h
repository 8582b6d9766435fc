// Helpers shared by the engine tests: a run's event loop with its
// supervisors, the stand-in engines' records, polling, child listing and a
// loopback echo server.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <common/json.h>

#include "harness_basics.h"
#include "supervisor.h"
#include "test_support.h"

namespace vc::enginetest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const fs::path kFixtureEngines = fs::path(VC_TEST_FIXTURES) / "engines";

using harness::makeProfile;

// Standard error of this process, captured into a file while alive.
class StderrCapture {
public:
    explicit StderrCapture(fs::path file) : file_(std::move(file)) {
        saved_ = ::dup(2);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const { return testsupport::read_file(file_); }

private:
    fs::path file_;
    int saved_ = -1;
};

// A run's event loop served by two threads, its cancellation and the count
// of running supervisors, as `run` keeps them.
class Harness {
public:
    Harness() : work_(asio::make_work_guard(io_)), ctx_{io_, cancel_} {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Harness() {
        stop();
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    void start(profile p, const fs::path& dir, const fs::path& engines, std::string underlay = "",
               advancedOptions adv = {}) {
        {
            std::lock_guard lock(mu_);
            ++running_;
        }
        asio::co_spawn(io_, supervise(ctx_, std::move(p), dir.string(), engines.string(), std::move(underlay), adv),
                       [this](std::exception_ptr) {
                           std::lock_guard lock(mu_);
                           --running_;
                           cv_.notify_all();
                       });
    }

    // Cancels the run and waits for every supervisor; false on time-out.
    bool stop(std::chrono::milliseconds timeout = 10s) {
        cancel_.cancel();
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
    }
    int running() {
        std::lock_guard lock(mu_);
        return running_;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Cancellation cancel_;
    RunContext ctx_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
};

// The stand-ins' records, one JSON object per start.
inline std::vector<common::Json> records(const fs::path& logDir, const std::string& name) {
    std::vector<common::Json> out;
    std::ifstream in(logDir / (name + ".log"));
    std::string line;
    while (std::getline(in, line)) {
        if (auto j = common::parseJson(line)) out.push_back(*j);
    }
    return out;
}

// Polls `pred` every 20 ms until it holds or the time is up.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    return testsupport::wait_until(pred, timeout, std::chrono::milliseconds(20));
}

inline bool alive(int pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    if (!st) return false;
    std::string stat;
    std::getline(st, stat);
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The children of this process, running or zombies, from /proc.
inline std::vector<int> childPids() {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream st(entry.path() / "stat");
        std::string stat;
        if (!std::getline(st, stat)) continue;
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.push_back(std::stoi(name));
    }
    return out;
}

inline bool noChildren() {
    return childPids().empty();
}

// Echoes every byte back on each accepted connection and half-closes after
// the client's end of stream.
class EchoServer {
public:
    EchoServer() {
        fd_ = testsupport::listen_loopback(16, port_);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~EchoServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (auto& t : conns_) t.join();
    }
    uint16_t port() const { return port_; }

private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            if (stop_) {
                ::close(c);
                return;
            }
            conns_.emplace_back([c] {
                char buf[16384];
                for (;;) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    for (ssize_t off = 0; off < n;) {
                        ssize_t w = ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                        if (w <= 0) {
                            ::close(c);
                            return;
                        }
                        off += w;
                    }
                }
                ::shutdown(c, SHUT_WR);
                ::close(c);
            });
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

}  // namespace vc::enginetest
