// Session keypairs, a peer's three keypair slots, and the index table that maps local
// indexes to handshakes in progress and to established sessions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "kovex/device/clock.h"
#include "kovex/device/errors.h"
#include "kovex/replay/replay.h"

namespace kovex::device {

class PeerCore;
struct Handshake;

// 2^64 - 2^13 - 1: no keypair sends or accepts a counter at or above this.
inline constexpr uint64_t RejectAfterMessages = ~0ULL - (1ULL << 13);

struct Keypair {
    std::atomic<uint64_t> sendNonce{0};
    std::array<uint8_t, 32> sendKey{};
    std::array<uint8_t, 32> receiveKey{};
    replay::Filter replayFilter;
    bool isInitiator = false;
    TimePoint created{};
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;

    ~Keypair();
    // ChaCha20-Poly1305 over content in place: dst must hold content.size() + 16 bytes;
    // src and dst may be the same memory.
    void Seal(uint64_t counter, std::span<const uint8_t> content, uint8_t* dst) const;
    // Opens sealed (cipher text + tag) into dst (sealed.size() - 16 bytes); false when it
    // does not authenticate.
    bool Open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t* dst) const;
};

struct Keypairs {
    mutable std::shared_mutex mutex;
    std::shared_ptr<Keypair> current;
    std::shared_ptr<Keypair> previous;
    // Written only under the lock; its address is mirrored for the lock-free first-packet test.
    std::shared_ptr<Keypair> next;
    std::atomic<const Keypair*> nextPtr{nullptr};

    std::shared_ptr<Keypair> Current() const;
    std::shared_ptr<Keypair> Next() const;
    void storeNext(std::shared_ptr<Keypair> kp);
};

struct IndexTableEntry {
    std::shared_ptr<PeerCore> peer;
    Handshake* handshake = nullptr;
    std::shared_ptr<Keypair> keypair;
};

class IndexTable {
public:
    // Source of candidate indexes; the cryptographic source unless a test puts in another.
    using IndexSource = std::function<uint32_t()>;

    IndexTable();
    void Init();
    void SetIndexSource(IndexSource src) { source_ = std::move(src); }
    Error NewIndexForHandshake(const std::shared_ptr<PeerCore>& peer, Handshake* handshake, uint32_t& index);
    void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair);
    IndexTableEntry Lookup(uint32_t index) const;
    void Delete(uint32_t index);
    size_t Size() const;

private:
    mutable std::shared_mutex mutex_;
    IndexSource source_;
    std::unordered_map<uint32_t, IndexTableEntry> table_;
};

}  // namespace kovex::device
