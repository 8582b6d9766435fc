// HTTP/2 frames as a hostile peer writes them, byte by byte from RFC 9113 (section 4.1),
// for feeding to a session without a well-behaved library in between.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace hc::http::test {

inline std::string be32_bytes(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string raw_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string out;
    for (int shift : {16, 8, 0}) {
        out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += be32_bytes(stream);
    out += payload;
    return out;
}

inline std::string raw_setting(uint16_t id, uint32_t value) {
    return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32_bytes(value);
}

// A header block that decodes to megabytes: `first` (already HPACK-encoded fields), then
// "x-hb" with 4,000 bytes entered into the receiver's table (literal with incremental
// indexing), then `references` indexed references to that entry (dynamic index 62).
inline std::string bomb_block(std::string_view first, size_t references) {
    std::string block(first);
    block += "\x40\x04x-hb\x7f\xa1\x1e";  // 4000 = 127 + 0x21 + (0x1e << 7)
    block += std::string(4000, 'v');
    block += std::string(references, '\xbe');
    return block;
}

// The block as HEADERS and CONTINUATION frames of at most 16,384 bytes on one stream.
inline std::string header_frames(uint32_t stream, std::string_view block, uint8_t first_flags = 0) {
    std::string out;
    size_t at = 0;
    do {
        std::string_view piece = block.substr(at, 16384);
        bool first = at == 0;
        at += piece.size();
        uint8_t flags = (at >= block.size() ? 0x4 : 0) | (first ? first_flags : 0);
        out += raw_frame(first ? 0x1 : 0x9, flags, stream, piece);
    } while (at < block.size());
    return out;
}

// Frames that make the receiver end the connection with GOAWAY, with the code it must
// send: `idle` is a stream id of the sender's kind that was never opened, `open` one
// that is.
struct HostileFrame {
    const char* name;
    std::string bytes;
    uint32_t code;
};
inline std::vector<HostileFrame> connection_errors(uint32_t idle, uint32_t open) {
    return {
        {"RST_STREAM on an idle stream", raw_frame(NGHTTP2_RST_STREAM, 0, idle, be32_bytes(NGHTTP2_CANCEL)),
         NGHTTP2_PROTOCOL_ERROR},
        {"DATA on an idle stream", raw_frame(NGHTTP2_DATA, 0, idle, "unasked"), NGHTTP2_PROTOCOL_ERROR},
        {"connection window past 2^31-1", raw_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, be32_bytes(0x7fffffff)),
         NGHTTP2_FLOW_CONTROL_ERROR},
        {"INITIAL_WINDOW_SIZE 2^31",
         raw_frame(NGHTTP2_SETTINGS, 0, 0, raw_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000)),
         NGHTTP2_FLOW_CONTROL_ERROR},
        {"MAX_FRAME_SIZE 100", raw_frame(NGHTTP2_SETTINGS, 0, 0, raw_setting(NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 100)),
         NGHTTP2_PROTOCOL_ERROR},
        // Promised stream 2, ":method GET", ":path /", ":scheme http".
        {"PUSH_PROMISE with push off",
         raw_frame(NGHTTP2_PUSH_PROMISE, NGHTTP2_FLAG_END_HEADERS, open, be32_bytes(2) + "\x82\x84\x86"),
         NGHTTP2_PROTOCOL_ERROR},
    };
}

}  // namespace hc::http::test
