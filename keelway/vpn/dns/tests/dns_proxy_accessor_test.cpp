// The DNS proxy accessor: the settings it builds, a started proxy answering dig over
// its two loopback listeners, the certificate checks handed to the VPN client's
// function (a DoT upstream on unbound), the refusals, the upstream traffic through the
// engine's SOCKS listener, the VPN DNS client against its listeners, and start/stop
// cycles under queries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dns_client_rig.h"
#include "keelway/common/common_utils.h"
#include "keelway/dns/proxy/dns_proxy.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/socks_listener.h"
#include "keelway/vpn/dns/dns_proxy_accessor.h"
#include "keelway/vpn/dns/vpn_dns_constants.h"
#include "listener_test_engine.h"
#include "log_capture.h"

namespace hc::vpn_dns_test {
namespace {

using namespace std::chrono_literals;

std::string dig(const SocketAddress& server, const std::string& name, bool tcp = false) {
    std::vector<std::string> argv{"dig", "@127.0.0.1", "-p",       std::to_string(server.port()),
                                  name,  "+short",     "+tries=1", "+time=5"};
    if (tcp) {
        argv.emplace_back("+tcp");
    }
    return testsupport::run(argv).out;
}

// Gives every upstream an address and no resolved host. The result is returned by value so that a
// test can fill in the other fields before moving it into an accessor.
DnsProxyAccessor::Parameters upstream_parameters(const std::vector<std::string>& addresses) {
    DnsProxyAccessor::Parameters p;
    for (const std::string& a : addresses) {
        p.upstreams.push_back({a, std::nullopt});
    }
    return p;
}

// Checks the settings without starting anything: make_settings() is called on an accessor that was
// never started, so no peer or listener is needed. The three upstream forms (plain, tls, quic)
// must come through with their address text unchanged.
TEST(DnsProxyAccessorSettings, BuiltFromTheDefaultsAndTheParameters) {
    DnsProxyAccessor::Parameters p = upstream_parameters({"127.0.0.1:53", "tls://dns.example", "quic://q.example"});
    // The port is given here so that the check below can show it does not reach the known address.
    p.upstreams[1].resolved_host = SocketAddress{"192.0.2.1", 853};
    p.fallbacks = {"8.8.8.8"};
    DnsProxyAccessor accessor(std::move(p));
    dns::DnsProxySettings s = accessor.make_settings();

    ASSERT_EQ(s.upstreams.size(), 3U);
    for (int32_t i = 0; i < 3; ++i) {
        // The id is the upstream's position in the parameters, so the first has 0 and the third
        // has 2.
        EXPECT_EQ(s.upstreams[i].id, i);
        // No bootstrap server of its own making: an empty list stays empty.
        EXPECT_TRUE(s.upstreams[i].bootstrap_servers.empty());
        EXPECT_TRUE(s.upstreams[i].direct_bootstrap_servers.empty());
        EXPECT_TRUE(s.upstreams[i].fingerprints.empty());
        EXPECT_FALSE(s.upstreams[i].bypass_proxy);
        // With no outbound interface set in the network manager the variant stays empty, which is
        // distinct from holding an index of 0.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(s.upstreams[i].outbound_interface));
    }
    EXPECT_EQ(s.upstreams[0].address, "127.0.0.1:53");
    EXPECT_EQ(s.upstreams[1].address, "tls://dns.example");
    // The known address drops the port.
    ASSERT_EQ(s.upstreams[1].known_addresses.size(), 1U);
    // A known address is held without a port, so it is wrapped in a SocketAddress with port 0 just
    // to get its text form.
    EXPECT_EQ(SocketAddress(s.upstreams[1].known_addresses[0], 0).host_str(), "192.0.2.1");
    EXPECT_TRUE(s.upstreams[0].known_addresses.empty());
    // Fallbacks are carried, not used.
    EXPECT_TRUE(s.fallbacks.empty());

    ASSERT_EQ(s.listeners.size(), 2U);
    EXPECT_EQ(s.listeners[0].protocol, utils::TP_UDP);
    EXPECT_EQ(s.listeners[1].protocol, utils::TP_TCP);
    for (const auto& l : s.listeners) {
        EXPECT_EQ(l.address, "127.0.0.1");
        // Port 0 lets the system pick a free port, so the real one is known only after a start,
        // through get_listen_address().
        EXPECT_EQ(l.port, 0);
        EXPECT_TRUE(l.persistent);
        // 604800000 ms is 7 * 24 * 3600 * 1000, that is seven days.
        EXPECT_EQ(l.idle_timeout, Millis{604800000});
        EXPECT_EQ(l.fd, -1);
    }
    EXPECT_FALSE(s.outbound_proxy.has_value());
    EXPECT_FALSE(s.optimistic_cache);
    EXPECT_FALSE(s.use_route_resolver);
    // A query the upstreams cannot answer in time gets SERVFAIL, not silence.
    EXPECT_TRUE(s.servfail_on_failure);
    // Compared with the current process setting and not with a constant, so the check holds
    // whichever way the group is switched.
    EXPECT_EQ(s.post_quantum_tls, is_post_quantum_group_enabled());
    // The rest stays as the defaults have it.
    EXPECT_EQ(s.cache_size, dns::DnsProxySettings::get_default().cache_size);
    EXPECT_EQ(s.blocking_ttl, dns::DnsProxySettings::get_default().blocking_ttl);
}

// The counterpart of the defaults test: each optional parameter is set, and must arrive in the
// settings of the upstream or of the outbound proxy.
TEST(DnsProxyAccessorSettings, GivenBootstrapOutboundInterfaceAndOutboundProxy) {
    DnsProxyAccessor::Parameters p = upstream_parameters({"tls://dns.example"});
    p.bootstrap = {"192.0.2.53", "192.0.2.54:5353"};
    p.direct_bootstrap = {"127.0.0.53"};
    p.use_outbound_proxy = true;
    p.outbound_proxy_address = SocketAddress{"::1", 1080};
    p.outbound_proxy_user = "user";
    p.outbound_proxy_password = "secret-password";
    DnsProxyAccessor accessor(std::move(p));

    // The outbound interface is global state that make_settings() reads when called, not when the
    // accessor is built. It is set just around that call and put back to 0 before the first
    // ASSERT, since a failed ASSERT returns at once and would leave 7 in place for later tests.
    vpn_network_manager_set_outbound_interface(7);
    dns::DnsProxySettings s = accessor.make_settings();
    vpn_network_manager_set_outbound_interface(0);

    ASSERT_EQ(s.upstreams.size(), 1U);
    EXPECT_EQ(s.upstreams[0].bootstrap_servers, (std::vector<std::string>{"192.0.2.53", "192.0.2.54:5353"}));
    EXPECT_EQ(s.upstreams[0].direct_bootstrap_servers, (std::vector<std::string>{"127.0.0.53"}));
    ASSERT_TRUE(std::holds_alternative<uint32_t>(s.upstreams[0].outbound_interface));
    EXPECT_EQ(std::get<uint32_t>(s.upstreams[0].outbound_interface), 7U);
    ASSERT_TRUE(s.outbound_proxy.has_value());
    EXPECT_EQ(s.outbound_proxy->protocol, dns::OPP_SOCKS5_UDP);
    // An IPv6 host is passed on in brackets: "::1" with port 1080 becomes address "[::1]" and port
    // 1080.
    EXPECT_EQ(s.outbound_proxy->address, "[::1]");
    EXPECT_EQ(s.outbound_proxy->port, 1080);
    EXPECT_TRUE(s.outbound_proxy->bootstrap.empty());
    ASSERT_TRUE(s.outbound_proxy->auth_info.has_value());
    EXPECT_EQ(s.outbound_proxy->auth_info->username, "user");
    EXPECT_EQ(s.outbound_proxy->auth_info->password, "secret-password");
}

// Looks for the password in two places: the formatted parameters, and all that is logged while a
// proxy starts, handles a query and stops. The user name is allowed to appear; the password must
// be replaced by "***".
TEST(DnsProxyAccessorSettings, TheSocksPasswordNeverReachesALog) {
    DnsProxyAccessor::Parameters p = upstream_parameters({"192.0.2.1"});
    p.use_outbound_proxy = true;
    p.outbound_proxy_address = SocketAddress{"127.0.0.1", 9};
    p.outbound_proxy_user = "dns-user";
    p.outbound_proxy_password = "s3cr3t-pw";
    EXPECT_EQ(format_accessor_parameters(p).find("s3cr3t-pw"), std::string::npos);
    EXPECT_NE(format_accessor_parameters(p).find("\"***\""), std::string::npos);
    EXPECT_NE(format_accessor_parameters(p).find("dns-user"), std::string::npos);

    test::LogCapture log;
    // Trace is set before the start so that the most detailed lines are searched too.
    Logger::set_default_level(LOG_LEVEL_TRACE);
    {
        DnsProxyAccessor accessor(std::move(p));
        ASSERT_TRUE(accessor.start());
        // A query makes the proxy use its outbound proxy (which is not there).
        dig(accessor.get_listen_address(utils::TP_UDP), "a.example");
        accessor.stop();
    }
    Logger::set_default_level(LOG_LEVEL_INFO);
    // Shows that the masked parameters were in fact logged. Without it the search for the password
    // would also pass on an empty log.
    bool dumped = false;
    for (const auto& [level, line] : log.lines()) {
        EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos) << line;
        dumped = dumped || line.find("\"***\"") != std::string::npos;
    }
    EXPECT_TRUE(dumped);
}

// Supplies a Python DNS peer as the upstream for each test. GTEST_SKIP and a failed ASSERT both
// return from SetUp, and gtest then does not run the test body, so the bodies may use peer_
// without a null check.
class DnsProxyAccessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"/usr/bin/python3", "dig"}) {
            if (!testsupport::have_program(program)) {
                GTEST_SKIP() << "needs " << program;
            }
        }
        peer_ = std::make_unique<PythonPeer>();
        ASSERT_TRUE(peer_->ready());
    }

    std::unique_ptr<PythonPeer> peer_;
};

// Follows one accessor through start, a refused second start, stop, a repeated stop and a new
// start. The calls run on the loop thread, and loop.run() has to finish before the test reads the
// result they leave in started.
TEST_F(DnsProxyAccessorTest, StartGivesTwoLoopbackListenersThatDigAnswersThrough) {
    test::LoopThread loop;
    DnsProxyAccessor accessor(upstream_parameters({peer_->address().str()}));
    EXPECT_FALSE(accessor.get_listen_address(utils::TP_UDP).valid());
    bool started = false;
    loop.run([&] { started = accessor.start(); });
    ASSERT_TRUE(started);
    const SocketAddress& udp = accessor.get_listen_address(utils::TP_UDP);
    const SocketAddress& tcp = accessor.get_listen_address(utils::TP_TCP);
    EXPECT_EQ(udp.host_str(), "127.0.0.1");
    EXPECT_EQ(tcp.host_str(), "127.0.0.1");
    EXPECT_NE(udp.port(), 0);
    EXPECT_NE(tcp.port(), 0);
    // Each lookup in this test has its own name, so an answer cached for an earlier one cannot
    // stand in for a working listener.
    EXPECT_EQ(dig(udp, "udp.example"), "192.0.2.53\n");
    EXPECT_EQ(dig(tcp, "tcp.example", true), "192.0.2.53\n");

    // A second start is refused and changes nothing.
    test::LogCapture log;
    loop.run([&] { started = accessor.start(); });
    EXPECT_FALSE(started);
    EXPECT_EQ(accessor.get_listen_address(utils::TP_UDP), udp);
    bool logged = false;
    for (const auto& [level, line] : log.lines()) {
        // Level and text must match on the same line: the refusal has to be logged as an error.
        logged = logged || (level == LOG_LEVEL_ERROR && line.find("start: Already started") != std::string::npos);
    }
    EXPECT_TRUE(logged);

    loop.run([&] { accessor.stop(); });
    EXPECT_FALSE(accessor.get_listen_address(utils::TP_UDP).valid());
    EXPECT_FALSE(accessor.get_listen_address(utils::TP_TCP).valid());
    // Stopping again is harmless, and a stopped accessor starts again.
    loop.run([&] {
        accessor.stop();
        started = accessor.start();
    });
    EXPECT_TRUE(started);
    EXPECT_EQ(dig(accessor.get_listen_address(utils::TP_UDP), "again.example"), "192.0.2.53\n");
    loop.run([&] { accessor.stop(); });
}

// The same accessor is refused first and accepted later, which shows that a refused start leaves
// it usable and that the interface is looked up anew at each start.
TEST_F(DnsProxyAccessorTest, RefusedWhileTheTunnelIsActiveWithoutAnOutboundInterface) {
    DnsProxyAccessor accessor(upstream_parameters({peer_->address().str()}));
    // Tunnel activity is global to the network manager. Until this token is released, a start
    // without an outbound interface is refused, in later tests as well.
    uint64_t token = vpn_network_manager_acquire_tunnel_activity();
    {
        test::LogCapture log;
        EXPECT_FALSE(accessor.start());
        EXPECT_FALSE(accessor.get_listen_address(utils::TP_UDP).valid());
        bool logged = false;
        for (const auto& [level, line] : log.lines()) {
            logged = logged ||
                     line.find("start: Cannot start DNS proxy without an outbound interface while tunnel is active") !=
                         std::string::npos;
        }
        EXPECT_TRUE(logged);
    }
    // With an outbound interface (loopback's) it starts.
    vpn_network_manager_set_outbound_interface(1);
    EXPECT_TRUE(accessor.start());
    accessor.stop();
    vpn_network_manager_set_outbound_interface(0);
    vpn_network_manager_release_tunnel_activity(token);
}

// The proxy's own initialisation fails here, after the accessor has accepted the call. No listen
// address may remain, and a stop() after the failed start must do no harm.
TEST_F(DnsProxyAccessorTest, AFailedInitLeavesNothingRunning) {
    // An upstream address the factory cannot use.
    DnsProxyAccessor accessor(upstream_parameters({"bogus://nowhere"}));
    test::LogCapture log;
    EXPECT_FALSE(accessor.start());
    EXPECT_FALSE(accessor.get_listen_address(utils::TP_UDP).valid());
    bool logged = false;
    for (const auto& [level, line] : log.lines()) {
        // Only the fixed start of the message is matched, since the error text after the colon
        // comes from the proxy.
        logged = logged || line.find("start: Failed to initialize DNS proxy: ") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    accessor.stop();
}

TEST_F(DnsProxyAccessorTest, TheVpnDnsClientTalksToTheListeners) {
    test::LoopThread loop;
    DnsProxyAccessor accessor(upstream_parameters({peer_->address().str()}));
    bool started = false;
    loop.run([&] { started = accessor.start(); });
    ASSERT_TRUE(started);
    {
        // The rig lives in an inner block so that the client is gone before the accessor it talks
        // to is stopped. It takes the TCP address first, then the UDP one.
        ClientRig rig(loop, accessor.get_listen_address(utils::TP_TCP), accessor.get_listen_address(utils::TP_UDP),
                      10000);
        ASSERT_TRUE(rig.initialised());
        // send() hands back the client's own request id, counted from 0 over both transports,
        // which is separate from the DNS id inside the query.
        EXPECT_EQ(rig.send(dns::test::make_a_query("u.example", 0x1234), false).id, 0);
        EXPECT_EQ(rig.send(dns::test::make_a_query("t.example", 0x5678), true).id, 1);
        EXPECT_EQ(rig.send(dns::test::make_a_query("t2.example", 0x9abc), true).id, 2);
        ASSERT_TRUE(rig.wait_answers(3));
        // Keyed by request id because the answers may arrive in any order. Request 0 must come
        // back with DNS id 0x1234, request 1 with 0x5678 and request 2 with 0x9abc, so the caller
        // sees the id it put in its query.
        std::map<uint16_t, uint16_t> caller_ids;
        for (const Answer& a : rig.answers.events()) {
            ASSERT_FALSE(a.data.empty());
            EXPECT_EQ(dns::test::a_records(a.data), (std::vector<std::string>{"192.0.2.53"}));
            caller_ids[a.id] = id_of(a.data);
        }
        EXPECT_EQ(caller_ids, (std::map<uint16_t, uint16_t>{{0, 0x1234}, {1, 0x5678}, {2, 0x9abc}}));
    }
    loop.run([&] { accessor.stop(); });
}

// The VPN client's verification function: counts its calls and answers as told.
struct Verifier {
    // The fields are atomic so that the test can set and read them whichever thread the function
    // is called on.
    std::atomic<int> answer{0};
    std::atomic<int> calls{0};
    std::atomic<int> with_chain{0};

    // Static, so that it fits a plain function pointer; the Verifier itself travels in arg.
    static int verify(const char* host, const sockaddr* peer, VpnCertVerifyRequest& request, void* arg) {
        auto* self = static_cast<Verifier*>(arg);
        ++self->calls;
        // The expected form of a request from the DNS proxy: a certificate and a chain with at
        // least one entry, but no host, peer, SSL object or endpoint. A verification function must
        // not rely on those four here.
        if (host == nullptr && peer == nullptr && request.cert != nullptr && request.chain != nullptr &&
            sk_X509_num(request.chain) >= 1 && request.ssl == nullptr && !request.endpoint) {
            ++self->with_chain;
        }
        return self->answer.load();
    }
};

// Runs the same lookup over DoT twice, with the function answering 0 and then 1. The first must
// block the answer and the second let it through, so the outcome depends on the function alone.
TEST(DnsProxyAccessorTls, TheVpnClientsVerificationFunctionDecides) {
    for (const char* program : {"unbound", "dig"}) {
        if (!testsupport::have_program(program)) {
            GTEST_SKIP() << "needs " << program;
        }
    }
    // Holds the key and certificate that unbound is pointed to. It is declared before unbound, so
    // it is destroyed after it and the files last as long as the server.
    testsupport::TempDir dir;
    dns::test::TestPki pki;
    pki.write(dir.path());
    dns::test::Unbound unbound({{"one.test", "192.0.2.1"}},
                               dns::test::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"});
    ASSERT_TRUE(unbound.ready()) << unbound.log();

    Verifier verifier;
    for (int answer : {0, 1}) {
        SCOPED_TRACE(answer);
        verifier.answer = answer;
        verifier.calls = 0;
        DnsProxyAccessor::Parameters p = upstream_parameters({"tls://" + unbound.tls_address().str()});
        p.cert_verify_handler = {&Verifier::verify, &verifier};
        // A new accessor for each answer, so the second round cannot use a connection or cached
        // reply from the first.
        DnsProxyAccessor accessor(std::move(p));
        test::LogCapture log;
        Logger::set_default_level(LOG_LEVEL_DEBUG);
        ASSERT_TRUE(accessor.start());
        std::string out = dig(accessor.get_listen_address(utils::TP_UDP), "one.test");
        accessor.stop();
        Logger::set_default_level(LOG_LEVEL_INFO);
        // At least one call and not exactly one, as the proxy may open more than one connection
        // for a query.
        EXPECT_GE(verifier.calls.load(), 1);
        EXPECT_EQ(verifier.with_chain.load() >= 1, true);
        bool failed = false;
        for (const auto& [level, line] : log.lines()) {
            failed = failed || line.find("Verification failed") != std::string::npos;
        }
        // On refusal the exact output of dig is left open; it must just not be the address.
        if (answer == 0) {
            EXPECT_NE(out, "192.0.2.1\n");
            EXPECT_TRUE(failed);
        } else {
            EXPECT_EQ(out, "192.0.2.1\n");
            EXPECT_FALSE(failed);
        }
    }
}

TEST_F(DnsProxyAccessorTest, UpstreamTrafficGoesThroughTheEnginesSocksListener) {
    test::ListenerTestEngine engine;
    std::mutex mutex;
    std::vector<test::ConnectRecord> requests;
    // Records each request and returns a default rule. The mutex guards the list, since the rules
    // may run on another thread than the test.
    engine.set_rules([&](const test::ConnectRecord& r) {
        std::scoped_lock lock(mutex);
        requests.push_back(r);
        return test::ConnectRule{};
    });
    // The upstream's address is not loopback (loopback peers never take the outbound
    // proxy); the engine relays it to the peer.
    SocketAddress upstream{"192.0.2.77", 53};
    engine.map_address(upstream, peer_->address());
    const std::string user = "dns-proxy";
    const std::string password = "0123456789abcdef";
    // The listener gets raw pointers into user and password, which are declared before it and so
    // outlive it. Its port is read back on the engine's loop once it has started.
    SocksListener listener(VpnSocksListenerConfig{SocketAddress{}, user.c_str(), password.c_str()});
    ASSERT_EQ(engine.start(listener), ClientListener::InitResult_SUCCESS);
    SocketAddress socks = engine.loop().get<SocketAddress>([&] { return listener.get_listen_address(); });
    ASSERT_NE(socks.port(), 0);

    DnsProxyAccessor::Parameters p = upstream_parameters({upstream.str()});
    p.use_outbound_proxy = true;
    p.outbound_proxy_address = socks;
    p.outbound_proxy_user = user;
    p.outbound_proxy_password = password;
    DnsProxyAccessor accessor(std::move(p));
    ASSERT_TRUE(accessor.start());
    EXPECT_EQ(dig(accessor.get_listen_address(utils::TP_UDP), "socks.example"), "192.0.2.53\n");
    // The proxy goes first, as its upstream traffic runs through the engine.
    accessor.stop();
    engine.stop();

    std::scoped_lock lock(mutex);
    bool udp_to_upstream = false;
    for (const auto& r : requests) {
        const auto* address = std::get_if<SocketAddress>(&r.destination);
        udp_to_upstream = udp_to_upstream || (r.protocol == 17 && address != nullptr && *address == upstream);
    }
    EXPECT_TRUE(udp_to_upstream);

    // Wrong credentials: the listener refuses the proxy, and no answer comes.
    test::ListenerTestEngine engine2;
    engine2.map_address(upstream, peer_->address());
    SocksListener listener2(VpnSocksListenerConfig{SocketAddress{}, user.c_str(), "another-password"});
    ASSERT_EQ(engine2.start(listener2), ClientListener::InitResult_SUCCESS);
    DnsProxyAccessor::Parameters p2 = upstream_parameters({upstream.str()});
    p2.use_outbound_proxy = true;
    p2.outbound_proxy_address = engine2.loop().get<SocketAddress>([&] { return listener2.get_listen_address(); });
    p2.outbound_proxy_user = user;
    p2.outbound_proxy_password = password;
    DnsProxyAccessor refused(std::move(p2));
    // Starting succeeds even with credentials the listener will not take; the refusal shows only
    // once a query needs the outbound proxy.
    ASSERT_TRUE(refused.start());
    EXPECT_NE(dig(refused.get_listen_address(utils::TP_UDP), "socks.example"), "192.0.2.53\n");
    refused.stop();
    engine2.stop();
}

// Start and stop on the VPN loop while other threads keep querying the listeners.
TEST_F(DnsProxyAccessorTest, StartStopCyclesUnderQueries) {
    test::LoopThread loop;
    std::atomic<bool> done{false};
    // Tells the client threads where to send. Zero means that no listener is up and they should
    // wait.
    std::atomic<uint16_t> udp_port{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&, t] {
            uint16_t id = 0;
            while (!done) {
                // Read once per turn, so the port that was checked is also the one that is used,
                // even if the main thread clears it in between.
                uint16_t port = udp_port.load();
                if (port == 0) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                // Thread t starts its ids at t * 1000, so the third query of thread 2 has id 2002.
                // The 200 ms limit brings a thread back to check done and the port when a stopped
                // listener gives no reply; such a query is not counted.
                auto reply = dns::test::blocking_udp_query(
                    port, dns::test::make_a_query("c.example", uint16_t(t * 1000 + id++)), 200ms);
                answered += reply.has_value() ? 1 : 0;
            }
        });
    }
    for (int cycle = 0; cycle < 8; ++cycle) {
        DnsProxyAccessor accessor(upstream_parameters({peer_->address().str()}));
        bool started = false;
        loop.run([&] { started = accessor.start(); });
        ASSERT_TRUE(started);
        {
            // The VPN DNS client queries too, and is dropped with queries in flight.
            ClientRig rig(loop, accessor.get_listen_address(utils::TP_TCP), accessor.get_listen_address(utils::TP_UDP),
                          5000);
            ASSERT_TRUE(rig.initialised());
            // Taken before the port is published, so that no reply from this cycle's listener is
            // missed by the wait below.
            int before = answered.load();
            udp_port = accessor.get_listen_address(utils::TP_UDP).port();
            for (int i = 0; i < 20; ++i) {
                rig.send(dns::test::make_a_query("r.example", uint16_t(i)), i % 2 == 0);
            }
            // Each cycle stops while the clients are still querying, once the listeners have answered
            // them (a fixed pause was too short on a loaded machine).
            EXPECT_TRUE(testsupport::wait_until([&] { return answered.load() > before; }));
            // The threads notice this only on their next turn, so a query already sent may still
            // be under way when the accessor stops.
            udp_port = 0;
        }
        loop.run([&] { accessor.stop(); });
    }
    // Must be set before the joins, or the threads would never leave their loop. They hold
    // references to locals of this test and so have to end before it returns.
    done = true;
    for (auto& c : clients) {
        c.join();
    }
    EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace hc::vpn_dns_test
