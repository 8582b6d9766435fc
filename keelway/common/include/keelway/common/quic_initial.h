// Reader of QUIC client Initial packets: header decoding, removal of header
// protection and packet protection with the keys every observer can derive from
// the destination connection ID, and joining of the CRYPTO frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "keelway/common/enum_names.h"

namespace hc::quic_utils {

enum class QuicPacketType : uint8_t {
    INITIAL = 1,
    RETRY = 2,
    HANDSHAKE = 3,
    ZERO_RTT = 4,
    SHORT = 5,
    VERSION_NEGOTIATION = 6,
};
// 0 stands for a long header of a kind not listed; it has no name.
HC_ENUM_NAMES(QuicPacketType, INITIAL, RETRY, HANDSHAKE, ZERO_RTT, SHORT, VERSION_NEGOTIATION)

constexpr uint32_t QUIC_VERSION_1 = 0x00000001;
constexpr uint32_t QUIC_VERSION_2 = 0x6b3343cf;
constexpr size_t QUIC_MAX_CID_LEN = 20;
constexpr size_t QUIC_MAX_TOKEN_COPY = 128;

struct QuicHeader {
    uint32_t version = 0;  // 0 for version negotiation; not meaningful for a short header
    QuicPacketType type{};
    std::array<uint8_t, QUIC_MAX_CID_LEN> scid{};
    size_t scid_len = 0;
    std::array<uint8_t, QUIC_MAX_CID_LEN> dcid{};
    size_t dcid_len = 0;
    std::array<uint8_t, QUIC_MAX_TOKEN_COPY> token{};  // first bytes of the Initial token
    size_t token_len = 0;                              // full token length (may exceed the copy)
};

// Empty when the bytes are not a QUIC header of version 1 or 2 (or version negotiation).
// Short headers are read with a 20-byte destination connection ID.
std::optional<QuicHeader> parse_quic_header(const uint8_t* data, size_t len);

// The decrypted frames of the first packet of the datagram; empty on any failure.
std::optional<std::vector<uint8_t>> decrypt_initial(const uint8_t* data, size_t len, const QuicHeader& header);

// The CRYPTO data of decrypted frames in offset order; empty when none or malformed.
std::optional<std::vector<uint8_t>> collect_crypto_data(const uint8_t* data, size_t len);

// HKDF-Extract (RFC 5869) with SHA-256; fails when out_cap < 32.
bool hkdf_extract(uint8_t* out, size_t out_cap, const uint8_t* ikm, size_t ikm_len, const uint8_t* salt,
                  size_t salt_len);
// HKDF-Expand-Label (RFC 8446, 7.1) with SHA-256; `label` without the "tls13 " prefix.
bool hkdf_expand_label(uint8_t* out, size_t out_len, const uint8_t* secret, size_t secret_len, const char* label,
                       const uint8_t* context, size_t context_len);

}  // namespace hc::quic_utils
