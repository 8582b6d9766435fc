// A DNSCrypt resolver as the client knows it, and its certificates: one read from a
// TXT record, and the choice of the one to use among those a resolver publishes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "keelway/common/error.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/dnscrypt/dnscrypt_cipher.h"
#include "keelway/dns/net/socket_factory.h"

namespace hc::dns::dnscrypt {

using ClientMagicArray = std::array<uint8_t, 8>;

struct CertInfo {
    uint32_t serial = 0;
    KeyArray resolver_public_key{};   // the resolver's short-term X25519 key
    KeyArray shared_key{};            // of the client's secret key and resolver_public_key
    ClientMagicArray client_magic{};  // starts every query encrypted with this certificate
    CryptoConstruction construction = CryptoConstruction::UNDEFINED;
    uint32_t ts_start = 0;  // validity, seconds since the Unix epoch, both ends included
    uint32_t ts_end = 0;
};

struct ServerInfo {
    enum TxtToCertInfoError {
        TTCIE_TOO_SHORT = 0,
        TTCIE_INVALID_MAGIC = 1,
        TTCIE_UNSUPPORTED_CONSTRUCTION = 2,
        TTCIE_INCORRECT_SIGNATURE = 3,
        TTCIE_NOT_VALID_YET = 4,
        TTCIE_EXPIRED = 5,
        TTCIE_SHARED_KEY = 6,
    };
    enum FetchError {
        FE_INVALID_PUBLIC_KEY_LENGTH = 0,
        FE_DNS_REQUEST_FAILED = 1,
        FE_NO_USABLE_CERTIFICATE = 2,
    };
    enum EncryptError {
        EE_QUESTION_TOO_LARGE = 0,
        EE_PAD = 1,
        EE_AEAD_SEAL = 2,
    };
    enum DecryptError {
        DE_INVALID_SIZE_OR_PREFIX = 0,
        DE_UNEXPECTED_NONCE = 1,
        DE_AEAD_OPEN = 2,
        DE_UNPAD = 3,
    };
    using TxtToCertInfoResult = Result<CertInfo, TxtToCertInfoError>;
    // The chosen certificate and the time its query took.
    using FetchResult = Result<std::pair<CertInfo, Millis>, FetchError>;
    // The encrypted query and its 12-byte client nonce half.
    using EncryptResult = Result<std::pair<Uint8Vector, Uint8Vector>, EncryptError>;
    using DecryptResult = Result<Uint8Vector, DecryptError>;

    KeyArray secret_key{};  // the client's X25519 key pair for this resolver
    KeyArray public_key{};
    Uint8Vector server_public_key;  // the provider's Ed25519 key; 32 bytes
    std::string server_address;     // "host:port"
    std::string provider_name;      // ends with a dot
    CertInfo server_cert;           // the certificate in use

    // One certificate from the character strings of a record, joined; needs a 32-byte
    // server_public_key.
    TxtToCertInfoResult txt_to_cert_info(const ldns_rr& record) const;

    // The certificate to use among the records of an answer section: the highest serial,
    // then XChaCha20-Poly1305 over XSalsa20-Poly1305, the first of equals; every record
    // passed over is logged. Nothing when no record holds a usable certificate.
    std::optional<CertInfo> select_cert(const ldns_rr_list* answer) const;

    // Queries the resolver at server_address for the TXT records of provider_name over the
    // transport the socket parameters name, and chooses among their certificates. Changes
    // nothing here; the object must stay alive and unchanged until the task ends.
    coro::Task<FetchResult> fetch_current_dnscrypt_cert(EventLoop& loop, Millis timeout, const SocketFactory* factory,
                                                        SocketFactory::SocketParameters parameters) const;

    // A plain query in wire form as a DNSCrypt query for server_cert, padded for the transport.
    EncryptResult encrypt(utils::TransportProtocol protocol, Uint8View query) const;
    // The plain response of a DNSCrypt response to the query that got this client nonce
    // half. A response over UDP is at most 4,144 bytes; over TCP it may take all that
    // its length prefix allows (65,535), as large answers go there after a truncated one.
    DecryptResult decrypt(utils::TransportProtocol protocol, Uint8View response, Uint8View client_nonce) const;
};

std::string_view code_text(ServerInfo::TxtToCertInfoError code);
std::string_view code_text(ServerInfo::FetchError code);
std::string_view code_text(ServerInfo::EncryptError code);
std::string_view code_text(ServerInfo::DecryptError code);

// The wall clock of the validity check in whole seconds since the Unix epoch; tests
// replace it (nullptr restores the system clock).
using WallClockFn = int64_t (*)();
void set_wall_clock(WallClockFn clock);
// The current value of that clock.
int64_t wall_clock_seconds();

// The random byte that varies the padding of TCP queries; tests replace it (nullptr
// restores the secure random source).
using PaddingRandomFn = uint8_t (*)();
void set_padding_random(PaddingRandomFn random);

}  // namespace hc::dns::dnscrypt
