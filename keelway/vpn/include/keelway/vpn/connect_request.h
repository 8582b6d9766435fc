// The request side of the tunnel protocol: every stream an endpoint upstream opens is
// a CONNECT with the client's credentials, and the endpoint's refusals carry the
// connection's fate.
#pragma once

#include <string>
#include <string_view>

#include "keelway/http/http_codec.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/vpn_error.h"

namespace hc {

// The internal streams of an endpoint session: name alternative with port 0.
inline constexpr std::string_view UDP_STREAM_PSEUDO_HOST = "_udp2";
inline constexpr std::string_view ICMP_STREAM_PSEUDO_HOST = "_icmp";
inline constexpr std::string_view HEALTH_CHECK_PSEUDO_HOST = "_check";

// The longest "user-agent" value; longer ones are cut.
inline constexpr size_t CONNECT_USER_AGENT_MAX = 509;

// CONNECT to the destination with "user-agent" and "proxy-authorization" fields.
HttpHeaders make_connect_request(int32_t version, const TunnelAddress& destination, std::string_view app_name,
                                 std::string_view credentials);
// Standard Base64 (with padding) of "user:password"; neither part is escaped.
std::string encode_basic_credentials(std::string_view username, std::string_view password);
void add_proxy_authorization(HttpHeaders& headers, std::string_view credentials);
// "host:port" (IPv6 in brackets), "name:port", or the name alone when the port is 0.
std::string tunnel_addr_to_str(const TunnelAddress& destination);
// The HTTP/1 text of a head for log lines: a request's credentials are replaced.
std::string headers_to_log_str(const HttpHeaders& headers);
// The error of a connection whose CONNECT was refused: ENETUNREACH or ETIMEDOUT when a
// 502 says so in "X-Warning", ECONNREFUSED otherwise.
VpnError connect_error_from_response(const HttpHeaders& response);

}  // namespace hc
