// The kw:// deep-link codec: the decoded record, its error, the text form and the
// conversions to and from the endpoint record. The deep-link bridge is its only
// caller in the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keelway/deeplink-bridge/endpoint.h"

namespace hc {

enum class DeepLinkUpstreamProtocol : uint8_t {
    HTTP2 = 1,
    HTTP3 = 2,
};

// The decoded deep link. Absent optionals are fields the link does not carry.
struct DeepLinkConfig {
    std::string hostname;
    std::vector<std::string> addresses;
    std::string username;
    std::string password;
    std::optional<std::vector<uint8_t>> certificate;  // DER, one or more certificates
    DeepLinkUpstreamProtocol upstream_protocol = DeepLinkUpstreamProtocol::HTTP2;
    std::optional<std::string> tls_profile;  // not carried: the decoder's default "chrome"
    std::optional<std::string> client_random;
    std::optional<std::string> client_random_auth_key;
    std::optional<std::string> custom_sni;
    std::optional<std::string> name;
    std::optional<std::string> subscription_url;
    std::vector<std::string> dns_upstreams;
    bool has_ipv6 = true;
    bool skip_verification = false;
    bool anti_dpi = false;
};

// The codec's error; callers use only its display text.
class DeepLinkError {
public:
    explicit DeepLinkError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// "kw://", an optional "?", then base64url without padding of the record.
std::variant<DeepLinkConfig, DeepLinkError> decode_deeplink(std::string_view link);
// "kw://?" and base64url without padding of the record.
std::variant<std::string, DeepLinkError> encode_deeplink(const DeepLinkConfig& config);
// The endpoint (borrowed) as a deep-link record, or the refusal's text.
std::variant<DeepLinkConfig, std::string> endpoint_to_config(const Endpoint& endpoint);
// The deep-link record (consumed) as an endpoint, or the refusal's text.
std::variant<Endpoint, std::string> config_to_endpoint(DeepLinkConfig&& config);

}  // namespace hc
