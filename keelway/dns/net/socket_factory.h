// Where the DNS library gets its sockets: direct, through the configured outbound
// proxy, or in TLS; every descriptor is bound to the right interface before it
// connects. Also the records of the factory's scope that sockets and proxies exchange.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "keelway/common/types.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/route_resolver.h"
#include "keelway/common/socket_address.h"
#include "keelway/dns/net/certificate_verifier.h"

namespace hc::dns {

class TlsSessionCache;
class EventLoop;
class Socket;
using SocketPtr = std::unique_ptr<Socket>;
class OutboundProxy;
class DirectOProxy;
struct OutboundProxySettings;
enum SocketError : int;

// The outbound interface of a socket: none, an interface index or an interface name.
using IfIdVariant = std::variant<std::monostate, uint32_t, std::string>;

class SocketFactory {
public:
    // One socket request.
    struct SocketParameters {
        utils::TransportProtocol proto = utils::TP_UDP;
        IfIdVariant outbound_interface;
        // Keeps this socket off the outbound proxy.
        bool ignore_proxy_settings = false;
    };

    // The TLS part of a secured socket request.
    struct SecureSocketParameters {
        TlsSessionCache* session_cache = nullptr;  // the socket keeps a copy; none: no resumption
        std::string server_name;                   // SNI and host-name check; empty for none
        std::vector<std::string> alpn;
        std::vector<CertFingerprint> fingerprints;
        bool enable_post_quantum_cryptography = false;
    };

    // Resolves the outbound proxy's host name (implemented by the DNS forwarder).
    class ProxyBootstrapper {
    public:
        virtual ~ProxyBootstrapper() = default;
        virtual bool resolve(std::string host, std::vector<std::string> bootstrap, Millis timeout,
                             IfIdVariant outbound_interface,
                             std::function<void(std::optional<SocketAddress>)> on_done) = 0;
    };

    struct Parameters {
        EventLoop& loop;
        // Null without outbound proxy; outlives the factory.
        const OutboundProxySettings* outbound_proxy_settings = nullptr;
        std::unique_ptr<ProxyBootstrapper> proxy_bootstrapper;
        std::unique_ptr<CertificateVerifier> verifier;
        bool enable_route_resolver = false;
        std::function<Error<SocketError>(int fd, const SocketAddress& peer)> prepare_fd_hook;
        // The routing-table lookup when enable_route_resolver is set; the system's when none is given.
        std::unique_ptr<RouteResolver> route_resolver;
    };

    explicit SocketFactory(Parameters parameters);
    SocketFactory(const SocketFactory&) = delete;
    SocketFactory& operator=(const SocketFactory&) = delete;
    ~SocketFactory();

    SocketPtr make_socket(SocketParameters parameters) const;
    // A plain TCP or UDP socket, never proxied; empty for another protocol.
    SocketPtr make_direct_socket(SocketParameters parameters) const;
    SocketPtr make_secured_socket(SocketParameters parameters, SecureSocketParameters secure_parameters) const;
    bool is_proxy_available(utils::TransportProtocol proto) const;
    Error<SocketError> prepare_fd(int fd, const SocketAddress& peer, const IfIdVariant& outbound_interface) const;
    const CertificateVerifier* get_certificate_verifier() const { return verifier_.get(); }
    EventLoop& loop() const { return loop_; }
    OutboundProxy* outbound_proxy() const;
    // The outbound proxy's settings; null without outbound proxy.
    const OutboundProxySettings* outbound_proxy_settings() const { return outbound_proxy_settings_; }
    DirectOProxy* direct_proxy() const { return direct_proxy_.get(); }
    // Shuts the outbound proxy down; the direct one stays.
    void deinit();

private:
    EventLoop& loop_;
    const OutboundProxySettings* outbound_proxy_settings_;
    std::unique_ptr<ProxyBootstrapper> proxy_bootstrapper_;
    std::unique_ptr<CertificateVerifier> verifier_;
    bool enable_route_resolver_;
    std::function<Error<SocketError>(int fd, const SocketAddress& peer)> prepare_fd_hook_;
    std::unique_ptr<RouteResolver> route_resolver_;
    std::unique_ptr<OutboundProxy> outbound_proxy_;
    std::unique_ptr<DirectOProxy> direct_proxy_;
};

}  // namespace hc::dns
