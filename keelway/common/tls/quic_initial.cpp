/*
 * Reads QUIC packet headers, and recovers the TLS handshake bytes that a client sends in its first
 * Initial packet. The header reader touches only fields sent in the clear; its result then goes,
 * with the same datagram, to the decryption step, which derives keys from the destination
 * connection ID and returns the plaintext frames. The last step walks those frames and joins their
 * CRYPTO data in offset order. No state is kept between calls, and failure at any stage is
 * reported as an empty optional. The HKDF helpers at the end supply the key derivation.
 */
#include "keelway/common/quic_initial.h"

#include <cstring>
#include <map>
#include <span>
#include <string_view>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>

#include "keelway/common/logger.h"

namespace hc::quic_utils {

namespace {

const Logger g_log{"QUIC_UTILS"};

constexpr uint8_t HEADER_FORM_BIT = 0x80;
// A short header carries no connection ID length on the wire, so the reader has to assume a fixed
// one.
constexpr size_t SHORT_DCID_LEN = 20;
// Clients must pad datagrams that carry an Initial to at least this size, so decrypt_initial turns
// down shorter input before deriving any keys.
constexpr size_t MIN_INITIAL_DATAGRAM = 1200;
constexpr size_t AEAD_TAG_LEN = 16;
constexpr size_t HP_SAMPLE_LEN = 16;

// RFC 9001, section 5.2 (QUIC version 1).
constexpr uint8_t INITIAL_SALT_V1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// The top two bits of the first byte give the size as a power of two: 0x05 means 1 byte, 0x44
// means 2, 0xc0 means 8.
size_t varint_size(uint8_t first) {
    return size_t(1) << (first >> 6);
}

// Reads a variable-length integer at p[0..avail); false when it does not fit.
bool read_varint(const uint8_t* p, size_t avail, uint64_t* value, size_t* size) {
    if (avail == 0) {
        return false;
    }
    size_t n = varint_size(p[0]);
    if (n > avail) {
        return false;
    }
    // The size bits are masked off and the rest is big-endian: 0x44 0xd0 gives 0x04, then 0x04d0,
    // which is 1232. At most 62 bits are filled, so the shift never loses any.
    uint64_t v = p[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    *value = v;
    *size = n;
    return true;
}

// The long-header kind of a packet of a known version; 0 for versions we do not read.
QuicPacketType long_type(uint32_t version, uint8_t first) {
    // Bits 4 and 5 hold the type, but the two versions number the types differently: 0xc0 is an
    // Initial in version 1 and a Retry in version 2, where an Initial starts at 0xd0.
    unsigned bits = (first >> 4) & 3;
    if (version == QUIC_VERSION_1) {
        constexpr QuicPacketType v1[] = {QuicPacketType::INITIAL, QuicPacketType::ZERO_RTT, QuicPacketType::HANDSHAKE,
                                         QuicPacketType::RETRY};
        return v1[bits];
    }
    if (version == QUIC_VERSION_2) {
        constexpr QuicPacketType v2[] = {QuicPacketType::RETRY, QuicPacketType::INITIAL, QuicPacketType::ZERO_RTT,
                                         QuicPacketType::HANDSHAKE};
        return v2[bits];
    }
    return QuicPacketType{};
}

std::optional<QuicHeader> decode_long(const uint8_t* p, size_t len) {
    if (len < 5 || !(p[0] & HEADER_FORM_BIT)) {
        return std::nullopt;
    }
    QuicHeader hd;
    hd.version = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
    // Running minimum length for the packet. It grows with each field found, so a single
    // comparison with len before each read keeps the next length byte in range.
    size_t need = 7;  // first byte, version, both CID length bytes
    // Version 0 marks Version Negotiation whatever the type bits say, so it must be tested before
    // long_type, which would reject it.
    if (hd.version == 0) {
        hd.type = QuicPacketType::VERSION_NEGOTIATION;
    } else {
        hd.type = long_type(hd.version, p[0]);
        if (hd.type == QuicPacketType{}) {
            return std::nullopt;
        }
        if (hd.type == QuicPacketType::INITIAL) {
            need += 2;  // token length and Length, one byte each at least
        } else if (hd.type != QuicPacketType::RETRY) {
            need += 1;  // Length
        }
    }
    if (len < need) {
        return std::nullopt;
    }
    size_t dcil = p[5];
    if (dcil > QUIC_MAX_CID_LEN || len < need + dcil) {
        return std::nullopt;
    }
    need += dcil;
    // The check above guarantees at least 7 + dcil bytes, so index 6 + dcil exists.
    size_t scil = p[6 + dcil];
    if (scil > QUIC_MAX_CID_LEN || len < need + scil) {
        return std::nullopt;
    }
    need += scil;
    std::memcpy(hd.dcid.data(), p + 6, dcil);
    hd.dcid_len = dcil;
    std::memcpy(hd.scid.data(), p + 7 + dcil, scil);
    hd.scid_len = scil;
    // First byte after both connection IDs. With an 8-byte destination ID and an empty source ID
    // this is 15.
    size_t pos = 7 + dcil + scil;
    if (hd.type == QuicPacketType::INITIAL) {
        uint64_t token_len = 0;
        size_t n = 0;
        if (!read_varint(p + pos, len - pos, &token_len, &n)) {
            return std::nullopt;
        }
        pos += n;
        // Compared as 64-bit values before the cast to size_t. pos cannot exceed len here, so the
        // subtraction does not wrap.
        if (token_len > len - pos) {
            return std::nullopt;
        }
        hd.token_len = size_t(token_len);
        // token_len keeps the length found on the wire even when fewer bytes are copied, so it is
        // not by itself the number of valid bytes in hd.token.
        std::memcpy(hd.token.data(), p + pos, std::min(hd.token_len, QUIC_MAX_TOKEN_COPY));
        pos += hd.token_len;
    }
    // Only the presence of the Length field is tested here; its value is dropped, and
    // decrypt_initial reads it again and compares it with the data at hand.
    if (hd.type != QuicPacketType::VERSION_NEGOTIATION && hd.type != QuicPacketType::RETRY) {
        uint64_t length = 0;
        size_t n = 0;
        if (!read_varint(p + pos, len - pos, &length, &n)) {
            return std::nullopt;
        }
    }
    return hd;
}

std::optional<QuicHeader> decode_short(const uint8_t* p, size_t len) {
    if (len < 1 + SHORT_DCID_LEN || (p[0] & HEADER_FORM_BIT)) {
        return std::nullopt;
    }
    QuicHeader hd;
    hd.type = QuicPacketType::SHORT;
    std::memcpy(hd.dcid.data(), p + 1, SHORT_DCID_LEN);
    hd.dcid_len = SHORT_DCID_LEN;
    return hd;
}

struct InitialKeys {
    uint8_t key[16];
    uint8_t iv[12];
    uint8_t hp[16];
    // Wipes the keys whichever way decrypt_initial returns, so its early exits need no cleanup of
    // their own for them.
    ~InitialKeys() { OPENSSL_cleanse(this, sizeof(*this)); }
};

// Extracts a secret from the connection ID and the salt, expands it into the client's secret, and
// expands that into the packet key, IV and header protection key. The "client in" label ties the
// result to packets sent by the client; the server's direction uses another label.
bool derive_client_initial_keys(const QuicHeader& header, InitialKeys* keys) {
    uint8_t initial_secret[32];
    uint8_t client_secret[32];
    // The result is held in a variable instead of being returned at once, so that both secrets are
    // wiped on failure as well as on success.
    bool ok =
        hkdf_extract(initial_secret, sizeof(initial_secret), header.dcid.data(), header.dcid_len, INITIAL_SALT_V1,
                     sizeof(INITIAL_SALT_V1)) &&
        hkdf_expand_label(client_secret, sizeof(client_secret), initial_secret, sizeof(initial_secret), "client in",
                          nullptr, 0) &&
        hkdf_expand_label(keys->key, sizeof(keys->key), client_secret, sizeof(client_secret), "quic key", nullptr, 0) &&
        hkdf_expand_label(keys->iv, sizeof(keys->iv), client_secret, sizeof(client_secret), "quic iv", nullptr, 0) &&
        hkdf_expand_label(keys->hp, sizeof(keys->hp), client_secret, sizeof(client_secret), "quic hp", nullptr, 0);
    OPENSSL_cleanse(initial_secret, sizeof(initial_secret));
    OPENSSL_cleanse(client_secret, sizeof(client_secret));
    return ok;
}

}  // namespace

std::optional<QuicHeader> parse_quic_header(const uint8_t* data, size_t len) {
    if (data == nullptr || len == 0) {
        return std::nullopt;
    }
    std::optional<QuicHeader> hd = decode_long(data, len);
    if (!hd.has_value()) {
        // A long header that failed to decode is not reread as a short one: decode_short requires
        // the top bit to be clear, while decode_long requires it to be set.
        hd = decode_short(data, len);
    }
    if (!hd.has_value()) {
        return std::nullopt;
    }
    dbglog(g_log, "QUIC Packet type = {}", enum_name(hd->type));
    return hd;
}

// The header must have been parsed from this same buffer, because its connection ID lengths locate
// the fields here and its destination ID is the key material. The input is left unmodified; the
// plaintext is returned in a new vector.
std::optional<std::vector<uint8_t>> decrypt_initial(const uint8_t* data, size_t len, const QuicHeader& header) {
    if (data == nullptr || len < MIN_INITIAL_DATAGRAM || header.version == 0 || header.dcid_len > QUIC_MAX_CID_LEN) {
        return std::nullopt;
    }
    // Every version the header reader lets through is decrypted with the version 1
    // salt and labels, so version 2 packets fail below.
    InitialKeys keys;
    if (!derive_client_initial_keys(header, &keys)) {
        return std::nullopt;
    }

    // Offsets come from the datagram itself; every read is checked against len.
    size_t pos = 7 + header.dcid_len + header.scid_len;
    uint64_t token_len = 0;
    size_t n = 0;
    if (pos > len || !read_varint(data + pos, len - pos, &token_len, &n)) {
        return std::nullopt;
    }
    pos += n;
    if (token_len > len - pos) {
        return std::nullopt;
    }
    pos += size_t(token_len);
    uint64_t length = 0;
    if (!read_varint(data + pos, len - pos, &length, &n)) {
        return std::nullopt;
    }
    const size_t pn_offset = pos + n;
    // The first test must come before the second, whose subtraction would wrap if fewer than 4
    // bytes followed pn_offset.
    if (pn_offset + 4 > len || HP_SAMPLE_LEN > len - pn_offset - 4) {
        return std::nullopt;
    }

    AES_KEY hp_key;
    if (AES_set_encrypt_key(keys.hp, 128, &hp_key) != 0) {
        return std::nullopt;
    }
    uint8_t mask[16];
    // The packet number's length is still masked, so the sample is taken as if it had the full 4
    // bytes. With pn_offset 18, the sample is bytes 22 to 37.
    AES_encrypt(data + pn_offset + 4, mask, &hp_key);
    // The expanded key schedule lives outside keys, so the InitialKeys destructor does not cover
    // it.
    OPENSSL_cleanse(&hp_key, sizeof(hp_key));

    std::vector<uint8_t> packet(data, data + len);
    // A long header has only its low four bits masked. They must be restored before the next line,
    // which reads the packet number length from the lowest two.
    packet[0] ^= mask[0] & 0x0f;
    const size_t pn_len = (packet[0] & 3) + 1;
    uint8_t nonce[12];
    std::memcpy(nonce, keys.iv, sizeof(nonce));
    for (size_t i = 0; i < pn_len; ++i) {
        packet[pn_offset + i] ^= mask[1 + i];
        // The nonce is the IV with the unmasked packet number XORed into its last bytes, so the
        // byte must be unmasked first. A 2-byte number changes nonce[10] and nonce[11].
        nonce[sizeof(nonce) - pn_len + i] ^= packet[pn_offset + i];
    }

    // Length covers the packet number, the payload and the tag: anything shorter
    // than the packet number and the tag cannot be a packet.
    if (length < pn_len + AEAD_TAG_LEN) {
        return std::nullopt;
    }
    // Bytes of ciphertext plus tag. With Length 1182, a 4-byte packet number and pn_offset 18,
    // this is 1178, which exactly fills a 1200-byte datagram from offset 22. Bytes beyond Length
    // are ignored.
    const size_t sealed_len = size_t(length) - pn_len;
    const size_t payload_offset = pn_offset + pn_len;
    if (sealed_len > len - payload_offset) {
        return std::nullopt;
    }

    EVP_AEAD_CTX ctx;
    if (!EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), keys.key, sizeof(keys.key), AEAD_TAG_LEN, nullptr)) {
        return std::nullopt;
    }
    size_t out_len = 0;
    uint8_t* payload = packet.data() + payload_offset;
    // Decrypts in place and authenticates everything before the payload as associated data. That
    // data must be the unmasked header, which is why the work is done on a copy with the first
    // byte and packet number already restored.
    int opened = EVP_AEAD_CTX_open(&ctx, payload, &out_len, sealed_len, nonce, sizeof(nonce), payload, sealed_len,
                                   packet.data(), payload_offset);
    EVP_AEAD_CTX_cleanup(&ctx);
    if (!opened) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(payload, payload + out_len);
}

std::optional<std::vector<uint8_t>> collect_crypto_data(const uint8_t* data, size_t len) {
    if (data == nullptr || len == 0) {
        return std::nullopt;
    }
    constexpr uint64_t FRAME_PADDING = 0;
    constexpr uint64_t FRAME_PING = 1;
    constexpr uint64_t FRAME_CRYPTO = 6;
    // Ordered by stream offset, since frames may arrive in any order. The spans point into data,
    // so nothing is copied until the end.
    std::map<uint64_t, std::span<const uint8_t>> frames;
    size_t pos = 0;
    while (pos < len) {
        uint64_t type = 0;
        size_t n = 0;
        if (!read_varint(data + pos, len - pos, &type, &n)) {
            break;
        }
        pos += n;
        // Each padding byte is a frame of its own, so a padded tail is skipped one byte at a time.
        if (type == FRAME_PADDING || type == FRAME_PING) {
            continue;
        }
        // Any other frame type ends the walk but keeps what was gathered so far, whereas a
        // truncated CRYPTO frame discards everything.
        if (type != FRAME_CRYPTO) {
            break;
        }
        uint64_t offset = 0;
        uint64_t length = 0;
        if (!read_varint(data + pos, len - pos, &offset, &n)) {
            return std::nullopt;
        }
        pos += n;
        if (pos >= len || !read_varint(data + pos, len - pos, &length, &n)) {
            return std::nullopt;
        }
        pos += n;
        if (length > len - pos) {
            return std::nullopt;
        }
        // emplace keeps the first frame seen at an offset, so a later one with the same offset is
        // ignored.
        frames.emplace(offset, std::span<const uint8_t>{data + pos, size_t(length)});
        pos += size_t(length);
    }
    if (frames.empty()) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(len);
    for (const auto& [offset, bytes] : frames) {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

bool hkdf_extract(uint8_t* out, size_t out_cap, const uint8_t* ikm, size_t ikm_len, const uint8_t* salt,
                  size_t salt_len) {
    const EVP_MD* md = EVP_sha256();
    // HKDF_extract writes a full SHA-256 digest, 32 bytes, and is not told the capacity, so it has
    // to be checked here.
    if (out == nullptr || out_cap < EVP_MD_size(md)) {
        return false;
    }
    size_t out_len = 0;
    return HKDF_extract(out, &out_len, md, ikm, ikm_len, salt, salt_len) == 1;
}

// Builds the TLS 1.3 HkdfLabel structure and expands the secret with it. For "quic key" and 16
// bytes of output, info is 00 10, 0e, "tls13 quic key", 00: 18 bytes in all.
bool hkdf_expand_label(uint8_t* out, size_t out_len, const uint8_t* secret, size_t secret_len, const char* label,
                       const uint8_t* context, size_t context_len) {
    constexpr std::string_view prefix = "tls13 ";
    std::string_view name = label != nullptr ? std::string_view{label} : std::string_view{};
    // These limits match the width of the length fields written below; a larger value would be cut
    // silently and give a different key.
    if (out_len > 0xffff || prefix.size() + name.size() > 255 || context_len > 255) {
        return false;
    }
    std::vector<uint8_t> info;
    info.reserve(4 + prefix.size() + name.size() + context_len);
    info.push_back(uint8_t(out_len >> 8));
    info.push_back(uint8_t(out_len));
    info.push_back(uint8_t(prefix.size() + name.size()));
    info.insert(info.end(), prefix.begin(), prefix.end());
    info.insert(info.end(), name.begin(), name.end());
    info.push_back(uint8_t(context_len));
    // context may be null when its length is zero, as in the Initial key derivation; the zero
    // length byte is still written.
    if (context_len > 0) {
        info.insert(info.end(), context, context + context_len);
    }
    return HKDF_expand(out, out_len, EVP_sha256(), secret, secret_len, info.data(), info.size()) == 1;
}

}  // namespace hc::quic_utils
