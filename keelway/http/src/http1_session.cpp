// HTTP/1.1 parsing runs on http-parser 2.9.4, adapted to what the engine
// relies on. Where the installed library differs from the parser the engine
// was designed for (llhttp 9):
// - Lenient headers: `lenient_http_headers`. A message with both
//   Content-Length and "Transfer-Encoding: chunked" (the lenient chunked
//   length) is accepted through `allow_chunked_length`; the chunked framing wins.
// - An optional CR before LF: a bare LF ends request, status and header lines
//   because Debian builds the library with HTTP_PARSER_STRICT=0; there is no
//   switch for it at run time.
// - The pause after an upgrade: `parser->upgrade` is set, or fewer bytes were
//   parsed than given, with no error; the next `input` resets the parser.
// - on_headers_complete results 0, 1 and 2 mean proceed, no body, and no body
//   with upgrade (then on_message_complete runs and the parser stops).
// - Error names come from `http_errno_name`, with the same HPE_* spellings
//   ("HPE_INVALID_METHOD (HPE_INVALID_METHOD)"); a refusing handler surfaces
//   as HPE_CB_<handler> (for example HPE_CB_url or HPE_CB_header_value), not
//   as one user error.
// - A head may hold at most 80 KiB of fields: the setter for that limit is
//   process-wide and stays untouched.
#include "keelway/http/http1_session.h"

#include <atomic>

#include "keelway/common/logger.h"

namespace hc::http {

namespace {

const Logger log_{"H1"};
// Shared by client and server sessions. Relaxed order is enough because the ids only have to
// differ, and no other data is published through the counter.
std::atomic<uint32_t> g_next_session_id{0};

// ERROR has no meaning of its own to the parser: a result other than 0, 1 or 2 makes it stop with
// HPE_CB_headers_complete.
enum HeadersCompleteResult {
    ERROR = -1,
    PROCEED_NORMALLY = 0,
    HAS_NO_BODY_PROCEED_PARSING = 1,
    HAS_NO_BODY_RETURN_PAUSED_UPGRADE = 2,
};

std::string_view result_name(HeadersCompleteResult r) {
    switch (r) {
        case ERROR:
            return "ERROR";
        case PROCEED_NORMALLY:
            return "PROCEED_NORMALLY";
        case HAS_NO_BODY_PROCEED_PARSING:
            return "HAS_NO_BODY_PROCEED_PARSING";
        case HAS_NO_BODY_RETURN_PAUSED_UPGRADE:
            return "HAS_NO_BODY_RETURN_PAUSED_UPGRADE";
    }
    return {};
}

// Looks for the word at every offset, ignoring case, so a list needs no splitting: in "keep-alive,
// Upgrade" it is found at offset 12. The bound is written as a sum because value.size() -
// word.size() would wrap around for values shorter than seven characters.
bool contains_upgrade(std::string_view value) {
    constexpr std::string_view word = "upgrade";
    for (size_t i = 0; i + word.size() <= value.size(); ++i) {
        if (iequals(value.substr(i, word.size()), word)) {
            return true;
        }
    }
    return false;
}

// A view of the same bytes, valid only as long as the data behind it.
std::string_view as_text(Uint8View data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

std::string_view code_text(Http1Error code) {
    switch (code) {
        case HTTP1_ERROR:
            return "HTTP/1.1 session error";
    }
    return {};
}

// Connects the parser's C callbacks to the static members. http_parser_settings_init clears the
// table first, so callbacks not assigned here stay null and the parser skips them.
template <typename T>
Http1Session<T>::Http1Session(const Callbacks& callbacks)
    : id_(g_next_session_id.fetch_add(1, std::memory_order_relaxed)), callbacks_(callbacks) {
    http_parser_settings_init(&settings_);
    settings_.on_message_begin = &on_message_begin;
    settings_.on_url = &on_url;
    settings_.on_status = &on_status;
    settings_.on_header_field = &on_header_field;
    settings_.on_header_value = &on_header_value;
    settings_.on_headers_complete = &on_headers_complete;
    settings_.on_body = &on_body;
    settings_.on_message_complete = &on_message_complete;
    reset_parser();
}

// Makes the parser expect a new message; the server role reads requests, the client role
// responses. It leaves streams_ and context_ alone.
template <typename T>
void Http1Session<T>::reset_parser() {
    http_parser_init(&parser_, Http1Role<T>::SERVER ? HTTP_REQUEST : HTTP_RESPONSE);
    // Must come after http_parser_init, which clears the parser apart from `data`; the lenient
    // switches would be lost otherwise. The static callbacks find the session through this
    // pointer, so the session has to stay at the same address while it is in use.
    parser_.data = this;
    parser_.lenient_http_headers = 1;
    parser_.allow_chunked_length = 1;
    paused_ = false;
}

template <typename T>
void Http1Session<T>::output(std::string_view bytes) {
    // Empty output is dropped, so a body call that yields no bytes does not reach the handler.
    if (callbacks_.on_output != nullptr && !bytes.empty()) {
        callbacks_.on_output(callbacks_.arg, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
}

// The stream a received message belongs to: the newest on the server, the oldest on the client.
template <typename T>
typename Http1Session<T>::Stream* Http1Session<T>::current_stream() {
    if (streams_.empty()) {
        return nullptr;
    }
    // A server adds a stream for the message it is starting to read, while earlier requests may
    // still await their answers in front of it. A client gets responses in the order of its
    // requests, so the next one answers the front.
    return Http1Role<T>::SERVER ? &streams_.back() : &streams_.front();
}

// Runs the parser over the bytes; the events are raised from inside http_parser_execute, before
// this returns. A message may be spread over several calls, and one call may hold several
// messages. Empty input is http-parser's sign for the end of the stream: it completes a body that
// lasts until the connection closes and is an error in the middle of a message.
template <typename T>
Result<typename Http1Session<T>::InputResult, Http1Error> Http1Session<T>::input_impl(Uint8View data) {
    tracelog(log_, "[id={}] length={}", id_, data.size());
    // A parser that stopped or failed does not go on by itself, so the next bytes are read as the
    // start of a new message. The half-built context goes with it, but the queued streams and
    // their ids stay.
    if (paused_ || HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
        reset_parser();
        context_.reset();
    }
    const char* bytes = reinterpret_cast<const char*>(data.data());
    size_t parsed = http_parser_execute(&parser_, &settings_, bytes, data.size());
    auto err = HTTP_PARSER_ERRNO(&parser_);
    if (err != HPE_OK) {
        const char* name = http_errno_name(err);
        return make_error(HTTP1_ERROR, fmt::format("{} ({})", name, name));
    }
    // Both tests are needed: an upgrade head that ends exactly with the input leaves no unparsed
    // bytes, and only the upgrade flag shows the stop.
    if (parser_.upgrade != 0 || parsed < data.size()) {
        paused_ = true;
        return InputResult{true};
    }
    return InputResult{false};
}

// On the server each message opens a new stream. On the client it must answer a queued request, so
// a response that nobody asked for is refused and ends the parse with an error.
template <typename T>
int Http1Session<T>::on_message_begin(http_parser* parser) {
    auto* self = static_cast<Http1Session*>(parser->data);
    if constexpr (Http1Role<T>::SERVER) {
        self->streams_.push_back(Stream{.id = self->next_stream_id_++});
    } else {
        if (self->streams_.empty()) {
            dbglog(log_, "[id={}] There're no active streams", self->id_);
            return -1;
        }
        // The same stream may already have had an interim response: after a 100 the final 200
        // arrives here, and flags left from the 100 would keep the stream from being closed.
        self->streams_.front().flags &= ~(HAS_BODY | INFORMATIONAL);
    }
    // Replaces what the previous message left, so the pieces of its start line and fields cannot
    // run into this one.
    self->context_.emplace();
    self->context_->fields.reserve(16);
    tracelog(log_, "[id={}={}] ...", self->id_, self->current_stream()->id);
    return 0;
}

// The common check of the callbacks: the stream being read, or null, which they turn into a parser
// error. need_context is false for body data, which is passed on without being collected.
template <typename T>
typename Http1Session<T>::Stream* Http1Session<T>::parsing_stream(bool need_context) {
    Stream* stream = current_stream();
    if (stream == nullptr) {
        dbglog(log_, "[id={}] There're no active streams", id_);
        return nullptr;
    }
    if (need_context && !context_.has_value()) {
        dbglog(log_, "[id={}={}] Parser context isn't initialized", id_, stream->id);
        return nullptr;
    }
    return stream;
}

// Appends because the parser hands over text in pieces when a line crosses an input boundary:
// "/ind" at the end of one call and "ex" at the start of the next give "/index". `part` selects
// the URL or the status text.
template <typename T>
int Http1Session<T>::append_start_line(http_parser* parser, const char* at, size_t length,
                                       std::string ParserContext::*part) {
    auto* self = static_cast<Http1Session*>(parser->data);
    Stream* stream = self->parsing_stream(true);
    if (stream == nullptr) {
        return -1;
    }
    tracelog(log_, "[id={}={}] {}", self->id_, stream->id, std::string_view(at, length));
    ((*self->context_).*part).append(at, length);
    return 0;
}

template <typename T>
int Http1Session<T>::on_url(http_parser* parser, const char* at, size_t length) {
    if (!Http1Role<T>::SERVER) {
        warnlog(log_, "[id={}] Unexpected URL in response", static_cast<Http1Session*>(parser->data)->id_);
        return -1;
    }
    return append_start_line(parser, at, length, &ParserContext::url);
}

template <typename T>
int Http1Session<T>::on_status(http_parser* parser, const char* at, size_t length) {
    if (Http1Role<T>::SERVER) {
        warnlog(log_, "[id={}] Unexpected status in request", static_cast<Http1Session*>(parser->data)->id_);
        return -1;
    }
    return append_start_line(parser, at, length, &ParserContext::status);
}

// in_value tells a new field from the rest of a split name. After "Con" a further piece
// "tent-Type" extends the last name, because no value has come in between; once a value was seen,
// the next piece opens a new field.
template <typename T>
int Http1Session<T>::on_header_field(http_parser* parser, const char* at, size_t length) {
    auto* self = static_cast<Http1Session*>(parser->data);
    Stream* stream = self->parsing_stream(true);
    if (stream == nullptr) {
        return -1;
    }
    tracelog(log_, "[id={}={}] {}", self->id_, stream->id, std::string_view(at, length));
    ParserContext& ctx = *self->context_;
    // The test for an empty list has to come first: it covers the first field of the head and the
    // first trailer, where there is no last name to extend.
    if (ctx.fields.empty() || ctx.in_value) {
        ctx.fields.put(std::string(at, length), std::string{});
        ctx.in_value = false;
    } else {
        (ctx.fields.end() - 1)->first.append(at, length);
    }
    return 0;
}

template <typename T>
int Http1Session<T>::on_header_value(http_parser* parser, const char* at, size_t length) {
    auto* self = static_cast<Http1Session*>(parser->data);
    Stream* stream = self->parsing_stream(true);
    if (stream == nullptr) {
        return -1;
    }
    ParserContext& ctx = *self->context_;
    if (ctx.fields.empty()) {
        dbglog(log_, "[id={}={}] Got value before name: {}", self->id_, stream->id, std::string_view(at, length));
        return -1;
    }
    Field& field = *(ctx.fields.end() - 1);
    // The name is complete by now, so log_value can tell whether this piece of the value must stay
    // out of the log.
    tracelog(log_, "[id={}={}] {}", self->id_, stream->id, log_value(field.first, std::string_view(at, length)));
    field.second.append(at, length);
    // Set for a piece of length zero too; without it the name after an empty value would be joined
    // to this field's name.
    ctx.in_value = true;
    return 0;
}

// Turns the collected context into a Request or Response, records on the stream what later steps
// need, raises the head event, and tells the parser through the result whether a body follows.
template <typename T>
int Http1Session<T>::on_headers_complete(http_parser* parser) {
    auto* self = static_cast<Http1Session*>(parser->data);
    Stream* stream = self->parsing_stream(true);
    if (stream == nullptr) {
        return ERROR;
    }
    ParserContext& ctx = *self->context_;
    ctx.version = *make_version(parser->http_major, parser->http_minor);
    Headers headers = std::move(ctx.fields);
    // Gives the moved-from list a defined empty state. Fields that arrive after this point are
    // trailers, and on_message_complete takes whatever it finds here as such.
    ctx.fields = Headers{};
    ctx.in_value = false;
    bool chunked = (parser->flags & F_CHUNKED) != 0;
    bool has_content_length = (parser->flags & F_CONTENTLENGTH) != 0;
    HeadersCompleteResult result = PROCEED_NORMALLY;
    // Copied so that nothing after the handler call has to read through the stream pointer.
    uint32_t stream_id = stream->id;

    if constexpr (Http1Role<T>::SERVER) {
        // A request without either framing field has no body, and "Content-Length: 0" counts as
        // none as well.
        bool has_body = chunked || (has_content_length && parser->content_length != 0);
        headers.set_has_body(has_body);
        std::string_view method = http_method_str(static_cast<http_method>(parser->method));
        Request request(ctx.version, std::string(method), std::move(ctx.url));
        request.set_headers(std::move(headers));
        bool upgrade = parser->upgrade != 0;
        stream->flags &= ~(UPGRADE_REQUESTED | HEAD_REQUEST | HAS_BODY);
        // Kept for the answer: send_response_impl needs to know that a HEAD response carries no
        // body and that an upgrade was asked for.
        stream->flags |=
            (upgrade ? UPGRADE_REQUESTED : 0U) | (method == "HEAD" ? HEAD_REQUEST : 0U) | (has_body ? HAS_BODY : 0U);
        // Upgrade comes before the body test: the parser sets it for CONNECT, or for an Upgrade
        // field together with "Connection: upgrade", and the bytes behind such a head are not read
        // as HTTP.
        result =
            upgrade ? HAS_NO_BODY_RETURN_PAUSED_UPGRADE : (has_body ? PROCEED_NORMALLY : HAS_NO_BODY_PROCEED_PARSING);
        if (self->callbacks_.on_request != nullptr) {
            self->callbacks_.on_request(self->callbacks_.arg, stream_id, std::move(request));
        }
    } else {
        uint32_t status = parser->status_code;
        bool informational_no_body = status == 100 || status == 103;
        // Whatever its fields say, a response to HEAD and a 204 or 304 end with the head
        // (RFC 9112, section 6.3): what follows is the next response.
        bool bodiless = (stream->flags & HEAD_REQUEST) != 0 || status == 204 || status == 304;
        // A response is taken to have a body unless something rules it out. A 200 without a length
        // has one that lasts until the connection closes, "Content-Length: 0" means none, and
        // chunked framing outweighs that zero.
        bool has_body =
            !(informational_no_body || bodiless || (has_content_length && parser->content_length == 0 && !chunked));
        headers.set_has_body(has_body);
        Response response(ctx.version, status);
        response.set_status_text(std::move(ctx.status));
        response.set_headers(std::move(headers));
        stream->flags &= ~(HAS_BODY | INFORMATIONAL);
        // INFORMATIONAL covers every status below 200 and makes on_message_complete keep the
        // stream for the final response.
        stream->flags |= (has_body ? HAS_BODY : 0U) | (status < 200 ? INFORMATIONAL : 0U);
        // A final response that comes before the request has been sent in full also stops the
        // parser behind the head, as an upgrade does. A 100 or 103 is exempt, since it is expected
        // while the request body is still waiting.
        if (parser->upgrade != 0 || (!informational_no_body && (stream->flags & REQUEST_FINISHED) == 0)) {
            result = HAS_NO_BODY_RETURN_PAUSED_UPGRADE;
        } else {
            result = has_body ? PROCEED_NORMALLY : HAS_NO_BODY_PROCEED_PARSING;
        }
        if (self->callbacks_.on_response != nullptr) {
            self->callbacks_.on_response(self->callbacks_.arg, stream_id, std::move(response));
        }
    }
    tracelog(log_, "[id={}={}] Returning {}", self->id_, stream_id, result_name(result));
    return result;
}

// The bytes are the payload alone, with chunk framing already removed by the parser. They still
// lie in the caller's input buffer, so the handler must copy what it wants to keep.
template <typename T>
int Http1Session<T>::on_body(http_parser* parser, const char* at, size_t length) {
    auto* self = static_cast<Http1Session*>(parser->data);
    Stream* stream = self->parsing_stream(false);
    if (stream == nullptr) {
        return -1;
    }
    tracelog(log_, "[id={}={}] length={}", self->id_, stream->id, length);
    stream->flags |= BODY_RECEIVED;
    if (self->callbacks_.on_body != nullptr) {
        self->callbacks_.on_body(self->callbacks_.arg, stream->id, reinterpret_cast<const uint8_t*>(at), length);
    }
    return 0;
}

// Ends the received message: trailers first, then the finished event, and on the client the
// closing of the stream. A server stream stays queued, because its response decides when it
// closes.
template <typename T>
int Http1Session<T>::on_message_complete(http_parser* parser) {
    auto* self = static_cast<Http1Session*>(parser->data);
    Stream* stream = self->parsing_stream(true);
    if (stream == nullptr) {
        return -1;
    }
    uint32_t stream_id = stream->id;
    tracelog(log_, "[id={}={}] ...", self->id_, stream_id);
    // Without a body neither trailers nor a finished event are raised; the has_body mark on the
    // head has already told the handler that nothing follows.
    if ((stream->flags & HAS_BODY) != 0) {
        ParserContext& ctx = *self->context_;
        // The head's fields were moved out in on_headers_complete, so anything here came after the
        // last chunk.
        if (!ctx.fields.empty() && self->callbacks_.on_trailers != nullptr) {
            Headers trailers = std::move(ctx.fields);
            ctx.fields = Headers{};
            self->callbacks_.on_trailers(self->callbacks_.arg, stream_id, std::move(trailers));
        }
        if (self->callbacks_.on_stream_finished != nullptr) {
            self->callbacks_.on_stream_finished(self->callbacks_.arg, stream_id);
        }
    }
    if constexpr (!Http1Role<T>::SERVER) {
        // Callbacks above may not touch the queue, so the oldest stream is still this one.
        if ((self->streams_.front().flags & INFORMATIONAL) == 0) {
            // Removed before the close event, so the handler already finds the next request at the
            // front. The event uses the copied id, since `stream` is no longer valid.
            self->streams_.pop_front();
            self->context_.reset();
            if (self->callbacks_.on_stream_closed != nullptr) {
                self->callbacks_.on_stream_closed(self->callbacks_.arg, stream_id, 0);
            }
        }
    }
    return 0;
}

// HTTP/1.1 messages leave in queue order, so responses, bodies and trailers are accepted only for
// the front stream. With streams 3 and 4 queued, sending for 4 fails with "expected 3" until 3 is
// finished. A null result means success.
template <typename T>
Error<Http1Error> Http1Session<T>::check_oldest(uint32_t stream_id) const {
    if (streams_.empty()) {
        return make_error(HTTP1_ERROR, "There're no active streams");
    }
    if (streams_.front().id != stream_id) {
        return make_error(HTTP1_ERROR,
                          fmt::format("Invalid stream ID ({}), expected {}", stream_id, streams_.front().id));
    }
    return nullptr;
}

// Chooses how the body will be framed from the request's own fields, queues the stream and sends
// the head. Chunked is tested first, so it wins over a Content-Length given beside it.
template <typename T>
Result<uint32_t, Http1Error> Http1Session<T>::send_request_impl(const Request& request) {
    Stream stream{.id = next_stream_id_++};
    tracelog(log_, "[id={}={}] ...", id_, stream.id);
    const Headers& headers = request.headers();
    if (iequals(headers.get("Transfer-Encoding"), "chunked")) {
        stream.framing = FRAMING_CHUNKED;
    } else if (auto length = headers.find("Content-Length"); length.has_value()) {
        stream.framing = FRAMING_CONTENT_LENGTH;
        stream.remaining = parse_decimal<uint64_t>(*length).value_or(0);
    }
    if (request.method() == "HEAD") {
        stream.flags |= HEAD_REQUEST;
    }
    // Here the head is the whole request, so it counts as sent. Otherwise finish_sent_message sets
    // the flag after the body; on_headers_complete reads it to recognise an early response.
    if (request.method() == "HEAD" || stream.framing == FRAMING_NONE ||
        (stream.framing == FRAMING_CONTENT_LENGTH && stream.remaining == 0)) {
        stream.flags |= REQUEST_FINISHED;
    }
    uint32_t stream_id = stream.id;
    // The queue takes a copy, so framing and flags must be final before this line.
    streams_.push_back(stream);
    output(to_string(request));
    return stream_id;
}

// Sends the head of the oldest stream's response and closes the stream at once when no body can
// follow. Otherwise it stays at the front for send_body_impl or send_trailer_impl to finish.
template <typename T>
Error<Http1Error> Http1Session<T>::send_response_impl(uint32_t stream_id, const Response& response) {
    if (auto error = check_oldest(stream_id); error != nullptr) {
        return error;
    }
    tracelog(log_, "[id={}={}] ...", id_, stream_id);
    Stream& stream = streams_.front();
    const Headers& headers = response.headers();
    if (iequals(headers.get("Transfer-Encoding"), "chunked")) {
        stream.framing = FRAMING_CHUNKED;
    } else {
        // A response without a usable Content-Length is treated as having length 0, so it ends
        // with its head. One with a body has to announce a length or chunked framing.
        stream.framing = FRAMING_CONTENT_LENGTH;
        stream.remaining = parse_decimal<uint64_t>(headers.get("Content-Length")).value_or(0);
    }
    output(to_string(response));

    uint32_t status = response.status_code();
    bool no_body = (status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304 ||
                   (stream.flags & HEAD_REQUEST) != 0 ||
                   (stream.framing == FRAMING_CONTENT_LENGTH && stream.remaining == 0);
    if (!no_body) {
        return nullptr;
    }
    // Takes both sides: the request asked for an upgrade and this response carries an Upgrade
    // field or names it in Connection. The stream then stays queued although the head has no body.
    bool upgrading = (stream.flags & UPGRADE_REQUESTED) != 0 &&
                     (!headers.get("Upgrade").empty() || contains_upgrade(headers.get("Connection")));
    // 100 and 103 only precede the final response, which still needs this stream.
    if (upgrading || status == 100 || status == 103) {
        return nullptr;
    }
    // The stream leaves the queue before the event, so a handler that answers the next request
    // from there passes check_oldest.
    streams_.pop_front();
    if (callbacks_.on_stream_closed != nullptr) {
        callbacks_.on_stream_closed(callbacks_.arg, stream_id, 0);
    }
    return nullptr;
}

// Appends the framed bytes to `out` and returns whether the message is now complete. Without
// chunked framing or a length, the caller's eof decides.
template <typename T>
bool Http1Session<T>::write_body(Stream& stream, Uint8View data, bool eof, std::string& out) {
    if (stream.framing == FRAMING_CHUNKED) {
        // The size is in hexadecimal: 26 bytes start with "1A". Empty data gives "0", which is the
        // last chunk, and its closing empty line is held back so that trailers can still go in
        // between.
        fmt::format_to(std::back_inserter(out), "{:X}\r\n", data.size());
        if (data.empty()) {
            stream.flags |= LAST_CHUNK_WRITTEN;
        } else {
            out.append(as_text(data));
            out.append("\r\n");
            stream.flags &= ~LAST_CHUNK_WRITTEN;
            // Data and end in one call: "hello" with eof becomes "5", "hello", "0" and an empty
            // line, each ended by CRLF. The inner call writes only the zero chunk, because its eof
            // is false.
            if (eof) {
                write_body(stream, {}, false, out);
            }
        }
        if (eof) {
            out.append("\r\n");
        }
        return eof;
    }
    out.append(as_text(data));
    if (stream.framing == FRAMING_CONTENT_LENGTH) {
        // The announced length overrides the caller's eof. With 10 bytes remaining, a piece of 4
        // leaves 6 and does not end the message, even with eof set; the next 6 do.
        eof = data.size() >= stream.remaining;
        // Limited to what remains, as the unsigned count would otherwise wrap around.
        stream.remaining -= std::min<uint64_t>(stream.remaining, data.size());
    }
    return eof;
}

// The two roles end differently. A server is done with the stream once the response has left,
// while a client still waits for the response and only marks the request as sent.
template <typename T>
void Http1Session<T>::finish_sent_message(Stream& stream) {
    if constexpr (Http1Role<T>::SERVER) {
        // Read before pop_front, which destroys the object that `stream` refers to.
        uint32_t stream_id = stream.id;
        streams_.pop_front();
        if (callbacks_.on_stream_closed != nullptr) {
            callbacks_.on_stream_closed(callbacks_.arg, stream_id, 0);
        }
    } else {
        stream.flags |= REQUEST_FINISHED;
    }
}

template <typename T>
Error<Http1Error> Http1Session<T>::send_body_impl(uint32_t stream_id, Uint8View data, bool eof) {
    if (auto error = check_oldest(stream_id); error != nullptr) {
        return error;
    }
    tracelog(log_, "[id={}={}] length={} eof={}", id_, stream_id, data.size(), eof);
    Stream& stream = streams_.front();
    std::string out;
    bool ended = write_body(stream, data, eof, out);
    output(out);
    // Comes last: on the server it removes the stream, and the close event must follow the final
    // bytes.
    if (ended) {
        finish_sent_message(stream);
    }
    return nullptr;
}

// Trailers go between the zero chunk and the empty line that ends the message. With eof false that
// line is left out, so further trailers can follow in another call.
template <typename T>
Error<Http1Error> Http1Session<T>::send_trailer_impl(uint32_t stream_id, const Headers& trailers, bool eof) {
    if (auto error = check_oldest(stream_id); error != nullptr) {
        return error;
    }
    Stream& stream = streams_.front();
    std::string out;
    // The zero chunk may have been sent already by an empty body call without eof, or by an
    // earlier call here; writing it again would put a stray "0" line among the trailers.
    if ((stream.flags & LAST_CHUNK_WRITTEN) == 0) {
        write_body(stream, {}, false, out);
    }
    stream.flags |= LAST_CHUNK_WRITTEN;
    for (const auto& [name, value] : trailers) {
        fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
    }
    if (eof) {
        out.append("\r\n");
    }
    output(out);
    if (eof) {
        finish_sent_message(stream);
    }
    return nullptr;
}

// The member templates are defined in this source file, so both roles are instantiated here for
// other sources to link against.
template class Http1Session<Http1Client>;
template class Http1Session<Http1Server>;

}  // namespace hc::http
