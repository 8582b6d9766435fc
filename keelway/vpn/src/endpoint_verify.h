// The endpoint upstreams' certificate check: the peer's certificate and chain put to the
// client's verify handler under the name the endpoint is known by.
#pragma once

#include <optional>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_helpers.h"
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

// The check of an upstream's TLS object (its id and protocol name for the log): none when
// the certificate is accepted, else the handler's result, the refusal logged with the chain.
inline std::optional<int> check_endpoint_certificate(X509_STORE_CTX* ctx, const VpnClient& vpn, const Logger& log,
                                                     int id, std::string_view protocol) {
    EndpointVerification verification = verify_endpoint_certificate(ctx, vpn);
    if (verification.accepted) {
        return std::nullopt;
    }
    const char* host = verification.host;
    const VpnCertVerifyRequest& request = verification.request;
    HC_LOG(log, LOG_LEVEL_WARN, "[{}] {} certificate verification failed for host '{}'", id, protocol,
           host != nullptr ? host : "");
    if (log.is_enabled(LOG_LEVEL_WARN)) {
        HC_LOG(log, LOG_LEVEL_WARN, "[{}]   {}", id, tls::dump_certificate_chain(request.cert, request.chain));
    }
    return request.result;
}

}  // namespace hc
