/*
 * Runs one VPN engine for a client: opens it from the configuration, connects it to the endpoint,
 * attaches a TUN or SOCKS listener, and hands its events to the callbacks. Connecting goes through
 * open, connect and listen in that order, and a failure after the open takes the engine and the
 * tunnel down again, as a disconnect does. The engine pointer, the tunnel and the endpoint address
 * list each have a mutex of their own. An event loop on its own thread lives from the constructor
 * to the destructor and carries the answers to connect requests, so closing the engine first lets
 * the queued answers run.
 */
#include "keelway/client/client.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "keelway/client/connect_answer.h"
#include "keelway/client/endpoint_expansion.h"
#include "keelway/common/common_utils.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/socks_listener.h"
#include "keelway/tcpip/tun_listener.h"
#include "keelway/vpn/dns/vpn_dns_makers.h"
#include "keelway/vpn/vpn.h"
#include "keelway/vpn/vpn_engine.h"

namespace hc {

namespace {

constexpr uint64_t kResolveDeadlineS = 15;
constexpr const char* kLocationId = "hello-location";
// Used in the answer to a connect request whose event names no application.
constexpr const char* kDefaultAppName = "keelway_client";

std::string_view error_code_name(int32_t code) {
    // Only a code within this range is cast to the enum and looked up; for others the name is
    // empty, and the error message still has its text.
    if (code < VPN_EC_NOERROR || code > VPN_EC_FATAL_CONNECTIVITY_ERROR) {
        return {};
    }
    return enum_name(static_cast<VpnErrorCode>(code));
}

// The engine's handler carries a plain pointer. connect_impl sets it to the client itself, so the
// client must stay at its address for as long as the engine can raise events.
void handler_trampoline(void* arg, VpnEvent what, void* data) {
    if (arg == nullptr) {
        return;
    }
    static_cast<KeelwayClient*>(arg)->vpn_handler(what, data);
}

// The port part of an address text ("host:port", "[v6]:port"); empty when it has none.
std::string_view port_of(std::string_view address) {
    auto split = utils::split_host_port(address, false, false);
    return split.has_error() ? std::string_view{} : split->second;
}

// Runs once every task queued on the loop before it has run (the connect-request
// answers that still name the engine).
void drain(VpnEventLoop* loop) {
    // The synchronous dispatch returns after its empty task has run, and with it the tasks queued
    // earlier. A loop that is not active would have nobody to run it.
    if (vpn_event_loop_is_active(loop)) {
        vpn_event_loop_dispatch_sync(
            loop, [](void*) {}, nullptr);
    }
}

}  // namespace

std::string_view code_text(KeelwayClient::ConnectResultError /*code*/) {
    return "Client error";
}

// A descriptor has one owner: the one held so far is closed, and the other object is left with -1
// so that its destructor closes nothing. Without the self check, an assignment to itself would
// close the descriptor it is meant to keep.
TunFd& TunFd::operator=(TunFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TunFd::~TunFd() {
    // Zero is a valid descriptor; only negative values mean that there is none.
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Starts the loop thread and fills the endpoint list with the configured addresses that can be
// used without a lookup, so endpoint_addresses() can answer before the first connect. "|host:443"
// is tried as "host:443"; a text that does not parse as an address with a nonzero port is left for
// connect_to_server to resolve.
KeelwayClient::KeelwayClient(KeelwayConfig config, ClientCallbacks callbacks)
    : config_(std::move(config)), loop_(vpn_event_loop_create()), callbacks_(std::move(callbacks)) {
    Logger::set_default_level(config_.loglevel);
    for (const EndpointAddress& a : config_.endpoint.addresses) {
        std::string_view text = a.address;
        if (text.starts_with('|')) {
            text.remove_prefix(1);
        }
        if (SocketAddress literal(text); literal.valid() && literal.port() != 0) {
            endpoint_addresses_.push_back(literal);
        }
    }
    // The thread gets a copy of the loop pointer rather than the client, so it reads no member
    // while the constructor is still running.
    VpnEventLoop* loop = loop_;
    loop_thread_ = std::thread([loop] { vpn_event_loop_run(loop); });
    // A stop that comes before the run starts would be lost: wait until the loop runs.
    vpn_event_loop_dispatch_sync(loop_, nullptr, nullptr);
}

// Expects the engine to have been closed already, by disconnect() or by a failed connect. The loop
// thread is joined before the callbacks are dropped and the tunnel removed, and the loop is
// destroyed last because the thread runs on it until the join.
KeelwayClient::~KeelwayClient() {
    vpn_event_loop_stop(loop_);
    if (loop_thread_.joinable()) {
        loop_thread_.join();
    }
    callbacks_ = {};
    remove_tunnel();
    vpn_event_loop_destroy(loop_);
}

KeelwayClient::ConnectError KeelwayClient::connect(ListenerSettings settings, ConnectOptions options) {
    return connect_impl(std::move(settings), options);
}

// Returns null on success. When the engine cannot be opened there is nothing to undo; when a later
// step fails, the engine is closed before the tunnel is removed, so a new attempt starts from
// nothing.
KeelwayClient::ConnectError KeelwayClient::connect_impl(ListenerSettings settings, ConnectOptions options) {
    VpnSettings s;
    s.handler = VpnHandler{handler_trampoline, this};
    s.mode = config_.vpn_mode;
    // The texts are passed as pointers into config_, not as copies made here, so these strings
    // must not be changed while the engine may still read them.
    s.exclusions.data = config_.exclusions.c_str();
    s.exclusions.size = static_cast<uint32_t>(config_.exclusions.size());
    s.killswitch_enabled = config_.killswitch_enabled;
    s.exclusions_tcp_early_ack_enabled = config_.exclusions_tcp_early_ack_enabled;
    s.exclusions_preresolve_enabled = config_.exclusions_preresolve_enabled;
    s.exclusions_preresolve_max_queries = config_.exclusions_preresolve_max_queries;
    s.exclusions_scannable_ports = config_.exclusions_scannable_ports.c_str();
    s.ssl_session_cache_path =
        config_.ssl_session_cache_path.has_value() ? config_.ssl_session_cache_path->c_str() : nullptr;
    // The engine's sessions get the VPN-side DNS: the handler of the clients' DNS traffic
    // and the resolver of the engine's own names.
    vpn_set_default_dns_makers(vpn_dns_makers());
    {
        // The exclusive lock keeps with_engine out while the pointer changes. The previous pointer
        // is not looked at, so an engine from an earlier connect has to be closed before this
        // point.
        std::unique_lock lock(engine_mutex_);
        engine_.exchange(vpn_open(&s));
    }
    if (engine_.load() == nullptr) {
        return make_error(CLIENT_ERROR, "Failed on create VPN instance");
    }
    ConnectError error = vpn_runner(std::move(settings), options);
    if (error == nullptr) {
        return nullptr;
    }
    close_engine();
    remove_tunnel();
    return error;
}

// Taking the pointer out under the exclusive lock waits for the notifications in progress, and
// later ones find null. The slow steps then run without the lock. A second call finds null and
// returns at once.
void KeelwayClient::close_engine() {
    Vpn* vpn = nullptr;
    {
        std::unique_lock lock(engine_mutex_);
        vpn = engine_.exchange(nullptr);
    }
    if (vpn == nullptr) {
        return;
    }
    // The order matters: queued answers still hold this pointer, so they must run after the stop
    // and before the close, which ends the engine's life.
    vpn_stop(vpn);
    drain(loop_);
    vpn_close(vpn);
}

// The tunnel is moved out under the lock and shut down outside it, so tunnel_interface_name() does
// not wait for the shutdown. Without a tunnel this does nothing.
void KeelwayClient::remove_tunnel() {
    std::unique_ptr<VpnOsTunnel> tunnel;
    {
        std::scoped_lock lock(tunnel_mutex_);
        tunnel = std::move(tunnel_);
    }
    if (tunnel) {
        tunnel->deinit();
    }
}

// Returns a copy, because connect_to_server replaces the list and a reference would outlive the
// lock.
std::vector<SocketAddress> KeelwayClient::endpoint_addresses() const {
    std::scoped_lock lock(endpoint_addresses_mutex_);
    return endpoint_addresses_;
}

// Empty while there is no tunnel made by this client, as with a SOCKS listener or a descriptor
// handed in.
std::string KeelwayClient::tunnel_interface_name() const {
    std::scoped_lock lock(tunnel_mutex_);
    return tunnel_ ? tunnel_->get_interface_name() : std::string{};
}

// The endpoint's own DNS upstreams replace the general ones and are not added to them. A list that
// is present but empty replaces them too, and the engine then gets none.
KeelwayClient::ConnectError KeelwayClient::vpn_runner(ListenerSettings settings, ConnectOptions options) {
    const std::vector<std::string>& upstreams =
        config_.endpoint.dns_upstreams.has_value() ? *config_.endpoint.dns_upstreams : config_.dns_upstreams;
    // The engine's DNS side takes its upstreams only once the session is up, and an
    // unusable one would then fail without a word: refused before anything connects.
    for (const std::string& u : upstreams) {
        // A true result means that the upstream was refused.
        if (vpn_validate_dns_upstream(u.c_str())) {
            return make_error(CLIENT_ERROR, fmt::format("Invalid DNS upstream: {}", u));
        }
    }
    if (ConnectError error = connect_to_server(options)) {
        return error;
    }
    // The configuration alone decides between TUN and SOCKS; the settings passed to connect say
    // how that listener is set up.
    ClientListener* listener = std::holds_alternative<TunListenerSettings>(config_.listener)
                                   ? make_tun_listener(std::move(settings))
                                   : make_socks_listener(std::move(settings));
    if (listener == nullptr) {
        return make_error(CLIENT_ERROR, "Failed to create listener");
    }
    // These pointers lead into the strings in config_. The array itself is local and has to last
    // until vpn_listen returns.
    std::vector<const char*> texts;
    texts.reserve(upstreams.size());
    for (const std::string& u : upstreams) {
        texts.push_back(u.c_str());
    }
    VpnListenConfig listen;
    listen.dns_upstreams.data = texts.empty() ? nullptr : texts.data();
    listen.dns_upstreams.size = texts.size();
    VpnError e = vpn_listen(engine_.load(), listener, &listen);
    if (e.code != VPN_EC_NOERROR) {
        return make_error(CLIENT_ERROR, fmt::format("Failed to start listening: {} ({})",
                                                    e.text != nullptr ? e.text : "", error_code_name(e.code)));
    }
    return nullptr;
}

// Resolves the configured endpoints and relays, publishes their addresses and starts the
// connection. Null means only that vpn_connect accepted the request; how the connection fares is
// told later through state events.
KeelwayClient::ConnectError KeelwayClient::connect_to_server(ConnectOptions options) {
    std::optional<std::vector<EndpointEntry>> entries = endpoint_entries(config_.endpoint);
    if (!entries.has_value()) {
        return make_error(CLIENT_ERROR, "Both custom_sni and pipe syntax in hostname are specified, use only one");
    }
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (const EndpointEntry& e : *entries) {
        // Without a port the address could never be reached; saying so beats a failed lookup.
        if (port_of(e.address).empty()) {
            return make_error(CLIENT_ERROR, fmt::format("The port is missing in the {} address: {}",
                                                        e.relay ? "relay" : "endpoint", e.address));
        }
        names.push_back(e.address);
    }
    LocationRecords records =
        build_location_records(config_.endpoint, *entries, resolve_endpoint_addresses(names, kResolveDeadlineS));
    // A name that did not resolve is only a warning as long as one endpoint or relay is left: with
    // two names and one failure the connect goes on with the other.
    for (const auto& [kind, address] : records.unresolved) {
        warnlog(log_, "Failed to resolve {} address: {}", kind, address);
    }
    if (records.endpoints.empty() && records.relays.empty()) {
        return make_error(CLIENT_ERROR,
                          "Failed to resolve any endpoint or relay addresses. Check network connectivity and "
                          "configuration.");
    }
    {
        // The new list is built before the lock is taken, so readers wait only for the move. It
        // holds relays as well as endpoints, since either may be what the client's sockets connect
        // to.
        std::vector<SocketAddress> reached;
        for (const VpnEndpoint& ep : records.endpoints) {
            reached.emplace_back(reinterpret_cast<const sockaddr*>(&ep.address));
        }
        for (const VpnRelay& relay : records.relays) {
            reached.emplace_back(reinterpret_cast<const sockaddr*>(&relay.address));
        }
        std::scoped_lock lock(endpoint_addresses_mutex_);
        endpoint_addresses_ = std::move(reached);
    }
    // The parameters point into records and config_, so both must stay unchanged until vpn_connect
    // has returned.
    VpnConnectParameters p;
    VpnUpstreamConfig& u = p.upstream_config;
    u.protocol = config_.endpoint.upstream_protocol;
    u.location.location_id = kLocationId;
    u.location.endpoints = records.endpoints.empty() ? nullptr : records.endpoints.data();
    u.location.endpoints_num = static_cast<uint32_t>(records.endpoints.size());
    u.location.relays = records.relays.empty() ? nullptr : records.relays.data();
    u.location.relays_num = static_cast<uint32_t>(records.relays.size());
    u.username = config_.endpoint.username.c_str();
    u.password = config_.endpoint.password.c_str();
    // Recovery never gives up: the run ends only by a signal or a fatal error.
    u.max_recovery_attempts = UINT32_MAX;
    u.anti_dpi = config_.endpoint.anti_dpi;
    p.retry_mode = options.recover_first_connect ? 1 : 0;
    p.connection_attempts = 0;
    VpnError e = vpn_connect(engine_.load(), &p);
    if (e.code != VPN_EC_NOERROR) {
        return make_error(CLIENT_ERROR, fmt::format("Failed to initiate endpoint connection: {} ({})",
                                                    e.text != nullptr ? e.text : "", error_code_name(e.code)));
    }
    return nullptr;
}

// The settings choose where packets come from: a descriptor handed in, packets exchanged from
// outside (descriptor -1), or otherwise a system tunnel created here. Only the last case resolves
// addresses and sets routes. Null means failure, and vpn_runner turns it into an error.
ClientListener* KeelwayClient::make_tun_listener(ListenerSettings settings) {
    const auto& tun = std::get<TunListenerSettings>(config_.listener);
    VpnTunListenerConfig c;
    c.mtu = tun.mtu_size;
    c.tcp_receive_buffer_size = tun.tcp_recv_buf_size;
    c.tcp_send_buffer_size = tun.tcp_send_buf_size;
    if (auto* fd = std::get_if<TunFd>(&settings)) {
        // The listener reads a duplicate; the settings' descriptor closes with them.
        c.fd = fd->get();
        return vpn_create_tun_listener(engine_.load(), &c);
    }
    if (std::holds_alternative<ExternalPackets>(settings)) {
        c.fd = -1;
        return vpn_create_tun_listener(engine_.load(), &c);
    }

    std::vector<std::string> included = tun.included_routes;
    std::vector<std::string> excluded = tun.excluded_routes;
    // The endpoint's addresses are kept out of the tunnel's routes; otherwise the engine's own
    // connection would be sent into the tunnel it carries. The names are looked up here again, and
    // unlike in connect_to_server a single failed one ends the setup, because its route could not
    // be excluded.
    for (const EndpointAddress& a : config_.endpoint.addresses) {
        std::string address = !a.address.empty() && a.address.front() == '|' ? a.address.substr(1) : a.address;
        std::vector<SocketAddress> resolved = resolve_endpoint_address(address.c_str(), kResolveDeadlineS);
        if (resolved.empty()) {
            errlog(log_, "Failed to resolve endpoint address for excluded routes: {}", address);
            return nullptr;
        }
        for (const SocketAddress& r : resolved) {
            excluded.push_back(r.host_str());
        }
    }
    // The pointers are collected only now that both lists are complete: adding a string could move
    // the others and leave earlier pointers dangling.
    std::vector<const char*> inc;
    std::vector<const char*> exc;
    for (const std::string& r : included) {
        inc.push_back(r.c_str());
    }
    for (const std::string& r : excluded) {
        exc.push_back(r.c_str());
    }
    VpnOsTunnelSettings s = *vpn_os_tunnel_settings_defaults();
    s.included_routes = inc.data();
    s.included_routes_count = inc.size();
    s.excluded_routes = exc.data();
    s.excluded_routes_count = exc.size();
    s.mtu = static_cast<int32_t>(tun.mtu_size);
    // The settings start from the defaults, so DNS servers found there have to be taken out when
    // the system's DNS is to stay as it is.
    if (!tun.change_system_dns) {
        s.dns_servers = nullptr;
        s.dns_servers_count = 0;
    }
    if (!tun.device_name.empty()) {
        s.device_name = tun.device_name.c_str();
    }
    s.use_existing = tun.use_existing;

    std::unique_ptr<VpnOsTunnel> tunnel = make_vpn_os_tunnel();
    if (!tunnel) {
        errlog(log_, "Tunnel create error");
        return nullptr;
    }
    VpnError e = tunnel->init(&s);
    if (e.code != VPN_EC_NOERROR) {
        errlog(log_, "Failed to initialize tunnel: {}", e.text != nullptr ? e.text : "");
        tunnel->deinit();
        return nullptr;
    }
    c.fd = tunnel->get_fd();
    {
        // After the swap the local variable holds the tunnel of an earlier setup, if there was
        // one, and it is shut down outside the lock. The new one is stored before the listener is
        // created, so if that fails, connect_impl finds it and removes it.
        std::scoped_lock lock(tunnel_mutex_);
        std::swap(tunnel_, tunnel);
    }
    if (tunnel) {
        tunnel->deinit();
    }
    return vpn_create_tun_listener(engine_.load(), &c);
}

// A SOCKS listener takes its connections from a listening address, so settings that bring a
// descriptor or outside packets are refused. Null leads to an error in vpn_runner.
ClientListener* KeelwayClient::make_socks_listener(ListenerSettings settings) {
    if (!std::holds_alternative<AutoSetup>(settings)) {
        errlog(log_, "Socks listener can only be created with `AutoSetup` setting!");
        return nullptr;
    }
    const auto& socks = std::get<SocksListenerSettings>(config_.listener);
    VpnSocksListenerConfig c;
    c.listen_address = SocketAddress(std::string_view{socks.address});
    // The engine would take an unusable address for "any loopback port": whoever expects
    // the configured port (the router client) would never find the listener.
    if (!c.listen_address.valid() || port_of(socks.address).empty()) {
        errlog(log_, "Invalid SOCKS listener address (an IP address and a port are needed): {}", socks.address);
        return nullptr;
    }
    c.username = socks.username.c_str();
    c.password = socks.password.c_str();
    return vpn_create_socks_listener(engine_.load(), &c);
}

// The engine goes first, so that its listener has stopped working before the tunnel device is shut
// down. Calling it again finds neither and does nothing.
void KeelwayClient::disconnect() {
    close_engine();
    remove_tunnel();
}

// Reads the servers the system uses now and passes them to the network manager. It touches no
// engine, so it can be called before connect.
KeelwayClient::ConnectError KeelwayClient::set_system_dns() {
    auto servers = utils::retrieve_system_dns_servers();
    if (servers.has_error()) {
        return make_error(CLIENT_ERROR, fmt::format("Failed to collect DNS servers: {}", servers.error()->str()));
    }
    if (!vpn_network_manager_update_system_dns(std::move(servers).value())) {
        return make_error(CLIENT_ERROR, "Failed to update DNS servers");
    }
    return nullptr;
}

// Calls f only while an engine is open. The shared lock lets several callers in at once and makes
// close_engine wait for them, so f must not close the engine itself: it would wait for its own
// lock.
template <typename F>
void KeelwayClient::with_engine(F&& f) {
    std::shared_lock lock(engine_mutex_);
    if (Vpn* vpn = engine_.load()) {
        f(vpn);
    }
}

void KeelwayClient::notify_network_change(VpnNetworkState state) {
    with_engine([state](Vpn* vpn) { vpn_notify_network_change(vpn, state); });
}

void KeelwayClient::notify_sleep() {
    with_engine([](Vpn* vpn) {
        vpn_notify_sleep(
            vpn, [](void*) {}, nullptr);
    });
}

void KeelwayClient::notify_wake() {
    with_engine([](Vpn* vpn) { vpn_notify_wake(vpn); });
}

// Client output and connection info callbacks may be left empty. The socket protection and state
// callbacks are called without a test, as is the certificate callback when verify_certificate
// reaches it, and an empty std::function would throw.
void KeelwayClient::vpn_handler(VpnEvent what, void* data) {
    switch (what) {
        case VPN_EVENT_PROTECT_SOCKET:
            callbacks_.protect_socket(static_cast<SocketProtectEvent*>(data));
            break;
        case VPN_EVENT_VERIFY_CERTIFICATE:
            verify_certificate(static_cast<VpnVerifyCertificateEvent*>(data));
            break;
        case VPN_EVENT_STATE_CHANGED:
            callbacks_.state_changed(static_cast<VpnStateChangedEvent*>(data));
            break;
        case VPN_EVENT_CLIENT_OUTPUT:
            if (callbacks_.client_output) {
                callbacks_.client_output(static_cast<ClientOutputEvent*>(data));
            }
            break;
        case VPN_EVENT_CONNECT_REQUEST:
            answer_connect_request(static_cast<const VpnConnectRequestEvent*>(data));
            break;
        case VPN_EVENT_CONNECTION_INFO:
            if (callbacks_.connection_info) {
                callbacks_.connection_info(static_cast<VpnConnectionInfoEvent*>(data));
            }
            break;
        default:
            break;
    }
}

// The configuration's rules apply only to events with endpoint equal to 1, and skip_verification
// comes before ca_store. With a ca_store, a failed chain gives -1 and the callback is not asked.
// With endpoint 0, or when neither setting is present, the callback decides.
void KeelwayClient::verify_certificate(VpnVerifyCertificateEvent* event) {
    static constexpr std::string_view kFunc = "vpn_handler";
    if (event->endpoint == 1 && config_.endpoint.skip_verification) {
        if (log_.is_enabled(LOG_LEVEL_DEBUG)) {
            log_.log(LOG_LEVEL_DEBUG, "{}: Skipping certificate verification", kFunc);
        }
        event->result = VPN_VERIFY_ACCEPT_UNCHECKED;
        return;
    }
    if (event->endpoint == 1 && config_.endpoint.ca_store != nullptr) {
        if (const char* error = tls_verify_cert_chain(event->cert, event->chain, config_.endpoint.ca_store.get())) {
            log_.log(LOG_LEVEL_ERROR, "{}: Failed to verify certificate: {}", kFunc, error);
            event->result = -1;
        } else {
            if (log_.is_enabled(LOG_LEVEL_DEBUG)) {
                log_.log(LOG_LEVEL_DEBUG, "{}: Certificate verified successfully", kFunc);
            }
            event->result = 0;
        }
        return;
    }
    callbacks_.verify_certificate(event);
}

// Copies the id and the application name out of the event, because the task runs later and must
// not depend on the event's memory. The task owns the answer, and its last function deletes it.
VpnEventLoopTask make_connect_answer_task(const VpnConnectRequestEvent& event, Vpn* vpn) {
    auto* answer = new ConnectAnswer;
    answer->appname = event.app_name != nullptr && event.app_name[0] != '\0' ? event.app_name : kDefaultAppName;
    answer->result.id = event.id;
    answer->result.action = VPN_CA_DEFAULT;
    answer->result.uid = 0;
    answer->vpn = vpn;
    return VpnEventLoopTask{
        answer,
        [](void* arg, TaskId) {
            auto* a = static_cast<ConnectAnswer*>(arg);
            if (a->vpn != nullptr) {
                // The result refers to text inside the same answer object, so the pointer stays
                // good for the whole call below.
                a->result.appname = a->appname.c_str();
                vpn_complete_connect_request(a->vpn, &a->result);
            }
        },
        [](void* arg) { delete static_cast<ConnectAnswer*>(arg); },
    };
}

// The answer is queued instead of being given inside the handler. The pointer is read without the
// engine mutex and may be null once close_engine has taken it; the task then completes nothing. A
// task with a real pointer relies on the drain before vpn_close.
void KeelwayClient::answer_connect_request(const VpnConnectRequestEvent* event) {
    vpn_event_loop_submit(loop_, make_connect_answer_task(*event, engine_.load()));
}

}  // namespace hc
