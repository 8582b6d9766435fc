// TLS client objects shaped after well-known client stacks, and the certificate
// helpers shared by the tunnel client's modules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace hc::tls {

enum TlsClientProfile : int32_t {
    CHROME = 0,
    CHROME_CANARY = 1,
    SAFARI = 2,
    FIREFOX = 3,
    OKHTTP = 4,
    OPENSSL_DEFAULT = 5,
    BORINGSSL_DEFAULT = 6,
};

using VerifyCallback = int (*)(X509_STORE_CTX* ctx, void* arg);
using NewSessionCallback = int (*)(SSL* ssl, SSL_SESSION* session);

// Input of create_ssl. Views do not own; everything stays the caller's for the call.
struct SslParameters {
    TlsClientProfile profile = CHROME;
    int32_t quic = 0;                   // 1: the object is for a QUIC connection
    std::span<const uint8_t> alpn;      // ALPN list in TLS wire form
    const char* server_name = nullptr;  // NUL-terminated or null
    VerifyCallback verify_callback = nullptr;
    void* verify_arg = nullptr;
    bool post_quantum = false;                    // CHROME and CHROME_CANARY only
    std::span<const uint8_t> client_random;       // wanted ClientHello random or a prefix; empty for none
    std::span<const uint8_t> client_random_mask;  // empty for none
    NewSessionCallback new_session_callback = nullptr;
    SSL_SESSION* session = nullptr;  // offered for resumption; create_ssl takes its own reference
};

using SslPtr = bssl::UniquePtr<SSL>;
// Exactly one of the two: an owned connection object or an error text.
using CreateSslResult = std::variant<SslPtr, std::string>;

CreateSslResult create_ssl(const SslParameters& parameters);

// 1..6 give the profile of that value; everything else gives CHROME.
TlsClientProfile profile_from_int(int value);
std::string_view profile_name(TlsClientProfile profile);
// Name of the profile tagged on the connection; "unknown" for null or untagged.
std::string_view get_ssl_profile_name(const SSL* ssl);
// Tags the connection with its profile (the stored pointer is into a static table).
bool set_ssl_profile(SSL* ssl, TlsClientProfile profile);
// The process-wide ex-data index of the profile tag, made on first use.
int ssl_profile_ex_index();

// Name of a key-exchange group given by its TLS code point (what SSL_get_curve_id
// answers: 29 is "X25519"); "Unknown {:04x}" for any other.
std::string group_name(uint16_t group_id);
// The same group names, given by the library's NID (948 is "X25519").
std::string group_name_from_nid(int nid);

// One line per certificate: the leaf, then every other chain member by position.
std::string dump_certificate_chain(X509* leaf, STACK_OF(X509) * chain);

// The 32-byte ClientHello random made from a wanted prefix and a mask: mask bits 1
// keep the prefix bit, 0 take a random bit; bytes beyond the prefix are random.
// Empty when the random source fails.
std::optional<std::array<uint8_t, 32>> build_client_random(std::span<const uint8_t> prefix,
                                                           std::span<const uint8_t> mask);

// Whether this TLS library lets a caller choose the ClientHello random.
bool client_random_supported();

}  // namespace hc::tls

namespace hc {

// The random that proves knowledge of the endpoint's auth key: salt (16) || AES-128
// of SHA-256(server name) under HKDF(auth key, salt). An empty salt is drawn fresh.
std::pair<std::array<uint8_t, 32>, bool> derive_client_random(std::span<const uint8_t> auth_key,
                                                              const char* server_name, std::span<const uint8_t> salt);

// A store of the system trust anchors (Debian's CA bundle), or null.
X509_STORE* tls_create_system_store();
// Null on success, else a static text not to be freed. A null store means the system anchors.
const char* tls_verify_cert_chain(X509* cert, STACK_OF(X509) * chain, X509_STORE* store);
bool tls_verify_cert_host(X509* cert, const char* host);
bool tls_verify_cert_ip(X509* cert, const char* ip);

struct SerializedCertificate {
    uint8_t* data;
    uint32_t size;
};
struct SerializedCertificateChain {
    SerializedCertificate* entries;
    uint32_t count;
};

X509* tls_get_cert(X509_STORE_CTX* ctx);
STACK_OF(X509) * tls_get_chain(X509_STORE_CTX* ctx);
SerializedCertificate* tls_serialize_cert(X509* cert);
void tls_free_serialized_cert(SerializedCertificate* cert);
SerializedCertificateChain* tls_serialize_cert_chain(STACK_OF(X509) * chain);
void tls_free_serialized_chain(SerializedCertificateChain* chain);

}  // namespace hc
