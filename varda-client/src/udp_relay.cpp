/*
 * Tries candidate engines in turn until one grants a UDP association, then gives the client that
 * engine's loopback address and keeps both control connections open together. udpTunnel orders the
 * engines, connects to each under a timer and runs localUDPRelay for the exchange; a failure in
 * either step leads to the next engine. Once the success reply is being written there is no
 * fallback, because the client may already have seen part of it.
 */
#include "udp_relay.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <common/ip.h>

#include "routing.h"

namespace vc {

namespace {

// Errors come back as values, so a refused connect or an end of stream is an ordinary failed step
// and not an exception.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// With the exchange limit below, one silent engine costs up to 1.4 s and three cost 4.2 s, unless
// the session's limit cuts in earlier.
constexpr auto kEngineConnectTime = std::chrono::milliseconds(400);
constexpr auto kEngineExchangeTime = std::chrono::seconds(1);

class UdpCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "udp-relay"; }
    std::string message(int) const override { return "local engine did not provide a UDP relay"; }
};

const UdpCategory& udpCategory() {
    static const UdpCategory c;
    return c;
}

asio::awaitable<std::error_code> writeAll(bufferedConn& c, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(c.socket(), asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    co_return ec;
}

asio::awaitable<std::error_code> readFull(bufferedConn& c, void* data, std::size_t n) {
    auto [ec, k] = co_await asio::async_read(c, asio::buffer(data, n), kTuple);
    (void)k;
    co_return ec;
}

// Reads and discards until the connection ends.
asio::awaitable<void> drain(bufferedConn& c) {
    char buf[2048];
    for (;;) {
        auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kTuple);
        if (ec || n == 0) co_return;
    }
}

bool relayKind(const std::string& kind) {
    return kind != "external" && kind != "kovex" && kind != "naive";
}

}  // namespace

std::error_code noUdpRelayError() {
    return {1, udpCategory()};
}

asio::awaitable<std::error_code> localUDPRelay(bufferedConn& engine, std::string secret, UdpRelayAddress& out) {
    // Just one method is offered and the answer must echo it: with a secret set, an engine that
    // picks 0x00 is refused.
    const uint8_t method = secret.empty() ? 0x00 : 0x02;
    std::string greeting("\x05\x01", 2);
    greeting.push_back(static_cast<char>(method));
    if (auto ec = co_await writeAll(engine, greeting)) co_return ec;
    uint8_t answer[2];
    if (co_await readFull(engine, answer, 2) || answer[0] != 0x05 || answer[1] != method) co_return noUdpRelayError();
    if (!secret.empty()) {
        if (auto ec = co_await socksClientAuth(engine, "varda", secret)) co_return ec;
    }
    // The length is explicit because the literal contains NUL bytes, where a plain conversion
    // would stop after two bytes.
    if (auto ec = co_await writeAll(engine, std::string_view("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)))
        co_return ec;
    uint8_t head[4];
    if (co_await readFull(engine, head, 4) || head[0] != 0x05 || head[1] != 0x00) co_return noUdpRelayError();
    std::error_code ec;
    std::string target = co_await readTarget(engine, head[3], ec);
    if (ec) co_return ec;
    std::string host, port;
    if (splitTarget(target, host, port)) co_return noUdpRelayError();
    auto ip = common::IpAddress::parse(host);
    auto p = parsePort(port);
    if (!ip || !p) co_return noUdpRelayError();
    common::IpAddress addr = *ip;
    if (addr.isUnspecified()) addr = *common::IpAddress::parse("127.0.0.1");
    if (!addr.isLoopback()) co_return noUdpRelayError();
    out.host = addr.toString();
    out.port = *p;
    co_return std::error_code{};
}

asio::awaitable<void> udpTunnel(router& r, RunContext& ctx, bufferedConn& client,
                                std::chrono::steady_clock::time_point replyBy, const std::function<void()>& replied) {
    using clock = std::chrono::steady_clock;
    // Each engine step is bounded by its own limit and by the session's.
    auto until = [replyBy](clock::duration limit) { return std::min(clock::now() + limit, replyBy); };
    (void)ctx;
    std::string selected;
    {
        // The lock covers the copy alone and is gone before the first suspension.
        std::shared_lock lock(r.mu);
        selected = r.selected[0];
    }
    std::vector<const profile*> order;
    // The first pass takes the selected profile, the second the others in their existing order: A,
    // B, C with B selected gives B, A, C. The pointers refer into r.profiles, which must stay in
    // place while this coroutine is suspended.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& p : r.profiles)
            if ((p.ID == selected) == (pass == 0) && baseAdmitted(r, p) && relayKind(p.Kind)) order.push_back(&p);

    auto ex = co_await asio::this_coro::executor;
    using namespace asio::experimental::awaitable_operators;
    for (const profile* p : order) {
        if (clock::now() >= replyBy) co_return;
        asio::ip::tcp::socket s(ex);
        {
            asio::steady_timer t(ex);
            t.expires_at(until(kEngineConnectTime));
            asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p->Port));
            // The first to finish cancels the other. Since kTuple does not throw, a refused
            // connect also ends the race at once, so index 0 still needs its error code checked.
            auto v = co_await (s.async_connect(ep, kTuple) || t.async_wait(kTuple));
            if (v.index() != 0 || std::get<0>(std::get<0>(v))) continue;
        }
        bufferedConn engine(std::move(s));
        // Closes the engine connection on every way out of this iteration, including the move to
        // the next engine.
        struct Closer {
            bufferedConn& c;
            ~Closer() { c.close(); }
        } closer{engine};
        std::string secret = r.appEngines.count(p->ID) ? r.appSecret : "";
        UdpRelayAddress relayAddr;
        std::error_code ec;
        {
            asio::steady_timer t(ex);
            t.expires_at(until(kEngineExchangeTime));
            // On a timeout the exchange is cancelled and has ended before this resumes, so its
            // references to engine and relayAddr stay valid.
            auto v = co_await (localUDPRelay(engine, secret, relayAddr) || t.async_wait(kTuple));
            ec = v.index() == 0 ? std::get<0>(v) : std::make_error_code(std::errc::timed_out);
        }
        if (ec) continue;
        if (clock::now() >= replyBy) co_return;

        std::string field;
        if (connectHeader(relayAddr.host, relayAddr.port, field)) co_return;
        std::string reply("\x05\x00\x00", 3);
        reply += field;
        if (co_await writeAll(client, reply)) co_return;
        if (replied) replied();

        // The association lives while both control connections stay open:
        // the engine's end closes the client, the client's end the engine.
        bool engineDone = false;
        // This timer never expires in practice; its cancellation is the wake-up. The flag covers
        // an engine that ends before anyone waits, when the cancellation would find no waiter.
        asio::steady_timer signal(ex, asio::steady_timer::time_point::max());
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await drain(engine);
                client.close();
                engineDone = true;
                signal.cancel();
            },
            asio::detached);
        co_await drain(client);
        // Closing the engine ends the other drain. The loop below then waits for that coroutine,
        // which uses this frame's locals by reference.
        engine.close();
        while (!engineDone) co_await signal.async_wait(kTuple);
        co_return;
    }
    if (clock::now() < replyBy)
        co_await writeAll(client, std::string_view("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

}  // namespace vc
