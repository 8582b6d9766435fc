/*
 * Resolves host names to IPv4 and IPv6 addresses under a deadline, as asio coroutines. lookupHost
 * picks the path: a configured server is asked directly over UDP, with TCP for truncated answers,
 * and otherwise getaddrinfo runs on a detached thread that signals through an eventfd. Each
 * look-up runs on a strand of its own, so its timer handler and its coroutine need no lock between
 * them. A failed or late look-up gives an empty list, so callers cannot tell a missing name from a
 * timeout.
 */
#include "dns_lookup.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vc {
namespace dns {

// Writes the 12-byte header, the name as length-prefixed labels, then type and class. "ab.c"
// becomes 2 a b 1 c 0, so the whole query is 12 + 6 + 4 = 22 bytes. On false, out may hold a
// partial message and must not be sent.
bool buildQuery(uint16_t id, const std::string& name, uint16_t qtype, std::string& out) {
    out.clear();
    std::string_view n = name;
    if (!n.empty() && n.back() == '.') n.remove_suffix(1);
    if (n.empty() || n.size() > 253) return false;
    const char header[12] = {
        static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    out.append(header, sizeof header);
    std::size_t pos = 0;
    // The bound includes n.size() so that "a..", which is "a." once the final dot is removed,
    // still reaches its empty label and is rejected.
    while (pos <= n.size()) {
        std::size_t dot = n.find('.', pos);
        if (dot == std::string_view::npos) dot = n.size();
        std::size_t len = dot - pos;
        if (len == 0 || len > 63) return false;
        out.push_back(static_cast<char>(len));
        out.append(n.substr(pos, len));
        pos = dot + 1;
    }
    out.push_back(0);
    out.push_back(static_cast<char>(qtype >> 8));
    out.push_back(static_cast<char>(qtype & 0xFF));
    out.push_back(0);
    out.push_back(1);  // class IN
    return true;
}

namespace {

// Skips a possibly compressed name; false when it runs past the message.
bool skipName(std::string_view msg, std::size_t& pos) {
    // 128 steps are enough: a 255-byte encoded name holds at most 127 labels and the closing zero.
    for (int guard = 0; guard < 128; ++guard) {
        if (pos >= msg.size()) return false;
        uint8_t len = static_cast<uint8_t>(msg[pos]);
        if (len == 0) {
            ++pos;
            return true;
        }
        // A compression pointer takes two bytes and ends the name, so its target needs no visit
        // here.
        if ((len & 0xC0) == 0xC0) {
            if (pos + 2 > msg.size()) return false;
            pos += 2;
            return true;
        }
        if ((len & 0xC0) != 0) return false;
        pos += 1 + len;
    }
    return false;
}

// Reads a big-endian number; the caller must have checked that pos + 1 is inside the message. The
// casts keep a negative char from sign-extending.
uint16_t u16(std::string_view msg, std::size_t pos) {
    return static_cast<uint16_t>((static_cast<uint8_t>(msg[pos]) << 8) | static_cast<uint8_t>(msg[pos + 1]));
}

}  // namespace

// Walks header, questions and answers with a bounds check ahead of the reads. Addresses are
// appended to out, which is not cleared first and may hold some records even when the result is
// false.
bool parseResponse(std::string_view msg, uint16_t id, std::vector<common::IpAddress>& out, bool& truncated) {
    truncated = false;
    if (msg.size() < 12) return false;
    if (u16(msg, 0) != id) return false;
    uint8_t flags1 = static_cast<uint8_t>(msg[2]);
    uint8_t flags2 = static_cast<uint8_t>(msg[3]);
    if ((flags1 & 0x80) == 0) return false;  // not a response
    truncated = (flags1 & 0x02) != 0;
    if ((flags2 & 0x0F) != 0) return false;  // NXDOMAIN, SERVFAIL, ...
    uint16_t qd = u16(msg, 4), an = u16(msg, 6);
    std::size_t pos = 12;
    for (uint16_t i = 0; i < qd; ++i) {
        if (!skipName(msg, pos) || pos + 4 > msg.size()) return false;
        pos += 4;
    }
    for (uint16_t i = 0; i < an; ++i) {
        if (!skipName(msg, pos) || pos + 10 > msg.size()) return false;
        uint16_t type = u16(msg, pos), cls = u16(msg, pos + 2), rdlen = u16(msg, pos + 8);
        pos += 10;
        if (pos + rdlen > msg.size()) return false;
        if (cls == 1 && type == 1 && rdlen == 4) {
            uint32_t v = (uint32_t{static_cast<uint8_t>(msg[pos])} << 24) |
                         (uint32_t{static_cast<uint8_t>(msg[pos + 1])} << 16) |
                         (uint32_t{static_cast<uint8_t>(msg[pos + 2])} << 8) | static_cast<uint8_t>(msg[pos + 3]);
            out.push_back(common::IpAddress::v4(v));
        } else if (cls == 1 && type == 28 && rdlen == 16) {
            std::array<uint8_t, 16> b{};
            for (int k = 0; k < 16; ++k) b[k] = static_cast<uint8_t>(msg[pos + k]);
            out.push_back(common::IpAddress::v6(b));
        }
        // Other records, such as a CNAME, are stepped over by their length, so addresses that
        // follow an alias are still collected.
        pos += rdlen;
    }
    return true;
}

}  // namespace dns

namespace {

constexpr auto kAwait = asio::use_awaitable;

uint16_t randomId() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint16_t>(gen());
}

// Cancels the given sockets when the deadline passes; all on one strand.
struct Expiry {
    bool expired = false;
    // These lambdas refer to sockets in coroutine frames, so an entry must go before its socket
    // does, unless the deadline has already fired: the timer runs the list only once.
    std::vector<std::function<void()>> cancels;
};

asio::awaitable<std::vector<common::IpAddress>> tcpQuery(asio::ip::udp::endpoint server, std::string query, uint16_t id,
                                                         std::shared_ptr<Expiry> ex) {
    std::vector<common::IpAddress> out;
    auto exec = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(exec);
    ex->cancels.push_back([&sock] {
        std::error_code ignored;
        sock.cancel(ignored);
    });
    std::error_code ec;
    // Cancelling reaches only operations already started, so the flag is tested again before each
    // further step; one begun after the deadline would have nothing to stop it.
    if (ex->expired) co_return out;
    co_await sock.async_connect(asio::ip::tcp::endpoint(server.address(), server.port()),
                                asio::redirect_error(kAwait, ec));
    std::string framed;
    // DNS over TCP puts a two-byte big-endian length before each message: a 22-byte query is led
    // by 0 and 22.
    framed.push_back(static_cast<char>(query.size() >> 8));
    framed.push_back(static_cast<char>(query.size() & 0xFF));
    framed += query;
    if (!ec && !ex->expired) co_await asio::async_write(sock, asio::buffer(framed), asio::redirect_error(kAwait, ec));
    uint8_t len[2];
    if (!ec && !ex->expired) co_await asio::async_read(sock, asio::buffer(len), asio::redirect_error(kAwait, ec));
    std::string msg;
    if (!ec && !ex->expired) {
        // Length bytes 1 and 44 make 256 + 44 = 300; async_read then waits for the full count,
        // since TCP may deliver it in pieces.
        msg.resize((std::size_t{len[0]} << 8) | len[1]);
        co_await asio::async_read(sock, asio::buffer(msg), asio::redirect_error(kAwait, ec));
    }
    ex->cancels.pop_back();
    if (ec || ex->expired) co_return out;
    bool truncated = false;
    if (!dns::parseResponse(msg, id, out, truncated)) out.clear();
    co_return out;
}

asio::awaitable<std::vector<common::IpAddress>> lookupAtOnStrand(asio::ip::udp::endpoint server, std::string host,
                                                                 Clock::time_point deadline) {
    std::vector<common::IpAddress> result;
    auto exec = co_await asio::this_coro::executor;
    const uint16_t types[2] = {1, 28};
    uint16_t ids[2];
    std::string queries[2];
    for (int i = 0; i < 2; ++i) {
        ids[i] = randomId();
        // Replies are matched by id alone, so equal ids would let one datagram count for both
        // queries. XOR with a non-zero constant guarantees a difference.
        if (i == 1 && ids[1] == ids[0]) ids[1] ^= 0x5A5A;
        if (!dns::buildQuery(ids[i], host, types[i], queries[i])) co_return result;
    }
    auto ex = std::make_shared<Expiry>();
    asio::steady_timer timer(exec);
    timer.expires_at(deadline);
    // The handler shares ownership of ex because it may still run after this coroutine has
    // returned.
    timer.async_wait([ex](std::error_code ec) {
        if (ec) return;
        ex->expired = true;
        for (auto& c : ex->cancels) c();
    });

    asio::ip::udp::socket sock(exec);
    std::error_code ec;
    sock.open(server.protocol(), ec);
    // Connecting a UDP socket makes the kernel drop datagrams from other addresses.
    if (!ec) sock.connect(server, ec);
    if (ec) {
        timer.cancel();
        co_return result;
    }
    ex->cancels.push_back([&sock] {
        std::error_code ignored;
        sock.cancel(ignored);
    });
    for (auto& q : queries) {
        co_await sock.async_send(asio::buffer(q), asio::redirect_error(kAwait, ec));
        if (ec) break;
    }
    bool answered[2] = {false, false};
    bool truncated[2] = {false, false};
    std::string buf(65535, '\0');
    while (!ec && !ex->expired && !(answered[0] && answered[1])) {
        std::size_t n = co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(kAwait, ec));
        if (ec) {
            // A refused port reports itself as an error on a connected
            // socket; nothing more will come.
            break;
        }
        std::string_view msg(buf.data(), n);
        for (int i = 0; i < 2; ++i) {
            if (answered[i]) continue;
            std::vector<common::IpAddress> got;
            bool tc = false;
            if (msg.size() >= 2 &&
                static_cast<uint16_t>((static_cast<uint8_t>(msg[0]) << 8) | static_cast<uint8_t>(msg[1])) == ids[i]) {
                // Marked before parsing: an error reply such as NXDOMAIN also settles this query,
                // so the loop does not wait for the deadline.
                answered[i] = true;
                if (dns::parseResponse(msg, ids[i], got, tc)) {
                    truncated[i] = tc;
                    // Addresses in a truncated reply are left out, since the TCP repeat below asks
                    // for the full set and they would appear twice.
                    if (!tc) result.insert(result.end(), got.begin(), got.end());
                }
            }
        }
    }
    // Drops the UDP entry; each tcpQuery call adds and removes its own.
    ex->cancels.clear();
    for (int i = 0; i < 2 && !ex->expired; ++i) {
        if (!truncated[i]) continue;
        auto got = co_await tcpQuery(server, queries[i], ids[i], ex);
        result.insert(result.end(), got.begin(), got.end());
    }
    timer.cancel();
    // A late look-up returns nothing, even when one record type had been answered in time.
    if (ex->expired) result.clear();
    co_return result;
}

// The state shared between a getaddrinfo worker and the waiting task. The
// worker touches only this record and the raw eventfd, never the event loop,
// so a look-up that outlives its caller (or the loop itself) is harmless.
struct SystemLookup {
    std::mutex mu;
    std::vector<common::IpAddress> addrs;
    bool done = false;
    int efd = -1;
    ~SystemLookup() {
        if (efd >= 0) ::close(efd);
    }
};

asio::awaitable<std::vector<common::IpAddress>> lookupSystemOnStrand(std::string host, Clock::time_point deadline) {
    std::vector<common::IpAddress> result;
    auto exec = co_await asio::this_coro::executor;
    auto st = std::make_shared<SystemLookup>();
    st->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->efd < 0) co_return result;
    // stream_descriptor closes the descriptor it is given, so it gets a duplicate; the worker can
    // then still write to st->efd after the waiter has gone.
    int mine = ::dup(st->efd);
    if (mine < 0) co_return result;
    asio::posix::stream_descriptor desc(exec, mine);
    // The absolute form "name." means the same name; the hosts file only
    // knows the relative one.
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    std::thread([st, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::vector<common::IpAddress> got;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
            for (addrinfo* p = res; p; p = p->ai_next) {
                if (auto a = common::IpAddress::fromSockaddr(p->ai_addr)) got.push_back(*a);
            }
            ::freeaddrinfo(res);
        }
        {
            std::lock_guard lock(st->mu);
            st->addrs = std::move(got);
            st->done = true;
        }
        // Written after done is set, so a woken waiter finds the result. The eventfd stays
        // readable, so a signal sent before the wait starts is not lost.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(st->efd, &one, sizeof one);
    }).detach();

    asio::steady_timer timer(exec);
    timer.expires_at(deadline);
    timer.async_wait([&desc](std::error_code ec) {
        if (ec) return;
        std::error_code ignored;
        desc.cancel(ignored);
    });
    std::error_code ec;
    co_await desc.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(kAwait, ec));
    timer.cancel();
    std::lock_guard lock(st->mu);
    // The wait also ends when the timer cancels it, so done tells a result from a timeout; the
    // clock test drops an answer that came in late.
    if (st->done && Clock::now() <= deadline) result = st->addrs;
    co_return result;
}

// Runs the coroutine on a new strand. Sockets and timers built from its this_coro::executor
// inherit the strand, so their handlers do not overlap even when several threads run the event
// loop.
template <typename Fn>
asio::awaitable<std::vector<common::IpAddress>> onOwnStrand(Fn fn) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    co_return co_await asio::co_spawn(strand, fn(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::vector<common::IpAddress>> lookupAt(asio::ip::udp::endpoint server, std::string host,
                                                         Clock::time_point deadline) {
    // Capturing by reference works because this frame stays suspended, with its parameters alive,
    // until the inner coroutine ends.
    co_return co_await onOwnStrand([&] { return lookupAtOnStrand(server, host, deadline); });
}

asio::awaitable<std::vector<common::IpAddress>> lookupSystem(std::string host, Clock::time_point deadline) {
    co_return co_await onOwnStrand([&] { return lookupSystemOnStrand(host, deadline); });
}

asio::awaitable<std::vector<common::IpAddress>> lookupHost(const Resolver& resolver, std::string host,
                                                           Clock::time_point deadline) {
    // With a server set, its answer is final: an empty result does not fall back to the system
    // resolver.
    if (auto server = resolver.server()) {
        asio::ip::address addr;
        if (server->is4())
            addr = asio::ip::address_v4(server->v4HostOrder());
        else
            addr = asio::ip::address_v6(server->bytes16());
        co_return co_await lookupAt(asio::ip::udp::endpoint(addr, 53), std::move(host), deadline);
    }
    co_return co_await lookupSystem(std::move(host), deadline);
}

}  // namespace vc
