/*
 * Runs UdpSocket against real sockets on the loopback and checks what it sends, reads, drops and
 * reports. Calls on a UdpSocket are made on the loop's thread through run() or get(), while the
 * test thread plays the remote side with a plain Peer socket. Events come back through Owner,
 * whose journal the test thread waits on or counts. Sockets the fixture has recorded are destroyed
 * in TearDown, so a test that gives one away has to take it off the list first. The expiry test
 * replaces the clock by a script, so that ten seconds need not pass.
 */
#include "keelway/net/udp_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "keelway/common/common_utils.h"
#include "keelway/common/datagram_run.h"
#include "keelway/net/socket_manager.h"
#include "log_capture.h"
#include "net_test_support.h"
#include "test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

// Receives the events of the fixture's sockets. The result is atomic because the test thread sets
// it while the handler reads it during calls made on the loop's thread.
struct Owner {
    test::Journal<int> events;
    std::atomic_int protect_result{0};
    static void handler(void* arg, int what, void* data) {
        auto* self = static_cast<Owner*>(arg);
        // The answer goes back through the event itself, so it has to be written before the
        // handler returns. The event is journaled as well, which lets a test count how often
        // protection was asked for.
        if (what == UDP_SOCKET_EVENT_PROTECT) {
            static_cast<SocketProtectEvent*>(data)->result = self->protect_result;
        }
        self->events.add(what);
    }
    size_t count(int what) {
        auto v = events.events();
        return size_t(std::count(v.begin(), v.end(), what));
    }
};

// A plain UDP socket on 127.0.0.1 playing the peer.
struct Peer {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SocketAddress address;
    Peer() {
        // Port 0 lets the kernel choose a free port, which is read back below, so tests running
        // side by side do not collide.
        SocketAddress any{"127.0.0.1", 0};
        ::bind(fd, any.c_sockaddr(), any.c_socklen());
        address = local_sockaddr(fd);
    }
    ~Peer() { ::close(fd); }
    void send_to(const SocketAddress& to, const std::string& text) const {
        ::sendto(fd, text.data(), text.size(), 0, to.c_sockaddr(), to.c_socklen());
    }
    // Returns an empty string when nothing arrives in time, and also on an error or an empty
    // datagram. Callers use that with a short timeout to show that nothing more was sent.
    std::string recv(std::chrono::milliseconds timeout = 5s) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) != 1) {
            return {};
        }
        // Larger than the biggest UDP payload, so a datagram is not cut and its size can be
        // compared exactly.
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string{};
    }
};

class UdpSocketTest : public ::testing::Test {
protected:
    void SetUp() override { manager_ = socket_manager_create(); }
    // Sockets go before the manager they were created with, and both on the loop's thread, where
    // they were used.
    void TearDown() override {
        loop_.run([this] {
            for (UdpSocket* s : sockets_) {
                udp_socket_destroy(s);
            }
            socket_manager_destroy(manager_);
        });
        // The clock hook is not part of a socket, so a scripted clock would otherwise stay in
        // force for the tests that follow.
        udp_socket_detail::set_clock_for_tests(nullptr);
    }
    UdpSocketParameters params(const SocketAddress& peer, std::chrono::milliseconds timeout = 0ms) {
        UdpSocketParameters p;
        p.ev_loop = loop_.get();
        p.handler = {Owner::handler, &owner_};
        p.timeout = timeout;
        p.peer = peer;
        p.socket_manager = manager_;
        p.tag = "test";
        return p;
    }
    // A refused creation gives null, which is returned but not recorded, since TearDown destroys
    // each recorded entry.
    UdpSocket* create(const SocketAddress& peer, std::chrono::milliseconds timeout = 0ms) {
        UdpSocket* s = loop_.get<UdpSocket*>([&] { return udp_socket_create(params(peer, timeout)); });
        if (s != nullptr) {
            sockets_.push_back(s);
        }
        return s;
    }
    std::string recv(UdpSocket* s) {
        return loop_.get<std::string>([&] {
            uint8_t buf[2048];
            ssize_t n = udp_socket_recv(s, buf, sizeof(buf));
            return n > 0 ? std::string(reinterpret_cast<char*>(buf), size_t(n)) : std::string{};
        });
    }

    // The owner is declared before the loop and so destroyed after it: the handler's argument
    // stays valid for as long as the loop exists.
    Owner owner_;
    test::LoopThread loop_;
    SocketManager* manager_ = nullptr;
    std::vector<UdpSocket*> sockets_;
};

TEST_F(UdpSocketTest, RoundTripWithALoopbackPeer) {
    Peer peer;
    UdpSocket* s = create(peer.address);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(owner_.count(UDP_SOCKET_EVENT_PROTECT), 0u);  // loopback peers are never offered
    // Nothing has been sent yet, so the read must fail at once instead of blocking. errno belongs
    // to a thread, so it is picked up inside the call on the loop's thread.
    EXPECT_EQ(loop_.get<int>([&] {
        uint8_t buf[16];
        ssize_t n = udp_socket_recv(s, buf, sizeof(buf));
        return n < 0 ? errno : 0;
    }),
              EAGAIN);
    const std::string hello = "hello";
    loop_.run([&] { EXPECT_EQ(udp_socket_write(s, reinterpret_cast<const uint8_t*>(hello.data()), 5).code, 0); });
    EXPECT_EQ(peer.recv(), "hello");
    SocketAddress ours = local_sockaddr(loop_.get<int>([&] { return udp_socket_get_fd(s); }));
    peer.send_to(ours, "back");
    ASSERT_TRUE(owner_.events.wait_count(UDP_SOCKET_EVENT_READABLE, 1));
    EXPECT_EQ(recv(s), "back");
}

// A run handed over in one call reaches a plain peer as the separate datagrams it holds,
// a shorter last one included.
TEST_F(UdpSocketTest, SegmentedWriteArrivesAsSeparateDatagrams) {
    struct Case {
        size_t length;
        size_t segment;
        std::vector<size_t> expected;
    };
    // The cases cover an exact multiple, a shorter tail, data below one segment, exactly one
    // segment, and segment size 0, which means a single undivided datagram. The last run has 48 x
    // 1350 = 64,800 bytes, close to the 65,507 that one UDP payload over IPv4 can hold.
    const std::vector<Case> cases = {
        {3 * 1350, 1350, {1350, 1350, 1350}},
        {2 * 1350 + 100, 1350, {1350, 1350, 100}},
        {500, 1350, {500}},
        {1350, 1350, {1350}},
        {700, 0, {700}},
        {48 * 1350, 1350, std::vector<size_t>(48, 1350)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes in segments of " << c.segment);
        Peer peer;
        // The peer reads only after the whole run has been written, so its buffer must hold all of
        // it or the kernel would drop the rest.
        int size = 4 << 20;
        ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        UdpSocket* s = create(peer.address);
        ASSERT_NE(s, nullptr);
        std::string data(c.length, '\0');
        for (size_t i = 0; i < data.size(); ++i) {
            // The i / 1350 term shifts the letters at each segment border. Byte 0 is 'a', and byte
            // 1350 is (9450 + 1) % 26 = 13, an 'n', so two neighbouring segments in the wrong
            // order would not match.
            data[i] = char('a' + (i * 7 + i / 1350) % 26);
        }
        loop_.run([&] {
            EXPECT_EQ(
                udp_socket_write_segments(s, reinterpret_cast<const uint8_t*>(data.data()), data.size(), c.segment)
                    .code,
                0);
        });
        std::string joined;
        for (size_t expected : c.expected) {
            std::string got = peer.recv();
            EXPECT_EQ(got.size(), expected);
            joined += got;
        }
        EXPECT_EQ(joined, data);
        // The run must not produce an extra datagram after the expected ones.
        EXPECT_EQ(peer.recv(50ms), "");
    }
}

// A bulk socket takes a run its peer sent in one segmented send in one read, with the
// size of its datagrams; a plain socket reads the same run datagram by datagram.
TEST_F(UdpSocketTest, BulkSocketTakesARunInOneRead) {
    struct Case {
        size_t length;
        size_t segment;
    };
    const Case cases[] = {{10 * 1350, 1350}, {3 * 1200 + 77, 1200}, {700, 700}};
    for (bool bulk : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.length << " bytes in segments of " << c.segment << (bulk ? ", bulk" : ", plain"));
            Peer peer;
            UdpSocketParameters p = params(peer.address);
            p.bulk = bulk;
            UdpSocket* s = loop_.get<UdpSocket*>([&] { return udp_socket_create(p); });
            ASSERT_NE(s, nullptr);
            sockets_.push_back(s);
            if (bulk) {
                int size = 0;
                socklen_t len = sizeof(size);
                int fd = loop_.get<int>([&] { return udp_socket_get_fd(s); });
                ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
                // As wide as asked for (the kernel counts twice what it is given), or the system's ceiling.
                int ceiling = std::stoi(testsupport::read_file("/proc/sys/net/core/rmem_max"));
                // With a ceiling of 212,992, for example, the kernel reports at most 425,984, and
                // that is the bound used. With a ceiling of 4 MiB or more it is 8,388,608.
                EXPECT_GE(size, std::min(2 * (4 << 20), 2 * ceiling));
            }
            SocketAddress ours = local_sockaddr(loop_.get<int>([&] { return udp_socket_get_fd(s); }));
            std::string data(c.length, '\0');
            for (size_t i = 0; i < data.size(); ++i) {
                data[i] = char('a' + (i * 7 + i / c.segment) % 26);
            }
            ASSERT_EQ(send_datagram_run(peer.fd, ours.c_sockaddr(), ours.c_socklen(),
                                        reinterpret_cast<const uint8_t*>(data.data()), data.size(), c.segment),
                      0);
            std::string joined;
            size_t reads = 0;
            // Reads are repeated instead of waiting for an event, since a plain socket needs
            // several. A read that finds nothing changes neither the count nor the data.
            ASSERT_TRUE(testsupport::wait_until([&] {
                loop_.run([&] {
                    std::vector<uint8_t> buffer(UDP_SOCKET_RUN_CAPACITY);
                    size_t segment = 0;
                    ssize_t n = udp_socket_recv(s, buffer.data(), buffer.size(), &segment);
                    if (n > 0) {
                        ++reads;
                        // A bulk read reports the segment size of the run even though its tail is
                        // shorter. A plain read reports the datagram's own size: for 3677 bytes in
                        // segments of 1200 that is 1200 three times, then 77.
                        EXPECT_EQ(segment, bulk ? c.segment : std::min(c.segment, size_t(n)));
                        joined.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
                    }
                });
                return joined.size() >= data.size();
            }));
            EXPECT_EQ(joined, data);
            // The division rounds up to count a shorter tail: (3677 + 1199) / 1200 = 4 reads on a
            // plain socket.
            EXPECT_EQ(reads, bulk ? 1u : (c.length + c.segment - 1) / c.segment);
        }
    }
}

struct ClockScript {
    std::mutex mutex;
    std::deque<std::pair<time_t, suseconds_t>> waits;  // how long each datagram "waited"
};
ClockScript g_script;

// Stands in for the current time: the receive time plus the next scripted wait, so a datagram's
// age is exact however slow the machine is. Each call uses up one entry, and the script must not
// be empty when it is called.
timeval scripted_now(const timeval& received) {
    std::scoped_lock lock(g_script.mutex);
    auto [sec, usec] = g_script.waits.front();
    g_script.waits.pop_front();
    timeval now = received;
    now.tv_sec += sec;
    now.tv_usec += usec;
    // Microseconds must stay below one million. 600,000 + 999,999 = 1,599,999 becomes 599,999 and
    // one more second; both terms are below a million, so one carry is enough.
    if (now.tv_usec >= 1'000'000) {
        now.tv_usec -= 1'000'000;
        now.tv_sec += 1;
    }
    return now;
}

TEST_F(UdpSocketTest, DatagramsThatWaitedTenSecondsAreDropped) {
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    test::LogCapture log;
    Peer peer;
    UdpSocket* s = create(peer.address);
    ASSERT_NE(s, nullptr);
    {
        std::scoped_lock lock(g_script.mutex);
        // One entry for each datagram, in sending order: just under the limit, exactly on it, and
        // well below it. The second recv() uses up two entries, because it passes over the stale
        // datagram and returns the one behind it.
        g_script.waits = {{9, 999999}, {10, 0}, {0, 500000}};
    }
    udp_socket_detail::set_clock_for_tests(scripted_now);
    SocketAddress ours = local_sockaddr(loop_.get<int>([&] { return udp_socket_get_fd(s); }));
    for (const char* text : {"kept", "stale", "next"}) {
        peer.send_to(ours, text);
    }
    ASSERT_TRUE(owner_.events.wait_count(UDP_SOCKET_EVENT_READABLE, 1));
    std::this_thread::sleep_for(50ms);  // all three are queued
    EXPECT_EQ(recv(s), "kept");         // 9.999999 s
    EXPECT_EQ(recv(s), "next");         // 10.000000 s was dropped on the way
    bool found = false;
    for (const auto& [level, line] : log.lines()) {
        found =
            found || (line.find("udp_socket_recv: [test] [id=") != std::string::npos &&
                      line.find("] Received datagram is expired, time spent since receive: 10.0") != std::string::npos);
    }
    EXPECT_TRUE(found);
}

TEST_F(UdpSocketTest, TimeoutRepeatsAfterEveryIdlePeriod) {
    Peer peer;
    auto start = std::chrono::steady_clock::now();
    UdpSocket* s = create(peer.address, 200ms);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(owner_.events.wait_count(UDP_SOCKET_EVENT_TIMEOUT, 3, 5s));
    auto timed = owner_.events.timed();
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& [t, e] : timed) {
        if (e == UDP_SOCKET_EVENT_TIMEOUT) {
            at.push_back(t);
        }
    }
    EXPECT_GE(at[0] - start, 200ms);
    EXPECT_LE(at[0] - start, 250ms + 100ms);  // ticks every 50 ms, and room for a busy machine
    // Expiry is noticed on a tick, so two reports may lie up to one tick closer together than the
    // period: 200 - 50 = 150 ms.
    EXPECT_GE(at[1] - at[0], 150ms);
    EXPECT_LE(at[1] - at[0], 350ms);
    // Disabled, then set again.
    loop_.run([&] { udp_socket_set_timeout(s, 0ms); });
    // Counted after the timeout was switched off, so a report that came just before is not
    // mistaken for a late one. The pause that follows spans more than two of the old 200 ms
    // periods.
    size_t before = owner_.count(UDP_SOCKET_EVENT_TIMEOUT);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(owner_.count(UDP_SOCKET_EVENT_TIMEOUT), before);
    loop_.run([&] { udp_socket_set_timeout(s, 100ms); });
    ASSERT_TRUE(owner_.events.wait_count(UDP_SOCKET_EVENT_TIMEOUT, before + 1, 2s));
}

TEST_F(UdpSocketTest, WrapRefusesInvalidAndStreamDescriptors) {
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    test::LogCapture log;
    Peer peer;
    EXPECT_EQ(loop_.get<UdpSocket*>([&] { return udp_socket_wrap_fd(params(peer.address), -1); }), nullptr);
    bool logged = false;
    for (const auto& [level, line] : log.lines()) {
        logged =
            logged || (level == LOG_LEVEL_ERROR && line.find("] Can't wrap an invalid fd -1") != std::string::npos);
    }
    EXPECT_TRUE(logged);
    // A valid descriptor of the wrong type. The wrap takes ownership even when it refuses, so the
    // test does not close it; fcntl failing with EBADF shows that it is gone.
    int stream = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(loop_.get<UdpSocket*>([&] { return udp_socket_wrap_fd(params(peer.address), stream); }), nullptr);
    EXPECT_EQ(fcntl(stream, F_GETFD), -1);  // closed on the way
    EXPECT_EQ(errno, EBADF);
}

TEST_F(UdpSocketTest, ProtectionOnlyForCreatedSocketsToOtherPeers) {
    owner_.protect_result = 1;
    // An address from the range reserved for documentation. What counts here is that it is not a
    // loopback one.
    SocketAddress far{"192.0.2.1", 53};
    EXPECT_EQ(create(far), nullptr);  // refused
    EXPECT_EQ(owner_.count(UDP_SOCKET_EVENT_PROTECT), 1u);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    UdpSocket* wrapped = loop_.get<UdpSocket*>([&] { return udp_socket_wrap_fd(params(far), fd); });
    EXPECT_EQ(owner_.count(UDP_SOCKET_EVENT_PROTECT), 1u);  // a wrapped descriptor never asks
    // Whether wrapping succeeds is left open, since the test is about the event count; a socket
    // that does come back is recorded for destruction.
    if (wrapped != nullptr) {
        sockets_.push_back(wrapped);
    }
}

TEST_F(UdpSocketTest, AcquireFdLeavesTheDescriptorUsable) {
    Peer peer;
    UdpSocket* s = create(peer.address);
    ASSERT_NE(s, nullptr);
    // Acquiring the descriptor ends the fixture's claim on the socket, so it leaves the list
    // before TearDown could destroy it again.
    sockets_.clear();
    int fd = loop_.get<int>([&] { return udp_socket_acquire_fd(s); });
    ASSERT_GE(fd, 0);
    // send() names no destination, so this works only if the descriptor is still connected to the
    // peer. From here on the test owns it and closes it.
    ASSERT_EQ(::send(fd, "still", 5, 0), 5);
    EXPECT_EQ(peer.recv(), "still");
    ::close(fd);
}

}  // namespace
}  // namespace hc
