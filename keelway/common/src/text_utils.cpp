/*
 * Text helpers for trimming, splitting, walking lines, hex and Base64, shell quoting, UTF-8
 * conversion and random UUIDs. The trimming, splitting and line functions copy no text: their
 * views point into the caller's buffer, which must outlive them. The list splitters count
 * delimiters first, then hand a search function to a shared split_at(), which passes each part
 * through keep_part(). The encoders and converters build new strings. Malformed input is reported
 * differently by each decoder: an empty vector for hex, no value for Base64, a replacement
 * character for UTF-8.
 */
#include "keelway/common/text_utils.h"

#include <array>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace hc::utils {

// A fixed set of six ASCII characters, independent of the locale.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string ascii_lowercase(std::string_view text) {
    std::string out{text};
    for (char& c : out) {
        // Only A to Z change; bytes of multi-byte UTF-8 characters lie outside this range and pass
        // through.
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) {
        ++begin;
    }
    size_t end = text.size();
    // The bound is begin, not 0: for all-blank text the first loop has already reached the end,
    // and the result is then an empty view.
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

namespace {

// A part that is empty from the start is dropped even with keep_empty, which only saves parts that
// trimming made empty. Splitting "a,, ,b" at commas with trimming gives "a", "", "b" with
// keep_empty and "a", "b" without.
void keep_part(std::vector<std::string_view>& parts, std::string_view part, bool keep_empty, bool trim_parts) {
    if (part.empty()) {
        return;  // two delimiters in a row, or one at an end
    }
    if (trim_parts) {
        part = trim(part);
    }
    if (!part.empty() || keep_empty) {
        parts.push_back(part);
    }
}

// A text without places to split at: one part (an empty one only when empty parts are kept).
std::vector<std::string_view> whole_text(std::string_view text, bool keep_empty, bool trim_parts) {
    std::vector<std::string_view> parts;
    if (text.empty()) {
        if (keep_empty) {
            parts.push_back(text);
        }
        return parts;
    }
    keep_part(parts, text, keep_empty, trim_parts);
    return parts;
}

// The parts between the `count` delimiters of `width` bytes that `next(from)` finds from a
// position on (npos: none more).
template <typename Next>
std::vector<std::string_view> split_at(std::string_view text, size_t count, size_t width, bool keep_empty,
                                       bool trim_parts, Next next) {
    std::vector<std::string_view> parts;
    // The given number of delimiters yields at most one part more, so the vector never grows in
    // the loop.
    parts.reserve(count + 1);
    size_t start = 0;
    // For "a,b" the first round takes "a" and moves start to 2; the second finds no delimiter,
    // takes "b" up to the end and sets start to 4, beyond the text. A delimiter at the very end
    // leaves start equal to the size, where substr() is still allowed and gives an empty part.
    for (size_t i = 0; i <= count && start <= text.size(); ++i) {
        size_t end = next(start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        keep_part(parts, text.substr(start, end - start), keep_empty, trim_parts);
        start = end + width;
    }
    parts.shrink_to_fit();
    return parts;
}

bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

std::vector<std::string_view> split_by(std::string_view text, std::string_view delimiter, bool keep_empty,
                                       bool trim_parts) {
    // An empty delimiter is found at each position without moving on, so the counting loop below
    // would not advance.
    if (text.empty() || delimiter.empty()) {
        return whole_text(text, keep_empty, trim_parts);
    }
    size_t count = 0;
    // The search goes on after the whole delimiter, just as split_at() does, so the count agrees
    // with the parts: "aa" is counted once in "aaa".
    for (size_t pos = text.find(delimiter); pos != std::string_view::npos;
         pos = text.find(delimiter, pos + delimiter.size())) {
        ++count;
    }
    return split_at(text, count, delimiter.size(), keep_empty, trim_parts,
                    [&](size_t from) { return text.find(delimiter, from); });
}

std::vector<std::string_view> split_by_any_of(std::string_view text, std::string_view delimiters, bool keep_empty,
                                              bool trim_parts) {
    if (text.empty()) {
        return whole_text(text, keep_empty, trim_parts);
    }
    size_t count = 0;
    for (char c : text) {
        if (delimiters.find(c) != std::string_view::npos) {
            ++count;
        }
    }
    return split_at(text, count, 1, keep_empty, trim_parts, [&](size_t from) {
        return delimiters.empty() ? std::string_view::npos : text.find_first_of(delimiters, from);
    });
}

// The view of the delimiter points at this function's own parameter, which is enough: the returned
// parts refer only to text.
std::vector<std::string_view> split_by(std::string_view text, char delimiter, bool keep_empty, bool trim_parts) {
    return split_by_any_of(text, std::string_view{&delimiter, 1}, keep_empty, trim_parts);
}

namespace {
// Cuts around the single character at pos. With '=', "k=v" gives "k" and "v", and "k=" gives an
// empty second part whose data() is not null. For "k" the second part has a null data(), which
// lets a caller tell a missing delimiter from an empty value; trimming keeps that difference.
std::pair<std::string_view, std::string_view> split_at(std::string_view text, size_t pos, bool trim_parts) {
    std::pair<std::string_view, std::string_view> result;
    if (pos == std::string_view::npos) {
        result = {text, std::string_view{}};
    } else {
        result = {text.substr(0, pos), text.substr(pos + 1)};
    }
    if (trim_parts) {
        result.first = trim(result.first);
        if (result.second.data() != nullptr) {
            result.second = trim(result.second);
        }
    }
    return result;
}
}  // namespace

std::pair<std::string_view, std::string_view> split2_by(std::string_view text, char delimiter, bool trim_parts) {
    return split_at(text, text.find(delimiter), trim_parts);
}

std::pair<std::string_view, std::string_view> rsplit2_by(std::string_view text, char delimiter, bool trim_parts) {
    // memrchr: a filter-list line is split at its last '$' however long it is.
    const void* at = text.empty() ? nullptr : ::memrchr(text.data(), delimiter, text.size());
    size_t pos = at == nullptr ? std::string_view::npos : size_t(static_cast<const char*>(at) - text.data());
    return split_at(text, pos, trim_parts);
}

std::pair<std::string_view, std::string_view> split2_by_any_of(std::string_view text, std::string_view delimiters,
                                                               bool trim_parts) {
    size_t pos = delimiters.empty() ? std::string_view::npos : text.find_first_of(delimiters);
    return split_at(text, pos, trim_parts);
}

// Cuts the text into pieces of at most width bytes, at a space where there is one. With width 8,
// "hello big world" first takes "hello bi", steps back to the space at 5 and keeps "hello"; "big"
// and "world" follow. A word longer than width is cut inside.
std::vector<std::string_view> split_by_width(std::string_view text, size_t width) {
    // Width 0 means no limit. Empty text also returns here, as one empty piece.
    if (width == 0 || width >= text.size()) {
        return {text};
    }
    std::vector<std::string_view> pieces;
    pieces.reserve(text.size() / width + 1);
    size_t start = 0;
    while (start < text.size()) {
        size_t len = std::min(width, text.size() - start);
        std::string_view piece = text.substr(start, len);
        size_t next = start + len;
        // When the piece already ends at a space or at the end of the text, no word is cut and it
        // stays whole.
        if (next < text.size() && text[next] != ' ') {
            size_t space = piece.rfind(' ');
            // A space at index 0 is no use as a cut, as the piece would be empty.
            if (space != std::string_view::npos && space > 0) {
                piece = piece.substr(0, space);
                next = start + space;
            }
        }
        pieces.push_back(piece);
        start = next;
        // Spaces at a cut are dropped, so the next piece starts with a word.
        while (start < text.size() && text[start] == ' ') {
            ++start;
        }
    }
    return pieces;
}

// Calls action with the offset of each line, counted before trimming, and the trimmed line, until
// it returns false. Both '\r' and '\n' end a line on their own, so "a\r\nb" reports "a" at 0, an
// empty line at 2 and "b" at 3. A line end at the very end of the text adds no further empty line.
int for_each_line(std::string_view text, LineAction action, void* arg) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size() && !is_line_end(text[end])) {
            ++end;
        }
        if (end == text.size()) {
            // The last line has no line end after it; what action returns does not matter here, as
            // nothing follows.
            action(static_cast<uint32_t>(start), trim(text.substr(start)), arg);
            break;
        }
        bool go_on = action(static_cast<uint32_t>(start), trim(text.substr(start, end - start)), arg);
        start = end + 1;
        if (!go_on) {
            break;
        }
    }
    return 0;
}

// Ends and trims a line as for_each_line() does, so an offset reported there gives the same line
// here. A pos at or past the end gives no value, unlike an empty line.
std::optional<std::string_view> read_line(std::string_view text, size_t pos) {
    if (pos >= text.size()) {
        return std::nullopt;
    }
    size_t end = pos;
    while (end < text.size() && !is_line_end(text[end])) {
        ++end;
    }
    return trim(text.substr(pos, end - pos));
}

std::string encode_to_hex(ByteView data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
}  // namespace

// An empty result stands for empty text as well as for an odd length or a character that is no hex
// digit. Both cases of letters are accepted.
std::vector<uint8_t> decode_from_hex(std::string_view text) {
    std::vector<uint8_t> out;
    if (text.empty() || text.size() % 2 != 0) {
        return out;
    }
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return {};
        }
        // "3F" gives hi = 3 and lo = 15, so 3 << 4 | 15 = 63.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

namespace {

constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Must lie above 63, as 0 to 63 are the values of real letters.
constexpr uint8_t kNotBase64 = 77;

// Evaluated at compile time for the two tables below. Each entry starts as kNotBase64, then each
// letter's place in the alphabet is stored under its byte value: 'A' gives 0 and 'B' gives 1.
constexpr std::array<uint8_t, 256> make_reverse(const char* alphabet) {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = kNotBase64;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(alphabet[i])] = i;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kReverseStd = make_reverse(kBase64Std);
constexpr std::array<uint8_t, 256> kReverseUrl = make_reverse(kBase64Url);

// Must be exact, because encode_base64_into() writes without a bounds check. For 4 bytes the
// padded form takes 4 * ((4 + 2) / 3) = 8 characters and the unpadded one (16 + 2) / 3 = 6.
size_t base64_length(size_t n, bool url_safe) {
    return url_safe ? (4 * n + 2) / 3 : 4 * ((n + 2) / 3);
}

void encode_base64_into(char* out, ByteView data, bool url_safe) {
    const char* alphabet = url_safe ? kBase64Url : kBase64Std;
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes. "Man" is 0x4D616E, which gives 19,
        // 22, 5 and 46, so "TWFu".
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        *out++ = alphabet[v >> 18 & 63];
        *out++ = alphabet[v >> 12 & 63];
        *out++ = alphabet[v >> 6 & 63];
        *out++ = alphabet[v & 63];
    }
    size_t rest = data.size() - i;
    // One left-over byte fills two letters and two bytes fill three, the missing low bits being
    // zero. Only the standard alphabet pads the group to four with '='.
    if (rest == 1) {
        uint32_t v = uint32_t(data[i]) << 16;
        *out++ = alphabet[v >> 18 & 63];
        *out++ = alphabet[v >> 12 & 63];
        if (!url_safe) {
            *out++ = '=';
            *out++ = '=';
        }
    } else if (rest == 2) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        *out++ = alphabet[v >> 18 & 63];
        *out++ = alphabet[v >> 12 & 63];
        *out++ = alphabet[v >> 6 & 63];
        if (!url_safe) {
            *out++ = '=';
        }
    }
}

}  // namespace

std::string encode_base64(ByteView data, bool url_safe) {
    std::string out(base64_length(data.size(), url_safe), '\0');
    encode_base64_into(out.data(), data, url_safe);
    return out;
}

// Appends to out and keeps what it holds. data must not view out itself, since the resize can move
// its buffer.
void encode_base64(std::string& out, ByteView data, bool url_safe) {
    size_t old = out.size();
    out.resize(old + base64_length(data.size(), url_safe));
    encode_base64_into(out.data() + old, data, url_safe);
}

// Decodes the letters before the first '=', so padding is optional: "TWE=" and "TWE" give the same
// two bytes. Empty text gives an empty vector, while a letter outside the chosen alphabet gives no
// value.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text, bool url_safe) {
    if (text.empty()) {
        return std::vector<uint8_t>{};
    }
    const auto& table = url_safe ? kReverseUrl : kReverseStd;
    size_t k = text.find('=');
    if (k == std::string_view::npos) {
        k = text.size();
    }
    for (size_t i = 0; i < k; ++i) {
        if (table[static_cast<uint8_t>(text[i])] == kNotBase64) {
            return std::nullopt;
        }
    }
    // A single left-over letter carries 6 bits, too few for a byte, so no encoding has this
    // length.
    if (k % 4 == 1) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve((text.size() + 3) / 4 * 3);
    size_t i = 0;
    for (; i + 4 <= k; i += 4) {
        uint32_t v = uint32_t(table[uint8_t(text[i])]) << 18 | uint32_t(table[uint8_t(text[i + 1])]) << 12 |
                     uint32_t(table[uint8_t(text[i + 2])]) << 6 | table[uint8_t(text[i + 3])];
        out.push_back(uint8_t(v >> 16));
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    size_t rest = k - i;
    // Two left-over letters give one byte and three give two. "TWE" has the values 19, 22 and 4,
    // which make 0x4D6100, so 0x4D and 0x61 are written.
    if (rest >= 2) {
        uint32_t v = uint32_t(table[uint8_t(text[i])]) << 18 | uint32_t(table[uint8_t(text[i + 1])]) << 12;
        if (rest == 3) {
            v |= uint32_t(table[uint8_t(text[i + 2])]) << 6;
        }
        out.push_back(uint8_t(v >> 16));
        if (rest == 3) {
            out.push_back(uint8_t(v >> 8));
        }
    }
    return out;
}

// Within single quotes a POSIX shell takes each character as it stands, except the quote itself.
// That one is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'. Empty text becomes '', still one argument.
std::string shell_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            out.append("'\\''");
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

// Malformed input becomes U+FFFD per bad sequence; code points beyond U+10FFFF and
// surrogates are written as U+FFFD too.
std::wstring utf8_to_wstring(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        uint8_t c = uint8_t(utf8[i]);
        uint32_t cp = 0;
        size_t extra = 0;
        // The smallest code point that needs this many bytes. A lower result is an overlong form
        // and is refused: C0 80 decodes to 0, below 0x80.
        uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(wchar_t(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            out.push_back(wchar_t(0xFFFD));
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= extra && i + j < utf8.size(); ++j) {
            uint8_t cc = uint8_t(utf8[i + j]);
            if ((cc & 0xC0) != 0x80) {
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is
            // U+20AC.
            cp = cp << 6 | (cc & 0x3F);
        }
        if (j <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(wchar_t(0xFFFD));
            // Skips only the lead byte and the continuation bytes read, so the byte that broke the
            // sequence is decoded anew: E2 41 gives U+FFFD and then 'A'.
            i += j;
            continue;
        }
        // wchar_t has 32 bits on Linux, so a code point above U+FFFF fits in one element.
        out.push_back(wchar_t(cp));
        i += extra + 1;
    }
    return out;
}

std::string wstring_to_utf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t wc : wide) {
        uint32_t cp = uint32_t(wc);
        // Replaced before the length is chosen, so the replacement takes the three-byte branch
        // like other values of its size.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | cp >> 6));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | cp >> 12));
            out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | cp >> 18));
            out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {
// The engine is made on the first call, with call_once() holding back other threads until it is
// ready. It is never deleted, so it stays usable while static objects are destroyed at exit.
std::mt19937& uuid_engine() {
    static std::once_flag once;
    static std::mt19937* engine = nullptr;
    std::call_once(once, [] {
        std::random_device device("/dev/urandom");
        engine = new std::mt19937(device());
    });
    return *engine;
}
std::mutex g_uuid_mutex;
}  // namespace

std::string gen_uuid() {
    std::mt19937& engine = uuid_engine();
    uint32_t o1, o2, o3, o4;
    {
        // Draws are serialised: the engine's state is not safe to advance from two threads.
        std::scoped_lock lock(g_uuid_mutex);
        o1 = engine();
        o2 = engine();
        o3 = engine();
        o4 = engine();
    }
    auto lo = [](uint32_t v) { return v & 0xffff; };
    auto hi = [](uint32_t v) { return v >> 16; };
    // Each draw is printed low half first: o1 = 0x12345678 gives 56781234. The masks make room for
    // the fixed bits of a random (version 4) UUID: a high half of 0xabcd in o2 becomes 4bcd, and a
    // low half of 0xffff in o3 becomes bfff.
    return fmt::format("{:04x}{:04x}-{:04x}-{:04x}-{:04x}-{:04x}{:04x}{:04x}", lo(o1), hi(o1), lo(o2),
                       (hi(o2) & 0xfff) | 0x4000, (lo(o3) & 0x3fff) | 0x8000, hi(o3), lo(o4), hi(o4));
}

std::string_view make_string_view(const char* text) {
    // Building a string_view from a null pointer is undefined, so null becomes an empty view.
    if (text == nullptr) {
        return {};
    }
    return std::string_view{text};
}

}  // namespace hc::utils
