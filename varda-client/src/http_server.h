// A small HTTP/1.x server layer over http-parser for the router client's
// HTTP proxies. It reads one request head at a time within the head time-out
// and size limit, hands it to a handler, and serves the next request on the
// same connection while both sides keep it alive. A handler may take the
// connection over after the head (CONNECT tunnels); the bytes that were read
// behind the head then stay in the returned connection's read-ahead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "handshake.h"
#include "run_context.h"

namespace vc {

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// Header look-ups; names are compared without regard to case.
bool headerEquals(std::string_view a, std::string_view b);
const std::string* headerGet(const HttpHeaders& h, std::string_view name);
void headerDel(HttpHeaders& h, std::string_view name);

struct HttpRequest {
    std::string method;
    std::string target;  // the request-target as received
    unsigned major = 1;
    unsigned minor = 1;
    HttpHeaders headers;
    // Body framing as the request declares it.
    bool chunked = false;
    std::optional<uint64_t> contentLength;
    bool hasBody() const { return chunked || (contentLength && *contentLength > 0); }
};

struct HttpServerSettings {
    std::chrono::steady_clock::duration headTimeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
    std::size_t maxHeaderBytes = 32768;
};

// Checks the body framing of a parsed head: both Content-Length and
// Transfer-Encoding, Content-Length fields that differ, a Content-Length that
// is not a decimal number, or a transfer coding other than a lone "chunked"
// could be read differently by the next hop, so such requests are refused.
// Returns "" or the reason.
std::string checkFraming(const HttpHeaders& headers, std::optional<uint64_t>& contentLength, bool& chunked);

// A parser for HTTP/1.x messages fed from a stream: the head first, then the
// body in pieces (chunked coding undone).
class HttpMessageReader {
public:
    enum class Kind { request, response };
    explicit HttpMessageReader(Kind kind);
    ~HttpMessageReader();
    HttpMessageReader(const HttpMessageReader&) = delete;
    HttpMessageReader& operator=(const HttpMessageReader&) = delete;

    enum class Status { need_more, head_done, too_large, bad };
    // Feeds bytes of the head; `consumed` tells how many were used. After
    // head_done the fields below are set. A head is bad when the parser
    // refuses it, when a field name is not a token (such a name is never
    // passed on), and, for a request, as soon as its request line has ended
    // without a version.
    Status feedHead(std::string_view data, std::size_t& consumed);
    // For a response to HEAD, 1xx, 204 and 304 responses: no body follows.
    void setNoBody();
    // Feeds body bytes (an empty view: end of stream). Decoded body pieces
    // are appended to `out`; `consumed` bytes were used. Returns false on a
    // malformed body; `complete()` tells when the message has ended.
    bool feedBody(std::string_view data, std::string& out, std::size_t& consumed);
    bool complete() const { return complete_; }
    // Whether the message has a body at all (after head_done).
    bool bodyExpected() const;
    // Whether the body ends only with the stream (a response without length).
    bool untilClose() const;
    // Resets for the next message on the same stream.
    void reset();

    // Head fields.
    std::string method;
    std::string url;
    unsigned statusCode = 0;
    std::string reason;
    unsigned major = 1;
    unsigned minor = 1;
    HttpHeaders headers;
    bool keepAlive = false;
    std::size_t maxHeaderBytes = 32768;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool complete_ = false;
    friend struct HttpParserCallbacks;
};

// One client connection of the server while a handler runs.
class HttpConn {
public:
    HttpConn(bufferedConn& conn, HttpMessageReader& reader, std::string& buffered)
        : conn_(conn), reader_(reader), buffered_(buffered) {}

    // Writes bytes to the client; false on failure.
    asio::awaitable<bool> write(std::string_view bytes);
    // Reads the request body to its end, handing each decoded piece to
    // `sink`. Returns false when the client broke off, the body was
    // malformed, the sink returned false, or stopBody() was called. It may
    // run beside the handler's writes to the client (one read and one write
    // at a time).
    asio::awaitable<bool> readBody(const std::function<asio::awaitable<bool>(std::string_view)>& sink);
    // Writes "100 Continue" when the client waits for it before sending the
    // body (once; readBody does it too). False when the write fails.
    asio::awaitable<bool> continueBody();
    // Ends a readBody that runs beside the handler: its pending read is
    // cancelled and it reads no more. Cancels whatever else is pending on
    // the client connection, so the handler calls it with no write of its
    // own under way.
    void stopBody();
    // Takes the connection over: the caller owns it from now on, with the
    // bytes read behind the head as its read-ahead.
    bufferedConn hijack();

    bool hijacked() const { return hijacked_; }
    bool bodyDone() const { return reader_.complete(); }
    // The server closes the connection after this response.
    bool closeAfter = false;
    // The client waits for "100 Continue" before it sends the body; it is
    // written on the first body read.
    bool expectContinue = false;

private:
    bufferedConn& conn_;
    HttpMessageReader& reader_;
    std::string& buffered_;
    bool hijacked_ = false;
    bool bodyStopped_ = false;
};

using HttpHandler = std::function<asio::awaitable<void>(HttpConn&, HttpRequest&)>;

// Serves one connection until it is closed, idle too long, broken or taken
// over. Must be awaited on the strand that owns the connection.
asio::awaitable<void> serveHttpConn(asio::ip::tcp::socket socket, HttpServerSettings settings, HttpHandler handler);

// Accepts on `listener` until it is closed; each connection is served on a
// strand of its own.
// The handler is taken by reference (pass a named one: g++ 12 destroys the
// temporaries of a co_await expression twice); each connection gets a copy.
asio::awaitable<void> serveHttpListener(RunContext& ctx, asio::ip::tcp::acceptor& listener, HttpServerSettings settings,
                                        const HttpHandler& handler);

// Formats a response head. `reason` empty: the standard text of the code.
std::string responseHead(unsigned code, const HttpHeaders& headers, std::string_view reason = {});

// A plain-text error response: the message and a line feed as its body.
std::string textResponse(unsigned code, std::string_view message, bool close);

}  // namespace vc
