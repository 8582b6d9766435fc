// Kovex wire settings and the operations that build and recognise datagrams:
// random prefixes (S1-S4), drawn type values (H1-H4), junk and special datagrams,
// header protection, random trailers and content padding.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "kovex/device/errors.h"
#include "kovex/device/keypair.h"
#include "kovex/device/messages.h"
#include "kovex/device/noise_types.h"
#include "kovex/device/obf.h"
#include "kovex/device/uint_range.h"

namespace kovex::device {

inline constexpr uint32_t DefaultUdpWindow = 500;
inline constexpr size_t PaddingMultiple = 16;

// ChaCha20 (IETF, 12-byte nonce, block counter 0) keystream XORed from its first byte on.
class HeaderCipher {
public:
    HeaderCipher(const HeaderCipherKey& key, std::span<const uint8_t, HeaderCipherNonceSize> nonce);
    ~HeaderCipher();
    HeaderCipher(const HeaderCipher&) = delete;
    HeaderCipher& operator=(const HeaderCipher&) = delete;
    // XORs the next keystream bytes over data.
    void XORKeyStream(std::span<uint8_t> data);

private:
    void refill();
    std::array<uint8_t, 32> key_;
    std::array<uint8_t, HeaderCipherNonceSize> nonce_;
    std::array<uint8_t, 64> block_{};
    uint32_t counter_ = 0;
    size_t used_ = 64;
};

struct Classification {
    size_t size = 0;                     // message size, 0 when unknown
    uint32_t type = MessageUnknownType;  // message kind
    size_t padding = 0;                  // random prefix length to skip
    bool operator==(const Classification&) const = default;
};

// Length of a random trailer for a datagram of packetSize under window w; -1 when off.
int64_t randomTrailerFor(bool on, uint32_t window, size_t packetSize);
// Length of the content padding addition; -1 when the range is not set.
int64_t randomPaddingAdditionFor(UintRange range, uint32_t window, size_t packetSize);
// The standard padding of transport content: to a multiple of 16, capped at the MTU.
size_t calculatePaddingSize(size_t packetSize, int mtu);

// Datagrams are handed to the bind in chunks: at most SendChunkDatagrams of them (what the bind
// takes in one call) and SendChunkBytes together, so that a long list of junk datagrams never
// needs more memory than one chunk.
inline constexpr size_t SendChunkDatagrams = 128;
inline constexpr size_t SendChunkBytes = 256 * 1024;
// The junk datagrams one initiation may send (its send budget): the configuration protocol
// refuses a larger Jc, which would flood the peer at every handshake and hold up the sender.
inline constexpr uint32_t MaxJunkPackets = 1024;
// The bytes of special and junk datagrams one initiation may send, again at every retry: the
// configuration protocol refuses settings that could send more (1,024 junk datagrams near the
// datagram limit would be 64 MiB per initiation).
inline constexpr uint64_t MaxHandshakeExtraBytes = 1 << 20;
// The most bytes the junk datagrams of one initiation can take with these settings.
uint64_t MaxJunkBytes(uint32_t count, uint32_t jmin, uint32_t jmax);

// The datagrams of one chunk, in one buffer that never grows beyond SendChunkBytes.
class SendChunk {
public:
    // A datagram of n bytes fits unless the chunk is full; an empty chunk takes any datagram.
    bool Fits(size_t n) const;
    // Room for the next datagram, valid until the next Append or Clear.
    std::span<uint8_t> Append(size_t n);
    std::vector<std::span<const uint8_t>> Datagrams() const;
    size_t Count() const { return ends_.size(); }
    size_t Bytes() const { return ends_.empty() ? 0 : ends_.back(); }
    void Clear() { ends_.clear(); }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> ends_;
};
// Sends a full chunk and empties it.
using ChunkSender = std::function<Error(SendChunk&)>;

// The settings the configuration protocol replaces together (under the header protection lock):
// S1-S4, H1-H4 and the header protection key, copied in one piece so that a datagram is never
// framed with the prefix of one configuration and the ranges or key of another.
struct MergedWire {
    uint32_t prefix[4] = {0, 0, 0, 0};  // S1-S4, indexed by message kind - 1
    UintRange types[4];                 // H1-H4
    HeaderCipherKey key;

    uint32_t prefixFor(uint32_t kind) const { return kind >= 1 && kind <= 4 ? prefix[kind - 1] : 0; }
    UintRange rangeFor(uint32_t kind) const { return kind >= 1 && kind <= 4 ? types[kind - 1] : UintRange{}; }
    // The keystream for a datagram whose first 12 bytes are `salt`; none when the key is all zero.
    std::unique_ptr<HeaderCipher> Cipher(std::span<const uint8_t, HeaderCipherNonceSize> salt) const;

    MergedWire() = default;
    MergedWire(const MergedWire&) = default;
    MergedWire& operator=(const MergedWire&) = default;
    ~MergedWire() { setZero(key.b); }
};

struct WireSettings {
    WireSettings();

    struct {
        std::atomic<uint32_t> min{0}, max{0}, count{0};
    } junk;
    struct {
        AtomicUintRange init, response, cookie, transport;
    } headers;
    struct {
        std::atomic<uint32_t> init{0}, response{0}, cookie{0}, transport{0};
    } paddings;
    struct {
        mutable std::shared_mutex mutex;
        HeaderCipherKey key;
    } headerProtection;
    AtomicUintRange contentPaddingAddition;
    std::atomic<bool> randomTrailers{false};
    std::array<std::atomic<std::shared_ptr<const ObfChain>>, 5> ipackets;

    // The junk datagrams for one initiation, appended to `chunk`; a full chunk goes to `send` first.
    // Stops at the first failed send.
    Error JunkPackets(SendChunk& chunk, const ChunkSender& send) const;
    // The special datagrams of the template slots that are set, I1 to I5, appended likewise.
    Error SpecialPackets(SendChunk& chunk, const ChunkSender& send) const;
    // The bytes of the special datagrams, with `slot` (0 to 4) holding `replacement` when given.
    uint64_t SpecialPacketBytes(std::optional<size_t> slot = std::nullopt,
                                const std::shared_ptr<const ObfChain>& replacement = nullptr) const;
    // None (and no error) when header protection is off.
    Error HeaderProtectionCipher(std::span<const uint8_t, HeaderCipherNonceSize> salt,
                                 std::unique_ptr<HeaderCipher>& out) const;
    Classification DeterminePacketTypeAndPadding(std::span<const uint8_t> packet,
                                                 std::array<uint8_t, 4> typeHash) const;
    Classification DeterminePacketTypeAndPadding(const MergedWire& merged, std::span<const uint8_t> packet,
                                                 std::array<uint8_t, 4> typeHash) const;
    // S1-S4, H1-H4 and the key as one consistent copy.
    MergedWire Merged() const;
    // The device's trailer for datagrams with no known peer (cookie replies): fixed window 500.
    int64_t randomTrailer(size_t packetSize) const;

    // Frames a handshake message (MACs already written): S random bytes, the message with
    // header protection applied, then `trailer` random bytes (negative means none).
    Error BuildHandshakeDatagram(uint32_t kind, std::span<const uint8_t> message, int64_t trailer,
                                 std::vector<uint8_t>& out) const;
    // The same with the settings of `merged` (taken before the message's type value was checked
    // against them) and the trailer length asked for the datagram's prefix and message size.
    Error BuildHandshakeDatagram(const MergedWire& merged, uint32_t kind, std::span<const uint8_t> message,
                                 const std::function<int64_t(size_t packetSize)>& trailer,
                                 std::vector<uint8_t>& out) const;
    // Receive side: removes header protection from the classified message in place and
    // returns the message bytes (handshake kinds: exactly their size; transport: to the end).
    // Returns an empty span for an unknown or too short datagram.
    std::span<uint8_t> Unprotect(std::span<uint8_t> datagram, Classification& cls, Error& err) const;
    // The type mask of a datagram and its continuing cipher (none when protection is off).
    Error TypeMask(std::span<const uint8_t> datagram, std::array<uint8_t, 4>& mask,
                   std::unique_ptr<HeaderCipher>& cipher) const;
    Error TypeMask(const MergedWire& merged, std::span<const uint8_t> datagram, std::array<uint8_t, 4>& mask,
                   std::unique_ptr<HeaderCipher>& cipher) const;

    // Padding for an IP packet of n bytes behind an S4 prefix of `prefix` bytes: content padding
    // addition, else random trailers, else the standard multiple-of-16 padding under the MTU.
    size_t TransportPadding(size_t n, size_t prefix, uint32_t udpWindow, int mtu) const;
    size_t TransportPadding(size_t n, uint32_t udpWindow, int mtu) const {
        return TransportPadding(n, prefixFor(MessageTransportType), udpWindow, mtu);
    }
    // Seals a transport message in place. The IP packet of n bytes lies in `buffer` at `packetAt`
    // (where it was read, behind the prefix in force then); it is moved behind the prefix of
    // `merged` when that differs. The datagram becomes buffer[0, total): the S4 random bytes, the
    // header with a type drawn from H4, the sealed packet and `padding` zero bytes, the tag, and
    // header protection over the 16 header bytes. Fails, writing nothing, when it does not fit.
    Error SealTransport(const MergedWire& merged, const Keypair& keypair, uint64_t counter, std::span<uint8_t> buffer,
                        size_t packetAt, size_t n, size_t padding, size_t& total) const;
    // A whole transport datagram in a vector of its own (the same framing as SealTransport).
    Error BuildTransportDatagram(const Keypair& keypair, uint64_t counter, std::span<const uint8_t> packet,
                                 size_t padding, std::vector<uint8_t>& out) const;

    uint32_t prefixFor(uint32_t kind) const;
    UintRange rangeFor(uint32_t kind) const;
};

}  // namespace kovex::device
