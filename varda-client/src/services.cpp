#include "services.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "supervisor.h"

namespace vc {
namespace {

// Minimal stand-ins until the data path lands: the monitor only waits for
// the end of the run, SOCKS5 sessions and HTTP proxy connections are
// accepted and closed at once, and no extra listener is opened.
asio::awaitable<void> waitingMonitor(router&, RunContext& ctx, std::string) {
    co_await waitCancelled(ctx);
}

asio::awaitable<void> closingSession(router&, RunContext&, asio::ip::tcp::socket conn, bool, std::string) {
    std::error_code ec;
    conn.close(ec);
    co_return;
}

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

    s.monitor = waitingMonitor;
    s.acceptSession = closingSession;
    s.serveHttp = closingHttp;
    s.extraListeners = noExtraListeners;
    return s;
}

}  // namespace vc
