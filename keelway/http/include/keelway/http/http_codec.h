// The tunnel's HTTP codec: plain functions that turn one byte stream into HTTP
// messages and back, without sockets. An owner opens a session, feeds it the bytes
// it received and gets the heads, bodies and bytes to transmit through one handler.
// The version code chosen at open time selects the mode: HTTP/1.1 over http-parser
// or HTTP/2 (client side) over nghttp2. Sessions are not thread-safe: every call and
// every event happens on the owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hc {

// Major version in bits 8-15, minor in bits 0-7.
inline constexpr int32_t HTTP_CODEC_VERSION_1_1 = 0x0101;
inline constexpr int32_t HTTP_CODEC_VERSION_2_0 = 0x0200;
// Recognised, but this codec has no such mode: opening one gives no session.
inline constexpr int32_t HTTP_CODEC_VERSION_3_0 = 0x0300;

enum HttpError : int32_t {
    HTTP_SESSION_OK = 0,
    HTTP_SESSION_UPGRADE = -1,
    HTTP_SESSION_PARSE_ERROR = -2,
    HTTP_SESSION_DECOMPRESS_ERROR = -3,
    HTTP_SESSION_INVALID_ARGUMENT_ERROR = -4,
    HTTP_SESSION_INVALID_STATE_ERROR = -5,
};
std::string_view http_error_name(int32_t code);

// The head of one message. A record with status 0 is a request.
struct HttpHeaders {
    int32_t version = 0;
    bool has_body = false;
    int32_t status = 0;
    std::string path;
    std::string status_text;
    std::string method;
    std::string scheme;
    std::string authority;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Pseudo-header names (":method", ":scheme", ":authority", ":path", any case) set their
// member, ":status" sets `status` (0 when the value is no signed 32-bit decimal), and
// every other name is appended to `fields` as given.
void http_headers_put_field(HttpHeaders* headers, std::string name, std::string value);
bool http_headers_has_field(const HttpHeaders* headers, std::string_view name);
std::optional<std::string_view> http_headers_get_field(const HttpHeaders* headers, std::string_view name);
// Removes every field of that name, compared case-insensitively; the others keep their order.
void http_headers_remove_field(HttpHeaders* headers, std::string_view name);
// The HTTP/1.x text form; with `for_log` every line ends with one blank instead of CRLF.
std::string http_headers_to_str(const HttpHeaders* headers, bool for_log);

// An optional "-", then decimal digits only, all of the text, within int32_t.
std::optional<int32_t> http_parse_int32(std::string_view text);

enum HttpEventId : uint32_t {
    HTTP_EVENT_HEADERS = 0,
    HTTP_EVENT_DATA = 1,
    HTTP_EVENT_DATA_FINISHED = 2,
    HTTP_EVENT_STREAM_PROCESSED = 3,
    HTTP_EVENT_DATA_SENT = 4,
    HTTP_EVENT_GOAWAY = 5,
    HTTP_EVENT_OUTPUT = 6,
    HTTP_EVENT_SESSION_ENDED = 7,
};

// Event records: valid only during the handler call.
struct HttpHeadersEvent {
    const HttpHeaders* headers;
    int32_t stream_id;
};
struct HttpDataEvent {
    int32_t stream_id;
    const uint8_t* data;
    size_t length;
    // 0 on entry; in HTTP/2 a negative nghttp2 code set here fails the session input.
    int32_t result;
};
struct HttpStreamProcessedEvent {
    int32_t stream_id;
    int32_t error_code;
};
struct HttpDataSentEvent {
    int32_t stream_id;
    size_t length;
};
struct HttpGoawayEvent {
    int32_t last_stream_id;
    uint32_t error_code;
};
struct HttpOutputEvent {
    const uint8_t* data;
    size_t length;
};
// HTTP/2, raised once: the library wants neither to read nor to write any more, because
// its GOAWAY for a connection error has left or every stream a received GOAWAY left has
// finished. The owner closes the connection; `error_code` is that GOAWAY's code (0: the
// peer's orderly end). Raised from inside input and send operations: the owner must not
// close the session from the handler.
struct HttpSessionEndedEvent {
    uint32_t error_code;
};

struct HttpSession;
struct HttpSendQueue;
struct HttpSendQueueDeleter {
    void operator()(HttpSendQueue* queue) const;
};

// A stream inside a session. Its first member is the stream id, so the record itself is
// the record of HTTP_EVENT_DATA_FINISHED.
struct HttpStream {
    int32_t id = 0;
    HttpSession* session = nullptr;
    HttpHeaders headers;
    uint32_t flags = 0;
    // HTTP/2: created by the first send of data.
    std::unique_ptr<HttpSendQueue, HttpSendQueueDeleter> send_queue;
    // HTTP/2: the decoded size of the header block being received.
    size_t head_size = 0;
};

using HttpHandler = void (*)(void* arg, uint32_t event, void* record);

struct HttpSessionParams {
    uint64_t id = 0;
    HttpHandler handler = nullptr;
    void* handler_arg = nullptr;
    // HTTP/2: the INITIAL_WINDOW_SIZE announced in SETTINGS.
    uint32_t initial_stream_window = 0;
    int32_t version = 0;
};

HttpSession* http_session_open(const HttpSessionParams* params);
int http_session_close(HttpSession* session);
// HTTP/2: bytes processed or a negative nghttp2 code (NGHTTP2_ERR_SESSION_CLOSING when the
// bytes made this side end the connection with an error). HTTP/1.1: bytes parsed; after a stop
// behind a head, the offset of the bytes that follow it, or HTTP_SESSION_UPGRADE when the
// input ends with the head; HTTP_SESSION_PARSE_ERROR for malformed input.
int http_session_input(HttpSession* session, const uint8_t* data, size_t length);
int http_session_send_headers(HttpSession* session, int32_t stream_id, const HttpHeaders* headers, bool eof);
int http_session_send_data(HttpSession* session, int32_t stream_id, const uint8_t* data, size_t length, bool eof);

// HTTP/2 only.
int http_session_send_settings(HttpSession* session);
int http_session_reset_stream(HttpSession* session, int32_t stream_id, uint32_t error_code);
int http_session_send_goaway(HttpSession* session, int32_t last_stream_id, uint32_t error_code);
int http_session_data_consume(HttpSession* session, int32_t stream_id, size_t length);
int http_session_set_recv_window(HttpSession* session, int32_t stream_id, size_t requested);
uint32_t http_session_available_to_send(HttpSession* session, int32_t stream_id);
int32_t http_session_local_window(HttpSession* session, int32_t stream_id);

}  // namespace hc
