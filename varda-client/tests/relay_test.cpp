// The relay: half-close toward plain upstreams and never toward a Kovex
// engine's connection, read-ahead bytes first, the upstream's end ending
// both directions, and no buffer held by an idle relay.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/strand.hpp>

#include "data_path_harness.h"
#include "relay.h"

namespace vc {
namespace {

using namespace dptest;

struct Ends {
    int clientFd = -1;  // the test's side of the client connection
    std::optional<bufferedConn> client;
    std::optional<bufferedConn> upstream;
};

// Connects a blocking client to an in-process socket, and an in-process
// socket to the upstream peer.
Ends makeEnds(Loop& loop, uint16_t upstreamPort) {
    Ends e;
    asio::ip::tcp::acceptor acc(loop.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    e.clientFd = connectTo(acc.local_endpoint().port());
    e.client.emplace(acc.accept());
    asio::ip::tcp::socket up(loop.io);
    up.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), upstreamPort));
    e.upstream.emplace(std::move(up));
    return e;
}

// Runs the relay on a strand; the future is ready when it returned.
std::future<void> startRelay(Loop& loop, Ends& e, bool halfClose) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::co_spawn(asio::make_strand(loop.io), relay(*e.client, *e.upstream, halfClose),
                   [p](std::exception_ptr) { p->set_value(); });
    return f;
}

TEST(Relay, KovexUpstreamIsNotHalfClosed) {
    std::atomic<bool> sawEof{false};
    Peer peer([&](int fd) {
        std::string got = recvN(fd, 4);
        // The client has ended its stream by now; this upstream must not see it.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 300) > 0) {
            char c;
            if (::recv(fd, &c, 1, 0) == 0) sawEof = true;
        }
        sendAll(fd, "pong:" + got);
    });
    Loop loop;
    Ends e = makeEnds(loop, peer.port);
    auto done = startRelay(loop, e, false);
    sendAll(e.clientFd, "ping");
    ::shutdown(e.clientFd, SHUT_WR);
    EXPECT_EQ(recvN(e.clientFd, 9), "pong:ping");
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sawEof.load());
    e.client->close();
    bool closed = false;
    recvAll(e.clientFd, closed, 1s);
    EXPECT_TRUE(closed);
    ::close(e.clientFd);
}

TEST(Relay, PlainUpstreamIsHalfClosedAndStillAnswers) {
    Peer peer([](int fd) {
        bool closed = false;
        std::string got = recvAll(fd, closed, 5s);
        if (closed) sendAll(fd, "after-eof:" + std::to_string(got.size()));
    });
    Loop loop;
    Ends e = makeEnds(loop, peer.port);
    auto done = startRelay(loop, e, true);
    sendAll(e.clientFd, std::string(100000, 'q'));
    ::shutdown(e.clientFd, SHUT_WR);
    EXPECT_EQ(recvN(e.clientFd, 16), "after-eof:100000");
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    e.client->close();
    bool closed = false;
    recvAll(e.clientFd, closed, 1s);
    EXPECT_TRUE(closed);
    ::close(e.clientFd);
}

TEST(Relay, ReadAheadFirstAndUpstreamEndEndsBoth) {
    Peer peer([](int fd) { sendAll(fd, "-then-the-rest"); });
    Loop loop;
    Ends e = makeEnds(loop, peer.port);
    e.upstream->setReadAhead("early-bytes");
    auto done = startRelay(loop, e, false);
    // The client never ends its side; the upstream's close ends the relay.
    EXPECT_EQ(recvN(e.clientFd, 25), "early-bytes-then-the-rest");
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    e.client->close();
    bool closed = false;
    recvAll(e.clientFd, closed, 1s);
    EXPECT_TRUE(closed);
    ::close(e.clientFd);
}

TEST(Relay, IdleRelayHoldsNoBuffer) {
    Peer peer([](int fd) {
        bool closed = false;
        recvAll(fd, closed, 3s);
    });
    Loop loop;
    Ends e = makeEnds(loop, peer.port);
    auto done = startRelay(loop, e, true);
    sendAll(e.clientFd, "some bytes");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relayBuffersInUse(), 0u);
    ::shutdown(e.clientFd, SHUT_WR);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    ::close(e.clientFd);
}

}  // namespace
}  // namespace vc
