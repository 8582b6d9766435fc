// DNS over TLS (RFC 7858): queries travel with the two-byte length framing over TLS
// connections with the application protocol "dot" that stay open between queries; the
// connections come from a pool of up to ten.
#pragma once

#include <memory>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/dns/net/bootstrapped_framed_connection.h"
#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/net/tls_session_cache.h"
#include "keelway/dns/upstream/connection_pool.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class DotUpstream : public Upstream {
public:
    DotUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config,
                std::vector<CertFingerprint> fingerprints);
    ~DotUpstream() override;

    // A "tls://host[:port]" address (port 853 by default), without credentials or path.
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override;

    // Absent when the outbound proxy resolves host names itself.
    Bootstrapper* bootstrapper() const { return bootstrapper_.get(); }
    TlsSessionCache* session_cache() { return &session_cache_; }
    const std::vector<CertFingerprint>& fingerprints() const { return fingerprints_; }

protected:
    Logger log_{"DOT upstream"};
    std::shared_ptr<ConnectionPoolBase> pool_;
    // Sessions are resumed per upstream address (and pin set); sockets keep copies, so
    // a losing socket of a connection race may outlive the upstream.
    TlsSessionCache session_cache_;
    std::unique_ptr<Bootstrapper> bootstrapper_;
    std::vector<CertFingerprint> fingerprints_;
};

// The pool's connections of a DNS-over-TLS upstream: SNI and host-name check for the
// URL's host (without IPv6 brackets), ALPN "dot", the upstream's pins.
class DotConnection : public BootstrappedFramedConnection {
public:
    using BootstrappedFramedConnection::BootstrappedFramedConnection;

protected:
    SocketPtr create_socket(const std::shared_ptr<Upstream>& upstream) override;
    Bootstrapper* get_bootstrapper(const std::shared_ptr<Upstream>& upstream) override;
    // A host name and port, for the outbound proxy to resolve.
    AddressVariant get_remote_address(const std::shared_ptr<Upstream>& upstream) override;
};

}  // namespace hc::dns
