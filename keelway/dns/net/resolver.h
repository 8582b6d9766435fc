// Asks one bootstrap DNS server for the addresses of a host name: an A query and, with
// IPv6 available, an AAAA query at once, through an upstream made for each resolution.
// Also the test for addresses in private and link-local networks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class Resolver {
public:
    enum ResolverError {
        RE_INVALID_ADDRESS = 0,
        RE_UPSTREAM_CREATE_FAILED = 1,
        RE_UPSTREAM_EXCHANGE_FAILED = 2,
        RE_EMPTY_ADDRS = 3,
        RE_SHUTTING_DOWN = 4,
        RE_LOCAL_NETWORK_PERMISSION = 5,
    };
    using Result = hc::Result<std::vector<SocketAddress>, ResolverError>;

    Resolver(UpstreamOptions options, const UpstreamFactoryConfig& config);
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver();

    Error<ResolverError> init();
    // The timeout bounds nothing: each exchange is bounded by the upstream's own.
    coro::Task<Result> resolve(std::string_view host, int port, Millis timeout) const;

    // The server address worked out at construction (empty when none could be).
    const std::string& server_address() const { return options_.address; }

    // The addresses of a reply's A and AAAA answer records with `port`, in answer order.
    static std::vector<SocketAddress> addresses_from_reply(const ldns_pkt& reply, int port, const Logger& log);

private:
    coro::Task<Result> do_resolve(std::string host, int port) const;

    Logger log_;
    UpstreamFactoryConfig config_;
    UpstreamOptions options_;
    std::shared_ptr<bool> alive_;
};

std::string_view code_text(Resolver::ResolverError code);

// A private or link-local address (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7,
// fe80::/10; an IPv4-mapped address counts as IPv6). Any thread may call it.
bool is_local_network_address(const SocketAddress& address);

}  // namespace hc::dns
