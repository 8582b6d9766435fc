#include "keelway/dns/upstream/dnscrypt_upstream.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/dnscrypt_fixtures.h"
#include "keelway/dns/tests/support/dnscrypt_peer.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/upstream_fixture.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::a_query;
using test::dnscrypt_stamp;

using test::now_seconds;

std::atomic<int64_t> g_wall_offset{0};
int64_t shifted_wall_clock() {
    return now_seconds() + g_wall_offset.load();
}

class DnscryptUpstreamTest : public test::WithDnsdist<test::UpstreamTest> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dnsdist_->ready()) << dnsdist_->log();
        LoopTest::SetUp();
        dnscrypt::set_wall_clock(&shifted_wall_clock);
        make_factory(5000ms);
    }
    void TearDown() override {
        UpstreamTest::TearDown();
        dnscrypt::set_wall_clock(nullptr);
        g_wall_offset = 0;
    }
    void make_factory(Millis timeout) {
        set_factory([&] { return SocketFactory::Parameters{.loop = loop()}; }, timeout);
    }
    std::shared_ptr<DnscryptUpstream> create(const std::string& address) {
        UpstreamOptions options;
        options.address = address;
        UpstreamFactory::CreateResult result = UpstreamTest::create(options);
        EXPECT_TRUE(result.has_value()) << result.error()->str();
        return result.has_value() ? std::dynamic_pointer_cast<DnscryptUpstream>(result.value()) : nullptr;
    }
    std::string stamp() const {
        return dnscrypt_stamp("127.0.0.1:" + std::to_string(dnsdist_->dnscrypt_port()), dnsdist_->provider_key());
    }
    Upstream::ExchangeResult exchange(const std::shared_ptr<DnscryptUpstream>& upstream, const std::string& name,
                                      uint16_t id = 0x3456) {
        return run(exchange_task(upstream.get(), a_query(name, id)));
    }
    std::optional<std::pair<uint32_t, dnscrypt::KeyArray>> record(const std::shared_ptr<DnscryptUpstream>& upstream) {
        return on_loop([&]() -> std::optional<std::pair<uint32_t, dnscrypt::KeyArray>> {
            const dnscrypt::ServerInfo* info = upstream->server_info();
            if (info == nullptr) {
                return std::nullopt;
            }
            return std::pair{info->server_cert.serial, info->public_key};
        });
    }
};

TEST_F(DnscryptUpstreamTest, DialsOnceAndAgainAfterTheCertificateEnds) {
    auto upstream = create(stamp());
    ASSERT_NE(upstream, nullptr);
    EXPECT_EQ(record(upstream), std::nullopt);
    Upstream::ExchangeResult first = exchange(upstream, "host.example.", 1);
    ASSERT_TRUE(first.has_value()) << first.error()->str();
    EXPECT_EQ(ldns_pkt_id(first->get()), 1);
    auto dialled = record(upstream);
    ASSERT_TRUE(dialled.has_value());
    EXPECT_EQ(dialled->first, 7U);

    // Within the validity: the same record (the same key pair of the one dial).
    Upstream::ExchangeResult second = exchange(upstream, "host.example.", 2);
    ASSERT_TRUE(second.has_value()) << second.error()->str();
    EXPECT_EQ(record(upstream), dialled);

    // An hour later serial 7 has ended: the next exchange dials again and takes serial 5.
    g_wall_offset = 3600;
    Upstream::ExchangeResult later = exchange(upstream, "host.example.", 3);
    ASSERT_TRUE(later.has_value()) << later.error()->str();
    auto again = record(upstream);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->first, 5U);
    EXPECT_NE(again->second, dialled->second);
}

TEST_F(DnscryptUpstreamTest, TruncatedOverUdpIsRetriedOnceOverTcp) {
    // The order of the queries as a server sees them: the scripted DNSCrypt server, which
    // logs each one, serves dnsdist's XSalsa20-Poly1305 certificate over both transports
    // in front of an nsd whose 2 KiB TXT set never fits a plain UDP answer.
    std::vector<std::string> big;
    for (int i = 0; i < 10; ++i) {
        big.push_back(std::string(200, 'a' + i));
    }
    test::Nsd backend{{}, {{"big.test", big}}};
    ASSERT_TRUE(backend.ready()) << backend.log();
    const uint16_t port = test::free_dns_port();
    const auto [cert, key] = test::first_cert_files(*dnsdist_);
    test::CertPeer peer("dnscrypt", "127.0.0.1", port,
                        {std::filesystem::path{std::to_string(backend.port())}, cert, key});
    ASSERT_TRUE(peer.ready());
    auto upstream = create(dnscrypt_stamp("127.0.0.1:" + std::to_string(port), dnsdist_->provider_key()));
    ldns_pkt* txt = nullptr;
    ASSERT_EQ(ldns_pkt_query_new_frm_str(&txt, "big.test.", LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_set_id(txt, 0x3456);
    Upstream::ExchangeResult reply = run(exchange_task(upstream.get(), ldns_pkt_ptr{txt}));
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    // The TCP reply is returned as it is, truncated too (the peer asks its backend over UDP).
    EXPECT_TRUE(ldns_pkt_tc(reply->get()));
    EXPECT_EQ(ldns_pkt_id(reply->get()), 0x3456);
    const std::string queries = peer.queries();
    const size_t udp = queries.find("udp query");
    const size_t tcp = queries.find("tcp query");
    ASSERT_NE(udp, std::string::npos) << queries;
    ASSERT_NE(tcp, std::string::npos) << queries;
    EXPECT_LT(udp, tcp);
    EXPECT_EQ(queries.find("tcp query", tcp + 1), std::string::npos) << queries;
}

// The number of character strings of the TXT records in a reply's answer section.
size_t txt_strings(const ldns_pkt* reply) {
    size_t count = 0;
    const ldns_rr_list* answer = ldns_pkt_answer(reply);
    for (size_t i = 0; answer != nullptr && i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        count += ldns_rr_get_type(rr) == LDNS_RR_TYPE_TXT ? ldns_rr_rd_count(rr) : 0;
    }
    return count;
}

// dnsdist's DNSCrypt bind in front of unbound, asked for a TXT set of 5 KB: over UDP the
// answer comes back truncated (a DNSCrypt answer over UDP is never larger than its
// query), the retry over TCP carries the whole set.
TEST_F(DnscryptUpstreamTest, LargeAnswerTruncatedOverUdpWholeOverTcp) {
    test::DnsdistOptions options;
    options.records = {{"host.test", "192.0.2.10"}};
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
        texts.push_back(std::string(250, static_cast<char>('a' + i)));
    }
    options.txt = {{"big.test", texts}};
    options.certs = {{1, 2, now_seconds() - 60, now_seconds() + 3600}};
    test::Dnsdist big(options);
    ASSERT_TRUE(big.ready()) << big.log();
    auto upstream = create(dnscrypt_stamp("127.0.0.1:" + std::to_string(big.dnscrypt_port()), big.provider_key()));
    ldns_pkt* txt = nullptr;
    ASSERT_EQ(ldns_pkt_query_new_frm_str(&txt, "big.test.", LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_set_id(txt, 0x3457);
    Upstream::ExchangeResult reply = run(exchange_task(upstream.get(), ldns_pkt_ptr{txt}));
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_FALSE(ldns_pkt_tc(reply->get()));
    EXPECT_EQ(ldns_pkt_id(reply->get()), 0x3457);
    EXPECT_EQ(txt_strings(reply->get()), texts.size());

    // Over UDP alone the same question comes back truncated.
    const dnscrypt::ServerInfo info = on_loop([&] { return *upstream->server_info(); });
    ldns_pkt* raw = nullptr;
    ASSERT_EQ(ldns_pkt_query_new_frm_str(&raw, "big.test.", LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_ptr again{raw};
    dnscrypt::Client::ExchangeResult over_udp = run(dnscrypt::Client{utils::TP_UDP}.exchange(
        *again, info, loop(), 5000ms, factory_.get(), SocketFactory::SocketParameters{}));
    ASSERT_TRUE(over_udp.has_value()) << over_udp.error()->str();
    EXPECT_TRUE(ldns_pkt_tc(over_udp->first.get()));
}

// Replies the exchange refuses, from a scripted server in front of a dnsmasq: one whose
// DNS id differs from the query's, and one larger than a DNSCrypt response over UDP may
// be. The upstream's error names why, never just "Internal error".
TEST_F(DnscryptUpstreamTest, RefusedRepliesNameTheirCause) {
    test::Dnsmasq backend{{{"host.example", "192.0.2.30"}}};
    ASSERT_TRUE(backend.ready()) << backend.log();
    const auto [cert, key] = test::first_cert_files(*dnsdist_);
    struct Case {
        const char* mode;
        DnsError code;
        const char* short_text;
    } cases[] = {
        {"dnscrypt-wrong-id", DE_REPLY_ID_MISMATCH, "Packet ID of reply doesn't match request"},
        {"dnscrypt-large", DE_DECRYPT_ERROR, "Error decrypting server reply. Invalid message size or prefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const uint16_t port = test::free_dns_port();
        test::CertPeer peer(c.mode, "127.0.0.1", port,
                            {std::filesystem::path{std::to_string(backend.port())}, cert, key});
        ASSERT_TRUE(peer.ready());
        auto upstream = create(dnscrypt_stamp("127.0.0.1:" + std::to_string(port), dnsdist_->provider_key()));
        Upstream::ExchangeResult reply = exchange(upstream, "host.example.");
        ASSERT_TRUE(reply.has_error());
        EXPECT_EQ(reply.error()->code(), c.code) << reply.error()->str();
        EXPECT_EQ(reply.error()->short_str(), c.short_text);
    }
}

TEST_F(DnscryptUpstreamTest, DialFailuresAndShutdown) {
    // A provider key that signed nothing of this server: the dial fails.
    Uint8Vector wrong_key = dnsdist_->provider_key();
    wrong_key[0] ^= 0xff;
    const std::string wrong = dnscrypt_stamp("127.0.0.1:" + std::to_string(dnsdist_->dnscrypt_port()), wrong_key);
    auto refused = create(wrong);
    Upstream::ExchangeResult failed = exchange(refused, "host.example.");
    ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error()->code(), DE_HANDSHAKE_ERROR);
    EXPECT_EQ(failed.error()->message(), "Failed to fetch certificate info from " + wrong);
    EXPECT_NE(failed.error()->cause(), nullptr);
    EXPECT_EQ(record(refused), std::nullopt);

    // Destroyed while the certificate query waits: "Shutting down", nothing cached.
    test::UdpPeer silent;
    make_factory(500ms);
    auto upstream = create(dnscrypt_stamp(silent.address().str(), dnsdist_->provider_key()));
    Outcome outcome = detach_exchange([&] { return exchange_task(upstream.get(), a_query("host.example.", 4)); });
    ASSERT_TRUE(silent.receive().has_value());
    drop(upstream);
    ASSERT_TRUE(wait_ended(outcome));
    ASSERT_TRUE((*outcome)->has_error());
    EXPECT_EQ((*outcome)->error()->code(), DE_SHUTTING_DOWN);
}

}  // namespace
}  // namespace hc::dns
