#include "keelway/dns/upstream/connection_pool.h"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/net/dns_framed_connection.h"

namespace hc::dns {
namespace {

// A connection whose state the test sets; the pool only reads it.
class StateConnection : public Connection {
public:
    using Connection::Connection;
    void set_state(State state) { state_ = state; }

protected:
    coro::Task<Reply> send_request(Uint8View request, Millis timeout, bool& unanswered) override {
        (void)request;
        (void)timeout;
        (void)unanswered;
        co_return make_error(DE_INTERNAL_ERROR);
    }
    void withdraw_request(Request* request) override { (void)request; }
};

std::shared_ptr<ConnectionPoolBase> make_pool(EventLoop& loop) {
    return std::make_shared<ConnectionPool<StateConnection>>(loop, nullptr, 10);
}

std::vector<ConnectionPtr> list_of(const ConnectionPoolBase& pool) {
    return {pool.connections().begin(), pool.connections().end()};
}

TEST(ConnectionPool, BurstFirstConnectedAndClosedConnections) {
    EventLoopPtr loop = EventLoop::create();
    auto pool = make_pool(*loop);
    EXPECT_EQ(pool->max_connections(), 10U);

    // Nothing is up: each request of a burst opens a connection, up to ten; the
    // eleventh shares one of them.
    std::vector<ConnectionPtr> handed;
    for (int i = 0; i < 11; ++i) {
        handed.push_back(pool->get_connection());
    }
    std::vector<ConnectionPtr> opened = list_of(*pool);
    ASSERT_EQ(opened.size(), 10U);
    EXPECT_EQ(std::set<ConnectionPtr>(handed.begin(), handed.begin() + 10).size(), 10U);
    EXPECT_TRUE(std::equal(handed.begin(), handed.begin() + 10, opened.begin()));
    EXPECT_NE(std::find(opened.begin(), opened.end(), handed[10]), opened.end());

    // Once connections are up, every request goes to the first connected in list order.
    auto state = [](const ConnectionPtr& c) { return static_cast<StateConnection*>(c.get()); };
    state(opened[7])->set_state(Connection::CS_CONNECTED);
    state(opened[3])->set_state(Connection::CS_CONNECTED);
    state(opened[1])->set_state(Connection::CS_CONNECTING);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pool->get_connection(), opened[3]);
    }

    // A closed connection has left the list and is not handed out again.
    state(opened[3])->set_state(Connection::CS_CLOSED);
    pool->remove_connection(opened[3].get());
    EXPECT_EQ(pool->connections().size(), 9U);
    EXPECT_EQ(pool->get_connection(), opened[7]);
    state(opened[7])->set_state(Connection::CS_CLOSED);
    pool->remove_connection(opened[7].get());

    // With room in the list again and nothing connected, the next request opens a new one.
    ConnectionPtr fresh = pool->get_connection();
    EXPECT_EQ(std::find(opened.begin(), opened.end(), fresh), opened.end());
    EXPECT_EQ(pool->connections().size(), 9U);
    EXPECT_EQ(pool->connections().back(), fresh);
}

// A request that goes once more after its connection ended gets a new connection of its
// own, also with the list full, up to twice the limit; beyond that the usual choice.
TEST(ConnectionPool, FreshConnectionsForRequestsLeftUnanswered) {
    EventLoopPtr loop = EventLoop::create();
    auto pool = make_pool(*loop);
    std::vector<ConnectionPtr> opened;
    for (int i = 0; i < 10; ++i) {
        opened.push_back(pool->get_connection());
    }
    static_cast<StateConnection*>(opened[2].get())->set_state(Connection::CS_CONNECTED);
    std::set<ConnectionPtr> fresh;
    for (int i = 0; i < 10; ++i) {
        ConnectionPtr c = pool->get_fresh_connection();
        EXPECT_EQ(std::find(opened.begin(), opened.end(), c), opened.end()) << i;
        EXPECT_EQ(c->state(), Connection::CS_NOT_STARTED);
        fresh.insert(c);
    }
    EXPECT_EQ(fresh.size(), 10U);
    EXPECT_EQ(pool->connections().size(), 20U);
    EXPECT_EQ(pool->get_fresh_connection(), opened[2]);
    EXPECT_EQ(pool->connections().size(), 20U);
}

// Pools of two loops pick random connections at the same moment (run under TSan).
TEST(ConnectionPool, TwoThreadsDrawAtOnce) {
    EventLoopPtr loop_a = EventLoop::create();
    EventLoopPtr loop_b = EventLoop::create();
    auto draw = [](EventLoop& loop) {
        auto pool = make_pool(loop);
        for (int i = 0; i < 10; ++i) {
            pool->get_connection();
        }
        std::set<ConnectionPtr> seen;
        for (int i = 0; i < 2000; ++i) {
            seen.insert(pool->get_connection());
        }
        EXPECT_GT(seen.size(), 1U);
    };
    std::thread a{[&] { draw(*loop_a); }};
    std::thread b{[&] { draw(*loop_b); }};
    a.join();
    b.join();
}

}  // namespace
}  // namespace hc::dns
