// Splitting, trimming, line walking, hex and base64 codecs, shell quoting,
// UTF-8 conversion and random UUIDs over string views.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keelway/common/types.h"

namespace hc::utils {

using ByteView = Uint8View;

// Called with the offset of the line's first byte, the trimmed line and the caller's argument;
// returns false to stop the walk.
using LineAction = bool (*)(uint32_t offset, std::string_view line, void* arg);

bool is_blank(char c);
std::string_view trim(std::string_view text);
// The text with the ASCII letters A to Z in lower case; every other byte as it is.
std::string ascii_lowercase(std::string_view text);

std::vector<std::string_view> split_by(std::string_view text, std::string_view delimiter, bool keep_empty = false,
                                       bool trim_parts = false);
std::vector<std::string_view> split_by(std::string_view text, char delimiter, bool keep_empty = false,
                                       bool trim_parts = false);
std::vector<std::string_view> split_by_any_of(std::string_view text, std::string_view delimiters,
                                              bool keep_empty = false, bool trim_parts = false);
std::pair<std::string_view, std::string_view> split2_by(std::string_view text, char delimiter, bool trim_parts = false);
std::pair<std::string_view, std::string_view> rsplit2_by(std::string_view text, char delimiter,
                                                         bool trim_parts = false);
std::pair<std::string_view, std::string_view> split2_by_any_of(std::string_view text, std::string_view delimiters,
                                                               bool trim_parts = false);
std::vector<std::string_view> split_by_width(std::string_view text, size_t width);

// Breaks at every "\n" and every "\r" (so "\r\n" also yields an empty line); a last line
// without a line break is passed too.
int for_each_line(std::string_view text, LineAction action, void* arg);
std::optional<std::string_view> read_line(std::string_view text, size_t pos);

std::string encode_to_hex(ByteView data);
std::vector<uint8_t> decode_from_hex(std::string_view text);

std::string encode_base64(ByteView data, bool url_safe);
void encode_base64(std::string& out, ByteView data, bool url_safe);
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text, bool url_safe);

std::string shell_quote(std::string_view text);

// The texts in order with the separator between them; empty for an empty range.
template <typename Range>
std::string join(const Range& texts, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& text : texts) {
        if (!first) {
            out.append(separator);
        }
        first = false;
        out.append(std::string_view{text});
    }
    return out;
}

std::wstring utf8_to_wstring(std::string_view utf8);
std::string wstring_to_utf8(std::wstring_view wide);

std::string gen_uuid();

std::string_view make_string_view(const char* text);

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace hc::utils
