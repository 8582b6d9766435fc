// The two random sources: a cryptographic one for every byte that reaches the wire,
// and a fast uniform generator for drawn type values, lengths and jitter.
#pragma once

#include <cstdint>
#include <span>

namespace kovex::device {

// Bytes from the system's cryptographic source (libsodium's randombytes).
void CryptoRandom(std::span<uint8_t> out);
uint32_t CryptoRandomUint32();

// Per-thread xoshiro256** seeded from the cryptographic source.
uint64_t FastUint64();
// Uniform in [0, n); n == 0 gives 0.
uint64_t FastBelow(uint64_t n);
// Uniform in [lo, hi], both included; lo > hi gives lo.
uint32_t FastUniform(uint32_t lo, uint32_t hi);

// Initialises libsodium once; safe from any thread.
void EnsureSodium();

}  // namespace kovex::device
