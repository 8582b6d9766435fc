/*
 * Fills buffers from libsodium and gives each thread its own fast generator, seeded from libsodium
 * on that thread's first draw. FastUniform narrows to FastBelow, which redraws from the generator
 * until a value is acceptable.
 */
#include "kovex/device/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace kovex::device {

void EnsureSodium() {
    static const bool ready = [] {
        // Only a negative result is a failure; sodium_init gives 1 when the library was already
        // initialised.
        if (sodium_init() < 0) {
            std::fputs("kovex: libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

void CryptoRandom(std::span<uint8_t> out) {
    EnsureSodium();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

uint32_t CryptoRandomUint32() {
    EnsureSodium();
    return randombytes_random();
}

namespace {

struct Xoshiro {
    uint64_t s[4];
    Xoshiro() {
        // An all-zero state would stay zero and yield only zeros, so it is drawn again.
        do {
            CryptoRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s), sizeof s));
        } while ((s[0] | s[1] | s[2] | s[3]) == 0);
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        uint64_t result = rotl(s[1] * 5, 7) * 9;
        uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

Xoshiro& gen() {
    thread_local Xoshiro g;
    return g;
}

}  // namespace

uint64_t FastUint64() {
    return gen().next();
}

uint64_t FastBelow(uint64_t n) {
    if (n == 0) return 0;
    // Rejection keeps the draw unbiased for every n.
    uint64_t threshold = (0 - n) % n;
    // For n = 10 the threshold is 2^64 mod 10 = 6: draws 0 to 5 are rejected.
    for (;;) {
        uint64_t x = gen().next();
        if (x >= threshold) return x % n;
    }
}

uint32_t FastUniform(uint32_t lo, uint32_t hi) {
    if (lo >= hi) return lo;
    // In 64 bits the full range gives 2^32 instead of wrapping to 0.
    uint64_t span = static_cast<uint64_t>(hi) - lo + 1;
    return lo + static_cast<uint32_t>(FastBelow(span));
}

}  // namespace kovex::device
