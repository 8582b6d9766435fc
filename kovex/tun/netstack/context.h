// Errors of the userspace network and the cancellation context that bounds dials and lookups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovex::netstack {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;  // TimePoint{} means "no deadline"

struct Error {
    enum Kind { Plain, Op, DNS };
    Kind kind = Plain;
    std::string message;  // the error's own text (for Op the cause's text, for DNS the reason)
    std::string op;       // Op: "dial", "read", "write"
    std::string name;     // DNS: the name asked
    std::string server;   // DNS: the server asked, empty when none
    bool timeout = false;
    bool temporary = false;
    bool notFound = false;
    bool eof = false;     // end of stream on a read
    bool closed = false;  // the connection or the device is closed
    int errnum = 0;       // errno-like value (EAFNOSUPPORT, ...), 0 when none
    std::shared_ptr<Error> cause;

    std::string String() const;
    // The innermost cause (the error itself when it has none).
    const Error& Root() const { return cause ? cause->Root() : *this; }
};
using Status = std::optional<Error>;

Error Plain(std::string msg);
Error DialError(Error cause);
Error EOFError();

// Fixed error values.
Error ErrCanceled();
Error ErrTimeout();
Error ErrNumericPort();
Error ErrNoSuitableAddress();
Error ErrMissingAddress();
Error ErrDeadlineExceeded();

// A cancellation signal with an optional deadline. Children fire with their parent.
class Context {
public:
    enum class Reason { None, Canceled, DeadlineExceeded };

    static std::shared_ptr<Context> Background();
    static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
    static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent, TimePoint deadline);
    ~Context();

    void Cancel();
    // None while the context is live; Canceled or DeadlineExceeded once it has fired.
    Reason Err() const;
    bool Done() const { return Err() != Reason::None; }
    TimePoint Deadline() const { return deadline_; }
    bool HasDeadline() const { return deadline_ != TimePoint{}; }
    // Registers a callback run once on cancellation (not on a deadline: waiters wait until Deadline()).
    // Returns an id for Remove; the callback runs at once when the context is already cancelled.
    uint64_t OnCancel(std::function<void()> fn);
    void Remove(uint64_t id);

private:
    Context() = default;
    mutable std::mutex mu_;
    bool cancelled_ = false;
    TimePoint deadline_{};
    std::map<uint64_t, std::function<void()>> callbacks_;
    uint64_t next_ = 1;
    std::shared_ptr<Context> parent_;
    uint64_t parentId_ = 0;
};
using Ctx = std::shared_ptr<Context>;

// Cuts the time until `deadline` into equal shares for `remaining` addresses, at least 2 s each.
std::optional<TimePoint> PartialDeadline(TimePoint now, TimePoint deadline, int remaining);

}  // namespace kovex::netstack
