// The DNS handler's two faces driven on a real loop thread by a recording Tunnel: what
// the faces raise, when, and what they keep.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "keelway/net/vpn_client.h"
#include "keelway/vpn/dns/dns_handler_client_listener_base.h"
#include "keelway/vpn/dns/dns_handler_server_upstream_base.h"
#include "net_test_support.h"

namespace hc::test {
namespace {

// One call seen by the recorders below. What data holds depends on what: payload bytes for
// queries, answers and reads, a decimal byte count for "sent", "direct" or "endpoint" for a
// connect request to the Tunnel, and nothing for the opened, accepted and closed events. The
// defaulted equality lets tests compare whole sequences, order included.
struct Event {
    std::string what;
    uint64_t id = 0;
    std::string data;
    bool operator==(const Event& o) const = default;
};

// Prepends the 2-byte big-endian length that DNS over TCP uses: "first" becomes 7 bytes starting
// 00 05, and 300 bytes start with 01 2c. Only the low 16 bits of the size are written, so a
// message must not be longer than 65535 bytes.
std::string framed(const std::string& message) {
    std::string out;
    out.push_back(char(message.size() >> 8));
    out.push_back(char(message.size() & 0xff));
    return out + message;
}

// The pointer is into s and lives no longer than s. In a call such as send_response(id,
// bytes("a1"), 2) the temporary string lasts until the call returns, and the length passed beside
// it has to be counted by hand.
const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Both faces with the handler's own operations recorded; queries go on to the listener
// face when forward is set.
class Sides final : public DnsHandlerServerUpstreamBase, public DnsHandlerClientListenerBase {
public:
    Sides() : DnsHandlerServerUpstreamBase(7) {}

    bool initialize(VpnClient*, ServerHandler, ClientHandler) override { return true; }
    bool update_parameters(const DnsHandlerParameters&) override { return true; }
    void on_network_change() override {}
    std::shared_ptr<ClientListener> listener_side() const override { return nullptr; }
    bool is_vpn_resolver_connection(uint64_t) const override { return false; }

    // The qualified name is needed: an unqualified call would find this override again and recurse
    // without end. It joins the two faces, so that the upstream face can close the listener
    // connection paired with one of its own.
    void close_listener_connection_by_upstream_conn_id(uint64_t upstream_id) override {
        DnsHandlerClientListenerBase::close_listener_connection_by_upstream_conn_id(upstream_id);
    }
    // The query is recorded before it is passed on, so requests fills up whether or not forward is
    // set. With forward off the query stops here and the test plays the resolver by calling
    // send_response itself.
    void on_dns_request(const ConnectionInfo& info, const uint8_t* data, size_t length) override {
        requests.push_back({"request", info.id, std::string(reinterpret_cast<const char*>(data), length)});
        if (forward) {
            send_as_listener(info, data, length, direct);
        }
    }
    // Answers arrive under the upstream id, not the listener's, so with answer_back set they can
    // go straight back to the connection that asked. Together with forward this closes the whole
    // loop from query to answer.
    void on_dns_response(uint64_t upstream_id, const uint8_t* data, size_t length) override {
        responses.push_back({"response", upstream_id, std::string(reinterpret_cast<const char*>(data), length)});
        if (answer_back) {
            send_response(upstream_id, data, length);
        }
    }

    std::vector<Event> requests;
    std::vector<Event> responses;
    bool forward = false;
    // Handed to send_as_listener with each forwarded query; it comes out as dns_bypass in the
    // connect request, which the recorder logs as "direct".
    bool direct = false;
    bool answer_back = false;
};

// What the Tunnel sees of both faces; the read results are the test's to set.
struct RecordingTunnel {
    // The type behind data depends on the event: a bare id for opened and closed, an event struct
    // for read and sent. For a read, the result field is the reply to the face and says how many
    // bytes the Tunnel took.
    static void server_entry(void* arg, ServerEvent what, void* data) {
        auto* self = static_cast<RecordingTunnel*>(arg);
        switch (what) {
            case SERVER_EVENT_CONNECTION_OPENED:
                self->server.push_back({"opened", *static_cast<uint64_t*>(data), {}});
                break;
            case SERVER_EVENT_CONNECTION_CLOSED:
                self->server.push_back({"closed", *static_cast<uint64_t*>(data), {}});
                break;
            case SERVER_EVENT_READ: {
                auto* event = static_cast<ServerReadEvent*>(data);
                size_t take = self->server_take.value_or(event->length);
                take = std::min(take, event->length);
                self->server.push_back(
                    {"read", event->id, std::string(reinterpret_cast<const char*>(event->data), take)});
                // server_take limits the bytes that are logged and, by default, reported;
                // server_result replaces only the reported number. With server_result at 0, an
                // answer is logged in full while the face is told that nothing was taken.
                event->result = self->server_result.value_or(int(take));
                break;
            }
            case SERVER_EVENT_DATA_SENT: {
                auto* event = static_cast<ServerDataSentEvent*>(data);
                self->server.push_back({"sent", event->id, std::to_string(event->length)});
                break;
            }
            // An unexpected event is logged instead of ignored, so it breaks the tests that
            // compare the whole server log or its size.
            default:
                self->server.push_back({"other", 0, {}});
                break;
        }
    }
    static void client_entry(void* arg, ClientEvent what, void* data) {
        auto* self = static_cast<RecordingTunnel*>(arg);
        switch (what) {
            case CLIENT_EVENT_CONNECT_REQUEST: {
                auto* event = static_cast<ClientConnectRequestEvent*>(data);
                self->client.push_back({"request", event->id, event->dns_bypass ? "direct" : "endpoint"});
                self->requested_dst.push_back(*event->destination);
                break;
            }
            case CLIENT_EVENT_CONNECTION_ACCEPTED:
                self->client.push_back({"accepted", *static_cast<uint64_t*>(data), {}});
                break;
            case CLIENT_EVENT_CONNECTION_CLOSED:
                self->client.push_back({"closed", static_cast<ClientConnectionClosedEvent*>(data)->id, {}});
                if (self->on_client_closed) {
                    self->on_client_closed(static_cast<ClientConnectionClosedEvent*>(data)->id);
                }
                break;
            case CLIENT_EVENT_READ: {
                auto* event = static_cast<ClientReadEvent*>(data);
                size_t take = std::min(self->client_take.value_or(event->length), event->length);
                self->client.push_back(
                    {"read", event->id, std::string(reinterpret_cast<const char*>(event->data), take)});
                event->result = self->client_result.value_or(int(take));
                // The hook runs while the face is still inside its read event. An answer sent from
                // here therefore re-enters the listener face before the outcome of the query's own
                // delivery has been returned to it.
                if (self->on_client_read) {
                    self->on_client_read(event->id, std::string(reinterpret_cast<const char*>(event->data), take));
                }
                break;
            }
            default:
                break;
        }
    }
    // Filters the log by kind and keeps arrival order. The copy does not follow later events, so
    // it has to be taken again after each further run().
    std::vector<Event> of_server(const std::string& what) const {
        std::vector<Event> out;
        for (const Event& e : server) {
            if (e.what == what) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::vector<Event> of_client(const std::string& what) const {
        std::vector<Event> out;
        for (const Event& e : client) {
            if (e.what == what) {
                out.push_back(e);
            }
        }
        return out;
    }

    std::vector<Event> server;
    std::vector<Event> client;
    std::vector<TunnelAddress> requested_dst;
    // Empty means the Tunnel takes everything offered; a value is capped at the length on offer.
    // The tests change these overrides from their own thread, but only between run() calls, when
    // the loop has finished the work handed to it.
    std::optional<size_t> server_take;
    std::optional<int> server_result;
    std::optional<size_t> client_take;
    std::optional<int> client_result;
    std::function<void(uint64_t, const std::string&)> on_client_read;
    std::function<void(uint64_t)> on_client_closed;
};

class ConnectionSides : public ::testing::Test {
protected:
    // The faces are built and initialised on the loop thread, where the tests also drive them.
    // Both get the same RecordingTunnel but different entry points, which is why it keeps separate
    // server and client logs.
    ConnectionSides() {
        client.ev_loop = loop.get();
        loop.run([&] {
            sides = std::make_unique<Sides>();
            sides->DnsHandlerServerUpstreamBase::init(&client, {&RecordingTunnel::server_entry, &tunnel});
            sides->DnsHandlerClientListenerBase::init(&client, {&RecordingTunnel::client_entry, &tunnel});
        });
    }
    // The faces go on the loop thread as well, and before the members are destroyed, because they
    // were given pointers to client and tunnel.
    ~ConnectionSides() override {
        loop.run([&] { sides.reset(); });
    }

    // The three empty turns after fn give tasks that it deferred, and tasks those defer in turn, a
    // chance to run before the test looks at the logs. A value captured inside fn thus shows what
    // was raised synchronously, and the logs after run() show the deferred events too.
    void run(const std::function<void()>& fn) {
        loop.run(fn);
        for (int i = 0; i < 3; ++i) {
            loop.run([] {});
        }
    }
    uint64_t open(int proto, TunnelAddress dst = SocketAddress("192.0.2.53", 53)) {
        return sides->open_connection({SocketAddress("10.0.0.2", 40000), std::move(dst)}, proto, "dig");
    }
    // Both bases have a send, so the face must be named. This is the application's side of the
    // flow: data is a bare query on UDP and a piece of the framed stream on TCP. It is called from
    // inside run(), as open is.
    ssize_t send(uint64_t id, const std::string& data) {
        return sides->DnsHandlerServerUpstreamBase::send(id, bytes(data), data.size());
    }

    LoopThread loop;
    VpnClient client;
    RecordingTunnel tunnel;
    std::unique_ptr<Sides> sides;
};

TEST_F(ConnectionSides, OpenedAndClosedAreDeferredWhenAsked) {
    uint64_t a = 0;
    uint64_t b = 0;
    size_t events_inside = 0;
    run([&] {
        a = open(IPPROTO_UDP);
        b = open(IPPROTO_TCP);
        events_inside = tunnel.server.size();
    });
    EXPECT_EQ(events_inside, 0u);
    EXPECT_EQ(tunnel.server, (std::vector<Event>{{"opened", a, {}}, {"opened", b, {}}}));
    // The last argument of close_connection chooses the moment. With true, the count inside the
    // call stays at the two opened events and the close follows from a task; with false, as for b
    // below, the close is logged before the call returns, which makes four events.
    run([&] {
        sides->DnsHandlerServerUpstreamBase::close_connection(a, false, true);
        events_inside = tunnel.server.size();
    });
    EXPECT_EQ(events_inside, 2u);
    EXPECT_EQ(tunnel.of_server("closed"), (std::vector<Event>{{"closed", a, {}}}));
    run([&] {
        sides->DnsHandlerServerUpstreamBase::close_connection(b, false, false);
        events_inside = tunnel.server.size();
    });
    EXPECT_EQ(events_inside, 4u);  // raised inside the call
    EXPECT_EQ(sides->upstream_connection_count(), 0u);
}

// Each connection is closed in the same loop turn that opened it, while its opened event is still
// pending. Neither event may then reach the Tunnel, whether the close is deferred (the first one)
// or immediate (the second).
TEST_F(ConnectionSides, CloseBeforeTheAnnouncementRaisesNothingAndKeepsNothing) {
    run([&] {
        uint64_t id = open(IPPROTO_UDP);
        sides->DnsHandlerServerUpstreamBase::close_connection(id, false, true);
        uint64_t other = open(IPPROTO_TCP);
        sides->DnsHandlerServerUpstreamBase::close_connection(other, true, false);
    });
    EXPECT_TRUE(tunnel.server.empty());
    EXPECT_EQ(sides->upstream_connection_count(), 0u);
}

TEST_F(ConnectionSides, OnlyPort53IsTaken) {
    struct Case {
        TunnelAddress dst;
        bool taken;
    };
    const std::vector<Case> cases = {
        {SocketAddress("192.0.2.53", 53), true},    {SocketAddress("2001:db8::53", 53), true},
        {NamePort{"dns.example", 53}, true},        {SocketAddress("192.0.2.53", 853), false},
        {SocketAddress("192.0.2.53", 5353), false}, {NamePort{"dns.example", 853}, false},
    };
    // The port alone decides, for IPv4, IPv6 and named destinations alike. A refused destination
    // yields NON_ID from open_connection.
    for (const Case& c : cases) {
        uint64_t id = 0;
        run([&] { id = open(IPPROTO_UDP, c.dst); });
        EXPECT_EQ(id != NON_ID, c.taken) << tunnel_address_to_string(c.dst);
    }
    // forward is off, so no listener connection exists under id 1; the listener face still reports
    // its fixed 8 MiB (8388608 bytes) for both values.
    EXPECT_EQ(sides->DnsHandlerClientListenerBase::flow_control_info(1).send_buffer_size, 8388608u);
    EXPECT_EQ(sides->DnsHandlerClientListenerBase::flow_control_info(1).send_window_size, 8388608u);
}

TEST_F(ConnectionSides, UdpFlowClosesOnceItsLastQueryIsAnswered) {
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_UDP); });
    size_t after_first = 0;
    run([&] {
        EXPECT_EQ(send(id, "q1"), 2);
        EXPECT_EQ(send(id, "q2"), 2);
        sides->send_response(id, bytes("a1"), 2);
        // Sampled between the two answers: q2 is still outstanding after a1, so the flow must not
        // have closed yet. Only a2 brings the open queries to zero.
        after_first = tunnel.of_server("closed").size();
        sides->send_response(id, bytes("a2"), 2);
    });
    EXPECT_EQ(sides->requests, (std::vector<Event>{{"request", id, "q1"}, {"request", id, "q2"}}));
    EXPECT_EQ(after_first, 0u);
    EXPECT_EQ(tunnel.server.back(), (Event{"closed", id, {}}));
    EXPECT_EQ(tunnel.of_server("read"), (std::vector<Event>{{"read", id, "a1"}, {"read", id, "a2"}}));
}

TEST_F(ConnectionSides, UdpAnswerTheTunnelRefusesLeavesTheFlowOpen) {
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_UDP); });
    // The answer is still logged, but the face is told that 0 bytes were taken. It must not treat
    // the query as answered and close the flow, although no other query is outstanding.
    tunnel.server_result = 0;
    run([&] {
        send(id, "q1");
        sides->send_response(id, bytes("a1"), 2);
    });
    EXPECT_TRUE(tunnel.of_server("closed").empty());
    EXPECT_NE(sides->find_upstream_connection(id), nullptr);
}

TEST_F(ConnectionSides, TcpQueriesAreCutOutOfTheStreamAndAnswersFramed) {
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_TCP); });
    // 300 bytes need both bytes of the length prefix (01 2c), so the one-byte first segment below
    // leaves the length truly unknown. The 302 framed bytes arrive as 1, 100 and 201.
    std::string one(300, 'x');
    std::string whole = framed(one);
    run([&] {
        // "second" is one byte longer than "first", hence twice the first frame plus one: 7 + 8 =
        // 15. The whole segment is consumed by one call although it holds two queries.
        EXPECT_EQ(send(id, framed("first") + framed("second")), ssize_t(framed("first").size() * 2 + 1));
        // One query over three segments, the length prefix itself split.
        send(id, whole.substr(0, 1));
        send(id, whole.substr(1, 100));
        send(id, whole.substr(101));
        // A message of length 0 is handed on as it is.
        send(id, framed(""));
    });
    size_t sent = 0;
    // Only the total matters, not how the bytes are spread over the events: 7 + 8 + 302 + 2 = 319,
    // length prefixes included.
    for (const Event& e : tunnel.of_server("sent")) {
        sent += std::stoul(e.data);
    }
    EXPECT_EQ(sent, framed("first").size() + framed("second").size() + whole.size() + 2);
    EXPECT_EQ(sides->requests,
              (std::vector<Event>{
                  {"request", id, "first"}, {"request", id, "second"}, {"request", id, one}, {"request", id, ""}}));
    run([&] { sides->send_response(id, bytes("answer"), 6); });
    EXPECT_EQ(tunnel.of_server("read"), (std::vector<Event>{{"read", id, framed("answer")}}));
}

TEST_F(ConnectionSides, TcpAnswersBeyond128KiBCloseTheConnection) {
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_TCP); });
    // The Tunnel takes nothing, so each answer stays buffered in the connection. Two answers of
    // 60000 bytes remain below the limit of 131072 and the third goes past it; the count is read
    // inside the turn, so the close has to happen within that third send_response.
    tunnel.server_take = 0;
    std::string answer(60000, 'a');
    std::vector<size_t> closed_after;
    run([&] {
        for (int i = 0; i < 3; ++i) {
            sides->send_response(id, bytes(answer), answer.size());
            closed_after.push_back(tunnel.of_server("closed").size());
        }
    });
    // 120006 bytes wait after two answers, 180009 after the third.
    EXPECT_EQ(closed_after, (std::vector<size_t>{0, 0, 1}));
    EXPECT_EQ(sides->find_upstream_connection(id), nullptr);
}

TEST_F(ConnectionSides, TcpClientThatEndsSendingStillGetsItsAnswer) {
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_TCP); });
    run([&] {
        send(id, framed("query"));
        sides->shutdown_send(id);
    });
    EXPECT_TRUE(tunnel.of_server("closed").empty());
    // The query's bytes are reported as sent, so that the client's window opens again.
    EXPECT_EQ(tunnel.of_server("sent"), (std::vector<Event>{{"sent", id, std::to_string(framed("query").size())}}));
    run([&] { sides->send_response(id, bytes("answer"), 6); });
    // The log is opened, sent, read, closed. The end of sending alone must not close the
    // connection while a query is open; the close comes after the answer has been delivered.
    ASSERT_EQ(tunnel.server.size(), 4u);
    EXPECT_EQ(tunnel.server[2], (Event{"read", id, framed("answer")}));
    EXPECT_EQ(tunnel.server[3], (Event{"closed", id, {}}));
}

TEST_F(ConnectionSides, TcpAnswersTheTunnelCouldNotTakeGoOutWhenItReportsRoom) {
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_TCP); });
    run([&] {
        send(id, framed("q1") + framed("q2"));
        sides->shutdown_send(id);
    });
    // The client's send room is full: the Tunnel takes 3 bytes of the first answer and
    // nothing of the last one.
    tunnel.server_take = 3;
    // The framed answer is 7 bytes (00 05 and "first"). Three are taken, so the 4 bytes "irst"
    // stay behind and have to leave before anything of the second answer, or the client would lose
    // its place in the stream.
    run([&] { sides->send_response(id, bytes("first"), 5); });
    tunnel.server_take = 0;
    run([&] { sides->send_response(id, bytes("second"), 6); });
    // Both queries are answered and the client has ended its sending, yet the close has to wait
    // for the unsent bytes, which would otherwise be lost.
    EXPECT_TRUE(tunnel.of_server("closed").empty());
    // No room reported, or a report from inside the Tunnel's own read: nothing moves.
    tunnel.server_take.reset();
    // Reads of which the Tunnel took nothing are logged too, with empty data, so the later checks
    // count from this base.
    size_t reads = tunnel.of_server("read").size();
    run([&] { sides->update_flow_control(id, {}); });
    EXPECT_EQ(tunnel.of_server("read").size(), reads);
    // Room again: the rest goes out in one read and the half-closed connection ends.
    run([&] { sides->update_flow_control(id, {4096, 65535}); });
    std::vector<Event> read = tunnel.of_server("read");
    ASSERT_EQ(read.size(), reads + 1);
    EXPECT_EQ(read.back(), (Event{"read", id, framed("first").substr(3) + framed("second")}));
    EXPECT_EQ(tunnel.of_server("closed"), (std::vector<Event>{{"closed", id, {}}}));
    EXPECT_EQ(sides->find_upstream_connection(id), nullptr);
    // A report for a gone connection is nothing.
    run([&] { sides->update_flow_control(id, {4096, 65535}); });
    EXPECT_EQ(tunnel.of_server("read").size(), reads + 1);
}

TEST_F(ConnectionSides, ListenerSideQueuesTenDatagramsUntilAcceptedAndDropsTheEleventh) {
    sides->forward = true;
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_UDP); });
    run([&] {
        // All eleven queries share one listener connection that the Tunnel has not accepted yet.
        // q0 to q9 are kept and later delivered in order; q10 finds the queue full and is lost.
        for (int i = 0; i < 11; ++i) {
            send(id, "q" + std::to_string(i));
        }
    });
    std::vector<Event> requests = tunnel.of_client("request");
    ASSERT_EQ(requests.size(), 1u);
    uint64_t listener_id = requests[0].id;
    EXPECT_EQ(requests[0].data, "endpoint");
    EXPECT_TRUE(tunnel.of_client("read").empty());
    run([&] { sides->complete_connect_request(listener_id, CCR_PASS); });
    std::vector<Event> reads = tunnel.of_client("read");
    ASSERT_EQ(reads.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(reads[size_t(i)].data, "q" + std::to_string(i));
    }
    // Accepted: later queries leave at once on the same connection.
    run([&] { send(id, "late"); });
    EXPECT_EQ(tunnel.of_client("read").back(), (Event{"read", listener_id, "late"}));
    EXPECT_EQ(tunnel.of_client("request").size(), 1u);
}

TEST_F(ConnectionSides, RefusedListenerConnectionClosesAtOnceAndTheUpstreamSideStays) {
    sides->forward = true;
    sides->direct = true;
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_UDP); });
    run([&] { send(id, "q"); });
    uint64_t listener_id = tunnel.of_client("request").at(0).id;
    EXPECT_EQ(tunnel.of_client("request").at(0).data, "direct");
    size_t closed_inside = 0;
    // The close is counted inside the call, so a refusal must be reported before
    // complete_connect_request returns. The pairing must go with it, or the next query would be
    // sent to a dead listener id.
    run([&] {
        sides->complete_connect_request(listener_id, CCR_UNREACH);
        closed_inside = tunnel.of_client("closed").size();
    });
    EXPECT_EQ(closed_inside, 1u);
    EXPECT_NE(sides->find_upstream_connection(id), nullptr);
    EXPECT_EQ(sides->listener_connection_count(), 0u);
    // The next query opens a new connection instead of going to the closed one.
    run([&] { send(id, "again"); });
    EXPECT_EQ(tunnel.of_client("request").size(), 2u);
}

TEST_F(ConnectionSides, ListenerTcpReframesAnswersAndHoldsUnsentQueries) {
    sides->forward = true;
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_TCP); });
    run([&] { send(id, framed("q1")); });
    uint64_t listener_id = tunnel.of_client("request").at(0).id;
    // On acceptance the query is offered but none of it is taken, so the listener face has to keep
    // the whole frame, prefix included, for a later attempt.
    tunnel.client_take = 0;
    run([&] { sides->complete_connect_request(listener_id, CCR_PASS); });
    tunnel.client_take.reset();
    // Read switched off and on again: the waiting query is offered from a task.
    run([&] {
        sides->turn_read(listener_id, false);
        sides->turn_read(listener_id, true);
    });
    EXPECT_EQ(tunnel.of_client("read").back(), (Event{"read", listener_id, framed("q1")}));
    std::string stream = framed("a1") + framed("a2");
    run([&] {
        // The cut after 3 bytes falls inside the first message: its prefix and the "a" of "a1".
        // The second call completes that frame and brings the next one whole, and each must come
        // out as a response without prefix, under the upstream id.
        sides->DnsHandlerClientListenerBase::send(listener_id, bytes(stream), 3);
        sides->DnsHandlerClientListenerBase::send(listener_id, bytes(stream) + 3, stream.size() - 3);
    });
    EXPECT_EQ(sides->responses, (std::vector<Event>{{"response", id, "a1"}, {"response", id, "a2"}}));
}

TEST_F(ConnectionSides, ListenerTcpQueriesBeyond128KiBCloseTheConnection) {
    sides->forward = true;
    uint64_t id = 0;
    run([&] { id = open(IPPROTO_TCP); });
    std::string query(60000, 'q');
    run([&] { send(id, framed(query)); });
    uint64_t listener_id = tunnel.of_client("request").at(0).id;
    tunnel.client_take = 0;
    // The first query was queued before acceptance and the other two come after it. Together they
    // are 180000 bytes against a limit of 131072, with the Tunnel taking none, and the close must
    // be reported exactly once.
    run([&] {
        sides->complete_connect_request(listener_id, CCR_PASS);
        send(id, framed(query));
        send(id, framed(query));
    });
    EXPECT_EQ(tunnel.of_client("closed").size(), 1u);
    EXPECT_EQ(sides->listener_connection_count(), 0u);
}

TEST_F(ConnectionSides, ClosedRecordsAreGoneAfterAThousandShortFlows) {
    sides->forward = true;
    sides->answer_back = true;
    // The Tunnel accepts every listener-side connection and answers each query at once.
    tunnel.on_client_read = [&](uint64_t listener_id, const std::string& query) {
        // The query text is echoed as its own answer from inside the read event. It passes through
        // on_dns_response and send_response, which ends the UDP flow and with it the paired
        // listener connection, all while that read is still being handled.
        sides->DnsHandlerClientListenerBase::send(listener_id, bytes(query), query.size());
    };
    for (int i = 0; i < 1000; ++i) {
        uint64_t id = 0;
        run([&] {
            id = open(IPPROTO_UDP);
            // Sent in the same turn as the open, so the query reaches the face before the opened
            // event has been raised.
            send(id, "query");
        });
        // The client log grows over all rounds, so the newest request is the one that belongs to
        // this flow.
        uint64_t listener_id = tunnel.of_client("request").back().id;
        run([&] { sides->complete_connect_request(listener_id, CCR_PASS); });
    }
    EXPECT_EQ(tunnel.of_server("closed").size(), 1000u);
    EXPECT_EQ(tunnel.of_client("closed").size(), 1000u);
    // Closing must also erase the records: anything left behind by a flow would add up over the
    // 1000 rounds and show in one of these three counts.
    EXPECT_EQ(sides->upstream_connection_count(), 0u);
    EXPECT_EQ(sides->listener_connection_count(), 0u);
    EXPECT_EQ(sides->pair_count(), 0u);
}

}  // namespace
}  // namespace hc::test
