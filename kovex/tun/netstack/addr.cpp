/*
 * Turns IP text into Addr values and back, and splits host and port text. Parse picks the family
 * by looking for a colon and hands the raw bytes to V4 or V6, which set the family that Len,
 * String and the comparison depend on. AddrPort text puts IPv6 in brackets so the port's colon
 * stays distinct, and SplitHostPort takes that form apart again.
 */
#include "kovex/tun/netstack/addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace kovex::netstack {

Addr Addr::V4(const uint8_t b[4]) {
    Addr a;
    a.family_ = 4;
    // Fills four of the sixteen bytes; the rest stay zero, which operator== needs because it
    // compares the whole array.
    std::memcpy(a.b_.data(), b, 4);
    return a;
}

Addr Addr::V6(const uint8_t b[16]) {
    Addr a;
    a.family_ = 6;
    std::memcpy(a.b_.data(), b, 16);
    return a;
}

std::optional<Addr> Addr::Parse(std::string_view text) {
    std::string s(text);
    std::string zone;
    if (s.find(':') != std::string::npos) {
        auto pct = s.find('%');
        if (pct != std::string::npos) {
            // inet_pton accepts no zone, so it is cut off first: "fe80::1%eth0" leaves "fe80::1"
            // and "eth0".
            zone = s.substr(pct + 1);
            s.resize(pct);
            if (zone.empty()) return std::nullopt;
        }
        uint8_t b[16];
        if (inet_pton(AF_INET6, s.c_str(), b) != 1) return std::nullopt;
        Addr a = V6(b);
        a.zone_ = zone;
        return a;
    }
    uint8_t b[4];
    if (inet_pton(AF_INET, s.c_str(), b) != 1) return std::nullopt;
    return V4(b);
}

bool Addr::IsUnspecified() const {
    for (size_t i = 0; i < Len(); i++)
        if (b_[i] != 0) return false;
    // An invalid address has length 0 and passes the loop unchecked, so validity decides here.
    return IsValid();
}

std::string Addr::String() const {
    char buf[INET6_ADDRSTRLEN];
    if (family_ == 4) {
        inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
        return buf;
    }
    if (family_ == 6) {
        inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
        std::string s = buf;
        if (!zone_.empty()) s += "%" + zone_;
        return s;
    }
    return "invalid IP";
}

std::string AddrPort::String() const {
    if (addr.Is6()) return "[" + addr.String() + "]:" + std::to_string(port);
    return addr.String() + ":" + std::to_string(port);
}

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port, std::string& err) {
    auto fail = [&](const std::string& why) {
        err = "address " + std::string(hp) + ": " + why;
        return false;
    };
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    if (!hp.empty() && hp[0] == '[') {
        auto close = hp.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 == hp.size()) return fail("missing port in address");
        // The last colon must directly follow the bracket: in "[::1]:80" close is 4 and colon is
        // 5.
        if (close + 1 != colon)
            return fail(hp[close + 1] == ':' ? "too many colons in address" : "missing port in address");
        host = std::string(hp.substr(1, close - 1));
        if (host.find('[') != std::string::npos || host.find(']') != std::string::npos)
            return fail("unexpected '[' in address");
    } else {
        host = std::string(hp.substr(0, colon));
        // An unbracketed "2001:db8::1" is cut at its last colon, leaves "2001:db8:" as host and is
        // refused here.
        if (host.find(':') != std::string::npos) return fail("too many colons in address");
        if (host.find('[') != std::string::npos) return fail("unexpected '[' in address");
        if (host.find(']') != std::string::npos) return fail("unexpected ']' in address");
    }
    // The port may be empty or non-numeric; its value is left to the caller.
    port = std::string(hp.substr(colon + 1));
    if (port.find(']') != std::string::npos) return fail("unexpected ']' in address");
    return true;
}

}  // namespace kovex::netstack
