/*
 * Routes DNS requests by name, tunnel state and mode: to the user's DNS proxy, to a system DNS
 * proxy, or on through the listener side. A slot per proxy holds the accessor that runs it, the
 * DnsClient that talks to it and the queries still unanswered, keyed by client id. Requests pass
 * from on_dns_request through send_request to that client, and outcomes come back through
 * client_handler and on_dns_response, which notes addresses of listed names before the answer
 * leaves. Initialize has to succeed first. New parameters, networks or machine DNS servers rebuild
 * proxies, and queries a dropped proxy held are answered with SERVFAIL.
 */
#include "keelway/vpn/dns/dns_handler.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keelway/common/net_utils.h"
#include "keelway/dns/common/url.h"
#include "keelway/dns/common/utils.h"
#include "keelway/net/dns_manager.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/dns/dns_utils.h"
#include "keelway/vpn/dns/vpn_dns_constants.h"

namespace hc {

namespace {

// Both tables are indexed by the Proxy value, so their order has to follow that enum, and a new
// proxy needs an entry in each.
const char* const CLIENT_NAMES[] = {"user-dns-proxy", "system-dns-proxy", "system-dns-proxy-ipv6"};
const char* const FAILURE_PREFIXES[] = {"", "System ", "System (IPv6) "};

// A text that does not parse as an address, such as a host name, gives false, which puts its
// server into the first family in start_system_dns_proxy.
bool parses_as_ipv6(std::string_view text) {
    SocketAddress address = utils::str_to_socket_address(text);
    return address.valid() && address.is_ipv6();
}

// The scheme ("" for a bare "host[:port]") and host (without brackets) of an upstream
// text; none for a DNS stamp, the system resolver or a text that names no host.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view upstream) {
    if (upstream.starts_with("sdns://") || upstream.starts_with("system://")) {
        return std::nullopt;
    }
    // A bare text is split here instead of being parsed as a URL; "dns.example:5353" gives an
    // empty scheme and the host "dns.example". The empty scheme is what as_bootstrap_server later
    // reads as plain DNS.
    if (upstream.find("://") == std::string_view::npos) {
        auto split = utils::split_host_port(upstream);
        if (split.has_error() || split->first.empty()) {
            return std::nullopt;
        }
        return std::pair{std::string{}, std::string{split->first}};
    }
    std::optional<dns::Url> url = dns::parse_url(upstream);
    if (!url.has_value() || url->host.empty()) {
        return std::nullopt;
    }
    std::string_view host = url->host;
    // The brackets around an IPv6 host belong to URL syntax; with them left on, is_address would
    // be asked about a text that is not a bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::pair{url->scheme, std::string{host}};
}

// Port 0 only fills the constructor's second argument; the result depends on whether the host is
// an address literal.
bool is_address(const std::string& host) {
    return SocketAddress{host, 0}.valid();
}

// An upstream given by address as a bootstrap server that asks it the same way: plain
// DNS as "address[:port]", the kinds the bootstrap resolvers speak as the URL itself;
// none for one given by host name or of another kind.
std::optional<std::string> as_bootstrap_server(const std::string& upstream) {
    auto parts = scheme_and_host(upstream);
    if (!parts.has_value() || !is_address(parts->second)) {
        return std::nullopt;
    }
    const std::string& scheme = parts->first;
    if (scheme.empty() || scheme == "tcp" || scheme == "tls" || scheme == "https" || scheme == "h3") {
        return upstream;
    }
    if (scheme == "udp" || scheme == "dns") {
        std::optional<dns::Url> url = dns::parse_url(upstream);
        return SocketAddress{parts->second, url->port.value_or(53)}.str();
    }
    return std::nullopt;
}

// This is not the plain opposite of being given by address: a DNS stamp, a system resolver or an
// unparseable text yields no host at all and counts as false here too.
bool given_by_host_name(const std::string& upstream) {
    auto parts = scheme_and_host(upstream);
    return parts.has_value() && !is_address(parts->second);
}

// The machine's own DNS servers that can serve as bootstrap servers: those given by address.
std::vector<std::string> machine_bootstrap_servers(const SystemDnsServers& servers) {
    // The servers keep their order, which matters because restart_system_dns_proxies compares two
    // such lists element by element. A server with neither a resolved host nor an address as its
    // text is left out.
    std::vector<std::string> out;
    for (const SystemDnsServer& server : servers.main) {
        if (server.resolved_host.has_value()) {
            out.push_back(server.resolved_host->str());
        } else if (utils::str_to_socket_address(server.address).valid()) {
            out.push_back(server.address);
        }
    }
    return out;
}

}  // namespace

VpnDnsHandler::VpnDnsHandler(int id, DnsHandlerParameters parameters)
    : DnsHandlerServerUpstreamBase(id), parameters_(std::move(parameters)) {
    // Each slot carries a pointer back to the handler and its own index, since the slot's address
    // is all that client_handler receives. The slots must therefore stay where they are for as
    // long as their clients exist.
    for (int i = 0; i < 3; ++i) {
        proxies_[i].self = this;
        proxies_[i].which = Proxy(i);
    }
}

VpnDnsHandler::~VpnDnsHandler() {
    stop_all();
}

// The returned pointer shares ownership with the whole handler but points at its listener base, so
// holding it keeps both sides alive. The handler must already be owned by a shared_ptr, otherwise
// shared_from_this throws.
std::shared_ptr<ClientListener> VpnDnsHandler::listener_side() const {
    auto self = std::const_pointer_cast<VpnDnsHandler>(shared_from_this());
    return {self, static_cast<ClientListener*>(self.get())};
}

bool VpnDnsHandler::initialize(VpnClient* vpn, ServerHandler upstream_handler, ClientHandler listener_handler) {
    vpn_client_ = vpn;
    DnsHandlerServerUpstreamBase::init(vpn, upstream_handler);
    DnsHandlerClientListenerBase::init(vpn, listener_handler);
    if (parameters_.cert_verify_handler.func == nullptr) {
        errlog(log_, "Cert verify handler is not set");
        return false;
    }
    // An empty list of user upstreams counts as success, so a handler may run with the system
    // proxies alone. If either start fails, stop_all below takes down whatever the other one
    // brought up.
    if (start_dns_proxy() && start_system_dns_proxy()) {
        // The subscription is made only once both starts have succeeded. Without a DNS manager the
        // handler still works, but it gets no notice of changed servers.
        if (vpn->network_manager != nullptr && vpn->network_manager->dns != nullptr) {
            subscription_ = dns_manager_subscribe(vpn->network_manager->dns, vpn->ev_loop, &on_dns_change, this);
        }
        return true;
    }
    stop_all();
    return false;
}

// Unsubscribing comes first, so that the slots are emptied with no subscription left that could
// restart a proxy. Unlike drop_proxy, this discards pending queries without answering them. The
// destructor may call it again after a failed initialize; by then the subscription and the slots
// are empty and nothing is left to do.
void VpnDnsHandler::stop_all() {
    if (subscription_.has_value()) {
        if (vpn_client_ != nullptr && vpn_client_->network_manager != nullptr) {
            dns_manager_unsubscribe(vpn_client_->network_manager->dns, *subscription_);
        }
        subscription_.reset();
    }
    for (ProxySlot& slot : proxies_) {
        slot.client.reset();
        slot.requests.clear();
    }
    for (ProxySlot& slot : proxies_) {
        if (slot.accessor != nullptr) {
            slot.accessor->stop();
            slot.accessor.reset();
        }
    }
}

// A missing verify handler is refused before parameters_ is touched, so the running proxy carries
// on with the old ones. After that point the new parameters stay even if the start fails; the user
// slot is then without a client and tunnelled queries go out through the listener side.
bool VpnDnsHandler::update_parameters(const DnsHandlerParameters& parameters) {
    if (parameters.cert_verify_handler.func == nullptr) {
        errlog(log_, "Cert verify handler is not set");
        return false;
    }
    dbglog(log_, "Restarting DNS proxy with new parameters");
    parameters_ = parameters;
    return start_dns_proxy();
}

void VpnDnsHandler::on_network_change() {
    restart_system_dns_proxies();
}

void VpnDnsHandler::on_dns_change(void* arg) {
    static_cast<VpnDnsHandler*>(arg)->restart_system_dns_proxies();
}

// The pending queries are moved out and the slot is emptied before the first SERVFAIL is sent, so
// code reached from send_servfail finds no half-stopped proxy and cannot disturb the loop over the
// map. The client goes before the accessor, whose listeners it sends to.
void VpnDnsHandler::drop_proxy(Proxy which) {
    ProxySlot& slot = proxies_[which];
    std::unordered_map<uint16_t, PendingQuery> pending = std::move(slot.requests);
    slot.requests.clear();
    slot.client.reset();
    if (slot.accessor != nullptr) {
        slot.accessor->stop();
        slot.accessor.reset();
    }
    // The queries the restarted proxy held will never be answered by it.
    for (auto& [id, query] : pending) {
        send_servfail(query.upstream_id, query.query.data(), query.query.size());
    }
}

void VpnDnsHandler::raise_vpn_event(int what, void* data) const {
    if (vpn_client_ != nullptr && vpn_client_->handler.func != nullptr) {
        vpn_client_->handler.func(vpn_client_->handler.arg, what, data);
    }
}

std::function<void()> VpnDnsHandler::local_network_notice() const {
    // Runs on the proxy's thread: the event is raised from the VPN loop, and only while
    // the handler is alive.
    std::weak_ptr<const VpnDnsHandler> weak = weak_from_this();
    VpnEventLoop* loop = vpn_client_ != nullptr ? vpn_client_->ev_loop : nullptr;
    return [weak, loop] {
        if (loop == nullptr) {
            return;
        }
        // The weak pointer is locked when the task runs, not when it is submitted, so a handler
        // destroyed in between simply means no event.
        event_loop::submit(loop, [weak] {
            if (std::shared_ptr<const VpnDnsHandler> self = weak.lock()) {
                self->raise_vpn_event(VCE_CHECK_LOCAL_NETWORK_PERMISSION, nullptr);
            }
        }).release();
    };
}

// Needs a started accessor in the slot, because the client's TCP and UDP targets are the addresses
// the proxy actually listens on.
bool VpnDnsHandler::start_client(Proxy which, const char* name) {
    ProxySlot& slot = proxies_[which];
    DnsClient::Parameters parameters;
    parameters.ev_loop = vpn_client_->ev_loop;
    parameters.socket_manager =
        vpn_client_->network_manager != nullptr ? vpn_client_->network_manager->socket : nullptr;
    // Passing the slot, not the handler, lets one static function serve all proxies and still find
    // the right map of requests; ids are unique only within one client.
    parameters.handler = {&VpnDnsHandler::client_handler, &slot};
    parameters.tcp_server = slot.accessor->get_listen_address(utils::TP_TCP);
    parameters.udp_server = slot.accessor->get_listen_address(utils::TP_UDP);
    parameters.timeout_ms = DNS_CLIENT_TIMEOUT_MS;
    parameters.name = name;
    slot.client = std::make_unique<DnsClient>(std::move(parameters));
    if (!slot.client->init()) {
        // A null client is how on_dns_request and send_request recognise that a proxy cannot be
        // used, so one that failed to initialize must not stay in the slot.
        slot.client.reset();
        errlog(log_, "Failed to initialize DNS client");
        return false;
    }
    return true;
}

bool VpnDnsHandler::start_dns_proxy() {
    // The old proxy goes before any check, so an empty upstream list switches the user proxy off
    // and still returns true.
    drop_proxy(USER);
    if (parameters_.dns_upstreams.empty()) {
        infolog(log_, "User DNS servers are empty");
        return true;
    }
    const SocketAddress& listener = parameters_.dns_proxy_listener_address;
    if (!listener.valid() || listener.is_any() || !listener.is_loopback()) {
        warnlog(log_, "DNS proxy listener address is invalid: {}", listener.str());
        return false;
    }
    DnsProxyAccessor::Parameters parameters;
    // Host names of the upstreams resolve through the upstreams given by address (through
    // the tunnel, like every upstream) and through the machine's own DNS servers, asked
    // directly as the machine asks them. The handler keeps the list for a restart when
    // those servers change.
    for (const std::string& upstream : parameters_.dns_upstreams) {
        parameters.upstreams.push_back(SystemDnsServer{upstream, std::nullopt});
        if (std::optional<std::string> server = as_bootstrap_server(upstream)) {
            parameters.bootstrap.push_back(std::move(*server));
        }
    }
    user_direct_bootstrap_ = machine_bootstrap_servers(system_servers());
    parameters.direct_bootstrap = user_direct_bootstrap_;
    // This only warns, and the start goes on. Upstreams given by address do not need a bootstrap
    // server, and credentials in an upstream's URL are masked before it reaches the log.
    if (parameters.bootstrap.empty() && parameters.direct_bootstrap.empty()) {
        for (const std::string& upstream : parameters_.dns_upstreams) {
            if (given_by_host_name(upstream)) {
                warnlog(log_,
                        "DNS upstream {} is given by host name, and no bootstrap server can resolve it: the machine "
                        "has no DNS servers and no DNS upstream is given by address",
                        dns::mask_url_credentials(upstream));
            }
        }
    }
    // The proxy sends its upstream traffic through an outbound proxy at the configured listener
    // address, using the configured user name and password. The system proxies are built without
    // one and ask their servers directly.
    parameters.outbound_proxy_address = listener;
    parameters.use_outbound_proxy = true;
    parameters.outbound_proxy_user = parameters_.dns_proxy_username;
    parameters.outbound_proxy_password = parameters_.dns_proxy_password;
    parameters.cert_verify_handler = parameters_.cert_verify_handler;
    parameters.on_local_network_permission_failure = local_network_notice();
    ProxySlot& slot = proxies_[USER];
    slot.accessor = std::make_unique<DnsProxyAccessor>(std::move(parameters));
    if (!slot.accessor->start()) {
        // An empty accessor also tells restart_system_dns_proxies that there is no running user
        // proxy to rebuild.
        slot.accessor.reset();
        errlog(log_, "Failed to start DNS proxy");
        return false;
    }
    infolog(log_, "DNS proxy listening on {}/TCP, {}/UDP", slot.accessor->get_listen_address(utils::TP_TCP).str(),
            slot.accessor->get_listen_address(utils::TP_UDP).str());
    return start_client(USER, CLIENT_NAMES[USER]);
}

// A machine without a DNS manager looks the same as one without servers: the result is empty, and
// start_system_dns_proxy then turns to the fallback resolvers.
SystemDnsServers VpnDnsHandler::system_servers() const {
    if (vpn_client_ == nullptr || vpn_client_->network_manager == nullptr ||
        vpn_client_->network_manager->dns == nullptr) {
        return {};
    }
    return dns_manager_get_system_servers(vpn_client_->network_manager->dns);
}

void VpnDnsHandler::restart_system_dns_proxies() {
    infolog(log_, "Restarting system DNS proxy");
    start_system_dns_proxy();
    // The user DNS proxy resolves host names of its upstreams through the machine's servers.
    bool named = std::any_of(parameters_.dns_upstreams.begin(), parameters_.dns_upstreams.end(), given_by_host_name);
    // All three conditions must hold, since a restart costs the pending queries a SERVFAIL.
    // Upstreams without host names do not depend on the machine's servers, and an unchanged list
    // needs no rebuild. The same servers in another order do count as a change. start_dns_proxy
    // stores the new list, so a repeated notice with equal servers does not restart it again.
    if (named && proxies_[USER].accessor != nullptr &&
        machine_bootstrap_servers(system_servers()) != user_direct_bootstrap_) {
        infolog(log_, "Restarting DNS proxy: the machine's DNS servers changed");
        start_dns_proxy();
    }
}

bool VpnDnsHandler::start_system_dns_proxy() {
    SystemDnsServers servers = system_servers();
    if (servers.main.empty()) {
        infolog(log_, "System DNS servers empty");
        // The whole set is replaced, so bootstrap and fallback entries that came without a main
        // server are discarded with it.
        servers = SystemDnsServers{};
        for (std::string_view resolver : DNS_HANDLER_FALLBACK_RESOLVERS) {
            servers.main.push_back(SystemDnsServer{std::string{resolver}, std::nullopt});
        }
    }
    SystemDnsServers families[2];
    // Servers are sorted by address family, each family getting a proxy of its own. Two IPv4
    // servers and one IPv6 server give families[0] two entries and families[1] one; a server known
    // only by host name goes to families[0]. The family is worked out before the move, which
    // empties the entry.
    for (SystemDnsServer& server : servers.main) {
        bool ipv6 =
            (server.resolved_host.has_value() && server.resolved_host->is_ipv6()) || parses_as_ipv6(server.address);
        families[ipv6 ? 1 : 0].main.push_back(std::move(server));
    }
    for (std::string& text : servers.bootstrap) {
        families[parses_as_ipv6(text) ? 1 : 0].bootstrap.push_back(std::move(text));
    }
    for (std::string& text : servers.fallback) {
        families[parses_as_ipv6(text) ? 1 : 0].fallback.push_back(std::move(text));
    }
    for (int family = 0; family < 2; ++family) {
        Proxy which = family == 0 ? SYSTEM : SYSTEM_IPV6;
        const char* suffix = family == 0 ? "" : " (IPv6)";
        // Dropping comes before the check for an empty set, so a family that has lost its servers
        // does not keep a proxy asking the old ones.
        drop_proxy(which);
        SystemDnsServers& set = families[family];
        if (set.main.empty()) {
            continue;
        }
        DnsProxyAccessor::Parameters parameters;
        parameters.upstreams = set.main;
        parameters.fallbacks = set.fallback;
        // A server given by host name resolves through the others, given by address,
        // unless the system names bootstrap servers of its own.
        parameters.bootstrap = set.bootstrap.empty() ? machine_bootstrap_servers(set) : set.bootstrap;
        parameters.use_outbound_proxy = false;
        parameters.cert_verify_handler = parameters_.cert_verify_handler;
        parameters.on_local_network_permission_failure = local_network_notice();
        ProxySlot& slot = proxies_[which];
        slot.accessor = std::make_unique<DnsProxyAccessor>(std::move(parameters));
        if (!slot.accessor->start()) {
            slot.accessor.reset();
            errlog(log_, "Failed to start system{} DNS proxy", suffix);
            return false;
        }
        infolog(log_, "System{} DNS proxy listening on {}/TCP, {}/UDP", suffix,
                slot.accessor->get_listen_address(utils::TP_TCP).str(),
                slot.accessor->get_listen_address(utils::TP_UDP).str());
        if (!start_client(which, CLIENT_NAMES[which])) {
            return false;
        }
    }
    return true;
}

// Follows the listener connection to its upstream connection and reads the flag there; if either
// is unknown, the answer is false.
bool VpnDnsHandler::is_vpn_resolver_connection(uint64_t client_id) const {
    const ListenerConnection* conn = find_listener_connection(client_id);
    return conn != nullptr && find_upstream_connection(conn->upstream_conn_id) != nullptr &&
           find_upstream_connection(conn->upstream_conn_id)->vpn_resolver;
}

void VpnDnsHandler::close_listener_connection_by_upstream_conn_id(uint64_t upstream_id) {
    DnsHandlerClientListenerBase::close_listener_connection_by_upstream_conn_id(upstream_id);
}

void VpnDnsHandler::send_request_as_listener(const ConnectionInfo& info, const uint8_t* data, size_t length,
                                             bool direct) {
    uint64_t listener_id = send_as_listener(info, data, length, direct);
    dbglog(log_, "[L:{}] {}", listener_id, to_string(info));
}

void VpnDnsHandler::on_dns_request(const ConnectionInfo& info, const uint8_t* data, size_t length) {
    dns_utils::DecodeResult decoded = dns_utils::decode_packet(data, length);
    // A packet that cannot be decoded gets no answer at all, not even a SERVFAIL.
    if (const auto* error = std::get_if<std::string>(&decoded)) {
        infolog(log_, "{} dropping unparseable DNS request, error: {}", to_string(info), *error);
        return;
    }
    // Packets that decode to something other than a request offer no query name to route by here,
    // so they travel on unchanged to the destination they were sent to.
    const auto* request = std::get_if<dns_utils::DecodedRequest>(&decoded);
    if (request == nullptr) {
        send_request_as_listener(info, data, length, false);
        return;
    }
    const TunnelAddress& dst = info.addresses->dst;
    const auto* address = std::get_if<SocketAddress>(&dst);
    // A destination that is not a socket address counts as not IPv6. The flag matters only for
    // choosing between the two system proxies.
    bool ipv6 = address != nullptr && address->is_ipv6();
    bool tcp = info.protocol == IPPROTO_TCP;
    const std::string& name = request->name;
    bool use_direct = parameters_.use_direct_upstream;
    if (vpn_client_->connected) {
        bool matched = vpn_client_->domain_filter.match_domain(name);
        // The domain list means opposite things in the two cases. In selective mode a match gives
        // true == true, so listed names are tunnelled; in any other mode a match gives true ==
        // false, so listed names bypass the tunnel and the unlisted ones (false == false) go
        // through it.
        bool tunnelled = matched == (vpn_client_->mode == VPN_MODE_SELECTIVE);
        if (tunnelled && proxies_[USER].client != nullptr) {
            dbglog(log_, "{} qname: {} -> DNS proxy", to_string(info), name);
            // The user proxy is chosen only if its client exists; otherwise the next branch sends
            // the query through the tunnel to the server it was addressed to.
            send_request(false, ipv6, tcp, info.id, data, length);
        } else if (tunnelled) {
            dbglog(log_, "{} qname: {} -> {}{}", to_string(info), name, tunnel_address_to_string(dst), "");
            send_request_as_listener(info, data, length, false);
        } else if (use_direct) {
            dbglog(log_, "{} qname: {} -> {}{}", to_string(info), name, tunnel_address_to_string(dst),
                   " (direct upstream)");
            send_request_as_listener(info, data, length, true);
        } else {
            dbglog(log_, "{} qname: {} -> system DNS proxy", to_string(info), name);
            send_request(true, ipv6, tcp, info.id, data, length);
        }
        return;
    }
    // With the tunnel down and the kill switch on, only names that pass the app request check go
    // out. Other queries are dropped silently, so the asking side sees no reply.
    if (vpn_client_->killswitch_enabled) {
        if (!vpn_network_manager_check_app_request_domain(name.c_str())) {
            dbglog(log_, "{} qname: {} dropped: not connected, kill switch enabled", to_string(info), name);
            return;
        }
        if (use_direct) {
            dbglog(log_, "{} qname: {} -> direct upstream (not connected, app request)", to_string(info), name);
            send_request_as_listener(info, data, length, true);
        } else {
            dbglog(log_, "{} qname: {} -> system DNS proxy (not connected, app request)", to_string(info), name);
            send_request(true, ipv6, tcp, info.id, data, length);
        }
        return;
    }
    // Without a tunnel the user proxy is left aside even if it is running, as its upstreams are
    // reached through the tunnel.
    if (use_direct) {
        dbglog(log_, "{} qname: {} -> direct upstream (not connected)", to_string(info), name);
        send_request_as_listener(info, data, length, true);
    } else {
        dbglog(log_, "{} qname: {} -> system DNS proxy (not connected)", to_string(info), name);
        send_request(true, ipv6, tcp, info.id, data, length);
    }
}

void VpnDnsHandler::send_request(bool system, bool ipv6, bool tcp, uint64_t upstream_id, const uint8_t* data,
                                 size_t length) {
    Proxy which = USER;
    if (system && ipv6) {
        // IPv6 queries fall back to the other system proxy when no IPv6 one is running, as happens
        // when the machine has only IPv4 servers. The family concerns only how the query arrived,
        // so either proxy can answer it.
        which = proxies_[SYSTEM_IPV6].client != nullptr ? SYSTEM_IPV6 : SYSTEM;
    } else if (system) {
        which = SYSTEM;
    }
    ProxySlot& slot = proxies_[which];
    if (slot.client == nullptr) {
        dbglog(log_, "No DNS client, system: {}, ipv6: {}", system, ipv6);
        // Answering with SERVFAIL lets the asking side fail at once instead of waiting for its own
        // timeout.
        send_servfail(upstream_id, data, length);
        return;
    }
    DnsClient::SendResult sent = slot.client->send(data, length, tcp);
    if (!sent.accepted) {
        infolog(log_, "Dropping DNS request: failed to send to {}DNS proxy", system ? "system " : "");
        send_servfail(upstream_id, data, length);
        return;
    }
    // Recording after send is early enough because the client raises a response only once send has
    // returned. The query is copied since the caller's buffer need not outlive this call, while a
    // SERVFAIL may have to be built from it at the deadline or when the proxy is dropped.
    slot.requests[sent.id] = PendingQuery{upstream_id, Uint8Vector(data, data + length)};
}

void VpnDnsHandler::send_servfail(uint64_t upstream_id, const uint8_t* query, size_t length) {
    Uint8Vector answer = dns_utils::servfail_answer(query, length);
    // When no SERVFAIL can be made from the query, nothing is sent.
    if (!answer.empty()) {
        send_response(upstream_id, answer.data(), answer.size());
    }
}

void VpnDnsHandler::client_handler(void* arg, DnsClientEvent what, void* data) {
    auto* slot = static_cast<ProxySlot*>(arg);
    VpnDnsHandler* self = slot->self;
    switch (what) {
        // This event can arrive while send_request is still inside send, before the query has its
        // entry in the map, so it must not rely on one.
        case DNS_CLIENT_EVENT_PROTECT_SOCKET:
            self->raise_vpn_event(VCE_PROTECT_SOCKET, data);
            break;
        case DNS_CLIENT_EVENT_RESPONSE: {
            const auto* response = static_cast<const DnsClientResponse*>(data);
            auto it = slot->requests.find(response->id);
            if (it == slot->requests.end()) {
                break;
            }
            // The entry leaves the map before the answer goes out. Sending runs code outside this
            // class, and a change to the map there could otherwise invalidate the iterator still
            // in use.
            PendingQuery pending = std::move(it->second);
            slot->requests.erase(it);
            // Length 0 marks a request that failed or ran out of time. The asking side then gets a
            // SERVFAIL built from the saved copy of its query.
            if (response->length > 0) {
                self->on_dns_response(pending.upstream_id, response->data, response->length);
            } else {
                infolog(self->log_, "{}DNS proxy request id={} failed", FAILURE_PREFIXES[slot->which], response->id);
                self->send_servfail(pending.upstream_id, pending.query.data(), pending.query.size());
            }
            break;
        }
        default:
            break;
    }
}

void VpnDnsHandler::on_dns_response(uint64_t upstream_id, const uint8_t* data, size_t length) {
    // An answer is read for the names the exclusions list; with no domain listed none
    // matches, and the answer passes as it came.
    if (!vpn_client_->domain_filter.has_domains()) {
        send_response(upstream_id, data, length);
        return;
    }
    dns_utils::DecodeResult decoded = dns_utils::decode_packet(data, length);
    dns_utils::ldns_buffer_ptr rewritten;
    if (auto* reply = std::get_if<dns_utils::DecodedReply>(&decoded)) {
        // One listed name is enough: the addresses of the whole answer are recorded once and the
        // break ends the search. With two listed names in one reply, the second is never looked
        // at.
        for (const std::string& name : reply->names) {
            if (!vpn_client_->domain_filter.match_domain(name)) {
                continue;
            }
            bool resolver =
                find_upstream_connection(upstream_id) != nullptr && is_vpn_resolver_upstream_connection(upstream_id);
            for (const dns_utils::AnswerAddress& answer : reply->answers) {
                int64_t lifetime = answer.ttl;
                // Answers to the VPN's own resolver connections keep their addresses as suspects
                // for at least this minimum: a shorter TTL is raised to it, a longer one stays.
                // Other connections use the TTL as it came.
                if (resolver && lifetime < RESOLVER_SUSPECT_MIN_TTL_S) {
                    lifetime = RESOLVER_SUSPECT_MIN_TTL_S;
                }
                // Port 0 because the record gives an address alone; bytes that do not form a valid
                // address are skipped.
                SocketAddress address{std::span<const uint8_t>{answer.address}, 0};
                if (address.valid()) {
                    vpn_client_->domain_filter.add_exclusion_suspect(address, std::chrono::seconds{lifetime});
                }
            }
            // ECH parameters in SVCB records let a client encrypt the server name in its TLS
            // handshake, so they are taken out for listed names. The packet is encoded again only
            // if something was removed; otherwise the original bytes are passed on.
            if (reply->packet != nullptr && dns_utils::remove_svcb_ech(*reply->packet)) {
                rewritten = dns_utils::encode_packet(*reply->packet);
            }
            break;
        }
    }
    // The buffer's position is the number of bytes written, hence the answer's length. Replies
    // that were not changed, could not be decoded or could not be encoded again fall through to
    // the last line and leave as received.
    if (rewritten != nullptr) {
        send_response(upstream_id, ldns_buffer_begin(rewritten.get()), ldns_buffer_position(rewritten.get()));
        return;
    }
    send_response(upstream_id, data, length);
}

}  // namespace hc
