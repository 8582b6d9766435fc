// DNS64: IPv4 addresses embedded into a NAT64 prefix, and the discovery of the network's
// prefixes by asking a resolver for the AAAA records of the well-known IPv4-only name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/proxy/dns_proxy_settings.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns::dns64 {

enum Ipv6SynthError {
    IPV6_SYNTH_INVALID_PREFIX = 0,
    IPV6_SYNTH_INVALID_IPV4 = 1,
};
std::string_view code_text(Ipv6SynthError code);

using Ipv6Address = std::array<uint8_t, 16>;
using Ipv6SynthResult = Result<Ipv6Address, Ipv6SynthError>;

// The name asked for in discovery (absolute) and its two well-known addresses, tried in order.
inline constexpr std::string_view kIpv4OnlyName = "ipv4only.arpa.";
inline constexpr std::array<std::array<uint8_t, 4>, 2> kWellKnownAddresses = {{{192, 0, 0, 170}, {192, 0, 0, 171}}};

// Shared by the forwarder and its discovery task, both on the loop thread.
struct State {
    std::vector<Uint8Vector> prefixes;
    UpstreamPtr upstream;  // the upstream being asked, while discovery runs
};

// The prefix (4 to 8 or 12 bytes; 12 needs byte 8 zero) followed by the IPv4 bytes,
// skipping byte 8; the rest is zero.
Ipv6SynthResult synthesize_ipv4_embedded_ipv6_address(Uint8View prefix, Uint8View ipv4);

// The distinct prefixes the AAAA records of a discovery answer reveal, in answer order.
std::vector<Uint8Vector> find_prefixes(const ldns_pkt* response);

using DiscoveryResult = Result<std::vector<Uint8Vector>, DnsError>;

// One attempt: asks the upstream for the AAAA records of the IPv4-only name.
coro::Task<DiscoveryResult> discover_prefixes(UpstreamPtr upstream);

// The forwarder's discovery task: up to `max_tries` passes over the DNS64 upstreams, each
// after a pause of `wait_time`, until one reveals prefixes; they then replace the state's
// list. `on_dns64_prefixes` of `events` hears the outcome (the unchanged list on failure).
// Ends quietly once `alive` has expired; `events` is read only while it lives.
coro::Task<void> discover_dns64_prefixes(EventLoop& loop, std::vector<UpstreamOptions> upstreams,
                                         std::shared_ptr<SocketFactory> socket_factory, uint32_t max_tries,
                                         Millis wait_time, Millis upstream_timeout, std::shared_ptr<State> state,
                                         const DnsProxyEvents* events, std::weak_ptr<bool> alive);

}  // namespace hc::dns::dns64
