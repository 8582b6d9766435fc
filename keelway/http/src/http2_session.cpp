/*
 * Wraps an nghttp2 session for both the client and the server role, so that callers deal in
 * messages and body bytes instead of frames. Received bytes enter through `input_impl`; nghttp2
 * calls back synchronously, a message is built up in the stream's `pending` slot, and
 * `end_headers` hands it to the user's callbacks. Outgoing heads and bodies are only queued by the
 * submit methods and leave through `output` when `flush_impl` or the destructor runs
 * `nghttp2_session_send`. `streams_` ties both directions together, and `initialize_session` has
 * to succeed before anything else is called.
 */
#include "keelway/http/http2_session.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <event2/buffer.h>

#include "keelway/common/logger.h"
#include "h2_data_output.h"

namespace hc::http {

namespace {

const Logger log_{"H2"};
// Shared by client and server sessions, so an id in the log points to one session of either kind
// until the 32-bit counter wraps. Relaxed order is enough because only uniqueness matters.
std::atomic<uint32_t> g_next_session_id{0};

// nghttp2 returns static strings, so the view stays valid without a copy.
std::string_view strerror_text(int code) {
    return nghttp2_strerror(code);
}

// nghttp2 copies names and values, so the views may point into the caller's head.
std::vector<nghttp2_nv> make_nv(const FieldsView& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
        // `nghttp2_nv` declares its pointers as non-const although nghttp2 only reads through
        // them, hence the casts.
        nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),   // NOLINT
                                 const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),  // NOLINT
                                 name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
}

std::vector<nghttp2_nv> make_nv(const Headers& headers) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size());
    for (const auto& [name, value] : headers) {
        nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),   // NOLINT
                                 const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),  // NOLINT
                                 name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
}

}  // namespace

// There is no default case, so a compiler can warn when an enumerator is added without a text. A
// value outside the enumeration gives an empty view.
std::string_view code_text(Http2Error code) {
    switch (code) {
        case HTTP2_ERROR:
            return "HTTP/2 session error";
    }
    return {};
}

// Gives an empty view for frame types it doesn't know, such as extension frames; the log lines
// that use it then show a blank name.
std::string_view frame_type_name(uint8_t type) {
    switch (type) {
        case NGHTTP2_DATA:
            return "NGHTTP2_DATA";
        case NGHTTP2_HEADERS:
            return "NGHTTP2_HEADERS";
        case NGHTTP2_PRIORITY:
            return "NGHTTP2_PRIORITY";
        case NGHTTP2_RST_STREAM:
            return "NGHTTP2_RST_STREAM";
        case NGHTTP2_SETTINGS:
            return "NGHTTP2_SETTINGS";
        case NGHTTP2_PUSH_PROMISE:
            return "NGHTTP2_PUSH_PROMISE";
        case NGHTTP2_PING:
            return "NGHTTP2_PING";
        case NGHTTP2_GOAWAY:
            return "NGHTTP2_GOAWAY";
        case NGHTTP2_WINDOW_UPDATE:
            return "NGHTTP2_WINDOW_UPDATE";
        case NGHTTP2_CONTINUATION:
            return "NGHTTP2_CONTINUATION";
        case NGHTTP2_ALTSVC:
            return "NGHTTP2_ALTSVC";
        case NGHTTP2_ORIGIN:
            return "NGHTTP2_ORIGIN";
        case NGHTTP2_PRIORITY_UPDATE:
            return "NGHTTP2_PRIORITY_UPDATE";
        default:
            return {};
    }
}

// The table is indexed by the error code itself, so the order of its entries must follow the
// HTTP/2 code numbers. For example, 8 gives "NGHTTP2_CANCEL", while 14 is past the end and gives
// an empty view.
std::string_view error_code_name(uint32_t code) {
    static constexpr std::string_view names[] = {
        "NGHTTP2_NO_ERROR",
        "NGHTTP2_PROTOCOL_ERROR",
        "NGHTTP2_INTERNAL_ERROR",
        "NGHTTP2_FLOW_CONTROL_ERROR",
        "NGHTTP2_SETTINGS_TIMEOUT",
        "NGHTTP2_STREAM_CLOSED",
        "NGHTTP2_FRAME_SIZE_ERROR",
        "NGHTTP2_REFUSED_STREAM",
        "NGHTTP2_CANCEL",
        "NGHTTP2_COMPRESSION_ERROR",
        "NGHTTP2_CONNECT_ERROR",
        "NGHTTP2_ENHANCE_YOUR_CALM",
        "NGHTTP2_INADEQUATE_SECURITY",
        "NGHTTP2_HTTP_1_1_REQUIRED",
    };
    return code < std::size(names) ? names[code] : std::string_view{};
}

// Cuts the 8-character prefix off the table's name: code 8 becomes "CANCEL", and a code outside
// the table such as 14 becomes "unknown".
std::string_view http2_error_name(uint32_t code) {
    std::string_view name = error_code_name(code);
    // A suffix of the table's text: it stays NUL-terminated for callers that need a C string.
    return name.empty() ? std::string_view{"unknown"} : name.substr(std::string_view{"NGHTTP2_"}.size());
}

// The buffer is created by `body_stream` on first use, so it is still null for a stream that never
// had a body submitted. Body bytes not yet sent are dropped with it.
template <typename T>
Http2Session<T>::Stream::~Stream() {
    if (buffer != nullptr) {
        evbuffer_free(buffer);
    }
}

template <typename T>
Http2Session<T>::Http2Session(const Http2Settings& settings, const Callbacks& callbacks)
    : settings_(settings), id_(g_next_session_id.fetch_add(1, std::memory_order_relaxed)), callbacks_(callbacks) {}

// Reports each remaining stream as cancelled, then sends a last GOAWAY. Both steps call out
// through `callbacks_` or `output`, so whatever they reach must still be alive while the session
// is destroyed.
template <typename T>
Http2Session<T>::~Http2Session() {
    if (session_ == nullptr) {
        return;
    }
    // Must be set before the final send: nghttp2 may close streams while sending GOAWAY, and
    // `on_stream_close` would otherwise fail on streams that are no longer in the map and abort
    // the send.
    destroying_ = true;
    // The map is emptied before the callbacks run, so a callback that calls back into the session
    // finds none of these streams and can't disturb the loop.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [stream_id, stream] : streams) {
        if (callbacks_.on_stream_closed != nullptr) {
            callbacks_.on_stream_closed(callbacks_.arg, stream_id, NGHTTP2_CANCEL);
        }
    }
    // Frees the queued bodies before the last flush; a DATA source that is still asked for bytes
    // then finds no stream in `on_data_source_read`.
    streams.clear();
    std::string_view func = "~Http2Session";
    // This only queues the GOAWAY with `goaway_error_`; the send below puts it on the wire. A
    // destructor can't return an error, so failures of either step are just logged.
    if (int rv = nghttp2_session_terminate_session(session_, goaway_error_); rv != 0) {
        if (log_.is_enabled(LOG_LEVEL_DEBUG)) {
            log_.log(LOG_LEVEL_DEBUG, "{}: [{}] Couldn't terminate session: {} ({})", func, id_, strerror_text(rv), rv);
        }
    }
    if (int rv = nghttp2_session_send(session_); rv != 0) {
        if (log_.is_enabled(LOG_LEVEL_DEBUG)) {
            log_.log(LOG_LEVEL_DEBUG, "{}: [{}] Couldn't flush session: {} ({})", func, id_, strerror_text(rv), rv);
        }
    }
    nghttp2_session_del(session_);
}

// Creates the nghttp2 session for the role T and queues the first SETTINGS, which leave with the
// next flush. On each failure path `session_` ends up null, which lets the destructor return at
// once.
template <typename T>
Error<Http2Error> Http2Session<T>::initialize_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("Couldn't create session: {} ({})", strerror_text(rv), rv));
    }
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &on_begin_frame);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &on_invalid_frame_recv);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    nghttp2_session_callbacks_set_send_callback(cbs, &on_send);
    nghttp2_session_callbacks_set_error_callback2(cbs, &on_error);
    // nghttp2 calls this only for frames that `on_data_source_read` marked as NO_COPY. Both places
    // test the same setting, and they have to stay in step.
    if (settings_.data_by_reference) {
        nghttp2_session_callbacks_set_send_data_callback(cbs, &on_send_data);
    }

    nghttp2_option* option = nullptr;
    if (int rv = nghttp2_option_new(&option); rv != 0) {
        nghttp2_session_callbacks_del(cbs);
        return make_error(HTTP2_ERROR, fmt::format("Couldn't create session: {} ({})", strerror_text(rv), rv));
    }
    // Leaves no room for streams reserved by PUSH_PROMISE, which covers the time before the peer
    // has acknowledged ENABLE_PUSH 0.
    nghttp2_option_set_max_reserved_remote_streams(option, 0);
    // In this mode the caller has to report the bytes it has handled through the consume methods;
    // otherwise the peer's send window runs out and its bodies stall.
    if (!settings_.auto_window_update) {
        nghttp2_option_set_no_auto_window_update(option, 1);
    }
    // `this` becomes the user data that the static callbacks cast back, so the object must keep
    // its address for as long as the session lives.
    int rv = Http2Role<T>::SERVER ? nghttp2_session_server_new2(&session_, cbs, this, option)
                                  : nghttp2_session_client_new2(&session_, cbs, this, option);
    // The new session has taken its own copy of the options and callbacks, so both helpers are
    // freed whether or not the creation worked.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        return make_error(HTTP2_ERROR, fmt::format("Couldn't create session: {} ({})", strerror_text(rv), rv));
    }
    if (auto error = submit_settings_impl(); error != nullptr) {
        // The pointer is reset together with the deletion, as the destructor would otherwise
        // delete the session a second time.
        nghttp2_session_del(session_);
        session_ = nullptr;
        return make_error(HTTP2_ERROR, "", error);
    }
    settings_submitted_ = true;
    return nullptr;
}

// Queues the SETTINGS frame and then sizes the connection window, which SETTINGS cannot change.
template <typename T>
Error<Http2Error> Http2Session<T>::submit_settings_impl() {
    // The header list size announced here is only advice to the peer; `on_header` does the
    // counting that enforces a limit on what arrives.
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, settings_.header_table_size},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_window_size},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
    };
    if (int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)); rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("Couldn't submit settings: {} ({})", strerror_text(rv), rv));
    }
    // Stream 0 stands for the whole connection. Its window starts at 65535 bytes, and a larger
    // size is reached with a WINDOW_UPDATE: 1048576 would queue an increment of 983041.
    if (int rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                       static_cast<int32_t>(settings_.connection_window_size));
        rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("Couldn't set session window size: {} ({})", strerror_text(rv), rv));
    }
    return nullptr;
}

// The pointer is borrowed from `streams_` and is valid until the entry is erased, which
// `on_stream_close` does.
template <typename T>
typename Http2Session<T>::Stream* Http2Session<T>::find_stream(uint32_t stream_id) {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
}

// `end_` is fed by `on_frame_recv` and `on_frame_send`, so `input_impl` and `flush_impl` can both
// report that the session has ended, whichever side sent the GOAWAY.
template <typename T>
Error<Http2Error> Http2Session<T>::end_error() {
    std::optional<uint32_t> code = end_.check(session_);
    if (!code.has_value()) {
        return nullptr;
    }
    return make_error(HTTP2_ERROR, fmt::format("Session is over: GOAWAY {} {}",
                                               end_.connection_error() ? "sent" : "received", http2_error_name(*code)));
}

// The early return avoids four window queries when tracing is off. nghttp2 answers -1 for a stream
// it doesn't know, and so for id 0, which is logged after a connection-level WINDOW_UPDATE.
template <typename T>
void Http2Session<T>::log_windows(std::string_view where, uint32_t stream_id) {
    if (!log_.is_enabled(LOG_LEVEL_TRACE)) {
        return;
    }
    auto sid = static_cast<int32_t>(stream_id);
    log_.log(LOG_LEVEL_TRACE, "{}: [{}-{}] Remote window size: session={} stream={}", where, id_, stream_id,
             nghttp2_session_get_remote_window_size(session_),
             nghttp2_session_get_stream_remote_window_size(session_, sid));
    log_.log(LOG_LEVEL_TRACE, "{}: [{}-{}] Local window size: session={} stream={}", where, id_, stream_id,
             nghttp2_session_get_local_window_size(session_),
             nghttp2_session_get_stream_local_window_size(session_, sid));
}

// Returns the number of bytes nghttp2 consumed. The user's callbacks run inside this call, and
// answers that nghttp2 produces itself, such as a SETTINGS acknowledgement, are only queued, so a
// flush should follow.
template <typename T>
Result<size_t, Http2Error> Http2Session<T>::input_impl(Uint8View data) {
    tracelog(log_, "[{}] Length={}", id_, data.size());
    ssize_t rv = nghttp2_session_mem_recv(session_, data.data(), data.size());
    if (rv < 0) {
        return make_error(HTTP2_ERROR, fmt::format("{} ({})", strerror_text(static_cast<int>(rv)), rv));
    }
    // Checked after the bytes were processed: callbacks for frames in this input may already have
    // run even though an error is returned.
    if (auto error = end_error(); error != nullptr) {
        return error;
    }
    return static_cast<size_t>(rv);
}

// Queues the request head, opens the bookkeeping entry for its stream and returns the stream's id.
// The head is sent by the next flush.
template <typename T>
Result<uint32_t, Http2Error> Http2Session<T>::submit_request_impl(const Request& request, bool eof) {
    std::vector<nghttp2_nv> nva = make_nv(request.all_fields());
    uint32_t next = nghttp2_session_get_next_stream_id(session_);
    // Setting the id nghttp2 would use anyway changes nothing while ids remain. Once they are used
    // up, the next id is reported as 2^31, the cast turns it negative, and nghttp2 rejects it, so
    // the request fails here with a clear error.
    if (int rv = nghttp2_session_set_next_stream_id(session_, static_cast<int32_t>(next)); rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("Couldn't set stream ID: {} ({})", strerror_text(rv), rv));
    }
    bool head = request.method() == "HEAD";
    // A HEAD request carries no body, so its head ends the stream even when the caller passed
    // `eof` as false.
    bool end = eof || head;
    int32_t stream_id = 0;
    if (end) {
        // The id -1 asks nghttp2 to open a new stream and return its id.
        stream_id =
            nghttp2_submit_headers(session_, NGHTTP2_FLAG_END_STREAM, -1, nullptr, nva.data(), nva.size(), nullptr);
    } else {
        // A body follows: the DATA source goes with the head, because nghttp2 takes DATA only for a
        // stream it has opened, and the stream opens when the head is sent. It waits for `submit_body`.
        nghttp2_data_provider provider{};
        provider.read_callback = &on_data_source_read;
        stream_id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    }
    // Both submit calls return either the new stream id or a negative nghttp2 error code.
    if (stream_id < 0) {
        return make_error(HTTP2_ERROR,
                          fmt::format("Couldn't submit request: {} ({})", strerror_text(stream_id), stream_id));
    }
    auto stream = std::make_unique<Stream>();
    // A GET with `eof` gets EOF_SUBMITTED alone. A POST without it gets DATA_PROVIDER_SUBMITTED
    // alone, which stops `schedule_body` from attaching a second source.
    stream->flags = (head ? HEAD_REQUEST : 0U) | (eof ? EOF_SUBMITTED : 0U) | (end ? 0U : DATA_PROVIDER_SUBMITTED);
    // The entry has to exist before the flush, since `on_data_source_read` looks the stream up as
    // soon as nghttp2 asks for body bytes.
    streams_.emplace(static_cast<uint32_t>(stream_id), std::move(stream));
    return static_cast<uint32_t>(stream_id);
}

// Needs the entry made by `on_begin_headers`, so it fails once the stream has closed. Unlike a
// request, the head gets no DATA source here; `schedule_body` attaches one with the first piece of
// body.
template <typename T>
Error<Http2Error> Http2Session<T>::submit_response_impl(uint32_t stream_id, const Response& response, bool eof) {
    Stream* stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(HTTP2_ERROR, "Stream not found");
    }
    std::vector<nghttp2_nv> nva = make_nv(response.all_fields());
    // The answer to a HEAD request must not carry a body, so END_STREAM goes out with the head
    // whatever the caller passed. `end_headers` recorded the method in this flag.
    bool end = eof || (stream->flags & HEAD_REQUEST) != 0;
    int rv = nghttp2_submit_headers(session_, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                                    static_cast<int32_t>(stream_id), nullptr, nva.data(), nva.size(), nullptr);
    if (rv < 0) {
        return make_error(HTTP2_ERROR, fmt::format("{} ({})", strerror_text(rv), rv));
    }
    if (end) {
        stream->flags |= EOF_SUBMITTED;
    }
    return nullptr;
}

// Common first step of both body methods: finds the stream, creates its buffer on first use and
// records whether more body will come. The flag follows the latest call, so `eof` belongs to the
// piece being added now.
template <typename T>
Result<typename Http2Session<T>::Stream*, Http2Error> Http2Session<T>::body_stream(uint32_t stream_id, bool eof) {
    Stream* stream = find_stream(stream_id);
    if (stream == nullptr) {
        return make_error(HTTP2_ERROR, "Stream not found");
    }
    if (stream->buffer == nullptr) {
        stream->buffer = evbuffer_new();
        if (stream->buffer == nullptr) {
            return make_error(HTTP2_ERROR, "Couldn't push data in buffer");
        }
    }
    if (eof) {
        stream->flags |= EOF_SUBMITTED;
    } else {
        stream->flags &= ~EOF_SUBMITTED;
    }
    return stream;
}

template <typename T>
Error<Http2Error> Http2Session<T>::submit_body_impl(uint32_t stream_id, Uint8View data, bool eof) {
    tracelog(log_, "[{}-{}] Length={} eof={}", id_, stream_id, data.size(), eof);
    auto found = body_stream(stream_id, eof);
    if (found.has_error()) {
        return found.error();
    }
    Stream* stream = found.value();
    // The bytes are copied, so the caller may reuse its memory at once. Empty data is valid:
    // together with `eof` it leads to an empty DATA frame that ends the stream.
    if (!data.empty() && evbuffer_add(stream->buffer, data.data(), data.size()) != 0) {
        return make_error(HTTP2_ERROR, "Couldn't push data in buffer");
    }
    return schedule_body(stream_id, *stream);
}

// Takes the body over by moving the evbuffer's chains instead of copying bytes, which leaves
// `body` empty on success. That is why its length is logged first.
template <typename T>
Error<Http2Error> Http2Session<T>::submit_body_chains_impl(uint32_t stream_id, evbuffer* body, bool eof) {
    tracelog(log_, "[{}-{}] Length={} eof={}", id_, stream_id, evbuffer_get_length(body), eof);
    auto found = body_stream(stream_id, eof);
    if (found.has_error()) {
        return found.error();
    }
    Stream* stream = found.value();
    if (evbuffer_add_buffer(stream->buffer, body) != 0) {
        return make_error(HTTP2_ERROR, "Couldn't push data in buffer");
    }
    return schedule_body(stream_id, *stream);
}

// Makes sure nghttp2 will ask for the new bytes. Take a response sent as "abc" and then "de": the
// first call attaches the source, the flush sends 3 bytes, the next read finds nothing and defers,
// and the second call resumes it. If the source has not deferred yet, nothing needs doing.
template <typename T>
Error<Http2Error> Http2Session<T>::schedule_body(uint32_t stream_id, Stream& stream) {
    int rv = 0;
    if ((stream.flags & DATA_PROVIDER_SUBMITTED) == 0) {
        nghttp2_data_provider provider{};
        provider.read_callback = &on_data_source_read;
        // END_STREAM does not mark the first frame; nghttp2 sets it on the DATA frame for which
        // the read callback reports EOF. A stream can hold only one source at a time, hence the
        // flag set below.
        rv = nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, static_cast<int32_t>(stream_id), &provider);
        if (rv == 0) {
            stream.flags |= DATA_PROVIDER_SUBMITTED;
        }
    } else if ((stream.flags & DATA_DEFERRED) != 0) {
        // Only a source that deferred itself can be resumed; one still queued reads the new data anyway.
        rv = nghttp2_session_resume_data(session_, static_cast<int32_t>(stream_id));
        // Cleared only on success, because nghttp2 refuses to resume a source that isn't deferred.
        if (rv == 0) {
            stream.flags &= ~DATA_DEFERRED;
        }
    }
    if (rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("Couldn't schedule data to send: {} ({})", strerror_text(rv), rv));
    }
    return nullptr;
}

// nghttp2 sends trailers as a HEADERS frame with END_STREAM, so this side can't send body on the
// stream after them.
template <typename T>
Error<Http2Error> Http2Session<T>::submit_trailer_impl(uint32_t stream_id, const Headers& trailers) {
    std::vector<nghttp2_nv> nva = make_nv(trailers);
    if (int rv = nghttp2_submit_trailer(session_, static_cast<int32_t>(stream_id), nva.data(), nva.size()); rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("{} ({})", strerror_text(rv), rv));
    }
    return nullptr;
}

// Only queues the RST_STREAM. The entry stays in `streams_` until nghttp2 closes the stream and
// calls `on_stream_close`.
template <typename T>
Error<Http2Error> Http2Session<T>::reset_stream_impl(uint32_t stream_id, uint32_t error_code) {
    dbglog(log_, "[{}-{}] Error={}", id_, stream_id, error_code_name(error_code));
    if (int rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, static_cast<int32_t>(stream_id), error_code);
        rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("{} ({})", strerror_text(rv), rv));
    }
    return nullptr;
}

// With automatic updates nghttp2 returns the window by itself and would refuse this call, so it
// counts as done. Otherwise nghttp2 queues a WINDOW_UPDATE once enough bytes have been consumed,
// and a flush sends it.
template <typename T>
Error<Http2Error> Http2Session<T>::consume_connection_impl(size_t size) {
    if (settings_.auto_window_update) {
        return nullptr;
    }
    if (int rv = nghttp2_session_consume_connection(session_, size); rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("{} ({})", strerror_text(rv), rv));
    }
    tracelog(log_, "[{}] Remote window size: {}", id_, nghttp2_session_get_remote_window_size(session_));
    tracelog(log_, "[{}] Local window size: {}", id_, nghttp2_session_get_local_window_size(session_));
    return nullptr;
}

// Body bytes count against both the stream's and the connection's window, so this credits both.
// After handling 1000 bytes, one call with 1000 is enough; reporting them to
// `consume_connection_impl` as well would credit the connection twice.
template <typename T>
Error<Http2Error> Http2Session<T>::consume_stream_impl(uint32_t stream_id, size_t size) {
    if (settings_.auto_window_update) {
        return nullptr;
    }
    if (auto error = consume_connection_impl(size); error != nullptr) {
        return make_error(HTTP2_ERROR, "Couldn't consume connection", error);
    }
    if (int rv = nghttp2_session_consume_stream(session_, static_cast<int32_t>(stream_id), size); rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("Couldn't consume stream: {} ({})", strerror_text(rv), rv));
    }
    log_windows("consume_stream", stream_id);
    return nullptr;
}

// Writes out what nghttp2 has queued, as far as flow control allows, pulling body bytes through
// `on_data_source_read`. An error from `end_error` doesn't mean that nothing was sent: the GOAWAY
// it reports may have left in this very call.
template <typename T>
Error<Http2Error> Http2Session<T>::flush_impl() {
    if (int rv = nghttp2_session_send(session_); rv != 0) {
        return make_error(HTTP2_ERROR, fmt::format("{} ({})", strerror_text(rv), rv));
    }
    return end_error();
}

// nghttp2 calls this when it is about to build a DATA frame and has room for up to `length` bytes.
// With 20000 bytes queued and a `length` of 16384, the first call takes 16384 and the second the
// remaining 3616, which carries the EOF flag if `eof` was submitted.
template <typename T>
ssize_t Http2Session<T>::on_data_source_read(nghttp2_session* /*session*/, int32_t stream_id, uint8_t* buf,
                                             size_t length, uint32_t* data_flags, nghttp2_data_source* /*source*/,
                                             void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    auto id = static_cast<uint32_t>(stream_id);
    Stream* stream = self->find_stream(id);
    if (stream == nullptr) {
        warnlog(log_, "[{}-{}] Stream not found", self->id_, id);
        // This code makes nghttp2 reset the one stream; the rest of the session goes on.
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    bool eof = (stream->flags & EOF_SUBMITTED) != 0;
    // `taken` counts bytes promised to nghttp2 but not yet written, which are still in the buffer.
    // Without the subtraction they would be promised twice when data is sent by reference.
    size_t available = stream->buffer != nullptr ? evbuffer_get_length(stream->buffer) - stream->taken : 0;
    if (available == 0 && !eof) {
        tracelog(log_, "[{}-{}] No work on current buffer", self->id_, id);
        // Tells `schedule_body` that the source is asleep and has to be resumed when more data
        // arrives.
        stream->flags |= DATA_DEFERRED;
        return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, available);
    if (self->settings_.data_by_reference) {
        stream->taken += n;  // sent from the buffer in on_send_data
        *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    } else if (n > 0 && evbuffer_remove(stream->buffer, buf, n) != static_cast<int>(n)) {
        dbglog(log_, "[{}-{}] Couldn't read buffer", self->id_, id);
        return NGHTTP2_ERR_BUFFER_ERROR;
    }
    // EOF is set only when this frame takes the last byte. With an empty buffer and `eof` set, n
    // is 0 and an empty DATA frame closes this side of the stream.
    if (eof && n == available) {
        tracelog(log_, "[{}-{}] No data left in buffers -- set eof flag", self->id_, id);
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    // Reports bytes taken for a frame, which is before they are written to the output; n can be 0.
    // Nothing touches `stream` after this call.
    if (self->callbacks_.on_data_sent != nullptr) {
        self->callbacks_.on_data_sent(self->callbacks_.arg, id, n);
    }
    return static_cast<ssize_t>(n);
}

// Writes one DATA frame whose bytes were only promised by `on_data_source_read`. The callback has
// to output the complete frame itself, in the order head, payload, padding, since `on_send` isn't
// used for it.
template <typename T>
int Http2Session<T>::on_send_data(nghttp2_session* /*session*/, nghttp2_frame* frame, const uint8_t* framehd,
                                  size_t length, nghttp2_data_source* /*source*/, void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    Stream* stream = self->find_stream(static_cast<uint32_t>(frame->hd.stream_id));
    if (stream == nullptr) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    auto out = [self](const uint8_t* data, size_t size) { self->output(data, size); };
    output_data_head(*frame, framehd, out);
    // The frame's bytes are the oldest promised ones, at the buffer's front.
    if (length > stream->taken || !output_buffer_front(stream->buffer, length, out)) {
        // The frame head is already out, so a missing payload can't be repaired by resetting the
        // stream. This code is fatal and ends the whole send.
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Keeps `taken` equal to the bytes still promised, so the next read computes `available`
    // correctly.
    stream->taken -= length;
    output_data_padding(*frame, out);
    return 0;
}

template <typename T>
int Http2Session<T>::on_begin_frame(nghttp2_session* /*session*/, const nghttp2_frame_hd* hd, void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    tracelog(log_, "[{}-{}] {}", self->id_, hd->stream_id, frame_type_name(hd->type));
    return 0;
}

// Starts an empty message for each header block, be it a request, an interim or final response, or
// trailers. On a server this is also where the stream's entry is created; on a client
// `submit_request_impl` has already done it.
template <typename T>
int Http2Session<T>::on_begin_headers(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    auto id = static_cast<uint32_t>(frame->hd.stream_id);
    auto& slot = self->streams_[id];
    if (slot == nullptr) {
        slot = std::make_unique<Stream>();
    }
    // A message still pending means the previous block was not handed over by `end_headers`.
    // Mixing two blocks would corrupt the message, so the session fails.
    if (slot->pending.has_value()) {
        warnlog(log_, "[{}-{}] Another headers is already in progress: {}", self->id_, id, log_string(*slot->pending));
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    slot->pending.emplace(HTTP_2_0);
    // Restarts the size count, so trailers are measured apart from the head before them.
    slot->head_size = 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
        slot->pending->headers().reserve(frame->headers.nvlen);
    }
    return 0;
}

// Called once for each decoded field, in order; it adds the field to the message opened by
// `on_begin_headers`.
template <typename T>
int Http2Session<T>::on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame, const uint8_t* name,
                               size_t namelen, const uint8_t* value, size_t valuelen, uint8_t /*flags*/,
                               void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    auto id = static_cast<uint32_t>(frame->hd.stream_id);
    Stream* stream = self->find_stream(id);
    if (stream == nullptr) {
        warnlog(log_, "[{}-{}] Stream not found", self->id_, id);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (!stream->pending.has_value()) {
        warnlog(log_, "[{}-{}] Stream has no pending message", self->id_, id);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (!count_header_field(stream->head_size, namelen, valuelen)) {
        // nghttp2 resets the stream and decodes the rest of the block without us.
        dbglog(log_, "[{}-{}] Header list exceeds {} bytes", self->id_, id, MAX_HEADER_LIST_SIZE);
        // Without a pending message `end_headers` returns early, so a cut-off head never reaches
        // the user.
        stream->pending.reset();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& message = *stream->pending;
    // Chosen at compile time, because request and response messages have different setters.
    // Pseudo-fields go to those setters, and other names are stored as ordinary headers.
    if constexpr (Http2Role<T>::SERVER) {
        if (n == ":authority") {
            message.set_authority(std::string(v));
        } else if (n == ":method") {
            message.set_method(std::string(v));
        } else if (n == ":scheme") {
            message.set_scheme(std::string(v));
        } else if (n == ":path") {
            message.set_path(std::string(v));
        } else {
            message.headers().put(std::string(n), std::string(v));
        }
    } else {
        if (n == ":status") {
            auto status = parse_decimal<uint32_t>(v);
            if (!status.has_value()) {
                dbglog(log_, "[{}-{}] Couldn't parse status code: {}", self->id_, id, v);
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            message.set_status_code(*status);
        } else {
            message.headers().put(std::string(n), std::string(v));
        }
    }
    return 0;
}

// Decides what a finished header block is and passes it on. On a client, blocks with status 103,
// then 200, then one more give `on_response` twice and `on_trailers` once.
template <typename T>
int Http2Session<T>::end_headers(uint32_t stream_id, Stream& stream, bool end_stream) {
    if (!stream.pending.has_value()) {
        return 0;
    }
    auto message = std::move(*stream.pending);
    // The slot is freed before any callback runs, since `on_begin_headers` rejects the stream's
    // next block while it is occupied.
    stream.pending.reset();
    message.headers().set_has_body(!end_stream);
    if ((stream.flags & FINAL_HEAD) != 0) {
        if (callbacks_.on_trailers != nullptr) {
            callbacks_.on_trailers(callbacks_.arg, stream_id, message.take_headers());
        }
        return 0;
    }
    if constexpr (Http2Role<T>::SERVER) {
        // The flags are set before `on_request`, because the callback may answer at once and
        // `submit_response_impl` reads HEAD_REQUEST.
        stream.flags |= FINAL_HEAD;
        if (message.method() == "HEAD") {
            stream.flags |= HEAD_REQUEST;
        } else {
            stream.flags &= ~HEAD_REQUEST;
        }
        if (callbacks_.on_request != nullptr) {
            callbacks_.on_request(callbacks_.arg, stream_id, std::move(message));
        }
    } else {
        // Statuses below 200 are interim and another head follows, so they leave FINAL_HEAD unset;
        // otherwise the real response would be taken for trailers.
        if (message.status_code() >= 200) {
            stream.flags |= FINAL_HEAD;
        }
        if (callbacks_.on_response != nullptr) {
            callbacks_.on_response(callbacks_.arg, stream_id, std::move(message));
        }
    }
    return 0;
}

// Runs once a frame is complete. The content of a DATA frame has already gone through
// `on_data_chunk_recv` by then, so only the end of the stream is left to report.
template <typename T>
int Http2Session<T>::on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    auto id = static_cast<uint32_t>(frame->hd.stream_id);
    switch (frame->hd.type) {
        case NGHTTP2_DATA:
        case NGHTTP2_HEADERS:
        case NGHTTP2_PUSH_PROMISE: {
            Stream* stream = self->find_stream(id);
            if (stream == nullptr) {
                dbglog(log_, "[{}-{}] Stream not found", self->id_, id);
                return 0;
            }
            if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
                // Comes before the END_STREAM check so that a request without a body is reported
                // as `on_request` first and `on_stream_finished` after it. `stream` isn't used
                // again, as the callback may change the session.
                self->end_headers(id, *stream, (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
            }
            if (frame->hd.type != NGHTTP2_PUSH_PROMISE && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                if (log_.is_enabled(LOG_LEVEL_TRACE)) {
                    log_.log(LOG_LEVEL_TRACE, "{}: [{}-{}] ...", std::string_view{"on_end_stream"}, self->id_, id);
                }
                if (self->callbacks_.on_stream_finished != nullptr) {
                    self->callbacks_.on_stream_finished(self->callbacks_.arg, id);
                }
            }
            if (frame->hd.type == NGHTTP2_DATA) {
                self->log_windows("on_frame_recv", id);
            }
            break;
        }
        case NGHTTP2_GOAWAY:
            // Recorded before the callback, so `input_impl` can return the end of the session once
            // nghttp2 is done with the input.
            self->end_.frame_received(*frame);
            if (self->callbacks_.on_close != nullptr) {
                self->callbacks_.on_close(self->callbacks_.arg, frame->goaway.error_code);
            }
            break;
        case NGHTTP2_WINDOW_UPDATE:
            tracelog(log_, "[{}-{}] Received window update: increment={}", self->id_, id,
                     frame->window_update.window_size_increment);
            // Id 0 is the connection's window; it is logged below but not passed on, because the
            // callback is about a single stream.
            if (id != 0 && frame->window_update.window_size_increment >= 1 &&
                self->callbacks_.on_window_update != nullptr) {
                self->callbacks_.on_window_update(self->callbacks_.arg, id,
                                                  static_cast<uint32_t>(frame->window_update.window_size_increment));
            }
            self->log_windows("on_frame_recv", id);
            break;
        default:
            break;
    }
    return 0;
}

template <typename T>
int Http2Session<T>::on_frame_send(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    auto id = static_cast<uint32_t>(frame->hd.stream_id);
    // Sees frames that nghttp2 creates by itself too, such as a GOAWAY after a protocol error by
    // the peer, which `flush_impl` then reports.
    self->end_.frame_sent(*frame);
    tracelog(log_, "[{}-{}] {}", self->id_, id, frame_type_name(frame->hd.type));
    if (frame->hd.type == NGHTTP2_DATA) {
        self->log_windows("on_frame_send", id);
    } else if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
        tracelog(log_, "[{}-{}] Sent window update: increment={}", self->id_, id,
                 frame->window_update.window_size_increment);
    }
    return 0;
}

// Only logs. nghttp2 itself answers the bad frame with RST_STREAM or GOAWAY, and returning 0 lets
// it go on.
template <typename T>
int Http2Session<T>::on_invalid_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame, int error_code,
                                           void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    dbglog(log_, "[{}-{}] {} ({})", self->id_, frame->hd.stream_id, strerror_text(error_code), error_code);
    return 0;
}

// May run several times for one DATA frame. `data` points into nghttp2's input and is valid only
// during the call, so `on_body` has to copy what it wants to keep.
template <typename T>
int Http2Session<T>::on_data_chunk_recv(nghttp2_session* /*session*/, uint8_t /*flags*/, int32_t stream_id,
                                        const uint8_t* data, size_t len, void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    auto id = static_cast<uint32_t>(stream_id);
    if (self->find_stream(id) == nullptr) {
        warnlog(log_, "[{}-{}] Stream not found", self->id_, id);
        // A nonzero result stops the parser, and `input_impl` returns an error for the whole
        // session.
        return NGHTTP2_ERR_INVALID_STATE;
    }
    if (self->callbacks_.on_body != nullptr) {
        self->callbacks_.on_body(self->callbacks_.arg, id, data, len);
    }
    return 0;
}

template <typename T>
int Http2Session<T>::on_stream_close(nghttp2_session* /*session*/, int32_t stream_id, uint32_t error_code,
                                     void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    auto id = static_cast<uint32_t>(stream_id);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) {
        if (self->destroying_) {
            return 0;  // already reported as cancelled; the GOAWAY must still leave
        }
        warnlog(log_, "[{}-{}] Stream not found", self->id_, id);
        return NGHTTP2_ERR_INVALID_STATE;
    }
    // The entry is taken out before the callback, so a user who submits to this id from there gets
    // "Stream not found". The local pointer keeps the stream and its buffer alive until the
    // callback has returned.
    std::unique_ptr<Stream> stream = std::move(it->second);
    self->streams_.erase(it);
    if (self->callbacks_.on_stream_closed != nullptr) {
        self->callbacks_.on_stream_closed(self->callbacks_.arg, id, error_code);
    }
    return 0;
}

template <typename T>
ssize_t Http2Session<T>::on_send(nghttp2_session* /*session*/, const uint8_t* data, size_t length, int /*flags*/,
                                 void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    tracelog(log_, "[{}] length={}", self->id_, length);
    self->output(data, length);
    // Reports the full length each time, so nghttp2 never sees a blocked connection and keeps
    // sending; `output` has to accept whatever it is given.
    return static_cast<ssize_t>(length);
}

template <typename T>
int Http2Session<T>::on_error(nghttp2_session* /*session*/, int /*lib_error_code*/, const char* msg, size_t len,
                              void* user_data) {
    auto* self = static_cast<Http2Session*>(user_data);
    dbglog(log_, "[{}] {}", self->id_, std::string_view(msg, len));
    return 0;
}

// Construction is split in two so that a failed setup can be returned as an error. The object
// lives on the heap because nghttp2 keeps its address, and on failure its destructor finds a null
// session and does nothing more.
Result<std::unique_ptr<Http2Client>, Http2Error> Http2Client::make(const Http2Settings& settings,
                                                                   const Callbacks& callbacks) {
    std::unique_ptr<Http2Client> client(new Http2Client(settings, callbacks));
    if (auto error = client->initialize_session(); error != nullptr) {
        return error;
    }
    return client;
}

Result<std::unique_ptr<Http2Server>, Http2Error> Http2Server::make(const Http2Settings& settings,
                                                                   const Callbacks& callbacks) {
    std::unique_ptr<Http2Server> server(new Http2Server(settings, callbacks));
    if (auto error = server->initialize_session(); error != nullptr) {
        return error;
    }
    return server;
}

// The template's members are defined in this source file, so other sources can link only to the
// roles instantiated here. A new role needs its own line.
template class Http2Session<Http2Client>;
template class Http2Session<Http2Server>;

}  // namespace hc::http
