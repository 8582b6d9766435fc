/*
 * Builds and takes apart the datagrams of the device: a random prefix, a message whose type field
 * is a value from a configured range, and optional random trailing bytes or padding. When a header
 * protection key is set, a ChaCha20 stream seeded from the first bytes of the datagram masks the
 * handshake messages and the transport header. Work on one datagram uses a single MergedWire copy,
 * so prefix length, type ranges and key belong together even if the configuration changes
 * meanwhile. Unprotect() reverses the building steps on receipt. Junk and special packets are
 * gathered in a SendChunk, which is handed to the sender whenever the next datagram does not fit.
 */
#include "kovex/device/wire.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kovex/device/random.h"

namespace kovex::device {

HeaderCipher::HeaderCipher(const HeaderCipherKey& key, std::span<const uint8_t, HeaderCipherNonceSize> nonce)
    : key_(key.b) {
    std::memcpy(nonce_.data(), nonce.data(), nonce_.size());
}

// Wipes the key copy and the leftover keystream, so neither stays in freed memory.
HeaderCipher::~HeaderCipher() {
    setZero(key_);
    setZero(block_);
}

void HeaderCipher::refill() {
    // The stream function XORs into its input, so zeros must go in for the bare keystream to come
    // out; otherwise the previous block would be mixed in. The block counter moves on with each
    // call, so blocks do not repeat.
    block_.fill(0);
    crypto_stream_chacha20_ietf_xor_ic(block_.data(), block_.data(), block_.size(), nonce_.data(), counter_++,
                                       key_.data());
    used_ = 0;
}

// Keeps its place between calls: masking 4 bytes and then 12 gives the same as 16 at once.
// Unprotect() relies on this. XOR undoes itself, so the same call masks and unmasks.
void HeaderCipher::XORKeyStream(std::span<uint8_t> data) {
    for (uint8_t& b : data) {
        if (used_ == block_.size()) refill();
        b ^= block_[used_++];
    }
}

// Returns -1 when trailers are off, which callers must tell apart from 0, meaning on but without
// room. Otherwise the draw stays below the free space: window 1000 and packet 900 give 0 to 99.
int64_t randomTrailerFor(bool on, uint32_t window, size_t packetSize) {
    if (!on) return -1;
    if (window <= packetSize) return 0;
    return static_cast<int64_t>(FastBelow(window - packetSize));
}

int64_t randomPaddingAdditionFor(UintRange range, uint32_t window, size_t packetSize) {
    if (range.IsZero()) return -1;
    if (window < packetSize) return 0;
    uint64_t room = window - packetSize;
    // The drawn amount is cut to the space left: with room for 50 bytes, a draw of 80 becomes 50.
    return static_cast<int64_t>(std::min<uint64_t>(room, range.PickOne()));
}

// Returns how many bytes round the packet up to the padding multiple without passing the MTU. With
// a multiple of 16 and an MTU of 1420, 100 bytes need 12, and 1415 need 5 because the target 1424
// is capped at 1420. A larger packet counts by its remainder: 1500 is treated as 80. The bit mask
// works only for a power of two.
size_t calculatePaddingSize(size_t packetSize, int mtu) {
    size_t last = packetSize;
    if (mtu > 0 && last > static_cast<size_t>(mtu)) last %= static_cast<size_t>(mtu);
    size_t padded = (last + PaddingMultiple - 1) & ~(PaddingMultiple - 1);
    if (mtu > 0 && padded > static_cast<size_t>(mtu)) padded = static_cast<size_t>(mtu);
    return padded - last;
}

// Starts with one-value ranges, so until configured otherwise each message kind carries its plain
// type number.
WireSettings::WireSettings() {
    headers.init.Store(UintRange::Single(MessageInitiationType));
    headers.response.Store(UintRange::Single(MessageResponseType));
    headers.cookie.Store(UintRange::Single(MessageCookieReplyType));
    headers.transport.Store(UintRange::Single(MessageTransportType));
}

// An empty chunk accepts a datagram of any size, since sending it first would free nothing.
// Otherwise both the datagram count and the byte total must stay within their limits.
bool SendChunk::Fits(size_t n) const {
    return ends_.empty() || (ends_.size() < SendChunkDatagrams && Bytes() + n <= SendChunkBytes);
}

std::span<uint8_t> SendChunk::Append(size_t n) {
    // One allocation of the whole chunk: later datagrams never move the earlier ones.
    if (bytes_.size() < SendChunkBytes) bytes_.resize(SendChunkBytes);
    size_t at = Bytes();
    // Stores cumulative end offsets: datagrams of 100 and 40 bytes give 100 and 140, and
    // Datagrams() recovers the lengths from the differences. The returned span is for the caller
    // to fill.
    ends_.push_back(at + n);
    return std::span<uint8_t>(bytes_.data() + at, n);
}

// The spans point into the chunk's own buffer, so they are usable only as long as the chunk lives
// and is not refilled.
std::vector<std::span<const uint8_t>> SendChunk::Datagrams() const {
    std::vector<std::span<const uint8_t>> out;
    out.reserve(ends_.size());
    size_t at = 0;
    for (size_t end : ends_) {
        out.emplace_back(bytes_.data() + at, end - at);
        at = end;
    }
    return out;
}

namespace {
// Room for a datagram of n bytes, sending the chunk first when it is full.
Error makeRoom(SendChunk& chunk, size_t n, const ChunkSender& send) {
    if (chunk.Fits(n)) return Ok();
    // The caller appends straight after this without asking Fits() again, so the sender has to
    // leave the chunk with room when it reports success.
    return send(chunk);
}
}  // namespace

// Upper bound for what JunkPackets() can produce, used to check settings before they are stored.
// The upper limit is exclusive, hence the minus one: 40 and 70 give at most 69 per packet.
// Widening to 64 bits first keeps a large count from wrapping the product.
uint64_t MaxJunkBytes(uint32_t count, uint32_t jmin, uint32_t jmax) {
    uint64_t longest = jmax > jmin ? uint64_t(jmax) - 1 : jmin;
    return uint64_t(count) * std::min<uint64_t>(longest, MaxDatagramSize);
}

// Queues the configured number of random-filled datagrams. Full chunks are sent on the way, but
// what is in the chunk at the end stays there for the caller to send.
Error WireSettings::JunkPackets(SendChunk& chunk, const ChunkSender& send) const {
    uint32_t jmin = junk.min.load(std::memory_order_relaxed);
    uint32_t jmax = junk.max.load(std::memory_order_relaxed);
    uint32_t jc = junk.count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < jc; ++i) {
        // Jmax is an exclusive bound; Jmax at or below Jmin means exactly Jmin, never a wrapped range
        // (MaxJunkBytes bounds the same lengths).
        uint64_t len = jmin;
        if (jmax > jmin) len = jmin + FastBelow(static_cast<uint64_t>(jmax) - jmin);
        len = std::min<uint64_t>(len, MaxDatagramSize);
        if (auto err = makeRoom(chunk, static_cast<size_t>(len), send)) return err;
        CryptoRandom(chunk.Append(static_cast<size_t>(len)));
    }
    return Ok();
}

Error WireSettings::SpecialPackets(SendChunk& chunk, const ChunkSender& send) const {
    for (const auto& slot : ipackets) {
        auto chain = slot.load(std::memory_order_acquire);
        if (!chain) continue;
        // The chains run with an empty payload here, so their length is known beforehand and
        // exactly that much room is reserved. The loaded shared pointer keeps the chain alive if
        // its slot is replaced meanwhile.
        size_t len = chain->ObfuscatedLen(0);
        if (auto err = makeRoom(chunk, len, send)) return err;
        chain->Obfuscate(chunk.Append(len), {});
    }
    return Ok();
}

uint64_t WireSettings::SpecialPacketBytes(std::optional<size_t> slot,
                                          const std::shared_ptr<const ObfChain>& replacement) const {
    uint64_t total = 0;
    for (size_t i = 0; i < ipackets.size(); ++i) {
        // An empty optional equals no index, so without a slot the stored chains are counted as
        // they are. With one, the replacement counts instead, and a null replacement adds nothing.
        auto chain = slot == i ? replacement : ipackets[i].load(std::memory_order_acquire);
        if (chain) total += chain->ObfuscatedLen(0);
    }
    return total;
}

std::unique_ptr<HeaderCipher> MergedWire::Cipher(std::span<const uint8_t, HeaderCipherNonceSize> salt) const {
    // An all-zero key means header protection is off, and callers treat the null result as "leave
    // the bytes unmasked".
    if (key.IsZero()) return nullptr;
    return std::make_unique<HeaderCipher>(key, salt);
}

// Copies the settings under the shared lock that merge() in uapi.cpp takes exclusively. Take one
// copy per datagram and pass it along; calling this twice for the same datagram could yield two
// different prefixes or keys.
MergedWire WireSettings::Merged() const {
    MergedWire m;
    std::shared_lock lk(headerProtection.mutex);
    m.prefix[0] = paddings.init.load(std::memory_order_relaxed);
    m.prefix[1] = paddings.response.load(std::memory_order_relaxed);
    m.prefix[2] = paddings.cookie.load(std::memory_order_relaxed);
    m.prefix[3] = paddings.transport.load(std::memory_order_relaxed);
    m.types[0] = headers.init.Load();
    m.types[1] = headers.response.Load();
    m.types[2] = headers.cookie.Load();
    m.types[3] = headers.transport.Load();
    m.key = headerProtection.key;
    return m;
}

Error WireSettings::HeaderProtectionCipher(std::span<const uint8_t, HeaderCipherNonceSize> salt,
                                           std::unique_ptr<HeaderCipher>& out) const {
    HeaderCipherKey key;
    {
        std::shared_lock lk(headerProtection.mutex);
        key = headerProtection.key;
    }
    out.reset();
    if (!key.IsZero()) out = std::make_unique<HeaderCipher>(key, salt);
    // Clears the local key copy; the cipher has its own, which its destructor wipes.
    setZero(key.b);
    return Ok();
}

int64_t WireSettings::randomTrailer(size_t packetSize) const {
    return randomTrailerFor(randomTrailers.load(std::memory_order_relaxed), DefaultUdpWindow, packetSize);
}

// Reads the live value without the lock. Code that needs prefix, range and key to match should use
// the MergedWire versions. An unknown kind has no prefix.
uint32_t WireSettings::prefixFor(uint32_t kind) const {
    switch (kind) {
        case MessageInitiationType:
            return paddings.init.load(std::memory_order_relaxed);
        case MessageResponseType:
            return paddings.response.load(std::memory_order_relaxed);
        case MessageCookieReplyType:
            return paddings.cookie.load(std::memory_order_relaxed);
        case MessageTransportType:
            return paddings.transport.load(std::memory_order_relaxed);
        default:
            return 0;
    }
}

UintRange WireSettings::rangeFor(uint32_t kind) const {
    switch (kind) {
        case MessageInitiationType:
            return headers.init.Load();
        case MessageResponseType:
            return headers.response.Load();
        case MessageCookieReplyType:
            return headers.cookie.Load();
        case MessageTransportType:
            return headers.transport.Load();
        default:
            return {};
    }
}

namespace {
// Reads the type field as it would be after unmasking, leaving the packet untouched. A zero mask
// gives the plain bytes. The caller must have checked that four bytes exist at the offset.
uint32_t maskedType(std::span<const uint8_t> p, size_t off, const std::array<uint8_t, 4>& mask) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = p[off + i] ^ mask[i];
    return GetU32(b);
}
}  // namespace

Classification WireSettings::DeterminePacketTypeAndPadding(std::span<const uint8_t> packet,
                                                           std::array<uint8_t, 4> typeHash) const {
    return DeterminePacketTypeAndPadding(Merged(), packet, typeHash);
}

// Tries the handshake kinds first and transport last. Prefix lengths can differ between kinds, so
// the type field is looked for at a different offset for each, and the first kind whose length and
// range both match wins.
Classification WireSettings::DeterminePacketTypeAndPadding(const MergedWire& merged, std::span<const uint8_t> packet,
                                                           std::array<uint8_t, 4> typeHash) const {
    const size_t L = packet.size();
    const bool trailers = randomTrailers.load(std::memory_order_relaxed);
    struct Kind {
        uint32_t type;
        size_t size;
    };
    static constexpr Kind handshakeKinds[] = {{MessageInitiationType, MessageInitiationSize},
                                              {MessageResponseType, MessageResponseSize},
                                              {MessageCookieReplyType, MessageCookieReplySize}};
    for (const auto& k : handshakeKinds) {
        size_t s = merged.prefixFor(k.type);
        // With a prefix of 20 and a message of 100, a 120-byte packet fits, and a 130-byte one
        // fits only when trailers are on. This also guards the type read in the next line against
        // running past the packet.
        bool fits = L == s + k.size || (trailers && L > s + k.size);
        if (fits && merged.rangeFor(k.type).Contains(maskedType(packet, s, typeHash))) return {k.size, k.type, s};
    }
    size_t s4 = merged.prefixFor(MessageTransportType);
    if (L >= s4 + MessageTransportSize &&
        merged.rangeFor(MessageTransportType).Contains(maskedType(packet, s4, typeHash))) {
        return {MessageTransportSize, MessageTransportType, s4};
    }
    return {};
}

Error WireSettings::BuildHandshakeDatagram(uint32_t kind, std::span<const uint8_t> message, int64_t trailer,
                                           std::vector<uint8_t>& out) const {
    return BuildHandshakeDatagram(
        Merged(), kind, message, [trailer](size_t) { return trailer; }, out);
}

// Lays out random prefix, message and random trailer. The trailer callback receives the size of
// prefix plus message, and a negative answer counts as no trailer. The type field is copied as the
// caller wrote it; unlike SealTransport(), nothing is drawn from the range here.
Error WireSettings::BuildHandshakeDatagram(const MergedWire& merged, uint32_t kind, std::span<const uint8_t> message,
                                           const std::function<int64_t(size_t packetSize)>& trailer,
                                           std::vector<uint8_t>& out) const {
    size_t s = merged.prefixFor(kind);
    int64_t want = trailer(s + message.size());
    size_t t = want > 0 ? static_cast<size_t>(want) : 0;
    out.assign(s + message.size() + t, 0);
    CryptoRandom(std::span<uint8_t>(out.data(), s));
    std::memcpy(out.data() + s, message.data(), message.size());
    if (out.size() >= HeaderCipherNonceSize) {
        // The nonce is read from the prefix, so the prefix has to be filled with its random bytes
        // before this. Just the message is masked; the prefix stays readable because the receiver
        // needs it to derive the same stream.
        if (auto cipher = merged.Cipher(std::span<const uint8_t, HeaderCipherNonceSize>(out.data(), 12)))
            cipher->XORKeyStream(std::span<uint8_t>(out.data() + s, message.size()));
    }
    CryptoRandom(std::span<uint8_t>(out.data() + s + message.size(), t));
    return Ok();
}

// Chooses one padding rule: a configured content padding range comes first, then random trailers,
// then rounding to the padding multiple. A result of 0 from the first two is final, as only -1
// falls through to the rounding.
size_t WireSettings::TransportPadding(size_t n, size_t prefix, uint32_t udpWindow, int mtu) const {
    size_t packetSize = n + prefix + MessageTransportSize;
    int64_t p = -1;
    UintRange cpa = contentPaddingAddition.Load();
    if (!cpa.IsZero()) {
        p = randomPaddingAdditionFor(cpa, udpWindow, packetSize);
    } else if (randomTrailers.load(std::memory_order_relaxed)) {
        p = randomTrailerFor(true, udpWindow, packetSize);
    }
    if (p >= 0) return static_cast<size_t>(p);
    return calculatePaddingSize(n, mtu);
}

// Seals a packet in place inside the buffer: prefix, header, content with padding, then the tag.
// The total is set before the size check, so it also tells the needed size when the buffer is too
// small.
Error WireSettings::SealTransport(const MergedWire& merged, const Keypair& keypair, uint64_t counter,
                                  std::span<uint8_t> buffer, size_t packetAt, size_t n, size_t padding,
                                  size_t& total) const {
    const size_t s = merged.prefixFor(MessageTransportType);
    total = s + MessageTransportHeaderSize + n + padding + AeadTagSize;
    if (total > buffer.size()) return std::string("transport datagram does not fit the buffer");
    uint8_t* base = buffer.data();
    uint8_t* hdr = base + s;
    uint8_t* content = hdr + MessageTransportOffsetContent;
    // The packet was read behind the prefix in force then; the datagram takes the one in force now.
    if (n != 0 && base + packetAt != content) std::memmove(content, base + packetAt, n);
    CryptoRandom(std::span<uint8_t>(base, s));
    // A fresh value from the range for each datagram, so the type field need not repeat from one
    // packet to the next.
    PutU32(hdr, merged.rangeFor(MessageTransportType).PickOne());
    PutU32(hdr + MessageTransportOffsetReceiver, keypair.remoteIndex);
    PutU64(hdr + MessageTransportOffsetCounter, counter);
    std::memset(content + n, 0, padding);
    // Encrypts over the plaintext; the tag lands behind it in the space counted in the total.
    // Header masking follows as a separate step and covers the header alone, since the content is
    // already encrypted.
    keypair.Seal(counter, std::span<const uint8_t>(content, n + padding), content);
    if (total >= HeaderCipherNonceSize) {
        if (auto cipher = merged.Cipher(std::span<const uint8_t, HeaderCipherNonceSize>(base, 12)))
            cipher->XORKeyStream(std::span<uint8_t>(hdr, MessageTransportHeaderSize));
    }
    return Ok();
}

Error WireSettings::BuildTransportDatagram(const Keypair& keypair, uint64_t counter, std::span<const uint8_t> packet,
                                           size_t padding, std::vector<uint8_t>& out) const {
    // The same copy places the packet and is passed on to SealTransport(), so both use the same
    // prefix length.
    const MergedWire merged = Merged();
    const size_t at = merged.prefixFor(MessageTransportType) + MessageTransportHeaderSize;
    if (at + packet.size() + padding + AeadTagSize > MaxDatagramSize)
        return std::string("transport datagram exceeds the datagram limit");
    out.assign(at + packet.size() + padding + AeadTagSize, 0);
    if (!packet.empty()) std::memcpy(out.data() + at, packet.data(), packet.size());
    size_t total = 0;
    return SealTransport(merged, keypair, counter, out, at, packet.size(), padding, total);
}

Error WireSettings::TypeMask(std::span<const uint8_t> datagram, std::array<uint8_t, 4>& mask,
                             std::unique_ptr<HeaderCipher>& cipher) const {
    return TypeMask(Merged(), datagram, mask, cipher);
}

Error WireSettings::TypeMask(const MergedWire& merged, std::span<const uint8_t> datagram, std::array<uint8_t, 4>& mask,
                             std::unique_ptr<HeaderCipher>& cipher) const {
    mask = {0, 0, 0, 0};
    cipher.reset();
    // Too short to hold a nonce: the mask stays zero and there is no cipher, so the type is read
    // as plain bytes.
    if (datagram.size() < HeaderCipherNonceSize) return Ok();
    cipher = merged.Cipher(std::span<const uint8_t, HeaderCipherNonceSize>(datagram.data(), 12));
    // XORing zeros yields the first four keystream bytes, the ones that cover the type field. The
    // cipher is handed back standing at byte 4, which is where Unprotect() goes on.
    if (cipher) cipher->XORKeyStream(mask);
    return Ok();
}

// Finds the message in a received datagram and unmasks it in place; the result is a view into the
// same buffer. An empty result with no error means the datagram was too short or matched no known
// kind.
std::span<uint8_t> WireSettings::Unprotect(std::span<uint8_t> datagram, Classification& cls, Error& err) const {
    err.reset();
    cls = {};
    if (datagram.size() < MinMessageSize) return {};
    // One copy of the settings classifies and unmasks the datagram.
    const MergedWire merged = Merged();
    std::array<uint8_t, 4> mask;
    std::unique_ptr<HeaderCipher> cipher;
    if ((err = TypeMask(merged, datagram, mask, cipher))) return {};
    cls = DeterminePacketTypeAndPadding(merged, datagram, mask);
    if (cls.type == MessageUnknownType) return {};
    // A handshake message has a fixed size, so any trailer is cut off here. Transport keeps the
    // rest of the datagram, because its content length varies.
    size_t len = cls.type == MessageTransportType ? datagram.size() - cls.padding : cls.size;
    auto msg = datagram.subspan(cls.padding, len);
    if (cipher) {
        for (int i = 0; i < 4; ++i) msg[i] ^= mask[i];
        size_t protectedLen = cls.type == MessageTransportType ? MessageTransportHeaderSize : cls.size;
        // The type bytes were undone with the saved mask, so the stream continues at byte 4.
        // Restarting the cipher here would apply the wrong keystream to the remaining bytes.
        cipher->XORKeyStream(msg.subspan(4, protectedLen - 4));
    }
    return msg;
}

}  // namespace kovex::device
