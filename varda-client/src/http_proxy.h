// The router client's plain HTTP proxies: CONNECT tunnels and forwarding of
// absolute-form http:// requests, placed by the routing policy under the
// proxy's flow label. The "mac-app" label lets one kind of local callback
// (an OAuth 2.0 authorization response to a loopback port) go out directly.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "http_server.h"
#include "router.h"
#include "run_context.h"

namespace vc {

// Removes every field named in a Connection field, then the fixed
// hop-by-hop fields.
void stripHopHeaders(HttpHeaders& headers);

// An absolute-form request URL, split.
struct ProxyUrl {
    std::string scheme;    // lower case
    std::string userinfo;  // "" for none
    bool hasUserinfo = false;
    std::string authority;  // host[:port] without user information
    std::string hostname;   // without brackets
    std::string port;       // "" for none
    std::string rawPath;    // as received, "" for none
    std::string path;       // percent-decoded
    std::string rawQuery;   // without "?"
    bool hasQuery = false;
};
// False when the text is not scheme://authority[path][?query][#fragment].
bool parseProxyUrl(const std::string& text, ProxyUrl& out);

// The first value of a query parameter ("" when absent), percent-decoded.
std::string queryGet(const std::string& rawQuery, const std::string& key);

// Whether a request of the "mac-app" proxy to 127.0.0.1 is a local callback
// that may go out directly.
bool localCallbackAllowed(const std::string& method, const ProxyUrl& url);

// The label of the loopback (empty) or LAN ("any") HTTP proxy.
std::string httpProxyLabel(bool lan);

// The settings every HTTP proxy server uses.
HttpServerSettings httpProxyServerSettings();

struct HttpProxyTimeouts {
    std::chrono::steady_clock::duration upstreamResponse = std::chrono::seconds(30);
    std::chrono::steady_clock::duration directResponse = std::chrono::seconds(10);
    std::chrono::steady_clock::duration connectDial = std::chrono::seconds(16);
};

// The request handler for one flow label.
HttpHandler httpProxyFor(router& r, RunContext& ctx, std::string label, HttpProxyTimeouts t = {});

// Serves one listener with the handler of `label` until it is closed.
asio::awaitable<void> serveHttpProxy(router& r, RunContext& ctx, asio::ip::tcp::acceptor& listener, std::string label);

}  // namespace vc
