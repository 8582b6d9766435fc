// The endpoint ping: measures how fast each endpoint of one location answers the kind
// of connection the tunnel will use (TLS over TCP or a QUIC handshake, directly or
// through a relay, per network interface), in rounds on the VPN event loop, and
// reports one result per attempt, optionally with the established connection.
// Event-loop thread only.
#pragma once

#include <cstdint>

#include "keelway/vpn/vpn_records.h"

namespace hc {

struct VpnEventLoop;
struct VpnNetworkManager;
struct Ping;

enum PingStatus : int32_t {
    PING_OK = 0,
    PING_FINISHED = 1,
    PING_SOCKET_ERROR = 2,
    PING_TIMEDOUT = 3,
};
HC_ENUM_NAMES(PingStatus, PING_OK, PING_FINISHED, PING_SOCKET_ERROR, PING_TIMEDOUT)

inline constexpr uint32_t PING_DEFAULT_TIMEOUT_MS = 3333;
inline constexpr uint32_t PING_DEFAULT_ROUNDS = 3;
inline constexpr uint32_t PING_DEFAULT_QUIC_TIMEOUT_MS = 33330;
// Through-relay twins of the direct attempts still waiting for an answer start this late.
inline constexpr uint32_t PING_RELAY_DELAY_MS = 500;

enum PingProtocol : uint32_t {
    PING_PROTOCOL_TCP = 0,
    PING_PROTOCOL_QUIC = 1,
    PING_PROTOCOL_BOTH = 2,  // the endpoint's own protocol decides, where 2 is both again
};

struct PingSettings {
    const char* id = nullptr;  // null: a process-wide counter names the ping
    VpnEventLoop* event_loop = nullptr;
    VpnNetworkManager* network_manager = nullptr;
    const VpnEndpoint* endpoints = nullptr;
    uint32_t endpoint_count = 0;
    uint32_t timeout_ms = 0;  // a round's length and the sockets' timeout; 0: 3333
    const uint32_t* interfaces = nullptr;
    uint32_t interface_count = 0;  // 0: one pass over the default route (index 0)
    uint32_t rounds = 0;           // 0: 3
    uint32_t protocol = PING_PROTOCOL_TCP;
    bool anti_dpi = false;
    bool keep_connections = false;
    const VpnRelay* relays = nullptr;  // tried in order when direct attempts fail
    uint32_t relay_count = 0;
    const VpnRelay* relay = nullptr;  // every endpoint also pinged through it; family 0: none
    uint32_t quic_timeout = 0;        // QUIC max idle timeout in ms; 0: 33330
    uint32_t quic_option = 0;         // QUIC version; 0: version 1
};

struct PingResult {
    Ping* ping = nullptr;
    PingStatus status = PING_OK;
    int32_t error = 0;
    const VpnEndpoint* endpoint = nullptr;
    int32_t ms = -1;
    const VpnRelay* relay = nullptr;
    bool quic = false;
    // With keep_connections the handler owns it: a TcpSocket* parked at the server's
    // first bytes (TCP) or a QuicConnectorResult* (QUIC). Free it with
    // ping_connection_release.
    void* connection = nullptr;
};

using PingHandler = void (*)(void* arg, PingResult* result);

// Null on bad settings, a missing handler or network manager, or an endpoint without a name.
Ping* ping_start(const PingSettings* settings, PingHandler handler, void* handler_arg);
// Stops everything at once; no handler call follows. Null is accepted.
void ping_destroy(Ping* ping);

// Frees a connection handed out in a PingResult (null is accepted).
void ping_connection_release(void* connection, bool quic);

// The reported value of a best time: integer part of 1.8 * best^0.85, plus one.
int32_t ping_reported_ms(uint32_t best_ms);
// The round length after its first answer that took t ms: min(2t + 50, 400).
uint32_t ping_reduced_round_ms(uint32_t t_ms);

}  // namespace hc
