// The DNSCrypt client against dnsdist on loopback (provider keys and certificates made
// by dnsdist itself) and against scripted peers for what dnsdist cannot be made to do.
#include "keelway/dns/dnscrypt/dnscrypt_client.h"

#include <sched.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/tests/log_capture.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/dnscrypt_fixtures.h"
#include "keelway/dns/tests/support/dnscrypt_peer.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "tests/support/test_support.h"

namespace hc::dns::dnscrypt {
namespace {

using namespace std::chrono_literals;
using test::a_query;
using test::dnscrypt_stamp;
using test::Fd;
using test::TcpListener;
using test::UdpPeer;

constexpr const char* kProvider = test::kDnscryptProvider;

using test::CertPeer;

std::vector<std::string> a_records(const ldns_pkt* pkt) {
    std::vector<std::string> out;
    uint8_t* wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, pkt, &size) == LDNS_STATUS_OK) {
        out = test::a_records(Uint8Vector(wire, wire + size));
        free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    return out;
}

// The chain of short texts of an error and its causes, outermost first.
std::vector<std::string> chain(const ErrorBasePtr& error) {
    std::vector<std::string> out;
    std::string text = error->short_str();
    for (size_t at = 0; at != std::string::npos;) {
        size_t dot = text.find(". ", at);
        out.push_back(text.substr(at, dot == std::string::npos ? dot : dot - at));
        at = dot == std::string::npos ? dot : dot + 2;
    }
    return out;
}

using test::now_seconds;

int64_t g_clock_offset = 0;
int64_t offset_clock() {
    return now_seconds() + g_clock_offset;
}

uint8_t g_padding_byte = 0;
uint8_t fixed_padding() {
    return g_padding_byte;
}

class DnsCryptClient : public test::WithDnsdist<test::LoopTest> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dnsdist_->ready()) << dnsdist_->log();
        LoopTest::SetUp();
        factory_ = std::make_unique<SocketFactory>(SocketFactory::Parameters{.loop = loop()});
    }
    void TearDown() override {
        set_wall_clock(nullptr);
        set_padding_random(nullptr);
        LoopTest::TearDown();
    }

    std::string stamp(std::string provider = kProvider) const {
        return dnscrypt_stamp("127.0.0.1:" + std::to_string(dnsdist_->dnscrypt_port()), dnsdist_->provider_key(),
                              provider);
    }

    Client::DialResult dial(const std::string& text, utils::TransportProtocol proto = utils::TP_UDP,
                            Millis timeout = 5000ms) {
        Client client{proto};
        return run(client.dial(text, loop(), timeout, factory_.get(), {}));
    }
    Client::ExchangeResult exchange(const ldns_pkt& query, const ServerInfo& info,
                                    utils::TransportProtocol proto = utils::TP_UDP, Millis timeout = 5000ms,
                                    utils::TransportProtocol named = utils::TP_UDP) {
        Client client{proto};
        return run(client.exchange(query, info, loop(), timeout, factory_.get(), {named, {}, false}));
    }

    std::unique_ptr<SocketFactory> factory_;
};

TEST_F(DnsCryptClient, DialsAndExchangesOverUdp) {
    auto dialled = dial(stamp());
    ASSERT_TRUE(dialled.has_value()) << dialled.error()->str();
    const ServerInfo& info = dialled->first;
    EXPECT_EQ(info.server_address, "127.0.0.1:" + std::to_string(dnsdist_->dnscrypt_port()));
    EXPECT_EQ(info.provider_name, std::string{kProvider} + ".");
    EXPECT_EQ(info.server_public_key, dnsdist_->provider_key());
    // The higher serial wins, whatever the order dnsdist publishes them in.
    EXPECT_EQ(info.server_cert.serial, 7U);
    EXPECT_EQ(info.server_cert.construction, CryptoConstruction::X_CHACHA_20_POLY_1305);

    for (int i = 0; i < 3; ++i) {
        ldns_pkt_ptr query = a_query("host.example.");
        auto reply = exchange(*query, info);
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(a_records(reply->first.get()), std::vector<std::string>{"192.0.2.10"});
        EXPECT_EQ(ldns_pkt_id(reply->first.get()), 0x2345);
    }
}

TEST_F(DnsCryptClient, ExpiredCertificateIsSkippedForTheOther) {
    // An hour from now the ten-minute certificate has expired and the two-hour one,
    // of the other construction, is still valid.
    g_clock_offset = 3600;
    set_wall_clock(&offset_clock);
    hc::test::LogCapture capture;
    auto dialled = dial(stamp());
    ASSERT_TRUE(dialled.has_value()) << dialled.error()->str();
    const ServerInfo& info = dialled->first;
    EXPECT_EQ(info.server_cert.serial, 5U);
    EXPECT_EQ(info.server_cert.construction, CryptoConstruction::X_SALSA_20_POLY_1305);
    size_t expired = 0;
    for (const auto& [level, line] : capture.lines()) {
        if (level == LOG_LEVEL_WARN &&
            line.find("fetch_current_dnscrypt_cert: [2.dnscrypt-cert.example.] ") != std::string::npos &&
            line.find("Certificate is expired: ") != std::string::npos) {
            ++expired;
        }
    }
    EXPECT_EQ(expired, 1U);

    ldns_pkt_ptr query = a_query("host.example.");
    auto reply = exchange(*query, info);
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(a_records(reply->first.get()), std::vector<std::string>{"192.0.2.10"});
}

TEST_F(DnsCryptClient, EachDialHasItsOwnKeyPair) {
    auto first = dial(stamp());
    auto second = dial(stamp() /* the same stamp */);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->first.public_key, second->first.public_key);
    EXPECT_NE(first->first.secret_key, second->first.secret_key);
    EXPECT_NE(first->first.server_cert.shared_key, second->first.server_cert.shared_key);
    EXPECT_EQ(first->first.server_cert.serial, second->first.server_cert.serial);
}

TEST_F(DnsCryptClient, TruncatedAnswerIsReturnedWithoutRetry) {
    auto dialled = dial(stamp());
    ASSERT_TRUE(dialled.has_value()) << dialled.error()->str();
    ldns_pkt_ptr query = a_query("tc.example.");
    auto udp = exchange(*query, dialled->first, utils::TP_UDP);
    ASSERT_TRUE(udp.has_value()) << udp.error()->str();
    EXPECT_TRUE(ldns_pkt_tc(udp->first.get()));
    EXPECT_EQ(ldns_pkt_id(udp->first.get()), 0x2345);
}

TEST_F(DnsCryptClient, SilentPortIsANestedSocketTimeout) {
    auto dialled = dial(stamp());
    ASSERT_TRUE(dialled.has_value()) << dialled.error()->str();
    UdpPeer silent;
    ServerInfo info = dialled->first;
    info.server_address = silent.address().str();
    ldns_pkt_ptr query = a_query("host.example.");
    auto reply = exchange(*query, info, utils::TP_UDP, 300ms);
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error()->code(), DE_NESTED_DNS_ERROR);
    EXPECT_EQ(chain(reply.error()),
              (std::vector<std::string>{"Nested DNS request failed", "Socket error", "Timed out"}));
    // It went out as a DNSCrypt query of at least 256 bytes.
    auto sent = silent.receive(1s);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->size() % 64, 0U);
    EXPECT_GE(sent->size(), 256U);
}

TEST_F(DnsCryptClient, ReplyToAnotherQueryIsRefused) {
    auto dialled = dial(stamp());
    ASSERT_TRUE(dialled.has_value()) << dialled.error()->str();
    const ServerInfo& info = dialled->first;
    // dnsdist's encrypted answer to one query ...
    ldns_pkt_ptr query = a_query("host.example.");
    LdnsEncodeResult plain = create_ldns_buffer(*query);
    ASSERT_TRUE(plain.has_value());
    auto encrypted =
        info.encrypt(utils::TP_UDP, Uint8View{ldns_buffer_begin(plain->get()), ldns_buffer_position(plain->get())});
    ASSERT_TRUE(encrypted.has_value());
    ldns_buffer_ptr message{ldns_buffer_new(encrypted->first.size())};
    ldns_buffer_write(message.get(), encrypted->first.data(), encrypted->first.size());
    SocketAddress dnsdist_address{"127.0.0.1", dnsdist_->dnscrypt_port()};
    auto raw = run(dns_exchange(loop(), 5000ms, dnsdist_address, *message, factory_.get(), {}));
    ASSERT_TRUE(raw.has_value()) << raw.error()->str();
    EXPECT_TRUE(info.decrypt(utils::TP_UDP, raw->first, encrypted->second).has_value());

    // ... played back as the answer to the next one.
    UdpPeer replay;
    std::thread answer([&] {
        if (replay.receive(10s)) {
            replay.send_back(std::string(raw->first.begin(), raw->first.end()));
        }
    });
    ServerInfo other = info;
    other.server_address = replay.address().str();
    auto reply = exchange(*query, other);
    answer.join();
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(chain(reply.error()), (std::vector<std::string>{"Error decrypting server reply", "Unexpected nonce"}));
}

TEST_F(DnsCryptClient, DialErrorsBeforeAnythingIsSent) {
    UdpPeer peer;
    const std::string address = peer.address().str();
    ServerStamp doh;
    doh.proto = DOH;
    doh.props = 0;
    doh.server_addr_str = address;
    doh.provider_name = "dns.example";
    doh.path = "/dns-query";
    Uint8Vector short_key(31, 0x11);
    struct Case {
        std::string text;
        std::vector<std::string> chain;
    } cases[] = {
        {"sdns://!!", {"Failed to parse DNS stamp", "Invalid stamp"}},
        {"dnscrypt://x", {"Failed to parse DNS stamp", "Unsupported stamp protocol identifier"}},
        {doh.str(), {"Stamp is not for a DNSCrypt server"}},
        {dnscrypt_stamp(address, short_key, kProvider), {"Error fetching DNSCrypt cert", "Invalid public key length"}},
    };
    for (const Case& c : cases) {
        auto dialled = dial(c.text);
        ASSERT_TRUE(dialled.has_error()) << c.text;
        std::vector<std::string> got = chain(dialled.error());
        got.resize(std::min(got.size(), c.chain.size()));
        EXPECT_EQ(got, c.chain) << c.text << ": " << dialled.error()->str();
    }
    // An empty provider name does not pass the stamp reader, only a stamp made in place.
    ServerStamp unnamed;
    unnamed.proto = DNSCRYPT;
    unnamed.server_addr_str = address;
    unnamed.server_pk = dnsdist_->provider_key();
    Client client;
    auto empty = run(client.dial(unnamed, loop(), 5000ms, factory_.get(), {}));
    ASSERT_TRUE(empty.has_error());
    EXPECT_EQ(chain(empty.error()), std::vector<std::string>{"Provider name is empty"});

    // A provider name ldns cannot make a domain name of (a 64-byte label).
    auto long_label = dial(dnscrypt_stamp(address, dnsdist_->provider_key(), std::string(64, 'a') + ".example"));
    ASSERT_TRUE(long_label.has_error());
    EXPECT_EQ(chain(long_label.error()).at(0), "Error fetching DNSCrypt cert");
    EXPECT_EQ(chain(long_label.error()).at(1), "DNS request for server cert info failed");
    EXPECT_EQ(chain(long_label.error()).at(2).rfind("Can't encode request", 0), 0U) << long_label.error()->str();
    EXPECT_FALSE(peer.receive(300ms).has_value()) << "nothing may be sent";
}

TEST_F(DnsCryptClient, TruncatedCertificateAnswerFailsTheDial) {
    uint16_t port = test::free_dns_port();
    CertPeer peer("tc", "127.0.0.1", port);
    ASSERT_TRUE(peer.ready());
    auto dialled = dial(dnscrypt_stamp("127.0.0.1:" + std::to_string(port), dnsdist_->provider_key(), kProvider));
    ASSERT_TRUE(dialled.has_error());
    EXPECT_EQ(chain(dialled.error()),
              (std::vector<std::string>{"Error fetching DNSCrypt cert", "DNS request for server cert info failed",
                                        "Response was truncated"}));
    EXPECT_EQ(peer.queries(), "udp 2.dnscrypt-cert.example.\n");
}

// Over TCP a query's padding takes a random length (the random byte, then up to the next
// 64-byte block), but never more than 256 bytes of padding: dnsdist answers a query with
// more with an empty message. The "host.example" A query is 30 bytes, 98 with the
// DNSCrypt header; a random byte above 222 would round it up to 384 bytes, 286 of them
// padding, so it stays at 320.
TEST_F(DnsCryptClient, DialsAndExchangesOverTcpWithRandomPadding) {
    struct Case {
        uint8_t random;
        size_t size;
    } cases[] = {{0, 128}, {30, 128}, {31, 192}, {158, 256}, {159, 320}, {222, 320}, {223, 320}, {255, 320}};
    set_padding_random(&fixed_padding);

    // dnsdist answers DNSCrypt queries over TCP as over UDP; only its certificate it
    // serves over UDP alone (kdig +tcp gets no answer either), so the dial goes over UDP,
    // as the upstream's does. Its backend is an unbound, which answers over TCP.
    test::DnsdistOptions options = test::two_certificate_dnsdist(now_seconds());
    options.unbound_backend = true;
    test::Dnsdist over_tcp(options);
    ASSERT_TRUE(over_tcp.ready()) << over_tcp.log();
    auto from_dnsdist = dial(
        dnscrypt_stamp("127.0.0.1:" + std::to_string(over_tcp.dnscrypt_port()), over_tcp.provider_key(), kProvider),
        utils::TP_UDP);
    ASSERT_TRUE(from_dnsdist.has_value()) << from_dnsdist.error()->str();
    EXPECT_EQ(from_dnsdist->first.server_cert.serial, 7U);
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.random});
        g_padding_byte = c.random;
        ldns_pkt_ptr query = a_query("host.example.", c.random);
        auto reply = exchange(*query, from_dnsdist->first, utils::TP_TCP);
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(ldns_pkt_id(reply->first.get()), c.random);
        EXPECT_EQ(a_records(reply->first.get()), std::vector<std::string>{"192.0.2.10"});
    }

    // The sizes as a server sees them: a scripted DNSCrypt server, which logs the size of
    // each query, serves dnsdist's XSalsa20-Poly1305 certificate and its resolver key over
    // TCP, in front of a dnsmasq.
    test::Dnsmasq backend(std::vector<test::ARecord>{{"host.example", "192.0.2.20"}});
    ASSERT_TRUE(backend.ready()) << backend.log();
    uint16_t port = test::free_dns_port();
    const auto [cert, key] = test::first_cert_files(*dnsdist_);
    CertPeer peer("dnscrypt", "127.0.0.1", port, {std::filesystem::path{std::to_string(backend.port())}, cert, key});
    ASSERT_TRUE(peer.ready());
    auto dialled =
        dial(dnscrypt_stamp("127.0.0.1:" + std::to_string(port), dnsdist_->provider_key(), kProvider), utils::TP_TCP);
    ASSERT_TRUE(dialled.has_value()) << dialled.error()->str();
    const ServerInfo& info = dialled->first;
    EXPECT_EQ(info.server_cert.serial, 5U);
    EXPECT_EQ(info.server_cert.construction, CryptoConstruction::X_SALSA_20_POLY_1305);
    std::string expected = "tcp 2.dnscrypt-cert.example.\n";
    for (const Case& c : cases) {
        g_padding_byte = c.random;
        ldns_pkt_ptr query = a_query("host.example.");
        // The socket parameters name UDP: the client's own protocol decides.
        auto reply = exchange(*query, info, utils::TP_TCP, 5000ms, utils::TP_UDP);
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(a_records(reply->first.get()), std::vector<std::string>{"192.0.2.20"});
        expected += "tcp query " + std::to_string(c.size) + "\n";
    }
    EXPECT_EQ(peer.queries(), expected);
}

// A DNSCrypt response larger than one over UDP may be (4,848 bytes here) is refused over
// UDP and read over TCP, where the length prefix lets a reply take up to 64 KiB.
TEST_F(DnsCryptClient, LargeResponsesAreReadOverTcpOnly) {
    test::Dnsmasq backend(std::vector<test::ARecord>{{"host.example", "192.0.2.21"}});
    ASSERT_TRUE(backend.ready()) << backend.log();
    uint16_t port = test::free_dns_port();
    const auto [cert, key] = test::first_cert_files(*dnsdist_);
    CertPeer peer("dnscrypt-large", "127.0.0.1", port,
                  {std::filesystem::path{std::to_string(backend.port())}, cert, key});
    ASSERT_TRUE(peer.ready());
    const std::string text = dnscrypt_stamp("127.0.0.1:" + std::to_string(port), dnsdist_->provider_key(), kProvider);
    for (utils::TransportProtocol proto : {utils::TP_UDP, utils::TP_TCP}) {
        SCOPED_TRACE(proto == utils::TP_UDP ? "udp" : "tcp");
        auto dialled = dial(text, proto);
        ASSERT_TRUE(dialled.has_value()) << dialled.error()->str();
        ldns_pkt_ptr query = a_query("host.example.");
        auto reply = exchange(*query, dialled->first, proto);
        if (proto == utils::TP_UDP) {
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(chain(reply.error()),
                      (std::vector<std::string>{"Error decrypting server reply", "Invalid message size or prefix"}));
        } else {
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(a_records(reply->first.get()), std::vector<std::string>{"192.0.2.21"});
        }
    }
}

// A stamp address without port means the DNSCrypt port 443: peers on 127.0.0.1:443 and
// [::1]:443 in a network namespace of the test's own see where the queries go.
TEST(DnsCryptClientDefaultPort, BareAddressesGetPort443) {
    VARDA_REQUIRE_ROOT();
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [] {
        if (testsupport::sh("ip link set lo up", false).status != 0) {
            return std::string("lo down");
        }
        std::string out;
        const Uint8Vector key(32, 0x42);
        for (const char* host : {"127.0.0.1", "::1"}) {
            CertPeer peer("tc", host, 443);
            if (!peer.ready()) {
                return std::string("peer not ready");
            }
            EventLoopPtr loop = EventLoop::create();
            loop->start();
            {
                SocketFactory factory{SocketFactory::Parameters{.loop = *loop}};
                std::string address = std::string{host}.find(':') != std::string::npos ? "[" + std::string{host} + "]"
                                                                                       : std::string{host};
                std::string text = dnscrypt_stamp(address, key, kProvider);
                Client client;
                auto dialled = coro::to_future(*loop, client.dial(text, *loop, 5000ms, &factory, {})).get();
                out += address + ": " + (dialled.has_error() ? chain(dialled.error()).back() : "dialled") + "; " +
                       peer.queries();
            }
            loop->stop();
            loop->join();
        }
        return out;
    });
    EXPECT_EQ(result,
              "127.0.0.1: Response was truncated; udp 2.dnscrypt-cert.example.\n"
              "[::1]: Response was truncated; udp 2.dnscrypt-cert.example.\n");
}

// tshark on the loopback of a namespace of the test's own sees the TCP queries as they
// leave: a length prefix, then the padded DNSCrypt query of the random rule's size.
TEST(DnsCryptClientCapture, TcpQueriesOnTheWire) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("tshark");
    testsupport::TempDir dir("keelway-dnscrypt-capture");
    const std::string pcap = (dir / "lo.pcap").string();
    constexpr uint16_t kPort = 18053;
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, [&] {
        if (testsupport::sh("ip link set lo up", false).status != 0) {
            return std::string("lo down");
        }
        const int64_t now = now_seconds();
        test::DnsdistOptions options;
        options.records = {{"host.example", "192.0.2.30"}};
        options.certs = {{3, 1, now - 60, now + 3600}};
        test::Dnsdist keys(options);
        if (!keys.ready()) {
            return "dnsdist: " + keys.log();
        }
        test::Dnsmasq backend(options.records);
        const auto [cert, key] = test::first_cert_files(keys);
        CertPeer peer("dnscrypt", "127.0.0.1", kPort, {std::to_string(backend.port()), cert, key});
        if (!backend.ready() || !peer.ready()) {
            return std::string("peers not ready");
        }
        testsupport::Child capture({"tshark", "-i", "lo", "-f", "tcp dst port " + std::to_string(kPort), "-w", pcap});
        if (!testsupport::wait_until([&] { return capture.err().find("Capturing on") != std::string::npos; }, 20s)) {
            return "tshark did not start: " + capture.err();
        }
        std::this_thread::sleep_for(1s);  // it announces the capture a little before it runs
        std::string out;
        EventLoopPtr loop = EventLoop::create();
        loop->start();
        {
            SocketFactory factory{SocketFactory::Parameters{.loop = *loop}};
            Client client{utils::TP_TCP};
            std::string text = dnscrypt_stamp("127.0.0.1:" + std::to_string(kPort), keys.provider_key(), kProvider);
            auto dialled = coro::to_future(*loop, client.dial(text, *loop, 5000ms, &factory, {})).get();
            if (dialled.has_error()) {
                out = "dial: " + dialled.error()->str();
            } else {
                set_padding_random(&fixed_padding);
                for (uint8_t random : {uint8_t{0}, uint8_t{255}}) {
                    g_padding_byte = random;
                    ldns_pkt_ptr query = a_query("host.example.");
                    auto reply =
                        coro::to_future(*loop, client.exchange(*query, dialled->first, *loop, 5000ms, &factory, {}))
                            .get();
                    out += reply.has_error() ? reply.error()->str() : a_records(reply->first.get()).at(0);
                    out += ";";
                }
                set_padding_random(nullptr);
            }
        }
        loop->stop();
        loop->join();
        std::this_thread::sleep_for(500ms);
        capture.signal(SIGINT);
        capture.wait(10s);
        return out;
    });
    ASSERT_EQ(result, "192.0.2.30;192.0.2.30;");
    auto fields = testsupport::run({"tshark", "-r", pcap, "-Y", "tcp.len > 0", "-T", "fields", "-e", "tcp.payload"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    std::vector<std::string> payloads;
    std::istringstream lines(fields.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            payloads.push_back(line);
        }
    }
    // The certificate query, then the two DNSCrypt queries of 128 and 320 bytes (the
    // largest random byte pads a 30-byte query to 320: 256 bytes of padding at most).
    ASSERT_EQ(payloads.size(), 3U) << fields.out;
    std::vector<size_t> sizes;
    for (const std::string& hex : payloads) {
        size_t prefix = std::stoul(hex.substr(0, 4), nullptr, 16);
        EXPECT_EQ(prefix * 2 + 4, hex.size()) << hex;
        sizes.push_back(prefix);
    }
    EXPECT_EQ(sizes[1], 128U);
    EXPECT_EQ(sizes[2], 320U);
}

}  // namespace
}  // namespace hc::dns::dnscrypt
