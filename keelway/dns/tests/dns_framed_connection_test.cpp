/*
 * Exercises a DNS connection that puts a two-byte length before each message and carries several
 * requests at once. All but the last two tests run over a socket double: the test starts requests,
 * then plays the peer's side (connected, read, close) inside on_loop and looks at what was sent.
 * The double exists only once a request has triggered the connect, and its list of sends stays
 * empty until the connect is played. Outcomes are read after ended() has confirmed them. The last
 * two tests send the same kind of requests over real TCP, to an Unbound server and to a small
 * Python peer.
 */
#include "keelway/dns/net/dns_framed_connection.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/framed_connection_fixture.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/recording_socket.h"
#include "keelway/dns/tests/support/upstream_doubles.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::make_a_query;
using test::message_id;
using test::Outcome;

// A framed connection whose connect hands it a socket double instead of a real socket.
class DoubleConnection : public DnsFramedConnection {
public:
    using DnsFramedConnection::DnsFramedConnection;

    // Counts connect() calls, so a test can tell a shared or refused connect from a repeated one.
    int connects = 0;
    // Not owned: it points into socket_ and is null until connect() has run, so a request has to
    // be started before a test uses it.
    test::RecordingSocket* socket = nullptr;

    // Leaves the connection in CS_CONNECTING until the test calls play_connected() or
    // play_close(). The raw pointer is taken before the move, since the unique_ptr is null
    // afterwards.
    void connect() override {
        ++connects;
        state_ = CS_CONNECTING;
        auto s = std::make_unique<test::RecordingSocket>();
        socket = s.get();
        socket_ = std::move(s);
        peer_ = SocketAddress{"127.0.0.1:53"};
        (void)socket_->connect({&loop_, peer_, socket_callbacks(), std::nullopt});
    }
};

// The message inside one length-prefixed send.
Uint8Vector unframe(const Uint8Vector& sent) {
    // Drops the two length bytes without checking them against the rest; the input must hold at
    // least two bytes.
    return Uint8Vector{sent.begin() + 2, sent.end()};
}

// Puts the message length in front, high byte first: 300 bytes (0x012c) give the prefix 0x01 0x2c.
// Only 16 bits of the length fit, so the message must not exceed 65535 bytes.
Uint8Vector frame(const Uint8Vector& message) {
    Uint8Vector out(message.size() + 2);
    out[0] = static_cast<uint8_t>(message.size() >> 8);
    out[1] = static_cast<uint8_t>(message.size() & 0xff);
    std::copy(message.begin(), message.end(), out.begin() + 2);
    return out;
}

// A reply to a message as sent: the same bytes with the response flag.
Uint8Vector reply_to(const Uint8Vector& message) {
    Uint8Vector reply = message;
    // Byte 2 follows the two-byte id and has QR as its top bit, so flags of 0x01 become 0x81. The
    // id stays as it was, which is what lets the connection match the reply to its request.
    reply[2] |= 0x80;
    return reply;
}

// Fixture for both the double and the real connection; the template argument of make_connection
// picks which one a test gets.
class FramedConnection : public test::FramedConnectionTest {
protected:
    FramedConnection() : FramedConnectionTest(5000ms, 5000ms) {}

    void TearDown() override {
        FramedConnectionTest::TearDown();
        // The request id counter is static and outlives each connection, so a test that moved it
        // would otherwise shift the ids seen by the next one.
        DnsFramedConnection::set_next_request_id(0);
    }

    template <typename T>
    std::shared_ptr<T> make_connection(const std::string& address) {
        // Runs on the loop and replaces upstream_ and pool_ on each call, so a test that calls it
        // repeatedly gets a new pool with one new connection each time.
        return on_loop([this, address] {
            UpstreamOptions options;
            options.address = address;
            upstream_ = std::make_shared<test::BootstrappedPlainUpstream>(options, *config_);
            // A null result from init() means success.
            EXPECT_EQ(upstream_->init(), nullptr);
            pool_ = std::make_shared<test::TestPool<T>>(loop(), upstream_, 10);
            return add_to_pool<T>();
        });
    }

    // Dereferences both the optional reply and its error, so call it only once the request has
    // ended, and ended in failure.
    static DnsError code_of(const Outcome& outcome) { return outcome.reply->error()->code(); }
};

// Both requests are queued while the connect is pending, go out together once it completes, and
// are matched to their replies by id rather than by order.
TEST_F(FramedConnection, RequestsBeforeConnectShareOneConnectAndGetTheirOwnReplies) {
    auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
    const Uint8Vector q1 = make_a_query("one.test", 0x1111);
    const Uint8Vector q2 = make_a_query("two.test", 0x2222);
    auto r1 = start(connection, q1);
    auto r2 = start(connection, q2);
    on_loop([&] {
        EXPECT_EQ(connection->connects, 1);
        EXPECT_EQ(connection->state(), Connection::CS_CONNECTING);
        EXPECT_TRUE(connection->socket->sent.empty());
        connection->socket->play_connected();
        EXPECT_EQ(connection->state(), Connection::CS_CONNECTED);
        // The idle timeout is armed on connect.
        ASSERT_FALSE(connection->socket->timeouts.empty());
        // The value is in microseconds: 30000000 is 30 seconds.
        EXPECT_EQ(connection->socket->timeouts.back(), Micros{30000000});
        ASSERT_EQ(connection->socket->sent.size(), 2U);
        Uint8Vector m1 = unframe(connection->socket->sent[0]);
        Uint8Vector m2 = unframe(connection->socket->sent[1]);
        // The ids on the wire must differ within one connection, since they are the key for
        // finding the waiting request.
        EXPECT_NE(message_id(m1), message_id(m2));
        // Both replies in one read, in reverse order.
        Uint8Vector both = frame(reply_to(m2));
        Uint8Vector first = frame(reply_to(m1));
        // Two whole frames in one buffer: the reader has to go on after the first message instead
        // of waiting for another read.
        both.insert(both.end(), first.begin(), first.end());
        connection->socket->play_read(both);
    });
    ASSERT_TRUE(ended(r1));
    ASSERT_TRUE(ended(r2));
    ASSERT_TRUE(r1->reply->has_value());
    ASSERT_TRUE(r2->reply->has_value());
    // The whole message is compared, so this also checks that the caller's own id, 0x1111 here, is
    // back in place of the one used on the wire.
    EXPECT_EQ(r1->reply->value(), reply_to(q1));
    EXPECT_EQ(r2->reply->value(), reply_to(q2));
}

// A reply for a request that has already timed out must be discarded without disturbing the
// stream, so that the next frame is still read from its proper start.
TEST_F(FramedConnection, ReplySplitAcrossReadsAndLateReplyDropped) {
    auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
    const Uint8Vector q1 = make_a_query("late.test", 0x0101);
    const Uint8Vector q2 = make_a_query("kept.test", 0x0202);
    // Only this request has the 20 ms budget; the other keeps the fixture's default and is still
    // waiting when the late reply arrives.
    auto late = start(connection, q1, 20ms);
    auto kept = start(connection, q2);
    on_loop([&] { connection->socket->play_connected(); });
    ASSERT_TRUE(ended(late));
    EXPECT_EQ(code_of(*late), DE_TIMED_OUT);
    on_loop([&] {
        Uint8Vector m1 = unframe(connection->socket->sent[0]);
        Uint8Vector m2 = unframe(connection->socket->sent[1]);
        connection->socket->play_read(frame(reply_to(m1)));  // nobody waits for it any more
        Uint8Vector second = frame(reply_to(m2));
        // Five bytes are the length prefix plus the first three bytes of the message, so the id is
        // already there but the message must not be delivered yet.
        connection->socket->play_read(Uint8Vector{second.begin(), second.begin() + 5});
        connection->socket->play_read(Uint8Vector{second.begin() + 5, second.end()});
    });
    ASSERT_TRUE(ended(kept));
    ASSERT_TRUE(kept->reply->has_value());
    EXPECT_EQ(kept->reply->value(), reply_to(q2));
}

// Requests answered before their deadline leave nothing scheduled on the loop, whether
// they waited for the connection or found it up: under load the deadlines of answered
// requests had filled the loop's deadline map for a whole budget each.
TEST_F(FramedConnection, AnsweredRequestsLeaveNoDeadlineOnTheLoop) {
    auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
    // The baseline is taken before any request starts, so whatever a request schedules and fails
    // to remove shows up as a difference at the end.
    const size_t before = on_loop([this] { return loop().scheduled_count(); });
    auto waited = start(connection, make_a_query("waited.test", 0x0303));
    on_loop([&] { connection->socket->play_connected(); });
    // This one finds the connection up and is sent at once, while the first was queued until the
    // connect; the two paths are checked together.
    auto direct = start(connection, make_a_query("direct.test", 0x0404));
    on_loop([&] {
        ASSERT_EQ(connection->socket->sent.size(), 2U);
        for (const Uint8Vector& sent : connection->socket->sent) {
            connection->socket->play_read(frame(reply_to(unframe(sent))));
        }
    });
    ASSERT_TRUE(ended(waited));
    ASSERT_TRUE(ended(direct));
    EXPECT_TRUE(waited->reply->has_value());
    EXPECT_TRUE(direct->reply->has_value());
    EXPECT_EQ(on_loop([this] { return loop().scheduled_count(); }), before);
}

// Requests with shorter budgets sent after a longer one (each placed before it in the
// connection's deadline list) end at their deadlines while the longer one still waits
// for its reply; once it is answered the connection leaves nothing scheduled on the loop.
TEST_F(FramedConnection, ShorterBudgetsSentLaterEndFirst) {
    auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
    const size_t before = on_loop([this] { return loop().scheduled_count(); });
    const Uint8Vector q_long = make_a_query("long.test", 0x0505);
    auto answered = start(connection, q_long);
    on_loop([&] { connection->socket->play_connected(); });
    auto later = start(connection, make_a_query("later.test", 0x0606), 60ms);
    // By deadline the order is now this one (20 ms), the 60 ms one, then the first request, the
    // reverse of the order in which they were started.
    auto sooner = start(connection, make_a_query("sooner.test", 0x0707), 20ms);
    ASSERT_TRUE(ended(sooner));
    EXPECT_EQ(code_of(*sooner), DE_TIMED_OUT);
    ASSERT_TRUE(ended(later));
    EXPECT_EQ(code_of(*later), DE_TIMED_OUT);
    // The expiry of the two short requests must not end the long one along with them.
    EXPECT_FALSE(on_loop([&] { return answered->reply.has_value(); }));
    on_loop([&] {
        ASSERT_EQ(connection->socket->sent.size(), 3U);
        // Index 0 is the long request, the first one sent. Timed-out requests stay in the double's
        // record, hence three sends.
        connection->socket->play_read(frame(reply_to(unframe(connection->socket->sent[0]))));
    });
    ASSERT_TRUE(ended(answered));
    ASSERT_TRUE(answered->reply->has_value());
    EXPECT_EQ(answered->reply->value(), reply_to(q_long));
    EXPECT_EQ(on_loop([this] { return loop().scheduled_count(); }), before);
}

// A single byte cannot hold a DNS header, so the request is turned down before it costs a connect.
TEST_F(FramedConnection, ShortRequestFailsWithoutConnecting) {
    auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
    auto r = start(connection, Uint8Vector{0x01});
    ASSERT_TRUE(ended(r));
    EXPECT_EQ(code_of(*r), DE_REQUEST_TOO_SHORT);
    EXPECT_EQ(on_loop([&] { return connection->connects; }), 0);
}

// A connection that ends under a request it sent hands the request to a fresh connection
// of the pool, once: when that one ends as well, the request ends with the close error.
// Requests that were never sent (the connect failed) end at once. A closed connection
// has left the pool, and a later request on it fails at once.
TEST_F(FramedConnection, CloseEndsWaitingRequestsAndLeavesThePool) {
    struct Case {
        const char* name;
        bool connected;  // before the close
        bool with_error;
        DnsError expected;
    };
    for (const Case& c :
         {Case{"peer closed", true, false, DE_CONNECTION_ERROR}, Case{"socket error", true, true, DE_SOCKET_ERROR},
          Case{"connect refused", false, true, DE_SOCKET_ERROR}}) {
        SCOPED_TRACE(c.name);
        auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
        auto waiting = start(connection, make_a_query("wait.test", 7));
        // Builds a new error for each call, because the connected cases close two connections.
        // Null stands for a close without an error.
        auto close_error = [&] { return c.with_error ? make_error(SE_CONNECTION_REFUSED) : nullptr; };
        on_loop([&] {
            if (c.connected) {
                connection->socket->play_connected();
                EXPECT_EQ(connection->socket->sent.size(), 1U);
            }
            EXPECT_EQ(pool_->connections().size(), 1U);
            connection->socket->play_close(close_error());
            EXPECT_EQ(connection->state(), Connection::CS_CLOSED);
            if (!c.connected) {
                EXPECT_TRUE(pool_->connections().empty());
                // Leaves only the lambda: the checks on the outcome and on the later request below
                // still run for the refused connect.
                return;
            }
            // The request went on over a fresh connection, which ends the same way.
            ASSERT_EQ(pool_->connections().size(), 1U);
            auto fresh = std::static_pointer_cast<DoubleConnection>(pool_->connections().front());
            EXPECT_NE(fresh, connection);
            // The handover happens within play_close(): by the time it returns, the fresh
            // connection is in the pool and has started its connect.
            EXPECT_EQ(fresh->connects, 1);
            fresh->socket->play_connected();
            ASSERT_EQ(fresh->socket->sent.size(), 1U);
            // Sizes are compared instead of bytes because the connection puts its own id into the
            // message it sends.
            EXPECT_EQ(unframe(fresh->socket->sent[0]).size(), make_a_query("wait.test", 7).size());
            fresh->socket->play_close(close_error());
            EXPECT_TRUE(pool_->connections().empty());
        });
        ASSERT_TRUE(ended(waiting));
        EXPECT_EQ(code_of(*waiting), c.expected);
        if (c.with_error) {
            // The socket's error is kept as the cause of the DNS error, so the reason for the
            // close is not lost.
            EXPECT_NE(waiting->reply->error()->cause(), nullptr);
        }
        auto later = start(connection, make_a_query("later.test", 8));
        ASSERT_TRUE(ended(later));
        EXPECT_EQ(code_of(*later), DE_CONNECTION_ERROR);
        // Still one connect: the closed connection, kept alive by the test's pointer, does not
        // reconnect for the later request.
        EXPECT_EQ(on_loop([&] { return connection->connects; }), 1);
    }
}

// A message without the QR bit is a query (a peer that sends queries back), never the
// reply to one: it is dropped, and the reply that follows is the request's.
TEST_F(FramedConnection, MessageWithoutQrIsNoReply) {
    auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
    const Uint8Vector query = make_a_query("echo.test", 0x0707);
    auto r = start(connection, query);
    on_loop([&] {
        connection->socket->play_connected();
        ASSERT_EQ(connection->socket->sent.size(), 1U);
        const Uint8Vector sent = unframe(connection->socket->sent[0]);
        // The query comes back with the very id that is in flight, so matching by id alone would
        // take it for the reply.
        connection->socket->play_read(frame(sent));
        EXPECT_EQ(connection->requests_in_flight(), 1U);
        connection->socket->play_read(frame(reply_to(sent)));
    });
    ASSERT_TRUE(ended(r));
    ASSERT_TRUE(r->reply->has_value()) << r->reply->error()->str();
    EXPECT_EQ(r->reply->value(), reply_to(query));
}

// Destroying the connection ends its requests with DE_SHUTTING_DOWN, unlike a close by the peer,
// after which a sent request moves to a fresh connection.
TEST_F(FramedConnection, DestroyingTheConnectionEndsRequests) {
    auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
    auto before = start(connection, make_a_query("before.test", 1));
    on_loop([&] { connection->socket->play_connected(); });
    auto sent = start(connection, make_a_query("sent.test", 2));
    on_loop([&] {
        // The fixture's list, the pool and the test's own pointer each hold the connection; it is
        // destroyed only when all of them have let go.
        connections_.clear();
        pool_->connections().clear();
        connection.reset();
    });
    ASSERT_TRUE(ended(before));
    ASSERT_TRUE(ended(sent));
    EXPECT_EQ(code_of(*before), DE_SHUTTING_DOWN);
    EXPECT_EQ(code_of(*sent), DE_SHUTTING_DOWN);
}

// The first request takes 100 and stays in flight. With the counter back at 99, the second takes
// 99 and the third skips 100 for 101. From 65535 the fourth takes that value and the fifth wraps
// to 0.
TEST_F(FramedConnection, IdsInFlightAreSkippedAndTheCounterWraps) {
    auto connection = make_connection<DoubleConnection>("tcp://127.0.0.1:53");
    on_loop([] { DnsFramedConnection::set_next_request_id(100); });
    auto a = start(connection, make_a_query("a.test", 0xaaaa));
    on_loop([&] { connection->socket->play_connected(); });
    on_loop([] { DnsFramedConnection::set_next_request_id(99); });
    auto b = start(connection, make_a_query("b.test", 0xbbbb));
    auto c = start(connection, make_a_query("c.test", 0xcccc));
    on_loop([] { DnsFramedConnection::set_next_request_id(65535); });
    auto d = start(connection, make_a_query("d.test", 0xdddd));
    auto e = start(connection, make_a_query("e.test", 0xeeee));
    std::vector<uint16_t> ids = on_loop([&] {
        std::vector<uint16_t> out;
        for (const Uint8Vector& s : connection->socket->sent) {
            out.push_back(message_id(unframe(s)));
        }
        // Answer in reverse order.
        for (auto it = connection->socket->sent.rbegin(); it != connection->socket->sent.rend(); ++it) {
            connection->socket->play_read(frame(reply_to(unframe(*it))));
        }
        return out;
    });
    EXPECT_EQ(ids, (std::vector<uint16_t>{100, 99, 101, 65535, 0}));
    struct Expect {
        std::shared_ptr<Outcome> outcome;
        uint16_t id;
    };
    // Whatever id was used on the wire, each caller gets its own back: the request sent as 101
    // ends with 0xcccc.
    for (const Expect& x :
         {Expect{a, 0xaaaa}, Expect{b, 0xbbbb}, Expect{c, 0xcccc}, Expect{d, 0xdddd}, Expect{e, 0xeeee}}) {
        ASSERT_TRUE(ended(x.outcome));
        ASSERT_TRUE(x.outcome->reply->has_value());
        EXPECT_EQ(message_id(x.outcome->reply->value()), x.id);
    }
}

// Runs the connection against a real server, with a different address for each name so that
// swapped replies would be noticed.
TEST_F(FramedConnection, UnboundOverTcp) {
    test::Unbound unbound{{{"one.test", "192.0.2.1"}, {"two.test", "192.0.2.2"}}};
    ASSERT_TRUE(unbound.ready()) << unbound.log();
    auto connection = make_connection<DnsFramedConnection>("tcp://127.0.0.1:" + std::to_string(unbound.port()));
    auto r1 = start(connection, make_a_query("one.test", 0x1111));
    auto r2 = start(connection, make_a_query("two.test", 0x2222));
    ASSERT_TRUE(ended(r1));
    ASSERT_TRUE(ended(r2));
    ASSERT_TRUE(r1->reply->has_value()) << r1->reply->error()->str();
    ASSERT_TRUE(r2->reply->has_value()) << r2->reply->error()->str();
    EXPECT_EQ(message_id(r1->reply->value()), 0x1111);
    EXPECT_EQ(message_id(r2->reply->value()), 0x2222);
    EXPECT_EQ(test::a_records(r1->reply->value()), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(test::a_records(r2->reply->value()), std::vector<std::string>{"192.0.2.2"});
    // The connection stays up after its last answer, ready for further requests.
    EXPECT_EQ(on_loop([&] { return connection->state(); }), Connection::CS_CONNECTED);
}

// A peer that reads `count` messages and answers them in reverse order.
const char* kReversePeer = R"(
import socket, struct, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
buf = b""
msgs = []
while len(msgs) < int(sys.argv[2]):
    d = c.recv(4096)
    if not d: break
    buf += d
    while len(buf) >= 2 and len(buf) >= 2 + struct.unpack("!H", buf[:2])[0]:
        n = struct.unpack("!H", buf[:2])[0]
        msgs.append(buf[2:2 + n]); buf = buf[2 + n:]
for m in reversed(msgs):
    r = m[:2] + bytes([m[2] | 0x80]) + m[3:]
    c.sendall(struct.pack("!H", len(r)) + r)
c.recv(1)
)";

// The peer answers nothing until it has read all three queries, so the test passes only if
// requests are sent without waiting for earlier replies.
TEST_F(FramedConnection, ScriptedPeerAnswersInReverseOrder) {
    VARDA_REQUIRE_PROGRAM("python3");
    const uint16_t port = testsupport::free_port();
    // The last argument is the number of messages the script waits for and must match the queries
    // below; with fewer queries it would keep reading and never answer. Its final recv holds the
    // connection open after the answers.
    testsupport::Child peer{{"python3", "-c", kReversePeer, std::to_string(port), "3"}};
    // The script prints "ready" after listen(), so a connect made from here on finds the port
    // open.
    ASSERT_TRUE(testsupport::wait_until([&] { return peer.out().find("ready") != std::string::npos; }));
    auto connection = make_connection<DnsFramedConnection>("tcp://127.0.0.1:" + std::to_string(port));
    std::vector<Uint8Vector> queries{make_a_query("a.test", 1), make_a_query("b.test", 2), make_a_query("c.test", 3)};
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (const Uint8Vector& q : queries) {
        outcomes.push_back(start(connection, q));
    }
    for (size_t i = 0; i < queries.size(); ++i) {
        ASSERT_TRUE(ended(outcomes[i]));
        ASSERT_TRUE(outcomes[i]->reply->has_value()) << outcomes[i]->reply->error()->str();
        // The script sets the same bit as reply_to(), so the replies can be compared byte for
        // byte, ids included.
        EXPECT_EQ(outcomes[i]->reply->value(), reply_to(queries[i]));
    }
}

}  // namespace
}  // namespace hc::dns
