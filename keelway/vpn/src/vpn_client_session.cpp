/*
 * Runs one VPN session as a state machine: connect() builds upstreams and a connector, the
 * connector's result arrives in endpoint_connector_finalizer, and a posted task then moves the
 * session to S_CONNECTED. Upstream and listener callbacks are forwarded to the tunnel, and those
 * that end the session also feed the state machine, which reports the outcome through the
 * application's handler. All parts share client_, whose pending_error carries a failure from where
 * it is found to where it is reported. Work that must not run inside a callback is posted to the
 * event loop and tracked in deferred_tasks. init() must come before connect() and listen(), and
 * finalize_disconnect() destroys the tunnel.
 */
#include "keelway/vpn/vpn_client_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/rand.h>
#include <utility>

#include "keelway/common/data_buffer.h"
#include "keelway/common/logger.h"
#include "keelway/common/tls_session_cache.h"
#include "keelway/net/socks_listener.h"
#include "keelway/vpn/direct_upstream.h"
#include "keelway/vpn/domain_filter.h"
#include "keelway/vpn/http2_upstream.h"
#include "keelway/vpn/http3_upstream.h"
#include "keelway/vpn/upstream_multiplexer.h"

namespace hc {

namespace {

const Logger g_log("VPN_CLIENT");
namespace vc = vpn_client;

constexpr size_t MAX_CLIENT_PACKET_SIZE = 65535;
// The well-known name of DNS64 discovery: resolving it proves the DNS upstream answers.
constexpr const char* DNS64_DISCOVERY_NAME = "ipv4only.arpa";
// User name of the internal SOCKS listener for DNS; it is paired with a random password made at
// each start.
constexpr const char* DNS_PROXY_USER = "vpn";

// Indexed directly by the state value in log calls, so the order must follow the state enum; a new
// state needs its name at the matching position.
const char* const STATE_NAMES[] = {"S_DISCONNECTED", "S_CONNECTING", "S_CONNECTED", "S_DISCONNECTING"};
const char* const EVENT_NAMES[] = {"E_RUN_CONNECT",          "E_DISCONNECT",        "E_DEFERRED_DISCONNECT",
                                   "E_RUN_PREPARATION_FAIL", "E_SESSION_OPENED",    "E_SESSION_CLOSED",
                                   "E_SESSION_ERROR",        "E_HEALTH_CHECK_ERROR"};

}  // namespace

// The prefix is joined to the format at compile time, so format_ must be a string literal and the
// first argument after it must be the client id.
#define VC_LOG(level_, format_, ...) HC_LOG(g_log, level_, "[{}] " format_, __VA_ARGS__)

// Lists the session's transitions, with the callbacks passed in because they are members of
// VpnClientSession. A session error, failed preparation or failed health check in S_CONNECTED goes
// through S_DISCONNECTING, where submit_disconnect posts the real teardown. E_DISCONNECT tears
// down directly and raises no event, since the caller asked for it. In S_DISCONNECTED it has its
// own row without actions, listed ahead of the ANY row that would also match.
static std::vector<FsmTransition> session_table(void (*run_connect)(void*, void*),
                                                void (*submit_disconnect)(void*, void*),
                                                void (*run_disconnect)(void*, void*),
                                                void (*raise_connected)(void*, void*),
                                                void (*raise_disconnected)(void*, void*)) {
    constexpr int32_t ANY = FsmTransition::ANY_SOURCE_STATE;
    return {
        {vc::S_DISCONNECTED, vc::E_RUN_CONNECT, nullptr, run_connect, vc::S_CONNECTING, nullptr},
        {vc::S_DISCONNECTED, vc::E_SESSION_CLOSED, nullptr, nullptr, vc::S_DISCONNECTED, raise_disconnected},
        {vc::S_DISCONNECTED, vc::E_DISCONNECT, nullptr, nullptr, vc::S_DISCONNECTED, nullptr},
        {vc::S_CONNECTING, vc::E_SESSION_OPENED, nullptr, nullptr, vc::S_CONNECTED, raise_connected},
        {vc::S_CONNECTING, vc::E_SESSION_CLOSED, nullptr, nullptr, vc::S_DISCONNECTED, raise_disconnected},
        {vc::S_CONNECTED, vc::E_SESSION_CLOSED, nullptr, nullptr, vc::S_DISCONNECTED, raise_disconnected},
        {vc::S_CONNECTED, vc::E_SESSION_ERROR, nullptr, submit_disconnect, vc::S_DISCONNECTING, nullptr},
        {vc::S_CONNECTED, vc::E_RUN_PREPARATION_FAIL, nullptr, submit_disconnect, vc::S_DISCONNECTING, nullptr},
        {vc::S_CONNECTED, vc::E_HEALTH_CHECK_ERROR, nullptr, submit_disconnect, vc::S_DISCONNECTING, nullptr},
        {vc::S_DISCONNECTING, vc::E_SESSION_CLOSED, nullptr, nullptr, vc::S_DISCONNECTED, raise_disconnected},
        {vc::S_DISCONNECTING, vc::E_DEFERRED_DISCONNECT, nullptr, run_disconnect, vc::S_DISCONNECTED,
         raise_disconnected},
        {ANY, vc::E_DISCONNECT, nullptr, run_disconnect, vc::S_DISCONNECTED, nullptr},
    };
}

// The state machine keeps this as the context that its static callbacks cast back, and the tunnel,
// upstreams and listeners are later given the address of client_, so the object must stay at one
// address for its whole life.
VpnClientSession::VpnClientSession(const VpnClient::Parameters& parameters)
    : client_(parameters),
      fsm_(FsmParameters{
          vc::S_DISCONNECTED,
          session_table(&run_connect, &submit_disconnect, &run_disconnect, &raise_connected, &raise_disconnected), this,
          "VPN_CLIENT_FSM", STATE_NAMES, EVENT_NAMES}),
      tunnel_(std::make_unique<Tunnel>()) {}

// Posted tasks capture a raw pointer to this session, so their handles are dropped before the
// members they use are destroyed.
VpnClientSession::~VpnClientSession() {
    client_.deferred_tasks.clear();
}

// Swaps the caller-supplied parameters in place. Tasks that were already submitted stay on the
// loop they were submitted to.
void VpnClientSession::set_parameters(const VpnClient::Parameters& parameters) {
    client_.ev_loop = parameters.ev_loop;
    client_.network_manager = parameters.network_manager;
    client_.handler = parameters.handler;
    client_.cert_verify_handler = parameters.cert_verify_handler;
}

// Without a handler function the event is dropped. Several callers pass the address of a local as
// data, so a handler must not keep that pointer after it returns.
void VpnClientSession::raise(VpnClientEvent what, void* data) const {
    if (client_.handler.func != nullptr) {
        client_.handler.func(client_.handler.arg, what, data);
    }
}

// The first real error wins: a null pointer, VPN_EC_NOERROR or a later error leaves pending_error
// as it is. That way the root cause is reported rather than a failure that follows from it. The
// value stays until connect() or raise_disconnected takes it out, or a new connector result clears
// it.
void VpnClientSession::store_error(const VpnError* error) {
    if (error != nullptr && error->code != VPN_EC_NOERROR && !client_.pending_error.has_value()) {
        client_.pending_error = *error;
    }
}

// Keeps a posted task's handle; the task takes its own handle out when it runs.
void VpnClientSession::defer(event_loop::ScopedTaskId task) {
    if (task.has_value()) {
        client_.deferred_tasks.insert(std::move(task));
    }
}

// Called first by each posted task to remove its own entry. The handle is released rather than
// destroyed with the node, because the task it names is the one now running. It also means a later
// clear() of deferred_tasks inside that task cannot touch it.
void VpnClientSession::run_deferred(TaskId id) {
    auto node = client_.deferred_tasks.extract(event_loop::ScopedTaskId(id));
    if (!node.empty()) {
        node.value().release();
    }
}

// Copies the settings into client_ before the tunnel and the bypass upstream are initialized, as
// both receive a pointer to it. Zero limits and null strings select defaults. A failure returns
// VPN_EC_INVALID_SETTINGS, and bypass_upstream is set only once its own init has succeeded.
VpnError VpnClientSession::init(const VpnSettings& settings) {
    VC_LOG(LOG_LEVEL_DEBUG, "...", client_.id);
    client_.killswitch_enabled = settings.killswitch_enabled;
    client_.exclusions_tcp_early_ack_enabled = settings.exclusions_tcp_early_ack_enabled;
    client_.exclusions_preresolve_enabled = settings.exclusions_preresolve_enabled;
    client_.exclusions_preresolve_max_queries = settings.exclusions_preresolve_max_queries != 0
                                                    ? settings.exclusions_preresolve_max_queries
                                                    : VPN_DEFAULT_PRERESOLVE_MAX_QUERIES;
    const char* ports = settings.exclusions_scannable_ports != nullptr ? settings.exclusions_scannable_ports
                                                                       : VPN_DEFAULT_SCANNABLE_PORTS;
    std::optional<std::vector<PortRange>> ranges = parse_port_ranges(ports);
    // A port list that fails to parse or yields no ranges is replaced by the default list instead
    // of failing init.
    if (!ranges.has_value() || ranges->empty()) {
        ranges = parse_port_ranges(VPN_DEFAULT_SCANNABLE_PORTS);
    }
    client_.exclusions_scannable_ports = ranges.value_or(std::vector<PortRange>{});
    update_exclusions(settings.mode, settings.exclusions.data, settings.exclusions.size);

    if (settings.buffer_directory != nullptr) {
        std::string dir = settings.buffer_directory;
        // Removes one trailing slash, so "/data/buf/" is stored as "/data/buf".
        if (!dir.empty() && dir.back() == '/') {
            dir.pop_back();
        }
        client_.buffer_directory = std::move(dir);
        client_.buffer_memory_limit =
            settings.buffer_memory_limit != 0 ? settings.buffer_memory_limit : VPN_DEFAULT_BUFFER_SIZE;
        client_.buffer_file_capacity =
            settings.buffer_file_capacity != 0 ? settings.buffer_file_capacity : VPN_DEFAULT_BUFFER_SIZE;
    }
    if (settings.ssl_session_cache_path != nullptr) {
        client_.ssl_session_cache_path = settings.ssl_session_cache_path;
        // Loads the sessions that deinit() saves back to the same path.
        tls_session_cache_load(*client_.ssl_session_cache_path);
    }

    if (!tunnel_->init(&client_, dns_makers_)) {
        VpnError e{VPN_EC_INVALID_SETTINGS, "Failed to initialize connection tunnelling module"};
        VC_LOG(LOG_LEVEL_ERROR, "Failed: {} ({})", client_.id, e.text, e.code);
        return e;
    }
    auto bypass = std::make_shared<DirectUpstream>(next_upstream_id());
    if (!bypass->init(&client_, ServerHandler{&bypass_upstream_handler, this})) {
        VpnError e{VPN_EC_INVALID_SETTINGS, "Failed to initialize an upstream for bypassed connections"};
        VC_LOG(LOG_LEVEL_ERROR, "Failed: {} ({})", client_.id, e.text, e.code);
        return e;
    }
    client_.bypass_upstream = std::move(bypass);
    VC_LOG(LOG_LEVEL_DEBUG, "Done", client_.id);
    return {};
}

// Null text counts as an empty list. The filter is updated in any state, but the tunnel is told
// only while connected; otherwise the task posted by endpoint_connector_finalizer, or listen(),
// notifies it once there is a session and a client listener.
void VpnClientSession::update_exclusions(VpnMode mode, const char* text, size_t length) {
    VC_LOG(LOG_LEVEL_DEBUG, "Mode={}", client_.id,
           mode == VPN_MODE_SELECTIVE ? "VPN_MODE_SELECTIVE" : "VPN_MODE_GENERAL");
    client_.mode = mode;
    client_.domain_filter.update_exclusions(mode,
                                            text != nullptr ? std::string_view(text, length) : std::string_view{});
    if (state() == vc::S_CONNECTED && tunnel_ != nullptr) {
        tunnel_->on_exclusions_updated();
    }
}

// Type 0 gives HTTP/2 connections behind a multiplexer, which creates them through the lambda, and
// type 1 gives a single HTTP/3 upstream. Any other type returns null, which connect() turns into
// VPN_EC_INVALID_SETTINGS.
std::unique_ptr<ServerUpstream> VpnClientSession::make_upstream(const VpnUpstreamProtocolConfig& protocol) {
    std::unique_ptr<ServerUpstream> upstream;
    if (protocol.type == 0) {
        upstream = std::make_unique<UpstreamMultiplexer>(
            next_upstream_id(), protocol,
            [](const VpnUpstreamProtocolConfig& p, int id, VpnClient* vpn, ServerHandler h) {
                return std::make_unique<Http2Upstream>(p, id, vpn, h);
            });
    } else if (protocol.type == 1) {
        upstream = std::make_unique<Http3Upstream>(protocol, next_upstream_id());
    }
    return upstream;
}

// Starts connecting and returns before the session is up; success here means only that the attempt
// has begun. Later results reach the application as events, while errors found during this call
// are returned. It is accepted only in S_DISCONNECTED.
VpnError VpnClientSession::connect(VpnClientUpstreamConfig config, std::optional<std::chrono::milliseconds> timeout) {
    if (state() != vc::S_DISCONNECTED) {
        VC_LOG(LOG_LEVEL_ERROR, "{}: {}", client_.id, "Invalid state", STATE_NAMES[state()]);
        return {VPN_EC_ERROR, "Invalid state"};
    }
    VC_LOG(LOG_LEVEL_DEBUG, "...", client_.id);
    client_.upstream_config = std::move(config);
    config = VpnClientUpstreamConfig{};

    EndpointConnectorParameters parameters{client_.ev_loop, &client_, ServerHandler{&vpn_upstream_handler, this},
                                           EndpointConnectorResultHandler{&endpoint_connector_finalizer, this}};
    const VpnClientUpstreamConfig& c = client_.upstream_config;
    std::unique_ptr<ServerUpstream> main = make_upstream(c.main_protocol);
    std::unique_ptr<ServerUpstream> fallback;
    if (c.fallback_enabled) {
        fallback = make_upstream(c.fallback_protocol);
    }
    // This check comes before the first transition, so an unsupported protocol leaves the state at
    // S_DISCONNECTED and needs no teardown.
    if (main == nullptr || (c.fallback_enabled && fallback == nullptr)) {
        VpnError e{VPN_EC_INVALID_SETTINGS, "Unsupported upstream protocol"};
        VC_LOG(LOG_LEVEL_ERROR, "Failed: {} ({})", client_.id, e.text, e.code);
        return e;
    }
    main->set_ip_availability(c.ip_availability);
    if (fallback != nullptr) {
        fallback->set_ip_availability(c.ip_availability);
        connector_ = std::make_unique<FallbackableUpstreamConnector>(parameters, std::move(main), std::move(fallback),
                                                                     c.fallback_delay);
    } else {
        connector_ = std::make_unique<SingleUpstreamConnector>(parameters, std::move(main));
    }

    // The transition gets a pointer to this local, so run_connect has to use it before
    // perform_transition returns. The code below relies on the same thing when it reads
    // pending_error straight away.
    ConnectData data{timeout};
    fsm_.perform_transition(vc::E_RUN_CONNECT, &data);
    // Taking the error out of pending_error means it is returned to the caller here and not raised
    // again as VCE_ERROR by a later disconnect.
    std::optional<VpnError> error = std::exchange(client_.pending_error, std::nullopt);
    if (error.has_value()) {
        HC_LOG(g_log, LOG_LEVEL_DEBUG, "[{}] Failed: {} ({})", client_.id, error->text != nullptr ? error->text : "",
               error->code);
    } else {
        HC_LOG(g_log, LOG_LEVEL_DEBUG, "[{}] Started", client_.id);
        // The bypass session must open as well, because connections that skip the VPN need it. If
        // it cannot, the endpoint attempt just started is undone by disconnect() below.
        if (client_.bypass_upstream != nullptr && client_.bypass_upstream->open_session()) {
            VC_LOG(LOG_LEVEL_DEBUG, "Done", client_.id);
            return {};
        }
        error = VpnError{VPN_EC_ERROR, "Failed to start upstream for direct connections"};
    }
    disconnect();
    // The error made in endpoint_connector_finalizer can have a null text, so a text is filled in
    // before it is logged and returned.
    if (error->text == nullptr) {
        error->text = "Internal error";
    }
    VC_LOG(LOG_LEVEL_ERROR, "Failed: {} ({})", client_.id, error->text, error->code);
    return *error;
}

// The flag covers the time in which teardown may cancel a DNS query while state() still reads
// S_CONNECTED: dns_resolver_handler then ignores the failure instead of reporting the DNS upstream
// as unavailable.
void VpnClientSession::disconnect() {
    client_.disconnecting = true;
    fsm_.perform_transition(vc::E_DISCONNECT, nullptr);
    client_.disconnecting = false;
}

// Reports only a failure to start; store_error ignores VPN_EC_NOERROR. The outcome of the attempt
// itself comes through endpoint_connector_finalizer.
void VpnClientSession::run_connect(void* ctx, void* data) {
    auto* self = static_cast<VpnClientSession*>(ctx);
    auto* d = static_cast<ConnectData*>(data);
    tracelog(g_log, "[{}] ...", self->client_.id);
    VpnError e = self->connector_->connect(d->timeout);
    self->store_error(&e);
}

// Posts the teardown instead of doing it here, because this action can be reached from the
// endpoint upstream's own callback and the teardown closes that upstream's session. The error is
// copied now, since data often points to a local of the function that raised the event.
void VpnClientSession::submit_disconnect(void* ctx, void* data) {
    auto* self = static_cast<VpnClientSession*>(ctx);
    tracelog(g_log, "[{}] ...", self->client_.id);
    self->store_error(static_cast<const VpnError*>(data));
    // The id is known only after submit returns, but the task needs it to find its own handle.
    // Both therefore share this slot, filled in below before the loop runs the task; -1 stands for
    // a submit that gave no id. The other posted tasks work the same way.
    auto slot = std::make_shared<TaskId>(-1);
    event_loop::ScopedTaskId task = event_loop::submit(self->client_.ev_loop, [self, slot] {
        self->run_deferred(*slot);
        self->fsm_.perform_transition(vc::E_DEFERRED_DISCONNECT, nullptr);
    });
    *slot = task.id().value_or(-1);
    self->defer(std::move(task));
}

// Tears down the connection but leaves endpoint_upstream allocated, so the tunnel can still be
// given its pointer after the session closes; finalize_disconnect() or the next successful connect
// replaces it. It runs both for an explicit disconnect and from the posted task. The upstream can
// be null here if no connect attempt has produced one yet.
void VpnClientSession::run_disconnect(void* ctx, void* data) {
    auto* self = static_cast<VpnClientSession*>(ctx);
    VpnClient& c = self->client_;
    tracelog(g_log, "[{}] ...", c.id);
    if (c.dns_proxy_listener != nullptr) {
        self->tunnel_->reset_connections(c.dns_proxy_listener.get());
    }
    self->tunnel_->on_endpoint_session_closed(c.endpoint_upstream.get());
    self->store_error(static_cast<const VpnError*>(data));
    // Drops posted work such as the connector's result task, which would otherwise announce an
    // opened session after the disconnect.
    c.deferred_tasks.clear();
    if (self->connector_ != nullptr) {
        self->connector_->disconnect();
        self->connector_.reset();
    }
    if (c.endpoint_upstream != nullptr) {
        c.endpoint_upstream->close_session();
    }
    self->tunnel_->pause_upstream_connections(c.endpoint_upstream.get());
    if (c.dns_proxy_listener != nullptr) {
        c.dns_proxy_listener->deinit();
        c.dns_proxy_listener.reset();
    }
    c.endpoint_tcp_socket.reset();
    c.endpoint_quic_result.reset();
}

void VpnClientSession::raise_connected(void* ctx, void*) {
    auto* self = static_cast<VpnClientSession*>(ctx);
    self->client_.connected = true;
    self->raise(VCE_CONNECTED, nullptr);
}

// Raises exactly one event per lost session: VCE_ERROR if an error was stored, otherwise
// VCE_DISCONNECTED. The error is moved out first, so it cannot be reported again for the next
// session or overwrite one stored from inside the handler.
void VpnClientSession::raise_disconnected(void* ctx, void*) {
    auto* self = static_cast<VpnClientSession*>(ctx);
    self->client_.connected = false;
    if (std::optional<VpnError> e = std::exchange(self->client_.pending_error, std::nullopt)) {
        self->raise(VCE_ERROR, &*e);
    } else {
        self->raise(VCE_DISCONNECTED, nullptr);
    }
}

// Receives either an error or the connected upstream. Only the result is stored here, along with
// the DNS proxy listener if its settings are already known; the state change waits for a posted
// task, because that task destroys the connector, which is the caller of this function.
void VpnClientSession::endpoint_connector_finalizer(void* arg, EndpointConnectResult* result) {
    auto* self = static_cast<VpnClientSession*>(arg);
    VpnClient& c = self->client_;
    c.pending_error.reset();
    if (auto* e = std::get_if<VpnError>(result)) {
        self->store_error(e);
        // store_error skips an error whose code is VPN_EC_NOERROR. Without this replacement the
        // task below would take such a failure for success and go on with no new upstream.
        if (!c.pending_error.has_value()) {
            c.pending_error = VpnError{VPN_EC_ERROR, nullptr};
        }
    } else {
        c.endpoint_upstream = std::shared_ptr<ServerUpstream>(std::move(std::get<0>(*result)));
        if (!c.listener_settings.dns_upstreams.empty() && c.dns_proxy_listener == nullptr) {
            VpnError started = self->start_dns_proxy_listener();
            self->store_error(&started);
        }
    }
    auto slot = std::make_shared<TaskId>(-1);
    event_loop::ScopedTaskId task = event_loop::submit(c.ev_loop, [self, slot] {
        self->run_deferred(*slot);
        self->connector_.reset();
        // From S_CONNECTING, E_SESSION_CLOSED runs raise_disconnected, which delivers the stored
        // error as VCE_ERROR.
        if (self->client_.pending_error.has_value()) {
            self->fsm_.perform_transition(vc::E_SESSION_CLOSED, nullptr);
            return;
        }
        // The tunnel learns of the session before the transition raises VCE_CONNECTED, so it has
        // handled the opening by the time the application reacts.
        self->tunnel_->upstream_handler(self->client_.endpoint_upstream, SERVER_EVENT_SESSION_OPENED, nullptr);
        self->fsm_.perform_transition(vc::E_SESSION_OPENED, nullptr);
        // With no client listener yet, the remaining steps are left to listen(), which does them
        // itself when it finds the session connected.
        if (self->client_.client_listener == nullptr) {
            return;
        }
        self->tunnel_->on_exclusions_updated();
        // A listener attached after the connector's result but before this task (its settings
        // were not there for the result, and the session was not yet connected for listen)
        // would otherwise leave the DNS upstreams without their proxy listener for the whole
        // session, every query passed on unanswered.
        if (!self->client_.listener_settings.dns_upstreams.empty() && self->client_.dns_proxy_listener == nullptr) {
            if (VpnError started = self->start_dns_proxy_listener(); started.code != VPN_EC_NOERROR) {
                HC_LOG(g_log, LOG_LEVEL_ERROR, "[{}] Failed: {}", self->client_.id, started.text);
                self->fsm_.perform_transition(vc::E_RUN_PREPARATION_FAIL, &started);
                return;
            }
        }
        // A check that cannot start is only reported and the session stays up, unlike in listen(),
        // where it makes the call fail.
        if (self->client_.dns_proxy_listener != nullptr && !self->start_dns_resolver_health_check()) {
            HC_LOG(g_log, LOG_LEVEL_ERROR, "[{}] Failed to start DNS upstream health check", self->client_.id);
            self->raise(VCE_DNS_UPSTREAM_UNAVAILABLE, nullptr);
        }
    });
    *slot = task.id().value_or(-1);
    self->defer(std::move(task));
}

// Handles the endpoint upstream's events. The tunnel always sees the event before the state
// machine does, so its connections are dealt with before the application hears of a disconnect.
// The local shared pointer keeps the upstream alive through the whole call, even if a transition's
// handler replaces client_.endpoint_upstream.
void VpnClientSession::vpn_upstream_handler(void* arg, ServerEvent what, void* data) {
    auto* self = static_cast<VpnClientSession*>(arg);
    VpnClient& c = self->client_;
    std::shared_ptr<ServerUpstream> upstream = c.endpoint_upstream;
    switch (what) {
        case SERVER_EVENT_SESSION_CLOSED:
            self->tunnel_->on_endpoint_session_closed(upstream.get());
            self->tunnel_->upstream_handler(upstream, what, data);
            VC_LOG(LOG_LEVEL_DEBUG, "Server session is closed", c.id);
            self->fsm_.perform_transition(vc::E_SESSION_CLOSED, nullptr);
            self->tunnel_->pause_upstream_connections(upstream.get());
            break;
        case SERVER_EVENT_ERROR: {
            auto* event = static_cast<ServerError*>(data);
            // An error with a connection id concerns that one connection and stays with the
            // tunnel. Only NON_ID means the whole session has failed.
            if (event == nullptr || event->id != NON_ID) {
                self->tunnel_->upstream_handler(upstream, what, data);
                break;
            }
            self->tunnel_->on_endpoint_session_closed(upstream.get());
            self->tunnel_->upstream_handler(upstream, what, data);
            VC_LOG(LOG_LEVEL_DEBUG, "Server session terminated with error: {} ({})", c.id,
                   event->error.text != nullptr ? event->error.text : "", event->error.code);
            VpnError e = event->error;
            self->fsm_.perform_transition(vc::E_SESSION_ERROR, &e);
            self->tunnel_->pause_upstream_connections(upstream.get());
            break;
        }
        case SERVER_EVENT_HEALTH_CHECK_ERROR: {
            self->tunnel_->upstream_handler(upstream, what, data);
            auto* e = static_cast<VpnError*>(data);
            // Null data becomes a default VpnError, so the transition always gets a valid pointer.
            // The session is not marked closed in the tunnel here; run_disconnect does that when
            // the posted teardown runs.
            VpnError copy = e != nullptr ? *e : VpnError{};
            VC_LOG(LOG_LEVEL_INFO, "Health check error: {} ({})", c.id, copy.text != nullptr ? copy.text : "",
                   copy.code);
            self->fsm_.perform_transition(vc::E_HEALTH_CHECK_ERROR, &copy);
            break;
        }
        default:
            self->tunnel_->upstream_handler(upstream, what, data);
            break;
    }
}

// Keeps only an open flag for the bypass session and never drives the state machine, so losing
// this session does not disconnect the VPN. The tunnel is checked because finalize_disconnect()
// destroys it while the bypass upstream lives on until deinit().
void VpnClientSession::bypass_upstream_handler(void* arg, ServerEvent what, void* data) {
    auto* self = static_cast<VpnClientSession*>(arg);
    if (what == SERVER_EVENT_SESSION_OPENED) {
        self->client_.bypass_session_open = true;
    } else if (what == SERVER_EVENT_SESSION_CLOSED) {
        self->client_.bypass_session_open = false;
    }
    std::shared_ptr<ServerUpstream> bypass = self->client_.bypass_upstream;
    if (self->tunnel_ != nullptr) {
        self->tunnel_->upstream_handler(bypass, what, data);
    }
}

// Uses tunnel_ without a check, so the listener must be shut down before the tunnel is destroyed.
// The shared pointer copy keeps the listener alive if handling the event drops it from client_.
void VpnClientSession::client_listener_handler(void* arg, ClientEvent what, void* data) {
    auto* self = static_cast<VpnClientSession*>(arg);
    std::shared_ptr<ClientListener> listener = self->client_.client_listener;
    self->tunnel_->listener_handler(listener, what, data);
}

void VpnClientSession::dns_proxy_listener_handler(void* arg, ClientEvent what, void* data) {
    auto* self = static_cast<VpnClientSession*>(arg);
    std::shared_ptr<ClientListener> listener = self->client_.dns_proxy_listener;
    self->tunnel_->listener_handler(listener, what, data);
}

// Starts a local SOCKS listener for DNS traffic, guarded by a fresh random password, and then has
// the tunnel rebuild its DNS handler. On failure after the listener is created, the listener, its
// address and its password are all cleared again.
VpnError VpnClientSession::start_dns_proxy_listener() {
    uint8_t random[16];
    if (RAND_bytes(random, sizeof(random)) != 1) {
        return {VPN_EC_ERROR, "Failed to generate DNS proxy listener password"};
    }
    std::string password;
    password.reserve(2 * sizeof(random));
    // Writes each byte as two hex digits, high half first: 0xA7 gives 10 and 7, so "a7". The 16
    // bytes become 32 characters.
    for (uint8_t b : random) {
        password += "0123456789abcdef"[b >> 4];
        password += "0123456789abcdef"[b & 15];
    }
    auto listener = std::make_shared<SocksListener>(VpnSocksListenerConfig{{}, DNS_PROXY_USER, password.c_str()});
    // Stored before init, because dns_proxy_listener_handler looks the listener up in client_ and
    // events may arrive as soon as init runs.
    client_.dns_proxy_listener = listener;
    // The listener's init records its address as the session's SOCKS listening address;
    // that address stays the application's own listener's.
    SocketAddress application_listener = client_.listening_address;
    ClientListener::InitResult init = listener->init(&client_, ClientHandler{&dns_proxy_listener_handler, this});
    client_.listening_address = application_listener;
    // A failed start leaves no listener behind: the next connect attempt starts the DNS
    // side anew instead of taking the session up without it.
    auto drop_listener = [this] {
        client_.dns_proxy_listener->deinit();
        client_.dns_proxy_listener.reset();
        client_.dns_proxy_listener_address = {};
        client_.dns_proxy_listener_password.clear();
    };
    if (init != ClientListener::InitResult_SUCCESS) {
        drop_listener();
        return {VPN_EC_INVALID_SETTINGS, "Failed to initialize DNS proxy listener"};
    }
    // The address and password are in client_ before update_dns_handler() runs, so the handler is
    // set up against the listener just started.
    client_.dns_proxy_listener_address = listener->get_listen_address();
    client_.dns_proxy_listener_password = std::move(password);
    if (!tunnel_->update_dns_handler()) {
        drop_listener();
        return {VPN_EC_ERROR, "Failed to initialize the DNS handler"};
    }
    return {};
}

// Sends one A query through the tunnel's resolver and returns whether it could be sent. The
// verdict comes later in dns_resolver_handler.
bool VpnClientSession::start_dns_resolver_health_check() {
    std::shared_ptr<VpnDnsResolver> resolver = tunnel_ != nullptr ? tunnel_->exclusions_resolver() : nullptr;
    if (resolver == nullptr) {
        return false;
    }
    std::optional<uint32_t> id = resolver->resolve(VDRQ_FOREGROUND, DNS64_DISCOVERY_NAME, VDR_RECORD_A,
                                                   VpnDnsResolveHandler{&dns_resolver_handler, this});
    if (!id.has_value()) {
        return false;
    }
    client_.dns_health_check_id = *id;
    client_.dns_health_check_pending = true;
    return true;
}

// Any list of addresses counts as success. A failure is reported only while connected and not
// disconnecting, since a query cut off by teardown says nothing about the DNS server. The report
// does not end the session.
void VpnClientSession::dns_resolver_handler(void* arg, uint32_t, const VpnDnsResolveResult& result) {
    auto* self = static_cast<VpnClientSession*>(arg);
    VpnClient& c = self->client_;
    c.dns_health_check_pending = false;
    if (std::holds_alternative<std::vector<SocketAddress>>(result)) {
        VC_LOG(LOG_LEVEL_DEBUG, "DNS resolver health check succeeded", c.id);
    } else if (self->state() != vc::S_CONNECTED) {
        VC_LOG(LOG_LEVEL_DEBUG, "Ignoring DNS resolver health check failure due to state: {}", c.id,
               STATE_NAMES[self->state()]);
    } else if (c.disconnecting) {
        VC_LOG(LOG_LEVEL_DEBUG, "Ignoring DNS resolver health check failure while disconnecting by next level", c.id);
    } else {
        VC_LOG(LOG_LEVEL_INFO, "DNS resolver health check failed", c.id);
        self->raise(VCE_DNS_UPSTREAM_UNAVAILABLE, nullptr);
    }
}

// Attaches the application's listener, before or after the session is up. When connected, it does
// the exclusion and DNS steps at once; otherwise it only updates the DNS handler and leaves the
// rest to the task posted by endpoint_connector_finalizer.
VpnError VpnClientSession::listen(std::shared_ptr<ClientListener> listener, VpnClientListenerSettings settings) {
    VC_LOG(LOG_LEVEL_DEBUG, "...", client_.id);
    // The listener and its settings are stored before init, as client_listener_handler reads the
    // listener from client_.
    client_.client_listener = std::move(listener);
    client_.set_listener_settings(std::move(settings));
    VpnError error{};
    switch (client_.client_listener->init(&client_, ClientHandler{&client_listener_handler, this})) {
        case ClientListener::InitResult_SUCCESS:
            break;
        case ClientListener::InitResult_ADDR_IN_USE:
            error = {VPN_EC_ADDR_IN_USE, "Failed to initialize client listener: address in use"};
            break;
        default:
            error = {VPN_EC_ERROR, "Failed to initialize client listener"};
            break;
    }
    if (error.code == VPN_EC_NOERROR) {
        if (client_.buffer_directory.has_value()) {
            remove_stale_buffer_files(client_.buffer_directory->c_str());
        }
        if (state() == vc::S_CONNECTED) {
            tunnel_->on_exclusions_updated();
            if (!client_.listener_settings.dns_upstreams.empty() && client_.dns_proxy_listener == nullptr) {
                error = start_dns_proxy_listener();
                if (error.code == VPN_EC_NOERROR && !start_dns_resolver_health_check()) {
                    error = {VPN_EC_ERROR, "Failed to start DNS upstream health check"};
                }
            }
        } else if (!tunnel_->update_dns_handler()) {
            error = {VPN_EC_ERROR, "Failed to initialize the DNS handler"};
        }
    }
    if (error.code != VPN_EC_NOERROR) {
        // Only S_CONNECTED has a row for this event, and there it posts a disconnect. No error is
        // passed along because the caller gets it as the return value; the disconnect itself then
        // shows up as VCE_DISCONNECTED unless another error is pending.
        fsm_.perform_transition(vc::E_RUN_PREPARATION_FAIL, nullptr);
        VC_LOG(LOG_LEVEL_ERROR, "Failed: {}", client_.id, error.text);
        return error;
    }
    VC_LOG(LOG_LEVEL_DEBUG, "Done", client_.id);
    return {};
}

// Final teardown after a disconnect. The listeners and the endpoint upstream go before the tunnel
// because their handlers call tunnel_ without a null check. Only the constructor creates a tunnel,
// so methods that use it unchecked, such as reset_connection(), must not be called afterwards.
void VpnClientSession::finalize_disconnect() {
    VpnClient& c = client_;
    if (c.dns_proxy_listener != nullptr) {
        c.dns_proxy_listener->deinit();
        c.dns_proxy_listener.reset();
    }
    if (c.endpoint_upstream != nullptr) {
        c.endpoint_upstream->deinit();
        c.endpoint_upstream.reset();
    }
    if (c.bypass_upstream != nullptr) {
        // Only the session is closed here; the upstream object itself is released in deinit().
        c.bypass_upstream->close_session();
    }
    c.bypass_session_open = false;
    if (c.client_listener != nullptr) {
        c.client_listener->deinit();
        c.client_listener.reset();
    }
    if (tunnel_ != nullptr) {
        tunnel_->deinit();
        tunnel_.reset();
    }
    connector_.reset();
    if (c.buffer_directory.has_value()) {
        remove_stale_buffer_files(c.buffer_directory->c_str());
    }
    c.deferred_tasks.clear();
    fsm_.reset();
    c.connected = false;
}

// Releases what finalize_disconnect() leaves behind: the bypass upstream and the endpoint sockets.
// It also saves the TLS sessions for the next init().
void VpnClientSession::deinit() {
    client_.endpoint_tcp_socket.reset();
    client_.endpoint_quic_result.reset();
    if (client_.ssl_session_cache_path.has_value()) {
        tls_session_cache_save(*client_.ssl_session_cache_path);
    }
    if (client_.bypass_upstream != nullptr) {
        client_.bypass_upstream->deinit();
        client_.bypass_upstream.reset();
    }
}

// Takes over the packets: every packet's destructor, where it has one, is called once on each
// path, including for packets that are dropped.
void VpnClientSession::process_client_packets(VpnPacket* packets, size_t count) {
    if (client_.client_listener == nullptr) {
        VC_LOG(LOG_LEVEL_WARN, "Packet listener is not initialized, dropping client packet.", client_.id);
        for (size_t i = 0; i < count; ++i) {
            if (packets[i].destructor != nullptr) {
                packets[i].destructor(packets[i].destructor_arg, packets[i].data);
            }
        }
        return;
    }
    std::vector<ClientPacket> converted;
    converted.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The limit is inclusive: 65535 bytes pass and 65536 are dropped. Skipping only leaves the
        // packet out of the converted list; its destructor still runs in the last loop.
        if (packets[i].size > MAX_CLIENT_PACKET_SIZE) {
            VC_LOG(LOG_LEVEL_WARN, "Dropping a packet of {} bytes", client_.id, packets[i].size);
            continue;
        }
        converted.push_back(ClientPacket{packets[i].data, static_cast<size_t>(packets[i].size)});
    }
    // The converted packets only borrow the data pointers, so the destructors below must wait
    // until the listener has returned.
    client_.client_listener->process_client_packets(ClientPackets{converted.data(), converted.size()});
    for (size_t i = 0; i < count; ++i) {
        if (packets[i].destructor != nullptr) {
            packets[i].destructor(packets[i].destructor_arg, packets[i].data);
        }
    }
}

void VpnClientSession::reset_connections(int uid) {
    if (state() == vc::S_CONNECTED) {
        tunnel_->reset_connections(uid);
    }
}

void VpnClientSession::reset_connection(uint64_t client_id) {
    tunnel_->reset_connection(client_id);
}

// Lets the tunnel turn the application's answer into a final action first; the overload below
// takes an action that is already decided.
void VpnClientSession::complete_connect_request(const VpnConnectRequestResult& result) {
    tunnel_->complete_connect_request(result.id, tunnel_->finalize_connect_action(result));
}

void VpnClientSession::complete_connect_request(uint64_t client_id, VpnConnectAction action) {
    tunnel_->complete_connect_request(client_id, action);
}

// Answers the listener directly without going through the tunnel, and does nothing once the
// listener is gone.
void VpnClientSession::reject_connect_request(uint64_t client_id) {
    if (client_.client_listener != nullptr) {
        client_.client_listener->complete_connect_request(client_id, CCR_REJECT);
    }
}

// Posted so that the state is checked when the task runs, not when the call is made; a session
// that has ended in between is skipped with a log line.
void VpnClientSession::do_health_check() {
    auto slot = std::make_shared<TaskId>(-1);
    event_loop::ScopedTaskId task = event_loop::submit(client_.ev_loop, [this, slot] {
        run_deferred(*slot);
        if (state() == vc::S_CONNECTED && client_.endpoint_upstream != nullptr) {
            client_.endpoint_upstream->do_health_check();
        } else {
            VC_LOG(LOG_LEVEL_DEBUG, "Ignore submitted health check due to state: {}", client_.id, STATE_NAMES[state()]);
        }
    });
    *slot = task.id().value_or(-1);
    defer(std::move(task));
}

// Returns default-constructed stats when there is no connected session.
EndpointConnectionStats VpnClientSession::endpoint_connection_stats() const {
    if (state() == vc::S_CONNECTED && client_.endpoint_upstream != nullptr) {
        return client_.endpoint_upstream->get_connection_stats();
    }
    return {};
}

void VpnClientSession::handle_sleep() {
    // The upstream can already be set in S_CONNECTING, because the connector's result stores it
    // before the posted task moves the state to S_CONNECTED. Until there is one, the connector
    // takes the notification.
    if ((state() == vc::S_CONNECTING || state() == vc::S_CONNECTED) && client_.endpoint_upstream != nullptr) {
        client_.endpoint_upstream->handle_sleep();
        tunnel_->handle_sleep();
    } else if (state() == vc::S_CONNECTING && connector_ != nullptr) {
        connector_->handle_sleep();
    } else if (state() == vc::S_CONNECTING) {
        VC_LOG(LOG_LEVEL_WARN, "Both upstream and connector are null", client_.id);
    } else {
        VC_LOG(LOG_LEVEL_DEBUG, "Ignoring due to state: {}", client_.id, STATE_NAMES[state()]);
    }
}

// Mirrors handle_sleep() with the same choice of receiver, so a change to one belongs in the other
// too.
void VpnClientSession::handle_wake() {
    if ((state() == vc::S_CONNECTING || state() == vc::S_CONNECTED) && client_.endpoint_upstream != nullptr) {
        client_.endpoint_upstream->handle_wake();
        tunnel_->handle_wake();
    } else if (state() == vc::S_CONNECTING && connector_ != nullptr) {
        connector_->handle_wake();
    } else if (state() == vc::S_CONNECTING) {
        VC_LOG(LOG_LEVEL_WARN, "Both upstream and connector are null", client_.id);
    } else {
        VC_LOG(LOG_LEVEL_DEBUG, "Ignoring due to state: {}", client_.id, STATE_NAMES[state()]);
    }
}

void VpnClientSession::on_network_change() {
    if (tunnel_ != nullptr) {
        tunnel_->on_network_change();
    }
}

// Connecting a UDP socket sends no packet; it only makes the system choose a route and source
// address. True therefore means that a route to the address exists, not that the host answers.
bool VpnClientSession::is_reachable(const SocketAddress& address) {
    int fd = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Saved at once, since formatting and logging may change errno.
        int err = errno;
        VC_LOG(LOG_LEVEL_DEBUG, "socket({}): ({}) {}", client_.id, address.str(), err, std::strerror(err));
        return false;
    }
    // The result starts at 0, so having no handler counts as success. The application must protect
    // the socket before connect, so that the route is chosen for the protected socket and not
    // through the VPN itself.
    VpnProtectSocketEvent protect{fd, address.c_sockaddr(), 0};
    raise(VCE_PROTECT_SOCKET, &protect);
    bool reachable = false;
    if (protect.result != 0) {
        VC_LOG(LOG_LEVEL_DEBUG, "Failed to protect socket: {}", client_.id, protect.result);
    } else if (::connect(fd, address.c_sockaddr(), address.c_socklen()) != 0) {
        int err = errno;
        VC_LOG(LOG_LEVEL_DEBUG, "connect({}): ({}) {}", client_.id, address.str(), err, std::strerror(err));
    } else {
        reachable = true;
    }
    ::close(fd);
    return reachable;
}

// Probes one address per IP family and passes the result on as bit flags: with only IPv4 routable
// the value is IPV4_AVAILABLE, and with neither it is 0.
void VpnClientSession::update_bypass_ip_availability() {
    bool ipv4 = is_reachable(probe_addresses_.ipv4);
    bool ipv6 = is_reachable(probe_addresses_.ipv6);
    VC_LOG(LOG_LEVEL_DEBUG, "IPv4: {}, IPv6: {}", client_.id, ipv4, ipv6);
    if (client_.bypass_upstream != nullptr) {
        client_.bypass_upstream->set_ip_availability((ipv4 ? IPV4_AVAILABLE : 0u) | (ipv6 ? IPV6_AVAILABLE : 0u));
    }
}

}  // namespace hc
