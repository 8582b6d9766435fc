#include "kovex/device/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "kovex/conn/bind.h"
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/uapi.h"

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
