// The HTTP/3 upstream when the route to the endpoint turns prohibited under an open
// session (in a network namespace of its own): each failed output is reported as a
// socket failure and the session stays.
#include <sched.h>

#include <string>

#include <gtest/gtest.h>

#include "h3_upstream_rig.h"
#include "test_support.h"

namespace hc::test {
namespace {

TEST(Http3UpstreamRoot, OutputErrorsReportUdpSocketFailureAndKeepTheSession) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNET, []() -> std::string {
        if (std::string err = testsupport::sh_error("ip link set lo up"); !err.empty()) {
            return err;
        }
        Rig s;
        if (!s.open()) {
            return "session did not open";
        }
        // The local table moves behind a rule that prohibits the endpoint's address:
        // every datagram towards it now fails with EACCES.
        if (std::string err = testsupport::sh_error("ip rule add pref 100 lookup local && ip rule del pref 0 && "
                                                    "ip rule add pref 10 to 127.0.0.1/32 prohibit");
            !err.empty()) {
            return err;
        }
        s.h.run([&](Http3Upstream& up) { up.do_health_check(); });
        if (!s.wait_session_events(2)) {
            return "no failure reported";
        }
        auto events = s.session_events();
        if (!(events[1] == UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, VPN_EC_ERROR}) ||
            events[1].text != "UDP socket failure") {
            return "unexpected event: " + events[1].text;
        }
        Http3Upstream::State state{};
        s.h.run([&](Http3Upstream& up) { state = up.state(); });
        if (state != Http3Upstream::H3US_ESTABLISHED) {
            return "session closed";
        }
        // Later datagrams (retransmissions) may report again, never anything else.
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(300));
        for (const auto& e : s.session_events()) {
            if (e.what != SERVER_EVENT_SESSION_OPENED && e.text != "UDP socket failure") {
                return "unexpected event: " + e.text;
            }
        }
        s.h.run([&](Http3Upstream& up) { state = up.state(); });
        if (state != Http3Upstream::H3US_ESTABLISHED) {
            return "session closed later";
        }
        return "";
    });
    EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace hc::test
