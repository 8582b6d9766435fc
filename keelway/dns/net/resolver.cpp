/*
 * Turns a host name into socket addresses by asking one configured DNS server for its A and AAAA
 * records. The constructor reduces the configured address to a usable one or to an empty string,
 * and init() reports the empty case, so it has to be called before resolve(). Each lookup builds
 * its own upstream, awaits both exchanges together and merges the addresses of the replies. A
 * lookup may outlive its resolver, so it watches a weak reference to alive_ and stops using
 * members once that has expired. The last function stands apart and tests an address against
 * private and link-local ranges.
 */
#include "keelway/dns/net/resolver.h"

#include <sodium.h>

#include <mutex>
#include <utility>

#include "keelway/common/cidr_range.h"
#include "keelway/common/net_utils.h"
#include "keelway/dns/common/parallel.h"
#include "keelway/dns/common/utils.h"
#include "keelway/dns/dnsstamp/dns_stamp.h"
#include "keelway/dns/upstream/upstream_factory.h"

namespace hc::dns {

std::string_view code_text(Resolver::ResolverError code) {
    switch (code) {
        case Resolver::RE_INVALID_ADDRESS:
            return "Invalid resolver address";
        case Resolver::RE_UPSTREAM_CREATE_FAILED:
            return "Failed to create upstream";
        case Resolver::RE_UPSTREAM_EXCHANGE_FAILED:
            return "Failed to talk to upstream";
        case Resolver::RE_EMPTY_ADDRS:
            return "No addresses received for host";
        case Resolver::RE_SHUTTING_DOWN:
            return "Shutting down";
        case Resolver::RE_LOCAL_NETWORK_PERMISSION:
            return "Possibly missing the Local Network permission";
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return "Unknown error";
}

namespace {

// An IP address with optional port, optionally after one of the schemes a bootstrap
// server may use; what follows the first '/' is ignored.
bool check_ip_address(std::string_view text) {
    // At most one scheme is removed, so a second one left in the text makes the check fail.
    for (std::string_view scheme : {"tls://", "https://", "h3://", "tcp://"}) {
        if (text.starts_with(scheme)) {
            text.remove_prefix(scheme.size());
            break;
        }
    }
    text = text.substr(0, text.find('/'));
    if (text.empty()) {
        return false;
    }
    auto split = utils::split_host_port(text);
    if (!split.has_value()) {
        return false;
    }
    return SocketAddress{text}.valid();
}

// Only the address comes out of the stamp; its protocol isn't carried along. For DoH, DoT and DoQ
// the provider name stands in for a missing address, and as it may be a host name, the caller
// still has to check the result.
std::optional<std::string> get_address_from_stamp(const Logger& log_, std::string_view url) {
    auto stamp = ServerStamp::from_string(url);
    if (stamp.has_error()) {
        HC_LOG(log_, LOG_LEVEL_WARN, "Failed to create stamp from url ({}): {}", mask_url_credentials(url),
               stamp.error()->str());
        return std::nullopt;
    }
    switch (stamp->proto) {
        case DOH:
        case TLS:
        case DOQ:
            return stamp->server_addr_str.empty() ? stamp->provider_name : stamp->server_addr_str;
        case PLAIN:
        case DNSCRYPT:
            return stamp->server_addr_str;
    }
    HC_LOG(log_, LOG_LEVEL_WARN, "Unknown stamp protocol type: {}", enum_name(stamp->proto));
    return std::nullopt;
}

// An empty result means failure, which init() later turns into RE_INVALID_ADDRESS. An accepted
// address is returned as given, scheme and path included, because check_ip_address() only tests
// its own view of the text.
std::string get_server_address(const Logger& log_, const std::string& address) {
    if (address.starts_with("sdns://")) {
        std::optional<std::string> server = get_address_from_stamp(log_, address);
        if (!server.has_value()) {
            HC_LOG(log_, LOG_LEVEL_WARN, "Failed to parse DNS stamp");
            return {};
        }
        HC_LOG(log_, LOG_LEVEL_DEBUG, "Stamp '{}' decoded into '{}'", mask_url_credentials(address),
               mask_url_credentials(*server));
        if (!check_ip_address(*server)) {
            HC_LOG(log_, LOG_LEVEL_WARN, "Resolver address must be a valid ip address");
            return {};
        }
        return *server;
    }
    // Passed on without the IP check, since what follows this scheme need not be an address.
    if (address.starts_with("system://")) {
        return address;
    }
    if (!check_ip_address(address)) {
        HC_LOG(log_, LOG_LEVEL_WARN, "Resolver address must be a valid ip address");
        return {};
    }
    return address;
}

// Returns null for a host that can't be written as a DNS name, such as one with a label over 63
// bytes. The packet takes over `name`, so it isn't freed here.
ldns_pkt_ptr make_query(const std::string& host, ldns_rr_type type) {
    ldns_rdf* name = ldns_dname_new_frm_str(host.c_str());
    if (name == nullptr) {
        return nullptr;
    }
    ldns_pkt_ptr packet{ldns_pkt_query_new(name, type, LDNS_RR_CLASS_IN, LDNS_RD)};
    if (packet != nullptr) {
        // The upper bound is exclusive, so the id covers the full 16-bit range, 0 to 65535.
        ldns_pkt_set_id(packet.get(), static_cast<uint16_t>(randombytes_uniform(65536)));
    }
    return packet;
}

}  // namespace

// log_ must be initialised before options_, because it reads the address from the same parameter
// that options_ moves from. A bad address can't be reported from here, so it is left empty for
// init().
Resolver::Resolver(UpstreamOptions options, const UpstreamFactoryConfig& config)
    : log_("Resolver " + mask_url_credentials(options.address)),
      config_(config),
      options_(std::move(options)),
      alive_(std::make_shared<bool>(true)) {
    options_.address = get_server_address(log_, options_.address);
}

Resolver::~Resolver() {
    HC_LOG(log_, LOG_LEVEL_TRACE, "");
}

Error<Resolver::ResolverError> Resolver::init() {
    if (options_.address.empty()) {
        HC_LOG(log_, LOG_LEVEL_ERROR, "[{}] Failed to get server address", options_.address);
        return make_error(RE_INVALID_ADDRESS);
    }
    return {};
}

// Keeps the order of the answer section and gives each address the caller's port, as A and AAAA
// records carry none. Other records, such as the CNAMEs leading to the final name, are skipped. A
// reply without usable records gives an empty vector, not an error.
std::vector<SocketAddress> Resolver::addresses_from_reply(const ldns_pkt& reply, int port, const Logger& log_) {
    std::vector<SocketAddress> addresses;
    const ldns_rr_list* answer = ldns_pkt_answer(&reply);
    const size_t count = answer != nullptr ? ldns_rr_list_rr_count(answer) : 0;
    for (size_t i = 0; i < count; ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answer, i);
        const ldns_rr_type type = ldns_rr_get_type(rr);
        if (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) {
            continue;
        }
        const ldns_rdf* rdf = ldns_rr_rd_count(rr) > 0 ? ldns_rr_rdf(rr, 0) : nullptr;
        SocketAddress address;
        if (rdf != nullptr) {
            // The rdata is the raw address in network order: 4 bytes for A, 16 for AAAA.
            address = SocketAddress{std::span<const uint8_t>{ldns_rdf_data(rdf), ldns_rdf_size(rdf)},
                                    static_cast<uint16_t>(port)};
        }
        if (address.valid()) {
            addresses.push_back(address);
        } else {
            HC_LOG(log_, LOG_LEVEL_DEBUG, "Got invalid ip address from server: {}",
                   rdf != nullptr ? utils::addr_to_str({ldns_rdf_data(rdf), ldns_rdf_size(rdf)}) : std::string{});
        }
    }
    return addresses;
}

// Not a coroutine itself: the host is copied into a string before the task is returned, so the
// caller's view need not live until the task runs.
coro::Task<Resolver::Result> Resolver::resolve(std::string_view host, int port, Millis timeout) const {
    (void)timeout;  // each exchange is bounded by the upstream's own timeout
    return do_resolve(std::string{host}, port);
}

coro::Task<Resolver::Result> Resolver::do_resolve(std::string host, int port) const {
    const std::string server = options_.address;
    HC_LOG(log_, LOG_LEVEL_TRACE, "[{}] Resolve {}:{}", mask_url_credentials(server), host, port);
    // A host that is already an IP address is returned with the port, and no upstream is created.
    if (SocketAddress literal{host, static_cast<uint16_t>(port)}; literal.valid()) {
        co_return std::vector<SocketAddress>{literal};
    }
    const auto start = EventLoop::now();
    // Built before the upstream, so a malformed name fails without the cost of creating one.
    ldns_pkt_ptr a_query = make_query(host, LDNS_RR_TYPE_A);
    if (a_query == nullptr) {
        co_return make_error(RE_EMPTY_ADDRS, fmt::format("Could not resolve {}", host));
    }
    UpstreamFactory factory{config_};
    UpstreamFactory::CreateResult created = factory.create_upstream(options_);
    if (created.has_error()) {
        HC_LOG(log_, LOG_LEVEL_DEBUG, "[{}] {}", mask_url_credentials(server), created.error()->str());
        co_return make_error(RE_UPSTREAM_CREATE_FAILED, {}, created.error());
    }
    // The upstream and both packets live in the coroutine frame, because the exchanges get raw
    // pointers to the packets and must not outlive them.
    UpstreamPtr upstream = std::move(created.value());
    HC_LOG(log_, LOG_LEVEL_TRACE, "[{}] Trying to get A/AAAA records for {}", mask_url_credentials(server), host);
    ldns_pkt_ptr aaaa_query;
    // Without IPv6 only the A query is sent. The same happens if the AAAA packet can't be built.
    if (upstream->config().ipv6_available) {
        aaaa_query = make_query(host, LDNS_RR_TYPE_AAAA);
    }
    std::vector<coro::Task<Upstream::ExchangeResult>> exchanges;
    exchanges.push_back(upstream->exchange(a_query.get(), nullptr));
    if (aaaa_query != nullptr) {
        exchanges.push_back(upstream->exchange(aaaa_query.get(), nullptr));
    }
    // Copied into the frame before the wait, since alive_ itself can't be read once the resolver
    // is destroyed.
    std::weak_ptr<bool> alive = alive_;
    auto all = parallel::all_of(std::move(exchanges));
    std::vector<parallel::Ended<Upstream::ExchangeResult>> results = co_await all;
    // Must come before any use of log_ or another member after the wait.
    if (alive.expired()) {
        co_return make_error(RE_SHUTTING_DOWN);
    }
    std::vector<SocketAddress> addresses;
    Error<ResolverError> error;
    for (parallel::Ended<Upstream::ExchangeResult>& ended : results) {
        if (ended.result.has_error()) {
            const Error<DnsError>& dns_error = ended.result.error();
            HC_LOG(log_, LOG_LEVEL_DEBUG, "[{}] Failed to talk to upstream for host '{}' (elapsed:{}):\n{}",
                   mask_url_credentials(server), host,
                   std::chrono::duration_cast<Millis>(EventLoop::now() - start).count(), dns_error->str());
            // The permission error outranks other failures whatever their order: if one query
            // fails with it and the other times out, RE_LOCAL_NETWORK_PERMISSION is returned.
            // Between two ordinary failures the later in `results` is kept.
            if (dns_error->code() == DE_LOCAL_NETWORK_PERMISSION) {
                error = make_error(RE_LOCAL_NETWORK_PERMISSION, fmt::format("Could not resolve {}", host), dns_error);
            } else if (error == nullptr || error->code() != RE_LOCAL_NETWORK_PERMISSION) {
                error = make_error(RE_UPSTREAM_EXCHANGE_FAILED, fmt::format("Could not resolve {}", host), dns_error);
            }
            continue;
        }
        std::vector<SocketAddress> got = addresses_from_reply(*ended.result.value(), port, log_);
        addresses.insert(addresses.end(), got.begin(), got.end());
    }
    // One good reply is enough: addresses from the A query are returned even if the AAAA query
    // failed. An error counts only when no address was found, and RE_EMPTY_ADDRS is left for
    // exchanges that succeeded without giving any.
    if (!addresses.empty()) {
        co_return addresses;
    }
    if (error != nullptr) {
        co_return error;
    }
    co_return make_error(RE_EMPTY_ADDRS, fmt::format("Could not resolve {}", host));
}

bool is_local_network_address(const SocketAddress& address) {
    if (!address.valid()) {
        return false;
    }
    // Built once, on the first call; the language makes this initialisation safe when several
    // threads arrive together.
    static const std::vector<CidrRange> kLocalNetworks = [] {
        return std::vector<CidrRange>{
            CidrRange{"10.0.0.0", 8},     CidrRange{"172.16.0.0", 12}, CidrRange{"192.168.0.0", 16},
            CidrRange{"169.254.0.0", 16}, CidrRange{"fc00::", 7},      CidrRange{"fe80::", 10},
        };
    }();
    std::span<const uint8_t> bytes = address.addr();
    for (const CidrRange& range : kLocalNetworks) {
        if (range.contains(Uint8View{bytes.data(), bytes.size()})) {
            return true;
        }
    }
    return false;
}

}  // namespace hc::dns
