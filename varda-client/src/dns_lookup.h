// Name look-ups for direct connections: through the system's resolver
// library, or through our own DNS client that sends every query to one fixed
// server (the -dns flag). Both are bounded by a deadline; a look-up that is
// late counts as failed and is abandoned, never waited for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <common/ip.h>

#include "router.h"

namespace vc {

using Clock = std::chrono::steady_clock;

// Addresses of both families for `host`; empty when the look-up failed,
// found nothing or missed the deadline.
asio::awaitable<std::vector<common::IpAddress>> lookupHost(const Resolver& resolver, std::string host,
                                                           Clock::time_point deadline);

// Our DNS client against one server endpoint: an A and an AAAA query over
// UDP (repeated over TCP when the answer is truncated).
asio::awaitable<std::vector<common::IpAddress>> lookupAt(asio::ip::udp::endpoint server, std::string host,
                                                         Clock::time_point deadline);

// The system resolver (getaddrinfo) on a worker thread of its own.
asio::awaitable<std::vector<common::IpAddress>> lookupSystem(std::string host, Clock::time_point deadline);

// DNS message pieces, without I/O.
namespace dns {
// A query with recursion desired; false when the name cannot be encoded.
bool buildQuery(uint16_t id, const std::string& name, uint16_t qtype, std::string& out);
// The A and AAAA records of the answer section of a response to query `id`.
// Returns false for a malformed message, another id, a query or an error
// code; `truncated` reports the TC bit.
bool parseResponse(std::string_view msg, uint16_t id, std::vector<common::IpAddress>& out, bool& truncated);
}  // namespace dns

}  // namespace vc
