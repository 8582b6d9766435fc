// The relay, once through kernel pipes (splice) and once through buffers:
// half-close toward plain upstreams and never toward a Kovex engine's
// connection, read-ahead bytes first, the upstream's end ending both
// directions, no buffer or pipe held by an idle relay, and no descriptor
// left behind by many relays, also when a peer vanishes with bytes in flight.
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
// Closes the relay's client side: the client's socket reads the end, then goes.
void closeClientAndExpectItsEnd(Ends& e) {
    e.client->close();
    bool closed = false;
    recvAll(e.clientFd, closed, 1s);
    EXPECT_TRUE(closed);
    ::close(e.clientFd);
}

// Closes both of the relay's own sockets on their strand.
void closeRelayEnds(Ends& e) {
    std::promise<void> closed;
    asio::post(e.client->socket().get_executor(), [&] {
        e.client->close();
        e.upstream->close();
        closed.set_value();
    });
    closed.get_future().wait();
}

std::future<void> startRelay(Loop& loop, Ends& e, bool halfClose) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::co_spawn(asio::make_strand(loop.io), relay(*e.client, *e.upstream, halfClose),
                   [p](std::exception_ptr) { p->set_value(); });
    return f;
}

// Every case runs with both copy paths.
class Relay : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { relayUseSplice(GetParam()); }
    void TearDown() override { relayUseSplice(true); }
};

INSTANTIATE_TEST_SUITE_P(CopyPaths, Relay, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Splice" : "Buffers"; });

TEST_P(Relay, KovexUpstreamIsNotHalfClosed) {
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
    closeClientAndExpectItsEnd(e);
}

TEST_P(Relay, PlainUpstreamIsHalfClosedAndStillAnswers) {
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
    closeClientAndExpectItsEnd(e);
}

TEST_P(Relay, ReadAheadFirstAndUpstreamEndEndsBoth) {
    Peer peer([](int fd) { sendAll(fd, "-then-the-rest"); });
    Loop loop;
    Ends e = makeEnds(loop, peer.port);
    e.upstream->setReadAhead("early-bytes");
    auto done = startRelay(loop, e, false);
    // The client never ends its side; the upstream's close ends the relay.
    EXPECT_EQ(recvN(e.clientFd, 25), "early-bytes-then-the-rest");
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    closeClientAndExpectItsEnd(e);
}

TEST_P(Relay, IdleRelayHoldsNoBufferNorPipe) {
    std::promise<void> gotAll;
    Peer peer([&](int fd) {
        if (recvN(fd, 200000).size() == 200000) gotAll.set_value();
        bool closed = false;
        recvAll(fd, closed, 5s);
    });
    Loop loop;
    Ends e = makeEnds(loop, peer.port);
    auto done = startRelay(loop, e, true);
    sendAll(e.clientFd, std::string(200000, 'i'));
    ASSERT_EQ(gotAll.get_future().wait_for(5s), std::future_status::ready);
    // Everything has been passed on; the relay now only waits.
    EXPECT_TRUE(eventually([] { return relayBuffersInUse() == 0 && relayPipesInUse() == 0; }));
    ::shutdown(e.clientFd, SHUT_WR);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    ::close(e.clientFd);
}

// Many relays at once and one after another, ending in the three ways a
// relay ends: the upstream closes after answering, the client half-closes
// first, and the upstream vanishes while the client's bytes are still in
// flight (a pipe holding them must be closed, not pooled). Afterwards the
// process holds as many descriptors as before, pooled pipes aside, and the
// pool stays within its cap.
TEST_P(Relay, ManyRelaysLeaveNoDescriptors) {
    Peer answer([](int fd) {
        std::string got = recvN(fd, 5000);
        sendAll(fd, got);
    });
    Peer afterEof([](int fd) {
        bool closed = false;
        std::string got = recvAll(fd, closed, 5s);
        if (closed) sendAll(fd, std::to_string(got.size()));
    });
    Peer vanish([](int fd) {
        recvN(fd, 1);
        linger l{1, 0};  // reset, dropping whatever is still unread
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    Loop loop(4);
    auto once = [&](int kind) {
        Ends e = makeEnds(loop, kind == 0 ? answer.port : kind == 1 ? afterEof.port : vanish.port);
        auto done = startRelay(loop, e, true);
        auto closeEnds = [&] { closeRelayEnds(e); };
        bool ok = false;
        if (kind == 0) {
            ok = sendAll(e.clientFd, std::string(5000, 'a')) && recvN(e.clientFd, 5000) == std::string(5000, 'a');
        } else if (kind == 1) {
            ok = sendAll(e.clientFd, std::string(70000, 'b')) && ::shutdown(e.clientFd, SHUT_WR) == 0 &&
                 recvN(e.clientFd, 5) == "70000";
        } else {
            // More than the socket buffers hold, so some of it is in the relay
            // when the upstream goes; the client's send fails or completes.
            std::thread sender([fd = e.clientFd] { sendAll(fd, std::string(8 << 20, 'c')); });
            ok = done.wait_for(10s) == std::future_status::ready;
            closeEnds();
            ::shutdown(e.clientFd, SHUT_RDWR);
            sender.join();
        }
        ok = done.wait_for(10s) == std::future_status::ready && ok;
        closeEnds();
        ::close(e.clientFd);
        return ok;
    };
    for (int kind = 0; kind < 3; ++kind) EXPECT_TRUE(once(kind)) << "warm-up " << kind;
    const std::size_t before = openDescriptorsBesidesPooledPipes();
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i)
                if (!once((w + i) % 3)) ++failed;
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(eventually([&] { return openDescriptorsBesidesPooledPipes() <= before; }))
        << "before " << before << ", after " << openDescriptorsBesidesPooledPipes();
    EXPECT_EQ(relayPipesInUse(), 0u);
    EXPECT_EQ(relayBuffersInUse(), 0u);
    EXPECT_LE(relayPipesPooled(), relayPipePoolCap());
    if (GetParam()) {
        EXPECT_GT(relayPipesPooled(), 0u) << "the splice path was not taken";
    }
}

// A burst of relays copying at once through buffers takes one buffer each
// (64 KiB); once they are over, no more than 1 MiB of them stays with the
// process.
TEST(RelayBuffers, BurstLeavesAtMostAMebibyte) {
    relayUseSplice(false);
    constexpr int kRelays = 64;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Reads nothing until released, so every relay's copy waits with its buffer
    // full (the upstream's small send buffer and the peer's unread window hold
    // far less than each client sends).
    Peer stalled([released](int fd) {
        released.wait();
        bool closed = false;
        recvAll(fd, closed, 10s);
    });
    Loop loop(4);
    std::vector<Ends> ends;
    ends.reserve(kRelays);  // the relays hold references into it
    std::vector<std::future<void>> done;
    std::vector<std::thread> senders;
    for (int i = 0; i < kRelays; ++i) {
        ends.push_back(makeEnds(loop, stalled.port));
        ends.back().upstream->socket().set_option(asio::socket_base::send_buffer_size(4096));
        done.push_back(startRelay(loop, ends.back(), true));
    }
    for (auto& e : ends)
        senders.emplace_back([fd = e.clientFd] {
            sendAll(fd, std::string(512 << 10, 'x'));
            ::shutdown(fd, SHUT_WR);
        });
    EXPECT_TRUE(eventually([] { return relayBuffersInUse() == kRelays; }, 20s)) << relayBuffersInUse();
    release.set_value();
    for (auto& t : senders) t.join();
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (auto& d : done) EXPECT_EQ(d.wait_until(end), std::future_status::ready);
    for (auto& e : ends) {
        closeRelayEnds(e);
        ::close(e.clientFd);
    }
    EXPECT_EQ(relayBuffersInUse(), 0u);
    EXPECT_GT(relayBufferBytesPooled(), 0u);
    EXPECT_LE(relayBufferBytesPooled(), std::size_t{1} << 20) << "kept after the burst";
    relayUseSplice(true);
}

}  // namespace
}  // namespace vc
