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

    std::unique_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
    std::vector<UpstreamPtr> upstreams_;
};

}  // namespace hc::dns::test
