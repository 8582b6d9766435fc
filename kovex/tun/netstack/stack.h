// The one thread that owns lwIP: every lwIP call runs on it, posted as a task from other threads.
#pragma once

#include <functional>

namespace kovex::netstack {

// Runs fn on the stack thread (started on first use, lwIP initialised there). Never blocks on the stack.
void StackPost(std::function<void()> fn);
// Runs fn on the stack thread and waits until it has run; runs it inline when called on the stack thread.
void StackCall(const std::function<void()>& fn);
bool OnStackThread();

}  // namespace kovex::netstack
