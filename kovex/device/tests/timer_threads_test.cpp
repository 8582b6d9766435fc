#include "kovex/device/timer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <sstream>
#include <thread>

#include "kovex/conn/bind.h"
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/uapi.h"
#include "test_support.h"

namespace kovex::device {
namespace {

using namespace std::chrono_literals;

TEST(KovexTimer, ModDelDelSyncPending) {
    TimerService svc;
    std::atomic<int> fired{0};
    std::atomic<int64_t> lastNs{0};
    Timer t(svc, [&](std::chrono::nanoseconds d) {
        lastNs = d.count();
        fired++;
    });
    EXPECT_FALSE(t.IsPending());
    t.Mod(20ms);
    EXPECT_TRUE(t.IsPending());
    for (int i = 0; i < 100 && fired == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(lastNs.load(), std::chrono::nanoseconds(20ms).count());
    EXPECT_FALSE(t.IsPending());

    t.Mod(30ms);
    t.Del();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.load(), 1) << "no stale fire after Del";

    t.Mod(200ms);
    t.Mod(10ms);  // re-arming replaces the earlier deadline
    for (int i = 0; i < 100 && fired == 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fired.load(), 2);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(fired.load(), 2) << "the replaced deadline does not fire";
}

TEST(KovexTimer, DelSyncWaitsForRunningHandler) {
    TimerService svc;
    std::atomic<bool> inside{false}, done{false};
    Timer t(svc, [&](std::chrono::nanoseconds) {
        inside = true;
        std::this_thread::sleep_for(80ms);
        done = true;
    });
    t.Mod(1ms);
    for (int i = 0; i < 200 && !inside; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inside.load());
    t.DelSync();
    EXPECT_TRUE(done.load());
}

TEST(KovexTimer, ZeroDurationIsIdleAndNeverFires) {
    TimerService svc;
    std::atomic<int> fired{0};
    Timer t(svc, [&](std::chrono::nanoseconds) { fired++; });
    t.Mod(0ns);
    EXPECT_FALSE(t.IsPending());
    // A zero arming also replaces a pending one.
    t.Mod(30ms);
    t.Mod(0ns);
    EXPECT_FALSE(t.IsPending());
    t.Mod(-5ms);
    EXPECT_FALSE(t.IsPending());
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(fired.load(), 0);
}

TEST(KovexTimer, FollowsTheClockItIsGiven) {
    std::atomic<int64_t> offset{0};
    const TimePoint base = SystemNow();
    TimerService svc(2, [&] { return base + std::chrono::nanoseconds(offset.load()); });
    std::atomic<int> fired{0};
    Timer t(svc, [&](std::chrono::nanoseconds) { fired++; });
    t.Mod(3600s);
    offset = std::chrono::nanoseconds(3600s - 1ms).count();
    svc.ClockChanged();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.load(), 0) << "a millisecond early";
    offset = std::chrono::nanoseconds(3600s).count();
    svc.ClockChanged();
    for (int i = 0; i < 500 && fired == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(fired.load(), 1);
}

TEST(KovexTimer, BlockedHandlersDelayNoOtherTimer) {
    // More handlers block than the service keeps runners: a further timer still fires on time, and
    // the blocked ones all run at once rather than one after another.
    TimerService svc(2);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> blocked{0}, quick{0};
    std::vector<std::unique_ptr<Timer>> blockers;
    for (int i = 0; i < 4; ++i) {
        blockers.push_back(std::make_unique<Timer>(svc, [&](std::chrono::nanoseconds) {
            blocked++;
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return release; });
        }));
        blockers.back()->Mod(1ms);
    }
    for (int i = 0; i < 1000 && blocked < 4; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(blocked.load(), 4) << "every blocking handler started";
    Timer other(svc, [&](std::chrono::nanoseconds) { quick++; });
    other.Mod(5ms);
    for (int i = 0; i < 1000 && quick == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(quick.load(), 1) << "a timer of someone else fires while four handlers block";
    EXPECT_GE(svc.Runners(), 5u);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& b : blockers) b->DelSync();
}

// Timers whose handlers block until released; counts the handlers that started and that ended.
struct BlockingTimers {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0}, finished{0};
    std::vector<std::unique_ptr<Timer>> timers;
    BlockingTimers(TimerService& svc, int n) {
        for (int i = 0; i < n; ++i) {
            timers.push_back(std::make_unique<Timer>(svc, [this](std::chrono::nanoseconds) {
                started++;
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return release; });
                finished++;
            }));
        }
        for (auto& t : timers) t->Mod(1ms);
    }
    void Release() {
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
    }
    ~BlockingTimers() {
        Release();
        for (auto& t : timers) t->DelSync();
    }
};

TEST(KovexTimer, ExtraRunnersAreCapped) {
    // Far more handlers block at once than the cap of runners: no more threads start than the cap,
    // the handlers beyond it wait for a runner, and every one runs once the others are released.
    TimerService svc(2);
    const int n = static_cast<int>(TimerService::kMaxRunners) + 8;
    BlockingTimers b(svc, n);
    for (int i = 0; i < 5000 && b.started < static_cast<int>(TimerService::kMaxRunners); ++i)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(b.started.load(), static_cast<int>(TimerService::kMaxRunners));
    // Every timer is long due; none beyond the cap gets a thread of its own meanwhile.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b.started.load(), static_cast<int>(TimerService::kMaxRunners));
    EXPECT_EQ(svc.Runners(), TimerService::kMaxRunners);
    b.Release();
    for (int i = 0; i < 5000 && b.finished < n; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(b.finished.load(), n);
}

TEST(KovexTimer, RefusedThreadWaitsForAStandingRunner) {
    // In a child that runs as a user of its own with no room for one more thread, a due timer that
    // finds both standing runners busy cannot get a runner: it waits for one instead of ending the
    // process, and runs once they are free.
    VARDA_REQUIRE_ROOT();
    const uid_t uid = 2000000000u + static_cast<uid_t>(getpid());
    std::string out = testsupport::in_new_namespaces(0, [uid]() -> std::string {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return "setresuid failed";
        TimerService svc(2);
        for (int i = 0; i < 1000 && svc.Runners() < 2; ++i) std::this_thread::sleep_for(1ms);
        const rlim_t tasks = testsupport::thread_count();
        const rlimit none{tasks, tasks};  // the tasks of this user now, no more
        if (setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
        try {
            std::thread([] {}).join();
            return "a thread started beyond the limit";
        } catch (const std::system_error&) {
        }
        BlockingTimers b(svc, 3);
        for (int i = 0; i < 2000 && b.started < 2; ++i) std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(100ms);
        const int whileBusy = b.started.load();
        b.Release();
        for (int i = 0; i < 5000 && b.finished < 3; ++i) std::this_thread::sleep_for(2ms);
        return "started " + std::to_string(whileBusy) + " finished " + std::to_string(b.finished.load()) + " runners " +
               std::to_string(svc.Runners());
    });
    EXPECT_EQ(out, "started 2 finished 3 runners 2");
}

TEST(KovexTimer, UnansweredInitiationIsRetried) {
    // A peer whose endpoint never answers: with rekey_timeout 1 the initiation repeats after
    // 1 s plus jitter, and a second initiation within the spacing is not sent.
    conn::StdNetBind sink;
    std::vector<conn::ReceiveFunc> fns;
    uint16_t sinkPort = 0;
    ASSERT_FALSE(sink.Open(0, fns, sinkPort));
    Device dev(std::make_shared<conn::StdNetBind>(), Logger{});
    NoisePrivateKey mine, theirs;
    ASSERT_FALSE(newPrivateKey(mine));
    ASSERT_FALSE(newPrivateKey(theirs));
    std::istringstream cfg("private_key=" + ToHex(mine.b) + "\nrekey_timeout=1\npublic_key=" +
                           ToHex(theirs.publicKey().b) + "\nendpoint=127.0.0.1:" + std::to_string(sinkPort) + "\n");
    ASSERT_FALSE(IpcSetOperation(dev, cfg));
    ASSERT_FALSE(dev.Up());
    auto peer = dev.LookupPeer(theirs.publicKey());
    ASSERT_TRUE(peer);
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(peer->SendHandshakeInitiation(false));
    std::vector<std::chrono::steady_clock::duration> arrivals;
    std::thread reader([&] {
        std::vector<uint8_t> buf(2000);
        std::span<uint8_t> bufs[1] = {std::span<uint8_t>(buf)};
        size_t sizes[1];
        std::shared_ptr<conn::Endpoint> eps[1];
        size_t n;
        while (arrivals.size() < 2 && !fns[0].fn(bufs, sizes, eps, n)) {
            if (sizes[0] == MessageInitiationSize) arrivals.push_back(std::chrono::steady_clock::now() - start);
        }
    });
    std::this_thread::sleep_for(1800ms);
    sink.Close();
    reader.join();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_GE(arrivals[1] - arrivals[0], 900ms);
    EXPECT_EQ(peer->timers.handshakeAttempts.load(), 1u);
    EXPECT_TRUE(peer->timers.retransmitHandshake.IsPending());
    dev.Close();
    EXPECT_FALSE(peer->timers.retransmitHandshake.IsPending()) << "stopping the peer stops its timers";
}

}  // namespace
}  // namespace kovex::device
