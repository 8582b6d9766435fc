// Plain DNS to a classic server: each query is one UDP datagram on a connected socket of
// its own (a fresh source port per exchange, RFC 5452), or, through an outbound proxy, on
// an association of the proxy that the exchanges under way share, each kept for 256;
// repeated over TCP when the reply is truncated; a "tcp://" address, or a query that
// came over TCP, goes over TCP at once. TCP queries share a pool of framed connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/dns/net/aio_socket.h"
#include "keelway/dns/net/bootstrapped_framed_connection.h"
#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/upstream/connection_pool.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class PlainUpstream : public Upstream {
public:
    PlainUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config);
    ~PlainUpstream() override;

    // Addresses: "host[:port]" (an IPv6 literal in brackets when it has a port), or a URL
    // of "udp://" (never TCP), "tcp://" (only TCP) or "dns://" (UDP, TCP on truncation).
    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override;

    // The server: IP and port, or no family when the host is a name.
    const SocketAddress& server_address() const { return server_address_; }
    // Present when the server's address is resolved or chosen from several.
    Bootstrapper* bootstrapper() const { return bootstrapper_.get(); }
    bool tcp_only() const { return tcp_only_; }
    bool udp_only() const { return udp_only_; }

protected:
    Logger log_;
    bool tcp_only_ = false;
    bool udp_only_ = false;
    std::shared_ptr<ConnectionPoolBase> pool_;
    SocketAddress server_address_;
    std::unique_ptr<Bootstrapper> bootstrapper_;
    std::shared_ptr<bool> alive_;

private:
    // An association of the outbound proxy that several exchanges use at once (see the
    // source file).
    class UdpChannel;
    // Through an outbound proxy every socket is an association of the proxy: a connection
    // and a handshake with it, and at the engine's own proxy a flow through the tunnel and
    // a socket at the endpoint, whose relay port is what the server sees. A socket per
    // exchange cost all of that per query (a twentieth of the rate of kept ones), and a
    // socket per exchange under way cost a wake-up and a receive start and stop per reply
    // on both sides of the association: exchanges share one, which serves this many
    // exchanges, so that the relay ports still change. Its successor connects when it has
    // served half of them.
    static constexpr uint32_t kMaxProxiedUdpSocketUses = 256;

    // The socket of one UDP exchange.
    SocketPtr make_udp_socket() const;
    // The UDP sockets towards the destination go through the outbound proxy.
    bool udp_through_proxy(const SocketAddress& destination) const;
    // The association the next exchange towards the destination joins, made when none
    // takes more; null when no socket could be made.
    std::shared_ptr<UdpChannel> take_udp_channel(const SocketAddress& destination, Millis remaining);
    // A fresh association towards the destination, listed; null when no socket could be made.
    std::shared_ptr<UdpChannel> open_udp_channel(const SocketAddress& destination, Millis timeout);
    // Exchanges still under way on them go on; new ones go over a fresh association.
    void retire_udp_channels(const SocketAddress& destination);

    std::vector<std::shared_ptr<UdpChannel>> udp_channels_;

    coro::Task<ExchangeResult> exchange_tcp(std::weak_ptr<bool> alive, Uint8Vector wire, uint16_t id, std::string name,
                                            Millis remaining);
};

// The pool's connections of a plain upstream: DNS over TCP to its server, through its
// bootstrapper when it has one.
class PlainFramedConnection : public BootstrappedFramedConnection {
public:
    using BootstrappedFramedConnection::BootstrappedFramedConnection;

protected:
    SocketPtr create_socket(const std::shared_ptr<Upstream>& upstream) override;
    Bootstrapper* get_bootstrapper(const std::shared_ptr<Upstream>& upstream) override;
    AddressVariant get_remote_address(const std::shared_ptr<Upstream>& upstream) override;
};

}  // namespace hc::dns
