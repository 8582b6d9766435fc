// The DNSCrypt client: a resolver named by a DNS stamp is dialled into a ServerInfo
// (own key pair, checked certificate), then queried with encrypted, padded messages,
// each over a socket of its own.
#pragma once

#include <string_view>
#include <utility>

#include "keelway/common/error.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"
#include "keelway/dns/dnsstamp/dns_stamp.h"
#include "keelway/dns/net/socket_factory.h"

namespace hc::dns::dnscrypt {

class Client {
public:
    enum DialError {
        DLE_STAMP_PARSE = 0,
        DLE_NOT_DNSCRYPT = 1,
        DLE_KEYPAIR = 2,
        DLE_EMPTY_PROVIDER_NAME = 3,
        DLE_FETCH_CERT = 4,
    };
    // The dialled resolver and the time its certificate query took.
    using DialResult = Result<std::pair<ServerInfo, Millis>, DialError>;
    // The reply and the time the whole exchange took.
    using ExchangeResult = Result<std::pair<ldns_pkt_ptr, Millis>, DnsError>;

    // The transport and padding rule of every operation, whatever the socket parameters name.
    explicit Client(utils::TransportProtocol protocol = utils::TP_UDP) : protocol_(protocol) {}

    utils::TransportProtocol protocol() const { return protocol_; }

    // Everything passed by reference or pointer must outlive the task. The time-out bounds
    // the certificate query.
    coro::Task<DialResult> dial(std::string_view stamp_text, EventLoop& loop, Millis timeout,
                                const SocketFactory* factory, SocketFactory::SocketParameters parameters) const;
    coro::Task<DialResult> dial(const ServerStamp& stamp, EventLoop& loop, Millis timeout, const SocketFactory* factory,
                                SocketFactory::SocketParameters parameters) const;

    // One query to a dialled resolver. A truncated reply is returned as it is. Everything
    // passed by reference or pointer must outlive the task.
    coro::Task<ExchangeResult> exchange(const ldns_pkt& query, const ServerInfo& server_info, EventLoop& loop,
                                        Millis timeout, const SocketFactory* factory,
                                        SocketFactory::SocketParameters parameters) const;

private:
    utils::TransportProtocol protocol_;
};

std::string_view code_text(Client::DialError code);

}  // namespace hc::dns::dnscrypt
