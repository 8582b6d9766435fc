// The stack in packet mode with hand-built packets: opening and closing, the input hooks'
// classification, fragments, IPv6 extension headers, ICMP echo requests, and fd-mode refusals.
// lwIP is process-wide: ctest runs every case in a process of its own.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "log_capture.h"
#include "tcpip_test_support.h"

namespace hc {
namespace {

using namespace tcpiptest;
using namespace std::chrono_literals;

// True when some captured line has exactly this level and contains the text anywhere in it, so the
// tests can match a fragment of a message. A right text at a wrong level does not count. The lines
// are held in a local so that begin() and end() belong to one container.
bool logged(const test::LogCapture& log, LogLevel level, const std::string& text) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.first == level && l.second.find(text) != std::string::npos; });
}

TEST(TcpipOpen, RefusesMissingParametersAndHandler) {
    test::LogCapture log;
    EXPECT_EQ(tcpip_open(nullptr), nullptr);
    EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, "TCPIP.API tcpip_open: open: nullptr pointer to parameters"));
    TcpipParameters p;
    // Default parameters get past the null check and fail on the next one, the callbacks, which
    // has a message of its own.
    EXPECT_EQ(tcpip_open(&p), nullptr);
    EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, "open: bad callbacks"));
    // Comparing the number of log lines before and after shows that closing a null context returns
    // without logging anything, not even an error.
    const size_t before = log.lines().size();
    tcpip_close(nullptr);
    EXPECT_EQ(log.lines().size(), before);
}

TEST(TcpipOpen, OneStackPerProcessAndReopenAfterClose) {
    test::LogCapture log;
    Stack first;
    ASSERT_NE(first.open(), nullptr);
    EXPECT_TRUE(logged(log, LOG_LEVEL_INFO, "open: OK"));
    Stack second;
    // The first stack is still open, so this must fail. Two errors are expected: one for the lwIP
    // start that was refused and one for the open as a whole.
    EXPECT_EQ(second.open(), nullptr);
    EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, "lwip init failed"));
    EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, "open: failed"));
    first.close();
    EXPECT_TRUE(logged(log, LOG_LEVEL_INFO, "close: OK"));
    // The same Stack object that failed above is opened again, so a failed open must leave nothing
    // behind that blocks a later one.
    ASSERT_NE(second.open(), nullptr);
    // The reopened stack works: a datagram becomes a connect request.
    second.input(udp_packet("10.0.0.2", 4000, "192.0.2.1", 53, {1, 2, 3}));
    EXPECT_EQ(second.owner.requests.size(), 1u);
}

TEST(TcpipOpen, MtuZeroMeans1500) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The default has to reach both places: the context's parameters and the lwIP interface, which
    // is what lwIP itself goes by.
    EXPECT_EQ(s.ctx->params.mtu, 1500u);
    EXPECT_EQ(s.ctx->nif->mtu, 1500u);
    s.input(udp_packet("10.0.0.2", 4000, "192.0.2.1", 53, {1}));
    ASSERT_EQ(s.owner.requests.size(), 1u);
    // The flow is still waiting for the owner's answer here. Its id must be known to the flow
    // control query already, with 8388608 bytes (8 MiB) as the window.
    const TcpFlowCtrlInfo info = tcpip_get_flow_control_info(s.ctx, s.owner.requests[0].id);
    EXPECT_EQ(info.send_buffer_size, 1432u);
    EXPECT_EQ(info.send_window_size, 8388608u);
    // No flow has the id 999. The query answers with zeros and the send with -1, so a stale id
    // held by an owner is an ordinary result and not a crash.
    const TcpFlowCtrlInfo unknown = tcpip_get_flow_control_info(s.ctx, 999);
    EXPECT_EQ(unknown.send_buffer_size, 0u);
    EXPECT_EQ(unknown.send_window_size, 0u);
    EXPECT_EQ(tcpip_send(s.ctx, 999, reinterpret_cast<const uint8_t*>("x"), 1), -1);
}

TEST(TcpipHooks, PacketsToOrFromTheZeroAddressAreDroppedSilently) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The zero address is tried as source and as destination, for IPv4 and IPv6 with UDP, and for
    // IPv4 with a TCP SYN and an echo request, so that a check made for one protocol alone would
    // show.
    const Bytes cases[] = {
        udp_packet("10.0.0.2", 4000, "0.0.0.0", 53, {1}),
        udp_packet("0.0.0.0", 4000, "192.0.2.1", 53, {1}),
        udp_packet("fd00::2", 4000, "::", 53, {1}),
        udp_packet("::", 4000, "2001:db8::1", 53, {1}),
        packet(ip("0.0.0.0"), ip("192.0.2.1"), PROTO_TCP, tcp_segment(4000, 80, 1, 0, TCP_SYN_FLAG)),
        packet(ip("10.0.0.2"), ip("0.0.0.0"), PROTO_ICMP, icmp_echo(false, {1, 2}, {0, 1})),
    };
    for (const Bytes& c : cases) {
        s.input(c);
    }
    EXPECT_TRUE(s.owner.requests.empty());
    EXPECT_TRUE(s.owner.echo_requests.empty());
    EXPECT_TRUE(s.owner.outputs.empty());
    // Dropping a packet does not end the duty to release it. The count equals the number of
    // inputs, so none is leaked and none is released twice.
    EXPECT_EQ(s.packets.released, std::size(cases));
}

TEST(TcpipHooks, OtherProtocolsAreDroppedAndNonEchoIcmpIsLeftToLwip) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // A protocol that is neither TCP, UDP nor ICMP. No request and no ICMP error may come of it,
    // but its buffer still has to be released.
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.1"), PROTO_GRE, Bytes(16, 0)));
    // An ICMP timestamp request: not an echo request, so lwIP sees it (and ignores it).
    Bytes ts(20, 0);
    // Byte 0 of an ICMP message is its type. An IPv4 echo request has type 8, so 13 must not be
    // announced to the owner.
    ts[0] = 13;
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.1"), PROTO_ICMP, ts));
    EXPECT_TRUE(s.owner.requests.empty());
    EXPECT_TRUE(s.owner.echo_requests.empty());
    EXPECT_TRUE(s.owner.outputs.empty());
    EXPECT_EQ(s.packets.released, 2u);
}

// `size` bytes, byte i being i * step (mod 256): a payload whose reassembly shows any shift.
Bytes pattern(size_t size, unsigned step) {
    // With an odd step the values repeat after 256 bytes and not sooner. Swapped fragments
    // therefore show: 1480 mod 256 is 200, and with step 7 bytes 200 apart differ by 1400 mod 256
    // = 120.
    Bytes data(size);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * step);
    }
    return data;
}

// A UDP datagram with its checksum set for the source and destination given.
Bytes checked_udp(const char* src, const char* dst, uint16_t sport, uint16_t dport, const Bytes& data) {
    // Only the UDP part is built, without an IP header, so that callers can cut it into fragments.
    // The checksum covers the whole datagram and the two addresses, so it has to be set before the
    // cutting.
    Bytes l4 = udp_datagram(sport, dport, data);
    set_l4_checksum(ip(src), ip(dst), PROTO_UDP, l4);
    return l4;
}

TEST(TcpipHooks, FragmentedUdpDatagramGivesOneRequestAfterReassembly) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    const Bytes data = pattern(3000, 7);
    const Bytes l4 = checked_udp("10.0.0.2", "198.51.100.7", 5000, 7000, data);
    // Three fragments of 1480, 1480 and the rest, sent out of order.
    std::vector<Bytes> frags;
    // The UDP part is 8 + 3000 = 3008 bytes, which gives pieces of 1480, 1480 and 48 bytes at the
    // offsets 0, 1480 and 2960.
    for (size_t off = 0; off < l4.size(); off += 1480) {
        const size_t n = std::min<size_t>(1480, l4.size() - off);
        const bool more = off + n < l4.size();
        Bytes part(l4.begin() + static_cast<long>(off), l4.begin() + static_cast<long>(off + n));
        // The fragment field holds the offset in units of 8 bytes, with 0x2000 as the "more
        // fragments" flag, so the cut must be a multiple of 8. The three values are 0x2000, 0x2000
        // | 185 and 370. The other header arguments are the same for all three, since reassembly
        // joins fragments that share an identification.
        frags.push_back(ip_packet(ip("10.0.0.2"), ip("198.51.100.7"), PROTO_UDP, part, 64, 77,
                                  static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8))));
    }
    // The last fragment comes first and the middle one is held back. As long as the gap is open
    // the owner must hear nothing, because a request per fragment would announce the same flow
    // more than once.
    s.input(frags[2]);
    s.input(frags[0]);
    EXPECT_TRUE(s.owner.requests.empty());
    s.input(frags[1]);
    ASSERT_EQ(s.owner.requests.size(), 1u);
    EXPECT_EQ(s.owner.requests[0].protocol, 17);
    EXPECT_EQ(s.owner.requests[0].source, "10.0.0.2:5000");
    EXPECT_EQ(s.owner.requests[0].destination, "198.51.100.7:7000");
    const uint64_t id = s.owner.requests[0].id;
    // The answer delivers the waiting datagram before the call returns: ACCEPTED and one READ with
    // all 3000 bytes are checked with no event loop run in between.
    tcpip_complete_connect_request(s.ctx, id, TCPIP_ACT_FORWARD);
    EXPECT_EQ(s.owner.accepted, std::vector<uint64_t>{id});
    EXPECT_TRUE(s.owner.received[id] == std::string(data.begin(), data.end()));
    EXPECT_EQ(s.owner.read_events[id], 1u);
    // The stack is closed before the count, so that buffers it may still hold are included: three
    // fragments went in and three must come back.
    s.close();
    EXPECT_EQ(s.packets.released, 3u);
}

TEST(TcpipHooks, EchoRequestToAnyAddressIsAnnouncedWithWireIdentifiers) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The identifier and the sequence number are given as raw bytes, and 42 is the TTL. It differs
    // from the IPv6 packet's 17, so a fixed default could not pass for both.
    const Bytes v4 = packet(ip("10.0.0.2"), ip("203.0.113.9"), PROTO_ICMP,
                            icmp_echo(false, {0x12, 0x34}, {0x00, 0x07}, Bytes(56, 0xab)), 42);
    s.input(v4);
    const Bytes v6 =
        packet(ip("fd00::2"), ip("2001:db8::9"), PROTO_ICMP6, icmp_echo(true, {0xbe, 0xef}, {0x01, 0x02}), 17);
    s.input(v6);
    ASSERT_EQ(s.owner.echo_requests.size(), 2u);
    const IcmpEchoRequest& a = s.owner.echo_requests[0];
    // The peer is the address that was pinged, not the client, and ICMP has no ports, so the port
    // is 0.
    EXPECT_EQ(a.peer.str(), "203.0.113.9:0");
    uint16_t wire;
    // Copying the bytes into a uint16_t gives the value in wire order on a host of any byte order;
    // a little-endian one sees 0x3412. Comparing with the constant 0x1234 would wrongly ask for a
    // conversion.
    std::memcpy(&wire, "\x12\x34", 2);
    EXPECT_EQ(a.id, wire);
    std::memcpy(&wire, "\x00\x07", 2);
    EXPECT_EQ(a.seqno, wire);
    EXPECT_EQ(a.ttl, 42);
    // The size is that of the whole IP packet with its headers, not of the echo payload alone.
    EXPECT_EQ(a.data_size, v4.size());
    const IcmpEchoRequest& b = s.owner.echo_requests[1];
    EXPECT_EQ(b.peer.host_str(), "2001:db8::9");
    std::memcpy(&wire, "\xbe\xef", 2);
    EXPECT_EQ(b.id, wire);
    EXPECT_EQ(b.ttl, 17);
    EXPECT_EQ(b.data_size, v6.size());
    // Both are kept until the owner's reply.
    EXPECT_EQ(s.packets.released, 0u);
    // No reply came for either request, so closing the stack is what gives the two packets back.
    s.close();
    EXPECT_EQ(s.packets.released, 2u);
}

// IPv6 extension headers of 8 bytes each before the upper-layer part; a fragment header (44) is
// an atomic fragment (offset 0, no more fragments).
Bytes ipv6_with_chain(const char* src, const char* dst, const std::vector<uint8_t>& chain, uint8_t proto, Bytes l4) {
    // The checksum uses the upper-layer protocol, not the number of the first extension header,
    // and it is set on the function's own copy of l4.
    set_l4_checksum(ip(src), ip(dst), proto, l4);
    Bytes ext;
    for (size_t i = 0; i < chain.size(); ++i) {
        Bytes h(8, 0);
        // Byte 0 of an extension header names what follows it, and the last one names the
        // upper-layer protocol. For the chain {60, 0} with ICMPv6 the IP header says 60, the first
        // header says 0 and the second says ICMPv6. Byte 1 stays 0, which means a length of 8
        // bytes.
        h[0] = i + 1 < chain.size() ? chain[i + 1] : proto;
        if (chain[i] == 44) {
            h[7] = 9;  // identification
        }
        ext.insert(ext.end(), h.begin(), h.end());
    }
    ext.insert(ext.end(), l4.begin(), l4.end());
    // An empty chain gives a plain packet whose IP header names the upper-layer protocol directly.
    return ip_packet(ip(src), ip(dst), chain.empty() ? proto : chain[0], ext);
}

TEST(TcpipHooks, Ipv6ExtensionHeaderChainsReachTheRightManager) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The classification has to walk the chain to its end, since the IP header here says 0 and not
    // TCP. The three packets use chains of different length and order, and end in TCP, UDP and
    // ICMPv6.
    s.input(ipv6_with_chain("fd00::2", "2001:db8::80", {0, 43, 60}, PROTO_TCP,
                            tcp_segment(40000, 443, 1000, 0, TCP_SYN_FLAG)));
    s.input(ipv6_with_chain("fd00::2", "2001:db8::53", {0, 43, 60, 44}, PROTO_UDP, udp_datagram(40001, 53, {9, 9})));
    s.input(ipv6_with_chain("fd00::2", "2001:db8::1", {60, 0}, PROTO_ICMP6, icmp_echo(true, {0, 5}, {0, 6})));
    // Requests are expected in the order of input, so index 0 is the TCP SYN and index 1 the UDP
    // datagram. The echo request must appear in its own list and not among these two.
    ASSERT_EQ(s.owner.requests.size(), 2u);
    EXPECT_EQ(s.owner.requests[0].protocol, 6);
    EXPECT_EQ(s.owner.requests[0].destination, "[2001:db8::80]:443");
    EXPECT_EQ(s.owner.requests[1].protocol, 17);
    EXPECT_EQ(s.owner.requests[1].destination, "[2001:db8::53]:53");
    ASSERT_EQ(s.owner.echo_requests.size(), 1u);
    EXPECT_EQ(s.owner.echo_requests[0].peer.host_str(), "2001:db8::1");
    // The reassembled datagram of the atomic fragment is delivered whole.
    const uint64_t udp_id = s.owner.requests[1].id;
    tcpip_complete_connect_request(s.ctx, udp_id, TCPIP_ACT_FORWARD);
    EXPECT_EQ(s.owner.received[udp_id], std::string("\x09\x09"));
}

TEST(TcpipHooks, FragmentedIpv6DatagramIsReassembled) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    const Bytes data = pattern(2000, 13);
    const Bytes l4 = checked_udp("fd00::2", "2001:db8::99", 6000, 6001, data);
    const size_t first = 1232;  // a multiple of 8
    // The loop runs from 1 down to 0, so the tail goes in before the head. The UDP part of 2008
    // bytes is split into 1232 and 776.
    for (int part = 1; part >= 0; --part) {
        const size_t off = part == 0 ? 0 : first;
        const size_t n = part == 0 ? first : l4.size() - first;
        // A fragment header: the next header, a reserved byte, two bytes for offset and flag
        // filled in below, and four bytes of identification, the same in both parts so that they
        // are joined.
        Bytes ext = {PROTO_UDP, 0, 0, 0, 0, 0, 0, 5};
        // The offset takes the upper 13 bits in units of 8 bytes, so a byte offset that is a
        // multiple of 8 can be stored unshifted: 1232 is 154 << 3. The lowest bit means more
        // fragments follow. The head gets 0 | 1 = 1, the tail 1232.
        put16(&ext[2], static_cast<uint16_t>(off | (part == 0 ? 1 : 0)));
        ext.insert(ext.end(), l4.begin() + static_cast<long>(off), l4.begin() + static_cast<long>(off + n));
        s.input(ip_packet(ip("fd00::2"), ip("2001:db8::99"), 44, ext));
    }
    ASSERT_EQ(s.owner.requests.size(), 1u);
    EXPECT_EQ(s.owner.requests[0].destination, "[2001:db8::99]:6001");
    tcpip_complete_connect_request(s.ctx, s.owner.requests[0].id, TCPIP_ACT_FORWARD);
    EXPECT_TRUE(s.owner.received[s.owner.requests[0].id] == std::string(data.begin(), data.end()));
}

TEST(TcpipHooks, NoNextHeaderIsConsumedEvenWhenItLooksLikeAnEchoRequest) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The payload is a well-formed echo request on purpose. A classifier that looked at these
    // bytes in spite of next header 59 would announce it.
    Bytes payload = icmp_echo(true, {1, 1}, {2, 2});
    s.input(ip_packet(ip("fd00::2"), ip("2001:db8::1"), 59, payload));
    EXPECT_TRUE(s.owner.echo_requests.empty());
    // The packet must not be answered with an ICMP error either: it is taken and released without
    // a trace.
    EXPECT_TRUE(s.owner.outputs.empty());
    EXPECT_EQ(s.packets.released, 1u);
}

TEST(TcpipHooks, TruncatedExtensionHeadersAndShortPacketsAreDropped) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // A hop-by-hop header that claims 16 bytes but only 8 follow.
    Bytes ext(8, 0);
    // Byte 1 counts the units of 8 bytes after the first 8, so the value 1 claims 8 + 8 = 16
    // bytes. Following it would read the UDP header from beyond the end of the packet.
    ext[0] = PROTO_UDP;
    ext[1] = 1;
    s.input(ip_packet(ip("fd00::2"), ip("2001:db8::1"), 0, ext));
    // Headers that end early, and packets shorter than the IP header of their version.
    s.input(ip_packet(ip("fd00::2"), ip("2001:db8::1"), 60, Bytes(3, 0)));
    s.input(ip_packet(ip("fd00::2"), ip("2001:db8::1"), 44, Bytes(5, 0)));
    // These three are too short for their version: 3 bytes where IPv6 needs 40, 10 bytes where
    // IPv4 needs 20, and an empty packet that does not even have the byte holding the version.
    s.input(Bytes{0x60, 0, 0});
    s.input(Bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17});
    s.input(Bytes{});
    EXPECT_TRUE(s.owner.requests.empty());
    EXPECT_TRUE(s.owner.outputs.empty());
    EXPECT_EQ(s.packets.released, 6u);
}

TEST(TcpipFdMode, TunInputIsRefusedAndEveryPacketReleased) {
    test::LogCapture log;
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send is one packet for the reader, as on a
    // TUN device. sv[0] goes to the stack and sv[1] is the test's end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    Stack s;
    // A descriptor in the parameters puts the stack into fd mode, where it reads packets itself
    // and input through the API is refused.
    s.params.tun_fd = sv[0];
    ASSERT_NE(s.open(), nullptr);
    // Two well-formed datagrams and ten bytes that are no IP packet. The refusal concerns the call
    // and not the content, so all three are released alike and the caller keeps no buffers to
    // clean up.
    TcpipPacket list[3] = {s.packets.make(udp_packet("10.0.0.2", 1, "192.0.2.1", 2, {1})),
                           s.packets.make(udp_packet("10.0.0.2", 3, "192.0.2.1", 4, {1})),
                           s.packets.make(Bytes(10, 0))};
    TcpipPacketList packets{list, 3};
    tcpip_tun_input(s.ctx, &packets);
    EXPECT_EQ(s.packets.released, 3u);
    EXPECT_TRUE(s.owner.requests.empty());
    EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, "Packets may be passed to tcpip_tun_input only in non-fd mode"));
    s.close();
    // The stack closed the descriptor it was given: the peer sees the other end gone.
    EXPECT_EQ(send(sv[1], "x", 1, MSG_NOSIGNAL), -1);
    ::close(sv[1]);
}

TEST(TcpipFdMode, HundredWaitingPacketsAreReadAsSixtyFourThenThirtySix) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    // Room for 1 MiB is asked for on both ends, because the 100 packets are sent before the stack
    // reads any. A buffer that is still too small shows as a failed send below, not as a hang,
    // thanks to MSG_DONTWAIT.
    int size = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    Stack s;
    s.params.tun_fd = sv[0];
    ASSERT_NE(s.open(), nullptr);
    for (uint16_t i = 0; i < 100; ++i) {
        // The source ports run from 1000 to 1099, so each datagram opens a flow of its own and the
        // number of requests equals the number of packets read.
        const Bytes p = udp_packet("10.0.0.2", static_cast<uint16_t>(1000 + i), "192.0.2.1", 53, {1, 2});
        ASSERT_EQ(send(sv[1], p.data(), p.size(), MSG_DONTWAIT), static_cast<ssize_t>(p.size()));
    }
    // One pass of the loop takes at most 64 packets, so that a full descriptor cannot keep other
    // events waiting. The remaining 36 must be picked up by the next pass without new data
    // arriving.
    event_base_loop(s.base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(s.owner.requests.size(), 64u);
    event_base_loop(s.base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_EQ(s.owner.requests.size(), 100u);
    s.close();
    ::close(sv[1]);
}

TEST(TcpipFdMode, FourByteFramingSkipsShortReadsAndFramesOutput) {
    test::LogCapture log;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    Stack s;
    s.params.tun_fd = sv[0];
    // Each message on the descriptor now starts with 4 bytes in front of the IP packet, to be
    // removed on input and added on output.
    s.params.tun_frame_header_size = 4;
    ASSERT_NE(s.open(), nullptr);
    // Two messages without a usable packet come first: 2 bytes, less than the frame header, and
    // then a bare header with nothing behind it. Neither may stop the reading, since the ping
    // after them is expected in the same pass.
    ASSERT_EQ(send(sv[1], "\0\0", 2, 0), 2);
    ASSERT_EQ(send(sv[1], "\0\0\0\2", 4, 0), 4);
    Bytes framed = {0, 0, 0, 2};
    const Bytes ping = packet(ip("10.0.0.2"), ip("203.0.113.5"), PROTO_ICMP, icmp_echo(false, {0, 1}, {0, 1}));
    framed.insert(framed.end(), ping.begin(), ping.end());
    ASSERT_EQ(send(sv[1], framed.data(), framed.size(), 0), static_cast<ssize_t>(framed.size()));
    event_base_loop(s.base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_TRUE(logged(log, LOG_LEVEL_ERROR, "data from UTUN: read less than header size bytes"));
    ASSERT_EQ(s.owner.echo_requests.size(), 1u);
    // The owner's echo reply comes back framed with the IPv4 family value 2.
    IcmpEchoReply reply;
    // The reply is matched to the waiting request, so the identifier and sequence number are
    // copied as the owner received them and the peer is the pinged address.
    reply.peer = SocketAddress("203.0.113.5", 0);
    reply.id = s.owner.echo_requests[0].id;
    reply.seqno = s.owner.echo_requests[0].seqno;
    reply.type = 0;
    tcpip_process_icmp_reply(s.ctx, &reply);
    uint8_t buf[2048];
    const ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
    // An echo reply repeats the payload of the request, so with its 4 bytes of framing it is as
    // long as the framed request was.
    ASSERT_EQ(n, static_cast<ssize_t>(framed.size()));
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0, 0, 0, 2}));
    const Parsed r = parse(Bytes(buf + 4, buf + n));
    EXPECT_EQ(r.src, "203.0.113.5");
    EXPECT_EQ(r.dst, "10.0.0.2");
    EXPECT_EQ(r.icmp_type(), 0);
    s.close();
    ::close(sv[1]);
}

TEST(TcpipTimers, IdleStackHasNoTcpTimerWakeUps) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The runs are counted from here, so that any made while opening do not matter. An idle stack
    // must add none in five seconds, or it would wake the device for nothing.
    const uint64_t before = libevent_lwip_tcp_timer_runs();
    s.pump_for(5s);
    EXPECT_EQ(libevent_lwip_tcp_timer_runs(), before);
    // A half-open connection arms them; they stop again once it is gone.
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP, tcp_segment(40000, 80, 1000, 0, TCP_SYN_FLAG)));
    ASSERT_EQ(s.owner.requests.size(), 1u);
    tcpip_complete_connect_request(s.ctx, s.owner.requests[0].id, TCPIP_ACT_FORWARD);
    ASSERT_EQ(s.owner.outputs.size(), 1u);  // SYN-ACK
    s.pump_for(1s);
    EXPECT_GT(libevent_lwip_tcp_timer_runs(), before);
    const Parsed synack = parse(s.owner.outputs[0].second);
    // The client resets with sequence number 1001, one past its SYN, which is the number the stack
    // expects next. This ends the connection during the handshake.
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP,
                   tcp_segment(40000, 80, 1001, synack.tcp_seq() + 1, TCP_RST_FLAG | TCP_ACK_FLAG)));
    // The timers get a second to notice that no connection is left. The count is taken after that,
    // and the next two seconds must not raise it.
    s.pump_for(1s);
    const uint64_t after = libevent_lwip_tcp_timer_runs();
    s.pump_for(2s);
    EXPECT_EQ(libevent_lwip_tcp_timer_runs(), after);
}

}  // namespace
}  // namespace hc

namespace hc {
namespace {

using namespace tcpiptest;

// Parses the captured output packets in order. Index i here is index i in owner.outputs, where a
// test can look up the address family that is left out of the result.
std::vector<Parsed> outputs(const Stack& s) {
    std::vector<Parsed> out;
    for (const auto& [family, pkt] : s.owner.outputs) {
        out.push_back(parse(pkt));
    }
    return out;
}

TEST(TcpipUdp, DatagramsBeyondTheQueueLimitAreDroppedAndTheRestDeliveredInOrder) {
    test::LogCapture log;
    // The message about a dropped packet is logged at debug level, so without this the check for
    // it below would have nothing to find.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // Each IP packet is 1028 bytes: 255 of them fit into 262,144 bytes, the rest are dropped.
    for (int i = 0; i < 300; ++i) {
        // The fill byte is the datagram's number mod 256. The survivors are numbers 0 to 254, so
        // no value repeats among them and the order can be checked exactly.
        Bytes data(1000, static_cast<uint8_t>(i));
        s.input(udp_packet("10.0.0.2", 5353, "192.0.2.53", 53, data));
    }
    ASSERT_EQ(s.owner.requests.size(), 1u);
    const uint64_t id = s.owner.requests[0].id;
    // 255 packets take 255 * 1028 = 262,140 bytes, and one more would exceed the limit. The other
    // 45 are released at once, while the queued ones are held until the owner answers.
    EXPECT_EQ(s.packets.released, 45u);
    EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "Dropping packet (1028 bytes) due to buffer overflow"));
    tcpip_complete_connect_request(s.ctx, id, TCPIP_ACT_FORWARD);
    // Datagram boundaries are kept: the owner gets one READ for each queued datagram, not one for
    // the joined 255,000 bytes.
    EXPECT_EQ(s.owner.read_events[id], 255u);
    const std::string& got = s.owner.received[id];
    ASSERT_EQ(got.size(), 255u * 1000);
    bool ordered = true;
    for (size_t i = 0; i < 255; ++i) {
        // The first byte of each block of 1000 is compared with the block's number, so a lost,
        // doubled or swapped datagram clears the flag.
        ordered &= static_cast<uint8_t>(got[i * 1000]) == i;
    }
    EXPECT_TRUE(ordered);
    // Datagrams after the answer go straight to the owner.
    s.input(udp_packet("10.0.0.2", 5353, "192.0.2.53", 53, {7, 7, 7}));
    EXPECT_EQ(s.owner.read_events[id], 256u);
}

TEST(TcpipUdp, RepliesComeFromTheDialledAddressAndPort) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    s.input(udp_packet("10.0.0.2", 40000, "192.0.2.53", 53, {1, 2, 3}));
    s.input(udp_packet("fd00::2", 40001, "2001:db8::53", 5353, {4, 5}));
    ASSERT_EQ(s.owner.requests.size(), 2u);
    for (const auto& r : s.owner.requests) {
        tcpip_complete_connect_request(s.ctx, r.id, TCPIP_ACT_FORWARD);
    }
    const std::string answer = "answer";
    for (const auto& r : s.owner.requests) {
        // The send reports the number of bytes taken, and the owner's sent count for the flow must
        // agree with it.
        EXPECT_EQ(tcpip_send(s.ctx, r.id, reinterpret_cast<const uint8_t*>(answer.data()), answer.size()), 6);
        EXPECT_EQ(s.owner.sent[r.id], 6u);
    }
    const auto out = outputs(s);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(s.owner.outputs[0].first, TCPIP_FAMILY_IPV4);
    // The source must be the address and port the client had dialled. A reply from any other
    // address would not match the client's socket.
    EXPECT_EQ(out[0].src, "192.0.2.53");
    EXPECT_EQ(out[0].sport(), 53);
    EXPECT_EQ(out[0].dst, "10.0.0.2");
    EXPECT_EQ(out[0].dport(), 40000);
    // The first 8 bytes are the UDP header; the payload follows.
    EXPECT_EQ(std::string(out[0].l4.begin() + 8, out[0].l4.end()), answer);
    EXPECT_EQ(s.owner.outputs[1].first, TCPIP_FAMILY_IPV6);
    EXPECT_EQ(out[1].src, "2001:db8::53");
    EXPECT_EQ(out[1].sport(), 5353);
    EXPECT_EQ(out[1].dport(), 40001);
}

TEST(TcpipUdp, RejectingOrDroppingSwallowsTheFlowFor300Seconds) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    for (const TcpipAction action : {TCPIP_ACT_REJECT, TCPIP_ACT_DROP}) {
        // The stack is the same for both actions, so the list is emptied to let the counts start
        // at zero again. The port differs as well, or the second round would meet the flow of the
        // first.
        s.owner.requests.clear();
        const uint16_t port = action == TCPIP_ACT_REJECT ? 1000 : 2000;
        s.input(udp_packet("10.0.0.2", port, "192.0.2.9", 9, {1}));
        ASSERT_EQ(s.owner.requests.size(), 1u);
        tcpip_complete_connect_request(s.ctx, s.owner.requests[0].id, action);
        s.input(udp_packet("10.0.0.2", port, "192.0.2.9", 9, {2}));
        EXPECT_EQ(s.owner.requests.size(), 1u);
        EXPECT_TRUE(s.owner.outputs.empty());
        // At 299 seconds the flow is still swallowed, and two more bring it to 301, past the
        // limit. The datagram sent at 299 must not start the period anew, or the one at 301 would
        // give no request.
        s.advance_and_tick(299);
        s.input(udp_packet("10.0.0.2", port, "192.0.2.9", 9, {3}));
        EXPECT_EQ(s.owner.requests.size(), 1u);
        s.advance_and_tick(2);
        s.input(udp_packet("10.0.0.2", port, "192.0.2.9", 9, {4}));
        // One request from the start of the round and one new one. The client got no ICMP at any
        // point, for a rejected flow as little as for a dropped one.
        EXPECT_EQ(s.owner.requests.size(), 2u);
        EXPECT_TRUE(s.owner.outputs.empty());
    }
}

TEST(TcpipUdp, UnreachableAnswerGivesOneIcmpBuiltFromTheLastQueuedDatagram) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The payloads are 10, 11 and 12 bytes long, so the length quoted in the ICMP message tells
    // which datagram it was built from. All three belong to one flow and give one request.
    for (uint8_t i = 1; i <= 3; ++i) {
        s.input(udp_packet("10.0.0.2", 3000, "192.0.2.77", 77, Bytes(9 + i, i)));
    }
    s.input(udp_packet("fd00::2", 3000, "2001:db8::77", 77, Bytes(10, 9)));
    ASSERT_EQ(s.owner.requests.size(), 2u);
    for (const auto& r : s.owner.requests) {
        // This answer closes the flow at once, unlike tcpip_reject_unreachable on an accepted
        // flow, which keeps it for a few seconds.
        tcpip_complete_connect_request(s.ctx, r.id, TCPIP_ACT_REJECT_UNREACHABLE);
        EXPECT_TRUE(s.owner.is_closed(r.id));
    }
    const auto out = outputs(s);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].proto, PROTO_ICMP);
    EXPECT_EQ(out[0].src, "192.0.2.77");
    EXPECT_EQ(out[0].icmp_type(), 3);
    EXPECT_EQ(out[0].icmp_code(), 0);
    // The quoted datagram is the third one (12 bytes of data): its UDP length follows the quoted
    // IP header.
    ASSERT_GE(out[0].l4.size(), 8u + 20 + 8);
    // The offset skips the ICMP header (8), the quoted IP header (20) and the UDP ports (4) to
    // reach the UDP length. The third datagram gives 8 + 12 = 20; the first would give 18.
    EXPECT_EQ(get16(&out[0].l4[8 + 20 + 4]), 8 + 12);
    EXPECT_EQ(out[1].proto, PROTO_ICMP6);
    EXPECT_EQ(out[1].src, "2001:db8::77");
    EXPECT_EQ(out[1].icmp_type(), 1);
    EXPECT_EQ(out[1].icmp_code(), 0);
    EXPECT_EQ(s.packets.released, 4u);
}

TEST(TcpipUdp, RejectUnreachableAnswersWithIcmpForFiveSecondsThenANewRequest) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    s.input(udp_packet("10.0.0.2", 4444, "192.0.2.44", 44, {1}));
    const uint64_t id = s.owner.requests.at(0).id;
    tcpip_complete_connect_request(s.ctx, id, TCPIP_ACT_FORWARD);
    // The flow is already accepted and its first datagram delivered. From here on its datagrams
    // are answered with ICMP and no longer reach the owner, so the READ count stays at 1.
    tcpip_reject_unreachable(s.ctx, id);
    s.input(udp_packet("10.0.0.2", 4444, "192.0.2.44", 44, {2}));
    s.input(udp_packet("10.0.0.2", 4444, "192.0.2.44", 44, {3}));
    auto out = outputs(s);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].icmp_type(), 3);
    EXPECT_EQ(out[1].src, "192.0.2.44");
    EXPECT_EQ(s.owner.read_events[id], 1u);
    // Four seconds in, the flow must still exist; after six it must be gone, with the limit of
    // five in between.
    s.advance_and_tick(4);
    EXPECT_FALSE(s.owner.is_closed(id));
    s.advance_and_tick(2);
    EXPECT_TRUE(s.owner.is_closed(id));
    // With the old flow closed, the same addresses and ports count as new: a second request comes,
    // and the number of ICMP messages stays at two.
    s.input(udp_packet("10.0.0.2", 4444, "192.0.2.44", 44, {4}));
    EXPECT_EQ(s.owner.requests.size(), 2u);
    EXPECT_EQ(outputs(s).size(), 2u);
}

TEST(TcpipUdp, RefusedReadAndOwnerCloseInsideAcceptedEndTheFlow) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The owner refuses to read. Two datagrams are queued, and the refusal of the first must end
    // the flow, so the second is not offered and the READ count is 1.
    s.owner.read_result = -1;
    s.input(udp_packet("10.0.0.2", 1, "192.0.2.1", 1, {1}));
    s.input(udp_packet("10.0.0.2", 1, "192.0.2.1", 1, {2}));
    const uint64_t first = s.owner.requests.at(0).id;
    tcpip_complete_connect_request(s.ctx, first, TCPIP_ACT_FORWARD);
    EXPECT_TRUE(s.owner.is_closed(first));
    EXPECT_EQ(s.owner.read_events[first], 1u);
    // An owner that closes the flow from inside its ACCEPTED event gets no READ.
    s.owner.read_result = 0;
    // The handler closes the flow while tcpip_complete_connect_request is still working on it. The
    // stack must look again whether the flow exists before it delivers the queued datagram.
    s.owner.on_event = [&](TcpipEvent event, void* data) {
        if (event == TCPIP_EVENT_CONNECTION_ACCEPTED) {
            tcpip_close_connection(s.ctx, static_cast<TcpipConnDescriptor*>(data)->id, true);
        }
    };
    s.input(udp_packet("10.0.0.2", 2, "192.0.2.1", 1, {1}));
    const uint64_t second = s.owner.requests.at(1).id;
    tcpip_complete_connect_request(s.ctx, second, TCPIP_ACT_FORWARD);
    EXPECT_TRUE(s.owner.is_closed(second));
    EXPECT_EQ(s.owner.read_events[second], 0u);
    s.close();
    EXPECT_EQ(s.packets.released, 3u);
}

TEST(TcpipTcp, OwnerClosingInsideTheAcceptedEventResetsTheClient) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    s.owner.on_event = [&](TcpipEvent event, void* data) {
        if (event == TCPIP_EVENT_CONNECTION_ACCEPTED) {
            tcpip_close_connection(s.ctx, static_cast<TcpipConnDescriptor*>(data)->id, false);
        }
    };
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP, tcp_segment(40000, 80, 1000, 0, TCP_SYN_FLAG)));
    const uint64_t id = s.owner.requests.at(0).id;
    // For TCP this answer sends the SYN-ACK. ACCEPTED comes later, with the client's ACK below, so
    // the close inside the handler happens while that ACK is being processed.
    tcpip_complete_connect_request(s.ctx, id, TCPIP_ACT_FORWARD);
    ASSERT_EQ(s.owner.outputs.size(), 1u);
    const Parsed synack = parse(s.owner.outputs[0].second);
    EXPECT_EQ(synack.tcp_flags(), TCP_SYN_FLAG | TCP_ACK_FLAG);
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP,
                   tcp_segment(40000, 80, 1001, synack.tcp_seq() + 1, TCP_ACK_FLAG)));
    EXPECT_EQ(s.owner.accepted, std::vector<uint64_t>{id});
    EXPECT_TRUE(s.owner.is_closed(id));
    ASSERT_EQ(s.owner.outputs.size(), 2u);
    // The handler passed false as the last argument and the client gets a reset.
    // BufferSizesApplyToAcceptedConnections passes true and gets a FIN.
    EXPECT_TRUE((parse(s.owner.outputs[1].second).tcp_flags() & TCP_RST_FLAG) != 0);
    EXPECT_TRUE(s.ctx->tcp_by_id.empty());
}

TEST(TcpipTcp, RetransmittedSynsBeforeTheAnswerGiveNoNewRequestAndRstDuringHandshakeRemoves) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    const Bytes syn =
        packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP, tcp_segment(40000, 80, 1000, 0, TCP_SYN_FLAG));
    s.input(syn);
    s.input(syn);
    s.input(syn);
    ASSERT_EQ(s.owner.requests.size(), 1u);
    // The two repeated SYNs are released at once. The first is kept, as the handshake is carried
    // on from it when the owner answers.
    EXPECT_EQ(s.packets.released, 2u);
    const uint64_t id = s.owner.requests[0].id;
    tcpip_complete_connect_request(s.ctx, id, TCPIP_ACT_FORWARD);
    // The reset comes after the SYN-ACK but before the client's ACK. The owner has not seen
    // ACCEPTED, yet must be told that the flow is closed, and the id must leave the table.
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP, tcp_segment(40000, 80, 1001, 0, TCP_RST_FLAG)));
    EXPECT_TRUE(s.owner.is_closed(id));
    EXPECT_TRUE(s.ctx->tcp_by_id.empty());
}

TEST(TcpipIcmp, RepeatedRequestCancelsThePendingOneAndTheLateReplyFindsNothing) {
    test::LogCapture log;
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    const Bytes ping = packet(ip("10.0.0.2"), ip("203.0.113.1"), PROTO_ICMP, icmp_echo(false, {0, 9}, {0, 1}));
    s.input(ping);
    // The same identifier and sequence number again: the pending request is cancelled and the
    // repeated one is not announced, so both packets are released and the owner has seen one.
    s.input(ping);
    ASSERT_EQ(s.owner.echo_requests.size(), 1u);
    EXPECT_EQ(s.packets.released, 2u);
    IcmpEchoReply reply;
    reply.peer = SocketAddress("203.0.113.1", 0);
    reply.id = s.owner.echo_requests[0].id;
    reply.seqno = s.owner.echo_requests[0].seqno;
    // The owner does not know of the cancellation and answers as usual. The reply must be logged
    // and dropped without a packet to the client.
    tcpip_process_icmp_reply(s.ctx, &reply);
    EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "TCPIP.ICMPMNGR icmp_rm_process_reply: Request is not found"));
    EXPECT_TRUE(s.owner.outputs.empty());
}

TEST(TcpipIcmp, OwnerRepliesBecomeEchoRepliesTimeExceededOrNothing) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // One row is one ping and the owner's answer to it. An error's source is the router or host
    // that reported it. A timeout or a zero peer gives no packet. An IPv6 peer for an IPv4 ping
    // cannot be a source address there, so the pinged address is used instead.
    const struct {
        const char* client;
        const char* target;
        bool v6;
        uint8_t reply_type;
        const char* reply_peer;
        int out_type;  // -1: nothing
        const char* out_src;
    } cases[] = {
        {"10.0.0.2", "203.0.113.7", false, 0, "203.0.113.7", 0, "203.0.113.7"},
        {"10.0.0.2", "203.0.113.8", false, 11, "192.0.2.254", 11, "192.0.2.254"},
        {"10.0.0.2", "203.0.113.9", false, 3, "192.0.2.254", 3, "192.0.2.254"},
        {"10.0.0.2", "203.0.113.10", false, ICMP_MANAGER_TIMEOUT_TYPE, "203.0.113.10", -1, ""},
        {"10.0.0.2", "203.0.113.11", false, 0, "0.0.0.0", -1, ""},
        {"10.0.0.2", "203.0.113.12", false, 0, "2001:db8::12", 0, "203.0.113.12"},
        {"fd00::2", "2001:db8::7", true, 129, "2001:db8::7", 129, "2001:db8::7"},
        {"fd00::2", "2001:db8::8", true, 3, "2001:db8::fe", 3, "2001:db8::fe"},
        {"fd00::2", "2001:db8::9", true, 1, "2001:db8::fe", 1, "2001:db8::fe"},
    };
    uint8_t seq = 0;
    for (const auto& c : cases) {
        s.owner.outputs.clear();
        s.owner.echo_requests.clear();
        // A new sequence number for each row keeps its request distinct from those before it.
        ++seq;
        s.input(packet(ip(c.client), ip(c.target), c.v6 ? PROTO_ICMP6 : PROTO_ICMP,
                       icmp_echo(c.v6, {0x44, 0x55}, {0, seq}, Bytes(32, seq))));
        ASSERT_EQ(s.owner.echo_requests.size(), 1u) << c.target;
        IcmpEchoReply reply;
        reply.peer = SocketAddress(c.reply_peer, 0);
        reply.id = s.owner.echo_requests[0].id;
        reply.seqno = s.owner.echo_requests[0].seqno;
        reply.type = c.reply_type;
        tcpip_process_icmp_reply(s.ctx, &reply);
        // Silence towards the client must still settle the request; the checks after the loop show
        // that these rows leave neither an entry nor a packet behind.
        if (c.out_type < 0) {
            EXPECT_TRUE(s.owner.outputs.empty()) << c.target;
            continue;
        }
        ASSERT_EQ(s.owner.outputs.size(), 1u) << c.target;
        const Parsed out = parse(s.owner.outputs[0].second);
        EXPECT_EQ(out.icmp_type(), c.out_type) << c.target;
        EXPECT_EQ(out.src, c.out_src) << c.target;
        EXPECT_EQ(out.dst, c.client) << c.target;
    }
    EXPECT_TRUE(s.ctx->icmp_requests.empty());
    EXPECT_EQ(s.packets.released, std::size(cases));
}

TEST(TcpipIcmp, RefusedEchoRequestIsDropped) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The owner is asked once and refuses. Nothing will ever answer this request, so it must not
    // stay in the table and its packet is released right away.
    s.owner.echo_result = -1;
    s.input(packet(ip("10.0.0.2"), ip("203.0.113.1"), PROTO_ICMP, icmp_echo(false, {0, 1}, {0, 1})));
    EXPECT_EQ(s.owner.echo_requests.size(), 1u);
    EXPECT_TRUE(s.ctx->icmp_requests.empty());
    EXPECT_EQ(s.packets.released, 1u);
}

}  // namespace
}  // namespace hc

namespace hc {
namespace {

using namespace tcpiptest;

// Completes a handshake of a hand-built client without window scaling; returns the connection id
// and the stack's next sequence number.
std::pair<uint64_t, uint32_t> handshake(Stack& s, uint16_t port) {
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP, tcp_segment(port, 80, 1000, 0, TCP_SYN_FLAG)));
    // The last request is the one the SYN just caused; earlier connections leave theirs in the
    // list. The port must be new to the stack, or the SYN would belong to an existing connection.
    const uint64_t id = s.owner.requests.back().id;
    tcpip_complete_connect_request(s.ctx, id, TCPIP_ACT_FORWARD);
    const Parsed synack = parse(s.owner.outputs.back().second);
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP,
                   tcp_segment(port, 80, 1001, synack.tcp_seq() + 1, TCP_ACK_FLAG)));
    // The SYN-ACK takes up one sequence number, so the stack's first data byte has the next one.
    // Callers use it as their acknowledgement number.
    return {id, synack.tcp_seq() + 1};
}

TEST(TcpipTcp, BufferSizesApplyToAcceptedConnections) {
    Stack s;
    s.params.tcp_send_buffer_size = 10000;
    s.params.tcp_receive_buffer_size = 1048576;
    ASSERT_NE(s.open(), nullptr);
    const auto [id, seq] = handshake(s, 41000);
    ASSERT_EQ(s.owner.accepted, std::vector<uint64_t>{id});
    EXPECT_EQ(tcpip_get_flow_control_info(s.ctx, id).send_buffer_size, 10000u);
    // Without window scaling the ceiling does not apply: the window stays 65535 and a close after
    // everything was consumed is a FIN, not a reset.
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP,
                   tcp_segment(41000, 80, 1001, seq, TCP_ACK_FLAG | TCP_PSH_FLAG, 65535, {}, Bytes(100, 'x'))));
    EXPECT_EQ(s.owner.received[id].size(), 100u);
    EXPECT_EQ(s.ctx->tcp_by_id[id]->pcb->rcv_wnd, 65535u);
    // The packets of the handshake and the data are removed, so that the flags gathered below come
    // from the close alone.
    s.owner.outputs.clear();
    tcpip_close_connection(s.ctx, id, true);
    bool fin = false;
    bool rst = false;
    for (const auto& [family, pkt] : s.owner.outputs) {
        fin |= (parse(pkt).tcp_flags() & TCP_FIN_FLAG) != 0;
        rst |= (parse(pkt).tcp_flags() & TCP_RST_FLAG) != 0;
    }
    EXPECT_TRUE(fin);
    EXPECT_FALSE(rst);
    // The send buffer limits what one send takes.
    const auto second = handshake(s, 41001);
    const std::string data(30000, 'd');
    // 10000 of the 30000 bytes are taken. The client acknowledges nothing, so the buffer stays
    // full and has 0 bytes free.
    EXPECT_EQ(tcpip_send(s.ctx, second.first, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 10000);
    EXPECT_EQ(tcpip_get_flow_control_info(s.ctx, second.first).send_buffer_size, 0u);
}

// On an interface that takes TCP segments larger than its MTU, a segment that does not fit the
// client's window, with nothing in flight, goes out at once cut to the window, as segments of the
// client's size would, not only when the persist timer fires.
TEST(TcpipTcp, LargeSegmentThatDoesNotFitTheWindowIsCutToIt) {
    Stack s;
    ASSERT_NE(s.open(), nullptr);
    // The flag has to be set before the connection exists, as the segment size checked below is
    // settled during the handshake.
    netif_set_flags(s.ctx->nif, NETIF_FLAG_TCP_LARGE);
    // The TCP option for the maximum segment size: kind 2, length 4, value 0x05b4 = 1460.
    const Bytes mss_1460{2, 4, 0x05, 0xb4};
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP,
                   tcp_segment(42000, 80, 1000, 0, TCP_SYN_FLAG, 65535, mss_1460)));
    const uint64_t id = s.owner.requests.back().id;
    tcpip_complete_connect_request(s.ctx, id, TCPIP_ACT_FORWARD);
    const uint32_t first = parse(s.owner.outputs.back().second).tcp_seq() + 1;
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP, tcp_segment(42000, 80, 1001, first, TCP_ACK_FLAG)));
    // A guard for the test itself: with segments of the client's size the large-segment path would
    // not be reached and the rest would prove nothing.
    ASSERT_GT(s.ctx->tcp_by_id[id]->pcb->mss, 1460u);
    // Payload lengths of the captured TCP packets. The upper half of byte 12 is the header length
    // in words of 4 bytes, so 0x50 means 20. Segments of no more than 20 bytes are bare headers
    // and are skipped.
    auto data_lengths = [&] {
        std::vector<size_t> lengths;
        for (const auto& [family, pkt] : s.owner.outputs) {
            const Parsed p = parse(pkt);
            if (p.proto == PROTO_TCP && p.l4.size() > 20) {
                lengths.push_back(p.l4.size() - size_t(p.l4[12] >> 4) * 4);
            }
        }
        return lengths;
    };
    const std::string data(30000, 'd');
    s.owner.outputs.clear();
    ASSERT_EQ(tcpip_send(s.ctx, id, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 30000);
    s.pump_once();
    // One segment larger than the client's: the interface cuts it.
    EXPECT_EQ(data_lengths(), std::vector<size_t>{30000});
    // Everything acknowledged, the window down to 10000: the next 30000 bytes leave as 10000 now.
    s.input(packet(ip("10.0.0.2"), ip("192.0.2.80"), PROTO_TCP,
                   tcp_segment(42000, 80, 1001, first + 30000, TCP_ACK_FLAG, 10000)));
    s.owner.outputs.clear();
    // The send buffer takes all 30000 bytes although the window admits 10000; the send result
    // tells nothing about what has left.
    ASSERT_EQ(tcpip_send(s.ctx, id, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 30000);
    s.pump_once();
    // One segment of exactly the window's size must be out after a single pump. An empty list
    // would mean that the data waits for the persist timer.
    EXPECT_EQ(data_lengths(), std::vector<size_t>{10000});
}

}  // namespace
}  // namespace hc
