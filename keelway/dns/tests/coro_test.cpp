#include "keelway/dns/common/coro.h"

#include <chrono>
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
    on_loop([] {});
    EXPECT_EQ(got, loop_thread);
}

}  // namespace
}  // namespace hc::dns
