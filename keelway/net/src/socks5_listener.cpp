/*
 * Runs a SOCKS5 proxy's client side on libevent: it accepts clients, takes each through greeting,
 * optional login and request, and then passes data between the client and the owner's handler.
 * sock_handler receives the client sockets' events, finds the record by id and lets the process
 * functions move its state on. A CONNECT request waits for the owner to call
 * socks5_listener_complete_connect_request; a UDP association gets a relay socket whose datagrams
 * are sorted into flows, each with its own record. Handler callbacks may close connections, so
 * code that goes on after one looks the id up again.
 */
#include "keelway/net/socks5_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <event2/listener.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "keelway/common/common_utils.h"
#include "keelway/common/logger.h"
#include "keelway/common/text_utils.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/deeplink-bridge/utf8.h"
#include "keelway/net/datagram_batch.h"
#include "keelway/net/tcp_socket.h"

namespace hc {

// The numeric order matters: destroy_connection and close_all compare states with
// S5CONNS_WAITING_REQUEST to decide whether the owner hears of a close. S5CONNS_FAILED is the
// largest value and so counts as past that point.
enum ConnectionState : int {
    S5CONNS_IDLE = 0,
    S5CONNS_WAITING_USERNAME_PASSWORD = 1,
    S5CONNS_WAITING_REQUEST = 2,
    S5CONNS_WAITING_CONNECT_RESULT = 3,
    S5CONNS_WAITING_ACCEPT = 4,
    S5CONNS_ESTABLISHED = 5,
    S5CONNS_FAILED = 6,
};
HC_ENUM_NAMES(ConnectionState, S5CONNS_IDLE, S5CONNS_WAITING_USERNAME_PASSWORD, S5CONNS_WAITING_REQUEST,
              S5CONNS_WAITING_CONNECT_RESULT, S5CONNS_WAITING_ACCEPT, S5CONNS_ESTABLISHED, S5CONNS_FAILED)

namespace {

const Logger& s5_log() {
    static const Logger log{"SOCKS5_LISTENER"};
    return log;
}

// What a client connection's output may hold before the relay stops handing it more: a
// tunnel stream's bytes that arrive beyond it wait in the upstream's unread buffer and
// are copied once more on their way here, so it covers what a busy stream has in flight.
constexpr size_t CLIENT_MAX_PENDING_OUTPUT = 1 << 20;
constexpr uint8_t SOCKS_VERSION = 5;
constexpr uint8_t AUTH_VERSION = 1;
constexpr uint8_t METHOD_NO_AUTH = 0x00;
constexpr uint8_t METHOD_USER_PASS = 0x02;
// Set on top of the plain method: 0x00 becomes 0x80 and 0x02 becomes 0x82. A client that offers
// the marked form gets it back in the reply, and the step that follows is chosen with the bit
// masked off.
constexpr uint8_t METHOD_PRIVATE_BIT = 0x80;
constexpr uint8_t METHOD_NONE = 0xFF;
constexpr uint8_t CMD_CONNECT = 1;
constexpr uint8_t CMD_UDP_ASSOCIATE = 3;
constexpr uint8_t ATYP_IPV4 = 0x01;
constexpr uint8_t ATYP_NAME = 0x03;
constexpr uint8_t ATYP_IPV6 = 0x04;
// The F1, F3 and F4 types carry an application name, as a length byte and its bytes, ahead of the
// ordinary address field of type 1, 3 or 4.
constexpr uint8_t ATYP_APP_IPV4 = 0xF1;
constexpr uint8_t ATYP_APP_NAME = 0xF3;
constexpr uint8_t ATYP_APP_IPV6 = 0xF4;
constexpr uint8_t REP_GENERAL_FAILURE = 0x01;
constexpr uint8_t REP_COMMAND_NOT_SUPPORTED = 0x07;
constexpr uint8_t REP_ADDRESS_TYPE_NOT_SUPPORTED = 0x08;
// Indexed by Socks5ConnectResult, so its order has to follow that enum;
// socks5_listener_complete_connect_request replaces an index past the end with S5CR_REJECT.
constexpr uint8_t REP_BY_RESULT[] = {0x00, 0x05, 0x06, 0x04};
// A UDP length field has 16 bits, so this buffer cuts no datagram short.
constexpr size_t UDP_BUFFER_SIZE = 65535;
constexpr TcpFlowCtrlInfo UDP_FLOW_CTRL_INFO{65535, 8388608};
// Bounds the work done for one notification, so that a busy client cannot keep the event loop from
// the others.
constexpr int MAX_READ_PASSES = 64;

}  // namespace

struct Socks5UdpRelay;

// Callbacks get an id instead of a record pointer: a lookup for a connection or relay that is
// already gone then finds nothing in the tables.
struct Socks5CallbackArg {
    Socks5Listener* server;
    uint64_t id;
};

// Stands for three things: a CONNECT client, the control connection of a UDP association
// (association is true, protocol stays 0), and a UDP flow, which has protocol 17, a relay and no
// socket. The public functions tell a flow from a client by its null socket.
struct Socks5Connection {
    ConnectionState state = S5CONNS_IDLE;
    uint64_t id = 0;
    TcpSocket* socket = nullptr;
    SocketAddress source;
    Socks5Destination destination;
    int protocol = 0;
    std::string app_name;
    std::unique_ptr<Socks5CallbackArg> callback_arg;
    bool association = false;         // the TCP connection of a UDP association
    bool close_when_flushed = false;  // a failed login: closed once STATUS 1 has left
    bool read_shut = false;           // the client ended its sending on an established CONNECT
    // UDP flows
    bool read_enabled = false;
    // Payload bytes of a flow handed to the batch since its last SOCKS5L_EVENT_DATA_SENT;
    // on_write_flushed reports and clears them.
    size_t unreported_sent = 0;
    // Datagrams that came before the owner accepted the flow, in order of arrival, held until
    // deliver_pending_flows hands them over.
    std::deque<std::vector<uint8_t>> queue;
    // Not owned. Set to null before the relay goes, so that destroy_connection does not reach into
    // a freed relay.
    Socks5UdpRelay* relay = nullptr;
};

// Tells the flows of one association apart: one client port sending to two destinations makes two
// flows. destroy_connection rebuilds the key from source and destination, so neither may change
// while the flow is in the map.
struct FlowKey {
    SocketAddress client;
    Socks5Destination destination;

    bool operator==(const FlowKey& o) const {
        if (!(client == o.client) || destination.kind != o.destination.kind) {
            return false;
        }
        if (destination.kind == 0) {
            return destination.address == o.destination.address;
        }
        return destination.port == o.destination.port && destination.name == o.destination.name;
    }
};

struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const {
        uint64_t h = k.client.hash();
        if (k.destination.kind == 0) {
            return size_t(hash_combine(h, k.destination.address.hash()));
        }
        h = hash_combine(h, std::hash<std::string>{}(k.destination.name));
        return size_t(hash_combine(h, k.destination.port));
    }
};

struct Socks5UdpRelay {
    int fd = -1;
    event* read_event = nullptr;
    // Also the key in Socks5Listener::relays, cut to 32 bits, and the id of the TCP connection
    // whose end closes the relay.
    uint64_t control_id = 0;
    SocketAddress client;  // the control connection's peer
    SocketAddress bound;
    std::unordered_map<FlowKey, Socks5Connection*, FlowKeyHash> flows;
    std::vector<uint8_t> buffer;
    std::unique_ptr<Socks5CallbackArg> callback_arg;
};

// Has to stay at one address: callbacks hold a pointer to it, and the views in config point into
// credentials.
struct Socks5Listener {
    Socks5ListenerConfig config;
    std::string credentials;  // username then password; config's views point into it
    Socks5ListenerHandler handler;
    // Keyed by the low 32 bits of the id, so 5 and 0x100000005 share a slot; a new record is
    // refused when its slot is taken.
    std::unordered_map<uint32_t, std::unique_ptr<Socks5Connection>> connections;
    std::unordered_map<uint32_t, std::unique_ptr<Socks5UdpRelay>> relays;
    evconnlistener* listener = nullptr;
    std::vector<uint64_t> pending_flows;
    event_loop::ScopedTaskId delivery_task;
    SocketAddress listen_address;
    // The datagrams the relays send to their clients during one loop pass leave together
    // at its end: a reply per query to a DNS proxy cost a system call each.
    std::unique_ptr<DatagramBatch> outgoing;
};

namespace {

std::string_view proto_suffix(int protocol) {
    return protocol == 6 ? "-TCP" : protocol == 17 ? "-UDP" : "";
}

#define conn_log(level_, c_, format_, ...) \
    HC_LOG(s5_log(), level_, "[id={}{}] " format_, (c_)->id, proto_suffix((c_)->protocol) __VA_OPT__(, ) __VA_ARGS__)
#define conn_err(c_, format_, ...) conn_log(LOG_LEVEL_ERROR, c_, format_ __VA_OPT__(, ) __VA_ARGS__)
#define conn_dbg(c_, format_, ...) conn_log(LOG_LEVEL_DEBUG, c_, format_ __VA_OPT__(, ) __VA_ARGS__)
#define conn_trace(c_, format_, ...) conn_log(LOG_LEVEL_TRACE, c_, format_ __VA_OPT__(, ) __VA_ARGS__)
#define unknown_id_dbg(id_)                                                                             \
    HC_LOG(s5_log(), LOG_LEVEL_DEBUG, "[id={}{}] Connection was already closed or didn't exist", (id_), \
           std::string_view{})

// Runs the owner's code synchronously. It may call back into this listener and close connections,
// so a Socks5Connection pointer held across the call has to be looked up again by id.
void raise(Socks5Listener* server, Socks5ListenerEvent what, void* data) {
    if (server->handler.func != nullptr) {
        server->handler.func(server->handler.arg, what, data);
    }
}

Socks5Connection* find_connection(const Socks5Listener* server, uint64_t id) {
    auto it = server->connections.find(uint32_t(id));
    return it != server->connections.end() ? it->second.get() : nullptr;
}

Socks5UdpRelay* find_relay(const Socks5Listener* server, uint64_t id) {
    auto it = server->relays.find(uint32_t(id));
    return it != server->relays.end() ? it->second.get() : nullptr;
}

uint64_t generate_id(Socks5Listener* server) {
    uint64_t id = 0;
    raise(server, SOCKS5L_EVENT_GENERATE_CONN_ID, &id);
    return id;
}

uint16_t local_port(const Socks5Connection* c) {
    return c->socket != nullptr ? local_sockaddr(tcp_socket_get_fd(c->socket)).port() : 0;
}

// High byte first: port 1080 (0x0438) is sent as 04 38.
void append_port(std::vector<uint8_t>& out, uint16_t port) {
    out.push_back(uint8_t(port >> 8));
    out.push_back(uint8_t(port & 0xFF));
}

// ATYP and address bytes of an IP address: IPv4 (or IPv4-mapped) as four bytes.
void append_address(std::vector<uint8_t>& out, const SocketAddress& address) {
    if (address.is_ipv4()) {
        out.push_back(ATYP_IPV4);
        auto bytes = address.addr_unmapped();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.push_back(ATYP_IPV6);
        auto bytes = address.addr();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
}

// Destroys the record: out of the tables, the client socket closed (gracefully unless
// an abortive close was asked for). Raises the closed event first when the
// connection got past the handshake.
void destroy_connection(Socks5Listener* server, Socks5Connection* c, VpnError error = {}, bool announce = true) {
    uint64_t id = c->id;
    // The record is still in the table while the handler runs, so the owner can still use the id
    // there. S5CONNS_FAILED is above S5CONNS_WAITING_REQUEST, so a failed handshake is announced
    // too, while a client that leaves before its request is complete is not.
    if (announce && !c->association && c->state > S5CONNS_WAITING_REQUEST) {
        ClientConnectionClosedEvent event{id, error.code, error.text};
        raise(server, SOCKS5L_EVENT_CONNECTION_CLOSED, &event);
    }
    auto it = server->connections.find(uint32_t(id));
    // Compares pointers without following c, which may be dangling by now; the second test covers
    // a new record put under the same key.
    if (it == server->connections.end() || it->second.get() != c) {
        return;  // the handler closed it already
    }
    // Taken out of the table before the socket is destroyed, so a callback raised by that finds no
    // record, while the record itself lives until the function returns.
    std::unique_ptr<Socks5Connection> owned = std::move(it->second);
    server->connections.erase(it);
    if (owned->relay != nullptr) {
        owned->relay->flows.erase(FlowKey{owned->source, owned->destination});
    }
    if (owned->socket != nullptr) {
        tcp_socket_destroy(owned->socket);
        owned->socket = nullptr;
    }
    conn_trace(owned, "Destroyed");
    HC_LOG(s5_log(), LOG_LEVEL_DEBUG, "Remaining connections: {}", server->connections.size());
}

void terminate_udp_association(Socks5Listener* server, Socks5UdpRelay* relay, VpnError error) {
    // What the relay was given to send leaves before its socket closes.
    if (server->outgoing != nullptr) {
        server->outgoing->flush();
    }
    uint64_t control_id = relay->control_id;
    // Ids, not pointers or iterators: the closed events and destroy_connection calls below can
    // change the flow map.
    std::vector<uint64_t> flow_ids;
    flow_ids.reserve(relay->flows.size());
    for (const auto& [key, flow] : relay->flows) {
        flow_ids.push_back(flow->id);
    }
    for (uint64_t id : flow_ids) {
        if (Socks5Connection* flow = find_connection(server, id); flow != nullptr) {
            // Detached by hand first, which leaves destroy_connection no relay to look at; a send
            // from inside the closed event gets -1 for the same reason.
            flow->relay = nullptr;
            relay->flows.erase(FlowKey{flow->source, flow->destination});
            // Flows are told of an ordinary close, with code 0; the error goes only into the
            // control connection's log line.
            ClientConnectionClosedEvent event{id, 0, nullptr};
            raise(server, SOCKS5L_EVENT_CONNECTION_CLOSED, &event);
            if (Socks5Connection* again = find_connection(server, id); again != nullptr) {
                destroy_connection(server, again, {}, false);
            }
        }
    }
    // The event is freed before its descriptor is closed, since libevent must not keep watching a
    // number the system may hand out again.
    if (relay->read_event != nullptr) {
        event_free(relay->read_event);
    }
    if (relay->fd >= 0) {
        ::close(relay->fd);
    }
    auto it = server->relays.find(uint32_t(control_id));
    std::unique_ptr<Socks5UdpRelay> owned;
    if (it != server->relays.end()) {
        owned = std::move(it->second);
        server->relays.erase(it);
    }
    if (Socks5Connection* control = find_connection(server, control_id); control != nullptr) {
        if (error.code != 0) {
            conn_dbg(control, "UDP association terminated with error: {} ({})", error.text != nullptr ? error.text : "",
                     error.code);
        } else {
            conn_dbg(control, "UDP association terminated");
        }
        destroy_connection(server, control, {}, false);  // its id was never announced
    }
}

// Writes a reply; a failed write closes the connection with the write error. False
// when the connection is gone.
bool write_reply(Socks5Listener* server, Socks5Connection* c, const std::vector<uint8_t>& reply,
                 std::string_view what) {
    VpnError error = tcp_socket_write(c->socket, reply.data(), reply.size());
    if (error.code == 0) {
        // The client waits for this answer before it sends anything more.
        tcp_socket_flush(c->socket);
        return true;
    }
    conn_err(c, "Failed to send {}: {} ({})", what, error.text != nullptr ? error.text : "", error.code);
    // A control connection takes its relay and flows down with it; a failed association has no
    // relay and is destroyed like a plain connection.
    if (Socks5UdpRelay* relay = c->association ? find_relay(server, c->id) : nullptr; relay != nullptr) {
        terminate_udp_association(server, relay, error);
    } else {
        destroy_connection(server, c, error);
    }
    return false;
}

// Drops n bytes from the socket's input. On false the record is already destroyed, and the caller
// must return without using c.
bool drain(Socks5Listener* server, Socks5Connection* c, size_t n) {
    if (tcp_socket_drain(c->socket, n)) {
        return true;
    }
    conn_dbg(c, "Couldn't drain data from socket buffer");
    destroy_connection(server, c);
    return false;
}

// Every byte the socket holds now.
bool drain_all(Socks5Listener* server, Socks5Connection* c) {
    for (;;) {
        TcpSocketPeekResult r = tcp_socket_peek(c->socket);
        // No data and the end of the stream both end the loop and count as success; callers that
        // care about the end test for it themselves.
        if (r.status != TCP_SOCKET_PEEK_DATA) {
            return true;
        }
        if (!drain(server, c, r.size)) {
            return false;
        }
    }
}

// The bytes received so far as one run (handshake messages are small; the socket
// hands out its first contiguous run, which may end inside a message).
std::vector<uint8_t> peek_all(Socks5Connection* c) {
    TcpSocketPeekResult r = tcp_socket_peek(c->socket);
    if (r.status != TCP_SOCKET_PEEK_DATA) {
        return {};
    }
    return {r.data, r.data + r.size};
}

// Result of a handshake step: WAIT leaves the input in place until more bytes arrive, NEXT lets
// on_readable go on with the following message, and STOP ends the round. After STOP the record may
// be gone.
enum Progress { WAIT, NEXT, STOP };

// Picks a method from the client's list and answers with it. For 05 02 00 02 the count is 2 and
// the message 4 bytes long; without configured credentials 00 is chosen and the state goes
// straight to S5CONNS_WAITING_REQUEST, with them 02 is chosen and a login follows. No match, or a
// wrong version, is answered with METHOD_NONE.
Progress process_greeting(Socks5Listener* server, Socks5Connection* c, const std::vector<uint8_t>& in) {
    if (in.size() < 2) {
        return WAIT;
    }
    conn_dbg(c, "Processing auth request...");
    uint8_t chosen = METHOD_NONE;
    size_t consumed = in.size();
    if (in[0] != SOCKS_VERSION) {
        conn_dbg(c, "Got wrong protocol version: {}", in[0]);
        c->state = S5CONNS_FAILED;
    } else {
        size_t n = in[1];
        if (in.size() < 2 + n) {
            return WAIT;
        }
        bool with_credentials = !server->config.username.empty();
        uint8_t plain = with_credentials ? METHOD_USER_PASS : METHOD_NO_AUTH;
        uint8_t private_method = plain | METHOD_PRIVATE_BIT;
        for (size_t i = 0; i < n; ++i) {
            // The marked method wins wherever it stands in the list, so a plain match is only
            // noted and the search goes on.
            if (in[2 + i] == private_method) {
                chosen = private_method;
                break;
            }
            if (in[2 + i] == plain) {
                chosen = plain;
            }
        }
        if (chosen == METHOD_NONE) {
            conn_dbg(c, "Haven't found any supported authentication method");
            c->state = S5CONNS_FAILED;
        } else {
            c->state = (chosen & ~METHOD_PRIVATE_BIT) == METHOD_USER_PASS ? S5CONNS_WAITING_USERNAME_PASSWORD
                                                                          : S5CONNS_WAITING_REQUEST;
            conn_dbg(c, "Auth request processed, sending auth reply");
            // Just this message: a client may have sent its login or request along with it, and
            // those bytes must stay in the socket.
            consumed = 2 + n;
        }
    }
    uint64_t id = c->id;
    if (!write_reply(server, c, {SOCKS_VERSION, chosen}, "socks authentication response")) {
        return STOP;
    }
    if (!(c->state == S5CONNS_FAILED ? drain_all(server, c) : drain(server, c, consumed))) {
        return STOP;
    }
    return find_connection(server, id) != nullptr && c->state != S5CONNS_FAILED ? NEXT : STOP;
}

// Message layout: version, user length, user, password length, password. For 01 03 'abc' 02 'xy'
// the password length sits at index 5 and the whole takes 3 + 3 + 2 = 8 bytes. After a correct
// login only those are drained, so a request sent right behind them is kept.
Progress process_login(Socks5Listener* server, Socks5Connection* c, const std::vector<uint8_t>& in) {
    if (in.size() < 2) {
        return WAIT;
    }
    size_t ulen = in[1];
    // The password's length byte sits at 2 + ulen and must have arrived before it is read.
    // in.size() is at least 2 here, so the subtraction cannot wrap.
    if (ulen >= in.size() - 2) {
        return WAIT;
    }
    size_t plen = in[2 + ulen];
    if (in.size() < 3 + ulen + plen) {
        return WAIT;
    }
    conn_dbg(c, "Processing username/password request...");
    bool ok = false;
    if (in[0] != AUTH_VERSION) {
        conn_dbg(c, "Got wrong protocol version: {}", in[0]);
    } else {
        std::string_view user{reinterpret_cast<const char*>(in.data() + 2), ulen};
        std::string_view password{reinterpret_cast<const char*>(in.data() + 3 + ulen), plen};
        ok = user == server->config.username && password == server->config.password;
    }
    if (ok) {
        conn_dbg(c, "Username/password match");
        c->state = S5CONNS_WAITING_REQUEST;
    } else {
        conn_dbg(c, "Username/password processing failed");
        c->state = S5CONNS_FAILED;
        // The client learns of the failure and the connection ends once the answer has left.
        c->close_when_flushed = true;
    }
    if (!write_reply(server, c, {AUTH_VERSION, uint8_t(ok ? 0 : 1)}, "socks username/password response")) {
        return STOP;
    }
    uint64_t id = c->id;
    if (!(ok ? drain(server, c, 3 + ulen + plen) : drain_all(server, c))) {
        return STOP;
    }
    return ok && find_connection(server, id) != nullptr ? NEXT : STOP;
}

void complete_udp_association(Socks5Listener* server, Socks5Connection* c);

// The error reply to a request, which echoes the request's address field as far as it was
// received; every byte received so far is dropped.
void fail_request(Socks5Listener* server, Socks5Connection* c, uint8_t rep, uint8_t atyp,
                  const std::vector<uint8_t>& in, socks5::AddressField field) {
    // Set before the reply is written, because on_write_flushed closes a refused CONNECT client in
    // this state once the reply has left.
    c->state = S5CONNS_FAILED;
    std::vector<uint8_t> reply{SOCKS_VERSION, rep, 0};
    // Echoing needs the bytes of the field, not only its length: field.complete is true for an
    // IPv4 type even while fewer than 4 address bytes are here.
    if (field.complete && field.length >= 0 && in.size() >= 4 + size_t(field.length)) {
        reply.push_back(atyp);
        reply.insert(reply.end(), in.begin() + 4, in.begin() + 4 + field.length);
    } else {
        // The address field has not arrived whole: the reply goes out now with an
        // address of its own instead of bytes that were never received.
        reply.insert(reply.end(), {ATYP_IPV4, 0, 0, 0, 0});
    }
    append_port(reply, local_port(c));
    if (write_reply(server, c, reply, "socks response")) {
        drain_all(server, c);
    }
}

// Header errors are answered as soon as the first 4 bytes are in, without waiting for the address.
// A full request is 4 + field + 2 bytes: 05 01 00 03 0B example.com 01 BB has a field of 12 and is
// 18 bytes long, with port 443 at the end.
Progress process_request(Socks5Listener* server, Socks5Connection* c, const std::vector<uint8_t>& in) {
    if (in.size() < 4) {
        return WAIT;
    }
    conn_dbg(c, "Processing request...");
    uint8_t ver = in[0];
    uint8_t cmd = in[1];
    uint8_t rsv = in[2];
    uint8_t atyp = in[3];
    socks5::AddressField field = socks5::address_field_length(atyp, in.data() + 4, in.size() - 4);
    uint8_t rep = 0;
    if (ver != SOCKS_VERSION) {
        conn_dbg(c, "Got wrong protocol version: {}", ver);
        rep = REP_GENERAL_FAILURE;
    } else if (cmd != CMD_CONNECT && cmd != CMD_UDP_ASSOCIATE) {
        conn_dbg(c, "Got unknown or unsupported command id: {}", cmd);
        rep = REP_COMMAND_NOT_SUPPORTED;
    } else {
        // Set before the checks below, as on_write_flushed looks for protocol 6 when it closes a
        // refused CONNECT.
        if (cmd == CMD_CONNECT) {
            c->protocol = 6;
        }
        if (rsv != 0) {
            conn_dbg(c, "Got non-zero reserved bytes");
            rep = REP_GENERAL_FAILURE;
        } else if (field.length < 0) {
            conn_dbg(c, "Got unknown address type: {}", atyp);
            rep = REP_ADDRESS_TYPE_NOT_SUPPORTED;
        }
    }
    if (rep != 0) {
        fail_request(server, c, rep, atyp, in, field);
        return STOP;
    }
    if (!field.complete || in.size() < 4 + size_t(field.length) + 2) {
        return WAIT;
    }
    size_t request_size = 4 + size_t(field.length) + 2;
    socks5::ParsedDestination parsed = socks5::parse_destination(atyp, in.data() + 4, in.size() - 4);
    // The name and the application name go into the tunnel's CONNECT request: a name that is no
    // host name, or control bytes in either, would reach a header there.
    if (cmd == CMD_CONNECT && parsed.destination.kind == 1 && !socks5::is_host_name(parsed.destination.name)) {
        conn_dbg(c, "Got a destination that is no host name: {}",
                 utils::encode_to_hex(utils::as_bytes(parsed.destination.name)));
        fail_request(server, c, REP_GENERAL_FAILURE, atyp, in, field);
        return STOP;
    }
    if (cmd == CMD_CONNECT && !socks5::is_header_text(parsed.app_name)) {
        conn_dbg(c, "Got an application name with control bytes or not in UTF-8: {}",
                 utils::encode_to_hex(utils::as_bytes(parsed.app_name)));
        fail_request(server, c, REP_GENERAL_FAILURE, atyp, in, field);
        return STOP;
    }
    c->destination = std::move(parsed.destination);
    c->app_name = std::move(parsed.app_name);
    uint64_t id = c->id;
    if (cmd == CMD_CONNECT) {
        // Set before the event, since the owner may answer from inside it and
        // socks5_listener_complete_connect_request then moves the state further.
        c->state = S5CONNS_WAITING_CONNECT_RESULT;
        c->source = remote_sockaddr(tcp_socket_get_fd(c->socket));
        Socks5ConnectRequestEvent event{id, 6, &c->source, &c->destination, c->app_name};
        raise(server, SOCKS5L_EVENT_CONNECT_REQUEST, &event);
        c = find_connection(server, id);
        if (c == nullptr) {
            return STOP;
        }
        // The client's data now waits in the socket until the owner asks for it with
        // socks5_listener_turn_read.
        tcp_socket_set_read_enabled(c->socket, false);
        conn_dbg(c, "Request processed, waiting for connect result");
        // Bytes behind the request (data a client sends without waiting for the reply) stay in
        // the socket and are relayed once the connection is established.
        drain(server, c, request_size);
        return STOP;
    }
    if (!drain(server, c, request_size)) {
        return STOP;
    }
    complete_udp_association(server, c);
    return STOP;
}

// Offers the socket's bytes to the owner in place and drops as many as event.result says were
// taken. With 1000 bytes offered and a result of 400, the next pass starts at the other 600. A
// result of 0 leaves everything in the socket and ends the round; a negative one closes the
// connection.
void read_established(Socks5Listener* server, Socks5Connection* c) {
    uint64_t id = c->id;
    for (int pass = 0; pass < MAX_READ_PASSES; ++pass) {
        c = find_connection(server, id);
        if (c == nullptr) {
            return;
        }
        TcpSocketPeekResult r = tcp_socket_peek(c->socket);
        if (r.status == TCP_SOCKET_PEEK_NO_DATA) {
            return;
        }
        // The end of the stream is reported whether or not reading is on: the socket
        // stops reading by itself once it has seen it.
        if (r.status == TCP_SOCKET_PEEK_EOF) {
            // The client has finished sending; the way back stays open until the owner closes.
            c->read_shut = true;
            tcp_socket_set_read_enabled(c->socket, false);
            raise(server, SOCKS5L_EVENT_READ_SHUTDOWN, &id);
            return;
        }
        // Checked in every pass because the owner may turn reading off from inside the read event.
        if (!tcp_socket_is_read_enabled(c->socket)) {
            return;
        }
        conn_trace(c, "Got {} bytes", r.size);
        ClientReadEvent event{id, r.data, r.size, 0};
        raise(server, SOCKS5L_EVENT_READ, &event);
        c = find_connection(server, id);
        if (c == nullptr) {
            return;
        }
        if (event.result < 0) {
            destroy_connection(server, c, {-1, "Read handler failed"});
            return;
        }
        if (event.result == 0) {
            return;
        }
        // A result larger than the offer must not drain bytes the owner has not seen.
        if (!drain(server, c, std::min(size_t(event.result), r.size))) {
            return;
        }
    }
}

void on_readable(Socks5Listener* server, Socks5Connection* c) {
    uint64_t id = c->id;
    // Once associated, the control connection has no further messages: data or the end of the
    // stream on it ends the association with its relay and flows.
    if (c->association) {
        TcpSocketPeekResult r = tcp_socket_peek(c->socket);
        if (r.status == TCP_SOCKET_PEEK_NO_DATA) {
            return;
        }
        Socks5UdpRelay* relay = find_relay(server, id);
        VpnError error{-1, r.status == TCP_SOCKET_PEEK_EOF ? "EOF on TCP socket of UDP association session"
                                                           : "Got some data on TCP socket of UDP association session"};
        if (relay != nullptr) {
            terminate_udp_association(server, relay, error);
        } else {
            destroy_connection(server, c, error);
        }
        return;
    }
    if (c->state == S5CONNS_ESTABLISHED) {
        if (!c->read_shut) {
            read_established(server, c);
        }
        return;
    }
    // The handshake: each complete message moves the state on; a client that sent
    // several messages at once gets them all handled now, as no further notification
    // would come for bytes already received. A client that ends its sending inside a
    // message will never complete it: its connection is closed.
    for (;;) {
        c = find_connection(server, id);
        if (c == nullptr) {
            return;
        }
        TcpSocketPeekResult peek = tcp_socket_peek(c->socket);
        if (peek.status == TCP_SOCKET_PEEK_EOF) {
            destroy_connection(server, c);
            return;
        }
        if (peek.status == TCP_SOCKET_PEEK_NO_DATA) {
            return;
        }
        std::vector<uint8_t> in = peek_all(c);
        Progress progress = STOP;
        switch (c->state) {
            case S5CONNS_IDLE:
                progress = process_greeting(server, c, in);
                break;
            case S5CONNS_WAITING_USERNAME_PASSWORD:
                progress = process_login(server, c, in);
                break;
            case S5CONNS_WAITING_REQUEST:
                progress = process_request(server, c, in);
                break;
            case S5CONNS_WAITING_CONNECT_RESULT:
            case S5CONNS_WAITING_ACCEPT:
                return;  // data sent ahead of the reply waits for the established connection
            case S5CONNS_FAILED:
                // Whatever the client still sends after a failure is thrown away, and WAIT lets
                // the check below close the connection once the input has ended.
                if (drain_all(server, c)) {
                    progress = WAIT;
                }
                break;
            case S5CONNS_ESTABLISHED:
                read_established(server, c);
                return;
        }
        if (progress == WAIT && tcp_socket_input_ended(c->socket)) {
            conn_dbg(c, "End of stream in state {}", enum_name(c->state));
            destroy_connection(server, c);
            return;
        }
        if (progress != NEXT) {
            return;
        }
    }
}

// Several steps wait here for the output to drain: closing after a failed login or a refused
// CONNECT, and reporting a CONNECT as accepted once the success reply has left.
void on_write_flushed(Socks5Listener* server, Socks5Connection* c) {
    tracelog(s5_log(), "Write buffer flushed");
    uint64_t id = c->id;
    if (c->association) {
        Socks5UdpRelay* relay = find_relay(server, id);
        if (c->state == S5CONNS_FAILED) {
            if (relay != nullptr) {
                terminate_udp_association(server, relay, {-1, ""});
            } else {
                destroy_connection(server, c, {-1, ""});
            }
            return;
        }
        if (relay == nullptr) {
            conn_dbg(c, "UDP relay not found");
            destroy_connection(server, c);
            return;
        }
        std::vector<uint64_t> ids;
        for (const auto& [key, flow] : relay->flows) {
            if (flow->state == S5CONNS_ESTABLISHED && flow->unreported_sent > 0) {
                ids.push_back(flow->id);
            }
        }
        for (uint64_t flow_id : ids) {
            if (Socks5Connection* flow = find_connection(server, flow_id); flow != nullptr) {
                // Zeroed before the event is raised, so bytes sent from inside the handler count
                // towards the next report.
                ClientDataSentEvent event{flow_id, std::exchange(flow->unreported_sent, 0)};
                raise(server, SOCKS5L_EVENT_DATA_SENT, &event);
            }
        }
        return;
    }
    if (c->close_when_flushed) {
        destroy_connection(server, c);
        return;
    }
    // protocol becomes 6 when a CONNECT request is read; replies to the greeting and to a correct
    // login need nothing more here.
    if (c->protocol != 6) {
        return;
    }
    if (c->state == S5CONNS_WAITING_ACCEPT) {
        // Changed before the event, because sock_handler reports sent bytes only in this state and
        // the owner may start writing from inside the event.
        c->state = S5CONNS_ESTABLISHED;
        raise(server, SOCKS5L_EVENT_CONNECTION_ACCEPTED, &id);
    } else if (c->state == S5CONNS_FAILED) {
        destroy_connection(server, c);
    }
}

void sock_handler(void* arg, int what, void* data) {
    auto* cb = static_cast<Socks5CallbackArg*>(arg);
    Socks5Listener* server = cb->server;
    Socks5Connection* c = find_connection(server, cb->id);
    if (c == nullptr) {
        return;
    }
    switch (what) {
        case TCP_SOCKET_EVENT_PROTECT:
            raise(server, SOCKS5L_EVENT_PROTECT_SOCKET, data);
            break;
        case TCP_SOCKET_EVENT_CONNECTED:
            break;
        case TCP_SOCKET_EVENT_READABLE:
            on_readable(server, c);
            break;
        case TCP_SOCKET_EVENT_SENT: {
            size_t n = *static_cast<size_t*>(data);
            tracelog(s5_log(), "Sent {} bytes", n);
            // The owner did not send the handshake replies, so their bytes are not reported to it.
            if (c->state == S5CONNS_ESTABLISHED && !c->association) {
                ClientDataSentEvent event{c->id, n};
                raise(server, SOCKS5L_EVENT_DATA_SENT, &event);
            }
            break;
        }
        case TCP_SOCKET_EVENT_ERROR: {
            // Copied before the teardown below, which destroys the socket that raised the event.
            VpnError error = *static_cast<VpnError*>(data);
            if (c->association) {
                dbglog(s5_log(), "Error on TCP socket of UDP association session");
                if (Socks5UdpRelay* relay = find_relay(server, c->id); relay != nullptr) {
                    terminate_udp_association(server, relay, error);
                    break;
                }
            }
            destroy_connection(server, c, error);
            break;
        }
        case TCP_SOCKET_EVENT_WRITE_FLUSH:
            on_write_flushed(server, c);
            break;
        default:
            break;
    }
}

// Logs a failed socket step of `func` with the system's error and closes the socket.
int fail_socket_step(int fd, std::string_view func, std::string_view what, int result = -1) {
    // Read first, since logging and close may overwrite errno.
    int e = errno;
    if (s5_log().is_enabled(LOG_LEVEL_ERROR)) {
        s5_log().log(LOG_LEVEL_ERROR, "{}: {}: {} ({})", func, what, std::strerror(e), e);
    }
    ::close(fd);
    return result;
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool set_reusable(int fd) {
    int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
}

void handle_udp_read(Socks5Listener* server, Socks5UdpRelay* relay, const SocketAddress& sender, const uint8_t* data,
                     size_t size);

// Reads what the relay socket holds, up to MAX_READ_PASSES datagrams: a client with
// several datagrams under way (a DNS proxy's queries) would otherwise cost a loop pass
// each.
void udp_event_handler(evutil_socket_t fd, short, void* arg) {
    auto* cb = static_cast<Socks5CallbackArg*>(arg);
    Socks5Listener* server = cb->server;
    // Copied because the callback argument belongs to the relay and goes with it.
    const uint64_t relay_id = cb->id;
    for (int pass = 0; pass < MAX_READ_PASSES; ++pass) {
        // A datagram handed on may end the association, and the relay with it.
        Socks5UdpRelay* relay = find_relay(server, relay_id);
        if (relay == nullptr) {
            return;
        }
        if (relay->buffer.empty()) {
            // Allocated on the first read and then reused for the later datagrams of this relay.
            relay->buffer.resize(UDP_BUFFER_SIZE);
        }
        sockaddr_storage from{};
        socklen_t from_len = sizeof(from);
        ssize_t n = ::recvfrom(fd, relay->buffer.data(), relay->buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
        if (n < 0) {
            int e = errno;
            // Nothing more is waiting. If the passes run out before this point, the
            // level-triggered event fires again in the next loop pass.
            if (e == EAGAIN || e == EWOULDBLOCK) {
                return;
            }
            if (Socks5Connection* control = find_connection(server, relay->control_id); control != nullptr) {
                conn_dbg(control, "recvfrom UDP assoc socket: ({}) {}", e, std::strerror(e));
            }
            return;
        }
        if (n == 0) {
            continue;
        }
        handle_udp_read(server, relay, SocketAddress{reinterpret_cast<const sockaddr*>(&from)}, relay->buffer.data(),
                        size_t(n));
    }
}

// Strips the SOCKS header from one datagram and gives the payload to its flow, creating the flow
// on first sight. With an IPv4 destination the header is 2 reserved + 1 fragment + 1 type + 4
// address + 2 port = 10 bytes, with IPv6 it is 22; a datagram of exactly that size passes with an
// empty payload. Malformed datagrams are dropped without an answer, and the association goes on.
void handle_udp_read(Socks5Listener* server, Socks5UdpRelay* relay, const SocketAddress& sender, const uint8_t* data,
                     size_t size) {
    // Compares IP addresses without ports, IPv4-mapped ones as plain IPv4. The client may thus
    // send from several ports, and the sender in FlowKey gives each its own flows.
    auto sender_ip = sender.addr_unmapped();
    auto client_ip = relay->client.addr_unmapped();
    if (!std::equal(sender_ip.begin(), sender_ip.end(), client_ip.begin(), client_ip.end())) {
        return;  // only the association's client may use the relay
    }
    if (size < 4) {
        return;
    }
    if (data[0] != 0 || data[1] != 0) {
        dbglog(s5_log(), "Got non-zero reserved bytes on UDP relaying connection");
        return;
    }
    if (data[2] != 0) {
        dbglog(s5_log(), "UDP reassembling isn't supported");
        return;
    }
    uint8_t atyp = data[3];
    if (atyp != ATYP_IPV4 && atyp != ATYP_IPV6) {
        dbglog(s5_log(), "Got unknown or unsupported address type: {}", atyp);
        return;
    }
    size_t field = atyp == ATYP_IPV4 ? 4 : 16;
    if (size < 6 + field) {
        return;
    }
    socks5::ParsedDestination parsed = socks5::parse_destination(atyp, data + 4, size - 4);
    const uint8_t* payload = data + 6 + field;
    size_t payload_size = size - 6 - field;
    FlowKey key{sender, parsed.destination};
    Socks5Connection* flow = nullptr;
    if (auto it = relay->flows.find(key); it != relay->flows.end()) {
        flow = it->second;
    } else {
        auto made = std::make_unique<Socks5Connection>();
        made->id = generate_id(server);
        made->protocol = 17;
        made->source = sender;
        made->destination = parsed.destination;
        made->relay = relay;
        flow = made.get();
        // Neither table refers to the new record yet, so returning here just drops it.
        if (server->connections.count(uint32_t(made->id)) != 0) {
            dbglog(s5_log(), "Failed to put UDP connection in table");
            return;
        }
        // The relay only refers to the flow; the connections table owns it.
        relay->flows.emplace(key, flow);
        server->connections.emplace(uint32_t(made->id), std::move(made));
        conn_trace(flow, "New UDP connection");
    }
    uint64_t id = flow->id;
    switch (flow->state) {
        case S5CONNS_IDLE: {
            // State and queue are updated before the event because the owner may complete the
            // request from inside it. flow is not used after the event, as it may have been
            // closed.
            flow->state = S5CONNS_WAITING_CONNECT_RESULT;
            flow->queue.emplace_back(payload, payload + payload_size);
            Socks5ConnectRequestEvent event{id, 17, &flow->source, &flow->destination, {}};
            raise(server, SOCKS5L_EVENT_CONNECT_REQUEST, &event);
            break;
        }
        case S5CONNS_WAITING_CONNECT_RESULT:
            flow->queue.emplace_back(payload, payload + payload_size);
            break;
        case S5CONNS_ESTABLISHED:
            if (!flow->queue.empty()) {
                // The queued datagrams have not been delivered yet: this one goes behind them.
                flow->queue.emplace_back(payload, payload + payload_size);
            } else if (flow->read_enabled) {
                ClientReadEvent event{id, payload, payload_size, 0};
                raise(server, SOCKS5L_EVENT_READ, &event);
            } else {
                // Unlike a stream's bytes, a datagram is not held back while reading is off.
                conn_dbg(flow, "Connection isn't readable, dropping packet ({} bytes)", payload_size);
            }
            break;
        case S5CONNS_FAILED:
            conn_dbg(flow, "Connection is in {} state, dropping packet ({} bytes)", enum_name(flow->state),
                     payload_size);
            break;
        default:
            conn_dbg(flow, "Got UDP packet in wrong state: {}", enum_name(flow->state));
            destroy_connection(server, flow);
            break;
    }
}

// The relay socket and its read event; -1 on failure (socket closed).
int create_udp_event(Socks5Listener* server, SocketAddress& bound) {
    const SocketAddress& listen = server->listen_address;
    int fd = ::socket(listen.family(), SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    auto fail = [fd](std::string_view what) { return fail_socket_step(fd, "create_udp_event", what); };
    if (!set_nonblocking(fd)) {
        return fail("Failed to make socket for UDP traffic non-blocking");
    }
    if (!set_cloexec(fd)) {
        int e = errno;
        warnlog(s5_log(), "Failed to make socket for UDP traffic close-on-exec: {} ({})", std::strerror(e), e);
    }
    // No SO_REUSEADDR: on a port the system picks it would let the system hand out a
    // port another such socket holds (a DNS proxy's listener, say), which then takes the
    // datagrams meant for the other one.
    // Room for the datagrams a client has under way at once: a DNS proxy's queries share
    // one association. Best effort: the system's limit may be lower.
    constexpr int kReceiveRoom = 1 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveRoom, sizeof(kReceiveRoom));
    if (listen.is_ipv6() && make_socket_dual_stack(fd) != 0) {
        return fail("Failed to make socket for UDP traffic dual-stack");
    }
    // Same address as the listener, but port 0 lets the system choose the port; bound then tells
    // which one it was.
    SocketAddress addr = listen;
    addr.set_port(0);
    if (::bind(fd, addr.c_sockaddr(), addr.c_socklen()) != 0) {
        return fail("Failed to bind socket for UDP traffic");
    }
    bound = local_sockaddr(fd);
    return fd;
}

void complete_udp_association(Socks5Listener* server, Socks5Connection* c) {
    uint64_t id = c->id;
    SocketAddress bound;
    int fd = create_udp_event(server, bound);
    std::unique_ptr<Socks5UdpRelay> relay;
    if (fd >= 0) {
        relay = std::make_unique<Socks5UdpRelay>();
        relay->fd = fd;
        relay->control_id = id;
        relay->client = remote_sockaddr(tcp_socket_get_fd(c->socket));
        relay->bound = bound;
        relay->callback_arg = std::make_unique<Socks5CallbackArg>(Socks5CallbackArg{server, id});
        relay->read_event = event_new(vpn_event_loop_get_base(server->config.ev_loop), fd, EV_READ | EV_PERSIST,
                                      udp_event_handler, relay->callback_arg.get());
        if (relay->read_event == nullptr) {
            errlog(s5_log(), "Failed to create event for UDP traffic");
            ::close(fd);
            relay.reset();
        } else if (event_add(relay->read_event, nullptr) != 0) {
            errlog(s5_log(), "Failed to add event for UDP traffic in event base");
            // Socks5UdpRelay has no destructor that releases the event or the descriptor, so both
            // are released by hand here, the event first.
            event_free(relay->read_event);
            ::close(fd);
            relay.reset();
        }
    }
    std::vector<uint8_t> reply{SOCKS_VERSION, uint8_t(relay != nullptr ? 0x00 : REP_GENERAL_FAILURE), 0};
    if (relay != nullptr) {
        append_address(reply, bound);
        append_port(reply, bound.port());
        // Set before write_reply, which uses association on failure to find the relay and end it
        // too.
        c->association = true;
        c->state = S5CONNS_ESTABLISHED;
        server->relays.emplace(uint32_t(id), std::move(relay));
        conn_dbg(c, "Sending reply");
    } else {
        c->state = S5CONNS_FAILED;
        c->association = true;
        // A host name in the request: the failure reply names 127.0.0.1 with port 0.
        if (c->destination.kind == 0 && !c->destination.address.is_ipv4()) {
            reply.push_back(ATYP_IPV6);
            reply.insert(reply.end(), 15, 0);
            reply.push_back(1);
        } else {
            reply.insert(reply.end(), {ATYP_IPV4, 127, 0, 0, 1});
        }
        append_port(reply, 0);
    }
    if (!write_reply(server, c, reply, "socks reply")) {
        return;
    }
    c = find_connection(server, id);
    if (c == nullptr || c->state != S5CONNS_ESTABLISHED) {
        return;
    }
    // The control connection may now stay silent while datagrams flow, so the configured timeout
    // is replaced by 0. Reading is on so that on_readable notices when the client ends the
    // association.
    tcp_socket_set_timeout(c->socket, std::chrono::milliseconds(0));
    tcp_socket_set_read_enabled(c->socket, true);
    conn_dbg(c, "Request processed, UDP relay set up");
    conn_dbg(c, "UDP association started on port {}...", bound.port());
}

void deliver_pending_flows(Socks5Listener* server) {
    // The task is running now, so its id is let go rather than cancelled; a flow completed during
    // the events below can then submit a new task.
    server->delivery_task.release();
    std::vector<uint64_t> ids = std::move(server->pending_flows);
    server->pending_flows.clear();
    for (uint64_t id : ids) {
        Socks5Connection* flow = find_connection(server, id);
        if (flow == nullptr) {
            continue;
        }
        // Moved out of the record because the owner may close the flow in mid-delivery, and the
        // datagram being read has to outlive that.
        std::deque<std::vector<uint8_t>> queue = std::move(flow->queue);
        flow->queue.clear();
        for (const std::vector<uint8_t>& datagram : queue) {
            ClientReadEvent event{id, datagram.data(), datagram.size(), 0};
            raise(server, SOCKS5L_EVENT_READ, &event);
            if (event.result < 0) {
                if (Socks5Connection* again = find_connection(server, id); again != nullptr) {
                    destroy_connection(server, again, {-1, "Read handler failed"});
                }
                break;
            }
            if (find_connection(server, id) == nullptr) {
                break;
            }
        }
    }
}

// Wraps the accepted descriptor in a TcpSocket and files the record. Reading is enabled last, when
// the record is in the table, because sock_handler ignores notifications whose id it cannot find.
void on_accept(evconnlistener*, evutil_socket_t fd, sockaddr* address, int, void* arg) {
    auto* server = static_cast<Socks5Listener*>(arg);
    dbglog(s5_log(), "New connection from client {} fd {}", SocketAddress{address}.str(), fd);
    auto c = std::make_unique<Socks5Connection>();
    c->id = generate_id(server);
    c->callback_arg = std::make_unique<Socks5CallbackArg>(Socks5CallbackArg{server, c->id});
    TcpSocketParameters parameters;
    parameters.ev_loop = server->config.ev_loop;
    parameters.handler = {sock_handler, c->callback_arg.get()};
    parameters.timeout = server->config.timeout;
    parameters.socket_manager = server->config.socket_manager;
    parameters.read_threshold = server->config.read_threshold;
    parameters.max_pending_output = CLIENT_MAX_PENDING_OUTPUT;
    c->socket = tcp_socket_create(parameters);
    if (c->socket == nullptr) {
        conn_err(c, "Failed to create socket");
        ::close(fd);
        return;
    }
    if (VpnError error = tcp_socket_acquire_fd(c->socket, fd); error.code != 0) {
        tcp_socket_destroy(c->socket);
        return;
    }
    if (server->connections.count(uint32_t(c->id)) != 0) {
        conn_err(c, "Failed to put connection in table");
        tcp_socket_destroy(c->socket);
        return;
    }
    Socks5Connection* conn = c.get();
    server->connections.emplace(uint32_t(c->id), std::move(c));
    tcp_socket_set_read_enabled(conn->socket, true);
    conn_trace(conn, "New incoming connection");
}

void on_accept_error(evconnlistener*, void*) {
    int e = EVUTIL_SOCKET_ERROR();
    errlog(s5_log(), "Connection accept error: {}", evutil_socket_error_to_string(e));
}

// Associations go first, each taking its flows and control connection along. What remains is
// closed one at a time from begin(), because a closed event may lead the owner to remove further
// records.
void close_all(Socks5Listener* server) {
    std::vector<uint32_t> relay_ids;
    for (const auto& [key, relay] : server->relays) {
        relay_ids.push_back(key);
    }
    // Works from copied keys because terminate_udp_association erases from the relay table.
    for (uint32_t key : relay_ids) {
        if (auto it = server->relays.find(key); it != server->relays.end()) {
            terminate_udp_association(server, it->second.get(), {});
        }
    }
    while (!server->connections.empty()) {
        Socks5Connection* c = server->connections.begin()->second.get();
        if (c->state <= S5CONNS_WAITING_REQUEST) {
            c->state = S5CONNS_FAILED;  // every connection gets its closed event on stop
        }
        destroy_connection(server, c);
    }
}

}  // namespace

namespace socks5 {

// Gives the length of the address field without the port. complete says that the length is known,
// not that the bytes are here: an IPv4 type yields {4, true} even with size 0. A name of 11 bytes
// gives 1 + 11 = 12. An unknown type gives -1, which process_request answers with an error.
AddressField address_field_length(uint8_t atyp, const uint8_t* data, size_t size) {
    switch (atyp) {
        case ATYP_IPV4:
            return {4, true};
        case ATYP_IPV6:
            return {16, true};
        case ATYP_NAME:
            return size >= 1 ? AddressField{1 + data[0], true} : AddressField{0, false};
        case ATYP_APP_IPV4:
        case ATYP_APP_IPV6:
            if (size < 1) {
                return {0, false};
            }
            return {1 + data[0] + (atyp == ATYP_APP_IPV4 ? 4 : 16), true};
        case ATYP_APP_NAME: {
            if (size < 1) {
                return {0, false};
            }
            // Two lengths are chained here, application name and then host name, and the second
            // length byte must have arrived before it is read. For 03 'app' 0B example.com,
            // name_at is 4 and the field takes 4 + 1 + 11 = 16 bytes.
            size_t name_at = 1 + size_t(data[0]);
            if (size < name_at + 1) {
                return {0, false};
            }
            return {int(name_at + 1 + data[name_at]), true};
        }
        default:
            return {-1, true};
    }
}

// Reads destination and port, skipping over an application name if the type carries one.
// Incomplete or unknown input returns a default ParsedDestination with no error mark, so callers
// check the length first. For 03 'app' 0B example.com 01 BB, at becomes 4, the name starts at
// index 5, and the port is read at index 16 as 443.
ParsedDestination parse_destination(uint8_t atyp, const uint8_t* data, size_t size) {
    ParsedDestination out;
    AddressField field = address_field_length(atyp, data, size);
    if (!field.complete || field.length < 0 || size < size_t(field.length) + 2) {
        return out;
    }
    size_t at = 0;
    if (atyp == ATYP_APP_IPV4 || atyp == ATYP_APP_NAME || atyp == ATYP_APP_IPV6) {
        size_t n = data[0];
        out.app_name.assign(reinterpret_cast<const char*>(data + 1), n);
        at = 1 + n;
        atyp = atyp == ATYP_APP_IPV4 ? ATYP_IPV4 : atyp == ATYP_APP_NAME ? ATYP_NAME : ATYP_IPV6;
    }
    size_t end = size_t(field.length);
    uint16_t port = uint16_t((data[end] << 8) | data[end + 1]);
    if (atyp == ATYP_NAME) {
        size_t n = data[at];
        out.destination.kind = 1;
        out.destination.name.assign(reinterpret_cast<const char*>(data + at + 1), n);
        out.destination.port = port;
    } else {
        size_t n = atyp == ATYP_IPV4 ? 4 : 16;
        out.destination.kind = 0;
        out.destination.address = SocketAddress{std::span<const uint8_t>{data + at, n}, port};
    }
    return out;
}

bool is_host_name(std::string_view name) {
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    size_t label = 0;
    for (char ch : name) {
        if (ch == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        bool allowed =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!allowed || ++label > 63) {
            return false;
        }
    }
    return label > 0;
}

bool is_header_text(std::string_view text) {
    // Has to come first: in valid UTF-8 a C2 byte is followed by a continuation byte, so text[i +
    // 1] below stays inside the string. C2 85 (U+0085) is then refused and C2 A9 (U+00A9)
    // accepted.
    if (find_utf8_fault(text).has_value()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = uint8_t(text[i]);
        // C0 controls and DEL, and in valid UTF-8 the C1 controls U+0080 to U+009F (C2 80 to C2 9F).
        if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && uint8_t(text[i + 1]) < 0xA0)) {
            return false;
        }
    }
    return true;
}

}  // namespace socks5

// Checks and copies the configuration but opens no socket; socks5_listener_start does that.
// Returns null when only one of username and password is given, or when there is neither and the
// address is not loopback, since other hosts could then use the proxy without a login. The result
// is freed with socks5_listener_destroy.
Socks5Listener* socks5_listener_create(const Socks5ListenerConfig& config, Socks5ListenerHandler handler) {
    auto server = std::make_unique<Socks5Listener>();
    server->config = config;
    server->handler = handler;
    server->listen_address = config.listen_address.valid() ? config.listen_address : SocketAddress{"127.0.0.1", 0};
    if (config.username.empty() != config.password.empty()) {
        errlog(s5_log(), "Both or neither username and password must be set");
        return nullptr;
    }
    if (config.username.empty() && !server->listen_address.is_loopback()) {
        errlog(s5_log(), "Username must be set if listening on a non-loopback address");
        return nullptr;
    }
    server->credentials.reserve(config.username.size() + config.password.size());
    server->credentials.append(config.username).append(config.password);
    // The views are made after both appends, so the string no longer moves. For "user" and "pass"
    // they cover characters 0 to 3 and 4 to 7.
    server->config.username = std::string_view{server->credentials}.substr(0, config.username.size());
    server->config.password = std::string_view{server->credentials}.substr(config.username.size());
    return server.release();
}

// Returns 0 on success, 1 when the address is in use and 2 on other failures. After a stop the old
// listener still exists, disabled, and is just enabled again, which keeps the same port.
int socks5_listener_start(Socks5Listener* server) {
    if (server->listener != nullptr) {
        if (evconnlistener_enable(server->listener) != 0) {
            errlog(s5_log(), "Failed to start listener");
            return 2;
        }
        return 0;
    }
    SocketAddress& address = server->listen_address;
    int fd = ::socket(address.family(), SOCK_STREAM, 0);
    if (fd < 0) {
        int e = errno;
        errlog(s5_log(), "Failed to create socket: {} ({})", std::strerror(e), e);
        return 2;
    }
    auto fail = [fd](std::string_view what, int result = 2) {
        return fail_socket_step(fd, "socks5_listener_start", what, result);
    };
    if (!set_nonblocking(fd)) {
        return fail("Failed to make socket non-blocking");
    }
    if (!set_cloexec(fd)) {
        int e = errno;
        warnlog(s5_log(), "Failed to make socket close-on-exec: {} ({})", std::strerror(e), e);
    }
    if (!set_reusable(fd)) {
        return fail("Failed to make reusable");
    }
    if (address.is_ipv6() && make_socket_dual_stack(fd) != 0) {
        return fail("Failed to make socket dual-stack");
    }
    if (::bind(fd, address.c_sockaddr(), address.c_socklen()) != 0) {
        return fail("Failed to bind socket", errno == EADDRINUSE ? 1 : 2);
    }
    // With LEV_OPT_CLOSE_ON_FREE the listener owns fd from here; only if its creation fails does
    // the code below close it.
    server->listener = evconnlistener_new(vpn_event_loop_get_base(server->config.ev_loop), on_accept, server,
                                          LEV_OPT_CLOSE_ON_FREE, -1, fd);
    if (server->listener == nullptr) {
        errlog(s5_log(), "Failed to create evlistener");
        ::close(fd);
        return 2;
    }
    evconnlistener_set_error_cb(server->listener, on_accept_error);
    if (address.port() == 0) {
        // Replaces the 0 by the port the system picked, so socks5_listener_get_listen_address
        // reports the real one after the start.
        address.set_port(local_sockaddr(fd).port());
    }
    infolog(s5_log(), "Listening on {}", address.str());
    return 0;
}

// Accepting is switched off first so that no new client comes in during the closing, and the
// delivery task is dropped because its flows are about to go. The owner still gets closed events
// from close_all, so its handler has to be usable until this returns.
void socks5_listener_stop(Socks5Listener* server) {
    if (server->listener != nullptr) {
        evconnlistener_disable(server->listener);
    }
    server->delivery_task.reset();
    server->pending_flows.clear();
    close_all(server);
}

void socks5_listener_destroy(Socks5Listener* server) {
    if (server == nullptr) {
        return;
    }
    if (!server->relays.empty()) {
        warnlog(s5_log(), "Some UDP relays are left open: {}", server->relays.size());
    }
    if (!server->connections.empty()) {
        warnlog(s5_log(), "Some connection are left open: {}", server->connections.size());
    }
    server->delivery_task.reset();
    close_all(server);
    if (server->listener != nullptr) {
        evconnlistener_free(server->listener);
    }
    // Only after close_all, because terminate_udp_association still flushes this batch before it
    // closes a relay socket.
    server->outgoing.reset();
    delete server;
}

const SocketAddress& socks5_listener_get_listen_address(const Socks5Listener* server) {
    return server->listen_address;
}

// Takes the owner's answer to SOCKS5L_EVENT_CONNECT_REQUEST. A CONNECT client gets a reply, and
// the accepted or closed event follows once that has been flushed. A UDP flow has no reply on the
// wire, so its event is raised right here.
void socks5_listener_complete_connect_request(Socks5Listener* server, uint64_t id, Socks5ConnectResult result) {
    Socks5Connection* c = find_connection(server, id);
    if (c == nullptr) {
        unknown_id_dbg(id);
        return;
    }
    if (c->state == S5CONNS_FAILED) {
        return;
    }
    auto index = size_t(result);
    if (index >= std::size(REP_BY_RESULT)) {
        index = S5CR_REJECT;
    }
    if (result != S5CR_SUCCESS) {
        c->state = S5CONNS_FAILED;
        conn_dbg(c, "Connection failed");
    } else {
        c->state = S5CONNS_WAITING_ACCEPT;
        conn_dbg(c, "Connection succeeded");
    }
    if (c->protocol == 6) {
        std::vector<uint8_t> reply{SOCKS_VERSION, REP_BY_RESULT[index], 0};
        if (c->destination.kind == 1) {
            reply.push_back(ATYP_NAME);
            reply.push_back(uint8_t(c->destination.name.size()));
            // Byte by byte: g++ 12 at -O3 takes a range insert after the braced start for
            // an overflow (-Wstringop-overflow), which a Release build with -Werror refuses.
            for (char ch : c->destination.name) reply.push_back(uint8_t(ch));
        } else {
            append_address(reply, c->destination.address);
        }
        append_port(reply, local_port(c));
        conn_dbg(c, "Sending reply");
        write_reply(server, c, reply, "socks reply");
        return;
    }
    if (result != S5CR_SUCCESS) {
        ClientConnectionClosedEvent event{id, 0, nullptr};
        raise(server, SOCKS5L_EVENT_CONNECTION_CLOSED, &event);
        if (Socks5Connection* again = find_connection(server, id); again != nullptr) {
            destroy_connection(server, again, {}, false);
        }
        return;
    }
    raise(server, SOCKS5L_EVENT_CONNECTION_ACCEPTED, &id);
    c = find_connection(server, id);
    if (c == nullptr) {
        return;
    }
    c->state = S5CONNS_ESTABLISHED;
    // Queued datagrams are delivered by a task of the event loop, not from inside this call, and
    // one task serves every flow accepted before it runs.
    server->pending_flows.push_back(id);
    if (!server->delivery_task.has_value()) {
        server->delivery_task = event_loop::submit(server->config.ev_loop, [server] { deliver_pending_flows(server); });
    }
}

// Returns 0 on success. For a CONNECT client the bytes go to the socket's output; for a UDP flow,
// data is one datagram, which is given a SOCKS header and put in the batch.
int socks5_listener_send_data(Socks5Listener* server, uint64_t id, const uint8_t* data, size_t length) {
    Socks5Connection* c = find_connection(server, id);
    if (c == nullptr) {
        unknown_id_dbg(id);
        return -1;
    }
    if (c->socket != nullptr) {
        VpnError error = tcp_socket_write(c->socket, data, length);
        return error.code;
    }
    if (c->relay == nullptr) {
        return -1;
    }
    // A datagram too large for UDP fails here, as it did when each one was sent at once.
    const size_t header = c->destination.address.addr_unmapped().size() == 4 ? 10 : 22;
    // 65507 is 65535 less 20 bytes of IPv4 header and 8 of UDP header; 65527 takes off only the
    // UDP header. With IPv4 on both sides the payload may thus be 65507 - 10 = 65497 bytes.
    const size_t room = c->source.addr_unmapped().size() == 4 ? 65507 : 65527;
    if (header + length > room) {
        conn_dbg(c, "Failed to sendto: {} ({})", std::strerror(EMSGSIZE), EMSGSIZE);
        return -1;
    }
    if (server->outgoing == nullptr) {
        server->outgoing = std::make_unique<DatagramBatch>(server->config.ev_loop);
    }
    // Reserved bytes, fragment, the peer's address and port, then the payload.
    std::vector<uint8_t>& datagram = server->outgoing->bytes();
    // The buffer belongs to the batch and may already hold earlier datagrams; offset marks where
    // this one begins.
    const size_t offset = datagram.size();
    datagram.insert(datagram.end(), {0, 0, 0});
    append_address(datagram, c->destination.address);
    append_port(datagram, c->destination.address.port());
    datagram.insert(datagram.end(), data, data + length);
    if (!server->outgoing->add(c->relay->fd, offset, &c->source)) {
        return -1;
    }
    // Counts the payload only, as the owner did not send the header.
    c->unreported_sent += length;
    return 0;
}

// For a CONNECT client this switches the socket's reading, and data waits meanwhile; once the
// client has ended its sending, the call changes nothing. For a flow it only sets the flag that
// handle_udp_read consults.
void socks5_listener_turn_read(Socks5Listener* server, uint64_t id, bool on) {
    Socks5Connection* c = find_connection(server, id);
    if (c == nullptr) {
        unknown_id_dbg(id);
        return;
    }
    if (c->socket != nullptr) {
        if (!c->read_shut) {
            tcp_socket_set_read_enabled(c->socket, on);
        }
        return;
    }
    c->read_enabled = on;
}

TcpFlowCtrlInfo socks5_listener_flow_ctrl_info(const Socks5Listener* server, uint64_t id) {
    const Socks5Connection* c = find_connection(server, id);
    if (c == nullptr) {
        unknown_id_dbg(id);
        return {};
    }
    if (c->socket != nullptr) {
        return tcp_socket_flow_control_info(c->socket);
    }
    return UDP_FLOW_CTRL_INFO;
}

// Raises the closed event itself, whatever the state, and so passes announce as false to avoid a
// second one. A close that is not graceful marks the socket for a reset before destroy_connection
// destroys it.
void socks5_listener_close_connection(Socks5Listener* server, uint64_t id, bool graceful) {
    Socks5Connection* c = find_connection(server, id);
    if (c == nullptr) {
        unknown_id_dbg(id);
        return;
    }
    if (c->socket != nullptr && !graceful) {
        tcp_socket_set_rst(c->socket, true);
    }
    ClientConnectionClosedEvent event{id, 0, nullptr};
    raise(server, SOCKS5L_EVENT_CONNECTION_CLOSED, &event);
    if (Socks5Connection* again = find_connection(server, id); again != nullptr) {
        destroy_connection(server, again, {}, false);
    }
}

}  // namespace hc
