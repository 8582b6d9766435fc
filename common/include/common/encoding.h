// Digests, ids, random values and base64 codecs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

std::array<uint8_t, 32> sha256(std::string_view data);
std::string hexLower(std::string_view bytes);

// First 10 bytes of SHA-256(data) as 20 lower-case hexadecimal digits.
std::string digest20(std::string_view data);
// prefix + digest20(data), e.g. "own-" + 20 hex digits.
std::string makeId(std::string_view prefix, std::string_view data);
// ^[A-Za-z0-9][A-Za-z0-9_-]{0,39}$
bool validProfileId(std::string_view id);

// Bytes from the system's cryptographic random source.
std::string randomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(size_t n);

enum class Base64 {
    Std,     // + /, padded
    Url,     // - _, padded
    RawStd,  // + /, no padding
    RawUrl,  // - _, no padding
};
std::string base64Encode(std::string_view bytes, Base64 variant = Base64::Std);
// Strict decoding of one variant: the alphabet, the padding rule and the
// length must fit; no white space is accepted; trailing bits must be zero.
std::optional<std::string> base64Decode(std::string_view text, Base64 variant);
// Std, Url, RawStd, RawUrl in that order; the first that decodes wins.
std::optional<std::string> base64DecodeAny(std::string_view text);

// Percent-decoding as in URL components; nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);
std::string percentEncode(std::string_view s);  // everything but unreserved characters

// Number of Unicode code points (invalid bytes count one each).
size_t codePoints(std::string_view s);
// At most n code points of s.
std::string truncateCodePoints(std::string_view s, size_t n);

std::string toLowerAscii(std::string_view s);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);
std::string_view trimSpace(std::string_view s);  // ASCII and Unicode white space at both ends

}  // namespace common
