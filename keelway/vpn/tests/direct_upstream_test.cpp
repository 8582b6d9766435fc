/*
 * Runs DirectUpstream against real TCP and UDP sockets on loopback and checks the bytes relayed
 * and the events raised. Calls into the upstream are made inside h.run, whose callbacks fill local
 * variables that the tests read right afterwards, so run has to finish the callback before it
 * returns. Events gather in the harness, where tests wait for one or count them; an empty run
 * gives pending work another round before a count. A connection ends with either a closed event or
 * an error event, and several tests check that the other one does not follow.
 */
#include "keelway/vpn/direct_upstream.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_support.h"
#include "upstream_harness.h"

namespace hc {
namespace {

using namespace std::chrono_literals;
using Harness = test::UpstreamHarness<DirectUpstream>;
using test::UpstreamEvent;

// The source address is a fixed filler that no test binds; only the destination varies.
TunnelAddressPair to(const SocketAddress& dst) {
    return {SocketAddress("127.0.0.1", 40000), dst};
}

SocketAddress loopback(uint16_t port) {
    return SocketAddress("127.0.0.1", port);
}

std::string random_bytes(size_t n) {
    // The fixed seed gives the same bytes on every run, so a failed comparison can be repeated.
    std::mt19937 gen(1234);
    std::string out(n, '\0');
    for (char& c : out) {
        c = char(gen());
    }
    return out;
}

// Sends everything through the upstream as its room allows.
void send_all(Harness& h, uint64_t id, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = 0;
        // Room is asked for and used within one callback, so the chunk is never larger than what
        // the upstream has just offered. The upstream may still take less, which is why progress
        // is counted from n.
        h.run([&](DirectUpstream& up) {
            size_t room = up.available_to_send(id);
            if (room == 0) {
                return;
            }
            size_t chunk = std::min(room, data.size() - sent);
            n = up.send(id, reinterpret_cast<const uint8_t*>(data.data()) + sent, chunk);
        });
        // A fatal assertion leaves only this helper; the calling test carries on and fails at its
        // later checks.
        ASSERT_GE(n, 0);
        sent += size_t(n);
        // With no room, n stays zero and the wait happens outside the callback, leaving the
        // upstream time to drain.
        if (n == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
}

// Reading is switched on in the same callback that opens the connection, so no incoming data is
// held back. The identifier comes back before the connection is established, so callers wait for
// the opened event when they need it.
uint64_t open_tcp(Harness& h, const SocketAddress& dst) {
    uint64_t id = NON_ID;
    h.run([&](DirectUpstream& up) {
        id = up.open_connection(to(dst), IPPROTO_TCP, "");
        up.update_flow_control(id, {1 << 20, 1 << 20});
    });
    return id;
}

TEST(DirectUpstream, SessionOpensAtOnceAndIdsComeFromTheSession) {
    Harness h(1);
    h.run([](DirectUpstream& up) { EXPECT_TRUE(up.open_session()); });
    EXPECT_EQ(h.events().events(), (std::vector<UpstreamEvent>{{SERVER_EVENT_SESSION_OPENED}}));
    // The session's counter still stands at 1 here, so the two connections below receive 1 and 2.
    EXPECT_EQ(h.client().server_connection_id.next, 1u);
    test::RawListener listener;
    uint64_t a = open_tcp(h, loopback(listener.port()));
    uint64_t b = open_tcp(h, loopback(listener.port()));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(DirectUpstream(1).udp_timeout(), 300'000ms);
}

TEST(DirectUpstream, TcpRelayByteExactAndHalfClose) {
    VARDA_REQUIRE_PROGRAM("python3");
    // Reads to the end of the stream, then answers with the digest and closes.
    uint16_t port = testsupport::free_port();
    // The server answers only after it sees the end of the stream, so the reply proves that
    // shutting down the sending side leaves the receiving side open. One copy is 7 digits, a space
    // and 64 hex characters, 72 bytes, so a thousand copies make 72,000 bytes.
    testsupport::Child server({"python3", "-c",
                               "import hashlib,socket\n"
                               "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                               "s.bind(('127.0.0.1'," +
                                   std::to_string(port) +
                                   "));s.listen(8)\n"
                                   "while True:\n"
                                   "  c,_=s.accept();h=hashlib.sha256();n=0\n"
                                   "  try:\n"
                                   "    while True:\n"
                                   "      b=c.recv(65536)\n"
                                   "      if not b: break\n"
                                   "      h.update(b);n+=len(b)\n"
                                   "    c.sendall(('%d %s' % (n,h.hexdigest())).encode()*1000)\n"
                                   "  except OSError: pass\n"
                                   "  c.close()\n"});
    ASSERT_TRUE(testsupport::wait_for_port(port));
    Harness h(1);
    uint64_t id = open_tcp(h, loopback(port));
    ASSERT_NE(id, NON_ID);
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    std::string data = random_bytes(3 << 20);
    send_all(h, id, data);
    h.run([&](DirectUpstream& up) { up.shutdown_send(id); });
    // The closed event must come after the last bytes were delivered, because the received data is
    // compared without any further wait.
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    auto digest = testsupport::run({"sh", "-c", "sha256sum"}, {data});
    // sha256sum prints a file name after the digest, so only the first 64 characters are kept.
    std::string expected_one = std::to_string(data.size()) + " " + digest.out.substr(0, 64);
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        expected += expected_one;
    }
    EXPECT_EQ(h.received(id), expected);
    EXPECT_EQ(h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
    EXPECT_EQ(h.count(SERVER_EVENT_ERROR, id), 0u);
}

TEST(DirectUpstream, EchoThroughSocat) {
    VARDA_REQUIRE_PROGRAM("socat");
    uint16_t port = testsupport::free_port();
    // The echo comes back while data is still being sent, so both directions of the relay are busy
    // at once.
    testsupport::Child echo({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(testsupport::wait_for_port(port));
    Harness h(1);
    uint64_t id = open_tcp(h, loopback(port));
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    std::string data = random_bytes(1 << 20);
    send_all(h, id, data);
    ASSERT_TRUE(testsupport::wait_until([&] { return h.received(id).size() >= data.size(); }, 30s));
    EXPECT_EQ(h.received(id), data);
    h.run([&](DirectUpstream& up) { up.close_connection(id, true, false); });
    // No wait is needed: with false as the last argument, the closed event has been raised by the
    // time run returns.
    EXPECT_EQ(h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
}

TEST(DirectUpstream, ReadingOffKeepsDataInTheSocketUntilTurnedOn) {
    test::RawListener listener;
    Harness h(1);
    uint64_t id = NON_ID;
    // open_tcp is not used here because it would switch reading on at once.
    h.run([&](DirectUpstream& up) { id = up.open_connection(to(loopback(listener.port())), IPPROTO_TCP, ""); });
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    h.run([&](DirectUpstream& up) { up.update_flow_control(id, {0, 0}); });
    ASSERT_EQ(::write(peer, "hello", 5), 5);
    // All five bytes arrive although the values are 1, so a non-zero value works as a switch and
    // not as a byte limit.
    h.run([&](DirectUpstream& up) { up.update_flow_control(id, {1, 1}); });
    ASSERT_TRUE(testsupport::wait_until([&] { return h.received(id) == "hello"; }));
    ::close(peer);
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
}

TEST(DirectUpstream, GracefulAndAbortiveCloses) {
    for (bool graceful : {true, false}) {
        test::RawListener listener;
        Harness h(1);
        uint64_t id = open_tcp(h, loopback(listener.port()));
        int peer = listener.accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        const uint8_t byte = 'x';
        // The byte is sent and the connection closed in one callback, so a graceful close has to
        // deliver data that was only just handed over.
        h.run([&](DirectUpstream& up) {
            ASSERT_EQ(up.send(id, &byte, 1), 1);
            up.close_connection(id, graceful, false);
        });
        int error = -1;
        std::string got = test::read_to_end(peer, &error);
        ::close(peer);
        if (graceful) {
            EXPECT_EQ(got, "x");
            EXPECT_EQ(error, 0);
        } else {
            // The received text is not checked here, since a reset may discard the byte before the
            // peer reads it.
            EXPECT_EQ(error, ECONNRESET);
        }
        EXPECT_EQ(h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u) << graceful;
    }
}

TEST(DirectUpstream, SocketErrorIsAnErrorWithoutClosed) {
    uint16_t port = testsupport::free_port();  // nothing listens there
    Harness h(1);
    uint64_t id = open_tcp(h, loopback(port));
    ASSERT_NE(id, NON_ID);
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_ERROR, id));
    h.run([](DirectUpstream&) {});
    auto events = h.events().events();
    // Exactly one event is expected: the refused connection was never opened, and the error is not
    // followed by a closed event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (UpstreamEvent{SERVER_EVENT_ERROR, id, ECONNREFUSED}));
    // The connection is gone: closing it raises nothing.
    h.run([&](DirectUpstream& up) { up.close_connection(id, true, false); });
    EXPECT_EQ(h.events().events().size(), 1u);
}

TEST(DirectUpstream, NegativeReadResultResetsTheConnection) {
    test::RawListener listener;
    Harness h(1);
    // Set before the connection opens, so that the first data to arrive already meets the negative
    // result. The peer then sees a reset, not an orderly end.
    h.read_result = -1;
    uint64_t id = open_tcp(h, loopback(listener.port()));
    int peer = listener.accept();
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    ASSERT_EQ(::write(peer, "data", 4), 4);
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    int error = 0;
    test::read_to_end(peer, &error);
    ::close(peer);
    EXPECT_EQ(error, ECONNRESET);
}

TEST(DirectUpstream, UnresolvedDestinationsAndUnknownIds) {
    test::LogCapture logs;
    // The default level outlives the test, so it is put back to info once the calls are done.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    Harness h(1);
    h.run([](DirectUpstream& up) {
        // The upstream does not look names up itself, so a host name is turned down for both
        // protocols.
        for (int proto : {IPPROTO_TCP, IPPROTO_UDP}) {
            EXPECT_EQ(up.open_connection({SocketAddress("127.0.0.1", 1), NamePort{"example.org", 443}}, proto, ""),
                      NON_ID);
        }
        EXPECT_EQ(up.open_connection(to(loopback(9)), 1, ""), NON_ID);
        const uint8_t byte = 0;
        // No connection has identifier 99. Sending reports -1 and the room is zero, while the
        // remaining calls must pass without raising an event.
        EXPECT_EQ(up.send(99, &byte, 1), -1);
        EXPECT_EQ(up.available_to_send(99), 0u);
        up.consume(99, 1);
        up.update_flow_control(99, {1, 1});
        up.shutdown_send(99);
        up.close_connection(99, true, false);
    });
    Logger::set_default_level(LOG_LEVEL_INFO);
    size_t unresolved = 0;
    for (const auto& [level, line] : logs.lines()) {
        // The text is matched in two pieces because the identifier between the brackets varies.
        // The count of two covers TCP and UDP; the unsupported protocol must not log this message.
        unresolved += line.find("DIRECT_UPSTREAM open_connection: [") != std::string::npos &&
                      line.find("] Destination peer is unresolved") != std::string::npos;
    }
    EXPECT_EQ(unresolved, 2u);
    EXPECT_TRUE(h.events().events().empty());
}

// A UDP peer on loopback that the test drives by hand.
struct UdpPeer {
    // The port is filled in by the bind call. The member initialisers run before this body, so
    // they do not overwrite it.
    UdpPeer() { fd = testsupport::bind_udp_loopback(port); }
    ~UdpPeer() { ::close(fd); }
    // Waits for one datagram and sends the answer back to its sender.
    std::string answer(const std::string& reply) {
        pollfd p{fd, POLLIN, 0};
        // The ten-second limit turns a lost datagram into an empty result instead of a hanging
        // test.
        if (::poll(&p, 1, 10000) != 1) {
            return {};
        }
        char buf[65536];
        sockaddr_storage from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        // A failed receive returns -1, which is raised to zero so that it gives an empty string
        // and not a huge length.
        return std::string(buf, size_t(std::max<ssize_t>(n, 0)));
    }
    int fd = -1;
    uint16_t port = 0;
};

TEST(DirectUpstream, UdpDatagramsBeforeReadingIsOnAreDropped) {
    test::LogCapture logs;
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    UdpPeer peer;
    Harness h(1);
    uint64_t id = NON_ID;
    h.run([&](DirectUpstream& up) { id = up.open_connection(to(loopback(peer.port)), IPPROTO_UDP, ""); });
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    h.run([&](DirectUpstream& up) {
        EXPECT_EQ(up.available_to_send(id), 65535u);
        // Sending works although reading has not been switched on, and this datagram gives the
        // peer an address to answer.
        EXPECT_EQ(up.send(id, reinterpret_cast<const uint8_t*>("one"), 3), 3);
    });
    EXPECT_EQ(peer.answer("early"), "one");
    // The drop of the five bytes of "early" has to be seen before reading is switched on.
    // Otherwise the datagram could still be waiting in the socket and be delivered after all.
    ASSERT_TRUE(testsupport::wait_until([&] {
        for (const auto& [level, line] : logs.lines()) {
            if (line.find("Dropping packet as read disabled (5 bytes)") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    h.run([&](DirectUpstream& up) {
        up.update_flow_control(id, {1, 1});
        EXPECT_EQ(up.send(id, reinterpret_cast<const uint8_t*>("two"), 3), 3);
    });
    EXPECT_EQ(peer.answer("late"), "two");
    ASSERT_TRUE(testsupport::wait_until([&] { return !h.received(id).empty(); }));
    Logger::set_default_level(LOG_LEVEL_INFO);
    // An exact match shows that the early datagram was discarded, unlike TCP data, which waits in
    // the socket while reading is off.
    EXPECT_EQ(h.received(id), "late");
    h.run([&](DirectUpstream& up) { up.close_connection(id, false, false); });
    EXPECT_EQ(h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
}

TEST(DirectUpstream, UdpFlowClosedInItsFirstRoundIsNeverOpened) {
    UdpPeer peer;
    Harness h(1);
    uint64_t sync_id = NON_ID;
    uint64_t async_id = NON_ID;
    // Both flows are opened and closed within one callback, before their opened events can be
    // raised. The last argument of close_connection differs, and either way the flow must give one
    // closed event and nothing else.
    h.run([&](DirectUpstream& up) {
        sync_id = up.open_connection(to(loopback(peer.port)), IPPROTO_UDP, "");
        async_id = up.open_connection(to(loopback(peer.port)), IPPROTO_UDP, "");
        up.close_connection(sync_id, false, false);
        up.close_connection(async_id, true, true);
    });
    h.run([](DirectUpstream&) {});
    EXPECT_EQ(h.events().events(), (std::vector<UpstreamEvent>{{SERVER_EVENT_CONNECTION_CLOSED, sync_id},
                                                               {SERVER_EVENT_CONNECTION_CLOSED, async_id}}));
}

TEST(DirectUpstream, UdpSilenceEndsTheFlowWithTimedOut) {
    UdpPeer peer;
    Harness h(1, 200ms);  // a short silence stands in for the five minutes
    uint64_t id = NON_ID;
    h.run([&](DirectUpstream& up) { id = up.open_connection(to(loopback(peer.port)), IPPROTO_UDP, ""); });
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_ERROR, id));
    h.run([](DirectUpstream&) {});
    // The timeout ends the flow with an error and no closed event, just as a socket error does for
    // TCP.
    EXPECT_EQ(h.events().events(),
              (std::vector<UpstreamEvent>{{SERVER_EVENT_CONNECTION_OPENED, id}, {SERVER_EVENT_ERROR, id, ETIMEDOUT}}));
    // The flow was removed with the error, so its identifier now behaves like an unknown one.
    h.run([&](DirectUpstream& up) { EXPECT_EQ(up.send(id, reinterpret_cast<const uint8_t*>("x"), 1), -1); });
}

TEST(DirectUpstream, CloseSessionClosesEverythingAndStaysUsable) {
    test::RawListener listener;
    UdpPeer peer;
    Harness h(1);
    uint64_t tcp = open_tcp(h, loopback(listener.port()));
    // The accepted socket stays open until the counts are taken, so the closed event cannot come
    // from the peer hanging up.
    int accepted = listener.accept();
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, tcp));
    uint64_t udp = NON_ID;
    h.run([&](DirectUpstream& up) {
        // The session is closed before this flow's first round is over, so it gets a closed event
        // without ever being opened.
        udp = up.open_connection(to(loopback(peer.port)), IPPROTO_UDP, "");
        up.close_session();
    });
    h.run([](DirectUpstream&) {});
    EXPECT_EQ(h.count(SERVER_EVENT_CONNECTION_CLOSED, tcp), 1u);
    EXPECT_EQ(h.count(SERVER_EVENT_CONNECTION_CLOSED, udp), 1u);
    EXPECT_EQ(h.count(SERVER_EVENT_CONNECTION_OPENED, udp), 0u);
    ::close(accepted);
    // The same upstream opens a new connection, which shows that closing the session does not shut
    // it down for good.
    uint64_t again = open_tcp(h, loopback(listener.port()));
    EXPECT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, again));
}

TEST(DirectUpstream, EchoReplyTable) {
    struct Case {
        const char* peer;
        int error;
        uint8_t type;
        uint8_t code;
    };
    // The address family decides the numbers: type 3 is destination unreachable in ICMPv4 but time
    // exceeded in ICMPv6, so a timeout gives 11 for the first and 3 for the second. ECONNREFUSED
    // and -1 both end in type 84. The last row is an IPv4-mapped IPv6 address and must take the
    // IPv4 values.
    const Case cases[] = {
        {"192.0.2.1", 0, 0, 0},
        {"2001:db8::1", 0, 129, 0},
        {"192.0.2.1", ENETUNREACH, 3, 0},
        {"2001:db8::1", ENETUNREACH, 1, 0},
        {"192.0.2.1", ETIMEDOUT, 11, 0},
        {"2001:db8::1", ETIMEDOUT, 3, 0},
        {"192.0.2.1", EHOSTUNREACH, 3, 1},
        {"2001:db8::1", EHOSTUNREACH, 1, 3},
        {"192.0.2.1", ECONNREFUSED, 84, 0},
        {"2001:db8::1", -1, 84, 0},
        {"::ffff:192.0.2.1", EHOSTUNREACH, 3, 1},
    };
    for (const auto& c : cases) {
        IcmpEchoReply r = direct_upstream_echo_reply(SocketAddress(c.peer, 0), 7, 9, c.error);
        EXPECT_EQ(r.type, c.type) << c.peer << " " << c.error;
        EXPECT_EQ(r.code, c.code) << c.peer << " " << c.error;
        // The identifier and sequence number come back unchanged, which lets the sender match a
        // reply to its request.
        EXPECT_EQ(r.id, 7);
        EXPECT_EQ(r.seqno, 9);
    }
}

}  // namespace
}  // namespace hc
