/*
 * Tests of the lazy coroutine task: when its body starts, how its value reaches the awaiter, which
 * thread runs it and what becomes of its frame. Small coroutines do the work, and the tests drive
 * them in one of three ways: detach starts a task on the calling thread, to_future hands it to a
 * loop and yields a future, and the fixture's run takes a task to its value. Coroutines that
 * suspend need the loop of LoopTest, since something has to resume them.
 */
#include "keelway/dns/common/coro.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/loop_fixture.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::LoopTest;
using test::sleep_for;

coro::Task<int> ready(int value) {
    co_return value;
}

coro::Task<long> sum_of_ready(int count) {
    long sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += co_await ready(i);
    }
    co_return sum;
}

coro::Task<void> mark(bool* started) {
    *started = true;
    co_return;
}

TEST(Coro, TaskStartsOnlyWhenAwaited) {
    bool started = false;
    std::vector<bool> seen;
    coro::Task<void> task = mark(&started);
    seen.push_back(started);
    // The body has no real suspension, so detach has run it to its end before it returns; the
    // second push_back depends on that.
    coro::detach(std::move(task));
    seen.push_back(started);
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(Coro, DestroyingAnUnstartedTaskNeverRunsIt) {
    bool started = false;
    { coro::Task<void> task = mark(&started); }
    EXPECT_FALSE(started);
}

// A million tasks that end at once, awaited in a loop: the stack must not grow per await.
TEST(Coro, MillionImmediatelyReadyAwaitsKeepTheStackFlat) {
    long result = -1;
    // The sum of 0 to 999'999 is 999'999 * 1'000'000 / 2 = 499'999'500'000, too much for 32 bits.
    // Nothing in the chain waits for a loop, so the result can be read right after detach.
    coro::detach(sum_of_ready(1'000'000), [&](long sum) { result = sum; });
    EXPECT_EQ(result, 499'999'500'000L);
}

coro::Task<std::unique_ptr<std::string>> move_only(std::string text) {
    co_return std::make_unique<std::string>(std::move(text));
}

coro::Task<std::string> nested(EventLoop& loop) {
    std::unique_ptr<std::string> a = co_await move_only("a");
    co_await sleep_for(loop, 1ms);  // suspends: the rest runs from a loop task
    std::unique_ptr<std::string> b = co_await move_only("b");
    co_return *a + *b;
}

TEST_F(LoopTest, SuspendedTaskResumesItsAwaiterWithItsValue) {
    EXPECT_EQ(run(nested(loop())), "ab");
}

coro::Task<std::thread::id> body_thread() {
    co_return std::this_thread::get_id();
}

TEST_F(LoopTest, ToFutureRunsTheTaskBodyOnTheLoopThread) {
    std::thread::id loop_thread = on_loop([] { return std::this_thread::get_id(); });
    std::thread::id body;
    // The waiting thread is neither the loop's nor the test's, and body is read only after the
    // join.
    std::thread foreign([&] { body = coro::to_future(loop(), body_thread()).get(); });
    foreign.join();
    EXPECT_EQ(body, loop_thread);
    EXPECT_NE(body, std::this_thread::get_id());
}

coro::Task<std::thread::id> hop(EventLoop& loop) {
    co_await coro::resume_on(loop);
    co_return std::this_thread::get_id();
}

TEST_F(LoopTest, ResumeOnMovesTheRestOntoTheLoop) {
    std::thread::id loop_thread = on_loop([] { return std::this_thread::get_id(); });
    std::thread::id got;
    coro::detach(hop(loop()), [&](std::thread::id id) { got = id; });  // started on this thread
    // An empty job queued behind hop's resumption: when it is done, got has been written.
    on_loop([] {});
    EXPECT_EQ(got, loop_thread);
}

// A frame larger than the allocator's small blocks, live across a suspension: the bytes
// it holds must be its own when it resumes, however many such frames are under way.
coro::Task<bool> big_frame(EventLoop& loop, uint8_t mark) {
    std::array<uint8_t, 4096> bytes{};
    bytes.fill(mark);
    co_await sleep_for(loop, 1ms);
    co_return std::all_of(bytes.begin(), bytes.end(), [mark](uint8_t b) { return b == mark; });
}

coro::Task<int> many_big_frames(EventLoop& loop, int rounds, int width) {
    int intact = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<coro::Task<bool>> tasks;
        for (int i = 0; i < width; ++i) {
            // All frames of a round are allocated here, but a body fills its array only at its
            // await below. The mark is cut to 8 bits; 200 consecutive values still differ from
            // each other within a round.
            tasks.push_back(big_frame(loop, uint8_t(round * width + i)));
        }
        std::vector<bool> results;
        for (coro::Task<bool>& task : tasks) {
            results.push_back(co_await task);
        }
        intact += int(std::count(results.begin(), results.end(), true));
    }
    co_return intact;
}

TEST_F(LoopTest, LargeFramesUnderWayAtOnceEachKeepTheirOwnBytes) {
    EXPECT_EQ(run(many_big_frames(loop(), 4, 200)), 800);
}

// A frame made on one thread and freed on another (the loop's).
TEST_F(LoopTest, ALargeFrameMadeOnOneThreadEndsOnTheLoop) {
    std::vector<bool> results;
    for (int i = 0; i < 100; ++i) {
        coro::Task<bool> task = big_frame(loop(), uint8_t(i));
        results.push_back(coro::to_future(loop(), std::move(task)).get());
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), true), 100);
}

}  // namespace
}  // namespace hc::dns
