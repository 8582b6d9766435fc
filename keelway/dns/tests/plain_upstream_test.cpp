#include "keelway/dns/upstream/plain_upstream.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/proxy/dns_message_info.h"
#include "keelway/dns/tests/support/dns_queries.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/upstream_doubles.h"
#include "keelway/dns/tests/support/upstream_fixture.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::answers;
using test::make_query;

using test::PythonDns;

std::atomic<int64_t> g_clock_offset_us{0};
EventLoop::TimePoint shifted_clock() {
    return std::chrono::steady_clock::now() + Micros{g_clock_offset_us.load()};
}

class PlainUpstreamTest : public test::UpstreamTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (!testsupport::have_program("/usr/bin/python3")) {
            GTEST_SKIP() << "needs python3";
        }
        make_factory({});
    }
    void TearDown() override {
        UpstreamTest::TearDown();
        EventLoop::set_clock(nullptr);
        g_clock_offset_us = 0;
    }

    void make_factory(std::function<Error<SocketError>(int, const SocketAddress&)> hook, Millis timeout = 2000ms) {
        set_factory([&] { return SocketFactory::Parameters{.loop = loop(), .prepare_fd_hook = std::move(hook)}; },
                    timeout);
    }

    std::shared_ptr<PlainUpstream> plain(const std::string& address) {
        UpstreamOptions options;
        options.address = address;
        UpstreamFactory::CreateResult result = create(options);
        EXPECT_TRUE(result.has_value()) << result.error()->str();
        return result.has_value() ? std::dynamic_pointer_cast<PlainUpstream>(result.value()) : nullptr;
    }

    Upstream::ExchangeResult exchange(const std::shared_ptr<Upstream>& upstream, const ldns_pkt* query,
                                      const DnsMessageInfo* info = nullptr) {
        return run(exchange_task(upstream.get(), query, info));
    }
    static coro::Task<Upstream::ExchangeResult> exchange_task(Upstream* upstream, const ldns_pkt* query,
                                                              const DnsMessageInfo* info) {
        co_return co_await upstream->exchange(query, info);
    }
};

TEST_F(PlainUpstreamTest, UdpAnswersAndTruncatedRepliesGoOverTcp) {
    std::vector<std::string> big;
    for (int i = 0; i < 10; ++i) {
        big.push_back(std::string(200, 'a' + i));
    }
    test::Nsd nsd{{{"one.test", "192.0.2.1"}}, {{"big.test", big}}};
    ASSERT_TRUE(nsd.ready()) << nsd.log();
    test::Unbound unbound{{{"one.test", "192.0.2.2"}}};
    ASSERT_TRUE(unbound.ready()) << unbound.log();

    struct Case {
        std::string address;
        std::string expected;
    };
    for (const Case& c :
         {Case{nsd.address().str(), "192.0.2.1"}, Case{unbound.address().str(), "192.0.2.2"},
          Case{"udp://" + nsd.address().str(), "192.0.2.1"}, Case{"dns://" + unbound.address().str(), "192.0.2.2"},
          Case{"tcp://" + unbound.address().str(), "192.0.2.2"}}) {
        SCOPED_TRACE(c.address);
        auto upstream = plain(c.address);
        ASSERT_NE(upstream, nullptr);
        ldns_pkt_ptr query = make_query("one.test.", LDNS_RR_TYPE_A, 0x1234);
        Upstream::ExchangeResult reply = exchange(upstream, query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(ldns_pkt_id(reply->get()), 0x1234);
        EXPECT_EQ(answers(reply->get()), std::vector<std::string>{c.expected});
    }

    // 2 KiB of TXT: truncated over UDP, then whole over TCP in the time left.
    ldns_pkt_ptr txt = make_query("big.test.", LDNS_RR_TYPE_TXT, 0x2222);
    Upstream::ExchangeResult whole = exchange(plain(nsd.address().str()), txt.get());
    ASSERT_TRUE(whole.has_value()) << whole.error()->str();
    EXPECT_FALSE(ldns_pkt_tc(whole->get()));
    EXPECT_EQ(answers(whole->get()).size(), 10U);
    EXPECT_EQ(ldns_pkt_id(whole->get()), 0x2222);

    Upstream::ExchangeResult cut = exchange(plain("udp://" + nsd.address().str()), txt.get());
    ASSERT_TRUE(cut.has_value()) << cut.error()->str();
    EXPECT_TRUE(ldns_pkt_tc(cut->get()));
    EXPECT_LT(answers(cut->get()).size(), 10U);
}

TEST_F(PlainUpstreamTest, TcpOnlyAddressesAndTcpQueriesSendNoDatagram) {
    PythonDns server{"answer"};
    ASSERT_TRUE(server.ready());
    ldns_pkt_ptr query = make_query("one.test.", LDNS_RR_TYPE_A, 7);
    DnsMessageInfo over_tcp{.proto = utils::TP_TCP};
    DnsMessageInfo over_udp{.proto = utils::TP_UDP};

    for (int i = 0; i < 3; ++i) {
        Upstream::ExchangeResult reply = exchange(plain("tcp://" + server.address()), query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(answers(reply->get()), std::vector<std::string>{"192.0.2.53"});
    }
    Upstream::ExchangeResult reply = exchange(plain(server.address()), query.get(), &over_tcp);
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(ldns_pkt_id(reply->get()), 7);
    ASSERT_TRUE(testsupport::wait_until([&] { return server.ids('T').size() == 4; }));
    EXPECT_TRUE(server.ids('U').empty());

    reply = exchange(plain(server.address()), query.get(), &over_udp);
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    ASSERT_TRUE(testsupport::wait_until([&] { return server.ids('U').size() == 1; }));
}

TEST_F(PlainUpstreamTest, UdpIdsAreRandomAndForeignRepliesAreDropped) {
    PythonDns spoofing{"spoof"};
    ASSERT_TRUE(spoofing.ready());
    auto upstream = plain(spoofing.address());
    constexpr int kExchanges = 8;
    for (int i = 0; i < kExchanges; ++i) {
        // The same caller id every time, as a client that numbers its queries from 0.
        ldns_pkt_ptr query = make_query("Spoof.Test.", LDNS_RR_TYPE_A, 0);
        Upstream::ExchangeResult reply = exchange(upstream, query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(ldns_pkt_id(reply->get()), 0);
        EXPECT_EQ(answers(reply->get()), std::vector<std::string>{"192.0.2.53"});
        EXPECT_EQ(question_owner(reply->get()), "Spoof.Test.");
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return spoofing.ids('U').size() == kExchanges; }));
    std::vector<uint16_t> ids = spoofing.ids('U');
    EXPECT_GT(std::set<uint16_t>(ids.begin(), ids.end()).size(), 1U);
}

// Every UDP exchange has a socket (and so a source port) of its own, whatever became of
// the previous one: a port kept for later queries would leave the 16-bit id as the only
// guard against spoofed replies. Sockets are counted where the factory prepares each new
// descriptor.
TEST_F(PlainUpstreamTest, EveryUdpExchangeHasASocketOfItsOwn) {
    auto prepared = std::make_shared<std::atomic<int>>(0);
    make_factory(
        [prepared](int, const SocketAddress&) -> Error<SocketError> {
            ++*prepared;
            return {};
        },
        300ms);
    struct Case {
        std::string mode;
        bool answered;
    };
    for (const Case& c : {Case{"spoof", true}, Case{"answer", true}, Case{"silent", false}}) {
        SCOPED_TRACE(c.mode);
        PythonDns server{c.mode};
        ASSERT_TRUE(server.ready());
        auto upstream = plain(server.address());
        ASSERT_NE(upstream, nullptr);
        *prepared = 0;
        for (int i = 0; i < 3; ++i) {
            ldns_pkt_ptr query = make_query("Spoof.Test.", LDNS_RR_TYPE_A, uint16_t(i));
            Upstream::ExchangeResult reply = exchange(upstream, query.get());
            EXPECT_EQ(reply.has_value(), c.answered);
            if (reply.has_value()) {
                EXPECT_EQ(ldns_pkt_id(reply->get()), i);
            }
        }
        EXPECT_EQ(prepared->load(), 3);
        ASSERT_TRUE(testsupport::wait_until([&] { return server.ids('U').size() == 3; }));
    }
}

// Forty consecutive queries as the server sees them: the kernel draws each socket's port
// at random, so a few may meet by chance, but never one port for many queries.
TEST_F(PlainUpstreamTest, ConsecutiveUdpQueriesLeaveFromDistinctPorts) {
    PythonDns server{"answer"};
    ASSERT_TRUE(server.ready());
    auto upstream = plain(server.address());
    constexpr size_t kQueries = 40;
    for (size_t i = 0; i < kQueries; ++i) {
        ldns_pkt_ptr query = make_query("one.test.", LDNS_RR_TYPE_A, uint16_t(i));
        Upstream::ExchangeResult reply = exchange(upstream, query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return server.ports('U').size() == kQueries; }));
    std::vector<uint16_t> ports = server.ports('U');
    EXPECT_GE(std::set<uint16_t>(ports.begin(), ports.end()).size(), kQueries - 5);
}

// A peer that sends each query back before it answers: a message without the QR bit is
// a query, never the reply, over either transport.
TEST_F(PlainUpstreamTest, EchoedQueriesAreNotReplies) {
    PythonDns echo{"echo"};
    ASSERT_TRUE(echo.ready());
    for (const std::string& address : {echo.address(), "tcp://" + echo.address()}) {
        SCOPED_TRACE(address);
        ldns_pkt_ptr query = make_query("echo.test.", LDNS_RR_TYPE_A, 7);
        Upstream::ExchangeResult reply = exchange(plain(address), query.get());
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_TRUE(ldns_pkt_qr(reply->get()));
        EXPECT_EQ(ldns_pkt_id(reply->get()), 7);
        EXPECT_EQ(answers(reply->get()), std::vector<std::string>{"192.0.2.53"});
    }
}

// A TCP server that ends each connection after one answer: the queries it left
// unanswered go once more over fresh connections, and every one is answered.
TEST_F(PlainUpstreamTest, ServerThatClosesAfterEachAnswer) {
    PythonDns once{"once"};
    ASSERT_TRUE(once.ready());
    make_factory({}, 10000ms);
    auto upstream = plain("tcp://" + once.address());
    std::vector<ldns_pkt_ptr> queries;
    for (int i = 0; i < 20; ++i) {
        queries.push_back(make_query("q" + std::to_string(i) + ".test.", LDNS_RR_TYPE_A, uint16_t(i)));
    }
    std::vector<Upstream::ExchangeResult> replies = exchange_at_once(upstream.get(), std::move(queries));
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(replies[i].has_value()) << replies[i].error()->str();
        EXPECT_EQ(ldns_pkt_id(replies[i]->get()), i);
        EXPECT_EQ(answers(replies[i]->get()), std::vector<std::string>{"192.0.2.53"});
    }
}

TEST_F(PlainUpstreamTest, SilentServerAndDestroyedUpstream) {
    PythonDns silent{"silent"};
    ASSERT_TRUE(silent.ready());
    make_factory({}, 300ms);
    ldns_pkt_ptr query = make_query("one.test.", LDNS_RR_TYPE_A, 1);
    Upstream::ExchangeResult timed_out = exchange(plain(silent.address()), query.get());
    ASSERT_TRUE(timed_out.has_error());
    EXPECT_EQ(timed_out.error()->code(), DE_TIMED_OUT);
    EXPECT_EQ(timed_out.error()->message(), "Timed out while waiting for DNS reply via UDP");

    // Destroyed while it waits for the reply: the exchange ends with "Shutting down".
    auto upstream = plain(silent.address());
    Outcome outcome = detach_exchange([&] { return exchange_task(upstream.get(), query.get(), nullptr); });
    ASSERT_TRUE(testsupport::wait_until([&] { return silent.ids('U').size() == 2; }));
    drop(upstream);
    ASSERT_TRUE(wait_ended(outcome));
    ASSERT_TRUE((*outcome)->has_error());
    EXPECT_EQ((*outcome)->error()->code(), DE_SHUTTING_DOWN);
}

TEST_F(PlainUpstreamTest, BootstrapThatUsesTheBudgetSendsNothing) {
    EventLoop::set_clock(&shifted_clock);
    test::UdpPeer bootstrap;
    test::UdpPeer server;
    config_->ipv6_available = false;
    UpstreamOptions options;
    options.address = "dns.test:" + std::to_string(server.port());
    options.bootstrap_servers = {bootstrap.address().str()};
    UpstreamFactory::CreateResult created = create(options);
    ASSERT_TRUE(created.has_value()) << created.error()->str();
    ldns_pkt_ptr query = make_query("one.test.", LDNS_RR_TYPE_A, 1);
    Outcome outcome = detach_exchange([&] { return exchange_task(created.value().get(), query.get(), nullptr); });
    // The bootstrap server answers, but only after the whole budget has gone by.
    std::optional<std::string> asked = bootstrap.receive();
    ASSERT_TRUE(asked.has_value());
    g_clock_offset_us = 10'000'000;
    ldns_pkt* parsed = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t*>(asked->data()), asked->size()), LDNS_STATUS_OK);
    ldns_pkt_ptr answer{parsed};
    ldns_pkt_set_qr(answer.get(), true);
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, "dns.test. 60 IN A 127.0.0.1", 0, nullptr, nullptr), LDNS_STATUS_OK);
    ldns_pkt_push_rr(answer.get(), LDNS_SECTION_ANSWER, rr);
    uint8_t* wire = nullptr;
    size_t size = 0;
    ASSERT_EQ(ldns_pkt2wire(&wire, answer.get(), &size), LDNS_STATUS_OK);
    bootstrap.send_back(std::string(reinterpret_cast<char*>(wire), size));
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc): ldns allocates with malloc
    ASSERT_TRUE(wait_ended(outcome));
    ASSERT_TRUE((*outcome)->has_error());
    EXPECT_EQ((*outcome)->error()->code(), DE_TIMED_OUT);
    EXPECT_EQ((*outcome)->error()->message(), "Timed out while resolving the upstream address");
    EXPECT_EQ(server.receive(100ms), std::nullopt);
}

TEST_F(PlainUpstreamTest, InitTable) {
    struct Case {
        std::string address;
        std::vector<std::string> bootstrap;
        std::vector<IpAddress> known;
        std::optional<Upstream::InitError> error;
        std::string message;
        std::string server;  // server_address().str() on success
        bool bootstrapper = false;
        bool tcp_only = false;
        bool udp_only = false;
    } cases[] = {
        {"1.2.3.4:65536", {}, {}, Upstream::IE_INVALID_ADDRESS, "1.2.3.4:65536", ""},
        {"1.2.3.4:abc", {}, {}, Upstream::IE_INVALID_ADDRESS, "1.2.3.4:abc", ""},
        {"1.2.3.4:53x", {}, {}, Upstream::IE_INVALID_ADDRESS, "1.2.3.4:53x", ""},
        {"dns.example", {}, {}, Upstream::IE_EMPTY_BOOTSTRAP, "", ""},
        {"udp://dns.example", {}, {}, Upstream::IE_EMPTY_BOOTSTRAP, "", ""},
        {"dns.example", {"not an address"}, {}, Upstream::IE_BOOTSTRAPPER_INIT_FAILED, "", ""},
        {"foo://192.0.2.1", {}, {}, Upstream::IE_INVALID_ADDRESS, "Invalid URL scheme: foo:", ""},
        {"udp://user:pass@192.0.2.1", {}, {}, Upstream::IE_INVALID_ADDRESS, "Unexpected credentials", ""},
        {"192.0.2.1", {}, {}, std::nullopt, "", "192.0.2.1:53"},
        {"192.0.2.1:0", {}, {}, std::nullopt, "", "192.0.2.1:53"},
        {"udp://192.0.2.1:0", {}, {}, std::nullopt, "", "192.0.2.1:53", false, false, true},
        {"tcp://192.0.2.1:5353", {}, {}, std::nullopt, "", "192.0.2.1:5353", false, true, false},
        {"dns://192.0.2.1", {}, {}, std::nullopt, "", "192.0.2.1:53"},
        {"[2001:db8::1]:5353", {}, {}, std::nullopt, "", "[2001:db8::1]:5353"},
        {"2001:db8::1", {}, {}, std::nullopt, "", "[2001:db8::1]:53"},
        {"udp://[2001:db8::1]", {}, {}, std::nullopt, "", "[2001:db8::1]:53", false, false, true},
        {"dns.example:5353", {"192.0.2.53"}, {}, std::nullopt, "", "", true},
        {"dns.example", {}, {Ipv4Address{192, 0, 2, 7}}, std::nullopt, "", "192.0.2.7:53"},
        {"dns.example:5353",
         {},
         {Ipv4Address{192, 0, 2, 7}, Ipv4Address{192, 0, 2, 8}},
         std::nullopt,
         "",
         "192.0.2.7:5353",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        UpstreamOptions options;
        options.address = c.address;
        options.bootstrap_servers = c.bootstrap;
        options.known_addresses = c.known;
        auto upstream = std::make_shared<PlainUpstream>(options, *config_);
        Error<Upstream::InitError> error = on_loop([&] { return upstream->init(); });
        if (c.error.has_value()) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), *c.error);
            EXPECT_EQ(error->message(), c.message);
            UpstreamFactory::CreateResult created = create(options);
            ASSERT_TRUE(created.has_error());
            EXPECT_EQ(created.error()->code(), UpstreamFactory::UCE_INIT_FAILED);
            EXPECT_EQ(created.error()->short_str(), "Error initializing upstream. " + std::string{error->short_str()});
        } else {
            ASSERT_EQ(error, nullptr) << error->str();
            if (!c.server.empty()) {
                EXPECT_EQ(upstream->server_address().str(), c.server);
            } else {
                EXPECT_FALSE(upstream->server_address().valid());
            }
            EXPECT_EQ(upstream->bootstrapper() != nullptr, c.bootstrapper);
            EXPECT_EQ(upstream->tcp_only(), c.tcp_only);
            EXPECT_EQ(upstream->udp_only(), c.udp_only);
        }
        on_loop([&] { upstream.reset(); });
    }
}

TEST_F(PlainUpstreamTest, BrokenPipeTowardsLocalNetworks) {
    // Every socket is shut for sending before it connects: its send fails with the
    // kernel's broken pipe, whatever routes the machine has.
    make_factory([](int fd, const SocketAddress& peer) -> Error<SocketError> {
        test::shut_for_sending(fd, peer);
        return {};
    });
    struct Case {
        const char* address;
        DnsError expected;
    };
    for (const Case& c : {Case{"192.168.1.1", DE_LOCAL_NETWORK_PERMISSION}, Case{"192.0.2.1", DE_SOCKET_ERROR}}) {
        SCOPED_TRACE(c.address);
        ldns_pkt_ptr query = make_query("one.test.", LDNS_RR_TYPE_A, 1);
        Upstream::ExchangeResult reply = exchange(plain(c.address), query.get());
        ASSERT_TRUE(reply.has_error());
        EXPECT_EQ(reply.error()->code(), c.expected) << reply.error()->str();
        const auto* cause = dynamic_cast<const ErrorImpl<SocketError>*>(reply.error()->cause().get());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->code(), SE_BROKEN_PIPE);
    }
}

}  // namespace
}  // namespace hc::dns
