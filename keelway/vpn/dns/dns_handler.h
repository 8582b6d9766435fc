// The catcher of the engine's clients' DNS traffic. The Tunnel routes every client
// connection to port 53 here (the upstream face); each query goes to the user DNS proxy
// (whose upstream traffic travels inside the tunnel through the engine's DNS SOCKS
// listener), to the system DNS proxy of its family, unchanged to its own server through
// or around the endpoint (the listener face), or nowhere. Answers for excluded names
// register their addresses with the domain filter and lose their ECH parameters before
// they go back to the client. The DNS proxies are reached through plain DNS clients on
// loopback. Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "keelway/common/logger.h"
#include "keelway/vpn/dns/dns_client.h"
#include "keelway/vpn/dns/dns_handler_client_listener_base.h"
#include "keelway/vpn/dns/dns_handler_server_upstream_base.h"
#include "keelway/vpn/dns/dns_proxy_accessor.h"

namespace hc {

class VpnDnsHandler final : public DnsHandlerServerUpstreamBase,
                            public DnsHandlerClientListenerBase,
                            public std::enable_shared_from_this<VpnDnsHandler> {
public:
    static constexpr uint32_t DNS_CLIENT_TIMEOUT_MS = 30'000;
    // Answers for excluded names that came for the VPN DNS resolver register their
    // addresses for at least this long.
    static constexpr int64_t RESOLVER_SUSPECT_MIN_TTL_S = 3600;

    enum Proxy : int { USER = 0, SYSTEM = 1, SYSTEM_IPV6 = 2 };

    VpnDnsHandler(int id, DnsHandlerParameters parameters);
    ~VpnDnsHandler() override;

    bool initialize(VpnClient* vpn, ServerHandler upstream_handler, ClientHandler listener_handler) override;
    bool update_parameters(const DnsHandlerParameters& parameters) override;
    void on_network_change() override;
    std::shared_ptr<ClientListener> listener_side() const override;
    bool is_vpn_resolver_connection(uint64_t client_id) const override;

    void close_listener_connection_by_upstream_conn_id(uint64_t upstream_id) override;
    void on_dns_request(const ConnectionInfo& info, const uint8_t* data, size_t length) override;
    void on_dns_response(uint64_t upstream_id, const uint8_t* data, size_t length) override;

    // Inspection for the tests.
    const DnsProxyAccessor* accessor(Proxy which) const { return proxies_[which].accessor.get(); }
    bool has_client(Proxy which) const { return proxies_[which].client != nullptr; }
    size_t pending_requests(Proxy which) const { return proxies_[which].requests.size(); }
    const DnsHandlerParameters& parameters() const { return parameters_; }

private:
    // A query in a DNS client: where its answer goes, and the query itself for the
    // SERVFAIL that answers it when the client reports a failure.
    struct PendingQuery {
        uint64_t upstream_id = 0;
        Uint8Vector query;
    };

    struct ProxySlot {
        VpnDnsHandler* self = nullptr;
        Proxy which = USER;
        std::unique_ptr<DnsProxyAccessor> accessor;
        std::unique_ptr<DnsClient> client;
        // The DNS client's request id -> the query and its upstream-side connection.
        std::unordered_map<uint16_t, PendingQuery> requests;
    };

    static void on_dns_change(void* arg);
    static void client_handler(void* arg, DnsClientEvent what, void* data);
    void stop_all();
    bool start_dns_proxy();
    bool start_system_dns_proxy();
    // After a change of the network or the system's DNS servers: the system DNS proxies,
    // and the user DNS proxy when its bootstrap servers were the machine's and changed.
    void restart_system_dns_proxies();
    SystemDnsServers system_servers() const;
    void drop_proxy(Proxy which);
    bool start_client(Proxy which, const char* name);
    void send_request(bool system, bool ipv6, bool tcp, uint64_t upstream_id, const uint8_t* data, size_t length);
    // Answers a query that found no way to its DNS proxy, so that the client need not
    // wait for its own time-out.
    void send_servfail(uint64_t upstream_id, const uint8_t* query, size_t length);
    void send_request_as_listener(const ConnectionInfo& info, const uint8_t* data, size_t length, bool direct);
    void raise_vpn_event(int what, void* data) const;
    std::function<void()> local_network_notice() const;

    VpnClient* vpn_client_ = nullptr;
    DnsHandlerParameters parameters_;
    // The machine's DNS servers the user DNS proxy was started with, as bootstrap servers.
    std::vector<std::string> user_direct_bootstrap_;
    std::optional<int> subscription_;
    ProxySlot proxies_[3];
    Logger log_{"DNS_HANDLER"};
};

}  // namespace hc
