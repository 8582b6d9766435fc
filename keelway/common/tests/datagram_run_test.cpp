/*
 * Checks how datagrams are gathered into one contiguous run, and how a buffer with a segment size
 * leaves a UDP socket. The first two tests work on DatagramRun alone: ask admits, then add, and
 * clear once a datagram is refused. The last two call send_datagram_run directly with plain
 * buffers and look at what a loopback receiver gets, or at the error number that comes back.
 */
#include "keelway/common/datagram_run.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hc {
namespace {

// What may follow the datagrams gathered so far.
TEST(DatagramRun, AdmitsDatagramsTheKernelSegmentsTogether) {
    // The gathered lengths must themselves form a valid run, because the loop asserts admits for
    // each of them before it tries next.
    struct Case {
        const char* name;
        std::vector<size_t> gathered;
        size_t next;
        bool admitted;
    };
    // Two separate limits are at work in the long rows. 48 datagrams of 1350 bytes make 64800, and
    // one more would make 66150, beyond the 65535 that an IP length field can state. 64 datagrams
    // of 100 bytes are only 6400, so there the count alone refuses the next one.
    const Case cases[] = {
        {"an empty run takes anything", {}, 9000, true},
        {"the same size", {1350, 1350}, 1350, true},
        {"a shorter last one", {1350, 1350}, 100, true},
        {"nothing after a shorter one", {1350, 100}, 100, false},
        {"nothing larger than the first", {1350}, 1351, false},
        {"one IP datagram's worth of bytes", std::vector<size_t>(48, 1350), 1350, false},
        {"at most 64 datagrams", std::vector<size_t>(64, 100), 100, false},
        {"63 small ones take one more", std::vector<size_t>(63, 100), 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatagramRun run;
        size_t total = 0;
        for (size_t length : c.gathered) {
            ASSERT_TRUE(run.admits(length));
            std::vector<uint8_t> datagram(length, 'x');
            run.add(datagram.data(), datagram.size());
            total += length;
        }
        EXPECT_EQ(run.admits(c.next), c.admitted);
        EXPECT_EQ(run.size(), total);
        // The first datagram fixes the segment size: {1350, 100} still reports 1350, and a run
        // without datagrams reports 0.
        EXPECT_EQ(run.segment_size(), c.gathered.empty() ? 0 : c.gathered.front());
        // With no first datagram left to compare against, even a length that was just refused,
        // such as 1351 after 1350, must be admitted again.
        run.clear();
        EXPECT_TRUE(run.empty());
        EXPECT_TRUE(run.admits(c.next));
    }
}

// Datagrams written in place into the run's free space join it without a copy; one
// written there before the run ahead of it was sent becomes the front of the next run.
// Others are copied in. Every datagram keeps its bytes.
TEST(DatagramRun, DatagramsWrittenInPlaceJoinAsTheyLie) {
    // Both vectors are indexed by the same i, so they need equal lengths.
    struct Case {
        const char* name;
        std::vector<size_t> lengths;
        std::vector<bool> in_place;
    };
    // In the third row 1350 may not follow 60, so the 60 bytes leave alone and the larger
    // datagram, already written behind them, starts the next run. In the last row a run is full
    // after 48 datagrams, so the hundred leave as 48, 48 and 4.
    const Case cases[] = {
        {"all in place", {1350, 1350, 1350, 700}, {true, true, true, true}},
        {"copied and in place mixed", {1350, 1350, 1350}, {false, true, false}},
        {"a short one first, then larger ones", {60, 1350, 1350}, {true, true, true}},
        {"past a full run", std::vector<size_t>(100, 1350), std::vector<bool>(100, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatagramRun run;
        std::vector<std::string> sent;  // the runs as they would leave
        std::string expected;
        std::string all_sent;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // The letter changes with each datagram, so one that is lost, swapped or overwritten
            // by its neighbour shows up in the final comparison.
            std::string datagram(c.lengths[i], char('a' + i % 26));
            expected += datagram;
            const uint8_t* data = reinterpret_cast<const uint8_t*>(datagram.data());
            if (c.in_place[i]) {
                // The space is requested before admits is asked, as when the length is known only
                // after the bytes have arrived. The bytes must therefore survive a clear that
                // comes between writing them and adding them.
                uint8_t* space = run.space(datagram.size());
                std::copy(datagram.begin(), datagram.end(), space);
                data = space;
            }
            if (!run.admits(datagram.size())) {
                all_sent.append(reinterpret_cast<const char*>(run.data()), run.size());
                run.clear();
            }
            // Taken after a possible clear and before add: only a datagram that already lies
            // exactly at the run's end is required to stay where it is.
            const uint8_t* end = run.data() + run.size();
            run.add(data, datagram.size());
            if (c.in_place[i] && data == end) {
                EXPECT_EQ(run.data() + run.size() - datagram.size(), data);  // taken where it lies
            }
        }
        // The loop collects a run only when the next datagram is refused, so the last run is still
        // waiting here.
        all_sent.append(reinterpret_cast<const char*>(run.data()), run.size());
        EXPECT_TRUE(all_sent == expected);
    }
}

// A non-blocking IPv4 UDP socket on the loopback address that owns its descriptor and closes it at
// the end of the scope.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    socklen_t address_len = sizeof(address);
    Socket() {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // The port stays 0, so the kernel picks a free one; getsockname then reads it back into
        // address for senders to use.
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_len);
    }
    ~Socket() { ::close(fd); }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&address); }
    // Returns the sizes of up to count datagrams in order of arrival. Each wait is limited to five
    // seconds, so a missing datagram gives a shorter list and a failed comparison, not a hang.
    std::vector<size_t> receive(size_t count) const {
        std::vector<size_t> sizes;
        while (sizes.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) {
                break;
            }
            char buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            // Zero counts as well, since an empty datagram is a real one; a failed recv is skipped
            // and polled for again.
            if (n >= 0) {
                sizes.push_back(size_t(n));
            }
        }
        return sizes;
    }
};

// A run reaches a plain receiver as the datagrams it holds, sent to an address or to the
// connected peer.
TEST(DatagramRun, SentRunsArriveAsTheirDatagrams) {
    struct Case {
        size_t length;
        size_t segment;
        std::vector<size_t> expected;
    };
    // 2707 bytes in segments of 1350 arrive as 1350, 1350 and 7. A segment size of 0 means no
    // splitting, and a length of 0 still sends one empty datagram.
    const Case cases[] = {
        {3 * 1350, 1350, {1350, 1350, 1350}},
        {2 * 1350 + 7, 1350, {1350, 1350, 7}},
        {500, 1350, {500}},
        {500, 0, {500}},
        {0, 0, {0}},
    };
    for (bool connected : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.length << " bytes in segments of " << c.segment
                                            << (connected ? ", connected" : ", to an address"));
            // New sockets for every row keep a late datagram of one row from being counted in the
            // next.
            Socket receiver;
            Socket sender;
            if (connected) {
                ASSERT_EQ(::connect(sender.fd, receiver.addr(), receiver.address_len), 0);
            }
            std::vector<uint8_t> data(c.length, 'r');
            EXPECT_EQ(send_datagram_run(sender.fd, connected ? nullptr : receiver.addr(),
                                        connected ? 0 : receiver.address_len, data.data(), data.size(), c.segment),
                      0);
            EXPECT_EQ(receiver.receive(c.expected.size()), c.expected);
        }
    }
}

// The error number itself is the return value, with 0 for success, so callers need not look at
// errno.
TEST(DatagramRun, SendFailuresAreReported) {
    Socket sender;
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET6;  // wrong family for an IPv4 socket
    uint8_t byte = 0;
    EXPECT_EQ(send_datagram_run(sender.fd, reinterpret_cast<const sockaddr*>(&nowhere), sizeof(nowhere), &byte, 1, 0),
              EAFNOSUPPORT);
    EXPECT_EQ(send_datagram_run(-1, nullptr, 0, &byte, 1, 0), EBADF);
}

}  // namespace
}  // namespace hc
