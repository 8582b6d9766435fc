// The HTTP/1.1 session engine: a client that writes requests and parses
// responses, and a server that parses requests and writes responses, over one
// byte stream that the owner transports. The engine never touches a socket:
// received bytes go in through `input`, and every byte to send leaves through
// `on_output` inside the call that produced it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <http_parser.h>

#include "keelway/common/error.h"
#include "keelway/common/types.h"
#include "keelway/http/headers.h"

namespace hc::http {

// Every failure of the engine carries this one code; the message tells the cause.
enum Http1Error { HTTP1_ERROR };
std::string_view code_text(Http1Error code);

class Http1Client;
class Http1Server;

// Callbacks: `arg` goes first to every entry; a null entry means "not interested".
struct Http1ServerCallbacks {
    void* arg = nullptr;
    void (*on_request)(void* arg, uint32_t stream_id, Request request) = nullptr;
    void (*on_trailers)(void* arg, uint32_t stream_id, Headers trailers) = nullptr;
    void (*on_body)(void* arg, uint32_t stream_id, const uint8_t* data, size_t length) = nullptr;
    void (*on_stream_finished)(void* arg, uint32_t stream_id) = nullptr;
    void (*on_stream_closed)(void* arg, uint32_t stream_id, int error_code) = nullptr;
    void (*on_output)(void* arg, const uint8_t* data, size_t length) = nullptr;
};

struct Http1ClientCallbacks {
    void* arg = nullptr;
    void (*on_response)(void* arg, uint32_t stream_id, Response response) = nullptr;
    void (*on_trailers)(void* arg, uint32_t stream_id, Headers trailers) = nullptr;
    void (*on_body)(void* arg, uint32_t stream_id, const uint8_t* data, size_t length) = nullptr;
    void (*on_stream_finished)(void* arg, uint32_t stream_id) = nullptr;
    void (*on_stream_closed)(void* arg, uint32_t stream_id, int error_code) = nullptr;
    void (*on_output)(void* arg, const uint8_t* data, size_t length) = nullptr;
};

template <typename T>
struct Http1Role;
template <>
struct Http1Role<Http1Server> {
    static constexpr bool SERVER = true;
    using Callbacks = Http1ServerCallbacks;
};
template <>
struct Http1Role<Http1Client> {
    static constexpr bool SERVER = false;
    using Callbacks = Http1ClientCallbacks;
};

template <typename T>
class Http1Session {
public:
    using Callbacks = typename Http1Role<T>::Callbacks;

    struct InputResult {
        bool upgrade = false;  // the parser stopped because of a protocol upgrade
    };

    Http1Session(const Http1Session&) = delete;
    Http1Session& operator=(const Http1Session&) = delete;
    Http1Session(Http1Session&&) = delete;
    Http1Session& operator=(Http1Session&&) = delete;

    Result<InputResult, Http1Error> input(Uint8View data) { return input_impl(data); }
    Error<Http1Error> send_body(uint32_t stream_id, Uint8View data, bool eof) {
        return send_body_impl(stream_id, data, eof);
    }
    Error<Http1Error> send_trailer(uint32_t stream_id, const Headers& trailers, bool eof) {
        return send_trailer_impl(stream_id, trailers, eof);
    }

    uint32_t id() const { return id_; }

protected:
    explicit Http1Session(const Callbacks& callbacks);
    ~Http1Session() = default;

    enum Framing { FRAMING_NONE, FRAMING_CHUNKED, FRAMING_CONTENT_LENGTH };
    static constexpr uint32_t REQUEST_FINISHED = 1U << 0;
    static constexpr uint32_t BODY_RECEIVED = 1U << 1;
    static constexpr uint32_t UPGRADE_REQUESTED = 1U << 2;
    static constexpr uint32_t HEAD_REQUEST = 1U << 3;
    static constexpr uint32_t HAS_BODY = 1U << 4;
    static constexpr uint32_t INFORMATIONAL = 1U << 5;
    static constexpr uint32_t LAST_CHUNK_WRITTEN = 1U << 6;
    struct Stream {
        uint32_t id = 0;
        uint32_t flags = 0;
        uint64_t remaining = 0;
        Framing framing = FRAMING_NONE;
    };
    // The message being received.
    struct ParserContext {
        uint32_t version = HTTP_1_1;
        std::string url;
        std::string status;
        Headers fields;         // the head's fields, then the trailer fields
        bool in_value = false;  // the last piece was (part of) a value
    };

    Result<uint32_t, Http1Error> send_request_impl(const Request& request);
    Error<Http1Error> send_response_impl(uint32_t stream_id, const Response& response);

    http_parser parser_{};
    http_parser_settings settings_{};
    uint32_t id_;
    std::optional<ParserContext> context_;
    uint32_t next_stream_id_ = 1;
    std::deque<Stream> streams_;
    Callbacks callbacks_;
    bool paused_ = false;  // the last input stopped for an upgrade

private:
    Result<InputResult, Http1Error> input_impl(Uint8View data);
    Error<Http1Error> send_body_impl(uint32_t stream_id, Uint8View data, bool eof);
    Error<Http1Error> send_trailer_impl(uint32_t stream_id, const Headers& trailers, bool eof);

    void reset_parser();
    Error<Http1Error> check_oldest(uint32_t stream_id) const;
    // Writes body bytes into `out`; true when they end the message.
    bool write_body(Stream& stream, Uint8View data, bool eof, std::string& out);
    void finish_sent_message(Stream& stream);
    void output(std::string_view bytes);
    Stream* current_stream();

    static int on_message_begin(http_parser* parser);
    static int on_url(http_parser* parser, const char* at, size_t length);
    static int on_status(http_parser* parser, const char* at, size_t length);
    static int on_header_field(http_parser* parser, const char* at, size_t length);
    static int on_header_value(http_parser* parser, const char* at, size_t length);
    static int on_headers_complete(http_parser* parser);
    static int on_body(http_parser* parser, const char* at, size_t length);
    static int on_message_complete(http_parser* parser);
};

class Http1Client final : public Http1Session<Http1Client> {
public:
    explicit Http1Client(const Callbacks& callbacks) : Http1Session(callbacks) {}
    ~Http1Client() = default;
    Http1Client(const Http1Client&) = delete;
    Http1Client& operator=(const Http1Client&) = delete;
    Http1Client(Http1Client&&) = delete;
    Http1Client& operator=(Http1Client&&) = delete;

    // Opens a stream and writes the request head; never fails.
    Result<uint32_t, Http1Error> send_request(const Request& request) { return send_request_impl(request); }
};

class Http1Server final : public Http1Session<Http1Server> {
public:
    explicit Http1Server(const Callbacks& callbacks) : Http1Session(callbacks) {}
    ~Http1Server() = default;
    Http1Server(const Http1Server&) = delete;
    Http1Server& operator=(const Http1Server&) = delete;
    Http1Server(Http1Server&&) = delete;
    Http1Server& operator=(Http1Server&&) = delete;

    // Writes the response head of the oldest stream.
    Error<Http1Error> send_response(uint32_t stream_id, const Response& response) {
        return send_response_impl(stream_id, response);
    }
};

extern template class Http1Session<Http1Client>;
extern template class Http1Session<Http1Server>;

}  // namespace hc::http
