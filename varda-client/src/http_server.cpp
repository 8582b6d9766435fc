/*
 * Runs an HTTP/1.x server on coroutines. The listener loop accepts sockets and starts a connection
 * coroutine for each; that one reads a head through the http-parser wrapper, checks its framing,
 * lets the handler answer, and goes round again for the next request. One string of received but
 * unparsed bytes passes from head parsing to body reading and on to the next request or a
 * taken-over connection, so what is read too far is not lost. The parser callbacks pause at the
 * end of the head and of the message, which keeps the byte counts exact.
 */
#include "http_server.h"

#include <http_parser.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

// Exported by the library but not declared in its header.
extern "C" int http_message_needs_eof(const http_parser* parser);

namespace vc {

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a closed or cancelled socket is handled as a plain value.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters, the only ones a field name may hold. The
// parser also lets a blank into a name ("Transfer-Encoding : chunked") and
// still reads the field by its name without the blank, so such a head would
// be framed by one reading here and by another at the next hop.
bool tokenChar(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name needs its own test, because all_of is true for an empty range.
bool fieldNamesValid(const HttpHeaders& headers) {
    for (const auto& f : headers)
        if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), tokenChar)) return false;
    return true;
}

// When timedOut is set, ec and n keep their defaults, so timedOut must be tested before the result
// is taken for a read of zero bytes.
struct ReadResult {
    bool timedOut = false;
    std::error_code ec;
    std::size_t n = 0;
};

// One read that gives up at the deadline.
asio::awaitable<ReadResult> readSomeBy(asio::ip::tcp::socket& s, char* p, std::size_t n,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    ReadResult r;
    if (!deadline) {
        auto [ec, k] = co_await s.async_read_some(asio::buffer(p, n), kTuple);
        r.ec = ec;
        r.n = k;
        co_return r;
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_at(*deadline);
    // The operation that ends first wins and the other is cancelled. Since kTuple turns a read
    // error into a value, a failed read ends the wait at once instead of leaving it to the timer.
    // Index 0 is the read, index 1 the timer.
    auto v = co_await (s.async_read_some(asio::buffer(p, n), kTuple) || t.async_wait(kTuple));
    if (v.index() == 1) {
        r.timedOut = true;
        co_return r;
    }
    auto [ec, k] = std::get<0>(v);
    r.ec = ec;
    r.n = k;
    co_return r;
}

}  // namespace

bool headerEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Gives the first match as a pointer into the list, or null; the pointer may dangle once the list
// is changed, for instance by headerDel.
const std::string* headerGet(const HttpHeaders& h, std::string_view name) {
    for (const auto& f : h)
        if (headerEquals(f.name, name)) return &f.value;
    return nullptr;
}

void headerDel(HttpHeaders& h, std::string_view name) {
    std::erase_if(h, [&](const HttpHeader& f) { return headerEquals(f.name, name); });
}

std::string checkFraming(const HttpHeaders& headers, std::optional<uint64_t>& contentLength, bool& chunked) {
    contentLength.reset();
    chunked = false;
    bool sawTE = false;
    for (const auto& f : headers) {
        if (headerEquals(f.name, "Content-Length")) {
            std::string_view v = trim(f.value);
            uint64_t n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole trimmed value must be digits: "5, 5" stops at the comma, "+5" fails on its
            // sign, and a number beyond 64 bits sets the error code, so these are refused.
            if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return "invalid Content-Length";
            if (contentLength && *contentLength != n) return "conflicting Content-Length";
            contentLength = n;
        } else if (headerEquals(f.name, "Transfer-Encoding")) {
            if (sawTE) return "repeated Transfer-Encoding";
            sawTE = true;
            if (!headerEquals(trim(f.value), "chunked")) return "unsupported Transfer-Encoding";
            chunked = true;
        }
    }
    if (sawTE && contentLength) return "both Content-Length and Transfer-Encoding";
    return "";
}

// ---- HttpMessageReader -------------------------------------------------

struct HttpMessageReader::Impl {
    http_parser parser{};
    http_parser_settings settings{};
    HttpMessageReader* self = nullptr;
    http_parser_type type = HTTP_REQUEST;
    // The parser may hand over one name or value in several pieces when it is split between reads,
    // so both are gathered here until the pair is complete.
    std::string field, value;
    bool inValue = false;
    bool headDone = false;
    bool skipBody = false;
    std::size_t headBytes = 0;
    std::string* bodyOut = nullptr;

    void flushHeader() {
        if (!field.empty() || inValue) self->headers.push_back({std::move(field), std::move(value)});
        field.clear();
        value.clear();
        inValue = false;
    }
};

struct HttpParserCallbacks {
    static HttpMessageReader::Impl& impl(http_parser* p) { return *static_cast<HttpMessageReader::Impl*>(p->data); }
    static int onUrl(http_parser* p, const char* at, size_t n) {
        impl(p).self->url.append(at, n);
        return 0;
    }
    static int onStatus(http_parser* p, const char* at, size_t n) {
        impl(p).self->reason.append(at, n);
        return 0;
    }
    static int onField(http_parser* p, const char* at, size_t n) {
        auto& i = impl(p);
        // A name that arrives after a value starts the next field, so the finished pair is stored
        // first. A name piece that follows another name piece merely extends it.
        if (i.inValue) i.flushHeader();
        i.field.append(at, n);
        return 0;
    }
    static int onValue(http_parser* p, const char* at, size_t n) {
        auto& i = impl(p);
        i.inValue = true;
        i.value.append(at, n);
        return 0;
    }
    static int onHeadersComplete(http_parser* p) {
        auto& i = impl(p);
        i.flushHeader();
        auto* s = i.self;
        s->major = p->http_major;
        s->minor = p->http_minor;
        if (i.type == HTTP_REQUEST) s->method = http_method_str(static_cast<http_method>(p->method));
        s->statusCode = p->status_code;
        s->keepAlive = http_should_keep_alive(p) != 0;
        i.headDone = true;
        // Stops the parser so that feedHead regains control at the end of the head. Without it the
        // same call would run on into the body while bodyOut is null, and those bytes would be
        // dropped.
        http_parser_pause(p, 1);
        return i.skipBody ? 1 : 0;
    }
    static int onBody(http_parser* p, const char* at, size_t n) {
        auto& i = impl(p);
        if (i.bodyOut) i.bodyOut->append(at, n);
        return 0;
    }
    static int onMessageComplete(http_parser* p) {
        auto& i = impl(p);
        i.self->complete_ = true;
        // Stops at the end of the message, so the bytes of a following pipelined request are left
        // unconsumed.
        http_parser_pause(p, 1);
        return 0;
    }
};

HttpMessageReader::HttpMessageReader(Kind kind) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->type = kind == Kind::request ? HTTP_REQUEST : HTTP_RESPONSE;
    http_parser_settings_init(&impl_->settings);
    impl_->settings.on_url = HttpParserCallbacks::onUrl;
    impl_->settings.on_status = HttpParserCallbacks::onStatus;
    impl_->settings.on_header_field = HttpParserCallbacks::onField;
    impl_->settings.on_header_value = HttpParserCallbacks::onValue;
    impl_->settings.on_headers_complete = HttpParserCallbacks::onHeadersComplete;
    impl_->settings.on_body = HttpParserCallbacks::onBody;
    impl_->settings.on_message_complete = HttpParserCallbacks::onMessageComplete;
    reset();
}

HttpMessageReader::~HttpMessageReader() = default;

// Clears what belongs to one message. maxHeaderBytes is left alone, so a limit set by the owner
// holds for later messages, whereas setNoBody must be called again.
void HttpMessageReader::reset() {
    http_parser_init(&impl_->parser, impl_->type);
    impl_->parser.data = impl_.get();
    impl_->field.clear();
    impl_->value.clear();
    impl_->inValue = false;
    impl_->headDone = false;
    impl_->skipBody = false;
    impl_->headBytes = 0;
    impl_->bodyOut = nullptr;
    method.clear();
    url.clear();
    statusCode = 0;
    reason.clear();
    major = minor = 1;
    headers.clear();
    keepAlive = false;
    complete_ = false;
}

// Takes effect in onHeadersComplete, so it must be called after reset() and before feedHead
// reaches the end of the head.
void HttpMessageReader::setNoBody() {
    impl_->skipBody = true;
}

// Callers pass at least one byte while the head is incomplete: an empty view is reported as
// too_large.
HttpMessageReader::Status HttpMessageReader::feedHead(std::string_view data, std::size_t& consumed) {
    consumed = 0;
    auto& i = *impl_;
    if (i.headDone) return Status::head_done;
    // With a limit of 32768 and 32760 bytes counted, room is 8 and up to 9 bytes are fed. A head
    // that ends on the eighth brings the count to 32768 and passes; one that needs the ninth
    // brings it to 32769 and is too large.
    std::size_t room = maxHeaderBytes > i.headBytes ? maxHeaderBytes - i.headBytes : 0;
    // One byte beyond the limit is fed so that a head of exactly the limit
    // still completes while a longer one is noticed.
    std::string_view part = data.substr(0, std::min(data.size(), room + 1));
    if (part.empty()) return Status::too_large;
    std::size_t n = http_parser_execute(&i.parser, &i.settings, part.data(), part.size());
    auto err = HTTP_PARSER_ERRNO(&i.parser);
    // A request line without a version is taken by the parser as HTTP/0.9,
    // which has no head to wait for: refuse it as soon as the line ends.
    if (i.type == HTTP_REQUEST && i.parser.http_major == 0 && i.parser.http_minor == 9) return Status::bad;
    if (err == HPE_PAUSED && i.headDone) {
        // The parser stops on the head's last line feed; feeding that byte
        // again moves it into the body (or ends a message without one).
        http_parser_pause(&i.parser, 0);
        std::size_t m = http_parser_execute(&i.parser, &i.settings, part.data() + n, 1);
        if (HTTP_PARSER_ERRNO(&i.parser) == HPE_PAUSED)
            http_parser_pause(&i.parser, 0);
        else if (HTTP_PARSER_ERRNO(&i.parser) != HPE_OK)
            return Status::bad;
        consumed = n + m;
        i.headBytes += consumed;
        if (i.headBytes > maxHeaderBytes) return Status::too_large;
        if (!fieldNamesValid(headers)) return Status::bad;
        return Status::head_done;
    }
    if (err != HPE_OK) return Status::bad;
    consumed = n;
    i.headBytes += n;
    if (i.headBytes > maxHeaderBytes) return Status::too_large;
    return Status::need_more;
}

bool HttpMessageReader::feedBody(std::string_view data, std::string& out, std::size_t& consumed) {
    consumed = 0;
    auto& i = *impl_;
    if (complete_) return true;
    i.bodyOut = &out;
    // A length of zero is the parser's sign for the end of the stream. It completes a body that
    // runs until close and is an error in the middle of a counted or chunked one.
    std::size_t n = http_parser_execute(&i.parser, &i.settings, data.empty() ? nullptr : data.data(), data.size());
    i.bodyOut = nullptr;
    auto err = HTTP_PARSER_ERRNO(&i.parser);
    // A pause here means that onMessageComplete ran. It is lifted so the parser can be used again,
    // and n ends with the message: given "helloGET" and a declared length of 5, three bytes stay
    // with the caller.
    if (err == HPE_PAUSED) {
        http_parser_pause(&i.parser, 0);
    } else if (err != HPE_OK) {
        return false;
    }
    consumed = data.empty() ? 0 : n;
    return true;
}

bool HttpMessageReader::bodyExpected() const {
    // feedHead has already passed the last byte of the head, so a message without a body, also one
    // with Content-Length 0, is complete by now.
    return !complete_;
}

bool HttpMessageReader::untilClose() const {
    return http_message_needs_eof(&impl_->parser) != 0;
}

// ---- HttpConn ----------------------------------------------------------

asio::awaitable<bool> HttpConn::write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(conn_.socket(), asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    co_return !ec;
}

asio::awaitable<bool> HttpConn::continueBody() {
    if (!expectContinue || reader_.complete()) co_return true;
    // Cleared before the write, so that a second call during it does not send the interim response
    // twice.
    expectContinue = false;
    co_return co_await write("HTTP/1.1 100 Continue\r\n\r\n");
}

void HttpConn::stopBody() {
    // Set before the cancel, because a read that has already finished cannot be cancelled and
    // readBody then learns of the stop from this flag alone.
    bodyStopped_ = true;
    std::error_code ignored;
    conn_.socket().cancel(ignored);
}

asio::awaitable<bool> HttpConn::readBody(const std::function<asio::awaitable<bool>(std::string_view)>& sink) {
    std::string piece;
    std::vector<char> tmp(kReadChunk);
    // Without this, a client waiting for the interim response and a server waiting for the body
    // would block each other.
    if (!co_await continueBody()) co_return false;
    for (;;) {
        if (bodyStopped_) co_return false;
        if (reader_.complete()) co_return true;
        if (!buffered_.empty()) {
            std::size_t used = 0;
            piece.clear();
            if (!reader_.feedBody(buffered_, piece, used)) co_return false;
            buffered_.erase(0, used);
            if (!piece.empty() && !co_await sink(piece)) co_return false;
            continue;
        }
        auto r = co_await readSomeBy(conn_.socket(), tmp.data(), tmp.size(), std::nullopt);
        if (bodyStopped_) co_return false;
        if (r.ec == asio::error::eof || (!r.ec && r.n == 0)) {
            std::size_t used = 0;
            piece.clear();
            if (!reader_.feedBody({}, piece, used)) co_return false;
            if (!piece.empty() && !co_await sink(piece)) co_return false;
            co_return reader_.complete();
        }
        if (r.ec) co_return false;
        buffered_.append(tmp.data(), r.n);
    }
}

// The read-ahead is set before the move so that it travels with the connection. Afterwards the
// server's own connection object is moved-from, which is why serveHttpConn returns as soon as it
// sees hijacked().
bufferedConn HttpConn::hijack() {
    hijacked_ = true;
    conn_.setReadAhead(std::move(buffered_));
    buffered_.clear();
    return std::move(conn_);
}

// ---- Server ------------------------------------------------------------

std::string responseHead(unsigned code, const HttpHeaders& headers, std::string_view reason) {
    std::string text(reason);
    if (text.empty()) {
        text = http_status_str(static_cast<http_status>(code));
        if (text == "<unknown>") text = "status code " + std::to_string(code);
    }
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + text + "\r\n";
    for (const auto& f : headers) out += f.name + ": " + f.value + "\r\n";
    out += "\r\n";
    return out;
}

std::string textResponse(unsigned code, std::string_view message, bool close) {
    std::string body = std::string(message) + "\n";
    HttpHeaders h{{"Content-Type", "text/plain; charset=utf-8"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Content-Length", std::to_string(body.size())}};
    // This only tells the client; the server itself closes by HttpConn::closeAfter, which is set
    // separately.
    if (close) h.push_back({"Connection", "close"});
    return responseHead(code, h) + body;
}

namespace {

// The server's own answers to heads it cannot serve; the connection closes.
std::string plainFailure(unsigned code) {
    std::string text = std::to_string(code) + " " + http_status_str(static_cast<http_status>(code));
    // The body has no declared length and ends with the stream, so the caller must close after
    // sending it.
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace

asio::awaitable<void> serveHttpConn(asio::ip::tcp::socket socket, HttpServerSettings settings, HttpHandler handler) {
    bufferedConn conn(std::move(socket));
    struct Closer {
        bufferedConn& c;
        ~Closer() { c.close(); }
    } closer{conn};
    std::string buffered;
    HttpMessageReader reader(HttpMessageReader::Kind::request);
    reader.maxHeaderBytes = settings.maxHeaderBytes;
    std::vector<char> tmp(kReadChunk);
    bool first = true;
    for (;;) {
        reader.reset();
        using clock = std::chrono::steady_clock;
        // A new connection has the head time-out from the start; a kept-alive
        // one waits up to the idle time-out for the next request to begin.
        bool started = first || !buffered.empty();
        // A fixed point in time for the whole head, not a limit per read: at the default of 10
        // seconds, a byte sent after 9 does not extend it.
        auto deadline = clock::now() + (started ? settings.headTimeout : settings.idleTimeout);
        first = false;
        HttpMessageReader::Status st = HttpMessageReader::Status::need_more;
        for (;;) {
            if (!buffered.empty()) {
                std::size_t used = 0;
                st = reader.feedHead(buffered, used);
                buffered.erase(0, used);
                if (st != HttpMessageReader::Status::need_more) break;
            }
            auto r = co_await readSomeBy(conn.socket(), tmp.data(), tmp.size(), deadline);
            if (r.timedOut || r.ec || r.n == 0) co_return;
            buffered.append(tmp.data(), r.n);
            if (!started) {
                started = true;
                deadline = clock::now() + settings.headTimeout;
            }
        }
        if (st == HttpMessageReader::Status::too_large) {
            HttpConn c(conn, reader, buffered);
            co_await c.write(plainFailure(431));
            co_return;
        }
        HttpRequest req;
        std::string framingError;
        if (st == HttpMessageReader::Status::head_done) {
            req.method = reader.method;
            req.target = reader.url;
            req.major = reader.major;
            req.minor = reader.minor;
            req.headers = reader.headers;
            framingError = checkFraming(req.headers, req.contentLength, req.chunked);
        }
        if (st == HttpMessageReader::Status::bad || !framingError.empty()) {
            HttpConn c(conn, reader, buffered);
            co_await c.write(plainFailure(400));
            co_return;
        }
        // An expectation other than 100-continue cannot be met.
        const std::string* expect = headerGet(req.headers, "Expect");
        // Worked out before headerDel below, which would leave expect pointing at a removed field.
        bool wantsContinue = expect && headerEquals(*expect, "100-continue");
        if (expect && !wantsContinue) {
            HttpConn c(conn, reader, buffered);
            co_await c.write(plainFailure(417));
            co_return;
        }
        // The server answers the expectation itself, so the handler does not find the field and
        // cannot pass it on.
        headerDel(req.headers, "Expect");
        HttpConn c(conn, reader, buffered);
        c.closeAfter = !reader.keepAlive;
        c.expectContinue = wantsContinue && req.minor >= 1 && req.hasBody();
        co_await handler(c, req);
        if (c.hijacked()) co_return;
        // Body bytes still unread would be taken for the head of the next request, so the
        // connection is kept only after a complete body.
        if (c.closeAfter || !c.bodyDone()) co_return;
    }
}

asio::awaitable<void> serveHttpListener(RunContext& ctx, asio::ip::tcp::acceptor& listener, HttpServerSettings settings,
                                        const HttpHandler& handler) {
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, sock] = co_await listener.async_accept(kTuple);
        if (!ec) {
            backoff = std::chrono::milliseconds{0};
            // The strand lets a handler read the body and write the response side by side without
            // two of its steps running at the same time.
            asio::co_spawn(asio::make_strand(ctx.io), serveHttpConn(std::move(sock), settings, handler),
                           asio::detached);
            continue;
        }
        if (ctx.cancel.cancelled() || !listener.is_open()) co_return;
        int v = ec.value();
        // These can pass by themselves: descriptors or memory run short, a connection is aborted
        // before the accept, or a signal interrupts. Another error ends the loop.
        if (v != EMFILE && v != ENFILE && v != ENOBUFS && v != ENOMEM && v != ECONNABORTED && v != EINTR) co_return;
        // Doubles from 5 ms up to 640 and then stays at 1000; a successful accept sets it back to
        // 0. Without the pause a lasting shortage would make the loop spin.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds{5}
                                       : std::min(backoff * 2, std::chrono::milliseconds{1000});
        if (!co_await waitFor(ctx, backoff)) co_return;
    }
}

}  // namespace vc
