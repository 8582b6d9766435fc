// A UDP send that finds the system buffer full: in a namespace of its own whose
// loopback holds packets in a slow token-bucket queue.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keelway/net/udp_socket.h"
#include "log_capture.h"
#include "net_test_support.h"
#include "test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

TEST(UdpSocketRoot, FullSendBufferDropsTheDatagramAndReportsSuccess) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("tc");
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        auto r = testsupport::run(
            {"sh", "-c", "ip link set lo up && tc qdisc add dev lo root tbf rate 8kbit burst 1600 latency 10s"});
        if (r.status != 0) {
            return "setup failed: " + r.err;
        }
        // The drop line counted below is a debug one, so the level is lowered before the first
        // write.
        Logger::set_default_level(LOG_LEVEL_DEBUG);
        test::LogCapture log;
        int errors = 0;
        {
            // The loop's scope closes before the log is read, so the writes and the socket's
            // destruction come first.
            test::LoopThread loop;
            loop.run([&] {
                UdpSocketParameters p;
                p.ev_loop = loop.get();
                p.peer = SocketAddress{"127.0.0.1", 9};
                p.tag = "root";
                UdpSocket* s = udp_socket_create(p);
                // Smaller than what the queue holds, so that it fills first.
                int small = 4096;
                ::setsockopt(udp_socket_get_fd(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
                std::vector<uint8_t> data(1400, 'd');
                // At 8 kbit/s the queue lets out 1000 bytes a second, while this offers 500 x 1400
                // = 700,000 bytes at once. Packets waiting in the queue still count against the
                // sender's buffer, which therefore fills after a few datagrams.
                for (int i = 0; i < 500; ++i) {
                    errors += udp_socket_write(s, data.data(), data.size()).code != 0;
                }
                udp_socket_destroy(s);
            });
        }
        int dropped = 0;
        for (const auto& [level, line] : log.lines()) {
            dropped += level == LOG_LEVEL_DEBUG && line.find("UDP_SOCKET udp_socket_write: [root] [id=") == 0 &&
                       line.find("] Dropping packet due to system buffer overflow") != std::string::npos;
        }
        // How many datagrams are dropped depends on the kernel's accounting and on timing, so the
        // count is reduced to 0 or 1. An error count above zero would mean that a full buffer had
        // reached the caller.
        return "errors=" + std::to_string(errors) + ";dropped=" + std::to_string(dropped > 0);
    });
    EXPECT_EQ(result, "errors=0;dropped=1");
}

}  // namespace
}  // namespace hc
