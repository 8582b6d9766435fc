/*
 * Implements the public calls on a Vpn handle. The engine runs on one event loop thread, which
 * vpn_connect starts and vpn_stop joins; most calls lock the handle, check that the loop is there
 * and queue a task holding copies of the arguments, so they return before the work is done.
 * vpn_listen, vpn_stop and vpn_get_socks_listener_address wait for their task instead. The
 * expected order is open, connect, other calls, stop and close; calls that need the loop fail or
 * only log a warning before connect.
 */
#include "keelway/vpn/vpn.h"

#include <event2/event.h>

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "keelway/common/common_utils.h"
#include "keelway/common/logger.h"
#include "keelway/dns/upstream/upstream_utils.h"
#include "keelway/vpn/domain_filter.h"
#include "keelway/vpn/vpn_engine.h"

namespace hc {

namespace {

const Logger g_log("VPNCORE");

// The bootstrap resolver handed to the DNS library for upstream addresses that name a
// host: a public plain-DNS resolver.
constexpr const char* VALIDATION_BOOTSTRAP_RESOLVER = "8.8.8.8";
constexpr std::chrono::milliseconds VALIDATION_TIMEOUT{5000};

// Completes the packets that were not handed on, whenever it goes away.
struct PacketBatch {
    std::vector<VpnPacket> packets;
    bool handed = false;

    ~PacketBatch() {
        if (!handed) {
            for (const VpnPacket& p : packets) {
                if (p.destructor != nullptr) {
                    p.destructor(p.destructor_arg, p.data);
                }
            }
        }
    }
};

// Runs the sleep completion once the last task that holds it goes away.
struct SleepCompletion {
    void (*func)(void*) = nullptr;
    void* arg = nullptr;
    ~SleepCompletion() {
        if (func != nullptr) {
            func(arg);
        }
    }
};

}  // namespace

#define API_LOG(level_, format_, ...) HC_LOG(g_log, level_, "[{}] " format_, vpn->id_ __VA_OPT__(, ) __VA_ARGS__)

// The handle mutex, except on the engine thread, which never takes it: a handler that
// calls back into the engine must not wait for a caller that waits for the loop.
static std::unique_lock<std::mutex> lock_handle(Vpn* vpn) {
    // On the engine thread the returned lock is deferred and owns nothing, so holding it proves no
    // exclusion there.
    if (vpn->engine_thread_id_.load() == std::this_thread::get_id()) {
        return std::unique_lock<std::mutex>(vpn->mutex_, std::defer_lock);
    }
    return std::unique_lock<std::mutex>(vpn->mutex_);
}

// A started thread stays joinable until it is joined, so this is true even if the loop has already
// returned by itself.
static bool loop_active(const Vpn* vpn) {
    return vpn->loop_ != nullptr && vpn->thread_.joinable();
}

// Queues a task from a caller's thread; the task keeps what it needs by value.
template <typename F>
static bool submit(Vpn* vpn, F&& func) {
    return vpn_event_loop_submit(vpn->loop_, event_loop::detail::make_callable_task(std::forward<F>(func))) >= 0;
}

static Vpn* open_handle(const VpnSettings* settings, VpnEngineSeams seams) {
    infolog(g_log, "...");
    if (settings == nullptr) {
        errlog(g_log, "Settings are null");
        return nullptr;
    }
    // The unique_ptr frees the handle on every failure below; only success releases it to the
    // caller.
    auto vpn = std::make_unique<Vpn>(*settings, std::move(seams));
    if (vpn->loop_ == nullptr) {
        API_LOG(LOG_LEVEL_ERROR, "Failed to create event loop");
        return nullptr;
    }
    if (is_profiling_enabled()) {
        vpn->profiling_ = std::make_unique<Vpn::ProfilingRecord>(Vpn::ProfilingRecord{settings->handler, vpn.get()});
        vpn->handler_ = {&Vpn::profiling_handler, vpn->profiling_.get()};
    }
    VpnError error = vpn->session_->init(*settings);
    if (error.code != VPN_EC_NOERROR) {
        API_LOG(LOG_LEVEL_ERROR, "Failed: {} ({})", error.text != nullptr ? error.text : "", error.code);
        vpn->session_->deinit();
        return nullptr;
    }
    Vpn* raw = vpn.release();
    HC_LOG(g_log, LOG_LEVEL_INFO, "[{}] Done", raw->id_);
    return raw;
}

Vpn* vpn_open(const VpnSettings* settings) {
    return open_handle(settings, {});
}

Vpn* vpn_open_with_seams(const VpnSettings* settings, VpnEngineSeams seams) {
    return open_handle(settings, std::move(seams));
}

// The session is shut down while the profiling record still exists, since handler_ may point into
// it. The id is copied because the last log line comes after the delete.
void vpn_close(Vpn* vpn) {
    if (vpn == nullptr) {
        return;
    }
    API_LOG(LOG_LEVEL_INFO, "...");
    vpn->session_->deinit();
    vpn->profiling_.reset();
    int id = vpn->id_;
    delete vpn;
    HC_LOG(g_log, LOG_LEVEL_INFO, "[{}] Done", id);
}

// Returns nothing for a configuration that passes, otherwise a message. The messages are string
// literals, so the pointer may go into a VpnError that outlives the call.
static std::optional<const char*> validate(Vpn* vpn, const VpnUpstreamConfig& c) {
    const VpnLocation& location = c.location;
    if (location.endpoints_num == 0 || location.endpoints == nullptr) {
        return "At least one endpoint must be specified";
    }
    if (c.username == nullptr || c.password == nullptr) {
        return "Both username and password must be specified";
    }
    for (uint32_t i = 0; i < location.endpoints_num; ++i) {
        const VpnEndpoint& e = location.endpoints[i];
        int family = vpn_address_family(e.address);
        SocketAddress address;
        if (family == AF_INET || family == AF_INET6) {
            address = SocketAddress(reinterpret_cast<const sockaddr*>(&e.address));
        }
        if (e.name == nullptr) {
            API_LOG(LOG_LEVEL_ERROR, "No hostname for endpoint '{}'", family != 0 ? address.str() : "");
            return "Names must be specified for each endpoint";
        }
        // One endpoint may come with a name and no address; as soon as there are two, each needs
        // an address. Family 0 stands for no address.
        if (location.endpoints_num > 1 && family == 0) {
            API_LOG(LOG_LEVEL_ERROR, "No address for endpoint '{}'", e.name);
            return "In case of multiple endpoints addresses must be specified for each one";
        }
        // A given address must be IPv4 or IPv6 and have a port: port 0 is refused. The port is
        // read only for these two families, as address is left unset otherwise.
        if (family != 0) {
            const char* detail = nullptr;
            if (family != AF_INET && family != AF_INET6) {
                detail = "Unknown family";
            } else if (address.port() == 0) {
                detail = "Port must be specified";
            }
            if (detail != nullptr) {
                API_LOG(LOG_LEVEL_ERROR, "Invalid endpoint address {} ({}): {}",
                        family == AF_INET || family == AF_INET6 ? address.str() : std::to_string(family), e.name,
                        detail);
                return "Invalid endpoint address";
            }
        }
    }
    return std::nullopt;
}

VpnError vpn_connect(Vpn* vpn, const VpnConnectParameters* parameters) {
    API_LOG(LOG_LEVEL_INFO, "...");
    std::unique_lock lock = lock_handle(vpn);
    if (parameters == nullptr) {
        return {VPN_EC_INVALID_SETTINGS, "Connect parameters are null"};
    }
    if (std::optional<const char*> failure = validate(vpn, parameters->upstream_config)) {
        API_LOG(LOG_LEVEL_ERROR, "Upstream configuration validation failed: {}", *failure);
        return {VPN_EC_INVALID_SETTINGS, *failure};
    }
    if (vpn->thread_.joinable()) {
        return {VPN_EC_ERROR, "VPN client worker is already running"};
    }
    // The loop is not running yet, so the start wait cannot release the mutex through the
    // loop: it is released here and taken back afterwards.
    lock.unlock();
    bool started = vpn->run_event_loop();
    lock.lock();
    if (!started) {
        return {VPN_EC_EVENT_LOOP_FAILURE, "Failed to start event loop for operation"};
    }
    // Mode 0 takes the caller's count, and anything below 1 means the default: 5 gives 5, -3 gives
    // the default. Mode 1 asks for recovery with the default count, and any other mode uses the
    // default without recovery.
    uint32_t attempts = Vpn::DEFAULT_CONNECTION_ATTEMPTS;
    bool recovery = false;
    if (parameters->retry_mode == 0) {
        attempts = parameters->connection_attempts < 1 ? Vpn::DEFAULT_CONNECTION_ATTEMPTS
                                                       : uint32_t(parameters->connection_attempts);
    } else if (parameters->retry_mode == 1) {
        recovery = true;
    }
    // The task runs on its own time, when the caller may have freed its configuration, so it gets
    // its own copy. Returning no error means that connecting was requested, not that it succeeded.
    auto config = std::make_shared<AutoVpnUpstreamConfig>();
    if (!vpn_upstream_config_clone(config->get(), &parameters->upstream_config)) {
        return {VPN_EC_ERROR, "Failed to copy the upstream configuration"};
    }
    submit(vpn, [vpn, config, attempts, recovery] { vpn->connect_task(std::move(*config), attempts, recovery); });
    API_LOG(LOG_LEVEL_INFO, "Done");
    return {};
}

VpnError vpn_listen(Vpn* vpn, ClientListener* listener, const VpnListenConfig* config) {
    // Ownership passes here at once, so the listener is destroyed on each early return; the caller
    // must not use it after any result.
    std::unique_ptr<ClientListener> owned(listener);
    if (listener == nullptr) {
        return {VPN_EC_INVALID_SETTINGS, "Listener is null"};
    }
    if (config == nullptr) {
        return {VPN_EC_INVALID_SETTINGS, "Listener config is null"};
    }
    API_LOG(LOG_LEVEL_INFO, "...");
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        return {VPN_EC_ERROR, "VPN client worker is not running"};
    }
    // Call sits on this stack and config is passed as a plain pointer. That works because the
    // dispatch is synchronous and the task uses both before this function goes on.
    struct Call {
        Vpn* vpn;
        vpn_fsm::StartListening start;
    } call{vpn, {std::move(owned), config}};
    bool ran = vpn_event_loop_dispatch_sync(
        vpn->loop_,
        [](void* arg) {
            auto* c = static_cast<Call*>(arg);
            c->vpn->feed(vpn_fsm::CE_START_LISTENING, &c->start);
        },
        &call, lock);
    // The wait releases the handle mutex, so vpn_stop may have run meanwhile; the state is checked
    // again before reporting. The result tells whether the task ran, not how listening turned out.
    if (!loop_active(vpn)) {
        return {VPN_EC_ERROR, "VPN client was stopped"};
    }
    if (!ran) {
        return {VPN_EC_ERROR, "VPN client event loop is not running"};
    }
    API_LOG(LOG_LEVEL_INFO, "Done");
    return {};
}

// Shutdown is handled on the engine thread first, then the loop is stopped and the thread joined,
// and only then is the engine torn down, when no task can touch it. It must be called from a
// thread other than the engine's, since it joins that one.
void vpn_stop(Vpn* vpn) {
    API_LOG(LOG_LEVEL_INFO, "...");
    std::unique_lock lock = lock_handle(vpn);
    if (vpn->loop_ != nullptr) {
        bool shut_down = false;
        if (vpn->thread_.joinable() && vpn_event_loop_is_active(vpn->loop_)) {
            // The mutex stays held during this wait. Handlers that call back into the API still
            // get through, because lock_handle does not take it on the engine thread.
            shut_down = vpn_event_loop_dispatch_sync(
                vpn->loop_, [](void* arg) { static_cast<Vpn*>(arg)->feed(vpn_fsm::CE_SHUTDOWN, nullptr); }, vpn);
        }
        API_LOG(LOG_LEVEL_INFO, "Stopping event loop...");
        vpn_event_loop_stop(vpn->loop_);
        API_LOG(LOG_LEVEL_INFO, "Event loop has been stopped");
        if (vpn->thread_.joinable()) {
            vpn->thread_.join();
        }
        if (!shut_down && vpn->state() != VPN_SS_DISCONNECTED) {
            // The loop ended without running the stop task; nothing else runs now.
            vpn->feed(vpn_fsm::CE_SHUTDOWN, nullptr);
        }
    }
    if (vpn->thread_.joinable()) {
        vpn->thread_.join();
    }
    vpn->stop_engine();
    API_LOG(LOG_LEVEL_INFO, "Done");
}

void vpn_force_reconnect(Vpn* vpn) {
    API_LOG(LOG_LEVEL_INFO, "...");
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't force reconnect since event loop is not active");
        return;
    }
    submit(vpn, [vpn] { vpn->feed(vpn_fsm::CE_DO_RECOVERY, nullptr); });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

void vpn_force_disconnect(Vpn* vpn, int fatal) {
    API_LOG(LOG_LEVEL_INFO, "...");
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't force disconnect since event loop is not active");
        return;
    }
    submit(vpn, [vpn, fatal] {
        // Recorded before the shutdown event, so that the error is in place when the shutdown is
        // processed. Only the value 1 counts as fatal.
        if (fatal == 1) {
            vpn->record_error({VPN_EC_FATAL_CONNECTIVITY_ERROR, "Fatal connectivity error occurred"});
        }
        vpn->feed(vpn_fsm::CE_SHUTDOWN, nullptr);
    });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

void vpn_complete_connect_request(Vpn* vpn, const VpnConnectRequestResult* result) {
    API_LOG(LOG_LEVEL_INFO, "...");
    if (result == nullptr) {
        return;
    }
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't complete request {} since event loop is not active", result->id);
        return;
    }
    // The caller's string may be gone when the task runs. The copy is shared with the task, and
    // appname is pointed at it there; a null name becomes an empty one.
    auto name = std::make_shared<std::string>(result->appname != nullptr ? result->appname : "");
    VpnConnectRequestResult answer = *result;
    submit(vpn, [vpn, answer, name]() mutable {
        answer.appname = name->c_str();
        vpn->complete_request_task(answer);
    });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

void vpn_update_exclusions(Vpn* vpn, VpnMode mode, const char* exclusions, uint32_t length) {
    API_LOG(LOG_LEVEL_INFO, "...");
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't update exclusions since event loop is not active");
        return;
    }
    // The text is taken by length and need not end in a null byte; a null pointer gives an empty
    // list.
    std::string text = exclusions != nullptr ? std::string(exclusions, length) : std::string();
    vpn->exclusions_task_ = event_loop::submit(vpn->loop_, [vpn, mode, text = std::move(text)] {
        // Open connections are reset before the new rules come in. client_state_ is read inside
        // the task, so the decision rests on the state at that moment, not at the time of the
        // call.
        if (vpn->client_state_ == 2) {
            vpn->session_->reset_connections(-1);
        }
        vpn->session_->update_exclusions(mode, text.data(), text.size());
    });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

void vpn_reset_connections(Vpn* vpn, int uid) {
    API_LOG(LOG_LEVEL_INFO, "UID={}", uid);
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't reset connections since event loop is not active");
        return;
    }
    submit(vpn, [vpn, uid] {
        if (vpn->client_state_ == 2) {
            vpn->session_->reset_connections(uid);
        }
    });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

void vpn_notify_network_change(Vpn* vpn, VpnNetworkState state) {
    API_LOG(LOG_LEVEL_INFO, "state={}", enum_name(state));
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't notify network change since event loop is not active");
        return;
    }
    submit(vpn, [vpn, state] { vpn->network_change_task(state); });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

void vpn_request_endpoint_connection_stats(Vpn* vpn) {
    API_LOG(LOG_LEVEL_DEBUG, "...");
    std::unique_lock lock = lock_handle(vpn);
    // A failure travels by the same event as a result, so the client handles one path. The handler
    // then runs on the calling thread, before this function returns.
    if (!loop_active(vpn) || !submit(vpn, [vpn] { vpn->endpoint_stats_task(); })) {
        VpnEndpointConnectionStatsEvent event;
        event.error = {VPN_EC_ERROR, "Event loop is stopped"};
        vpn->raise(VPN_EVENT_ENDPOINT_CONNECTION_STATS, &event);
    }
}

void vpn_notify_sleep(Vpn* vpn, void (*completion)(void* arg), void* arg) {
    API_LOG(LOG_LEVEL_INFO, "System is going to sleep");
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't notify sleep since event loop is not active");
        return;
    }
    // This function and both tasks share the object, and whichever lets go last runs the
    // completion. It therefore may run on either thread, and also runs if a task is discarded
    // without having run.
    auto done = std::make_shared<SleepCompletion>();
    done->func = completion;
    done->arg = arg;
    submit(vpn, [vpn, done] {
        vpn->session_->handle_sleep();
        // One more turn of the loop: the completion runs once this empty task has run too,
        // that is after everything handle_sleep queued before it.
        vpn->post([done] {});
    });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

void vpn_notify_wake(Vpn* vpn) {
    API_LOG(LOG_LEVEL_INFO, "System has woken up");
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't notify wake since event loop is not active");
        return;
    }
    submit(vpn, [vpn] {
        // libevent caches the time for the callbacks of one loop turn. After a sleep that value
        // may be stale, and timers set in handle_wake would be reckoned from it.
        event_base_update_cache_time(vpn_event_loop_get_base(vpn->loop_));
        vpn->session_->handle_wake();
    });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

bool vpn_process_client_packets(Vpn* vpn, const VpnPacket* packets, uint32_t count) {
    // Made before any check so that each failing way out completes the packets: after false the
    // caller must not release them itself. Only the descriptors are copied, not the data they
    // point to.
    auto batch = std::make_shared<PacketBatch>();
    if (packets != nullptr) {
        batch->packets.assign(packets, packets + count);
    }
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        return false;
    }
    return submit(vpn, [vpn, batch] {
        // From here on process_client_packets answers for the packets, and the batch must not
        // complete them again.
        batch->handed = true;
        vpn->session_->process_client_packets(batch->packets.data(), batch->packets.size());
    });
}

void vpn_abandon_endpoint(Vpn* vpn, const VpnEndpoint* endpoint) {
    if (endpoint == nullptr) {
        return;
    }
    API_LOG(LOG_LEVEL_INFO, "name={}, address={}", endpoint->name != nullptr ? endpoint->name : "<null>",
            vpn_address_family(endpoint->address) != 0
                ? SocketAddress(reinterpret_cast<const sockaddr*>(&endpoint->address)).str()
                : std::string("<none>"));
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        API_LOG(LOG_LEVEL_WARN, "Can't abandon endpoint since event loop is not active");
        return;
    }
    auto copy = std::make_shared<AutoVpnEndpoint>();
    if (!vpn_endpoint_clone(copy->get(), endpoint)) {
        API_LOG(LOG_LEVEL_ERROR, "Failed to copy the endpoint");
        return;
    }
    submit(vpn, [vpn, copy] { vpn->abandon_task(**copy); });
    API_LOG(LOG_LEVEL_INFO, "Done");
}

// The caller owns the result until vpn_listen takes it. A null config gives a null listener, which
// vpn_listen rejects.
ClientListener* vpn_create_tun_listener(Vpn*, const VpnTunListenerConfig* config) {
    return config != nullptr ? new TunListener(*config) : nullptr;
}

ClientListener* vpn_create_socks_listener(Vpn*, const VpnSocksListenerConfig* config) {
    return config != nullptr ? new SocksListener(*config) : nullptr;
}

VpnEventLoop* vpn_get_event_loop(Vpn* vpn) {
    std::unique_lock lock = lock_handle(vpn);
    return vpn->loop_;
}

// An empty address stands for every failure. As in vpn_listen, the wait gives up the mutex, so a
// result read while the client was being stopped is thrown away.
SocketAddress vpn_get_socks_listener_address(Vpn* vpn) {
    std::unique_lock lock = lock_handle(vpn);
    if (!loop_active(vpn)) {
        return {};
    }
    struct Read {
        Vpn* vpn;
        SocketAddress address;
    } read{vpn, {}};
    bool ran = vpn_event_loop_dispatch_sync(
        vpn->loop_,
        [](void* arg) {
            auto* r = static_cast<Read*>(arg);
            r->address = r->vpn->session_->listening_address();
        },
        &read, lock);
    if (!ran || !loop_active(vpn)) {
        return {};
    }
    return read.address;
}

// True means that the address was rejected, false that it passed; a null address is rejected too.
bool vpn_validate_dns_upstream(const char* address) {
    if (address == nullptr) {
        dbglog(g_log, "Upstream address is null");
        return true;
    }
    dns::UpstreamOptions options;
    options.address = address;
    options.bootstrap_servers = {VALIDATION_BOOTSTRAP_RESOLVER};
    // Built and initialised only: no query leaves the machine.
    auto error = dns::test_upstream(options, VALIDATION_TIMEOUT, true, nullptr, true);
    if (error) {
        dbglog(g_log, "Invalid DNS upstream {}: {}", address, error->str());
        return true;
    }
    return false;
}

// Only what parse_entry reports as malformed is invalid here, besides null; its other outcomes
// count as acceptable.
bool vpn_is_invalid_exclusion(const char* entry) {
    if (entry == nullptr) {
        return true;
    }
    return std::holds_alternative<ExclusionMalformed>(DomainFilter::parse_entry(entry));
}

}  // namespace hc
