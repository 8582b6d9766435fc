// The HTTP/2 endpoint upstream against the test endpoint: session setup and its
// failures, CONNECT streams with their refusals and closes, buffering while the client
// side does not read, health checks, certificates, and the UDP and ICMP streams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <variant>

#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_session_cache.h"
#include "keelway/http/tests/h2_hostile_peer.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/http2_upstream.h"
#include "keelway/vpn/vpn_records.h"
#include "endpoint_upstream_rig.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "tls_test_peers.h"
#include "upstream_harness.h"

namespace hc::test {
namespace {

using vpn::test::EndpointCert;
using vpn::test::TestEndpoint;
using vpn::test::TestEndpointOptions;

// An endpoint and an upstream set up for it.
struct Rig : EndpointUpstreamRig<Http2Upstream> {
    explicit Rig(TestEndpointOptions options = endpoint_options_with_credentials(), std::string password = {})
        : EndpointUpstreamRig(std::move(options), std::move(password), {VpnUpstreamProtocolConfig{}}) {}

    // One answered stream: the endpoint's first frames have arrived by then.
    void round_trip() {
        uint64_t id = connect(NamePort{"status-403.test", 1});
        EXPECT_TRUE(h.wait_for(SERVER_EVENT_ERROR, id));
    }
    uint64_t connect(const TunnelAddress& dst, bool read = true) {
        uint64_t id = next_id++;
        bool ok = false;
        h.run([&](Http2Upstream& up) {
            ok = up.open_child_connection(id, {SocketAddress("127.0.0.1", 5000), dst}, IPPROTO_TCP, "test");
            if (ok && read) {
                up.update_flow_control(id, {65536, 65536});
            }
        });
        return ok ? id : NON_ID;
    }
    uint64_t next_id = 100;
};

TEST(Http2Upstream, RelaysThroughConnectStreamsAndClosesThem) {
    Rig s;
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_echo(echo);

    // Graceful: the stream is reset with NO_ERROR and the close is orderly; abortive:
    // CANCEL, reported as a refused connection named after the code.
    for (bool graceful : {true, false}) {
        SCOPED_TRACE(graceful);
        uint64_t id = s.connect(SocketAddress("127.0.0.1", port));
        ASSERT_NE(id, NON_ID);
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        s.send(id, "hello through the tunnel");
        ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(id) == "hello through the tunnel"; }));
        s.h.run([&](Http2Upstream& up) { up.close_connection(id, graceful, false); });
        if (graceful) {
            ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
        } else {
            ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_ERROR, id));
            for (auto& e : s.h.events().events()) {
                if (e.what == SERVER_EVENT_ERROR && e.id == id) {
                    EXPECT_EQ(e.error, ECONNREFUSED);
                    EXPECT_EQ(e.text, "CANCEL");
                }
            }
        }
    }
    size_t count = 1;
    s.h.run([&](Http2Upstream& up) { count = up.open_connection_count(); });
    EXPECT_EQ(count, 0u);
}

// Megabytes each way through an echo target come back whole and in order, in the
// passes and blocks the socket reads and encrypts them in, with the endpoint's TLS on its
// loop and on a thread of its own.
TEST(Http2Upstream, BulkEchoComesBackWholeWithEitherEndpointTls) {
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = char((i * 7 + i / 65521) & 0xff);
    }
    for (bool tls_thread : {false, true}) {
        SCOPED_TRACE(tls_thread);
        TestEndpointOptions options = endpoint_options_with_credentials();
        options.tls_thread = tls_thread;
        Rig s(std::move(options));
        ASSERT_TRUE(s.open());
        std::unique_ptr<testsupport::Child> echo;
        uint16_t port = start_echo(echo);
        uint64_t id = s.connect(SocketAddress("127.0.0.1", port));
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        s.send(id, data);
        size_t credited = 0;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                size_t got = s.h.received(id).size();
                if (got > credited) {  // the client side took them: credit for more
                    s.h.run([&](Http2Upstream& up) { up.consume(id, got - credited); });
                    credited = got;
                }
                return got >= data.size();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(5)));
        EXPECT_TRUE(s.h.received(id) == data);
    }
}

TEST(Http2Upstream, RefusedConnectsCarryTheirFate) {
    const RefusalCase cases[] = {
        {"status-502-w301.test", ENETUNREACH, "Bad response status"},
        {"status-502-w302.test", ETIMEDOUT, "Bad response status"},
        {"status-502-v.test", ECONNREFUSED, "Bad response status"},
        {"status-403.test", ECONNREFUSED, "Bad response status"},
        {"status-503.test", ECONNREFUSED, "Bad response status"},
        {"rst-2.test", ECONNREFUSED, "INTERNAL_ERROR"},
        {"rst-8.test", ECONNREFUSED, "CANCEL"},
    };
    Rig s;
    ASSERT_TRUE(s.open());
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.host);
        uint64_t id = s.connect(NamePort{c.host, 443});
        ASSERT_NE(id, NON_ID);
        ASSERT_NO_FATAL_FAILURE(s.expect_refused(id, c));
    }
    // A target outside loopback and the allow-list is refused by the endpoint.
    uint64_t id = s.connect(SocketAddress("192.0.2.1", 80));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_ERROR, id));
    EXPECT_EQ(s.h.events().events().back().error, ENETUNREACH);
    // The session itself survives all of it.
    EXPECT_TRUE(s.session_events() == std::vector<UpstreamEvent>{{SERVER_EVENT_SESSION_OPENED}});
}

TEST(Http2Upstream, SessionEndsByGoawayCode) {
    struct Case {
        uint32_t code;
        UpstreamEvent expected;
        std::string text;
    };
    const Case cases[] = {
        {0, {SERVER_EVENT_SESSION_CLOSED}, ""},
        {100, {SERVER_EVENT_ERROR, NON_ID, VPN_EC_AUTH_REQUIRED}, "Authorization Required"},
        {2, {SERVER_EVENT_ERROR, NON_ID, VPN_EC_ERROR}, "INTERNAL_ERROR"},
        {11, {SERVER_EVENT_ERROR, NON_ID, VPN_EC_ERROR}, "ENHANCE_YOUR_CALM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Rig s;
        ASSERT_TRUE(s.open());
        (void)s.connect(NamePort{"goaway-" + std::to_string(c.code) + ".test", 443});
        ASSERT_TRUE(s.wait_session_events(2));
        auto events = s.session_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], c.expected);
        EXPECT_EQ(events[1].text, c.text);
    }
}

TEST(Http2Upstream, SessionFailuresBeforeAndDuringTheSession) {
    // Wrong credentials: the 407 closes the session after the input pass, reported once.
    {
        Rig s(endpoint_options_with_credentials(), "wrong-" + random_text());
        ASSERT_TRUE(s.open());
        (void)s.connect(SocketAddress("127.0.0.1", 9));
        (void)s.connect(SocketAddress("127.0.0.1", 9));
        ASSERT_NO_FATAL_FAILURE(s.expect_session_ended_by_auth());
    }
    struct Case {
        std::string name;
        void (*configure)(TestEndpointOptions&);
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"alpn http/1.1", [](TestEndpointOptions& o) { o.alpn = "http/1.1"; }, VPN_EC_ERROR, "Unexpected protocol"},
        {"wrong host", [](TestEndpointOptions& o) { o.cert = EndpointCert::WRONG_HOST; },
         VPN_EC_CERTIFICATE_VERIFICATION_FAILED, ""},
        {"expired", [](TestEndpointOptions& o) { o.cert = EndpointCert::EXPIRED; },
         VPN_EC_CERTIFICATE_VERIFICATION_FAILED, ""},
        {"not yet valid", [](TestEndpointOptions& o) { o.cert = EndpointCert::NOT_YET_VALID; },
         VPN_EC_CERTIFICATE_NOT_YET_VALID, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestEndpointOptions o = endpoint_options_with_credentials();
        c.configure(o);
        Rig s(o);
        s.h.run([&](Http2Upstream& up) { EXPECT_TRUE(up.open_session()); });
        ASSERT_TRUE(s.wait_session_events(1));
        auto events = s.session_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].error, c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(events[0].text, c.text);
        }
        // No HTTP session was made: nothing can be opened on it.
        s.h.run([&](Http2Upstream& up) {
            EXPECT_FALSE(up.open_child_connection(1, {SocketAddress("127.0.0.1", 1), SocketAddress("127.0.0.1", 9)},
                                                  IPPROTO_TCP, "x"));
        });
    }
}

TEST(Http2Upstream, ClientRandomCannotBeChosenHere) {
    Rig s;
    s.h.run([&](Http2Upstream& up) {
        s.choose_client_random();
        EXPECT_FALSE(up.open_session());
    });
    EXPECT_TRUE(s.h.events().events().empty());
}

TEST(Http2Upstream, DataWaitsWhileTheClientSideDoesNotRead) {
    Rig s;
    ASSERT_TRUE(s.open());
    RawListener target;
    uint64_t id = s.connect(SocketAddress("127.0.0.1", target.port()), false);
    int fd = target.accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    std::string first(100000, 'a');
    ASSERT_EQ(::write(fd, first.data(), first.size()), ssize_t(first.size()));
    uint64_t unread = 0;
    ASSERT_TRUE(testsupport::wait_until([&] {
        s.h.run([&](Http2Upstream& up) { unread = up.unread_size(id); });
        return unread == first.size();
    }));
    EXPECT_EQ(s.h.received(id), "");
    // The target ends its side while the data waits: the close comes after delivery.
    ::close(fd);
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 0u);
    s.h.run([&](Http2Upstream& up) { up.update_flow_control(id, {65536, 131072}); });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    EXPECT_EQ(s.h.received(id), first);
}

// Data of one connection makes the session socket drain again and again; the idle
// connections beside it never ran out of room, so none of those drains is reported to them.
TEST(Http2Upstream, DrainedSocketLeavesIdleConnectionsAlone) {
    constexpr int IDLE = 40;
    Rig s;
    ASSERT_TRUE(s.open());
    RawListener target;
    std::vector<uint64_t> idle;
    std::vector<int> fds;
    for (int i = 0; i <= IDLE; ++i) {
        uint64_t id = s.connect(SocketAddress("127.0.0.1", target.port()));
        int fd = target.accept();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        idle.push_back(id);
    }
    uint64_t busy = idle.back();
    idle.pop_back();
    std::vector<size_t> before;
    for (uint64_t id : idle) {
        before.push_back(s.h.room_notices(id));
    }
    const std::string chunk(16384, 'w');
    constexpr size_t TOTAL = 4u << 20;
    size_t queued = 0;
    std::string got;
    while (got.size() < TOTAL) {
        s.h.run([&](Http2Upstream& up) {
            while (queued < TOTAL && up.available_to_send(busy) >= chunk.size()) {
                ASSERT_EQ(up.send(busy, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()),
                          ssize_t(chunk.size()));
                queued += chunk.size();
            }
        });
        char buf[65536];
        ssize_t n = ::recv(fds.back(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, size_t(n));
        } else {
            ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << n << " " << errno;
            testsupport::wait_until([] { return false; }, std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(got, std::string(TOTAL, 'w'));
    for (size_t i = 0; i < idle.size(); ++i) {
        EXPECT_EQ(s.h.room_notices(idle[i]), before[i]) << "R:" << idle[i];
    }
    for (int fd : fds) {
        ::close(fd);
    }
}

TEST(Http2Upstream, HalfCloseReachesTheTargetAndTheAnswerComesBack) {
    Rig s;
    ASSERT_TRUE(s.open());
    AnswerAfterEndTarget target;
    uint64_t id = s.connect(SocketAddress("127.0.0.1", target.port()));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    s.send(id, "question");
    s.h.run([&](Http2Upstream& up) { up.shutdown_send(id); });
    target.join();
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    EXPECT_EQ(s.h.received(id), "answer to question");
}

TEST(Http2Upstream, HealthChecks) {
    {
        Rig s;
        ASSERT_TRUE(s.open());
        s.h.run([&](Http2Upstream& up) { up.do_health_check(); });
        // A check that is answered stays silent; a later stream proves the round trip.
        std::unique_ptr<testsupport::Child> echo;
        uint16_t port = start_echo(echo);
        uint64_t id = s.connect(SocketAddress("127.0.0.1", port));
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        EXPECT_EQ(s.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 0u);
    }
    {
        TestEndpointOptions o = endpoint_options_with_credentials();
        o.answer_health_check = false;
        Rig s(o);
        ASSERT_TRUE(s.open());
        s.round_trip();
        s.start_health_check(std::chrono::milliseconds(100));
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID));
        EXPECT_EQ(s.h.events().events().back().text, "Health check has timed out");
    }
    {
        // Bytes from the endpoint while a check runs prove it alive: the check ends.
        TestEndpointOptions o = endpoint_options_with_credentials();
        o.answer_health_check = false;
        Rig s(o);
        ASSERT_TRUE(s.open());
        s.round_trip();
        s.start_health_check(std::chrono::milliseconds(2000));
        s.round_trip();
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(2500));
        EXPECT_EQ(s.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 0u);
    }
}

TEST(Http2Upstream, UdpFlowsThroughTheUdpStream) {
    Rig s;
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_udp_echo(echo);
    uint64_t id = 7;
    s.h.run([&](Http2Upstream& up) {
        ASSERT_TRUE(up.open_child_connection(id, {SocketAddress("10.0.0.2", 4000), SocketAddress("127.0.0.1", port)},
                                             IPPROTO_UDP, "test"));
        up.update_flow_control(id, {65536, 65536});
    });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    ASSERT_TRUE(s.datagram_echoes(id, "one datagram"));
}

TEST(Http2Upstream, IcmpEchoThroughTheIcmpStream) {
    for (const IcmpAnswerCase& c : ICMP_ANSWER_CASES) {
        SCOPED_TRACE(int(c.type));
        TestEndpointOptions o = endpoint_options_with_credentials();
        o.icmp_answer = c.answer;
        Rig s(o);
        ASSERT_TRUE(s.open());
        ASSERT_NO_FATAL_FAILURE(s.expect_icmp_answer(c));
        // The reply is the last thing the client side heard.
        EXPECT_EQ(s.h.events().events().back().what, SERVER_EVENT_ECHO_REPLY);
    }
}

TEST(Http2Upstream, StreamIdsRestartWithEverySession) {
    Rig s;
    ASSERT_TRUE(s.open());
    for (int i = 0; i < 3; ++i) {
        s.round_trip();
    }
    s.h.run([&](Http2Upstream& up) { up.close_session(); });
    ASSERT_TRUE(s.open());
    s.round_trip();
    EXPECT_EQ(s.endpoint.stream_ids(), (std::vector<uint32_t>{1, 3, 5, 1}));
}

TEST(Http2Upstream, ReopenedSessionWorksAgain) {
    Rig s;
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_echo(echo);
    uint64_t first = s.connect(SocketAddress("127.0.0.1", port));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, first));
    s.h.run([&](Http2Upstream& up) { up.close_session(); });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_ERROR, first));
    ASSERT_TRUE(s.open());
    uint64_t second = s.connect(SocketAddress("127.0.0.1", port));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, second));
    s.send(second, "again");
    ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(second) == "again"; }));
}

// A head that arrives for a stream nobody owns any more (here a health check given up
// after its timeout, answered late on a stream the endpoint keeps open) gets the stream
// reset with CANCEL once the input pass is over.
TEST(Http2Upstream, LateHeadOfAForgottenStreamIsCancelled) {
    TestEndpointOptions o = endpoint_options_with_credentials();
    o.head_delay = std::chrono::milliseconds(1000);
    o.end_health_check = false;
    Rig s(o);
    ASSERT_TRUE(s.open());
    s.round_trip();                                       // stream 1; the endpoint's first frames are in by then
    s.start_health_check(std::chrono::milliseconds(50));  // stream 3
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID));
    EXPECT_EQ(s.h.events().events().back().text, "Health check has timed out");
    auto cancelled = [&] {
        for (auto [stream, code] : s.endpoint.stream_closes()) {
            if (stream == 3) {
                return code == 8;
            }
        }
        return false;
    };
    ASSERT_TRUE(testsupport::wait_until(cancelled)) << testing::PrintToString(s.endpoint.stream_closes());
    // The late answer raises nothing and the session goes on.
    EXPECT_EQ(s.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 1u);
    s.round_trip();
    EXPECT_TRUE(s.session_events() ==
                (std::vector<UpstreamEvent>{{SERVER_EVENT_SESSION_OPENED},
                                            {SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID, VPN_EC_ERROR}}));
}

// A delayed head: the client's bytes wait on the open stream and reach the target once
// the relay starts.
TEST(Http2Upstream, DataSentBeforeADelayedHeadArrives) {
    TestEndpointOptions o = endpoint_options_with_credentials();
    o.head_delay = std::chrono::milliseconds(1000);
    Rig s(o);
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_echo(echo);
    uint64_t id = s.connect(SocketAddress("127.0.0.1", port));
    s.send(id, "early bytes");
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_OPENED, id), 0u);
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(id) == "early bytes"; }));
}

// 407 on a later stream of a working session: the session ends once, with the
// connections it carried.
TEST(Http2Upstream, AuthFailureOnALaterStreamEndsTheSession) {
    TestEndpointOptions o = endpoint_options_with_credentials();
    o.auth_fail_stream = 3;
    Rig s(o);
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_echo(echo);
    uint64_t first = s.connect(SocketAddress("127.0.0.1", port));
    uint64_t second = s.connect(SocketAddress("127.0.0.1", port));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, first));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, second));
    (void)s.connect(SocketAddress("127.0.0.1", port));
    ASSERT_NO_FATAL_FAILURE(s.expect_session_ended_by_auth());
    for (uint64_t id : {first, second}) {
        EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, id) + s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u) << id;
    }
    size_t count = 1;
    s.h.run([&](Http2Upstream& up) { count = up.open_connection_count(); });
    EXPECT_EQ(count, 0u);
}

// Flow control both ways: a client side that does not read holds the endpoint to the
// stream window, and an endpoint that does not read holds the client to its window.
TEST(Http2Upstream, StalledReadersHoldTheOtherSideToTheWindow) {
    constexpr size_t WINDOW = 131072;
    constexpr size_t FRAME = 16384;
    Rig s;
    ASSERT_TRUE(s.open());
    {
        RawListener target;
        uint64_t id = s.connect(SocketAddress("127.0.0.1", target.port()), false);
        int fd = target.accept();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        const std::string sent(1 << 20, 'r');
        std::thread writer([&] {
            (void)!::write(fd, sent.data(), sent.size());
            ::shutdown(fd, SHUT_WR);
        });
        // The stream window is all the endpoint may send before credit comes back.
        uint64_t unread = 0;
        auto unread_now = [&] {
            s.h.run([&](Http2Upstream& up) { unread = up.unread_size(id); });
            return unread;
        };
        ASSERT_TRUE(testsupport::wait_until([&] { return unread_now() >= WINDOW; }));
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(unread_now(), WINDOW);
        EXPECT_LE(unread, WINDOW + FRAME);
        // Reading on delivers what waits, and nothing more arrives until it is consumed.
        s.h.run([&](Http2Upstream& up) { up.update_flow_control(id, {65536, WINDOW}); });
        ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(id).size() == WINDOW; }));
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(s.h.received(id).size(), WINDOW);
        // Consuming what arrived gives the credit back until everything is through.
        size_t consumed = 0;
        ASSERT_TRUE(testsupport::wait_until([&] {
            size_t have = s.h.received(id).size();
            if (have > consumed) {
                s.h.run([&](Http2Upstream& up) { up.consume(id, have - consumed); });
                consumed = have;
            }
            return have == sent.size();
        }));
        writer.join();
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
        EXPECT_EQ(s.h.received(id), sent);
        ::close(fd);
    }
    {
        RawListener target;
        uint64_t id = s.connect(SocketAddress("127.0.0.1", target.port()));
        int fd = target.accept();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        std::string got;
        std::thread reader([&] { got = read_to_end(fd); });
        s.endpoint.set_read_stalled(true);
        const std::string chunk(FRAME, 'w');
        size_t total = 0;
        constexpr size_t ENDPOINT_WINDOW = vpn::test::TEST_ENDPOINT_STREAM_WINDOW;
        auto push = [&] {
            s.h.run([&](Http2Upstream& up) {
                while (size_t room = up.available_to_send(id)) {
                    ssize_t n = up.send(id, reinterpret_cast<const uint8_t*>(chunk.data()), std::min(room, FRAME));
                    if (n <= 0) {
                        break;
                    }
                    total += size_t(n);
                }
            });
            return total >= ENDPOINT_WINDOW;
        };
        ASSERT_TRUE(testsupport::wait_until(push));
        // Exactly the endpoint's stream window went out, and no more goes while it stalls.
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(300));
        (void)push();
        EXPECT_EQ(total, ENDPOINT_WINDOW);
        size_t stalled = 0;
        s.h.run([&](Http2Upstream& up) { stalled = up.available_to_send(id); });
        EXPECT_EQ(stalled, 0u);
        s.endpoint.set_read_stalled(false);
        size_t goal = 3 * total;
        ASSERT_TRUE(testsupport::wait_until([&] {
            s.h.run([&](Http2Upstream& up) {
                while (total < goal) {
                    size_t room = std::min({up.available_to_send(id), FRAME, goal - total});
                    if (room == 0) {
                        break;
                    }
                    ssize_t n = up.send(id, reinterpret_cast<const uint8_t*>(chunk.data()), room);
                    if (n <= 0) {
                        break;
                    }
                    total += size_t(n);
                }
                if (total == goal) {
                    up.shutdown_send(id);
                    ++total;
                }
            });
            return total > goal;
        }));
        reader.join();
        EXPECT_EQ(got.size(), goal);
        ::close(fd);
    }
}

// A TCP connection to the endpoint as the endpoint ping leaves it, over TLS when
// given an SSL object (stopping at the first response) or plain without one.
struct PingConnection {
    std::atomic<bool> connected{false};
    TcpSocket* socket = nullptr;

    static void handler(void* arg, int what, void*) {
        if (what == TCP_SOCKET_EVENT_CONNECTED) {
            static_cast<PingConnection*>(arg)->connected = true;
        }
    }
    // Runs on the rig's loop.
    void connect(Rig& s, SSL* ssl) {
        TcpSocketParameters p;
        p.ev_loop = s.h.client().ev_loop;
        p.handler = {&PingConnection::handler, this};
        p.tag = "ping";
        socket = tcp_socket_create(p);
        SocketAddress peer = s.endpoint.address();
        TcpSocketConnectParameters cp;
        cp.peer = &peer;
        if (ssl != nullptr) {
            cp.ssl = ssl;
            cp.stop_at_first_response = true;
        }
        ASSERT_EQ(tcp_socket_connect(socket, cp).code, 0);
    }
};

// The connection the endpoint ping left open is taken over: certificate check on the
// parked TLS object, then the HTTP/2 session on it.
TEST(Http2Upstream, HandedOffConnectionCarriesTheSession) {
    for (EndpointCert cert : {EndpointCert::VALID, EndpointCert::WRONG_HOST}) {
        SCOPED_TRACE(int(cert));
        TestEndpointOptions o = endpoint_options_with_credentials();
        o.cert = cert;
        Rig s(o);
        PingConnection parked;
        s.h.run([&](Http2Upstream&) {
            static constexpr uint8_t ALPN[] = {2, 'h', '2'};
            tls::CreateSslResult made =
                make_ssl(nullptr, nullptr, ALPN, sizeof(ALPN), s.endpoint.options().host.c_str(), 0, {}, {}, {},
                         tls::profile_from_int(0));
            ASSERT_TRUE(std::holds_alternative<tls::SslPtr>(made));
            parked.connect(s, std::get<tls::SslPtr>(made).release());
        });
        ASSERT_TRUE(testsupport::wait_until([&] { return parked.connected.load(); }));
        TcpSocket* socket = parked.socket;
        bool opened = false;
        s.h.run([&](Http2Upstream& up) {
            s.h.client().endpoint_tcp_socket.reset(socket);
            opened = up.open_session();
            EXPECT_EQ(s.h.client().endpoint_tcp_socket, nullptr);
        });
        ASSERT_TRUE(opened);
        ASSERT_TRUE(s.wait_session_events(1));
        EXPECT_GE(s.verify.calls.load(), 1);
        if (cert == EndpointCert::VALID) {
            EXPECT_EQ(s.session_events()[0], UpstreamEvent{SERVER_EVENT_SESSION_OPENED});
            s.round_trip();
            // One TCP connection to the endpoint: the parked one.
            EXPECT_EQ(s.endpoint.stream_ids(), std::vector<uint32_t>{1});
        } else {
            EXPECT_EQ(s.session_events()[0],
                      (UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, VPN_EC_CERTIFICATE_VERIFICATION_FAILED}));
        }
    }
}

// A held connection that cannot be continued (no TLS on it) is dropped, and the session
// goes over a fresh connection instead.
TEST(Http2Upstream, HandOffThatCannotContinueFallsBackToAFreshConnection) {
    Rig s;
    PingConnection held;
    s.h.run([&](Http2Upstream&) { held.connect(s, nullptr); });
    ASSERT_TRUE(testsupport::wait_until([&] { return held.connected.load(); }));
    TcpSocket* socket = held.socket;
    s.h.run([&](Http2Upstream&) { s.h.client().endpoint_tcp_socket.reset(socket); });
    ASSERT_TRUE(s.open());
    s.h.run([&](Http2Upstream&) { EXPECT_EQ(s.h.client().endpoint_tcp_socket, nullptr); });
    s.round_trip();
    EXPECT_EQ(s.endpoint.stream_ids(), std::vector<uint32_t>{1});
}

// The same CONNECT matrix against a scripted peer on another HTTP/2 library.
TEST(Http2Upstream, IndependentPeerGivesTheSameAnswers) {
    testsupport::TempDir dir("h2-connect-peer");
    TestCert ca = make_cert("Peer CA");
    TestCert leaf = make_cert("endpoint.test", &ca, "DNS:endpoint.test");
    write_pem(leaf, dir.path());
    TestEndpointOptions o = endpoint_options_with_credentials();
    uint16_t port = testsupport::free_port();
    testsupport::RunOptions env;
    env.env["PEER_CREDENTIALS"] = o.username + ":" + o.password;
    testsupport::Child peer(
        {"/usr/bin/python3", (testsupport::source_dir() / "keelway/vpn/tests/h2_connect_peer.py").string(),
         std::to_string(port), (dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()},
        env);
    ASSERT_TRUE(testsupport::wait_for_port(port));

    Rig s(o);
    s.h.run([&](Http2Upstream&) {
        SocketAddress a("127.0.0.1", port);
        std::memcpy(&s.h.client().upstream_config.endpoint->address, a.c_sockaddr(), a.c_socklen());
        s.verify.ca = ca.cert.get();
    });
    ASSERT_TRUE(s.open());
    const RefusalCase cases[] = {
        {"status-502-w301.test", ENETUNREACH, "Bad response status"},
        {"status-502-w302.test", ETIMEDOUT, "Bad response status"},
        {"status-502-v.test", ECONNREFUSED, "Bad response status"},
        {"status-403.test", ECONNREFUSED, "Bad response status"},
        {"rst-2.test", ECONNREFUSED, "INTERNAL_ERROR"},
        {"rst-8.test", ECONNREFUSED, "CANCEL"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.host);
        uint64_t id = s.connect(NamePort{c.host, 443});
        ASSERT_NO_FATAL_FAILURE(s.expect_refused(id, c));
    }
    uint64_t echo = s.connect(NamePort{"echo.example", 7});
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, echo));
    s.send(echo, "independent echo");
    ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(echo) == "independent echo"; }));
    s.h.run([&](Http2Upstream& up) { up.do_health_check(); });
    (void)s.connect(NamePort{"goaway-100.test", 443});
    ASSERT_TRUE(s.wait_session_events(2));
    EXPECT_EQ(s.session_events()[1], (UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, VPN_EC_AUTH_REQUIRED}));
    EXPECT_EQ(s.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 0u);
}

// The hostile HTTP/2 peer as the endpoint, one fault per row, made on the CONNECT to
// "fault.lab" once its request arrived. A connection error fails the session at once
// with the error's name, closes the connection in flight and the socket; an oversized
// response head refuses only its stream; the orderly GOAWAY drains: the download in
// flight completes, no stream opens meanwhile, and the session then closes by itself.
struct HostileRig {
    explicit HostileRig(const std::string& fault) : dir("h2-hostile-endpoint") {
        TestCert leaf = make_cert("endpoint.test", &ca, "DNS:endpoint.test");
        write_pem(leaf, dir.path());
        peer = std::make_unique<http::test::HostileH2Server>(dir.path(), "tunnel", fault);
        rig = std::make_unique<Rig>();
        rig->h.run([&](Http2Upstream&) {
            SocketAddress a("127.0.0.1", peer->port());
            std::memcpy(&rig->h.client().upstream_config.endpoint->address, a.c_sockaddr(), a.c_socklen());
            rig->verify.ca = ca.cert.get();
        });
    }
    // Opens the session and a connection to "fault.lab" with its request sent: the peer
    // makes its fault on it. NON_ID when that fails.
    uint64_t start(const std::string& path) {
        EXPECT_TRUE(peer->ready());
        if (!peer->ready() || !rig->open()) {
            return NON_ID;
        }
        uint64_t id = rig->connect(NamePort{"fault.lab", 80});
        if (id == NON_ID || !rig->h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id)) {
            ADD_FAILURE() << "no connection to fault.lab: " << peer->log();
            return NON_ID;
        }
        rig->send(id, "GET " + path + " HTTP/1.1\r\nHost: fault.lab\r\n\r\n");
        return id;
    }

    testsupport::TempDir dir;
    TestCert ca = make_cert("Hostile CA");
    std::unique_ptr<http::test::HostileH2Server> peer;
    std::unique_ptr<Rig> rig;
};

TEST(Http2Upstream, HostileEndpointFailsOrDrainsTheSession) {
    constexpr auto kPrompt = std::chrono::seconds(3);
    struct Case {
        std::string fault;
        std::string session_error;  // the session's error text; empty: no session error
    } cases[] = {
        {"rst-idle", "PROTOCOL_ERROR"},
        {"data-idle", "PROTOCOL_ERROR"},
        {"window-overflow", "FLOW_CONTROL_ERROR"},
        {"initial-window", "FLOW_CONTROL_ERROR"},
        {"max-frame", "PROTOCOL_ERROR"},
        {"push-promise", "PROTOCOL_ERROR"},
    };
    // A failed row ends only itself.
    auto row = [&](const Case& c) {
        HostileRig r(c.fault);
        Rig& s = *r.rig;
        uint64_t id = r.start("/");
        ASSERT_NE(id, NON_ID);
        // The session fails with the error nghttp2 found, the connection with it.
        ASSERT_TRUE(s.wait_session_events(2)) << r.peer->log();
        EXPECT_EQ(s.session_events()[1], (UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, VPN_EC_ERROR}));
        EXPECT_EQ(s.session_events()[1].text, c.session_error);
        EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id) + s.h.count(SERVER_EVENT_ERROR, id), 1U);
        ASSERT_TRUE(r.peer->wait_closed_after_fault(0)) << r.peer->log();
        EXPECT_LT(*r.peer->closed_after_fault(0), std::chrono::duration<double>(kPrompt).count());
        size_t open = 1;
        s.h.run([&](Http2Upstream& up) { open = up.open_connection_count(); });
        EXPECT_EQ(open, 0U);
        // Nothing is left half-open: no CONNECT goes out on the dead session.
        EXPECT_EQ(s.connect(NamePort{"origin.lab", 80}), NON_ID);
        // A fresh session works.
        ASSERT_TRUE(s.open());
        uint64_t next = s.connect(NamePort{"origin.lab", 80});
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, next));
        s.send(next, "GET / HTTP/1.1\r\nHost: origin.lab\r\n\r\n");
        ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(next).ends_with("origin page\n"); }));
        EXPECT_FALSE(r.peer->events("conn", 1).empty());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        row(c);
    }
}

TEST(Http2Upstream, HostileHeaderListRefusesOnlyItsStream) {
    HostileRig r("hpack-bomb");
    ASSERT_TRUE(r.peer->ready());
    Rig& s = *r.rig;
    ASSERT_TRUE(s.open());
    const size_t rss_before = http::test::resident_kib();
    uint64_t id = s.connect(NamePort{"fault.lab", 80});
    ASSERT_NO_FATAL_FAILURE(s.expect_refused(id, {"fault.lab", ECONNREFUSED, "INTERNAL_ERROR"}));
    // 400 MB of decoded fields were never built.
    EXPECT_LT(http::test::resident_kib(), rss_before + 32 * 1024);
    uint64_t next = s.connect(NamePort{"origin.lab", 80});
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, next));
    EXPECT_TRUE(s.session_events() == std::vector<UpstreamEvent>{{SERVER_EVENT_SESSION_OPENED}});
    EXPECT_TRUE(r.peer->events("eof", 0).empty());
}

TEST(Http2Upstream, OrderlyGoawayDrainsTheSession) {
    HostileRig r("goaway-drain");
    Rig& s = *r.rig;
    uint64_t id = r.start("/big");
    ASSERT_NE(id, NON_ID);
    // The client side takes what arrives and gives the credit back.
    constexpr size_t kBig = 8 << 20;
    std::string got;
    size_t consumed = 0;
    auto take = [&] {
        got = s.h.received(id);
        if (got.size() > consumed) {
            s.h.run([&](Http2Upstream& up) { up.consume(id, got.size() - consumed); });
            consumed = got.size();
        }
    };
    ASSERT_TRUE(testsupport::wait_until([&] {
        take();
        return !r.peer->events("fault", 0).empty();
    })) << r.peer->log();
    // Draining: no new stream goes out on this session.
    bool accepts = true;
    testsupport::wait_until([&] {
        take();
        s.h.run([&](Http2Upstream& up) { accepts = up.accepts_connections(); });
        return !accepts;
    });
    EXPECT_FALSE(accepts);
    EXPECT_EQ(s.connect(NamePort{"origin.lab", 80}), NON_ID);
    // The download in flight completes, byte for byte.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            take();
            size_t head = got.find("\r\n\r\n");
            return head != std::string::npos && got.size() - head - 4 >= kBig;
        },
        std::chrono::seconds(60)));
    size_t body_at = got.find("\r\n\r\n") + 4;
    ASSERT_EQ(got.size() - body_at, kBig);
    for (size_t i = 0; i < kBig; i += 4099) {
        ASSERT_EQ(uint8_t(got[body_at + i]), i % 251) << i;
    }
    // Then both sides end the stream, and the session closes without an error.
    s.h.run([&](Http2Upstream& up) { up.shutdown_send(id); });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    ASSERT_TRUE(s.wait_session_events(2)) << r.peer->log();
    EXPECT_EQ(s.session_events()[1], UpstreamEvent{SERVER_EVENT_SESSION_CLOSED});
    ASSERT_TRUE(r.peer->wait_closed_after_fault(0)) << r.peer->log();
    EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, id), 0U);
}

// The orderly GOAWAY while the client side does not read: the whole answer arrives and
// waits in the connection's buffer, and when the drained session ends its socket closes
// at once, but the data stays: it is delivered once reading resumes, and only then do
// the connection and the session close.
TEST(Http2Upstream, DrainedSessionKeepsWhatTheClientSideHasNotTaken) {
    HostileRig r("goaway-drain");
    Rig& s = *r.rig;
    ASSERT_TRUE(r.peer->ready());
    ASSERT_TRUE(s.open());
    uint64_t id = s.connect(NamePort{"fault.lab", 80}, /*read=*/false);
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    s.send(id, "GET /small HTTP/1.1\r\nHost: fault.lab\r\n\r\n");
    ASSERT_TRUE(r.peer->wait_closed_after_fault(0)) << r.peer->log();
    constexpr size_t kSmall = 64 << 10;
    uint64_t unread = 0;
    s.h.run([&](Http2Upstream& up) { unread = up.unread_size(id); });
    EXPECT_GT(unread, kSmall);
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id) + s.h.count(SERVER_EVENT_ERROR, id), 0U);
    EXPECT_EQ(s.session_events().size(), 1U);
    s.h.run([&](Http2Upstream& up) { up.update_flow_control(id, {65536, 65536}); });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    std::string got = s.h.received(id);
    size_t body_at = got.find("\r\n\r\n") + 4;
    ASSERT_EQ(got.size() - body_at, kSmall);
    for (size_t i = 0; i < kSmall; ++i) {
        ASSERT_EQ(uint8_t(got[body_at + i]), i % 251) << i;
    }
    ASSERT_TRUE(s.wait_session_events(2));
    EXPECT_EQ(s.session_events()[1], UpstreamEvent{SERVER_EVENT_SESSION_CLOSED});
    EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, id), 0U);
}

// GOAWAY with last_stream_id 0: the stream in flight was never processed and is refused,
// and with nothing left to finish the session closes.
TEST(Http2Upstream, GoawayWithLastStreamZeroRefusesAndCloses) {
    HostileRig r("goaway-zero");
    Rig& s = *r.rig;
    uint64_t id = r.start("/");
    ASSERT_NE(id, NON_ID);
    ASSERT_NO_FATAL_FAILURE(s.expect_refused(id, {"fault.lab", ECONNREFUSED, "REFUSED_STREAM"}));
    ASSERT_TRUE(s.wait_session_events(2)) << r.peer->log();
    EXPECT_EQ(s.session_events()[1], UpstreamEvent{SERVER_EVENT_SESSION_CLOSED});
    ASSERT_TRUE(r.peer->wait_closed_after_fault(0)) << r.peer->log();
    EXPECT_LT(*r.peer->closed_after_fault(0), 3.0);
}

// Plain CONNECT relays through a general HTTP/2 proxy in front of an HTTP/1 proxy.
TEST(Http2Upstream, RelaysThroughNghttpxAndTinyproxy) {
    testsupport::TempDir dir("h2-nghttpx");
    TestCert ca = make_cert("Proxy CA");
    TestCert leaf = make_cert("endpoint.test", &ca, "DNS:endpoint.test");
    write_pem(leaf, dir.path());
    uint16_t tiny_port = testsupport::free_port();
    testsupport::write_file(dir / "tinyproxy.conf", "Port " + std::to_string(tiny_port) +
                                                        "\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 64\n");
    testsupport::Child tinyproxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
    ASSERT_TRUE(testsupport::wait_for_port(tiny_port));
    uint16_t port = testsupport::free_port();
    // No packaged configuration: its frontend on port 3000 would be added to ours and clash
    // with any other nghttpx the tests run at the same time.
    testsupport::Child nghttpx(
        {"nghttpx", "--conf=/dev/null", "--http2-proxy", "--frontend=127.0.0.1," + std::to_string(port),
         "--backend=127.0.0.1," + std::to_string(tiny_port), "--workers=1", "--no-ocsp", "--errorlog-file=/dev/null",
         "--accesslog-file=/dev/null", (dir / "key.pem").string(), (dir / "cert.pem").string()});
    ASSERT_TRUE(testsupport::wait_for_port(port));
    std::unique_ptr<testsupport::Child> echo;
    uint16_t echo_port = start_echo(echo);

    Rig s;
    s.h.run([&](Http2Upstream&) {
        SocketAddress a("127.0.0.1", port);
        std::memcpy(&s.h.client().upstream_config.endpoint->address, a.c_sockaddr(), a.c_socklen());
        s.verify.ca = ca.cert.get();
    });
    ASSERT_TRUE(s.open());
    for (int i = 0; i < 3; ++i) {
        uint64_t id = s.connect(SocketAddress("127.0.0.1", echo_port));
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        std::string text = "through two proxies " + std::to_string(i);
        s.send(id, text);
        ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(id) == text; }));
        s.h.run([&](Http2Upstream& up) { up.close_connection(id, true, false); });
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    }
}

}  // namespace
}  // namespace hc::test
