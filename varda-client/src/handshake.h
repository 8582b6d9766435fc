// The client side of the engines' local proxies: HTTP CONNECT to Kovex
// engines, SOCKS5 (with user name and secret when one applies) to every
// other engine, and the SOCKS5 address-field codecs that the SOCKS5 server
// and the UDP relay share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "router.h"
#include "run_context.h"

namespace vc {

// Failures of the local proxy exchanges. Callers take any of them as "this
// engine cannot carry the connection now"; none is shown to a user.
enum class EngineErrc {
    connect_failed = 1,    // "CONNECT failed"
    bad_port,              // "bad port"
    bad_host,              // "bad host"
    auth_unavailable,      // "SOCKS auth unavailable"
    auth_refused,          // "local proxy refused authentication"
    socks_connect_failed,  // "SOCKS connect failed"
    bad_address_type,      // "bad address type"
    bad_target,            // "bad target": a host that cannot be dialled (target.h)
    missing_port,          // "missing port in address"
    too_many_colons,       // "too many colons in address"
    missing_bracket,       // "missing ']' in address"
    unexpected_bracket,    // "unexpected '[' or ']' in address"
};
const std::error_category& engineCategory();
std::error_code make_error_code(EngineErrc e);

}  // namespace vc

template <>
struct std::is_error_code_enum<vc::EngineErrc> : std::true_type {};

namespace vc {

// bufferedConn: a connection to an engine together with the bytes that were
// read ahead during the handshake. Reads deliver those bytes first; writes,
// closing, addresses and everything else act on the socket itself. It is an
// AsyncReadStream and AsyncWriteStream, so asio::async_read/async_write and
// relays work on it directly.
class bufferedConn {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;

    explicit bufferedConn(asio::ip::tcp::socket socket, std::string readAhead = {})
        : socket_(std::move(socket)), pending_(std::move(readAhead)) {}

    asio::ip::tcp::socket& socket() { return socket_; }
    const asio::ip::tcp::socket& socket() const { return socket_; }
    // Bytes read past the handshake and not yet delivered.
    const std::string& readAhead() const { return pending_; }
    void setReadAhead(std::string bytes) { pending_ = std::move(bytes); }
    executor_type get_executor() { return socket_.get_executor(); }
    void close() {
        std::error_code ignored;
        socket_.close(ignored);
    }

    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& bufs) {
                if (pending_.empty()) {
                    socket_.async_read_some(bufs, std::move(handler));
                    return;
                }
                std::size_t n = asio::buffer_copy(bufs, asio::buffer(pending_));
                pending_.erase(0, n);
                auto ex = asio::get_associated_executor(handler, socket_.get_executor());
                asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code{}, n); });
            },
            token, buffers);
    }

    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    asio::ip::tcp::socket socket_;
    std::string pending_;
};

// The bounds of one dial: the deadline covers the connect and the whole
// handshake; the cancellation (the run's) cuts it short.
struct DialContext {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    Cancellation* cancel = nullptr;
};

struct DialResult {
    std::error_code error;
    std::optional<bufferedConn> conn;  // set when error is empty
};

// Connects to 127.0.0.1:<profile port> and runs the handshake for `target`
// ("host:port"), with the secret when it is not empty. On any failure the
// connection is closed and the error returned; a deadline that passes gives
// std::errc::timed_out, a cancellation std::errc::operation_canceled.
asio::awaitable<DialResult> dialAuthenticated(const profile& p, std::string target, std::string secret, DialContext dc);

// The exchange on a connected socket: HTTP CONNECT for kind `kovex` (the
// secret is not used; bytes after the response head stay in the returned
// connection's read-ahead), SOCKS5 CONNECT for every other kind.
asio::awaitable<std::error_code> handshake(const profile& p, bufferedConn& conn, std::string_view target,
                                           std::string_view secret);

// Splits "host:port" or "[host]:port" (host without brackets); nothing else
// of the parts is checked.
std::error_code splitTarget(std::string_view target, std::string& host, std::string& port);

// A decimal port 1..65535 (digits only), or nullopt.
std::optional<uint16_t> parsePort(std::string_view port);

// The SOCKS5 address field: an IP literal (IPv4, or IPv6 ::ffff:a.b.c.d) as
// type 1, any other IPv6 literal as type 4, else a name of 1 to 255 bytes as
// type 3; then the port, most significant byte first. Error: "bad host".
std::error_code connectHeader(std::string_view host, uint16_t port, std::string& out);

// Decodes the remainder of an address field of type `atyp` at the start of
// `bytes` into "host:port" ("[host]:port" when the host holds a colon).
// Returns the bytes consumed, 0 when `bytes` is too short, or sets `error`
// ("bad address type") and returns 0.
std::size_t parseTarget(uint8_t atyp, std::string_view bytes, std::string& target, std::error_code& error);

// The length of the remainder of an address field of type `atyp` whose
// first byte (the name length for type 3) is `first`; 0 for an unknown type.
std::size_t targetLength(uint8_t atyp, uint8_t first);

// Reads the remainder of an address field of type `atyp` from a stream and
// returns "host:port". A short read returns the read error; an unknown type
// "bad address type" before anything is read.
template <typename Stream>
asio::awaitable<std::string> readTarget(Stream& stream, uint8_t atyp, std::error_code& ec) {
    ec.clear();
    std::string buf;
    if (atyp == 3) {
        uint8_t len = 0;
        co_await asio::async_read(stream, asio::buffer(&len, 1), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::string();
        buf.push_back(static_cast<char>(len));
    } else if (atyp != 1 && atyp != 4) {
        ec = EngineErrc::bad_address_type;
        co_return std::string();
    }
    std::size_t need = targetLength(atyp, buf.empty() ? 0 : static_cast<uint8_t>(buf[0]));
    std::size_t have = buf.size();
    buf.resize(need);
    co_await asio::async_read(stream, asio::buffer(buf.data() + have, need - have),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::string();
    std::string target;
    parseTarget(atyp, buf, target, ec);
    co_return target;
}

// Reads one length byte and that many bytes.
template <typename Stream>
asio::awaitable<std::string> socksString(Stream& stream, std::error_code& ec) {
    ec.clear();
    uint8_t len = 0;
    co_await asio::async_read(stream, asio::buffer(&len, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::string();
    std::string s(len, '\0');
    co_await asio::async_read(stream, asio::buffer(s), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::string();
    co_return s;
}

// The end of an HTTP/1.x response head in `data` (the index after its empty
// line; lines end in CRLF or a bare LF), or npos while it is incomplete.
std::size_t responseHeadEnd(std::string_view data);

// The status code of a response head as the answer to a CONNECT request, or
// -1 when the head is malformed.
int responseStatus(std::string_view head);

// RFC 1929 as client: success only on the exact reply 0x01 0x00, any other
// pair gives "local proxy refused authentication"; I/O errors as they are.
asio::awaitable<std::error_code> socksClientAuth(bufferedConn& conn, std::string_view user, std::string_view password);

}  // namespace vc
