// The session record shared by the dispatching functions and the two modes.
#pragma once

#include <memory>

#include "keelway/http/http_codec.h"

namespace hc {

struct Http1State;
struct Http2State;
// Http1State is only declared here, and a unique_ptr's default deleter needs the complete type.
// With operator() merely declared, code that includes this header can own and destroy a session
// without knowing the state's layout.
struct Http1StateDeleter {
    void operator()(Http1State* state) const;
};
struct Http2StateDeleter {
    void operator()(Http2State* state) const;
};

struct HttpSession {
    HttpSessionParams params;
    // The mode's state, absent until the mode initialised.
    std::unique_ptr<Http1State, Http1StateDeleter> h1;
    std::unique_ptr<Http2State, Http2StateDeleter> h2;
};

// Without a handler the event is dropped silently. What `record` points to depends on the event,
// so a handler has to look at `event` before casting.
inline void http_raise(HttpSession* session, HttpEventId event, void* record) {
    if (session->params.handler != nullptr) {
        session->params.handler(session->params.handler_arg, event, record);
    }
}

// The record is a local, so its address is valid only until the handler returns. `data` is passed
// on uncopied and stays the caller's.
inline void http_raise_output(HttpSession* session, const void* data, size_t length) {
    HttpOutputEvent out{static_cast<const uint8_t*>(data), length};
    http_raise(session, HTTP_EVENT_OUTPUT, &out);
}

namespace codec_detail {
bool http1_init(HttpSession* session);
int http1_close(HttpSession* session);
int http1_input(HttpSession* session, const uint8_t* data, size_t length);
int http1_send_headers(HttpSession* session, int32_t stream_id, const HttpHeaders* headers);
int http1_send_data(HttpSession* session, int32_t stream_id, const uint8_t* data, size_t length, bool eof);

bool http2_init(HttpSession* session);
int http2_close(HttpSession* session);
int http2_input(HttpSession* session, const uint8_t* data, size_t length);
int http2_send_headers(HttpSession* session, int32_t stream_id, const HttpHeaders* headers, bool eof);
int http2_send_data(HttpSession* session, int32_t stream_id, const uint8_t* data, size_t length, bool eof);
}  // namespace codec_detail

}  // namespace hc
