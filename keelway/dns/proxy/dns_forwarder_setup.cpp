// The forwarder's start-up and shutdown: the socket factory, the upstreams, the DNS64
// discovery, the cache capacity and the random engine of the weighted upstream choice.
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <utility>

#include "keelway/common/socket_address.h"
#include "keelway/dns/common/utils.h"
#include "keelway/dns/proxy/dns_forwarder.h"
#include "keelway/dns/proxy/proxy_bootstrapper.h"
#include "keelway/dns/upstream/upstream_factory.h"

namespace hc::dns {

namespace {

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::random_device::result_type kMinstdModulus = 2147483647;

}  // namespace

DnsForwarder::DnsForwarder() : monotonic_now_(&steady_now_ns) {}

DnsForwarder::~DnsForwarder() {
    alive_.reset();
    release_limits();
}

Error<DnsProxyInitError> DnsForwarder::init(EventLoopPtr loop, const DnsProxySettings& settings,
                                            const DnsProxyEvents& events,
                                            std::shared_ptr<DnsFilterManager> filter_manager) {
    log_ = Logger{"DNS forwarder"};
    loop_ = std::move(loop);
    alive_ = std::make_shared<bool>(true);

    infolog(log_, "Initializing forwarder...");
    settings_ = &settings;
    events_ = &events;

    if (!settings.custom_blocking_ipv4.empty() && !utils::is_valid_ip4(settings.custom_blocking_ipv4)) {
        deinit();
        return make_error(PROXY_INIT_INVALID_IPV4, settings.custom_blocking_ipv4);
    }
    if (!settings.custom_blocking_ipv6.empty() && !utils::is_valid_ip6(settings.custom_blocking_ipv6)) {
        deinit();
        return make_error(PROXY_INIT_INVALID_IPV6, settings.custom_blocking_ipv6);
    }

    SocketFactory::Parameters parameters{.loop = *loop_};
    parameters.enable_route_resolver = settings.use_route_resolver;
    if (events.on_certificate_verification) {
        dbglog(log_, "Using application_verifier");
        parameters.verifier = std::make_unique<ApplicationVerifier>(events.on_certificate_verification);
    } else {
        dbglog(log_, "Using default_verifier");
        parameters.verifier = std::make_unique<DefaultVerifier>();
    }
    if (settings.outbound_proxy.has_value()) {
        parameters.outbound_proxy_settings = &*settings.outbound_proxy;
        parameters.proxy_bootstrapper = std::make_unique<ProxyBootstrapper>(*loop_, settings, events, alive_);
    }
    if (events.on_prepare_socket) {
        // The factory binds the outbound interface itself after the hook; the hook sees none.
        parameters.prepare_fd_hook = [hook = events.on_prepare_socket](int fd, const SocketAddress& peer) {
            return hook(fd, peer, IfIdVariant{});
        };
    }
    socket_factory_ = std::make_shared<SocketFactory>(std::move(parameters));

    infolog(log_, "Initializing upstreams...");
    // The request's whole time limit is the budget of its upstream exchanges. When the
    // fallbacks may be asked after the main upstreams failed, the main round has half of
    // it, so that a fallback asked after a silent main upstream still answers in time.
    // The fallbacks are waited for together (the best answer of all of them): their own
    // timeout ends that wait a tenth before their part of the limit runs out, so that one
    // silent fallback does not hold back the others' answer until the limit.
    const Millis limit = request_time_limit(settings);
    const bool fallback_round = !settings.fallbacks.empty() && settings.fallback_on_failure;
    const Millis round = fallback_round ? limit / 2 : limit;
    UpstreamFactoryConfig config{.loop = *loop_,
                                 .socket_factory = socket_factory_.get(),
                                 .ipv6_available = settings.ipv6_available,
                                 .http3_allowed = settings.enable_http3,
                                 .timeout = round};
    UpstreamFactory factory{config};
    config.timeout = std::max(Millis{1}, round * 9 / 10);
    UpstreamFactory fallback_factory{config};
    upstreams_.reserve(settings.upstreams.size());
    fallbacks_.reserve(settings.fallbacks.size());
    for (const UpstreamOptions& options : settings.upstreams) {
        infolog(log_, "Initializing upstream {}...", mask_url_credentials(options.address));
        UpstreamFactory::CreateResult created = factory.create_upstream(options);
        if (created.has_error()) {
            errlog(log_, "Failed to create upstream: {}", created.error()->str());
            continue;
        }
        upstreams_.push_back(std::move(created.value()));
        infolog(log_, "Upstream created successfully");
    }
    for (const UpstreamOptions& options : settings.fallbacks) {
        infolog(log_, "Initializing fallback upstream {}...", mask_url_credentials(options.address));
        UpstreamFactory::CreateResult created = fallback_factory.create_upstream(options);
        if (created.has_error()) {
            errlog(log_, "Failed to create fallback upstream: {}", created.error()->str());
            continue;
        }
        fallbacks_.push_back(std::move(created.value()));
        infolog(log_, "Fallback upstream created successfully");
    }
    if (upstreams_.empty() && (fallbacks_.empty() || !settings.fallback_on_failure)) {
        deinit();
        return make_error(PROXY_INIT_UPSTREAM_INIT_ERROR);
    }
    infolog(log_, "Upstreams initialized");
    if (filter_manager == nullptr) {
        return make_error(PROXY_INIT_FILTER_LOAD_ERROR);
    }
    filter_manager_ = std::move(filter_manager);
    dns64_state_ = std::make_shared<dns64::State>();

    if (settings.dns64.has_value()) {
        infolog(log_, "DNS64 discovery is enabled");
        const Dns64Settings& dns64 = *settings.dns64;
        coro::detach(dns64::discover_dns64_prefixes(*loop_, dns64.upstreams, socket_factory_, dns64.max_tries,
                                                    dns64.wait_time, dns64.upstream_timeout, dns64_state_, &events,
                                                    alive_));
    }

    response_cache_.lru().set_capacity(settings.cache_size);

    std::random_device device{"/dev/urandom"};
    std::random_device::result_type seed = device() % kMinstdModulus;
    random_engine_.seed(seed == 0 ? 1 : seed);

    infolog(log_, "Forwarder initialized");
    return {};
}

void DnsForwarder::deinit() {
    infolog(log_, "Deinitializing...");
    settings_ = nullptr;
    alive_.reset();
    // The requests still waiting see the forwarder gone and end without an answer.
    release_limits();
    infolog(log_, "Done");

    infolog(log_, "Destroying DNS64 state...");
    if (dns64_state_ != nullptr) {
        dns64_state_->upstream.reset();
    }
    infolog(log_, "Done");

    infolog(log_, "Destroying upstreams...");
    while (!upstreams_.empty()) {
        upstreams_.pop_back();
    }
    infolog(log_, "Done");

    infolog(log_, "Destroying fallback upstreams...");
    while (!fallbacks_.empty()) {
        fallbacks_.pop_back();
    }
    infolog(log_, "Done");

    infolog(log_, "Deinitializing socket factory...");
    if (socket_factory_ != nullptr) {
        socket_factory_->deinit();
    }
    infolog(log_, "Done");

    clear_cache();
    infolog(log_, "Deinitialized");
}

void DnsForwarder::clear_cache() {
    infolog(log_, "Clearing cache...");
    response_cache_.lru().clear();
    infolog(log_, "Done");
}

void DnsForwarder::set_filter_manager(std::shared_ptr<DnsFilterManager> filter_manager) {
    filter_manager_ = std::move(filter_manager);
}

}  // namespace hc::dns
