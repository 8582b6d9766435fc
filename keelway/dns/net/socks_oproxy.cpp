/*
 * Carries TCP connections and UDP exchanges through a SOCKS4 or SOCKS5 proxy. A TCP connection
 * opens a socket to the proxy, and its state then selects which reply handler gets the incoming
 * bytes, until the proxy grants the request and data passes straight through. A UDP connection
 * first starts a second, TCP record in the same connection map; once that control record has been
 * told a relay, the UDP record opens its own socket towards it. The two records refer to each
 * other by id, so either side can find out that the other has gone. Failures meet in one close
 * handler, which ends both halves of an association together.
 */
#include "keelway/dns/net/socks_oproxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace hc::dns {

// One record type serves three roles: a plain TCP connection, a UDP connection, and the control
// connection of a UDP one. The fields of the roles it does not play keep their defaults.
struct SocksOProxyConnection : ProxyConnection<SocksOProxy, SocksOProxy::ConnectionState, Uint8Vector> {
    // A control connection: the UDP connection it serves and the relay the proxy named.
    bool control = false;
    // An id and not a pointer: the UDP connection can be closed while the proxy is still
    // answering, so it is looked up again when the reply is complete.
    uint32_t udp_id = 0;
    SocketAddress relay;
    // A UDP connection: its control connection, once started, and the SOCKS5 header of
    // its datagrams (the peer in SOCKS5 form), made by the first send.
    std::optional<uint32_t> control_id;
    // Empty means not built yet. The peer of a connection does not change between sends, so the
    // bytes are made once and put in front of each datagram.
    Uint8Vector udp_header;
};

// The header declares this instantiation extern and knows the connection type only by a forward
// declaration. It has to come after the full definition above, because the template's code needs
// the complete type.
template class SocketOProxy<SocksOProxy, SocksOProxyConnection>;

namespace {

constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocks4Granted = 0x5a;
constexpr uint8_t kSocks5Version = 5;
// The user name and password exchange has a version number of its own, so its reply is checked
// against 1 and not against 5.
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPass = 2;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kCommandUdpAssociate = 3;
constexpr uint8_t kAtypIpv4 = 1;
constexpr uint8_t kAtypName = 3;
constexpr uint8_t kAtypIpv6 = 4;
// The length of a user name or password travels in a single byte, which holds at most 255.
constexpr size_t kMaxAuthText = 255;

// The user id of every SOCKS4 request, with its terminating zero.
constexpr uint8_t kSocks4UserId[] = {'h', 'a', 'l', 'c', 'o', 'v', 'e', 0};

// A peer in SOCKS5 form: address type, the address bytes (a name with its length byte
// in front) and the port in network order.
struct Socks5Address {
    uint8_t type;
    Uint8Vector address;
    Uint8Vector port;
};

// High byte first, whatever the byte order of the machine: port 443 is 0x01bb and gives {1, 187}.
Uint8Vector port_bytes(uint16_t port) {
    return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
}

// Gives nothing for an address that is neither IPv4 nor IPv6 and for an empty name; callers turn
// that into an error before sending. The address part has no length of its own except for names: 4
// bytes for IPv4, 16 for IPv6, and for an 11 character name 12 bytes, the first of them 11.
std::optional<Socks5Address> encode_socks5_address(const AddressVariant& peer) {
    if (const auto* addr = std::get_if<SocketAddress>(&peer)) {
        if (addr->is_ipv4()) {
            auto bytes = addr->addr_unmapped();
            return Socks5Address{kAtypIpv4, Uint8Vector(bytes.begin(), bytes.end()), port_bytes(addr->port())};
        }
        if (addr->is_ipv6()) {
            auto bytes = addr->addr();
            return Socks5Address{kAtypIpv6, Uint8Vector(bytes.begin(), bytes.end()), port_bytes(addr->port())};
        }
        return std::nullopt;
    }
    const auto& np = std::get<NamePort>(peer);
    if (np.name.empty()) {
        return std::nullopt;
    }
    size_t len = std::min(np.name.size(), size_t{255});
    Uint8Vector address{static_cast<uint8_t>(len)};
    address.insert(address.end(), np.name.begin(), np.name.begin() + static_cast<ptrdiff_t>(len));
    return Socks5Address{kAtypName, std::move(address), port_bytes(np.port)};
}

Uint8Vector text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The total length of a SOCKS5 reply from its first bytes; 0 while unknown.
size_t socks5_reply_length(Uint8View reply) {
    switch (reply[3]) {
        case kAtypIpv4:
            return 10;
        case kAtypIpv6:
            return 22;
        default:
            return reply.size() < 7 ? 0 : 7 + size_t{reply[4]};
    }
}

}  // namespace

// The type in the fourth byte decides where the payload starts; for a name the fifth byte is
// needed as well, hence the second size check. A name of 11 characters gives a header of 18 bytes,
// so a datagram of 18 bytes yields an empty payload, while one of 17 yields nothing. The result is
// a view into the datagram and lives no longer than its buffer.
std::optional<Uint8View> socks5_udp_payload(Uint8View datagram) {
    if (datagram.size() < 4) {
        return std::nullopt;
    }
    size_t header = 0;
    switch (datagram[3]) {
        case kAtypIpv4:
            header = 10;
            break;
        case kAtypIpv6:
            header = 22;
            break;
        case kAtypName:
            if (datagram.size() < 5) {
                return std::nullopt;
            }
            header = 7 + size_t{datagram[4]};
            break;
        default:
            return std::nullopt;
    }
    if (datagram.size() < header) {
        return std::nullopt;
    }
    return datagram.subspan(header);
}

SocksOProxy::SocksOProxy(const OutboundProxySettings* settings, Parameters parameters)
    : SocketOProxy("SocksOProxy", settings, parameters) {}

// Defined here because the header only forward-declares the connection type, and destroying the
// owned records needs its full definition.
SocksOProxy::~SocksOProxy() = default;

// One bit per transport protocol, at the position of its enum value. UDP is offered only for the
// SOCKS5 setting with UDP; missing settings leave TCP alone. connect_step applies the same
// condition again when a UDP connection is started.
uint32_t SocksOProxy::protocol_mask() const {
    if (settings_ != nullptr && settings_->protocol == OPP_SOCKS5_UDP) {
        return (1u << utils::TP_UDP) | (1u << utils::TP_TCP);
    }
    return 1u << utils::TP_TCP;
}

// A control connection is created with the TCP protocol, so it counts as TCP here even though it
// serves a UDP connection.
bool SocksOProxy::is_udp(const Connection* conn) const {
    return conn->parameters.proto == utils::TP_UDP;
}

Error<SocketError> SocksOProxy::send(uint32_t conn_id, Uint8View data) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn_id, "{}", data.size());
    Connection* conn = find(conn_id);
    if (conn == nullptr) {
        return make_error(SE_NON_EXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    if (conn->socket == nullptr) {
        // A UDP connection still waiting for its association.
        return make_error(SE_INVALID_CONNECTION_STATE, fmt::format("id={} state={}", conn_id, enum_name(conn->state)));
    }
    Error<SocketError> error;
    if (!is_udp(conn)) {
        error = conn->socket->send(data);
    } else {
        // Built on the first send and kept. An unsupported peer returns before anything is stored,
        // so the next send tries again and fails the same way.
        if (conn->udp_header.empty()) {
            std::optional<Socks5Address> peer = encode_socks5_address(conn->parameters.peer);
            if (!peer.has_value()) {
                return make_error(SE_INVALID_SOCKET_PARAMETERS,
                                  fmt::format("Unsupported peer address: {}", address_str(conn->parameters.peer)));
            }
            // Three zero bytes, then the address type, the address and the port. An IPv4 peer
            // gives 4 + 4 + 2 = 10 bytes, the same length that socks5_udp_payload strips from what
            // comes back.
            conn->udp_header = {0, 0, 0, peer->type};
            conn->udp_header.insert(conn->udp_header.end(), peer->address.begin(), peer->address.end());
            conn->udp_header.insert(conn->udp_header.end(), peer->port.begin(), peer->port.end());
        }
        // One buffer per thread: the socket sends at once or keeps a copy.
        thread_local Uint8Vector datagram;
        // assign replaces the previous datagram but keeps the buffer's capacity, so repeated sends
        // seldom allocate. With a 10 byte header and 40 bytes of data, the socket gets one
        // datagram of 50 bytes; two sends would make two datagrams.
        datagram.assign(conn->udp_header.begin(), conn->udp_header.end());
        datagram.insert(datagram.end(), data.begin(), data.end());
        error = conn->socket->send(datagram);
    }
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Failed to send data chunk");
    }
    return error;
}

// The ids are collected first because closing removes records from the map, which would upset a
// loop running over it. The TCP list also holds the ids of control connections, and those whose
// UDP connection was closed in the first loop have already left the map when the second one
// reaches them.
void SocksOProxy::close_all() {
    std::vector<uint32_t> udp;
    std::vector<uint32_t> tcp;
    for (const auto& [conn_id, conn] : connections_) {
        (is_udp(conn.get()) ? udp : tcp).push_back(conn_id);
    }
    // UDP first: each takes its association's control connection along.
    for (uint32_t conn_id : udp) {
        close_connection_impl(conn_id);
    }
    for (uint32_t conn_id : tcp) {
        close_connection_impl(conn_id);
    }
}

// On an error the record is erased, so conn is dangling once this returns one and the caller must
// not use it. The id is read beforehand for the same reason: it is still needed as the key of the
// erase.
Error<SocketError> SocksOProxy::start_towards_proxy(Connection* conn, const ConnectParameters& /*parameters*/) {
    uint32_t conn_id = conn->id;
    Error<SocketError> error = connect_step(conn);
    if (error != nullptr) {
        release_association(conn);
        connections_.erase(conn_id);
    }
    return error;
}

// Creates the socket and begins connecting it to the target, which is the proxy for TCP and the
// relay for UDP. Success means only that connecting has begun; the outcome comes later through the
// socket callbacks. After an error the state is unchanged and the caller cleans up.
Error<SocketError> SocksOProxy::start_socket(Connection* conn, utils::TransportProtocol proto,
                                             const SocketAddress& target) {
    conn->socket = parameters_.create_socket(parameters_.create_socket_arg, proto, std::nullopt);
    if (conn->socket == nullptr) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS, "No socket for the transport protocol");
    }
    AddressVariant peer = target;
    Error<SocketError> error =
        conn->socket->connect({conn->parameters.loop, peer, socket_callbacks(conn), conn->parameters.timeout});
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Failed to start socket connection");
        return error;
    }
    // Only the UDP socket gets the larger buffer of 1 << 20 = 1048576 bytes. A full receive buffer
    // makes the system drop datagrams, whereas TCP slows its sender down. The result is ignored,
    // so a refusal does not end the connection.
    if (std::optional<int> fd = conn->socket->get_fd(); proto == utils::TP_UDP && fd.has_value()) {
        // Room for the replies of the exchanges that share the association. Best effort:
        // the system's limit may be lower.
        constexpr int kReceiveRoom = 1 << 20;
        (void)::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &kReceiveRoom, sizeof(kReceiveRoom));
    }
    conn->state = CS_CONNECTING_SOCKET;
    return {};
}

// A UDP connection passes through here twice. The first time it has no control id, so the control
// connection is started and the UDP record stays without a socket. When the proxy has named its
// relay, on_udp_association_established calls again, and the UDP socket is opened towards that
// relay. A TCP connection goes to the proxy at once.
Error<SocketError> SocksOProxy::connect_step(Connection* conn) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn->id, "...");
    if (!is_udp(conn)) {
        return start_socket(conn, utils::TP_TCP, *resolved_address_);
    }
    if (settings_ == nullptr || settings_->protocol != OPP_SOCKS5_UDP) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS, "UDP needs a SOCKS5 proxy with UDP association");
    }
    if (conn->control_id.has_value()) {
        // The relay field is filled in only on a connected control record, so the state is checked
        // together with the lookup.
        if (Connection* control = find(*conn->control_id); control != nullptr && control->state == CS_CONNECTED) {
            return start_socket(conn, utils::TP_UDP, control->relay);
        }
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, *conn->control_id,
                      "UDP association exists but related connection not found");
        return make_error(SE_UDP_ASSOCIATION_NOT_FOUND);
    }
    uint32_t control_id = next_connection_id();
    HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, control_id, "Starting UDP association");
    // The control connection aims at the proxy itself and takes the loop, timeout and callbacks of
    // the UDP connection it serves. Those callbacks are a copy; callbacks_changed keeps it up to
    // date.
    ConnectParameters control_parameters{conn->parameters.loop,    utils::TP_TCP,
                                         *resolved_address_,       conn->parameters.callbacks,
                                         conn->parameters.timeout, {}};
    auto record = std::make_unique<Connection>(Connection{{this, control_id, std::move(control_parameters)}});
    record->control = true;
    record->udp_id = conn->id;
    Connection* control = record.get();
    // The record enters the map before its socket starts, since the event handlers ask is_open
    // whether a record still exists. If starting fails it is taken out again, and the UDP
    // connection is left without a control id.
    connections_.emplace(control_id, std::move(record));
    if (Error<SocketError> error = start_socket(control, utils::TP_TCP, *resolved_address_); error != nullptr) {
        connections_.erase(control_id);
        return error;
    }
    // Set only after the socket has started. The later reply is accepted only if this id matches
    // the control connection that received it.
    conn->control_id = control_id;
    return {};
}

void SocksOProxy::on_connected(void* arg) {
    auto* conn = static_cast<Connection*>(arg);
    SocksOProxy* self = conn->proxy;
    uint32_t conn_id = conn->id;
    // The handlers capture the id along with the pointer, because the record can be destroyed
    // before they run. is_open is asked first, and the failure handler touches conn only when it
    // says yes.
    self->start_handshake(
        conn, [self, conn_id, conn] { return self->is_open(conn_id, conn); },
        [self, conn_id, conn](Error<SocketError> error) {
            if (self->is_open(conn_id, conn)) {
                self->handle_connection_close(conn, std::move(error));
            }
        },
        __func__);
}

Error<SocketError> SocksOProxy::begin_handshake(Connection* conn, const ConnectParameters& /*parameters*/) {
    uint32_t conn_id = conn->id;
    // The UDP socket has nothing to negotiate: the control connection did that before this socket
    // was opened. It counts as connected at once, and conn is not used after the owner's callback.
    if (is_udp(conn)) {
        conn->state = CS_CONNECTED;
        if (const Callbacks& cbs = conn->parameters.callbacks; cbs.on_connected != nullptr) {
            cbs.on_connected(cbs.arg, conn_id);
        }
        return {};
    }
    Error<SocketError> error =
        settings_->protocol == OPP_SOCKS4 ? send_socks4_request(conn) : send_socks5_auth_method_request(conn);
    if (error != nullptr) {
        return error;
    }
    // on_read picks the reply handler by state, so the state moves on only when the request was
    // accepted by the socket. After a failed send the error goes back with the state unchanged.
    conn->state = CS_SOCKS_GREETING;
    return {};
}

// Each message goes out in one piece: some servers read a message with a single receive
// and refuse what arrives of it in a second segment.
Error<SocketError> SocksOProxy::send_parts(Connection* conn, const std::vector<Uint8Vector>& parts) {
    Uint8Vector message;
    for (const Uint8Vector& part : parts) {
        message.insert(message.end(), part.begin(), part.end());
    }
    return conn->socket->send(message);
}

// SOCKS4 carries the peer as 4 address bytes, so names and IPv6 addresses are refused before
// anything is sent. The port comes before the address here, the reverse of SOCKS5. The message is
// 2 + 2 + 4 + 8 = 16 bytes, the last 8 being the user id with its zero.
Error<SocketError> SocksOProxy::send_socks4_request(Connection* conn) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn->id, "...");
    const auto* peer = std::get_if<SocketAddress>(&conn->parameters.peer);
    if (peer == nullptr || !peer->is_ipv4()) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS,
                          fmt::format("Unsupported peer address: {}", address_str(conn->parameters.peer)));
    }
    Uint8Vector request{kSocks4Version, kCommandConnect};
    Uint8Vector port = port_bytes(peer->port());
    request.insert(request.end(), port.begin(), port.end());
    auto addr = peer->addr_unmapped();
    request.insert(request.end(), addr.begin(), addr.end());
    Error<SocketError> error =
        send_parts(conn, {request, Uint8Vector(std::begin(kSocks4UserId), std::end(kSocks4UserId))});
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Failed to send data");
    }
    return error;
}

// User name and password are offered only when there are credentials: the message is {5, 1, 0}
// without them and {5, 2, 0, 2} with them. The second byte counts the methods that follow.
Error<SocketError> SocksOProxy::send_socks5_auth_method_request(Connection* conn) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn->id, "...");
    Uint8Vector methods{kMethodNone};
    if (settings_->auth_info.has_value()) {
        methods.push_back(kMethodUserPass);
    }
    Error<SocketError> error = send_parts(conn, {{kSocks5Version, static_cast<uint8_t>(methods.size())}, methods});
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Failed to send data");
    }
    return error;
}

// Requires credentials in the settings: they are read unchecked here, and
// on_socks5_auth_method_response makes sure of them before calling. Each text follows its length
// byte, so a 2 byte name and a 3 byte password make 1 + 1 + 2 + 1 + 3 = 8 bytes.
Error<SocketError> SocksOProxy::send_socks5_user_pass_auth_request(Connection* conn) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn->id, "...");
    std::string_view user = std::string_view{settings_->auth_info->username}.substr(0, kMaxAuthText);
    std::string_view pass = std::string_view{settings_->auth_info->password}.substr(0, kMaxAuthText);
    Error<SocketError> error = send_parts(conn, {{kAuthVersion},
                                                 {static_cast<uint8_t>(user.size())},
                                                 text_bytes(user),
                                                 {static_cast<uint8_t>(pass.size())},
                                                 text_bytes(pass)});
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Failed to send data");
    }
    return error;
}

Error<SocketError> SocksOProxy::send_socks5_connect_request(Connection* conn) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn->id, "...");
    // The association's request names the address we will send datagrams from. We cannot
    // know it before the UDP socket exists, so it is left unspecified (in the proxy's
    // family): a server that takes the field as a filter would otherwise drop them all.
    AddressVariant destination = conn->parameters.peer;
    // A mapped IPv4 address is stored as IPv6 but counts as IPv4 for the choice of family, so such
    // a proxy gets the IPv4 form of the unspecified address.
    if (conn->control) {
        destination = resolved_address_->is_ipv6() && !resolved_address_->is_ipv4_mapped()
                          ? SocketAddress{"::", 0}
                          : SocketAddress{"0.0.0.0", 0};
    }
    std::optional<Socks5Address> peer = encode_socks5_address(destination);
    if (!peer.has_value()) {
        return make_error(SE_INVALID_SOCKET_PARAMETERS,
                          fmt::format("Unsupported peer address: {}", address_str(destination)));
    }
    // Both requests share one layout and differ in the command and the address. For a control
    // connection to an IPv4 proxy the message is {5, 3, 0, 1} followed by four zero address bytes
    // and two zero port bytes, 10 in total.
    uint8_t command = conn->control ? kCommandUdpAssociate : kCommandConnect;
    Error<SocketError> error = send_parts(conn, {{kSocks5Version, command, 0, peer->type}, peer->address, peer->port});
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Failed to send data");
    }
    return error;
}

void SocksOProxy::on_read(void* arg, Uint8View data) {
    auto* conn = static_cast<Connection*>(arg);
    SocksOProxy* self = conn->proxy;
    uint32_t conn_id = conn->id;
    HC_OPROXY_LOG(self, LOG_LEVEL_TRACE, conn_id, "{}", data.size());
    // The state says what the bytes mean: a reply of the handshake, or data once connected. In the
    // handshake, chunks may end anywhere, so the handlers collect them in the reply buffer. Bytes
    // that arrive in a state that expects none close the connection with an error.
    switch (conn->state) {
        case CS_SOCKS_GREETING:
            if (self->settings_->protocol == OPP_SOCKS4) {
                self->on_socks4_reply(conn, data);
            } else {
                self->on_socks5_auth_method_response(conn, data);
            }
            return;
        case CS_S5_AUTHENTICATING:
            self->on_socks5_user_pass_auth_response(conn, data);
            return;
        case CS_S5_REQUESTING:
            self->on_socks5_connect_response(conn, data);
            return;
        case CS_CONNECTED:
            // The proxy has nothing more to say on a control connection after its reply, so
            // further bytes end the association along with its UDP connection. The record is
            // destroyed by that call, hence the return straight after it.
            if (conn->control) {
                std::string message =
                    fmt::format("Unexpected data ({} bytes) on UDP association connection", data.size());
                HC_OPROXY_LOG(self, LOG_LEVEL_DEBUG, conn_id, "{}", message);
                self->terminate_udp_association(conn, make_error(SE_UNEXPECTED_DATA, message));
                return;
            }
            if (const Callbacks& cbs = conn->parameters.callbacks; cbs.on_read != nullptr) {
                if (!self->is_udp(conn)) {
                    cbs.on_read(cbs.arg, data);
                } else if (std::optional<Uint8View> payload = socks5_udp_payload(data); payload.has_value()) {
                    cbs.on_read(cbs.arg, *payload);
                } else {
                    HC_OPROXY_LOG(self, LOG_LEVEL_DEBUG, conn_id, "Dropping malformed datagram ({} bytes)",
                                  data.size());
                }
            } else {
                HC_OPROXY_LOG(self, LOG_LEVEL_DEBUG, conn_id, "Dropping packet ({} bytes) as read is turned off",
                              data.size());
            }
            return;
        case CS_IDLE:
        case CS_CONNECTING_SOCKET:
        case CS_CLOSING:
            break;
    }
    HC_OPROXY_LOG(self, LOG_LEVEL_DEBUG, conn_id, "Invalid state: {}", enum_name(conn->state));
    self->handle_connection_close(
        conn, make_error(SE_INVALID_CONNECTION_STATE, fmt::format("id={} state={}", conn_id, enum_name(conn->state))));
}

// The common end for replies that cannot be used. It goes through the close handler, so a refused
// control connection takes its UDP connection along. The record may be gone afterwards, and
// callers return without touching it.
void SocksOProxy::refuse(Connection* conn) {
    handle_connection_close(conn, make_error(SE_BAD_PROXY_REPLY));
}

// False has two meanings, waiting for more or refused, and in both the handler must return at
// once; after a refusal conn may no longer exist. With a size of 8, chunks of 3 and 5 bytes give
// false and then true, while 3 and 6 are refused as 9 bytes. The buffer is left filled for the
// handler, which must clear it before the next reply, or the old bytes would count towards that
// one.
bool SocksOProxy::take_fixed_reply(Connection* conn, Uint8View data, size_t size, uint8_t version,
                                   std::string_view caller) {
    // The lines read as the handler's own, as if it had logged them itself.
    Uint8Vector& reply = conn->reply_buffer;
    reply.insert(reply.end(), data.begin(), data.end());
    if (reply.size() > size) {
        HC_OPROXY_LOG_AS(this, LOG_LEVEL_DEBUG, caller, conn->id, "Too long: {} bytes", reply.size());
        refuse(conn);
        return false;
    }
    if (reply.size() < size) {
        return false;
    }
    if (reply[0] != version) {
        HC_OPROXY_LOG_AS(this, LOG_LEVEL_DEBUG, caller, conn->id, "Malformed version number: {}", reply[0]);
        refuse(conn);
        return false;
    }
    return true;
}

void SocksOProxy::on_socks4_reply(Connection* conn, Uint8View data) {
    Uint8Vector& reply = conn->reply_buffer;
    // The reply starts with 0, not with the 4 of the request, so 0 is the version expected here.
    if (!take_fixed_reply(conn, data, 8, 0, __func__)) {
        return;
    }
    if (reply[1] != kSocks4Granted) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Bad command: {}", reply[1]);
        refuse(conn);
        return;
    }
    // State and buffer are settled before the owner is told, since its callback may send at once
    // or close the connection. Nothing of the record is used after the callback.
    conn->state = CS_CONNECTED;
    reply.clear();
    if (const Callbacks& cbs = conn->parameters.callbacks; cbs.on_connected != nullptr) {
        cbs.on_connected(cbs.arg, conn->id);
    }
}

void SocksOProxy::on_socks5_auth_method_response(Connection* conn, Uint8View data) {
    Uint8Vector& reply = conn->reply_buffer;
    if (!take_fixed_reply(conn, data, 2, kSocks5Version, __func__)) {
        return;
    }
    // Copied out before the buffer is cleared, because the requests below start a new reply that
    // must begin with an empty buffer. Method 0 skips authentication and goes directly to the
    // connect request.
    uint8_t method = reply[1];
    reply.clear();
    Error<SocketError> error;
    if (method == kMethodNone) {
        error = send_socks5_connect_request(conn);
        if (error == nullptr) {
            conn->state = CS_S5_REQUESTING;
        }
    } else if (method == kMethodUserPass && settings_->auth_info.has_value()) {
        error = send_socks5_user_pass_auth_request(conn);
        if (error == nullptr) {
            conn->state = CS_S5_AUTHENTICATING;
        }
    } else {
        // Method 2 without credentials of ours is as unusable as any other method.
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Unsupported authentication method: {}", method);
        refuse(conn);
        return;
    }
    if (error != nullptr) {
        handle_connection_close(conn, std::move(error));
    }
}

void SocksOProxy::on_socks5_user_pass_auth_response(Connection* conn, Uint8View data) {
    Uint8Vector& reply = conn->reply_buffer;
    if (!take_fixed_reply(conn, data, 2, kAuthVersion, __func__)) {
        return;
    }
    if (reply[1] != 0) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Bad authentication status: {}", reply[1]);
        refuse(conn);
        return;
    }
    reply.clear();
    if (Error<SocketError> error = send_socks5_connect_request(conn); error != nullptr) {
        handle_connection_close(conn, std::move(error));
        return;
    }
    conn->state = CS_S5_REQUESTING;
}

// Unlike the earlier replies, this one has a length that depends on its content. The first 4 bytes
// are enough to refuse a bad version, status or address type early; after that it waits until the
// whole reply is there. What follows the reply is peer data on a TCP connection but an error on a
// control connection.
void SocksOProxy::on_socks5_connect_response(Connection* conn, Uint8View data) {
    Uint8Vector& reply = conn->reply_buffer;
    reply.insert(reply.end(), data.begin(), data.end());
    if (reply.size() < 4) {
        return;
    }
    if (reply[0] != kSocks5Version) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Malformed version number: {}", reply[0]);
        refuse(conn);
        return;
    }
    if (reply[1] != 0) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Bad status: {}", reply[1]);
        refuse(conn);
        return;
    }
    uint8_t type = reply[3];
    // This check must come before the length is computed, because socks5_reply_length treats an
    // unknown type as a name.
    if (type != kAtypIpv4 && type != kAtypName && type != kAtypIpv6) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Bad address type: {}", type);
        refuse(conn);
        return;
    }
    size_t total = socks5_reply_length(reply);
    if (total == 0 || reply.size() < total) {
        return;
    }
    // Set before the relay is handed on: connect_step opens the UDP socket only if it finds the
    // control connection in this state.
    conn->state = CS_CONNECTED;
    uint32_t conn_id = conn->id;
    if (conn->control) {
        if (reply.size() > total) {
            HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Reply too long: {} bytes", reply.size() - total);
            refuse(conn);
            return;
        }
        if (type == kAtypName) {
            // The relay must be an address: the datagrams cannot be sent to a name.
            HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Bad address type: {}", type);
            refuse(conn);
            return;
        }
        // The port is the last 2 bytes, and the address lies between it and the 4 fixed bytes. For
        // IPv4 the total is 10, so the address is the 4 bytes from offset 4 and the port is at 8
        // and 9; for IPv6 the total is 22, with 16 address bytes and the port at 20 and 21.
        uint16_t port = static_cast<uint16_t>((reply[total - 2] << 8) | reply[total - 1]);
        SocketAddress relay{Uint8View{reply}.subspan(4, total - 6), port};
        reply.clear();
        // A server bound to all addresses names none: its datagrams come from where it is.
        if (relay.is_any()) {
            relay = SocketAddress{resolved_address_->addr(), port};
        }
        on_udp_association_established(conn, relay);
        return;
    }
    // The proxy may send the peer's first bytes right behind its reply. They are copied out before
    // the buffer is cleared and passed on with the connected report, so they are not lost.
    Uint8Vector rest(reply.begin() + static_cast<ptrdiff_t>(total), reply.end());
    reply.clear();
    report_connected(
        conn, rest, [this, conn_id, conn] { return is_open(conn_id, conn); }, __func__);
}

// Resumes the UDP connection that has been waiting without a socket. It must still exist and still
// name this control connection; otherwise the association serves nobody and is ended.
void SocksOProxy::on_udp_association_established(Connection* control, SocketAddress relay) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, control->id, "...");
    Connection* udp = find(control->udp_id);
    if (udp == nullptr || udp->control_id != control->id) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, control->id, "UDP association is not active");
        terminate_udp_association(control, make_error(SE_UDP_ASSOCIATION_NOT_FOUND));
        return;
    }
    // Stored before connect_step runs, which reads the relay from this record as the target of the
    // UDP socket.
    control->relay = relay;
    if (Error<SocketError> error = connect_step(udp); error != nullptr) {
        report_close(udp, std::move(error));
    }
}

void SocksOProxy::on_close(void* arg, Error<SocketError> error) {
    auto* conn = static_cast<Connection*>(arg);
    if (error != nullptr) {
        HC_OPROXY_LOG(conn->proxy, LOG_LEVEL_TRACE, conn->id, "{}", error->str());
    }
    conn->proxy->handle_connection_close(conn, std::move(error));
}

void SocksOProxy::handle_connection_close(Connection* conn, Error<SocketError> error) {
    uint32_t conn_id = conn->id;
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "{}", error->str());
    }
    // A connection reports its end once; what its socket says afterwards is dropped.
    if (!is_open(conn_id, conn) || conn->state == CS_CLOSING) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Skipping event as connection is closing");
        return;
    }
    if (!report_proxy_connect_failed(conn_id, conn, error)) {
        return;
    }
    if (conn->control) {
        // The idle control connection outlives its socket's timeout.
        if (conn->state == CS_CONNECTED && error != nullptr && error->code() == SE_TIMED_OUT) {
            return;
        }
        terminate_udp_association(conn, std::move(error));
        return;
    }
    report_close(conn, std::move(error));
}

// Removes both halves and then tells the owner of the UDP connection, if that connection still
// belonged to this one. Both records are moved out of the map before they are destroyed, so
// control stays valid for the second lookup. The callbacks are copied because their record is gone
// by the time on_close is called. control is dangling when this returns.
void SocksOProxy::terminate_udp_association(Connection* control, Error<SocketError> error) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, control->id, "...");
    std::optional<Callbacks> owner;
    std::vector<std::unique_ptr<Connection>> dropped;
    if (auto it = connections_.find(control->udp_id);
        it != connections_.end() && it->second->control_id == control->id) {
        owner = it->second->parameters.callbacks;
        dropped.push_back(std::move(it->second));
        connections_.erase(it);
    }
    if (auto it = connections_.find(control->id); it != connections_.end()) {
        dropped.push_back(std::move(it->second));
        connections_.erase(it);
    }
    dropped.clear();
    if (owner.has_value() && owner->on_close != nullptr) {
        // The owner hears that the association ended, with the original error attached as the
        // cause. This comes last, when neither record is in the map, so the callback finds the
        // work complete.
        owner->on_close(owner->arg, make_error(SE_UDP_ASSOCIATION_TERMINATED, "", std::move(error)));
    }
}

// The control connection holds its own copy of the owner's callbacks, which would go stale if only
// the UDP record were changed. Connections without a control connection need nothing here.
void SocksOProxy::callbacks_changed(Connection* conn) {
    if (Connection* control = conn->control_id.has_value() ? find(*conn->control_id) : nullptr; control != nullptr) {
        control->parameters.callbacks = conn->parameters.callbacks;
    }
}

void SocksOProxy::close_connection_impl(uint32_t conn_id) {
    std::unique_ptr<Connection> conn = take_closed(connections_, conn_id, CS_CONNECTING_SOCKET, __func__);
    if (conn == nullptr) {
        return;
    }
    // Must happen while the record still exists, since it holds the id of the control connection.
    // The record itself is destroyed on return, with its callbacks already emptied.
    release_association(conn.get());
    conn->parameters.callbacks = {};
}

// Erasing the control record destroys its socket too, and in SOCKS5 the end of that TCP connection
// ends the association at the proxy. The owner is not called back. A UDP connection that has not
// got as far as a control connection, or whose control connection has already gone, only leaves a
// log line.
void SocksOProxy::release_association(Connection* conn) {
    if (!is_udp(conn)) {
        return;
    }
    if (!conn->control_id.has_value()) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "UDP association is not started");
        return;
    }
    if (connections_.erase(*conn->control_id) == 0) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "TCP connection of UDP association is not found");
    }
}

}  // namespace hc::dns
