/*
 * Checks how a UDP socket reports connection, data, timeouts and errors to its owner. The socket
 * lives on an event loop: tests reach it through on_loop, which runs a closure there and hands
 * back its result, while a recorder collects the callbacks for the test thread to wait on. Peers
 * are loopback sockets that answer the last sender. Several tests depend on the difference between
 * an error returned by a call and a report delivered by a later loop task.
 */
#include "keelway/dns/net/udp_socket.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keelway/common/tests/log_capture.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::LoopTest;
using test::Recorder;
using test::UdpPeer;

class DnsUdpSocketTest : public LoopTest {
protected:
    void TearDown() override {
        // The socket belongs to the loop, so it is destroyed there, and before the base class
        // takes the loop down.
        on_loop([this] { sock.reset(); });
        LoopTest::TearDown();
    }

    Error<SocketError> connect(const AddressVariant& peer, std::optional<Micros> timeout = {}) {
        return on_loop([&] {
            // Each call makes a fresh socket and drops the former one on the loop. The new one is
            // kept even if connecting fails, so a test can still query it.
            sock = std::make_unique<UdpSocket>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{});
            return sock->connect({loop_.get(), peer, rec.callbacks(), timeout});
        });
    }
    Error<SocketError> send(const std::string& text) {
        return on_loop([&] { return sock->send({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); });
    }

    // Declared before the socket, so that it is destroyed after it: the socket's callbacks lead
    // here.
    Recorder rec;
    std::unique_ptr<UdpSocket> sock;
};

TEST_F(DnsUdpSocketTest, ConnectedIsNeverReportedFromInsideConnect) {
    UdpPeer peer;
    AddressVariant addr = peer.address();
    // Starts at -1, so a 0 below proves that the recorder was really read inside the task.
    int during = -1;
    Error<SocketError> err = on_loop([&] {
        sock = std::make_unique<UdpSocket>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{});
        Error<SocketError> e = sock->connect({loop_.get(), addr, rec.callbacks(), {}});
        // Read in the same loop task as connect. A report posted for later cannot have run yet, so
        // anything but 0 means that connect called back directly.
        during = rec.connected();
        return e;
    });
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(during, 0);
    ASSERT_TRUE(rec.wait_connected());
    EXPECT_EQ(rec.connected(), 1);
    EXPECT_EQ(on_loop([&] { return sock->get_protocol(); }), utils::TP_UDP);
}

TEST_F(DnsUdpSocketTest, ExchangesDatagramsIncludingAnEmptyOne) {
    UdpPeer peer;
    AddressVariant addr = peer.address();
    ASSERT_EQ(connect(addr), nullptr);
    ASSERT_TRUE(rec.wait_connected());
    ASSERT_EQ(send("query"), nullptr);
    EXPECT_EQ(peer.receive(), "query");
    peer.send_back("");
    peer.send_back("answer");
    // Waits for six bytes of data, which the empty datagram does not add to. That it arrived shows
    // only in the list of read sizes, as the leading 0.
    ASSERT_TRUE(rec.wait_data(6));
    EXPECT_EQ(rec.read_sizes(), (std::vector<size_t>{0, 6}));
    EXPECT_EQ(rec.data(), "answer");
    EXPECT_EQ(on_loop([&] { return get_peer(*sock); }), peer.address());

    Error<SocketError> again = on_loop([&] { return sock->connect({loop_.get(), addr, rec.callbacks(), {}}); });
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code(), SE_ALREADY_CONNECTED);
}

// The kernel's "port unreachable" for a connected socket ends it at once with a refusal
// (the owner need not wait out its timeout); the read error is logged as well.
TEST_F(DnsUdpSocketTest, PortUnreachableEndsTheSocketAsRefused) {
    LogLevel old = Logger::get_default_level();
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    hc::test::LogCapture cap;
    uint16_t port = testsupport::free_port(true);  // nothing listens there
    AddressVariant addr = SocketAddress{"127.0.0.1", port};
    // The long timeout keeps the two endings apart: within the wait, only the refusal can close
    // the socket.
    ASSERT_EQ(connect(addr, 30s), nullptr);
    // Connecting a UDP socket exchanges no packets, so it succeeds although nobody listens; the
    // refusal needs a datagram to provoke it.
    ASSERT_TRUE(rec.wait_connected());
    // One datagram only: a later send would itself collect the pending ICMP error.
    ASSERT_EQ(send("hello?"), nullptr);
    ASSERT_TRUE(rec.wait_closed());
    ASSERT_EQ(rec.closes().size(), 1u);
    EXPECT_EQ(rec.closes()[0].code, SE_CONNECTION_REFUSED);
    EXPECT_TRUE(rec.closes()[0].has_cause);
    Logger::set_default_level(old);
    bool logged = false;
    for (const auto& [level, line] : cap.lines()) {
        logged |= line == "UdpSocket on_read: Read error: connection refused";
    }
    EXPECT_TRUE(logged);
}

TEST_F(DnsUdpSocketTest, TimeoutStaysConfiguredAndOnlySetTimeoutRearmsIt) {
    UdpPeer peer;
    AddressVariant addr = peer.address();
    ASSERT_EQ(connect(addr, 50ms), nullptr);
    ASSERT_TRUE(rec.wait_closed());
    EXPECT_EQ(rec.closes()[0].code, SE_TIMED_OUT);
    // The timeout was reported but did not close the socket, so sending still works.
    ASSERT_EQ(send("x"), nullptr);
    // Four times the timeout: if the send, or the expiry itself, had armed the timer again, a
    // second close would be recorded by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.closes().size(), 1u);
    EXPECT_TRUE(on_loop([&] { return sock->set_timeout(50ms); }));
    ASSERT_TRUE(testsupport::wait_until([&] { return rec.closes().size() == 2; }, 5s, 1ms));
    EXPECT_EQ(rec.closes()[1].code, SE_TIMED_OUT);
}

TEST_F(DnsUdpSocketTest, NullOnReadStopsReceiving) {
    UdpPeer peer;
    AddressVariant addr = peer.address();
    ASSERT_EQ(connect(addr), nullptr);
    // The peer learns where to send its datagrams from this one, so it must have arrived before
    // send_back is used.
    ASSERT_EQ(send("x"), nullptr);
    ASSERT_TRUE(peer.receive().has_value());
    // on_loop returns after the callbacks are replaced, so reading has stopped before the peer
    // sends.
    on_loop([&] { return sock->set_callbacks(rec.callbacks(false)); });
    peer.send_back("lost");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.reads(), 0u);
    on_loop([&] { return sock->set_callbacks(rec.callbacks(true)); });
    peer.send_back("kept");
    // The datagram sent while not receiving waited in the kernel's queue.
    ASSERT_TRUE(rec.wait_data(8));
    EXPECT_EQ(rec.data(), "lostkept");
}

// A send that cannot even start (the handle never got connected) returns its error and
// reports it through on_close from a later loop task; the owner destroys the socket there.
TEST_F(DnsUdpSocketTest, ImmediateSendFailureReportsCloseLaterToAnOwnerThatDestroysTheSocket) {
    AddressVariant broadcast = SocketAddress{"255.255.255.255", 53};  // connect is refused without SO_BROADCAST
    // The connect's own failure comes first; the owner destroys the socket on the send's.
    rec.after_close = [&] {
        // The second report is the send's. Destroying the socket here happens inside its own
        // callback, so it must not touch itself after calling on_close.
        if (rec.closes().size() == 2) {
            sock.reset();
        }
    };
    // Starts at a count that cannot occur, so a 0 later shows that the value was taken inside the
    // task.
    std::size_t closes_during_send = 99;
    Error<SocketError> send_error = on_loop([&] {
        sock = std::make_unique<UdpSocket>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{});
        Error<SocketError> e = sock->connect({loop_.get(), broadcast, rec.callbacks(), {}});
        // connect returns no error here; its failure arrives through on_close, from a later task.
        EXPECT_EQ(e, nullptr);
        static const uint8_t byte = 1;
        Error<SocketError> s = sock->send({&byte, 1});
        closes_during_send = rec.closes().size();
        return s;
    });
    ASSERT_NE(send_error, nullptr);
    EXPECT_EQ(send_error->code(), SE_SOCKET_ERROR);
    EXPECT_NE(send_error->cause(), nullptr);
    EXPECT_EQ(closes_during_send, 0u);
    ASSERT_TRUE(testsupport::wait_until([&] { return rec.closes().size() == 2; }, 5s, 1ms));
    auto closes = rec.closes();
    EXPECT_EQ(closes[0].code, SE_SOCKET_ERROR);
    EXPECT_TRUE(closes[0].has_cause);
    // The send's error carries its cause only in the returned value. The later report has the same
    // failure as text, without a cause.
    EXPECT_TRUE(closes[1].message.starts_with("uv_udp_send status: (")) << closes[1].message;
    EXPECT_FALSE(closes[1].has_cause);
    // Looked up on the loop, where the callback reset the pointer, so that the two threads do not
    // race on it.
    EXPECT_EQ(on_loop([&] { return sock == nullptr; }), true);
}

TEST_F(DnsUdpSocketTest, PeerWithoutDescriptorIsEmptyAndNamePeersAreRefused) {
    AddressVariant name = NamePort{"example.test", 53};
    Error<SocketError> err = connect(name);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), SE_INVALID_SOCKET_PARAMETERS);
    EXPECT_EQ(err->message(), "Peer must be a socket address");
    // A refused name leaves the socket without a descriptor, and both queries must then answer
    // empty instead of failing.
    EXPECT_FALSE(on_loop([&] { return get_peer(*sock); }).valid());
    EXPECT_FALSE(on_loop([&] { return sock->get_fd(); }).has_value());
}

}  // namespace
}  // namespace hc::dns
