/*
 * Opens up to three TCP listeners and feeds their connections to the proxy servers. Each listener
 * lives in a shared Opened whose strand runs both its accept loop and its close, so the two never
 * touch the acceptor at once. The loopback listener hands its acceptor straight to the HTTP proxy;
 * the Wi-Fi ones go through lanLoop, which filters peers by subnet and passes accepted sockets to
 * a callback. The loops run detached and hold their Opened, so closing the acceptor, not dropping
 * a reference, is what ends them. The router and run context are held by plain pointer and must
 * outlive the loops.
 */
#include "lan_listeners.h"

#include <cerrno>
#include <future>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "http_proxy.h"
#include "http_server.h"
#include "socks_server.h"

namespace vc {

namespace {

// Makes an awaited accept return its error code beside the socket instead of throwing, so the
// loops can tell a passing failure from a final one.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One opened listener with the strand that serialises its accept loop and
// its close.
struct Opened {
    explicit Opened(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::acceptor acceptor;
    // Posts the close to the strand and blocks until it has run. Some other thread must be running
    // the io_context: called from its sole thread, this would wait for ever.
    void close() {
        std::promise<void> done;
        auto fut = done.get_future();
        asio::post(strand, [&] {
            std::error_code ec;
            acceptor.close(ec);
            done.set_value();
        });
        // The posted lambda refers to `done` on this stack frame, so returning before it has run
        // would leave it a dangling reference.
        fut.wait();
    }
};

std::string listenV4(asio::ip::tcp::acceptor& acc, const asio::ip::address_v4& addr, int port) {
    std::string text = addr.to_string() + ":" + std::to_string(port);
    std::error_code ec;
    acc.open(asio::ip::tcp::v4(), ec);
    if (ec) return "listen tcp " + text + ": socket: " + ec.message();
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    // bind overwrites ec, so a refused reuse_address does not stop the listener by itself. listen
    // runs after a successful bind, and a failure of either is reported with the "bind" label.
    acc.bind({addr, static_cast<unsigned short>(port)}, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        acc.close(ignored);
        return "listen tcp " + text + ": bind: " + ec.message();
    }
    return "";
}

// Errors that leave the listening socket usable: descriptors or memory have run out for now, the
// peer gave up before the accept, or a signal interrupted it.
bool transient(const std::error_code& ec) {
    int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR;
}

// Accepts through the subnet filter until the listener fails; each
// connection goes to `serve`.
asio::awaitable<void> lanLoop(std::shared_ptr<Opened> l, RunContext* ctx, common::IpPrefix prefix,
                              std::function<void(asio::ip::tcp::socket)> serve) {
    // Holds a reference to the acceptor; the shared pointer `l` in this coroutine's frame keeps it
    // alive for as long as the loop runs.
    subnetListener sub{l->acceptor, prefix};
    for (;;) {
        asio::ip::tcp::socket sock(ctx->io);
        std::error_code ec = co_await sub.Accept(sock);
        if (!ec) {
            serve(std::move(sock));
            continue;
        }
        if (ctx->cancel.cancelled() || !l->acceptor.is_open() || !transient(ec)) co_return;
        // Without the pause, a condition such as EMFILE would make accept fail again at once and
        // the loop would spin. A false result from the wait ends the loop.
        if (!co_await waitFor(*ctx, std::chrono::milliseconds(20))) co_return;
    }
}

}  // namespace

std::optional<common::IpPrefix> parseWifi(const std::string& text) {
    auto p = common::IpPrefix::parse(text);
    if (!p || !p->addr().is4() || p->bits() < 8 || !p->addr().isPrivate()) return std::nullopt;
    return p;
}

bool peerInside(const common::IpPrefix& prefix, const asio::ip::address& peer) {
    asio::ip::address a = peer;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (!a.is_v4()) return false;
    auto ip = common::IpAddress::parse(a.to_string());
    return ip && prefix.contains(*ip);
}

asio::awaitable<std::error_code> subnetListener::Accept(asio::ip::tcp::socket& out) {
    for (;;) {
        auto [ec, sock] = co_await listener.async_accept(kTuple);
        if (ec) co_return ec;
        std::error_code peerEc;
        auto peer = sock.remote_endpoint(peerEc);
        // A peer whose address can't be read, for instance because it has already disconnected,
        // counts as outside.
        if (!peerEc && peerInside(prefix, peer.address())) {
            out = std::move(sock);
            co_return std::error_code{};
        }
        // A peer from outside the network: dropped without a byte.
        std::error_code ignored;
        sock.close(ignored);
    }
}

std::string extraListeners(router& r, RunContext& ctx, const std::string& wifi, int socksPort, int httpPort,
                           std::function<void()>& closer) {
    auto opened = std::make_shared<std::vector<std::shared_ptr<Opened>>>();
    // Shares ownership of the list, so it also covers listeners added after this point and still
    // works once this function has returned.
    auto closeAll = [opened] {
        for (auto& l : *opened) l->close();
    };
    RunContext* c = &ctx;
    router* rp = &r;

    if (httpPort != 0) {
        auto l = std::make_shared<Opened>(ctx.io);
        // Nothing else is open yet, so this error path has nothing to close, unlike those below.
        if (auto err = listenV4(l->acceptor, asio::ip::address_v4::loopback(), httpPort); !err.empty()) return err;
        opened->push_back(l);
        asio::co_spawn(
            l->strand,
            [l, c, rp]() -> asio::awaitable<void> {
                co_await serveHttpProxy(*rp, *c, l->acceptor, httpProxyLabel(false));
            },
            asio::detached);
    }

    // In VPN-only mode or under a policy the Wi-Fi setting is skipped before it is parsed, so even
    // a malformed address gives no error then.
    if (!wifi.empty() && !r.vpnOnly && !r.policy) {
        auto prefix = parseWifi(wifi);
        if (!prefix) {
            closeAll();
            return "invalid Wi-Fi address";
        }
        auto addr = asio::ip::address_v4(prefix->addr().v4HostOrder());
        common::IpPrefix network = prefix->masked();
        if (socksPort != 0) {
            auto l = std::make_shared<Opened>(ctx.io);
            if (auto err = listenV4(l->acceptor, addr, socksPort); !err.empty()) {
                closeAll();
                return err;
            }
            opened->push_back(l);
            auto serve = [c, rp](asio::ip::tcp::socket s) {
                asio::co_spawn(c->io, acceptSession(*rp, *c, std::move(s), true, ""), asio::detached);
            };
            asio::co_spawn(l->strand, lanLoop(l, c, network, serve), asio::detached);
        }
        if (httpPort != 0) {
            auto l = std::make_shared<Opened>(ctx.io);
            if (auto err = listenV4(l->acceptor, addr, httpPort); !err.empty()) {
                closeAll();
                return err;
            }
            opened->push_back(l);
            auto handler = std::make_shared<HttpHandler>(httpProxyFor(r, ctx, httpProxyLabel(true)));
            auto serve = [c, handler](asio::ip::tcp::socket s) {
                asio::co_spawn(asio::make_strand(c->io),
                               serveHttpConn(std::move(s), httpProxyServerSettings(), *handler), asio::detached);
            };
            asio::co_spawn(l->strand, lanLoop(l, c, network, serve), asio::detached);
        }
    }
    // Set on success alone; after an error the caller's `closer` is unchanged. With no listener
    // asked for, it is still callable and closes nothing.
    closer = closeAll;
    return "";
}

}  // namespace vc
