/*
 * Builds the network's error values and passes cancellation and deadlines down a tree of contexts.
 * A child registers a callback with its parent, so Cancel travels down through live descendants,
 * while a deadline is copied at creation and noticed only when Err() compares it with the clock.
 * The child owns a reference to its parent, but the parent's callback holds the child weakly. The
 * mutex guards the cancelled flag and the callback map.
 */
#include "kovex/tun/netstack/context.h"

#include <vector>

namespace kovex::netstack {

std::string Error::String() const {
    switch (kind) {
        case Op:
            return op + ": " + (cause ? cause->String() : message);
        case DNS: {
            std::string s = "lookup " + name;
            if (!server.empty()) s += " on " + server;
            return s + ": " + message;
        }
        case Plain:
            break;
    }
    return message;
}

Error Plain(std::string msg) {
    Error e;
    e.message = std::move(msg);
    return e;
}

Error DialError(Error cause) {
    Error e;
    e.kind = Error::Op;
    e.op = "dial";
    // Text and flags must be read before cause is moved into the shared pointer below.
    e.message = cause.String();
    e.timeout = cause.timeout;
    e.temporary = cause.temporary;
    e.cause = std::make_shared<Error>(std::move(cause));
    return e;
}

Error EOFError() {
    Error e = Plain("EOF");
    e.eof = true;
    return e;
}

Error ErrCanceled() {
    return Plain("operation was canceled");
}
Error ErrTimeout() {
    Error e = Plain("i/o timeout");
    e.timeout = true;
    e.temporary = true;
    return e;
}
Error ErrNumericPort() {
    return Plain("port must be numeric");
}
Error ErrNoSuitableAddress() {
    return Plain("no suitable address found");
}
Error ErrMissingAddress() {
    return Plain("missing address");
}
Error ErrDeadlineExceeded() {
    Error e = Plain("i/o timeout");
    e.timeout = true;
    return e;
}

std::shared_ptr<Context> Context::Background() {
    return std::shared_ptr<Context>(new Context());
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
    return WithDeadline(parent, TimePoint{});
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent, TimePoint deadline) {
    auto c = std::shared_ptr<Context>(new Context());
    c->deadline_ = deadline;
    if (parent) {
        // TimePoint{} would compare as an ordinary time, so "no deadline" needs its own test. A
        // child can shorten its parent's deadline but not extend it.
        if (parent->HasDeadline() && (deadline == TimePoint{} || parent->deadline_ < deadline))
            c->deadline_ = parent->deadline_;
        c->parent_ = parent;
        std::weak_ptr<Context> w = c;
        // A strong pointer here would form a cycle with parent_. If the parent is already
        // cancelled, the callback runs at once and the child is returned cancelled, with id 0.
        c->parentId_ = parent->OnCancel([w] {
            if (auto s = w.lock()) s->Cancel();
        });
    }
    return c;
}

Context::~Context() {
    if (parent_) parent_->Remove(parentId_);
}

void Context::Cancel() {
    std::map<uint64_t, std::function<void()>> cbs;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        cbs.swap(callbacks_);
    }
    // Runs without the lock: a callback may drop the last reference to a child, whose destructor
    // calls Remove here and takes mu_ again.
    for (auto& [id, fn] : cbs) fn();
}

Context::Reason Context::Err() const {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (cancelled_) return Reason::Canceled;
    }
    if (HasDeadline() && Clock::now() >= deadline_) return Reason::DeadlineExceeded;
    return Reason::None;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!cancelled_) {
            uint64_t id = next_++;
            callbacks_[id] = std::move(fn);
            return id;
        }
    }
    fn();
    return 0;
}

void Context::Remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    callbacks_.erase(id);
}

std::optional<TimePoint> PartialDeadline(TimePoint now, TimePoint deadline, int remaining) {
    if (deadline == TimePoint{}) return deadline;
    auto left = deadline - now;
    if (left <= Clock::duration::zero()) return std::nullopt;
    // With 30 s left and 3 addresses the share is 10 s; 5 s for 4 gives 1.25 s, raised to 2 s; 1 s
    // for 4 gives the whole 1 s. remaining must not be zero.
    auto share = left / remaining;
    const auto floor = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2));
    if (share < floor) share = left < floor ? left : floor;
    return now + share;
}

}  // namespace kovex::netstack
