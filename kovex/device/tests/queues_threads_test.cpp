#include "kovex/device/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kovex/device/handshake.h"

namespace kovex::device {
namespace {

using namespace std::chrono_literals;

TEST(KovexChan, HandshakeQueueDropsWhenFullAndSignalsLoadAt128) {
    auto q = newHandshakeQueue();
    for (size_t i = 0; i < QueueHandshakeSize; ++i) {
        QueueHandshakeElement e;
        e.msgType = 1;
        ASSERT_TRUE(q->c.TryPut(e));
        if (i + 1 == 127) {
            EXPECT_LT(q->c.Size(), QueueHandshakeSize / 8);
        }
        if (i + 1 == 128) {
            EXPECT_GE(q->c.Size(), QueueHandshakeSize / 8);
        }
    }
    QueueHandshakeElement extra;
    extra.buffer = std::make_unique<MessageBuffer>();
    EXPECT_FALSE(q->c.TryPut(extra));
    EXPECT_TRUE(extra.buffer) << "the caller keeps its buffer";
}

TEST(KovexChan, FullQueuePutWaitsForATake) {
    Chan<int> c(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Put(i));
    std::atomic<bool> done{false};
    std::thread producer([&] {
        c.Put(99);
        done = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(c.Take(), 0);
    producer.join();
    EXPECT_TRUE(done.load());
    for (int want : {1, 2, 3, 99}) EXPECT_EQ(c.Take(), want);
}

// More consumers than may watch, producers that pause long enough for consumers to fall asleep, and
// bursts larger than the watchers take: every item reaches exactly one consumer, none is left waiting. The
// consumers take plainly, or as counted consumers for which some or all items are quick (a producer then
// leaves items to busy consumers instead of waking sleepers).
TEST(KovexChan, EveryItemIsTakenWhetherConsumersWatchOrSleep) {
    enum class Mode { Plain, SomeQuick, AllQuick };
    for (Mode mode : {Mode::Plain, Mode::SomeQuick, Mode::AllQuick}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Chan<int> c(64);
        constexpr int kConsumers = 8, kProducers = 3, kRounds = 40, kBurst = 20;
        std::atomic<long> sum{0};
        std::atomic<int> taken{0};
        std::vector<std::thread> consumers;
        for (int i = 0; i < kConsumers; ++i) {
            consumers.emplace_back([&] {
                auto handle = [&](int v) {
                    sum += v;
                    ++taken;
                };
                if (mode == Mode::Plain) {
                    while (auto v = c.Take()) handle(*v);
                    return;
                }
                Chan<int>::Consumer consumer(c);
                auto quick = [&](const int& v) { return mode == Mode::AllQuick || v % 2 == 0; };
                while (auto v = consumer.Take(quick)) handle(*v);
            });
        }
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int r = 0; r < kRounds; ++r) {
                    // A single item after a pause (the watchers have given up), or a burst.
                    const int n = r % 2 == 0 ? 1 : kBurst;
                    for (int k = 0; k < n; ++k) ASSERT_TRUE(c.Put(p * 100000 + r * 100 + k));
                    if (r % 4 == 0) std::this_thread::sleep_for(ConsumerWatch * 3);
                }
            });
        }
        for (auto& t : producers) t.join();
        long want = 0;
        int count = 0;
        for (int p = 0; p < kProducers; ++p)
            for (int r = 0; r < kRounds; ++r)
                for (int k = 0; k < (r % 2 == 0 ? 1 : kBurst); ++k, ++count) want += p * 100000 + r * 100 + k;
        // Every item is taken without a further put or the close: a lost wake-up would leave one waiting here.
        while (taken.load() < count) std::this_thread::sleep_for(1ms);
        c.Close();
        for (auto& t : consumers) t.join();
        EXPECT_EQ(taken.load(), count);
        EXPECT_EQ(sum.load(), want);
        EXPECT_EQ(c.Size(), 0u);
    }
}

// A busy consumer that ends without coming back hands the item left to it to a sleeping consumer.
TEST(KovexChan, ItemLeftToABusyConsumerThatEndsGoesToASleeper) {
    Chan<int> c(8);
    auto quick = [](const int&) { return true; };
    auto busy = std::make_unique<Chan<int>::Consumer>(c);
    ASSERT_TRUE(c.Put(1));
    ASSERT_EQ(busy->Take(quick), 1);  // busy now
    std::atomic<int> got{0};
    std::thread sleeper([&] {
        Chan<int>::Consumer consumer(c);
        if (auto v = consumer.Take(quick)) got = *v;
    });
    std::this_thread::sleep_for(ConsumerWatch * 20);  // the sleeper has stopped watching
    ASSERT_TRUE(c.Put(2));                            // left to the busy consumer: no wake-up
    busy.reset();
    sleeper.join();  // a lost hand-over would leave the sleeper waiting here
    EXPECT_EQ(got.load(), 2);
}

TEST(KovexChan, TryTakeIfTakesTheFirstItemOnlyWhenItQualifies) {
    Chan<int> c(8);
    ASSERT_TRUE(c.Put(1));
    ASSERT_TRUE(c.Put(2));
    EXPECT_FALSE(c.TryTakeIf([](int v) { return v == 2; })) << "only the first item is looked at";
    EXPECT_EQ(c.Size(), 2u);
    auto v = c.TryTakeIf([](int x) { return x == 1; });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 1);
    v = c.TryTakeIf([](int) { return true; });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 2);
    EXPECT_FALSE(c.TryTakeIf([](int) { return true; })) << "an empty queue gives nothing and does not wait";
}

TEST(KovexDeviceQueue, ClosesWhenLastProducerLeavesAndDrains) {
    auto q = newOutboundQueue();
    q->AddProducers(3);  // e.g. workers, the TUN reader, a peer
    std::vector<QueueOutboundElementsContainer> items(5);
    std::atomic<int> consumed{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.emplace_back([&] {
            while (auto c = q->c.Take()) consumed++;
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
            for (size_t i = static_cast<size_t>(p); i < items.size(); i += 3) q->c.Put(&items[i]);
            q->ReleaseProducer();
        });
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(q->c.Closed()) << "the creator's registration is still held";
    q->ReleaseProducer();
    for (auto& t : consumers) t.join();
    EXPECT_TRUE(q->c.Closed());
    EXPECT_EQ(consumed.load(), 5);
    EXPECT_FALSE(q->c.Put(&items[0])) << "nothing is put after the close";
}

TEST(KovexDeviceQueue, ConsumersTakeWhatRemainsAfterClose) {
    auto q = newInboundQueue();
    QueueInboundElementsContainer a, b;
    q->c.Put(&a);
    q->c.Put(&b);
    q->ReleaseProducer();
    EXPECT_EQ(q->c.Take(), &a);
    EXPECT_EQ(q->c.Take(), &b);
    EXPECT_FALSE(q->c.Take());
}

TEST(KovexFlush, WaitsForWorkerAndReturnsEverything) {
    Pools pools([] { return size_t{8}; });
    autodrainingInboundQueue peerQueue(QueueInboundSize);
    flushInboundQueue(pools, peerQueue);  // empty: returns at once

    auto c = pools.GetInboundElementsContainer();
    c->latch.Lock();  // producer
    for (int i = 0; i < 3; ++i) {
        auto e = pools.GetInboundElement();
        e->buffer = pools.GetMessageBuffer();
        e->keypair = std::make_shared<Keypair>();
        c->elems.push_back(std::move(e));
    }
    auto* raw = c.release();
    peerQueue.Put(raw);
    peerQueue.Put(nullptr);  // a stop sentinel is dropped too

    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(30ms);
        workerDone = true;
        raw->latch.Unlock();  // the decryption worker finishes from another thread
    });
    flushInboundQueue(pools, peerQueue);
    EXPECT_TRUE(workerDone.load()) << "flush waited for the worker";
    worker.join();
    EXPECT_EQ(pools.messageBuffers.FreeCount(), 3u);
    EXPECT_EQ(pools.inboundElements.FreeCount(), 3u);
    EXPECT_EQ(pools.inboundElementsContainer.FreeCount(), 1u);

    // Returned elements hold no references; the recycled container comes out unlocked and empty.
    auto e = pools.GetInboundElement();
    EXPECT_FALSE(e->buffer);
    EXPECT_FALSE(e->keypair);
    EXPECT_FALSE(e->endpoint);
    EXPECT_TRUE(e->packet.empty());
    auto again = pools.GetInboundElementsContainer();
    EXPECT_FALSE(again->latch.IsLocked());
    EXPECT_TRUE(again->elems.empty());
    EXPECT_GE(again->elems.capacity(), 8u);
}

TEST(KovexFlush, OutboundElementsCleared) {
    Pools pools([] { return size_t{4}; });
    autodrainingOutboundQueue q(QueueOutboundSize);
    auto c = pools.GetOutboundElementsContainer();
    c->latch.Lock();
    auto e = pools.GetOutboundElement();
    e->buffer = pools.GetMessageBuffer();
    e->peer = std::make_shared<PeerCore>();
    e->keypair = std::make_shared<Keypair>();
    e->nonce = 5;
    c->elems.push_back(std::move(e));
    c->latch.Unlock();
    q.Put(c.release());
    flushOutboundQueue(pools, q);
    auto back = pools.GetOutboundElement();
    EXPECT_FALSE(back->peer);
    EXPECT_FALSE(back->keypair);
    EXPECT_FALSE(back->buffer);
    EXPECT_EQ(back->nonce, 5u) << "scalar fields are left for the next user";
}

TEST(KovexWaitPool, UnboundedNeverWaitsBoundedWaitsForPut) {
    WaitPool<int> unbounded(0, [] { return std::make_unique<int>(0); });
    std::vector<std::unique_ptr<int>> held;
    for (int i = 0; i < 100; ++i) held.push_back(unbounded.Get());
    EXPECT_EQ(unbounded.Count(), 0u);

    WaitPool<int> bounded(2, [] { return std::make_unique<int>(0); });
    auto a = bounded.Get();
    auto b = bounded.Get();
    std::atomic<bool> got{false};
    std::thread t([&] {
        auto c = bounded.Get();
        got = true;
        bounded.Put(std::move(c));
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    bounded.Put(std::move(a));
    t.join();
    EXPECT_TRUE(got.load());
}

// Holders that let go at once leave the others watching; holders that keep the lock longer than the watch
// send them to sleep, and each unlock must wake the next sleeper. Either way every increment counts.
TEST(KovexSpinMutex, ExcludesWhetherWaitersWatchOrSleep) {
    struct Case {
        const char* name;
        int perThread;
        std::chrono::microseconds hold;  // how long every 64th holder keeps the lock
    } cases[] = {
        {"short holds: waiters watch", 20000, 0us},
        {"long holds: waiters sleep", 400, LockWatch * 3},
    };
    for (const auto& c : cases) {
        SpinMutex m;
        long counter = 0;  // plain: only the lock keeps the increments apart
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < c.perThread; ++i) {
                    std::lock_guard<SpinMutex> lk(m);
                    ++counter;
                    if (c.hold.count() != 0 && i % 64 == 0) std::this_thread::sleep_for(c.hold);
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(counter, 6L * c.perThread) << c.name;
        EXPECT_TRUE(m.try_lock()) << c.name << ": the lock is free at the end";
        m.unlock();
    }
}

TEST(KovexLatch, ReleasedByAnotherThread) {
    Latch l;
    for (int round = 0; round < 200; ++round) {
        l.Lock();
        std::thread t([&] { l.Unlock(); });
        l.Lock();  // waits for the other thread's release
        t.join();
        l.Unlock();
    }
}

}  // namespace
}  // namespace kovex::device
