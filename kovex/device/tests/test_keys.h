// Key material for tests that configure our devices and test peers: a fresh
// X25519 key pair and its text forms (base64 for profiles, hex for the
// configuration protocol).
#pragma once

#include <sodium.h>

#include <string>

namespace kovextest {

struct KeyPair {
    unsigned char sk[32], pk[32];
    KeyPair() {
        randombytes_buf(sk, sizeof sk);
        crypto_scalarmult_base(pk, sk);
    }
};

inline std::string b64(const unsigned char* k) {
    char out[64];
    sodium_bin2base64(out, sizeof out, k, 32, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

inline std::string hex(const unsigned char* k) {
    char out[65];
    sodium_bin2hex(out, sizeof out, k, 32);
    return out;
}

}  // namespace kovextest
