// The DNS library's outbound proxies beside plain peers, in one run, printed as ratios:
//  - DNS-over-TCP queries per second, one at a time on one connection through microsocks,
//    via ProxiedSocket vs a blocking hand-written SOCKS5 client (same unbound, same proxy);
//  - new connections per second through tinyproxy via ProxiedSocket vs direct TcpStream
//    connections to the same unbound.
// The sides take turns in slices, each keeping its best (the machine is shared). The
// proxied sockets name the server "LOCALHOST": the exact "localhost" and loopback
// addresses never go through a proxy.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/net/tcp_stream.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/proxy_peers.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace hc::dns;
using hc::Error;
using hc::SocketAddress;
using hc::Uint8Vector;
using hc::Uint8View;

using keelway_bench::seconds_since;

// Both rates are per second and the ratio is ours over the peer's, so above 1 means ours is
// faster. The goal is just printed; nothing fails when it is missed.
void print_ratio(const char* what, double ours, double peer, const char* peer_name, double goal) {
    std::printf("%-46s ours %10.0f/s  %-30s %10.0f/s  ratio %.2f (goal >= %.1f)\n", what, ours, peer_name, peer,
                ours / peer, goal);
}

// DNS over TCP puts the message length in front, two bytes with the high one first: a 300-byte
// query would get 1 and 44. Both sides build their queries here, so they send the same question
// and differ in the id alone.
Uint8Vector framed_query(uint16_t id) {
    Uint8Vector query = test::make_a_query("bench.test", id);
    Uint8Vector out(query.size() + 2);
    out[0] = static_cast<uint8_t>(query.size() >> 8);
    out[1] = static_cast<uint8_t>(query.size() & 0xff);
    std::copy(query.begin(), query.end(), out.begin() + 2);
    return out;
}

// ---- queries on one connection -----------------------------------------------------

// Sends the next query from the reply callback until `count` replies have come.
struct QueryDriver {
    EventLoop& loop;
    SocketPtr socket;
    Uint8Vector query = framed_query(0x2222);
    // Received bytes that do not yet make a whole reply; a read may end in the middle of one or
    // even between the two length bytes.
    std::string buffer;
    // Replies still to come. It also tells whether `done` is still open: on_close sets the promise
    // only while this is above 0, because setting it twice would throw.
    int left = 0;
    Clock::time_point start;
    // Elapsed seconds, or -1 if the connection closed early.
    std::promise<double> done;

    static void on_connected(void* arg) {
        auto* self = static_cast<QueryDriver*>(arg);
        // The clock starts once the connection is up, so setting it up is not counted;
        // peer_queries starts its clock after the SOCKS5 exchange for the same reason.
        self->start = Clock::now();
        self->socket->send(self->query);
    }
    static void on_read(void* arg, Uint8View data) {
        auto* self = static_cast<QueryDriver*>(arg);
        self->buffer.append(data.begin(), data.end());
        while (self->buffer.size() >= 2) {
            // The casts to uint8_t matter where char is signed: a length byte of 0x80 or more
            // would otherwise turn negative and spoil the sum.
            size_t len = (size_t(uint8_t(self->buffer[0])) << 8) | uint8_t(self->buffer[1]);
            if (self->buffer.size() < 2 + len) {
                return;
            }
            self->buffer.erase(0, 2 + len);
            // After the last reply nothing more is sent, and the function returns without using
            // the driver again, since the waiting thread now goes on to take it down.
            if (--self->left == 0) {
                self->done.set_value(seconds_since(self->start));
                return;
            }
            self->socket->send(self->query);
        }
    }
    static void on_close(void* arg, Error<SocketError> error) {
        auto* self = static_cast<QueryDriver*>(arg);
        std::fprintf(stderr, "connection closed: %s\n", error ? error->str().c_str() : "end of stream");
        if (self->left > 0) {
            self->left = 0;
            self->done.set_value(-1);
        }
    }
};

// Runs one slice and returns queries per second, or 0 if the connection failed. The driver lives
// on this stack while its callbacks run on the loop thread; the future is what joins the two.
double ours_queries(EventLoop& loop, const SocketFactory& factory, uint16_t dns_port, int count) {
    QueryDriver driver{loop};
    driver.left = count;
    std::future<double> elapsed = driver.done.get_future();
    NamePort peer{"LOCALHOST", dns_port};
    loop.submit([&] {
        driver.socket = factory.make_socket({hc::utils::TP_TCP, {}, false});
        driver.socket->connect(
            {&loop, peer, {&QueryDriver::on_connected, &QueryDriver::on_read, &QueryDriver::on_close, &driver}, 60s});
    });
    double seconds = elapsed.get();
    std::promise<void> closed;
    // The socket is released on the loop thread, and this function waits for that before it
    // returns, because both `driver` and `closed` are used by the task.
    loop.submit([&] {
        driver.socket.reset();
        closed.set_value();
    });
    closed.get_future().wait();
    return seconds > 0 ? count / seconds : 0;
}

// recv may deliver fewer bytes than asked for, so it is repeated until all n are there. An error
// and a connection closed too early both give false.
bool read_exact(int fd, uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += size_t(r);
    }
    return true;
}

// The peer: SOCKS5 by hand on a blocking socket, then the same queries one at a time.
double peer_queries(uint16_t proxy_port, uint16_t dns_port, int count) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(proxy_port);
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
        close(fd);
        return 0;
    }
    uint8_t reply[64];
    const uint8_t greeting[] = {5, 1, 0};
    std::string name = "LOCALHOST";
    // Five leading bytes, the name and the port: 16 bytes for "LOCALHOST". The vector starts
    // zeroed, which leaves the reserved byte at index 2 as it must be. The port goes high byte
    // first, so 5353 becomes 20 and 233.
    Uint8Vector request(5 + name.size() + 2);
    request[0] = 5;
    request[1] = 1;
    request[3] = 3;
    request[4] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), request.begin() + 5);
    request[5 + name.size()] = static_cast<uint8_t>(dns_port >> 8);
    request[6 + name.size()] = static_cast<uint8_t>(dns_port & 0xff);
    // Strictly in turn, each step waiting for the proxy's answer. The second answer is read as 10
    // bytes, its length when it carries an IPv4 address; any bytes beyond that would be taken for
    // the length of the first DNS reply.
    if (send(fd, greeting, sizeof greeting, 0) != sizeof greeting || !read_exact(fd, reply, 2) ||
        send(fd, request.data(), request.size(), 0) != ssize_t(request.size()) || !read_exact(fd, reply, 10)) {
        close(fd);
        return 0;
    }
    Uint8Vector query = framed_query(0x3333);
    // Large enough for any reply, as a two-byte length reaches 65,535 at most.
    std::vector<uint8_t> answer(65536);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (send(fd, query.data(), query.size(), 0) != ssize_t(query.size()) || !read_exact(fd, reply, 2)) {
            close(fd);
            return 0;
        }
        size_t len = (size_t(reply[0]) << 8) | reply[1];
        if (!read_exact(fd, answer.data(), len)) {
            close(fd);
            return 0;
        }
    }
    double rate = count / seconds_since(start);
    close(fd);
    return rate;
}

// ---- new connections --------------------------------------------------------------

// Opens `count` connections one after the other, each closed once it is up.
struct ConnectDriver {
    EventLoop& loop;
    // Called for each connection, as a socket serves for one; this is also where the proxied and
    // the direct runs differ.
    std::function<SocketPtr()> make;
    AddressVariant peer;
    SocketPtr socket;
    int left = 0;
    std::promise<bool> done;

    // Runs on the loop thread, first from connections_per_second and then from the task that
    // closed the previous connection, so one connection is open at a time. A non-null result of
    // connect is an error known at once, and it ends the run.
    void next() {
        socket = make();
        if (socket->connect(
                {&loop, peer, {&ConnectDriver::on_connected, nullptr, &ConnectDriver::on_close, this}, 30s}) !=
            nullptr) {
            done.set_value(false);
        }
    }
    static void on_connected(void* arg) {
        auto* self = static_cast<ConnectDriver*>(arg);
        // Not from inside the socket's own callback.
        self->loop.submit([self] {
            // The old socket goes before the count is looked at, so closing it is part of the
            // measured time and the promise is set with no socket left.
            self->socket.reset();
            if (--self->left == 0) {
                self->done.set_value(true);
                return;
            }
            self->next();
        });
    }
    static void on_close(void* arg, Error<SocketError> error) {
        auto* self = static_cast<ConnectDriver*>(arg);
        std::fprintf(stderr, "connection failed: %s\n", error ? error->str().c_str() : "end of stream");
        // Put off to a later task for the same reason as in on_connected, and in the same order:
        // first the socket, then the promise that lets the waiting thread destroy the driver.
        self->loop.submit([self] {
            self->socket.reset();
            self->done.set_value(false);
        });
    }
};

// The time covers the whole run, from submitting the first connection to the close of the last. A
// single failure makes the result 0, which loses to any good slice in the caller's std::max.
double connections_per_second(EventLoop& loop, std::function<SocketPtr()> make, AddressVariant peer, int count) {
    ConnectDriver driver{loop, std::move(make), std::move(peer)};
    driver.left = count;
    std::future<bool> ok = driver.done.get_future();
    auto start = Clock::now();
    loop.submit([&] { driver.next(); });
    bool fine = ok.get();
    double seconds = seconds_since(start);
    return fine ? count / seconds : 0;
}

// For scale: a blocking client sending the same CONNECT request through the same proxy.
double blocking_connects(uint16_t proxy_port, uint16_t dns_port, int count) {
    std::string request = "CONNECT LOCALHOST:" + std::to_string(dns_port) + " HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n";
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in proxy{};
        proxy.sin_family = AF_INET;
        proxy.sin_port = htons(proxy_port);
        proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char reply[512];
        // The chain stops at the first step that fails, and the descriptor is closed either way.
        // The connection counts as up when the first bytes of the proxy's answer arrive.
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) == 0 &&
                  send(fd, request.data(), request.size(), 0) == ssize_t(request.size()) &&
                  recv(fd, reply, sizeof reply, 0) > 0;
        close(fd);
        if (!ok) {
            return 0;
        }
    }
    return count / seconds_since(start);
}

// Null settings give a factory without a proxy, as used for the direct side.
SocketFactory::Parameters factory_parameters(EventLoop& loop, const OutboundProxySettings* settings) {
    return {loop, settings, nullptr, nullptr, false, {}, nullptr};
}

}  // namespace

// Starts the DNS server and the two proxies, runs both comparisons on one shared loop and prints
// them. It returns 1, with the peers' logs, if one of them did not start; a missed goal does not
// change the exit code.
int main() {
    test::Unbound unbound(std::vector<test::ARecord>{{"bench.test", "192.0.2.7"}});
    test::Microsocks microsocks;
    test::Tinyproxy tinyproxy;
    if (!unbound.ready() || !microsocks.ready() || !tinyproxy.ready()) {
        std::fprintf(stderr, "peers did not start\n%s%s%s", unbound.log().c_str(), microsocks.log().c_str(),
                     tinyproxy.log().c_str());
        return 1;
    }
    EventLoopPtr loop = EventLoop::create();
    loop->start();

    OutboundProxySettings socks{OPP_SOCKS5, "127.0.0.1", microsocks.port(), {}, std::nullopt};
    OutboundProxySettings http{OPP_HTTP_CONNECT, "127.0.0.1", tinyproxy.port(), {}, std::nullopt};
    // The machine is shared: the sides take turns in slices and each keeps its best slice.
    const int slices = 7;
    {
        // The factory refers to the loop and to `socks`, so it is kept in a block that ends before
        // the loop is stopped.
        SocketFactory factory(factory_parameters(*loop, &socks));
        const int queries = 3000;
        double ours = 0;
        double peer = 0;
        for (int i = 0; i < slices; ++i) {
            // Our side and the peer alternate within each round, so a busy spell on the machine
            // tends to hit both. Over 7 slices each side sends up to 21,000 queries.
            ours = std::max(ours, ours_queries(*loop, factory, unbound.port(), queries));
            peer = std::max(peer, peer_queries(microsocks.port(), unbound.port(), queries));
        }
        print_ratio("TCP queries on one connection via microsocks", ours, peer, "blocking SOCKS5 client", 0.8);
    }
    {
        SocketFactory proxied(factory_parameters(*loop, &http));
        SocketFactory direct(factory_parameters(*loop, nullptr));
        const int connections = 150;
        auto via_proxy = [&] { return proxied.make_socket({hc::utils::TP_TCP, {}, false}); };
        auto plain = [&] { return direct.make_direct_socket({hc::utils::TP_TCP, {}, false}); };
        double ours = 0;
        double peer = 0;
        double blocking = 0;
        for (int i = 0; i < slices; ++i) {
            ours = std::max(
                ours, connections_per_second(*loop, via_proxy, NamePort{"LOCALHOST", unbound.port()}, connections));
            // The direct side skips the proxy's extra hop and its CONNECT exchange, which is why
            // the goal here is 0.4 and not 0.8.
            peer = std::max(peer, connections_per_second(*loop, plain, unbound.address(), connections));
            blocking = std::max(blocking, blocking_connects(tinyproxy.port(), unbound.port(), connections));
        }
        print_ratio("new connections via tinyproxy (ProxiedSocket)", ours, peer, "direct TcpStream", 0.4);
        std::printf("%-46s %10.0f/s (the proxy's own pace; ours / it: %.2f)\n",
                    "  blocking CONNECT client via tinyproxy", blocking, ours / blocking);
    }
    // By now the sockets and both blocks' factories are gone, so no task is left that needs them;
    // join then waits for the loop's thread to end.
    loop->stop();
    loop->join();
    return 0;
}
