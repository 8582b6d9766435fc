// The locations pinger: one endpoint ping per location, one result per endpoint
// address, and the choice of the endpoint to use with its established connection; the
// connections of every other result are released. Event-loop thread only.
#pragma once

#include <cstdint>

#include "keelway/vpn/ping.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

struct VpnEventLoop;
struct VpnNetworkManager;
struct LocationsPinger;

struct LocationsPingerSettings {
    uint32_t timeout_ms = 0;  // the pings' round length
    const VpnLocation* locations = nullptr;
    uint32_t location_count = 0;
    uint32_t rounds = 0;
    // Ping over every up tunnel interface and choose the fastest answer; otherwise the
    // outbound interface only and the location's own endpoint order.
    bool use_tunnel_interfaces = false;
    uint32_t protocol = PING_PROTOCOL_TCP;
    bool anti_dpi = false;
    bool keep_connections = false;
    const VpnRelay* relay = nullptr;
    uint32_t quic_timeout = 0;
    uint32_t quic_option = 0;
};

struct LocationsPingerResult {
    const char* location_id = nullptr;
    int32_t ms = -1;                        // -1 when no endpoint answered
    const VpnEndpoint* endpoint = nullptr;  // inside the pinger's copy of the location
    const VpnRelay* relay = nullptr;        // the relay of the chosen attempt, null when direct
    bool quic = false;
    // The chosen attempt's connection, owned by the handler (free with ping_connection_release).
    void* connection = nullptr;
};

// A null result: every location is done.
using LocationsPingerHandler = void (*)(void* arg, const LocationsPingerResult* result);

LocationsPinger* locations_pinger_start(const LocationsPingerSettings* settings, LocationsPingerHandler handler,
                                        void* handler_arg, VpnEventLoop* event_loop,
                                        VpnNetworkManager* network_manager);
// Ends every ping; no handler call follows.
void locations_pinger_stop(LocationsPinger* pinger);
void locations_pinger_destroy(LocationsPinger* pinger);

// Whether a new result for an address already answered replaces the stored one: its ms,
// plus 100 when over QUIC, is below the stored one's (as unsigned 32-bit values).
bool locations_pinger_result_replaces(int32_t old_ms, bool old_quic, int32_t new_ms, bool new_quic);

}  // namespace hc
