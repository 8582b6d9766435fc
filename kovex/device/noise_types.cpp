/*
 * Implements the key types' basic operations: hexadecimal text, clamping, and X25519 through
 * libsodium. Private keys get clamped both when read from text and when freshly drawn, except the
 * all-zero key, which stands for no key. Functions that can fail return an Error, and temporary
 * key bytes are wiped after use.
 */
#include "kovex/device/noise_types.h"

#include <sodium.h>

#include <cstring>

#include "kovex/device/random.h"

namespace kovex::device {

bool isZero(std::span<const uint8_t> b) {
    uint8_t acc = 0;
    for (uint8_t v : b) acc |= v;
    return acc == 0;
}

void setZero(std::span<uint8_t> b) {
    // sodium_memzero is not optimized away, as a plain memset before the end of a lifetime may be.
    if (!b.empty()) sodium_memzero(b.data(), b.size());
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// All checks come before the first write, which is what leaves dst untouched on failure. A bad
// character is reported ahead of a wrong length.
Error loadExactHex(std::span<uint8_t> dst, std::string_view hex) {
    // The position, not the character, is reported: the text may be a key.
    for (size_t i = 0; i < hex.size(); ++i) {
        if (hexValue(hex[i]) < 0) return "encoding/hex: invalid byte at offset " + std::to_string(i);
    }
    if (hex.size() % 2 != 0) return std::string("encoding/hex: odd length hex string");
    if (hex.size() / 2 != dst.size()) return std::string("hex string does not fit the slice");
    for (size_t i = 0; i < dst.size(); ++i) {
        // "a5" gives 10 << 4 | 5 = 165.
        dst[i] = static_cast<uint8_t>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
    }
    return Ok();
}

std::string ToHex(std::span<const uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

// Public keys are spread well enough for their leading bytes to serve as the hash; equality still
// compares all 32.
size_t NoisePublicKeyHash::operator()(const NoisePublicKey& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.b.data(), sizeof h);
    return h;
}

void NoisePrivateKey::clamp() {
    // The X25519 clamp: the low three bits are cleared, making the scalar a multiple of 8, then
    // bit 255 is cleared and bit 254 set.
    b[0] &= 248;
    b[31] = static_cast<uint8_t>((b[31] & 127) | 64);
}

Error NoisePrivateKey::FromMaybeZeroHex(std::string_view text) {
    std::array<uint8_t, 32> tmp{};
    if (auto err = loadExactHex(tmp, text)) return err;
    b = tmp;
    // Clamping would set bit 254 even in a zero key, and IsZero could no longer recognize it.
    if (!IsZero()) clamp();
    setZero(tmp);
    return Ok();
}

NoisePublicKey NoisePrivateKey::publicKey() const {
    EnsureSodium();
    NoisePublicKey pk;
    crypto_scalarmult_base(pk.b.data(), b.data());
    return pk;
}

Error NoisePrivateKey::sharedSecret(const NoisePublicKey& pk, std::array<uint8_t, 32>& out) const {
    EnsureSodium();
    // libsodium refuses low-order points and may leave `out` unwritten; the protocol wants zeros there.
    if (crypto_scalarmult(out.data(), b.data(), pk.b.data()) != 0) {
        setZero(out);
        return std::string(errInvalidPublicKey);
    }
    if (isZero(out)) return std::string(errInvalidPublicKey);
    return Ok();
}

Error newPrivateKey(NoisePrivateKey& out) {
    CryptoRandom(out.b);
    out.clamp();
    return Ok();
}

}  // namespace kovex::device
