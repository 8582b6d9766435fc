// UDP for packet-bridge sessions: the router client asks one engine's local
// SOCKS5 proxy for a UDP association and hands the engine's loopback relay
// address to the client, which then talks to the engine directly. Only the
// two TCP control connections are kept here, tied together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "handshake.h"
#include "router.h"
#include "run_context.h"

namespace vc {

// "local engine did not provide a UDP relay"
std::error_code noUdpRelayError();

// The engine's UDP relay address as the client is to use it.
struct UdpRelayAddress {
    std::string host;  // standard text form of a loopback address
    uint16_t port = 0;
};

// The UDP ASSOCIATE exchange as client on a connected engine connection,
// with user "varda" and the secret when the secret is not empty.
asio::awaitable<std::error_code> localUDPRelay(bufferedConn& engine, std::string secret, UdpRelayAddress& out);

// Answers the client's UDP ASSOCIATE request (already read) and returns when
// the association is over. The engines are asked, and the client answered,
// only until `replyBy` (the session's handshake limit); past it the session
// ends without a reply. `replied` runs once the success reply is written
// (the session clears its handshake deadline there). Must be awaited on the
// strand that owns the client connection. `replied` is taken by reference:
// g++ 12 destroys the temporaries of a co_await expression twice, so callers
// pass a named function rather than a lambda.
asio::awaitable<void> udpTunnel(router& r, RunContext& ctx, bufferedConn& client,
                                std::chrono::steady_clock::time_point replyBy, const std::function<void()>& replied);

}  // namespace vc
