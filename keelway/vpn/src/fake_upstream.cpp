/*
 * Stands in for an upstream without carrying any data: connections get ids and events, but send()
 * fails and most other calls do nothing. New ids wait in opened_ and asynchronous closes in
 * to_close_, until one event loop task, flush(), raises their events, openings first.
 */
#include "keelway/vpn/fake_upstream.h"

#include <utility>
#include <vector>

#include "keelway/net/vpn_client.h"

namespace hc {

bool FakeUpstream::open_session(std::optional<std::chrono::milliseconds>) {
    open_ = true;
    return true;
}

void FakeUpstream::close_session() {
    // Works on a copy, since close_connection() erases from opened_.
    std::vector<uint64_t> ids(opened_.begin(), opened_.end());
    ids.insert(ids.end(), to_close_.begin(), to_close_.end());
    for (uint64_t id : ids) {
        close_connection(id, true, false);
    }
    opened_.clear();
    to_close_.clear();
    flush_task_.reset();
    open_ = false;
}

uint64_t FakeUpstream::open_connection(const TunnelAddressPair&, int, std::string_view) {
    if (!open_) {
        return NON_ID;
    }
    uint64_t id = vpn_->server_connection_id.take();
    opened_.insert(id);
    schedule_flush();
    return id;
}

void FakeUpstream::close_connection(uint64_t id, bool, bool async) {
    // A connection closed before the flush gets a closed event without an opened one.
    opened_.erase(id);
    if (!async) {
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
        return;
    }
    if (open_) {
        to_close_.insert(id);
        schedule_flush();
    }
}

ssize_t FakeUpstream::send(uint64_t, const uint8_t*, size_t) {
    return -1;
}

void FakeUpstream::consume(uint64_t, size_t) {}

size_t FakeUpstream::available_to_send(uint64_t) {
    return 0;
}

void FakeUpstream::update_flow_control(uint64_t, TcpFlowCtrlInfo) {}

void FakeUpstream::do_health_check() {}

void FakeUpstream::cancel_health_check() {}

EndpointConnectionStats FakeUpstream::get_connection_stats() const {
    return {};
}

void FakeUpstream::on_icmp_request(IcmpEchoRequestEvent&) {}

void FakeUpstream::schedule_flush() {
    if (!flush_task_.has_value()) {
        flush_task_ = event_loop::submit(vpn_->ev_loop, [this] { flush(); });
    }
}

void FakeUpstream::flush() {
    // Given up first, so that handlers called below can schedule another flush.
    flush_task_.release();
    // The set is emptied before the loop, so handlers may open or close connections without
    // disturbing it.
    for (uint64_t id : std::exchange(opened_, {})) {
        raise(SERVER_EVENT_CONNECTION_OPENED, &id);
    }
    for (uint64_t id : std::exchange(to_close_, {})) {
        close_connection(id, false, false);
    }
}

}  // namespace hc
