/*
 * Drives the HTTP/1 server and client sessions with literal bytes, then with each other, and at
 * the end with Python and curl over loopback. Bytes go in through input() and come back as
 * callbacks, which Recorder turns into lines of text; the send calls produce bytes through
 * on_output, which Recorder collects. The sessions do no socket work, so a test carries the
 * collected output to the peer itself. Stream ids count from 1 in each session, and both sides
 * work on the oldest open stream first, so most checks compare the whole event list in order.
 */
#include "keelway/http/http1_session.h"

#include "keelway/common/text_utils.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fields_text.h"
#include "log_capture.h"
#include "test_socket_loop.h"
#include "test_support.h"

namespace hc::http {
namespace {

// Records every callback as one line of text, and the output bytes.
struct Recorder {
    // One line per callback in the order they came, except that adjacent body callbacks of one
    // stream share a line.
    std::vector<std::string> events;
    std::string output;
    // Body bytes of all streams run together here, so a test with several bodies compares their
    // concatenation or clears this in between.
    std::string body;

    // The fields come last, after a space, so a request without fields leaves a line ending in a
    // space, as in "request 2 GET /b v=257 body=false ". The expected strings need that space.
    static void on_request(void* arg, uint32_t id, Request r) {
        static_cast<Recorder*>(arg)->events.push_back(fmt::format("request {} {} {} v={} body={} {}", id, r.method(),
                                                                  r.path(), r.version(), r.headers().has_body(),
                                                                  fields_text(r.headers())));
    }
    // The status text is quoted so that an empty one still shows in the line.
    static void on_response(void* arg, uint32_t id, Response r) {
        static_cast<Recorder*>(arg)->events.push_back(fmt::format("response {} {} '{}' body={} {}", id, r.status_code(),
                                                                  r.status_text(), r.headers().has_body(),
                                                                  fields_text(r.headers())));
    }
    static void on_trailers(void* arg, uint32_t id, Headers h) {
        static_cast<Recorder*>(arg)->events.push_back(fmt::format("trailers {} {}", id, fields_text(h)));
    }
    // A run of body callbacks for one stream gives a single "body N" line. How the parser splits a
    // body depends on how the input was cut, and the event lists must not. The bytes themselves
    // are all appended.
    static void on_body(void* arg, uint32_t id, const uint8_t* data, size_t length) {
        auto* self = static_cast<Recorder*>(arg);
        self->body.append(reinterpret_cast<const char*>(data), length);
        if (self->events.empty() || self->events.back() != fmt::format("body {}", id)) {
            self->events.push_back(fmt::format("body {}", id));
        }
    }
    static void on_stream_finished(void* arg, uint32_t id) {
        static_cast<Recorder*>(arg)->events.push_back(fmt::format("finished {}", id));
    }
    static void on_stream_closed(void* arg, uint32_t id, int code) {
        static_cast<Recorder*>(arg)->events.push_back(fmt::format("closed {} {}", id, code));
    }
    static void on_output(void* arg, const uint8_t* data, size_t length) {
        static_cast<Recorder*>(arg)->output.append(reinterpret_cast<const char*>(data), length);
    }

    // The initializers are positional and must keep the order of the callback struct's members.
    // The first one is this recorder's address, so the recorder must outlive the session and must
    // not be moved while the session uses it.
    Http1ServerCallbacks server_callbacks() {
        return {this, &on_request, &on_trailers, &on_body, &on_stream_finished, &on_stream_closed, &on_output};
    }
    Http1ClientCallbacks client_callbacks() {
        return {this, &on_response, &on_trailers, &on_body, &on_stream_finished, &on_stream_closed, &on_output};
    }
    // Leaves `output` empty, so the next call returns only what was sent since this one.
    std::string take_output() { return std::exchange(output, {}); }
};

Uint8View bytes(std::string_view s) {
    return utils::as_bytes(s);
}

// Gives an HTTP/1.1 response without a status text, hence heads such as "HTTP/1.1 204\r\n" in the
// expected output.
Response response(uint32_t status, std::vector<Field> fields = {}) {
    Response r(HTTP_1_1, status);
    for (auto& [n, v] : fields) {
        r.headers().put(n, v);
    }
    return r;
}

TEST(Http1Server, PipelinedRequestsAreAnsweredOldestFirst) {
    Recorder rec;
    Http1Server server(rec.server_callbacks());
    auto result = server.input(bytes("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->upgrade);
    // A request with body=false is reported by its head alone; no "finished" line follows it.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"request 1 GET /a v=257 body=false [Host=x]",
                                                    "request 2 GET /b v=257 body=false "}));
    // HTTP/1.1 responses carry no id, so the peer matches them by order. Answering stream 2 while
    // 1 is open is therefore refused, and the empty output below shows that nothing was written.
    auto error = server.send_response(2, response(200));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(), "Invalid stream ID (2), expected 1");
    EXPECT_EQ(rec.output, "");
    ASSERT_EQ(server.send_response(1, response(204)), nullptr);
    // Stream 1 closed with its 204, which made 2 the oldest, so the id refused above is now
    // accepted.
    ASSERT_EQ(server.send_response(2, response(204)), nullptr);
    EXPECT_EQ(rec.output, "HTTP/1.1 204\r\n\r\nHTTP/1.1 204\r\n\r\n");
    EXPECT_EQ(rec.events.back(), "closed 2 0");
    // With both streams closed the error is a different one: there is no expected id left to name.
    error = server.send_response(3, response(200));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(), "There're no active streams");
    EXPECT_EQ(error->short_str(), "HTTP/1.1 session error: There're no active streams");
}

TEST(Http1Server, ResponsesWithoutBodyCloseAfterTheHead) {
    struct Case {
        std::string request;
        Response response;
        // Whether the stream is closed once the head alone has been sent.
        bool closed;
    };
    // A 204, a 304 and an answer to HEAD have no body whatever their fields say, so the head ends
    // the stream. A length of 0, or one that is not a number such as "x1", ends it as well. The
    // interim 100 and 103 leave it open for the final response, and a real length or chunked
    // coding, matched in any letter case, leaves it open for the body. A 101 keeps it open only if
    // the request asked for an upgrade.
    std::vector<Case> cases{
        {"GET / HTTP/1.1\r\n\r\n", response(204), true},
        {"GET / HTTP/1.1\r\n\r\n", response(200, {{"Content-Length", "0"}}), true},
        {"HEAD / HTTP/1.1\r\n\r\n", response(200, {{"Content-Length", "10"}}), true},
        {"GET / HTTP/1.1\r\n\r\n", response(200), true},  // no framing fields: no body
        {"GET / HTTP/1.1\r\n\r\n", response(304, {{"Content-Length", "5"}}), true},
        {"GET / HTTP/1.1\r\n\r\n", response(100), false},
        {"GET / HTTP/1.1\r\n\r\n", response(103, {{"Link", "</s.css>"}}), false},
        {"GET / HTTP/1.1\r\n\r\n", response(200, {{"Content-Length", "10"}}), false},
        {"GET / HTTP/1.1\r\n\r\n", response(200, {{"Transfer-Encoding", "Chunked"}}), false},
        {"GET / HTTP/1.1\r\n\r\n", response(200, {{"Content-Length", "x1"}}), true},
        {"GET / HTTP/1.1\r\nUpgrade: ws\r\nConnection: Upgrade\r\n\r\n",
         response(101, {{"Upgrade", "ws"}, {"Connection", "Upgrade"}}), false},
        {"GET / HTTP/1.1\r\n\r\n", response(101, {{"Upgrade", "ws"}}), true},  // nothing asked for an upgrade
    };
    for (auto& c : cases) {
        Recorder rec;
        Http1Server server(rec.server_callbacks());
        ASSERT_TRUE(server.input(bytes(c.request)).has_value());
        ASSERT_EQ(server.send_response(1, c.response), nullptr);
        // Compares two booleans, so a stream that closes too early fails as well as one that stays
        // open.
        EXPECT_EQ(rec.events.back() == "closed 1 0", c.closed) << c.request << to_string(c.response);
        EXPECT_EQ(rec.output, to_string(c.response));
    }
}

TEST(Http1Session, ChunkedBodyBytes) {
    struct Case {
        // Each pair is the data of one send_body() call and its eof flag.
        std::vector<std::pair<std::string, bool>> bodies;
        // The trailer fields and the eof flag of send_trailer(); without a value the call is not
        // made.
        std::optional<std::pair<std::vector<Field>, bool>> trailer;
        std::string wire;
        bool closed;
    };
    // Chunk sizes are uppercase hex, so 26 bytes give "1A". An empty body writes the last chunk
    // "0\r\n", and eof adds the blank line that ends the message. A trailer sent straight after
    // data writes that last chunk itself, but does not repeat it when an empty body already did.
    // Without eof the final blank line is missing and the stream stays open.
    std::vector<Case> cases{
        {{{"hello", true}}, std::nullopt, "5\r\nhello\r\n0\r\n\r\n", true},
        {{{std::string(26, 'z'), false}}, std::nullopt, "1A\r\n" + std::string(26, 'z') + "\r\n", false},
        {{{"abc", false}, {"", true}}, std::nullopt, "3\r\nabc\r\n0\r\n\r\n", true},
        {{{"abc", false}, {"", false}}, std::nullopt, "3\r\nabc\r\n0\r\n", false},
        {{{"abc", false}}, {{{{"X-Sum", "1"}, {"Y", "2"}}, true}}, "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", true},
        {{{"abc", false}, {"", false}}, {{{{"X", "1"}}, false}}, "3\r\nabc\r\n0\r\nX: 1\r\n", false},
    };
    for (auto& c : cases) {
        Recorder rec;
        Http1Server server(rec.server_callbacks());
        ASSERT_TRUE(server.input(bytes("POST / HTTP/1.1\r\n\r\n")).has_value());
        ASSERT_EQ(server.send_response(1, response(200, {{"Transfer-Encoding", "chunked"}})), nullptr);
        // Drops the response head, so that `wire` has to describe only the body bytes.
        rec.take_output();
        for (auto& [data, eof] : c.bodies) {
            ASSERT_EQ(server.send_body(1, bytes(data), eof), nullptr);
        }
        if (c.trailer.has_value()) {
            Headers t;
            for (auto& [n, v] : c.trailer->first) {
                t.put(n, v);
            }
            ASSERT_EQ(server.send_trailer(1, t, c.trailer->second), nullptr);
        }
        EXPECT_EQ(rec.output, c.wire);
        EXPECT_EQ(rec.events.back() == "closed 1 0", c.closed) << c.wire;
    }
}

// With a Content-Length the byte count alone decides where the body ends. "010" is read as decimal
// 10 and sent on unchanged: after 4 bytes the stream is open even with eof set, and after 6 more
// it closes even without eof.
TEST(Http1Session, ContentLengthFramingIgnoresTheCallersEof) {
    for (auto [first_eof, second_eof] :
         std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {true, true}}) {
        Recorder rec;
        Http1Server server(rec.server_callbacks());
        ASSERT_TRUE(server.input(bytes("GET / HTTP/1.1\r\n\r\n")).has_value());
        ASSERT_EQ(server.send_response(1, response(200, {{"Content-Length", "010"}})), nullptr);
        ASSERT_EQ(server.send_body(1, bytes("0123"), first_eof), nullptr);
        EXPECT_NE(rec.events.back(), "closed 1 0");
        ASSERT_EQ(server.send_body(1, bytes("456789"), second_eof), nullptr);
        EXPECT_EQ(rec.events.back(), "closed 1 0");
        EXPECT_EQ(rec.output, "HTTP/1.1 200\r\nContent-Length: 010\r\n\r\n0123456789");
    }
    // The client side: the request is finished on the byte that completes the length.
    Recorder rec;
    Http1Client client(rec.client_callbacks());
    Request post(HTTP_1_1, "POST", "/");
    post.headers().put("content-length", "4");
    auto id = client.send_request(post);
    ASSERT_TRUE(id.has_value());
    // Two of the four announced bytes are sent, so the request is still unfinished in spite of
    // eof.
    ASSERT_EQ(client.send_body(*id, bytes("ab"), true), nullptr);
    // The complete response closes the stream although half of the request body was not sent.
    // input() reports this through the same flag as an upgrade, so a caller can't take the flag
    // alone as proof of a protocol switch.
    auto paused = client.input(bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(paused.has_value());
    EXPECT_TRUE(paused->upgrade);  // a response while the request body is still going
    EXPECT_EQ(rec.events.back(), "closed 1 0");
    EXPECT_EQ(rec.output, "POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\nab");
}

TEST(Http1Server, ParseErrorThenFreshParser) {
    hc::test::LogCapture capture;
    Recorder rec;
    Http1Server server(rec.server_callbacks());
    // "@" can't be part of a method, so parsing fails before any request is reported. The message
    // gives the parser's error name, then its reason, which here is the same text.
    auto bad = server.input(bytes("G@T / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(bad.has_error());
    EXPECT_EQ(bad.error()->message(), "HPE_INVALID_METHOD (HPE_INVALID_METHOD)");
    // The same server object is used on purpose: a failed input must not leave the parser stuck in
    // its error state. Version 1.0 shows up as v=256 below.
    auto good = server.input(bytes("PUT /ok HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi"));
    ASSERT_TRUE(good.has_value()) << good.error()->str();
    // The failed message's stream stays queued; the new one comes after it.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"request 2 PUT /ok v=256 body=true [Content-Length=2]", "body 2",
                                                    "finished 2"}));
    EXPECT_EQ(rec.body, "hi");

    struct Case {
        std::string input;
        std::string error;
    };
    // The errors come from different depths: "zz" is no hex chunk size and fails only after a
    // valid head, while "HTTP/9" fails before any field is read. The long value has 81 * 1024 =
    // 82944 bytes, just above the limit of 81920.
    for (const auto& c : std::vector<Case>{
             {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HPE_INVALID_CONTENT_LENGTH (HPE_INVALID_CONTENT_LENGTH)"},
             {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
              "HPE_INVALID_CHUNK_SIZE (HPE_INVALID_CHUNK_SIZE)"},
             {"GET / HTTP/9\r\n", "HPE_INVALID_VERSION (HPE_INVALID_VERSION)"},
             // The library's 80 KiB limit on a head's fields.
             {"GET / HTTP/1.1\r\nX: " + std::string(81 * 1024, 'v') + "\r\n\r\n",
              "HPE_HEADER_OVERFLOW (HPE_HEADER_OVERFLOW)"}}) {
        Recorder r;
        // A new server for each case, so no error can be a leftover of the case before.
        Http1Server s(r.server_callbacks());
        auto res = s.input(bytes(c.input));
        ASSERT_TRUE(res.has_error()) << c.input;
        EXPECT_EQ(res.error()->message(), c.error);
    }
    // Status in a request / URL in a response: the handler refuses.
    Recorder rc;
    Http1Client client(rc.client_callbacks());
    // Nothing was requested, so there is no stream the response could belong to. The message-begin
    // callback refuses it, and the parser reports that as a callback error.
    auto no_stream = client.input(bytes("HTTP/1.1 200 OK\r\n\r\n"));
    ASSERT_TRUE(no_stream.has_error());
    EXPECT_EQ(no_stream.error()->message(), "HPE_CB_message_begin (HPE_CB_message_begin)");
}

TEST(Http1Server, UpgradePausesAndTheNextInputStartsClean) {
    Recorder rec;
    Http1Server server(rec.server_callbacks());
    // The bytes after the blank line belong to the new protocol. They cause neither an event nor
    // an error, and the flag in the result tells the caller that HTTP parsing stopped.
    auto r =
        server.input(bytes("GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello"));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->upgrade);
    // CONNECT sets the flag without any Upgrade field. It also parses from its first byte, so
    // nothing of the earlier input is left in the parser.
    auto c = server.input(bytes("CONNECT h:443 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->upgrade);
    // The two earlier requests were not answered, yet a third is accepted and gets the next id.
    auto g = server.input(bytes("GET /x HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(g->upgrade);
    EXPECT_EQ(rec.events, (std::vector<std::string>{
                              "request 1 GET /chat v=257 body=false [Upgrade=websocket][Connection=Upgrade]",
                              "request 2 CONNECT h:443 v=257 body=false ", "request 3 GET /x v=257 body=false "}));
}

TEST(Http1Server, ReceivesChunkedBodiesTrailersAndOddFields) {
    struct Case {
        std::string input;
        std::vector<std::string> events;
        std::string body;
    };
    // Trailers are reported after the body and before "finished". The cases without a body end
    // with their request line. An empty field value is kept as a field of its own and does not
    // swallow the name that follows it.
    std::vector<Case> cases{
        {"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
         {"request 1 POST /u v=257 body=true [Transfer-Encoding=chunked]", "body 1", "trailers 1 [X-T=1]",
          "finished 1"},
         "abc"},
        {"GET / HTTP/1.1\r\nX-Empty:\r\nNext: v\r\n\r\n", {"request 1 GET / v=257 body=false [X-Empty=][Next=v]"}, ""},
        // Both framing fields: accepted, the chunked framing wins.
        {"POST / HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         {"request 1 POST / v=257 body=true [Content-Length=99][Transfer-Encoding=chunked]", "body 1", "finished 1"},
         "ok"},
        // Bare LF line ends.
        {"GET /lf HTTP/1.1\nHost: a\n\n", {"request 1 GET /lf v=257 body=false [Host=a]"}, ""},
        // Lenient header values.
        {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", {"request 1 GET / v=257 body=false [X=a\x01z]"}, ""},
    };
    for (auto& c : cases) {
        Recorder rec;
        Http1Server server(rec.server_callbacks());
        // Fed in pieces of one byte, so names and values arrive split.
        for (char ch : c.input) {
            // The view points at the loop's own copy of one character, which is gone in the next
            // round, so a name or value spanning several inputs must be gathered by the session.
            // The body also arrives byte by byte, yet gives one "body 1" line.
            auto r = server.input(bytes(std::string_view(&ch, 1)));
            ASSERT_TRUE(r.has_value()) << c.input << r.error()->str();
        }
        EXPECT_EQ(rec.events, c.events) << c.input;
        EXPECT_EQ(rec.body, c.body);
    }
}

TEST(Http1Client, ResponsesToTheOldestStream) {
    Recorder rec;
    Http1Client client(rec.client_callbacks());
    Request get(HTTP_1_1, "GET", "/a");
    get.headers().put("Host", "h");
    // Ids are handed out from 1 in sending order, and a second request may leave before the first
    // is answered.
    ASSERT_EQ(*client.send_request(get), 1U);
    ASSERT_EQ(*client.send_request(Request(HTTP_1_1, "GET", "/b")), 2U);
    EXPECT_EQ(rec.output, "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    // Three responses in one input, with nothing between the "abc" of one body and the next status
    // line, so the length alone separates them. The 100 is interim: it is reported on stream 1
    // without closing it, and the 200 then goes to that stream too. The 404 moves on to stream 2.
    auto r = client.input(
        bytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 404 Not Found\r\n"
              "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nT: v\r\n\r\n"));
    ASSERT_TRUE(r.has_value()) << r.error()->str();
    EXPECT_FALSE(r->upgrade);
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{
                  "response 1 100 'Continue' body=false ", "response 1 200 'OK' body=true [Content-Length=3]", "body 1",
                  "finished 1", "closed 1 0", "response 2 404 'Not Found' body=true [Transfer-Encoding=chunked]",
                  "body 2", "trailers 2 [T=v]", "finished 2", "closed 2 0"}));
    EXPECT_EQ(rec.body, "abcx");
}

// A response with neither a length nor chunked coding has a body that lasts until the connection
// ends. What looks like a second response is therefore more body, and neither "finished" nor
// "closed" is reported.
TEST(Http1Client, BodyUntilCloseNeverFinishes) {
    Recorder rec;
    Http1Client client(rec.client_callbacks());
    ASSERT_TRUE(client.send_request(Request(HTTP_1_1, "GET", "/")).has_value());
    auto r = client.input(bytes("HTTP/1.1 200 OK\r\nServer: s\r\n\r\npart one "));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(client.input(bytes("HTTP/1.1 200 OK\r\n\r\n")).has_value());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"response 1 200 'OK' body=true [Server=s]", "body 1"}));
    EXPECT_EQ(rec.body, "part one HTTP/1.1 200 OK\r\n\r\n");
}

TEST(Http1Session, ClientAndServerInProcess) {
    Recorder crec;
    Recorder srec;
    Http1Client client(crec.client_callbacks());
    Http1Server server(srec.server_callbacks());
    Request post(HTTP_1_1, "POST", "/upload?x=1");
    post.headers().put("Host", "example");
    post.headers().put("Transfer-Encoding", "chunked");
    // The id is 1 on this side, and the server counts its own streams from 1 too, which is why the
    // answers below can use a literal 1.
    uint32_t id = *client.send_request(post);
    ASSERT_EQ(client.send_body(id, bytes("hello "), false), nullptr);
    ASSERT_EQ(client.send_body(id, bytes("world"), false), nullptr);
    Headers trailers;
    trailers.put("X-Check", "ok");
    // Neither body call set eof, so this trailer is what ends the request. It writes the last
    // chunk, the field and the final blank line.
    ASSERT_EQ(client.send_trailer(id, trailers, true), nullptr);
    ASSERT_TRUE(server.input(bytes(crec.take_output())).has_value());
    EXPECT_EQ(srec.body, "hello world");
    EXPECT_EQ(srec.events.back(), "finished 1");
    EXPECT_EQ(srec.events[srec.events.size() - 2], "trailers 1 [X-Check=ok]");

    Response resp(HTTP_1_1, 201);
    resp.set_status_text("Created");
    resp.headers().put("Content-Length", "5");
    ASSERT_EQ(server.send_response(1, resp), nullptr);
    // The fifth byte completes the Content-Length, so the stream closes although eof is false.
    ASSERT_EQ(server.send_body(1, bytes("done!"), false), nullptr);
    EXPECT_EQ(srec.events.back(), "closed 1 0");
    // Only the server's bytes go in here; the client's request was taken out of its recorder
    // before and delivered once.
    ASSERT_TRUE(client.input(bytes(srec.take_output())).has_value());
    EXPECT_EQ(crec.events, (std::vector<std::string>{"response 1 201 'Created' body=true [Content-Length=5]", "body 1",
                                                     "finished 1", "closed 1 0"}));
    EXPECT_EQ(crec.body, "done!");
}

TEST(Http1Session, TraceLinesStripCredentials) {
    hc::test::LogCapture capture;
    // The default level is shared by the whole process, so the old one is kept and put back for
    // the tests that follow.
    LogLevel old = Logger::get_default_level();
    Logger::set_default_level(LOG_LEVEL_TRACE);
    Recorder rec;
    Http1Server server(rec.server_callbacks());
    ASSERT_TRUE(server
                    .input(bytes("CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
                                 "AUTHORIZATION: Bearer tok\r\nX-Seen: shown\r\n\r\n"))
                    .has_value());
    Logger::set_default_level(old);
    std::string all;
    for (const auto& [level, line] : capture.lines()) {
        all += line + "\n";
    }
    // The credential values must not appear in any captured line, whatever the letter case of the
    // field name.
    EXPECT_EQ(all.find("c2VjcmV0"), std::string::npos) << all;
    EXPECT_EQ(all.find("tok"), std::string::npos) << all;
    // Proves that the trace lines were written at all; without it the two checks above would also
    // pass on an empty log. The ordinary value "shown" must still appear in full.
    EXPECT_NE(all.find("H1 on_header_value: [id="), std::string::npos) << all;
    EXPECT_NE(all.find("__stripped__"), std::string::npos) << all;
    EXPECT_NE(all.find("shown"), std::string::npos) << all;
}

// Black-box peers over loopback TCP.

TEST(Http1Client, AgainstPythonHttpServer) {
    VARDA_REQUIRE_PROGRAM("python3");
    test::PythonFileServer files("t23-h1");
    ASSERT_TRUE(files.ready());
    const uint16_t port = files.port;
    const std::string& content = files.content;

    test::TestLoop loop;
    auto conn = loop.connect(port);
    ASSERT_NE(conn, nullptr);
    Recorder rec;
    Http1Client client(rec.client_callbacks());
    // An ASSERT in here leaves only this lambda, not the test; the loop goes on running.
    conn->on_data = [&](const uint8_t* data, size_t length) {
        auto r = client.input({data, length});
        ASSERT_TRUE(r.has_value()) << r.error()->str();
    };
    // HTTP/1.0 server: the body of a response ends with the connection, unless it has a length.
    for (std::string path : {"/file.txt", "/missing"}) {
        Request get(HTTP_1_1, "GET", path);
        get.headers().put("Host", fmt::format("127.0.0.1:{}", port));
        ASSERT_TRUE(client.send_request(get).has_value());
    }
    Request head(HTTP_1_1, "HEAD", "/file.txt");
    head.headers().put("Host", "127.0.0.1");
    ASSERT_TRUE(client.send_request(head).has_value());
    // All three requests leave in one write, before any answer has been read.
    conn->write(reinterpret_cast<const uint8_t*>(rec.output.data()), rec.output.size());
    // Waits for the end of the first response only. The checks below likewise cover just that one,
    // so the later requests need no answer.
    ASSERT_TRUE(loop.run_until([&] {
        return std::count_if(rec.events.begin(), rec.events.end(),
                             [](const std::string& e) { return e.starts_with("finished 1"); }) == 1;
    }));
    EXPECT_TRUE(rec.events[0].starts_with("response 1 200 'OK' body=true")) << rec.events[0];
    EXPECT_EQ(rec.body, content);
}

// HEAD, then GET, pipelined over one keep-alive connection to CPython's HTTP/1.1 server:
// the HEAD response carries the file's Content-Length but no body (RFC 9112, section
// 6.3), so the bytes after its head are the GET's response.
TEST(Http1Client, HeadThenGetPipelinedToPythonHttp11Server) {
    VARDA_REQUIRE_PROGRAM("python3");
    testsupport::TempDir dir("h1-head-get");
    const std::string content(100000, 'h');
    testsupport::write_file(dir / "file.txt", content, 0644);
    const uint16_t port = testsupport::free_port();
    // The handler class speaks HTTP/1.0 by default and would close after one response; setting
    // protocol_version keeps the connection open for the second. The port and the served directory
    // arrive as argv[1] and argv[2].
    testsupport::Child server({"python3", "-c",
                               "import functools, http.server as h, sys\n"
                               "h.SimpleHTTPRequestHandler.protocol_version = 'HTTP/1.1'\n"
                               "handler = functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[2])\n"
                               "h.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), handler).serve_forever()\n",
                               std::to_string(port), dir.path().string()});
    ASSERT_TRUE(testsupport::wait_for_port(port));

    test::TestLoop loop;
    auto conn = loop.connect(port);
    ASSERT_NE(conn, nullptr);
    Recorder rec;
    Http1Client client(rec.client_callbacks());
    // Keeps the first parse error. The wait below also ends on it, so a failure is shown with its
    // text at once instead of as a timeout.
    std::string failure;
    conn->on_data = [&](const uint8_t* data, size_t length) {
        if (auto r = client.input({data, length}); r.has_error() && failure.empty()) {
            failure = r.error()->str();
        }
    };
    for (const char* method : {"HEAD", "GET"}) {
        Request request(HTTP_1_1, method, "/file.txt");
        request.headers().put("Host", fmt::format("127.0.0.1:{}", port));
        ASSERT_TRUE(client.send_request(request).has_value());
    }
    conn->write(reinterpret_cast<const uint8_t*>(rec.output.data()), rec.output.size());
    ASSERT_TRUE(loop.run_until([&] {
        return !failure.empty() || (!rec.events.empty() && rec.events.back() == "closed 2 0");
    })) << fmt::format("{}", fmt::join(rec.events, " | "));
    EXPECT_EQ(failure, "");
    // HEAD accounts for two events, its response and its close, and GET for four: response, body,
    // finished and closed.
    ASSERT_EQ(rec.events.size(), 6U) << fmt::format("{}", fmt::join(rec.events, " | "));
    EXPECT_TRUE(rec.events[0].starts_with("response 1 200 'OK' body=false")) << rec.events[0];
    EXPECT_NE(rec.events[0].find("[Content-Length=100000]"), std::string::npos) << rec.events[0];
    EXPECT_EQ(rec.events[1], "closed 1 0");
    EXPECT_TRUE(rec.events[2].starts_with("response 2 200 'OK' body=true")) << rec.events[2];
    EXPECT_EQ(rec.events[3], "body 2");
    EXPECT_EQ(rec.events[4], "finished 2");
    EXPECT_EQ(rec.events[5], "closed 2 0");
    // Had the client waited for 100000 bytes after the HEAD response, the head of the GET response
    // would have landed in this body.
    EXPECT_EQ(rec.body, content);
}

// Responses that end with their head whatever their fields say, each followed by the
// next response on the connection.
TEST(Http1Client, BodilessResponsesLeaveTheNextOneIntact) {
    struct Case {
        const char* method;
        const char* head;
    } cases[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
        {"HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        Recorder rec;
        Http1Client client(rec.client_callbacks());
        // The client must remember the method of each request: the heads answering HEAD look like
        // those of an ordinary response with a body.
        for (const char* method : {c.method, "GET"}) {
            ASSERT_TRUE(client.send_request(Request(HTTP_1_1, method, "/")).has_value());
        }
        // Both responses arrive in one input, so reading even one body byte for the first would
        // damage the head of the second.
        auto r = client.input(bytes(std::string(c.head) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        ASSERT_EQ(rec.events.size(), 6U) << fmt::format("{}", fmt::join(rec.events, " | "));
        EXPECT_NE(rec.events[0].find("body=false"), std::string::npos) << rec.events[0];
        EXPECT_EQ(rec.events[1], "closed 1 0");
        EXPECT_TRUE(rec.events[2].starts_with("response 2 200 'OK' body=true")) << rec.events[2];
        EXPECT_EQ(rec.events[5], "closed 2 0");
        EXPECT_EQ(rec.body, "hello");
    }
}

TEST(Http1Server, FedByCurl) {
    VARDA_REQUIRE_PROGRAM("curl");
    uint16_t port = testsupport::free_port();
    test::TestLoop loop;
    // Members are destroyed in reverse order, so the server goes before the recorder its callbacks
    // point to.
    struct Peer {
        std::unique_ptr<test::TestConnection> conn;
        Recorder rec;
        std::unique_ptr<Http1Server> server;
    };
    // Keeps the connections alive until the test ends. It is declared after the loop, so they are
    // destroyed before it.
    std::vector<std::unique_ptr<Peer>> peers;
    // Works through the recorded events like a queue and answers the requests in it. Lines of
    // other kinds, including the "closed" ones its own answers add, are dropped when they reach
    // the front.
    auto answer = [](Peer& p) {
        // Answer each finished request: echo the body length and the method.
        while (!p.rec.events.empty()) {
            std::string e = p.rec.events.front();
            p.rec.events.erase(p.rec.events.begin());
            if (!e.starts_with("request ")) {
                continue;
            }
            // The id starts after the 8 characters of "request ", and stoul stops at the space
            // behind it.
            uint32_t id = std::stoul(e.substr(8));
            bool has_body = e.find("body=true") != std::string::npos;
            if (has_body) {
                // The request goes back to the front, so that if its "finished" line has not come
                // yet, the next input finds it there and tries again. Once the body is complete it
                // is taken out for good.
                p.rec.events.insert(p.rec.events.begin(), e);  // wait for the body first
                if (std::find(p.rec.events.begin(), p.rec.events.end(), fmt::format("finished {}", id)) ==
                    p.rec.events.end()) {
                    return;
                }
                p.rec.events.erase(p.rec.events.begin());
            }
            std::string text = fmt::format("got {} bytes: {}", p.rec.body.size(), p.rec.body);
            Response r(HTTP_1_1, 200);
            r.set_status_text("OK");
            r.headers().put("Transfer-Encoding", "chunked");
            ASSERT_EQ(p.server->send_response(id, r), nullptr);
            ASSERT_EQ(p.server->send_body(id, utils::as_bytes(text), true), nullptr);
            // The recorder appends all bodies to one string, so without this a later request on
            // the connection would echo the earlier body too.
            p.rec.body.clear();
        }
    };
    ASSERT_TRUE(loop.listen(port, [&](std::unique_ptr<test::TestConnection> conn) {
        auto peer = std::make_unique<Peer>();
        // The callbacks keep this plain pointer. It stays valid when `peers` grows, because the
        // vector moves the unique_ptrs and not the Peer objects.
        Peer* p = peer.get();
        p->conn = std::move(conn);
        p->rec.output.clear();
        p->server = std::make_unique<Http1Server>(p->rec.server_callbacks());
        p->conn->on_data = [p, &answer](const uint8_t* data, size_t length) {
            auto r = p->server->input({data, length});
            ASSERT_TRUE(r.has_value()) << r.error()->str();
            answer(*p);
            // The answers were collected while answer() ran and leave in one write; taking them
            // out keeps them from being sent again after the next input.
            std::string out = p->rec.take_output();
            p->conn->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
        };
        peers.push_back(std::move(peer));
    }));
    std::string url = fmt::format("http://127.0.0.1:{}/x", port);
    testsupport::Child get({"curl", "-sS", url, "-o", "-"});
    // An "Expect:" header without a value stops curl from sending one, so it does not wait for a
    // 100 Continue, which answer() does not send.
    testsupport::Child post({"curl", "-sS", "--data-binary", "payload-123", "-H", "Expect:", url});
    testsupport::Child chunked(
        {"curl", "-sS", "-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary", "chunky", url});
    // The server runs on this loop, so it must keep turning until all three clients have exited.
    // Waiting for a client first would block the answer it is waiting for.
    ASSERT_TRUE(loop.run_until([&] { return !get.running() && !post.running() && !chunked.running(); }));
    EXPECT_EQ(get.wait(), 0) << get.err();
    EXPECT_EQ(get.out(), "got 0 bytes: ");
    EXPECT_EQ(post.out(), "got 11 bytes: payload-123");
    EXPECT_EQ(chunked.out(), "got 6 bytes: chunky");
}

}  // namespace
}  // namespace hc::http
