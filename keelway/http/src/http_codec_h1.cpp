// HTTP/1.1 mode of the codec: one exchange at a time, heads and bodies written as
// text, the answers parsed with http-parser.
#include <climits>

#include <fmt/format.h>
#include <http_parser.h>

#include "keelway/common/common_utils.h"
#include "keelway/common/logger.h"
#include "http_codec_internal.h"

namespace hc {

namespace {
// Writes requests as text and turns http-parser's callbacks into session events, with one
// Http1State kept for the exchange in progress. http1_send_headers works out how the body is
// delimited and whether our message is already complete, http1_send_data keeps that up to date,
// and on_headers_complete reads it when the answer arrives. http1_input feeds the parser, whose
// callbacks fill stream.headers and raise events while the call is still running.
// on_message_complete resets the state for the next exchange, so http1_init has to run before any
// sending or input.
const Logger log_{"HTTP1"};

// Set by http1_send_headers. An answer to HEAD may give a Content-Length and still carry no bytes,
// so the parser has to be told.
constexpr uint32_t FLAG_HEAD_REQUEST = 1U << 0;
// Nothing more is to be sent for the current exchange.
constexpr uint32_t FLAG_MESSAGE_SENT = 1U << 1;

// send_length is a byte count and a mode in one: zero or more is what the announced length still
// allows, these negative values mean there is no count to run down.
constexpr int32_t SEND_LENGTH_CHUNKED = -2;
constexpr int32_t SEND_LENGTH_UNKNOWN = -1;
}  // namespace

struct Http1State {
    int32_t result = 0;
    http_parser parser{};
    http_parser_settings settings{};
    size_t bytes_parsed = 0;
    bool in_field_name = false;
    HttpStream stream;
    int32_t send_length = SEND_LENGTH_UNKNOWN;
};

void Http1StateDeleter::operator()(Http1State* state) const {
    delete state;  // NOLINT(cppcoreguidelines-owning-memory)
}

namespace {

HttpSession* session_of(http_parser* parser) {
    return static_cast<HttpSession*>(parser->data);
}
Http1State* state_of(http_parser* parser) {
    return session_of(parser)->h1.get();
}

// Clears what belongs to one exchange but keeps stream.id, which the next http1_send_headers
// replaces. HTTP_BOTH doubles as the mark of an idle parser, which http1_input restarts for
// responses. The data pointer must be the session, as session_of relies on it.
void parser_reset(HttpSession* session) {
    Http1State* h1 = session->h1.get();
    tracelog(log_, "[id={}] ", session->params.id);
    h1->stream.headers = HttpHeaders{};
    h1->stream.flags = 0;
    h1->send_length = SEND_LENGTH_UNKNOWN;
    h1->in_field_name = false;
    http_parser_init(&h1->parser, HTTP_BOTH);
    h1->parser.data = session;
}

int on_message_begin(http_parser* parser) {
    tracelog(log_, "[id={}] ", session_of(parser)->params.id);
    state_of(parser)->stream.headers.version = HTTP_CODEC_VERSION_1_1;
    return 0;
}

int on_url(http_parser* parser, const char* at, size_t length) {
    tracelog(log_, "[id={}] {}", session_of(parser)->params.id, std::string_view{at, length});
    state_of(parser)->stream.headers.path.append(at, length);
    return 0;
}

int on_status(http_parser* parser, const char* at, size_t length) {
    tracelog(log_, "[id={}] {}", session_of(parser)->params.id, std::string_view{at, length});
    HttpHeaders& h = state_of(parser)->stream.headers;
    h.status_text.append(at, length);
    h.status = static_cast<int32_t>(parser->status_code);
    return 0;
}

// The parser may deliver a name in pieces. A name that follows a value opens a new entry, a
// further piece extends the last one: "Content-" and then "Length" become one field.
int on_header_field(http_parser* parser, const char* at, size_t length) {
    tracelog(log_, "[id={}] {}", session_of(parser)->params.id, std::string_view{at, length});
    Http1State* h1 = state_of(parser);
    auto& fields = h1->stream.headers.fields;
    if (!h1->in_field_name) {
        fields.emplace_back();
    }
    fields.back().first.append(at, length);
    h1->in_field_name = true;
    return 0;
}

int on_header_value(http_parser* parser, const char* at, size_t length) {
    Http1State* h1 = state_of(parser);
    auto& fields = h1->stream.headers.fields;
    // Credentials stay out of the trace.
    bool secret = !fields.empty() && (case_equals(fields.back().first, "proxy-authorization") ||
                                      case_equals(fields.back().first, "authorization"));
    tracelog(log_, "[id={}] {}", session_of(parser)->params.id,
             secret ? std::string_view{"__stripped__"} : std::string_view{at, length});
    h1->in_field_name = false;
    if (fields.empty()) {
        fields.emplace_back();
    }
    fields.back().second.append(at, length);
    return 0;
}

// Returns 0 to let the parser go on, 1 to make it skip the body, -1 to stop it. The headers event
// comes before that choice, so the owner has seen the head when http1_input reports an upgrade.
int on_headers_complete(http_parser* parser) {
    HttpSession* session = session_of(parser);
    Http1State* h1 = session->h1.get();
    HttpHeaders& h = h1->stream.headers;
    if (parser->type == HTTP_REQUEST) {
        h.method = http_method_str(static_cast<http_method>(parser->method));
    }
    int status = static_cast<int>(parser->status_code);
    if (parser->type == HTTP_RESPONSE && (status == 100 || status == 103)) {
        h.has_body = false;
    } else {
        // ULLONG_MAX is the parser's value for no Content-Length seen, so a head without a length
        // counts as having a body; Content-Length: 0 without chunking gives false.
        h.has_body =
            (parser->flags & F_CHUNKED) != 0 || parser->content_length == ULLONG_MAX || parser->content_length > 0;
    }
    h.version = static_cast<int32_t>((parser->http_major << 8) | parser->http_minor);
    HttpHeadersEvent event{&h, h1->stream.id};
    http_raise(session, HTTP_EVENT_HEADERS, &event);

    int ret = 0;
    bool interim = parser->type == HTTP_RESPONSE && (status == 100 || status == 103);
    // A final head that arrives while our own message is unfinished is handled like an upgrade,
    // for example when only 4 of 10 announced bytes have gone through http1_send_data.
    if (((h1->stream.flags & FLAG_MESSAGE_SENT) == 0 && !interim) || parser->upgrade != 0) {
        h1->result = HTTP_SESSION_UPGRADE;
        ret = -1;
    } else if ((h1->stream.flags & FLAG_HEAD_REQUEST) != 0) {
        ret = 1;
    }
    tracelog(log_, "[id={}] Returned {}, cb error {}", session->params.id, ret, http_error_name(h1->result));
    return ret;
}

int on_body(http_parser* parser, const char* at, size_t length) {
    HttpSession* session = session_of(parser);
    tracelog(log_, "[id={}] Length={}", session->params.id, length);
    // The event points into the buffer given to http1_input, so the bytes hold only while that
    // call runs.
    HttpDataEvent event{session->h1->stream.id, reinterpret_cast<const uint8_t*>(at), length, 0};
    http_raise(session, HTTP_EVENT_DATA, &event);
    return 0;
}

// The reset comes last because it clears has_body, which decides on DATA_FINISHED, and the stream
// that the events refer to.
int on_message_complete(http_parser* parser) {
    HttpSession* session = session_of(parser);
    Http1State* h1 = session->h1.get();
    tracelog(log_, "[id={}] ", session->params.id);
    if (h1->stream.headers.has_body) {
        http_raise(session, HTTP_EVENT_DATA_FINISHED, &h1->stream);
    }
    HttpStreamProcessedEvent event{h1->stream.id, 0};
    http_raise(session, HTTP_EVENT_STREAM_PROCESSED, &event);
    parser_reset(session);
    return 0;
}

int on_chunk(http_parser* /*parser*/) {
    return 0;
}

}  // namespace

namespace codec_detail {

bool http1_init(HttpSession* session) {
    session->h1.reset(new Http1State);  // NOLINT(cppcoreguidelines-owning-memory)
    Http1State* h1 = session->h1.get();
    h1->stream.session = session;
    http_parser_settings_init(&h1->settings);
    h1->settings.on_message_begin = on_message_begin;
    h1->settings.on_url = on_url;
    h1->settings.on_status = on_status;
    h1->settings.on_header_field = on_header_field;
    h1->settings.on_header_value = on_header_value;
    h1->settings.on_headers_complete = on_headers_complete;
    h1->settings.on_body = on_body;
    h1->settings.on_message_complete = on_message_complete;
    h1->settings.on_chunk_header = on_chunk;
    h1->settings.on_chunk_complete = on_chunk;
    parser_reset(session);
    return true;
}

int http1_close(HttpSession* session) {
    tracelog(log_, "[id={}] ", session->params.id);
    if (session->h1 != nullptr) {
        parser_reset(session);
        session->h1.reset();
    }
    return 0;
}

int http1_input(HttpSession* session, const uint8_t* data, size_t length) {
    Http1State* h1 = session->h1.get();
    tracelog(log_, "[id={}] Length={}", session->params.id, length);
    h1->bytes_parsed = 0;
    // A parser that is idle, or was stopped by an error or an upgrade in an earlier call, would
    // not go on by itself and starts over for a response.
    if (HTTP_PARSER_ERRNO(&h1->parser) != HPE_OK || h1->parser.type == HTTP_BOTH) {
        http_parser_init(&h1->parser, HTTP_RESPONSE);
        h1->parser.data = session;
    }
    h1->result = 0;
    // A length of 0 tells http-parser that the connection has ended, which completes a body
    // delimited only by the close.
    size_t n = http_parser_execute(&h1->parser, &h1->settings, reinterpret_cast<const char*>(data), length);
    h1->bytes_parsed = n;
    auto err = static_cast<http_errno>(HTTP_PARSER_ERRNO(&h1->parser));
    if (err == HPE_OK) {
        return static_cast<int>(n);
    }
    if (err == HPE_CB_headers_complete) {
        // The parser stops in front of the head's last byte.
        h1->bytes_parsed = n + 1;
        // With a head of 120 bytes n is 119. If the input ends there the caller gets
        // HTTP_SESSION_UPGRADE; if 150 bytes came in, it gets 120 and can find the other 30 behind
        // that offset.
        int result = (n + 1 == length) ? HTTP_SESSION_UPGRADE : static_cast<int>(n + 1);
        tracelog(log_, "[id={}] Returned {}", session->params.id, result);
        return result;
    }
    dbglog(log_, "[id={}] Returned {}: {}", session->params.id, static_cast<int>(HTTP_SESSION_PARSE_ERROR),
           http_errno_name(err));
    return HTTP_SESSION_PARSE_ERROR;
}

int http1_send_headers(HttpSession* session, int32_t stream_id, const HttpHeaders* headers) {
    Http1State* h1 = session->h1.get();
    std::optional<std::string_view> te = http_headers_get_field(headers, "Transfer-Encoding");
    std::optional<std::string_view> cl = http_headers_get_field(headers, "Content-Length");
    if (te.has_value() && case_equals(*te, "chunked")) {
        h1->send_length = SEND_LENGTH_CHUNKED;
    } else if (cl.has_value()) {
        h1->send_length = http_parse_int32(*cl).value_or(SEND_LENGTH_UNKNOWN);
    } else {
        h1->send_length = SEND_LENGTH_UNKNOWN;
    }
    std::string text = http_headers_to_str(headers, false);
    http_raise_output(session, text.data(), text.size());
    h1->stream.id = stream_id;
    if (headers->method == "HEAD") {
        h1->stream.flags |= FLAG_HEAD_REQUEST;
    }
    int status = headers->status;
    // Without chunking or a length there is no body to wait for, so a plain GET counts as sent at
    // once. With Content-Length: 10 the flag waits for http1_send_data.
    if ((status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304 || h1->send_length == 0 ||
        h1->send_length == SEND_LENGTH_UNKNOWN) {
        h1->stream.flags |= FLAG_MESSAGE_SENT;
    }
    tracelog(log_, "[id={}-{}] Returned {}", session->params.id, stream_id, 0);
    return 0;
}

// The framing follows the send_length left by http1_send_headers. The return value counts only the
// chunk size line: 26 bytes go out behind "1A" and a line break, giving 4; the other modes return
// 0.
int http1_send_data(HttpSession* session, int32_t stream_id, const uint8_t* data, size_t length, bool eof) {
    Http1State* h1 = session->h1.get();
    tracelog(log_, "[id={}-{}] Length={} eof={}", session->params.id, stream_id, length, eof);
    int written = 0;
    if (h1->send_length == SEND_LENGTH_CHUNKED) {
        // A chunk of size 0 would end the body, so empty data writes none.
        if (length > 0) {
            std::string size_line = fmt::format("{:X}\r\n", length);
            http_raise_output(session, size_line.data(), size_line.size());
            http_raise_output(session, data, length);
            http_raise_output(session, "\r\n", 2);
            written = static_cast<int>(size_line.size());
        }
        if (eof) {
            http_raise_output(session, "0\r\n\r\n", 5);
        }
    } else if (h1->send_length >= 0) {
        http_raise_output(session, data, length);
        int64_t left = int64_t{h1->send_length} - static_cast<int64_t>(length);
        h1->send_length = static_cast<int32_t>(std::max<int64_t>(left, 0));
        // The count overrides the caller's eof: with 10 announced, 4 bytes leave 6 and eof becomes
        // false even if passed as true. The next 6 bring the count to 0 and complete the message.
        eof = h1->send_length == 0;
    } else {
        http_raise_output(session, data, length);
    }
    tracelog(log_, "[id={}-{}] Eof={}", session->params.id, stream_id, eof);
    if (eof) {
        h1->stream.flags |= FLAG_MESSAGE_SENT;
        tracelog(log_, "[id={}-{}] Request sent set", session->params.id, stream_id);
    }
    tracelog(log_, "[id={}-{}] Returned={}", session->params.id, stream_id, written);
    return written;
}

}  // namespace codec_detail

}  // namespace hc
