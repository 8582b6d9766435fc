// The endpoint record: one server connection profile as the TOML document
// "[endpoint]" with 15 keys, read and written for the deep-link bridge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/toml_text.h"

namespace hc {

// Fields in record order; the writer keeps it. Texts are kept as written: the record
// checks no value.
struct Endpoint {
    std::string hostname;
    std::vector<std::string> addresses;
    bool has_ipv6 = true;
    std::string username;
    std::string password;
    std::string client_random;
    std::string client_random_auth_key;
    bool skip_verification = false;
    std::optional<std::string> certificate;  // PEM; an empty text is a present value
    std::string upstream_protocol;
    std::string tls_profile;
    bool anti_dpi = false;
    std::string custom_sni;
    std::vector<std::string> dns_upstreams;
    std::optional<std::string> name;

    bool operator==(const Endpoint&) const = default;
};

// Number of fields, also the length of the array form of the table.
inline constexpr size_t ENDPOINT_FIELD_COUNT = 15;

// Reads the document whose `endpoint` key holds the record (a table, or an array of the
// values in record order). A refusal fills `error` with three lines: "line L, column C",
// the input line there, and the message.
std::optional<Endpoint> deserialize_endpoint(std::string_view text, std::string* error);

// Writes "[endpoint]" and the keys in record order (certificate and name only when
// present). Fails only for a text that is not valid UTF-8, which TOML cannot hold.
std::optional<std::string> serialize_endpoint(const Endpoint& endpoint, std::string* error);

// Appends the text as one TOML basic string (see common/toml_text.h): no value can end
// the string early or start a new key.
inline void append_toml_basic_string(std::string& out, std::string_view text) {
    common::appendTomlString(out, text);
}

}  // namespace hc
