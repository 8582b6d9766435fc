/*
 * Exercises StdNetBind over real loopback sockets and checks what a caller can observe: opening,
 * closing, sending, batched receiving, and the text and byte forms of endpoints. Socket tests open
 * binds on ports the system picks, send from one and read through the receive functions Open
 * returned, where index 0 is IPv4 and index 1 is IPv6. ReceiveOne and ReceiveAll do that reading,
 * and the underlying receive blocks, so a lost datagram shows up as a hang rather than a failed
 * expectation. What a test leaves queued in a socket is seen by its next receive, which makes the
 * order of sends and receives matter.
 */
#include "kovex/conn/bind.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kovex::conn {
namespace {

using namespace std::chrono_literals;

// Outcome of one receive call. An empty datagram and a call that filled no entry look alike here:
// data is empty, ep is null and err is unset.
struct Received {
    std::vector<uint8_t> data;
    std::shared_ptr<Endpoint> ep;
    Status err;
};

// Offers the bind a single entry, so one call yields at most one datagram even when several are
// queued; callers repeat the call to get the rest in order.
Received ReceiveOne(ReceiveFunc& rf) {
    // UDP's length field has 16 bits, so no datagram can be cut short by this buffer.
    std::vector<uint8_t> buf(65535);
    std::span<uint8_t> bufs[1] = {std::span<uint8_t>(buf)};
    size_t sizes[1] = {0};
    std::shared_ptr<Endpoint> eps[1];
    size_t n = 0;
    Received r;
    r.err = rf.fn(bufs, sizes, eps, n);
    if (!r.err && n == 1) {
        buf.resize(sizes[0]);
        r.data = buf;
        r.ep = eps[0];
    }
    return r;
}

// Uses EXPECT because the fatal ASSERT macros return without a value and cannot stand in a
// function with a result.
std::shared_ptr<Endpoint> Loopback4(uint16_t port) {
    std::shared_ptr<StdNetEndpoint> ep;
    EXPECT_FALSE(ParseAddrPort("127.0.0.1:" + std::to_string(port), ep));
    return ep;
}

// Two open binds on loopback: `tx` sends to `rx`.
struct BindPair {
    StdNetBind tx, rx;
    std::vector<ReceiveFunc> txFns, rxFns;
    uint16_t txPort = 0, rxPort = 0;
    // Port 0 lets the system choose, so tests do not fight over fixed ports. Fatal assertions do
    // not work in a constructor, so a failed Open is only recorded and the test body still runs.
    BindPair() {
        EXPECT_FALSE(tx.Open(0, txFns, txPort));
        EXPECT_FALSE(rx.Open(0, rxFns, rxPort));
    }
    // An IPv4 address, so what is sent to it arrives at rxFns[0] and never at rxFns[1].
    std::shared_ptr<Endpoint> To() const { return Loopback4(rxPort); }
};

TEST(KovexBind, OpenPortZeroBothFamiliesAndAlreadyOpen) {
    StdNetBind b;
    std::vector<ReceiveFunc> fns;
    uint16_t port = 0;
    ASSERT_FALSE(b.Open(0, fns, port));
    ASSERT_NE(port, 0);
    ASSERT_EQ(fns.size(), 2u);
    EXPECT_EQ(fns[0].PrettyName(), "v4");
    EXPECT_EQ(fns[1].PrettyName(), "v6");
    EXPECT_GE(b.PeekLookAtSocketFd4(), 0);
    // A second Open on an open bind must be refused, and the sends further down show that the
    // first pair of sockets still works afterwards.
    std::vector<ReceiveFunc> again;
    uint16_t p2;
    auto err = b.Open(0, again, p2);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "bind is already open");

    // Both sockets listen on the port: send to each family over loopback.
    StdNetBind peer;
    std::vector<ReceiveFunc> pf;
    uint16_t pp;
    ASSERT_FALSE(peer.Open(0, pf, pp));
    std::vector<uint8_t> hello = {'h', 'i'};
    ASSERT_FALSE(peer.Send({hello}, *Loopback4(port)));
    auto r = ReceiveOne(fns[0]);
    ASSERT_FALSE(r.err) << r.err->message;
    EXPECT_EQ(r.data, hello);
    // The endpoint names the sender, so the port is the one peer was given, not the port it sent
    // to.
    EXPECT_EQ(r.ep->DstToString(), "127.0.0.1:" + std::to_string(pp));
    std::shared_ptr<Endpoint> six;
    ASSERT_FALSE(peer.ParseEndpoint("[::1]:" + std::to_string(port), six));
    // Two equal datagrams in one call may travel as one segmented message; two receives of one
    // entry each must still get them separately.
    ASSERT_FALSE(peer.Send({hello, hello}, *six));
    r = ReceiveOne(fns[1]);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.ep->DstToString(), "[::1]:" + std::to_string(pp));
    r = ReceiveOne(fns[1]);
    EXPECT_EQ(r.data, hello);
}

TEST(KovexBind, EmptyDatagramLeavesEndpoint) {
    BindPair p;
    ASSERT_FALSE(p.tx.Send({std::span<const uint8_t>()}, *p.To()));
    std::vector<uint8_t> buf(100);
    std::span<uint8_t> bufs[1] = {std::span<uint8_t>(buf)};
    // Starts at 99 so that the zero expected below proves the receive function wrote the size.
    size_t sizes[1] = {99};
    std::shared_ptr<Endpoint> eps[1];
    size_t n = 0;
    ASSERT_FALSE(p.rxFns[0].fn(bufs, sizes, eps, n));
    // The empty datagram still counts as a filled entry, so a caller has to check the size before
    // it uses the endpoint, which stays null.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(sizes[0], 0u);
    EXPECT_FALSE(eps[0]);
}

TEST(KovexBind, CloseWakesBlockedReceiveAndReopens) {
    StdNetBind b;
    std::vector<ReceiveFunc> fns;
    uint16_t port;
    ASSERT_FALSE(b.Open(0, fns, port));
    std::atomic<bool> returned{false};
    Status err;
    std::thread t([&] {
        auto r = ReceiveOne(fns[0]);
        // A plain Status is enough: the main thread reads err only after join, which orders this
        // write before that read.
        err = r.err;
        returned = true;
    });
    // Gives the thread time to block in the receive. If it is slower than that, the test still
    // passes, because a receive begun after Close is expected to fail too.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    ASSERT_FALSE(b.Close());
    t.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->closed);
    auto r = ReceiveOne(fns[1]);
    ASSERT_TRUE(r.err) << "the other socket's receive fails too";
    // The descriptors close once the receive functions are let go (the device does so after
    // its receive routines have ended); then the port is free again.
    fns.clear();
    std::vector<ReceiveFunc> fns2;
    uint16_t port2;
    // Asks for the same port number again, which shows both that the descriptors are gone and that
    // a closed bind can be reused.
    ASSERT_FALSE(b.Open(port, fns2, port2));
    EXPECT_EQ(port2, port);
}

TEST(KovexBind, HostWithoutIpv6) {
    StdNetBind b;
    // Fails the way socket() does on a kernel without IPv6: -1 with errno set. Open must take this
    // as a reason to go on with IPv4 alone, not as an error.
    b.SetSocketFactory([](int family) -> int {
        if (family == AF_INET6) {
            errno = EAFNOSUPPORT;
            return -1;
        }
        return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    });
    std::vector<ReceiveFunc> fns;
    uint16_t port;
    ASSERT_FALSE(b.Open(0, fns, port));
    ASSERT_EQ(fns.size(), 1u);
    std::shared_ptr<Endpoint> six;
    // Parsing needs no socket, so an IPv6 endpoint can be made here; only sending to it fails.
    ASSERT_FALSE(b.ParseEndpoint("[::1]:9", six));
    std::vector<uint8_t> d = {1};
    auto err = b.Send({d}, *six);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errnum, EAFNOSUPPORT);
    std::shared_ptr<Endpoint> mapped;
    ASSERT_FALSE(b.ParseEndpoint("[::ffff:127.0.0.1]:9", mapped));
    EXPECT_EQ(b.Send({d}, *mapped)->errnum, EAFNOSUPPORT) << "IPv4-mapped addresses use the IPv6 socket";
}

TEST(KovexBind, SendStopsAtFirstFailureAndTakesManyDatagrams) {
    BindPair p;
    auto& rf = p.rxFns;
    // A UDP payload over IPv4 is at most 65507 bytes, so the 70000-byte datagram is refused with
    // EMSGSIZE after the first one has gone out.
    std::vector<uint8_t> small = {1}, huge(70000, 2), last = {3};
    auto err = p.tx.Send({small, huge, last}, *p.To());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errnum, EMSGSIZE);
    auto r = ReceiveOne(rf[0]);
    EXPECT_EQ(r.data, small);
    // More than 128 datagrams in one call all go out, in order.
    std::vector<std::vector<uint8_t>> many(200);
    std::vector<std::span<const uint8_t>> spans;
    for (size_t i = 0; i < many.size(); ++i) {
        // Indexes 0 to 199 fit in a byte, so each datagram is distinct. The first one read must be
        // 0, which also proves that the datagram holding 3 from the failed send never left.
        many[i] = {static_cast<uint8_t>(i)};
        spans.emplace_back(many[i]);
    }
    ASSERT_FALSE(p.tx.Send(spans, *p.To()));
    for (size_t i = 0; i < many.size(); ++i) {
        auto got = ReceiveOne(rf[0]);
        ASSERT_EQ(got.data, many[i]) << i;
    }
}

// Datagrams of a send in the order given: runs of equal sizes (which go out segmented), a shorter
// datagram closing a run, a bigger one opening the next, an empty one, a run longer than one
// segmented message may carry, and one large datagram.
std::vector<std::vector<uint8_t>> MixedDatagrams() {
    std::vector<size_t> lengths;
    // 40 times 1200 is 48000 bytes, and with the 500-byte datagram after it 48500, so this run
    // stays below the 64 KiB limit of one IP packet.
    for (int i = 0; i < 40; ++i) lengths.push_back(1200);
    lengths.push_back(500);
    for (int i = 0; i < 3; ++i) lengths.push_back(1300);
    lengths.push_back(0);
    for (int i = 0; i < 70; ++i) lengths.push_back(100);
    lengths.push_back(60000);
    lengths.push_back(7);
    // The lengths add up to 117 datagrams and 119407 payload bytes. Tests send them all before the
    // first receive, so the receiving socket's buffer must hold at least that much.
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::vector<uint8_t> d(lengths[i]);
        // Datagram 2 has 62 as its first byte and 65 as its fourth. Since 31 is odd, first bytes
        // do not repeat within 256 datagrams, so swapped datagrams of equal length or wrongly cut
        // segments are noticed.
        for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i * 31 + j);
        out.push_back(std::move(d));
    }
    return out;
}

// Receives `want` datagrams with `entries` entries per call.
std::vector<std::vector<uint8_t>> ReceiveAll(ReceiveFunc& rf, size_t want, size_t entries, size_t& calls,
                                             size_t& most) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<std::vector<uint8_t>> storage(entries, std::vector<uint8_t>(65535));
    std::vector<std::span<uint8_t>> bufs;
    for (auto& b : storage) bufs.emplace_back(b);
    std::vector<size_t> sizes(entries);
    std::vector<std::shared_ptr<Endpoint>> eps(entries);
    calls = most = 0;
    // The last call may bring more than was asked for; callers compare the total with the number
    // sent, so a surplus fails there.
    while (got.size() < want) {
        size_t n = 0;
        auto err = rf.fn(bufs, sizes, eps, n);
        if (err) {
            // Returns what has arrived so far, and the caller's size check then ends the test.
            ADD_FAILURE() << err->message;
            break;
        }
        ++calls;
        most = std::max(most, n);
        // Copied out at once because the next call writes into the same storage.
        for (size_t i = 0; i < n; ++i) got.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
    }
    return got;
}

TEST(KovexBind, BatchedSendAndReceiveKeepEveryDatagramInOrder) {
    const auto sent = MixedDatagrams();
    std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
    // With 1 or 5 entries the run of 40 equal datagrams cannot fit in one call, so whatever is
    // left over has to come back from later calls, in order. 32 is the bind's own batch size.
    for (size_t entries : {size_t{1}, size_t{5}, size_t{32}}) {
        BindPair p;
        ASSERT_FALSE(p.tx.Send(spans, *p.To()));
        size_t calls = 0, most = 0;
        auto got = ReceiveAll(p.rxFns[0], sent.size(), entries, calls, most);
        ASSERT_EQ(got.size(), sent.size()) << entries << " entries per call";
        for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "datagram " << i << ", " << entries;
        // All datagrams are queued before the first receive, so at least one call must find enough
        // to fill its entries.
        EXPECT_EQ(most, entries) << "queued datagrams fill a call's entries";
        // With a single entry the number of calls equals the number of datagrams, so the check
        // would fail.
        if (entries > 1) {
            EXPECT_LT(calls, sent.size()) << "several datagrams per call";
        }
    }
}

TEST(KovexBind, SegmentedSendRefusedFallsBackToSingleDatagrams) {
    BindPair p;
    // A socket sending without UDP checksums cannot send segmented messages: the system refuses
    // them, as it does on routes whose device cannot segment.
    int one = 1;
    // Set after Open, on the bind's own IPv4 descriptor; the bind is not told and learns of it
    // only when a send is refused.
    ASSERT_EQ(setsockopt(p.tx.PeekLookAtSocketFd4(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    const auto sent = MixedDatagrams();
    std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
    // Twice, since the refusal comes again for every run.
    for (int round = 0; round < 2; ++round) {
        ASSERT_FALSE(p.tx.Send(spans, *p.To())) << round;
        size_t calls = 0, most = 0;
        auto got = ReceiveAll(p.rxFns[0], sent.size(), 32, calls, most);
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "datagram " << i << ", round " << round;
    }
}

TEST(KovexBind, RunsOfEqualDatagramsLeaveAsOneSegmentedMessage) {
    // A plain socket asking for coalesced delivery sees the run as the sender built it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    // With UDP_GRO the kernel hands over a coalesced run in one read and reports the segment size
    // in a control message; without it the run would arrive as separate datagrams.
    ASSERT_EQ(setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one), 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    // The bind above used port 0, so the port to send to has to be read back.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);

    StdNetBind b;
    std::vector<ReceiveFunc> fns;
    uint16_t port;
    ASSERT_FALSE(b.Open(0, fns, port));
    std::vector<std::vector<uint8_t>> run(10, std::vector<uint8_t>(1000, 0xab));
    // Nine datagrams of 1000 bytes and a last one of 400, since only the last segment of a message
    // may be shorter than the others.
    run.back().resize(400);
    std::vector<std::span<const uint8_t>> spans(run.begin(), run.end());
    ASSERT_FALSE(b.Send(spans, *Loopback4(ntohs(sin.sin_port))));

    std::vector<uint8_t> buf(65536);
    // Aligned for cmsghdr because the headers are read in place.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    iovec iov{buf.data(), buf.size()};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &h, 0);
    int segment = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm))
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
    ::close(fd);
    // One read returns the whole run. Cutting it every 1000 bytes gives the nine full datagrams
    // and the rest of 400.
    EXPECT_EQ(got, 9 * 1000 + 400);
    EXPECT_EQ(segment, 1000);
}

// The byte form is address, zone, then port with the low byte first: 51820 is 0xca6c and gives 6c
// ca. The fe80 case takes 16 + 2 + 2 = 20 bytes.
TEST(KovexEndpoint, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* printed;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"192.0.2.1:51820", true, "192.0.2.1:51820", {192, 0, 2, 1, 0x6c, 0xca}},
        {"[2001:db8::1]:443",
         true,
         "[2001:db8::1]:443",
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xbb, 0x01}},
        {"[fe80::1%lo]:5", true, "[fe80::1%lo]:5", {0xfe, 0x80, 0, 0, 0, 0, 0,   0,   0, 0,
                                                    0,    0,    0, 0, 0, 1, 'l', 'o', 5, 0}},
        {"example.com:80", false, nullptr, {}},
        {"192.0.2.1", false, nullptr, {}},
        {"[::1]", false, nullptr, {}},
        {"2001:db8::1:80", false, nullptr, {}},
        {"192.0.2.1:70000", false, nullptr, {}},
        {"192.0.2.1:", false, nullptr, {}},
        {"192.0.2.1:-1", false, nullptr, {}},
    };
    for (const auto& c : cases) {
        std::shared_ptr<StdNetEndpoint> ep;
        auto err = ParseAddrPort(c.text, ep);
        if (!c.ok) {
            EXPECT_TRUE(err) << c.text;
            continue;
        }
        ASSERT_FALSE(err) << c.text << ": " << err->message;
        EXPECT_EQ(ep->DstToString(), c.printed);
        EXPECT_EQ(ep->DstToBytes(), c.bytes) << c.text;
        StdNetEndpoint back;
        // The round trip shows that the zone, which has no length field, is recovered from the
        // total length.
        ASSERT_TRUE(back.UnmarshalBinary(ep->MarshalBinary()));
        EXPECT_EQ(back.DstToString(), c.printed);
    }
}

}  // namespace
}  // namespace kovex::conn
