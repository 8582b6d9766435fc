/*
 * Turns raw terminal input bytes into key and paste events, and measures how many columns a piece
 * of text takes on screen. feed() appends bytes to pending_ and cuts whole units off its front,
 * handing anything that begins with ESC to decode_escape(). Finished events queue in ready_ until
 * next() takes them out in order. Input that may still be incomplete stays in pending_ until more
 * bytes arrive or timeout() forces a decision. While in_paste_ is set, bytes collect in paste_ and
 * are not read as keys.
 */
#include "keelway/setup_wizard/terminal_events.h"

#include <algorithm>
#include <iterator>
#include <span>

namespace hc::wizard {
namespace {

// Bracketed paste markers. A terminal in that mode sends pasted text between them, so a line end
// inside the paste does not act as Enter.
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
// Longer escape sequences than this are not keys of ours; they are dropped as Other.
constexpr size_t MAX_SEQUENCE = 32;

KeyEvent key(Key k) {
    return KeyEvent{k, {}, false, false};
}

// Judges only the bit pattern of the lead byte: 0xE4 gives 3. A continuation byte or 0xF8 and
// above gives 0. Callers must check the bytes that follow themselves.
size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

// The named keys come first because they share values with Ctrl combinations: Tab is also Ctrl+I,
// and 0x0D is also Ctrl+M. Those combinations therefore cannot be told apart and read as the named
// key.
KeyEvent control_byte(unsigned char b) {
    switch (b) {
        case 0x0D:
        case 0x0A:
            return key(Key::Enter);
        case 0x09:
            return key(Key::Tab);
        case 0x08:
        case 0x7F:
            return key(Key::Backspace);
        default:
            break;
    }
    // 0x01 to 0x1A map to Ctrl with a to z: 0x03 gives 'a' + 3 - 1 = 'c', the form is_ctrl_c()
    // looks for.
    if (b >= 0x01 && b <= 0x1A) {
        return KeyEvent{Key::Char, std::string(1, char('a' + b - 1)), true, false};
    }
    return key(Key::Other);
}

KeyEvent arrow(char final) {
    switch (final) {
        case 'A':
            return key(Key::Up);
        case 'B':
            return key(Key::Down);
        case 'C':
            return key(Key::Right);
        case 'D':
            return key(Key::Left);
        default:
            return key(Key::Other);
    }
}

// Both ends are inclusive. Tables of ranges must stay sorted and free of overlaps, because
// in_ranges() searches them by halving.
struct Range {
    char32_t first;
    char32_t last;
};

// Code points that take no column: combining marks, zero-width and format characters,
// variation selectors.
constexpr Range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
};

// Code points that take two columns: East Asian wide and fullwidth characters, emoji.
constexpr Range DOUBLE_WIDTH[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Finds the first range that starts after c, so only the one before it can hold c. For 0x0301 that
// is 0x0300-0x036F, a hit. A value below the first range stops at begin(), where std::prev would
// be invalid.
bool in_ranges(char32_t c, std::span<const Range> ranges) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

// The zero-width table must be asked first: 0x1F3FB-0x1F3FF lie in both tables. Counting them as 0
// keeps an emoji with a skin tone at two columns.
size_t code_point_width(char32_t c) {
    if (in_ranges(c, ZERO_WIDTH)) {
        return 0;
    }
    return in_ranges(c, DOUBLE_WIDTH) ? 2 : 1;
}

}  // namespace

// Adds up code points one by one without grouping them, so two wide emoji joined by U+200D count 2
// + 0 + 2 = 4.
size_t display_width(std::string_view text) {
    size_t width = 0;
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            // CSI: parameters and intermediates up to a final byte 0x40-0x7E.
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) {
                ++i;
            }
            // Steps over the final byte. In an unterminated sequence i ends one past the size,
            // which the outer loop test still stops on.
            ++i;
            continue;
        }
        size_t n = utf8_length(b);
        // ASCII (n == 1) and bad lead bytes (n == 0) both count as not valid here and take the
        // single-byte branch below. The length test comes first so that the loop cannot read past
        // the end.
        bool valid = n > 1 && i + n <= text.size();
        for (size_t k = 1; valid && k < n; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (!valid) {
            // Control bytes take no column, printable ASCII and malformed bytes take one. Moving
            // on by a single byte lets a good character right after a bad byte still be found.
            width += b < 0x20 || b == 0x7F ? 0 : 1;
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte; each continuation byte then adds six. E4 B8 AD
        // goes 0x4, 0x138, 0x4E2D, which is in a double-width range.
        char32_t c = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < n; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        width += code_point_width(c);
        i += n;
    }
    return width;
}

// Alt is not looked at, so ESC followed by 0x03 matches too. A 0x03 inside a paste does not, since
// it arrives as a PasteEvent.
bool is_ctrl_c(const TerminalEvent& event) {
    const auto* k = std::get_if<KeyEvent>(&event);
    return k != nullptr && k->key == Key::Char && k->ctrl && (k->text == "c" || k->text == "C");
}

// Input may be split at any byte. Each pass either consumes bytes from the front of pending_ or
// returns to wait for more, so the loop ends.
void EventDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    while (!pending_.empty()) {
        if (in_paste_) {
            size_t end = pending_.find(PASTE_END);
            if (end == std::string::npos) {
                // Keep a tail that may be the start of the end marker.
                size_t keep = 0;
                // The marker has six bytes, so at most five are held back. With "ab" ESC "[20"
                // pending, the last four stay and "ab" moves to paste_; without this a marker
                // split over two reads would end up in the pasted text.
                for (size_t n = std::min(pending_.size(), PASTE_END.size() - 1); n > 0; --n) {
                    if (PASTE_END.starts_with(std::string_view(pending_).substr(pending_.size() - n))) {
                        keep = n;
                        break;
                    }
                }
                paste_.append(pending_, 0, pending_.size() - keep);
                pending_.erase(0, pending_.size() - keep);
                return;
            }
            paste_.append(pending_, 0, end);
            // Bytes after the marker stay in pending_ and are read as keys on the next pass.
            pending_.erase(0, end + PASTE_END.size());
            in_paste_ = false;
            ready_.emplace_back(PasteEvent{std::move(paste_)});
            // A moved-from string has unspecified content, so it is cleared before the next paste.
            paste_.clear();
            continue;
        }
        auto b = static_cast<unsigned char>(pending_[0]);
        if (b == 0x1B) {
            auto event = decode_escape(false);
            if (!event.has_value()) {
                // An empty result has two meanings. After a paste start the loop must go on, as
                // the pasted bytes may already be in pending_.
                if (in_paste_) {
                    continue;
                }
                return;  // waits for more bytes
            }
            ready_.push_back(std::move(*event));
            continue;
        }
        if (b < 0x20 || b == 0x7F) {
            pending_.erase(0, 1);
            ready_.emplace_back(control_byte(b));
            continue;
        }
        size_t n = utf8_length(b);
        if (n == 0) {
            pending_.erase(0, 1);
            ready_.emplace_back(key(Key::Other));
            continue;
        }
        if (pending_.size() < n) {
            // Bytes that fit so far wait for the rest of the character. If one already does not
            // fit, waiting cannot help: E4 41 gives Other for E4, and then "A" is read.
            bool continuation = true;
            for (size_t i = 1; i < pending_.size(); ++i) {
                continuation = continuation && (static_cast<unsigned char>(pending_[i]) & 0xC0) == 0x80;
            }
            if (continuation) {
                return;
            }
            pending_.erase(0, 1);
            ready_.emplace_back(key(Key::Other));
            continue;
        }
        bool valid = true;
        for (size_t i = 1; i < n; ++i) {
            valid = valid && (static_cast<unsigned char>(pending_[i]) & 0xC0) == 0x80;
        }
        // Only the lead byte is dropped, so that C3 41 gives Other and still delivers the "A".
        if (!valid) {
            pending_.erase(0, 1);
            ready_.emplace_back(key(Key::Other));
            continue;
        }
        ready_.emplace_back(KeyEvent{Key::Char, pending_.substr(0, n), false, false});
        pending_.erase(0, n);
    }
}

// pending_ starts with ESC. Gives nothing while the sequence may go on (unless final);
// a paste start switches to paste mode and gives nothing either.
std::optional<TerminalEvent> EventDecoder::decode_escape(bool final) {
    // A lone ESC is either the Esc key or the start of a sequence still on its way. Only the
    // passing of time tells them apart, which timeout() reports through final.
    if (pending_.size() == 1) {
        if (!final) {
            return std::nullopt;
        }
        pending_.clear();
        return key(Key::Esc);
    }
    char second = pending_[1];
    if (second == '[') {
        // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, a final byte 0x40-0x7E.
        size_t i = 2;
        while (i < pending_.size() && i < MAX_SEQUENCE) {
            auto c = static_cast<unsigned char>(pending_[i]);
            if (c >= 0x40 && c <= 0x7E) {
                break;
            }
            if (c < 0x20 || c > 0x3F) {
                // Not a sequence after all: Esc, and the rest is read on its own.
                pending_.erase(0, 1);
                return key(Key::Esc);
            }
            ++i;
        }
        // Must come before the test for running out of bytes; otherwise a sequence without a final
        // byte would be waited for without limit.
        if (i >= MAX_SEQUENCE) {
            pending_.erase(0, i);
            return key(Key::Other);
        }
        if (i >= pending_.size()) {
            if (!final) {
                return std::nullopt;
            }
            pending_.erase(0, 1);
            return key(Key::Esc);
        }
        std::string_view sequence = std::string_view(pending_).substr(0, i + 1);
        // sequence is a view into pending_, so it has to be compared before the erase.
        if (sequence == PASTE_START) {
            pending_.erase(0, i + 1);
            in_paste_ = true;
            paste_.clear();
            return std::nullopt;
        }
        char f = pending_[i];
        // Only the final byte decides and parameters are ignored: ESC "[1;5C" gives a plain Right
        // without the ctrl flag.
        KeyEvent event = (f >= 'A' && f <= 'D') ? arrow(f) : key(Key::Other);
        pending_.erase(0, i + 1);
        return event;
    }
    // ESC O and one more byte is the form for arrows in application mode and for keypad Enter.
    // Alt+O starts the same way, so when nothing follows it becomes Esc and then the character
    // "O".
    if (second == 'O') {
        if (pending_.size() < 3) {
            if (!final) {
                return std::nullopt;
            }
            pending_.erase(0, 1);
            return key(Key::Esc);
        }
        char f = pending_[2];
        pending_.erase(0, 3);
        if (f == 'M') {
            return key(Key::Enter);
        }
        return arrow(f);
    }
    // The second ESC stays to begin its own sequence: ESC ESC "[A" gives Esc, then Up.
    if (second == 0x1B) {
        pending_.erase(0, 1);
        return key(Key::Esc);
    }
    // Alt and a key: the key with the Alt modifier.
    auto c = static_cast<unsigned char>(second);
    if (c < 0x20 || c == 0x7F) {
        KeyEvent event = control_byte(c);
        event.alt = true;
        pending_.erase(0, 2);
        return event;
    }
    size_t n = utf8_length(c);
    if (n == 0) {
        pending_.erase(0, 1);
        return key(Key::Esc);
    }
    // The extra one counts the ESC itself: Alt with a two-byte character needs three bytes.
    if (pending_.size() < n + 1) {
        if (!final) {
            return std::nullopt;
        }
        pending_.erase(0, 1);
        return key(Key::Esc);
    }
    for (size_t i = 2; i <= n; ++i) {
        if ((static_cast<unsigned char>(pending_[i]) & 0xC0) != 0x80) {
            pending_.erase(0, 1);
            return key(Key::Esc);
        }
    }
    KeyEvent event{Key::Char, pending_.substr(1, n), false, true};
    pending_.erase(0, n + 1);
    return event;
}

// To be called when input has paused. An open paste is left alone, however long it stalls.
void EventDecoder::timeout() {
    while (!in_paste_ && !pending_.empty()) {
        if (pending_[0] == 0x1B) {
            if (auto e = decode_escape(true)) {
                ready_.push_back(std::move(*e));
            }
        } else {
            // An unfinished UTF-8 character.
            pending_.erase(0, 1);
            ready_.emplace_back(key(Key::Other));
        }
        if (!pending_.empty()) {
            // feed() appends to pending_, so the rest is swapped out first or it would be read
            // twice. The loop repeats because the rest may wait again: ESC C3 gives Esc, then C3
            // waits in feed() and becomes Other on the next round.
            std::string rest;
            rest.swap(pending_);
            feed(rest);
        }
    }
}

// An empty result means only that no event is finished; bytes may still be waiting in pending_.
std::optional<TerminalEvent> EventDecoder::next() {
    if (ready_.empty()) {
        return std::nullopt;
    }
    TerminalEvent e = std::move(ready_.front());
    ready_.pop_front();
    return e;
}

}  // namespace hc::wizard
