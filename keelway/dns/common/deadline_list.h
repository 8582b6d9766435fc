// Entries ordered by deadline, earliest first, linked through the entries themselves:
// what is timed per request (a forwarder's requests, a connection's queries) is put in
// and taken out without an allocation, and one task at the earliest deadline ends those
// whose time ran out. Each entry type has a `DeadlineLink<Entry> deadline_link` member.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

#include "keelway/dns/common/event_loop.h"

namespace hc::dns {

template <typename Entry>
struct DeadlineLink {
    EventLoop::TimePoint deadline{};
    Entry* earlier = nullptr;
    Entry* later = nullptr;
    bool linked = false;
};

template <typename Entry>
class DeadlineList {
public:
    Entry* earliest() const { return earliest_; }
    bool empty() const { return earliest_ == nullptr; }

    // Places the entry (not in the list) after every entry whose deadline is not later.
    // Deadlines mostly grow: the walk from the latest entry then stops at once.
    void link(Entry& entry, EventLoop::TimePoint deadline) {
        DeadlineLink<Entry>& link = entry.deadline_link;
        link.deadline = deadline;
        Entry* after = latest_;
        while (after != nullptr && after->deadline_link.deadline > deadline) {
            after = after->deadline_link.earlier;
        }
        link.earlier = after;
        link.later = after != nullptr ? after->deadline_link.later : earliest_;
        (link.later != nullptr ? link.later->deadline_link.earlier : latest_) = &entry;
        (after != nullptr ? after->deadline_link.later : earliest_) = &entry;
        link.linked = true;
    }

    // Takes the entry out; one not in the list is left alone.
    void unlink(Entry& entry) {
        DeadlineLink<Entry>& link = entry.deadline_link;
        if (!link.linked) {
            return;
        }
        (link.earlier != nullptr ? link.earlier->deadline_link.later : earliest_) = link.later;
        (link.later != nullptr ? link.later->deadline_link.earlier : latest_) = link.earlier;
        link = DeadlineLink<Entry>{link.deadline};
    }

private:
    Entry* earliest_ = nullptr;
    Entry* latest_ = nullptr;
};

// A deadline list with the one loop task that sweeps it: scheduled at the earliest
// deadline, moved when an earlier one comes in, cancelled when the list empties, so that
// nothing timed leaves nothing on the loop. The owner's sweep (a task that holds the
// owner weakly) calls begin_sweep(), ends what take_due() gives and then arms again.
template <typename Entry>
class SweptDeadlines {
public:
    explicit SweptDeadlines(EventLoop& loop) : loop_(loop) {}
    ~SweptDeadlines() {
        if (task_ != 0) {
            loop_.cancel(task_);
        }
    }
    SweptDeadlines(const SweptDeadlines&) = delete;
    SweptDeadlines& operator=(const SweptDeadlines&) = delete;

    // Puts the entry (not in the list) in with the deadline `timeout` from now; the
    // owner arms the sweep after it.
    void link(Entry& entry, Millis timeout) {
        list_.link(entry, EventLoop::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(timeout));
    }
    void unlink(Entry& entry) {
        list_.unlink(entry);
        if (list_.empty() && task_ != 0) {
            loop_.cancel(std::exchange(task_, 0));
        }
    }
    // Schedules the sweep at the earliest deadline unless it is already due by then.
    template <typename Sweep>
    void arm(Sweep sweep) {
        Entry* earliest = list_.earliest();
        if (earliest == nullptr || (task_ != 0 && at_ <= earliest->deadline_link.deadline)) {
            return;
        }
        if (task_ != 0) {
            loop_.cancel(task_);
        }
        at_ = earliest->deadline_link.deadline;
        // Rounded up: the sweep never runs before the earliest deadline has passed.
        auto delay = std::chrono::ceil<Micros>(std::max(at_ - EventLoop::now(), EventLoop::Clock::duration{}));
        task_ = loop_.schedule(delay, std::move(sweep));
    }
    // The sweep's task has run.
    void begin_sweep() {
        task_ = 0;
        now_ = EventLoop::now();
        // A stopping loop runs its tasks before their time: then every entry is due now.
        all_ = now_ < at_;
    }
    // The next entry whose time ran out, taken out; null when none is left.
    Entry* take_due() {
        Entry* entry = list_.earliest();
        if (entry == nullptr || (!all_ && entry->deadline_link.deadline > now_)) {
            return nullptr;
        }
        unlink(*entry);
        return entry;
    }

private:
    EventLoop& loop_;
    DeadlineList<Entry> list_;
    EventLoop::TaskId task_ = 0;
    EventLoop::TimePoint at_{};
    EventLoop::TimePoint now_{};
    bool all_ = false;
};

}  // namespace hc::dns
