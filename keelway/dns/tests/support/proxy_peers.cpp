/*
 * Runs real proxy programs as child processes and ends them together with their helpers. Each
 * constructor settles the port, writes a configuration file if its program uses one, and passes
 * the command line to start(), which launches it and waits for the port. The port must therefore
 * be set before start() is called. A failed launch shows in ready_, and the child's output stays
 * available through log(), even after stop(). Finding the helpers relies on Linux's /proc.
 */
#include "keelway/dns/tests/support/proxy_peers.h"

#include <dirent.h>
#include <sys/types.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

namespace hc::dns::test {

// All of standard output comes first, then all of standard error, so the order is not that of
// time.
std::string ProxyServer::log() const {
    return child_ == nullptr ? std::string{} : child_->out() + child_->err();
}

namespace {

// Every process below `root` (danted keeps its connections in helper processes that
// outlive their parent).
std::set<pid_t> descendants(pid_t root) {
    // The root is in the set only so that its direct children match; it is taken out at the end.
    std::set<pid_t> found{root};
    // A child can be listed before its parent, so scans repeat until one adds nothing. With root
    // 100, 200 below it and 300 below 200, listing 300 first finds 200 in the first scan and 300
    // in the second.
    for (bool grew = true; grew;) {
        grew = false;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) {
            break;
        }
        while (dirent* entry = readdir(proc)) {
            // Names that are not numbers, such as "self", give 0 and are skipped.
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0 || found.contains(pid)) {
                continue;
            }
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The process name may itself contain spaces and parentheses, so the fields are
            // counted from the last one: "42 (a) b) S 7" leaves "S 7", parent 7. A process that
            // has just exited gives an empty line and is skipped.
            auto close = line.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (found.contains(ppid)) {
                found.insert(pid);
                grew = true;
            }
        }
        closedir(proc);
    }
    found.erase(root);
    return found;
}

}  // namespace

ProxyServer::~ProxyServer() {
    stop();
}

void ProxyServer::stop() {
    if (child_ == nullptr || !child_->running()) {
        return;
    }
    // Collected before the child is killed, because orphans get a new parent and could no longer
    // be traced to it.
    std::set<pid_t> helpers = descendants(child_->pid());
    for (pid_t pid : helpers) {
        ::kill(pid, SIGKILL);
    }
    child_->signal(SIGKILL);
    child_->wait();
}

void ProxyServer::start(const std::vector<std::string>& argv) {
    child_ = std::make_unique<testsupport::Child>(argv);
    // An answer on the port could come from another process, so the child must also still be
    // running.
    ready_ = testsupport::wait_for_port(port_, std::chrono::seconds(20)) && child_->running();
}

Tinyproxy::Tinyproxy(const std::optional<ProxyCredentials>& basic_auth) {
    port_ = testsupport::free_port();
    dir_ = std::make_unique<testsupport::TempDir>("keelway-tinyproxy");
    std::string conf = "Port " + std::to_string(port_) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients 200\n"
                       "LogLevel Info\n"
                       "Allow 127.0.0.1\n";
    if (basic_auth.has_value()) {
        conf += "BasicAuth " + basic_auth->username + " " + basic_auth->password + "\n";
    }
    testsupport::write_file(dir_->path() / "tinyproxy.conf", conf);
    // The -d option keeps tinyproxy in the foreground, so the child is the server itself.
    start({"tinyproxy", "-d", "-c", (dir_->path() / "tinyproxy.conf").string()});
}

Microsocks::Microsocks(const std::optional<ProxyCredentials>& credentials) {
    port_ = testsupport::free_port();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (credentials.has_value()) {
        argv.insert(argv.end(), {"-u", credentials->username, "-P", credentials->password});
    }
    start(argv);
}

Danted::Danted(uint16_t port) {
    // Port 0 means any free port.
    port_ = port != 0 ? port : testsupport::free_port();
    dir_ = std::make_unique<testsupport::TempDir>("keelway-danted");
    std::string user = testsupport::is_root() ? "root" : "nobody";
    std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port_) +
        "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: none\n"
        "user.privileged: " +
        user +
        "\n"
        "user.unprivileged: " +
        user +
        "\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n"
        // Replies from servers off loopback to our loopback clients.
        "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    testsupport::write_file(dir_->path() / "danted.conf", conf);
    start({"danted", "-f", (dir_->path() / "danted.conf").string(), "-N", "1", "-p",
           (dir_->path() / "danted.pid").string()});
}

Stunnel::Stunnel(uint16_t target, const std::filesystem::path& key, const std::filesystem::path& cert) {
    port_ = testsupport::free_port();
    dir_ = std::make_unique<testsupport::TempDir>("keelway-stunnel");
    // Stays in the foreground and writes no pid file. Lines after [proxy] apply to that service,
    // so global options must stay above it.
    std::string conf =
        "foreground = yes\n"
        "pid =\n"
        "debug = 6\n"
        "[proxy]\n"
        "accept = 127.0.0.1:" +
        std::to_string(port_) +
        "\n"
        "connect = 127.0.0.1:" +
        std::to_string(target) +
        "\n"
        "cert = " +
        cert.string() +
        "\n"
        "key = " +
        key.string() + "\n";
    testsupport::write_file(dir_->path() / "stunnel.conf", conf);
    start({"stunnel4", (dir_->path() / "stunnel.conf").string()});
}

}  // namespace hc::dns::test
