// Big-endian integers of the tunnel protocol's records.
#pragma once

#include <cstdint>

namespace hc::wire {

// The high byte goes first: 0x1234 is written as 0x12, 0x34.
inline void put16(uint8_t* out, uint16_t v) {
    out[0] = uint8_t(v >> 8);
    out[1] = uint8_t(v);
}
inline void put32(uint8_t* out, uint32_t v) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}
inline uint16_t get16(const uint8_t* in) {
    return uint16_t((in[0] << 8) | in[1]);
}
inline uint32_t get32(const uint8_t* in) {
    // Each shifted byte is widened first, because a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

}  // namespace hc::wire
