/*
 * Reads certificates from PEM text for two uses: filling a store of trust anchors, and finding out
 * whether a chain verifies for a host. Both public functions take one certificate after another
 * from a memory buffer until the reader returns null, then look at the OpenSSL error queue to tell
 * the end of the text from broken input, and clear the queue. Broken input after some good
 * certificates is only logged, and what was read up to there is used.
 */
#include "keelway/client/certificate.h"

#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_helpers.h"

namespace hc {

namespace {

const Logger g_log{"KEELWAY_CLIENT"};

bssl::UniquePtr<BIO> memory_bio(std::string_view text) {
    return bssl::UniquePtr<BIO>(BIO_new_mem_buf(text.data(), static_cast<long>(text.size())));
}

// The reading loop ends on an error; only the end of the PEM input is the normal one.
bool ended_normally() {
    // Peeking leaves the error in the queue; the callers clear it afterwards.
    uint32_t error = ERR_peek_last_error();
    return error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
}

}  // namespace

// Returns null when no certificate could be read. One that was read but refused by the store is
// logged and still counts as read.
bssl::UniquePtr<X509_STORE> load_certificate(std::string_view pem) {
    bssl::UniquePtr<BIO> bio = memory_bio(pem);
    if (bio == nullptr) {
        return nullptr;
    }
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    if (store == nullptr) {
        warnlog(g_log, "Failed to create CA store");
        return nullptr;
    }
    size_t read = 0;
    while (true) {
        bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (cert == nullptr) {
            break;
        }
        ++read;
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
            warnlog(g_log, "Failed to add to the CA store");
        }
    }
    if (!ended_normally()) {
        warnlog(g_log, "Failed to parse certificate, ensure it is in PEM format");
    }
    // The normal end of the text also leaves an error in this thread's queue, and a later look at
    // the queue would take it for its own.
    ERR_clear_error();
    if (read == 0) {
        warnlog(g_log, "Failed to load certificate");
        return nullptr;
    }
    return store;
}

bool is_certificate_system_verifiable(std::string_view pem, std::string_view host, X509_STORE* store) {
    bssl::UniquePtr<BIO> bio = memory_bio(pem);
    if (bio == nullptr) {
        return false;
    }
    bssl::UniquePtr<STACK_OF(X509)> certs(sk_X509_new_null());
    if (certs == nullptr) {
        return false;
    }
    while (true) {
        bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (cert == nullptr) {
            break;
        }
        if (!bssl::PushToStack(certs.get(), std::move(cert))) {
            ERR_clear_error();
            return false;
        }
    }
    if (!ended_normally()) {
        warnlog(g_log, "Failed to parse certificate, ensure it is in PEM format");
    }
    ERR_clear_error();
    if (sk_X509_num(certs.get()) == 0) {
        return false;
    }
    // For a host written "a|b" only "b" is checked: the pipe is at 1, so the name starts at 2.
    // Without a pipe the whole text is the name.
    std::string name(host.substr(host.find('|') == std::string_view::npos ? 0 : host.find('|') + 1));
    // The host check below takes a C string, so a zero byte would cut the name short and another
    // name would be checked.
    if (name.empty() || name.find('\0') != std::string::npos) {
        return false;
    }
    bssl::UniquePtr<STACK_OF(X509)> intermediates(sk_X509_new_null());
    if (intermediates == nullptr) {
        return false;
    }
    // The first certificate in the text is taken as the leaf, so the intermediates start at 1.
    for (size_t i = 1; i < sk_X509_num(certs.get()); ++i) {
        X509* cert = sk_X509_value(certs.get(), i);
        // Both stacks free their certificates, so a shared one needs a second reference; a failed
        // push has not taken it, and it is given back here.
        X509_up_ref(cert);
        if (sk_X509_push(intermediates.get(), cert) == 0) {
            X509_free(cert);
            return false;
        }
    }
    X509* leaf = sk_X509_value(certs.get(), 0);
    if (tls_verify_cert_chain(leaf, intermediates.get(), store) != nullptr) {
        return false;
    }
    return tls_verify_cert_host(leaf, name.c_str());
}

}  // namespace hc
