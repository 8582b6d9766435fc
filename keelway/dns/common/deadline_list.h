// Entries ordered by deadline, earliest first, linked through the entries themselves:
// what is timed per request (a forwarder's requests, a connection's queries) is put in
// and taken out without an allocation, and one task at the earliest deadline ends those
// whose time ran out. Each entry type has a `DeadlineLink<Entry> deadline_link` member.
#pragma once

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

}  // namespace hc::dns
