// The engine handle behind the vpn_ functions: its event loop and thread, the client
// session, the pinger, the session state machine with recovery and postponement, and
// the seams through which the state-machine tests replace the session, the pinger and
// the clock. Everything but the vpn_ entry points runs on the engine thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keelway/common/enum_names.h"
#include "keelway/common/fsm.h"
#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/dns_seams.h"
#include "keelway/vpn/locations_pinger.h"
#include "keelway/vpn/server_upstream.h"
#include "keelway/vpn/vpn.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

namespace vpn_fsm {

enum ConnectEvent : int32_t {
    CE_DO_CONNECT = 0,
    CE_RETRY_CONNECT = 1,
    CE_PING_READY = 2,
    CE_PING_FAIL = 3,  // VpnError*
    CE_CLIENT_READY = 4,
    CE_CLIENT_DISCONNECTED = 5,  // VpnError* or null
    CE_DO_RECOVERY = 6,
    CE_SHUTDOWN = 7,
    CE_NETWORK_CHANGE = 8,   // VpnNetworkState*
    CE_START_LISTENING = 9,  // StartListening*
    CE_ABANDON_ENDPOINT = 10,
    CE_COMPLETE_REQUEST = 11,  // ConnectRequest*
};
HC_ENUM_NAMES(ConnectEvent, CE_DO_CONNECT, CE_RETRY_CONNECT, CE_PING_READY, CE_PING_FAIL, CE_CLIENT_READY,
              CE_CLIENT_DISCONNECTED, CE_DO_RECOVERY, CE_SHUTDOWN, CE_NETWORK_CHANGE, CE_START_LISTENING,
              CE_ABANDON_ENDPOINT, CE_COMPLETE_REQUEST)

// The record of CE_START_LISTENING.
struct StartListening {
    std::unique_ptr<ClientListener> listener;
    const VpnListenConfig* config = nullptr;
};

// The record of CE_COMPLETE_REQUEST: a connection id with its final action.
struct ConnectRequest {
    uint64_t id = 0;
    std::optional<VpnConnectAction> action;
    std::string appname;
    int uid = 0;
};

}  // namespace vpn_fsm

// What the engine uses of its client session. The production form drives a
// VpnClientSession; the state-machine tests script their own.
class VpnEngineSession {
public:
    virtual ~VpnEngineSession() = default;

    virtual void set_parameters(const VpnClient::Parameters& parameters) = 0;
    virtual VpnError init(const VpnSettings& settings) = 0;
    virtual void deinit() = 0;
    virtual void update_exclusions(VpnMode mode, const char* text, size_t length) = 0;
    virtual VpnError connect(VpnClientUpstreamConfig config, std::optional<std::chrono::milliseconds> timeout) = 0;
    virtual void disconnect() = 0;
    virtual VpnError listen(std::shared_ptr<ClientListener> listener, VpnClientListenerSettings settings) = 0;
    // The last teardown; the session is spent afterwards and made anew for the next run.
    virtual void finalize_disconnect() = 0;
    virtual void process_client_packets(VpnPacket* packets, size_t count) = 0;
    virtual void reset_connections(int uid) = 0;
    virtual void reset_connection(uint64_t client_id) = 0;
    // Merges the application's answer with the exclusion rules into the final action.
    virtual std::optional<VpnConnectAction> finalize_connect_action(const VpnConnectRequestResult& answer) = 0;
    virtual void complete_connect_request(uint64_t client_id, std::optional<VpnConnectAction> action) = 0;
    virtual void reject_connect_request(uint64_t client_id) = 0;
    // Whether the connection will not use the endpoint (or is DNS); false when unknown.
    virtual bool can_complete_without_endpoint(uint64_t client_id) = 0;
    virtual void do_health_check() = 0;
    virtual EndpointConnectionStats endpoint_connection_stats() const = 0;
    // The endpoint upstream's protocol type (0 HTTP/2, 1 HTTP/3) and key-exchange group.
    virtual int endpoint_protocol() const = 0;
    virtual int key_exchange_group() const = 0;
    virtual void handle_sleep() = 0;
    virtual void handle_wake() = 0;
    virtual void on_network_change() = 0;
    virtual void update_bypass_ip_availability() = 0;
    virtual bool killswitch_enabled() const = 0;
    // Takes over a connection the endpoint ping left open.
    virtual void hold_ping_connection(void* connection, bool quic) = 0;
    virtual void drop_held_connections() = 0;
    virtual bool holds_quic_connection() const = 0;
    virtual SocketAddress listening_address() const = 0;
};

// The locations pinger as the engine starts and stops it.
class VpnEnginePinger {
public:
    virtual ~VpnEnginePinger() = default;
    virtual void* start(const LocationsPingerSettings& settings, LocationsPingerHandler handler, void* arg,
                        VpnEventLoop* loop, VpnNetworkManager* network_manager) = 0;
    // Stops and frees; no handler call follows.
    virtual void stop(void* pinger) = 0;
};

// A one-shot timer; destroying it cancels what has not run.
class VpnEngineTimer {
public:
    virtual ~VpnEngineTimer() = default;
    // Forgets the timer without cancelling it (used by the callback that is running).
    virtual void release() = 0;
};

// The monotonic clock and the timers of the engine loop.
class VpnEngineClock {
public:
    virtual ~VpnEngineClock() = default;
    virtual int64_t now_ns() = 0;
    virtual std::unique_ptr<VpnEngineTimer> schedule(VpnEventLoop* loop, uint32_t delay_ms,
                                                     std::function<void()> callback) = 0;
};

// What a handle is built with; every empty member takes the production form.
struct VpnEngineSeams {
    std::function<std::unique_ptr<VpnEngineSession>(const VpnClient::Parameters&)> make_session;
    std::shared_ptr<VpnEnginePinger> pinger;
    std::shared_ptr<VpnEngineClock> clock;
    // Runs the engine loop on the engine thread (vpn_event_loop_run).
    std::function<int(VpnEventLoop*)> run_loop;
};

// How the production session makes its DNS handler and resolver; read by every
// vpn_open and every new session that follows. Without makers DNS traffic takes the
// mode's route.
void vpn_set_default_dns_makers(TunnelDnsMakers makers);

// The number of rows of the session state machine's table.
size_t vpn_transition_count();

// vpn_open with replaced parts.
Vpn* vpn_open_with_seams(const VpnSettings* settings, VpnEngineSeams seams);

class Vpn {
public:
    static constexpr uint32_t INITIAL_RECOVERY_WAIT_MS = 1000;
    static constexpr uint32_t POSTPONEMENT_WINDOW_MS = 3000;
    static constexpr uint32_t DEFAULT_CONNECTION_ATTEMPTS = 5;

    Vpn(const VpnSettings& settings, VpnEngineSeams seams);
    ~Vpn();
    Vpn(const Vpn&) = delete;
    Vpn& operator=(const Vpn&) = delete;

    // Everything below is the engine's inside; the vpn_ functions and the tests use it.

    // Recovery state.
    struct Recovery {
        int64_t start_ns = 0;
        int64_t attempt_start_ns = 0;
        uint64_t next_wait_ms = INITIAL_RECOVERY_WAIT_MS;
        uint64_t to_next_ms = 0;
        uint32_t attempts = 0;
        std::unique_ptr<VpnEngineTimer> task;
    };

    struct SelectedEndpoint {
        AutoVpnEndpoint endpoint;
        std::optional<AutoVpnRelay> relay;
    };

    struct PostponedRequest {
        uint64_t id = 0;
        std::optional<VpnConnectAction> action;
        std::string appname;
        int uid = 0;
    };

    // The session state machine's state.
    VpnSessionState state() const { return static_cast<VpnSessionState>(fsm_.get_state()); }
    void feed(vpn_fsm::ConnectEvent event, void* data);
    // Posts a task that feeds the event (without a record) and keeps its handle.
    void post_event(vpn_fsm::ConnectEvent event);
    void post(std::function<void()> task);

    bool run_event_loop();
    void connect_task(AutoVpnUpstreamConfig config, uint32_t attempts, bool recovery_on_failure);
    void stop_engine();
    void endpoint_stats_task();
    void network_change_task(VpnNetworkState state);
    void complete_request_task(const VpnConnectRequestResult& answer);
    void abandon_task(const VpnEndpoint& endpoint);

    static int ssl_verify_callback(const char* host, const sockaddr* peer, VpnCertVerifyRequest& request, void* arg);
    static void client_handler(void* arg, int what, void* data);
    static void pinger_handler(void* arg, const LocationsPingerResult* result);
    static void profiling_handler(void* arg, VpnEvent what, void* data);

    void raise(VpnEvent what, void* data);
    VpnClient::Parameters client_parameters();
    void make_session();
    void record_error(VpnError error);
    void stop_pinger_and_client();
    void reset_recovery();
    void run_client_connect(std::optional<uint32_t> timeout_ms);
    void complete_postponed_requests();
    void reset_bypassed_connections();
    void close_postponement_window();
    void give_up_recovery();
    void recovery_task();
    void postponement_window_timer_cb();
    int64_t now_ns() { return clock_->now_ns(); }
    int64_t now_ms() { return now_ns() / 1'000'000; }

    // Actions and conditions of the transition table.
    static void run_ping(void* ctx, void* data);
    static void connect_client(void* ctx, void* data);
    static void reconnect_client(void* ctx, void* data);
    static void complete_connect(void* ctx, void* data);
    static void fail_no_attempts(void* ctx, void* data);
    static void retry_connect(void* ctx, void* data);
    static void do_disconnect(void* ctx, void* data);
    static void disconnect_with_error(void* ctx, void* data);
    static void on_wrong_connect_state(void* ctx, void* data);
    static void on_wrong_listen_state(void* ctx, void* data);
    static void start_listening(void* ctx, void* data);
    static void prepare_for_recovery(void* ctx, void* data);
    static void prepare_for_recovery_no_record(void* ctx, void* data);
    static void finalize_recovery(void* ctx, void* data);
    static void complete_request(void* ctx, void* data);
    static void postpone_request(void* ctx, void* data);
    static void reject_request(void* ctx, void* data);
    static void bypass_until_connected(void* ctx, void* data);
    static void raise_state(void* ctx, void* data);

    static bool is_fatal_error(const void* ctx, void* data);
    static bool recovery_enabled(const void* ctx, void* data);
    static bool no_attempts_left(const void* ctx, void* data);
    static bool network_lost(const void* ctx, void* data);
    static bool needs_ping(const void* ctx, void* data);
    static bool was_connected(const void* ctx, void* data);
    static bool can_complete_request(const void* ctx, void* data);
    static bool postponement_window_open(const void* ctx, void* data);
    static bool kill_switch_enabled(const void* ctx, void* data);

    // Fields, in the order the engine's description gives them.
    Fsm fsm_;
    std::optional<VpnError> pending_error_;
    std::thread thread_;
    VpnEventLoop* loop_ = nullptr;
    Recovery recovery_;
    VpnHandler handler_;
    struct ProfilingRecord {
        VpnHandler handler;
        Vpn* vpn = nullptr;
    };
    std::unique_ptr<ProfilingRecord> profiling_;
    VpnNetworkManager* network_manager_ = nullptr;
    AutoVpnUpstreamConfig upstream_config_;
    std::optional<SelectedEndpoint> selected_;
    bool network_changed_ = false;
    bool was_connected_ = false;
    void* pinger_ = nullptr;
    int client_state_ = 0;  // 0 idle, 1 connecting, 2 ready
    std::unique_ptr<VpnEngineSession> session_;
    bool session_spent_ = false;
    uint32_t attempts_left_ = DEFAULT_CONNECTION_ATTEMPTS;
    bool recovery_on_failure_ = false;
    std::vector<uint64_t> bypassed_;
    std::vector<PostponedRequest> postponed_;
    std::unique_ptr<VpnEngineTimer> postponement_timer_;
    std::mutex mutex_;
    event_loop::ScopedTaskId exclusions_task_;
    Logger log_{"VPNCORE"};
    const int id_;

    // Not among the described fields: the pieces this build adds.
    VpnEngineSeams seams_;
    std::shared_ptr<VpnEngineClock> clock_;
    std::shared_ptr<VpnEnginePinger> pinger_impl_;
    // A copy of the settings, for the session made anew after each stop.
    struct SettingsCopy;
    std::unique_ptr<SettingsCopy> settings_;
    // Tasks posted by actions that feed a further event; each drops its own handle.
    std::map<TaskId, event_loop::ScopedTaskId> posted_;
    std::atomic<std::thread::id> engine_thread_id_{};
    // The key-exchange group name of the last connected report.
    std::string group_name_;
};

}  // namespace hc
