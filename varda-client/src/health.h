// The health monitor: in cycles it probes every profile through its own
// engine, keeps the result per profile, chooses one profile per service
// class, reports each change of choice and rewrites the status file.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include <asio/awaitable.hpp>

#include "router.h"
#include "run_context.h"

namespace vc {

// The chat probe URL of this build (the messenger one, the API root, is
// messengerProbeUrl() of engines.h).
std::string chatProbeUrl();

// Whether the profile's engine delivered an HTTPS response with a status
// from 200 to 399 within the advanced `timeout`.
asio::awaitable<bool> probe(const router& r, RunContext& ctx, const profile& p, std::string url);

// A replaceable probe (tests).
using ProbeFn = std::function<asio::awaitable<bool>(const router&, RunContext&, const profile&, std::string url)>;

// The choice step of a cycle; the caller holds the write lock. Returns the
// "route[i] = id\n" lines of the classes whose choice changed.
std::string chooseRoutes(router& r);

// The status file's bytes for the current state; the caller holds the lock.
std::string statusReport(const router& r);

// Writes `bytes` to path + ".new" (mode 0600) and renames it onto `path`.
// Returns false when any step failed (the old file then stays).
bool writeStatusFile(const std::string& path, const std::string& bytes);

// Runs until the run is cancelled. Route lines go to `out` (standard
// output in the program).
asio::awaitable<void> monitor(router& r, RunContext& ctx, std::string statusPath);
asio::awaitable<void> monitorWith(router& r, RunContext& ctx, std::string statusPath, ProbeFn probeFn,
                                  std::function<void(const std::string&)> print);

}  // namespace vc
