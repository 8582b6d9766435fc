// Opens a QUIC connection to one address for the endpoint ping: a UDP socket and an
// HTTP/3 client session that sends its Initial packets; success is the first datagram
// coming back. The handshake is not finished here: the result (descriptor, session,
// that first datagram unprocessed) may be handed to the HTTP/3 upstream, which goes
// on with the same connection. Event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/http/http3_session.h"
#include "keelway/net/vpn_client.h"
#include "keelway/net/vpn_error.h"

namespace hc {

struct VpnEventLoop;
struct SocketManager;
struct QuicConnector;

struct QuicConnectorResult {
    QuicConnectorResult() = default;
    // Closes a descriptor nobody took over.
    ~QuicConnectorResult();
    QuicConnectorResult(const QuicConnectorResult&) = delete;
    QuicConnectorResult& operator=(const QuicConnectorResult&) = delete;

    int fd = -1;                                 // -1 once taken over
    std::unique_ptr<http::Http3Client> session;  // every callback cleared
    std::vector<uint8_t> datagram;               // the first one from the peer, not fed to the session
};
using QuicConnectorResultPtr = UniquePtr<QuicConnectorResult, &quic_connector_result_destroy>;

enum QuicConnectorEvent : int {
    QUIC_CONNECTOR_EVENT_CONNECTED = 0,  // no data: take the result
    QUIC_CONNECTOR_EVENT_FAILED = 1,     // VpnError*: the first cause
    QUIC_CONNECTOR_EVENT_PROTECT = 2,    // SocketProtectEvent* of the UDP socket, passed on
};

struct QuicConnectorHandler {
    void (*func)(void* arg, QuicConnectorEvent what, void* data) = nullptr;
    void* arg = nullptr;
};

struct QuicConnectorParameters {
    VpnEventLoop* ev_loop = nullptr;
    QuicConnectorHandler handler;
    SocketManager* socket_manager = nullptr;
    std::string tag;
};

struct QuicConnectParameters {
    const SocketAddress* peer = nullptr;        // null: an empty address
    http::SslHandle ssl;                        // made for QUIC by the caller, ALPN and server name included
    std::chrono::milliseconds timeout{0};       // socket idle timeout and the wait for the first datagram
    std::chrono::milliseconds idle_timeout{0};  // the QUIC idle timeout offered
    uint32_t quic_version = 0;                  // 0: version 1
};

struct QuicConnectStatus {
    int status = 0;  // 0 started, -1 failed (text says why)
    const char* text = nullptr;
};

// The QUIC settings of every endpoint connection: CUBIC, 1350-byte datagrams, 1 MiB
// stream windows, 100 MiB for the connection, 4096 bidirectional and 3 unidirectional
// streams, auto-tuning up to the same ceilings, with the given idle timeout and version.
http::Http3Settings endpoint_quic_settings(uint64_t idle_timeout_us, uint32_t quic_version);

// Null unless the loop, the handler function and the socket manager are given.
QuicConnector* quic_connector_create(const QuicConnectorParameters& parameters);
QuicConnectStatus quic_connector_connect(QuicConnector* connector, QuicConnectParameters parameters);
// Null when there is none (anymore).
QuicConnectorResultPtr quic_connector_take_result(QuicConnector* connector);
void quic_connector_destroy(QuicConnector* connector);

}  // namespace hc
