// The VPN engine's public interface: the vpn_ functions through which an application
// opens an engine handle, connects it to a location, attaches client listeners, answers
// connect requests and tells it about the system (network, sleep, wake). The records
// they take and return are those of vpn_records.h.
//
// Threading: every function may be called from any thread except the engine's own
// event-loop thread (which runs the application's handler); each takes the handle's
// mutex, posts its work to the engine loop and returns, except vpn_connect, vpn_stop,
// vpn_listen and vpn_get_socks_listener_address, which wait for the loop. vpn_open and
// vpn_close must not run concurrently with other calls on the same handle.
#pragma once

#include <cstdint>

#include "keelway/common/socket_address.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/socks_listener.h"
#include "keelway/net/vpn_error.h"
#include "keelway/tcpip/tun_listener.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

// The engine handle (defined in vpn_engine.h).
class Vpn;

// Null when the event loop cannot be made or the client session refuses the settings.
Vpn* vpn_open(const VpnSettings* settings);
// Null is ignored. vpn_stop must have run.
void vpn_close(Vpn* vpn);

// Validates the parameters, starts the engine thread, waits until its loop runs and
// posts the connect task; the session's progress is reported as VPN_EVENT_STATE_CHANGED.
VpnError vpn_connect(Vpn* vpn, const VpnConnectParameters* parameters);
// Takes ownership of the listener (also on failure) and attaches it to the session.
VpnError vpn_listen(Vpn* vpn, ClientListener* listener, const VpnListenConfig* config);
// Ends the session and the engine thread; vpn_connect may be called again afterwards.
void vpn_stop(Vpn* vpn);

// Skips the rest of a recovery wait.
void vpn_force_reconnect(Vpn* vpn);
// Ends the session; with fatal 1 it reports VPN_EC_FATAL_CONNECTIVITY_ERROR.
void vpn_force_disconnect(Vpn* vpn, int fatal);
// The answer to a VPN_EVENT_CONNECT_REQUEST.
void vpn_complete_connect_request(Vpn* vpn, const VpnConnectRequestResult* result);
// Replaces the exclusion list; an update still queued is dropped for a newer one.
void vpn_update_exclusions(Vpn* vpn, VpnMode mode, const char* exclusions, uint32_t length);
// Closes every tunnel connection of the application uid (-1: all).
void vpn_reset_connections(Vpn* vpn, int uid);
void vpn_notify_network_change(Vpn* vpn, VpnNetworkState state);
// Raises VPN_EVENT_ENDPOINT_CONNECTION_STATS: on the engine thread, or at once on the
// caller's thread with "Event loop is stopped" when no loop runs.
void vpn_request_endpoint_connection_stats(Vpn* vpn);
// The completion runs on the engine thread once the session has handled the sleep and
// the loop has turned once more; never when no loop runs.
void vpn_notify_sleep(Vpn* vpn, void (*completion)(void* arg), void* arg);
void vpn_notify_wake(Vpn* vpn);
// Copies the descriptors and posts them to the session; true when posted. Without a
// loop every packet is completed at once and the result is false.
bool vpn_process_client_packets(Vpn* vpn, const VpnPacket* packets, uint32_t count);
// Drops the endpoint from the configured location; when it was the one in use the
// session reconnects elsewhere or ends.
void vpn_abandon_endpoint(Vpn* vpn, const VpnEndpoint* endpoint);

// Listener factories: the result goes to vpn_listen (or is deleted by the caller). The
// handle is not used and may be null.
ClientListener* vpn_create_tun_listener(Vpn* vpn, const VpnTunListenerConfig* config);
ClientListener* vpn_create_socks_listener(Vpn* vpn, const VpnSocksListenerConfig* config);

// The engine loop; null when none exists.
VpnEventLoop* vpn_get_event_loop(Vpn* vpn);
// The address the last started SOCKS listener bound; empty when it cannot be read.
SocketAddress vpn_get_socks_listener_address(Vpn* vpn);

// True when the DNS upstream address is REJECTED (cannot be built or does not answer);
// false when it is usable.
bool vpn_validate_dns_upstream(const char* address);
// True when the text is a malformed exclusion entry.
bool vpn_is_invalid_exclusion(const char* entry);

}  // namespace hc
