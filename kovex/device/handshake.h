// The Noise_IKpsk2 handshake over a peer's handshake record: creating and consuming the
// initiation and the response, and deriving the session keypair.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kovex/device/clock.h"
#include "kovex/device/cookie.h"
#include "kovex/device/errors.h"
#include "kovex/device/keypair.h"
#include "kovex/device/messages.h"
#include "kovex/device/noise_types.h"
#include "kovex/device/wire.h"
#include "kovex/tai64n/tai64n.h"

namespace kovex::device {

inline constexpr std::chrono::milliseconds HandshakeInitationRate{20};

enum class handshakeState : int {
    handshakeZeroed = 0,
    handshakeInitiationCreated = 1,
    handshakeInitiationConsumed = 2,
    handshakeResponseCreated = 3,
    handshakeResponseConsumed = 4,
};
std::string String(handshakeState s);

struct Handshake {
    handshakeState state = handshakeState::handshakeZeroed;
    mutable std::shared_mutex mutex;
    std::array<uint8_t, 32> hash{};
    std::array<uint8_t, 32> chainKey{};
    NoisePresharedKey presharedKey;
    NoisePrivateKey localEphemeral;
    uint32_t localIndex = 0;
    uint32_t remoteIndex = 0;
    NoisePublicKey remoteStatic;
    NoisePublicKey remoteEphemeral;
    std::array<uint8_t, 32> precomputedStaticStatic{};
    tai64n::Timestamp lastTimestamp;
    std::optional<TimePoint> lastInitiationConsumption;
    std::optional<TimePoint> lastSentHandshake;

    // Caller holds the lock and has removed localIndex from the index table.
    void Clear();
};

struct TrieEntry;

// The part of a peer that the handshake, the keypair slots and the allowed-IPs table work
// on; the device's peer extends it.
class PeerCore : public std::enable_shared_from_this<PeerCore> {
public:
    explicit PeerCore(NowFunc now = SystemNow) : cookieGenerator(std::move(now)) {}
    virtual ~PeerCore() = default;
    PeerCore(const PeerCore&) = delete;
    PeerCore& operator=(const PeerCore&) = delete;

    virtual bool IsRunning() const { return true; }
    virtual std::string String() const;

    // Sets the peer's static key and pre-shared key and precomputes the static-static secret
    // for the device's private key (all zero when invalid or no private key is set).
    void SetKeys(const NoisePrivateKey& devicePrivate, const NoisePublicKey& remoteStatic,
                 const NoisePresharedKey& psk);
    // Recomputes the static-static secret after the device's private key changed.
    void SetDevicePrivateKey(const NoisePrivateKey& devicePrivate);

    Handshake handshake;
    Keypairs keypairs;
    CookieGenerator cookieGenerator;
    // This peer's allowed-IPs nodes, changed only under the table's lock.
    std::list<TrieEntry*> trieEntries;
};

struct StaticIdentity {
    mutable std::shared_mutex mutex;
    NoisePrivateKey privateKey;
    NoisePublicKey publicKey;
};

// What the handshake needs of the device. The ephemeral and time-stamp sources are seams for
// known-answer tests; everything else uses the device's own state.
struct HandshakeContext {
    StaticIdentity& identity;
    IndexTable& indexTable;
    const WireSettings& wire;
    // The peer with that static key, or none.
    std::function<std::shared_ptr<PeerCore>(const NoisePublicKey&)> lookupPeer;
    std::function<void(const std::string&)> verbose;
    NowFunc now = SystemNow;
    std::function<Error(NoisePrivateKey&)> newEphemeral = newPrivateKey;
    std::function<tai64n::Timestamp()> timestampNow = tai64n::Now;
};

Error CreateMessageInitiation(HandshakeContext& ctx, PeerCore& peer, MessageInitiation& out);
std::shared_ptr<PeerCore> ConsumeMessageInitiation(HandshakeContext& ctx, const MessageInitiation& msg);
Error CreateMessageResponse(HandshakeContext& ctx, PeerCore& peer, MessageResponse& out);
std::shared_ptr<PeerCore> ConsumeMessageResponse(HandshakeContext& ctx, const MessageResponse& msg);
Error BeginSymmetricSession(HandshakeContext& ctx, PeerCore& peer);
// True when this transport message confirmed the peer's next keypair (which is then current).
bool ReceivedWithKeypair(HandshakeContext& ctx, PeerCore& peer, const std::shared_ptr<Keypair>& received);

}  // namespace kovex::device
