// The strict base64 decoder of deep links and certificate text, and a PEM block reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hc::deeplink {

// Decodes without "=" in either alphabet (RFC 4648 sections 4 and 5). Fails, in the
// order the text is met, with "Invalid byte {b}, offset {i}." or "Invalid padding"
// (an "=" anywhere), then "Encoded text cannot have a 6-bit remainder.", then
// "Invalid last symbol {b}, offset {i}." when the unused bits of the last symbol are set.
std::variant<std::vector<uint8_t>, std::string> decode_base64_strict(std::string_view text, bool url_safe);

struct PemBlock {
    std::string label;
    std::vector<uint8_t> bytes;
};

// Every block between "-----BEGIN {label}-----" and "-----END {label}-----" lines, in
// order, with its body decoded (standard alphabet, padded, across lines). Text outside
// blocks is skipped. A BEGIN without its END or a body that does not decode fails with
// a description.
std::variant<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text);

}  // namespace hc::deeplink
