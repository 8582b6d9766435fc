// The endpoint certificate: a trust store from its PEM text, and whether a chain
// already passes the system's trust anchors.
#pragma once

#include <string_view>

#include <openssl/x509.h>

namespace hc {

// Every PEM certificate of the text in a new store; null when not one could be read.
// Problems are warnings (logger KEELWAY_CLIENT).
bssl::UniquePtr<X509_STORE> load_certificate(std::string_view pem);

// Whether the chain (leaf first) verifies against the store, or the system anchors when
// the store is null, and its leaf names the host (for "sni|host": the part after the
// first "|"). Every problem gives false.
bool is_certificate_system_verifiable(std::string_view pem, std::string_view host, X509_STORE* store);

}  // namespace hc
