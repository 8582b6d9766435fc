#include "socks_server.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "handshake.h"
#include "policy.h"
#include "relay.h"
#include "target.h"
#include "udp_relay.h"

namespace vc {

namespace {

constexpr auto kAwait = asio::use_awaitable;

// The session's handshake deadline: once it passes, every pending and later
// read or write on the client connection fails. Later ones look at the clock
// themselves, so a dial that gives up at the same instant cannot have its
// answer written before the timer has run.
struct HandshakeDeadline {
    HandshakeDeadline(asio::any_io_executor ex, Clock::time_point at) : timer(ex), end(at) {}
    asio::steady_timer timer;
    Clock::time_point end;
    bool released = false;  // the relay has started: the limit no longer applies
    bool done = false;      // the session has ended; the connection is gone
    bool passed() const { return Clock::now() >= end; }
    // Lifts the limit once the relay starts.
    void release() {
        released = true;
        timer.cancel();
    }
};

// Reads exactly n bytes; false on any failure or after the deadline.
asio::awaitable<bool> readFull(bufferedConn& c, void* data, std::size_t n, const HandshakeDeadline& d) {
    if (d.passed()) co_return false;
    std::error_code ec;
    co_await asio::async_read(c, asio::buffer(data, n), asio::redirect_error(kAwait, ec));
    co_return !ec && !d.passed();
}

asio::awaitable<bool> writeAll(bufferedConn& c, std::string_view bytes, const HandshakeDeadline& d) {
    if (d.passed()) co_return false;
    std::error_code ec;
    co_await asio::async_write(c.socket(), asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(kAwait, ec));
    co_return !ec && !d.passed();
}

bool offered(const std::vector<uint8_t>& methods, uint8_t m) {
    for (uint8_t x : methods)
        if (x == m) return true;
    return false;
}

struct Flow {
    bool ok = false;
    std::string label;
};

// RFC 1929 sub-negotiation as server: the user name and password, or false
// when the exchange breaks off (no reply is sent then).
asio::awaitable<bool> readCredentials(bufferedConn& c, const HandshakeDeadline& d, std::string& user,
                                      std::string& password) {
    uint8_t ver = 0;
    if (!co_await readFull(c, &ver, 1, d) || ver != 0x01) co_return false;
    std::error_code ec;
    user = co_await socksString(c, ec);
    if (ec || d.passed()) co_return false;
    password = co_await socksString(c, ec);
    if (ec || d.passed()) co_return false;
    co_return true;
}

asio::awaitable<Flow> authorizeFlow(const router& r, bufferedConn& c, const std::vector<uint8_t>& methods,
                                    const HandshakeDeadline& d) {
    Flow f;
    if (!r.policy) {
        if (offered(methods, 0x00)) {
            f.ok = co_await writeAll(c, std::string_view("\x05\x00", 2), d);
        } else {
            co_await writeAll(c, "\x05\xFF", d);
        }
        co_return f;
    }
    if (!offered(methods, 0x02)) {
        co_await writeAll(c, "\x05\xFF", d);
        co_return f;
    }
    if (!co_await writeAll(c, "\x05\x02", d)) co_return f;
    std::string user, password;
    if (!co_await readCredentials(c, d, user, password)) co_return f;
    if (equalSecret(password, r.policy->Secret) && policyUser(user)) {
        f.ok = co_await writeAll(c, std::string_view("\x01\x00", 2), d);
        auto it = r.policy->Apps.find(user.substr(1));
        if (it != r.policy->Apps.end()) f.label = it->second;
        co_return f;
    }
    co_await writeAll(c, "\x01\x01", d);
    co_return f;
}

asio::awaitable<bool> authenticateTunnel(bufferedConn& c, const std::vector<uint8_t>& methods, const std::string& token,
                                         const HandshakeDeadline& d) {
    if (!offered(methods, 0x02)) {
        co_await writeAll(c, "\x05\xFF", d);
        co_return false;
    }
    if (!co_await writeAll(c, "\x05\x02", d)) co_return false;
    std::string user, password;
    if (!co_await readCredentials(c, d, user, password)) co_return false;
    if (user == "varda" && equalSecret(password, token))
        co_return co_await writeAll(c, std::string_view("\x01\x00", 2), d);
    co_await writeAll(c, "\x01\x01", d);
    co_return false;
}

asio::awaitable<void> session(router& r, RunContext& ctx, bufferedConn client, bool lan, std::string token,
                              LookupFn lookup, Clock::duration handshakeTime) {
    auto exec = co_await asio::this_coro::executor;
    const Clock::time_point handshakeEnd = Clock::now() + handshakeTime;
    auto deadline = std::make_shared<HandshakeDeadline>(exec, handshakeEnd);
    deadline->timer.expires_at(handshakeEnd);
    asio::ip::tcp::socket* sock = &client.socket();
    deadline->timer.async_wait([deadline, sock](std::error_code ec) {
        if (ec || deadline->done || deadline->released) return;
        std::error_code ignored;
        sock->cancel(ignored);
    });
    struct Closer {
        bufferedConn& c;
        HandshakeDeadline& d;
        ~Closer() {
            d.done = true;
            d.timer.cancel();
            c.close();
        }
    } closer{client, *deadline};
    const HandshakeDeadline& d = *deadline;

    uint8_t head[2];
    if (!co_await readFull(client, head, 2, d) || head[0] != 0x05) co_return;
    std::vector<uint8_t> methods(head[1]);
    if (!methods.empty() && !co_await readFull(client, methods.data(), methods.size(), d)) co_return;

    std::string label;
    if (!token.empty()) {
        if (!co_await authenticateTunnel(client, methods, token, d)) co_return;
    } else {
        Flow f = co_await authorizeFlow(r, client, methods, d);
        if (!f.ok) co_return;
        label = lan ? "any" : f.label;
    }

    uint8_t req[4];
    if (!co_await readFull(client, req, 4, d) || req[0] != 0x05) co_return;
    std::error_code ec;
    std::string target = co_await readTarget(client, req[3], ec);
    if (ec || d.passed()) co_return;
    if (req[3] == 3) {
        // A name is judged and dialled as the same text only when it holds
        // no control byte (a NUL would make "x.example\0.ru" look Russian).
        // An empty name is a well-formed request that no upstream can
        // reach: the routing refuses it and the client hears so.
        std::string host, port;
        if (splitTarget(target, host, port) || (!host.empty() && !dialableHost(host))) co_return;
    }

    if (req[1] == 0x03 && !token.empty()) {
        // Named, not a temporary: g++ 12 destroys temporaries of a co_await
        // expression twice, which would drop the deadline early.
        const std::function<void()> replied = [deadline] { deadline->release(); };
        co_await udpTunnel(r, ctx, client, handshakeEnd, replied);
        co_return;
    }
    if (req[1] != 0x01) {
        co_await writeAll(client, socksReply(0x07), d);
        co_return;
    }

    // The dial does not end with the client connection, but its result is
    // of no use once the handshake limit has passed.
    DialContext dc;
    dc.deadline = std::min(Clock::now() + kSessionDialTime, handshakeEnd);
    dc.cancel = &ctx.cancel;
    Upstream up = co_await dialPolicy(r, target, label, dc, lookup);
    if (up.error || !up.conn) {
        co_await writeAll(client, socksReply(0x04), d);
        co_return;
    }
    if (!co_await writeAll(client, socksReply(0x00), d)) {
        up.conn->close();
        co_return;
    }
    deadline->release();
    client.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    co_await relay(client, *up.conn, up.halfClose);
    up.conn->close();
}

}  // namespace

bool equalSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

bool policyUser(std::string_view user) {
    if (user.size() < 2 || user[0] != 'u') return false;
    uint64_t v = 0;
    for (char c : user.substr(1)) {
        if (c < '0' || c > '9') return false;
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v > 0;
}

std::string socksReply(uint8_t code) {
    std::string r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    r[1] = static_cast<char>(code);
    return r;
}

asio::awaitable<void> acceptSessionWith(router& r, RunContext& ctx, asio::ip::tcp::socket conn, bool lan,
                                        std::string token, LookupFn lookup, Clock::duration handshakeTime) {
    auto strand = asio::make_strand(ctx.io);
    co_await asio::co_spawn(
        strand, session(r, ctx, bufferedConn(std::move(conn)), lan, std::move(token), lookup, handshakeTime),
        asio::use_awaitable);
}

asio::awaitable<void> acceptSession(router& r, RunContext& ctx, asio::ip::tcp::socket conn, bool lan,
                                    std::string token) {
    co_await acceptSessionWith(r, ctx, std::move(conn), lan, std::move(token), defaultLookup);
}

}  // namespace vc
