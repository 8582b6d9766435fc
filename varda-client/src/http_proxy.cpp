/*
 * Serves plain HTTP proxying: a CONNECT request becomes a raw byte tunnel, and a request with an
 * absolute http URL is rewritten and sent over an upstream connection of its own. Upstreams come
 * from dialPolicy() under the listener's label, except for one narrow loopback callback case that
 * is dialled directly. For a request with a body, a separate task uploads the body while the
 * answer is read, and the two coordinate through one shared Exchange. That task borrows the client
 * connection and the upstream socket, so the forwarding code must wait for its end before it lets
 * either go. The parsing helpers at the end decide what counts as a proxy URL and which callbacks
 * are let through.
 */
#include "http_proxy.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "relay.h"
#include "routing.h"

namespace vc {

namespace {

// With this token an await hands back the error code as a tuple element instead of throwing, so
// callers have to look at it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Five interim answers are skipped; the sixth turns the exchange into a 502.
constexpr int kMaxInterimResponses = 5;

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lowerAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Returns -1 for anything but a hex digit; unescape() relies on that to spot a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; `plus` turns '+' into a blank (query form). A malformed
// escape stays as it is.
std::string unescape(std::string_view s, bool plus) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Both digits must lie inside the text, so a trailing "%4" is copied literally. In "a%2Fb"
        // the escape is at i = 1, 1 + 2 < 5 holds, and 2 * 16 + 15 = 47 gives '/'.
        if (c == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]);
            int lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits while the loop's own step skips the '%'. Decoded output is
                // not scanned again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        // Only a literal '+' gets here; one written as "%2B" was pushed above and stays a plus
        // even in query form.
        out.push_back(plus && c == '+' ? ' ' : c);
    }
    return out;
}

// Five digits at most keep the value at 99999 or below, so it cannot overflow. The whole text must
// be digits: "80x" stops early at 'x' and gives nullopt. Checking the port range is left to the
// caller.
std::optional<unsigned> decimal(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Frames one piece for chunked coding with its size in hex: 26 bytes start with "1a". An empty
// piece would come out as "0\r\n\r\n", which ends the body, so answer() skips empty pieces.
std::string chunk(std::string_view piece) {
    char len[32];
    auto [p, ec] = std::to_chars(len, len + sizeof len, piece.size(), 16);
    (void)ec;
    std::string out(len, p);
    out += "\r\n";
    out.append(piece);
    out += "\r\n";
    return out;
}

// The bytes are not copied, so the caller keeps them alive until the await returns. True means
// that all of them were written.
asio::awaitable<bool> writeAll(asio::ip::tcp::socket& s, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    co_return !ec;
}

// An ordinary direct connection to a loopback callback port.
asio::awaitable<std::optional<bufferedConn>> dialLoopback(unsigned port, std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(ex);
    t.expires_after(limit);
    // Whichever finishes first cancels the other. A refused connect also finishes, with its error
    // in the tuple, so it ends the wait at once instead of using up the limit.
    auto v = co_await (s.async_connect(ep, kTuple) || t.async_wait(kTuple));
    // Index 0 means that the connect finished before the timer; its error code must then be clear
    // as well.
    if (v.index() != 0 || std::get<0>(std::get<0>(v))) co_return std::nullopt;
    co_return bufferedConn(std::move(s));
}

// One instance serves all connections of a listener, so state of a single request belongs in
// locals or in Exchange, not in these fields. The router and the run context are borrowed and must
// outlive it.
struct ProxyHandler {
    router& r;
    RunContext& ctx;
    std::string label;
    HttpProxyTimeouts t;

    asio::awaitable<void> fail(HttpConn& c, const HttpRequest& req, unsigned code, std::string_view msg) {
        // Unread body bytes would be taken for the next request on this connection, so it can stay
        // open only when the body is finished or there was none.
        bool close = c.closeAfter || (req.hasBody() && !c.bodyDone());
        c.closeAfter = close;
        co_await c.write(textResponse(code, msg, close));
    }

    asio::awaitable<void> operator()(HttpConn& c, HttpRequest& req) {
        // A CONNECT target is host:port and not a URL, so it has to be handled before
        // parseProxyUrl() would reject it.
        if (req.method == "CONNECT") {
            co_await connect(c, req);
            co_return;
        }
        ProxyUrl url;
        // An origin-form target such as "/x" has no scheme and ends here with a 400, as does an
        // absolute URL with a scheme other than http.
        if (!parseProxyUrl(req.target, url) || url.scheme != "http" || url.hostname.empty()) {
            co_await fail(c, req, 400, "Expected HTTP proxy request");
            co_return;
        }
        co_await forward(c, req, url);
    }

    asio::awaitable<void> connect(HttpConn& c, HttpRequest& req) {
        std::string host, port;
        // A true result means that the target could not be split. The two parts serve only this
        // check; dialPolicy() gets the target as the client wrote it.
        if (splitTarget(req.target, host, port)) {
            co_await fail(c, req, 400, "Expected host:port");
            co_return;
        }
        DialContext dc;
        dc.deadline = Clock::now() + t.connectDial;
        dc.cancel = &ctx.cancel;
        Upstream up = co_await dialPolicy(r, req.target, label, dc);
        if (up.error || !up.conn) {
            co_await fail(c, req, 502, "Upstream unavailable");
            co_return;
        }
        // From here the tunnel owns the client connection, so failures that need an HTTP answer
        // have to be reported before this point.
        bufferedConn client = c.hijack();
        static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
        if (co_await writeAll(client.socket(), kEstablished)) {
            std::error_code ignored;
            client.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
            co_await relay(client, *up.conn, up.halfClose);
        }
        up.conn->close();
        client.close();
    }

    asio::awaitable<void> forward(HttpConn& c, HttpRequest& req, const ProxyUrl& url) {
        HttpHeaders headers = req.headers;
        stripHopHeaders(headers);
        // Host and Content-Length are written afresh below; leaving the client's copies in would
        // send them twice.
        headerDel(headers, "Host");
        headerDel(headers, "Content-Length");

        bool callback = label == "mac-app" && url.hostname == "127.0.0.1";
        std::optional<bufferedConn> upstream;
        std::chrono::steady_clock::duration responseLimit = t.upstreamResponse;
        if (callback) {
            if (!localCallbackAllowed(req.method, url)) {
                co_await fail(c, req, 403, "Local callback unavailable");
                co_return;
            }
            // Dereferencing the port is valid because localCallbackAllowed() has just refused a
            // missing or malformed one.
            upstream = co_await dialLoopback(*decimal(url.port), t.directResponse);
            responseLimit = t.directResponse;
        } else {
            // The parser strips the brackets of an IPv6 host, so they are put back here: "::1"
            // without a port becomes "[::1]:80".
            std::string port = url.port.empty() ? "80" : url.port;
            std::string target = url.hostname.find(':') != std::string::npos ? "[" + url.hostname + "]:" + port
                                                                             : url.hostname + ":" + port;
            DialContext dc;
            dc.deadline = Clock::now() + t.upstreamResponse;
            dc.cancel = &ctx.cancel;
            Upstream up = co_await dialPolicy(r, target, label, dc);
            if (!up.error && up.conn) {
                upstream = std::move(up.conn);
            }
        }
        if (!upstream) {
            co_await fail(c, req, 502, "Upstream unavailable");
            co_return;
        }
        // Closes the upstream on every way out of this function, early returns included. It is
        // declared after `upstream` and so is destroyed before it.
        struct Closer {
            std::optional<bufferedConn>& u;
            ~Closer() {
                if (u) u->close();
            }
        } closer{upstream};

        // The request as the next hop sees it: origin form, the URL's host,
        // no hop-by-hop fields, framing of our own.
        std::string uri = url.rawPath.empty() ? "/" : url.rawPath;
        // The flag, not the text, decides about the '?', so a bare "/a?" reaches the upstream
        // unchanged.
        if (url.hasQuery) uri += "?" + url.rawQuery;
        // The authority here is without userinfo but keeps the port. With authority "h:8080", path
        // "/a" and query "b=1", a GET starts "GET /a?b=1 HTTP/1.1" and has "Host: h:8080".
        std::string head = req.method + " " + uri + " HTTP/1.1\r\nHost: " + url.authority + "\r\n";
        for (const auto& f : headers) head += f.name + ": " + f.value + "\r\n";
        // Chunked framing wins over a length. A length of 0 is passed on only for POST and PUT; a
        // GET with "Content-Length: 0" goes out without a framing field.
        if (req.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (req.contentLength && (*req.contentLength > 0 || req.method == "POST" || req.method == "PUT"))
            head += "Content-Length: " + std::to_string(*req.contentLength) + "\r\n";
        // Each upstream connection carries one request, so nothing has to be kept in step for
        // reuse.
        head += "Connection: close\r\n\r\n";
        auto& us = upstream->socket();
        if (!co_await writeAll(us, head)) {
            co_await fail(c, req, 502, "Upstream unavailable");
            co_return;
        }

        // The body goes up while the answer comes down: an upstream may
        // answer before the body is complete (a refusal, or a reply it
        // streams as the body arrives), and that answer must reach the client
        // at once rather than wait for a body that may never end. The
        // answer's head limit counts from the end of the request.
        auto x = std::make_shared<Exchange>(co_await asio::this_coro::executor);
        if (req.hasBody()) {
            if (!co_await c.continueBody()) {
                c.closeAfter = true;
                co_return;
            }
            // Set before the task is spawned: the task clears the flag when it ends, and setting
            // it afterwards could undo that and leave the wait below without an end.
            x->pumping = true;
            // The task runs on the executor of this coroutine, which is why the flags in Exchange
            // need no lock. It holds plain references to `c` and `us`; the wait at the end of this
            // function keeps those valid.
            asio::co_spawn(x->headTimer.get_executor(), pumpBody(c, req.chunked, us, x, responseLimit), asio::detached);
        } else {
            armHeadLimit(x, us, responseLimit);
        }
        co_await answer(c, req, *upstream, x);
        // Set before the cancels, so that a timer handler or body task resuming late sees it and
        // leaves the sockets alone.
        x->finished = true;
        x->headTimer.cancel();
        if (x->pumping) {
            // The answer is over (or failed): the rest of the body is not
            // needed, and the connection closes after this exchange.
            c.closeAfter = true;
            // The body task may be suspended reading from the client or writing to the upstream.
            // This and the cancel of `us` wake it in either place, and the loop then waits until
            // its guard has cleared `pumping`.
            c.stopBody();
            std::error_code ignored;
            us.cancel(ignored);
            while (x->pumping) co_await x->pumpDone.async_wait(kTuple);
        }
    }

    // What the body task and the answer share; both run on the client
    // connection's strand.
    struct Exchange {
        explicit Exchange(const asio::any_io_executor& ex)
            : headTimer(ex), pumpDone(ex, asio::steady_timer::time_point::max()) {}
        bool pumping = false;       // the body task runs
        bool clientFailed = false;  // the client's body broke off or was malformed
        bool headArmed = false;     // the request is sent: the answer's head limit runs
        // Set once answer() stops reading the head, even if no usable one came; from then on the
        // head limit has no effect.
        bool headArrived = false;
        bool headTimedOut = false;
        bool finished = false;  // the exchange is over; the connections may be gone
        asio::steady_timer headTimer;
        asio::steady_timer pumpDone;  // cancelled when the body task ends
    };

    // Starts the limit on the answer's head once the request has been sent.
    static void armHeadLimit(const std::shared_ptr<Exchange>& x, asio::ip::tcp::socket& us,
                             std::chrono::steady_clock::duration limit) {
        // An upstream may answer while the body is still going up; the limit is then pointless and
        // must not cut off the answer's body.
        if (x->headArmed || x->headArrived || x->finished) return;
        x->headArmed = true;
        x->headTimer.expires_after(limit);
        // The handler holds `x` and thereby the timer, but only borrows `us`. A cancel that comes
        // after the expiry is already queued does not show in `ec`, so the flags are checked again
        // before the socket is touched.
        x->headTimer.async_wait([x, &us](std::error_code ec) {
            if (ec || x->headArrived || x->finished) return;
            x->headTimedOut = true;
            std::error_code ignored;
            us.cancel(ignored);
        });
    }

    // Copies the client's body to the upstream in the upstream's framing.
    // A broken or malformed body from the client ends the exchange; an
    // upstream that stops taking the body may still answer.
    static asio::awaitable<void> pumpBody(HttpConn& c, bool chunked, asio::ip::tcp::socket& us,
                                          std::shared_ptr<Exchange> x, std::chrono::steady_clock::duration limit) {
        // Runs on every exit of the task. The flag is cleared before the cancel, so forward()
        // finds it false when it wakes and leaves its loop.
        struct Done {
            Exchange& x;
            ~Done() {
                x.pumping = false;
                x.pumpDone.cancel();
            }
        } done{*x};
        bool upstreamFailed = false;
        // Named, not a temporary of the co_await expression (g++ 12
        // destroys those twice).
        const std::function<asio::awaitable<bool>(std::string_view)> sink =
            [&](std::string_view piece) -> asio::awaitable<bool> {
            std::string out = chunked ? chunk(piece) : std::string(piece);
            // Returning false makes readBody() fail as well; `upstreamFailed` records that the
            // client was not the cause.
            if (x->finished || !co_await writeAll(us, out)) {
                upstreamFailed = true;
                co_return false;
            }
            co_return true;
        };
        bool ok = co_await c.readBody(sink);
        // The closing chunk goes out only after a complete body, so the upstream cannot mistake a
        // broken upload for a finished one.
        if (ok && chunked && !x->finished) {
            ok = co_await writeAll(us, "0\r\n\r\n");
            upstreamFailed = !ok;
        }
        if (x->finished) co_return;
        // What is left is a fault on the client's side. Cancelling the socket wakes answer(),
        // which finds `clientFailed` set and gives up.
        if (!ok && !upstreamFailed) {
            x->clientFailed = true;
            std::error_code ignored;
            us.cancel(ignored);
            co_return;
        }
        // Reached when the body was sent in full and also when the upstream stopped taking it; in
        // both cases the wait for its answer starts now.
        armHeadLimit(x, us, limit);
    }

    // Reads the upstream's answer and relays it to the client.
    asio::awaitable<void> answer(HttpConn& c, const HttpRequest& req, bufferedConn& upstream,
                                 std::shared_ptr<Exchange> x) {
        HttpMessageReader resp(HttpMessageReader::Kind::response);
        // An answer to HEAD may announce a length without sending a body, and the reader cannot
        // tell that from the head alone.
        if (req.method == "HEAD") resp.setNoBody();
        std::string buf;
        std::vector<char> tmp(16 * 1024);
        HttpMessageReader::Status st = HttpMessageReader::Status::need_more;
        int interim = 0;
        for (;;) {
            if (!buf.empty()) {
                std::size_t used = 0;
                st = resp.feedHead(buf, used);
                // Bytes after the head stay in `buf`: they are the next head after an interim
                // answer, or the start of the body after the final one.
                buf.erase(0, used);
                // 101 is left out of the interim range and passed on as a final answer.
                if (st == HttpMessageReader::Status::head_done && resp.statusCode >= 100 && resp.statusCode < 200 &&
                    resp.statusCode != 101) {
                    // Interim answers (103 Early Hints, a 100 Continue nobody
                    // asked for) are not the response; the final one follows.
                    // A peer that sends nothing else is cut off after a few.
                    if (++interim > kMaxInterimResponses) {
                        st = HttpMessageReader::Status::bad;
                        break;
                    }
                    resp.reset();
                    if (req.method == "HEAD") resp.setNoBody();
                    st = HttpMessageReader::Status::need_more;
                    continue;
                }
                if (st != HttpMessageReader::Status::need_more) break;
            }
            // Ended by the head limit or by a broken client body, which
            // cancel the read.
            auto [ec, n] = co_await upstream.async_read_some(asio::buffer(tmp), kTuple);
            // The flags count even when the read brought data, since it may have completed just
            // before the cancel. `st` then still says need_more, which leads to the 502 below.
            if (ec || n == 0 || x->headTimedOut || x->clientFailed) break;
            buf.append(tmp.data(), n);
        }
        x->headArrived = true;
        // The limit covers only the head; a body may stream for longer.
        x->headTimer.cancel();
        if (st != HttpMessageReader::Status::head_done) {
            if (x->clientFailed) c.closeAfter = true;
            co_await fail(c, req, 502, "Upstream unavailable");
            co_return;
        }
        HttpHeaders rh = resp.headers;
        std::optional<uint64_t> length;
        bool respChunked = false;
        // A non-empty result means unusable framing. This must come before stripHopHeaders(),
        // which removes the Transfer-Encoding field.
        if (!checkFraming(rh, length, respChunked).empty()) {
            co_await fail(c, req, 502, "Upstream unavailable");
            co_return;
        }
        stripHopHeaders(rh);
        bool bodyFollows = resp.bodyExpected();
        bool chunkOut = false;
        // Without a body, as for HEAD, the upstream's Content-Length stays as it is, since it
        // describes the resource and not bytes to come.
        if (bodyFollows) {
            headerDel(rh, "Content-Length");
            if (length && !respChunked) {
                // A known length is restated as a single field. Otherwise an HTTP/1.1 client gets
                // chunks, and an older one, which does not know them, learns the end of the body
                // from the close.
                rh.push_back({"Content-Length", std::to_string(*length)});
            } else if (req.major == 1 && req.minor >= 1) {
                rh.push_back({"Transfer-Encoding", "chunked"});
                chunkOut = true;
            } else {
                c.closeAfter = true;
            }
        }
        // The answer has overtaken the request body. What is left of that body must not be read as
        // a new request, so the close is announced in the head.
        if (req.hasBody() && !c.bodyDone()) c.closeAfter = true;
        if (c.closeAfter) rh.push_back({"Connection", "close"});
        if (!co_await c.write(responseHead(resp.statusCode, rh))) {
            c.closeAfter = true;
            co_return;
        }
        if (!bodyFollows) co_return;

        // The body, decoded from the upstream's framing and sent in ours.
        bool complete = false;
        for (;;) {
            bool eof = false;
            if (buf.empty()) {
                auto [ec, n] = co_await upstream.async_read_some(asio::buffer(tmp), kTuple);
                // Checked before the error, because a read cancelled for a broken client body
                // would otherwise pass for a regular end of an answer without a length.
                if (x->clientFailed) break;
                if (ec || n == 0)
                    eof = true;
                else
                    buf.append(tmp.data(), n);
            }
            std::string piece;
            std::size_t used = 0;
            // The empty view tells the reader that the input has ended; complete() then decides
            // whether the body was allowed to end there.
            if (!resp.feedBody(eof ? std::string_view{} : std::string_view(buf), piece, used)) break;
            buf.erase(0, used);
            if (!piece.empty()) {
                std::string out = chunkOut ? chunk(piece) : std::move(piece);
                if (!co_await c.write(out)) break;
            }
            if (resp.complete()) {
                complete = true;
                break;
            }
            if (eof) break;
        }
        if (!complete) {
            // A body cut short is passed on as a cut connection.
            c.closeAfter = true;
            co_return;
        }
        // Sent only after a complete body; if an answer breaks off, the missing closing chunk
        // shows the client that it was cut.
        if (chunkOut && !co_await c.write("0\r\n\r\n")) c.closeAfter = true;
    }
};

}  // namespace

void stripHopHeaders(HttpHeaders& headers) {
    // Names are collected as copies first, since deleting while walking the list would disturb the
    // loop and the views into it. "Connection: close, X-A" also removes the field X-A.
    std::vector<std::string> named;
    for (const auto& f : headers) {
        if (!headerEquals(f.name, "Connection")) continue;
        std::string_view v = f.value;
        while (!v.empty()) {
            auto comma = v.find(',');
            std::string_view item = trim(v.substr(0, comma));
            if (!item.empty()) named.emplace_back(item);
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    for (const auto& n : named) headerDel(headers, n);
    for (const char* n : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                          "TE", "Trailer", "Transfer-Encoding", "Upgrade"})
        headerDel(headers, n);
}

// Splits an absolute URL without checking that the host is present, which is up to the caller.
// Authority "u@[::1]:81" with tail "/a%20b?x=1#f" gives userinfo "u", authority "[::1]:81",
// hostname "::1", port "81", rawPath "/a%20b", path "/a b" and rawQuery "x=1". On false, `out` may
// be partly filled.
bool parseProxyUrl(const std::string& text, ProxyUrl& out) {
    out = ProxyUrl{};
    auto sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    std::string scheme = text.substr(0, sep);
    for (char ch : scheme)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
    out.scheme = lowerAscii(scheme);
    std::string rest = text.substr(sep + 3);
    auto hashPos = rest.find('#');
    if (hashPos != std::string::npos) rest.resize(hashPos);
    // A query may follow the host directly; rawPath is then empty and forward() sends "/" instead.
    auto end = rest.find_first_of("/?");
    std::string authority = rest.substr(0, end);
    std::string tail = end == std::string::npos ? "" : rest.substr(end);
    // The last '@' ends the userinfo, so in "a@b@h" the host is "h".
    auto at = authority.rfind('@');
    if (at != std::string::npos) {
        out.hasUserinfo = true;
        out.userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    out.authority = authority;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return false;
        out.hostname = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            out.port = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        if (colon != std::string::npos) {
            // A second colon without brackets leaves host and port ambiguous, as in "::1", and is
            // refused.
            if (authority.find(':', colon + 1) != std::string::npos) return false;
            out.hostname = authority.substr(0, colon);
            out.port = authority.substr(colon + 1);
        } else {
            out.hostname = authority;
        }
    }
    // Only the characters are checked, not the range. An empty port, as in "h:", passes and
    // forward() treats it as 80.
    for (char ch : out.port)
        if (ch < '0' || ch > '9') return false;
    auto q = tail.find('?');
    out.rawPath = tail.substr(0, q);
    if (q != std::string::npos) {
        out.hasQuery = true;
        out.rawQuery = tail.substr(q + 1);
    }
    // The decoded form serves comparisons such as the one in localCallbackAllowed(); the upstream
    // is sent rawPath.
    out.path = unescape(out.rawPath, false);
    return true;
}

// The first matching key wins: "a=1&state=x%20y" gives "x y" for "state". A missing key and an
// empty value both return "", so callers cannot tell them apart.
std::string queryGet(const std::string& rawQuery, const std::string& key) {
    std::string_view q = rawQuery;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        // An item containing ';' is skipped whole; the semicolon is not taken as a separator.
        if (item.empty() || item.find(';') != std::string_view::npos) continue;
        auto eq = item.find('=');
        std::string k = unescape(item.substr(0, eq), true);
        if (k != key) continue;
        return eq == std::string_view::npos ? std::string() : unescape(item.substr(eq + 1), true);
    }
    return "";
}

bool localCallbackAllowed(const std::string& method, const ProxyUrl& url) {
    auto port = decimal(url.port);
    // The upper bound matters because decimal() lets values up to 99999 through and dialLoopback()
    // narrows to 16 bits, where 65616 would turn into port 80. A URL without a port is refused
    // too.
    if (!port || *port < 49152 || *port > 65535) return false;
    if (method != "GET" || url.path != "/cb" || url.hasUserinfo) return false;
    if (queryGet(url.rawQuery, "state").empty()) return false;
    // One of the two must be present and non-empty, together with the state checked above.
    return !queryGet(url.rawQuery, "code").empty() || !queryGet(url.rawQuery, "error").empty();
}

std::string httpProxyLabel(bool lan) {
    return lan ? "any" : "";
}

HttpServerSettings httpProxyServerSettings() {
    HttpServerSettings s;
    s.headTimeout = std::chrono::seconds(10);
    s.idleTimeout = std::chrono::seconds(60);
    s.maxHeaderBytes = 32768;
    return s;
}

HttpHandler httpProxyFor(router& r, RunContext& ctx, std::string label, HttpProxyTimeouts t) {
    // Copies of the returned function share this one handler. The lambda is itself a coroutine
    // that reaches `h` through its closure, so the function object must stay alive while a call is
    // running.
    auto h = std::make_shared<ProxyHandler>(ProxyHandler{r, ctx, std::move(label), t});
    return [h](HttpConn& c, HttpRequest& req) -> asio::awaitable<void> { co_await (*h)(c, req); };
}

asio::awaitable<void> serveHttpProxy(router& r, RunContext& ctx, asio::ip::tcp::acceptor& listener, std::string label) {
    // A named local lives in this coroutine's frame for as long as the listener is served, which
    // covers the calls made through it.
    const HttpHandler handler = httpProxyFor(r, ctx, std::move(label));
    co_await serveHttpListener(ctx, listener, httpProxyServerSettings(), handler);
}

}  // namespace vc
