// The sleep and wake monitor against python3-dbusmock's logind template on a private
// dbus-daemon, named to the monitor as the system bus.
#include "keelway/client/sleep_wake_monitor.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"

namespace hc {
namespace {

using testsupport::Child;
using testsupport::RunOptions;

std::string ctl_script() {
    return (testsupport::source_dir() / "keelway/client/tests/logind_ctl.py").string();
}

// The constructor returns early with ready_ still false when a program is missing or the bus does
// not appear, so a test has to check ready() first.
class LogindDouble {
public:
    LogindDouble() : dir_("kw-logind") {
        address_ = "unix:path=" + (dir_ / "bus").string();
        if (!testsupport::have_program("dbus-daemon") || access("/usr/bin/python3", X_OK) != 0) {
            return;
        }
        // With --nofork the daemon stays the direct child, so bus_ holds the daemon itself and not
        // a parent that has already exited.
        bus_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
        if (!testsupport::wait_until([&] { return std::filesystem::exists(dir_ / "bus"); })) {
            return;
        }
        RunOptions opt;
        opt.env = env();
        // --system makes the mock use the system bus, which the environment in opt redirects to
        // the private one.
        logind_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, opt);
        // A started mock is not yet an answering one, so "list" is repeated until it succeeds.
        ready_ = testsupport::wait_until([&] { return ctl("list").status == 0; }, std::chrono::seconds(30),
                                         std::chrono::milliseconds(100));
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    std::map<std::string, std::string> env() const { return {{"DBUS_SYSTEM_BUS_ADDRESS", address_}}; }

    testsupport::RunResult ctl(const std::string& what) const {
        RunOptions opt;
        opt.env = env();
        return testsupport::run({"/usr/bin/python3", ctl_script(), what}, opt);
    }
    // Our inhibitors, as "what|who|mode" lines.
    std::string inhibitors() const { return ctl("list").out; }

private:
    // Members are destroyed in reverse order: the mock, then the bus, then the directory that
    // holds the bus socket.
    testsupport::TempDir dir_;
    std::string address_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> logind_;
    bool ready_ = false;
};

// The monitor reads the system bus address from the environment, as sd-bus does.
class BusAddress {
public:
    explicit BusAddress(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    ~BusAddress() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

// Compared with the whole output of the list command, newline included, so equality means exactly
// one lock; a second would add a line.
constexpr const char* kOurs = "sleep|keelway_client|delay\n";

TEST(SleepWakeMonitor, SleepAndWakeThroughLogind) {
    LogindDouble logind;
    ASSERT_TRUE(logind.ready()) << "the logind double did not come up";
    BusAddress bus(logind.address());

    // Declared outside the monitor's block because the callbacks hold references to these three.
    std::mutex m;
    std::vector<std::string> events;
    std::string inhibitors_at_sleep;
    {
        SleepWakeMonitor monitor(
            [&] {
                // Still held while the engine hears of the sleep.
                std::string held = logind.inhibitors();
                // Taken only after the lock query, which runs a whole process; the test thread
                // polls events under the same mutex and would be held up meanwhile.
                std::scoped_lock lock(m);
                events.emplace_back("sleep");
                // Set under the same lock as the event, so whoever sees one event also sees this
                // value.
                inhibitors_at_sleep = held;
            },
            [&] {
                std::scoped_lock lock(m);
                events.emplace_back("wake");
            });
        // Waiting for the lock shows that the monitor has reached logind before a sleep is sent.
        ASSERT_TRUE(testsupport::wait_until([&] { return logind.inhibitors() == kOurs; })) << logind.inhibitors();

        ASSERT_EQ(logind.ctl("sleep").status, 0);
        ASSERT_TRUE(testsupport::wait_until([&] {
            std::scoped_lock lock(m);
            return events.size() == 1;
        }));
        {
            std::scoped_lock lock(m);
            EXPECT_EQ(events, std::vector<std::string>{"sleep"});
            EXPECT_EQ(inhibitors_at_sleep, kOurs);
        }
        // The delay lock goes once the notice is out, so the sleep may proceed.
        EXPECT_TRUE(testsupport::wait_until([&] { return logind.inhibitors().empty(); })) << logind.inhibitors();

        ASSERT_EQ(logind.ctl("wake").status, 0);
        ASSERT_TRUE(testsupport::wait_until([&] {
            std::scoped_lock lock(m);
            return events.size() == 2;
        }));
        // A new lock for the next sleep.
        EXPECT_TRUE(testsupport::wait_until([&] { return logind.inhibitors() == kOurs; })) << logind.inhibitors();
    }
    // Gone with the monitor.
    EXPECT_TRUE(testsupport::wait_until([&] { return logind.inhibitors().empty(); })) << logind.inhibitors();
    std::scoped_lock lock(m);
    EXPECT_EQ(events, (std::vector<std::string>{"sleep", "wake"}));
}

TEST(SleepWakeMonitor, WithoutBusNoNoticesAndNoLog) {
    testsupport::TempDir dir("kw-nobus");
    BusAddress bus("unix:path=" + (dir / "none").string());
    test::LogCapture capture;
    int calls = 0;
    {
        SleepWakeMonitor monitor([&] { ++calls; }, [&] { ++calls; });
        // Silence can only be judged after some time: this gives an attempt to connect room to
        // fail, and to call or log if it were going to.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(SleepWakeMonitor, DestroyedRightAfterConstruction) {
    LogindDouble logind;
    ASSERT_TRUE(logind.ready());
    {
        BusAddress bus(logind.address());
        // No pause between construction and destruction, so the monitor may be torn down while it
        // is still starting.
        for (int i = 0; i < 20; ++i) {
            SleepWakeMonitor monitor([] {}, [] {});
        }
    }
    testsupport::TempDir dir("kw-nobus");
    BusAddress none("unix:path=" + (dir / "none").string());
    for (int i = 0; i < 20; ++i) {
        SleepWakeMonitor monitor([] {}, [] {});
    }
    // The query takes its address from logind, not from this process's environment, so it reaches
    // the double although BusAddress now names a missing socket.
    EXPECT_TRUE(testsupport::wait_until([&] { return logind.inhibitors().empty(); })) << logind.inhibitors();
}

}  // namespace
}  // namespace hc
