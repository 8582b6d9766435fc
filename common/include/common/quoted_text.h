// Escaping texts into double-quoted strings (JSON, TOML and the debug form of texts).
#pragma once

#include <string>
#include <string_view>

namespace common {

// The short escape of a byte inside a double-quoted string: \" \\ \n \r \t, and with
// `with_b_f` also \b and \f; empty when the byte has none.
std::string_view shortEscape(unsigned char c, bool with_b_f);

// Appends the \u00XX form of a byte, its hex digits in lower or upper case.
void appendU00Escape(std::string& out, unsigned char c, bool upper);

// How a control byte without a short escape is written.
using ControlEscape = void (*)(std::string& out, unsigned char c);

// Appends `text` in double quotes, byte by byte: a byte with a short escape takes it, every
// other byte below 0x20 and DEL take `control`'s form, and the rest is copied as it is.
void appendQuotedBytes(std::string& out, std::string_view text, bool with_b_f, ControlEscape control);

}  // namespace common
