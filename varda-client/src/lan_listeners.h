// Extra listeners that the advanced options ask for: an HTTP proxy on the
// loopback interface, and SOCKS5 and HTTP proxies on the Wi-Fi address that
// serve only peers of that network.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <common/ip.h>

#include "router.h"
#include "run_context.h"

namespace vc {

// The Wi-Fi setting: a private IPv4 address with a prefix length of at least
// 8, such as 192.168.1.23/24; nullopt for anything else.
std::optional<common::IpPrefix> parseWifi(const std::string& text);

// Whether a peer address lies inside the prefix (an IPv4-mapped IPv6 peer
// taken as IPv4).
bool peerInside(const common::IpPrefix& prefix, const asio::ip::address& peer);

// A listener that hands out only connections whose peer lies inside the
// prefix; others are closed at once without a byte.
struct subnetListener {
    asio::ip::tcp::acceptor& listener;
    common::IpPrefix prefix;
    // The next connection from inside the prefix, or the listener's error.
    asio::awaitable<std::error_code> Accept(asio::ip::tcp::socket& out);
};

// Opens the loopback HTTP listener (httpPort not 0) and, with a Wi-Fi
// setting and neither VPN-only mode nor a policy, the LAN listeners. Returns
// "" and sets `closer` (closes every listener in opening order), or an error
// after closing what it opened.
std::string extraListeners(router& r, RunContext& ctx, const std::string& wifi, int socksPort, int httpPort,
                           std::function<void()>& closer);

}  // namespace vc
