// A framed connection to an upstream named by host name: it asks the upstream's
// bootstrapper for the server's addresses, races one connection attempt per address
// family and keeps the first socket that connects. Addresses that fail leave the
// bootstrapper's cache, so the next connection tries the others or resolves again.
#pragma once

#include <memory>

#include "keelway/common/error.h"
#include "keelway/common/socket_address.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/net/dns_framed_connection.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class BootstrappedFramedConnection : public DnsFramedConnection {
public:
    using DnsFramedConnection::DnsFramedConnection;

protected:
    void connect() override;
    void finish_request(uint16_t request_id, Reply reply) override;

    // A new socket for a connection to the upstream.
    virtual SocketPtr create_socket(const std::shared_ptr<Upstream>& upstream) = 0;
    // The upstream's bootstrapper; null when it has none.
    virtual Bootstrapper* get_bootstrapper(const std::shared_ptr<Upstream>& upstream) = 0;
    // Where to connect without bootstrapper.
    virtual AddressVariant get_remote_address(const std::shared_ptr<Upstream>& upstream) = 0;

private:
    struct ConnectAttempt;

    coro::Task<void> co_connect();
    void connect_direct(const std::shared_ptr<Upstream>& upstream);
    static coro::Task<Result<SocketAddress, DnsError>> try_connect(BootstrappedFramedConnection* connection,
                                                                   ConnectAttempt* attempt,
                                                                   std::shared_ptr<Upstream> upstream, EventLoop* loop,
                                                                   Millis timeout);
};

}  // namespace hc::dns
