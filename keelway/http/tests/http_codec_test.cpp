/*
 * Pins down what the HTTP codec promises: the text form and field access of a header record, then
 * the events and output bytes of sessions in HTTP/1.1 and HTTP/2 mode. Bytes go into a session
 * through input(), while its output and events come back through one handler, which Recorder turns
 * into strings that the tests compare. The HTTP/1.1 tests feed handwritten responses or talk to a
 * local Python server; the HTTP/2 tests carry bytes between the session and ServerPeer, an nghttp2
 * server in the same process. Nothing crosses until a test takes one side's output and feeds it to
 * the other, so the order of those calls decides what each side knows. A Recorder must outlive its
 * session, because closing a session still reports events.
 */
#include "keelway/http/http_codec.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "raw_frames.h"
#include "test_socket_loop.h"
#include "test_support.h"

namespace hc {
namespace {

// ---- header record and text form -----------------------------------------------------

HttpHeaders request(std::string method, std::string path, std::string authority = {}) {
    // No status is set here, and that is what makes http_headers_to_str write a request line; the
    // records below with status 200 get a status line instead.
    HttpHeaders h;
    h.version = HTTP_CODEC_VERSION_1_1;
    h.method = std::move(method);
    h.path = std::move(path);
    h.authority = std::move(authority);
    return h;
}

TEST(HttpCodecHeaders, TextForms) {
    struct Case {
        const char* name;
        HttpHeaders headers;
        bool for_log;
        std::string expected;
    };
    HttpHeaders h2_ok;
    h2_ok.version = HTTP_CODEC_VERSION_2_0;
    h2_ok.status = 200;
    HttpHeaders reason = h2_ok;
    reason.version = HTTP_CODEC_VERSION_1_1;
    reason.status_text = "Connection established";
    // Host is looked up without regard to case. The field hOsT keeps the codec from adding a line
    // made from the authority, so the text carries "other" and not example.org.
    HttpHeaders with_host = request("GET", "/x", "example.org");
    with_host.fields = {{"a", "1"}, {"hOsT", "other"}};
    HttpHeaders host_first = request("GET", "/x", "example.org");
    host_first.fields = {{"a", "1"}, {"b", "2"}};
    HttpHeaders connect = request("CONNECT", "", "example.org:443");
    connect.version = HTTP_CODEC_VERSION_2_0;
    // An empty method prints as OPTIONS and an empty path as *, which is why CONNECT, whose path
    // is empty here, shows * and names its target only in the Host line. The log form puts one
    // space where the wire form has CRLF, so the end of the last field and the blank line after it
    // leave two trailing spaces.
    std::vector<Case> cases{
        {"empty request", request("", ""), false, "OPTIONS * HTTP/1.1\r\n\r\n"},
        {"HTTP/2.0 status only", h2_ok, false, "HTTP/2.0 200\r\n\r\n"},
        {"status with reason", reason, false, "HTTP/1.1 200 Connection established\r\n\r\n"},
        {"host field present", with_host, false, "GET /x HTTP/1.1\r\na: 1\r\nhOsT: other\r\n\r\n"},
        {"host line first", host_first, false, "GET /x HTTP/1.1\r\nHost: example.org\r\na: 1\r\nb: 2\r\n\r\n"},
        {"log form", host_first, true, "GET /x HTTP/1.1 Host: example.org a: 1 b: 2  "},
        {"CONNECT like any request", connect, false, "CONNECT * HTTP/2.0\r\nHost: example.org:443\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_headers_to_str(&c.headers, c.for_log), c.expected) << c.name;
    }
    // A null record gives an empty string, so a caller may print one without checking first.
    EXPECT_EQ(http_headers_to_str(nullptr, false), "");
}

TEST(HttpCodecHeaders, PutFieldMapsPseudoHeaders) {
    HttpHeaders h;
    // Pseudo-header names match in any case and go to their own members.
    http_headers_put_field(&h, ":AUTHORITY", "a.example:1");
    http_headers_put_field(&h, ":Method", "GET");
    http_headers_put_field(&h, ":scheme", "https");
    http_headers_put_field(&h, ":path", "/p");
    // A name with a leading colon that has no member of its own is kept as an ordinary field, as
    // is an empty name, so nothing is dropped without a trace.
    http_headers_put_field(&h, ":protocol", "websocket");
    http_headers_put_field(&h, "X-Kept", "as given");
    http_headers_put_field(&h, "", "empty name");
    EXPECT_EQ(h.authority, "a.example:1");
    EXPECT_EQ(h.method, "GET");
    EXPECT_EQ(h.scheme, "https");
    EXPECT_EQ(h.path, "/p");
    using F = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(h.fields, (F{{":protocol", "websocket"}, {"X-Kept", "as given"}, {"", "empty name"}}));

    struct StatusCase {
        const char* value;
        int32_t status;
    };
    // The whole value has to be a decimal int32_t: trailing letters, a plus sign, a leading space
    // or an empty value all give 0. 2147483647 is the largest value that fits, and one more gives
    // 0 instead of wrapping around.
    for (auto [value, status] : {StatusCase{"204", 204},
                                 {"20x", 0},
                                 {"", 0},
                                 {"-7", -7},
                                 {"+7", 0},
                                 {"2147483647", 2147483647},
                                 {"2147483648", 0},
                                 {" 200", 0}}) {
        HttpHeaders s;
        // Starting from 99 tells a failed parse that writes 0 from one that leaves the old status
        // standing.
        s.status = 99;
        http_headers_put_field(&s, ":status", value);
        EXPECT_EQ(s.status, status) << value;
    }
}

TEST(HttpCodecHeaders, LookupAndRemoveIgnoreCase) {
    HttpHeaders h;
    h.fields = {{"Proxy-Authorization", "a"},
                {"x", "1"},
                {"proxy-authorization", "b"},
                {"y", "2"},
                {"PROXY-AUTHORIZATION", "c"}};
    EXPECT_TRUE(http_headers_has_field(&h, "proxy-Authorization"));
    // One letter short of the stored name: the comparison covers the full length, so a prefix is
    // not a match.
    EXPECT_FALSE(http_headers_has_field(&h, "proxy-authorizatio"));
    // With several fields of the same name the first in list order wins, here "a" and not "b" or
    // "c".
    EXPECT_EQ(http_headers_get_field(&h, "PROXY-authorization"), "a");
    EXPECT_EQ(http_headers_get_field(&h, "z"), std::nullopt);
    // Removal takes out all three spellings, not just the first match, and leaves the remaining
    // fields in their order.
    http_headers_remove_field(&h, "Proxy-Authorization");
    using F = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(h.fields, (F{{"x", "1"}, {"y", "2"}}));
}

// ---- sessions: an event recorder --------------------------------------------------------

struct Recorder {
    std::vector<std::string> events;
    std::string output;
    std::map<int32_t, std::string> data;
    std::map<int32_t, HttpHeaders> heads;
    // Off by default so that event lists don't depend on how the output is cut into pieces. A test
    // turns it on when the place of the output among the other events matters.
    bool mark_output = false;
    // Runs after the event has been recorded, still inside the codec's callback. If it calls back
    // into the session, the events of that nested call therefore land behind the one that caused
    // them.
    std::function<void(uint32_t, void*)> hook;

    // Static, so that it fits the codec's plain function pointer; the recorder itself travels as
    // handler_arg. The event number decides which record type the void pointer is cast to, so each
    // case must pair the two correctly.
    static void handler(void* arg, uint32_t event, void* record) {
        auto* self = static_cast<Recorder*>(arg);
        switch (event) {
            case HTTP_EVENT_HEADERS: {
                auto* e = static_cast<HttpHeadersEvent*>(record);
                // Copies the head, since the event only holds a pointer to it. A later head on the
                // same stream replaces the earlier one here, while the event list keeps both.
                self->heads[e->stream_id] = *e->headers;
                self->events.push_back(fmt::format("headers {} status={} body={}", e->stream_id, e->headers->status,
                                                   e->headers->has_body));
                break;
            }
            case HTTP_EVENT_DATA: {
                auto* e = static_cast<HttpDataEvent*>(record);
                // Body pieces are joined per stream, so tests can compare the whole body however
                // it was split.
                self->data[e->stream_id].append(reinterpret_cast<const char*>(e->data), e->length);
                self->events.push_back(fmt::format("data {} {}", e->stream_id, e->length));
                break;
            }
            case HTTP_EVENT_DATA_FINISHED:
                self->events.push_back(fmt::format("finished {}", static_cast<HttpStream*>(record)->id));
                break;
            case HTTP_EVENT_STREAM_PROCESSED: {
                auto* e = static_cast<HttpStreamProcessedEvent*>(record);
                self->events.push_back(fmt::format("processed {} {}", e->stream_id, e->error_code));
                break;
            }
            case HTTP_EVENT_DATA_SENT: {
                auto* e = static_cast<HttpDataSentEvent*>(record);
                self->events.push_back(fmt::format("sent {} {}", e->stream_id, e->length));
                break;
            }
            case HTTP_EVENT_GOAWAY: {
                auto* e = static_cast<HttpGoawayEvent*>(record);
                self->events.push_back(fmt::format("goaway {} {}", e->last_stream_id, e->error_code));
                break;
            }
            case HTTP_EVENT_SESSION_ENDED:
                self->events.push_back(
                    fmt::format("ended {}", static_cast<HttpSessionEndedEvent*>(record)->error_code));
                break;
            case HTTP_EVENT_OUTPUT: {
                auto* e = static_cast<HttpOutputEvent*>(record);
                self->output.append(reinterpret_cast<const char*>(e->data), e->length);
                if (self->mark_output) {
                    self->events.push_back("output");
                }
                break;
            }
            default:
                // An event without a case fails the test instead of passing unnoticed.
                ADD_FAILURE() << "unknown event " << event;
        }
        if (self->hook) {
            self->hook(event, record);
        }
    }
    // Takes the pending bytes and leaves the buffer empty, so the same bytes can't be fed to the
    // other side twice.
    std::string take_output() { return std::exchange(output, {}); }
};

// Closing is more than freeing: it can still write output and report streams through the handler.
// The Recorder therefore has to be declared before the SessionPtr that uses it, so that it is
// destroyed after it.
struct SessionCloser {
    void operator()(HttpSession* s) const { http_session_close(s); }
};
using SessionPtr = std::unique_ptr<HttpSession, SessionCloser>;

SessionPtr open_session(Recorder& rec, int32_t version, uint32_t window = 131072) {
    // The session keeps a raw pointer to rec. The default window of 131072 comes back later as the
    // announced SETTINGS_INITIAL_WINDOW_SIZE and as the starting point of the receive window
    // tests.
    HttpSessionParams p;
    p.id = 7;
    p.handler = &Recorder::handler;
    p.handler_arg = &rec;
    p.initial_stream_window = window;
    p.version = version;
    return SessionPtr{http_session_open(&p)};
}

TEST(HttpCodecSession, OpenByVersion) {
    Recorder rec;
    // Versions without a session mode give null, not a fallback to another mode. 0x0100 is among
    // them even though an HTTP/1.1 session accepts an HTTP/1.0 response and reports its version as
    // 0x0100.
    for (int32_t v : {HTTP_CODEC_VERSION_3_0, 0x0100, 0x0009, 0}) {
        EXPECT_EQ(open_session(rec, v), nullptr) << v;
    }
    EXPECT_NE(open_session(rec, HTTP_CODEC_VERSION_1_1), nullptr);
    EXPECT_NE(open_session(rec, HTTP_CODEC_VERSION_2_0), nullptr);
    EXPECT_EQ(http_session_close(nullptr), 0);
}

// ---- HTTP/1.1 mode ------------------------------------------------------------------------

int input(HttpSession* s, std::string_view bytes) {
    // The result depends on the mode. It is the number of bytes consumed when all went well, which
    // in HTTP/1.1 mode may stop short of the input, or one of the codec's or nghttp2's codes.
    return http_session_input(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
int send_data(HttpSession* s, int32_t id, std::string_view bytes, bool eof) {
    return http_session_send_data(s, id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), eof);
}

TEST(HttpCodecHttp1, SendLengths) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<std::pair<std::string, bool>> sends;
        std::string body;
        // What each send returns: the length of the chunk-size line written before the bytes, or 0
        // if there is none. "hello" goes out behind "5\r\n" and gives 3. The CRLF after the chunk
        // and the closing "0\r\n\r\n" are not counted.
        std::vector<int> results;
    };
    // 300 bytes are 0x12C, so the size line "12C\r\n" gives 5. An empty send writes nothing unless
    // it carries eof, since a zero-size chunk would end the body. Only a Transfer-Encoding value
    // that is "chunked" as a whole, in any case, turns chunking on; "gzip, chunked" leaves the
    // bytes as the caller gave them. An unreadable Content-Length doesn't hold the body back
    // either.
    std::vector<Case> cases{
        {"chunked",
         {{"Transfer-Encoding", "Chunked"}},
         {{"hello", false}, {"abc", true}},
         "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
         {3, 3}},
        {"chunked large",
         {{"transfer-encoding", "chunked"}},
         {{std::string(300, 'x'), false}, {"", true}},
         "12C\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\n",
         {5, 0}},
        {"chunked empty no eof", {{"transfer-encoding", "chunked"}}, {{"", false}}, "", {0}},
        {"content length", {{"Content-Length", "10"}}, {{"0123456789", false}}, "0123456789", {0}},
        {"content length garbage", {{"Content-Length", "1x"}}, {{"abc", false}}, "abc", {0}},
        {"neither", {}, {{"abc", false}, {"de", true}}, "abcde", {0, 0}},
        {"not chunked when listed with others", {{"Transfer-Encoding", "gzip, chunked"}}, {{"abc", true}}, "abc", {0}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        SessionPtr s = open_session(rec, HTTP_CODEC_VERSION_1_1);
        HttpHeaders h = request("POST", "/up", "host.example");
        h.fields = c.fields;
        ASSERT_EQ(http_session_send_headers(s.get(), 1, &h, false), 0);
        // Taking the head out here also empties the buffer, so the comparison after the sends sees
        // body bytes alone.
        EXPECT_EQ(rec.take_output(), http_headers_to_str(&h, false)) << c.name;
        std::vector<int> results;
        for (const auto& [bytes, eof] : c.sends) {
            results.push_back(send_data(s.get(), 1, bytes, eof));
        }
        EXPECT_EQ(rec.output, c.body) << c.name;
        EXPECT_EQ(results, c.results) << c.name;
    }
}

// The stop behind a final head that arrives before the request was completely sent.
TEST(HttpCodecHttp1, InputResults) {
    // 38 bytes long: 17 for the status line, 19 for the field and 2 for the blank line. The
    // results below build on that.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    struct Case {
        const char* name;
        bool request_sent;
        std::string bytes;
        int result;
        std::vector<std::string> events;
    };
    // A final head stops the parser while the request is incomplete, and the result is then the
    // length of the head, 38 of 300 bytes. If the head ends exactly with the input, that number
    // would look like ordinary full consumption, so HTTP_SESSION_UPGRADE is returned instead. An
    // interim 100 doesn't stop: all 25 bytes are consumed. A parse error reports no event, so the
    // caller learns of it from the result alone.
    std::vector<Case> cases{
        {"complete exchange",
         true,
         head + "hello",
         static_cast<int>(head.size() + 5),
         {"headers 1 status=200 body=true", "data 1 5", "finished 1", "processed 1 0"}},
        {"stop with bytes behind the head",
         false,
         head + std::string(300 - head.size(), 'z'),
         static_cast<int>(head.size()),
         {"headers 1 status=200 body=true"}},
        {"stop at the end of the input", false, head, HTTP_SESSION_UPGRADE, {"headers 1 status=200 body=true"}},
        {"interim response does not stop",
         false,
         "HTTP/1.1 100 Continue\r\n\r\n",
         25,
         {"headers 1 status=100 body=false", "processed 1 0"}},
        {"parse error", true, "HTTP/1.1 abc\r\n\r\n", HTTP_SESSION_PARSE_ERROR, {}},
        {"empty body",
         true,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         38,
         {"headers 1 status=200 body=false", "processed 1 0"}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        SessionPtr s = open_session(rec, HTTP_CODEC_VERSION_1_1);
        HttpHeaders h = request("POST", "/", "h");
        // The announced length is what completes the request: "body" has exactly 4 bytes and is
        // sent with eof false, yet the codec then treats the request as sent and doesn't stop
        // behind the head.
        h.fields = {{"Content-Length", "4"}};
        ASSERT_EQ(http_session_send_headers(s.get(), 1, &h, false), 0);
        if (c.request_sent) {
            send_data(s.get(), 1, "body", false);
        }
        EXPECT_EQ(input(s.get(), c.bytes), c.result) << c.name;
        EXPECT_EQ(rec.events, c.events) << c.name;
    }
}

TEST(HttpCodecHttp1, InputResultIsTheOffsetOfTheNextProtocol) {
    Recorder rec;
    SessionPtr s = open_session(rec, HTTP_CODEC_VERSION_1_1);
    HttpHeaders h = request("GET", "/", "h");
    // A chunked request without its last chunk is still open, so the head below arrives early and
    // the parser has to stop behind it.
    h.fields = {{"Transfer-Encoding", "chunked"}};
    ASSERT_EQ(http_session_send_headers(s.get(), 3, &h, false), 0);
    std::string head = "HTTP/1.1 200 OK\r\nX-A: 1\r\nServer: t\r\nX-Padding: " + std::string(69, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 120U);
    // The 180 bytes behind the head belong to whatever the caller speaks next. Input must leave
    // them unread and return 120, the offset at which the caller goes on.
    std::string bytes = head + std::string(180, '\x01');
    EXPECT_EQ(input(s.get(), bytes), 120);
    // In this mode nothing on the wire names a stream; the head is filed under 3 because the
    // request was sent with that id.
    EXPECT_EQ(rec.heads[3].status_text, "OK");
    EXPECT_EQ(rec.heads[3].version, HTTP_CODEC_VERSION_1_1);
    using F = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rec.heads[3].fields, (F{{"X-A", "1"}, {"Server", "t"}, {"X-Padding", std::string(69, 'p')}}));
}

TEST(HttpCodecHttp1, HeadRequestAndChunkedResponseInPieces) {
    Recorder rec;
    SessionPtr s = open_session(rec, HTTP_CODEC_VERSION_1_1);
    HttpHeaders head = request("HEAD", "/big", "h");
    ASSERT_EQ(http_session_send_headers(s.get(), 1, &head, true), 0);
    // An answer to HEAD may announce a length but carries no body. The head still reports
    // body=true because of the 1000, yet the exchange finishes at once; a parser that didn't know
    // the method would wait for 1000 bytes that never come.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    EXPECT_EQ(input(s.get(), answer), static_cast<int>(answer.size()));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"headers 1 status=200 body=true", "finished 1", "processed 1 0"}));

    // The next exchange starts clean; names and values may arrive in pieces.
    rec.events.clear();
    HttpHeaders get = request("GET", "/c", "h");
    ASSERT_EQ(http_session_send_headers(s.get(), 3, &get, true), 0);
    // The cuts fall inside a field name (Transfer-Enc, oding) and inside a value (va, lue). The
    // parser has to join the parts before it reports the head, so the first two pieces produce no
    // event.
    std::string chunked = "HTTP/1.1 201 Created\r\nTransfer-Enc";
    std::string rest = "oding: chunked\r\nX-Long-Name: va";
    std::string tail = "lue\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
    EXPECT_EQ(input(s.get(), chunked), static_cast<int>(chunked.size()));
    EXPECT_EQ(input(s.get(), rest), static_cast<int>(rest.size()));
    EXPECT_EQ(input(s.get(), tail), static_cast<int>(tail.size()));
    // The data event counts the 4 bytes of content, without the chunk's size line and line ends.
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"headers 3 status=201 body=true", "data 3 4", "finished 3", "processed 3 0"}));
    using F = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rec.heads[3].fields, (F{{"Transfer-Encoding", "chunked"}, {"X-Long-Name", "value"}}));
    EXPECT_EQ(rec.data[3], "abcd");

    // After a parse error the next input starts with a fresh response parser.
    rec.events.clear();
    // No request is waiting here, and text that isn't a status line fails straight away. The
    // exchange after it shows that the failure doesn't stick to the session.
    EXPECT_EQ(input(s.get(), "garbage\r\n"), HTTP_SESSION_PARSE_ERROR);
    ASSERT_EQ(http_session_send_headers(s.get(), 5, &get, true), 0);
    std::string ok = "HTTP/1.0 204 No Content\r\n\r\n";
    EXPECT_EQ(input(s.get(), ok), static_cast<int>(ok.size()));
    // The response's own version is reported, 0x0100 for HTTP/1.0, not the version the session was
    // opened with.
    EXPECT_EQ(rec.heads[5].version, 0x0100);
}

// One exchange after the other over a real connection: the mode sends a head, waits
// for the answer, and the next exchange starts clean.
TEST(HttpCodecHttp1, AgainstPythonHttpServer) {
    VARDA_REQUIRE_PROGRAM("python3");
    http::test::PythonFileServer files("t26-h1");
    ASSERT_TRUE(files.ready());
    const uint16_t port = files.port;
    const std::string& content = files.content;
    // Each path gets its own connection, recorder and session, so the second request doesn't
    // depend on whether the server keeps a connection open.
    for (std::string path : {"/file.txt", "/missing"}) {
        http::test::TestLoop loop;
        auto conn = loop.connect(port);
        ASSERT_NE(conn, nullptr);
        Recorder rec;
        SessionPtr s = open_session(rec, HTTP_CODEC_VERSION_1_1);
        conn->on_data = [&](const uint8_t* data, size_t length) {
            // The network may cut the response anywhere, so no exact count can be expected; a
            // negative result is the failure to look for.
            ASSERT_GE(http_session_input(s.get(), data, length), 0);
        };
        HttpHeaders get = request("GET", path, fmt::format("127.0.0.1:{}", port));
        ASSERT_EQ(http_session_send_headers(s.get(), 1, &get, true), 0);
        // The codec doesn't write to the connection itself. Its output has to be carried over by
        // hand, here in one piece because the request has no body.
        std::string out = rec.take_output();
        conn->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
        // "processed 1 0" closes the exchange, so head and body have been recorded by then. If it
        // doesn't come, the message lists the events that did.
        ASSERT_TRUE(loop.run_until([&] { return !rec.events.empty() && rec.events.back() == "processed 1 0"; }))
            << fmt::format("{}", fmt::join(rec.events, ", "));
        if (path == "/file.txt") {
            EXPECT_EQ(rec.events.front(), "headers 1 status=200 body=true");
            EXPECT_EQ(rec.heads[1].status_text, "OK");
            EXPECT_EQ(rec.data[1], content);
        } else {
            EXPECT_EQ(rec.events.front(), "headers 1 status=404 body=true");
        }
    }
}

// ---- HTTP/2 mode against an nghttp2 server session in this process -----------------------

// The far end: records what the client's bytes say, answers through nghttp2's own API.
struct ServerPeer {
    // Owned by this object and freed in the destructor.
    nghttp2_session* ng = nullptr;
    std::string output;
    std::vector<std::string> frames;
    std::map<int32_t, std::vector<std::pair<std::string, std::string>>> headers;
    std::map<int32_t, std::string> data;
    // Pairs of id and value in the order received, so a test can check the order as well as the
    // values.
    std::vector<std::pair<int32_t, uint32_t>> settings;

    // The session gets this object's address as its user data and the callbacks cast it back,
    // which is why copying is deleted: a copy would share the session, and the callbacks would
    // still fill the first object.
    explicit ServerPeer(bool auto_window = false) {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_send_callback(
            cbs, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
                static_cast<ServerPeer*>(u)->output.append(reinterpret_cast<const char*>(d), n);
                // Reporting all n bytes as taken lets nghttp2 go on to the next frame, so one
                // flush() empties the queue.
                return static_cast<ssize_t>(n);
            });
        nghttp2_session_callbacks_set_on_header_callback(
            cbs,
            [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
               size_t valuelen, uint8_t, void* u) -> int {
                // Names and values come with explicit lengths and are kept in wire order per
                // stream, so tests can also see that pseudo-headers come first.
                static_cast<ServerPeer*>(u)->headers[f->hd.stream_id].emplace_back(
                    std::string(reinterpret_cast<const char*>(name), namelen),
                    std::string(reinterpret_cast<const char*>(value), valuelen));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) -> int {
                static_cast<ServerPeer*>(u)->data[id].append(reinterpret_cast<const char*>(d), n);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) -> int {
                auto* self = static_cast<ServerPeer*>(u);
                std::string text = fmt::format("type={} stream={} length={} flags={}", f->hd.type, f->hd.stream_id,
                                               f->hd.length, f->hd.flags);
                // An acknowledgement is a SETTINGS frame too but carries no entries; it is listed
                // among the frames only.
                if (f->hd.type == NGHTTP2_SETTINGS && (f->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
                    for (size_t i = 0; i < f->settings.niv; ++i) {
                        self->settings.emplace_back(f->settings.iv[i].settings_id, f->settings.iv[i].value);
                    }
                }
                if (f->hd.type == NGHTTP2_WINDOW_UPDATE) {
                    text += fmt::format(" increment={}", f->window_update.window_size_increment);
                }
                if (f->hd.type == NGHTTP2_GOAWAY) {
                    text += fmt::format(" error={}", f->goaway.error_code);
                }
                self->frames.push_back(std::move(text));
                return 0;
            });
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        // With automatic updates off, the server returns no credit by itself. The client's send
        // windows then shrink by exactly what it sent and grow only when a test submits a
        // WINDOW_UPDATE, which keeps their numbers predictable.
        nghttp2_option_set_no_auto_window_update(opt, auto_window ? 0 : 1);
        // Fields as the client wrote them, also those HTTP/2 forbids.
        nghttp2_option_set_no_http_messaging(opt, 1);
        nghttp2_session_server_new2(&ng, cbs, this, opt);
        // nghttp2 copies the options and callbacks when it creates the session, so both can be
        // freed here.
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
    }
    ~ServerPeer() { nghttp2_session_del(ng); }
    ServerPeer(const ServerPeer&) = delete;
    ServerPeer& operator=(const ServerPeer&) = delete;

    void feed(const std::string& bytes) {
        // Only takes bytes in. Replies that nghttp2 queues while reading, such as a SETTINGS
        // acknowledgement, wait for flush(). The count must equal the input, as a negative result
        // is an error code.
        ssize_t n = nghttp2_session_mem_recv(ng, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(static_cast<int>(n));
    }
    std::string flush() {
        EXPECT_EQ(nghttp2_session_send(ng), 0);
        return std::exchange(output, {});
    }
    void respond(int32_t id, const char* status, bool eof) {
        // nghttp2_nv wants non-const pointers but doesn't write through them, and with
        // NGHTTP2_NV_FLAG_NONE it copies name and value, so status need not outlive the call. 7 is
        // the length of ":status".
        nghttp2_nv nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(":status")),  // NOLINT
                      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(status)),     // NOLINT
                      7, strlen(status), NGHTTP2_NV_FLAG_NONE};
        // Queues the head without sending it. With eof the HEADERS frame also carries END_STREAM,
        // which the client sees as a response without a body.
        ASSERT_EQ(nghttp2_submit_headers(ng, eof ? NGHTTP2_FLAG_END_STREAM : 0, id, nullptr, &nv, 1, nullptr), 0);
    }
};

class HttpCodecHttp2 : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = open_session(rec_, HTTP_CODEC_VERSION_2_0);
        ASSERT_NE(session_, nullptr);
    }
    // Settings from both sides, each acknowledged; a server's first frame is its own SETTINGS.
    void handshake(std::vector<nghttp2_settings_entry> server_settings = {}) {
        // Queued before any client bytes are fed, so the server's SETTINGS goes out ahead of its
        // acknowledgement of the client's.
        ASSERT_EQ(nghttp2_submit_settings(server_.ng, 0, server_settings.data(), server_settings.size()), 0);
        ASSERT_EQ(http_session_send_settings(session_.get()), 0);
        server_.feed(rec_.take_output());
        to_client(server_.flush());
        // The client's acknowledgement of the server's settings. Values such as a small initial
        // window are in force on both sides from here on, so tests open their streams after this.
        server_.feed(rec_.take_output());
        to_client(server_.flush());
    }
    void to_client(const std::string& bytes) {
        // In this mode a healthy session consumes all its input, so a shorter count or an error
        // code fails the test right here.
        ASSERT_EQ(input(session_.get(), bytes), static_cast<int>(bytes.size()));
    }
    void to_server() { server_.feed(rec_.take_output()); }
    void exchange() {
        to_server();
        to_client(server_.flush());
    }
    HttpHeaders connect_head(std::string authority) {
        // Scheme and path stay empty because a CONNECT request in HTTP/2 carries only :method and
        // :authority.
        HttpHeaders h;
        h.version = HTTP_CODEC_VERSION_2_0;
        h.method = "CONNECT";
        h.authority = std::move(authority);
        return h;
    }

    // The order of these members matters: session_ is destroyed first, and closing it still calls
    // into rec_.
    Recorder rec_;
    ServerPeer server_;
    SessionPtr session_;
};

TEST_F(HttpCodecHttp2, SettingsPrefaceAndConnectionWindow) {
    ASSERT_EQ(http_session_send_settings(session_.get()), 0);
    std::string out = rec_.take_output();
    ASSERT_GE(out.size(), 24U);
    // The client has to open with the 24-byte connection preface. The server session reads and
    // checks it but doesn't report it as a frame, so it is checked here in the raw bytes.
    EXPECT_EQ(out.substr(0, 24), std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN));
    server_.feed(out);
    // Six settings of 6 bytes each make the length 36. The increment lifts the connection window
    // from the protocol's initial 65,535 to 8,388,608 bytes (8 MiB): 65,535 + 8,323,073. SETTINGS
    // can't do that, as its window value applies to streams only.
    EXPECT_EQ(server_.frames, (std::vector<std::string>{"type=4 stream=0 length=36 flags=0",
                                                        "type=8 stream=0 length=4 flags=0 increment=8323073"}));
    using S = std::vector<std::pair<int32_t, uint32_t>>;
    EXPECT_EQ(server_.settings, (S{{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 131072},
                                   {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 65536}}));
}

TEST_F(HttpCodecHttp2, ConnectHeadAndResponses) {
    handshake();
    HttpHeaders h = connect_head("example.org:443");
    h.fields = {{"user-agent", "Mac app"},
                {"Transfer-Encoding", "chunked"},
                {"keep-alive", "timeout=5"},
                {"Connection", "close"},
                {"proxy-authorization", "Basic Og=="}};
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    HttpHeaders get;
    get.method = "GET";
    get.scheme = "https";
    get.authority = "example.org";
    get.path = "/index";
    ASSERT_EQ(http_session_send_headers(session_.get(), 3, &get, true), 0);
    to_server();
    using F = std::vector<std::pair<std::string, std::string>>;
    // Transfer-Encoding and Connection are dropped on the way, while keep-alive passes through.
    // CONNECT goes out without :scheme and :path instead of with empty ones.
    EXPECT_EQ(server_.headers[1], (F{{":method", "CONNECT"},
                                     {":authority", "example.org:443"},
                                     {"user-agent", "Mac app"},
                                     {"keep-alive", "timeout=5"},
                                     {"proxy-authorization", "Basic Og=="}}));
    EXPECT_EQ(server_.headers[3],
              (F{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.org"}, {":path", "/index"}}));

    server_.respond(1, "200", false);
    server_.respond(3, "204", true);
    to_client(server_.flush());
    // Stream 3 had already ended its own side with eof, so the server's END_STREAM closes it
    // completely. Stream 1 stays open both ways and reports its head alone.
    EXPECT_EQ(rec_.events,
              (std::vector<std::string>{"headers 1 status=200 body=true", "headers 3 status=204 body=false",
                                        "finished 3", "processed 3 0"}));
    EXPECT_EQ(rec_.heads[1].version, HTTP_CODEC_VERSION_2_0);

    // Body bytes in both directions; an empty DATA frame with END_STREAM ends our side.
    rec_.events.clear();
    ASSERT_EQ(send_data(session_.get(), 1, "ping", false), 0);
    ASSERT_EQ(send_data(session_.get(), 1, "", true), 0);
    to_server();
    EXPECT_EQ(server_.data[1], "ping");
    ASSERT_GE(server_.frames.size(), 2U);
    EXPECT_EQ(server_.frames.back(), fmt::format("type=0 stream=1 length=0 flags={}", NGHTTP2_FLAG_END_STREAM));
    // Both events come during the send calls, before the server has seen a byte: "sent" means
    // handed to the output, not received. The empty frame that ends the stream is reported too,
    // with length 0.
    EXPECT_EQ(rec_.events, (std::vector<std::string>{"sent 1 4", "sent 1 0"}));

    // Data on a stream that was never opened is refused and queues nothing.
    EXPECT_EQ(send_data(session_.get(), 9, "x", false), NGHTTP2_ERR_INVALID_STREAM_STATE);
    EXPECT_EQ(rec_.output, "");
}

TEST_F(HttpCodecHttp2, ExhaustedWindowQueuesUntilWindowUpdate) {
    // A window of 10 bytes against 16 to send leaves 6 in the queue.
    handshake({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 10}});
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    // Success means accepted, not sent: the call returns 0 although only 10 bytes fit.
    ASSERT_EQ(send_data(session_.get(), 1, "0123456789abcdef", false), 0);
    to_server();
    EXPECT_EQ(server_.data[1], "0123456789");
    EXPECT_EQ(http_session_available_to_send(session_.get(), 1), 0U);
    rec_.events.clear();
    ASSERT_EQ(nghttp2_submit_window_update(server_.ng, 0, 1, 100), 0);
    to_client(server_.flush());
    // The update first shows up as a sent event of length 0, then the 6 queued bytes follow
    // without another call from the owner.
    EXPECT_EQ(rec_.events, (std::vector<std::string>{"sent 1 0", "sent 1 6"}));
    to_server();
    EXPECT_EQ(server_.data[1], "0123456789abcdef");
    // The stream window was 0, gained 100 and paid for 6 bytes, which leaves 94. Id 0 asks for the
    // connection window, which all 16 bytes were charged to and the server hasn't refilled.
    EXPECT_EQ(http_session_available_to_send(session_.get(), 1), 94U);
    EXPECT_EQ(http_session_available_to_send(session_.get(), 0), 65535U - 16U);
}

// Bytes sent from inside the codec's own DATA_SENT event follow the ones being sent.
TEST_F(HttpCodecHttp2, SendFromInsideDataSentKeepsOrder) {
    handshake({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 20000}});
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    // 30,000 bytes against a window of 20,000: part of them is still queued when the first sent
    // event fires. The nested bytes must line up behind that rest and not slip into the gap.
    std::string first(30000, 'a');
    int nested = 0;
    rec_.hook = [&](uint32_t event, void* record) {
        // The counter goes up before the nested send, so events raised by that send don't start
        // another one. Events of length 0 are passed over without using up the single try.
        if (event == HTTP_EVENT_DATA_SENT && static_cast<HttpDataSentEvent*>(record)->length > 0 && nested++ == 0) {
            EXPECT_EQ(send_data(session_.get(), 1, std::string(5000, 'b'), false), 0);
        }
    };
    ASSERT_EQ(send_data(session_.get(), 1, first, false), 0);
    rec_.hook = nullptr;
    ASSERT_EQ(send_data(session_.get(), 1, "c", true), 0);
    to_server();
    // Enough for all that is left: 35,001 bytes in total also stay below the connection's 65,535,
    // so this one update drains the queue.
    ASSERT_EQ(nghttp2_submit_window_update(server_.ng, 0, 1, 100000), 0);
    to_client(server_.flush());
    to_server();
    EXPECT_EQ(server_.data[1], first + std::string(5000, 'b') + "c");
}

TEST_F(HttpCodecHttp2, ReceiveWindows) {
    handshake();
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    to_server();
    server_.frames.clear();
    // A request below the current window is accepted but changes nothing; the window isn't made
    // smaller.
    ASSERT_EQ(http_session_set_recv_window(session_.get(), 1, 1000), 0);
    EXPECT_EQ(http_session_local_window(session_.get(), 1), 131072);
    // Larger requests are capped at 4,194,304 bytes (4 MiB).
    ASSERT_EQ(http_session_set_recv_window(session_.get(), 1, 10000000), 0);
    EXPECT_EQ(http_session_local_window(session_.get(), 1), 4194304);
    // Asked again (a relay asks with every chunk), the window stays and nothing more is sent.
    ASSERT_EQ(http_session_set_recv_window(session_.get(), 1, 10000000), 0);
    ASSERT_EQ(http_session_set_recv_window(session_.get(), 1, 1000), 0);
    EXPECT_EQ(http_session_local_window(session_.get(), 1), 4194304);
    to_server();
    // Five calls, one frame: 4,194,304 - 131,072 = 4,063,232. An update carries the difference,
    // not the new size.
    EXPECT_EQ(server_.frames, (std::vector<std::string>{"type=8 stream=1 length=4 flags=0 increment=4063232"}));

    // The connection window comes back as data arrives; the stream's only on consume.
    server_.respond(1, "200", false);
    struct Source {
        // Exactly the stream's window, and within the 8 MiB connection window, so the server can
        // send it all in one flush.
        size_t left = 4194304;
    } source;
    nghttp2_data_provider provider{};
    provider.source.ptr = &source;
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* src, void*) -> ssize_t {
        auto* self = static_cast<Source*>(src->ptr);
        size_t n = std::min(length, self->left);
        memset(buf, 'b', n);
        self->left -= n;
        // EOF tells nghttp2 that the source is empty, and NO_END_STREAM keeps the stream open all
        // the same, so that it can still get credit when the data is consumed.
        if (self->left == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return static_cast<ssize_t>(n);
    };
    ASSERT_EQ(nghttp2_submit_data(server_.ng, 0, 1, &provider), 0);
    server_.frames.clear();
    to_client(server_.flush());
    EXPECT_EQ(source.left, 0U);
    EXPECT_EQ(rec_.data[1].size(), 4194304U);
    EXPECT_EQ(http_session_local_window(session_.get(), 1), 0);
    to_server();
    // The connection gets its credit although nobody has consumed anything yet, so one slow stream
    // doesn't hold up the others.
    EXPECT_EQ(server_.frames, (std::vector<std::string>{"type=8 stream=0 length=4 flags=0 increment=4194304"}));
    server_.frames.clear();
    // Consuming is what reopens the stream. An owner that doesn't call this leaves the peer stuck
    // at a window of 0, which is how back pressure reaches the sender.
    ASSERT_EQ(http_session_data_consume(session_.get(), 1, 4194304), 0);
    EXPECT_EQ(http_session_local_window(session_.get(), 1), 4194304);
    to_server();
    EXPECT_EQ(server_.frames, (std::vector<std::string>{"type=8 stream=1 length=4 flags=0 increment=4194304"}));
}

TEST_F(HttpCodecHttp2, GoawayAndResets) {
    handshake();
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    ASSERT_EQ(http_session_send_headers(session_.get(), 3, &h, false), 0);
    to_server();
    rec_.events.clear();
    ASSERT_EQ(nghttp2_submit_rst_stream(server_.ng, 0, 1, NGHTTP2_REFUSED_STREAM), 0);
    // Last stream id 0 means the server handled none of them, so stream 3 is closed as well, with
    // code 7 (REFUSED_STREAM), although it got no reset of its own. 11 is ENHANCE_YOUR_CALM,
    // handed on as the session's end code.
    ASSERT_EQ(nghttp2_submit_goaway(server_.ng, 0, 0, NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0), 0);
    to_client(server_.flush());
    // Nothing is left to wait for: the session is over with the peer's code.
    EXPECT_EQ(rec_.events,
              (std::vector<std::string>{fmt::format("processed 1 {}", static_cast<int>(NGHTTP2_REFUSED_STREAM)),
                                        fmt::format("goaway 0 {}", static_cast<int>(NGHTTP2_ENHANCE_YOUR_CALM)),
                                        "processed 3 7", "ended 11"}));
}

TEST_F(HttpCodecHttp2, OwnResetClosesTheStream) {
    handshake();
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    rec_.events.clear();
    ASSERT_EQ(http_session_reset_stream(session_.get(), 1, NGHTTP2_CANCEL), 0);
    // The event arrives during the reset call itself, before the server has seen the RST_STREAM.
    // An owner must be ready for it to come back while it is still inside the call.
    EXPECT_EQ(rec_.events, (std::vector<std::string>{fmt::format("processed 1 {}", int{NGHTTP2_CANCEL})}));
    to_server();
    EXPECT_EQ(server_.frames.back(), "type=3 stream=1 length=4 flags=0");
    EXPECT_EQ(send_data(session_.get(), 1, "x", false), NGHTTP2_ERR_INVALID_STREAM_STATE);
}

TEST_F(HttpCodecHttp2, CloseWritesGoawayThenReportsOpenStreams) {
    handshake();
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    ASSERT_EQ(http_session_send_headers(session_.get(), 3, &h, false), 0);
    to_server();
    rec_.events.clear();
    rec_.mark_output = true;
    // http_session_close ends the session's life, so the pointer has to be released first;
    // otherwise the fixture would close it a second time.
    EXPECT_EQ(http_session_close(session_.release()), 0);
    ASSERT_EQ(rec_.events.size(), 3U);
    EXPECT_EQ(rec_.events[0], "output");
    std::vector<std::string> rest(rec_.events.begin() + 1, rec_.events.end());
    // The order in which the two streams are reported isn't part of the promise, so it is sorted
    // away. What counts is that the output came before both.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"processed 1 -5", "processed 3 -5"}));
    server_.frames.clear();
    to_server();
    // 8 bytes are just the last stream id and the error code, without debug data.
    EXPECT_EQ(server_.frames, (std::vector<std::string>{"type=7 stream=0 length=8 flags=0 error=0"}));
}

TEST_F(HttpCodecHttp2, HandlerMayReenterTheSession) {
    handshake();
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    to_server();
    // The owner ends its side as soon as the peer's side has finished.
    rec_.hook = [this](uint32_t event, void* record) {
        if (event == HTTP_EVENT_DATA_FINISHED) {
            // This runs inside input(), so the session and the stream have to remain valid while
            // the nested send closes the stream's second half. "processed" must come after it, as
            // the last event.
            EXPECT_EQ(send_data(session_.get(), static_cast<HttpStream*>(record)->id, "", true), 0);
        }
    };
    server_.respond(1, "200", true);
    to_client(server_.flush());
    to_server();
    EXPECT_EQ(rec_.events.back(), "processed 1 0");
}

using http::test::raw_frame;

// The GOAWAY frame with that code, whatever debug data it carries.
bool is_goaway(const std::string& frame, uint32_t code) {
    // Length and flags between the two parts are skipped, because debug data changes the length.
    // The space before "error" anchors the number: code 1 doesn't match a frame that ends in
    // error=11.
    return frame.starts_with("type=7 stream=0 ") && frame.ends_with(fmt::format(" error={}", code));
}

// Connection errors: the library's GOAWAY leaves, the session is over and says so once,
// and the input that ended it fails, so that the owner closes the connection.
TEST_F(HttpCodecHttp2, GarbageEndsTheConnection) {
    handshake();
    // A frame header announcing 16 MB, above the 16,384 we allow.
    std::string junk(64, '\xff');
    rec_.events.clear();
    // The call fails although a GOAWAY has been put out. The owner should still write that output
    // before it closes the connection, or the peer won't learn the reason.
    EXPECT_EQ(input(session_.get(), junk), NGHTTP2_ERR_SESSION_CLOSING);
    EXPECT_EQ(rec_.events, (std::vector<std::string>{fmt::format("ended {}", int{NGHTTP2_FRAME_SIZE_ERROR})}));
    server_.frames.clear();
    to_server();
    ASSERT_EQ(server_.frames.size(), 1U);
    EXPECT_TRUE(is_goaway(server_.frames[0], NGHTTP2_FRAME_SIZE_ERROR)) << server_.frames[0];
    // Later bytes change nothing, and the end is not reported again.
    EXPECT_GE(input(session_.get(), raw_frame(NGHTTP2_PING, 0, 0, "12345678")), 0);
    EXPECT_EQ(rec_.events.size(), 1U);
}

TEST_F(HttpCodecHttp2, HostileFramesEndTheConnection) {
    for (const http::test::HostileFrame& c : http::test::connection_errors(101, 1)) {
        SCOPED_TRACE(c.name);
        // A connection error ends its session for good, so each case starts with a new pair of
        // peers.
        Recorder rec;
        ServerPeer server;
        SessionPtr session = open_session(rec, HTTP_CODEC_VERSION_2_0);
        ASSERT_EQ(nghttp2_submit_settings(server.ng, 0, nullptr, 0), 0);
        ASSERT_EQ(http_session_send_settings(session.get()), 0);
        server.feed(rec.take_output());
        std::string hello = server.flush();
        ASSERT_EQ(input(session.get(), hello), static_cast<int>(hello.size()));
        HttpHeaders h = connect_head("t:1");
        ASSERT_EQ(http_session_send_headers(session.get(), 1, &h, false), 0);
        // Also carries the client's acknowledgement of the server's settings, still pending from
        // the handshake, ahead of the new stream's HEADERS.
        server.feed(rec.take_output());
        server.frames.clear();
        rec.events.clear();
        EXPECT_EQ(input(session.get(), c.bytes), NGHTTP2_ERR_SESSION_CLOSING);
        EXPECT_EQ(rec.events, (std::vector<std::string>{fmt::format("ended {}", c.code)}));
        server.feed(rec.take_output());
        // Stops here if nothing came, since back() on an empty vector is undefined. Frames may
        // precede the GOAWAY, but it has to be the last.
        ASSERT_FALSE(server.frames.empty());
        EXPECT_TRUE(is_goaway(server.frames.back(), c.code)) << server.frames.back();
    }
}

// The peer's orderly GOAWAY: streams above its last stream id are refused at once, the
// others finish, and the session ends with the last of them.
TEST_F(HttpCodecHttp2, OrderlyGoawayDrainsThenEnds) {
    handshake();
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    ASSERT_EQ(http_session_send_headers(session_.get(), 3, &h, false), 0);
    to_server();
    server_.respond(1, "200", false);
    ASSERT_EQ(nghttp2_submit_goaway(server_.ng, 0, 1, NGHTTP2_NO_ERROR, nullptr, 0), 0);
    rec_.events.clear();
    to_client(server_.flush());
    // Stream 3 lies above the last stream id 1 and is refused with code 7. No "ended" yet, because
    // stream 1 is still open.
    EXPECT_EQ(rec_.events, (std::vector<std::string>{"headers 1 status=200 body=true", "goaway 1 0", "processed 3 7"}));
    // Stream 1 still carries data both ways.
    rec_.events.clear();
    ASSERT_EQ(send_data(session_.get(), 1, "up", true), 0);
    to_server();
    EXPECT_EQ(server_.data[1], "up");
    // The client has ended its side but the server hasn't, so this reset closes the stream. Its
    // code 0 is passed on as a normal end, and with no stream left the session ends in the same
    // input.
    ASSERT_EQ(nghttp2_submit_rst_stream(server_.ng, 0, 1, NGHTTP2_NO_ERROR), 0);
    to_client(server_.flush());
    EXPECT_EQ(rec_.events, (std::vector<std::string>{"sent 1 2", "processed 1 0", "ended 0"}));
}

// A header block whose decoded list exceeds the announced 64 KiB (an HPACK reference
// bomb: one large table entry referenced over and over) resets its stream and is never
// built; the session goes on.
TEST_F(HttpCodecHttp2, OversizedHeaderListResetsTheStream) {
    handshake();
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    ASSERT_EQ(http_session_send_headers(session_.get(), 3, &h, false), 0);
    to_server();
    // ":status: 200", then 5,000 references to a 4,000-byte table entry: 9 KB on the
    // wire, 20 MB decoded.
    std::string bytes = http::test::header_frames(1, http::test::bomb_block("\x88", 5000));
    rec_.events.clear();
    // All bytes are consumed, as the error concerns one stream. The header block still has to be
    // decoded to its end, since HPACK state is shared by the whole connection.
    ASSERT_EQ(input(session_.get(), bytes), static_cast<int>(bytes.size()));
    EXPECT_EQ(rec_.events, (std::vector<std::string>{fmt::format("processed 1 {}", int{NGHTTP2_INTERNAL_ERROR})}));
    server_.frames.clear();
    to_server();
    EXPECT_EQ(server_.frames, (std::vector<std::string>{"type=3 stream=1 length=4 flags=0"}));
    // The other stream's answer arrives as usual.
    rec_.events.clear();
    // The handmade block bypassed the server's own encoder, so the two HPACK tables no longer
    // agree. This answer still decodes because ":status: 200" is an entry of the static table,
    // which doesn't change; a test that sends other fields here can't count on that.
    server_.respond(3, "200", false);
    to_client(server_.flush());
    EXPECT_EQ(rec_.events, (std::vector<std::string>{"headers 3 status=200 body=true"}));
}

TEST_F(HttpCodecHttp2, DataResultFailsTheInput) {
    handshake();
    HttpHeaders h = connect_head("t:1");
    ASSERT_EQ(http_session_send_headers(session_.get(), 1, &h, false), 0);
    to_server();
    rec_.hook = [](uint32_t event, void* record) {
        if (event == HTTP_EVENT_DATA) {
            // The record works in both directions: the handler writes result, and the codec
            // returns that same code from the input call that delivered the data.
            static_cast<HttpDataEvent*>(record)->result = NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    };
    server_.respond(1, "200", false);
    static const char kBody[] = "abc";
    nghttp2_data_provider provider{};
    // Without captures the lambda converts to the C function pointer nghttp2 wants; kBody is
    // static so that it can be used without one. The 3 leaves out the string's closing zero.
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t, uint32_t* flags, nghttp2_data_source*,
                                void*) -> ssize_t {
        memcpy(buf, kBody, 3);
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        return 3;
    };
    ASSERT_EQ(nghttp2_submit_data(server_.ng, 0, 1, &provider), 0);
    std::string bytes = server_.flush();
    EXPECT_EQ(input(session_.get(), bytes), NGHTTP2_ERR_CALLBACK_FAILURE);
}

}  // namespace
}  // namespace hc
