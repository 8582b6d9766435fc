/*
 * Opens a connection through an engine listening on loopback and asks it to reach a target, by
 * HTTP CONNECT or SOCKS5 depending on the profile's kind. dialAuthenticated starts dialOnStrand on
 * a fresh strand, which connects, wraps the socket in a bufferedConn and passes it to handshake. A
 * DialGuard shared with the deadline timer and the cancellation callback lets either abort the
 * pending socket operation. The address helpers convert between "host:port" text and SOCKS5
 * address bytes and touch no sockets.
 */
#include "handshake.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <common/ip.h>

#include "target.h"

namespace vc {

namespace {

class EngineCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "engine"; }
    std::string message(int c) const override {
        switch (static_cast<EngineErrc>(c)) {
            case EngineErrc::connect_failed:
                return "CONNECT failed";
            case EngineErrc::bad_port:
                return "bad port";
            case EngineErrc::bad_host:
                return "bad host";
            case EngineErrc::auth_unavailable:
                return "SOCKS auth unavailable";
            case EngineErrc::auth_refused:
                return "local proxy refused authentication";
            case EngineErrc::socks_connect_failed:
                return "SOCKS connect failed";
            case EngineErrc::bad_address_type:
                return "bad address type";
            case EngineErrc::bad_target:
                return "bad target";
            case EngineErrc::missing_port:
                return "missing port in address";
            case EngineErrc::too_many_colons:
                return "too many colons in address";
            case EngineErrc::missing_bracket:
                return "missing ']' in address";
            case EngineErrc::unexpected_bracket:
                return "unexpected '[' or ']' in address";
        }
        return "engine error";
    }
};

constexpr auto kAwait = asio::use_awaitable;

// The longest CONNECT response head taken from an engine. The reader works
// in blocks of 4096 bytes; a head that goes on beyond this is no answer to
// a CONNECT.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
constexpr std::size_t kReadBlock = 4096;

}  // namespace

// Goes line by line, so CRLF and bare LF may be mixed, and stops at the first empty line that
// isn't at offset 0. For "HTTP/1.1 200 OK\r\n\r\nabc" the status line's LF is at 16, the empty
// line's at 18, and the result is 19, the index of 'a'.
std::size_t responseHeadEnd(std::string_view data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) return std::string_view::npos;
        std::string_view line = data.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() && pos > 0) return nl + 1;
        pos = nl + 1;
    }
    return std::string_view::npos;
}

// Checks the header lines as well as the status line: a malformed header turns even a 200 into -1.
// "HTTP/1.1 200" without a reason is accepted, "HTTP/1.1 2000" isn't.
int responseStatus(std::string_view head) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t nl = head.find('\n', pos);
        if (nl == std::string_view::npos) nl = head.size();
        std::string_view line = head.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    if (lines.empty()) return -1;
    std::string_view status = lines[0];
    // "HTTP/1.x SSS reason"
    if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[7] < '0' || status[7] > '9' ||
        status[8] != ' ')
        return -1;
    std::string_view code = status.substr(9, 3);
    for (char c : code) {
        if (c < '0' || c > '9') return -1;
    }
    if (status.size() > 12 && status[12] != ' ') return -1;
    int value = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (value < 100) return -1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            if (i == 1) return -1;  // a continuation needs a header before it
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return -1;
        std::string_view name = line.substr(0, colon);
        for (unsigned char c : name) {
            // Blanks, control bytes and non-ASCII bytes in a name are refused, so "Name : x" fails
            // because of the space before the colon.
            if (c <= 0x20 || c >= 0x7F) return -1;
        }
    }
    return value;
}

namespace {

asio::awaitable<std::error_code> kovexHandshake(bufferedConn& conn, std::string_view target) {
    // The target comes from outside; bytes that could end the request line
    // or add headers never reach the engine.
    if (!dialableTarget(target)) co_return EngineErrc::bad_target;
    std::string request;
    request.reserve(64 + 2 * target.size());
    request.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ").append(target).append("\r\n\r\n");
    std::error_code ec;
    co_await asio::async_write(conn.socket(), asio::buffer(request), asio::redirect_error(kAwait, ec));
    if (ec) co_return ec;

    std::string data;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        // Tested before a read, so a buffer of 65535 bytes may still grow by one more block of
        // 4096.
        if (data.size() >= kMaxResponseHead) co_return EngineErrc::connect_failed;
        std::size_t old = data.size();
        data.resize(old + kReadBlock);
        std::size_t n = co_await conn.socket().async_read_some(asio::buffer(data.data() + old, kReadBlock),
                                                               asio::redirect_error(kAwait, ec));
        data.resize(old + n);
        if (ec) co_return EngineErrc::connect_failed;
        end = responseHeadEnd(data);
    }
    int status = responseStatus(std::string_view(data).substr(0, end));
    // Other 2xx answers are refused too, as is the -1 of a malformed head.
    if (status != 200) co_return EngineErrc::connect_failed;
    // A block read can run past the empty line. Those bytes already belong to the tunnel, so
    // without this step the start of the target's data would be lost.
    conn.setReadAhead(data.substr(end));
    co_return std::error_code{};
}

// Builds the address field before writing a byte, so an unusable target costs no exchange with the
// engine. The reads take exact lengths, so they consume nothing of the tunnel's data and no
// read-ahead is needed, unlike in kovexHandshake.
asio::awaitable<std::error_code> socksHandshake(bufferedConn& conn, std::string_view target, std::string_view secret) {
    std::string host, portText;
    if (auto ec = splitTarget(target, host, portText)) co_return ec;
    auto port = parsePort(portText);
    if (!port) co_return EngineErrc::bad_port;
    std::string address;
    if (auto ec = connectHeader(host, *port, address)) co_return ec;

    auto& sock = conn.socket();
    // Offers exactly one method, chosen by whether a secret is present. An answer naming another
    // method is refused, so a dial with a secret can't go on unauthenticated.
    const uint8_t method = secret.empty() ? 0x00 : 0x02;
    std::error_code ec;
    const uint8_t greeting[3] = {0x05, 0x01, method};
    co_await asio::async_write(sock, asio::buffer(greeting), asio::redirect_error(kAwait, ec));
    if (ec) co_return ec;
    uint8_t reply[4];
    co_await asio::async_read(sock, asio::buffer(reply, 2), asio::redirect_error(kAwait, ec));
    if (ec || reply[0] != 0x05 || reply[1] != method) co_return EngineErrc::auth_unavailable;
    if (!secret.empty()) {
        if (auto aec = co_await socksClientAuth(conn, "varda", secret)) co_return aec;
    }

    // The explicit length keeps the trailing zero byte, which a plain C string would drop.
    std::string request("\x05\x01\x00", 3);
    request += address;
    co_await asio::async_write(sock, asio::buffer(request), asio::redirect_error(kAwait, ec));
    if (ec) co_return ec;
    co_await asio::async_read(sock, asio::buffer(reply, 4), asio::redirect_error(kAwait, ec));
    if (ec || reply[1] != 0x00) co_return EngineErrc::socks_connect_failed;
    // The bound address is discarded but must be read: left in the socket, it would appear in
    // front of the target's first bytes. A bad type or short read fails the handshake through ec.
    co_await readTarget(sock, reply[3], ec);
    co_return ec;
}

// State of one dial shared with its deadline timer and the run's
// cancellation; touched only on the dial's strand.
struct DialGuard {
    asio::ip::tcp::socket* socket = nullptr;
    bool done = false;
    bool expired = false;
    bool cancelled = false;
    // Records the reason before cancelling, because the aborted operation itself reports just a
    // generic abort; finish maps the flag to the final error. Once done is set this does nothing,
    // so a handler that was already queued can't reach a connection that has been handed over.
    void stop(bool byDeadline) {
        if (done) return;
        (byDeadline ? expired : cancelled) = true;
        std::error_code ignored;
        if (socket) socket->cancel(ignored);
    }
};

asio::awaitable<DialResult> dialOnStrand(asio::strand<asio::any_io_executor> strand, profile p, std::string target,
                                         std::string secret, DialContext dc) {
    DialResult result;
    asio::ip::tcp::socket sock(strand);
    auto guard = std::make_shared<DialGuard>();
    guard->socket = &sock;

    asio::steady_timer deadline(strand);
    if (dc.deadline) {
        deadline.expires_at(*dc.deadline);
        // Cancelling the timer in finish also calls this, with an error, and that must not count
        // as an expired deadline.
        deadline.async_wait([guard](std::error_code ec) {
            if (!ec) guard->stop(true);
        });
    }
    Cancellation::Token token = 0;
    if (dc.cancel) {
        // The callback just posts, so the guard is touched on the strand wherever the cancellation
        // is raised. The captured guard keeps the state alive until the posted handler has run,
        // even if the dial has ended.
        token = dc.cancel->subscribe([guard, strand] { asio::post(strand, [guard] { guard->stop(false); }); });
    }
    // Must run before the connection is closed or moved into the result, as it detaches the guard
    // from the socket. A stop overrides the outcome, even a success; if both flags are set, the
    // deadline wins.
    auto finish = [&](std::error_code ec) {
        guard->done = true;
        guard->socket = nullptr;
        deadline.cancel();
        if (dc.cancel) dc.cancel->unsubscribe(token);
        if (guard->expired)
            ec = std::make_error_code(std::errc::timed_out);
        else if (guard->cancelled)
            ec = std::make_error_code(std::errc::operation_canceled);
        return ec;
    };

    std::error_code ec;
    if (dc.cancel && dc.cancel->cancelled()) guard->cancelled = true;
    if (!guard->cancelled && !guard->expired) {
        asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(p.Port));
        co_await sock.async_connect(ep, asio::redirect_error(kAwait, ec));
    }
    if (!ec && !guard->cancelled && !guard->expired) {
        bufferedConn conn(std::move(sock));
        // The socket has moved into conn, and the guard has to follow it, or a stop would act on
        // the moved-from object.
        guard->socket = &conn.socket();
        ec = co_await handshake(p, conn, target, secret);
        ec = finish(ec);
        if (ec) {
            conn.close();
            result.error = ec;
        } else {
            result.conn.emplace(std::move(conn));
        }
        co_return result;
    }
    // If ec is empty here, a stop was the cause; finish turns the starting value into timed_out
    // when it was the deadline.
    result.error = finish(ec ? ec : std::make_error_code(std::errc::operation_canceled));
    std::error_code ignored;
    sock.close(ignored);
    co_return result;
}

}  // namespace

const std::error_category& engineCategory() {
    static EngineCategory cat;
    return cat;
}

std::error_code make_error_code(EngineErrc e) {
    return {static_cast<int>(e), engineCategory()};
}

// Splits at the last colon, so IPv6 literals need brackets: "[::1]:443" gives "::1" and "443",
// while "::1:443" gives too_many_colons. host and port are written on success alone. Empty parts
// pass: connectHeader refuses the empty host of ":80" and parsePort the empty port of "host:".
std::error_code splitTarget(std::string_view target, std::string& host, std::string& port) {
    std::size_t i = target.rfind(':');
    if (i == std::string_view::npos) return EngineErrc::missing_port;
    std::size_t hostStart = 0, hostEnd = i;
    if (!target.empty() && target[0] == '[') {
        std::size_t close = target.find(']');
        if (close == std::string_view::npos) return EngineErrc::missing_bracket;
        if (close + 1 == target.size()) return EngineErrc::missing_port;
        if (close + 1 != i) {
            // Something stands between the bracket and the last colon: "[::1]:80:90" has too many
            // colons, "[::1]x:80" has no port right after the bracket.
            return target[close + 1] == ':' ? EngineErrc::too_many_colons : EngineErrc::missing_port;
        }
        hostStart = 1;
        hostEnd = close;
        if (target.substr(1, close - 1).find('[') != std::string_view::npos) return EngineErrc::unexpected_bracket;
    } else {
        std::string_view h = target.substr(0, i);
        if (h.find(':') != std::string_view::npos) return EngineErrc::too_many_colons;
        if (h.find_first_of("[]") != std::string_view::npos) return EngineErrc::unexpected_bracket;
    }
    std::string_view portPart = target.substr(i + 1);
    if (portPart.find_first_of("[]") != std::string_view::npos) return EngineErrc::unexpected_bracket;
    host.assign(target.substr(hostStart, hostEnd - hostStart));
    port.assign(portPart);
    return {};
}

std::optional<uint16_t> parsePort(std::string_view port) {
    if (port.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Testing inside the loop stops long input before v can wrap, as v is at most 65535 when
        // the next digit comes. Leading zeros pass, so "0080" is 80.
        if (v > 65535) return std::nullopt;
    }
    if (v == 0) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::error_code connectHeader(std::string_view host, uint16_t port, std::string& out) {
    out.clear();
    auto ip = common::IpAddress::parse(host);
    // An address with a zone goes out as a name, since the binary forms have no room for the zone.
    if (ip && ip->zone().empty()) {
        common::IpAddress a = ip->unmap();
        const auto& b = a.bytes16();
        if (a.is4()) {
            out.push_back(0x01);
            out.append(reinterpret_cast<const char*>(b.data()) + 12, 4);
        } else {
            out.push_back(0x04);
            out.append(reinterpret_cast<const char*>(b.data()), 16);
        }
    } else {
        if (host.empty() || host.size() > 255) return EngineErrc::bad_host;
        out.push_back(0x03);
        out.push_back(static_cast<char>(host.size()));
        out.append(host);
    }
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
    return {};
}

// For an 11-byte name the sum is 1 + 11 + 2 = 14: length byte, name and port. The fixed-size types
// ignore first.
std::size_t targetLength(uint8_t atyp, uint8_t first) {
    switch (atyp) {
        case 1:
            return 4 + 2;
        case 4:
            return 16 + 2;
        case 3:
            return 1 + std::size_t{first} + 2;
        default:
            return 0;
    }
}

std::size_t parseTarget(uint8_t atyp, std::string_view bytes, std::string& target, std::error_code& error) {
    error.clear();
    if (atyp != 1 && atyp != 3 && atyp != 4) {
        error = EngineErrc::bad_address_type;
        return 0;
    }
    if (bytes.empty()) return 0;
    std::size_t need = targetLength(atyp, static_cast<uint8_t>(bytes[0]));
    if (bytes.size() < need) return 0;
    std::string host;
    if (atyp == 3) {
        host.assign(bytes.substr(1, need - 3));
    } else if (atyp == 1) {
        uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[0])} << 24) |
                     (uint32_t{static_cast<uint8_t>(bytes[1])} << 16) |
                     (uint32_t{static_cast<uint8_t>(bytes[2])} << 8) | uint32_t{static_cast<uint8_t>(bytes[3])};
        host = common::IpAddress::v4(v).toString();
    } else {
        std::array<uint8_t, 16> b{};
        for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(bytes[i]);
        // A mapped IPv4 address becomes dotted text here, so it gets no brackets below.
        host = common::IpAddress::v6(b).unmap().toString();
    }
    unsigned port = (unsigned{static_cast<uint8_t>(bytes[need - 2])} << 8) | static_cast<uint8_t>(bytes[need - 1]);
    if (host.find(':') != std::string::npos) {
        target = "[" + host + "]:" + std::to_string(port);
    } else {
        target = host + ":" + std::to_string(port);
    }
    return need;
}

// Both lengths travel in a single byte, so longer values are refused before anything is written.
// The exact two-byte read leaves the stream at the start of the CONNECT exchange.
asio::awaitable<std::error_code> socksClientAuth(bufferedConn& conn, std::string_view user, std::string_view password) {
    if (user.size() > 255 || password.size() > 255) co_return EngineErrc::auth_refused;
    std::string msg;
    msg.push_back(0x01);
    msg.push_back(static_cast<char>(user.size()));
    msg.append(user);
    msg.push_back(static_cast<char>(password.size()));
    msg.append(password);
    std::error_code ec;
    co_await asio::async_write(conn.socket(), asio::buffer(msg), asio::redirect_error(kAwait, ec));
    if (ec) co_return ec;
    uint8_t reply[2];
    co_await asio::async_read(conn.socket(), asio::buffer(reply), asio::redirect_error(kAwait, ec));
    if (ec) co_return ec;
    if (reply[0] != 0x01 || reply[1] != 0x00) co_return EngineErrc::auth_refused;
    co_return std::error_code{};
}

asio::awaitable<std::error_code> handshake(const profile& p, bufferedConn& conn, std::string_view target,
                                           std::string_view secret) {
    if (p.Kind == "kovex") co_return co_await kovexHandshake(conn, target);
    co_return co_await socksHandshake(conn, target, secret);
}

// A strand per dial serialises socket, timer and guard without locks. The profile is copied into
// the spawned coroutine, and the returned socket keeps that strand as its executor.
asio::awaitable<DialResult> dialAuthenticated(const profile& p, std::string target, std::string secret,
                                              DialContext dc) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    co_return co_await asio::co_spawn(strand, dialOnStrand(strand, p, std::move(target), std::move(secret), dc),
                                      asio::use_awaitable);
}

}  // namespace vc
