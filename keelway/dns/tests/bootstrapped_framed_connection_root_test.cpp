// The bootstrapped connection's race in a network namespace of its own, where the IPv6
// candidate goes to an address on a veth link that nobody holds (no neighbour answers): the IPv4 attempt wins
// and the pending IPv6 attempt is cancelled, so its address stays cached.
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/net/bootstrapped_framed_connection.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/tests/support/upstream_doubles.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

// Runs `f` on the loop and blocks until its result is there, so the calling thread can look at
// loop-owned objects without racing the loop. `f` goes through std::function and so must be
// copyable.
template <typename F>
auto on(EventLoop& loop, F f) {
    using R = std::invoke_result_t<F>;
    return loop.async<R>(std::function<R()>(std::move(f))).get();
}

// Reports by text instead of by EXPECT: "ok", or what went wrong, which the test below compares
// after the run in the new namespace.
std::string race_against_blackhole() {
    // A new namespace starts with its loopback down, and the IPv4 listener needs it. Both ends of
    // the veth pair must be up for the link to carry traffic, and nodad makes the address usable
    // at once, without waiting for duplicate address detection.
    if (system("ip link set lo up && ip link add kw0 type veth peer name kw1 && ip link set kw0 up && "
               "ip link set kw1 up && ip -6 addr add 2001:db8::1/64 dev kw0 nodad") != 0) {
        return "setup failed";
    }
    test::TcpListener listener;
    const SocketAddress v4 = listener.address();
    // Inside the /64 put on kw0, so the kernel looks for a neighbour on the link; none answers,
    // and the attempt stays pending instead of being refused.
    const SocketAddress v6{"2001:db8::99", 53};
    EventLoopPtr loop = EventLoop::create();
    loop->start();
    auto factory = std::make_unique<SocketFactory>(SocketFactory::Parameters{.loop = *loop});
    UpstreamFactoryConfig config{.loop = *loop, .socket_factory = factory.get(), .timeout = 10000ms};
    // Stays empty, as the fixed addresses below are the candidates; the bootstrapper is given a
    // pointer to it, so it is declared before the upstream.
    std::vector<std::string> servers;
    std::shared_ptr<test::BootstrappedPlainUpstream> upstream;
    std::shared_ptr<test::TestPool<PlainFramedConnection>> pool;
    std::shared_ptr<PlainFramedConnection> connection;
    auto query = std::make_shared<Uint8Vector>(test::make_a_query("one.test", 1));
    on(*loop, [&] {
        UpstreamOptions options;
        options.address = "127.0.0.1:53";
        upstream = std::make_shared<test::BootstrappedPlainUpstream>(options, config);
        upstream->set_bootstrapper(std::make_unique<Bootstrapper>(Bootstrapper::Params{
            .address_string = "dot.test",
            .default_port = 53,
            .bootstrap = &servers,
            .timeout = 1000ms,
            .upstream_config = &config,
            .fixed_addresses = {v6, v4},
        }));
        pool = std::make_shared<test::TestPool<PlainFramedConnection>>(*loop, upstream, 10);
        connection = pool->add_connection();
        // The reply is ignored. The callback holds `query` so that its bytes last until the
        // request has ended.
        coro::detach(connection->perform_request(*query, 10000ms), [query](Connection::Reply) {});
        return 0;
    });
    const bool connected = testsupport::wait_until(
        [&] { return on(*loop, [&] { return connection->state() == Connection::CS_CONNECTED; }); }, 10s, 5ms);
    std::string out;
    if (!connected) {
        out += "not connected; ";
    } else {
        if (on(*loop, [&] { return std::get<SocketAddress>(connection->peer()); }) != v4) {
            out += "peer is not the IPv4 address; ";
        }
        // A failed attempt takes its address out of the cache, so finding both addresses, in their
        // first order, shows that the IPv6 attempt was cancelled and did not fail.
        if (on(*loop, [&] { return upstream->bootstrapper()->cached(); }) != std::vector<SocketAddress>{v6, v4}) {
            out += "the cancelled IPv6 address left the cache; ";
        }
    }
    // Torn down on the loop while it still runs, users before what they use: the connection, its
    // pool, the upstream, then the factory that the config points to.
    on(*loop, [&] {
        connection.reset();
        pool.reset();
        upstream.reset();
        factory.reset();
        return 0;
    });
    loop->stop();
    loop->join();
    return out.empty() ? "ok" : out;
}

TEST(BootstrappedConnectionNetns, PendingIpv6AttemptIsCancelledWhenIpv4Wins) {
    // Making the namespace and the link takes root, and the setup runs the ip program.
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    EXPECT_EQ(testsupport::in_new_namespaces(CLONE_NEWNET, race_against_blackhole), "ok");
}

}  // namespace
}  // namespace hc::dns
