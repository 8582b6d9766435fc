/*
 * Writes text as a double-quoted literal, byte by byte. A short escape is tried first, then the
 * caller's control callback; other bytes, including those from 0x80 up, pass through unchanged.
 */
#include "common/quoted_text.h"

namespace common {

std::string_view shortEscape(unsigned char c, bool with_b_f) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\b':
            // An empty result means there is no short form, so appendQuotedBytes passes the byte
            // to control instead.
            return with_b_f ? "\\b" : "";
        case '\f':
            return with_b_f ? "\\f" : "";
        default:
            return {};
    }
}

void appendU00Escape(std::string& out, unsigned char c, bool upper) {
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

void appendQuotedBytes(std::string& out, std::string_view text, bool with_b_f, ControlEscape control) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::string_view escape = shortEscape(c, with_b_f); !escape.empty()) {
            out += escape;
        } else if (c < 0x20 || c == 0x7F) {
            control(out, c);
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace common
