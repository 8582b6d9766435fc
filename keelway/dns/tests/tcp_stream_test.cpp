/*
 * Drives TcpStream over real loopback sockets and checks connecting, sending, receiving, timeouts
 * and teardown. In the fixture tests the stream is made, used and destroyed through on_loop, while
 * the test thread waits on a Recorder that gathers what the stream's callbacks report. A typical
 * test opens a listener, connects, takes the accepted end as an Fd, then acts on one end and
 * checks what the other sees. Immediate failures come back as the return value of connect or send;
 * later ones show up as a recorded close. The last two tests run loops of their own, because they
 * stop them or need two at once.
 */
#include "keelway/dns/net/tcp_stream.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::LoopTest;
using test::Recorder;
using test::TcpListener;

class DnsTcpStreamTest : public LoopTest {
protected:
    // The stream was connected with a pointer to the fixture's loop, so it is destroyed on that
    // loop before the base class tears down. Left to the fixture's destructor, it would go only
    // after LoopTest::TearDown and on the test thread.
    void TearDown() override {
        on_loop([this] { stream.reset(); });
        LoopTest::TearDown();
    }

    // Replaces any earlier stream with a new one. A null result means only that the attempt has
    // started: whether it succeeds is learned from rec. With reading false the callbacks come
    // without a read handler.
    Error<SocketError> connect(const AddressVariant& peer, std::optional<Micros> timeout = {}, bool reading = true) {
        return on_loop([&] {
            stream = std::make_unique<TcpStream>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{});
            return stream->connect({loop_.get(), peer, rec.callbacks(reading), timeout});
        });
    }
    // The view borrows the bytes of text, which stays alive during the call because on_loop hands
    // back the result of send before this returns.
    Error<SocketError> send(const std::string& text) {
        return on_loop([&] { return stream->send({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); });
    }

    // Connects to the listener and takes its end once the stream reports the connection.
    void connect_accepted(TcpListener& listener, std::optional<Micros> timeout, Fd& conn) {
        // A failing ASSERT leaves only this helper, and needs it to return void, hence conn as an
        // out parameter. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that they stop too.
        ASSERT_EQ(connect(listener.address(), timeout), nullptr);
        conn = listener.accept_one();
        ASSERT_TRUE(rec.wait_connected());
    }

    // Declared before stream and so destroyed after it, since the stream holds callbacks that
    // report here.
    Recorder rec;
    std::unique_ptr<TcpStream> stream;
};

TEST(TcpStreamTimeout, TruncatesToWholeMilliseconds) {
    EXPECT_EQ(socket_timeout_ms(999us), 0u);
    EXPECT_EQ(socket_timeout_ms(1000us), 1u);
    EXPECT_EQ(socket_timeout_ms(1500us), 1u);
    // Rounding to nearest would give 3 here; the fraction is dropped instead.
    EXPECT_EQ(socket_timeout_ms(2999us), 2u);
    // Seven days: the microsecond count exceeds 32 bits, the millisecond result does not.
    EXPECT_EQ(socket_timeout_ms(604800000000us), 604800000u);
}

TEST_F(DnsTcpStreamTest, NamePeerIsRefusedAtOnce) {
    AddressVariant peer = NamePort{"example.test", 53};
    // A name carries no address to connect to, so the error is returned by connect itself and no
    // close needs to be awaited.
    Error<SocketError> err = connect(peer);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), SE_INVALID_SOCKET_PARAMETERS);
    EXPECT_EQ(err->message(), "Peer must be a socket address");
}

TEST_F(DnsTcpStreamTest, RefusedPortReportsCodeFiveWithoutCause) {
    uint16_t port = testsupport::free_port();  // nothing listens there
    AddressVariant peer = SocketAddress{"127.0.0.1", port};
    // The refusal is not known yet when connect returns, so the call succeeds and the error
    // arrives through the close callback.
    ASSERT_EQ(connect(peer), nullptr);
    ASSERT_TRUE(rec.wait_closed());
    auto closes = rec.closes();
    EXPECT_EQ(closes[0].code, SE_CONNECTION_REFUSED);
    EXPECT_FALSE(closes[0].has_cause);
    EXPECT_EQ(rec.connected(), 0);
}

TEST_F(DnsTcpStreamTest, ConnectsSendsAndReceivesAndRefusesASecondConnect) {
    TcpListener listener;
    Fd conn;
    ASSERT_NO_FATAL_FAILURE(connect_accepted(listener, 5s, conn));
    EXPECT_EQ(rec.connected(), 1);
    ASSERT_EQ(send("ping"), nullptr);
    EXPECT_EQ(conn.recv_exact(4), "ping");
    conn.send_text("pong");
    EXPECT_TRUE(rec.wait_data(4));
    EXPECT_EQ(rec.data(), "pong");

    AddressVariant peer = listener.address();
    // The second attempt is turned down by its return value. The first connection survives it, as
    // the peer address and the orderly close checked below show.
    Error<SocketError> again = on_loop([&] { return stream->connect({loop_.get(), peer, rec.callbacks(), {}}); });
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code(), SE_ALREADY_CONNECTED);
    EXPECT_EQ(again->str().find("Socket slready connected") != std::string::npos, true);

    SocketAddress seen = on_loop([&] { return get_peer(*stream); });
    EXPECT_EQ(seen, listener.address());
    conn.reset();
    ASSERT_TRUE(rec.wait_closed());
    EXPECT_FALSE(rec.closes()[0].has_error);  // orderly end of the peer's stream
}

// Sends made in one pass of the loop go out together once the pass is done; a stream that
// ends in that pass still hands them over, in order.
TEST_F(DnsTcpStreamTest, SendsOfOnePassArriveInOrderAlsoWhenTheStreamEndsInIt) {
    TcpListener listener;
    Fd conn;
    ASSERT_NO_FATAL_FAILURE(connect_accepted(listener, 5s, conn));
    auto bytes = [](const char* text) { return Uint8View{reinterpret_cast<const uint8_t*>(text), strlen(text)}; };
    // Both sends sit in one job, so the loop cannot finish its pass between them.
    ASSERT_EQ(on_loop([&] {
                  Error<SocketError> first = stream->send(bytes("one,"));
                  Error<SocketError> second = stream->send(bytes("two;"));
                  return first == nullptr && second == nullptr;
              }),
              true);
    EXPECT_EQ(conn.recv_exact(8), "one,two;");
    on_loop([&] {
        (void)stream->send(bytes("three,"));
        (void)stream->send(bytes("four"));
        // Destroyed in the same pass as the two sends, before the pass could end and write them
        // out. The peer must still get 6 + 4 = 10 bytes.
        stream.reset();
    });
    EXPECT_EQ(conn.recv_exact(10), "three,four");
}

TEST_F(DnsTcpStreamTest, SocatEchoPeerReturnsWhatWasSent) {
    VARDA_REQUIRE_PROGRAM("socat");
    uint16_t port = testsupport::free_port();
    // fork: the probe of wait_for_port and our stream each get a cat of their own.
    testsupport::Child socat(
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
    ASSERT_TRUE(testsupport::wait_for_port(port));
    AddressVariant peer = SocketAddress{"127.0.0.1", port};
    ASSERT_EQ(connect(peer, 5s), nullptr);
    ASSERT_TRUE(rec.wait_connected());
    ASSERT_EQ(rec.connected(), 1);
    std::string payload(100'000, 'q');
    ASSERT_EQ(send(payload), nullptr);
    // The echo may come back in several reads, so the wait is for the total byte count, not for
    // one read.
    ASSERT_TRUE(rec.wait_data(payload.size()));
    EXPECT_EQ(rec.data(), payload);
}

TEST_F(DnsTcpStreamTest, SubMillisecondTimeoutFiresOnTheNextTurn) {
    TcpListener listener;
    AddressVariant peer = listener.address();
    // 999 us truncates to a timeout of 0 ms. Nobody accepts here and the test does not ask whether
    // the connection was reported first, only that the close is a timeout.
    ASSERT_EQ(connect(peer, 999us), nullptr);
    ASSERT_TRUE(rec.wait_closed());
    EXPECT_EQ(rec.closes()[0].code, SE_TIMED_OUT);
}

TEST_F(DnsTcpStreamTest, ArrivingDataDoesNotDelayTheTimeout) {
    TcpListener listener;
    Fd conn;
    ASSERT_NO_FATAL_FAILURE(connect_accepted(listener, 200ms, conn));
    // A byte every 20 ms: were reads to re-arm the 200 ms timeout, it would never fire.
    for (int i = 0; i < 250 && rec.closes().empty(); ++i) {
        conn.send_text("x");
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(rec.closes().empty());
    EXPECT_EQ(rec.closes()[0].code, SE_TIMED_OUT);
    // Shows that data really was read before the timeout, without which the test would prove
    // nothing.
    EXPECT_GT(rec.reads(), 0u);
}

// Sends one byte, then schedules itself with left reduced by one until it reaches 0. With left at
// 20 the sends fall at 0, 40, ... 760 ms, and the call at 800 ms does nothing. The raw pointers
// are copied into each scheduled job, so loop, stream and sent must outlive the chain.
void send_every(EventLoop* loop, TcpStream* stream, int left, std::atomic<int>* sent) {
    if (left == 0) {
        return;
    }
    static const uint8_t byte = 'x';
    if (stream->send({&byte, 1}) == nullptr) {
        // Atomic because the test thread polls the count while the loop raises it.
        ++*sent;
    }
    loop->schedule(40ms, [=] { send_every(loop, stream, left - 1, sent); });
}

TEST_F(DnsTcpStreamTest, SuccessfulSendRearmsTheTimeout) {
    TcpListener listener;
    Fd conn;
    ASSERT_NO_FATAL_FAILURE(connect_accepted(listener, 400ms, conn));
    std::atomic<int> sent{0};
    // Sends every 40 ms for about 800 ms: each restarts the 400 ms timeout.
    on_loop([&] { send_every(loop_.get(), stream.get(), 20, &sent); });
    ASSERT_TRUE(testsupport::wait_until([&] { return sent == 20 || !rec.closes().empty(); }, 20s, 1ms));
    // Without re-arming, the 400 ms would have run out around the tenth send.
    EXPECT_TRUE(rec.closes().empty());
    EXPECT_EQ(sent.load(), 20);
    // Once the sends stop, nothing restarts the timeout and it fires.
    ASSERT_TRUE(rec.wait_closed());
    EXPECT_EQ(rec.closes()[0].code, SE_TIMED_OUT);
}

TEST_F(DnsTcpStreamTest, SendAfterEndOfStreamNoLongerArmsTheTimeout) {
    TcpListener listener;
    Fd conn;
    ASSERT_NO_FATAL_FAILURE(connect_accepted(listener, 100ms, conn));
    // Closes only the peer's sending half: the stream sees the end of data, while the peer can
    // still receive "late".
    shutdown(conn.get(), SHUT_WR);
    ASSERT_TRUE(rec.wait_closed());
    EXPECT_FALSE(rec.closes()[0].has_error);
    ASSERT_EQ(send("late"), nullptr);
    EXPECT_EQ(conn.recv_exact(4), "late");
    // Four times the 100 ms timeout, enough for one armed by the late send to show up.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(rec.closes().size(), 1u);  // no "Timed out" after the end of stream
}

TEST_F(DnsTcpStreamTest, NullOnReadStopsReadingAndANewOneResumes) {
    TcpListener listener;
    Fd conn;
    // No timeout, so the quiet spell below cannot close the stream.
    ASSERT_NO_FATAL_FAILURE(connect_accepted(listener, std::nullopt, conn));
    conn.send_text("a");
    ASSERT_TRUE(rec.wait_data(1));
    on_loop([&] { return stream->set_callbacks(rec.callbacks(false)); });
    conn.send_text("b");
    // Gives "b" time to arrive, so that its absence from the data means reading has stopped.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.data(), "a");
    on_loop([&] { return stream->set_callbacks(rec.callbacks(true)); });
    // The recorder's data accumulates, so two bytes means that "b" was held back and not lost.
    ASSERT_TRUE(rec.wait_data(2));
    EXPECT_EQ(rec.data(), "ab");
}

TEST_F(DnsTcpStreamTest, PrepareFdSeesTheDescriptorAndItsErrorFailsTheConnect) {
    TcpListener listener;
    AddressVariant peer = listener.address();
    struct Seen {
        int fd = -1;
        SocketAddress peer;
    } seen;
    // The lambda captures nothing; its state reaches it through arg, which is the &seen given
    // beside it.
    Socket::PrepareFdCallback refuse{
        [](void* arg, int fd, const SocketAddress& p, const IfIdVariant&) -> Error<SocketError> {
            static_cast<Seen*>(arg)->fd = fd;
            static_cast<Seen*>(arg)->peer = p;
            return make_error(SE_BIND_TO_INTERFACE_FAILED, "no such interface");
        },
        &seen};
    Error<SocketError> err = on_loop([&] {
        stream = std::make_unique<TcpStream>(SocketFactory::SocketParameters{}, refuse);
        return stream->connect({loop_.get(), peer, rec.callbacks(), {}});
    });
    ASSERT_NE(err, nullptr);
    // The callback's own error is wrapped: the code is that of the failed preparation, and the
    // original text survives inside the message.
    EXPECT_EQ(err->code(), SE_PREPARE_FAILED);
    EXPECT_TRUE(err->message().starts_with("Failed to prepare descriptor: Error at "));
    EXPECT_NE(err->message().find("Failed to bind socket to interface: no such interface"), std::string::npos);
    // The initial -1 has been replaced, so the callback ran and was given an open descriptor.
    EXPECT_GE(seen.fd, 0);
    EXPECT_EQ(seen.peer, listener.address());
}

TEST_F(DnsTcpStreamTest, PeerWithoutDescriptorIsEmpty) {
    SocketAddress seen = on_loop([&] {
        stream = std::make_unique<TcpStream>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{});
        return get_peer(*stream);
    });
    // Never connected, so there is no peer to report, yet the protocol is already known.
    EXPECT_FALSE(seen.valid());
    EXPECT_EQ(on_loop([&] { return stream->get_protocol(); }), utils::TP_TCP);
}

// The stop fires a socket timeout that is still an hour away; the owner hears "Timed
// out" and destroys the stream, so the loop can end.
TEST(TcpStreamStop, ActiveTimeoutFiresAtStop) {
    EventLoopPtr loop = EventLoop::create();
    loop->start();
    TcpListener listener;
    AddressVariant peer = listener.address();
    Recorder rec;
    std::unique_ptr<TcpStream> stream;
    // Runs as part of the close report, so the stream is destroyed from within its own callback.
    rec.after_close = [&] { stream.reset(); };
    loop->async<bool>(std::function<bool()>([&] {
            stream = std::make_unique<TcpStream>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{});
            return stream->connect({loop.get(), peer, rec.callbacks(), 1h}) == nullptr;
        }))
        .get();
    Fd conn = listener.accept_one();
    ASSERT_TRUE(rec.wait_connected());
    loop->stop();
    // After join the loop's thread has ended, so the checks below can read stream and rec without
    // racing it.
    loop->join();
    ASSERT_EQ(rec.closes().size(), 1u);
    EXPECT_EQ(rec.closes()[0].code, SE_TIMED_OUT);
    EXPECT_EQ(stream, nullptr);
}

// Ids come from one process-wide counter, also when two loops make sockets at once.
TEST(SocketIds, UniqueAcrossTwoLoopsAtOnce) {
    EventLoopPtr loops[2] = {EventLoop::create(), EventLoop::create()};
    std::vector<uint64_t> ids[2];
    std::vector<std::thread> makers;
    for (int l = 0; l < 2; ++l) {
        loops[l]->start();
        // l is captured by value because the loop variable changes while the threads run. Each
        // thread fills only its own vector, so no lock is needed.
        makers.emplace_back([&, l] {
            for (int i = 0; i < 200; ++i) {
                ids[l].push_back(loops[l]
                                     ->async<uint64_t>(std::function<uint64_t()>([] {
                                         // The stream dies with the job, so an id must stay unique
                                         // even after its socket is gone.
                                         TcpStream s{SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{}};
                                         return s.id();
                                     }))
                                     .get());
            }
        });
    }
    for (auto& m : makers) {
        m.join();
    }
    std::set<uint64_t> all(ids[0].begin(), ids[0].end());
    all.insert(ids[1].begin(), ids[1].end());
    // 2 * 200 ids; a single duplicate would make the set smaller.
    EXPECT_EQ(all.size(), 400u);
    for (auto& loop : loops) {
        loop->stop();
        loop->join();
    }
}

}  // namespace
}  // namespace hc::dns
