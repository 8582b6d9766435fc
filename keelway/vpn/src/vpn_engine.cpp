/*
 * Drives a VPN connection through a state machine whose table pairs each state and event with a
 * condition, an action and a next state. A connect pings the location, keeps the chosen endpoint
 * in selected_, connects the client session to it and then waits for the session's callbacks,
 * which come back as further events. Failures lead to a retry, a timed recovery with growing
 * waits, or a disconnect, and the cause travels in pending_error_ until the next state report
 * takes it. App requests that arrive during recovery are completed, held, rejected or sent around
 * the endpoint. The event loop must be running before tasks are posted, and the engine is torn
 * down only after its thread has ended; the next connect then builds a new session.
 */
#include "keelway/vpn/vpn_engine.h"

#include <event2/event.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <utility>

#include "keelway/common/common_utils.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/vpn/ping.h"
#include "keelway/vpn/quic_connector.h"
#include "keelway/vpn/vpn_client_session.h"

namespace hc {

namespace {

// Number of the next handle, used only as the log prefix; the first handle gets 0 and fetch_add
// keeps numbers distinct when handles are created on several threads.
std::atomic<int> g_next_vpn_id{0};

// Guards g_dns_makers, which one thread may set while another is constructing a session that reads
// it.
std::mutex g_dns_makers_mutex;
TunnelDnsMakers g_dns_makers;

// Indexed directly with the state value in log lines, so the order must follow the numeric values
// of the session states.
constexpr const char* STATE_NAMES[] = {"VPN_SS_DISCONNECTED",     "VPN_SS_CONNECTING", "VPN_SS_CONNECTED",
                                       "VPN_SS_WAITING_RECOVERY", "VPN_SS_RECOVERING", "VPN_SS_WAITING_FOR_NETWORK"};
constexpr const char* EVENT_NAMES[] = {"CE_DO_CONNECT",      "CE_RETRY_CONNECT",    "CE_PING_READY",
                                       "CE_PING_FAIL",       "CE_CLIENT_READY",     "CE_CLIENT_DISCONNECTED",
                                       "CE_DO_RECOVERY",     "CE_SHUTDOWN",         "CE_NETWORK_CHANGE",
                                       "CE_START_LISTENING", "CE_ABANDON_ENDPOINT", "CE_COMPLETE_REQUEST"};

// These defaults replace fields left at zero in the upstream configuration; connect_task applies
// them.
constexpr uint32_t DEFAULT_PING_TIMEOUT_MS = 5000;
constexpr uint32_t DEFAULT_CONNECTION_TIMEOUT_MS = 30000;
constexpr uint32_t DEFAULT_HEALTH_CHECK_TIMEOUT_MS = 7000;
// Also replaces a factor below 1 or one that is not a number, not just zero.
constexpr float DEFAULT_RECOVERY_BACKOFF_FACTOR = 1.3f;
constexpr uint32_t DEFAULT_MAX_RECOVERY_TIME_MS = 10000;
constexpr uint32_t DEFAULT_MAX_RECOVERY_ATTEMPTS = 30;

// The payload of an event is untyped, so this cast is valid only for events that carry an error or
// null. A network change carries a VpnNetworkState instead, and its rows must use actions and
// conditions that do not come through here.
const VpnError* as_error(void* data) {
    return static_cast<const VpnError*>(data);
}

// Builds the log form of an endpoint; a null name and an unset address family both have a
// placeholder, so a blank endpoint can be logged too.
std::string endpoint_text(const VpnEndpoint& endpoint) {
    SocketAddress address(reinterpret_cast<const sockaddr*>(&endpoint.address));
    return fmt::format("name={}, address={}", endpoint.name != nullptr ? endpoint.name : "<null>",
                       vpn_address_family(endpoint.address) != 0 ? address.str() : std::string("<none>"));
}

// The production client session: a VpnClientSession.
class SessionAdapter : public VpnEngineSession {
public:
    // The makers are read once, under the lock, so a later change of the defaults reaches only
    // sessions constructed after it.
    explicit SessionAdapter(const VpnClient::Parameters& parameters) : session_(parameters) {
        std::scoped_lock lock(g_dns_makers_mutex);
        session_.set_dns_makers(g_dns_makers);
    }

    void set_parameters(const VpnClient::Parameters& parameters) override { session_.set_parameters(parameters); }
    VpnError init(const VpnSettings& settings) override { return session_.init(settings); }
    void deinit() override { session_.deinit(); }
    void update_exclusions(VpnMode mode, const char* text, size_t length) override {
        session_.update_exclusions(mode, text, length);
    }
    VpnError connect(VpnClientUpstreamConfig config, std::optional<std::chrono::milliseconds> timeout) override {
        return session_.connect(std::move(config), timeout);
    }
    void disconnect() override { session_.disconnect(); }
    VpnError listen(std::shared_ptr<ClientListener> listener, VpnClientListenerSettings settings) override {
        return session_.listen(std::move(listener), std::move(settings));
    }
    void finalize_disconnect() override { session_.finalize_disconnect(); }
    void process_client_packets(VpnPacket* packets, size_t count) override {
        session_.process_client_packets(packets, count);
    }
    void reset_connections(int uid) override { session_.reset_connections(uid); }
    // Does nothing without a tunnel, as the other per-connection calls on the tunnel do: there is
    // no connection table to look the id up in.
    void reset_connection(uint64_t client_id) override {
        if (session_.tunnel() != nullptr) {
            session_.reset_connection(client_id);
        }
    }
    // An empty result means that no action could be settled, which is also the answer when there
    // is no tunnel; complete_request_task passes it on as it is.
    std::optional<VpnConnectAction> finalize_connect_action(const VpnConnectRequestResult& answer) override {
        return session_.tunnel() != nullptr ? session_.tunnel()->finalize_connect_action(answer) : std::nullopt;
    }
    void complete_connect_request(uint64_t client_id, std::optional<VpnConnectAction> action) override {
        if (session_.tunnel() != nullptr) {
            session_.tunnel()->complete_connect_request(client_id, action);
        }
    }
    void reject_connect_request(uint64_t client_id) override { session_.reject_connect_request(client_id); }
    bool can_complete_without_endpoint(uint64_t client_id) override {
        return session_.tunnel() != nullptr && session_.tunnel()->can_complete_without_endpoint(client_id);
    }
    void do_health_check() override { session_.do_health_check(); }
    EndpointConnectionStats endpoint_connection_stats() const override { return session_.endpoint_connection_stats(); }
    // Prefers the protocol the live endpoint upstream reports and falls back to the configured
    // main protocol when there is no upstream or it has no protocol configuration. The const_cast
    // is needed because client() is reached through a non-const session.
    int endpoint_protocol() const override {
        const VpnClient& c = const_cast<VpnClientSession&>(session_).client();
        if (c.endpoint_upstream != nullptr && c.endpoint_upstream->protocol_config().has_value()) {
            return int(c.endpoint_upstream->protocol_config()->type);
        }
        return int(c.upstream_config.main_protocol.type);
    }
    // Gives 0 when no endpoint upstream exists.
    int key_exchange_group() const override {
        const VpnClient& c = const_cast<VpnClientSession&>(session_).client();
        return c.endpoint_upstream != nullptr ? c.endpoint_upstream->get_key_exchange_group() : 0;
    }
    void handle_sleep() override { session_.handle_sleep(); }
    void handle_wake() override { session_.handle_wake(); }
    void on_network_change() override { session_.on_network_change(); }
    void update_bypass_ip_availability() override { session_.update_bypass_ip_availability(); }
    bool killswitch_enabled() const override {
        return const_cast<VpnClientSession&>(session_).client().killswitch_enabled;
    }
    // Takes ownership of a connection left over from the ping. The pointer is untyped, so the quic
    // flag must match what it really points to. Only the matching slot is filled and the other one
    // keeps its content, which is why pinger_handler empties both slots first.
    void hold_ping_connection(void* connection, bool quic) override {
        VpnClient& c = session_.client();
        if (quic) {
            c.endpoint_quic_result.reset(static_cast<QuicConnectorResult*>(connection));
        } else {
            c.endpoint_tcp_socket.reset(static_cast<TcpSocket*>(connection));
        }
    }
    void drop_held_connections() override {
        session_.client().endpoint_tcp_socket.reset();
        session_.client().endpoint_quic_result.reset();
    }
    // run_client_connect chooses the main protocol by this answer, so a stale QUIC result left in
    // the slot would steer the next connect.
    bool holds_quic_connection() const override {
        return const_cast<VpnClientSession&>(session_).client().endpoint_quic_result != nullptr;
    }
    SocketAddress listening_address() const override {
        return const_cast<VpnClientSession&>(session_).client().listening_address;
    }

private:
    VpnClientSession session_;
};

// Wraps the C-style pinger behind an opaque handle, so the engine can be given another pinger
// through its seams.
class LocationsPingerAdapter : public VpnEnginePinger {
public:
    void* start(const LocationsPingerSettings& settings, LocationsPingerHandler handler, void* arg, VpnEventLoop* loop,
                VpnNetworkManager* network_manager) override {
        return locations_pinger_start(&settings, handler, arg, loop, network_manager);
    }
    // Stops and destroys in one step, so the handle is dead afterwards; callers set their pinger_
    // to null before they pass it in.
    void stop(void* pinger) override {
        auto* p = static_cast<LocationsPinger*>(pinger);
        locations_pinger_stop(p);
        locations_pinger_destroy(p);
    }
};

// Owns one scheduled task. A callback that is already firing calls release() before it drops the
// timer, as recovery_task does, because its task no longer waits in the loop.
class LoopTimer : public VpnEngineTimer {
public:
    explicit LoopTimer(event_loop::ScopedTaskId task) : task_(std::move(task)) {}
    void release() override { task_.release(); }

private:
    event_loop::ScopedTaskId task_;
};

// The default time source and timer factory, used when the seams bring no clock. Recovery
// arithmetic goes through it, so a substitute clock controls both the timestamps and the waits.
class MonotonicClock : public VpnEngineClock {
public:
    int64_t now_ns() override { return monotonic_time_ns(); }
    std::unique_ptr<VpnEngineTimer> schedule(VpnEventLoop* loop, uint32_t delay_ms,
                                             std::function<void()> callback) override {
        return std::make_unique<LoopTimer>(event_loop::schedule(loop, std::move(callback), delay_ms));
    }
};

}  // namespace

// The settings of vpn_open with their texts owned, for the sessions made after a stop.
struct Vpn::SettingsCopy {
    // Its pointers lead into the strings below, so this object must stay where it was built: a
    // member-wise copy would still point into the source.
    VpnSettings settings;
    std::string exclusions;
    std::optional<std::string> buffer_directory;
    std::optional<std::string> scannable_ports;
    std::optional<std::string> session_cache_path;

    // Starts from a plain copy of the struct, whose pointers still belong to the caller, and then
    // redirects each text to an owned string. Optional texts that are null stay null.
    explicit SettingsCopy(const VpnSettings& s) : settings(s) {
        if (s.exclusions.data != nullptr) {
            exclusions.assign(s.exclusions.data, s.exclusions.size);
        }
        // Set even when the caller gave no exclusions: the pointer then leads to an empty string
        // and the size is 0, so readers do not meet a null pointer.
        settings.exclusions.data = exclusions.data();
        settings.exclusions.size = uint32_t(exclusions.size());
        if (s.buffer_directory != nullptr) {
            buffer_directory = s.buffer_directory;
            settings.buffer_directory = buffer_directory->c_str();
        }
        if (s.exclusions_scannable_ports != nullptr) {
            scannable_ports = s.exclusions_scannable_ports;
            settings.exclusions_scannable_ports = scannable_ports->c_str();
        }
        if (s.ssl_session_cache_path != nullptr) {
            session_cache_path = s.ssl_session_cache_path;
            settings.ssl_session_cache_path = session_cache_path->c_str();
        }
    }
};

// Process-wide setting; a session reads it in its constructor, so existing sessions keep what they
// were given.
void vpn_set_default_dns_makers(TunnelDnsMakers makers) {
    std::scoped_lock lock(g_dns_makers_mutex);
    g_dns_makers = makers;
}

// For member functions; SELF_LOG is the same for static callbacks, which reach the handle through
// a local named self. The __VA_OPT__ part drops the comma when a message has no arguments.
#define VPN_LOG(level_, format_, ...) HC_LOG(log_, level_, "[{}] " format_, id_ __VA_OPT__(, ) __VA_ARGS__)
#define SELF_LOG(level_, format_, ...) HC_LOG(self->log_, level_, "[{}] " format_, self->id_ __VA_OPT__(, ) __VA_ARGS__)

// Builds the whole behaviour of the engine as rows. Within one state and event the conditioned
// rows stand above the unconditional one, and the rows for any state stand last, so specific cases
// are listed before general ones. Keep that order when adding a row, or a general row may take an
// event meant for a narrower one.
static std::vector<FsmTransition> transition_table() {
    using namespace vpn_fsm;
    constexpr int32_t ANY = FsmTransition::ANY_SOURCE_STATE;
    constexpr int32_t STAY = FsmTransition::SAME_TARGET_STATE;
    // Attaches raise_state to rows that name a target state and leaves it off rows that stay. The
    // application therefore hears about state changes and not about events handled in place.
    auto row = [](int32_t from, int32_t event, FsmTransition::Condition condition, FsmTransition::Action action,
                  int32_t to) {
        return FsmTransition{from, event, condition, action, to, to == STAY ? nullptr : &Vpn::raise_state};
    };
    // Example: a failed ping while connecting is checked for a fatal error, then for recovery
    // being enabled, then for no attempts left, and only if none holds does the last row retry.
    // The first and third cases end in DISCONNECTED, the second in WAITING_RECOVERY, and the retry
    // stays in CONNECTING.
    return {
        // 1-5
        row(VPN_SS_DISCONNECTED, CE_DO_CONNECT, nullptr, &Vpn::run_ping, VPN_SS_CONNECTING),
        row(VPN_SS_DISCONNECTED, CE_CLIENT_DISCONNECTED, nullptr, nullptr, STAY),
        row(VPN_SS_DISCONNECTED, CE_SHUTDOWN, nullptr, &Vpn::do_disconnect, STAY),
        row(VPN_SS_DISCONNECTED, CE_START_LISTENING, nullptr, &Vpn::on_wrong_listen_state, STAY),
        row(VPN_SS_DISCONNECTED, CE_NETWORK_CHANGE, nullptr, nullptr, STAY),
        // 6-22
        row(VPN_SS_CONNECTING, CE_RETRY_CONNECT, nullptr, &Vpn::run_ping, STAY),
        row(VPN_SS_CONNECTING, CE_PING_READY, nullptr, &Vpn::connect_client, STAY),
        row(VPN_SS_CONNECTING, CE_PING_FAIL, &Vpn::is_fatal_error, &Vpn::complete_connect, VPN_SS_DISCONNECTED),
        row(VPN_SS_CONNECTING, CE_PING_FAIL, &Vpn::recovery_enabled, &Vpn::prepare_for_recovery,
            VPN_SS_WAITING_RECOVERY),
        row(VPN_SS_CONNECTING, CE_PING_FAIL, &Vpn::no_attempts_left, &Vpn::complete_connect, VPN_SS_DISCONNECTED),
        row(VPN_SS_CONNECTING, CE_PING_FAIL, nullptr, &Vpn::retry_connect, STAY),
        row(VPN_SS_CONNECTING, CE_CLIENT_READY, nullptr, &Vpn::complete_connect, VPN_SS_CONNECTED),
        row(VPN_SS_CONNECTING, CE_CLIENT_DISCONNECTED, &Vpn::is_fatal_error, &Vpn::complete_connect,
            VPN_SS_DISCONNECTED),
        row(VPN_SS_CONNECTING, CE_CLIENT_DISCONNECTED, &Vpn::recovery_enabled, &Vpn::prepare_for_recovery,
            VPN_SS_WAITING_RECOVERY),
        row(VPN_SS_CONNECTING, CE_CLIENT_DISCONNECTED, &Vpn::no_attempts_left, &Vpn::complete_connect,
            VPN_SS_DISCONNECTED),
        row(VPN_SS_CONNECTING, CE_CLIENT_DISCONNECTED, nullptr, &Vpn::retry_connect, STAY),
        row(VPN_SS_CONNECTING, CE_ABANDON_ENDPOINT, &Vpn::is_fatal_error, &Vpn::complete_connect, VPN_SS_DISCONNECTED),
        row(VPN_SS_CONNECTING, CE_ABANDON_ENDPOINT, nullptr, &Vpn::retry_connect, STAY),
        row(VPN_SS_CONNECTING, CE_NETWORK_CHANGE, &Vpn::no_attempts_left, &Vpn::fail_no_attempts, VPN_SS_DISCONNECTED),
        row(VPN_SS_CONNECTING, CE_NETWORK_CHANGE, &Vpn::network_lost, &Vpn::do_disconnect, VPN_SS_WAITING_FOR_NETWORK),
        // The record of a network change is a network state, never an error.
        row(VPN_SS_CONNECTING, CE_NETWORK_CHANGE, &Vpn::recovery_enabled, &Vpn::prepare_for_recovery_no_record,
            VPN_SS_WAITING_RECOVERY),
        row(VPN_SS_CONNECTING, CE_NETWORK_CHANGE, nullptr, &Vpn::retry_connect, STAY),
        // 23-26
        row(VPN_SS_CONNECTED, CE_NETWORK_CHANGE, &Vpn::network_lost, &Vpn::do_disconnect, VPN_SS_WAITING_FOR_NETWORK),
        row(VPN_SS_CONNECTED, CE_NETWORK_CHANGE, nullptr, &Vpn::prepare_for_recovery_no_record,
            VPN_SS_WAITING_RECOVERY),
        row(VPN_SS_CONNECTED, CE_ABANDON_ENDPOINT, &Vpn::is_fatal_error, &Vpn::do_disconnect, VPN_SS_DISCONNECTED),
        row(VPN_SS_CONNECTED, CE_ABANDON_ENDPOINT, nullptr, &Vpn::prepare_for_recovery, VPN_SS_WAITING_RECOVERY),
        // 27-33
        row(VPN_SS_WAITING_RECOVERY, CE_NETWORK_CHANGE, &Vpn::network_lost, &Vpn::do_disconnect,
            VPN_SS_WAITING_FOR_NETWORK),
        row(VPN_SS_WAITING_RECOVERY, CE_NETWORK_CHANGE, nullptr, &Vpn::run_ping, VPN_SS_RECOVERING),
        row(VPN_SS_WAITING_RECOVERY, CE_DO_RECOVERY, &Vpn::needs_ping, &Vpn::run_ping, VPN_SS_RECOVERING),
        row(VPN_SS_WAITING_RECOVERY, CE_DO_RECOVERY, nullptr, &Vpn::connect_client, VPN_SS_RECOVERING),
        row(VPN_SS_WAITING_RECOVERY, CE_CLIENT_DISCONNECTED, &Vpn::is_fatal_error, &Vpn::disconnect_with_error,
            VPN_SS_DISCONNECTED),
        row(VPN_SS_WAITING_RECOVERY, CE_CLIENT_DISCONNECTED, nullptr, nullptr, STAY),
        row(VPN_SS_WAITING_RECOVERY, CE_ABANDON_ENDPOINT, &Vpn::is_fatal_error, &Vpn::do_disconnect,
            VPN_SS_DISCONNECTED),
        // 34-41
        row(VPN_SS_RECOVERING, CE_NETWORK_CHANGE, &Vpn::network_lost, &Vpn::do_disconnect, VPN_SS_WAITING_FOR_NETWORK),
        row(VPN_SS_RECOVERING, CE_NETWORK_CHANGE, nullptr, &Vpn::prepare_for_recovery_no_record,
            VPN_SS_WAITING_RECOVERY),
        row(VPN_SS_RECOVERING, CE_PING_READY, nullptr, &Vpn::reconnect_client, STAY),
        row(VPN_SS_RECOVERING, CE_PING_FAIL, &Vpn::is_fatal_error, &Vpn::do_disconnect, VPN_SS_DISCONNECTED),
        row(VPN_SS_RECOVERING, CE_PING_FAIL, nullptr, &Vpn::prepare_for_recovery, VPN_SS_WAITING_RECOVERY),
        row(VPN_SS_RECOVERING, CE_CLIENT_READY, nullptr, &Vpn::finalize_recovery, VPN_SS_CONNECTED),
        row(VPN_SS_RECOVERING, CE_ABANDON_ENDPOINT, &Vpn::is_fatal_error, &Vpn::do_disconnect, VPN_SS_DISCONNECTED),
        row(VPN_SS_RECOVERING, CE_ABANDON_ENDPOINT, nullptr, &Vpn::prepare_for_recovery, VPN_SS_WAITING_RECOVERY),
        // 42-45
        row(VPN_SS_WAITING_FOR_NETWORK, CE_NETWORK_CHANGE, &Vpn::network_lost, nullptr, STAY),
        row(VPN_SS_WAITING_FOR_NETWORK, CE_NETWORK_CHANGE, &Vpn::was_connected, &Vpn::prepare_for_recovery_no_record,
            VPN_SS_WAITING_RECOVERY),
        row(VPN_SS_WAITING_FOR_NETWORK, CE_NETWORK_CHANGE, &Vpn::no_attempts_left, &Vpn::fail_no_attempts,
            VPN_SS_DISCONNECTED),
        row(VPN_SS_WAITING_FOR_NETWORK, CE_NETWORK_CHANGE, nullptr, &Vpn::retry_connect, VPN_SS_CONNECTING),
        // 46-54
        row(ANY, CE_CLIENT_DISCONNECTED, &Vpn::is_fatal_error, &Vpn::disconnect_with_error, VPN_SS_DISCONNECTED),
        row(ANY, CE_CLIENT_DISCONNECTED, nullptr, &Vpn::prepare_for_recovery, VPN_SS_WAITING_RECOVERY),
        row(ANY, CE_SHUTDOWN, nullptr, &Vpn::do_disconnect, VPN_SS_DISCONNECTED),
        row(ANY, CE_DO_CONNECT, nullptr, &Vpn::on_wrong_connect_state, VPN_SS_DISCONNECTED),
        row(ANY, CE_START_LISTENING, nullptr, &Vpn::start_listening, STAY),
        row(ANY, CE_COMPLETE_REQUEST, &Vpn::can_complete_request, &Vpn::complete_request, STAY),
        row(ANY, CE_COMPLETE_REQUEST, &Vpn::postponement_window_open, &Vpn::postpone_request, STAY),
        row(ANY, CE_COMPLETE_REQUEST, &Vpn::kill_switch_enabled, &Vpn::reject_request, STAY),
        row(ANY, CE_COMPLETE_REQUEST, nullptr, &Vpn::bypass_until_connected, STAY),
    };
}

// Counts the rows of a freshly built table, not the pairs of state and event, of which several
// rows can share one.
size_t vpn_transition_count() {
    return transition_table().size();
}

// The machine and later the session keep a raw pointer to this object, so it must not move. Seams
// left empty get the production clock and pinger. The session comes last because its parameters
// need the loop and the network manager.
Vpn::Vpn(const VpnSettings& settings, VpnEngineSeams seams)
    : fsm_(FsmParameters{VPN_SS_DISCONNECTED, transition_table(), this, "VPNCORE", STATE_NAMES, EVENT_NAMES}),
      loop_(vpn_event_loop_create()),
      network_manager_(vpn_network_manager_create()),
      id_(g_next_vpn_id.fetch_add(1)),
      seams_(std::move(seams)),
      clock_(seams_.clock != nullptr ? seams_.clock : std::make_shared<MonotonicClock>()),
      pinger_impl_(seams_.pinger != nullptr ? seams_.pinger : std::make_shared<LocationsPingerAdapter>()),
      settings_(std::make_unique<SettingsCopy>(settings)) {
    handler_ = settings.handler;
    make_session();
}

Vpn::~Vpn() {
    // The pinger and the session go first, since both were given the loop and the network manager
    // destroyed further down.
    if (pinger_ != nullptr) {
        pinger_impl_->stop(std::exchange(pinger_, nullptr));
    }
    session_.reset();
    // Timers refer to tasks on the loop and so must be dropped while it still exists.
    recovery_.task.reset();
    postponement_timer_.reset();
    for (auto& [id, task] : posted_) {
        task.release();
    }
    posted_.clear();
    exclusions_task_.release();
    if (loop_ != nullptr) {
        vpn_event_loop_destroy(std::exchange(loop_, nullptr));
    }
    if (network_manager_ != nullptr) {
        // Reached through the network manager, so it has to happen before that object is
        // destroyed.
        socket_manager_clear(network_manager_->socket);
        vpn_network_manager_destroy(network_manager_);
    }
}

// Both callbacks are static and get this object back through their argument. The loop pointer is
// the current one, so the result goes stale once stop_engine has destroyed the loop; connect_task
// builds a new set for that reason.
VpnClient::Parameters Vpn::client_parameters() {
    VpnClient::Parameters p;
    p.ev_loop = loop_;
    p.network_manager = network_manager_;
    p.handler = {&Vpn::client_handler, this};
    p.cert_verify_handler = {&Vpn::ssl_verify_callback, this};
    return p;
}

// Replaces the session, shutting the old one down first. The new session is not initialised here:
// init() must follow before it is used, as connect_task does.
void Vpn::make_session() {
    if (session_ != nullptr) {
        session_->deinit();
        session_.reset();
    }
    VpnClient::Parameters p = client_parameters();
    session_ = seams_.make_session ? seams_.make_session(p) : std::make_unique<SessionAdapter>(p);
    session_spent_ = false;
}

// Calls the application synchronously on the current thread. Events are passed by pointer, so the
// handler can write an answer into them, as the certificate check expects. Without a handler this
// does nothing.
void Vpn::raise(VpnEvent what, void* data) {
    if (handler_.func != nullptr) {
        handler_.func(handler_.arg, what, data);
    }
}

// Stands in front of the application's handler and measures how long it runs, because a slow
// handler holds up the thread that raised the event.
void Vpn::profiling_handler(void* arg, VpnEvent what, void* data) {
    auto* record = static_cast<ProfilingRecord*>(arg);
    if (record->handler.func == nullptr) {
        return;
    }
    // Client output is forwarded without timing.
    if (what == VPN_EVENT_CLIENT_OUTPUT) {
        record->handler.func(record->handler.arg, what, data);
        return;
    }
    int64_t start = monotonic_time_ns();
    record->handler.func(record->handler.arg, what, data);
    int64_t elapsed = monotonic_time_ns() - start;
    uint32_t threshold = get_profiling_threshold_ns();
    // Both values are in nanoseconds and are cut to whole milliseconds only for the message: a run
    // of 2,700,000 ns is logged as 2 ms.
    if (elapsed > int64_t(threshold)) {
        Vpn* self = record->vpn;
        SELF_LOG(LOG_LEVEL_WARN, "Handler for {} ran for {} ms, threshold: {} ms", enum_name(what), elapsed / 1'000'000,
                 threshold / 1'000'000);
    }
}

// Runs the matching row at once, on the caller's thread. An action that needs a follow-up event
// posts it instead, so that the current transition, including its state change and report, ends
// first.
void Vpn::feed(vpn_fsm::ConnectEvent event, void* data) {
    fsm_.perform_transition(event, data);
}

// Queues work for the engine thread and keeps its handle in posted_, so teardown can deal with
// tasks that have not run. Without a loop the task is dropped.
void Vpn::post(std::function<void()> task) {
    if (loop_ == nullptr) {
        return;
    }
    // The task needs its own id to find its entry in posted_, but the id is known only after
    // submission. The shared slot carries it into the lambda; -1 stands for not yet known.
    auto slot = std::make_shared<TaskId>(-1);
    event_loop::ScopedTaskId handle = event_loop::submit(loop_, [this, slot, task = std::move(task)] {
        // Takes its own entry out and releases the handle before running, since the task is no
        // longer pending and may itself post new ones.
        auto node = posted_.extract(*slot);
        if (!node.empty()) {
            node.mapped().release();
        }
        task();
    });
    // An empty handle means the loop did not take the task, and then there is nothing to record.
    if (handle.has_value()) {
        *slot = *handle.id();
        posted_.emplace(*handle.id(), std::move(handle));
    }
}

// The event carries no payload, so conditions and actions that look for an error see only what
// pending_error_ holds when the event is handled.
void Vpn::post_event(vpn_fsm::ConnectEvent event) {
    post([this, event] { feed(event, nullptr); });
}

// Overwrites an earlier error. Actions that receive an error with their event do the opposite and
// keep the one already pending, so the first cause is what gets reported.
void Vpn::record_error(VpnError error) {
    pending_error_ = error;
}

// Engine thread.

bool Vpn::run_event_loop() {
    VPN_LOG(LOG_LEVEL_INFO, "Starting event loop...");
    // The loop is null after stop_engine, so a restart makes a new one here, while the first start
    // uses the loop made by the constructor.
    if (loop_ == nullptr) {
        loop_ = vpn_event_loop_create();
        if (loop_ == nullptr) {
            VPN_LOG(LOG_LEVEL_ERROR, "Failed to create event loop");
            return false;
        }
    }
    // The thread and the probe work on this local pointer, so they stay with the loop of this
    // start.
    VpnEventLoop* loop = loop_;
    // The start probe is queued before the thread exists: a run that fails finalises it,
    // so the wait below ends either way.
    struct Probe {
        // Tells two endings apart: done is set when the task is finalised, ran only when its body
        // executed. Done without ran means that the loop gave the task up unexecuted.
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        bool ran = false;
    };
    auto probe = std::make_shared<Probe>();
    // The task interface carries one raw pointer, so a shared_ptr on the heap serves as the
    // argument. The finaliser deletes it, and the probe lives until both the task and this
    // function have let go.
    auto* holder = new std::shared_ptr<Probe>(probe);
    VpnEventLoopTask task{holder,
                          [](void* arg, TaskId) {
                              auto& p = **static_cast<std::shared_ptr<Probe>*>(arg);
                              std::scoped_lock lock(p.mutex);
                              p.ran = true;
                          },
                          [](void* arg) {
                              auto* h = static_cast<std::shared_ptr<Probe>*>(arg);
                              {
                                  // The inner scope unlocks before the holder is deleted: the
                                  // waiter may already have dropped its reference, and the delete
                                  // would then destroy a mutex that is still locked.
                                  std::scoped_lock lock((*h)->mutex);
                                  (*h)->done = true;
                              }
                              (*h)->done_cv.notify_all();
                              delete h;
                          }};
    // A negative id means that the task was not queued, and the wait below is then skipped because
    // no finaliser is known to be coming.
    bool queued = vpn_event_loop_submit(loop, task) >= 0;
    auto run = seams_.run_loop ? seams_.run_loop : std::function<int(VpnEventLoop*)>(&vpn_event_loop_run);
    thread_ = std::thread([this, loop, run] {
        // Published for the time the loop runs and cleared at the end, so the stored id matches a
        // thread only while the engine is running on it.
        engine_thread_id_.store(std::this_thread::get_id());
        int result = run(loop);
        if (result != 0) {
            VPN_LOG(LOG_LEVEL_ERROR, "Event loop run returned {}, shutting down", result);
            // Recorded before the shutdown event so that the state report can carry it. In
            // DISCONNECTED the shutdown row stays in place, and no state event is raised for this
            // failure.
            record_error({VPN_EC_EVENT_LOOP_FAILURE, "Event loop run error"});
            feed(vpn_fsm::CE_SHUTDOWN, nullptr);
            // A waiter for the start must not stay blocked on a loop that never ran.
            vpn_event_loop_finalize_exit(loop);
        }
        engine_thread_id_.store(std::thread::id{});
    });
    bool ran = false;
    if (queued) {
        std::unique_lock lock(probe->mutex);
        probe->done_cv.wait(lock, [&] { return probe->done; });
        // Stays false when the probe was finalised without running, which takes the failure path
        // below.
        ran = probe->ran;
    }
    if (ran) {
        VPN_LOG(LOG_LEVEL_INFO, "Event loop has been started");
        return true;
    }
    VPN_LOG(LOG_LEVEL_ERROR, "Event loop did not start");
    // The thread is joined before returning, since assigning a new std::thread over one that is
    // still joinable on the next start would terminate the process.
    vpn_event_loop_stop(loop);
    thread_.join();
    return false;
}

// Prepares session and configuration, normalises the settings and then starts the state machine.
// Later steps read upstream_config_ without checking it, so this has to come before them.
void Vpn::connect_task(AutoVpnUpstreamConfig config, uint32_t attempts, bool recovery_on_failure) {
    // stop_engine finalises the session and marks it spent; such a session is replaced and
    // initialised from the owned copy of the settings, as the caller's texts may be gone.
    if (session_spent_) {
        make_session();
        VpnError e = session_->init(settings_->settings);
        if (e.code != VPN_EC_NOERROR) {
            VPN_LOG(LOG_LEVEL_ERROR, "Failed to prepare the client session: {} ({})", e.text != nullptr ? e.text : "",
                    e.code);
        }
    }
    // Done for a reused session too, because the loop may be newer than the session.
    session_->set_parameters(client_parameters());
    upstream_config_ = std::move(config);
    VpnUpstreamConfig& c = *upstream_config_;
    // From here to the attempt limit, zero means not set and is replaced by a default.
    if (c.ping_timeout_ms == 0) {
        c.ping_timeout_ms = DEFAULT_PING_TIMEOUT_MS;
    }
    if (c.connection_timeout_ms == 0) {
        c.connection_timeout_ms = DEFAULT_CONNECTION_TIMEOUT_MS;
    }
    if (c.health_check_timeout_ms == 0) {
        c.health_check_timeout_ms = DEFAULT_HEALTH_CHECK_TIMEOUT_MS;
    }
    // A health check may not outlast the connection timeout: with the check unset and a connection
    // timeout of 5000, the default 7000 is cut to 5000.
    c.health_check_timeout_ms = std::min(c.health_check_timeout_ms, c.connection_timeout_ms);
    // The negated comparison also catches a value that is not a number, for which every comparison
    // is false. A factor below 1 would make the waits shrink instead of grow.
    if (!(c.recovery_backoff_factor >= 1.0f)) {
        c.recovery_backoff_factor = DEFAULT_RECOVERY_BACKOFF_FACTOR;
    }
    if (c.max_recovery_time_ms == 0) {
        c.max_recovery_time_ms = DEFAULT_MAX_RECOVERY_TIME_MS;
    }
    if (c.max_recovery_attempts == 0) {
        c.max_recovery_attempts = DEFAULT_MAX_RECOVERY_ATTEMPTS;
    }
    attempts_left_ = attempts;
    recovery_on_failure_ = recovery_on_failure;
    // The first ping counts as an attempt. With 3 attempts and no recovery, 2 are left here; two
    // failures lower that to 1 and 0, and the third failure finds 0 and ends the connect. A count
    // of 0 is left alone because it is unsigned, and it behaves like 1.
    if (!recovery_on_failure_ && attempts_left_ > 0) {
        --attempts_left_;
    }
    feed(vpn_fsm::CE_DO_CONNECT, nullptr);
}

// Raises the event in every case, so a caller waiting for statistics gets an answer: figures when
// connected, an invalid-state error otherwise.
void Vpn::endpoint_stats_task() {
    VpnEndpointConnectionStatsEvent event;
    if (state() == VPN_SS_CONNECTED) {
        EndpointConnectionStats stats = session_->endpoint_connection_stats();
        event.protocol = session_->endpoint_protocol();
        event.rtt_us = stats.rtt_us;
        event.loss_ratio = stats.loss_ratio;
    } else {
        VPN_LOG(LOG_LEVEL_DEBUG, "Can't get endpoint connection statistics in unsuitable state: {}",
                STATE_NAMES[state()]);
        event.error = {VPN_EC_INVALID_STATE, "Invalid state"};
    }
    raise(VPN_EVENT_ENDPOINT_CONNECTION_STATS, &event);
}

void Vpn::network_change_task(VpnNetworkState network_state) {
    session_->on_network_change();
    // Set before the event is fed, and kept through WAITING_RECOVERY, so that needs_ping asks for
    // a new ping instead of reusing an endpoint chosen on the old network.
    network_changed_ = true;
    // The pointer leads to this function's parameter, which is enough because the transition
    // finishes before feed returns.
    feed(vpn_fsm::CE_NETWORK_CHANGE, &network_state);
}

// Settles the action first and then lets the state decide between completing, postponing,
// rejecting and bypassing. The request lives on this stack, so an action that keeps it must copy
// the fields.
void Vpn::complete_request_task(const VpnConnectRequestResult& answer) {
    VPN_LOG(LOG_LEVEL_DEBUG, "ID={} action={} appname={}", answer.id, enum_name(answer.action),
            answer.appname != nullptr ? answer.appname : "");
    vpn_fsm::ConnectRequest request;
    request.id = answer.id;
    request.action = session_->finalize_connect_action(answer);
    request.appname = answer.appname != nullptr ? answer.appname : "";
    request.uid = answer.uid;
    feed(vpn_fsm::CE_COMPLETE_REQUEST, &request);
}

// Removes the endpoint from the location and decides what that means for the connection. If others
// of its address family remain, only losing the current endpoint raises an event; if none remain,
// the location is given up.
void Vpn::abandon_task(const VpnEndpoint& abandoned) {
    bool current = selected_.has_value() && vpn_endpoint_equals(selected_->endpoint.get(), &abandoned);
    if (current) {
        // Clearing the selection makes needs_ping answer yes, so the next recovery attempt pings
        // for another endpoint.
        selected_.reset();
    }
    VpnLocation& location = upstream_config_->location;
    uint32_t kept = 0;
    // Compacts the list in place. With A, B, C and A abandoned, B moves to slot 0 and C to slot 1,
    // and the count becomes 2.
    for (uint32_t i = 0; i < location.endpoints_num; ++i) {
        if (vpn_endpoint_equals(&location.endpoints[i], &abandoned)) {
            vpn_endpoint_destroy(&location.endpoints[i]);
        } else {
            if (kept != i) {
                // A plain struct copy hands over the endpoint's pointers; blanking the source slot
                // leaves them with one owner.
                location.endpoints[kept] = location.endpoints[i];
                location.endpoints[i] = VpnEndpoint{};
            }
            ++kept;
        }
    }
    if (kept == location.endpoints_num) {
        VPN_LOG(LOG_LEVEL_DEBUG, "Abandoning endpoint is not found in upstream location");
    }
    location.endpoints_num = kept;
    int family = vpn_address_family(abandoned.address);
    bool found = false;
    // Looks for a remaining endpoint of the same address family as the abandoned one.
    for (uint32_t i = 0; i < location.endpoints_num; ++i) {
        if (vpn_address_family(location.endpoints[i].address) == family) {
            found = true;
            break;
        }
    }
    if (found) {
        // Losing an endpoint that is not in use changes only the list and leaves the connection
        // alone.
        if (!current) {
            return;
        }
        record_error({VPN_EC_ERROR, "Current endpoint is abandoned"});
        VPN_LOG(LOG_LEVEL_DEBUG, "{}", pending_error_->text);
        feed(vpn_fsm::CE_ABANDON_ENDPOINT, nullptr);
        return;
    }
    // An empty list is tested first, because then neither family has anything left and the general
    // text applies.
    const char* text = location.endpoints_num == 0 ? "Exhausted all endpoints in location"
                       : family == AF_INET         ? "Exhausted all IPv4 endpoints in location"
                                                   : "Exhausted all IPv6 endpoints in location";
    record_error({VPN_EC_LOCATION_UNAVAILABLE, text});
    VPN_LOG(LOG_LEVEL_INFO, "{}", text);
    // The rest, which can only be of another family, is given up along with the location.
    for (uint32_t i = 0; i < location.endpoints_num; ++i) {
        vpn_endpoint_destroy(&location.endpoints[i]);
    }
    location.endpoints_num = 0;
    feed(vpn_fsm::CE_ABANDON_ENDPOINT, nullptr);
}

// Certificate check of the client's TLS connections. Run on the engine thread for the
// endpoint session, and possibly on the DNS proxy's thread for DNS upstreams: it touches
// nothing of the handle but its handler.
int Vpn::ssl_verify_callback(const char* host, const sockaddr* peer, VpnCertVerifyRequest& request, void* arg) {
    auto* self = static_cast<Vpn*>(arg);
    VpnVerifyCertificateEvent event{request.cert, request.chain, request.endpoint ? 1 : 0, 0};
    // The application writes its verdict into event.result, and a value other than 0 rejects the
    // certificate.
    self->raise(VPN_EVENT_VERIFY_CERTIFICATE, &event);
    request.result = event.result;
    // This verdict also skips the name and address comparison below, and it is turned into 0 so
    // that the caller sees a plain acceptance.
    if (event.result == VPN_VERIFY_ACCEPT_UNCHECKED) {
        request.result = 0;
        return 1;
    }
    // Holds the application's verdict while the name check runs. A return of 1 needs both to
    // agree; when both fail, the name check's error replaces the one set here and decides the
    // alert.
    int accepted = 1;
    if (event.result != 0) {
        SELF_LOG(LOG_LEVEL_WARN, "Failed to verify certificate for host '{}'", host != nullptr ? host : "<null>");
        SELF_LOG(LOG_LEVEL_WARN, "{}", tls::dump_certificate_chain(request.cert, request.chain));
        // The handshake's alert comes from the error left in the store context: unknown CA.
        if (request.store_ctx != nullptr) {
            X509_STORE_CTX_set_error(request.store_ctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT);
        }
        accepted = 0;
    }
    SocketAddress address;
    // Other address families have no text form to compare with a certificate and are treated like
    // a missing peer.
    bool usable_peer = peer != nullptr && (peer->sa_family == AF_INET || peer->sa_family == AF_INET6);
    if (usable_peer) {
        address = SocketAddress(peer);
    }
    // A host name is tried first, and a mismatch still falls through to the address. With neither
    // host nor usable peer there is nothing to compare, so the application's verdict stands.
    if (host != nullptr) {
        if (request.cert != nullptr && tls_verify_cert_host(request.cert, host)) {
            return accepted;
        }
    } else if (!usable_peer) {
        return accepted;
    }
    // A certificate may name the server by address, so it can match here after the host name did
    // not.
    std::string ip = usable_peer ? address.host_str() : std::string();
    if (usable_peer && request.cert != nullptr && tls_verify_cert_ip(request.cert, ip.c_str())) {
        return accepted;
    }
    SELF_LOG(LOG_LEVEL_WARN, "Server host name or IP doesn't match certificate. Expected host: '{}', IP: '{}'",
             host != nullptr ? host : "<null>", usable_peer ? ip : std::string("<none>"));
    SELF_LOG(LOG_LEVEL_WARN, "{}", tls::dump_certificate_chain(request.cert, request.chain));
    // Certificate unknown: a rejection without a verification error gives that alert (the
    // host-mismatch error would give "bad certificate").
    if (request.store_ctx != nullptr) {
        X509_STORE_CTX_set_error(request.store_ctx, X509_V_OK);
    }
    return 0;
}

// Turns session callbacks into state machine events or application events. Only connecting and
// disconnecting reach the machine; the other known events pass their data on unchanged, and
// unknown ones are ignored.
void Vpn::client_handler(void* arg, int what, void* data) {
    auto* self = static_cast<Vpn*>(arg);
    switch (what) {
        case VCE_PROTECT_SOCKET:
            self->raise(VPN_EVENT_PROTECT_SOCKET, data);
            break;
        case VCE_VERIFY_CERTIFICATE:
            self->raise(VPN_EVENT_VERIFY_CERTIFICATE, data);
            break;
        case VCE_CONNECTED:
            // client_state_ is 0 without a connection, 1 once a connect has started and 2 when it
            // is ready. It is updated before the event is fed because the actions read it.
            self->client_state_ = 2;
            self->feed(vpn_fsm::CE_CLIENT_READY, nullptr);
            break;
        case VCE_DISCONNECTED:
        case VCE_ERROR:
            // At 0, stop_pinger_and_client skips the disconnect call for a client that has just
            // reported its own end.
            self->client_state_ = 0;
            // Only VCE_ERROR is taken to carry an error. A plain disconnect passes null, and
            // is_fatal_error then looks at pending_error_.
            self->feed(vpn_fsm::CE_CLIENT_DISCONNECTED, what == VCE_ERROR ? data : nullptr);
            break;
        case VCE_CLIENT_OUTPUT:
            self->raise(VPN_EVENT_CLIENT_OUTPUT, data);
            break;
        case VCE_CONNECT_REQUEST:
            self->raise(VPN_EVENT_CONNECT_REQUEST, data);
            break;
        case VCE_DNS_UPSTREAM_UNAVAILABLE:
            self->raise(VPN_EVENT_DNS_UPSTREAM_UNAVAILABLE, data);
            break;
        case VCE_TUNNEL_CONNECTION_STATS:
            self->raise(VPN_EVENT_TUNNEL_CONNECTION_STATS, data);
            break;
        case VCE_TUNNEL_CONNECTION_CLOSED:
            self->raise(VPN_EVENT_TUNNEL_CONNECTION_CLOSED, data);
            break;
        case VCE_CONNECTION_INFO:
            self->raise(VPN_EVENT_CONNECTION_INFO, data);
            break;
        case VCE_CHECK_LOCAL_NETWORK_PERMISSION:
            self->raise(VPN_EVENT_CHECK_LOCAL_NETWORK_PERMISSION, data);
            break;
        default:
            break;
    }
}

// Takes the ping result, stores a copy of the chosen endpoint and relay, hands the open connection
// to the session and reports success or failure to the machine. The result's connection must be
// held or released on each path, or it would leak.
void Vpn::pinger_handler(void* arg, const LocationsPingerResult* result) {
    auto* self = static_cast<Vpn*>(arg);
    if (result == nullptr) {
        return;
    }
    self->selected_.reset();
    // The slots for TCP and QUIC are separate, so a QUIC connection from an earlier ping would
    // otherwise survive next to a new TCP one and make run_client_connect choose QUIC.
    self->session_->drop_held_connections();
    // A negative time marks a failed ping.
    if (result->ms < 0) {
        VpnError error{VPN_EC_ERROR, "Failed to ping location"};
        SELF_LOG(LOG_LEVEL_WARN, "{}", error.text);
        ping_connection_release(result->connection, result->quic);
        // The error is a local variable; an action that needs it later copies it during this call.
        self->feed(vpn_fsm::CE_PING_FAIL, &error);
        return;
    }
    const VpnLocation& location = self->upstream_config_->location;
    const VpnEndpoint* found = nullptr;
    // The list can have shrunk since the ping began, as abandon_task edits it, so the endpoint is
    // looked up again before it is used. A null endpoint skips the loop and counts as not found.
    for (uint32_t i = 0; result->endpoint != nullptr && i < location.endpoints_num; ++i) {
        if (vpn_endpoint_equals(&location.endpoints[i], result->endpoint)) {
            found = &location.endpoints[i];
            break;
        }
    }
    if (found == nullptr) {
        VpnError error{VPN_EC_ERROR, "Best available endpoint wasn't found in location"};
        SELF_LOG(LOG_LEVEL_WARN, "{}: {}", error.text,
                 result->endpoint != nullptr ? endpoint_text(*result->endpoint) : std::string("<null>"));
        ping_connection_release(result->connection, result->quic);
        self->feed(vpn_fsm::CE_PING_FAIL, &error);
        return;
    }
    SelectedEndpoint selected;
    // Cloned so that the selection does not depend on the lifetime of the pinger's result.
    vpn_endpoint_clone(selected.endpoint.get(), result->endpoint);
    if (result->relay != nullptr) {
        selected.relay.emplace();
        vpn_relay_clone(selected.relay->get(), result->relay);
    }
    self->selected_ = std::move(selected);
    std::string relay_text = "none";
    if (result->relay != nullptr) {
        relay_text = SocketAddress(reinterpret_cast<const sockaddr*>(&result->relay->address)).str();
    }
    SELF_LOG(LOG_LEVEL_INFO, "Using endpoint: {}, relay={}, ping={}ms", endpoint_text(*result->endpoint), relay_text,
             result->ms);
    if (result->connection != nullptr) {
        self->session_->hold_ping_connection(result->connection, result->quic);
    }
    self->session_->update_bypass_ip_availability();
    // The state decides what follows: connect_client while connecting, reconnect_client while
    // recovering.
    self->feed(vpn_fsm::CE_PING_READY, nullptr);
}

// Actions.

void Vpn::stop_pinger_and_client() {
    // pinger_ is already null when stop() runs, so a nested or later call cannot stop the same
    // pinger twice.
    if (pinger_ != nullptr) {
        pinger_impl_->stop(std::exchange(pinger_, nullptr));
    }
    // State 0 needs no disconnect. Clearing the state afterwards makes a second call harmless.
    if (client_state_ == 1 || client_state_ == 2) {
        session_->disconnect();
        client_state_ = 0;
    }
}

// A start_ns of 0 means that no recovery is under way. Dropping the task calls off a planned
// attempt. The postponement window is left alone here and is closed by finalize_recovery, by its
// own timer or by stop_engine.
void Vpn::reset_recovery() {
    recovery_.start_ns = 0;
    recovery_.attempt_start_ns = 0;
    recovery_.to_next_ms = 0;
    recovery_.attempts = 0;
    recovery_.next_wait_ms = INITIAL_RECOVERY_WAIT_MS;
    recovery_.task.reset();
}

// Starts one ping round over the configured location. It serves the first connect, retries and
// recovery, and the answer arrives in pinger_handler.
void Vpn::run_ping(void* ctx, void*) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_TRACE, "...");
    if (self->pinger_ != nullptr) {
        self->pinger_impl_->stop(std::exchange(self->pinger_, nullptr));
    }
    const VpnUpstreamConfig& c = *self->upstream_config_;
    LocationsPingerSettings settings;
    settings.timeout_ms = c.ping_timeout_ms;
    settings.locations = &c.location;
    settings.location_count = 1;
    settings.rounds = 1;
    settings.use_tunnel_interfaces = false;
    settings.protocol = uint32_t(c.protocol);
    settings.anti_dpi = c.anti_dpi;
    // Keeps the connection opened by the ping, so that the session can take it over instead of
    // opening another.
    settings.keep_connections = true;
    // The last relay is offered again only during a recovery; a first connect or a plain retry
    // starts without one.
    if (self->selected_.has_value() && self->selected_->relay.has_value() && self->recovery_.start_ns != 0) {
        settings.relay = self->selected_->relay->get();
    }
    // Twice the sum of both timeouts: with the defaults, 2 * (30000 + 7000) gives 74000.
    settings.quic_timeout = 2 * (c.connection_timeout_ms + c.health_check_timeout_ms);
    settings.quic_option = 0;
    self->pinger_ =
        self->pinger_impl_->start(settings, &Vpn::pinger_handler, self, self->loop_, self->network_manager_);
    // The old error and selection are cleared after the start, not before, because settings.relay
    // points into selected_.
    self->pending_error_.reset();
    self->selected_.reset();
    // A task is still set here when a network change started the ping ahead of the timer. The
    // timer is then dropped and the attempt start stamped, which recovery_task does on the usual
    // path.
    if (self->recovery_.task != nullptr) {
        self->recovery_.task.reset();
        self->recovery_.attempt_start_ns = self->now_ns();
    }
    SELF_LOG(LOG_LEVEL_TRACE, "Done");
}

// Builds the upstream configuration from the selected endpoint and starts the connect. Success
// here means only that the connect has begun; the outcome comes through client_handler.
void Vpn::run_client_connect(std::optional<uint32_t> timeout_ms) {
    VpnError error{};
    if (!selected_.has_value()) {
        error = {VPN_EC_ERROR, "No endpoint is selected"};
    } else {
        const VpnUpstreamConfig& c = *upstream_config_;
        VpnClientUpstreamConfig config;
        // The protocol follows the connection kept from the ping, so the session can go on using
        // it.
        config.main_protocol = {session_->holds_quic_connection() ? 1u : 0u, 0};
        const VpnEndpoint& endpoint = *selected_->endpoint;
        if (selected_->relay.has_value()) {
            const VpnRelay& relay = **selected_->relay;
            // Connects to the relay's address with the relay's TLS parameters while the other
            // endpoint fields, such as the name, stay. This is a shallow copy that owns nothing;
            // the clone below makes the owned one.
            VpnEndpoint through = endpoint;
            through.address = relay.address;
            through.client_random = relay.client_random;
            through.client_random_prefix = relay.client_random_prefix;
            through.client_random_mask = relay.client_random_mask;
            through.client_random_auth_key = relay.client_random_auth_key;
            through.tls_profile = relay.tls_profile;
            vpn_endpoint_clone(config.endpoint.get(), &through);
        } else {
            vpn_endpoint_clone(config.endpoint.get(), &endpoint);
        }
        config.timeout = std::chrono::milliseconds(c.connection_timeout_ms);
        config.health_check_timeout = std::chrono::milliseconds(c.health_check_timeout_ms);
        config.username = c.username != nullptr ? c.username : "";
        config.password = c.password != nullptr ? c.password : "";
        // IPv4 is always announced, IPv6 only when the endpoint has it.
        config.ip_availability = uint32_t(IPV4_AVAILABLE) | (endpoint.has_ipv6 ? uint32_t(IPV6_AVAILABLE) : 0u);
        config.endpoint_tcp_option = c.anti_dpi ? 1 : 0;
        // Left empty by connect_client; only reconnect_client passes a limit of its own.
        std::optional<std::chrono::milliseconds> timeout;
        if (timeout_ms.has_value()) {
            timeout = std::chrono::milliseconds(*timeout_ms);
        }
        error = session_->connect(std::move(config), timeout);
    }
    if (error.code != VPN_EC_NOERROR) {
        VPN_LOG(LOG_LEVEL_DEBUG, "Failed to connect: {} ({})", error.text != nullptr ? error.text : "", error.code);
        record_error(error);
        // Posted because this code runs inside a transition; feeding the event here would start
        // another one before the state has changed.
        post_event(vpn_fsm::CE_CLIENT_DISCONNECTED);
        return;
    }
    client_state_ = 1;
    pending_error_.reset();
}

// Serves the first connect and also a recovery that reuses the selected endpoint without a new
// ping.
void Vpn::connect_client(void* ctx, void*) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_TRACE, "...");
    self->run_client_connect(std::nullopt);
    SELF_LOG(LOG_LEVEL_TRACE, "Done");
}

void Vpn::reconnect_client(void* ctx, void*) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_TRACE, "...");
    if (self->client_state_ == 1 || self->client_state_ == 2) {
        self->session_->disconnect();
        self->client_state_ = 0;
    }
    // An attempt gets no longer than the wait planned before the next one, capped by the
    // connection timeout: a wait of 1300 against a timeout of 30000 gives 1300, while a wait of
    // 40000 gives 30000.
    uint64_t timeout = std::min<uint64_t>(self->recovery_.next_wait_ms, self->upstream_config_->connection_timeout_ms);
    self->run_client_connect(uint32_t(timeout));
    SELF_LOG(LOG_LEVEL_TRACE, "Done");
}

// Ends the connecting phase for success and failure alike. A pending error marks a failure and is
// left for raise_state to report; without one, the new connection gets a health check.
void Vpn::complete_connect(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_TRACE, "...");
    const VpnError* record = as_error(data);
    // Copies the event's error only if none is pending, so an earlier cause is kept.
    if (!self->pending_error_.has_value() && record != nullptr && record->code != VPN_EC_NOERROR) {
        self->stop_pinger_and_client();
        self->pending_error_ = *record;
    }
    // When the attempts have run out, a non-fatal error is replaced by one that says so. A fatal
    // error is kept, since it tells more than the count does.
    if (self->pending_error_.has_value() && !vpn_error_is_fatal(self->pending_error_->code) &&
        (record == nullptr || !vpn_error_is_fatal(record->code)) && !self->recovery_on_failure_ &&
        self->attempts_left_ == 0) {
        self->pending_error_ = VpnError{VPN_EC_INITIAL_CONNECT_FAILED, "Number of connection attempts exceeded"};
    }
    self->reset_recovery();
    if (!self->pending_error_.has_value()) {
        self->session_->do_health_check();
    }
    SELF_LOG(LOG_LEVEL_TRACE, "Done");
}

// Needed because the payload of a network change is a network state, which complete_connect would
// read as an error; it gets an error made here instead.
void Vpn::fail_no_attempts(void* ctx, void*) {
    VpnError error{VPN_EC_INITIAL_CONNECT_FAILED, "Number of connection attempts exceeded"};
    complete_connect(ctx, &error);
}

void Vpn::retry_connect(void* ctx, void*) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_TRACE, "...");
    // The guard keeps the unsigned counter from wrapping below 0. With recovery enabled the
    // attempts are not counted.
    if (!self->recovery_on_failure_ && self->attempts_left_ > 0) {
        --self->attempts_left_;
    }
    self->stop_pinger_and_client();
    // Posted so that the current row finishes first: coming from WAITING_FOR_NETWORK, the state is
    // CONNECTING only afterwards, and only that state has a row for this event.
    self->post_event(vpn_fsm::CE_RETRY_CONNECT);
    SELF_LOG(LOG_LEVEL_TRACE, "Done");
}

// Leaves pending_error_ untouched, so a recorded cause still reaches the state report that
// follows.
void Vpn::do_disconnect(void* ctx, void*) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_TRACE, "...");
    self->reset_recovery();
    self->stop_pinger_and_client();
    SELF_LOG(LOG_LEVEL_TRACE, "Done");
}

void Vpn::disconnect_with_error(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    const VpnError* record = as_error(data);
    if (record != nullptr && record->code != VPN_EC_NOERROR && !self->pending_error_.has_value()) {
        self->pending_error_ = *record;
    }
    do_disconnect(ctx, nullptr);
}

// A connect request outside DISCONNECTED is not ignored: the running pinger or client is stopped
// and the row ends in DISCONNECTED with an invalid-state error.
void Vpn::on_wrong_connect_state(void* ctx, void*) {
    auto* self = static_cast<Vpn*>(ctx);
    self->stop_pinger_and_client();
    self->record_error({VPN_EC_INVALID_STATE, "Invalid state for connecting"});
    SELF_LOG(LOG_LEVEL_ERROR, "{}: {}", self->pending_error_->text, STATE_NAMES[self->state()]);
}

void Vpn::on_wrong_listen_state(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_ERROR, "Invalid state for listenning: {}", STATE_NAMES[self->state()]);
    // The event brings ownership of the listener with it, so a refused listener is destroyed here.
    static_cast<vpn_fsm::StartListening*>(data)->listener.reset();
}

void Vpn::start_listening(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    auto* start = static_cast<vpn_fsm::StartListening*>(data);
    SELF_LOG(LOG_LEVEL_INFO, "start_listening");
    VpnClientListenerSettings settings;
    settings.timeout = std::chrono::milliseconds(start->config->timeout_ms);
    // A null entry becomes an empty string, which keeps the number and order of the upstreams.
    for (uint64_t i = 0; i < start->config->dns_upstreams.size; ++i) {
        const char* upstream = start->config->dns_upstreams.data[i];
        settings.dns_upstreams.emplace_back(upstream != nullptr ? upstream : "");
    }
    // The session becomes an owner of the listener, and start->listener is empty after this line
    // whether or not listening succeeds.
    VpnError error = self->session_->listen(std::shared_ptr<ClientListener>(std::move(start->listener)), settings);
    if (error.code == VPN_EC_NOERROR) {
        SELF_LOG(LOG_LEVEL_INFO, "Client has been successfully prepared to run");
        return;
    }
    SELF_LOG(LOG_LEVEL_ERROR, "Client run failed: {} ({})", error.text != nullptr ? error.text : "", error.code);
    // The error is recorded inside the posted task, right before the shutdown event, because a
    // state report in between would clear it.
    self->post([self, error] {
        self->record_error(error);
        self->feed(vpn_fsm::CE_SHUTDOWN, nullptr);
    });
}

// Stops the current connection and plans the next attempt. The wait grows with each attempt, and
// the time the last attempt used is taken off it. After too many attempts, giving up is scheduled
// instead.
void Vpn::prepare_for_recovery(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_TRACE, "...");
    const VpnError* record = as_error(data);
    self->stop_pinger_and_client();
    Recovery& r = self->recovery_;
    const VpnUpstreamConfig& c = *self->upstream_config_;
    if (r.attempts < c.max_recovery_attempts) {
        int64_t now = self->now_ns();
        uint64_t elapsed = 0;
        // A recovery already under way counts the time since its last attempt began. A new one
        // starts with nothing to take off and opens the window in which app requests are held
        // back.
        if (r.start_ns != 0) {
            elapsed = uint64_t(std::max<int64_t>(0, (now - r.attempt_start_ns) / 1'000'000));
        } else {
            r.start_ns = now;
            self->postponement_timer_ = self->clock_->schedule(self->loop_, POSTPONEMENT_WINDOW_MS,
                                                               [self] { self->postponement_window_timer_cb(); });
        }
        // With a planned wait of 1300 ms, an attempt that failed after 500 ms leaves 800; one that
        // took 2000 ms leaves 0, where a plain unsigned subtraction would wrap.
        uint64_t wait = r.next_wait_ms > elapsed ? r.next_wait_ms - elapsed : 0;
        SELF_LOG(LOG_LEVEL_DEBUG, "Time to next recovery: {}", wait);
        ++r.attempts;
        r.task = self->clock_->schedule(self->loop_, uint32_t(wait), [self] { self->recovery_task(); });
        // Applied to the planned wait, not to the shortened one. With a factor of 1.3, a wait of
        // 1000 is followed by 1300, 1690 and 2197.
        r.next_wait_ms = uint64_t(std::nearbyint(float(r.next_wait_ms) * c.recovery_backoff_factor));
        // Compares the moment of the next attempt with the start of the recovery: 9500 ms passed
        // plus a wait of 600 exceeds a limit of 10000. The backoff then starts over, but the
        // attempt just scheduled stays and the attempt count is kept, so the attempt limit still
        // applies.
        if (now + int64_t(wait) * 1'000'000 - r.start_ns >= int64_t(c.max_recovery_time_ms) * 1'000'000) {
            SELF_LOG(LOG_LEVEL_DEBUG, "Resetting recovery state due to the recovery took too long");
            r.start_ns = 0;
            r.attempt_start_ns = 0;
            r.next_wait_ms = INITIAL_RECOVERY_WAIT_MS;
        }
        // raise_state reports this value to the application as the time to the next attempt.
        r.to_next_ms = wait;
    } else {
        SELF_LOG(LOG_LEVEL_DEBUG, "Maximum number of recovery attempts has been made");
        // Posted so that the move to WAITING_RECOVERY completes first; the shutdown then leaves
        // from that state.
        self->post([self] { self->give_up_recovery(); });
    }
    if (record != nullptr && record->code != VPN_EC_NOERROR && !self->pending_error_.has_value()) {
        self->pending_error_ = *record;
    }
    SELF_LOG(LOG_LEVEL_TRACE, "Done");
}

// Used for network changes, whose payload must not be read as an error.
void Vpn::prepare_for_recovery_no_record(void* ctx, void*) {
    prepare_for_recovery(ctx, nullptr);
}

void Vpn::recovery_task() {
    VPN_LOG(LOG_LEVEL_DEBUG, "Recovering session...");
    // The timer has fired, so its task is released and not cancelled. A null task also tells
    // run_ping that this attempt came from the timer and is already stamped.
    if (recovery_.task != nullptr) {
        recovery_.task->release();
        recovery_.task.reset();
    }
    recovery_.attempt_start_ns = now_ns();
    feed(vpn_fsm::CE_DO_RECOVERY, nullptr);
}

void Vpn::give_up_recovery() {
    VPN_LOG(LOG_LEVEL_DEBUG, "Disconnecting: failed recovery");
    reset_recovery();
    // Recorded only now because entering WAITING_RECOVERY cleared the pending error; the shutdown
    // then reports this one.
    record_error({VPN_EC_LOCATION_UNAVAILABLE, "Maximum number of recovery attempts has been made"});
    feed(vpn_fsm::CE_SHUTDOWN, nullptr);
}

// The window ended without a connection, so the held requests are decided now: rejected with the
// kill switch on, otherwise sent past the endpoint and remembered for a reset.
void Vpn::postponement_window_timer_cb() {
    if (postponement_timer_ != nullptr) {
        postponement_timer_->release();
        postponement_timer_.reset();
    }
    // Takes the list out before the session is called, so a request postponed during the loop goes
    // into a fresh list and not into the one being walked.
    std::vector<PostponedRequest> requests = std::exchange(postponed_, {});
    for (const PostponedRequest& request : requests) {
        if (session_->killswitch_enabled()) {
            session_->reject_connect_request(request.id);
        } else {
            bypassed_.push_back(request.id);
            session_->complete_connect_request(request.id, VPN_CA_FORCE_BYPASS);
        }
    }
}

// The timer pointer is itself the mark of an open window, so dropping it both cancels the timer
// and ends the postponing.
void Vpn::close_postponement_window() {
    postponement_timer_.reset();
}

void Vpn::complete_postponed_requests() {
    VPN_LOG(LOG_LEVEL_TRACE, "...");
    std::vector<PostponedRequest> requests = std::exchange(postponed_, {});
    for (const PostponedRequest& request : requests) {
        // Each request gets the action settled when it arrived, not a new decision.
        session_->complete_connect_request(request.id, request.action);
    }
    VPN_LOG(LOG_LEVEL_TRACE, "Done");
}

// Ends the connections that were sent past the endpoint only because it could not be reached, now
// that it can.
void Vpn::reset_bypassed_connections() {
    VPN_LOG(LOG_LEVEL_TRACE, "...");
    std::vector<uint64_t> ids = std::exchange(bypassed_, {});
    for (uint64_t id : ids) {
        session_->reset_connection(id);
    }
    VPN_LOG(LOG_LEVEL_TRACE, "Done");
}

void Vpn::finalize_recovery(void* ctx, void*) {
    auto* self = static_cast<Vpn*>(ctx);
    SELF_LOG(LOG_LEVEL_TRACE, "...");
    self->session_->update_bypass_ip_availability();
    self->reset_recovery();
    if (self->pinger_ != nullptr) {
        self->pinger_impl_->stop(std::exchange(self->pinger_, nullptr));
    }
    // The window closes before the held requests are completed, so its timer cannot decide them a
    // second time.
    self->close_postponement_window();
    self->complete_postponed_requests();
    self->reset_bypassed_connections();
    SELF_LOG(LOG_LEVEL_TRACE, "Done");
}

void Vpn::complete_request(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    auto* request = static_cast<vpn_fsm::ConnectRequest*>(data);
    self->session_->complete_connect_request(request->id, request->action);
}

// Copies the fields because the request object lives on the stack of complete_request_task and is
// gone after the transition.
void Vpn::postpone_request(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    auto* request = static_cast<vpn_fsm::ConnectRequest*>(data);
    self->postponed_.push_back({request->id, request->action, request->appname, request->uid});
}

void Vpn::reject_request(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    auto* request = static_cast<vpn_fsm::ConnectRequest*>(data);
    SELF_LOG(LOG_LEVEL_DEBUG, "Rejecting connection [L:{}]: not ready to route through endpoint", request->id);
    self->session_->reject_connect_request(request->id);
}

void Vpn::bypass_until_connected(void* ctx, void* data) {
    auto* self = static_cast<Vpn*>(ctx);
    auto* request = static_cast<vpn_fsm::ConnectRequest*>(data);
    // The id is kept so that finalize_recovery can reset this connection once the endpoint is
    // back.
    self->bypassed_.push_back(request->id);
    self->session_->complete_connect_request(request->id, VPN_CA_FORCE_BYPASS);
}

// Reports the state just entered. It reads what the row's action left behind, such as the pending
// error and the time to the next attempt, so actions must set these before they return.
void Vpn::raise_state(void* ctx, void*) {
    auto* self = static_cast<Vpn*>(ctx);
    VpnSessionState s = self->state();
    SELF_LOG(LOG_LEVEL_INFO, "{}", STATE_NAMES[s]);
    VpnStateChangedEvent event;
    event.location_id = self->upstream_config_->location.location_id;
    event.state = s;
    // Copied before the cases below clear it, so an error is reported with one state change and
    // not again with the next.
    VpnError error = self->pending_error_.value_or(VpnError{});
    switch (s) {
        case VPN_SS_CONNECTED:
            // From now on, a network that returns leads to recovery instead of another initial
            // connect.
            self->was_connected_ = true;
            if (self->selected_.has_value()) {
                // These pointers lead into selected_, so a handler that wants the data later has
                // to copy it.
                event.connected_info.endpoint = self->selected_->endpoint.get();
                event.connected_info.relay =
                    self->selected_->relay.has_value() ? self->selected_->relay->get() : nullptr;
            }
            event.connected_info.protocol = self->session_->endpoint_protocol();
            // Kept in a member because the event carries only a character pointer, which a
            // temporary string would leave dangling.
            self->group_name_ = tls::group_name(uint16_t(self->session_->key_exchange_group()));
            event.connected_info.key_exchange_group = self->group_name_.c_str();
            break;
        case VPN_SS_WAITING_RECOVERY:
            self->pending_error_.reset();
            event.error = error;
            event.waiting_recovery_info.error = error;
            event.waiting_recovery_info.time_to_next_ms = uint32_t(self->recovery_.to_next_ms);
            break;
        case VPN_SS_DISCONNECTED:
        case VPN_SS_CONNECTING:
        case VPN_SS_RECOVERING:
            // By now a new ping has been started or the attempt has ended, so the change is dealt
            // with. WAITING_RECOVERY does not clear the flag, as needs_ping has yet to read it.
            self->network_changed_ = false;
            self->pending_error_.reset();
            event.error = error;
            break;
        case VPN_SS_WAITING_FOR_NETWORK:
            self->pending_error_.reset();
            event.error = error;
            break;
    }
    self->raise(VPN_EVENT_STATE_CHANGED, &event);
}

// Conditions.

bool Vpn::is_fatal_error(const void* ctx, void* data) {
    auto* self = static_cast<const Vpn*>(ctx);
    const VpnError* record = as_error(data);
    // An error that came with the event decides alone, even if a different one is pending.
    if (record != nullptr) {
        return vpn_error_is_fatal(record->code);
    }
    return self->pending_error_.has_value() && vpn_error_is_fatal(self->pending_error_->code);
}

bool Vpn::recovery_enabled(const void* ctx, void*) {
    return static_cast<const Vpn*>(ctx)->recovery_on_failure_;
}

// Never true with recovery enabled, where max_recovery_attempts sets the limit instead.
bool Vpn::no_attempts_left(const void* ctx, void*) {
    auto* self = static_cast<const Vpn*>(ctx);
    return !self->recovery_on_failure_ && self->attempts_left_ == 0;
}

// A missing payload counts as a network that is still there.
bool Vpn::network_lost(const void*, void* data) {
    return data != nullptr && *static_cast<const VpnNetworkState*>(data) == VPN_NS_NOT_CONNECTED;
}

bool Vpn::needs_ping(const void* ctx, void*) {
    auto* self = const_cast<Vpn*>(static_cast<const Vpn*>(ctx));
    // Without a selection there is nothing to connect to, and after a network change the old
    // choice may no longer be the best one.
    if (!self->selected_.has_value() || self->network_changed_) {
        return true;
    }
    // The selected endpoint is reused only while the recovery is young: with a limit of 10000, an
    // age of 4000 ms connects directly and 12000 ms pings first.
    int64_t since_ms = (self->now_ns() - self->recovery_.start_ns) / 1'000'000;
    return since_ms >= int64_t(self->upstream_config_->max_recovery_time_ms);
}

bool Vpn::was_connected(const void* ctx, void*) {
    return static_cast<const Vpn*>(ctx)->was_connected_;
}

bool Vpn::can_complete_request(const void* ctx, void* data) {
    auto* self = const_cast<Vpn*>(static_cast<const Vpn*>(ctx));
    auto* request = static_cast<vpn_fsm::ConnectRequest*>(data);
    // A forced bypass does not need the endpoint, so it is completed in any state. An empty action
    // does not match here.
    if (request->action == VPN_CA_FORCE_BYPASS) {
        return true;
    }
    switch (self->state()) {
        case VPN_SS_DISCONNECTED:
        case VPN_SS_CONNECTING:
        case VPN_SS_CONNECTED:
        case VPN_SS_WAITING_FOR_NETWORK:
            return true;
        // Only the two recovery states get here; a request then passes if it can be completed
        // without the endpoint, and otherwise goes on to be held, rejected or bypassed.
        default:
            return self->session_->can_complete_without_endpoint(request->id);
    }
}

bool Vpn::postponement_window_open(const void* ctx, void*) {
    return static_cast<const Vpn*>(ctx)->postponement_timer_ != nullptr;
}

bool Vpn::kill_switch_enabled(const void* ctx, void*) {
    return static_cast<const Vpn*>(ctx)->session_->killswitch_enabled();
}

// Called by vpn_stop with the handle mutex held, once the loop is stopped and the thread
// has ended: nothing else touches the engine state now.
void Vpn::stop_engine() {
    fsm_.reset();
    pending_error_.reset();
    client_state_ = 0;
    session_->finalize_disconnect();
    // Makes the next connect_task build and initialise a new session instead of reusing this
    // finalised one.
    session_spent_ = true;
    socket_manager_clear(network_manager_->socket);
    if (pinger_ != nullptr) {
        pinger_impl_->stop(std::exchange(pinger_, nullptr));
    }
    // Dropped while the loop still exists, because the timer refers to a task on it.
    postponement_timer_.reset();
    for (auto& [id, task] : posted_) {
        task.release();
    }
    posted_.clear();
    reset_recovery();
    if (loop_ != nullptr) {
        // A null loop_ makes post() drop new work and tells run_event_loop to create a loop on the
        // next start.
        vpn_event_loop_destroy(std::exchange(loop_, nullptr));
    }
    selected_.reset();
    exclusions_task_.release();
    // These ids belong to connections of the session that has ended and must not be applied to the
    // next one.
    postponed_.clear();
    bypassed_.clear();
}

}  // namespace hc
