#include "supervisor.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "engines.h"
#include "process.h"

namespace vc {

namespace {

// The current child of one supervisor, reachable from the cancellation,
// which may fire on any thread.
struct Current {
    std::mutex mu;
    Process* process = nullptr;

    void set(Process* p) {
        std::lock_guard lock(mu);
        process = p;
    }
    void kill() {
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

}  // namespace

asio::awaitable<void> supervise(RunContext& ctx, profile p, std::string dir, std::string engines, std::string underlay,
                                advancedOptions adv) {
    auto plan = planEngine(p, dir, underlay, adv);
    if (!plan) co_return;

    auto current = std::make_shared<Current>();
    auto token = ctx.cancel.subscribe([current] { current->kill(); });
    struct Unsubscribe {
        Cancellation& c;
        Cancellation::Token t;
        ~Unsubscribe() { c.unsubscribe(t); }
    } unsubscribe{ctx.cancel, token};

    SpawnOptions spawn;
    spawn.args = plan->args;
    spawn.cwd = dir;
    spawn.env = engineEnvironment(plan->basePath);
    spawn.input = plan->input;

    auto executor = ctx.io.get_executor();
    while (!ctx.cancel.cancelled()) {
        spawn.program = programFile(engines, plan->program);
        std::error_code ec;
        auto child = Process::start(executor, spawn, ec);
        bool failed = true;
        if (child) {
            current->set(&*child);
            // A cancellation that fired before the child was published has
            // not seen it: end it here.
            if (ctx.cancel.cancelled()) child->kill();
            ExitStatus st = co_await child->wait();
            current->set(nullptr);
            failed = !st.success();
        }
        if (ctx.cancel.cancelled()) co_return;
        reportExit(p.ID, failed);
        if (!co_await waitFor(ctx, kEngineRestartPause)) co_return;
    }
}

}  // namespace vc
