#include "services.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "health.h"
#include "socks_server.h"
#include "supervisor.h"

namespace vc {
namespace {

// Minimal stand-ins until the rest of the data path lands: HTTP proxy
// connections are accepted and closed at once, and no extra listener is
// opened.
asio::awaitable<void> closingHttp(router&, RunContext&, asio::ip::tcp::acceptor& listener, std::string) {
    for (;;) {
        auto [ec, conn] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        conn.close(ec);
    }
}

std::string noExtraListeners(router&, RunContext&, const std::string&, int, int, std::function<void()>& closer) {
    closer = [] {};
    return "";
}

}  // namespace

Services defaultServices() {
    Services s;
    s.supervise = supervise;

    s.monitor = monitor;
    s.acceptSession = acceptSession;
    s.serveHttp = closingHttp;
    s.extraListeners = noExtraListeners;
    return s;
}

}  // namespace vc
