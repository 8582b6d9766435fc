// The engine's state-machine rig: a handle opened with a scripted client session, a
// scripted pinger and a clock the test moves, driven through the vpn_ functions and, for
// events that only the session or the pinger raise, through the engine's handlers on
// its own loop thread.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keelway/vpn/vpn_engine.h"
#include "test_support.h"

namespace hc::test {

// What the fakes were asked and how they answer; touched on the engine thread.
struct EngineScript {
    // PING_OK and PING_FAIL both post one report to the loop, and a failed one carries no
    // endpoint. PING_MANUAL posts nothing, so such a ping stays open until the engine stops it.
    enum PingMode { PING_OK, PING_FAIL, PING_MANUAL };
    // The three modes differ in where the outcome appears. CONNECT_FAILS_AT_ONCE returns
    // connect_error from connect() itself, CONNECT_SUCCEEDS returns success and raises
    // VCE_CONNECTED from a later loop task, and CONNECT_MANUAL returns success and leaves it to
    // the test to raise the outcome through client_event.
    enum ConnectMode { CONNECT_SUCCEEDS, CONNECT_FAILS_AT_ONCE, CONNECT_MANUAL };

    // Pinger.
    PingMode ping_mode = PING_OK;
    // An index at or past the location's endpoint count makes the ping report a failure even in
    // PING_OK mode. With the rig's three endpoints, 0 to 2 choose one and 3 fails.
    uint32_t ping_endpoint = 0;  // the index of the endpoint the pings choose
    bool ping_quic = false;
    int pings = 0;
    std::vector<bool> ping_relays;  // whether each ping was given a relay
    // Raised by start and lowered by stop, so it is back at zero once each started ping has been
    // stopped.
    int pingers_alive = 0;

    // Session.
    ConnectMode connect_mode = CONNECT_SUCCEEDS;
    VpnError connect_error{VPN_EC_ERROR, "Scripted connect failure"};
    int connects = 0;
    // This list and the two after it gain one entry per connect call, before the mode is looked
    // at. Entry i in each of them therefore describes the same attempt, including attempts that
    // fail at once.
    std::vector<std::optional<std::chrono::milliseconds>> connect_timeouts;
    std::vector<uint32_t> connect_protocols;
    std::vector<std::string> connect_endpoints;
    int disconnects = 0;
    int health_checks = 0;
    int sleeps = 0;
    int wakes = 0;
    int network_changes = 0;
    int finalized = 0;
    int listens = 0;
    // Combined by OR with the setting given at init: it can switch the kill switch on for a
    // running session but cannot switch off one enabled in the settings.
    bool killswitch = false;
    // Written by hold_ping_connection and drop_held_connections. It also decides
    // endpoint_protocol(), which answers 1 while this is true and 0 otherwise.
    bool holds_quic = false;
    // Request ids for which can_complete_without_endpoint answers yes; an id that is not listed
    // gets no.
    std::set<uint64_t> without_endpoint;
    std::vector<std::pair<uint64_t, std::optional<VpnConnectAction>>> completed;
    std::vector<uint64_t> rejected;
    std::vector<uint64_t> reset;
    std::vector<std::string> exclusions;
    // Runs inside handle_sleep, after the counter is raised and before the call returns, so a test
    // can act or look at the state in the middle of going to sleep.
    std::function<void()> on_sleep;
    int processed_packets = 0;
};

// Records into the shared script instead of into itself, so the counters add up across sessions
// and can still be read after the engine has destroyed one.
class ScriptedSession : public VpnEngineSession {
public:
    ScriptedSession(std::shared_ptr<EngineScript> script, const VpnClient::Parameters& p)
        : script_(std::move(script)), params_(p) {}

    void set_parameters(const VpnClient::Parameters& p) override { params_ = p; }
    VpnError init(const VpnSettings& settings) override {
        killswitch_ = settings.killswitch_enabled;
        return {};
    }
    void deinit() override {}
    void update_exclusions(VpnMode, const char* text, size_t length) override {
        script_->exclusions.emplace_back(text, length);
    }
    VpnError connect(VpnClientUpstreamConfig config, std::optional<std::chrono::milliseconds> timeout) override {
        ++script_->connects;
        script_->connect_timeouts.push_back(timeout);
        script_->connect_protocols.push_back(config.main_protocol.type);
        script_->connect_endpoints.emplace_back(config.endpoint->name != nullptr ? config.endpoint->name : "");
        switch (script_->connect_mode) {
            case EngineScript::CONNECT_FAILS_AT_ONCE:
                return script_->connect_error;
            case EngineScript::CONNECT_SUCCEEDS:
                // Posted instead of raised here, so the engine sees connect() return before
                // VCE_CONNECTED arrives, in the order of an asynchronous connect. The handler is
                // looked up when the task runs, so parameters replaced in between are honoured.
                pending_ = event_loop::submit(params_.ev_loop, [this] { raise(VCE_CONNECTED, nullptr); });
                break;
            case EngineScript::CONNECT_MANUAL:
                break;
        }
        return {};
    }
    // Drops the pending connected event but keeps the listener. Releasing the listener is left to
    // finalize_disconnect, so a listener survives a disconnect that is followed by another
    // connect.
    void disconnect() override {
        ++script_->disconnects;
        pending_.reset();
    }
    VpnError listen(std::shared_ptr<ClientListener> listener, VpnClientListenerSettings) override {
        ++script_->listens;
        listener_ = std::move(listener);
        return {};
    }
    void finalize_disconnect() override {
        ++script_->finalized;
        listener_.reset();
        pending_.reset();
    }
    // The packets are consumed here: each one with a destructor has it called exactly once, as a
    // real consumer would release the buffer. A packet without a destructor is just counted.
    void process_client_packets(VpnPacket* packets, size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            ++script_->processed_packets;
            if (packets[i].destructor != nullptr) {
                packets[i].destructor(packets[i].destructor_arg, packets[i].data);
            }
        }
    }
    void reset_connections(int) override {}
    void reset_connection(uint64_t id) override { script_->reset.push_back(id); }
    // Hands the answer's action back unchanged, so a test that looks at the completed list is not
    // seeing a decision made by this fake.
    std::optional<VpnConnectAction> finalize_connect_action(const VpnConnectRequestResult& answer) override {
        return answer.action;
    }
    void complete_connect_request(uint64_t id, std::optional<VpnConnectAction> action) override {
        script_->completed.emplace_back(id, action);
    }
    void reject_connect_request(uint64_t id) override { script_->rejected.push_back(id); }
    bool can_complete_without_endpoint(uint64_t id) override { return script_->without_endpoint.contains(id); }
    void do_health_check() override { ++script_->health_checks; }
    EndpointConnectionStats endpoint_connection_stats() const override { return {1234, 0.25}; }
    int endpoint_protocol() const override { return script_->holds_quic ? 1 : 0; }
    int key_exchange_group() const override { return 29; }
    void handle_sleep() override {
        ++script_->sleeps;
        if (script_->on_sleep) {
            script_->on_sleep();
        }
    }
    void handle_wake() override { ++script_->wakes; }
    void on_network_change() override { ++script_->network_changes; }
    void update_bypass_ip_availability() override {}
    bool killswitch_enabled() const override { return killswitch_ || script_->killswitch; }
    void hold_ping_connection(void*, bool quic) override { script_->holds_quic = quic; }
    void drop_held_connections() override { script_->holds_quic = false; }
    bool holds_quic_connection() const override { return script_->holds_quic; }
    SocketAddress listening_address() const override { return SocketAddress("127.0.0.1", 1080); }

    // Raises a client event as the real session would.
    void raise(int what, void* data) {
        // Calls the handler synchronously on the calling thread, which is why tests reach it
        // through on_loop. The data has to live just for the duration of the call, and without a
        // handler the event is dropped.
        if (params_.handler.func != nullptr) {
            params_.handler.func(params_.handler.arg, what, data);
        }
    }

private:
    std::shared_ptr<EngineScript> script_;
    VpnClient::Parameters params_;
    bool killswitch_ = false;
    event_loop::ScopedTaskId pending_;
    std::shared_ptr<ClientListener> listener_;
};

class ScriptedPinger : public VpnEnginePinger {
public:
    explicit ScriptedPinger(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}

    // The object behind the opaque pointer that start returns. It owns a deep copy of the
    // location, and the endpoint in a report points into that copy, so the pointer is good until
    // stop deletes the run.
    struct Run {
        VpnLocation location{};
        event_loop::ScopedTaskId report;
        ~Run() { vpn_location_destroy(&location); }
    };

    void* start(const LocationsPingerSettings& settings, LocationsPingerHandler handler, void* arg, VpnEventLoop* loop,
                VpnNetworkManager*) override {
        ++script_->pings;
        ++script_->pingers_alive;
        script_->ping_relays.push_back(settings.relay != nullptr);
        auto* run = new Run;
        // Takes the first location of the settings; further ones are ignored. The clone frees the
        // posted report from depending on how long the caller keeps its settings.
        vpn_location_clone(&run->location, settings.locations);
        if (script_->ping_mode != EngineScript::PING_MANUAL) {
            run->report = event_loop::submit(loop, [this, run, handler, arg] {
                LocationsPingerResult result;
                result.location_id = run->location.location_id;
                // The mode and the index are read again when the task runs, not when the ping
                // starts. A script changed in between decides the outcome: a ping started under
                // PING_OK reports a failure if the mode is something else by then.
                if (script_->ping_mode == EngineScript::PING_OK &&
                    script_->ping_endpoint < run->location.endpoints_num) {
                    result.ms = 10;
                    result.endpoint = &run->location.endpoints[script_->ping_endpoint];
                    result.quic = script_->ping_quic;
                    // A stand-in for the kept connection; the scripted session only notes its kind.
                    static int kept_connection;
                    result.connection = script_->ping_quic ? &kept_connection : nullptr;
                }
                // The result is a local of this task, so the handler must copy what it wants to
                // keep before returning.
                handler(arg, &result);
            });
        }
        return run;
    }
    // Expects a pointer obtained from start, once per run, because it deletes the run along with
    // the location copy that the reported endpoint points into.
    void stop(void* pinger) override {
        --script_->pingers_alive;
        delete static_cast<Run*>(pinger);
    }

private:
    std::shared_ptr<EngineScript> script_;
};

// A clock that moves only when the test says so; its timers fire in due order.
class ManualClock : public VpnEngineClock {
public:
    // Shared between the clock and the Timer handle. An entry stays in the list after firing or
    // being cancelled, and live tells whether it can still fire.
    struct Entry {
        int64_t due_ns = 0;
        uint32_t delay_ms = 0;
        std::function<void()> callback;
        bool live = true;
    };
    class Timer : public VpnEngineTimer {
    public:
        explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        // Destroying the handle cancels a timer that has not fired. After release() the handle no
        // longer refers to the entry, so destroying it leaves the timer armed.
        ~Timer() override {
            if (entry_ != nullptr) {
                entry_->live = false;
            }
        }
        void release() override { entry_.reset(); }

    private:
        std::shared_ptr<Entry> entry_;
    };

    int64_t now_ns() override { return now_ns_; }
    std::unique_ptr<VpnEngineTimer> schedule(VpnEventLoop*, uint32_t delay_ms, std::function<void()> cb) override {
        // The cast to 64 bits must come before the multiplication. A delay of 5000 ms is
        // 5,000,000,000 ns, which would wrap in 32-bit arithmetic.
        auto entry = std::make_shared<Entry>(Entry{now_ns_ + int64_t(delay_ms) * 1'000'000, delay_ms, std::move(cb)});
        entries_.push_back(entry);
        scheduled_delays.push_back(delay_ms);
        return std::make_unique<Timer>(entry);
    }
    // Engine thread: moves the clock, running every timer that falls due on the way.
    void advance_ms(int64_t ms) {
        int64_t target = now_ns_ + ms * 1'000'000;
        while (true) {
            // The list is searched afresh for each firing because a callback may schedule or
            // cancel timers. If a 300 ms timer rearms itself, advance_ms(1000) fires it at 300,
            // 600 and 900 and ends at 1000. The strict comparison lets timers with equal due times
            // fire in the order they were scheduled.
            std::shared_ptr<Entry> next;
            for (auto& e : entries_) {
                if (e->live && e->due_ns <= target && (next == nullptr || e->due_ns < next->due_ns)) {
                    next = e;
                }
            }
            if (next == nullptr) {
                break;
            }
            // Set to the timer's due time, not the target, so that a callback which reads the
            // clock or schedules another timer measures from the moment it was due.
            now_ns_ = std::max(now_ns_, next->due_ns);
            // Cleared before the callback, so the firing timer is neither counted by live_timers
            // nor picked a second time if the callback moves the clock itself.
            next->live = false;
            next->callback();
        }
        now_ns_ = target;
    }
    // Matches the delay asked for when scheduling, not the time left: a 5000 ms timer still counts
    // under 5000 after the clock has moved 3000 ms.
    size_t live_timers(uint32_t delay_ms) const {
        size_t n = 0;
        for (auto& e : entries_) {
            n += e->live && e->delay_ms == delay_ms ? 1 : 0;
        }
        return n;
    }

    // Keeps each delay in scheduling order, including those of timers since cancelled or fired,
    // unlike live_timers.
    std::vector<uint32_t> scheduled_delays;

private:
    // Starts at 1000 seconds, so a timestamp taken from this clock cannot be confused with a
    // zero-initialised field.
    int64_t now_ns_ = 1'000'000'000'000;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// Owns copies of the event's strings, so it stays valid after the callback returns. The wait is
// filled in for VPN_SS_WAITING_RECOVERY alone, the endpoint and group for VPN_SS_CONNECTED alone;
// elsewhere they keep their defaults.
struct SeenState {
    VpnSessionState state;
    int32_t code = 0;
    std::string text;
    uint32_t to_next_ms = 0;
    std::string endpoint;
    std::string group;
};

// Records the application events.
struct EventRecorder {
    // Guards the lists, which the engine's callbacks fill while the test thread polls. It is not
    // recursive, so copy(), state_list() and count() must not be called with it held.
    std::mutex mutex;
    std::vector<SeenState> states;
    std::vector<VpnEndpointConnectionStatsEvent> stats;
    std::vector<std::thread::id> stats_threads;
    std::vector<std::string> stats_texts;
    int verify_result = 0;
    int verify_calls = 0;

    static void on_event(void* arg, VpnEvent what, void* data) {
        auto* self = static_cast<EventRecorder*>(arg);
        std::scoped_lock lock(self->mutex);
        if (what == VPN_EVENT_STATE_CHANGED) {
            auto* e = static_cast<VpnStateChangedEvent*>(data);
            SeenState s{e->state, e->error.code, e->error.text != nullptr ? e->error.text : ""};
            if (e->state == VPN_SS_WAITING_RECOVERY) {
                s.to_next_ms = e->waiting_recovery_info.time_to_next_ms;
            }
            if (e->state == VPN_SS_CONNECTED) {
                s.endpoint = e->connected_info.endpoint != nullptr && e->connected_info.endpoint->name != nullptr
                                 ? e->connected_info.endpoint->name
                                 : "";
                s.group = e->connected_info.key_exchange_group != nullptr ? e->connected_info.key_exchange_group : "";
            }
            self->states.push_back(s);
        } else if (what == VPN_EVENT_ENDPOINT_CONNECTION_STATS) {
            auto* e = static_cast<VpnEndpointConnectionStatsEvent*>(data);
            self->stats.push_back(*e);
            self->stats_texts.emplace_back(e->error.text != nullptr ? e->error.text : "");
            self->stats_threads.push_back(std::this_thread::get_id());
        } else if (what == VPN_EVENT_VERIFY_CERTIFICATE) {
            ++self->verify_calls;
            // The answer travels back through the event itself, so it has to be written before the
            // callback returns.
            static_cast<VpnVerifyCertificateEvent*>(data)->result = self->verify_result;
        }
    }
    std::vector<SeenState> copy() {
        std::scoped_lock lock(mutex);
        return states;
    }
    std::vector<VpnSessionState> state_list() {
        std::vector<VpnSessionState> out;
        for (auto& s : copy()) {
            out.push_back(s.state);
        }
        return out;
    }
    // Counts over the whole history, not the present state. A state entered twice gives 2 even if
    // the engine has since left it.
    size_t count(VpnSessionState state) {
        size_t n = 0;
        for (auto& s : copy()) {
            n += s.state == state ? 1 : 0;
        }
        return n;
    }
};

// A location of test endpoints: "a" and "b" on IPv4, "c" on IPv6 (as many as asked).
struct TestLocation {
    std::vector<VpnEndpoint> endpoints;
    VpnLocation location{};

    explicit TestLocation(size_t ipv4 = 2, size_t ipv6 = 0) {
        static const char* const names[] = {"a.test", "b.test", "c.test", "d.test", "e.test"};
        for (size_t i = 0; i < ipv4 + ipv6; ++i) {
            VpnEndpoint e;
            SocketAddress a(i < ipv4 ? "127.0.0.1" : "::1", uint16_t(4431 + i));
            std::memcpy(&e.address, a.c_sockaddr(), a.c_socklen());
            e.name = names[i];
            endpoints.push_back(e);
        }
        location.location_id = "test-location";
        // Taken after the loop because push_back may move the storage. The location borrows the
        // vector's memory, so the vector must not grow afterwards, and this object must outlive
        // whatever uses the location.
        location.endpoints = endpoints.data();
        location.endpoints_num = uint32_t(endpoints.size());
    }
};

class EngineRig {
public:
    explicit EngineRig(bool killswitch = false, std::function<int(VpnEventLoop*)> run_loop = {}) {
        script = std::make_shared<EngineScript>();
        clock = std::make_shared<ManualClock>();
        VpnSettings settings;
        settings.handler = {&EventRecorder::on_event, &recorder};
        settings.killswitch_enabled = killswitch;
        VpnEngineSeams seams;
        auto s = script;
        seams.make_session = [s, this](const VpnClient::Parameters& p) {
            auto session = std::make_unique<ScriptedSession>(s, p);
            // The engine owns the session and the rig keeps a bare pointer to the latest one made.
            // It is null until the engine first asks for a session and changes whenever another is
            // created.
            this->session = session.get();
            return session;
        };
        seams.pinger = std::make_shared<ScriptedPinger>(script);
        seams.clock = clock;
        seams.run_loop = std::move(run_loop);
        vpn = vpn_open_with_seams(&settings, std::move(seams));
    }
    ~EngineRig() {
        // Done in the destructor body, while the recorder and the rest of the rig still exist,
        // because the engine reports into them until it is closed.
        vpn_stop(vpn);
        vpn_close(vpn);
    }

    // The location inside is borrowed from the rig. The recovery limits are set high so that a
    // test sees them reached just when it lowers them itself.
    VpnConnectParameters parameters(int retry_mode = 0, int attempts = 1) {
        VpnConnectParameters p;
        p.upstream_config.location = location.location;
        p.upstream_config.username = "user";
        p.upstream_config.password = "pass";
        p.upstream_config.max_recovery_time_ms = 1'000'000;
        p.upstream_config.max_recovery_attempts = 100;
        p.retry_mode = retry_mode;
        p.connection_attempts = attempts;
        return p;
    }
    VpnError connect(const VpnConnectParameters& p) { return vpn_connect(vpn, &p); }

    // Runs f on the engine thread and waits for it.
    void on_loop(const std::function<void()>& f) {
        VpnEventLoop* loop = vpn_get_event_loop(vpn);
        ASSERT_NE(loop, nullptr);
        // The loop gets a pointer to this local, which works because the dispatch is synchronous;
        // for the same reason callers can capture their own locals by reference. A failed
        // assertion here returns from on_loop alone, and the calling test goes on.
        std::function<void()> copy = f;
        ASSERT_TRUE(vpn_event_loop_dispatch_sync(
            loop, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &copy));
    }
    // Waits until every task queued so far has run (twice: tasks posted by those tasks too).
    void settle() {
        // Each pass waits for one more generation: the tasks already queued, those they posted,
        // and those posted in turn. Longer chains need another settle.
        for (int i = 0; i < 3; ++i) {
            on_loop([] {});
        }
    }
    // The count includes earlier visits, so waiting for a reconnect needs times = 2; with 1 it
    // would return at once on the first connection. The wait runs on real time and does not move
    // the manual clock.
    bool wait_state(VpnSessionState state, size_t times = 1) {
        return testsupport::wait_until([&] { return recorder.count(state) >= times; });
    }
    VpnSessionState state() {
        VpnSessionState s = VPN_SS_DISCONNECTED;
        on_loop([&] { s = vpn->state(); });
        return s;
    }
    void advance(int64_t ms) {
        // Timer callbacks run on the engine thread within this call; the settle after it lets the
        // tasks they posted finish before the test looks.
        on_loop([&] { clock->advance_ms(ms); });
        settle();
    }
    // A client event as the session raises it.
    void client_event(int what, std::optional<VpnError> error = std::nullopt) {
        // Needs a session to exist already. Without an error the handler receives a null data
        // pointer; with one it receives a local that lives until the handler returns.
        on_loop([&] {
            VpnError e = error.value_or(VpnError{});
            session->raise(what, error.has_value() ? &e : nullptr);
        });
        settle();
    }
    // Relies on the script's connect and ping modes still allowing success, so a test that changes
    // them must do so after this call or set them back.
    void connected_session(int retry_mode = 0, int attempts = 1) {
        ASSERT_EQ(connect(parameters(retry_mode, attempts)).code, VPN_EC_NOERROR);
        ASSERT_TRUE(wait_state(VPN_SS_CONNECTED));
        settle();
    }
    // The session is lost while connected: waiting for the first recovery attempt.
    void lost_session(VpnError error = {VPN_EC_ERROR, "Scripted session loss"}) {
        // Must come before the error is raised. In the default mode the recovery attempt would
        // connect by itself and take the test past the state it wants to examine.
        script_on_loop([&](EngineScript& s) { s.connect_mode = EngineScript::CONNECT_MANUAL; });
        client_event(VCE_ERROR, error);
    }
    void script_on_loop(const std::function<void(EngineScript&)>& f) {
        on_loop([&] { f(*script); });
    }
    // One entry per announced wait, in order, so a test can compare the whole back-off sequence at
    // once.
    std::vector<uint32_t> recovery_waits() {
        std::vector<uint32_t> out;
        for (auto& s : recorder.copy()) {
            if (s.state == VPN_SS_WAITING_RECOVERY) {
                out.push_back(s.to_next_ms);
            }
        }
        return out;
    }
    void complete_request(uint64_t id, VpnConnectAction action = VPN_CA_DEFAULT) {
        VpnConnectRequestResult r{id, action, "app", 1000};
        vpn_complete_connect_request(vpn, &r);
        settle();
    }

    EventRecorder recorder;
    std::shared_ptr<EngineScript> script;
    std::shared_ptr<ManualClock> clock;
    ScriptedSession* session = nullptr;
    TestLocation location{2, 1};
    Vpn* vpn = nullptr;
};

}  // namespace hc::test
