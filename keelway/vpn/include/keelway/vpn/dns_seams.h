// The two DNS objects the Tunnel works with, as abstract classes: the DNS handler that
// intercepts DNS traffic (an upstream towards the Tunnel, with a listener side of its
// own) and the resolver that asks names through the Tunnel. The DNS side provides the
// classes; the Tunnel runs without them when none is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keelway/common/enum_names.h"
#include "keelway/common/socket_address.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/server_upstream.h"

namespace hc {

class VpnClient;

// What the DNS handler is restarted with.
struct DnsHandlerParameters {
    // One entry per DNS upstream text of the listener settings.
    std::vector<std::string> dns_upstreams;
    // The DNS proxy listener's bound address, and the credentials it accepts.
    SocketAddress dns_proxy_listener_address;
    std::string dns_proxy_username;
    std::string dns_proxy_password;
    // Checks the certificates of the user DNS proxy's upstreams; required.
    VpnCertVerifyHandler cert_verify_handler;
    // Queries that do not go to the user DNS proxy go unchanged and directly to their
    // own server instead of to the system DNS proxy.
    bool use_direct_upstream = false;
};

class DnsHandler : public ServerUpstream {
public:
    using ServerUpstream::ServerUpstream;

    // upstream_handler receives this object's server events, listener_handler the
    // events of its listener side.
    virtual bool initialize(VpnClient* vpn, ServerHandler upstream_handler, ClientHandler listener_handler) = 0;
    // Restarts the user DNS proxy with the new parameters; false when that fails.
    virtual bool update_parameters(const DnsHandlerParameters& parameters) = 0;
    // Restarts the proxy that serves the system DNS servers.
    virtual void on_network_change() = 0;
    // The listener side: every DNS query it announces is a connect request whose
    // dns_bypass asks for the direct route.
    virtual std::shared_ptr<ClientListener> listener_side() const = 0;
    // Marks a connection of the upstream side as one the VPN DNS resolver opened.
    virtual void notify_vpn_resolver_connection(uint64_t server_id) = 0;
    // Whether a connection of the listener side carries the queries of a connection the
    // VPN DNS resolver opened.
    virtual bool is_vpn_resolver_connection(uint64_t client_id) const = 0;
};

enum VpnDnsResolverQueue : int {
    VDRQ_BACKGROUND = 0,
    VDRQ_FOREGROUND = 1,
};
HC_ENUM_NAMES(VpnDnsResolverQueue, VDRQ_BACKGROUND, VDRQ_FOREGROUND)

// Record types asked by resolve.
inline constexpr uint32_t VDR_RECORD_A = 1u << 0;
inline constexpr uint32_t VDR_RECORD_AAAA = 1u << 1;

struct VpnDnsResolveError {
    int code = -1;  // never 0
    std::string text;
};

// The addresses found, or the reason there are none.
using VpnDnsResolveResult = std::variant<std::vector<SocketAddress>, VpnDnsResolveError>;

struct VpnDnsResolveHandler {
    void (*func)(void* arg, uint32_t resolve_id, const VpnDnsResolveResult& result) = nullptr;
    void* arg = nullptr;
};

// A client listener whose connections are DNS queries that run through the Tunnel.
class VpnDnsResolver : public ClientListener {
public:
    // Nothing when the resolution cannot start. A handler without func gets no answer.
    virtual std::optional<uint32_t> resolve(VpnDnsResolverQueue queue, std::string_view name, uint32_t record_types,
                                            VpnDnsResolveHandler handler) = 0;
    // Forgets a resolution; its handler is not called.
    virtual void cancel(uint32_t resolve_id) = 0;
    // Completes every pending resolution of those queues with an error.
    virtual void cancel_queues(const std::set<VpnDnsResolverQueue>& queues) = 0;
    // Cancels both queues and closes the resolver's own connection.
    virtual void stop() = 0;
};

// How a Tunnel gets its DNS objects; an empty maker leaves that object out.
struct TunnelDnsMakers {
    std::shared_ptr<VpnDnsResolver> (*make_resolver)(void* arg) = nullptr;
    std::shared_ptr<DnsHandler> (*make_dns_handler)(void* arg, int id,
                                                    const DnsHandlerParameters& parameters) = nullptr;
    void* arg = nullptr;
};

}  // namespace hc
