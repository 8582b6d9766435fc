// Writing texts into TOML documents.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends the text as one TOML basic string: '"', '\\' and every control character
// escaped (line breaks as \n, others as \uXXXX), so no value can end the string early
// or start a new key. The text must be valid UTF-8.
void appendTomlString(std::string& out, std::string_view text);

}  // namespace common
