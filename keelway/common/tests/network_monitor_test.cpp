/*
 * Checks how the monitor turns path updates into handler calls, with a fake path source in place
 * of the system's. The source stores the monitor's update handler in a slot the test owns, and the
 * test calls through that slot to play the network. The first update after a start is only
 * recorded; after that a loss is reported, and so is a usable path whose interface differs from
 * the last one or follows a loss. Without a loop the handler runs inside the update call itself,
 * while the loop tests pass an event loop's base and expect the calls on the loop's thread.
 */
#include "keelway/common/network_monitor.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/vpn_event_loop.h"
#include "test_support.h"

namespace hc::utils {
namespace {

// Delivers updates on the test's own thread when asked.
class FakeSource : public NetworkPathSource {
public:
    // The slot belongs to the test and must outlive the source, since both start and stop write to
    // it.
    FakeSource(NetworkPath first, UpdateHandler* slot) : first_(std::move(first)), slot_(slot) {}
    // Fills the slot and then delivers the first path before returning, so a monitor has had its
    // unreported first update by the time its own start is done.
    bool start(UpdateHandler handler) override {
        *slot_ = std::move(handler);
        (*slot_)(first_);
        return true;
    }
    // Empties the slot, so a test may push updates only between start and stop.
    void stop() override { *slot_ = nullptr; }

private:
    NetworkPath first_;
    UpdateHandler* slot_;
};

class NetworkMonitorTest : public ::testing::Test {
protected:
    // The path is captured by copy, so each source the factory makes begins with the same one,
    // also after a restart. The lambdas point into the fixture, which outlives the monitors held
    // as locals in the test bodies.
    std::unique_ptr<NetworkMonitorImpl> make(NetworkPath first) {
        return std::make_unique<NetworkMonitorImpl>(
            [this](const std::string& name, bool connected) { calls_.emplace_back(name, connected); },
            [this, first] { return std::make_unique<FakeSource>(first, &update_); });
    }
    void push(bool satisfied, std::vector<std::string> names) { update_(NetworkPath{satisfied, std::move(names)}); }

    // Empty until a source has started.
    NetworkPathSource::UpdateHandler update_;
    // Needs no lock, because in the fixture tests updates and handler calls all happen on the
    // test's thread.
    std::vector<std::pair<std::string, bool>> calls_;
};

TEST(NetworkMonitorNames, TunnelInterfacesAreSkipped) {
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    };
    // The first name that does not begin with "utun" or "ipsec" wins. The bare prefix counts as a
    // tunnel even without a number, while "utu" and "ipse" are too short to match and are kept. If
    // nothing is left the result is empty.
    const Case cases[] = {
        {{"utun3", "en0"}, "en0"},
        {{"ipsec0", "utun1"}, ""},
        {{"utun", "utun12", "ipsec", "ipsec0", "utu"}, "utu"},
        {{"ipse"}, "ipse"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interface_name_of(NetworkPath{true, c.names}), c.expected);
    }
}

TEST(NetworkMonitorNames, OwnTunnelIsSkipped) {
    struct Case {
        std::vector<std::string> names;
        std::string own;
        std::string expected;
    };
    // An empty own name excludes nothing, so kw0 is then an ordinary interface. The last row needs
    // the own name and both prefixes skipped in one list before wlan0 is reached.
    const Case cases[] = {
        {{"kw0", "eth0"}, "kw0", "eth0"},  {{"kw0"}, "kw0", ""},
        {{"kw00", "eth0"}, "kw0", "kw00"},  // whole name only
        {{"kw0", "eth0"}, "", "kw0"},      {{"utun2", "kw0", "ipsec1", "wlan0"}, "kw0", "wlan0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interface_name_of(NetworkPath{true, c.names}, c.own), c.expected) << c.own;
    }
}

TEST_F(NetworkMonitorTest, FirstUpdateNeverCallsHandler) {
    auto monitor = make(NetworkPath{false, {}});
    monitor->start();
    EXPECT_TRUE(monitor->is_running());
    EXPECT_TRUE(calls_.empty());
    // The recorded state is down, so en0 is a change and is reported; the identical second push is
    // not.
    push(true, {"en0"});
    push(true, {"en0"});
    EXPECT_EQ(calls_, (std::vector<std::pair<std::string, bool>>{{"en0", true}}));
}

TEST_F(NetworkMonitorTest, DownAndBackOnSameInterface) {
    auto monitor = make(NetworkPath{true, {"en0"}});
    monitor->start();
    push(true, {"utun4", "en0"});  // still en0: nothing
    // Losses are not collapsed: both pushes are reported with an empty name. The loss also clears
    // the way for en0 to be reported again although it was the last interface in use.
    push(false, {});
    push(false, {});
    push(true, {"en0"});
    // The first usable name decides, so eth1 in front of en0 counts as a change even though en0 is
    // still there.
    push(true, {"eth1", "en0"});
    EXPECT_EQ(calls_,
              (std::vector<std::pair<std::string, bool>>{{"", false}, {"", false}, {"en0", true}, {"eth1", true}}));
    EXPECT_EQ(monitor->get_interface_name(), "eth1");
    monitor->stop();
    EXPECT_FALSE(monitor->is_running());
}

TEST_F(NetworkMonitorTest, OwnTunnelIsNeverReported) {
    auto monitor = make(NetworkPath{true, {"eth0"}});
    monitor->set_tunnel_interface_name("kw0");
    monitor->start();
    push(true, {"kw0", "eth0"});  // our tunnel took the lead: still eth0
    // With kw0 skipped the name goes from eth0 to eth1, which makes this the one reported change.
    push(true, {"kw0", "eth1"});
    EXPECT_EQ(calls_, (std::vector<std::pair<std::string, bool>>{{"eth1", true}}));
    EXPECT_EQ(monitor->get_interface_name(), "eth1");
}

TEST_F(NetworkMonitorTest, RestartBeginsWithUnreportedUpdate) {
    auto monitor = make(NetworkPath{true, {"en0"}});
    monitor->start();
    push(true, {"en1"});
    monitor->stop();
    monitor->start();  // the first update (en0) after a restart is recorded, not reported
    push(true, {"en0"});
    push(true, {"en1"});
    // One en1 call comes from before the stop and one from after the restart. The en0 push between
    // them is silent because the restart had just recorded en0.
    EXPECT_EQ(calls_, (std::vector<std::pair<std::string, bool>>{{"en1", true}, {"en1", true}}));
}

TEST_F(NetworkMonitorTest, InterfaceNameOfStoppedMonitor) {
    auto monitor = make(NetworkPath{true, {"utun0", "wlan0"}});
    // With no start before it, the name can only come from a source made by the factory for this
    // lookup. The lookup neither leaves the monitor running nor calls the handler.
    EXPECT_EQ(monitor->get_interface_name(), "wlan0");
    EXPECT_FALSE(monitor->is_running());
    EXPECT_TRUE(calls_.empty());
}

// Started with a loop's base, the monitor calls its handler on the loop thread, from
// updates that arrive on another thread; stop on the loop drops what is still posted.
TEST(NetworkMonitorOnLoop, HandlerRunsOnLoopThread) {
    VpnEventLoop* loop = vpn_event_loop_create();
    ASSERT_NE(loop, nullptr);
    // Written on the runner thread before the loop begins, and read inside the handler, so it has
    // to be atomic.
    std::atomic<std::thread::id> loop_thread;
    std::thread runner([&] {
        loop_thread = std::this_thread::get_id();
        vpn_event_loop_run(loop);
    });
    std::mutex m;
    std::vector<std::pair<std::string, bool>> calls;
    std::atomic<int> off_loop_calls{0};
    NetworkPathSource::UpdateHandler update;
    // Declared after the mutex, the call list and the update slot that its lambdas refer to, so it
    // is destroyed before them.
    NetworkMonitorImpl monitor(
        [&](const std::string& name, bool connected) {
            if (std::this_thread::get_id() != loop_thread.load()) {
                ++off_loop_calls;
            }
            std::scoped_lock lock(m);
            calls.emplace_back(name, connected);
        },
        [&] {
            return std::make_unique<FakeSource>(NetworkPath{true, {"en0"}}, &update);
        });
    // The dispatch call takes a plain function and one pointer, so the lambdas cannot capture and
    // get their objects through this struct. It can live on the stack because the dispatch is
    // synchronous.
    struct Ctx {
        NetworkMonitorImpl* monitor;
        VpnEventLoop* loop;
    } ctx{&monitor, loop};
    // By the time this returns, the source has filled `update`, so the test thread may call it
    // from here on.
    ASSERT_TRUE(vpn_event_loop_dispatch_sync(
        loop,
        [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            c->monitor->start(vpn_event_loop_get_base(c->loop));
        },
        &ctx));
    ASSERT_TRUE(monitor.is_running());
    // The fake delivers on this (the test's) thread, as the netlink source does on its own.
    for (int i = 0; i < 50; ++i) {
        // Alternating names make each update a change: en0 to eth1, eth1 to eth2 and so on. That
        // gives 50 calls, and the loss after the loop is the 51st.
        update(NetworkPath{true, {i % 2 == 0 ? "eth1" : "eth2"}});
    }
    update(NetworkPath{false, {}});
    auto count = [&] {
        std::scoped_lock lock(m);
        return calls.size();
    };
    // The updates are only posted to the loop, so the count has to be polled.
    ASSERT_TRUE(testsupport::wait_until([&] { return count() == 51; }));
    EXPECT_EQ(off_loop_calls.load(), 0);
    {
        std::scoped_lock lock(m);
        EXPECT_EQ(calls.front(), (std::pair<std::string, bool>{"eth1", true}));
        // Index 49 is the odd, last pass of the loop, hence eth2; with the front and back checks
        // it shows that the order of the updates is kept.
        EXPECT_EQ(calls[49], (std::pair<std::string, bool>{"eth2", true}));
        EXPECT_EQ(calls.back(), (std::pair<std::string, bool>{"", false}));
    }
    EXPECT_EQ(monitor.get_interface_name(), "");
    ASSERT_TRUE(vpn_event_loop_dispatch_sync(
        loop,
        [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            c->monitor->stop();
        },
        &ctx));
    EXPECT_FALSE(monitor.is_running());
    // The loop may be destroyed only after its thread has left the run call, so the order is stop,
    // join, destroy.
    vpn_event_loop_stop(loop);
    runner.join();
    vpn_event_loop_destroy(loop);
}

// Updates posted to the loop but not yet run when stop comes from another thread are
// dropped, and stop waits for a run under way: no handler call after stop returns.
TEST(NetworkMonitorOnLoop, StopFromAnotherThreadEndsCalls) {
    VpnEventLoop* loop = vpn_event_loop_create();
    ASSERT_NE(loop, nullptr);
    std::thread runner([&] { vpn_event_loop_run(loop); });
    // Set only after stop has returned, so a handler call that sees it true came too late.
    std::atomic<bool> stopped{false};
    std::atomic<int> late_calls{0};
    NetworkPathSource::UpdateHandler update;
    NetworkMonitorImpl monitor(
        [&](const std::string&, bool) {
            if (stopped) {
                ++late_calls;
            }
        },
        [&] {
            return std::make_unique<FakeSource>(NetworkPath{true, {"en0"}}, &update);
        });
    for (int round = 0; round < 20; ++round) {
        monitor.start(vpn_event_loop_get_base(loop));
        for (int i = 0; i < 20; ++i) {
            // Up and down alternate, so each update would lead to a handler call if the loop got
            // to run it. This leaves work posted or under way when stop is called.
            update(NetworkPath{i % 2 == 0, {"eth0"}});
        }
        monitor.stop();
        stopped = true;
        // Sends one more task through the loop and waits for it while `stopped` is still true,
        // which gives a leftover callback the chance to run and be counted.
        std::atomic<bool> barrier{false};
        vpn_event_loop_dispatch_sync(
            loop, [](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &barrier);
        EXPECT_TRUE(barrier);
        // Must be cleared before the next start, or that round's regular calls would count as
        // late.
        stopped = false;
    }
    EXPECT_EQ(late_calls.load(), 0);
    vpn_event_loop_stop(loop);
    runner.join();
    vpn_event_loop_destroy(loop);
}

TEST(NetworkMonitorFailure, SourceThatCannotStart) {
    // A source whose start returns false must leave the monitor not running, which callers can
    // tell only from is_running.
    struct Broken : NetworkPathSource {
        bool start(UpdateHandler) override { return false; }
        void stop() override {}
    };
    NetworkMonitorImpl monitor([](const std::string&, bool) {}, [] { return std::make_unique<Broken>(); });
    monitor.start();
    EXPECT_FALSE(monitor.is_running());
}

}  // namespace
}  // namespace hc::utils
