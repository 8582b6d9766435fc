// Encryption of DNSCrypt queries with their padding, and decryption of responses.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"

namespace hc::dns::dnscrypt {

std::string_view code_text(ServerInfo::EncryptError code) {
    switch (code) {
        case ServerInfo::EE_QUESTION_TOO_LARGE:
            return "Question too large; cannot be padded";
        case ServerInfo::EE_PAD:
            return "Pad error";
        case ServerInfo::EE_AEAD_SEAL:
            return "AEAD seal error";
    }
    return {};
}

std::string_view code_text(ServerInfo::DecryptError code) {
    switch (code) {
        case ServerInfo::DE_INVALID_SIZE_OR_PREFIX:
            return "Invalid message size or prefix";
        case ServerInfo::DE_UNEXPECTED_NONCE:
            return "Unexpected nonce";
        case ServerInfo::DE_AEAD_OPEN:
            return "AEAD open error";
        case ServerInfo::DE_UNPAD:
            return "Unpad error";
    }
    return {};
}

namespace {

constexpr size_t kClientMagicSize = 8;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kNonceHalfSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kQueryOverhead = kClientMagicSize + kPublicKeySize + kNonceHalfSize + kTagSize;  // 68
constexpr size_t kMinUdpQuerySize = 256;
constexpr size_t kPaddingBlock = 64;
constexpr size_t kMaxQuerySize = 1252;
constexpr size_t kMaxTcpPadding = 256;
constexpr uint8_t kPaddingMarker = 0x80;

constexpr uint8_t kResolverMagic[8] = {0x72, 0x36, 0x66, 0x6e, 0x76, 0x57, 0x6a, 0x38};  // "r6fnvWj8"
constexpr size_t kResponseNonceOffset = 8;
constexpr size_t kResponseSealedOffset = 32;
constexpr size_t kMinResponseSize = 65;
constexpr size_t kMaxUdpResponseSize = 4144;
constexpr size_t kMaxTcpResponseSize = 65535;
constexpr size_t kMinPlainResponseSize = 17;

uint8_t secure_random_byte() {
    uint8_t byte = 0;
    randombytes_buf(&byte, 1);
    return byte;
}

std::atomic<PaddingRandomFn> g_padding_random{&secure_random_byte};

}  // namespace

void set_padding_random(PaddingRandomFn random) {
    g_padding_random.store(random != nullptr ? random : &secure_random_byte);
}

ServerInfo::EncryptResult ServerInfo::encrypt(utils::TransportProtocol protocol, Uint8View query) const {
    Uint8Vector client_nonce(kNonceHalfSize);
    randombytes_buf(client_nonce.data(), client_nonce.size());

    size_t total = query.size() + kQueryOverhead;
    if (protocol == utils::TP_TCP) {
        total += g_padding_random.load()();
    } else {
        total = std::max(total, kMinUdpQuerySize);
    }
    total = std::min((total + kPaddingBlock - 1) / kPaddingBlock * kPaddingBlock, kMaxQuerySize);
    if (total < query.size() + kQueryOverhead + 1 && total < kMaxQuerySize) {
        // A query that fills a block exactly leaves no room for the padding marker:
        // it takes the next block, so only a query beyond the cap is refused.
        total = std::min(total + kPaddingBlock, kMaxQuerySize);
    }
    if (const size_t longest = query.size() + kQueryOverhead + kMaxTcpPadding;
        protocol == utils::TP_TCP && total > longest) {
        // Resolvers refuse more padding than that (dnsdist answers with an empty
        // message): the random length rounded up may overshoot it by up to a block, and
        // then the block boundary below it serves, at least 193 bytes of padding.
        total = longest / kPaddingBlock * kPaddingBlock;
    }
    if (total < query.size() + kQueryOverhead + 1) {
        return make_error(EE_QUESTION_TOO_LARGE);
    }

    // ISO/IEC 7816-4 padding: the marker 0x80, then zero bytes up to the padded size.
    // (Written here: libsodium's constant-time padding loop cost more than the sealing.)
    const size_t padded_size = total - kQueryOverhead;
    if (padded_size <= query.size()) {
        return make_error(EE_PAD);
    }
    Uint8Vector padded(padded_size, 0);
    std::memcpy(padded.data(), query.data(), query.size());
    padded[query.size()] = kPaddingMarker;

    nonce_array nonce{};
    std::memcpy(nonce.data(), client_nonce.data(), kNonceHalfSize);
    auto sealed = cipher_seal(server_cert.construction, padded, nonce, server_cert.shared_key);
    if (sealed.has_error()) {
        return make_error(EE_AEAD_SEAL, {}, sealed.error());
    }

    Uint8Vector out;
    out.reserve(total);
    out.insert(out.end(), server_cert.client_magic.begin(), server_cert.client_magic.end());
    out.insert(out.end(), public_key.begin(), public_key.end());
    out.insert(out.end(), client_nonce.begin(), client_nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return std::pair{std::move(out), std::move(client_nonce)};
}

ServerInfo::DecryptResult ServerInfo::decrypt(utils::TransportProtocol protocol, Uint8View response,
                                              Uint8View client_nonce) const {
    const size_t max_size = protocol == utils::TP_TCP ? kMaxTcpResponseSize : kMaxUdpResponseSize;
    if (response.size() < kMinResponseSize || response.size() > max_size ||
        std::memcmp(response.data(), kResolverMagic, sizeof kResolverMagic) != 0) {
        return make_error(DE_INVALID_SIZE_OR_PREFIX);
    }
    if (client_nonce.size() != kNonceHalfSize ||
        std::memcmp(response.data() + kResponseNonceOffset, client_nonce.data(), kNonceHalfSize) != 0) {
        return make_error(DE_UNEXPECTED_NONCE);
    }
    nonce_array nonce{};
    std::memcpy(nonce.data(), response.data() + kResponseNonceOffset, nonce.size());
    auto opened =
        cipher_open(server_cert.construction, response.subspan(kResponseSealedOffset), nonce, server_cert.shared_key);
    if (opened.has_error()) {
        return make_error(DE_AEAD_OPEN, {}, opened.error());
    }
    // The last byte that is not zero must be the padding marker; it and what follows go.
    Uint8Vector plain = std::move(opened.value());
    size_t end = plain.size();
    while (end > 0 && plain[end - 1] == 0) {
        --end;
    }
    if (end == 0 || plain[end - 1] != kPaddingMarker || end - 1 < kMinPlainResponseSize) {
        return make_error(DE_UNPAD);
    }
    plain.resize(end - 1);
    return plain;
}

}  // namespace hc::dns::dnscrypt
