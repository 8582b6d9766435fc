/*
 * Exercises an HTTP/2 client and server session built on nghttp2, first against each other in one
 * process and then against external programs over loopback. In the in-process tests the session
 * callbacks append text events and output bytes to a Recorder, and pump carries those bytes across
 * until both sides fall silent; the tests then compare event lists and the frames cut from the
 * saved wire bytes. Submissions queue work that a later flush turns into bytes, so a test has to
 * pump or flush before it looks at a result. The live tests put LiveClient on a socket to face
 * nghttpd, and run nghttp, curl, h2load and a Python client against the test server.
 */
#include "keelway/http/http2_session.h"

#include <memory>
#include <string>
#include <vector>

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "fields_text.h"
#include "raw_frames.h"
#include "test_h2_server.h"
#include "test_socket_loop.h"
#include "test_support.h"

namespace hc::http {
namespace {

// One frame cut from a byte stream. The 24-bit length of the 9-byte frame header is not kept,
// because payload.size() carries it for a complete frame.
struct Frame {
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    std::string payload;
};

// Splits a server's output into frames; a client's output starts with the 24-byte preface.
std::vector<Frame> frames_of(std::string_view bytes, bool client) {
    std::vector<Frame> out;
    if (client) {
        // The min keeps remove_prefix within the view when fewer than 24 bytes were captured;
        // going past the end would be undefined behaviour.
        bytes.remove_prefix(std::min<size_t>(24, bytes.size()));
    }
    // Fewer than 9 bytes cannot hold a frame header, so a cut-off header at the end is dropped
    // without an error.
    while (bytes.size() >= 9) {
        auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
        // The length is 24 bits, big-endian: bytes 00 01 02 give 258.
        size_t length = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
        // The top bit of the stream id is reserved, hence the 0x7f mask. substr clamps to what is
        // there, so a frame cut off at the end of the capture gets a shorter payload than its
        // header announces.
        Frame f{b(3), b(4), ((uint32_t{b(5)} & 0x7f) << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8),
                std::string(bytes.substr(9, length))};
        out.push_back(std::move(f));
        // Steps over header and payload. The min covers the cut-off frame, where 9 + length lies
        // past the end; the view is then empty and the loop stops.
        bytes.remove_prefix(std::min(bytes.size(), 9 + length));
    }
    return out;
}

// Reads a big-endian 32-bit value and does no bounds check: the caller must know that s holds at
// least at + 4 bytes. In a GOAWAY payload offset 0 is the last stream id and offset 4 the error
// code.
uint32_t be32(std::string_view s, size_t at) {
    auto b = [&](size_t i) { return uint32_t{static_cast<uint8_t>(s[at + i])}; };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Records the callbacks of one session.
struct Recorder {
    // One line of text per callback, in the order the session made the calls, so that a test can
    // check content and order with a single comparison.
    std::vector<std::string> events;
    std::string output;
    std::map<uint32_t, std::string> bodies;
    std::map<uint32_t, Request> requests;
    // When false, body bytes are still collected in bodies but leave no event, which keeps event
    // lists independent of how large transfers are split up.
    bool log_bodies = true;

    // arg is the pointer that client_callbacks or server_callbacks put first in the table; it has
    // to be a Recorder, since the cast is unchecked.
    static Recorder* self(void* arg) { return static_cast<Recorder*>(arg); }
    static void on_request(void* arg, uint32_t id, Request r) {
        // The event is formatted before the request is moved into the map below. With no header
        // fields the text ends in a space, which is why the expected strings read "body=true "
        // with a blank at the end.
        self(arg)->events.push_back(fmt::format("request {} {} {} {} {} body={} {}", id, r.method(), r.scheme(),
                                                r.authority(), r.path(), r.headers().has_body(),
                                                fields_text(r.headers())));
        self(arg)->requests.emplace(id, std::move(r));
    }
    static void on_response(void* arg, uint32_t id, Response r) {
        self(arg)->events.push_back(fmt::format("response {} {} body={} {}", id, r.status_code(),
                                                r.headers().has_body(), fields_text(r.headers())));
    }
    static void on_trailers(void* arg, uint32_t id, Headers h) {
        self(arg)->events.push_back(fmt::format("trailers {} {}", id, fields_text(h)));
    }
    static void on_body(void* arg, uint32_t id, const uint8_t* data, size_t length) {
        auto* s = self(arg);
        s->bodies[id].append(reinterpret_cast<const char*>(data), length);
        // Back-to-back chunks of one stream collapse into a single event, since the number of
        // chunks depends on framing: "abc" and "def" arriving in two calls still give one "body
        // 1". Any other event in between starts a new one.
        if (s->log_bodies && (s->events.empty() || s->events.back() != fmt::format("body {}", id))) {
            s->events.push_back(fmt::format("body {}", id));
        }
    }
    // Window updates are left out of the events, so the expected lists do not depend on when a
    // peer reopens its window.
    static void on_window_update(void* /*arg*/, uint32_t /*id*/, uint32_t /*increment*/) {}
    static void on_stream_finished(void* arg, uint32_t id) {
        self(arg)->events.push_back(fmt::format("finished {}", id));
    }
    static void on_stream_closed(void* arg, uint32_t id, uint32_t code) {
        self(arg)->events.push_back(fmt::format("closed {} {}", id, error_code_name(code)));
    }
    static void on_close(void* arg, uint32_t code) {
        self(arg)->events.push_back(fmt::format("goaway {}", error_code_name(code)));
    }
    static void on_output(void* arg, const uint8_t* data, size_t length) {
        self(arg)->output.append(reinterpret_cast<const char*>(data), length);
    }
    // DATA bytes the server reported as sent, summed per stream. The client table leaves this
    // callback null, so the map stays empty for a client.
    std::map<uint32_t, size_t> data_sent;
    static void on_data_sent(void* arg, uint32_t id, size_t length) { self(arg)->data_sent[id] += length; }

    // The table is filled by position, so the order must match the struct. It holds this, so the
    // Recorder must stay at its address for as long as the session lives.
    Http2ClientCallbacks client_callbacks() {
        return {
            this,      &on_response, &on_trailers, &on_body, &on_window_update, &on_stream_finished, &on_stream_closed,
            &on_close, &on_output,   nullptr};
    }
    // Same layout with on_request in the first callback slot and on_data_sent in the last, which
    // the client table leaves null.
    Http2ServerCallbacks server_callbacks() {
        return {
            this,      &on_request, &on_trailers, &on_body, &on_window_update, &on_stream_finished, &on_stream_closed,
            &on_close, &on_output,  &on_data_sent};
    }
    // Hands over the collected bytes and leaves output empty, so no byte is delivered to the peer
    // twice.
    std::string take_output() { return std::exchange(output, {}); }
};

Uint8View bytes(std::string_view s) {
    return utils::as_bytes(s);
}

// Builds a request with the scheme and authority that the event strings in these tests expect.
Request get_request(std::string method = "GET", std::string path = "/") {
    Request r(HTTP_2_0, std::move(method), std::move(path));
    r.set_scheme("https");
    r.set_authority("example.test");
    return r;
}

// Our client against our server in one process; bytes move only in `pump`.
class Http2Pair : public ::testing::Test {
protected:
    // Builds a new pair. The old sessions go first because their destructors still report closed
    // streams and a GOAWAY to the recorders; clearing the recorders earlier would leave those
    // events in the new run. An ASSERT that fails here returns from make, not from the test.
    void make(Http2Settings client_settings = {}, Http2Settings server_settings = {}) {
        client.reset();
        server.reset();
        crec = {};
        srec = {};
        // client_frames expects the preface at the very start of the captured bytes, so nothing of
        // an earlier connection may remain.
        client_wire.clear();
        server_wire.clear();
        auto c = Http2Client::make(client_settings, crec.client_callbacks());
        ASSERT_TRUE(c.has_value());
        client = std::move(c.value());
        auto s = Http2Server::make(server_settings, srec.server_callbacks());
        ASSERT_TRUE(s.has_value());
        server = std::move(s.value());
    }
    // Gives every test a pair with default settings; a test that needs others calls make again and
    // replaces it.
    void SetUp() override { make(); }
    // Moves bytes both ways until neither side has anything to send.
    void pump() {
        // The bound turns two sides that keep answering each other into a test failure instead of
        // a hang.
        for (int i = 0; i < 1000; ++i) {
            // The client goes first, so the server handles its bytes and can answer in the same
            // round.
            ASSERT_EQ(client->flush(), nullptr);
            std::string c = crec.take_output();
            // The wire strings keep everything since make or the last explicit clear, while
            // take_output has emptied the recorder; frame checks therefore see the whole
            // conversation.
            client_wire += c;
            if (!c.empty()) {
                auto r = server->input(bytes(c));
                ASSERT_TRUE(r.has_value()) << r.error()->str();
            }
            ASSERT_EQ(server->flush(), nullptr);
            std::string s = srec.take_output();
            server_wire += s;
            if (!s.empty()) {
                auto r = client->input(bytes(s));
                ASSERT_TRUE(r.has_value()) << r.error()->str();
            }
            // With both strings empty, neither side received anything in this round, so another
            // round could not produce new output.
            if (c.empty() && s.empty()) {
                return;
            }
        }
        FAIL() << "pump does not settle";
    }
    // Parses from the preface on, so it does not fit a test that has cleared client_wire after the
    // handshake; such a test calls frames_of with false.
    std::vector<Frame> client_frames() const { return frames_of(client_wire, true); }
    std::vector<Frame> server_frames() const { return frames_of(server_wire, false); }

    // The recorders are declared before the sessions and so are destroyed after them. The session
    // destructors still call into the recorders, so this order must stay.
    Recorder crec;
    Recorder srec;
    std::unique_ptr<Http2Client> client;
    std::unique_ptr<Http2Server> server;
    std::string client_wire;
    std::string server_wire;
};

TEST_F(Http2Pair, SettingsFirstFromBothSidesAndOnlyOnce) {
    pump();
    auto sf = server_frames();
    ASSERT_GE(sf.size(), 2U);
    EXPECT_EQ(sf[0].type, NGHTTP2_SETTINGS);
    EXPECT_EQ(sf[0].flags, 0);
    size_t own = 0;
    size_t acks = 0;
    for (const auto& f : sf) {
        // The ACK of the peer's SETTINGS has the same frame type and differs by its flag, so the
        // two are counted apart.
        own += (f.type == NGHTTP2_SETTINGS && f.flags == 0) ? 1 : 0;
        acks += (f.type == NGHTTP2_SETTINGS && f.flags == NGHTTP2_FLAG_ACK) ? 1 : 0;
    }
    EXPECT_EQ(own, 1U);
    EXPECT_EQ(acks, 1U);

    // The client: preface, SETTINGS with the six entries in order, then the connection window.
    ASSERT_EQ(client_wire.substr(0, 24), std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN));
    auto cf = client_frames();
    ASSERT_GE(cf.size(), 2U);
    ASSERT_EQ(cf[0].type, NGHTTP2_SETTINGS);
    // Six entries of 6 bytes each: a 16-bit identifier and a 32-bit value.
    ASSERT_EQ(cf[0].payload.size(), 36U);
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (size_t at = 0; at < 36; at += 6) {
        uint32_t id =
            (uint32_t{static_cast<uint8_t>(cf[0].payload[at])} << 8) | static_cast<uint8_t>(cf[0].payload[at + 1]);
        entries.emplace_back(id, be32(cf[0].payload, at + 2));
    }
    // In identifier order: header table size, push disabled, concurrent streams, stream window,
    // frame size and header list size limit.
    EXPECT_EQ(entries, (std::vector<std::pair<uint32_t, uint32_t>>{
                           {1, 65536}, {2, 0}, {3, 1000}, {4, 131072}, {5, 16384}, {6, 65536}}));
    EXPECT_EQ(cf[1].type, NGHTTP2_WINDOW_UPDATE);
    // The connection window starts at 65535 by the protocol and SETTINGS does not change it, so
    // the client raises it to 8 MiB with an increment of 8388608 - 65535 = 8323073 on stream 0.
    EXPECT_EQ(be32(cf[1].payload, 0), 8388608U - 65535U);

    // More traffic does not bring a second SETTINGS.
    ASSERT_TRUE(client->submit_request(get_request(), true).has_value());
    pump();
    // server_wire still holds the first exchange, so the count starts at zero again and the total
    // must remain one.
    own = 0;
    for (const auto& f : server_frames()) {
        own += (f.type == NGHTTP2_SETTINGS && f.flags == 0) ? 1 : 0;
    }
    EXPECT_EQ(own, 1U);
}

TEST_F(Http2Pair, RequestResponseWithBodiesAndTrailers) {
    Request post = get_request("POST", "/upload");
    post.headers().put("content-type", "text/plain");
    // The false leaves the request side open, so that body and trailers can follow.
    auto id = client->submit_request(post, false);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 1U);
    ASSERT_EQ(client->submit_body(*id, bytes("abc"), false), nullptr);
    ASSERT_EQ(client->submit_body(*id, bytes("def"), false), nullptr);
    pump();
    // Two submissions before one flush leave in order, in one DATA frame.
    std::vector<std::string> data;
    for (const auto& f : client_frames()) {
        if (f.type == NGHTTP2_DATA) {
            data.push_back(f.payload);
        }
    }
    // One element means one DATA frame; two frames of three bytes would give two strings and fail.
    EXPECT_EQ(data, std::vector<std::string>{"abcdef"});
    Headers trailers;
    trailers.put("x-checksum", "42");
    ASSERT_EQ(client->submit_trailer(*id, trailers), nullptr);
    pump();
    // No submission set an end flag, yet "finished 1" follows the trailers: the trailers
    // themselves end the request side.
    EXPECT_EQ(srec.events,
              (std::vector<std::string>{"request 1 POST https example.test /upload body=true [content-type=text/plain]",
                                        "body 1", "trailers 1 [x-checksum=42]", "finished 1"}));
    EXPECT_EQ(srec.bodies[1], "abcdef");

    // An informational response comes before the final one on the same stream, and both must reach
    // the client as separate response events.
    Response early(HTTP_2_0, 103);
    early.headers().put("link", "</a.css>");
    ASSERT_EQ(server->submit_response(1, early, false), nullptr);
    Response ok(HTTP_2_0, 200);
    ok.headers().put("server", "test");
    ASSERT_EQ(server->submit_response(1, ok, false), nullptr);
    ASSERT_EQ(server->submit_body(1, bytes("response body"), false), nullptr);
    pump();
    // The body has already been pumped when the trailers are submitted, so the server has to
    // resume a stream whose data ran dry without an end.
    Headers st;
    st.put("grpc-status", "0");
    ASSERT_EQ(server->submit_trailer(1, st), nullptr);
    pump();
    // The client sees "finished" when the response ends and "closed" once both directions are
    // done; the request side had ended earlier.
    EXPECT_EQ(crec.events, (std::vector<std::string>{
                               "response 1 103 body=true [link=</a.css>]", "response 1 200 body=true [server=test]",
                               "body 1", "trailers 1 [grpc-status=0]", "finished 1", "closed 1 NGHTTP2_NO_ERROR"}));
    EXPECT_EQ(crec.bodies[1], "response body");
    EXPECT_EQ(srec.events.back(), "closed 1 NGHTTP2_NO_ERROR");
}

TEST_F(Http2Pair, EmptyFinalBodyEndsTheStream) {
    auto id = *client->submit_request(get_request("PUT"), false);
    ASSERT_EQ(client->submit_body(id, bytes("part"), false), nullptr);
    pump();
    EXPECT_EQ(srec.events, (std::vector<std::string>{"request 1 PUT https example.test / body=true ", "body 1"}));
    // Drops the preface and the earlier frames, so that what is captured next is just the effect
    // of the final submission.
    client_wire.clear();
    ASSERT_EQ(client->submit_body(id, {}, true), nullptr);
    pump();
    auto cf = frames_of(client_wire, false);  // no preface this time
    // An empty submission with the end flag must still produce a frame: zero bytes long and
    // carrying END_STREAM.
    ASSERT_EQ(cf.size(), 1U);
    EXPECT_EQ(cf[0].type, NGHTTP2_DATA);
    EXPECT_EQ(cf[0].flags, NGHTTP2_FLAG_END_STREAM);
    EXPECT_EQ(cf[0].payload, "");
    EXPECT_EQ(srec.events.back(), "finished 1");
}

TEST_F(Http2Pair, HeadRequestsEndWithTheirHeaders) {
    // Submitted with false, as if a body were to follow, and still the HEADERS frame must carry
    // END_STREAM, because the session treats HEAD as having no body.
    auto id = *client->submit_request(get_request("HEAD"), false);
    pump();
    EXPECT_EQ(srec.events, (std::vector<std::string>{"request 1 HEAD https example.test / body=false ", "finished 1"}));
    for (const auto& f : client_frames()) {
        if (f.type == NGHTTP2_HEADERS) {
            EXPECT_NE(f.flags & NGHTTP2_FLAG_END_STREAM, 0);
        }
    }
    Response ok(HTTP_2_0, 200);
    // A response to HEAD may announce a length without sending it, so 1000 with no DATA must count
    // neither as a protocol error nor as an unfinished body.
    ok.headers().put("content-length", "1000");
    ASSERT_EQ(server->submit_response(id, ok, false), nullptr);
    pump();
    EXPECT_EQ(crec.events, (std::vector<std::string>{"response 1 200 body=false [content-length=1000]", "finished 1",
                                                     "closed 1 NGHTTP2_NO_ERROR"}));
    for (const auto& f : server_frames()) {
        EXPECT_NE(f.type, NGHTTP2_DATA);
    }
}

TEST_F(Http2Pair, NoWindowOpensUntilTheOwnerConsumes) {
    Http2Settings small;
    // The stream may take 131072 bytes but the connection just 65535, so the 1 MiB body stops at
    // 65535.
    small.initial_window_size = 131072;
    small.connection_window_size = 65535;  // the connection window limits first
    make(small, {});
    crec.log_bodies = false;
    auto id = *client->submit_request(get_request(), true);
    pump();
    std::string body(1 << 20, 'b');
    ASSERT_EQ(server->submit_response(id, Response(HTTP_2_0, 200), false), nullptr);
    ASSERT_EQ(server->submit_body(id, bytes(body), true), nullptr);
    pump();
    EXPECT_EQ(crec.bodies[id].size(), 65535U);
    // A second pump with nothing consumed must not move another byte: receiving data alone does
    // not reopen the window.
    pump();
    EXPECT_EQ(crec.bodies[id].size(), 65535U);
    // Consuming the stream also credits the connection.
    size_t consumed = 0;
    while (consumed < body.size()) {
        // Bytes that have arrived but are not yet credited back. The first round has 65535 of
        // them.
        size_t now = crec.bodies[id].size() - consumed;
        // If a credit did not reopen the windows nothing new would arrive, and the loop would spin
        // for ever without this check.
        ASSERT_GT(now, 0U) << consumed;
        // The last call comes after the stream has closed, because pump runs until the final bytes
        // and the end of the stream are in; it must still return no error.
        ASSERT_EQ(client->consume_stream(id, now), nullptr);
        consumed += now;
        pump();
        // What is outstanding may not exceed the connection window, however the credits are split
        // up.
        EXPECT_LE(crec.bodies[id].size() - consumed, 65535U);
    }
    EXPECT_EQ(crec.bodies[id], body);
    EXPECT_EQ(crec.events.back(), "closed 1 NGHTTP2_NO_ERROR");
}

TEST_F(Http2Pair, AutomaticWindowUpdatesNeedNoConsume) {
    Http2Settings automatic;
    automatic.auto_window_update = true;
    make(automatic, {});
    crec.log_bodies = false;
    auto id = *client->submit_request(get_request(), true);
    pump();
    std::string body(1 << 20, 'a');
    ASSERT_EQ(server->submit_response(id, Response(HTTP_2_0, 200), false), nullptr);
    ASSERT_EQ(server->submit_body(id, bytes(body), true), nullptr);
    // With automatic updates this must be accepted even though 10 bytes have not arrived yet, and
    // it must not disturb the accounting.
    ASSERT_EQ(client->consume_stream(id, 10), nullptr);  // does nothing
    pump();
    // The whole 1 MiB arrives although the test credits nothing back itself.
    EXPECT_EQ(crec.bodies[id].size(), body.size());
}

TEST_F(Http2Pair, BadStatusResetsOnlyThatStream) {
    uint32_t bad = *client->submit_request(get_request("GET", "/bad"), true);
    uint32_t good = *client->submit_request(get_request("GET", "/good"), true);
    pump();
    Response broken(HTTP_2_0, 200);
    broken.set_status_text("2x0");
    // The server submits the malformed status without complaint; it is the receiving client that
    // refuses it.
    ASSERT_EQ(server->submit_response(bad, broken, true), nullptr);
    ASSERT_EQ(server->submit_response(good, Response(HTTP_2_0, 204), true), nullptr);
    pump();
    // nghttp2's own header checks refuse the value before the engine sees it.
    EXPECT_EQ(crec.events, (std::vector<std::string>{"response 3 204 body=false ", "finished 3",
                                                     "closed 3 NGHTTP2_NO_ERROR", "closed 1 NGHTTP2_PROTOCOL_ERROR"}));
    // The connection outlives the bad stream, so new requests are still accepted.
    ASSERT_TRUE(client->submit_request(get_request(), true).has_value());
}

TEST_F(Http2Pair, ResetAndUnknownStreams) {
    // Stream 99 was never opened. The call reports an error object and leaves the session usable,
    // as the request further down shows.
    auto error = client->submit_body(99, bytes("x"), true);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(), "Stream not found");
    EXPECT_EQ(error->short_str(), "HTTP/2 session error: Stream not found");
    auto response_error = server->submit_response(7, Response(HTTP_2_0, 200), true);
    ASSERT_NE(response_error, nullptr);
    EXPECT_EQ(response_error->message(), "Stream not found");

    auto id = *client->submit_request(get_request(), false);
    pump();
    // Both sides must report the reset code in their closed event: the client for its own
    // RST_STREAM, the server for the one it receives.
    ASSERT_EQ(client->reset_stream(id, NGHTTP2_CANCEL), nullptr);
    pump();
    EXPECT_EQ(crec.events, (std::vector<std::string>{"closed 1 NGHTTP2_CANCEL"}));
    EXPECT_EQ(srec.events.back(), "closed 1 NGHTTP2_CANCEL");
}

TEST_F(Http2Pair, DestructionCancelsStreamsThenSendsGoaway) {
    *client->submit_request(get_request(), false);
    *client->submit_request(get_request(), false);
    pump();
    // Sets the code for the GOAWAY that the destructor sends; without this call it is NO_ERROR, as
    // the server half below shows.
    client->set_goaway_error(NGHTTP2_INTERNAL_ERROR);
    client.reset();
    std::vector<std::string> cancels = crec.events;
    // Sorted because the order in which the destructor cancels open streams is not something this
    // test fixes.
    std::sort(cancels.begin(), cancels.end());
    EXPECT_EQ(cancels, (std::vector<std::string>{"closed 1 NGHTTP2_CANCEL", "closed 3 NGHTTP2_CANCEL"}));
    // Reads the recorder directly, since nobody pumps after the destruction. The preface left with
    // the earlier pump, hence false. A single frame also shows that the cancels put no RST_STREAM
    // on the wire.
    auto frames = frames_of(crec.output, false);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].type, NGHTTP2_GOAWAY);
    // The error code follows the 4-byte last stream id.
    EXPECT_EQ(be32(frames[0].payload, 4), uint32_t{NGHTTP2_INTERNAL_ERROR});
    // For the server a GOAWAY is valid input: it succeeds and turns into an on_close event.
    ASSERT_TRUE(server->input(bytes(crec.take_output())).has_value());
    EXPECT_EQ(srec.events.back(), "goaway NGHTTP2_INTERNAL_ERROR");

    // The server side: its GOAWAY reaches a client as on_close; with no stream left to
    // finish the client's session is over at once.
    make();
    pump();
    server.reset();
    // Fed in by hand because input is expected to fail here, while pump asserts that it succeeds.
    auto over = client->input(bytes(srec.take_output()));
    ASSERT_TRUE(over.has_error());
    EXPECT_EQ(over.error()->message(), "Session is over: GOAWAY received NO_ERROR");
    EXPECT_EQ(crec.events.back(), "goaway NGHTTP2_NO_ERROR");
}

// A hostile peer's frames (raw, RFC 9113): nghttp2 queues its GOAWAY and would leave the
// connection open; the flush that sends the GOAWAY fails, as does every later input and
// flush, so that the owner closes the connection. Both roles.
TEST_F(Http2Pair, ConnectionErrorsEndTheSession) {
    for (bool server_role : {false, true}) {
        // The peer's idle stream: a client opens odd ids, a server even ones.
        for (const test::HostileFrame& c : test::connection_errors(server_role ? 5 : 101, 1)) {
            SCOPED_TRACE(fmt::format("{} {}", server_role ? "server" : "client", c.name));
            // Each case ends its session for good, so the next one needs a new pair.
            make();
            // Leaves stream 1 open in both sessions, so the error ends a connection that still has
            // work on it.
            ASSERT_TRUE(client->submit_request(get_request("POST"), false).has_value());
            pump();
            auto input = [&](std::string_view b) {
                return server_role ? server->input(bytes(b)) : client->input(bytes(b));
            };
            auto flush = [&] { return server_role ? server->flush() : client->flush(); };
            Recorder& rec = server_role ? srec : crec;
            rec.take_output();
            // The input itself succeeds; the failure shows up at the next flush, after the GOAWAY
            // has been written out.
            ASSERT_TRUE(input(c.bytes).has_value());
            auto error = flush();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->message(), fmt::format("Session is over: GOAWAY sent {}", http2_error_name(c.code)));
            auto frames = frames_of(rec.take_output(), false);
            ASSERT_FALSE(frames.empty());
            // Other frames may come before it, but the GOAWAY must be the last thing sent.
            EXPECT_EQ(frames.back().type, NGHTTP2_GOAWAY);
            EXPECT_EQ(be32(frames.back().payload, 4), c.code);
            // The PING is well formed, with the 8-byte payload the protocol requires, so its
            // refusal comes from the state of the session and not from the frame.
            EXPECT_TRUE(input(test::raw_frame(NGHTTP2_PING, 0, 0, "12345678")).has_error());
            EXPECT_NE(flush(), nullptr);
        }
    }
}

// A header block past the announced 64 KiB (an HPACK reference bomb: 4 MB decoded from
// 9 KB) resets its stream before anything is built; nothing reaches the owner.
TEST_F(Http2Pair, OversizedHeaderListsResetTheirStream) {
    // Client: the response head is the bomb.
    uint32_t id = *client->submit_request(get_request(), true);
    pump();
    crec.events.clear();
    ASSERT_TRUE(client->input(bytes(test::header_frames(id, test::bomb_block("\x88", 40000)))).has_value());
    // The flush must succeed, unlike after a connection error: just the one stream is given up.
    // The closed event is checked after it because the reset leaves with this flush.
    ASSERT_EQ(client->flush(), nullptr);
    EXPECT_EQ(crec.events, (std::vector<std::string>{"closed 1 NGHTTP2_INTERNAL_ERROR"}));
    auto frames = frames_of(crec.take_output(), false);
    // A lone RST_STREAM and no GOAWAY, so the connection goes on.
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].type, NGHTTP2_RST_STREAM);

    // Server: the request head is the bomb (":method GET", ":scheme https", ":path /",
    // then the references).
    make();
    // The handshake must be through before raw frames go in, because a server first expects the
    // client preface and would refuse anything else.
    pump();
    srec.events.clear();
    ASSERT_TRUE(
        server->input(bytes(test::header_frames(1, test::bomb_block("\x82\x87\x84", 40000), NGHTTP2_FLAG_END_STREAM)))
            .has_value());
    ASSERT_EQ(server->flush(), nullptr);
    // No request event: the head was dropped before on_request could run.
    EXPECT_EQ(srec.events, (std::vector<std::string>{"closed 1 NGHTTP2_INTERNAL_ERROR"}));
}

// The server's orderly GOAWAY: streams above its last stream id are refused at once, the
// one below it finishes, and then the session is over.
TEST_F(Http2Pair, OrderlyGoawayDrainsThenEnds) {
    uint32_t first = *client->submit_request(get_request(), true);
    uint32_t second = *client->submit_request(get_request(), true);
    pump();
    crec.events.clear();
    // The GOAWAY is made by hand, with the last stream id followed by the code. The server session
    // knows nothing of it and can still answer the first stream.
    ASSERT_TRUE(client
                    ->input(bytes(test::raw_frame(NGHTTP2_GOAWAY, 0, 0,
                                                  test::be32_bytes(first) + test::be32_bytes(NGHTTP2_NO_ERROR))))
                    .has_value());
    // Succeeds because the first stream is still open; the session ends when that one is done.
    ASSERT_EQ(client->flush(), nullptr);
    EXPECT_EQ(crec.events, (std::vector<std::string>{"goaway NGHTTP2_NO_ERROR",
                                                     fmt::format("closed {} NGHTTP2_REFUSED_STREAM", second)}));
    ASSERT_EQ(server->submit_response(first, Response(HTTP_2_0, 204), true), nullptr);
    // A plain flush instead of pump, since the client's next input has to fail.
    ASSERT_EQ(server->flush(), nullptr);
    auto r = client->input(bytes(srec.take_output()));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->message(), "Session is over: GOAWAY received NO_ERROR");
    // The last stream is still reported as closed before input returns its error, so the owner
    // misses no result.
    EXPECT_EQ(crec.events.back(), fmt::format("closed {} NGHTTP2_NO_ERROR", first));
}

// A server whose DATA leaves by reference sends the very bytes the copying one sends:
// interleaved streams with bodies larger than their windows, pieces given as bytes and as
// buffers, an EOF after the source had nothing left (deferred), trailers, and a stream
// reset while bytes still wait. The payloads reach the client whole and in order, and
// on_data_sent counts each stream's bytes as before.
TEST_F(Http2Pair, DataByReferenceLeavesAsTheCopiedFramesDo) {
    // What one run leaves behind for comparison: the server's bytes, what the client received and
    // the server's counts.
    struct Outcome {
        std::string wire;
        std::map<uint32_t, std::string> bodies;
        std::vector<std::string> events;
        std::map<uint32_t, size_t> data_sent;
    };
    // Each byte depends on its position, so lost or swapped pieces show up. With salt 1 the first
    // bytes are 0, 132 >> 3 = 16 and 263 >> 3 = 32.
    auto body_of = [](size_t size, uint8_t salt) {
        std::string b(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            b[i] = static_cast<char>((i * 131 + salt) >> 3);
        }
        return b;
    };
    // In pieces of 9000 the second body ends with a short piece of 7001 bytes and the third with
    // one of 6003.
    const std::vector<std::string> sent{body_of(100000, 1), body_of(70001, 2), body_of(150003, 3), body_of(90000, 4)};
    constexpr size_t PIECE = 9000;
    // Plays the same script with DATA copied or by reference. It returns a value, so its own
    // checks are EXPECT: a gtest ASSERT needs a function returning void.
    auto run = [&](bool by_reference) {
        Http2Settings client_settings;
        client_settings.auto_window_update = true;
        // Four stream windows of 16384 add up to 65536, more than the 40000 of the connection, so
        // streams wait on either limit.
        client_settings.initial_window_size = 16384;
        client_settings.connection_window_size = 40000;
        Http2Settings server_settings;
        server_settings.data_by_reference = by_reference;
        make(client_settings, server_settings);
        crec.log_bodies = false;
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < sent.size(); ++i) {
            ids.push_back(*client->submit_request(get_request("GET", fmt::format("/{}", i)), true));
        }
        pump();
        for (uint32_t id : ids) {
            EXPECT_EQ(server->submit_response(id, Response(HTTP_2_0, 200), false), nullptr);
        }
        // The first body goes whole, with its end, six times its window ahead; the others
        // in pieces, and they stay open.
        EXPECT_EQ(server->submit_body(ids[0], bytes(sent[0]), true), nullptr);
        // One buffer serves all chain submissions; each call must take its content and leave it
        // empty, which is checked below.
        evbuffer* chains = evbuffer_new();
        // Has no condition of its own: the break below ends it once no stream has a piece left.
        // The longest body needs rounds 0 to 16, and round 17 finds nothing.
        for (size_t at = 0, round = 0;; at += PIECE, ++round) {
            bool any = false;
            for (size_t i = 1; i < sent.size(); ++i) {
                if (at >= sent[i].size() || (i == 3 && round > 5)) {
                    continue;  // ended, or reset below
                }
                any = true;
                std::string_view piece = std::string_view(sent[i]).substr(at, PIECE);
                bool eof = false;
                // Alternates the two ways of submitting within each stream and between neighbours:
                // in round 0 stream index 2 gets bytes while 1 and 3 get chains, and round 1 swaps
                // them. Order must hold across the switch.
                if ((round + i) % 2 == 0) {
                    EXPECT_EQ(server->submit_body(ids[i], bytes(piece), eof), nullptr);
                } else {
                    evbuffer_add(chains, piece.data(), piece.size());
                    EXPECT_EQ(server->submit_body_chains(ids[i], chains, eof), nullptr);
                    EXPECT_EQ(evbuffer_get_length(chains), 0U);
                }
            }
            if (!any) {
                break;
            }
            // Six pieces, 54000 bytes, have been submitted by now. The last pump was in round 3,
            // so the pieces of rounds 4 and 5 are still waiting when the stream is reset.
            if (round == 5) {
                EXPECT_EQ(server->reset_stream(ids[3], NGHTTP2_CANCEL), nullptr);
            }
            // Pumping every third round lets up to 27000 bytes per stream pile up, more than a
            // stream window, so sources also block with data left.
            if (round % 3 == 0) {
                pump();
            }
        }
        evbuffer_free(chains);
        pump();  // every source has sent what it had and waits
        Headers trailers;
        trailers.put("x-sum", "1");
        // Two ways to end a stream that has run dry: trailers on the second, an empty final body
        // on the third.
        EXPECT_EQ(server->submit_trailer(ids[1], trailers), nullptr);
        EXPECT_EQ(server->submit_body(ids[2], {}, true), nullptr);
        pump();
        return Outcome{server_wire, crec.bodies, crec.events, srec.data_sent};
    };
    Outcome copied = run(false);
    Outcome referenced = run(true);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of hundreds of
    // kilobytes.
    EXPECT_TRUE(copied.wire == referenced.wire) << copied.wire.size() << " against " << referenced.wire.size();
    EXPECT_EQ(copied.events, referenced.events);
    EXPECT_EQ(copied.data_sent, referenced.data_sent);
    for (size_t i = 0; i < 3; ++i) {
        // Client streams have odd ids, so indices 0, 1 and 2 are streams 1, 3 and 5. Index 3,
        // stream 7, was reset and is checked separately.
        uint32_t id = static_cast<uint32_t>(2 * i + 1);
        EXPECT_TRUE(referenced.bodies[id] == sent[i]) << i << ": " << referenced.bodies[id].size();
        // The count covers body bytes alone, without frame headers, so it equals the body size
        // exactly.
        EXPECT_EQ(referenced.data_sent[id], sent[i].size()) << i;
    }
    EXPECT_LT(referenced.bodies[7].size(), sent[3].size());
    std::vector<std::string> ends;
    for (const std::string& e : referenced.events) {
        if (e.starts_with("closed") || e.starts_with("trailers") || e.starts_with("finished")) {
            ends.push_back(e);
        }
    }
    // Stream 1 was submitted whole and completes in the first pump, stream 7 closes at the pump
    // after its reset, and 3 and 5 end after the loop.
    EXPECT_EQ(ends, (std::vector<std::string>{"finished 1", "closed 1 NGHTTP2_NO_ERROR", "closed 7 NGHTTP2_CANCEL",
                                              "trailers 3 [x-sum=1]", "finished 3", "closed 3 NGHTTP2_NO_ERROR",
                                              "finished 5", "closed 5 NGHTTP2_NO_ERROR"}));
}

TEST_F(Http2Pair, GarbageInputFailsTheSession) {
    // An HTTP/1.1 request lacks the HTTP/2 preface, so input fails right away and carries
    // nghttp2's own message and code.
    auto r = server->input(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->message(), "Received bad client magic byte string (-903)");
}

// Black-box peers over loopback TCP (h2 with prior knowledge).

struct Nghttpd {
    // Chosen before the child starts, so a test must wait for the port to accept connections
    // before it connects.
    uint16_t port = testsupport::free_port();
    std::unique_ptr<testsupport::Child> child;
    explicit Nghttpd(const std::filesystem::path& root, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", root.string()};
        // Extra options go in before the port, which nghttpd takes as its positional argument.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(std::to_string(port));
        child = std::make_unique<testsupport::Child>(argv);
    }
};

// Drives one client session over a real connection.
struct LiveClient {
    test::TestLoop& loop;
    // Members are destroyed in reverse order, so conn and rec outlive client, whose destructor
    // still writes a GOAWAY and reports closed streams through them.
    std::unique_ptr<test::TestConnection> conn;
    Recorder rec;
    std::unique_ptr<Http2Client> client;
    // When true, body bytes are credited back as they arrive; when false they add up in unconsumed
    // until the peer's window is used up.
    bool consume = true;
    // One sum for all streams, which release credits to the single id it is given. With consume
    // off, this suits a client with one stream receiving data.
    size_t unconsumed = 0;
    size_t max_unconsumed = 0;
    std::map<uint32_t, size_t> sizes;

    LiveClient(test::TestLoop& l, uint16_t port, Http2Settings settings = {}) : loop(l), conn(l.connect(port)) {
        auto cbs = rec.client_callbacks();
        // The handlers now get a LiveClient, so each one that reads arg has to be replaced below;
        // a Recorder handler left in place would cast the wrong type. on_window_update may stay
        // because it ignores arg.
        cbs.arg = this;
        cbs.on_body = [](void* arg, uint32_t id, const uint8_t* data, size_t length) {
            auto* self = static_cast<LiveClient*>(arg);
            self->sizes[id] += length;
            // Keeps long downloads out of memory. A chunk that takes the stream past 4096 bytes is
            // not recorded at all, so rec.bodies is complete just for bodies up to that size;
            // sizes counts everything.
            if (self->sizes[id] <= 4096) {
                Recorder::on_body(&self->rec, id, data, length);
            }
            self->unconsumed += length;
            // Taken before the release below, so the peak includes the chunk that has just come
            // in.
            self->max_unconsumed = std::max(self->max_unconsumed, self->unconsumed);
            if (self->consume) {
                self->release(id);
            }
        };
        cbs.on_response = [](void* arg, uint32_t id, Response r) {
            Recorder::on_response(&static_cast<LiveClient*>(arg)->rec, id, std::move(r));
        };
        cbs.on_trailers = [](void* arg, uint32_t id, Headers h) {
            Recorder::on_trailers(&static_cast<LiveClient*>(arg)->rec, id, std::move(h));
        };
        cbs.on_stream_finished = [](void* arg, uint32_t id) {
            Recorder::on_stream_finished(&static_cast<LiveClient*>(arg)->rec, id);
        };
        cbs.on_stream_closed = [](void* arg, uint32_t id, uint32_t code) {
            Recorder::on_stream_closed(&static_cast<LiveClient*>(arg)->rec, id, code);
        };
        cbs.on_close = [](void* arg, uint32_t code) { Recorder::on_close(&static_cast<LiveClient*>(arg)->rec, code); };
        cbs.on_output = [](void* arg, const uint8_t* data, size_t length) {
            static_cast<LiveClient*>(arg)->conn->write(data, length);
        };
        auto c = Http2Client::make(settings, cbs);
        EXPECT_TRUE(c.has_value());
        client = std::move(c.value());
        // Installed after client exists, because it uses it. The flush after each input sends what
        // the input caused, such as acknowledgements and the window updates from release.
        conn->on_data = [this](const uint8_t* data, size_t length) {
            auto r = client->input({data, length});
            ASSERT_TRUE(r.has_value()) << r.error()->str();
            ASSERT_EQ(client->flush(), nullptr);
        };
    }
    // Queues the credit without flushing. Inside on_body the flush in conn->on_data follows; a
    // caller elsewhere has to flush itself.
    void release(uint32_t id) {
        ASSERT_EQ(client->consume_stream(id, unconsumed), nullptr);
        unconsumed = 0;
    }
    bool has(const std::string& event) const {
        return std::find(rec.events.begin(), rec.events.end(), event) != rec.events.end();
    }
    // Submits and sends at once. Returns 0 on failure, which cannot be a request's id because
    // stream 0 stands for the connection.
    uint32_t request(Request r, bool eof = true) {
        auto id = client->submit_request(r, eof);
        EXPECT_TRUE(id.has_value());
        EXPECT_EQ(client->flush(), nullptr);
        return id.has_value() ? *id : 0;
    }
};

Request local_request(uint16_t port, std::string method, std::string path) {
    Request r(HTTP_2_0, std::move(method), std::move(path));
    r.set_scheme("http");
    r.set_authority(fmt::format("127.0.0.1:{}", port));
    return r;
}

TEST(Http2Client, AgainstNghttpd) {
    VARDA_REQUIRE_PROGRAM("nghttpd");
    testsupport::TempDir dir("t23-h2");
    testsupport::write_file(dir / "index.html", "<h1>index</h1>\n", 0644);
    testsupport::write_file(dir / "small.txt", std::string(70000, 's'), 0644);
    Nghttpd server(dir.path(), {"--trailer=x-trailer: done"});
    ASSERT_TRUE(testsupport::wait_for_port(server.port));
    test::TestLoop loop;
    LiveClient c(loop, server.port);

    uint32_t get = c.request(local_request(server.port, "GET", "/index.html"));
    // Submitted without the end flag, yet no body follows: a HEAD request ends with its headers.
    uint32_t head = c.request(local_request(server.port, "HEAD", "/small.txt"), false);
    uint32_t post = c.request(local_request(server.port, "POST", "/small.txt"), false);
    ASSERT_EQ(c.client->submit_body(post, bytes("posted data"), true), nullptr);
    ASSERT_EQ(c.client->flush(), nullptr);
    uint32_t missing = c.request(local_request(server.port, "GET", "/nothing"));
    // The four streams share one connection and may finish in any order, so the wait is for all of
    // the closed events.
    ASSERT_TRUE(loop.run_until([&] {
        return c.has(fmt::format("closed {} NGHTTP2_NO_ERROR", get)) &&
               c.has(fmt::format("closed {} NGHTTP2_NO_ERROR", head)) &&
               c.has(fmt::format("closed {} NGHTTP2_NO_ERROR", post)) &&
               c.has(fmt::format("closed {} NGHTTP2_NO_ERROR", missing));
    })) << fmt::format("{}", fmt::join(c.rec.events, "\n"));
    EXPECT_EQ(c.rec.bodies[get], "<h1>index</h1>\n");
    // The count is used here because a 70000-byte body is above the limit for recording.
    EXPECT_EQ(c.sizes[post], 70000U);
    EXPECT_EQ(c.sizes.count(head), 0U);
    EXPECT_TRUE(c.has(fmt::format("trailers {} [x-trailer=done]", get)))
        << fmt::format("{}", fmt::join(c.rec.events, "\n"));
    // Just the start of the event is compared, since the rest holds header fields that the server
    // chooses.
    std::string head_response;
    for (const auto& e : c.rec.events) {
        if (e.starts_with(fmt::format("response {} ", head))) {
            head_response = e;
        }
    }
    EXPECT_TRUE(head_response.starts_with(fmt::format("response {} 200 body=false", head))) << head_response;
    EXPECT_TRUE(c.has(fmt::format("finished {}", head)));
    bool not_found = false;
    for (const auto& e : c.rec.events) {
        not_found |= e.starts_with(fmt::format("response {} 404", missing));
    }
    EXPECT_TRUE(not_found);

    // Two open streams at destruction: two cancels, then a GOAWAY through on_output.
    c.request(local_request(server.port, "POST", "/index.html"), false);
    c.request(local_request(server.port, "POST", "/index.html"), false);
    // Waits until the requests have left, so the events that follow stem from the destruction
    // alone.
    ASSERT_TRUE(loop.run_until([&] { return c.conn->pending_output() == 0; }));
    c.rec.events.clear();
    c.client.reset();
    EXPECT_EQ(c.rec.events.size(), 2U);
    for (const auto& e : c.rec.events) {
        EXPECT_TRUE(e.ends_with("NGHTTP2_CANCEL")) << e;
    }
}

TEST(Http2Client, LargeDownloadWithBackPressure) {
    VARDA_REQUIRE_PROGRAM("nghttpd");
    testsupport::TempDir dir("t23-h2big");
    constexpr size_t SIZE = 256U << 20;
    testsupport::write_file(dir / "big", "", 0644);
    // Growing an empty file gives 256 MiB of zeros without writing them out.
    std::filesystem::resize_file(dir / "big", SIZE);
    Nghttpd server(dir.path());
    ASSERT_TRUE(testsupport::wait_for_port(server.port));
    test::TestLoop loop;
    Http2Settings settings;  // the DNS-over-HTTPS values: 128 KiB stream window, 8 MiB connection window
    LiveClient c(loop, server.port, settings);
    c.consume = false;
    uint32_t id = c.request(local_request(server.port, "GET", "/big"));
    // Not consuming: the server stops at the stream window.
    ASSERT_TRUE(loop.run_until([&] { return c.unconsumed >= settings.initial_window_size; }));
    // The condition is never true, so this simply runs the loop for 200 ms, time in which a server
    // that ignored the window would overrun it.
    loop.run_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(c.unconsumed, settings.initial_window_size);
    // Consuming in steps: everything arrives, never more than a window unconsumed.
    c.consume = true;
    // The window is shut and no data will arrive to trigger on_body, so the first credit has to be
    // given by hand; from then on on_body releases each chunk.
    c.release(id);
    ASSERT_EQ(c.client->flush(), nullptr);
    ASSERT_TRUE(
        loop.run_until([&] { return c.has(fmt::format("closed {} NGHTTP2_NO_ERROR", id)); }, std::chrono::seconds(60)));
    EXPECT_EQ(c.sizes[id], SIZE);
    EXPECT_LE(c.max_unconsumed, size_t{settings.initial_window_size});
}

// Our test server over TLS (ALPN h2, a certificate from a test CA) against peer clients.
class Http2ServerLive : public ::testing::Test {
protected:
    void SetUp() override {
        big = std::string(1 << 20, '\0');
        // A position-dependent pattern, so that misplaced blocks change the hash of the file.
        for (size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>((i * 7919) >> 5);
        }
        testsupport::write_file(dir / "big.bin", big, 0644);
        std::filesystem::create_directory(dir / "sub");
        testsupport::write_file(dir / "sub" / "index.html", "<p>sub</p>\n", 0644);
    }
    // Can be called again within a test: the new server is built first and the old one is
    // destroyed when the pointer is assigned. Content comes from an in-memory map and from the
    // directory.
    void start(bool tls = true, bool data_by_reference = false) {
        server = std::make_unique<test::TestH2Server>(test::TestH2ServerOptions{
            tls, {{"/index.html", "hello from h2\n"}, {"/small.txt", "small"}}, dir.path(), data_by_reference});
        ASSERT_TRUE(server->start());
    }
    // curl's GET, POST and HEAD cases against the running server.
    void curl_cases();
    // Builds the command line without running it. The server must have been started, since its CA
    // file is what makes curl accept the certificate.
    std::vector<std::string> curl(std::vector<std::string> args) const {
        std::vector<std::string> argv{"curl", "-sS", "--http2", "--cacert", server->ca_file().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Declared before server, so the server is gone before its directory is.
    testsupport::TempDir dir{"t23b-h2srv"};
    std::string big;
    std::unique_ptr<test::TestH2Server> server;
};

TEST_F(Http2ServerLive, NghttpSeesSettingsFirst) {
    VARDA_REQUIRE_PROGRAM("nghttp");
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "cleartext");
        start(tls);
        auto r = testsupport::run({"nghttp", "-nv", server->url()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The protocol is negotiated in the TLS handshake; in cleartext nghttp starts with HTTP/2
        // directly and has nothing to negotiate.
        if (tls) {
            EXPECT_NE(r.out.find("The negotiated protocol: h2"), std::string::npos) << r.out;
        }
        // The first frame nghttp logs as received must be the server's own SETTINGS; flags=0x00
        // tells it from an acknowledgement.
        auto first = r.out.find("recv ");
        ASSERT_NE(first, std::string::npos) << r.out;
        std::string line = r.out.substr(first, r.out.find('\n', first) - first);
        EXPECT_NE(line.find("recv SETTINGS frame"), std::string::npos) << line;
        EXPECT_NE(line.find("flags=0x00"), std::string::npos) << line;
        EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
        EXPECT_EQ(server->requests(), 1U);
    }
}

TEST_F(Http2ServerLive, CurlGetPostHeadOverTls) {
    VARDA_REQUIRE_PROGRAM("curl");
    for (bool by_reference : {false, true}) {
        SCOPED_TRACE(by_reference ? "DATA by reference" : "DATA copied");
        start(true, by_reference);
        curl_cases();
    }
}

// A python3-h2 client fetches three files on one connection at once through windows far
// smaller than the files (16 KiB per stream, reopened as it takes the data; the
// connection's reopened every 32 KiB), so the server's DATA frames interleave and wait
// for every window update: each file must arrive whole, with DATA copied or sent by
// reference.
TEST_F(Http2ServerLive, InterleavedFilesArriveWholeThroughSmallWindows) {
    VARDA_REQUIRE_PROGRAM("python3");
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        std::string name = fmt::format("file{}.bin", i);
        // Files start at different offsets and get tails of 1, 7778 and 15555 bytes, giving sizes
        // of 1048577, 1055354 and 1062131. None is a multiple of the 16384-byte window, and bytes
        // mixed between streams change the hashes.
        testsupport::write_file(dir / name, big.substr(size_t(i) * 1000) + std::string(size_t(i) * 7777 + 1, 'x'),
                                0644);
        expected += fmt::format("/{} 200 {} {}\n", name, std::filesystem::file_size(dir / name),
                                testsupport::file_sha256(dir / name));
    }
    for (bool by_reference : {false, true}) {
        SCOPED_TRACE(by_reference ? "DATA by reference" : "DATA copied");
        start(false, by_reference);
        testsupport::RunOptions opt;
        opt.timeout = std::chrono::seconds(100);
        auto r = testsupport::run(
            {"/usr/bin/python3", (testsupport::source_dir() / "keelway/http/tests/h2_window_client.py").string(),
             std::to_string(server->port()), "16384", "32768", "/file0.bin", "/file1.bin", "/file2.bin"},
            opt);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The client's whole output must match: path, status, size and SHA-256 per file, in the
        // order requested.
        EXPECT_EQ(r.out, expected) << r.err;
    }
}

void Http2ServerLive::curl_cases() {
    testsupport::write_file(dir / "upload", big + "tail", 0644);
    // Hashes a string by way of a file that each call overwrites. Comparing hashes keeps megabytes
    // out of a failure message.
    auto sha256_of = [&](const std::string& content) {
        testsupport::write_file(dir / "want", content, 0644);
        return testsupport::file_sha256(dir / "want");
    };
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string status;
        std::string body;  // expected; its SHA-256 is compared
    };
    // For the path above the directory, --path-as-is stops curl from resolving the ".." itself, so
    // the server has to deal with it.
    const std::vector<Case> cases{
        {"get in-memory file", {server->url("/small.txt")}, "200", "small"},
        {"get directory file", {server->url("/big.bin")}, "200", big},
        {"get index of /", {server->url("/")}, "200", "hello from h2\n"},
        {"get index of a directory", {server->url("/sub/")}, "200", "<p>sub</p>\n"},
        {"post echoes the body",
         {"--data-binary", "@" + (dir / "upload").string(), server->url("/echo")},
         "200",
         big + "tail"},
        {"head has no body", {"-I", server->url("/big.bin")}, "200", ""},
        {"missing file", {server->url("/nothing")}, "404", "not found\n"},
        {"nothing above the directory", {"--path-as-is", server->url("/sub/../../etc/hostname")}, "404", "not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // curl may create no file for an empty body, and one left from the case before would then
        // be taken for this result.
        std::filesystem::remove(dir / "got");
        std::vector<std::string> args{
            "-o", (dir / "got").string(), "-D", (dir / "head").string(), "-w", "%{http_version} %{response_code}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run(curl(args));
        ASSERT_EQ(r.status, 0) << r.err;
        // -w prints the protocol version and the status, so "2 200" also shows that HTTP/2 was
        // used.
        EXPECT_EQ(r.out, "2 " + c.status);
        std::string got = std::filesystem::exists(dir / "got") ? testsupport::read_file(dir / "got") : "";
        if (c.args[0] == "-I") {
            // curl writes the head where the body would go: nothing follows it.
            std::string head = testsupport::read_file(dir / "head");
            // The length of big.bin, 1 << 20 bytes, announced though no body follows.
            EXPECT_NE(head.find("content-length: 1048576"), std::string::npos) << head;
            EXPECT_EQ(got, head);
            continue;
        }
        EXPECT_EQ(sha256_of(got), sha256_of(c.body)) << got.size() << " bytes";
    }
    // Only h2 is spoken: a client offering other protocols only is refused in the handshake.
    auto h1 = testsupport::run(curl({"--http1.1", server->url()}));
    EXPECT_NE(h1.status, 0) << h1.out;
}

TEST_F(Http2ServerLive, H2loadOverTlsCompletesWithoutErrors) {
    VARDA_REQUIRE_PROGRAM("h2load");
    start();
    testsupport::RunOptions opt;
    opt.timeout = std::chrono::seconds(100);
    // 100000 requests over 10 connections with up to 10 streams each, so as many as 100 are in
    // progress at a time.
    auto r = testsupport::run({"h2load", "-n", "100000", "-c", "10", "-m", "10", server->url()}, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Application protocol: h2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("100000 total, 100000 started, 100000 done, 100000 succeeded, 0 failed, 0 errored"),
              std::string::npos)
        << r.out;
    // The server's own count must agree with h2load's, so no request was lost or handled twice.
    EXPECT_EQ(server->requests(), 100000U);
}

}  // namespace
}  // namespace hc::http
