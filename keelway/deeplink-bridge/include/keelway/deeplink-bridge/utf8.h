// UTF-8 checks of outside text (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF) and the descriptions of what they find.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hc {

struct Utf8Fault {
    size_t index = 0;              // where the bad sequence starts
    std::optional<size_t> length;  // bytes of the bad sequence; none: the text ends inside it
};

// The first fault of the text, or none when it is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// "invalid UTF-8 sequence of {n} bytes from index {i}" or "incomplete UTF-8 byte sequence from index {i}".
std::string describe_utf8_fault(const Utf8Fault& fault);

// "NUL byte at position {p}".
std::string describe_nul_position(size_t position);

}  // namespace hc
