/*
 * Derives hashes and keys for the handshake from BLAKE2s. A hand-built HMAC over the plain hash
 * feeds the KDF functions, and mixKey steps a chaining key through KDF1, while mixHash goes
 * straight to the hash. Mac16 stands apart, using the keyed mode of BLAKE2s itself. The only
 * lasting state is a pair of start constants, computed once and then read-only.
 */
#include "kovex/device/kdf.h"

#include <blake2.h>

#include <cstring>

#include "kovex/device/noise_types.h"

namespace kovex::device {

namespace {
constexpr size_t kBlockSize = 64;  // BLAKE2s block, the HMAC block size

// The inputs are hashed one after another, so they act as one concatenated message without being
// copied together. The key goes into block first and out is written last, so out may overlap the
// key or an input.
void hmac(Hash32& out, Bytes key, std::initializer_list<Bytes> inputs) {
    uint8_t block[kBlockSize] = {};
    // A key over 64 bytes is replaced by its 32-byte hash; a shorter one keeps the zero padding
    // from the initializer.
    if (key.size() > kBlockSize) {
        Hash32 hk;
        Blake2s256(hk, {key});
        std::memcpy(block, hk.data(), hk.size());
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[kBlockSize];
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    blake2s_state s;
    blake2s_init(&s, 32);
    blake2s_update(&s, pad, kBlockSize);
    for (Bytes in : inputs) blake2s_update(&s, in.data(), in.size());
    Hash32 inner;
    blake2s_final(&s, inner.data(), inner.size());
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    blake2s_init(&s, 32);
    blake2s_update(&s, pad, kBlockSize);
    blake2s_update(&s, inner.data(), inner.size());
    blake2s_final(&s, out.data(), out.size());
    setZero(std::span<uint8_t>(block, sizeof block));
    setZero(std::span<uint8_t>(pad, sizeof pad));
    setZero(inner);
}
}  // namespace

void Blake2s256(Hash32& out, std::initializer_list<Bytes> inputs) {
    blake2s_state s;
    blake2s_init(&s, 32);
    for (Bytes in : inputs) blake2s_update(&s, in.data(), in.size());
    blake2s_final(&s, out.data(), out.size());
}

void Mac16(std::span<uint8_t, 16> out, Bytes key, Bytes data) {
    blake2s_state s;
    // The output length is a parameter of BLAKE2s, so this tag differs from the first 16 bytes of
    // a 32-byte digest. The key may be at most 32 bytes.
    blake2s_init_key(&s, 16, key.data(), key.size());
    blake2s_update(&s, data.data(), data.size());
    blake2s_final(&s, out.data(), 16);
}

void HMAC1(Hash32& out, Bytes key, Bytes in0) {
    hmac(out, key, {in0});
}

void HMAC2(Hash32& out, Bytes key, Bytes in0, Bytes in1) {
    hmac(out, key, {in0, in1});
}

void KDF1(Hash32& t0, Bytes key, Bytes input) {
    Hash32 prk;
    HMAC1(prk, key, input);
    static const uint8_t one = 1;
    HMAC1(t0, prk, Bytes(&one, 1));
    setZero(prk);
}

// Extract, then expand: prk = HMAC(key, input), t0 = HMAC(prk, 1), t1 = HMAC(prk, t0 || 2). Key
// and input are consumed before t0 is written, so t0 may overwrite either.
void KDF2(Hash32& t0, Hash32& t1, Bytes key, Bytes input) {
    Hash32 prk;
    HMAC1(prk, key, input);
    static const uint8_t one = 1, two = 2;
    HMAC1(t0, prk, Bytes(&one, 1));
    HMAC2(t1, prk, t0, Bytes(&two, 1));
    setZero(prk);
}

void KDF3(Hash32& t0, Hash32& t1, Hash32& t2, Bytes key, Bytes input) {
    Hash32 prk;
    HMAC1(prk, key, input);
    static const uint8_t one = 1, two = 2, three = 3;
    HMAC1(t0, prk, Bytes(&one, 1));
    HMAC2(t1, prk, t0, Bytes(&two, 1));
    HMAC2(t2, prk, t1, Bytes(&three, 1));
    setZero(prk);
}

void mixHash(Hash32& dst, const Hash32& h, Bytes data) {
    Hash32 tmp;
    Blake2s256(tmp, {h, data});
    dst = tmp;
}

void mixKey(Hash32& dst, const Hash32& c, Bytes data) {
    Hash32 tmp;
    KDF1(tmp, c, data);
    dst = tmp;
    setZero(tmp);
}

namespace {
struct Constants {
    Hash32 chainKey;
    Hash32 hash;
    Constants() {
        Blake2s256(chainKey, {AsBytes(NoiseConstruction, std::strlen(NoiseConstruction))});
        // The hash covers chainKey, so chainKey has to be filled first.
        Blake2s256(hash, {chainKey, AsBytes(ProtocolIdentifier, std::strlen(ProtocolIdentifier))});
    }
};
const Constants& constants() {
    static const Constants c;
    return c;
}
// Computed at start, before any handshake.
[[maybe_unused]] const Constants& kEager = constants();
}  // namespace

const Hash32& InitialChainKey() {
    return constants().chainKey;
}
const Hash32& InitialHash() {
    return constants().hash;
}

}  // namespace kovex::device
