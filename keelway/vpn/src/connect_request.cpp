/*
 * Builds the headers of a CONNECT request for a tunnel destination, renders headers for the log
 * with the request's credentials masked, and turns a failed CONNECT response into an error code.
 * The credentials given to make_connect_request must already be in the form
 * encode_basic_credentials returns, since add_proxy_authorization just puts "Basic " in front of
 * them. Adding and masking share one header name, so they stay on the same field.
 */
#include "keelway/vpn/connect_request.h"

#include <cerrno>

#include <fmt/format.h>

#include "keelway/common/text_utils.h"
#include "keelway/vpn/server_upstream.h"

namespace hc {

namespace {
constexpr std::string_view PROXY_AUTHORIZATION = "proxy-authorization";
constexpr const char* BAD_RESPONSE_STATUS = "Bad response status";
}  // namespace

HttpHeaders make_connect_request(int32_t version, const TunnelAddress& destination, std::string_view app_name,
                                 std::string_view credentials) {
    HttpHeaders headers;
    headers.version = version;
    headers.method = "CONNECT";
    headers.authority = tunnel_addr_to_str(destination);
    std::string user_agent = fmt::format("Mac {}", app_name.empty() ? std::string_view{"unknown"} : app_name);
    // The limit counts bytes and includes the "Mac " prefix, so a long app name loses its end.
    if (user_agent.size() > CONNECT_USER_AGENT_MAX) {
        user_agent.resize(CONNECT_USER_AGENT_MAX);
    }
    headers.fields.emplace_back("user-agent", std::move(user_agent));
    add_proxy_authorization(headers, credentials);
    return headers;
}

std::string encode_basic_credentials(std::string_view username, std::string_view password) {
    std::string joined = fmt::format("{}:{}", username, password);
    return utils::encode_base64(utils::as_bytes(joined), false);
}

void add_proxy_authorization(HttpHeaders& headers, std::string_view credentials) {
    headers.fields.emplace_back(PROXY_AUTHORIZATION, fmt::format("Basic {}", credentials));
}

std::string tunnel_addr_to_str(const TunnelAddress& destination) {
    // A name with port 0 is written as the bare name, with no ":0" after it.
    if (const auto* name_port = std::get_if<NamePort>(&destination); name_port != nullptr && name_port->second == 0) {
        return name_port->first;
    }
    return tunnel_address_to_string(destination);
}

std::string headers_to_log_str(const HttpHeaders& headers) {
    if (headers.status != 0) {
        return http_headers_to_str(&headers, false);
    }
    // Masking works on a copy, because the caller's headers must keep the real credentials.
    HttpHeaders copy = headers;
    http_headers_remove_field(&copy, PROXY_AUTHORIZATION);
    copy.fields.emplace_back(PROXY_AUTHORIZATION, "Basic __stripped__");
    return http_headers_to_str(&copy, false);
}

VpnError connect_error_from_response(const HttpHeaders& response) {
    VpnError error{ECONNREFUSED, BAD_RESPONSE_STATUS};
    // Just a 502 without this header is refined further: X-Warning 301 gives ENETUNREACH and 302
    // gives ETIMEDOUT, while a missing or different number leaves ECONNREFUSED.
    if (response.status != 502 || http_headers_has_field(&response, "X-Halcove-Vpn-Error")) {
        return error;
    }
    std::optional<std::string_view> warning = http_headers_get_field(&response, "X-Warning");
    std::optional<int32_t> number = warning.has_value() ? http_parse_int32(*warning) : std::nullopt;
    if (number == 301) {
        error.code = ENETUNREACH;
    } else if (number == 302) {
        error.code = ETIMEDOUT;
    }
    return error;
}

}  // namespace hc
