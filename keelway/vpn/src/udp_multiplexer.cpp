/*
 * Carries many UDP flows over one HTTP stream, which the first flow opens through the owner's
 * hooks. Outgoing datagrams are framed with their addresses and app name; incoming stream bytes go
 * through the frame reader, whose callbacks turn an address pair into a flow id and raise a read
 * event. flows_ holds the flows by id, and addresses_ is the index for replies, filled only when
 * the queued announcement of a flow runs. A periodic sweep ends idle flows, and close() ends them
 * all together with the stream.
 */
#include "keelway/vpn/udp_multiplexer.h"

#include <atomic>
#include <cerrno>
#include <vector>

#include "keelway/net/vpn_client.h"
#include "keelway/vpn/connect_request.h"

namespace hc {

namespace {

const Logger log_{"UDP_MUX"};
std::atomic<uint32_t> g_next_id{0};

// Replies name IPv4 flows with plain IPv4 addresses.
SocketAddress key_address(const SocketAddress& address) {
    return address.is_ipv4_mapped() ? address.to_ipv4_unmapped() : address;
}

constexpr const char* STREAM_REFUSED_TEXT = "HTTP stream creation failed";

}  // namespace

UdpMultiplexer::UdpMultiplexer(ServerUpstream& upstream, TunnelStreamHooks hooks, UdpMultiplexerTiming timing)
    : upstream_(upstream),
      hooks_(hooks),
      timing_(timing),
      id_(g_next_id.fetch_add(1, std::memory_order_relaxed)),
      reader_(UdpFrameReader::Handler{this, &on_frame_head, &on_payload_progress, &on_datagram, &on_bad_length}) {}

UdpMultiplexer::~UdpMultiplexer() {
    // Queued tasks capture this, so they are cancelled before the members they use go away. Flows
    // dropped here get no closing event.
    sweep_task_.reset();
    flows_.clear();
}

VpnEventLoop* UdpMultiplexer::loop() const {
    return upstream_.vpn() != nullptr ? upstream_.vpn()->ev_loop : nullptr;
}

// The data points at a local of the caller and is valid only during the call. Handlers may open or
// close flows from inside it, so no iterator into flows_ may be used after it.
void UdpMultiplexer::raise(ServerEvent what, void* data) const {
    const ServerHandler& handler = upstream_.handler();
    if (handler.func != nullptr) {
        handler.func(handler.arg, what, data);
    }
}

// A true result means the flow is accepted; the opened event follows from a loop task. Each check
// comes before the stream is opened, so a rejected flow leaves nothing behind.
bool UdpMultiplexer::open_connection(uint64_t id, const TunnelAddressPair& addresses, std::string_view app_name) {
    const auto* remote = std::get_if<SocketAddress>(&addresses.dst);
    if (remote == nullptr) {
        errlog(log_, "[{}] [SID:{}-R:{}] UDP connection must have socket address as destination", id_, stream_id_, id);
        return false;
    }
    if (flows_.contains(id)) {
        errlog(log_, "[{}] [SID:{}-R:{}] Connection with such id already exists", id_, stream_id_, id);
        return false;
    }
    if (loop() == nullptr) {
        errlog(log_, "[{}] [SID:{}-R:{}] The upstream has no client session", id_, stream_id_, id);
        return false;
    }
    if (!stream_open_) {
        std::optional<uint64_t> stream =
            hooks_.open_stream(hooks_.owner, NamePort{std::string(UDP_STREAM_PSEUDO_HOST), 0}, UDP_STREAM_PSEUDO_HOST);
        if (!stream.has_value()) {
            return false;
        }
        stream_open_ = true;
        stream_id_ = *stream;
        // A refusal of an earlier stream is no verdict on this one.
        close_error_.reset();
    }
    Flow& flow = flows_[id];
    flow.client = addresses.src;
    flow.remote = *remote;
    flow.app_name = app_name;
    flow.deadline = timing_.now() + timing_.idle_timeout;
    flow.announce_task = event_loop::submit(loop(), [this, id] { complete_udp_connection(id); });
    if (!sweep_task_.has_value()) {
        arm_sweep();
    }
    return true;
}

void UdpMultiplexer::complete_udp_connection(uint64_t id) {
    auto it = flows_.find(id);
    if (!stream_open_ || it == flows_.end()) {
        return;
    }
    Flow& flow = it->second;
    flow.announce_task.release();
    // A later flow with the same pair takes the entry over: if flows 5 and 9 share it, replies go
    // to 9, and closing 5 leaves the entry alone because clean_connection_data compares the id.
    addresses_[{key_address(flow.client), key_address(flow.remote)}] = id;
    dbglog(log_, "[{}] [SID:{}-R:{}] Started handling UDP connection", id_, stream_id_, id);
    uint64_t event_id = id;
    raise(SERVER_EVENT_CONNECTION_OPENED, &event_id);
}

// Returns the full length or -1, never a part. A failed send neither renews the deadline nor
// counts as sent.
ssize_t UdpMultiplexer::send(uint64_t id, const uint8_t* data, size_t length) {
    auto it = flows_.find(id);
    if (it == flows_.end()) {
        return -1;
    }
    Flow& flow = it->second;
    tracelog(log_, "[{}] [SID:{}-R:{}] Sending UDP packet: {}->{} len={}", id_, stream_id_, id, flow.client,
             flow.remote, length);
    frame_.resize(udp_request_frame_size(flow.app_name.size(), length));
    encode_udp_request_frame(frame_.data(), flow.client, flow.remote, flow.app_name, {data, length});
    if (hooks_.send(hooks_.owner, stream_id_, frame_.data(), frame_.size()) != 0) {
        return -1;
    }
    // The owner's send may have raised events that closed the flow.
    it = flows_.find(id);
    if (it != flows_.end()) {
        it->second.deadline = timing_.now() + timing_.idle_timeout;
        it->second.sent_since_report += length;
    }
    return static_cast<ssize_t>(length);
}

void UdpMultiplexer::close_connection(uint64_t id, bool async) {
    auto it = flows_.find(id);
    if (it == flows_.end()) {
        dbglog(log_, "[{}] [SID:{}-R:{}] No such connection", id_, stream_id_, id);
        return;
    }
    if (!async) {
        clean_connection_data(id);
        uint64_t event_id = id;
        raise(SERVER_EVENT_CONNECTION_CLOSED, &event_id);
        return;
    }
    Flow& flow = it->second;
    // A second asynchronous close is absorbed. A synchronous one in between erases the flow and
    // with it the task, so the closing event comes once either way.
    if (flow.close_task.has_value()) {
        return;
    }
    flow.read_enabled = false;
    flow.close_task = event_loop::submit(loop(), [this, id] {
        auto found = flows_.find(id);
        if (found == flows_.end()) {
            return;
        }
        // Erasing the flow would otherwise cancel the very task that is running.
        found->second.close_task.release();
        clean_connection_data(id);
        uint64_t event_id = id;
        raise(SERVER_EVENT_CONNECTION_CLOSED, &event_id);
    });
}

// While reading is off, replies are dropped in on_frame_head, not kept for later. A flow waiting
// for its asynchronous close cannot be switched on again.
void UdpMultiplexer::set_read_enabled(uint64_t id, bool on) {
    auto it = flows_.find(id);
    if (it != flows_.end() && !it->second.close_task.has_value()) {
        it->second.read_enabled = on;
    }
}

void UdpMultiplexer::clean_connection_data(uint64_t id) {
    auto it = flows_.find(id);
    if (it == flows_.end()) {
        return;
    }
    auto key = std::make_pair(key_address(it->second.client), key_address(it->second.remote));
    auto addr = addresses_.find(key);
    if (addr != addresses_.end() && addr->second == id) {
        addresses_.erase(addr);
    }
    flows_.erase(it);  // cancels its tasks
    dbglog(log_, "[{}] [SID:{}] Remaining connections: {}", id_, stream_id_, flows_.size());
    reader_.forget_flow(id);
}

// The refusal is only recorded; flows hear of it when close() runs. The first one is kept until
// the next stream opens.
void UdpMultiplexer::handle_response(const HttpHeaders& response) {
    if (response.status != 200 && !close_error_.has_value()) {
        close_error_ = VpnError{ECONNREFUSED, STREAM_REFUSED_TEXT};
    }
}

int UdpMultiplexer::process_read_event(const uint8_t* data, size_t length) {
    // Handlers called from feed may close the stream and open another. If stream 4 became stream 8
    // meanwhile, the ids differ and the old bytes are not credited to 8.
    bool was_open = stream_open_;
    uint64_t stream = stream_id_;
    reader_.feed({data, length});
    // Datagrams never hold back the stream: all of it is credited at once, unless the
    // stream ended while its bytes were read.
    if (was_open && stream_open_ && stream_id_ == stream) {
        hooks_.consume(hooks_.owner, stream, length);
    }
    return 0;
}

std::optional<uint64_t> UdpMultiplexer::on_frame_head(void* arg, const UdpReplyHead& head) {
    auto* self = static_cast<UdpMultiplexer*>(arg);
    tracelog(log_, "[{}] [SID:{}] Got UDP packet: {}->{} len={}", self->id_, self->stream_id_, head.remote, head.client,
             head.length);
    auto addr = self->addresses_.find({head.client, head.remote});
    if (addr == self->addresses_.end()) {
        dbglog(log_, "[{}] [SID:{}] Connection has already been closed or never existed: {}->{}", self->id_,
               self->stream_id_, head.remote, head.client);
        return std::nullopt;
    }
    uint64_t id = addr->second;
    auto flow = self->flows_.find(id);
    if (flow == self->flows_.end()) {
        dbglog(log_, "[{}] [SID:{}-R:{}] No such connection in table, dropping packet", self->id_, self->stream_id_,
               id);
        return std::nullopt;
    }
    if (!flow->second.read_enabled) {
        dbglog(log_, "[{}] [SID:{}-R:{}] Read is disabled, dropping packet", self->id_, self->stream_id_, id);
        return std::nullopt;
    }
    tracelog(log_, "[{}] [SID:{}-R:{}] Payload length: {}", self->id_, self->stream_id_, id,
             head.length - UDP_FRAME_MIN_LENGTH);
    return id;
}

// Arriving payload renews the deadline just as sending does, so a flow that only receives stays
// open.
void UdpMultiplexer::on_payload_progress(void* arg, uint64_t flow) {
    auto* self = static_cast<UdpMultiplexer*>(arg);
    auto it = self->flows_.find(flow);
    if (it != self->flows_.end()) {
        it->second.deadline = self->timing_.now() + self->timing_.idle_timeout;
    }
}

void UdpMultiplexer::on_datagram(void* arg, uint64_t flow, Uint8View payload) {
    auto* self = static_cast<UdpMultiplexer*>(arg);
    // A datagram is delivered whole or lost: the handler's result is not looked at.
    ServerReadEvent event{flow, payload.data(), payload.size(), 0};
    self->raise(SERVER_EVENT_READ, &event);
}

void UdpMultiplexer::on_bad_length(void* arg, uint32_t length) {
    auto* self = static_cast<UdpMultiplexer*>(arg);
    if (length < UDP_FRAME_MIN_LENGTH) {
        dbglog(log_, "[{}] [SID:{}] Drop packet as its length less than the prefix size ({})", self->id_,
               self->stream_id_, length);
    } else {
        dbglog(log_, "[{}] [SID:{}] Drop packet as its length more than the maximum allowed value ({})", self->id_,
               self->stream_id_, length);
    }
}

// A recorded refusal outranks the caller's error, and an error with code 0 counts as none. After a
// 403 answer, close with code 0 therefore gives every flow ECONNREFUSED; without the refusal they
// get a plain closing event.
void UdpMultiplexer::close(VpnError error) {
    std::optional<VpnError> report = close_error_;
    if (!report.has_value() && error.code != 0) {
        report = error;
    }
    // The multiplexer is reset before the flows hear of it, so that a handler may open
    // the next flow (and stream) at once.
    auto flows = std::move(flows_);
    flows_.clear();
    addresses_.clear();
    reader_.reset();
    uint64_t old_stream = stream_id_;
    stream_open_ = false;
    stream_id_ = 0;
    sweep_task_.reset();
    for (auto& [id, flow] : flows) {
        // A task left queued could act on a new flow that a handler opened under the same id.
        flow.announce_task.reset();
        flow.close_task.reset();
        if (report.has_value()) {
            ServerError event{id, *report};
            raise(SERVER_EVENT_ERROR, &event);
        } else {
            uint64_t event_id = id;
            raise(SERVER_EVENT_CONNECTION_CLOSED, &event_id);
        }
    }
    tracelog(log_, "[{}] [SID:{}] Closed: {} ({})", id_, old_stream, error.text != nullptr ? error.text : "",
             error.code);
}

// Handlers may change flows_, so the counts are gathered first and raised in a second pass. Each
// count is zeroed as it is taken: bytes sent from inside a handler belong to the next report.
void UdpMultiplexer::report_sent() {
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    for (auto& [id, flow] : flows_) {
        if (flow.sent_since_report != 0) {
            reports.emplace_back(id, std::exchange(flow.sent_since_report, 0));
        }
    }
    for (auto [id, count] : reports) {
        if (flows_.contains(id)) {
            ServerDataSentEvent event{id, static_cast<size_t>(count)};
            raise(SERVER_EVENT_DATA_SENT, &event);
        }
    }
}

// Expired ids are collected first because handlers may change the table. A deadline equal to now
// has passed, and the owner sees an expiry as an ordinary closing.
void UdpMultiplexer::sweep() {
    Clock::time_point now = timing_.now();
    std::vector<uint64_t> expired;
    for (const auto& [id, flow] : flows_) {
        if (flow.deadline <= now) {
            expired.push_back(id);
        }
    }
    for (uint64_t id : expired) {
        if (!flows_.contains(id)) {
            continue;
        }
        tracelog(log_, "[{}] [SID:{}-R:{}] Timed out", id_, stream_id_, id);
        clean_connection_data(id);
        uint64_t event_id = id;
        raise(SERVER_EVENT_CONNECTION_CLOSED, &event_id);
    }
}

void UdpMultiplexer::arm_sweep() {
    sweep_task_ = event_loop::schedule(
        loop(),
        [this] {
            // Released before the sweep, so that a handler which closes the stream and opens a new
            // flow can arm a fresh sweep; the check below then avoids a second one.
            sweep_task_.release();
            sweep();
            if (stream_open_ && !sweep_task_.has_value()) {
                arm_sweep();
            }
        },
        static_cast<uint32_t>(timing_.sweep_period.count()));
}

}  // namespace hc
