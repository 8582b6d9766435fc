// The error of the DNS library's exchanges: what went wrong between a query and its
// reply, whatever the upstream kind.
#pragma once

#include <string_view>

#include "keelway/common/error.h"

namespace hc::dns {

enum DnsError {
    DE_ENCODE_ERROR = 0,
    DE_DECODE_ERROR = 1,
    DE_ENCRYPT_ERROR = 2,
    DE_DECRYPT_ERROR = 3,
    DE_BOOTSTRAP_ERROR = 4,
    DE_HANDSHAKE_ERROR = 5,
    DE_RETRY_CONNECTION = 6,
    DE_REPLY_ID_MISMATCH = 7,
    DE_REQUEST_TOO_SHORT = 8,
    DE_RESPONSE_TOO_SHORT = 9,
    DE_RESPONSE_TRUNCATED = 10,
    DE_NESTED_DNS_ERROR = 11,
    DE_CURL_ERROR = 12,
    DE_BAD_RESPONSE = 13,
    DE_SOCKET_ERROR = 14,
    DE_OUTBOUND_PROXY_ERROR = 15,
    DE_CONNECTION_ERROR = 16,
    DE_INTERNAL_ERROR = 17,
    DE_TIMED_OUT = 18,
    DE_SHUTTING_DOWN = 19,
    DE_UPSTREAM_EXCHANGE_ERROR = 20,
    DE_LOCAL_NETWORK_PERMISSION = 21,
    DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION = 22,
};
std::string_view code_text(DnsError code);

}  // namespace hc::dns
