/*
 * Turns a server's address string into socket addresses, taken from fixed addresses, an address
 * literal or a race between bootstrap resolvers. A caller awaits get(): a ready result comes back
 * at once, otherwise suspend() queues the caller and starts do_resolve() or joins one begun
 * shortly before. complete_waiters() then caches the addresses and answers the whole queue, while
 * remove_resolved() shrinks the cache again. The token alive_ tells a resolution that outlives the
 * bootstrapper to leave its members alone.
 */
#include "keelway/dns/net/bootstrapper.h"

#include <charconv>
#include <unordered_set>
#include <utility>

#include "keelway/common/net_utils.h"
#include "keelway/dns/common/parallel.h"
#include "keelway/dns/common/utils.h"

namespace hc::dns {

namespace {

// Callers within this window of a resolution's start share it.
constexpr std::chrono::milliseconds kShareWindow{500};

// Drops the fraction of a millisecond before converting back: a wait of 1999 microseconds is
// reported as 1000.
Micros whole_millis_since(EventLoop::TimePoint since) {
    return std::chrono::duration_cast<Micros>(std::chrono::duration_cast<Millis>(EventLoop::now() - since));
}

}  // namespace

// A value outside the enum matches no case and gets the text after the switch.
std::string_view code_text(Bootstrapper::BootstrapperError code) {
    switch (code) {
        case Bootstrapper::BE_NO_RESOLVERS:
            return "Failed to create any resolver";
        case Bootstrapper::BE_EMPTY_BOOTSTRAP_LIST:
            return "Empty bootstrap list";
        case Bootstrapper::BE_RESOLVE_FAILED:
            return "Failed to resolve host";
        case Bootstrapper::BE_TEMPORARILY_DISABLED:
            return "Bootstrapping this server is temporary disabled due to many failures";
        case Bootstrapper::BE_SHUTTING_DOWN:
            return "Shutting down";
        case Bootstrapper::BE_LOCAL_NETWORK_PERMISSION:
            return "Possibly missing the Local Network permission";
    }
    return "Unknown error";
}

// A bootstrap server that cannot be used is left out instead of failing the construction; init()
// tells afterwards whether a source of addresses remains. Fixed addresses also seed the cache, so
// they are ready from the start.
Bootstrapper::Bootstrapper(const Params& params)
    : timeout_(params.timeout),
      fixed_addresses_(params.fixed_addresses),
      resolved_cache_(params.fixed_addresses),
      alive_(std::make_shared<bool>(true)) {
    const std::string masked_name = mask_url_credentials(params.address_string);
    for (bool direct : {false, true}) {
        const std::vector<std::string>* servers = direct ? params.direct_bootstrap : params.bootstrap;
        if (servers == nullptr || params.upstream_config == nullptr) {
            continue;
        }
        for (const std::string& server : *servers) {
            auto split = utils::split_host_port(server);
            // Without IPv6 a server such as [::1]:53 is left out. One given by host name stays,
            // because its text is no IPv6 literal.
            if (!params.upstream_config->ipv6_available && split.has_value() &&
                SocketAddress{split->first, 0}.is_ipv6()) {
                continue;
            }
            UpstreamOptions options;
            options.address = server;
            options.outbound_interface = params.outbound_interface;
            options.bypass_proxy = direct;
            auto resolver = std::make_unique<Resolver>(std::move(options), *params.upstream_config);
            if (Error<Resolver::ResolverError> error = resolver->init()) {
                HC_LOG(log_, LOG_LEVEL_WARN, "[{}] Failed to create resolver '{}':\n{}", masked_name,
                       mask_url_credentials(server), error->str());
                continue;
            }
            resolvers_.push_back(std::move(resolver));
        }
    }
    const bool empty_bootstrap = (params.bootstrap == nullptr || params.bootstrap->empty()) &&
                                 (params.direct_bootstrap == nullptr || params.direct_bootstrap->empty());
    if (empty_bootstrap && fixed_addresses_.empty() && !SocketAddress{params.address_string}.valid()) {
        HC_LOG(log_, LOG_LEVEL_WARN, "[{}] Got empty or invalid list of servers for bootstrapping", masked_name);
    }
    port_ = params.default_port;
    auto split = utils::split_host_port(params.address_string);
    if (split.has_value()) {
        server_name_ = std::string{split->first};
        std::string_view port_text = split->second;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The whole text must be a number of at most 65535, otherwise the default port stays:
        // "853" gives 853, while "85x", "70000" and an empty text change nothing.
        if (!port_text.empty() && ec == std::errc{} && end == port_text.data() + port_text.size() && value <= 65535) {
            port_ = static_cast<uint16_t>(value);
        }
    }
}

// Moving alive_ leaves null in the source, which is how its destructor knows that the waiters now
// belong to another object.
Bootstrapper::Bootstrapper(Bootstrapper&& other) noexcept
    : server_name_(std::move(other.server_name_)),
      port_(other.port_),
      timeout_(other.timeout_),
      fixed_addresses_(std::move(other.fixed_addresses_)),
      resolved_cache_(std::move(other.resolved_cache_)),
      resolvers_(std::move(other.resolvers_)),
      waiters_(std::move(other.waiters_)),
      last_start_(other.last_start_),
      alive_(std::move(other.alive_)) {}

Bootstrapper::~Bootstrapper() {
    if (alive_ == nullptr) {
        return;  // moved from
    }
    ResolveResult result{.server_name = server_name_, .error = make_error(BE_SHUTTING_DOWN)};
    std::list<Waiter> waiters = std::exchange(waiters_, {});
    // The token goes before the callbacks run, so a resolution still in flight finds it expired
    // and stops. Each waiter is then answered with BE_SHUTTING_DOWN, since nothing else would
    // resume it.
    alive_.reset();
    for (Waiter& waiter : waiters) {
        ResolveResult copy = result;
        copy.time_elapsed = whole_millis_since(waiter.queued);
        waiter.callback(std::move(copy));
    }
}

SocketAddress Bootstrapper::literal_address() const {
    return SocketAddress{server_name_, port_};
}

Error<Bootstrapper::BootstrapperError> Bootstrapper::init() {
    if (resolvers_.empty() && fixed_addresses_.empty() && !literal_address().valid()) {
        return make_error(BE_NO_RESOLVERS);
    }
    return {};
}

// The order decides which source wins: fixed addresses, then a literal, then the cache. An empty
// optional means that resolvers exist and have to be asked.
std::optional<Bootstrapper::ResolveResult> Bootstrapper::try_get_ready_result() {
    if (!fixed_addresses_.empty()) {
        // Fixed addresses can't run out: with A and B, removing both empties the cache, and the
        // next call puts A and B back.
        if (resolved_cache_.empty()) {
            resolved_cache_ = fixed_addresses_;
        }
        return ResolveResult{.addresses = resolved_cache_, .server_name = server_name_};
    }
    if (SocketAddress literal = literal_address(); literal.valid()) {
        return ResolveResult{.addresses = {literal}, .server_name = server_name_};
    }
    if (!resolved_cache_.empty()) {
        return ResolveResult{.addresses = resolved_cache_, .server_name = server_name_};
    }
    // Waiting would be pointless with nobody to ask, so the error itself is the ready result.
    if (resolvers_.empty()) {
        return ResolveResult{.server_name = server_name_, .error = make_error(BE_EMPTY_BOOTSTRAP_LIST)};
    }
    return std::nullopt;
}

Bootstrapper::Awaitable Bootstrapper::get() {
    return Awaitable{this};
}

// Queues the caller before starting the resolution, so that one finishing at once would still find
// it in the list.
void Bootstrapper::suspend(std::function<void(ResolveResult)> callback) {
    const EventLoop::TimePoint now = EventLoop::now();
    const bool had_waiters = !waiters_.empty();
    waiters_.push_back(Waiter{std::move(callback), now});
    // Joining needs both a pending waiter and a recent start. With a start at 0 ms, a caller at
    // 300 ms shares it; one at 700 ms starts a second resolution, and whichever ends first answers
    // everybody queued.
    if (had_waiters && now - last_start_ <= kShareWindow) {
        return;
    }
    last_start_ = now;
    coro::detach(do_resolve());
}

namespace {

// What the race's condition needs after the bootstrapper may be gone: the name is a copy, but log
// points into the bootstrapper and may be used only while its token lives.
struct ResolveState {
    Error<Resolver::ResolverError> error;
    Logger* log;
    std::string server_name;
};

}  // namespace

coro::Task<void> Bootstrapper::do_resolve() {
    // Held weakly, so that the coroutine can notice the destruction of the bootstrapper without
    // delaying it.
    std::weak_ptr<bool> alive = alive_;
    auto state = std::make_shared<ResolveState>(ResolveState{{}, &log_, server_name_});
    std::vector<coro::Task<Resolver::Result>> tasks;
    tasks.reserve(resolvers_.size());
    for (const std::unique_ptr<Resolver>& resolver : resolvers_) {
        tasks.push_back(resolver->resolve(server_name_, port_, timeout_));
    }
    // The condition may run after the bootstrapper is gone (a late resolver): it only
    // touches the shared state then, and the logger while the bootstrapper lives.
    std::function<bool(const Resolver::Result&)> cond = [state, alive](const Resolver::Result& result) {
        if (result.has_value()) {
            return true;
        }
        if (!alive.expired()) {
            Logger& log_ = *state->log;
            HC_LOG(log_, LOG_LEVEL_DEBUG, "[{}] Failed to resolve host: {}", state->server_name, result.error()->str());
        }
        // A missing permission is the more telling cause, so a later failure doesn't replace it:
        // permission followed by a time-out still reports permission.
        if (state->error == nullptr || state->error->code() != Resolver::RE_LOCAL_NETWORK_PERMISSION) {
            state->error = result.error();
        }
        return false;
    };
    auto race = parallel::any_of_cond(std::move(tasks), std::move(cond));
    std::optional<Resolver::Result> winner = co_await race;
    // The bootstrapper may have been destroyed during the wait. Its destructor has answered the
    // waiters by then, and no member may be touched from here on.
    if (alive.expired()) {
        co_return;
    }
    ResolveResult result{.server_name = server_name_};
    if (winner.has_value() && winner->has_value()) {
        // Removes duplicates; the order in which the resolver gave the addresses is lost.
        std::unordered_set<SocketAddress> unique{winner->value().begin(), winner->value().end()};
        // Resolvers that failed before the winner left their error here; kept, it would turn the
        // success into a failure below.
        state->error = nullptr;
        for (const SocketAddress& address : unique) {
            HC_LOG(log_, LOG_LEVEL_DEBUG, "[{}] Resolved address: {}", server_name_, address.str());
        }
        result.addresses.assign(unique.begin(), unique.end());
    }
    if (state->error != nullptr) {
        result.error = make_bootstrapper_error(state->error);
    } else if (result.addresses.empty()) {
        // Reached without a recorded error, for example when the winner's list is empty, so that a
        // result without error has at least one address.
        result.error = make_error(BE_RESOLVE_FAILED);
    }
    complete_waiters(result);
}

void Bootstrapper::complete_waiters(const ResolveResult& result) {
    // A failure leaves the cache as it is.
    if (result.error == nullptr) {
        resolved_cache_ = result.addresses;
    }
    // The list is detached first: a callback resumes a caller, which may call get() again and
    // queue a new waiter while this loop runs.
    std::list<Waiter> waiters = std::exchange(waiters_, {});
    std::weak_ptr<bool> alive = alive_;
    for (Waiter& waiter : waiters) {
        ResolveResult copy = result;
        copy.time_elapsed = whole_millis_since(waiter.queued);
        waiter.callback(std::move(copy));
    }
}

// Once the last address is gone, the next get() of a host name resolves again. An address that
// isn't cached changes nothing.
void Bootstrapper::remove_resolved(const SocketAddress& address) {
    std::erase(resolved_cache_, address);
}

// The error must not be null. Permission and shutdown keep their own codes, the rest becomes
// BE_RESOLVE_FAILED, and the resolver's error is passed along with the new one.
Error<Bootstrapper::BootstrapperError> Bootstrapper::make_bootstrapper_error(Error<Resolver::ResolverError> error) {
    switch (error->code()) {
        case Resolver::RE_LOCAL_NETWORK_PERMISSION:
            return make_error(BE_LOCAL_NETWORK_PERMISSION, {}, std::move(error));
        case Resolver::RE_SHUTTING_DOWN:
            return make_error(BE_SHUTTING_DOWN, {}, std::move(error));
        default:
            return make_error(BE_RESOLVE_FAILED, {}, std::move(error));
    }
}

// Needs a non-null error as well. Only the missing permission stays distinguishable by code; other
// causes share DE_BOOTSTRAP_ERROR.
Error<DnsError> Bootstrapper::make_bootstrap_error(Error<BootstrapperError> error) {
    if (error->code() == BE_LOCAL_NETWORK_PERMISSION) {
        return make_error(DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION, {}, std::move(error));
    }
    return make_error(DE_BOOTSTRAP_ERROR, {}, std::move(error));
}

// The server lists and the config are passed as pointers into the upstream, and address_string
// stays a view, so its text must last until the bootstrapper has been constructed.
Bootstrapper::Params upstream_bootstrapper_params(const Upstream& upstream, std::string_view address_string,
                                                  uint16_t default_port, std::vector<SocketAddress> fixed_addresses) {
    return {
        .address_string = address_string,
        .default_port = default_port,
        .bootstrap = &upstream.options().bootstrap_servers,
        .direct_bootstrap = &upstream.options().direct_bootstrap_servers,
        .timeout = upstream.config().timeout,
        .upstream_config = &upstream.config(),
        .outbound_interface = upstream.options().outbound_interface,
        .fixed_addresses = std::move(fixed_addresses),
    };
}

}  // namespace hc::dns
