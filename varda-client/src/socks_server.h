// The router client's SOCKS5 server sessions: method negotiation and
// authentication, one request, then a relayed connection placed by the
// routing policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "router.h"
#include "routing.h"
#include "run_context.h"

namespace vc {

// The handshake limit from accept until the relay starts, and the limit of
// the routing of one request. The handshake limit bounds everything before
// the relay: reads and writes on the client connection, the routing of the
// request and the engines' UDP exchanges; once it passes, the session ends
// without a reply.
inline constexpr auto kSessionHandshakeTime = std::chrono::seconds(18);
inline constexpr auto kSessionDialTime = std::chrono::seconds(16);

// One session; returns with the client connection closed. The session runs
// on a strand of its own.
asio::awaitable<void> acceptSession(router& r, RunContext& ctx, asio::ip::tcp::socket conn, bool lan,
                                    std::string token);

// The same with a replaceable name look-up and handshake limit (tests).
asio::awaitable<void> acceptSessionWith(router& r, RunContext& ctx, asio::ip::tcp::socket conn, bool lan,
                                        std::string token, LookupFn lookup,
                                        Clock::duration handshakeTime = kSessionHandshakeTime);

// Byte comparison that does not stop at the first difference.
bool equalSecret(std::string_view a, std::string_view b);

// Whether a policy user name is "u" followed by a decimal number above 0.
bool policyUser(std::string_view user);

// The ten-byte reply with the given code.
std::string socksReply(uint8_t code);

}  // namespace vc
