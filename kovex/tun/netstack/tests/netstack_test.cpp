// The userspace network without a kernel peer: the device face, dial argument errors, partial deadlines,
// contexts, the DNS name and message helpers, and acknowledgements replaced in the outbound queue.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "kovex/tun/netstack/dns.h"
#include "kovex/tun/netstack/netstack.h"
#include "kovex/tun/netstack/ping.h"

using namespace kovex::netstack;
using namespace std::chrono_literals;

namespace {

// Turns the address literals into a device with one DNS server. The parse results are dereferenced
// unchecked, so a caller must pass valid literals. Failure is recorded with EXPECT because gtest's
// ASSERT macros need a void function. Several tests here end without Close, so dropping the last
// reference has to make room for the next test's stack.
std::shared_ptr<NetTun> make(const std::vector<std::string>& local, int mtu = 1280) {
    std::vector<Addr> la;
    for (auto& s : local) la.push_back(*Addr::Parse(s));
    std::shared_ptr<NetTun> t;
    auto st = CreateNetTUN(la, {*Addr::Parse("10.0.0.53")}, mtu, t);
    EXPECT_FALSE(st) << st->String();
    return t;
}

// Sends one packet that starts `offset` bytes into the buffer. It returns the count Write reported
// and passes the error out through `err`, so a caller can check both. The packet is taken by value
// because Write wants mutable spans.
size_t write1(NetTun& t, std::vector<uint8_t> pkt, size_t offset, kovex::tun::Error& err) {
    std::span<uint8_t> b(pkt);
    size_t n = 0;
    err = t.Write(std::span<std::span<uint8_t>>(&b, 1), offset, n);
    return n;
}

}  // namespace

TEST(NetTunDevice, FacesAndEvents) {
    auto t = make({"10.0.0.2"}, 1420);
    EXPECT_TRUE(t->HasV4());
    EXPECT_FALSE(t->HasV6());
    int mtu = 0;
    EXPECT_FALSE(t->MTU(mtu));
    EXPECT_EQ(mtu, 1420);
    EXPECT_EQ(t->BatchSize(), 1);
    // Creation alone queues one event, EventUp. NextEvent takes it out, so the queue is then
    // empty.
    EXPECT_EQ(t->Events()->Size(), 1u);
    EXPECT_EQ(t->NextEvent(), std::optional<uint32_t>(kovex::tun::EventUp));
    EXPECT_EQ(t->Events()->Size(), 0u);
    // A second stack cannot exist beside the first.
    std::shared_ptr<NetTun> other;
    EXPECT_TRUE(CreateNetTUN({*Addr::Parse("10.0.0.3")}, {}, 1280, other));

    kovex::tun::Error err;
    // A buffer exactly as long as the offset is skipped and still counted.
    std::vector<uint8_t> a(16, 0), b(20, 0x45);
    // With offset 16, `a` has no bytes left and `b` has four, the first being 0x45, whose high
    // nibble is IP version 4. Both count, so n is 2 although neither holds a full IP header.
    std::span<uint8_t> two[2] = {a, b};
    size_t n = 0;
    err = t->Write(std::span<std::span<uint8_t>>(two, 2), 16, n);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 2u);
    // The high nibble of 0x50 is 5, neither IPv4 nor IPv6, so the packet is refused and not
    // counted.
    EXPECT_EQ(write1(*t, {0x50, 0, 0, 0}, 0, err), 0u);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, kovex::tun::ErrAFNotSupported);

    // Read blocks until the stack sends: a ping to the tunnel makes one IPv4 packet.
    std::unique_ptr<PingConn> pc;
    ASSERT_FALSE(t->DialPingAddr(Addr{}, *Addr::Parse("10.0.0.1"), pc));
    // An ICMP echo request without payload: type 8, code 0, checksum left zero, identifier 7,
    // sequence 1.
    std::vector<uint8_t> msg = {8, 0, 0, 0, 0, 7, 0, 1};
    ASSERT_FALSE(pc->Write(msg, n));
    std::vector<uint8_t> buf(100);
    std::span<uint8_t> bs(buf);
    size_t size = 0;
    // Offset 4 makes Read place the packet at buf[4], so the header checks below add 4 to each
    // index. The size leaves the offset out: 20 bytes of IPv4 header plus 8 of ICMP is 28.
    ASSERT_FALSE(t->Read(std::span<std::span<uint8_t>>(&bs, 1), std::span<size_t>(&size, 1), 4, n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(buf[4] >> 4, 4);
    EXPECT_EQ(buf[4 + 9], 1);  // ICMP
    EXPECT_EQ(buf[4 + 12], 10);
    EXPECT_EQ(buf[4 + 15], 2);  // from our address
    pc->Close();

    // The only ping has been read by now, so the next Read has nothing to return and waits. The
    // delay gives it time to block before Close, which has to wake it with ErrClosed.
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        t->Close();
    });
    err = t->Read(std::span<std::span<uint8_t>>(&bs, 1), std::span<size_t>(&size, 1), 0, n);
    closer.join();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, kovex::tun::ErrClosed);
    // On a closed device NextEvent returns an empty optional, which is how an event loop learns to
    // stop.
    EXPECT_EQ(t->NextEvent(), std::nullopt);
    // After Close, writes are counted and dropped.
    EXPECT_EQ(write1(*t, std::vector<uint8_t>(20, 0x45), 0, err), 1u);
    EXPECT_FALSE(err);
}

// Nobody reads the device here, so the reply can only come from the stack delivering its own
// packet locally, once per address family.
TEST(NetTunDevice, LocalDeliveryAnswersOwnPing) {
    auto t = make({"10.0.0.2", "fd00::2"});
    for (const char* host : {"10.0.0.2", "fd00::2"}) {
        SCOPED_TRACE(host);
        std::unique_ptr<Conn> c;
        ASSERT_FALSE(t->DialContext(Context::Background(), "ping", host, c));
        // DialContext hands back the general Conn, and the cast gives the ping interface behind
        // it.
        auto* pc = dynamic_cast<PingConn*>(c.get());
        bool v6 = std::string(host).find(':') != std::string::npos;
        // Type 128 is the ICMPv6 echo request and 8 the ICMPv4 one. The reply echoes the payload,
        // so it is as long as the request: 8 header bytes and the 'x', 9 in all.
        std::vector<uint8_t> msg = {static_cast<uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0, 9, 0, 1, 'x'};
        size_t n = 0;
        ASSERT_FALSE(pc->Write(msg, n));
        pc->SetReadDeadline(Clock::now() + 2s);
        std::vector<uint8_t> buf(100);
        ASSERT_FALSE(pc->Read(buf, n));
        EXPECT_EQ(n, msg.size());
    }
}

TEST(NetTunDial, ArgumentErrors) {
    auto t = make({"10.0.0.2"});
    auto ctx = Context::Background();
    // Each row must fail with an outer "dial" error whose cause carries the exact text. 70000 is
    // above the port limit 65535, and a sign is refused even where the number would fit, as in
    // "+80". A literal of the wrong family for tcp4 or tcp6 leaves no address to try, and ":80"
    // has an empty host, which is not taken as the local machine.
    struct Case {
        const char* network;
        const char* address;
        const char* cause;
    } cases[] = {
        {"sctp", "10.0.0.1:80", "unknown network sctp"},
        {"tcp", "10.0.0.1:70000", "port must be numeric"},
        {"tcp", "10.0.0.1:-1", "port must be numeric"},
        {"tcp", "10.0.0.1:+80", "port must be numeric"},
        {"udp", "10.0.0.1", "address 10.0.0.1: missing port in address"},
        {"tcp4", "[2001:db8::1]:80", "no suitable address found"},
        {"tcp6", "10.0.0.1:80", "no suitable address found"},
        {"tcp", ":80", "no such host"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(std::string(k.network) + " " + k.address);
        std::unique_ptr<Conn> c;
        auto st = t->DialContext(ctx, k.network, k.address, c);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->op, "dial");
        ASSERT_TRUE(st->cause);
        EXPECT_EQ(st->cause->message, k.cause);
    }
    // A context cancelled before the dial starts is reported the same way as a bad argument: as
    // the cause inside the dial error.
    auto cancelled = Context::WithCancel(ctx);
    cancelled->Cancel();
    std::unique_ptr<Conn> c;
    auto st = t->DialContext(cancelled, "tcp", "10.0.0.1:80", c);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->cause->message, "operation was canceled");
    // A UDP "dial" needs no handshake.
    ASSERT_FALSE(t->DialContext(ctx, "udp", "10.0.0.1:53", c));
    EXPECT_EQ(c->RemoteAddr(), "10.0.0.1:53");
    std::unique_ptr<PingConn> pc;
    // An empty local address is accepted with a valid remote one in the other tests, so it is the
    // empty remote address that makes this dial fail.
    auto pst = t->DialPingAddr(Addr{}, Addr{}, pc);
    ASSERT_TRUE(pst);
    EXPECT_EQ(pst->String(), "ping dial: invalid address");
}

TEST(NetTunDial, DeadlineCancelsHandshake) {
    auto t = make({"10.0.0.2"});
    auto ctx = Context::WithCancel(Context::Background());
    // The dial blocks the test's own thread, so the cancel has to come from another one. The 200
    // ms let the handshake begin first; cancelling earlier would only repeat the check in
    // ArgumentErrors.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        ctx->Cancel();
    });
    std::unique_ptr<Conn> c;
    auto st = t->DialContext(ctx, "tcp", "10.0.0.1:80", c);  // nobody reads the device: no answer ever
    // The join comes before the assertions because a failed ASSERT returns at once, and destroying
    // a thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->message, "operation was canceled");
}

// The arguments are the current time, the overall deadline and the number of addresses still to
// try. The result is the deadline for the next address alone.
TEST(PartialDeadline, Shares) {
    auto now = Clock::now();
    // A zero deadline means no limit and stays zero however many addresses remain. A deadline that
    // has already been reached gives no result at all.
    EXPECT_EQ(*PartialDeadline(now, TimePoint{}, 3), TimePoint{});
    EXPECT_FALSE(PartialDeadline(now, now, 1));
    // An even share would be 3 s / 4 = 750 ms, which is raised to a minimum of 2 s. On the next
    // line the minimum would pass the overall deadline, so all of the remaining 1 s is given.
    // Last, 12 s / 3 = 4 s is above the minimum and is used as it is.
    EXPECT_EQ(*PartialDeadline(now, now + 3s, 4), now + 2s);
    EXPECT_EQ(*PartialDeadline(now, now + 1s, 4), now + 1s);
    EXPECT_EQ(*PartialDeadline(now, now + 12s, 3), now + 4s);
}

TEST(Contexts, ChildrenFireWithParents) {
    auto root = Context::WithCancel(Context::Background());
    auto child = Context::WithDeadline(root, Clock::now() + 10s);
    EXPECT_FALSE(child->Done());
    int fired = 0;
    // The counter is a plain int read right after root->Cancel(), so the callback must have run,
    // exactly once, by the time Cancel returns.
    child->OnCancel([&] { fired++; });
    root->Cancel();
    // The child's own deadline is 10 s away, so the reason it reports must have come from the
    // parent.
    EXPECT_EQ(child->Err(), Context::Reason::Canceled);
    EXPECT_EQ(fired, 1);
    // A deadline already in the past ends the context at creation, with no timer to wait for.
    auto past = Context::WithDeadline(Context::Background(), Clock::now() - 1ms);
    EXPECT_EQ(past->Err(), Context::Reason::DeadlineExceeded);
}

TEST(DnsNames, DomainNameCheck) {
    // The rows mark the edges of the rule. A label has 1 to 63 characters and neither starts nor
    // ends with a hyphen, and one trailing dot is allowed. A name of digits and dots alone is
    // refused, while "1-2" passes because of its hyphen.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"example.com", true},
        {"example.com.", true},
        {"1-2", true},
        {"_srv.lab", true},
        {"123.45", false},
        {"", false},
        {".lab", false},
        {"a..b", false},
        {"-a.lab", false},
        {"a-.lab", false},
        {"a.-b", false},
        {"a.b-", false},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"a b", false},
    };
    for (auto& k : cases) EXPECT_EQ(dns::IsDomainName(k.name), k.ok) << k.name;
    // Ten characters at a time make 260, cut back to 253: 25 full labels with their dots and then
    // "abc". That is the longest name accepted without a trailing dot; one more character, 254, is
    // refused.
    std::string longName;
    while (longName.size() < 260) longName += "abcdefghi.";
    longName.resize(253);
    EXPECT_TRUE(dns::IsDomainName(longName.substr(0, 253)));
    EXPECT_FALSE(dns::IsDomainName(longName + "x"));
}

TEST(DnsMessages, RequestForm) {
    // EncodeName wants a rooted name, so "a.lab" without its final dot fails, as does the empty
    // label in "a..lab.". "Ab.lab." takes 8 bytes: a length byte before each label, 2 + 3 letters
    // and the closing zero.
    auto q = dns::EncodeName("Ab.lab.");
    ASSERT_TRUE(q);
    EXPECT_FALSE(dns::EncodeName("a..lab."));
    EXPECT_FALSE(dns::EncodeName("a.lab"));
    auto r = dns::NewRequest(*q, dns::TypeA, 0xBEEF);
    ASSERT_TRUE(r);
    // The TCP form is a 2-byte length, the 12-byte DNS header, the name, and 4 bytes of type and
    // class. Here that is 2 + 12 + 8 + 4 = 26, and the length prefix reads 24 because it does not
    // count itself.
    ASSERT_EQ(r->tcp.size(), 2u + 12 + q->size() + 4);
    EXPECT_EQ(r->tcp[0] * 256 + r->tcp[1], static_cast<int>(r->tcp.size() - 2));
    // The UDP form is the same message without the length prefix, so its first byte is the high
    // byte of the identifier 0xBEEF.
    auto u = r->Udp();
    EXPECT_EQ(u[0], 0xBE);
    EXPECT_EQ(u[2], 0x01);  // recursion desired, nothing else
    EXPECT_EQ(u[3], 0x00);
    EXPECT_TRUE(dns::NamesEqualFold(*q, *dns::EncodeName("aB.LAB.")));
    // A parser refuses truncated and looping messages without reading past the end.
    dns::Parser p;
    // The 12-byte header announces one question, whose name is the compression pointer 0xC0 0x0C.
    // That points to offset 12, the pointer itself, so following it without a limit would never
    // end. The request built above then serves as the message that must parse.
    p.msg = {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 12};
    EXPECT_FALSE(p.Start());
    p.msg.assign(u.begin(), u.end());
    EXPECT_TRUE(p.Start());
    EXPECT_EQ(p.qtype, dns::TypeA);
}

namespace {

// An outbound TCP segment as the stack builds it: IPv4 or IPv6 header, 20-byte TCP header plus options.
struct Seg {
    int version = 4;
    uint16_t sport = 40000, dport = 443;
    // The defaults make a bare acknowledgement of 5000, so a test has to set only the field it is
    // about.
    uint32_t seq = 1000, ack = 5000;
    uint8_t flags = 0x10;  // ACK
    size_t options = 0, payload = 0;
    uint8_t frag = 0;  // IPv4 flags and fragment offset, high byte

    // Fills in only the header fields the tests need. Lengths, TTL and checksums stay zero, so the
    // comparison under test must not depend on them.
    std::vector<uint8_t> bytes() const {
        const size_t ip = version == 4 ? 20 : 40, tcp = 20 + options;
        std::vector<uint8_t> p(ip + tcp + payload, 0);
        auto put32 = [&](size_t at, uint32_t v) {
            // Writes big-endian: i = 0 shifts by 24 and stores the top byte first, so 0x0a000002
            // becomes 10.0.0.2.
            for (int i = 0; i < 4; i++) p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
        };
        if (version == 4) {
            p[0] = 0x45;
            p[6] = frag;
            p[9] = 6;
            put32(12, 0x0a000002);
            put32(16, 0x0a000001);
        } else {
            p[0] = 0x60;
            p[6] = 6;
            p[8] = 0xfd;  // source fd00::2
            p[23] = 2;
            p[24] = 0xfd;  // destination fd00::1
            p[39] = 1;
        }
        p[ip] = static_cast<uint8_t>(sport >> 8);
        p[ip + 1] = static_cast<uint8_t>(sport);
        p[ip + 2] = static_cast<uint8_t>(dport >> 8);
        p[ip + 3] = static_cast<uint8_t>(dport);
        put32(ip + 4, seq);
        put32(ip + 8, ack);
        // The high nibble is the TCP header length in 32-bit words: 20 bytes give 0x50, and 12
        // bytes of options give 0x80. `options` must therefore be a multiple of 4.
        p[ip + 12] = static_cast<uint8_t>((tcp / 4) << 4);
        p[ip + 13] = flags;
        return p;
    }
};

}  // namespace

// Only a bare acknowledgement of the same connection that acknowledges more replaces a queued one.
TEST(NetTunOutbound, AcknowledgementSupersedes) {
    const Seg prev;
    // Builds a segment that would replace `prev` (6460 is past 5000) and then applies one change.
    // The change runs last so that it can also override the acknowledgement number, and a row that
    // expects false fails for that one reason.
    auto with = [](auto change) {
        Seg s;
        s.ack = 6460;
        change(s);
        return s;
    };
    // Sequence numbers compare by signed 32-bit distance, so 0x7fffffff ahead is the furthest that
    // still counts as later, while 4000 is 1000 behind. An equal number must not replace the
    // queued one, because the far sender counts duplicates to start a fast retransmit. The flags
    // must be exactly ACK: 0x18 is refused even without payload.
    const struct {
        const char* name;
        Seg next;
        bool replaces;
    } cases[] = {
        {"later acknowledgement", with([](Seg&) {}), true},
        {"acknowledgement across the wrap", with([](Seg& s) { s.ack = 5000 + 0x7fffffffu; }), true},
        {"duplicate acknowledgement", with([](Seg& s) { s.ack = 5000; }), false},
        {"older acknowledgement", with([](Seg& s) { s.ack = 4000; }), false},
        {"other connection", with([](Seg& s) { s.sport = 40001; }), false},
        {"other sequence number", with([](Seg& s) { s.seq = 1001; }), false},
        {"carries data", with([](Seg& s) { s.payload = 10; }), false},
        {"carries options (SACK)", with([](Seg& s) { s.options = 12; }), false},
        {"FIN", with([](Seg& s) { s.flags = 0x11; }), false},
        {"push flag", with([](Seg& s) { s.flags = 0x18; }), false},
        {"other family", with([](Seg& s) { s.version = 6; }), false},
        {"fragment", with([](Seg& s) { s.frag = 0x20; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(AckSupersedes(c.next.bytes(), prev.bytes()), c.replaces) << c.name;

    // The same rule over IPv6, where the addresses and the TCP header sit at other offsets: later
    // replaces, equal does not.
    Seg prev6;
    prev6.version = 6;
    Seg next6 = prev6;
    next6.ack = 7000;
    EXPECT_TRUE(AckSupersedes(next6.bytes(), prev6.bytes()));
    next6.ack = prev6.ack;
    EXPECT_FALSE(AckSupersedes(next6.bytes(), prev6.bytes()));
    // The queued packet must be a bare acknowledgement too.
    Seg data = prev;
    data.payload = 100;
    EXPECT_FALSE(AckSupersedes(with([](Seg&) {}).bytes(), data.bytes()));
    // An empty packet is refused without a header being read from it.
    EXPECT_FALSE(AckSupersedes({}, prev.bytes()));
}

// Outbound packets reach Read whole and in order while their buffers go round between the stack and the reader:
// pings of growing and shrinking sizes, read one by one, after bursts, and by a reader running beside the stack.
TEST(NetTunOutbound, PacketsKeepTheirBytesThroughRecycledBuffers) {
    auto t = make({"10.0.0.2"}, 1420);
    ASSERT_EQ(t->NextEvent(), std::optional<uint32_t>(kovex::tun::EventUp));
    std::unique_ptr<PingConn> pc;
    ASSERT_FALSE(t->DialPingAddr(Addr{}, *Addr::Parse("10.0.0.1"), pc));
    // Ping i carries a payload of a size and a fill byte of its own.
    auto payloadSize = [](int i) { return static_cast<size_t>(i % 2 ? 1300 - 7 * (i % 150) : 3 + 11 * (i % 100)); };
    // Fills the whole message with the low byte of i and then writes the header over it. The
    // sequence field holds i in 16 bits, so the reader can tell which ping it got; the identifier
    // bytes keep the fill value. Returns true when the write succeeded.
    auto ping = [&](int i) {
        std::vector<uint8_t> msg(8 + payloadSize(i), static_cast<uint8_t>(i));
        msg[0] = 8;
        msg[1] = msg[2] = msg[3] = 0;
        msg[6] = static_cast<uint8_t>(i >> 8);
        msg[7] = static_cast<uint8_t>(i);
        size_t n = 0;
        return !pc->Write(msg, n);
    };
    std::vector<uint8_t> buf(2048);
    // Reads one packet and checks that it is ping i, whole and unmixed. The length comes first,
    // since a wrong size would make the byte comparison meaningless. For i = 1 the payload is 1300
    // - 7 = 1293 bytes, so 1321 are expected with the 20-byte IP and 8-byte ICMP headers.
    auto readAndCheck = [&](int i) {
        std::span<uint8_t> bs(buf);
        size_t size = 0, n = 0;
        if (t->Read(std::span<std::span<uint8_t>>(&bs, 1), std::span<size_t>(&size, 1), 16, n) || n != 1) return false;
        const uint8_t* ip = buf.data() + 16;
        const size_t want = 20 + 8 + payloadSize(i);
        EXPECT_EQ(size, want) << "ping " << i;
        if (size != want) return false;
        // The ICMP sequence number is at bytes 6 and 7 behind the IP header. Matching it against i
        // proves the order, as a lost or swapped packet shifts it.
        EXPECT_EQ(ip[20 + 6] << 8 | ip[20 + 7], i & 0xffff) << "ping " << i;
        // Starts behind both headers. Consecutive pings differ in their fill byte, so bytes left
        // over from the previous packet in a reused buffer show up here.
        for (size_t k = 28; k < size; ++k) {
            if (ip[k] != static_cast<uint8_t>(i)) {
                ADD_FAILURE() << "ping " << i << ": byte " << k << " is " << int(ip[k]);
                return false;
            }
        }
        return true;
    };
    int next = 0;
    for (int i = 0; i < 20; ++i, ++next) {  // one at a time
        ASSERT_TRUE(ping(next));
        ASSERT_TRUE(readAndCheck(next));
    }
    // The burst of 300 has to wait in the queue unread without losing a packet. `next` runs on
    // across the phases, from 20 to 25, 325 and 326, so every ping keeps a number of its own.
    for (int burst : {5, 300, 1}) {  // queued first, then read
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(ping(next + i));
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(readAndCheck(next + i));
        next += burst;
    }
    const int first = next, count = 3000;
    // From here until the join only this thread calls readAndCheck, which uses the shared `buf`;
    // the main thread only writes pings.
    std::thread reader([&] {
        for (int i = first; i < first + count; ++i)
            if (!readAndCheck(i)) return;
    });
    for (int i = first; i < first + count; ++i) {
        ASSERT_TRUE(ping(i));
        // Now and then a short pause lets the reader catch up and wait, so it is woken as well as found busy.
        if (i % 97 == 0) std::this_thread::sleep_for(200us);
    }
    // The reader has to take its last packet before the device closes, as Close would end its Read
    // early.
    reader.join();
    pc->Close();
    t->Close();
}
