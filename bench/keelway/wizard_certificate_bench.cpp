// The setup wizard's certificate inspection beside BoringSSL's own reading, in one run,
// as a ratio: describe_certificate (PEM blocks, DER parse, validity against the clock,
// subject text, alternative names, expiry text) per second vs PEM_read_bio_X509 plus
// X509_NAME_print_ex on the same PEM text (goal >= 0.5).
#include <cstdio>
#include <string>

#include <openssl/bio.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bench_util.h"
#include "keelway/setup_wizard/certificate.h"

namespace {

using keelway_bench::best_rates;
using keelway_bench::print_ratio;

// The first -1 takes the length from the terminating NUL; the second appends at the end and the 0
// opens a new RDN, so the subject keeps the order of the calls.
void add_name(X509_NAME* name, const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const uint8_t*>(value), -1, -1, 0);
}

// A self-signed P-256 endpoint certificate with a three-attribute subject and three
// alternative names, as PEM.
std::string sample_pem() {
    bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    EC_KEY_generate_key(ec.get());
    bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
    // The EVP_PKEY takes over the EC_KEY here, hence release(): keeping it in ec as well would
    // free it twice.
    EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
    bssl::UniquePtr<X509> x509(X509_new());
    X509_set_version(x509.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 4242);
    // Valid from an hour ago until 86400 * 365 = 31,536,000 seconds ahead, so the clock falls
    // inside the period during a run.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400L * 365);
    // Borrowed from x509, so the entries added through it land in the certificate itself and it
    // must not be freed.
    X509_NAME* name = X509_get_subject_name(x509.get());
    add_name(name, "CN", "vpn.example.com");
    add_name(name, "O", "Example Endpoint Operators");
    add_name(name, "C", "XX");
    // Copies the name, so it has to come after the last add_name for issuer and subject to match.
    X509_set_issuer_name(x509.get(), name);
    X509_set_pubkey(x509.get(), key.get());
    bssl::UniquePtr<GENERAL_NAMES> names(GENERAL_NAMES_new());
    for (const char* dns : {"vpn.example.com", "*.vpn.example.com", "backup.example.net"}) {
        GENERAL_NAME* n = GENERAL_NAME_new();
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        ASN1_STRING_set(s, dns, -1);
        // Ownership moves up at each step: n takes s, then the stack takes n, and names frees them
        // all.
        GENERAL_NAME_set0_value(n, GEN_DNS, s);
        sk_GENERAL_NAME_push(names.get(), n);
    }
    // Encodes the names into an extension, not critical (0), and leaves names owned here.
    X509_add1_ext_i2d(x509.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND);
    // The signature covers the encoded fields, so it comes after every change to them.
    X509_sign(x509.get(), key.get(), EVP_sha256());
    bssl::UniquePtr<BIO> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), x509.get());
    const uint8_t* data = nullptr;
    size_t len = 0;
    BIO_mem_contents(out.get(), &data, &len);
    // data points into the BIO's own buffer; the string copies it before out is freed.
    return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

int main() {
    const std::string pem = sample_pem();
    size_t sink = 0;
    auto [ours, peer] = best_rates(
        10, 5000,
        [&] {
            auto cert = hc::wizard::describe_certificate(pem);
            sink += cert ? cert->common_name.size() + cert->alt_names.size() : 0;
        },
        [&] {
            // The BIO reads pem in place without a copy, so pem must outlive it.
            bssl::UniquePtr<BIO> in(BIO_new_mem_buf(pem.data(), int(pem.size())));
            bssl::UniquePtr<X509> x509(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
            bssl::UniquePtr<BIO> out(BIO_new(BIO_s_mem()));
            // RFC 2253 order is last entry first: C=XX,O=Example Endpoint
            // Operators,CN=vpn.example.com, which is 52 bytes pending in out.
            X509_NAME_print_ex(out.get(), X509_get_subject_name(x509.get()), 0, XN_FLAG_RFC2253);
            sink += BIO_pending(out.get());
        });
    print_ratio("certificate described", ours, peer, "PEM_read_bio_X509 + name print", 0.5);
    if (sink == 0) {
        std::printf("(nothing described)\n");
    }
    return 0;
}
