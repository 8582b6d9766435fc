// Resolves the host name of an upstream through its bootstrap servers, without the
// DNS proxy the upstream serves: every server is asked at once, the first addresses
// win and stay cached until connection failures have removed them all. Callers that
// come while a resolution runs share it.
#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/resolver.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class Bootstrapper {
public:
    enum BootstrapperError {
        BE_NO_RESOLVERS = 0,
        BE_EMPTY_BOOTSTRAP_LIST = 1,
        BE_RESOLVE_FAILED = 2,
        BE_TEMPORARILY_DISABLED = 3,
        BE_SHUTTING_DOWN = 4,
        BE_LOCAL_NETWORK_PERMISSION = 5,
    };

    struct Params {
        // Host, optionally ":port"; an IPv6 literal with a port stands in brackets.
        std::string_view address_string;
        uint16_t default_port = 0;
        // Read only during construction; the direct ones are asked around the outbound proxy.
        const std::vector<std::string>* bootstrap = nullptr;
        const std::vector<std::string>* direct_bootstrap = nullptr;
        Millis timeout{0};
        const UpstreamFactoryConfig* upstream_config = nullptr;
        IfIdVariant outbound_interface;
        std::vector<SocketAddress> fixed_addresses;
    };

    struct ResolveResult {
        std::vector<SocketAddress> addresses;
        std::string server_name;
        // Whole milliseconds: 0 for a result that was ready at once, else the caller's wait.
        Micros time_elapsed{0};
        Error<BootstrapperError> error;
    };

    class Awaitable;

    explicit Bootstrapper(const Params& params);
    Bootstrapper(Bootstrapper&& other) noexcept;
    Bootstrapper& operator=(Bootstrapper&&) = delete;
    Bootstrapper(const Bootstrapper&) = delete;
    Bootstrapper& operator=(const Bootstrapper&) = delete;
    ~Bootstrapper();

    // Fails when no address can ever come out.
    Error<BootstrapperError> init();
    Awaitable get();
    // A result when no resolution is needed.
    std::optional<ResolveResult> try_get_ready_result();
    // Forgets a cached address (fixed ones and an address literal stay).
    void remove_resolved(const SocketAddress& address);

    const std::string& server_name() const { return server_name_; }
    uint16_t port() const { return port_; }
    const std::vector<SocketAddress>& cached() const { return resolved_cache_; }
    size_t resolver_count() const { return resolvers_.size(); }

    static Error<BootstrapperError> make_bootstrapper_error(Error<Resolver::ResolverError> error);
    static Error<DnsError> make_bootstrap_error(Error<BootstrapperError> error);

private:
    struct Waiter {
        std::function<void(ResolveResult)> callback;
        EventLoop::TimePoint queued;
    };

    void suspend(std::function<void(ResolveResult)> callback);
    coro::Task<void> do_resolve();
    void complete_waiters(const ResolveResult& result);
    SocketAddress literal_address() const;

    Logger log_{"Bootstrapper"};
    std::string server_name_;
    uint16_t port_ = 0;
    Millis timeout_{0};
    std::vector<SocketAddress> fixed_addresses_;
    std::vector<SocketAddress> resolved_cache_;
    std::vector<std::unique_ptr<Resolver>> resolvers_;
    std::list<Waiter> waiters_;
    EventLoop::TimePoint last_start_{};
    std::shared_ptr<bool> alive_;
};

// The readiness check keeps a result that is ready at once; otherwise the caller waits
// for a resolution.
class Bootstrapper::Awaitable {
public:
    explicit Awaitable(Bootstrapper* bootstrapper) : bootstrapper_(bootstrapper) {}
    bool await_ready() {
        result_ = bootstrapper_->try_get_ready_result();
        return result_.has_value();
    }
    void await_suspend(std::coroutine_handle<> h) {
        bootstrapper_->suspend([this, h](ResolveResult result) {
            result_ = std::move(result);
            h.resume();
        });
    }
    ResolveResult await_resume() { return std::move(*result_); }

private:
    Bootstrapper* bootstrapper_;
    std::optional<ResolveResult> result_;
};

std::string_view code_text(Bootstrapper::BootstrapperError code);

// The parameters of the bootstrapper of an upstream's server: the upstream's bootstrap servers,
// time-out, factory config and outbound interface, which it keeps while the bootstrapper lives.
Bootstrapper::Params upstream_bootstrapper_params(const Upstream& upstream, std::string_view address_string,
                                                  uint16_t default_port,
                                                  std::vector<SocketAddress> fixed_addresses = {});

}  // namespace hc::dns
