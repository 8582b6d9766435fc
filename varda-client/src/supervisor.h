// Keeps one profile's engine running for the whole run.
//
// For `run`: start one `supervise` coroutine per engine profile (kind not
// `external`) once the listeners are open, count them, and when the run ends
// first cancel the run (ctx.cancel) and then wait until every supervise
// coroutine has returned before removing any staging directory: each one
// kills its engine (SIGKILL) on cancellation and returns only after the
// child has been reaped, so no engine outlives the run and no zombie remains.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "advanced.h"
#include "router.h"
#include "run_context.h"

namespace vc {

// The pause between the end of an engine and its next start.
inline constexpr std::chrono::seconds kEngineRestartPause{3};

// Runs until the run is cancelled and the current engine is gone, or returns
// at once when the profile gets no engine (no base path, a document that
// cannot be read or rewritten). Every end of the engine that the
// cancellation did not cause prints "<id> engine exited (<true|false>),
// retrying" on standard error (true unless the status was 0) and restarts it
// after the pause, without limit or back-off. A program that cannot be
// started counts as an end with an error.
asio::awaitable<void> supervise(RunContext& ctx, profile p, std::string dir, std::string engines, std::string underlay,
                                advancedOptions adv);

}  // namespace vc
