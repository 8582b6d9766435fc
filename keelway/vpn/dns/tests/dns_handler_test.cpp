// The DNS handler with real DNS proxies (started by the accessor) whose upstreams are
// dnsmasq servers on loopback, each answering every name with its own address, and a
// recording Tunnel on both faces.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop_wait.h"
#include "packet_wire.h"
#include "dns_servers.h"
#include "keelway/common/logger.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/dns_proxy_settings.h"
#include "keelway/net/dns_manager.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/dns/dns_handler.h"
#include "keelway/vpn/dns/vpn_dns_constants.h"
#include "net_test_support.h"

namespace hc::test {
namespace {

using dns::test::ARecord;
using dns::test::Dnsmasq;
using dns::test::DnsmasqArgs;

// The three addresses differ so that the A record in an answer tells which dnsmasq, and so which
// proxy, carried the query.
constexpr const char* USER_ANSWER = "192.0.2.1";
constexpr const char* SYSTEM_ANSWER = "192.0.2.2";
constexpr const char* SYSTEM6_ANSWER = "192.0.2.3";

// Accepts whatever certificate it is given. The handler refuses parameters without a verification
// function, so even tests with plain loopback upstreams have to supply one.
int accept_all(const char*, const sockaddr*, VpnCertVerifyRequest&, void*) {
    return 1;
}

// The default id is the one rcode_of_answer_to() checks for; a test that compares the id itself
// passes its own.
Uint8Vector query_for(const std::string& name, uint16_t id = 0x1234) {
    return dns::test::make_a_query(name, id);
}

// An answer with these records (presentation form) for a question of the given name.
Uint8Vector answer_with(const std::string& qname, ldns_rr_type qtype, const std::vector<std::string>& records) {
    ldns_pkt* pkt = nullptr;
    // The appended dot makes the name absolute, so callers pass qname without one, while the
    // record strings carry their own dots. EXPECT is used because ASSERT macros cannot return from
    // a function with a result.
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&pkt, (qname + ".").c_str(), qtype, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    // ldns builds the packet as a query. Setting QR makes it a response, which is what
    // on_dns_response() is meant to be fed.
    ldns_pkt_set_qr(pkt, true);
    ldns_pkt_set_id(pkt, 77);
    for (const std::string& text : records) {
        ldns_rr* rr = nullptr;
        EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
        // The packet takes over the record and raises its answer count, so rr is not freed here.
        ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
    }
    return wire_of(pkt);
}

// Works on the text form of the message, in which ldns prints the parameter as "ech=". A message
// that does not parse gives false, the same as one without ECH, so tests first assert true on
// their input.
bool has_ech(const Uint8Vector& wire) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
        return false;
    }
    char* text = ldns_pkt2str(pkt);
    bool found = std::string(text).find("ech=") != std::string::npos;
    // ldns allocates the string with malloc, so it must be released with free, not delete.
    free(text);  // NOLINT(cppcoreguidelines-no-malloc)
    ldns_pkt_free(pkt);
    return found;
}

// One read event of the server face: the flow it came on and an owned copy of its bytes, which
// outlives the callback.
struct Reads {
    uint64_t id;
    Uint8Vector data;
};

// Log lines of the domain filter, where the suspects' lifetimes show.
class LogCapture {
public:
    // Capturing starts here and lasts until destruction. The default level is lowered to debug to
    // let the filter's lines through, and the former level is kept so the destructor can put it
    // back.
    LogCapture() {
        saved_level_ = Logger::get_default_level();
        Logger::set_default_level(LOG_LEVEL_DEBUG);
        Logger::set_callback([this](LogLevel, std::string_view line) {
            // Lines may be logged on the loop thread while the test thread searches them, so both
            // sides take the mutex.
            std::scoped_lock lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() {
        // The callback holds this, so it is removed before the members it writes to are destroyed.
        Logger::set_callback(nullptr);
        Logger::set_default_level(saved_level_);
    }
    // A copy would leave the logger's callback bound to the first object, hence no copying.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Looks for the text within single lines, over everything captured so far. Tests that reuse
    // one capture for several cases therefore give each case its own address.
    bool contains(std::string_view text) {
        std::scoped_lock lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::scoped_lock lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    LogLevel saved_level_;
};

// Runs a VpnDnsHandler on a loop thread and plays both of its neighbours. Tests call the handler
// through loop.run(), which returns once the task has run; what the handler raises on its two
// faces lands in reads, server_closed and listener_requests, which the test then inspects. The
// system servers have to be set before start() for the system proxies to use them.
class Handler : public ::testing::Test {
protected:
    // The three servers are started once for the whole suite, since they hold no state that a test
    // changes.
    static void SetUpTestSuite() {
        user_ = new Dnsmasq({}, DnsmasqArgs{{std::string("--address=/#/") + USER_ANSWER}});
        system_ = new Dnsmasq({}, DnsmasqArgs{{std::string("--address=/#/") + SYSTEM_ANSWER}});
        system6_ = new Dnsmasq({}, DnsmasqArgs{{std::string("--address=/#/") + SYSTEM6_ANSWER}});
    }
    static void TearDownTestSuite() {
        delete user_;
        delete system_;
        delete system6_;
    }

    // The client is made ready before a handler exists: connected, on this loop, and with both
    // system servers known, so a test that changes nothing gets every proxy its parameters allow.
    Handler() : network_(vpn_network_manager_create()) {
        client.ev_loop = loop.get();
        client.network_manager = network_;
        client.handler = {&Handler::vpn_event, this};
        client.connected = true;
        set_system_servers(true);
    }
    // Everything is taken down on the loop thread, where it was used. The handler goes first
    // because it works with the network manager, then the sockets, then the manager that owns the
    // socket manager.
    ~Handler() override {
        loop.run([&] {
            handler.reset();
            socket_manager_clear(network_->socket);
            vpn_network_manager_destroy(network_);
        });
    }

    // The system servers: the IPv4 dnsmasq, and the other one by an IPv4-mapped IPv6 address.
    void set_system_servers(bool with_servers) {
        SystemDnsServers servers;
        if (with_servers) {
            servers.main.push_back({system_->address().str(), std::nullopt});
            servers.main.push_back({"[::ffff:127.0.0.1]:" + std::to_string(system6_->port()), std::nullopt});
        }
        dns_manager_set_system_servers(network_->dns, std::move(servers));
    }
    // Without user_proxy the upstream list stays empty, and the handler then starts no user proxy.
    // The direct flag asks for queries that would go to a system proxy to be sent out as bypassing
    // connections instead. The listener address must be loopback or initialize() fails.
    DnsHandlerParameters parameters(bool user_proxy, bool direct = false) {
        DnsHandlerParameters p;
        if (user_proxy) {
            p.dns_upstreams = {user_->address().str()};
        }
        p.dns_proxy_listener_address = SocketAddress("127.0.0.1", 1080);
        p.dns_proxy_username = "vpn";
        p.dns_proxy_password = "secret";
        p.cert_verify_handler = {&accept_all, nullptr};
        p.use_direct_upstream = direct;
        return p;
    }
    // Builds and initializes the handler on the loop thread and returns what initialize() said. A
    // handler from an earlier call is released by the assignment, also on the loop thread. After a
    // failure the refused object stays in handler until it is replaced or reset.
    bool start(DnsHandlerParameters p) {
        bool ok = false;
        loop.run([&] {
            handler = std::make_shared<VpnDnsHandler>(9, std::move(p));
            ok = handler->initialize(&client, {&Handler::server_event, this}, {&Handler::client_event, this});
        });
        return ok;
    }
    // Queues four empty tasks one after another, each waited for, so that work already posted to
    // the loop, and work posted by that in turn, gets a chance to run before the test goes on.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            loop.run([] {});
        }
    }
    // Opens a flow and lets the loop settle, so its opening is dealt with before the first send.
    // All flows share one source address; the returned id is what tells them apart.
    uint64_t open(TunnelAddress dst, int proto = IPPROTO_UDP) {
        uint64_t id = NON_ID;
        loop.run([&] { id = handler->open_connection({SocketAddress("10.0.0.2", 40000), dst}, proto, "dig"); });
        settle();
        return id;
    }
    void send(uint64_t id, const Uint8Vector& message) {
        // The qualified name selects the send of the server face and calls it without virtual
        // dispatch.
        loop.run([&] { handler->DnsHandlerServerUpstreamBase::send(id, message.data(), message.size()); });
    }
    bool wait_for(const std::function<bool()>& condition) { return wait_on_loop(loop, condition); }

    static void server_event(void* arg, ServerEvent what, void* data) {
        auto* self = static_cast<Handler*>(arg);
        if (what == SERVER_EVENT_READ) {
            auto* event = static_cast<ServerReadEvent*>(data);
            // The bytes are copied out here because the event merely points at them.
            self->reads.push_back({event->id, Uint8Vector(event->data, event->data + event->length)});
            // Reports the whole message as consumed.
            event->result = int(event->length);
        } else if (what == SERVER_EVENT_CONNECTION_CLOSED) {
            self->server_closed.push_back(*static_cast<uint64_t*>(data));
        }
    }
    // Notes the request and its bypass flag but does not complete it, so a query routed this way
    // goes no further. That is enough to see which route was chosen.
    static void client_event(void* arg, ClientEvent what, void* data) {
        auto* self = static_cast<Handler*>(arg);
        if (what == CLIENT_EVENT_CONNECT_REQUEST) {
            auto* event = static_cast<ClientConnectRequestEvent*>(data);
            self->listener_requests.push_back({event->id, event->dns_bypass});
        }
    }
    static void vpn_event(void* arg, int what, void* data) {
        auto* self = static_cast<Handler*>(arg);
        if (what == VCE_PROTECT_SOCKET) {
            static_cast<SocketProtectEvent*>(data)->result = 0;
            ++self->protects;
        }
    }

    static Dnsmasq* user_;
    static Dnsmasq* system_;
    static Dnsmasq* system6_;

    // Declared first and so destroyed last: the loop is still there while the other members go
    // away.
    LoopThread loop;
    VpnClient client;
    std::shared_ptr<VpnDnsHandler> handler;
    std::vector<Reads> reads;
    std::vector<uint64_t> server_closed;
    std::vector<std::pair<uint64_t, bool>> listener_requests;
    int protects = 0;

private:
    // Created by the constructor and destroyed by the destructor; tests reach it through
    // client.network_manager.
    VpnNetworkManager* network_;
};

Dnsmasq* Handler::user_ = nullptr;
Dnsmasq* Handler::system_ = nullptr;
Dnsmasq* Handler::system6_ = nullptr;

// The first three are the handler's own proxies. ENDPOINT and DIRECT both show as a connect
// request, without and with the bypass flag. DROPPED leaves no trace in either place.
enum Route { USER, SYSTEM, SYSTEM6, ENDPOINT, DIRECT, DROPPED };

const char* route_name(Route r) {
    // Indexed by Route, so the order must follow the enum.
    static const char* const NAMES[] = {"user proxy",           "system proxy", "system IPv6 proxy",
                                        "through the endpoint", "direct",       "dropped"};
    return NAMES[r];
}

// A match means opposite things in the two modes: in general mode it sends a query to the system
// side, in selective mode to the user proxy, or to the endpoint when there is none. While
// disconnected all queries take the system side, unless the kill switch drops them; a name an app
// asked for escapes that drop. The direct flag replaces the system proxies only, never the user
// proxy.
TEST_F(Handler, RoutesEachQueryByModeMatchSessionKillSwitchAndFamily) {
    struct Case {
        VpnMode mode;
        bool matched;
        bool connected;
        bool killswitch;
        bool app_requested;
        bool user_proxy;
        bool direct;
        bool ipv6;
        Route route;
    };
    // The fifth row, traced: the client is connected in general mode and excluded.example matches,
    // so the system side is chosen; the direct flag is set, so no proxy has a pending request and
    // a connect request with the bypass flag appears, which reads as DIRECT.
    const std::vector<Case> cases = {
        // mode            match  conn   ks     app    user   direct ipv6   route
        {VPN_MODE_GENERAL, false, true, false, false, true, false, false, USER},
        {VPN_MODE_GENERAL, false, true, true, false, true, true, true, USER},
        {VPN_MODE_GENERAL, true, true, false, false, true, false, false, SYSTEM},
        {VPN_MODE_GENERAL, true, true, false, false, true, false, true, SYSTEM6},
        {VPN_MODE_GENERAL, true, true, false, false, true, true, false, DIRECT},
        {VPN_MODE_GENERAL, false, true, false, false, false, false, false, ENDPOINT},
        {VPN_MODE_GENERAL, false, true, false, false, false, true, true, ENDPOINT},
        {VPN_MODE_SELECTIVE, true, true, false, false, true, false, false, USER},
        {VPN_MODE_SELECTIVE, true, true, false, false, false, false, false, ENDPOINT},
        {VPN_MODE_SELECTIVE, false, true, false, false, true, false, false, SYSTEM},
        {VPN_MODE_SELECTIVE, false, true, false, false, true, false, true, SYSTEM6},
        {VPN_MODE_SELECTIVE, false, true, false, false, true, true, false, DIRECT},
        {VPN_MODE_GENERAL, false, false, false, false, true, false, false, SYSTEM},
        {VPN_MODE_GENERAL, false, false, false, false, true, false, true, SYSTEM6},
        {VPN_MODE_SELECTIVE, true, false, false, false, true, true, false, DIRECT},
        {VPN_MODE_GENERAL, false, false, true, false, true, false, false, DROPPED},
        {VPN_MODE_GENERAL, true, false, true, false, true, true, true, DROPPED},
        {VPN_MODE_GENERAL, false, false, true, true, true, false, false, SYSTEM},
        {VPN_MODE_GENERAL, false, false, true, true, true, false, true, SYSTEM6},
        {VPN_MODE_SELECTIVE, false, false, true, true, true, true, false, DIRECT},
    };
    // Both names are announced once, ahead of the table. Rows without the app flag ask for the
    // names without the "app." prefix, which were not announced.
    vpn_network_manager_notify_app_request_domain("app.excluded.example", -1);
    vpn_network_manager_notify_app_request_domain("app.other.example", -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << c.mode << " matched " << c.matched << " connected " << c.connected << " killswitch "
                     << c.killswitch << " app " << c.app_requested << " user " << c.user_proxy << " direct " << c.direct
                     << " ipv6 " << c.ipv6 << " -> " << route_name(c.route));
        client.mode = c.mode;
        client.connected = c.connected;
        client.killswitch_enabled = c.killswitch;
        client.domain_filter.update_exclusions(c.mode, "excluded.example");
        std::string name =
            std::string(c.app_requested ? "app." : "") + (c.matched ? "excluded.example" : "other.example");
        // Cleared for each row, so that back() below can only be a request of this row.
        listener_requests.clear();
        ASSERT_TRUE(start(parameters(c.user_proxy, c.direct)));
        // The family of the flow's destination picks between the two system proxies, not the query
        // type: every query here is for an A record.
        TunnelAddress dst =
            c.ipv6 ? TunnelAddress{SocketAddress("2001:db8::53", 53)} : TunnelAddress{SocketAddress("192.0.2.53", 53)};
        uint64_t id = open(dst);
        Uint8Vector query = query_for(name);
        // Stays DROPPED when no proxy has the query and no connect request was raised.
        Route got = DROPPED;
        // Routing happens inside the call: looked at in the same loop turn, before any
        // answer can come back.
        loop.run([&] {
            handler->DnsHandlerServerUpstreamBase::send(id, query.data(), query.size());
            if (handler->pending_requests(VpnDnsHandler::USER) != 0) {
                got = USER;
            } else if (handler->pending_requests(VpnDnsHandler::SYSTEM) != 0) {
                got = SYSTEM;
            } else if (handler->pending_requests(VpnDnsHandler::SYSTEM_IPV6) != 0) {
                got = SYSTEM6;
            } else if (!listener_requests.empty()) {
                got = listener_requests.back().second ? DIRECT : ENDPOINT;
            }
        });
        EXPECT_EQ(route_name(got), std::string(route_name(c.route)));
        // The handler is released with its query still unanswered, before the next row changes the
        // mode and the exclusions under it.
        loop.run([&] { handler.reset(); });
    }
}

// The id pair is checked on both levels: the flow the answer is read on, and the DNS message id,
// which the client needs to match the answer to its question.
TEST_F(Handler, AnswersComeBackThroughTheChosenProxyWithTheCallersId) {
    client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "excluded.example");
    ASSERT_TRUE(start(parameters(true)));
    struct Case {
        std::string name;
        TunnelAddress dst;
        int proto;
        const char* answer;
    };
    // A destination given by name has no address family; its query goes to the IPv4 system proxy.
    const std::vector<Case> cases = {
        {"other.example", SocketAddress("192.0.2.53", 53), IPPROTO_UDP, USER_ANSWER},
        {"other.example", SocketAddress("192.0.2.53", 53), IPPROTO_TCP, USER_ANSWER},
        {"excluded.example", SocketAddress("192.0.2.53", 53), IPPROTO_UDP, SYSTEM_ANSWER},
        {"excluded.example", NamePort{"dns.example", 53}, IPPROTO_UDP, SYSTEM_ANSWER},
        {"excluded.example", SocketAddress("2001:db8::53", 53), IPPROTO_TCP, SYSTEM6_ANSWER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + tunnel_address_to_string(c.dst) + " " + std::to_string(c.proto));
        // Just the reads are cleared; closed flows add up over the table for the count at the end.
        reads.clear();
        uint64_t id = open(c.dst, c.proto);
        Uint8Vector query = query_for(c.name, 0x4321);
        if (c.proto == IPPROTO_TCP) {
            // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes
            // would be sent as 0x01 0x2c and then the message.
            Uint8Vector framed(query.size() + 2);
            framed[0] = uint8_t(query.size() >> 8);
            framed[1] = uint8_t(query.size());
            std::copy(query.begin(), query.end(), framed.begin() + 2);
            query = framed;
        }
        send(id, query);
        ASSERT_TRUE(wait_for([&] { return !reads.empty(); }));
        Uint8Vector answer = reads[0].data;
        if (c.proto == IPPROTO_TCP) {
            // The answer comes back framed the same way, so the prefix is cut off before parsing.
            answer.erase(answer.begin(), answer.begin() + 2);
        }
        EXPECT_EQ(reads[0].id, id);
        EXPECT_EQ(dns::test::message_id(answer), 0x4321);
        EXPECT_EQ(dns::test::a_records(answer), std::vector<std::string>{c.answer});
    }
    // Each UDP flow closed once its one query was answered; TCP ones stay.
    EXPECT_EQ(server_closed.size(), 3u);
}

// Messages without a question to match cannot be routed by name. They go to the endpoint even in
// the second round, where the client is disconnected with the kill switch on and an ordinary query
// would be dropped.
TEST_F(Handler, AnswersAndQuestionlessQueriesGoThroughTheEndpointUnchanged) {
    for (bool connected : {true, false}) {
        client.connected = connected;
        client.killswitch_enabled = true;
        ASSERT_TRUE(start(parameters(true)));
        listener_requests.clear();
        uint64_t id = open(SocketAddress("192.0.2.53", 53));
        Uint8Vector answer = answer_with("other.example", LDNS_RR_TYPE_A, {"other.example. 60 IN A 192.0.2.9"});
        send(id, answer);
        Uint8Vector header_only = query_for("x.example");
        // A DNS header is 12 bytes, so this cuts off the question. The count in bytes 4 and 5 has
        // to become zero too, or the message would be a broken query rather than one without a
        // question.
        header_only.resize(12);
        header_only[4] = 0;
        header_only[5] = 0;  // QDCOUNT 0
        uint64_t other = open(SocketAddress("192.0.2.53", 53));
        send(other, header_only);
        // The requests are raised while the messages are being sent, so there is nothing to wait
        // for.
        ASSERT_EQ(listener_requests.size(), 2u);
        EXPECT_FALSE(listener_requests[0].second);
        EXPECT_FALSE(listener_requests[1].second);
        loop.run([&] { handler.reset(); });
    }
}

// On a resolver connection the lifetime is the larger of the record's TTL and 3600 s: a TTL of 60
// gives 3600, while 7200 stays 7200. On other flows it is the TTL as it stands. A subdomain of an
// excluded name counts as excluded.
TEST_F(Handler, ExclusionSuspectsGetTheRecordsTtlAndAnHourOnResolverConnections) {
    client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "excluded.example");
    ASSERT_TRUE(start(parameters(false)));
    struct Case {
        bool resolver;
        int ttl;
        std::string name;
        const char* address;
        std::string lifetime;  // empty: no suspect
    };
    // Each case has its own address because the log capture is shared by all of them; a repeated
    // one would find the line of an earlier case.
    const std::vector<Case> cases = {
        {true, 60, "excluded.example", "192.0.2.61", "3600"},
        {false, 60, "excluded.example", "192.0.2.62", "60"},
        {true, 7200, "excluded.example", "192.0.2.63", "7200"},
        {false, 7200, "www.excluded.example", "192.0.2.64", "7200"},
        {false, 60, "other.example", "192.0.2.65", ""},
    };
    LogCapture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        uint64_t id = open(SocketAddress("192.0.2.53", 53));
        if (c.resolver) {
            // The flow has to be marked before the answer arrives, as the lifetime is settled when
            // the answer is read.
            loop.run([&] { handler->notify_vpn_resolver_connection(id); });
        }
        Uint8Vector answer =
            answer_with(c.name, LDNS_RR_TYPE_A, {c.name + ". " + std::to_string(c.ttl) + " IN A " + c.address});
        // The answer is handed in directly, as if an upstream had sent it, so the test chooses its
        // TTL and no proxy takes part.
        loop.run([&] { handler->on_dns_response(id, answer.data(), answer.size()); });
        // The filter logs a suspect as address, " / ", lifetime. For the name that is not excluded
        // the address must not show up in that form at all.
        EXPECT_EQ(logs.contains(std::string(c.address) + " / "), !c.lifetime.empty());
        if (!c.lifetime.empty()) {
            EXPECT_TRUE(logs.contains(std::string(c.address) + " / " + c.lifetime));
        }
    }
}

TEST_F(Handler, EchIsRemovedOnlyForTheMatchedName) {
    client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "excluded.example");
    ASSERT_TRUE(start(parameters(false)));
    struct Case {
        std::string name;
        bool ech_after;
    };
    for (const Case& c : std::vector<Case>{{"excluded.example", false}, {"other.example", true}}) {
        SCOPED_TRACE(c.name);
        reads.clear();
        uint64_t id = open(SocketAddress("192.0.2.53", 53));
        Uint8Vector answer = answer_with(c.name, LDNS_RR_TYPE_HTTPS,
                                         {c.name + ". 300 IN HTTPS 1 . alpn=h2 ech=AAAA ipv4hint=192.0.2.1"});
        // Makes sure the input does carry ECH, so that its absence afterwards means it was
        // removed.
        ASSERT_TRUE(has_ech(answer));
        // The UDP flow has one query waiting for this answer.
        loop.run([&] {
            // No query was sent on this flow, so the count that send would have raised is raised
            // by hand, in the same loop turn as the answer. The lookup returns a pointer to const,
            // hence the cast.
            ++const_cast<DnsHandlerServerUpstreamBase::UpstreamConnection*>(handler->find_upstream_connection(id))
                  ->pending_udp_requests;
            handler->on_dns_response(id, answer.data(), answer.size());
        });
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(has_ech(reads[0].data), c.ech_after);
        // Removing the parameter makes the message shorter; the answer for the other name must not
        // shrink.
        EXPECT_EQ(reads[0].data.size() < answer.size(), !c.ech_after);
    }
}

// With no domain in the exclusions no answer is read: each one, whatever it holds, comes
// back byte for byte and leaves no exclusion suspect.
TEST_F(Handler, AnswersPassUnreadWhenNoDomainIsExcluded) {
    struct Answer {
        std::string what;
        Uint8Vector wire;
    };
    Uint8Vector https = answer_with("excluded.example", LDNS_RR_TYPE_HTTPS,
                                    {"excluded.example. 300 IN HTTPS 1 . alpn=h2 ech=AAAA ipv4hint=192.0.2.1"});
    ASSERT_TRUE(has_ech(https));
    Uint8Vector cut = answer_with("excluded.example", LDNS_RR_TYPE_A, {"excluded.example. 60 IN A 192.0.2.66"});
    // The last two bytes of the message are gone, so it no longer parses. Getting it back as it
    // was shows that nobody tried to read it or turned it into an error.
    cut.resize(cut.size() - 2);
    const std::vector<Answer> answers = {
        {"A", answer_with("excluded.example", LDNS_RR_TYPE_A, {"excluded.example. 60 IN A 192.0.2.66"})},
        {"CNAME chain",
         answer_with("www.excluded.example", LDNS_RR_TYPE_A,
                     {"www.excluded.example. 60 IN CNAME excluded.example.", "excluded.example. 60 IN A 192.0.2.67"})},
        {"HTTPS with ECH", https},
        {"cut short", cut},
    };
    // An address range alone lists no domain.
    for (const char* exclusions : {"", "192.0.2.0/24"}) {
        client.domain_filter.update_exclusions(VPN_MODE_GENERAL, exclusions);
        ASSERT_TRUE(start(parameters(false)));
        // A fresh capture for each of the two rounds, started after the handler, so the check
        // below covers just this round's four answers.
        LogCapture logs;
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(exclusions) + ": " + a.what);
            reads.clear();
            uint64_t id = open(SocketAddress("192.0.2.53", 53));
            loop.run([&] {
                ++const_cast<DnsHandlerServerUpstreamBase::UpstreamConnection*>(handler->find_upstream_connection(id))
                      ->pending_udp_requests;
                handler->on_dns_response(id, a.wire.data(), a.wire.size());
            });
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_EQ(reads[0].data, a.wire);
        }
        // The separator appears in the line logged for a suspect, so its absence rules out one
        // from any of the answers, the CNAME chain included.
        EXPECT_FALSE(logs.contains(" / ")) << exclusions;
        loop.run([&] { handler.reset(); });
    }
}

// The rcode of an answer to query_for(name), or -1 when the answer is not one.
int rcode_of_answer_to(const Uint8Vector& wire, const std::string& name) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
        return -1;
    }
    // Rcodes in the header are never negative, so -1 cannot be mistaken for one.
    int rcode = -1;
    const ldns_rr_list* question = ldns_pkt_question(pkt);
    // An answer must be marked as a response, carry the default id of query_for() and repeat
    // exactly one question. ldns prints the owner with its final dot, hence the dot added to the
    // name below.
    if (ldns_pkt_qr(pkt) && ldns_pkt_id(pkt) == 0x1234 && ldns_rr_list_rr_count(question) == 1) {
        char* owner = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(question, 0)));
        if (owner != nullptr && std::string(owner) == name + ".") {
            rcode = ldns_pkt_get_rcode(pkt);
        }
        free(owner);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    ldns_pkt_free(pkt);
    return rcode;
}

// In all three cases nothing will ever produce a real answer: the chosen proxy does not exist, its
// upstream stays silent, or it is replaced while it holds the query. The client must then be told
// SERVFAIL on the same flow, with its own id and question.
TEST_F(Handler, AQueryWhoseProxyCannotAnswerGetsServfailNotSilence) {
    // An upstream that never answers.
    uint16_t silent_port = 0;
    // The socket is bound but never read. Keeping it open matters: queries to a closed port could
    // be refused at once, which is a different failure from silence.
    int silent = testsupport::bind_udp_loopback(silent_port);
    ASSERT_GE(silent, 0);
    enum How { NO_PROXY, SILENT_UPSTREAM, PROXY_RESTARTED };
    struct Case {
        const char* what;
        How how;
    };
    for (const Case& c : std::vector<Case>{{"no IPv4 system proxy", NO_PROXY},
                                           {"upstream silent past the proxy's time limit", SILENT_UPSTREAM},
                                           {"user proxy restarted with the query in it", PROXY_RESTARTED}}) {
        SCOPED_TRACE(c.what);
        reads.clear();
        DnsHandlerParameters p = parameters(true);
        if (c.how != NO_PROXY) {
            // The restart case needs the silent upstream as well, as it keeps the query waiting in
            // the proxy until the restart.
            p.dns_upstreams = {"127.0.0.1:" + std::to_string(silent_port)};
        } else {
            // Only an IPv6 system server: the IPv4 system proxy is absent.
            SystemDnsServers servers;
            servers.main.push_back({"[::1]:" + std::to_string(system6_->port()), std::nullopt});
            dns_manager_set_system_servers(client.network_manager->dns, std::move(servers));
            // The exclusion directs the name to the system side, and the IPv4 destination of the
            // flow selects the proxy that is absent.
            client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "excluded.example");
        }
        ASSERT_TRUE(start(p));
        uint64_t id = open(SocketAddress("192.0.2.53", 53));
        const std::string name = c.how == NO_PROXY ? "excluded.example" : "other.example";
        send(id, query_for(name));
        if (c.how == PROXY_RESTARTED) {
            // Confirms the query is inside the user proxy; otherwise the restart would not touch
            // it and the case would prove nothing.
            loop.run([&] { EXPECT_EQ(handler->pending_requests(VpnDnsHandler::USER), 1U); });
            // The new parameters name a working upstream. SERVFAIL is still expected, so the query
            // that was waiting is given up and not asked again through the new proxy.
            loop.run([&] { EXPECT_TRUE(handler->update_parameters(parameters(true))); });
        }
        // The proxy's time limit is 5 s: up to 30 s for the answer on a loaded machine.
        bool answered = false;
        for (int i = 0; i < 3 && !answered; ++i) {
            answered = wait_for([&] { return !reads.empty(); });
        }
        ASSERT_TRUE(answered);
        EXPECT_EQ(reads[0].id, id);
        EXPECT_EQ(rcode_of_answer_to(reads[0].data, name), LDNS_RCODE_SERVFAIL);
        // The handler goes before the servers are put back, so their change does not restart
        // proxies that are about to vanish. The rest restores what the next case starts from.
        loop.run([&] { handler.reset(); });
        set_system_servers(true);
        client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "");
    }
    ::close(silent);
}

// The built-in list is shared out by position: entries 0 and 1 serve the IPv4 system proxy, 2 and
// 3 the IPv6 one. A user proxy is not made up in the same way; without upstreams there is none.
TEST_F(Handler, EmptySystemListRunsBothSystemProxiesOnTheBuiltInResolvers) {
    set_system_servers(false);
    ASSERT_TRUE(start(parameters(false)));
    loop.run([&] {
        // Inside a lambda an ASSERT leaves just the lambda. That is enough here, since all uses of
        // the pointers are in it too.
        ASSERT_NE(handler->accessor(VpnDnsHandler::SYSTEM), nullptr);
        ASSERT_NE(handler->accessor(VpnDnsHandler::SYSTEM_IPV6), nullptr);
        EXPECT_EQ(handler->accessor(VpnDnsHandler::USER), nullptr);
        std::vector<std::string> v4;
        for (const auto& u : handler->accessor(VpnDnsHandler::SYSTEM)->make_settings().upstreams) {
            v4.push_back(u.address);
        }
        std::vector<std::string> v6;
        for (const auto& u : handler->accessor(VpnDnsHandler::SYSTEM_IPV6)->make_settings().upstreams) {
            v6.push_back(u.address);
        }
        EXPECT_EQ(v4, (std::vector<std::string>{std::string(DNS_HANDLER_FALLBACK_RESOLVERS[0]),
                                                std::string(DNS_HANDLER_FALLBACK_RESOLVERS[1])}));
        EXPECT_EQ(v6, (std::vector<std::string>{std::string(DNS_HANDLER_FALLBACK_RESOLVERS[2]),
                                                std::string(DNS_HANDLER_FALLBACK_RESOLVERS[3])}));
    });
}

// The listening port stands for the identity of a running proxy: a restarted one is seen on
// another port, an untouched one keeps its port.
TEST_F(Handler, RestartsTouchOnlyTheProxiesTheyConcern) {
    ASSERT_TRUE(start(parameters(true)));
    // Returns the ports in the order user, system, system IPv6, read in one loop turn. A proxy
    // that is not there counts as 0, which is why the first set is checked for zeros.
    auto ports = [&] {
        std::vector<uint16_t> out;
        loop.run([&] {
            for (auto which : {VpnDnsHandler::USER, VpnDnsHandler::SYSTEM, VpnDnsHandler::SYSTEM_IPV6}) {
                const DnsProxyAccessor* a = handler->accessor(which);
                out.push_back(a != nullptr ? a->get_listen_address(utils::TP_UDP).port() : 0);
            }
        });
        return out;
    };
    std::vector<uint16_t> before = ports();
    ASSERT_NE(before[0], 0);
    ASSERT_NE(before[1], 0);
    ASSERT_NE(before[2], 0);
    bool updated = false;
    // The parameters are equal to the ones in force, and the user proxy is restarted all the same.
    loop.run([&] { updated = handler->update_parameters(parameters(true)); });
    EXPECT_TRUE(updated);
    std::vector<uint16_t> after_update = ports();
    EXPECT_NE(after_update[0], before[0]);
    EXPECT_EQ(after_update[1], before[1]);
    EXPECT_EQ(after_update[2], before[2]);
    // A parameter set without verification function is refused and changes nothing.
    DnsHandlerParameters refused = parameters(true);
    refused.cert_verify_handler = {};
    // The variable still holds true from the accepted update, so the false below comes from this
    // call.
    loop.run([&] { updated = handler->update_parameters(refused); });
    EXPECT_FALSE(updated);
    EXPECT_EQ(ports(), after_update);
    // A change of the system's servers restarts the two system proxies only.
    set_system_servers(true);
    // The restart follows the change at some later time, so it is polled for. The accessor may be
    // null in between.
    ASSERT_TRUE(wait_for([&] {
        const DnsProxyAccessor* a = handler->accessor(VpnDnsHandler::SYSTEM);
        return a != nullptr && a->get_listen_address(utils::TP_UDP).port() != after_update[1];
    }));
    std::vector<uint16_t> after_change = ports();
    EXPECT_EQ(after_change[0], after_update[0]);
    // The wait looked at the IPv4 proxy alone; by the time that one has its new port, the IPv6 one
    // must have moved as well.
    EXPECT_NE(after_change[2], after_update[2]);
}

// An upstream given by host name has to be resolved first, and the machine's servers are used for
// that. This ties the user proxy to them, unlike one whose upstreams are addresses, which a change
// of servers leaves alone.
TEST_F(Handler, AUserProxyThatBootstrapsThroughTheMachinesServersFollowsTheirChange) {
    DnsHandlerParameters p = parameters(true);
    p.dns_upstreams = {"dns.example:" + std::to_string(user_->port())};
    ASSERT_TRUE(start(p));
    // Reads the port on the loop thread, with 0 for a proxy that is not running.
    auto user_port = [&] {
        return loop.get<uint16_t>([&] {
            const DnsProxyAccessor* a = handler->accessor(VpnDnsHandler::USER);
            return a != nullptr ? a->get_listen_address(utils::TP_UDP).port() : uint16_t(0);
        });
    };
    auto system_port = [&] {
        return loop.get<uint16_t>([&] {
            const DnsProxyAccessor* a = handler->accessor(VpnDnsHandler::SYSTEM);
            return a != nullptr ? a->get_listen_address(utils::TP_UDP).port() : uint16_t(0);
        });
    };
    uint16_t user = user_port();
    ASSERT_NE(user, 0);
    // The same servers again: the system proxies restart, the user proxy keeps running.
    uint16_t system = system_port();
    set_system_servers(true);
    // Waiting for the system proxy to move shows that the change has been handled. Without it the
    // unchanged user port could simply mean that nothing had happened yet.
    ASSERT_TRUE(wait_for([&] {
        const DnsProxyAccessor* a = handler->accessor(VpnDnsHandler::SYSTEM);
        return a != nullptr && a->get_listen_address(utils::TP_UDP).port() != system;
    }));
    EXPECT_EQ(user_port(), user);
    // Other servers: the user proxy starts again with them as its bootstrap servers.
    SystemDnsServers other;
    // A single server in place of the former two, so the list really differs from the one the user
    // proxy was started with.
    other.main.push_back({system6_->address().str(), std::nullopt});
    dns_manager_set_system_servers(client.network_manager->dns, std::move(other));
    // Zero is excluded because it stands for a proxy that is not running, which also differs from
    // the old port.
    ASSERT_TRUE(wait_for([&] { return user_port() != user && user_port() != 0; }));
}

// Each refused set differs from a valid one in a single field. The wildcard address is turned down
// like an outside one, as it would listen beyond loopback. The last set has no user upstreams,
// which is allowed and leaves that proxy out.
TEST_F(Handler, InitializeNeedsAVerificationFunctionAndALoopbackListener) {
    DnsHandlerParameters p = parameters(true);
    p.cert_verify_handler = {};
    EXPECT_FALSE(start(p));
    p = parameters(true);
    p.dns_proxy_listener_address = SocketAddress("192.0.2.1", 1080);
    EXPECT_FALSE(start(p));
    p = parameters(true);
    p.dns_proxy_listener_address = SocketAddress("0.0.0.0", 1080);
    EXPECT_FALSE(start(p));
    EXPECT_TRUE(start(parameters(false)));
    loop.run([&] { EXPECT_EQ(handler->accessor(VpnDnsHandler::USER), nullptr); });
}

}  // namespace
}  // namespace hc::test

namespace hc::test {
namespace {

// Destroys the handler while queries wait in its proxies and checks that nothing reaches the
// fixture afterwards. UDP and TCP flows alternate and every third query is for the excluded name,
// so different proxies and both protocols have work pending.
TEST_F(Handler, TeardownWithQueriesInFlightRaisesNothing) {
    client.domain_filter.update_exclusions(VPN_MODE_GENERAL, "excluded.example");
    ASSERT_TRUE(start(parameters(true)));
    for (int round = 0; round < 3; ++round) {
        std::vector<uint64_t> ids;
        for (int i = 0; i < 20; ++i) {
            ids.push_back(open(SocketAddress("192.0.2.53", 53), i % 2 == 0 ? IPPROTO_UDP : IPPROTO_TCP));
        }
        // Sending and destroying share one loop turn, so no answer can be delivered on the loop in
        // between and the queries are still open when the handler goes.
        loop.run([&] {
            for (size_t i = 0; i < ids.size(); ++i) {
                Uint8Vector query = query_for(i % 3 == 0 ? "excluded.example" : "other.example", uint16_t(i));
                // Odd flows were opened as TCP above, so their queries need the length prefix; the
                // two parity checks must agree.
                if (i % 2 == 1) {
                    Uint8Vector framed(query.size() + 2);
                    framed[0] = uint8_t(query.size() >> 8);
                    framed[1] = uint8_t(query.size());
                    std::copy(query.begin(), query.end(), framed.begin() + 2);
                    query = framed;
                }
                handler->DnsHandlerServerUpstreamBase::send(ids[i], query.data(), query.size());
            }
            handler.reset();
        });
        // Counted after the handler is gone, so whatever it raised during its own destruction is
        // not held against it; only later events would make the check fail.
        size_t seen = reads.size();
        settle();
        EXPECT_EQ(reads.size(), seen);
        // Provides the handler for the next round. The one started in the last round is left to
        // the fixture's destructor.
        ASSERT_TRUE(start(parameters(true)));
    }
}

}  // namespace
}  // namespace hc::test
