/*
 * Checks that DNS messages keep their boundaries over TCP, where each follows a two-byte
 * big-endian length, and travel unchanged as UDP datagrams. The buffer tests feed hand-made chunks
 * to TcpDnsBuffer. The send and receive tests use a RecordingSocket: the test starts a coroutine,
 * plays reads or a close into the socket, and looks at the result between those events. The
 * remaining tests use real sockets and local DNS servers, with the coroutines run on the fixture's
 * event loop.
 */
#include "keelway/dns/net/dns_framing.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/net/tcp_stream.h"
#include "keelway/dns/net/udp_socket.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/recording_socket.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::RecordingSocket;

// The casts keep the low eight bits of each half: 1000 is 0x03e8 and gives 0x03, 0xe8. Nothing
// here checks the length, so a message must stay within 65535 bytes to get a true prefix.
Bytes framed(const Bytes& message) {
    Bytes out{uint8_t(message.size() >> 8), uint8_t(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Feeds the chunks as a reader does (store, extract, store the rest again) and returns
// every message in order.
std::vector<Bytes> reassemble(TcpDnsBuffer& buffer, const std::vector<Bytes>& chunks) {
    std::vector<Bytes> out;
    for (const Bytes& chunk : chunks) {
        std::span<const uint8_t> rest = chunk;
        // One pass takes at most one message, because store stops at a message's end and hands
        // back what follows. For a chunk of 14 + 5 bytes the first pass yields the 12-byte message
        // and leaves 5 bytes, and the second pass yields the 3-byte one. Extracting before the
        // next store frees the buffer for the following message.
        do {
            rest = buffer.store(rest);
            if (auto m = buffer.extract_packet()) {
                out.push_back(std::move(*m));
            }
        } while (!rest.empty());
    }
    return out;
}

TEST(TcpDnsBuffer, ReassemblyTable) {
    Bytes twelve(12, 0xab);
    Bytes three{1, 2, 3};
    // A length of 1000 needs both prefix bytes (0x03, 0xe8), while the other lengths in the table
    // have a zero high byte.
    Bytes big(1000, 7);
    Bytes f12 = framed(twelve);
    struct Case {
        const char* what;
        std::vector<Bytes> chunks;
        std::vector<Bytes> messages;
    } cases[] = {
        {"one message, one chunk", {f12}, {twelve}},
        {"prefix split 1 + rest", {{f12[0]}, Bytes(f12.begin() + 1, f12.end())}, {twelve}},
        {"last prefix byte with part of the message",
         {{f12[0]}, Bytes(f12.begin() + 1, f12.begin() + 5), Bytes(f12.begin() + 5, f12.end())},
         {twelve}},
        {"two messages in one chunk", {concat({f12, framed(three)})}, {twelve, three}},
        {"message of length 0", {framed({})}, {Bytes{}}},
        {"length 0 with a split prefix, then the next message",
         {{0}, concat({Bytes{0}, framed(three)})},
         {Bytes{}, three}},
        {"length 0 between two messages", {concat({framed(three), framed({}), framed(three)})}, {three, {}, three}},
        {"incomplete message", {Bytes(f12.begin(), f12.end() - 1)}, {}},
        {"large message", {framed(big)}, {big}},
    };
    for (const Case& c : cases) {
        // Each case gets its own buffer, since the incomplete case leaves 11 of 12 bytes stored
        // and they would run into the next case.
        TcpDnsBuffer buffer;
        EXPECT_EQ(reassemble(buffer, c.chunks), c.messages) << c.what;
    }
}

TEST(TcpDnsBuffer, OneByteAtATime) {
    // The stream is 14 + 2 + 302 = 318 bytes, so 318 chunks. The empty message is complete on its
    // second prefix byte, so it must come out then, without waiting for a body byte. The length
    // 300 (0x012c) also has its two significant prefix bytes arrive apart.
    Bytes stream = concat({framed(Bytes(12, 1)), framed({}), framed(Bytes(300, 2))});
    std::vector<Bytes> chunks;
    for (uint8_t b : stream) {
        chunks.push_back({b});
    }
    TcpDnsBuffer buffer;
    EXPECT_EQ(reassemble(buffer, chunks), (std::vector<Bytes>{Bytes(12, 1), Bytes{}, Bytes(300, 2)}));
}

TEST(TcpDnsBuffer, StoreReturnsTheBytesAfterTheMessage) {
    TcpDnsBuffer buffer;
    // The tail {0, 1, 5} is itself a whole framed message of one byte. Getting it back untouched
    // shows that store stops at the first message even when more could be parsed.
    Bytes chunk = concat({framed({9, 9}), Bytes{0, 1, 5}});
    std::span<const uint8_t> rest = buffer.store(chunk);
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{0, 1, 5}));
    EXPECT_EQ(buffer.extract_packet(), (Bytes{9, 9}));
    // The first extraction empties the buffer, and the tail was never stored, so there is nothing
    // left to take out.
    EXPECT_FALSE(buffer.extract_packet().has_value());
}

TEST(TcpDnsBuffer, ReservesAtLeast512BytesOrTheAnnouncedLength) {
    TcpDnsBuffer split;
    // One byte is only the high half of the length, so the size to reserve is not known yet.
    split.store(Bytes{0});
    EXPECT_GE(split.capacity(), 512u);  // a split prefix first gets 512 bytes
    // The 12 completes the prefix 0x000c and the 1 is the first of twelve body bytes. The small
    // announced length must not bring the capacity below 512.
    split.store(Bytes{12, 1});
    EXPECT_GE(split.capacity(), 512u);
    TcpDnsBuffer large;
    large.store(Bytes{0x07, 0xd0, 1});  // 2000 bytes announced
    EXPECT_GE(large.capacity(), 2000u);
    TcpDnsBuffer small;
    small.store(Bytes{0, 3, 1});
    EXPECT_GE(small.capacity(), 512u);
}

TEST(SendDnsPacket, FramesOnTcpAndSendsDatagramsUnchanged) {
    RecordingSocket tcp{utils::TP_TCP};
    Bytes twelve(12, 0x42);
    EXPECT_EQ(send_dns_packet(&tcp, twelve), nullptr);
    ASSERT_EQ(tcp.sent.size(), 1u);  // one send per message
    // Twelve bytes of message plus the two of the prefix, handed over in the same send.
    EXPECT_EQ(tcp.sent[0].size(), 14u);
    EXPECT_EQ(tcp.sent[0][0], 0x00);
    EXPECT_EQ(tcp.sent[0][1], 0x0c);

    // 65535 (0xffff) is the largest length that two bytes can hold, so it must still go out.
    Bytes largest(65535, 1);
    EXPECT_EQ(send_dns_packet(&tcp, largest), nullptr);
    EXPECT_EQ(tcp.sent[1][0], 0xff);
    EXPECT_EQ(tcp.sent[1][1], 0xff);

    // Cut to 16 bits, 70000 would be announced as 4464 and the reader would lose the message
    // boundaries, so the call must fail before anything reaches the socket.
    Error<SocketError> err = send_dns_packet(&tcp, Bytes(70000, 1));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code(), SE_INVALID_SOCKET_PARAMETERS);
    EXPECT_EQ(tcp.sent.size(), 2u);  // nothing sent

    RecordingSocket udp{utils::TP_UDP};
    EXPECT_EQ(send_dns_packet(&udp, twelve), nullptr);
    EXPECT_EQ(udp.sent, (std::vector<Bytes>{twelve}));
}

template <typename T>
struct Captured {
    // Empty until the coroutine has finished. With a Result inside, this separates "still waiting"
    // from "finished with an error", which is why the tests check has_value on two levels.
    std::optional<T> value;
};

TEST(ReceiveDnsPacket, CloseBeforeAWholeMessageGivesAnEmptyMessage) {
    // The AioSocket takes ownership through SocketPtr. The raw pointer is kept to play events and
    // is good only while aio lives.
    auto* raw = new RecordingSocket(utils::TP_TCP);
    AioSocket aio{SocketPtr{raw}};
    Captured<Result<Bytes, SocketError>> got;
    coro::detach(receive_dns_packet(&aio, 3s), [&](Result<Bytes, SocketError> r) { got.value.emplace(std::move(r)); });
    // The timeout is already recorded before any event is played, so detach has run the coroutine
    // up to its first wait.
    EXPECT_EQ(raw->timeouts, (std::vector<std::chrono::microseconds>{3s}));
    // The prefix announces five bytes and two arrive, so the coroutine has to keep waiting.
    raw->play_read({0, 5, 1, 2});
    EXPECT_FALSE(got.value.has_value());
    // A close with a null error is an orderly end: the two bytes received are dropped, and the
    // result is a value holding no bytes, not an error.
    raw->play_close(nullptr);
    ASSERT_TRUE(got.value.has_value());
    ASSERT_TRUE(got.value->has_value());
    EXPECT_TRUE(got.value->value().empty());
}

TEST(ReceiveDnsPacket, ErrorsAndMessagesByProtocol) {
    {
        auto* raw = new RecordingSocket(utils::TP_TCP);
        AioSocket aio{SocketPtr{raw}};
        Captured<Result<Bytes, SocketError>> got;
        coro::detach(receive_dns_packet(&aio, std::nullopt),
                     [&](Result<Bytes, SocketError> r) { got.value.emplace(std::move(r)); });
        raw->play_read(concat({framed({1, 2, 3}), framed({4})}));
        ASSERT_TRUE(got.value.has_value() && got.value->has_value());
        EXPECT_EQ(got.value->value(), (Bytes{1, 2, 3}));
        // Once the first message is delivered the read callback must be gone, or later bytes would
        // be passed to a coroutine that has ended.
        EXPECT_EQ(raw->callbacks.on_read, nullptr);
    }
    {
        auto* raw = new RecordingSocket(utils::TP_UDP);
        AioSocket aio{SocketPtr{raw}};
        Captured<Result<Bytes, SocketError>> got;
        coro::detach(receive_dns_packet(&aio, std::nullopt),
                     [&](Result<Bytes, SocketError> r) { got.value.emplace(std::move(r)); });
        // On TCP these bytes would be a prefix announcing five bytes and the start of a body. On
        // UDP the datagram is the message, so all three come back.
        raw->play_read({0, 5, 1});
        ASSERT_TRUE(got.value.has_value() && got.value->has_value());
        EXPECT_EQ(got.value->value(), (Bytes{0, 5, 1}));
    }
    {
        auto* raw = new RecordingSocket(utils::TP_UDP);
        AioSocket aio{SocketPtr{raw}};
        Captured<Result<Bytes, SocketError>> got;
        coro::detach(receive_dns_packet(&aio, std::nullopt),
                     [&](Result<Bytes, SocketError> r) { got.value.emplace(std::move(r)); });
        // A close that carries an error ends the wait with that same error, unlike the null close
        // in the test above.
        raw->play_close(make_error(SE_TIMED_OUT));
        ASSERT_TRUE(got.value.has_value() && got.value->has_error());
        EXPECT_EQ(got.value->error()->code(), SE_TIMED_OUT);
    }
}

Bytes query_with_id(uint16_t id) {
    return test::make_a_query("a.test", id);
}

// Decodes only replies with the wanted id.
DnsDecodeFunction decode_id(uint16_t id, std::vector<uint16_t>* seen) {
    // The vector is held by plain pointer, so it must outlive the returned function. The id is
    // copied.
    return [id, seen](Bytes message) -> ldns_pkt_ptr {
        ldns_pkt* pkt = nullptr;
        if (ldns_wire2pkt(&pkt, message.data(), message.size()) != LDNS_STATUS_OK) {
            return nullptr;
        }
        // Ownership is taken at once, so the packet is freed on the path that rejects it too.
        ldns_pkt_ptr owner{pkt};
        // Noted before the comparison, so tests can also see the replies that were decoded and
        // then skipped.
        seen->push_back(ldns_pkt_id(pkt));
        return ldns_pkt_id(pkt) == id ? std::move(owner) : nullptr;
    };
}

TEST(ReceiveAndDecodeDnsPacket, SkipsAReplyWithAnotherIdAndReturnsTheNext) {
    for (auto proto : {utils::TP_TCP, utils::TP_UDP}) {
        auto* raw = new RecordingSocket(proto);
        AioSocket aio{SocketPtr{raw}};
        std::vector<uint16_t> seen;
        Captured<Result<ldns_pkt_ptr, SocketError>> got;
        coro::detach(receive_and_decode_dns_packet(&aio, std::nullopt, decode_id(7, &seen)),
                     [&](Result<ldns_pkt_ptr, SocketError> r) { got.value.emplace(std::move(r)); });
        // All three messages arrive in one read here, so after rejecting id 3 the receiver must go
        // on with the bytes it already holds; no further read would come to wake it. For UDP each
        // reply is a read of its own, and the result must still be missing after the first.
        if (proto == utils::TP_TCP) {
            // Both in one chunk, and a third after them that is not read.
            raw->play_read(concat({framed(query_with_id(3)), framed(query_with_id(7)), framed(query_with_id(9))}));
        } else {
            raw->play_read(query_with_id(3));
            EXPECT_FALSE(got.value.has_value());
            raw->play_read(query_with_id(7));
        }
        ASSERT_TRUE(got.value.has_value() && got.value->has_value()) << proto;
        ASSERT_NE(got.value->value(), nullptr);
        EXPECT_EQ(ldns_pkt_id(got.value->value().get()), 7);
        // Id 9 is absent on TCP, which shows that decoding stops at the first accepted reply.
        EXPECT_EQ(seen, (std::vector<uint16_t>{3, 7})) << proto;
    }
}

TEST(ReceiveAndDecodeDnsPacket, CloseBeforeAnyDecodedReplyGivesNull) {
    auto* raw = new RecordingSocket(utils::TP_TCP);
    AioSocket aio{SocketPtr{raw}};
    std::vector<uint16_t> seen;
    Captured<Result<ldns_pkt_ptr, SocketError>> got;
    coro::detach(receive_and_decode_dns_packet(&aio, std::nullopt, decode_id(7, &seen)),
                 [&](Result<ldns_pkt_ptr, SocketError> r) { got.value.emplace(std::move(r)); });
    raw->play_read(framed(query_with_id(3)));
    // The only reply was decoded and refused, so the orderly close gives a successful result with
    // a null packet. Callers have to test the pointer as well as the result.
    raw->play_close(nullptr);
    ASSERT_TRUE(got.value.has_value() && got.value->has_value());
    EXPECT_EQ(got.value->value(), nullptr);
}

// Real servers: an A query over UDP and over TCP through the awaitable socket.
class DnsExchangeTest : public test::LoopTest {};

coro::Task<Result<Bytes, SocketError>> exchange(EventLoop* loop, utils::TransportProtocol proto, SocketAddress server,
                                                Bytes query) {
    SocketPtr socket;
    if (proto == utils::TP_TCP) {
        socket = std::make_unique<TcpStream>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{});
    } else {
        socket = std::make_unique<UdpSocket>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{});
    }
    // The socket lives in the coroutine frame, so it stays open across both waits and is closed
    // when the exchange ends.
    auto aio = std::make_unique<AioSocket>(std::move(socket));
    AddressVariant peer = server;
    auto connect = aio->connect<Error<SocketError>>({loop, peer, 5s});
    // A non-null error means the connection failed. The query may be sent only after this wait has
    // succeeded, for UDP as for TCP.
    if (Error<SocketError> err = co_await connect) {
        co_return err;
    }
    if (Error<SocketError> err = send_dns_packet(aio.get(), query)) {
        co_return err;
    }
    Result<Bytes, SocketError> reply = co_await receive_dns_packet(aio.get(), 5s);
    co_return reply;
}

coro::Task<Result<ldns_pkt_ptr, SocketError>> exchange_decoded(EventLoop* loop, SocketAddress server, Bytes query,
                                                               std::vector<uint16_t>* seen) {
    auto aio = std::make_unique<AioSocket>(
        std::make_unique<TcpStream>(SocketFactory::SocketParameters{}, Socket::PrepareFdCallback{}));
    AddressVariant peer = server;
    auto connect = aio->connect<Error<SocketError>>({loop, peer, 5s});
    if (Error<SocketError> err = co_await connect) {
        co_return err;
    }
    send_dns_packet(aio.get(), query);
    // The accepted id is read from the query itself, so the two cannot drift apart when a test
    // changes the id.
    DnsDecodeFunction decode = decode_id(test::message_id(query), seen);
    Result<ldns_pkt_ptr, SocketError> reply = co_await receive_and_decode_dns_packet(aio.get(), 5s, decode);
    co_return reply;
}

// Failures become text, so a single string comparison in a test also prints the cause: a socket
// error, or a reply without an address.
std::string first_a(const Result<Bytes, SocketError>& reply) {
    if (!reply.has_value()) {
        return "error: " + reply.error()->str();
    }
    std::vector<std::string> a = test::a_records(reply.value());
    return a.empty() ? "no A record" : a.front();
}

TEST_F(DnsExchangeTest, DnsmasqAnswersOverUdpAndTcp) {
    VARDA_REQUIRE_PROGRAM("dnsmasq");
    test::Dnsmasq server({{"a.test", "192.0.2.17"}, {"b.test", "198.51.100.4"}});
    ASSERT_TRUE(server.ready()) << server.log();
    for (auto proto : {utils::TP_UDP, utils::TP_TCP}) {
        // The two bytes of 0x1234 differ, so an id with its bytes swapped would come back as
        // 0x3412 and be noticed.
        Result<Bytes, SocketError> reply = run(exchange(loop_.get(), proto, server.address(), query_with_id(0x1234)));
        EXPECT_EQ(first_a(reply), "192.0.2.17") << proto;
        if (reply.has_value()) {
            EXPECT_EQ(test::message_id(reply.value()), 0x1234);
        }
        reply = run(exchange(loop_.get(), proto, server.address(), test::make_a_query("b.test", 2)));
        EXPECT_EQ(first_a(reply), "198.51.100.4") << proto;
    }
}

TEST_F(DnsExchangeTest, UnboundAnswersOverUdpAndTcpAndTheDecoderPicksItsReply) {
    VARDA_REQUIRE_PROGRAM("unbound");
    test::Unbound server(std::vector<test::ARecord>{{"a.test", "203.0.113.9"}});
    ASSERT_TRUE(server.ready()) << server.log();
    for (auto proto : {utils::TP_UDP, utils::TP_TCP}) {
        EXPECT_EQ(first_a(run(exchange(loop_.get(), proto, server.address(), query_with_id(77)))), "203.0.113.9")
            << proto;
    }
    std::vector<uint16_t> seen;
    Result<ldns_pkt_ptr, SocketError> decoded =
        run(exchange_decoded(loop_.get(), server.address(), query_with_id(5), &seen));
    ASSERT_TRUE(decoded.has_value()) << decoded.error()->str();
    ASSERT_NE(decoded.value(), nullptr);
    EXPECT_EQ(ldns_pkt_id(decoded.value().get()), 5);
    // One record was configured for the name, so exactly one must be in the answer section.
    EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(decoded.value().get())), 1u);
}

// Asks the test server through an independent client, so a fault in the fixture can be told from
// one in the sockets tested above.
TEST_F(DnsExchangeTest, KdigSeesTheFixtureRecords) {
    VARDA_REQUIRE_PROGRAM("kdig");
    VARDA_REQUIRE_PROGRAM("unbound");
    test::Unbound server(std::vector<test::ARecord>{{"c.test", "192.0.2.99"}});
    ASSERT_TRUE(server.ready()) << server.log();
    for (const char* mode : {"+notcp", "+tcp"}) {
        testsupport::RunResult r = testsupport::run(
            {"kdig", "@127.0.0.1", "-p", std::to_string(server.port()), mode, "+short", "c.test", "A"});
        EXPECT_EQ(r.out, "192.0.2.99\n") << mode << r.err;
    }
}

}  // namespace
}  // namespace hc::dns
