/*
 * Seals and opens transport messages with a session's two keys, and keeps the table that resolves
 * a local index to a handshake or a session. An index is first reserved for a handshake, then
 * swapped over to the keypair under the same number, and finally deleted. The slots and the table
 * each have their own shared mutex, and lookups return copies made under it.
 */
#include "kovex/device/keypair.h"

#include <sodium.h>

#include <mutex>

#include "kovex/device/messages.h"
#include "kovex/device/noise_types.h"
#include "kovex/device/random.h"

namespace kovex::device {

namespace {
// ChaCha20-Poly1305 takes a 12-byte nonce: four zero bytes, then the counter in little-endian
// order. Counter 1 gives 00 00 00 00 01 followed by seven zeros.
void transportNonce(uint8_t nonce[12], uint64_t counter) {
    nonce[0] = nonce[1] = nonce[2] = nonce[3] = 0;
    PutU64(nonce + 4, counter);
}
}  // namespace

Keypair::~Keypair() {
    setZero(sendKey);
    setZero(receiveKey);
}

// A counter must never repeat under one sendKey, as that would reuse the nonce; the caller
// supplies a fresh one.
void Keypair::Seal(uint64_t counter, std::span<const uint8_t> content, uint8_t* dst) const {
    uint8_t nonce[12];
    transportNonce(nonce, counter);
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(dst, &clen, content.data(), content.size(), nullptr, 0, nullptr, nonce,
                                              sendKey.data());
}

bool Keypair::Open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t* dst) const {
    // Exactly 16 bytes is valid: a bare tag that opens to empty content.
    if (sealed.size() < AeadTagSize) return false;
    uint8_t nonce[12];
    transportNonce(nonce, counter);
    unsigned long long mlen = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(dst, &mlen, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                     nonce, receiveKey.data()) == 0;
}

std::shared_ptr<Keypair> Keypairs::Current() const {
    std::shared_lock lk(mutex);
    return current;
}

std::shared_ptr<Keypair> Keypairs::Next() const {
    std::shared_lock lk(mutex);
    return next;
}

// Takes no lock itself, so the caller must hold the mutex exclusively. The mirror is stored before
// the move, which leaves kp empty.
void Keypairs::storeNext(std::shared_ptr<Keypair> kp) {
    nextPtr.store(kp.get(), std::memory_order_release);
    next = std::move(kp);
}

IndexTable::IndexTable() : source_(CryptoRandomUint32) {}

void IndexTable::Init() {
    std::unique_lock lk(mutex_);
    table_ = {};
}

Error IndexTable::NewIndexForHandshake(const std::shared_ptr<PeerCore>& peer, Handshake* handshake, uint32_t& index) {
    for (;;) {
        // The draw happens outside the write lock.
        uint32_t candidate = source_();
        {
            std::shared_lock rl(mutex_);
            if (table_.count(candidate)) continue;
        }
        std::unique_lock wl(mutex_);
        // Another thread may have taken the candidate between the two locks, so it is tested again
        // before the insert.
        if (table_.count(candidate)) continue;
        table_[candidate] = IndexTableEntry{peer, handshake, nullptr};
        index = candidate;
        return Ok();
    }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
    std::unique_lock lk(mutex_);
    auto it = table_.find(index);
    // An index deleted in the meantime stays deleted; the keypair is not entered.
    if (it == table_.end()) return;
    it->second = IndexTableEntry{it->second.peer, nullptr, keypair};
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
    std::shared_lock lk(mutex_);
    auto it = table_.find(index);
    return it == table_.end() ? IndexTableEntry{} : it->second;
}

void IndexTable::Delete(uint32_t index) {
    std::unique_lock lk(mutex_);
    table_.erase(index);
}

size_t IndexTable::Size() const {
    std::shared_lock lk(mutex_);
    return table_.size();
}

}  // namespace kovex::device
