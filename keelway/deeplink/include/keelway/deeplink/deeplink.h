// The kw:// deep-link codec: the decoded record, its error, the TLV byte form with its
// variable-length integers, the text form, and the conversions to and from the endpoint
// record. Every operation is a pure function: no state, no output, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "keelway/deeplink-bridge/endpoint.h"

namespace hc::deeplink {

// The upstream transport as carried by a link.
enum class Protocol : uint8_t {
    HTTP2 = 1,
    HTTP3 = 2,
};

// The ClientHello fingerprint as carried by a link.
enum class TlsProfile : uint8_t {
    CHROME = 0,
    CHROME_CANARY = 1,
    SAFARI = 2,
    FIREFOX = 3,
    OKHTTP = 4,
    OPENSSL = 5,
    BORINGSSL = 6,
};

// The decoded link. An absent optional is a field the link does not carry; a present
// empty text is a value of its own (the encoder writes it).
struct DeepLinkConfig {
    std::optional<std::string> hostname;
    std::vector<std::string> addresses;
    std::optional<std::string> custom_sni;
    bool has_ipv6 = true;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool skip_verification = false;
    std::optional<std::vector<uint8_t>> certificate;  // DER certificates back to back
    Protocol upstream_protocol = Protocol::HTTP2;
    bool anti_dpi = false;
    std::optional<std::string> client_random;  // hex prefix, optionally "/" and a hex mask
    std::optional<std::string> name;
    std::vector<std::string> dns_upstreams;
    std::optional<std::string> subscription_url;
    std::optional<std::string> client_random_auth_key;
    std::optional<TlsProfile> tls_profile;

    bool operator==(const DeepLinkConfig&) const = default;
};

// The failures, one struct each; their display texts reach users unchanged.
namespace error {
struct InvalidBase64 {
    std::string message;
};
struct TruncatedTlv {
    uint64_t tag;
    uint64_t expected;
    uint64_t got;
};
struct MissingRequiredField {
    std::string field;
};
struct InvalidSubscriptionUrl {
    std::string url;
};
struct InvalidProtocol {
    uint8_t byte;
};
struct InvalidTlsProfile {
    uint8_t byte;
};
struct UnknownTlsProfile {
    std::string name;
};
struct UnsupportedVersion {
    uint64_t found;
    uint64_t max_supported;
};
struct TruncatedListEntry {
    uint64_t expected;
    uint64_t got;
};
struct VarintOverflow {
    uint64_t value;
};
struct InvalidCertificate {
    std::string message;
};
struct InvalidUtf8 {
    std::vector<uint8_t> bytes;
    std::string description;
};
struct InvalidAddress {
    std::string message;
};
struct InvalidBoolean {
    uint8_t byte;
};
struct InvalidScheme {
    std::string start;  // the first 20 characters of the input
};
struct Io {
    std::string message;
};
}  // namespace error

class DeepLinkError {
public:
    using Value = std::variant<error::InvalidBase64, error::TruncatedTlv, error::MissingRequiredField,
                               error::InvalidSubscriptionUrl, error::InvalidProtocol, error::InvalidTlsProfile,
                               error::UnknownTlsProfile, error::UnsupportedVersion, error::TruncatedListEntry,
                               error::VarintOverflow, error::InvalidCertificate, error::InvalidUtf8,
                               error::InvalidAddress, error::InvalidBoolean, error::InvalidScheme, error::Io>;

    template <typename T>
    requires std::is_constructible_v<Value, T&&> DeepLinkError(T&& value)
        : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

    const Value& value() const { return value_; }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value_);
    }

    // The text shown to users, e.g. "Missing required field: hostname".
    std::string text() const;
    // The variant's name with its fields, e.g. InvalidCertificate("truncated DER certificate").
    std::string debug() const;

private:
    Value value_;
};

inline constexpr uint64_t VARINT_MAX = (uint64_t{1} << 62) - 1;
inline constexpr uint64_t FORMAT_VERSION = 2;

template <typename T>
using Result = std::variant<T, DeepLinkError>;

// The value and the position after it, or Io.
Result<std::pair<uint64_t, size_t>> read_varint(std::span<const uint8_t> bytes, size_t position);
// The shortest of the 1, 2, 4 and 8-byte forms, or VarintOverflow.
Result<std::vector<uint8_t>> write_varint(uint64_t value);
// varint(tag), varint(length), value; fails only for lengths of 2^62 bytes or more.
Result<std::vector<uint8_t>> write_tlv(uint64_t tag, std::span<const uint8_t> value);
// For each text varint(length) and its bytes.
Result<std::vector<uint8_t>> encode_list_value(const std::vector<std::string>& texts);

std::optional<DeepLinkError> validate_config(const DeepLinkConfig& config);
Result<DeepLinkConfig> decode_tlv(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> encode_tlv(const DeepLinkConfig& config);

// "kw://" or "kw://?" and the unpadded base64url form of the TLV bytes.
Result<DeepLinkConfig> decode_deeplink(std::string_view link);
// Always the "kw://?" form.
Result<std::string> encode_deeplink(const DeepLinkConfig& config);

// Conversions between the endpoint record and a link. Their failures are final texts.
std::variant<DeepLinkConfig, std::string> endpoint_to_config(const Endpoint& endpoint);
std::variant<Endpoint, std::string> config_to_endpoint(DeepLinkConfig&& config);

// Every CERTIFICATE block of the text, decoded and joined, or InvalidCertificate.
Result<std::vector<uint8_t>> pem_to_der(std::string_view pem);
// DER certificates back to back as PEM blocks with 64-character lines, ending in "\n".
Result<std::string> der_to_pem(std::span<const uint8_t> der);

// The exact names "chrome" .. "boringssl"; anything else is UnknownTlsProfile.
Result<TlsProfile> tls_profile_from_str(std::string_view name);
std::string_view tls_profile_name(TlsProfile profile);
std::string default_tls_profile();
std::string default_upstream_protocol();

}  // namespace hc::deeplink

namespace hc {
// The names the deep-link bridge uses.
using deeplink::config_to_endpoint;
using deeplink::decode_deeplink;
using deeplink::DeepLinkConfig;
using deeplink::DeepLinkError;
using deeplink::encode_deeplink;
using deeplink::endpoint_to_config;
}  // namespace hc
