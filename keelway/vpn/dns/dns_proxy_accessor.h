// The VPN side's handle on one running DNS proxy: it turns a short parameter record
// into complete proxy settings, starts the proxy with a UDP and a TCP listener on
// loopback ports the system picks, reports the bound addresses, hands the proxy's
// certificate checks to the VPN client's verification function, and stops it again.
// It runs on the VPN event loop; start and stop block that loop while the proxy starts
// or stops on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"
#include "keelway/net/vpn_client.h"

namespace hc {

namespace dns {
class DnsProxy;
struct DnsProxySettings;
}  // namespace dns

class DnsProxyAccessor {
public:
    struct Parameters {
        // One upstream per entry: the address text, and an address already known for it.
        std::vector<SystemDnsServer> upstreams;
        // Carried for the owner; the proxy gets no fallback upstreams.
        std::vector<std::string> fallbacks;
        // Bootstrap servers of every upstream, asked through the outbound proxy like the
        // upstreams themselves, and ones asked around it (the machine's own resolvers). With
        // neither, an upstream given by host name has nothing to resolve it.
        std::vector<std::string> bootstrap;
        std::vector<std::string> direct_bootstrap;
        // A SOCKS5 proxy for all upstream traffic, read only with use_outbound_proxy.
        SocketAddress outbound_proxy_address;
        bool use_outbound_proxy = false;
        std::string outbound_proxy_user;
        std::string outbound_proxy_password;
        VpnCertVerifyHandler cert_verify_handler;
        // Called on the proxy's thread after a failure that a missing Local Network
        // permission explains; may be empty.
        std::function<void()> on_local_network_permission_failure;
    };

    explicit DnsProxyAccessor(Parameters&& parameters);
    // Frees the proxy without stopping it: the owner calls stop first.
    ~DnsProxyAccessor();
    DnsProxyAccessor(const DnsProxyAccessor&) = delete;
    DnsProxyAccessor& operator=(const DnsProxyAccessor&) = delete;

    // Builds the settings and starts the proxy; false leaves nothing running.
    bool start();
    // Safe when nothing runs.
    void stop();
    // TP_TCP gives the TCP listener's address, anything else the UDP one; empty (no
    // family) unless the proxy runs.
    const SocketAddress& get_listen_address(utils::TransportProtocol protocol) const;

    // The settings start gives the proxy (for tests and logs).
    dns::DnsProxySettings make_settings() const;

private:
    std::unique_ptr<dns::DnsProxy> proxy_;
    Parameters parameters_;
    SocketAddress udp_listen_address_;
    SocketAddress tcp_listen_address_;
    Logger log_{"DNS_PROXY_ACCESSOR"};
};

// A text of the parameters for debug logs; the SOCKS password shows as "***".
std::string format_accessor_parameters(const DnsProxyAccessor::Parameters& parameters);

}  // namespace hc
