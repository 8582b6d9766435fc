// Small helpers shared by the lwIP-facing parts of the netstack (stack thread only).
#pragma once

#include <cerrno>
#include <cstring>

#include "kovex/tun/netstack/addr.h"
#include "kovex/tun/netstack/context.h"

extern "C" {
#include "lwip/err.h"
#include "lwip/ip_addr.h"
}

namespace kovex::netstack {

// Copies the bytes unswapped, since lwIP also keeps addresses in network order. The type tag must
// be set along with them, because lwIP reads the union through it. An address of neither family
// becomes all zeros with the ANY type.
inline ip_addr_t ToLwip(const Addr& a) {
    ip_addr_t ip;
    std::memset(&ip, 0, sizeof ip);
    if (a.Is4()) {
        std::memcpy(&ip_2_ip4(&ip)->addr, a.Bytes(), 4);
        IP_SET_TYPE_VAL(ip, IPADDR_TYPE_V4);
    } else if (a.Is6()) {
        std::memcpy(ip_2_ip6(&ip)->addr, a.Bytes(), 16);
        IP_SET_TYPE_VAL(ip, IPADDR_TYPE_V6);
    } else {
        IP_SET_TYPE_VAL(ip, IPADDR_TYPE_ANY);
    }
    return ip;
}

// Anything not tagged IPv6 is read as IPv4, so a zero address of type ANY comes back as 0.0.0.0.
inline Addr FromLwip(const ip_addr_t* ip) {
    if (IP_IS_V6(ip)) return Addr::V6(reinterpret_cast<const uint8_t*>(ip_2_ip6(ip)->addr));
    return Addr::V4(reinterpret_cast<const uint8_t*>(&ip_2_ip4(ip)->addr));
}

// The stack's error as text, with the matching errno value.
inline Error StackError(err_t e, bool connecting = false) {
    Error r;
    switch (e) {
        case ERR_MEM:
        case ERR_BUF:
            r = Plain("no buffer space available");
            r.errnum = ENOBUFS;
            r.temporary = true;
            break;
        case ERR_TIMEOUT:
            r = ErrTimeout();
            break;
        case ERR_RTE:
            r = Plain("no route to host");
            r.errnum = EHOSTUNREACH;
            break;
        case ERR_USE:
            r = Plain("address already in use");
            r.errnum = EADDRINUSE;
            break;
        case ERR_ISCONN:
            r = Plain("already connected");
            r.errnum = EISCONN;
            break;
        case ERR_CONN:
            r = Plain("not connected");
            r.errnum = ENOTCONN;
            break;
        case ERR_ABRT:
            // lwIP reports ERR_ABRT when it gives up resending, so before the handshake completes
            // this means that nobody answered. TcpState::onErr passes `!connected` to tell the
            // cases apart.
            if (connecting) {
                r = Plain("connection timed out");
                r.errnum = ETIMEDOUT;
                r.timeout = true;
            } else {
                r = Plain("connection aborted");
                r.errnum = ECONNABORTED;
            }
            break;
        case ERR_RST:
            // A reset that answers the SYN means no listener: ERR_RST gives ECONNREFUSED while
            // dialing, but ECONNRESET once connected.
            if (connecting) {
                r = Plain("connection refused");
                r.errnum = ECONNREFUSED;
            } else {
                r = Plain("connection reset by peer");
                r.errnum = ECONNRESET;
            }
            break;
        case ERR_CLSD:
            r = Plain("connection closed");
            r.errnum = EPIPE;
            break;
        case ERR_VAL:
        case ERR_ARG:
            r = Plain("invalid argument");
            r.errnum = EINVAL;
            break;
        default:
            // Codes without a case keep their number in the text: ERR_IF, which outputPacket
            // returns without a device, reads "network stack error -12".
            r = Plain("network stack error " + std::to_string(static_cast<int>(e)));
            r.errnum = EIO;
            break;
    }
    return r;
}

// Wraps a cause with the name of the failed operation. The timeout, eof, closed and errnum values
// are copied up, so callers can test the outer error without walking to the cause.
inline Error OpError(const char* op, Error cause) {
    Error e;
    e.kind = Error::Op;
    e.op = op;
    e.message = cause.String();
    e.timeout = cause.timeout;
    e.temporary = true;
    e.eof = cause.eof;
    e.closed = cause.closed;
    e.errnum = cause.errnum;
    // Must stay last: the move empties `cause`, and the lines above still read its text and flags.
    e.cause = std::make_shared<Error>(std::move(cause));
    return e;
}

// The `closed` flag, not the text, marks a local close; OpError carries it outward when Read or
// Write finds the connection closed by its user. No errno is set here.
inline Error ClosedConnError() {
    Error e = Plain("use of closed network connection");
    e.closed = true;
    return e;
}

}  // namespace kovex::netstack
