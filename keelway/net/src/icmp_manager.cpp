/*
 * Matches ICMP echo replies to the requests that wait for them and reports requests that got no
 * answer in time. Requests are grouped by id, each group holding its pending sequence numbers in
 * order of registration. register_reply takes a request out, and a periodic timer on the event
 * loop takes out the expired ones and passes them to the handler. There is no locking, so calls
 * have to come from the loop's thread.
 */
#include "keelway/net/icmp_manager.h"

#include <event2/event.h>

#include <algorithm>

#include "keelway/common/common_utils.h"
#include "keelway/common/vpn_event_loop.h"

namespace hc {

namespace {
std::atomic_int g_next_icmp_manager_id{0};

// Echo reply is type 0 in ICMP and 129 in ICMPv6, so the peer's family decides which number
// counts.
bool is_echo_reply(const IcmpEchoReply& reply) {
    if (reply.peer.is_ipv4_mapped()) {
        return false;  // the type cannot be told for a mapped peer: every answer is an error answer
    }
    return reply.peer.is_ipv4() ? reply.type == 0 : reply.type == 129;
}
}  // namespace

IcmpManager::IcmpManager() : id_(g_next_icmp_manager_id.fetch_add(1)) {}

IcmpManager::~IcmpManager() {
    deinit();
}

bool IcmpManager::init(IcmpManagerParameters parameters, IcmpManagerHandler handler) {
    if (!parameters.timeout.has_value()) {
        parameters.timeout = DEFAULT_TIMEOUT;
    }
    parameters_ = parameters;
    handler_ = handler;
    return true;
}

// Pending requests are dropped without a timeout report. The null timer_ also tells a running
// timer_callback to stop, so a handler may call this, but it must not destroy the manager.
void IcmpManager::deinit() {
    if (timer_ != nullptr) {
        event_free(timer_);
        timer_ = nullptr;
    }
    requests_.clear();
}

// Returns 0 when the request is now pending and 1 when the same id and sequence number already
// are; a duplicate does not extend the deadline.
int IcmpManager::register_request(const IcmpEchoRequest& request) {
    dbglog(log_, "[{}] [{}/{}/{}] {}", id_, request.peer.str(), request.id, request.seqno, request);
    auto [it, inserted] = requests_.try_emplace(request.id, Entry{request.peer, {}});
    Entry& entry = it->second;
    if (std::any_of(entry.items.begin(), entry.items.end(),
                    [&](const Pending& p) { return p.seqno == request.seqno; })) {
        dbglog(log_, "[{}] [{}/{}/{}] Such request is already in progress", id_, request.peer.str(), request.id,
               request.seqno);
        return 1;
    }
    auto timeout = parameters_.timeout.value_or(DEFAULT_TIMEOUT);
    entry.items.push_back(Pending{request.seqno, monotonic_time_ns() + std::chrono::nanoseconds(timeout).count()});
    if (timer_ == nullptr && parameters_.ev_loop != nullptr) {
        timer_ =
            event_new(vpn_event_loop_get_base(parameters_.ev_loop), -1, EV_PERSIST, &IcmpManager::timer_callback, this);
        // Checking ten times per timeout keeps a report at most about a tenth late. A timeout of
        // 15000 ms gives a period of 1500 ms, that is 1 s and 500000 us.
        auto period_ms = timeout.count() / 10;
        timeval period{time_t(period_ms / 1000), suseconds_t((period_ms % 1000) * 1000)};
        if (timer_ != nullptr) {
            event_add(timer_, &period);
        }
    }
    return 0;
}

void IcmpManager::timer_callback(int, short, void* arg) {
    auto* self = static_cast<IcmpManager*>(arg);
    int64_t now = monotonic_time_ns();
    // Collected first: a handler may register or match requests.
    std::vector<IcmpEchoReply> reports;
    for (auto it = self->requests_.begin(); it != self->requests_.end();) {
        Entry& entry = it->second;
        // Stable, because register_reply takes the front item for the oldest request.
        auto keep = std::stable_partition(entry.items.begin(), entry.items.end(),
                                          [now](const Pending& p) { return p.deadline_ns > now; });
        for (auto p = keep; p != entry.items.end(); ++p) {
            reports.push_back(IcmpEchoReply{entry.peer, it->first, p->seqno, ICMP_MANAGER_TIMEOUT_TYPE, 0});
        }
        entry.items.erase(keep, entry.items.end());
        it = entry.items.empty() ? self->requests_.erase(it) : std::next(it);
    }
    for (const IcmpEchoReply& report : reports) {
        if (self->timer_ == nullptr) {
            break;  // de-initialised by a handler: no more reports
        }
        dbglog(self->log_, "[{}] [{}/{}/{}] Request has timed out", self->id_, report.peer.str(), report.id,
               report.seqno);
        if (self->handler_.func != nullptr) {
            self->handler_.func(self->handler_.arg, report);
        }
    }
}

// Returns 0 when a pending request was matched and removed, 1 when there is none, as for a late or
// repeated reply. For an error answer it also writes the matched sequence number into reply.
int IcmpManager::register_reply(IcmpEchoReply& reply) {
    dbglog(log_, "[{}] [{}/{}/{}] {}", id_, reply.peer.str(), reply.id, reply.seqno, reply);
    auto it = requests_.find(reply.id);
    if (it == requests_.end()) {
        dbglog(log_, "[{}] [{}/{}/{}] There's no request with such ID", id_, reply.peer.str(), reply.id, reply.seqno);
        return 1;
    }
    Entry& entry = it->second;
    // Valid to dereference: a group is erased together with its last item, so a stored one is not
    // empty.
    auto item = entry.items.begin();
    if (!is_echo_reply(reply)) {
        // An error answer names no sequence number we can trust: it belongs to the oldest request.
        reply.seqno = item->seqno;
    } else {
        item = std::find_if(entry.items.begin(), entry.items.end(),
                            [&](const Pending& p) { return p.seqno == reply.seqno; });
        if (item == entry.items.end()) {
            dbglog(log_, "[{}] [{}/{}/{}] There's no request with such sequence number", id_, reply.peer.str(),
                   reply.id, reply.seqno);
            return 1;
        }
    }
    entry.items.erase(item);
    if (entry.items.empty()) {
        requests_.erase(it);
    }
    return 0;
}

}  // namespace hc
