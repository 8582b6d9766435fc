// One DNS message over a socket of its own: connect, send, read one reply, close; and
// the conversions between ldns packets and wire bytes that go with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "keelway/common/error.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/net/socket_factory.h"

namespace hc::dns::dnscrypt {

using ldns_buffer_ptr = UniquePtr<ldns_buffer, &ldns_buffer_free>;

using LdnsEncodeResult = Result<ldns_buffer_ptr, DnsError>;
using LdnsDecodeResult = Result<ldns_pkt_ptr, DnsError>;
// The reply and the time the exchange took.
using DnsExchangeUnparsedResult = Result<std::pair<Uint8Vector, Millis>, DnsError>;
using DnsExchangeResult = Result<std::pair<ldns_pkt_ptr, Millis>, DnsError>;

// The packet's wire form in a new buffer (its written part, up to the position, is the message).
LdnsEncodeResult create_ldns_buffer(const ldns_pkt& packet);
// A packet read from wire bytes.
LdnsDecodeResult create_ldns_pkt(const uint8_t* data, size_t size);
// A packet read from a reply's wire bytes; a reply that is an error stays that error.
LdnsDecodeResult create_ldns_pkt(const Result<Uint8Vector, DnsError>& reply);

// Sends the message over a new socket of the factory (the parameters' protocol decides
// between UDP and TCP) and returns the reply's bytes. The time-out bounds connect, send
// and receive together. The address and the message must outlive the task.
coro::Task<DnsExchangeUnparsedResult> dns_exchange(EventLoop& loop, Millis timeout, const SocketAddress& address,
                                                   ldns_buffer& message, const SocketFactory* factory,
                                                   SocketFactory::SocketParameters parameters);

// As dns_exchange for a packet; a truncated reply is an error. The address and the
// packet must outlive the task.
coro::Task<DnsExchangeResult> dns_exchange_from_ldns_pkt(EventLoop& loop, Millis timeout, const SocketAddress& address,
                                                         const ldns_pkt& packet, const SocketFactory* factory,
                                                         SocketFactory::SocketParameters parameters);

// The steady clock that measures an exchange; tests replace it (nullptr restores the
// system's steady clock).
using SteadyClockFn = std::chrono::steady_clock::time_point (*)();
void set_exchange_clock(SteadyClockFn clock);

}  // namespace hc::dns::dnscrypt
