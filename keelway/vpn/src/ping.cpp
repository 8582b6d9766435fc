/*
 * Measures how fast endpoints answer by opening TCP or QUIC connections to them in rounds and
 * timing the first response. ping_start builds one attempt per endpoint, interface, protocol and
 * route. Event-loop tasks then move each attempt from waiting through in_progress to done, where
 * do_prepare either sends it into another round or moves it to finished. When nothing is left to
 * run, do_report hands the finished attempts to the handler one per loop turn and ends with
 * PING_FINISHED. All state hangs off Ping, whose raw pointer the tasks capture, so ping_destroy
 * must cancel them before freeing it.
 */
#include "keelway/vpn/ping.h"

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/text_utils.h"
#include "keelway/common/tls_session_cache.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/vpn/quic_connector.h"

namespace hc {

namespace {

const Logger g_log("PING");

// Names pings whose settings carry no id. Relaxed order is enough because the number only has to
// be unique and publishes no other data.
std::atomic<uint64_t> g_next_ping_number{0};

// A round cut off without any answer counts as a time-out.
constexpr int32_t TIMED_OUT_ERROR = ETIMEDOUT;
// Upper bound for ping_reduced_round_ms, so a slow first responder cannot stretch the rest of the
// round.
constexpr uint32_t MAX_REDUCED_ROUND_MS = 400;

// ALPN wire format: each protocol name follows a byte with its length, 2 for h2 and 8 for
// http/1.1. There is no terminating zero, so sizeof gives the exact length to pass on.
constexpr uint8_t ALPN_TCP[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr uint8_t ALPN_QUIC[] = {2, 'h', '3'};

// A view that owns nothing; the VpnBytes it was made from must outlive it.
std::span<const uint8_t> bytes_of(const VpnBytes& b) {
    return {b.data, b.size};
}

// Null, empty and whitespace-only names all count as blank; all_of is true for an empty range. The
// cast to unsigned char is needed because isspace is undefined for negative char values.
bool name_is_blank(const char* name) {
    if (name == nullptr) {
        return true;
    }
    return std::all_of(name, name + std::strlen(name), [](char c) { return std::isspace((unsigned char)c) != 0; });
}

using Clock = std::chrono::steady_clock;

}  // namespace

// One endpoint tried over one interface, protocol and route. The object lives through all its
// rounds: best_ms, has_result and rounds_done carry over, while error and the connection objects
// are renewed by conn_prepare. Its address is the callback argument of its socket or connector, so
// it must outlive them or release them first, as the destructor does.
struct PingAttempt {
    Ping* ping = nullptr;
    AutoPod<VpnEndpoint, &vpn_endpoint_destroy> endpoint;
    AutoPod<VpnRelay, &vpn_relay_destroy> relay;
    bool through_relay = false;
    uint32_t if_index = 0;
    std::string if_name;
    bool quic = false;
    // Set when a TCP and a QUIC attempt were created together for the same target. A failing
    // paired QUIC attempt does not fall back to TCP, since its sibling already covers that.
    bool paired = false;
    // Remembers that this attempt began as QUIC and fell back to TCP, so a later switch to a relay
    // can try QUIC again.
    bool was_quic = false;
    Clock::time_point start{};
    uint32_t best_ms = UINT32_MAX;
    bool has_result = false;
    // Zero also after a round cut off once some other attempt had answered: do_prepare then does
    // not treat the attempt as failed.
    int32_t error = 0;
    // Rounds that counted towards Ping::rounds. Switching to TCP or to a relay leaves it
    // unchanged, so the new route gets its full number of rounds.
    uint32_t rounds_done = 0;
    TcpSocket* tcp = nullptr;
    SSL* ssl = nullptr;  // until the connect takes it
    QuicConnector* connector = nullptr;
    http::SslHandle quic_ssl;

    ~PingAttempt() { release_connection(); }

    // Each pointer is cleared as it is handed over, so a second call does not free anything twice.
    // It frees at once; inside a socket or connector callback use bury_connection instead.
    void release_connection() {
        if (ssl != nullptr) {
            SSL_free(std::exchange(ssl, nullptr));
        }
        tcp_socket_destroy(std::exchange(tcp, nullptr));
        quic_connector_destroy(std::exchange(connector, nullptr));
        quic_ssl.reset();
    }

    // A relayed attempt connects to the relay's address, while the name given to make_ssl stays
    // the endpoint's.
    SocketAddress peer() const {
        const VpnSocketAddressStorage& storage = through_relay ? relay->address : endpoint->address;
        return SocketAddress(reinterpret_cast<const sockaddr*>(&storage));
    }
};

using AttemptPtr = std::unique_ptr<PingAttempt>;
using AttemptList = std::list<AttemptPtr>;

// The stages of an attempt within a round. Entries move between the lists by splice, which relinks
// the node and leaves iterators and the attempt's address valid.
struct AttemptLists {
    AttemptList waiting;
    AttemptList in_progress;
    AttemptList done;
};

struct Ping {
    std::string name;
    VpnEventLoop* loop = nullptr;
    VpnNetworkManager* network = nullptr;
    PingHandler handler = nullptr;
    void* handler_arg = nullptr;
    uint32_t timeout_ms = PING_DEFAULT_TIMEOUT_MS;
    uint32_t rounds = PING_DEFAULT_ROUNDS;
    bool anti_dpi = false;
    bool keep_connections = false;
    uint32_t quic_timeout = PING_DEFAULT_QUIC_TIMEOUT_MS;
    uint32_t quic_option = 0;

    uint32_t round = 0;
    // Reset at the start of each round. The first response sets it, shortens the round timer and
    // changes how cut-off attempts are marked.
    bool response_seen = false;
    // Stays set for the rest of the ping once a direct attempt has answered; from then on
    // do_prepare no longer moves failed attempts to a relay.
    bool direct_success = false;
    // The top (back) is the location's first relay.
    std::vector<AutoPod<VpnRelay, &vpn_relay_destroy>> relays;

    // Also holds attempts made for the fixed relay in the settings, so code walking this list must
    // check through_relay instead of assuming a direct route.
    AttemptLists direct;
    // Twins created by on_relay_timer to race the direct attempts. do_prepare empties this set
    // between rounds.
    AttemptLists through;
    // Attempts that have had all their rounds, in the order in which they will be reported.
    AttemptList finished;

    event_loop::ScopedTaskId round_timer;
    event_loop::ScopedTaskId relay_timer;
    event_loop::ScopedTaskId next_step_task;
    event_loop::ScopedTaskId direct_connect_task;
    event_loop::ScopedTaskId relay_connect_task;
    event_loop::ScopedTaskId report_task;
    // Connection objects that failed inside their own callbacks, freed on the next turn.
    std::vector<AttemptPtr> graveyard;
    event_loop::ScopedTaskId graveyard_task;
};

namespace {

#define PING_LOG(level_, format_, ...) HC_LOG(g_log, level_, "[{}] " format_, __VA_ARGS__)

// "Round {}: {}{} ({}){}{} via {}: " followed by what happened.
template <typename... Args>
void log_attempt(const char* func, const PingAttempt& a, fmt::format_string<Args...> what, Args&&... args) {
    // Returns before the addresses are turned into text, so the formatting costs nothing while
    // debug logging is off.
    if (!g_log.is_enabled(LOG_LEVEL_DEBUG)) {
        return;
    }
    std::string relay_text = a.through_relay ? a.peer().str() : std::string{};
    SocketAddress endpoint_address(reinterpret_cast<const sockaddr*>(&a.endpoint->address));
    g_log.log(LOG_LEVEL_DEBUG, "{}: [{}] Round {}: {}{} ({}){}{} via {}: {}", func, a.ping->name, a.ping->round,
              a.quic ? "udp://" : "tcp://", a.endpoint->name, endpoint_address.str(),
              a.through_relay ? " through relay " : "", relay_text, a.if_name,
              fmt::format(what, std::forward<Args>(args)...));
}

// The result is for log lines; binding uses the index. Index 0 stands for the default route, and a
// failed lookup gives a placeholder instead of failing the attempt.
std::string interface_name(const std::string& ping_name, uint32_t index) {
    if (index == 0) {
        return "(default)";
    }
    char buffer[IF_NAMESIZE] = {};
    if (if_indextoname(index, buffer) == nullptr) {
        // Saved first, because the logging call may change errno.
        int err = errno;
        dbglog(g_log, "[{}] if_indextoname: ({}) {}", ping_name, err, strerror(err));
        return "(unknown)";
    }
    return buffer;
}

void on_round_timer(Ping* ping);
void on_relay_timer(Ping* ping);
void do_prepare(Ping* ping);
void do_report(Ping* ping);
void do_connect(Ping* ping, bool relay);
void tcp_handler(void* arg, int what, void* data);
void quic_handler(void* arg, QuicConnectorEvent what, void* data);

// Also called in mid-round by conn_process_result, where the new, shorter timer takes the slot of
// the one started with the round.
void arm_round_timer(Ping* ping, uint32_t ms) {
    ping->round_timer = event_loop::schedule(
        ping->loop,
        [ping] {
            ping->round_timer.release();
            on_round_timer(ping);
        },
        ms);
}

// Several events in one loop turn may end the round, such as the last response and the timer. The
// pending-task check folds them into one do_prepare run. Going through the loop also keeps
// do_prepare, which frees connections, out of socket callbacks.
void submit_next_step(Ping* ping) {
    if (ping->next_step_task.has_value()) {
        return;
    }
    ping->next_step_task = event_loop::submit(ping->loop, [ping] {
        ping->next_step_task.release();
        do_prepare(ping);
    });
}

// Keeps at most one pending connect task per route. The callback releases the slot before
// do_connect runs, so do_connect can schedule its successor through the same check.
void schedule_connect(Ping* ping, bool relay, uint32_t delay_ms) {
    event_loop::ScopedTaskId& task = relay ? ping->relay_connect_task : ping->direct_connect_task;
    if (task.has_value()) {
        return;
    }
    task = event_loop::schedule(
        ping->loop,
        [ping, relay] {
            (relay ? ping->relay_connect_task : ping->direct_connect_task).release();
            do_connect(ping, relay);
        },
        delay_ms);
}

// Frees the attempt's connection objects on the next loop turn: the socket or connector
// may be the one whose callback is running.
void bury_connection(PingAttempt* a) {
    Ping* ping = a->ping;
    if (a->tcp == nullptr && a->connector == nullptr && a->ssl == nullptr) {
        return;
    }
    // An empty attempt used purely as a container: its destructor frees what it took over. The
    // original attempt stays in its list and can be prepared again next round.
    auto holder = std::make_unique<PingAttempt>();
    holder->tcp = std::exchange(a->tcp, nullptr);
    holder->ssl = std::exchange(a->ssl, nullptr);
    holder->connector = std::exchange(a->connector, nullptr);
    holder->quic_ssl = std::move(a->quic_ssl);
    ping->graveyard.push_back(std::move(holder));
    // One task clears everything buried before it runs, so later burials in the same turn need no
    // task of their own.
    if (!ping->graveyard_task.has_value()) {
        ping->graveyard_task = event_loop::submit(ping->loop, [ping] {
            ping->graveyard_task.release();
            ping->graveyard.clear();
        });
    }
}

// Moves the attempt found in from to the end of to; false when it is not in from.
bool move_attempt(AttemptList& from, AttemptList& to, const PingAttempt* a) {
    // Searches by address. Callers use a false result to recognise an attempt that has already
    // left its stage and must not be processed twice.
    auto it = std::find_if(from.begin(), from.end(), [a](const AttemptPtr& p) { return p.get() == a; });
    if (it == from.end()) {
        return false;
    }
    to.splice(to.end(), from, it);
    return true;
}

// Builds fresh connection objects for the coming round, dropping those of the last one, and
// connects nothing yet. On failure error is -1, which do_prepare later treats like any other
// failed round.
bool conn_prepare(Ping* ping, PingAttempt* a) {
    a->error = 0;
    a->release_connection();
    const VpnEndpoint& ep = *a->endpoint;
    std::span<const uint8_t> random = bytes_of(ep.client_random);
    std::span<const uint8_t> mask = bytes_of(ep.client_random_mask);
    std::span<const uint8_t> auth_key = bytes_of(ep.client_random_auth_key);
    int32_t profile = ep.tls_profile;
    // Through a relay, the client random, its mask, the auth key and the TLS profile come from the
    // relay; the host name passed below still comes from the endpoint.
    if (a->through_relay) {
        random = bytes_of(a->relay->client_random);
        mask = bytes_of(a->relay->client_random_mask);
        auth_key = bytes_of(a->relay->client_random_auth_key);
        profile = a->relay->tls_profile;
    }
    tls::CreateSslResult made = a->quic ? make_ssl(nullptr, nullptr, ALPN_QUIC, sizeof(ALPN_QUIC), ep.name, 1, random,
                                                   mask, auth_key, tls::profile_from_int(profile))
                                        : make_ssl(nullptr, nullptr, ALPN_TCP, sizeof(ALPN_TCP), ep.name, 0, random,
                                                   mask, auth_key, tls::profile_from_int(profile));
    if (auto* text = std::get_if<std::string>(&made)) {
        log_attempt(__func__, *a, "Failed to create an SSL object: {}", *text);
        a->error = -1;
        return false;
    }
    if (a->quic) {
        QuicConnectorParameters p;
        p.ev_loop = ping->loop;
        p.handler = {&quic_handler, a};
        p.socket_manager = ping->network->socket;
        p.tag = ping->name;
        a->connector = quic_connector_create(p);
        if (a->connector == nullptr) {
            log_attempt(__func__, *a, "Failed to create a QUIC connector");
            a->error = -1;
            return false;
        }
        // Ownership leaves made only after the connector exists, so the failure return above
        // leaves the SSL object with made. The TCP branch follows the same order.
        a->quic_ssl = http::SslHandle{std::get<tls::SslPtr>(made).release()};
        return true;
    }
    TcpSocketParameters p;
    p.ev_loop = ping->loop;
    p.handler = {&tcp_handler, a};
    p.timeout = std::chrono::milliseconds(ping->timeout_ms);
    p.socket_manager = ping->network->socket;
    p.tag = ping->name;
    a->tcp = tcp_socket_create(p);
    if (a->tcp == nullptr) {
        log_attempt(__func__, *a, "Failed to create a TCP socket");
        a->error = -1;
        return false;
    }
    tcp_socket_set_rst(a->tcp, true);
    a->ssl = std::get<tls::SslPtr>(made).release();
    return true;
}

// Prepares every waiting attempt of the list; failures go to done. True when any is left.
bool prepare_waiting(Ping* ping, AttemptLists& lists) {
    for (auto it = lists.waiting.begin(); it != lists.waiting.end();) {
        // Taken before the splice below, which moves the current node into done; stepping on from
        // it afterwards would walk the wrong list.
        auto next = std::next(it);
        if (!conn_prepare(ping, it->get())) {
            (*it)->release_connection();
            lists.done.splice(lists.done.end(), lists.waiting, it);
        }
        it = next;
    }
    return !lists.waiting.empty();
}

// Relay twins count too, so a round stays open while one of them may still answer for a failed
// direct attempt.
bool nothing_running(const Ping* ping) {
    return ping->direct.waiting.empty() && ping->direct.in_progress.empty() && ping->through.waiting.empty() &&
           ping->through.in_progress.empty();
}

void close_round_if_complete(Ping* ping) {
    if (!nothing_running(ping)) {
        return;
    }
    PING_LOG(LOG_LEVEL_DEBUG, "Round {}: complete", ping->name, ping->round);
    ping->round_timer.reset();
    submit_next_step(ping);
}

// Starts one attempt per call and reschedules itself with a 1 ms delay while others wait, which
// spreads the connection starts out. With 10 attempts the last one starts at least 9 ms after the
// first.
void do_connect(Ping* ping, bool relay) {
    AttemptLists& lists = relay ? ping->through : ping->direct;
    if (!lists.waiting.empty()) {
        PingAttempt* a = lists.waiting.front().get();
        log_attempt(__func__, *a, "Connecting");
        SocketAddress peer = a->peer();
        a->start = Clock::now();
        // Moved before connecting, because conn_process_result looks for the attempt in
        // in_progress and would ignore an event raised from within the connect call.
        lists.in_progress.splice(lists.in_progress.end(), lists.waiting, lists.waiting.begin());
        int32_t error = 0;
        std::string text;
        if (a->quic) {
            QuicConnectParameters cp;
            cp.peer = &peer;
            cp.ssl = std::move(a->quic_ssl);
            cp.timeout = std::chrono::milliseconds(ping->timeout_ms);
            cp.idle_timeout = std::chrono::milliseconds(ping->quic_timeout);
            cp.quic_version = ping->quic_option;
            QuicConnectStatus status = quic_connector_connect(a->connector, std::move(cp));
            if (status.status != 0) {
                error = -1;
                text = status.text != nullptr ? status.text : "";
            }
        } else {
            TcpSocketConnectParameters cp;
            cp.peer = &peer;
            cp.ssl = std::exchange(a->ssl, nullptr);
            cp.anti_dpi = ping->anti_dpi;
            // The connected event then arrives with the server's first answer instead of after a
            // full TLS handshake; conn_process_result relies on this when it halves the time.
            cp.stop_at_first_response = true;
            VpnError status = tcp_socket_connect(a->tcp, cp);
            if (status.code != 0) {
                error = status.code;
                text = status.text != nullptr ? status.text : "";
            }
        }
        // If a callback has already moved the attempt out of in_progress, its result stands and
        // the start error is not applied on top.
        if (error != 0 && move_attempt(lists.in_progress, lists.done, a)) {
            log_attempt(__func__, *a, "Failed to start connection: ({}) {}", error, text);
            a->error = error;
            bury_connection(a);
        }
    }
    if (!lists.waiting.empty()) {
        schedule_connect(ping, relay, 1);
    }
    if (!relay && ping->direct.waiting.empty() && ping->direct.in_progress.empty()) {
        ping->round_timer.reset();
        close_round_if_complete(ping);
    }
}

// Common end of an attempt for both protocols; a null failure means a response came. An attempt
// found in neither in_progress list has already been settled, so its late event is dropped.
void conn_process_result(PingAttempt* a, const VpnError* failure) {
    Ping* ping = a->ping;
    if (!move_attempt(ping->direct.in_progress, ping->direct.done, a) &&
        !move_attempt(ping->through.in_progress, ping->through.done, a)) {
        return;
    }
    if (failure != nullptr) {
        log_attempt(__func__, *a, "Failed to get a response: ({}) {}", failure->code,
                    failure->text != nullptr ? failure->text : "");
        // A failure reported with code 0 becomes -1, because zero in error means the attempt did
        // not fail.
        a->error = failure->code != 0 ? failure->code : -1;
        bury_connection(a);
    } else {
        log_attempt(__func__, *a, "Got response");
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a->start).count();
        auto t = uint32_t(std::max<int64_t>(elapsed, 0));
        // Over TCP the time covers two round trips, the TCP handshake and then the TLS hello with
        // its first answer, so 90 ms measured counts as 45. QUIC combines both in one exchange and
        // is not halved.
        if (!a->quic) {
            t /= 2;
        }
        a->best_ms = std::min(a->best_ms, t);
        a->has_result = true;
        if (!ping->response_seen) {
            ping->response_seen = true;
            // The first answer of the round limits how long the others may still take, counted
            // from now. With t at 60 the round ends in 170 ms at the latest.
            uint32_t reduced = ping_reduced_round_ms(t);
            arm_round_timer(ping, reduced);
            PING_LOG(LOG_LEVEL_DEBUG, "Round {}: timeout reduced to {} ms", ping->name, ping->round, reduced);
        }
    }
    close_round_if_complete(ping);
}

// Runs before the socket connects and returns 0 to let it go on or -1 to refuse it. With an
// interface index the socket is bound to that interface, using IPv4 when no peer address is given.
int conn_protect_socket(PingAttempt* a, SocketProtectEvent* event) {
    if (a->if_index == 0) {
        // A socket on the default route would go into our own tunnel while it is up.
        return vpn_network_manager_has_tunnel_activity() ? -1 : 0;
    }
    int family = event->peer != nullptr ? event->peer->sa_family : AF_INET;
    if (auto error = utils::bind_socket_to_if(event->fd, family, a->if_index); error != nullptr) {
        int err = errno;
        log_attempt(__func__, *a, "Failed to bind socket to interface: ({}) {}", err, error->str());
        return -1;
    }
    return 0;
}

void tcp_handler(void* arg, int what, void* data) {
    auto* a = static_cast<PingAttempt*>(arg);
    switch (what) {
        case TCP_SOCKET_EVENT_PROTECT: {
            auto* event = static_cast<SocketProtectEvent*>(data);
            // The verdict travels back to the socket through the event itself.
            event->result = conn_protect_socket(a, event);
            break;
        }
        case TCP_SOCKET_EVENT_CONNECTED:
            conn_process_result(a, nullptr);
            break;
        case TCP_SOCKET_EVENT_ERROR:
            conn_process_result(a, static_cast<VpnError*>(data));
            break;
        default:
            break;
    }
}

void quic_handler(void* arg, QuicConnectorEvent what, void* data) {
    auto* a = static_cast<PingAttempt*>(arg);
    switch (what) {
        case QUIC_CONNECTOR_EVENT_PROTECT: {
            auto* event = static_cast<SocketProtectEvent*>(data);
            event->result = conn_protect_socket(a, event);
            break;
        }
        case QUIC_CONNECTOR_EVENT_CONNECTED:
            conn_process_result(a, nullptr);
            break;
        case QUIC_CONNECTOR_EVENT_FAILED:
            conn_process_result(a, static_cast<VpnError*>(data));
            break;
    }
}

void time_out_lists(Ping* ping, AttemptLists& lists) {
    // Attempts that had not even started connecting are timed out together with the running ones.
    lists.in_progress.splice(lists.in_progress.end(), lists.waiting);
    while (!lists.in_progress.empty()) {
        PingAttempt* a = lists.in_progress.front().get();
        a->release_connection();
        // With no answer from anyone the attempt failed, and do_prepare may try TCP or a relay for
        // it. If someone did answer, the round was merely cut short, so error stays 0 and the
        // round just counts.
        if (!ping->response_seen) {
            a->error = TIMED_OUT_ERROR;
        }
        log_attempt("on_timer", *a, "Timed out");
        lists.done.splice(lists.done.end(), lists.in_progress, lists.in_progress.begin());
    }
}

void on_round_timer(Ping* ping) {
    time_out_lists(ping, ping->direct);
    time_out_lists(ping, ping->through);
    // Both waiting lists are now empty, so pending connect tasks have nothing left to start.
    ping->direct_connect_task.reset();
    ping->relay_connect_task.reset();
    submit_next_step(ping);
}

// Clones the endpoint and the relay, so the attempt does not depend on the caller's structures.
// Returns null when a clone fails.
AttemptPtr make_attempt(Ping* ping, const VpnEndpoint& endpoint, uint32_t if_index, bool quic, bool paired,
                        const VpnRelay* relay) {
    auto a = std::make_unique<PingAttempt>();
    a->ping = ping;
    if (!vpn_endpoint_clone(a->endpoint.get(), &endpoint)) {
        return nullptr;
    }
    if (relay != nullptr) {
        if (!vpn_relay_clone(a->relay.get(), relay)) {
            return nullptr;
        }
        a->through_relay = true;
    }
    a->if_index = if_index;
    a->if_name = interface_name(ping->name, if_index);
    a->quic = quic;
    a->paired = paired;
    return a;
}

// Races the direct attempts still in progress against the top relay. The relay stays on the stack
// here; do_prepare removes it if a twin's answer gets used.
void on_relay_timer(Ping* ping) {
    if (ping->relays.empty()) {
        return;
    }
    const VpnRelay* top = ping->relays.back().get();
    bool created = false;
    for (const AttemptPtr& d : ping->direct.in_progress) {
        if (d->through_relay) {
            continue;
        }
        AttemptPtr twin = make_attempt(ping, *d->endpoint, d->if_index, d->quic, d->paired, top);
        if (twin == nullptr) {
            continue;
        }
        twin->was_quic = d->was_quic;
        // The round's own prepare_waiting has already run, so a twin is prepared here. One that
        // fails is dropped, which leaves the direct attempt as it was.
        if (!conn_prepare(ping, twin.get())) {
            continue;
        }
        ping->through.waiting.push_back(std::move(twin));
        created = true;
    }
    if (created) {
        schedule_connect(ping, true, 0);
    }
}

void arm_relay_timer(Ping* ping) {
    ping->relay_timer = event_loop::schedule(
        ping->loop,
        [ping] {
            ping->relay_timer.release();
            on_relay_timer(ping);
        },
        PING_RELAY_DELAY_MS);
}

bool same_target(const PingAttempt& lhs, const PingAttempt& rhs) {
    return lhs.if_index == rhs.if_index && vpn_endpoint_equals(lhs.endpoint.get(), rhs.endpoint.get());
}

// Runs between rounds: settles the last one, picks the next route for each attempt, then starts
// another round or the reporting. It always ends, because an attempt can change protocol or relay
// only a limited number of times before its rounds count.
void do_prepare(Ping* ping) {
    // Names of endpoints that used the top relay in this pass. A non-empty list means the relay is
    // spent, and a second attempt with the same endpoint name does not switch to it as well.
    std::vector<std::string> remembered;
    auto remember = [&](const char* name) { remembered.emplace_back(name != nullptr ? name : ""); };
    auto is_remembered = [&](const char* name) {
        return std::find(remembered.begin(), remembered.end(), std::string_view{name != nullptr ? name : ""}) !=
               remembered.end();
    };

    // 1. A relay answer stands in for a direct twin that got none.
    while (!ping->through.done.empty()) {
        AttemptPtr r = std::move(ping->through.done.front());
        ping->through.done.pop_front();
        if (!r->has_result) {
            continue;
        }
        auto it = std::find_if(ping->direct.done.begin(), ping->direct.done.end(),
                               [&](const AttemptPtr& d) { return !d->through_relay && same_target(*d, *r); });
        if (it == ping->direct.done.end() || (*it)->has_result) {
            continue;
        }
        // The direct attempt is destroyed on the next line and the twin takes its place in done,
        // so it is counted and reported like any other attempt.
        remember(r->endpoint->name);
        *it = std::move(r);
    }
    ping->through.waiting.clear();
    ping->through.in_progress.clear();

    // 2.
    for (const AttemptPtr& d : ping->direct.done) {
        if (!d->through_relay && d->has_result) {
            ping->direct_success = true;
        }
    }

    // 3.
    for (auto it = ping->direct.done.begin(); it != ping->direct.done.end();) {
        auto next = std::next(it);
        PingAttempt& a = **it;
        bool failed = a.error != 0;
        // Take an unpaired QUIC attempt that keeps failing while a relay is available. Round 1
        // fails and it turns to TCP; round 2 fails and it moves to the relay as QUIC again; round
        // 3 fails and it turns to TCP through the relay. Round 4 fails too and is the first to
        // raise rounds_done, to 1.
        if (failed && a.rounds_done == 0 && a.quic && !a.paired) {
            a.quic = false;
            a.was_quic = true;
        } else if (failed && a.rounds_done == 0 && !a.through_relay && !ping->direct_success && !ping->relays.empty() &&
                   !is_remembered(a.endpoint->name)) {
            if (vpn_relay_clone(a.relay.get(), ping->relays.back().get())) {
                a.through_relay = true;
                a.quic = a.was_quic || a.quic;
                remember(a.endpoint->name);
            } else {
                a.rounds_done++;
            }
        } else {
            a.rounds_done++;
            // The attempt keeps the connection of its last round, which do_report may hand to the
            // caller.
            if (a.rounds_done >= ping->rounds) {
                ping->finished.splice(ping->finished.end(), ping->direct.done, it);
            }
        }
        it = next;
    }

    // 4.
    if (!remembered.empty()) {
        // The stack cannot be empty here, since a name is remembered only when the top relay was
        // used. Popping after the loop lets several endpoints share one relay in a pass; the next
        // pass sees the following one.
        ping->relays.pop_back();
        ping->relay_timer.reset();
    }

    // 5.
    ping->direct.waiting.splice(ping->direct.waiting.end(), ping->direct.done);

    // 6.
    bool relay_finished = std::any_of(ping->finished.begin(), ping->finished.end(),
                                      [](const AttemptPtr& a) { return a->through_relay && a->has_result; });
    // A finished relayed attempt with a result ends the whole ping. The attempts still waiting are
    // destroyed and the handler gets no report for them.
    if (relay_finished && !ping->direct.waiting.empty()) {
        PING_LOG(LOG_LEVEL_DEBUG, "Have result from in-parallel through-relay ping", ping->name);
        ping->direct.waiting.clear();
    }

    // 7.
    if (!ping->direct.waiting.empty()) {
        ping->round++;
        ping->response_seen = false;
        arm_round_timer(ping, ping->timeout_ms);
        // When nothing could be prepared, the failures are already in done, so the next step runs
        // at once instead of waiting for the timer.
        if (!prepare_waiting(ping, ping->direct)) {
            ping->round_timer.reset();
            submit_next_step(ping);
            return;
        }
        schedule_connect(ping, false, 0);
        return;
    }

    // 8.
    PING_LOG(LOG_LEVEL_DEBUG, "Pinging is done, reporting results", ping->name);
    ping->round_timer.reset();
    ping->relay_timer.reset();
    ping->report_task = event_loop::submit(ping->loop, [ping] {
        ping->report_task.release();
        do_report(ping);
    });
}

// Delivers one result and queues the next call, so the handler runs once per loop turn. An empty
// finished list yields the closing PING_FINISHED, after which nothing more is queued.
void do_report(Ping* ping) {
    PingResult result;
    result.ping = ping;
    if (ping->finished.empty()) {
        result.status = PING_FINISHED;
        ping->handler(ping->handler_arg, &result);
        return;
    }
    // Taken out of the ping, so the attempt outlives a handler that destroys the ping. The
    // endpoint and relay pointers in the result refer into it and are valid only until the handler
    // returns.
    AttemptPtr a = std::move(ping->finished.front());
    ping->finished.pop_front();
    result.endpoint = a->endpoint.get();
    result.quic = a->quic;
    result.relay = a->through_relay ? a->relay.get() : nullptr;
    if (a->has_result) {
        result.status = PING_OK;
        result.ms = ping_reported_ms(a->best_ms);
        // The connection passes to the handler's side, which frees it with
        // ping_connection_release. It can be null despite PING_OK: an attempt that answered in
        // round 1 but failed or was cut off in its last round has none left.
        if (ping->keep_connections) {
            if (a->quic && a->connector != nullptr) {
                result.connection = quic_connector_take_result(a->connector).release();
            } else if (!a->quic && a->tcp != nullptr) {
                result.connection = std::exchange(a->tcp, nullptr);
            }
        }
    } else {
        // An error of 0 without a result means the attempt was cut off after others had answered,
        // which is reported as a time-out too.
        result.status = (a->error == 0 || a->error == TIMED_OUT_ERROR) ? PING_TIMEDOUT : PING_SOCKET_ERROR;
        result.error = a->error;
        result.ms = -1;
    }
    // The next report is queued first: the handler may destroy the ping.
    ping->report_task = event_loop::submit(ping->loop, [ping] {
        ping->report_task.release();
        do_report(ping);
    });
    ping->handler(ping->handler_arg, &result);
}

}  // namespace

// Flattens large times and is at least 1: 0 gives 1, 10 gives 13 and 100 gives 91.
int32_t ping_reported_ms(uint32_t best_ms) {
    return int32_t(1.8 * std::pow(double(best_ms), 0.85)) + 1;
}

uint32_t ping_reduced_round_ms(uint32_t t_ms) {
    // Computed in 64 bits so that doubling a large time cannot wrap. The cap is reached at 175 ms,
    // where 2 * 175 + 50 is 400.
    uint64_t reduced = 2 * uint64_t(t_ms) + 50;
    return uint32_t(std::min<uint64_t>(reduced, MAX_REDUCED_ROUND_MS));
}

// The flag must be the quic value of the result that delivered the connection, since it decides
// which type the untyped pointer is cast to.
void ping_connection_release(void* connection, bool quic) {
    if (connection == nullptr) {
        return;
    }
    if (quic) {
        quic_connector_result_destroy(static_cast<QuicConnectorResult*>(connection));
    } else {
        tcp_socket_destroy(static_cast<TcpSocket*>(connection));
    }
}

// Returns null on invalid settings or a failed clone, and the handler is then not called.
// Otherwise the caller owns the ping and ends it with ping_destroy. Results arrive from loop
// tasks, not from within this call.
Ping* ping_start(const PingSettings* settings, PingHandler handler, void* handler_arg) {
    std::string name = settings != nullptr && settings->id != nullptr
                           ? std::string{settings->id}
                           : std::to_string(g_next_ping_number.fetch_add(1, std::memory_order_relaxed));
    if (settings == nullptr || settings->event_loop == nullptr) {
        warnlog(g_log, "[{}] Invalid settings", name);
        return nullptr;
    }
    if (handler == nullptr) {
        warnlog(g_log, "[{}] Invalid handler", name);
        return nullptr;
    }
    if (settings->network_manager == nullptr) {
        errlog(g_log, "[{}] Failed to get a network manager", name);
        return nullptr;
    }
    auto ping = std::make_unique<Ping>();
    ping->name = std::move(name);
    ping->loop = settings->event_loop;
    ping->network = settings->network_manager;
    ping->handler = handler;
    ping->handler_arg = handler_arg;
    ping->timeout_ms = settings->timeout_ms != 0 ? settings->timeout_ms : PING_DEFAULT_TIMEOUT_MS;
    ping->rounds = settings->rounds != 0 ? settings->rounds : PING_DEFAULT_ROUNDS;
    ping->anti_dpi = settings->anti_dpi;
    ping->keep_connections = settings->keep_connections;
    ping->quic_timeout = settings->quic_timeout != 0 ? settings->quic_timeout : PING_DEFAULT_QUIC_TIMEOUT_MS;
    ping->quic_option = settings->quic_option;

    // Copied in reverse so that pop_back uses the relays in the given order: A, B, C is stored as
    // C, B, A.
    for (uint32_t i = settings->relay_count; i > 0; --i) {
        AutoPod<VpnRelay, &vpn_relay_destroy> copy;
        if (!vpn_relay_clone(copy.get(), &settings->relays[i - 1])) {
            return nullptr;
        }
        ping->relays.push_back(std::move(copy));
    }

    const VpnRelay* relay =
        settings->relay != nullptr && vpn_address_family(settings->relay->address) != 0 ? settings->relay : nullptr;
    std::vector<uint32_t> interfaces(settings->interfaces, settings->interfaces + settings->interface_count);
    // With no interfaces given, index 0 stands for the default route.
    if (interfaces.empty()) {
        interfaces.push_back(0);
    }
    for (uint32_t e = 0; e < settings->endpoint_count; ++e) {
        const VpnEndpoint& endpoint = settings->endpoints[e];
        if (name_is_blank(endpoint.name)) {
            SocketAddress address(reinterpret_cast<const sockaddr*>(&endpoint.address));
            warnlog(g_log, "[{}] Endpoint {} has no name", ping->name, address.str());
            // One blank name rejects the whole ping, because do_prepare tells endpoints apart by
            // name when it assigns relays.
            return nullptr;
        }
        // A specific protocol in the settings overrides the endpoint's. PING_PROTOCOL_BOTH leaves
        // the choice to the endpoint, which may itself ask for both and then gets a TCP and QUIC
        // pair.
        uint32_t protocol = settings->protocol == PING_PROTOCOL_BOTH ? uint32_t(endpoint.protocol) : settings->protocol;
        for (uint32_t index : interfaces) {
            // The null entry is the direct route. Two endpoints on two interfaces, each with a
            // fixed relay and both protocols, make 2 * 2 * 2 * 2 = 16 attempts.
            std::vector<const VpnRelay*> throughs{nullptr};
            if (relay != nullptr) {
                throughs.push_back(relay);
            }
            for (const VpnRelay* through : throughs) {
                std::vector<AttemptPtr> made;
                if (protocol == PING_PROTOCOL_BOTH) {
                    made.push_back(make_attempt(ping.get(), endpoint, index, false, false, through));
                    made.push_back(make_attempt(ping.get(), endpoint, index, true, true, through));
                } else {
                    made.push_back(
                        make_attempt(ping.get(), endpoint, index, protocol == PING_PROTOCOL_QUIC, false, through));
                }
                for (AttemptPtr& a : made) {
                    if (a == nullptr) {
                        return nullptr;
                    }
                    ping->direct.waiting.push_back(std::move(a));
                }
            }
        }
    }

    Ping* raw = ping.release();
    // Without endpoints there is nothing to measure, so the handler just gets PING_FINISHED on a
    // later loop turn.
    if (raw->direct.waiting.empty()) {
        raw->report_task = event_loop::submit(raw->loop, [raw] {
            raw->report_task.release();
            do_report(raw);
        });
        return raw;
    }
    // Armed once, and counted from this call rather than from the start of a round.
    if (!raw->relays.empty()) {
        arm_relay_timer(raw);
    }
    // Starts round 1 just as do_prepare starts later ones; there are no earlier results to settle.
    raw->next_step_task = event_loop::submit(raw->loop, [raw] {
        raw->next_step_task.release();
        raw->round = 0;
        raw->response_seen = false;
        raw->round++;
        arm_round_timer(raw, raw->timeout_ms);
        if (!prepare_waiting(raw, raw->direct)) {
            raw->round_timer.reset();
            submit_next_step(raw);
            return;
        }
        schedule_connect(raw, false, 0);
    });
    return raw;
}

// May be called from the result handler, because do_report does not touch the ping after calling
// it.
void ping_destroy(Ping* ping) {
    if (ping == nullptr) {
        return;
    }
    tracelog(g_log, "[{}] ", ping->name);
    // The tasks capture the raw pointer, so they are cancelled before the delete. This also drops
    // queued reports: the handler is not called again, not even with PING_FINISHED.
    ping->round_timer.reset();
    ping->relay_timer.reset();
    ping->next_step_task.reset();
    ping->direct_connect_task.reset();
    ping->relay_connect_task.reset();
    ping->report_task.reset();
    ping->graveyard_task.reset();
    delete ping;
}

}  // namespace hc
