#include "supervisor.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "engines.h"
#include "process.h"

namespace vc {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// What the run's cancellation, which may fire on any thread, reaches of one
// supervisor. The child is killed at once (kill is thread-safe); the pause
// timer is touched only on the supervisor's strand.
struct Reach {
    std::mutex mu;
    Process* process = nullptr;           // the running child, if any
    bool cancelled = false;               // strand only
    asio::steady_timer* pause = nullptr;  // strand only

    void setProcess(Process* p) {
        std::lock_guard lock(mu);
        process = p;
    }
    void killProcess() {
        std::lock_guard lock(mu);
        if (process) process->kill();
    }
};

void reportExit(const std::string& id, bool failed) {
    // One write, so lines of several supervisors never interleave.
    std::string line = id + " engine exited (" + (failed ? "true" : "false") + "), retrying\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

asio::awaitable<void> superviseOnStrand(Strand strand, RunContext& ctx, profile p, EnginePlan plan, std::string dir,
                                        std::string engines) {
    auto reach = std::make_shared<Reach>();
    asio::steady_timer pause(strand);
    reach->pause = &pause;
    auto token = ctx.cancel.subscribe([reach, strand] {
        reach->killProcess();
        asio::post(strand, [reach] {
            reach->cancelled = true;
            if (reach->pause) reach->pause->cancel();
        });
    });
    struct Leave {
        Cancellation& c;
        Cancellation::Token t;
        Reach& r;
        ~Leave() {
            c.unsubscribe(t);
            r.pause = nullptr;  // runs on the strand, like every use of it
        }
    } leave{ctx.cancel, token, *reach};

    SpawnOptions spawn;
    spawn.args = plan.args;
    spawn.cwd = dir;
    spawn.env = engineEnvironment(plan.basePath);
    spawn.input = plan.input;

    while (!ctx.cancel.cancelled()) {
        spawn.program = programFile(engines, plan.program);
        std::error_code ec;
        auto child = Process::start(strand, spawn, ec);
        bool failed = true;
        if (child) {
            reach->setProcess(&*child);
            // A cancellation that fired before the child was published has
            // not seen it: end it here.
            if (ctx.cancel.cancelled()) child->kill();
            ExitStatus st = co_await child->wait();
            reach->setProcess(nullptr);
            failed = !st.success();
        }
        if (ctx.cancel.cancelled()) co_return;
        reportExit(p.ID, failed);
        if (reach->cancelled) co_return;
        pause.expires_after(kEngineRestartPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

asio::awaitable<void> supervise(RunContext& ctx, profile p, std::string dir, std::string engines, std::string underlay,
                                advancedOptions adv) {
    auto plan = planEngine(p, dir, underlay, adv);
    if (!plan) co_return;
    // Everything of one supervisor runs on its own strand, so the pause
    // timer and the child's descriptors are never used from two threads.
    auto strand = asio::make_strand(ctx.io.get_executor());
    co_await asio::co_spawn(
        strand, superviseOnStrand(strand, ctx, std::move(p), std::move(*plan), std::move(dir), std::move(engines)),
        asio::use_awaitable);
}

}  // namespace vc
