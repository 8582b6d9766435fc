// The local SOCKS5 server (RFC 1928 with the username/password sub-negotiation of
// RFC 1929) through which applications hand their TCP connections and UDP datagrams
// to the tunnel client. It connects nowhere itself: every CONNECT and every new UDP
// flow is announced to the owner, whose answer becomes the SOCKS5 reply; afterwards
// it only moves bytes between the client and the owner.
//
// Private extensions: authentication methods 0x80 and 0x82 (the plain methods with
// the high bit set, which win wherever they stand in the greeting) and address types
// 0xF1, 0xF3 and 0xF4 that carry the client application's name in front of an
// IPv4 address, a host name or an IPv6 address.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keelway/common/enum_names.h"
#include "keelway/common/socket_address.h"
#include "keelway/net/client_listener.h"

namespace hc {

struct VpnEventLoop;
struct SocketManager;
struct Socks5Listener;

struct Socks5ListenerConfig {
    VpnEventLoop* ev_loop = nullptr;
    SocketAddress listen_address;  // no family: 127.0.0.1 port 0
    std::chrono::milliseconds timeout{0};
    SocketManager* socket_manager = nullptr;
    size_t read_threshold = 0;
    std::string_view username;  // empty: not set
    std::string_view password;
};

enum Socks5ListenerEvent : int {
    SOCKS5L_EVENT_GENERATE_CONN_ID = 0,     // uint64_t*, written by the handler
    SOCKS5L_EVENT_CONNECT_REQUEST = 1,      // Socks5ConnectRequestEvent*
    SOCKS5L_EVENT_CONNECTION_ACCEPTED = 2,  // uint64_t*
    SOCKS5L_EVENT_READ = 3,                 // ClientReadEvent*
    SOCKS5L_EVENT_DATA_SENT = 4,            // ClientDataSentEvent*
    SOCKS5L_EVENT_CONNECTION_CLOSED = 5,    // ClientConnectionClosedEvent*
    SOCKS5L_EVENT_PROTECT_SOCKET = 6,       // SocketProtectEvent*
    // The client of an established CONNECT ended its sending; the connection stays
    // open towards it until the owner closes it. Record: uint64_t*, the id.
    SOCKS5L_EVENT_READ_SHUTDOWN = 7,
};
HC_ENUM_NAMES(Socks5ListenerEvent, SOCKS5L_EVENT_GENERATE_CONN_ID, SOCKS5L_EVENT_CONNECT_REQUEST,
              SOCKS5L_EVENT_CONNECTION_ACCEPTED, SOCKS5L_EVENT_READ, SOCKS5L_EVENT_DATA_SENT,
              SOCKS5L_EVENT_CONNECTION_CLOSED, SOCKS5L_EVENT_PROTECT_SOCKET, SOCKS5L_EVENT_READ_SHUTDOWN)

struct Socks5ListenerHandler {
    void (*func)(void* arg, Socks5ListenerEvent what, void* data) = nullptr;
    void* arg = nullptr;
};

struct Socks5Destination {
    int kind = 0;  // 0 address, 1 host name
    SocketAddress address;
    std::string name;
    uint16_t port = 0;
};

struct Socks5ConnectRequestEvent {
    uint64_t id = 0;
    int protocol = 0;  // 6 TCP, 17 UDP
    const SocketAddress* source = nullptr;
    const Socks5Destination* destination = nullptr;
    std::string_view app_name;
};

enum Socks5ConnectResult : int {
    S5CR_SUCCESS = 0,
    S5CR_REJECT = 1,
    S5CR_DROP = 2,
    S5CR_UNREACH = 3,
};
HC_ENUM_NAMES(Socks5ConnectResult, S5CR_SUCCESS, S5CR_REJECT, S5CR_DROP, S5CR_UNREACH)

// Null when the credentials are unusable (exactly one of them set, or none on a
// non-loopback address). Opens nothing.
Socks5Listener* socks5_listener_create(const Socks5ListenerConfig& config, Socks5ListenerHandler handler);
// 0 listening, 1 the address is in use, 2 any other failure.
int socks5_listener_start(Socks5Listener* listener);
// Stops accepting and closes every connection and UDP association.
void socks5_listener_stop(Socks5Listener* listener);
void socks5_listener_destroy(Socks5Listener* listener);
// With the bound port once started.
const SocketAddress& socks5_listener_get_listen_address(const Socks5Listener* listener);
void socks5_listener_complete_connect_request(Socks5Listener* listener, uint64_t id, Socks5ConnectResult result);
// 0 sent or queued; -1 unknown id or a failed datagram; else the socket's error number.
int socks5_listener_send_data(Socks5Listener* listener, uint64_t id, const uint8_t* data, size_t length);
void socks5_listener_turn_read(Socks5Listener* listener, uint64_t id, bool on);
TcpFlowCtrlInfo socks5_listener_flow_ctrl_info(const Socks5Listener* listener, uint64_t id);
void socks5_listener_close_connection(Socks5Listener* listener, uint64_t id, bool graceful);

namespace socks5 {
// How a request's address field is laid out: its length when it can be told from the
// bytes so far (not complete while a length byte it needs is missing), -1 for an unknown
// type. Fed with the bytes after VER, CMD, RSV and ATYP.
struct AddressField {
    int length = 0;         // bytes of the address field; -1 unknown type
    bool complete = false;  // the length is known
};
AddressField address_field_length(uint8_t atyp, const uint8_t* data, size_t size);

// A parsed request destination: the application name and where the client wants to go.
struct ParsedDestination {
    Socks5Destination destination;
    std::string app_name;
};
// Parses the address field and port (after ATYP) of a request whose length is known
// to be complete.
ParsedDestination parse_destination(uint8_t atyp, const uint8_t* data, size_t size);

// Whether a requested name is a host name: dot-separated labels of letters, digits, '-' and
// '_', each 1 to 63 bytes, 253 at most (a final dot allowed). Nothing else may reach the
// tunnel's CONNECT request, where the name becomes the authority.
bool is_host_name(std::string_view name);
// Whether an application name can go into a header: UTF-8 without control characters.
bool is_header_text(std::string_view text);
}  // namespace socks5

}  // namespace hc
