// What the DNS proxy configures of its outbound proxy: the kind, the server and its
// credentials. The DNS proxy owns the record; the socket factory and the proxies only
// point to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hc::dns {

// The numbers are part of the settings' wire form and are compared by value.
enum OutboundProxyProtocol : uint32_t {
    OPP_HTTP_CONNECT = 0,
    OPP_HTTPS_CONNECT = 1,
    OPP_SOCKS4 = 2,
    OPP_SOCKS5 = 3,
    OPP_SOCKS5_UDP = 4,
};

// Whether a proxy of this kind takes a host name as destination (so the caller need not
// resolve it first). SOCKS4 and unknown kinds take addresses only.
constexpr bool proxy_accepts_domain_names(OutboundProxyProtocol protocol) {
    switch (protocol) {
        case OPP_HTTP_CONNECT:
        case OPP_HTTPS_CONNECT:
        case OPP_SOCKS5:
        case OPP_SOCKS5_UDP:
            return true;
        case OPP_SOCKS4:
            return false;
    }
    return false;
}

struct OutboundProxyAuthInfo {
    std::string username;
    std::string password;
};

struct OutboundProxySettings {
    OutboundProxyProtocol protocol = OPP_HTTP_CONNECT;
    // An IP literal or a host name (resolved through `bootstrap`).
    std::string address;
    uint16_t port = 0;
    std::vector<std::string> bootstrap;
    std::optional<OutboundProxyAuthInfo> auth_info;
};

}  // namespace hc::dns
