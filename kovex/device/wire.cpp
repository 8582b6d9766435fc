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

HeaderCipher::~HeaderCipher() {
    setZero(key_);
    setZero(block_);
}

void HeaderCipher::refill() {
    block_.fill(0);
    crypto_stream_chacha20_ietf_xor_ic(block_.data(), block_.data(), block_.size(), nonce_.data(), counter_++,
                                       key_.data());
    used_ = 0;
}

void HeaderCipher::XORKeyStream(std::span<uint8_t> data) {
    for (uint8_t& b : data) {
        if (used_ == block_.size()) refill();
        b ^= block_[used_++];
    }
}

int64_t randomTrailerFor(bool on, uint32_t window, size_t packetSize) {
    if (!on) return -1;
    if (window <= packetSize) return 0;
    return static_cast<int64_t>(FastBelow(window - packetSize));
}

int64_t randomPaddingAdditionFor(UintRange range, uint32_t window, size_t packetSize) {
    if (range.IsZero()) return -1;
    if (window < packetSize) return 0;
    uint64_t room = window - packetSize;
    return static_cast<int64_t>(std::min<uint64_t>(room, range.PickOne()));
}

size_t calculatePaddingSize(size_t packetSize, int mtu) {
    size_t last = packetSize;
    if (mtu > 0 && last > static_cast<size_t>(mtu)) last %= static_cast<size_t>(mtu);
    size_t padded = (last + PaddingMultiple - 1) & ~(PaddingMultiple - 1);
    if (mtu > 0 && padded > static_cast<size_t>(mtu)) padded = static_cast<size_t>(mtu);
    return padded - last;
}

WireSettings::WireSettings() {
    headers.init.Store(UintRange::Single(MessageInitiationType));
    headers.response.Store(UintRange::Single(MessageResponseType));
    headers.cookie.Store(UintRange::Single(MessageCookieReplyType));
    headers.transport.Store(UintRange::Single(MessageTransportType));
}

std::vector<std::vector<uint8_t>> WireSettings::JunkPackets() const {
    uint32_t jmin = junk.min.load(std::memory_order_relaxed);
    uint32_t jmax = junk.max.load(std::memory_order_relaxed);
    uint32_t jc = junk.count.load(std::memory_order_relaxed);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(std::min<uint32_t>(jc, 1024));
    for (uint32_t i = 0; i < jc; ++i) {
        // Jmax is an exclusive bound; Jmax at or below Jmin means exactly Jmin, never a wrapped range.
        uint64_t len = jmin;
        if (jmax > jmin) len = jmin + FastBelow(static_cast<uint64_t>(jmax) - jmin);
        len = std::min<uint64_t>(len, MaxDatagramSize);
        std::vector<uint8_t> pkt(static_cast<size_t>(len));
        CryptoRandom(pkt);
        out.push_back(std::move(pkt));
    }
    return out;
}

std::vector<std::vector<uint8_t>> WireSettings::SpecialPackets() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& slot : ipackets) {
        auto chain = slot.load(std::memory_order_acquire);
        if (chain) out.push_back(chain->SpecialPacket());
    }
    return out;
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
    setZero(key.b);
    return Ok();
}

int64_t WireSettings::randomTrailer(size_t packetSize) const {
    return randomTrailerFor(randomTrailers.load(std::memory_order_relaxed), DefaultUdpWindow, packetSize);
}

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
uint32_t maskedType(std::span<const uint8_t> p, size_t off, const std::array<uint8_t, 4>& mask) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = p[off + i] ^ mask[i];
    return GetU32(b);
}
}  // namespace

Classification WireSettings::DeterminePacketTypeAndPadding(std::span<const uint8_t> packet,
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
        size_t s = prefixFor(k.type);
        bool fits = L == s + k.size || (trailers && L > s + k.size);
        if (fits && rangeFor(k.type).Contains(maskedType(packet, s, typeHash))) return {k.size, k.type, s};
    }
    size_t s4 = prefixFor(MessageTransportType);
    if (L >= s4 + MessageTransportSize && rangeFor(MessageTransportType).Contains(maskedType(packet, s4, typeHash))) {
        return {MessageTransportSize, MessageTransportType, s4};
    }
    return {};
}

Error WireSettings::BuildHandshakeDatagram(uint32_t kind, std::span<const uint8_t> message, int64_t trailer,
                                           std::vector<uint8_t>& out) const {
    size_t s = prefixFor(kind);
    size_t t = trailer > 0 ? static_cast<size_t>(trailer) : 0;
    out.assign(s + message.size() + t, 0);
    CryptoRandom(std::span<uint8_t>(out.data(), s));
    std::memcpy(out.data() + s, message.data(), message.size());
    if (out.size() >= HeaderCipherNonceSize) {
        std::unique_ptr<HeaderCipher> cipher;
        if (auto err = HeaderProtectionCipher(std::span<const uint8_t, HeaderCipherNonceSize>(out.data(), 12), cipher))
            return err;
        if (cipher) cipher->XORKeyStream(std::span<uint8_t>(out.data() + s, message.size()));
    }
    CryptoRandom(std::span<uint8_t>(out.data() + s + message.size(), t));
    return Ok();
}

size_t WireSettings::TransportPadding(size_t n, uint32_t udpWindow, int mtu) const {
    size_t packetSize = n + prefixFor(MessageTransportType) + MessageTransportSize;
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

Error WireSettings::BuildTransportDatagram(const Keypair& keypair, uint64_t counter, std::span<const uint8_t> packet,
                                           size_t padding, std::vector<uint8_t>& out) const {
    size_t s = prefixFor(MessageTransportType);
    size_t total = s + MessageTransportHeaderSize + packet.size() + padding + AeadTagSize;
    if (total > MaxDatagramSize) return std::string("transport datagram exceeds the datagram limit");
    out.assign(total, 0);
    CryptoRandom(std::span<uint8_t>(out.data(), s));
    uint8_t* hdr = out.data() + s;
    PutU32(hdr, headers.transport.Load().PickOne());
    PutU32(hdr + MessageTransportOffsetReceiver, keypair.remoteIndex);
    PutU64(hdr + MessageTransportOffsetCounter, counter);
    uint8_t* content = hdr + MessageTransportOffsetContent;
    if (!packet.empty()) std::memcpy(content, packet.data(), packet.size());
    keypair.Seal(counter, std::span<const uint8_t>(content, packet.size() + padding), content);
    if (out.size() >= HeaderCipherNonceSize) {
        std::unique_ptr<HeaderCipher> cipher;
        if (auto err = HeaderProtectionCipher(std::span<const uint8_t, HeaderCipherNonceSize>(out.data(), 12), cipher))
            return err;
        if (cipher) cipher->XORKeyStream(std::span<uint8_t>(hdr, MessageTransportHeaderSize));
    }
    return Ok();
}

Error WireSettings::TypeMask(std::span<const uint8_t> datagram, std::array<uint8_t, 4>& mask,
                             std::unique_ptr<HeaderCipher>& cipher) const {
    mask = {0, 0, 0, 0};
    cipher.reset();
    if (datagram.size() < HeaderCipherNonceSize) return Ok();
    if (auto err = HeaderProtectionCipher(std::span<const uint8_t, HeaderCipherNonceSize>(datagram.data(), 12), cipher))
        return err;
    if (cipher) cipher->XORKeyStream(mask);
    return Ok();
}

std::span<uint8_t> WireSettings::Unprotect(std::span<uint8_t> datagram, Classification& cls, Error& err) const {
    err.reset();
    cls = {};
    if (datagram.size() < MinMessageSize) return {};
    std::array<uint8_t, 4> mask;
    std::unique_ptr<HeaderCipher> cipher;
    if ((err = TypeMask(datagram, mask, cipher))) return {};
    cls = DeterminePacketTypeAndPadding(datagram, mask);
    if (cls.type == MessageUnknownType) return {};
    size_t len = cls.type == MessageTransportType ? datagram.size() - cls.padding : cls.size;
    auto msg = datagram.subspan(cls.padding, len);
    if (cipher) {
        for (int i = 0; i < 4; ++i) msg[i] ^= mask[i];
        size_t protectedLen = cls.type == MessageTransportType ? MessageTransportHeaderSize : cls.size;
        cipher->XORKeyStream(msg.subspan(4, protectedLen - 4));
    }
    return msg;
}

}  // namespace kovex::device
