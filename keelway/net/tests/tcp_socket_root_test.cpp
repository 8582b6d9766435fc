// TCP socket cases that need a network namespace of their own: protection of a socket
// to a non-loopback peer, and a packet capture of the anti-DPI first byte.
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/net_utils.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "net_test_support.h"
#include "test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

// The handler fills both members on the loop thread. Only `events` is waited on from the test
// thread, so `protected_fds` is read there only after such a wait has returned.
struct Recorder {
    test::Journal<int> events;
    std::vector<int> protected_fds;
    static void handler(void* arg, int what, void* data) {
        auto* self = static_cast<Recorder*>(arg);
        if (what == TCP_SOCKET_EVENT_PROTECT) {
            // The owner keeps the socket outside the tunnel: bound to the outbound interface.
            auto* p = static_cast<SocketProtectEvent*>(data);
            self->protected_fds.push_back(p->fd);
            // The index is read at each PROTECT event, so the test must set the outbound interface
            // before it connects.
            uint32_t index = vpn_network_manager_get_outbound_interface();
            auto error = utils::bind_socket_to_if(p->fd, p->peer->sa_family, index);
            // The socket reads its answer from `result`: 0 lets the connect go on, anything else
            // makes it fail.
            p->result = error == nullptr ? 0 : -1;
        }
        // Added last, so whoever waits for an event also finds its side effects done.
        self->events.add(what);
    }
};

TEST(TcpSocketRoot, PeerInANamespaceIsProtectedAndBoundToTheOutboundInterface) {
    VARDA_REQUIRE_ROOT();
    // The body reports through one string compared outside, so a setup error shows up as the
    // mismatch text.
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        std::string err = testsupport::sh_error(
            "ip link set lo up && ip link add t19out type veth peer name t19peer && ip addr add 10.219.0.1/24 dev "
            "t19out && ip link set t19out up && ip link set t19peer up");
        if (!err.empty()) {
            return err;
        }
        uint32_t index = if_nametoindex("t19out");
        vpn_network_manager_set_outbound_interface(index);
        SocketAddress peer{"10.219.0.1", 18019};
        int listener = test::listen_on(peer, 4);
        if (listener < 0) {
            return std::string("listen failed");
        }
        std::ostringstream out;
        {
            test::LoopThread loop;
            SocketManager* manager = socket_manager_create();
            Recorder rec;
            TcpSocket* s = nullptr;
            loop.run([&] {
                TcpSocketParameters p{loop.get(), {Recorder::handler, &rec}, 0ms, manager, 0, "root"};
                s = tcp_socket_create(p);
                // Code 0 means only that the attempt has started; the CONNECTED event awaited
                // below tells that it succeeded.
                VpnError e = tcp_socket_connect(s, {&peer, nullptr, false, false});
                out << "connect=" << e.code << ";";
            });
            bool connected = rec.events.wait_count(TCP_SOCKET_EVENT_CONNECTED, 1, 5s);
            out << "connected=" << connected << ";protects=" << rec.protected_fds.size() << ";";
            loop.run([&] {
                // Zero is also what an unbound socket reports, so a failed query or a missing bind
                // both give bound=0.
                int bound = 0;
                socklen_t len = sizeof(bound);
                ::getsockopt(tcp_socket_get_fd(s), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len);
                out << "bound=" << (uint32_t(bound) == index) << ";";
                // The socket goes before its manager, and both go while `rec` and the loop still
                // exist.
                tcp_socket_destroy(s);
                socket_manager_destroy(manager);
            });
        }
        ::close(listener);
        return out.str();
    });
    EXPECT_EQ(result, "connect=0;connected=1;protects=1;bound=1;");
}

// tshark on the namespace's loopback: the ClientHello's first byte is a segment of its
// own and the rest follows one 25 ms tick later.
TEST(TcpSocketRoot, AntiDpiCaptureShowsTheFirstByteAlone) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("tshark");
    testsupport::TempDir dir("t19-antidpi");
    // Only the network namespace is new, so the file written inside it can be read by path
    // afterwards.
    std::string pcap = (dir / "lo.pcap").string();
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [&] {
        std::string err = testsupport::sh_error("ip link set lo up");
        if (!err.empty()) {
            return err;
        }
        SocketAddress peer{"127.0.0.1", 18020};
        int listener = test::listen_on(peer, 4);
        testsupport::Child capture({"tshark", "-i", "lo", "-f", "tcp port 18020", "-w", pcap});
        if (!testsupport::wait_until([&] { return capture.err().find("Capturing on") != std::string::npos; }, 20s)) {
            return "tshark did not start: " + capture.err();
        }
        std::this_thread::sleep_for(1s);  // it announces the capture a little before it runs
        {
            test::LoopThread loop;
            Recorder rec;
            TcpSocket* s = nullptr;
            loop.run([&] {
                // ALPN wire format: a length byte, 2, then the two characters of the name.
                static const uint8_t h2[] = {2, 'h', '2'};
                tls::SslParameters sp;
                sp.profile = tls::BORINGSSL_DEFAULT;
                sp.alpn = h2;
                sp.server_name = "localhost";
                auto made = tls::create_ssl(sp);
                // Ownership leaves the smart pointer here and the raw pointer goes to the connect
                // call; the test does not free it.
                SSL* ssl = std::get<tls::SslPtr>(made).release();
                TcpSocketParameters p{loop.get(), {Recorder::handler, &rec}, 0ms, nullptr, 0, "root"};
                s = tcp_socket_create(p);
                tcp_socket_connect(s, {&peer, ssl, true, false});
            });
            // Nothing is ever read or answered on this descriptor, so the handshake stays at the
            // ClientHello. The 200 ms that follow leave ample room for the 25 ms tick before the
            // socket is destroyed.
            int fd = ::accept(listener, nullptr, nullptr);
            std::this_thread::sleep_for(200ms);
            loop.run([&] { tcp_socket_destroy(s); });
            ::close(fd);
        }
        // Gives tshark time to take in the last packets; the signal and the wait then end it
        // before the file is read.
        std::this_thread::sleep_for(500ms);
        capture.signal(SIGINT);
        capture.wait(10s);
        ::close(listener);
        return std::string("ok");
    });
    ASSERT_EQ(result, "ok");
    // Keeps only client segments with payload, which drops the SYN and bare ACKs, and prints a
    // time and a length per line.
    auto fields = testsupport::run({"tshark", "-r", pcap, "-Y", "tcp.dstport == 18020 && tcp.len > 0", "-T", "fields",
                                    "-e", "frame.time_relative", "-e", "tcp.len"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    std::istringstream lines(fields.out);
    std::vector<std::pair<double, int>> segments;
    double t = 0;
    int len = 0;
    while (lines >> t >> len) {
        segments.emplace_back(t, len);
    }
    // Must be fatal, since the checks below index the first two entries.
    ASSERT_GE(segments.size(), 2u) << fields.out << testsupport::run({"tshark", "-r", pcap}).out;
    EXPECT_EQ(segments[0].second, 1);
    EXPECT_GT(segments[1].second, 100);
    // The bound is 0.023 s: segments at 0.0002 and 0.0260 differ by 0.0258 and pass, while a gap
    // of 0.001 fails.
    EXPECT_GE(segments[1].first - segments[0].first, 0.025 - 0.002);  // one tick (timestamps in µs)
}

}  // namespace
}  // namespace hc
