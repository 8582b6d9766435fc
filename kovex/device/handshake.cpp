/*
 * Builds and checks the two messages of a Noise-style key exchange and turns the outcome into
 * transport keys. The initiator runs CreateMessageInitiation, ConsumeMessageResponse and
 * BeginSymmetricSession; the responder runs ConsumeMessageInitiation, CreateMessageResponse and
 * BeginSymmetricSession, then ReceivedWithKeypair once data arrives. Both sides mix the same
 * values in the same order into a running hash and a chaining key, so any difference makes a later
 * decryption fail. The handshake state decides which step may follow. The identity lock is taken
 * before a handshake lock, and that before the keypairs lock.
 */
#include "kovex/device/handshake.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "kovex/device/kdf.h"
#include "kovex/device/random.h"

namespace kovex::device {

namespace {
// A fixed nonce works because each derived key seals a single message. Sealing two plaintexts
// under the same key and nonce would reveal their XOR.
const uint8_t ZeroNonce[12] = {};

// dst needs room for the plaintext plus a 16-byte tag. Callers pass the running hash as ad, which
// ties the sealed field to everything mixed in before it.
void seal(uint8_t* dst, const Hash32& key, Bytes plain, Bytes ad) {
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(dst, &clen, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                              ZeroNonce, key.data());
}

// Writes 16 bytes fewer than sealed holds. Returns false if the tag does not match or the input is
// shorter than a tag, and dst must not be used then.
bool open(uint8_t* dst, const Hash32& key, Bytes sealed, Bytes ad) {
    unsigned long long mlen = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(dst, &mlen, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                     ad.size(), ZeroNonce, key.data()) == 0;
}

void logVerbose(const HandshakeContext& ctx, const std::string& line) {
    if (ctx.verbose) ctx.verbose(line);
}

// Zeroes the running hash and chaining key of a consumed message on every way out.
struct WipeOnExit {
    Hash32& a;
    Hash32& b;
    ~WipeOnExit() {
        setZero(a);
        setZero(b);
    }
};
}  // namespace

std::string String(handshakeState s) {
    switch (s) {
        case handshakeState::handshakeZeroed:
            return "handshakeZeroed";
        case handshakeState::handshakeInitiationCreated:
            return "handshakeInitiationCreated";
        case handshakeState::handshakeInitiationConsumed:
            return "handshakeInitiationConsumed";
        case handshakeState::handshakeResponseCreated:
            return "handshakeResponseCreated";
        case handshakeState::handshakeResponseConsumed:
            return "handshakeResponseConsumed";
    }
    return "Handshake(UNKNOWN:" + std::to_string(static_cast<int>(s)) + ")";
}

// Takes no lock, so the caller must hold the handshake's mutex. The index is forgotten here but
// not removed from the index table; a caller that wants it gone has to delete it first. Static
// keys and the replay timestamp are kept.
void Handshake::Clear() {
    setZero(localEphemeral.b);
    setZero(remoteEphemeral.b);
    setZero(chainKey);
    setZero(hash);
    localIndex = 0;
    state = handshakeState::handshakeZeroed;
}

// Prints the first four key bytes as eight hex digits. It takes the handshake lock, so a thread
// already holding that lock must not call it.
std::string PeerCore::String() const {
    std::shared_lock lk(handshake.mutex);
    return "peer(" + ToHex(std::span<const uint8_t>(handshake.remoteStatic.b).first(4)) + ")";
}

void PeerCore::SetKeys(const NoisePrivateKey& devicePrivate, const NoisePublicKey& remoteStatic,
                       const NoisePresharedKey& psk) {
    {
        // The inner scope ends before SetDevicePrivateKey, which locks the same non-recursive
        // mutex. remoteStatic has to be set by then, as the shared secret is computed from it.
        std::unique_lock lk(handshake.mutex);
        handshake.remoteStatic = remoteStatic;
        handshake.presharedKey = psk;
    }
    SetDevicePrivateKey(devicePrivate);
    cookieGenerator.Init(remoteStatic);
}

// Keeps the Diffie-Hellman result of the two static keys, so it is computed once per key change
// and not for each initiation.
void PeerCore::SetDevicePrivateKey(const NoisePrivateKey& devicePrivate) {
    std::unique_lock lk(handshake.mutex);
    if (devicePrivate.IsZero()) {
        setZero(handshake.precomputedStaticStatic);
        return;
    }
    // An invalid result stays all zero, which blocks handshakes with this peer.
    (void)devicePrivate.sharedSecret(handshake.remoteStatic, handshake.precomputedStaticStatic);
}

// Starts over on whatever handshake this peer had in progress and holds its lock throughout. If an
// error is returned, msg may be partly filled and must not be sent.
Error CreateMessageInitiation(HandshakeContext& ctx, PeerCore& peer, MessageInitiation& msg) {
    std::shared_lock idLock(ctx.identity.mutex);
    Handshake& hs = peer.handshake;
    std::unique_lock hsLock(hs.mutex);

    hs.hash = InitialHash();
    hs.chainKey = InitialChainKey();
    if (auto err = ctx.newEphemeral(hs.localEphemeral)) return err;

    // Binds the message to the responder. ConsumeMessageInitiation starts from its own public key,
    // so an initiation meant for another key fails at the first decryption.
    mixHash(hs.hash, hs.hash, hs.remoteStatic.b);

    msg = MessageInitiation{};
    msg.Type = ctx.wire.headers.init.Load().PickOne();
    msg.Ephemeral = hs.localEphemeral.publicKey();
    mixKey(hs.chainKey, hs.chainKey, msg.Ephemeral.b);
    mixHash(hs.hash, hs.hash, msg.Ephemeral.b);

    Hash32 ss{};
    if (auto err = hs.localEphemeral.sharedSecret(hs.remoteStatic, ss)) return err;
    Hash32 key;
    // The chaining key is both input and output, and the second output is a key for one use. It
    // depends on the responder's static key, so the responder can open the sender's identity while
    // an onlooker cannot.
    KDF2(hs.chainKey, key, hs.chainKey, ss);
    setZero(ss);
    seal(msg.Static.data(), key, ctx.identity.publicKey.b, hs.hash);
    mixHash(hs.hash, hs.hash, msg.Static);

    // Zero here means that SetDevicePrivateKey had no private key or got an invalid result. Going
    // on would mix in a value anyone knows.
    if (isZero(hs.precomputedStaticStatic)) {
        setZero(key);
        return std::string(errInvalidPublicKey);
    }
    KDF2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
    tai64n::Timestamp ts = ctx.timestampNow();
    seal(msg.Timestamp.data(), key, ts.bytes, hs.hash);
    setZero(key);

    // Withdraws the index of an earlier attempt, so that a late response to it no longer finds
    // this handshake.
    ctx.indexTable.Delete(hs.localIndex);
    uint32_t index = 0;
    // shared_from_this requires the peer to be owned by a shared_ptr; otherwise it throws.
    if (auto err = ctx.indexTable.NewIndexForHandshake(peer.shared_from_this(), &hs, index)) return err;
    hs.localIndex = index;
    msg.Sender = index;

    mixHash(hs.hash, hs.hash, msg.Timestamp);
    hs.state = handshakeState::handshakeInitiationCreated;
    return Ok();
}

// Returns the peer, or null for a message to be dropped. The checks run on a local hash and
// chaining key, and the peer's handshake is written only after all have passed, so a forged
// message leaves it unchanged.
std::shared_ptr<PeerCore> ConsumeMessageInitiation(HandshakeContext& ctx, const MessageInitiation& msg) {
    if (msg.Type != MessageInitiationType) return nullptr;
    std::shared_lock idLock(ctx.identity.mutex);

    Hash32 hash, chainKey;
    mixHash(hash, InitialHash(), ctx.identity.publicKey.b);
    mixHash(hash, hash, msg.Ephemeral.b);
    mixKey(chainKey, InitialChainKey(), msg.Ephemeral.b);

    WipeOnExit wipe{hash, chainKey};

    Hash32 ss{};
    // sharedSecret yields a value on failure, so this branch is the error path.
    if (ctx.identity.privateKey.sharedSecret(msg.Ephemeral, ss)) {
        setZero(ss);
        return nullptr;
    }
    Hash32 key;
    KDF2(chainKey, key, chainKey, ss);
    setZero(ss);
    NoisePublicKey peerPK;
    bool ok = open(peerPK.b.data(), key, msg.Static, hash);
    setZero(key);
    if (!ok) return nullptr;
    mixHash(hash, hash, msg.Static);

    // The key just decrypted tells who is calling. An unknown or stopped peer gets no further
    // work.
    auto peer = ctx.lookupPeer ? ctx.lookupPeer(peerPK) : nullptr;
    if (!peer || !peer->IsRunning()) return nullptr;
    Handshake& hs = peer->handshake;

    tai64n::Timestamp ts;
    bool replay = false, flood = false;
    {
        std::shared_lock rl(hs.mutex);
        if (isZero(hs.precomputedStaticStatic)) return nullptr;
        KDF2(chainKey, key, chainKey, hs.precomputedStaticStatic);
        ok = open(ts.bytes.data(), key, msg.Timestamp, hash);
        setZero(key);
        if (!ok) return nullptr;
        mixHash(hash, hash, msg.Timestamp);
        // The timestamp must be later than the last accepted one, so an equal one counts as a
        // replay: after 10, another 10 is dropped and 11 passes.
        replay = !ts.After(hs.lastTimestamp);
        TimePoint now = ctx.now();
        // The first initiation has no earlier time to compare with and cannot be a flood. A gap of
        // exactly HandshakeInitationRate still counts as one.
        flood = hs.lastInitiationConsumption && now - *hs.lastInitiationConsumption <= HandshakeInitationRate;
    }
    // Logged after the shared lock is released, because peer->String() takes the same mutex.
    if (replay) {
        logVerbose(ctx, peer->String() + " - ConsumeMessageInitiation: handshake replay @ " + ts.String());
        return nullptr;
    }
    if (flood) {
        logVerbose(ctx, peer->String() + " - ConsumeMessageInitiation: handshake flood");
        return nullptr;
    }

    {
        std::unique_lock wl(hs.mutex);
        hs.hash = hash;
        hs.chainKey = chainKey;
        hs.remoteIndex = msg.Sender;
        hs.remoteEphemeral = msg.Ephemeral;
        // The lock was released between check and write, so two initiations can both pass. With 4
        // stored, if 5 and 7 pass and 5 is written last, this test keeps 7; the consumption time
        // below is guarded in the same way.
        if (ts.After(hs.lastTimestamp)) hs.lastTimestamp = ts;
        TimePoint now = ctx.now();
        if (!hs.lastInitiationConsumption || now > *hs.lastInitiationConsumption) hs.lastInitiationConsumption = now;
        hs.state = handshakeState::handshakeInitiationConsumed;
    }
    return peer;
}

// Continues the hash and chaining key left by ConsumeMessageInitiation, which is why no other
// state is accepted.
Error CreateMessageResponse(HandshakeContext& ctx, PeerCore& peer, MessageResponse& msg) {
    Handshake& hs = peer.handshake;
    std::unique_lock lk(hs.mutex);
    if (hs.state != handshakeState::handshakeInitiationConsumed) {
        return std::string("handshake initiation must be consumed first");
    }
    ctx.indexTable.Delete(hs.localIndex);
    uint32_t index = 0;
    if (auto err = ctx.indexTable.NewIndexForHandshake(peer.shared_from_this(), &hs, index)) return err;
    hs.localIndex = index;

    msg = MessageResponse{};
    msg.Type = ctx.wire.headers.response.Load().PickOne();
    msg.Sender = hs.localIndex;
    msg.Receiver = hs.remoteIndex;

    if (auto err = ctx.newEphemeral(hs.localEphemeral)) return err;
    msg.Ephemeral = hs.localEphemeral.publicKey();
    mixHash(hs.hash, hs.hash, msg.Ephemeral.b);
    mixKey(hs.chainKey, hs.chainKey, msg.Ephemeral.b);

    Hash32 ss{};
    // Two secrets are mixed in, first with the initiator's ephemeral key and then with its static
    // key. ConsumeMessageResponse must follow the same order to reach the same chaining key.
    if (hs.localEphemeral.sharedSecret(hs.remoteEphemeral, ss)) {
        setZero(ss);
        return std::string(errInvalidPublicKey);
    }
    mixKey(hs.chainKey, hs.chainKey, ss);
    if (hs.localEphemeral.sharedSecret(hs.remoteStatic, ss)) {
        setZero(ss);
        return std::string(errInvalidPublicKey);
    }
    mixKey(hs.chainKey, hs.chainKey, ss);
    setZero(ss);

    Hash32 tau, key;
    // The preshared key enters here. If the two sides hold different ones, the sealing key differs
    // and the initiator cannot open Empty.
    KDF3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey.b);
    mixHash(hs.hash, hs.hash, tau);
    seal(msg.Empty.data(), key, {}, hs.hash);
    mixHash(hs.hash, hs.hash, msg.Empty);
    setZero(tau);
    setZero(key);
    hs.state = handshakeState::handshakeResponseCreated;
    return Ok();
}

std::shared_ptr<PeerCore> ConsumeMessageResponse(HandshakeContext& ctx, const MessageResponse& msg) {
    if (msg.Type != MessageResponseType) return nullptr;
    // Receiver echoes the index that CreateMessageInitiation sent as Sender, which leads back to
    // the waiting handshake.
    IndexTableEntry entry = ctx.indexTable.Lookup(msg.Receiver);
    if (!entry.handshake || !entry.peer) return nullptr;
    Handshake& hs = *entry.handshake;

    Hash32 hash, chainKey;
    // The work is done on copies, so a bad response leaves the pending handshake intact and the
    // genuine one can still complete it.
    WipeOnExit wipe{hash, chainKey};
    {
        std::shared_lock idLock(ctx.identity.mutex);
        std::shared_lock rl(hs.mutex);
        // A repeated response is dropped here, since the first valid one moves the state on.
        if (hs.state != handshakeState::handshakeInitiationCreated) return nullptr;

        mixHash(hash, hs.hash, msg.Ephemeral.b);
        mixKey(chainKey, hs.chainKey, msg.Ephemeral.b);

        Hash32 ss{};
        // The result is tested only after ss has been mixed and wiped, so the secret is cleared on
        // the failure path too.
        bool bad = static_cast<bool>(hs.localEphemeral.sharedSecret(msg.Ephemeral, ss));
        mixKey(chainKey, chainKey, ss);
        setZero(ss);
        if (bad) return nullptr;
        bad = static_cast<bool>(ctx.identity.privateKey.sharedSecret(msg.Ephemeral, ss));
        mixKey(chainKey, chainKey, ss);
        setZero(ss);
        if (bad) return nullptr;

        Hash32 tau, key;
        KDF3(chainKey, tau, key, chainKey, hs.presharedKey.b);
        mixHash(hash, hash, tau);
        setZero(tau);
        // The plaintext is empty and nothing is written; the byte only supplies a valid pointer.
        uint8_t nothing[1];
        bool ok = open(nothing, key, msg.Empty, hash);
        setZero(key);
        if (!ok) return nullptr;
        mixHash(hash, hash, msg.Empty);
    }
    {
        std::unique_lock wl(hs.mutex);
        hs.hash = hash;
        hs.chainKey = chainKey;
        hs.remoteIndex = msg.Sender;
        hs.state = handshakeState::handshakeResponseConsumed;
    }
    return entry.peer;
}

// Can succeed once per handshake: the state is zeroed along with the secrets, so a second call
// ends in the invalid state error.
Error BeginSymmetricSession(HandshakeContext& ctx, PeerCore& peer) {
    Handshake& hs = peer.handshake;
    std::unique_lock lk(hs.mutex);

    Hash32 sendKey, recvKey;
    bool isInitiator;
    if (hs.state == handshakeState::handshakeResponseConsumed) {
        KDF2(sendKey, recvKey, hs.chainKey, {});
        isInitiator = true;
    } else if (hs.state == handshakeState::handshakeResponseCreated) {
        // The outputs are swapped compared with the initiator, so that one side's sending key is
        // the other's receiving key.
        KDF2(recvKey, sendKey, hs.chainKey, {});
        isInitiator = false;
    } else {
        return "invalid state for keypair derivation: " + String(hs.state);
    }
    setZero(hs.chainKey);
    setZero(hs.hash);
    setZero(hs.localEphemeral.b);
    hs.state = handshakeState::handshakeZeroed;

    auto kp = std::make_shared<Keypair>();
    kp->sendKey = sendKey;
    kp->receiveKey = recvKey;
    setZero(sendKey);
    setZero(recvKey);
    kp->created = ctx.now();
    kp->replayFilter.Reset();
    kp->isInitiator = isInitiator;
    kp->localIndex = hs.localIndex;
    kp->remoteIndex = hs.remoteIndex;

    // From here the index leads to the keypair instead of the handshake. Clearing localIndex
    // afterwards keeps the Delete in the next handshake from removing an entry the keypair now
    // uses.
    ctx.indexTable.SwapIndexForKeypair(hs.localIndex, kp);
    hs.localIndex = 0;

    Keypairs& kps = peer.keypairs;
    std::unique_lock kl(kps.mutex);
    auto previous = kps.previous;
    auto next = kps.next;
    auto current = kps.current;
    // The initiator can send at once, as the response proved that the responder has the keys. With
    // previous P and current C, C becomes previous and P loses its index. If an unconfirmed next N
    // exists, N becomes previous, and both C and P lose theirs.
    if (isInitiator) {
        if (next) {
            kps.storeNext(nullptr);
            kps.previous = next;
            if (current) ctx.indexTable.Delete(current->localIndex);
        } else {
            kps.previous = current;
        }
        if (previous) ctx.indexTable.Delete(previous->localIndex);
        kps.current = kp;
    } else {
        // The responder cannot yet know whether its response arrived, so the new keypair waits in
        // next while current stays in use.
        kps.storeNext(kp);
        if (next) ctx.indexTable.Delete(next->localIndex);
        kps.previous = nullptr;
        if (previous) ctx.indexTable.Delete(previous->localIndex);
    }
    return Ok();
}

// Called with the keypair a message arrived under. If it is the waiting next, the initiator
// evidently has the keys, so next becomes current and current becomes previous. Returns true only
// for the call that makes this switch.
bool ReceivedWithKeypair(HandshakeContext& ctx, PeerCore& peer, const std::shared_ptr<Keypair>& received) {
    Keypairs& kps = peer.keypairs;
    // The atomic copy of next lets ordinary traffic leave without taking the lock.
    if (kps.nextPtr.load(std::memory_order_acquire) != received.get() || !received) return false;
    std::unique_lock kl(kps.mutex);
    // Checked again under the lock, because another thread may have promoted or replaced next
    // since the first test.
    if (kps.next != received) return false;
    if (kps.previous) ctx.indexTable.Delete(kps.previous->localIndex);
    kps.previous = kps.current;
    kps.current = kps.next;
    kps.storeNext(nullptr);
    return true;
}

}  // namespace kovex::device
