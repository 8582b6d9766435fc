/*
 * Turns the stored parameters into settings for a local DNS proxy and runs that proxy between
 * start and stop. start builds the settings, ties two proxy callbacks to the stored parameters,
 * initialises the proxy and then reads back the ports its loopback listeners got. Both the UDP and
 * the TCP listener must have a port, or start undoes its work and returns false. A non-null proxy_
 * marks the running state: start refuses a second run, and stop clears it together with both
 * addresses, so that start can be called again.
 */
#include "keelway/vpn/dns/dns_proxy_accessor.h"

#include <openssl/x509.h>

#include <fmt/format.h>

#include "keelway/common/common_utils.h"
#include "keelway/dns/proxy/dns_proxy.h"
#include "keelway/net/network_manager.h"

namespace hc {

namespace {

// Seven days: the handler's loopback TCP connection lives as long as the proxy.
constexpr Millis kListenerIdleTimeout{604'800'000};

using X509Ptr = UniquePtr<X509, &X509_free>;

// d2i_X509 advances the pointer it is given, hence the local copy of der.data(). The result is
// null when the bytes do not parse, and both callers check for that.
X509Ptr x509_from_der(const std::vector<uint8_t>& der) {
    const uint8_t* p = der.data();
    return X509Ptr{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
}

// Frees the certificates along with the stack, so a certificate pushed onto it must have no other
// owner.
void free_x509_stack(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}

using X509StackPtr = UniquePtr<STACK_OF(X509), &free_x509_stack>;

}  // namespace

DnsProxyAccessor::DnsProxyAccessor(Parameters&& parameters) : parameters_(std::move(parameters)) {}

// Defaulted here because the header only forward-declares dns::DnsProxy, and unique_ptr needs the
// complete type to delete it.
DnsProxyAccessor::~DnsProxyAccessor() = default;

dns::DnsProxySettings DnsProxyAccessor::make_settings() const {
    dns::DnsProxySettings settings = dns::DnsProxySettings::get_default();

    uint32_t outbound_interface = vpn_network_manager_get_outbound_interface();
    settings.upstreams.clear();
    for (size_t i = 0; i < parameters_.upstreams.size(); ++i) {
        const SystemDnsServer& server = parameters_.upstreams[i];
        dns::UpstreamOptions upstream;
        upstream.address = server.address;
        upstream.bootstrap_servers = parameters_.bootstrap;
        upstream.direct_bootstrap_servers = parameters_.direct_bootstrap;
        // With the address already known, the proxy is given it beside the address text.
        if (server.resolved_host.has_value()) {
            upstream.known_addresses.push_back(server.resolved_host->address());
        }
        // The id is the entry's index in parameters_.upstreams, so upstream 1 in the Local Network
        // message logged by start is the second entry.
        upstream.id = static_cast<int32_t>(i);
        // Zero means that no outbound interface is set; the option then keeps its default.
        if (outbound_interface != 0) {
            upstream.outbound_interface = outbound_interface;
        }
        upstream.bypass_proxy = false;
        upstream.post_quantum = false;
        settings.upstreams.push_back(std::move(upstream));
    }
    settings.fallbacks.clear();

    settings.listeners.clear();
    // Port 0 lets the system choose, separately for each protocol, so the UDP and TCP ports may
    // differ and are known only after init.
    for (utils::TransportProtocol protocol : {utils::TP_UDP, utils::TP_TCP}) {
        settings.listeners.push_back(dns::ListenerSettings{
            .address = "127.0.0.1",
            .port = 0,
            .protocol = protocol,
            .persistent = true,
            .idle_timeout = kListenerIdleTimeout,
            .fd = -1,
        });
    }

    if (parameters_.use_outbound_proxy) {
        settings.outbound_proxy = dns::OutboundProxySettings{
            .protocol = dns::OPP_SOCKS5_UDP,
            .address = parameters_.outbound_proxy_address.host_str(true),
            .port = parameters_.outbound_proxy_address.port(),
            .bootstrap = {},
            .auth_info =
                dns::OutboundProxyAuthInfo{parameters_.outbound_proxy_user, parameters_.outbound_proxy_password},
        };
    }

    settings.use_route_resolver = false;
    settings.optimistic_cache = false;
    // A query whose upstreams fail or run out of time is answered SERVFAIL within the
    // proxy's time limit instead of being left for the client's own time-out.
    settings.servfail_on_failure = true;
    settings.post_quantum_tls = is_post_quantum_group_enabled();
    return settings;
}

bool DnsProxyAccessor::start() {
    if (proxy_ != nullptr) {
        errlog(log_, "Already started");
        return false;
    }
    // With interface 0, make_settings would leave the upstreams bound to no interface, which is
    // refused while a tunnel is active.
    if (vpn_network_manager_has_tunnel_activity() && vpn_network_manager_get_outbound_interface() == 0) {
        errlog(log_, "Cannot start DNS proxy without an outbound interface while tunnel is active");
        return false;
    }
    dbglog(log_, "{}", format_accessor_parameters(parameters_));

    proxy_ = std::make_unique<dns::DnsProxy>();
    dns::DnsProxySettings settings = make_settings();

    dns::DnsProxyEvents events;
    // Both callbacks run on the proxy's thread and only read the parameters, which do not
    // change while the proxy runs.
    events.on_certificate_verification = [this](dns::CertificateVerificationEvent event) -> std::optional<std::string> {
        const VpnCertVerifyHandler& handler = parameters_.cert_verify_handler;
        X509Ptr cert = x509_from_der(event.certificate);
        X509StackPtr chain{sk_X509_new_null()};
        if (cert == nullptr || chain == nullptr) {
            return "Verification failed";
        }
        for (const std::vector<uint8_t>& der : event.chain) {
            X509Ptr entry = x509_from_der(der);
            // The push stores the bare pointer and takes no reference. Ownership is therefore
            // released only after it succeeds; on failure entry frees this certificate and chain
            // frees those pushed before it.
            if (entry == nullptr || sk_X509_push(chain.get(), entry.get()) == 0) {
                return "Verification failed";
            }
            (void)entry.release();
        }
        // The request only borrows both pointers. They are freed when the callback returns, so a
        // handler that needs them longer must take its own references.
        VpnCertVerifyRequest request{.cert = cert.get(), .chain = chain.get()};
        // A missing handler counts as 0 and so refuses every certificate. Only a positive result
        // accepts: 1 passes, 0 and -1 fail.
        int result = handler.func != nullptr ? handler.func(nullptr, nullptr, request, handler.arg) : 0;
        if (result <= 0) {
            return "Verification failed";
        }
        return std::nullopt;
    };
    events.on_local_network_problem = [this](const dns::CheckLocalNetworkPermissionEvent& event) {
        infolog(log_,
                "DNS query failed, possibly due to the missing Local Network permission: upstream {}, bootstrap "
                "failed: {}",
                event.upstream_id, event.bootstrap_failed);
        if (parameters_.on_local_network_permission_failure) {
            parameters_.on_local_network_permission_failure();
        }
    };

    auto [ok, error] = proxy_->init(std::move(settings), std::move(events));
    // An error can also come with success, so ok alone decides; the error is then logged as a
    // warning and the start goes on.
    if (!ok) {
        errlog(log_, "Failed to initialize DNS proxy: {}", error != nullptr ? error->str() : std::string{});
        proxy_.reset();
        udp_listen_address_ = {};
        tcp_listen_address_ = {};
        return false;
    }
    if (error != nullptr) {
        warnlog(log_, "DNS proxy initialization warning: {}", error->str());
    }

    // The local settings asked for port 0 and have been moved into init, so the bound ports are
    // taken from the proxy's own settings.
    for (const dns::ListenerSettings& listener : proxy_->get_settings().listeners) {
        SocketAddress bound{listener.address, listener.port};
        if (listener.protocol == utils::TP_TCP) {
            tcp_listen_address_ = bound;
        } else if (listener.protocol == utils::TP_UDP) {
            udp_listen_address_ = bound;
        }
    }
    bool udp_ok = udp_listen_address_.valid() && udp_listen_address_.port() != 0;
    bool tcp_ok = tcp_listen_address_.valid() && tcp_listen_address_.port() != 0;
    if (udp_ok && tcp_ok) {
        return true;
    }
    // Names one protocol only: UDP when both listeners are missing.
    errlog(log_, "DNS proxy is not listening for queries over {}", udp_ok ? "TCP" : "UDP");
    stop();
    return false;
}

void DnsProxyAccessor::stop() {
    if (proxy_ != nullptr) {
        proxy_->deinit();
        proxy_.reset();
    }
    udp_listen_address_ = {};
    tcp_listen_address_ = {};
}

// The reference is to a member that start and stop overwrite, so a caller that needs the address
// beyond them should copy it.
const SocketAddress& DnsProxyAccessor::get_listen_address(utils::TransportProtocol protocol) const {
    return protocol == utils::TP_TCP ? tcp_listen_address_ : udp_listen_address_;
}

// The user name appears in clear, and an empty password shows as "", which tells it apart from a
// set one. Fallbacks are listed although make_settings passes none to the proxy.
std::string format_accessor_parameters(const DnsProxyAccessor::Parameters& parameters) {
    std::string upstreams;
    for (const SystemDnsServer& server : parameters.upstreams) {
        if (!upstreams.empty()) {
            upstreams += ", ";
        }
        upstreams += server.address;
        if (server.resolved_host.has_value()) {
            upstreams += fmt::format(" ({})", server.resolved_host->str());
        }
    }
    std::string text = fmt::format("upstreams: [{}], fallbacks: [{}], bootstrap: [{}], direct bootstrap: [{}]",
                                   upstreams, fmt::join(parameters.fallbacks, ", "),
                                   fmt::join(parameters.bootstrap, ", "), fmt::join(parameters.direct_bootstrap, ", "));
    if (parameters.use_outbound_proxy) {
        text +=
            fmt::format(", outbound proxy: {} user: \"{}\" password: \"{}\"", parameters.outbound_proxy_address.str(),
                        parameters.outbound_proxy_user, parameters.outbound_proxy_password.empty() ? "" : "***");
    } else {
        text += ", no outbound proxy";
    }
    return text;
}

}  // namespace hc
