// The UDP tunnel frame of the "_udp2" stream, both directions, as pure encode and
// decode functions, and the reader that cuts the endpoint's byte stream into frames.
// All integers are big-endian.
//
// client -> endpoint: length(4) = 37 + N + P, source address(16) and port(2), destination
//                     address(16) and port(2), N(1), application name(N), payload(P)
// endpoint -> client: length(4) = 36 + P, source address(16) and port(2) (the remote
//                     side), destination address(16) and port(2) (the client side), payload(P)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"

namespace hc {

// 16 address bytes: IPv6 as it is, IPv4 (also IPv4-mapped) as 12 zero bytes and its 4
// bytes. Reading, 12 leading zero bytes mean IPv4 unless the address is ::1.
inline constexpr size_t TUNNEL_ADDRESS_SIZE = 16;
void write_tunnel_address(uint8_t* out, const SocketAddress& address);
SocketAddress read_tunnel_address(const uint8_t* in, uint16_t port);

inline constexpr size_t UDP_FRAME_HEAD_SIZE = 40;
inline constexpr size_t UDP_FRAME_MAX_APP_NAME = 255;
// Valid lengths of a received frame: at least the two address pairs, below 65,564.
inline constexpr uint32_t UDP_FRAME_MIN_LENGTH = 36;
inline constexpr uint32_t UDP_FRAME_MAX_LENGTH = 65563;
inline constexpr size_t UDP_FRAME_MAX_PAYLOAD = UDP_FRAME_MAX_LENGTH - UDP_FRAME_MIN_LENGTH;

// Size of a client frame: 41 + N + P with the name cut to 255 bytes.
size_t udp_request_frame_size(size_t app_name_length, size_t payload_length);
// Writes the client frame into `out`, which holds udp_request_frame_size bytes.
void encode_udp_request_frame(uint8_t* out, const SocketAddress& client, const SocketAddress& remote,
                              std::string_view app_name, Uint8View payload);
Uint8Vector make_udp_request_frame(const SocketAddress& client, const SocketAddress& remote, std::string_view app_name,
                                   Uint8View payload);

// A client frame as the endpoint reads it; views into the frame.
struct UdpRequestFrame {
    SocketAddress client;
    SocketAddress remote;
    std::string_view app_name;
    Uint8View payload;
};
// One complete frame, length field included; none when the bytes are no such frame.
std::optional<UdpRequestFrame> decode_udp_request_frame(Uint8View frame);

Uint8Vector make_udp_reply_frame(const SocketAddress& remote, const SocketAddress& client, Uint8View payload);

// The 40-byte head of an endpoint frame. `length` is as received (check it with
// udp_frame_length_valid); the payload is length - 36 bytes.
struct UdpReplyHead {
    uint32_t length = 0;
    SocketAddress remote;
    SocketAddress client;
};
UdpReplyHead decode_udp_reply_head(const uint8_t* head);
constexpr bool udp_frame_length_valid(uint32_t length) {
    return length >= UDP_FRAME_MIN_LENGTH && length <= UDP_FRAME_MAX_LENGTH;
}

// Cuts the endpoint's stream into frames under any chunking. For every head it asks
// the owner for the flow to deliver to (none: the payload is skipped); a head with an
// impossible length is dropped and reading goes on with the byte after it.
class UdpFrameReader {
public:
    struct Handler {
        void* arg = nullptr;
        std::optional<uint64_t> (*on_head)(void* arg, const UdpReplyHead& head) = nullptr;
        // Each piece of a payload being gathered for a flow.
        void (*on_payload_progress)(void* arg, uint64_t flow) = nullptr;
        void (*on_datagram)(void* arg, uint64_t flow, Uint8View payload) = nullptr;
        void (*on_bad_length)(void* arg, uint32_t length) = nullptr;
    };

    explicit UdpFrameReader(Handler handler) : handler_(handler) {}

    void feed(Uint8View data);
    // The flow went away: the rest of its payload, if it is being read, is skipped.
    void forget_flow(uint64_t flow);
    void reset();

    enum State { READ_HEAD, READ_PAYLOAD, SKIP_PAYLOAD };
    State state() const { return state_; }

private:
    // Both return false when the owner reset the reader from inside its callback: the
    // rest of the input belongs to a stream that is gone.
    bool start_frame(const uint8_t* head);
    bool finish_payload(Uint8View payload);

    Handler handler_;
    State state_ = READ_HEAD;
    std::optional<uint64_t> flow_;
    size_t expected_ = 0;
    Uint8Vector buffer_;    // the partial head, then the partial payload
    Uint8Vector delivery_;  // a gathered payload while the owner has it
    uint64_t epoch_ = 0;
};

}  // namespace hc
