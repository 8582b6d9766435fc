// HTTP/2 mode of the codec: one client connection over nghttp2. Automatic window
// updates are off: the connection window is given back as data arrives, a stream's
// window only when the owner has passed its data on.
#include <algorithm>
#include <unordered_map>

#include <event2/buffer.h>
#include <nghttp2/nghttp2.h>

#include "keelway/common/common_utils.h"
#include "keelway/common/logger.h"
#include "keelway/http/headers.h"
#include "keelway/http/http2_session.h"
#include "keelway/http/http2_end.h"
#include "h2_data_output.h"
#include "http_codec_internal.h"

namespace hc {

namespace {
// Drives an nghttp2 client session and turns what it reports into session events. Input goes
// through http2_input into the library, whose callbacks keep per-stream state in
// Http2State::streams and raise the events. Output is first submitted to the library and leaves in
// flush(), through send_data for DATA frames, whose bytes wait in the stream's HttpSendQueue, and
// through on_send for the rest. Flags in Http2State keep a nested flush out of the one in progress
// and decide when the session's end may be reported. http2_init comes first, then
// http_session_send_settings ahead of other frames, and http2_close last.
const Logger log_{"HTTP2"};

constexpr int32_t CONNECTION_WINDOW = 8 * 1024 * 1024;
constexpr int32_t MAX_RECV_WINDOW = 4 * 1024 * 1024;
}  // namespace

// Bytes of one stream on their way out, in sending order: the promised front of buffer, the rest
// of buffer, the promised front of view, the rest of view. A byte is promised once
// data_source_readcb has counted it into a frame length; it leaves later, in send_data. taken must
// stay within buffer's length and view_taken within view_size, or the subtraction in available()
// would wrap around.
struct HttpSendQueue {
    evbuffer* buffer = evbuffer_new();
    bool eof_requested = false;
    // Set once the library has been given a data provider for the stream; later sends wake that
    // one up instead of submitting another.
    bool provider_submitted = false;
    // Bytes of `buffer` promised to DATA frames that have not left yet.
    size_t taken = 0;
    // While http2_send_data flushes, the caller's bytes that are not queued yet: they
    // follow everything in `buffer`, and what does not leave during that flush is
    // queued afterwards.
    const uint8_t* view = nullptr;
    size_t view_size = 0;
    size_t view_taken = 0;

    // Bytes not yet promised: 100 in buffer with 40 taken and a view of 50 with 20 taken give 90.
    size_t available() const { return evbuffer_get_length(buffer) - taken + view_size - view_taken; }
    // Queues the caller's bytes that did not leave; the promised ones join the promised front.
    int spill_view() {
        // The whole view is copied, promised part included, so that taken can grow by view_taken
        // and still describe one unbroken front. This works because data_source_readcb promises
        // view bytes only after all of buffer. With an empty buffer and 30 of 100 view bytes
        // promised, the result is 100 queued and 30 taken.
        int rv = view_size > 0 ? evbuffer_add(buffer, view, view_size) : 0;
        taken += view_taken;
        view = nullptr;
        view_size = 0;
        view_taken = 0;
        return rv;
    }

    HttpSendQueue() = default;
    HttpSendQueue(const HttpSendQueue&) = delete;
    HttpSendQueue& operator=(const HttpSendQueue&) = delete;
    ~HttpSendQueue() { evbuffer_free(buffer); }
};

void HttpSendQueueDeleter::operator()(HttpSendQueue* queue) const {
    delete queue;  // NOLINT(cppcoreguidelines-owning-memory)
}

struct Http2State {
    nghttp2_session* ng = nullptr;
    // Entries come from http2_send_headers or on_begin_headers and go in on_stream_close, along
    // with their send queue; http2_close takes what is left.
    std::unordered_map<int32_t, std::unique_ptr<HttpStream>> streams;
    bool flushing = false;
    bool flush_again = false;
    // While the library reads: a flush from its callbacks is part of that input.
    bool in_input = false;
    // Set by http2_close so that the GOAWAY it sends is not reported as a session end.
    bool closing = false;
    http::Http2EndWatch end;
    bool end_reported = false;

    Http2State() = default;
    Http2State(const Http2State&) = delete;
    Http2State& operator=(const Http2State&) = delete;
    ~Http2State() { nghttp2_session_del(ng); }
};

void Http2StateDeleter::operator()(Http2State* state) const {
    delete state;  // NOLINT(cppcoreguidelines-owning-memory)
}

namespace {

HttpSession* session_of(void* user_data) {
    return static_cast<HttpSession*>(user_data);
}

// Returns null for a stream that is unknown or already closed. An event can close streams, so look
// the stream up again after raising one.
HttpStream* find_stream(HttpSession* session, int32_t stream_id) {
    auto& streams = session->h2->streams;
    auto it = streams.find(stream_id);
    return it == streams.end() ? nullptr : it->second.get();
}

std::string_view frame_type_name(uint8_t type) {
    switch (type) {
        case NGHTTP2_DATA:
            return "DATA";
        case NGHTTP2_HEADERS:
            return "HEADERS";
        case NGHTTP2_PRIORITY:
            return "PRIORITY";
        case NGHTTP2_RST_STREAM:
            return "RST_STREAM";
        case NGHTTP2_SETTINGS:
            return "SETTINGS";
        case NGHTTP2_PUSH_PROMISE:
            return "PUSH_PROMISE";
        case NGHTTP2_PING:
            return "PING";
        case NGHTTP2_GOAWAY:
            return "GOAWAY";
        case NGHTTP2_WINDOW_UPDATE:
            return "WINDOW_UPDATE";
        case NGHTTP2_CONTINUATION:
            return "CONTINUATION";
        default:
            return "UNKNOWN";
    }
}

void log_windows(HttpSession* session, int32_t stream_id) {
    if (!log_.is_enabled(LOG_LEVEL_TRACE)) {
        return;
    }
    nghttp2_session* ng = session->h2->ng;
    tracelog(log_, "[id={}-{}] session remote={} local={}, stream remote={} local={}", session->params.id, stream_id,
             nghttp2_session_get_remote_window_size(ng), nghttp2_session_get_local_window_size(ng),
             nghttp2_session_get_stream_remote_window_size(ng, stream_id),
             nghttp2_session_get_stream_local_window_size(ng, stream_id));
}

// A session the library is done with is reported once, after the input or the flush
// that ended it, never from inside the library.
void check_end(HttpSession* session) {
    Http2State* h2 = session->h2.get();
    if (h2->in_input || h2->flushing || h2->closing || h2->end_reported) {
        return;
    }
    if (std::optional<uint32_t> code = h2->end.check(h2->ng)) {
        // Set before the event, since an owner that sends from inside it comes back here through
        // flush().
        h2->end_reported = true;
        dbglog(log_, "[id={}] Session ended: {}", session->params.id, http::http2_error_name(*code));
        HttpSessionEndedEvent event{*code};
        http_raise(session, HTTP_EVENT_SESSION_ENDED, &event);
    }
}

// Events raised while the library serialises (DATA_SENT from the data source) may
// send again; the library must not be re-entered then, so such a flush becomes one
// more round of the flush that is running.
int flush(HttpSession* session) {
    Http2State* h2 = session->h2.get();
    if (h2->flushing) {
        // The caller gets 0 although nothing has left yet; an error in the extra round goes to the
        // outer flush.
        h2->flush_again = true;
        return 0;
    }
    h2->flushing = true;
    int rv = 0;
    do {
        // Cleared before each round, so that only requests made during the round ask for another.
        // An error ends the loop even if one is pending.
        h2->flush_again = false;
        rv = nghttp2_session_send(h2->ng);
    } while (rv == 0 && h2->flush_again);
    h2->flushing = false;
    if (rv != 0) {
        dbglog(log_, "[id={}] nghttp2_session_send: {}", session->params.id, nghttp2_strerror(rv));
    }
    check_end(session);
    return rv;
}

ssize_t on_send(nghttp2_session* /*ng*/, const uint8_t* data, size_t length, int /*flags*/, void* user_data) {
    http_raise_output(session_of(user_data), data, length);
    return static_cast<ssize_t>(length);
}

int on_begin_frame(nghttp2_session* /*ng*/, const nghttp2_frame_hd* hd, void* user_data) {
    tracelog(log_, "[id={}-{}] type={} length={}", session_of(user_data)->params.id, hd->stream_id,
             frame_type_name(hd->type), hd->length);
    return 0;
}

int on_invalid_frame_recv(nghttp2_session* /*ng*/, const nghttp2_frame* frame, int error, void* user_data) {
    dbglog(log_, "[id={}-{}] type={}: {}", session_of(user_data)->params.id, frame->hd.stream_id,
           frame_type_name(frame->hd.type), nghttp2_strerror(error));
    return 0;
}

int on_begin_headers(nghttp2_session* /*ng*/, const nghttp2_frame* frame, void* user_data) {
    HttpSession* session = session_of(user_data);
    int32_t id = frame->hd.stream_id;
    tracelog(log_, "[id={}-{}] ", session->params.id, id);
    // For an answer the entry already exists, made by http2_send_headers. The header list and its
    // size start afresh with each block, so trailers neither mix with the head nor count against
    // its limit.
    auto& slot = session->h2->streams[id];
    if (slot == nullptr) {
        slot = std::make_unique<HttpStream>();
        slot->id = id;
        slot->session = session;
    }
    slot->headers = HttpHeaders{};
    slot->headers.version = HTTP_CODEC_VERSION_2_0;
    slot->head_size = 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
        slot->headers.fields.reserve(frame->headers.nvlen);
    }
    return 0;
}

int on_header(nghttp2_session* /*ng*/, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t /*flags*/, void* user_data) {
    HttpSession* session = session_of(user_data);
    int32_t id = frame->hd.stream_id;
    HttpStream* stream = find_stream(session, id);
    if (stream == nullptr) {
        errlog(log_, "[id={}-{}] Stream table corrupted!", session->params.id, id);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (!http::count_header_field(stream->head_size, namelen, valuelen)) {
        // The library resets the stream and decodes the rest of the block without us.
        dbglog(log_, "[id={}-{}] Header list exceeds {} bytes", session->params.id, id, http::MAX_HEADER_LIST_SIZE);
        stream->headers = HttpHeaders{};
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    http_headers_put_field(&stream->headers, std::string(reinterpret_cast<const char*>(name), namelen),
                           std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
}

int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) {
    HttpSession* session = session_of(user_data);
    int32_t id = frame->hd.stream_id;
    uint8_t type = frame->hd.type;
    HttpStream* stream = nullptr;
    if (type == NGHTTP2_DATA || type == NGHTTP2_HEADERS || type == NGHTTP2_RST_STREAM || type == NGHTTP2_PUSH_PROMISE) {
        stream = find_stream(session, id);
        if (stream != nullptr) {
            stream->headers.version = HTTP_CODEC_VERSION_2_0;
        } else if (type != NGHTTP2_RST_STREAM) {
            dbglog(log_, "[id={}-{}] Stream not found in {}. This should not happen (frame type {})",
                   session->params.id, id, "on_frame_recv_callback", frame_type_name(type));
        }
    }
    // This bit is also the ACK flag of SETTINGS and PING, so it means the end of a stream only
    // together with the type tests below.
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // A HEADERS frame that ends the stream raises the headers event with has_body false and then
    // DATA_FINISHED, unless the owner closes the stream in between. Trailers pass through here too
    // and raise a further headers event.
    if (type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0 && stream != nullptr) {
        stream->headers.has_body = !end_stream;
        HttpHeadersEvent event{&stream->headers, id};
        http_raise(session, HTTP_EVENT_HEADERS, &event);
        // The owner may have closed the stream from inside the event.
        stream = find_stream(session, id);
    }
    if ((type == NGHTTP2_DATA || type == NGHTTP2_HEADERS) && end_stream && stream != nullptr) {
        http_raise(session, HTTP_EVENT_DATA_FINISHED, stream);
    }
    // The promised request's fields were collected on this stream, because on_header goes by the
    // frame's stream id. They must not pass for part of the answer.
    if (type == NGHTTP2_PUSH_PROMISE && stream != nullptr) {
        stream->headers = HttpHeaders{};
    }
    if (type == NGHTTP2_GOAWAY) {
        session->h2->end.frame_received(*frame);
        HttpGoawayEvent event{frame->goaway.last_stream_id, frame->goaway.error_code};
        http_raise(session, HTTP_EVENT_GOAWAY, &event);
    }
    if (type == NGHTTP2_WINDOW_UPDATE) {
        int32_t increment = frame->window_update.window_size_increment;
        tracelog(log_, "[id={}-{}] received window update: increment={}", session->params.id, id, increment);
        // A length of 0 tells the owner that the stream has room again, without any bytes having
        // been taken. Growth of the connection window, id 0, raises no event.
        if (id != 0 && increment > 0) {
            HttpDataSentEvent event{id, 0};
            http_raise(session, HTTP_EVENT_DATA_SENT, &event);
        }
    }
    if (type == NGHTTP2_DATA || type == NGHTTP2_WINDOW_UPDATE) {
        log_windows(session, id);
    }
    if (nghttp2_session_want_write(ng) != 0) {
        flush(session);
    }
    return 0;
}

int on_data_chunk_recv(nghttp2_session* ng, uint8_t /*flags*/, int32_t stream_id, const uint8_t* data, size_t length,
                       void* user_data) {
    HttpSession* session = session_of(user_data);
    HttpStream* stream = find_stream(session, stream_id);
    int result = 0;
    if (stream == nullptr) {
        errlog(log_, "[id={}-{}] Data before headers, this is incorrect", session->params.id, stream_id);
        result = NGHTTP2_ERR_INVALID_STATE;
    } else if (stream->id != stream_id) {
        errlog(log_, "[id={}-{}] Stream table corrupted!", session->params.id, stream_id);
        result = NGHTTP2_ERR_INVALID_STATE;
    } else {
        HttpDataEvent event{stream_id, data, length, 0};
        http_raise(session, HTTP_EVENT_DATA, &event);
        result = event.result;
    }
    // Given back in the failing cases too: the bytes have used up connection window whichever
    // stream they were for, and credit kept back would in time stall the other streams. The
    // stream's own window waits for http_session_data_consume.
    nghttp2_session_consume_connection(ng, length);
    return result;
}

int on_stream_close(nghttp2_session* /*ng*/, int32_t stream_id, uint32_t error_code, void* user_data) {
    HttpSession* session = session_of(user_data);
    tracelog(log_, "[id={}-{}] error_code={}", session->params.id, stream_id, error_code);
    auto& streams = session->h2->streams;
    auto it = streams.find(stream_id);
    if (it == streams.end() || it->second->id != stream_id) {
        errlog(log_, "[id={}-{}] ERROR: Stream table corrupted!", session->params.id, stream_id);
        if (it != streams.end()) {
            streams.erase(it);
        }
        return NGHTTP2_ERR_INVALID_STATE;
    }
    // Raised while the entry is still there, so the owner can look at the stream. The erase
    // afterwards goes by id, because the iterator may be invalid if the handler started or closed
    // streams.
    HttpStreamProcessedEvent event{stream_id, static_cast<int32_t>(error_code)};
    http_raise(session, HTTP_EVENT_STREAM_PROCESSED, &event);
    streams.erase(stream_id);
    return 0;
}

int on_frame_send(nghttp2_session* /*ng*/, const nghttp2_frame* frame, void* user_data) {
    HttpSession* session = session_of(user_data);
    session->h2->end.frame_sent(*frame);
    if (frame->hd.type == NGHTTP2_DATA) {
        log_windows(session, frame->hd.stream_id);
    } else if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
        tracelog(log_, "[id={}-{}] sent window update: increment={}", session->params.id, frame->hd.stream_id,
                 frame->window_update.window_size_increment);
    }
    return 0;
}

int on_error(nghttp2_session* ng, int /*lib_error_code*/, const char* msg, size_t len, void* user_data) {
    dbglog(log_, "[id={}] nghttp2 error (ngsession={}): {}", session_of(user_data)->params.id, static_cast<void*>(ng),
           std::string_view{msg, len});
    return 0;
}

// The bytes stay in the queue until the frame leaves (send_data below), so they are
// copied once, into the queue, on their way out.
ssize_t data_source_readcb(nghttp2_session* /*ng*/, int32_t stream_id, uint8_t* /*buf*/, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    HttpSession* session = session_of(user_data);
    auto* queue = static_cast<HttpSendQueue*>(source->ptr);
    size_t queued = queue->available();
    // With nothing to send and no end asked for, deferring parks the provider until
    // http2_send_data calls nghttp2_session_resume_data. With eof_requested set, an empty queue
    // goes on instead and yields an empty DATA frame that ends the stream.
    if (queued == 0 && !queue->eof_requested) {
        tracelog(log_, "[id={}-{}] no work on current buffer", session->params.id, stream_id);
        return NGHTTP2_ERR_DEFERRED;
    }
    // Promises from buffer first and from view only for the rest. With length 16384, an empty
    // buffer and a view of 20000 bytes, view_taken becomes 16384; once that frame has left, the
    // next call finds 3616.
    size_t moved = std::min(length, queued);
    size_t from_buffer = std::min(moved, evbuffer_get_length(queue->buffer) - queue->taken);
    queue->taken += from_buffer;
    queue->view_taken += moved - from_buffer;
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // Only the frame that takes the last byte may carry the flag, as the library asks for no more
    // data after it.
    if (queue->eof_requested && queued == moved) {
        tracelog(log_, "[id={}-{}] no data left in buffers -- set eof flag", session->params.id, stream_id);
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    // The counters must be up to date by now: the owner may call http2_send_data from this event,
    // and that moves the view into buffer. The event counts bytes promised, which leave only in
    // send_data.
    HttpDataSentEvent event{stream_id, moved};
    http_raise(session, HTTP_EVENT_DATA_SENT, &event);
    log_windows(session, stream_id);
    return static_cast<ssize_t>(moved);
}

// Writes one DATA frame announced by data_source_readcb without a copy: head, payload and padding,
// in that order. length is the payload alone.
int send_data(nghttp2_session* /*ng*/, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
              nghttp2_data_source* source, void* user_data) {
    HttpSession* session = session_of(user_data);
    auto* queue = static_cast<HttpSendQueue*>(source->ptr);
    auto out = [session](const uint8_t* data, size_t size) { http_raise_output(session, data, size); };
    http::output_data_head(*frame, framehd, out);
    // The frame's bytes are the oldest promised ones: the queued front first.
    size_t from_queue = std::min(length, queue->taken);
    if (!http::output_buffer_front(queue->buffer, from_queue, out)) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    queue->taken -= from_queue;
    size_t left = length - from_queue;
    if (left > 0) {
        // More than the view has promised would mean reading beyond the caller's bytes. After
        // spill_view the count is 0, so a null view is not read either.
        if (left > queue->view_taken) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        http_raise_output(session, queue->view, left);
        // All three move together: after 16384 of 20000 bytes, view points at the 3616 that remain
        // and view_taken drops to 0.
        queue->view += left;
        queue->view_size -= left;
        queue->view_taken -= left;
    }
    http::output_data_padding(*frame, out);
    return 0;
}

}  // namespace

namespace codec_detail {

// A failure leaves session->h2 in place with ng null, which is_h2 treats as no HTTP/2 session. The
// library copies callbacks and options, so both are freed at once; the session pointer comes back
// in the callbacks as user_data.
bool http2_init(HttpSession* session) {
    session->h2.reset(new Http2State);  // NOLINT(cppcoreguidelines-owning-memory)
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return false;
    }
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, on_invalid_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_error_callback2(callbacks, on_error);
    nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, send_data);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_reserved_remote_streams(option, 0);
    int rv = nghttp2_session_client_new2(&session->h2->ng, callbacks, session, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    return rv == 0;
}

int http2_close(HttpSession* session) {
    if (session->h2 == nullptr) {
        return -1;
    }
    if (session->h2->ng != nullptr) {
        // The order matters: closing silences check_end during the GOAWAY flush, and ng is null
        // before the leftover streams are reported, so that public calls made from those events
        // stop at is_h2.
        session->h2->closing = true;
        nghttp2_session_terminate_session(session->h2->ng, NGHTTP2_NO_ERROR);
        flush(session);
        nghttp2_session_del(session->h2->ng);
        session->h2->ng = nullptr;
    }
    // Moved out, so the loop does not walk a map that an event handler could change. Deleting the
    // library session does not run on_stream_close, which is why these streams are reported here.
    auto streams = std::move(session->h2->streams);
    tracelog(log_, "[id={}] {} leftover streams", session->params.id, streams.size());
    for (auto& [id, stream] : streams) {
        HttpStreamProcessedEvent event{id, HTTP_SESSION_INVALID_STATE_ERROR};
        http_raise(session, HTTP_EVENT_STREAM_PROCESSED, &event);
    }
    streams.clear();
    session->h2.reset();
    return 0;
}

int http2_input(HttpSession* session, const uint8_t* data, size_t length) {
    Http2State* h2 = session->h2.get();
    nghttp2_session* ng = h2->ng;
    // Taken before the read, so that only the input in which the connection ends returns
    // NGHTTP2_ERR_SESSION_CLOSING; later input does not.
    bool was_over = h2->end.over();
    h2->in_input = true;
    ssize_t rv = nghttp2_session_mem_recv(ng, data, length);
    h2->in_input = false;
    if (rv < 0) {
        errlog(log_, "[id={}] nghttp2 error: {}", session->params.id, nghttp2_strerror(static_cast<int>(rv)));
        return static_cast<int>(rv);
    }
    if (nghttp2_session_want_write(ng) != 0) {
        flush(session);
    }
    check_end(session);
    if (!was_over && h2->end.over() && h2->end.connection_error()) {
        return NGHTTP2_ERR_SESSION_CLOSING;
    }
    return static_cast<int>(rv);
}

int http2_send_headers(HttpSession* session, int32_t stream_id, const HttpHeaders* headers, bool eof) {
    nghttp2_session* ng = session->h2->ng;
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers->fields.size() + 4);
    // The entries in nva only point at names and values, so this string has to live until the
    // submit call, which copies them.
    std::string status_text;
    auto add = [&nva](std::string_view name, std::string_view value) {
        nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),   // NOLINT
                                 const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),  // NOLINT
                                 name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // HTTP/2 wants the pseudo-header fields ahead of the others, hence before the loop. Empty ones
    // are left out, as a CONNECT request without scheme and path needs.
    if (headers->status != 0) {
        status_text = std::to_string(headers->status);
        add(":status", status_text);
    } else {
        if (!headers->method.empty()) {
            add(":method", headers->method);
        }
        if (!headers->scheme.empty()) {
            add(":scheme", headers->scheme);
        }
        if (!headers->authority.empty()) {
            add(":authority", headers->authority);
        }
        if (!headers->path.empty()) {
            add(":path", headers->path);
        }
    }
    for (const auto& [name, value] : headers->fields) {
        // Connection-specific fields have no place in HTTP/2.
        if (case_equals(name, "connection") || case_equals(name, "transfer-encoding")) {
            continue;
        }
        add(name, value);
    }
    uint8_t flags = eof ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
    int rv = 0;
    // A method means a new request: its table entry must exist before the flush, and
    // nghttp2_session_set_next_stream_id makes the library use the caller's id where -1 asks it to
    // pick one. Without a method the block goes to the existing stream, as for trailers.
    if (!headers->method.empty()) {
        auto& slot = session->h2->streams[stream_id];
        if (slot == nullptr) {
            slot = std::make_unique<HttpStream>();
            slot->id = stream_id;
            slot->session = session;
        }
        rv = nghttp2_session_set_next_stream_id(ng, stream_id);
        if (rv == 0) {
            rv = nghttp2_submit_headers(ng, flags, -1, nullptr, nva.data(), nva.size(), nullptr);
        }
    } else {
        rv = nghttp2_submit_headers(ng, flags, stream_id, nullptr, nva.data(), nva.size(), nullptr);
    }
    tracelog(log_, "[id={}-{}] returned {}", session->params.id, stream_id, rv);
    // A new request returns its stream id from the submit call, so only negative values are
    // errors.
    if (rv < 0) {
        return rv;
    }
    return flush(session);
}

// On success all bytes are taken: what the peer's windows let through leaves now, the rest is
// copied into the stream's queue, and data is not needed after the return. Called from inside a
// running flush, nothing leaves yet and everything is copied. With length 0 and eof true it only
// asks for the end of the stream.
int http2_send_data(HttpSession* session, int32_t stream_id, const uint8_t* data, size_t length, bool eof) {
    nghttp2_session* ng = session->h2->ng;
    tracelog(log_, "[id={}-{}] length={} eof={}", session->params.id, stream_id, length, eof);
    HttpStream* stream = find_stream(session, stream_id);
    if (stream == nullptr) {
        return NGHTTP2_ERR_INVALID_STREAM_STATE;
    }
    if (stream->send_queue == nullptr) {
        stream->send_queue.reset(new HttpSendQueue);  // NOLINT(cppcoreguidelines-owning-memory)
    }
    HttpSendQueue* queue = stream->send_queue.get();
    if (eof) {
        queue->eof_requested = true;
    }
    // A send from inside this stream's own flush: the outer caller's bytes come first.
    if (queue->view != nullptr) {
        int rv = queue->spill_view();
        if (rv != 0) {
            return rv;
        }
    }
    // With nothing queued, the bytes can leave straight from the caller's buffer during
    // the flush below; only what the windows hold back is copied into the queue.
    bool direct = length > 0 && evbuffer_get_length(queue->buffer) == 0;
    if (direct) {
        queue->view = data;
        queue->view_size = length;
        queue->view_taken = 0;
    } else if (length > 0) {
        int rv = evbuffer_add(queue->buffer, data, length);
        if (rv != 0) {
            return rv;
        }
    }
    int rv = 0;
    if (queue->provider_submitted) {
        // The result of nghttp2_session_resume_data is ignored below, so a stream the library no
        // longer has must be caught here.
        if (nghttp2_session_find_stream(ng, stream_id) == nullptr) {
            rv = NGHTTP2_ERR_INVALID_STREAM_STATE;
        } else {
            // Not deferred (still sending, or waiting for window) is no failure.
            nghttp2_session_resume_data(ng, stream_id);
            rv = flush(session);
        }
    } else {
        // One provider serves the stream for its whole life. NGHTTP2_FLAG_END_STREAM does not end
        // it now: it takes effect when data_source_readcb sets the EOF flag.
        nghttp2_data_provider provider{};
        provider.source.ptr = queue;
        provider.read_callback = data_source_readcb;
        rv = nghttp2_submit_data(ng, NGHTTP2_FLAG_END_STREAM, stream_id, &provider);
        // Set before the flush, whose DATA_SENT events may send again; a second
        // nghttp2_submit_data would fail with NGHTTP2_ERR_DATA_EXIST.
        queue->provider_submitted = true;
        tracelog(log_, "[id={}-{}] returned {}", session->params.id, stream_id, rv);
        if (rv == 0) {
            rv = flush(session);
        }
    }
    if (direct) {
        // The stream (and its queue) may have closed during the flush. A view that partly
        // left points past data: still the caller's bytes, which must be copied now.
        stream = find_stream(session, stream_id);
        const uint8_t* view = stream != nullptr && stream->send_queue != nullptr ? stream->send_queue->view : nullptr;
        // The range test tells this call's view from another one. The upper bound is included
        // because a view that left completely points at data + length; spilling it copies nothing
        // and clears the pointer, which would otherwise outlive the caller's buffer.
        if (view != nullptr && view >= data && view <= data + length) {
            int spilled = stream->send_queue->spill_view();
            if (rv == 0) {
                rv = spilled;
            }
        }
    }
    return rv;
}

}  // namespace codec_detail

namespace {
// False for a null session, one without HTTP/2 state, and once http2_close has deleted the library
// session; the public calls below test it before touching ng.
bool is_h2(HttpSession* session) {
    return session != nullptr && session->h2 != nullptr && session->h2->ng != nullptr;
}
}  // namespace

int http_session_send_settings(HttpSession* session) {
    if (!is_h2(session)) {
        return NGHTTP2_ERR_INVALID_STATE;
    }
    nghttp2_session* ng = session->h2->ng;
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, session->params.initial_stream_window},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, http::MAX_HEADER_LIST_SIZE},
    };
    int rv = nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    if (rv != 0) {
        return rv;
    }
    // The initial window in SETTINGS covers streams only. The connection window, id 0, starts at
    // 65535 by the protocol and grows by WINDOW_UPDATE, here by 8388608 - 65535 = 8323073.
    rv = nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
    if (rv != 0) {
        return rv;
    }
    return flush(session);
}

int http_session_reset_stream(HttpSession* session, int32_t stream_id, uint32_t error_code) {
    if (!is_h2(session)) {
        return NGHTTP2_ERR_INVALID_STATE;
    }
    int rv = nghttp2_submit_rst_stream(session->h2->ng, NGHTTP2_FLAG_NONE, stream_id, error_code);
    tracelog(log_, "[id={}-{}] returned {}", session->params.id, stream_id, rv);
    // The stream closes as the frame goes out, so on_stream_close and its STREAM_PROCESSED event
    // can run before this returns.
    return rv != 0 ? rv : flush(session);
}

int http_session_send_goaway(HttpSession* session, int32_t last_stream_id, uint32_t error_code) {
    if (!is_h2(session)) {
        return NGHTTP2_ERR_INVALID_STATE;
    }
    nghttp2_session* ng = session->h2->ng;
    if (last_stream_id < 0) {
        last_stream_id = nghttp2_session_get_last_proc_stream_id(ng);
    }
    // The library stops reading and writing once this GOAWAY is out, so no new request can follow.
    int rv = nghttp2_session_terminate_session2(ng, last_stream_id, error_code);
    tracelog(log_, "[id={}-{}] returned {}", session->params.id, last_stream_id, rv);
    return rv != 0 ? rv : flush(session);
}

int http_session_data_consume(HttpSession* session, int32_t stream_id, size_t length) {
    if (!is_h2(session)) {
        return NGHTTP2_ERR_INVALID_STATE;
    }
    // Only the stream's share is returned, since on_data_chunk_recv has already given back the
    // connection's; nghttp2_session_consume would count that twice. The library holds
    // WINDOW_UPDATE back until enough has gathered, so the flush may write nothing.
    int rv = nghttp2_session_consume_stream(session->h2->ng, stream_id, length);
    tracelog(log_, "[id={}-{}] length={} returned {}", session->params.id, stream_id, length, rv);
    if (rv != 0) {
        return rv;
    }
    rv = flush(session);
    log_windows(session, stream_id);
    return rv;
}

int http_session_set_recv_window(HttpSession* session, int32_t stream_id, size_t requested) {
    if (!is_h2(session)) {
        return NGHTTP2_ERR_INVALID_STATE;
    }
    nghttp2_session* ng = session->h2->ng;
    // For the connection the library has no stream window: the request decides.
    int64_t current = nghttp2_session_get_stream_effective_local_window_size(ng, stream_id);
    // Cutting to INT32_MAX keeps a huge request from turning negative. With 262144 current, a
    // request of 100000 keeps 262144 and one of 16 MiB ends at the cap of 4194304.
    int64_t wanted = static_cast<int64_t>(std::min<size_t>(requested, INT32_MAX));
    int32_t window = static_cast<int32_t>(std::min<int64_t>(std::max(wanted, current), MAX_RECV_WINDOW));
    tracelog(log_, "[id={}-{}] Requested={} current={} new={}", session->params.id, stream_id, requested, current,
             window);
    if (window == current) {
        // Asked again with every chunk relayed: nothing to change, nothing to send.
        return 0;
    }
    int rv = nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, stream_id, window);
    if (rv != 0) {
        return rv;
    }
    rv = flush(session);
    log_windows(session, stream_id);
    return rv;
}

uint32_t http_session_available_to_send(HttpSession* session, int32_t stream_id) {
    if (!is_h2(session)) {
        return 0;
    }
    nghttp2_session* ng = session->h2->ng;
    // The stream's window and the connection's, id 0, are separate limits, and a sender is held to
    // the smaller. Bytes waiting in an HttpSendQueue have not been deducted. The library's -1 for
    // an unknown stream becomes 0.
    int32_t window = stream_id != 0 ? nghttp2_session_get_stream_remote_window_size(ng, stream_id)
                                    : nghttp2_session_get_remote_window_size(ng);
    return window < 0 ? 0 : static_cast<uint32_t>(window);
}

int32_t http_session_local_window(HttpSession* session, int32_t stream_id) {
    if (!is_h2(session)) {
        return 0;
    }
    nghttp2_session* ng = session->h2->ng;
    int32_t window = stream_id != 0 ? nghttp2_session_get_stream_local_window_size(ng, stream_id)
                                    : nghttp2_session_get_local_window_size(ng);
    return std::max(window, 0);
}

}  // namespace hc
