/*
 * Obtains a resolver's certificate and decides which of the published ones to use. The fetch sends
 * a TXT query for the provider name, select_cert walks the answer, and txt_to_cert_info checks a
 * single record and derives the key shared with the resolver. The provider key and the client's
 * secret key must be set beforehand, as the signature check and the key derivation read them. The
 * wall clock is shared by the whole process and can be swapped while other threads read it.
 */
#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "keelway/common/logger.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/time_utils.h"
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"

namespace hc::dns::dnscrypt {

std::string_view code_text(ServerInfo::TxtToCertInfoError code) {
    switch (code) {
        case ServerInfo::TTCIE_TOO_SHORT:
            return "Certificate is too short";
        case ServerInfo::TTCIE_INVALID_MAGIC:
            return "Invalid cert magic";
        case ServerInfo::TTCIE_UNSUPPORTED_CONSTRUCTION:
            return "Unsupported crypto construction";
        case ServerInfo::TTCIE_INCORRECT_SIGNATURE:
            return "Incorrect signature";
        case ServerInfo::TTCIE_NOT_VALID_YET:
            return "Certificate is not valid yet";
        case ServerInfo::TTCIE_EXPIRED:
            return "Certificate is expired";
        case ServerInfo::TTCIE_SHARED_KEY:
            return "Error calculating shared key";
    }
    return {};
}

std::string_view code_text(ServerInfo::FetchError code) {
    switch (code) {
        case ServerInfo::FE_INVALID_PUBLIC_KEY_LENGTH:
            return "Invalid public key length";
        case ServerInfo::FE_DNS_REQUEST_FAILED:
            return "DNS request for server cert info failed";
        case ServerInfo::FE_NO_USABLE_CERTIFICATE:
            return "No usable certificate found";
    }
    return {};
}

namespace {

constexpr size_t kCertMinSize = 124;
constexpr size_t kSignatureOffset = 8;
constexpr size_t kSignedOffset = 72;
// The signed part runs from byte 72 to byte 124, which makes 52 bytes.
constexpr size_t kSignedSize = kCertMinSize - kSignedOffset;
constexpr const char* kTimePattern = "%Y-%m-%d %H:%M:%S GMT";
constexpr std::string_view kFetchName = "fetch_current_dnscrypt_cert";

int64_t system_clock_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::atomic<WallClockFn> g_wall_clock{&system_clock_seconds};

// Built on the first call, which C++ makes thread-safe for a local static.
const Logger& logger() {
    static const Logger instance{"server_info"};
    return instance;
}

// Each byte is widened before the shift, so a high first byte does not land in the sign bit of an
// int. The bytes 0, 0, 1, 2 give 258.
uint32_t read_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The cast comes before the multiplication; in 32 bits the product would wrap from 4295 seconds
// on.
std::string format_seconds(uint32_t seconds) {
    return utils::format_gmtime(static_cast<TimePointUs>(seconds) * 1000000, kTimePattern);
}

}  // namespace

void set_wall_clock(WallClockFn clock) {
    // Null is replaced before storing, so the clock can be called without a check.
    g_wall_clock.store(clock != nullptr ? clock : &system_clock_seconds);
}

int64_t wall_clock_seconds() {
    return g_wall_clock.load()();
}

// The checks run from cheap to costly: length, magic and construction first, then the signature,
// the validity period and at last the key derivation. The first one that fails decides the error.
ServerInfo::TxtToCertInfoResult ServerInfo::txt_to_cert_info(const ldns_rr& record) const {
    Uint8Vector cert;
    for (size_t i = 0; i < ldns_rr_rd_count(&record); ++i) {
        const ldns_rdf* rdf = ldns_rr_rdf(&record, i);
        // A size below 2 leaves no room for a character after the length byte, so empty strings
        // and fields of other types add nothing.
        if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR || ldns_rdf_size(rdf) < 2) {
            continue;
        }
        const uint8_t* data = ldns_rdf_data(rdf);
        // A character string is its length byte and that many characters.
        size_t len = std::min<size_t>(data[0], ldns_rdf_size(rdf) - 1);
        // A certificate may be split over several strings: pieces of 100 and 24 bytes join to the
        // 124 needed below.
        cert.insert(cert.end(), data + 1, data + 1 + len);
    }
    if (cert.size() < kCertMinSize) {
        return make_error(TTCIE_TOO_SHORT);
    }
    if (std::memcmp(cert.data(), "DNSC", 4) != 0) {
        return make_error(TTCIE_INVALID_MAGIC);
    }
    // The number is big-endian, so the bytes 0 and 2 give 2.
    auto construction = static_cast<CryptoConstruction>((cert[4] << 8) | cert[5]);
    if (construction != CryptoConstruction::X_SALSA_20_POLY_1305 &&
        construction != CryptoConstruction::X_CHACHA_20_POLY_1305) {
        return make_error(TTCIE_UNSUPPORTED_CONSTRUCTION, std::string{enum_name(construction)});
    }
    // The length is tested first because the verification reads 32 bytes from the key pointer
    // whatever the vector holds.
    if (server_public_key.size() != crypto_sign_PUBLICKEYBYTES ||
        crypto_sign_verify_detached(cert.data() + kSignatureOffset, cert.data() + kSignedOffset, kSignedSize,
                                    server_public_key.data()) != 0) {
        return make_error(TTCIE_INCORRECT_SIGNATURE);
    }
    // The fields copied from here on fill the signed part exactly: key at 72, client magic at 104,
    // serial at 112, start at 116 and end at 120. They are read after the signature has been
    // accepted.
    CertInfo info;
    info.construction = construction;
    std::memcpy(info.resolver_public_key.data(), cert.data() + 72, info.resolver_public_key.size());
    std::memcpy(info.client_magic.data(), cert.data() + 104, info.client_magic.size());
    info.serial = read_be32(cert.data() + 112);
    info.ts_start = read_be32(cert.data() + 116);
    info.ts_end = read_be32(cert.data() + 120);

    // Both limits are widened to 64 bits for the comparison. With a start of 1000 and an end of
    // 2000, the times 1000 and 2000 pass, 999 is too early and 2001 is expired.
    int64_t now = g_wall_clock.load()();
    if (now < info.ts_start) {
        return make_error(TTCIE_NOT_VALID_YET, format_seconds(info.ts_start));
    }
    if (now > info.ts_end) {
        return make_error(TTCIE_EXPIRED, format_seconds(info.ts_end));
    }
    // Derived once here and kept with the certificate, so encrypt and decrypt reuse it for each
    // message. It belongs to the current secret_key: a new key pair needs a new certificate fetch.
    auto shared = cipher_shared_key(construction, secret_key, info.resolver_public_key);
    if (shared.has_error()) {
        return make_error(TTCIE_SHARED_KEY, {}, shared.error());
    }
    info.shared_key = shared.value();
    return info;
}

std::optional<CertInfo> ServerInfo::select_cert(const ldns_rr_list* answer) const {
    // Starts with serial 0 and an UNDEFINED construction, so a certificate with a higher serial
    // replaces it. If it is still UNDEFINED after the loop, no certificate was chosen.
    CertInfo best;
    // A missing answer section counts as an empty one and ends in nullopt.
    const size_t count = answer != nullptr ? ldns_rr_list_rr_count(answer) : 0;
    const Logger& log = logger();
    for (size_t i = 0; i < count; ++i) {
        const ldns_rr* record = ldns_rr_list_rr(answer, i);
        TxtToCertInfoResult cert = txt_to_cert_info(*record);
        // A record that fails is skipped instead of ending the search, since a resolver may list
        // an expired certificate beside a current one.
        if (cert.has_error()) {
            if (log.is_enabled(LOG_LEVEL_WARN)) {
                log.log(LOG_LEVEL_WARN, "{}: [{}] {}", kFetchName, provider_name, cert.error()->str());
            }
            continue;
        }
        // Serials 5, 7, 6 in this order leave 7 in place: 7 replaces 5, and 6 is passed over.
        if (cert->serial < best.serial) {
            if (log.is_enabled(LOG_LEVEL_WARN)) {
                log.log(LOG_LEVEL_WARN, "{}: [{}] Superseded by a previous certificate", kFetchName, provider_name);
            }
            continue;
        }
        if (cert->serial == best.serial) {
            // The preference rests on the numeric order of CryptoConstruction, so renumbering that
            // enum would change the choice. Equality also keeps the earlier certificate, which
            // makes the first of two equals win.
            if (cert->construction <= best.construction) {
                if (log.is_enabled(LOG_LEVEL_WARN)) {
                    log.log(LOG_LEVEL_WARN, "{}: [{}] Keeping the previous, preferred crypto construction", kFetchName,
                            provider_name);
                }
                continue;
            }
            if (log.is_enabled(LOG_LEVEL_WARN)) {
                log.log(LOG_LEVEL_WARN, "{}: [{}] Upgrading the construction from {} to {}", kFetchName, provider_name,
                        enum_name(best.construction), enum_name(cert->construction));
            }
        }
        best = cert.value();
    }
    if (best.construction == CryptoConstruction::UNDEFINED) {
        return std::nullopt;
    }
    return best;
}

namespace {

// The certificate query: TXT records of the provider name, recursion desired, a message
// id from the secure random source (ldns would draw it from random()), no EDNS record.
LdnsDecodeResult make_cert_query(const std::string& provider_name) {
    ldns_rdf* name = nullptr;
    ldns_status status = ldns_str2rdf_dname(&name, provider_name.c_str());
    if (status != LDNS_STATUS_OK) {
        return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(status));
    }
    // The packet takes over the name and frees it with itself, so freeing it here as well would be
    // a double free.
    ldns_pkt_ptr query{ldns_pkt_query_new(name, LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD)};
    if (query == nullptr) {
        return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(LDNS_STATUS_MEM_ERR));
    }
    // The bound is exclusive, so the id covers 0 to 65535.
    ldns_pkt_set_id(query.get(), static_cast<uint16_t>(randombytes_uniform(65536)));
    return query;
}

}  // namespace

coro::Task<ServerInfo::FetchResult> ServerInfo::fetch_current_dnscrypt_cert(
    EventLoop& loop, Millis timeout, const SocketFactory* factory, SocketFactory::SocketParameters parameters) const {
    // With a key of another length each certificate would fail its signature check, so the task
    // ends before using the network.
    if (server_public_key.size() != crypto_sign_PUBLICKEYBYTES) {
        co_return make_error(FE_INVALID_PUBLIC_KEY_LENGTH);
    }
    LdnsDecodeResult query = make_cert_query(provider_name);
    if (query.has_error()) {
        co_return make_error(FE_DNS_REQUEST_FAILED, {}, query.error());
    }
    const SocketAddress address = utils::str_to_socket_address(server_address);
    // A truncated reply is an error in this call and arrives as FE_DNS_REQUEST_FAILED; the
    // transport is not switched here.
    auto exchange = dns_exchange_from_ldns_pkt(loop, timeout, address, *query.value(), factory, std::move(parameters));
    DnsExchangeResult reply = co_await exchange;
    if (reply.has_error()) {
        co_return make_error(FE_DNS_REQUEST_FAILED, {}, reply.error());
    }
    // The answer list belongs to the reply packet, which must stay alive during the choice. The
    // chosen CertInfo is a copy and does not depend on it.
    std::optional<CertInfo> best = select_cert(ldns_pkt_answer(reply->first.get()));
    if (!best.has_value()) {
        co_return make_error(FE_NO_USABLE_CERTIFICATE);
    }
    co_return std::pair{*best, reply->second};
}

}  // namespace hc::dns::dnscrypt
