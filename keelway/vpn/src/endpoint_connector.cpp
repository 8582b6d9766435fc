/*
 * Opens a session with an endpoint and hands the outcome, a ready upstream or an error, to the
 * result handler in the parameters. The single connector drives one upstream through a state
 * machine: connect() starts it, and the upstream's events come back through upstream_handler() as
 * transitions. The fallbackable connector owns two single ones, starts the second after a delay or
 * once the first fails, and reports the first success or the last failure. Teardown after a
 * session error and the sub-connectors' results go through event loop tasks, so that no object is
 * torn down inside its own callback.
 */
#include "keelway/vpn/endpoint_connector.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "keelway/common/fsm.h"
#include "keelway/common/logger.h"

namespace hc {

namespace {

const Logger g_single_log("SUCONNECTOR");
const Logger g_fallback_log("FBUCONNECTOR");

// Used for log prefixes; fetch_add keeps the numbers distinct even when connectors are created on
// different threads.
std::atomic<uint32_t> g_next_single_id{0};
std::atomic<uint32_t> g_next_fallback_id{0};

// connect() indexes this by state number, so the order must follow the State values.
constexpr const char* STATE_NAMES[] = {"S_DISCONNECTED", "S_CONNECTING", "S_DISCONNECTING"};
constexpr const char* EVENT_NAMES[] = {"E_RUN_CONNECT",       "E_DISCONNECT",     "E_DEFERRED_DISCONNECT",
                                       "E_SESSION_OPENED",    "E_SESSION_CLOSED", "E_SESSION_ERROR",
                                       "E_HEALTH_CHECK_ERROR"};

// Lets an error without text be logged as an empty string rather than a null pointer.
const char* text_of(const VpnError& error) {
    return error.text != nullptr ? error.text : "";
}

}  // namespace

// The state machine, the upstream and the queued task all hold a raw pointer to this object, so
// its address must not change while they live.
struct SingleUpstreamConnector::Impl {
    explicit Impl(SingleUpstreamConnector* owner, std::unique_ptr<ServerUpstream> up);

    Fsm fsm;
    // Null once raise_connected() has given it away, hence the null checks elsewhere.
    std::unique_ptr<ServerUpstream> upstream;
    SingleUpstreamConnector* connector;
    // The error of the current attempt, kept until connect() or raise_disconnected() takes it out.
    std::optional<VpnError> error;
    event_loop::ScopedTaskId deferred_disconnect_task;
    uint32_t id;

    // The first error wins, so a later failure during teardown doesn't hide the cause.
    void record(const VpnError& e) {
        if (e.code != VPN_EC_NOERROR && !error.has_value()) {
            error = e;
        }
    }

    static void upstream_handler(void* arg, ServerEvent what, void* data);
    static void do_connect(void* ctx, void* data);
    static void submit_disconnect(void* ctx, void* data);
    static void do_disconnect(void* ctx, void* data);
    static void raise_connected(void* ctx, void* data);
    static void raise_disconnected(void* ctx, void* data);
};

#define SU_LOG(level_, format_, ...) HC_LOG(g_single_log, level_, "[{}] " format_, __VA_ARGS__)

namespace {

// A session error goes through S_DISCONNECTING, where whichever of E_SESSION_CLOSED and
// E_DEFERRED_DISCONNECT comes first reports it. A requested E_DISCONNECT has no raise action in
// either of its rows, so the result handler isn't called for it. E_HEALTH_CHECK_ERROR has no row
// and thus no action here.
std::vector<FsmTransition> single_table() {
    using Impl = SingleUpstreamConnector::Impl;
    constexpr int32_t STAY = FsmTransition::SAME_TARGET_STATE;
    constexpr int32_t ANY = FsmTransition::ANY_SOURCE_STATE;
    return {
        {S_DISCONNECTED, E_RUN_CONNECT, nullptr, &Impl::do_connect, S_CONNECTING, nullptr},
        {S_DISCONNECTED, E_SESSION_CLOSED, nullptr, nullptr, STAY, nullptr},
        {S_DISCONNECTED, E_DISCONNECT, nullptr, nullptr, STAY, nullptr},
        {S_CONNECTING, E_SESSION_OPENED, nullptr, nullptr, S_DISCONNECTED, &Impl::raise_connected},
        {S_CONNECTING, E_SESSION_CLOSED, nullptr, nullptr, S_DISCONNECTED, &Impl::raise_disconnected},
        {S_CONNECTING, E_SESSION_ERROR, nullptr, &Impl::submit_disconnect, S_DISCONNECTING, nullptr},
        {S_DISCONNECTING, E_SESSION_CLOSED, nullptr, nullptr, S_DISCONNECTED, &Impl::raise_disconnected},
        {S_DISCONNECTING, E_DEFERRED_DISCONNECT, nullptr, &Impl::do_disconnect, S_DISCONNECTED,
         &Impl::raise_disconnected},
        {ANY, E_DISCONNECT, nullptr, &Impl::do_disconnect, S_DISCONNECTED, nullptr},
    };
}

// What E_RUN_CONNECT carries.
struct ConnectRecord {
    std::optional<std::chrono::milliseconds> timeout;
};

}  // namespace

SingleUpstreamConnector::Impl::Impl(SingleUpstreamConnector* owner, std::unique_ptr<ServerUpstream> up)
    : fsm(FsmParameters{S_DISCONNECTED, single_table(), this, "SUCONNECTOR", STATE_NAMES, EVENT_NAMES}),
      upstream(std::move(up)),
      connector(owner),
      id(g_next_single_id.fetch_add(1)) {}

void SingleUpstreamConnector::Impl::upstream_handler(void* arg, ServerEvent what, void* data) {
    auto* self = static_cast<Impl*>(arg);
    switch (what) {
        case SERVER_EVENT_SESSION_OPENED:
            SU_LOG(LOG_LEVEL_DEBUG, "Session opened successfully", self->id);
            self->fsm.perform_transition(E_SESSION_OPENED, nullptr);
            break;
        case SERVER_EVENT_SESSION_CLOSED:
            SU_LOG(LOG_LEVEL_DEBUG, "Server session is closed", self->id);
            self->fsm.perform_transition(E_SESSION_CLOSED, nullptr);
            break;
        case SERVER_EVENT_HEALTH_CHECK_ERROR: {
            // May be null, which counts as a passed check.
            auto* error = static_cast<VpnError*>(data);
            if (error != nullptr && error->code != VPN_EC_NOERROR) {
                SU_LOG(LOG_LEVEL_DEBUG, "Health check error: {} ({})", self->id, text_of(*error), error->code);
            } else {
                SU_LOG(LOG_LEVEL_DEBUG, "Health check succeeded", self->id);
            }
            self->fsm.perform_transition(E_HEALTH_CHECK_ERROR, data);
            break;
        }
        case SERVER_EVENT_ERROR: {
            auto* event = static_cast<ServerError*>(data);
            SU_LOG(LOG_LEVEL_DEBUG, "Server session terminated with error: {} ({})", self->id, text_of(event->error),
                   event->error.code);
            // Passes a pointer into the event's own data; submit_disconnect() copies the error
            // before it queues anything.
            self->fsm.perform_transition(E_SESSION_ERROR, &event->error);
            break;
        }
        default:
            break;
    }
}

void SingleUpstreamConnector::Impl::do_connect(void* ctx, void* data) {
    auto* self = static_cast<Impl*>(ctx);
    SU_LOG(LOG_LEVEL_TRACE, "...", self->id);
    auto* record = static_cast<ConnectRecord*>(data);
    self->upstream->init(self->connector->parameters_.vpn, ServerHandler{&upstream_handler, self});
    if (!self->upstream->open_session(record->timeout)) {
        // Only recorded here. connect() looks for it right after the transition and returns it to
        // its caller, so a failed start doesn't go through the result handler.
        self->record({VPN_EC_ERROR, "Failed to open session with endpoint"});
    }
    SU_LOG(LOG_LEVEL_TRACE, "Done", self->id);
}

void SingleUpstreamConnector::Impl::submit_disconnect(void* ctx, void* data) {
    auto* self = static_cast<Impl*>(ctx);
    SU_LOG(LOG_LEVEL_TRACE, "...", self->id);
    if (data != nullptr) {
        self->record(*static_cast<VpnError*>(data));
    }
    // The teardown runs outside the upstream's handler call.
    self->deferred_disconnect_task = event_loop::submit(self->connector->parameters_.ev_loop, [self] {
        // The task is already running, so its id is given up before do_disconnect() resets the
        // same member.
        self->deferred_disconnect_task.release();
        self->fsm.perform_transition(E_DEFERRED_DISCONNECT, nullptr);
    });
    SU_LOG(LOG_LEVEL_TRACE, "Done", self->id);
}

// Serves both the deferred teardown after an error and a direct E_DISCONNECT.
void SingleUpstreamConnector::Impl::do_disconnect(void* ctx, void* data) {
    auto* self = static_cast<Impl*>(ctx);
    SU_LOG(LOG_LEVEL_TRACE, "...", self->id);
    if (data != nullptr) {
        self->record(*static_cast<VpnError*>(data));
    }
    if (self->upstream != nullptr) {
        self->upstream->close_session();
        self->upstream->deinit();
    }
    // A direct disconnect can arrive while the deferred one is still queued; without this the old
    // task would fire into a later attempt.
    self->deferred_disconnect_task.reset();
    SU_LOG(LOG_LEVEL_TRACE, "Done", self->id);
}

void SingleUpstreamConnector::Impl::raise_connected(void* ctx, void*) {
    auto* self = static_cast<Impl*>(ctx);
    SU_LOG(LOG_LEVEL_TRACE, "...", self->id);
    const EndpointConnectorParameters& p = self->connector->parameters_;
    // Swaps the connector's own handler for the client's before the handover, so later events of
    // the session bypass this object.
    self->upstream->init(p.vpn, p.upstream_handler);
    // Leaves upstream null: a connector that has succeeded can't connect again.
    EndpointConnectResult result = std::move(self->upstream);
    SU_LOG(LOG_LEVEL_TRACE, "Done", self->id);
    // The callee may destroy the connector.
    p.result.func(p.result.arg, &result);
}

// A recorded error takes precedence over the event's data. With neither, a value-initialised
// VpnError is reported, which is still a failure to the receiver, as handle_connect_result() looks
// at which alternative is held and not at the code.
void SingleUpstreamConnector::Impl::raise_disconnected(void* ctx, void* data) {
    auto* self = static_cast<Impl*>(ctx);
    SU_LOG(LOG_LEVEL_TRACE, "...", self->id);
    VpnError error{};
    if (self->error.has_value()) {
        error = *std::exchange(self->error, std::nullopt);
    } else if (data != nullptr) {
        error = *static_cast<VpnError*>(data);
    }
    EndpointConnectResult result = error;
    const EndpointConnectorParameters& p = self->connector->parameters_;
    SU_LOG(LOG_LEVEL_TRACE, "Done", self->id);
    p.result.func(p.result.arg, &result);
}

SingleUpstreamConnector::SingleUpstreamConnector(const EndpointConnectorParameters& parameters,
                                                 std::unique_ptr<ServerUpstream> upstream)
    : EndpointConnector(parameters), impl_(std::make_unique<Impl>(this, std::move(upstream))) {}

SingleUpstreamConnector::~SingleUpstreamConnector() {
    // The queued task captures the Impl by raw pointer and must be gone before it is freed.
    impl_->deferred_disconnect_task.reset();
    impl_.reset();
}

State SingleUpstreamConnector::state() const {
    return State(impl_->fsm.get_state());
}

// A returned error means that the attempt didn't start. Otherwise the outcome comes later through
// the result handler, unless disconnect() is called first.
VpnError SingleUpstreamConnector::connect(std::optional<std::chrono::milliseconds> timeout) {
    SU_LOG(LOG_LEVEL_TRACE, "connect", impl_->id);
    if (impl_->fsm.get_state() != S_DISCONNECTED) {
        SU_LOG(LOG_LEVEL_DEBUG, "Invalid state: {}", impl_->id, STATE_NAMES[impl_->fsm.get_state()]);
        return {VPN_EC_ERROR, "Invalid state"};
    }
    if (impl_->upstream == nullptr ||
        !impl_->upstream->init(parameters_.vpn, ServerHandler{&Impl::upstream_handler, impl_.get()})) {
        return {VPN_EC_ERROR, "Failed to initialize upstream"};
    }
    // Can live on the stack because do_connect() reads it during the transition.
    ConnectRecord record{timeout};
    impl_->fsm.perform_transition(E_RUN_CONNECT, &record);
    if (impl_->error.has_value()) {
        // Taken out before the disconnect, so that the next attempt starts without an old error.
        VpnError error = *std::exchange(impl_->error, std::nullopt);
        disconnect();
        SU_LOG(LOG_LEVEL_DEBUG, "Failed: {} ({})", impl_->id, text_of(error), error.code);
        return error;
    }
    SU_LOG(LOG_LEVEL_TRACE, "Done", impl_->id);
    return {};
}

void SingleUpstreamConnector::disconnect() {
    SU_LOG(LOG_LEVEL_TRACE, "disconnect", impl_->id);
    impl_->fsm.perform_transition(E_DISCONNECT, nullptr);
}

void SingleUpstreamConnector::handle_sleep() {
    // Outside S_CONNECTING there is no attempt to pause, and after a success the upstream belongs
    // to the receiver.
    if (impl_->fsm.get_state() == S_CONNECTING && impl_->upstream != nullptr) {
        impl_->upstream->handle_sleep();
    }
}

void SingleUpstreamConnector::handle_wake() {
    if (impl_->fsm.get_state() == S_CONNECTING && impl_->upstream != nullptr) {
        impl_->upstream->handle_wake();
    }
}

#define FB_LOG(level_, format_, ...) HC_LOG(g_fallback_log, level_, "[{}] " format_, __VA_ARGS__)

FallbackableUpstreamConnector::FallbackableUpstreamConnector(const EndpointConnectorParameters& parameters,
                                                             std::unique_ptr<ServerUpstream> main,
                                                             std::unique_ptr<ServerUpstream> fallback,
                                                             std::chrono::milliseconds fallback_delay)
    : EndpointConnector(parameters), fallback_delay_(fallback_delay), id_(g_next_fallback_id.fetch_add(1)) {
    // The sub-connectors differ from the caller's parameters only in the result handler, which
    // points back at this object.
    EndpointConnectorParameters sub = parameters;
    sub.result = {&on_main_result, this};
    main_ = std::make_unique<SingleUpstreamConnector>(sub, std::move(main));
    sub.result = {&on_fallback_result, this};
    fallback_ = std::make_unique<SingleUpstreamConnector>(sub, std::move(fallback));
}

FallbackableUpstreamConnector::~FallbackableUpstreamConnector() {
    // All three tasks capture this.
    main_result_task_.reset();
    fallback_start_task_.reset();
    fallback_result_task_.reset();
}

// Gives the fallback what is left of the time, but at least a tenth of the whole. With 10000 ms,
// 3000 elapsed leaves 7000, while 9500 elapsed gives 1000 instead of 500; the floor also covers an
// elapsed time beyond the timeout.
std::chrono::milliseconds FallbackableUpstreamConnector::fallback_timeout(std::chrono::milliseconds timeout,
                                                                          std::chrono::milliseconds elapsed) {
    return std::max(timeout / 10, timeout - elapsed);
}

void FallbackableUpstreamConnector::on_main_result(void* arg, EndpointConnectResult* result) {
    static_cast<FallbackableUpstreamConnector*>(arg)->post_result(MAIN, result);
}

void FallbackableUpstreamConnector::on_fallback_result(void* arg, EndpointConnectResult* result) {
    static_cast<FallbackableUpstreamConnector*>(arg)->post_result(FALLBACK, result);
}

void FallbackableUpstreamConnector::post_result(Which which, EndpointConnectResult* result) {
    // Handled outside the sub-connector's transition.
    auto shared = std::make_shared<EndpointConnectResult>(std::move(*result));
    // Each side has its own slot, so both results may be queued at once.
    event_loop::ScopedTaskId& task = which == MAIN ? main_result_task_ : fallback_result_task_;
    task = event_loop::submit(parameters_.ev_loop, [this, which, shared] {
        (which == MAIN ? main_result_task_ : fallback_result_task_).release();
        handle_connect_result(which, std::move(*shared));
    });
}

// Returns no error even if the main upstream can't start: that is handled as a main result, and
// the fallback gets its turn. Needs main_ to exist, so it can't be called again after a report.
VpnError FallbackableUpstreamConnector::connect(std::optional<std::chrono::milliseconds> timeout) {
    timeout_ = timeout;
    start_time_ = std::chrono::steady_clock::now();
    VpnError error = main_->connect(timeout);
    if (error.code != VPN_EC_NOERROR) {
        FB_LOG(LOG_LEVEL_DEBUG, "Failed to start connect to main upstream, trying fallback immediately", id_);
        handle_connect_result(MAIN, error);
        return {};
    }
    // The fallback doesn't wait for the main upstream to fail; after the delay the two run side by
    // side.
    fallback_start_task_ = event_loop::schedule(
        parameters_.ev_loop,
        [this] {
            fallback_start_task_.release();
            start_fallback();
        },
        uint32_t(fallback_delay_.count()));
    return {};
}

void FallbackableUpstreamConnector::start_fallback() {
    // Set before connecting, since handle_connect_result() reads it if the start fails.
    fallback_started_ = true;
    std::optional<std::chrono::milliseconds> timeout;
    if (timeout_.has_value()) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time_);
        timeout = fallback_timeout(*timeout_, elapsed);
    }
    VpnError error = fallback_->connect(timeout);
    if (error.code != VPN_EC_NOERROR) {
        // This may report and let the receiver destroy the connector, so nothing may follow it.
        handle_connect_result(FALLBACK, error);
    }
}

// Settles one side's outcome. A success ends the race. A first failure starts the fallback if it
// hasn't begun, or else waits for the side still running. A second failure is reported with its
// own error, and the earlier one is dropped.
void FallbackableUpstreamConnector::handle_connect_result(Which which, EndpointConnectResult result) {
    bool success = std::holds_alternative<std::unique_ptr<ServerUpstream>>(result);
    if (success) {
        FB_LOG(LOG_LEVEL_DEBUG, "Got successful result from {} connector", id_, which == MAIN ? "main" : "fallback");
        SingleUpstreamConnector* other = which == MAIN ? fallback_.get() : main_.get();
        if (other != nullptr) {
            // disconnect() raises no result, so the loser stays silent.
            other->disconnect();
        }
    }
    // The finished side can be freed here because its result arrives by task or after its
    // connect() has returned.
    if (which == MAIN) {
        main_.reset();
        main_finished_ = true;
        main_result_task_.release();
    } else {
        fallback_.reset();
        fallback_finished_ = true;
        fallback_result_task_.release();
    }
    if (!success && !(main_finished_ && fallback_finished_)) {
        if (fallback_started_) {
            return;
        }
        FB_LOG(LOG_LEVEL_DEBUG, "Main protocol failed, trying fallback immediately", id_);
        // Takes the place of the delayed start, so the rest of the delay isn't waited out.
        fallback_start_task_ = event_loop::submit(parameters_.ev_loop, [this] {
            fallback_start_task_.release();
            start_fallback();
        });
        return;
    }
    if (main_finished_ && fallback_finished_) {
        FB_LOG(LOG_LEVEL_DEBUG, "Both endpoint connectors failed", id_);
    }
    // Spent: nothing of this connector runs after the report.
    main_.reset();
    fallback_.reset();
    main_finished_ = false;
    fallback_finished_ = false;
    fallback_delay_ = std::chrono::milliseconds(0);
    // Cancels what the other side may have queued already, so a second report can't follow.
    main_result_task_.reset();
    fallback_start_task_.reset();
    fallback_result_task_.reset();
    parameters_.result.func(parameters_.result.arg, &result);
}

void FallbackableUpstreamConnector::disconnect() {
    if (!main_finished_ && main_ != nullptr) {
        main_->disconnect();
    }
    // Drops a result that was posted but not yet handled, so the receiver isn't called after a
    // disconnect.
    main_result_task_.reset();
    if (fallback_started_ && !fallback_finished_ && fallback_ != nullptr) {
        fallback_->disconnect();
    }
    // Also keeps a fallback that is still waiting for its delay from starting.
    fallback_start_task_.reset();
    fallback_result_task_.reset();
}

void FallbackableUpstreamConnector::handle_sleep() {
    if (!main_finished_ && main_ != nullptr) {
        main_->handle_sleep();
    }
    // A fallback that hasn't started has no session to notify.
    if (fallback_started_ && !fallback_finished_ && fallback_ != nullptr) {
        fallback_->handle_sleep();
    }
}

void FallbackableUpstreamConnector::handle_wake() {
    if (!main_finished_ && main_ != nullptr) {
        main_->handle_wake();
    }
    if (fallback_started_ && !fallback_finished_ && fallback_ != nullptr) {
        fallback_->handle_wake();
    }
}

}  // namespace hc
