// The HTTP/2 session engine over nghttp2: a client role that opens request
// streams and a server role that answers them, over one connection whose
// bytes the owner transports. The engine never touches a socket: received
// bytes go in through `input`, and serialised frames leave through
// `on_output` inside `flush` (or the destructor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <nghttp2/nghttp2.h>

#include "keelway/common/error.h"
#include "keelway/common/types.h"
#include "keelway/http/headers.h"
#include "keelway/http/http2_end.h"

struct evbuffer;

namespace hc::http {

// Every failure of the engine carries this one code; the message tells the cause.
enum Http2Error { HTTP2_ERROR };
std::string_view code_text(Http2Error code);

struct Http2Settings {
    // false: received data is credited to the windows only when the owner
    // consumes it. true: nghttp2 credits the windows itself as data arrives,
    // and the consume operations do nothing.
    bool auto_window_update = false;
    uint32_t header_table_size = 65536;
    uint32_t max_concurrent_streams = 1000;
    uint32_t initial_window_size = 131072;
    uint32_t connection_window_size = 8388608;
    uint32_t max_frame_size = 16384;
    // true: a DATA frame leaves through `on_output` in pieces (its 9-byte header, then its
    // payload straight from where the body waits) instead of copied whole into the frame
    // buffer first. For owners that gather their output anyway; one that sends each call
    // by itself would send a header alone.
    bool data_by_reference = false;
};

class Http2Client;
class Http2Server;

// Callbacks: `arg` goes first to every entry; a null entry means "not interested".
struct Http2ClientCallbacks {
    void* arg = nullptr;
    void (*on_response)(void* arg, uint32_t stream_id, Response response) = nullptr;
    void (*on_trailers)(void* arg, uint32_t stream_id, Headers trailers) = nullptr;
    void (*on_body)(void* arg, uint32_t stream_id, const uint8_t* data, size_t length) = nullptr;
    void (*on_window_update)(void* arg, uint32_t stream_id, uint32_t increment) = nullptr;
    void (*on_stream_finished)(void* arg, uint32_t stream_id) = nullptr;
    void (*on_stream_closed)(void* arg, uint32_t stream_id, uint32_t error_code) = nullptr;
    void (*on_close)(void* arg, uint32_t error_code) = nullptr;
    void (*on_output)(void* arg, const uint8_t* data, size_t length) = nullptr;
    void (*on_data_sent)(void* arg, uint32_t stream_id, size_t length) = nullptr;
};

struct Http2ServerCallbacks {
    void* arg = nullptr;
    void (*on_request)(void* arg, uint32_t stream_id, Request request) = nullptr;
    void (*on_trailers)(void* arg, uint32_t stream_id, Headers trailers) = nullptr;
    void (*on_body)(void* arg, uint32_t stream_id, const uint8_t* data, size_t length) = nullptr;
    void (*on_window_update)(void* arg, uint32_t stream_id, uint32_t increment) = nullptr;
    void (*on_stream_finished)(void* arg, uint32_t stream_id) = nullptr;
    void (*on_stream_closed)(void* arg, uint32_t stream_id, uint32_t error_code) = nullptr;
    void (*on_close)(void* arg, uint32_t error_code) = nullptr;
    void (*on_output)(void* arg, const uint8_t* data, size_t length) = nullptr;
    void (*on_data_sent)(void* arg, uint32_t stream_id, size_t length) = nullptr;
};

template <typename T>
struct Http2Role;
template <>
struct Http2Role<Http2Client> : SessionRole<false, Http2ClientCallbacks> {};
template <>
struct Http2Role<Http2Server> : SessionRole<true, Http2ServerCallbacks> {};

// Names for log lines: a frame type ("NGHTTP2_HEADERS"), an error code ("NGHTTP2_CANCEL"); empty when unknown.
std::string_view frame_type_name(uint8_t type);
std::string_view error_code_name(uint32_t code);
// An error code's name as the protocol gives it ("CANCEL"); "unknown" above HTTP_1_1_REQUIRED.
std::string_view http2_error_name(uint32_t code);

template <typename T>
class Http2Session {
public:
    using Callbacks = typename Http2Role<T>::Callbacks;

    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;
    Http2Session(Http2Session&&) = delete;
    Http2Session& operator=(Http2Session&&) = delete;

    // Hands received bytes to nghttp2; sends nothing (call `flush` afterwards). Like
    // `flush`, fails from the moment the session is over (nghttp2 wants neither to read
    // nor to write): the owner then closes the connection.
    Result<size_t, Http2Error> input(Uint8View data) { return input_impl(data); }
    Error<Http2Error> submit_body(uint32_t stream_id, Uint8View data, bool eof) {
        return submit_body_impl(stream_id, data, eof);
    }
    // The same with the body in a buffer whose chains move onto the stream as they stand
    // (no copy, so bytes a buffer holds by reference stay by reference); body is left empty.
    Error<Http2Error> submit_body_chains(uint32_t stream_id, evbuffer* body, bool eof) {
        return submit_body_chains_impl(stream_id, body, eof);
    }
    Error<Http2Error> submit_trailer(uint32_t stream_id, const Headers& trailers) {
        return submit_trailer_impl(stream_id, trailers);
    }
    Error<Http2Error> reset_stream(uint32_t stream_id, uint32_t error_code) {
        return reset_stream_impl(stream_id, error_code);
    }
    Error<Http2Error> consume_connection(size_t size) { return consume_connection_impl(size); }
    Error<Http2Error> consume_stream(uint32_t stream_id, size_t size) { return consume_stream_impl(stream_id, size); }
    Error<Http2Error> flush() { return flush_impl(); }
    void set_goaway_error(uint32_t error_code) { goaway_error_ = error_code; }

    uint32_t id() const { return id_; }

protected:
    Http2Session(const Http2Settings& settings, const Callbacks& callbacks);
    ~Http2Session();

    static constexpr uint32_t FINAL_HEAD = 1U << 0;  // client: final response seen; server: request delivered
    static constexpr uint32_t EOF_SUBMITTED = 1U << 1;
    static constexpr uint32_t DATA_PROVIDER_SUBMITTED = 1U << 2;
    static constexpr uint32_t HEAD_REQUEST = 1U << 3;
    static constexpr uint32_t DATA_DEFERRED = 1U << 4;  // the DATA source is waiting for a resume

    struct Stream {
        std::optional<typename Http2Role<T>::Message> pending;
        evbuffer* buffer = nullptr;
        // With data_by_reference, a frame's payload is promised when its frame is made and
        // leaves from buffer in on_send_data: the promised bytes at buffer's front.
        size_t taken = 0;
        uint32_t flags = 0;
        size_t head_size = 0;  // decoded size of the header block being received

        Stream() = default;
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        Stream(Stream&&) = delete;
        Stream& operator=(Stream&&) = delete;
    };

    Error<Http2Error> initialize_session();
    Error<Http2Error> submit_settings_impl();
    Result<uint32_t, Http2Error> submit_request_impl(const Request& request, bool eof);
    Error<Http2Error> submit_response_impl(uint32_t stream_id, const Response& response, bool eof);

    nghttp2_session* session_ = nullptr;
    Http2Settings settings_;
    uint32_t id_;
    std::unordered_map<uint32_t, std::unique_ptr<Stream>> streams_;
    uint32_t goaway_error_ = NGHTTP2_NO_ERROR;
    Callbacks callbacks_;
    bool settings_submitted_ = false;  // its own SETTINGS are queued
    bool destroying_ = false;          // the stream table is gone; the last flush still runs
    Http2EndWatch end_;

private:
    Result<size_t, Http2Error> input_impl(Uint8View data);
    Error<Http2Error> submit_body_impl(uint32_t stream_id, Uint8View data, bool eof);
    Error<Http2Error> submit_body_chains_impl(uint32_t stream_id, evbuffer* body, bool eof);
    // The stream a body goes on, with its buffer and its EOF flag as the body says.
    Result<Stream*, Http2Error> body_stream(uint32_t stream_id, bool eof);
    Error<Http2Error> schedule_body(uint32_t stream_id, Stream& stream);
    Error<Http2Error> submit_trailer_impl(uint32_t stream_id, const Headers& trailers);
    Error<Http2Error> reset_stream_impl(uint32_t stream_id, uint32_t error_code);
    Error<Http2Error> consume_connection_impl(size_t size);
    Error<Http2Error> consume_stream_impl(uint32_t stream_id, size_t size);
    Error<Http2Error> flush_impl();

    Stream* find_stream(uint32_t stream_id);
    Error<Http2Error> end_error();
    void log_windows(std::string_view where, uint32_t stream_id);
    int end_headers(uint32_t stream_id, Stream& stream, bool end_stream);

    static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data);
    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
    static int on_invalid_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, int error_code,
                                     void* user_data);
    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t flags, void* user_data);
    static int on_data_chunk_recv(nghttp2_session* session, uint8_t flags, int32_t stream_id, const uint8_t* data,
                                  size_t len, void* user_data);
    static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* user_data);
    static ssize_t on_send(nghttp2_session* session, const uint8_t* data, size_t length, int flags, void* user_data);
    static int on_error(nghttp2_session* session, int lib_error_code, const char* msg, size_t len, void* user_data);
    static ssize_t on_data_source_read(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                                       uint32_t* data_flags, nghttp2_data_source* source, void* user_data);
    static int on_send_data(nghttp2_session* session, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                            nghttp2_data_source* source, void* user_data);
    void output(const uint8_t* data, size_t length) {
        if (callbacks_.on_output != nullptr) {
            callbacks_.on_output(callbacks_.arg, data, length);
        }
    }
};

class Http2Client final : public Http2Session<Http2Client> {
public:
    static Result<std::unique_ptr<Http2Client>, Http2Error> make(const Http2Settings& settings,
                                                                 const Callbacks& callbacks);
    ~Http2Client() = default;
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;
    Http2Client(Http2Client&&) = delete;
    Http2Client& operator=(Http2Client&&) = delete;

    // Queues the request head on a new stream and returns its id.
    Result<uint32_t, Http2Error> submit_request(const Request& request, bool eof) {
        return submit_request_impl(request, eof);
    }

private:
    Http2Client(const Http2Settings& settings, const Callbacks& callbacks) : Http2Session(settings, callbacks) {}
};

class Http2Server final : public Http2Session<Http2Server> {
public:
    // The server's own SETTINGS are queued at once, so they are the first frame it sends.
    static Result<std::unique_ptr<Http2Server>, Http2Error> make(const Http2Settings& settings,
                                                                 const Callbacks& callbacks);
    ~Http2Server() = default;
    Http2Server(const Http2Server&) = delete;
    Http2Server& operator=(const Http2Server&) = delete;
    Http2Server(Http2Server&&) = delete;
    Http2Server& operator=(Http2Server&&) = delete;

    // Queues the response head; a response built with version code 512 carries its status as ":status".
    Error<Http2Error> submit_response(uint32_t stream_id, const Response& response, bool eof) {
        return submit_response_impl(stream_id, response, eof);
    }

private:
    Http2Server(const Http2Settings& settings, const Callbacks& callbacks) : Http2Session(settings, callbacks) {}
};

extern template class Http2Session<Http2Client>;
extern template class Http2Session<Http2Server>;

}  // namespace hc::http
