// Message layouts of the Kovex wire (little-endian fields; only the type value differs
// from the standard messages).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kovex/device/noise_types.h"

namespace kovex::device {

inline constexpr uint32_t MessageUnknownType = 0;
inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;

// The three handshake and cookie sizes are the sums of the field sizes in the structs below; a
// changed field needs a changed size here.
inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
// Header plus tag, 32 bytes: a transport message with empty content. That is also the keepalive
// and the smallest message of all.
inline constexpr size_t MessageTransportSize = MessageTransportHeaderSize + 16;
inline constexpr size_t MessageKeepaliveSize = MessageTransportSize;
inline constexpr size_t MinMessageSize = MessageTransportSize;
inline constexpr size_t MaxMessageSize = 65535;
// The receiver index takes bytes 4 to 7, the counter bytes 8 to 15, and the content follows the
// header.
inline constexpr size_t MessageTransportOffsetReceiver = 4;
inline constexpr size_t MessageTransportOffsetCounter = 8;
inline constexpr size_t MessageTransportOffsetContent = 16;
// The largest UDP payload over IPv4: no datagram built from settings grows beyond it.
inline constexpr size_t MaxDatagramSize = 65507;

inline constexpr size_t AeadTagSize = 16;
inline constexpr size_t CookieSize = 16;
inline constexpr size_t CookieNonceSize = 24;

// Shifting byte by byte gives little-endian output on any host and needs no alignment: 0x01020304
// is written as 04 03 02 01.
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift; a promoted int would push a top byte of
    // 0x80 or more into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetU64(const uint8_t* p) {
    uint64_t v = 0;
    // Runs from the highest byte down, so p[0] ends up lowest.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Not an overlay of the wire bytes: Marshal and Unmarshal copy field by field, so padding and host
// byte order do not matter.
struct MessageInitiation {
    uint32_t Type = 0;
    uint32_t Sender = 0;
    NoisePublicKey Ephemeral;
    // Room for a 32-byte key and its tag, 48 bytes.
    std::array<uint8_t, NoisePublicKeySize + AeadTagSize> Static{};
    std::array<uint8_t, 12 + AeadTagSize> Timestamp{};
    std::array<uint8_t, 16> MAC1{};
    std::array<uint8_t, 16> MAC2{};

    void Marshal(std::span<uint8_t, MessageInitiationSize> out) const;
    // False unless exactly MessageInitiationSize bytes.
    bool Unmarshal(std::span<const uint8_t> in);
};

struct MessageResponse {
    uint32_t Type = 0;
    uint32_t Sender = 0;
    uint32_t Receiver = 0;
    NoisePublicKey Ephemeral;
    // Only a tag, the sealed form of empty content.
    std::array<uint8_t, AeadTagSize> Empty{};
    std::array<uint8_t, 16> MAC1{};
    std::array<uint8_t, 16> MAC2{};

    void Marshal(std::span<uint8_t, MessageResponseSize> out) const;
    bool Unmarshal(std::span<const uint8_t> in);
};

struct MessageCookieReply {
    uint32_t Type = 0;
    uint32_t Receiver = 0;
    std::array<uint8_t, CookieNonceSize> Nonce{};
    // A 16-byte cookie and its tag, 32 bytes.
    std::array<uint8_t, CookieSize + AeadTagSize> Cookie{};

    void Marshal(std::span<uint8_t, MessageCookieReplySize> out) const;
    bool Unmarshal(std::span<const uint8_t> in);
};

}  // namespace kovex::device
