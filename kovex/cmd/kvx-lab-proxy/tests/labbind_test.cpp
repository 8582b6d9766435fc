// The lab bind: the offline switch drops sends while reporting success; the underlay pin binds the
// IPv4 socket to one interface.
#include "kovex/cmd/kvx-lab-proxy/labbind.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using kovex::labproxy::LabBind;

namespace {

// Binds to port 0 so the kernel picks a free loopback port, then reads it back in host byte order.
// The caller closes the descriptor.
int udpListener(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
    return fd;
}

// Takes at most one datagram off the queue, so each call accounts for one send; false means none
// came within `ms` milliseconds.
bool received(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[64];
    return recv(fd, buf, sizeof buf, 0) > 0;
}

}  // namespace

TEST(LabBind, OfflineDropsSendsAndReportsSuccess) {
    uint16_t port = 0;
    int rx = udpListener(port);
    LabBind b(std::make_shared<kovex::conn::StdNetBind>());
    std::vector<kovex::conn::ReceiveFunc> fns;
    uint16_t actual = 0;
    ASSERT_FALSE(b.Open(0, fns, actual));
    std::shared_ptr<kovex::conn::Endpoint> ep;
    ASSERT_FALSE(b.ParseEndpoint("127.0.0.1:" + std::to_string(port), ep));
    const uint8_t msg[] = {1, 2, 3};
    std::vector<std::span<const uint8_t>> bufs = {std::span<const uint8_t>(msg)};
    // This delivery proves the path works and empties the queue, so silence in the offline phase
    // can only come from the switch.
    ASSERT_FALSE(b.Send(bufs, *ep));
    EXPECT_TRUE(received(rx, 1000));
    b.SetOffline(true);
    for (int i = 0; i < 5; i++) EXPECT_FALSE(b.Send(bufs, *ep));
    // Any one of the five sends getting through would end the wait early and fail the test.
    EXPECT_FALSE(received(rx, 200));
    b.SetOffline(false);
    // Delivery after switching back shows the same open bind carries on without being reopened.
    ASSERT_FALSE(b.Send(bufs, *ep));
    EXPECT_TRUE(received(rx, 1000));
    EXPECT_EQ(b.BatchSize(), static_cast<int>(kovex::conn::MaxDatagramsPerReceive)) << "the inner bind's batch";
    EXPECT_FALSE(b.SetMark(7));
    b.Close();
    close(rx);
}

// Pins to loopback, an interface that needs no setup, and asks the kernel for the result rather
// than the bind.
TEST(LabBind, UnderlayPinsTheIPv4Socket) {
    LabBind b(std::make_shared<kovex::conn::StdNetBind>(), static_cast<int>(if_nametoindex("lo")));
    std::vector<kovex::conn::ReceiveFunc> fns;
    uint16_t actual = 0;
    ASSERT_FALSE(b.Open(0, fns, actual));
    // The descriptor is looked up after Open, and the kernel query below needs a valid one.
    int fd = b.PeekLookAtSocketFd4();
    ASSERT_GE(fd, 0);
    // Starts empty, so a socket without a pinned interface would compare unequal to "lo".
    char name[IFNAMSIZ] = {};
    socklen_t len = sizeof name;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
    EXPECT_STREQ(name, "lo");
    b.Close();
}
