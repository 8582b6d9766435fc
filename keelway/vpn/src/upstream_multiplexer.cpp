/*
 * Presents several child upstreams as one ServerUpstream and spreads connections over them.
 * open_connection picks a child with room or starts a new one; until that child reports its
 * session open, the connection waits in pending_connections_, and afterwards
 * connection_to_upstream_ routes its calls. Child events come back through child_upstream_handler,
 * which keeps these tables current and passes on what concerns the owner. A child that ends is
 * moved to retired_ and destroyed on a later loop turn, and when the last one goes the whole
 * session ends.
 */
#include "keelway/vpn/upstream_multiplexer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "keelway/common/logger.h"
#include "keelway/net/vpn_client.h"

namespace hc {
namespace {

const Logger g_log("UPSTREAM_MUX");

#define mux_log(level_, format_, ...) HC_LOG(g_log, level_, "[{}] " format_, id_ __VA_OPT__(, ) __VA_ARGS__)

// Shared by all multiplexers. A replacement child gets a new id, so a late event from the old
// child is not taken for one of its successor.
std::atomic<int> g_next_child_id{0};

bool is_fatal(int32_t code) {
    return code == VPN_EC_AUTH_REQUIRED || code == VPN_EC_CERTIFICATE_VERIFICATION_FAILED ||
           code == VPN_EC_CERTIFICATE_NOT_YET_VALID;
}

}  // namespace

UpstreamMultiplexer::UpstreamMultiplexer(int id, const VpnUpstreamProtocolConfig& protocol, ChildFactory factory)
    : ServerUpstream(id, protocol),
      max_upstreams_(protocol.session_count != 0 ? protocol.session_count : DEFAULT_MAX_UPSTREAMS),
      factory_(std::move(factory)) {}

UpstreamMultiplexer::~UpstreamMultiplexer() {
    retire_task_.reset();
    retired_.clear();
    upstreams_.clear();
}

// Starts the first child only. True means that the child was started, not that the session is
// open; that is reported through child_upstream_handler.
bool UpstreamMultiplexer::open_session(std::optional<std::chrono::milliseconds> timeout) {
    mux_log(LOG_LEVEL_TRACE, "...");
    if (!upstreams_.empty()) {
        mux_log(LOG_LEVEL_WARN, "Invalid state");
        return false;
    }
    if (!open_new_upstream(g_next_child_id.fetch_add(1), timeout)) {
        mux_log(LOG_LEVEL_WARN, "Failed to open session");
        return false;
    }
    return true;
}

bool UpstreamMultiplexer::open_new_upstream(int child_id, std::optional<std::chrono::milliseconds> timeout) {
    // The child is given this raw pointer for its events. The context is on the heap so that its
    // address stays the same when the Child record moves into retired_.
    auto context = std::make_unique<HandlerContext>(HandlerContext{this, child_id});
    std::unique_ptr<MultiplexableUpstream> child =
        factory_(*protocol_config_, child_id, vpn_, ServerHandler{&child_upstream_handler, context.get()});
    if (child == nullptr) {
        mux_log(LOG_LEVEL_WARN, "[U:{}] Failed to open session", child_id);
        return false;
    }
    // Stored first: the child may report from inside open_session.
    Child& stored = upstreams_[child_id];
    stored.upstream = std::move(child);
    stored.context = std::move(context);
    if (!stored.upstream->open_session(timeout)) {
        mux_log(LOG_LEVEL_WARN, "[U:{}] Failed to open session", child_id);
        // Looked up again because the child may have been closed, and moved to retired_, by an
        // event raised inside open_session. It is retired rather than destroyed here.
        if (auto it = upstreams_.find(child_id); it != upstreams_.end()) {
            retired_.push_back(std::move(it->second));
            upstreams_.erase(it);
        }
        return false;
    }
    return true;
}

// Returns the first child below the target load. When all are loaded, an empty result tells
// open_connection to start a child, unless the limit is reached or force is set; then the child
// with the fewest open connections is taken. With 90, 70 and 80 open, all at or above the target,
// and no slot left, that is the second.
std::optional<int> UpstreamMultiplexer::select_upstream(std::optional<int> exclude, bool force) const {
    for (const auto& [child_id, child] : upstreams_) {
        if (child_id == exclude || !child.upstream->accepts_connections()) {
            continue;
        }
        size_t load = child.upstream->open_connection_count();
        // Waiting connections count as load. Otherwise a burst that arrives before the session is
        // up would see too low a count and all land on one child.
        for (const auto& [cid, pending] : pending_connections_) {
            load += pending.child_id == child_id ? 1 : 0;
        }
        if (load < CHILD_CONNECTION_TARGET) {
            return child_id;
        }
    }
    if (!force && upstreams_.size() < max_upstreams_) {
        return std::nullopt;
    }
    std::optional<int> best;
    size_t best_count = 0;
    for (const auto& [child_id, child] : upstreams_) {
        if (child_id == exclude || !child.upstream->accepts_connections()) {
            continue;
        }
        size_t count = child.upstream->open_connection_count();
        if (!best.has_value() || count < best_count) {
            best = child_id;
            best_count = count;
        }
    }
    return best;
}

// NON_ID is the sign of failure here, and this function raises no event for it. A valid id may
// still be waiting for its child, and a later failure arrives as SERVER_EVENT_ERROR with that id.
uint64_t UpstreamMultiplexer::open_connection(const TunnelAddressPair& addr, int proto, std::string_view app_name) {
    if (upstreams_.empty()) {
        mux_log(LOG_LEVEL_DEBUG, "Session closed");
        return NON_ID;
    }
    uint64_t id = vpn_->server_connection_id.take();
    if (std::optional<int> child = select_upstream(std::nullopt, false)) {
        mux_log(LOG_LEVEL_TRACE, "[U:{}] [R:{}] Using open upstream", *child, id);
        return open_on_upstream(*child, id, addr, proto, app_name) ? id : NON_ID;
    }
    int child_id = g_next_child_id.fetch_add(1);
    if (open_new_upstream(child_id, std::nullopt)) {
        mux_log(LOG_LEVEL_DEBUG, "[U:{}] [R:{}] Opening new upstream", child_id, id);
        // The new child may have ended inside its own open_session although that returned true;
        // nothing would then take up a connection parked on it.
        if (upstreams_.contains(child_id)) {
            pending_connections_.insert_or_assign(id, PendingConnection{child_id, addr, proto, std::string(app_name)});
            return id;
        }
    }
    if (std::optional<int> child = select_upstream(child_id, true)) {
        mux_log(LOG_LEVEL_DEBUG, "[U:{}] [R:{}] Failed to create new upstream, using existing one", *child, id);
        if (open_on_upstream(*child, id, addr, proto, app_name)) {
            return id;
        }
        mux_log(LOG_LEVEL_DEBUG, "[U:{}] [R:{}] Failed to fall back on existing upstream", *child, id);
        return NON_ID;
    }
    mux_log(LOG_LEVEL_DEBUG, "[R:{}] Failed to create a new upstream, no upstreams available", id);
    return NON_ID;
}

// True means the child took the connection or will get it once connected; only the first case
// makes a routing entry, and only after the child has agreed.
bool UpstreamMultiplexer::open_on_upstream(int child_id, uint64_t id, const TunnelAddressPair& addr, int proto,
                                           std::string_view app_name) {
    auto it = upstreams_.find(child_id);
    if (it == upstreams_.end()) {
        mux_log(LOG_LEVEL_WARN, "[U:{}] Failed to find selected upstream for connection in the list", child_id);
        return false;
    }
    if (it->second.connected) {
        if (!it->second.upstream->open_child_connection(id, addr, proto, app_name)) {
            return false;
        }
        connection_to_upstream_[id] = child_id;
        return true;
    }
    mux_log(LOG_LEVEL_TRACE, "[U:{}] [R:{}] Postpone connection until session is established", child_id, id);
    pending_connections_.insert_or_assign(id, PendingConnection{child_id, addr, proto, std::string(app_name)});
    return true;
}

// The fallback may be the same child again or one still connecting, in which case the connection
// waits once more. open_connection has already returned the id, so a final failure can only be
// told by an event.
void UpstreamMultiplexer::proceed_pending_connection(int child_id, uint64_t id, const PendingConnection& pending) {
    if (open_on_upstream(child_id, id, pending.addr, pending.proto, pending.app_name)) {
        return;
    }
    if (!upstreams_.empty()) {
        int first = upstreams_.begin()->first;
        mux_log(LOG_LEVEL_DEBUG,
                "[U:{}] [R:{}] Failed to open connection on new upstream, falling back on existing one (id={})",
                child_id, id, first);
        if (open_on_upstream(first, id, pending.addr, pending.proto, pending.app_name)) {
            return;
        }
    }
    mux_log(LOG_LEVEL_DEBUG, "[U:{}] [R:{}] Failed to fall back on existing upstream", child_id, id);
    ServerError e{id, {ECONNREFUSED, "Failed to connect"}};
    raise(SERVER_EVENT_ERROR, &e);
}

// Ids are gathered before any event because handlers may change the table, and sorted so that the
// errors come in id order. Callers run this before close_upstream, so that waiting connections
// hear their error before the session end.
void UpstreamMultiplexer::fail_pending_of(int child_id, int error) {
    std::vector<uint64_t> ids;
    for (const auto& [cid, pending] : pending_connections_) {
        if (pending.child_id == child_id) {
            ids.push_back(cid);
        }
    }
    std::sort(ids.begin(), ids.end());
    for (uint64_t cid : ids) {
        pending_connections_.erase(cid);
        ServerError e{cid, {error, "Session closed"}};
        raise(SERVER_EVENT_ERROR, &e);
    }
}

void UpstreamMultiplexer::close_upstream(int child_id) {
    mux_log(LOG_LEVEL_DEBUG, "[U:{}] ...", child_id);
    auto it = upstreams_.find(child_id);
    if (it == upstreams_.end()) {
        mux_log(LOG_LEVEL_WARN, "[U:{}] Upstream not found", child_id);
        return;
    }
    // The child may be inside one of its own calls: it is destroyed from the loop.
    retired_.push_back(std::move(it->second));
    upstreams_.erase(it);
    // One queued task clears everything retired until it runs. Without a loop the children stay in
    // retired_ until the destructor.
    if (vpn_ != nullptr && vpn_->ev_loop != nullptr && !retire_task_.has_value()) {
        retire_task_ = event_loop::submit(vpn_->ev_loop, [this] {
            retire_task_.release();
            retired_.clear();
        });
    }
    mux_log(LOG_LEVEL_DEBUG, "Remaining upstreams={}, connections={}, pending connections={}", upstreams_.size(),
            connection_to_upstream_.size(), pending_connections_.size());
    // pending_error_ is set only by a fatal child error; taking it out here attaches it to this
    // session end and not to a later one.
    if (upstreams_.empty()) {
        mux_log(LOG_LEVEL_DEBUG, "All child upstreams are closed");
        session_opened_ = false;
        raise_session_end(std::exchange(pending_error_, std::nullopt));
    }
}

// Called before the event is passed on, so a handler asking for the id finds no route.
void UpstreamMultiplexer::forget_connection(uint64_t id) {
    connection_to_upstream_.erase(id);
    mux_log(LOG_LEVEL_DEBUG, "Remaining upstreams={} connections={} pending connections={}", upstreams_.size(),
            connection_to_upstream_.size(), pending_connections_.size());
}

void UpstreamMultiplexer::child_upstream_handler(void* arg, ServerEvent what, void* data) {
    auto* context = static_cast<HandlerContext*>(arg);
    UpstreamMultiplexer* self = context->mux;
    // mux_log expands to the plain name id_, which a static function has to supply itself.
    const int id_ = self->id_;
    const int child_id = context->child_id;
    auto it = self->upstreams_.find(child_id);
    // close_upstream takes a child out of the map, so what it raises afterwards is ignored here.
    // The upper bound relies on the order of the enumerators: events past SERVER_EVENT_ECHO_REPLY
    // are dropped.
    if (it == self->upstreams_.end() || int(what) > int(SERVER_EVENT_ECHO_REPLY)) {
        mux_log(LOG_LEVEL_WARN, "[U:{}] Got event on closed or non-existent upstream: {}", child_id, enum_name(what));
        return;
    }
    switch (what) {
        case SERVER_EVENT_SESSION_OPENED: {
            // The owner sees one opening per session; children that connect later only take up
            // their waiting connections.
            if (!self->session_opened_) {
                self->session_opened_ = true;
                self->raise(SERVER_EVENT_SESSION_OPENED, data);
            }
            // Must precede the loop below: open_on_upstream would postpone the connections again.
            it->second.connected = true;
            std::vector<std::pair<uint64_t, PendingConnection>> mine;
            for (const auto& [cid, pending] : self->pending_connections_) {
                if (pending.child_id == child_id) {
                    mine.emplace_back(cid, pending);
                }
            }
            std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& [cid, pending] : mine) {
                self->pending_connections_.erase(cid);
                self->proceed_pending_connection(child_id, cid, pending);
            }
            break;
        }
        case SERVER_EVENT_SESSION_CLOSED:
            self->fail_pending_of(child_id, ECONNREFUSED);
            // The last child ended after draining (the endpoint's orderly GOAWAY): the
            // session goes on over a fresh one.
            if (!it->second.upstream->accepts_connections() && self->upstreams_.size() == 1 && self->session_opened_) {
                // The successor is stored before the old child is closed: the count goes from 1 to
                // 2 and back to 1, so close_upstream does not see an empty map and raises no
                // session end. If the successor fails to start, the map does become empty and the
                // session ends.
                int next = g_next_child_id.fetch_add(1);
                mux_log(LOG_LEVEL_DEBUG, "[U:{}] Drained, opening upstream {} in its place", child_id, next);
                (void)self->open_new_upstream(next, std::nullopt);
            }
            self->close_upstream(child_id);
            break;
        case SERVER_EVENT_CONNECTION_CLOSED:
            self->forget_connection(*static_cast<uint64_t*>(data));
            self->raise(what, data);
            break;
        case SERVER_EVENT_ERROR: {
            auto* error = static_cast<ServerError*>(data);
            if (error->id != NON_ID) {
                self->forget_connection(error->id);
                self->raise(what, data);
                break;
            }
            const char* text = error->error.text != nullptr ? error->error.text : "";
            if (is_fatal(error->error.code)) {
                mux_log(LOG_LEVEL_INFO, "Error on upstream id={} is fatal, closing all upstreams: ({}) {}", child_id,
                        error->error.code, text);
                self->pending_error_ = error->error;
                // Restarted from the front each time, since closing a child changes the map and
                // may raise events that remove others. The stored error goes out with the last
                // one.
                while (!self->upstreams_.empty()) {
                    int first = self->upstreams_.begin()->first;
                    self->upstreams_.begin()->second.upstream->close_session();
                    self->fail_pending_of(first, ECONNREFUSED);
                    self->close_upstream(first);
                }
            } else {
                mux_log(LOG_LEVEL_INFO, "Error on upstream id={} is non-fatal, closing upstream: ({}) {}", child_id,
                        error->error.code, text);
                it->second.upstream->close_session();
                // Nothing would ever open them on this child again.
                self->fail_pending_of(child_id, ECONNREFUSED);
                self->close_upstream(child_id);
            }
            break;
        }
        default:
            self->raise(what, data);
            break;
    }
}

// A route exists only once the child has opened the connection, so a waiting one is not found. A
// route may also outlive its child, which counts as not found too.
MultiplexableUpstream* UpstreamMultiplexer::get_upstream_by_conn(uint64_t id) {
    auto it = connection_to_upstream_.find(id);
    if (it == connection_to_upstream_.end()) {
        mux_log(LOG_LEVEL_DEBUG, "[R:{}] Connection not found", id);
        return nullptr;
    }
    auto child = upstreams_.find(it->second);
    if (child == upstreams_.end()) {
        mux_log(LOG_LEVEL_DEBUG, "[U:{}] [R:{}] Upstream for connection not found", it->second, id);
        return nullptr;
    }
    return child->second.upstream.get();
}

void UpstreamMultiplexer::close_connection(uint64_t id, bool graceful, bool async) {
    if (MultiplexableUpstream* child = get_upstream_by_conn(id)) {
        child->close_connection(id, graceful, async);
    } else {
        mux_log(LOG_LEVEL_DEBUG, "[R:{}] Connection was not found", id);
    }
}

void UpstreamMultiplexer::shutdown_send(uint64_t id) {
    if (MultiplexableUpstream* child = get_upstream_by_conn(id)) {
        child->shutdown_send(id);
    } else {
        mux_log(LOG_LEVEL_DEBUG, "[R:{}] Connection was not found", id);
    }
}

ssize_t UpstreamMultiplexer::send(uint64_t id, const uint8_t* data, size_t length) {
    if (MultiplexableUpstream* child = get_upstream_by_conn(id)) {
        return child->send(id, data, length);
    }
    mux_log(LOG_LEVEL_DEBUG, "[R:{}] Connection was not found", id);
    return -1;
}

void UpstreamMultiplexer::consume(uint64_t id, size_t length) {
    if (MultiplexableUpstream* child = get_upstream_by_conn(id)) {
        child->consume(id, length);
    } else {
        mux_log(LOG_LEVEL_DEBUG, "[R:{}] Connection was not found", id);
    }
}

size_t UpstreamMultiplexer::available_to_send(uint64_t id) {
    if (MultiplexableUpstream* child = get_upstream_by_conn(id)) {
        return child->available_to_send(id);
    }
    mux_log(LOG_LEVEL_DEBUG, "[R:{}] Connection was not found", id);
    return 0;
}

void UpstreamMultiplexer::update_flow_control(uint64_t id, TcpFlowCtrlInfo info) {
    if (MultiplexableUpstream* child = get_upstream_by_conn(id)) {
        child->update_flow_control(id, info);
    } else {
        mux_log(LOG_LEVEL_DEBUG, "[R:{}] Connection was not found", id);
    }
}

// A running check is cancelled first. Ids are collected because starting a check may change the
// map, and each is looked up again. Only the first child in the list gets true.
void UpstreamMultiplexer::do_health_check() {
    cancel_health_check();
    std::vector<int> connected;
    for (const auto& [child_id, child] : upstreams_) {
        if (child.connected && child.upstream->accepts_connections()) {
            connected.push_back(child_id);
        }
    }
    if (connected.empty()) {
        mux_log(LOG_LEVEL_WARN, "No health check has been started: there are no open sessions");
        return;
    }
    bool first = true;
    for (int child_id : connected) {
        if (auto it = upstreams_.find(child_id); it != upstreams_.end()) {
            it->second.upstream->start_health_check(first);
        }
        first = false;
    }
}

void UpstreamMultiplexer::cancel_health_check() {
    for (auto& [child_id, child] : upstreams_) {
        child.upstream->cancel_health_check();
    }
}

// The pointer refers into upstreams_ and is good only until the map changes. Children that no
// longer accept connections are skipped although they are still connected.
const UpstreamMultiplexer::Child* UpstreamMultiplexer::first_connected() const {
    for (const auto& [child_id, child] : upstreams_) {
        if (child.connected && child.upstream->accepts_connections()) {
            return &child;
        }
    }
    return nullptr;
}

// Takes the worst of each figure separately: children with 40000 us and 0.02 loss and with 90000
// us and 0.01 give 90000 and 0.02. Without a connected child the defaults remain.
EndpointConnectionStats UpstreamMultiplexer::get_connection_stats() const {
    EndpointConnectionStats out;
    for (const auto& [child_id, child] : upstreams_) {
        if (child.connected) {
            EndpointConnectionStats s = child.upstream->get_connection_stats();
            out.rtt_us = std::max(out.rtt_us, s.rtt_us);
            out.loss_ratio = std::max(out.loss_ratio, s.loss_ratio);
        }
    }
    return out;
}

void UpstreamMultiplexer::on_icmp_request(IcmpEchoRequestEvent& event) {
    if (const Child* child = first_connected()) {
        child->upstream->on_icmp_request(event);
        return;
    }
    mux_log(LOG_LEVEL_DEBUG, "Failed to find a connected upstream");
    event.result = -1;
}

int UpstreamMultiplexer::get_key_exchange_group() const {
    const Child* child = first_connected();
    return child != nullptr ? child->upstream->get_key_exchange_group() : 0;
}

void UpstreamMultiplexer::handle_sleep() {
    mux_log(LOG_LEVEL_DEBUG, "...");
    for (auto& [child_id, child] : upstreams_) {
        child.upstream->handle_sleep();
    }
    mux_log(LOG_LEVEL_DEBUG, "Done");
}

void UpstreamMultiplexer::handle_wake() {
    mux_log(LOG_LEVEL_DEBUG, "...");
    for (auto& [child_id, child] : upstreams_) {
        child.upstream->handle_wake();
    }
    mux_log(LOG_LEVEL_DEBUG, "Done");
}

// Ends everything from the owner's side. close_session on a child may raise events that remove it,
// hence the list of ids and the fresh lookups.
void UpstreamMultiplexer::close_session() {
    mux_log(LOG_LEVEL_DEBUG, "...");
    std::vector<int> ids;
    for (const auto& [child_id, child] : upstreams_) {
        ids.push_back(child_id);
    }
    for (int child_id : ids) {
        if (auto it = upstreams_.find(child_id); it != upstreams_.end()) {
            it->second.upstream->close_session();
        }
    }
    // Once out of the map, a child can raise nothing more to the owner: child_upstream_handler
    // ignores it.
    for (auto& [child_id, child] : upstreams_) {
        retired_.push_back(std::move(child));
    }
    upstreams_.clear();
    if (vpn_ != nullptr && vpn_->ev_loop != nullptr && !retire_task_.has_value() && !retired_.empty()) {
        retire_task_ = event_loop::submit(vpn_->ev_loop, [this] {
            retire_task_.release();
            retired_.clear();
        });
    }
    connection_to_upstream_.clear();
    std::vector<uint64_t> pending;
    for (const auto& [cid, p] : pending_connections_) {
        pending.push_back(cid);
    }
    std::sort(pending.begin(), pending.end());
    // Emptied before the events, so that a handler does not meet entries of the ended session.
    // These errors carry ECONNRESET, whereas the end of a single child gives ECONNREFUSED.
    pending_connections_.clear();
    for (uint64_t cid : pending) {
        ServerError e{cid, {ECONNRESET, "Session closed"}};
        raise(SERVER_EVENT_ERROR, &e);
    }
    pending_error_.reset();
    mux_log(LOG_LEVEL_DEBUG, "Done");
}

}  // namespace hc
