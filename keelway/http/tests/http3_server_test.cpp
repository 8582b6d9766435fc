// The HTTP/3 server role: edge cases of accept, Retry and close, ngtcp2's example
// client against it, and our client against it through the test dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include <event2/buffer.h>
#include <ngtcp2/ngtcp2_crypto_boringssl.h>

#include "keelway/http/http3_session.h"
#include "log_capture.h"
#include "quic_dispatcher.h"
#include "quic_test_peer.h"

namespace hc::http {
namespace {

using test::ClientDriver;
using test::QuicDispatcher;
using test::ServerConnection;

// Tests the server session in three settings: offline with its output kept in a vector, against an
// external example client, and against ClientDriver over loopback. In the last two, test::pump
// turns the endpoints on the test's own thread until a condition holds or time runs out, and the
// events recorded by both sides are then compared. Tests built on Pair connect first, because
// server() needs an existing connection. Handlers set in the dispatcher's options replace its
// usual answer where a test needs a stream left open or a special response.
bool stream_closed(const ClientDriver& d, uint64_t id) {
    return std::any_of(d.events.closed.begin(), d.events.closed.end(), [id](auto& c) { return c.first == id; });
}

// The first datagram a client session writes: an Initial padded to 1200 bytes.
std::vector<uint8_t> first_initial() {
    ClientDriver d(443, test::client_ssl(tls::CHROME), {}, true);
    return d.events.output.empty() ? std::vector<uint8_t>{} : d.events.output.front();
}

// A server session accepted without a network, writing into `out`.
struct Offline {
    // Supplies the local address for the paths; the tests read nothing from it.
    test::UdpSocket socket;
    // The remote address accept() uses. A test that passes path() a different one makes a datagram
    // appear to come over another path.
    sockaddr_in peer = test::loopback(40000);
    std::vector<std::vector<uint8_t>> out;
    SSL_CTX* ctx = nullptr;
    test::TestCert cert = test::make_cert("localhost");

    Offline() {
        ctx = SSL_CTX_new(TLS_method());
        ngtcp2_crypto_boringssl_configure_server_context(ctx);
        SSL_CTX_use_certificate(ctx, cert.cert.get());
        SSL_CTX_use_PrivateKey(ctx, cert.key.get());
    }
    ~Offline() { SSL_CTX_free(ctx); }
    // The callbacks carry this object's address and the destructor frees ctx, so a copy would free
    // it twice. For the same reason the fixture must outlive the sessions it accepts.
    Offline(const Offline&) = delete;
    Offline& operator=(const Offline&) = delete;

    // The result points into `remote` and the socket instead of owning the addresses, so both must
    // stay alive while the path is used.
    QuicNetworkPath path(const sockaddr_in& remote) const {
        return {socket.local(), socket.local_len(), reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)};
    }
    Http3ServerCallbacks callbacks() {
        Http3ServerCallbacks cbs;
        cbs.arg = this;
        cbs.on_output = [](void* arg, const QuicNetworkPath&, const uint8_t* data, size_t length) {
            static_cast<Offline*>(arg)->out.emplace_back(data, data + length);
        };
        return cbs;
    }
    Result<std::unique_ptr<Http3Server>, Http3Error> accept(const std::vector<uint8_t>& datagram) {
        SSL* ssl = SSL_new(ctx);
        // Puts the TLS object in the server role before the session gets it. The SslHandle then
        // carries it, so nothing is freed here.
        SSL_set_accept_state(ssl);
        return Http3Server::accept({}, callbacks(), path(peer), SslHandle{ssl}, datagram);
    }
};

TEST(Http3ServerAccept, RefusesWhatIsNoFirstInitial) {
    std::vector<uint8_t> initial = first_initial();
    ASSERT_GE(initial.size(), 1200U);
    std::vector<uint8_t> short_header(1200, 0);
    // With the top bit clear this is a short header packet, which cannot open a connection,
    // although the datagram has the full 1200 bytes.
    short_header[0] = 0x40;
    // One byte under the 1200 that QUIC demands of a datagram carrying a client's Initial.
    std::vector<uint8_t> cut(initial.begin(), initial.begin() + 1199);
    for (const auto* datagram : {&cut, &short_header}) {
        // A fresh fixture for each datagram, so an empty `out` shows that this very refusal wrote
        // nothing.
        Offline offline;
        auto r = offline.accept(*datagram);
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code(), NGTCP2_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(offline.out.empty());
    }
    Offline offline;
    // The uncut datagram passes with the same setup, so the refusals above come from the datagrams
    // and not from the fixture.
    EXPECT_TRUE(offline.accept(initial).has_value());
}

TEST(Http3ServerAccept, DroppedConnectionStaysSilent) {
    std::vector<uint8_t> initial = first_initial();
    Offline offline;
    // Accepting creates the session but does not replace input(): the same datagram is fed in
    // again below, and that call is the one that fails.
    auto r = offline.accept(initial);
    ASSERT_TRUE(r.has_value()) << r.error()->str();
    auto server = std::move(r.value());
    // The first packet arriving on another path than the accepted one drops the connection.
    sockaddr_in other = test::loopback(40001);
    auto in = server->input(offline.path(other), initial);
    ASSERT_TRUE(in.has_error());
    EXPECT_EQ(in.error()->code(), NGTCP2_ERR_DROP_CONN);
    EXPECT_EQ(server->probe_timeout(), 0U);
    // Destroyed before `out` is checked, so that a close packet written by the destructor would be
    // caught as well.
    server.reset();
    EXPECT_TRUE(offline.out.empty());
}

TEST(Http3ServerAccept, RetryFitsTheBuffer) {
    std::vector<uint8_t> initial = first_initial();
    Offline offline;
    auto r = offline.accept(initial);
    ASSERT_TRUE(r.has_value());
    ngtcp2_pkt_hd hd{};
    // Fills hd from the Initial; prepare_retry needs that header to address its answer.
    ASSERT_EQ(ngtcp2_accept(&hd, initial.data(), initial.size()), 0);
    const auto* addr = reinterpret_cast<const sockaddr*>(&offline.peer);
    // With no room at all the call must report an error rather than return an empty packet.
    auto none = r.value()->prepare_retry(hd, addr, sizeof(offline.peer), 0);
    EXPECT_TRUE(none.has_error());
    // Even when offered 1500 bytes, the packet must stay within 1200.
    auto retry = r.value()->prepare_retry(hd, addr, sizeof(offline.peer), 1500);
    ASSERT_TRUE(retry.has_value()) << retry.error()->str();
    EXPECT_GT(retry.value().size(), 0U);
    EXPECT_LE(retry.value().size(), 1200U);
    // The four high bits are the header form, the fixed bit and the two type bits, and a Retry has
    // all of them set. The low four bits are masked off because they carry no meaning in a Retry.
    EXPECT_EQ(retry.value()[0] & 0xf0, 0xf0);  // long header, Retry
}

// ngtcp2's example client against our server.

struct ExampleClientRun {
    // Stays -1 until the child's exit status replaces it.
    int status = -1;
    std::string err;
};

// Puts options before the host and port, and the URIs last. The dispatcher runs on this thread, so
// it has to be pumped while the child lives, or the child would get no answers. The closing pump
// has a condition that is never true and therefore runs for its full 100 ms.
ExampleClientRun run_example_client(QuicDispatcher& dispatcher, const std::vector<std::string>& uris,
                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"gtlsclient", "-q", "--exit-on-all-streams-close"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(dispatcher.port())});
    argv.insert(argv.end(), uris.begin(), uris.end());
    testsupport::Child child(argv);
    ExampleClientRun run;
    test::pump(
        {test::pumped(dispatcher)}, [&] { return !child.running(); }, std::chrono::seconds(20));
    run.status = child.wait(std::chrono::seconds(5));
    run.err = child.err();
    // Let the last datagrams (its CONNECTION_CLOSE) arrive.
    test::pump(
        {test::pumped(dispatcher)}, [&] { return false; }, std::chrono::milliseconds(100));
    return run;
}

// The parameter says whether the dispatcher demands a Retry before it accepts.
class Http3ServerExampleClient : public ::testing::TestWithParam<bool> {};

TEST_P(Http3ServerExampleClient, RequestResponseAndClose) {
    VARDA_REQUIRE_PROGRAM("gtlsclient");
    QuicDispatcher::Options options;
    options.retry = GetParam();
    QuicDispatcher dispatcher(options);
    std::string base = fmt::format("https://localhost:{}/", dispatcher.port());
    testsupport::TempDir dir("h3-dl");
    // The number in the path is the length of the answer: /12 gives "abcdefghijkl" and /70000
    // gives 70000 bytes.
    auto run = run_example_client(dispatcher, {base + "70000", base + "12"}, {"--download=" + dir.path().string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // A client that gets a Retry sends a second Initial, and that must still lead to a single
    // connection.
    ASSERT_EQ(dispatcher.connections().size(), 1U);
    ServerConnection& conn = *dispatcher.connections().front();
    EXPECT_EQ(conn.requests.size(), 2U);
    EXPECT_EQ(testsupport::read_file(dir.path() / "70000").size(), 70000U);
    EXPECT_EQ(testsupport::read_file(dir.path() / "12"), "abcdefghijkl");
    EXPECT_EQ(dispatcher.retries_sent(), GetParam() ? 1U : 0U);
    EXPECT_TRUE(conn.closed);
    EXPECT_GE(conn.close_code, 0);
    for (const auto& [id, request] : conn.requests) {
        EXPECT_EQ(request.method(), "GET");
        EXPECT_EQ(request.version(), HTTP_3_0);
        EXPECT_EQ(request.scheme(), "https");
        EXPECT_FALSE(request.headers().has_body());
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutRetry, Http3ServerExampleClient, ::testing::Bool(),
                         [](const auto& p) { return p.param ? std::string{"Retry"} : std::string{"Plain"}; });

// Our client against our server through the dispatcher.

struct Pair {
    // Declared before the client, so the port is known when the client is built and the client is
    // destroyed while the dispatcher still exists.
    QuicDispatcher dispatcher;
    std::unique_ptr<ClientDriver> client;

    explicit Pair(QuicDispatcher::Options options = {}, Http3Settings client_settings = {})
        : dispatcher(std::move(options)) {
        client = std::make_unique<ClientDriver>(dispatcher.port(), test::client_ssl(tls::CHROME), client_settings);
    }
    // Turns both ends together. The result tells whether `done` came true in time, so callers
    // assert it before they look at any events.
    bool run(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return test::pump({test::pumped(dispatcher), test::pumped(*client)}, done, timeout);
    }
    bool connect() {
        // Waits for both sides: the client's handshake alone would not spell out that server() has
        // a connection to return.
        return run([&] { return client->events.handshake && !dispatcher.connections().empty(); });
    }
    // Needs at least one connection, as front() of an empty list is undefined. Once the dispatcher
    // has dropped the connection, the reference must not be used.
    ServerConnection& server() { return *dispatcher.connections().front(); }
    // A POST whose body follows.
    Result<uint64_t, Http3Error> post(const std::string& path) {
        Request request(HTTP_3_0, "POST", path);
        request.set_scheme("https");
        request.set_authority("localhost");
        // The false leaves the stream open for a body or trailers. Nothing is flushed here, so the
        // caller can queue those first.
        return client->client().submit_request(request, false);
    }
};

TEST(Http3Pair, HundredConnectionsAreToldApart) {
    QuicDispatcher dispatcher({});
    std::vector<std::unique_ptr<ClientDriver>> clients;
    std::vector<test::Pumped> parts{test::pumped(dispatcher)};
    for (int i = 0; i < 100; ++i) {
        // Held by pointer, so the drivers already listed in `parts` keep their addresses when the
        // vector grows.
        clients.push_back(std::make_unique<ClientDriver>(dispatcher.port(), test::client_ssl(tls::CHROME)));
        parts.push_back(test::pumped(*clients.back()));
    }
    ASSERT_TRUE(test::pump(parts, [&] {
        return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->events.handshake; });
    }));
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < clients.size(); ++i) {
        // Asks for 1000 + i bytes, a different length for each client, so an answer delivered to
        // the wrong connection shows up as a wrong body size.
        ids.push_back(clients[i]->get(fmt::format("/{}", 1000 + i)));
    }
    ASSERT_TRUE(test::pump(parts, [&] {
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!stream_closed(*clients[i], ids[i])) {
                return false;
            }
        }
        return true;
    }));
    std::set<std::string> cids;
    for (auto& c : dispatcher.connections()) {
        const ngtcp2_cid& cid = c->session->source_cid();
        EXPECT_EQ(cid.datalen, 12U);
        // The set drops duplicates, so 100 entries for 100 connections prove that no two share an
        // ID.
        cids.emplace(reinterpret_cast<const char*>(cid.data), cid.datalen);
    }
    EXPECT_EQ(dispatcher.connections().size(), 100U);
    EXPECT_EQ(cids.size(), 100U);
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->events.body_sizes[ids[i]], 1000 + i);
    }
}

TEST(Http3Pair, EachClosedStreamRaisesTheLimitByOne) {
    QuicDispatcher::Options options;
    options.settings.initial_max_streams_bidi = 2;
    Pair pair(options);
    ASSERT_TRUE(pair.connect());
    ASSERT_EQ(pair.client->events.streams_available, std::vector<uint64_t>{2});
    // Four requests, one after another, against an initial limit of two: the third and fourth can
    // open only because earlier closes raised the limit, to 3 and then 4.
    for (uint64_t expected = 3; expected <= 6; ++expected) {
        uint64_t id = pair.client->get("/10");
        ASSERT_TRUE(pair.run([&] {
            // Waiting for "at least" lets a limit that rises too far end the wait, and the
            // equality check below then fails on it instead of the pump timing out.
            return stream_closed(*pair.client, id) && pair.client->events.streams_available.back() >= expected;
        }));
        EXPECT_EQ(pair.client->events.streams_available.back(), expected);
    }
}

TEST(Http3Pair, HeadRequestCarriesNoBody) {
    Pair pair;
    ASSERT_TRUE(pair.connect());
    uint64_t id = pair.client->get("/5000", "HEAD");
    ASSERT_TRUE(pair.run([&] { return stream_closed(*pair.client, id); }));
    ASSERT_EQ(pair.client->events.responses.count(id), 1U);
    EXPECT_EQ(pair.client->events.responses.at(id).headers().get("content-length"), "5000");
    // The content-length describes what a GET would return, so has_body() must not be derived from
    // that header alone.
    EXPECT_FALSE(pair.client->events.responses.at(id).headers().has_body());
    EXPECT_EQ(pair.client->events.body_sizes[id], 0U);
}

TEST(Http3Pair, BodyThenTrailers) {
    Pair pair;
    ASSERT_TRUE(pair.connect());
    auto id = pair.post("/3");
    ASSERT_TRUE(id.has_value());
    std::string body(100000, 'x');
    // The false keeps the stream open after the body; the trailers are what end it.
    ASSERT_EQ(pair.client->client().submit_body(id.value(),
                                                {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, false),
              nullptr);
    Headers trailers;
    trailers.put("x-checksum", "42");
    ASSERT_EQ(pair.client->client().submit_trailers(id.value(), trailers), nullptr);
    ASSERT_EQ(pair.client->client().flush(), nullptr);
    ASSERT_TRUE(pair.run([&] { return stream_closed(*pair.client, id.value()); }));
    ServerConnection& server = pair.server();
    EXPECT_EQ(server.bodies[id.value()], body);
    EXPECT_EQ(server.trailers[id.value()].get("x-checksum"), "42");
    // A body of 100000 bytes needs many datagrams, yet it is expected as a single "body" entry
    // ahead of the trailers.
    std::vector<std::string> expected{fmt::format("body:{}", id.value()), fmt::format("trailers:{}", id.value()),
                                      fmt::format("finished:{}", id.value())};
    // Compares the first three entries, since more may follow. The min keeps the range inside the
    // list when fewer were recorded, so the test fails on the comparison and does not read past
    // the end.
    std::vector<std::string> got(server.order.begin(), server.order.begin() + std::min<size_t>(3, server.order.size()));
    EXPECT_EQ(got, expected);
    // The request had no content-length, so has_body() has to be true without one.
    EXPECT_TRUE(server.requests.at(id.value()).headers().has_body());
    EXPECT_EQ(pair.client->events.bodies[id.value()], "abc");
}

TEST(Http3Pair, CloseCodesReachTheClient) {
    struct Case {
        int code;      // set_close_error before closing; 0: the session is destroyed
        int expected;  // the client's on_close
    };
    // The client sees 0x164 as 100 and 0x100 as 0, the value less 0x100. 1040 is 1000 + 40 and
    // travels as transport error 0x128, which is 0x100 + 40; the client turns it back into 1040.
    // Both 200 and a session destroyed without a code arrive as 1000.
    for (Case c : {Case{0x164, 100}, Case{0x100, 0}, Case{1040, 1040}, Case{200, 1000}, Case{0, 1000}}) {
        SCOPED_TRACE(c.code);
        Pair pair;
        ASSERT_TRUE(pair.connect());
        ASSERT_TRUE(pair.run([&] { return pair.server().session->get_conn_info().bytes_sent > 0; }));
        if (c.code != 0) {
            pair.server().session->set_close_error(c.code, "bye");
            pair.server().session->close_connection();
        } else {
            pair.server().session.reset();
        }
        LogLevel before = Logger::get_default_level();
        // The transport error line looked for below needs the debug level. Level and capture are
        // switched on after the close was issued, so they cover its arrival at the client.
        Logger::set_default_level(LOG_LEVEL_DEBUG);
        test::LogCapture capture;
        ASSERT_TRUE(pair.run([&] { return !pair.client->events.close_codes.empty(); }));
        Logger::set_default_level(before);
        // Comparing the whole vector also proves that on_close ran just once.
        EXPECT_EQ(pair.client->events.close_codes, std::vector<int>{c.expected});
        if (c.code == 1040) {
            // The alert's own description travels as the reason.
            bool seen = false;
            for (const auto& [level, line] : capture.lines()) {
                seen = seen || line.find("transport error 0x128: 'handshake failure'") != std::string::npos;
            }
            EXPECT_TRUE(seen);
        }
    }
}

TEST(Http3Pair, DestructorReportsOpenStreamsBeforeTheClose) {
    QuicDispatcher::Options options;
    // Never answers, so both streams are still open when the client session goes away.
    options.handler.on_request = [](ServerConnection&, uint64_t, const Request&) {};
    Pair pair(options);
    ASSERT_TRUE(pair.connect());
    uint64_t a = pair.client->get("/1");
    uint64_t b = pair.client->get("/2");
    ASSERT_TRUE(pair.run([&] { return pair.server().requests.size() == 2; }));
    // Drops what the connection logged so far, leaving just the entries of the teardown.
    pair.client->order.clear();
    pair.client->session().reset();
    std::vector<std::string> order = pair.client->order;
    ASSERT_EQ(order.size(), 3U);
    // The two streams may be reported in either order, so these entries are sorted. The third
    // stays in place, because the output has to come after both. Sorting as text agrees with min
    // and max here, as the first two client streams are 0 and 4.
    std::sort(order.begin(), order.begin() + 2);
    EXPECT_EQ(order[0], fmt::format("closed:{}:268", std::min(a, b)));
    EXPECT_EQ(order[1], fmt::format("closed:{}:268", std::max(a, b)));
    EXPECT_EQ(order[2], "output");
}

// A connection the client closed is not turned any more: it leaves no deadline behind
// (one in the past would wake its owner's loop at once, for ever), or, released, only the
// end of its draining period, after which it is gone with its open streams reported.
TEST(Http3Pair, AClosedConnectionLeavesNoDeadlineBehind) {
    for (bool release : {false, true}) {
        SCOPED_TRACE(release);
        QuicDispatcher::Options options;
        options.release_closed = release;
        std::vector<std::string> events;
        options.handler.on_request = [](ServerConnection&, uint64_t, const Request&) {};
        options.handler.on_stream_closed = [&](ServerConnection&, uint64_t id, uint32_t code) {
            events.push_back(fmt::format("closed:{}:{}", id, code));
        };
        options.handler.on_released = [&](ServerConnection&) { events.emplace_back("released"); };
        Pair pair(options);
        ASSERT_TRUE(pair.connect());
        uint64_t id = pair.client->get("/1");
        ASSERT_TRUE(pair.run([&] { return pair.server().requests.size() == 1; }));
        pair.client->session().reset();  // its CONNECTION_CLOSE goes out
        // The client session is gone, so from here on the dispatcher is turned alone.
        std::vector<test::Pumped> server_only{test::pumped(pair.dispatcher)};
        ASSERT_TRUE(test::pump(server_only, [&] { return pair.server().closed; }));
        uint64_t closed_at = quic_timestamp();
        if (!release) {
            // Zero stands for no deadline. The session is still held in this case, which is why
            // its open stream has not been reported.
            EXPECT_EQ(pair.dispatcher.deadline_ns(), 0U);
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Read now, because the session no longer exists once the dispatcher lets go of the
        // connection.
        uint64_t pto = pair.server().session->probe_timeout();
        EXPECT_GT(pair.dispatcher.deadline_ns(), closed_at);
        // Draining takes three probe timeouts, each counted as 1 ms or more: with a timeout of 20
        // ms the deadline lies at most 60 ms ahead. closed_at is taken after the close was seen,
        // so the bound errs on the late side.
        EXPECT_LE(pair.dispatcher.deadline_ns(), closed_at + 3 * std::max<uint64_t>(pto, 1'000'000));
        ASSERT_TRUE(test::pump(server_only, [&] { return pair.dispatcher.connections().empty(); }));
        // The open stream is reported before the release, so the owner can still match it to its
        // connection.
        EXPECT_EQ(events, (std::vector<std::string>{fmt::format("closed:{}:268", id), "released"}));
        EXPECT_EQ(pair.dispatcher.deadline_ns(), 0U);
    }
}

TEST(Http3Pair, AvailableToSendStaysWithinTheCredit) {
    QuicDispatcher::Options options;
    // The server's limit for streams opened by its peer, which is what bounds the client's upload
    // on one stream; initial_max_data bounds all streams together.
    options.settings.initial_max_stream_data_bidi_remote = 10000;
    options.settings.initial_max_data = 25000;
    options.handler.on_request = [](ServerConnection&, uint64_t, const Request&) {};
    Pair pair(options);
    ASSERT_TRUE(pair.connect());
    Request request(HTTP_3_0, "POST", "/0");
    request.set_scheme("https");
    request.set_authority("localhost");
    auto id = pair.client->client().submit_request(request, false);
    ASSERT_TRUE(id.has_value());
    Http3Client& client = pair.client->client();
    EXPECT_EQ(client.available_to_send(id.value()), 10000U);
    std::string data(6000, 'y');
    ASSERT_EQ(client.submit_body(id.value(), {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, false),
              nullptr);
    // 10000 - 6000 = 4000 although nothing has been flushed: queued bytes already count against
    // the credit.
    EXPECT_EQ(client.available_to_send(id.value()), 4000U);
    ASSERT_EQ(client.submit_body(id.value(), {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, false),
              nullptr);
    // 12000 bytes are now queued against 10000. The surplus is accepted, and the result stops at 0
    // where an unsigned subtraction would wrap to a huge number.
    EXPECT_EQ(client.available_to_send(id.value()), 0U);
    // Once handed over, the unsent part no longer counts twice.
    ASSERT_EQ(client.flush(), nullptr);
    EXPECT_EQ(client.available_to_send(id.value()), 0U);
    auto second = client.submit_request(request, false);
    ASSERT_TRUE(second.has_value());
    // The first stream can use up 10000 of the connection's 25000, which leaves 15000. The
    // stream's own window of 10000 is the tighter bound, checked next.
    EXPECT_LE(client.available_to_send(second.value()), 25000U - 10000U);
    EXPECT_LE(client.available_to_send(second.value()), 10000U);
}

// Body chains queued by reference are the bytes the packets carry until the server has
// acknowledged them: a lost first flight is sent again from them, and each reference is
// released only once the server holds every byte of it. A copied chain moves along whole.
TEST(Http3Pair, BodyQueuedByReferenceIsReleasedOnlyOnceAcknowledged) {
    Pair pair;
    ASSERT_TRUE(pair.connect());
    Http3Client& client = pair.client->client();
    auto id = pair.post("/3");
    ASSERT_TRUE(id.has_value());
    struct Piece {
        std::string bytes;
        size_t end = 0;  // its last byte's offset in the body, plus one
        Pair* pair = nullptr;
        uint64_t stream = 0;
        std::optional<size_t> server_had;  // the body bytes the server held at the release
    };
    // Sized once and never grown: the buffer refers to each piece's bytes and the release callback
    // to its address, so a reallocation would leave both dangling.
    std::vector<Piece> pieces(2);
    pieces[0].bytes.assign(40000, 'a');
    pieces[1].bytes.assign(30000, 'b');
    const std::string copied(20000, 'c');
    evbuffer* body = evbuffer_new();
    size_t end = 0;
    for (Piece& piece : pieces) {
        end += piece.bytes.size();
        // The pieces end at 40000 and 70000; the copied 20000 bytes follow, for 90000 in total.
        piece.end = end;
        piece.pair = &pair;
        piece.stream = id.value();
        // Captures nothing, so that it converts to libevent's plain function pointer; its data
        // comes through arg. It notes how much the server holds at the moment of release.
        auto release = [](const void*, size_t, void* arg) {
            auto* p = static_cast<Piece*>(arg);
            p->server_had = p->pair->server().bodies[p->stream].size();
        };
        ASSERT_EQ(evbuffer_add_reference(body, piece.bytes.data(), piece.bytes.size(), release, &piece), 0);
    }
    ASSERT_EQ(evbuffer_add(body, copied.data(), copied.size()), 0);
    ASSERT_EQ(client.submit_body(id.value(), body, true), nullptr);
    // submit_body takes the chains out of the buffer. Freeing the emptied buffer therefore
    // releases no reference, which the check after the flush relies on.
    EXPECT_EQ(evbuffer_get_length(body), 0U);
    evbuffer_free(body);

    pair.client->send_output = false;  // the first flight is lost
    ASSERT_EQ(client.flush(), nullptr);
    // Datagrams were produced but not sent, so the next check covers bytes already written into
    // packets and not yet acknowledged.
    EXPECT_GT(pair.client->events.datagrams_out, 0U);
    for (const Piece& piece : pieces) {
        EXPECT_FALSE(piece.server_had.has_value());
    }
    pair.client->send_output = true;
    // Pumping runs the client's timers, which have to notice the loss and send the data again.
    ASSERT_TRUE(pair.run([&] { return stream_closed(*pair.client, id.value()); }));
    EXPECT_EQ(pair.server().bodies[id.value()], pieces[0].bytes + pieces[1].bytes + copied);
    for (const Piece& piece : pieces) {
        ASSERT_TRUE(piece.server_had.has_value());
        // The first release needs at least 40000 bytes at the server and the second 70000.
        EXPECT_GE(*piece.server_had, piece.end);
    }
    EXPECT_EQ(pair.client->events.bodies[id.value()], "abc");
}

// One ACK frame acknowledges the packets of several streams at once, and the server's
// answer, which ends a stream, comes with the acknowledgement of its last body bytes:
// every stream's bytes are reported acknowledged in full, before the stream closes, and
// the connection stays up.
TEST(Http3Pair, AcknowledgementsOfSeveralStreamsArriveWholeBeforeTheirClose) {
    Pair pair;
    ASSERT_TRUE(pair.connect());
    Http3Client& client = pair.client->client();
    const std::vector<size_t> sizes{300000, 1, 180000, 65536};
    std::vector<uint64_t> ids;
    for (size_t size : sizes) {
        // The path is the stream's index, so the answers are 0 to 3 bytes long and end their
        // streams soon after the upload.
        auto id = pair.post(fmt::format("/{}", ids.size()));
        ASSERT_TRUE(id.has_value());
        ids.push_back(id.value());
        std::string body(size, char('a' + ids.size()));
        // `body` dies with this iteration, before the flush, so submit_body has to keep its own
        // copy.
        ASSERT_EQ(client.submit_body(id.value(), {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, true),
                  nullptr);
    }
    // One flush for all four uploads, so that their packets are in flight together.
    ASSERT_EQ(client.flush(), nullptr);
    ASSERT_TRUE(pair.run([&] {
        return std::all_of(ids.begin(), ids.end(), [&](uint64_t id) { return stream_closed(*pair.client, id); });
    }));
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(pair.server().bodies[ids[i]].size(), sizes[i]);
        EXPECT_EQ(pair.client->events.acked[ids[i]], sizes[i]);
        // The total alone would also match if the last acknowledgement came after the close; the
        // count taken at the close rules that out.
        EXPECT_EQ(pair.client->events.acked_at_close[ids[i]], sizes[i]);
    }
    EXPECT_TRUE(pair.client->events.close_codes.empty());
}

TEST(Http3Status, DecimalDigitsWithin32Bits) {
    EXPECT_EQ(parse_status_code("200"), 200U);
    EXPECT_EQ(parse_status_code("0200"), 200U);
    // The largest 32-bit value, 2^32 - 1; the next number up is in the list of refused ones.
    EXPECT_EQ(parse_status_code("4294967295"), 4294967295U);
    // Besides overflow, these cover an empty string, a trailing letter, signs and a leading space,
    // which many number parsers would let through.
    for (std::string_view bad : {"20x", "", "4294967296", "-200", "+200", " 200"}) {
        EXPECT_EQ(parse_status_code(bad), std::nullopt) << bad;
    }
}

// nghttp3 itself insists on three digits, so over the wire only "200" gets through.
TEST(Http3Pair, StatusCodeParsing) {
    struct Case {
        std::string status;
        // Empty means that no response may reach the client at all.
        std::optional<uint32_t> parsed;
    };
    for (const Case& c : {Case{"200", 200}, Case{"0200", {}}, Case{"20x", {}}, Case{"", {}}, Case{"4294967296", {}}}) {
        SCOPED_TRACE(c.status);
        QuicDispatcher::Options options;
        std::string status = c.status;
        options.handler.on_request = [status](ServerConnection& conn, uint64_t id, const Request&) {
            Response response(HTTP_3_0, 200);
            response.set_status_text(status);
            // Must succeed for the malformed texts too, so that the refusal is the client's.
            ASSERT_EQ(conn.session->submit_response(id, response, true), nullptr);
        };
        Pair pair(options);
        ASSERT_TRUE(pair.connect());
        uint64_t id = pair.client->get("/");
        // The result is not asserted: a refused status may end in a closed stream or in a session
        // error. The verdict comes from the recorded responses.
        pair.run([&] { return stream_closed(*pair.client, id) || pair.client->last_error != nullptr; });
        if (c.parsed.has_value()) {
            ASSERT_EQ(pair.client->events.responses.count(id), 1U);
            EXPECT_EQ(pair.client->events.responses.at(id).status_code(), *c.parsed);
        } else {
            EXPECT_EQ(pair.client->events.responses.count(id), 0U);
        }
    }
}

// A body handed over in owned pieces, copied pieces and an empty owned end arrives whole
// and in order, with datagrams sent from the socket's thread or from a sending thread.
TEST(Http3Pair, OwnedBodiesArriveWholeAndInOrder) {
    for (bool send_thread : {false, true}) {
        SCOPED_TRACE(send_thread);
        QuicDispatcher::Options options;
        options.send_thread = send_thread;
        std::string expected;
        for (size_t i = 0; i < 40; ++i) {
            // Forty pieces growing from 1000 to 39883 bytes, 817660 together. Neighbours have
            // different letters, so a lost or swapped piece changes the text.
            expected += std::string(1000 + i * 997, char('a' + i % 26));
        }
        // Holds `expected` by reference, which works because it is declared before the pair and so
        // outlives the handler's last call.
        options.handler.on_request = [&expected](ServerConnection& conn, uint64_t id, const Request&) {
            Response response(HTTP_3_0, 200);
            response.headers().put("content-length", std::to_string(expected.size()));
            ASSERT_EQ(conn.session->submit_response(id, response, false), nullptr);
            size_t offset = 0;
            for (size_t i = 0; i < 40; ++i) {
                // Has to follow the same formula as the loop that built `expected`, or the slices
                // would not match the content-length sent.
                size_t n = 1000 + i * 997;
                const auto* piece = reinterpret_cast<const uint8_t*>(expected.data() + offset);  // NOLINT
                if (i % 2 == 0) {
                    ASSERT_EQ(conn.session->submit_owned_body(id, std::vector<uint8_t>(piece, piece + n), false),
                              nullptr);
                } else {
                    ASSERT_EQ(conn.session->submit_body(id, {piece, n}, false), nullptr);
                }
                offset += n;
            }
            // Adds no bytes; its true is what ends the stream, since every piece before it was
            // sent with false.
            ASSERT_EQ(conn.session->submit_owned_body(id, {}, true), nullptr);
        };
        Pair pair(options);
        ASSERT_TRUE(pair.connect());
        uint64_t id = pair.client->get("/");
        ASSERT_TRUE(pair.run([&] { return stream_closed(*pair.client, id); }));
        EXPECT_EQ(pair.client->events.body_sizes[id], expected.size());
        // The driver keeps at most the first 65536 bytes but counts the whole body in body_sizes.
        // Content and order are thus compared over that prefix, and the rest by length.
        EXPECT_EQ(pair.client->events.bodies[id], expected.substr(0, pair.client->events.bodies[id].size()));
        EXPECT_EQ(pair.client->events.bodies[id].size(), std::min<size_t>(expected.size(), 65536));
    }
}

TEST(Http3Pair, CredentialsNeverReachTheLog) {
    Pair pair;
    ASSERT_TRUE(pair.connect());
    LogLevel before = Logger::get_default_level();
    // The most talkative level, so that the header lines are written at all.
    Logger::set_default_level(LOG_LEVEL_TRACE);
    test::LogCapture capture;
    Request request(HTTP_3_0, "GET", "/1");
    request.set_scheme("https");
    request.set_authority("localhost");
    request.headers().put("authorization", "Basic c2VjcmV0");
    request.headers().put("proxy-authorization", "Bearer t0ken");
    request.headers().put("x-plain", "visible");
    auto id = pair.client->client().submit_request(request, true);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(pair.client->client().flush(), nullptr);
    ASSERT_TRUE(pair.run([&] { return stream_closed(*pair.client, id.value()); }));
    Logger::set_default_level(before);
    size_t stripped = 0;
    bool plain = false;
    for (const auto& [level, line] : capture.lines()) {
        EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
        EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
        // Leaving off the first letter matches both "authorization" and "proxy-authorization",
        // whatever the case of that letter.
        if (line.find("uthorization: __stripped__") != std::string::npos) {
            ++stripped;
        }
        plain = plain || line.find("x-plain: visible") != std::string::npos;
    }
    EXPECT_EQ(stripped, 2U);  // the server's header lines
    // Proves that headers do get logged, so the missing credentials are not just the result of a
    // silent log.
    EXPECT_TRUE(plain);
    ASSERT_EQ(pair.server().requests.count(id.value()), 1U);
    // Stripping affects the log alone; the request handed to the server keeps the real value.
    EXPECT_EQ(pair.server().requests.at(id.value()).headers().get("authorization"), "Basic c2VjcmV0");
}

}  // namespace
}  // namespace hc::http
