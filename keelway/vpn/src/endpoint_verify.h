// The endpoint upstreams' certificate check: the peer's certificate and chain put to the
// client's verify handler under the name the endpoint is known by.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "keelway/net/vpn_client.h"

namespace hc {

struct EndpointVerification {
    bool accepted = false;
    // The endpoint's remote id when it has one, else its name; may be null.
    const char* host = nullptr;
    VpnCertVerifyRequest request;
};

// Without a handler nothing is accepted.
inline EndpointVerification verify_endpoint_certificate(X509_STORE_CTX* ctx, const VpnClient& vpn) {
    EndpointVerification v;
    const VpnEndpoint& endpoint = *vpn.upstream_config.endpoint;
    v.host = endpoint.remote_id != nullptr && endpoint.remote_id[0] != '\0' ? endpoint.remote_id : endpoint.name;
    v.request.cert = X509_STORE_CTX_get0_cert(ctx);
    v.request.chain = X509_STORE_CTX_get0_untrusted(ctx);
    v.request.ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    v.request.store_ctx = ctx;
    v.request.endpoint = true;
    const VpnCertVerifyHandler& handler = vpn.cert_verify_handler;
    v.accepted = handler.func != nullptr && handler.func(v.host, reinterpret_cast<const sockaddr*>(&endpoint.address),
                                                         v.request, handler.arg) == 1;
    return v;
}

}  // namespace hc
