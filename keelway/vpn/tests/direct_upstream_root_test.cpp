// ICMP echo through the direct upstream's TCP probe, in a network namespace whose
// routes give every outcome.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "keelway/vpn/direct_upstream.h"
#include "net_test_support.h"
#include "test_support.h"
#include "upstream_harness.h"

namespace hc {
namespace {

using namespace std::chrono_literals;
using Harness = test::UpstreamHarness<DirectUpstream>;

TEST(DirectUpstreamRoot, EchoRequestOutcomes) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        // lo carries the open and the refusing targets (all of 127/8 is local); a veth
        // pair with fixed neighbour entries that nobody answers makes the silent ones; one
        // prefix of each family is marked unreachable; everything else has no route.
        std::string err = testsupport::sh_error(
            "ip link set lo up && "
            "ip link add kw25a type veth peer name kw25b && ip link set kw25a up && ip link set kw25b up && "
            "ip addr add 10.25.0.1/24 dev kw25a && ip -6 addr add 2001:db8:25::1/64 dev kw25a nodad && "
            "ip neigh add 10.25.0.2 lladdr 02:00:00:00:25:02 dev kw25a nud permanent && "
            "ip -6 neigh add 2001:db8:25::2 lladdr 02:00:00:00:25:02 dev kw25a nud permanent && "
            "ip route add unreachable 203.0.113.0/24 && ip -6 route add unreachable 2001:db8:99::/48");
        if (!err.empty()) {
            return err;
        }
        {
            std::ofstream retries("/proc/sys/net/ipv4/tcp_syn_retries");
            retries << 1;  // a silent target times out after a few seconds
        }
        int open4 = test::listen_on(SocketAddress("127.0.0.1", 443), 8);
        int open6 = test::listen_on(SocketAddress("::1", 443), 8);
        if (open4 < 0 || open6 < 0) {
            return std::string("listen failed");
        }
        struct Probe {
            const char* peer;
            uint16_t seqno;
        };
        const Probe probes[] = {
            {"127.0.0.1", 1},       // open
            {"::1", 2},             // open
            {"127.0.0.2", 3},       // refused
            {"198.51.100.1", 4},    // no route
            {"2001:db8:7::1", 5},   // no route
            {"203.0.113.1", 6},     // unreachable route
            {"2001:db8:99::1", 7},  // unreachable route
            {"10.25.0.2", 8},       // silent
            {"2001:db8:25::2", 9},  // silent
        };
        std::ostringstream out;
        Harness h(1);
        h.run([&](DirectUpstream& up) {
            for (const auto& p : probes) {
                IcmpEchoRequestEvent event;
                event.request.peer = SocketAddress(p.peer, 0);
                event.request.id = 77;  // one identifier for all: each answer removes only its own try
                event.request.seqno = p.seqno;
                event.result = -5;
                up.on_icmp_request(event);
                out << p.seqno << ":" << event.result << ";";
            }
        });
        bool all = h.events().wait(
            [&](const std::vector<test::UpstreamEvent>& v) { return v.size() >= std::size(probes); }, 60s);
        out << "all=" << all << ";";
        std::map<uint16_t, std::string> replies;
        for (const auto& e : h.events().events()) {
            if (e.what == SERVER_EVENT_ECHO_REPLY) {
                replies[e.reply.seqno] += std::to_string(e.reply.type) + "/" + std::to_string(e.reply.code) + "@" +
                                          e.reply.peer.host_str() + "#" + std::to_string(e.reply.id);
            }
        }
        for (const auto& [seqno, text] : replies) {
            out << seqno << "=" << text << ";";
        }
        out << "protects=" << (h.protects() > 0) << ";";
        ::close(open4);
        ::close(open6);
        return out.str();
    });
    EXPECT_EQ(result,
              "1:0;2:0;3:0;4:0;5:0;6:0;7:0;8:0;9:0;all=1;"
              "1=0/0@127.0.0.1#77;2=129/0@::1#77;3=84/0@127.0.0.2#77;4=3/0@198.51.100.1#77;"
              "5=1/0@2001:db8:7::1#77;6=3/1@203.0.113.1#77;7=1/3@2001:db8:99::1#77;8=11/0@10.25.0.2#77;"
              "9=3/0@2001:db8:25::2#77;protects=1;");
}

TEST(DirectUpstreamRoot, CloseSessionDropsOutstandingEchoRequests) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        std::string err = testsupport::sh_error(
            "ip link set lo up && ip link add kw25a type veth peer name kw25b && ip link set kw25a up && "
            "ip link set kw25b up && ip addr add 10.25.0.1/24 dev kw25a && "
            "ip neigh add 10.25.0.2 lladdr 02:00:00:00:25:02 dev kw25a nud permanent");
        if (!err.empty()) {
            return err;
        }
        std::ostringstream out;
        Harness h(1);
        h.run([&](DirectUpstream& up) {
            IcmpEchoRequestEvent event;
            event.request.peer = SocketAddress("10.25.0.2", 0);
            event.request.id = 1;
            event.request.seqno = 1;
            up.on_icmp_request(event);
            out << "result=" << event.result << ";";
            up.close_session();
        });
        // The probe's socket is gone: nothing answers, even after its SYN retries.
        h.run([](DirectUpstream&) {});
        out << "replies=" << h.events().events().size() << ";";
        return out.str();
    });
    EXPECT_EQ(result, "result=0;replies=0;");
}

}  // namespace
}  // namespace hc
