/*
 * Drives the event loop from the test thread and from its own thread, checking the order of tasks,
 * the arming of timers, cancelling and stopping. Tests on the LoopTest fixture share its loop_ and
 * use on_loop as a barrier: when it returns, what was submitted before it has run and its results
 * can be read. The others make a loop of their own and, where it is started, take it through stop
 * and join themselves. The death tests break that order on purpose and match the abort message.
 * The clock and the default log level belong to the whole process, so scope guards put them back.
 */
#include "keelway/dns/common/event_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/tests/log_capture.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::LoopTest;

// A clock the test sets; starts at the real time so that deadlines stay sensible when the
// real clock comes back.
std::atomic<int64_t> g_fake_ns{0};
// A plain function, because set_clock takes a function pointer. The loop thread may call it while
// a test thread sets the time, hence the atomic.
EventLoop::TimePoint fake_now() {
    return EventLoop::TimePoint{std::chrono::nanoseconds{g_fake_ns.load()}};
}

// Replaces the loop's clock for one scope. The destructor installs null rather than the clock
// found before, so these must not be nested: the inner one would end the fake time of the outer
// one too.
class FakeClock {
public:
    FakeClock() {
        // The time is stored before the function is installed, so a reader does not see the
        // initial zero or a value left by an earlier test.
        g_fake_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(EventLoop::Clock::now().time_since_epoch()).count();
        EventLoop::set_clock(&fake_now);
    }
    ~FakeClock() { EventLoop::set_clock(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    // Only changes the number that fake_now returns. It wakes nobody; tasks become due when the
    // loop next reads the clock.
    void advance(std::chrono::nanoseconds d) { g_fake_ns += d.count(); }
};

class LevelGuard {
public:
    // The old level is read in the initializer list, before the body overwrites it, so nested
    // guards unwind level by level.
    explicit LevelGuard(LogLevel level) : old_(Logger::get_default_level()) { Logger::set_default_level(level); }
    ~LevelGuard() { Logger::set_default_level(old_); }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

private:
    LogLevel old_;
};

// Looks for a substring, so callers need not know what the logger puts around the text.
bool has_line(const hc::test::LogCapture& cap, const std::string& text) {
    for (const auto& [level, line] : cap.lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Rounding down would wake the loop before the deadline: 1'000'001ns left must arm 2ms, not 1ms. A
// deadline already passed, such as -1ms, gives zero and not a negative wait.
TEST(EventLoopTimerWait, RoundsUpToWholeMilliseconds) {
    struct Case {
        std::chrono::nanoseconds remaining;
        Millis armed;
    } cases[] = {
        {1ns, 1ms}, {999'999ns, 1ms}, {1ms, 1ms}, {1'000'001ns, 2ms}, {1500us, 2ms}, {0ns, 0ms}, {-1ms, 0ms},
    };
    EventLoop::TimePoint now{std::chrono::seconds{1000}};
    for (const Case& c : cases) {
        EXPECT_EQ(EventLoop::timer_wait(now + c.remaining, now), c.armed) << c.remaining.count() << " ns";
    }
}

TEST_F(LoopTest, ScheduleIdsStartAtOneAndNeverRepeat) {
    std::vector<EventLoop::TaskId> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(loop_->schedule(0us, [] {}));
    }
    // Task 3 may have run already or may still be waiting. In both cases its number is not given
    // out again, so the next id is 6.
    loop_->cancel(ids[2]);
    ids.push_back(loop_->schedule(1h, [] {}));
    EXPECT_EQ(ids, (std::vector<EventLoop::TaskId>{1, 2, 3, 4, 5, 6}));
}

TEST_F(LoopTest, SubmittedTasksRunInOrderOnTheLoopThread) {
    std::vector<int> order;
    std::thread::id loop_thread;
    for (int i = 0; i < 100; ++i) {
        // The vector needs no lock: the loop thread alone appends to it, and this thread reads it
        // after the on_loop below has returned.
        loop_->submit([&order, i] { order.push_back(i); });
    }
    on_loop([&] { loop_thread = std::this_thread::get_id(); });
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_NE(loop_thread, std::this_thread::get_id());
}

// Posted from the loop thread: after the posting task, in order, all in one pass (the
// submitted task behind them still waits its turn); tasks posted by a posted task, and
// from another thread, run as well.
TEST_F(LoopTest, PostedTasksRunAfterThePosterInOrder) {
    std::vector<std::string> order;
    on_loop([&] {
        for (int i = 0; i < 3; ++i) {
            // The task for i == 2 posts once more while the posted tasks are being run. That late
            // one still has to come before "submitted".
            loop_->post([this, &order, i] {
                order.push_back("posted " + std::to_string(i));
                if (i == 2) {
                    loop_->post([&order] { order.push_back("posted by posted"); });
                }
            });
        }
        // Queued before the poster ends, yet expected after the posted tasks, which shows that the
        // two queues differ in precedence.
        loop_->submit([&order] { order.push_back("submitted"); });
        order.push_back("poster");
    });
    std::promise<void> foreign;
    loop_->post([&] {
        order.push_back("from another thread");
        foreign.set_value();
    });
    foreign.get_future().wait();
    // set_value can wake this thread while the posted lambda is still returning. One more trip
    // through the loop lets it finish before the vector is read and the promise goes out of scope.
    on_loop([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"poster", "posted 0", "posted 1", "posted 2", "posted by posted",
                                               "submitted", "from another thread"}));
}

// The stop runs what is still posted before the thread ends.
TEST(EventLoop, StopRunsPostedTasks) {
    EventLoopPtr loop = EventLoop::create();
    ASSERT_NE(loop, nullptr);
    loop->start();
    std::atomic<int> ran{0};
    loop->submit([&] {
        // The stop comes first, so both increments are posted to a loop that is already stopping,
        // the second one by the first.
        loop->stop();
        loop->post([&] {
            ++ran;
            loop->post([&] { ++ran; });
        });
    });
    // Once join returns, no task can still be running, so the counter is final and needs no
    // polling.
    loop->join();
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(loop->running());
}

TEST_F(LoopTest, EqualDeadlinesRunInScheduleOrder) {
    FakeClock clock;
    std::mutex m;
    std::vector<int> order;
    on_loop([&] {
        // Same clock reading for each: the deadlines are equal.
        for (int i = 0; i < 5; ++i) {
            loop_->schedule(2ms, [&, i] {
                // The polling below reads the vector from the test thread while the loop thread
                // appends, so both sides take the lock.
                std::scoped_lock lock(m);
                order.push_back(i);
            });
        }
        // Moves the fake time past the 2ms deadlines, making all five due together. This still
        // runs inside the task on the loop thread, so none of them can start before all are
        // scheduled.
        clock.advance(3ms);
    });
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::scoped_lock lock(m);
            return order.size() == 5;
        },
        5s, 1ms));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Checks the wait in the trace log rather than measuring time. A little of the delay is used up
// before the timer is armed, and the rounding absorbs it: 1500us still gives 2ms as long as less
// than 500us have gone by.
TEST(EventLoop, TimerIsArmedWithTheRemainingWaitRoundedUp) {
    LevelGuard level(LOG_LEVEL_TRACE);
    struct Case {
        Micros remaining;
        std::string armed;
    } cases[] = {{900us, "1ms"}, {1500us, "2ms"}, {-5ms, "0ms"}};
    for (const Case& c : cases) {
        // A loop of its own per case: its only scheduled task is this one. On the loop's
        // thread the timer is armed at once, for what is left of the delay.
        EventLoopPtr loop = EventLoop::create();
        loop->start();
        // The capture is made anew for each case, so a line logged for the previous case cannot
        // satisfy this one.
        hc::test::LogCapture cap;
        loop->async<bool>(std::function<bool()>([&] {
                loop->schedule(c.remaining, [] {});
                return true;
            }))
            .get();
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return has_line(cap, "EventLoop update_timer: Scheduled next task in " + c.armed); }, 5s, 1ms))
            << c.remaining.count() << " us";
        loop->stop();
        loop->join();
    }
}

TEST_F(LoopTest, CancelRemovesOnlyWaitingTasks) {
    std::atomic<int> ran{0};
    // The weights 1, 10 and 100 let the sum tell which tasks ran: 11 means the first and the later
    // one, 111 would mean that the cancelled one ran too.
    EventLoop::TaskId first = loop_->schedule(0us, [&] { ran += 1; });
    ASSERT_TRUE(testsupport::wait_until([&] { return ran == 1; }, 5s, 1ms));
    EventLoop::TaskId cancelled = loop_->schedule(20ms, [&] { ran += 100; });
    EventLoop::TaskId later = loop_->schedule(30ms, [&] { ran += 10; });
    loop_->cancel(first);      // ran already
    // An id that no schedule call has returned; cancelling it must leave the waiting tasks alone.
    loop_->cancel(later + 7);  // never given
    loop_->cancel(cancelled);
    ASSERT_TRUE(testsupport::wait_until([&] { return ran >= 11; }, 5s, 1ms));
    on_loop([] {});
    // Leaves time for a cancelled task that was wrongly kept to show up in the sum.
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(ran, 11);
}

TEST_F(LoopTest, AsyncFormsHandOverResults) {
    std::future<bool> direct = loop_->async<bool>(std::function<bool()>([] { return true; }));
    // The second form hands the task a promise to fill later. The inner lambda copies the shared
    // pointer, which keeps the promise alive after the outer task has returned and until the 1ms
    // timer fires.
    std::future<int> later = loop_->async<int>(std::function<void(std::shared_ptr<std::promise<int>>)>(
        [this](std::shared_ptr<std::promise<int>> p) { loop_->schedule(1ms, [p] { p->set_value(42); }); }));
    EXPECT_TRUE(direct.get());
    EXPECT_EQ(later.get(), 42);
}

TEST(EventLoop, StopRunsTasksScheduledFarAheadBeforeTheThreadEnds) {
    EventLoopPtr loop = EventLoop::create();
    ASSERT_NE(loop, nullptr);
    loop->start();
    std::atomic<bool> far{false};
    // An hour is far beyond the length of the test, so the flag can only be set because the stop
    // runs the task early.
    loop->schedule(1h, [&] { far = true; });
    // A foreign timer armed an hour ahead, like a socket's timeout: the stop fires it at
    // once, and its owner closes it from the callback.
    struct Owner {
        std::atomic<bool> fired{false};
        std::shared_ptr<Uv<uv_timer_s>> timer;
    } owner;
    // libuv handles may only be touched on their loop's thread, so the timer is set up in a task.
    // Waiting for its result makes sure the timer is armed before stop is called.
    loop->async<bool>(std::function<bool()>([&] {
            // The parent given here is what parent_of finds again in the callback, so the owner
            // must outlive the timer; it does, as join comes before the end of the test.
            owner.timer = Uv<uv_timer_s>::create_with_parent(&owner);
            uv_timer_init(loop->handle(), owner.timer->raw());
            uv_timer_start(
                owner.timer->raw(),
                [](uv_timer_t* h) {
                    if (auto* o = Uv<uv_timer_s>::parent_of<Owner>(h)) {
                        o->fired = true;
                        // Letting go of the timer here matters: a handle that stays open keeps the
                        // stop from finishing, and the loop aborts after ten iterations.
                        o->timer.reset();
                    }
                },
                3'600'000, 0);
            return true;
        }))
        .get();
    loop->stop();
    loop->join();
    EXPECT_TRUE(far);
    EXPECT_TRUE(owner.fired);
    EXPECT_FALSE(loop->running());
}

TEST(EventLoop, StartTwiceMakesOneThread) {
    size_t before = testsupport::thread_count();
    EventLoopPtr loop = EventLoop::create();
    loop->start();
    // The first thread a process makes may bring a sanitizer's helper thread along, so the
    // second start is compared with the first.
    size_t after_first = testsupport::thread_count();
    EXPECT_GE(after_first, before + 1);
    // Must change nothing: a second thread would raise the count, which is compared exactly this
    // time.
    loop->start();
    EXPECT_EQ(testsupport::thread_count(), after_first);
    loop->stop();
    loop->join();
}

// Without a start there is no thread, so a plain bool will do and the loop may be destroyed
// without stop and join. Both tasks are dropped unrun, even the one that is due at once.
TEST(EventLoop, NeverStartedLoopDropsItsTasks) {
    bool ran = false;
    {
        EventLoopPtr loop = EventLoop::create();
        loop->submit([&] { ran = true; });
        loop->schedule(0us, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

// The names carry the struct tag, uv_loop_s, and not the typedef uv_loop_t. The log is read right
// after the block without waiting, so the close callback has to run before the loop's destructor
// is done.
TEST(EventLoop, HandleOwnersAreNamedAfterTheHandleStruct) {
    LevelGuard level(LOG_LEVEL_TRACE);
    hc::test::LogCapture cap;
    { EventLoopPtr loop = EventLoop::create(); }
    EXPECT_TRUE(has_line(cap, "Uv<uv_loop_s> Uv: Created"));
    EXPECT_TRUE(has_line(cap, "Uv<uv_async_s> Uv: Created"));
    EXPECT_TRUE(has_line(cap, "Uv<uv_timer_s> Uv: Created"));
    EXPECT_TRUE(has_line(cap, "Uv<uv_timer_s> ~Uv: Closing"));
    EXPECT_TRUE(has_line(cap, "Uv<uv_timer_s> on_close: Destroyed handle"));
}

using EventLoopDeathTest = ::testing::Test;

TEST_F(EventLoopDeathTest, SubmitAfterJoinAborts) {
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // plain fork, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EventLoopPtr loop = EventLoop::create();
            loop->start();
            loop->stop();
            loop->join();
            loop->submit([] {});
        },
        "EventLoop submit: Attempted to submit on already stopped event loop");
}

TEST_F(EventLoopDeathTest, HandleLeftOpenAbortsAfterTenWarnings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static int warnings = 0;
            Logger::set_callback([](LogLevel, std::string_view line) {
                // The counter is static so that this lambda can use it without a capture.
                if (line.find("Warning! Active handles exist on the event loop stop:") != std::string_view::npos) {
                    ++warnings;
                }
                if (line.find("didn't stop") != std::string_view::npos) {
                    // EXPECT_DEATH matches the child's stderr, so the final line is printed there
                    // with the count added. The length is passed along because a string_view need
                    // not end in a null character.
                    std::fprintf(stderr, "%.*s after %d warnings\n", int(line.size()), line.data(), warnings);
                }
            });
            EventLoopPtr loop = EventLoop::create();
            loop->start();
            // A listener-like handle that nobody closes.
            loop->async<bool>(std::function<bool()>([&] {
                    auto* idle = new uv_idle_t;
                    // An initialised handle counts as open until uv_close, even if it is never
                    // started, so this is enough to hold up the stop.
                    uv_idle_init(loop->handle(), idle);
                    return true;
                }))
                .get();
            loop->stop();
            loop->join();
        },
        "EventLoop execute_stopper_iteration: Event loop didn't stop after 10 iterations, aborting after 10 "
        "warnings");
}

// Drops the loop while its thread runs, with neither stop nor join before it; compare the loop
// that was never started, which may be dropped like this.
TEST_F(EventLoopDeathTest, DestroyingARunningLoopAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            EventLoopPtr loop = EventLoop::create();
            loop->start();
            loop.reset();
        },
        "Event loop was not stopped before destruction");
}

// Eight threads submit, schedule and cancel while a ninth stops the loop. Submitting
// after the stop has closed the loop is a fault, so producers check the stop flag under
// a shared lock that the stopping thread takes exclusively; cancels go on regardless.
TEST(EventLoop, ThreadsSubmitScheduleAndCancelWhileAnotherStops) {
    EventLoopPtr loop = EventLoop::create();
    loop->start();
    std::shared_mutex gate;
    bool stopped = false;
    std::atomic<int> ran{0};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < 2000; ++i) {
                // Stays 0 if the loop has been stopped. Ids start at one, so cancelling 0 touches
                // no task.
                EventLoop::TaskId id = 0;
                {
                    // Held over the check and both calls, so the stop cannot slip in between them.
                    // Producers share the lock and do not hold each other up.
                    std::shared_lock lock(gate);
                    if (!stopped) {
                        loop->submit([&] { ++ran; });
                        // Spreads the delays over 0 to 499us, so timers fall due while other
                        // threads are still scheduling and cancelling.
                        id = loop->schedule(Micros((t * 7 + i) % 500), [&] { ++ran; });
                    }
                }
                if (i % 3 == 0) {
                    loop->cancel(id);
                }
            }
        });
    }
    std::thread stopper([&] {
        // Waits until all eight producers are running, so the stop lands in the middle of their
        // work.
        while (started < 8) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(2ms);
        // Granted once no producer is between its check and its calls; the flag and the stop then
        // change together as far as they can see.
        std::unique_lock lock(gate);
        stopped = true;
        loop->stop();
    });
    for (auto& th : threads) {
        th.join();
    }
    stopper.join();
    loop->join();
    // How many tasks run depends on timing and on the cancels, so no exact count can be expected.
    EXPECT_GT(ran.load(), 0);
    EXPECT_FALSE(loop->running());
}

}  // namespace
}  // namespace hc::dns
