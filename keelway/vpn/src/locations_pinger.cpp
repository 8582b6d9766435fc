/*
 * Pings the endpoints of a list of locations and reports one chosen endpoint per location.
 * Locations wait in a queue and are started one by one from event loop tasks; their pings then run
 * side by side, and results are gathered per location until its ping finishes. The handler gets
 * one report for each finished location and a null report after the last, unless the pinger is
 * stopped earlier. Open connections travel with the results, so each is either handed to the
 * handler or released.
 */
#include "keelway/vpn/locations_pinger.h"

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/network_manager.h"

namespace hc {

namespace {

const Logger g_log("LOCATIONS_PINGER");

// Handicap added to a QUIC time when two results for the same endpoint are compared.
constexpr uint32_t QUIC_PENALTY_MS = 100;
constexpr uint32_t START_INTERVAL_MS = 1;

using LocationCopy = AutoPod<VpnLocation, &vpn_location_destroy>;

SocketAddress address_of(const VpnSocketAddressStorage& storage) {
    return SocketAddress(reinterpret_cast<const sockaddr*>(&storage));
}

const char* id_of(const LocationCopy& location) {
    return location->location_id != nullptr ? location->location_id : "";
}

// One endpoint's best result so far. It owns the connection, so copying is deleted, and the
// entries are built in place inside a std::list.
struct PingerResult {
    AutoPod<VpnEndpoint, &vpn_endpoint_destroy> endpoint;
    int32_t ms = -1;
    AutoPod<VpnRelay, &vpn_relay_destroy> relay;
    bool through_relay = false;
    bool quic = false;
    void* connection = nullptr;

    PingerResult() = default;
    PingerResult(const PingerResult&) = delete;
    PingerResult& operator=(const PingerResult&) = delete;
    ~PingerResult() { release_connection(); }
    // The exchange leaves null behind, so a second call or the destructor cannot release the same
    // connection twice.
    void release_connection() { ping_connection_release(std::exchange(connection, nullptr), quic); }
};

struct LocationState {
    LocationCopy location;
    std::list<PingerResult> ipv6;
    std::list<PingerResult> ipv4;
    // Set when no other location is queued or running; the closing null report then follows this
    // location's own.
    bool last = false;
};

}  // namespace

// State shared by all location pings of one run. A location moves from pending to running and
// leaves running before it is reported, so both being empty means that no work is left.
struct LocationsPinger {
    LocationsPingerHandler handler = nullptr;
    void* handler_arg = nullptr;
    VpnEventLoop* loop = nullptr;
    VpnNetworkManager* network = nullptr;
    std::deque<LocationCopy> pending;
    std::unordered_map<Ping*, std::unique_ptr<LocationState>> running;
    std::vector<uint32_t> interfaces;
    LocationsPingerSettings settings;
    AutoPod<VpnRelay, &vpn_relay_destroy> relay;
    bool has_relay = false;
    // Holds the one queued task, either the next location start or the closing report for an empty
    // list, so that a stop can cancel it.
    event_loop::ScopedTaskId start_task;
};

namespace {

void process_ping_result(void* arg, PingResult* result);

// Reports the location's choice; releases every other result's connection.
void finalize_location(LocationsPinger* pinger, std::unique_ptr<LocationState> state) {
    const VpnLocation& location = *state->location;
    // A higher rank wins. With tunnel interfaces the complement makes the lowest time rank
    // highest: 20 ms gives 4294967275 and 50 ms gives 4294967245. Otherwise the location's own
    // order decides and time is ignored: of three endpoints the first ranks 3, the last 1, and an
    // unlisted address 0.
    auto rank = [&](const PingerResult& r) -> uint32_t {
        if (pinger->settings.use_tunnel_interfaces) {
            return ~uint32_t(r.ms);
        }
        SocketAddress address = address_of(r.endpoint->address);
        for (uint32_t i = 0; i < location.endpoints_num; ++i) {
            if (address_of(location.endpoints[i].address) == address) {
                return location.endpoints_num - i;
            }
        }
        return 0;
    };
    PingerResult* winner = nullptr;
    uint32_t best = 0;
    for (std::list<PingerResult>* list : {&state->ipv6, &state->ipv4}) {
        for (PingerResult& r : *list) {
            uint32_t value = rank(r);
            // The strict comparison keeps the earlier result on a tie.
            if (winner == nullptr || value > best) {
                winner = &r;
                best = value;
            }
        }
        // IPv4 results are considered only when there is no IPv6 result at all, so a slow IPv6
        // endpoint still beats a fast IPv4 one.
        if (winner != nullptr) {
            break;
        }
    }
    for (std::list<PingerResult>* list : {&state->ipv6, &state->ipv4}) {
        for (PingerResult& r : *list) {
            if (&r != winner) {
                r.release_connection();
            }
        }
    }

    LocationsPingerResult report;
    report.location_id = location.location_id;
    if (winner != nullptr) {
        report.ms = winner->ms;
        report.quic = winner->quic;
        // Ownership passes to the handler here; the null left behind stops the destructor from
        // releasing the connection.
        report.connection = std::exchange(winner->connection, nullptr);
        // The report points into the location's endpoint array, which, like the winner's relay,
        // lives in state and is gone once this function is done. The handler must copy what it
        // wants to keep.
        for (uint32_t i = 0; i < location.endpoints_num; ++i) {
            if (vpn_endpoint_equals(&location.endpoints[i], winner->endpoint.get())) {
                report.endpoint = &location.endpoints[i];
                break;
            }
        }
        report.relay = winner->through_relay ? winner->relay.get() : nullptr;
        dbglog(g_log, "[{}] Selected endpoint: {}{} ({}){}{} ({} ms)", id_of(state->location),
               winner->quic ? "udp://" : "tcp://", winner->endpoint->name, address_of(winner->endpoint->address),
               winner->through_relay ? " through relay " : "",
               winner->through_relay ? address_of(winner->relay->address).str() : std::string{}, winner->ms);
    } else {
        dbglog(g_log, "[{}] None of the endpoints has been pinged successfully", id_of(state->location));
    }
    // Everything needed after the first handler call is copied to locals, so the pinger is not
    // touched again even if the handler destroys it.
    bool last = state->last;
    LocationsPingerHandler handler = pinger->handler;
    void* arg = pinger->handler_arg;
    handler(arg, &report);
    if (last) {
        handler(arg, nullptr);
    }
}

void start_location_ping(LocationsPinger* pinger) {
    LocationCopy location = std::move(pinger->pending.front());
    pinger->pending.pop_front();
    dbglog(g_log, "[{}] Starting location ping", id_of(location));

    PingSettings s;
    s.id = location->location_id;
    s.event_loop = pinger->loop;
    s.network_manager = pinger->network;
    s.endpoints = location->endpoints;
    s.endpoint_count = location->endpoints_num;
    s.relays = location->relays;
    s.relay_count = location->relays_num;
    s.timeout_ms = pinger->settings.timeout_ms;
    s.interfaces = pinger->interfaces.data();
    s.interface_count = uint32_t(pinger->interfaces.size());
    s.rounds = pinger->settings.rounds;
    s.protocol = pinger->settings.protocol;
    s.anti_dpi = pinger->settings.anti_dpi;
    s.keep_connections = pinger->settings.keep_connections;
    s.relay = pinger->has_relay ? pinger->relay.get() : nullptr;
    s.quic_timeout = pinger->settings.quic_timeout;
    s.quic_option = pinger->settings.quic_option;
    Ping* ping = ping_start(&s, &process_ping_result, pinger);

    auto state = std::make_unique<LocationState>();
    state->location = std::move(location);
    // Counts only if the ping fails to start, as PING_FINISHED works the flag out again. The
    // location itself is already out of pending and not yet in running.
    state->last = pinger->pending.empty() && pinger->running.empty();
    // Each start queues the next one, so three locations begin about 1 ms apart instead of all at
    // once. Queuing happens before the possible finalize below, so a handler that stops the pinger
    // also cancels this task.
    if (!pinger->pending.empty()) {
        pinger->start_task = event_loop::schedule(
            pinger->loop,
            [pinger] {
                // This task is already running, so its id is given up before start_location_ping
                // stores the next one in the same field.
                pinger->start_task.release();
                start_location_ping(pinger);
            },
            START_INTERVAL_MS);
    }
    if (ping != nullptr) {
        pinger->running.emplace(ping, std::move(state));
    } else {
        // With no ping there will be no callback, so the location is reported at once without an
        // endpoint.
        finalize_location(pinger, std::move(state));
    }
}

void process_ping_result(void* arg, PingResult* result) {
    auto* pinger = static_cast<LocationsPinger*>(arg);
    auto found = pinger->running.find(result->ping);
    if (found == pinger->running.end()) {
        // No location state can take over this connection, so it is released here.
        ping_connection_release(result->connection, result->quic);
        return;
    }
    LocationState& state = *found->second;
    switch (result->status) {
        case PING_OK: {
            SocketAddress address = address_of(result->endpoint->address);
            std::list<PingerResult>& list = address.is_ipv6() ? state.ipv6 : state.ipv4;
            // Keeps one entry per endpoint; a further result for it competes with the stored one
            // instead of adding another.
            auto it = std::find_if(list.begin(), list.end(), [&](const PingerResult& r) {
                return vpn_endpoint_equals(r.endpoint.get(), result->endpoint);
            });
            if (it == list.end()) {
                PingerResult& r = list.emplace_back();
                // Endpoint and relay are cloned because the entry is used later, when the location
                // is finalized.
                vpn_endpoint_clone(r.endpoint.get(), result->endpoint);
                r.ms = result->ms;
                if (result->relay != nullptr) {
                    r.through_relay = vpn_relay_clone(r.relay.get(), result->relay);
                }
                r.quic = result->quic;
                r.connection = result->connection;
                break;
            }
            // Several interfaces or both protocols naturally give more than one result per
            // endpoint, so only the remaining setups point to a duplicate in the location.
            if (!pinger->settings.use_tunnel_interfaces && pinger->settings.protocol != PING_PROTOCOL_BOTH) {
                warnlog(
                    g_log,
                    "[{}] Duplicate result for address {}. Please check that location doesn't contain duplicate IPs.",
                    id_of(state.location), address);
            }
            if (locations_pinger_result_replaces(it->ms, it->quic, result->ms, result->quic)) {
                // The relay goes with the connection, so the report describes what it hands over.
                it->release_connection();
                // The old connection is released before this point because the release needs the
                // old quic flag, which is overwritten next.
                it->ms = result->ms;
                it->quic = result->quic;
                it->connection = result->connection;
                it->relay.reset();
                it->through_relay = result->relay != nullptr && vpn_relay_clone(it->relay.get(), result->relay);
            } else {
                ping_connection_release(result->connection, result->quic);
            }
            break;
        }
        // Failures are only logged. A location whose endpoints all fail ends up with empty lists
        // and is reported without an endpoint.
        case PING_SOCKET_ERROR:
        case PING_TIMEDOUT:
            dbglog(g_log, "[{}] Failed to ping endpoint {} ({}) - error code {}", id_of(state.location),
                   result->endpoint->name, address_of(result->endpoint->address), enum_name(result->status));
            break;
        case PING_FINISHED: {
            // The state is taken out and the entry erased before the handler runs, so a stop from
            // inside the handler cannot destroy this ping a second time.
            std::unique_ptr<LocationState> done = std::move(found->second);
            pinger->running.erase(found);
            ping_destroy(result->ping);
            // With locations A and B, A finishing while B is queued or running gives false; B
            // finishing afterwards gives true and triggers the closing null report.
            done->last = pinger->running.empty() && pinger->pending.empty();
            finalize_location(pinger, std::move(done));
            break;
        }
    }
}

}  // namespace

// Compares times with the QUIC handicap included. A stored TCP result of 80 ms stays against QUIC
// at 30 ms, which counts as 130, while a stored QUIC result of 150 ms counts as 250 and loses to
// TCP at 249. An equal value keeps the old result.
bool locations_pinger_result_replaces(int32_t old_ms, bool old_quic, int32_t new_ms, bool new_quic) {
    uint32_t old_value = uint32_t(old_ms) + (old_quic ? QUIC_PENALTY_MS : 0);
    uint32_t new_value = uint32_t(new_ms) + (new_quic ? QUIC_PENALTY_MS : 0);
    return new_value < old_value;
}

LocationsPinger* locations_pinger_start(const LocationsPingerSettings* settings, LocationsPingerHandler handler,
                                        void* handler_arg, VpnEventLoop* event_loop,
                                        VpnNetworkManager* network_manager) {
    auto* pinger = new LocationsPinger;
    pinger->handler = handler;
    pinger->handler_arg = handler_arg;
    pinger->loop = event_loop;
    pinger->network = network_manager;
    pinger->settings = *settings;
    // Locations and relay are cloned from the caller's settings below, so the copied struct drops
    // its borrowed pointers to them.
    pinger->settings.locations = nullptr;
    pinger->settings.location_count = 0;
    pinger->settings.relay = nullptr;
    if (settings->relay != nullptr) {
        pinger->has_relay = vpn_relay_clone(pinger->relay.get(), settings->relay);
    }
    if (settings->use_tunnel_interfaces) {
        pinger->interfaces = collect_tunnel_interface_indices();
    } else {
        pinger->interfaces.push_back(vpn_network_manager_get_outbound_interface());
    }
    for (uint32_t i = 0; i < settings->location_count; ++i) {
        LocationCopy copy;
        vpn_location_clone(copy.get(), &settings->locations[i]);
        pinger->pending.push_back(std::move(copy));
    }
    if (!pinger->pending.empty()) {
        pinger->start_task = event_loop::schedule(
            event_loop,
            [pinger] {
                pinger->start_task.release();
                start_location_ping(pinger);
            },
            START_INTERVAL_MS);
    } else {
        // An empty list also reports through the loop, and the handler gets just the closing null.
        pinger->start_task = event_loop::submit(event_loop, [pinger] {
            pinger->start_task.release();
            pinger->handler(pinger->handler_arg, nullptr);
        });
    }
    return pinger;
}

// Ends the run without calling the handler, so no closing null report is sent from here. Clearing
// running destroys the stored results, which releases the connections they still hold. The pinger
// object itself stays allocated until locations_pinger_destroy.
void locations_pinger_stop(LocationsPinger* pinger) {
    if (pinger == nullptr) {
        return;
    }
    pinger->start_task.reset();
    for (auto& [ping, state] : pinger->running) {
        ping_destroy(ping);
    }
    pinger->running.clear();
    pinger->pending.clear();
}

// Accepts null, since both the stop and delete do nothing with it.
void locations_pinger_destroy(LocationsPinger* pinger) {
    locations_pinger_stop(pinger);
    delete pinger;
}

}  // namespace hc
