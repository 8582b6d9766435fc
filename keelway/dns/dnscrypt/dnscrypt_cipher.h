// The two authenticated-encryption constructions of DNSCrypt version 2 behind one
// interface: shared keys of a client/resolver key pair, sealing and opening.
#pragma once

#include <array>
#include <cstdint>

#include "keelway/common/enum_names.h"
#include "keelway/common/error.h"
#include "keelway/common/types.h"

namespace hc::dns::dnscrypt {

// The certificate es-version numbers.
enum class CryptoConstruction : uint16_t {
    UNDEFINED = 0,
    X_SALSA_20_POLY_1305 = 1,
    X_CHACHA_20_POLY_1305 = 2,
};
HC_ENUM_NAMES(CryptoConstruction, UNDEFINED, X_SALSA_20_POLY_1305, X_CHACHA_20_POLY_1305)

using KeyArray = std::array<uint8_t, 32>;
using nonce_array = std::array<uint8_t, 24>;

class Cipher {
public:
    enum CipherError {
        CE_CREATE = 0,
        CE_SCALARMULT = 1,
        CE_HSALSA20 = 2,
        CE_HCHACHA20 = 3,
        CE_AEAD_SEAL = 4,
        CE_AEAD_OPEN = 5,
        CE_WEAK_PUBLIC_KEY = 6,
    };
    using SharedKeyResult = Result<KeyArray, CipherError>;
    using SealResult = Result<Uint8Vector, CipherError>;
    using OpenResult = Result<Uint8Vector, CipherError>;

    virtual ~Cipher() = default;
    // The precomputed box key of the client's secret key and the resolver's public key.
    virtual SharedKeyResult shared_key(const KeyArray& secret_key, const KeyArray& public_key) const = 0;
    // The 16-byte tag followed by the ciphertext.
    virtual SealResult seal(Uint8View message, const nonce_array& nonce, const KeyArray& key) const = 0;
    // The inverse of seal: tag and ciphertext in, message out.
    virtual OpenResult open(Uint8View sealed, const nonce_array& nonce, const KeyArray& key) const = 0;

protected:
    Cipher() = default;
};

std::string_view code_text(Cipher::CipherError code);

enum CreateCipherError {
    CCE_UNKNOWN_CONSTRUCTION = 0,
};
std::string_view code_text(CreateCipherError code);

using CreateCipherResult = Result<const Cipher*, CreateCipherError>;

// The program-wide instance of a construction; any other value fails with its name as message.
CreateCipherResult create_cipher(CryptoConstruction construction);

Cipher::SharedKeyResult cipher_shared_key(CryptoConstruction construction, const KeyArray& secret_key,
                                          const KeyArray& public_key);
Cipher::SealResult cipher_seal(CryptoConstruction construction, Uint8View message, const nonce_array& nonce,
                               const KeyArray& key);
Cipher::OpenResult cipher_open(CryptoConstruction construction, Uint8View sealed, const nonce_array& nonce,
                               const KeyArray& key);

}  // namespace hc::dns::dnscrypt
