/*
 * Exercises a single plain DNS exchange: first the conversion between ldns packets and wire bytes,
 * then whole requests against a dnsmasq and scripted UDP and TCP peers on loopback. The fixture
 * gives two ways in, one that returns the reply bytes unparsed and one that also parses the reply
 * and judges it. Both wait for the result on the test's thread, so a peer that must answer
 * meanwhile runs in its own thread and is joined before the results are checked. The clock used by
 * the exchange is shared state outside the fixture, so it is restored after each test.
 */
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/net/socket.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "tests/support/test_support.h"

namespace hc::dns::dnscrypt {
namespace {

using namespace std::chrono_literals;
using test::Fd;
using test::TcpListener;
using test::UdpPeer;

// The ID is fixed at 0x1234 so that the encoded packet can be compared byte for byte with one from
// make_a_query, and so that scripted replies can carry it. The returned pointer owns the packet.
ldns_pkt_ptr a_query(const std::string& name) {
    ldns_pkt* pkt = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&pkt, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_set_id(pkt, 0x1234);
    return ldns_pkt_ptr{pkt};
}

// A reply to `query` (wire form) with the given header flags and no records.
std::string empty_reply(const std::string& query, bool truncated) {
    // Copying the query keeps its ID, question and record counts, so the reply matches the
    // request. The query must hold at least the first four header bytes.
    std::string reply = query;
    // Response and recursion-desired bits, giving 0x81, or 0x83 with the truncation bit.
    reply[2] = static_cast<char>(0x81 | (truncated ? 0x02 : 0x00));
    // Recursion available, with response code 0 (no error).
    reply[3] = static_cast<char>(0x80);
    return reply;
}

// Built from iterators, so zero bytes inside a message are kept and it compares directly with the
// strings the peers send and receive.
std::string as_text(const Uint8Vector& bytes) {
    return {bytes.begin(), bytes.end()};
}

class DnsCryptExchange : public test::LoopTest {
protected:
    // The base class goes first because the factory needs its loop.
    void SetUp() override {
        LoopTest::SetUp();
        factory_ = std::make_unique<SocketFactory>(SocketFactory::Parameters{.loop = loop()});
    }
    // A failed ASSERT leaves the test body early, but this still runs, so a replaced clock cannot
    // leak into the next test.
    void TearDown() override {
        set_exchange_clock(nullptr);
        LoopTest::TearDown();
    }

    // Writing moves the buffer's position to the end of the message, the same state in which
    // create_ldns_buffer leaves an encoded packet. The buffer outlives the exchange because run
    // returns only with the result.
    DnsExchangeUnparsedResult exchange(const SocketAddress& address, const Uint8Vector& wire,
                                       utils::TransportProtocol proto, Millis timeout = 5000ms) {
        ldns_buffer_ptr buffer{ldns_buffer_new(wire.size())};
        ldns_buffer_write(buffer.get(), wire.data(), wire.size());
        return run(dns_exchange(loop(), timeout, address, *buffer, factory_.get(), {proto, {}, false}));
    }
    // Unlike the byte form, this one turns a truncated or undecodable reply into an error.
    DnsExchangeResult exchange_pkt(const SocketAddress& address, const ldns_pkt& query, utils::TransportProtocol proto,
                                   Millis timeout = 5000ms) {
        return run(dns_exchange_from_ldns_pkt(loop(), timeout, address, query, factory_.get(), {proto, {}, false}));
    }

    std::unique_ptr<SocketFactory> factory_;
};

TEST(DnsCryptWire, EncodeAndDecode) {
    ldns_pkt_ptr query = a_query("host.example.");
    LdnsEncodeResult encoded = create_ldns_buffer(*query);
    ASSERT_TRUE(encoded.has_value()) << encoded.error()->str();
    Uint8Vector expected = test::make_a_query("host.example.", 0x1234);
    // The message ends at the buffer's position, not at its capacity.
    Uint8Vector wire(ldns_buffer_begin(encoded->get()),
                     ldns_buffer_begin(encoded->get()) + ldns_buffer_position(encoded->get()));
    EXPECT_EQ(wire, expected);

    LdnsDecodeResult decoded = create_ldns_pkt(wire.data(), wire.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(ldns_pkt_id(decoded->get()), 0x1234);

    // Shorter than a header, and a question that runs past the end.
    for (size_t size : {size_t{0}, size_t{5}, size_t{11}, wire.size() - 3}) {
        ldns_pkt* raw = nullptr;
        // The expected text comes from ldns for the same cut, so the test need not know which
        // status each length gives. The query is 30 bytes: 12 of header, 14 of name and 4 of type
        // and class. Cutting 3 leaves 27, which ends after the first byte of the type.
        ldns_status status = ldns_wire2pkt(&raw, wire.data(), size);
        ASSERT_NE(status, LDNS_STATUS_OK) << size;
        LdnsDecodeResult bad = create_ldns_pkt(wire.data(), size);
        ASSERT_TRUE(bad.has_error()) << size;
        EXPECT_EQ(bad.error()->code(), DE_DECODE_ERROR);
        // The message holds the ldns text alone; the short text puts the code's own text in front
        // of it.
        EXPECT_EQ(bad.error()->message(), ldns_get_errorstr_by_id(status));
        EXPECT_EQ(bad.error()->short_str(), std::string{"Can't decode reply: "} + ldns_get_errorstr_by_id(status));
    }
}

TEST(DnsCryptWire, ErrorTexts) {
    struct Case {
        DnsError code;
        const char* text;
    } cases[] = {
        {DE_ENCODE_ERROR, "Can't encode request"},
        {DE_DECODE_ERROR, "Can't decode reply"},
        {DE_ENCRYPT_ERROR, "Error encrypting query for server"},
        {DE_DECRYPT_ERROR, "Error decrypting server reply"},
        {DE_BOOTSTRAP_ERROR, "Failed to resolve address of DNS server"},
        {DE_REPLY_ID_MISMATCH, "Packet ID of reply doesn't match request"},
        {DE_RESPONSE_TRUNCATED, "Response was truncated"},
        {DE_NESTED_DNS_ERROR, "Nested DNS request failed"},
        {DE_SOCKET_ERROR, "Socket error"},
        {DE_OUTBOUND_PROXY_ERROR, "Couldn't connect to outbound proxy"},
        {DE_TIMED_OUT, "Timed out"},
        {DE_SHUTTING_DOWN, "Shutting down"},
        {DE_LOCAL_NETWORK_PERMISSION, "Possibly missing the Local Network permission"},
        {DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION, "Bootstrapping failed, possibly missing the Local Network permission"},
    };
    for (const Case& c : cases) {
        // The number is printed on failure to tell which row of the table it was.
        EXPECT_EQ(code_text(c.code), c.text) << int(c.code);
    }
}

TEST_F(DnsCryptExchange, AnswersOverUdpAndTcp) {
    test::Dnsmasq dnsmasq(std::vector<test::ARecord>{{"host.example", "192.0.2.10"}});
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log();
    // One server answers both protocols, so the results may not differ between them.
    for (utils::TransportProtocol proto : {utils::TP_UDP, utils::TP_TCP}) {
        auto reply = exchange(dnsmasq.address(), test::make_a_query("host.example", 77), proto);
        ASSERT_TRUE(reply.has_value()) << proto << ": " << reply.error()->str();
        EXPECT_EQ(test::message_id(reply->first), 77);
        EXPECT_EQ(test::a_records(reply->first), std::vector<std::string>{"192.0.2.10"});

        ldns_pkt_ptr query = a_query("host.example.");
        auto packet = exchange_pkt(dnsmasq.address(), *query, proto);
        ASSERT_TRUE(packet.has_value()) << proto << ": " << packet.error()->str();
        EXPECT_EQ(ldns_pkt_id(packet->first.get()), 0x1234);
        EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(packet->first.get())), 1U);
    }
}

TEST_F(DnsCryptExchange, TcpMessagesAreLengthPrefixed) {
    TcpListener listener;
    const std::string query = as_text(test::make_a_query("framed.example", 9));
    std::string seen;
    std::thread peer([&] {
        Fd conn = listener.accept_one();
        // Two bytes of length, then the query: this one is 32 bytes, so 34 are read, starting with
        // 0x00 0x20.
        seen = conn.recv_exact(2 + query.size());
        std::string reply = empty_reply(query, false);
        // The length is in network order, high byte first, and does not count itself.
        std::string framed{static_cast<char>(reply.size() >> 8), static_cast<char>(reply.size())};
        framed += reply;
        // The reply arrives in two pieces, split inside the length prefix.
        conn.send_text(framed.substr(0, 1));
        // The pause makes it likely that the first byte is read alone, so the reader has to keep
        // half a prefix until the rest comes.
        std::this_thread::sleep_for(50ms);
        conn.send_text(framed.substr(1));
        conn.recv_some(2s);
    });
    auto reply = exchange(listener.address(), test::make_a_query("framed.example", 9), utils::TP_TCP);
    // The thread writes the received bytes, so they may be read only after the join.
    peer.join();
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    std::string prefix{static_cast<char>(query.size() >> 8), static_cast<char>(query.size())};
    EXPECT_EQ(seen, prefix + query);
    // The prefix has been stripped from the reply.
    EXPECT_EQ(as_text(reply->first), empty_reply(query, false));
}

TEST_F(DnsCryptExchange, TruncatedReply) {
    UdpPeer peer;
    const Uint8Vector wire = test::make_a_query("big.example", 0x1234);
    std::thread answer([&] {
        // Two rounds, one for each of the exchanges below.
        for (int i = 0; i < 2; ++i) {
            if (auto query = peer.receive(10s)) {
                peer.send_back(empty_reply(*query, true));
            }
        }
    });
    // The byte form succeeds and leaves the truncation bit for its caller to see.
    auto bytes = exchange(peer.address(), wire, utils::TP_UDP);
    ldns_pkt_ptr query = a_query("big.example.");
    auto packet = exchange_pkt(peer.address(), *query, utils::TP_UDP);
    answer.join();
    ASSERT_TRUE(bytes.has_value()) << bytes.error()->str();
    EXPECT_EQ(as_text(bytes->first), empty_reply(as_text(wire), true));
    ASSERT_TRUE(packet.has_error());
    EXPECT_EQ(packet.error()->code(), DE_RESPONSE_TRUNCATED);
    // No cause, since the exchange itself worked and the verdict is on the reply's header.
    EXPECT_EQ(packet.error()->cause(), nullptr);
}

TEST_F(DnsCryptExchange, ShortReplyCannotBeDecoded) {
    UdpPeer peer;
    std::thread answer([&] {
        if (peer.receive(10s)) {
            peer.send_back("\x12\x34\x81\x80\x00");
        }
    });
    ldns_pkt_ptr query = a_query("short.example.");
    auto packet = exchange_pkt(peer.address(), *query, utils::TP_UDP);
    answer.join();
    ASSERT_TRUE(packet.has_error());
    EXPECT_EQ(packet.error()->code(), DE_DECODE_ERROR);
    ldns_pkt* raw = nullptr;
    const uint8_t five[5] = {0x12, 0x34, 0x81, 0x80, 0};
    // Both inputs are shorter than the 12-byte header, so ldns gives the expected text itself.
    EXPECT_EQ(packet.error()->message(), ldns_get_errorstr_by_id(ldns_wire2pkt(&raw, five, sizeof five)));
}

TEST_F(DnsCryptExchange, SilentPeerTimesOutAsSocketError) {
    UdpPeer peer;
    auto reply = exchange(peer.address(), test::make_a_query("silent.example", 1), utils::TP_UDP, 300ms);
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_SOCKET_ERROR);
    // The cast gives null if the cause is of another error type, hence the check before it is
    // used.
    auto cause = std::dynamic_pointer_cast<const ErrorImpl<SocketError>>(reply.error()->cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), SE_TIMED_OUT);
    EXPECT_EQ(reply.error()->short_str(), "Socket error. Timed out");
    // The datagram waits in the peer's socket, so it can still be read after the exchange has
    // given up.
    EXPECT_TRUE(peer.receive(1s).has_value()) << "the query was sent";
}

TEST_F(DnsCryptExchange, ConnectThatTimesOut) {
    // A listener with a full accept queue drops further connection requests, so the
    // connect never completes and the socket's own timer ends it.
    uint16_t port = 0;
    Fd listener{testsupport::listen_loopback(0, port)};
    // Takes up room in the accept queue, which nobody empties, and must stay open until the end of
    // the test.
    Fd filler{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in a = test::loopback(port);
    ASSERT_EQ(connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A poll result of 0 means the probe was neither accepted nor refused within 100 ms, so the
    // queue is full. A probe that does connect makes poll return 1, and another is tried.
    ASSERT_TRUE(testsupport::wait_until([&] {
        Fd probe{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{probe.get(), POLLOUT, 0};
        return poll(&p, 1, 100) == 0;
    }));
    auto reply =
        exchange(SocketAddress{"127.0.0.1", port}, test::make_a_query("slow.example", 1), utils::TP_TCP, 400ms);
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_SOCKET_ERROR);
    auto cause = std::dynamic_pointer_cast<const ErrorImpl<SocketError>>(reply.error()->cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), SE_TIMED_OUT);
}

// The clock of the exchange: real time, moved on by a whole second after its first
// reading, as when the connect completes only after the time-out has passed.
std::atomic<int> g_clock_reads{0};
// The counter's old value is 0 only for the first reading. With a time-out of 1000 ms, the second
// reading is at least 1000 ms later, so no time is left to send in.
std::chrono::steady_clock::time_point slow_connect_clock() {
    auto now = std::chrono::steady_clock::now();
    return g_clock_reads.fetch_add(1) == 0 ? now : now + 1s;
}

TEST_F(DnsCryptExchange, ConnectAfterTheWholeTimeoutSendsNothing) {
    UdpPeer peer;
    // Reset before the clock is installed, so that the exchange's first reading is the one left
    // unshifted.
    g_clock_reads = 0;
    set_exchange_clock(&slow_connect_clock);
    auto reply = exchange(peer.address(), test::make_a_query("late.example", 1), utils::TP_UDP, 1000ms);
    set_exchange_clock(nullptr);
    ASSERT_TRUE(reply.has_error());
    // The exchange's own deadline gives this code directly, whereas a time-out of the socket
    // arrives as the cause of a socket error.
    EXPECT_EQ(reply.error()->code(), DE_TIMED_OUT);
    EXPECT_EQ(reply.error()->cause(), nullptr);
    EXPECT_EQ(reply.error()->short_str(), "Timed out");
    EXPECT_FALSE(peer.receive(300ms).has_value()) << "nothing may be sent";
}

TEST_F(DnsCryptExchange, RefusedConnect) {
    // Nothing listens on a port that was just released.
    uint16_t port = 0;
    { Fd closed{testsupport::listen_loopback(1, port)}; }
    // The listener was closed at the end of its block, but the port number it was given remains in
    // the variable.
    auto refused = exchange(SocketAddress{"127.0.0.1", port}, test::make_a_query("x.example", 1), utils::TP_TCP);
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error()->code(), DE_SOCKET_ERROR);
    // Only the presence of a cause is required, not a particular socket error.
    EXPECT_NE(refused.error()->cause(), nullptr);
}

}  // namespace
}  // namespace hc::dns::dnscrypt
