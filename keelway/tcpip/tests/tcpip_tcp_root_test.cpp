// The TCP connection manager through a real TUN device: the kernel in a network namespace of the
// test is the client (nc, curl), the test is the owner, and the stack's own capture shows what it
// sent. Every case runs in its own process (ctest) and namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "tcpip_test_support.h"

namespace hc {
namespace {

using namespace tcpiptest;
using namespace std::chrono_literals;

// The protocol test comes first because byte 13 holds TCP flags only in a TCP segment, and an ICMP
// message may be shorter than that. With a mask of several bits one match is enough, so a SYN-ACK
// is checked with two calls.
bool has_flag(const Parsed& p, uint8_t flag) {
    return p.proto == PROTO_TCP && (p.tcp_flags() & flag) != 0;
}

// Counts packets, not connections: a retransmitted FIN counts twice, and a SYN-ACK counts as a
// SYN.
size_t count_flag(const std::vector<Parsed>& ps, uint8_t flag) {
    return static_cast<size_t>(std::count_if(ps.begin(), ps.end(), [&](const Parsed& p) { return has_flag(p, flag); }));
}

// A macro and not a function, because the rig has to live in the test body and ASSERT_TRUE returns
// from the function it stands in. The caller's semicolon ends the last statement.
#define TCP_RIG(name, ...)       \
    VARDA_REQUIRE_ROOT();        \
    VARDA_REQUIRE_PROGRAM("nc"); \
    TunRig name{__VA_ARGS__};    \
    ASSERT_TRUE(name.ok()) << "TUN device or stack could not be set up"

TEST(TcpipTcpRoot, ForwardingCompletesTheHandshakeAndAcceptsOnlyAfterTheClientsAck) {
    TCP_RIG(rig);
    // With -N nc shuts down its sending side once printf's output has ended. That half-close is
    // what later arrives as READ_SHUTDOWN.
    auto nc = rig.client("printf hello | nc -N -w 10 198.51.100.10 8080");
    const uint64_t id = rig.wait_request();
    ASSERT_EQ(rig.stack.owner.requests.size(), 1u);
    EXPECT_EQ(rig.stack.owner.requests[0].protocol, 6);
    EXPECT_EQ(rig.stack.owner.requests[0].destination, "198.51.100.10:8080");
    // rfind with position 0 matches only at the start, so this checks the address and leaves the
    // client's port open, which its kernel picks.
    EXPECT_EQ(rig.stack.owner.requests[0].source.rfind("10.20.0.1:", 0), 0u);
    // The loop does not run between this call and the next pump, so the checks that follow see
    // only what the call itself did.
    tcpip_complete_connect_request(rig.stack.ctx, id, TCPIP_ACT_FORWARD);
    // The SYN-ACK is out, from the dialled address and port, but the client has not answered yet.
    EXPECT_TRUE(rig.stack.owner.accepted.empty());
    const auto synacks = rig.sent_from("198.51.100.10");
    ASSERT_EQ(synacks.size(), 1u);
    EXPECT_TRUE(has_flag(synacks[0], TCP_SYN_FLAG) && has_flag(synacks[0], TCP_ACK_FLAG));
    EXPECT_EQ(synacks[0].sport(), 8080);
    ASSERT_TRUE(rig.pump_until([&] { return !rig.stack.owner.accepted.empty(); }));
    EXPECT_EQ(rig.stack.owner.accepted[0], id);
    ASSERT_TRUE(rig.pump_until([&] { return !rig.stack.owner.read_shutdowns.empty(); }));
    EXPECT_EQ(rig.stack.owner.received[id], "hello");
    // A second answer changes nothing.
    test::LogCapture log;
    // The client has already half-closed, so the state named in the warning is closing-by-client.
    // REJECT is a telling second answer: had it taken effect, the connection would have been
    // refused after it was accepted.
    tcpip_complete_connect_request(rig.stack.ctx, id, TCPIP_ACT_REJECT);
    bool warned = false;
    for (const auto& [level, line] : log.lines()) {
        warned |=
            level == LOG_LEVEL_WARN && line.find("Wrong TCP connection state: closing-by-client") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    tcpip_close_connection(rig.stack.ctx, id, true);
    EXPECT_EQ(nc->wait(), 0);
    EXPECT_TRUE(rig.stack.owner.is_closed(id));
}

TEST(TcpipTcpRoot, RejectingSendsRstAndALaterSynIsANewRequest) {
    TCP_RIG(rig);
    // Both rounds dial the same address and port. Requests pile up in the owner, so round 2 waits
    // until two are recorded and takes the second id, which shows that the rejected connection did
    // not absorb the new SYN.
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        // The shell's own exit status would be that of echo, so nc's status is printed and read
        // from the output. With -v nc also reports why the connect failed.
        auto nc = rig.client("nc -v -w 5 198.51.100.20 443 </dev/null; echo rc=$?");
        const uint64_t id = rig.wait_request(attempt);
        tcpip_complete_connect_request(rig.stack.ctx, id, TCPIP_ACT_REJECT);
        EXPECT_TRUE(rig.stack.owner.is_closed(id));
        ASSERT_TRUE(rig.pump_until([&] { return !nc->running(); }));
        EXPECT_NE(nc->out().find("rc=1"), std::string::npos) << nc->out() << nc->err();
        EXPECT_NE(nc->err().find("refused"), std::string::npos) << nc->err();
    }
    const auto sent = rig.sent_from("198.51.100.20");
    // One RST per attempt. As a SYN-ACK would count as a SYN, zero SYNs proves that no handshake
    // was begun before the refusal.
    EXPECT_EQ(count_flag(sent, TCP_RST_FLAG), 2u);
    EXPECT_EQ(count_flag(sent, TCP_SYN_FLAG), 0u);
    EXPECT_EQ(rig.stack.owner.requests.size(), 2u);
}

TEST(TcpipTcpRoot, UnreachableAnswersWithIcmpFromTheDialledAddress) {
    TCP_RIG(rig);
    // Type 3 is Destination Unreachable in ICMP, and type 1 is its counterpart in ICMPv6.
    const struct {
        const char* target;
        const char* from;
        uint8_t proto;
        uint8_t type;
    } cases[] = {
        {"198.51.100.30", "198.51.100.30", PROTO_ICMP, 3},
        {"2001:db8::30", "2001:db8::30", PROTO_ICMP6, 1},
    };
    // Both cases share one rig, so the request number keeps rising: the IPv6 case waits for
    // request 2.
    size_t n = 0;
    for (const auto& c : cases) {
        auto nc = rig.client(std::string("nc -w 3 ") + c.target + " 25 </dev/null");
        const uint64_t id = rig.wait_request(++n);
        tcpip_complete_connect_request(rig.stack.ctx, id, TCPIP_ACT_REJECT_UNREACHABLE);
        EXPECT_TRUE(rig.stack.owner.is_closed(id));
        // Read without pumping, so the ICMP message has to leave during the answer itself.
        // Filtering by the dialled address keeps out what the client's kernel sends on its own.
        const auto sent = rig.sent_from(c.from);
        ASSERT_EQ(sent.size(), 1u) << c.target;
        EXPECT_EQ(sent[0].proto, c.proto);
        EXPECT_EQ(sent[0].icmp_type(), c.type);
        EXPECT_EQ(sent[0].icmp_code(), 0);
    }
}

TEST(TcpipTcpRoot, DroppingSwallowsSynRetransmissionsUntilTheDeadline) {
    TCP_RIG(rig);
    // The long -w keeps the client's connect attempt alive, so its kernel goes on retransmitting
    // the SYN in real time while the stack's clock is moved by hand.
    auto nc = rig.client("nc -w 30 198.51.100.40 80 </dev/null");
    const uint64_t id = rig.wait_request();
    tcpip_complete_connect_request(rig.stack.ctx, id, TCPIP_ACT_DROP);
    // The kernel retransmits its SYN after about a second: swallowed, no new request, no answer.
    ASSERT_TRUE(rig.pump_until([&] { return count_flag(rig.sent_to("198.51.100.40"), TCP_SYN_FLAG) >= 2; }));
    EXPECT_EQ(rig.stack.owner.requests.size(), 1u);
    EXPECT_TRUE(rig.sent_from("198.51.100.40").empty());
    // Some 27 s after the answer it still holds; past 30 s the tick removes it.
    rig.stack.advance_and_tick(26);
    EXPECT_FALSE(rig.stack.owner.is_closed(id));
    rig.stack.advance_and_tick(4);
    EXPECT_TRUE(rig.stack.owner.is_closed(id));
    // The next retransmission starts a new request.
    rig.wait_request(2);
    EXPECT_TRUE(rig.sent_from("198.51.100.40").empty());
}

// The request is left unanswered, and after 31 s the tick closes it. The late FORWARD would show
// itself by a SYN-ACK or an acceptance if it still found the connection.
TEST(TcpipTcpRoot, AnAnswerAfterTheDeadlineFindsNothing) {
    TCP_RIG(rig);
    auto nc = rig.client("nc -w 30 198.51.100.50 80 </dev/null");
    const uint64_t id = rig.wait_request();
    rig.stack.advance_and_tick(31);
    EXPECT_TRUE(rig.stack.owner.is_closed(id));
    tcpip_complete_connect_request(rig.stack.ctx, id, TCPIP_ACT_FORWARD);
    EXPECT_TRUE(rig.sent_from("198.51.100.50").empty());
    EXPECT_TRUE(rig.stack.owner.accepted.empty());
}

// The largest window the stack announced to the client, scaled by the shift of its SYN-ACK.
uint32_t largest_announced_window(const std::vector<Parsed>& sent) {
    // The shift has to be known before the first data or ACK segment is weighed. That works
    // because the capture is in sending order and the SYN-ACK comes first.
    uint32_t shift = 0;
    uint32_t best = 0;
    for (const Parsed& p : sent) {
        if (p.proto != PROTO_TCP) {
            continue;
        }
        if (has_flag(p, TCP_SYN_FLAG)) {
            // Options start after the 20 fixed header bytes. Kind 0 ends the list, kind 1 is a
            // single padding byte without a length, and the others carry at i + 1 a length that
            // includes the kind and length bytes. The walk relies on well-formed options.
            for (size_t i = 20; i < p.tcp_data_offset();) {
                const uint8_t kind = p.l4[i];
                if (kind == 0) {
                    break;
                }
                if (kind == 1) {
                    ++i;
                    continue;
                }
                // Window scale, three bytes long: kind, length, shift.
                if (kind == 3) {
                    shift = p.l4[i + 2];
                }
                i += p.l4[i + 1];
            }
            // The window field of a SYN segment is itself unscaled, so it must not enter the
            // maximum.
            continue;
        }
        // The cast widens the 16-bit field before the shift: 65535 with shift 4 gives 1048560.
        best = std::max(best, static_cast<uint32_t>(p.tcp_window()) << shift);
    }
    return best;
}

TEST(TcpipTcpRoot, ReceiveBufferSizeRaisesTheAnnouncedWindowOfAScalingConnection) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("nc");
    // 65535 * 16 = 1048560 is the most a 16-bit window can say at shift 4, just short of the
    // 1048576 asked for. With 0 the stack uses its own size, and 262144 needs a shift of at least
    // 3, since 65535 << 2 is only 262140.
    const struct {
        uint32_t receive_buffer;
        uint32_t window;
    } cases[] = {{1048576, 65535u * 16}, {0, 262144}};
    for (const auto& c : cases) {
        // The buffer size is a parameter of opening the stack, so each case needs a new rig.
        TunRig rig(c.receive_buffer);
        ASSERT_TRUE(rig.ok());
        // The 300000 bytes are more than the smaller window, so the transfer depends on the owner
        // consuming data and the window opening again.
        auto nc = rig.client("head -c 300000 /dev/zero | nc -N -w 10 198.51.100.60 9000");
        const uint64_t id = rig.forward();
        ASSERT_TRUE(rig.pump_until([&] { return !rig.stack.owner.read_shutdowns.empty(); }));
        EXPECT_EQ(rig.stack.owner.received[id].size(), 300000u);
        EXPECT_EQ(largest_announced_window(rig.sent_from("198.51.100.60")), c.window) << c.receive_buffer;
        tcpip_close_connection(rig.stack.ctx, id, true);
        EXPECT_EQ(nc->wait(), 0);
    }
}

TEST(TcpipTcpRoot, SendTakesAtMost65535BytesPerCall) {
    TCP_RIG(rig);
    auto nc = rig.client("nc -w 10 198.51.100.70 7000 </dev/null >/dev/null");
    const uint64_t id = rig.forward();
    const std::string data(100000, 'x');
    // Of the 100000 bytes offered, 65535 are taken and the return value says so. The owner has to
    // offer the rest again itself.
    EXPECT_EQ(tcpip_send(rig.stack.ctx, id, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 65535);
    const TcpFlowCtrlInfo info = tcpip_get_flow_control_info(rig.stack.ctx, id);
    EXPECT_LE(info.send_buffer_size, 65535u);
    EXPECT_GT(info.send_window_size, 0u);
    // DATA_SENT may come in several parts, so the owner's running total is compared and not a
    // single event.
    ASSERT_TRUE(rig.pump_until([&] { return rig.stack.owner.sent[id] >= 65535; }));
    tcpip_close_connection(rig.stack.ctx, id, false);
}

TEST(TcpipTcpRoot, SendsOfOneLoopTurnGoOutAsWholeSegments) {
    TCP_RIG(rig);
    auto nc = rig.client("nc -w 10 198.51.100.75 7000 </dev/null >/dev/null");
    const uint64_t id = rig.forward();
    // Forty small sends before the loop runs again leave as full segments of the MSS (1460 bytes
    // with the rig's MTU of 1500), not as forty packets, and only the last of them carries PSH.
    const std::string chunk(250, 'c');
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(tcpip_send(rig.stack.ctx, id, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()), 250);
    }
    ASSERT_TRUE(rig.pump_until([&] { return rig.stack.owner.sent[id] >= 10000; }));
    std::vector<std::pair<size_t, bool>> segments;  // payload length, PSH
    for (const Parsed& p : rig.sent_from("198.51.100.75")) {
        // Leaves out the SYN-ACK and bare ACKs, which carry no payload.
        if (p.proto == PROTO_TCP && p.l4.size() > p.tcp_data_offset()) {
            segments.emplace_back(p.l4.size() - p.tcp_data_offset(), has_flag(p, TCP_PSH_FLAG));
        }
    }
    // 40 * 250 = 10000 bytes, which is 6 * 1460 = 8760 plus a rest of 1240.
    EXPECT_EQ(
        segments,
        (std::vector<std::pair<size_t, bool>>{
            {1460, false}, {1460, false}, {1460, false}, {1460, false}, {1460, false}, {1460, false}, {1240, true}}));
    tcpip_close_connection(rig.stack.ctx, id, false);
}

// The owner closes while the client is still open, as the sleep holds nc's input. Bytes the owner
// has not consumed turn the FIN into an RST, which tells the client that its data was not fully
// processed.
TEST(TcpipTcpRoot, GracefulCloseSendsFinWhenAllWasConsumedAndRstOtherwise) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("nc");
    for (const bool consume : {true, false}) {
        TunRig rig;
        ASSERT_TRUE(rig.ok());
        // Has to be set before the data arrives, because the owner consumes inside the READ event.
        rig.stack.owner.consume_reads = consume;
        auto nc = rig.client("(printf data; sleep 20) | nc -w 20 198.51.100.80 80 >/dev/null");
        const uint64_t id = rig.forward();
        ASSERT_TRUE(rig.pump_until([&] { return rig.stack.owner.received[id] == "data"; }));
        tcpip_close_connection(rig.stack.ctx, id, true);
        EXPECT_TRUE(rig.stack.owner.is_closed(id));
        // Taken right after the close, without pumping: the FIN or RST leaves within the call, and
        // the owner is told of the closing without waiting for the client.
        const auto sent = rig.sent_from("198.51.100.80");
        EXPECT_EQ(count_flag(sent, TCP_FIN_FLAG), consume ? 1u : 0u) << consume;
        EXPECT_EQ(count_flag(sent, TCP_RST_FLAG), consume ? 0u : 1u) << consume;
    }
}

TEST(TcpipTcpRoot, RefusedReadResetsTheClientAndClosesTheConnection) {
    TCP_RIG(rig);
    // The owner records the bytes before it returns this result, so "data" is found in received
    // although the read was refused.
    rig.stack.owner.read_result = -1;
    auto nc = rig.client("(printf data; sleep 20) | nc -w 20 198.51.100.90 80; echo rc=$?");
    const uint64_t id = rig.forward();
    ASSERT_TRUE(rig.pump_until([&] { return rig.stack.owner.is_closed(id); }));
    EXPECT_EQ(rig.stack.owner.received[id], "data");
    EXPECT_EQ(count_flag(rig.sent_from("198.51.100.90"), TCP_RST_FLAG), 1u);
    // The stack has dropped its own entry as well, not just told the owner.
    EXPECT_TRUE(rig.stack.ctx->tcp_by_id.empty());
}

TEST(TcpipTcpRoot, AcceptedConnectionIsResetAfterSevenDaysWithoutOwnerActivity) {
    TCP_RIG(rig);
    auto nc = rig.client("sleep 30 | nc -w 30 198.51.100.100 80");
    const uint64_t id = rig.forward();
    // Seven days are 7 * 86400 = 604800 s, so this stops one second short.
    rig.stack.advance_and_tick(604799);
    EXPECT_FALSE(rig.stack.owner.is_closed(id));
    // Owner activity moves the deadline.
    tcpip_consume(rig.stack.ctx, id, 0);
    rig.stack.advance_and_tick(604799);
    EXPECT_FALSE(rig.stack.owner.is_closed(id));
    rig.stack.advance_and_tick(2);
    EXPECT_TRUE(rig.stack.owner.is_closed(id));
    EXPECT_EQ(count_flag(rig.sent_from("198.51.100.100"), TCP_RST_FLAG), 1u);
}

TEST(TcpipTcpRoot, HalfClosingClientReceivesTheWholeAnswer) {
    TCP_RIG(rig);
    // Once the client has ended its request the owner answers 500,000 bytes, as fast as the
    // connection takes them, and closes.
    const std::string answer = [] {
        // The repeating alphabet makes lost or swapped bytes visible in the final comparison,
        // which equal bytes would hide.
        std::string a(500000, '\0');
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<char>('a' + i % 26);
        }
        return a;
    }();
    size_t offset = 0;
    // Id of the connection being answered, with 0 for none. Ids from the owner start at 1, so 0
    // cannot clash.
    uint64_t answering = 0;
    auto push = [&] {
        while (answering != 0 && offset < answer.size()) {
            const int n = tcpip_send(rig.stack.ctx, answering, reinterpret_cast<const uint8_t*>(answer.data()) + offset,
                                     answer.size() - offset);
            // The connection takes nothing more for now. The offset stays where it is, and the
            // next DATA_SENT calls push again from there.
            if (n <= 0) {
                return;
            }
            offset += static_cast<size_t>(n);
        }
        if (answering != 0 && offset == answer.size()) {
            // The id is cleared before the close runs, so an event raised during the close finds
            // nothing to answer and cannot close a second time. The last bytes may still be queued
            // here, so the graceful close has to deliver them.
            tcpip_close_connection(rig.stack.ctx, std::exchange(answering, 0), true);
        }
    };
    // Installed before the client starts, since events arrive while forward() pumps. READ_SHUTDOWN
    // passes a bare id, DATA_SENT a struct.
    rig.stack.owner.on_event = [&](TcpipEvent event, void* data) {
        if (event == TCPIP_EVENT_READ_SHUTDOWN) {
            answering = *static_cast<uint64_t*>(data);
            push();
        } else if (event == TCPIP_EVENT_DATA_SENT && static_cast<TcpipDataSentEvent*>(data)->id == answering) {
            push();
        }
    };
    const std::string out = (rig.dir_ / "answer").string();
    auto nc = rig.client("printf 'GET /' | nc -N -w 20 2001:db8::110 80 >" + out + "; echo rc=$?");
    const uint64_t id = rig.forward();
    ASSERT_TRUE(rig.pump_until([&] { return !nc->running(); }, 60s));
    EXPECT_NE(nc->out().find("rc=0"), std::string::npos) << nc->err();
    EXPECT_EQ(rig.stack.owner.received[id], "GET /");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not half a megabyte of
    // text.
    EXPECT_TRUE(testsupport::read_file(out) == answer) << testsupport::read_file(out).size();
    EXPECT_TRUE(rig.stack.owner.is_closed(id));
}

TEST(TcpipTcpRoot, CurlFetchesThroughAnOwnerThatPlaysAnHttpServer) {
    TCP_RIG(rig);
    VARDA_REQUIRE_PROGRAM("curl");
    // With its header the response exceeds the 65535 bytes one send takes, so at least one more
    // send is needed.
    const std::string body(70000, 'b');
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t offset = 0;
    uint64_t answering = 0;
    auto push = [&] {
        while (answering != 0 && offset < response.size()) {
            const int n =
                tcpip_send(rig.stack.ctx, answering, reinterpret_cast<const uint8_t*>(response.data()) + offset,
                           response.size() - offset);
            if (n <= 0) {
                return;
            }
            offset += static_cast<size_t>(n);
        }
    };
    rig.stack.owner.on_event = [&](TcpipEvent event, void* data) {
        // Only the first READ starts the answer. A request that came in several pieces would
        // otherwise start it again.
        if (event == TCPIP_EVENT_READ && answering == 0) {
            answering = static_cast<TcpipReadEvent*>(data)->id;
            push();
        } else if (event == TCPIP_EVENT_DATA_SENT && static_cast<TcpipDataSentEvent*>(data)->id == answering) {
            push();
        } else if (event == TCPIP_EVENT_READ_SHUTDOWN) {
            // The owner closes only after curl has ended its side. Content-Length tells curl when
            // the body is complete, so it need not wait for the server's FIN.
            tcpip_close_connection(rig.stack.ctx, *static_cast<uint64_t*>(data), true);
        }
    };
    auto curl = rig.client("curl -s -o /dev/null -w '%{http_code} %{size_download}' http://198.51.100.120:8000/x");
    rig.forward();
    ASSERT_TRUE(rig.pump_until([&] { return !curl->running(); }, 60s));
    // The format given with -w prints the status and the number of body bytes, so the header is
    // not counted in the 70000.
    EXPECT_EQ(curl->out(), "200 70000");
}

}  // namespace
}  // namespace hc
