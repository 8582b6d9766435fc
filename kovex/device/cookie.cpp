/*
 * Computes and checks the two MACs that end a handshake message, and seals and opens the cookie
 * that keys the second one. CookieGenerator::AddMacs writes MAC1 and remembers it,
 * CookieChecker::CreateReply seals a cookie against that MAC1, and ConsumeReply opens it with the
 * remembered value, after which AddMacs can write a MAC2 for CheckMAC2. Both sides must be
 * initialised with the same public key, or their derived keys differ. Each class guards its state
 * with its own mutex.
 */
#include "kovex/device/cookie.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "kovex/device/kdf.h"
#include "kovex/device/random.h"

namespace kovex::device {

namespace {
void labelledHash(std::array<uint8_t, 32>& out, const char* label, const NoisePublicKey& pk) {
    Blake2s256(out, {AsBytes(label, 8), pk.b});
}

// An unset time counts as old. The comparison is strict, so a value set exactly 120 seconds ago is
// still fresh.
bool older(const NowFunc& now, const std::optional<TimePoint>& set) {
    return !set || now() - *set > CookieRefreshTime;
}
}  // namespace

void CookieChecker::Init(const NoisePublicKey& pk) {
    std::unique_lock lk(mutex_);
    labelledHash(mac1Key_, LabelMAC1, pk);
    labelledHash(mac2EncryptionKey_, LabelCookie, pk);
    mac2SecretSet_.reset();
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
    if (msg.size() < 32) return false;
    std::shared_lock lk(mutex_);
    uint8_t mac[16];
    // Of a 100-byte message, MAC1 covers bytes 0 to 67 and sits at 68 to 83; MAC2 covers 0 to 83
    // and sits at 84 to 99.
    Mac16(std::span<uint8_t, 16>(mac, 16), mac1Key_, msg.first(msg.size() - 32));
    return sodium_memcmp(mac, msg.data() + msg.size() - 32, 16) == 0;
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
    if (msg.size() < 32) return false;
    std::shared_lock lk(mutex_);
    if (older(now_, mac2SecretSet_)) return false;
    uint8_t cookie[16];
    // The cookie is recomputed from the secret and the source bytes, so nothing is stored per
    // sender.
    Mac16(std::span<uint8_t, 16>(cookie, 16), mac2Secret_, src);
    uint8_t mac[16];
    Mac16(std::span<uint8_t, 16>(mac, 16), std::span<const uint8_t>(cookie, 16), msg.first(msg.size() - 16));
    return sodium_memcmp(mac, msg.data() + msg.size() - 16, 16) == 0;
}

Error CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv, std::span<const uint8_t> src,
                                 uint32_t msgType, MessageCookieReply& out) {
    if (msg.size() < 32) return std::string("message too short for a cookie reply");
    std::shared_lock rl(mutex_);
    if (older(now_, mac2SecretSet_)) {
        // A shared_mutex cannot be upgraded: the shared lock has to go before this thread can take
        // the exclusive one.
        rl.unlock();
        {
            std::unique_lock wl(mutex_);
            CryptoRandom(mac2Secret_);
            mac2SecretSet_ = now_();
        }
        rl.lock();
    }
    uint8_t cookie[16];
    Mac16(std::span<uint8_t, 16>(cookie, 16), mac2Secret_, src);
    out.Type = msgType;
    out.Receiver = recv;
    CryptoRandom(out.Nonce);
    const uint8_t* mac1 = msg.data() + msg.size() - 32;
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.Cookie.data(), &clen, cookie, sizeof cookie, mac1, 16, nullptr,
                                               out.Nonce.data(), mac2EncryptionKey_.data());
    sodium_memzero(cookie, sizeof cookie);
    return Ok();
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
    std::unique_lock lk(mutex_);
    labelledHash(mac1Key_, LabelMAC1, pk);
    labelledHash(mac2EncryptionKey_, LabelCookie, pk);
    mac2CookieSet_.reset();
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
    if (msg.size() < 32) return;
    std::unique_lock lk(mutex_);
    uint8_t* mac1 = msg.data() + msg.size() - 32;
    uint8_t* mac2 = msg.data() + msg.size() - 16;
    Mac16(std::span<uint8_t, 16>(mac1, 16), mac1Key_, msg.first(msg.size() - 32));
    // Kept even when no cookie is fresh, since ConsumeReply needs it to open the reply that brings
    // one.
    std::memcpy(lastMAC1_.data(), mac1, 16);
    hasLastMAC1_ = true;
    if (older(now_, mac2CookieSet_)) return;
    Mac16(std::span<uint8_t, 16>(mac2, 16), mac2Cookie_, msg.first(msg.size() - 16));
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
    std::unique_lock lk(mutex_);
    if (!hasLastMAC1_) return false;
    uint8_t cookie[16];
    unsigned long long mlen = 0;
    // Decrypting into a local buffer leaves the stored cookie untouched when authentication fails.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie, &mlen, nullptr, reply.Cookie.data(), reply.Cookie.size(),
                                                   lastMAC1_.data(), lastMAC1_.size(), reply.Nonce.data(),
                                                   mac2EncryptionKey_.data()) != 0) {
        return false;
    }
    std::memcpy(mac2Cookie_.data(), cookie, 16);
    sodium_memzero(cookie, sizeof cookie);
    mac2CookieSet_ = now_();
    return true;
}

}  // namespace kovex::device
