// The engine handle through the vpn_ functions with a scripted session, pinger and clock:
// validation, the session state machine row by row, recovery arithmetic, postponement,
// abandoned endpoints and the API's loop-less answers.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "keelway/common/common_utils.h"
#include "tls_test_peers.h"
#include "vpn_engine_rig.h"

namespace hc::test {
namespace {

using S = EngineScript;

// The comments in these tests cite transition rows by number. When this count changes, those
// numbers need checking too, because a row put in the middle would shift the ones after it.
TEST(VpnEngineTable, HasEveryRow) {
    EXPECT_EQ(vpn_transition_count(), 54u);
}

// Each case takes parameters that would connect and breaks them in one place, except the first,
// which breaks two. Its expected text shows which check comes first.
TEST(VpnEngineConnect, ValidationTextsInOrder) {
    EngineRig rig;
    struct Case {
        const char* name;
        // The callback gets the parameters and the endpoint vector they already point into. Edits
        // to elements are therefore seen by the connect, but growing the vector here could move
        // its storage and leave the pointer dangling.
        std::function<void(VpnConnectParameters&, std::vector<VpnEndpoint>&)> change;
        const char* text;
    };
    const Case cases[] = {
        {"no endpoints and no password",
         [](VpnConnectParameters& p, std::vector<VpnEndpoint>&) {
             // Endpoints and password are both missing, and the endpoint text must win. If the
             // credentials were checked first, this case would report the username and password
             // text instead.
             p.upstream_config.location.endpoints_num = 0;
             p.upstream_config.password = nullptr;
         },
         "At least one endpoint must be specified"},
        {"no password",
         [](VpnConnectParameters& p, std::vector<VpnEndpoint>&) { p.upstream_config.password = nullptr; },
         "Both username and password must be specified"},
        {"no username",
         [](VpnConnectParameters& p, std::vector<VpnEndpoint>&) { p.upstream_config.username = nullptr; },
         "Both username and password must be specified"},
        {"endpoint without a name", [](VpnConnectParameters&, std::vector<VpnEndpoint>& e) { e[1].name = nullptr; },
         "Names must be specified for each endpoint"},
        {"one of two without address",
         [](VpnConnectParameters& p, std::vector<VpnEndpoint>& e) {
             // The count is set to two because the address rule depends on it. A location with one
             // endpoint may leave the address out, as SingleEndpointWithoutAddressIsAccepted
             // shows.
             p.upstream_config.location.endpoints_num = 2;
             e[1].address = {};
         },
         "In case of multiple endpoints addresses must be specified for each one"},
        {"port 0",
         [](VpnConnectParameters&, std::vector<VpnEndpoint>& e) {
             // Only the port is cleared. Family and address stay as they were, so the refusal can
             // come from nothing but the zero port.
             reinterpret_cast<sockaddr_in*>(&e[0].address)->sin_port = 0;
         },
         "Invalid endpoint address"},
        {"unknown family",
         [](VpnConnectParameters&, std::vector<VpnEndpoint>& e) {
             // AF_UNIX is a real address family but not an IP one, so this checks that the family
             // is examined and not merely that it is set.
             reinterpret_cast<sockaddr*>(&e[2].address)->sa_family = AF_UNIX;
         },
         "Invalid endpoint address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case works on its own copy of the endpoints, so damage done by one does not carry
        // over to the next. The parameters must be pointed at the copy before the change runs, or
        // edits to the vector would have no effect on the connect.
        std::vector<VpnEndpoint> endpoints = rig.location.endpoints;
        VpnConnectParameters p = rig.parameters();
        p.upstream_config.location.endpoints = endpoints.data();
        c.change(p, endpoints);
        VpnError e = rig.connect(p);
        EXPECT_EQ(e.code, VPN_EC_INVALID_SETTINGS);
        EXPECT_STREQ(e.text, c.text);
    }
    // A refused connect still leaves the handle with an event loop, so a loop being present does
    // not mean that a session is. The ping count of zero shows that each case was refused before
    // any network work began.
    EXPECT_EQ(vpn_get_event_loop(rig.vpn) != nullptr, true);
    EXPECT_EQ(rig.script->pings, 0);
}

TEST(VpnEngineConnect, SingleEndpointWithoutAddressIsAccepted) {
    EngineRig rig;
    std::vector<VpnEndpoint> endpoints = rig.location.endpoints;
    endpoints[0].address = {};
    VpnConnectParameters p = rig.parameters();
    p.upstream_config.location.endpoints = endpoints.data();
    // The vector still holds the rig's other endpoints. Lowering the count to one is what makes
    // this a single-endpoint location and lets the missing address through.
    p.upstream_config.location.endpoints_num = 1;
    EXPECT_EQ(rig.connect(p).code, VPN_EC_NOERROR);
    EXPECT_TRUE(rig.wait_state(VPN_SS_CONNECTED));
}

TEST(VpnEngineConnect, SecondConnectIsRefused) {
    EngineRig rig;
    rig.connected_session();
    // The parameters are valid, so the refusal comes from the running session alone. That is why
    // the code is VPN_EC_ERROR and not VPN_EC_INVALID_SETTINGS.
    VpnError e = rig.connect(rig.parameters());
    EXPECT_EQ(e.code, VPN_EC_ERROR);
    EXPECT_STREQ(e.text, "VPN client worker is already running");
}

TEST(VpnEngineConnect, AttemptsFromRetryMode) {
    struct Case {
        int retry_mode;
        int attempts;
        int pings;
    };
    // In retry mode 0 a positive count is used as given, so 3 means 3 pings, while 0 and -2 fall
    // back to 5. In mode 7 the count is ignored: both 1 and 9 give 5.
    for (Case c : {Case{0, 0, 5}, Case{0, -2, 5}, Case{0, 3, 3}, Case{7, 1, 5}, Case{7, 9, 5}}) {
        SCOPED_TRACE(testing::Message() << "retry_mode " << c.retry_mode << " attempts " << c.attempts);
        EngineRig rig;
        // With every ping failing, an attempt ends at its ping, so the ping counter equals the
        // number of attempts made.
        rig.script->ping_mode = S::PING_FAIL;
        ASSERT_EQ(rig.connect(rig.parameters(c.retry_mode, c.attempts)).code, VPN_EC_NOERROR);
        ASSERT_TRUE(rig.wait_state(VPN_SS_DISCONNECTED));
        rig.settle();
        EXPECT_EQ(rig.script->pings, c.pings);
        auto states = rig.recorder.copy();
        // The retries between the first and last attempt are not reported. The application sees
        // one connecting report and one disconnected report, whether 3 or 5 attempts were made.
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[0].state, VPN_SS_CONNECTING);
        EXPECT_EQ(states[1].code, VPN_EC_INITIAL_CONNECT_FAILED);
        EXPECT_EQ(states[1].text, "Number of connection attempts exceeded");
    }
}

TEST(VpnEngineConnect, RecoveryOnFailureWaitsInsteadOfGivingUp) {
    EngineRig rig;
    rig.script->ping_mode = S::PING_FAIL;
    // Retry mode 1 with a single attempt, which the ping failure uses up. Mode 0 ends in
    // VPN_SS_DISCONNECTED at this point; mode 1 goes on to wait for recovery, starting with a wait
    // of 1000 ms.
    ASSERT_EQ(rig.connect(rig.parameters(1, 1)).code, VPN_EC_NOERROR);
    ASSERT_TRUE(rig.wait_state(VPN_SS_WAITING_RECOVERY));
    auto states = rig.recorder.copy();
    EXPECT_EQ(states.back().text, "Failed to ping location");
    EXPECT_EQ(states.back().to_next_ms, 1000u);
}

TEST(VpnEngineConnect, DefaultsReplaceZeroes) {
    EngineRig rig;
    VpnConnectParameters p = rig.parameters();
    // A factor below one would make the waits shrink with each failure. It is replaced by 1.3 just
    // as the zero fields are replaced by their defaults.
    p.upstream_config.recovery_backoff_factor = 0.5f;
    p.upstream_config.health_check_timeout_ms = 0;
    p.upstream_config.connection_timeout_ms = 5000;
    p.upstream_config.max_recovery_time_ms = 0;
    p.upstream_config.max_recovery_attempts = 0;
    ASSERT_EQ(rig.connect(p).code, VPN_EC_NOERROR);
    rig.settle();
    // The stored configuration is read on the loop, where the engine works with it. The health
    // check timeout comes out as 5000 here, equal to the connection timeout given, while the
    // second connect below has 30000 for the connection and 7000 for the health check.
    rig.on_loop([&] {
        const VpnUpstreamConfig& c = *rig.vpn->upstream_config_;
        EXPECT_FLOAT_EQ(c.recovery_backoff_factor, 1.3f);
        EXPECT_EQ(c.health_check_timeout_ms, 5000u);
        EXPECT_EQ(c.ping_timeout_ms, 5000u);
        EXPECT_EQ(c.max_recovery_time_ms, 10000u);
        EXPECT_EQ(c.max_recovery_attempts, 30u);
    });
    VpnConnectParameters q = rig.parameters();
    // The stop has to come before the second connect, since a connect on a running session is
    // refused and the new parameters would not be taken over.
    vpn_stop(rig.vpn);
    q.upstream_config.connection_timeout_ms = 0;
    ASSERT_EQ(rig.connect(q).code, VPN_EC_NOERROR);
    rig.settle();
    rig.on_loop([&] {
        EXPECT_EQ(rig.vpn->upstream_config_->connection_timeout_ms, 30000u);
        EXPECT_EQ(rig.vpn->upstream_config_->health_check_timeout_ms, 7000u);
    });
}

TEST(VpnEngineConnect, ConnectedReportCarriesEndpointAndGroup) {
    EngineRig rig;
    // The scripted ping picks the second endpoint, so the name in the report must be b.test. With
    // endpoint 0 the test could not tell the ping's choice from a plain use of the first entry.
    rig.script->ping_endpoint = 1;
    rig.connected_session();
    auto states = rig.recorder.copy();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].state, VPN_SS_CONNECTING);
    EXPECT_EQ(states[1].state, VPN_SS_CONNECTED);
    EXPECT_EQ(states[1].endpoint, "b.test");
    EXPECT_EQ(states[1].group, "X25519");
    EXPECT_EQ(rig.script->health_checks, 1);
    ASSERT_EQ(rig.script->connect_timeouts.size(), 1u);
    // A first connect carries no timeout of its own. A connect that follows a ping during recovery
    // does, which PingFailureAndReconnectWhileRecovering checks.
    EXPECT_FALSE(rig.script->connect_timeouts[0].has_value());
    EXPECT_EQ(rig.script->connect_protocols[0], 0u);
}

TEST(VpnEngineConnect, QuicPingConnectsOverHttp3) {
    EngineRig rig;
    // The protocol used for the connect follows from the ping result: a ping answered over QUIC
    // gives 1 here, where the default ping in the test above gives 0.
    rig.script->ping_quic = true;
    rig.connected_session();
    EXPECT_EQ(rig.script->connect_protocols.at(0), 1u);
}

// A fatal code ends a connecting session even with recovery on (rows 13 and 46).
TEST(VpnEngineTable, FatalErrorWhileConnectingEndsTheSession) {
    // The loop runs over the numeric range between the two codes, so a code added between them is
    // tested without a change here. It must then be fatal as well, or this test fails.
    for (int code = VPN_EC_AUTH_REQUIRED; code <= VPN_EC_CERTIFICATE_NOT_YET_VALID; ++code) {
        SCOPED_TRACE(code);
        EngineRig rig;
        rig.script->connect_mode = S::CONNECT_MANUAL;
        ASSERT_EQ(rig.connect(rig.parameters(1, 1)).code, VPN_EC_NOERROR);
        // The error must not be sent before the client has started connecting, so the test waits
        // for the first connect. The counter is read on the loop because the engine's calls into
        // the script change it there.
        ASSERT_TRUE(testsupport::wait_until([&] {
            int n = 0;
            rig.on_loop([&] { n = rig.script->connects; });
            return n == 1;
        }));
        rig.client_event(VCE_ERROR, VpnError{code, "Scripted fatal error"});
        auto states = rig.recorder.state_list();
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[1], VPN_SS_DISCONNECTED);
        EXPECT_EQ(rig.recorder.copy()[1].code, code);
        // A single ping shows that no retry took place, although retry mode 1 would have led to
        // recovery after an ordinary failure.
        EXPECT_EQ(rig.script->pings, 1);
    }
}

// A non-fatal client failure while connecting retries (row 16) while attempts remain.
TEST(VpnEngineTable, ClientFailureWhileConnectingRetries) {
    EngineRig rig;
    rig.script->connect_mode = S::CONNECT_FAILS_AT_ONCE;
    // Two attempts give two pings and two connects, so a retry goes back to pinging and does not
    // reuse the earlier result. The final code is the one for used-up attempts, not the client's
    // own error.
    ASSERT_EQ(rig.connect(rig.parameters(0, 2)).code, VPN_EC_NOERROR);
    ASSERT_TRUE(rig.wait_state(VPN_SS_DISCONNECTED));
    rig.settle();
    EXPECT_EQ(rig.script->pings, 2);
    EXPECT_EQ(rig.script->connects, 2);
    EXPECT_EQ(rig.recorder.copy().back().code, VPN_EC_INITIAL_CONNECT_FAILED);
}

TEST(VpnEngineTable, DoConnectWhileConnectedTearsDown) {
    EngineRig rig;
    rig.connected_session();
    // The event is fed to the state machine directly. The public call cannot bring it about, since
    // vpn_connect answers with an error while a session is running.
    rig.on_loop([&] { rig.vpn->feed(vpn_fsm::CE_DO_CONNECT, nullptr); });
    auto states = rig.recorder.copy();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[2].state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(states[2].code, VPN_EC_INVALID_STATE);
    EXPECT_EQ(states[2].text, "Invalid state for connecting");
    EXPECT_EQ(rig.script->disconnects, 1);
}

TEST(VpnEngineTable, NetworkLossWhileConnecting) {
    struct Case {
        const char* name;
        bool was_connected;
        // Whether the remaining attempts run out while waiting: only possible when the count
        // changes there, since a connecting session without attempts never waits (row 19).
        bool drained;
        std::vector<VpnSessionState> after;
    };
    const Case cases[] = {
        // Never connected: the return uses one attempt and reports connecting again (row 45).
        {"never connected", false, false, {VPN_SS_WAITING_FOR_NETWORK, VPN_SS_CONNECTING}},
        // No attempt left: the return ends the session (row 44).
        {"no attempts left", false, true, {VPN_SS_WAITING_FOR_NETWORK, VPN_SS_DISCONNECTED}},
        // Once connected: the return starts recovery (row 43).
        {"was connected", true, false, {VPN_SS_WAITING_FOR_NETWORK, VPN_SS_WAITING_RECOVERY}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        // Connecting once and stopping makes the handle remember that it has been connected, and
        // that memory outlasts vpn_stop. It sends the later network return to recovery and not to
        // another first attempt. The reports of this earlier run are cleared so that only the
        // second run is compared.
        if (c.was_connected) {
            rig.connected_session();
            vpn_stop(rig.vpn);
            rig.recorder.states.clear();
        }
        // The ping is left unanswered, which holds the session in VPN_SS_CONNECTING until the
        // network events arrive.
        rig.script->ping_mode = S::PING_MANUAL;
        ASSERT_EQ(rig.connect(rig.parameters(0, 3)).code, VPN_EC_NOERROR);
        ASSERT_TRUE(rig.wait_state(VPN_SS_CONNECTING));
        vpn_notify_network_change(rig.vpn, VPN_NS_NOT_CONNECTED);
        rig.settle();
        vpn_notify_network_change(rig.vpn, VPN_NS_NOT_CONNECTED);  // row 42: stays
        rig.settle();
        if (c.drained) {
            // Changed on the loop, between the loss and the return of the network, because the
            // engine looks at the remaining attempts when the network comes back.
            rig.on_loop([&] { rig.vpn->attempts_left_ = 0; });
        }
        vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);
        rig.settle();
        std::vector<VpnSessionState> states = rig.recorder.state_list();
        // Each case starts with one connecting report. The second loss adds nothing to the list: a
        // repeated report in the waiting state would make the comparison fail.
        std::vector<VpnSessionState> expected{VPN_SS_CONNECTING};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(states, expected);
        if (c.drained) {
            EXPECT_EQ(rig.recorder.copy().back().code, VPN_EC_INITIAL_CONNECT_FAILED);
        }
    }
}

TEST(VpnEngineTable, NetworkChangeWhileConnecting) {
    struct Case {
        const char* name;
        int retry_mode;
        int attempts;
        VpnSessionState last;
        int pings;
    };
    // Row 19: no attempts left; row 21: recovery; row 22: another ping.
    for (Case c : {Case{"no attempts", 0, 1, VPN_SS_DISCONNECTED, 1},
                   Case{"recovery", 1, 1, VPN_SS_WAITING_RECOVERY, 1}, Case{"retry", 0, 3, VPN_SS_CONNECTING, 2}}) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        rig.script->ping_mode = S::PING_MANUAL;
        ASSERT_EQ(rig.connect(rig.parameters(c.retry_mode, c.attempts)).code, VPN_EC_NOERROR);
        ASSERT_TRUE(rig.wait_state(VPN_SS_CONNECTING));
        // The session is not waiting for a network here, so this event means that the network was
        // replaced, not that it came back. The ping in flight is given up: with 1 attempt nothing
        // is left, while with 3 a second ping goes out and the state stays connecting.
        vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);
        rig.settle();
        EXPECT_EQ(rig.recorder.copy().back().state, c.last);
        EXPECT_EQ(rig.state(), c.last);
        EXPECT_EQ(rig.script->pings, c.pings);
        EXPECT_EQ(rig.script->network_changes, 1);
    }
}

TEST(VpnEngineTable, NetworkChangeWhileConnected) {
    EngineRig rig;
    rig.connected_session();
    // Reconnects are left unanswered from here on, so an attempt stays in VPN_SS_RECOVERING long
    // enough for the next network event to meet it. The change is made after the first connection,
    // which still had to succeed.
    rig.script_on_loop([](S& s) { s.connect_mode = S::CONNECT_MANUAL; });
    vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);  // row 24
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_WAITING_RECOVERY);
    vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);  // row 28: pings at once
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_RECOVERING);
    // One ping belongs to the first connect and one to the network change during the wait. The
    // clock has not moved, so the second did not come from the scheduled recovery attempt.
    EXPECT_EQ(rig.script->pings, 2);
    vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);  // row 35
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_WAITING_RECOVERY);
    vpn_notify_network_change(rig.vpn, VPN_NS_NOT_CONNECTED);  // row 27
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_WAITING_FOR_NETWORK);
}

TEST(VpnEngineTable, NetworkLossWhileRecoveringAndConnected) {
    EngineRig rig;
    rig.connected_session();
    vpn_notify_network_change(rig.vpn, VPN_NS_NOT_CONNECTED);  // row 23
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_WAITING_FOR_NETWORK);
    // With the ping unanswered, the attempt that starts after the wait stays in VPN_SS_RECOVERING,
    // where the second network loss has to find it.
    rig.script_on_loop([](S& s) { s.ping_mode = S::PING_MANUAL; });
    vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);  // row 43
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_WAITING_RECOVERY);
    rig.advance(1000);  // network changed: the attempt pings (row 29)
    EXPECT_EQ(rig.state(), VPN_SS_RECOVERING);
    vpn_notify_network_change(rig.vpn, VPN_NS_NOT_CONNECTED);  // row 34
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_WAITING_FOR_NETWORK);
}

TEST(VpnEngineTable, PingResultOutsideTheLocation) {
    EngineRig rig;
    rig.script->ping_mode = S::PING_MANUAL;
    ASSERT_EQ(rig.connect(rig.parameters(1, 1)).code, VPN_EC_NOERROR);
    ASSERT_TRUE(rig.wait_state(VPN_SS_CONNECTING));
    rig.on_loop([&] {
        // The copy keeps the address of endpoint 0 and changes only the name. The expected "wasn't
        // found" text therefore shows that the same address is not enough for the result to count
        // as part of the location.
        VpnEndpoint stranger = rig.location.endpoints[0];
        stranger.name = "gone.test";
        LocationsPingerResult result;
        result.ms = 5;
        result.endpoint = &stranger;
        // The handler is called by hand on the loop, in place of the pinger that was left without
        // an answer. Both the result and the endpoint are locals, which is enough as long as they
        // are used during this call.
        Vpn::pinger_handler(rig.vpn, &result);
    });
    rig.settle();
    auto states = rig.recorder.copy();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].state, VPN_SS_WAITING_RECOVERY);
    EXPECT_EQ(states[1].text, "Best available endpoint wasn't found in location");
}

TEST(VpnEngineTable, ShutdownAndForcedDisconnect) {
    EngineRig rig;
    rig.connected_session();
    // The argument 1 makes this a fatal end with its own code and text. The call further down
    // passes 0 and comes when the session is already disconnected, so it must add no report.
    vpn_force_disconnect(rig.vpn, 1);
    rig.settle();
    auto states = rig.recorder.copy();
    EXPECT_EQ(states.back().state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(states.back().code, VPN_EC_FATAL_CONNECTIVITY_ERROR);
    EXPECT_EQ(states.back().text, "Fatal connectivity error occurred");
    vpn_force_disconnect(rig.vpn, 0);  // row 3: stays silent
    rig.settle();
    EXPECT_EQ(rig.recorder.copy().size(), states.size());
    // Row 2: a late client report changes nothing.
    rig.client_event(VCE_DISCONNECTED);
    EXPECT_EQ(rig.recorder.copy().size(), states.size());
}

TEST(VpnEngineTable, ClientDisconnectedWithoutErrorWhileWaiting) {
    EngineRig rig;
    rig.connected_session();
    rig.lost_session();
    ASSERT_EQ(rig.state(), VPN_SS_WAITING_RECOVERY);
    size_t seen = rig.recorder.copy().size();
    rig.client_event(VCE_DISCONNECTED);  // row 32
    EXPECT_EQ(rig.recorder.copy().size(), seen);
    // The wait gives no protection from fatal codes. A bare disconnect is ignored while waiting,
    // but this error ends the session at once, without the next recovery attempt.
    rig.client_event(VCE_ERROR, VpnError{VPN_EC_AUTH_REQUIRED, "Proxy authentication required"});  // row 31
    EXPECT_EQ(rig.state(), VPN_SS_DISCONNECTED);
    EXPECT_EQ(rig.recorder.copy().back().code, VPN_EC_AUTH_REQUIRED);
}

TEST(VpnEngineTable, FatalPingFailureWhileRecovering) {
    EngineRig rig;
    rig.connected_session();
    rig.lost_session();
    rig.script_on_loop([](S& s) { s.ping_mode = S::PING_MANUAL; });
    vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);  // row 28
    rig.settle();
    ASSERT_EQ(rig.state(), VPN_SS_RECOVERING);
    rig.on_loop([&] {
        VpnError e{VPN_EC_CERTIFICATE_VERIFICATION_FAILED, "Scripted"};
        // The scripted ping failure yields the ordinary "Failed to ping location" error, which
        // leads back to waiting. A ping failure with a fatal code has to be fed in directly.
        rig.vpn->feed(vpn_fsm::CE_PING_FAIL, &e);  // row 37
    });
    EXPECT_EQ(rig.state(), VPN_SS_DISCONNECTED);
}

TEST(VpnEngineTable, PingFailureAndReconnectWhileRecovering) {
    EngineRig rig;
    rig.connected_session();
    rig.lost_session();
    rig.script_on_loop([](S& s) { s.ping_mode = S::PING_FAIL; });
    vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);  // row 28, then row 38
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_WAITING_RECOVERY);
    EXPECT_EQ(rig.recorder.copy().back().text, "Failed to ping location");
    // Both modes are changed before the next network event, because that event starts a ping and
    // then a connect without any move of the clock.
    rig.script_on_loop([](S& s) {
        s.ping_mode = S::PING_OK;
        s.connect_mode = S::CONNECT_SUCCEEDS;
    });
    vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);  // row 28, 36 and 39
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_CONNECTED);
    // The reconnect after a ping is bounded by the next wait.
    ASSERT_FALSE(rig.script->connect_timeouts.empty());
    EXPECT_TRUE(rig.script->connect_timeouts.back().has_value());
}

// Connects with p, then loses the session with every reconnect attempt failing at once.
void connect_then_lose(EngineRig& rig, const VpnConnectParameters& p) {
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, so that they do not go on without a session.
    ASSERT_EQ(rig.connect(p).code, VPN_EC_NOERROR);
    ASSERT_TRUE(rig.wait_state(VPN_SS_CONNECTED));
    rig.settle();
    // The script is changed once the first connection is up; set earlier, it would make that one
    // fail too. The error sent next is not fatal, so the session goes into recovery and does not
    // end.
    rig.script_on_loop([](S& s) { s.connect_mode = S::CONNECT_FAILS_AT_ONCE; });
    rig.client_event(VCE_ERROR, VpnError{VPN_EC_ERROR, "lost"});
}

// How many postponement windows the engine has scheduled so far.
size_t postponement_windows(EngineRig& rig) {
    size_t windows = 0;
    rig.on_loop([&] {
        for (uint32_t d : rig.clock->scheduled_delays) {
            // Windows are told apart by their delay alone, so another timer of exactly that length
            // would be counted as well. The recovery waits in the test using this are all of other
            // lengths.
            windows += d == Vpn::POSTPONEMENT_WINDOW_MS ? 1 : 0;
        }
    });
    return windows;
}

// Recovery waits grow by the factor, as 32-bit floats rounded to nearest, ties to even.
TEST(VpnEngineRecovery, WaitsGrowByTheFactor) {
    struct Case {
        float factor;
        std::vector<uint32_t> waits;
    };
    // Each wait is the rounded previous one times the factor. With 1.5, 3375 gives 5062.5, which
    // goes to the even 5062, and 7593 gives 11389.5, which goes to 11390. Carrying the fraction
    // along would turn 5062.5 into 7593.75 and so 7594, not 7593. With 1.3, 2197 gives 2856.1 and
    // then 2856 gives 3712.8, hence 3713.
    for (const Case& c :
         {Case{1.3f, {1000, 1300, 1690, 2197, 2856, 3713}}, Case{1.5f, {1000, 1500, 2250, 3375, 5062, 7593, 11390}}}) {
        SCOPED_TRACE(c.factor);
        EngineRig rig;
        VpnConnectParameters p = rig.parameters();
        p.upstream_config.recovery_backoff_factor = c.factor;
        ASSERT_NO_FATAL_FAILURE(connect_then_lose(rig, p));
        for (size_t i = 1; i < c.waits.size(); ++i) {
            // Moving the clock by the latest wait fires exactly one attempt. It fails at once and
            // adds the next wait to the list. The first wait came from the loss itself, so the
            // loop makes one step fewer than there are entries.
            rig.advance(rig.recovery_waits().back());
        }
        EXPECT_EQ(rig.recovery_waits(), c.waits);
        EXPECT_EQ(rig.recorder.count(VPN_SS_RECOVERING), c.waits.size() - 1);
        // Each attempt reconnected directly, without a ping.
        EXPECT_EQ(rig.script->pings, 1);
    }
}

TEST(VpnEngineRecovery, TimeSpentInTheAttemptIsDeducted) {
    struct Case {
        int64_t attempt_ms;
        uint32_t reported;
    };
    // The second wait is 1300 ms, counted from the start of the attempt. An attempt that fails
    // after 200 ms leaves 1100. One that takes 1500 ms has used more than the whole wait, and the
    // result stops at 0 and does not wrap around as an unsigned number.
    for (Case c : {Case{200, 1100}, Case{1500, 0}}) {
        SCOPED_TRACE(c.attempt_ms);
        EngineRig rig;
        rig.connected_session();
        rig.lost_session();
        rig.advance(1000);
        ASSERT_EQ(rig.state(), VPN_SS_RECOVERING);
        rig.advance(c.attempt_ms);
        rig.client_event(VCE_ERROR, VpnError{VPN_EC_ERROR, "attempt failed"});
        EXPECT_EQ(rig.recovery_waits(), (std::vector<uint32_t>{1000, c.reported}));
    }
}

TEST(VpnEngineRecovery, BackoffRestartsAfterMaxRecoveryTime) {
    EngineRig rig;
    VpnConnectParameters p = rig.parameters();
    p.upstream_config.max_recovery_time_ms = 3000;
    ASSERT_NO_FATAL_FAILURE(connect_then_lose(rig, p));
    rig.advance(1000);
    rig.advance(1300);
    // 2300 + 1690 reaches 3000: the backoff restarts, the next attempt pings.
    EXPECT_EQ(rig.recovery_waits(), (std::vector<uint32_t>{1000, 1300, 1690}));
    // The two failed attempts so far share the window opened by the loss. A new one is scheduled
    // only when the backoff restarts, which is why the count below becomes 2.
    EXPECT_EQ(postponement_windows(rig), 1u);
    rig.advance(1690);
    // The first ping belongs to the initial connect. The attempts at 1000 and 1300 ms reconnected
    // without one, so the second ping marks the restart.
    EXPECT_EQ(rig.script->pings, 2);
    EXPECT_EQ(rig.recovery_waits(), (std::vector<uint32_t>{1000, 1300, 1690, 1000}));
    ASSERT_TRUE(rig.script->connect_timeouts.back().has_value());
    // The connect after this ping may take as long as the next wait, which is back at 1000 ms
    // after the restart, and not the full connection timeout.
    EXPECT_EQ(rig.script->connect_timeouts.back()->count(), 1000);
    EXPECT_EQ(postponement_windows(rig), 2u);
}

TEST(VpnEngineRecovery, GivesUpAfterMaxAttempts) {
    EngineRig rig;
    VpnConnectParameters p = rig.parameters();
    // With a limit of 2, the attempts after 1000 and 1300 ms both fail, and the session ends with
    // no third attempt. The code is VPN_EC_LOCATION_UNAVAILABLE, unlike the one for a session that
    // could not connect in the first place.
    p.upstream_config.max_recovery_attempts = 2;
    ASSERT_NO_FATAL_FAILURE(connect_then_lose(rig, p));
    rig.advance(1000);
    rig.advance(1300);
    auto states = rig.recorder.copy();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().state, VPN_SS_DISCONNECTED);
    EXPECT_EQ(states.back().code, VPN_EC_LOCATION_UNAVAILABLE);
    EXPECT_EQ(states.back().text, "Maximum number of recovery attempts has been made");
    // The third loss is still reported as waiting before the give-up task ends it.
    EXPECT_EQ(rig.recovery_waits().size(), 3u);
}

TEST(VpnEngineRecovery, BackToConnectedEndsRecovery) {
    EngineRig rig;
    rig.connected_session();
    rig.lost_session();
    rig.advance(1000);
    ASSERT_EQ(rig.state(), VPN_SS_RECOVERING);
    rig.client_event(VCE_CONNECTED);  // row 39
    EXPECT_EQ(rig.state(), VPN_SS_CONNECTED);
    // Success clears the recovery state, so a later loss starts again with a 1000 ms wait and a
    // full set of attempts. The timer must be gone too, or an old window could run out during the
    // new session.
    rig.on_loop([&] {
        EXPECT_EQ(rig.vpn->recovery_.attempts, 0u);
        EXPECT_EQ(rig.vpn->recovery_.next_wait_ms, 1000u);
        EXPECT_EQ(rig.vpn->postponement_timer_, nullptr);
    });
}

TEST(VpnEngineRecovery, ForceReconnect) {
    EngineRig rig;
    rig.connected_session();
    vpn_force_reconnect(rig.vpn);  // no row in VPN_SS_CONNECTED
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_CONNECTED);
    EXPECT_EQ(rig.script->connects, 1);
    rig.lost_session();
    // The clock has not moved since the loss, so the attempt seen next comes from this call and
    // not from the scheduled task.
    vpn_force_reconnect(rig.vpn);
    rig.settle();
    EXPECT_EQ(rig.state(), VPN_SS_RECOVERING);
    EXPECT_EQ(rig.script->connects, 2);
    // The scheduled task still runs later, finds no row and only moves the attempt start.
    rig.advance(1000);
    EXPECT_EQ(rig.state(), VPN_SS_RECOVERING);
    EXPECT_EQ(rig.script->connects, 2);
}

TEST(VpnEngineRecovery, PostponedRequests) {
    struct Case {
        const char* name;
        bool killswitch;
        int64_t answer_at_ms;  // since the session was lost
        bool back_in_window;
        // Expected: completed with its own action, bypassed or rejected.
        enum { OWN, BYPASS, REJECT } outcome;
    };
    const Case cases[] = {
        {"back within the window", false, 900, true, Case::OWN},
        {"window closes first", false, 900, false, Case::BYPASS},
        {"window closes first, kill switch", true, 900, false, Case::REJECT},
        {"after the window", false, 3100, false, Case::BYPASS},
        {"after the window, kill switch", true, 3100, false, Case::REJECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The kill switch is set when the rig is built. It decides what becomes of requests that
        // outlive the window: without it they bypass the tunnel, with it they are rejected.
        EngineRig rig(c.killswitch);
        rig.connected_session();
        rig.lost_session();
        rig.advance(c.answer_at_ms);
        rig.complete_request(7, VPN_CA_FORCE_REDIRECT);
        // Within the window an answer is held back, neither completed nor rejected. An answer
        // given after the window is settled without being held, so this check does not apply to
        // it.
        if (c.answer_at_ms < Vpn::POSTPONEMENT_WINDOW_MS) {
            EXPECT_TRUE(rig.script->completed.empty());
            EXPECT_TRUE(rig.script->rejected.empty());
        }
        if (c.back_in_window) {
            // The attempt at 1000 ms succeeds.
            rig.advance(1000 - c.answer_at_ms);
            rig.client_event(VCE_CONNECTED);
            ASSERT_EQ(rig.state(), VPN_SS_CONNECTED);
        } else {
            // Brings the time since the loss to 3000 ms: an answer at 900 needs another 2100,
            // while one at 3100 is already past and gets 0. On the way the attempt at 1000 ms
            // starts and stays unanswered, so the session is still recovering.
            rig.advance(std::max<int64_t>(0, 3000 - c.answer_at_ms));
        }
        switch (c.outcome) {
            case Case::OWN:
                // The request completes with the redirect action given at the start, so holding it
                // back did not alter it. No reset follows, since the connection did not bypass the
                // tunnel.
                ASSERT_EQ(rig.script->completed.size(), 1u);
                EXPECT_EQ(rig.script->completed[0].second, VPN_CA_FORCE_REDIRECT);
                EXPECT_TRUE(rig.script->reset.empty());
                break;
            case Case::BYPASS:
                ASSERT_EQ(rig.script->completed.size(), 1u);
                EXPECT_EQ(rig.script->completed[0].second, VPN_CA_FORCE_BYPASS);
                EXPECT_TRUE(rig.script->rejected.empty());
                break;
            case Case::REJECT:
                EXPECT_TRUE(rig.script->completed.empty());
                EXPECT_EQ(rig.script->rejected, std::vector<uint64_t>{7});
                break;
        }
        if (c.outcome == Case::BYPASS) {
            // Bypassed connections are reset once the session is back: the attempt that
            // began at 1000 ms succeeds now.
            ASSERT_EQ(rig.state(), VPN_SS_RECOVERING);
            EXPECT_TRUE(rig.script->reset.empty());
            rig.client_event(VCE_CONNECTED);
            ASSERT_EQ(rig.state(), VPN_SS_CONNECTED);
            EXPECT_EQ(rig.script->reset, std::vector<uint64_t>{7});
        }
    }
}

TEST(VpnEngineRecovery, RequestsThatNeedNoEndpointCompleteAtOnce) {
    EngineRig rig;
    rig.connected_session();
    rig.lost_session();
    rig.advance(1000);
    ASSERT_EQ(rig.state(), VPN_SS_RECOVERING);
    // Request 53 is marked as needing no endpoint, and 54 asks for a bypass itself. At 1000 ms the
    // window is still open and an ordinary redirect would be held, but neither of these depends on
    // the session coming back.
    rig.script_on_loop([](S& s) { s.without_endpoint.insert(53); });
    rig.complete_request(53);
    rig.complete_request(54, VPN_CA_FORCE_BYPASS);
    ASSERT_EQ(rig.script->completed.size(), 2u);
    EXPECT_EQ(rig.script->completed[0].first, 53u);
    EXPECT_EQ(rig.script->completed[1].first, 54u);
    EXPECT_TRUE(rig.script->reset.empty());
}

TEST(VpnEngineAbandon, Texts) {
    struct Case {
        const char* name;
        size_t ipv4;
        size_t ipv6;
        // The endpoint the scripted ping returns, which makes it the current one. IPv4 endpoints
        // come first in the location, so with one of each family index 0 is IPv4 and index 1 is
        // IPv6.
        uint32_t chosen;
        std::vector<uint32_t> abandon;
        VpnSessionState last;
        const char* text;
        // The endpoint count in the engine's own configuration afterwards. Using up one family
        // ends the session even if the other still has an endpoint, and the count is then 0: in
        // the last case the current IPv4 endpoint is not the one abandoned, yet the session ends
        // too.
        uint32_t left;
    };
    const Case cases[] = {
        {"not current, family remains", 2, 0, 0, {1}, VPN_SS_CONNECTED, nullptr, 1},
        {"current, family remains", 2, 0, 0, {0}, VPN_SS_WAITING_RECOVERY, "Current endpoint is abandoned", 1},
        {"the only endpoint", 1, 0, 0, {0}, VPN_SS_DISCONNECTED, "Exhausted all endpoints in location", 0},
        {"the only IPv4 one", 1, 1, 0, {0}, VPN_SS_DISCONNECTED, "Exhausted all IPv4 endpoints in location", 0},
        {"the only IPv6 one", 1, 1, 0, {1}, VPN_SS_DISCONNECTED, "Exhausted all IPv6 endpoints in location", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        rig.location = TestLocation(c.ipv4, c.ipv6);
        rig.script->ping_endpoint = c.chosen;
        rig.connected_session();
        size_t seen = rig.recorder.copy().size();
        for (uint32_t i : c.abandon) {
            vpn_abandon_endpoint(rig.vpn, &rig.location.endpoints[i]);
        }
        rig.settle();
        auto states = rig.recorder.copy();
        EXPECT_EQ(states.back().state, c.last);
        if (c.text == nullptr) {
            // No text means that no report is expected. Losing an endpoint that is not in use
            // shortens the list but leaves the session and its state alone.
            EXPECT_EQ(states.size(), seen);
        } else {
            EXPECT_EQ(states.back().text, c.text);
        }
        rig.on_loop([&] { EXPECT_EQ(rig.vpn->upstream_config_->location.endpoints_num, c.left); });
    }
}

TEST(VpnEngineAbandon, WhileConnectingRetriesElsewhere) {
    EngineRig rig;
    rig.script->connect_mode = S::CONNECT_MANUAL;
    ASSERT_EQ(rig.connect(rig.parameters(0, 3)).code, VPN_EC_NOERROR);
    ASSERT_TRUE(testsupport::wait_until([&] {
        int n = 0;
        rig.on_loop([&] { n = rig.script->connects; });
        return n == 1;
    }));
    // The first connect stays unanswered, so it cannot be what reaches the connected state. Only
    // the retry, started by abandoning its endpoint, meets the new mode.
    rig.script_on_loop([](S& s) { s.connect_mode = S::CONNECT_SUCCEEDS; });
    vpn_abandon_endpoint(rig.vpn, &rig.location.endpoints[0]);  // row 18
    ASSERT_TRUE(rig.wait_state(VPN_SS_CONNECTED));
    EXPECT_EQ(rig.script->pings, 2);
}

// The certificate check the engine makes for its client.
TEST(VpnEngineCertificate, ResultsAndHostChecks) {
    TestCert cert = make_cert("endpoint.test", nullptr, "endpoint.test");
    EngineRig rig;
    struct Case {
        const char* name;
        // The application's verdict: 100 accepts the certificate whatever the host, 0 raises no
        // objection but leaves the host check to decide, and 1 rejects it even when the host
        // matches.
        int app_result;
        const char* host;
        bool accepted;
        // An application's rejection leaves an issuer error only if the host matches. With a host
        // mismatch the context stays at X509_V_OK although the certificate is refused, so the
        // return value, not this error, tells whether it was accepted.
        int store_error;  // left in the store context
    };
    const Case cases[] = {
        {"accepted for another host", 100, "other.test", true, X509_V_OK},
        {"no objection, matching host", 0, "endpoint.test", true, X509_V_OK},
        {"no objection, host mismatch", 0, "other.test", false, X509_V_OK},
        {"rejected and host mismatch", 1, "other.test", false, X509_V_OK},
        {"rejected, matching host", 1, "endpoint.test", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.recorder.verify_result = c.app_result;
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE* store = X509_STORE_new();
        // The context is set up but no verification is run on it, so an error found in it after
        // the callback was put there by the callback.
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, cert.cert.get(), nullptr), 1);
        VpnCertVerifyRequest request;
        request.cert = cert.cert.get();
        request.store_ctx = ctx;
        request.endpoint = true;
        int accepted = Vpn::ssl_verify_callback(c.host, nullptr, request, rig.vpn);
        EXPECT_EQ(accepted == 1, c.accepted);
        EXPECT_EQ(X509_STORE_CTX_get_error(ctx), c.store_error);
        // The special verdict 100 is not passed on to the request. It is stored as 0, while 0 and
        // 1 are stored unchanged.
        EXPECT_EQ(request.result, c.app_result == 100 ? 0 : c.app_result);
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
}

// Alerts on the wire: the TLS library's alert for the errors the check leaves.
TEST(VpnEngineCertificate, AlertsOnTheWire) {
    struct Case {
        int store_error;
        int alert;
    };
    for (Case c :
         {Case{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, SSL_AD_UNKNOWN_CA}, Case{X509_V_OK, SSL_AD_CERTIFICATE_UNKNOWN}}) {
        SCOPED_TRACE(c.alert);
        // Together with the cases above this gives the alert a peer sees: a rejection by the
        // application maps to unknown CA, and a host mismatch, which leaves X509_V_OK, maps to
        // certificate unknown.
        EXPECT_EQ(SSL_alert_from_verify_result(c.store_error), c.alert);
    }
}

TEST(VpnEngineApi, ListenArguments) {
    EngineRig rig;
    VpnListenConfig config;
    VpnError e = vpn_listen(rig.vpn, nullptr, &config);
    EXPECT_EQ(e.code, VPN_EC_INVALID_SETTINGS);
    EXPECT_STREQ(e.text, "Listener is null");
    VpnSocksListenerConfig socks;
    e = vpn_listen(rig.vpn, vpn_create_socks_listener(rig.vpn, &socks), nullptr);
    EXPECT_EQ(e.code, VPN_EC_INVALID_SETTINGS);
    EXPECT_STREQ(e.text, "Listener config is null");
    // Both arguments are valid now, so the call gets as far as the check for a running worker.
    // This rig was not connected, which is why the code changes from VPN_EC_INVALID_SETTINGS to
    // VPN_EC_ERROR.
    e = vpn_listen(rig.vpn, vpn_create_socks_listener(rig.vpn, &socks), &config);
    EXPECT_EQ(e.code, VPN_EC_ERROR);
    EXPECT_STREQ(e.text, "VPN client worker is not running");
}

// A listener that does nothing except count its own destruction, so that tests can see when the
// engine lets go of it. The counter belongs to the test and must outlive the listener. It is
// atomic because the engine may destroy the listener on its loop thread.
struct WatchedListener : ClientListener {
    explicit WatchedListener(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~WatchedListener() override { ++*destroyed_; }
    void deinit() override {}
    void complete_connect_request(uint64_t, ClientConnectResult) override {}
    void close_connection(uint64_t, bool, bool) override {}
    void close_connection_unreachable(uint64_t) override {}
    ssize_t send(uint64_t, const uint8_t*, size_t) override { return 0; }
    void consume(uint64_t, size_t) override {}
    TcpFlowCtrlInfo flow_control_info(uint64_t) override { return {}; }
    void turn_read(uint64_t, bool) override {}
    int process_client_packets(ClientPackets) override { return 0; }
    void handle_icmp_echo_reply(const IcmpEchoReply&) override {}
    std::atomic<int>* destroyed_;
};

TEST(VpnEngineApi, ListenInWrongStateDropsTheListener) {
    EngineRig rig;
    rig.script->ping_mode = S::PING_FAIL;
    ASSERT_EQ(rig.connect(rig.parameters(0, 1)).code, VPN_EC_NOERROR);
    ASSERT_TRUE(rig.wait_state(VPN_SS_DISCONNECTED));
    std::atomic<int> destroyed{0};
    VpnListenConfig config;
    // The session has ended but vpn_stop was not called, so the loop still takes the request and
    // the call returns no error. Success here does not mean that the listener is in use. It is
    // already destroyed when the call returns, so the caller must not touch it again.
    VpnError e = vpn_listen(rig.vpn, new WatchedListener(&destroyed), &config);
    EXPECT_EQ(e.code, VPN_EC_NOERROR);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(rig.script->listens, 0);
}

TEST(VpnEngineApi, ListenWhileConnectingAttaches) {
    EngineRig rig;
    rig.script->connect_mode = S::CONNECT_MANUAL;
    ASSERT_EQ(rig.connect(rig.parameters()).code, VPN_EC_NOERROR);
    std::atomic<int> destroyed{0};
    VpnListenConfig config;
    EXPECT_EQ(vpn_listen(rig.vpn, new WatchedListener(&destroyed), &config).code, VPN_EC_NOERROR);
    EXPECT_EQ(rig.script->listens, 1);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(vpn_get_socks_listener_address(rig.vpn).str(), "127.0.0.1:1080");
    // Once attached, the listener belongs to the engine and lives until the stop, which has
    // destroyed it by the time it returns. The SOCKS address goes back to the empty default at the
    // same point.
    vpn_stop(rig.vpn);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(vpn_get_socks_listener_address(rig.vpn).str(), SocketAddress().str());
}

TEST(VpnEngineApi, SleepCompletionAfterTheExtraTurn) {
    {
        // A separate rig that is not connected and so has no loop. The completion is not called in
        // that case, so a caller that waits for it would wait forever.
        EngineRig rig;
        std::atomic<int> calls{0};
        vpn_notify_sleep(
            rig.vpn, [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &calls);
        EXPECT_EQ(calls.load(), 0);  // no loop: never called
    }
    EngineRig rig;
    rig.connected_session();
    // Written on the loop and read by the test thread, hence the atomics. The completion copies
    // queued_ran at the moment it runs, which fixes the order even if the queued task were to run
    // a little later.
    struct Record {
        std::atomic<bool> queued_ran{false};
        std::atomic<bool> completion_saw_it{false};
        std::atomic<int> calls{0};
    } record;
    rig.script_on_loop([&](S& s) {
        s.on_sleep = [&record, &rig] {
            // Something the session queues while handling sleep.
            rig.vpn->post([&record] { record.queued_ran = true; });
        };
    });
    vpn_notify_sleep(
        rig.vpn,
        [](void* arg) {
            auto* r = static_cast<Record*>(arg);
            r->completion_saw_it = r->queued_ran.load();
            ++r->calls;
        },
        &record);
    ASSERT_TRUE(testsupport::wait_until([&] { return record.calls.load() == 1; }));
    EXPECT_TRUE(record.completion_saw_it.load());
    EXPECT_EQ(rig.script->sleeps, 1);
    vpn_notify_wake(rig.vpn);
    rig.settle();
    EXPECT_EQ(rig.script->wakes, 1);
}

TEST(VpnEngineApi, PacketsWithoutLoopAreCompleted) {
    EngineRig rig;
    std::atomic<int> completed{0};
    uint8_t data[2][20] = {};
    VpnPacket packets[2];
    for (int i = 0; i < 2; ++i) {
        packets[i] = {data[i], sizeof(data[i]),
                      [](void* arg, const uint8_t*) { ++*static_cast<std::atomic<int>*>(arg); }, &completed};
    }
    // False means that the packets were not taken, yet their destructors have run all the same.
    // The caller must not release them a second time after a failed call.
    EXPECT_FALSE(vpn_process_client_packets(rig.vpn, packets, 2));
    EXPECT_EQ(completed.load(), 2);
    rig.connected_session();
    EXPECT_TRUE(vpn_process_client_packets(rig.vpn, packets, 2));
    rig.settle();
    EXPECT_EQ(completed.load(), 4);
    // The same two descriptors were used in both calls, so four completions were counted, but only
    // the second pair reached the session.
    EXPECT_EQ(rig.script->processed_packets, 2);
}

TEST(VpnEngineApi, ExclusionUpdateStillQueuedIsReplaced) {
    EngineRig rig;
    vpn_update_exclusions(rig.vpn, VPN_MODE_GENERAL, "ignored.test", 12);  // no loop yet
    rig.connected_session();
    std::latch hold(1);
    // Tells the test that the loop is inside the blocking task. Both updates are then queued while
    // nothing can run. Without this the loop might apply the first before the second arrives, and
    // both would show up in the list.
    std::latch blocked(1);
    VpnEventLoop* loop = vpn_get_event_loop(rig.vpn);
    vpn_event_loop_submit(loop, event_loop::detail::make_callable_task([&] {
                              blocked.count_down();
                              hold.wait();
                          }));
    blocked.wait();
    vpn_update_exclusions(rig.vpn, VPN_MODE_GENERAL, "first.test", 10);
    // The length of 11 covers "second.test" and cuts off the rest, so the text is taken by its
    // length and not up to the terminating zero.
    vpn_update_exclusions(rig.vpn, VPN_MODE_SELECTIVE, "second.test and more", 11);
    hold.count_down();
    rig.settle();
    EXPECT_EQ(rig.script->exclusions, std::vector<std::string>{"second.test"});
}

TEST(VpnEngineApi, EndpointStats) {
    EngineRig rig;
    // With no loop the handler is called before the function returns and on the caller's thread,
    // which is why the result can be checked without settling. A caller must therefore not hold a
    // lock that its handler needs.
    vpn_request_endpoint_connection_stats(rig.vpn);  // no loop: on this thread
    {
        std::scoped_lock lock(rig.recorder.mutex);
        ASSERT_EQ(rig.recorder.stats.size(), 1u);
        EXPECT_EQ(rig.recorder.stats[0].error.code, VPN_EC_ERROR);
        EXPECT_EQ(rig.recorder.stats_texts[0], "Event loop is stopped");
        EXPECT_EQ(rig.recorder.stats_threads[0], std::this_thread::get_id());
    }
    // Holding the connect open puts the second request in a session that has a loop but no
    // connection. It is answered with VPN_EC_INVALID_STATE from another thread, and the third,
    // after the connected event, carries figures.
    rig.script->connect_mode = S::CONNECT_MANUAL;
    ASSERT_EQ(rig.connect(rig.parameters()).code, VPN_EC_NOERROR);
    vpn_request_endpoint_connection_stats(rig.vpn);
    rig.settle();
    rig.client_event(VCE_CONNECTED);
    vpn_request_endpoint_connection_stats(rig.vpn);
    rig.settle();
    std::scoped_lock lock(rig.recorder.mutex);
    ASSERT_EQ(rig.recorder.stats.size(), 3u);
    EXPECT_EQ(rig.recorder.stats[1].error.code, VPN_EC_INVALID_STATE);
    EXPECT_EQ(rig.recorder.stats_texts[1], "Invalid state");
    EXPECT_NE(rig.recorder.stats_threads[1], std::this_thread::get_id());
    EXPECT_EQ(rig.recorder.stats[2].error.code, VPN_EC_NOERROR);
    EXPECT_EQ(rig.recorder.stats[2].rtt_us, 1234u);
    EXPECT_DOUBLE_EQ(rig.recorder.stats[2].loss_ratio, 0.25);
}

TEST(VpnEngineApi, LoopLessCallsDoNothing) {
    EngineRig rig;
    VpnConnectRequestResult r{1, VPN_CA_DEFAULT, nullptr, 0};
    vpn_complete_connect_request(rig.vpn, &r);
    // None of these calls reports an error or raises a state event without a loop. The network
    // change is dropped and not kept for later, as the counter of zero shows.
    vpn_reset_connections(rig.vpn, -1);
    vpn_notify_network_change(rig.vpn, VPN_NS_CONNECTED);
    vpn_notify_wake(rig.vpn);
    vpn_force_reconnect(rig.vpn);
    vpn_force_disconnect(rig.vpn, 1);
    vpn_abandon_endpoint(rig.vpn, &rig.location.endpoints[0]);
    EXPECT_TRUE(rig.recorder.copy().empty());
    EXPECT_EQ(rig.script->network_changes, 0);
}

TEST(VpnEngineApi, FailedRunGivesLoopFailure) {
    // Declared before the rig because the run function holds a reference to it and must not
    // outlive it.
    std::atomic<int> runs{0};
    EngineRig rig(false, [&runs](VpnEventLoop* loop) {
        // The first run fails at once, as a broken event base would.
        return runs++ == 0 ? -1 : vpn_event_loop_run(loop);
    });
    VpnError e = rig.connect(rig.parameters());
    EXPECT_EQ(e.code, VPN_EC_EVENT_LOOP_FAILURE);
    EXPECT_STREQ(e.text, "Failed to start event loop for operation");
    // The stop is needed even though the loop did not run: it clears the failed one so that the
    // next connect can start afresh.
    vpn_stop(rig.vpn);
    // The handle recovers: a new loop runs on the next connect.
    EXPECT_EQ(rig.connect(rig.parameters()).code, VPN_EC_NOERROR);
    EXPECT_TRUE(rig.wait_state(VPN_SS_CONNECTED));
}

TEST(VpnEngineApi, ConnectStopCycles) {
    EngineRig rig;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(rig.connect(rig.parameters()).code, VPN_EC_NOERROR);
        // Even cycles stop a connected session. Odd ones stop right after the connect call, at
        // whatever point the work has reached, so that teardown is also tried halfway through a
        // ping or connect.
        if (i % 2 == 0) {
            // The reports pile up over the cycles, so the expected count grows with them: 1 for i
            // = 0, 2 for i = 2 and 50 for i = 98.
            ASSERT_TRUE(rig.wait_state(VPN_SS_CONNECTED, size_t(i / 2 + 1)));
        }
        vpn_stop(rig.vpn);
    }
    // No pinger may outlive its session, including those stopped while a ping was in flight.
    // Below, at least one finalized client is expected for each of the 100 cycles.
    EXPECT_EQ(rig.script->pingers_alive, 0);
    EXPECT_GE(rig.script->finalized, 100);
}

TEST(VpnEngineApi, ValidationHelpers) {
    EXPECT_FALSE(vpn_is_invalid_exclusion("example.com"));
    EXPECT_FALSE(vpn_is_invalid_exclusion("10.0.0.0/8"));
    // For both helpers a true result means that the input is bad, despite "validate" in the second
    // name. A null upstream counts as bad input too.
    EXPECT_TRUE(vpn_is_invalid_exclusion("exa mple..com/77"));
    EXPECT_FALSE(vpn_validate_dns_upstream("8.8.8.8:53"));
    EXPECT_FALSE(vpn_validate_dns_upstream("tls://dns.example"));
    EXPECT_TRUE(vpn_validate_dns_upstream("bogus://%%%"));
    EXPECT_TRUE(vpn_validate_dns_upstream(nullptr));
}

TEST(VpnEngineApi, ProfilingWrapperPassesEvents) {
    set_profiling_enabled(true);
    EngineRig rig;
    // The flag matters while the handle is being created, so it is switched off again before the
    // connect and does not affect later tests. The wrapper stays in place, and the state reports
    // must pass through it unchanged.
    set_profiling_enabled(false);
    rig.connected_session();
    EXPECT_EQ(rig.recorder.state_list(), (std::vector<VpnSessionState>{VPN_SS_CONNECTING, VPN_SS_CONNECTED}));
    rig.on_loop([&] { EXPECT_NE(rig.vpn->profiling_, nullptr); });
}

}  // namespace
}  // namespace hc::test
