// The VPN DNS client against the dnspython peer (wire ids, restored caller ids, TCP
// queries held until connected, a 5000-byte UDP answer, time-outs, disconnects) and
// against raw loopback sockets the test drives by hand (the TCP wire form, frames cut
// over three reads or two in one read, connect failures, blocked writes, UDP queries
// longer than 4096 bytes).
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "dns_client_rig.h"
#include "keelway/vpn/dns/dns_utils.h"

namespace hc::vpn_dns_test {
namespace {

using namespace std::chrono_literals;
using dns::test::make_a_query;

Uint8Vector query_with_id(const std::string& name, uint16_t id) {
    return make_a_query(name, id);
}

class DnsClientPythonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::have_program("/usr/bin/python3")) {
            GTEST_SKIP() << "needs python3";
        }
        peer_ = std::make_unique<PythonPeer>();
        ASSERT_TRUE(peer_->ready());
    }

    test::LoopThread loop_;
    std::unique_ptr<PythonPeer> peer_;
};

TEST_F(DnsClientPythonTest, UdpQueriesLeaveWithTheClientsIdsAndComeBackWithTheCallers) {
    ClientRig rig(loop_, peer_->address(), peer_->address(), 10000);
    ASSERT_TRUE(rig.initialised());
    // Three callers use the same DNS id; each query gets an id of the client's own.
    for (uint16_t expected = 0; expected < 3; ++expected) {
        DnsClient::SendResult r = rig.send(query_with_id("q" + std::to_string(expected) + ".example", 0x1234), false);
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.id, expected);
    }
    ASSERT_TRUE(rig.wait_answers(3));
    EXPECT_EQ(peer_->ids('U'), (std::vector<uint16_t>{0, 1, 2}));
    std::vector<uint16_t> client_ids;
    for (const Answer& a : rig.answers.events()) {
        ASSERT_FALSE(a.data.empty());
        EXPECT_EQ(id_of(a.data), 0x1234);
        EXPECT_EQ(dns::test::a_records(a.data), (std::vector<std::string>{"192.0.2.53"}));
        client_ids.push_back(a.id);
    }
    std::sort(client_ids.begin(), client_ids.end());
    EXPECT_EQ(client_ids, (std::vector<uint16_t>{0, 1, 2}));
}

TEST_F(DnsClientPythonTest, TcpQueriesAreHeldUntilConnectedThenSent) {
    ClientRig rig(loop_, peer_->address(), peer_->address(), 10000);
    ASSERT_TRUE(rig.initialised());
    EXPECT_TRUE(rig.send(query_with_id("one.example", 0xaaaa), true).accepted);
    EXPECT_TRUE(rig.send(query_with_id("two.example", 0xbbbb), true).accepted);
    ASSERT_TRUE(rig.wait_answers(2));
    EXPECT_EQ(peer_->ids('T'), (std::vector<uint16_t>{0, 1}));
    std::vector<Answer> answers = rig.answers.events();
    EXPECT_EQ(answers[0].id, 0);
    EXPECT_EQ(id_of(answers[0].data), 0xaaaa);
    EXPECT_EQ(answers[1].id, 1);
    EXPECT_EQ(id_of(answers[1].data), 0xbbbb);
    // A loopback server needs no protection from the tunnel.
    EXPECT_EQ(rig.protects, 0U);

    // The connection stays: the next query goes out at once on it.
    EXPECT_TRUE(rig.send(query_with_id("three.example", 0xcccc), true).accepted);
    ASSERT_TRUE(rig.wait_answers(3));
    EXPECT_EQ(id_of(rig.answers.events()[2].data), 0xcccc);
}

TEST_F(DnsClientPythonTest, AUdpAnswerOfFiveThousandBytesArrivesWhole) {
    ClientRig rig(loop_, peer_->address(), peer_->address(), 10000);
    ASSERT_TRUE(rig.initialised());
    EXPECT_TRUE(rig.send(query_with_id("big.example", 0x0b16), false).accepted);
    ASSERT_TRUE(rig.wait_answers(1));
    Answer a = rig.answers.events()[0];
    ASSERT_GT(a.data.size(), 5000U);
    EXPECT_EQ(id_of(a.data), 0x0b16);
    auto decoded = dns_utils::decode_packet_with_ldns(a.data.data(), a.data.size());
    ASSERT_TRUE(std::holds_alternative<dns_utils::DecodedReply>(decoded));
    EXPECT_EQ(ldns_pkt_ancount(std::get<dns_utils::DecodedReply>(decoded).packet.get()), 1);
}

TEST_F(DnsClientPythonTest, TimeOutsFailRequestsAndTheTimerReArmsForTheNextDeadline) {
    ClientRig rig(loop_, peer_->address(), peer_->address(), 300);
    ASSERT_TRUE(rig.initialised());
    EXPECT_TRUE(rig.send(query_with_id("silent.example", 1), false).accepted);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rig.send(query_with_id("silent.example", 2), false).accepted);
    EXPECT_TRUE(rig.send(query_with_id("silent.example", 3), true).accepted);
    // All three end as failures once their deadlines pass, the first one first.
    ASSERT_TRUE(rig.wait_answers(3));
    std::vector<Answer> answers = rig.answers.events();
    EXPECT_EQ(answers[0], (Answer{0, {}}));
    EXPECT_TRUE(answers[1].data.empty());
    EXPECT_TRUE(answers[2].data.empty());
    // After the last deadline the timer is idle; a new request arms it again.
    EXPECT_TRUE(rig.send(query_with_id("answered.example", 4), false).accepted);
    ASSERT_TRUE(rig.wait_answers(4));
    EXPECT_EQ(id_of(rig.answers.events()[3].data), 4);
}

TEST_F(DnsClientPythonTest, AnAnsweredRequestLeavesNothingBehindBeforeItsDeadline) {
    // A minute of deadline: everything the client still holds after the answers belongs
    // to requests that already had their outcome.
    ClientRig rig(loop_, peer_->address(), peer_->address(), 60000);
    ASSERT_TRUE(rig.initialised());
    constexpr int kQueries = 500;
    for (int i = 0; i < kQueries; ++i) {
        EXPECT_TRUE(rig.send(query_with_id("q" + std::to_string(i) + ".example", uint16_t(i)), i % 2 == 0).accepted);
    }
    ASSERT_TRUE(rig.wait_answers(kQueries));
    for (const Answer& a : rig.answers.events()) {
        EXPECT_FALSE(a.data.empty());
    }
    size_t held = 1;
    rig.with_client([&](DnsClient& client) { held = client.held_entries(); });
    EXPECT_EQ(held, 0U);
}

TEST_F(DnsClientPythonTest, ADisconnectFailsEveryInFlightRequestUdpOnesToo) {
    ClientRig rig(loop_, peer_->address(), peer_->address(), 60000);
    ASSERT_TRUE(rig.initialised());
    EXPECT_TRUE(rig.send(query_with_id("silent.example", 10), false).accepted);  // UDP, unanswered
    EXPECT_TRUE(rig.send(query_with_id("silent.example", 11), true).accepted);   // TCP, unanswered
    ASSERT_TRUE(peer_->wait_ids('T', 1));
    ASSERT_TRUE(peer_->wait_ids('U', 1));
    EXPECT_TRUE(rig.send(query_with_id("close.example", 12), true).accepted);  // the peer hangs up
    // Long before the 60 s deadlines: all three fail at once.
    ASSERT_TRUE(rig.wait_answers(3));
    for (const Answer& a : rig.answers.events()) {
        EXPECT_TRUE(a.data.empty());
    }
    // The next TCP query connects again.
    EXPECT_TRUE(rig.send(query_with_id("again.example", 13), true).accepted);
    ASSERT_TRUE(rig.wait_answers(4));
    EXPECT_EQ(id_of(rig.answers.events()[3].data), 13);
}

TEST(DnsClientTest, UdpQueriesBeyondTheWindowWaitInOrderUntilAnswersMakeRoom) {
    test::LoopThread loop;
    RawUdpPeer udp;
    ClientRig rig(loop, udp.address(), udp.address(), 60000);
    ASSERT_TRUE(rig.initialised());
    const size_t window = DnsClient::UDP_WINDOW;
    rig.with_client([&](DnsClient& c) {
        for (size_t i = 0; i < window + 10; ++i) {
            Uint8Vector q = query_with_id("w" + std::to_string(i) + ".example", uint16_t(0x8000 + i));
            EXPECT_TRUE(c.send(q.data(), q.size(), false).accepted);
        }
    });
    std::vector<Uint8Vector> received;
    for (size_t i = 0; i < window; ++i) {
        std::optional<Uint8Vector> q = udp.receive();
        ASSERT_TRUE(q.has_value()) << i;
        EXPECT_EQ(id_of(*q), i);
        received.push_back(*q);
    }
    // The window is full: the rest wait in the client.
    std::optional<Uint8Vector> early = udp.receive(nullptr, 300);
    EXPECT_FALSE(early.has_value()) << "query " << id_of(*early) << " left beyond the window";
    // Three answers make room for the next three, in the order they were asked.
    for (size_t i = 0; i < 3; ++i) {
        udp.reply(reply_to(received[i]));
    }
    for (size_t i = window; i < window + 3; ++i) {
        std::optional<Uint8Vector> q = udp.receive();
        ASSERT_TRUE(q.has_value()) << i;
        EXPECT_EQ(id_of(*q), i);
        received.push_back(*q);
    }
    for (size_t i = 3; i < received.size(); ++i) {
        udp.reply(reply_to(received[i]));
    }
    for (size_t i = window + 3; i < window + 10; ++i) {
        std::optional<Uint8Vector> q = udp.receive();
        ASSERT_TRUE(q.has_value()) << i;
        EXPECT_EQ(id_of(*q), i);
        udp.reply(reply_to(*q));
    }
    ASSERT_TRUE(rig.wait_answers(window + 10));
    for (const Answer& a : rig.answers.events()) {
        ASSERT_FALSE(a.data.empty());
        EXPECT_EQ(id_of(a.data), 0x8000 + a.id);
    }
    size_t held = 1;
    rig.with_client([&](DnsClient& c) { held = c.held_entries(); });
    EXPECT_EQ(held, 0U);
}

TEST(DnsClientTest, UdpQueriesWaitingForTheWindowFailAtTheirDeadline) {
    test::LoopThread loop;
    RawUdpPeer udp;
    ClientRig rig(loop, udp.address(), udp.address(), 300);
    ASSERT_TRUE(rig.initialised());
    const size_t count = DnsClient::UDP_WINDOW + 5;
    rig.with_client([&](DnsClient& c) {
        for (size_t i = 0; i < count; ++i) {
            Uint8Vector q = query_with_id("silent.example", uint16_t(i));
            EXPECT_TRUE(c.send(q.data(), q.size(), false).accepted);
        }
    });
    // Nobody answers: the sent ones and the waiting ones all fail at their deadline.
    ASSERT_TRUE(rig.wait_answers(count));
    for (const Answer& a : rig.answers.events()) {
        EXPECT_TRUE(a.data.empty());
    }
    size_t held = 1;
    rig.with_client([&](DnsClient& c) { held = c.held_entries(); });
    EXPECT_EQ(held, 0U);
}

TEST(DnsClientTest, MalformedAndDuplicateRequestsAreRefused) {
    test::LoopThread loop;
    RawUdpPeer udp;
    ClientRig rig(loop, udp.address(), udp.address(), 60000);
    ASSERT_TRUE(rig.initialised());
    Uint8Vector one{0x12};
    DnsClient::SendResult r = rig.send(one, false);
    EXPECT_FALSE(r.accepted);
    // The id was taken all the same.
    EXPECT_EQ(rig.send(query_with_id("a.example", 5), false).id, 1);
    Uint8Vector too_long(DnsClient::MAX_UDP_MESSAGE + 1, 0);
    EXPECT_FALSE(rig.send(too_long, true).accepted);
    EXPECT_FALSE(rig.send(too_long, false).accepted);

    // The ids come round: only the one still in flight (1) is refused, then all 65536
    // ids are in use and nothing more is accepted.
    size_t accepted = 0;
    std::vector<uint16_t> refused;
    rig.with_client([&](DnsClient& c) {
        Uint8Vector q = query_with_id("many.example", 1);
        for (int i = 0; i < 65537; ++i) {
            DnsClient::SendResult s = c.send(q.data(), q.size(), false);
            if (s.accepted) {
                ++accepted;
            } else {
                refused.push_back(s.id);
            }
        }
    });
    EXPECT_EQ(accepted, 65535U);
    EXPECT_EQ(refused, (std::vector<uint16_t>{1, 4}));
}

// A blocking TCP listener whose accepted connections the test reads and writes by hand.
class RawTcpServer {
public:
    RawTcpServer() { fd_ = testsupport::listen_loopback(16, port_); }
    ~RawTcpServer() {
        for (int c : conns_) {
            ::close(c);
        }
        ::close(fd_);
    }
    SocketAddress address() const { return SocketAddress{"127.0.0.1", port_}; }
    int fd() const { return fd_; }
    int accept() {
        if (!wait_readable(fd_)) {
            return -1;
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        conns_.push_back(c);
        return c;
    }

private:
    uint16_t port_ = 0;
    int fd_ = -1;
    std::vector<int> conns_;
};

TEST(DnsClientTest, TcpWireFormAndAnswersCutOverThreeReadsOrTwoInOneRead) {
    test::LoopThread loop;
    RawTcpServer server;
    RawUdpPeer udp;
    ClientRig rig(loop, server.address(), udp.address(), 60000);
    ASSERT_TRUE(rig.initialised());

    Uint8Vector q0 = query_with_id("zero.example", 0x4321);
    ASSERT_TRUE(rig.send(q0, true).accepted);
    int c = server.accept();
    ASSERT_GE(c, 0);
    // The length, the client's id, then the query from its third byte on.
    auto raw = read_exact(c, q0.size() + 2);
    ASSERT_TRUE(raw.has_value());
    Uint8Vector expected = framed(q0);
    expected[2] = 0;
    expected[3] = 0;
    EXPECT_EQ(*raw, expected);

    // The answer in three pieces: the length prefix split over the first two.
    Uint8Vector answer = framed(reply_to(Uint8Vector(raw->begin() + 2, raw->end())));
    write_all(c, {answer[0]});
    std::this_thread::sleep_for(50ms);
    write_all(c, {answer[1], answer[2], answer[3]});
    std::this_thread::sleep_for(50ms);
    write_all(c, Uint8Vector(answer.begin() + 4, answer.end()));
    ASSERT_TRUE(rig.wait_answers(1));
    Uint8Vector restored = reply_to(q0);
    EXPECT_EQ(rig.answers.events()[0], (Answer{0, restored}));

    // Two queries; both answers in one write, then a frame of one byte, an unknown id and
    // a third answer, also in one write.
    Uint8Vector q1 = query_with_id("one.example", 0x1111);
    Uint8Vector q2 = query_with_id("two.example", 0x2222);
    Uint8Vector q3 = query_with_id("three.example", 0x3333);
    ASSERT_TRUE(rig.send(q1, true).accepted);
    ASSERT_TRUE(rig.send(q2, true).accepted);
    ASSERT_TRUE(rig.send(q3, true).accepted);
    auto f1 = read_frame(c);
    auto f2 = read_frame(c);
    auto f3 = read_frame(c);
    ASSERT_TRUE(f1 && f2 && f3);
    EXPECT_EQ(id_of(*f1), 1);
    EXPECT_EQ(id_of(*f2), 2);
    EXPECT_EQ(id_of(*f3), 3);
    Uint8Vector both = framed(reply_to(*f1));
    Uint8Vector second = framed(reply_to(*f2));
    both.insert(both.end(), second.begin(), second.end());
    write_all(c, both);
    ASSERT_TRUE(rig.wait_answers(3));
    Uint8Vector unknown = reply_to(*f3);
    unknown[0] = 0x77;
    Uint8Vector rest = framed({0x01});
    Uint8Vector u = framed(unknown);
    Uint8Vector a3 = framed(reply_to(*f3));
    rest.insert(rest.end(), u.begin(), u.end());
    rest.insert(rest.end(), a3.begin(), a3.end());
    write_all(c, rest);
    ASSERT_TRUE(rig.wait_answers(4));
    std::vector<Answer> answers = rig.answers.events();
    EXPECT_EQ(answers[1], (Answer{1, reply_to(q1)}));
    EXPECT_EQ(answers[2], (Answer{2, reply_to(q2)}));
    EXPECT_EQ(answers[3], (Answer{3, reply_to(q3)}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.answers.events().size(), 4U);
}

TEST(DnsClientTest, AFailedConnectFailsTheHeldQueriesAtOnce) {
    test::LoopThread loop;
    RawUdpPeer udp;
    // A port that nobody listens on.
    uint16_t port = 0;
    int fd = testsupport::listen_loopback(1, port);
    ::close(fd);
    ClientRig rig(loop, SocketAddress{"127.0.0.1", port}, udp.address(), 600000);
    ASSERT_TRUE(rig.initialised());
    ASSERT_TRUE(rig.send(query_with_id("a.example", 1), true).accepted);
    ASSERT_TRUE(rig.send(query_with_id("b.example", 2), true).accepted);
    // Ten minutes before the deadline: both fail, in deadline order.
    ASSERT_TRUE(rig.wait_answers(2));
    EXPECT_EQ(rig.answers.events(), (std::vector<Answer>{{0, {}}, {1, {}}}));
}

TEST(DnsClientTest, UdpQueriesLongerThan4096BytesLeaveWholeAndLateAnswersAreDropped) {
    test::LoopThread loop;
    RawUdpPeer udp;
    ClientRig rig(loop, udp.address(), udp.address(), 200);
    ASSERT_TRUE(rig.initialised());
    Uint8Vector big = query_with_id("big.example", 0x5151);
    big.resize(6000, 0xab);
    ASSERT_TRUE(rig.send(big, false).accepted);
    auto got = udp.receive();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 6000U);
    EXPECT_EQ(id_of(*got), 0);
    EXPECT_EQ(Uint8Vector(got->begin() + 2, got->end()), Uint8Vector(big.begin() + 2, big.end()));

    // Not answered in time: the failure comes, and the late answer is dropped.
    ASSERT_TRUE(rig.wait_answers(1));
    EXPECT_EQ(rig.answers.events()[0], (Answer{0, {}}));
    udp.reply(reply_to(*got));
    // An answer of 1 byte is dropped too.
    udp.reply({0x00});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.answers.events().size(), 1U);
}

TEST(DnsClientTest, TheLargestUdpAnswerArrivesWhole) {
    test::LoopThread loop;
    RawUdpPeer udp;
    ClientRig rig(loop, udp.address(), udp.address(), 60000);
    ASSERT_TRUE(rig.initialised());
    ASSERT_TRUE(rig.send(query_with_id("large.example", 0x6161), false).accepted);
    auto query = udp.receive();
    ASSERT_TRUE(query.has_value());
    // The most an IPv4 datagram carries.
    Uint8Vector answer = reply_to(*query);
    answer.resize(65507, 0x5a);
    udp.reply(answer);
    ASSERT_TRUE(rig.wait_answers(1));
    Answer got = rig.answers.events()[0];
    ASSERT_EQ(got.data.size(), 65507U);
    EXPECT_EQ(id_of(got.data), 0x6161);
    EXPECT_EQ(Uint8Vector(got.data.begin() + 2, got.data.end()), Uint8Vector(answer.begin() + 2, answer.end()));
}

TEST(DnsClientTest, ADisconnectWithQueriesHeldBehindABlockedWriteReconnects) {
    test::LoopThread loop;
    RawUdpPeer udp;
    RawTcpServer server;
    // A tiny receive window that the server never reads: what the kernel cannot take
    // stays queued in the client.
    int small = 4096;
    ::setsockopt(server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ClientRig rig(loop, server.address(), udp.address(), 600000);
    ASSERT_TRUE(rig.initialised());

    ASSERT_TRUE(rig.send(query_with_id("first.example", 1), true).accepted);
    int c = server.accept();
    ASSERT_GE(c, 0);
    ASSERT_TRUE(read_frame(c).has_value());

    // 100 queries of 60000 bytes: more than the kernel's send buffer can ever hold, so
    // some are still held when the server hangs up.
    constexpr size_t kBig = 100;
    Uint8Vector big = query_with_id("big.example", 2);
    big.resize(60000, 0);
    rig.with_client([&](DnsClient& client) {
        for (size_t i = 0; i < kBig; ++i) {
            EXPECT_TRUE(client.send(big.data(), big.size(), true).accepted);
        }
    });
    ::shutdown(c, SHUT_RDWR);

    // Every request sent fails; the held ones go out on a new connection, in order.
    int c2 = server.accept();
    ASSERT_GE(c2, 0);
    std::vector<uint16_t> resent;
    while (rig.answers.events().size() + resent.size() < kBig + 1) {
        auto f = read_frame(c2);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->size(), 60000U);
        resent.push_back(id_of(*f));
    }
    ASSERT_FALSE(resent.empty());
    std::vector<Answer> failed = rig.answers.events();
    EXPECT_GE(failed.size(), 1U);
    for (const Answer& a : failed) {
        EXPECT_TRUE(a.data.empty());
        EXPECT_EQ(std::count(resent.begin(), resent.end(), a.id), 0);
    }
    for (size_t i = 0; i < resent.size(); ++i) {
        EXPECT_EQ(resent[i], kBig + 1 - resent.size() + i);
    }
}

TEST(DnsClientTest, TeardownWithQueriesInFlightRaisesNothingLater) {
    test::LoopThread loop;
    RawUdpPeer udp;
    RawTcpServer server;
    ClientRig rig(loop, server.address(), udp.address(), 100);
    ASSERT_TRUE(rig.initialised());
    ASSERT_TRUE(rig.send(query_with_id("u.example", 1), false).accepted);
    ASSERT_TRUE(rig.send(query_with_id("t.example", 2), true).accepted);
    int c = server.accept();
    ASSERT_GE(c, 0);
    ASSERT_TRUE(read_frame(c).has_value());
    ASSERT_TRUE(udp.receive().has_value());
    // One more held while a second connection is made, after the first one is dropped
    // by an end of stream in the same loop turn as the teardown.
    ::shutdown(c, SHUT_RDWR);
    rig.with_client([&](DnsClient& client) {
        Uint8Vector q = query_with_id("held.example", 3);
        client.send(q.data(), q.size(), true);
    });
    rig.destroy_client();
    // Past every deadline: no answer, no time-out, no task of the client runs.
    std::this_thread::sleep_for(300ms);
    loop.run([] {});
    size_t after = rig.answers.events().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.answers.events().size(), after);
    for (const Answer& a : rig.answers.events()) {
        EXPECT_TRUE(a.data.empty());
    }
}

}  // namespace
}  // namespace hc::vpn_dns_test
