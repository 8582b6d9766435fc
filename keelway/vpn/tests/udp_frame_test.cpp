/*
 * Checks the byte layouts of tunnel addresses, UDP frames and ICMP echo records, and drives the
 * streaming reader of reply frames. The codec tests build a value, compare its bytes with a
 * hand-written hex layout, then decode it and compare the fields. The reader tests build frames
 * with the same encoder, feed them in pieces to a UdpFrameReader, and compare the event strings
 * that ReaderFixture records from the reader's callbacks. The flow table in the fixture decides
 * whether a payload is delivered or skipped.
 */
#include "keelway/vpn/udp_frame.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/vpn/icmp_records.h"

namespace hc {
namespace {

// Spaces are dropped before decoding, so an expected layout can be grouped by field. Only the
// space character is removed; other separators would reach the decoder.
Uint8Vector hex(std::string_view text) {
    std::string clean;
    for (char c : text) {
        if (c != ' ') {
            clean += c;
        }
    }
    return utils::decode_from_hex(clean);
}
std::string to_hex(Uint8View bytes) {
    return utils::encode_to_hex(bytes);
}
// Callers pass string literals, so the characters behind the view last for the whole test.
Uint8View view(std::string_view s) {
    return utils::as_bytes(s);
}

TEST(TunnelAddress, SixteenByteForm) {
    struct Case {
        SocketAddress address;
        const char* bytes;
        std::string read_back;
    };
    std::vector<Case> cases{
        {SocketAddress("127.0.0.1", 1), "000000000000000000000000 7f000001", "127.0.0.1:1"},
        {SocketAddress("::ffff:192.0.2.1", 1), "000000000000000000000000 c0000201", "192.0.2.1:1"},
        {SocketAddress("::1", 1), "00000000000000000000000000000001", "[::1]:1"},
        {SocketAddress("2001:db8::5", 1), "20010db8000000000000000000000005", "[2001:db8::5]:1"},
        {SocketAddress("0.0.0.0", 1), "00000000000000000000000000000000", "0.0.0.0:1"},
        // IPv4-compatible IPv6 texts read back as IPv4: the form has no room for the difference.
        {SocketAddress("::2", 1), "00000000000000000000000000000002", "0.0.0.2:1"},
        {SocketAddress(), "00000000000000000000000000000000", "0.0.0.0:1"},
    };
    for (const auto& c : cases) {
        uint8_t out[TUNNEL_ADDRESS_SIZE];
        write_tunnel_address(out, c.address);
        // Decoding the expected text and encoding it again gives both sides the same spelling,
        // without the grouping spaces.
        EXPECT_EQ(to_hex({out, sizeof(out)}), to_hex(hex(c.bytes))) << c.address.str();
        // The port is not part of the sixteen bytes. The reader gets it as an argument, which is
        // why even the default address reads back with port 1.
        EXPECT_EQ(read_tunnel_address(out, 1).str(), c.read_back) << c.address.str();
    }
    // The loopback exception must not depend on the port, so it is tried again with port 0.
    uint8_t loop6[16] = {};
    loop6[15] = 1;
    EXPECT_TRUE(read_tunnel_address(loop6, 0).is_ipv6());
}

TEST(UdpFrame, ClientFramesByteExact) {
    SocketAddress client("10.0.0.2", 0x1234);
    SocketAddress remote("2001:db8::1", 53);
    Uint8Vector frame = make_udp_request_frame(client, remote, "app", view("xyz"));
    // The big-endian length does not count its own four bytes: two addresses with ports (2 * 18),
    // one name-length byte, 3 name bytes and 3 payload bytes give 43, or 0x2b.
    EXPECT_EQ(to_hex(frame), to_hex(hex("0000002b"
                                        "000000000000000000000000 0a000002 1234"
                                        "20010db8000000000000000000000001 0035"
                                        "03 617070 78797a")));
    // An empty name: N = 0 and the length counts 37 + P.
    Uint8Vector empty = make_udp_request_frame(client, remote, "", view("xyz"));
    EXPECT_EQ(empty.size(), 44U);
    EXPECT_EQ(to_hex(Uint8View{empty}.first(4)), "00000028");
    // Offset 40 is the name-length byte: 4 bytes of length plus two 18-byte endpoints. The name
    // starts at 41, and with an empty name the payload does.
    EXPECT_EQ(empty[40], 0);
    EXPECT_EQ(to_hex(Uint8View{empty}.subspan(41)), "78797a");

    // A 300-byte name goes out as its first 255 bytes.
    std::string name;
    for (int i = 0; i < 300; ++i) {
        name += char('a' + i % 26);
    }
    Uint8Vector cut = make_udp_request_frame(client, remote, name, view("PAYLOAD"));
    ASSERT_EQ(cut.size(), 41U + 255 + 7);
    EXPECT_EQ(cut[40], 255);
    // The length must count the shortened name, not the 300 bytes passed in: 37 + 255 + 7 is 299,
    // or 0000012b. Otherwise the receiver would look for the frame's end in the wrong place.
    EXPECT_EQ(to_hex(Uint8View{cut}.first(4)), fmt::format("{:08x}", 37 + 255 + 7));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&cut[41]), 255), name.substr(0, 255));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&cut[41 + 255]), 7), "PAYLOAD");

    auto decoded = decode_udp_request_frame(cut);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->client, client);
    EXPECT_EQ(decoded->remote, remote);
    EXPECT_EQ(decoded->app_name, name.substr(0, 255));
    EXPECT_EQ(to_hex(decoded->payload), to_hex(view("PAYLOAD")));
    // One byte short, one byte too many, a name longer than the frame: no frame.
    for (size_t drop : {size_t{1}, cut.size() - 41}) {
        // The second drop leaves just the 41 fixed bytes, whose name-length byte still announces
        // 255 bytes that are not there.
        EXPECT_FALSE(decode_udp_request_frame(Uint8View{cut}.first(cut.size() - drop)).has_value()) << drop;
    }
    Uint8Vector longer = cut;
    longer.push_back(0);
    EXPECT_FALSE(decode_udp_request_frame(longer).has_value());
    // Here the length field agrees with the 41-byte frame, so only the check of the name length
    // against the remaining bytes can reject it.
    Uint8Vector short_name = make_udp_request_frame(client, remote, "", {});
    short_name[40] = 1;
    EXPECT_FALSE(decode_udp_request_frame(short_name).has_value());
}

TEST(UdpFrame, ReplyHeadsAndLengths) {
    Uint8Vector frame =
        make_udp_reply_frame(SocketAddress("127.0.0.1", 5353), SocketAddress("127.0.0.1", 40000), view("answer"));
    EXPECT_EQ(to_hex(frame), to_hex(hex("0000002a"
                                        "000000000000000000000000 7f000001 14e9"
                                        "000000000000000000000000 7f000001 9c40"
                                        "616e73776572")));
    // The decoder gets a bare pointer with no size, so the caller must have the whole 40-byte head
    // at hand.
    UdpReplyHead head = decode_udp_reply_head(frame.data());
    EXPECT_EQ(head.length, 42U);
    EXPECT_EQ(head.remote, SocketAddress("127.0.0.1", 5353));
    EXPECT_EQ(head.client, SocketAddress("127.0.0.1", 40000));
    EXPECT_TRUE(head.client.is_ipv4());
    // Valid lengths run from 36, the two endpoints with an empty payload, to 36 + 65527 = 65563.
    // Both limits are tried together with the value just outside each.
    for (auto [length, valid] : std::vector<std::pair<uint32_t, bool>>{
             {35, false}, {36, true}, {65563, true}, {65564, false}, {0, false}, {0xffffffff, false}}) {
        EXPECT_EQ(udp_frame_length_valid(length), valid) << length;
    }
    EXPECT_EQ(UDP_FRAME_MAX_PAYLOAD, 65527U);
}

// The reader, with a table of flows keyed by the client port.
struct ReaderFixture {
    // The reader's handler keeps a pointer to this fixture, so a fixture must stay where it was
    // built while its reader is in use.
    std::map<uint16_t, uint64_t> flows;
    std::vector<std::string> events;
    // Runs after the datagram event has been recorded, so a hook that resets the reader still
    // leaves that event in the list.
    std::function<void(uint64_t)> on_datagram_hook;
    UdpFrameReader reader{UdpFrameReader::Handler{
        this,
        [](void* arg, const UdpReplyHead& head) -> std::optional<uint64_t> {
            auto* self = static_cast<ReaderFixture*>(arg);
            // Recorded before the lookup, so a frame for an unknown client port still leaves a
            // head event but no datagram event.
            self->events.push_back(
                fmt::format("head {}->{} len={}", head.remote.str(), head.client.str(), head.length));
            auto it = self->flows.find(head.client.port());
            return it == self->flows.end() ? std::nullopt : std::optional<uint64_t>{it->second};
        },
        [](void*, uint64_t) {},
        [](void* arg, uint64_t flow, Uint8View payload) {
            auto* self = static_cast<ReaderFixture*>(arg);
            // Payloads over 16 bytes are logged as their size, which keeps the largest datagram
            // readable as "<65527>".
            self->events.push_back(fmt::format(
                "datagram {} {}", flow, payload.size() <= 16 ? to_hex(payload) : fmt::format("<{}>", payload.size())));
            if (self->on_datagram_hook) {
                self->on_datagram_hook(flow);
            }
        },
        [](void* arg, uint32_t length) {
            static_cast<ReaderFixture*>(arg)->events.push_back(fmt::format("bad {}", length));
        },
    }};
};

TEST(UdpFrameReader, AnyChunking) {
    SocketAddress remote("127.0.0.1", 53);
    Uint8Vector a = make_udp_reply_frame(remote, SocketAddress("127.0.0.1", 1000), view("first"));
    Uint8Vector b = make_udp_reply_frame(remote, SocketAddress("127.0.0.1", 2000), view("skipped"));
    Uint8Vector c = make_udp_reply_frame(remote, SocketAddress("127.0.0.1", 1000), {});
    Uint8Vector d = make_udp_reply_frame(remote, SocketAddress("127.0.0.1", 1000), view("last"));
    Uint8Vector all;
    for (const auto* f : {&a, &b, &c, &d}) {
        all.insert(all.end(), f->begin(), f->end());
    }
    const std::vector<std::string> expected{
        "head 127.0.0.1:53->127.0.0.1:1000 len=41",
        "datagram 7 6669727374",
        "head 127.0.0.1:53->127.0.0.1:2000 len=43",
        "head 127.0.0.1:53->127.0.0.1:1000 len=36",
        "datagram 7 ",
        "head 127.0.0.1:53->127.0.0.1:1000 len=40",
        "datagram 7 6c617374",
    };
    // The last size repeats until the input ends. With {39, 41, 3} the first chunk stops one byte
    // short of a head; the second finishes that head, carries the 5-byte payload and ends 35 bytes
    // into the next head.
    std::vector<std::vector<size_t>> chunkings{{all.size()}, {10, 20, 10}, {1}, {7}, {39, 41, 3}, {45}};
    for (const auto& sizes : chunkings) {
        ReaderFixture f;
        // Port 2000 has no flow, so the second frame's payload must be consumed silently for the
        // third head to be found.
        f.flows = {{1000, 7}};
        size_t pos = 0;
        size_t i = 0;
        while (pos < all.size()) {
            size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], all.size() - pos);
            f.reader.feed(Uint8View{all}.subspan(pos, n));
            pos += n;
        }
        // The events must be identical for every chunking: a payload split over several feeds
        // still arrives as one datagram, and an empty payload is delivered too.
        EXPECT_EQ(f.events, expected) << fmt::format("{}", fmt::join(sizes, ","));
        EXPECT_EQ(f.reader.state(), UdpFrameReader::READ_HEAD);
    }
}

TEST(UdpFrameReader, LengthLimits) {
    SocketAddress remote("::1", 53);
    SocketAddress client("::1", 1000);
    ReaderFixture f;
    f.flows = {{1000, 1}};
    Uint8Vector biggest = make_udp_reply_frame(remote, client, Uint8Vector(UDP_FRAME_MAX_PAYLOAD, 0xab));
    f.reader.feed(biggest);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(f.events, (std::vector<std::string>{"head [::1]:53->[::1]:1000 len=65563", "datagram 1 <65527>"}));

    // Too long, too short: the 40-byte head is dropped and reading goes on right behind it.
    for (uint32_t bad : {65564U, 35U, 0U}) {
        f.events.clear();
        Uint8Vector frame = make_udp_reply_frame(remote, client, view("zz"));
        frame[0] = uint8_t(bad >> 24);
        frame[1] = uint8_t(bad >> 16);
        frame[2] = uint8_t(bad >> 8);
        frame[3] = uint8_t(bad);
        Uint8Vector next = make_udp_reply_frame(remote, client, view("ok"));
        // The "zz" payload is cut off because the reader takes the byte after a rejected head as
        // the start of the next one. Left in place, those two bytes would shift the following
        // frame.
        frame.resize(UDP_FRAME_HEAD_SIZE);
        frame.insert(frame.end(), next.begin(), next.end());
        f.reader.feed(frame);
        EXPECT_EQ(f.events, (std::vector<std::string>{fmt::format("bad {}", bad), "head [::1]:53->[::1]:1000 len=38",
                                                      "datagram 1 6f6b"}))
            << bad;
    }
}

TEST(UdpFrameReader, FlowGoneOrResetDuringDelivery) {
    SocketAddress remote("127.0.0.1", 53);
    SocketAddress client("127.0.0.1", 1000);
    Uint8Vector frame = make_udp_reply_frame(remote, client, view("0123456789"));
    ReaderFixture f;
    f.flows = {{1000, 3}};
    // 45 bytes are the 40-byte head and half of the ten payload bytes, so the reader stops in the
    // middle of a payload.
    f.reader.feed(Uint8View{frame}.first(45));
    EXPECT_EQ(f.reader.state(), UdpFrameReader::READ_PAYLOAD);
    f.reader.forget_flow(4);
    EXPECT_EQ(f.reader.state(), UdpFrameReader::READ_PAYLOAD);
    // Forgetting the flow being read turns the rest of its payload into bytes to skip, so the
    // stream stays aligned; forgetting another flow changes nothing.
    f.reader.forget_flow(3);
    EXPECT_EQ(f.reader.state(), UdpFrameReader::SKIP_PAYLOAD);
    Uint8Vector rest(frame.begin() + 45, frame.end());
    Uint8Vector again = make_udp_reply_frame(remote, client, view("x"));
    rest.insert(rest.end(), again.begin(), again.end());
    f.reader.feed(rest);
    // The table still maps port 1000 to flow 3, so the next frame is looked up afresh and
    // delivered.
    EXPECT_EQ(f.events.back(), "datagram 3 78");

    // A reset from inside a delivery drops the rest of the input.
    f.events.clear();
    f.on_datagram_hook = [&f](uint64_t) { f.reader.reset(); };
    Uint8Vector two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    f.reader.feed(two);
    // The head and datagram of the first frame are the two events; the second frame, though in the
    // same feed, leaves none.
    EXPECT_EQ(f.events.size(), 2U);
    EXPECT_EQ(f.reader.state(), UdpFrameReader::READ_HEAD);
}

TEST(IcmpRecords, ByteExact) {
    IcmpEchoRequest request;
    request.peer = SocketAddress("192.0.2.1", 0);
    request.id = 0x1234;
    request.seqno = 7;
    request.ttl = 64;
    request.data_size = 56;
    IcmpRequestRecord record = encode_icmp_echo_request(request);
    // The fields are id, address, sequence number, TTL and data size, 23 bytes in all: 0x40 is 64
    // and 0x0038 is 56.
    EXPECT_EQ(to_hex(record), to_hex(hex("1234 000000000000000000000000 c0000201 0007 40 0038")));
    IcmpEchoRequest back = decode_icmp_echo_request(record.data());
    EXPECT_EQ(back.peer, request.peer);
    EXPECT_EQ(back.id, request.id);
    EXPECT_EQ(back.seqno, request.seqno);
    EXPECT_EQ(back.ttl, request.ttl);
    EXPECT_EQ(back.data_size, request.data_size);

    IcmpEchoReply reply;
    reply.peer = SocketAddress("2001:db8::9", 0);
    reply.id = 0xbeef;
    reply.seqno = 0x0102;
    reply.type = 129;
    reply.code = 0;
    IcmpReplyRecord r = encode_icmp_echo_reply(reply);
    // In a reply, type and code come before the sequence number, unlike the request, where it
    // follows the address directly. Type 129 is 0x81.
    EXPECT_EQ(to_hex(r), to_hex(hex("beef 20010db8000000000000000000000009 81 00 0102")));
    IcmpEchoReply rb = decode_icmp_echo_reply(r.data());
    EXPECT_EQ(rb.peer, reply.peer);
    // The record has no room for a port, so a decoded peer has port 0. The peers above are built
    // with port 0 for the comparisons to hold.
    EXPECT_EQ(rb.peer.port(), 0);
    EXPECT_EQ(rb.id, reply.id);
    EXPECT_EQ(rb.seqno, reply.seqno);
    EXPECT_EQ(rb.type, reply.type);
    EXPECT_EQ(rb.code, reply.code);

    IcmpReplyRecord zeros{};
    IcmpEchoReply z = decode_icmp_echo_reply(zeros.data());
    EXPECT_TRUE(z.peer.is_ipv4());
    EXPECT_EQ(z.peer.str(), "0.0.0.0:0");
}

}  // namespace
}  // namespace hc
