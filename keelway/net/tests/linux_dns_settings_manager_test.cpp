// The resolver-file manager on files in a temporary directory, with a default-route
// source the test drives by hand.
#include "keelway/net/linux_dns_settings_manager.h"

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace hc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a resolver-file manager through its life: it writes its own servers over a file, keeps
// reporting the servers the system had there, and gives the system's text back when it ends.
// Harness supplies the options: reports land as text in a guarded list, and the route source
// handed to the manager stays reachable, so a test can announce another interface. The expected
// bytes come from the manager's own resolver_text through ours(), the expected reports from
// main_list. Reactions to later changes are polled for with wait_for before anything is compared.
// The last two tests put a manager in a forked child, since they need a process that ends without
// destroying it.
class HandSource : public utils::NetworkPathSource {
public:
    bool start(UpdateHandler handler) override {
        std::scoped_lock lock(mutex_);
        handler_ = std::move(handler);
        return true;
    }
    // Clearing the handler under the lock that deliver holds during its call means that no
    // delivery is still running once this returns, and later ones do nothing.
    void stop() override {
        std::scoped_lock lock(mutex_);
        handler_ = nullptr;
    }
    // Calls the handler on the test's own thread with mutex_ held, so a handler must not call
    // start or stop on this source: the mutex is not recursive. Before start and after stop the
    // delivery is dropped.
    void deliver(const std::string& interface) {
        std::scoped_lock lock(mutex_);
        if (handler_) {
            handler_(utils::NetworkPath{true, {interface}});
        }
    }

private:
    std::mutex mutex_;
    UpdateHandler handler_;
};

// Collects what the manager reports and hands out the source it was given.
struct Harness {
    // Guards reports, which the manager's callback appends to while the test reads.
    std::mutex mutex;
    std::vector<std::string> reports;
    // Not owned: null until the manager asks for its source, and dangling once the manager has
    // destroyed it.
    HandSource* source = nullptr;

    // The callbacks capture this harness, so it must outlive the manager; the tests declare it
    // first, which makes it go last.
    VpnLinuxDnsSettingsManager::Options options(const std::string& path, const std::string& interface = "eth9") {
        VpnLinuxDnsSettingsManager::Options o;
        o.path = path;
        o.report = [this](SystemDnsServers servers) {
            std::scoped_lock lock(mutex);
            reports.push_back(fmt::format("{}", servers));
        };
        // Answers with the same interface each time; a change reaches the manager through deliver
        // instead.
        o.read_path = [interface] { return utils::NetworkPath{true, {interface}}; };
        o.path_source = [this]() -> std::unique_ptr<utils::NetworkPathSource> {
            auto made = std::make_unique<HandSource>();
            source = made.get();
            return made;
        };
        return o;
    }
    std::vector<std::string> copy() {
        std::scoped_lock lock(mutex);
        return reports;
    }
    // Searches the whole history, not just the latest report, so the part waited for must not
    // occur in an earlier one, or the wait ends at once.
    bool wait_for(const std::string& part) {
        return testsupport::wait_until([&] {
            for (const auto& r : copy()) {
                if (r.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
};

std::string main_list(std::initializer_list<std::string_view> addresses) {
    std::vector<std::string> parts;
    for (auto a : addresses) {
        parts.push_back(fmt::format("address={}, resolved_host=<none>", a));
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        joined += (i == 0 ? "" : "; ") + parts[i];
    }
    return fmt::format("main=[{}], fallback=[]", joined);
}

// Rewrites the file the way resolver tools do: a new file renamed onto the name.
void outside_rewrite(const fs::path& path, const std::string& text) {
    // In the same directory as the target, so the rename stays within one file system and replaces
    // the name in one step.
    fs::path temp = path.parent_path() / "outside.tmp";
    testsupport::write_file(temp, text, 0644);
    fs::rename(temp, path);
}

// The comment line lets a byte comparison notice lost text, and the link-local server without a
// scope makes the current interface visible in the reports.
constexpr std::string_view kOriginal = "# written by the system\nnameserver 192.0.2.1\nnameserver fe80::1\n";
const std::vector<std::string_view> kServers = {"198.51.100.7", "2001:db8::7"};

// What the manager writes over `replaced`.
std::string ours(std::optional<std::string> replaced = std::string{kOriginal}) {
    return VpnLinuxDnsSettingsManager::resolver_text(kServers, replaced);
}

TEST(LinuxDnsSettingsManager, WritesThroughALinkAndGivesTheBytesBack) {
    testsupport::TempDir dir("kw-resolv");
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "etc");
    testsupport::write_file(dir / "run/resolv.conf", std::string{kOriginal}, 0644);
    // The relative target is resolved from the link's own directory, etc, and so leads to
    // run/resolv.conf.
    fs::create_symlink("../run/resolv.conf", dir / "etc/resolv.conf");
    Harness h;
    {
        auto manager = VpnLinuxDnsSettingsManager::create(kServers, h.options((dir / "etc/resolv.conf").string()));
        ASSERT_NE(manager, nullptr);
        // Renaming a new file onto the given path would have turned the link into a plain file;
        // the text has to go to the link's target.
        EXPECT_TRUE(fs::is_symlink(dir / "etc/resolv.conf"));
        EXPECT_EQ(testsupport::read_file(dir / "run/resolv.conf"), ours());
        EXPECT_EQ(fs::status(dir / "run/resolv.conf").permissions(), fs::perms(0644));
        // the system's servers, not ours, with the scope of the default-route interface
        EXPECT_EQ(h.copy(), std::vector<std::string>{main_list({"192.0.2.1", "fe80::1%eth9"})});
    }
    EXPECT_TRUE(fs::is_symlink(dir / "etc/resolv.conf"));
    EXPECT_EQ(testsupport::read_file(dir / "run/resolv.conf"), kOriginal);
    // The one entry left in run is resolv.conf itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "run"), fs::directory_iterator{}), 1);  // no temporary left
}

TEST(LinuxDnsSettingsManager, RewriteSoonAfterARouteChangeIsAnswered) {
    testsupport::TempDir dir("kw-resolv");
    auto path = dir / "resolv.conf";
    testsupport::write_file(path, std::string{kOriginal}, 0644);
    Harness h;
    auto manager = VpnLinuxDnsSettingsManager::create(kServers, h.options(path.string()));
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(h.source, nullptr);
    h.source->deliver("eth9");  // the same interface: no change
    h.source->deliver("eth8");
    // Starts from eth9, so a report with eth8 can come only from the delivery above.
    ASSERT_TRUE(h.wait_for("fe80::1%eth8"));
    outside_rewrite(path, "nameserver 192.0.2.50\nnameserver fe80::2\n");
    ASSERT_TRUE(h.wait_for("address=192.0.2.50"));
    // Also read without waiting, so the manager must have put its text back over the new file
    // before it reported the new servers.
    EXPECT_EQ(testsupport::read_file(path), ours("nameserver 192.0.2.50\nnameserver fe80::2\n"));
    // The new link-local server takes the interface delivered last, eth8, not the eth9 that
    // read_path still answers.
    EXPECT_EQ(h.copy().back(), main_list({"192.0.2.50", "fe80::2%eth8"}));
    // our own writes are never reported as the system's
    for (const auto& r : h.copy()) {
        EXPECT_EQ(r.find("198.51.100.7"), std::string::npos) << r;
    }
    // Destroyed here, while the directory still exists, so that the restored file can be read;
    // h.source must not be used from here on.
    manager.reset();
    // the system's latest servers come back
    EXPECT_EQ(testsupport::read_file(path), "nameserver 192.0.2.50\nnameserver fe80::2\n");
}

TEST(LinuxDnsSettingsManager, EmptyListOnlyFollows) {
    testsupport::TempDir dir("kw-resolv");
    auto path = dir / "resolv.conf";
    testsupport::write_file(path, std::string{kOriginal}, 0644);
    Harness h;
    // With no servers to impose, the manager leaves the file's bytes alone and just reports what
    // they name.
    auto manager = VpnLinuxDnsSettingsManager::create({}, h.options(path.string(), "en0"));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(testsupport::read_file(path), kOriginal);
    EXPECT_EQ(h.copy(), std::vector<std::string>{main_list({"192.0.2.1", "fe80::1%en0"})});
    h.source->deliver("en1");
    ASSERT_TRUE(h.wait_for("fe80::1%en1"));
    // an in-place rewrite (close after writing) is seen as well
    testsupport::write_file(path, "nameserver 192.0.2.60\n", 0644);
    ASSERT_TRUE(h.wait_for("address=192.0.2.60"));
    EXPECT_EQ(testsupport::read_file(path), "nameserver 192.0.2.60\n");
    manager.reset();
    // Destruction must not bring back the text seen at creation: kOriginal here would undo the
    // system's later rewrite.
    EXPECT_EQ(testsupport::read_file(path), "nameserver 192.0.2.60\n");
}

TEST(LinuxDnsSettingsManager, MissingFileAndBadEntries) {
    testsupport::TempDir dir("kw-resolv");
    auto path = dir / "resolv.conf";
    Harness h;
    const std::vector<std::string_view> servers = {
        "1.1.1.1\noptions rotate", "198.51.100.7", "fe80::1%eth0", "fe80::1%eth0\nx", "", "host.example"};
    {
        auto manager = VpnLinuxDnsSettingsManager::create(servers, h.options(path.string()));
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(testsupport::read_file(path),
                  VpnLinuxDnsSettingsManager::resolver_text(
                      std::vector<std::string_view>{"198.51.100.7", "fe80::1%eth0"}, std::nullopt));
        // A missing file still gives one report, with empty lists.
        EXPECT_EQ(h.copy(), std::vector<std::string>{"main=[], fallback=[]"});
    }
    EXPECT_FALSE(fs::exists(path));  // there was no file: none is left
}

TEST(LinuxDnsSettingsManager, ScopeOfLinkLocalServers) {
    struct Case {
        std::string_view text;
        std::string_view interface;
        std::string_view reported;
    };
    // Link-local is fe80::/10, whose first group runs from fe80 to febf: febf:ffff::1 is the last
    // block that takes the interface as its scope, and fec0::1 lies just past it. Unique local and
    // IPv4 addresses stay as they are.
    const Case cases[] = {
        {"nameserver fe80::1\n", "en0", "fe80::1%en0"},
        {"nameserver fe80::1%lo\n", "en0", "fe80::1%lo"},  // a scope given stays
        {"nameserver febf:ffff::1\n", "en0", "febf:ffff::1%en0"},
        {"nameserver fec0::1\n", "en0", "fec0::1"},
        {"nameserver fd00::1\n", "en0", "fd00::1"},
        {"nameserver 192.0.2.1\n", "en0", "192.0.2.1"},
        {"nameserver fe80::1\n", "", "fe80::1"},
    };
    for (const auto& c : cases) {
        auto servers = VpnLinuxDnsSettingsManager::system_servers(c.text, c.interface);
        // Stops the test on a wrong count, because the next line indexes the first element.
        ASSERT_EQ(servers.main.size(), 1U) << c.text;
        EXPECT_EQ(servers.main[0].address, c.reported) << c.text;
    }
}

// Our text names the servers and carries the file it replaced, byte for byte, as comments; nobody
// else's text is taken for ours.
TEST(LinuxDnsSettingsManager, OwnTextCarriesTheReplacedFile) {
    // Texts that are easy to lose or confuse when carried as comments: no newline at the end,
    // nothing but blank lines, and lines that begin like the manager's own.
    const std::optional<std::string> replaced[] = {std::string{kOriginal},
                                                   "",
                                                   "nameserver 192.0.2.1",
                                                   "\n\n",
                                                   "#| looks like ours\nnameserver 192.0.2.1\n",
                                                   std::string(VpnLinuxDnsSettingsManager::kOwnHeader) + "\n",
                                                   std::nullopt};
    for (const auto& file : replaced) {
        SCOPED_TRACE(file.value_or("<no file>"));
        std::string text = ours(file);
        // Two servers whatever was replaced: the nameserver lines of the carried file must not
        // count.
        EXPECT_EQ(utils::parse_system_dns_servers(text).main.size(), 2U) << text;
        // Starts with a value that no case uses, so a result of std::nullopt must really have been
        // stored by the call.
        std::optional<std::string> back{"unset"};
        EXPECT_TRUE(VpnLinuxDnsSettingsManager::replaced_file(text, back));
        EXPECT_EQ(back, file);
        EXPECT_EQ(VpnLinuxDnsSettingsManager::system_file(text), file);
    }
    EXPECT_EQ(ours(std::nullopt), std::string(VpnLinuxDnsSettingsManager::kOwnHeaderWithoutFile) +
                                      "\nnameserver 198.51.100.7\nnameserver 2001:db8::7\n");
    std::optional<std::string> back;
    for (std::string_view other : {std::string_view{kOriginal}, std::string_view{}, std::string_view{"#| x\n"}}) {
        EXPECT_FALSE(VpnLinuxDnsSettingsManager::replaced_file(other, back)) << other;
        // Text that is not the manager's own is itself the system's file and comes back unchanged.
        EXPECT_EQ(VpnLinuxDnsSettingsManager::system_file(std::string{other}), std::string{other});
    }
    EXPECT_EQ(VpnLinuxDnsSettingsManager::system_file(std::nullopt), std::nullopt);
}

// Runs `body` in a child process, which ends inside it: the child's wait status.
int in_child(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // Reached when the body returns: leaves at once with a code of its own, without exit
        // handlers, so the child does not go on to run the remaining tests.
        std::_Exit(4);
    }
    int status = -1;
    return pid > 0 && waitpid(pid, &status, 0) == pid ? status : -1;
}

// A process that exits without destroying its manager still gives the file back.
TEST(LinuxDnsSettingsManager, RestoredAtExit) {
    testsupport::TempDir dir("kw-resolv");
    auto path = dir / "resolv.conf";
    testsupport::write_file(path, std::string{kOriginal}, 0644);
    int status = in_child([&] {
        Harness h;
        // Giving up ownership means no destructor runs, so the file can come back only through
        // what happens at process exit.
        auto* manager = VpnLinuxDnsSettingsManager::create(kServers, h.options(path.string())).release();
        bool written = manager != nullptr && testsupport::read_file(path) == ours();
        // std::exit does not unwind this function, so the harness that the callbacks refer to is
        // still there while exit handlers run. Code 3 tells a file that was not written from a
        // body that returned, which gives 4.
        std::exit(written ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::read_file(path), kOriginal);
}

// A process killed while it imposed its servers cannot give the file back: the next run does,
// whether or not it imposes servers itself, and the file ends as it was before the first run.
TEST(LinuxDnsSettingsManager, KilledRunIsMendedByTheNextRun) {
    for (bool next_imposes : {true, false}) {
        SCOPED_TRACE(next_imposes ? "the next run imposes servers" : "the next run only follows");
        testsupport::TempDir dir("kw-resolv");
        auto path = dir / "resolv.conf";
        // A mode other than the 0644 used elsewhere, so the check at the end shows that it
        // survives both runs.
        testsupport::write_file(path, std::string{kOriginal}, 0640);
        int status = in_child([&] {
            Harness h;
            auto manager = VpnLinuxDnsSettingsManager::create(kServers, h.options(path.string()));
            if (manager != nullptr && testsupport::read_file(path) == ours()) {
                // SIGKILL cannot be caught, so neither a destructor nor an exit handler runs. If
                // the servers had not been written, the child would exit with 4 instead and the
                // WIFSIGNALED check would fail.
                kill(getpid(), SIGKILL);
            }
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(testsupport::read_file(path), ours());

        Harness h;
        {
            auto manager = VpnLinuxDnsSettingsManager::create(next_imposes ? kServers : std::vector<std::string_view>{},
                                                              h.options(path.string()));
            ASSERT_NE(manager, nullptr);
            // The system's servers are reported, not the killed run's.
            EXPECT_EQ(h.copy(), std::vector<std::string>{main_list({"192.0.2.1", "fe80::1%eth9"})});
            // A run that only follows mends the file as soon as it is created; one that imposes
            // servers does so when it is destroyed.
            EXPECT_EQ(testsupport::read_file(path), next_imposes ? ours() : std::string{kOriginal});
        }
        EXPECT_EQ(testsupport::read_file(path), kOriginal);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    }
}

}  // namespace
}  // namespace hc
