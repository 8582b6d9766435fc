/*
 * Turns base64 text into bytes and reads PEM blocks on top of that decoder. The decoder checks the
 * whole text against a lookup table built at compile time, then the length, and only then
 * assembles bytes. The PEM reader walks the text line by line and is either outside a block or
 * inside one; at the END line it strips the padding from the gathered body and hands the rest to
 * the decoder. Failures come back as text in place of the result, so a caller gets no partial
 * output.
 */
#include <array>
#include <optional>

#include <fmt/format.h>

#include "keelway/deeplink/pem.h"

namespace hc::deeplink {

namespace {

// Real entries run from 0 to 63, so 0xFF cannot be mistaken for a symbol's value.
constexpr uint8_t NOT_IN_ALPHABET = 0xFF;

constexpr std::array<uint8_t, 256> make_table(bool url_safe) {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) {
        v = NOT_IN_ALPHABET;
    }
    uint8_t value = 0;
    for (char c = 'A'; c <= 'Z'; ++c) {
        table[uint8_t(c)] = value++;
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        table[uint8_t(c)] = value++;
    }
    for (char c = '0'; c <= '9'; ++c) {
        table[uint8_t(c)] = value++;
    }
    table[uint8_t(url_safe ? '-' : '+')] = 62;
    table[uint8_t(url_safe ? '_' : '/')] = 63;
    return table;
}

constexpr std::array<uint8_t, 256> URL_TABLE = make_table(true);
constexpr std::array<uint8_t, 256> STANDARD_TABLE = make_table(false);

constexpr std::string_view DASHES = "-----";

// The label of a "-----{word} {label}-----" line, or nothing.
std::optional<std::string_view> armour_label(std::string_view line, std::string_view word) {
    // The minimum length covers both dash runs, the word and one space, so the two runs cannot
    // overlap and the subtraction below cannot wrap. For BEGIN it is 16 characters, which is an
    // empty label.
    if (line.size() < 2 * DASHES.size() + word.size() + 1 || !line.starts_with(DASHES) || !line.ends_with(DASHES)) {
        return std::nullopt;
    }
    std::string_view inner = line.substr(DASHES.size(), line.size() - 2 * DASHES.size());
    if (!inner.starts_with(word) || inner.size() <= word.size() || inner[word.size()] != ' ') {
        return std::nullopt;
    }
    return inner.substr(word.size() + 1);
}

// Removing '\r' lets text with CRLF line ends match the armour lines. Blanks inside a line stay
// and make the decoder fail.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::variant<std::vector<uint8_t>, std::string> decode_base64_strict(std::string_view text, bool url_safe) {
    const auto& table = url_safe ? URL_TABLE : STANDARD_TABLE;
    // This pass must finish before any decoding: the loops below use table values unchecked, and a
    // 0xFF would spill into neighbouring bits. The first offending byte decides the message, so
    // "A=*" reports the padding and not the '*'.
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<uint8_t>(text[i]);
        if (c == '=') {
            return std::string("Invalid padding");
        }
        if (table[c] == NOT_IN_ALPHABET) {
            return fmt::format("Invalid byte {}, offset {}.", c, i);
        }
    }
    // One symbol left over holds 6 bits, too few for a byte, so lengths such as 1, 5 or 9 are
    // refused.
    if (text.size() % 4 == 1) {
        return std::string("Encoded text cannot have a 6-bit remainder.");
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        // Four 6-bit values fill 24 bits, which are cut into three bytes. "TWFu" gives 19, 22, 5
        // and 46, so v is 0x4D616E and the bytes are 4D 61 6E.
        uint32_t v = uint32_t(table[uint8_t(text[i])]) << 18 | uint32_t(table[uint8_t(text[i + 1])]) << 12 |
                     uint32_t(table[uint8_t(text[i + 2])]) << 6 | uint32_t(table[uint8_t(text[i + 3])]);
        out.push_back(uint8_t(v >> 16));
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    size_t rest = text.size() - i;
    if (rest != 0) {
        uint32_t v = 0;
        for (size_t k = 0; k < rest; ++k) {
            v |= uint32_t(table[uint8_t(text[i + k])]) << (18 - 6 * k);
        }
        // Two symbols carry one byte (4 bits unused), three carry two (2 bits unused).
        uint32_t unused = rest == 2 ? (v & 0xFFFF) : (v & 0xFF);
        // Refusing set bits leaves one accepted spelling per byte string. "TQ" gives 0x4D0000 and
        // decodes to 4D; "TR" gives 0x4D1000 and fails at offset 1.
        if (unused != 0) {
            size_t last = text.size() - 1;
            return fmt::format("Invalid last symbol {}, offset {}.", uint8_t(text[last]), last);
        }
        out.push_back(uint8_t(v >> 16));
        if (rest == 3) {
            out.push_back(uint8_t(v >> 8));
        }
    }
    return out;
}

std::variant<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    std::optional<std::string> open_label;
    size_t open_line = 0;
    std::string body;
    size_t line_number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = trim_blanks(text.substr(pos, end == std::string_view::npos ? end : end - pos));
        pos = end == std::string_view::npos ? text.size() : end + 1;
        ++line_number;
        if (!open_label.has_value()) {
            if (auto label = armour_label(line, "BEGIN")) {
                open_label.emplace(*label);
                open_line = line_number;
                body.clear();
            }
            continue;
        }
        if (auto label = armour_label(line, "END")) {
            if (*label != *open_label) {
                return fmt::format("line {}: END {} closes the BEGIN {} of line {}", line_number, *label, *open_label,
                                   open_line);
            }
            // Padding belongs only at the very end of the body.
            size_t padding = 0;
            // At most two "=" are taken off. A third stays in the body and the decoder refuses it
            // as invalid padding.
            while (padding < 2 && padding < body.size() && body[body.size() - 1 - padding] == '=') {
                ++padding;
            }
            // The size still counts the "=" signs: "TQ==" has four characters and passes, "TQ="
            // has three and is refused.
            if (padding != 0 && body.size() % 4 != 0) {
                return fmt::format("the {} block of line {} is not padded to whole groups", *open_label, open_line);
            }
            auto decoded = decode_base64_strict(std::string_view(body).substr(0, body.size() - padding), false);
            if (auto* reason = std::get_if<std::string>(&decoded)) {
                return fmt::format("bad base64 in the {} block of line {}: {}", *open_label, open_line, *reason);
            }
            // Moving the label out leaves the optional engaged, so the reset is what puts the
            // reader back outside a block.
            blocks.push_back({std::move(*open_label), std::move(std::get<std::vector<uint8_t>>(decoded))});
            open_label.reset();
            continue;
        }
        if (armour_label(line, "BEGIN").has_value()) {
            return fmt::format("line {}: BEGIN inside the {} block of line {}", line_number, *open_label, open_line);
        }
        // ':' is not in the base64 alphabet, so skipping such a line cannot drop valid body data.
        // The armour checks come first, so an END label containing ':' still closes its block.
        if (line.find(':') != std::string_view::npos) {
            continue;  // an encapsulated header such as "Proc-Type: 4,ENCRYPTED"
        }
        body.append(line);
    }
    if (open_label.has_value()) {
        return fmt::format("the {} block of line {} has no END line", *open_label, open_line);
    }
    return blocks;
}

}  // namespace hc::deeplink
