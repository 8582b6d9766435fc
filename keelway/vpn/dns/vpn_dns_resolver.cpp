/*
 * Resolves host names by acting as a client of the engine: it opens a UDP connection of its own to
 * the chosen DNS server and feeds encoded queries in as client data. A request is first queued; a
 * flush on the event loop opens the connection, and queries leave once it is accepted. Replies
 * come back through send, are matched by DNS message id, and the handler runs when no requested
 * record type is left open. Expiry, cancelling and closing work on the same maps without a lock,
 * so calls belong on the engine's event loop.
 */
#include "keelway/vpn/dns/vpn_dns_resolver.h"

#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "keelway/common/common_utils.h"
#include "keelway/common/net_utils.h"
#include "keelway/vpn/dns/vpn_dns_constants.h"
#include "keelway/net/dns_manager.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"

namespace hc {

namespace {

constexpr uint16_t DNS_PORT = 53;

const char* type_name(dns_utils::RecordType type) {
    return type == dns_utils::RT_AAAA ? "RT_AAAA" : "RT_A";
}

// The bit that stands for this type in a resolution's record_types, where a set bit means the type
// is still to be answered.
uint32_t type_bit(dns_utils::RecordType type) {
    return type == dns_utils::RT_AAAA ? VDR_RECORD_AAAA : VDR_RECORD_A;
}

// Only background work is held back; foreground gets the largest size_t, so its loop ends on an
// empty queue or a lost connection instead.
size_t in_flight_limit(VpnDnsResolverQueue queue) {
    return queue == VDRQ_BACKGROUND ? VpnDnsResolverListener::BACKGROUND_IN_FLIGHT_LIMIT
                                    : std::numeric_limits<size_t>::max();
}

// The server text as an address: the port when the text gives one of digits, else 53.
std::optional<SocketAddress> server_address(std::string_view text) {
    auto split = utils::split_host_port(text, false, false);
    if (!split.has_value()) {
        return std::nullopt;
    }
    auto [host, port_text] = split.value();
    uint16_t port = DNS_PORT;
    // Digits alone are not enough: 5353 is taken, but 70000 does not fit in 16 bits, from_chars
    // reports an error and the port stays 53.
    if (!port_text.empty() &&
        std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint16_t parsed = 0;
        if (auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), parsed);
            ec == std::errc{} && end == port_text.data() + port_text.size()) {
            port = parsed;
        }
    }
    SocketAddress address{host, port};
    // Text that gives no valid address yields nothing, which makes on_dns_updated go on to the
    // next server in its list.
    if (!address.valid()) {
        return std::nullopt;
    }
    return address;
}

SocketAddress fallback_resolver() {
    return SocketAddress{VPN_DNS_RESOLVER_FALLBACK_HOST, DNS_PORT};
}

VpnDnsResolveError failure(std::string text) {
    return {1, std::move(text)};
}

}  // namespace

// Starts with the fallback so that resolver_ holds a destination even before init has looked at
// the system's servers.
VpnDnsResolverListener::VpnDnsResolverListener() : resolver_(fallback_resolver()) {}

// The subscription carries a raw pointer to this object, so it must not outlive it. After deinit
// subscription_ is empty and nothing is unsubscribed twice.
VpnDnsResolverListener::~VpnDnsResolverListener() {
    if (subscription_.has_value() && engine_ != nullptr && engine_->network_manager != nullptr) {
        dns_manager_unsubscribe(engine_->network_manager->dns, *subscription_);
    }
}

ClientListener::InitResult VpnDnsResolverListener::init(VpnClient* engine, ClientHandler handler) {
    ClientListener::init(engine, handler);
    // Picks a server from the current settings right away; the subscription below then covers
    // later changes.
    on_dns_updated();
    if (engine_->network_manager != nullptr && engine_->network_manager->dns != nullptr) {
        subscription_ = dns_manager_subscribe(engine_->network_manager->dns, engine_->ev_loop,
                                              &VpnDnsResolverListener::dns_updated_entry, this);
    }
    return InitResult_SUCCESS;
}

// Drops queues, queries and tasks without running a handler or raising a closed event. Callers
// that are owed an answer must get it before this, which is why stop cancels and closes first.
void VpnDnsResolverListener::deinit() {
    if (subscription_.has_value()) {
        if (engine_ != nullptr && engine_->network_manager != nullptr) {
            dns_manager_unsubscribe(engine_->network_manager->dns, *subscription_);
        }
        subscription_.reset();
    }
    for (auto& queue : queues_) {
        queue.clear();
    }
    queries_.clear();
    deadlines_.clear();
    connection_id_ = NON_ID;
    connected_ = false;
    idle_timeout_task_.reset();
    expiry_check_task_.reset();
    accept_task_.reset();
    close_task_.reset();
    flush_task_.reset();
}

void VpnDnsResolverListener::dns_updated_entry(void* arg) {
    static_cast<VpnDnsResolverListener*>(arg)->on_dns_updated();
}

// Takes the first usable server, main ones before fallback ones, and the built-in address when
// neither list has any or there is no DNS manager. Only resolver_ changes: a connection already
// open keeps the destination it was opened with, and the next one uses the new server.
void VpnDnsResolverListener::on_dns_updated() {
    SystemDnsServers servers;
    if (engine_ != nullptr && engine_->network_manager != nullptr && engine_->network_manager->dns != nullptr) {
        servers = dns_manager_get_system_servers(engine_->network_manager->dns);
    }
    for (const SystemDnsServer& server : servers.main) {
        if (std::optional<SocketAddress> address = server_address(server.address)) {
            resolver_ = *address;
            dbglog(log_, "Chosen resolver from main system servers: {}", address->str());
            return;
        }
    }
    for (const std::string& server : servers.fallback) {
        if (std::optional<SocketAddress> address = server_address(server)) {
            resolver_ = *address;
            dbglog(log_, "Chosen resolver from fallback system servers: {}", address->str());
            return;
        }
    }
    resolver_ = fallback_resolver();
    dbglog(log_, "Couldn't choose resolver from system servers, using fallback: {}",
           tunnel_address_to_string(resolver_));
}

// Stores the request and returns its id; the queries go out later from the posted flush, so the
// caller has the id to cancel with. Bits other than A and AAAA are masked off. If none remains,
// the request still completes, with the failure "No address found", when the queue is worked
// through.
std::optional<uint32_t> VpnDnsResolverListener::resolve(VpnDnsResolverQueue queue, std::string_view name,
                                                        uint32_t record_types, VpnDnsResolveHandler handler) {
    tracelog(log_, "{}", name);
    uint32_t id = next_resolve_id_++;
    ResolutionEntry& entry = resolutions_[id];
    entry.name = std::string{name};
    entry.record_types = record_types & (VDR_RECORD_A | VDR_RECORD_AAAA);
    entry.handler = handler;
    queues_[queue == VDRQ_FOREGROUND ? 1 : 0].insert(id);
    // One pending flush serves all requests made before it runs. The task gives up its handle
    // before flushing, so a resolve made during the flush can post another.
    if (!flush_task_.has_value()) {
        flush_task_ = event_loop::submit(engine_->ev_loop, [this] {
            flush_task_.release();
            flush_queues();
        });
    }
    return id;
}

// Moves waiting requests forward as far as the connection's state allows. Without a connection it
// asks for one and leaves the ids queued; the accept task calls it again once queries can be sent.
// With nothing waiting it returns early, opening no connection and leaving the idle timer as it
// is.
void VpnDnsResolverListener::flush_queues() {
    if (queues_[0].empty() && queues_[1].empty()) {
        return;
    }
    if (connection_id_ == NON_ID) {
        connection_id_ = engine_->listener_client_id.take();
        // Each new connection gets the next source port, so it differs from the one before it.
        SocketAddress source{SOURCE_ADDRESS, source_port_++};
        TunnelAddress destination = resolver_;
        ClientConnectRequestEvent event{connection_id_, IPPROTO_UDP, &source, &destination, APP_NAME, false};
        raise(CLIENT_EVENT_CONNECT_REQUEST, &event);
    }
    // The background pass comes first, but its limit counts queries of both queues, so foreground
    // queries still in flight also hold background ones back.
    if (connected_) {
        resolve_queue(VDRQ_BACKGROUND);
        resolve_queue(VDRQ_FOREGROUND);
    }
    rearm_idle_timeout();
}

// Restarts the idle period; the new task replaces the one before it. A negative configured timeout
// counts as 0 rather than wrapping to a huge unsigned delay.
void VpnDnsResolverListener::rearm_idle_timeout() {
    if (engine_ == nullptr) {
        return;
    }
    auto timeout = uint32_t(std::max<int64_t>(0, engine_->upstream_config.timeout.count()));
    idle_timeout_task_ = event_loop::schedule(
        engine_->ev_loop,
        [this] {
            idle_timeout_task_.release();
            on_connection_timeout();
        },
        timeout);
}

// The engine's answer to the connect request. A refusal closes the connection in a later task, not
// inside this call, and that close completes the waiting requests.
void VpnDnsResolverListener::complete_connect_request(uint64_t id, ClientConnectResult result) {
    if (id != connection_id_) {
        warnlog(log_, "[L:{}] Unexpected connection ID: {} (expected={})", id, id, connection_id_);
        return;
    }
    if (result != CCR_PASS) {
        dbglog(log_, "[L:{}] Failed to make connection: {}", id, enum_name(result));
        close_connection(id, false, true);
        return;
    }
    // An accept is already on its way, so a repeated answer must not raise the accepted event
    // twice.
    if (accept_task_.has_value()) {
        return;
    }
    accept_task_ = event_loop::submit(engine_->ev_loop, [this] {
        accept_task_.release();
        // Set before the flush, because flush_queues and resolve_queue send nothing while
        // connected_ is false.
        connected_ = true;
        uint64_t copy = connection_id_;
        raise(CLIENT_EVENT_CONNECTION_ACCEPTED, &copy);
        flush_queues();
    });
}

// Sends queries for queued ids until the queue is empty, the limit is reached or the connection is
// gone. The ids come from an unordered set, so they are not taken in order of arrival. The limit
// is tested per id, and an id can add two queries: with one slot left, a request for A and AAAA
// ends one above the limit.
void VpnDnsResolverListener::resolve_queue(VpnDnsResolverQueue queue) {
    auto& ids = queues_[queue == VDRQ_FOREGROUND ? 1 : 0];
    while (queries_.size() < in_flight_limit(queue) && !ids.empty() && connected_) {
        uint32_t resolve_id = *ids.begin();
        ids.erase(ids.begin());
        auto it = resolutions_.find(resolve_id);
        // Normal after cancel, which removes the resolution but leaves its id in the queue.
        if (it == resolutions_.end()) {
            dbglog(log_, "Resolution entry not found: id={}", resolve_id);
            continue;
        }
        int64_t now = monotonic_time_ns();
        for (dns_utils::RecordType type : {dns_utils::RT_A, dns_utils::RT_AAAA}) {
            // Looked up again for each type, since raising the read event for the previous one can
            // run code that cancels or completes this resolution and invalidates the iterator. The
            // name is copied below for the same reason.
            it = resolutions_.find(resolve_id);
            if (it == resolutions_.end() || (it->second.record_types & type_bit(type)) == 0) {
                continue;
            }
            std::string name = it->second.name;
            dns_utils::EncodeResult encoded = dns_utils::encode_request(type, name);
            if (const auto* error = std::get_if<std::string>(&encoded)) {
                HC_LOG(log_, LOG_LEVEL_DEBUG, "{}: Failed to encode packet: {}", "make_request", *error);
                // Nothing can be asked for this type: it counts as answered without address.
                type_done(resolve_id, type);
                continue;
            }
            auto& request = std::get<dns_utils::EncodedRequest>(encoded);
            // Registered before the event is raised, so that a reply arriving during the raise
            // already finds its query.
            queries_.try_emplace(request.id, QueryEntry{resolve_id, type, name, queue});
            ClientReadEvent event{connection_id_, request.wire.data(), request.wire.size(), 0};
            raise(CLIENT_EVENT_READ, &event);
            // Only a query taken whole counts as sent; a negative result or a partial length goes
            // to the failure branch.
            if (event.result >= 0 && size_t(event.result) == request.wire.size()) {
                if (auto found = resolutions_.find(resolve_id); found != resolutions_.end()) {
                    (type == dns_utils::RT_A ? found->second.a_query : found->second.aaaa_query) = request.id;
                }
                // An answered query leaves its deadline in place; the expiry check later finds no
                // query for that id and skips it.
                deadlines_.emplace(now + int64_t(g_query_timeout_ms) * 1'000'000, request.id);
                schedule_expiry_check();
                dbglog(log_, "Sent query for resolution: query id={}, resolution id={}, name={}, rtype={}, queue={}",
                       request.id, resolve_id, name, type_name(type), enum_name(queue));
            } else {
                dbglog(log_, "[L:{}] Failed to send request: {}", connection_id_, event.result);
                queries_.erase(request.id);
                // Not sent whole: no answer will come, so the type is done now.
                type_done(resolve_id, type);
            }
        }
        // Reached with no bits left when nothing could be sent for any requested type. No reply or
        // deadline would finish such a request, so it is completed here.
        it = resolutions_.find(resolve_id);
        if (it != resolutions_.end() && it->second.record_types == 0) {
            ResolutionEntry entry = std::move(it->second);
            resolutions_.erase(it);
            complete(resolve_id, std::move(entry), false);
        }
    }
}

// Keeps a single timer, aimed at the earliest deadline; scheduling again replaces it. A deadline
// already past gives a wait of 0.
void VpnDnsResolverListener::schedule_expiry_check() {
    if (deadlines_.empty()) {
        expiry_check_task_.reset();
        return;
    }
    int64_t now = monotonic_time_ns();
    int64_t wait_ns = std::max<int64_t>(0, deadlines_.begin()->first - now);
    // Rounded up so that the check never runs before the deadline it waits for.
    auto wait_ms = uint32_t((wait_ns + 999'999) / 1'000'000);
    expiry_check_task_ = event_loop::schedule(
        engine_->ev_loop,
        [this] {
            expiry_check_task_.release();
            on_periodic_queries_check();
        },
        wait_ms);
}

// Only clears the bit. The caller must complete the resolution once no bits are left, after it has
// gone through both types.
void VpnDnsResolverListener::type_done(uint32_t resolve_id, dns_utils::RecordType type) {
    auto it = resolutions_.find(resolve_id);
    if (it == resolutions_.end()) {
        return;
    }
    it->second.record_types &= ~type_bit(type);
}

// Reports the outcome to the requester. Callers take the entry out of resolutions_ first, so the
// handler runs at most once and may itself call resolve or cancel. A forced failure discards
// addresses already collected; otherwise one address from either type is enough for success.
void VpnDnsResolverListener::complete(uint32_t resolve_id, ResolutionEntry entry, bool force_failure) {
    if (entry.handler.func == nullptr) {
        return;
    }
    if (!force_failure && !entry.addresses.empty()) {
        VpnDnsResolveResult result{std::move(entry.addresses)};
        entry.handler.func(entry.handler.arg, resolve_id, result);
    } else {
        VpnDnsResolveResult result{failure(force_failure ? "Resolution cancelled" : "No address found")};
        entry.handler.func(entry.handler.arg, resolve_id, result);
    }
}

// The path by which the server's replies arrive. It returns -1 for a packet that cannot be parsed
// or belongs to another connection, and the full length otherwise, even when no query matches, as
// with a reply that comes after its query expired.
ssize_t VpnDnsResolverListener::send(uint64_t id, const uint8_t* data, size_t length) {
    dbglog(log_, "[L:{}] {}", id, length);
    rearm_idle_timeout();
    dns_utils::DecodeResult decoded = dns_utils::decode_packet(data, length);
    if (const auto* error = std::get_if<std::string>(&decoded)) {
        dbglog(log_, "[L:{}] Failed to parse reply: {}", id, *error);
        return -1;
    }
    if (id != connection_id_) {
        dbglog(log_, "[L:{}] Wrong connection ID", id);
        return -1;
    }
    uint16_t message_id = 0;
    std::vector<SocketAddress> addresses;
    if (const auto* request = std::get_if<dns_utils::DecodedRequest>(&decoded)) {
        tracelog(log_, "[L:{}] Packet holds DNS request", id);
        message_id = request->id;
    } else if (const auto* reply = std::get_if<dns_utils::DecodedReply>(&decoded)) {
        message_id = reply->id;
        for (const dns_utils::AnswerAddress& answer : reply->answers) {
            // The raw answer bytes become an address with port 0, as a DNS record carries no port.
            SocketAddress address{std::span<const uint8_t>{answer.address}, 0};
            if (address.valid()) {
                addresses.push_back(address);
            }
        }
    } else {
        // Other packets still carry an id, so they close the matching query too, adding no
        // addresses.
        tracelog(log_, "[L:{}] Packet holds inapplicable packet", id);
        message_id = std::get<dns_utils::DecodedOther>(decoded).id;
    }
    auto query = queries_.find(message_id);
    if (query == queries_.end()) {
        dbglog(log_, "[L:{}] Query not found: id={}", id, message_id);
        return ssize_t(length);
    }
    QueryEntry entry = std::move(query->second);
    queries_.erase(query);
    auto resolution = resolutions_.find(entry.resolve_id);
    if (resolution == resolutions_.end()) {
        dbglog(log_, "[L:{}] Resolution entry not found: query id={}, resolution id={}, name={}", id, message_id,
               entry.resolve_id, entry.name);
        return ssize_t(length);
    }
    // The type comes from the stored query, not from the reply. With A and AAAA requested, an A
    // reply with two addresses clears one bit and waits; an AAAA reply with one address clears the
    // other, and the handler gets all three.
    resolution->second.record_types &= ~type_bit(entry.type);
    resolution->second.addresses.insert(resolution->second.addresses.end(), addresses.begin(), addresses.end());
    if (resolution->second.record_types == 0) {
        ResolutionEntry done = std::move(resolution->second);
        resolutions_.erase(resolution);
        complete(entry.resolve_id, std::move(done), false);
    }
    // The answered query has freed a slot, which may let a background request held by the limit go
    // out.
    flush_queues();
    return ssize_t(length);
}

// Treats overdue queries as answered without addresses. If A brought an address and AAAA expires,
// the requester still gets a success with that address; if neither brought one, it gets a failure.
void VpnDnsResolverListener::on_periodic_queries_check() {
    dbglog(log_, "...");
    int64_t now = monotonic_time_ns();
    // The due ids are taken out first, so deadlines_ is settled before handlers run.
    std::vector<uint16_t> expired;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        expired.push_back(deadlines_.begin()->second);
        deadlines_.erase(deadlines_.begin());
    }
    for (uint16_t query_id : expired) {
        auto query = queries_.find(query_id);
        dbglog(log_, "Query expired: id={}", query_id);
        if (query == queries_.end()) {
            continue;
        }
        QueryEntry entry = std::move(query->second);
        queries_.erase(query);
        auto resolution = resolutions_.find(entry.resolve_id);
        if (resolution == resolutions_.end()) {
            dbglog(log_, "Resolution entry not found: resolution id={}, query id={}", entry.resolve_id, query_id);
            continue;
        }
        resolution->second.record_types &= ~type_bit(entry.type);
        if (resolution->second.record_types == 0) {
            ResolutionEntry done = std::move(resolution->second);
            resolutions_.erase(resolution);
            complete(entry.resolve_id, std::move(done), false);
        }
    }
    flush_queues();
    // The deadlines still ahead get their own check instead of waiting for the idle close.
    if (!expiry_check_task_.has_value()) {
        schedule_expiry_check();
    }
}

void VpnDnsResolverListener::on_connection_timeout() {
    dbglog(log_, "...");
    close_connection(connection_id_, true, false);
}

// Replies are consumed within send and nothing piles up, so the window for the own connection is
// constant; other ids get zero.
TcpFlowCtrlInfo VpnDnsResolverListener::flow_control_info(uint64_t id) {
    if (id != NON_ID && id == connection_id_) {
        return {65535, 65535};
    }
    return {0, 0};
}

// Ends the connection and every resolution with it, including those still queued. With async set
// it only posts a task that does the closing, for callers that must not have the connection vanish
// during their own call.
void VpnDnsResolverListener::close_connection(uint64_t id, bool, bool async) {
    if (id != connection_id_) {
        warnlog(log_, "[L:{}] Unexpected connection ID: {} (expected={})", id, id, connection_id_);
        return;
    }
    if (async) {
        if (!close_task_.has_value()) {
            close_task_ = event_loop::submit(engine_->ev_loop, [this] {
                close_task_.release();
                close_connection(connection_id_, true, false);
            });
        }
        return;
    }
    dbglog(log_, "Resolve connection has been closed");
    // Moved out so that handlers do not change the map being walked. Each gets the addresses
    // collected so far as a success, or "No address found" when there are none.
    std::unordered_map<uint32_t, ResolutionEntry> resolutions = std::move(resolutions_);
    resolutions_.clear();
    for (auto& [resolve_id, entry] : resolutions) {
        complete(resolve_id, std::move(entry), false);
    }
    for (auto& queue : queues_) {
        queue.clear();
    }
    queries_.clear();
    uint64_t closed = connection_id_;
    // Cleared before the closed event is raised, so a flush running during that event would open a
    // new connection instead of using the closed one.
    connection_id_ = NON_ID;
    connected_ = false;
    idle_timeout_task_.reset();
    expiry_check_task_.reset();
    accept_task_.reset();
    deadlines_.clear();
    ClientConnectionClosedEvent event{closed, 0, nullptr};
    raise(CLIENT_EVENT_CONNECTION_CLOSED, &event);
}

void VpnDnsResolverListener::remove_queries_of(uint32_t resolve_id, const ResolutionEntry& entry) {
    for (const std::optional<uint16_t>& query_id : {entry.a_query, entry.aaaa_query}) {
        if (!query_id.has_value()) {
            continue;
        }
        // The owner is compared as well, because message ids are only 16 bits wide and the same id
        // may by now belong to another resolution's query.
        if (auto it = queries_.find(*query_id); it != queries_.end() && it->second.resolve_id == resolve_id) {
            queries_.erase(it);
        }
    }
    // A query's id is noted in its entry only after the read event returns. When cancelled from
    // within that event, the query is in queries_ but not yet in the entry, and this search finds
    // it.
    auto further = std::find_if(queries_.begin(), queries_.end(),
                                [resolve_id](const auto& query) { return query.second.resolve_id == resolve_id; });
    if (further != queries_.end()) {
        queries_.erase(further);
    }
}

// Forgets a request silently: the handler is not called. An unknown or finished id has no effect,
// and a late reply finds no query and is ignored.
void VpnDnsResolverListener::cancel(uint32_t resolve_id) {
    auto it = resolutions_.find(resolve_id);
    if (it == resolutions_.end()) {
        return;
    }
    ResolutionEntry entry = std::move(it->second);
    resolutions_.erase(it);
    remove_queries_of(resolve_id, entry);
}

// Fails the requests of the given queues with "Resolution cancelled", first those still waiting,
// then those with queries in flight. Unlike cancel, it does run the handlers.
void VpnDnsResolverListener::cancel_queues(const std::set<VpnDnsResolverQueue>& queues) {
    for (VpnDnsResolverQueue queue : queues) {
        // The set is emptied before handlers run, so a resolve made by one of them goes into a
        // fresh queue and is not cancelled in this loop.
        std::unordered_set<uint32_t> ids = std::move(queues_[queue == VDRQ_FOREGROUND ? 1 : 0]);
        queues_[queue == VDRQ_FOREGROUND ? 1 : 0].clear();
        for (uint32_t resolve_id : ids) {
            auto it = resolutions_.find(resolve_id);
            if (it == resolutions_.end()) {
                continue;
            }
            ResolutionEntry entry = std::move(it->second);
            resolutions_.erase(it);
            remove_queries_of(resolve_id, entry);
            complete(resolve_id, std::move(entry), true);
        }
    }
    // Matching queries are collected before any handler runs, since a handler may change queries_
    // during the walk.
    std::vector<QueryEntry> selected;
    for (auto it = queries_.begin(); it != queries_.end();) {
        if (queues.count(it->second.queue) != 0) {
            selected.push_back(std::move(it->second));
            it = queries_.erase(it);
        } else {
            ++it;
        }
    }
    for (const QueryEntry& query : selected) {
        auto it = resolutions_.find(query.resolve_id);
        // A resolution with both A and AAAA in flight is selected twice; the first pass completes
        // it and the second finds it gone, so its handler runs once.
        if (it == resolutions_.end()) {
            continue;
        }
        ResolutionEntry entry = std::move(it->second);
        resolutions_.erase(it);
        complete(query.resolve_id, std::move(entry), true);
    }
}

// The order matters: cancelling first gives pending requesters a clear cancellation, where closing
// first would hand them partial addresses or "No address found". deinit comes last because it
// clears the connection id that the close needs.
void VpnDnsResolverListener::stop() {
    cancel_queues({VDRQ_BACKGROUND, VDRQ_FOREGROUND});
    if (connection_id_ != NON_ID) {
        close_connection(connection_id_, false, false);
    }
    deinit();
}

}  // namespace hc
