/*
 * Relays connections between client listeners and server upstreams. A connect request is routed to
 * the endpoint, the bypass, the DNS handler or the fake upstream; once that side opens, data, flow
 * control and closes pass across. Records belong to records_ and are indexed by client id and by
 * server id. Calls into listeners and upstreams can close connections, so records are often looked
 * up again by id afterwards. When early payload reveals an excluded domain, the connection can
 * move to another upstream through a second record that takes over the client id. Events count
 * only between init and deinit.
 */
#include "keelway/vpn/tunnel.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "keelway/common/common_utils.h"
#include "keelway/common/quic_initial.h"
#include "keelway/common/time_utils.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/direct_upstream.h"

// Every line about one connection: the Tunnel's id, then the connection's two ids.
#define conn_log(level_, conn_, format_, ...)                                           \
    HC_LOG(log_, level_, "[{}] [L:{}-R:{}] " format_, id_, int64_t((conn_)->client_id), \
           int64_t((conn_)->server_id) __VA_OPT__(, ) __VA_ARGS__)
// These macros read log_ and id_ from the surrounding scope, so they work only inside Tunnel's
// non-static members, and they dereference the connection, which must therefore still exist.
#define conn_dbg(conn_, format_, ...) conn_log(::hc::LOG_LEVEL_DEBUG, conn_, format_ __VA_OPT__(, ) __VA_ARGS__)
#define conn_trace(conn_, format_, ...) conn_log(::hc::LOG_LEVEL_TRACE, conn_, format_ __VA_OPT__(, ) __VA_ARGS__)

namespace hc {

namespace {

// The counters are shared by the whole process and atomic, so ids stay distinct even when tunnels
// are created on different threads.
std::atomic<int> g_next_tunnel_id{0};
std::atomic<int> g_next_upstream_id{0};

constexpr int TCP = IPPROTO_TCP;
constexpr int UDP = IPPROTO_UDP;
constexpr uint16_t DNS_PORT = 53;
constexpr uint16_t QUIC_PORT = 443;

// Gives null when the destination is a name, which callers use as the test for "not resolved yet".
const SocketAddress* address_of(const TunnelAddress& dst) {
    return std::get_if<SocketAddress>(&dst);
}

uint16_t port_of(const TunnelAddress& dst) {
    if (const auto* address = address_of(dst)) {
        return address->port();
    }
    return std::get<NamePort>(dst).second;
}

// Whatever is not IPv4 counts as IPv6 here, which is why complete_connect_request turns away
// addresses of neither family before asking can_reach.
uint32_t family_bit(const SocketAddress& address) {
    return address.is_ipv4() ? IPV4_AVAILABLE : IPV6_AVAILABLE;
}

// A missing upstream reaches nothing, so callers that want to tolerate its absence test for null
// themselves.
bool can_reach(const ServerUpstream* upstream, const SocketAddress& address) {
    return upstream != nullptr && (upstream->ip_availability() & family_bit(address)) != 0;
}

std::string_view action_name(std::optional<VpnConnectAction> action) {
    return action.has_value() ? enum_name(*action) : std::string_view{"<none>"};
}

// Strictly less: two equal times give false, so a statistics report falls due only after its time
// has passed, not at the very microsecond.
bool timeval_less(const timeval& a, const timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Anything below a millisecond is cut off: 5 s and 250'999 us give 5250.
int64_t timeval_ms(const timeval& t) {
    return int64_t(t.tv_sec) * 1000 + t.tv_usec / 1000;
}

// The ids of the connections `keep` picks, taken before any of them is closed: closing one changes the table.
template <typename Keep>
std::vector<uint64_t> ids_where(const std::unordered_map<uint64_t, VpnConnection*>& side, Keep keep) {
    std::vector<uint64_t> ids;
    ids.reserve(side.size());
    for (const auto& [id, conn] : side) {
        if (keep(id, conn)) {
            ids.push_back(id);
        }
    }
    return ids;
}

// The predicate for ids_where that picks the whole table.
bool every(uint64_t /*id*/, const VpnConnection* /*conn*/) {
    return true;
}

}  // namespace

int next_upstream_id() {
    return g_next_upstream_id++;
}

// Translates an errno into the answer a client gets to its connect request. Everything not listed
// is a plain reject, including 0 and the -1 that the reset methods pass.
ClientConnectResult connect_result_for_error(int error) {
    switch (error) {
        case ENETUNREACH:
        case EHOSTUNREACH:
            return CCR_UNREACH;
        case ETIMEDOUT:
            return CCR_DROP;
        default:
            return CCR_REJECT;
    }
}

VpnConnection::VpnConnection(uint64_t client_id, TunnelAddressPair addr, int proto)
    : client_id(client_id), addr(std::move(addr)), proto(proto) {}

// Only TCP and UDP have record types, and another protocol number aborts the process, so callers
// must not let one through. The DNS port flag is set only for a destination given as an address; a
// name with port 53 goes without it.
std::unique_ptr<VpnConnection> make_vpn_connection(uint64_t client_id, const TunnelAddressPair& addr, int proto) {
    std::unique_ptr<VpnConnection> conn;
    switch (proto) {
        case TCP:
            conn = std::make_unique<TcpVpnConnection>(client_id, addr, proto);
            break;
        case UDP:
            conn = std::make_unique<UdpVpnConnection>(client_id, addr, proto);
            break;
        default:
            std::abort();
    }
    if (const auto* address = address_of(addr.dst); address != nullptr && address->port() == DNS_PORT) {
        conn->set(VCF_DNS_PORT);
    }
    return conn;
}

// Statistics monitor.

ConnectionStatisticsMonitor::ConnectionStatisticsMonitor(uint32_t interval_ms, uint64_t threshold, Callback callback,
                                                         Clock clock)
    : interval_ms_(interval_ms), threshold_(threshold), callback_(std::move(callback)), clock_(std::move(clock)) {}

// The wall clock as of the last kernel tick: the statistics interval and the health-check
// period are read against it with every relayed chunk, and a tick (at most a few ms) late
// is well within their periods.
static timeval coarse_wall_clock() {
    return utils::to_timeval(utils::coarse_clock_us(CLOCK_REALTIME_COARSE));
}

// A clock passed to the constructor replaces the system's, so time can be controlled from outside;
// an empty one falls back to the coarse wall clock.
timeval ConnectionStatisticsMonitor::now() const {
    return clock_ ? clock_() : coarse_wall_clock();
}

// One carry is enough because both parts are below a million: 10 s 900'000 us plus 1250 ms gives
// 11 s 1'150'000 us, which becomes 12 s 150'000 us.
static timeval add_ms(timeval t, uint32_t ms) {
    t.tv_sec += ms / 1000;
    t.tv_usec += suseconds_t(ms % 1000) * 1000;
    if (t.tv_usec >= 1'000'000) {
        t.tv_sec += 1;
        t.tv_usec -= 1'000'000;
    }
    return t;
}

// Starts the counters at zero and the first interval now; adding an id that is already present
// starts it over and loses what was counted.
void ConnectionStatisticsMonitor::add(uint64_t id) {
    entries_[id] = Entry{0, 0, add_ms(now(), interval_ms_)};
}

// Bytes for an id that was not added, or was already removed, are ignored.
void ConnectionStatisticsMonitor::add_upload(uint64_t id, uint64_t bytes) {
    if (auto it = entries_.find(id); it != entries_.end()) {
        it->second.upload += bytes;
        after_add(id, it->second);
    }
}

void ConnectionStatisticsMonitor::add_download(uint64_t id, uint64_t bytes) {
    if (auto it = entries_.find(id); it != entries_.end()) {
        it->second.download += bytes;
        after_add(id, it->second);
    }
}

// A report needs one direction to reach the threshold and the interval to have passed. The two
// directions are not summed: with a threshold of 1000, 600 up and 900 down report nothing yet.
// There is no timer, so a due report waits for the next chunk. The clock is read only once the
// threshold is reached, which keeps small chunks cheap.
void ConnectionStatisticsMonitor::after_add(uint64_t id, Entry& entry) {
    if (entry.upload < threshold_ && entry.download < threshold_) {
        return;
    }
    if (timeval_less(entry.next_report, now())) {
        report(id, entry);
    }
}

void ConnectionStatisticsMonitor::report(uint64_t id, Entry& entry) {
    entry.next_report = add_ms(now(), interval_ms_);
    // The exchange empties both counters before the callback runs, so one report covers the bytes
    // since the one before it.
    ConnectionStatistics stats{id, std::exchange(entry.upload, 0), std::exchange(entry.download, 0)};
    if (callback_) {
        callback_(stats);
    }
}

// The entry is copied and erased before the callback, so the callback finds the id already gone. A
// final report needs traffic in both directions since the last report: 500 bytes up and none down
// are dropped silently.
void ConnectionStatisticsMonitor::remove(uint64_t id, bool final_report) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        return;
    }
    Entry entry = it->second;
    entries_.erase(it);
    if (final_report && entry.upload != 0 && entry.download != 0 && callback_) {
        callback_(ConnectionStatistics{id, entry.upload, entry.download});
    }
}

// Construction, init and teardown.

Tunnel::Tunnel() : id_(g_next_tunnel_id++), lookup_cache_(&domain_lookup_cache) {}

// deinit leaves vpn_ null, so a tunnel that was torn down earlier, or whose init failed, is not
// torn down twice.
Tunnel::~Tunnel() {
    if (vpn_ != nullptr) {
        deinit();
    }
}

// The handler's argument points into listener_entries_, so that container must not move its
// elements when it grows. deinit leaves the entries in place: a late event still finds a valid
// argument and stops at the null vpn_. The weak pointer is locked for the length of one event,
// which keeps the listener alive while it is handled.
ClientHandler Tunnel::make_listener_handler(std::weak_ptr<ClientListener> listener) {
    ListenerEntry& entry = listener_entries_.emplace_back(ListenerEntry{this, std::move(listener)});
    return {[](void* arg, ClientEvent what, void* data) {
                auto* e = static_cast<ListenerEntry*>(arg);
                std::shared_ptr<ClientListener> held = e->listener.lock();
                e->tunnel->listener_handler(held, what, data);
            },
            &entry};
}

// Works like make_listener_handler. An upstream that raises an event while it is being destroyed
// can no longer be locked, so upstream_handler must be ready for a null upstream.
ServerHandler Tunnel::make_upstream_handler(std::weak_ptr<ServerUpstream> upstream) {
    UpstreamEntry& entry = upstream_entries_.emplace_back(UpstreamEntry{this, std::move(upstream)});
    return {[](void* arg, ServerEvent what, void* data) {
                auto* e = static_cast<UpstreamEntry*>(arg);
                std::shared_ptr<ServerUpstream> held = e->upstream.lock();
                e->tunnel->upstream_handler(held, what, data);
            },
            &entry};
}

// Builds the helpers one after another and returns false after undoing everything through deinit,
// which copes with members that do not exist yet. A null maker in dns means the tunnel runs
// without a resolver or without a DNS handler.
bool Tunnel::init(VpnClient* vpn, TunnelDnsMakers dns) {
    // Set before anything else, because both event handlers drop events while it is null and
    // make_dns_handler_parameters reads its settings from it.
    vpn_ = vpn;
    if (!icmp_manager_.init({vpn->ev_loop, std::nullopt}, {&Tunnel::icmp_reply_entry, this})) {
        errlog(log_, "[{}] Failed to initialize ICMP manager", id_);
        deinit();
        return false;
    }
    if (dns.make_resolver != nullptr) {
        resolver_ = dns.make_resolver(dns.arg);
        if (resolver_ == nullptr ||
            resolver_->init(vpn, make_listener_handler(resolver_)) != ClientListener::InitResult_SUCCESS) {
            errlog(log_, "[{}] Failed to initialize exclusions DNS resolver", id_);
            // Dropped before deinit runs, so that deinit() is not called on a resolver that never
            // initialised.
            resolver_.reset();
            deinit();
            return false;
        }
    }
    fake_upstream_ = std::make_shared<FakeUpstream>(next_upstream_id());
    if (!fake_upstream_->init(vpn, make_upstream_handler(fake_upstream_)) || !fake_upstream_->open_session()) {
        errlog(log_, "[{}] Failed to initialize fake upstream", id_);
        deinit();
        return false;
    }
    if (dns.make_dns_handler != nullptr) {
        dns_handler_ = dns.make_dns_handler(dns.arg, next_upstream_id(), make_dns_handler_parameters());
        if (dns_handler_ != nullptr) {
            // The listener side must be known before initialize, since the listener handler passed
            // to it is tied to that object.
            dns_handler_listener_ = dns_handler_->listener_side();
        }
        if (dns_handler_ == nullptr || !dns_handler_->initialize(vpn, make_upstream_handler(dns_handler_),
                                                                 make_listener_handler(dns_handler_listener_))) {
            errlog(log_, "[{}] Failed to initialize the DNS handler", id_);
            deinit();
            return false;
        }
    }
    statistics_ = std::make_unique<ConnectionStatisticsMonitor>(
        ConnectionStatisticsMonitor::DEFAULT_INTERVAL_MS, ConnectionStatisticsMonitor::DEFAULT_THRESHOLD,
        [vpn](const ConnectionStatistics& stats) {
            ConnectionStatistics copy = stats;
            if (vpn->handler.func != nullptr) {
                vpn->handler.func(vpn->handler.arg, VCE_TUNNEL_CONNECTION_STATS, &copy);
            }
        });
    return true;
}

// Connections go first, while vpn_, the resolver and the statistics still exist, because
// destroy_connection uses all three. vpn_ is cleared last, and from then on events are ignored.
// Members that were never created are skipped, so init can call this halfway through.
void Tunnel::deinit() {
    dbglog(log_, "[{}] ...", id_);
    endpoint_session_ = false;
    for (uint64_t id : ids_where(client_side_, every)) {
        destroy_connection(id, NON_ID);
    }
    // Collected after the first pass, so it holds the records without a client side, such as the
    // target of an unfinished migration.
    for (uint64_t id : ids_where(server_side_, every)) {
        destroy_connection(NON_ID, id);
    }
    records_.clear();
    if (resolver_ != nullptr) {
        resolver_->deinit();
        resolver_.reset();
    }
    resolve_waiters_.clear();
    exclusions_resolve_task_.reset();
    if (fake_upstream_ != nullptr) {
        fake_upstream_->deinit();
        fake_upstream_.reset();
    }
    icmp_manager_.deinit();
    dns_handler_.reset();
    dns_handler_listener_.reset();
    statistics_.reset();
    vpn_ = nullptr;
    dbglog(log_, "[{}] Done", id_);
}

// The proxy's address and credentials are filled in only when DNS upstreams are configured and the
// proxy listener exists; otherwise those fields keep their defaults. Both init and
// update_dns_handler use this, so a restarted handler gets the same rules as a new one.
DnsHandlerParameters Tunnel::make_dns_handler_parameters() const {
    DnsHandlerParameters parameters;
    if (vpn_ != nullptr && !vpn_->listener_settings.dns_upstreams.empty() && vpn_->dns_proxy_listener != nullptr) {
        parameters.dns_upstreams = vpn_->listener_settings.dns_upstreams;
        parameters.dns_proxy_listener_address = vpn_->dns_proxy_listener_address;
        parameters.dns_proxy_username = "vpn";
        parameters.dns_proxy_password = vpn_->dns_proxy_listener_password;
    }
    if (vpn_ != nullptr) {
        parameters.cert_verify_handler = vpn_->cert_verify_handler;
    }
    return parameters;
}

bool Tunnel::update_dns_handler() {
    if (dns_handler_ == nullptr) {
        return true;  // no DNS interception yet: nothing to restart
    }
    return dns_handler_->update_parameters(make_dns_handler_parameters());
}

void Tunnel::on_network_change() {
    if (dns_handler_ != nullptr) {
        dns_handler_->on_network_change();
    }
}

// Tables.

VpnConnection* Tunnel::find_client(uint64_t client_id) const {
    auto it = client_side_.find(client_id);
    return it != client_side_.end() ? it->second : nullptr;
}

VpnConnection* Tunnel::find_server(uint64_t server_id) const {
    auto it = server_side_.find(server_id);
    return it != server_side_.end() ? it->second : nullptr;
}

// Called several times in a record's life: with the client id when the request arrives, again once
// the server id is known, and again when a migration hands over the client id. An id that is
// already in the table is pointed at the new record. The counter tells on_server_read that a
// record pointer it holds may be out of date.
void Tunnel::register_connection(VpnConnection* conn) {
    if (conn->client_id != NON_ID) {
        client_side_[conn->client_id] = conn;
    }
    if (conn->server_id != NON_ID) {
        server_side_[conn->server_id] = conn;
        ++server_side_changes_;
    }
}

// The client id is tried first and the server id only if that finds nothing. An unknown connection
// is just logged, so callers may call this even when an earlier step could already have destroyed
// the record. Any pointer to the record is dead after this call.
void Tunnel::destroy_connection(uint64_t client_id, uint64_t server_id) {
    VpnConnection* conn = client_id != NON_ID ? find_client(client_id) : nullptr;
    if (conn == nullptr && server_id != NON_ID) {
        conn = find_server(server_id);
    }
    if (conn == nullptr) {
        dbglog(log_, "[{}] Trying to destroy non-existent connection: L:{}-R:{}", id_, int64_t(client_id),
               int64_t(server_id));
        return;
    }
    // Raised for records without a server side too, so an unchanged counter proves that no record
    // was destroyed in between.
    ++server_side_changes_;
    if (conn->state == CONNS_WAITING_RESOLVE) {
        // Waiters are keyed by resolve id, so the one for this client is found by a linear search.
        // Cancelling keeps a result from arriving for a connection that is gone.
        for (auto it = resolve_waiters_.begin(); it != resolve_waiters_.end(); ++it) {
            if (it->second == conn->client_id) {
                if (resolver_ != nullptr) {
                    resolver_->cancel(it->first);
                }
                resolve_waiters_.erase(it);
                break;
            }
        }
    }
    // register_connection may have pointed the id at another record since, so an entry is erased
    // only if it still leads to this one. The same holds for the server side below.
    if (auto it = client_side_.find(conn->client_id); it != client_side_.end() && it->second == conn) {
        client_side_.erase(it);
    }
    if (auto it = server_side_.find(conn->server_id); it != server_side_.end() && it->second == conn) {
        server_side_.erase(it);
    }
    // Keeps the domain verdict under the address pair. If the same pair comes back and its first
    // packet is not a QUIC Initial, pass_through_domain_lookup has no name to read and takes the
    // verdict from here. The cache lies outside the tunnel and has its own mutex, hence the lock.
    if (conn->proto == UDP && lookup_cache_ != nullptr) {
        std::scoped_lock lock(lookup_cache_->mtx);
        lookup_cache_->value.put(conn->addr, conn->lookup_result);
    }
    conn_dbg(conn, "Destroyed (download={}, upload={})", conn->download, conn->upload);
    if (conn->has(VCF_STATS) && statistics_ != nullptr) {
        statistics_->remove(conn->client_id, true);
    }
    // The application hears about closes only for connections of the client listener, not for
    // those of the resolver, the DNS proxy or the DNS handler.
    if (auto listener = conn->listener.lock(); listener != nullptr && is_client_listener(listener.get())) {
        uint64_t id = conn->client_id;
        if (vpn_->handler.func != nullptr) {
            vpn_->handler.func(vpn_->handler.arg, VCE_TUNNEL_CONNECTION_CLOSED, &id);
        }
    }
    records_.erase(conn);
    dbglog(log_, "[{}] Remaining connections: client-side={} server-side={}", id_, client_side_.size(),
           server_side_.size());
}

// Ends the client's side in the way its state calls for: a connection whose request was answered
// is closed, one still waiting gets a failed answer instead. The record itself usually survives
// this call; it goes when the listener reports the close to on_client_closed. If the listener no
// longer exists, no such report can come, so the record is destroyed here.
void Tunnel::close_client_side_connection(VpnConnection* conn, int error, bool async) {
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (listener == nullptr) {
        conn_dbg(conn, "Listener was deleted");
        destroy_connection(conn->client_id, conn->server_id);
        return;
    }
    uint64_t id = conn->client_id;
    switch (conn->state) {
        case CONNS_WAITING_ACCEPT:
        case CONNS_CONNECTED:
        case CONNS_CONNECTED_MIGRATING:
        case CONNS_REJECTED:
            // Error 0 asks for a graceful close and anything else for an abortive one.
            listener->close_connection(id, error == 0, async);
            break;
        case CONNS_WAITING_ACTION:
        case CONNS_WAITING_RESOLVE:
        case CONNS_WAITING_RESPONSE:
            if (async) {
                // The first asynchronous refusal stays in force; later ones with another error do
                // not replace it.
                if (!conn->complete_connect_request_task.has_value()) {
                    // Error 0 has no meaning as an answer to a request, so it becomes
                    // ECONNREFUSED, which connect_result_for_error turns into CCR_REJECT.
                    int code = error == 0 ? ECONNREFUSED : error;
                    // The task carries the id and not the pointer, since the record may be gone by
                    // the time it runs.
                    conn->complete_connect_request_task = event_loop::submit(
                        vpn_->ev_loop, [this, id, code] { complete_connect_request_task(id, code); });
                }
            } else {
                listener->complete_connect_request(id, connect_result_for_error(error));
                // The listener may close the connection during the call, hence the new lookup. The
                // rejected state makes on_server_opened close a server side that still opens late.
                if (VpnConnection* again = find_client(id); again != nullptr) {
                    again->state = CONNS_REJECTED;
                }
            }
            break;
        // The target of a migration has no client side yet; the client is still attached to the
        // old record.
        case CONNS_WAITING_RESPONSE_MIGRATING:
            break;
    }
}

// Runs the refusal posted by close_client_side_connection. The connection may have moved on since,
// so both its existence and its state are checked again.
void Tunnel::complete_connect_request_task(uint64_t client_id, int error) {
    VpnConnection* conn = find_client(client_id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Connection not found: L:{}", id_, client_id);
        return;
    }
    conn->complete_connect_request_task.release();
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (listener == nullptr) {
        conn_dbg(conn, "Listener was deleted");
        destroy_connection(client_id, NON_ID);
        return;
    }
    // Relies on the order of the enum: states that still await an answer must come before
    // CONNS_WAITING_RESPONSE_MIGRATING. If the request has been answered in the meantime, a second
    // answer is not possible and the connection is closed instead.
    if (conn->state >= CONNS_WAITING_RESPONSE_MIGRATING) {
        conn_dbg(conn, "Invalid connection state: {}", enum_name(conn->state));
        listener->close_connection(client_id, false, false);
        return;
    }
    listener->complete_connect_request(client_id, connect_result_for_error(error));
    if (VpnConnection* again = find_client(client_id); again != nullptr) {
        again->state = CONNS_REJECTED;
    }
}

// Ends both sides at once and tells the client that the destination is unreachable. The ids and
// the upstream are taken out first, because closing the client side may already destroy the
// record; conn is not used after that, and the last call tolerates a record that is gone.
void Tunnel::block_client_side_connection_unreachable(VpnConnection* conn) {
    uint64_t client_id = conn->client_id;
    uint64_t server_id = conn->server_id;
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (listener == nullptr) {
        conn_dbg(conn, "Listener was deleted");
        destroy_connection(client_id, server_id);
        return;
    }
    std::shared_ptr<ServerUpstream> upstream = conn->upstream.lock();
    listener->turn_read(client_id, false);
    listener->close_connection_unreachable(client_id);
    if (upstream != nullptr && server_id != NON_ID) {
        upstream->update_flow_control(server_id, {});
        upstream->close_connection(server_id, false, true);
    }
    destroy_connection(client_id, server_id);
}

// A uid of -1 selects every application. The tunnel's own name lookups are spared: connections of
// the resolver, and those the DNS handler recognises as carrying the resolver's queries. A
// connection whose listener is gone is picked as well, and closing it then simply destroys the
// record.
void Tunnel::reset_connections(int uid) {
    dbglog(log_, "[{}] Resetting connections with uid {}", id_, uid);
    reset_client_sides(ids_where(client_side_, [&](uint64_t id, const VpnConnection* conn) {
        if (uid != -1 && conn->uid != uid) {
            return false;
        }
        std::shared_ptr<ClientListener> listener = conn->listener.lock();
        if (listener != nullptr && resolver_ != nullptr && listener.get() == resolver_.get()) {
            return false;
        }
        return listener == nullptr || !is_dns_handler_listener(listener.get()) ||
               !dns_handler_->is_vpn_resolver_connection(id);
    }));
}

// Listeners are compared by identity, and one that no longer exists compares as null.
void Tunnel::reset_connections(const ClientListener* listener) {
    dbglog(log_, "[{}] Resetting connections by listener", id_);
    reset_client_sides(ids_where(client_side_, [listener](uint64_t /*id*/, const VpnConnection* conn) {
        return conn->listener.lock().get() == listener;
    }));
}

// Ids are looked up one at a time because closing one connection may remove others from the list.
// With closing set, on_client_closed destroys the record at once instead of asking the upstream to
// close a connection on a session that has ended. Error -1 makes the close abortive, or a reject
// if the request is still open.
void Tunnel::reset_client_sides(const std::vector<uint64_t>& client_ids, bool closing) {
    for (uint64_t id : client_ids) {
        if (VpnConnection* conn = find_client(id); conn != nullptr) {
            if (closing) {
                conn->set(VCF_CLOSING);
            }
            close_client_side_connection(conn, -1, false);
        }
    }
}

void Tunnel::reset_connection(uint64_t client_id) {
    VpnConnection* conn = find_client(client_id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Connection with client id: {} not found", id_, client_id);
        return;
    }
    dbglog(log_, "[{}] Resetting connection with client id: {}", id_, client_id);
    close_client_side_connection(conn, -1, false);
}

// Guards against events whose server id leads to a record on a different upstream, for instance
// after the connection was routed elsewhere. An upstream that no longer exists compares as null.
bool Tunnel::matches(const VpnConnection* conn, const ServerUpstream* upstream) {
    std::shared_ptr<ServerUpstream> own = conn->upstream.lock();
    return own.get() == upstream;
}

std::vector<uint64_t> Tunnel::client_ids_on(const ServerUpstream* upstream) const {
    return ids_where(client_side_,
                     [upstream](uint64_t /*id*/, const VpnConnection* conn) { return matches(conn, upstream); });
}

// Used when a whole session ends, either by its close event or by an error that names no
// connection.
void Tunnel::close_upstream_connections(const ServerUpstream* upstream) {
    reset_client_sides(client_ids_on(upstream), true);
}

// Closes all client connections, not just those on the endpoint, once the endpoint's session is
// lost. A call for an upstream that is no longer the current endpoint is ignored, so a late report
// from a replaced one does no harm. The periodic exclusions task stops here and starts again with
// the next on_exclusions_updated.
void Tunnel::on_endpoint_session_closed(const ServerUpstream* upstream) {
    if (upstream == nullptr || upstream != vpn_->endpoint_upstream.get()) {
        return;
    }
    if (resolver_ != nullptr) {
        resolver_->stop();
    }
    exclusions_resolve_task_.reset();
    reset_client_sides(ids_where(client_side_, every));
    endpoint_session_ = false;
}

// Stops reading from the clients on this upstream without closing them. The closing flag means
// that when they do close, on_client_closed destroys the record and leaves the upstream alone. For
// the endpoint the resolver is shut down too, and the fake upstream's session is closed and opened
// again at once so that it can take new connections.
void Tunnel::pause_upstream_connections(const ServerUpstream* upstream) {
    for (uint64_t id : client_ids_on(upstream)) {
        VpnConnection* conn = find_client(id);
        if (conn == nullptr) {
            continue;
        }
        conn->set(VCF_CLOSING);
        if (auto listener = conn->listener.lock(); listener != nullptr) {
            listener->turn_read(id, false);
        }
    }
    if (upstream != nullptr && upstream == vpn_->endpoint_upstream.get()) {
        if (resolver_ != nullptr) {
            resolver_->deinit();
        }
        if (fake_upstream_ != nullptr) {
            fake_upstream_->close_session();
            fake_upstream_->open_session();
        }
    }
}

// Tells the application once per connection where it was routed. While the domain lookup is
// running nothing is sent, since the name or the route may still change: the call from
// on_server_opened then does nothing and client_data_lookup reports later. DNS and loopback
// connections are left out.
void Tunnel::report_connection_info(VpnConnection* conn, std::string_view domain) {
    if (conn->has(VCF_INFO_REPORTED) || conn->has(VCF_DNS_PORT) || conn->has(VCF_DOMAIN_LOOKUP)) {
        return;
    }
    const SocketAddress* dst = address_of(conn->addr.dst);
    if (dst != nullptr && dst->is_loopback()) {
        return;
    }
    conn->set(VCF_INFO_REPORTED);
    // The event points into this string, so it has to live until the handler returns. For a
    // destination given as a name, that name is used and the argument ignored.
    std::string domain_text = dst != nullptr ? std::string{domain} : std::get<NamePort>(conn->addr.dst).first;
    VpnConnectionInfoEvent event;
    event.src = &conn->addr.src;
    event.dst = dst;
    event.domain = domain_text.empty() ? nullptr : domain_text.c_str();
    event.protocol = conn->proto;
    VpnConnectAction action = conn->final_action.value_or(VPN_CA_DEFAULT);
    switch (action) {
        case VPN_CA_FORCE_REDIRECT:
            event.action = VPN_FCA_TUNNEL;
            break;
        case VPN_CA_FORCE_BYPASS:
            event.action = VPN_FCA_BYPASS;
            break;
        case VPN_CA_REJECT:
            event.action = VPN_FCA_REJECT;
            break;
        default:
            // Without a forced action the report follows the mode, in the same way as
            // default_upstream.
            event.action = vpn_->mode == VPN_MODE_GENERAL ? VPN_FCA_TUNNEL : VPN_FCA_BYPASS;
            break;
    }
    if (vpn_->handler.func != nullptr) {
        vpn_->handler.func(vpn_->handler.arg, VCE_CONNECTION_INFO, &event);
    }
}

// Tells whether a request can be completed while the endpoint is not connected. In selective mode
// that holds unless the address is a suspect, in general mode only if it is one. Port 53 qualifies
// in either mode, also when the destination is a name. An unknown id gives false.
bool Tunnel::can_complete_without_endpoint(uint64_t client_id) {
    VpnConnection* conn = find_client(client_id);
    if (conn == nullptr) {
        return false;
    }
    bool suspect = conn->has(VCF_SUSPECT);
    if ((vpn_->mode == VPN_MODE_SELECTIVE && !suspect) || (vpn_->mode == VPN_MODE_GENERAL && suspect)) {
        return true;
    }
    return port_of(conn->addr.dst) == DNS_PORT;
}

// Names.

bool Tunnel::is_client_listener(const ClientListener* listener) const {
    return listener != nullptr && listener == vpn_->client_listener.get();
}

bool Tunnel::is_dns_handler_listener(const ClientListener* listener) const {
    return listener != nullptr && dns_handler_ != nullptr && listener == dns_handler_listener_.get();
}

std::shared_ptr<ServerUpstream> Tunnel::endpoint() const {
    return vpn_->endpoint_upstream;
}

std::shared_ptr<ServerUpstream> Tunnel::bypass() const {
    return vpn_->bypass_upstream;
}

// The mode decides what the exclusion list means. In general mode traffic takes the endpoint and
// listed hosts go direct; otherwise traffic goes direct and listed hosts take the endpoint.
std::shared_ptr<ServerUpstream> Tunnel::default_upstream() const {
    return vpn_->mode == VPN_MODE_GENERAL ? endpoint() : bypass();
}

std::shared_ptr<ServerUpstream> Tunnel::excluded_upstream() const {
    return vpn_->mode == VPN_MODE_GENERAL ? bypass() : endpoint();
}

// Must agree with excluded_upstream: select_upstream turns this action back into that same route
// when a connection is moved.
VpnConnectAction Tunnel::excluded_action() const {
    return vpn_->mode == VPN_MODE_GENERAL ? VPN_CA_FORCE_BYPASS : VPN_CA_FORCE_REDIRECT;
}

// How the log names an upstream: itself, the route a connection takes through it, the target of a
// migration to it, and that target in the line that announces the move.
struct Tunnel::UpstreamNames {
    std::string_view upstream;
    std::string_view route;
    std::string_view migration_target;
    std::string_view migrating_to;
};

const Tunnel::UpstreamNames& Tunnel::names_of(const ServerUpstream* upstream) const {
    static constexpr UpstreamNames ENDPOINT{"endpoint upstream", "through VPN endpoint", "VPN endpoint",
                                            "Endpoint upstream"};
    static constexpr UpstreamNames BYPASS{"bypass upstream", "directly to target host", "direct", "Bypass upstream"};
    static constexpr UpstreamNames FAKE{"fake upstream", "through fake endpoint", "fake", "Fake upstream"};
    static constexpr UpstreamNames DNS_HANDLER{"DNS handler upstream", "through unknown endpoint", "unknown",
                                               "unknown upstream"};
    static constexpr UpstreamNames UNKNOWN{"unknown upstream", "through unknown endpoint", "unknown",
                                           "unknown upstream"};
    // Tested first, because an upstream that is not set is null as well and would otherwise lend
    // its name to a missing one.
    if (upstream == nullptr) {
        return UNKNOWN;
    }
    if (upstream == vpn_->endpoint_upstream.get()) {
        return ENDPOINT;
    }
    if (upstream == vpn_->bypass_upstream.get()) {
        return BYPASS;
    }
    if (upstream == fake_upstream_.get()) {
        return FAKE;
    }
    if (upstream == dns_handler_.get()) {
        return DNS_HANDLER;
    }
    return UNKNOWN;
}

// Handlers.

void Tunnel::listener_handler(const std::shared_ptr<ClientListener>& listener, ClientEvent what, void* data) {
    // The event decides which type data points to, so a case must cast to exactly what the
    // listener passed. The handlers for reads and ICMP requests write their result back into that
    // object. The listener may be null if it was destroyed before the event arrived.
    if (vpn_ == nullptr) {
        return;  // not initialised, or already torn down
    }
    switch (what) {
        case CLIENT_EVENT_CONNECT_REQUEST:
            on_connect_request(listener, *static_cast<ClientConnectRequestEvent*>(data));
            break;
        case CLIENT_EVENT_CONNECTION_ACCEPTED:
            on_connection_accepted(listener, *static_cast<uint64_t*>(data));
            break;
        case CLIENT_EVENT_CONNECTION_CLOSED:
            on_client_closed(static_cast<ClientConnectionClosedEvent*>(data)->id);
            break;
        case CLIENT_EVENT_READ:
            on_client_read(listener, *static_cast<ClientReadEvent*>(data));
            break;
        case CLIENT_EVENT_DATA_SENT:
            on_client_data_sent(listener, *static_cast<ClientDataSentEvent*>(data));
            break;
        case CLIENT_EVENT_OUTPUT:
            if (vpn_->handler.func != nullptr) {
                vpn_->handler.func(vpn_->handler.arg, VCE_CLIENT_OUTPUT, data);
            }
            break;
        case CLIENT_EVENT_ICMP_ECHO_REQUEST:
            on_icmp_request(*static_cast<IcmpEchoRequestEvent*>(data));
            break;
        case CLIENT_EVENT_READ_SHUTDOWN:
            on_client_read_shutdown(*static_cast<uint64_t*>(data));
            break;
        default:
            break;
    }
}

void Tunnel::upstream_handler(const std::shared_ptr<ServerUpstream>& upstream, ServerEvent what, void* data) {
    if (vpn_ == nullptr) {
        return;  // not initialised, or already torn down
    }
    switch (what) {
        case SERVER_EVENT_SESSION_OPENED:
            // Only the endpoint has a session flag; open_on_upstream refuses connections to the
            // endpoint until it is set. on_endpoint_session_closed and deinit clear it, while the
            // session-closed event below does not.
            if (upstream != nullptr && upstream == vpn_->endpoint_upstream) {
                endpoint_session_ = true;
            }
            break;
        case SERVER_EVENT_SESSION_CLOSED:
            close_upstream_connections(upstream.get());
            break;
        case SERVER_EVENT_CONNECTION_OPENED:
            on_server_opened(upstream, *static_cast<uint64_t*>(data));
            break;
        case SERVER_EVENT_CONNECTION_CLOSED:
            on_server_closed(*static_cast<uint64_t*>(data));
            break;
        case SERVER_EVENT_READ:
            on_server_read(upstream, *static_cast<ServerReadEvent*>(data));
            break;
        case SERVER_EVENT_DATA_SENT:
            on_server_data_sent(upstream, *static_cast<ServerDataSentEvent*>(data));
            break;
        case SERVER_EVENT_HEALTH_CHECK_ERROR:
            break;
        case SERVER_EVENT_GET_AVAILABLE_TO_SEND: {
            auto* event = static_cast<ServerAvailableToSendEvent*>(data);
            // Reports how much the client side can still buffer. If the connection or its listener
            // is gone, the result stays as the upstream set it.
            if (VpnConnection* conn = find_server(event->id); conn != nullptr) {
                if (auto listener = conn->listener.lock(); listener != nullptr) {
                    event->result = listener->flow_control_info(conn->client_id).send_buffer_size;
                }
            }
            break;
        }
        case SERVER_EVENT_ERROR:
            on_server_error(upstream, *static_cast<ServerError*>(data));
            break;
        case SERVER_EVENT_ECHO_REPLY: {
            auto* reply = static_cast<IcmpEchoReply*>(data);
            // The reply goes to the client only if the ICMP manager accepts it with 0.
            if (icmp_manager_.register_reply(*reply) == 0 && vpn_->client_listener != nullptr) {
                vpn_->client_listener->handle_icmp_echo_reply(*reply);
            }
            break;
        }
    }
}

// Routing of new connections.

void Tunnel::on_connect_request(const std::shared_ptr<ClientListener>& listener,
                                const ClientConnectRequestEvent& event) {
    TunnelAddress dst = *event.destination;
    const SocketAddress* announced = address_of(dst);
    bool announced_loopback = announced != nullptr && announced->is_loopback();
    if (const auto* name = std::get_if<NamePort>(&dst)) {
        // A name that is really an IP literal becomes an address, so that it is matched, checked
        // for reachability and routed as one and not sent to the resolver.
        if (SocketAddress literal{name->first, name->second}; literal.valid()) {
            dst = literal;
        }
    }
    SocketAddress src = event.source != nullptr ? *event.source : SocketAddress{};
    std::unique_ptr<VpnConnection> owned = make_vpn_connection(event.id, TunnelAddressPair{src, dst}, event.protocol);
    VpnConnection* conn = owned.get();
    records_.emplace(conn, std::move(owned));
    conn->listener = listener;
    conn->app_name = std::string{event.app_name};
    conn->set(VCF_CAN_MIGRATE);
    if (is_profiling_enabled()) {
        conn->request_time_ns = monotonic_time_ns();
    }
    conn_dbg(conn, "New client connection request: {}->{} (proto: {})", conn->addr.src, conn->addr.dst, conn->proto);
    // Must come before the routing below, because complete_connect_request and the application's
    // answer find the connection by its id.
    register_connection(conn);

    uint64_t id = event.id;
    // The tunnel's own listeners get their route without asking the application: the resolver
    // takes the default route, the DNS proxy the endpoint, the DNS handler whatever its event
    // says. Loopback goes direct unless it targets port 53. Everything else becomes a
    // VCE_CONNECT_REQUEST, whose answer finalize_connect_action takes by id.
    if (listener != nullptr && resolver_ != nullptr && listener.get() == resolver_.get()) {
        complete_connect_request(id, std::nullopt);
    } else if (listener != nullptr && listener == vpn_->dns_proxy_listener) {
        complete_connect_request(id, VPN_CA_FORCE_REDIRECT);
    } else if (is_dns_handler_listener(listener.get())) {
        complete_connect_request(id, event.dns_bypass ? VPN_CA_FORCE_BYPASS : VPN_CA_FORCE_REDIRECT);
    } else if (announced_loopback && !conn->has(VCF_DNS_PORT)) {
        conn_dbg(conn, "Routing loopback connection directly");
        complete_connect_request(id, VPN_CA_FORCE_BYPASS);
    } else {
        VpnConnectRequestEvent request;
        request.id = id;
        request.protocol = conn->proto;
        request.src = conn->addr.src.c_sockaddr();
        // The request only borrows its pointers, from this string and from the record, so they are
        // good for the duration of the handler call and no longer.
        std::string name;
        if (const SocketAddress* address = address_of(conn->addr.dst)) {
            request.dst = address->c_sockaddr();
        } else {
            name = std::get<NamePort>(conn->addr.dst).first;
            request.dst_name = name.c_str();
            request.dst_port = std::get<NamePort>(conn->addr.dst).second;
        }
        request.app_name = conn->app_name.c_str();
        if (vpn_->handler.func != nullptr) {
            vpn_->handler.func(vpn_->handler.arg, VCE_CONNECT_REQUEST, &request);
        }
    }
}

// Combines the application's answer with the exclusion list. A forced action, a reject and DNS
// traffic stand as answered; a name is matched as it is, and an address through the tags learned
// from earlier lookups. The result is empty for an unknown id, but also for a suspect address,
// whose action stays open until its payload shows the domain.
std::optional<VpnConnectAction> Tunnel::finalize_connect_action(const VpnConnectRequestResult& answer) {
    VpnConnection* conn = find_client(answer.id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Got complete connect request result for inexistent or already closed connection: {}", id_,
               answer.id);
        return std::nullopt;
    }
    if (answer.appname != nullptr && answer.appname[0] != '\0') {
        conn->app_name = answer.appname;
    }
    conn->uid = answer.uid;
    std::optional<VpnConnectAction> action = answer.action;
    if (*action != VPN_CA_DEFAULT || conn->has(VCF_DNS_PORT)) {
        conn->final_action = action;
    } else if (const auto* name = std::get_if<NamePort>(&conn->addr.dst)) {
        if (vpn_->domain_filter.match_domain(name->first)) {
            conn->final_action = excluded_action();
            report_connection_info(conn, {});
        } else {
            conn->final_action = action;
        }
    } else {
        const SocketAddress& address = std::get<SocketAddress>(conn->addr.dst);
        // Tags pair an address with an application name; pass_through_domain_lookup adds them when
        // it finds a domain, so a later connection to the same address can be routed from the
        // start.
        DomainFilterMatchResult match = vpn_->domain_filter.match_tag({address, conn->app_name});
        switch (match.status) {
            case DFMS_NO_MATCH:
                conn->final_action = action;
                break;
            case DFMS_MATCH:
                conn_dbg(conn, "Connection will be excluded");
                conn->final_action = excluded_action();
                report_connection_info(conn, match.domain.value_or(std::string{}));
                break;
            case DFMS_SUSPECT:
                // Only ports in the scannable ranges are flagged. On other ports a suspect address
                // is routed like an ordinary one.
                if (port_ranges_contain(vpn_->exclusions_scannable_ports, address.port())) {
                    conn_dbg(conn, "Connection may target excluded host");
                    conn->set(VCF_SUSPECT);
                }
                break;
        }
    }
    conn_dbg(conn, "Final action: {}", action_name(conn->final_action));
    return conn->final_action;
}

// Turns an action into an upstream. Forced actions win outright and a reject gives null. For the
// default action the tests run in order: the DNS handler's own connections, port 53, addresses
// whose domain is still to be found, and finally the route of the mode.
std::shared_ptr<ServerUpstream> Tunnel::select_upstream(std::optional<VpnConnectAction> action,
                                                        const VpnConnection* conn) {
    switch (action.value_or(VPN_CA_DEFAULT)) {
        case VPN_CA_FORCE_REDIRECT:
            return endpoint();
        case VPN_CA_FORCE_BYPASS:
            return bypass();
        case VPN_CA_DEFAULT:
            break;
        default:
            return nullptr;
    }
    if (conn == nullptr) {
        return default_upstream();
    }
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    // Has to come before the port 53 test, which would send the DNS handler's own queries back to
    // the DNS handler.
    if ((listener != nullptr && is_dns_handler_listener(listener.get())) ||
        (listener == nullptr && dns_handler_ == nullptr)) {
        return endpoint();
    }
    // Without a DNS handler port 53 takes the mode's route like any other port.
    if (conn->has(VCF_DNS_PORT) && dns_handler_ != nullptr) {
        return dns_handler_;
    }
    const SocketAddress* address = address_of(conn->addr.dst);
    // The fake upstream holds the connection while the client's first bytes are searched for a
    // domain, before a real route is chosen. A connection already on it is excluded by
    // VCF_ON_FAKE; without that test, moving it off would select the fake upstream again.
    if (conn->has(VCF_DOMAIN_LOOKUP) && !conn->has(VCF_ON_FAKE) &&
        (conn->has(VCF_SUSPECT) || vpn_->exclusions_tcp_early_ack_enabled) && address != nullptr &&
        port_ranges_contain(vpn_->exclusions_scannable_ports, address->port())) {
        return fake_upstream_;
    }
    return default_upstream();
}

// Carries out a routing decision: records it in the flags, refuses unreachable addresses, and then
// either starts resolving a name or opens the server side. It can run inside the listener's own
// connect event, so refusals are posted rather than delivered on the spot.
void Tunnel::complete_connect_request(uint64_t client_id, std::optional<VpnConnectAction> action) {
    VpnConnection* conn = find_client(client_id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Got complete connect request result for inexistent or already closed connection: {}", id_,
               client_id);
        return;
    }
    if (is_profiling_enabled() && conn->request_time_ns != 0) {
        int64_t elapsed = monotonic_time_ns() - conn->request_time_ns;
        if (elapsed > int64_t(get_profiling_threshold_ns())) {
            errlog(log_, "[{}] Connection request [L:{}] completed after {} ms, threshold: {} ms", id_, client_id,
                   double(elapsed) / 1e6, double(get_profiling_threshold_ns()) / 1e6);
        }
    }
    const SocketAddress* address = address_of(conn->addr.dst);
    switch (action.value_or(VPN_CA_DEFAULT)) {
        case VPN_CA_DEFAULT:
            // Payload is searched only for a default-routed address outside port 53. A name needs
            // no search, and a forced route would not change with the result.
            conn->set(VCF_DOMAIN_LOOKUP, address != nullptr && !conn->has(VCF_DNS_PORT));
            break;
        case VPN_CA_FORCE_BYPASS:
            conn->set(VCF_FORCED_BYPASS);
            break;
        case VPN_CA_FORCE_REDIRECT:
            conn->set(VCF_FORCED_REDIRECT);
            break;
        case VPN_CA_REJECT:
            close_client_side_connection(conn, ECONNREFUSED, true);
            return;
    }
    std::shared_ptr<ServerUpstream> upstream = select_upstream(action, conn);
    if (address != nullptr) {
        bool unreachable = !address->is_ipv4() && !address->is_ipv6();
        if (!unreachable) {
            std::shared_ptr<ServerUpstream> ep = endpoint();
            std::shared_ptr<ServerUpstream> bp = bypass();
            // A suspect may be moved between endpoint and bypass once its domain is known, so each
            // of the two that exists must support its address family. For example, an IPv6 suspect
            // is refused when the endpoint offers IPv4 only, even if the bypass could reach it; an
            // ordinary connection is tested against its own upstream alone.
            unreachable = (conn->has(VCF_SUSPECT) && ((ep != nullptr && !can_reach(ep.get(), *address)) ||
                                                      (bp != nullptr && !can_reach(bp.get(), *address)))) ||
                          (upstream != nullptr && !can_reach(upstream.get(), *address));
        }
        if (unreachable) {
            conn_dbg(conn, "Closing as destination is considered unreachable");
            close_client_side_connection(conn, ENETUNREACH, true);
            return;
        }
    } else if (start_destination_resolve(conn, action.value_or(VPN_CA_DEFAULT))) {
        return;
    }
    open_on_upstream(conn, upstream);
}

// True when the name's route is settled by a resolution first (started or refused).
bool Tunnel::start_destination_resolve(VpnConnection* conn, VpnConnectAction action) {
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    // Connections of the DNS proxy itself are opened with the name as it is.
    if ((listener != nullptr && listener == vpn_->dns_proxy_listener) ||
        (listener == nullptr && vpn_->dns_proxy_listener == nullptr)) {
        return false;
    }
    const std::string& name = std::get<NamePort>(conn->addr.dst).first;
    bool bypassed = false;
    switch (action) {
        case VPN_CA_FORCE_BYPASS:
            bypassed = true;
            break;
        case VPN_CA_FORCE_REDIRECT:
            bypassed = false;
            break;
        case VPN_CA_DEFAULT:
            // Comparing the match with the mode covers four cases: a listed name is bypassed in
            // general mode and tunnelled in selective mode, an unlisted one the other way round.
            bypassed = vpn_->domain_filter.match_domain(name) == (vpn_->mode == VPN_MODE_GENERAL);
            break;
        default:
            return false;
    }
    if (!bypassed && vpn_->dns_proxy_listener == nullptr) {
        return false;  // the endpoint resolves the name
    }
    std::optional<uint32_t> resolve_id;
    if (resolver_ != nullptr) {
        resolve_id = resolver_->resolve(VDRQ_FOREGROUND, name, VDR_RECORD_A | VDR_RECORD_AAAA,
                                        {&Tunnel::resolve_result_entry, this});
    }
    if (!resolve_id.has_value()) {
        conn_dbg(conn, "Failed to start target name resolving");
        // Counts as settled: the caller gets true and must not open the connection, since its
        // refusal is already on the way.
        close_client_side_connection(conn, ECONNREFUSED, true);
        return true;
    }
    conn_dbg(conn, "Started resolving destination hostname");
    // Ties the answer to the client id, not to the record, which may be gone by then. The state
    // set next lets destroy_connection know that there is a waiter to cancel.
    resolve_waiters_[*resolve_id] = conn->client_id;
    conn->state = CONNS_WAITING_RESOLVE;
    return true;
}

// Opens the server side and moves the record to the state in which it waits for on_server_opened.
// Failures are posted as refusals, because this may still be inside the listener's connect event.
void Tunnel::open_on_upstream(VpnConnection* conn, const std::shared_ptr<ServerUpstream>& upstream) {
    conn->upstream = upstream;
    if (!endpoint_session_ && upstream != nullptr && upstream == vpn_->endpoint_upstream) {
        conn_dbg(conn, "Rejecting connection redirected to endpoint we're not connected to");
        // The record was never opened on the endpoint, so it must not look attached to it when the
        // client side closes.
        conn->upstream.reset();
        close_client_side_connection(conn, 0, true);
        return;
    }
    uint64_t client_id = conn->client_id;
    uint64_t server_id = NON_ID;
    if (upstream != nullptr) {
        conn->set(VCF_ON_FAKE, upstream == fake_upstream_);
        server_id = upstream->open_connection(conn->addr, conn->proto, conn->app_name);
        if (server_id == NON_ID) {
            conn_dbg(conn, "Upstream failed to open connection");
        }
    } else {
        conn_dbg(conn, "Upstream was not selected");
    }
    // Opening may run callbacks that close the connection, so the old pointer is not trusted after
    // the call.
    conn = find_client(client_id);
    if (conn == nullptr) {
        return;
    }
    if (server_id == NON_ID) {
        close_client_side_connection(conn, 0, true);
        return;
    }
    conn->server_id = server_id;
    conn->state = CONNS_WAITING_RESPONSE;
    conn_dbg(conn, "Connecting...");
    // The second registration, which adds the server id so that the upstream's events find the
    // record.
    register_connection(conn);
    // Tells the DNS handler which connection carries the resolver's queries, so that it can tell
    // them from the clients'.
    if (conn->has(VCF_DNS_PORT) && dns_handler_ != nullptr && resolver_ != nullptr) {
        if (auto listener = conn->listener.lock(); listener.get() == resolver_.get()) {
            dns_handler_->notify_vpn_resolver_connection(server_id);
        }
    }
    do_health_check(upstream, false);
}

void Tunnel::resolve_result_entry(void* arg, uint32_t resolve_id, const VpnDnsResolveResult& result) {
    static_cast<Tunnel*>(arg)->on_destination_resolve_result(resolve_id, result);
}

std::shared_ptr<ServerUpstream> Tunnel::checking_upstream(const VpnConnection* conn, const SocketAddress& address,
                                                          bool forced_default) {
    if (forced_default) {
        return default_upstream();
    }
    // Matched by address alone, without the application name that finalize_connect_action
    // includes.
    if (vpn_->domain_filter.match_tag({address, std::string{}}).status == DFMS_MATCH) {
        conn_dbg(conn, "Resolved address matches exclusions");
        return excluded_upstream();
    }
    return default_upstream();
}

// Continues a connection that waited for its name. The waiter is erased in every branch that finds
// one, so a further result for the same id is ignored. The first usable address wins; an error or
// an answer with no reachable address refuses the client.
void Tunnel::on_destination_resolve_result(uint32_t resolve_id, const VpnDnsResolveResult& result) {
    auto waiter = resolve_waiters_.find(resolve_id);
    if (waiter == resolve_waiters_.end()) {
        dbglog(log_, "[{}] Resolve result waiter isn't found: id={}", id_, resolve_id);
        return;
    }
    uint64_t client_id = waiter->second;
    VpnConnection* conn = find_client(client_id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Connection is closed: resolve_id={} conn_id=[L:{}]", id_, resolve_id, client_id);
        resolver_->cancel(resolve_id);
        resolve_waiters_.erase(waiter);
        return;
    }
    if (conn->state != CONNS_WAITING_RESOLVE) {
        conn_dbg(conn, "Connection has invalid state: {}", enum_name(conn->state));
        resolver_->cancel(resolve_id);
        resolve_waiters_.erase(waiter);
        close_client_side_connection(conn, ECONNREFUSED, false);
        return;
    }
    if (std::holds_alternative<VpnDnsResolveError>(result)) {
        conn_dbg(conn, "Couldn't resolve destination hostname");
        resolve_waiters_.erase(waiter);
        close_client_side_connection(conn, 0, false);
        return;
    }
    // The first answer with addresses settles the matter, and whatever else was asked under this
    // id is no longer needed.
    resolver_->cancel(resolve_id);
    resolve_waiters_.erase(waiter);
    bool forced = conn->has(VCF_FORCED_BYPASS) || conn->has(VCF_FORCED_REDIRECT);
    uint16_t port = port_of(conn->addr.dst);
    std::optional<SocketAddress> chosen;
    for (SocketAddress address : std::get<std::vector<SocketAddress>>(result)) {
        conn_dbg(conn, "Checking: {}", address);
        // The port comes from the original request. If a name with port 443 resolves to an IPv6
        // and then an IPv4 address and the upstream has IPv4 only, the first is skipped and the
        // second is opened with port 443.
        address.set_port(port);
        std::shared_ptr<ServerUpstream> checking = checking_upstream(conn, address, forced);
        if (checking != nullptr && can_reach(checking.get(), address)) {
            chosen = address;
            break;
        }
        conn_dbg(conn, "{} is unreachable", address);
    }
    if (!chosen.has_value()) {
        conn_dbg(conn, "Suitable address not found");
        close_client_side_connection(conn, 0, false);
        return;
    }
    conn_dbg(conn, "Resolved address: {}", *chosen);
    std::shared_ptr<ServerUpstream> upstream = conn->has(VCF_FORCED_BYPASS) ? bypass()
                                               : conn->has(VCF_FORCED_REDIRECT)
                                                   ? endpoint()
                                                   : checking_upstream(conn, *chosen, false);
    conn->upstream = upstream;
    // From here on the record counts as one with an address destination; the name it was requested
    // with is no longer kept in it.
    conn->addr.dst = *chosen;
    uint64_t server_id =
        upstream != nullptr ? upstream->open_connection(conn->addr, conn->proto, conn->app_name) : NON_ID;
    // The same precaution as in open_on_upstream: the connection may have been closed while the
    // upstream was opening it.
    conn = find_client(client_id);
    if (conn == nullptr) {
        return;
    }
    if (server_id == NON_ID) {
        close_client_side_connection(conn, 0, false);
        return;
    }
    conn->server_id = server_id;
    conn->state = CONNS_WAITING_RESPONSE;
    conn_trace(conn, "Connecting...");
    register_connection(conn);
    do_health_check(upstream, false);
}

// Resolves the domains of the exclusion list in the background and schedules itself again. Queued
// background queries are cancelled first, so an older list does not compete with the new one. The
// task is renewed even if resolving is skipped, so a later round can start the queries once an
// endpoint exists.
void Tunnel::on_exclusions_updated() {
    if (resolver_ != nullptr) {
        resolver_->cancel_queues({VDRQ_BACKGROUND});
    }
    if (vpn_->endpoint_upstream != nullptr && vpn_->exclusions_preresolve_enabled) {
        std::vector<std::string_view> domains = vpn_->domain_filter.get_resolvable_domains();
        size_t limit = vpn_->exclusions_preresolve_max_queries == 0 ? VPN_DEFAULT_PRERESOLVE_MAX_QUERIES
                                                                    : vpn_->exclusions_preresolve_max_queries;
        // A configured maximum of 0 means the built-in default. With a maximum of 100 and 250
        // domains, the first 100 are queried and the rest are left out.
        size_t n = std::min(domains.size(), limit);
        for (size_t i = 0; i < n; ++i) {
            std::optional<uint32_t> started;
            if (resolver_ != nullptr) {
                started = resolver_->resolve(VDRQ_BACKGROUND, domains[i], VDR_RECORD_A | VDR_RECORD_AAAA, {});
            }
            if (!started.has_value()) {
                dbglog(log_, "[{}] Failed to start resolve of {}", id_, domains[i]);
            }
        }
    } else {
        dbglog(log_, "[{}] Skipping exclusions resolve: {}", id_,
               vpn_->exclusions_preresolve_enabled ? "not connected to endpoint" : "disabled");
    }
    exclusions_resolve_task_ = event_loop::schedule(
        vpn_->ev_loop,
        [this] {
            // The running task gives up its id first, because on_exclusions_updated stores the
            // next one in the same member.
            exclusions_resolve_task_.release();
            on_exclusions_updated();
        },
        EXCLUSIONS_RESOLVE_PERIOD_MS);
}

// Sends an echo request along the route its target would get, matched by address alone. A result
// of -1 tells the listener that it was refused, either for lack of a connection or because the
// manager did not accept it. Registration comes before sending, so that a quick reply finds its
// request.
void Tunnel::on_icmp_request(IcmpEchoRequestEvent& event) {
    if (!vpn_->is_connected()) {
        dbglog(log_, "[{}] Cannot send ICMP requests at the moment", id_);
        event.result = -1;
        return;
    }
    if (icmp_manager_.register_request(event.request) != 0) {
        event.result = -1;
        return;
    }
    std::shared_ptr<ServerUpstream> upstream =
        vpn_->domain_filter.match_tag({event.request.peer, std::string{}}).status == DFMS_MATCH ? excluded_upstream()
                                                                                                : default_upstream();
    if (upstream != nullptr) {
        upstream->on_icmp_request(event);
        do_health_check(upstream, false);
    }
}

void Tunnel::icmp_reply_entry(void* arg, const IcmpEchoReply& reply) {
    static_cast<Tunnel*>(arg)->icmp_reply_handler(reply);
}

// Replies raised by the ICMP manager itself arrive here; those from an upstream come through
// upstream_handler and are passed on there.
void Tunnel::icmp_reply_handler(const IcmpEchoReply& reply) {
    if (vpn_->client_listener != nullptr) {
        vpn_->client_listener->handle_icmp_echo_reply(reply);
    }
}

// Events of the upstreams.

void Tunnel::on_server_opened(const std::shared_ptr<ServerUpstream>& upstream, uint64_t id) {
    VpnConnection* conn = find_server(id);
    if (conn == nullptr) {
        // The client side is gone, so nothing would ever use or close this server side; the
        // upstream is told to drop it.
        warnlog(log_, "[{}] Got server connect result for inexistent or already closed connection: {}", id_, id);
        if (upstream != nullptr) {
            upstream->close_connection(id, false, true);
        }
        return;
    }
    if (!matches(conn, upstream.get())) {
        conn_log(LOG_LEVEL_WARN, conn, "Upstream mismatch");
        if (upstream != nullptr) {
            upstream->close_connection(id, false, true);
        }
        return;
    }
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (listener == nullptr) {
        conn_dbg(conn, "Listener was deleted");
        return;
    }
    switch (conn->state) {
        case CONNS_WAITING_RESPONSE_MIGRATING:
            complete_migration(upstream, conn);
            break;
        case CONNS_WAITING_RESPONSE:
            conn_dbg(conn, "Successfully made tunnel ({})", names_of(upstream.get()).upstream);
            report_connection_info(conn, conn->lookup_result.domain);
            // Set before the listener is told, because it may report the acceptance from inside
            // that call, and on_connection_accepted insists on this state.
            conn->state = CONNS_WAITING_ACCEPT;
            listener->complete_connect_request(conn->client_id, CCR_PASS);
            break;
        case CONNS_REJECTED:
            conn_dbg(conn, "Connection was rejected while waiting for upstream response, state={}, event={}",
                     enum_name(conn->state), enum_name(SERVER_EVENT_CONNECTION_OPENED));
            // The client was refused while the upstream was still connecting, so the server side
            // that has just opened has no use.
            upstream->close_connection(id, false, true);
            break;
        default:
            conn_log(LOG_LEVEL_ERROR, conn, "Connection has invalid state: {} (event={})", enum_name(conn->state),
                     enum_name(SERVER_EVENT_CONNECTION_OPENED));
            upstream->close_connection(id, false, true);
            break;
    }
}

// The upstream has finished with this connection. If a client is still attached, its side is
// closed and the record goes with the listener's close report; otherwise the record is destroyed
// at once. That second case also ends connections the client closed first and old records left
// over from a migration.
void Tunnel::on_server_closed(uint64_t id) {
    VpnConnection* conn = find_server(id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Got close event for nonexistent or already closed connection: R:{}", id_, id);
        destroy_connection(NON_ID, id);
        return;
    }
    conn_dbg(conn, "Connection closed");
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (conn->client_id != NON_ID && find_client(conn->client_id) == conn && listener != nullptr) {
        // With the server entry gone, on_client_closed finds no server side and destroys the
        // record instead of asking the upstream to close it once more.
        server_side_.erase(id);
        ++server_side_changes_;
        listener->turn_read(conn->client_id, false);
        close_client_side_connection(conn, 0, false);
    } else {
        destroy_connection(conn->client_id, id);
    }
}

// Passes server data to the client, after the domain search if that is still running. The result
// is the number of bytes the client side took, 0 if it has no room, or -1 if the connection is
// unknown, belongs to another upstream or has lost its listener.
void Tunnel::on_server_read(const std::shared_ptr<ServerUpstream>& upstream, ServerReadEvent& event) {
    VpnConnection* conn = find_server(event.id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Got data from server for inexistent or already closed connection: {}", id_, event.id);
        event.result = -1;
        return;
    }
    if (!matches(conn, upstream.get())) {
        conn_log(LOG_LEVEL_WARN, conn, "Upstream mismatch");
        event.result = -1;
        return;
    }
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (listener == nullptr) {
        conn_dbg(conn, "Listener was deleted");
        event.result = -1;
        return;
    }
    conn_trace(conn, "Received {} bytes from server", event.length);
    if (conn->has(VCF_DOMAIN_LOOKUP)) {
        TunnelDomainLookupAction action = pass_through_domain_lookup(conn, true, event.data, event.length);
        conn_dbg(conn, "tdla={}", enum_name(action));
        switch (action) {
            case TDLA_BLOCK:
                conn_dbg(conn, "Blocking QUIC connection (unknown domain), rejecting as unreachable");
                block_client_side_connection_unreachable(conn);
                return;
            // The server has already answered, so the connection cannot be moved any more and is
            // closed. The lookup has stored a tag for this address, by which
            // finalize_connect_action can route the client's next attempt.
            case TDLA_SHUTDOWN:
                conn_dbg(conn, "Server: Connection had been routed {}, closing it to re-route",
                         names_of(upstream.get()).route);
                close_client_side_connection(conn, 0, false);
                return;
            case TDLA_DONE:
                conn->set(VCF_DOMAIN_LOOKUP, false);
                break;
            default:
                break;
        }
    }
    uint64_t client_id = conn->client_id;
    uint64_t server_id = conn->server_id;
    // Comparing the counter spares a table lookup for every chunk: as long as it has not moved, no
    // record was destroyed and conn is still valid.
    uint64_t changes = server_side_changes_;
    ssize_t n = listener->send(client_id, event.data, event.length);
    // The send may close or replace records; only then is the record looked up again.
    if (server_side_changes_ != changes || server_id != event.id) {
        conn = find_server(server_id);
    }
    // Nothing taken of something is no room; an empty datagram is taken whole.
    if (n == 0 && event.length != 0) {
        // An empty window pauses the server side; on_client_data_sent opens it again with the
        // listener's current numbers.
        upstream->update_flow_control(server_id, {});
    } else if (n >= 0) {
        if (conn != nullptr) {
            conn->download += uint64_t(n);
            if (conn->has(VCF_STATS)) {
                statistics_->add_download(client_id, uint64_t(n));
            }
        }
        TcpFlowCtrlInfo info = listener->flow_control_info(client_id);
        HC_LOG(log_, LOG_LEVEL_TRACE, "[{}] [L:{}-R:{}] Can send to client side: {} bytes", id_, int64_t(client_id),
               int64_t(server_id), info.send_buffer_size);
        upstream->update_flow_control(server_id, info);
    } else {
        HC_LOG(log_, LOG_LEVEL_DEBUG, "[{}] [L:{}-R:{}] Failed to send data from server", id_, int64_t(client_id),
               int64_t(server_id));
    }
    event.result = int(n);
}

// The upstream has sent client data on, so that amount is released at the listener and reading
// from the client follows the room that is left. An event of length 0 still does this and thus
// serves as a notice that there is room again.
void Tunnel::on_server_data_sent(const std::shared_ptr<ServerUpstream>& upstream, const ServerDataSentEvent& event) {
    VpnConnection* conn = find_server(event.id);
    if (conn == nullptr) {
        return;
    }
    if (!matches(conn, upstream.get())) {
        conn_log(LOG_LEVEL_WARN, conn, "Upstream mismatch");
        if (upstream != nullptr) {
            upstream->close_connection(event.id, false, true);
        }
        return;
    }
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (listener == nullptr) {
        conn_dbg(conn, "Listener was deleted");
        upstream->close_connection(event.id, false, true);
        return;
    }
    // During a migration reading from the client is held back, and this event must not turn it on
    // again.
    if (conn->state != CONNS_CONNECTED) {
        return;
    }
    uint64_t client_id = conn->client_id;
    listener->consume(client_id, event.length);
    size_t avail = upstream->available_to_send(event.id);
    listener->turn_read(client_id, avail != 0);
    conn = find_server(event.id);
    if (conn == nullptr) {
        return;
    }
    if (event.length != 0) {
        conn_trace(conn, "{} bytes sent to server (can send to server side: {} bytes)", event.length, avail);
    }
    if (!conn->pending_packets.empty()) {
        // Room has appeared, so packets held back earlier can go. They are sent from a task and
        // not from inside the upstream's event.
        schedule_buffered_data(conn);
    }
}

// An error without a connection id ends all connections on the upstream. One that hits a migration
// target goes to fail_migration, because the client is attached to a different record. Otherwise
// this works like on_server_closed, except that the error code reaches the client.
void Tunnel::on_server_error(const std::shared_ptr<ServerUpstream>& upstream, const ServerError& event) {
    if (event.id == NON_ID) {
        close_upstream_connections(upstream.get());
        return;
    }
    VpnConnection* conn = find_server(event.id);
    if (conn == nullptr) {
        destroy_connection(NON_ID, event.id);
        return;
    }
    if (conn->state == CONNS_WAITING_RESPONSE_MIGRATING) {
        fail_migration(conn, event);
        return;
    }
    const char* text = event.error.text != nullptr ? event.error.text : "";
    if (conn->state == CONNS_WAITING_RESPONSE) {
        conn_dbg(conn, "Failed to make tunnel: {} ({})", text, event.error.code);
    } else {
        conn_dbg(conn, "Server closed connection in state: {}, with error: {} ({})", enum_name(conn->state), text,
                 event.error.code);
    }
    if (conn->client_id != NON_ID && find_client(conn->client_id) == conn) {
        server_side_.erase(event.id);
        ++server_side_changes_;
        // While the request is still open the code shapes the answer: ETIMEDOUT becomes CCR_DROP,
        // ENETUNREACH becomes CCR_UNREACH. On a connection already answered, a nonzero code makes
        // the close abortive.
        close_client_side_connection(conn, event.error.code, false);
    } else {
        destroy_connection(conn->client_id, event.id);
    }
}

// Events of the listeners.

void Tunnel::on_connection_accepted(const std::shared_ptr<ClientListener>& listener, uint64_t id) {
    VpnConnection* conn = find_client(id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Got accepted event for inexistent or already closed connection: {}", id_, id);
        return;
    }
    if (conn->state != CONNS_WAITING_ACCEPT) {
        conn_dbg(conn, "Connection has invalid state: {} (event={}), will be closed", enum_name(conn->state),
                 enum_name(CLIENT_EVENT_CONNECTION_ACCEPTED));
        close_client_side_connection(conn, -1, true);
        return;
    }
    // Set before reading is enabled, because data may arrive inside turn_read, and
    // relay_client_data accepts it only in a connected state.
    conn->state = CONNS_CONNECTED;
    listener->turn_read(id, true);
    conn = find_client(id);
    if (conn == nullptr) {
        return;
    }
    if (std::shared_ptr<ServerUpstream> upstream = conn->upstream.lock(); upstream != nullptr) {
        upstream->update_flow_control(conn->server_id, listener->flow_control_info(id));
        // Statistics cover only connections that come from the client listener and go through the
        // endpoint.
        if (is_client_listener(listener.get()) && upstream == vpn_->endpoint_upstream) {
            conn->set(VCF_STATS);
            statistics_->add(id);
        }
    }
    // The client may have finished sending before it was accepted; on_client_read_shutdown only
    // noted that, and it is passed on now.
    if (conn->send_shutdown_pending && conn->pending_packets.empty()) {
        shutdown_server_send(conn);
    }
}

// The client side is gone. If the server side is alive, only the client entry is removed and the
// upstream is asked to close; the record stays until on_server_closed destroys it. In all other
// cases it is destroyed right away.
void Tunnel::on_client_closed(uint64_t id) {
    VpnConnection* conn = find_client(id);
    if (conn == nullptr) {
        return;
    }
    conn_dbg(conn, "Connection closed");
    // The upstream's session is ending or paused, so there is nobody to ask for a close.
    if (conn->has(VCF_CLOSING)) {
        destroy_connection(id, conn->server_id);
        return;
    }
    std::shared_ptr<ServerUpstream> upstream = conn->upstream.lock();
    if (conn->server_id != NON_ID && find_server(conn->server_id) == conn && upstream != nullptr) {
        if (conn->state == CONNS_CONNECTED) {
            upstream->update_flow_control(conn->server_id, {});
        }
        client_side_.erase(id);
        upstream->close_connection(conn->server_id, true, true);
    } else {
        destroy_connection(id, conn->server_id);
    }
}

// Call this only when no packets are held, since nothing can follow once the upstream has been
// told. The flag is cleared first, so the notice goes out once.
void Tunnel::shutdown_server_send(VpnConnection* conn) {
    conn->send_shutdown_pending = false;
    if (std::shared_ptr<ServerUpstream> upstream = conn->upstream.lock();
        upstream != nullptr && conn->server_id != NON_ID) {
        conn_dbg(conn, "Client finished sending, shutting down the server side's input");
        upstream->shutdown_send(conn->server_id);
    }
}

// The client will send no more but can still receive. The notice must reach the server after the
// last held packet, so it is noted in the record and passed on when the queue is empty.
void Tunnel::on_client_read_shutdown(uint64_t id) {
    VpnConnection* conn = find_client(id);
    if (conn == nullptr) {
        return;
    }
    switch (conn->state) {
        case CONNS_CONNECTED:
            conn->send_shutdown_pending = true;
            if (conn->pending_packets.empty()) {
                shutdown_server_send(conn);
            } else {
                // Tries to drain the queue now and passes the notice on itself if that succeeds.
                // If packets remain, on_server_data_sent schedules another round.
                send_buffered_data(id);
            }
            break;
        case CONNS_WAITING_ACCEPT:
        case CONNS_CONNECTED_MIGRATING:
            // Told once the connection is accepted or its new server side is open.
            conn->send_shutdown_pending = true;
            break;
        default: {
            // Not connected yet: the connection ends here, on both sides.
            std::shared_ptr<ClientListener> listener = conn->listener.lock();
            // Runs first, so the close that the listener reports later finds no client entry. The
            // listener is held above because this call can free the record.
            on_client_closed(id);
            if (listener != nullptr) {
                listener->close_connection(id, false, true);
            }
            break;
        }
    }
}

// Takes data from a client. The result says how many bytes were accepted, and a result of 0 means
// the listener has to offer the same data again later; -1 means the connection cannot carry it.
void Tunnel::on_client_read(const std::shared_ptr<ClientListener>& listener, ClientReadEvent& event) {
    VpnConnection* conn = find_client(event.id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Got data from client for inexistent or already closed connection: {}", id_, event.id);
        event.result = -1;
        return;
    }
    std::shared_ptr<ServerUpstream> upstream = conn->upstream.lock();
    if (upstream == nullptr) {
        conn_dbg(conn, "Upstream was deleted");
        event.result = -1;
        return;
    }
    do_health_check(upstream, false);
    if (conn->has(VCF_DOMAIN_LOOKUP) && client_data_lookup(conn, listener, event)) {
        return;
    }
    // From here on bytes reach the server, and a new upstream would miss them, so the connection
    // can no longer be moved.
    conn->set(VCF_CAN_MIGRATE, false);
    conn->set(VCF_ON_FAKE, false);
    relay_client_data(conn, listener, upstream, event);
}

// Searches client data for a domain and acts on the outcome. True means the event is dealt with
// and its result set; false means the caller should relay the data to the current upstream as
// usual.
bool Tunnel::client_data_lookup(VpnConnection* conn, const std::shared_ptr<ClientListener>& listener,
                                ClientReadEvent& event) {
    TunnelDomainLookupAction action = pass_through_domain_lookup(conn, false, event.data, event.length);
    conn_dbg(conn, "tdla={}", enum_name(action));
    bool reroute = false;
    switch (action) {
        case TDLA_DONE:
            conn->set(VCF_DOMAIN_LOOKUP, false);
            break;
        case TDLA_PASS:
            break;
        case TDLA_DROP:
            conn_trace(conn, "Dropping packet without closing connection, length: {}", event.length);
            // Counted as taken although it is thrown away, so the listener does not offer it
            // again.
            event.result = int(event.length);
            return true;
        case TDLA_SHUTDOWN:
            // The domain is on the exclusion list, so the action becomes the opposite of the
            // mode's default and the connection has to change sides.
            conn->final_action = excluded_action();
            conn->set(VCF_DOMAIN_LOOKUP, false);
            reroute = true;
            break;
        case TDLA_BLOCK:
            conn_dbg(conn, "Blocking QUIC connection (unknown domain), rejecting as unreachable");
            event.result = int(event.length);
            block_client_side_connection_unreachable(conn);
            return true;
        case TDLA_WANT_MORE:
            // The packet is held and reported as taken until the name is complete. With a limit of
            // N, the first N such packets are held and the next one goes on without a name;
            // relay_client_data sends the held ones ahead of it.
            if (conn->lookup_attempts++ < MAX_HELD_LOOKUP_PACKETS) {
                conn_trace(conn, "Adding pending packet, length: {}", event.length);
                conn->pending_packets.emplace_back(event.data, event.data + event.length);
                event.result = int(event.length);
                return true;
            }
            conn_trace(conn, "Exceeded the number of domain lookup attempts");
            break;
    }
    report_connection_info(conn, conn->lookup_result.domain);
    uint64_t client_id = conn->client_id;
    std::shared_ptr<ServerUpstream> current = conn->upstream.lock();
    if (reroute) {
        // Moving works only while no client data has been relayed, which is what the flag stands
        // for.
        if (conn->has(VCF_CAN_MIGRATE)) {
            std::shared_ptr<ServerUpstream> next = select_upstream(conn->final_action, conn);
            conn_dbg(conn, "Client: Connection had been routed {}, migrating to {}", names_of(current.get()).route,
                     names_of(next.get()).migrating_to);
            int result = initiate_connection_migration(conn, next, event.data, event.length);
            if (result < 0) {
                reset_after_failed_migration(client_id, listener, event);
            } else {
                conn->set(VCF_ON_FAKE, false);
                event.result = result;
            }
        } else {
            conn_dbg(conn, "Can't switch upstream in the middle of handshake");
            // Data has already gone to the old server, so the connection is ended from the server
            // side, and its close report then closes the client.
            listener->turn_read(client_id, false);
            if (current != nullptr) {
                current->update_flow_control(conn->server_id, {});
                current->close_connection(conn->server_id, false, true);
            }
            event.result = 0;
        }
        return true;
    }
    if (conn->has(VCF_ON_FAKE)) {
        // Client payload may carry credentials: only its length and a short hex prefix.
        conn_dbg(conn, "Couldn't find domain name for suspect-to-be-exclusion connection, routing it as usual ({})",
                 fmt::format("{} bytes: {}", event.length,
                             encode_to_hex({event.data, std::min(event.length, LOGGED_PACKET_PREFIX)})));
        conn->set(VCF_SUSPECT, false);
        // The fake upstream has served its purpose and a real one takes over. VCF_ON_FAKE is
        // cleared only after the new upstream is selected, because select_upstream reads it to
        // avoid choosing the fake one again.
        int result =
            initiate_connection_migration(conn, select_upstream(VPN_CA_DEFAULT, conn), event.data, event.length);
        conn->set(VCF_ON_FAKE, false);
        if (result < 0) {
            reset_after_failed_migration(client_id, listener, event);
        } else {
            event.result = result;
        }
        return true;
    }
    return false;
}

// Nothing of the event is taken and the client is reset from a posted task, since this runs inside
// the listener's read event. The lookup is needed because the failed attempt may have cost the
// record.
void Tunnel::reset_after_failed_migration(uint64_t client_id, const std::shared_ptr<ClientListener>& listener,
                                          ClientReadEvent& event) {
    listener->turn_read(client_id, false);
    if (VpnConnection* again = find_client(client_id); again != nullptr) {
        close_client_side_connection(again, ECONNRESET, true);
    }
    event.result = 0;
}

// Sends client data to the upstream behind anything that is still held, and turns reading off when
// there is no room. Only the connected states can take data; any other is an error.
void Tunnel::relay_client_data(VpnConnection* conn, const std::shared_ptr<ClientListener>& listener,
                               const std::shared_ptr<ServerUpstream>& upstream, ClientReadEvent& event) {
    uint64_t client_id = conn->client_id;
    switch (conn->state) {
        case CONNS_CONNECTED_MIGRATING:
            // Datagrams are queued until the new server side opens. TCP gets no such queue,
            // because reading was turned off when its migration began.
            if (conn->proto == UDP) {
                conn->pending_packets.emplace_back(event.data, event.data + event.length);
                return;
            }
            break;
        case CONNS_CONNECTED: {
            // Held packets go first to keep the order. If some remain, the new data is refused
            // with 0, and the listener keeps it for later.
            if (!conn->pending_packets.empty()) {
                if (!send_buffered_data(client_id)) {
                    event.result = -1;
                    return;
                }
                conn = find_client(client_id);
                if (conn == nullptr) {
                    event.result = -1;
                    return;
                }
                if (!conn->pending_packets.empty()) {
                    event.result = 0;
                    return;
                }
            }
            uint64_t server_id = conn->server_id;
            conn_trace(conn, "Sending {} bytes", event.length);
            ssize_t n = upstream->send(server_id, event.data, event.length);
            // The upstream may have closed the connection during the send, so the record is looked
            // up again and may be missing below.
            conn = find_client(client_id);
            if (n > 0) {
                if (conn != nullptr) {
                    conn->upload += uint64_t(n);
                    if (conn->has(VCF_STATS)) {
                        statistics_->add_upload(client_id, uint64_t(n));
                    }
                }
                size_t avail = upstream->available_to_send(server_id);
                HC_LOG(log_, LOG_LEVEL_TRACE, "[{}] [L:{}-R:{}] Can send to server side: {} bytes", id_,
                       int64_t(client_id), int64_t(server_id), avail);
                // Reading stops as soon as the upstream reports no room left and resumes with
                // on_server_data_sent.
                listener->turn_read(client_id, avail != 0);
                upstream->update_flow_control(server_id, listener->flow_control_info(client_id));
            } else if (n == 0 && event.length != 0) {
                // Nothing taken of something: no room until DATA_SENT. An empty datagram is taken whole.
                listener->turn_read(client_id, false);
            } else if (n < 0) {
                HC_LOG(log_, LOG_LEVEL_DEBUG, "[{}] [L:{}-R:{}] Failed to send data from client", id_,
                       int64_t(client_id), int64_t(server_id));
            }
            event.result = int(n);
            return;
        }
        default:
            break;
    }
    conn_log(LOG_LEVEL_ERROR, conn, "Connection has invalid state: {} (event={})", enum_name(conn->state),
             enum_name(CLIENT_EVENT_READ));
    event.result = -1;
}

// The client side has delivered server data, so the same amount is released at the upstream and
// its window is set from what the listener can buffer now. This is what lets a server side paused
// by on_server_read go on.
void Tunnel::on_client_data_sent(const std::shared_ptr<ClientListener>& listener, const ClientDataSentEvent& event) {
    VpnConnection* conn = find_client(event.id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Got client sent data event for inexistent or already closed connection: {}", id_, event.id);
        return;
    }
    std::shared_ptr<ServerUpstream> upstream = conn->upstream.lock();
    if (upstream == nullptr || conn->server_id == NON_ID) {
        return;
    }
    uint64_t server_id = conn->server_id;
    upstream->consume(server_id, event.length);
    TcpFlowCtrlInfo info = listener->flow_control_info(event.id);
    upstream->update_flow_control(server_id, info);
    do_health_check(upstream, false);
    if (event.length != 0) {
        HC_LOG(log_, LOG_LEVEL_TRACE, "[{}] [L:{}-R:{}] {} bytes sent to client (can send to client side: {} bytes)",
               id_, int64_t(event.id), int64_t(server_id), event.length, info.send_buffer_size);
    }
}

// Relay helpers.

void Tunnel::schedule_buffered_data(VpnConnection* conn) {
    // The task finds the record by id, as the connection may close before it runs.
    uint64_t client_id = conn->client_id;
    conn->send_task = event_loop::submit(vpn_->ev_loop, [this, client_id] {
        if (VpnConnection* c = find_client(client_id); c != nullptr) {
            // send_buffered_data resets this member, so the running task lets go of its own id
            // first.
            c->send_task.release();
        }
        send_buffered_data(client_id);
    });
}

// Sends held packets in order until the queue is empty or the upstream stops taking them. False
// means the connection, its upstream or its listener is gone, or the send failed; true may still
// leave packets in the queue. With packets of 100 and 50 bytes and an upstream that takes 100 and
// then 20, the first is removed, the second shrinks to 30, and the loop stops.
bool Tunnel::send_buffered_data(uint64_t client_id) {
    VpnConnection* conn = find_client(client_id);
    if (conn == nullptr) {
        dbglog(log_, "[{}] Connection not found: [L:{}]", id_, client_id);
        return false;
    }
    // A scheduled round is no longer needed, as this one does its work.
    conn->send_task.reset();
    std::shared_ptr<ServerUpstream> upstream = conn->upstream.lock();
    if (upstream == nullptr) {
        conn_dbg(conn, "Upstream was deleted");
        return false;
    }
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (listener == nullptr) {
        conn_dbg(conn, "Listener was deleted");
        return false;
    }
    uint64_t server_id = conn->server_id;
    bool took_nothing = false;
    while (!conn->pending_packets.empty()) {
        std::vector<uint8_t>& packet = conn->pending_packets.front();
        conn_trace(conn, "Sending {} bytes from buffered packets", packet.size());
        ssize_t n = upstream->send(server_id, packet.data(), packet.size());
        conn = find_client(client_id);
        if (conn == nullptr) {
            return false;
        }
        if (n < 0) {
            conn_dbg(conn, "Failed to send data: error={}", n);
            return false;
        }
        std::vector<uint8_t>& front = conn->pending_packets.front();
        // Compared before the test for 0, so an empty datagram counts as sent and leaves the queue
        // instead of looking like a lack of room.
        if (size_t(n) == front.size()) {
            conn->upload += uint64_t(n);
            if (conn->has(VCF_STATS)) {
                statistics_->add_upload(client_id, uint64_t(n));
            }
            conn->pending_packets.pop_front();
            continue;
        }
        if (n == 0) {
            conn_dbg(conn, "Sent partially: 0 bytes out of {}, turning off client reads", front.size());
            took_nothing = true;
            break;
        }
        conn_dbg(conn, "Sent partially: {} bytes out of {}", n, front.size());
        conn->upload += uint64_t(n);
        if (conn->has(VCF_STATS)) {
            statistics_->add_upload(client_id, uint64_t(n));
        }
        front.erase(front.begin(), front.begin() + n);
        break;
    }
    size_t avail = upstream->available_to_send(server_id);
    conn_trace(conn, "Can send to server side: {} bytes, upstream sent zero bytes: {}", avail, took_nothing);
    // If the last send took nothing, reading stays off even when the upstream claims to have room.
    listener->turn_read(client_id, avail != 0 && !took_nothing);
    upstream->update_flow_control(server_id, listener->flow_control_info(client_id));
    // The client finished sending while packets were held; now that the last one is out, the
    // server can be told. In a migration this waits until the new server side is in use.
    if (conn = find_client(client_id); conn != nullptr && conn->send_shutdown_pending &&
                                       conn->pending_packets.empty() && conn->state == CONNS_CONNECTED) {
        shutdown_server_send(conn);
    }
    return true;
}

// Traffic triggers these checks; there is no timer here. Only the current endpoint is checked, and
// at most once per configured timeout unless forced. With a timeout of 30000 ms and a last check
// at 100 s, a call at 120 s does nothing and one at 130 s issues a check.
void Tunnel::do_health_check(const std::shared_ptr<ServerUpstream>& upstream, bool forced) {
    if (health_checks_suspended_ || upstream == nullptr || upstream != vpn_->endpoint_upstream) {
        return;
    }
    timeval now = coarse_wall_clock();
    if (!forced && last_health_check_.has_value()) {
        // The wall clock was set back; no check is issued until it has caught up with the last
        // one.
        if (timeval_less(now, *last_health_check_)) {
            return;
        }
        if (timeval_ms(now) - timeval_ms(*last_health_check_) < vpn_->upstream_config.timeout.count()) {
            return;
        }
    }
    upstream->do_health_check();
    last_health_check_ = now;
    dbglog(log_, "[{}] Health check issued", id_);
}

// The flag stops new checks, forced ones too, and the running one is cancelled.
void Tunnel::handle_sleep() {
    health_checks_suspended_ = true;
    if (vpn_->endpoint_upstream != nullptr) {
        vpn_->endpoint_upstream->cancel_health_check();
    }
}

// The flag must be cleared before the call, which would otherwise return at once. Forcing skips
// the period, so the endpoint is tested right after waking.
void Tunnel::handle_wake() {
    health_checks_suspended_ = false;
    do_health_check(vpn_->endpoint_upstream, true);
}

// Domain lookup and migration.

TunnelDomainLookupAction Tunnel::pass_through_domain_lookup(VpnConnection* conn, bool incoming, const uint8_t* data,
                                                            size_t length) {
    // Feeds one chunk to the domain search and says what to do with the connection: go on with or
    // without further searching, hold the packet, drop it, move the connection because its domain
    // is listed, or block it. UDP is searched as QUIC and TCP data goes to the extractor as it is.
    int direction = incoming ? DOMAIN_EXTRACTOR_INCOMING : DOMAIN_EXTRACTOR_OUTGOING;
    DomainExtractorResult outcome;
    if (conn->proto == UDP) {
        std::optional<quic_utils::QuicHeader> header = quic_utils::parse_quic_header(data, length);
        if (header.has_value() && header->type == quic_utils::QuicPacketType::INITIAL) {
            // The keys of QUIC Initial packets derive from the packet's own connection id, so the
            // handshake start can be read here without any session secret.
            std::optional<std::vector<uint8_t>> payload = quic_utils::decrypt_initial(data, length, *header);
            if (!payload.has_value()) {
                // Not readable as an Initial packet, so the search ends and the connection keeps
                // its route.
                return TDLA_DONE;
            }
            outcome = DomainExtractor::proceed(conn->extractor, direction, conn->proto, Uint8View{*payload});
            if (outcome.status == DES_NOT_FOUND) {
                HC_LOG(log_, LOG_LEVEL_DEBUG,
                       "[{}] [L:{}-R:{}] QUIC domain scanner returned unknown, blocking connection", id_,
                       int64_t(conn->client_id), int64_t(conn->server_id));
                return TDLA_BLOCK;
            }
        } else if (header.has_value() && header->type == quic_utils::QuicPacketType::ZERO_RTT) {
            // Early data is encrypted with keys that are not available here, and it must not reach
            // a server before the route is settled. QUIC recovers from lost packets.
            return TDLA_DROP;
        } else {
            std::optional<DomainExtractorResult> cached;
            if (lookup_cache_ != nullptr) {
                std::scoped_lock lock(lookup_cache_->mtx);
                // A flow that is already under way shows no name, so the verdict stored by
                // destroy_connection for the same address pair is used. It is copied while the
                // lock is held.
                if (auto* entry = lookup_cache_->value.get(conn->addr); entry != nullptr) {
                    cached = entry->second;
                }
            }
            if (!cached.has_value()) {
                const SocketAddress* address = address_of(conn->addr.dst);
                // With no verdict stored, port 443 is taken for QUIC with an unknown domain and
                // blocked, while a datagram to another port, say 5000, passes and ends the search.
                return address != nullptr && address->port() == QUIC_PORT ? TDLA_BLOCK : TDLA_DONE;
            }
            conn_dbg(conn, "Found cached result for pass_through_lookuper");
            outcome = std::move(*cached);
        }
    } else {
        outcome = DomainExtractor::proceed(conn->extractor, direction, conn->proto, Uint8View{data, length});
    }
    // Kept in the record for the report to the application and, for UDP, for the shared cache when
    // the record is destroyed.
    conn->lookup_result = outcome;
    switch (outcome.status) {
        case DES_NOT_FOUND:
            conn_dbg(conn, "Gave up to find domain name");
            conn->extractor.reset();
            return TDLA_DONE;
        case DES_FOUND: {
            conn_dbg(conn, "Found domain in {} data: {}", incoming ? "incoming" : "outgoing", outcome.domain);
            bool listed = vpn_->domain_filter.match_domain(outcome.domain);
            const SocketAddress* address = address_of(conn->addr.dst);
            // Stored for unlisted domains too: a later connection from the same application to
            // this address can then be matched without a search.
            vpn_->domain_filter.add_resolved_tag({address != nullptr ? *address : SocketAddress{}, conn->app_name},
                                                 outcome.domain);
            conn->extractor.reset();
            return listed ? TDLA_SHUTDOWN : TDLA_DONE;
        }
        case DES_WAIT_SERVER:
            return TDLA_PASS;
        case DES_WAIT_CLIENT:
            return TDLA_WANT_MORE;
    }
    return TDLA_DONE;
}

// Starts moving a connection to another upstream. A second record without a client id is created
// for the new server side, while the old record keeps the client until complete_migration. The
// result is the number of bytes taken from data, or -1 if the move could not start; the server
// side is opened first, so such a failure leaves the old record as it was.
int Tunnel::initiate_connection_migration(VpnConnection* old_conn, const std::shared_ptr<ServerUpstream>& upstream,
                                          const uint8_t* data, size_t length) {
    if (upstream == nullptr) {
        conn_dbg(old_conn, "Can't start migration due to upstream isn't selected");
        return -1;
    }
    conn_dbg(old_conn, "Migrating to {} upstream", names_of(upstream.get()).migration_target);
    uint64_t server_id = upstream->open_connection(old_conn->addr, old_conn->proto, {});
    if (server_id == NON_ID) {
        conn_dbg(old_conn, "Couldn't open connection on new upstream");
        return -1;
    }
    std::unique_ptr<VpnConnection> owned = make_vpn_connection(NON_ID, old_conn->addr, old_conn->proto);
    VpnConnection* conn = owned.get();
    records_.emplace(conn, std::move(owned));
    conn->server_id = server_id;
    conn->listener = old_conn->listener;
    conn->upstream = upstream;
    conn->state = CONNS_WAITING_RESPONSE_MIGRATING;
    // If the search is not finished, it goes on with the new record.
    conn->set(VCF_DOMAIN_LOOKUP, old_conn->has(VCF_DOMAIN_LOOKUP));
    conn->migrating_client_id = old_conn->client_id;
    conn->app_name = old_conn->app_name;
    conn->lookup_result = old_conn->lookup_result;
    // The answer's uid and action stay with the connection, so resets and reports find it.
    conn->uid = old_conn->uid;
    conn->final_action = old_conn->final_action;
    register_connection(conn);

    int result = 0;
    // A datagram is taken and queued on the old record, where relay_client_data adds those that
    // follow. For TCP, packets held earlier move to the new record, while the current bytes are
    // left with the listener: the result is 0, reading is turned off, and they are offered again
    // afterwards.
    if (old_conn->proto == UDP) {
        old_conn->pending_packets.emplace_back(data, data + length);
        result = int(length);
    } else {
        conn->pending_packets = std::move(old_conn->pending_packets);
        old_conn->pending_packets.clear();
        std::shared_ptr<ClientListener> listener = old_conn->listener.lock();
        if (listener == nullptr) {
            conn_dbg(old_conn, "Listener was deleted");
            return -1;
        }
        listener->turn_read(old_conn->client_id, false);
    }
    old_conn->state = CONNS_CONNECTED_MIGRATING;
    if (std::shared_ptr<ServerUpstream> old_upstream = old_conn->upstream.lock(); old_upstream != nullptr) {
        // The old server side is paused, so it delivers nothing more to the client while the new
        // one is connecting.
        old_upstream->update_flow_control(old_conn->server_id, {});
    }
    do_health_check(upstream, false);
    conn_trace(conn, "Connecting...");
    return result;
}

// The new server side is open and takes over the client: ids are exchanged, the queue is moved,
// the old server side is closed, and then reading resumes.
void Tunnel::complete_migration(const std::shared_ptr<ServerUpstream>& upstream, VpnConnection* conn) {
    VpnConnection* old_conn = find_client(conn->migrating_client_id);
    if (old_conn == nullptr) {
        conn_dbg(conn, "Migrating connection closed while had being connecting to another upstream");
        // The client left during the move. The new record is destroyed when the upstream reports
        // this close.
        upstream->close_connection(conn->server_id, false, true);
        return;
    }
    uint64_t client_id = old_conn->client_id;
    conn->client_id = client_id;
    // Without a client id, the close of the old server side ends just the old record and leaves
    // the client open.
    old_conn->client_id = NON_ID;
    conn->state = CONNS_CONNECTED;
    conn->migrating_client_id = NON_ID;
    conn->send_shutdown_pending = old_conn->send_shutdown_pending;
    register_connection(conn);
    if (conn->proto == UDP) {
        // TCP's queue was moved when the migration began; the datagrams collected since then
        // change over now.
        std::swap(conn->pending_packets, old_conn->pending_packets);
    }
    uint64_t server_id = conn->server_id;
    // Closed synchronously: the old record may be gone once this returns.
    if (std::shared_ptr<ServerUpstream> old_upstream = old_conn->upstream.lock(); old_upstream != nullptr) {
        old_upstream->close_connection(old_conn->server_id, false, false);
    }
    conn = find_client(client_id);
    if (conn == nullptr) {
        return;
    }
    conn_dbg(conn, "Upstream has been switched successfully");
    if (!conn->pending_packets.empty()) {
        // Held packets go out before new data. Reading stays off until send_buffered_data turns it
        // on, and that also passes on a pending end of sending.
        schedule_buffered_data(conn);
        return;
    }
    std::shared_ptr<ClientListener> listener = conn->listener.lock();
    if (listener != nullptr) {
        listener->turn_read(client_id, true);
        upstream->update_flow_control(server_id, listener->flow_control_info(client_id));
    }
    if (conn = find_client(client_id); conn != nullptr && conn->send_shutdown_pending) {
        shutdown_server_send(conn);
    }
}

// The new upstream could not be opened. The old server side is closed as well, and its close
// report then ends the client's connection through on_server_closed. The new record has no client
// side and is destroyed here.
void Tunnel::fail_migration(VpnConnection* conn, const ServerError& event) {
    conn_dbg(conn, "Failed to switch upstream: {} ({})", event.error.text != nullptr ? event.error.text : "",
             event.error.code);
    uint64_t server_id = conn->server_id;
    if (VpnConnection* old_conn = find_client(conn->migrating_client_id); old_conn != nullptr) {
        if (std::shared_ptr<ServerUpstream> old_upstream = old_conn->upstream.lock(); old_upstream != nullptr) {
            old_upstream->close_connection(old_conn->server_id, false, true);
        }
    }
    // An error ends the server side at its upstream: no close report follows for it.
    if (std::shared_ptr<ServerUpstream> upstream = conn->upstream.lock(); upstream != nullptr) {
        upstream->close_connection(server_id, false, true);
    }
    destroy_connection(NON_ID, server_id);
}

}  // namespace hc
