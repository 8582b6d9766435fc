#include "keelway/dns/upstream/dot_upstream.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/tests/support/dns_queries.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/proxy_peers.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/dns/tests/support/upstream_fixture.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::a_query;
using test::answers;

std::string spki_pin(X509* cert) {
    CertFingerprint pin = test::pin_of(cert, 0);
    return utils::encode_base64(Uint8View{pin.digest.data(), pin.digest.size()}, false);
}

class DotUpstreamTest : public test::UpstreamTest {
protected:
    void SetUp() override {
        for (const char* program : {"unbound", "nsd", "stunnel4"}) {
            if (!testsupport::have_program(program)) {
                GTEST_SKIP() << "needs " << program;
            }
        }
        LoopTest::SetUp();
        pki_.write(dir_.path());
        unbound_ = std::make_unique<test::Unbound>(std::vector<test::ARecord>{{"one.test", "192.0.2.1"}},
                                                   test::UnboundTls{dir_.path() / "key.pem", dir_.path() / "cert.pem"});
        ASSERT_TRUE(unbound_->ready()) << unbound_->log();
        make_factory(nullptr);
    }

    void make_factory(const OutboundProxySettings* proxy, Millis timeout = 5000ms) {
        set_factory(
            [&] {
                return SocketFactory::Parameters{
                    .loop = loop(),
                    .outbound_proxy_settings = proxy,
                    .verifier = std::make_unique<DefaultVerifier>(dir_.path() / "ca.pem"),
                };
            },
            timeout);
    }
    UpstreamPtr dot(const std::string& address, std::vector<std::string> pins = {}, std::vector<IpAddress> known = {}) {
        UpstreamOptions options;
        options.address = address;
        options.fingerprints = std::move(pins);
        options.known_addresses = std::move(known);
        UpstreamFactory::CreateResult result = create(options);
        EXPECT_TRUE(result.has_value()) << result.error()->str();
        return result.has_value() ? result.value() : nullptr;
    }
    Upstream::ExchangeResult exchange(const UpstreamPtr& upstream, const std::string& name = "one.test.",
                                      uint16_t id = 0x4321) {
        ldns_pkt_ptr query = a_query(name, id);
        return run(exchange_task(upstream.get(), std::move(query)));
    }
    std::string unbound_tls() const { return "127.0.0.1:" + std::to_string(unbound_->tls_port()); }

    testsupport::TempDir dir_{"keelway-dot-upstream"};
    test::TestPki pki_;
    std::unique_ptr<test::Unbound> unbound_;
};

TEST_F(DotUpstreamTest, AnswersFromUnboundAndStunnelInFrontOfNsd) {
    test::Nsd nsd{{{"one.test", "192.0.2.7"}}};
    ASSERT_TRUE(nsd.ready()) << nsd.log();
    test::Stunnel stunnel{nsd.port(), dir_.path() / "key.pem", dir_.path() / "cert.pem"};
    ASSERT_TRUE(stunnel.ready()) << stunnel.log();
    const IpAddress loopback = Ipv4Address{127, 0, 0, 1};
    struct Case {
        std::string address;
        std::vector<IpAddress> known;
        std::string expected;
    };
    for (const Case& c : {Case{"tls://" + unbound_tls(), {}, "192.0.2.1"},
                          Case{"TLS://dot.test:" + std::to_string(unbound_->tls_port()), {loopback}, "192.0.2.1"},
                          Case{"tls://127.0.0.1:" + std::to_string(stunnel.port()), {}, "192.0.2.7"},
                          Case{"tls://dot.test:" + std::to_string(stunnel.port()), {loopback}, "192.0.2.7"}}) {
        SCOPED_TRACE(c.address);
        UpstreamPtr upstream = dot(c.address, {}, c.known);
        ASSERT_NE(upstream, nullptr);
        ASSERT_NE(dynamic_cast<DotUpstream*>(upstream.get()), nullptr);
        for (uint16_t id : {1, 2, 3}) {
            Upstream::ExchangeResult reply = exchange(upstream, "one.test.", id);
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(ldns_pkt_id(reply->get()), id);
            EXPECT_EQ(answers(reply->get()), std::vector<std::string>{c.expected});
        }
    }

    // The second upstream of the same address resumes the first one's TLS session.
    const std::string address = "tls://127.0.0.1:" + std::to_string(stunnel.port());
    on_loop([&] { upstreams_.clear(); });
    ASSERT_TRUE(exchange(dot(address)).has_value());
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return stunnel.log().find("previous session reused") != std::string::npos; }, 10s))
        << stunnel.log();

    // kdig against the same fixtures, as a cross-check of the servers.
    if (testsupport::have_program("kdig")) {
        for (uint16_t port : {unbound_->tls_port(), stunnel.port()}) {
            testsupport::Child kdig{{"kdig", "@127.0.0.1", "-p", std::to_string(port), "+tls",
                                     "+tls-ca=" + (dir_.path() / "ca.pem").string(), "+tls-hostname=dot.test", "+short",
                                     "one.test", "A"}};
            EXPECT_EQ(kdig.wait(), 0) << kdig.err();
            const std::string expected = port == stunnel.port() ? "192.0.2.7" : "192.0.2.1";
            EXPECT_NE(kdig.out().find(expected), std::string::npos) << kdig.out() << kdig.err();
        }
    }
}

// stunnel in front of a server that ends each connection after one answer: the queries
// left unanswered on a closed connection go once more over fresh ones, and every one of
// twenty queries sent at once is answered.
TEST_F(DotUpstreamTest, ServerThatClosesAfterEachAnswer) {
    test::PythonDns once{"once"};
    ASSERT_TRUE(once.ready());
    test::Stunnel stunnel{once.port(), dir_.path() / "key.pem", dir_.path() / "cert.pem"};
    ASSERT_TRUE(stunnel.ready()) << stunnel.log();
    make_factory(nullptr, 10000ms);
    UpstreamPtr upstream = dot("tls://127.0.0.1:" + std::to_string(stunnel.port()));
    ASSERT_NE(upstream, nullptr);
    std::vector<ldns_pkt_ptr> queries;
    for (int i = 0; i < 20; ++i) {
        queries.push_back(a_query("q" + std::to_string(i) + ".test.", uint16_t(0x100 + i)));
    }
    std::vector<Upstream::ExchangeResult> replies = exchange_at_once(upstream.get(), std::move(queries));
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(replies[i].has_value()) << replies[i].error()->str();
        EXPECT_EQ(ldns_pkt_id(replies[i]->get()), 0x100 + i);
        EXPECT_EQ(answers(replies[i]->get()), std::vector<std::string>{"192.0.2.53"});
    }
}

TEST_F(DotUpstreamTest, PinsAndHostNames) {
    const IpAddress loopback = Ipv4Address{127, 0, 0, 1};
    const std::string port = std::to_string(unbound_->tls_port());
    struct Case {
        std::string address;
        std::vector<std::string> pins;
        std::string error;  // a part of the error text; empty: answered
    } cases[] = {
        {"tls://dot.test:" + port, {spki_pin(pki_.leaf.cert.get())}, ""},
        {"tls://dot.test:" + port, {spki_pin(pki_.inter.cert.get())}, ""},
        {"tls://dot.test:" + port,
         {spki_pin(pki_.stranger.cert.get())},
         "Fingerprints doesn't match with any certificate in chain"},
        {"tls://other.test:" + port, {}, "Host name 'other.test' does not match certificate"},
    };
    // The verifier's reason reaches the log; the exchange fails.
    std::mutex mutex;
    std::string logged;
    Logger::set_callback([&](LogLevel, std::string_view line) {
        std::scoped_lock lock(mutex);
        logged.append(line).push_back('\n');
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + (c.pins.empty() ? "" : c.pins.front()));
        UpstreamPtr upstream = dot(c.address, c.pins, {loopback});
        ASSERT_NE(upstream, nullptr);
        Upstream::ExchangeResult reply = exchange(upstream);
        if (c.error.empty()) {
            ASSERT_TRUE(reply.has_value()) << reply.error()->str();
            EXPECT_EQ(answers(reply->get()), std::vector<std::string>{"192.0.2.1"});
        } else {
            ASSERT_TRUE(reply.has_error());
            EXPECT_EQ(reply.error()->code(), DE_SOCKET_ERROR) << reply.error()->str();
            std::scoped_lock lock(mutex);
            EXPECT_NE(logged.find(c.error), std::string::npos) << logged;
        }
    }
    Logger::set_callback({});
}

TEST_F(DotUpstreamTest, InitChecks) {
    struct Case {
        std::string address;
        std::vector<std::string> bootstrap;
        std::optional<Upstream::InitError> error;
        std::string message;
        uint16_t port = 0;
    } cases[] = {
        {"tls://dns.example", {}, Upstream::IE_EMPTY_BOOTSTRAP, "", 0},
        {"tls://user:pass@127.0.0.1", {}, Upstream::IE_INVALID_ADDRESS, "Unexpected credentials", 0},
        {"tls://127.0.0.1/dns-query", {}, Upstream::IE_INVALID_ADDRESS, "Unexpected path", 0},
        {"tls://dns.example", {"not an address"}, Upstream::IE_BOOTSTRAPPER_INIT_FAILED, "", 0},
        {"tls://127.0.0.1", {}, std::nullopt, "", 853},
        {"tls://127.0.0.1/", {}, std::nullopt, "", 853},
        {"tls://[::1]:8853", {}, std::nullopt, "", 8853},
        {"tls://dns.example", {"127.0.0.1:53"}, std::nullopt, "", 853},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        UpstreamOptions options;
        options.address = c.address;
        options.bootstrap_servers = c.bootstrap;
        auto upstream = std::make_shared<DotUpstream>(options, *config_, std::vector<CertFingerprint>{});
        Error<Upstream::InitError> error = on_loop([&] { return upstream->init(); });
        if (c.error.has_value()) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), *c.error);
            EXPECT_EQ(error->message(), c.message);
        } else {
            ASSERT_EQ(error, nullptr) << error->str();
            EXPECT_EQ(upstream->port(), c.port);
            EXPECT_NE(upstream->bootstrapper(), nullptr);
        }
        on_loop([&] { upstream.reset(); });
    }
}

TEST_F(DotUpstreamTest, HostNameThroughSocksProxyThatTakesNames) {
    if (!testsupport::have_program("microsocks")) {
        GTEST_SKIP() << "needs microsocks";
    }
    // A certificate for "localhost", the one name the proxy's host resolves by itself.
    testsupport::TempDir local_dir{"keelway-dot-localhost"};
    hc::test::TestCert local =
        hc::test::make_cert(hc::test::CertSpec{"localhost", &pki_.inter, {"DNS:localhost"}, false, nullptr});
    hc::test::write_pem(local, local_dir.path(), {pki_.inter.cert.get()});
    test::Stunnel stunnel{unbound_->port(), local_dir.path() / "key.pem", local_dir.path() / "cert.pem"};
    ASSERT_TRUE(stunnel.ready()) << stunnel.log();
    const std::string address = "tls://localhost:" + std::to_string(stunnel.port());

    UpstreamOptions options;
    options.address = address;
    UpstreamFactory::CreateResult refused = create(options);
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error()->short_str(),
              "Error initializing upstream. Bootstrap should not be empty when server IP address is not known");

    test::Microsocks microsocks;
    ASSERT_TRUE(microsocks.ready()) << microsocks.log();
    OutboundProxySettings proxy{OPP_SOCKS5, "127.0.0.1", microsocks.port(), {}, std::nullopt};
    make_factory(&proxy);
    UpstreamPtr upstream = dot(address);
    ASSERT_NE(upstream, nullptr);
    EXPECT_EQ(dynamic_cast<DotUpstream*>(upstream.get())->bootstrapper(), nullptr);
    Upstream::ExchangeResult reply = exchange(upstream);
    ASSERT_TRUE(reply.has_value()) << reply.error()->str();
    EXPECT_EQ(answers(reply->get()), std::vector<std::string>{"192.0.2.1"});
}

TEST_F(DotUpstreamTest, HostNameThroughSocksProxyGoesToTheBootstrapServersWhenGiven) {
    if (!testsupport::have_program("microsocks")) {
        GTEST_SKIP() << "needs microsocks";
    }
    // The proxy could take the name, but it cannot resolve dot.test; the bootstrap servers
    // the owner gives can, and they decide, asked through the proxy or around it.
    test::Nsd nsd{{{"dot.test", "127.0.0.1"}}};
    ASSERT_TRUE(nsd.ready()) << nsd.log();
    test::Microsocks microsocks;
    ASSERT_TRUE(microsocks.ready()) << microsocks.log();
    OutboundProxySettings proxy{OPP_SOCKS5, "127.0.0.1", microsocks.port(), {}, std::nullopt};
    make_factory(&proxy);
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct bootstrap servers" : "bootstrap servers");
        UpstreamOptions options;
        options.address = "tls://dot.test:" + std::to_string(unbound_->tls_port());
        std::vector<std::string>& servers = direct ? options.direct_bootstrap_servers : options.bootstrap_servers;
        servers.push_back(nsd.address().str());
        UpstreamFactory::CreateResult created = create(options);
        ASSERT_TRUE(created.has_value()) << created.error()->str();
        UpstreamPtr upstream = created.value();
        EXPECT_NE(dynamic_cast<DotUpstream*>(upstream.get())->bootstrapper(), nullptr);
        Upstream::ExchangeResult reply = exchange(upstream);
        ASSERT_TRUE(reply.has_value()) << reply.error()->str();
        EXPECT_EQ(answers(reply->get()), std::vector<std::string>{"192.0.2.1"});
        on_loop([&] { upstream.reset(); });
    }
}

TEST_F(DotUpstreamTest, AlpnAndServerNameOnTheWire) {
    if (!testsupport::have_program("tshark") || !testsupport::is_root()) {
        GTEST_SKIP() << "needs tshark and root";
    }
    const std::string port = std::to_string(unbound_->tls_port());
    testsupport::Child tshark{{"tshark", "-i", "lo", "-f", "tcp port " + port, "-d", "tcp.port==" + port + ",tls", "-l",
                               "-T", "fields", "-e", "tls.handshake.type", "-e", "tls.handshake.extensions_server_name",
                               "-e", "tls.handshake.extensions_alpn_str"}};
    // Capturing once a bare TCP connection to the port shows up.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            test::Fd probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
            sockaddr_in peer = test::loopback(unbound_->tls_port());
            (void)::connect(probe.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            return !tshark.out().empty();
        },
        30s, 200ms))
        << tshark.err();
    UpstreamPtr upstream = dot("tls://dot.test:" + port, {}, {Ipv4Address{127, 0, 0, 1}});
    ASSERT_TRUE(exchange(upstream).has_value());
    auto hello = [&]() -> std::optional<std::string> {
        std::istringstream lines{tshark.out()};
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("1\t")) {
                return line.substr(2);
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(testsupport::wait_until([&] { return hello().has_value(); }, 20s)) << tshark.out() << tshark.err();
    // The one ClientHello: the host name as SNI, and "dot" as the only protocol offered.
    EXPECT_EQ(hello(), "dot.test\tdot");
}

TEST_F(DotUpstreamTest, DestroyedWhileWaiting) {
    // A server that takes the connection and never speaks.
    test::TcpListener silent;
    make_factory(nullptr, 500ms);
    UpstreamPtr upstream = dot("tls://127.0.0.1:" + std::to_string(silent.port()));
    ASSERT_NE(upstream, nullptr);
    auto query = std::make_shared<ldns_pkt_ptr>(a_query("one.test.", 9));
    Outcome outcome = detach_exchange([&] { return exchange_task(upstream.get(), std::move(*query)); });
    test::Fd accepted = silent.accept_one();
    drop(upstream);
    ASSERT_TRUE(wait_ended(outcome));
    ASSERT_TRUE((*outcome)->has_error());
    EXPECT_EQ((*outcome)->error()->code(), DE_SHUTTING_DOWN);
}

}  // namespace
}  // namespace hc::dns
