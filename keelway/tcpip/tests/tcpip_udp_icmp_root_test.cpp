// The UDP and ICMP managers through a real TUN device: dig, socat and ping in a network namespace
// of the test are the clients, the test is the owner.
#include <gtest/gtest.h>

#include <string>

#include "tcpip_test_support.h"

namespace hc {
namespace {

using namespace tcpiptest;
using namespace std::chrono_literals;

// The checks expand inside the test body because ASSERT_TRUE returns from the function it stands
// in; in a helper it would end only the helper. The rig is a local of the test and lives until its
// end. The caller supplies the final semicolon.
#define TUN_RIG(name)     \
    VARDA_REQUIRE_ROOT(); \
    TunRig name;          \
    ASSERT_TRUE(name.ok()) << "TUN device or stack could not be set up"

// An owner that forwards every UDP flow and answers each datagram at once with `reply(data)`.
void answer_udp(TunRig& rig, std::function<std::string(const std::string&)> reply) {
    // The handler holds the rig by reference and stays installed for later flows, so the rig must
    // outlive every pump.
    rig.stack.owner.on_event = [&rig, reply = std::move(reply)](TcpipEvent event, void* data) {
        if (event != TCPIP_EVENT_READ) {
            return;
        }
        auto* r = static_cast<TcpipReadEvent*>(data);
        std::string in;
        // The data may be spread over several chunks; joining them first lets `reply` see it whole
        // and one send carry the answer.
        for (size_t i = 0; i < r->count; ++i) {
            in.append(static_cast<const char*>(r->chunks[i].iov_base), r->chunks[i].iov_len);
        }
        const std::string out = reply(in);
        tcpip_send(rig.stack.ctx, r->id, reinterpret_cast<const uint8_t*>(out.data()), out.size());
    };
}

void forward_all_udp(TunRig& rig, const std::function<bool()>& done) {
    size_t answered = 0;
    // A timeout here ends only this helper: the calling test goes on to its own checks.
    ASSERT_TRUE(rig.pump_until(
        [&] {
            // Each evaluation first forwards the requests that have come in since the last one,
            // however many, and only then asks `done`.
            while (answered < rig.stack.owner.requests.size()) {
                tcpip_complete_connect_request(rig.stack.ctx, rig.stack.owner.requests[answered++].id,
                                               TCPIP_ACT_FORWARD);
            }
            return done();
        },
        30s));
}

TEST(TcpipUdpRoot, DigGetsTheOwnersAnswerFromTheAddressItAsked) {
    TUN_RIG(rig);
    VARDA_REQUIRE_PROGRAM("dig");
    // The answer is the query itself turned into a response with status NXDOMAIN.
    answer_udp(rig, [](const std::string& query) {
        std::string response = query;
        // Bytes 2 and 3 are the DNS flags: 0x80 marks a response and the low four bits are the
        // status, 3 for NXDOMAIN. Flags 01 20 become 81 23. The query id in bytes 0 and 1 stays,
        // so dig can match the answer.
        response[2] = static_cast<char>(response[2] | 0x80);
        response[3] = static_cast<char>((response[3] & 0xf0) | 3);
        return response;
    });
    for (const char* server : {"192.0.2.53", "2001:db8::53"}) {
        // A single try keeps a retry from adding to the requests counted below.
        auto dig = rig.client(std::string("dig +tries=1 +time=5 +noedns @") + server + " example.test A");
        forward_all_udp(rig, [&] { return !dig->running(); });
        EXPECT_NE(dig->out().find("status: NXDOMAIN"), std::string::npos) << dig->out();
        EXPECT_NE(dig->out().find(std::string("SERVER: ") + server + "#53"), std::string::npos) << dig->out();
    }
    EXPECT_EQ(rig.stack.owner.requests.size(), 2u);
    for (const auto& r : rig.stack.owner.requests) {
        EXPECT_EQ(r.protocol, 17);
    }
}

TEST(TcpipUdpRoot, SocatDatagramsArriveIntactAndRepliesComeFromTheDialledPort) {
    TUN_RIG(rig);
    VARDA_REQUIRE_PROGRAM("socat");
    answer_udp(rig, [](const std::string& in) { return "echo:" + in; });
    // 8000 bytes fit socat's default 8192-byte block, so they go out as one datagram; the echo,
    // 8005 bytes, fits too.
    const std::string big(8000, 'q');
    auto socat = rig.client("printf '" + big + "' | socat -t 3 - UDP4:198.51.100.5:7777");
    forward_all_udp(rig, [&] { return !socat->running(); });
    // Compared inside EXPECT_TRUE so that a failure prints the size, not thousands of characters.
    EXPECT_TRUE(socat->out() == "echo:" + big) << socat->out().size();
    ASSERT_EQ(rig.stack.owner.requests.size(), 1u);
    EXPECT_EQ(rig.stack.owner.requests[0].destination, "198.51.100.5:7777");
    EXPECT_TRUE(rig.stack.owner.received[rig.stack.owner.requests[0].id] == big);
    const auto replies = rig.sent_from("198.51.100.5");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0].proto, PROTO_UDP);
}

TEST(TcpipIcmpRoot, PingGetsEchoRepliesTimeExceededOrNothingAsTheOwnerReplies) {
    TUN_RIG(rig);
    VARDA_REQUIRE_PROGRAM("ping");
    // `type` is the ICMP or ICMPv6 type of the owner's reply, `peer` the address it comes from,
    // which for time exceeded (11 and 3) is a router's rather than the target's. `status` is
    // ping's exit code: 1 when no echo reply came.
    const struct {
        const char* target;
        uint8_t type;
        const char* peer;
        int status;
        const char* text;
    } cases[] = {
        {"203.0.113.7", 0, "203.0.113.7", 0, "1 received"},
        {"203.0.113.8", 11, "192.0.2.254", 1, "Time to live exceeded"},
        {"203.0.113.9", ICMP_MANAGER_TIMEOUT_TYPE, "203.0.113.9", 1, "0 received"},
        {"2001:db8::7", 129, "2001:db8::7", 0, "1 received"},
        {"2001:db8::8", 3, "2001:db8::fe", 1, "Time exceeded"},
    };
    for (const auto& c : cases) {
        // Without this, the wait below would be met at once by the previous case's request.
        rig.stack.owner.echo_requests.clear();
        auto ping = rig.client(std::string("ping -n -c 1 -W 3 ") + c.target);
        ASSERT_TRUE(rig.pump_until([&] { return !rig.stack.owner.echo_requests.empty(); })) << c.target;
        EXPECT_EQ(rig.stack.owner.echo_requests[0].peer.host_str(), c.target);
        IcmpEchoReply reply;
        reply.peer = SocketAddress(c.peer, 0);
        // Identifier and sequence number are taken from the request so that the reply can be
        // matched to it.
        reply.id = rig.stack.owner.echo_requests[0].id;
        reply.seqno = rig.stack.owner.echo_requests[0].seqno;
        reply.type = c.type;
        tcpip_process_icmp_reply(rig.stack.ctx, &reply);
        ASSERT_TRUE(rig.pump_until([&] { return !ping->running(); }));
        EXPECT_EQ(ping->wait(), c.status) << c.target << ping->out();
        EXPECT_NE(ping->out().find(c.text), std::string::npos) << c.target << ping->out();
    }
}

}  // namespace
}  // namespace hc
