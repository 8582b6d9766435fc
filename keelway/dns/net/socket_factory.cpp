/*
 * Builds sockets in layers and prepares their descriptors. A request becomes a proxied socket when
 * the outbound proxy covers its protocol and a plain TCP or UDP socket otherwise, and TLS can be
 * wrapped around either. Both kinds carry a callback into prepare_fd, which runs the hook and then
 * picks an interface. The proxies also get a pointer to the factory, through which they obtain
 * direct sockets of their own, so the factory must outlive the sockets and stay at one address.
 */
#include "keelway/dns/net/socket_factory.h"

#include <utility>

#include "keelway/common/route_resolver.h"
#include "keelway/dns/net/direct_oproxy.h"
#include "keelway/dns/net/http_oproxy.h"
#include "keelway/dns/net/proxied_socket.h"
#include "keelway/dns/net/secured_socket.h"
#include "keelway/dns/net/socks_oproxy.h"
#include "keelway/dns/net/tcp_stream.h"
#include "keelway/dns/net/udp_socket.h"

namespace hc::dns {

namespace {

Error<SocketError> prepare_fd_thunk(void* arg, int fd, const SocketAddress& peer,
                                    const IfIdVariant& outbound_interface) {
    return static_cast<const SocketFactory*>(arg)->prepare_fd(fd, peer, outbound_interface);
}

// The const_cast only serves the `void*` argument: the thunk casts back to a const factory, so
// nothing is modified through it.
Socket::PrepareFdCallback prepare_fd_callback(const SocketFactory* factory) {
    return {&prepare_fd_thunk, const_cast<SocketFactory*>(factory)};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

// Makes the connection to the proxy itself. It has to be direct, or reaching the proxy would go
// through the proxy again. No interface is named, so prepare_fd falls back to the route lookup
// where that is enabled.
SocketPtr create_proxy_socket(void* arg, utils::TransportProtocol proto,
                              std::optional<SocketFactory::SecureSocketParameters> secure) {
    const auto* factory = static_cast<const SocketFactory*>(arg);
    SocketPtr socket = factory->make_direct_socket({proto, {}, false});
    if (socket != nullptr && secure.has_value()) {
        socket =
            std::make_unique<SecuredSocket>(std::move(socket), factory->get_certificate_verifier(), std::move(*secure));
    }
    return socket;
}

// The factory never switches a proxied socket to a direct connection.
void on_proxy_connected(void* /*arg*/) {}
bool on_proxy_connect_failed(void* /*arg*/, Error<SocketError> /*error*/) {
    return false;
}
OutboundProxy* get_direct_proxy(void* arg) {
    return static_cast<const SocketFactory*>(arg)->direct_proxy();
}

Error<SocketError> bind_error(Error<utils::NetUtilsError> cause) {
    return make_error(SE_BIND_TO_INTERFACE_FAILED, "", std::move(cause));
}

}  // namespace

SocketFactory::SocketFactory(Parameters parameters)
    : loop_(parameters.loop),
      outbound_proxy_settings_(parameters.outbound_proxy_settings),
      proxy_bootstrapper_(std::move(parameters.proxy_bootstrapper)),
      verifier_(std::move(parameters.verifier)),
      enable_route_resolver_(parameters.enable_route_resolver),
      prepare_fd_hook_(std::move(parameters.prepare_fd_hook)) {
    // A resolver passed in while the lookup is disabled is ignored, and prepare_fd then sees a
    // null route_resolver_.
    if (enable_route_resolver_) {
        route_resolver_ =
            parameters.route_resolver != nullptr ? std::move(parameters.route_resolver) : RouteResolver::create();
    }
    if (outbound_proxy_settings_ == nullptr) {
        return;
    }
    // These are borrowed pointers, taken from the members because the parameters' own unique
    // pointers have been moved from by now.
    OutboundProxy::Parameters proxy_parameters{verifier_.get(), proxy_bootstrapper_.get(), &create_proxy_socket, this};
    switch (outbound_proxy_settings_->protocol) {
        case OPP_HTTP_CONNECT:
        case OPP_HTTPS_CONNECT:
            outbound_proxy_ = std::make_unique<HttpOProxy>(outbound_proxy_settings_, proxy_parameters);
            break;
        case OPP_SOCKS4:
        case OPP_SOCKS5:
        case OPP_SOCKS5_UDP:
            outbound_proxy_ = std::make_unique<SocksOProxy>(outbound_proxy_settings_, proxy_parameters);
            break;
    }
    // The same record is reused for the direct proxy, which gets no bootstrapper; the outbound
    // proxy must be built before this is cleared.
    proxy_parameters.bootstrapper = nullptr;
    direct_proxy_ = std::make_unique<DirectOProxy>(proxy_parameters);
}

// The proxies hold raw pointers to the verifier and the bootstrapper, so they go while those
// members still exist.
SocketFactory::~SocketFactory() {
    direct_proxy_.reset();
    outbound_proxy_.reset();
}

OutboundProxy* SocketFactory::outbound_proxy() const {
    return outbound_proxy_.get();
}

// Each protocol has one bit in the mask: a `proto` of value 1 tests bit 0x2. A protocol the proxy
// does not cover goes direct instead of failing, as does every request once deinit has dropped the
// proxy.
SocketPtr SocketFactory::make_socket(SocketParameters parameters) const {
    if (!parameters.ignore_proxy_settings && outbound_proxy_ != nullptr &&
        (outbound_proxy_->protocol_mask() & (1u << parameters.proto)) != 0) {
        return std::make_unique<ProxiedSocket>(ProxiedSocket::Parameters{
            outbound_proxy_.get(),
            std::move(parameters),
            prepare_fd_callback(this),
            {&on_proxy_connected, &on_proxy_connect_failed, &get_direct_proxy,
             const_cast<SocketFactory*>(this)}});  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    return make_direct_socket(std::move(parameters));
}

SocketPtr SocketFactory::make_direct_socket(SocketParameters parameters) const {
    switch (parameters.proto) {
        case utils::TP_TCP:
            return std::make_unique<TcpStream>(std::move(parameters), prepare_fd_callback(this));
        case utils::TP_UDP:
            return std::make_unique<UdpSocket>(std::move(parameters), prepare_fd_callback(this));
    }
    return nullptr;
}

SocketPtr SocketFactory::make_secured_socket(SocketParameters parameters,
                                             SecureSocketParameters secure_parameters) const {
    SocketPtr socket = make_socket(std::move(parameters));
    // The TLS socket's constructor dereferences its underlying socket, so an unsupported protocol
    // has to stop here.
    if (socket == nullptr) {
        return nullptr;
    }
    return std::make_unique<SecuredSocket>(std::move(socket), verifier_.get(), std::move(secure_parameters));
}

// Applies the same mask test as make_socket, but knows nothing of a request's
// ignore_proxy_settings.
bool SocketFactory::is_proxy_available(utils::TransportProtocol proto) const {
    return outbound_proxy_ != nullptr && (outbound_proxy_->protocol_mask() & (1u << proto)) != 0;
}

// The hook comes first and sees loopback peers too; its error ends the preparation. An interface
// named in the request then takes precedence over the route lookup, and failing to bind to it is
// an error.
Error<SocketError> SocketFactory::prepare_fd(int fd, const SocketAddress& peer,
                                             const IfIdVariant& outbound_interface) const {
    if (prepare_fd_hook_) {
        if (Error<SocketError> error = prepare_fd_hook_(fd, peer); error != nullptr) {
            return error;
        }
    }
    // Loopback traffic is never bound: it would stop reaching the local host.
    if (peer.is_loopback()) {
        return {};
    }
    if (const auto* index = std::get_if<uint32_t>(&outbound_interface)) {
        if (auto error = utils::bind_socket_to_if(fd, peer.family(), *index)) {
            return bind_error(std::move(error));
        }
        return {};
    }
    if (const auto* name = std::get_if<std::string>(&outbound_interface)) {
        if (auto error = utils::bind_socket_to_if(fd, peer.family(), name->c_str())) {
            return bind_error(std::move(error));
        }
        return {};
    }
    if (route_resolver_ == nullptr) {
        return {};
    }
    // Having no route is not an error: the socket stays unbound and the system chooses the
    // interface.
    std::optional<uint32_t> index = route_resolver_->resolve(peer);
    if (!index.has_value()) {
        return {};
    }
    // A null error means success. The first failure is not reported, since the retry may cure it:
    // if cached index 5 no longer exists, the flush and second lookup may give 7, and the socket
    // is bound to that. Only a second failed bind reaches the caller.
    if (utils::bind_socket_to_if(fd, peer.family(), *index) == nullptr) {
        return {};
    }
    // The cached table may be stale (an interface went away): one fresh lookup.
    route_resolver_->flush_cache();
    index = route_resolver_->resolve(peer);
    if (!index.has_value()) {
        return {};
    }
    if (auto error = utils::bind_socket_to_if(fd, peer.family(), *index)) {
        return bind_error(std::move(error));
    }
    return {};
}

// The proxy is shut down before it is destroyed, and a repeated call does nothing. Proxied sockets
// were given the raw pointer, so they must not use the proxy after this.
void SocketFactory::deinit() {
    if (outbound_proxy_ != nullptr) {
        outbound_proxy_->deinit();
        outbound_proxy_.reset();
    }
}

}  // namespace hc::dns
