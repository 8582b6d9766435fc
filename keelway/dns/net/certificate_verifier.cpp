/*
 * Decides whether a server's certificate is acceptable, by host name, chain and pinned
 * fingerprints; no value means success, a string tells the failure. Both verifiers check the host
 * name first and take the leaf and the sent certificates from the given context. DefaultVerifier
 * builds a chain to its CA store and then compares pins, while ApplicationVerifier compares pins
 * on the issuer path and leaves the final decision to a callback. Pins are matched only against
 * sent certificates that belong to the chain in question.
 */
#include "keelway/dns/net/certificate_verifier.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_helpers.h"

namespace hc::dns {

namespace {

using Digest = std::array<uint8_t, 32>;

// The SHA-256 of `len` DER bytes that an i2d_ call allocated, which it frees; none when the
// encoding failed.
std::optional<Digest> der_digest(uint8_t* der, int len) {
    // A length of zero or less means that the encoding produced no buffer, so there is nothing to
    // free.
    if (len <= 0) {
        return std::nullopt;
    }
    Digest out{};
    SHA256(der, static_cast<size_t>(len), out.data());
    OPENSSL_free(der);
    return out;
}

// Hashes only the encoded public key, so the digest stays the same when a certificate is renewed
// with the same key.
std::optional<Digest> spki_digest(X509* cert) {
    EVP_PKEY* key = X509_get_pubkey(cert);
    if (key == nullptr) {
        return std::nullopt;
    }
    uint8_t* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    EVP_PKEY_free(key);
    return der_digest(der, len);
}

std::optional<Digest> cert_digest(X509* cert) {
    uint8_t* der = nullptr;
    int len = i2d_X509(cert, &der);
    return der_digest(der, len);
}

// The bytes are copied into the vector because the buffer from OpenSSL has to be released with
// OPENSSL_free.
std::optional<std::vector<uint8_t>> to_der(X509* cert) {
    uint8_t* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

bool contains(STACK_OF(X509) * list, X509* cert) {
    for (size_t i = 0; i < sk_X509_num(list); ++i) {
        if (X509_cmp(sk_X509_value(list, i), cert) == 0) {
            return true;
        }
    }
    return false;
}

// Whether `issuer` names and signed `subject`.
bool issued_by(X509* subject, X509* issuer) {
    // Matching names alone prove nothing, as anybody can write them into a certificate; the
    // signature check below has to succeed too.
    if (X509_check_issued(issuer, subject) != X509_V_OK) {
        return false;
    }
    EVP_PKEY* key = X509_get_pubkey(issuer);
    bool ok = key != nullptr && X509_verify(subject, key) == 1;
    EVP_PKEY_free(key);
    // Failed trials are expected while searching for an issuer; their entries must not stay in the
    // thread's error queue, where a later TLS call could take them for its own.
    ERR_clear_error();
    return ok;
}

// A list that borrows its certificates: freeing it leaves them alone.
struct BorrowedStackFree {
    void operator()(STACK_OF(X509) * list) const { sk_X509_free(list); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), BorrowedStackFree>;

// The leaf and the sent certificates that continue its issuer path, in path order. Pins
// are matched only on these: a copy of a pinned certificate appended to the flight is
// not part of the server's chain.
X509Stack issuer_path(X509* leaf, STACK_OF(X509) * sent) {
    X509Stack path(sk_X509_new_null());
    sk_X509_push(path.get(), leaf);
    X509* current = leaf;
    while (X509_check_issued(current, current) != X509_V_OK) {
        X509* next = nullptr;
        for (size_t i = 0; i < sk_X509_num(sent) && next == nullptr; ++i) {
            X509* candidate = sk_X509_value(sent, i);
            // Skipping certificates already on the path makes each step use up a new one, so
            // certificates that issued each other can't keep the loop running.
            if (!contains(path.get(), candidate) && issued_by(current, candidate)) {
                next = candidate;
            }
        }
        if (next == nullptr) {
            break;
        }
        sk_X509_push(path.get(), next);
        current = next;
    }
    ERR_clear_error();
    return path;
}

// The sent certificates that lie on the chain the store verification built.
X509Stack sent_on_chain(STACK_OF(X509) * sent, STACK_OF(X509) * built) {
    X509Stack out(sk_X509_new_null());
    for (size_t i = 0; i < sk_X509_num(sent); ++i) {
        X509* cert = sk_X509_value(sent, i);
        // A root that came only from the store is not in the sent list, so a pin on it doesn't
        // match. Without a built chain the result is empty.
        if (built != nullptr && contains(built, cert)) {
            sk_X509_push(out.get(), cert);
        }
    }
    return out;
}

// Returns a store that the caller owns, or null on failure; the verifier's constructors accept
// null and verify() reports it.
X509_STORE* create_ca_store(const std::filesystem::path* bundle) {
    if (bundle == nullptr) {
        return tls_create_system_store();  // Debian's CA bundle
    }
    Logger log{"System CA Store"};
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        warnlog(log, "Cannot initialize OpenSSL certificate store");
        return nullptr;
    }
    bssl::UniquePtr<BIO> in(BIO_new_file(bundle->c_str(), "r"));
    if (in == nullptr) {
        ERR_clear_error();
        X509_STORE_free(store);
        return nullptr;
    }
    while (true) {
        bssl::UniquePtr<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        // The end of the file also shows up as a failed read, which is why the error queue is
        // cleared after the loop.
        if (cert == nullptr) {
            break;
        }
        // The store takes its own reference, so cert may release its one at the end of each round.
        // A certificate that is refused is logged and the others still load.
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            warnlog(log, "Failed to add ca_cert to OpenSSL certificate store");
        }
    }
    ERR_clear_error();
    return store;
}

}  // namespace

// Tries the host as a DNS name first and then as an IP address. The address check needs a
// terminated string, which a view doesn't guarantee, hence the copy.
std::optional<std::string> CertificateVerifier::verify_host_name(X509* cert, std::string_view host) const {
    if (X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1) {
        return std::nullopt;
    }
    std::string ip{host};
    if (X509_check_ip_asc(cert, ip.c_str(), 0) == 1) {
        return std::nullopt;
    }
    ERR_clear_error();
    return fmt::format("Host name '{}' does not match certificate. {}", host,
                       tls::dump_certificate_chain(cert, nullptr));
}

// One match between any pin and any certificate is enough. No pins means no restriction, but pins
// with a null or empty list fail.
std::optional<std::string> CertificateVerifier::verify_fingerprints(
    STACK_OF(X509) * certs, std::span<const CertFingerprint> fingerprints) const {
    if (fingerprints.empty()) {
        return std::nullopt;
    }
    for (size_t i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        // Computed when a pin first asks for them and reused for the same certificate: with three
        // pins of kind 0, its key is hashed once.
        std::optional<Digest> spki;
        std::optional<Digest> whole;
        for (const CertFingerprint& pin : fingerprints) {
            std::optional<Digest>* digest = nullptr;
            if (pin.kind == 0) {
                if (!spki.has_value()) {
                    spki = spki_digest(cert);
                }
                digest = &spki;
            } else if (pin.kind == 1) {
                if (!whole.has_value()) {
                    whole = cert_digest(cert);
                }
                digest = &whole;
            } else {
                // A pin of another kind can't match; if there are no others, the check fails.
                continue;
            }
            if (digest->has_value() && **digest == pin.digest) {
                return std::nullopt;
            }
        }
    }
    return "Fingerprints doesn't match with any certificate in chain";
}

// Describes what the server sent, not a chain built by verification.
std::string describe_certificate_chain(X509_STORE_CTX* ctx) {
    return tls::dump_certificate_chain(X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx));
}

ApplicationVerifier::ApplicationVerifier(OnCertificateVerificationFn callback) : callback_(std::move(callback)) {}

// The callback runs last, after host name and pins have passed. No CA store is consulted here, so
// whether the chain is trusted is for the callback to decide.
std::optional<std::string> ApplicationVerifier::verify(X509_STORE_CTX* ctx, std::string_view host,
                                                       std::span<const CertFingerprint> fingerprints) const {
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (auto error = verify_host_name(leaf, host)) {
        return error;
    }
    CertificateVerificationEvent event;
    std::optional<std::vector<uint8_t>> leaf_der = to_der(leaf);
    if (!leaf_der.has_value()) {
        return "Failed to serialize certificate";
    }
    event.certificate = std::move(*leaf_der);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    event.chain.reserve(sent == nullptr ? 0 : sk_X509_num(sent));
    for (size_t i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
        std::optional<std::vector<uint8_t>> der = to_der(sk_X509_value(sent, i));
        if (!der.has_value()) {
            // The callback gets either the full list or none, not one with a gap; the leaf is
            // still passed separately.
            event.chain.clear();
            break;
        }
        event.chain.push_back(std::move(*der));
    }
    X509Stack path = issuer_path(leaf, sent);
    if (auto error = verify_fingerprints(path.get(), fingerprints)) {
        return error;
    }
    return callback_(std::move(event));
}

DefaultVerifier::DefaultVerifier() : store_(create_ca_store(nullptr)) {}

DefaultVerifier::DefaultVerifier(const std::filesystem::path& ca_bundle) : store_(create_ca_store(&ca_bundle)) {}

// Copies share one store through its reference count, and each destructor gives back one
// reference.
DefaultVerifier::DefaultVerifier(const DefaultVerifier& other) : CertificateVerifier(other), store_(other.store_) {
    if (store_ != nullptr) {
        X509_STORE_up_ref(store_);
    }
}

// If both already hold the same store, its count goes from 2 to 3 and back to 2.
DefaultVerifier& DefaultVerifier::operator=(const DefaultVerifier& other) {
    if (this != &other) {
        if (other.store_ != nullptr) {
            X509_STORE_up_ref(other.store_);
        }
        X509_STORE_free(store_);
        store_ = other.store_;
    }
    return *this;
}

// The source keeps null, so its destructor releases nothing and its verify() reports a missing
// store.
DefaultVerifier::DefaultVerifier(DefaultVerifier&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}

DefaultVerifier& DefaultVerifier::operator=(DefaultVerifier&& other) noexcept {
    // The former store passes to the other object, which releases it when destroyed.
    std::swap(store_, other.store_);
    return *this;
}

DefaultVerifier::~DefaultVerifier() {
    X509_STORE_free(store_);
}

// The given context only supplies the certificates; the chain is built in a separate one, bound to
// this verifier's store.
std::optional<std::string> DefaultVerifier::verify(X509_STORE_CTX* ctx, std::string_view host,
                                                   std::span<const CertFingerprint> fingerprints) const {
    if (store_ == nullptr) {
        return "CA store is not set";
    }
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (auto error = verify_host_name(leaf, host)) {
        return error;
    }
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    bssl::UniquePtr<X509_STORE_CTX> check(X509_STORE_CTX_new());
    if (check == nullptr || X509_STORE_CTX_init(check.get(), store_, leaf, sent) != 1) {
        ERR_clear_error();
        return "Can't verify certificate chain: can't initialize STORE_CTX";
    }
    // Without the purpose, a certificate whose extensions rule out use as a TLS server would not
    // be refused for that.
    if (X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER) != 1) {
        ERR_clear_error();
        return "Can't verify certificate chain: can't set STORE_CTX purpose";
    }
    // Covers both 0, an invalid chain, and negative values, an internal failure. The reason is
    // read from the context, so clearing the error queue first doesn't lose it.
    if (X509_verify_cert(check.get()) < 1) {
        ERR_clear_error();
        return std::string{X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()))};
    }
    // Pins count only after the chain has been verified, as a further condition and not a
    // substitute. The built chain belongs to check and is merely borrowed here.
    X509Stack pinned = sent_on_chain(sent, X509_STORE_CTX_get0_chain(check.get()));
    return verify_fingerprints(pinned.get(), fingerprints);
}

}  // namespace hc::dns
