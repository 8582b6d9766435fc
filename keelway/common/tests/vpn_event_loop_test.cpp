/*
 * Exercises the event loop through its C functions and the event_loop wrappers, from task order
 * and timers to shutdown, logging and races between threads. Most tests share a fixture that owns
 * one loop, the thread running it and a journal; tasks write "run" and "fin" entries there, and
 * the test compares the whole sequence. Tasks may be queued before the loop starts, and a barrier
 * through dispatch_sync then waits for them. Stopping or finalising must finalise what is still
 * pending exactly once, after which the loop can be run again. The threaded tests at the end count
 * runs and finalisations per task instead, because their order is not fixed.
 */
#include "keelway/common/vpn_event_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "log_capture.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

// Records what ran and what was finalised, in order.
struct Journal {
    // The loop thread appends while the test thread reads, so both methods lock; get returns a
    // copy that can be compared after the lock is gone.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::scoped_lock lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::scoped_lock lock(mutex);
        return events;
    }
};

// Heap-allocated argument of one task. The journal is borrowed and must outlive the task.
struct Probe {
    Journal* journal;
    std::string name;
};

// The finalizer deletes the Probe, so the tests rely on it being called exactly once for every
// task, whether the task ran, was cancelled or was refused.
VpnEventLoopTask probe_task(Journal& journal, std::string name) {
    return VpnEventLoopTask{
        new Probe{&journal, std::move(name)},
        [](void* arg, TaskId) {
            auto* p = static_cast<Probe*>(arg);
            p->journal->add("run " + p->name);
        },
        [](void* arg) {
            auto* p = static_cast<Probe*>(arg);
            p->journal->add("fin " + p->name);
            delete p;
        },
    };
}

// The loop is created stopped, and each test decides when to start it, so tasks can be queued
// beforehand. The journal outlives the loop's use of it because TearDown ends the loop before
// members are destroyed.
class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop_ = vpn_event_loop_create();
        ASSERT_NE(loop_, nullptr);
    }
    void TearDown() override {
        // The thread has to be joined before the loop is destroyed under it. Tests that already
        // joined skip this step.
        if (thread_.joinable()) {
            vpn_event_loop_stop(loop_);
            thread_.join();
        }
        vpn_event_loop_destroy(loop_);
        // Puts the level back even when a failed assertion left a test early with a changed level.
        Logger::set_default_level(LOG_LEVEL_INFO);
    }
    void start() {
        thread_ = std::thread([this] { vpn_event_loop_run(loop_); });
        // Waits until the loop is active, since dispatch_sync is refused on a loop that is not
        // running and drain would then fail.
        while (!vpn_event_loop_is_active(loop_)) {
            std::this_thread::sleep_for(1ms);
        }
    }
    void stop() {
        vpn_event_loop_stop(loop_);
        // Joining leaves thread_ empty, so start may be called again and TearDown does not stop a
        // second time.
        thread_.join();
    }
    // Waits until everything queued so far has run.
    void drain() { ASSERT_TRUE(vpn_event_loop_dispatch_sync(loop_, nullptr, nullptr)); }

    VpnEventLoop* loop_ = nullptr;
    std::thread thread_;
    Journal journal_;
};

TEST_F(EventLoopTest, TasksQueuedBeforeRunRunInOrder) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(vpn_event_loop_submit(loop_, probe_task(journal_, std::to_string(i))), 0);
    }
    EXPECT_TRUE(journal_.get().empty());
    start();
    drain();
    // Each finalizer directly follows its own action, rather than all finalizers coming after all
    // actions.
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"run 0", "fin 0", "run 1", "fin 1", "run 2", "fin 2"}));
}

TEST_F(EventLoopTest, IdsGrowAndRefusalConsumesOne) {
    TaskId a = vpn_event_loop_submit(loop_, probe_task(journal_, "a"));
    TaskId b = vpn_event_loop_schedule(loop_, probe_task(journal_, "b"), 100000);
    EXPECT_GT(b, a);
    std::mutex m;
    std::unique_lock lock(m);
    // The refused call uses up an id. If b were 5, the call would take 6 and c would get at least
    // 7, which is what c > b + 1 checks.
    EXPECT_FALSE(vpn_event_loop_dispatch_sync(loop_, nullptr, nullptr, lock));  // loop not running
    EXPECT_TRUE(lock.owns_lock());
    TaskId c = vpn_event_loop_submit(loop_, probe_task(journal_, "c"));
    EXPECT_GT(c, b + 1);
    vpn_event_loop_finalize_exit(loop_);
    // Queued tasks are finalised before scheduled ones, so c comes ahead of b although b has the
    // lower id.
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"fin a", "fin c", "fin b"}));
}

// All 200 tasks are queued before the loop starts, so passes are full until the queue runs short:
// three of 64 make 192 and leave 8 for the last.
TEST_F(EventLoopTest, PassesOf64) {
    Logger::set_default_level(LOG_LEVEL_TRACE);
    test::LogCapture capture;
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        vpn_event_loop_submit(
            loop_, VpnEventLoopTask{&ran, [](void* arg, TaskId) { ++*static_cast<std::atomic<int>*>(arg); }, nullptr});
    }
    start();
    // Polls the counter for about ten seconds at most. Calling drain here would put a request of
    // the test's own on the loop, which could disturb the passes being counted.
    for (int i = 0; i < 10000 && ran.load() < 200; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    Logger::set_default_level(LOG_LEVEL_INFO);
    ASSERT_EQ(ran.load(), 200);
    std::vector<int> passes;
    for (const auto& [level, line] : capture.lines()) {
        // A line ending in "] ..." opens a new pass, and every "Running" line after it adds one to
        // that pass.
        if (line.starts_with("EVLOOP run_task_queue: [") && line.ends_with("] ...")) {
            passes.push_back(0);
        } else if (line.starts_with("EVLOOP run_task_queue: [") && line.ends_with("Running") && !passes.empty()) {
            ++passes.back();
        }
    }
    EXPECT_EQ(passes, (std::vector<int>{64, 64, 64, 8}));
}

TEST_F(EventLoopTest, IoGetsItsTurnBetweenPasses) {
    // Task 100 of 1000 queued at once makes a pipe readable: its read callback must run
    // between two passes, not after the whole queue.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Ctx {
        int write_fd;
        std::atomic<int> ran{0};
        // Stays at -1 if the read callback never runs, which the lower bound of 100 below then
        // catches.
        std::atomic<int> ran_when_read{-1};
    } ctx{fds[1]};
    start();
    // EV_READ without EV_PERSIST fires once, so the count is recorded a single time even though
    // the byte is never read from the pipe.
    event* reader = event_new(
        vpn_event_loop_get_base(loop_), fds[0], EV_READ,
        [](evutil_socket_t, short, void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            c->ran_when_read = c->ran.load();
        },
        &ctx);
    ASSERT_EQ(event_add(reader, nullptr), 0);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Holds the loop inside its first task until all 1000 others are queued. release() lets go of
    // the returned handle, whose destructor would otherwise cancel the task.
    event_loop::submit(loop_, [gate] { gate.wait(); }).release();
    for (int i = 0; i < 1000; ++i) {
        vpn_event_loop_submit(loop_, VpnEventLoopTask{&ctx,
                                                      [](void* arg, TaskId) {
                                                          auto* c = static_cast<Ctx*>(arg);
                                                          // The increment yields exactly 100 for one task
                                                          // only, so a single byte is written.
                                                          if (++c->ran == 100) {
                                                              [[maybe_unused]] ssize_t n = write(c->write_fd, "x", 1);
                                                          }
                                                      },
                                                      nullptr});
    }
    release.set_value();
    drain();
    EXPECT_EQ(ctx.ran.load(), 1000);
    EXPECT_GE(ctx.ran_when_read.load(), 100);
    // A loop that emptied its queue before looking at descriptors would record 1000 here.
    EXPECT_LT(ctx.ran_when_read.load(), 1000);
    // The loop thread must be gone before the event is freed and the descriptors are closed, as it
    // could still be using them.
    stop();
    event_free(reader);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(EventLoopTest, TaskSubmittedFromActionRunsInLaterPass) {
    struct Ctx {
        VpnEventLoop* loop;
        Journal* journal;
    } ctx{loop_, &journal_};
    start();
    vpn_event_loop_submit(loop_, VpnEventLoopTask{&ctx,
                                                  [](void* arg, TaskId) {
                                                      auto* c = static_cast<Ctx*>(arg);
                                                      c->journal->add("outer");
                                                      vpn_event_loop_submit(c->loop, probe_task(*c->journal, "inner"));
                                                      c->journal->add("outer done");
                                                  },
                                                  nullptr});
    // The first barrier may be queued before the outer task submits the inner one, and then
    // returns without waiting for it. By the second barrier the inner task is certainly queued
    // ahead.
    drain();
    drain();
    // "outer done" before "run inner" shows that submitting from the loop thread queues the task
    // and does not run it in place.
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"outer", "outer done", "run inner", "fin inner"}));
}

TEST_F(EventLoopTest, CancelQueuedAndScheduled) {
    Logger::set_default_level(LOG_LEVEL_TRACE);
    test::LogCapture capture;
    TaskId queued = vpn_event_loop_submit(loop_, probe_task(journal_, "q"));
    TaskId scheduled = vpn_event_loop_schedule(loop_, probe_task(journal_, "s"), 50);
    vpn_event_loop_cancel(loop_, queued);
    vpn_event_loop_cancel(loop_, scheduled);
    // The task is already gone, so this cancel does nothing except log "Not found". The count of
    // exactly one further down also proves that the first cancel did find it.
    vpn_event_loop_cancel(loop_, queued);
    start();
    std::this_thread::sleep_for(100ms);  // past the cancelled timer's delay
    drain();
    Logger::set_default_level(LOG_LEVEL_INFO);
    // Cancelling finalises a task without running it, once each, in the order of the cancels.
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"fin q", "fin s"}));
    int not_found = 0;
    for (const auto& [level, line] : capture.lines()) {
        not_found += line.find("/id=" + std::to_string(queued) + "] Not found") != std::string::npos;
    }
    EXPECT_EQ(not_found, 1);
}

TEST_F(EventLoopTest, ScheduledTaskRunsAfterDelay) {
    // Short delays, many times: a timer on a coarse clock fires up to a tick early, which one
    // long delay would seldom show.
    start();
    for (int round = 0; round < 8; ++round) {
        // Eight rounds of 1, 3, 7 and 30 ms give 32 timers for about a third of a second of
        // waiting.
        for (uint32_t delay : {1u, 3u, 7u, 30u}) {
            auto begin = std::chrono::steady_clock::now();
            std::promise<std::chrono::steady_clock::time_point> fired;
            auto handle = event_loop::schedule(
                loop_, [&fired] { fired.set_value(std::chrono::steady_clock::now()); }, delay);
            EXPECT_TRUE(handle.has_value());
            auto at = fired.get_future().get();
            // Only the lower bound is checked, because a busy machine may fire late. begin is
            // taken before scheduling, so a correct timer cannot come out shorter than its delay.
            EXPECT_GE(at - begin, std::chrono::milliseconds(delay)) << "round " << round;
            // The task has already run, so the handle is let go instead of cancelling it on
            // destruction.
            handle.release();
        }
    }
}

TEST_F(EventLoopTest, StopFinalisesEverythingOnce) {
    start();
    vpn_event_loop_schedule(loop_, probe_task(journal_, "s1"), 100000);
    vpn_event_loop_schedule(loop_, probe_task(journal_, "s2"), 100000);
    stop();
    // The 100-second delays cannot elapse during the test, so a "run" entry here could only come
    // from stop running a task it should merely finalise.
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"fin s1", "fin s2"}));
    // a stopped loop queues; finalising runs the queued tasks' finalizers first
    vpn_event_loop_schedule(loop_, probe_task(journal_, "s3"), 100000);
    vpn_event_loop_submit(loop_, probe_task(journal_, "q1"));
    vpn_event_loop_submit(loop_, probe_task(journal_, "q2"));
    vpn_event_loop_finalize_exit(loop_);
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"fin s1", "fin s2", "fin q1", "fin q2", "fin s3"}));
    // stopped and runnable again
    start();
    vpn_event_loop_submit(loop_, probe_task(journal_, "again"));
    drain();
    // Five finalisations from before plus the run and fin of "again" make seven, which puts "run
    // again" at index 5.
    EXPECT_EQ(journal_.get().size(), 7u);
    EXPECT_EQ(journal_.get()[5], "run again");
}

TEST_F(EventLoopTest, StopWhileRunningFinalisesQueuedAndScheduledOnce) {
    // A blocked first task keeps 150 queued tasks and 3 scheduled ones pending while
    // another thread stops the loop.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    start();
    auto blocker = event_loop::submit(loop_, [gate] { gate.wait(); });
    blocker.release();
    for (int i = 0; i < 150; ++i) {
        vpn_event_loop_submit(loop_, probe_task(journal_, std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
        std::string name = "s";
        name += std::to_string(i);  // "s" + to_string trips a false -Wrestrict of g++ 12 at -O3
        vpn_event_loop_schedule(loop_, probe_task(journal_, name), 100000);
    }
    // The wait below looks for a log line, so the level is lowered to DEBUG before the capture
    // begins.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    test::LogCapture capture;
    // Stop waits for the run to end, and the run waits for the gate. Called on the test thread, it
    // would never reach release.set_value().
    std::thread stopper([this] { vpn_event_loop_stop(loop_); });
    auto stopper_waits = [&capture] {
        for (const auto& [level, line] : capture.lines()) {
            if (line.starts_with("EVLOOP vpn_event_loop_finalize_exit: [") &&
                line.find("Waiting until run") != line.npos) {
                return true;
            }
        }
        return false;
    };
    // Up to about five seconds. Opening the gate only after the request is logged ensures that the
    // loop meets the exit request with tasks still pending.
    for (int i = 0; i < 5000 && !stopper_waits(); ++i) {  // the exit request has been made
        std::this_thread::sleep_for(1ms);
    }
    Logger::set_default_level(LOG_LEVEL_INFO);
    release.set_value();
    stopper.join();
    thread_.join();
    auto events = journal_.get();
    // Queued tasks: a prefix ran (each run followed by its finalize), the rest only
    // finalised, in submission order; then the scheduled ones, finalised only.
    std::vector<std::string> expected;
    size_t ran = 0;
    // Tasks that ran leave two entries each, so entry 2 * ran is the next candidate. If 64 ran,
    // entries 0 to 127 are pairs and entry 128 is "fin 64", which ends the count. How many run is
    // left open, because it depends on when the loop notices the request.
    while (2 * ran < events.size() && events[2 * ran].starts_with("run ")) {
        ++ran;
    }
    for (size_t i = 0; i < 150; ++i) {
        if (i < ran) {
            expected.push_back("run " + std::to_string(i));
        }
        expected.push_back("fin " + std::to_string(i));
    }
    for (int i = 0; i < 3; ++i) {
        expected.push_back("fin s" + std::to_string(i));
    }
    EXPECT_EQ(events, expected);
    // Stopped and runnable again; nothing is finalised a second time.
    start();
    vpn_event_loop_submit(loop_, probe_task(journal_, "again"));
    drain();
    stop();
    events = journal_.get();
    // Two entries more than before: the run and fin of "again". A task finalised twice would add
    // others.
    ASSERT_EQ(events.size(), expected.size() + 2);
    EXPECT_EQ(events[expected.size()], "run again");
}

TEST_F(EventLoopTest, HijackKeepsTasksForTheNextRun) {
    start();
    vpn_event_loop_schedule(loop_, probe_task(journal_, "late"), 100000);
    // Ends the run without finalising anything, unlike stop, so "late" remains scheduled across
    // the change of threads.
    vpn_event_loop_hijack(loop_);
    thread_.join();
    EXPECT_FALSE(vpn_event_loop_is_active(loop_));
    EXPECT_GE(vpn_event_loop_submit(loop_, probe_task(journal_, "queued")), 0);  // stopped, not exited
    EXPECT_TRUE(journal_.get().empty());
    start();  // another thread takes the loop over
    drain();
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"run queued", "fin queued"}));
    stop();
    // The timer survived the hijack and the second run, and is finalised only by this stop.
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"run queued", "fin queued", "fin late"}));
}

// Runs the loop on the fixture's thread without waiting for it to become active; true when
// the task then submitted ran within the time given.
bool runs_submitted_task(VpnEventLoop* loop, std::thread& thread, Journal& journal, const std::string& name) {
    // thread must not be joinable here, since assigning over a running std::thread terminates the
    // program. Callers come either before any start or after a stop.
    thread = std::thread([loop] { vpn_event_loop_run(loop); });
    // May happen before the new thread has entered the loop; the task then waits in the queue.
    vpn_event_loop_submit(loop, probe_task(journal, name));
    // Gives up after about two seconds. The thread is left running in that case, for TearDown to
    // stop and join.
    for (int i = 0; i < 2000; ++i) {
        auto events = journal.get();
        if (std::find(events.begin(), events.end(), "run " + name) != events.end()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST_F(EventLoopTest, StopBeforeFirstRunLeavesNoExitBehind) {
    vpn_event_loop_submit(loop_, probe_task(journal_, "before"));
    vpn_event_loop_stop(loop_);  // finalises what was queued, and nothing else
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"fin before"}));
    vpn_event_loop_exit(loop_, 0);  // nothing runs: nothing to exit
    // Had the stop or the exit above left a request pending, this run could end before or shortly
    // after its task, which the two assertions would notice.
    ASSERT_TRUE(runs_submitted_task(loop_, thread_, journal_, "task"));
    ASSERT_TRUE(vpn_event_loop_is_active(loop_));
    drain();
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"fin before", "run task", "fin task"}));
}

TEST_F(EventLoopTest, DelayedExitDoesNotOutliveItsRun) {
    start();
    vpn_event_loop_exit(loop_, 100);
    stop();  // ends the run before the delayed request is due
    ASSERT_TRUE(runs_submitted_task(loop_, thread_, journal_, "next"));
    // Sleeps past the moment the 100 ms request was due, so a timer left over from the first run
    // would have ended this one.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(vpn_event_loop_is_active(loop_));
    // Of two requests the earlier one ends the run.
    auto begin = std::chrono::steady_clock::now();
    vpn_event_loop_exit(loop_, 60000);
    vpn_event_loop_exit(loop_, 20);
    thread_.join();
    // Ending well inside 30 seconds can only be due to the 20 ms request, because the other would
    // take a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    // An exit does not finalise, and TearDown skips its stop once the thread is joined, so it is
    // done here.
    vpn_event_loop_finalize_exit(loop_);
}

TEST_F(EventLoopTest, ExitWithDelayEndsTheRun) {
    start();
    auto begin = std::chrono::steady_clock::now();
    vpn_event_loop_exit(loop_, 30);
    thread_.join();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);
    EXPECT_FALSE(vpn_event_loop_is_active(loop_));
    // The loop has stopped but was not finalised, so it still accepts the task and holds it until
    // finalize_exit.
    vpn_event_loop_submit(loop_, probe_task(journal_, "kept"));
    vpn_event_loop_finalize_exit(loop_);
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"fin kept"}));
}

TEST(EventLoopLibeventLog, SeverityMapping) {
    struct Case {
        int severity;
        LogLevel default_level;
        std::optional<LogLevel> level;  // empty: nothing written
        std::string line;
    };
    const Case cases[] = {
        {EVENT_LOG_DEBUG, LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, "LIBEVENT operator(): text"},
        {EVENT_LOG_DEBUG, LOG_LEVEL_INFO, std::nullopt, ""},
        {EVENT_LOG_MSG, LOG_LEVEL_INFO, LOG_LEVEL_INFO, "LIBEVENT operator(): text"},
        {EVENT_LOG_MSG, LOG_LEVEL_WARN, std::nullopt, ""},
        {EVENT_LOG_WARN, LOG_LEVEL_WARN, LOG_LEVEL_WARN, "LIBEVENT operator(): text"},
        {EVENT_LOG_ERR, LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "LIBEVENT operator(): text"},
        {7, LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, "LIBEVENT operator(): ???: text"},
        {-1, LOG_LEVEL_TRACE, LOG_LEVEL_DEBUG, "LIBEVENT operator(): ???: text"},
        {7, LOG_LEVEL_INFO, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Logger::set_default_level(c.default_level);
        test::LogCapture capture;
        event_loop::detail::libevent_log(c.severity, "text");
        auto lines = capture.lines();
        // Names the severity of the failing row in the test output.
        SCOPED_TRACE(c.severity);
        // A message below the threshold must leave no line at all, and there is then nothing
        // further to compare.
        if (!c.level.has_value()) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, *c.level);
        EXPECT_EQ(lines[0].second, c.line);
    }
    Logger::set_default_level(LOG_LEVEL_INFO);
}

TEST_F(EventLoopTest, LibeventWarningsReachTheLogger) {
    // A second dispatch of a base from inside its own callback is refused by libevent
    // with a warning.
    start();
    test::LogCapture capture;
    int nested = 0;
    struct Ctx {
        VpnEventLoop* loop;
        int* nested;
    } ctx{loop_, &nested};
    // dispatch_sync runs the function on the loop thread, inside a callback of the base, and
    // returns when it is done. nested can therefore be a plain int on this stack.
    ASSERT_TRUE(vpn_event_loop_dispatch_sync(
        loop_,
        [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            *c->nested = event_base_loop(vpn_event_loop_get_base(c->loop), EVLOOP_NONBLOCK);
        },
        &ctx));
    EXPECT_EQ(nested, -1);
    bool warned = false;
    for (const auto& [level, line] : capture.lines()) {
        // Matches on "reentrant" only, so the test does not depend on the full wording of the
        // libevent message.
        warned |= level == LOG_LEVEL_WARN && line.starts_with("LIBEVENT operator(): ") &&
                  line.find("reentrant") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

TEST_F(EventLoopTest, SubmissionsDuringFinalisationAreRefused) {
    struct Ctx {
        VpnEventLoop* loop;
        Journal* journal;
        // The three results start with values opposite to the expected ones, so a finalizer that
        // was never called fails the test as well.
        TaskId submit_result = 0;
        TaskId schedule_result = 0;
        bool sync_result = true;
    } ctx{loop_, &journal_};
    vpn_event_loop_submit(
        loop_, VpnEventLoopTask{
                   &ctx, [](void*, TaskId) {},
                   [](void* arg) {
                       auto* c = static_cast<Ctx*>(arg);
                       // Called while finalisation is under way: the result is -1, yet the refused
                       // task is still finalised, which frees its Probe.
                       c->submit_result = vpn_event_loop_submit(c->loop, probe_task(*c->journal, "late"));
                       c->schedule_result = vpn_event_loop_schedule(c->loop, probe_task(*c->journal, "late-s"), 1);
                       c->sync_result = vpn_event_loop_dispatch_sync(c->loop, nullptr, nullptr);
                       // A refused task without a finalizer must be accepted by the refusal path
                       // too, hence the null pointer.
                       vpn_event_loop_submit(c->loop, VpnEventLoopTask{nullptr, [](void*, TaskId) {}, nullptr});
                   }});
    vpn_event_loop_finalize_exit(loop_);  // the loop never ran: finalises the queued task
    EXPECT_EQ(ctx.submit_result, -1);
    EXPECT_EQ(ctx.schedule_result, -1);
    EXPECT_FALSE(ctx.sync_result);
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"fin late", "fin late-s"}));
}

TEST_F(EventLoopTest, RunTwiceIsRefused) {
    start();
    // Started after the loop is active, so that only lines from the second run call are expected.
    test::LogCapture capture;
    // Returns at once with -1, and the first run goes on until TearDown stops it.
    EXPECT_EQ(vpn_event_loop_run(loop_), -1);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_LEVEL_ERROR);
    EXPECT_NE(lines[0].second.find("vpn_event_loop_run: ["), std::string::npos);
    EXPECT_NE(lines[0].second.find("] Can't run the event loop in state ELS_RUNNING"), std::string::npos);
}

TEST_F(EventLoopTest, DispatchSync) {
    start();
    int value = 0;
    std::thread::id where;
    struct Ctx {
        int* value;
        std::thread::id* where;
    } ctx{&value, &where};
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(
        loop_,
        [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            *c->value = 5;
            *c->where = std::this_thread::get_id();
        },
        &ctx));
    EXPECT_EQ(value, 5);
    // Proves that the function ran on the loop's thread, not on the caller's.
    EXPECT_EQ(where, thread_.get_id());
    std::mutex m;
    std::unique_lock lock(m);
    // The overload taking a lock must hand it back held, whether the call succeeds as here or is
    // refused.
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(
        loop_, [](void* arg) { ++*static_cast<int*>(arg); }, &value, lock));
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(value, 6);

    // From inside the loop: the function runs at once instead of waiting for itself.
    struct Inner {
        VpnEventLoop* loop;
        int* value;
        bool result = false;
    } inner{loop_, &value};
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(
        loop_,
        [](void* arg) {
            auto* in = static_cast<Inner*>(arg);
            // Already on the loop thread, where queueing the function and waiting for it would
            // block the only thread able to run it.
            in->result = vpn_event_loop_dispatch_sync(
                in->loop, [](void* v) { *static_cast<int*>(v) = 42; }, in->value);
        },
        &inner));
    EXPECT_TRUE(inner.result);
    EXPECT_EQ(value, 42);
}

// The barrier form returns only after every task queued before it has run; on the loop
// thread, where those tasks cannot run before it returns, it is refused with an error.
TEST_F(EventLoopTest, DispatchSyncBarrier) {
    std::atomic<int> ran{0};
    // With passes of 64, 300 tasks need five of them: four full ones make 256 and 44 remain. The
    // barrier must therefore hold across passes.
    for (int i = 0; i < 300; ++i) {  // more than one pass
        vpn_event_loop_submit(
            loop_, VpnEventLoopTask{&ran, [](void* arg, TaskId) { ++*static_cast<std::atomic<int>*>(arg); }, nullptr});
    }
    start();
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(loop_, nullptr, nullptr));
    EXPECT_EQ(ran.load(), 300);

    struct Inner {
        VpnEventLoop* loop;
        std::atomic<int>* ran;
        // The starting values differ from every expected result, so a step that was skipped shows
        // up as a failure.
        int seen_before = -1;
        bool plain = true;
        bool with_lock = true;
        bool lock_kept = false;
        int seen_after = -1;
    } inner{loop_, &ran};
    test::LogCapture capture;
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(
        loop_,
        [](void* arg) {
            auto* in = static_cast<Inner*>(arg);
            // queued before the barrier: must not be counted as done by it
            vpn_event_loop_submit(
                in->loop,
                VpnEventLoopTask{in->ran, [](void* a, TaskId) { ++*static_cast<std::atomic<int>*>(a); }, nullptr});
            // Still 300, since the task just submitted is only queued while this function occupies
            // the loop thread.
            in->seen_before = in->ran->load();
            in->plain = vpn_event_loop_dispatch_sync(in->loop, nullptr, nullptr);
            std::mutex m;
            std::unique_lock lock(m);
            in->with_lock = vpn_event_loop_dispatch_sync(in->loop, nullptr, nullptr, lock);
            in->lock_kept = lock.owns_lock();
            // Unchanged after both refused barriers: neither ran the queued task on the side.
            in->seen_after = in->ran->load();
        },
        &inner));
    EXPECT_FALSE(inner.plain);
    EXPECT_FALSE(inner.with_lock);
    EXPECT_TRUE(inner.lock_kept);
    EXPECT_EQ(inner.seen_before, 300);
    EXPECT_EQ(inner.seen_after, 300);
    drain();
    // The extra task was held back, not lost, and the drain from the test thread runs it as number
    // 301.
    EXPECT_EQ(ran.load(), 301);
    int errors = 0;
    for (const auto& [level, line] : capture.lines()) {
        if (level == LOG_LEVEL_ERROR && line.find("vpn_event_loop_dispatch_sync: [") != std::string::npos &&
            line.find("] Can't wait for the queued tasks on the loop thread itself") != std::string::npos) {
            ++errors;
        }
    }
    // One error for each refused call, with and without the lock.
    EXPECT_EQ(errors, 2);
}

TEST_F(EventLoopTest, ScopedTaskIds) {
    {
        // Leaving the scope destroys the handle, which cancels the task: it is finalised without
        // running.
        auto handle = event_loop::submit(loop_, probe_task(journal_, "cancelled"));
        EXPECT_TRUE(handle.has_value());
    }
    auto kept = event_loop::submit(loop_, probe_task(journal_, "kept"));
    // Gives up the id without cancelling, so the task runs although the handle is destroyed later.
    kept.release();
    EXPECT_FALSE(kept.has_value());
    event_loop::ScopedTaskId moved_to;
    {
        auto source = event_loop::submit(loop_, probe_task(journal_, "moved"));
        // The id moves over and source is left empty, so its destructor at the end of the scope
        // cancels nothing.
        moved_to = std::move(source);
    }
    start();
    drain();
    EXPECT_EQ(journal_.get(),
              (std::vector<std::string>{"fin cancelled", "run kept", "fin kept", "run moved", "fin moved"}));

    event_loop::ScopedTaskId empty;
    event_loop::ScopedTaskId raw(TaskId{3});
    // The -1 of a refused submission counts as no id, so this handle equals an empty one in the
    // ordering checks below, while empty sorts before any real id.
    event_loop::ScopedTaskId refused(TaskId{-1});
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(empty < raw);
    EXPECT_FALSE(raw < empty);
    EXPECT_FALSE(empty < refused);
    EXPECT_TRUE(event_loop::ScopedTaskId(TaskId{2}) < raw);
}

TEST(EventLoopLifetime, HandleOutlivesLoop) {
    VpnEventLoop* loop = vpn_event_loop_create();
    ASSERT_NE(loop, nullptr);
    int finalized = 0;
    auto handle = event_loop::schedule(
        loop, VpnEventLoopTask{&finalized, [](void*, TaskId) {}, [](void* arg) { ++*static_cast<int*>(arg); }}, 100000);
    // The loop never ran, so the scheduled task is finalised right here on the calling thread;
    // handle still holds its id.
    vpn_event_loop_finalize_exit(loop);
    EXPECT_EQ(finalized, 1);
    auto late = event_loop::submit(loop, [] {});
    EXPECT_TRUE(late.has_value());       // accepted: the loop is stopped, not exited
    vpn_event_loop_finalize_exit(loop);  // destroying drops queued tasks without their finalizers
    vpn_event_loop_destroy(loop);
    handle.reset();  // the loop is gone: nothing to cancel
    late.reset();
    // Neither the second finalising nor the two resets finalised the task again.
    EXPECT_EQ(finalized, 1);
}

TEST_F(EventLoopTest, CallableTasksAreDestroyedWhenRefused) {
    auto token = std::make_shared<int>(0);
    // Watches the value without owning it, so it expires exactly when the last shared_ptr is gone.
    std::weak_ptr<int> watch = token;
    vpn_event_loop_submit(loop_, VpnEventLoopTask{nullptr, [](void*, TaskId) {}, nullptr});
    struct Ctx {
        VpnEventLoop* loop;
        std::shared_ptr<int> token;
        bool had_value = true;
    } ctx{loop_, std::move(token)};
    vpn_event_loop_submit(loop_, VpnEventLoopTask{&ctx, [](void*, TaskId) {},
                                                  [](void* arg) {
                                                      auto* c = static_cast<Ctx*>(arg);
                                                      // The token moves from ctx into the closure, leaving
                                                      // the closure as its sole owner. The submission is
                                                      // refused during finalisation, so a closure that was
                                                      // not destroyed would keep watch alive.
                                                      auto handle = event_loop::submit(
                                                          c->loop, [t = std::move(c->token)] { ++*t; });
                                                      c->had_value = handle.has_value();
                                                  }});
    vpn_event_loop_finalize_exit(loop_);
    EXPECT_FALSE(ctx.had_value);
    EXPECT_TRUE(watch.expired());
}

TEST(EventLoopThreads, ManyProducers) {
    VpnEventLoop* loop = vpn_event_loop_create();
    ASSERT_NE(loop, nullptr);
    std::thread runner([loop] { vpn_event_loop_run(loop); });
    std::atomic<int> ran{0}, finalized{0};
    struct Counters {
        std::atomic<int>*ran, *finalized;
    } counters{&ran, &finalized};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([loop, &counters] {
            for (int i = 0; i < 5000; ++i) {
                VpnEventLoopTask task{&counters, [](void* arg, TaskId) { ++*static_cast<Counters*>(arg)->ran; },
                                      [](void* arg) { ++*static_cast<Counters*>(arg)->finalized; }};
                if (i % 10 == 0) {
                    // The delay of 1000 seconds rules out firing before the cancel on the next
                    // line, so these tasks are finalised and never run.
                    TaskId id = vpn_event_loop_schedule(loop, task, 1000000);
                    vpn_event_loop_cancel(loop, id);
                } else {
                    vpn_event_loop_submit(loop, task);
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    // All producers have finished, so this waits for every submitted task. Without it, stop could
    // finalise some that had not run and the first count would fall short.
    vpn_event_loop_dispatch_sync(loop, nullptr, nullptr);
    vpn_event_loop_stop(loop);
    runner.join();
    vpn_event_loop_destroy(loop);
    // In each producer 500 of 5000 tasks are scheduled and cancelled, leaving 4500 to run: 18000
    // in total, against 20000 finalisations.
    EXPECT_EQ(ran.load(), 4 * 4500);
    EXPECT_EQ(finalized.load(), 4 * 5000);
}

// A stop races the start of a run on another thread: it either ends that run, or finishes
// before the run starts (which then runs normally and is ended by a later stop), or the run
// starts while the stop finalises and is refused. Every run ends and every task is
// finalised exactly once.
TEST(EventLoopThreads, StopRacesRun) {
    VpnEventLoop* loop = vpn_event_loop_create();
    ASSERT_NE(loop, nullptr);
    constexpr int kRounds = 300;
    struct Slot {
        std::atomic<int> ran{0};
        std::atomic<int> finalized{0};
    };
    // Sized once and never resized: the tasks hold pointers to the slots, and the atomics inside
    // cannot be moved.
    std::vector<Slot> slots(kRounds);
    for (int round = 0; round < kRounds; ++round) {
        Slot* slot = &slots[size_t(round)];
        vpn_event_loop_submit(loop, VpnEventLoopTask{slot, [](void* arg, TaskId) { ++static_cast<Slot*>(arg)->ran; },
                                                     [](void* arg) { ++static_cast<Slot*>(arg)->finalized; }});
        std::atomic<bool> returned{false};
        std::thread runner([loop, &returned] {
            vpn_event_loop_run(loop);
            returned = true;
        });
        // Every third round gives the runner a chance to get ahead, so both orders of stop and run
        // have an opening.
        if (round % 3 == 1) {
            std::this_thread::yield();
        }
        vpn_event_loop_stop(loop);
        // The first stop may have finished before the run began, which then goes on normally, so
        // stop is repeated until the run returns. The limit is at least five seconds, 50000 waits
        // of 100 microseconds.
        for (int i = 0; i < 50000 && !returned; ++i) {
            vpn_event_loop_stop(loop);
            std::this_thread::sleep_for(100us);
        }
        ASSERT_TRUE(returned.load()) << round;
        runner.join();
        ASSERT_EQ(slot->finalized.load(), 1) << round;
        // Zero is allowed, because the stop may finalise the task before any run gets to it.
        ASSERT_LE(slot->ran.load(), 1) << round;
    }
    vpn_event_loop_destroy(loop);
}

// Cancels race the firing of short timers on the loop thread, and stop comes while long
// ones are still pending: every task is finalised exactly once and runs at most once.
TEST(EventLoopThreads, CancelRacesFiringAndStop) {
    VpnEventLoop* loop = vpn_event_loop_create();
    ASSERT_NE(loop, nullptr);
    std::thread runner([loop] { vpn_event_loop_run(loop); });
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    struct Slot {
        std::atomic<int> ran{0};
        std::atomic<int> finalized{0};
    };
    std::vector<Slot> slots(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([loop, &slots, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each task has a slot of its own: thread 2 with i = 3 uses slot 3003.
                Slot* slot = &slots[size_t(t * kPerThread + i)];
                VpnEventLoopTask task{slot, [](void* arg, TaskId) { ++static_cast<Slot*>(arg)->ran; },
                                      [](void* arg) { ++static_cast<Slot*>(arg)->finalized; }};
                switch (i % 4) {
                    case 0:  // cancelled while its timer may be firing
                        // i is a multiple of four here, so i % 2 is 0 and the timer is due at
                        // once, while the cancel is being made.
                        vpn_event_loop_cancel(loop, vpn_event_loop_schedule(loop, task, uint32_t(i % 2)));
                        break;
                    case 1:
                        // The delays go through 0, 1 and 2 ms: i = 5 gives 2, i = 9 gives 0 and i
                        // = 13 gives 1.
                        vpn_event_loop_schedule(loop, task, uint32_t(i % 3));
                        break;
                    case 2:  // still pending when the loop stops
                        vpn_event_loop_schedule(loop, task, 1000000);
                        break;
                    default: {
                        TaskId id = vpn_event_loop_submit(loop, task);
                        // Takes every other one of these tasks: 3 and 11 are cancelled, whereas 7
                        // and 15 are left to run.
                        if (i % 8 == 3) {
                            vpn_event_loop_cancel(loop, id);
                        }
                        break;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(vpn_event_loop_dispatch_sync(loop, nullptr, nullptr));  // the loop runs: stop can end it
    vpn_event_loop_stop(loop);
    runner.join();
    vpn_event_loop_destroy(loop);
    for (size_t n = 0; n < slots.size(); ++n) {
        ASSERT_EQ(slots[n].finalized.load(), 1) << n;
        ASSERT_LE(slots[n].ran.load(), 1) << n;
        // Recovers i from the slot index and picks the long timers: slot 3002 gives 3002 % 1500 =
        // 2. Their 1000 seconds never pass during the test, so only the stop can have finalised
        // them.
        if (n % kPerThread % 4 == 2) {
            ASSERT_EQ(slots[n].ran.load(), 0) << n;
        }
    }
}

}  // namespace
}  // namespace hc
