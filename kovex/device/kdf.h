// BLAKE2s, its HMAC, and the key-derivation steps of the Noise handshake.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kovex::device {

using Hash32 = std::array<uint8_t, 32>;
using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenated inputs.
void Blake2s256(Hash32& out, std::initializer_list<Bytes> inputs);
// Keyed BLAKE2s with a 16-byte output (the handshake MACs).
void Mac16(std::span<uint8_t, 16> out, Bytes key, Bytes data);

void HMAC1(Hash32& out, Bytes key, Bytes in0);
void HMAC2(Hash32& out, Bytes key, Bytes in0, Bytes in1);
void KDF1(Hash32& t0, Bytes key, Bytes input);
void KDF2(Hash32& t0, Hash32& t1, Bytes key, Bytes input);
void KDF3(Hash32& t0, Hash32& t1, Hash32& t2, Bytes key, Bytes input);
// dst = BLAKE2s-256(h || data); dst may alias h.
void mixHash(Hash32& dst, const Hash32& h, Bytes data);
// dst = KDF1(c, data); dst may alias c.
void mixKey(Hash32& dst, const Hash32& c, Bytes data);

// Construction constants, computed once.
const Hash32& InitialChainKey();
const Hash32& InitialHash();

inline constexpr const char* NoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr const char* ProtocolIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr const char* LabelMAC1 = "mac1----";
inline constexpr const char* LabelCookie = "cookie--";

inline Bytes AsBytes(const char* s, size_t n) {
    return Bytes(reinterpret_cast<const uint8_t*>(s), n);
}

}  // namespace kovex::device
