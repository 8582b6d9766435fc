// The plain DNS client through which the DNS handler puts queries into one of its
// local DNS proxies (its UDP and TCP listeners on loopback). It gives every query an id
// of its own so that queries of many clients cannot collide, puts the caller's id back
// into the answer, ends every request at its deadline and holds TCP queries until its
// TCP connection is up. It runs on the VPN event loop and never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <event2/event.h>

#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/dns/net/dns_framing.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/udp_socket.h"

namespace hc {

struct VpnEventLoop;
struct SocketManager;

enum DnsClientEvent : int {
    // DnsClientResponse*: the outcome of one accepted request.
    DNS_CLIENT_EVENT_RESPONSE = 0,
    // SocketProtectEvent*: a socket the client is creating, to be kept off the tunnel.
    DNS_CLIENT_EVENT_PROTECT_SOCKET = 1,
};
HC_ENUM_NAMES(DnsClientEvent, DNS_CLIENT_EVENT_RESPONSE, DNS_CLIENT_EVENT_PROTECT_SOCKET)

// length 0 (data null): the request failed or timed out. Otherwise data is the whole
// answer with the caller's DNS id restored.
struct DnsClientResponse {
    uint16_t id = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

struct DnsClientHandler {
    void (*func)(void* arg, DnsClientEvent what, void* data) = nullptr;
    void* arg = nullptr;
};

class DnsClient {
public:
    struct Parameters {
        VpnEventLoop* ev_loop = nullptr;
        SocketManager* socket_manager = nullptr;
        DnsClientHandler handler;
        SocketAddress tcp_server;
        SocketAddress udp_server;
        uint32_t timeout_ms = 0;  // of each request
        std::string name;         // in log lines
    };

    struct SendResult {
        uint16_t id = 0;
        bool accepted = false;
    };

    // The largest DNS message; UDP queries and answers travel through buffers of this size.
    static constexpr size_t MAX_UDP_MESSAGE = 65535;
    // UDP queries on the wire at once. The proxy's listener and this client's socket drop
    // what does not fit their receive buffers whenever the other thread falls behind, so
    // further queries wait here, in order, until answers make room.
    static constexpr size_t UDP_WINDOW = 256;

    explicit DnsClient(Parameters&& parameters);
    ~DnsClient();
    DnsClient(const DnsClient&) = delete;
    DnsClient& operator=(const DnsClient&) = delete;

    // Creates the timer and the UDP socket; the TCP connection waits for the first TCP query.
    bool init();

    // An accepted request produces exactly one DNS_CLIENT_EVENT_RESPONSE, always after
    // send has returned. A send that starts a TCP connection may raise
    // DNS_CLIENT_EVENT_PROTECT_SOCKET before it returns.
    SendResult send(const uint8_t* query, size_t length, bool tcp);

    // Requests and deadline entries the client holds (for the tests): none once every
    // accepted request has had its outcome.
    size_t held_entries() const {
        return in_flight_requests_.size() + in_flight_deadlines_.size() + deferred_requests_.size() +
               deferred_deadlines_.size() + waiting_udp_.size();
    }

private:
    // The fuzz target feeds TCP bytes straight to the reader.
    friend struct DnsClientFuzzAccess;

    using Clock = int64_t;  // steady clock, nanoseconds

    // One TCP connection; a dropped one ignores what its socket still reports and is
    // destroyed on a later loop turn, never inside the socket's own callback.
    struct TcpConnection {
        DnsClient* client = nullptr;
        UniquePtr<TcpSocket, &tcp_socket_destroy> socket;
        bool alive = true;
    };

    // Puts the query on the wire with the client's id; false when it has to wait for the
    // TCP connection.
    bool write_request(const uint8_t* query, size_t length, uint16_t id, bool tcp);
    void add_in_flight(uint16_t id, uint16_t caller_id, Clock deadline, bool tcp);
    // Sends the UDP queries waiting for room in the window.
    void send_waiting_udp();
    void connect_socket();
    void drop_tcp_connection();
    void on_connected();
    void on_connect_failed(int code, std::string_view text);
    void on_tcp_disconnected();
    void on_tcp_read(Uint8View bytes);
    void on_udp_read(uint8_t* datagram, size_t size);
    void send_deferred_requests();
    void arm_timer(int64_t delay_ns);
    void raise_response(uint16_t id, uint8_t* data, size_t length);
    void raise_protect(void* record);

    static void tcp_socket_handler(void* arg, int what, void* data);
    static void udp_socket_handler(void* arg, int what, void* data);
    static void timer_handler(int fd, short what, void* arg);

    using Deadlines = std::multimap<Clock, uint16_t>;

    // A request on the wire: the caller's DNS id and its entry among the deadlines,
    // which leaves with it, so that the client holds nothing for a finished request.
    struct InFlight {
        uint16_t caller_id = 0;
        Deadlines::iterator deadline;
        bool tcp = false;
    };

    // A UDP query waiting for room in the window; its query is in deferred_requests_.
    struct WaitingUdp {
        uint16_t id = 0;
        Clock deadline = 0;
    };

    Parameters parameters_;
    uint16_t next_id_ = 0;
    // client id -> the request
    std::unordered_map<uint16_t, InFlight> in_flight_requests_;
    Deadlines in_flight_deadlines_;
    // The TCP queries waiting for the connection.
    Deadlines deferred_deadlines_;
    // client id -> the query as the caller passed it, for the TCP queries waiting for the
    // connection and the UDP queries waiting for the window
    std::unordered_map<uint16_t, Uint8Vector> deferred_requests_;
    // In sending (and so deadline) order.
    std::deque<WaitingUdp> waiting_udp_;
    size_t udp_in_flight_ = 0;
    UniquePtr<UdpSocket, &udp_socket_destroy> udp_socket_;
    std::unique_ptr<TcpConnection> tcp_;
    std::vector<std::unique_ptr<TcpConnection>> dropped_tcp_;
    event_loop::ScopedTaskId destroy_dropped_task_;
    bool connecting_ = false;
    UniquePtr<event, &event_free> timer_;
    // Answers cut out of the TCP stream; a new connection starts a new reader.
    dns::TcpDnsBuffer tcp_reader_;
    uint64_t tcp_generation_ = 0;
    Uint8Vector udp_receive_buffer_;
    Uint8Vector udp_send_buffer_;
    Logger log_{"DNS_CLIENT"};
};

}  // namespace hc
