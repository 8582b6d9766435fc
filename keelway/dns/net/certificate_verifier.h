// The checks that decide whether a DNS server's certificate chain is accepted: host
// name, pinned fingerprints, and either the application's callback or a trust store.
// Every check answers with an optional text: nothing accepts, a text rejects and says why.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace hc::dns {

struct CertFingerprint {
    // 0: SHA-256 of the DER subject public key info; 1: SHA-256 of the DER certificate.
    std::array<uint8_t, 32> digest{};
    uint32_t kind = 0;
};

class CertificateVerifier {
public:
    CertificateVerifier() = default;
    CertificateVerifier(const CertificateVerifier&) = default;
    CertificateVerifier& operator=(const CertificateVerifier&) = default;
    virtual ~CertificateVerifier() = default;

    // `ctx`: the handshake's context, whose target is the leaf and whose untrusted list is
    // the chain as the server sent it (leaf first).
    virtual std::optional<std::string> verify(X509_STORE_CTX* ctx, std::string_view host,
                                              std::span<const CertFingerprint> fingerprints) const = 0;
    virtual std::optional<std::string> verify_host_name(X509* cert, std::string_view host) const;
    // Accepts when the list is empty or one of the certificates carries a pinned digest.
    virtual std::optional<std::string> verify_fingerprints(STACK_OF(X509) * certs,
                                                           std::span<const CertFingerprint> fingerprints) const;
};

// A "Leaf" line and one "Chain[i]" line per other certificate the server sent.
std::string describe_certificate_chain(X509_STORE_CTX* ctx);

struct CertificateVerificationEvent {
    std::vector<uint8_t> certificate;         // the leaf, DER
    std::vector<std::vector<uint8_t>> chain;  // as the server sent it, leaf first, DER
};

using OnCertificateVerificationFn = std::function<std::optional<std::string>(CertificateVerificationEvent)>;

// Leaves the chain decision to the application's callback.
class ApplicationVerifier : public CertificateVerifier {
public:
    explicit ApplicationVerifier(OnCertificateVerificationFn callback);
    std::optional<std::string> verify(X509_STORE_CTX* ctx, std::string_view host,
                                      std::span<const CertFingerprint> fingerprints) const override;

private:
    OnCertificateVerificationFn callback_;
};

// Verifies the chain against a store of trust anchors; copies share the store.
class DefaultVerifier : public CertificateVerifier {
public:
    // The system's trust anchors.
    DefaultVerifier();
    // The anchors of a PEM bundle (a private CA); a bundle that cannot be read leaves no store.
    explicit DefaultVerifier(const std::filesystem::path& ca_bundle);
    DefaultVerifier(const DefaultVerifier& other);
    DefaultVerifier& operator=(const DefaultVerifier& other);
    DefaultVerifier(DefaultVerifier&& other) noexcept;
    DefaultVerifier& operator=(DefaultVerifier&& other) noexcept;
    ~DefaultVerifier() override;

    std::optional<std::string> verify(X509_STORE_CTX* ctx, std::string_view host,
                                      std::span<const CertFingerprint> fingerprints) const override;

private:
    X509_STORE* store_ = nullptr;
};

}  // namespace hc::dns
