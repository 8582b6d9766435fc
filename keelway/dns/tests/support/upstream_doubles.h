// Upstreams for the tests of the DNS library's connections and bootstrap, until the
// library's own upstream kinds exist: a plain upstream over the one-shot exchange, the
// maker that hands it to every upstream factory, and the two stream connections of a
// bootstrapped upstream (TCP, and TLS with ALPN "dot").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keelway/common/socket_address.h"
#include "keelway/dns/net/bootstrapped_framed_connection.h"
#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/net/tls_session_cache.h"
#include "keelway/dns/upstream/connection_pool.h"
#include "keelway/dns/upstream/upstream.h"
#include "keelway/dns/upstream/upstream_factory.h"

namespace hc::dns::test {

// Plain DNS: a UDP exchange, repeated over TCP when the reply is truncated. Its address
// is "host[:port]" (port 53 by default), optionally after "dns://", "udp://" or "tcp://"
// ("tcp://" asks over TCP at once). A time-out towards a private or link-local address
// reports the missing Local Network permission.
class TestPlainUpstream : public Upstream {
public:
    using Upstream::Upstream;

    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override;

    const SocketAddress& server() const { return server_; }
    // Every exchange so far (any thread may read the count).
    size_t exchanges() const { return exchanges_; }

    // Set by tests of bootstrapped connections: the server's bootstrapper, the host name
    // the TLS connection presents, the addresses a connection without bootstrapper uses.
    std::unique_ptr<Bootstrapper> bootstrapper;
    std::string server_name;
    AddressVariant remote_address;

private:
    SocketAddress server_;
    bool tcp_only_ = false;
    size_t exchanges_ = 0;
};

// Installs a maker that builds a TestPlainUpstream for every description; the
// destructor removes it.
class TestUpstreamMaker {
public:
    TestUpstreamMaker();
    ~TestUpstreamMaker();
    TestUpstreamMaker(const TestUpstreamMaker&) = delete;
    TestUpstreamMaker& operator=(const TestUpstreamMaker&) = delete;
    // The descriptions the maker was given, in order.
    std::vector<std::string> addresses() const;
    // Upstreams for this address fail every exchange with `code` after `delay`.
    void fail(const std::string& address, DnsError code, Millis delay);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Plain DNS over TCP to the upstream's server.
class TestTcpConnection : public BootstrappedFramedConnection {
public:
    using BootstrappedFramedConnection::BootstrappedFramedConnection;

protected:
    SocketPtr create_socket(const std::shared_ptr<Upstream>& upstream) override;
    Bootstrapper* get_bootstrapper(const std::shared_ptr<Upstream>& upstream) override;
    AddressVariant get_remote_address(const std::shared_ptr<Upstream>& upstream) override;
};

// DNS over TLS: SNI and host-name check for the upstream's server name, ALPN "dot".
class TestDotConnection : public TestTcpConnection {
public:
    TestDotConnection(EventLoop& loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address);

protected:
    SocketPtr create_socket(const std::shared_ptr<Upstream>& upstream) override;
};

// A pool that makes connections of one kind on request.
template <typename T>
class TestPool : public ConnectionPoolBase {
public:
    using ConnectionPoolBase::ConnectionPoolBase;
    std::shared_ptr<T> add_connection() {
        auto connection = std::make_shared<T>(loop_, weak_from_this(), address_);
        connections_.push_back(connection);
        return connection;
    }
};

}  // namespace hc::dns::test
