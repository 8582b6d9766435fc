/*
 * Turns a construction number into one of two authenticated ciphers and runs key agreement,
 * sealing or opening through it. The three cipher_* functions each look the cipher up through
 * create_cipher and forward their arguments, so a caller needs only the number. A caller first
 * derives a key from a key pair, then passes it with a nonce to each seal or open. The ciphers
 * hold no state between calls, and every failure comes back as an error result.
 */
#include "keelway/dns/dnscrypt/dnscrypt_cipher.h"

#include <sodium.h>

namespace hc::dns::dnscrypt {

// A value outside the enumeration falls through the switch and gives an empty text.
std::string_view code_text(Cipher::CipherError code) {
    switch (code) {
        case Cipher::CE_CREATE:
            return "Error creating cipher";
        case Cipher::CE_SCALARMULT:
            return "Scalarmult error";
        case Cipher::CE_HSALSA20:
            return "HSalsa20 error";
        case Cipher::CE_HCHACHA20:
            return "HChacha20 error";
        case Cipher::CE_AEAD_SEAL:
            return "AEAD seal error";
        case Cipher::CE_AEAD_OPEN:
            return "AEAD open error";
        case Cipher::CE_WEAK_PUBLIC_KEY:
            return "Weak public key";
    }
    return {};
}

std::string_view code_text(CreateCipherError code) {
    switch (code) {
        case CCE_UNKNOWN_CONSTRUCTION:
            return "Don't know how to make cipher with value";
    }
    return {};
}

namespace {

// The library is ready before any cipher runs; callers that need to know whether it
// started check again themselves.
[[maybe_unused]] const int g_sodium_init = sodium_init();

// Input block of both key derivations below. Since it is fixed, the derived key depends on the
// curve point alone; the two ends agree on a key only if both use the same block.
constexpr std::array<uint8_t, 16> kZeroInput{};

// Seals or opens in the combined form (tag first) with the given secret-box pair.
template <auto SealFn, auto OpenFn>
struct SecretBox {
    // The output is 16 bytes longer than the message to hold the tag: 100 bytes in, 116 out. The
    // caller must never repeat a nonce under the same key. `what` becomes the error's message and
    // tells which construction failed.
    static Cipher::SealResult seal(Uint8View message, const nonce_array& nonce, const KeyArray& key, const char* what) {
        Uint8Vector out(message.size() + 16);
        if (SealFn(out.data(), message.data(), message.size(), nonce.data(), key.data()) != 0) {
            return make_error(Cipher::CE_AEAD_SEAL, what);
        }
        return out;
    }
    static Cipher::OpenResult open(Uint8View sealed, const nonce_array& nonce, const KeyArray& key, const char* what) {
        // Without this check the subtraction below would wrap around for input shorter than the
        // tag: 10 - 16 is a huge size_t. Exactly 16 bytes pass and, if the tag matches, open to an
        // empty message.
        if (sealed.size() < 16) {
            return make_error(Cipher::CE_AEAD_OPEN, what);
        }
        Uint8Vector out(sealed.size() - 16);
        // A tag that does not match the ciphertext, nonce and key also ends here, and the output
        // buffer is dropped with the error.
        if (OpenFn(out.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) != 0) {
            return make_error(Cipher::CE_AEAD_OPEN, what);
        }
        return out;
    }
};

class XSalsa20Poly1305 final : public Cipher {
public:
    SharedKeyResult shared_key(const KeyArray& secret_key, const KeyArray& public_key) const override {
        KeyArray point{};
        if (crypto_scalarmult_curve25519(point.data(), secret_key.data(), public_key.data()) != 0) {
            return make_error(CE_SCALARMULT);
        }
        KeyArray key{};
        // The raw curve point is hashed into the key rather than used as one. The null last
        // argument selects the algorithm's built-in constant.
        if (crypto_core_hsalsa20(key.data(), kZeroInput.data(), point.data(), nullptr) != 0) {
            return make_error(CE_HSALSA20);
        }
        return key;
    }
    SealResult seal(Uint8View message, const nonce_array& nonce, const KeyArray& key) const override {
        return Box::seal(message, nonce, key, "x_salsa_20_poly_1305 seal");
    }
    OpenResult open(Uint8View sealed, const nonce_array& nonce, const KeyArray& key) const override {
        return Box::open(sealed, nonce, key, "x_salsa_20_poly_1305 open");
    }

private:
    using Box = SecretBox<crypto_secretbox_easy, crypto_secretbox_open_easy>;
};

class XChacha20Poly1305 final : public Cipher {
public:
    SharedKeyResult shared_key(const KeyArray& secret_key, const KeyArray& public_key) const override {
        KeyArray point{};
        if (crypto_scalarmult_curve25519(point.data(), secret_key.data(), public_key.data()) != 0) {
            return make_error(CE_SCALARMULT);
        }
        // A low-order public key gives an all-zero point whatever the secret key is, so a key
        // derived from it would not depend on the secret.
        if (sodium_is_zero(point.data(), point.size()) != 0) {
            return make_error(CE_WEAK_PUBLIC_KEY);
        }
        KeyArray key{};
        // HChaCha20 takes the place of HSalsa20 here, so the same key pair yields a different key
        // for each construction.
        if (crypto_core_hchacha20(key.data(), kZeroInput.data(), point.data(), nullptr) != 0) {
            return make_error(CE_HCHACHA20);
        }
        return key;
    }
    SealResult seal(Uint8View message, const nonce_array& nonce, const KeyArray& key) const override {
        return Box::seal(message, nonce, key, "x_chacha_20_poly_1305 seal");
    }
    OpenResult open(Uint8View sealed, const nonce_array& nonce, const KeyArray& key) const override {
        return Box::open(sealed, nonce, key, "x_chacha_20_poly_1305 open");
    }

private:
    using Box = SecretBox<crypto_secretbox_xchacha20poly1305_easy, crypto_secretbox_xchacha20poly1305_open_easy>;
};

const XSalsa20Poly1305 g_xsalsa20poly1305;
const XChacha20Poly1305 g_xchacha20poly1305;

}  // namespace

// The returned pointer refers to a static object: callers share it and must not delete it.
// UNDEFINED takes the default branch like any unlisted number.
CreateCipherResult create_cipher(CryptoConstruction construction) {
    switch (construction) {
        case CryptoConstruction::X_SALSA_20_POLY_1305:
            return static_cast<const Cipher*>(&g_xsalsa20poly1305);
        case CryptoConstruction::X_CHACHA_20_POLY_1305:
            return static_cast<const Cipher*>(&g_xchacha20poly1305);
        default:
            return make_error(CCE_UNKNOWN_CONSTRUCTION, std::string{enum_name(construction)});
    }
}

Cipher::SharedKeyResult cipher_shared_key(CryptoConstruction construction, const KeyArray& secret_key,
                                          const KeyArray& public_key) {
    CreateCipherResult cipher = create_cipher(construction);
    if (cipher.has_error()) {
        // The lookup error is kept as the cause, with no message of its own at this level.
        return make_error(Cipher::CE_CREATE, {}, cipher.error());
    }
    return cipher.value()->shared_key(secret_key, public_key);
}

// The key must come from cipher_shared_key with the same construction.
Cipher::SealResult cipher_seal(CryptoConstruction construction, Uint8View message, const nonce_array& nonce,
                               const KeyArray& key) {
    CreateCipherResult cipher = create_cipher(construction);
    if (cipher.has_error()) {
        return make_error(Cipher::CE_CREATE, {}, cipher.error());
    }
    return cipher.value()->seal(message, nonce, key);
}

// Opening succeeds only with the construction, nonce and key that sealed the data.
Cipher::OpenResult cipher_open(CryptoConstruction construction, Uint8View sealed, const nonce_array& nonce,
                               const KeyArray& key) {
    CreateCipherResult cipher = create_cipher(construction);
    if (cipher.has_error()) {
        return make_error(Cipher::CE_CREATE, {}, cipher.error());
    }
    return cipher.value()->open(sealed, nonce, key);
}

}  // namespace hc::dns::dnscrypt
