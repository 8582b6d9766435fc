// DNSCrypt: the server named by a DNSCrypt stamp. Its certificate is fetched by the first
// exchange and reused until its validity ends; each exchange is one encrypted query
// over UDP, retried once over TCP when the reply comes back truncated.
#pragma once

#include <memory>

#include "keelway/common/logger.h"
#include "keelway/dns/dnscrypt/dnscrypt_client.h"
#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"
#include "keelway/dns/dnsstamp/dns_stamp.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class DnscryptUpstream : public Upstream {
public:
    struct SetupResult {
        // The certificate query's time; 0 when the cached record served.
        Millis elapsed{0};
        Error<DnsError> error;
    };

    DnscryptUpstream(ServerStamp stamp, UpstreamOptions options, const UpstreamFactoryConfig& config);
    ~DnscryptUpstream() override;

    // Nothing to check: the first exchange fetches the certificate.
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override;

    // Makes sure a record with a certificate that has not expired is cached.
    coro::Task<SetupResult> setup_impl();
    // One encrypted exchange with the cached record within `timeout`, once more over TCP
    // when the UDP reply is truncated. A failure is the exchange's own error: the
    // transport's (a time-out as "Timed out"), or why the reply did not decrypt or decode.
    coro::Task<ExchangeResult> apply_exchange(const ldns_pkt& request, Millis timeout);

    // The cached server record; null while none is cached.
    const dnscrypt::ServerInfo* server_info() const { return server_ != nullptr ? &server_->info : nullptr; }

private:
    struct Server {
        dnscrypt::Client client;
        dnscrypt::ServerInfo info;
    };

    SocketFactory::SocketParameters socket_parameters(utils::TransportProtocol proto) const;

    Logger log_{"DNScrypt upstream"};
    ServerStamp stamp_;
    std::unique_ptr<Server> server_;
    std::shared_ptr<bool> alive_;
    bool sodium_ready_;
};

}  // namespace hc::dns
