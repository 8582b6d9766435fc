// The endpoint connectors: the single connector's states and reports and the fallback
// connector's races, over scripted upstreams whose sessions open or fail when told,
// and the single connector over the HTTP/2 upstream against the test endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "idle_upstream.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/endpoint_connector.h"
#include "keelway/vpn/http2_upstream.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"

namespace hc::test {
namespace {

using namespace std::chrono_literals;

// What a scripted upstream does when its session is opened.
struct Script {
    // When false, init reports failure after the base class has been set up.
    bool init_ok = true;
    // When false, open_session refuses on the spot and schedules no event.
    bool open_ok = true;
    // After open_session: open after this delay, or fail with error after it (-1: never).
    int open_after_ms = -1;
    // Looked at only when open_after_ms is negative; with both at -1 the session stays silent for
    // good.
    int fail_after_ms = -1;
    VpnError fail_error{VPN_EC_ERROR, "scripted failure"};
    bool close_after_fail = false;  // SESSION_CLOSED instead of an error
    // Raises a health-check error from a task of its own, in addition to the outcome chosen above.
    bool health_error_first = false;
};

// What happened to a scripted upstream, kept beyond its life.
struct Observed {
    // Set even when the open is then refused, so it tells whether the connector tried at all.
    bool open_called = false;
    // The value the connector passed on; it is empty if no session was opened or if it was opened
    // without a limit.
    std::optional<std::chrono::milliseconds> timeout;
    int close_calls = 0;
    int deinit_calls = 0;
};

// Plays out its Script on the event loop. Apart from a refusal, outcomes are raised from loop
// tasks and not from inside open_session, so the connector has to deal with them as later events.
class ScriptedUpstream : public test::IdleUpstream {
public:
    ScriptedUpstream(int id, Script script, std::shared_ptr<Observed> observed, VpnEventLoop* loop)
        : IdleUpstream(id), script_(script), observed_(std::move(observed)), loop_(loop) {}

    bool init(VpnClient* vpn, ServerHandler handler) override {
        ServerUpstream::init(vpn, handler);
        return script_.init_ok;
    }
    void deinit() override { observed_->deinit_calls++; }
    bool open_session(std::optional<std::chrono::milliseconds> timeout) override {
        observed_->open_called = true;
        observed_->timeout = timeout;
        if (!script_.open_ok) {
            return false;
        }
        if (script_.health_error_first) {
            task_health_ = event_loop::submit(loop_, [this] {
                // The task is already running, so its id is given up before the event goes out.
                // The handler may call close_session, which resets the ids, and must not find this
                // one still held. For the same reason raise comes last: the connector may be done
                // with the upstream by then.
                task_health_.release();
                VpnError e{VPN_EC_ERROR, "health"};
                raise(SERVER_EVENT_HEALTH_CHECK_ERROR, &e);
            });
        }
        // Opening takes precedence over failing, so a script that sets both delays never fails.
        if (script_.open_after_ms >= 0) {
            task_ = event_loop::schedule(
                loop_,
                [this] {
                    task_.release();
                    raise(SERVER_EVENT_SESSION_OPENED, nullptr);
                },
                uint32_t(script_.open_after_ms));
        } else if (script_.fail_after_ms >= 0) {
            task_ = event_loop::schedule(
                loop_,
                [this] {
                    task_.release();
                    if (script_.close_after_fail) {
                        // A closed session carries no error data, in contrast to the error event
                        // below, which brings the scripted code and text.
                        raise(SERVER_EVENT_SESSION_CLOSED, nullptr);
                    } else {
                        ServerError e{NON_ID, script_.fail_error};
                        raise(SERVER_EVENT_ERROR, &e);
                    }
                },
                uint32_t(script_.fail_after_ms));
        }
        return true;
    }
    void close_session() override {
        observed_->close_calls++;
        // Drops what is still pending, so a closed session raises nothing more. The tasks hold a
        // bare this pointer, which makes that necessary before the upstream goes away.
        task_.reset();
        task_health_.reset();
    }

private:
    Script script_;
    std::shared_ptr<Observed> observed_;
    VpnEventLoop* loop_;
    event_loop::ScopedTaskId task_;
    event_loop::ScopedTaskId task_health_;
};

// The text is copied into a string because VpnError holds only a pointer, which need not stay
// valid after the callback.
struct Report {
    int upstream_id = -1;  // -1: an error
    VpnError error{};
    std::string text;
};

// One connector on a loop thread of its own. Tests touch the connector only inside loop.run, since
// its callbacks and timers run there too, and they read outcomes from the reports journal.
struct Rig {
    ~Rig() {
        // The connector and the upstreams it handed over are destroyed on the loop thread, where
        // their tasks run, and while the loop still exists.
        loop.run([&] {
            connector.reset();
            upstreams.clear();
        });
    }
    static void on_result(void* arg, EndpointConnectResult* result) {
        auto* self = static_cast<Rig*>(arg);
        Report r;
        if (auto* up = std::get_if<std::unique_ptr<ServerUpstream>>(result)) {
            r.upstream_id = (*up)->id();
            // A successful result hands over ownership. Moving the upstream out keeps it alive
            // past the callback; its id has to be read before the move.
            self->upstreams.push_back(std::move(*up));
        } else {
            r.error = std::get<VpnError>(*result);
            r.text = r.error.text != nullptr ? r.error.text : "";
        }
        // Comes last, so that a test woken by the new report finds the upstream already stored.
        self->reports.add(r);
    }
    static void on_upstream_event(void*, ServerEvent, void*) {}

    EndpointConnectorParameters parameters() {
        EndpointConnectorParameters p;
        p.ev_loop = loop.get();
        p.vpn = &client;
        // Both callbacks hold the address of this Rig, so it has to stay in place and outlive the
        // connector.
        p.upstream_handler = {&Rig::on_upstream_event, this};
        p.result = {&Rig::on_result, this};
        return p;
    }
    std::unique_ptr<ServerUpstream> upstream(int id, Script script, std::shared_ptr<Observed> observed) {
        return std::make_unique<ScriptedUpstream>(id, script, std::move(observed), loop.get());
    }
    // Returns only the immediate answer of connect. How the session turned out arrives later
    // through on_result.
    VpnError connect(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        VpnError e;
        loop.run([&] { e = connector->connect(timeout); });
        return e;
    }
    // Gives up after 10 seconds and returns false. It is met by n or more reports, so tests that
    // expect exactly one check the count afterwards.
    bool wait_reports(size_t n) {
        return reports.wait([&](const std::vector<Report>& v) { return v.size() >= n; }, 10s);
    }

    // Declared first and so destroyed last, after the members that run on it.
    LoopThread loop;
    VpnClient client;
    std::unique_ptr<EndpointConnector> connector;
    std::vector<std::unique_ptr<ServerUpstream>> upstreams;
    Journal<Report> reports;
};

TEST(SingleUpstreamConnector, ReportsAndStates) {
    struct Row {
        const char* name;
        Script script;
        // What connect itself returns. A failure here must not be followed by a report as well,
        // which -2 in the next field stands for.
        VpnError connect_result;  // code and text
        int reported_upstream;    // -2: nothing reported
        int32_t reported_code;
        const char* reported_text;
    };
    Script opens;
    opens.open_after_ms = 10;
    Script refuses_init;
    refuses_init.init_ok = false;
    Script refuses_open;
    refuses_open.open_ok = false;
    Script fails;
    fails.fail_after_ms = 10;
    fails.fail_error = {VPN_EC_CERTIFICATE_VERIFICATION_FAILED, "Certificate verification failed"};
    Script closes;
    closes.fail_after_ms = 10;
    closes.close_after_fail = true;
    // The health-check error is submitted at once and the session opens 10 ms later, so the
    // connector sees the error while it is still connecting.
    Script health_then_opens = opens;
    health_then_opens.health_error_first = true;
    for (const Row& row : {
             Row{"opens", opens, {}, 7, 0, ""},
             Row{"a health-check error while opening changes nothing", health_then_opens, {}, 7, 0, ""},
             Row{"init fails", refuses_init, {VPN_EC_ERROR, "Failed to initialize upstream"}, -2, 0, ""},
             Row{"open refused", refuses_open, {VPN_EC_ERROR, "Failed to open session with endpoint"}, -2, 0, ""},
             Row{"session error",
                 fails,
                 {},
                 -1,
                 VPN_EC_CERTIFICATE_VERIFICATION_FAILED,
                 "Certificate verification failed"},
             Row{"session closed", closes, {}, -1, 0, ""},
         }) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto observed = std::make_shared<Observed>();
        rig.loop.run([&] {
            rig.connector =
                std::make_unique<SingleUpstreamConnector>(rig.parameters(), rig.upstream(7, row.script, observed));
        });
        VpnError e = rig.connect(1234ms);
        EXPECT_EQ(e.code, row.connect_result.code);
        EXPECT_STREQ(e.text != nullptr ? e.text : "",
                     row.connect_result.text != nullptr ? row.connect_result.text : "");
        if (row.reported_upstream == -2) {
            // Leaves time for a wrong late report to show up before the journal is found empty.
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(rig.reports.events().empty());
            continue;
        }
        // The caller's limit must reach the upstream unchanged.
        EXPECT_EQ(observed->timeout, std::optional<std::chrono::milliseconds>(1234ms));
        ASSERT_TRUE(rig.wait_reports(1));
        // Waits past the first report so that a second one would be counted.
        std::this_thread::sleep_for(30ms);
        std::vector<Report> reports = rig.reports.events();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].upstream_id, row.reported_upstream);
        EXPECT_EQ(reports[0].error.code, row.reported_code);
        EXPECT_EQ(reports[0].text, row.reported_text);
        if (row.reported_upstream == -1 && row.reported_code != 0) {
            // The error path tore the session down itself.
            EXPECT_EQ(observed->close_calls, 1);
            EXPECT_EQ(observed->deinit_calls, 1);
        }
        // The state is read on the loop, where it changes. It is S_DISCONNECTED after success as
        // well: once the upstream is handed over, the connector has nothing left to do.
        rig.loop.run(
            [&] { EXPECT_EQ(static_cast<SingleUpstreamConnector*>(rig.connector.get())->state(), S_DISCONNECTED); });
    }
}

TEST(SingleUpstreamConnector, ConnectTwiceIsInvalidAndDisconnectReportsNothing) {
    Rig rig;
    auto observed = std::make_shared<Observed>();
    // With the default delays of -1 the session neither opens nor fails, which holds the connector
    // in its connecting state.
    Script silent;
    rig.loop.run([&] {
        rig.connector = std::make_unique<SingleUpstreamConnector>(rig.parameters(), rig.upstream(1, silent, observed));
    });
    EXPECT_EQ(rig.connect().code, VPN_EC_NOERROR);
    // The refused second call must leave the first attempt alone: the single close counted at the
    // end belongs to disconnect.
    VpnError again = rig.connect();
    EXPECT_EQ(again.code, VPN_EC_ERROR);
    EXPECT_STREQ(again.text, "Invalid state");
    rig.loop.run([&] { rig.connector->disconnect(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rig.reports.events().empty());
    EXPECT_EQ(observed->close_calls, 1);
    EXPECT_EQ(observed->deinit_calls, 1);
}

TEST(FallbackableUpstreamConnector, FallbackTimeout) {
    struct Row {
        // The fallback gets what remains of the limit, but at least a tenth of it. 5000 - 1000
        // leaves 4000; 5000 - 4800 leaves 200 and is raised to 500, as is the negative rest of
        // 5000 - 9000. For 999 the tenth is cut to 99, which exceeds the 49 left.
        int64_t timeout;
        int64_t elapsed;
        int64_t expected;
    };
    for (Row row :
         {Row{5000, 4800, 500}, Row{5000, 1000, 4000}, Row{5000, 0, 5000}, Row{5000, 9000, 500}, Row{999, 950, 99}}) {
        EXPECT_EQ(FallbackableUpstreamConnector::fallback_timeout(std::chrono::milliseconds(row.timeout),
                                                                  std::chrono::milliseconds(row.elapsed))
                      .count(),
                  row.expected)
            << row.timeout << " " << row.elapsed;
    }
}

TEST(FallbackableUpstreamConnector, Races) {
    struct Row {
        const char* name;
        Script main;
        Script fallback;
        // How long the main upstream has to itself. Its failure starts the fallback before this
        // time is up.
        int delay_ms;
        int reported_upstream;  // 1 main, 2 fallback, -1 an error
        // True where the main upstream is still connecting when the fallback wins, and so has to
        // be closed by the connector.
        bool main_disconnected;
    };
    Script refuses;
    refuses.open_ok = false;
    Script opens_soon;
    opens_soon.open_after_ms = 10;
    Script opens_late;
    opens_late.open_after_ms = 300;
    Script fails_soon;
    fails_soon.fail_after_ms = 10;
    Script fails_at_100;
    fails_at_100.fail_after_ms = 100;
    Script silent;
    // A failure is not reported while the other side can still succeed: in the fourth row the
    // fallback fails at 10 ms and the main opens at 300. When both fail, at 10 and 100 ms, a
    // single error comes out.
    for (const Row& row : {
             // The fallback starts at once, and connect still succeeds.
             Row{"main fails at once", refuses, opens_soon, 60000, 2, false},
             // A minute's delay: only the main's failure can have started the fallback.
             Row{"main fails after 100 ms", fails_at_100, opens_soon, 60000, 2, false},
             Row{"fallback wins while main connects", silent, opens_soon, 0, 2, true},
             Row{"fallback fails while main connects", opens_late, fails_soon, 0, 1, false},
             Row{"both fail", fails_at_100, fails_soon, 0, -1, false},
         }) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto main_observed = std::make_shared<Observed>();
        auto fallback_observed = std::make_shared<Observed>();
        rig.loop.run([&] {
            rig.connector = std::make_unique<FallbackableUpstreamConnector>(
                rig.parameters(), rig.upstream(1, row.main, main_observed),
                rig.upstream(2, row.fallback, fallback_observed), std::chrono::milliseconds(row.delay_ms));
        });
        // No error is returned even when the main upstream refuses at once, because the fallback
        // is still to be tried.
        EXPECT_EQ(rig.connect(5000ms).code, VPN_EC_NOERROR);
        ASSERT_TRUE(rig.wait_reports(1));
        std::this_thread::sleep_for(400ms);  // a late second report would show up by now
        std::vector<Report> reports = rig.reports.events();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].upstream_id, row.reported_upstream);
        if (row.reported_upstream == -1) {
            EXPECT_EQ(reports[0].error.code, VPN_EC_ERROR);
        }
        EXPECT_TRUE(fallback_observed->open_called);
        if (row.main_disconnected) {
            EXPECT_EQ(main_observed->close_calls, 1);
        }
        ASSERT_TRUE(fallback_observed->timeout.has_value());
        // The fallback runs on the rest of the 5000 ms, with a tenth, 500 ms, as its lower bound.
        EXPECT_LE(fallback_observed->timeout->count(), 5000);
        EXPECT_GE(fallback_observed->timeout->count(), 500);
    }
}

TEST(FallbackableUpstreamConnector, DisconnectStopsEveryReport) {
    Rig rig;
    Script opens_late;
    opens_late.open_after_ms = 100;
    auto a = std::make_shared<Observed>();
    auto b = std::make_shared<Observed>();
    rig.loop.run([&] {
        // With no delay both upstreams are already connecting when disconnect comes at about 20
        // ms, so both have to be silenced.
        rig.connector = std::make_unique<FallbackableUpstreamConnector>(
            rig.parameters(), rig.upstream(1, opens_late, a), rig.upstream(2, opens_late, b), 0ms);
    });
    EXPECT_EQ(rig.connect().code, VPN_EC_NOERROR);
    std::this_thread::sleep_for(20ms);
    rig.loop.run([&] { rig.connector->disconnect(); });
    // Runs well past the 100 ms at which either session would have opened.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(rig.reports.events().empty());
}

}  // namespace
}  // namespace hc::test
