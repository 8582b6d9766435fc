#include "keelway/net/socket_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "keelway/common/common_utils.h"
#include "net_test_support.h"
#include "test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

void noop(void*, int64_t, int64_t, int) {}

class SocketManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager_ = socket_manager_create(); }
    void TearDown() override {
        loop_.run([this] { socket_manager_destroy(manager_); });
    }
    int subscribe(uint32_t ms, SocketManagerTimerCallback cb = noop, void* arg = nullptr) {
        return loop_.get<int>([&] { return socket_manager_timer_subscribe(manager_, loop_.get(), ms, cb, arg); });
    }
    void unsubscribe(int id) {
        loop_.run([&] { socket_manager_timer_unsubscribe(manager_, id); });
    }
    int64_t period() {
        return loop_.get<int64_t>([&] { return socket_manager_tick_period_us(manager_); });
    }

    test::LoopThread loop_;
    SocketManager* manager_ = nullptr;
};

TEST_F(SocketManagerTest, TickPeriodFollowsTheSmallestTimeoutOfTheSet) {
    struct Step {
        uint32_t ms;
        int id;
        int64_t period_us;
    };
    const Step first_set[] = {{30000, 0, 7'500'000}, {10000, 1, 2'500'000}, {60000, 2, 2'500'000}};
    std::vector<int> ids;
    for (const Step& s : first_set) {
        ids.push_back(subscribe(s.ms));
        EXPECT_EQ(ids.back(), s.id);
        EXPECT_EQ(period(), s.period_us) << s.ms;
    }
    for (int id : ids) {
        unsubscribe(id);
    }
    EXPECT_EQ(period(), -1);         // the set is gone with its last timer
    EXPECT_EQ(subscribe(60000), 0);  // a new set: ids and period start over
    EXPECT_EQ(period(), 15'000'000);
    // Below 4 ms the quarter would be 0 and spin the loop: one millisecond at least.
    EXPECT_EQ(subscribe(2), 1);
    EXPECT_EQ(period(), 1000);
}

struct TickLog {
    SocketManager* manager;
    int victim = -1;
    std::atomic_int first_calls{0};
    std::atomic_int victim_calls{0};
};

TEST_F(SocketManagerTest, TimerRemovedEarlierInATickIsNotCalled) {
    TickLog log{manager_};
    auto first = [](void* arg, int64_t, int64_t, int) {
        auto* l = static_cast<TickLog*>(arg);
        l->first_calls++;
        socket_manager_timer_unsubscribe(l->manager, l->victim);
    };
    auto victim = [](void* arg, int64_t, int64_t, int) { static_cast<TickLog*>(arg)->victim_calls++; };
    loop_.run([&] {
        ASSERT_EQ(socket_manager_timer_subscribe(manager_, loop_.get(), 40, first, &log), 0);
        log.victim = socket_manager_timer_subscribe(manager_, loop_.get(), 40, victim, &log);
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return log.first_calls >= 3; }, 5s, 5ms));
    EXPECT_EQ(log.victim_calls, 0);
}

TEST_F(SocketManagerTest, TickCarriesTheLoopTime) {
    struct Seen {
        std::atomic<int64_t> sec{0};
    } seen;
    subscribe(
        8, [](void* arg, int64_t sec, int64_t, int) { static_cast<Seen*>(arg)->sec = sec; }, &seen);
    ASSERT_TRUE(testsupport::wait_until([&] { return seen.sec.load() != 0; }, 5s, 5ms));
    EXPECT_NEAR(double(seen.sec.load()), double(time(nullptr)), 2.0);
}

// A connection whose peer never reads cannot drain: the manager gives up 30 s after
// the hand-off, at the next flush check.
TEST_F(SocketManagerTest, FlushAndCloseEndsAConnectionWhosePeerNeverReads) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    auto start = std::chrono::steady_clock::now();
    bool accepted = loop_.get<bool>([&] {
        bufferevent* bev = bufferevent_socket_new(vpn_event_loop_get_base(loop_.get()), pair[0],
                                                  BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
        std::vector<uint8_t> data(4 << 20, 'x');
        bufferevent_write(bev, data.data(), data.size());
        return socket_manager_flush_and_close(manager_, bev);
    });
    ASSERT_TRUE(accepted);
    EXPECT_EQ(period(), 7'500'000);  // the flush check of 30000 ms
    ASSERT_TRUE(testsupport::wait_until([&] { return period() == -1; }, 45s, 100ms));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 30s);
    EXPECT_LE(waited, 30s + 7500ms + 1s);
    // The manager's end of the connection is closed: the peer sees it go.
    char byte;
    int n = 0;
    do {
        n = int(::read(pair[1], &byte, 1));
    } while (n > 0);
    EXPECT_EQ(n, 0);
    ::close(pair[1]);
}

TEST_F(SocketManagerTest, FlushedConnectionIsShutAndClosedOnceDrained) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    loop_.run([&] {
        bufferevent* bev = bufferevent_socket_new(vpn_event_loop_get_base(loop_.get()), pair[0],
                                                  BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
        std::vector<uint8_t> data(1 << 20, 'y');
        bufferevent_write(bev, data.data(), data.size());
        ASSERT_TRUE(socket_manager_flush_and_close(manager_, bev));
    });
    size_t total = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(pair[1], buf, sizeof(buf));
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            break;
        }
        total += size_t(n);
    }
    EXPECT_EQ(total, size_t(1) << 20);
    ASSERT_TRUE(testsupport::wait_until([&] { return period() == -1; }, 5s, 10ms));
    EXPECT_FALSE(loop_.get<bool>([&] { return socket_manager_remove_socket(manager_, pair[0]); }));
    ::close(pair[1]);
}

}  // namespace
}  // namespace hc
