// The HTTP/3 endpoint upstream against the HTTP/3 side of the test endpoint: fresh and
// taken-over sessions, state checks and settings, CONNECT streams with what the
// endpoint received, refusals, resets and closes, stream credit, buffering while the
// client side does not read, streams interleaved in one input pass, half-close, health checks, certificates, session
// closes by the endpoint, and the UDP and ICMP streams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <event2/buffer.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_session_cache.h"
#include "keelway/net/bulk_block.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/connect_request.h"
#include "keelway/vpn/http3_upstream.h"
#include "keelway/vpn/quic_connector.h"
#include "keelway/vpn/vpn_records.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "tls_test_peers.h"
#include "h3_upstream_rig.h"
#include "upstream_harness.h"

namespace hc::test {
namespace {

// A connection through the upstream to a raw listener, opened: the target's side of it
// (-1 when it did not come), its id in `id`.
int open_to(Rig& s, const RawListener& target, uint64_t& id) {
    id = s.connect(SocketAddress("127.0.0.1", target.port()));
    int fd = target.accept();
    if (fd >= 0 && !s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

TEST(Http3Upstream, FreshSessionRelaysAndSendsWhatTheEndpointExpects) {
    Rig s;
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_echo(echo);

    // Graceful: the stream is reset with H3_NO_ERROR; abortive: H3_REQUEST_CANCELLED.
    // Both report one orderly close to the client side, at once or from a task.
    struct Case {
        bool graceful;
        bool async;
    };
    for (Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        bool graceful = c.graceful;
        bool async = c.async;
        SCOPED_TRACE(graceful);
        SCOPED_TRACE(async);
        uint64_t id = s.connect(SocketAddress("127.0.0.1", port));
        ASSERT_NE(id, NON_ID);
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        uint64_t stream = s.last_stream();
        s.send(id, "hello through the tunnel");
        ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(id) == "hello through the tunnel"; }));
        s.h.run([&](Http3Upstream& up) {
            up.close_connection(id, graceful, async);
            EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id), async ? 0u : 1u);
        });
        ASSERT_TRUE(
            s.wait_stream_event(fmt::format("closed:{}:{}", stream, graceful ? H3_NO_ERROR : H3_REQUEST_CANCELLED)));
        EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
    }

    Http3Record record = s.endpoint.http3_record();
    ASSERT_EQ(record.connections, 1u);
    // The CONNECT as the endpoint received it: no scheme and no path, the authority
    // "host:port", the agent and the credentials in that order.
    ASSERT_EQ(record.requests.size(), 3u);
    for (const auto& r : record.requests) {
        EXPECT_EQ(r.method, "CONNECT");
        EXPECT_EQ(r.scheme, "");
        EXPECT_EQ(r.path, "");
        EXPECT_EQ(r.authority, "127.0.0.1:" + std::to_string(port));
        std::vector<std::pair<std::string, std::string>> expected = {
            {"user-agent", "Mac test"},
            {"proxy-authorization",
             "Basic " + encode_basic_credentials(s.endpoint.options().username, s.endpoint.options().password)}};
        EXPECT_EQ(r.fields, expected);
    }
    // The client's transport parameters: 1 MiB stream windows, 100 MiB for the
    // connection, 4096 and 3 streams, 74 s idle with the default timeouts.
    ASSERT_EQ(record.transport_parameters.size(), 1u);
    const auto& p = record.transport_parameters[0];
    EXPECT_EQ(p.initial_max_stream_data_bidi_local, 1048576u);
    EXPECT_EQ(p.initial_max_stream_data_bidi_remote, 1048576u);
    EXPECT_EQ(p.initial_max_stream_data_uni, 1048576u);
    EXPECT_EQ(p.initial_max_data, 104857600u);
    EXPECT_EQ(p.initial_max_streams_bidi, 4096u);
    EXPECT_EQ(p.initial_max_streams_uni, 3u);
    EXPECT_EQ(p.max_idle_timeout_ms, 74000u);

    EndpointConnectionStats stats;
    s.h.run([&](Http3Upstream& up) { stats = up.get_connection_stats(); });
    EXPECT_GT(stats.rtt_us, 0u);
    EXPECT_EQ(stats.loss_ratio, 0.0);
    int group = 0;
    s.h.run([&](Http3Upstream& up) { group = up.get_key_exchange_group(); });
    EXPECT_NE(group, 0);
}

TEST(Http3Upstream, StatesAndSettings) {
    Rig s;
    // What the refusals log, at error level.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    Logger::set_callback([&](LogLevel level, std::string_view line) {
        if (level == LOG_LEVEL_ERROR && line.find("H3_UPSTREAM") != std::string_view::npos) {
            std::scoped_lock lock(lines_mutex);
            lines.emplace_back(line);
        }
    });
    Http3Upstream::State state{};
    s.h.run([&](Http3Upstream& up) {
        // Before any session: defaults of the constructor, no connection, no stats.
        EXPECT_EQ(up.settings().idle_timeout_us, 180'000'000u);
        EXPECT_EQ(up.settings().initial_max_streams_bidi, 1024u);
        EXPECT_EQ(up.open_connection({SocketAddress("127.0.0.1", 1), SocketAddress("127.0.0.1", 9)}, IPPROTO_TCP, "x"),
                  NON_ID);
        EXPECT_EQ(up.get_connection_stats().rtt_us, 0u);
        ASSERT_TRUE(up.open_session());
        state = up.state();
        // Before the handshake completed nothing can be opened, and no second session.
        EXPECT_EQ(up.open_connection({SocketAddress("127.0.0.1", 1), SocketAddress("127.0.0.1", 9)}, IPPROTO_TCP, "x"),
                  NON_ID);
        EXPECT_FALSE(up.open_session());
        EXPECT_EQ(up.settings().idle_timeout_us, 74'000'000u);
        EXPECT_EQ(up.settings().initial_max_data, 104857600u);
        EXPECT_EQ(up.settings().max_connection_window, 104857600u);
        EXPECT_EQ(up.settings().max_stream_window, 1048576u);
        EXPECT_EQ(up.settings().max_udp_payload_size, 1350u);
        EXPECT_EQ(up.settings().congestion_control, 1);
        EXPECT_EQ(up.max_timer_delay(), std::chrono::milliseconds(74000));
    });
    EXPECT_EQ(state, Http3Upstream::H3US_ESTABLISHING);
    ASSERT_TRUE(testsupport::wait_until([&] { return s.h.count(SERVER_EVENT_SESSION_OPENED, NON_ID) == 1; }));
    s.h.run([&](Http3Upstream& up) {
        EXPECT_EQ(up.state(), Http3Upstream::H3US_ESTABLISHED);
        EXPECT_FALSE(up.open_session());
        EXPECT_LE(up.longest_timer_delay(), std::chrono::microseconds(74'000'000));
        up.close_session();
        EXPECT_EQ(up.state(), Http3Upstream::H3US_IDLE);
    });
    Logger::set_callback({});
    {
        std::scoped_lock lock(lines_mutex);
        std::vector<std::string> expected = {
            "H3_UPSTREAM open_connection: [1] Invalid upstream state: H3US_IDLE",
            "H3_UPSTREAM open_connection: [1] Invalid upstream state: H3US_ESTABLISHING",
            "H3_UPSTREAM open_session: [1] Invalid upstream state: H3US_ESTABLISHING",
            "H3_UPSTREAM open_session: [1] Invalid upstream state: H3US_ESTABLISHED",
        };
        EXPECT_EQ(lines, expected);
    }
    // Closed by its owner: no event. A new session opens on the same object.
    EXPECT_EQ(s.session_events().size(), 1u);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.endpoint.http3_record().connections, 0u);  // no request made yet
}

// The endpoint ping's connector, then the upstream going on with its connection.
struct ConnectorRun {
    explicit ConnectorRun(Rig& s) : rig(s) {}
    static void on_event(void* arg, QuicConnectorEvent what, void* data) {
        auto* self = static_cast<ConnectorRun*>(arg);
        self->events.push_back(what);
        if (what == QUIC_CONNECTOR_EVENT_FAILED) {
            self->error = *static_cast<VpnError*>(data);
        }
    }
    bool connect() {
        bool started = false;
        rig.h.run([&](Http3Upstream& /*up*/) {
            VpnClient& c = rig.h.client();
            QuicConnectorParameters p;
            p.ev_loop = c.ev_loop;
            p.handler = {&ConnectorRun::on_event, this};
            p.socket_manager = c.network_manager->socket;
            p.tag = "ping";
            connector = quic_connector_create(p);
            static const uint8_t ALPN[] = {2, 'h', '3'};
            // The ping does not check the certificate: the upstream does, before the
            // session reads the endpoint's first answer.
            auto made = make_ssl(nullptr, nullptr, ALPN, sizeof(ALPN), rig.endpoint.options().host.c_str(), 1, {}, {},
                                 {}, tls::CHROME);
            ASSERT_TRUE(std::holds_alternative<tls::SslPtr>(made));
            QuicConnectParameters cp;
            SocketAddress peer = rig.endpoint.http3_address();
            cp.peer = &peer;
            cp.ssl = http::SslHandle{std::get<tls::SslPtr>(made).release()};
            cp.timeout = std::chrono::milliseconds(5000);
            cp.idle_timeout = std::chrono::milliseconds(30000);
            started = quic_connector_connect(connector, std::move(cp)).status == 0;
        });
        return started && testsupport::wait_until([&] {
                   bool done = false;
                   rig.h.run([&](Http3Upstream&) { done = !events.empty(); });
                   return done;
               });
    }
    ~ConnectorRun() {
        rig.h.run([&](Http3Upstream&) { quic_connector_destroy(connector); });
    }
    Rig& rig;
    QuicConnector* connector = nullptr;
    std::vector<QuicConnectorEvent> events;
    VpnError error{};
};

TEST(Http3Upstream, SessionTakenOverFromTheConnector) {
    Rig s;
    ConnectorRun run(s);
    ASSERT_TRUE(run.connect());
    ASSERT_EQ(run.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_CONNECTED});
    s.h.run([&](Http3Upstream& up) {
        QuicConnectorResultPtr result = quic_connector_take_result(run.connector);
        ASSERT_NE(result, nullptr);
        EXPECT_GE(result->fd, 0);
        EXPECT_FALSE(result->datagram.empty());
        s.h.client().endpoint_quic_result = std::move(result);
        ASSERT_TRUE(up.open_session());
        EXPECT_EQ(up.state(), Http3Upstream::H3US_ESTABLISHING);
        // The descriptor and the session now belong to the upstream.
        EXPECT_EQ(s.h.client().endpoint_quic_result->fd, -1);
        EXPECT_EQ(s.h.client().endpoint_quic_result->session, nullptr);
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return s.h.count(SERVER_EVENT_SESSION_OPENED, NON_ID) == 1; }));
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_echo(echo);
    uint64_t id = s.connect(SocketAddress("127.0.0.1", port));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    s.send(id, "over the pinged connection");
    ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(id) == "over the pinged connection"; }));
    // One QUIC connection served the ping and the session.
    EXPECT_EQ(s.endpoint.http3_record().connections, 1u);
    // A result whose session was taken gives a fresh session the next time.
    s.h.run([&](Http3Upstream& up) { up.close_session(); });
    ASSERT_TRUE(s.open());
    (void)s.connect(SocketAddress("127.0.0.1", port));
    ASSERT_TRUE(testsupport::wait_until([&] { return s.endpoint.http3_record().connections == 2; }));
}

TEST(Http3Upstream, TakenOverSessionStillChecksTheCertificate) {
    TestEndpointOptions o = endpoint_options();
    o.cert = EndpointCert::NOT_YET_VALID;
    Rig s(o);
    ConnectorRun run(s);
    ASSERT_TRUE(run.connect());
    ASSERT_EQ(run.events, std::vector<QuicConnectorEvent>{QUIC_CONNECTOR_EVENT_CONNECTED});
    s.h.run([&](Http3Upstream& up) {
        s.h.client().endpoint_quic_result = quic_connector_take_result(run.connector);
        ASSERT_TRUE(up.open_session());
    });
    ASSERT_TRUE(s.wait_session_events(1));
    auto events = s.session_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, VPN_EC_CERTIFICATE_NOT_YET_VALID}));
    EXPECT_EQ(events[0].text, "TLS certificate verification failed");
}

TEST(Http3Upstream, CertificateFailuresEndTheSession) {
    struct Case {
        EndpointCert cert;
        int code;
    };
    for (Case c : {Case{EndpointCert::NOT_YET_VALID, VPN_EC_CERTIFICATE_NOT_YET_VALID},
                   Case{EndpointCert::WRONG_HOST, VPN_EC_CERTIFICATE_VERIFICATION_FAILED},
                   Case{EndpointCert::EXPIRED, VPN_EC_CERTIFICATE_VERIFICATION_FAILED}}) {
        SCOPED_TRACE(int(c.cert));
        TestEndpointOptions o = endpoint_options();
        o.cert = c.cert;
        Rig s(o);
        s.h.run([&](Http3Upstream& up) { EXPECT_TRUE(up.open_session()); });
        ASSERT_TRUE(s.wait_session_events(1));
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(100));
        auto events = s.session_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, c.code}));
        EXPECT_EQ(events[0].text, "TLS certificate verification failed");
        s.h.run([&](Http3Upstream& up) { EXPECT_EQ(up.state(), Http3Upstream::H3US_IDLE); });
    }
}

TEST(Http3Upstream, ClientRandomCannotBeChosenHere) {
    Rig s;
    s.h.run([&](Http3Upstream& up) {
        s.choose_client_random();
        EXPECT_FALSE(up.open_session());
        EXPECT_EQ(up.state(), Http3Upstream::H3US_IDLE);
    });
    EXPECT_TRUE(s.h.events().events().empty());
}

TEST(Http3Upstream, RefusalsAndResetsCarryTheirFate) {
    const RefusalCase cases[] = {
        {"status-502-w301.test", ENETUNREACH, "Bad response status"},
        {"status-502-w302.test", ETIMEDOUT, "Bad response status"},
        {"status-502-v.test", ECONNREFUSED, "Bad response status"},
        {"status-503.test", ECONNREFUSED, "Bad response status"},
        // A reset is no orderly end: the client side learns it as a refusal.
        {"rst-268.test", ECONNREFUSED, "H3_REQUEST_CANCELLED"},
        {"rst-258.test", ECONNREFUSED, "H3_INTERNAL_ERROR"},
    };
    Rig s;
    ASSERT_TRUE(s.open());
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.host);
        uint64_t id = s.connect(NamePort{c.host, 443});
        ASSERT_NE(id, NON_ID);
        ASSERT_NO_FATAL_FAILURE(s.expect_refused(id, c));
        // Never closed in order (a reset may overtake the 200 it follows).
        if (!c.host.starts_with("rst")) {
            EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_OPENED, id), 0u);
        }
        EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 0u);
    }
    EXPECT_EQ(s.session_events(), std::vector<UpstreamEvent>{{SERVER_EVENT_SESSION_OPENED}});
}

TEST(Http3Upstream, EndOfTheTargetClosesNormallyAndHalfCloseWorks) {
    Rig s;
    ASSERT_TRUE(s.open());
    // The target answers only after it read the end of the request; the endpoint
    // answers the target's end with FIN only.
    AnswerAfterEndTarget target;
    uint64_t id = s.connect(SocketAddress("127.0.0.1", target.port()));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    uint64_t stream = s.last_stream();
    s.send(id, "question");
    s.h.run([&](Http3Upstream& up) { up.shutdown_send(id); });
    target.join();
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    EXPECT_EQ(s.h.received(id), "answer to question");
    EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, id), 0u);
    ASSERT_TRUE(s.wait_stream_event(fmt::format("fin:{}", stream)));
    ASSERT_TRUE(s.wait_stream_event(fmt::format("closed:{}:{}", stream, H3_NO_ERROR)));
}

TEST(Http3Upstream, DataWaitsWhileTheClientSideDoesNotRead) {
    Rig s;
    ASSERT_TRUE(s.open());
    RawListener target;
    uint64_t id = s.connect(SocketAddress("127.0.0.1", target.port()), false);
    int fd = target.accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    std::string data(3 << 20, 0);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = char('a' + i % 23);
    }
    std::thread writer([&] {
        EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        // The target ends while data waits: the close comes after the last byte.
        ::close(fd);
    });
    // Buffered bytes are not consumed: the endpoint may send no more than the
    // stream's window (1 MiB, its HTTP/3 frame headers included).
    uint64_t unread = 0;
    bool filled = testsupport::wait_until([&] {
        s.h.run([&](Http3Upstream& up) { unread = up.unread_size(id); });
        return unread >= 1048576 - 4096;
    });
    EXPECT_TRUE(filled) << unread;
    if (!filled) {
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        return;
    }
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(300));
    uint64_t later = 0;
    s.h.run([&](Http3Upstream& up) { later = up.unread_size(id); });
    EXPECT_EQ(later, unread);
    EXPECT_LE(later, 1048576u);
    EXPECT_EQ(s.h.received(id), "");
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 0u);
    s.h.run([&](Http3Upstream& up) { up.update_flow_control(id, {65536, 131072}); });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    writer.join();
    EXPECT_EQ(s.h.received(id).size(), data.size());
    EXPECT_TRUE(s.h.received(id) == data);
    EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, id), 0u);
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
}

// Bytes waiting in the receive queue of this namespace's UDP socket connected to the port.
size_t udp_queued_from(uint16_t remote_port) {
    std::istringstream table(testsupport::read_file("/proc/net/udp"));
    std::string line;
    std::getline(table, line);
    size_t queued = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        size_t colon = remote.find(':');
        if (colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == remote_port) {
            queued = std::max<size_t>(queued, std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
        }
    }
    return queued;
}

// What the endpoint sent while this side was busy reaches the client side together, in
// reads longer than one datagram, before the stream's end, and the byte stream stays whole.
TEST(Http3Upstream, ABurstReachesTheClientSideWholeInLongReads) {
    Rig s;
    ASSERT_TRUE(s.open());
    RawListener target;
    uint64_t id = NON_ID;
    int fd = open_to(s, target, id);
    ASSERT_GE(fd, 0);
    std::string data(256 * 1024, 0);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = char('a' + (i * 13 + i / 997) % 26);
    }
    std::thread writer;
    // The loop is held while the endpoint's first flight of several datagrams waits in
    // the socket.
    s.h.run([&](Http3Upstream&) {
        writer = std::thread([&] {
            EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
            ::close(fd);
        });
        EXPECT_TRUE(testsupport::wait_until([&] { return udp_queued_from(s.endpoint.http3_port()) >= 8 * 1024; }));
    });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
    writer.join();
    EXPECT_TRUE(s.h.received(id) == data);
    EXPECT_GT(s.h.largest_read(id), 2 * 1350u);
    EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, id), 0u);
}

// The frames of two streams interleave in the input passes, and one stream ends among
// them: each connection gets its own bytes, whole and in order.
TEST(Http3Upstream, InterleavedStreamsOfOnePassReachTheirOwnConnections) {
    Rig s;
    ASSERT_TRUE(s.open());
    RawListener target;
    uint64_t first = NON_ID;
    uint64_t second = NON_ID;
    int fd1 = open_to(s, target, first);
    ASSERT_GE(fd1, 0);
    int fd2 = open_to(s, target, second);
    ASSERT_GE(fd2, 0);
    auto pattern = [](size_t size, char base) {
        std::string data(size, 0);
        for (size_t i = 0; i < size; ++i) {
            data[i] = char(base + (i * 7 + i / 1013) % 26);
        }
        return data;
    };
    const std::string a = pattern(96 * 1024, 'a');
    const std::string b = pattern(160 * 1024, 'A');
    std::thread writer;
    // The loop is held while both targets' bytes, in small turns, and the first one's end
    // wait in the socket as the endpoint's datagrams.
    s.h.run([&](Http3Upstream&) {
        writer = std::thread([&] {
            constexpr size_t TURN = 1000;
            for (size_t at = 0; at < b.size(); at += TURN) {
                if (at < a.size()) {
                    EXPECT_EQ(::write(fd1, a.data() + at, std::min(TURN, a.size() - at)),
                              ssize_t(std::min(TURN, a.size() - at)));
                    if (at + TURN >= a.size()) {
                        ::close(fd1);
                    }
                }
                EXPECT_EQ(::write(fd2, b.data() + at, std::min(TURN, b.size() - at)),
                          ssize_t(std::min(TURN, b.size() - at)));
            }
        });
        EXPECT_TRUE(testsupport::wait_until([&] { return udp_queued_from(s.endpoint.http3_port()) >= 32 * 1024; }));
    });
    writer.join();
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, first));
    EXPECT_TRUE(s.h.received(first) == a);
    EXPECT_TRUE(testsupport::wait_until([&] { return s.h.received(second).size() >= b.size(); }));
    EXPECT_TRUE(s.h.received(second) == b);
    EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, first), 0u);
    EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, second), 0u);
    ::close(fd2);
}

// Bytes that lie in a block the client side's buffer holds by reference (as a TCP socket
// reads them) go to the stream by reference: the block outlives that buffer and returns
// to its thread's pool only once the endpoint has acknowledged every byte of it.
TEST(Http3Upstream, BytesOfASharedBlockAreQueuedByReferenceUntilAcknowledged) {
    Rig s;
    ASSERT_TRUE(s.open());
    RawListener target;
    uint64_t id = NON_ID;
    int fd = open_to(s, target, id);
    ASSERT_GE(fd, 0);
    constexpr size_t LENGTH = 60000;
    const uint8_t* block = nullptr;
    // On the loop thread: whether the pool hands out the block again (the next block
    // taken is the last one released there).
    auto released = [&] {
        uint8_t* next = bulk_block_take();
        bool ours = next == block;
        evbuffer* none = evbuffer_new();
        bulk_block_add(none, next, 0);  // back to the pool
        evbuffer_free(none);
        return ours;
    };
    std::string sent;
    s.h.run([&](Http3Upstream& up) {
        evbuffer* input = evbuffer_new();
        uint8_t* b = bulk_block_take();
        for (size_t i = 0; i < LENGTH; ++i) {
            b[i] = uint8_t('a' + (i * 7 + i / 1000) % 26);
        }
        sent.assign(reinterpret_cast<const char*>(b), LENGTH);
        block = b;
        ASSERT_TRUE(bulk_block_add(input, b, LENGTH));
        evbuffer_iovec piece{};
        ASSERT_EQ(evbuffer_peek(input, -1, nullptr, &piece, 1), 1);
        ASSERT_EQ(piece.iov_base, b);
        EXPECT_EQ(up.send(id, b, LENGTH), ssize_t(LENGTH));
        evbuffer_free(input);  // the client side lets go of what it sent
        EXPECT_FALSE(released());
        up.shutdown_send(id);
    });
    EXPECT_TRUE(read_to_end(fd) == sent);
    ::close(fd);
    EXPECT_TRUE(testsupport::wait_until([&] {
        bool back = false;
        s.h.run([&](Http3Upstream&) { back = released(); });
        return back;
    }));
}

TEST(Http3Upstream, DataThatCannotBeStoredResetsTheStream) {
    Rig s;
    s.h.run([&](Http3Upstream&) {
        s.h.client().buffer_directory = "/nonexistent/" + random_text();
        s.h.client().buffer_memory_limit = 0;
    });
    ASSERT_TRUE(s.open());
    RawListener target;
    uint64_t id = s.connect(SocketAddress("127.0.0.1", target.port()), false);
    int fd = target.accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    uint64_t stream = s.last_stream();
    ASSERT_EQ(::write(fd, "lost", 4), 4);
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_ERROR, id));
    EXPECT_EQ(error_of(s.h.events().events(), id), ECONNREFUSED);
    EXPECT_EQ(text(s.h.events().events(), SERVER_EVENT_ERROR, id), "H3_REQUEST_CANCELLED");
    ASSERT_TRUE(s.wait_stream_event(fmt::format("closed:{}:{}", stream, H3_REQUEST_CANCELLED)));
    ::close(fd);
}

// An endpoint that gives credit for one stream, and a session with that stream open
// to a target.
struct OneStreamRig {
    static TestEndpointOptions options() {
        TestEndpointOptions o = endpoint_options();
        o.http3_max_streams_bidi = 1;
        return o;
    }
    OneStreamRig() : s(options()) {}
    ~OneStreamRig() { close_target(); }
    void open_first() {
        ASSERT_TRUE(s.open());
        first = s.connect(target_address());
        fd = target.accept();
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, first));
    }
    // Then a second connect, which has to wait for credit.
    void open_first_and_second() {
        ASSERT_NO_FATAL_FAILURE(open_first());
        second = s.connect(target_address());
    }
    SocketAddress target_address() const { return SocketAddress("127.0.0.1", target.port()); }
    // The target's end of the first stream goes.
    void close_target() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    Rig s;
    RawListener target;
    uint64_t first = NON_ID;
    uint64_t second = NON_ID;
    int fd = -1;
};

TEST(Http3Upstream, ConnectsWaitForStreamCredit) {
    OneStreamRig r;
    ASSERT_NO_FATAL_FAILURE(r.open_first_and_second());
    Rig& s = r.s;
    uint64_t first = r.first;
    // No credit for a second stream: the id is given, the request waits.
    uint64_t second = r.second;
    ASSERT_NE(second, NON_ID);
    size_t pending = 0;
    s.h.run([&](Http3Upstream& up) { pending = up.pending_connect_count(); });
    EXPECT_EQ(pending, 1u);
    // A health check meanwhile waits for credit too, retrying.
    s.start_health_check(std::chrono::milliseconds(1000));
    EXPECT_EQ(s.endpoint.http3_record().requests.size(), 1u);
    // The first stream ends: the endpoint grants one more and the request goes out
    // after the next input pass.
    s.h.run([&](Http3Upstream& up) { up.close_connection(first, true, false); });
    r.close_target();
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, second));
    s.h.run([&](Http3Upstream& up) { pending = up.pending_connect_count(); });
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, second), 0u);
}

// More held-open connections than the endpoint's stream credit: those beyond it wait,
// each opens as an earlier one closes, in the order the client side opened them, and a
// newcomer queues behind the waiting ones instead of taking the credit first.
TEST(Http3Upstream, ConnectsWaitingForCreditOpenInOrder) {
    TestEndpointOptions o = endpoint_options();
    o.http3_max_streams_bidi = 4;
    Rig s(o);
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_echo(echo);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 12; ++i) {
        ids.push_back(s.connect(SocketAddress("127.0.0.1", port)));
        ASSERT_NE(ids.back(), NON_ID);
    }
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, ids[i]));
    }
    size_t pending = 0;
    s.h.run([&](Http3Upstream& up) { pending = up.pending_connect_count(); });
    EXPECT_EQ(pending, 8u);
    uint64_t late = NON_ID;
    for (size_t i = 4; i < ids.size(); ++i) {
        s.h.run([&](Http3Upstream& up) { up.close_connection(ids[i - 4], true, false); });
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, ids[i])) << i;
        if (i == 6) {
            late = s.connect(SocketAddress("127.0.0.1", port));
            ASSERT_NE(late, NON_ID);
        }
    }
    s.h.run([&](Http3Upstream& up) { up.close_connection(ids[8], true, false); });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, late));
    std::vector<uint64_t> opened;
    for (const auto& e : s.h.events().events()) {
        if (e.what == SERVER_EVENT_CONNECTION_OPENED) {
            opened.push_back(e.id);
        }
    }
    std::vector<uint64_t> expected = ids;
    expected.push_back(late);
    EXPECT_EQ(opened, expected);
    for (uint64_t id : expected) {
        EXPECT_EQ(s.h.count(SERVER_EVENT_ERROR, id), 0u) << id;
    }
}

TEST(Http3Upstream, ClosingTheSessionClosesWaitingConnectsToo) {
    OneStreamRig r;
    ASSERT_NO_FATAL_FAILURE(r.open_first_and_second());
    Rig& s = r.s;
    uint64_t first = r.first;
    uint64_t second = r.second;
    s.h.run([&](Http3Upstream& up) {
        up.close_session();
        EXPECT_EQ(up.pending_connect_count(), 0u);
    });
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, first), 1u);
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, second), 1u);
    EXPECT_EQ(s.session_events().size(), 1u);  // the owner closed it: no session event
    r.close_target();
}

// An endpoint gone silent while connections are open: the QUIC connection idles out and
// the session closes once, with every connection closed. Each of those connections'
// resets fails on the closed QUIC connection and must not start the close anew (the
// close once recursed until the stack ran out).
TEST(Http3Upstream, IdleTimeoutWithOpenConnectionsClosesTheSessionOnce) {
    Rig s;
    s.h.run([&](Http3Upstream& /*up*/) {
        // The idle timeout is twice these together: 500 ms.
        s.h.client().upstream_config.timeout = std::chrono::milliseconds(150);
        s.h.client().upstream_config.health_check_timeout = std::chrono::milliseconds(100);
    });
    ASSERT_TRUE(s.open());
    RawListener target;
    uint64_t open = s.connect(SocketAddress("127.0.0.1", target.port()));
    int fd = target.accept();
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, open));
    uint64_t silent = s.connect(NamePort{"close.test", 443});
    ASSERT_TRUE(s.wait_session_events(2));
    std::vector<UpstreamEvent> session = s.session_events();
    EXPECT_EQ(session[1].what, SERVER_EVENT_SESSION_CLOSED);
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, open), 1u);
    EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, silent), 1u);
    s.h.run([&](Http3Upstream& up) { EXPECT_EQ(up.state(), Http3Upstream::H3US_IDLE); });
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(s.session_events().size(), 2u);
    ::close(fd);
}

TEST(Http3Upstream, SessionOpensThroughARetry) {
    TestEndpointOptions o = endpoint_options();
    o.http3_retry = true;
    Rig s(o);
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_echo(echo);
    uint64_t id = s.connect(SocketAddress("127.0.0.1", port));
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    s.send(id, "after a retry");
    ASSERT_TRUE(testsupport::wait_until([&] { return s.h.received(id) == "after a retry"; }));
}

TEST(Http3Upstream, AuthenticationFailuresEndTheSession) {
    // Wrong credentials: the 407 ends the whole session, reported once.
    {
        Rig s(endpoint_options(), "wrong-" + random_text());
        ASSERT_TRUE(s.open());
        (void)s.connect(SocketAddress("127.0.0.1", 9));
        (void)s.connect(SocketAddress("127.0.0.1", 9));
        ASSERT_NO_FATAL_FAILURE(s.expect_session_ended_by_auth());
    }
    // Also when the 407 answers a health check.
    {
        Rig s(endpoint_options(), "wrong-" + random_text());
        ASSERT_TRUE(s.open());
        s.h.run([&](Http3Upstream& up) { up.do_health_check(); });
        ASSERT_TRUE(s.wait_session_events(2));
        auto events = s.session_events();
        EXPECT_EQ(events[1], (UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, VPN_EC_AUTH_REQUIRED}));
        EXPECT_EQ(s.endpoint.http3_record().requests.at(0).authority, "_check");
    }
}

TEST(Http3Upstream, SessionEndsByTheEndpointsCloseCode) {
    struct Case {
        uint64_t code;
        UpstreamEvent expected;
        std::string text;
    };
    const Case cases[] = {
        {0x100, {SERVER_EVENT_SESSION_CLOSED}, ""},
        {0x164, {SERVER_EVENT_ERROR, NON_ID, VPN_EC_AUTH_REQUIRED}, "Authorization Required"},
        {0x101, {SERVER_EVENT_ERROR, NON_ID, VPN_EC_ERROR}, "QUIC connection closed with error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Rig s;
        ASSERT_TRUE(s.open());
        std::unique_ptr<testsupport::Child> echo;
        uint16_t port = start_echo(echo);
        uint64_t id = s.connect(SocketAddress("127.0.0.1", port));
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
        s.endpoint.close_http3(c.code);
        ASSERT_TRUE(s.wait_session_events(2));
        auto events = s.session_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], c.expected);
        EXPECT_EQ(events[1].text, c.text);
        // The connection ended with the session, before the session's own event.
        EXPECT_EQ(s.h.count(SERVER_EVENT_CONNECTION_CLOSED, id), 1u);
        s.h.run([&](Http3Upstream& up) { EXPECT_EQ(up.state(), Http3Upstream::H3US_IDLE); });
    }
    // The magic target does the same from inside a stream's answer.
    Rig s;
    ASSERT_TRUE(s.open());
    (void)s.connect(NamePort{"goaway-356.test", 443});
    ASSERT_TRUE(s.wait_session_events(2));
    EXPECT_EQ(s.session_events()[1], (UpstreamEvent{SERVER_EVENT_ERROR, NON_ID, VPN_EC_AUTH_REQUIRED}));
}

TEST(Http3Upstream, HealthChecks) {
    {
        // Answered: silent.
        Rig s;
        ASSERT_TRUE(s.open());
        s.h.run([&](Http3Upstream& up) { up.do_health_check(); });
        ASSERT_TRUE(testsupport::wait_until([&] {
            auto requests = s.endpoint.http3_record().requests;
            return !requests.empty() && requests[0].authority == "_check";
        }));
        auto check = s.endpoint.http3_record().requests[0];
        EXPECT_EQ(check.fields.at(0), (std::pair<std::string, std::string>{"user-agent", "Mac unknown"}));
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(s.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 0u);
    }
    {
        // An endpoint gone silent (not even acknowledging): the check times out.
        Rig s;
        ASSERT_TRUE(s.open());
        (void)s.connect(NamePort{"close.test", 443});
        ASSERT_TRUE(testsupport::wait_until([&] { return s.endpoint.http3_record().requests.size() == 1; }));
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(100));
        s.start_health_check(std::chrono::milliseconds(200));
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID));
        EXPECT_EQ(text(s.h.events().events(), SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), "Health check has timed out");
        EXPECT_EQ(s.session_events().size(), 1u);
    }
    {
        // Datagrams from the endpoint while a check runs prove it alive: the check ends.
        TestEndpointOptions o = endpoint_options();
        o.answer_health_check = false;
        Rig s(o);
        ASSERT_TRUE(s.open());
        s.start_health_check(std::chrono::milliseconds(1500));
        uint64_t id = s.connect(NamePort{"status-403.test", 1});
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_ERROR, id));
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(2000));
        EXPECT_EQ(s.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 0u);
    }
    {
        // Without a session.
        Rig s;
        s.h.run([&](Http3Upstream& up) { up.do_health_check(); });
        ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID));
        EXPECT_EQ(text(s.h.events().events(), SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), "No HTTP3 session");
    }
}

TEST(Http3Upstream, HealthCheckWithoutStreamCreditRetries) {
    OneStreamRig r;
    ASSERT_NO_FATAL_FAILURE(r.open_first());
    Rig& s = r.s;
    uint64_t first = r.first;
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(100));
    // No credit: the check is not sent, and instead of failing it retries every tenth
    // of its timeout, for longer than the timeout itself.
    s.start_health_check(std::chrono::milliseconds(300));
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(700));
    EXPECT_EQ(s.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 0u);
    EXPECT_EQ(s.endpoint.http3_record().requests.size(), 1u);
    // The endpoint's next datagrams prove it alive: the check ends without a word.
    s.h.run([&](Http3Upstream& up) { up.close_connection(first, true, false); });
    r.close_target();
    ASSERT_TRUE(s.wait_stream_event(fmt::format("closed:{}:{}", s.last_stream(), H3_NO_ERROR)));
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(s.h.count(SERVER_EVENT_HEALTH_CHECK_ERROR, NON_ID), 0u);
    EXPECT_EQ(s.endpoint.http3_record().requests.size(), 1u);
}

TEST(Http3Upstream, DataFrameHeaderSizes) {
    struct Case {
        size_t length;
        size_t header;
    };
    for (Case c : {Case{0, 2}, Case{63, 2}, Case{64, 3}, Case{16383, 3}, Case{16384, 5}, Case{(size_t(1) << 30) - 1, 5},
                   Case{size_t(1) << 30, 9}}) {
        EXPECT_EQ(http3_data_frame_header_size(c.length), c.header) << c.length;
    }
    // A 63-byte payload needs 65 bytes of capacity, a 64-byte one 67.
    EXPECT_EQ(63 + http3_data_frame_header_size(63), 65u);
    EXPECT_EQ(64 + http3_data_frame_header_size(64), 67u);
}

TEST(Http3Upstream, UdpFlowsThroughTheUdpStream) {
    Rig s;
    ASSERT_TRUE(s.open());
    std::unique_ptr<testsupport::Child> echo;
    uint16_t port = start_udp_echo(echo);
    uint64_t id = NON_ID;
    s.h.run([&](Http3Upstream& up) {
        id = up.open_connection({SocketAddress("10.0.0.2", 4000), SocketAddress("127.0.0.1", port)}, IPPROTO_UDP,
                                "test");
        ASSERT_NE(id, NON_ID);
        up.update_flow_control(id, {65536, 65536});
        EXPECT_EQ(up.available_to_send(id), 0x40000u);
    });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_OPENED, id));
    ASSERT_TRUE(s.datagram_echoes(id, "one datagram"));
    auto requests = s.endpoint.http3_record().requests;
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].authority, "_udp2");
    s.h.run([&](Http3Upstream& up) { up.close_connection(id, false, false); });
    ASSERT_TRUE(s.h.wait_for(SERVER_EVENT_CONNECTION_CLOSED, id));
}

TEST(Http3Upstream, IcmpEchoThroughTheIcmpStream) {
    for (const IcmpAnswerCase& c : ICMP_ANSWER_CASES) {
        SCOPED_TRACE(int(c.type));
        TestEndpointOptions o = endpoint_options();
        o.icmp_answer = c.answer;
        Rig s(o);
        ASSERT_TRUE(s.open());
        ASSERT_NO_FATAL_FAILURE(s.expect_icmp_answer(c));
    }
}

TEST(Http3Upstream, ErrorCodeNames) {
    EXPECT_EQ(http3_error_code_name(0x100), "H3_NO_ERROR");
    EXPECT_EQ(http3_error_code_name(0x10c), "H3_REQUEST_CANCELLED");
    EXPECT_EQ(http3_error_code_name(0x110), "H3_VERSION_FALLBACK");
    EXPECT_EQ(http3_error_code_name(0x111), "unknown");
    EXPECT_EQ(http3_error_code_name(0), "unknown");
}

}  // namespace
}  // namespace hc::test
