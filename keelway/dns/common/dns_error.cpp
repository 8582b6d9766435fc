/*
 * Maps each DnsError value to a fixed English message with a single switch, so callers can log or
 * show an error without keeping a table of their own.
 */
#include "keelway/dns/common/dns_error.h"

namespace hc::dns {

// The returned view points at a string literal, so it stays valid for the life of the program and
// the caller neither frees nor copies it.
std::string_view code_text(DnsError code) {
    // The switch has no default branch, which lets a compiler with switch warnings point out an
    // enumerator that was added to the enum but not given a text here.
    switch (code) {
        case DE_ENCODE_ERROR:
            return "Can't encode request";
        case DE_DECODE_ERROR:
            return "Can't decode reply";
        case DE_ENCRYPT_ERROR:
            return "Error encrypting query for server";
        case DE_DECRYPT_ERROR:
            return "Error decrypting server reply";
        case DE_BOOTSTRAP_ERROR:
            return "Failed to resolve address of DNS server";
        case DE_HANDSHAKE_ERROR:
            return "Error while handshaking to server";
        case DE_RETRY_CONNECTION:
            return "Connection should be retried";
        case DE_REPLY_ID_MISMATCH:
            return "Packet ID of reply doesn't match request";
        case DE_REQUEST_TOO_SHORT:
            return "Request packet too short";
        case DE_RESPONSE_TOO_SHORT:
            return "Response packet too short";
        case DE_RESPONSE_TRUNCATED:
            return "Response was truncated";
        case DE_NESTED_DNS_ERROR:
            return "Nested DNS request failed";
        case DE_CURL_ERROR:
            return "CURL request failed";
        case DE_BAD_RESPONSE:
            return "Bad response";
        case DE_SOCKET_ERROR:
            return "Socket error";
        case DE_OUTBOUND_PROXY_ERROR:
            return "Couldn't connect to outbound proxy";
        case DE_CONNECTION_ERROR:
            return "Connection error";
        case DE_INTERNAL_ERROR:
            return "Internal error";
        case DE_TIMED_OUT:
            return "Timed out";
        case DE_SHUTTING_DOWN:
            return "Shutting down";
        case DE_UPSTREAM_EXCHANGE_ERROR:
            return "Upstream exchange error";
        case DE_LOCAL_NETWORK_PERMISSION:
            return "Possibly missing the Local Network permission";
        case DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION:
            return "Bootstrapping failed, possibly missing the Local Network permission";
    }
    // Reached for a number outside the enumerators, for example 23 cast to DnsError, since the
    // enum ends at 22.
    return "Unknown error";
}

}  // namespace hc::dns
