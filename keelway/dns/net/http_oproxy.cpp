/*
 * Opens a tunnel through a proxy with an HTTP CONNECT request and then relays bytes.
 * connect_to_proxy() enters a record in connections_ and start_towards_proxy() gives it a socket;
 * on_connected() leads to begin_handshake(), which sends the request, and on_read() feeds the
 * answer to handle_reply_chunk() until its header is complete. The record's state decides how
 * incoming data and the socket's end are handled. An owner's callback may close the connection and
 * so free the record, hence the is_open() checks before the record is used again.
 */
#include "keelway/dns/net/http_oproxy.h"

#include <utility>
#include <vector>

#include "keelway/common/text_utils.h"

namespace hc::dns {

// Has to stay an aggregate: add_connection() builds it as Conn{{proxy, id, parameters}}, with the
// inner braces filling the base.
struct HttpOProxyConnection : ProxyConnection<HttpOProxy, HttpOProxy::ConnectionState, std::string> {};

template class SocketOProxy<HttpOProxy, HttpOProxyConnection>;

namespace {

Uint8View bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The request line's target: host and port, an IPv6 host in brackets.
std::string request_target(const AddressVariant& peer) {
    return address_str(peer);
}

// The Host line: the same host without port.
std::string request_host(const AddressVariant& peer) {
    if (const auto* addr = std::get_if<SocketAddress>(&peer)) {
        return addr->host_str(true);
    }
    return std::get<NamePort>(peer).name;
}

// An address that does not split into host and port is taken whole as the host.
std::string_view settings_host(const OutboundProxySettings& settings) {
    auto split = utils::split_host_port(settings.address);
    return split.has_value() ? split->first : std::string_view{settings.address};
}

}  // namespace

HttpOProxy::ReplyHeader HttpOProxy::parse_reply_header(std::string_view received) {
    size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Any blank line still to come would end beyond the limit.
        return {received.size() >= kMaxReplyHeader ? ReplyHeader::TOO_LONG : ReplyHeader::INCOMPLETE, 0};
    }
    // Counts the 4 bytes of the blank line's terminator: in "HTTP/1.1 200 OK\r\n\r\n" the match is
    // at 15, so the size is 19 and tunnel data starts at offset 19.
    size_t size = end + 4;
    if (size > kMaxReplyHeader) {
        return {ReplyHeader::TOO_LONG, 0};
    }
    std::string_view header = received.substr(0, size);
    bool version_ok = header.starts_with("HTTP/1.1 200") || header.starts_with("HTTP/1.0 200");
    // The status line up to the code is 12 characters long, and what follows must end the code:
    // "HTTP/1.1 2000" leaves "0" and is refused. The min() keeps substr() from throwing on a
    // header shorter than that, such as a bare blank line of 4 bytes.
    std::string_view after = header.substr(std::min<size_t>(12, header.size()));
    bool status_ends = after.starts_with(" ") || after.starts_with("\r\n");
    return {version_ok && status_ends ? ReplyHeader::ACCEPTED : ReplyHeader::REFUSED, size};
}

HttpOProxy::HttpOProxy(const OutboundProxySettings* settings, Parameters parameters)
    : SocketOProxy("HttpOProxy", settings, parameters) {
    if (settings != nullptr && settings->protocol == OPP_HTTPS_CONNECT) {
        // The cache exists only for a proxy reached over TLS, and start_towards_proxy() takes its
        // presence as the sign to ask for a secure socket.
        session_cache_.emplace(fmt::format("{}:{}", settings->address, settings->port));
    }
}

// Defined where HttpOProxyConnection is complete, as destroying the unique_ptrs in connections_
// requires.
HttpOProxy::~HttpOProxy() = default;

Error<SocketError> HttpOProxy::send(uint32_t conn_id, Uint8View data) {
    HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn_id, "{}", data.size());
    auto it = connections_.find(conn_id);
    if (it == connections_.end() || it->second->socket == nullptr) {
        return make_error(SE_NON_EXISTENT_CONNECTION_ID, std::to_string(conn_id));
    }
    Error<SocketError> error = it->second->socket->send(data);
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Failed to send data chunk");
    }
    return error;
}

void HttpOProxy::close_all() {
    // The ids are copied first because each close erases from connections_ and may call the owner,
    // which would invalidate an iterator over the table. An id that is gone by its turn is just
    // logged as not found.
    std::vector<uint32_t> ids;
    ids.reserve(connections_.size());
    for (const auto& [conn_id, conn] : connections_) {
        ids.push_back(conn_id);
    }
    for (uint32_t conn_id : ids) {
        close_connection_impl(conn_id);
    }
}

Error<SocketError> HttpOProxy::start_towards_proxy(Connection* conn, const ConnectParameters& parameters) {
    uint32_t conn_id = conn->id;
    std::optional<SocketFactory::SecureSocketParameters> secure;
    if (session_cache_.has_value()) {
        // The proxy's certificate is checked against the name it is configured by.
        secure = SocketFactory::SecureSocketParameters{
            &*session_cache_, std::string{settings_host(*settings_)}, {}, {}, false};
    }
    conn->socket = parameters_.create_socket(parameters_.create_socket_arg, parameters.proto, std::move(secure));
    Error<SocketError> error;
    if (conn->socket == nullptr) {
        error = make_error(SE_INVALID_SOCKET_PARAMETERS, "No socket for the transport protocol");
    } else {
        // Has a value here: add_connection() refuses a connection while the proxy's address is
        // unknown.
        AddressVariant target = *resolved_address_;
        error = conn->socket->connect({parameters.loop, target, socket_callbacks(conn), parameters.timeout});
    }
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Failed to start socket connection");
        // Frees the record, so conn must not be used after this. The owner hears of the failure
        // from the returned error, or through on_close if the connection had been waiting for the
        // proxy's address.
        connections_.erase(conn_id);
        return error;
    }
    // handshake_connection() accepts only this state, so on_connected() must not run before it is
    // set.
    conn->state = CS_CONNECTING_SOCKET;
    return {};
}

Error<SocketError> HttpOProxy::begin_handshake(Connection* conn, const ConnectParameters& parameters) {
    uint32_t conn_id = conn->id;
    std::string target = request_target(parameters.peer);
    std::string host = request_host(parameters.peer);
    std::vector<std::string> parts{"CONNECT ", target, " HTTP/1.1\r\nHost: ", host, "\r\n"};
    if (settings_ != nullptr && settings_->auth_info.has_value()) {
        std::string credentials = fmt::format("{}:{}", settings_->auth_info->username, settings_->auth_info->password);
        parts.emplace_back("Proxy-Authorization: Basic ");
        parts.push_back(utils::encode_base64(bytes_of(credentials), false));
        parts.emplace_back("\r\n");
    }
    // The empty line ends the request header; without it the proxy would go on waiting for more
    // fields.
    parts.emplace_back("\r\n");
    for (const std::string& part : parts) {
        if (Error<SocketError> error = conn->socket->send(bytes_of(part)); error != nullptr) {
            HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Failed to send connect request");
            return error;
        }
    }
    // Set only after the whole request was handed to the socket; from now on on_read() takes
    // incoming data as the proxy's reply.
    conn->state = CS_CONNECTING_HTTP;
    return {};
}

void HttpOProxy::close_connection_impl(uint32_t conn_id) {
    // The returned record is not kept, so it is destroyed at the end of this statement, after the
    // owner of a connection still reaching the proxy has been told.
    take_closed(connections_, conn_id, CS_CONNECTING_SOCKET, __func__);
}

void HttpOProxy::on_connected(void* arg) {
    auto* conn = static_cast<Connection*>(arg);
    HttpOProxy* self = conn->proxy;
    // Copied because the record may be gone when the check runs; is_open() looks up the id and
    // compares the pointer without following it.
    uint32_t conn_id = conn->id;
    self->start_handshake(
        conn, [self, conn_id, conn] { return self->is_open(conn_id, conn); },
        [self, conn](Error<SocketError> error) { self->handle_close(conn, std::move(error)); }, __func__);
}

void HttpOProxy::on_read(void* arg, Uint8View data) {
    auto* conn = static_cast<Connection*>(arg);
    HttpOProxy* self = conn->proxy;
    HC_OPROXY_LOG(self, LOG_LEVEL_TRACE, conn->id, "{}", data.size());
    // Not an end of stream (that comes through on_close): the TLS socket reports records
    // that carried no payload, such as session tickets, this way.
    if (data.empty()) {
        return;
    }
    switch (conn->state) {
        case CS_CONNECTING_HTTP:
            self->handle_reply_chunk(conn, data);
            return;
        case CS_CONNECTED:
            self->pass_read(conn->parameters.callbacks, conn->id, data, __func__);
            return;
        case CS_IDLE:
        case CS_CONNECTING_SOCKET:
        case CS_CLOSING:
            // In CS_CLOSING, handle_close() below drops the event; in the other two states the
            // owner gets the error.
            break;
    }
    HC_OPROXY_LOG(self, LOG_LEVEL_DEBUG, conn->id, "Invalid state: {}", enum_name(conn->state));
    self->handle_close(
        conn, make_error(SE_INVALID_CONNECTION_STATE, fmt::format("id={} state={}", conn->id, enum_name(conn->state))));
}

void HttpOProxy::handle_reply_chunk(Connection* conn, Uint8View chunk) {
    conn->reply_buffer.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    // The whole buffer is parsed anew, since the blank line may be split between chunks: after
    // "HTTP/1.1 200 OK\r\n\r" the reply is incomplete, and a next chunk "\nabc" completes it with
    // "abc" left over.
    ReplyHeader reply = parse_reply_header(conn->reply_buffer);
    switch (reply.status) {
        case ReplyHeader::INCOMPLETE:
            return;
        case ReplyHeader::TOO_LONG:
            HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "Reply header longer than {} bytes", kMaxReplyHeader);
            handle_close(conn, make_error(SE_BAD_PROXY_REPLY, "Reply header too long"));
            return;
        case ReplyHeader::REFUSED:
            HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "{}",
                          std::string_view{conn->reply_buffer}.substr(0, reply.size));
            handle_close(conn, make_error(SE_BAD_PROXY_REPLY));
            return;
        case ReplyHeader::ACCEPTED:
            break;
    }
    HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn->id, "{}", std::string_view{conn->reply_buffer}.substr(0, reply.size));
    // A copy of its own, because the view passed on below must outlast both the clear() and an
    // owner that closes the connection in on_connected.
    std::string rest = conn->reply_buffer.substr(reply.size);
    conn->reply_buffer.clear();
    // Set before the owner is called, so that data read from then on is passed to it and not
    // parsed as a reply.
    conn->state = CS_CONNECTED;
    uint32_t conn_id = conn->id;
    report_connected(
        conn, bytes_of(rest), [this, conn_id, conn] { return is_open(conn_id, conn); }, __func__);
}

void HttpOProxy::on_close(void* arg, Error<SocketError> error) {
    auto* conn = static_cast<Connection*>(arg);
    conn->proxy->handle_close(conn, std::move(error));
}

void HttpOProxy::handle_close(Connection* conn, Error<SocketError> error) {
    uint32_t conn_id = conn->id;
    if (error != nullptr) {
        HC_OPROXY_LOG(this, LOG_LEVEL_TRACE, conn_id, "{}", error->str());
    }
    // A connection reports its end once; what its socket says afterwards is dropped.
    if (conn->state == CS_CLOSING) {
        HC_OPROXY_LOG(this, LOG_LEVEL_DEBUG, conn_id, "Skipping event as connection is closing");
        return;
    }
    if (!report_proxy_connect_failed(conn_id, conn, error)) {
        // The owner closed the connection in that callback, so conn is already freed.
        return;
    }
    // The record stays in the table as CS_CLOSING until the owner closes it or close_all() runs.
    // Nothing may touch conn after this call, since on_close may free it.
    report_close(conn, std::move(error));
}

}  // namespace hc::dns
