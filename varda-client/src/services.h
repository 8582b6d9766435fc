// The data-path pieces that `run` starts: the engine supervisors, the health
// monitor, SOCKS5 sessions, HTTP proxies and extra listeners. `run` only
// calls them through this record, so each piece plugs in by filling its
// entry in defaultServices() (services.cpp); tests may replace entries.
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "advanced.h"
#include "router.h"
#include "run_context.h"

namespace vc {

struct Services {
    // One engine for the whole run: returns when the run is cancelled and the
    // engine is gone. `dir` is the profile's configuration directory.
    std::function<asio::awaitable<void>(RunContext& ctx, profile p, std::string dir, std::string engines,
                                        std::string underlay, advancedOptions adv)>
        supervise;

    // The health monitor; runs until the run is cancelled.
    std::function<asio::awaitable<void>(router& r, RunContext& ctx, std::string statusPath)> monitor;

    // One SOCKS5 session; returns with the client connection closed.
    std::function<asio::awaitable<void>(router& r, RunContext& ctx, asio::ip::tcp::socket conn, bool lan,
                                        std::string token)>
        acceptSession;

    // Serves one HTTP proxy listener with a flow label until the listener is closed.
    std::function<asio::awaitable<void>(router& r, RunContext& ctx, asio::ip::tcp::acceptor& listener,
                                        std::string label)>
        serveHttp;

    // The extra (loopback HTTP and LAN) listeners. Returns "" and sets
    // `closer`, or an error after closing what it opened.
    std::function<std::string(router& r, RunContext& ctx, const std::string& wifi, int socksPort, int httpPort,
                              std::function<void()>& closer)>
        extraListeners;
};

// The real pieces of every entry.
Services defaultServices();

}  // namespace vc
