// A loop test that makes upstreams through the upstream factory: the socket factory, the
// settings upstreams are made with, and the upstreams made so far, all dropped on the
// loop before it stops.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns::test {

class UpstreamTest : public LoopTest {
protected:
    void TearDown() override {
        if (loop_ != nullptr) {
            on_loop([this] {
                upstreams_.clear();
                factory_.reset();
            });
        }
        LoopTest::TearDown();
    }

    // On the loop: drops the upstreams made so far and makes the socket factory anew from
    // `parameters`, for upstreams whose exchanges get `timeout`.
    void set_factory(const std::function<SocketFactory::Parameters()>& parameters, Millis timeout,
                     bool http3_allowed = false) {
        on_loop([&] {
            upstreams_.clear();
            factory_ = std::make_unique<SocketFactory>(parameters());
            config_.emplace(UpstreamFactoryConfig{
                .loop = loop(), .socket_factory = factory_.get(), .http3_allowed = http3_allowed, .timeout = timeout});
        });
    }
    // Makes an upstream on the loop; one that was made is kept until the test ends.
    UpstreamFactory::CreateResult create(const UpstreamOptions& options) {
        return on_loop([&] {
            UpstreamFactory factory{*config_};
            UpstreamFactory::CreateResult result = factory.create_upstream(options);
            if (result.has_value()) {
                upstreams_.push_back(result.value());
            }
            return result;
        });
    }
    static coro::Task<Upstream::ExchangeResult> exchange_task(Upstream* upstream, ldns_pkt_ptr query) {
        co_return co_await upstream->exchange(query.get(), nullptr);
    }

    // An exchange left running on the loop: empty until it ends, then its result.
    using Outcome = std::shared_ptr<std::optional<Upstream::ExchangeResult>>;
    // Starts the exchange `task` makes (on the loop) without waiting for it.
    Outcome detach_exchange(const std::function<coro::Task<Upstream::ExchangeResult>()>& task) {
        auto outcome = std::make_shared<std::optional<Upstream::ExchangeResult>>();
        on_loop(
            [&] { coro::detach(task(), [outcome](Upstream::ExchangeResult r) { outcome->emplace(std::move(r)); }); });
        return outcome;
    }
    bool wait_ended(const Outcome& outcome) {
        return testsupport::wait_until([&] { return on_loop([&] { return outcome->has_value(); }); },
                                       std::chrono::seconds(10), std::chrono::milliseconds(5));
    }
    // Starts one exchange per query, all in the same loop pass, and waits for each of them;
    // an exchange that does not end in time fails the test.
    std::vector<Upstream::ExchangeResult> exchange_at_once(Upstream* upstream, std::vector<ldns_pkt_ptr> queries) {
        std::vector<Outcome> outcomes;
        on_loop([&] {
            for (ldns_pkt_ptr& query : queries) {
                outcomes.push_back(std::make_shared<std::optional<Upstream::ExchangeResult>>());
                coro::detach(
                    exchange_task(upstream, std::move(query)),
                    [outcome = outcomes.back()](Upstream::ExchangeResult r) { outcome->emplace(std::move(r)); });
            }
        });
        std::vector<Upstream::ExchangeResult> results;
        for (const Outcome& outcome : outcomes) {
            EXPECT_TRUE(wait_ended(outcome));
            results.push_back(on_loop([&] {
                return outcome->has_value() ? std::move(**outcome)
                                            : Upstream::ExchangeResult{make_error(DE_TIMED_OUT, "never ended")};
            }));
        }
        return results;
    }
    // Drops the fixture's and the test's references to the upstream, on the loop.
    template <class U>
    void drop(std::shared_ptr<U>& upstream) {
        on_loop([&] {
            upstreams_.clear();
            upstream.reset();
        });
    }

    std::unique_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
    std::vector<UpstreamPtr> upstreams_;
};

}  // namespace hc::dns::test
