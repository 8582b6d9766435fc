/*
 * Checks how a framed connection picks, tries and forgets the addresses its upstream's
 * bootstrapper supplies, and what its query is told when that fails. A test builds an upstream
 * from fixed addresses or bootstrap servers, adds a connection to the pool, starts a query and
 * waits for it to end, then looks at the reply, the peer and the address cache. The peers are a
 * test DNS server, closed ports, silent listeners or socket doubles. The tests look at
 * connections, the pool and the cache inside on_loop, so that they do not race the event loop.
 */
#include "keelway/dns/net/bootstrapped_framed_connection.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/framed_connection_fixture.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/recording_socket.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/tests/support/upstream_doubles.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;
using test::make_a_query;
using test::message_id;
using test::Outcome;

// A TCP connection whose sockets are doubles, to see what the connection asks of them.
class RecordingTcpConnection : public PlainFramedConnection {
public:
    using PlainFramedConnection::PlainFramedConnection;
    // In order of creation. The connection owns the sockets, so a pointer is good only as long as
    // the connection keeps that socket.
    std::vector<test::RecordingSocket*> sockets;

protected:
    // Stands in for the real socket, so no traffic leaves the process and the test plays the
    // events itself. The pointer is noted before ownership passes to the caller.
    SocketPtr create_socket(const std::shared_ptr<Upstream>& upstream) override {
        (void)upstream;
        auto s = std::make_unique<test::RecordingSocket>();
        sockets.push_back(s.get());
        return s;
    }
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
    return testsupport::free_port();
}

class BootstrappedConnection : public test::FramedConnectionTest {
protected:
    BootstrappedConnection() : FramedConnectionTest(3000ms, 3000ms) {}

    // An upstream for "dot.test" whose bootstrapper knows `fixed`, or is absent when
    // `fixed` is empty and there are no servers.
    void make_upstream(std::vector<SocketAddress> fixed, std::vector<std::string> servers = {},
                       std::string address = "127.0.0.1:53") {
        // The bootstrapper is given a pointer to this list, so it is kept in the fixture and not
        // in a local of this method.
        servers_ = std::move(servers);
        on_loop([&] {
            UpstreamOptions options;
            options.address = std::move(address);
            upstream_ = std::make_shared<test::BootstrappedPlainUpstream>(options, *config_);
            EXPECT_EQ(upstream_->init(), nullptr);
            // With both lists empty no bootstrapper is set, and the connection goes straight to
            // `address`.
            if (!fixed.empty() || !servers_.empty()) {
                upstream_->set_bootstrapper(std::make_unique<Bootstrapper>(Bootstrapper::Params{
                    .address_string = "dot.test",
                    .default_port = 53,
                    .bootstrap = &servers_,
                    .timeout = 1000ms,
                    .upstream_config = &*config_,
                    .fixed_addresses = std::move(fixed),
                }));
            }
        });
    }

    // `T` chooses between real sockets and the recording doubles; the connection is made and put
    // into the pool on the loop.
    template <typename T>
    std::shared_ptr<T> add_connection() {
        return on_loop([this] { return add_to_pool<T>(); });
    }

    // Only for an upstream that was given a bootstrapper, that is, after make_upstream with an
    // address or a server.
    std::vector<SocketAddress> cached() {
        return on_loop([this] { return upstream_->bootstrapper()->cached(); });
    }

    std::vector<std::string> servers_;
};

TEST_F(BootstrappedConnection, Ipv4WinsWhereIpv6IsRefused) {
    test::Unbound unbound{{{"one.test", "192.0.2.1"}}};
    ASSERT_TRUE(unbound.ready()) << unbound.log();
    const SocketAddress v6{"::1", closed_port()};
    // The IPv6 address stands first, so an IPv4 peer at the end shows that its refusal did not end
    // the whole connection.
    make_upstream({v6, unbound.address()});
    auto connection = add_connection<PlainFramedConnection>();
    auto r = start(connection, make_a_query("one.test", 0x0a0a));
    ASSERT_TRUE(ended(r));
    ASSERT_TRUE(r->reply->has_value()) << r->reply->error()->str();
    EXPECT_EQ(message_id(r->reply->value()), 0x0a0a);
    EXPECT_EQ(test::a_records(r->reply->value()), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(std::get<SocketAddress>(on_loop([&] { return connection->peer(); })), unbound.address());
    // The refused IPv6 attempt ended before or after the winner: its address left the
    // cache, or it was cancelled.
    std::vector<SocketAddress> left = cached();
    // Only the winner is checked, because whether the IPv6 address is still there depends on which
    // attempt ended first.
    EXPECT_NE(std::find(left.begin(), left.end(), unbound.address()), left.end());
}

TEST_F(BootstrappedConnection, OnlyTheFirstIpv4IsTriedAndTheNextConnectionUsesTheSecond) {
    test::Unbound unbound{{{"one.test", "192.0.2.1"}}};
    ASSERT_TRUE(unbound.ready()) << unbound.log();
    const SocketAddress dead{"127.0.0.1", closed_port()};
    const SocketAddress third{"127.0.0.3", unbound.port()};
    // Three IPv4 candidates with the dead one in front: the connection fails although the second
    // address has a working server, because it does not move on to another address of the same
    // family.
    make_upstream({dead, unbound.address(), third});
    auto first = add_connection<PlainFramedConnection>();
    auto failed = start(first, make_a_query("one.test", 1));
    ASSERT_TRUE(ended(failed));
    ASSERT_TRUE(failed->reply->has_error());
    EXPECT_EQ(failed->reply->error()->code(), DE_SOCKET_ERROR);
    EXPECT_EQ(failed->reply->error()->message(), "All connection attempts failed");
    // The failed attempt took its address out: {dead, server, third} became {server, third}. That
    // is what lets the next connection start with the working server.
    EXPECT_EQ(cached(), (std::vector<SocketAddress>{unbound.address(), third}));
    // A failed connection also leaves the pool, so the second query below needs a new one.
    EXPECT_TRUE(on_loop([&] { return pool_->connections().empty(); }));

    auto second = add_connection<PlainFramedConnection>();
    auto ok = start(second, make_a_query("one.test", 2));
    ASSERT_TRUE(ended(ok));
    ASSERT_TRUE(ok->reply->has_value()) << ok->reply->error()->str();
    EXPECT_EQ(std::get<SocketAddress>(on_loop([&] { return second->peer(); })), unbound.address());
}

TEST_F(BootstrappedConnection, BootstrapFailuresCloseTheConnection) {
    // A bootstrap server whose sends fail as without the Local Network permission, and
    // one that never answers.
    on_loop([this] {
        // The config holds a bare pointer to the factory, and this assignment destroys the old
        // one. Both are changed in one step on the loop, so nothing there runs with a stale
        // pointer.
        factory_ = std::make_unique<SocketFactory>(
            SocketFactory::Parameters{.loop = loop(), .prepare_fd_hook = test::broken_pipe_towards_local_networks()});
        config_->socket_factory = factory_.get();
        config_->timeout = 500ms;
    });
    test::UdpPeer silent;
    config_->ipv6_available = false;
    struct Case {
        std::string server;
        DnsError expected;
    };
    for (const Case& c : {Case{"192.168.1.1:53", DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION},
                          Case{silent.address().str(), DE_BOOTSTRAP_ERROR}}) {
        SCOPED_TRACE(c.server);
        // A pool is built around one upstream, so the pool of the round before is dropped before
        // make_upstream puts a new upstream in place.
        on_loop([this] { pool_.reset(); });
        make_upstream({}, {c.server});
        auto connection = add_connection<PlainFramedConnection>();
        auto r = start(connection, make_a_query("one.test", 3));
        ASSERT_TRUE(ended(r));
        ASSERT_TRUE(r->reply->has_error());
        EXPECT_EQ(r->reply->error()->code(), c.expected) << r->reply->error()->str();
        // The bootstrap error wraps the one that led to it, so the reason is not lost.
        EXPECT_NE(r->reply->error()->cause(), nullptr);
        EXPECT_EQ(on_loop([&] { return connection->state(); }), Connection::CS_CLOSED);
    }
}

TEST_F(BootstrappedConnection, WithoutBootstrapperConnectsDirectlyWithTheUpstreamTimeout) {
    make_upstream({});
    auto connection = add_connection<RecordingTcpConnection>();
    auto r = start(connection, make_a_query("one.test", 4));
    // A failing ASSERT_ in this lambda returns from the lambda only; the test then goes on with
    // the wait below.
    on_loop([&] {
        ASSERT_EQ(connection->sockets.size(), 1U);
        test::RecordingSocket* s = connection->sockets[0];
        EXPECT_EQ(s->peers, std::vector<std::string>{"127.0.0.1:53"});
        ASSERT_EQ(s->timeouts.size(), 1U);
        // The fixture's 3000 ms in microseconds: the upstream's timeout guards the connect.
        EXPECT_EQ(s->timeouts[0], Micros{3000000});
        s->play_connected();
        // Once connected, the connect timeout gives way to a longer one of 30 s.
        EXPECT_EQ(s->timeouts.back(), Micros{30000000});
        s->play_close(nullptr);
        // The query it left unanswered went on over a fresh connection of the pool, which
        // connects the same way; it is refused, and the query ends there.
        ASSERT_EQ(pool_->connections().size(), 1U);
        auto fresh = std::static_pointer_cast<RecordingTcpConnection>(pool_->connections().front());
        ASSERT_EQ(fresh->sockets.size(), 1U);
        EXPECT_EQ(fresh->sockets[0]->peers, std::vector<std::string>{"127.0.0.1:53"});
        fresh->sockets[0]->play_close(make_error(SE_CONNECTION_REFUSED));
    });
    ASSERT_TRUE(ended(r));
    EXPECT_EQ(r->reply->error()->code(), DE_SOCKET_ERROR);
}

TEST_F(BootstrappedConnection, TimedOutRequestForgetsTheAddress) {
    // The kernel completes the handshake for a listening socket, so the connection is made, and it
    // is the request that runs out of time, after its own 300 ms and not the 3000 ms of the
    // fixture.
    test::TcpListener silent;
    const SocketAddress address{"127.0.0.1", silent.port()};
    make_upstream({address, SocketAddress{"127.0.0.2", silent.port()}});
    auto connection = add_connection<PlainFramedConnection>();
    auto r = start(connection, make_a_query("one.test", 5), 300ms);
    ASSERT_TRUE(ended(r));
    ASSERT_TRUE(r->reply->has_error());
    EXPECT_EQ(r->reply->error()->code(), DE_TIMED_OUT);
    EXPECT_EQ(cached(), std::vector<SocketAddress>{SocketAddress("127.0.0.2", silent.port())});
}

TEST_F(BootstrappedConnection, DestroyedWhileBootstrappingEndsQuietly) {
    test::UdpPeer silent;
    config_->timeout = 300ms;
    config_->ipv6_available = false;
    make_upstream({}, {silent.address().str()});
    auto connection = add_connection<PlainFramedConnection>();
    auto r = start(connection, make_a_query("one.test", 6));
    // The pool, the fixture and this test each hold a reference, and one left over would keep the
    // connection alive. All are dropped in one step on the loop, so no bootstrap result can come
    // in between.
    on_loop([&] {
        pool_->connections().clear();
        connections_.clear();
        connection.reset();
    });
    ASSERT_TRUE(ended(r));
    EXPECT_EQ(r->reply->error()->code(), DE_SHUTTING_DOWN);
    // The bootstrapper's answer later finds no connection.
    std::this_thread::sleep_for(400ms);
    // An empty task that waits its turn on the loop, so work queued there before it has run by the
    // time the test ends.
    on_loop([] {});
}

}  // namespace
}  // namespace hc::dns
