/*
 * Sends DNS queries over pooled TLS connections and turns the replies back into ldns packets. The
 * upstream holds the port, the optional bootstrapper, the pins and the session cache, and the
 * connection hooks at the end read them back when the pool's connections need a socket or an
 * address. init() has to succeed before exchange() runs, because the pool is created as its last
 * step.
 */
#include "keelway/dns/upstream/dot_upstream.h"

#include <string>
#include <utility>

#include "keelway/common/text_utils.h"
#include "keelway/dns/common/wire_writer.h"
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"
#include "keelway/dns/net/outbound_proxy_settings.h"
#include "keelway/dns/net/socket_factory.h"

namespace hc::dns {

namespace {

constexpr uint16_t kDefaultDotPort = 853;
constexpr int32_t kMaxConnections = 10;

// The sessions' place in the process-wide table: per upstream address and pin set. A
// resumed session skips the certificate check, so a session verified under one pin set
// must never be resumed under another.
std::string session_cache_name(const std::string& address, const std::vector<CertFingerprint>& pins) {
    // With no pins the name is just the address. Two pins give "address#kind1:hex1#kind2:hex2", so
    // the same pins listed in another order make a different name and do not share sessions.
    std::string name = address;
    for (const CertFingerprint& pin : pins) {
        name += fmt::format("#{}:{}", pin.kind, utils::encode_to_hex(Uint8View{pin.digest.data(), pin.digest.size()}));
    }
    return name;
}

}  // namespace

// The cache name is built from the parameter that the last initializer moves away. Members
// initialize in declaration order, so session_cache_ must stay declared before fingerprints_, or
// the name would lose its pins.
DotUpstream::DotUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config,
                         std::vector<CertFingerprint> fingerprints)
    : Upstream(std::move(options), config),
      session_cache_(session_cache_name(options_.address, fingerprints)),
      fingerprints_(std::move(fingerprints)) {}

DotUpstream::~DotUpstream() = default;

Error<Upstream::InitError> DotUpstream::init() {
    if (Error<InitError> error = init_url_port(false, false, kDefaultDotPort, false)) {
        return error;
    }
    const OutboundProxySettings* proxy =
        config_.socket_factory != nullptr ? config_.socket_factory->outbound_proxy_settings() : nullptr;
    // Bootstrap servers, when the owner gives some, resolve the host name even when the
    // outbound proxy could take it: the owner chose where the name is looked up.
    if (proxy == nullptr || !proxy_accepts_domain_names(proxy->protocol) || options_.has_bootstrap_servers()) {
        std::vector<SocketAddress> known = server_addresses(port_);
        const std::string host{url_hostname()};
        // With no bootstrap servers and no known address, only a host that is itself an IP address
        // can be reached; a plain host name fails here rather than at the first query.
        if (!options_.has_bootstrap_servers() && known.empty() && !SocketAddress{host, port_}.valid()) {
            return make_error(IE_EMPTY_BOOTSTRAP);
        }
        bootstrapper_ =
            std::make_unique<Bootstrapper>(upstream_bootstrapper_params(*this, host, port_, std::move(known)));
        if (Error<Bootstrapper::BootstrapperError> error = bootstrapper_->init()) {
            // A failed init leaves no bootstrapper behind for get_bootstrapper() to hand out.
            bootstrapper_.reset();
            return make_error(IE_BOOTSTRAPPER_INIT_FAILED, {}, std::move(error));
        }
    }
    // shared_from_this() needs the upstream to be owned by a shared_ptr already, which is why this
    // cannot move into the constructor.
    pool_ = std::make_shared<ConnectionPool<DotConnection>>(config_.loop, shared_from_this(), kMaxConnections);
    return {};
}

coro::Task<Upstream::ExchangeResult> DotUpstream::exchange(const ldns_pkt* request, const DnsMessageInfo* info) {
    (void)info;
    Result<Uint8Vector, DnsError> encoded = encode_wire(*request);
    if (encoded.has_error()) {
        co_return encoded.error();
    }
    Uint8Vector wire = std::move(encoded.value());
    const uint16_t id = ldns_pkt_id(request);
    // Rendering the question's name costs a formatted copy: only for trace lines.
    if (log_.is_enabled(LOG_LEVEL_TRACE)) {
        std::optional<std::string> name = question_owner(request);
        if (name.has_value()) {
            tracelog(log_, "[{}] Querying for a domain: {}", id, *name);
        }
        tracelog(log_, "[{}] Sending request for a domain: {}", id, name.value_or("(unknown)"));
    }

    // The upstream may be destroyed while the coroutine is suspended. This local weak reference
    // lives in the coroutine frame, so it can be checked afterwards without touching a member.
    std::weak_ptr<ConnectionPoolBase> pool = pool_;
    ConnectionPtr connection = pool_->get_connection();
    if (connection == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "No connection available");
    }
    Connection::Reply reply = co_await connection->perform_request(wire, config_.timeout);
    // An expired pool means members may be gone too, so the reply is dropped and nothing of `this`
    // is used from here on.
    if (pool.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    co_return dnscrypt::create_ldns_pkt(reply);
}

SocketPtr DotConnection::create_socket(const std::shared_ptr<Upstream>& upstream) {
    // The cast gives null for a null upstream as well as for one of another type.
    auto* dot = dynamic_cast<DotUpstream*>(upstream.get());
    if (dot == nullptr) {
        return nullptr;
    }
    return upstream->config().socket_factory->make_secured_socket(
        {utils::TP_TCP, upstream->options().outbound_interface, upstream->options().bypass_proxy},
        {.session_cache = dot->session_cache(),
         .server_name = std::string{dot->url_hostname()},
         .alpn = {"dot"},
         .fingerprints = dot->fingerprints(),
         .enable_post_quantum_cryptography = upstream->options().post_quantum});
}

Bootstrapper* DotConnection::get_bootstrapper(const std::shared_ptr<Upstream>& upstream) {
    auto* dot = dynamic_cast<DotUpstream*>(upstream.get());
    return dot != nullptr ? dot->bootstrapper() : nullptr;
}

AddressVariant DotConnection::get_remote_address(const std::shared_ptr<Upstream>& upstream) {
    return NamePort{std::string{upstream->url_hostname()}, upstream->port()};
}

}  // namespace hc::dns
