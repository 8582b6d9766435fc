// Key types of the Noise handshake and their text forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kovex/device/errors.h"

namespace kovex::device {

inline constexpr size_t NoisePublicKeySize = 32;
inline constexpr size_t NoisePrivateKeySize = 32;
inline constexpr size_t NoisePresharedKeySize = 32;
inline constexpr size_t HeaderCipherKeySize = 32;
inline constexpr size_t HeaderCipherNonceSize = 12;

inline constexpr const char* errInvalidPublicKey = "invalid public key";

// Constant-time all-zero test over every byte.
bool isZero(std::span<const uint8_t> b);
void setZero(std::span<uint8_t> b);
// Decodes hexadecimal text into exactly dst.size() bytes; dst is written only on success.
Error loadExactHex(std::span<uint8_t> dst, std::string_view hex);
std::string ToHex(std::span<const uint8_t> b);

struct NoisePublicKey {
    std::array<uint8_t, NoisePublicKeySize> b{};
    bool IsZero() const { return isZero(b); }
    Error FromHex(std::string_view text) { return loadExactHex(b, text); }
    bool operator==(const NoisePublicKey&) const = default;
};

struct NoisePublicKeyHash {
    size_t operator()(const NoisePublicKey& k) const noexcept;
};

struct NoisePresharedKey {
    std::array<uint8_t, NoisePresharedKeySize> b{};
    Error FromHex(std::string_view text) { return loadExactHex(b, text); }
};

struct NoisePrivateKey {
    std::array<uint8_t, NoisePrivateKeySize> b{};

    void clamp();
    bool IsZero() const { return isZero(b); }
    // 64 hex digits; clamped unless all zero (all zero means "no private key").
    Error FromMaybeZeroHex(std::string_view text);
    NoisePublicKey publicKey() const;
    // X25519(this, pk) into out; an all-zero result (low-order point) is stored and reported.
    Error sharedSecret(const NoisePublicKey& pk, std::array<uint8_t, 32>& out) const;
    bool operator==(const NoisePrivateKey&) const = default;
};

// A fresh clamped key from the cryptographic source.
Error newPrivateKey(NoisePrivateKey& out);

struct HeaderCipherKey {
    std::array<uint8_t, HeaderCipherKeySize> b{};
    bool IsZero() const { return isZero(b); }
};

}  // namespace kovex::device
