// A fixture for framed-connection tests: a started loop, a socket factory and upstream
// configuration, connections kept in a test pool, and requests started on the loop whose
// outcome the test thread waits for.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/net/dns_framed_connection.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/upstream_doubles.h"
#include "tests/support/test_support.h"

namespace hc::dns::test {

struct Outcome {
    std::optional<Connection::Reply> reply;
};

class FramedConnectionTest : public LoopTest {
protected:
    // `upstream_timeout` goes into the upstream configuration; `request_timeout` is what
    // start() gives a request when the test names none.
    FramedConnectionTest(Millis upstream_timeout, Millis request_timeout)
        : upstream_timeout_(upstream_timeout), request_timeout_(request_timeout) {}

    void SetUp() override {
        LoopTest::SetUp();
        factory_ = std::make_unique<SocketFactory>(SocketFactory::Parameters{.loop = loop()});
        config_.emplace(
            UpstreamFactoryConfig{.loop = loop(), .socket_factory = factory_.get(), .timeout = upstream_timeout_});
    }
    void TearDown() override {
        on_loop([this] {
            connections_.clear();
            pool_.reset();
            upstream_.reset();
        });
        LoopTest::TearDown();
    }

    // On the loop thread: adds a connection to the pool (made for `upstream_` if there is
    // none yet) and keeps it, so that it is released on the loop thread, whoever else held it.
    template <typename T>
    std::shared_ptr<T> add_to_pool() {
        if (pool_ == nullptr) {
            pool_ = std::make_shared<TestPool<T>>(loop(), upstream_, 10);
        }
        std::shared_ptr<T> connection = static_cast<TestPool<T>*>(pool_.get())->add_connection();
        connections_.push_back(connection);
        return connection;
    }

    // Starts a request on the loop; the outcome is filled once it ends.
    std::shared_ptr<Outcome> start(const std::shared_ptr<DnsFramedConnection>& connection, Uint8Vector query) {
        return start(connection, std::move(query), request_timeout_);
    }
    std::shared_ptr<Outcome> start(const std::shared_ptr<DnsFramedConnection>& connection, Uint8Vector query,
                                   Millis timeout) {
        auto outcome = std::make_shared<Outcome>();
        on_loop([connection, outcome, timeout, query = std::make_shared<Uint8Vector>(std::move(query))] {
            coro::detach(connection->perform_request(*query, timeout),
                         [outcome, query](Connection::Reply reply) { outcome->reply.emplace(std::move(reply)); });
        });
        return outcome;
    }

    bool ended(const std::shared_ptr<Outcome>& outcome) {
        return testsupport::wait_until([&] { return on_loop([outcome] { return outcome->reply.has_value(); }); },
                                       std::chrono::seconds(20), std::chrono::milliseconds(5));
    }

    std::unique_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
    std::shared_ptr<BootstrappedPlainUpstream> upstream_;
    std::shared_ptr<ConnectionPoolBase> pool_;
    std::vector<std::shared_ptr<DnsFramedConnection>> connections_;

private:
    Millis upstream_timeout_;
    Millis request_timeout_;
};

}  // namespace hc::dns::test
