// Records of the socket factory's scope that sockets and proxies exchange.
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
#include "keelway/common/socket_address.h"
#include "keelway/dns/net/certificate_verifier.h"

namespace hc::dns {

class EventLoop;
class Socket;
class TlsSessionCache;
using SocketPtr = std::unique_ptr<Socket>;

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
        TlsSessionCache* session_cache = nullptr;  // required; outlives the socket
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

    // What the factory is made with: the loop its users run their sockets on.
    struct Parameters {
        EventLoop& loop;
    };

    explicit SocketFactory(Parameters parameters) : loop_(parameters.loop) {}

    // A socket for the request: a TCP stream or a UDP socket of its protocol, empty for
    // any other protocol.
    SocketPtr make_socket(SocketParameters parameters) const;

    EventLoop& loop() const { return loop_; }

private:
    EventLoop& loop_;
};

}  // namespace hc::dns
