#include "keelway/common/tls_helpers.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <brotli/decode.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>
#include <openssl/aes.h>
#include <openssl/bio.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/pool.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "keelway/common/socket_address.h"

// What this TLS library cannot do of the client profiles (each control is probed
// at build time; see tls/CMakeLists.txt). Everything else runs in the order below.
//
// All profiles:
//   - No ClientHello random setter: a wanted random (or one derived from an auth key)
//     cannot be sent, so create_ssl fails with "Failed to set client random" rather
//     than sending a random that proves nothing.
//   - Groups are set by NID (SSL_set1_curves). The library has no X25519MLKEM768 and
//     no ffdhe2048/ffdhe3072: those entries are dropped from the lists in place; key
//     shares go to the library's choice (the first group).
// CHROME, CHROME_CANARY:
//   - ALPS stays on the old code point 17513 (no switch to 17613).
//   - No requested trust anchor identifiers.
//   - post_quantum has no group to lead with, so the library's default groups stay
//     (x25519, P-256, P-384: G1 without its first entry).
//   - The GREASE value first in signature_algorithms is written by us into the
//     advertised preference list (TCP only, as the list itself).
// SAFARI:
//   - Cipher list C loses ECDHE-ECDSA-DES-CBC3-SHA and ECDHE-RSA-DES-CBC3-SHA
//     (unknown names), 15 of 17 suites stay in order.
//   - Groups G2 without X25519MLKEM768; no fixed extension order X1.
// FIREFOX:
//   - Groups G2 without X25519MLKEM768; no fixed extension order X2; no
//     record_size_limit, no delegated_credentials, no choice of key-share groups.
// OKHTTP:
//   - No fixed extension order X3.
// OPENSSL_DEFAULT:
//   - Cipher list E keeps only the names the library knows (no DHE-* suites, no
//     CBC suites with SHA-256/SHA-384), in order.
//   - Groups G4 without X25519MLKEM768, ffdhe2048 and ffdhe3072; no fixed
//     extension order X4; no encrypt_then_mac extension.
// BORINGSSL_DEFAULT: complete.
// QUIC objects (quic = 1) keep the QUIC context's TLS 1.3 minimum instead of lowering
// it to TLS 1.2 with the TCP profiles' version range.

namespace hc::tls {

namespace {

constexpr const char* CIPHERS_A =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr const char* CIPHERS_B =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr const char* CIPHERS_C =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:AES256-GCM-SHA384:AES128-GCM-SHA256:"
    "AES256-SHA:AES128-SHA:ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA";
constexpr const char* CIPHERS_D =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:DES-CBC3-SHA";
constexpr const char* CIPHERS_E =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:DHE-RSA-AES256-SHA256:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES256-SHA:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:DHE-RSA-AES128-SHA:AES256-GCM-SHA384:AES128-GCM-SHA256:"
    "AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA";

// IANA named groups of the profiles; the library takes NIDs, and 0 marks a group
// it does not have.
constexpr uint16_t GROUP_X25519MLKEM768 = 0x11EC;
constexpr uint16_t G1[] = {GROUP_X25519MLKEM768, 0x001D, 0x0017, 0x0018};
constexpr uint16_t G2[] = {GROUP_X25519MLKEM768, 0x001D, 0x0017, 0x0018, 0x0019};
constexpr uint16_t G3[] = {0x001D, 0x0017, 0x0018};
constexpr uint16_t G4[] = {GROUP_X25519MLKEM768, 0x001D, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101};

int group_nid(uint16_t iana) {
    switch (iana) {
        case 0x001D:
            return NID_X25519;
        case 0x0017:
            return NID_X9_62_prime256v1;
        case 0x0018:
            return NID_secp384r1;
        case 0x0019:
            return NID_secp521r1;
#ifdef HC_TLS_HAVE_NID_X25519MLKEM768
        case GROUP_X25519MLKEM768:
            return NID_X25519MLKEM768;
#endif
        default:
            return 0;
    }
}

constexpr uint16_t S0[] = {0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
constexpr uint16_t S1[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
constexpr uint16_t S2[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
constexpr uint16_t S3[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
constexpr uint16_t S4[] = {0x0905, 0x0906, 0x0904, 0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x081A,
                           0x081B, 0x081C, 0x0809, 0x080A, 0x080B, 0x0804, 0x0805, 0x0806, 0x0401,
                           0x0501, 0x0601, 0x0303, 0x0301, 0x0302, 0x0402, 0x0502, 0x0602};

#ifdef HC_TLS_HAVE_SSL_SET1_REQUESTED_TRUST_ANCHORS
std::vector<uint8_t> trust_anchor_ids() {
    std::vector<uint8_t> out;
    for (uint8_t n : {0x01, 0x06, 0x0D, 0x0E, 0x0F, 0x12, 0x13, 0x14}) {
        out.insert(out.end(), {5, 0x82, 0xDF, 0x13, 0x02, n});
    }
    for (uint8_t n : {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x12, 0x13}) {
        out.insert(out.end(), {8, 0x83, 0x9A, 0x64, 0x8C, 0x9B, 0x2D, 0x01, n});
    }
    for (uint8_t n : {0x01, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0F}) {
        out.insert(out.end(), {4, 0xD6, 0x79, 0x09, n});
    }
    return out;
}
#endif

// The strict lists keep only the names this library knows, in their order. Each
// name is probed once on a scratch context.
std::string known_ciphers(const char* list) {
    bssl::UniquePtr<SSL_CTX> probe(SSL_CTX_new(TLS_method()));
    std::string out;
    std::string_view rest{list};
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string name{rest.substr(0, colon)};
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (probe != nullptr && SSL_CTX_set_strict_cipher_list(probe.get(), name.c_str()) == 1) {
            if (!out.empty()) {
                out += ':';
            }
            out += name;
        }
    }
    ERR_clear_error();
    return out;
}

const std::string& cipher_list(TlsClientProfile profile) {
    static const std::string a = known_ciphers(CIPHERS_A);
    static const std::string b = known_ciphers(CIPHERS_B);
    static const std::string c = known_ciphers(CIPHERS_C);
    static const std::string d = known_ciphers(CIPHERS_D);
    static const std::string e = known_ciphers(CIPHERS_E);
    switch (profile) {
        case SAFARI:
            return c;
        case FIREFOX:
            return b;
        case OKHTTP:
            return d;
        case OPENSSL_DEFAULT:
            return e;
        default:
            return a;
    }
}

bool set_groups(SSL* ssl, std::span<const uint16_t> groups) {
#ifdef HC_TLS_HAVE_SSL_SET1_GROUP_IDS
    return SSL_set1_group_ids(ssl, groups.data(), groups.size()) == 1;
#else
    std::vector<int> nids;
    for (uint16_t g : groups) {
        if (int nid = group_nid(g); nid != 0) {
            nids.push_back(nid);
        }
    }
    return SSL_set1_curves(ssl, nids.data(), nids.size()) == 1;
#endif
}

int decompress_brotli_certificate(SSL*, CRYPTO_BUFFER** out, size_t uncompressed_len, const uint8_t* in,
                                  size_t in_len) {
    uint8_t* data = nullptr;
    CRYPTO_BUFFER* buffer = CRYPTO_BUFFER_alloc(&data, uncompressed_len);
    if (buffer == nullptr) {
        return 0;
    }
    size_t out_len = uncompressed_len;
    if (BrotliDecoderDecompress(in_len, in, &out_len, data) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_len != uncompressed_len) {
        CRYPTO_BUFFER_free(buffer);
        return 0;
    }
    *out = buffer;
    return 1;
}

bool is_ip_literal(const char* name) {
    return SocketAddress(std::string_view{name}).valid();
}

// A GREASE code point (RFC 8701): 0x?A?A with the same nibble twice.
uint16_t grease_value() {
    uint8_t b = 0;
    RAND_bytes(&b, 1);
    uint16_t v = uint16_t((b & 0xf0) | 0x0a);
    return uint16_t((v << 8) | v);
}

bool is_chrome(TlsClientProfile p) {
    return p == CHROME || p == CHROME_CANARY;
}
bool is_browser(TlsClientProfile p) {
    return p == CHROME || p == CHROME_CANARY || p == SAFARI || p == FIREFOX;
}

const int32_t PROFILE_TAGS[] = {0, 1, 2, 3, 4, 5, 6};

}  // namespace

bool client_random_supported() {
#ifdef HC_TLS_HAVE_SSL_SET_CLIENT_RANDOM
    return true;
#else
    return false;
#endif
}

std::optional<std::array<uint8_t, 32>> build_client_random(std::span<const uint8_t> prefix,
                                                           std::span<const uint8_t> mask) {
    std::vector<uint8_t> work(prefix.begin(), prefix.end());
    size_t m = std::min(work.size(), mask.size());
    if (m > 0) {
        std::vector<uint8_t> noise(m);
        if (RAND_bytes(noise.data(), m) != 1) {
            return std::nullopt;
        }
        for (size_t i = 0; i < m; ++i) {
            work[i] = uint8_t((work[i] & mask[i]) | (noise[i] & ~mask[i]));
        }
    }
    std::array<uint8_t, 32> out{};
    size_t used = std::min(work.size(), out.size());
    std::memcpy(out.data(), work.data(), used);
    if (used < out.size() && RAND_bytes(out.data() + used, out.size() - used) != 1) {
        return std::nullopt;
    }
    return out;
}

CreateSslResult create_ssl(const SslParameters& p) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    if (ctx == nullptr) {
        return std::string{"Failed to create SSL_CTX"};
    }
    // A verify callback always switches verification on, whatever its argument.
    if (p.verify_callback != nullptr) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx.get(), p.verify_callback, p.verify_arg);
    }
    if (SSL_CTX_set_alpn_protos(ctx.get(), p.alpn.data(), p.alpn.size()) != 0) {
        return std::string{"Failed to set ALPN protocols"};
    }
    if (p.new_session_callback != nullptr) {
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
        SSL_CTX_sess_set_new_cb(ctx.get(), p.new_session_callback);
    }
    const TlsClientProfile profile = p.profile;
    if (is_browser(profile) && SSL_CTX_add_cert_compression_alg(ctx.get(), TLSEXT_cert_compression_brotli, nullptr,
                                                                decompress_brotli_certificate) != 1) {
        return std::string{"Failed to add certificate compression algorithm"};
    }
    if (is_chrome(profile)) {
        SSL_CTX_set_permute_extensions(ctx.get(), 1);
    }
    const bool quic = p.quic == 1;
    if (!quic && is_browser(profile)) {
        SSL_CTX_set_grease_enabled(ctx.get(), 1);
    }
    if (quic && ngtcp2_crypto_boringssl_configure_client_context(ctx.get()) != 0) {
        return std::string{"Couldn't configure SSL object for QUIC"};
    }
    SslPtr ssl(SSL_new(ctx.get()));
    if (ssl == nullptr) {
        return std::string{"Failed to create SSL"};
    }
    SSL* s = ssl.get();
    if (p.server_name != nullptr && !is_ip_literal(p.server_name) && SSL_set_tlsext_host_name(s, p.server_name) != 1) {
        return std::string{"Failed to set SNI"};
    }
    if (!p.client_random.empty()) {
        auto random = build_client_random(p.client_random, p.client_random_mask);
        if (!random.has_value()) {
            return std::string{"Failed to generate random bytes for SSL"};
        }
#ifdef HC_TLS_HAVE_SSL_SET_CLIENT_RANDOM
        if (SSL_set_client_random(s, random->data(), random->size()) != 1) {
            return std::string{"Failed to set client random"};
        }
#else
        // Sending a random of the library's choice would silently drop the proof the
        // endpoint expects.
        return std::string{"Failed to set client random: the TLS library cannot choose the ClientHello random"};
#endif
    }

    if (profile != BORINGSSL_DEFAULT) {
        if (is_chrome(profile) || profile == FIREFOX) {
            SSL_set_enable_ech_grease(s, 1);
        }
        if (is_chrome(profile)) {
            std::string_view proto = quic ? "h3" : "h2";
            if (SSL_add_application_settings(s, reinterpret_cast<const uint8_t*>(proto.data()), proto.size(), nullptr,
                                             0) != 1) {
                return std::string{"Failed to add ALPS extension"};
            }
#ifdef HC_TLS_HAVE_SSL_SET_ALPS_USE_NEW_CODEPOINT
            SSL_set_alps_use_new_codepoint(s, 1);
#endif
#ifdef HC_TLS_HAVE_SSL_SET1_REQUESTED_TRUST_ANCHORS
            std::vector<uint8_t> anchors = trust_anchor_ids();
            if (SSL_set1_requested_trust_anchors(s, anchors.data(), anchors.size()) != 1) {
                return std::string{"Failed to set trust anchors"};
            }
#endif
        }
        if (profile == SAFARI) {
            SSL_set_options(s, SSL_OP_NO_TICKET);
        }
        if (SSL_set_strict_cipher_list(s, cipher_list(profile).c_str()) != 1) {
            return std::string{"Failed to set strict cipher list"};
        }
        // QUIC runs on TLS 1.3 only: the QUIC context's minimum stays.
        const uint16_t min_version = quic ? TLS1_3_VERSION : TLS1_2_VERSION;
        if (SSL_set_min_proto_version(s, min_version) != 1 || SSL_set_max_proto_version(s, TLS1_3_VERSION) != 1) {
            return std::string{"Failed to set SSL versions"};
        }
        std::span<const uint16_t> groups;
        bool keep_default_groups = false;
        switch (profile) {
            case CHROME:
            case CHROME_CANARY:
                // Without the post-quantum group the list would be the library's defaults.
                keep_default_groups = !p.post_quantum || group_nid(GROUP_X25519MLKEM768) == 0;
                groups = G1;
                break;
            case SAFARI:
            case FIREFOX:
                groups = G2;
                break;
            case OKHTTP:
                groups = G3;
                break;
            default:
                groups = G4;
                break;
        }
        if (!keep_default_groups && !set_groups(s, groups)) {
            return std::string{"Failed to set groups"};
        }
        if (!quic) {
            if (is_browser(profile)) {
                SSL_enable_signed_cert_timestamps(s);
            }
            if (profile == OPENSSL_DEFAULT) {
                if (SSL_set_verify_algorithm_prefs(s, S4, std::size(S4)) != 1) {
                    return std::string{"Failed to set signature algorithms"};
                }
            } else {
                if (SSL_set_tlsext_status_type(s, TLSEXT_STATUSTYPE_ocsp) != 1) {
                    return std::string{"Failed to set OCSP status extension"};
                }
                std::vector<uint16_t> prefs;
                switch (profile) {
                    case CHROME:
                    case CHROME_CANARY:
                        prefs.push_back(grease_value());
                        prefs.insert(prefs.end(), std::begin(S0), std::end(S0));
                        break;
                    case SAFARI:
                        prefs.assign(std::begin(S1), std::end(S1));
                        break;
                    case FIREFOX:
                        prefs.assign(std::begin(S2), std::end(S2));
                        break;
                    default:
                        prefs.assign(std::begin(S3), std::end(S3));
                        break;
                }
                if (SSL_set_verify_algorithm_prefs(s, prefs.data(), prefs.size()) != 1) {
                    return std::string{"Failed to set signature algorithms"};
                }
            }
        }
    }

    SSL_set_connect_state(s);
    if (p.session != nullptr) {
        SSL_set_session(s, p.session);
    }
    return ssl;
}

TlsClientProfile profile_from_int(int value) {
    if (value >= 1 && value <= 6) {
        return TlsClientProfile(value);
    }
    return CHROME;
}

std::string_view profile_name(TlsClientProfile profile) {
    switch (profile) {
        case CHROME:
            return "CHROME";
        case CHROME_CANARY:
            return "CHROME_CANARY";
        case SAFARI:
            return "SAFARI";
        case FIREFOX:
            return "FIREFOX";
        case OKHTTP:
            return "OKHTTP";
        case OPENSSL_DEFAULT:
            return "OPENSSL_DEFAULT";
        case BORINGSSL_DEFAULT:
            return "BORINGSSL_DEFAULT";
    }
    return "unknown";
}

int ssl_profile_ex_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool set_ssl_profile(SSL* ssl, TlsClientProfile profile) {
    if (ssl == nullptr || profile < CHROME || profile > BORINGSSL_DEFAULT) {
        return false;
    }
    return SSL_set_ex_data(ssl, ssl_profile_ex_index(), const_cast<int32_t*>(&PROFILE_TAGS[profile])) == 1;
}

std::string_view get_ssl_profile_name(const SSL* ssl) {
    if (ssl == nullptr) {
        return "unknown";
    }
    const auto* tag = static_cast<const int32_t*>(SSL_get_ex_data(ssl, ssl_profile_ex_index()));
    if (tag == nullptr) {
        return "unknown";
    }
    return profile_name(TlsClientProfile(*tag));
}

namespace {

struct GroupNameEntry {
    int nid;           // the library's identifier
    uint16_t iana_id;  // the TLS code point, as SSL_get_curve_id gives it
    const char* name;
};

constexpr GroupNameEntry kGroupNames[] = {
    {415, 23, "P-256"}, {713, 21, "P-224"},  {715, 24, "P-384"},
    {716, 25, "P-521"}, {948, 29, "X25519"}, {965, 0x11ec, "X25519MLKEM768"},
};

}  // namespace

std::string group_name(uint16_t group_id) {
    for (const auto& entry : kGroupNames) {
        if (entry.iana_id == group_id) {
            return entry.name;
        }
    }
    return fmt::format("Unknown {:04x}", group_id);
}

std::string group_name_from_nid(int nid) {
    for (const auto& entry : kGroupNames) {
        if (entry.nid == nid) {
            return entry.name;
        }
    }
    return fmt::format("Unknown {:04x}", unsigned(nid));
}

namespace {

std::string asn1_time_text(const ASN1_TIME* time) {
    if (time == nullptr) {
        return "<null>";
    }
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        return "<error>";
    }
    ASN1_TIME_print(bio.get(), time);
    char buf[64];
    int n = BIO_read(bio.get(), buf, sizeof(buf) - 1);
    if (n <= 0) {
        return "<error>";
    }
    return std::string(buf, size_t(n));
}

std::string certificate_line(const char* label, X509* cert) {
    char subject[256] = "";
    char issuer[256] = "";
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    std::string digest;
    if (X509_digest(cert, EVP_sha256(), md, &md_len) == 1) {
        for (unsigned i = 0; i < md_len && i < 32; ++i) {
            digest += fmt::format("{:02x}", md[i]);
        }
    }
    std::string not_before = asn1_time_text(X509_get0_notBefore(cert));
    std::string not_after = asn1_time_text(X509_get0_notAfter(cert));
    char line[800];
    int n = std::snprintf(line, sizeof(line), "%s: Subject: %s, Issuer: %s, SHA256: %s, NotBefore: %s, NotAfter: %s",
                          label, subject, issuer, digest.c_str(), not_before.c_str(), not_after.c_str());
    if (n < 0) {
        return {};
    }
    return std::string(line, std::min(size_t(n), sizeof(line) - 1));
}

}  // namespace

std::string dump_certificate_chain(X509* leaf, STACK_OF(X509) * chain) {
    if (leaf == nullptr) {
        return {};
    }
    std::string out = certificate_line("Leaf", leaf);
    if (chain != nullptr) {
        for (size_t i = 0; i < sk_X509_num(chain); ++i) {
            X509* member = sk_X509_value(chain, i);
            if (member == leaf) {
                continue;
            }
            out += '\n';
            out += certificate_line(fmt::format("Chain[{}]", i).c_str(), member);
        }
    }
    return out;
}

}  // namespace hc::tls

namespace hc {

namespace {
// HKDF info shared with the endpoint, which derives the same key.
constexpr char CLIENT_RANDOM_LABEL[] = "keelway-client-random-v1";
static_assert(sizeof(CLIENT_RANDOM_LABEL) - 1 == 24);
constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

std::pair<std::array<uint8_t, 32>, bool> derive_client_random(std::span<const uint8_t> auth_key,
                                                              const char* server_name, std::span<const uint8_t> salt) {
    std::pair<std::array<uint8_t, 32>, bool> result{};
    auto& out = result.first;
    if (server_name == nullptr || server_name[0] == '\0') {
        return result;
    }
    if (salt.size() == 16) {
        std::memcpy(out.data(), salt.data(), 16);
    } else if (salt.empty()) {
        if (RAND_bytes(out.data(), 16) != 1) {
            return result;
        }
    } else {
        return result;
    }
    uint8_t h[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(server_name), std::strlen(server_name), h);
    uint8_t k[16];
    AES_KEY aes;
    bool ok = HKDF(k, sizeof(k), EVP_sha256(), auth_key.data(), auth_key.size(), out.data(), 16,
                   reinterpret_cast<const uint8_t*>(CLIENT_RANDOM_LABEL), sizeof(CLIENT_RANDOM_LABEL) - 1) == 1 &&
              AES_set_encrypt_key(k, 128, &aes) == 0;
    if (ok) {
        AES_encrypt(h, out.data() + 16, &aes);
    }
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(&aes, sizeof(aes));
    result.second = ok;
    return result;
}

X509_STORE* tls_create_system_store() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
    }
    if (X509_STORE_load_locations(store, SYSTEM_CA_BUNDLE, nullptr) != 1) {
        ERR_clear_error();
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

const char* tls_verify_cert_chain(X509* cert, STACK_OF(X509) * chain, X509_STORE* store) {
    X509_STORE* own = nullptr;
    if (store == nullptr) {
        own = tls_create_system_store();
        store = own;
    }
    const char* error = nullptr;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx == nullptr || store == nullptr || X509_STORE_CTX_init(ctx, store, cert, chain) != 1) {
        error = "Can't verify certificate chain: can't initialize STORE_CTX";
    } else if (X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER) != 1) {
        error = "Can't verify certificate chain: can't set STORE_CTX purpose";
    } else if (X509_verify_cert(ctx) <= 0) {
        error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(own);
    ERR_clear_error();
    return error;
}

bool tls_verify_cert_host(X509* cert, const char* host) {
    return host != nullptr && X509_check_host(cert, host, std::strlen(host), 0, nullptr) == 1;
}

bool tls_verify_cert_ip(X509* cert, const char* ip) {
    return ip != nullptr && X509_check_ip_asc(cert, ip, 0) == 1;
}

X509* tls_get_cert(X509_STORE_CTX* ctx) {
    return X509_STORE_CTX_get0_cert(ctx);
}

STACK_OF(X509) * tls_get_chain(X509_STORE_CTX* ctx) {
    return X509_STORE_CTX_get0_untrusted(ctx);
}

SerializedCertificate* tls_serialize_cert(X509* cert) {
    uint8_t* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) {
        OPENSSL_free(der);
        return nullptr;
    }
    auto* out = new SerializedCertificate{new uint8_t[size_t(len)], uint32_t(len)};
    std::memcpy(out->data, der, size_t(len));
    OPENSSL_free(der);
    return out;
}

void tls_free_serialized_cert(SerializedCertificate* cert) {
    if (cert != nullptr) {
        delete[] cert->data;
        delete cert;
    }
}

SerializedCertificateChain* tls_serialize_cert_chain(STACK_OF(X509) * chain) {
    if (chain == nullptr) {
        return nullptr;
    }
    size_t n = sk_X509_num(chain);
    auto* out = new SerializedCertificateChain{new SerializedCertificate[n]{}, 0};
    for (size_t i = 0; i < n; ++i) {
        SerializedCertificate* one = tls_serialize_cert(sk_X509_value(chain, i));
        if (one == nullptr) {
            tls_free_serialized_chain(out);
            return nullptr;
        }
        out->entries[i] = *one;
        out->count = uint32_t(i + 1);
        delete one;
    }
    return out;
}

void tls_free_serialized_chain(SerializedCertificateChain* chain) {
    if (chain == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < chain->count; ++i) {
        delete[] chain->entries[i].data;
    }
    delete[] chain->entries;
    delete chain;
}

}  // namespace hc
