// What the two sides of the test endpoint (HTTP/2 over TLS, HTTP/3 over QUIC) share:
// reading CONNECT authorities and magic targets, the UDP frames and ICMP answers of
// the pseudo-host streams, and the HTTP/3 side's own record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/base.h>

#include "keelway/common/socket_address.h"
#include "keelway/http/headers.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/udp_socket.h"
#include "keelway/vpn/icmp_records.h"
#include "keelway/vpn/udp_frame.h"
#include "test_endpoint.h"

namespace hc {
struct VpnEventLoop;
struct SocketManager;
}  // namespace hc

namespace hc::vpn::test::detail {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::optional<uint32_t> parse_number(std::string_view text);
// "host:port", "[v6]:port" or a bare name.
std::pair<std::string, uint16_t> split_authority(std::string_view authority);
bool constant_time_equal(std::string_view a, std::string_view b);

// A magic "status-..." target (the host without ".test"): the status and its fields.
struct StatusTarget {
    uint32_t status = 0;
    Fields fields;
};
std::optional<StatusTarget> parse_status_target(std::string_view host);

// What the endpoint answers a request with, the same over both protocols.
struct ConnectAnswer {
    enum Kind {
        RESPOND,       // status and fields, and the stream ends
        HEALTH_CHECK,  // a 200 unless health checks go unanswered; the stream stays
        UDP,           // a 200, then UDP tunnel frames
        ICMP,          // a 200, then echo request records
        SILENCE,       // the connection drops without a word
        GOAWAY,        // the connection ends with code
        RESET,         // a 200, then the stream resets with code
        RELAY,         // a TCP relay to target
    };
    Kind kind = RESPOND;
    uint32_t status = 0;
    Fields fields;
    uint32_t code = 0;
    SocketAddress target;
};
// connect_count counts the connection's CONNECT requests, this one included once it is
// one; target_allowed says which relay targets may be reached.
ConnectAnswer answer_request(const TestEndpointOptions& options, std::string_view expected_credentials,
                             const http::Request& request, size_t& connect_count,
                             const std::function<bool(const SocketAddress&)>& target_allowed);

// The address of a CONNECT target: the hosts map's entry for it (a name, or an address
// that stands for another), else the literal address; invalid when neither.
SocketAddress resolve_target(const TestEndpointOptions& options, const std::string& host, uint16_t port);

// A TCP socket connecting to a relay target; null when it cannot be had or cannot connect.
TcpSocket* connect_target(const SocketAddress& target, VpnEventLoop* loop, SocketManager* manager,
                          SocketHandler handler, const char* tag);

// Takes every complete UDP tunnel frame out of input and hands the well-formed ones over.
void take_udp_frames(std::string& input, const std::function<void(const UdpRequestFrame&)>& on_frame);
// The answer the endpoint gives an echo request, none when it stays silent.
// Echo requests are answered for loopback peers and for the allowed test targets.
std::optional<IcmpEchoReply> answer_icmp(const IcmpEchoRequest& request, EndpointIcmpAnswer answer,
                                         const std::vector<SocketAddress>& allowed_targets = {});

// A UDP peer of a "_udp2" stream: the client and remote of its frames and the socket
// that carries them.
template <class Stream>
struct RelayUdpPeer {
    Stream* stream = nullptr;
    SocketAddress client;
    SocketAddress remote;
    UdpSocket* socket = nullptr;
};

// One stream of either side: a relay to a TCP target, or one of the pseudo-host streams.
// Stream is the side's own record, derived from this one.
template <class Stream>
struct RelayStream {
    enum Kind { TCP, CHECK, UDP, ICMP } kind = TCP;
    bool dead = false;  // retired: its sockets' events are ignored
    TcpSocket* target = nullptr;
    bool target_connected = false;
    bool client_finished = false;  // the client ended its side
    bool target_finished = false;  // EOF from the target, the stream's end sent
    bool target_paused = false;    // the target is not read while the client side is full
    std::string held;              // client data not given to the target yet
    std::string udp_input;
    std::string icmp_input;
    std::map<std::pair<SocketAddress, SocketAddress>, UdpSocket*> udp_sockets;
    std::vector<std::unique_ptr<RelayUdpPeer<Stream>>> udp_peers;

    RelayStream() = default;
    RelayStream(const RelayStream&) = delete;
    RelayStream& operator=(const RelayStream&) = delete;
    ~RelayStream() {
        if (target != nullptr) {
            tcp_socket_destroy(target);
        }
        for (auto& [key, socket] : udp_sockets) {
            udp_socket_destroy(socket);
        }
    }

    // The client's bytes for the target: they wait while reads are stalled, while the
    // target is not connected or behind bytes that wait already. Credit returns as the
    // target takes them.
    void take_client_bytes(bool stalled, const uint8_t* data, size_t length) {
        if (stalled || !held.empty() || !target_connected) {
            held.append(reinterpret_cast<const char*>(data), length);
        } else {
            (void)tcp_socket_write(target, data, length);
        }
    }
    void release_held(bool stalled) {
        if (held.empty() || !target_connected || stalled) {
            return;
        }
        std::string bytes = std::move(held);
        held.clear();
        (void)tcp_socket_write(target, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (client_finished) {
            (void)tcp_socket_shutdown_write(target);
        }
    }
    // The client ended its side; true when the endpoint ends its side of the stream too
    // (the frame streams).
    bool on_client_finished() {
        client_finished = true;
        if (kind == TCP && target_connected && held.empty()) {
            (void)tcp_socket_shutdown_write(target);
        }
        return kind == UDP || kind == ICMP;
    }
    // The target connected and the answer head is out: the relay starts.
    void start_relay(bool stalled) {
        target_connected = true;
        tcp_socket_set_read_enabled(target, true);
        release_held(stalled);
        if (client_finished && held.empty()) {
            (void)tcp_socket_shutdown_write(target);
        }
    }
    // The stream closed: an abortive close resets the target's connection.
    void on_closed(bool abortive) {
        if (target != nullptr && abortive) {
            tcp_socket_set_rst(target, true);
        }
    }
    // The target's bytes, and its end, go to submit(bytes, fin) until full() says the
    // client side has no room: the target is then paused.
    template <class Submit, class Full>
    void read_target(Submit submit, Full full) {
        for (;;) {
            TcpSocketPeekResult r = tcp_socket_peek(target);
            if (r.status == TCP_SOCKET_PEEK_EOF) {
                if (!target_finished) {
                    target_finished = true;
                    submit(std::span<const uint8_t>{}, true);
                }
                tcp_socket_set_read_enabled(target, false);
            }
            if (r.status != TCP_SOCKET_PEEK_DATA) {
                break;
            }
            submit(std::span<const uint8_t>(r.data, r.size), false);
            tcp_socket_drain(target, r.size);
            if (full(r.size)) {
                target_paused = true;
                tcp_socket_set_read_enabled(target, false);
                break;
            }
        }
    }
};

// Every datagram the peer's socket has for the client, as a UDP tunnel frame to submit.
template <class Stream, class Submit>
void read_udp_replies(RelayUdpPeer<Stream>& peer, Submit submit) {
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = udp_socket_recv(peer.socket, buffer, sizeof(buffer));
        if (n < 0) {
            break;
        }
        Uint8Vector frame = make_udp_reply_frame(peer.remote, peer.client, {buffer, size_t(n)});
        submit(std::span<const uint8_t>(frame.data(), frame.size()));
    }
}

// Answers every complete echo request record in input, as reply records to submit.
template <class Submit>
void answer_icmp_records(std::string& input, const TestEndpointOptions& options, Submit submit) {
    while (input.size() >= ICMP_REQUEST_RECORD_SIZE) {
        IcmpEchoRequest request = decode_icmp_echo_request(reinterpret_cast<const uint8_t*>(input.data()));
        input.erase(0, ICMP_REQUEST_RECORD_SIZE);
        if (std::optional<IcmpEchoReply> reply = answer_icmp(request, options.icmp_answer, options.allowed_targets)) {
            IcmpReplyRecord record = encode_icmp_echo_reply(*reply);
            submit(std::span<const uint8_t>(record.data(), record.size()));
        }
    }
}

// Sends a UDP frame's payload to its remote over the stream's socket for the frame's
// client and remote, made at the pair's first frame with a Peer record {stream, client,
// remote, socket} that the handler gets; nothing goes out when the socket cannot be had.
template <class Peer, class Stream>
void send_udp_payload(Stream& s, const UdpRequestFrame& frame, VpnEventLoop* loop, SocketManager* manager,
                      void (*on_event)(void*, int, void*), const char* tag) {
    auto key = std::make_pair(frame.client, frame.remote);
    auto it = s.udp_sockets.find(key);
    if (it == s.udp_sockets.end()) {
        auto peer = std::make_unique<Peer>(Peer{&s, frame.client, frame.remote});
        UdpSocketParameters p;
        p.ev_loop = loop;
        p.handler = {on_event, peer.get()};
        p.peer = frame.remote;
        p.socket_manager = manager;
        p.tag = tag;
        peer->socket = udp_socket_create(p);
        if (peer->socket == nullptr) {
            return;
        }
        it = s.udp_sockets.emplace(key, peer->socket).first;
        s.udp_peers.push_back(std::move(peer));
    }
    (void)udp_socket_write(it->second, frame.payload.data(), frame.payload.size());
}

// The HTTP/3 side, on the endpoint's loop thread.
struct Http3SideContext {
    VpnEventLoop* loop = nullptr;
    SocketManager* manager = nullptr;
    const TestEndpointOptions* options = nullptr;
    std::string expected_credentials;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    X509* chain = nullptr;
    std::function<void(uint64_t stream_id)> record_stream;
    std::function<bool(const SocketAddress&)> target_allowed;
    const bool* read_stalled = nullptr;
};

class Http3Side {
public:
    virtual ~Http3Side() = default;
    virtual uint16_t port() const = 0;
    virtual Http3Record record() const = 0;
    virtual void close_connections(uint64_t code) = 0;
    virtual void release_held() = 0;
};

// Null when the UDP port cannot be had. Runs on the loop thread, as does everything of it.
std::unique_ptr<Http3Side> make_http3_side(Http3SideContext context, uint16_t port);

}  // namespace hc::vpn::test::detail
