// The whole configuration of one DNS proxy (`DnsProxySettings`), the callbacks through
// which it reports to its owner (`DnsProxyEvents`) and the records those callbacks carry.
// The process keeps one default record; owners copy it and change the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/net/socket.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/proxy/listener_settings.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

// The answer given for a name that a filter rule blocks. Other values give no answer.
enum BlockingMode : uint32_t {
    REFUSED = 0,              // RCODE REFUSED
    NXDOMAIN = 1,             // RCODE NXDOMAIN with a SOA in the authority section
    ADDRESS = 2,              // the custom blocking address of the family, else the unspecified one
    UNSPECIFIED_ADDRESS = 3,  // 0.0.0.0 or ::
};

// Prefix discovery of a NAT64 network and AAAA synthesis.
struct Dns64Settings {
    // The resolvers asked for the IPv4-only name.
    std::vector<UpstreamOptions> upstreams;
    // Discovery passes.
    uint32_t max_tries = 0;
    // The pause before each pass.
    Millis wait_time{0};
    // The exchange budget of the discovery upstreams.
    Millis upstream_timeout{0};
};

struct DnsProxySettings {
    std::vector<UpstreamOptions> upstreams;
    std::vector<UpstreamOptions> fallbacks;
    // Names answered by the fallback upstreams: letters, digits, "_", "-", "." and "*".
    std::vector<std::string> fallback_domains;
    std::optional<Dns64Settings> dns64;
    // TTL of every synthesised record and of the SOA of blocking answers, seconds.
    uint32_t blocking_ttl = 0;
    DnsFilter::EngineParams filter_params;
    std::vector<ListenerSettings> listeners;
    std::optional<OutboundProxySettings> outbound_proxy;
    bool block_ipv6 = false;
    bool ipv6_available = false;
    BlockingMode rule_blocking_mode = REFUSED;
    BlockingMode hosts_blocking_mode = REFUSED;
    // Numeric addresses of their family when not empty.
    std::string custom_blocking_ipv4;
    std::string custom_blocking_ipv6;
    // Response cache entries; 0 turns the cache off.
    size_t cache_size = 0;
    // Budget of one request; 0 or less means 5000 ms.
    Millis upstream_timeout{0};
    bool optimistic_cache = false;
    bool dnssec_ok = false;
    bool detect_retransmissions = false;
    bool remove_ech = false;
    bool remove_h3_alpn = false;
    bool use_route_resolver = false;
    bool parallel_upstreams = false;
    bool fallback_on_failure = false;
    bool servfail_on_failure = false;
    bool enable_http3 = false;
    bool post_quantum_tls = false;

    // The process-wide defaults, built before `main`; never written.
    static const DnsProxySettings& get_default();
};

// The report of one request.
struct RequestProcessedEvent {
    std::string domain;      // first question's name, trailing dot kept
    std::string type;        // its record type as text
    int64_t start_time = 0;  // wall-clock milliseconds since the epoch
    int32_t elapsed = 0;     // milliseconds
    std::string status;      // RCODE name of the answer; empty without one
    std::string answer;
    std::string unfiltered_answer;
    std::optional<int32_t> upstream_id;
    int32_t bytes_sent = 0;
    int32_t bytes_received = 0;
    std::vector<std::string> rules;
    std::vector<int32_t> filter_list_ids;
    bool whitelist = false;
    std::string error;
    bool cache_hit = false;
    bool dnssec = false;
    // 0 ordinary; 1 browser DoH canary; 2 DDR blocking; 3 IPv6 blocking; 4 blocked by a
    // rule on the request; 5 by a CNAME of the answer; 6 by an address of the answer;
    // 7 by an address hint of an HTTPS record.
    int32_t response_kind = 0;
};

// An upstream failed in a way that a missing Local Network permission explains.
struct CheckLocalNetworkPermissionEvent {
    int32_t upstream_id = 0;
    bool bootstrap_failed = false;  // the bootstrap failed, not the exchange itself
};

// The proxy's reports to its owner; an empty callback is not called.
struct DnsProxyEvents {
    std::function<void(const RequestProcessedEvent&)> on_request_processed;
    OnCertificateVerificationFn on_certificate_verification;
    std::function<Error<SocketError>(int fd, const SocketAddress& peer, const IfIdVariant& outbound_interface)>
        on_prepare_socket;
    std::function<void(const std::vector<Uint8Vector>& prefixes)> on_dns64_prefixes;
    std::function<void(const std::string& domain)> on_cache_refreshed;
    std::function<void(const CheckLocalNetworkPermissionEvent&)> on_local_network_problem;
};

}  // namespace hc::dns
