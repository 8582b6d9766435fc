#include "keelway/common/network_monitor.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hc::utils {
namespace {

// Delivers updates on the test's own thread when asked.
class FakeSource : public NetworkPathSource {
public:
    FakeSource(NetworkPath first, UpdateHandler* slot) : first_(std::move(first)), slot_(slot) {}
    bool start(UpdateHandler handler) override {
        *slot_ = std::move(handler);
        (*slot_)(first_);
        return true;
    }
    void stop() override { *slot_ = nullptr; }

private:
    NetworkPath first_;
    UpdateHandler* slot_;
};

class NetworkMonitorTest : public ::testing::Test {
protected:
    std::unique_ptr<NetworkMonitorImpl> make(NetworkPath first) {
        return std::make_unique<NetworkMonitorImpl>(
            [this](const std::string& name, bool connected) { calls_.emplace_back(name, connected); },
            [this, first] { return std::make_unique<FakeSource>(first, &update_); });
    }
    void push(bool satisfied, std::vector<std::string> names) { update_(NetworkPath{satisfied, std::move(names)}); }

    NetworkPathSource::UpdateHandler update_;
    std::vector<std::pair<std::string, bool>> calls_;
};

TEST(NetworkMonitorNames, TunnelInterfacesAreSkipped) {
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    };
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
    push(true, {"en0"});
    push(true, {"en0"});
    EXPECT_EQ(calls_, (std::vector<std::pair<std::string, bool>>{{"en0", true}}));
}

TEST_F(NetworkMonitorTest, DownAndBackOnSameInterface) {
    auto monitor = make(NetworkPath{true, {"en0"}});
    monitor->start();
    push(true, {"utun4", "en0"});  // still en0: nothing
    push(false, {});
    push(false, {});
    push(true, {"en0"});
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
    EXPECT_EQ(calls_, (std::vector<std::pair<std::string, bool>>{{"en1", true}, {"en1", true}}));
}

TEST_F(NetworkMonitorTest, InterfaceNameOfStoppedMonitor) {
    auto monitor = make(NetworkPath{true, {"utun0", "wlan0"}});
    EXPECT_EQ(monitor->get_interface_name(), "wlan0");
    EXPECT_FALSE(monitor->is_running());
    EXPECT_TRUE(calls_.empty());
}

TEST(NetworkMonitorFailure, SourceThatCannotStart) {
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
