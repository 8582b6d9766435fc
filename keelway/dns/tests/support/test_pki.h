// Certificates for the DNS library's TLS tests, made at test time: a root CA, an
// intermediate, a server certificate for "dot.test" and 127.0.0.1, the same key
// certified again, a certificate for another host and one from an unrelated CA.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "keelway/dns/net/certificate_verifier.h"
#include "tls_test_peers.h"

namespace hc::dns::test {

struct TestPki {
    hc::test::TestCert root = hc::test::make_cert(hc::test::CertSpec{"DoT Test Root", nullptr, {}, true, nullptr});
    hc::test::TestCert inter =
        hc::test::make_cert(hc::test::CertSpec{"DoT Test Intermediate", &root, {}, true, nullptr});
    hc::test::TestCert leaf =
        hc::test::make_cert(hc::test::CertSpec{"dot.test", &inter, {"DNS:dot.test", "IP:127.0.0.1"}, false, nullptr});
    hc::test::TestCert reissued = hc::test::make_cert(
        hc::test::CertSpec{"dot.test", &inter, {"DNS:dot.test", "IP:127.0.0.1"}, false, leaf.key.get()});
    hc::test::TestCert other =
        hc::test::make_cert(hc::test::CertSpec{"other.test", &inter, {"DNS:other.test"}, false, nullptr});
    hc::test::TestCert stranger_root =
        hc::test::make_cert(hc::test::CertSpec{"Stranger Root", nullptr, {}, true, nullptr});
    hc::test::TestCert stranger =
        hc::test::make_cert(hc::test::CertSpec{"pinned.test", &stranger_root, {"DNS:pinned.test"}, false, nullptr});

    // Writes the root as a CA bundle (ca.pem) and the server's key and chain (key.pem,
    // cert.pem: leaf then intermediate) into dir.
    void write(const std::filesystem::path& dir) const {
        FILE* f = std::fopen((dir / "ca.pem").c_str(), "w");
        PEM_write_X509(f, root.cert.get());
        std::fclose(f);
        hc::test::write_pem(leaf, dir, {inter.cert.get()});
    }
};

// Pin of kind 1 (whole certificate) or 0 (subject public key info).
inline CertFingerprint pin_of(X509* cert, uint32_t kind) {
    CertFingerprint pin;
    pin.kind = kind;
    if (kind == 1) {
        hc::test::Bytes der = hc::test::cert_der(cert);
        SHA256(der.data(), der.size(), pin.digest.data());
    } else {
        EVP_PKEY* key = X509_get_pubkey(cert);
        uint8_t* der = nullptr;
        int len = i2d_PUBKEY(key, &der);
        SHA256(der, size_t(len), pin.digest.data());
        OPENSSL_free(der);
        EVP_PKEY_free(key);
    }
    return pin;
}

}  // namespace hc::dns::test
