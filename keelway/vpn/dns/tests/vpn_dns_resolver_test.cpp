// The VPN DNS resolver as the Tunnel sees it: a recording Tunnel on a real loop thread
// takes its connection requests and queries, and answers them with replies made by ldns.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loop_wait.h"
#include "packet_wire.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/net/dns_manager.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/dns/vpn_dns_constants.h"
#include "keelway/vpn/dns/vpn_dns_resolver.h"
#include "net_test_support.h"

namespace hc::test {
namespace {

// One DNS query as the Tunnel got it in a read event. The raw bytes stay beside the parsed fields
// because make_reply builds the answer out of them; name has no trailing dot.
struct Query {
    uint64_t connection = 0;
    Uint8Vector wire;
    uint16_t id = 0;
    uint16_t type = 0;
    std::string name;
};

// What one result callback reported. With ok false, addresses stays empty.
struct Outcome {
    uint32_t id = 0;
    bool ok = false;
    std::vector<std::string> addresses;
};

// The answer to a query: the addresses as A or AAAA records of the asked name.
Uint8Vector make_reply(const Query& query, const std::vector<std::string>& addresses, int ttl = 300,
                       ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR) {
    // The reply starts as the query parsed back from its own bytes, so it keeps the id and the
    // question the resolver has to match it by.
    ldns_pkt* pkt = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&pkt, query.wire.data(), query.wire.size()), LDNS_STATUS_OK);
    ldns_pkt_set_qr(pkt, true);
    ldns_pkt_set_rcode(pkt, uint8_t(rcode));
    for (const std::string& address : addresses) {
        std::string text = query.name + ". " + std::to_string(ttl) + " IN " +
                           (address.find(':') != std::string::npos ? "AAAA " : "A ") + address;
        ldns_rr* rr = nullptr;
        EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK);
        // The packet owns the record from here on, so it is freed together with the packet in
        // wire_of.
        ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
    }
    return wire_of(pkt);
}

// Plays both neighbours of the resolver: the Tunnel, through tunnel_entry, and the caller that
// waits for results, through result_entry. Both callbacks append to the vectors below on the loop
// thread. The usual order in a test is start(), resolve() inside run(), accept(), then answer()
// inside run(); the test thread looks at the vectors between runs, when the callbacks have
// settled.
class Resolver : public ::testing::Test {
protected:
    Resolver() : network_{dns_manager_create(), nullptr} {
        client.ev_loop = loop.get();
        client.network_manager = &network_;
        client.listener_client_id = {1, 1};
        set_servers({"192.0.2.10"}, {});
    }
    // The resolver goes first, on its own loop thread, while the DNS manager it was given through
    // the client still exists. The query timeout is static and some tests shorten it, so it is put
    // back for the tests that follow.
    ~Resolver() override {
        loop.run([&] { resolver.reset(); });
        dns_manager_destroy(network_.dns);
        VpnDnsResolverListener::g_query_timeout_ms = 5000;
    }

    void set_servers(std::vector<std::string> main, std::vector<std::string> fallback) {
        SystemDnsServers servers;
        for (std::string& text : main) {
            servers.main.push_back({std::move(text), std::nullopt});
        }
        servers.fallback = std::move(fallback);
        dns_manager_set_system_servers(network_.dns, std::move(servers));
    }
    // Creates the resolver on the loop thread and registers tunnel_entry for its events. Settings
    // that a test changes for the resolver, such as timeouts, are set before this call.
    void start() {
        loop.run([&] {
            resolver = std::make_shared<VpnDnsResolverListener>();
            ASSERT_EQ(resolver->init(&client, {&Resolver::tunnel_entry, this}), ClientListener::InitResult_SUCCESS);
        });
    }
    // Runs fn on the loop thread and then settles, so the assertions after it also see the effects
    // that fn left for later turns of the loop.
    void run(const std::function<void()>& fn) {
        loop.run(fn);
        settle();
    }
    // Each empty task takes another turn through the loop. Several are needed because work done in
    // one turn can post more work for the next.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            loop.run([] {});
        }
    }
    // Waits for the loop's timers; the condition is read on the loop thread.
    bool wait_for(const std::function<bool()>& condition) { return wait_on_loop(loop, condition); }
    // To be called on the loop thread, so within run(). Without a handler the resolution leaves no
    // Outcome, and a test can then follow it by its queries alone.
    uint32_t resolve(VpnDnsResolverQueue queue, const std::string& name, uint32_t types, bool with_handler = true) {
        std::optional<uint32_t> id = resolver->resolve(
            queue, name, types,
            with_handler ? VpnDnsResolveHandler{&Resolver::result_entry, this} : VpnDnsResolveHandler{});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    // Hands the resolver a reply as the Tunnel would, on the query's own connection, and expects
    // all of its bytes to be taken. Like resolve(), it belongs inside run().
    void answer(const Query& query, const std::vector<std::string>& addresses) {
        Uint8Vector reply = make_reply(query, addresses);
        EXPECT_EQ(resolver->send(query.connection, reply.data(), reply.size()), ssize_t(reply.size()));
    }
    // Accepts the pending connection request.
    void accept() {
        // Calling back() on an empty vector would be undefined, so a missing request ends the
        // helper here.
        ASSERT_FALSE(requests.empty());
        run([&] { resolver->complete_connect_request(requests.back().id, CCR_PASS); });
    }

    static void result_entry(void* arg, uint32_t id, const VpnDnsResolveResult& result) {
        auto* self = static_cast<Resolver*>(arg);
        Outcome outcome{id, false, {}};
        // The result is a variant: a list of addresses means success, and any other alternative is
        // recorded as a failure.
        if (const auto* addresses = std::get_if<std::vector<SocketAddress>>(&result)) {
            outcome.ok = true;
            for (const SocketAddress& address : *addresses) {
                outcome.addresses.push_back(address.host_str());
            }
        }
        self->outcomes.push_back(outcome);
    }
    // The resolver's event callback. It records what happens and decides nothing about
    // connections: a request stays pending until the test completes it with CCR_PASS or
    // CCR_REJECT.
    static void tunnel_entry(void* arg, ClientEvent what, void* data) {
        auto* self = static_cast<Resolver*>(arg);
        switch (what) {
            case CLIENT_EVENT_CONNECT_REQUEST: {
                auto* event = static_cast<ClientConnectRequestEvent*>(data);
                // The source, destination and name are copied out of the event, since the test
                // reads them after this callback has returned.
                self->requests.push_back(
                    {event->id, *event->source, *event->destination, std::string{event->app_name}, event->protocol});
                break;
            }
            case CLIENT_EVENT_CONNECTION_ACCEPTED:
                self->accepted.push_back(*static_cast<uint64_t*>(data));
                break;
            case CLIENT_EVENT_CONNECTION_CLOSED:
                self->closed.push_back(static_cast<ClientConnectionClosedEvent*>(data)->id);
                break;
            case CLIENT_EVENT_READ: {
                auto* event = static_cast<ClientReadEvent*>(data);
                Query query{event->id, Uint8Vector(event->data, event->data + event->length), 0, 0, {}};
                ldns_pkt* pkt = nullptr;
                EXPECT_EQ(ldns_wire2pkt(&pkt, event->data, event->length), LDNS_STATUS_OK);
                query.id = ldns_pkt_id(pkt);
                ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
                query.type = uint16_t(ldns_rr_get_type(question));
                char* owner = ldns_rdf2str(ldns_rr_owner(question));
                query.name = owner;
                // ldns_rdf2str returns memory from malloc, which the caller has to free.
                free(owner);  // NOLINT(cppcoreguidelines-no-malloc)
                // ldns prints names fully qualified, so "host.example." becomes "host.example" and
                // can be compared with the name the test asked for. make_reply puts the dot back.
                if (!query.name.empty() && query.name.back() == '.') {
                    query.name.pop_back();
                }
                ldns_pkt_free(pkt);
                self->queries.push_back(query);
                // Tells the resolver how many bytes the Tunnel took: the whole query, unless the
                // test has set read_result. The query is recorded in either case.
                event->result = self->read_result.value_or(int(event->length));
                break;
            }
            default:
                break;
        }
    }

    struct Request {
        uint64_t id;
        SocketAddress source;
        TunnelAddress destination;
        std::string app_name;
        int protocol;
    };

    // Declared first, so it is destroyed last and the loop outlives the members that use it.
    LoopThread loop;
    VpnClient client;
    std::shared_ptr<VpnDnsResolverListener> resolver;
    std::vector<Request> requests;
    std::vector<uint64_t> accepted;
    std::vector<uint64_t> closed;
    std::vector<Query> queries;
    std::vector<Outcome> outcomes;
    // Overrides the byte count reported for a query; 0 plays a Tunnel that does not take it.
    std::optional<int> read_result;

private:
    VpnNetworkManager network_;
};

TEST_F(Resolver, FirstConnectionGoesFrom127_0_0_11Port1ToTheFirstUsableMainServer) {
    set_servers({"not an address", "192.0.2.10", "192.0.2.11"}, {"192.0.2.20"});
    start();
    uint32_t id = 0;
    run([&] { id = resolve(VDRQ_FOREGROUND, "host.example", VDR_RECORD_A | VDR_RECORD_AAAA); });
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].source, SocketAddress("127.0.0.11", 1));
    EXPECT_EQ(requests[0].destination, TunnelAddress{SocketAddress("192.0.2.10", 53)});
    EXPECT_EQ(requests[0].app_name, "__vpn_dns_resolver__");
    EXPECT_EQ(requests[0].protocol, IPPROTO_UDP);
    // Queries are held back until the Tunnel has accepted the connection.
    EXPECT_TRUE(queries.empty());
    accept();
    EXPECT_EQ(accepted, std::vector<uint64_t>{requests[0].id});
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].type, LDNS_RR_TYPE_A);
    EXPECT_EQ(queries[1].type, LDNS_RR_TYPE_AAAA);
    EXPECT_EQ(queries[0].name, "host.example");
    EXPECT_EQ(resolver->flow_control_info(requests[0].id).send_buffer_size, 65535u);
    EXPECT_EQ(resolver->flow_control_info(requests[0].id + 100).send_buffer_size, 0u);
    run([&] {
        // The AAAA answer comes first on purpose: the resolution must wait for its other record
        // type, and the addresses are then listed in order of arrival, not in order of asking.
        answer(queries[1], {"2001:db8::1"});
        EXPECT_TRUE(outcomes.empty());
        answer(queries[0], {"192.0.2.1"});
    });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].id, id);
    EXPECT_TRUE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].addresses, (std::vector<std::string>{"2001:db8::1", "192.0.2.1"}));
}

TEST_F(Resolver, ServerChoiceFallsBackInOrder) {
    struct Case {
        std::vector<std::string> main;
        std::vector<std::string> fallback;
        SocketAddress chosen;
    };
    const std::vector<Case> cases = {
        {{"192.0.2.10:5300"}, {}, SocketAddress("192.0.2.10", 5300)},
        {{"[2001:db8::10]:53"}, {}, SocketAddress("2001:db8::10", 53)},
        {{"dns.example"}, {"192.0.2.20"}, SocketAddress("192.0.2.20", 53)},
        {{}, {"tls://192.0.2.30"}, SocketAddress(VPN_DNS_RESOLVER_FALLBACK_HOST, 53)},
    };
    start();
    // One resolver goes through all the cases, so this also checks that a change of servers
    // reaches a resolver already started.
    for (const Case& c : cases) {
        set_servers(c.main, c.fallback);
        settle();  // the change notification runs on the loop
        EXPECT_EQ(loop.get<TunnelAddress>([&] { return resolver->chosen_resolver(); }), TunnelAddress{c.chosen})
            << c.chosen.str();
    }
}

TEST_F(Resolver, RejectedConnectionFailsEveryQueuedResolutionAndTheNextUsesPort2) {
    start();
    // Both resolutions are queued before the request is answered, so they share one connection.
    // The second asks for two record types and still reports a single outcome.
    run([&] {
        resolve(VDRQ_FOREGROUND, "a.example", VDR_RECORD_A);
        resolve(VDRQ_BACKGROUND, "b.example", VDR_RECORD_A | VDR_RECORD_AAAA);
    });
    ASSERT_EQ(requests.size(), 1u);
    run([&] { resolver->complete_connect_request(requests[0].id, CCR_REJECT); });
    EXPECT_EQ(closed, std::vector<uint64_t>{requests[0].id});
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_FALSE(outcomes[1].ok);
    run([&] { resolve(VDRQ_FOREGROUND, "c.example", VDR_RECORD_A); });
    ASSERT_EQ(requests.size(), 2u);
    // The source port moves on from 1 to 2, so the new connection differs from the rejected one in
    // its address as well as in its id.
    EXPECT_EQ(requests[1].source, SocketAddress("127.0.0.11", 2));
    EXPECT_NE(requests[1].id, requests[0].id);
}

TEST_F(Resolver, BackgroundQueueKeeps32InFlightAndForegroundHasNoLimit) {
    start();
    run([&] {
        for (int i = 0; i < 40; ++i) {
            resolve(VDRQ_BACKGROUND, "bg" + std::to_string(i) + ".example", VDR_RECORD_A, false);
        }
    });
    accept();
    // Of the 40 background queries 32 are sent, and 8 wait for room.
    EXPECT_EQ(queries.size(), 32u);
    run([&] {
        for (int i = 0; i < 5; ++i) {
            resolve(VDRQ_FOREGROUND, "fg" + std::to_string(i) + ".example", VDR_RECORD_A);
        }
    });
    // The foreground goes past the limit: 32 + 5 = 37 queries in flight.
    EXPECT_EQ(queries.size(), 37u);
    // Answers make room: each one lets one more background query out, while the count
    // stays at or above the limit, none.
    run([&] {
        // Five answers bring the count from 37 down to 32, which is still at the limit. The sixth
        // makes it 31, so one waiting background query goes out: 38 sent in total and 32 in flight
        // again.
        for (size_t i = 0; i < 6; ++i) {
            answer(queries[i], {"192.0.2.1"});
        }
    });
    EXPECT_EQ(queries.size(), 38u);
    EXPECT_EQ(loop.get<size_t>([&] { return resolver->queries_in_flight(); }), 32u);
}

TEST_F(Resolver, UnansweredQueriesCompleteAfterTheTimeoutWithWhatArrived) {
    VpnDnsResolverListener::g_query_timeout_ms = 200;
    start();
    run([&] {
        resolve(VDRQ_FOREGROUND, "partial.example", VDR_RECORD_A | VDR_RECORD_AAAA);
        resolve(VDRQ_FOREGROUND, "silent.example", VDR_RECORD_A);
    });
    accept();
    ASSERT_EQ(queries.size(), 3u);
    auto partial_a = std::find_if(queries.begin(), queries.end(), [](const Query& q) {
        return q.name == "partial.example" && q.type == LDNS_RR_TYPE_A;
    });
    ASSERT_NE(partial_a, queries.end());
    run([&] { answer(*partial_a, {"192.0.2.7"}); });
    // The A answer alone does not complete the resolution, as its AAAA query is still open.
    EXPECT_TRUE(outcomes.empty());
    ASSERT_TRUE(wait_for([&] { return outcomes.size() == 2; }));
    // The two may end in either order, so they are told apart by their result. Two equal results
    // would share one key, and one of the checks below would fail.
    std::map<bool, Outcome> by_result;
    for (const Outcome& o : outcomes) {
        by_result[o.ok] = o;
    }
    EXPECT_EQ(by_result[true].addresses, std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(by_result.count(false), 1u);
    EXPECT_TRUE(closed.empty());  // the connection stays for later queries
}

TEST_F(Resolver, ExpiryCheckIsArmedAgainForTheNextDeadline) {
    VpnDnsResolverListener::g_query_timeout_ms = 300;
    start();
    run([&] { resolve(VDRQ_FOREGROUND, "first.example", VDR_RECORD_A); });
    accept();
    // Half of the 300 ms timeout, so the deadlines fall at about 300 and 450 ms. When the first
    // expires the second query still has time left, and without a newly armed check it would
    // outlast the ten seconds of wait_for.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    run([&] { resolve(VDRQ_FOREGROUND, "second.example", VDR_RECORD_A); });
    ASSERT_EQ(queries.size(), 2u);
    // The connection's idle close is 30 s away: both end by their own deadlines.
    ASSERT_TRUE(wait_for([&] { return outcomes.size() == 2; }));
    EXPECT_TRUE(closed.empty());
}

TEST_F(Resolver, CancelForgetsTheResolutionAndLateRepliesFindNoQuery) {
    start();
    uint32_t id = 0;
    run([&] { id = resolve(VDRQ_FOREGROUND, "gone.example", VDR_RECORD_A | VDR_RECORD_AAAA); });
    accept();
    ASSERT_EQ(queries.size(), 2u);
    // A cancelled resolution reports nothing, not even a failure. The late replies are still taken
    // in full, which answer() checks.
    run([&] {
        resolver->cancel(id);
        answer(queries[0], {"192.0.2.1"});
        answer(queries[1], {"2001:db8::1"});
    });
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(loop.get<size_t>([&] { return resolver->queries_in_flight(); }), 0u);
}

TEST_F(Resolver, CancelQueuesOfTheBackgroundLeavesTheForeground) {
    start();
    uint32_t fg = 0;
    run([&] {
        resolve(VDRQ_BACKGROUND, "queued.example", VDR_RECORD_A);
        fg = resolve(VDRQ_FOREGROUND, "fg.example", VDR_RECORD_A);
    });
    accept();
    ASSERT_EQ(queries.size(), 2u);
    run([&] {
        // One background query is already out and this one has just been added; cancelling the
        // queue has to fail both.
        resolve(VDRQ_BACKGROUND, "waiting.example", VDR_RECORD_A);
        resolver->cancel_queues({VDRQ_BACKGROUND});
    });
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_FALSE(outcomes[1].ok);
    // The order in which the two queues sent their queries is not assumed, so the foreground one
    // is found by name.
    const Query& fg_query = queries[0].name == "fg.example" ? queries[0] : queries[1];
    run([&] { answer(fg_query, {"192.0.2.9"}); });
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[2].id, fg);
    EXPECT_TRUE(outcomes[2].ok);
}

TEST_F(Resolver, StopFailsEverythingAndClosesTheConnection) {
    start();
    run([&] {
        resolve(VDRQ_FOREGROUND, "a.example", VDR_RECORD_A);
        resolve(VDRQ_BACKGROUND, "b.example", VDR_RECORD_A);
    });
    accept();
    run([&] { resolver->stop(); });
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(closed.size(), 1u);
    // After the stop the resolver holds no connection any more.
    EXPECT_EQ(loop.get<uint64_t>([&] { return resolver->connection_id(); }), NON_ID);
}

TEST_F(Resolver, IdleConnectionClosesAfterTheConnectionTimeout) {
    // Far below the 5000 ms query timeout that the fixture restores, so the connection's own timer
    // is the one that should end the unanswered query.
    client.upstream_config.timeout = std::chrono::milliseconds(200);
    start();
    run([&] { resolve(VDRQ_FOREGROUND, "slow.example", VDR_RECORD_A); });
    accept();
    ASSERT_TRUE(wait_for([&] { return !closed.empty(); }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ok);
}

TEST_F(Resolver, NothingToAskFailsAtOnce) {
    start();
    // Opens the connection beforehand, so that the later query reaches the Tunnel at once. This
    // one stays unanswered and adds no outcome to the two counted below.
    run([&] { resolve(VDRQ_FOREGROUND, "warm.example", VDR_RECORD_A); });
    accept();
    // An empty mask, and a query the Tunnel does not take, end without waiting.
    read_result = 0;
    run([&] {
        resolve(VDRQ_FOREGROUND, "empty.example", 0);
        resolve(VDRQ_FOREGROUND, "refused.example", VDR_RECORD_A);
    });
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_FALSE(outcomes[1].ok);
}

TEST_F(Resolver, RepliesThatDoNotFitAreHandled) {
    start();
    run([&] { resolve(VDRQ_FOREGROUND, "nx.example", VDR_RECORD_A); });
    accept();
    ASSERT_EQ(queries.size(), 1u);
    // Three bytes are fewer than the 12 of a DNS header, so this cannot be parsed as a message.
    const uint8_t garbage[] = {1, 2, 3};
    Uint8Vector nxdomain = make_reply(queries[0], {}, 300, LDNS_RCODE_NXDOMAIN);
    Query unknown = queries[0];
    // The first two bytes of a DNS message are its id. Flipping bits in both always gives a
    // different one, for example 0x1234 becomes 0x4761, while the question stays the same.
    unknown.wire[0] ^= 0x55;
    unknown.wire[1] ^= 0x55;
    Uint8Vector stray = make_reply(unknown, {"192.0.2.1"});
    run([&] {
        // Unreadable bytes and an unknown connection id are refused with -1. A well-formed reply
        // with an unknown query id is taken in full but completes nothing, and the NXDOMAIN reply
        // then ends the resolution as a failure.
        EXPECT_EQ(resolver->send(queries[0].connection, garbage, sizeof(garbage)), -1);
        EXPECT_EQ(resolver->send(queries[0].connection + 1, stray.data(), stray.size()), -1);
        EXPECT_EQ(resolver->send(queries[0].connection, stray.data(), stray.size()), ssize_t(stray.size()));
        EXPECT_TRUE(outcomes.empty());
        EXPECT_EQ(resolver->send(queries[0].connection, nxdomain.data(), nxdomain.size()), ssize_t(nxdomain.size()));
    });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ok);
}

}  // namespace
}  // namespace hc::test
