// What the two sides of the test endpoint (HTTP/2 over TLS, HTTP/3 over QUIC) share:
// reading CONNECT authorities and magic targets, the UDP frames and ICMP answers of
// the pseudo-host streams, and the HTTP/3 side's own record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/base.h>

#include "keelway/common/socket_address.h"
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

// The address of a CONNECT target: the hosts map's entry for it (a name, or an address
// that stands for another), else the literal address; invalid when neither.
SocketAddress resolve_target(const TestEndpointOptions& options, const std::string& host, uint16_t port);

// Takes every complete UDP tunnel frame out of input and hands the well-formed ones over.
void take_udp_frames(std::string& input, const std::function<void(const UdpRequestFrame&)>& on_frame);
// The answer the endpoint gives an echo request, none when it stays silent.
// Echo requests are answered for loopback peers and for the allowed test targets.
std::optional<IcmpEchoReply> answer_icmp(const IcmpEchoRequest& request, EndpointIcmpAnswer answer,
                                         const std::vector<SocketAddress>& allowed_targets = {});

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
