/*
 * Packs UDP datagrams into length-prefixed frames for a byte stream and takes such frames apart
 * again. Requests carry an app name between the two endpoints and the payload; replies carry only
 * the endpoints and the payload. Requests are decoded from one complete frame, while replies go
 * through a reader that accepts chunks cut at any point and reports to its handler. Handler
 * callbacks may re-enter the reader: reset() changes an epoch counter that is compared after each
 * callback, and a mismatch ends the current feed() with its remaining bytes dropped.
 */
#include "keelway/vpn/udp_frame.h"

#include <algorithm>
#include <cstring>

#include "wire_bytes.h"

namespace hc {

namespace {

using wire::get16;
using wire::get32;
using wire::put16;
using wire::put32;

// Address and port, 18 bytes.
void put_endpoint(uint8_t* out, const SocketAddress& address) {
    write_tunnel_address(out, address);
    put16(out + TUNNEL_ADDRESS_SIZE, address.port());
}
SocketAddress get_endpoint(const uint8_t* in) {
    return read_tunnel_address(in, get16(in + TUNNEL_ADDRESS_SIZE));
}

// The extra byte is the app name length, at offset 40 after the 4-byte length and two 18-byte
// endpoints.
constexpr size_t REQUEST_FIXED_SIZE = UDP_FRAME_HEAD_SIZE + 1;

}  // namespace

// IPv4 goes into the last four of 16 bytes with twelve zeros before it; an address of neither
// family stays all zeros.
void write_tunnel_address(uint8_t* out, const SocketAddress& address) {
    std::memset(out, 0, TUNNEL_ADDRESS_SIZE);
    if (address.is_ipv4()) {
        auto bytes = address.addr_unmapped();
        std::memcpy(out + 12, bytes.data(), 4);
    } else if (address.is_ipv6()) {
        std::memcpy(out, address.addr().data(), TUNNEL_ADDRESS_SIZE);
    }
}

// Twelve leading zero bytes mark IPv4, so an ending of 10, 0, 0, 1 reads as 10.0.0.1. IPv6
// loopback has the same zero prefix and is excluded by name, or it would come back as 0.0.0.1.
SocketAddress read_tunnel_address(const uint8_t* in, uint16_t port) {
    static constexpr uint8_t ZEROS[12] = {};
    static constexpr uint8_t LOOPBACK6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(in, ZEROS, sizeof(ZEROS)) == 0 && std::memcmp(in, LOOPBACK6, sizeof(LOOPBACK6)) != 0) {
        return SocketAddress(Uint8View{in + 12, 4}, port);
    }
    return SocketAddress(Uint8View{in, TUNNEL_ADDRESS_SIZE}, port);
}

size_t udp_request_frame_size(size_t app_name_length, size_t payload_length) {
    return REQUEST_FIXED_SIZE + std::min(app_name_length, UDP_FRAME_MAX_APP_NAME) + payload_length;
}

// The caller must provide udp_request_frame_size() bytes at out. That function applies the same
// name cap, so both agree when a long name is cut.
void encode_udp_request_frame(uint8_t* out, const SocketAddress& client, const SocketAddress& remote,
                              std::string_view app_name, Uint8View payload) {
    size_t n = std::min(app_name.size(), UDP_FRAME_MAX_APP_NAME);
    // The length field does not count itself: a 5-byte name and 10-byte payload make 56 bytes in
    // total, stored as 52.
    put32(out, uint32_t(udp_request_frame_size(n, payload.size()) - 4));
    put_endpoint(out + 4, client);
    put_endpoint(out + 22, remote);
    // The name length has a single byte, so the cap must not exceed 255.
    out[40] = uint8_t(n);
    std::memcpy(out + REQUEST_FIXED_SIZE, app_name.data(), n);
    if (!payload.empty()) {
        std::memcpy(out + REQUEST_FIXED_SIZE + n, payload.data(), payload.size());
    }
}

Uint8Vector make_udp_request_frame(const SocketAddress& client, const SocketAddress& remote, std::string_view app_name,
                                   Uint8View payload) {
    Uint8Vector frame(udp_request_frame_size(app_name.size(), payload.size()));
    encode_udp_request_frame(frame.data(), client, remote, app_name, payload);
    return frame;
}

std::optional<UdpRequestFrame> decode_udp_request_frame(Uint8View frame) {
    // This check must come first, since the length and the name size at offset 40 are read right
    // after it.
    if (frame.size() < REQUEST_FIXED_SIZE) {
        return std::nullopt;
    }
    uint32_t length = get32(frame.data());
    size_t n = frame[40];
    // Widening to size_t before adding 4 keeps a huge 32-bit length from wrapping where size_t is
    // 64 bits. The frame must match its length exactly; trailing bytes are rejected too.
    if (size_t{length} + 4 != frame.size() || frame.size() < REQUEST_FIXED_SIZE + n) {
        return std::nullopt;
    }
    UdpRequestFrame out;
    out.client = get_endpoint(frame.data() + 4);
    out.remote = get_endpoint(frame.data() + 22);
    out.app_name = {reinterpret_cast<const char*>(frame.data() + REQUEST_FIXED_SIZE), n};
    out.payload = frame.subspan(REQUEST_FIXED_SIZE + n);
    return out;
}

// The remote endpoint comes first here, the reverse of the request order.
Uint8Vector make_udp_reply_frame(const SocketAddress& remote, const SocketAddress& client, Uint8View payload) {
    Uint8Vector frame(UDP_FRAME_HEAD_SIZE + payload.size());
    put32(frame.data(), uint32_t(UDP_FRAME_MIN_LENGTH + payload.size()));
    put_endpoint(frame.data() + 4, remote);
    put_endpoint(frame.data() + 22, client);
    if (!payload.empty()) {
        std::memcpy(frame.data() + UDP_FRAME_HEAD_SIZE, payload.data(), payload.size());
    }
    return frame;
}

UdpReplyHead decode_udp_reply_head(const uint8_t* head) {
    return UdpReplyHead{get32(head), get_endpoint(head + 4), get_endpoint(head + 22)};
}

// Raising the epoch tells any feed() still on the call stack that its state is gone.
void UdpFrameReader::reset() {
    state_ = READ_HEAD;
    flow_.reset();
    expected_ = 0;
    buffer_.clear();
    ++epoch_;
}

// Bytes already buffered are taken off the count, so the rest of the payload is still skipped and
// the next head is found: with 100 expected and 30 buffered, 70 remain to skip.
void UdpFrameReader::forget_flow(uint64_t flow) {
    if (state_ == READ_PAYLOAD && flow_ == flow) {
        state_ = SKIP_PAYLOAD;
        expected_ -= buffer_.size();
        buffer_.clear();
        flow_.reset();
    }
}

// Returns false only if a callback reset the reader, in which case the caller must stop at once.
bool UdpFrameReader::start_frame(const uint8_t* head) {
    UdpReplyHead h = decode_udp_reply_head(head);
    uint64_t epoch = epoch_;
    if (!udp_frame_length_valid(h.length)) {
        handler_.on_bad_length(handler_.arg, h.length);
        return epoch == epoch_;
    }
    std::optional<uint64_t> flow = handler_.on_head(handler_.arg, h);
    // State is written only after this check, so a reset made inside on_head is not overwritten.
    if (epoch != epoch_) {
        return false;
    }
    expected_ = h.length - UDP_FRAME_MIN_LENGTH;
    flow_ = flow;
    state_ = flow.has_value() ? READ_PAYLOAD : SKIP_PAYLOAD;
    // An empty datagram must finish here, because feed() stops looping once the chunk is used up
    // and would not deliver it until more bytes came.
    if (expected_ == 0) {
        return finish_payload({});
    }
    return true;
}

bool UdpFrameReader::finish_payload(Uint8View payload) {
    if (state_ == SKIP_PAYLOAD) {
        state_ = READ_HEAD;
        return true;
    }
    // The flow is copied and the reader returned to READ_HEAD before the callback, so a reset() or
    // forget_flow() made inside it finds a consistent state.
    uint64_t flow = *flow_;
    state_ = READ_HEAD;
    flow_.reset();
    expected_ = 0;
    uint64_t epoch = epoch_;
    handler_.on_datagram(handler_.arg, flow, payload);
    return epoch == epoch_;
}

void UdpFrameReader::feed(Uint8View data) {
    while (!data.empty()) {
        switch (state_) {
            case READ_HEAD: {
                // A head lying whole in the chunk is parsed in place; one split as 15 and 25 bytes
                // is gathered in buffer_ first.
                if (buffer_.empty() && data.size() >= UDP_FRAME_HEAD_SIZE) {
                    const uint8_t* head = data.data();
                    data = data.subspan(UDP_FRAME_HEAD_SIZE);
                    if (!start_frame(head)) {
                        return;
                    }
                    break;
                }
                size_t take = std::min(UDP_FRAME_HEAD_SIZE - buffer_.size(), data.size());
                buffer_.insert(buffer_.end(), data.begin(), data.begin() + ptrdiff_t(take));
                data = data.subspan(take);
                if (buffer_.size() == UDP_FRAME_HEAD_SIZE) {
                    uint8_t head[UDP_FRAME_HEAD_SIZE];
                    std::memcpy(head, buffer_.data(), UDP_FRAME_HEAD_SIZE);
                    // buffer_ must be empty before the payload state begins, as it then collects
                    // payload bytes.
                    buffer_.clear();
                    if (!start_frame(head)) {
                        return;
                    }
                }
                break;
            }
            case READ_PAYLOAD: {
                uint64_t epoch = epoch_;
                // Called once per pass that has payload bytes at hand, before they are consumed.
                // The handler may drop the flow or reset the reader, hence the two checks below.
                handler_.on_payload_progress(handler_.arg, *flow_);
                if (epoch != epoch_) {
                    return;
                }
                if (state_ != READ_PAYLOAD) {
                    break;  // the flow went away meanwhile
                }
                if (buffer_.empty() && data.size() >= expected_) {
                    // The whole datagram is in this chunk: no copy.
                    Uint8View payload = data.first(expected_);
                    data = data.subspan(expected_);
                    if (!finish_payload(payload)) {
                        return;
                    }
                    break;
                }
                size_t take = std::min(expected_ - buffer_.size(), data.size());
                buffer_.insert(buffer_.end(), data.begin(), data.begin() + ptrdiff_t(take));
                data = data.subspan(take);
                if (buffer_.size() == expected_) {
                    // The payload is delivered from delivery_, so a reset() in the callback, which
                    // clears buffer_, leaves the view intact.
                    std::swap(buffer_, delivery_);
                    buffer_.clear();
                    if (!finish_payload(delivery_)) {
                        return;
                    }
                }
                break;
            }
            case SKIP_PAYLOAD: {
                // Bytes past the skipped payload stay in data and are read as the next head.
                size_t take = std::min(expected_, data.size());
                expected_ -= take;
                data = data.subspan(take);
                if (expected_ == 0) {
                    state_ = READ_HEAD;
                }
                break;
            }
        }
    }
}

}  // namespace hc
