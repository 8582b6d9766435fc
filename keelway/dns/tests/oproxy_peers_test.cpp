// The outbound proxies against real proxy servers on loopback, carrying DNS over TCP to
// unbound and over UDP to dnsmasq: tinyproxy (HTTP CONNECT, with and without Basic
// authorisation), stunnel4 in front of tinyproxy (HTTP CONNECT over TLS), microsocks
// (SOCKS5, with and without credentials) and danted (SOCKS4, SOCKS5 UDP association).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelway/dns/net/direct_oproxy.h"
#include "keelway/dns/net/proxied_socket.h"
#include "keelway/dns/net/secured_socket.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/proxy_doubles.h"
#include "keelway/dns/tests/support/proxy_peers.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/tests/support/test_pki.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::ProxyOwner;

// Resolves every proxy host name to 127.0.0.1 at once.
class LoopbackBootstrapper : public SocketFactory::ProxyBootstrapper {
public:
    // The answer is delivered inside this call, before it returns true, so the connection that
    // asked is carried on from the same call stack. Port 0 in the answer does no harm, because the
    // proxy combines the resolved address with the port from its settings.
    bool resolve(std::string /*host*/, std::vector<std::string> /*bootstrap*/, Millis /*timeout*/,
                 IfIdVariant /*outbound_interface*/,
                 std::function<void(std::optional<SocketAddress>)> on_done) override {
        on_done(SocketAddress{"127.0.0.1", 0});
        return true;
    }
};

using test::LogCapture;

// Puts the two-byte length of DNS over TCP in front of a message, high byte first: 300 bytes
// (0x012c) become 0x01, 0x2c and then the message. The message must not exceed 65535 bytes, the
// most the prefix can express.
Uint8Vector framed(const Uint8Vector& message) {
    Uint8Vector out(message.size() + 2);
    out[0] = static_cast<uint8_t>(message.size() >> 8);
    out[1] = static_cast<uint8_t>(message.size() & 0xff);
    std::copy(message.begin(), message.end(), out.begin() + 2);
    return out;
}

// The DNS servers and the key files live as long as the suite, while the factory and the
// connections are made anew for a test. The factory, its proxy and the sockets belong to the event
// loop, so the helpers touch them through on_loop(), which hands back the result of its lambda.
// Waiting is done outside on_loop(), otherwise the loop could not deliver what is waited for.
class OProxyPeersTest : public test::LoopTest {
protected:
    static void SetUpTestSuite() {
        // The directory has to exist before the PKI is written into it. Tests later pick up
        // ca.pem, key.pem and cert.pem from this path, so it stays until the suite ends.
        dir_ = new testsupport::TempDir("oproxy-peers");
        pki_ = new test::TestPki;
        pki_->write(dir_->path());
        unbound_ = new test::Unbound(std::vector<test::ARecord>{{"tcp.test", "192.0.2.11"}});
        dnsmasq_ =
            new test::Dnsmasq(std::vector<test::ARecord>{{"udp-a.test", "192.0.2.21"}, {"udp-b.test", "192.0.2.22"}});
    }
    static void TearDownTestSuite() {
        // Reverse order of creation, so the servers and the PKI go before the directory.
        delete dnsmasq_;
        delete unbound_;
        delete pki_;
        delete dir_;
    }
    void SetUp() override {
        test::LoopTest::SetUp();
        // A fatal failure here makes gtest skip the test body, and the server's log says why it
        // did not start. Tests that loop over cases also call SetUp() by hand.
        ASSERT_TRUE(unbound_->ready()) << unbound_->log();
        ASSERT_TRUE(dnsmasq_->ready()) << dnsmasq_->log();
    }
    void TearDown() override {
        // Dismantling happens on the loop and in a fixed order: client sockets, then the proxy's
        // connections, then their owners, then the factory. factory_ is null when a test ends
        // before make_factory(), which is why it is checked twice.
        on_loop([this] {
            clients_.clear();
            if (factory_ != nullptr && factory_->outbound_proxy() != nullptr) {
                // The proxy still holds callbacks made by the owners inside conns_, so the
                // connections are closed before those owners are destroyed below. Ids of
                // connections that have already ended are passed as well.
                for (const auto& c : conns_) {
                    factory_->outbound_proxy()->close_connection(c->id);
                }
            }
            conns_.clear();
            if (factory_ != nullptr) {
                factory_->deinit();
            }
            return 0;
        });
        // The factory was given a reference to the loop, so it goes before the base fixture takes
        // the loop down.
        factory_.reset();
        test::LoopTest::TearDown();
    }

    void make_factory(OutboundProxyProtocol protocol, std::string address, uint16_t port,
                      std::optional<OutboundProxyAuthInfo> auth = std::nullopt) {
        // The factory receives a pointer to settings_, not a copy, so the fields are filled in
        // before it is built. Tests that need a second factory call TearDown() first, so the
        // settings do not change under a live one.
        settings_.protocol = protocol;
        settings_.address = std::move(address);
        settings_.port = port;
        settings_.auth_info = std::move(auth);
        // The verifier gets the suite's own CA file, so certificates issued by the test PKI can be
        // verified for the HTTPS proxy and for DNS over TLS.
        factory_ = std::make_unique<SocketFactory>(
            SocketFactory::Parameters{loop(),
                                      &settings_,
                                      std::make_unique<LoopbackBootstrapper>(),
                                      std::make_unique<DefaultVerifier>(dir_->path() / "ca.pem"),
                                      false,
                                      {},
                                      nullptr});
    }

    // Kept behind a unique_ptr in clients_, so the reference that open() returns and the recorder
    // behind the callbacks stay at the same address when the vector grows.
    struct Client {
        SocketPtr socket;
        test::Recorder rec;
    };

    // Opens a socket of the factory towards `peer`; the test waits on its recorder.
    Client& open(utils::TransportProtocol proto, AddressVariant peer) {
        auto client = std::make_unique<Client>();
        // Taken before the pointer is moved into clients_. The move transfers ownership only, so
        // the object and this reference stay valid.
        Client& c = *client;
        on_loop([&] {
            c.socket = factory_->make_socket({proto, {}, false});
            // A null error means only that connecting has begun. Whether it succeeds is reported
            // later to the recorder, which the query helpers wait on.
            Error<SocketError> error = c.socket->connect({&loop(), peer, c.rec.callbacks(), 10s});
            EXPECT_EQ(error, nullptr) << (error ? error->str() : "");
            clients_.push_back(std::move(client));
            return 0;
        });
        return c;
    }
    void send(Client& c, const Uint8Vector& data) {
        on_loop([&] {
            Error<SocketError> error = c.socket->send(data);
            EXPECT_EQ(error, nullptr) << (error ? error->str() : "");
            return 0;
        });
    }
    void close(Client& c) {
        on_loop([&] {
            c.socket.reset();
            return 0;
        });
    }

    // Sends an A query framed for TCP and waits for the whole framed answer after what
    // `data` held before; the addresses of the answer, none when it does not come whole.
    template <class Data, class Send>
    static std::vector<std::string> framed_query(const std::string& name, Data data, Send send) {
        // The data is everything received on the connection so far, so its present size marks
        // where the new answer will start. It has to be read before the query goes out, or a quick
        // answer would be taken for old data.
        size_t before = data().size();
        send(framed(test::make_a_query(name, 0x1234)));
        if (!testsupport::wait_until(
                [&] {
                    std::string d = data().substr(before);
                    // TCP may split the answer anywhere, so nothing is read from the prefix until
                    // both bytes are there. A prefix of 0x00 0x2d, for example, means 45 bytes,
                    // and the wait ends at 47. The casts to uint8_t keep a byte of 0x80 or more
                    // from turning negative where char is signed.
                    return d.size() >= 2 && d.size() >= 2 + size_t((uint8_t(d[0]) << 8) | uint8_t(d[1]));
                },
                10s, 1ms)) {
            return {};
        }
        // Drops the length prefix, as a_records() takes the bare message. Everything after it is
        // passed on, so a connection should have one query in flight at a time.
        std::string d = data().substr(before + 2);
        return test::a_records(Uint8Vector(d.begin(), d.end()));
    }

    // An A query over TCP through the client; the addresses of the answer.
    std::vector<std::string> tcp_query(Client& c, const std::string& name) {
        // gtest's ASSERT macros work only in functions returning void, so the failure is recorded
        // with EXPECT and the missing connection is then handled by returning no addresses.
        EXPECT_TRUE(c.rec.wait_connected()) << "not connected";
        if (c.rec.connected() == 0) {
            return {};
        }
        return framed_query(
            name, [&] { return c.rec.data(); }, [&](const Uint8Vector& query) { send(c, query); });
    }
    // An A query over UDP; the answer is the first datagram after the query.
    std::vector<std::string> udp_query(Client& c, const std::string& name) {
        EXPECT_TRUE(c.rec.wait_connected()) << "not connected";
        if (c.rec.connected() == 0) {
            return {};
        }
        // Both marks are taken before sending. With two earlier reads of 40 and 50 bytes, reads is
        // 2 and before is 90, so the answer is the read with index 2 and starts at byte 90.
        size_t reads = c.rec.reads();
        size_t before = c.rec.data().size();
        send(c, test::make_a_query(name, 0x4321));
        if (!testsupport::wait_until([&] { return c.rec.reads() > reads; }, 10s, 1ms)) {
            return {};
        }
        // UDP has no length prefix, so the size of that one read gives the datagram's end. A later
        // datagram already in the buffer is left out.
        std::string d = c.rec.data().substr(before, c.rec.read_sizes()[reads]);
        return test::a_records(Uint8Vector(d.begin(), d.end()));
    }

    // A connection of the factory's outbound proxy itself, reported to `owner`.
    Result<uint32_t, SocketError> proxy_connect(ProxyOwner& owner, AddressVariant peer,
                                                utils::TransportProtocol proto = utils::TP_TCP) {
        // The result covers only the start of the connection, and later events go to the owner.
        // The connection is not put into conns_, so TearDown() will not close it, and callers wait
        // for "close" before their owner leaves scope.
        return on_loop([&] {
            return factory_->outbound_proxy()->connect({&loop(), proto, peer, owner.callbacks(), 10s, {}});
        });
    }

    // A connection of the outbound proxy itself (loopback peers go through it, unlike with
    // a proxied socket).
    struct Conn {
        ProxyOwner owner;
        // Stays 0 when connect() is refused, in which case open_conn() has already recorded a test
        // failure.
        uint32_t id = 0;
    };
    Conn& open_conn(utils::TransportProtocol proto, AddressVariant peer) {
        auto conn = std::make_unique<Conn>();
        auto id = on_loop([&] {
            // The callbacks come from the owner inside the heap object, which does not move when
            // the pointer goes into conns_. The 60 s limit outlasts the 15 s and 10 s waits of the
            // query helpers, so those run out first.
            return factory_->outbound_proxy()->connect({&loop(), proto, peer, conn->owner.callbacks(), 60s, {}});
        });
        EXPECT_TRUE(id.has_value()) << (id.has_value() ? "" : id.error()->str());
        conn->id = id.has_value() ? *id : 0;
        conns_.push_back(std::move(conn));
        return *conns_.back();
    }
    void send(Conn& c, const Uint8Vector& data) {
        on_loop([&] {
            Error<SocketError> error = factory_->outbound_proxy()->send(c.id, data);
            EXPECT_EQ(error, nullptr) << (error ? error->str() : "");
            return 0;
        });
    }
    // The Conn remains in conns_ with its owner, so its reports can still be read after closing.
    // TearDown() will pass the same id to the proxy again.
    void close(Conn& c) {
        on_loop([&] {
            factory_->outbound_proxy()->close_connection(c.id);
            return 0;
        });
    }
    std::vector<std::string> tcp_query(Conn& c, const std::string& name) {
        // Waiting for either outcome lets a refused connection return at once instead of using up
        // the 15 s.
        EXPECT_TRUE(
            testsupport::wait_until([&] { return c.owner.last("connected") || c.owner.last("close"); }, 15s, 1ms));
        if (!c.owner.last("connected")) {
            return {};
        }
        return framed_query(
            name, [&] { return c.owner.data(); }, [&](const Uint8Vector& query) { send(c, query); });
    }
    std::vector<std::string> udp_query(Conn& c, const std::string& name) {
        EXPECT_TRUE(
            testsupport::wait_until([&] { return c.owner.last("connected") || c.owner.last("close"); }, 15s, 1ms));
        if (!c.owner.last("connected")) {
            return {};
        }
        // Collects the payloads of the "read" reports and keeps them apart, so one entry is one
        // datagram and other kinds of report do not shift the index.
        auto reads = [&] {
            std::vector<std::string> out;
            for (const auto& r : c.owner.reports()) {
                if (r.kind == "read") {
                    out.push_back(r.data);
                }
            }
            return out;
        };
        // The count before sending is also the index of the answer: after one earlier read it is
        // 1, and the new datagram is reads()[1].
        size_t before = reads().size();
        send(c, test::make_a_query(name, 0x4321));
        if (!testsupport::wait_until([&] { return reads().size() > before; }, 10s, 1ms)) {
            return {};
        }
        std::string d = reads()[before];
        return test::a_records(Uint8Vector(d.begin(), d.end()));
    }

    // Static because SetUpTestSuite() runs without a fixture object. These are owning pointers,
    // released in TearDownTestSuite().
    static testsupport::TempDir* dir_;
    static test::TestPki* pki_;
    static test::Unbound* unbound_;
    static test::Dnsmasq* dnsmasq_;

    // Declared ahead of factory_, so it is destroyed after the factory that was given its address.
    OutboundProxySettings settings_;
    std::unique_ptr<SocketFactory> factory_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::unique_ptr<Conn>> conns_;
};

testsupport::TempDir* OProxyPeersTest::dir_ = nullptr;
test::TestPki* OProxyPeersTest::pki_ = nullptr;
test::Unbound* OProxyPeersTest::unbound_ = nullptr;
test::Dnsmasq* OProxyPeersTest::dnsmasq_ = nullptr;

// The credentials a proxy asks for and those the client gives, and whether DNS gets through.
struct ProxyAuthCase {
    const char* name;
    // Without a value the proxy is started open; the client field below likewise means that no
    // credentials are offered.
    std::optional<test::ProxyCredentials> server;
    std::optional<OutboundProxyAuthInfo> client;
    bool works;
};

// Runs the same query against a new tinyproxy for each case. A wrong password and missing
// credentials must end alike: no "connected" report, and a close with SE_BAD_PROXY_REPLY.
TEST_F(OProxyPeersTest, TinyproxyCarriesDnsOverTcpWithAndWithoutBasicAuth) {
    const std::vector<ProxyAuthCase> cases{
        {"open", std::nullopt, std::nullopt, true},
        {"basic auth", test::ProxyCredentials{"dns", "s3cret"}, OutboundProxyAuthInfo{"dns", "s3cret"}, true},
        {"wrong password", test::ProxyCredentials{"dns", "s3cret"}, OutboundProxyAuthInfo{"dns", "wrong"}, false},
        {"no credentials", test::ProxyCredentials{"dns", "s3cret"}, std::nullopt, false},
    };
    for (const ProxyAuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::Tinyproxy tinyproxy(c.server);
        ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.log();
        make_factory(OPP_HTTP_CONNECT, "127.0.0.1", tinyproxy.port(), c.client);
        Conn& client = open_conn(utils::TP_TCP, unbound_->address());
        if (c.works) {
            EXPECT_EQ(tcp_query(client, "tcp.test"), std::vector<std::string>{"192.0.2.11"}) << tinyproxy.log();
        } else {
            // Fatal on purpose of the lines after it: they dereference the "close" report, which
            // exists only once this wait has succeeded.
            ASSERT_TRUE(client.owner.wait_for("close"));
            EXPECT_FALSE(client.owner.last("connected").has_value());
            EXPECT_EQ(client.owner.last("close")->code, SE_BAD_PROXY_REPLY);
        }
        // Gives the next case a new loop and lets it build a new factory with other credentials.
        // SetUp() follows even after the last case, because gtest calls TearDown() once more when
        // the test returns.
        TearDown();
        SetUp();
    }
}

TEST_F(OProxyPeersTest, HttpsProxyIsCheckedByItsNameAndResumesItsSession) {
    LogCapture logs;
    test::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.log();
    // Stunnel ends the TLS connection and forwards the plain stream to tinyproxy's port, so the
    // client needs to know only stunnel's port.
    test::Stunnel stunnel(tinyproxy.port(), dir_->path() / "key.pem", dir_->path() / "cert.pem");
    ASSERT_TRUE(stunnel.ready()) << stunnel.log();
    {
        // The host name is resolved by LoopbackBootstrapper, and so reaches stunnel whatever it
        // is. What the name decides is whether the certificate matches.
        make_factory(OPP_HTTPS_CONNECT, "dot.test", stunnel.port());
        Conn& first = open_conn(utils::TP_TCP, unbound_->address());
        EXPECT_EQ(tcp_query(first, "tcp.test"), std::vector<std::string>{"192.0.2.11"}) << stunnel.log();
        // Opened only after the first connection has carried a whole answer. A TLS session can be
        // resumed only once the client has received it, so opening both together could give two
        // full handshakes.
        Conn& second = open_conn(utils::TP_TCP, unbound_->address());
        EXPECT_EQ(tcp_query(second, "tcp.test"), std::vector<std::string>{"192.0.2.11"});
        // Stunnel is a separate process that writes its log in its own time, hence the polling
        // rather than a single look.
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return stunnel.log().find("previous session reused") != std::string::npos; }, 5s))
            << stunnel.log();
        TearDown();
        SetUp();
    }
    {
        // The certificate names dot.test, not this.
        make_factory(OPP_HTTPS_CONNECT, "other.test", stunnel.port());
        // The proxy, port and certificate are the same as above, so the changed name alone
        // accounts for the TLS error.
        Conn& client = open_conn(utils::TP_TCP, unbound_->address());
        ASSERT_TRUE(client.owner.wait_for("close"));
        EXPECT_FALSE(client.owner.last("connected").has_value());
        EXPECT_EQ(client.owner.last("close")->code, SE_TLS_ERROR);
    }
}

TEST_F(OProxyPeersTest, MicrosocksCarriesDnsOverTcpAndRefusesAWrongPassword) {
    const std::vector<ProxyAuthCase> cases{
        {"open", std::nullopt, std::nullopt, true},
        {"credentials", test::ProxyCredentials{"dns", "s3cret"}, OutboundProxyAuthInfo{"dns", "s3cret"}, true},
        {"wrong password", test::ProxyCredentials{"dns", "s3cret"}, OutboundProxyAuthInfo{"dns", "wrong"}, false},
    };
    for (const ProxyAuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the log check below concerns this case.
        LogCapture logs;
        test::Microsocks microsocks(c.server);
        ASSERT_TRUE(microsocks.ready()) << microsocks.log();
        make_factory(OPP_SOCKS5, "127.0.0.1", microsocks.port(), c.client);
        Conn& client = open_conn(utils::TP_TCP, unbound_->address());
        if (c.works) {
            EXPECT_EQ(tcp_query(client, "tcp.test"), std::vector<std::string>{"192.0.2.11"});
        } else {
            ASSERT_TRUE(client.owner.wait_for("close"));
            EXPECT_EQ(client.owner.last("close")->code, SE_BAD_PROXY_REPLY);
            // SE_BAD_PROXY_REPLY alone does not tell which step failed. The log line places the
            // failure in the authentication exchange.
            EXPECT_TRUE(logs.contains("Bad authentication status: "));
        }
        TearDown();
        SetUp();
    }
}

// First shows that danted serves an IPv4 peer, so the failures that follow come from the kind of
// peer and not from the proxy.
TEST_F(OProxyPeersTest, DantedAsSocks4TakesIpv4PeersOnly) {
    test::Danted danted;
    ASSERT_TRUE(danted.ready()) << danted.log();
    make_factory(OPP_SOCKS4, "127.0.0.1", danted.port());
    Conn& client = open_conn(utils::TP_TCP, unbound_->address());
    EXPECT_EQ(tcp_query(client, "tcp.test"), std::vector<std::string>{"192.0.2.11"}) << danted.log();
    // A SOCKS4 request has room for a four-byte IPv4 address only, so neither an IPv6 address nor
    // a host name fits.
    for (AddressVariant peer : {AddressVariant{SocketAddress{"::1", unbound_->port()}},
                                AddressVariant{NamePort{"unbound.test", unbound_->port()}}}) {
        ProxyOwner owner;
        // connect() still succeeds and returns an id. The peer is turned down after the proxy
        // itself has been reached, which is why "proxy_connected" comes first in the expected
        // order.
        ASSERT_TRUE(proxy_connect(owner, peer).has_value());
        ASSERT_TRUE(owner.wait_for("close"));
        EXPECT_EQ(owner.kinds(), (std::vector<std::string>{"proxy_connected", "proxy_connect_failed", "close"}));
        EXPECT_EQ(owner.last("proxy_connect_failed")->code, SE_INVALID_SOCKET_PARAMETERS);
        EXPECT_EQ(owner.last("close")->code, SE_INVALID_SOCKET_PARAMETERS);
        EXPECT_NE(owner.last("close")->message.find(address_str(peer)), std::string::npos);
    }
}

// ss's count of our established TCP connections to the port.
size_t established_to(uint16_t port) {
    // The filter on the destination port counts the client's end of a loopback connection. The
    // server's end has the port as its source and would otherwise double the number. The -H option
    // drops the header line, which wc would count too.
    auto r = testsupport::sh("ss -Htn state established '( dport = :" + std::to_string(port) + " )' | wc -l", false);
    // std::stoul stops at the newline that wc prints, but throws on an empty string, so that case
    // is replaced by "0".
    return std::stoul(r.out.empty() ? "0" : r.out);
}

// In SOCKS5 a UDP association lives as long as the TCP connection that requested it, so counting
// TCP connections to danted counts associations: 2 with both open, 1 after closing a, 0 after
// closing b.
TEST_F(OProxyPeersTest, DantedCarriesEachUdpConnectionInItsOwnAssociation) {
    test::Danted danted;
    ASSERT_TRUE(danted.ready()) << danted.log();
    make_factory(OPP_SOCKS5_UDP, "127.0.0.1", danted.port());
    ASSERT_TRUE(factory_->is_proxy_available(utils::TP_UDP));
    Conn& a = open_conn(utils::TP_UDP, dnsmasq_->address());
    Conn& b = open_conn(utils::TP_UDP, dnsmasq_->address());
    EXPECT_EQ(udp_query(a, "udp-a.test"), std::vector<std::string>{"192.0.2.21"}) << danted.log();
    EXPECT_EQ(udp_query(b, "udp-b.test"), std::vector<std::string>{"192.0.2.22"}) << danted.log();
    // Checked without polling, since both answers have arrived and both control connections must
    // therefore be up. The counts after a close are polled, because the sockets take a moment to
    // go.
    EXPECT_EQ(established_to(danted.port()), 2u);
    close(a);
    // Asked after a is closed, to show that b does not depend on the other association.
    EXPECT_EQ(udp_query(b, "udp-a.test"), std::vector<std::string>{"192.0.2.21"});
    EXPECT_TRUE(testsupport::wait_until([&] { return established_to(danted.port()) == 1; }, 10s));
    close(b);
    EXPECT_TRUE(testsupport::wait_until([&] { return established_to(danted.port()) == 0; }, 10s));
}

TEST_F(OProxyPeersTest, StoppingDantedEndsEveryUdpConnection) {
    test::Danted danted;
    ASSERT_TRUE(danted.ready()) << danted.log();
    make_factory(OPP_SOCKS5_UDP, "127.0.0.1", danted.port());
    Conn& a = open_conn(utils::TP_UDP, dnsmasq_->address());
    Conn& b = open_conn(utils::TP_UDP, dnsmasq_->address());
    EXPECT_EQ(udp_query(a, "udp-a.test"), std::vector<std::string>{"192.0.2.21"});
    // Both connections have to be established before the proxy stops, or b would fail as an
    // unfinished connect. It has carried no query, so an idle association is covered along with a
    // used one.
    EXPECT_TRUE(b.owner.wait_for("connected"));
    // Ends danted and with it the TCP control connections, which is how the client learns that its
    // associations are over.
    danted.stop();
    for (Conn* c : {&a, &b}) {
        ASSERT_TRUE(c->owner.wait_for("close"));
        EXPECT_EQ(c->owner.last("close")->code, SE_UDP_ASSOCIATION_TERMINATED);
    }
}

// A proxied socket keeps loopback addresses and "localhost" off the proxy; another
// spelling of the name is the proxy's to resolve.
TEST_F(OProxyPeersTest, ProxiedSocketReachesUnboundThroughTinyproxyByName) {
    test::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.ready()) << tinyproxy.log();
    make_factory(OPP_HTTP_CONNECT, "127.0.0.1", tinyproxy.port());
    // The upper-case spelling escapes the exception for "localhost", so the name travels to
    // tinyproxy in the CONNECT request.
    Client& client = open(utils::TP_TCP, NamePort{"LOCALHOST", unbound_->port()});
    EXPECT_EQ(tcp_query(client, "tcp.test"), std::vector<std::string>{"192.0.2.11"});
    // A direct connection would have produced the same DNS answer. The name in tinyproxy's log
    // proves which way the query went.
    EXPECT_TRUE(testsupport::wait_until([&] { return tinyproxy.log().find("LOCALHOST") != std::string::npos; }, 5s))
        << tinyproxy.log();
}

TEST_F(OProxyPeersTest, RefusedProxyPortFailsTheProxyConnectionThenCloses) {
    // A port that was free a moment ago and has no listener, so the connection attempt is refused.
    uint16_t port = testsupport::free_port();
    make_factory(OPP_HTTP_CONNECT, "127.0.0.1", port);
    ProxyOwner owner;
    ASSERT_TRUE(proxy_connect(owner, unbound_->address()).has_value());
    ASSERT_TRUE(owner.wait_for("close"));
    // No "proxy_connected" here, unlike a peer turned down by the SOCKS4 client, because the TCP
    // connection to the proxy never came up. Both reports carry the same code.
    EXPECT_EQ(owner.kinds(), (std::vector<std::string>{"proxy_connect_failed", "close"}));
    EXPECT_EQ(owner.last("proxy_connect_failed")->code, SE_CONNECTION_REFUSED);
    EXPECT_EQ(owner.last("close")->code, SE_CONNECTION_REFUSED);
}

TEST_F(OProxyPeersTest, DotToUnboundThroughMicrosocks) {
    // A server of its own, as the shared unbound is started without a key and certificate.
    test::Unbound dot(std::vector<test::ARecord>{{"dot.test", "192.0.2.53"}},
                      test::UnboundTls{dir_->path() / "key.pem", dir_->path() / "cert.pem"});
    ASSERT_TRUE(dot.ready()) << dot.log();
    test::Microsocks microsocks;
    ASSERT_TRUE(microsocks.ready());
    make_factory(OPP_SOCKS5, "127.0.0.1", microsocks.port());
    TlsSessionCache cache("dot.test");
    auto client = std::make_unique<Client>();
    Client& c = *client;
    on_loop([&] {
        // TLS runs inside the SOCKS5 tunnel. The name for the TLS session, dot.test, is given
        // here, apart from the name to connect to, so the certificate can match although the peer
        // below is called LOCALHOST.
        c.socket = factory_->make_secured_socket({utils::TP_TCP, {}, false}, {&cache, "dot.test", {"dot"}, {}, false});
        EXPECT_NE(dynamic_cast<SecuredSocket*>(c.socket.get()), nullptr);
        EXPECT_EQ(c.socket->connect({&loop(), NamePort{"LOCALHOST", dot.tls_port()}, c.rec.callbacks(), 10s}), nullptr);
        clients_.push_back(std::move(client));
        return 0;
    });
    // The plain TCP helper serves here too, since DNS over TLS uses the same two-byte length
    // prefix and the secured socket handles the encryption.
    EXPECT_EQ(tcp_query(c, "dot.test"), std::vector<std::string>{"192.0.2.53"});
}

}  // namespace
}  // namespace hc::dns
