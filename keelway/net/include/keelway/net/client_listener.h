// The seam where client connections enter the VPN engine: one abstract listener
// class and one event vocabulary for the SOCKS5 server, the TUN stack and the DNS
// side's own listeners.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "keelway/common/enum_names.h"
#include "keelway/common/socket_address.h"
#include "keelway/net/icmp_manager.h"

namespace hc {

class VpnClient;

enum ClientEvent : int {
    CLIENT_EVENT_CONNECT_REQUEST = 0,
    CLIENT_EVENT_CONNECTION_ACCEPTED = 1,
    CLIENT_EVENT_CONNECTION_CLOSED = 2,
    CLIENT_EVENT_READ = 3,
    CLIENT_EVENT_DATA_SENT = 4,
    CLIENT_EVENT_OUTPUT = 5,
    CLIENT_EVENT_ICMP_ECHO_REQUEST = 6,
    // A connected TCP client ended its sending; the connection stays open towards it
    // until the engine closes it. Record: the connection id.
    CLIENT_EVENT_READ_SHUTDOWN = 7,
};
HC_ENUM_NAMES(ClientEvent, CLIENT_EVENT_CONNECT_REQUEST, CLIENT_EVENT_CONNECTION_ACCEPTED,
              CLIENT_EVENT_CONNECTION_CLOSED, CLIENT_EVENT_READ, CLIENT_EVENT_DATA_SENT, CLIENT_EVENT_OUTPUT,
              CLIENT_EVENT_ICMP_ECHO_REQUEST, CLIENT_EVENT_READ_SHUTDOWN)

enum ClientConnectResult : int {
    CCR_PASS = 0,
    CCR_DROP = 1,
    CCR_REJECT = 2,
    CCR_UNREACH = 3,
};
HC_ENUM_NAMES(ClientConnectResult, CCR_PASS, CCR_DROP, CCR_REJECT, CCR_UNREACH)

// Alternative 0: an address and port; alternative 1: a host name and a port.
using NamePort = std::pair<std::string, uint16_t>;
using TunnelAddress = std::variant<SocketAddress, NamePort>;

struct ClientConnectRequestEvent {
    uint64_t id = 0;
    int protocol = 0;  // 6 TCP, 17 UDP
    const SocketAddress* source = nullptr;
    const TunnelAddress* destination = nullptr;
    std::string_view app_name;
    bool dns_bypass = false;
};

struct ClientConnectionClosedEvent {
    uint64_t id = 0;
    int error_code = 0;  // 0 no error; -1 an error without a number
    const char* error_text = nullptr;
};

struct ClientReadEvent {
    uint64_t id = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
    int result = 0;  // written by the engine: > 0 taken, 0 nothing taken, < 0 failure
};

struct ClientDataSentEvent {
    uint64_t id = 0;
    size_t length = 0;
};

struct ClientOutputEvent {
    int family = 0;
    size_t count = 0;
    const iovec* chunks = nullptr;
};

struct IcmpEchoRequestEvent {
    IcmpEchoRequest request;
    int result = 0;  // the engine sets -1 when it refuses the request
};

struct TcpFlowCtrlInfo {
    size_t send_buffer_size = 0;
    size_t send_window_size = 0;
};

struct ClientHandler {
    void (*func)(void* arg, ClientEvent what, void* data) = nullptr;
    void* arg = nullptr;
};

// One IP packet read from the TUN device by the application itself.
struct ClientPacket {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct ClientPackets {
    const ClientPacket* data = nullptr;
    size_t size = 0;
};

class ClientListener {
public:
    enum InitResult : int {
        InitResult_SUCCESS = 0,
        InitResult_ADDR_IN_USE = 1,
        InitResult_FAILURE = 2,
    };

    ClientListener() = default;
    virtual ~ClientListener() = default;
    ClientListener(const ClientListener&) = delete;
    ClientListener& operator=(const ClientListener&) = delete;

    // Implementations keep the engine and handler (the base form does only that).
    virtual InitResult init(VpnClient* engine, ClientHandler handler) {
        engine_ = engine;
        handler_ = handler;
        return InitResult_SUCCESS;
    }
    virtual void deinit() = 0;
    virtual void complete_connect_request(uint64_t id, ClientConnectResult result) = 0;
    virtual void close_connection(uint64_t id, bool graceful, bool async) = 0;
    virtual void close_connection_unreachable(uint64_t id) = 0;
    virtual ssize_t send(uint64_t id, const uint8_t* data, size_t length) = 0;
    virtual void consume(uint64_t id, size_t n) = 0;
    virtual TcpFlowCtrlInfo flow_control_info(uint64_t id) = 0;
    virtual void turn_read(uint64_t id, bool on) = 0;
    virtual int process_client_packets(ClientPackets packets) = 0;
    virtual void handle_icmp_echo_reply(const IcmpEchoReply& reply) = 0;

protected:
    void raise(ClientEvent what, void* data) const {
        if (handler_.func != nullptr) {
            handler_.func(handler_.arg, what, data);
        }
    }

    VpnClient* engine_ = nullptr;
    ClientHandler handler_;
};

}  // namespace hc
