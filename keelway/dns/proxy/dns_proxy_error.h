// The start-up error codes of the DNS proxy and of the parts it starts (listeners,
// forwarder, filter engines), with the texts shown to users.
#pragma once

#include <string_view>

namespace hc::dns {

enum DnsProxyInitError {
    PROXY_INIT_PROXY_NOT_SET = 0,
    PROXY_INIT_EVENT_LOOP_NOT_SET = 1,
    PROXY_INIT_INVALID_ADDRESS = 2,
    PROXY_INIT_PROXY_IS_NULL = 3,
    PROXY_INIT_PROTOCOL_NOT_IMPLEMENTED = 4,
    PROXY_INIT_LISTENER_ERROR = 5,
    PROXY_INIT_INVALID_IPV4 = 6,
    PROXY_INIT_INVALID_IPV6 = 7,
    PROXY_INIT_UPSTREAM_INIT_ERROR = 8,
    PROXY_INIT_FALLBACK_FILTER_INIT_ERROR = 9,
    PROXY_INIT_FILTER_LOAD_ERROR = 10,
    PROXY_INIT_MEM_LIMIT_REACHED = 11,
    PROXY_INIT_NON_UNIQUE_FILTER_ID = 12,
};

// Header-only so that the filter library, which does not link the DNS library, shares it.
inline std::string_view code_text(DnsProxyInitError code) {
    switch (code) {
        case PROXY_INIT_PROXY_NOT_SET:
            return "Proxy is not set";
        case PROXY_INIT_EVENT_LOOP_NOT_SET:
            return "Event loop is not set";
        case PROXY_INIT_INVALID_ADDRESS:
            return "Invalid address";
        case PROXY_INIT_PROXY_IS_NULL:
            return "DnsProxy is nullptr";
        case PROXY_INIT_PROTOCOL_NOT_IMPLEMENTED:
            return "Protocol is not implemented";
        case PROXY_INIT_LISTENER_ERROR:
            return "Error was occured in DnsProxyListener initializing";
        case PROXY_INIT_INVALID_IPV4:
            return "Invalid custom blocking IPv4 address";
        case PROXY_INIT_INVALID_IPV6:
            return "Invalid custom blocking IPv6 address";
        case PROXY_INIT_UPSTREAM_INIT_ERROR:
            return "Failed to initialize any upstream";
        case PROXY_INIT_FALLBACK_FILTER_INIT_ERROR:
            return "Failed to initialize the fallback filtering module";
        case PROXY_INIT_FILTER_LOAD_ERROR:
            return "Failed to load Filter";
        case PROXY_INIT_MEM_LIMIT_REACHED:
            return "Filter added partially (reached memory limit)";
        case PROXY_INIT_NON_UNIQUE_FILTER_ID:
            return "Non unique filter id";
    }
    return {};
}

}  // namespace hc::dns
