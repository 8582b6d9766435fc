// The DNS upstream interface: what one configured DNS server is (`UpstreamOptions`),
// what every upstream of one DNS proxy shares (`UpstreamFactoryConfig`), and the
// abstract `Upstream` that turns one query into the server's reply.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/common/url.h"
#include "keelway/dns/net/socket_factory.h"

namespace hc::dns {

// How a query reached the DNS proxy; the proxy defines it.
struct DnsMessageInfo;

// One DNS server.
struct UpstreamOptions {
    // A URL with a scheme, a bare host with an optional port, or a DNS stamp.
    std::string address;
    // Plain resolvers that resolve the upstream's host name.
    std::vector<std::string> bootstrap_servers;
    // More of them, asked around the outbound proxy (the machine's own resolvers, which
    // the far side of the proxy may not reach).
    std::vector<std::string> direct_bootstrap_servers;
    // Addresses already known for the upstream's host, used instead of resolving it.
    std::vector<IpAddress> known_addresses;
    int32_t id = 0;
    IfIdVariant outbound_interface;
    // Base64 SHA-256 digests of server public key infos.
    std::vector<std::string> fingerprints;
    // Keeps the upstream's sockets off the outbound proxy.
    bool bypass_proxy = false;
    bool post_quantum = false;

    bool has_bootstrap_servers() const { return !bootstrap_servers.empty() || !direct_bootstrap_servers.empty(); }
};

// What every upstream of one factory shares; every upstream keeps a copy.
struct UpstreamFactoryConfig {
    EventLoop& loop;
    SocketFactory* socket_factory = nullptr;  // not owned
    bool ipv6_available = true;
    bool http3_allowed = false;
    // The budget of one exchange.
    Millis timeout{0};
};

// Round-trip samples of one upstream in milliseconds; the forwarder weighs upstreams by
// their average. A new record holds ten samples of 50 ms.
struct RttSamples {
    static constexpr size_t kCount = 10;
    std::array<int64_t, kCount> samples{50, 50, 50, 50, 50, 50, 50, 50, 50, 50};
    uint64_t writes = 0;

    void add(int64_t sample_ms) { samples[writes++ % kCount] = sample_ms; }
};

class Upstream : public std::enable_shared_from_this<Upstream> {
public:
    enum InitError {
        IE_SERVER_NAME_EMPTY = 0,
        IE_EMPTY_BOOTSTRAP = 1,
        IE_BOOTSTRAPPER_INIT_FAILED = 2,
        IE_INVALID_ADDRESS = 3,
        IE_SSL_CONTEXT_INIT_FAILED = 4,
        IE_SYSTEM_RESOLVER_INIT_FAILED = 5,
    };

    using ExchangeResult = Result<ldns_pkt_ptr, DnsError>;

    Upstream(UpstreamOptions options, const UpstreamFactoryConfig& config)
        : options_(std::move(options)), config_(config) {}
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;
    virtual ~Upstream() = default;

    // Called once by the factory before any exchange.
    virtual Error<InitError> init() = 0;
    // The query is neither modified nor taken over; `info` may be null. Bounded by the
    // config's timeout.
    virtual coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) = 0;

    const UpstreamOptions& options() const { return options_; }
    const UpstreamFactoryConfig& config() const { return config_; }
    // The parsed address; empty until init_url_port succeeded.
    const Url& url() const { return url_; }
    // The server port; 0 until init_url_port succeeded.
    uint16_t port() const { return port_; }
    std::optional<RttSamples>& rtt() { return rtt_; }

    // Reads the options' address as a URL and checks it for the kind: credentials (both
    // user and password, or neither, when allowed; none otherwise), path ("/" or none
    // unless allowed; a non-special scheme gets "/" when allowed and empty), host case.
    // Fills url() and port(): the URL's port, or `default_port` without one or for port 0.
    // Every failure is IE_INVALID_ADDRESS with the reason.
    Error<InitError> init_url_port(bool allow_creds, bool allow_path, uint16_t default_port, bool lowercase_host);
    // The URL's host without the brackets of an IPv6 literal.
    std::string_view url_hostname() const;
    // The options' known addresses with `port`, duplicates dropped; IPv6 ones dropped
    // when IPv6 is unavailable and an IPv4 one exists.
    std::vector<SocketAddress> server_addresses(uint16_t port) const;

protected:
    UpstreamOptions options_;
    Url url_;
    uint16_t port_ = 0;
    UpstreamFactoryConfig config_;
    std::optional<RttSamples> rtt_;
};

std::string_view code_text(Upstream::InitError code);

// The owner name of the query's first question as text; none without a question.
std::optional<std::string> question_owner(const ldns_pkt* packet);

// The enumerator name of an ldns status ("LDNS_STATUS_OK" ...), for texts that show
// both name and description; empty for values outside the table.
std::string_view ldns_status_name(ldns_status status);

using UpstreamPtr = std::shared_ptr<Upstream>;

}  // namespace hc::dns
