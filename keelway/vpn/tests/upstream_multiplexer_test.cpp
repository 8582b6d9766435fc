// The upstream multiplexer over test children: where connections go, when children
// are opened, how child events are merged, and over real HTTP/2 children against the
// test endpoint.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "keelway/common/logger.h"
#include "keelway/http/tests/h2_hostile_peer.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/http2_upstream.h"
#include "keelway/vpn/upstream_multiplexer.h"
#include "keelway/vpn/vpn_records.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "tls_test_peers.h"
#include "upstream_harness.h"

namespace hc::test {
namespace {

// The initialiser runs during static initialisation, before the tests do, so the log level is set
// by the time a rig creates its upstream. Only the presence of the variable counts: setting it to
// an empty value turns tracing on as well. The constant is just a carrier for that side effect.
const bool g_verbose = [] {
    if (std::getenv("KEELWAY_TEST_TRACE") != nullptr) {
        Logger::set_default_level(LOG_LEVEL_TRACE);
    }
    return true;
}();

// A child that only records what it is asked; the test raises its events.
class FakeChild : public MultiplexableUpstream {
public:
    // Calls init itself, so the factory hands over a child that can raise events at once; they go
    // to the handler the multiplexer passed in.
    FakeChild(int id, VpnClient* vpn, ServerHandler handler) : MultiplexableUpstream(id) { init(vpn, handler); }

    void deinit() override {}
    bool open_session(std::optional<std::chrono::milliseconds> /*timeout*/) override { return open_ok; }
    // Raises nothing: a test that wants the multiplexer to see the session end has to emit
    // SERVER_EVENT_SESSION_CLOSED itself.
    void close_session() override {
        ++closes;
        connections.clear();
    }
    // The multiplexer draws the connection id and passes it to open_child_connection, which is
    // where the tests look for it. A connection opened through this method would get no id and be
    // recorded nowhere.
    uint64_t open_connection(const TunnelAddressPair&, int, std::string_view) override { return NON_ID; }
    void close_connection(uint64_t id, bool, bool) override { connections.erase(id); }
    ssize_t send(uint64_t, const uint8_t*, size_t length) override { return ssize_t(length); }
    void consume(uint64_t, size_t) override {}
    size_t available_to_send(uint64_t) override { return 0; }
    void update_flow_control(uint64_t, TcpFlowCtrlInfo) override {}
    // Both ways of asking for a check end up in checks, so an empty vector proves the child was
    // not asked at all.
    void do_health_check() override { start_health_check(true); }
    void cancel_health_check() override { ++cancels; }
    EndpointConnectionStats get_connection_stats() const override { return stats; }
    void on_icmp_request(IcmpEchoRequestEvent& event) override { event.result = 0; }

    // The load the multiplexer sees. Raising extra makes a child look busier without opening
    // anything: 5 connections and extra 1 give 6.
    size_t open_connection_count() const override { return connections.size() + extra; }
    // A refusal leaves no entry in connections, so child_of() reports only connections the child
    // really took.
    bool open_child_connection(uint64_t id, const TunnelAddressPair&, int, std::string_view) override {
        if (!accept) {
            return false;
        }
        connections.insert(id);
        return true;
    }
    // One entry per request, holding its flag, so comparing the whole vector checks both how often
    // the child was asked and whether it was to report.
    void start_health_check(bool report) override { checks.push_back(report); }
    bool accepts_connections() const override { return !draining; }

    // The multiplexer reacts before this returns, which is why tests can read child_count() or
    // pending_count() on the next line. It must be called on the loop thread. After
    // SERVER_EVENT_SESSION_CLOSED or a session error the child may be destroyed, so its pointer
    // must not be used again.
    void emit(ServerEvent what, void* data = nullptr) { raise(what, data); }

    bool open_ok = true;
    bool accept = true;
    bool draining = false;
    size_t extra = 0;
    size_t closes = 0;
    size_t cancels = 0;
    std::set<uint64_t> connections;
    std::vector<bool> checks;
    EndpointConnectionStats stats;
};

// The children made so far, by creation order; they stay listed after destruction, so
// tests touch only children they know are alive.
struct Children {
    // Non-owning: the unique_ptr returned by the factory gives the child to the multiplexer.
    std::vector<FakeChild*> made;
    // Copied into a child when it is made, so a change affects later children only.
    bool open_ok = true;
};

// The lambda keeps a reference to children, which therefore has to outlive the multiplexer holding
// the factory.
UpstreamMultiplexer::ChildFactory fake_factory(Children& children) {
    return [&children](const VpnUpstreamProtocolConfig&, int id, VpnClient* vpn, ServerHandler handler) {
        auto child = std::make_unique<FakeChild>(id, vpn, handler);
        child->open_ok = children.open_ok;
        // The raw pointer has to be taken here, before the return gives up ownership.
        children.made.push_back(child.get());
        return child;
    };
}

struct MuxRig {
    explicit MuxRig(uint32_t sessions = 0) : h(7, VpnUpstreamProtocolConfig{0, sessions}, fake_factory(children)) {}

    // Opens a connection and lets every child made for it connect at once.
    uint64_t connect(bool open_new_children = true) {
        // The children made by this call are those from index before onwards, and only they get
        // SESSION_OPENED. With one full child, before is 1, the call adds a second and the loop
        // touches index 1 alone. The event comes after open_connection has returned, so the
        // connection first waits and is then placed, all within one run on the loop. With
        // open_new_children false it stays pending.
        uint64_t id = NON_ID;
        h.run([&](UpstreamMultiplexer& mux) {
            size_t before = children.made.size();
            id = mux.open_connection({SocketAddress("127.0.0.1", 1), SocketAddress("127.0.0.1", 80)}, IPPROTO_TCP,
                                     "app");
            if (open_new_children) {
                for (size_t i = before; i < children.made.size(); ++i) {
                    children.made[i]->emit(SERVER_EVENT_SESSION_OPENED);
                }
            }
        });
        return id;
    }
    // Returns -1 when no child holds the id, as for a connection still waiting. It reads every
    // child ever made, so it may be called only while all of them are alive.
    int child_of(uint64_t id) {
        int found = -1;
        h.run([&](UpstreamMultiplexer&) {
            for (size_t i = 0; i < children.made.size(); ++i) {
                if (children.made[i]->connections.contains(id)) {
                    found = int(i);
                }
            }
        });
        return found;
    }

    // Declared before h on purpose: members are destroyed in reverse order, so the harness tears
    // the multiplexer down while the factory's reference to children is still valid.
    Children children;
    UpstreamHarness<UpstreamMultiplexer> h;
};

// A child draining after the endpoint's orderly GOAWAY takes no new connection and no
// health check; when the last child ends that way a fresh one takes its place, and the
// session goes on without a close.
TEST(UpstreamMultiplexer, DrainingChildHandsOver) {
    MuxRig r;
    r.h.run([&](UpstreamMultiplexer& mux) {
        ASSERT_TRUE(mux.open_session());
        r.children.made[0]->emit(SERVER_EVENT_SESSION_OPENED);
    });
    uint64_t first = r.connect();
    EXPECT_EQ(r.child_of(first), 0);
    // No event announces the change, so the multiplexer has to ask accepts_connections() when it
    // places a connection. Child 0 holds just one connection here; by load alone it would also get
    // the second.
    r.h.run([&](UpstreamMultiplexer&) { r.children.made[0]->draining = true; });
    uint64_t second = r.connect();
    ASSERT_EQ(r.child_of(second), 1);
    r.h.run([&](UpstreamMultiplexer& mux) {
        mux.do_health_check();
        // The reporting check moves on to child 1 because child 0 no longer takes part; with both
        // available, child 0 would have been the one asked to report.
        EXPECT_TRUE(r.children.made[0]->checks.empty());
        EXPECT_EQ(r.children.made[1]->checks, std::vector<bool>{true});
        // The drained child ends; the other one carries on.
        r.children.made[0]->emit(SERVER_EVENT_SESSION_CLOSED);
        EXPECT_EQ(mux.child_count(), 1U);
        // The last child drains and ends too: a fresh child takes over.
        r.children.made[1]->draining = true;
        // The replacement is made while this event is handled: the count is back at 1 on the next
        // line and the factory has been called a third time.
        r.children.made[1]->emit(SERVER_EVENT_SESSION_CLOSED);
        EXPECT_EQ(mux.child_count(), 1U);
        ASSERT_EQ(r.children.made.size(), 3U);
        r.children.made[2]->emit(SERVER_EVENT_SESSION_OPENED);
    });
    uint64_t third = r.connect();
    // Children 0 and 1 are gone: only the new one is asked.
    r.h.run([&](UpstreamMultiplexer&) { EXPECT_TRUE(r.children.made[2]->connections.contains(third)); });
    // Three children opened their sessions, yet the owner hears of one opening; neither the
    // handover nor the replacement shows from outside.
    EXPECT_EQ(r.h.count(SERVER_EVENT_SESSION_OPENED, NON_ID), 1U);
    EXPECT_EQ(r.h.count(SERVER_EVENT_SESSION_CLOSED, NON_ID), 0U);

    // A child that ends without draining is not replaced: the session closes with it.
    r.h.run([&](UpstreamMultiplexer& mux) {
        // draining is still false on child 2, and that alone sets this ending apart from the one
        // of child 1 above.
        r.children.made[2]->emit(SERVER_EVENT_SESSION_CLOSED);
        EXPECT_EQ(mux.child_count(), 0U);
    });
    EXPECT_EQ(r.h.count(SERVER_EVENT_SESSION_CLOSED, NON_ID), 1U);
}

// Five connections fill a child before another one is opened: the first five land on child 0 and
// the sixth brings in child 1. Connections given to a child that is still connecting are held back
// by the multiplexer until that child's session opens.
TEST(UpstreamMultiplexer, PlacesConnectionsOnChildren) {
    MuxRig r;
    // Without a child nothing opens and no connection id is drawn.
    uint64_t next = r.h.client().server_connection_id.next;
    EXPECT_EQ(r.connect(), NON_ID);
    // The id counter is compared too, because a failed open that used up an id would still return
    // NON_ID.
    EXPECT_EQ(r.h.client().server_connection_id.next, next);

    r.h.run([&](UpstreamMultiplexer& mux) {
        ASSERT_TRUE(mux.open_session());
        EXPECT_FALSE(mux.open_session());  // one session at a time
        r.children.made[0]->emit(SERVER_EVENT_SESSION_OPENED);
    });
    for (int i = 0; i < 5; ++i) {
        uint64_t id = r.connect();
        EXPECT_EQ(r.child_of(id), 0);
    }
    // The sixth opens a second child and waits for its session.
    uint64_t sixth = r.connect(false);
    ASSERT_NE(sixth, NON_ID);
    r.h.run([&](UpstreamMultiplexer& mux) {
        EXPECT_EQ(mux.child_count(), 2u);
        EXPECT_EQ(mux.pending_count(), 1u);
        EXPECT_TRUE(r.children.made[1]->connections.empty());
        // A connection still waiting counts towards its child's load.
        r.children.made[1]->extra = 3;
    });
    uint64_t seventh = r.connect(false);
    r.h.run([&](UpstreamMultiplexer& mux) {
        EXPECT_EQ(mux.pending_count(), 2u);
        r.children.made[1]->extra = 0;
        // Opening the session hands both waiting connections to the child within this call, so
        // nothing is pending on the next line.
        r.children.made[1]->emit(SERVER_EVENT_SESSION_OPENED);
        EXPECT_EQ(mux.pending_count(), 0u);
    });
    EXPECT_EQ(r.child_of(sixth), 1);
    EXPECT_EQ(r.child_of(seventh), 1);
    // Only the first child's SESSION_OPENED went up.
    EXPECT_EQ(r.h.count(SERVER_EVENT_SESSION_OPENED, NON_ID), 1u);
}

// Once the limit on children is reached, five connections per child is no longer a ceiling and the
// least loaded child takes the next one. A configured count of 0 means the default limit of 8, any
// other value is the limit itself; the cases run 40 and 15 connections to fill it.
TEST(UpstreamMultiplexer, FullChildrenTakeTheLeastLoadedOne) {
    for (uint32_t sessions : {0u, 3u}) {
        SCOPED_TRACE(sessions);
        MuxRig r(sessions);
        size_t limit = sessions == 0 ? 8 : sessions;
        r.h.run([&](UpstreamMultiplexer& mux) {
            EXPECT_EQ(mux.max_upstreams(), limit);
            ASSERT_TRUE(mux.open_session());
            r.children.made[0]->emit(SERVER_EVENT_SESSION_OPENED);
        });
        for (size_t i = 0; i < limit * 5; ++i) {
            ASSERT_NE(r.connect(), NON_ID);
        }
        r.h.run([&](UpstreamMultiplexer& mux) {
            EXPECT_EQ(mux.child_count(), limit);
            for (FakeChild* child : r.children.made) {
                EXPECT_EQ(child->connections.size(), 5u);
                child->extra = 1;
            }
            // Every other child now reports 6 and this one 5. Its index is 6 of 8 or 1 of 3,
            // neither first nor last, so choosing by position would fail the test.
            r.children.made[limit - 2]->extra = 0;
        });
        uint64_t id = r.connect();
        EXPECT_EQ(r.child_of(id), int(limit - 2));
        r.h.run([&](UpstreamMultiplexer& mux) { EXPECT_EQ(mux.child_count(), limit); });
    }
}

// Authentication and certificate errors from one child end the whole session: all children go and
// the error is passed up. A general error costs only the child that raised it. The second child
// fails here, so the outcome does not depend on the first one being hit.
TEST(UpstreamMultiplexer, ChildSessionErrors) {
    struct Case {
        int32_t code;
        bool fatal;
    };
    for (Case c : {Case{VPN_EC_AUTH_REQUIRED, true}, Case{VPN_EC_CERTIFICATE_VERIFICATION_FAILED, true},
                   Case{VPN_EC_CERTIFICATE_NOT_YET_VALID, true}, Case{VPN_EC_ERROR, false}}) {
        SCOPED_TRACE(c.code);
        MuxRig r;
        r.h.run([&](UpstreamMultiplexer& mux) {
            ASSERT_TRUE(mux.open_session());
            r.children.made[0]->emit(SERVER_EVENT_SESSION_OPENED);
        });
        for (int i = 0; i < 5; ++i) {
            r.connect();
        }
        uint64_t waiting = r.connect(false);  // pending on the second child
        r.h.run([&](UpstreamMultiplexer& mux) {
            ASSERT_EQ(mux.child_count(), 2u);
            // NON_ID marks an error of the child's session as a whole rather than of one
            // connection.
            ServerError e{NON_ID, {c.code, "child failed"}};
            r.children.made[1]->emit(SERVER_EVENT_ERROR, &e);
            // In the non-fatal case child 0 with its five connections remains. made[1] must not be
            // touched from here on.
            EXPECT_EQ(mux.child_count(), c.fatal ? 0u : 1u);
            EXPECT_EQ(mux.pending_count(), 0u);
        });
        // The waiting connection does not hang until the whole session ends.
        ASSERT_TRUE(r.h.wait_for(SERVER_EVENT_ERROR, waiting));
        size_t session_errors = 0;
        for (const auto& e : r.h.events().events()) {
            if (e.what == SERVER_EVENT_ERROR && e.id == waiting) {
                EXPECT_EQ(e.error, ECONNREFUSED);
                EXPECT_EQ(e.text, "Session closed");
            }
            // Errors with NON_ID concern the session. The fatal codes must appear exactly once
            // with their code unchanged, the general one not at all.
            if (e.what == SERVER_EVENT_ERROR && e.id == NON_ID) {
                ++session_errors;
                EXPECT_EQ(e.error, c.code);
            }
        }
        EXPECT_EQ(session_errors, c.fatal ? 1u : 0u);
        // Even the fatal case raises no SESSION_CLOSED; the error is the only notice the owner
        // gets.
        EXPECT_EQ(r.h.count(SERVER_EVENT_SESSION_CLOSED, NON_ID), 0u);
    }
}

TEST(UpstreamMultiplexer, SessionEndsWithTheLastChild) {
    MuxRig r;
    uint64_t pending = NON_ID;
    r.h.run([&](UpstreamMultiplexer& mux) {
        ASSERT_TRUE(mux.open_session());
        r.children.made[0]->emit(SERVER_EVENT_SESSION_OPENED);
    });
    for (int i = 0; i < 5; ++i) {
        r.connect();
    }
    pending = r.connect(false);
    r.h.run([&](UpstreamMultiplexer&) {
        // Child 1 has not opened its session yet, but it still counts as a child, so losing the
        // connected one does not end the session.
        r.children.made[0]->emit(SERVER_EVENT_SESSION_CLOSED);
        EXPECT_EQ(r.h.count(SERVER_EVENT_SESSION_CLOSED, NON_ID), 0u);
    });
    // Closing the multiplexer resets what still waits.
    r.h.run([&](UpstreamMultiplexer& mux) { mux.close_session(); });
    ASSERT_TRUE(r.h.wait_for(SERVER_EVENT_ERROR, pending));
    // The code differs from that of a failed child: ECONNRESET for closing the multiplexer,
    // ECONNREFUSED for a child error. Using back() also requires that the reset is the last event
    // in the journal.
    EXPECT_EQ(r.h.events().events().back().error, ECONNRESET);

    // With a single child its end is the end of the session. The multiplexer does not open a new
    // child by itself afterwards, so a later connect gets NON_ID.
    MuxRig r2;
    r2.h.run([&](UpstreamMultiplexer& mux) {
        ASSERT_TRUE(mux.open_session());
        r2.children.made[0]->emit(SERVER_EVENT_SESSION_OPENED);
        r2.children.made[0]->emit(SERVER_EVENT_SESSION_CLOSED);
        EXPECT_EQ(mux.child_count(), 0u);
    });
    EXPECT_EQ(r2.h.count(SERVER_EVENT_SESSION_CLOSED, NON_ID), 1u);
    EXPECT_EQ(r2.connect(), NON_ID);
}

TEST(UpstreamMultiplexer, HealthChecksRunOnEveryConnectedChild) {
    MuxRig r;
    r.h.run([&](UpstreamMultiplexer& mux) {
        mux.do_health_check();  // no child: nothing to check
        ASSERT_TRUE(mux.open_session());
        r.children.made[0]->emit(SERVER_EVENT_SESSION_OPENED);
    });
    // Ten connections fill children 0 and 1 with five each, so the next one needs a third child.
    for (int i = 0; i < 10; ++i) {
        r.connect();
    }
    r.connect(false);  // a third child, still connecting
    r.h.run([&](UpstreamMultiplexer& mux) {
        ASSERT_EQ(mux.child_count(), 3u);
        mux.do_health_check();
        // One child is asked to report and the other connected one is checked with the flag off.
        // The child still connecting gets a cancel in place of a check.
        EXPECT_EQ(r.children.made[0]->checks, std::vector<bool>{true});
        EXPECT_EQ(r.children.made[1]->checks, std::vector<bool>{false});
        EXPECT_TRUE(r.children.made[2]->checks.empty());
        EXPECT_EQ(r.children.made[2]->cancels, 1u);
        // A timed-out check of any child goes up as it is.
        VpnError timeout{VPN_EC_ERROR, "Health check has timed out"};
        // Raised by child 1, whose check was started with the flag off: a failure goes up
        // whichever child it comes from.
        r.children.made[1]->emit(SERVER_EVENT_HEALTH_CHECK_ERROR, &timeout);
        r.children.made[0]->stats = {100, 0.5};
        r.children.made[1]->stats = {300, 0.1};
        // Each field is merged separately and the worse value wins: the round trip of 300 comes
        // from child 1, the loss ratio of 0.5 from child 0.
        EndpointConnectionStats stats = mux.get_connection_stats();
        EXPECT_EQ(stats.rtt_us, 300u);
        EXPECT_EQ(stats.loss_ratio, 0.5);
    });
    EXPECT_EQ(r.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 1u);
}

// Real children: connections to one echo target spread over HTTP/2 sessions.
// A multiplexer of real HTTP/2 children with its session opened towards an endpoint
// (any certificate accepted).
struct Http2Children : UpstreamHarness<UpstreamMultiplexer> {
    Http2Children(const SocketAddress& endpoint, const std::string& user, const std::string& password)
        : UpstreamHarness(9, VpnUpstreamProtocolConfig{0, 0},
                          [](const VpnUpstreamProtocolConfig& p, int id, VpnClient* vpn, ServerHandler handler) {
                              return std::make_unique<Http2Upstream>(p, id, vpn, handler);
                          }) {
        // The endpoint, credentials and certificate handler must be in the client's configuration
        // before open_session, which starts the first child. Doing it all in one run keeps the
        // configuration on the loop thread.
        run([&](UpstreamMultiplexer& mux) {
            VpnClient& c = client();
            VpnEndpoint e{};
            e.name = "endpoint.test";
            std::memcpy(&e.address, endpoint.c_sockaddr(), endpoint.c_socklen());
            vpn_endpoint_clone(c.upstream_config.endpoint.get(), &e);
            c.upstream_config.username = user;
            c.upstream_config.password = password;
            c.cert_verify_handler = {[](const char*, const sockaddr*, VpnCertVerifyRequest&, void*) { return 1; },
                                     nullptr};
            EXPECT_TRUE(mux.open_session());
        });
    }
};

TEST(UpstreamMultiplexer, ManyConnectionsOverTheTestEndpoint) {
    vpn::test::TestEndpointOptions o;
    o.username = "u-" + std::to_string(::getpid());
    o.password = "p-" + std::to_string(testsupport::free_port());
    vpn::test::TestEndpoint endpoint(o);
    ASSERT_TRUE(endpoint.start());
    uint16_t port = testsupport::free_port();
    // fork serves each connection in a process of its own and PIPE sends back what arrives. The
    // backlog of 512 leaves room for all 200 connections arriving in a burst.
    testsupport::Child echo(
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=512", "PIPE"});
    ASSERT_TRUE(testsupport::wait_for_port(port));

    Http2Children h(endpoint.address(), o.username, o.password);
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_SESSION_OPENED, NON_ID));
    constexpr int COUNT = 200;
    std::vector<uint64_t> ids;
    // All connections are opened in one run that occupies the loop, so the children added here
    // cannot finish connecting meanwhile and their connections wait. At five per child 200 would
    // need 40 children; the default limit stops at 8 and the rest are spread over those.
    h.run([&](UpstreamMultiplexer& mux) {
        for (int i = 0; i < COUNT; ++i) {
            ids.push_back(mux.open_connection({SocketAddress("127.0.0.1", 1), SocketAddress("127.0.0.1", port)},
                                              IPPROTO_TCP, "app"));
        }
        EXPECT_EQ(mux.child_count(), 8u);
    });
    for (uint64_t id : ids) {
        ASSERT_NE(id, NON_ID);
        ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        h.run([&](UpstreamMultiplexer& mux) {
            mux.update_flow_control(id, {65536, 65536});
            // The text contains the id, so data delivered to the wrong connection of a shared
            // HTTP/2 session would be noticed.
            std::string text = "ping " + std::to_string(id);
            EXPECT_EQ(mux.send(id, reinterpret_cast<const uint8_t*>(text.data()), text.size()), ssize_t(text.size()));
        });
    }
    // Replies are checked only after every connection has sent, so all 200 are in use together.
    // received() joins the reads, so an echo arriving in pieces still matches.
    for (uint64_t id : ids) {
        ASSERT_TRUE(testsupport::wait_until([&] { return h.received(id) == "ping " + std::to_string(id); }))
            << id << ": " << h.received(id);
    }
    EXPECT_EQ(h.count(SERVER_EVENT_SESSION_OPENED, NON_ID), 1u);
}

// Real HTTP/2 children against the hostile peer's orderly GOAWAY with last_stream_id 0:
// the connection in flight is refused, the drained child ends, and a fresh child takes
// over without the session closing.
TEST(UpstreamMultiplexer, DrainedChildIsReplacedOverARealEndpoint) {
    testsupport::TempDir dir("mux-drain");
    TestCert ca = make_cert("Hostile CA");
    TestCert leaf = make_cert("endpoint.test", &ca, "DNS:endpoint.test");
    // The peer loads its certificate from this directory, so the files have to be written before
    // it is started.
    write_pem(leaf, dir.path());
    http::test::HostileH2Server peer(dir.path(), "tunnel", "goaway-zero");
    ASSERT_TRUE(peer.ready());
    Http2Children h(SocketAddress("127.0.0.1", peer.port()), "u", "p");
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_SESSION_OPENED, NON_ID));
    auto connect = [&](const char* host) {
        uint64_t id = NON_ID;
        h.run([&](UpstreamMultiplexer& mux) {
            id = mux.open_connection({SocketAddress("127.0.0.1", 1), NamePort{host, 80}}, IPPROTO_TCP, "app");
            mux.update_flow_control(id, {65536, 65536});
        });
        return id;
    };
    uint64_t id = connect("fault.lab");
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    h.run([&](UpstreamMultiplexer& mux) {
        std::string_view get = "GET / HTTP/1.1\r\n\r\n";
        EXPECT_EQ(mux.send(id, reinterpret_cast<const uint8_t*>(get.data()), get.size()), ssize_t(get.size()));
    });
    // The refusal arrives as an error of this connection id; the last check of the test makes sure
    // none was raised for the session.
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_ERROR, id));
    ASSERT_TRUE(peer.wait_closed_after_fault(0)) << peer.log();
    // A second connection at the peer, before anything new is asked of the multiplexer, shows that
    // the replacement child was started by the end of the first one and not by the next
    // open_connection.
    ASSERT_TRUE(testsupport::wait_until([&] { return !peer.events("conn", 1).empty(); })) << peer.log();
    uint64_t next = connect("origin.lab");
    ASSERT_TRUE(h.wait_for(SERVER_EVENT_CONNECTION_OPENED, next)) << peer.log();
    h.run([&](UpstreamMultiplexer& mux) { EXPECT_EQ(mux.child_count(), 1u); });
    EXPECT_EQ(h.count(SERVER_EVENT_SESSION_OPENED, NON_ID), 1u);
    EXPECT_EQ(h.count(SERVER_EVENT_SESSION_CLOSED, NON_ID), 0u);
    EXPECT_EQ(h.count(SERVER_EVENT_ERROR, NON_ID), 0u);
}

}  // namespace
}  // namespace hc::test
