/*
 * Resolves a host name to one socket address through a socket factory of its own and hands the
 * result to a callback. Each call to resolve builds its own bootstrapper, which a detached
 * coroutine then owns until the lookup ends. A weak token tells late callbacks whether they may
 * still run; once it has expired, the result is dropped without a call.
 */
#include "keelway/dns/proxy/proxy_bootstrapper.h"

#include "keelway/dns/common/coro.h"
#include "keelway/dns/net/bootstrapper.h"
#include "keelway/dns/net/certificate_verifier.h"

namespace hc::dns {

namespace {

std::unique_ptr<CertificateVerifier> make_verifier(const DnsProxyEvents& events) {
    if (events.on_certificate_verification) {
        return std::make_unique<ApplicationVerifier>(events.on_certificate_verification);
    }
    return std::make_unique<DefaultVerifier>();
}

// The proxy settings and proxy bootstrapper are null, so this factory is given no outbound proxy
// to route its lookups through.
SocketFactory::Parameters make_socket_factory_parameters(EventLoop& loop, const DnsProxySettings& settings,
                                                         const DnsProxyEvents& events) {
    return SocketFactory::Parameters{
        .loop = loop,
        .outbound_proxy_settings = nullptr,
        .proxy_bootstrapper = nullptr,
        .verifier = make_verifier(events),
        .enable_route_resolver = settings.use_route_resolver,
        .prepare_fd_hook = nullptr,
        .route_resolver = nullptr,
    };
}

using OnDone = std::function<void(std::optional<SocketAddress>)>;

}  // namespace

// The upstream configuration keeps a pointer to the member factory, so this object must stay at
// one address while lookups use it.
ProxyBootstrapper::ProxyBootstrapper(EventLoop& loop, const DnsProxySettings& settings, const DnsProxyEvents& events,
                                     std::weak_ptr<bool> alive)
    : socket_factory_(make_socket_factory_parameters(loop, settings, events)),
      alive_(std::move(alive)),
      upstream_config_{.loop = loop,
                       .socket_factory = &socket_factory_,
                       .ipv6_available = settings.ipv6_available,
                       .http3_allowed = settings.enable_http3,
                       .timeout = Millis{0}} {}

ProxyBootstrapper::~ProxyBootstrapper() = default;

// False means initialisation failed, yet the callback still gets an empty result later, so a
// caller must not report that failure a second time.
bool ProxyBootstrapper::resolve(std::string host, std::vector<std::string> bootstrap, Millis timeout,
                                IfIdVariant outbound_interface, OnDone on_done) {
    auto bootstrapper = std::make_unique<Bootstrapper>(Bootstrapper::Params{
        .address_string = host,
        .default_port = 0,
        .bootstrap = &bootstrap,
        .timeout = timeout,
        .upstream_config = &upstream_config_,
        .outbound_interface = std::move(outbound_interface),
        .fixed_addresses = {},
    });
    if (Error<Bootstrapper::BootstrapperError> error = bootstrapper->init(); error != nullptr) {
        warnlog(log_, "Failed to initialize underlying bootstrapper: {}", error->str());
        // Submitted to the loop, not called here, so the caller is not re-entered before it sees
        // the false return.
        upstream_config_.loop.submit([on_done = std::move(on_done), alive = alive_] {
            if (!alive.expired() && on_done) {
                on_done(std::nullopt);
            }
        });
        return false;
    }
    // A captureless coroutine: everything it uses lives in its frame.
    auto resolution = [](std::unique_ptr<Bootstrapper> owned, Logger log, OnDone done,
                         std::weak_ptr<bool> token) -> coro::Task<void> {
        Bootstrapper::ResolveResult result = co_await owned->get();
        // The token may expire while the coroutine is suspended, so it is tested after the wait
        // and before the callback is touched.
        if (token.expired()) {
            co_return;
        }
        if (result.error != nullptr) {
            warnlog(log, "Bootstrap failure: {}", result.error->str());
            done(std::nullopt);
        } else if (result.addresses.empty()) {
            warnlog(log, "Bootstrapped to empty list");
            done(std::nullopt);
        } else {
            // Only the first address is passed on; with three resolved, the other two are
            // discarded.
            done(result.addresses.front());
        }
    };
    coro::detach(resolution(std::move(bootstrapper), log_, std::move(on_done), alive_));
    return true;
}

}  // namespace hc::dns
